// Result codes and the three maps from foreign numberings into them: device
// status words (FsMapError), file-library error numbers (MapDosError) and
// copy-library codes (MapCopyError).
#pragma once

#include <cstdint>

#include "qnapi32.h"

using ResultCode = uint32_t;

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

// A status word carrying a ResultCode.
constexpr DevStatus DevStatusFromResult(ResultCode code) {
    return ((code >> 8) & 0xFFu) | 0xFF00u | ((code & 0xFFu) << 16);
}

ResultCode FsMapError(DevStatus status);
ResultCode MapDosError(uint32_t error);
ResultCode MapCopyError(uint32_t code);
inline ResultCode MapResult(ResultCode code) { return code; }
