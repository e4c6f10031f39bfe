// The readers of a raw Video CD volume's inputs on inputs made here: where
// each sector form puts its sectors, what a RIFF walk must skip and cut, and
// the addresses that INFO and ENTRIES give or refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "support/message_capture.h"
#include "vcd/raw_sources.h"

namespace {

// Writes the value least significant byte first, as RIFF sizes are stored: 4704, the length of two
// raw sectors, is 0x1260 and becomes 60 12 00 00.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// n Mode 2 sectors of 2336 bytes; `pads` of them at the end are empty Form 2 sectors.
std::string Bare(uint32_t n, uint32_t pads = 0) {
    // Data sectors are filled with a letter that changes from sector to sector, pads with zeros.
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        // The sum avoids the unsigned wrap that n - pads would give if more pads than sectors were
        // asked for. Bare(5, 2) makes sectors 3 and 4 pads.
        const bool pad = i + pads >= n;
        std::string sector(2336, static_cast<char>(pad ? 0 : 'a' + i % 26));
        // File, channel, submode and coding byte of the XA subheader. Bit 0x20 of the submode
        // marks Form 2, which both kinds have; a pad has no other bit set, and no coding byte.
        const char sub[4] = {1, 1, static_cast<char>(pad ? 0x20 : 0x62), static_cast<char>(pad ? 0 : 0x80)};
        sector.replace(0, 4, sub, 4);
        // Mode 2 sectors carry the subheader twice, so both copies must agree.
        sector.replace(4, 4, sub, 4);
        out += sector;
    }
    return out;
}

// Puts sync and header in front of the sectors of Bare, making 2352 bytes of each. The length 16
// is passed because the literal contains zero bytes that would otherwise end it. The header has
// the same address 00:02:00 and mode 2 in all sectors.
std::string Raw(uint32_t n, uint32_t pads = 0) {
    const std::string bare = Bare(n, pads);
    std::string out;
    for (uint32_t i = 0; i < n; ++i)
        out += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x02\x00\x02", 16) +
               bare.substr(size_t{i} * 2336, 2336);
    return out;
}

// The size is given apart from the payload so that a case can claim more than is there. The pad
// byte follows the payload's real length and is not counted in the size.
std::string Chunk(const std::string& id, const std::string& payload, uint32_t size) {
    return id + Le32(size) + payload + (payload.size() % 2 != 0 ? std::string(1, '\0') : std::string());
}
std::string Chunk(const std::string& id, const std::string& payload) {
    return Chunk(id, payload, static_cast<uint32_t>(payload.size()));
}

// The size field counts the four bytes of "CDXA" and the chunks, but not the eight bytes of "RIFF"
// and the size itself. The first chunk therefore starts at byte 12.
std::string Riff(const std::string& chunks) {
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "CDXA" + chunks;
}

// One input and the layout expected from it. A refused input expects all four numbers to be zero.
struct LayoutCase {
    const char* name;
    std::string input;
    ResultCode result;
    uint64_t offset;
    // Sectors of data only; the pads at the end are counted apart in `pads`.
    uint32_t sectors;
    // Bytes in front of the subheader in each sector: 16 for raw sectors, 0 for bare ones.
    uint32_t header;
    uint32_t pads;
    const char* message;   // printed besides "File does not contain a supported MPEG stream"
};

TEST(RawSectorLayout, FindsTheSectorsOfEachForm) {
    // Takes 8 + 16 = 24 bytes, so a data chunk behind it has its payload at 12 + 24 + 8 = 44.
    const std::string fmt = Chunk("fmt ", std::string(16, '\0'));
    const std::string riffTwo = Riff(fmt + Chunk("data", Raw(2)));
    // Raw(5, 3) has three pads, yet 3 sectors and 2 pads are expected, so the third from the end
    // counts as data. The LIST chunk with size 0xFFFFFFF0 has its payload at 44: a 32-bit sum of
    // both would wrap to 28 and lead the walk back into the file instead of past its end.
    const LayoutCase cases[] = {
        {"bare sectors", Bare(3), kSuccess, 0, 3, 0, 0, nullptr},
        {"raw sectors", Raw(3), kSuccess, 0, 3, 16, 0, nullptr},
        {"bare sectors ending in two pads", Bare(5, 2), kSuccess, 0, 3, 0, 2, nullptr},
        {"raw sectors ending in two pads", Raw(5, 3), kSuccess, 0, 3, 16, 2, nullptr},
        {"RIFF", riffTwo, kSuccess, 12 + 24 + 8, 2, 16, 0, nullptr},
        // A chunk of odd size is followed by a pad byte that is not part of the next chunk.
        {"RIFF, odd chunk before the data", Riff(fmt + Chunk("LIST", "abc") + Chunk("data", Raw(2))), kSuccess,
         12 + 24 + 12 + 8, 2, 16, 0, nullptr},
        // A data chunk claiming more than the RIFF holds is cut at its end.
        {"RIFF, data chunk beyond the end", Riff(fmt + Chunk("data", Raw(3), 10 * 2352)), kSuccess, 12 + 24 + 8, 3,
         16, 0, nullptr},
        {"RIFF ending in two pads", Riff(Chunk("data", Raw(4, 2))), kSuccess, 12 + 8, 2, 16, 2, nullptr},
        {"RIFF without data chunk", Riff(fmt + Chunk("LIST", "abcd")), kBadProjectFile, 0, 0, 0, 0,
         "RIFF file does not contain a supported CDXA chunk"},
        {"RIFF, chunk size past the end", Riff(fmt + Chunk("LIST", "ab", 0xFFFFFFF0u) + Chunk("data", Raw(1))),
         kBadProjectFile, 0, 0, 0, 0, "RIFF file does not contain a supported CDXA chunk"},
        // A RIFF shorter than it says is no RIFF, nor any other form.
        {"truncated RIFF", riffTwo.substr(0, riffTwo.size() - 100), kBadProjectFile, 0, 0, 0, 0, nullptr},
        {"shorter than a header", std::string("RIFF\0\0\0\0CDX", 11), kBadProjectFile, 0, 0, 0, 0, nullptr},
        {"an MPEG stream", std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14),
         kBadProjectFile, 0, 0, 0, 0, nullptr},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a message of an earlier case cannot satisfy this one.
        MessageCapture capture;
        RawMemorySource source(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        RawSectorLayout layout;
        EXPECT_EQ(ReadRawSectorLayout(source, &layout), c.result);
        // The fields are compared after a refusal as well, so a reader that fails halfway must not
        // leave partial results in the layout.
        EXPECT_EQ(layout.dataOffset, c.offset);
        EXPECT_EQ(layout.dataSectors, c.sectors);
        EXPECT_EQ(layout.headerSize, c.header);
        EXPECT_EQ(layout.trailingPads, c.pads);
        // The general message has to appear with every refusal and must be absent on success; a
        // case's own message comes on top of it.
        EXPECT_EQ(capture.Contains(1025, "File does not contain a supported MPEG stream"), c.result != kSuccess);
        EXPECT_TRUE(c.message == nullptr || capture.Contains(1025, c.message));
    }
}

TEST(RawSystemFiles, MsfAddressesInBcd) {
    struct Case {
        uint8_t msf[3];
        bool valid;
        uint32_t sector;
    };
    // An address counts 75 frames a second and starts at 00:02:00, which is 150 frames. 00:04:50
    // is 4 * 75 + 50 - 150 = 200. 00:01:00 lies before sector 0 and is expected to give 0 instead
    // of wrapping. The refused ones have a digit above 9, 60 seconds or 75 frames.
    const Case cases[] = {
        {{0x00, 0x02, 0x00}, true, 0},     {{0x00, 0x04, 0x50}, true, 200},  {{0x00, 0x01, 0x00}, true, 0},
        {{0x79, 0x59, 0x74}, true, 359849}, {{0x0A, 0x02, 0x00}, false, 0},  {{0x00, 0x60, 0x00}, false, 0},
        {{0x00, 0x02, 0x75}, false, 0},    {{0x00, 0x0F, 0x00}, false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no case expects, so an address that was not written shows up.
        uint32_t sector = 12345;
        EXPECT_EQ(ReadMsfAddress(c.msf, &sector), c.valid) << std::hex << int{c.msf[0]} << int{c.msf[1]} << int{c.msf[2]};
        EXPECT_TRUE(!c.valid || sector == c.sector) << sector;
    }
}

TEST(RawSystemFiles, InfoIdentificationAndFirstSegment) {
    // The identification is eight bytes long, and "HQ-VCD" fills it with two spaces.
    for (const char* id : {"VIDEO_CD", "SUPERVCD", "HQ-VCD  "}) {
        uint8_t info[2048] = {};
        memcpy(info, id, 8);
        EXPECT_TRUE(RawInfoIsValid(info)) << id;
    }
    uint8_t info[2048] = {};
    // One space short: the eighth byte copied is the literal's terminating zero, which must not
    // pass for a space.
    memcpy(info, "HQ-VCD ", 8);
    EXPECT_FALSE(RawInfoIsValid(info));
    // Bytes 48 to 50 hold the address 00:04:50, sector 200, and bytes 54 and 55 the item count
    // with the high byte first, 0x0102 = 258. Both are read here although the identification above
    // was refused, so the readers do not check it themselves.
    info[48] = 0x00, info[49] = 0x04, info[50] = 0x50, info[54] = 0x01, info[55] = 0x02;
    uint32_t first = 0;
    EXPECT_EQ(RawInfoFirstSegment(info, &first), kSuccess);
    EXPECT_EQ(first, 200u);
    EXPECT_EQ(RawInfoSegmentItems(info), 258u);
    // The low digit A is no decimal digit, which makes the frames invalid.
    info[50] = 0x5A;
    MessageCapture capture;
    EXPECT_EQ(RawInfoFirstSegment(info, &first), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "INFO gives its first segment address in invalid BCD"));
}

TEST(RawSystemFiles, EntriesGiveTheFirstEntryOfATrack) {
    struct Entry {
        uint8_t track, m, s, f;
    };
    // Builds an ENTRIES sector: identification and version in ten bytes, the count with its high
    // byte first at 10, then four bytes per entry from 12. The count is passed separately so that
    // it can disagree with the list.
    auto entries = [](std::initializer_list<Entry> list, uint32_t count) {
        std::string out("ENTRYVCD\x02\x00", 10);
        out += static_cast<char>(count >> 8);
        out += static_cast<char>(count);
        for (const Entry& e : list)
            out += std::string{static_cast<char>(e.track), static_cast<char>(e.m), static_cast<char>(e.s),
                               static_cast<char>(e.f)};
        out.resize(2048, '\0');
        return out;
    };
    struct Case {
        const char* name;
        std::string entries;
        uint32_t track;
        ResultCode result;
        uint32_t sector;
    };
    // 00:04:00 is sector 300 - 150 = 150, and 01:00:00 is 4500 - 150 = 4350. Track 2 has two
    // entries to show that the first one is taken.
    const std::string two = entries({{0x02, 0x00, 0x04, 0x00}, {0x02, 0x00, 0x10, 0x00}, {0x03, 0x01, 0x00, 0x00}}, 3);
    // Differs from `two` in the identification alone, so nothing else can explain why track 2 is
    // not found.
    std::string unnamed = two;
    unnamed.replace(0, 8, "ENTRYSVD");
    const Case cases[] = {
        {"first entry of track 2", two, 2, kSuccess, 150},
        {"track 3 behind two entries of 2", two, 3, kSuccess, 4350},
        {"no entry of track 4", two, 4, kNotFound, 0},
        {"the count ends the scan", entries({{0x02, 0x00, 0x04, 0x00}, {0x03, 0x01, 0x00, 0x00}}, 1), 3, kNotFound, 0},
        {"a higher track ends the search", entries({{0x03, 0x00, 0x04, 0x00}, {0x02, 0x01, 0x00, 0x00}}, 2), 2,
         kNotFound, 0},
        {"no entries", entries({{0x02, 0x00, 0x04, 0x00}}, 0), 2, kNotFound, 0},
        {"not an ENTRIES file", unnamed, 2, kNotFound, 0},
        {"track number in invalid BCD", entries({{0x1B, 0x00, 0x04, 0x00}}, 1), 2, kNotAllowed, 0},
        {"address in invalid BCD", entries({{0x02, 0x00, 0x04, 0x00}, {0x03, 0x00, 0xA4, 0x00}}, 2), 3,
         kNotAllowed, 0},
        // 509 entries fill the sector; a larger count reads no further.
        {"count beyond the sector", entries({{0x02, 0x00, 0x04, 0x00}}, 0xFFFF), 5, kNotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        // Not zero, because a failed search is expected to set the address to 0 and not just leave
        // it alone.
        uint32_t sector = 99;
        EXPECT_EQ(RawEntriesTrackAddress(reinterpret_cast<const uint8_t*>(c.entries.data()), c.track, &sector),
                  c.result);
        EXPECT_EQ(sector, c.sector);
        // A track that is merely missing must not be reported as bad BCD.
        EXPECT_EQ(capture.Contains(1025, "invalid BCD"), c.result == kNotAllowed);
    }
}

}  // namespace
