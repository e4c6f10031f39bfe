// The target-neutral parts of the operating-system wrappers: object names and
// the calendar arithmetic of file times.
#include <cstring>

#include <cstdio>

#include "base/cs.h"
#include "base/cs_internal.h"

namespace {

// Converts calendar dates to and from 64-bit counts of 100 ns ticks since 1601, turns Windows
// version numbers into flags, and prepares object names and mutex records. Both time conversions
// share the leap-year and month-length helpers, so they agree on the calendar.
// CsPrepareMutexRecord fills the record's name through CsMakeObjectName, which consults
// g_csVersionFlags only for global names; while that word is zero, no prefix is written.
constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400ull * kTicksPerSecond;
constexpr const char kGlobalPrefix[] = "Global\\";
constexpr size_t kGlobalPrefixLength = sizeof kGlobalPrefix - 1;

bool IsLeapYear(uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
uint64_t DaysSince1601(uint32_t year, uint32_t month, uint32_t day) {
    const uint64_t y = year - 1601;
    // Counting from 1601, just after a multiple of 400, lets plain divisions count the earlier
    // leap days: for 2000, y is 399 and 99 - 3 + 0 gives 96. The year's own leap day comes from
    // DaysInMonth below.
    uint64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (uint32_t m = 1; m < month; ++m)
        days += DaysInMonth(year, m);
    return days + day - 1;
}

}  // namespace

// Fails without touching the buffer when the name does not fit: 16 bytes take at most 8
// characters, as 8 + 7 leaves one for the terminator.
CsResult CsMakeObjectName(char* buffer, const char* name, size_t size, bool global) {
    if (buffer == nullptr || name == nullptr)
        return CS_INVALID;
    const size_t length = strlen(name);
    // The room for the prefix is kept whether or not it is written.
    if (length + kGlobalPrefixLength >= size)
        return CS_INVALID;
    size_t at = 0;
    if (global && (CsGetVersionFlags() & CS_VER_TERMINAL_SERVICES) != 0) {
        memcpy(buffer, kGlobalPrefix, kGlobalPrefixLength);
        at = kGlobalPrefixLength;
    }
    memcpy(buffer + at, name, length + 1);
    return CS_OK;
}

// Tests equality only, with no ordering: -1 means different whole seconds, so ticks 19999999 and
// 20000000 differ although one tick apart.
int CompareFileTimesToSecond(uint64_t a, uint64_t b) {
    return a / kTicksPerSecond == b / kTicksPerSecond ? 0 : -1;
}

bool CsSystemTimeToFileTime(const CsSystemTime* st, uint64_t* fileTime) {
    if (st == nullptr || fileTime == nullptr)
        return false;
    // The month must be checked before DaysInMonth, which indexes its table with month - 1. The
    // year limit keeps the result below 2^63, the bound CsFileTimeToSystemTime accepts. The
    // dayOfWeek field is not consulted.
    if (st->year < 1601 || st->year > 30827 || st->month < 1 || st->month > 12 || st->day < 1 ||
        st->day > DaysInMonth(st->year, st->month) || st->hour > 23 || st->minute > 59 || st->second > 59 ||
        st->milliseconds > 999)
        return false;
    const uint64_t days = DaysSince1601(st->year, st->month, st->day);
    const uint64_t seconds = days * 86400ull + st->hour * 3600ull + st->minute * 60ull + st->second;
    *fileTime = seconds * kTicksPerSecond + st->milliseconds * kTicksPerMillisecond;
    return true;
}

bool CsFileTimeToSystemTime(uint64_t fileTime, CsSystemTime* st) {
    if (st == nullptr || fileTime >= 0x8000000000000000ull)
        return false;
    uint64_t days = fileTime / kTicksPerDay;
    const uint64_t rest = fileTime % kTicksPerDay;
    CsSystemTime out{};
    out.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);   // 1601-01-01 was a Monday
    // Whole 400-year cycles first, then single years.
    uint32_t year = 1601 + static_cast<uint32_t>(days / 146097) * 400;
    days %= 146097;
    // Fewer than 146097 days (400 * 365 + 97) remain, so this loop ends within the current
    // 400-year cycle.
    for (;;) {
        const uint32_t length = IsLeapYear(year) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        ++year;
    }
    uint32_t month = 1;
    // The count is zero-based: day 59 of a common year loses 31, then 28, leaving 0 in month 3,
    // which is March 1.
    while (days >= DaysInMonth(year, month)) {
        days -= DaysInMonth(year, month);
        ++month;
    }
    out.year = static_cast<uint16_t>(year);
    out.month = static_cast<uint16_t>(month);
    out.day = static_cast<uint16_t>(days + 1);
    // Ticks below a millisecond are dropped, so a round trip may not restore the exact value.
    const uint64_t milliseconds = rest / kTicksPerMillisecond;
    out.hour = static_cast<uint16_t>(milliseconds / 3600000);
    out.minute = static_cast<uint16_t>(milliseconds / 60000 % 60);
    out.second = static_cast<uint16_t>(milliseconds / 1000 % 60);
    out.milliseconds = static_cast<uint16_t>(milliseconds % 1000);
    *st = out;
    return true;
}

uint32_t CsClassifyWindowsVersion(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build,
                                  uint32_t productType, bool extendedOk) {
    constexpr uint32_t kPlatform9x = 1;
    constexpr uint32_t kPlatformNt = 2;
    constexpr uint32_t kWorkstation = 1;
    if (platform == kPlatform9x) {
        if (major < 4)
            return 0;
        if (major == 4 && minor == 0)
            return (build & 0xFFFFu) < 1111 ? CS_VER_WIN95 : CS_VER_WIN95B;
        if (major == 4 && minor <= 10)
            return CS_VER_WIN98;
        if (major == 4 && minor <= 90)
            return CS_VER_WINME;
        return CS_VER_NEWER | CS_VER_WINME;
    }
    if (platform != kPlatformNt)
        return 0;
    if (major < 4)
        return CS_VER_NT3;
    if (major == 4)
        return CS_VER_NT4;
    // Only versions from 5 up need the extended data; older ones have already returned, without a
    // server flag.
    if (!extendedOk)
        return CS_VER_UNSUPPORTED;
    uint32_t flags;
    if (major == 5)
        flags = minor == 0 ? CS_VER_WIN2000 : minor <= 2 ? CS_VER_XP : CS_VER_NEWER | CS_VER_XP;
    else if (major == 6 && minor == 0)
        flags = CS_VER_VISTA;
    else if (major == 6 && minor == 1)
        flags = CS_VER_WIN7;
    else
        flags = CS_VER_NEWER | CS_VER_WIN7;
    // The server flag joins the version flag: 10.0 with product type 3 gives CS_VER_NEWER,
    // CS_VER_WIN7 and CS_VER_SERVER together.
    if (productType != kWorkstation)
        flags |= CS_VER_SERVER;
    return flags;
}

// ---- shared by both systems -----------------------------------------------------------

uint32_t g_csVersionFlags = 0;

uint32_t CsGetVersionFlags() {
    return g_csVersionFlags;
}

void CsSetVersionFlagsForTesting(uint32_t flags) {
    g_csVersionFlags = flags;
}

// Kernel objects get the system's default security on both targets, so that
// only the user's own processes can open them.
void* CsGetSecurityAttributes() {
    return nullptr;
}

// Clears created before any check, so failures report false too. A record with a handle is refused
// before its name could be overwritten.
CsResult CsPrepareMutexRecord(CsMutex* mutex, const char* name, bool shared, bool* created) {
    if (created != nullptr)
        *created = false;
    if (mutex == nullptr)
        return CS_INVALID;
    if (mutex->handle != nullptr)
        return CS_BUSY;
    if (name != nullptr) {
        // Named objects stay in the user's own namespace: never "Global\".
        if (CsMakeObjectName(mutex->name, name, sizeof mutex->name, false) != CS_OK)
            return CS_INVALID;
    } else {
        // Sharing works by name, so an unnamed mutex cannot be shared.
        if (shared)
            return CS_INVALID;
        snprintf(mutex->name, sizeof mutex->name, "%s", "_unnamed_mutex_");
    }
    return CS_OK;
}
