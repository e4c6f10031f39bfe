/*
 * Brings the runtime core up in a fixed order, notes each finished stage in g_state, and undoes
 * just the noted stages on the way down. A failed LibStartup runs LibShutdown itself, so that
 * routine has to cope with a state that is only partly built. The module texts are filled after
 * the system layer is up, because they ask it for the executable's path. g_started turns true only
 * after the last stage.
 */
#include "base/library.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/api_frame.h"
#include "base/char_class.h"
#include "base/checksum.h"
#include "base/cs.h"
#include "base/handles.h"
#include "base/msg_routing.h"
#include "base/object_memory.h"
#include "base/startup_hooks.h"

namespace {

ModuleTexts g_texts;
bool g_started = false;
uint32_t g_failStep = 0;   // test hook: the start-up step that is made to fail
std::atomic<void (*)()> g_shutdownHook{nullptr};

// Steps done so far, so that a failed start undoes exactly these.
struct StartupState {
    bool system = false;
    bool frame = false;
    bool pools = false;
    bool handles = false;
    bool apiMutex = false;
};
StartupState g_state;

// Runs a start-up step unless the test hook makes it fail.
template <typename Action>
bool Step(uint32_t number, Action action) {
    // The number is compared first, so a step made to fail never runs its action and leaves
    // nothing to undo.
    return g_failStep != number && action();
}

}  // namespace

void InitModuleInfo() {
    memset(&g_texts, 0, sizeof g_texts);
    snprintf(g_texts.version, sizeof g_texts.version, "Version %u.%u.%u", kLibVersionMajor,
             kLibVersionMinor, kLibBuildNumber);
    snprintf(g_texts.notice, sizeof g_texts.notice, "Copyright (C) 2026 Tarvo. All rights reserved.");
    snprintf(g_texts.product, sizeof g_texts.product, "Tarvo Quillon");
    BuildHandleTags();

    char path[260] = {};
    if (CsGetModuleFileName(path, sizeof path) != CS_OK)
        path[0] = 0;
    // Length of the directory part with its separator: "C:\app\run.exe" gives 7, and a bare file
    // name gives 0.
    size_t dirLength = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':')
            dirLength = i + 1;
    }
    static const char kLogName[] = "QNAPI32.LOG";
    // sizeof kLogName is 12 with the zero, so a directory of up to 248 characters fits in the 260.
    if (dirLength + sizeof kLogName > sizeof g_texts.logFilePath)
        dirLength = 0;   // no room beside the executable: the current directory
    memcpy(g_texts.executableDir, path, dirLength);
    g_texts.executableDir[dirLength] = 0;
    memcpy(g_texts.logFilePath, path, dirLength);
    memcpy(g_texts.logFilePath + dirLength, kLogName, sizeof kLogName);
}

const ModuleTexts& GetModuleTexts() {
    return g_texts;
}

bool LibIsStarted() {
    return g_started;
}

void LibSetShutdownHook(void (*hook)()) {
    g_shutdownHook.store(hook);
}

void LibSetStartupFailureForTesting(uint32_t step) {
    g_failStep = step;
}

bool LibStartup() {
    if (g_started)
        return true;
    PlatformStartupHook();
    g_state.system = Step(2, [] { return CsInit() == CS_OK; });
    if (!g_state.system) {
        LibShutdown();
        return false;
    }
    InitModuleInfo();
    g_state.frame = Step(4, [] { return FrameInit(); });
    if (g_state.frame)
        InitLiveHandles();
    g_state.handles = g_state.frame;
    g_state.pools = g_state.frame && Step(5, [] { return ObjectMemory::CreatePools(); });
    // Each stage requires the one before it, so this last flag alone tells whether the whole chain
    // succeeded.
    g_state.apiMutex = g_state.pools && Step(7, [] { return FrameCreateApiMutex(); });
    if (!g_state.apiMutex) {
        LibShutdown();
        return false;
    }
    Crc16BuildTable();
    BuildCharClassTable();
    g_started = true;
    return true;
}

void LibShutdown() {
    g_started = false;
    // The hook runs on a failed start too, possibly before the pools were ever created.
    if (void (*hook)() = g_shutdownHook.load())
        hook();
    if (g_state.apiMutex || g_state.frame) {
        // FrameExit closes the API mutex and deletes the call lock.
        FrameExit();
    }
    if (g_state.pools)
        ObjectMemory::DestroyPools();
    if (g_state.handles)
        ExitLiveHandles();
    ResetMessageRouting();
    if (g_state.system)
        CsExit();
    // With the flags cleared, a second call skips every teardown step they guard.
    g_state = StartupState{};
}
