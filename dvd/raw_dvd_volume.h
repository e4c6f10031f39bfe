// DVD volumes assembled from prepared file sets: DVD-Video (type 6) and HD
// DVD (type 19) discs recorded from finished VIDEO_TS or HVDVD_TS folders,
// and their edit forms (types 9 and 20) that take over a recorded disc, let
// title sets be replaced or deleted and open direct access and direct a/v
// recording. Type 5 is a plain volume of the DVD family that refuses every
// request.
#pragma once

#include <cstdint>

#include "dvd/raw_dvd_file_set.h"
#include "engine/separator.h"
#include "volume/data_volume.h"

enum : uint32_t {
    kRawVideoSlots = 99,
    kRawHdSlots = 511,
    kRawManagerTitle = 1000,
    kRawAttrEditing = 2000,
};

constexpr uint64_t kRawNoOffset = ~uint64_t{0};

class RawAvDvdVolume : public DataVolume {
 public:
    RawAvDvdVolume();
    ~RawAvDvdVolume() override;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) override;
    [[nodiscard]] ResultCode TitleDeleteFileSet(void* ctx, uint32_t title) override;
    [[nodiscard]] ResultCode SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;
    [[nodiscard]] ResultCode SetFinalisation(void* ctx, uint32_t value) override;
    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;

    // The first sector of title set index + 1's IFO, or of its first title
    // object file; kRawNoSector when absent (or the index out of range).
    [[nodiscard]] virtual uint32_t GetIfoStartSector(uint32_t index);
    [[nodiscard]] virtual uint32_t GetVobStartSector(uint32_t index);
    // Whether `title` may get a new set: 0 or 1000 the manager, others title
    // set title - 1. A taken slot is reported unless `quiet`.
    [[nodiscard]] virtual ResultCode CheckTitleSlot(void* ctx, uint32_t title, bool quiet);
    // The highest title-set slot in use.
    [[nodiscard]] virtual uint32_t GetNumberOfTitleSets();

    bool IsHdDvd() const { return hd_; }
    // The option words of the creation options, W1 to W7 as 1 to 7.
    uint32_t Word(uint32_t n) const { return n >= 1 && n <= 7 ? words_[n - 1] : 0; }
    uint32_t UsableSlots() const { return slots_; }
    RawDvdFileSet* Manager() const { return manager_; }
    RawDvdFileSet* TitleSet(uint32_t index) const { return index < kRawHdSlots ? titleSets_[index] : nullptr; }
    bool Editing() const { return editingSet_ && editingValue_ != 0; }
    VolDirEntry* VideoDirectory() const { return videoTs_; }

    // A file of a set in `directory` of every tree of the volume, with its
    // data priority; `objects` null makes an IFO (index 0) or its backup (1).
    [[nodiscard]] ResultCode MakeSetFile(void* ctx, VolDirEntry* directory, RawDvdFileSet* set, const char* name,
                                         uint32_t priority, RawAvDvdObjSet* objects, uint32_t index, RawDvdFile** made);
    // Takes a file of a set out of the trees (null: nothing).
    void RemoveSetFile(void* ctx, RawDvdFile* file);
    // A directly recorded file (section index from 0) now belongs to a set;
    // releasing a set's recorded objects gives their sectors back to the
    // placeholders that keep a layout off them.
    void AdoptRecordedSection(uint32_t index);
    void ReleaseRecordedSections(RawDvdFileSet* set);

 protected:
    // The creation shared by the family: `type` 6, 9, 16 (DVD) or 19, 20 (HD
    // DVD), with the top directory the type asks for (VIDEO_TS, AUDIO_TS or
    // HVDVD_TS).
    [[nodiscard]] ResultCode CreateDvd(void* ctx, const void* options, uint32_t type);
    // Makes VIDEO_TS when it is missing (DVD-Audio volumes make it on demand).
    [[nodiscard]] ResultCode EnsureVideoDirectory(void* ctx);
    [[nodiscard]] ResultCode AddToManager(void* ctx, uint32_t count, const mxFile* records);
    [[nodiscard]] ResultCode AddToTitleSet(void* ctx, uint32_t title, uint32_t count, const mxFile* records);
    // Makes the set of the slot from `fresh` (null: out of memory) when the
    // slot is empty, then adds the records; a set made here goes again when
    // they fail. `title` 0 names the manager.
    [[nodiscard]] ResultCode FillSet(void* ctx, RawDvdFileSet** slot, RawDvdFileSet* fresh, uint32_t title,
                                     uint32_t count, const mxFile* records);
    // Places the separators behind the manager before a layout.
    [[nodiscard]] ResultCode PlaceSeparators(void* ctx);
    // Where the closing structures begin in the data zone (bytes), or
    // kRawNoOffset when they simply follow the data.
    uint64_t ClosingOffset(void* ctx);
    void RestoreRecordedSetPriorities();
    void RemoveSeparators();
    // The HD DVD file order in the trees (hd_dvd_arrange.cpp).
    [[nodiscard]] ResultCode ArrangeHdDvdFiles();
    // The DVD file order in the trees: VIDEO_TS and its sets.
    [[nodiscard]] virtual ResultCode ArrangeDvdFiles();
    // The DVD or HD DVD file order over the registration of the layout.
    [[nodiscard]] ResultCode ArrangeRegisteredFiles() override;

    bool hd_ = false;
    uint32_t words_[7] = {};
    uint32_t slots_ = 0;
    RawDvdFileSet* manager_ = nullptr;
    RawDvdFileSet* titleSets_[kRawHdSlots] = {};
    bool editingSet_ = false;
    uint32_t editingValue_ = 0;
    VolDirEntry* videoTs_ = nullptr;
    VolDirEntry* advObj_ = nullptr;
    FsVolumeZoneSeparator separators_[2];
    bool separatorsPlaced_ = false;
};

// The edit form: the volume works on a medium that already carries a raw
// DVD-Video or HD DVD disc, whose recorded sets it takes over.
class RawAvDvdEditVolume : public RawAvDvdVolume {
 public:
    RawAvDvdEditVolume() = default;
    ~RawAvDvdEditVolume() override = default;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts) override;
    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;
    [[nodiscard]] ResultCode TitleReplaceFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) override;
    [[nodiscard]] ResultCode TitleDeleteFileSet(void* ctx, uint32_t title) override;
    [[nodiscard]] ResultCode BeginDirectAccess(void* ctx, void* accessInfo) override;
    [[nodiscard]] ResultCode DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count) override;
    [[nodiscard]] ResultCode DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count) override;
    [[nodiscard]] ResultCode DirectAccessFlush(void* ctx) override;
    [[nodiscard]] ResultCode EndDirectAccess(void* ctx) override;
    [[nodiscard]] ResultCode VdrGetInfo(void* ctx, uint32_t title, const void* request, void* info) override;
    // Title objects are recorded directly into title set `title`.
    [[nodiscard]] ResultCode DirectRecCheck(void* ctx, uint32_t title, const void* request, void* info) override;
    [[nodiscard]] ResultCode DirectRecBegin(void* ctx, uint32_t title, const void* request, void* info) override;
    [[nodiscard]] uint32_t GetIfoStartSector(uint32_t index) override;
    [[nodiscard]] uint32_t GetVobStartSector(uint32_t index) override;
    [[nodiscard]] ResultCode CheckTitleSlot(void* ctx, uint32_t title, bool quiet) override;
    [[nodiscard]] uint32_t GetNumberOfTitleSets() override;

    // The recorded sets found on the medium: index 0 the manager, n title set n.
    bool Recorded(uint32_t number) const { return number <= kRawHdSlots && recorded_[number]; }

 private:
    [[nodiscard]] ResultCode TakeOverRecordedSets(void* ctx);
    // The recorded file's first sector, kRawNoSector when it is not in the trees.
    uint32_t RecordedSector(const char* name);
    void RemoveRecordedFiles(void* ctx, uint32_t number);
    void ResetEditState();

    bool recorded_[kRawHdSlots + 1] = {};
    bool placedZone_ = false;   // the mount fixed the data zone where the disc's track lies
};

// Type 5: created like any volume, refusing everything else.
class PlainDvdVolume : public MxVolume {
 public:
    ~PlainDvdVolume() override = default;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
};

// Makes types 5, 6, 9, 19 and 20 known to the volume factory.
void RegisterRawDvdVolumeTypes();
