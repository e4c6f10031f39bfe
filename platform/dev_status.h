// The status word of the drive libraries, which the device layer passes on in
// its status out-parameters and maps into result codes (FsMapError).
#pragma once

#include <cstdint>

// A device status word. Byte 1 chooses its form: 0x0F driver code in byte 0,
// 0xFF a carried ResultCode (high byte in byte 0, low byte in byte 2), anything
// else SCSI sense key (byte 1) and additional sense code (byte 0).
using DevStatus = uint32_t;

// Status words the device layer produces most often.
enum : DevStatus {
    DEV_OK = 0,
    DEV_CANCELLED = 0x0F04,
    DEV_NO_DEVICE = 0x0F06,
    DEV_NO_MEMORY = 0x0F0C,
    DEV_BAD_POINTER = 0x0F0E,
    DEV_BUSY = 0x0F10,
    DEV_UNKNOWN_DRIVE = 0x0F13,
    DEV_NOT_SUPPORTED = 0x0F16,
    DEV_DOES_NOT_FIT = 0x0F1C,
    DEV_NOT_LOCKED = 0x0F1E,
    DEV_FAILURE = 0x0FFF,
};
