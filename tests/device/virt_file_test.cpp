// The image file: its blocks, their checks, the copies that stand in for each
// other, creating an image, the file access rules and the writers' lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "support/message_capture.h"
#include "support/process.h"
#include "virt_fixtures.h"

namespace {

// Reads four bytes in the machine's own byte order. The memcpy lets the offset fall on an
// unaligned address. There is no bounds check, so offset + 4 must lie within the data.
uint32_t Word(const std::string& data, size_t offset) {
    uint32_t value = 0;
    memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Changes a byte range of both binary copies (or one) and makes their MD5 fit again.
void PatchCopies(const std::string& path, uint32_t offset, const void* bytes, size_t count, bool both = true) {
    // The whole file is read, changed in memory and written back, so no device should have the
    // image open meanwhile. The offset counts from the start of a copy, not from the start of the
    // file.
    std::string data = ReadWholeFile(path);
    for (uint64_t copy : {kImageCopy1Offset, kImageCopy2Offset}) {
        memcpy(&data[copy + offset], bytes, count);
        // The digest is computed after the patch is in place, since it has to cover the new bytes.
        // A table changed this way passes the checksum, so a refusal must come from a check of its
        // contents.
        Md5Buffer(&data[copy + TOC_HASHED_FROM], kImageTocSize - TOC_HASHED_FROM, reinterpret_cast<uint8_t*>(&data[copy + TOC_MD5]));
        // With both set to false the loop ends after copy 1, and copy 2 keeps its old contents and
        // digest.
        if (!both)
            break;
    }
    // A failed ASSERT leaves this helper but not the test that called it, which runs on with the
    // file as it is.
    ASSERT_TRUE(WriteWholeFile(path, data));
}

// Unlike PatchCopies, this leaves the stored MD5 alone, so a changed byte inside a hashed range
// makes the block fail its checksum. The new value must differ from the old one, or nothing is
// damaged.
void PatchByte(const std::string& path, uint64_t offset, uint8_t value) {
    std::string data = ReadWholeFile(path);
    data[offset] = static_cast<char>(value);
    ASSERT_TRUE(WriteWholeFile(path, data));
}

// Every call uses a new device that is gone on return, so the file is read afresh and no handle
// stays behind. The return value of Open is dropped because the callers compare the status.
DevStatus OpenStatus(const std::string& path) {
    auto dev = MakeDevice(path);
    DevStatus status = 0;
    dev->Open(nullptr, &status);
    return status;
}

}  // namespace

TEST(ImageFile, StatusWordsOfTheFileLibrary) {
    // In these rows the result follows from the status. A status ending in FF00 gives the number
    // above it: 0x7FF00 gives 7. One ending in FF02 gives its top byte counted from 0x59 as 601:
    // 0x5B is two further, so 603, and 0x60 is seven further, so 608.
    const struct {
        uint32_t error;
        DevStatus status;
        ResultCode result;
    } cases[] = {
        {0, 0, 0},
        {1, 0x5BFF02, 603}, {6, 0x5BFF02, 603}, {13, 0x5BFF02, 603}, {19, 0x5BFF02, 603}, {30, 0x5BFF02, 603},
        {2, 0x59FF02, 601}, {20, 0x59FF02, 601},
        {4, 0x7FF00, 7},
        {11, 0x1FF00, 1}, {16, 0x1FF00, 1},
        {12, 0x6FF00, 6}, {14, 0x3FF00, 3}, {22, 0x4FF00, 4},
        {24, 0x5EFF02, 606}, {28, 0x5FFF02, 607},
        {5, 0x60FF02, 608}, {27, 0x60FF02, 608},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileErrorToDevError(c.error), c.status) << c.error;
        // The result is mapped from the status just computed, not from the one in the table, so
        // one wrong status can fail both expectations.
        EXPECT_EQ(FsMapError(FileErrorToDevError(c.error)), c.result) << c.error;
    }
}

TEST(ImageFile, ANewImageHoldsItsBlocksAtTheirOffsets) {
    ScratchDir dir;
    const std::string dvd = dir.File("dvd.img");
    const std::string cd = dir.File("cd.img");
    // 77 is not a status the test expects, so a call that forgets to set the status is noticed.
    DevStatus status = 77;
    // The returned device is a temporary that ends with this statement, so it no longer holds the
    // file when the bytes are read below.
    ASSERT_NE(CreateImage(dvd, 11, 0xFFFFFFFFu, &status), nullptr);
    ASSERT_EQ(status, DEV_OK);
    ASSERT_NE(CreateImage(cd, 1, 0xFFFFFFFFu, &status), nullptr);
    ASSERT_EQ(status, DEV_OK);

    const std::string data = ReadWholeFile(dvd);
    ASSERT_EQ(data.size(), kImageDataOffsetV1);   // no track: cut to the data offset
    EXPECT_EQ(data.compare(0, 30, "TABLE OF CONTENTS (TOC) FILE\r\n"), 0);
    EXPECT_NE(data.find("MEDIATYPE 11\r\n"), std::string::npos);
    for (uint64_t copy : {kImageCopy1Offset, kImageCopy2Offset}) {
        // The comparison gives 0 only if the name array is 27 bytes long too, so this pins its
        // length as well as its text.
        EXPECT_EQ(data.compare(copy, 27, std::string(kImageTocName, sizeof kImageTocName)), 0);
        uint8_t digest[16];
        // The digest is worked out here from the file's own bytes instead of asking the device.
        // The stored MD5 must lie outside the hashed range, as storing it would otherwise change
        // what it covers.
        Md5Buffer(data.data() + copy + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, digest);
        EXPECT_EQ(memcmp(digest, data.data() + copy + TOC_MD5, 16), 0);
        EXPECT_EQ(Word(data, copy + TOC_VERSION), 1u);
        // The cast matters: where char is signed, the byte 0xFF would compare as -1.
        EXPECT_EQ(static_cast<uint8_t>(data[copy + TOC_NEVER_LOCKED]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(data[copy + TOC_MEDIUM_TYPE]), 11);
        // The capacity was passed as 0xFFFFFFFF, which stands for "not given", so the medium's own
        // default is stored.
        EXPECT_EQ(Word(data, copy + TOC_CAPACITY), 2298496u);
    }
    const std::string cdData = ReadWholeFile(cd);
    // Medium 1 gets table version 2, whose data starts at another offset than in version 1. The
    // CD-EXT block checked below belongs to this layout.
    ASSERT_EQ(cdData.size(), kImageDataOffsetV2);
    EXPECT_EQ(Word(cdData, kImageCopy1Offset + TOC_VERSION), 2u);
    EXPECT_EQ(Word(cdData, kImageCopy1Offset + TOC_CAPACITY), 359849u);   // 150 blocks less
    EXPECT_EQ(cdData.compare(kImageCdExtOffset, 29, kImageCdExtName), 0);
    uint8_t digest[16];
    // The CD-EXT block has its own MD5 over its own range, so it can be checked, and can fail,
    // apart from the two table copies.
    Md5Buffer(cdData.data() + kImageCdExtOffset + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, digest);
    EXPECT_EQ(memcmp(digest, cdData.data() + kImageCdExtOffset + CDEXT_MD5, 16), 0);
}

TEST(ImageFile, CapacitiesAndRefusalsOfMakeFile) {
    ScratchDir dir;
    const struct {
        DriveMediumType medium;
        // 0xFFFFFFFF picks the default block size. 2048 may be named outright, while 4096 is
        // refused for medium 11.
        uint32_t blockSize;
        // 0xFFFFFFFF asks for the default, but 0xFFFFFFFE is an ordinary number and is refused as
        // too large. A request of 0 is refused although 100 on medium 1 is accepted and stored as
        // 0, so it is the requested value that may not be 0, not the stored one.
        uint32_t capacity;
        DevStatus status;
        // What the table holds can differ from the request. Medium 2 turns 449999 into 449849 (150
        // less), medium 15 raises 1000000 to 1000608, medium 42 stores 7608576 as 7346432 (262144
        // less), and medium 43 keeps 24438784 unchanged.
        uint32_t stored;
    } cases[] = {
        {2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 359849},
        {1, 2048, 100, 0, 0},                 // 150 blocks less, never below 0
        {15, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 2298496},
        {15, 0xFFFFFFFFu, 1000000, 0, 1000608},
        {42, 0xFFFFFFFFu, 7608576, 0, 7346432},
        {43, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 11826176},
        {41, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 12219392},
        {10, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x4FF00, 0},   // read-only medium
        {31, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x4FF00, 0},
        {11, 4096, 0xFFFFFFFFu, 0x4FF00, 0},
        {11, 2048, 0, 0x4FF00, 0},
        // No more than the family's largest medium holds.
        {2, 0xFFFFFFFFu, 449999, 0, 449849},
        {2, 0xFFFFFFFFu, 450000, 0x4FF00, 0},
        {18, 0xFFFFFFFFu, 4173824, 0, 4173824},
        {21, 0xFFFFFFFFu, 0x7FFFFFFF, 0x4FF00, 0},
        {43, 0xFFFFFFFFu, 24438784, 0, 24438784},
        {41, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x4FF00, 0},
    };
    // Numbers the files so that each case gets a fresh path. MakeFile refuses a file that already
    // has contents, so a reused name would fail for the wrong reason.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.File("m" + std::to_string(n++) + ".img");
        auto dev = MakeDevice(path);
        DevStatus status = 77;
        EXPECT_EQ(dev->MakeFile(nullptr, c.medium, c.blockSize, c.capacity, &status), c.status == 0);
        EXPECT_EQ(status, c.status) << int{c.medium};
        if (c.status != 0) {
            // A refused request must leave nothing behind, not even an empty file.
            EXPECT_FALSE(PathExists(path));
            continue;
        }
        // Opening reads the table back from the file, so the capacity and medium below are what
        // was stored, not only what was passed in.
        ASSERT_TRUE(dev->Open(nullptr, &status));
        EXPECT_EQ(dev->NominalCapacity(), c.stored) << int{c.medium};
        EXPECT_EQ(dev->MediumType(), c.medium);
    }
}

TEST(ImageFile, MakeFileTakesOnlyAnEmptyRegularFile) {
    ScratchDir dir;
    const std::string empty = dir.File("empty.img");
    const std::string used = dir.File("used.img");
    ASSERT_TRUE(WriteWholeFile(empty, ""));
    ASSERT_TRUE(WriteWholeFile(used, "x"));
    DevStatus status = 0;
    // The returned device is ignored here and below: the status and the state of the file are what
    // count.
    CreateImage(empty, 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, DEV_OK);
    EXPECT_EQ(OpenStatus(empty), DEV_OK);

    CreateImage(used, 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x58FF02u);
    EXPECT_EQ(FsMapError(status), kImageNotMade);
    // The refused file must keep its contents, so the check for emptiness has to come before
    // anything is written or truncated.
    EXPECT_EQ(ReadWholeFile(used), "x");

    // A directory is no image file, and stays as it is.
    CreateImage(dir.path(), 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x58FF02u);
    EXPECT_TRUE(PathExists(dir.path()));
}

TEST(ImageFile, AFailedMakeFileDeletesOnlyWhatItCreated) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string fresh = dir.File("fresh.img");
    const std::string empty = dir.File("empty.img");
    ASSERT_TRUE(WriteWholeFile(empty, ""));
    // Every write of a table fails: the disc is full.
    SetImageFaultHookForTesting([](const char* operation, uint64_t, uint32_t) -> uint32_t {
        // A nonzero return makes the operation fail with that error number, and 0 lets it go
        // ahead. Opening still works here, so MakeFile gets as far as having a file that it must
        // clean up.
        return strcmp(operation, "write") == 0 ? 28u : 0u;
    });
    DevStatus status = 0;
    CreateImage(fresh, 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x5FFF02u);
    CreateImage(empty, 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x5FFF02u);
    // The hook is not tied to a device, so it stays in force for later tests until it is removed.
    SetImageFaultHookForTesting(nullptr);
    EXPECT_FALSE(PathExists(fresh));
    // The file that was there before must survive and be empty again. Deleting it would remove
    // something MakeFile did not create, and a leftover byte would make the next attempt fail,
    // since a file with contents is refused.
    ASSERT_TRUE(PathExists(empty));
    EXPECT_EQ(ReadWholeFile(empty).size(), 0u);
}

TEST(ImageFile, TwoImagesNeverShareAnIdentity) {
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    auto first = CreateImage(path, 11);
    ASSERT_TRUE(first->Open(nullptr, nullptr));
    uint8_t identity[16];
    // The identity is copied out because making the second image on the same object replaces it.
    memcpy(identity, first->driveAddress, 16);
    first->Close(nullptr, nullptr);
    // The old image has to go first, as MakeFile does not take a file with contents.
    ASSERT_EQ(remove(path.c_str()), 0);
    // The same object, path and (nearly) time: only the random part differs.
    DevStatus status = 0;
    ASSERT_TRUE(first->MakeFile(nullptr, 11, 0xFFFFFFFFu, 0xFFFFFFFFu, &status));
    ASSERT_TRUE(first->Open(nullptr, nullptr));
    EXPECT_NE(memcmp(identity, first->driveAddress, 16), 0);
    uint32_t word = 0;
    memcpy(&word, first->driveAddress, 4);
    // The identity word in the configuration is the first four bytes of the 16-byte identity, in
    // the machine's byte order. The two must stay in step when a new image is made.
    EXPECT_EQ(first->config->identityWord, word);
}

TEST(ImageFile, ADamagedFirstCopyIsReplacedByTheSecond) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    auto dev = CreateImage(path, 11, 100000);
    // The three numbers of a track are its block count, its block mode and the seed of its data.
    // {64, 34, 5} is read back below as Pattern(64, 2048, 5).
    ASSERT_EQ(RecordSession(dev.get(), {{64, 34, 5}}, SESSION_LEAVE_OPEN), DEV_OK);
    // The device is let go before the file is patched from outside, so that it cannot write over
    // the damage or keep older data.
    dev.reset();
    PatchByte(path, kImageCopy1Offset + 600, 0x5A);   // MD5 no longer fits

    auto reader = MakeDevice(path);
    DevStatus status = 0;
    ASSERT_TRUE(reader->Open(nullptr, &status)) << std::hex << status;
    // The track can be known only from copy 2, which shows that recording brings both copies up to
    // date, not just the first.
    EXPECT_EQ(reader->config->lastTrack, 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadAt(reader.get(), 0, 64, &data), DEV_OK);
    EXPECT_EQ(data, Pattern(64, 2048, 5));
    reader.reset();

    // The next change writes copy 1 again.
    auto writer = MakeDevice(path);
    ASSERT_EQ(RecordSession(writer.get(), {{32, 34, 6}}, SESSION_LEAVE_OPEN), DEV_OK);
    writer.reset();
    const std::string file = ReadWholeFile(path);
    // Comparing the two blocks byte for byte shows that the repaired copy 1 carries the new
    // session too, and not just a digest that fits.
    EXPECT_EQ(file.compare(kImageCopy1Offset, kImageTocSize, file, kImageCopy2Offset, kImageTocSize), 0);
    EXPECT_EQ(OpenStatus(path), DEV_OK);

    // Both damaged: not an image of this recorder.
    PatchByte(path, kImageCopy1Offset + 600, 0x5A);
    PatchByte(path, kImageCopy2Offset + 600, 0x5A);
    // With neither digest fitting there is nothing left to fall back on, and the status is the
    // same as for a file that was never an image.
    status = OpenStatus(path);
    EXPECT_EQ(status, 0x5CFF02u);
    EXPECT_EQ(FsMapError(status), kImageNotOurs);
}

TEST(ImageFile, ShortFilesWrongVersionsAndLargeBlocks) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string shortFile = dir.File("short.img");
    ASSERT_TRUE(WriteWholeFile(shortFile, std::string(100000, 'x')));
    EXPECT_EQ(OpenStatus(shortFile), 0x5CFF02u);

    const std::string path = dir.File("a.img");
    CreateImage(path, 11);
    {
        auto dev = MakeDevice(path);
        ASSERT_TRUE(dev->Open(nullptr, nullptr));
        EXPECT_EQ(dev->TocBlockSize(), kImageTocSize);   // found by its MD5 over 8,192 bytes
    }
    const uint32_t three = 3;
    // Both copies are patched, as an intact second copy would otherwise be used in place of the
    // first. The digests fit, so the version number alone leads to a status of its own, apart from
    // "not ours".
    PatchCopies(path, TOC_VERSION, &three, 4);
    EXPECT_EQ(OpenStatus(path), 0x5DFF02u);
    EXPECT_EQ(FsMapError(0x5DFF02u), kImageBadVersion);

    // A block of 32,768 bytes whose MD5 covers all of it.
    CreateImage(dir.File("b.img"), 11);
    std::string data = ReadWholeFile(dir.File("b.img"));
    // Only copy 1 gets the digest over the large size; copy 2 keeps the one over 8,192 bytes. The
    // expected size below therefore also shows that a copy 1 that fits at the large size is
    // preferred to copy 2.
    Md5Buffer(&data[kImageCopy1Offset + TOC_HASHED_FROM], kImageTocLargeSize - TOC_HASHED_FROM,
              reinterpret_cast<uint8_t*>(&data[kImageCopy1Offset + TOC_MD5]));
    ASSERT_TRUE(WriteWholeFile(dir.File("b.img"), data));
    auto dev = MakeDevice(dir.File("b.img"));
    DevStatus status = 0;
    ASSERT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
    EXPECT_EQ(dev->TocBlockSize(), kImageTocLargeSize);
}

// A table with the right name and MD5 is still checked: anyone can compute an MD5.
TEST(ImageFile, AForgedTableIsNotOurs) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string source = dir.File("source.img");
    auto dev = CreateImage(source, 1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 1}, {300, 1, 2}}, SESSION_LEAVE_OPEN), DEV_OK);
    dev.reset();
    // The untouched image must open first, or the refusals below would prove nothing.
    ASSERT_EQ(OpenStatus(source), DEV_OK);
    const std::string good = ReadWholeFile(source);

    // Gives an offset within a copy, as PatchCopies wants it. The entries are indexed by the track
    // number itself, so track 1 lies one entry behind TOC_TRACKS and not at it.
    auto entry = [](uint32_t track, uint32_t field) { return TOC_TRACKS + track * kImageTocEntrySize + field; };
    struct Forgery {
        const char* what;
        uint32_t offset;
        // The bytes stand in file order, lowest first: 00 00 01 00 is 65536, far beyond a track of
        // 300 blocks.
        std::vector<uint8_t> bytes;
    };
    const Forgery forgeries[] = {
        {"last track 100", TOC_LAST_TRACK, {100}},
        {"first track above the last", TOC_FIRST_TRACK, {3}},
        {"first track 0 with tracks", TOC_FIRST_TRACK, {0}},
        {"block size 0", TOC_BLOCK_SIZE, {0, 0}},
        {"unknown medium", TOC_MEDIUM_TYPE, {99}},
        {"block mode 0", entry(2, 4), {0}},
        {"block mode 37", entry(1, 4), {37}},
        {"state 9", entry(1, 3), {9}},
        {"track number not its own", entry(2, 1), {7}},
        {"session 0", entry(1, 0), {0}},
        {"starts going back", entry(2, 8), {0, 0, 0, 0}},
        {"track beyond 2^32 blocks", entry(2, 24), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"written end beyond the track", entry(1, 32), {0x00, 0x00, 0x01, 0x00}},
        {"first written beyond the track", entry(1, 28), {0x00, 0x00, 0x01, 0x00}},
        {"last session below the first", TOC_FIRST_SESSION, {2}},
    };
    for (const Forgery& forgery : forgeries) {
        // Starting from the good file each time keeps the forgeries apart, so a refusal belongs to
        // the one named in the message.
        ASSERT_TRUE(WriteWholeFile(source, good));
        PatchCopies(source, forgery.offset, forgery.bytes.data(), forgery.bytes.size());
        EXPECT_EQ(OpenStatus(source), 0x5CFF02u) << forgery.what;
    }

    // The CD-EXT block's pack count, with its MD5 made to fit.
    std::string data = good;
    const uint32_t packs = 4000;   // 72,000 bytes of 18-byte packs: more than the block holds
    memcpy(&data[kImageCdExtOffset + CDEXT_PACK_COUNT], &packs, 4);
    // The digest is refitted after the count is changed. With a wrong digest the block would just
    // be reported as damaged and the image would still open, so the pack count would not be
    // tested.
    Md5Buffer(&data[kImageCdExtOffset + CDEXT_HASHED_FROM], kImageCdExtSize - CDEXT_HASHED_FROM,
              reinterpret_cast<uint8_t*>(&data[kImageCdExtOffset + CDEXT_MD5]));
    ASSERT_TRUE(WriteWholeFile(source, data));
    EXPECT_EQ(OpenStatus(source), 0x5CFF02u);
    ASSERT_TRUE(WriteWholeFile(source, good));
    // Opening the restored file shows that the refusals came from the patches and not from the
    // file or the path.
    EXPECT_EQ(OpenStatus(source), DEV_OK);
}

// A file cut short behind its tables (a copy that lost its end) has lost data
// that its table claims: it is not taken for an image, wherever the cut lies.
TEST(ImageFile, AFileShorterThanItsTableIsNotOurs) {
    QuickRetries quick;
    ScratchDir dir;
    for (DriveMediumType medium : {DriveMediumType{1}, DriveMediumType{11}}) {
        SCOPED_TRACE(int{medium});
        const std::string path = dir.File("cut" + std::to_string(medium) + ".img");
        auto dev = CreateImage(path, medium, 100000);
        // CD media are recorded here in mode 1 and the others in mode 34. Both use blocks of 2048
        // bytes, so the cut offsets below hold for either.
        const uint8_t mode = medium == 1 ? 1 : 34;
        ASSERT_EQ(RecordSession(dev.get(), {{300, mode, 1}, {200, mode, 2}}, SESSION_LEAVE_OPEN), DEV_OK);
        dev.reset();
        const std::string whole = ReadWholeFile(path);
        const uint64_t dataOffset = medium == 1 ? kImageDataOffsetV2 : kImageDataOffsetV1;
        // The cuts run from the smallest size, through the start of the data and 300 * 2048 =
        // 614,400 bytes into it, to a file that lacks just its last byte. That last cut shows that
        // the check is exact.
        std::vector<uint64_t> cuts = {kImageMinimumSize, dataOffset, dataOffset + 300 * 2048, whole.size() - 1};
        if (medium == 1)
            cuts.push_back(kImageCdExtOffset + kImageCdExtSize / 2);
        for (uint64_t cut : cuts) {
            ASSERT_TRUE(WriteWholeFile(path, whole.substr(0, cut)));
            // A new capture for every cut keeps a message from an earlier cut from counting for
            // this one.
            MessageCapture capture;
            EXPECT_EQ(OpenStatus(path), 0x5CFF02u) << cut;
            // The status is shared with other files that are not images, so the message is what
            // shows that the length was the reason.
            EXPECT_TRUE(capture.Contains(1025, "shorter than its table of contents")) << cut;
        }
        ASSERT_TRUE(WriteWholeFile(path, whole));
        EXPECT_EQ(OpenStatus(path), DEV_OK);
    }
}

// The CD-EXT block is written apart from the table: a writer that stops in it
// leaves the tracks readable.
TEST(ImageFile, ATornCdExtBlockKeepsTheTracks) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string path = dir.File("cd.img");
    auto dev = CreateImage(path, 1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 3}}, SESSION_LEAVE_OPEN), DEV_OK);
    dev.reset();
    // The digest is left unfitted on purpose. A CD-EXT block that fails its MD5 is reported and
    // the image opens, whereas one whose MD5 fits but whose pack count is impossible makes the
    // whole image refused.
    PatchByte(path, kImageCdExtOffset + 700, 0x77);
    MessageCapture capture;
    auto reader = MakeDevice(path);
    DevStatus status = 0;
    ASSERT_TRUE(reader->Open(nullptr, &status)) << std::hex << status;
    EXPECT_TRUE(capture.Contains(1025, "CD-EXT block of the image is damaged"));
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadAt(reader.get(), 0, 300, &data), DEV_OK);
    EXPECT_EQ(data, Pattern(300, 2048, 3));
}

TEST(ImageFile, UnbufferedAccessTakesWholeSectors) {
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    CreateImage(path, 11);
    auto dev = MakeDevice(path);
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    dev->SetUnbufferedForTesting(true);
    uint8_t buffer[1024];
    MessageCapture capture;
    // Each of the three calls breaks one rule: 1000 is not a multiple of 512, 100 bytes is not a
    // whole sector, and the buffer is null.
    EXPECT_EQ(dev->ReadFile(1000, buffer, 512, true), DEV_INTERNAL);
    EXPECT_EQ(dev->ReadFile(1024, buffer, 100, true), DEV_INTERNAL);
    EXPECT_EQ(dev->ReadFile(1024, nullptr, 512, true), DEV_INTERNAL);
    EXPECT_TRUE(capture.Contains(1005, "Illegal parameter in VirtDev::ReadFile()"));
    EXPECT_EQ(dev->ReadFile(1024, buffer, 512, true), DEV_OK);
    dev->SetUnbufferedForTesting(false);
    // The offset and length are just as odd as those refused above, which shows that the sector
    // rule belongs to unbuffered access alone.
    EXPECT_EQ(dev->ReadFile(1000, buffer, 100, true), DEV_OK);
    // A read behind the end of the file is outside the image.
    EXPECT_EQ(dev->ReadFile(kImageDataOffsetV1 - 10, buffer, 100, true), DEV_ADDRESS_OUTSIDE);
}

// An interrupted file operation is tried again, not taken as cancelled; access
// denied is waited out, then reported as such.
TEST(ImageFile, InterruptionsAreRetriedAndDenialsWaitedOut) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    CreateImage(path, 11);
    // Static, so that the hook can count without capturing anything. The value is assigned in a
    // statement of its own because a static initializer would run only once, even if the test is
    // repeated in the same process.
    static int interruptions;
    interruptions = 3;
    SetImageFaultHookForTesting([](const char* operation, uint64_t, uint32_t) -> uint32_t {
        if (strcmp(operation, "read") == 0 && interruptions > 0) {
            --interruptions;
            return 4u;
        }
        return 0u;
    });
    EXPECT_EQ(OpenStatus(path), DEV_OK);
    // Zero left means that all three failures really happened, so the successful open came from
    // trying again and not from a hook that was never reached.
    EXPECT_EQ(interruptions, 0);

    SetImageFaultHookForTesting([](const char* operation, uint64_t, uint32_t) -> uint32_t {
        return strcmp(operation, "open") == 0 ? 13u : 0u;
    });
    const uint64_t started = CsGetTickCount64();
    const DevStatus status = OpenStatus(path);
    EXPECT_EQ(status, 0x5BFF02u);
    EXPECT_EQ(FsMapError(status), kImageAccessDenied);
    // The elapsed time must reach the configured wait. Giving up at the first denial would return
    // the same status, and only the clock tells the two apart.
    EXPECT_GE(CsGetTickCount64() - started, GetImageRetryTimes().accessDenied);
    SetImageFaultHookForTesting(nullptr);
}

// One writer at a time, in this process or another; readers are never kept out.
TEST(ImageFile, WritersAreExclusive) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    CreateImage(path, 11, 100000);
    auto first = MakeDevice(path);
    auto second = MakeDevice(path);
    DevStatus status = 0;
    ASSERT_TRUE(first->LockForRecording(nullptr, &status)) << std::hex << status;
    EXPECT_FALSE(second->LockForRecording(nullptr, &status));
    // A lock held by another writer gives the same status as denied access, so callers cannot tell
    // them apart by it.
    EXPECT_EQ(status, 0x5BFF02u);

    // Another handle opening and closing the file does not release the lock.
    {
        // This matters because classic POSIX record locks are dropped as soon as the process
        // closes any descriptor of the file, even one that never took the lock.
        auto reader = MakeDevice(path);
        ASSERT_TRUE(reader->Open(nullptr, &status));
        ASSERT_TRUE(reader->Close(nullptr, &status));
    }
    EXPECT_FALSE(second->LockForRecording(nullptr, &status));
    EXPECT_EQ(status, 0x5BFF02u);

    ASSERT_TRUE(first->UnlockFromRecording(nullptr, &status));
    // The same device that was refused twice now succeeds, so a failed attempt must leave it fit
    // to try again.
    EXPECT_TRUE(second->LockForRecording(nullptr, &status)) << std::hex << status;
}

// A writer in another process keeps this one out until it ends; reading goes on.
TEST(ImageFile, AWriterInAnotherProcessKeepsOthersOut) {
    QuickRetries quick;
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    auto dev = CreateImage(path, 11, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{64, 34, 1}}, SESSION_LEAVE_OPEN), DEV_OK);
    // The device above still exists but has finished recording. The other process can take the
    // lock only because RecordSession gave it up.
    const intptr_t tool = StartTool({"image-hold-writer", path, "3000"});
    ASSERT_NE(tool, 0);
    // Waits up to 500 * 10 ms = 5 seconds for the marker file. Trying the lock earlier could win
    // the race against the other process and make the refusal below fail at random.
    for (int i = 0; i < 500 && !PathExists(path + ".held"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(PathExists(path + ".held"));
    DevStatus status = 0;
    EXPECT_FALSE(dev->LockForRecording(nullptr, &status));
    EXPECT_EQ(status, 0x5BFF02u);
    std::vector<uint8_t> data;
    auto reader = MakeDevice(path);
    EXPECT_EQ(ReadAt(reader.get(), 0, 64, &data), DEV_OK);
    EXPECT_EQ(data, Pattern(64, 2048, 1));
    // Waits for the other process to end, and so for its lock to be gone, before the last attempt.
    // An exit code other than 0 means that it did not do its part.
    EXPECT_EQ(WaitTool(tool), 0);
    EXPECT_TRUE(dev->LockForRecording(nullptr, &status)) << std::hex << status;
}
