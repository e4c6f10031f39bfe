// Times: the system's file times and its time-zone conversion.
#include <windows.h>

#include "base/cs.h"

uint64_t CsGetSystemTimeAsFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

void CsGetLocalTime(CsSystemTime* st) {
    if (st == nullptr)
        return;
    SYSTEMTIME local;
    GetLocalTime(&local);
    st->year = local.wYear;
    st->month = local.wMonth;
    st->dayOfWeek = local.wDayOfWeek;
    st->day = local.wDay;
    st->hour = local.wHour;
    st->minute = local.wMinute;
    st->second = local.wSecond;
    st->milliseconds = local.wMilliseconds;
}

int32_t CsGetLocalOffsetMinutes(uint64_t fileTime) {
    FILETIME utcFile;
    utcFile.dwLowDateTime = static_cast<DWORD>(fileTime);
    utcFile.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME utc;
    SYSTEMTIME local;
    FILETIME localFile;
    // Each conversion feeds the next, so the first failure ends the chain with 0, the same answer
    // as for UTC itself. The null argument selects the time zone set on this system.
    if (!FileTimeToSystemTime(&utcFile, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &localFile))
        return 0;
    const uint64_t localTime = static_cast<uint64_t>(localFile.dwHighDateTime) << 32 | localFile.dwLowDateTime;
    const int64_t difference = static_cast<int64_t>(localTime) - static_cast<int64_t>(fileTime);
    return static_cast<int32_t>(difference / 600000000LL);
}

// Milliseconds since the system started; 64 bits do not wrap after some 49.7 days as a 32-bit
// count does.
uint64_t CsGetTickCount64() {
    return GetTickCount64();
}
