// FsCopyInfo: the copy-management information that DVD-Video volumes attach to
// files and volumes and that the ISO 9660 and UDF builders store in their
// structures, six bytes on disc.
#pragma once

#include <cstdint>

constexpr uint32_t kCopyInfoStoredSize = 6;

struct FsCopyInfo {
    uint32_t kind = 0;            // 0 none
    uint32_t enabled = 0;
    uint32_t mode = 0;            // copy-management mode; only its low two bits are stored
    uint8_t protection[4] = {};

    // Sets the kind and clears the other fields.
    void Init(uint32_t newKind);
    // Byte 0: 0x80 | (mode & 3) << 4, byte 1: 0, bytes 2 to 5: the protection
    // bytes; six zeros when not enabled.
    void Store(uint8_t* destination) const;
};
