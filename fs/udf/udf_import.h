// Reading a UDF volume that is already recorded: anchor, volume descriptor
// sequence, partitions and their maps, integrity descriptor, File Set
// Descriptor and root, then any directory's File Identifier Descriptors with
// the File Entries they lead to. Like the ISO 9660 importer it reads through a
// zone of a volume being extended (UdfVolumeImportZone) or a drive's medium
// (UdfVolumeImportMedium); other readers derive their own kind.
//
//   UdfVolumeImportMedium importer(ctx, device, sessionStart);
//   importer.Create(ctx);
//   importer.GetRootInfo(&root, &extents);
//   importer.OpenDirectory(ctx, &root, &extents, &reader);   // takes the extents over
//   while (reader->ReadNext(ctx, &id, &info, &extents) == kSuccess) ...
//
// Every length, count and address read from the disc is checked against its
// block, its partition and the disc's size; chains of descriptor extents and of
// allocation extents are followed a bounded number of times and a block seen
// twice ends them, and a directory reached twice is refused.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "engine/import_source.h"
#include "fs/fs_sector_set.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_primitives.h"
#include "qnapi32.h"

class DevBase;
class FsVolumeZone;
class UdfDirImport;

// Bounds on chains a damaged disc could make endless: far beyond what any
// volume records.
constexpr uint32_t kUdfSequenceBlockLimit = 4096;   // blocks of descriptor sequences walked
constexpr uint32_t kUdfAedLimit = 65536;            // allocation extent descriptors of one entry
constexpr uint32_t kUdfDirectoryLimit = 1u << 26;   // bytes of one directory read into memory

// One extent of a file or directory: location in a partition and the
// allocation descriptor's length word (type bits included).
struct UdfImportExtent {
    uint32_t block;
    uint16_t partition;
    uint32_t lengthWord;
};

// The extents of one object, or its data when they lie inside its File Entry.
class UdfExtentList {
public:
    UdfExtentList() = default;
    ~UdfExtentList() { Clear(); }
    UdfExtentList(const UdfExtentList&) = delete;
    UdfExtentList& operator=(const UdfExtentList&) = delete;

    [[nodiscard]] ResultCode Append(const UdfImportExtent& extent);
    [[nodiscard]] ResultCode SetEmbedded(const uint8_t* data, uint32_t length);
    // Moves the contents of `other` here; `other` is left empty.
    void TakeOver(UdfExtentList* other);
    void Clear();

    uint32_t Count() const { return count_; }
    const UdfImportExtent& At(uint32_t index) const { return items_[index]; }
    bool IsEmbedded() const { return embedded_ != nullptr; }
    const uint8_t* Embedded() const { return embedded_; }
    uint32_t EmbeddedLength() const { return embeddedLength_; }

private:
    UdfImportExtent* items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    uint8_t* embedded_ = nullptr;
    uint32_t embeddedLength_ = 0;
};

enum : uint8_t {
    UDF_MAP_TYPE1 = 1,
    UDF_MAP_VIRTUAL = 2,
    UDF_MAP_SPARABLE = 3,
    UDF_MAP_METADATA = 4,
};

class UdfVolumeImport : public ListItem {
public:
    ~UdfVolumeImport() override;

    // Reads one block at an absolute sector.
    [[nodiscard]] virtual ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) = 0;
    virtual FsVolumeZone* GetZone() const { return nullptr; }

    [[nodiscard]] ResultCode Create(void* ctx);
    [[nodiscard]] ResultCode GetRootInfo(mxObjectInfo* info, UdfExtentList* extents) const;
    // A reader of the directory; it takes over `extents`. The caller deletes it.
    [[nodiscard]] ResultCode OpenDirectory(void* ctx, const mxObjectInfo* info, UdfExtentList* extents,
                                           UdfDirImport** reader);
    // Reads one block into the working block and checks its tag.
    [[nodiscard]] ResultCode ReadDescriptor(void* ctx, uint32_t sector, TAG* tag);
    void CheckRevision(uint32_t* revision, uint32_t* mode, uint32_t* flags, uint32_t* third) const;
    static void FreeExtents(UdfExtentList* list) { list->Clear(); }
    void Reset();

    // The sector of a block of a partition (by its map's index); kBadStructure
    // when the block lies outside the partition or the disc.
    [[nodiscard]] ResultCode MapBlock(uint16_t partition, uint32_t block, uint32_t* sector) const;
    // Reads the File Entry at `icb` into information and extents; `expectedType`
    // 0 takes any type fit for a directory entry.
    [[nodiscard]] ResultCode ReadFileEntry(void* ctx, const UdfLongAd& icb, mxObjectInfo* info,
                                           UdfExtentList* extents, uint8_t expectedType);

    uint32_t StartSector() const { return start_; }
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t DiscSectors() const { return discSectors_; }
    void SetDiscSectors(uint32_t sectors) { discSectors_ = sectors; }
    bool WrittenByThisLibrary() const { return ours_; }
    uint32_t PartitionCount() const { return mapCount_; }
    uint32_t PartitionDescriptorCount() const { return pdCount_; }
    // Copies of the descriptors found (one block each), null when none.
    const uint8_t* Pvd() const { return hasPvd_ ? pvd_ : nullptr; }
    const uint8_t* Iuvd() const { return hasIuvd_ ? iuvd_ : nullptr; }
    const uint8_t* Lvd() const { return hasLvd_ ? lvd_ : nullptr; }
    const uint8_t* Lvid() const { return hasLvid_ ? lvid_ : nullptr; }
    const uint8_t* Fsd() const { return hasFsd_ ? fsd_ : nullptr; }
    const uint8_t* Pd(uint32_t index) const { return index < pdCount_ ? pd_[index] : nullptr; }

protected:
    UdfVolumeImport() = default;
    void Use(const ImportSource& source) {
        start_ = source.start;
        blockSize_ = source.blockSize;
        discSectors_ = source.discSectors;
    }

    uint32_t start_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t discSectors_ = 0;

private:
    friend class UdfDirImport;

    struct Partition {
        uint16_t number;
        uint32_t start;
        uint32_t length;
        uint8_t kind;
        uint16_t physical;     // metadata map: index of the map of its partition
    };

    [[nodiscard]] ResultCode CreateSteps(void* ctx);
    [[nodiscard]] ResultCode FindAnchor(void* ctx, uint32_t* length, uint32_t* location);
    [[nodiscard]] ResultCode WalkSequence(void* ctx, uint32_t length, uint32_t location);
    [[nodiscard]] ResultCode ReadPartitionMaps();
    [[nodiscard]] ResultCode ReadIntegrity(void* ctx);
    [[nodiscard]] ResultCode ReadFileSet(void* ctx);
    [[nodiscard]] ResultCode ReadMetadataFile(void* ctx);
    [[nodiscard]] ResultCode ReadAllocation(void* ctx, const uint8_t* area, uint64_t areaLength, uint16_t adType,
                                            uint16_t partition, UdfExtentList* extents);
    // True when `blocks` blocks at `sector` lie on the disc.
    bool OnDisc(uint64_t sector, uint64_t blocks) const;

    uint8_t* blocks_ = nullptr;   // the nine blocks below
    uint8_t* pvd_ = nullptr;
    uint8_t* iuvd_ = nullptr;
    uint8_t* pd_[2] = {};
    uint8_t* lvd_ = nullptr;
    uint8_t* lvid_ = nullptr;
    uint8_t* fsd_ = nullptr;
    uint8_t* work_ = nullptr;
    uint8_t* aed_ = nullptr;
    bool hasPvd_ = false, hasIuvd_ = false, hasLvd_ = false, hasLvid_ = false, hasFsd_ = false;
    uint32_t pdCount_ = 0;
    bool ours_ = false;
    uint32_t mapCount_ = 0;
    Partition maps_[2] = {};
    UdfExtentList metadata_;      // the metadata file's extents
    bool metadataDuplicate_ = false;
    mxObjectInfo root_ = {};
    UdfExtentList rootExtents_;
    ListHead readers_;
    FsSectorSet directories_;     // File Entries of the directories opened
};

class UdfVolumeImportZone : public UdfVolumeImport {
public:
    explicit UdfVolumeImportZone(FsVolumeZone* zone);
    [[nodiscard]] ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) override;
    FsVolumeZone* GetZone() const override { return zone_; }

private:
    FsVolumeZone* zone_;
};

class UdfVolumeImportMedium : public UdfVolumeImport {
public:
    UdfVolumeImportMedium(void* ctx, DevBase* device, uint32_t start);
    [[nodiscard]] ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) override;

private:
    DevBase* device_;
};

// The reader of one directory: its data are read whole at the first entry.
class UdfDirImport : public ListItem {
public:
    explicit UdfDirImport(UdfVolumeImport* importer) : importer_(importer) {}
    ~UdfDirImport() override;

    [[nodiscard]] ResultCode Create(void* ctx, const mxObjectInfo* info, UdfExtentList* extents);
    // The next entry: the identifier as recorded, its information and extents.
    // kNotFound at the end, kReadError when reading or mapping a block failed.
    [[nodiscard]] ResultCode ReadNext(void* ctx, UdfObjectId* id, mxObjectInfo* info, UdfExtentList* extents);
    void Detach() { importer_ = nullptr; }

private:
    [[nodiscard]] ResultCode Load(void* ctx);

    UdfVolumeImport* importer_;
    uint64_t size_ = 0;
    UdfExtentList extents_;
    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;      // bytes of data_
    uint32_t position_ = 0;
    bool loaded_ = false;
    bool failed_ = false;
};
