/*
 * Drives the two ways file contents reach a zone, the whole-file path behind ZONE_DATA_WRITE and
 * the part-by-part FileDataSender::SendFile, and then the FileAccess reader by itself. Source
 * files are written to a scratch folder, wrapped in data objects and added to a zone; the zone
 * passes its sectors to a scripted device, whose IncWrite calls Sent() joins again for comparison
 * with the source bytes. Use() has to come first in a fixture test, since the sector size depends
 * on the mode it sets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_sender.h"
#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint32_t kSector = 2048;

// A zone of the given mode on the scripted device, with both buffers.
class SenderTest : public testing::Test {
protected:
    // The mode comes first because BlockSize(), copied to the device below, follows from it: 2048
    // bytes for mode 1, 2336 for mode 3. An ASSERT that fails here leaves only this helper, not
    // the calling test.
    void Use(uint8_t mode) {
        ASSERT_EQ(zone.AdoptZoneMode(mode), kSuccess);
        ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
        mounted.device.Conf().blockSize = static_cast<uint16_t>(zone.BlockSize());
    }
    // The zone is declared after the mounted volume and so is destroyed before it; it is detached
    // here, ahead of ~MountedVolume, which walks the zones still attached. The read buffer is this
    // fixture's to free, as SetUp() allocates it.
    ~SenderTest() override {
        mounted.volume.DetachZone(&zone);
        FreeDioBuffer(mounted.volume.readBuffer);
        mounted.volume.readBuffer = nullptr;
    }
    void SetUp() override { mounted.volume.readBuffer = AllocDioBuffer(kRecBufferSize); }

    // Everything the zone sent to the device, in order.
    std::string Sent() const {
        std::string bytes;
        // A call recorded without data is taken as a run of zeros, as long as its second argument
        // says.
        for (const DevCall* call : mounted.device.CallsOf("IncWrite"))
            bytes.append(call->data.empty() ? std::string(call->args[1], '\0')
                                            : std::string(call->data.begin(), call->data.end()));
        return bytes;
    }
    std::string Source(const std::string& name, const std::string& bytes) {
        const std::string path = dir.File(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return path;
    }

    ScratchDir dir;
    MountedVolume mounted{11, true};
    FsVolumeZone zone{255, 2048, 2048, 2048, false};
};

TEST_F(SenderTest, WholeFilesInSectorsOfUserData) {
    Use(1);
    const std::string bytes = RandomBytes(5000, 1);
    FileData data(Source("five", bytes), bytes.size());
    ASSERT_EQ(zone.AddData(&data), kSuccess);
    ASSERT_EQ(data.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    // Three sectors, the last padded with zeros.
    EXPECT_EQ(Sent(), bytes + std::string(3 * kSector - 5000, '\0'));
    // 5000 bytes need 2.44 sectors, so the position moves by three whole ones, 6144 bytes, of
    // which 1144 are padding.
    EXPECT_EQ(zone.WritePosition(), 3u * kSector);
    EXPECT_EQ(mounted.volume.sourceReadError, 0u);
}

// Files read ahead go out exactly as read here; one that changed since it was
// added is still refused with the message, read again by the sender.
TEST_F(SenderTest, FilesReadAheadGoOutAsReadHere) {
    Use(1);
    const std::string first = RandomBytes(3000, 3);
    const std::string second = RandomBytes(70000, 4);
    FileData a(Source("a", first), first.size());
    FileData b(Source("b", second), second.size());
    FileData changed(Source("c", "12345"), 5);
    for (FileData* data : {&a, &b, &changed}) {
        // The objects are marked as host files with the length they have now, before one of the
        // files is changed below.
        data->expected = data->GetDataLength();
        data->MarkHostSource(true);
        ASSERT_EQ(zone.AddData(data), kSuccess);
    }
    // The first file takes sectors 0 and 1, the second needs 35 from sector 2 on, and the third
    // starts at 40, so the three do not overlap.
    b.SetOffset(2 * kSector);
    changed.SetOffset(40 * kSector);
    ASSERT_TRUE(WriteWholeFile(changed.path, "123456"));
    SourceReadAhead ahead(DescribeFileData);
    ASSERT_TRUE(ahead.Start());
    mounted.volume.readAhead = &ahead;
    ahead.Feed(&a);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the helpers read all three
    ASSERT_EQ(a.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    ahead.Feed(&b);
    ASSERT_EQ(b.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    EXPECT_EQ(Sent(), first + std::string(2 * kSector - 3000, '\0') + second +
                          std::string(35 * kSector - 70000, '\0'));
    MessageCapture capture;
    ahead.Feed(&changed);
    // The answer is kFileTooShort even though the file has grown from five bytes to six; the
    // message tells of the change.
    EXPECT_EQ(changed.Command(nullptr, ZONE_DATA_WRITE), kFileTooShort);
    EXPECT_TRUE(capture.Contains(1025, "Source file has changed since it was added to the volume"));
    // The read-ahead is a local that ends before the fixture's volume, so the volume's pointer to
    // it is cleared first.
    mounted.volume.readAhead = nullptr;
    for (FileData* data : {&a, &b, &changed})
        data->Detach();
}

// A 2336-byte sector holds eight subheader bytes, 2048 user bytes and 280 more that stay zero. The
// 6244 source bytes fill three sectors and put 100 into a fourth, whose remaining 2228 bytes are
// zero.
TEST_F(SenderTest, LargerSectorsStartWithTheSubheader) {
    Use(3);   // 2336-byte sectors of 2048 user bytes
    const std::string bytes = RandomBytes(3 * kSector + 100, 2);
    FileData data(Source("form1", bytes), bytes.size());
    data.SetFlags(ZD_USER_DATA_SIZE);
    ASSERT_EQ(zone.AddData(&data), kSuccess);
    // The size was given in user bytes; the recorded length counts whole sectors at their full
    // size, 3 * 2336 + 100 = 7108.
    EXPECT_EQ(data.GetRecLength(), 3u * 2336 + 100);
    ASSERT_EQ(data.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    const std::string sent = Sent();
    ASSERT_EQ(sent.size(), 4u * 2336);
    // The same four bytes appear twice; 08 is the data bit of a CD-ROM XA submode. The explicit
    // length 8 keeps the string from ending at its first zero.
    const std::string subheader("\x00\x00\x08\x00\x00\x00\x08\x00", 8);
    for (size_t sector = 0; sector < 4; ++sector) {
        const std::string one = sent.substr(sector * 2336, 2336);
        EXPECT_EQ(one.substr(0, 8), subheader);
        const size_t user = sector < 3 ? kSector : 100;
        EXPECT_EQ(one.substr(8, user), bytes.substr(sector * kSector, user));
        EXPECT_EQ(one.substr(8 + user), std::string(2336 - 8 - user, '\0'));
    }
    // The subheader carries the caller's file number.
    mounted.device.ClearCalls();
    ASSERT_EQ(SendRecDataFromFile(&data, nullptr, data.path.c_str(), false, true, 7), kSuccess);
    EXPECT_EQ(Sent().substr(0, 8), std::string("\x07\x00\x08\x00\x07\x00\x08\x00", 8));
}

// Without strict, zeros take the place of a failed source, the write succeeds and sourceReadError
// is set. With it, the open error comes back, nothing is sent and sourceReadError stays 0.
TEST_F(SenderTest, UnreadableFilesSendZerosUnlessStrict) {
    Use(1);
    MessageCapture capture;
    FileData missing(dir.File("missing"), 3000);
    ASSERT_EQ(zone.AddData(&missing), kSuccess);
    ASSERT_EQ(missing.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    EXPECT_EQ(Sent(), std::string(2 * kSector, '\0'));
    EXPECT_EQ(mounted.volume.sourceReadError, 1u);
    EXPECT_TRUE(capture.Contains(1202, "missing"));

    mounted.volume.sourceReadError = 0;
    mounted.device.ClearCalls();
    missing.strict = true;
    EXPECT_EQ(missing.Command(nullptr, ZONE_DATA_WRITE), kFileNotFound);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(mounted.volume.sourceReadError, 0u);

    // A file shorter than its object: what is there, then zeros; strict: 405.
    const std::string bytes = RandomBytes(1000, 3);
    FileData shortFile(Source("short", bytes), 300000);
    ASSERT_EQ(zone.AddData(&shortFile), kSuccess);
    mounted.device.ClearCalls();
    ASSERT_EQ(shortFile.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
    const std::string sent = Sent();
    // The object claims 300000 bytes of a 1000-byte file and still fills its 147 sectors, 301056
    // bytes, so that data laid out behind it would keep their place.
    ASSERT_EQ(sent.size(), (300000 + kSector - 1) / kSector * kSector);
    EXPECT_EQ(sent.find_first_not_of('\0'), std::string::npos);   // the whole first piece failed
    EXPECT_TRUE(capture.Contains(1204, "short"));
    EXPECT_EQ(mounted.volume.sourceReadError, 1u);
    shortFile.strict = true;
    EXPECT_EQ(shortFile.Command(nullptr, ZONE_DATA_WRITE), kFileTooShort);
}

// The file does not exist, but the object is not strict, so that alone would end in zeros and
// success; the error can only come from the block size.
TEST_F(SenderTest, OnlySectorsOfPowerOfTwoUserData) {
    Use(9);   // 2336 user bytes
    FileData data(dir.File("any"), 100);
    ASSERT_EQ(zone.AddData(&data), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(data.Command(nullptr, ZONE_DATA_WRITE), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal block size detected in FsVolumeZoneData::SendRecDataFromFile()"));
}

// Part files of one object, carrying a partly filled sector between them.
class PartSender : public SenderTest {
protected:
    // Describes one part for SendFile. Use() must have run, because the sector size is read from
    // the zone, and the path has to fit the name field. The descriptor shares the fixture's sector
    // buffer but only copies carried, so a test with several parts has to store filled back
    // itself.
    FilePart Part(const std::string& path, uint64_t size, uint64_t objectLeft) {
        FilePart part = {};
        strcpy(part.name, path.c_str());
        part.partRemaining = size;
        part.objectRemaining = objectLeft;
        part.sector = sector.data();
        part.filled = carried;
        part.sectorSize = zone.BlockSize();
        part.userBytes = FileDataSender::TransferLimit(&object);
        return part;
    }
    TestData object{3000};
    // Room for the largest sector used here, subheader included. Together with carried it keeps an
    // unfinished sector alive between parts.
    std::vector<uint8_t> sector = std::vector<uint8_t>(2336);
    uint32_t carried = 0;
};

TEST_F(PartSender, ThreePartsFillOneSectorAndStartAnother) {
    Use(1);
    ASSERT_EQ(zone.AddData(&object), kSuccess);
    std::string all;
    uint64_t objectLeft = 3000;
    for (int i = 0; i < 3; ++i) {
        const std::string bytes = RandomBytes(1000, 10 + i);
        all += bytes;
        FilePart part = Part(Source("part" + std::to_string(i), bytes), 1000, objectLeft);
        ASSERT_EQ(FileDataSender::SendFile(&object, nullptr, &part), kSuccess);
        EXPECT_EQ(part.partRemaining, 0u);
        // SendFile counts objectRemaining down and updates filled in the descriptor, so both are
        // taken over for the next part. filled goes 1000, 2000, then 952: the first 48 bytes of
        // the third part complete the sector.
        objectLeft = part.objectRemaining;
        carried = part.filled;
    }
    EXPECT_EQ(objectLeft, 0u);
    EXPECT_EQ(carried, 3000u - kSector);
    // The last 952 bytes stay in the buffer although the object has ended; SendFile neither pads
    // nor sends them.
    EXPECT_EQ(Sent(), all.substr(0, kSector));
    EXPECT_EQ(std::string(sector.begin(), sector.begin() + carried), all.substr(kSector));
}

TEST_F(PartSender, WholeSectorsGoStraightOut) {
    Use(1);
    ASSERT_EQ(zone.AddData(&object), kSuccess);
    const std::string bytes = RandomBytes(3 * kSector + 10, 4);
    // 6154 bytes are three sectors and ten bytes. With nothing carried in, the three go to the
    // device in a single call, and the ten are left in the sector buffer.
    FilePart part = Part(Source("big", bytes), bytes.size(), bytes.size());
    ASSERT_EQ(FileDataSender::SendFile(&object, nullptr, &part), kSuccess);
    EXPECT_EQ(mounted.device.CountOf("IncWrite"), 1u);
    EXPECT_EQ(Sent(), bytes.substr(0, 3 * kSector));
    EXPECT_EQ(part.filled, 10u);
}

TEST_F(PartSender, SectorsWithSubheadersAndUnreadableParts) {
    Use(3);
    ASSERT_EQ(zone.AddData(&object), kSuccess);
    MessageCapture capture;
    FilePart part = Part(dir.File("gone"), 3000, 3000);
    ASSERT_EQ(FileDataSender::SendFile(&object, nullptr, &part), kSuccess);
    EXPECT_EQ(part.zeroMode, 1u);
    EXPECT_EQ(mounted.volume.sourceReadError, 1u);
    const std::string sent = Sent();
    ASSERT_EQ(sent.size(), 2336u);
    EXPECT_EQ(sent.substr(0, 8), std::string("\x00\x00\x08\x00\x00\x00\x08\x00", 8));
    EXPECT_EQ(sent.find_first_not_of('\0', 8), std::string::npos);
    // filled counts the subheader of the started sector too: 8 + 952 = 960.
    EXPECT_EQ(part.filled, 8u + 3000 - kSector);

    FilePart strict = Part(dir.File("gone"), 3000, 3000);
    strict.strict = 1;
    EXPECT_EQ(FileDataSender::SendFile(&object, nullptr, &strict), kFileNotFound);
    // A name that fills the whole field without its terminator.
    memset(strict.name, 'n', sizeof strict.name);
    EXPECT_EQ(FileDataSender::SendFile(&object, nullptr, &strict), kBadFileName);
}

TEST(FileAccessName, BoundedToTheHostNameField) {
    FileAccess file;
    EXPECT_EQ(file.SetName(std::string(1024, 'n').c_str()), kBadFileName);
    EXPECT_EQ(file.SetName(""), kBadFileName);
    EXPECT_EQ(file.SetName(nullptr), kBadFileName);
    // The refused names leave nothing to open, so Open() gives the same answer as SetName().
    EXPECT_EQ(file.Open(0x30C0, 0), kBadFileName);

    ScratchDir dir;
    const std::string path = dir.File("f");
    ASSERT_TRUE(WriteWholeFile(path, "0123456789"));
    EXPECT_EQ(file.SetName(path.c_str()), kSuccess);
    ASSERT_EQ(file.Open(0x30C0, 0), kSuccess);
    EXPECT_EQ(file.Size(), 10u);
    MessageCapture capture;
    // A second Open() is refused, and the file opened first stays usable for the reads below.
    EXPECT_EQ(file.Open(0x30C0, 0), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal request in FsVolumeZoneImage::FileAccess::Open()"));
    char buffer[16] = {};
    uint32_t count = 0;
    ASSERT_EQ(file.Seek(4), kSuccess);
    // Six bytes remain from position 4, and wanting six succeeds although the buffer has room for
    // 16. Wanting 16 of the ten-byte file fails below.
    EXPECT_EQ(file.Read(buffer, 16, 6, &count), kSuccess);
    EXPECT_EQ(std::string(buffer, count), "456789");
    ASSERT_EQ(file.Seek(0), kSuccess);
    EXPECT_EQ(file.Read(buffer, 16, 16, &count), kFileTooShort);
    EXPECT_TRUE(capture.Contains(1204, "f"));
    EXPECT_EQ(file.Close(), kSuccess);

    // Buffered reading of the same file.
    ASSERT_EQ(file.Open(0x30C0, 0x40000), kSuccess);
    EXPECT_EQ(file.Size(), 10u);
    // length goes in as the room in the buffer and comes back as the bytes read; ten of sixteen is
    // a success here, unlike in Read().
    uint32_t length = 16;
    EXPECT_EQ(file.ReadPart(buffer, &length), kSuccess);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(file.Close(), kSuccess);
}

}  // namespace
