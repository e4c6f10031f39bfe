// FsVolumeVerify: verification of a recorded volume, zone by zone. A reader
// thread reads the zone back (through the copy library's track verification of
// the medium, or straight through the device in random mode) and hands the
// blocks, a few ahead, to the calling thread through a pair of events. With
// recording option mode 2 the calling thread replays the zone's write and
// compares what the zone objects send with what was read; with mode 1 it only
// consumes the blocks, so that every sector must be readable.
//
// The media that implement CpyVerifyTracks (the ISO image, the device's copy
// access) call the verifier back through the records of device/copy_verify.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cs.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "device/copy_verify.h"
#include "engine/volume.h"

class FsVolumeZone;

// ---- the verifier --------------------------------------------------------------

class FsVolumeVerify final : public MemObject, public FsZoneVerifier {
public:
    // Blocks the reader may be ahead of the comparison. The track verification
    // reads the medium front to back, and reading well ahead keeps the medium
    // busy while the comparison reads the sources; in random mode each read is
    // one unit of the medium, and much of what lies ahead may be passed over.
    static constexpr uint32_t kReadAheadBlocks = 16;
    static constexpr uint32_t kRandomReadAheadBlocks = 4;

    explicit FsVolumeVerify(FsVolume* volume);
    ~FsVolumeVerify() override;

    FsVolumeVerify(const FsVolumeVerify&) = delete;
    FsVolumeVerify& operator=(const FsVolumeVerify&) = delete;

    // Reads straight through the device from now on (random-writable media
    // recorded incrementally).
    [[nodiscard]] ResultCode VerifySetRandomMode() override;
    bool IsRandomMode() const override { return random_; }

    // Verifies one recorded zone: 0, 510 for wrong or unreadable data, 7 when
    // cancelled, or the failure's code.
    [[nodiscard]] ResultCode VerifyZone(void* ctx, FsVolumeZone* zone) override;

    // FsZoneVerifier: what the zone's replayed write sends. A null buffer stands for zeros.
    bool IsActive() const override { return active_; }
    [[nodiscard]] ResultCode VerifyData(void* ctx, const void* buffer, uint32_t length) override;
    [[nodiscard]] ResultCode VerifySkipToOffset(void* ctx, uint64_t offset) override;
    // Consumes read data without comparing.
    [[nodiscard]] ResultCode VerifyDataNoCompare(void* ctx, uint32_t length);

    [[nodiscard]] ResultCode TerminateThread(void* ctx);
    [[nodiscard]] ResultCode EventsCreate();

    // Test hook: how long TerminateThread waits for the reader (30000 ms unless changed).
    static void SetTerminateWaitForTesting(uint32_t milliseconds);

    struct Channel;

private:
    [[nodiscard]] ResultCode Verify(void* ctx, FsVolumeZone* zone);
    // Takes the sector layout of the zone's mode; false for a mode that cannot be verified.
    bool TakeLayout(uint8_t mode);
    // The walk behind VerifyData and VerifyDataNoCompare; buffer null and
    // compare set: the data are zeros.
    [[nodiscard]] ResultCode Walk(void* ctx, const uint8_t* buffer, uint64_t length, bool compare);
    // Waits until the calling thread holds the next block, or the reader has
    // ended (nothing held then).
    [[nodiscard]] ResultCode Acquire(void* ctx);
    // Gives the held block back to the reader.
    [[nodiscard]] ResultCode ReleaseBlock();
    [[nodiscard]] ResultCode ConsumeTo(void* ctx, uint64_t offset, bool stepProgress);
    [[nodiscard]] ResultCode SkipRandom(void* ctx, uint64_t offset);
    uint64_t Position() const;
    // Records 510 for a sector that could not be read; the zone's verification stops.
    [[nodiscard]] ResultCode Unreadable(uint32_t address);
    // Message 2153 for the sector in progress; the zone's verification stops.
    [[nodiscard]] ResultCode WrongData();
    void PrintTrackMessage(uint32_t id, uint32_t sector) const;
    void DropChannel();

    FsVolume* volume_;
    Channel* channel_ = nullptr;   // what the reader shares; outlives a reader that was given up
    CsThread thread_;
    bool threadRunning_ = false;
    bool active_ = false;
    bool random_ = false;

    // Zone description.
    uint32_t track_ = 0;
    uint8_t mode_ = 0;
    bool audio_ = false;
    uint32_t start_ = 0;
    uint32_t length_ = 0;          // sectors
    uint32_t sectorsDone_ = 0;
    uint32_t sectorSize_ = 0;      // zone bytes per sector, as the zone's write sends them

    // Sector layout of the data read back.
    uint32_t before_ = 0;
    uint32_t payload_ = 0;
    uint32_t after_ = 0;
    bool form2Rule_ = false;       // form-2 sectors (zone modes 3, 5, 6) take their own layout

    // The sector in progress: where its payload lies in the read data, and how
    // far the zone's bytes have come in it.
    bool inSector_ = false;
    uint32_t sectorPayload_ = 0;   // bytes of the sector compared
    uint32_t sectorOffset_ = 0;    // zone bytes of the sector consumed so far
    bool compareFailed_ = false;   // message 2153 was printed for this zone

    // The block the calling thread holds: what is left of it.
    bool holding_ = false;
    const uint8_t* blockData_ = nullptr;
    uint32_t blockBytes_ = 0;
    uint32_t blockSectors_ = 0;
    uint32_t blockAddress_ = 0;    // the block's first sector
    uint32_t blockStatus_ = 0;     // nonzero: the block could not be read
};
