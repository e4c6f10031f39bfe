/*
 * Checks the six stored bytes of an FsCopyInfo: which bits its fields take, and that a disabled or
 * freshly initialised one stores only zeros.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/copy_info.h"

namespace {

std::vector<uint8_t> Stored(const FsCopyInfo& info) {
    // The 0xEE filler would show in the comparisons if Store left a byte unwritten.
    std::vector<uint8_t> bytes(kCopyInfoStoredSize, 0xEE);
    info.Store(bytes.data());
    return bytes;
}

TEST(CopyInfo, StoredForm) {
    FsCopyInfo info;
    info.Init(3);
    info.enabled = 1;
    info.mode = 2;
    const uint8_t protection[4] = {1, 2, 3, 4};
    memcpy(info.protection, protection, sizeof protection);
    // 0xA0 is 0x80 for enabled plus mode 2 shifted left by four.
    EXPECT_EQ(Stored(info), (std::vector<uint8_t>{0xA0, 0, 1, 2, 3, 4}));
    info.mode = 7;   // only the low two bits
    EXPECT_EQ(Stored(info)[0], 0xB0u);
    info.enabled = 0;
    EXPECT_EQ(Stored(info), std::vector<uint8_t>(6, 0));

    info.enabled = 1;
    info.Init(5);
    EXPECT_EQ(info.kind, 5u);
    EXPECT_EQ(info.enabled, 0u);
    EXPECT_EQ(info.mode, 0u);
    EXPECT_EQ(Stored(info), std::vector<uint8_t>(6, 0));
}

}  // namespace
