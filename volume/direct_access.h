// VolDirectAccess: reading and writing sectors of a volume's mounted disc by
// address, past the volume's own layout. It opens the medium for incremental
// writing and gathers writes into whole packets of the medium (16 or 32
// sectors on DVD and BD media) in a read-modify-write buffer, so that the
// drive receives only full, aligned packets; above the highest sector written
// reads give zeros. Direct recording writes a file's sectors through it.
//
//   VolDirectAccess& access = volume->directAccess;
//   access.Begin(ctx);
//   access.Write(ctx, 100, data, 3);     // sectors
//   access.End(ctx);                     // flushes, closes, unlocks
#pragma once

#include <cstdint>

#include "base/result.h"
#include "device/medium_codes.h"

class MxVolume;

// The 20-byte information record that BeginDirectAccess fills (mxDirectAccessInfo).
struct DirectAccessInfo {
    uint32_t structLength;
    uint32_t sectorSize;
    uint32_t endAddress;
    uint32_t packetSize;
    uint32_t incremental;
};
static_assert(sizeof(DirectAccessInfo) == 20, "direct-access information is 20 bytes");

// Sectors per write unit of a medium (0: no direct access on it) and whether
// it is written incrementally.
uint32_t DirectAccessPacketSize(DriveMediumType medium);
bool DirectAccessIncremental(DriveMediumType medium);

class VolDirectAccess {
public:
    explicit VolDirectAccess(MxVolume& owner) : owner_(owner) {}
    ~VolDirectAccess() { Reset(); }
    VolDirectAccess(const VolDirectAccess&) = delete;
    VolDirectAccess& operator=(const VolDirectAccess&) = delete;

    // Nested: each Begin needs an End; only the last End flushes, closes the
    // track and unlocks the drive.
    [[nodiscard]] ResultCode Begin(void* ctx);
    [[nodiscard]] ResultCode End(void* ctx);
    // Writes a dirty packet; with sync also the drive's cache.
    [[nodiscard]] ResultCode Flush(void* ctx, bool sync);
    // Counts in sectors.
    [[nodiscard]] ResultCode Read(void* ctx, uint32_t address, void* buffer, uint32_t count);
    [[nodiscard]] ResultCode Write(void* ctx, uint32_t address, const void* data, uint32_t count);
    // Back to idle; frees the buffer.
    void Reset();

    bool Active() const { return useCount_ != 0; }
    void FillInfo(DirectAccessInfo* info) const;
    uint32_t SectorSize() const { return sectorSize_; }
    uint32_t EndAddress() const { return endAddress_; }
    uint32_t PacketSize() const { return packetSize_; }
    // The sector behind the highest one written or known recorded, -1 unknown.
    int64_t HighestWritten() const { return highestWritten_; }

private:
    [[nodiscard]] ResultCode OpenForWriting(void* ctx);
    [[nodiscard]] ResultCode ReadPacket(void* ctx, uint32_t address);
    [[nodiscard]] ResultCode ReadSectors(void* ctx, uint32_t address, uint8_t* buffer, uint32_t count);
    [[nodiscard]] ResultCode WriteSectors(void* ctx, uint32_t address, const uint8_t* data, uint32_t count);
    bool AtOrAboveHighest(uint64_t address) const {
        return highestWritten_ >= 0 && address >= static_cast<uint64_t>(highestWritten_);
    }
    void RaiseHighest(uint64_t end);

    MxVolume& owner_;
    uint32_t useCount_ = 0;
    uint32_t sectorSize_ = 0;
    uint32_t endAddress_ = 0;
    uint32_t packetSize_ = 1;
    uint32_t incremental_ = 0;
    bool dirty_ = false;
    int64_t highestWritten_ = -1;
    uint8_t* buffer_ = nullptr;
    int64_t bufferedPacket_ = -1;
    bool bufferValid_ = false;
};
