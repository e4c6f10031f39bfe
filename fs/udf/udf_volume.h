// UdfVolume: the UDF part of a volume. It lays an ECMA-167 / OSTA UDF volume of
// revision 1.02, 1.50, 2.00, 2.01, 2.50 or 2.60 into one zone of the engine,
// each structure a zone data object that places and writes itself: the volume
// recognition sequence, the anchors at block 256 and at the end, the main and
// reserve volume descriptor sequences, the integrity sequence, the partition
// limits and the file set (udf_directory.h). Revisions 2.50 and 2.60 keep the
// file set in a metadata partition (udf_metadata.h). It may share its zone with
// an ISO 9660 file set (a bridge), whose file data extents are the same.
//
//   UdfVolume udf(&volume);
//   udf.Create(ctx, zone, nullptr);
//   udf.SetRevisionAndOptions(ctx, 0x0260, 1, 0, 0);
//   udf.fileSet->SetVolumeId(u"LABEL");
#pragma once

#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "engine/copy_info.h"
#include "engine/separator.h"
#include "engine/zone.h"
#include "fs/fs_time_value.h"
#include "fs/udf/udf_primitives.h"

class FsVolume;
class FsVolumeMedia;
class UdfVolume;
class UdfFileSet;
class UdfMetaDataPartition;
struct mxVolumeTimes;
struct mxFileTimes;
struct mxUdfRules;

// Data priorities of the volume's structures.
enum : uint32_t {
    UDF_PRIORITY_BEA = 20,
    UDF_PRIORITY_NSR = 21,
    UDF_PRIORITY_TEA = 22,
    UDF_PRIORITY_ZERO_SECTOR = 23,
    UDF_PRIORITY_MAIN_SEQUENCE = 40,
    UDF_PRIORITY_RESERVE_SEQUENCE = 41,
    UDF_PRIORITY_INTEGRITY = 42,
    UDF_PRIORITY_FIRST_ANCHOR = 50,
    UDF_PRIORITY_PARTITION_START = 130,
    UDF_PRIORITY_PARTITION_END = 0xFFFFFFFDu,       // -3
    UDF_PRIORITY_RESERVE_LATE = 0xFFFFFFFEu,        // -2, from revision 2.50
    UDF_PRIORITY_LAST_ANCHOR = 0xFFFFFFFFu,         // -1
};

// The end of the partition: a separator that moves itself so that the
// partition fills the medium when the medium's end is known.
class UdfPartitionEnd : public FsVolumeZoneSeparator {
public:
    explicit UdfPartitionEnd(UdfVolume* volume);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfVolume* volume;
};

// One sector of the volume recognition sequence.
class UdfDescriptor : public FsVolumeZoneData {
public:
    enum Kind : uint8_t { BEA01, NSR, TEA01, ZERO };
    UdfDescriptor(UdfVolume* volume, Kind kind, uint32_t priority);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Writes the 2048-byte descriptor.
    virtual void Fill(uint8_t* descriptor);

    UdfVolume* volume;
    Kind kind;
};

class UdfAnchor : public FsVolumeZoneData {
public:
    UdfAnchor(UdfVolume* volume, bool last);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfVolume* volume;
    bool last;

private:
    [[nodiscard]] ResultCode PlaceLast(void* ctx);
};

class UdfVolDescSequence : public FsVolumeZoneData {
public:
    UdfVolDescSequence(UdfVolume* volume, bool reserve);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfVolume* volume;
    bool reserve;

private:
    [[nodiscard]] ResultCode Write(void* ctx);
};

class UdfIntegritySequence : public FsVolumeZoneData {
public:
    explicit UdfIntegritySequence(UdfVolume* volume);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    UdfVolume* volume;
};

class UdfVolume : public MemObject {
public:
    // `owner` gives the creation time and the default identifiers.
    explicit UdfVolume(FsVolume* owner);
    virtual ~UdfVolume();
    UdfVolume(const UdfVolume&) = delete;
    UdfVolume& operator=(const UdfVolume&) = delete;

    [[nodiscard]] ResultCode Create(void* ctx, FsVolumeZone* zone, const char* tempDirectory);
    void Destroy();
    void Reset();
    [[nodiscard]] ResultCode SetRevision(uint16_t revision);
    [[nodiscard]] ResultCode SetRevisionAndOptions(void* ctx, uint16_t revision, uint32_t mode, uint32_t flags, uint32_t word3);
    // The naming rules, revision and options of an mxUdfRules record.
    [[nodiscard]] ResultCode ApplyRules(void* ctx, const mxUdfRules* rules);
    void SetCopyInfo(void* ctx, const FsCopyInfo* info);
    void SetTimes(const mxVolumeTimes* times);
    void SetFileTimeMode(const mxFileTimes* times);
    // The place of a zone data object as a partition-relative block address.
    [[nodiscard]] ResultCode MapLsn2Lba(UdfLongAd* out, const FsVolumeZoneData* data, uint64_t length) const;
    uint64_t NextUniqueId();
    // Fills the 16-byte tag at the start of a finished descriptor.
    void MakeTag(uint8_t* buffer, uint16_t identifier, uint32_t location, uint32_t length) const;
    void MakeEntityId(uint32_t selector, UdfEntityId* out) const;
    // MakeEntityId stored at `out` (32 bytes).
    void StoreEntityId(uint32_t selector, uint8_t* out) const;

    // The physical partition's limits, valid after the layout placed its end.
    void UpdatePartitionLimits();
    bool HasMetaData() const { return metaData != nullptr; }
    // The minimum read revision the integrity descriptor records.
    uint16_t MinimumReadRevision() const;
    FsVolume* Owner() const;
    FsVolumeMedia* Medium() const;
    uint32_t BlockSize() const;   // the logical block size: the zone's user-data size

    // ---- fields ----------------------------------------------------------------
    uint16_t descriptorVersion = 2;
    uint16_t revision = 0x0102;
    uint8_t implementationSuffix[8] = {};
    uint8_t domainSuffix[8] = {};
    uint8_t udfSuffix[8] = {};
    bool copyFlag = false;
    FsVolumeZone* zone = nullptr;
    UdfDescriptor bea;
    UdfDescriptor nsr;
    UdfDescriptor tea;
    UdfDescriptor zeroSector;
    UdfAnchor firstAnchor;
    UdfAnchor lastAnchor;
    UdfIntegritySequence integrity;
    UdfVolDescSequence mainSequence;
    UdfVolDescSequence reserveSequence;
    UdfFileSet* fileSet = nullptr;
    TIMESTAMP recordingTime;
    UdfCharSpec charset = UdfCharSpec::Default();
    DSTRING volumeId;
    DSTRING volumeSetId;
    DSTRING logicalVolumeId;
    DSTRING implementationUse;
    uint16_t volumeSequenceNumber = 1;
    uint16_t maxVolumeSequenceNumber = 1;
    uint16_t interchangeLevel = 2;
    uint16_t maxInterchangeLevel = 2;
    uint32_t fileTimeMode = 0;
    TIMESTAMP fileTime;
    uint64_t nextUniqueId = 16;
    uint32_t numberOfFiles = 0;
    uint32_t numberOfDirectories = 0;
    uint32_t optionMode = 1;
    uint32_t optionFlags = 0;
    uint32_t optionWord3 = 0;
    uint16_t partitionNumber = 0;
    uint32_t accessType = 1;
    uint32_t partitionStart = 0;
    uint32_t partitionLength = 0;
    uint32_t fixedPartitionStart = 0xFFFFFFFFu;
    FsVolumeZoneSeparator partitionStartSeparator;
    UdfPartitionEnd partitionEnd;
    UdfMetaDataPartition* metaData = nullptr;
    FsCopyInfo copyInfo;
    FsVolume* owner;

private:
    void BuildSuffixes();
    [[nodiscard]] ResultCode UpdateMetaData(void* ctx);
};

// Revision, mode and option bits of mxUdfRules.
enum : uint32_t {
    UDF_OPTION_DUPLICATE_METADATA = 16,
};
