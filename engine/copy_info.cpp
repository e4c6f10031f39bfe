/*
 * Resets copy-management information and packs it into its stored form.
 */
#include "engine/copy_info.h"

#include <cstring>

void FsCopyInfo::Init(uint32_t newKind) {
    kind = newKind;
    enabled = 0;
    mode = 0;
    memset(protection, 0, sizeof protection);
}

void FsCopyInfo::Store(uint8_t* destination) const {
    memset(destination, 0, kCopyInfoStoredSize);
    if (enabled == 0)
        return;
    // Mode 3 gives 0xB0; mode 5 loses its high bit and gives 0x90.
    destination[0] = static_cast<uint8_t>(0x80u | ((mode & 3u) << 4));
    memcpy(destination + 2, protection, sizeof protection);
}
