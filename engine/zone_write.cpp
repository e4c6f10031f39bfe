// The write loop of a zone and the zone's senders. In a zone that holds
// recorded data on a medium whose alignment unit is above one sector, what the
// objects send is gathered into whole units: a unit begun with new data is
// completed by the following data, by zeros or by recorded data read back, and
// a waiting unit of zeros merges into a following gap or passed-over run.
#include <cstring>

#include "base/report.h"
#include "engine/source_read_ahead.h"
#include "engine/volume.h"
#include "engine/zone.h"

namespace {

// A unit of 0 or 1 leaves the value alone, which also avoids a division by zero. With 2048-byte
// blocks a length of 5000 becomes 6144.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

}  // namespace

// position_ counts the zone's bytes accepted so far, including the pending_ bytes still waiting in
// unitBuffer_. allZero_ starts at 1 because an empty unit holds no real data yet. The buffer
// itself is not released here; Write() does that.
void FsVolumeZone::ResetWriteState() {
    position_ = 0;
    pending_ = 0;
    unitSize_ = 0;
    allZero_ = 1;
}

// Walks the objects in offset order and accounts for every byte of the zone as new data, gap or
// recorded run. The local position follows the objects' offsets, while position_ is moved by the
// senders, so the two can be checked against each other.
ResultCode FsVolumeZone::Write(void* ctx) {
    if (IsMetaZone())
        return Internal("Inconsistency detected in FsVolumeZone::Write()");
    if (blockSize_ == 0 || sectorSize_ == 0)
        return Internal("Inconsistency detected in FsVolumeZone::Write()");
    ResetWriteState();
    const uint32_t mediumUnit = volume_ != nullptr ? volume_->GetMediaAlignment() : 1;
    // Only this case allocates unitBuffer_. While it is null, the senders hand their requests
    // straight to the volume. With 2048-byte sectors and an alignment of 16 the unit is 32768
    // bytes.
    if ((flags_ & ZONE_RECORDED) != 0 && mediumUnit > 1) {
        const uint64_t unit = uint64_t{sectorSize_} * mediumUnit;
        // pending_ and unitSize_ are handled as 32-bit values, so a larger unit is refused in the
        // same way as a failed allocation.
        unitBuffer_ = unit <= 0xFFFFFFFFu ? static_cast<uint8_t*>(AllocDioBuffer(unit)) : nullptr;
        if (unitBuffer_ == nullptr) {
            ResetWriteState();
            return QN_OUT_OF_MEMORY();
        }
        unitSize_ = static_cast<uint32_t>(unit);
    }

    const uint64_t block = blockSize_;
    const uint64_t zoneEnd = uint64_t{length_} * sectorSize_;
    ResultCode result = kSuccess;
    uint64_t position = 0;
    FsVolumeZoneData* data = FirstData();
    while (result == kSuccess && data != nullptr) {
        // Object lengths need not fill a block, but the next object may start no earlier than the
        // next block boundary. An object of 5000 bytes at offset 0 makes any following offset
        // below 6144 illegal when blocks have 2048 bytes.
        position = RoundUp(position, block);
        if (data->Offset() < position) {
            result = Internal("Illegal offset in FsVolumeZone::Write()");
            break;
        }
        if (data->Offset() > position) {
            result = SendRecGap(ctx, data->Offset() - position);
            if (result != kSuccess)
                break;
            position = data->Offset();
        }

        if ((data->Flags() & ZD_RECORDED) != 0) {
            // A run of recorded objects, up to the first new object with contents.
            uint64_t recordedEnd = data->Offset() + data->GetRecLength();
            FsVolumeZoneData* following = NextData(data);
            // Empty new objects do not end the run and are passed over without a Command() call;
            // they do not extend recordedEnd either. Holes between recorded objects count as
            // recorded.
            while (following != nullptr &&
                   ((following->Flags() & ZD_RECORDED) != 0 || following->GetRecLength() == 0)) {
                if ((following->Flags() & ZD_RECORDED) != 0)
                    recordedEnd = following->Offset() + following->GetRecLength();
                following = NextData(following);
            }
            const uint64_t bound = following != nullptr ? following->Offset() : zoneEnd;
            if (position > recordedEnd || recordedEnd > bound) {
                result = Internal("Illegal parameters in FsVolumeZone::Write()");
                break;
            }
            // Recorded objects at 0 (4096 bytes) and 8192 (2048 bytes), followed by new data at
            // 20480, give a skip of 10240 and a fill of 10240.
            result = SendRecSkip(ctx, recordedEnd - position, bound - recordedEnd);
            position = bound;
            data = following;
            continue;
        }

        // An object that sends more or less than its recorded length would
        // shift every object behind it.
        const uint64_t before = position_;
        if (volume_ != nullptr && volume_->readAhead != nullptr)
            volume_->readAhead->Feed(data);
        result = data->Command(ctx, ZONE_DATA_WRITE);
        if (result != kSuccess)
            break;
        // The senders advance position_ by what they accept, buffered or not, so the difference is
        // what this object really sent, padding to the block included.
        if (position_ - before != RoundUp(data->GetRecLength(), block)) {
            result = Internal("Inconsistency detected in FsVolumeZone::Write()");
            break;
        }
        position += data->GetRecLength();
        data = NextData(data);
    }
    // position_ is used because the local position may still lack the last object's padding to a
    // block.
    if (result == kSuccess && position_ < zoneEnd)
        result = SendRecGap(ctx, zoneEnd - position_);
    // Real data still waiting in the unit buffer belong to the zone's last
    // sectors; they must reach the medium. Waiting zeros are left out.
    if (result == kSuccess && pending_ != 0 && allZero_ == 0)
        result = SendPending(ctx);

    // Every exit from the loop, failures included, comes through here, so the buffer is freed once
    // and the senders find no stale pointer later.
    if (unitBuffer_ != nullptr)
        FreeDioBuffer(unitBuffer_);
    unitBuffer_ = nullptr;
    ResetWriteState();
    return result;
}

// Sends the waiting bytes, whether or not they fill a unit. position_ stays as it is, since it
// counted these bytes when they entered the buffer. The unit is emptied even when the send fails,
// so a failed send is not repeated.
ResultCode FsVolumeZone::SendPending(void* ctx) {
    const ResultCode result = volume_->SendRecData(ctx, this, unitBuffer_, pending_);
    pending_ = 0;
    allZero_ = 1;
    return result;
}

// Takes whole blocks; a null buffer stands for zeros. With a unit buffer, position_ minus pending_
// stays a multiple of the unit after each successful call, and the other senders rely on this to
// find unit boundaries.
ResultCode FsVolumeZone::SendRecData(void* ctx, const void* buffer, uint32_t length) {
    if (IsMetaZone() || volume_ == nullptr)
        return Internal("Inconsistency detected in FsVolumeZone::SendRecData()");
    if (blockSize_ == 0 || length % blockSize_ != 0)
        return Internal("Illegal transfer length in FsVolumeZone::SendRecData()");
    if (unitBuffer_ == nullptr) {
        const ResultCode result = volume_->SendRecData(ctx, this, buffer, length);
        if (result == kSuccess)
            position_ += length;
        return result;
    }

    const uint64_t total = uint64_t{pending_} + length;
    if (total >= unitSize_) {
        if (pending_ != 0) {
            const ResultCode result = SendPending(ctx);
            if (result != kSuccess)
                return result;
        }
        // The waiting bytes and the lead go out as two sends that together end on a unit boundary.
        // With a unit of 32768, 8192 bytes waiting and 40960 arriving, rest is 16384 and lead
        // 24576; 8192 + 24576 makes one unit.
        const uint32_t rest = static_cast<uint32_t>(total % unitSize_);
        const uint32_t lead = length - rest;
        if (lead != 0) {
            const ResultCode result = volume_->SendRecData(ctx, this, buffer, lead);
            if (result != kSuccess)
                return result;
        }
        if (rest != 0) {
            if (buffer != nullptr) {
                memcpy(unitBuffer_, static_cast<const uint8_t*>(buffer) + lead, rest);
                allZero_ = 0;
            } else {
                memset(unitBuffer_, 0, rest);
            }
        }
        pending_ = rest;
    } else {
        if (buffer != nullptr) {
            memcpy(unitBuffer_ + pending_, buffer, length);
            allZero_ = 0;
        } else {
            // Zeros leave allZero_ untouched: a unit that already holds real data must still be
            // written as data.
            memset(unitBuffer_ + pending_, 0, length);
        }
        pending_ += length;
    }
    position_ += length;
    return kSuccess;
}

ResultCode FsVolumeZone::SendRecGap(void* ctx, uint64_t length) {
    if (IsMetaZone() || volume_ == nullptr)
        return Internal("Inconsistency detected in FsVolumeZone::SendRecGap()");
    if (blockSize_ == 0 || length % blockSize_ != 0)
        return Internal("Illegal transfer length in FsVolumeZone::SendRecGap()");
    if (unitBuffer_ == nullptr) {
        const ResultCode result = volume_->SendRecGap(ctx, this, position_, length);
        if (result == kSuccess)
            position_ += length;
        return result;
    }

    // Too short to complete the unit, so the gap waits as zeros behind whatever is already there.
    if (uint64_t{pending_} + length < unitSize_) {
        memset(unitBuffer_ + pending_, 0, static_cast<size_t>(length));
        pending_ += static_cast<uint32_t>(length);
        position_ += length;
        return kSuccess;
    }
    uint64_t gapStart = position_;
    uint64_t gapLength = length;
    if (pending_ != 0) {
        if (allZero_ != 0) {
            // Waiting zeros become part of the gap.
            gapStart -= pending_;
            gapLength += pending_;
            pending_ = 0;
        } else {
            const ResultCode result = SendPending(ctx);
            if (result != kSuccess)
                return result;
        }
    }
    const uint64_t gapEnd = gapStart + gapLength;
    // The gap is cut at the last unit boundary and the remainder opens a new unit. With a unit of
    // 32768, 8192 zeros waiting at position_ 40960 and a gap of 65536, the gap starts at 32768 and
    // ends at 106496: 65536 bytes go to the volume and 8192 wait.
    const uint64_t rest = gapEnd % unitSize_;
    const uint64_t toVolume = gapLength - rest;
    if (toVolume != 0) {
        const ResultCode result = volume_->SendRecGap(ctx, this, gapStart, toVolume);
        if (result != kSuccess)
            return result;
    }
    memset(unitBuffer_, 0, static_cast<size_t>(rest));
    pending_ = static_cast<uint32_t>(rest);
    allZero_ = 1;
    position_ += length;
    return kSuccess;
}

// Handles skip bytes of recorded data followed by fill bytes without contents. Only their sum must
// be a multiple of the block, so recorded data may end inside one.
ResultCode FsVolumeZone::SendRecSkip(void* ctx, uint64_t skip, uint64_t fill) {
    constexpr const char* kIllegalRequest = "Illegal request in FsVolumeZone::SendRecSkip()";
    if (IsMetaZone() || volume_ == nullptr)
        return Internal("Inconsistency detected in FsVolumeZone::SendRecSkip()");
    if (blockSize_ == 0 || sectorSize_ == 0 || (skip + fill) % blockSize_ != 0 || position_ % sectorSize_ != 0)
        return Internal(kIllegalRequest);
    const uint32_t areaEnd = volume_->recordedAreaEnd;
    if (skip != 0 && areaEnd != kAllSectorsRecorded) {
        // recordedAreaEnd is compared with start_ in sectors, and the limit is in bytes from the
        // zone's start. A zone starting at sector 1000 with the area ending at 1500 may skip up to
        // byte 1024000 with 2048-byte sectors. A zone starting at or behind the area's end may
        // skip nothing.
        const uint64_t limit = areaEnd > start_ ? uint64_t{areaEnd - start_} * sectorSize_ : 0;
        if (position_ + skip > limit)
            return Internal(kIllegalRequest);
    }

    if (unitBuffer_ == nullptr) {
        ResultCode result = kSuccess;
        if (skip != 0)
            result = volume_->SendRecSkip(ctx, this, position_, skip);
        if (result == kSuccess && fill != 0)
            result = volume_->SendRecGap(ctx, this, position_ + skip, fill);
        if (result == kSuccess)
            position_ += skip + fill;
        return result;
    }

    // position_ advances as the run is consumed, so that every send sees the
    // zone position of the bytes it carries.
    while (skip + fill != 0) {
        const uint64_t unit = unitSize_;
        if (pending_ + skip + fill < unit) {
            if (skip != 0) {
                // The tail shares its unit with data still to come, so its recorded bytes are read
                // back and will be written again with them. They count as real data, which clears
                // allZero_.
                const ResultCode result =
                    volume_->ReadRecorded(ctx, this, position_, unitBuffer_ + pending_, static_cast<uint32_t>(skip));
                if (result != kSuccess)
                    return result;
                allZero_ = 0;
            }
            memset(unitBuffer_ + pending_ + skip, 0, static_cast<size_t>(fill));
            pending_ += static_cast<uint32_t>(skip + fill);
            position_ += skip + fill;
            return kSuccess;
        }
        if (pending_ == 0) {
            const uint64_t whole = (skip + fill) / unit * unit;
            const ResultCode result = volume_->SendRecSkip(ctx, this, position_, whole);
            if (result != kSuccess)
                return result;
            // Whole units use up skip first, then fill. With a unit of 32768 and 40960 bytes of
            // each, whole is 65536: skip drops to 0 and fill to 16384, which the next round
            // buffers.
            const uint64_t fromSkip = whole < skip ? whole : skip;
            skip -= fromSkip;
            fill -= whole - fromSkip;
            position_ += whole;
            continue;
        }
        const uint64_t rest = unit - pending_;
        const uint64_t fromSkip = rest < skip ? rest : skip;
        const uint64_t fromFill = rest - fromSkip;
        if (allZero_ != 0) {
            // The unit of zeros is passed over as recorded, so that the medium's
            // position follows the zone's.
            const uint64_t unitStart = position_ - pending_;
            pending_ = 0;
            const ResultCode result = volume_->SendRecSkip(ctx, this, unitStart, unit);
            if (result != kSuccess)
                return result;
        } else {
            // Real data is waiting, so the unit has to be written: recorded bytes are read back
            // behind it and zeros take any room left.
            if (fromSkip != 0) {
                const ResultCode result = volume_->ReadRecorded(ctx, this, position_, unitBuffer_ + pending_,
                                                                static_cast<uint32_t>(fromSkip));
                if (result != kSuccess)
                    return result;
            }
            memset(unitBuffer_ + pending_ + fromSkip, 0, static_cast<size_t>(fromFill));
            pending_ = unitSize_;
            // Moved before the send, because SendPending() expects position_ to include the
            // buffered bytes already.
            position_ += rest;
            const ResultCode result = SendPending(ctx);
            if (result != kSuccess)
                return result;
            skip -= fromSkip;
            fill -= fromFill;
            continue;
        }
        allZero_ = 1;
        position_ += rest;
        skip -= fromSkip;
        fill -= fromFill;
    }
    return kSuccess;
}
