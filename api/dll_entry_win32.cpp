// The DLL's entry point.
#include <windows.h>

#include "base/library.h"

// Starts the library when a process loads the DLL, refusing the load if startup fails, and shuts
// it down on detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (!LibStartup())
            return FALSE;
        DisableThreadLibraryCalls(module);
        return TRUE;
    case DLL_PROCESS_DETACH:
        LibShutdown();
        return TRUE;
    default:
        return TRUE;
    }
}
