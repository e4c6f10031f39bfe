/*
 * Reads and writes a mounted medium by sector address through the drive's incremental track calls,
 * gathering writes into whole packets where a packet is larger than one sector. Begin and End are
 * counted: the first Begin locks the medium, opens the track and allocates the buffer, and the
 * last End flushes, closes and unlocks. In between, Read and Write share one buffered packet,
 * described by its address, a valid flag and a dirty flag. `highestWritten_` is the address from
 * which sectors read as zeros, or -1 when there is no such limit. Outside a Begin and End pair,
 * Read, Write and Flush answer kNotAllowed.
 */
#include "volume/direct_access.h"

#include <cstring>

#include "base/object_memory.h"
#include "base/report.h"
#include "engine/media.h"
#include "volume/mx_volume.h"

namespace {

// Write-parameter words and format types the drive library takes as they are.
constexpr uint32_t kWriteParamsSequential = 50188;
constexpr uint32_t kWriteParamsOverwritable = 50180;
constexpr uint32_t kWriteParamsOther = 50189;
constexpr uint8_t kFormatNewTrack = 2;
constexpr uint8_t kFormatOpenTrack = 255;
// Sectors a write without packet buffer sends in one device call.
constexpr uint32_t kMostUnbufferedSectors = 64;

// Chooses the way OpenForWriting takes: these types are formatted as a new or open track and start
// with the next writable address as their read limit.
bool IsSequential(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 41: case 51:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The number of sectors written as one unit. 1 means that Begin allocates no buffer and sectors go
// straight to the device; 0 marks a type that Begin refuses.
uint32_t DirectAccessPacketSize(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2:
        return 1;
    case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20:
        return 16;
    case 41: case 42: case 43: case 51: case 54:
        return 32;
    default:
        return 0;
    }
}

// This list differs from IsSequential: 15 and 42 are only here, 1 and 2 only there. A type added
// to one list is therefore not automatically right for the other.
bool DirectAccessIncremental(DriveMediumType medium) {
    switch (medium) {
    case 11: case 12: case 14: case 15: case 17: case 18: case 41: case 42: case 51:
        return true;
    default:
        return false;
    }
}

void VolDirectAccess::FillInfo(DirectAccessInfo* info) const {
    info->structLength = sizeof *info;
    info->sectorSize = sectorSize_;
    info->endAddress = endAddress_;
    info->packetSize = packetSize_;
    info->incremental = incremental_;
}

// Drops the buffer without writing it, so End has to flush first. The packet size goes back to 1
// and not 0 because it is used as a divisor.
void VolDirectAccess::Reset() {
    useCount_ = 0;
    sectorSize_ = 0;
    endAddress_ = 0;
    packetSize_ = 1;
    incremental_ = 0;
    dirty_ = false;
    highestWritten_ = -1;
    if (buffer_ != nullptr)
        FreeDioBuffer(buffer_);
    buffer_ = nullptr;
    bufferedPacket_ = -1;
    bufferValid_ = false;
}

// A limit of -1 stays -1. Otherwise a first write of sectors 0 to 15 on a medium without a limit
// would set it to 16, and existing data above would read as zeros.
void VolDirectAccess::RaiseHighest(uint64_t end) {
    if (highestWritten_ >= 0 && end > static_cast<uint64_t>(highestWritten_))
        highestWritten_ = static_cast<int64_t>(end);
}

// Nested calls only raise the count; each successful Begin needs its own End. The medium's values
// are taken once, by the first call, and hold until the last End.
ResultCode VolDirectAccess::Begin(void* ctx) {
    if (useCount_ != 0) {
        ++useCount_;
        return kSuccess;
    }
    ResultCode result = owner_.CheckMedium(ctx);
    FsVolumeMedia* medium = owner_.Medium();
    if (result != kSuccess)
        return result;
    if (medium == nullptr || medium->config == nullptr)
        return kNotMounted;
    const DriveMediumType type = medium->config->mediumType;
    const uint32_t packet = DirectAccessPacketSize(type);
    if (packet == 0 || medium->config->blockSize == 0)
        return kMediumOrImageUnusable;
    // From here on each failure passes through Reset, which takes the count back to 0 and frees
    // the buffer.
    useCount_ = 1;
    sectorSize_ = medium->config->blockSize;
    endAddress_ = medium->GetEndAddress(ctx);
    packetSize_ = packet;
    incremental_ = DirectAccessIncremental(type) ? 1 : 0;
    if (packetSize_ > 1) {
        // Holds one whole packet: 16 sectors of 2048 bytes make 32,768 bytes.
        buffer_ = static_cast<uint8_t*>(AllocDioBuffer(size_t{sectorSize_} * packetSize_));
        if (buffer_ == nullptr) {
            Reset();
            ReportOutOfMemory("VolDirectAccess::Begin()");
            return kOutOfMemory;
        }
    }
    DevStatus status = 0;
    if (!medium->LockForRecording(ctx, &status)) {
        Reset();
        return FsMapError(status);
    }
    result = OpenForWriting(ctx);
    if (result != kSuccess) {
        // Undoes the steps in reverse order, the track before the lock. The results of both calls
        // are dropped so that the caller gets the error that made opening fail.
        if (medium->IsIncTrackOpen() != 0)
            (void)medium->IncCloseTrack(ctx, nullptr);
        (void)medium->UnlockFromRecording(ctx, nullptr);
        Reset();
    }
    return result;
}

ResultCode VolDirectAccess::OpenForWriting(void* ctx) {
    FsVolumeMedia* medium = owner_.Medium();
    const DriveMediumType type = medium->config->mediumType;
    DevStatus status = 0;
    if (IsSequential(type)) {
        if (!medium->IncOpenTrack(ctx, 0, &status))
            return FsMapError(status);
        const DevIncParams* params = medium->IncGetParam(ctx, &status);
        if (params == nullptr)
            return FsMapError(status);
        DevIncFormatRequest request = {};
        request.length = sizeof request;
        // A track number above the last one on the disc means a new track: with last track 3, an
        // open track 4 gives kFormatNewTrack and an open track 3 gives kFormatOpenTrack.
        request.type = medium->config->lastTrack < params->track ? kFormatNewTrack : kFormatOpenTrack;
        request.blockMode = IsCdMedium(type) ? 1 : params->blockMode;
        request.blockCount = 0xFFFFFFFFu;
        request.packetSize = 0xFFFFFFFFu;
        request.writeParams = kWriteParamsSequential;
        if (!medium->IncFormat(ctx, &request, &status))
            return FsMapError(status);
        // Asked again after formatting, so that the next writable address is the one valid for the
        // formatted track.
        params = medium->IncGetParam(ctx, &status);
        if (params == nullptr)
            return FsMapError(status);
        // With a next writable address of 1000, sectors from 1000 on read as zeros until writes
        // raise the limit.
        highestWritten_ = params->nextWritable;
        return kSuccess;
    }
    if (!medium->IncOpenTrack(ctx, 1, &status))
        return FsMapError(status);
    if (type == 13 || type == 15) {
        const DevIncParams* params = medium->IncGetParam(ctx, &status);
        if (params == nullptr)
            return FsMapError(status);
        // A used length the drive reports (0: none reported) bounds what can be read back.
        if (params->word48 != 0 && params->word48 < params->trackLength) {
            // A track start of 0 and a used length of 5000 set the limit to 5000. A used length
            // equal to the track length sets none, so all reads go to the drive. The sum is made
            // in 64 bits so that it cannot wrap.
            const int64_t used = int64_t{params->trackStart} + params->word48;
            if (highestWritten_ < 0 || used < highestWritten_)
                highestWritten_ = used;
        }
        if (!medium->IncFormatTrack(ctx, kWriteParamsOverwritable, &status))
            return FsMapError(status);
        return kSuccess;
    }
    if (!medium->IncFormatTrack(ctx, kWriteParamsOther, &status))
        return FsMapError(status);
    return kSuccess;
}

// An End without a Begin does nothing and succeeds. The last End carries out all its steps even
// after an error and returns the first one; Reset then discards whatever could not be written.
ResultCode VolDirectAccess::End(void* ctx) {
    if (useCount_ == 0)
        return kSuccess;
    if (useCount_ > 1) {
        --useCount_;
        return kSuccess;
    }
    ResultCode result = Flush(ctx, true);
    FsVolumeMedia* medium = owner_.Medium();
    if (medium != nullptr) {
        DevStatus status = 0;
        if (medium->IsIncTrackOpen() != 0 && !medium->IncCloseTrack(ctx, &status) && result == kSuccess)
            result = FsMapError(status);
        if (medium->IsLockedForRecording() != 0 && !medium->UnlockFromRecording(ctx, &status) &&
            result == kSuccess)
            result = FsMapError(status);
    }
    Reset();
    return result;
}

// Without `sync` only a changed packet goes to the device; with it the device is told to flush as
// well. The buffer stays valid afterwards, so the same packet can still be read or extended. If
// the write fails, the packet stays dirty and a later Flush tries it again.
ResultCode VolDirectAccess::Flush(void* ctx, bool sync) {
    if (useCount_ == 0)
        return kNotAllowed;
    FsVolumeMedia* medium = owner_.Medium();
    if (medium == nullptr)
        return kNotMounted;
    DevStatus status = 0;
    if (dirty_ && bufferValid_ && bufferedPacket_ >= 0) {
        // The whole packet is written even if one sector changed, which is why Write loads the
        // rest of a partly covered packet first.
        const uint32_t bytes = packetSize_ * sectorSize_;
        uint32_t address = static_cast<uint32_t>(bufferedPacket_);
        if (medium->IncWrite(ctx, &address, buffer_, bytes, &status) != bytes)
            return FsMapError(status);
        // The packet is on the disc now: writing it again would only repeat
        // it, and a write-once disc refuses that.
        dirty_ = false;
        RaiseHighest(static_cast<uint64_t>(bufferedPacket_) + packetSize_);
    }
    if (sync) {
        if (!medium->IncFlush(ctx, 2, &status))
            return FsMapError(status);
        dirty_ = false;
    }
    return kSuccess;
}

// Sectors from the medium below the highest written, zeros from there on.
ResultCode VolDirectAccess::ReadSectors(void* ctx, uint32_t address, uint8_t* buffer, uint32_t count) {
    uint32_t fromMedium = count;
    if (highestWritten_ >= 0) {
        const uint64_t highest = static_cast<uint64_t>(highestWritten_);
        // With the limit at 100, a read of 16 sectors from 96 takes 4 from the medium and fills 12
        // with zeros.
        fromMedium = address >= highest ? 0 : static_cast<uint32_t>(highest - address < count ? highest - address : count);
    }
    if (fromMedium < count)
        memset(buffer + size_t{fromMedium} * sectorSize_, 0, size_t{count - fromMedium} * sectorSize_);
    if (fromMedium == 0)
        return kSuccess;
    DevReadRequest request = {};
    request.length = sizeof request;
    request.address = address;
    request.count = fromMedium;
    request.buffer = buffer;
    return owner_.ReadMedium(ctx, &request, 0);
}

// Loads the packet that starts at `address`, which must be a multiple of the packet size. The
// buffer's old content is replaced, so callers flush before they come here.
ResultCode VolDirectAccess::ReadPacket(void* ctx, uint32_t address) {
    if (address % packetSize_ != 0) {
        ReportInternalError("Misaligned address in VolDirectAccess::ReadPacket()");
        return kInternalError;
    }
    if (buffer_ == nullptr) {
        ReportInternalError("No buffer address in VolDirectAccess::ReadPacket()");
        return kInternalError;
    }
    // The packet in the buffer is newer than the disc's: loading it again
    // would drop what was written into it and not yet flushed.
    if (bufferValid_ && bufferedPacket_ == int64_t{address})
        return kSuccess;
    // Nothing has been written there yet, so the packet starts as zeros without a device read.
    // This branch does not flush; Read and Write have already done so.
    if (AtOrAboveHighest(address)) {
        memset(buffer_, 0, size_t{packetSize_} * sectorSize_);
    } else {
        ResultCode result = Flush(ctx, true);
        if (result == kSuccess)
            result = ReadSectors(ctx, address, buffer_, packetSize_);
        // A failed read may have overwritten part of the buffer, so it no longer counts as any
        // packet.
        if (result != kSuccess) {
            bufferedPacket_ = -1;
            bufferValid_ = false;
            return result;
        }
    }
    bufferedPacket_ = address;
    bufferValid_ = true;
    dirty_ = false;
    return kSuccess;
}

// Flushes first, so that data still waiting in the buffer is on the medium before sectors are read
// from it.
ResultCode VolDirectAccess::Read(void* ctx, uint32_t address, void* buffer, uint32_t count) {
    if (useCount_ == 0)
        return kNotAllowed;
    if (count == 0)
        return kSuccess;
    ResultCode result = Flush(ctx, true);
    if (result != kSuccess)
        return result;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (buffer_ == nullptr)
        return ReadSectors(ctx, address, out, count);
    uint64_t at = address;
    // Computed in 64 bits, so a range that ends at the top of the 32-bit addresses does not wrap
    // and end the loop early.
    const uint64_t end = uint64_t{address} + count;
    while (at < end) {
        // Rounds down to the packet start. With packets of 16, a read of 30 sectors from 20 visits
        // packets 16, 32 and 48 and takes 12, 16 and 2 sectors.
        const uint64_t packet = at / packetSize_ * packetSize_;
        result = ReadPacket(ctx, static_cast<uint32_t>(packet));
        if (result != kSuccess)
            return result;
        const uint64_t inPacket = at - packet;
        const uint64_t take = end - at < packetSize_ - inPacket ? end - at : packetSize_ - inPacket;
        memcpy(out + (at - address) * sectorSize_, buffer_ + inPacket * sectorSize_, take * sectorSize_);
        at += take;
    }
    return kSuccess;
}

// Used when there is no packet buffer. 150 sectors go out as 64, 64 and 22; the limit rises after
// each piece, so after a failure it still covers the pieces that were written.
ResultCode VolDirectAccess::WriteSectors(void* ctx, uint32_t address, const uint8_t* data, uint32_t count) {
    FsVolumeMedia* medium = owner_.Medium();
    if (medium == nullptr)
        return kNotMounted;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = count - done < kMostUnbufferedSectors ? count - done : kMostUnbufferedSectors;
        const uint32_t bytes = piece * sectorSize_;
        uint32_t at = address + done;
        DevStatus status = 0;
        if (medium->IncWrite(ctx, &at, data + size_t{done} * sectorSize_, bytes, &status) != bytes)
            return FsMapError(status);
        done += piece;
        RaiseHighest(uint64_t{address} + done);
    }
    return kSuccess;
}

// Success can mean that the data is only in the buffer: the last packet touched reaches the device
// with the next Flush, Read or final End, or when a write moves on to another packet.
ResultCode VolDirectAccess::Write(void* ctx, uint32_t address, const void* data, uint32_t count) {
    if (useCount_ == 0)
        return kNotAllowed;
    if (count == 0)
        return kSuccess;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (buffer_ == nullptr)
        return WriteSectors(ctx, address, in, count);
    uint64_t at = address;
    const uint64_t end = uint64_t{address} + count;
    while (at < end) {
        const uint64_t packet = at / packetSize_ * packetSize_;
        const uint64_t inPacket = at - packet;
        const uint64_t take = end - at < packetSize_ - inPacket ? end - at : packetSize_ - inPacket;
        // Small writes in a row into the same packet are merged here without a device call.
        const bool buffered = bufferValid_ && bufferedPacket_ == static_cast<int64_t>(packet);
        if (!buffered) {
            ResultCode result = Flush(ctx, false);
            // Only a partly covered packet has to be loaded. With packets of 16, writing 24
            // sectors from 8 loads packet 0 to keep its sectors 0 to 7, while packet 16 is covered
            // completely and is not read. The flush comes first because the buffer still holds the
            // previous packet.
            if (result == kSuccess && take < packetSize_)
                result = ReadPacket(ctx, static_cast<uint32_t>(packet));
            if (result != kSuccess)
                return result;
        }
        memcpy(buffer_ + inPacket * sectorSize_, in + (at - address) * sectorSize_, take * sectorSize_);
        // Set after the copy, as a fully covered packet did not pass through ReadPacket and the
        // buffer still carried the previous packet's address.
        bufferedPacket_ = static_cast<int64_t>(packet);
        bufferValid_ = true;
        dirty_ = true;
        at += take;
    }
    return kSuccess;
}
