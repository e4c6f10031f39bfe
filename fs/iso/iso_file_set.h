// IsoFileSet: one ISO 9660 or Joliet file set of a volume: its naming rules
// and the conversion of object names into identifiers, its directory tree and
// identifier store, its volume descriptor and path tables, and its times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/name_index.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "engine/zone.h"
#include "fs/fs_time_value.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_object_id.h"
#include "fs/iso/iso_path_table.h"
#include "fs/iso/iso_vol_descriptor.h"
#include "qnapi32.h"

class IsoVolume;

// Zone data priorities of the ISO 9660 and Joliet structures (iso_volume.h).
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
