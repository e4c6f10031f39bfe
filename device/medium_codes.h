// The two numberings of disc kinds: DriveMediumType (the drive libraries' byte,
// used everywhere inside the library) and ApiMediumType (the public number of
// the API records), the conversions between them, and the families the device
// layer sorts the codes into.
#pragma once

#include <cstdint>

using DriveMediumType = uint8_t;
using ApiMediumType = uint32_t;

enum : DriveMediumType {
    MEDIUM_UNKNOWN = 254,   // a public code without a drive code
    MEDIUM_NONE = 255,      // no medium
};

// How the image recorder records a code.
enum class MediumKind : uint8_t {
    ReadOnly,
    Sequential,     // sessions and tracks written in order
    RandomAccess,   // one track covering the whole disc
};

// One row of the code table.
struct MediumInfo {
    DriveMediumType code;
    uint32_t bit;              // capability bit in the drive masks, 0 for none
    ApiMediumType api;         // public number, 0 for none
    MediumKind kind;
    uint8_t layers;            // 2 for the two-layer codes
    uint32_t imageCapacity;    // default blocks of a new image file, 0: no image of this code
};

// Bits of the codes whose media can be erased.
constexpr uint32_t kErasableMediumBits = 0x855014C4u;

// The row of a code, null for a code outside the table.
const MediumInfo* FindMediumInfo(DriveMediumType code);
// All rows, in ascending code order.
const MediumInfo* MediumTable(uint32_t* count);

uint32_t MediumTypeToBit(DriveMediumType code);
DriveMediumType ApiMediumToDriveMedium(ApiMediumType api);
ApiMediumType DriveMediumToApiMedium(DriveMediumType code);

constexpr bool IsCdMedium(DriveMediumType code) { return code <= 2; }
constexpr bool IsDvdMedium(DriveMediumType code) { return code >= 10 && code <= 21; }
constexpr bool IsRandomAccessFamily(DriveMediumType code) { return code >= 30 && code <= 37; }
constexpr bool IsBdMedium(DriveMediumType code) { return code >= 40 && code <= 43; }
// The media whose sectors are rewritten in place: DVD+RW, DVD-RW in
// restricted overwrite, DVD-RAM, BD-RE and HD DVD-RW.
constexpr bool IsOverwritableMedium(DriveMediumType code) {
    return code == 13 || code == 15 || code == 20 || code == 43 || code == 54;
}
inline bool IsErasableMedium(DriveMediumType code) {
    return (MediumTypeToBit(code) & kErasableMediumBits) != 0;
}
