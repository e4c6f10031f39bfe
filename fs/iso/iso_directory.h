// The directory tree of one ISO 9660 or Joliet file set: files (IsoDirEntry)
// and directories (IsoDirectory) with their identifiers, lookups, the limits
// on path length and depth, the ECMA-119 sort order, and the Directory Records
// that every directory writes as a zone data object of the file set's zone.
//
// Entries are created detached, given an identifier and attached:
//
//   IsoObjectId id;
//   dir->MakeUniqueEntryId(ISO_ENTRY_FILE, u"readme.txt", &id, true, false);
//   IsoDirEntry* file = nullptr;
//   dir->CreateEntry(ISO_ENTRY_FILE, id, &file, true);
//   file->SetDataObject(container);
//
// The identifier bytes live in the file set's identifier store (a temporary
// file of 128-byte records); an entry keeps only their hash and length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/list.h"
#include "base/name_index.h"
#include "base/result.h"
#include "engine/zone.h"
#include "fs/iso/iso_object_id.h"
#include "qnapi32.h"

class IsoDirEntry;
class IsoDirectory;
class IsoFileSet;
struct VolDirEntry;   // the volume's record of one object (volume model)

// Entry kinds.
enum : uint8_t {
    ISO_ENTRY_FILE = 0,
    ISO_ENTRY_DIRECTORY = 1,
    ISO_ENTRY_DATA_FILE = 2,   // file whose data object is a container
    ISO_ENTRY_OPTIONAL = 3,    // file without a Directory Record while its data length is 0
    ISO_ENTRY_FORM2 = 4,       // mode-2 form-2 file
    ISO_ENTRY_CDDA = 5,
    ISO_ENTRY_FORM2_ALT = 6,   // mode-2 form-2 file
};

// Attribute bits of an entry.
enum : uint8_t {
    ISO_ATTR_READ_ONLY = 1,
    ISO_ATTR_HIDDEN = 2,
};

constexpr uint32_t kIsoNoRecord = 0xFFFFFFFFu;   // no record in the identifier store
constexpr size_t kIsoPathChars = 1024;            // room of IsoDirEntry::GetPath

// The volume's directory tree, which ties each entry to the object it stands for.
// The builder holds only the back link (VolDirEntry) and calls these.
class IsoDirTreeLink {
public:
    // The entry's object information (IsoDirEntry::GetInfo) completed from the
    // object's data container; the source path into `sourcePath` when given.
    [[nodiscard]] virtual ResultCode GetIsoObjectInfo(VolDirEntry* record, IsoDirEntry* entry, mxObjectInfo* info,
                                        char* sourcePath) = 0;
    // The entry is being destroyed: the record drops it.
    virtual void OnIsoDEDestroyed(VolDirEntry* record, IsoDirEntry* entry) = 0;

protected:
    ~IsoDirTreeLink() = default;
};

// What a Directory Record takes from the stores, read for it beforehand
// (IsoDirectory::Write reads them for many entries at once, in store order).
struct IsoRecordSource {
    const class IsoDirEntry* entry;
    const uint8_t* id;    // the entry's IdLength() identifier bytes
    bool timeKnown;       // the entry's own last-write time was asked for and found
    uint64_t lastWrite;
};

class IsoDirEntry : public ListItem {
public:
    IsoDirEntry(IsoFileSet* fileSet, uint8_t kind);
    ~IsoDirEntry() override;

    // Stores the identifier: a record of the store on first use, then the bytes,
    // hash and length; the entry moves to the name index of its new hash.
    [[nodiscard]] ResultCode CheckObjectId(const IsoObjectId& id);
    // The identifier made from an object name (IsoFileSet::MakeIdFromObjectName).
    [[nodiscard]] ResultCode SetName(const char16_t* name, bool strict);
    [[nodiscard]] ResultCode GetObjectId(IsoObjectId* id) const;
    // The decoded identifier into `size` characters.
    [[nodiscard]] ResultCode GetName(char16_t* name, size_t size) const;
    // The decoded names from the root down, each after a "\", into kIsoPathChars.
    void GetPath(char16_t* path) const;
    [[nodiscard]] ResultCode GetInfo(mxObjectInfo* info) const;

    // The bytes of the entry's Directory Record; 0 when it gets none.
    uint32_t GetDirRecordSize() const;
    // Writes GetDirRecordSize() bytes; with `source`, what it gives is not read again.
    [[nodiscard]] ResultCode StoreDirRecord(uint8_t* record, const IsoRecordSource* source = nullptr) const;

    bool IsDirectory() const { return kind_ == ISO_ENTRY_DIRECTORY; }
    uint8_t Kind() const { return kind_; }
    // Files only: kinds 0 and 2 to 6.
    void SetKind(uint8_t kind);
    FsVolumeZoneData* DataObject() const { return data_; }
    // A file's data object; it joins the file set's zone when it lies in none and
    // the entry is attached.
    [[nodiscard]] ResultCode SetDataObject(FsVolumeZoneData* data);
    uint8_t XaFileNumber() const { return xaFileNumber_; }
    void SetXaFileNumber(uint8_t number) { xaFileNumber_ = number; }
    uint8_t Attributes() const { return attributes_; }
    void SetAttributes(uint8_t attributes) { attributes_ = attributes & (ISO_ATTR_READ_ONLY | ISO_ATTR_HIDDEN); }
    VolDirEntry* VolEntry() const { return volEntry_; }
    void SetVolEntry(VolDirEntry* record) { volEntry_ = record; }
    IsoFileSet* FileSet() const { return fileSet_; }
    IsoDirectory* Parent() const { return parent_; }
    uint16_t Hash() const { return hash_; }
    uint8_t IdLength() const { return idLength_; }
    bool IsSorted() const { return (marks_ & kSorted) != 0; }

protected:
    friend class IsoDirectory;
    friend class IsoFileSet;
    friend class IsoRecordWindow;
    friend class IsoChildWalk;
    friend class NameIndex<IsoDirEntry>;

    enum : uint8_t { kSorted = 1, kVisited = 2 };

    // Reads the stored identifier bytes (IdLength() of them).
    [[nodiscard]] ResultCode ReadIdBytes(uint8_t* bytes) const;
    // The Directory Record carries the file's own last-write time, asked of the tree.
    bool TakesOwnTime(const IsoDirTreeLink* tree) const;
    // Leaves the parent's child list (open listings of the parent step on).
    void LeaveParent();

    // The file set's name index: its link and key.
    const void* IndexParent() const { return parent_; }
    uint16_t IndexHash() const { return hash_; }
    NameIndexLink<IsoDirEntry> indexLink;
    IsoFileSet* fileSet_;
    FsVolumeZoneData* data_ = nullptr;
    VolDirEntry* volEntry_ = nullptr;
    uint32_t idRecord_ = kIsoNoRecord;
    uint32_t print_ = 0;   // fingerprint of the stored bytes: most candidates are told apart unread
    // The small fields share one word: a volume holds these by the hundred thousand.
    uint16_t hash_ = 0;
    uint8_t idLength_ = 0;
    uint8_t attributes_ = 0;
    uint8_t kind_;
    uint8_t xaFileNumber_ = 0;
    uint8_t marks_ = 0;
    IsoDirectory* parent_ = nullptr;
};

// The Directory Records of one directory as zone data.
class IsoDirRecords : public FsVolumeZoneData {
public:
    explicit IsoDirRecords(IsoDirectory* directory) : FsVolumeZoneData(false), directory_(directory) {}
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

private:
    IsoDirectory* directory_;
};

class IsoDirectory : public IsoDirEntry {
public:
    explicit IsoDirectory(IsoFileSet* fileSet);
    ~IsoDirectory() override;

    // A new entry with the identifier (kind 1 a directory), attached here with `add`.
    [[nodiscard]] ResultCode CreateEntry(uint8_t kind, const IsoObjectId& id, IsoDirEntry** entry, bool add);
    // Checks the limits (505 empty identifier, 506 path, 507 depth, 5 too many
    // directories) and attaches the entry as the first child.
    [[nodiscard]] ResultCode AddEntry(IsoDirEntry* entry);
    // The same checks for the whole subtree; with checkOnly nothing changes.
    [[nodiscard]] ResultCode MoveEntry(IsoDirEntry* entry, const IsoObjectId* id, bool checkOnly);

    // "." and ".." find this directory and its parent; 504 when nothing is found.
    [[nodiscard]] ResultCode FindEntry(const IsoObjectId& id, IsoDirEntry** entry) const;
    [[nodiscard]] ResultCode FindEntryByName(const char16_t* name, IsoDirEntry** entry) const;
    [[nodiscard]] ResultCode FindEntryByObjectName(const char16_t* name, IsoDirEntry** entry) const;
    [[nodiscard]] ResultCode MakeUniqueEntryId(uint8_t kind, const char16_t* name, IsoObjectId* id, bool check, bool strict) const;
    // The file whose data object lies fixed at `offset` of `zone` with the size and
    // last-write time (to the second) of `info`, searched from here and upwards.
    [[nodiscard]] ResultCode FindEntryByLocation(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                                   IsoDirEntry** entry);
    // Puts the children in ECMA-119 order when some are not sorted.
    [[nodiscard]] ResultCode SortEntries();
    void DeleteChildren();

    IsoDirEntry* FirstChild() const { return ListFirst<IsoDirEntry>(children_); }
    IsoDirEntry* NextChild(const IsoDirEntry* child) const { return ListNext(children_, child); }
    size_t ChildCount() const { return children_.Count(); }
    uint32_t SubdirectoryCount() const { return subdirectories_; }
    uint16_t Level() const { return level_; }
    uint16_t PathTableNumber() const { return number_; }
    IsoDirRecords* Records() { return &records_; }
    const IsoDirRecords* Records() const { return &records_; }
    // The open directory listings on this directory.
    ListHead& Listings() { return listings_; }

private:
    friend class IsoDirEntry;
    friend class IsoDirRecords;
    friend class IsoFileSet;
    friend class IsoChildWalk;

    bool IsRoot() const { return parent_ == this; }
    // Stored bytes of the path of a new entry's directory: ancestors below the
    // root with their separators, and the separator before the entry.
    uint32_t PathBytes() const;
    bool IsWithin(const IsoDirEntry* entry) const;
    // The path-length and depth limits for the entry placed here (under the new
    // identifier when one is given); a refusal names the entry's path and the limit.
    [[nodiscard]] ResultCode CheckPlacement(const IsoDirEntry* entry, uint32_t idLength, bool move, const IsoObjectId* id) const;
    void ReportPlacement(const IsoDirEntry* entry, const IsoObjectId* id, const char* what, uint32_t limit,
                         const char* unit) const;
    void Attach(IsoDirEntry* entry);
    void SetSubtreeLevels();
    [[nodiscard]] ResultCode FindAmongHash(uint16_t hash, const IsoObjectId* id, const char16_t* name, IsoDirEntry** entry) const;
    // True when a child may have the identifier: no child has it when false. Reads nothing.
    bool MayHold(const IsoObjectId& id) const;
    [[nodiscard]] ResultCode SearchByLocation(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                                IsoDirEntry** entry);
    void ClearVisited();

    // Zone data of the directory.
    [[nodiscard]] ResultCode Place();
    [[nodiscard]] ResultCode Write(void* ctx);
    uint32_t UnitSize() const;

    IsoDirRecords records_;
    ListHead children_;
    ListHead listings_;
    uint16_t level_ = 0;
    uint16_t number_ = 0;
    bool unsorted_ = false;   // a child was attached or renamed since the last sort
    uint32_t subdirectories_ = 0;   // children that are directories
    // The children in the order of the last sort, in one array: the layout walks
    // them there, reading ahead of itself, instead of chasing the list's links
    // from one scattered entry to the next. Valid while no child came or went.
    IsoDirEntry** order_ = nullptr;
    size_t orderCount_ = 0;
    bool orderValid_ = false;
};

// A 32-bit fingerprint of stored identifier bytes.
uint32_t IsoIdPrint(const uint8_t* bytes, uint32_t length);

// Compares two stored identifiers in ECMA-119 order: name parts, then extensions,
// each padded (spaces for ISO 9660, zeros for Joliet).
int IsoCompareIdentifiers(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength, uint32_t type);
