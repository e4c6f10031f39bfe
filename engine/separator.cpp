/*
 * Places and writes zone content that carries no file data, and writes a zone's metadata objects
 * in pieces. Separators and gaps answer the place and write operations through Command, with
 * MoveWithin holding their offsets inside the bounds. The cache functions keep a zone's separators
 * sorted by priority without holes. MakeMetaZone moves flagged objects into a second zone, and
 * WriteSection later walks them, letting each object send itself from its start. SendRecData and
 * SendRecGap then use the shared section and object positions to pass on only what falls inside
 * the section.
 */
#include "engine/separator.h"

#include "base/owned.h"
#include "base/report.h"

namespace {

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Works for units that are not powers of two: 5000 with unit 2048 gives 7047 / 2048 = 3 units, so
// 6144. A unit of 0 or 1 returns the value as it is, which also avoids dividing by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

}  // namespace

// ---- separators and gaps -------------------------------------------------------------

ResultCode FsVolumeZoneSeparator::MoveWithin() {
    if (lowerBound > upperBound)
        return kSuccess;
    // Objects are only moved up. With bounds 4096 to 8192, an offset of 2048 becomes 4096, while
    // 9000 stays unchanged and the call fails.
    if (Offset() < lowerBound) {
        SetOffset(lowerBound);
    } else if (Offset() > upperBound) {
        ReportText(LEVEL_ERROR, "Unable to move object to desired location");
        return kDoesNotFit;
    }
    return kSuccess;
}

ResultCode FsVolumeZoneSeparator::Command(void* /*ctx*/, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return kSuccess;
    case ZONE_DATA_PLACE:
    case ZONE_DATA_WRITE:
        // A separator only marks a place, so it must occupy no bytes; writing it therefore sends
        // nothing.
        if (GetRecLength() != 0)
            return Internal("Inconsistency detected in FsVolumeZoneSeparator::Command()");
        return op == ZONE_DATA_PLACE ? MoveWithin() : 0;
    default:
        return kInternalError;
    }
}

ResultCode FsVolumeZoneGap::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return kSuccess;
    case ZONE_DATA_PLACE:
        return MoveWithin();
    case ZONE_DATA_WRITE: {
        if ((Flags() & ZD_RECORDED) != 0)
            return Internal("Writing requested for recorded object in FsVolumeZoneGap::Command()");
        const uint64_t length = GetRecLength();
        if (length == 0)
            return kSuccess;
        // Rounded up because a meta zone refuses gap lengths that are not whole blocks.
        return Zone()->SendRecGap(ctx, RoundUp(length, Zone()->BlockSize()));
    }
    default:
        return kInternalError;
    }
}

// ---- the separator cache -----------------------------------------------------------------

ResultCode AddZoneSeparator(FsVolumeZone* zone, uint32_t priority) {
    if (zone == nullptr)
        return kInternalError;
    // Finds the first slot that is empty or whose priority is not lower; this relies on the cache
    // being sorted with its empty slots at the end.
    uint32_t slot = 0;
    while (slot < kSeparatorCacheSize && zone->CachedSeparator(slot) != nullptr &&
           zone->CachedSeparator(slot)->Priority() < priority)
        ++slot;
    if (slot == kSeparatorCacheSize)
        return kSuccess;   // every cached separator lies below
    const FsVolumeZoneData* present = zone->CachedSeparator(slot);
    // A duplicate priority or a full cache counts as success, so callers can't tell from the
    // result whether a separator was added.
    if ((present != nullptr && present->Priority() == priority) ||
        zone->CachedSeparator(kSeparatorCacheSize - 1) != nullptr)
        return kSuccess;

    auto separator = MakeOwned<FsVolumeZoneSeparator>(false);
    if (!separator)
        return QN_OUT_OF_MEMORY();
    (void)separator->SetDataPriority(priority);
    // Shifts from the end so that no entry is overwritten before it is copied. Adding 20 to 10, 30
    // moves 30 to slot 2 and frees slot 1. The last slot is known to be empty, so nothing drops
    // out.
    for (uint32_t i = kSeparatorCacheSize - 1; i > slot; --i)
        zone->SetCachedSeparator(i, zone->CachedSeparator(i - 1));
    zone->SetCachedSeparator(slot, separator.get());
    const ResultCode result = zone->AddData(separator.get());
    if (result != kSuccess) {
        // The separator is still owned here and is destroyed on return, so its cache entry must go
        // first; closing the hole restores the earlier order.
        for (uint32_t i = slot; i + 1 < kSeparatorCacheSize; ++i)
            zone->SetCachedSeparator(i, zone->CachedSeparator(i + 1));
        zone->SetCachedSeparator(kSeparatorCacheSize - 1, nullptr);
        return result;
    }
    separator.Release();   // the zone's separator cache holds it
    return kSuccess;
}

void DeleteZoneSeparator(FsVolumeZone* zone, uint32_t priority) {
    if (zone == nullptr)
        return;
    for (uint32_t slot = 0; slot < kSeparatorCacheSize; ++slot) {
        FsVolumeZoneData* separator = zone->CachedSeparator(slot);
        if (separator == nullptr || separator->Priority() != priority)
            continue;
        // Closes the hole, since AddZoneSeparator takes the first empty slot as the end of the
        // cache.
        for (uint32_t i = slot; i + 1 < kSeparatorCacheSize; ++i)
            zone->SetCachedSeparator(i, zone->CachedSeparator(i + 1));
        zone->SetCachedSeparator(kSeparatorCacheSize - 1, nullptr);
        delete separator;
        return;
    }
}

void DeleteZoneSeparators(FsVolumeZone* zone) {
    if (zone == nullptr)
        return;
    for (uint32_t slot = 0; slot < kSeparatorCacheSize; ++slot) {
        FsVolumeZoneData* separator = zone->CachedSeparator(slot);
        zone->SetCachedSeparator(slot, nullptr);
        delete separator;
    }
}

// ---- the meta zone -----------------------------------------------------------------------

FsVolumeMetaZone::FsVolumeMetaZone(FsVolumeZone* parent)
    : FsVolumeZone(parent->Mode(), parent->SectorSize(), parent->UserDataSize(), parent->BlockSize(), true),
      parent_(parent) {
    // A meta zone is its own meta zone, so GetMetaZone has to check IsMetaZone, and MakeMetaZone
    // refuses to nest one in another.
    SetMetaZone(this);
    SetVolume(parent->Volume());
    SetTrackNumber(parent->TrackNumber());
}

FsVolumeMetaZone::~FsVolumeMetaZone() {
    // Objects go back only while the parent still points here; after ForgetParent the parent is
    // not touched. The loop ends only because InsertData takes each object off this zone's list.
    if (parent_ != nullptr && parent_->MetaZone() == this) {
        while (FsVolumeZoneData* data = FirstData())
            parent_->InsertData(data);
        parent_->SetMetaZone(nullptr);
    }
    parent_ = nullptr;
}

void FsVolumeMetaZone::ResetSection() {
    sectionPosition_ = 0;
    sectionEnd_ = 0;
    current_ = nullptr;
    objectPosition_ = 0;
}

ResultCode FsVolumeMetaZone::Update(void* ctx) {
    // Positions and the remembered object belong to the layout before the update, so they are
    // dropped first.
    ResetSection();
    if ((Flags() & ZONE_PROTECTED) != 0)
        return Internal("Protected zone in FsVolumeMetaZone::Update()");
    return FsVolumeZone::Update(ctx);
}

ResultCode FsVolumeMetaZone::SendRecData(void* ctx, const void* buffer, uint32_t length) {
    if (BlockSize() == 0 || length % BlockSize() != 0)
        return Internal("Illegal transfer length in FsVolumeMetaZone::SendRecData()");
    // The object's position may lag behind the section but never lead it: a lead would mean a hole
    // that WriteSection has not filled.
    if (objectPosition_ > sectionPosition_)
        return Internal("Illegal object offset in FsVolumeMetaZone::SendRecData()");
    // Bytes before the section belong to an earlier section.
    const uint64_t before = sectionPosition_ - objectPosition_;
    // The whole piece lies before the section, so it is only counted. For a section at 4096, an
    // object at 0 sending 2048 bytes just moves on to 2048.
    if (before >= length) {
        objectPosition_ += length;
        return kSuccess;
    }
    objectPosition_ += before;
    uint64_t count = length - before;
    // The comparison guards the unsigned subtraction, as rounding in WriteSection can carry the
    // position past an unaligned section end.
    const uint64_t room = sectionEnd_ > sectionPosition_ ? sectionEnd_ - sectionPosition_ : 0;
    // Bytes past the section end are dropped with success; the object sends them again when a
    // later section reaches them.
    if (count > room)
        count = room;
    if (count == 0)
        return kSuccess;
    const void* from = buffer != nullptr ? static_cast<const uint8_t*>(buffer) + before : nullptr;
    const ResultCode result = parent_->SendRecData(ctx, from, static_cast<uint32_t>(count));
    if (result != kSuccess)
        return result;
    // Both positions advance by what the parent accepted, and only after it succeeded.
    sectionPosition_ += count;
    objectPosition_ += count;
    return kSuccess;
}

// A gap an object sends is part of its data: what lies before the section is
// dropped and the object's position moves on, exactly as for data.
ResultCode FsVolumeMetaZone::SendRecGap(void* ctx, uint64_t length) {
    if (BlockSize() == 0 || length % BlockSize() != 0)
        return Internal("Illegal transfer length in FsVolumeMetaZone::SendRecGap()");
    if (objectPosition_ > sectionPosition_)
        return Internal("Illegal object offset in FsVolumeMetaZone::SendRecGap()");
    const uint64_t before = sectionPosition_ - objectPosition_;
    if (before >= length) {
        objectPosition_ += length;
        return kSuccess;
    }
    objectPosition_ += before;
    uint64_t count = length - before;
    // A gap may span sections: 8192 bytes from address 0 with the section 4096 to 6144 drop 4096,
    // send 2048 and leave the rest for later.
    const uint64_t room = sectionEnd_ > sectionPosition_ ? sectionEnd_ - sectionPosition_ : 0;
    if (count > room)
        count = room;
    if (count == 0)
        return kSuccess;
    const ResultCode result = parent_->SendRecGap(ctx, count);
    if (result != kSuccess)
        return result;
    sectionPosition_ += count;
    objectPosition_ += count;
    return kSuccess;
}

// Finds the first object reaching into the section, then alternates between filling holes and
// having objects write themselves. An object's data comes back through SendRecData or SendRecGap,
// which cut it to the section.
ResultCode FsVolumeMetaZone::WriteSection(void* ctx, uint64_t offset, uint64_t length) {
    if ((Flags() & ZONE_RECORDED) != 0)
        return Internal("Recorded zone in FsVolumeMetaZone::WriteSection()");
    const uint64_t block = BlockSize();
    if (block == 0 || offset % block != 0)
        return Internal("Bad section offset in FsVolumeMetaZone::WriteSection()");
    if (parent_ == nullptr)
        return Internal("Inconsistency detected in FsVolumeMetaZone::WriteSection()");
    sectionPosition_ = offset;
    sectionEnd_ = offset + length;

    // Holes inside the section go to the parent as gaps, up to the section end.
    auto fill = [&](uint64_t count) -> ResultCode {
        const uint64_t room = sectionEnd_ > sectionPosition_ ? sectionEnd_ - sectionPosition_ : 0;
        if (count > room)
            count = room;
        if (count == 0)
            return kSuccess;
        // Goes straight to the parent: this zone's own SendRecGap would refuse, because the object
        // position already stands at the next object, beyond the hole.
        const ResultCode result = parent_->SendRecGap(ctx, count);
        if (result == kSuccess)
            sectionPosition_ += count;
        return result;
    };

    // The remembered object is only a starting point for the search, and is used only while it
    // still belongs to this zone.
    FsVolumeZoneData* data = current_ != nullptr && current_->Zone() == this ? current_ : FirstData();
    // Steps back when the remembered object starts behind the new position, as when the one before
    // it was cut at the last section's end.
    while (data != nullptr && data->Offset() > sectionPosition_ && PrevData(data) != nullptr)
        data = PrevData(data);
    // Passes over objects that end at or before the section. One at 0 with 6144 bytes is kept for
    // a section at 4096, but skipped for one at 6144.
    while (data != nullptr && data->Offset() + data->GetRecLength() <= sectionPosition_)
        data = NextData(data);

    for (; data != nullptr; data = NextData(data)) {
        sectionPosition_ = RoundUp(sectionPosition_, block);
        // Set to the object's start, not the section's, because each object sends itself from its
        // first byte.
        objectPosition_ = data->Offset();
        if (data->Offset() >= sectionEnd_) {
            current_ = data;
            return kSuccess;
        }
        if (sectionPosition_ < data->Offset()) {
            const ResultCode result = fill(data->Offset() - sectionPosition_);
            if (result != kSuccess)
                return result;
        }
        current_ = data;
        const ResultCode result = data->Command(ctx, ZONE_DATA_WRITE);
        if (result != kSuccess)
            return result;
    }
    // No object is left to resume from, so the next section searches from the first one again.
    current_ = nullptr;
    if (sectionPosition_ < sectionEnd_)
        return fill(sectionEnd_ - sectionPosition_);
    return kSuccess;
}

// ---- meta zone of a zone -------------------------------------------------------------------

FsVolumeMetaZone* GetMetaZone(const FsVolumeZone* zone) {
    if (zone == nullptr || zone->MetaZone() == nullptr || zone->IsMetaZone())
        return nullptr;
    return static_cast<FsVolumeMetaZone*>(zone->MetaZone());
}

ResultCode MakeMetaZone(FsVolumeZone* zone) {
    if (zone == nullptr)
        return kInternalError;
    if (zone->MetaZone() != nullptr)
        return Internal("Meta zone already exists in FsVolumeZone::MakeMetaZone()");
    FsVolumeMetaZone* meta = new FsVolumeMetaZone(zone);
    if (meta == nullptr)
        return QN_OUT_OF_MEMORY();
    FsVolumeZoneData* data = zone->FirstData();
    while (data != nullptr) {
        // The successor is read before the move, since InsertData puts the object into another
        // zone's list.
        FsVolumeZoneData* next = zone->NextData(data);
        if ((data->Flags() & ZD_METADATA) != 0)
            meta->InsertData(data);
        data = next;
    }
    zone->SetMetaZone(meta);
    return kSuccess;
}

void DeleteMetaZone(FsVolumeZone* zone) {
    // The destructor hands the objects back and clears the zone's pointer; without a meta zone
    // this deletes null, which does nothing.
    delete GetMetaZone(zone);
}
