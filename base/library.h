// Start-up and shut-down of the library in a process, and the module texts.
#pragma once

#include <cstdint>

constexpr uint32_t kLibVersionMajor = 8;
constexpr uint32_t kLibVersionMinor = 0;
constexpr uint32_t kLibBuildNumber = 179;

// Runs when the library is loaded; on failure everything done is undone and
// every export answers 8 from then on.
bool LibStartup();
// Runs when the library is unloaded (also the failure path of LibStartup).
void LibShutdown();
// True between a successful LibStartup and LibShutdown.
bool LibIsStarted();

struct ModuleTexts {
    char version[32];
    char notice[64];
    char product[64];
    char executableDir[260];
    char logFilePath[260];
};

const ModuleTexts& GetModuleTexts();
void InitModuleInfo();
