#include "base/startup_hooks.h"

#include "api/dev_handle.h"

// The drive lists live until unloading; the device-security library is never
// loaded yet.
void ShutdownDeviceLayer() {
    FreeApiDevList();
}
