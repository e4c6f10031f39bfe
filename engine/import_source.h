// Where a file-system importer reads a recorded session from: a zone of a
// volume (the image being built) or the disc in a device. Both importers take
// their bounds from here and read a device's sectors the same way.
#pragma once

#include <cstdint>

#include "base/result.h"

class DevBase;
class FsVolumeZone;

struct ImportSource {
    uint32_t start = 0;         // the session's first sector
    uint32_t blockSize = 0;     // 0: nothing can be read
    uint32_t discSectors = 0;   // the sectors of the disc from sector 0; 0: not known
};

// A zone without its volume is an internal error, reported for `owner`.
ImportSource ImportSourceOfZone(FsVolumeZone* zone, const char* owner);
// Opens the device; one that does not open leaves the source unusable.
ImportSource ImportSourceOfDevice(void* ctx, DevBase* device, uint32_t start, const char* owner);
// One sector of the device's disc as it is recorded.
[[nodiscard]] ResultCode ReadDeviceSector(void* ctx, DevBase* device, uint32_t sector, void* buffer);
