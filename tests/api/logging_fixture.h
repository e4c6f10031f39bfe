// A fixture that gives each test its own settings store, ini file and log file,
// and a library that reads its settings again at the next call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

// Writes a value of another type than DWORD into the test's settings store.
void WriteStringSetting(const char* subkey, const char* name, const char* text);
// Points the settings store at the test's own place (null: back to the default)
// and removes what a test left there.
void UseTestSettingsStore(const char* folder);
void RemoveTestSettingsStore();

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets a DWORD in the store, or a line of the ini file's [Logging] section.
    void StoreSetting(const char* name, uint32_t value);
    void IniSetting(const char* name, const char* value);
    // Runs one (refused or not) export call, so that the settings are read.
    void FirstCall();
    std::string Log() const { return ReadWholeFile(logPath_); }

    ScratchDir dir_;
    std::string logPath_;
    std::string iniPath_;
    std::string iniText_;
};
