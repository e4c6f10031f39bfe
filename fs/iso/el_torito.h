// El Torito boot images: the Boot Record Volume Descriptor among the ISO 9660
// descriptors, the boot catalogue (validation entry and default entry) and the
// image copied from a host file. The record owns the catalogue, the catalogue
// the image; both are zone data of the ISO 9660 zone.
//
// Catalogue and image lie behind the UDF descriptor sequences and the first
// anchor, so that an image of any size leaves the anchor at sector 256 on an
// ISO 9660 + UDF volume; on a volume without UDF they follow the descriptors.
//
//   mxBootImageParam param = {...};
//   isoVolume->AddBootImage(ctx, "/boot/floppy.img", &param);   // replaces an earlier image
#pragma once

#include <cstdint>

#include "base/result.h"
#include "engine/zone.h"
#include "fs/iso/iso_vol_descriptor.h"

class IsoVolume;
class EtBootRecord;

enum : uint32_t {
    ET_PRIORITY_CATALOG = 60,   // behind the first UDF anchor (50), before the path tables (100)
    ET_PRIORITY_IMAGE = 61,
};

constexpr uint32_t kEtParamSize = 52;
constexpr uint32_t kEtPathSize = 1024;
constexpr uint8_t kEtHardDiskEmulation = 4;

class EtBootImage : public FsVolumeZoneData {
public:
    EtBootImage();
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Takes the path and the 52-byte parameters and reads what it needs of the
    // file: its size, and the partition type of a hard-disk image with system type 0.
    [[nodiscard]] ResultCode SetImage(void* ctx, const char* path, const void* param);
    // An image a recorded session holds at `block`: it stays there and is
    // neither placed nor written again.
    void SetRecorded(uint32_t block, uint64_t size, const void* param);
    bool IsRecorded() const { return recorded_; }
    uint32_t RecordedBlock() const { return recordedBlock_; }

    const char* Path() const { return path_; }
    uint64_t ImageSize() const { return imageSize_; }
    const uint8_t* Param() const { return param_; }
    uint8_t SystemType() const { return param_[18]; }

private:
    void Clear();

    char path_[kEtPathSize] = {};
    uint64_t imageSize_ = 0;
    bool localDisk_ = false;
    uint8_t param_[kEtParamSize] = {};
    bool recorded_ = false;
    uint32_t recordedBlock_ = 0;
};

class EtBootCatalog : public FsVolumeZoneData {
public:
    explicit EtBootCatalog(EtBootRecord* record);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // The 64 bytes of the validation and the default entry.
    void FillEntries(uint8_t* entries) const;
    EtBootRecord* Record() const { return record_; }

    EtBootImage image;

private:
    EtBootRecord* record_;
};

class EtBootRecord : public IsoVolDescriptor {
public:
    explicit EtBootRecord(IsoVolume* owner);
    void Fill(uint8_t* descriptor) override;

    EtBootCatalog catalog;
};
