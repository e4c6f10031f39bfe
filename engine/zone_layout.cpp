// The layout of a zone: every object gets its offset in the zone, fixed objects
// keep theirs, holes in front of fixed objects are filled where an object fits,
// and the zone gets its length in sectors.
#include "base/report.h"
#include "engine/volume.h"
#include "engine/zone.h"

namespace {

// A unit of 0 or 1 leaves the value alone, which also avoids dividing by 0. RoundUp(5000, 2048) is
// 6144.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

uint64_t RoundDown(uint64_t value, uint64_t unit) {
    return unit > 1 ? value / unit * unit : value;
}

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

}  // namespace

// The larger of the object's own alignment and the medium's unit. With 2048-byte sectors and a
// unit of 16, an object flagged ZD_MEDIUM_ALIGNED starts at multiples of 32768 unless it asks for
// more; a result of 0 means no alignment.
uint64_t FsVolumeZone::EffectiveAlignment(const FsVolumeZoneData* data, uint32_t mediumUnit) const {
    uint64_t alignment = data->Alignment();
    if ((data->Flags() & ZD_MEDIUM_ALIGNED) != 0 && mediumUnit > 1) {
        const uint64_t unit = uint64_t{sectorSize_} * mediumUnit;
        if (alignment < unit)
            alignment = unit;
    }
    return alignment;
}

// Walks the object list with a running position, but a fixed object can pull a later one forward
// or send the position back. PLACE may change an object's offset and length, so both are read
// again after it.
ResultCode FsVolumeZone::Update(void* ctx) {
    if ((flags_ & ZONE_PROTECTED) == 0)
        flags_ &= ~uint32_t{ZONE_RECORDED};
    flags_ &= ~uint32_t{ZONE_ANOTHER_PASS};
    // The meta zone is laid out first, and its wish for another pass is carried over to this zone.
    // The test against `this` keeps the call from recursing without end.
    if (metaZone_ != nullptr && metaZone_ != this) {
        const ResultCode result = metaZone_->Update(ctx);
        if (result != kSuccess)
            return result;
        if ((metaZone_->Flags() & ZONE_ANOTHER_PASS) != 0)
            flags_ |= ZONE_ANOTHER_PASS;
    }
    if (blockSize_ == 0 || sectorSize_ == 0)
        return Internal("Inconsistency detected in FsVolumeZone::Update()");

    const uint32_t mediumUnit = volume_ != nullptr ? volume_->GetMediaAlignment() : 1;
    const uint64_t block = blockSize_;
    // Where the object to place would start, given the running position.
    auto placedStart = [&](const FsVolumeZoneData* data, uint64_t position) {
        const uint64_t alignment = EffectiveAlignment(data, mediumUnit);
        return alignment != 0 && alignment != block ? RoundUp(position, alignment) : position;
    };

    uint64_t position = 0;
    bool fixedMet = false;
    FsVolumeZoneData* data = FirstData();
    while (data != nullptr) {
        position = RoundUp(position, block);
        if ((data->Flags() & ZD_FIXED) == 0) {
            if (!fixedMet)
                data->ClearFlags(ZD_PLACED);
            const uint64_t alignment = EffectiveAlignment(data, mediumUnit);
            if (alignment != 0 && alignment != block) {
                // The position is on a block boundary, and rounding to an alignment that is no
                // multiple of the block could take it off again.
                if (alignment % block != 0)
                    return Internal("Illegal alignement in FsVolumeZone::Update()");
                position = RoundUp(position, alignment);
            }
            data->SetOffset(position);
        } else {
            if (!fixedMet) {
                fixedMet = true;
                // Clears the mark on everything from the first fixed object on in one go. After
                // this ZD_PLACED tells which objects were placed in this run, so one pushed behind
                // a fixed object is not picked as a filler again.
                for (FsVolumeZoneData* behind = data; behind != nullptr; behind = NextData(behind))
                    behind->ClearFlags(ZD_PLACED);
            }
            const uint64_t offset = data->Offset();
            // An offset between blocks could never be reached again.
            if (offset % block != 0)
                return Internal("Illegal offset in FsVolumeZone::Update()");
            if (offset > position && offset - position >= block) {
                FsVolumeZoneData* filler = nullptr;
                for (FsVolumeZoneData* candidate = NextData(data);
                     candidate != nullptr && candidate->Priority() == data->Priority();
                     candidate = NextData(candidate)) {
                    if ((candidate->Flags() & (ZD_FIXED | ZD_PLACED)) != 0)
                        continue;
                    // Alignment can use up part of the hole: from position 4096 to a fixed offset
                    // of 20480 there are 16384 bytes, but an object aligned to 8192 has 12288.
                    const uint64_t start = placedStart(candidate, position);
                    if (start <= offset && candidate->GetRecLength() <= offset - start) {
                        filler = candidate;
                        break;
                    }
                }
                if (filler != nullptr) {
                    // The filler is placed next; the walk then meets the fixed object again with a
                    // smaller hole in front.
                    MoveDataAfter(filler, PrevData(data));
                    data = filler;
                    continue;
                }
            } else if (offset < position) {
                FsVolumeZoneData* predecessor = PrevData(data);
                if (predecessor == nullptr)
                    return Internal("Missing predecessor in FsVolumeZone::Update()");
                // Goes back to the last object that ends at or before the fixed offset. Example
                // with blocks of 2048: A is 3000 bytes at 0, B is 6000 at 4096, and the fixed
                // object wants 4096. It is put behind A, the position returns to 3000 and rounds
                // up to 4096, and B is placed anew behind it. A fixed object it would overlap, or
                // a change of priority on the way, means it does not fit.
                for (; predecessor != nullptr; predecessor = PrevData(predecessor)) {
                    const uint64_t end = predecessor->Offset() + predecessor->GetRecLength();
                    if (predecessor->Offset() <= offset && end <= offset)
                        break;
                    if ((predecessor->Flags() & ZD_FIXED) != 0 &&
                        (predecessor->Offset() < offset ||
                         (predecessor->Offset() == offset && data->GetRecLength() != 0)))
                        return kDoesNotFit;
                    if (predecessor->Priority() != data->Priority())
                        return kDoesNotFit;
                }
                MoveDataAfter(data, predecessor);
                position = predecessor != nullptr ? predecessor->Offset() + predecessor->GetRecLength() : 0;
                continue;
            }
        }

        data->ClearFlags(ZD_AGAIN);
        const ResultCode result = data->Command(ctx, ZONE_DATA_PLACE);
        if (result != kSuccess)
            return result;
        data->SetFlags(ZD_PLACED);
        if ((data->Flags() & ZD_RECORDED) != 0)
            flags_ |= ZONE_RECORDED;
        if ((data->Flags() & ZD_AGAIN) != 0)
            flags_ |= ZONE_ANOTHER_PASS;

        // PLACE may have moved the object: forward to a block boundary is accepted, back into the
        // previous object is not.
        if (data->Offset() < position || data->Offset() % block != 0)
            return Internal("Illegal offset in FsVolumeZone::Update()");
        const uint64_t length = data->GetRecLength();
        if (data->Offset() > kMaxZoneDataOffset || length > kMaxZoneDataOffset - data->Offset())
            return Internal("Offset field overflow in FsVolumeZone::Update()");
        position = data->Offset() + length;
        data = NextData(data);
    }

    const uint64_t sectors = RoundUp(position, sectorSize_) / sectorSize_;
    if (sectors > 0xFFFFFFFFu || uint64_t{start_} + sectors > 0xFFFFFFFFu) {
        length_ = 0;
        return Internal("Sector address overflow in FsVolumeZone::Update()");
    }
    length_ = static_cast<uint32_t>(sectors);

    if ((flags_ & ZONE_SECOND_PASS) != 0)
        return SecondPass(ctx, mediumUnit);
    return kSuccess;
}

// Moves objects of default priority up against the trailing group with higher priority values,
// working from the back. `limit` is the start of whatever lies behind the object at hand. The
// trailing objects do not move, so the length set by Update stays right.
ResultCode FsVolumeZone::SecondPass(void* ctx, uint32_t mediumUnit) {
    const uint64_t block = blockSize_;
    FsVolumeZoneData* trailing = nullptr;
    for (FsVolumeZoneData* data = LastData(); data != nullptr && data->Priority() > kDefaultDataPriority;
         data = PrevData(data))
        trailing = data;
    if (trailing == nullptr || trailing->Offset() == 0 || PrevData(trailing) == nullptr)
        return kSuccess;

    // The latest offset an object ending at or before `limit` can take.
    auto latestOffset = [&](const FsVolumeZoneData* data, uint64_t limit) {
        // The length must not exceed `limit`, or the subtraction wraps; both users test that
        // first. Limit 20480 and length 5000 give 15480, rounded down to 14336 for blocks of 2048,
        // or 12288 with an alignment of 4096.
        return RoundDown(RoundDown(limit - data->GetRecLength(), block), EffectiveAlignment(data, mediumUnit));
    };
    constexpr const char* kUnableToMove = "Unable to move objects in FsVolumeZone::Update()";

    uint64_t limit = trailing->Offset();
    bool justMoved = false;
    FsVolumeZoneData* data = PrevData(trailing);
    while (data != nullptr && data->Priority() >= kDefaultDataPriority) {
        if ((data->Flags() & ZD_FIXED) == 0) {
            if (data->GetRecLength() > limit)
                return Internal(kUnableToMove);
            const uint64_t offset = latestOffset(data, limit);
            // An object moves towards the end or stays. One just moved behind a fixed object is
            // placed in any case, as its offset belongs to its old place in the list.
            if (offset > data->Offset() || justMoved) {
                data->SetOffset(offset);
                const ResultCode result = data->Command(ctx, ZONE_DATA_PLACE);
                if (result == kInternalError || (result == kSuccess && data->Offset() != offset))
                    return Internal(kUnableToMove);
                if (result != kSuccess)
                    return result;
            }
            limit = data->Offset();
            justMoved = false;
            data = PrevData(data);
            continue;
        }

        const uint64_t end = data->Offset() + data->GetRecLength();
        if (end > limit)
            return Internal(kUnableToMove);
        if (limit - end >= block) {
            FsVolumeZoneData* filler = nullptr;
            for (FsVolumeZoneData* candidate = PrevData(data);
                 candidate != nullptr && candidate->Priority() >= kDefaultDataPriority;
                 candidate = PrevData(candidate)) {
                if (candidate->Priority() != kDefaultDataPriority || (candidate->Flags() & ZD_FIXED) != 0)
                    continue;
                // The candidate has to fit between the end of the fixed object and `limit` even
                // after rounding down.
                if (candidate->GetRecLength() <= limit - end && latestOffset(candidate, limit) >= end) {
                    filler = candidate;
                    break;
                }
            }
            if (filler != nullptr) {
                // The filler is placed next under the same limit, and the walk then returns to the
                // fixed object with less room behind it.
                MoveDataAfter(filler, data);
                data = filler;
                justMoved = true;
                continue;
            }
        }
        limit = data->Offset();
        justMoved = false;
        data = PrevData(data);
    }
    return kSuccess;
}
