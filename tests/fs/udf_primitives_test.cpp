// Tags, d-strings, d-characters, extents and entity identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/checksum.h"
#include "fs/udf/udf_primitives.h"
#include "support/message_capture.h"

namespace {

// Exercises the low-level UDF building blocks on small byte arrays, without an image or a medium.
// Values are stored into raw fields, the bytes are checked against the on-disc layout, and they
// are loaded again, often after being damaged on purpose. Where bad input is also reported, a
// MessageCapture that must exist before the call collects the message for the check.
TEST(UdfTag, StoresChecksumAndCrcAndRefusesABadChecksum) {
    uint8_t descriptor[512] = {};
    for (int i = 16; i < 512; ++i)
        descriptor[i] = static_cast<uint8_t>(i * 7);
    TAG tag;
    tag.identifier = UDF_TAG_PVD;
    tag.version = 3;
    tag.serial = 1;
    tag.location = 0x12345678;
    // CalculateCrc reads this length, so it is set first. Store comes last because it writes the
    // finished tag, CRC included, into the first 16 bytes.
    tag.crcLength = 512 - 16;
    tag.CalculateCrc(descriptor, 512);
    tag.Store(descriptor);
    EXPECT_EQ(tag.crc, Crc16Compute(descriptor + 16, 496));
    EXPECT_TRUE(TAG::CheckCrc(tag, descriptor, 2048));

    TAG read;
    read.Load(descriptor);
    EXPECT_EQ(read.identifier, UDF_TAG_PVD);
    EXPECT_EQ(read.location, 0x12345678u);

    // A checksum off by one reads as tag identifier 0.
    descriptor[4] = static_cast<uint8_t>(descriptor[4] + 1);
    // Byte 4 is the tag checksum. A mismatch clears the location too, so a caller cannot pick up
    // values from a damaged tag.
    read.Load(descriptor);
    EXPECT_EQ(read.identifier, 0);
    EXPECT_EQ(read.location, 0u);

    // A CRC length beyond the descriptor is reported and cleared.
    MessageCapture capture;
    tag.crcLength = 600;
    // Behind the 16-byte tag a 512-byte descriptor has 496 bytes left, so 600 cannot be right.
    tag.CalculateCrc(descriptor, 512);
    EXPECT_EQ(tag.crc, 0);
    EXPECT_EQ(tag.crcLength, 0);
    EXPECT_TRUE(capture.Contains(1025, "Illegal CRC length in TAG::CalculateCrc()"));

    // A CRC length running past the block is not tested.
    TAG wide;
    wide.crcLength = 4000;
    wide.crc = 1;
    // The CRC of 1 is arbitrary; the check passes because 4000 bytes exceed the 2032 behind the
    // tag in a 2048-byte block.
    EXPECT_TRUE(TAG::CheckCrc(wide, descriptor, 2048));
}

// A 16-bit d-string whose last character has a low byte of 0 keeps it: the
// stored length counts it, whatever the field's last nonzero byte says.
TEST(UdfDString, SixteenBitTextKeepsAFinalCharacterWithALowZeroByte) {
    for (char16_t last : {u'\u0100', u'\u3000', u'\u4E00'}) {
        const char16_t text[] = {u'\u65E5', u'a', last};
        DSTRING value;
        value.Init(32);
        value.SetText(text, 3);
        EXPECT_EQ(value.field[0], 16);
        // One compression byte and three characters of two bytes each make 7.
        EXPECT_EQ(value.usedLength, 7u);
        uint8_t field[32];
        value.Store(field);
        EXPECT_EQ(field[31], 7);
        // Characters are stored high byte first, so the third occupies bytes 5 and 6. Counting
        // back to the last nonzero byte would give 6 and lose that character.
        EXPECT_EQ(field[6], 0) << "the final character's low byte";

        DSTRING loaded;
        loaded.Load(field, 32);
        EXPECT_EQ(loaded.usedLength, 7u);
        EXPECT_EQ(loaded.CharacterCount(), 3u);
        char16_t back[33] = {};
        EXPECT_EQ(loaded.GetText(back, 33), 3u);
        EXPECT_EQ(std::u16string(back), std::u16string(text, 3));
        char16_t wide[257] = {};
        EXPECT_EQ(DStringToWide(field, 32, wide), 3u);
        EXPECT_EQ(std::u16string(wide), std::u16string(text, 3));
    }
}

TEST(UdfDString, UsedLengthComesFromTheStoredByteAndStaysWhole) {
    uint8_t field[32] = {16, 0x4E, 0x00, 0x30, 0x00};
    field[31] = 5;
    EXPECT_EQ(UdfDStringUsedLength(field, 32), 5u);
    field[31] = 4;   // a dangling half character is not counted
    EXPECT_EQ(UdfDStringUsedLength(field, 32), 3u);
    field[31] = 200;   // more than the field holds: cut to its data bytes, whole characters
    // The last byte of the field holds the length, which leaves 31: the compression byte and 15
    // whole characters.
    EXPECT_EQ(UdfDStringUsedLength(field, 32), 31u);
    field[0] = 9;
    // Compression 9 is neither 8 nor 16, so the stored length is ignored and nothing counts as
    // used.
    EXPECT_EQ(UdfDStringUsedLength(field, 32), 0u);
}

TEST(UdfDString, ALongNameFillsAThirtyTwoByteField) {
    const std::u16string name(40, u'x');
    DSTRING value;
    value.Init(32);
    value.SetText(name.data(), static_cast<uint32_t>(name.size()));
    EXPECT_EQ(value.field[0], 8);
    // The compression byte and 30 characters fill the 31 data bytes; the other 10 characters are
    // cut off.
    EXPECT_EQ(value.usedLength, 31u);
    EXPECT_EQ(value.CharacterCount(), 30u);
    EXPECT_EQ(value.field[31], 31);
}

TEST(UdfDChars, UnreadableDataBecomesPrintableCharactersAndACrc) {
    const uint8_t bytes[] = {9, 'A', 'B', 1, 2, 'C'};
    char16_t out[64];
    uint8_t compression = 0;
    MessageCapture capture;
    const uint32_t count = GetDChars(UdfCharSpec::Default(), bytes, sizeof bytes, out, 64, &compression);
    char expected[16];
    // The unknown compression byte 9 becomes an underscore, and so does the run 1, 2 as a whole.
    // The CRC covers all six input bytes, which keeps different unreadable names apart.
    snprintf(expected, sizeof expected, "_AB_C%04X", Crc16Compute(bytes, sizeof bytes));
    std::u16string wanted;
    for (const char* c = expected; *c != 0; ++c)
        wanted.push_back(static_cast<char16_t>(*c));
    EXPECT_EQ(std::u16string(out, count), wanted);
    EXPECT_EQ(compression, 9);
    EXPECT_TRUE(capture.Contains(1025, "Unsupported compression ID in GetDChars()"));
}

TEST(UdfDChars, PutChoosesTheCompressionAndKeepsSurrogatePairsWhole) {
    uint8_t field[8] = {};
    const char16_t latin[] = u"caf\u00e9";
    EXPECT_EQ(PutDChars(latin, 4, UdfCharSpec::Default(), field, 8, 0), 5u);
    EXPECT_EQ(field[0], 8);
    EXPECT_EQ(field[4], 0xE9);
    // Room for three 16-bit characters: the pair that would be split goes.
    const char16_t smile[] = u"ab\U0001F600";
    // Eight bytes hold the compression byte and three characters, but the third would be half of
    // the pair. Two characters remain: 1 + 2 * 2 = 5 bytes.
    EXPECT_EQ(PutDChars(smile, 4, UdfCharSpec::Default(), field, 8, 0), 5u);
    EXPECT_EQ(field[0], 16);
    // An empty text still takes its compression byte.
    EXPECT_EQ(PutDChars(smile, 0, UdfCharSpec::Default(), field, 8, 255), 1u);
    EXPECT_EQ(PutDChars(latin, 4, UdfCharSpec::Default(), field, 2, 0), 0u);
}

TEST(UdfExtent, ChecksAndLengthWords) {
    MessageCapture capture;
    // Lengths have 30 bits, as the top two of the word carry the extent type; 0x40000000 is the
    // first value too large.
    EXPECT_EQ((EXTENT{0x40000000u, 5}.Check()), kBadHandle);
    EXPECT_EQ((EXTENT{0, 5}.Check()), kBadHandle);
    // 0xFFFFF000 + 0x1000 is 0x100000000, just past 32 bits.
    EXPECT_EQ((EXTENT{0x1000, 0xFFFFF000u}.Check()), kBadParameter);
    EXPECT_EQ((EXTENT{2048, 16}.Check()), kSuccess);
    EXPECT_TRUE(capture.Contains(1025, "Arithmetic overflow in EXTENT::Check()"));

    // The type bits survive a new length, but a length of 0 or one that needs more than 30 bits
    // clears the whole word.
    EXPECT_EQ(UdfSetExtentLength(0xC0000000u, 2048), 0xC0000800u);
    EXPECT_EQ(UdfSetExtentLength(0xC0000000u, 0), 0u);
    EXPECT_EQ(UdfSetExtentLength(0, uint64_t{1} << 30), 0u);
}

TEST(UdfEntityId, TableAndComparison) {
    UdfSuffixKind kind;
    EXPECT_STREQ(UdfEntityIdText(UDF_EID_PARTITION_CONTENTS, 2, &kind), "+NSR02");
    EXPECT_STREQ(UdfEntityIdText(UDF_EID_PARTITION_CONTENTS, 3, &kind), "+NSR03");
    EXPECT_STREQ(UdfEntityIdText(UDF_EID_FSD_DOMAIN, 3, &kind), "*OSTA UDF Compliant");
    EXPECT_EQ(kind, UdfSuffixKind::Domain);
    EXPECT_STREQ(UdfEntityIdText(UDF_EID_EFE_IMPLEMENTATION, 3, &kind), "*Tarvo UDF");
    EXPECT_EQ(kind, UdfSuffixKind::Implementation);
    EXPECT_EQ(UdfEntityIdText(UDF_EID_PVD_APPLICATION, 3, &kind), nullptr);

    uint8_t regid[32] = {};
    // Byte 0 holds the flags, so the identifier text starts at byte 1.
    memcpy(regid + 1, "+NSR03", 6);
    EXPECT_EQ(UdfCompareEntityId(6, regid, true), 0u);
    memcpy(regid + 1, "*UDF LV Info", 12);
    EXPECT_EQ(UdfCompareEntityId(4, regid, true), 0u);
    EXPECT_EQ(UdfCompareEntityId(8, regid, true), 2u);
    EXPECT_EQ(UdfCompareEntityId(3, regid, true), 0u);
    // The result for 99 differs from the 2 that number 8 gives for the same text, so the two kinds
    // of mismatch stay distinguishable.
    EXPECT_EQ(UdfCompareEntityId(99, regid, true), 1u);
    MessageCapture capture;
    regid[0] = 1;
    EXPECT_EQ(UdfCompareEntityId(4, regid, false), 0u);
    // A nonzero flags byte is reported but does not turn the match into a mismatch.
    EXPECT_TRUE(capture.Contains(1025, "Unexpected Flags in Entity Identifier"));
}

TEST(UdfCharSpec, OstaInformationMakesCs0) {
    UdfCharSpec spec = UdfCharSpec::Default();
    EXPECT_TRUE(spec.IsOsta());
    uint8_t bytes[64];
    spec.Store(bytes);
    bytes[0] = 3;
    UdfCharSpec copy;
    copy.Copy(bytes);
    // The OSTA text decides: the wrong type byte 3 is replaced by 0, the type of CS0.
    EXPECT_EQ(copy.type, 0);
    EXPECT_TRUE(copy.IsOsta());
    copy.Copy(nullptr);
    EXPECT_TRUE(copy.IsOsta());
}

}  // namespace
