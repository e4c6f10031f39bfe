// The image recorder's recording: sequential and incremental writing, the
// write buffer, formatting, erasing and finalising, and what survives closing,
// other handles, other processes and writers that stop half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "support/fault_rules.h"
#include "support/message_capture.h"
#include "support/process.h"
#include "virt_fixtures.h"

namespace {

class VirtWriteTest : public ::testing::Test {
protected:
    std::unique_ptr<VirtDev> Make(DriveMediumType medium, uint32_t capacity = 0xFFFFFFFFu) {
        path = dir.File("m" + std::to_string(++images) + ".img");
        DevStatus status = 0;
        auto dev = CreateImage(path, medium, capacity, &status);
        EXPECT_EQ(status, DEV_OK);
        return dev;
    }
    // What a new handle on the image sees.
    std::unique_ptr<VirtDev> Reopen() {
        auto dev = MakeDevice(path);
        DevStatus status = 0;
        EXPECT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
        return dev;
    }
    void ExpectTrack(VirtDev* dev, uint32_t track, uint32_t blocks, uint32_t seed) {
        ASSERT_GE(dev->config->lastTrack, track);
        std::vector<uint8_t> data;
        const uint32_t start = dev->trackTable->entries[track].start;
        EXPECT_EQ(ReadAt(dev, start, blocks, &data), DEV_OK) << "track " << track;
        EXPECT_TRUE(data == Pattern(blocks, 2048, seed)) << "track " << track;
    }
    QuickRetries quick;
    ScratchDir dir;
    std::string path;
    int images = 0;
};

// The incremental recording of a random-writable medium, step by step as the
// record sequence does it: a format, then one zone written in packets.
DevStatus RecordIncremental(VirtDev* dev, uint32_t address, const std::vector<uint8_t>& data, uint32_t end) {
    DevStatus status = 0;
    if (!dev->LockForRecording(nullptr, &status))
        return status;
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    if (!dev->WrGetSession(nullptr, block.get(), &status))
        return status;
    if (!dev->IncOpenTrack(nullptr, dev->config->firstTrack, &status))
        return status;
    DevIncParams* params = dev->IncGetParam(nullptr, &status);
    if (params == nullptr)
        return status;
    DevIncFormatRequest format = {sizeof format, 0x14, params->blockMode, {0, 0}, end, 0xFFFFFFFFu, 0};
    if (!dev->IncFormat(nullptr, &format, &status) || dev->IncGetParam(nullptr, &status) == nullptr)
        return status;
    if (!dev->IncCloseTrack(nullptr, &status))
        return status;
    block->closing = SESSION_LEAVE_OPEN;
    block->tracks[0].length = end;
    if (!dev->WrSetSession(nullptr, block.get(), &status))
        return status;
    if (!dev->IncOpenTrack(nullptr, 1, &status) || !dev->IncFormatTrack(nullptr, 0xC404, &status))
        return status;
    uint32_t at = address;
    if (dev->IncWrite(nullptr, &at, data.data(), static_cast<uint32_t>(data.size()), &status) != data.size())
        return status;
    if (!dev->IncFlush(nullptr, 2, &status) || !dev->IncCloseTrack(nullptr, &status))
        return status;
    if (!dev->FinaliseSession(nullptr, 240, 0, nullptr, &status))
        return status;
    return dev->UnlockFromRecording(nullptr, &status) ? 0 : status;
}

}  // namespace

TEST_F(VirtWriteTest, SessionsOfEveryFamilySurviveReopening) {
    const struct {
        DriveMediumType medium;
        uint8_t mode;
    } media[] = {{11, 34}, {14, 34}, {1, 1}, {41, 34}, {17, 34}};
    for (const auto& m : media) {
        auto dev = Make(m.medium, 400000);
        ASSERT_EQ(RecordSession(dev.get(), {{2000, m.mode, 1}, {517, m.mode, 2}}, SESSION_CLOSE_SESSION), DEV_OK)
            << int{m.medium};
        ASSERT_EQ(RecordSession(dev.get(), {{700, m.mode, 3}}, SESSION_CLOSE_DISC), DEV_OK) << int{m.medium};
        dev.reset();
        auto reader = Reopen();
        EXPECT_EQ(reader->config->lastTrack, 3) << int{m.medium};
        EXPECT_EQ(reader->config->lastSession, 2) << int{m.medium};
        EXPECT_EQ(reader->config->blankOrAppendable, 0u);
        EXPECT_EQ(reader->trackTable->entries[3].session, 2);
        ExpectTrack(reader.get(), 1, 2000, 1);
        ExpectTrack(reader.get(), 2, 517, 2);
        ExpectTrack(reader.get(), 3, 700, 3);
        for (uint32_t n = 1; n <= 3; ++n)
            EXPECT_EQ(reader->TrackRecord(n).writtenEnd, kWrittenComplete) << int{m.medium} << " track " << n;
    }
}

TEST_F(VirtWriteTest, OtherHandlesSeeWhatAWriterRecorded) {
    auto writer = Make(11, 100000);
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 0);
    ASSERT_EQ(RecordSession(writer.get(), {{100, 34, 1}}, SESSION_LEAVE_OPEN), DEV_OK);
    // The changed time stamp tells the reader to read the table again.
    DevStatus status = 0;
    ASSERT_TRUE(reader->Open(nullptr, &status));
    EXPECT_EQ(reader->config->lastTrack, 1);
    ExpectTrack(reader.get(), 1, 100, 1);

    // The engine records on a copy of the device; the handle's own object follows.
    DevBase* copy = reader->MakeCopyOfObject(nullptr, &status);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(RecordSession(copy, {{64, 34, 2}}, SESSION_CLOSE_DISC), DEV_OK);
    copy->Close(nullptr, nullptr);
    delete copy;
    ASSERT_TRUE(reader->Open(nullptr, &status));
    EXPECT_EQ(reader->config->lastTrack, 2);
    EXPECT_EQ(reader->config->blankOrAppendable, 0u);
    ExpectTrack(reader.get(), 2, 64, 2);
}

TEST_F(VirtWriteTest, ASecondProcessReadsTheRecordedSessions) {
    auto dev = Make(1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 7}}, SESSION_CLOSE_SESSION), DEV_OK);
    ASSERT_EQ(RecordSession(dev.get(), {{400, 1, 8}}, SESSION_CLOSE_DISC), DEV_OK);
    dev.reset();
    EXPECT_EQ(WaitTool(StartTool({"image-check", path, "1", "7", "300"})), 0);
    EXPECT_EQ(WaitTool(StartTool({"image-check", path, "2", "8", "400"})), 0);
    EXPECT_EQ(WaitTool(StartTool({"image-check", path, "2", "9", "400"})), 6);   // another pattern
}

// A writer that stops in the middle of a track (its process ends) loses that
// track, never an earlier session; the image can be recorded on again.
TEST_F(VirtWriteTest, AWriterThatDiesLosesNoEarlierSession) {
    auto dev = Make(11, 400000);
    ASSERT_EQ(RecordSession(dev.get(), {{500, 34, 1}}, SESSION_CLOSE_SESSION), DEV_OK);
    dev.reset();
    const uint64_t before = ReadWholeFile(path).size();
    EXPECT_EQ(WaitTool(StartTool({"image-record-die", path, "4000", "2", "2000"})), 0);
    EXPECT_GT(ReadWholeFile(path).size(), before);   // the dead writer's data lie behind the table's end

    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 1);
    EXPECT_EQ(reader->config->lastSession, 2);
    ExpectTrack(reader.get(), 1, 500, 1);
    reader.reset();
    auto again = MakeDevice(path);
    ASSERT_EQ(RecordSession(again.get(), {{300, 34, 3}}, SESSION_CLOSE_DISC), DEV_OK);
    again.reset();
    reader = Reopen();
    ExpectTrack(reader.get(), 1, 500, 1);
    ExpectTrack(reader.get(), 2, 300, 3);
    // The file was cut to the end of the last track again.
    EXPECT_EQ(ReadWholeFile(path).size(), reader->TrackRecord(2).dataOffset + reader->TrackRecord(2).dataLength);
}

// The file cut anywhere behind the recorded sessions, or a table write that
// fails half-way: the earlier sessions stay.
TEST_F(VirtWriteTest, CutFilesAndFailedTablesKeepEarlierSessions) {
    auto dev = Make(1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 1}}, SESSION_CLOSE_SESSION), DEV_OK);
    dev.reset();
    const std::string session1 = ReadWholeFile(path);
    auto writer = MakeDevice(path);
    ASSERT_EQ(RecordSession(writer.get(), {{1000, 1, 2}}, SESSION_CLOSE_DISC), DEV_OK);
    writer.reset();
    const std::string session2 = ReadWholeFile(path);
    ASSERT_GT(session2.size(), session1.size());
    // Only the old table was on the file when the writer stopped: anything of the new data may be missing.
    for (size_t cut : {session1.size(), session1.size() + 4096, session2.size() - 2352}) {
        std::string data = session2.substr(0, cut);
        memcpy(&data[kImageCopy1Offset], session1.data() + kImageCopy1Offset, kImageTocSize);
        memcpy(&data[kImageCopy2Offset], session1.data() + kImageCopy2Offset, kImageTocSize);
        ASSERT_TRUE(WriteWholeFile(path, data));
        auto reader = Reopen();
        EXPECT_EQ(reader->config->lastTrack, 1) << cut;
        ExpectTrack(reader.get(), 1, 300, 1);
    }

    // The new table's first copy fails to be written: the second copy still holds the old table.
    ASSERT_TRUE(WriteWholeFile(path, session1));
    static uint32_t failures;
    failures = 0;
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        if (strcmp(operation, "write") == 0 && offset == kImageCopy1Offset && failures++ == 0)
            return 5u;
        return 0u;
    });
    writer = MakeDevice(path);
    EXPECT_NE(RecordSession(writer.get(), {{1000, 1, 2}}, SESSION_CLOSE_DISC), DEV_OK);
    SetDeviceFaultRule(nullptr);
    writer.reset();
    // Half a table on the file: the copy written first stands in for it.
    std::string data = ReadWholeFile(path);
    memset(&data[kImageCopy1Offset + 200], 0xEE, 100);
    ASSERT_TRUE(WriteWholeFile(path, data));
    auto reader = Reopen();
    ExpectTrack(reader.get(), 1, 300, 1);
}

// A flush of the write buffer that fails breaks the session off: the table
// claims none of its blocks, the file loses them, and the image takes the
// session again.
TEST_F(VirtWriteTest, TheTableNeverClaimsUnwrittenBlocks) {
    auto dev = Make(11, 100000);
    DevStatus status = 0;
    ASSERT_EQ(BeginDataTrack(dev.get(), 1000, true), DEV_OK);
    const std::vector<uint8_t> data = Pattern(1000, 2048, 4);
    // 128 blocks go out at once; the next 100 stay in the write buffer.
    ASSERT_EQ(dev->WrData(nullptr, data.data(), 128 * 2048, &status), 128u * 2048);
    ASSERT_EQ(dev->WrData(nullptr, data.data() + 128 * 2048, 100 * 2048, &status), 100u * 2048);
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        return strcmp(operation, "write") == 0 && offset >= kImageDataOffsetV1 ? 28u : 0u;
    });
    EXPECT_FALSE(dev->WrEnd(nullptr, &status));
    EXPECT_EQ(status, 0x5FFF02u);
    SetDeviceFaultRule(nullptr);
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, &status)) << std::hex << status;
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 0);
    EXPECT_EQ(reader->NextWritable(), 0u);
    EXPECT_EQ(ReadWholeFile(path).size(), kImageDataOffsetV1);
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAt(reader.get(), 0, 1, &back), DEV_ADDRESS_OUTSIDE);
    reader.reset();
    dev.reset();

    auto again = MakeDevice(path);
    ASSERT_EQ(RecordSession(again.get(), {{228, 34, 4}}, SESSION_CLOSE_DISC), DEV_OK);
    again.reset();
    reader = Reopen();
    ExpectTrack(reader.get(), 1, 228, 4);
}

TEST_F(VirtWriteTest, SeeksMoveForwardOnly) {
    auto dev = Make(11, 100000);
    DevStatus status = 0;
    ASSERT_EQ(BeginDataTrack(dev.get(), 1024, true), DEV_OK);
    EXPECT_EQ(dev->WrSeek(nullptr, 10 * 2048, &status), 10u * 2048);
    EXPECT_EQ(dev->WrSeek(nullptr, 5 * 2048, &status), ~uint64_t{0});
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    // Beyond the track: to its end.
    EXPECT_EQ(dev->WrSeek(nullptr, 1ull << 40, &status), 1024u * 2048);
    ASSERT_TRUE(dev->WrEnd(nullptr, &status));
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, &status));
    EXPECT_EQ(Reopen()->TrackRecord(1).writtenEnd, kWrittenComplete);
}

TEST_F(VirtWriteTest, WholeTracksIntoReservedOnes) {
    auto dev = Make(11, 100000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    // A reserved track (format type 0 keeps it in state 0) ...
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 0, &status)) << std::hex << status;
    DevIncFormatRequest format = {sizeof format, 0, 34, {0, 0}, 512, 0xFFFFFFFFu, 0};
    // Type 0 becomes 1 off the CD family: a reserved packet track.
    ASSERT_TRUE(dev->IncFormat(nullptr, &format, &status)) << std::hex << status;
    EXPECT_EQ(dev->trackTable->entries[1].state, TRACK_PACKET_FORMATTED);
    ASSERT_TRUE(dev->IncCloseTrack(nullptr, &status));
    const std::vector<uint8_t> data = Pattern(512, 2048, 6);
    EXPECT_FALSE(dev->WrTrack(nullptr, 1, data.data(), static_cast<uint32_t>(data.size()), &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);   // only a track in state 0

    // On a CD, type 0 reserves a track in state 0, which WrTrack fills; then it is closed.
    auto cd = Make(1, 100000);
    ASSERT_TRUE(cd->LockForRecording(nullptr, &status));
    ASSERT_TRUE(cd->IncOpenTrack(nullptr, 0, &status)) << std::hex << status;
    format = {sizeof format, 0, 1, {0, 0}, 1000, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(cd->IncFormat(nullptr, &format, &status)) << std::hex << status;
    ASSERT_TRUE(cd->IncCloseTrack(nullptr, &status));
    ASSERT_EQ(cd->trackTable->entries[1].state, TRACK_RESERVED);
    const std::vector<uint8_t> track = Pattern(1000, 2048, 7);
    ASSERT_TRUE(cd->WrTrack(nullptr, 1, track.data(), static_cast<uint32_t>(track.size()), &status))
        << std::hex << status;
    EXPECT_EQ(cd->trackTable->entries[1].state, TRACK_CLOSED);
    EXPECT_FALSE(cd->WrTrack(nullptr, 1, track.data(), static_cast<uint32_t>(track.size()), &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);   // state 2
    ASSERT_TRUE(cd->UnlockFromRecording(nullptr, &status));
    auto reader = MakeDevice(cd->Path());
    ASSERT_TRUE(reader->Open(nullptr, &status));
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAt(reader.get(), reader->trackTable->entries[1].start, 1000, &back), DEV_OK);
    EXPECT_EQ(back, track);
}

TEST_F(VirtWriteTest, RandomWritableMediaAreWrittenInPackets) {
    auto dev = Make(13, 20000);
    const std::vector<uint8_t> first = Pattern(300, 2048, 1);
    ASSERT_EQ(RecordIncremental(dev.get(), 0, first, 300), DEV_OK);
    auto reader = Reopen();
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAt(reader.get(), 0, 300, &back), DEV_OK);
    EXPECT_EQ(back, first);
    // Written again in place, part of it.
    const std::vector<uint8_t> second = Pattern(50, 2048, 2);
    ASSERT_EQ(RecordIncremental(dev.get(), 100, second, 300), DEV_OK);
    ASSERT_TRUE(reader->Open(nullptr, nullptr));
    EXPECT_EQ(ReadAt(reader.get(), 100, 50, &back), DEV_OK);
    EXPECT_EQ(back, second);
    EXPECT_EQ(ReadAt(reader.get(), 0, 100, &back), DEV_OK);
    EXPECT_EQ(back, std::vector<uint8_t>(first.begin(), first.begin() + 100 * 2048));

    // A fixed-packet track takes writes only on its packet boundaries.
    auto ra = Make(21, 20000);
    DevStatus status = 0;
    ASSERT_TRUE(ra->LockForRecording(nullptr, &status));
    ASSERT_TRUE(ra->IncOpenTrack(nullptr, 1, &status)) << std::hex << status;
    DevIncParams* params = ra->IncGetParam(nullptr, &status);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->packetSize, 16u);
    EXPECT_EQ(params->packetGranularity, 16u);
    EXPECT_EQ(params->writeParams, 33805u);
    uint32_t at = 5;
    EXPECT_EQ(ra->IncWrite(nullptr, &at, first.data(), 16 * 2048, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    at = 32;
    EXPECT_EQ(ra->IncWrite(nullptr, &at, first.data(), 16 * 2048, &status), 16u * 2048) << std::hex << status;
    EXPECT_EQ(at, 48u);
    // A write that goes on where the last one ended needs no boundary, one
    // that names its address does.
    at = kNoAddress;
    EXPECT_EQ(ra->IncWrite(nullptr, &at, first.data(), 5 * 2048, &status), 5u * 2048) << std::hex << status;
    EXPECT_EQ(at, 53u);
    EXPECT_EQ(ra->IncWrite(nullptr, nullptr, first.data(), 16 * 2048, &status), 16u * 2048) << std::hex << status;
    at = 69;
    EXPECT_EQ(ra->IncWrite(nullptr, &at, first.data(), 16 * 2048, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    ASSERT_TRUE(ra->IncFlush(nullptr, 2, &status)) << std::hex << status;
    ASSERT_TRUE(ra->IncCloseTrack(nullptr, &status));
}

TEST_F(VirtWriteTest, IncrementalCallbacksFollowTheWriteBuffer) {
    auto dev = Make(13, 20000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    static std::vector<std::pair<uint32_t, uint32_t>> events;
    events.clear();
    DevIncCallback record = {};
    record.length = sizeof record;
    record.function = [](DevIncCallback* r) -> uint32_t {
        events.push_back({r->event, r->address});
        return 0;
    };
    ASSERT_TRUE(dev->IncSetCallback(nullptr, &record, &status));
    const std::vector<uint8_t> data = Pattern(130, 2048, 3);
    uint32_t at = 0;
    ASSERT_EQ(dev->IncWrite(nullptr, &at, data.data(), static_cast<uint32_t>(data.size()), &status), data.size());
    // A full buffer of 128 blocks: before and after each, then the end of the buffer.
    ASSERT_EQ(events.size(), 257u);
    EXPECT_EQ(events[0], std::make_pair(0x2000000u, 0u));
    EXPECT_EQ(events[127], std::make_pair(0x2000000u, 127u));
    EXPECT_EQ(events[128], std::make_pair(0x1000000u, 0u));
    EXPECT_EQ(events[256], std::make_pair(0x4000000u, 0xFFFFFFFFu));
    EXPECT_FALSE(dev->IncSetCallback(nullptr, nullptr, &status));   // data written
    EXPECT_EQ(status, DEV_BUSY);
    ASSERT_TRUE(dev->IncFlush(nullptr, 0, &status));
    EXPECT_EQ(events.size(), 257u + 4u);
    ASSERT_TRUE(dev->IncCloseTrack(nullptr, &status));
}

// With read-back comparison (write parameter 0x200, only under unbuffered
// access) a block that reads back differently fails the write.
TEST_F(VirtWriteTest, ReadBackComparison) {
    auto dev = Make(13, 20000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->Open(nullptr, &status));
    dev->SetUnbufferedForTesting(true);
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    ASSERT_TRUE(dev->IncFormatTrack(nullptr, 0xC404, &status)) << std::hex << status;
    ASSERT_NE(dev->IncGetParam(nullptr, &status)->writeParams & 0x200, 0u);
    static std::string image;
    image = dev->Path();
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        if (strcmp(operation, "read") == 0 && offset >= kImageDataOffsetV1) {
            // Someone else changes the block between writing and reading back.
            FILE* file = fopen(image.c_str(), "r+b");
            fseek(file, static_cast<long>(offset), SEEK_SET);
            fputc(0x42, file);
            fclose(file);
        }
        return 0u;
    });
    MessageCapture capture;
    const std::vector<uint8_t> data = Pattern(16, 2048, 3);
    uint32_t at = 0;
    EXPECT_EQ(dev->IncWrite(nullptr, &at, data.data(), 16 * 2048, &status), 16u * 2048);
    EXPECT_FALSE(dev->IncFlush(nullptr, 0, &status));
    SetDeviceFaultRule(nullptr);
    EXPECT_EQ(status, 0x60FF02u);
    EXPECT_TRUE(capture.Contains(1025, "Comparison of source data and data in image file failed"));
    dev->IncCloseTrack(nullptr, nullptr);
}

TEST_F(VirtWriteTest, FormatTypes) {
    DevStatus status = 0;
    auto open = [&](VirtDev* dev, uint8_t track) {
        ASSERT_TRUE(dev->LockForRecording(nullptr, &status)) << std::hex << status;
        ASSERT_TRUE(dev->IncOpenTrack(nullptr, track, &status)) << std::hex << status;
    };
    // Type 7 turns a DVD-RW into a restricted-overwrite medium of one written track.
    auto rw = Make(12, 100000);
    open(rw.get(), 0);
    DevIncFormatRequest request = {sizeof request, 7, 34, {0, 0}, 4096, 16, 0};
    ASSERT_TRUE(rw->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(rw->MediumType(), 15);
    EXPECT_EQ(rw->config->lastTrack, 1);
    EXPECT_EQ(rw->TrackRecord(1).length, 4096u);
    EXPECT_EQ(rw->TrackRecord(1).writtenEnd, kWrittenComplete);
    EXPECT_EQ(rw->config->blankOrAppendable, 0u);
    rw->IncCloseTrack(nullptr, nullptr);
    EXPECT_EQ(Reopen()->MediumType(), 15);

    // Types 4 and 5 are never carried out.
    auto rw2 = Make(12, 100000);
    open(rw2.get(), 0);
    request = {sizeof request, 4, 34, {0, 0}, 4096, 16, 0};
    EXPECT_FALSE(rw2->IncFormat(nullptr, &request, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    request.type = 5;
    EXPECT_FALSE(rw2->IncFormat(nullptr, &request, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    // A request of another length is refused, whatever it holds.
    request = {sizeof request + 4, 1, 34, {0, 0}, 4096, 0xFFFFFFFFu, 0};
    EXPECT_FALSE(rw2->IncFormat(nullptr, &request, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    rw2->IncCloseTrack(nullptr, nullptr);

    // Type 3 closes an open track, cut to its written end.
    auto dvd = Make(11, 100000);
    open(dvd.get(), 0);
    request = {sizeof request, 2, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(dvd->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(dvd->trackTable->entries[1].state, TRACK_INVISIBLE);
    const std::vector<uint8_t> data = Pattern(100, 2048, 5);
    uint32_t at = 0xFFFFFFFFu;
    ASSERT_EQ(dvd->IncWrite(nullptr, &at, data.data(), static_cast<uint32_t>(data.size()), &status), data.size())
        << std::hex << status;
    ASSERT_TRUE(dvd->IncFlush(nullptr, 2, &status)) << std::hex << status;
    // Padded to 16 blocks, and the 16 link blocks behind them spent.
    EXPECT_EQ(dvd->TrackRecord(1).writtenEnd, 128u);
    dvd->IncCloseTrack(nullptr, nullptr);
    ASSERT_TRUE(dvd->IncOpenTrack(nullptr, 1, &status)) << std::hex << status;
    // Opened again, the track goes on behind the link blocks, where it went
    // on before its data ended.
    const DevIncParams* reopened = dvd->IncGetParam(nullptr, &status);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->nextWritable, reopened->trackStart + 128u);
    request = {sizeof request, 3, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(dvd->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(dvd->trackTable->entries[1].state, TRACK_PACKET_FORMATTED);
    EXPECT_LE(dvd->TrackRecord(1).length, 112u);
    EXPECT_EQ(dvd->TrackRecord(1).writtenEnd, kWrittenComplete);
    dvd->IncCloseTrack(nullptr, nullptr);

    // Types 22 and 20 on a BD-RE: the unformatted and the formatted capacity.
    auto re = Make(43);
    open(re.get(), 1);
    ASSERT_EQ(re->NominalCapacity(), 11826176u);
    request = {sizeof request, 22, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(re->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(re->NominalCapacity(), 12219392u);
    request.type = 20;
    ASSERT_TRUE(re->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(re->NominalCapacity(), 11826176u);
    re->IncCloseTrack(nullptr, nullptr);

    // Type 255 without bit 0x8000 changes the block mode and the packet state, and writes nothing.
    auto plus = Make(13, 20000);
    open(plus.get(), 1);
    const std::string before = ReadWholeFile(plus->Path());
    const uint32_t words = plus->IncGetParam(nullptr, &status)->writeParams;
    request = {sizeof request, 255, 34, {0, 0}, 20000, 1, 0x4};
    ASSERT_TRUE(plus->IncFormat(nullptr, &request, &status)) << std::hex << status;
    EXPECT_EQ(plus->IncGetParam(nullptr, &status)->writeParams, words);
    EXPECT_EQ(ReadWholeFile(plus->Path()), before);
    plus->IncCloseTrack(nullptr, nullptr);
}

// Formatting a disc of type 21 drops the data, but only once the new table is in place.
TEST_F(VirtWriteTest, AFormatThatDropsTheDataWritesTheTableFirst) {
    auto dev = Make(13, 20000);
    ASSERT_EQ(RecordIncremental(dev.get(), 0, Pattern(64, 2048, 1), 64), DEV_OK);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        return strcmp(operation, "write") == 0 && offset == kImageCopy2Offset ? 28u : 0u;
    });
    DevIncFormatRequest request = {sizeof request, 21, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    EXPECT_FALSE(dev->IncFormat(nullptr, &request, &status));
    SetDeviceFaultRule(nullptr);
    dev->IncCloseTrack(nullptr, nullptr);
    dev->UnlockFromRecording(nullptr, nullptr);
    dev.reset();
    // The data are still on the file; the table that claims them is still good.
    std::string data = ReadWholeFile(path);
    memset(&data[kImageCopy1Offset + 300], 0xEE, 64);   // the copy written when the failure came
    ASSERT_TRUE(WriteWholeFile(path, data));
    auto reader = Reopen();
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAt(reader.get(), 0, 64, &back), DEV_OK);
    EXPECT_EQ(back, Pattern(64, 2048, 1));
}

TEST_F(VirtWriteTest, Erasing) {
    DevStatus status = 0;
    // A CD-RW, closed: erased it is blank and appendable, its data gone.
    auto cd = Make(2, 100000);
    ASSERT_EQ(RecordSession(cd.get(), {{300, 1, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    ASSERT_TRUE(cd->LockForRecording(nullptr, &status)) << std::hex << status;
    EXPECT_FALSE(cd->Erase(nullptr, 2, 1, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_FALSE(cd->Erase(nullptr, 4, 0, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_FALSE(cd->Erase(nullptr, 7, 0, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    ASSERT_TRUE(cd->Erase(nullptr, 0, 0, &status)) << std::hex << status;
    ASSERT_TRUE(cd->UnlockFromRecording(nullptr, &status));
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 0);
    EXPECT_EQ(reader->config->discState, 0);
    EXPECT_EQ(reader->config->blankOrAppendable, 1u);
    EXPECT_EQ(ReadWholeFile(path).size(), kImageDataOffsetV2);
    ASSERT_EQ(RecordSession(cd.get(), {{300, 1, 2}}, SESSION_CLOSE_DISC), DEV_OK);

    // Type 3 on an open last track changes nothing.
    auto rw = Make(12, 100000);
    ASSERT_TRUE(rw->LockForRecording(nullptr, &status));
    ASSERT_TRUE(rw->IncOpenTrack(nullptr, 0, &status));
    DevIncFormatRequest request = {sizeof request, 2, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(rw->IncFormat(nullptr, &request, &status)) << std::hex << status;
    ASSERT_TRUE(rw->IncCloseTrack(nullptr, &status));
    const std::string before = ReadWholeFile(rw->Path());
    ASSERT_TRUE(rw->Erase(nullptr, 3, 0, &status)) << std::hex << status;
    EXPECT_EQ(ReadWholeFile(rw->Path()), before);
    EXPECT_FALSE(rw->Erase(nullptr, 6, 0, &status));   // the disc has a track

    // A DVD+RW is erased by overwriting: zeros where data were.
    auto plus = Make(13, 4000);
    ASSERT_EQ(RecordIncremental(plus.get(), 1000, Pattern(100, 2048, 3), 1100), DEV_OK);
    ASSERT_TRUE(plus->LockForRecording(nullptr, &status));
    ASSERT_TRUE(plus->Erase(nullptr, 0, 0, &status)) << std::hex << status;
    ASSERT_TRUE(plus->UnlockFromRecording(nullptr, &status));
    reader = MakeDevice(plus->Path());
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAt(reader.get(), 1000, 100, &back), DEV_OK);
    EXPECT_EQ(back, std::vector<uint8_t>(100 * 2048, 0));

    // A write-once disc cannot be erased.
    auto once = Make(11, 100000);
    ASSERT_TRUE(once->LockForRecording(nullptr, &status));
    EXPECT_FALSE(once->Erase(nullptr, 0, 0, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
}

TEST_F(VirtWriteTest, Finalising) {
    DevStatus status = 0;
    // A session with an incomplete track cannot be closed.
    auto dev = Make(11, 100000);
    ASSERT_EQ(BeginDataTrack(dev.get(), 1000, true), DEV_OK);
    const std::vector<uint8_t> data = Pattern(100, 2048, 1);
    ASSERT_EQ(dev->WrData(nullptr, data.data(), static_cast<uint32_t>(data.size()), &status), data.size());
    ASSERT_TRUE(dev->WrEnd(nullptr, &status));
    EXPECT_FALSE(dev->FinaliseSession(nullptr, 240, 0, nullptr, &status));
    EXPECT_EQ(status, DEV_TRACK_INCOMPLETE);
    EXPECT_FALSE(dev->FinaliseSession(nullptr, 5, 0, nullptr, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);

    // A reserved track never written.
    auto cd = Make(1, 100000);
    ASSERT_TRUE(cd->LockForRecording(nullptr, &status));
    ASSERT_TRUE(cd->IncOpenTrack(nullptr, 0, &status));
    DevIncFormatRequest request = {sizeof request, 0, 1, {0, 0}, 1000, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(cd->IncFormat(nullptr, &request, &status)) << std::hex << status;
    ASSERT_TRUE(cd->IncCloseTrack(nullptr, &status));
    EXPECT_FALSE(cd->FinaliseSession(nullptr, 240, 0, nullptr, &status));
    EXPECT_EQ(status, DEV_TRACK_RESERVED);
    EXPECT_FALSE(cd->FinaliseSession(nullptr, 240, 0, "12345678901234", &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);   // more than 13 digits

    // Opening a new session needs 7,202 free blocks on a CD: with 7,201 the disc is closed.
    auto small = Make(1, 150 + 302 + 7201);   // stored 150 less; the track ends at 302
    ASSERT_EQ(RecordSession(small.get(), {{300, 1, 1}}, SESSION_LEAVE_OPEN), DEV_OK);
    ASSERT_TRUE(small->Open(nullptr, &status));
    ASSERT_EQ(small->config->freeBlocks, 7201u);
    ASSERT_TRUE(small->LockForRecording(nullptr, &status));
    ASSERT_TRUE(small->FinaliseSession(nullptr, 240, 1, "1234567890123", &status)) << std::hex << status;
    EXPECT_EQ(small->config->blankOrAppendable, 0u);
    EXPECT_EQ(small->config->lastSession, 1);
    EXPECT_STREQ(small->config->catalogue, "1234567890123");
    EXPECT_FALSE(small->FinaliseSession(nullptr, 240, 1, nullptr, &status));   // closed
    EXPECT_EQ(status, DEV_NOT_LOCKED);
}

// Erasing writes the blank table first and cuts the data only behind it: when
// the table cannot be written, what was recorded is still there.
TEST_F(VirtWriteTest, AnEraseThatFailsKeepsTheRecording) {
    auto dev = Make(2, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        return strcmp(operation, "write") == 0 && (offset == kImageCopy1Offset || offset == kImageCopy2Offset) ? 28u
                                                                                                              : 0u;
    });
    EXPECT_FALSE(dev->Erase(nullptr, 0, 0, &status));
    EXPECT_EQ(status, 0x5FFF02u);
    SetDeviceFaultRule(nullptr);
    dev.reset();
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 1);
    ExpectTrack(reader.get(), 1, 300, 1);
}

// Transfers go where they belong whatever moved the file pointer before them:
// a table written right after the file was cut, zeros written over recorded
// data, and data that follow them.
TEST_F(VirtWriteTest, TransfersLandInPlaceAfterCutsAndZeros) {
    DevStatus status = 0;
    // Erasing keeps the data but cuts the file behind the blank table; the
    // reserved track's table follows with no other transfer in between.
    auto rw = Make(12, 100000);
    ASSERT_EQ(RecordSession(rw.get(), {{300, 34, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    ASSERT_TRUE(rw->LockForRecording(nullptr, &status));
    ASSERT_TRUE(rw->Erase(nullptr, 1, 0, &status)) << std::hex << status;
    ASSERT_TRUE(rw->IncOpenTrack(nullptr, 0, &status)) << std::hex << status;
    DevIncFormatRequest request = {sizeof request, 2, 34, {0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    ASSERT_TRUE(rw->IncFormat(nullptr, &request, &status)) << std::hex << status;
    ASSERT_TRUE(rw->IncCloseTrack(nullptr, &status));
    ASSERT_TRUE(rw->UnlockFromRecording(nullptr, &status));
    const std::string file = ReadWholeFile(path);
    ASSERT_GE(file.size(), kImageCopy2Offset + kImageTocSize);
    EXPECT_EQ(file.compare(kImageCopy1Offset, kImageTocSize, file, kImageCopy2Offset, kImageTocSize), 0);
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 1);
    EXPECT_EQ(reader->trackTable->entries[1].state, TRACK_INVISIBLE);

    // On a rewritable disc: zeros over part of a recording, then new data behind them.
    auto dev = Make(13, 20000);
    ASSERT_EQ(RecordIncremental(dev.get(), 0, Pattern(300, 2048, 1), 300), DEV_OK);
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    const std::vector<uint8_t> second = Pattern(20, 2048, 2);
    uint32_t at = 100;
    ASSERT_EQ(dev->IncWrite(nullptr, &at, second.data(), 20 * 2048, &status), 20u * 2048) << std::hex << status;
    ASSERT_EQ(dev->IncSeek(nullptr, &at, 150 * 2048, &status), 150u * 2048) << std::hex << status;
    EXPECT_EQ(at, 150u);
    const std::vector<uint8_t> third = Pattern(10, 2048, 3);
    ASSERT_EQ(dev->IncWrite(nullptr, &at, third.data(), 10 * 2048, &status), 10u * 2048) << std::hex << status;
    ASSERT_TRUE(dev->IncFlush(nullptr, 0, &status));
    ASSERT_TRUE(dev->IncCloseTrack(nullptr, &status));
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, &status));
    reader = Reopen();
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadAt(reader.get(), 0, 300, &back), DEV_OK);
    std::vector<uint8_t> expected = Pattern(300, 2048, 1);
    memcpy(&expected[100 * 2048], second.data(), second.size());
    memset(&expected[120 * 2048], 0, 30 * 2048);
    memcpy(&expected[150 * 2048], third.data(), third.size());
    EXPECT_TRUE(back == expected);
}

// Whatever a writer puts into the file is committed before a copy of the table
// that may claim it is written, however the recording goes.
TEST_F(VirtWriteTest, DataAreCommittedBeforeEveryTable) {
    struct Log {
        bool uncommitted = false;
        int tablesAfterData = 0;
        int tablesBeforeCommit = 0;
    };
    static Log log;
    log = Log();
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t) -> uint32_t {
        if (strcmp(operation, "commit") == 0) {
            log.uncommitted = false;
        } else if (strcmp(operation, "write") == 0) {
            if (offset == kImageCopy1Offset || offset == kImageCopy2Offset) {
                if (log.uncommitted)
                    ++log.tablesBeforeCommit;
                else
                    ++log.tablesAfterData;
            } else if (offset >= kImageDataOffsetV1) {
                log.uncommitted = true;
            }
        }
        return 0u;
    });
    auto dev = Make(11, 100000);
    EXPECT_EQ(RecordSession(dev.get(), {{300, 34, 1}, {77, 34, 2}}, SESSION_CLOSE_SESSION), DEV_OK);
    // Zeros over a reserved track's unwritten end, then a second writer.
    DevStatus status = 0;
    EXPECT_EQ(BeginDataTrack(dev.get(), 500, true), DEV_OK);
    const std::vector<uint8_t> data = Pattern(100, 2048, 3);
    EXPECT_EQ(dev->WrData(nullptr, data.data(), 100 * 2048, &status), 100u * 2048);
    EXPECT_TRUE(dev->WrSeekEnd(nullptr, &status));
    EXPECT_TRUE(dev->WrEnd(nullptr, &status));
    EXPECT_TRUE(dev->UnlockFromRecording(nullptr, &status));
    dev.reset();
    auto writer = MakeDevice(path);
    EXPECT_EQ(RecordSession(writer.get(), {{64, 34, 4}}, SESSION_CLOSE_DISC), DEV_OK);
    SetDeviceFaultRule(nullptr);
    EXPECT_GT(log.tablesAfterData, 0);
    EXPECT_EQ(log.tablesBeforeCommit, 0);
    writer.reset();
    auto reader = Reopen();
    EXPECT_EQ(reader->config->lastTrack, 4);
    ExpectTrack(reader.get(), 3, 100, 3);
    ExpectTrack(reader.get(), 4, 64, 4);
}
