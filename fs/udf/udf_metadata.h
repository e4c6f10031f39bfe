// The metadata partition of UDF revisions 2.50 and 2.60: the file set's own
// structures (File Set Descriptor, identifier descriptors, File Entries) lie in
// the engine's meta zone, whose content is recorded as the metadata file and,
// optionally, again as its mirror. Both are lists of 512 sections placed in the
// physical partition; each section writes its part of the meta zone.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "engine/separator.h"
#include "engine/zone.h"
#include "fs/udf/udf_directory.h"

class UdfVolume;
class UdfMetaDataPartition;
class UdfMetaData;

enum : uint32_t {
    UDF_PRIORITY_METADATA_FILE = 131,
    UDF_PRIORITY_METADATA_MIRROR = 0x80000000u,
    UDF_PRIORITY_METADATA_SEPARATOR = 0xFFFFFFFFu,
};

constexpr uint32_t kUdfMetaSections = 512;
constexpr uint32_t kUdfMetaAllocationUnit = 32;   // blocks

// One part of the metadata file, in the main zone.
class UdfMetaDataSection : public FsVolumeZoneData {
public:
    UdfMetaDataSection(UdfMetaData* metaData, uint32_t index);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfMetaData* metaData;
    uint32_t index;
    uint64_t offset = 0;   // bytes within the metadata file
    // The section's place in its list (its own link is the zone's).
    struct Link {
        ListNode node;
        UdfMetaDataSection* section;
    } link;
};

// The sections of the metadata file or of its mirror.
class UdfMetaData : public MemObject {
    UdfMetaDataSection* At(ListNode* node) const {
        return node == &sections ? nullptr : reinterpret_cast<UdfMetaDataSection::Link*>(node)->section;
    }

public:
    explicit UdfMetaData(UdfMetaDataPartition* partition) : partition(partition) {}
    virtual ~UdfMetaData();

    [[nodiscard]] ResultCode CreateSections();
    void DeleteSections();
    // Every section gets the priority and is inserted again.
    [[nodiscard]] ResultCode SetPriority(uint32_t priority);
    bool HasSections() const { return count != 0; }
    UdfMetaDataSection* First() const { return At(sections.next); }
    UdfMetaDataSection* Next(const UdfMetaDataSection* section) const { return At(section->link.node.next); }

    ListNode sections;
    uint32_t count = 0;
    UdfMetaDataPartition* partition;
};

// The File Entry of the metadata file or of its mirror (in the main zone).
class UdfMetaDataFEICB : public UdfFEICB {
public:
    UdfMetaDataFEICB(UdfMetaDataPartition* partition, uint8_t objectType);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    [[nodiscard]] ResultCode CommandWriteFile(void* ctx);

    UdfMetaDataPartition* partition;
};

// Lies last in the meta zone; once placed it lays out the sections.
class UdfMetaDataSeparator : public FsVolumeZoneSeparator {
public:
    explicit UdfMetaDataSeparator(UdfMetaDataPartition* partition);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfMetaDataPartition* partition;
};

class UdfMetaDataPartition : public MemObject {
public:
    explicit UdfMetaDataPartition(UdfVolume* volume);
    virtual ~UdfMetaDataPartition();
    UdfMetaDataPartition(const UdfMetaDataPartition&) = delete;
    UdfMetaDataPartition& operator=(const UdfMetaDataPartition&) = delete;

    [[nodiscard]] ResultCode Create(void* ctx);
    // The sections a File Entry of type 5 or 6 describes.
    UdfMetaData* GetMetaData(uint8_t objectType);
    // The 64-byte type-2 partition map.
    void FillPartitionMap(uint8_t* map) const;
    [[nodiscard]] ResultCode SetPriorities(uint32_t priority);
    // The metadata file's length in blocks.
    uint32_t SizeInBlocks() const;
    bool Duplicated() const { return mirrorSections.HasSections(); }
    // Sizes and offsets of the sections once the meta zone is laid out.
    [[nodiscard]] ResultCode LayOutSections(uint64_t metaZoneBytes);

    UdfVolume* volume;
    UdfMetaDataFEICB file;
    UdfMetaDataFEICB mirror;
    UdfMetaData fileSections;
    UdfMetaData mirrorSections;
    UdfMetaDataSeparator separator;
};
