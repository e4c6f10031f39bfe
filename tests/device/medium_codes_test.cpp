/*
 * Checks the conversions between drive medium codes, capability bits and public medium numbers
 * against a second, hand-written copy of the table. The rows drive the round trips, while separate
 * lists cover the pairs that are easy to swap and the values that belong to no row. The last tests
 * compare the erasable mask and the table's order, size and family answers with the same codes, so
 * a new medium has to be entered in both tables.
 */
#include <gtest/gtest.h>

#include "device/medium_codes.h"

namespace {

struct CodeRow {
    DriveMediumType code;
    uint32_t bit;
    ApiMediumType api;
};

// Every row of the code table: drive code, capability bit, public number.
const CodeRow kRows[] = {
    {0, 0x1, 1},           {1, 0x2, 2},           {2, 0x4, 3},           {10, 0x10, 4},
    {11, 0x20, 5},         {12, 0x40, 6},         {13, 0x400, 12},       {14, 0x200, 11},
    {15, 0x80, 13},        {16, 0, 0},            {17, 0x20000, 18},     {18, 0x4000, 20},
    {19, 0x8000, 21},      {20, 0x1000, 7},       {21, 0x2000, 8},       {30, 0x200000, 10},
    {31, 0x100000, 9},     {32, 0x800000, 0},     {33, 0x400000, 0},     {34, 0x2000000, 51},
    {35, 0x1000000, 50},   {36, 0x8000000, 53},   {37, 0x4000000, 52},   {40, 0x10000000, 30},
    {41, 0x20000000, 31},  {42, 0x40000000, 32},  {43, 0x80000000u, 33}, {50, 0x10000, 40},
    {51, 0, 41},           {54, 0, 44},
};

TEST(MediumCodes, EveryRowConvertsBothWays) {
    for (const CodeRow& row : kRows) {
        SCOPED_TRACE(testing::Message() << "code " << int{row.code});
        EXPECT_EQ(MediumTypeToBit(row.code), row.bit);
        EXPECT_EQ(DriveMediumToApiMedium(row.code), row.api);
        // Codes 16, 32 and 33 share the public number 0, which has no way back to a single code,
        // so the return trip is skipped for them.
        if (row.api != 0) {
            EXPECT_EQ(ApiMediumToDriveMedium(row.api), row.code);
            EXPECT_EQ(DriveMediumToApiMedium(ApiMediumToDriveMedium(row.api)), row.api);
        }
    }
}

TEST(MediumCodes, CrossedPairs) {
    // The public numbers of these pairs run opposite to the drive codes.
    const std::pair<ApiMediumType, DriveMediumType> crossed[] = {
        {9, 31}, {10, 30}, {11, 14}, {12, 13}, {50, 35}, {51, 34}, {52, 37}, {53, 36},
    };
    // Both directions are checked, since a swapped pair such as 9 and 10 would still look
    // plausible: 9 belongs to code 31 and 10 to code 30.
    for (const auto& pair : crossed) {
        EXPECT_EQ(ApiMediumToDriveMedium(pair.first), pair.second) << "api " << pair.first;
        EXPECT_EQ(DriveMediumToApiMedium(pair.second), pair.first) << "code " << int{pair.second};
    }
}

TEST(MediumCodes, ValuesOutsideTheTable) {
    // Zero is unknown here although three rows carry it as their public number.
    EXPECT_EQ(ApiMediumToDriveMedium(0), MEDIUM_UNKNOWN);
    for (ApiMediumType api : {14u, 15u, 16u, 17u, 19u, 22u, 29u, 34u, 42u, 43u, 45u, 54u, 100u, 0xFFFFFFFFu})
        EXPECT_EQ(ApiMediumToDriveMedium(api), MEDIUM_UNKNOWN) << "api " << api;
    for (int code : {3, 9, 22, 29, 38, 39, 44, 49, 52, 53, 55, 100, 254, 255}) {
        // A zero bit does not by itself mean an unknown code: the rows 16, 51 and 54 have none
        // either.
        EXPECT_EQ(MediumTypeToBit(static_cast<DriveMediumType>(code)), 0u) << "code " << code;
        EXPECT_EQ(DriveMediumToApiMedium(static_cast<DriveMediumType>(code)), 0u) << "code " << code;
    }
}

TEST(MediumCodes, ErasableSetIsTheUnionOfItsCodes) {
    uint32_t erasable = 0;
    for (DriveMediumType code : {2, 12, 13, 15, 20, 31, 33, 35, 37, 43})
        erasable |= MediumTypeToBit(code);
    // The ten bits are distinct and add up to 0x855014C4.
    EXPECT_EQ(erasable, kErasableMediumBits);
    EXPECT_TRUE(IsErasableMedium(2));
    EXPECT_FALSE(IsErasableMedium(1));
    // Code 54 is in the table but has no capability bit, so no mask can contain it.
    EXPECT_FALSE(IsErasableMedium(54));
}

TEST(MediumCodes, TableRowsAndFamilies) {
    uint32_t count = 0;
    const MediumInfo* rows = MediumTable(&count);
    EXPECT_EQ(count, sizeof kRows / sizeof kRows[0]);
    // Strictly ascending order also rules out a code listed twice.
    for (uint32_t i = 1; i < count; ++i)
        EXPECT_LT(rows[i - 1].code, rows[i].code);
    EXPECT_EQ(FindMediumInfo(17)->layers, 2);
    EXPECT_EQ(FindMediumInfo(18)->layers, 2);
    EXPECT_EQ(FindMediumInfo(11)->layers, 1);
    EXPECT_EQ(FindMediumInfo(41)->imageCapacity, 12219392u);
    EXPECT_EQ(FindMediumInfo(19)->imageCapacity, 0u);
    EXPECT_EQ(FindMediumInfo(13)->kind, MediumKind::RandomAccess);
    EXPECT_EQ(FindMediumInfo(14)->kind, MediumKind::Sequential);
    // A code without a row gives null, so the result must be tested before a field is read.
    EXPECT_EQ(FindMediumInfo(3), nullptr);
    EXPECT_TRUE(IsCdMedium(2));
    EXPECT_FALSE(IsCdMedium(10));
    EXPECT_TRUE(IsDvdMedium(21));
    EXPECT_TRUE(IsBdMedium(43));
    EXPECT_TRUE(IsRandomAccessFamily(37));
}

}  // namespace
