// Security descriptors of devices: the checks of a descriptor an application
// hands in (its self-relative form, and whether it opens the devices to
// everyone), and setting one on whole classes of devices through the system's
// setup library (Windows only; elsewhere the request is not supported).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

// True when `size` bytes hold a well-formed self-relative security descriptor:
// revision 1, every owner, group and access list it names inside the bytes and
// well-formed itself.
bool IsValidSecurityDescriptor(const void* descriptor, uint32_t size);

// True when a valid descriptor leaves the devices open: no access list (or a
// null one), or one that grants write or full access to Everyone, to
// anonymous logons or to the Guests group.
bool IsPermissiveSecurityDescriptor(const void* descriptor, uint32_t size);

// Device classes of a class request.
enum : uint32_t {
    DEV_CLASS_OPTICAL = 0x1,
    DEV_CLASS_DISK = 0x2,
    DEV_CLASS_WRITE_ONCE = 0x4,
    DEV_CLASS_SCSI = 0x10000,
    DEV_CLASS_IDE = 0x20000,
};

// Sets (or, with a null descriptor of size 0, removes) the descriptor on
// every device of the classes: 0, 5 (not supported here, or the setup library
// cannot be loaded), 6 (no device set) or 108 (a device refused it).
[[nodiscard]] ResultCode SetDeviceClassSecurity(void* task, uint32_t classes, const void* descriptor, uint32_t size);

// Frees the setup library when it was loaded (the library's unloading).
void UnloadSetupApi();
