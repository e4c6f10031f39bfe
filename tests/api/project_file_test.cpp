// Project files: what a logged volume saves, replays into the same volume and
// saves again byte for byte; the comments; and the reader's answer to every
// kind of malformed file (none of which may reach memory it does not own).
#include <gtest/gtest.h>

#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "api/vol_api.h"
#include "base/result.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/volume_options.h"

namespace {

constexpr uint64_t kFixedTime = 134118926450000000ull;   // 2026-01-02 03:04:05 UTC

// Each byte goes through uint8_t first, since a signed char such as 0xF0 would be widened to
// 0xFFFFFFF0 and spoil the upper bytes. The caller has to make sure that four bytes exist at this
// position.
uint32_t Le32(const std::string& data, size_t at) {
    return uint32_t{static_cast<uint8_t>(data[at])} | uint32_t{static_cast<uint8_t>(data[at + 1])} << 8 |
           uint32_t{static_cast<uint8_t>(data[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(data[at + 3])} << 24;
}

// The inverse of Le32, low byte first whatever the host's byte order: 66 becomes 42 00 00 00 in
// hexadecimal.
std::string Word(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// One record without its 16-byte header. Serialise ignores the offset, which is why records built
// by hand carry 0 there.
struct Record {
    uint32_t code;
    std::string data;
    size_t offset;   // of its header in the file
};

// A header is four words: the tag, the code, the size of the data and a word written as 0. A
// record at offset 80 with 16 bytes of data is followed by the next at 80 + 16 + 16 = 112. The tag
// is not checked, and fewer than 16 bytes left at the end are dropped, so this is meant for files
// that the library has saved itself.
std::vector<Record> Parse(const std::string& file) {
    std::vector<Record> records;
    for (size_t at = 0; at + 16 <= file.size();) {
        const uint32_t size = Le32(file, at + 8);
        records.push_back({Le32(file, at + 4), file.substr(at + 16, size), at});
        at += 16 + size;
    }
    return records;
}

// The size word is taken from the data, so header and data agree in whatever this builds. A test
// that needs them to disagree has to patch the bytes of the finished file instead.
std::string Serialise(const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records)
        out += "MFLP" + Word(r.code) + Word(static_cast<uint32_t>(r.data.size())) + Word(0) + r.data;
    return out;
}

// Writes a text in 16-bit units, low byte first, behind a count in bytes that includes the
// terminating zero. The name single.txt has 10 characters, giving a count of 2 * 11 = 22 and 26
// bytes in all.
std::string Text16(const std::u16string& text) {
    std::string out = Word(static_cast<uint32_t>(2 * (text.size() + 1)));
    for (char16_t c : text + u'\0') {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// Widens character by character, which suits plain ASCII only. The array's length is deduced, so
// the copy stays within the field, but a text of N or more characters fills it without leaving a
// terminator.
template <size_t N>
void SetWide(MXWCHAR (&field)[N], const char* text) {
    memset(field, 0, sizeof field);
    for (size_t i = 0; text[i] != 0 && i < N; ++i)
        field[i] = static_cast<MXWCHAR>(text[i]);
}

// The UTF-8 byte order mark, put in front of the host paths that the tests hand to the volume.
const char* const kMark = "\xEF\xBB\xBF";

// Sets up a small tree and some single files in a scratch folder and offers the steps the tests
// share: create a logged volume, fill it, save it, build an image from it and replay a project.
// The number of open handles is compared before and after each test, so a test must destroy every
// volume it gets.
class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        handlesBefore_ = OpenHandleCount();
        // The parent comes first, as creating a folder does not create those above it.
        for (const char* dir : {"tree", "tree/sub"})
            ASSERT_TRUE(MakeDir(Path(dir)));
        ASSERT_TRUE(WriteWholeFile(Path("tree/a.txt"), "alpha\n"));
        // The sizes differ on purpose between the files: b.bin has 5000 bytes and the two parts
        // have 3000 and 4000, so the joined file holds 7000.
        ASSERT_TRUE(WriteWholeFile(Path("tree/b.bin"), std::string(5000, 'b')));
        ASSERT_TRUE(WriteWholeFile(Path("tree/sub/c.txt"), "gamma\n"));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("single.txt"), "single\n"));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("part1.bin"), std::string(3000, '1')));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("part2.bin"), std::string(4000, '2')));
    }
    // Catches a volume that was left open, whether by the library or by a test that ended early.
    void TearDown() override { EXPECT_EQ(OpenHandleCount(), handlesBefore_); }

    static bool MakeDir(const std::string& path) {
#if defined(_WIN32)
        return _mkdir(path.c_str()) == 0;
#else
        return mkdir(path.c_str(), 0755) == 0;
#endif
    }

    // A path below the scratch folder, "/" written as this system's separator.
    std::string Path(std::string relative) const {
#if defined(_WIN32)
        for (char& c : relative)
            c = c == '/' ? '\\' : c;
#endif
        return scratch_.File(relative);
    }

    std::string Host(const std::string& name) const { return kMark + Path(name); }

    // The last argument turns logging on; a volume without it cannot be saved as a project. The
    // status starts at 99 so that a call which fails to write it is noticed. The handle may be
    // null, which callers check.
    MXVOLHANDLE CreateLogged() {
        mxVolOptions o = DataVolumeOptions("PROJECT");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &o, nullptr, 1);
        EXPECT_EQ(status, kSuccess);
        return volume;
    }

    // Every attribute type of a data volume, in the ANSI or the wide form.
    static void SetEveryAttribute(MXVOLHANDLE volume, bool wide) {
        // Both forms are filled with the same values and the flag only picks which one is passed,
        // so the two ways must leave the same project behind.
        mxVolumeAttr id = {sizeof id, "REPLAYED"};
        mxVolumeAttrW idW = {};
        idW.StructLength = sizeof idW;
        SetWide(idW.VolumeId, "REPLAYED");
        mxVolumeSetAttr set = {sizeof set, 2, 1, "SET"};
        mxVolumeSetAttrW setW = {};
        setW.StructLength = sizeof setW;
        setW.VolumeSetSize = 2;
        setW.VolumeSetSequence = 1;
        SetWide(setW.VolumeSetId, "SET");
        // Fixed times in place of the current one: otherwise two volumes made a moment apart would
        // give different images.
        mxVolumeTimes times = {sizeof times, kFixedTime, kFixedTime, 0, 0};
        mxFileTimes fileTimes = {sizeof fileTimes, 3, kFixedTime};
        mxIso9660Rules iso = {};
        iso.StructLength = sizeof iso;
        iso.Level = 1;
        iso.Flags = MXISO_UNIQUE_NAMES;
        mxIso9660Opt ids = {};
        ids.StructLength = sizeof ids;
        strcpy(ids.Publisher, "PUBLISHER");
        strcpy(ids.AbstractFile, "ABSTRACT.TXT");
        mxIso9660OptW idsW = {};
        idsW.StructLength = sizeof idsW;
        SetWide(idsW.Publisher, "PUBLISHER");
        SetWide(idsW.AbstractFile, "ABSTRACT.TXT");
        mxJolietRules joliet = {sizeof joliet, 0, MXISO_UNIQUE_NAMES};
        mxUdfRules udf = {sizeof udf, MXUDF_CASE_SENSITIVE, 260, 3, 0, 0};
        mxUdfOpt udfIds = {};
        udfIds.StructLength = sizeof udfIds;
        strcpy(udfIds.ImplementationUse, "USE");
        mxUdfOptW udfIdsW = {};
        udfIdsW.StructLength = sizeof udfIdsW;
        SetWide(udfIdsW.ImplementationUse, "USE");
        // The list holds plain pointers to the locals above, which stay valid through the loop. In
        // each choice one side is cast to const void*, because the narrow and wide structures have
        // no common pointer type. ISO 9660 and Joliet identifiers share one structure and differ
        // only in the attribute type.
        const std::vector<std::pair<uint32_t, const void*>> attributes = {
            // The times first: the identifiers that must be unique are made from them.
            {MXATTR_VOLUME_TIMES, &times},
            {MXATTR_VOLUME, wide ? static_cast<const void*>(&idW) : &id},
            {MXATTR_VOLUME_SET, wide ? static_cast<const void*>(&setW) : &set},
            {MXATTR_FILE_TIMES, &fileTimes},
            {MXATTR_ISO9660_RULES, &iso},
            {MXATTR_ISO9660_IDS, wide ? static_cast<const void*>(&idsW) : &ids},
            {MXATTR_JOLIET_RULES, &joliet},
            {MXATTR_JOLIET_IDS, wide ? static_cast<const void*>(&idsW) : &ids},
            {MXATTR_UDF_RULES, &udf},
            {MXATTR_UDF_IDS, wide ? static_cast<const void*>(&udfIdsW) : &udfIds},
        };
        for (const auto& [type, data] : attributes) {
            SCOPED_TRACE(type);
            // Every attribute travels in the same envelope of length, type and pointer; the type
            // tells how the pointer is to be read.
            mxAttribute attribute = {sizeof attribute, type, data};
            uint32_t status = 99;
            EXPECT_TRUE(wide ? MxVolSetVolAttributeW(nullptr, &status, volume, &attribute)
                             : MxVolSetVolAttribute(nullptr, &status, volume, &attribute))
                << status;
        }
    }

    // A tree with deletes, renames, compound files, recording options and comments.
    void Fill(MXVOLHANDLE volume) {
        // The steps build on one another and must keep this order: the folder made has to exist
        // before a file is moved into it, and tree before anything below it is renamed or deleted.
        uint32_t status = 99;
        // These strings have names because the structures below store only pointers to their
        // characters.
        const std::string tree = Host("tree"), single = Host("single.txt"), part1 = Host("part1.bin"),
                          part2 = Host("part2.bin");
        mxAddObject dir = {sizeof dir, tree.c_str(), nullptr, nullptr, MXADD_FAIL, 0};
        ASSERT_TRUE(MxVolAddDirSub(nullptr, &status, volume, &dir)) << status;
        // Enters the host file single.txt into the volume's folder tree under another name, so
        // that the rename below works on a file whose name does not come from the disk.
        mxAddObject file = {sizeof file, single.c_str(), "tree", "renamed later.txt", MXADD_FAIL, 0};
        ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &file)) << status;
        mxAddObject made = {sizeof made, nullptr, nullptr, "made", MXADD_FAIL, 0};
        ASSERT_TRUE(MxVolCreateDirSub(nullptr, &status, volume, &made)) << status;
        // Changes folder and name in one request.
        ASSERT_TRUE(MxVolRenameFile(nullptr, &status, volume, "tree\\renamed later.txt", "made\\moved.txt"));
        ASSERT_TRUE(MxVolDeleteFile(nullptr, &status, volume, "tree\\b.bin"));
        ASSERT_TRUE(MxVolRenameDir(nullptr, &status, volume, "tree\\sub", "tree\\below"));
        mxAddObject compound = {sizeof compound, part1.c_str(), nullptr, "joined.bin", MXADD_FAIL, 0};
        ASSERT_TRUE(MxVolAddCompoundFile(nullptr, &status, volume, &compound)) << status;
        // Adds the second host file to the entry just created. It is logged as a request of its
        // own, which the replay test counts.
        ASSERT_TRUE(MxVolAppendCompoundFile(nullptr, &status, volume, "joined.bin", part2.c_str())) << status;
        mxRecOptions rec = {sizeof rec, MXREC_VERIFY, {1, 0}, {0, 0}, 1, 0, 0};
        ASSERT_TRUE(MxVolSetRecOptions(nullptr, &status, volume, &rec));
        // The size is the 13 characters without a terminator; the comment is a block of bytes, not
        // a C string.
        mxSetComment first = {sizeof first, MXCOMMENT_0, "first comment", 13};
        ASSERT_TRUE(MxVolSetFileComment(nullptr, &status, volume, &first));
        // Exactly the greatest length that is accepted; the comment test shows one byte more being
        // refused.
        const std::string big(MXCOMMENT_MAX, 'c');
        mxSetComment second = {sizeof second, MXCOMMENT_1000, big.data(), MXCOMMENT_MAX};
        ASSERT_TRUE(MxVolSetFileComment(nullptr, &status, volume, &second));
    }

    // The bytes come back from the file on disk, so comparisons see what was really written. A
    // failed save is recorded but does not end the test.
    std::string Save(MXVOLHANDLE volume, const std::string& name) {
        const std::string path = scratch_.File(name);
        uint32_t status = 99;
        EXPECT_TRUE(MxVolSaveToFile(nullptr, &status, volume, path.c_str())) << status;
        return ReadWholeFile(path);
    }

    std::string Image(MXVOLHANDLE volume, const std::string& name) {
        // Laid out as five words and passed as the options structure. The first is its length, 5 *
        // 4 = 20 bytes, and the third is the medium.
        const uint32_t image[5] = {20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        const std::string path = scratch_.File(name);
        uint32_t status = 99;
        EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(),
                                      reinterpret_cast<const mxImageOptions*>(image)))
            << status;
        return ReadWholeFile(path);
    }

    // Two images of the same requests: the only bytes that differ are the
    // second half of the unique text that begins the UDF volume set identifier
    // (made from the tick count and the volume's address, 8 hex digits behind
    // the compression byte at 72 and the 8 date digits) in the Primary Volume
    // Descriptors, and the check sums of their tags.
    static void ExpectSameImage(const std::string& a, const std::string& b) {
        // Two empty images would pass every check below, so a failed build has to be caught here.
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        size_t differing = 0;
        for (size_t at = 0; at < a.size(); ++at) {
            if (a[at] == b[at])
                continue;
            ++differing;
            // Rounds down to the start of the sector: byte 5000 lies in the sector at 4096, at
            // offset 904.
            const size_t sector = at / 2048 * 2048;
            const size_t offset = at % 2048;
            // A UDF descriptor begins with its tag, whose first two bytes hold the identifier, low
            // byte first. The value 1 is the Primary Volume Descriptor.
            EXPECT_EQ(a[sector], 1) << "byte " << at << " lies outside a Primary Volume Descriptor";
            EXPECT_EQ(a[sector + 1], 0);
            // Offset 4 is the checksum of the tag and 8 to 9 the CRC of the descriptor, both of
            // which follow from the content. The compression byte at 72 and the date digits at 73
            // to 80 are the same in both images, so the varying digits are at 81 to 88.
            EXPECT_TRUE(offset == 4 || offset == 8 || offset == 9 || (offset >= 81 && offset < 89))
                << "byte " << offset << " of the descriptor at " << sector;
        }
        // At most 8 digits, 1 checksum byte and 2 CRC bytes differ per descriptor, which makes 11,
        // and there are two copies of the descriptor.
        EXPECT_LE(differing, 2u * 11u);
    }

    // Replays `bytes` as a project file: the handle, or null with the status.
    MXVOLHANDLE Replay(const std::string& bytes, uint32_t* status, uint32_t logging = 1) {
        // Every replay overwrites the same scratch file. Logging is on by default, so that the
        // replayed volume can be saved again.
        const std::string path = scratch_.File("replay.prj");
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return MxVolCreateFromFile(nullptr, status, path.c_str(), nullptr, logging, nullptr);
    }

    // Not to be called with null: callers test the handle first, as the destroy is expected to
    // succeed.
    void Destroy(MXVOLHANDLE volume) {
        uint32_t status = 99;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
    }

    ScratchDir scratch_;
    // Open handles before the test. Counts inside a test are relative to this value, not to zero.
    uint32_t handlesBefore_ = 0;
};

TEST_F(ProjectFiles, SaveReplaySaveIsByteIdenticalAndBuildsTheSameImage) {
    MXVOLHANDLE original = CreateLogged();
    ASSERT_NE(original, nullptr);
    SetEveryAttribute(original, false);
    Fill(original);
    const std::string first = Save(original, "first.prj");
    ASSERT_GT(first.size(), 64u);

    uint32_t status = 99;
    MXVOLHANDLE replayed = Replay(first, &status);
    ASSERT_NE(replayed, nullptr) << status;
    EXPECT_EQ(status, kSuccess);
    // One handle for the original and one for the replayed volume; replaying must not leave a
    // helper handle open.
    EXPECT_EQ(OpenHandleCount(), handlesBefore_ + 2);
    const std::string second = Save(replayed, "second.prj");
    EXPECT_EQ(second.size(), first.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files. The sizes are
    // compared separately, which gives a readable hint.
    EXPECT_TRUE(second == first);
    // The compound file's appended part is in the re-saved project too.
    size_t appends = 0;
    for (const Record& r : Parse(second))
        appends += r.code == PRJ_APPEND_COMPOUND_FILE ? 1 : 0;
    EXPECT_EQ(appends, 1u);

    // The comments travel with the project.
    char buffer[16] = {};
    // On the way in Size is the room in the buffer, 16 bytes; on return it is the length of the
    // comment, 13. The text is then compared by length, as no terminator is promised.
    mxGetComment get = {sizeof get, MXCOMMENT_0, buffer, sizeof buffer};
    ASSERT_TRUE(MxVolGetFileComment(nullptr, &status, replayed, &get));
    EXPECT_EQ(get.Size, 13u);
    EXPECT_EQ(std::string(buffer, 13), "first comment");

    // With the volume's times fixed the two images are the same bytes, but
    // for what each volume makes unique by itself.
    ExpectSameImage(Image(original, "original.iso"), Image(replayed, "replayed.iso"));
    Destroy(original);
    Destroy(replayed);
}

// A track volume's tracks: each record holds its fields in the order of the
// file format (an audio track its text and index values, a data track its
// sector words, neither the copy-prohibited word), and the replayed volume
// saves the same project again.
TEST_F(ProjectFiles, TrackRecordsKeepTheirLayoutAndReplay) {
    // A WAVE of 1,200 frames and 300 sectors of data, described by hand.
    const std::string fmt = std::string("fmt ") + Word(16) + std::string("\x01\x00\x02\x00", 4) + Word(44100) +
                            Word(176400) + std::string("\x04\x00\x10\x00", 4);
    // A frame is two channels of 16 bits, hence 4 bytes, so 1200 frames are 4800 bytes and 44100
    // frames a second are 176400. The pieces with zero bytes in the format chunk are built with an
    // explicit length, or they would end at the first zero.
    const std::string samples = "data" + Word(1200 * 4) + std::string(1200 * 4, '\x05');
    const std::string wave = Path("tone.wav");
    const std::string data = Path("data.bin");
    // The RIFF size leaves out its own 8 header bytes: 4 for WAVE, 24 for the format chunk and
    // 4808 for the data chunk give 4836.
    ASSERT_TRUE(WriteWholeFile(wave, "RIFF" + Word(static_cast<uint32_t>(4 + fmt.size() + samples.size())) + "WAVE" +
                                         fmt + samples));
    ASSERT_TRUE(WriteWholeFile(data, std::string(300 * 2048, 'd')));

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 1);
    ASSERT_NE(volume, nullptr) << status;

    mxTrackParam audio;
    memset(&audio, 0, sizeof audio);
    audio.StructLength = MXTRACKPARAM_SIZE;
    // Set before the call, which then fills in the remaining parameters from the WAVE file. The
    // expected record below takes several of them from this structure and does not repeat their
    // values.
    audio.DataMode = 1;
    ASSERT_TRUE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &audio)) << status;
    const std::string text(63, 'T');
    // Written through a byte pointer at offset 60 of the structure. The record stores it with its
    // terminator, so its count is 64 for these 63 characters.
    memcpy(reinterpret_cast<uint8_t*>(&audio) + 60, text.data(), text.size());
    // The malformed records below show that a count of 99 is refused.
    audio.IndexCount = 98;
    // The values run from 1000 to 1097, all different, so that a swapped or missing entry shows up
    // in the comparison.
    for (uint32_t i = 0; i < 98; ++i)
        audio.IndexValues[i] = 1000 + i;
    audio.PreEmphasis = 1;
    // Set although the expected record has no place for it: saving it would lengthen the record or
    // shift its words, and the comparison would fail.
    audio.CopyProhibited = 1;
    // Twelve characters and the terminator; the record keeps all 13 bytes.
    memcpy(audio.Isrc, "DEA123456789", 13);
    // The 1 behind the volume comes back as the second word of the saved request, just as the 0 of
    // the data track does.
    ASSERT_TRUE(MxVolAddTrack(nullptr, &status, volume, 1, wave.c_str(), &audio)) << status;

    mxTrackParam image;
    memset(&image, 0, sizeof image);
    image.StructLength = MXTRACKPARAM_SIZE;
    image.Valid = 1;
    image.DataMode = 2;
    image.SectorSize = 2048;
    image.PreGap = 150;
    image.TrackLength = 0xFFFFFFFFu;
    // Agrees with the 300 * 2048 bytes written to data.bin.
    image.DataSectors = 300;
    image.FileSystems = MXFS_ISO9660;
    ASSERT_TRUE(MxVolAddTrack(nullptr, &status, volume, 0, data.c_str(), &image)) << status;
    const std::string first = Save(volume, "tracks.prj");

    std::vector<Record> tracks;
    const std::vector<Record> records = Parse(first);
    // A track takes two records, the request and its data directly behind it, so two tracks give
    // four entries. The bound of i + 1 keeps the look at the next record within the list.
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (records[i].code == PRJ_ADD_TRACK) {
            ASSERT_EQ(records[i + 1].code, static_cast<uint32_t>(PRJ_DATA_RECORD));
            tracks.push_back(records[i]);
            tracks.push_back(records[i + 1]);
        }
    }
    ASSERT_EQ(tracks.size(), 4u);
    // An 8-bit text in a record: a byte count that includes the terminator, then the bytes. For
    // abc that is 4 and then abc with its zero.
    auto text8 = [](const std::string& value) { return Word(static_cast<uint32_t>(value.size() + 1)) + value + '\0'; };
    auto words = [](std::initializer_list<uint32_t> values) {
        std::string out;
        for (uint32_t v : values)
            out += Word(v);
        return out;
    };
    // Built in the order of the file format, with a fixed number wherever the test knows the
    // value, such as 1200 frames and 98 indexes. The track text sits between the common words and
    // the audio words.
    std::string audioData = text8(wave) + words({1, audio.DataOffset, 1}) + std::string("DEA123456789\0", 13) +
                            words({2352, audio.PreGap, audio.PreGapIncluded, audio.TrackLength, 0}) + text8(text) +
                            words({1, audio.BigEndian, audio.ChannelOrder, 0, 0, 1200, 0, 98});
    for (uint32_t i = 0; i < 98; ++i)
        audioData += Word(1000 + i);
    audioData += Word(0);   // the source kind
    // The data track has no text and no index list. The common words are followed by the file
    // systems, a zero, the 300 sectors and the source kind.
    const std::string imageData = text8(data) + words({1, 0, 2}) + std::string(13, '\0') +
                                  words({2048, 150, 0, 0xFFFFFFFFu, 0}) + words({MXFS_ISO9660, 0, 300, 0});
    // The last word of a request announces how many bytes its data record holds; the reader checks
    // the two against each other.
    EXPECT_EQ(tracks[0].data, Word(1) + Word(1) + Word(static_cast<uint32_t>(audioData.size())));
    EXPECT_TRUE(tracks[1].data == audioData);
    EXPECT_EQ(tracks[2].data, Word(1) + Word(0) + Word(static_cast<uint32_t>(imageData.size())));
    EXPECT_TRUE(tracks[3].data == imageData);

    MXVOLHANDLE replayed = Replay(first, &status);
    ASSERT_NE(replayed, nullptr) << status;
    // Replaying must bring back every field, since a lost one would change the second file.
    EXPECT_TRUE(Save(replayed, "again.prj") == first);
    Destroy(replayed);
    Destroy(volume);
}

TEST_F(ProjectFiles, AnsiAndWideAttributesLogTheSameVolume) {
    MXVOLHANDLE ansi = CreateLogged();
    MXVOLHANDLE wide = CreateLogged();
    ASSERT_NE(ansi, nullptr);
    ASSERT_NE(wide, nullptr);
    SetEveryAttribute(ansi, false);
    SetEveryAttribute(wide, true);
    Fill(ansi);
    Fill(wide);
    // The files can only be equal if both ways of setting text end up in the same stored form. The
    // images are compared as well, in case a difference is not logged.
    EXPECT_TRUE(Save(ansi, "ansi.prj") == Save(wide, "wide.prj"));
    ExpectSameImage(Image(ansi, "ansi.iso"), Image(wide, "wide.iso"));
    Destroy(ansi);
    Destroy(wide);
}

TEST_F(ProjectFiles, Comments) {
    MXVOLHANDLE volume = CreateLogged();
    ASSERT_NE(volume, nullptr);
    uint32_t status = 99;
    const std::string big(MXCOMMENT_MAX + 1, 'x');
    // One byte beyond the limit, with a buffer that really has that many bytes.
    mxSetComment tooBig = {sizeof tooBig, MXCOMMENT_0, big.data(), MXCOMMENT_MAX + 1};
    EXPECT_FALSE(MxVolSetFileComment(nullptr, &status, volume, &tooBig));
    EXPECT_EQ(status, kBadParameter);
    mxSetComment badType = {sizeof badType, 1, "x", 1};
    EXPECT_FALSE(MxVolSetFileComment(nullptr, &status, volume, &badType));
    EXPECT_EQ(status, kBadParameter);
    // Four bytes more than the structure has. Unlike the two refusals above, this one is also
    // checked for a message that names the field.
    mxSetComment badLength = {sizeof badLength + 4, MXCOMMENT_0, "x", 1};
    {
        // The block limits the capture to this one call, so messages from other calls cannot
        // satisfy the check.
        MessageCapture capture;
        EXPECT_FALSE(MxVolSetFileComment(nullptr, &status, volume, &badLength));
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "mxSetComment::StructLength"));
    }
    mxSetComment comment = {sizeof comment, MXCOMMENT_1000, "0123456789", 10};
    ASSERT_TRUE(MxVolSetFileComment(nullptr, &status, volume, &comment));
    // A buffer too small gives 4 and does not tell the size; a null buffer does.
    char small[4];
    // Ten bytes are stored and there is room for four. The call fails and leaves Size at 4, so a
    // caller cannot learn the needed size this way.
    mxGetComment get = {sizeof get, MXCOMMENT_1000, small, sizeof small};
    EXPECT_FALSE(MxVolGetFileComment(nullptr, &status, volume, &get));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_EQ(get.Size, sizeof small);
    // With a null buffer the 64 is ignored and replaced by the stored length. This is how a caller
    // asks for the size before allocating.
    get = {sizeof get, MXCOMMENT_1000, nullptr, 64};
    ASSERT_TRUE(MxVolGetFileComment(nullptr, &status, volume, &get));
    EXPECT_EQ(get.Size, 10u);
    // A comment that was never set is not an error; its length is simply 0.
    get = {sizeof get, MXCOMMENT_0, nullptr, 64};
    ASSERT_TRUE(MxVolGetFileComment(nullptr, &status, volume, &get));
    EXPECT_EQ(get.Size, 0u);   // none stored
    // An empty comment deletes it and is logged as a request without data.
    comment.Size = 0;
    ASSERT_TRUE(MxVolSetFileComment(nullptr, &status, volume, &comment));
    get = {sizeof get, MXCOMMENT_1000, nullptr, 64};
    ASSERT_TRUE(MxVolGetFileComment(nullptr, &status, volume, &get));
    EXPECT_EQ(get.Size, 0u);
    // Both the setting and the deletion are logged, as the project is a list of requests and not a
    // picture of the final state. The deletion came last and so is the last record, with no data
    // record behind it.
    const std::vector<Record> records = Parse(Save(volume, "comments.prj"));
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().code, PRJ_SET_COMMENT);
    // The three words are the leading 1, the comment type and the data size of 0.
    EXPECT_EQ(records.back().data, Word(1) + Word(MXCOMMENT_1000) + Word(0));
    Destroy(volume);

    // Saving needs logging.
    mxVolOptions o;
    memset(&o, 0, sizeof o);
    o.StructLength = MXVOLOPTIONS_SIZE;
    o.Format = MXVOL_DATA;
    o.Group.Data.FileSystems = MXFS_ALL;
    // Created by the plain call, which takes no logging argument.
    MXVOLHANDLE unlogged = MxVolCreate(nullptr, &status, &o);
    ASSERT_NE(unlogged, nullptr);
    MessageCapture capture;
    const std::string path = scratch_.File("never.prj");
    EXPECT_FALSE(MxVolSaveToFile(nullptr, &status, unlogged, path.c_str()));
    EXPECT_EQ(status, kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Logging has not been enabled"));
    Destroy(unlogged);
}

// A small valid project: creation, an attribute, a file, a comment.
class MalformedProjects : public ProjectFiles {
protected:
    // The base class goes first, because it makes single.txt and notes the handle count that the
    // checks here rely on.
    void SetUp() override {
        ProjectFiles::SetUp();
        MXVOLHANDLE volume = CreateLogged();
        ASSERT_NE(volume, nullptr);
        // The third value is the UDF revision. In the data record it lies at bytes 8 to 11, where
        // one of the cases below changes it to 151.
        mxUdfRules udf = {MXUDFRULES_REVISION, 0, 150, 0, 0, 0};
        mxAttribute attribute = {sizeof attribute, MXATTR_UDF_RULES, &udf};
        uint32_t status = 99;
        ASSERT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &attribute));
        const std::string single = Host("single.txt");
        mxAddObject file = {sizeof file, single.c_str(), nullptr, nullptr, MXADD_FAIL, 0};
        ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &file));
        mxSetComment comment = {sizeof comment, MXCOMMENT_0, "note", 4};
        ASSERT_TRUE(MxVolSetFileComment(nullptr, &status, volume, &comment));
        valid_ = Save(volume, "valid.prj");
        Destroy(volume);
        records_ = Parse(valid_);
        // The tests address records by index: 0 is the signature, 1 and 2 the creation, 3 and 4
        // the attribute, 5 and 6 the file, 7 and 8 the comment. The odd one is the request and the
        // even one behind it its data. Another request in this set-up would shift these numbers.
        ASSERT_EQ(records_.size(), 9u);   // first, then four pairs
    }

    // Replays and expects a refusal: no handle, the result, the messages, and
    // (when given) the offset of the record that stopped the replay.
    void ExpectRefused(const std::string& bytes, ResultCode result, const std::string& message, long offset = -1) {
        MessageCapture capture;
        uint32_t status = 99;
        MXVOLHANDLE volume = Replay(bytes, &status);
        // Not fatal on purpose: if a volume does come back it is destroyed, so that the handle
        // checks do not add a second failure.
        EXPECT_EQ(volume, nullptr);
        if (volume != nullptr)
            Destroy(volume);
        EXPECT_EQ(status, result);
        // An empty message means that only the status is checked.
        bool found = message.empty();
        for (const auto& m : capture.Messages())
            found = found || m.text.find(message) != std::string::npos;
        EXPECT_TRUE(found) << message;
        // The default of -1 leaves the position unchecked. Otherwise one of the messages has to
        // name it as a decimal number.
        if (offset >= 0) {
            bool named = false;
            for (const auto& m : capture.Messages())
                named = named || m.text.find("at offset " + std::to_string(offset)) != std::string::npos;
            EXPECT_TRUE(named) << offset;
        }
        // A replay that stops halfway has already created a volume in many cases, and that one
        // must be gone again.
        EXPECT_EQ(OpenHandleCount(), handlesBefore_);
    }

    // Changes a copy of one record and builds the file anew. The record's own size follows the
    // change, but the length announced by the request in front does not, so a change to a data
    // record has to keep its size unless the mismatch is wanted.
    std::string With(size_t index, const std::function<void(Record&)>& change) const {
        std::vector<Record> records = records_;
        change(records[index]);
        return Serialise(records);
    }

    std::string valid_;
    std::vector<Record> records_;
};

// Cut at every record boundary and inside every header and data record.
TEST_F(MalformedProjects, CutFilesEndCleanly) {
    for (size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        const size_t end = r.offset + 16 + r.data.size();
        // The first cut leaves one byte of a header, the second 15 of its 16 bytes.
        std::vector<std::pair<size_t, const char*>> cuts = {
            {r.offset + 1, "Incomplete tag found in project file"},
            {r.offset + 15, "Incomplete tag found in project file"},
        };
        if (!r.data.empty()) {
            // The header is complete and promises data, but not one byte of it is there; the next
            // two cuts leave half of the data and all but its last byte.
            cuts.push_back({r.offset + 16, "Incomplete data record found in project file"});
            cuts.push_back({r.offset + 16 + r.data.size() / 2, "Incomplete data record found in project file"});
            cuts.push_back({end - 1, "Incomplete data record found in project file"});
        }
        for (const auto& [at, message] : cuts) {
            SCOPED_TRACE(testing::Message() << "record " << i << " cut at " << at);
            if (i == 0)   // the signature record is whole or the file is not a project
                ExpectRefused(valid_.substr(0, at), kBadProjectFile, "File is not a valid project file");
            else
                ExpectRefused(valid_.substr(0, at), kBadProjectFile, message);
        }
        // At the boundary behind the record: a request whose data record is
        // missing is refused; behind a whole request the shorter project replays.
        SCOPED_TRACE(testing::Message() << "boundary behind record " << i);
        const std::string cut = valid_.substr(0, end);
        // True for the records at 1, 3, 5 and 7. The cuts behind 2, 4, 6 and 8 fall after a whole
        // request and give a shorter but valid project.
        const bool dataFollows = r.code != PRJ_DATA_RECORD && i > 0 && i + 1 < records_.size() &&
                                 records_[i + 1].code == PRJ_DATA_RECORD;
        if (i == 0) {
            ExpectRefused(cut, kBadProjectFile, "Project file holds no volume");
        } else if (dataFollows) {
            // The position reported is that of the request, not the end of the file where its data
            // should begin.
            ExpectRefused(cut, kBadProjectFile, "Incomplete data record found in project file",
                          static_cast<long>(r.offset));
        } else {
            uint32_t status = 99;
            MXVOLHANDLE volume = Replay(cut, &status);
            EXPECT_NE(volume, nullptr);
            EXPECT_EQ(status, kSuccess);
            if (volume != nullptr)
                Destroy(volume);
        }
    }
    ExpectRefused("", kBadProjectFile, "File is not a valid project file");
}

TEST_F(MalformedProjects, MalformedRecordsAreRefusedWithTheirMessage) {
    // Most cases change the attribute or the file entry, and an error in a data record is reported
    // at the offset of its request. These two offsets are therefore used again and again.
    const long attribute = static_cast<long>(records_[3].offset);
    const long add = static_cast<long>(records_[5].offset);
    struct Case {
        const char* what;
        std::string bytes;
        ResultCode result;
        const char* message;
        long offset;
    };
    // New data for a data record, announced by its request record.
    auto replaceData = [&](size_t index, const std::string& data) {
        // Writes the new length into the last word of the request as well. Without that the reader
        // would stop at the differing sizes and not get to the content the case is about.
        std::vector<Record> r = records_;
        r[index].data = data;
        std::string& request = r[index - 1].data;
        request.replace(request.size() - 4, 4, Word(static_cast<uint32_t>(data.size())));
        return Serialise(r);
    };
    // Holds the host path as 8-bit text at the front and ends with the action and a reserved word;
    // the cases below find these from the two ends.
    std::string objectData = records_[6].data;
    // A track record behind the creation, with its data.
    auto track = [&](const std::string& data) {
        // Keeps the signature and the creation pair, so the volume exists when the track record is
        // read.
        std::vector<Record> r(records_.begin(), records_.begin() + 3);
        r.push_back({PRJ_ADD_TRACK, Word(1) + Word(1) + Word(static_cast<uint32_t>(data.size())), 0});
        r.push_back({PRJ_DATA_RECORD, data, 0});
        return Serialise(r);
    };
    // The count is 9: eight characters and the terminator.
    const std::string source = Word(9) + std::string("tone.wav\0", 9);
    // Valid flag, offset, data mode, the ISRC and the five words of every track.
    auto trackWords = [](uint32_t mode) {
        // Nine fields: the valid flag, the offset, the mode, 13 bytes of ISRC and five more words.
        // Only the mode varies, so that a refusal can be traced to it or to what follows.
        return Word(1) + Word(0) + Word(mode) + std::string(13, '\0') + Word(2048) + Word(150) + Word(0) +
               Word(0xFFFFFFFFu) + Word(0);
    };
    const std::string dataWords = Word(0) + Word(0) + Word(300) + Word(0);
    // The audio words up to the index count.
    auto audioWords = [](uint32_t count) {
        // Eight words, the last being the number of index values. The values themselves and the
        // source kind are added by each case.
        return Word(0) + Word(0) + Word(1) + Word(0) + Word(0) + Word(1200) + Word(0) + Word(count);
    };
    // The lambdas are called on the spot, and each works on its own copy of the valid project, so
    // no case sees the change of another.
    const std::vector<Case> cases = {
        {"wrong tag", [&] { std::string b = valid_; b[records_[3].offset + 3] = 'Q'; return b; }(), kBadProjectFile,
         "Illegal tag found in project file", attribute},
        {"wrong signature", [&] { std::string b = valid_; b[20] = 't'; return b; }(), kBadProjectFile,
         "File is not a valid project file", -1},
        {"unknown code", With(3, [](Record& r) { r.code = 0x200005; }), kBadProjectFile,
         "Unsupported request found in project file", attribute},
        {"first word 2", With(3, [](Record& r) { r.data[0] = 2; }), kBadProjectFile,
         "Unsupported request found in project file", attribute},
        {"request of 20 bytes", With(3, [](Record& r) { r.data += Word(0); }), kBadProjectFile,
         "Unsupported request found in project file", attribute},
        {"request of 100 bytes", With(3, [](Record& r) { r.data += std::string(84, '\0'); }), kBadProjectFile,
         "Oversized data record found in project file", attribute},
        {"huge data record", [&] {
             std::string b = valid_;
             const std::string huge = Word(0xFFFFFFF0u);
             // The announced size is the fourth word of the request, 12 bytes into its data and 28
             // behind the start of the record. Both sizes are changed alike, so the refusal is for
             // the size itself and not for a mismatch.
             b.replace(records_[3].offset + 16 + 12, 4, huge);   // the announced size
             b.replace(records_[4].offset + 8, 4, huge);         // the data record's size
             return b;
         }(), kBadProjectFile, "Oversized data record found in project file", attribute},
        {"data past the file's end", [&] {
             std::string b = valid_;
             // 60000 bytes are not too large for a record, but they reach past the end of this
             // small file, so the answer is another message than for the huge size.
             b.replace(records_[3].offset + 16 + 12, 4, Word(60000));
             b.replace(records_[4].offset + 8, 4, Word(60000));
             return b;
         }(), kBadProjectFile, "Incomplete data record found in project file", attribute},
        {"announced 100, data 90", [&] {
             std::vector<Record> r = records_;
             r[3].data.replace(12, 4, Word(100));
             // Here the record is complete and only disagrees with its request: 100 bytes
             // announced, 90 present.
             r[4].data = std::string(90, '\0');
             return Serialise(r);
         }(), kBadProjectFile, "Data record has illegal size in project file", attribute},
        {"data record of another code", With(4, [](Record& r) { r.code = 0x400001; }), kBadProjectFile,
         "Data record has illegal type code in project file", attribute},
        {"udf rules of 16 bytes", With(4, [](Record& r) { r.data.replace(0, 4, Word(16)); }), kBadProjectFile,
         "mxUdfRules::StructLength", attribute},
        {"udf revision 151", With(4, [](Record& r) { r.data.replace(8, 4, Word(151)); }), kBadProjectFile, "",
         attribute},
        {"unknown attribute", With(3, [](Record& r) { r.data.replace(8, 4, Word(3)); }), kNotAllowed,
         "Unsupported attribute found in project file", attribute},
        {"volume id without terminator", [&] {
             std::vector<Record> r = records_;
             r[3].data = Word(1) + Word(0) + Word(0) + Word(66);
             // These 66 bytes are 33 units of 16 bits, none of them zero, so the reader finds no
             // end of the text within the field.
             r[4].data = std::string(66, 'A');
             return Serialise(r);
         }(), kBadProjectFile, "", attribute},
        {"options volume id without terminator", With(2, [](Record& r) {
             // Sets the low byte of 33 units in a row, leaving no zero unit in the field that
             // could end the text.
             for (size_t at = 12 + 258; at < 12 + 258 + 66; at += 2)
                 r.data[at] = 'V';
         }), kBadProjectFile, "", static_cast<long>(records_[1].offset)},
        {"unsupported format", With(1, [](Record& r) { r.data.replace(4, 4, Word(0)); }), kNotAllowed,
         "Unsupported volume format found in project file", static_cast<long>(records_[1].offset)},
        {"text16 of odd length", replaceData(6, Word(0) + Word(3) + "ab" + std::string(1, '\0') + Word(0) +
                                                    Word(0) + Word(0)),
         kBadProjectFile, "", add},
        {"text16 of a huge length", replaceData(6, Word(0) + Word(0xFFFFFFFEu) + Word(0) + Word(0)),
         kBadProjectFile, "", add},
        {"text16 with a zero inside", replaceData(6, [&] {
             // Keeps the valid source, whose length is 4 count bytes plus the count, and puts
             // behind it the three units a, zero and b.
             std::string source = objectData.substr(0, 4 + Le32(objectData, 0));
             return source + Word(6) + std::string("a\0\0\0b\0", 6) + Word(0) + Word(0) + Word(0);
         }()), kBadProjectFile, "", add},
        {"text8 past the record", replaceData(6, Word(5000) + "abc"), kBadProjectFile, "", add},
        {"text8 without terminator", [&] {
             std::string d = objectData;
             // The last byte of the source text, its terminator: a count of 9 would put it at
             // index 4 + 9 - 1 = 12.
             d[4 + Le32(objectData, 0) - 1] = 'x';
             return replaceData(6, d);
         }(), kBadProjectFile, "", add},
        {"action 3", [&] {
             std::string d = objectData;
             // The action is the last word but one of the data.
             d.replace(d.size() - 8, 4, Word(3));
             return replaceData(6, d);
         }(), kBadProjectFile, "", add},
        {"reserved word 1", [&] {
             std::string d = objectData;
             // The reserved word closes the data and has to be 0.
             d.replace(d.size() - 4, 4, Word(1));
             return replaceData(6, d);
         }(), kBadProjectFile, "", add},
        {"trailing bytes", replaceData(6, objectData + "xyz"), kBadProjectFile, "", -1},
        {"track record without its source", track(Word(0) + trackWords(2) + dataWords), kBadProjectFile, "", -1},
        {"track record of data mode 9", track(source + trackWords(9) + dataWords), kInternalError, "", -1},
        {"track record of data mode 0", track(source + trackWords(0) + dataWords), kInternalError, "", -1},
        {"audio track whose text has no room", track(source + trackWords(1) + Word(66) + std::string(65, 'T') +
                                                     '\0' + audioWords(0) + Word(0)),
         kBadProjectFile, "", -1},
        {"audio track of 99 index values", track(source + trackWords(1) + Word(1) + '\0' + audioWords(99) +
                                                 std::string(99 * 4, '\0') + Word(0)),
         kBadProjectFile, "", -1},
        {"audio track without its source kind", track(source + trackWords(1) + Word(1) + '\0' + audioWords(2) +
                                                      Word(5) + Word(6)),
         kBadProjectFile, "", -1},
        {"data track with bytes behind it", track(source + trackWords(2) + dataWords + "x"), kBadProjectFile, "", -1},
        // A whole record reaches the volume, which has no medium to check.
        {"track on a data volume", track(source + trackWords(2) + dataWords), kNotMounted, "", -1},
        {"title file whose name has no end", [&] {
             std::vector<Record> r(records_.begin(), records_.begin() + 3);
             r.push_back({PRJ_TITLE_ADD_FILE, Word(1) + Word(1) + Word(7), 0});
             // Seven bytes, as announced, so only the missing zero is wrong. The case of a title
             // file on a data volume has the same name with its terminator, and there the record
             // is read in full and the volume itself refuses it.
             r.push_back({PRJ_DATA_RECORD, Word(0) + "abc", 0});
             return Serialise(r);
         }(), kBadProjectFile, "", -1},
        {"file set counting more files than its data holds", [&] {
             std::vector<Record> r(records_.begin(), records_.begin() + 3);
             // The data is 4 + 4 + 2 = 10 bytes, as announced, while the count claims a million
             // files. The count must not be believed before the data has been measured.
             r.push_back({PRJ_TITLE_ADD_FILE_SET, Word(1) + Word(1) + Word(1000000) + Word(10), 0});
             r.push_back({PRJ_DATA_RECORD, Word(0) + Word(2) + std::string("a\0", 2), 0});
             return Serialise(r);
         }(), kBadProjectFile, "", -1},
        {"entries of a size no whole number of words", [&] {
             std::vector<Record> r(records_.begin(), records_.begin() + 3);
             // Six bytes agree with the data record but are no multiple of 4.
             r.push_back({PRJ_TITLE_DEFINE_ENTRIES, Word(1) + Word(1) + Word(6), 0});
             r.push_back({PRJ_DATA_RECORD, Word(0) + "xy", 0});
             return Serialise(r);
         }(), kBadProjectFile, "", -1},
        {"title file on a data volume", [&] {
             std::vector<Record> r(records_.begin(), records_.begin() + 3);
             r.push_back({PRJ_TITLE_ADD_FILE, Word(1) + Word(1) + Word(8), 0});
             r.push_back({PRJ_DATA_RECORD, Word(0) + std::string("abc\0", 4), 0});
             return Serialise(r);
         }(), kNotAllowed, "not allowed for this format", -1},
        {"a request before the creation", [&] {
             // The add request directly follows the signature record, which takes 16 bytes of
             // header and 64 of data. It therefore starts at 80, the offset expected below.
             std::vector<Record> r = {records_[0], records_[5], records_[6]};
             return Serialise(r);
         }(), kBadHandle, "", 64 + 16},
        {"comment of another type", With(7, [](Record& r) { r.data.replace(4, 4, Word(1)); }), kBadProjectFile, "",
         static_cast<long>(records_[7].offset)},
        {"delete of kind 0", [&] {
             std::vector<Record> r(records_.begin(), records_.begin() + 3);
             std::string path = Text16(u"single.txt");
             // The data is the kind, 4 bytes, and the path, 26 bytes, so 30 are announced. The
             // path names a file the volume could hold, but no file is added here, as only the
             // kind is in question.
             r.push_back({PRJ_DELETE, Word(1) + Word(static_cast<uint32_t>(4 + path.size())), 0});
             r.push_back({PRJ_DATA_RECORD, Word(0) + path, 0});
             return Serialise(r);
         }(), kBadProjectFile, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.bytes, c.result, c.message, c.offset);
    }
    // The valid project itself replays.
    uint32_t status = 99;
    // Shows that the refusals above come from the changes made and not from the project they
    // started with.
    MXVOLHANDLE volume = Replay(valid_, &status);
    EXPECT_NE(volume, nullptr);
    if (volume != nullptr)
        Destroy(volume);
}

}  // namespace
