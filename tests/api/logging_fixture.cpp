/*
 * Gives each logging test a fresh store, ini file and log path, and resets the message routing so
 * that the next library call reads the settings again. Tests therefore prepare settings and old
 * logs first and then call FirstCall.
 */
#include "logging_fixture.h"

#include "base/api_frame.h"
#include "base/msg_routing.h"
#include "base/settings.h"
#include "platform/baselib.h"
#include "qnapi32.h"

void LoggingTest::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    UseTestSettingsStore(dir_.File("store").c_str());
    logPath_ = dir_.File("QNAPI32.LOG");
    iniPath_ = dir_.File("task.ini");
    iniText_ = "[Logging]\n";
    ASSERT_TRUE(WriteWholeFile(iniPath_, iniText_));
    SetEnvironment(kTaskIniVariable, iniPath_.c_str());
    ASSERT_EQ(ActiveCallCount(), 0u);
    {
        // The routing state and the log path are changed under the call lock, which is released
        // again before the test body makes its calls.
        CsCritSecLock lock(GetCallLock());
        ResetMessageRouting();
        SetLogFilePathForTesting(logPath_.c_str());
    }
}

void LoggingTest::TearDown() {
    uint32_t status = 0;
    MxRegisterMsgCbFunc(nullptr, &status, nullptr);
    MxRegisterStatCbFunc(nullptr, &status, nullptr);
    CsCritSecLock lock(GetCallLock());
    ResetMessageRouting();
    SetLogFilePathForTesting(nullptr);
    SetExecutablePathForTesting(nullptr);
    SetEnvironment(kTaskIniVariable, nullptr);
    RemoveTestSettingsStore();
    UseTestSettingsStore(nullptr);
}

void LoggingTest::StoreSetting(const char* name, uint32_t value) {
    ASSERT_TRUE(SettingsCreateKey("Logging"));
    ASSERT_TRUE(SettingsWriteDword("Logging", name, value));
}

void LoggingTest::IniSetting(const char* name, const char* value) {
    iniText_ += std::string(name) + "=" + value + "\n";
    ASSERT_TRUE(WriteWholeFile(iniPath_, iniText_));
}

void LoggingTest::FirstCall() {
    uint32_t status = 99;
    // The status starts at 99, so success has to be written by the call itself.
    MxGetModuleInfo(nullptr, &status, nullptr);
    ASSERT_EQ(status, kSuccess);
}
