// What the Win32 files of the operating-system wrappers share.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/cs.h"

// Functions looked up at run time, so that the library loads where they are missing.
template <class Function>
inline Function CsLookUp(const char* module, const char* name) {
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr)
        return nullptr;
    FARPROC address = GetProcAddress(handle, name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(address));
}

// One pending message of the calling thread, through the dialog's handling when it is its.
bool CsDispatchOneMessage(HWND window);
// The waiting algorithm shared by mutexes, events and threads: with a window,
// every wait also ends when input arrives, and that input is dispatched first.
CsResult CsWaitForObject(HANDLE handle, HWND window, DWORD timeout, const char* name, bool* abandoned);
