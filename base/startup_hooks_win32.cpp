#include <windows.h>

#include "base/startup_hooks.h"

// Failing drives must raise no system dialog in the host application.
void PlatformStartupHook() {
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode | SEM_FAILCRITICALERRORS);
}
