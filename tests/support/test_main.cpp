// Every test program starts the library as a process that loaded it would.
#include <gtest/gtest.h>

#include <string>

#include "base/api_frame.h"
#include "base/library.h"
#include "support/process.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string apiMutex = "QNAPI.OPEN.test." + std::to_string(ThisProcessId());
    FrameSetApiMutexNameForTesting(apiMutex.c_str());
    if (!LibStartup()) {
        fprintf(stderr, "library start-up failed\n");
        return 2;
    }
    const int result = RUN_ALL_TESTS();
    LibShutdown();
    return result;
}
