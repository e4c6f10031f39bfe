/*
 * Checks the CRC-16 and MD5 routines against published values, against a slow CRC written here
 * without a table, and against fixed digests of generated data. The MD5 tests cover both ways in:
 * Md5Buffer in a single call, and a context taken through DigestInit, any number of DigestUpdate
 * calls and DigestFinal, which must agree however the data is cut.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/checksum.h"

namespace {

// Two digits per byte keep the leading zero, so 0x0C gives "0c" and 16 bytes give 32 characters.
std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Md5Hex(const void* data, size_t length) {
    uint8_t digest[16];
    Md5Buffer(data, length, digest);
    return Hex(digest, sizeof digest);
}

// The CRC register shifted bit by bit, without the table.
uint16_t Crc16BitByBit(const uint8_t* data, size_t length) {
    // The register starts at 0 and is kept to 16 bits by the masks. For the single byte 0x01 it
    // starts the shifts as 0x0100, reaches 0x8000 after seven of them, and the eighth drops the
    // top bit and leaves 0x1021.
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) != 0 ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    }
    return static_cast<uint16_t>(crc);
}

// The values run 3, 10, 17 and so on, wrapping from 255 to 6 at index 37. The digests for the
// padding lengths below belong to this exact sequence, so changing the formula invalidates them.
std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

TEST(Crc16Test, CheckValueOfTheStandardString) {
    Crc16BuildTable();   // a second build (start-up made the first) changes nothing
    EXPECT_EQ(Crc16Compute("123456789", 9), 0x31C3);
    EXPECT_TRUE(Crc16Check("123456789", 9, 0x31C3));
    EXPECT_FALSE(Crc16Check("123456789", 9, 0x31C4));
}

TEST(Crc16Test, EmptyBufferIsZero) {
    // With no bytes the register keeps its starting value 0, and a null pointer is accepted at
    // length 0.
    EXPECT_EQ(Crc16Compute(nullptr, 0), 0);
    EXPECT_TRUE(Crc16Check("x", 0, 0));
    EXPECT_FALSE(Crc16Check("x", 0, 1));
}

TEST(Crc16Test, TableMatchesTheBitwiseRegister) {
    const std::vector<uint8_t> data = Pattern(4096);
    for (size_t length : {1u, 2u, 16u, 255u, 256u, 4096u})
        EXPECT_EQ(Crc16Compute(data.data(), length), Crc16BitByBit(data.data(), length)) << length;
    // Every single byte value, so that every table entry is used.
    for (int value = 0; value < 256; ++value) {
        const uint8_t byte = static_cast<uint8_t>(value);
        ASSERT_EQ(Crc16Compute(&byte, 1), Crc16BitByBit(&byte, 1)) << value;
    }
}

TEST(Md5Test, Rfc1321TestSuite) {
    struct Case {
        const char* message;
        const char* digest;
    };
    // The text of 62 characters already needs a second block for its padding, and the one of 80
    // fills more than a block by itself.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Md5Hex(c.message, strlen(c.message)), c.digest) << '"' << c.message << '"';
}

// Lengths around the padding boundaries (56 bytes in a block) and block ends.
TEST(Md5Test, LengthsAroundBlockAndPaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // Padding adds at least one byte and an eight-byte length: 55 + 9 = 64 still fits one block,
    // while 56 spills into a second. In the same way 119 ends at two blocks and 120 needs three.
    const Case cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {127, "acce2474d6cc8302120d09c818d17ef7"}, {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
        {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    const std::vector<uint8_t> data = Pattern(1000);
    for (const Case& c : cases)
        EXPECT_EQ(Md5Hex(data.data(), c.length), c.digest) << c.length;
}

TEST(Md5Test, PiecewiseUpdatesGiveTheSameDigest) {
    const std::vector<uint8_t> data = Pattern(1000);
    const std::string whole = Md5Hex(data.data(), data.size());
    // The sizes of a list are used in turn until the data runs out. {1, 63, 65} fills a block
    // exactly in two steps and then passes a whole block and one byte more; the zeros test empty
    // updates. A list needs at least one size above zero, or the loop would not end.
    const std::vector<std::vector<size_t>> splits = {
        {1}, {63}, {65}, {1, 63, 65}, {64}, {0, 3, 128, 0, 7}, {999},
    };
    for (const std::vector<size_t>& pieces : splits) {
        DigestContext context;
        DigestInit(&context);
        size_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            size_t piece = pieces[i % pieces.size()];
            // The last piece is shortened to what is left: after 999 bytes only one remains.
            if (piece > data.size() - at)
                piece = data.size() - at;
            DigestUpdate(&context, data.data() + at, piece);
            at += piece;
        }
        uint8_t digest[16];
        DigestFinal(&context, digest);
        EXPECT_EQ(Hex(digest, sizeof digest), whole) << "first piece " << pieces[0];
    }
}

TEST(Md5Test, FinalWipesTheContext) {
    DigestContext context;
    DigestInit(&context);
    DigestUpdate(&context, "abc", 3);
    uint8_t digest[16];
    DigestFinal(&context, digest);
    // The digest is checked first, to show that it was written out before the context was wiped.
    EXPECT_EQ(Hex(digest, sizeof digest), "900150983cd24fb0d6963f7d28e17f72");
    DigestContext zero;
    memset(&zero, 0, sizeof zero);
    // The whole object is compared, not single fields, so a context must go through DigestInit
    // again before another use.
    EXPECT_EQ(memcmp(&context, &zero, sizeof context), 0);
}

}  // namespace
