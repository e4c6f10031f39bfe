// Special zone content. A separator marks a priority in a zone (the zone's
// cache of up to four of them keeps insertion cheap) and may be held within an
// address range; a gap reserves a run of sectors written without contents or
// already recorded; a meta zone collects the metadata objects of one zone in
// an address space of its own and writes them section by section wherever
// section objects of the parent zone ask for them (the UDF metadata partition).
#pragma once

#include <cstdint>

#include "engine/zone.h"

class FsVolumeZoneSeparator : public FsVolumeZoneData {
public:
    explicit FsVolumeZoneSeparator(bool owned) : FsVolumeZoneData(owned) {}
    ~FsVolumeZoneSeparator() override = default;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    // Keeps the offset within the bounds (a lower bound above the upper one
    // means none): an earlier offset moves up to the lower bound, a later one
    // answers 203.
    [[nodiscard]] ResultCode MoveWithin();
    void SetBounds(uint64_t lower, uint64_t upper) {
        lowerBound = lower;
        upperBound = upper;
    }

    uint64_t lowerBound = 0;                    // recorded bytes
    uint64_t upperBound = ~uint64_t{0};
};

class FsVolumeZoneGap : public FsVolumeZoneSeparator {
public:
    explicit FsVolumeZoneGap(bool owned) : FsVolumeZoneSeparator(owned) {}
    ~FsVolumeZoneGap() override = default;

    // The size is the length of the reserved run.
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
};

class FsVolumeMetaZone : public FsVolumeZone {
public:
    // Takes the parent's mode, sizes, volume and track number; owned by it.
    explicit FsVolumeMetaZone(FsVolumeZone* parent);
    // Returns the objects to the parent zone by priority.
    ~FsVolumeMetaZone() override;

    [[nodiscard]] ResultCode Update(void* ctx) override;
    [[nodiscard]] ResultCode SendRecData(void* ctx, const void* buffer, uint32_t length) override;
    [[nodiscard]] ResultCode SendRecGap(void* ctx, uint64_t length) override;

    // Writes the meta-zone bytes [offset, offset + length) at the parent zone's
    // write position; called from the WRITE of a section object of the parent.
    [[nodiscard]] ResultCode WriteSection(void* ctx, uint64_t offset, uint64_t length);

    FsVolumeZone* Parent() const { return parent_; }
    void ForgetParent() { parent_ = nullptr; }
    uint64_t SectionPosition() const { return sectionPosition_; }
    uint64_t SectionEnd() const { return sectionEnd_; }

private:
    void ResetSection();

    FsVolumeZone* parent_;
    uint64_t sectionPosition_ = 0;
    uint64_t sectionEnd_ = 0;
    FsVolumeZoneData* current_ = nullptr;   // where the last section stopped
    uint64_t objectPosition_ = 0;           // meta-zone address of the current object's next byte
};

// The zone's separator cache: a separator of the priority (not owned) joins
// the zone unless one of that priority is cached or the cache is full.
[[nodiscard]] ResultCode AddZoneSeparator(FsVolumeZone* zone, uint32_t priority);
void DeleteZoneSeparator(FsVolumeZone* zone, uint32_t priority);
void DeleteZoneSeparators(FsVolumeZone* zone);

// Makes the zone's meta zone and moves the zone's metadata objects into it.
[[nodiscard]] ResultCode MakeMetaZone(FsVolumeZone* zone);
void DeleteMetaZone(FsVolumeZone* zone);
FsVolumeMetaZone* GetMetaZone(const FsVolumeZone* zone);
