/*
 * Runs the zone's write loop and its send functions against a scripted device and checks what
 * reaches the medium. A test attaches the fixture's zone to a mounted volume, adds data objects,
 * lets Update give them offsets and a zone length, and then calls Write. The outcome is judged in
 * two ways: the device's call log reduced to Sent records, and the contents of its blocks. Both
 * are needed, because a block never written reads as zeros and only the log tells a skip from
 * written zeros. Some tests change an offset, size or length after Update, so that Write meets
 * values the layout did not produce.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixtures.h"
#include "support/message_capture.h"

namespace {

constexpr uint32_t kSector = 2048;

// Blocks [first, first + count) of the device hold `byte` (0 also for never written).
void ExpectBlocks(const ScriptedDevice& device, uint32_t first, uint32_t count, uint8_t byte) {
    for (uint32_t address = first; address < first + count; ++address) {
        std::vector<uint8_t> block = device.Block(address);
        // A block the device has no bytes for counts as zeros, so an expectation of 0 passes both
        // for zeros that were sent and for blocks left alone.
        if (block.empty())
            block.assign(kSector, 0);
        EXPECT_EQ(block, std::vector<uint8_t>(kSector, byte)) << "block " << address;
    }
}

// Puts contents straight into the device's block table, so the preparation leaves no entry in the
// call log that SentWrites reads.
void FillBlocks(ScriptedDevice& device, uint32_t first, uint32_t count, uint8_t byte) {
    for (uint32_t address = first; address < first + count; ++address)
        device.Shared().blocks[address].assign(kSector, byte);
}

// (address, bytes, data given) of every IncWrite or WrData call.
struct Sent {
    uint64_t address;
    uint64_t bytes;
    // False when the call's data argument was 0, which is how gaps and skips appear in the
    // expected lists.
    bool data;
    bool operator==(const Sent& other) const {
        return address == other.address && bytes == other.bytes && data == other.data;
    }
};

// Lets a failed comparison of two Sent lists print the numbers instead of raw object bytes.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << "{" << sent.address << ", " << sent.bytes << ", " << sent.data << "}";
}

// Keeps the order of the calls. WrData carries no address and continues where the device stands,
// so kNoAddress fills that field; IncWrite gives its own. Other slots, such as Read and IncFlush,
// are left out and have to be checked on their own.
std::vector<Sent> SentWrites(const ScriptedDevice& device) {
    std::vector<Sent> sent;
    for (const DevCall& call : device.Calls()) {
        if (call.slot == "IncWrite")
            sent.push_back({call.args[0], call.args[1], call.args[2] != 0});
        else if (call.slot == "WrData")
            sent.push_back({kNoAddress, call.args[0], call.args[1] != 0});
    }
    return sent;
}

class ZoneWrite : public testing::Test {
protected:
    // The volume is a local of the test body while the zone is a fixture member, so the volume is
    // destroyed first and the zone outlives it. An ASSERT that fails here leaves only this helper,
    // not the calling test.
    void Attach(MountedVolume& mounted) { ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess); }
    FsVolumeZone zone{1, 2048, 2048, 2048, false};
};

// Sectors 0 to 2 belong to a, 3 to 9 are the gap before the fixed object b, and 10 and 11 belong
// to b, which gives the length of 12.
TEST_F(ZoneWrite, ObjectsAtTheirOffsetsWithGapsBetween) {
    MountedVolume mounted(11, false);   // sequential writing
    Attach(mounted);
    TestData a(3 * kSector), b(2 * kSector);
    a.fill = 0x11;
    b.fill = 0x22;
    b.SetFlags(ZD_FIXED);
    b.SetOffset(10 * kSector);
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&b), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    ASSERT_EQ(zone.Length(), 12u);
    // Has to follow Update, which has just set the length to 12. Sectors 12 to 14 then belong to
    // no object, which gives the last entry of 3 sectors without data.
    zone.SetLength(15);   // the device made the track longer: the loop pads it

    ASSERT_EQ(zone.Write(nullptr), kSuccess);
    EXPECT_EQ(SentWrites(mounted.device),
              (std::vector<Sent>{{kNoAddress, 3 * kSector, true},
                                 {kNoAddress, 7 * kSector, false},
                                 {kNoAddress, 2 * kSector, true},
                                 {kNoAddress, 3 * kSector, false}}));
    ExpectBlocks(mounted.device, 0, 3, 0x11);
    ExpectBlocks(mounted.device, 3, 7, 0);
    ExpectBlocks(mounted.device, 10, 2, 0x22);
    EXPECT_EQ(zone.WritePosition(), 0u);   // the write state is reset afterwards
    // Progress counts the padding as well, so it ends at 15 and not at 12, where the last object
    // ends.
    EXPECT_EQ(mounted.volume.progressPosition, 15u);
}

// Both wrong objects are laid out with 3 sectors, but their callbacks send 2 and 4. Either
// difference would move the objects behind them away from their offsets, so Write compares what
// was sent with the recorded size and stops.
TEST_F(ZoneWrite, AnObjectMustSendItsRecordedLength) {
    MountedVolume mounted(11, false);
    Attach(mounted);
    TestData shortOne(3 * kSector), longOne(3 * kSector), partial(100), next(kSector);
    shortOne.onWrite = [](TestData& self, void* ctx) { return self.WriteFill(ctx, 2 * kSector); };
    longOne.onWrite = [](TestData& self, void* ctx) { return self.WriteFill(ctx, 4 * kSector); };
    for (TestData* wrong : {&shortOne, &longOne}) {
        ASSERT_EQ(zone.AddData(wrong), kSuccess);
        ASSERT_EQ(zone.AddData(&next), kSuccess);
        ASSERT_EQ(zone.Update(nullptr), kSuccess);
        MessageCapture capture;
        EXPECT_EQ(zone.Write(nullptr), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "Inconsistency detected in FsVolumeZone::Write()"));
        EXPECT_EQ(next.CountOf(ZONE_DATA_WRITE), 0u);   // nothing shifted behind it
        // Both objects leave the zone so that next can be added again in the following round, and
        // so that the last case starts without the wrong ones.
        wrong->Detach();
        next.Detach();
    }
    // A recorded length inside a block is sent as the whole block.
    ASSERT_EQ(zone.AddData(&partial), kSuccess);
    ASSERT_EQ(zone.AddData(&next), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // Drops the calls of the two failed writes; the count of 2 below is meant for this write
    // alone.
    mounted.device.ClearCalls();
    ASSERT_EQ(zone.Write(nullptr), kSuccess);
    // The 100 bytes take up one full sector of 2048, so next starts at byte 2048, and each object
    // accounts for one send.
    EXPECT_EQ(next.Offset(), kSector);
    EXPECT_EQ(SentWrites(mounted.device).size(), 2u);
}

// Three sources of failure in turn: the object's own callback, the device's WrData, and an offset
// that does not fit the layout. In the first two, b must not be asked to write.
TEST_F(ZoneWrite, FailuresEndTheLoop) {
    MountedVolume mounted(11, false);
    Attach(mounted);
    TestData a(kSector), b(kSector);
    a.onWrite = [](TestData&, void*) { return ResultCode{7}; };
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&b), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(zone.Write(nullptr), kCancelled);
    EXPECT_EQ(b.CountOf(ZONE_DATA_WRITE), 0u);

    a.onWrite = nullptr;
    mounted.device.Fail("WrData", 0x030C);   // medium error: write error
    EXPECT_EQ(zone.Write(nullptr), kWriteError);
    EXPECT_EQ(b.CountOf(ZONE_DATA_WRITE), 0u);

    // Offsets the layout did not give.
    b.SetOffset(0);
    MessageCapture capture;
    EXPECT_EQ(zone.Write(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal offset in FsVolumeZone::Write()"));
}

// 100 is no multiple of 2048, so each send function refuses it with its own message. The empty
// list of sends shows that the refusal comes before any device call.
TEST_F(ZoneWrite, TransferLengthsAreWholeBlocks) {
    MountedVolume mounted(11, false);
    Attach(mounted);
    MessageCapture capture;
    uint8_t data[100] = {};
    EXPECT_EQ(zone.SendRecData(nullptr, data, 100), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal transfer length in FsVolumeZone::SendRecData()"));
    EXPECT_EQ(zone.SendRecGap(nullptr, 100), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal transfer length in FsVolumeZone::SendRecGap()"));
    EXPECT_EQ(zone.SendRecSkip(nullptr, 100, 0), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal request in FsVolumeZone::SendRecSkip()"));
    EXPECT_EQ(SentWrites(mounted.device).size(), 0u);

    // Passing over data behind the recorded-area end is refused.
    mounted.volume.recordedAreaEnd = 4;
    // Five whole blocks satisfy the length rule, but from position 0 they end at sector 5, past
    // the recorded end of 4.
    EXPECT_EQ(zone.SendRecSkip(nullptr, 5 * kSector, 0), kInternalError);
}

// The layout is a in sectors 0 and 1, the recorded run in 2 to 4, the empty object without any
// sector, and b at 8. The run is marked as already on the medium, so its old contents of 0x77 have
// to survive.
TEST_F(ZoneWrite, RecordedRunsArePassedOverAndFilled) {
    MountedVolume mounted(31);   // random-writable, alignment unit 1
    Attach(mounted);
    FillBlocks(mounted.device, 2, 3, 0x77);
    TestData a(2 * kSector), recorded(3 * kSector), empty(0), b(kSector);
    a.fill = 0x11;
    b.fill = 0x22;
    recorded.SetFlags(ZD_RECORDED);
    b.SetFlags(ZD_FIXED);
    b.SetOffset(8 * kSector);
    for (TestData* data : {&a, &recorded, &empty, &b})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // Nothing here sets the flag on the zone; Update derives it from the object with ZD_RECORDED.
    ASSERT_NE(zone.Flags() & ZONE_RECORDED, 0u);
    ASSERT_EQ(zone.Write(nullptr), kSuccess);

    EXPECT_EQ(recorded.CountOf(ZONE_DATA_WRITE), 0u);
    EXPECT_EQ(empty.CountOf(ZONE_DATA_WRITE), 0u);
    // a, the skip to the run's end (sector 5 of the zone), zeros up to b, b.
    EXPECT_EQ(SentWrites(mounted.device), (std::vector<Sent>{{0, 2 * kSector, true},
                                                             {5, 0, false},
                                                             {kNoAddress, 3 * kSector, false},
                                                             {kNoAddress, kSector, true}}));
    ASSERT_NE(mounted.device.LastOf("IncFlush"), nullptr);
    EXPECT_EQ(mounted.device.LastOf("IncFlush")->args[0], 1u);
    ExpectBlocks(mounted.device, 0, 2, 0x11);
    ExpectBlocks(mounted.device, 2, 3, 0x77);
    ExpectBlocks(mounted.device, 5, 3, 0);
    ExpectBlocks(mounted.device, 8, 1, 0x22);

    // A run whose data reach behind the next object is refused.
    recorded.SetSize(7 * kSector);
    MessageCapture capture;
    EXPECT_EQ(zone.Write(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal parameters in FsVolumeZone::Write()"));
}

TEST_F(ZoneWrite, DataAndAGapGatherIntoWholeUnits) {
    MountedVolume mounted(13);   // random-writable, alignment unit 16 sectors
    Attach(mounted);
    // 3 sectors of data followed by a gap of 40 sectors, in a zone holding recorded data.
    TestData object(43 * kSector), recorded(0);
    object.fill = 0x33;
    // This object has no length and only serves to make Update mark the zone as recorded.
    recorded.SetFlags(ZD_RECORDED);
    ASSERT_EQ(zone.AddData(&object), kSuccess);
    ASSERT_EQ(zone.AddData(&recorded), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    ASSERT_NE(zone.Flags() & ZONE_RECORDED, 0u);

    uint32_t pendingAfterObject = 0;
    object.onWrite = [&pendingAfterObject](TestData& self, void* ctx) {
        ResultCode result = self.WriteFill(ctx, 3 * kSector);
        if (result == kSuccess)
            result = self.Zone()->SendRecGap(ctx, 40 * kSector);
        // Read inside the callback, because the write state is reset once Write is done. 3 + 40 =
        // 43 sectors fill two units of 16 and leave 11.
        pendingAfterObject = self.Zone()->PendingBytes();
        return result;
    };
    ASSERT_EQ(zone.Write(nullptr), kSuccess);
    // The 3 sectors of data, then the 29 sectors of the gap up to the unit
    // boundary (written as zeros in the zone's first 1024 sectors); the last 11
    // sectors of zeros stay in the unit buffer and are left out.
    EXPECT_EQ(SentWrites(mounted.device),
              (std::vector<Sent>{{0, 3 * kSector, true}, {kNoAddress, 29 * kSector, false}}));
    EXPECT_EQ(pendingAfterObject, 11 * kSector);
    EXPECT_EQ(mounted.device.CountOf("IncFlush"), 0u);
    ExpectBlocks(mounted.device, 0, 3, 0x33);
}

// A unit of 16 sectors goes out whole, so recorded sectors that share a unit with new data are
// read and sent along. Sectors 0 to 4 are a, 5 to 24 the run, 25 to 31 b. The first unit joins 5
// sectors of a with 11 read from sector 5; the second joins the 9 read from sector 16 with the 7
// of b, ending exactly at 32.
TEST_F(ZoneWrite, AUnitBegunWithDataIsCompletedWithRecordedData) {
    MountedVolume mounted(13);
    Attach(mounted);
    FillBlocks(mounted.device, 5, 20, 0x77);
    TestData a(5 * kSector), recorded(20 * kSector), b(7 * kSector);
    a.fill = 0x11;
    b.fill = 0x22;
    recorded.SetFlags(ZD_RECORDED);
    for (TestData* data : {&a, &recorded, &b})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    ASSERT_EQ(zone.Length(), 32u);
    ASSERT_EQ(zone.Write(nullptr), kSuccess);

    EXPECT_EQ(SentWrites(mounted.device), (std::vector<Sent>{{0, 16 * kSector, true},
                                                             {16, 9 * kSector, true},
                                                             {kNoAddress, 7 * kSector, true}}));
    const auto reads = mounted.device.CallsOf("Read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]->args[0], 5u);
    EXPECT_EQ(reads[0]->args[1], 11u);
    EXPECT_EQ(reads[1]->args[0], 16u);
    EXPECT_EQ(reads[1]->args[1], 9u);
    ExpectBlocks(mounted.device, 0, 5, 0x11);
    // These sectors were rewritten with the bytes read from them, so the old pattern must be
    // unchanged.
    ExpectBlocks(mounted.device, 5, 20, 0x77);
    ExpectBlocks(mounted.device, 25, 7, 0x22);
}

// Differs from the test before in that the first unit begins with a gap instead of data, so there
// is nothing new to merge and the unit needs no write.
TEST_F(ZoneWrite, AUnitOfZerosIsPassedOverAndTheLastDataReachTheMedium) {
    MountedVolume mounted(13);
    Attach(mounted);
    FillBlocks(mounted.device, 3, 20, 0x77);
    TestData gap(3 * kSector), recorded(20 * kSector);
    gap.onWrite = [](TestData& self, void* ctx) { return self.Zone()->SendRecGap(ctx, 3 * kSector); };
    recorded.SetFlags(ZD_RECORDED);
    ASSERT_EQ(zone.AddData(&gap), kSuccess);
    ASSERT_EQ(zone.AddData(&recorded), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    ASSERT_EQ(zone.Length(), 23u);
    ASSERT_EQ(zone.Write(nullptr), kSuccess);

    // The first unit (3 sectors of zeros and 13 recorded) is passed over; the
    // recorded sectors 16 to 22 wait in the unit buffer at the zone's end and
    // are written back rather than dropped.
    EXPECT_EQ(SentWrites(mounted.device), (std::vector<Sent>{{16, 0, false}, {16, 7 * kSector, true}}));
    ExpectBlocks(mounted.device, 16, 7, 0x77);
    // Nothing was sent for these sectors, as the list above shows; they pass because the device
    // holds no bytes for them.
    ExpectBlocks(mounted.device, 0, 3, 0);
}

// The zone has no objects, so nothing could make Update set the flag again; it can only have been
// kept from the call to SetFlags.
TEST_F(ZoneWrite, ProtectedZoneKeepsItsRecordedFlag) {
    zone.SetFlags(ZONE_PROTECTED | ZONE_RECORDED);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_NE(zone.Flags() & ZONE_RECORDED, 0u);
}

}  // namespace
