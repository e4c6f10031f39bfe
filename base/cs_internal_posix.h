// What the POSIX files of the operating-system wrappers share.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

// The time on the clock now, plus the milliseconds.
timespec CsDeadline(clockid_t clock, uint32_t milliseconds);
uint64_t CsMonotonicMs();
// A condition variable that waits by the monotonic clock.
bool CsInitMonotonicCond(pthread_cond_t* cond);
// The locale that upper-cases wide texts, opened by CsInit and closed by CsExit.
void CsOpenTextLocale();
void CsCloseTextLocale();
