// The copy descriptor's packed form: what packing keeps, that it unpacks to
// the same descriptor and packs again to the same bytes, and that damaged or
// crafted streams are refused before anything is taken from them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/copy_desc.h"
#include "base/checksum.h"
#include "support/message_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values are copied with memcpy, so an offset needs no alignment, and they land in the machine's
// own byte order. Indexing a vector checks nothing: offset + 4 must stay within the descriptor.
void Put(Bytes& d, uint32_t offset, uint32_t value) {
    memcpy(&d[offset], &value, 4);
}

uint32_t Get(const Bytes& d, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, &d[offset], 4);
    return value;
}

// A CD of three tracks in two sessions, with a catalogue number and CD-Text.
Bytes Descriptor(uint32_t packs = 5, const char* catalogue = "0123456789012") {
    // Everything not set below stays zero. The round trip compares whole descriptors, so unused
    // entries and gaps must hold what an import writes there.
    Bytes d(kCopyDescriptorSize, 0);
    Put(d, COPYDESC_MEDIUM, 2);
    Put(d, COPYDESC_STATE, 0);
    Put(d, COPYDESC_TRACKS, 3);
    Put(d, COPYDESC_LAST_SESSION, 2);
    Put(d, COPYDESC_APPENDABLE, 1);
    Put(d, COPYDESC_END, 359849);
    strcpy(reinterpret_cast<char*>(&d[COPYDESC_CATALOGUE]), catalogue);
    // Word 2 of a row is the session, word 3 the track number and word 4 the value read back below
    // as 18000 for track 3. Rows fill entries 1 to 3; entry 0 stays zero, since a used entry 0 is
    // refused.
    const uint32_t rows[3][6] = {{2, 3, 1, 1, 0, 3000}, {4, 3, 1, 2, 3150, 4000}, {2, 4, 2, 3, 18000, 900}};
    for (uint32_t n = 1; n <= 3; ++n)
        for (uint32_t w = 0; w < 6; ++w)
            Put(d, COPYDESC_ENTRIES + n * kCopyDescEntrySize + 4 * w, rows[n - 1][w]);
    Put(d, COPYDESC_PACK_COUNT, packs);
    // A pack is 18 bytes. The pattern steps by 7 and wraps at 256 (index 36 gives 253, index 37
    // gives 4), so packs that are shifted or swapped show in the comparison.
    for (uint32_t i = 0; i < packs * 18; ++i)
        d[COPYDESC_PACKS + i] = static_cast<uint8_t>(i * 7 + 1);
    return d;
}

// The buffer starts as 0xEE, so an export that counted on a cleared buffer would show. The check
// is an EXPECT because an ASSERT cannot be used in a function that returns a value.
Bytes Pack(const Bytes& descriptor, uint32_t size = 65536) {
    Bytes packed(size, 0xEE);
    EXPECT_TRUE(mx_cpy_export_desc(descriptor.data(), packed.data(), size));
    return packed;
}

// Recomputes the check sum over all but the last two bytes and stores it there low byte first:
// 0x1234 becomes 34 12. The stream must hold at least two bytes.
void Reseal(Bytes& packed) {
    const uint16_t crc = Crc16Compute(packed.data(), packed.size() - 2);
    packed[packed.size() - 2] = static_cast<uint8_t>(crc);
    packed[packed.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

TEST(CopyDescriptor, PackUnpackPackGivesTheSameBytes) {
    for (uint32_t packs : {0u, 5u, 200u}) {
        SCOPED_TRACE(packs);
        const Bytes original = Descriptor(packs);
        const Bytes packed = Pack(original);
        EXPECT_EQ(packed[17], 3u);   // CD-Text and catalogue follow
        // The 0x77 fill makes any byte the import leaves unwritten differ from the original, which
        // is zero wherever nothing was set.
        Bytes unpacked(kCopyDescriptorSize, 0x77);
        ASSERT_TRUE(mx_cpy_import_desc(packed.data(), static_cast<uint32_t>(packed.size()), unpacked.data()));
        EXPECT_EQ(unpacked, original);
        EXPECT_EQ(Pack(unpacked), packed);
    }
}

TEST(CopyDescriptor, TheSmallestStreamDropsTheCatalogueNumber) {
    const Bytes original = Descriptor(5);
    // The export still succeeds at this size. It leaves out the CD-Text and the catalogue number,
    // which read back as a pack count of 0 and an empty string, but keeps the track entries.
    const Bytes packed = Pack(original, kPackedDescMinSize);
    Bytes unpacked(kCopyDescriptorSize, 0);
    ASSERT_TRUE(mx_cpy_import_desc(packed.data(), kPackedDescMinSize, unpacked.data()));
    EXPECT_EQ(Get(unpacked, COPYDESC_TRACKS), 3u);
    EXPECT_EQ(Get(unpacked, COPYDESC_ENTRIES + 3 * kCopyDescEntrySize + 16), 18000u);
    EXPECT_EQ(Get(unpacked, COPYDESC_PACK_COUNT), 0u);
    EXPECT_EQ(unpacked[COPYDESC_CATALOGUE], 0u);
    // Without a catalogue number the content flags say CD-Text only.
    EXPECT_EQ(Pack(Descriptor(0, ""))[17], 1u);
}

TEST(CopyDescriptor, ChangedBytesFailTheCheckSum) {
    const Bytes packed = Pack(Descriptor());
    // In order: the first byte, the track count, entry 1, the pack count (24 + 100 entries of 16
    // bytes = 1624), a byte far beyond the 90 bytes of CD-Text, and both bytes of the check sum
    // itself.
    for (uint32_t at : {0u, 12u, 24u + 16u, 1624u, 40000u, 65534u, 65535u}) {
        SCOPED_TRACE(at);
        Bytes damaged = packed;
        damaged[at] ^= 0x10;
        MessageCapture capture;
        Bytes unpacked(kCopyDescriptorSize, 0x77);
        EXPECT_FALSE(mx_cpy_import_desc(damaged.data(), static_cast<uint32_t>(damaged.size()), unpacked.data()));
        EXPECT_TRUE(capture.Contains(1025, "check sum in copy descriptor is wrong"));
        // A refused import clears the caller's descriptor: neither the 0x77 fill nor part of the
        // stream may remain.
        EXPECT_EQ(unpacked, Bytes(kCopyDescriptorSize, 0));
    }
}

// Streams with a right check sum whose contents no reading of a disc makes.
TEST(CopyDescriptor, CraftedStreamsAreRefused) {
    const Bytes packed = Pack(Descriptor());
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        uint32_t size;   // 0: the whole stream
    } cases[] = {
        {"no tracks", [](Bytes& b) { b[12] = 0; b[13] = 0; }, 0},
        {"100 tracks", [](Bytes& b) { b[12] = 100; b[13] = 0; }, 0},
        {"255 tracks", [](Bytes& b) { b[12] = 255; b[13] = 0; }, 0},
        {"65535 tracks", [](Bytes& b) { b[12] = 0xFF; b[13] = 0xFF; }, 0},
        {"last session 0", [](Bytes& b) { b[14] = 0; }, 0},
        {"last session 100", [](Bytes& b) { b[14] = 100; }, 0},
        {"last session 255", [](Bytes& b) { b[14] = 255; }, 0},
        {"packs past the end", [](Bytes& b) { b[1624] = 0xFF; b[1625] = 0xFF; b[1626] = 0; b[1627] = 0; }, 0},
        {"packs past the kept area", [](Bytes& b) { b[1624] = 0; b[1625] = 0; b[1626] = 1; b[1627] = 0; }, 0},
        {"track 3 of session 5", [](Bytes& b) { b[24 + 3 * 16 + 4] = 5; }, 0},
        {"entry 4 naming track 9", [](Bytes& b) { b[24 + 4 * 16 + 6] = 9; b[24 + 4 * 16 + 4] = 1; }, 0},
        {"entry 0 used", [](Bytes& b) { b[24 + 6] = 1; b[24 + 4] = 1; }, 0},
        {"tracks beyond 99", [](Bytes& b) {
             // Three tracks counted from track 98.
             memset(&b[24 + 16], 0, 3 * 16);
             // The track count is still 3, so counting from 98 would reach track 100, while the
             // last of the entries 0 to 99 is track 99.
             b[24 + 98 * 16 + 4] = 1;
             b[24 + 98 * 16 + 6] = 98;
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = packed;
        c.change(damaged);
        // Without a new check sum each case would be refused for the sum, and the check of the
        // changed field would never run.
        Reseal(damaged);
        MessageCapture capture;
        Bytes unpacked(kCopyDescriptorSize, 0x77);
        EXPECT_FALSE(mx_cpy_import_desc(damaged.data(), static_cast<uint32_t>(damaged.size()), unpacked.data()));
        // The refusal is reported once, under either of the two numbers; a second message would
        // fail here.
        EXPECT_EQ(capture.Count(1025) + capture.Count(1005), 1u);
        EXPECT_EQ(unpacked, Bytes(kCopyDescriptorSize, 0));
    }
    // Cut short: less than the smallest stream.
    Bytes cut(packed.begin(), packed.begin() + kPackedDescMinSize - 1);
    // The sum is made right for the shortened stream too, which leaves its length as the thing to
    // refuse.
    Reseal(cut);
    MessageCapture capture;
    Bytes unpacked(kCopyDescriptorSize, 0x77);
    EXPECT_FALSE(mx_cpy_import_desc(cut.data(), static_cast<uint32_t>(cut.size()), unpacked.data()));
    EXPECT_EQ(unpacked, Bytes(kCopyDescriptorSize, 0));
}

}  // namespace
