// The copy library's access to a device, one set of members for both kinds:
// a drive through the copy library, the image recorder through its own copy
// access (disc, track and packet information, verification).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/copy_verify.h"
#include "device/phys_dev.h"
#include "support/scripted_drive.h"
#include "virt_fixtures.h"

// Two places can close the copy session, the reset after a failed reopen and the destructor. The
// reset has to clear copyOpen, or the destructor would close the same session a second time.
TEST(DevCopyAccess, ADrivesCopySessionIsClosedOnce) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(1, 2, 3, 11);
    // A plain pointer, because the test deletes the device itself and then looks at the calls the
    // destructor made.
    auto* dev = new PhysDev(nullptr, 1, 2, 3);
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    lib.ClearCalls();
    // A failed reopen resets the drive object, and with it the copy session.
    lib.Fail("DevReOpen", 0x0401);
    EXPECT_FALSE(dev->LockForRecording(nullptr, nullptr));
    EXPECT_EQ(lib.CountOf("CopyCloseDev"), 1u);
    EXPECT_EQ(dev->copyOpen, 0u);
    delete dev;
    EXPECT_EQ(lib.CountOf("CopyCloseDev"), 1u);
}

namespace {

// Keeps what the verification callback was given. The first three lists grow together, one entry
// per call, whereas data grows just when a buffer came along, so an unreadable stretch leaves an
// address and a status but no bytes.
struct Collected {
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> sectors;
    std::vector<uint32_t> statuses;
    std::vector<uint8_t> data;
    uint32_t bytesPerSector = 0;
    uint32_t stopAfter = 0xFFFFFFFFu;
};

// Finds its Collected through the context pointer that Verify put into the record. Writing 1 to
// endMark asks the reader to stop; the return value of 0 reports no error of the callback.
uint32_t Collect(CopyVerifyBlock* block, uint32_t* endMark) {
    auto* collected = static_cast<Collected*>(block->context);
    collected->addresses.push_back(block->address);
    collected->sectors.push_back(block->sectors);
    collected->statuses.push_back(block->status);
    if (block->buffer != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(block->buffer);
        collected->data.insert(collected->data.end(), bytes, bytes + block->bytes);
        // Guards the division, as a call may carry a buffer without sectors.
        collected->bytesPerSector = block->sectors != 0 ? block->bytes / block->sectors : 0;
    }
    // Tested after the block was stored, so the block that reaches the limit is still part of the
    // result: a limit of 1 leaves exactly one address.
    if (collected->addresses.size() >= collected->stopAfter)
        *endMark = 1;
    return 0;
}

// Selects a single track by setting the word whose index is the track number, and returns the
// status of the device. The record and its context live on the stack, so the callbacks must be
// over when VerifyTracks returns.
uint32_t Verify(VirtDev* dev, uint32_t track, Collected* collected) {
    CopyVerifyParams params = {};
    params.words[track] = 1;
    CopyVerifyBlock record = {};
    record.length = sizeof record;
    record.context = collected;
    record.function = Collect;
    return dev->VerifyTracks(nullptr, &params, &record);
}

}  // namespace

// Each recorded track is given as length, block mode and the seed of its data, so Pattern with the
// same seed yields the expected bytes. A second object on the same path does the reading, which
// shows that the information comes from the image.
TEST(DevCopyAccess, TheImageRecorderServesItsDiscs) {
    ScratchDir dir;
    auto dev = CreateImage(dir.File("dvd.img"), 11, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 34, 1}, {200, 34, 2}}, SESSION_LEAVE_OPEN), DEV_OK);
    auto reader = MakeDevice(dev->Path());
    uint8_t buffer[64];
    EXPECT_EQ(reader->CopyGetDiscInfo(nullptr, buffer), COPY_NO_DEVICE);   // not open
    ASSERT_EQ(reader->CopyOpen(nullptr, nullptr), 0u);
    DevCopyDiscInfo disc = {};
    ASSERT_EQ(reader->CopyGetDiscInfo(nullptr, &disc), 0u);
    EXPECT_EQ(disc.medium, 11);
    EXPECT_EQ(disc.firstTrack, 1);
    EXPECT_EQ(disc.lastTrack, 2);
    // The session was recorded with SESSION_LEAVE_OPEN, so the disc can take more.
    EXPECT_EQ(disc.appendable, 1);
    DevCopyTrackInfo track = {};
    ASSERT_EQ(reader->CopyGetTrackInfo(nullptr, 2, &track), 0u);
    EXPECT_EQ(track.type, 5);   // data of 2,048 bytes off the CD family
    EXPECT_EQ(track.start, reader->trackTable->entries[2].start);
    EXPECT_EQ(track.blocks, 200u);
    // Track 3 lies behind the last one and is answered with 3, the status that a read request
    // without a file name gets below.
    EXPECT_EQ(reader->CopyGetTrackInfo(nullptr, 3, &track), 3u);
    DevCopyPacketInfo packet = {};
    ASSERT_EQ(reader->CopyGetPacketInfo(nullptr, 1, &packet), 0u);
    EXPECT_EQ(packet.packetSize, 0xFFFFFFFFu);
    EXPECT_EQ(packet.nextWritable, kNoAddress);
    // Reading tracks needs the name of the files to read them into.
    CopyReadParams unnamed = {};
    EXPECT_EQ(reader->ReadTracks(nullptr, &unnamed), 3u);

    Collected collected;
    ASSERT_EQ(Verify(reader.get(), 2, &collected), 0u);
    EXPECT_EQ(collected.addresses.front(), reader->trackTable->entries[2].start);
    EXPECT_EQ(collected.bytesPerSector, 2048u);
    const std::vector<uint8_t> expected = Pattern(200, 2048, 2);
    // More may be handed over than was recorded, so the comparison covers the first 200 * 2048 =
    // 409,600 bytes.
    ASSERT_GE(collected.data.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), collected.data.begin()));

    // The reader stops when asked.
    Collected first;
    first.stopAfter = 1;
    // Stopping on request counts as success, not as an aborted read.
    ASSERT_EQ(Verify(reader.get(), 1, &first), 0u);
    EXPECT_EQ(first.addresses.size(), 1u);
    EXPECT_EQ(reader->CopyClose(nullptr), 0u);
}

// The track has room for 1000 blocks but receives 100. Verification hands over the written part,
// then reports address 100 with an error status and no data, and returns 10 at the end.
TEST(DevCopyAccess, UnreadableSectorsAreHandedOverAsSuch) {
    ScratchDir dir;
    auto dev = CreateImage(dir.File("dvd.img"), 11, 100000);
    DevStatus status = 0;
    ASSERT_EQ(BeginDataTrack(dev.get(), 1000, true), DEV_OK);
    const std::vector<uint8_t> data = Pattern(100, 2048, 3);
    // WrData returns the number of bytes taken, here 100 * 2048 = 204,800.
    ASSERT_EQ(dev->WrData(nullptr, data.data(), static_cast<uint32_t>(data.size()), &status), data.size());
    ASSERT_TRUE(dev->WrEnd(nullptr, &status));
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, &status));
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    Collected collected;
    EXPECT_EQ(Verify(dev.get(), 1, &collected), 10u);   // a read error
    ASSERT_EQ(collected.addresses.size(), 2u);
    EXPECT_EQ(collected.statuses[0], 0u);
    EXPECT_EQ(collected.sectors[0], 100u);
    EXPECT_EQ(collected.addresses[1], 100u);
    EXPECT_NE(collected.statuses[1], 0u);
    EXPECT_TRUE(collected.data == data);
}

// A mode 2 block of 2336 bytes has its 2048 data bytes behind an 8-byte subheader. The second
// block is compared because its place, 2336 + 8, depends on both the block size and the subheader.
TEST(DevCopyAccess, ModeTwoBlocksComeWithRoomForTheirSubheader) {
    ScratchDir dir;
    auto dev = CreateImage(dir.File("cd.img"), 1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 2, 4}}, SESSION_LEAVE_OPEN), DEV_OK);
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    Collected collected;
    ASSERT_EQ(Verify(dev.get(), 1, &collected), 0u);
    EXPECT_EQ(collected.bytesPerSector, 2336u);
    const std::vector<uint8_t> data = Pattern(300, 2048, 4);
    ASSERT_GE(collected.data.size(), 2u * 2336);
    EXPECT_EQ(memcmp(collected.data.data() + 2336 + 8, data.data() + 2048, 2048), 0);
}

TEST(DevCopyAccess, TracksAreReadIntoFilesOfTheirOwn) {
    ScratchDir dir;
    auto dev = CreateImage(dir.File("dvd.img"), 11, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 34, 1}, {200, 34, 2}}, SESSION_LEAVE_OPEN), DEV_OK);
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    CopyReadParams request = {};
    // The selection consists of 4-byte words indexed by track number, so word 2 begins at byte 8.
    request.block[8] = 1;   // word 2: track 2 alone
    const std::string name = dir.File("copy.img");
    // The request holds just the pointer, so the string has to live until ReadTracks has returned.
    request.fileName = name.c_str();
    ASSERT_EQ(dev->ReadTracks(nullptr, &request), 0u);
    const std::vector<uint8_t> expected = Pattern(200, 2048, 2);
    const std::string second = ReadWholeFile(dir.File("copy.02.iso"));
    ASSERT_EQ(second.size(), expected.size());
    EXPECT_EQ(memcmp(second.data(), expected.data(), expected.size()), 0);
    EXPECT_FALSE(PathExists(dir.File("copy.01.iso")));
    // Word 0 reads every track; a name whose extension is longer keeps it.
    memset(request.block, 0, sizeof request.block);
    request.block[0] = 1;
    const std::string longer = dir.File("copy.backup");
    request.fileName = longer.c_str();
    ASSERT_EQ(dev->ReadTracks(nullptr, &request), 0u);
    EXPECT_EQ(ReadWholeFile(dir.File("copy.backup.01.iso")).size(), 300u * 2048);
    EXPECT_EQ(ReadWholeFile(dir.File("copy.backup.02.iso")), second);
    // A folder that does not exist: the file cannot be made.
    const std::string nowhere = dir.File("missing/copy");
    request.fileName = nowhere.c_str();
    EXPECT_EQ(dev->ReadTracks(nullptr, &request), 12u);
}
