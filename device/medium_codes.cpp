/*
 * Holds the table of medium codes and converts between drive codes, capability bits and public
 * numbers by searching it from the front. FindMediumInfo looks up by drive code and serves the
 * conversions that start from one; the way back from a public number scans the table itself.
 */
#include "device/medium_codes.h"

namespace {

constexpr MediumKind R = MediumKind::ReadOnly;
constexpr MediumKind S = MediumKind::Sequential;
constexpr MediumKind RA = MediumKind::RandomAccess;

// Rows stay in ascending code order, which MediumTable promises its callers.
constexpr MediumInfo kMedia[] = {
    {0, 0x1, 1, R, 1, 0},
    {1, 0x2, 2, S, 1, 359999},
    {2, 0x4, 3, S, 1, 359999},
    {10, 0x10, 4, R, 1, 0},
    {11, 0x20, 5, S, 1, 2298496},
    {12, 0x40, 6, S, 1, 2298496},
    {13, 0x400, 12, RA, 1, 2295104},
    {14, 0x200, 11, S, 1, 2295104},
    {15, 0x80, 13, RA, 1, 2298496},
    {16, 0, 0, R, 1, 0},
    {17, 0x20000, 18, S, 2, 4173824},
    {18, 0x4000, 20, S, 2, 4171712},
    {19, 0x8000, 21, S, 1, 0},
    {20, 0x1000, 7, RA, 1, 2236704},
    {21, 0x2000, 8, RA, 1, 2236704},
    {30, 0x200000, 10, RA, 1, 0},
    {31, 0x100000, 9, RA, 1, 0},
    {32, 0x800000, 0, RA, 1, 0},
    {33, 0x400000, 0, RA, 1, 0},
    {34, 0x2000000, 51, RA, 1, 0},
    {35, 0x1000000, 50, RA, 1, 0},
    {36, 0x8000000, 53, RA, 1, 0},
    {37, 0x4000000, 52, RA, 1, 0},
    {40, 0x10000000, 30, R, 1, 0},
    {41, 0x20000000, 31, S, 1, 12219392},
    {42, 0x40000000, 32, RA, 1, 11826176},
    {43, 0x80000000u, 33, RA, 1, 11826176},
    {50, 0x10000, 40, R, 1, 0},
    {51, 0, 41, R, 1, 0},
    {54, 0, 44, R, 1, 0},
};

constexpr uint32_t kMediumCount = sizeof kMedia / sizeof kMedia[0];

}  // namespace

const MediumInfo* FindMediumInfo(DriveMediumType code) {
    for (const MediumInfo& info : kMedia) {
        if (info.code == code)
            return &info;
    }
    return nullptr;
}

const MediumInfo* MediumTable(uint32_t* count) {
    if (count != nullptr)
        *count = kMediumCount;
    return kMedia;
}

// The rows above 50 have no bit, so the early return agrees with the table. Zero means both an
// unknown code and a code without a bit.
uint32_t MediumTypeToBit(DriveMediumType code) {
    if (code > 50)
        return 0;
    const MediumInfo* info = FindMediumInfo(code);
    return info != nullptr ? info->bit : 0;
}

// Zero must be refused before the search: rows 16, 32 and 33 hold 0 for "no public number", and
// the search would return 16.
DriveMediumType ApiMediumToDriveMedium(ApiMediumType api) {
    if (api == 0)
        return MEDIUM_UNKNOWN;
    for (const MediumInfo& info : kMedia) {
        if (info.api == api)
            return info.code;
    }
    return MEDIUM_UNKNOWN;
}

// MEDIUM_UNKNOWN and MEDIUM_NONE lie above 54 and give 0.
ApiMediumType DriveMediumToApiMedium(DriveMediumType code) {
    if (code > 54)
        return 0;
    const MediumInfo* info = FindMediumInfo(code);
    return info != nullptr ? info->api : 0;
}
