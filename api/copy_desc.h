// The copy descriptor: a disc's tracks, sessions, catalogue number and
// CD-Text, as the library keeps it (67,980 bytes of little-endian words) and
// as the byte stream an application stores and hands back (packed, at least
// 1,642 bytes, a CRC-16 in its last two).
#pragma once

#include <cstdint>

constexpr uint32_t kCopyDescriptorSize = 67980;
constexpr uint32_t kPackedDescMinSize = 1642;

// Offsets of the kept descriptor.
enum : uint32_t {
    COPYDESC_MEDIUM = 4,
    COPYDESC_STATE = 8,
    COPYDESC_TRACKS = 12,        // number of tracks
    COPYDESC_LAST_SESSION = 16,
    COPYDESC_APPENDABLE = 20,
    COPYDESC_END = 24,
    COPYDESC_CATALOGUE = 28,     // 16 bytes of text
    COPYDESC_ENTRIES = 44,       // 100 entries of 24 bytes, entry n for track n
    COPYDESC_PACK_COUNT = 2444,
    COPYDESC_PACKS = 2448,       // 18 bytes each
};
constexpr uint32_t kCopyDescEntrySize = 24;
constexpr uint32_t kCopyDescMaxPacks = (kCopyDescriptorSize - COPYDESC_PACKS) / 18;

// Packs a kept descriptor into `size` bytes; false (with its message) when
// the buffer is smaller than 1,642 bytes.
bool mx_cpy_export_desc(const void* descriptor, void* buffer, uint32_t size);
// Unpacks `size` bytes into a kept descriptor (zeroed first); false with its
// message for a short buffer, a wrong check sum, or counts and lengths that
// do not fit the descriptor or the bytes.
bool mx_cpy_import_desc(const void* buffer, uint32_t size, void* descriptor);
