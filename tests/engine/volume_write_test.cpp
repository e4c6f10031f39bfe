/*
 * Tests what a volume sends to the device when it writes data, fills gaps, passes over recorded
 * sectors, verifies and reads back. A MountedVolume records the device calls, and Writes reduces
 * them to short records that are compared with an expected sequence. The media differ in how they
 * are addressed: random writable ones can skip, incremental ones name an address on the first
 * write, and sequential ones name none. Progress counters, a fake verifier and a cancelling
 * message handler show the effects that are not visible in the device calls.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixtures.h"
#include "platform/msglib.h"
#include "support/message_capture.h"

namespace {

constexpr uint64_t kSector = 2048;

// One call that reached the device: slot, address (or mode for IncFlush), sectors, data given.
struct DeviceWrite {
    std::string slot;
    uint64_t address;
    uint64_t sectors;
    bool data;
    bool operator==(const DeviceWrite& other) const {
        return slot == other.slot && address == other.address && sectors == other.sectors && data == other.data;
    }
};

// GoogleTest prints a mismatch through this operator. It has to stay in the namespace of
// DeviceWrite to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const DeviceWrite& w) {
    return out << w.slot << "{" << w.address << ", " << w.sectors << ", " << w.data << "}";
}

// Byte counts are turned into sectors, and any remainder is dropped by the division. A call that
// is neither IncFlush nor IncWrite is read as WrData, whose arguments begin with the length, so
// another slot among the mounted writes would be misread.
std::vector<DeviceWrite> Writes(const MountedVolume& mounted) {
    std::vector<DeviceWrite> writes;
    for (const DevCall* call : mounted.Writes()) {
        if (call->slot == "IncFlush")
            writes.push_back({"IncFlush", call->args[0], 0, false});
        else if (call->slot == "IncWrite")
            writes.push_back({"IncWrite", call->args[0], call->args[1] / kSector, call->args[2] != 0});
        else
            writes.push_back({"WrData", kNoAddress, call->args[0] / kSector, call->args[1] != 0});
    }
    return writes;
}

const DeviceWrite Flush1{"IncFlush", 1, 0, false};

// With kNoAddress as the address, the write continues where the one before it ended.
DeviceWrite Zeros(uint64_t address, uint64_t sectors) {
    return {"IncWrite", address, sectors, false};
}

// A write of zero sectors moves the device to the given sector without writing anything.
DeviceWrite Skip(uint64_t sector) {
    return {"IncWrite", sector, 0, false};
}

// Stands in for a comparison with the medium: it logs the length of each piece and whether a
// buffer was given, and never looks at the bytes. Comparisons return answer, which a test can
// change, while skips succeed every time.
class FakeVerifier final : public FsZoneVerifier {
public:
    bool IsActive() const override { return active; }
    [[nodiscard]] ResultCode VerifyData(void*, const void* buffer, uint32_t length) override {
        compared.push_back({buffer != nullptr, length});
        return answer;
    }
    [[nodiscard]] ResultCode VerifySkipToOffset(void*, uint64_t offset) override {
        skips.push_back(offset);
        return kSuccess;
    }
    bool active = true;
    ResultCode answer = kSuccess;
    std::vector<std::pair<bool, uint32_t>> compared;
    std::vector<uint64_t> skips;
};

TEST(VolumeGap, RandomWritableMediaPassOverWholeUnits) {
    // The unit is 16 sectors. In the second case the gap runs from 1000 to 1100: 24 sectors are
    // zeroed up to 1024, the device skips to 1088, the last multiple of 16, and 12 more are
    // zeroed. In the fourth case the 26 sectors before the area end are fewer than two units, so
    // they are zeroed too.
    const struct {
        const char* what;
        uint32_t zoneStart;
        uint32_t areaEnd;
        uint64_t position;   // sectors
        uint64_t length;
        std::vector<DeviceWrite> expected;
    } cases[] = {
        {"shorter than two units: zeros", 0, kAllSectorsRecorded, 2000, 31, {Zeros(2000, 31)}},
        {"the first 1024 sectors are zeroed", 0, kAllSectorsRecorded, 1000, 100,
         {Zeros(1000, 24), Flush1, Skip(1088), Zeros(kNoAddress, 12)}},
        {"zeros up to the unit, the skip names the zone sector", 5000, kAllSectorsRecorded, 2001, 64,
         {Zeros(7001, 15), Flush1, Skip(2064), Zeros(kNoAddress, 1)}},
        {"only data before the recorded-area end are passed over", 0, 1050, 1024, 100,
         {Zeros(1024, 26), Zeros(kNoAddress, 74)}},
        {"nothing may be passed over", 0, 0, 2000, 64, {Zeros(2000, 64)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MountedVolume mounted(13);
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        // Writes name the address on the medium, 5000 + 2001 = 7001, while units are counted from
        // the start of the zone: 2001 + 15 = 2016 is a multiple of 16, but 7016 is not.
        zone.SetStart(c.zoneStart);
        mounted.volume.recordedAreaEnd = c.areaEnd;
        ASSERT_EQ(mounted.volume.SendRecGap(nullptr, &zone, c.position * kSector, c.length * kSector), kSuccess);
        EXPECT_EQ(Writes(mounted), c.expected);
        // Sectors that are passed over count as progress just like written ones, so the position
        // matches the full gap length.
        EXPECT_EQ(mounted.volume.progressPosition, c.length);
    }
}

TEST(VolumeGap, SequentialMediaWriteZerosInPieces) {
    MountedVolume incremental(11, true);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    zone.SetStart(300);
    // The gap starts at 300 + 10 = 310 and is split as 128 + 128 + 44 sectors. The first piece
    // names the address and the others continue from it.
    ASSERT_EQ(incremental.volume.SendRecGap(nullptr, &zone, 10 * kSector, 300 * kSector), kSuccess);
    // Without a bar the pieces are one recording buffer long.
    EXPECT_EQ(Writes(incremental), (std::vector<DeviceWrite>{Zeros(310, 128), Zeros(kNoAddress, 128),
                                                             Zeros(kNoAddress, 44)}));

    MountedVolume sequential(11, false);
    // A progress step replaces the buffer size as the length of a piece, so 250 sectors go out as
    // 100, 100 and 50.
    sequential.volume.progressStep = 100;
    ASSERT_EQ(sequential.volume.SendRecGap(nullptr, &zone, 0, 250 * kSector), kSuccess);
    const DeviceWrite piece{"WrData", kNoAddress, 100, false};
    EXPECT_EQ(Writes(sequential),
              (std::vector<DeviceWrite>{piece, piece, {"WrData", kNoAddress, 50, false}}));
    // The position advances in whole steps: two steps of 100 are counted, and the last 50 sectors
    // wait in the byte remainder.
    EXPECT_EQ(sequential.volume.progressPosition, 200u);
    EXPECT_EQ(sequential.volume.byteRemainder, 50 * kSector);
}

TEST(VolumeSkip, PassingOverRecordedData) {
    {
        MountedVolume mounted(13);
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        zone.SetStart(100);
        // The zone starts at 100, so ten of its sectors lie before 110. The skip names zone sector
        // 10 and the zeros medium address 110. Unlike a gap, a skip needs no whole units and may
        // lie within the first 1024 sectors.
        mounted.volume.recordedAreaEnd = 110;
        ASSERT_EQ(mounted.volume.SendRecSkip(nullptr, &zone, 0, 20 * kSector), kSuccess);
        // Ten sectors lie before the recorded-area end; the rest is written as a gap.
        EXPECT_EQ(Writes(mounted), (std::vector<DeviceWrite>{Flush1, Skip(10), Zeros(110, 10)}));
    }
    {
        // Sequential media: only before the first data of the open track, where it costs nothing.
        MountedVolume mounted(11, true);
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        EXPECT_EQ(mounted.volume.SendRecSkip(nullptr, &zone, 0, 20 * kSector), kSuccess);
        EXPECT_TRUE(Writes(mounted).empty());
        // Once data have been written to the open track, the request that succeeded a moment ago
        // is refused, and still nothing reaches the device.
        mounted.media.device->incDataWritten = 1;
        MessageCapture capture;
        EXPECT_EQ(mounted.volume.SendRecSkip(nullptr, &zone, 0, 20 * kSector), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "Illegal request in FsVolume::SendRecSkip()"));
        EXPECT_TRUE(Writes(mounted).empty());
    }
    {
        MountedVolume mounted(11, false);
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        EXPECT_EQ(mounted.volume.SendRecSkip(nullptr, &zone, 0, 20 * kSector), kInternalError);
        EXPECT_EQ(mounted.volume.SendRecSkip(nullptr, &zone, 0, 100), kInternalError);
        EXPECT_EQ(mounted.volume.SendRecSkip(nullptr, nullptr, 0, 0), kInternalError);
    }
}

TEST(VolumeData, AddressesOfIncrementalWrites) {
    MountedVolume mounted(11, true);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // The zone sends its data through the volume it is attached to, so this has to come before the
    // first zone.SendRecData.
    ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
    zone.SetStart(5000);
    std::vector<uint8_t> data(2 * kSector, 0x5A);
    // The first write of the track names its address, later ones continue.
    ASSERT_EQ(zone.SendRecData(nullptr, data.data(), 2 * kSector), kSuccess);
    ASSERT_EQ(zone.SendRecData(nullptr, data.data(), 2 * kSector), kSuccess);
    EXPECT_EQ(Writes(mounted), (std::vector<DeviceWrite>{{"IncWrite", 5000, 2, true}, {"IncWrite", kNoAddress, 2, true}}));
    // The two writes cover sectors 5000 to 5003, so the last block shows that the second one
    // really continued the first.
    EXPECT_EQ(mounted.device.Block(5003), std::vector<uint8_t>(kSector, 0x5A));

    mounted.device.Fail("IncWrite", 0x030C);
    EXPECT_EQ(zone.SendRecData(nullptr, data.data(), 2 * kSector), kWriteError);
    // The failed write does not move the position, which stays at the four sectors written before.
    EXPECT_EQ(zone.WritePosition(), 4 * kSector);

    EXPECT_EQ(mounted.media.Unmount(nullptr), kSuccess);
    EXPECT_EQ(mounted.volume.SendRecData(nullptr, &zone, data.data(), 2 * kSector), kNotAllowed);
    EXPECT_EQ(mounted.volume.SendRecGap(nullptr, &zone, 0, 2 * kSector), kNotAllowed);
    // A null zone is reported as an internal error even though the medium is no longer mounted, so
    // the zone is checked first.
    EXPECT_EQ(mounted.volume.SendRecData(nullptr, nullptr, data.data(), 2 * kSector), kInternalError);
    // The zone is destroyed before the volume because it was declared later, so it must be
    // detached while both exist.
    mounted.volume.DetachZone(&zone);
}

TEST(VolumeVerify, DataAreComparedNotWritten) {
    MountedVolume mounted(13);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
    FakeVerifier verifier;
    mounted.volume.verifier = &verifier;
    std::vector<uint8_t> data(3 * kSector, 1);
    ASSERT_EQ(zone.SendRecData(nullptr, data.data(), 3 * kSector), kSuccess);
    // The gap runs from sector 3 to 1103. Whole units can be passed over between 1024 and 1088, so
    // the last comparison starts at 1088 and covers the remaining 15 sectors.
    ASSERT_EQ(mounted.volume.SendRecGap(nullptr, &zone, 3 * kSector, 1100 * kSector), kSuccess);
    EXPECT_TRUE(Writes(mounted).empty());
    // Each piece is compared at its zone position; whole units of the gap are skipped.
    ASSERT_GE(verifier.compared.size(), 2u);
    EXPECT_EQ(verifier.compared[0], std::make_pair(true, uint32_t{3 * kSector}));
    // Pieces of a gap are handed to the verifier with a null buffer, which stands for zeros.
    EXPECT_EQ(verifier.compared[1].first, false);
    EXPECT_EQ(verifier.skips.front(), 0u);
    EXPECT_EQ(verifier.skips[1], 3 * kSector);
    EXPECT_EQ(verifier.skips.back(), 1088 * kSector);
    EXPECT_EQ(mounted.volume.progressPosition, 3u + 1100);

    verifier.answer = kVerifyMismatch;
    EXPECT_EQ(zone.SendRecData(nullptr, data.data(), 3 * kSector), kVerifyMismatch);
    // The verifier goes out of scope before the volume, so the pointer to it is cleared first.
    mounted.volume.verifier = nullptr;
    mounted.volume.DetachZone(&zone);
}

// Asks for cancellation by returning 1 at the second position event. The count is static because
// the handler is registered as a plain function, and a begin event resets it for the next bar. The
// && keeps other events from being counted.
uint32_t CancelAtSecondPosition(const MsgStatusEvent* event) {
    static int positions = 0;
    if (event->code == MSG_EVENT_BEGIN)
        positions = 0;
    return event->code == MSG_EVENT_SETPOS && ++positions == 2 ? 1 : 0;
}

TEST(VolumeProgress, StepsAndCancel) {
    MountedVolume mounted(11, false);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // No bar and no step: counted in sectors, nothing divided by the step.
    ASSERT_EQ(mounted.volume.StepProgress(nullptr, 2048, 5 * kSector + 100), kSuccess);
    EXPECT_EQ(mounted.volume.progressPosition, 5u);
    EXPECT_EQ(mounted.volume.byteRemainder, 100u);

    // The handler is registered before the bar is created, so it is in place from the bar's first
    // event.
    MsgRegisterThreadStatFunc(&CancelAtSecondPosition);
    mounted.volume.progressBar = MsgBarCreateEx(nullptr, 6);
    ASSERT_NE(mounted.volume.progressBar, nullptr);
    mounted.volume.progressStep = 10;
    // The call above left 5 sectors and 100 bytes in the counters, which would shift the steps
    // expected below.
    mounted.volume.progressPosition = 0;
    mounted.volume.byteRemainder = 0;
    EXPECT_EQ(mounted.volume.SendRecGap(nullptr, &zone, 0, 100 * kSector), kCancelled);
    // A position is reported after its piece has been written, so cancelling at the second one
    // leaves two pieces of 10 sectors written and counted.
    EXPECT_EQ(Writes(mounted).size(), 2u);
    EXPECT_EQ(mounted.volume.progressPosition, 20u);
    MsgBarDestroy(mounted.volume.progressBar);
    mounted.volume.progressBar = nullptr;
    // The handler belongs to the thread, so it would otherwise still receive the events of tests
    // that run later on it.
    MsgRegisterThreadStatFunc(nullptr);
}

TEST(VolumeRead, RecordedDataInPiecesOfTheRecordingBuffer) {
    MountedVolume mounted(13);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    zone.SetStart(40);
    for (uint32_t sector = 0; sector < 400; ++sector)
        mounted.device.Shared().blocks[40 + sector].assign(kSector, static_cast<uint8_t>(sector));
    std::vector<uint8_t> out(200 * kSector, 0xEE);
    ASSERT_EQ(mounted.volume.ReadRecorded(nullptr, &zone, 10 * kSector + 100, out.data(),
                                          static_cast<uint32_t>(out.size())),
              kSuccess);
    const auto reads = mounted.device.CallsOf("Read");
    ASSERT_EQ(reads.size(), 2u);
    // Byte 100 of zone sector 10 lies in medium sector 40 + 10 = 50. Because of that offset, 200
    // sectors of output span 201 sectors, read as 128 + 73, and the second read starts at 50 + 128
    // = 178.
    EXPECT_EQ(reads[0]->args[0], 50u);
    EXPECT_EQ(reads[0]->args[1], 128u);
    EXPECT_EQ(reads[1]->args[0], 178u);
    EXPECT_EQ(reads[1]->args[1], 73u);
    EXPECT_EQ(mounted.device.LastOf("IncFlush")->args[0], 2u);
    // A stride of 997 bytes is less than half a sector, so each full sector is sampled at least
    // twice, at changing offsets.
    for (size_t i = 0; i < out.size(); i += 997) {
        const uint64_t zoneByte = 10 * kSector + 100 + i;
        ASSERT_EQ(out[i], static_cast<uint8_t>(zoneByte / kSector)) << i;
    }

    MountedVolume sequential(11);
    MessageCapture capture;
    EXPECT_EQ(sequential.volume.ReadRecorded(nullptr, &zone, 0, out.data(), 2048), kInternalError);
}

TEST(VolumeLayer, SetLayerEndAddress) {
    MountedVolume mounted(18);   // alignment unit 16
    FsVolume& volume = mounted.volume;
    volume.layer[LAYER_COMPUTED_END] = 1000;
    volume.layer[LAYER_HIGHEST_END] = 2000;
    // A layer end can be requested only while the medium is locked for recording; the same volume
    // accepts requests once the flag is set again.
    mounted.media.device->lockedForRecording = 0;
    EXPECT_EQ(volume.SetLayerEndAddress(nullptr, 1500), kNotAllowed);
    mounted.media.device->lockedForRecording = 1;

    // Requests are rounded up to the unit of 16: 1501 becomes 1504. The computed end used as the
    // lower limit is taken as it is, and 1000 is no multiple of 16.
    ASSERT_EQ(volume.SetLayerEndAddress(nullptr, 1501), kSuccess);
    EXPECT_EQ(volume.layer[LAYER_REQUESTED_END], 1504u);
    ASSERT_EQ(volume.SetLayerEndAddress(nullptr, 10), kSuccess);   // raised to the computed end
    EXPECT_EQ(volume.layer[LAYER_REQUESTED_END], 1000u);
    // All ones asks for no boundary, even where rounding would wrap it to 0.
    ASSERT_EQ(volume.SetLayerEndAddress(nullptr, 0xFFFFFFFFu), kSuccess);
    EXPECT_EQ(volume.layer[LAYER_REQUESTED_END], 0xFFFFFFFFu);
    MessageCapture capture;
    // Rounding this address up by 15 gives 2 to the power of 32, which wraps to 0 in 32 bits. It
    // must be refused and not be raised to the computed end like a small address.
    EXPECT_EQ(volume.SetLayerEndAddress(nullptr, 0xFFFFFFF1u), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1005, "Illegal address in FsVolume::SetLayerEndAddress()"));
    EXPECT_EQ(volume.SetLayerEndAddress(nullptr, 2001), kNotAllowed);
    // Neither refused call has changed the request stored before.
    EXPECT_EQ(volume.layer[LAYER_REQUESTED_END], 0xFFFFFFFFu);

    // Through a zone of the volume.
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    ASSERT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
    // 1999 rounds up to 2000, which is exactly the highest end and still allowed.
    ASSERT_EQ(zone.SetLayerEndAddress(nullptr, 1999), kSuccess);
    EXPECT_EQ(volume.layer[LAYER_REQUESTED_END], 2000u);
    volume.DetachZone(&zone);
}

}  // namespace
