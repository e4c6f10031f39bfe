// Raw Video CD volumes through the public interface, from system files and
// sector files made here: what they refuse when files are added and when the
// disc is laid out, each with its message, and where the recorded disc puts
// the given sectors (read back from the image recorder's disc).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qnapi32.h"
#include "raw_disc_support.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// Writes the low byte first: the shift brings byte i down and the cast keeps only its eight bits,
// so 7056 (0x1B90) becomes 90 1B 00 00. Riff uses it for both of its chunk sizes.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Packs two decimal digits into one byte, tens in the high nibble: 25 becomes 0x25. The argument
// must be below 100, since a larger one would put more than a decimal digit into the high nibble.
char Bcd(uint32_t v) { return static_cast<char>((v / 10) << 4 | (v % 10)); }

// Turns a sector address into minute, second and frame bytes in BCD. Address 0 stands at 00:02:00,
// hence the 150 added; 75 frames make a second and 4500 a minute. Sector 1000 gives 1150, that is
// 15 seconds and 25 frames: 00 15 25.
std::string Msf(uint32_t sector) {
    const uint32_t a = sector + 150;
    return {Bcd(a / 4500), Bcd(a % 4500 / 75), Bcd(a % 75)};
}

// Sectors of 2336 bytes: subheader (file 7, channel 1, `submode`) and a payload
// byte that tells `mark` and the sector's index; `pads` empty Form 2 sectors at the end.
std::string Sectors(uint32_t n, char mark, uint8_t submode = 0x62, uint32_t pads = 0) {
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        // With n = 10 and pads = 2 the sectors 8 and 9 are the empty ones. The sum keeps the test
        // free of a subtraction that would wrap around for pads greater than n.
        const bool pad = i + pads >= n;
        std::string sector(2336, pad ? '\0' : mark);
        // The payload starts at offset 8, after the doubled subheader, so the mark stays readable
        // there and the index goes to offset 9. The index is one byte and starts over after 256
        // sectors; empty sectors carry it too.
        sector[9] = static_cast<char>(i);
        const char sub[4] = {7, 1, static_cast<char>(pad ? 0x20 : submode), static_cast<char>(pad ? 0 : 0x80)};
        // The subheader stands in the sector twice, in bytes 0 to 3 and 4 to 7, so both copies
        // must be kept the same.
        sector.replace(0, 4, sub, 4);
        sector.replace(4, 4, sub, 4);
        out += sector;
    }
    return out;
}

// Wraps bare sectors in a RIFF/CDXA file by putting 16 bytes of sync and header before each, which
// makes them 2352 bytes long. Every sector gets the same header address. The explicit length of 16
// is needed because the literal begins with a zero byte.
std::string Riff(const std::string& bare) {
    std::string raw;
    for (size_t at = 0; at < bare.size(); at += 2336)
        raw += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x02\x00\x02", 16) + bare.substr(at, 2336);
    // Each size leaves out its own tag and size field. Three sectors make a data chunk of 7056
    // bytes, a RIFF size of 7068 and a file of 7076 bytes.
    const std::string body = "CDXAdata" + Le32(static_cast<uint32_t>(raw.size())) + raw;
    return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

// INFO naming `items` segment items from `firstSegment` (0: none).
std::string Info(const char* id, uint32_t firstSegment, uint32_t items) {
    // All fields below are written at fixed offsets into these 2048 bytes. The id must be exactly
    // eight characters long, because a shorter one would shrink the string and shift everything
    // behind it; that is why "HQ-VCD  " is passed with two spaces.
    std::string info(2048, '\0');
    info.replace(0, 8, id);
    info[8] = 2;
    info.replace(10, 16, "RAW_TEST        ");
    info[27] = 1;
    info[29] = 1;
    if (firstSegment != 0)
        info.replace(48, 3, Msf(firstSegment));
    // The item count is big-endian, unlike the sizes in Riff. One byte for each item follows from
    // offset 56, so the sector has room for at most 1992 items.
    info[54] = static_cast<char>(items >> 8);
    info[55] = static_cast<char>(items);
    for (uint32_t k = 0; k < items; ++k)
        info[56 + k] = 0x01;
    return info;
}

// Lays out a header of 10 bytes, a big-endian count and four bytes for each pair of track number
// and sector address. The pair {2, 1000} becomes 02 00 15 25 at offsets 12 to 15. The final resize
// fills the sector with zeros, and would cut off entries after the 509th.
std::string Entries(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    std::string out("ENTRYVCD\x02\x00", 10);
    out += static_cast<char>(entries.size() >> 8);
    out += static_cast<char>(entries.size());
    for (const auto& e : entries)
        out += Bcd(e.first) + Msf(e.second);
    out.resize(2048, '\0');
    return out;
}

// A file of the volume: the title (0: system files and segment items), the
// type word and the contents (null: no file of that name).
struct Given {
    uint32_t title;
    uint32_t type;
    std::string contents;
    // When false, Add writes nothing to the path but still hands it to the volume, which is how a
    // missing file is tested.
    bool exists = true;
};

class RawVideoCdVolume : public testing::Test {
protected:
    // Adds the files in order; the first failure's status.
    uint32_t Add(MXVOLHANDLE volume, const std::vector<Given>& files) {
        for (const Given& given : files) {
            // The counter gives each file a path of its own, so a later file never overwrites one
            // that was handed to a volume before, not even when both have the same type.
            const std::string path = dir_.File("given" + std::to_string(++files_));
            EXPECT_TRUE(!given.exists || WriteWholeFile(path, given.contents));
            const mxFile record = RawFileRecord(given.type, path);
            // The status starts at a value that is not success, so a call that left it untouched
            // would count as a failure. The status alone decides here; the call's return value is
            // not looked at.
            uint32_t status = 99;
            MxVolTitleAddFileSet(nullptr, &status, volume, given.title, 1, &record);
            if (status != MXRC_SUCCESS)
                return status;
        }
        return MXRC_SUCCESS;
    }
    ScratchDir dir_;
    int files_ = 0;
};

// Each case adds one file to a new volume and checks the status and, where one is given, the
// message. Limits are tested from both sides: segment items 0 and 2001 are refused and 2000 is
// taken, title 99 is refused and 98 is taken.
TEST_F(RawVideoCdVolume, RefusesFilesItCannotRecord) {
    struct Case {
        const char* name;
        uint32_t format;
        Given file;
        uint32_t status;
        const char* message;
    };
    // These bytes also serve as the contents of SEARCH.DAT, TRACKS.SVD and the unknown type. Those
    // cases turn on the type word and the volume's format, and SEARCH.DAT is accepted on a Super
    // Video CD with INFO's bytes in it.
    const std::string info = Info("VIDEO_CD", 0, 0);
    const std::string sectors = Sectors(3, 'a');
    const Case cases[] = {
        // SEARCH.DAT and TRACKS.SVD on a Video CD are the caller's mistake, not the library's.
        {"SEARCH.DAT on a Video CD", MXVOL_VCD_RAW, {0, MXFILE_VCD_SEARCH, info}, MXRC_BAD_VALUE,
         "Bad request: SEARCH.DAT and TRACKS.SVD belong to Super Video CD volumes only"},
        {"TRACKS.SVD on a Video CD", MXVOL_VCD_RAW, {0, MXFILE_VCD_TRACKS, info}, MXRC_BAD_VALUE,
         "Bad request: SEARCH.DAT and TRACKS.SVD belong to Super Video CD volumes only"},
        {"SEARCH.DAT on a Super Video CD", MXVOL_SVCD_RAW, {0, MXFILE_VCD_SEARCH, info}, MXRC_SUCCESS, nullptr},
        {"type 20006", MXVOL_VCD_RAW, {0, 20006, info}, MXRC_NOT_ALLOWED,
         "Bad request: Files of this type cannot be added to raw volumes"},
        {"segment item 0", MXVOL_VCD_RAW, {0, MXFILE_VCD_SEGMENT(0), sectors}, MXRC_NOT_ALLOWED,
         "Bad request: Files of this type cannot be added to raw volumes"},
        {"segment item 2001", MXVOL_SVCD_RAW, {0, MXFILE_VCD_SEGMENT(2001), sectors}, MXRC_NOT_ALLOWED,
         "Bad request: Files of this type cannot be added to raw volumes"},
        {"segment item 2000", MXVOL_SVCD_RAW, {0, MXFILE_VCD_SEGMENT(2000), sectors}, MXRC_SUCCESS, nullptr},
        {"title file of type 1", MXVOL_VCD_RAW, {1, 1, sectors}, MXRC_NOT_ALLOWED,
         "Bad request: Files of this type cannot be added to raw titles"},
        {"title 99", MXVOL_VCD_RAW, {99, 0, sectors}, MXRC_NOT_ALLOWED, "Bad request: Too many titles"},
        {"title 98", MXVOL_VCD_RAW, {98, 0, sectors}, MXRC_SUCCESS, nullptr},
        {"title of a truncated RIFF", MXVOL_VCD_RAW, {2, 0, Riff(sectors).substr(0, 2000)}, MXRC_BAD_PROJECT_FILE,
         "File does not contain a supported MPEG stream"},
        {"segment item of an MPEG stream", MXVOL_VCD_RAW,
         {0, MXFILE_VCD_SEGMENT(1), std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89", 12)},
         MXRC_BAD_PROJECT_FILE, "File does not contain a supported MPEG stream"},
        {"INFO that is missing", MXVOL_VCD_RAW, {0, MXFILE_VCD_INFO, "", false}, MXRC_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MXVOLHANDLE volume = NewVideoCdVolume(c.format, "REFUSALS");
        ASSERT_NE(volume, nullptr);
        MessageCapture capture;
        EXPECT_EQ(Add(volume, {c.file}), c.status);
        // A null message means that the case checks no text. The stream operand is evaluated only
        // on failure, which cannot happen with a null message, so null is never printed.
        EXPECT_TRUE(c.message == nullptr || capture.Contains(1025, c.message)) << c.message;
        EXPECT_EQ(capture.Count(1005), 0u) << "no internal error";
        uint32_t status = 99;
        MxVolDestroy(nullptr, &status, volume);
    }
}

TEST_F(RawVideoCdVolume, FilesAreAddedUntilTheFirstFailure) {
    MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_VCD_RAW, "SETS");
    ASSERT_NE(volume, nullptr);
    const std::string good = dir_.File("good.dat"), info = dir_.File("info.vcd");
    ASSERT_TRUE(WriteWholeFile(good, Sectors(150, 'a')));
    // INFO names two items although only item 1 is in the set. Had it been added, the recording
    // below would be refused for the missing item, so its success shows that the set stopped at
    // the second file.
    ASSERT_TRUE(WriteWholeFile(info, Info("VIDEO_CD", 0, 2)));
    const mxFile set[3] = {RawFileRecord(MXFILE_VCD_SEGMENT(1), good), RawFileRecord(20006, good),
                           RawFileRecord(MXFILE_VCD_INFO, info)};
    uint32_t status = 99;
    MessageCapture capture;
    EXPECT_FALSE(MxVolTitleAddFileSet(nullptr, &status, volume, 0, 3, set));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    // A set of no files is a success and adds nothing, even though the same array was refused just
    // before.
    EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, 0, 0, set));
    // Segment item 1 stayed added, INFO never came: the disc records without the check of INFO's items.
    EXPECT_EQ(RecordVideoCd(volume, dir_.File("sets.img")), "");
}

// A replacement of a system file that cannot be read leaves the one given before.
TEST_F(RawVideoCdVolume, AFailedReplacementKeepsTheSystemFile) {
    MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_VCD_RAW, "REPLACED");
    ASSERT_NE(volume, nullptr);
    const std::string info = Info("VIDEO_CD", 300, 1);
    ASSERT_EQ(Add(volume, {{0, MXFILE_VCD_INFO, info}, {0, MXFILE_VCD_SEGMENT(1), Sectors(150, 's')}}), MXRC_SUCCESS);
    MessageCapture capture;
    // Add gives the missing file a new path, so the first INFO is still on the disk and the
    // failure concerns only the replacement.
    EXPECT_EQ(Add(volume, {{0, MXFILE_VCD_INFO, "", false}}), MXRC_FILE_NOT_FOUND);
    EXPECT_EQ(capture.Count(1202), 1u);
    ASSERT_EQ(RecordVideoCd(volume, dir_.File("replaced.img")), "");
    const DiscDump disc = DumpVideoCd(dir_.File("replaced.img"), dir_.File("replaced"));
    // INFO lies at sector 150. The eight bytes skipped are the doubled subheader, and the 2048
    // after them are the user data, which must be those of the first INFO.
    EXPECT_EQ(disc.Sector2336(150).substr(8, 2048), info);
    EXPECT_EQ(disc.Sector2336(300)[8], 's') << "item 1 where INFO says";
}

// Written track at once and disc at once, the same disc.
TEST_F(RawVideoCdVolume, PlacesItemsAndTracksWhereInfoAndEntriesSay) {
  for (bool discAtOnce : {false, true}) {
    SCOPED_TRACE(discAtOnce ? "disc at once" : "track at once");
    MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_VCD_RAW, "PLACED");
    ASSERT_NE(volume, nullptr);
    // Item 1: eight sectors and two empty ones; items 3 and 4: one file of 300
    // sectors. Title 2 comes before title 1.
    ASSERT_EQ(Add(volume, {{0, MXFILE_VCD_INFO, Info("HQ-VCD  ", 200, 4)},
                           {0, MXFILE_VCD_ENTRIES, Entries({{2, 1000}, {3, 2000}})},
                           {0, MXFILE_VCD_SEGMENT(3), Riff(Sectors(300, 'c'))},
                           {0, MXFILE_VCD_SEGMENT(1), Sectors(10, 'a', 0x62, 2)},
                           {2, 0, Sectors(20, 'y', 0x64)},
                           {1, 0, Sectors(10, 'x')}}),
              MXRC_SUCCESS);
    ASSERT_EQ(RecordVideoCd(volume, dir_.File("placed.img"), 0xFFFFFFFFu, discAtOnce), "");
    const DiscDump disc = DumpVideoCd(dir_.File("placed.img"), dir_.File("placed"));
    ASSERT_EQ(disc.tracks.size(), 3u);
    EXPECT_EQ(disc.tracks[1].start, 1000u);
    EXPECT_EQ(disc.tracks[2].start, 2000u);
    // From 1000, 848 sectors end at 1847, which leaves 152 before track 3 starts at 2000. Only the
    // first 10 come from the given file; the rest are filled in.
    EXPECT_EQ(disc.DataLength(1), 848u) << "track 2 runs up to the pre-gap of track 3";
    EXPECT_EQ(disc.DataLength(2), 300u) << "the shortest track";
    struct Expected {
        uint32_t address;
        std::string subheader;   // 8 bytes
        char payload;
    };
    // The files were made with file number 7, so the 1 expected here is the volume's own. Submode
    // and coding of the stream sectors stay as given, while an empty sector given as 07 01 20 00
    // comes out as 01 00 60 00.
    const std::string data1("\x01\x01\x62\x80\x01\x01\x62\x80", 8), padVcd("\x01\x00\x60\x00\x01\x00\x60\x00", 8);
    // The addresses are the first and last sectors of each run. In item 1, sector 208 is the first
    // of the two empty sectors in the file and 349 is the last one filled in to complete the 150;
    // both must look the same.
    const Expected expected[] = {
        {200, data1, 'a'},   {207, data1, 'a'},   {208, padVcd, '\0'}, {349, padVcd, '\0'},
        {500, data1, 'c'},   {799, data1, 'c'},   {1000, data1, 'x'},  {1009, data1, 'x'},
        {1010, padVcd, '\0'}, {1847, padVcd, '\0'},
        // A Video CD track's sectors carry its title number as their file number.
        {2000, std::string("\x02\x01\x64\x80\x02\x01\x64\x80", 8), 'y'},
        {2020, std::string("\x02\x00\x60\x00\x02\x00\x60\x00", 8), '\0'},
    };
    for (const Expected& e : expected) {
        const std::string sector = disc.Sector2336(e.address);
        EXPECT_EQ(sector.substr(0, 8), e.subheader) << e.address;
        EXPECT_EQ(sector[8], e.payload) << e.address;
    }
  }
}

TEST_F(RawVideoCdVolume, SuperVideoCdFileNumbersMarkTheStreamSectors) {
    MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_SVCD_RAW, "NUMBERS");
    ASSERT_NE(volume, nullptr);
    // Real-time video, real-time without audio or video, data, real-time audio.
    std::string title = Sectors(1, 'v', 0x62) + Sectors(1, 'n', 0x60) + Sectors(1, 'd', 0x08) + Sectors(1, 'a', 0x64);
    // Title 2 is made empty, ahead of title 3.
    ASSERT_EQ(Add(volume, {{3, 0, title}}), MXRC_SUCCESS);
    ASSERT_EQ(RecordVideoCd(volume, dir_.File("numbers.img")), "");
    const DiscDump disc = DumpVideoCd(dir_.File("numbers.img"), dir_.File("numbers"));
    ASSERT_EQ(disc.tracks.size(), 4u);
    const uint32_t start = disc.tracks[3].start;
    // The first four belong to the title's sectors in order, and the fifth to the first sector
    // filled in behind them. Video and audio get file number 1, the other two 0, in place of the 7
    // that Sectors wrote.
    const char expected[5] = {1, 0, 0, 1, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        const std::string sector = disc.Sector2336(start + i);
        EXPECT_EQ(sector[0], expected[i]) << i;
        EXPECT_EQ(sector[4], expected[i]) << i;
    }
    // Empty sectors on a Super Video CD keep submode 0x20 and file number 0, unlike the 0x60 and
    // the title number on a Video CD.
    EXPECT_EQ(disc.Sector2336(start + 4).substr(0, 8), std::string("\0\0\x20\0\0\0\x20\0", 8)) << "a pad sector";
    for (size_t t = 1; t < 3; ++t)
        EXPECT_EQ(disc.DataLength(t), 300u) << "titles 1 and 2: empty sectors";
    EXPECT_EQ(disc.Sector2336(disc.tracks[1].start).substr(0, 8), std::string("\0\0\x20\0\0\0\x20\0", 8));
}

// The files here are all accepted when added; the damage is reported only when the disc is
// written, since it shows only once the contents are read or the files are laid out together. The
// expected text begins with the failing call and its status.
TEST_F(RawVideoCdVolume, RefusesDamagedSystemFilesAtTheWrite) {
    struct Case {
        const char* name;
        std::vector<Given> files;
        uint32_t capacity;
        const char* failure;
    };
    std::string badInfo = Info("VIDEO_CD", 300, 1);
    // Offset 50 is the frame byte of the first segment address, and its low nibble 0xB is no
    // decimal digit.
    badInfo[50] = 0x0B;
    std::string badEntries = Entries({{2, 1000}});
    // Offset 14 is the seconds byte of entry 1, which starts at 12 with the track number. The low
    // nibble 0xA is no decimal digit.
    badEntries[14] = 0x6A;
    const std::string item = Sectors(150, 'i'), track = Sectors(10, 't');
    // In the overlap case, 300 sectors given as item 1 also cover item 2. In the last case track 3
    // is placed at 20000 on a medium of 10000 sectors, which gives status 203 where the damaged or
    // contradictory files give 5.
    const Case cases[] = {
        {"INFO's first segment address in invalid BCD",
         {{0, MXFILE_VCD_INFO, badInfo}, {0, MXFILE_VCD_SEGMENT(1), item}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; INFO gives its first segment address in invalid BCD"},
        {"ENTRIES in invalid BCD",
         {{0, MXFILE_VCD_ENTRIES, badEntries}, {1, 0, track}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; ENTRIES gives entry 1 in invalid BCD"},
        {"INFO naming more items than given",
         {{0, MXFILE_VCD_INFO, Info("VIDEO_CD", 0, 3)}, {0, MXFILE_VCD_SEGMENT(1), item}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; INFO names 3 Segment Play Items, but the volume holds only 1"},
        {"overlapping items",
         {{0, MXFILE_VCD_SEGMENT(1), Sectors(300, 'i')}, {0, MXFILE_VCD_SEGMENT(2), item}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; Overlapping Segment Play Item files cannot be recorded"},
        {"items before the end of the file system",
         {{0, MXFILE_VCD_INFO, Info("VIDEO_CD", 100, 1)}, {0, MXFILE_VCD_SEGMENT(1), item}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; Unable to place Segment Play Item Area at address specified in INFO"},
        {"track 2 inside track 1",
         {{0, MXFILE_VCD_ENTRIES, Entries({{2, 300}})}, {1, 0, track}},
         0xFFFFFFFFu,
         "MxVolWriteToDisc 5; Unable to place A/V track at address specified in ENTRIES"},
        {"ENTRIES past the disc",
         {{0, MXFILE_VCD_ENTRIES, Entries({{2, 900}, {3, 20000}})}, {1, 0, track}, {2, 0, track}},
         10000,
         "MxVolWriteToDisc 203; The tracks at the addresses specified in ENTRIES do not fit the medium"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_VCD_RAW, "DAMAGED");
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(Add(volume, c.files), MXRC_SUCCESS);
        EXPECT_EQ(RecordVideoCd(volume, dir_.File("damaged.img"), c.capacity), c.failure);
    }
    // Items 1 and 3 of 300 sectors each do not overlap.
    MXVOLHANDLE volume = NewVideoCdVolume(MXVOL_VCD_RAW, "APART");
    // The counterpart to the overlap case: the 300 sectors of item 1 fill items 1 and 2 exactly,
    // and item 3 begins right behind them.
    ASSERT_EQ(Add(volume, {{0, MXFILE_VCD_SEGMENT(1), Sectors(300, 'i')}, {0, MXFILE_VCD_SEGMENT(3), item}}),
              MXRC_SUCCESS);
    EXPECT_EQ(RecordVideoCd(volume, dir_.File("apart.img")), "");
}

}  // namespace
