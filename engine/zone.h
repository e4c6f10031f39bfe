// Zones and zone data. A zone (FsVolumeZone) is a run of sectors of one sector
// mode, later one track of the session, holding an ordered list of zone data
// objects (FsVolumeZoneData): file contents, directories, descriptors, copied
// tracks, separators, gaps. The engine lays the objects out and drives the
// write loop; each object answers ADOPT, PLACE and WRITE through Command.
//
// The layout is zone_layout.cpp, the write loop and the senders zone_write.cpp.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"

class FsVolume;
class FsVolumeZone;

// Commands of FsVolumeZoneData::Command.
enum : uint32_t {
    ZONE_DATA_ADOPT = 0,   // joins a zone or the zone's mode changed: check sizes, set alignment
    ZONE_DATA_PLACE = 1,   // after a provisional offset: may move forward, sets the final size
    ZONE_DATA_WRITE = 2,   // writes its sectors at the zone's write position
};

// Zone data flags (bits 16 to 23 of the flag word).
enum : uint32_t {
    ZD_OWNED = 0x10000,            // the zone deletes the object
    ZD_FIXED = 0x20000,            // the offset is given; the layout keeps it
    ZD_RECORDED = 0x40000,         // the data are already on the medium
    ZD_MEDIUM_ALIGNED = 0x80000,   // aligned at least to the medium's alignment unit
    ZD_METADATA = 0x100000,        // belongs to the zone's meta zone
    ZD_USER_DATA_SIZE = 0x200000,  // the size counts user-data bytes
    ZD_AGAIN = 0x400000,           // set in PLACE: one more layout pass of the volume
    ZD_PLACED = 0x800000,          // placed in the current pass
    ZD_FLAG_MASK = 0xFF0000,
    // The engine's own mark, beside those bits: the contents are one whole host
    // file, which the write loop may read ahead (see SourceReadAhead).
    ZD_HOST_SOURCE = 0x1000000,
};

constexpr uint32_t kDefaultDataPriority = 0x80000000u;
// Offsets and sizes are 40-bit values.
constexpr uint64_t kMaxZoneDataOffset = (uint64_t{1} << 40) - 1;

class FsVolumeZoneData : public ListItem {
public:
    explicit FsVolumeZoneData(bool owned);
    ~FsVolumeZoneData() override;

    [[nodiscard]] virtual ResultCode Command(void* ctx, uint32_t op) = 0;

    // Stores a new priority and, inside a zone, moves the object behind every
    // object of that priority.
    [[nodiscard]] ResultCode SetDataPriority(uint32_t priority);
    void Detach();

    uint64_t GetRecLength() const;
    uint64_t GetDataLength() const;
    uint32_t GetSectorAddress() const;
    uint32_t GetBlockAddress() const;
    // True when the object is fixed at this offset (and, given a zone, lies in it).
    bool IsAtOffset(const FsVolumeZone* zone, uint64_t offset) const;
    uint32_t GetMediaAlignment() const;
    uint32_t GetUpdatePass() const;
    uint32_t GetFileOpenMode() const;

    FsVolumeZone* Zone() const { return zone_; }
    uint32_t Priority() const { return priority_; }
    uint32_t Alignment() const { return alignment_; }
    void SetAlignment(uint32_t alignment) { alignment_ = alignment; }
    uint64_t Offset() const { return offset_; }
    void SetOffset(uint64_t offset) { offset_ = offset; }
    uint64_t Size() const { return size_; }
    void SetSize(uint64_t size) { size_ = size; }
    uint32_t Flags() const { return flags_; }
    bool HasFlags(uint32_t flags) const { return (flags_ & flags) == flags; }
    void SetFlags(uint32_t flags) { flags_ |= flags & ZD_FLAG_MASK; }
    void ClearFlags(uint32_t flags) { flags_ &= ~flags; }
    void MarkHostSource(bool whole) { flags_ = whole ? flags_ | ZD_HOST_SOURCE : flags_ & ~ZD_HOST_SOURCE; }

private:
    friend class FsVolumeZone;

    FsVolumeZone* zone_ = nullptr;
    uint32_t priority_ = kDefaultDataPriority;
    uint32_t alignment_ = 0;   // recorded bytes; 0: block alignment only
    uint64_t offset_ = 0;      // recorded bytes from the zone start
    uint64_t size_ = 0;        // recorded bytes, or user-data bytes with ZD_USER_DATA_SIZE
    uint32_t flags_ = 0;
};

// Zone flags.
enum : uint32_t {
    ZONE_OWNED = 1,          // the volume deletes the zone
    ZONE_PLACED = 2,         // start and length are known and fixed
    ZONE_PROTECTED = 4,      // an existing track: neither laid out again nor written
    ZONE_RECORDED = 8,       // holds recorded data
    ZONE_SECOND_PASS = 0x10, // the layout moves default-priority objects to the end
    ZONE_ANOTHER_PASS = 0x20,
};

constexpr uint32_t kSeparatorCacheSize = 4;

class FsVolumeZone : public ListItem {
public:
    FsVolumeZone(uint8_t mode, uint32_t sectorSize, uint32_t userDataSize, uint32_t blockSize, bool owned);
    ~FsVolumeZone() override;

    // Virtual operations, in slot order after the destructor.
    [[nodiscard]] virtual ResultCode Update(void* ctx);
    [[nodiscard]] virtual ResultCode SendRecData(void* ctx, const void* buffer, uint32_t length);
    [[nodiscard]] virtual ResultCode SendRecGap(void* ctx, uint64_t length);

    [[nodiscard]] ResultCode Write(void* ctx);
    [[nodiscard]] ResultCode SendRecSkip(void* ctx, uint64_t skip, uint64_t fill);

    [[nodiscard]] ResultCode AddData(FsVolumeZoneData* data);
    void InsertData(FsVolumeZoneData* data);
    [[nodiscard]] ResultCode ChangeMode(uint8_t mode, uint32_t sectorSize, uint32_t userDataSize, uint32_t blockSize);
    [[nodiscard]] ResultCode AdoptZoneMode(uint8_t mode);
    FsVolumeZoneData* FindLastAtOrBelow(uint32_t priority) const;

    [[nodiscard]] ResultCode ReadSector(void* ctx, uint32_t sectorAddress, void* buffer);
    [[nodiscard]] ResultCode GetRecBuf(void* ctx, void** buffer) const;
    [[nodiscard]] ResultCode GetReadBuf(void** buffer) const;
    void GetLayerInfo(uint32_t words[6]) const;
    [[nodiscard]] ResultCode SetLayerEndAddress(void* ctx, uint32_t address);

    FsVolumeZoneData* FirstData() const { return ListFirst<FsVolumeZoneData>(data_); }
    FsVolumeZoneData* LastData() const { return ListLast<FsVolumeZoneData>(data_); }
    FsVolumeZoneData* NextData(const FsVolumeZoneData* data) const { return ListNext(data_, data); }
    FsVolumeZoneData* PrevData(const FsVolumeZoneData* data) const { return ListPrev(data_, data); }
    size_t DataCount() const { return data_.Count(); }

    void SetVolume(FsVolume* volume);
    void SetTrackNumber(uint32_t number);

    FsVolume* Volume() const { return volume_; }
    uint32_t TrackNumber() const { return trackNumber_; }
    uint8_t Mode() const { return mode_; }
    uint32_t SectorSize() const { return sectorSize_; }
    uint32_t UserDataSize() const { return userDataSize_; }
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t Start() const { return start_; }
    void SetStart(uint32_t start) { start_ = start; }
    uint32_t Length() const { return length_; }
    void SetLength(uint32_t length) { length_ = length; }
    uint32_t PreGap() const { return preGap_; }
    uint32_t TrailingSectors() const { return trailingSectors_; }
    void SetTrackGaps(uint32_t preGap, uint32_t trailingSectors) {
        preGap_ = preGap;
        trailingSectors_ = trailingSectors;
    }
    uint32_t Flags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ |= flags; }
    void ClearFlags(uint32_t flags) { flags_ &= ~flags; }

    // The meta zone (a FsVolumeMetaZone, which derives from this class); a meta
    // zone points to itself.
    FsVolumeZone* MetaZone() const { return metaZone_; }
    void SetMetaZone(FsVolumeZone* metaZone) { metaZone_ = metaZone; }
    bool IsMetaZone() const { return metaZone_ == this; }

    // The separator cache: up to four separators of this zone in ascending priority.
    FsVolumeZoneData* CachedSeparator(uint32_t slot) const {
        return slot < kSeparatorCacheSize ? separators_[slot] : nullptr;
    }
    void SetCachedSeparator(uint32_t slot, FsVolumeZoneData* separator) {
        if (slot < kSeparatorCacheSize)
            separators_[slot] = separator;
    }

    // The write state, valid while Write runs.
    uint64_t WritePosition() const { return position_; }
    uint32_t PendingBytes() const { return pending_; }
    uint32_t UnitSize() const { return unitSize_; }

    // Unlinks `data` and links it right behind `after`, or first when `after` is null.
    void MoveDataAfter(FsVolumeZoneData* data, FsVolumeZoneData* after);

private:
    // The first cached separator of a priority above `priority` in this zone.
    FsVolumeZoneData* SeparatorAbove(uint32_t priority, const FsVolumeZoneData* exclude) const;
    // Deletes the owned objects and unlinks the others, from the last.
    void DropContents();
    void ResetWriteState();
    // The object's alignment for the layout: at least the medium's unit when asked.
    uint64_t EffectiveAlignment(const FsVolumeZoneData* data, uint32_t mediumUnit) const;
    [[nodiscard]] ResultCode SecondPass(void* ctx, uint32_t mediumUnit);
    [[nodiscard]] ResultCode SendPending(void* ctx);

    FsVolume* volume_ = nullptr;
    ListHead data_;
    uint32_t trackNumber_ = 0;
    uint8_t mode_;
    uint32_t sectorSize_;
    uint32_t userDataSize_;
    uint32_t blockSize_;
    uint32_t start_ = 0;
    uint32_t length_ = 0;
    uint32_t preGap_ = 0;
    uint32_t trailingSectors_ = 0;
    uint32_t flags_;
    FsVolumeZoneData* separators_[kSeparatorCacheSize] = {};
    FsVolumeZone* metaZone_ = nullptr;
    // Write state.
    uint64_t position_ = 0;
    uint8_t* unitBuffer_ = nullptr;
    uint32_t allZero_ = 1;
    uint32_t unitSize_ = 0;
    uint32_t pending_ = 0;
};
