// "QNAPI.OPEN" is one mutex for every process that loads the library. The test
// program runs under a name of its own (see test_main.cpp), which the second
// process is given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/api_frame.h"
#include "support/message_capture.h"
#include "support/process.h"

namespace {

std::string CounterFile() {
    return "qnapi-mutex-counter." + std::to_string(ThisProcessId());
}

TEST(ApiMutex, IsNamedForEveryProcess) {
    FrameSetApiMutexNameForTesting(nullptr);
    EXPECT_STREQ(GetApiMutexName(), "QNAPI.OPEN");
    const std::string own = "QNAPI.OPEN.test." + std::to_string(ThisProcessId());
    FrameSetApiMutexNameForTesting(own.c_str());
}

TEST(ApiMutex, AnotherProcessWaitsWhileThisOneHoldsIt) {
    const std::string file = CounterFile();
    std::remove(file.c_str());
    uint32_t held = 0;
    ASSERT_EQ(LockApiMutex(nullptr, &held), kSuccess);
    ASSERT_EQ(held, 1u);
    const intptr_t tool = StartTool({"count-under-mutex", GetApiMutexName(), file, "1"});
    ASSERT_NE(tool, 0) << "qntool did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(FileExists(file)) << "the other process got the mutex while this one held it";
    UnlockApiMutex(&held);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(WaitTool(tool), 0);
    std::ifstream in(file);
    int count = 0;
    in >> count;
    EXPECT_EQ(count, 1);
    in.close();
    std::remove(file.c_str());
}

TEST(ApiMutex, HolderThatDiedIsReportedAndTheMutexTaken) {
    const intptr_t tool = StartTool({"die-holding", GetApiMutexName()});
    ASSERT_NE(tool, 0) << "qntool did not start";
    ASSERT_EQ(WaitTool(tool), 0);
    MessageCapture capture;
    uint32_t held = 0;
    EXPECT_EQ(LockApiMutex(nullptr, &held), kSuccess);
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(capture.Count(1030), 1u);
    UnlockApiMutex(&held);
    // Taken and released cleanly: the next wait finds it free.
    capture.Clear();
    EXPECT_EQ(LockApiMutex(nullptr, &held), kSuccess);
    UnlockApiMutex(&held);
    EXPECT_EQ(capture.Count(1030), 0u);
}

}  // namespace
