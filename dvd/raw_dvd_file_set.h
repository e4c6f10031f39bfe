// Prepared DVD file sets: a manager or title set handed over as finished
// files (information file, object files, the backup recorded from the
// information file's source). The set's files are entries of the volume's
// trees; their bytes come from the sources while recording, the information
// file's sector fields corrected to where the files now lie.
//
// An object set (the menu or the title objects of a set) takes its source
// objects in order and deals them out to output files of at most 0x7FFFF
// sectors each (no limit on HD DVD), or one object per file when asked.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "qnapi32.h"
#include "volume/data_container.h"

class RawAvDvdVolume;
class RawAvDvdObjSet;
class RawDvdFileSet;
struct VolDirEntry;

// File types of the records (their word at offset 4).
enum : uint32_t {
    kRawVmgIfo = 10000,
    kRawVmgMenu = 10001,
    kRawVtsIfo = 10100,
    kRawVtsMenu = 10101,
    kRawVtsTitle = 10102,
    kRawAudioSimpleMgr = 30000,
    kRawAudioMgrIfo = 30100,
    kRawAudioMgrMenu = 30101,
    kRawAudioStillIfo = 30200,
    kRawAudioStillObjects = 30201,
    kRawAudioTsIfo = 30300,
    kRawAudioTsObjects = 30301,
    kRawHdVmgIfo = 50000,
    kRawHdVmgFirstMenu = 50001,
    kRawHdVmgMenu = 50002,
    kRawHdVtsIfo = 50100,
    kRawHdVtsMenu = 50101,
    kRawHdVtsTitle = 50102,
};

enum : uint32_t {
    kRawSectorSize = 2048,
    kRawMaxFileSectors = 0x7FFFF,
    kRawMaxObjFiles = 99,
    kRawIfoPiece = 0x40000,   // the part of an information file that is corrected
    kRawNoSector = 0xFFFFFFFFu,
};

// One file of a set in the volume's trees: an information file or its backup
// (objects null), or output file `index` of an object set.
class RawDvdFile : public DataContainer {
 public:
    RawDvdFile(MxVolume* volume, RawDvdFileSet* set, RawAvDvdObjSet* objects, uint32_t index)
        : DataContainer(volume), set_(set), objects_(objects), index_(index) {}
    ~RawDvdFile() override = default;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    RawDvdFileSet* Set() const { return set_; }
    RawAvDvdObjSet* Objects() const { return objects_; }
    uint32_t Index() const { return index_; }
    bool IsBackup() const { return objects_ == nullptr && index_ == 1; }
    // The first sector, or kRawNoSector when the file holds no data.
    uint32_t FirstSector() const { return GetDataLength() != 0 ? GetSectorAddress() : kRawNoSector; }
    uint32_t Sectors() const { return static_cast<uint32_t>((GetDataLength() + kRawSectorSize - 1) / kRawSectorSize); }

 private:
    RawDvdFileSet* set_;
    RawAvDvdObjSet* objects_;
    uint32_t index_;
};

// One source object of an object set.
class RawAvDvdObj : public ListItem {
 public:
    RawAvDvdObj() = default;
    ~RawAvDvdObj() override = default;

    // Sends `count` sectors from sector `first` of the object through the
    // file's zone; sectors past the source's end are zeros.
    [[nodiscard]] ResultCode Write(void* ctx, RawDvdFile* file, uint32_t first, uint32_t count);

    mxFile record = {};
    uint32_t recordedSector = kRawNoSector;   // recorded earlier on the medium, or none
    uint32_t sectors = 0;
    uint64_t offset = 0;                      // sectors from the set's start
    uint64_t sourceBytes = 0;
};

// How an object set names and sizes its output files.
struct RawObjSetShape {
    const char* nameFormat;   // printf format taking (set number, part)
    uint32_t number;
    uint32_t firstPart;       // the part of output file 0
    uint32_t maxFiles;        // 1 to 99
    uint32_t priority;        // data priority of the files
    bool unlimited;           // no 0x7FFFF-sector limit per file
};

class RawAvDvdObjSet : public MemObject {
 public:
    RawAvDvdObjSet(RawAvDvdVolume* volume, RawDvdFileSet* owner, const RawObjSetShape& shape);
    ~RawAvDvdObjSet();
    RawAvDvdObjSet(const RawAvDvdObjSet&) = delete;
    RawAvDvdObjSet& operator=(const RawAvDvdObjSet&) = delete;

    // The number of output files the set may use (at most 99).
    [[nodiscard]] ResultCode SetMaxNoOfFiles(uint32_t count);
    // Appends a source object (a host file, or a file recorded earlier by
    // direct recording); a failure leaves the set as before.
    [[nodiscard]] ResultCode AddFile(void* ctx, const mxFile* record);
    // Deals the objects out to the output files again.
    [[nodiscard]] ResultCode UpdateObjs(void* ctx);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op, RawDvdFile* file);
    [[nodiscard]] ResultCode AlignToLayerBoundary(void* ctx, RawDvdFile* file);
    // Takes every output file out of the trees.
    void RemoveFiles(void* ctx);

    // The first output file holding data, or null.
    RawDvdFile* FirstFile() const { return fileCount_ != 0 ? files_[0] : nullptr; }
    RawDvdFile* File(uint32_t k) const { return k < fileCount_ ? files_[k] : nullptr; }
    uint32_t FileCount() const { return fileCount_; }
    uint64_t Sectors() const { return sectors_; }
    const ListHead& Objs() const { return objs_; }
    uint32_t ObjCount() const { return static_cast<uint32_t>(objs_.Count()); }
    const RawObjSetShape& Shape() const { return shape_; }

 private:
    // Where file k's data begin within the set, and how many sectors it takes.
    [[nodiscard]] ResultCode Deal(uint64_t* firstOf, uint32_t* sectorsOf, uint32_t* used) const;
    [[nodiscard]] ResultCode MakeFile(void* ctx, uint32_t k);
    // The sector nearest to `wanted` (within the object holding it) where a
    // video object unit begins, in set sectors; kRawNoSector when none is found.
    uint64_t UnitStartNear(const RawAvDvdObj* obj, uint64_t wanted) const;

    RawAvDvdVolume* volume_;
    RawDvdFileSet* owner_;
    RawObjSetShape shape_;
    RawDvdFile* files_[kRawMaxObjFiles] = {};
    uint64_t fileFirst_[kRawMaxObjFiles] = {};
    uint32_t fileCount_ = 0;
    uint32_t maxFiles_;
    uint64_t sectors_ = 0;
    ListHead objs_;
};

// Where a record of a file type goes: an object set, or (null) the set's
// information file.
struct RawRecordPlace {
    uint32_t type;
    RawAvDvdObjSet* objects;
};

// The base of every prepared set: its information file (source, size), the
// backup recorded from the same source, and its object sets.
class RawDvdFileSet : public MemObject {
 public:
    RawDvdFileSet(RawAvDvdVolume* volume, uint32_t number) : volume_(volume), number_(number) {}
    virtual ~RawDvdFileSet();
    RawDvdFileSet(const RawDvdFileSet&) = delete;
    RawDvdFileSet& operator=(const RawDvdFileSet&) = delete;

    // Corrects the sector fields of the first piece of the information file
    // (at most kRawIfoPiece bytes) to the present layout. Every offset the
    // piece names is checked against it.
    virtual void UpdateIfo(uint8_t* piece, uint32_t length) = 0;
    // Creates the set's files in `directory`.
    [[nodiscard]] virtual ResultCode AddFiles(void* ctx, VolDirEntry* directory) = 0;
    // Sorts the records into the set by their file types.
    [[nodiscard]] virtual ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) = 0;
    // Checks an information file source before the set takes it: 0, or a
    // refusal with its message (404).
    [[nodiscard]] virtual ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize);
    // Takes every file of the set out of the trees.
    virtual void RemoveFiles(void* ctx);

    // Sets the information file's source: opened, its size taken, checked; the
    // backup gets the same size.
    [[nodiscard]] ResultCode SetIfoSource(const mxFile* record);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op, RawDvdFile* file);

    uint32_t Number() const { return number_; }
    VolDirEntry* Directory() const { return directory_; }
    RawAvDvdVolume* Volume() const { return volume_; }
    RawDvdFile* Ifo() const { return ifo_; }
    RawDvdFile* Bup() const { return bup_; }
    RawAvDvdObjSet* Menus() const { return menus_; }
    RawAvDvdObjSet* Titles() const { return titles_; }
    uint32_t IfoSector() const { return ifo_ != nullptr ? ifo_->FirstSector() : kRawNoSector; }
    uint32_t BupLastSector() const;
    // The first sector of an object set's first file less the IFO's, 0 without one.
    uint32_t RelativeStart(const RawAvDvdObjSet* objects) const;
    bool HasIfoSource() const { return ifoSource_.Name[0] != 0; }
    const char* IfoSourceName() const { return ifoSource_.Name; }
    uint64_t IfoSourceBytes() const { return ifoBytes_; }

 protected:
    // Makes a file of the set in `directory` (objects null: the IFO or, with
    // index 1, the backup).
    [[nodiscard]] ResultCode MakeFile(void* ctx, VolDirEntry* directory, const char* name, uint32_t priority,
                                      RawAvDvdObjSet* objects, uint32_t index, RawDvdFile** made);
    [[nodiscard]] ResultCode MakeIfoAndBup(void* ctx, VolDirEntry* directory, const char* ifoName,
                                           uint32_t ifoPriority, const char* bupName, uint32_t bupPriority);
    // Makes a title set's IFO and BUP and its menu and title object sets.
    [[nodiscard]] ResultCode MakeTitleSetFiles(void* ctx, VolDirEntry* directory, const char* ifoName,
                                               const char* bupName, const RawObjSetShape& menus,
                                               const RawObjSetShape& titles);
    // Sorts the records into the places their file types name; one naming a
    // directly recorded file counts as of `recordedType` (0: as any other).
    // Any other type is refused with `refusal`.
    [[nodiscard]] ResultCode SortRecords(void* ctx, uint32_t count, const mxFile* records, const RawRecordPlace* places,
                                         size_t placeCount, uint32_t recordedType, const char* refusal);
    // A new object set of the shape, or null (out of memory reported).
    RawAvDvdObjSet* NewObjSet(const RawObjSetShape& shape);
    [[nodiscard]] ResultCode WriteIfo(void* ctx, RawDvdFile* file);

    RawAvDvdVolume* volume_;
    uint32_t number_;             // title set number, 0 for a manager
    VolDirEntry* directory_ = nullptr;
    RawDvdFile* ifo_ = nullptr;
    RawDvdFile* bup_ = nullptr;
    RawAvDvdObjSet* menus_ = nullptr;
    RawAvDvdObjSet* titles_ = nullptr;
    RawAvDvdObjSet* firstMenu_ = nullptr;   // HD DVD manager: its first menu object file
    mxFile ifoSource_ = {};
    uint64_t ifoBytes_ = 0;
};

// The DVD-Video and HD DVD manager and title sets.
class RawVideoDvdVmg : public RawDvdFileSet {
 public:
    explicit RawVideoDvdVmg(RawAvDvdVolume* volume) : RawDvdFileSet(volume, 0) {}
    ~RawVideoDvdVmg() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;
};

class RawHdDvdVmg : public RawDvdFileSet {
 public:
    explicit RawHdDvdVmg(RawAvDvdVolume* volume) : RawDvdFileSet(volume, 0) {}
    ~RawHdDvdVmg() override;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;
    void RemoveFiles(void* ctx) override;
};

class RawVideoDvdVts : public RawDvdFileSet {
 public:
    RawVideoDvdVts(RawAvDvdVolume* volume, uint32_t number) : RawDvdFileSet(volume, number) {}
    ~RawVideoDvdVts() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;
};

class RawHdDvdVts : public RawDvdFileSet {
 public:
    RawHdDvdVts(RawAvDvdVolume* volume, uint32_t number) : RawDvdFileSet(volume, number) {}
    ~RawHdDvdVts() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;
};

// ---- the information file reader and corrector ----------------------------------------------
// Pure functions on bytes, shared by the set kinds (and the fuzz target).

// Big-endian fields.
uint32_t IfoWord(const uint8_t* at);
uint16_t IfoHalf(const uint8_t* at);
void PutIfoWord(uint8_t* at, uint32_t value);

enum class IfoKind { VideoVmg, VideoVts, HdVmg, HdVts };

// Where the files of the disc lie, for the corrections of one IFO.
struct IfoPlaces {
    uint32_t ifo;            // the IFO's own first sector
    uint32_t bupLast;        // the last sector of its backup
    uint32_t firstMenu;      // sectors relative to the IFO, 0 when absent
    uint32_t menus;
    uint32_t titles;
    // Title set n's IFO sector (n from 1), kRawNoSector when absent.
    uint32_t (*titleSetIfo)(void* context, uint32_t number);
    void* context;
};

// Checks an information file's head (`length` bytes read of a file of
// `fileSize`): identifier, the size it claims, every table it names and every
// title set number in its search table. Returns true, or false with the
// reason in `why` (`size` bytes).
bool CheckIfo(IfoKind kind, const uint8_t* head, uint32_t length, uint64_t fileSize, uint32_t maxTitleSets,
              char* why, size_t size);
// Corrects the piece in place; a piece that is too short or carries another
// identifier stays as it is. Only fields and table entries that lie wholly
// inside the piece are touched.
void PatchIfo(IfoKind kind, uint8_t* piece, uint32_t length, const IfoPlaces& places);
