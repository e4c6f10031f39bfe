// The engine volume's writers beneath the zones: data, gaps and runs of
// recorded data become incremental or sequential writes of the medium, or
// comparisons while a zone is verified, and step the progress bar. Only a
// medium that records in place (random-writable, written incrementally) passes
// gaps and recorded runs over; every other medium gets them written.
#include <cstring>

#include "base/cs.h"
#include "base/report.h"
#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "platform/msglib.h"

namespace {

// From the zone start up to this many sectors, SendRecGap writes zeros even on a medium that could
// pass the gap over.
constexpr uint64_t kFirstZeroedSectors = 1024;
constexpr uint32_t kStepDispatchCount = 10;
constexpr uint32_t kPassOverDispatchCount = 1000;

// A failed slot's status; a failure without a status word is still a failure.
[[nodiscard]] ResultCode MapFailure(DevStatus status) {
    // FsMapError may answer kSuccess for a status it finds no error in. Returning that would let
    // the caller carry on after a failed write, so it is replaced.
    const ResultCode result = FsMapError(status);
    return result != kSuccess ? result : 8;
}

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Zone bytes before the recorded-area end, from `position` on, at most `length`.
uint64_t PassableBytes(uint32_t areaEnd, const FsVolumeZone* zone, uint64_t position, uint64_t length) {
    // With no limit to the recorded area the whole length may be passed. Otherwise, with areaEnd
    // 1000, a zone starting at 900 and 2048-byte sectors, the limit is 204800; from position
    // 200000 a length of 10000 yields 4800. A zone starting at or behind the end yields 0.
    if (areaEnd == kAllSectorsRecorded)
        return length;
    const uint64_t limit = areaEnd > zone->Start() ? uint64_t{areaEnd - zone->Start()} * zone->SectorSize() : 0;
    if (position >= limit)
        return 0;
    return limit - position < length ? limit - position : length;
}

}  // namespace

bool FsVolume::Mounted() const {
    return medium != nullptr && medium->IsMounted();
}

// Tells whether the bar has a window. StepProgress and PassOver pump messages themselves when it
// has none.
bool FsVolume::BarWindowInUse() const {
    return progressBar != nullptr && MsgBarGetHandle(progressBar) != nullptr;
}

// Collects bytes in byteRemainder and moves the bar by whole steps, so small writes are not lost
// to rounding. With progressStep 16 and 2048-byte sectors a step is 32768 bytes: a remainder of
// 30000 plus 40000 gives two steps, 32 sectors of position and 4464 bytes kept. A sector size of 0
// only collects.
ResultCode FsVolume::StepProgress(void* ctx, uint32_t sectorSize, uint64_t bytes) {
    byteRemainder += bytes;
    if (progressStep == 0) {
        // No bar: keep the position, nothing to step.
        if (sectorSize != 0) {
            progressPosition += static_cast<uint32_t>(byteRemainder / sectorSize);
            byteRemainder %= sectorSize;
        }
    } else if (sectorSize != 0) {
        const uint64_t stepBytes = uint64_t{progressStep} * sectorSize;
        if (byteRemainder >= stepBytes) {
            const uint64_t steps = byteRemainder / stepBytes;
            progressPosition += static_cast<uint32_t>(steps * progressStep);
            byteRemainder -= steps * stepBytes;
            if (progressBar != nullptr) {
                MsgBarSetPos(progressBar, progressPosition);
                MsgBarPeekAndDispatch(progressBar);
                // Cancelling surfaces here, after the bytes have been counted, so kCancelled from
                // a write does not mean that its data failed.
                if (MsgBarHasBeenCancelled(progressBar) != 0)
                    return kCancelled;
            }
        }
    }
    if (!BarWindowInUse())
        PumpMessages(ctx, kStepDispatchCount);
    return kSuccess;
}

ResultCode FsVolume::AdvanceProgress(void* ctx, uint32_t sectorSize, uint64_t bytes) {
    // Either value being 0 would make stepBytes 0, every piece empty and the loop below endless.
    if (progressStep == 0 || sectorSize == 0)
        return StepProgress(ctx, sectorSize, bytes);
    const uint64_t stepBytes = uint64_t{progressStep} * sectorSize;
    // Feeding at most one step at a time lets the bar move and a cancel take effect inside a long
    // stretch, instead of in one jump at its end.
    while (bytes != 0) {
        const uint64_t piece = bytes < stepBytes ? bytes : stepBytes;
        const ResultCode result = StepProgress(ctx, sectorSize, piece);
        if (result != kSuccess)
            return result;
        bytes -= piece;
    }
    return kSuccess;
}

// Common end of SendRecData and WriteZeros: sends one piece to the verifier or the medium and
// counts it as progress once it went through completely. WriteZeros passes a null buffer to stand
// for zeros, so `buffer` must not be dereferenced here.
ResultCode FsVolume::WriteAt(void* ctx, FsVolumeZone* zone, uint64_t position, const void* buffer,
                             uint32_t length) {
    if (VerifierActive()) {
        // Only an incremental session can have left stretches out, so only there is the verifier
        // first brought to the position.
        if (medium->IsIncrementalSession() != 0) {
            const ResultCode result = verifier->VerifySkipToOffset(ctx, position);
            if (result != kSuccess)
                return result;
        }
        const ResultCode result = verifier->VerifyData(ctx, buffer, length);
        if (result != kSuccess)
            return result;
        return StepProgress(ctx, zone->SectorSize(), length);
    }

    DevStatus status = 0;
    uint32_t written = 0;
    if (medium->IsIncrementalSession() != 0) {
        uint32_t address = kNoAddress;
        // Only the first write of the track names a sector; later ones pass kNoAddress. A zone
        // starting at 5000 with position 8192 and 2048-byte sectors gives 5004. The position must
        // therefore lie on a sector boundary for this write.
        if (medium->IsIncDataWritten() == 0) {
            const uint32_t sectorSize = zone->SectorSize();
            if (sectorSize == 0 || position % sectorSize != 0)
                return Internal("Illegal alignement in FsVolume::SendRecData()");
            const uint64_t sector = uint64_t{zone->Start()} + position / sectorSize;
            // The sector is computed in 64 bits so that an overflow is caught before the cast, and
            // kNoAddress itself cannot serve as a real address.
            if (sector >= kNoAddress)
                return Internal("Illegal alignement in FsVolume::SendRecData()");
            address = static_cast<uint32_t>(sector);
        }
        written = medium->IncWrite(ctx, &address, buffer, length, &status);
    } else {
        written = medium->WrData(ctx, buffer, length, &status);
    }
    if (written == 0xFFFFFFFFu)
        return MapFailure(status);
    // A short write would shift everything behind it.
    if (written != length)
        return status != 0 ? MapFailure(status) : 206;
    return StepProgress(ctx, zone->SectorSize(), length);
}

ResultCode FsVolume::SendRecData(void* ctx, FsVolumeZone* zone, const void* buffer, uint32_t length) {
    if (zone == nullptr)
        return kInternalError;
    if (!Mounted())
        return kNotAllowed;
    // Pending bytes are counted in the zone's write position but precede it in the output, so the
    // data start that much earlier.
    return WriteAt(ctx, zone, zone->WritePosition() - zone->PendingBytes(), buffer, length);
}

// Sends zeros in bounded pieces, which keeps the bar moving and lets a cancel stop a long run. A
// length of 0 writes nothing and succeeds; SendRecGap relies on that for empty heads and tails.
ResultCode FsVolume::WriteZeros(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length) {
    const uint32_t sectorSize = zone->SectorSize() != 0 ? zone->SectorSize() : 1;
    // Pieces of one progress step; without a bar, pieces of one recording buffer.
    uint64_t sectors = progressStep != 0 ? progressStep : kRecBufferSize / sectorSize;
    if (sectors == 0)
        sectors = 1;
    uint64_t piece = sectors * sectorSize;
    // The cap keeps the count within 32 bits and is rounded down to whole sectors: 2352-byte
    // sectors give 1073739744 instead of 1073741824. Later pieces thus keep the alignment of the
    // first.
    if (piece > 0x40000000u)
        piece = 0x40000000u / sectorSize * sectorSize;
    while (length != 0) {
        const uint64_t count = length < piece ? length : piece;
        const ResultCode result = WriteAt(ctx, zone, position, nullptr, static_cast<uint32_t>(count));
        if (result != kSuccess)
            return result;
        position += count;
        length -= count;
    }
    return kSuccess;
}

// Moves the medium, or the verifier, past a stretch without writing it. The callers guarantee a
// nonzero sector size and an end on a sector boundary, since the division below drops a rest.
ResultCode FsVolume::PassOver(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length) {
    DevStatus status = 0;
    // Data sent earlier must be flushed before the position jumps. While verifying nothing was
    // written, so there is nothing to flush.
    if (!VerifierActive() && !medium->IncFlush(ctx, 1, &status))
        return MapFailure(status);
    // Progress comes before the skip; a cancel here leaves the medium where it was.
    ResultCode result = AdvanceProgress(ctx, zone->SectorSize(), length);
    if (result != kSuccess)
        return result;
    if (!BarWindowInUse())
        PumpMessages(ctx, kPassOverDispatchCount);
    const uint64_t target = position + length;
    if (VerifierActive())
        return verifier->VerifySkipToOffset(ctx, target);
    // The skip names the sector within the zone.
    uint32_t address = static_cast<uint32_t>(target / zone->SectorSize());
    if (medium->IncWrite(ctx, &address, nullptr, 0, &status) == 0xFFFFFFFFu)
        return MapFailure(status);
    return kSuccess;
}

// Splits a gap on an in-place medium into up to five parts: zeros for the zone's first sectors,
// zeros up to an alignment unit, whole units passed over, the rest of the passable bytes as zeros,
// and zeros for what lies behind the recorded area.
ResultCode FsVolume::SendRecGap(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length) {
    if (zone == nullptr || zone->SectorSize() == 0)
        return kInternalError;
    if (!Mounted())
        return kNotAllowed;
    if (length == 0)
        return kSuccess;
    if (!RecordsInPlace(medium))
        return WriteZeros(ctx, zone, position, length);

    const uint64_t sectorSize = zone->SectorSize();
    ResultCode result = kSuccess;
    const uint64_t zeroedArea = sectorSize * kFirstZeroedSectors;
    if (position < zeroedArea) {
        const uint64_t count = zeroedArea - position < length ? zeroedArea - position : length;
        result = WriteZeros(ctx, zone, position, count);
        if (result != kSuccess)
            return result;
        position += count;
        length -= count;
    }
    // Only bytes before recordedAreaEnd may be left unwritten; the tail behind it has to be
    // written in any case.
    const uint64_t passable = PassableBytes(recordedAreaEnd, zone, position, length);
    const uint64_t tail = length - passable;
    length = passable;

    const uint64_t unit = GetMediaAlignment() * sectorSize;
    // Aligning the start costs less than one unit, so two units are enough to leave at least one
    // whole unit to pass over. Anything shorter is simply written.
    if (length < 2 * unit) {
        result = WriteZeros(ctx, zone, position, length);
        position += length;
    } else {
        // With a unit of 65536, position 100000 and length 200000, the head is 31072 bytes, 131072
        // are passed over and 37856 are written behind them.
        const uint64_t head = (unit - position % unit) % unit;
        result = WriteZeros(ctx, zone, position, head);
        position += head;
        length -= head;
        const uint64_t whole = length / unit * unit;
        if (result == kSuccess)
            result = PassOver(ctx, zone, position, whole);
        position += whole;
        length -= whole;
        if (result == kSuccess)
            result = WriteZeros(ctx, zone, position, length);
        position += length;
    }
    if (result == kSuccess)
        result = WriteZeros(ctx, zone, position, tail);
    return result;
}

// Steps over data that are already recorded. Unlike SendRecGap it passes over even the zone's
// first sectors and ignores the alignment unit, because zeros there would overwrite those data.
ResultCode FsVolume::SendRecSkip(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length) {
    if (zone == nullptr || zone->SectorSize() == 0)
        return kInternalError;
    // A skip can only end on a whole sector, because its target is given to the medium as a sector
    // number.
    if ((position + length) % zone->SectorSize() != 0)
        return Internal("Illegal request in FsVolume::SendRecSkip()");
    if (!Mounted())
        return kNotAllowed;
    if (RecordsInPlace(medium)) {
        // The part behind the recorded area cannot be passed over and goes to SendRecGap, which
        // fills it with zeros.
        const uint64_t passable = PassableBytes(recordedAreaEnd, zone, position, length);
        const uint64_t kept = length - passable;
        ResultCode result = kSuccess;
        if (passable != 0)
            result = PassOver(ctx, zone, position, passable);
        if (result == kSuccess && kept != 0)
            result = SendRecGap(ctx, zone, position + passable, kept);
        return result;
    }
    // The first write of the open track carries its own address.
    if (medium->IsIncrementalSession() != 0 && medium->IsIncDataWritten() == 0)
        return kSuccess;
    return Internal("Illegal request in FsVolume::SendRecSkip()");
}

// Reads any byte range of the zone back through recBuffer, whose previous contents are lost.
// Position and length need no sector alignment.
ResultCode FsVolume::ReadRecorded(void* ctx, FsVolumeZone* zone, uint64_t position, void* buffer, uint32_t length) {
    if (zone == nullptr || zone->SectorSize() == 0 || !Mounted() || !RecordsInPlace(medium))
        return Internal("Illegal request in FsVolume::ReadRecorded()");
    DevStatus status = 0;
    // Buffered writes must reach the medium first, or the read could return old contents.
    if (!VerifierActive() && !medium->IncFlush(ctx, 2, &status))
        return MapFailure(status);
    if (recBuffer == nullptr)
        return kOutOfMemory;
    const uint64_t sectorSize = zone->SectorSize();
    const uint64_t perRead = kRecBufferSize / sectorSize != 0 ? kRecBufferSize / sectorSize : 1;
    uint64_t sector = position / sectorSize;
    uint64_t skip = position % sectorSize;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t left = length;
    while (left != 0) {
        // Rounds up to whole sectors, counting the bytes skipped in the first. Position 5000 and
        // length 3000 with 2048-byte sectors start at sector 2 with a skip of 904, need 2 sectors
        // and take 3000 of the 3192 bytes available.
        const uint64_t needed = (skip + left + sectorSize - 1) / sectorSize;
        const uint64_t count = needed < perRead ? needed : perRead;
        const uint64_t address = zone->Start() + sector;
        if (address + count > kNoAddress)
            return Internal("Illegal request in FsVolume::ReadRecorded()");
        DevReadRequest request = {};
        request.length = sizeof request;
        request.address = static_cast<uint32_t>(address);
        request.count = static_cast<uint32_t>(count);
        request.buffer = recBuffer;
        const ResultCode result = ReadMediumSectors(ctx, medium, &request, 1);
        if (result != kSuccess)
            return result;
        const uint64_t available = count * sectorSize - skip;
        const uint64_t taken = available < left ? available : left;
        memcpy(out, static_cast<const uint8_t*>(recBuffer) + skip, static_cast<size_t>(taken));
        out += taken;
        left -= taken;
        sector += count;
        // Only the first read can start inside a sector.
        skip = 0;
    }
    return kSuccess;
}
