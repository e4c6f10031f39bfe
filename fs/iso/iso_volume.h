// IsoVolume: the ISO 9660 part of a volume. It lays the volume descriptors,
// path tables and directories of one ISO 9660 file set and, optionally, one
// Joliet file set (IsoFileSet) into a zone of the engine, each structure a zone
// data object that places and writes itself; the file data are the volume's
// own zone data. It also holds the El Torito boot record and the copy
// information that DVD-Video volumes attach to every file.
//
//   IsoVolume iso;
//   iso.Create(ctx, zone, nullptr);                       // ISO 9660 file set
//   iso.CreateSupplFileSet(ctx, ISO_FS_JOLIET, nullptr);  // and Joliet
//   iso.Primary()->Root()->CreateEntry(...);              // the trees (iso_directory.h)
//   ... the engine lays the zone out and writes it ...
//
// Zone data priorities: PVD 10, boot record 11, Joliet SVD 12, terminator 14,
// L and M path tables 100 and 101 (Joliet 110, 111), root directory 102 (112),
// other directories 103 (113).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "engine/copy_info.h"
#include "engine/zone.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_object_id.h"
#include "fs/iso/iso_time.h"
#include "qnapi32.h"

class IsoVolume;
class IsoFileSet;

enum : uint32_t {
    ISO_PRIORITY_PVD = 10,
    ISO_PRIORITY_BOOT_RECORD = 11,
    ISO_PRIORITY_SVD = 12,
    ISO_PRIORITY_TERMINATOR = 14,
    ISO_PRIORITY_PATH_L = 100,
    ISO_PRIORITY_PATH_M = 101,
    ISO_PRIORITY_ROOT = 102,
    ISO_PRIORITY_DIRECTORY = 103,
    ISO_JOLIET_PRIORITY_OFFSET = 10,   // the Joliet file set's structures: 110 to 113
};

// Name flags of a file set (how object names become identifiers).
enum : uint32_t {
    ISO_NAME_ALTERNATE = 0x1,          // the volume's tree passes the alternate name
    ISO_NAME_SEPARATOR = 0x10,         // every file identifier gets a dot
    ISO_NAME_VERSION = 0x20,           // file identifiers are recorded with ";1"
    ISO_NAME_KEEP_CASE = 0x100,
    ISO_NAME_RELAXED = 0x200,          // relaxed character filter, "~" before suffixes
    ISO_NAME_KEEP_CONTROL = 0x400,
    ISO_NAME_KEEP_BLANKS = 0x1000,     // NUL, TAB and space
    ISO_NAME_KEEP_DOTS = 0x2000,       // dots inside the name part
    ISO_NAME_KEEP_HOST = 0x4000,       // characters that host file names forbid
    ISO_NAME_KEEP_EXCLUDED = 0x8000,   // the further excluded characters
};

// Unique-name modes.
enum : uint32_t {
    ISO_UNIQUE_REFUSE = 0,    // an altered name is refused where it must not change
    ISO_UNIQUE_DECIMAL = 1,   // a taken identifier gets a decimal suffix
    ISO_UNIQUE_HASH = 2,      // an altered identifier gets a hash suffix
};

constexpr uint32_t kIsoNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kIsoMaxDirectories = 65535;   // path-table parent numbers are 16 bits

struct IsoNamingRules {
    uint32_t uniqueMode;
    uint32_t nameFlags;
    uint32_t maxDepth;                                // kIsoNoLimit: none
    uint32_t fileName, fileExtension, fileId;         // bytes of the stored identifier
    uint32_t dirName, dirExtension, dirId;
    uint32_t maxPath;                                 // bytes

    static IsoNamingRules Defaults(uint32_t type);
};

// An object name converted for an identifier, before the lengths are cut.
struct IsoNameParts {
    uint8_t name[kIsoIdMax];
    uint8_t extension[kIsoIdMax];
    uint32_t nameLength;
    uint32_t extensionLength;
    bool separator;
    bool altered;
};

// ---- volume descriptors --------------------------------------------------------------

class IsoVolDescriptor : public FsVolumeZoneData {
public:
    IsoVolDescriptor(IsoVolume* owner, uint32_t copies) : FsVolumeZoneData(false), owner_(owner), copies_(copies) {}

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Writes the 2048-byte descriptor.
    virtual void Fill(uint8_t* descriptor) = 0;

    IsoVolume* Owner() const { return owner_; }

protected:
    uint32_t Unit() const;

    IsoVolume* owner_;
    uint32_t copies_;
};

class IsoVolDescTerminator : public IsoVolDescriptor {
public:
    explicit IsoVolDescTerminator(IsoVolume* owner) : IsoVolDescriptor(owner, 1) {}
    void Fill(uint8_t* descriptor) override;
};

// The Primary Volume Descriptor of an ISO 9660 file set, or the Supplementary
// Volume Descriptor of a Joliet file set, with its identifier fields in their
// on-disc form.
class IsoPrimVolDescriptor : public IsoVolDescriptor {
public:
    explicit IsoPrimVolDescriptor(IsoFileSet* fileSet);

    void Fill(uint8_t* descriptor) override;

    // 32 bytes of a-characters.
    [[nodiscard]] ResultCode SetSystemId(const char16_t* name);
    // 32 bytes of d-characters.
    [[nodiscard]] ResultCode SetVolumeId(const char16_t* name);
    // All fields change or none (588 bytes: system, publisher and application only).
    [[nodiscard]] ResultCode SetIdentifiers(const mxIso9660OptW* options);
    // The field decoded without trailing blanks, cut to `characters` with its terminator.
    void GetVolumeId(char16_t* buffer, size_t characters) const;
    void GetVolumeSetId(char16_t* buffer, size_t characters) const;
    void BlankIdentifiers();

    // The fields in their on-disc form.
    uint8_t systemId[32];
    uint8_t volumeId[32];
    uint8_t volumeSetId[128];
    uint8_t publisher[128];
    uint8_t preparer[128];
    uint8_t application[128];
    uint8_t copyrightFile[37];
    uint8_t abstractFile[37];
    uint8_t bibliographicFile[37];
    uint16_t volumeSetSize = 1;
    uint16_t volumeSequence = 1;

private:
    friend class IsoFileSet;
    [[nodiscard]] ResultCode StoreIdentifier(uint8_t* field, uint32_t size, const char16_t* name, bool dChars);
    void Blank(uint8_t* field, uint32_t size) const;
    void Decode(const uint8_t* field, uint32_t size, char16_t* buffer, size_t characters) const;

    IsoFileSet* fileSet_;
};

class IsoPathTable : public FsVolumeZoneData {
public:
    IsoPathTable(IsoFileSet* fileSet, bool msbFirst)
        : FsVolumeZoneData(false), fileSet_(fileSet), msbFirst_(msbFirst) {}
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    bool MsbFirst() const { return msbFirst_; }

private:
    [[nodiscard]] ResultCode Write(void* ctx);

    IsoFileSet* fileSet_;
    bool msbFirst_;
};

// ---- file sets ---------------------------------------------------------------------

class IsoFileSet : public MemObject {
public:
    IsoFileSet(IsoVolume* owner, uint32_t type);
    ~IsoFileSet();
    IsoFileSet(const IsoFileSet&) = delete;
    IsoFileSet& operator=(const IsoFileSet&) = delete;

    // Opens the identifier store (null: the system's temporary directory), makes the
    // root and adds the descriptor, the path tables and the root to the zone.
    [[nodiscard]] ResultCode Create(void* ctx, const char* tempDirectory);
    bool IsCreated() const { return created_; }

    // ---- names ----------------------------------------------------------------------
    // Converts at most 128 characters into `size` bytes of a- or d-characters of
    // this file set; gives the bytes written (without the padding).
    uint32_t ConvertIdentifier(const char16_t* name, size_t length, uint8_t* out, uint32_t size, bool dChars,
                               bool pad, bool* altered) const;
    [[nodiscard]] ResultCode MakeIdFromObjectName(uint8_t kind, const char16_t* name, IsoObjectId* id, bool strict) const;
    // The identifier of an object name with an optional suffix of `digits`
    // hexadecimal digits of `suffix` (digits 0: none).
    [[nodiscard]] ResultCode BuildIdentifier(uint8_t kind, const char16_t* name, uint32_t suffix, uint32_t digits,
                               IsoObjectId* id, bool* altered) const;
    // The same in two steps, so that suffixes can be tried without converting
    // the name again: its converted name part and extension, then the identifier.
    void SplitName(uint8_t kind, const char16_t* name, IsoNameParts* parts) const;
    [[nodiscard]] ResultCode ComposeIdentifier(uint8_t kind, const IsoNameParts& parts, uint32_t suffix, uint32_t digits,
                                 IsoObjectId* id, bool* altered) const;
    [[nodiscard]] ResultCode FindPath(const char16_t* path, IsoDirEntry** entry) const;

    // ---- attributes -----------------------------------------------------------------
    void ApplyIso9660Rules(const mxIso9660Rules& record);
    void ApplyJolietRules(const mxJolietRules& record);
    [[nodiscard]] ResultCode SetVolumeSet(const char16_t* name, uint32_t size, uint32_t sequence, bool prefix);
    void SetTimes(const mxVolumeTimes* record);
    void SetFileTimeMode(const mxFileTimes* record);
    void ImportDescriptor(const uint8_t* descriptor);
    [[nodiscard]] ResultCode RegisterDirectories(uint32_t priority, bool withFiles);
    // Deletes the tree below the root, blanks the identifiers and restores the default times.
    void Reset();

    // ---- layout ---------------------------------------------------------------------
    // Sorts the directories and numbers them in path-table order.
    [[nodiscard]] ResultCode BuildPathTable();
    uint32_t PathTableSize() const { return pathTableSize_; }
    uint32_t PathTableCount() const { return pathCount_; }
    IsoDirectory* PathTableEntry(uint32_t index) const { return pathOrder_[index]; }
    uint32_t PathRecordSize(const IsoDirectory* directory) const;

    uint32_t Type() const { return type_; }
    IsoVolume* Owner() const { return owner_; }
    FsVolumeZone* Zone() const;
    IsoDirectory* Root() { return &root_; }
    const IsoDirectory* Root() const { return &root_; }
    IsoPrimVolDescriptor& Descriptor() { return descriptor_; }
    const IsoPrimVolDescriptor& Descriptor() const { return descriptor_; }
    IsoPathTable& PathTableL() { return pathL_; }
    IsoPathTable& PathTableM() { return pathM_; }
    TempFile& Store() { return store_; }
    NameIndex<IsoDirEntry>& Index() { return index_; }
    const NameIndex<IsoDirEntry>& Index() const { return index_; }
    uint32_t DirectoryCount() const { return directories_; }
    uint32_t SeparatorBytes() const { return type_ == ISO_FS_JOLIET ? 2 : 1; }
    uint32_t PriorityOffset() const { return type_ == ISO_FS_JOLIET ? uint32_t{ISO_JOLIET_PRIORITY_OFFSET} : 0u; }

    IsoNamingRules rules;
    IsoTimeStamp creationTime;
    IsoTimeStamp modificationTime;
    IsoTimeStamp expirationTime;
    IsoTimeStamp effectiveTime;
    uint32_t fileTimeMode = 0;   // 0 to 3 (mxFileTimes)
    IsoTimeStamp fileTime;       // the date of Directory Records that use no file's own

private:
    friend class IsoDirectory;
    friend class IsoDirEntry;

    uint64_t OwnerCreationTime() const;

    IsoVolume* owner_;
    uint32_t type_;
    bool created_ = false;
    TempFile store_;
    NameIndex<IsoDirEntry> index_;
    uint32_t directories_ = 0;   // attached directories, the root included
    IsoPrimVolDescriptor descriptor_;
    IsoPathTable pathM_;
    IsoPathTable pathL_;
    IsoDirectory** pathOrder_ = nullptr;
    uint32_t pathCapacity_ = 0;
    uint32_t pathCount_ = 0;
    uint32_t pathTableSize_ = 0;
    IsoDirectory root_;   // last: its subtree is deleted while the rest still stands
};

// ---- the volume --------------------------------------------------------------------

class IsoVolume : public MemObject {
public:
    IsoVolume();
    ~IsoVolume();
    IsoVolume(const IsoVolume&) = delete;
    IsoVolume& operator=(const IsoVolume&) = delete;

    // Binds to the zone and makes the ISO 9660 file set; 1 when already created.
    [[nodiscard]] ResultCode Create(void* ctx, FsVolumeZone* zone, const char* tempDirectory);
    // Deletes the file sets with their trees and the boot record, detaches the
    // terminator and unbinds from the zone.
    void Destroy();
    // Empties the trees, blanks the identifiers, restores the times, drops the boot record.
    void Reset();
    [[nodiscard]] ResultCode CreateSupplFileSet(void* ctx, uint32_t type, const char* tempDirectory);
    [[nodiscard]] ResultCode DestroySupplFileSet(void* ctx, uint32_t type);

    // The copy information of every file: a record of a nonzero kind is copied,
    // null or kind 0 clears it.
    void SetCopyInfo(void* ctx, const FsCopyInfo* info);
    bool HasCopyInfo() const { return copyInfo_.kind != 0; }
    const FsCopyInfo& CopyInfo() const { return copyInfo_; }

    // The El Torito boot record (owned), null when none; a new one deletes the old.
    IsoVolDescriptor* BootRecord() const { return bootRecord_; }
    void SetBootRecord(IsoVolDescriptor* record);

    // The volume's directory tree; null while the entries have no records.
    IsoDirTreeLink* DirTree() const { return dirTree_; }
    void SetDirTree(IsoDirTreeLink* tree) { dirTree_ = tree; }

    FsVolumeZone* Zone() const { return zone_; }
    IsoFileSet* Primary() const { return primary_; }
    IsoFileSet* Joliet() const { return joliet_; }
    IsoVolDescTerminator& Terminator() { return terminator_; }

private:
    FsVolumeZone* zone_ = nullptr;
    IsoVolDescTerminator terminator_;
    IsoVolDescriptor* bootRecord_ = nullptr;
    IsoFileSet* primary_ = nullptr;
    IsoFileSet* joliet_ = nullptr;
    FsCopyInfo copyInfo_;
    IsoDirTreeLink* dirTree_ = nullptr;
};

// True for zone modes whose Directory Records carry the XA system-use field.
bool IsoIsXaZone(const FsVolumeZone* zone);
