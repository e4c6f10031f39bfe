// The file set of a UDF volume: the File Set Descriptor (UdfFileSet), the names
// of the tree (UdfDirEntry), directories that write their File Identifier
// Descriptors (UdfDirectory), and the File Entries (UdfFEICB), one per file or
// directory, that several names may share (links). Identifiers follow the
// rules of OSTA compressed Unicode; names are found through the file set's name index.
//
//   UdfObjectId id;
//   root->MakeEntryId(UDF_KIND_FILE, u"readme.txt", &id, true, false);
//   UdfDirEntry* entry;
//   root->CreateEntry(UDF_KIND_FILE, &id, &entry, false);
//   entry->AttachIcb(fileEntry);       // the file's UdfFEICB
//   root->AddEntry(entry);
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/name_index.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "engine/zone.h"
#include "fs/fs_time_value.h"
#include "fs/udf/udf_primitives.h"

class UdfVolume;
class UdfFileSet;
class UdfDirectory;
class UdfFEICB;
struct VolDirEntry;
struct mxObjectInfo;
struct mxUdfOptW;

// Kinds of CreateEntry and MakeEntryId.
enum : uint32_t {
    UDF_KIND_FILE = 0,
    UDF_KIND_DIRECTORY = 1,
};

// Object types of a File Entry.
enum : uint8_t {
    UDF_OBJECT_UNSET = 0,          // a file
    UDF_OBJECT_DIRECTORY = 1,
    UDF_OBJECT_FILE = 2,
    UDF_OBJECT_FILE_OPTIONAL = 3,  // gets no identifier descriptor while its data is empty
    UDF_OBJECT_REALTIME = 4,
    UDF_OBJECT_METADATA = 5,
    UDF_OBJECT_METADATA_MIRROR = 6,
    UDF_OBJECT_METADATA_BITMAP = 7,
};

// Attribute bits of a name.
enum : uint8_t {
    UDF_ATTR_READ_ONLY = 1,
    UDF_ATTR_HIDDEN = 2,
};

// Data priorities of the file set's objects.
enum : uint32_t {
    UDF_PRIORITY_FILE_SET = 140,
    UDF_PRIORITY_ROOT = 141,
    UDF_PRIORITY_ENTRY = 142,
};

constexpr uint32_t kUdfNoRecord = 0xFFFFFFFFu;
constexpr uint32_t kUdfNoDepthLimit = 0xFFFFFFFFu;
constexpr uint32_t kUdfMaxIdentifier = 255;

// A name's key in the file set's name index: its hash and its print together,
// so that names of one hash but different prints fall into different chains.
constexpr uint32_t UdfIndexKey(uint16_t hash, uint16_t print) {
    return hash | uint32_t{print} << 16;
}

// An identifier as stored (compression id and characters) with its hash and
// its decoded name.
struct UdfObjectId {
    uint8_t raw[256];
    uint16_t hash;
    uint16_t print;   // a second hash of the comparable name: siblings of one hash rarely share it
    uint8_t rawLength;
    uint8_t decodedLength;
    char16_t decoded[256];

    void Clear();
};

// The volume's directory tree as the builder calls it, with the name itself
// (whose back link names its VolDirEntry): the object information of a name,
// completed from its data container, and the notice that a name is gone. The
// volume model implements it and sets it in the file set.
class UdfTreeCallbacks {
public:
    // The source path into `buffer` when given.
    [[nodiscard]] virtual ResultCode GetUdfObjectInfo(class UdfDirEntry* entry, mxObjectInfo* info, char* buffer) = 0;
    virtual void OnUdfDEDestroyed(class UdfDirEntry* entry) = 0;

protected:
    ~UdfTreeCallbacks() = default;
};

// ---- File Entry -----------------------------------------------------------------
class UdfFEICB : public FsVolumeZoneData {
public:
    UdfFEICB(UdfFileSet* fileSet, uint8_t objectType, FsVolumeZoneData* data, bool owned);
    // Detaches every name still linked to it.
    ~UdfFEICB() override;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    // Writes the one-block File Entry; `info` gives times and attributes of a
    // file (null: the volume's file time).
    [[nodiscard]] ResultCode WriteFileEntry(void* ctx, const mxObjectInfo* info);
    // Builds the File Entry (or Extended File Entry) with the given allocation
    // descriptors into one block; gives the descriptor length, 0 when they do
    // not fit.
    uint32_t BuildFileEntry(uint8_t* block, const mxObjectInfo* info, uint64_t informationLength,
                            uint64_t blocksRecorded, bool longAds, const uint8_t* ads, uint32_t adLength);
    // The allocation descriptors of the data object: gives their bytes in
    // `out` (at most `room`), 0 for no data; 5 when they do not fit the room.
    [[nodiscard]] ResultCode BuildDataAds(uint8_t* out, uint32_t room, uint32_t* length, bool* longAds) const;
    // Room for allocation descriptors behind the header and the attributes.
    uint32_t AdRoom() const;
    // The partition-relative place of this File Entry (one block long).
    UdfLongAd Location() const;

    uint8_t FileType() const;
    bool IsDirectory() const { return objectType == UDF_OBJECT_DIRECTORY; }
    // True for a type-3 File Entry whose data is empty (neither written nor named).
    bool IsOmitted() const;
    void ChangeObjectType(uint8_t type);
    UdfVolume* Volume() const;

    // ---- fields ----------------------------------------------------------------
    // The small fields come first, where a 64-bit build has room behind the
    // zone data's own fields.
    uint16_t linkCount = 0;
    uint8_t objectType;
    uint8_t marks = 0;
    UdfFileSet* fileSet;
    class UdfDirEntry* firstName = nullptr;   // names linked to it, through nextSameIcb
    FsVolumeZoneData* data;
    uint64_t uniqueId = 0;

    enum : uint8_t { MARK_UNIQUE_ID = 1, MARK_VISITED = 2 };
};

// ---- names ------------------------------------------------------------------------
class UdfDirEntry : public ListItem {
public:
    explicit UdfDirEntry(UdfFileSet* fileSet);
    // Leaves its parent and its File Entry, tells the volume's tree, frees its record.
    ~UdfDirEntry() override;

    [[nodiscard]] ResultCode AttachIcb(UdfFEICB* icb);
    [[nodiscard]] ResultCode SetParent(UdfDirectory* directory);
    [[nodiscard]] ResultCode CheckObjectId(const UdfObjectId* id);
    [[nodiscard]] ResultCode SetObjectId(const UdfObjectId* id) { return CheckObjectId(id); }
    [[nodiscard]] ResultCode Rename(const char16_t* name, bool strict);
    [[nodiscard]] ResultCode GetObjectId(UdfObjectId* id) const;
    // The decoded name into `capacity` units (terminated).
    [[nodiscard]] ResultCode GetName(char16_t* name, uint32_t capacity) const;
    // The path from the root, "\"-separated, into 1024 units.
    void GetPath(char16_t* path) const;
    bool IsDirectory() const { return icb != nullptr && icb->IsDirectory(); }
    [[nodiscard]] ResultCode GetObjectInfo(mxObjectInfo* info) const;

    // The path length of this entry's identifier and its ancestors' (stored bytes).
    uint32_t PathLength() const;
    // The file set's name index: joins it under the present parent and name
    // (when it has both), leaves it.
    void Rehash();
    void Unhash();
    const void* IndexParent() const { return parent; }
    uint32_t IndexHash() const { return UdfIndexKey(hash, print_); }

    // ---- fields ----------------------------------------------------------------
    NameIndexLink<UdfDirEntry> indexLink;
    UdfFileSet* fileSet;
    UdfDirEntry* nextSameIcb = nullptr;
    UdfFEICB* icb = nullptr;
    VolDirEntry* volDirEntry = nullptr;
    uint32_t record = kUdfNoRecord;
    uint16_t hash = 0;
    uint8_t idLength = 0;
    uint8_t attributes = 0;
    UdfDirectory* parent = nullptr;

protected:
    void LeaveParent();
    bool isDirectory_ = false;
    // The name's print (UdfObjectId): a directory of a hundred thousand names
    // holds one or two of each hash, and only a matching print costs a read
    // of the stored name.
    uint16_t print_ = 0;
    friend class UdfDirectory;
};

// ---- directories --------------------------------------------------------------------
// The zone data part of a directory: its File Identifier Descriptors.
class UdfDirectoryPart : public FsVolumeZoneData {
public:
    explicit UdfDirectoryPart(UdfDirectory* directory);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfDirectory* directory;
};

class UdfDirectory : public UdfDirEntry {
public:
    UdfDirectory(UdfFileSet* fileSet, bool root);
    ~UdfDirectory() override;

    [[nodiscard]] ResultCode CreateEntry(uint32_t kind, const UdfObjectId* id, UdfDirEntry** entry, bool add);
    [[nodiscard]] ResultCode AddEntry(UdfDirEntry* entry);
    [[nodiscard]] ResultCode CheckMoveEntry(UdfDirEntry* entry, const UdfObjectId* id, bool checkOnly);
    [[nodiscard]] ResultCode MoveEntry(UdfDirEntry* entry, UdfDirEntry* after);
    [[nodiscard]] ResultCode FindEntry(const UdfObjectId* id, UdfDirEntry** entry);
    [[nodiscard]] ResultCode FindEntryByName(const char16_t* name, UdfDirEntry** entry);
    [[nodiscard]] ResultCode FindEntryByObjectName(const char16_t* name, UdfDirEntry** entry);
    [[nodiscard]] ResultCode MakeEntryId(uint32_t kind, const char16_t* name, UdfObjectId* id, bool check, bool strict);
    [[nodiscard]] ResultCode FindEntryByData(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                               UdfDirEntry** entry);
    [[nodiscard]] ResultCode SetPriorityByPattern(bool recursive, const char16_t* pattern, uint32_t present, uint32_t priority);
    void DeleteChildren();

    UdfDirEntry* FirstChild() const { return ListFirst<UdfDirEntry>(children); }
    UdfDirEntry* NextChild(const UdfDirEntry* entry) const { return ListNext(children, entry); }
    // Size in bytes of one child's identifier descriptor, 0 when it gets none.
    static uint32_t DescriptorSize(const UdfDirEntry* entry);
    // The deepest depth below this directory, relative to it (0 without subdirectories),
    // and the longest path length below it, relative to it.
    void SubtreeLimits(uint32_t* depth, uint32_t* pathLength) const;
    void SetDepth(uint16_t value);

    // ---- fields ----------------------------------------------------------------
    UdfDirectoryPart part;
    UdfFEICB ownIcb;
    ListHead children;
    ListHead listings;
    uint16_t depth = 0;
    bool root;
};

// ---- the file set ----------------------------------------------------------------------
class UdfFileSet : public FsVolumeZoneData {
public:
    explicit UdfFileSet(UdfVolume* volume);
    ~UdfFileSet() override;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    [[nodiscard]] ResultCode Create(void* ctx, const char* tempDirectory);
    void Destroy();
    [[nodiscard]] ResultCode SetVolumeId(const char16_t* name);
    [[nodiscard]] ResultCode SetVolumeSetId(const char16_t* name);
    [[nodiscard]] ResultCode SetVolumeSet(const char16_t* name, uint32_t size, uint32_t sequence, bool prefix);
    uint32_t GetVolumeSetId(char16_t* out, uint32_t capacity) const;
    [[nodiscard]] ResultCode SetIdentifiers(const mxUdfOptW* options);
    [[nodiscard]] ResultCode RegisterDirectories(uint32_t priority, bool includeFiles);
    [[nodiscard]] ResultCode ArrangeBdmv();
    [[nodiscard]] ResultCode FindPath(const char16_t* path, UdfDirEntry** entry);

    // Identifier rules.
    uint32_t MakeIdFromString(const char16_t* text, uint32_t length, uint8_t* field, uint32_t fieldSize,
                              bool dField, uint8_t compression, bool* altered) const;
    [[nodiscard]] ResultCode MakeIdFromObjectName(uint32_t kind, const char16_t* name, UdfObjectId* id, bool strict,
                                    uint32_t suffixValue, uint32_t suffixDigits, bool* altered) const;
    // Decodes raw identifier bytes into up to 255 characters; gives the count.
    uint32_t GetStringFromId(const uint8_t* raw, uint32_t length, char16_t* out) const;
    // Upper-cased unless names are case-sensitive, then the CRC over the units.
    // The hash of the comparable name, and its print into `print` when given.
    uint16_t HashName(const char16_t* name, uint32_t length, uint16_t* print = nullptr) const;
    void CompleteId(UdfObjectId* id) const;

    UdfVolume* Volume() const { return volume; }

    // ---- fields ----------------------------------------------------------------
    UdfVolume* volume;
    uint32_t uniqueNameMode = 1;
    uint32_t nameFlags = 0x100;
    bool caseSensitive = false;
    bool bdmv = false;
    uint32_t maxDepth = kUdfNoDepthLimit;
    uint32_t fileNamePart = 254, fileExtensionPart = 253, fileIdentifier = 254;
    uint32_t dirNamePart = 254, dirExtensionPart = 253, dirIdentifier = 254;
    uint32_t maxPathLength = 1023;
    NameIndex<UdfDirEntry> index;   // before the root, which outlives it
    UdfDirectory root;
    DSTRING fileSetId;
    DSTRING copyrightId;
    DSTRING abstractId;
    TempFile store;
    UdfTreeCallbacks* tree = nullptr;
};
