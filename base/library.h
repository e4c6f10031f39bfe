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
// What shut-down does first, set by a layer above the runtime core that keeps
// something in object memory (the API drive list): it is freed before the
// pools go. Null: nothing.
void LibSetShutdownHook(void (*hook)());

struct ModuleTexts {
    char version[32];
    char notice[64];
    char product[64];
    char executableDir[260];
    char logFilePath[260];
};

const ModuleTexts& GetModuleTexts();
void InitModuleInfo();
