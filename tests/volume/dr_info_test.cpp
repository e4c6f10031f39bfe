// The sector that describes directly recorded files: written and read back,
// and refused, without anything written, when a disc carries a damaged one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/checksum.h"
#include "support/message_capture.h"
#include "volume/dr_info.h"

namespace {

// Builds a sample DrInfo, lets Write turn it into a 2048-byte buffer, patches that buffer at fixed
// byte offsets and hands it to Read, so no drive or volume is needed. A patch alone already breaks
// the check sum, so a test aimed at another rule has to call Reseal after its last patch and
// before Read. Output buffers start as 0xCC, which shows whether Write cleared them or left them
// alone. The tests share no changing state; the capacity below is the disc size, in sectors, that
// the recorded places are checked against.
constexpr uint64_t kCapacity = 100000;

// Little-endian. The first three bytes are promoted to int and stay small, but the top byte is
// widened to unsigned first, since a value of 0x80 or more shifted by 24 would not fit an int.
uint32_t Word(const std::vector<uint8_t>& s, size_t offset) {
    return s[offset] | s[offset + 1] << 8 | s[offset + 2] << 16 | uint32_t{s[offset + 3]} << 24;
}

// Overwrites four bytes in place and leaves the check sum stale, which Reseal then puts right.
void PutWord(std::vector<uint8_t>* s, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        (*s)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The check sum of a sector whose fields a test changed.
void Reseal(std::vector<uint8_t>* s) {
    // The size follows the version word as it stands after the patch: version 2 is sealed over
    // 2046 bytes with the sum at 2046, anything else, an unknown version 3 included, over 254
    // bytes with the sum at 254.
    const size_t size = Word(*s, 0) == 2 ? 2048 : 256;
    const uint16_t crc = Crc16Compute(s->data(), size - 2);
    (*s)[size - 2] = static_cast<uint8_t>(crc);
    (*s)[size - 1] = static_cast<uint8_t>(crc >> 8);
}

// A structure that passes the checks of Read for 1 to 50 sections. Section i starts at 1000 + 1500
// * i and is 1000 + i long, so the first ends at 2000 and the second starts at 2500. The fiftieth
// covers 74500 up to 75549; with 5000 free sectors and 16 in reserve behind it that comes to
// 80565, still below the capacity. Changing these numbers shifts what the damage cases below run
// into.
DrInfo Sample(uint32_t sections) {
    DrInfo info;
    info.Clear();
    info.valid = true;
    info.mediumType = 15;
    info.areaSize = 16;
    info.sectorSize = 2048;
    info.reserveAhead = 48;
    info.reserveBehind = 16;
    info.freeSectors = 5000;
    info.dataPriority = kDrDataPriority;
    for (uint32_t i = 0; i < sections; ++i)
        info.sections[i] = {i + 1, kDrFileTypeData, 1000 + 1500 * i, 1000 + i};
    info.sectionCount = sections;
    return info;
}

// A failed write is only noted here, not fatal, because the fatal gtest assertions cannot be used
// in a function that returns a value.
std::vector<uint8_t> Written(const DrInfo& info) {
    std::vector<uint8_t> sector(2048, 0xCC);
    EXPECT_EQ(info.Write(sector.data(), sector.size(), nullptr), kSuccess);
    return sector;
}

TEST(DrInfoTest, WrittenStructuresReadBackInBothVersions) {
    for (uint32_t sections : {1u, 3u, 50u}) {
        SCOPED_TRACE(sections);
        const DrInfo info = Sample(sections);
        std::vector<uint8_t> sector(2048, 0xCC);
        uint16_t crc = 0;
        ASSERT_EQ(info.Write(sector.data(), sector.size(), &crc), kSuccess);
        // One section goes into the 256-byte version 1; from two on the section table needs
        // version 2, which fills the sector.
        const size_t size = sections == 1 ? 256 : 2048;
        EXPECT_EQ(Word(sector, 0), sections == 1 ? 1u : 2u);
        EXPECT_EQ(memcmp(sector.data() + 4, kDrIdentifier, 44), 0);
        EXPECT_EQ(sector[size - 2] | sector[size - 1] << 8, crc);
        // The whole buffer is cleared, not only the structure's bytes.
        EXPECT_EQ(sector[sections == 1 ? 300 : 1500], 0);
        DrInfo back;
        ASSERT_EQ(back.Read(sector.data(), sector.size(), kCapacity, 2048), kSuccess);
        EXPECT_TRUE(back.valid);
        EXPECT_EQ(back.sectionCount, sections);
        // Sample leaves this field alone; Read derives it from the section count.
        EXPECT_EQ(back.nextSection, sections + 1);
        EXPECT_EQ(back.timeStamp, info.timeStamp);
        EXPECT_EQ(back.mediumType, 15);
        EXPECT_EQ(back.areaSize, 16u);
        EXPECT_EQ(back.freeSectors, 5000u);
        EXPECT_EQ(back.reserveAhead, 48u);
        EXPECT_EQ(back.reserveBehind, 16u);
        for (uint32_t i = 0; i < sections; ++i) {
            EXPECT_EQ(back.sections[i].title, info.sections[i].title);
            EXPECT_EQ(back.sections[i].start, info.sections[i].start);
            EXPECT_EQ(back.sections[i].length, info.sections[i].length);
        }
    }
    // A version-1 structure needs only its 256 bytes.
    const std::vector<uint8_t> one = Written(Sample(1));
    DrInfo back;
    EXPECT_EQ(back.Read(one.data(), 256, kCapacity, 2048), kSuccess);
    // A byte too few counts as no structure found, not as a damaged one, so a caller can tell the
    // two apart.
    EXPECT_EQ(back.Read(one.data(), 255, kCapacity, 2048), kNotFound);
}

TEST(DrInfoTest, TheIdentifierMayDifferInUpTo24Bytes) {
    for (const uint32_t differing : {24u, 25u}) {
        std::vector<uint8_t> sector = Written(Sample(1));
        for (uint32_t i = 0; i < differing; ++i)
            sector[4 + i] ^= 0x20;
        // Without a right check sum both cases would fail for that reason, and the limit of 24
        // would not be tested.
        Reseal(&sector);
        DrInfo back;
        MessageCapture capture;
        EXPECT_EQ(back.Read(sector.data(), sector.size(), kCapacity, 2048), differing == 24 ? kSuccess : kNotFound);
        // Another kind of sector is no structure: nothing to say about it.
        if (differing == 25) {
            EXPECT_TRUE(capture.Messages().empty());
        }
    }
}

TEST(DrInfoTest, AnyChangedByteIsRefusedByTheCheckSum) {
    for (uint32_t sections : {1u, 2u}) {
        const std::vector<uint8_t> good = Written(Sample(sections));
        const size_t size = sections == 1 ? 256 : 2048;
        // Stops before the two bytes of the sum itself. A flip inside the identifier is a single
        // difference and therefore tolerated as such, so the answer is kBadStructure there too and
        // not kNotFound. A flip in byte 0 turns version 1 into 0 and version 2 into 3, which the
        // same message covers.
        for (size_t offset = 0; offset < size - 2; ++offset) {
            std::vector<uint8_t> sector = good;
            sector[offset] ^= 0x01;
            DrInfo back;
            MessageCapture capture;
            EXPECT_EQ(back.Read(sector.data(), sector.size(), kCapacity, 2048), kBadStructure) << offset;
            EXPECT_FALSE(back.valid);
            EXPECT_TRUE(capture.Contains(1025, "Check sum or version of direct recording information is wrong"))
                << offset;
        }
    }
}

// Damaged structures whose check sum is right: each would let the next file
// start inside recorded data or beyond the disc.
TEST(DrInfoTest, DamagedStructuresAreRefusedAndNeverWrittenBack) {
    // The offsets used: 0 version, 132 area size, 176 section count, 192 sector size, 196 start,
    // 200 length, 204 free sectors, 208 reserve ahead, 212 reserve behind. Version 2 adds a table
    // at 256 with 16 bytes a section, start at +8 and length at +12, so 256 + 16 + 8 is the start
    // of the second section. Setting that to 1500 puts it inside the first, which ends at 2000.
    const struct {
        const char* what;
        uint32_t sections;
        void (*damage)(std::vector<uint8_t>*);
    } cases[] = {
        {"start + length wraps", 1,
         [](std::vector<uint8_t>* s) { PutWord(s, 196, 0xFFFFFF00u); PutWord(s, 200, 0x200); }},
        {"second section wraps", 3,
         [](std::vector<uint8_t>* s) { PutWord(s, 256 + 16 + 8, 0xFFFFF000u); PutWord(s, 256 + 16 + 12, 0x2000); }},
        {"sections overlap", 3, [](std::vector<uint8_t>* s) { PutWord(s, 256 + 16 + 8, 1500); }},
        {"sections out of order", 3, [](std::vector<uint8_t>* s) { PutWord(s, 256 + 32 + 8, 500); }},
        {"section beyond the disc", 1, [](std::vector<uint8_t>* s) { PutWord(s, 196, 99000); }},
        {"free count larger than the disc", 2, [](std::vector<uint8_t>* s) { PutWord(s, 204, 0xFFFFFFF0u); }},
        {"free count reaching past the end", 1, [](std::vector<uint8_t>* s) { PutWord(s, 204, 98000); }},
        {"reserve behind past the end", 1, [](std::vector<uint8_t>* s) { PutWord(s, 212, 0xFFFFFFFFu); }},
        {"more than 50 sections", 3, [](std::vector<uint8_t>* s) { PutWord(s, 176, 60); }},
        {"no section", 3, [](std::vector<uint8_t>* s) { PutWord(s, 176, 0); }},
        {"start inside the information area", 1, [](std::vector<uint8_t>* s) { PutWord(s, 196, 3); PutWord(s, 208, 0); }},
        {"reserve ahead into the file", 1, [](std::vector<uint8_t>* s) { PutWord(s, 208, 1001); }},
        {"no information area", 1, [](std::vector<uint8_t>* s) { PutWord(s, 132, 0); }},
        {"another sector size", 1, [](std::vector<uint8_t>* s) { PutWord(s, 192, 512); }},
        {"unknown version", 1, [](std::vector<uint8_t>* s) { PutWord(s, 0, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> sector = Written(Sample(c.sections));
        c.damage(&sector);
        Reseal(&sector);
        // Starts out valid with one section, so the checks below show that a refused Read also
        // wipes what the object held before.
        DrInfo back = Sample(1);
        MessageCapture capture;
        EXPECT_EQ(back.Read(sector.data(), sector.size(), kCapacity, 2048), kBadStructure);
        EXPECT_FALSE(back.valid);
        EXPECT_EQ(back.sectionCount, 0u);
        EXPECT_FALSE(capture.Messages().empty());
        // What was refused cannot reach the disc again.
        std::vector<uint8_t> out(2048, 0xCC);
        EXPECT_EQ(back.Write(out.data(), out.size(), nullptr), kInternalError);
        EXPECT_TRUE(out == std::vector<uint8_t>(2048, 0xCC));
    }
    // Without a known capacity the 32-bit sector numbers still bound the places.
    std::vector<uint8_t> sector = Written(Sample(1));
    // Added in 32 bits, 0xFFFFFF00 + 0x200 wraps to 0x100 and would look like a place near the
    // start of the disc.
    PutWord(&sector, 196, 0xFFFFFF00u);
    PutWord(&sector, 200, 0x200);
    Reseal(&sector);
    DrInfo back;
    EXPECT_EQ(back.Read(sector.data(), sector.size(), 0, 0), kBadStructure);
}

TEST(DrInfoTest, AnUnwrittenStructureIsAnError) {
    DrInfo info = Sample(2);
    std::vector<uint8_t> out(2048, 0xCC);
    // A buffer too short for version 2.
    EXPECT_EQ(info.Write(out.data(), 256, nullptr), kInternalError);
    EXPECT_TRUE(out == std::vector<uint8_t>(2048, 0xCC));
    info.valid = false;
    EXPECT_EQ(info.Write(out.data(), out.size(), nullptr), kInternalError);
    EXPECT_EQ(info.Write(nullptr, 2048, nullptr), kInternalError);
    EXPECT_TRUE(out == std::vector<uint8_t>(2048, 0xCC));
}

TEST(DrInfoTest, RecordingInformationOfEachSection) {
    DrInfo info = Sample(3);
    info.nextSection = 4;
    info.title = 3;
    info.fileType = kDrFileTypeData;
    info.start = 10000;
    info.length = 7;
    info.unfinished = 1;
    uint8_t record[40];
    // Reads the record by reference, so it sees what the latest GetRecInfo call filled in.
    const auto word = [&](size_t offset) {
        return record[offset] | record[offset + 1] << 8 | record[offset + 2] << 16 | uint32_t{record[offset + 3]} << 24;
    };
    // Section 0 asks for the file now being recorded, numbered by nextSection, and is the one that
    // reports free sectors. Sections 1 to 3 come from the table: the third starts at 1000 + 2 *
    // 1500 = 4000 and is 1002 long. The unfinished mark shows on the last section but not on the
    // first. Section 4 lies past the count and gives zeros, apart from the record's own length of
    // 40.
    const struct {
        uint32_t section;
        uint32_t title, number, start, length, unfinished, free;
    } cases[] = {
        {0, 3, 4, 10000, 7, 1, 5000},
        {1, 1, 1, 1000, 1000, 0, 0},
        {3, 3, 3, 4000, 1002, 1, 0},
        {4, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        info.GetRecInfo(record, c.section);
        EXPECT_EQ(word(0), 40u);
        EXPECT_EQ(word(4), c.title) << c.section;
        EXPECT_EQ(word(8), c.number) << c.section;
        EXPECT_EQ(word(12), c.section == 4 ? 0u : 3u) << c.section;
        EXPECT_EQ(word(20), c.unfinished) << c.section;
        EXPECT_EQ(word(28), c.start) << c.section;
        EXPECT_EQ(word(32), c.length) << c.section;
        EXPECT_EQ(word(36), c.free) << c.section;
    }
    info.valid = false;
    info.GetRecInfo(record, 1);
    EXPECT_EQ(word(28), 0u);

    // Numbers from 40001 to 40050 name sections 1 to 50, and 40000 also stands for the first.
    // Anything outside gives 0, which is no section.
    const struct {
        uint32_t number, section;
    } numbers[] = {{40000, 1}, {40001, 1}, {40050, 50}, {40051, 0}, {39999, 0}, {0, 0}};
    for (const auto& n : numbers)
        EXPECT_EQ(DrFileNumber(n.number), n.section) << n.number;
}

}  // namespace
