// The bytes of the system files from titles analysed out of small streams.
#include <gtest/gtest.h>

#include <cstring>

#include "vcd/av_stream.h"
#include "vcd/mpeg_builder.h"
#include "vcd/mpeg_source.h"
#include "engine/zone.h"
#include "support/message_capture.h"
#include "vcd/system_files.h"
#include "vcd/video_cd_volume.h"

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The bytes and their source end with this call, so tests can use only what Analyse has kept in
// the stream. The ASSERT leaves just this helper: after a failure the calling test goes on.
void AnalyseInto(VideoCdAvStream& stream, const StreamSpec& spec, uint32_t type) {
    const Bytes bytes = ProgramStream(spec);
    MpegMemorySource source(bytes.data(), bytes.size());
    ASSERT_EQ(stream.Analyse(nullptr, source, type), kSuccess);
}

TEST(VideoCdSystemFiles, AddressesAreBcdMinutesSecondsFrames) {
    // The address is sector + 150 split into 75 frames a second. 4349 + 150 = 4499 is 59 * 75 +
    // 74, the last frame before the minute turns over.
    const struct {
        uint32_t sector;
        uint8_t msf[3];
    } cases[] = {{0, {0x00, 0x02, 0x00}}, {150, {0x00, 0x04, 0x00}}, {4349, {0x00, 0x59, 0x74}},
                 {4350, {0x01, 0x00, 0x00}}, {359849, {0x79, 0x59, 0x74}}};
    for (const auto& c : cases) {
        uint8_t out[3];
        PutMsfAddress(out, c.sector);
        EXPECT_EQ(0, memcmp(out, c.msf, 3)) << c.sector;
    }
    uint8_t time[3];
    // A playing time is a length and gets no 150 frames added: 4 frames stay 00:00:04.
    PutPlayingTime(time, 4);
    EXPECT_EQ(time[2], 0x04);
}

TEST(VideoCdSystemFiles, InfoCarriesIdentificationPalBitsAndSegments) {
    VideoCdAvStream pal, ntsc;
    AnalyseInto(pal, StreamSpec{}, 2);
    StreamSpec n;
    n.rate = 4;
    n.height = 240;
    AnalyseInto(ntsc, n, 2);
    // The PAL stream comes second on purpose: title n owns bit n - 1, so only bit 0x02 may be set
    // and a mix-up of the order would show.
    const VcdTitleLayout titles[] = {{&ntsc, 600, 600}, {&pal, 900, 900}};
    // The first file takes two items and the second one, three in all. The addresses 225 and 525
    // are 300 sectors apart, 150 for each item of the first file.
    const VcdSegmentLayout segments[] = {{1, 2, 0x1C, 225}, {3, 1, 0x04, 525}};
    struct Case {
        uint32_t type;
        uint32_t psdSize;
        const char* id;
        uint8_t version, profile, multiplier;
    };
    // The multiplier is 8 where there is a play sequence or the disc is of a SUPERVCD type, and 0
    // otherwise.
    const Case cases[] = {{1, 0, "VIDEO_CD", 1, 1, 0}, {2, 0, "VIDEO_CD", 2, 0, 0}, {2, 40, "VIDEO_CD", 2, 0, 8},
                          {3, 0, "SUPERVCD", 1, 0, 8}, {7, 40, "VIDEO_CD", 2, 0, 8}, {8, 0, "SUPERVCD", 1, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.psdSize);
        VcdDiscLayout disc;
        disc.type = c.type;
        memcpy(disc.album, "ALBUM           ", 16);
        disc.setSize = 3;
        disc.sequence = 2;
        disc.option1 = 5;
        disc.titles = titles;
        disc.titleCount = 2;
        // Type 1 gets no segments, and the checks below expect its PAL bits and item count to be 0
        // although title 2 is PAL.
        if (c.type != 1) {
            disc.segments = segments;
            disc.segmentCount = 2;
        }
        disc.psdSize = c.psdSize;
        disc.highestLid = c.psdSize != 0 ? 6 : 0;
        uint8_t info[kSystemDataSize];
        BuildInfo(disc, info);
        EXPECT_EQ(0, memcmp(info, c.id, 8));
        EXPECT_EQ(info[8], c.version);
        EXPECT_EQ(info[9], c.profile);
        EXPECT_EQ(0, memcmp(info + 10, "ALBUM           ", 16));
        EXPECT_EQ(Be16(info + 26), 3);
        EXPECT_EQ(Be16(info + 28), 2);
        EXPECT_EQ(info[30], c.type == 1 ? 0 : 0x02) << "title 2 is 25 Hz";
        EXPECT_EQ(info[43], c.type == 1 ? 0 : 0x20);
        EXPECT_EQ(Be16(info + 46), c.psdSize);
        EXPECT_EQ(info[51], c.multiplier);
        EXPECT_EQ(Be16(info + 52), c.psdSize != 0 ? 6 : 0);
        // What follows concerns the segments, which this type does not have.
        if (c.type == 1) {
            EXPECT_EQ(Be16(info + 54), 0);
            continue;
        }
        EXPECT_EQ(info[48], 0x00);
        EXPECT_EQ(info[49], 0x05);   // sector 225 + 150 = 00:05:00
        EXPECT_EQ(info[50], 0x00);
        EXPECT_EQ(Be16(info + 54), 3);
        EXPECT_EQ(info[56], 0x1C);
        // A further item of a file repeats the content byte with 0x20 added: 0x1C becomes 0x3C.
        // The next file starts again without that bit, as 0x04.
        EXPECT_EQ(info[57], 0x3C) << "second item of the same file";
        EXPECT_EQ(info[58], 0x04);
        // Behind the last of the three items the table must be zero.
        EXPECT_EQ(info[59], 0);
    }
}

TEST(VideoCdSystemFiles, EntriesListEveryTitlesEntriesInOrder) {
    VideoCdAvStream first, second;
    StreamSpec spec;
    // Four access units of one picture each, 3600 ticks of 90 kHz apart at 25 Hz.
    spec.gops = 4;
    spec.picturesPerGop = 1;
    AnalyseInto(first, spec, 2);
    // These are the starts of the second and third access unit. The title's own start is listed
    // without being defined, which makes three entries for this title and four on the disc.
    const uint32_t offsets[] = {3600, 7200};
    ASSERT_EQ(first.DefineEntries(offsets, 2), kSuccess);
    spec.firstScr = 3 * 1200;
    AnalyseInto(second, spec, 2);
    // The title without a stream adds no entry but keeps its track number, so the title behind it
    // is track 4. The two numbers are the start of the track and the start of its data 150 sectors
    // later.
    const VcdTitleLayout titles[] = {{&first, 1000, 1150}, {nullptr, 0, 0}, {&second, 2000, 2150}};
    VcdDiscLayout disc;
    disc.titles = titles;
    disc.titleCount = 3;
    uint8_t entries[kSystemDataSize];
    ASSERT_EQ(BuildEntries(disc, entries), kSuccess);
    EXPECT_EQ(0, memcmp(entries, "ENTRYVCD", 8));
    EXPECT_EQ(entries[8], 2);
    EXPECT_EQ(Be16(entries + 10), 4);
    // Compares the four bytes of entry i, the track number and then the address, which start at
    // byte 12.
    auto entry = [&](uint32_t i, uint8_t track, uint32_t sector) {
        uint8_t expected[4] = {track};
        PutMsfAddress(expected + 1, sector);
        EXPECT_EQ(0, memcmp(entries + 12 + 4 * i, expected, 4)) << "entry " << i;
    };
    entry(0, 0x02, 1000);              // the track's start
    entry(1, 0x02, 1150 + 0 + 2);      // the second access unit: sector 2 of the data
    entry(2, 0x02, 1150 + 0 + 4);
    entry(3, 0x04, 2000);
    // The track byte of a fifth entry, which must stay zero.
    EXPECT_EQ(entries[12 + 16], 0);
}

TEST(VideoCdSystemFiles, SearchAndTracksFollowTheTitlesTimes) {
    VideoCdAvStream stream;
    StreamSpec spec;
    spec.version = 2;
    spec.width = 480;
    spec.height = 576;
    spec.gops = 8;
    spec.picturesPerGop = 6;   // 0.24 s per access unit, 1.92 s in all
    AnalyseInto(stream, spec, 3);
    ASSERT_EQ(stream.Duration(), 48u * 3600);
    const VcdTitleLayout titles[] = {{&stream, 500, 650}};
    VcdDiscLayout disc;
    disc.type = 3;
    disc.titles = titles;
    disc.titleCount = 1;
    // Positions come every half second, and 1.92 s holds three whole steps; 1.5 s is not listed.
    ASSERT_EQ(CountScanPositions(disc), 3u);
    // 13 bytes of header and three bytes for each of the three positions.
    uint8_t search[13 + 9];
    BuildSearch(disc, search);
    EXPECT_EQ(0, memcmp(search, "SEARCHSV", 8));
    EXPECT_EQ(Be16(search + 10), 3);
    EXPECT_EQ(search[12], 1);
    // Positions 0, 0.5 s and 1 s: access units at 0, 0.48 s (nearer than 0.72 s) and 0.96 s.
    const uint32_t units[] = {0, 2, 4};
    for (uint32_t j = 0; j < 3; ++j) {
        uint8_t expected[3];
        // Addresses count from the start of the title's data at 650, not from the start of its
        // track at 500.
        PutMsfAddress(expected, 650 + stream.AccessUnits()[units[j]].sector);
        EXPECT_EQ(0, memcmp(search + 13 + 3 * j, expected, 3)) << j;
    }
    uint8_t tracks[kSystemDataSize];
    BuildTracks(disc, tracks);
    EXPECT_EQ(0, memcmp(tracks, "TRACKSVD", 8));
    EXPECT_EQ(tracks[10], 1);
    EXPECT_EQ(tracks[11], 0x00);
    EXPECT_EQ(tracks[12], 0x01);
    EXPECT_EQ(tracks[13], 0x69) << "1.92 s: 144 frames of 75 a second";
    EXPECT_EQ(tracks[14], stream.Content());
}

TEST(VideoCdSystemFiles, SystemSectorsMarkTheirLastSector) {
    uint8_t data[kSystemDataSize];
    // Filled with a value other than zero, so that data running on into the bytes behind it would
    // be seen by the last check.
    memset(data, 0x5A, sizeof data);
    uint8_t sector[kVcdSectorSize];
    const struct {
        bool last, super;
        uint8_t submode;
    } cases[] = {{false, false, 0x08}, {true, false, 0x89}, {false, true, 0x08}, {true, true, 0x88}};
    // Submode 0x08 marks data. The last sector adds end of file and end of record, 0x80 and 0x01,
    // on a Video CD, giving 0x89, but only end of file on a Super Video CD, giving 0x88.
    for (const auto& c : cases) {
        FormSystemSector(sector, data, c.last, c.super);
        // The submode is the third byte of the subheader and appears again in its second copy.
        const uint8_t sub[8] = {0, 0, c.submode, 0, 0, 0, c.submode, 0};
        EXPECT_EQ(0, memcmp(sector, sub, 8));
        EXPECT_EQ(0, memcmp(sector + 8, data, sizeof data));
        EXPECT_EQ(sector[8 + 2048], 0);
    }
}

// INFO, ENTRIES, LOT and PSD lie where players look for them: a layout that
// offers them a later sector (a tree, Joliet names or a boot image in front)
// is refused with its reason, an earlier offer moves to the sector.
TEST(VideoCdSystemFiles, FixedFilesTakeTheirSectorOrRefuse) {
    // INFO belongs at sector 150, ENTRIES at 151 and LOT at 152. INFO offered 20 moves up to 150;
    // offered 151 it is already too late. `placed` is not looked at when the offer is refused.
    const struct {
        uint32_t code;
        uint32_t offered;
        ResultCode result;
        uint32_t placed;
    } cases[] = {{VCD_FILE_INFO, 20, kSuccess, 150}, {VCD_FILE_INFO, 150, kSuccess, 150},
                 {VCD_FILE_INFO, 151, kNotAllowed, 0}, {VCD_FILE_ENTRIES, 151, kSuccess, 151},
                 {VCD_FILE_LOT, 160, kNotAllowed, 0}, {VCD_FILE_LOT, 152, kSuccess, 152}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " at " << c.offered);
        VideoCdSystemFile file(nullptr, c.code);
        // Offsets are in bytes, so the sector is widened to 64 bits before it is multiplied.
        file.SetOffset(uint64_t{c.offered} * kVcdSectorSize);
        MessageCapture capture;
        EXPECT_EQ(file.Command(nullptr, ZONE_DATA_PLACE), c.result);
        if (c.result == kSuccess) {
            EXPECT_EQ(file.Offset(), uint64_t{c.placed} * kVcdSectorSize);
        } else {
            EXPECT_TRUE(capture.Contains(1025, "where players look for"));
        }
    }
}

}  // namespace
