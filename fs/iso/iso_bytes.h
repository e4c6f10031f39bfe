// The byte forms that the ISO 9660 structures share: the little-, big- and
// both-endian fields of ECMA-119, and the 8-byte subheader that every
// 2336-byte sector begins with.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint32_t kIsoDescriptorSize = 2048;
constexpr uint32_t kIsoSubheaderSize = 8;
constexpr uint32_t kIsoXaSectorSize = 2336;

inline void IsoPut16Le(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void IsoPut16Be(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

inline void IsoPut32Le(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void IsoPut32Be(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[3 - i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void IsoPut16Both(uint8_t* out, uint32_t value) {
    IsoPut16Le(out, value);
    IsoPut16Be(out + 2, value);
}

inline void IsoPut32Both(uint8_t* out, uint32_t value) {
    IsoPut32Le(out, value);
    IsoPut32Be(out + 4, value);
}

inline uint32_t IsoGet16Le(const uint8_t* in) {
    return static_cast<uint32_t>(in[0] | in[1] << 8);
}

// File number and channel 0, the submode and coding 0, written twice.
inline void IsoPutSubheader(uint8_t* sector, uint8_t submode) {
    memset(sector, 0, kIsoSubheaderSize);
    sector[2] = submode;
    sector[6] = submode;
}
