// Times over the Linux clocks: file times are 100-nanosecond units since 1601.
#include <time.h>

#include <cerrno>

#include "base/cs.h"
#include "base/cs_internal_posix.h"

namespace {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;   // 1970-01-01 in file time

void FillSystemTime(const tm& local, long nanoseconds, CsSystemTime* st) {
    st->year = static_cast<uint16_t>(local.tm_year + 1900);
    st->month = static_cast<uint16_t>(local.tm_mon + 1);
    st->dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    st->day = static_cast<uint16_t>(local.tm_mday);
    st->hour = static_cast<uint16_t>(local.tm_hour);
    st->minute = static_cast<uint16_t>(local.tm_min);
    // A leap second can arrive here as 60; it is held to 59 so that the result stays an ordinary
    // time of day.
    st->second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    st->milliseconds = static_cast<uint16_t>(nanoseconds / 1000000L);
}

}  // namespace

timespec CsDeadline(clockid_t clock, uint32_t milliseconds) {
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 0.7 s on the clock plus 1500 ms
    // gives 1200000000 ns, which becomes one more second and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

uint64_t CsMonotonicMs() {
    timespec ts{};
    // This clock does not jump when the wall clock is set, so the difference of two results is a
    // true interval.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t CsGetSystemTimeAsFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void CsGetLocalTime(CsSystemTime* st) {
    if (st == nullptr)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    FillSystemTime(local, ts.tv_nsec, st);
}

int32_t CsGetLocalOffsetMinutes(uint64_t fileTime) {
    // Signed, because file times before 1970 give negative seconds: file time 0 gives
    // -11644473600.
    const int64_t seconds = static_cast<int64_t>(fileTime / 10000000u) - static_cast<int64_t>(kFileTimeUnixEpoch / 10000000u);
    const auto when = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&when, &local) == nullptr)
        return 0;
    // The offset in force at that moment, daylight saving included. One hour east of UTC gives
    // 3600 / 60 = 60; places to the west give negative values.
    return static_cast<int32_t>(local.tm_gmtoff / 60);
}

uint64_t CsGetTickCount64() {
    return CsMonotonicMs();
}
