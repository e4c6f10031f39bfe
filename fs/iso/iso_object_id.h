// IsoObjectId: an ISO 9660 or Joliet identifier as the directory tree, the
// volume model and the importer pass it around: the bytes as stored on disc
// (the OEM code page for ISO 9660, UCS-2 big-endian for Joliet, without the
// ";1" version suffix), their decoded UTF-16 form and its name hash.
#pragma once

#include <cstddef>
#include <cstdint>

// File-set types.
enum : uint32_t {
    ISO_FS_PRIMARY = 0,   // ISO 9660
    ISO_FS_JOLIET = 1,    // Joliet supplementary file set
};

constexpr uint32_t kIsoIdMax = 128;   // bytes of a stored identifier

struct IsoObjectId {
    uint8_t raw[kIsoIdMax];
    uint16_t hash;
    uint8_t rawLength;
    uint8_t decodedLength;
    char16_t decoded[kIsoIdMax + 1];

    IsoObjectId() { Clear(); }
    void Clear();
    // Copies the stored bytes (at most 128) and decodes them.
    void SetRaw(const uint8_t* bytes, uint32_t length, uint32_t type);
    // Decodes the stored bytes into `decoded` and computes the hash.
    void DecodeName(uint32_t type);
    // Raw bytes that were never decoded: such an identifier must not be used.
    bool IsIncomplete() const { return rawLength >= 2 && decodedLength == 0; }

    // The CRC-16 of the upper-cased name, its UTF-16 units low byte first; at
    // most 128 characters count.
    static uint16_t HashName(const char16_t* name, size_t length);
};

// The decoded form of stored identifier bytes, at most `size` - 1 characters and
// a terminator; gives the characters written.
uint32_t IsoDecodeIdentifier(const uint8_t* bytes, uint32_t length, uint32_t type, char16_t* out, size_t size);
