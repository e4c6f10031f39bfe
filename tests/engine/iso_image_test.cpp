/*
 * Tests an ISO image file that takes the place of a disc, from mounting an emulated medium through
 * recording to reading back. The first groups call the device slots on a bare image; the
 * IsoRecording tests put host files into a recorder's zone, let it lay out and write them, and
 * compare the file on disk with an image built from the zone's offsets. The failure cases share
 * one rule: only a complete recording takes the target's name, so an older image survives. Several
 * hooks keep their state in statics or globals, which a test has to set anew before it records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "engine/iso_image.h"
#include "engine/separator.h"
#include "engine/verify.h"
#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t kSector = 2048;

// In the capacity and block columns 0xFFFFFFFF leaves the choice to the image: API_DVD_R then gets
// 2298496 sectors, while the 1000 given for API_BD_RE is taken as it is. A block size of 2048 is
// accepted; 4096 and 1000 are refused. The last three columns of a refused row are not read, since
// the loop moves on once it has seen that nothing is mounted.
TEST(IsoImageMount, OptionsAndEmulatedDisc) {
    const struct {
        uint32_t api;
        uint32_t capacity;
        uint32_t block;
        ResultCode result;
        DriveMediumType effective;
        uint32_t expectedCapacity;
        uint32_t alignment;
    } cases[] = {
        {API_DVD_R, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 11, 2298496, 16},
        {API_DVD_PLUS_R, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 14, 2295104, 16},
        {13, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 11, 0x231280 - 608, 16},   // type 15 loses 608 sectors
        {API_CD_R, 0xFFFFFFFFu, 2048, 0, 1, 359999, 1},
        {API_BD_RE, 1000, 0xFFFFFFFFu, 0, 43, 1000, 32},
        {API_DVD_R, 0xFFFFFFFFu, 4096, 4, 255, 0, 0},
        {API_DVD_R, 0xFFFFFFFFu, 1000, 4, 255, 0, 0},
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 4, 255, 0, 0},    // unknown public number
        {9, 0xFFFFFFFFu, 0xFFFFFFFFu, 4, 255, 0, 0},    // a type without images (31)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.api << " block " << c.block);
        FsVolumeIsoImage image;
        // The second argument is the file name; with null the disc is emulated without a file
        // behind it.
        ASSERT_EQ(image.Mount(nullptr, nullptr, ImageOptions(c.api, c.capacity, c.block)), c.result);
        EXPECT_EQ(image.IsMounted(), c.result == 0);
        if (c.result != kSuccess)
            continue;
        EXPECT_EQ(image.kind, uint32_t{MEDIA_KIND_ISO_IMAGE});
        EXPECT_EQ(image.CurrentMediumType(), c.effective);
        EXPECT_EQ(image.GetWritableCapacity(nullptr), c.expectedCapacity);
        EXPECT_EQ(image.Alignment(), c.alignment);
        EXPECT_EQ(image.Check(nullptr), kSuccess);
        ASSERT_NE(image.config, nullptr);
        EXPECT_EQ(image.config->mediumType, c.effective);
        EXPECT_EQ(image.config->topSpeed % 75, 0u);
        DevStatus status = 1;
        const DevSpeedList* speeds = image.GetSpeedList(nullptr, &status);
        ASSERT_NE(speeds, nullptr);
        EXPECT_EQ(speeds->count, 1u);
        EXPECT_EQ(speeds->current, 0u);
    }
}

TEST(IsoImageMount, SpeedsAndTablesOfContents) {
    FsVolumeIsoImage dvd;
    ASSERT_EQ(dvd.Mount(nullptr, nullptr, ImageOptions(API_DVD_R)), kSuccess);
    // 21600 KB/s in 2048-byte sectors, rounded up to whole 75s.
    EXPECT_EQ(dvd.GetSpeedList(nullptr, nullptr)->entries[0].speed, 21600u);
    // 21600 * 1000 / 2048 is 10546.9, and the next multiple of 75 is 141 * 75 = 10575. A KB counts
    // as 1000 bytes here; with 1024 the result would be 10800.
    EXPECT_EQ(dvd.config->topSpeed, 10575u);
    EXPECT_EQ(dvd.config->firstTrack, 0xFFu);   // a blank disc
    EXPECT_EQ(dvd.config->discState, 0u);
    EXPECT_EQ(dvd.GetEndAddress(nullptr), 0u);

    FsVolumeIsoImage cd;
    ASSERT_EQ(cd.Mount(nullptr, nullptr, ImageOptions(API_CD_R)), kSuccess);
    // 9172 * 1000 / 2352 is 3899.7, which rounds up to 52 * 75 = 3900.
    EXPECT_EQ(cd.config->topSpeed, 3900u);   // 9172 KB/s in 2352-byte sectors

    FsVolumeIsoImage ram;
    ASSERT_EQ(ram.Mount(nullptr, nullptr, ImageOptions(API_DVD_RAM)), kSuccess);
    EXPECT_EQ(ram.CurrentMediumType(), 20u);
    // This medium is not presented as blank: before any recording it shows a first track and a
    // disc state of 1, where the DVD-R above reports 0xFF and 0.
    EXPECT_EQ(ram.config->firstTrack, 1u);
    EXPECT_EQ(ram.config->discState, 1u);
    EXPECT_EQ(ram.toc->entries[0].track, 1u);
    EXPECT_EQ(ram.toc->entries[1].blockMode, 34u);
    EXPECT_EQ(ram.toc->entries[1].control, 7u);

    FsVolumeIsoImage plusRw;
    ASSERT_EQ(plusRw.Mount(nullptr, nullptr, ImageOptions(API_DVD_PLUS_RW)), kSuccess);
    EXPECT_EQ(plusRw.CurrentMediumType(), 14u);
    // Nothing has been recorded, yet the end address is 0x36000 (221184) and not 0 as on the
    // DVD-R.
    EXPECT_EQ(plusRw.GetEndAddress(nullptr), 0x36000u);
}

TEST(IsoImageMount, MountingTwiceAndLongNames) {
    FsVolumeIsoImage image;
    ASSERT_EQ(image.Mount(nullptr, nullptr, ImageOptions(API_DVD_R)), kSuccess);
    MessageCapture capture;
    // The refused second mount must leave the first untouched, so the medium type below is still
    // 11 and not that of a CD.
    EXPECT_EQ(image.Mount(nullptr, nullptr, ImageOptions(API_CD_R)), kAlreadyMounted);
    EXPECT_TRUE(capture.Contains(1025, "Image has already been mounted"));
    EXPECT_EQ(image.CurrentMediumType(), 11u);
    EXPECT_EQ(image.Unmount(nullptr), kSuccess);
    EXPECT_FALSE(image.IsMounted());
    EXPECT_EQ(image.Check(nullptr), kNotMounted);

    const std::string name(1024, 'a');
    EXPECT_EQ(image.Mount(nullptr, name.c_str(), ImageOptions(API_DVD_R)), kBadFileName);
    EXPECT_FALSE(image.IsMounted());

    ScratchDir dir;
    const std::string missingFolder = dir.File("no/such/folder/image.iso");
    // The folder is checked on mounting, not first when a recording starts. A failed mount leaves
    // the image unmounted, so another attempt is possible.
    EXPECT_EQ(image.Mount(nullptr, missingFolder.c_str(), ImageOptions(API_DVD_R)), kFileNotFound);
    EXPECT_TRUE(capture.Contains(1200, "image.iso"));
    EXPECT_FALSE(image.IsMounted());
}

TEST(IsoImageSlots, LayerInformation) {
    // The first word is the number of layers and the last two are sector counts. On API_DVD_R_DL
    // both are 4171712 / 2 = 2085856; on API_DVD_PLUS_R_DL the third is 0x40000 and differs from
    // the fourth. With one layer both equal the whole capacity, 2298496.
    const struct {
        uint32_t api;
        uint32_t words[4];
    } cases[] = {
        {API_DVD_R_DL, {2, 1, 4171712 / 2, 4171712 / 2}},
        {API_DVD_PLUS_R_DL, {2, 1, 0x40000, 4173824 / 2}},
        {API_DVD_R, {1, 0, 2298496, 2298496}},
    };
    for (const auto& c : cases) {
        FsVolumeIsoImage image;
        ASSERT_EQ(image.Mount(nullptr, nullptr, ImageOptions(c.api)), kSuccess);
        uint32_t words[4] = {};
        DevStatus status = 1;
        ASSERT_TRUE(image.GetDmdi(nullptr, DMDI_LAYER_BOUNDARY, words, sizeof words, 0, 0, &status));
        EXPECT_EQ(std::vector<uint32_t>(words, words + 4), std::vector<uint32_t>(c.words, c.words + 4));
        uint8_t other[12];
        // A request the image has no answer for fails with a status instead of returning made-up
        // data.
        EXPECT_FALSE(image.GetDmdi(nullptr, DMDI_BOOK_TYPE, other, sizeof other, 0, 0, &status));
        EXPECT_EQ(status, uint32_t{DEV_NOT_SUPPORTED});
    }
}

TEST(IsoImageSlots, WhatAnImageCannotDo) {
    FsVolumeIsoImage image;
    DevStatus status = 0;
    uint32_t address = 0;
    // Not mounted: 3859 (unknown drive); mounted: 3862 (not supported).
    for (const DevStatus expected : {uint32_t{DEV_UNKNOWN_DRIVE}, uint32_t{DEV_NOT_SUPPORTED}}) {
        EXPECT_FALSE(image.IncOpenTrack(nullptr, 1, &status));
        EXPECT_EQ(status, expected);
        EXPECT_EQ(image.IncGetParam(nullptr, &status), nullptr);
        EXPECT_EQ(image.IncWrite(nullptr, &address, nullptr, 0, &status), 0xFFFFFFFFu);
        EXPECT_FALSE(image.IncFlush(nullptr, 1, &status));
        EXPECT_FALSE(image.IncCloseTrack(nullptr, &status));
        EXPECT_FALSE(image.Erase(nullptr, 0, 0, &status));
        EXPECT_FALSE(image.FinaliseSession(nullptr, 0, 0, nullptr, &status));
        EXPECT_EQ(image.GetRmdDiscStatus(nullptr, &status), -1);
        EXPECT_EQ(status, expected);
        if (!image.IsMounted()) {
            ASSERT_EQ(image.Mount(nullptr, nullptr, ImageOptions(API_DVD_RAM)), kSuccess);
        }
    }
    EXPECT_EQ(image.IsIncrementalSession(), 0u);
    EXPECT_EQ(image.GetRecOption1(), 1u);
    EXPECT_EQ(image.GetAddrOption(), 1u);
    EXPECT_EQ(image.GetBookType(), 0u);
    // Without a file there is nothing to record into.
    EXPECT_FALSE(image.LockForRecording(nullptr, &status));
    EXPECT_EQ(status, uint32_t{DEV_NOT_LOCKED});
    // WrData needs the lock that was just refused, so it fails with the same status.
    EXPECT_EQ(image.WrData(nullptr, nullptr, 2048, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, uint32_t{DEV_NOT_LOCKED});
}

TEST(IsoImageSlots, SessionOfOneTrack) {
    // WrSetSession rewrites the caller's block to what can be recorded. A length of 100 becomes
    // 300 on API_CD_R, 112 (7 * 16) on API_DVD_RAM and 128 (4 * 32) on API_BD_RE, but stays 100 on
    // API_DVD_R. Only the CD gets a pre-gap.
    const struct {
        uint32_t api;
        uint32_t length;
        uint32_t expectedLength;
        uint32_t preGap;
    } cases[] = {
        {API_CD_R, 100, 300, 150},
        {API_DVD_R, 100, 100, 0},
        {API_DVD_RAM, 100, 112, 0},
        {API_BD_RE, 100, 128, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        FsVolumeIsoImage image;
        ASSERT_EQ(image.Mount(nullptr, nullptr, ImageOptions(c.api)), kSuccess);
        SessionBlock block;
        block.SetDefaults();
        block.closing = SESSION_CLOSE_DISC;
        block.tracks[0].length = c.length;
        block.tracks[0].postGap = 2;
        // The start, the track number and the high bits of the mode word are values the image has
        // to replace: they come back as 0, 1 and plain mode 1.
        block.tracks[0].start = 77;
        block.tracks[0].trackNumber = 5;
        block.tracks[0].modeWord = 1 | 0xE00000u;
        DevStatus status = 1;
        ASSERT_TRUE(image.WrSetSession(nullptr, &block, &status));
        EXPECT_EQ(block.discAtOnce, 0xFFu);
        EXPECT_EQ(block.tracks[0].trackNumber, 1u);
        EXPECT_EQ(block.tracks[0].start, 0u);
        EXPECT_EQ(block.tracks[0].length, c.expectedLength);
        EXPECT_EQ(block.tracks[0].preGap, c.preGap);
        EXPECT_EQ(block.tracks[0].modeWord, 1u);
        // The post-gap of 2 counts towards the session but the pre-gap does not: 300 + 2 = 302 on
        // API_CD_R, with the 150 left out.
        EXPECT_EQ(block.sessionLength, c.expectedLength + 2);
        EXPECT_EQ(block.freeBlocks, image.GetWritableCapacity(nullptr));
        SessionBlock back;
        ASSERT_TRUE(image.WrGetSession(nullptr, &back, &status));
        // The session read back is compared byte by byte with the corrected block, not with the
        // values first passed in.
        EXPECT_EQ(memcmp(&back, &block, sizeof block), 0);

        block.trackCount = 2;
        EXPECT_FALSE(image.WrSetSession(nullptr, &block, &status));
        EXPECT_EQ(status, uint32_t{DEV_NOT_SUPPORTED});
        // The track count is put back so that the open session is the only cause left for the
        // second refusal.
        block.trackCount = 1;
        block.closing = SESSION_LEAVE_OPEN;
        EXPECT_FALSE(image.WrSetSession(nullptr, &block, &status));
    }
}

TEST(IsoImageSlots, FormattingChangesTheCapacity) {
    FsVolumeIsoImage rw;
    ASSERT_EQ(rw.Mount(nullptr, nullptr, ImageOptions(6)), kSuccess);   // DVD-RW
    EXPECT_EQ(rw.GetWritableCapacity(nullptr), 0x231280u);
    rw.SetFormatDisc(1);
    // 0x231280 - 0x231020 is 0x260, the same 608 sectors that the mounting table takes off for
    // type 15.
    EXPECT_EQ(rw.GetWritableCapacity(nullptr), 0x231020u);
    rw.SetFormatDisc(0);
    EXPECT_EQ(rw.GetWritableCapacity(nullptr), 0x231280u);

    FsVolumeIsoImage bd;
    ASSERT_EQ(bd.Mount(nullptr, nullptr, ImageOptions(API_BD_RE, 0x3A0C80)), kSuccess);
    bd.SetFormatDisc(1);
    // Formatting costs 0x20000 sectors here, 256 MiB at 2048 bytes each. Switching it off brings
    // the full value back, so the loss must not add up over repeated calls.
    EXPECT_EQ(bd.GetWritableCapacity(nullptr), 0x380C80u);
    bd.SetFormatDisc(0);
    EXPECT_EQ(bd.GetWritableCapacity(nullptr), 0x3A0C80u);
    EXPECT_EQ(bd.GetFormatDisc(), 0u);
}

// ---- writing the file -----------------------------------------------------------------

// Pieces of data and holes (a null piece) straight into the image: gathered,
// held back behind write boundaries or written out, the file must hold each
// piece at its place and zeros in the holes.
TEST(IsoImageWriting, PiecesLandInPlaceHoweverTheyAreGathered) {
    // 38912 bytes are 19 sectors, so the large pieces behind them start off the 65536-byte
    // boundaries. 700 pieces of 2048 come to 1433600 bytes. 1040000 + 8000 ends 576 bytes below 1
    // MiB, and the next 500000 run past it. The final hole of 10 bytes must still lengthen the
    // file.
    const struct {
        const char* what;
        std::vector<int64_t> pieces;   // a negative length is a hole of that many bytes
    } cases[] = {
        {"large pieces behind an unaligned start", {38912, 262144, 262144, 262144, 100000}},
        {"small pieces past the gathering room", std::vector<int64_t>(700, 2048)},
        {"pieces on the boundaries", {65536, 65536, 131072, 65537, 65535, 65536}},
        {"a piece just over the gathered size", {65537, 2048, 65537, 1}},
        {"holes between runs", {2048, -6144, 300000, -65536, 4096, -2048, 262144, -10}},
        {"gathered close to full, then a large piece", {1040000, 8000, 500000, 2048}},
        {"nothing but a hole", {-131072}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir.File("pieces.iso");
        FsVolumeIsoImage image;
        ASSERT_EQ(image.Mount(nullptr, path.c_str(), ImageOptions(API_DVD_R)), kSuccess);
        DevStatus status = 0;
        ASSERT_TRUE(image.LockForRecording(nullptr, &status));
        std::string expected;
        uint32_t seed = 1;
        for (const int64_t piece : c.pieces) {
            const size_t length = static_cast<size_t>(piece < 0 ? -piece : piece);
            // Each data piece gets its own seed, so two pieces of equal length that were swapped
            // or written twice would be noticed.
            const std::string bytes = piece < 0 ? std::string(length, '\0') : RandomBytes(length, seed++);
            const void* buffer = piece < 0 ? nullptr : bytes.data();
            // WrData answers with the number of bytes taken, and a hole counts as fully as data
            // does.
            ASSERT_EQ(image.WrData(nullptr, buffer, static_cast<uint32_t>(length), &status), length);
            expected += bytes;
        }
        // Held-back pieces may still be in memory here, so the file is read only after WrEnd, the
        // unlock and the unmount.
        ASSERT_TRUE(image.WrEnd(nullptr, &status));
        ASSERT_TRUE(image.UnlockFromRecording(nullptr, &status));
        ASSERT_EQ(image.Unmount(nullptr), kSuccess);
        const std::string written = ReadWholeFile(path);
        ASSERT_EQ(written.size(), expected.size());
        // Comparing inside EXPECT_TRUE keeps gtest from printing both contents, over a megabyte
        // each in some cases, on a failure.
        EXPECT_TRUE(written == expected);
    }
}

// ---- recordings --------------------------------------------------------------------

// A zone of host files, a header, a reserved gap and a trailing object at a
// fixed place; the image must be the files laid end to end at their offsets.
class IsoRecording : public testing::Test {
protected:
    // Entry i of contents belongs to entry i of files, and Expected() relies on that; a test that
    // adds files for another recorder clears both first. The zone gets a raw pointer, while the
    // files vector owns the object.
    void AddFiles(IsoRecorder& recorder, const std::vector<size_t>& sizes) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = dir.File("source" + std::to_string(i));
            contents.push_back(RandomBytes(sizes[i], static_cast<uint32_t>(i + 1)));
            ASSERT_TRUE(WriteWholeFile(path, contents.back()));
            files.push_back(std::make_unique<FileData>(path, sizes[i]));
            ASSERT_EQ(recorder.zone->AddData(files.back().get()), kSuccess);
        }
    }

    // The image as this test builds it from the layout.
    std::string Expected(const IsoRecorder& recorder) const {
        // The offsets come from the layout, so the result is meaningful only once that has run.
        // Starting from zeros brings holes, the padding behind partly filled sectors and the
        // aligned end of the zone into the comparison.
        std::string image(static_cast<size_t>(recorder.zone->Length() * kSector), '\0');
        for (size_t i = 0; i < files.size(); ++i)
            image.replace(static_cast<size_t>(files[i]->Offset()), contents[i].size(), contents[i]);
        for (const TestData* data : fills)
            image.replace(static_cast<size_t>(data->Offset()), static_cast<size_t>(data->GetRecLength()),
                          static_cast<size_t>(data->GetRecLength()), static_cast<char>(data->fill));
        return image;
    }

public:
    // What the folder holds besides the sources: the image and anything left behind.
    std::vector<std::string> Others() const {
        // Leaves out the sources and the two names used for bad ones, so a stray temporary file
        // shows up as an extra entry. It is public because TargetWatch calls it from outside the
        // class.
        std::vector<std::string> others;
        for (const std::string& name : FolderEntries(dir.path())) {
            if (name.rfind("source", 0) != 0 && name != "missing" && name != "short")
                others.push_back(name);
        }
        return others;
    }

protected:
    ScratchDir dir;
    // Built from the scratch folder, which therefore has to stay declared above it.
    std::string path = dir.File("volume.iso");
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<FileData>> files;
    std::vector<TestData*> fills;
};

TEST_F(IsoRecording, HostFilesLandAtTheirOffsets) {
    for (const uint32_t type : {API_DVD_R, API_CD_R, API_DVD_RAM, API_BD_RE, 44u, API_DVD_PLUS_RW}) {
        SCOPED_TRACE(type);
        IsoRecorder recorder;
        contents.clear();
        files.clear();
        // These pointers lead to locals of the previous pass, which are gone by now.
        fills.clear();
        TestData header(16 * kSector, 10);
        header.fill = 0x11;
        fills.push_back(&header);
        ASSERT_EQ(recorder.zone->AddData(&header), kSuccess);
        // The sizes include an empty file, a single byte, exactly one sector, a length that fills
        // no whole number of sectors, and 1 MiB.
        AddFiles(recorder, {0, 1, 5000, 2048, 300001, 1 << 20, 77});
        // A reserved run of 3000 sectors, then a fixed object behind a hole.
        FsVolumeZoneGap gap(false);
        gap.SetSize(3000 * kSector);
        ASSERT_EQ(recorder.zone->AddData(&gap), kSuccess);
        TestData trailer(kSector, 0xF0000000u);
        trailer.fill = 0x22;
        trailer.SetFlags(ZD_FIXED);
        // The header, the files and the gap take about 3700 sectors together, so sector 8000 lies
        // well behind them and the image has to carry the hole as zeros.
        trailer.SetOffset(8000 * kSector);
        fills.push_back(&trailer);
        ASSERT_EQ(recorder.zone->AddData(&trailer), kSuccess);

        ASSERT_EQ(recorder.Mount(path, type), kSuccess);
        ASSERT_EQ(recorder.Record(), kSuccess);
        // The trailer ends at sector 8001, which 16 does not divide, so on API_DVD_R the zone has
        // to grow to at least 8016. The alignment of API_CD_R is 1 and asks for no padding.
        EXPECT_EQ(recorder.zone->Length() % recorder.image.Alignment(), 0u);
        const std::string image = ReadWholeFile(path);
        ASSERT_EQ(image.size(), recorder.zone->Length() * kSector);
        EXPECT_TRUE(image == Expected(recorder));
        // The recorder's zone starts at sector 0, so its end address and the number of sectors to
        // write are the same.
        EXPECT_EQ(recorder.space.endAddress, recorder.zone->Length());
        EXPECT_EQ(recorder.space.sectorsToWrite, recorder.zone->Length());
    }
}

TEST_F(IsoRecording, TheTargetIsLeftAloneUntilTheRecordingStarts) {
    const std::string old = "the previous image";
    ASSERT_TRUE(WriteWholeFile(path, old));
    {
        // Mounted and laid out, never recorded.
        IsoRecorder recorder;
        AddFiles(recorder, {10000});
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        ASSERT_EQ(recorder.Layout(true), kSuccess);
        EXPECT_EQ(ReadWholeFile(path), old);
        EXPECT_EQ(recorder.image.Unmount(nullptr), kSuccess);
        EXPECT_EQ(ReadWholeFile(path), old);
    }
    // The file objects go only after the block above has ended, because the zone of its recorder
    // refers to them.
    files.clear();
    contents.clear();
    {
        // A volume that does not fit is refused by the space check.
        IsoRecorder recorder;
        AddFiles(recorder, {100 * kSector});
        // The data alone take 100 sectors and the disc is given 50, so the recording has to fail
        // before anything is written.
        ASSERT_EQ(recorder.Mount(path, API_DVD_R, 50), kSuccess);
        EXPECT_EQ(recorder.Record(), kDoesNotFit);
        EXPECT_EQ(ReadWholeFile(path), old);
    }
    files.clear();
    contents.clear();
    {
        // Nothing takes a new target's name for a recording that never ran,
        // and nothing of it stays behind.
        const std::string fresh = dir.File("fresh.iso");
        IsoRecorder recorder;
        ASSERT_EQ(recorder.Mount(fresh), kSuccess);
        EXPECT_FALSE(PathExists(fresh));
        EXPECT_EQ(recorder.image.Unmount(nullptr), kSuccess);
        EXPECT_FALSE(PathExists(fresh));
        EXPECT_EQ(Others(), std::vector<std::string>{"volume.iso"});
    }
    {
        // A recording replaces the old contents, however long they were.
        ASSERT_TRUE(WriteWholeFile(path, std::string(3 << 20, 'x')));
        IsoRecorder recorder;
        AddFiles(recorder, {5000});
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        ASSERT_EQ(recorder.Record(), kSuccess);
        EXPECT_TRUE(ReadWholeFile(path) == Expected(recorder));
        EXPECT_EQ(Others(), std::vector<std::string>{"volume.iso"});
    }
}

TEST_F(IsoRecording, CancelLeavesNoImage) {
    // The first pass has no target and must leave none; the second puts an old image in place
    // beforehand.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        if (existing) {
            ASSERT_TRUE(WriteWholeFile(path, "old"));
        }
        files.clear();
        contents.clear();
        IsoRecorder recorder;
        // Two files of 6 MiB keep the recording running long enough for the cancel to arrive in
        // the middle.
        AddFiles(recorder, {6 << 20, 6 << 20});
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        CancelAfter cancel(2);
        EXPECT_EQ(recorder.Record(), kCancelled);
        // A count above 2 shows that the recording was under way and reporting when it was
        // cancelled, rather than refused at the start.
        EXPECT_GT(CancelAfter::seen, 2u);
        // An existing image is replaced only by a complete one.
        EXPECT_EQ(PathExists(path), existing);
        if (existing) {
            EXPECT_EQ(ReadWholeFile(path), "old");
        }
        EXPECT_EQ(Others(), existing ? std::vector<std::string>{"volume.iso"} : std::vector<std::string>{});
    }
}

// Watches the folder while the recording runs: what the target holds and what
// lies beside it.
struct TargetWatch {
    explicit TargetWatch(const IsoRecording* test) {
        // The callback is a plain function without a context, so the test and the result are held
        // in statics, set before it is registered. That allows one watch at a time, and it lets
        // the test read the list after the watch has ended.
        self = test;
        seen.clear();
        MsgRegisterThreadStatFunc(&Routine);
    }
    ~TargetWatch() { MsgRegisterThreadStatFunc(nullptr); }
    static uint32_t Routine(const MsgStatusEvent* event) {
        // Once the list holds entries, later events are ignored, so it shows the folder as it was
        // at the first position report.
        if (event->code == MSG_EVENT_SETPOS && seen.empty())
            seen = self->Others();
        // With 0 the recording goes on and ends normally.
        return 0;
    }
    inline static const IsoRecording* self = nullptr;
    inline static std::vector<std::string> seen;
};

TEST_F(IsoRecording, AnImageIsWrittenBesideTheTargetAndTakesItsNameWhenComplete) {
    ASSERT_TRUE(WriteWholeFile(path, "old"));
    IsoRecorder recorder;
    AddFiles(recorder, {3 << 20});
    ASSERT_EQ(recorder.Mount(path), kSuccess);
    {
        TargetWatch watch(this);
        ASSERT_EQ(recorder.Record(), kSuccess);
    }
    // While it was written: the old image, and one file beside it in the same folder.
    ASSERT_EQ(TargetWatch::seen.size(), 2u);
    // The target is expected first in the list; the other name only has to begin with it, and its
    // ending is not fixed here.
    EXPECT_EQ(TargetWatch::seen[0], "volume.iso");
    EXPECT_EQ(TargetWatch::seen[1].rfind("volume.iso", 0), 0u) << TargetWatch::seen[1];
    EXPECT_TRUE(ReadWholeFile(path) == Expected(recorder));
    EXPECT_EQ(Others(), std::vector<std::string>{"volume.iso"});
}

TEST_F(IsoRecording, UnreadableSourcesAnswer405WithZerosOr_TheOpenErrorWhenStrict) {
    IsoRecorder recorder;
    AddFiles(recorder, {5000, 70000});
    // A missing file, and one shorter than its object.
    FileData missing(dir.File("missing"), 9000);
    ASSERT_EQ(recorder.zone->AddData(&missing), kSuccess);
    const std::string shortPath = dir.File("short");
    ASSERT_TRUE(WriteWholeFile(shortPath, std::string(1000, 'S')));
    FileData truncated(shortPath, 600000);
    ASSERT_EQ(recorder.zone->AddData(&truncated), kSuccess);
    ASSERT_TRUE(WriteWholeFile(path, "old"));
    ASSERT_EQ(recorder.Mount(path), kSuccess);
    MessageCapture capture;
    // The missing file does not stop the recording: zeros replace it and the next source is still
    // tried, which is why both messages appear. The failure is kept and answered at the end.
    EXPECT_EQ(recorder.Record(), kFileTooShort);
    EXPECT_TRUE(capture.Contains(1202, "missing"));
    EXPECT_TRUE(capture.Contains(1204, "short"));
    // An image with zeros where sources failed is no image: the old one stays.
    EXPECT_EQ(ReadWholeFile(path), "old");
    EXPECT_EQ(Others(), std::vector<std::string>{"volume.iso"});
    // Removed so that PathExists() below can tell whether the strict recording left a file of its
    // own.
    ASSERT_EQ(remove(path.c_str()), 0);

    IsoRecorder strict;
    files.clear();
    contents.clear();
    AddFiles(strict, {5000});
    FileData strictMissing(dir.File("missing"), 9000, true);
    ASSERT_EQ(strict.zone->AddData(&strictMissing), kSuccess);
    ASSERT_EQ(strict.Mount(path), kSuccess);
    // A strict source passes its own open error on as the result, instead of the kFileTooShort
    // that the recording above ended with.
    EXPECT_EQ(strict.Record(), kFileNotFound);
    EXPECT_FALSE(PathExists(path));
}

// The recording's answer names why the first failing source could not be read.
TEST_F(IsoRecording, ASourceThatMayNotBeReadAnswersAccessDenied) {
    // The row without a folder has to come first, because the folder made for the second stays in
    // the scratch folder under the same name.
    const struct {
        const char* what;
        bool folder;   // a folder stands where the file was: it can be opened by nobody as a file
        ResultCode result;
    } cases[] = {
        {"a source gone", false, kFileTooShort},
        {"a folder in its place", true, kAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.clear();
        contents.clear();
        IsoRecorder recorder;
        AddFiles(recorder, {5000});
        const std::string gone = dir.File("missing");
        if (c.folder) {
            ASSERT_TRUE(MakeFolder(gone));
        }
        FileData unreadable(gone, 9000);
        ASSERT_EQ(recorder.zone->AddData(&unreadable), kSuccess);
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        MessageCapture capture;
        // Both rows log message 1202 for the same name, so only the result tells the two causes
        // apart.
        EXPECT_EQ(recorder.Record(), c.result);
        EXPECT_TRUE(capture.Contains(1202, "missing"));
        EXPECT_FALSE(PathExists(path));
    }
}

// File-layer failures of the image's writes: a write that takes the bytes
// written past the limit fails with the write error; a commit fails with the
// commit error (0: no failure).
struct IsoFileFault {
    // No total can exceed a limit with all bits set, so by default the writes pass.
    uint64_t writeLimit = ~uint64_t{0};
    uint32_t writeError = 0;
    uint32_t commitError = 0;
};
// Globals, because IsoFileRule is a plain function that has no context of its own.
IsoFileFault g_isoFault;
uint64_t g_isoWritten = 0;

uint32_t IsoFileRule(const FaultSite& site) {
    if (site.kind != FaultKind::kFile)
        return 0;
    if (strcmp(site.operation, "write") == 0) {
        // The write's size is added before the comparison, so the write that crosses the limit is
        // the one that fails: with a limit of 1 MiB, a total of exactly 1048576 bytes still
        // passes. Later writes fail too, since the total does not fall until Arm() resets it.
        g_isoWritten += site.count;
        return g_isoWritten > g_isoFault.writeLimit ? g_isoFault.writeError : 0;
    }
    return strcmp(site.operation, "commit") == 0 ? g_isoFault.commitError : 0;
}

class IsoFileFaults : public IsoRecording {
protected:
    // Clears the rule even when an ASSERT ends a test early, and does so before the base class and
    // its scratch folder are torn down.
    ~IsoFileFaults() override { FaultReset(); }
    // Called after the sources are written and the image is mounted, so that the count starts with
    // the recording. The state is set before the rule that reads it.
    void Arm(const IsoFileFault& fault) {
        g_isoFault = fault;
        g_isoWritten = 0;
        FaultSetRule(IsoFileRule);
    }
};

TEST_F(IsoFileFaults, AFullDiskFailsTheRecording) {
    // Error 28 gives 408 whether it comes from a write or from the commit, 5 gives 407, and 27
    // falls back to 206. The limit of the second row is one byte below the 4 MiB source, so the
    // write that reaches the last byte of the source fails.
    const struct {
        const char* what;
        IsoFileFault faults;
        ResultCode result;
    } cases[] = {
        {"a write runs out of space", {1 << 20, 28, 0}, 408},
        {"the last write runs out of space", {(4 << 20) - 1, 28, 0}, 408},
        {"the commit runs out of space", {~uint64_t{0}, 0, 28}, 408},
        {"an input/output error on commit", {~uint64_t{0}, 0, 5}, 407},
        {"an error without a result of its own", {1 << 20, 27, 0}, 206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.clear();
        contents.clear();
        IsoRecorder recorder;
        AddFiles(recorder, {4 << 20});
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        Arm(c.faults);
        MessageCapture capture;
        EXPECT_EQ(recorder.Record(), c.result);
        // A failure is reported once for each recording; whatever fails after the first error must
        // not add messages.
        EXPECT_EQ(capture.Count(1206), 1u);
        EXPECT_FALSE(PathExists(path));
        EXPECT_EQ(Others(), std::vector<std::string>{});
        FaultReset();
    }
}

TEST_F(IsoFileFaults, AFailedRecordingLeavesAnExistingImageAsItWas) {
    const struct {
        const char* what;
        IsoFileFault faults;
        ResultCode result;
    } cases[] = {
        {"a write runs out of space", {1 << 20, 28, 0}, kDiskFull},
        {"the commit runs out of space", {~uint64_t{0}, 0, 28}, kDiskFull},
        {"an input/output error on commit", {~uint64_t{0}, 0, 5}, kIoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteWholeFile(path, "the previous image"));
        files.clear();
        contents.clear();
        IsoRecorder recorder;
        AddFiles(recorder, {4 << 20});
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        Arm(c.faults);
        MessageCapture capture;
        EXPECT_EQ(recorder.Record(), c.result);
        EXPECT_EQ(ReadWholeFile(path), "the previous image");
        EXPECT_EQ(Others(), std::vector<std::string>{"volume.iso"});
        // Without this the next pass would write its old image and its sources under the armed
        // rule.
        FaultReset();
    }
}

// ---- reading back ----------------------------------------------------------------------

struct ReadBack {
    // Receives the blocks read back, with the ReadBack object passed through context. A call may
    // come without a buffer, so the buffer is tested before its bytes are appended. The returned
    // answer steers the reading: 0 goes on, while the two COPY_VERIFY values set below end it.
    static uint32_t Collect(CopyVerifyBlock* block, uint32_t* endMark) {
        ReadBack* self = static_cast<ReadBack*>(block->context);
        if (block->buffer != nullptr)
            self->data.append(static_cast<const char*>(block->buffer), block->bytes);
        self->addresses.push_back(block->address);
        self->ends += *endMark != 0 ? 1 : 0;
        return self->answer;
    }
    std::string data;
    std::vector<uint32_t> addresses;
    uint32_t ends = 0;
    uint32_t answer = 0;
};

TEST_F(IsoRecording, TheImageIsReadBackForVerification) {
    IsoRecorder recorder;
    AddFiles(recorder, {600000});
    ASSERT_EQ(recorder.Mount(path), kSuccess);
    // Write() needs the offsets that the layout assigns, so the layout comes first.
    ASSERT_EQ(recorder.Layout(true), kSuccess);
    ASSERT_EQ(recorder.volume.Write(nullptr, &recorder.image, nullptr), kSuccess);
    // The recording answered; the image stays mounted and can be read back.
    CopyVerifyParams params = {};
    params.words[1] = 1;
    ReadBack back;
    CopyVerifyBlock block = {};
    block.length = sizeof block;
    block.context = &back;
    block.function = &ReadBack::Collect;
    ASSERT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kSuccess);
    EXPECT_TRUE(back.data == ReadWholeFile(path));
    // 600000 bytes take at least 293 sectors and are read in blocks of 128, so the third block
    // starts at 256. The end mark comes with one of these calls, not with a fourth.
    EXPECT_EQ(back.addresses, (std::vector<uint32_t>{0, 128, 256}));
    EXPECT_EQ(back.ends, 1u);

    // Assigning a fresh value empties the object but keeps its address, so block.context still
    // points to it.
    back = ReadBack{};
    back.answer = COPY_VERIFY_WRONG_DATA;
    EXPECT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kVerifyMismatch);
    EXPECT_EQ(back.ends, 1u);   // the closing call after the stop
    back = ReadBack{};
    back.answer = COPY_VERIFY_CANCELLED;
    EXPECT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kCancelled);

    params.words[2] = 1;   // track 2 does not exist
    MessageCapture capture;
    EXPECT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal track selected"));
    // Each bad value is put back before the next is tried, so that one refusal cannot hide
    // another.
    params.words[2] = 0;
    params.words[COPY_VERIFY_RAW_FORM2] = 1;
    EXPECT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kInternalError);
    params.words[COPY_VERIFY_RAW_FORM2] = 0;
    // length states the size of the block itself; 20 is refused as a bad parameter, unlike the two
    // internal errors above.
    block.length = 20;
    EXPECT_EQ(recorder.image.CpyVerifyTracks(nullptr, &params, &block), kBadParameter);
    // Reading back holds the file: no further recording on this mount.
    EXPECT_FALSE(recorder.image.LockForRecording(nullptr, nullptr));
    EXPECT_EQ(recorder.image.CpyClose(nullptr), kSuccess);
}

// The record sequence verifies zone by zone through the verifier it makes.
struct CountingVerifier final : FsZoneVerifier {
    bool IsActive() const override { return false; }
    [[nodiscard]] ResultCode VerifyData(void*, const void*, uint32_t) override { return kSuccess; }
    [[nodiscard]] ResultCode VerifySkipToOffset(void*, uint64_t) override { return kSuccess; }
    [[nodiscard]] ResultCode VerifyZone(void* /*ctx*/, FsVolumeZone* /*zone*/) override {
        // Only whole zones are counted; the other two verifying calls accept everything and leave
        // no trace.
        ++zones;
        return answer;
    }
    // Hands over a new object that the engine has to delete. The counters are static so that the
    // test can read them once the object is gone.
    static FsZoneVerifier* Make(FsVolume*) { return new CountingVerifier; }
    inline static int zones = 0;
    inline static ResultCode answer = kSuccess;
    ~CountingVerifier() override { ++deleted; }
    inline static int deleted = 0;
};

TEST_F(IsoRecording, VerificationFollowsWhenAskedFor) {
    FsVolume::SetVerifierFactoryForTesting(&CountingVerifier::Make);
    // The verifier's answer has to become the answer of the whole recording, so 510 comes out of
    // Record() unchanged.
    for (const ResultCode answer : {ResultCode{0}, ResultCode{510}}) {
        files.clear();
        contents.clear();
        IsoRecorder recorder;
        AddFiles(recorder, {5000});
        FsRecOptions options = recorder.volume.recOptions;
        // Mode 1 asks for verification; the other options keep the values the volume already has.
        options.mode = 1;
        ASSERT_EQ(recorder.volume.SetRecOptions(&options), kSuccess);
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        // The counters are static and would otherwise carry the first pass over into the second.
        CountingVerifier::zones = CountingVerifier::deleted = 0;
        CountingVerifier::answer = answer;
        EXPECT_EQ(recorder.Record(), answer);
        EXPECT_EQ(CountingVerifier::zones, 1);
        EXPECT_EQ(CountingVerifier::deleted, 1);
        // A failed verification keeps the image: the recording itself succeeded.
        EXPECT_TRUE(ReadWholeFile(path) == Expected(recorder));
    }
    // The factory is static and would otherwise reach the volumes of later tests.
    FsVolume::SetVerifierFactoryForTesting(nullptr);
}

}  // namespace
