// Tests that need something from outside the project (a reader, wine, a
// mountable file system) skip without it on a developer's machine; under CI
// (CI set and not "false" or "0") its absence is a failure, so that a missing
// install step is never hidden by a green run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool UnderCi() {
    const char* ci = getenv("CI");
    return ci != nullptr && ci[0] != 0 && strcmp(ci, "false") != 0 && strcmp(ci, "0") != 0;
}

// Ends the test (or SetUp) with the reason: a failure under CI, else a skip.
#define QN_SKIP_WITHOUT(reason)                         \
    do {                                                \
        if (UnderCi())                                  \
            FAIL() << (reason) << " (required under CI)"; \
        else                                            \
            GTEST_SKIP() << (reason);                   \
    } while (0)
