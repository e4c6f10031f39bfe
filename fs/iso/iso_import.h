// Reading an ISO 9660 or Joliet volume that is already recorded: its volume
// descriptor, the root directory and the Directory Records of any directory,
// entry by entry. The importer reads through a zone of a volume being extended
// (IsoVolumeImportZone) or a drive's medium (IsoVolumeImportMedium); other
// readers (tests, fuzz targets) derive their own kind from IsoVolumeImport.
//
//   IsoVolumeImportMedium importer(ctx, device, sessionStart);
//   importer.Create(ctx, ISO_FS_JOLIET);
//   importer.GetRootInfo(&root);
//   importer.OpenDirectory(ctx, &root, &reader);
//   while (reader->ReadEntry(ctx, &id, &info) == kSuccess) ...
//   delete reader;
//
// Everything read from the disc is checked before use: record lengths against
// their block and directory, extents against the disc's size (64-bit sums).
// A directory extent opened a second time through one importer is refused, so
// that records aliasing one directory can't make a walk loop or explode.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "engine/import_source.h"
#include "fs/fs_sector_set.h"
#include "fs/iso/iso_object_id.h"
#include "qnapi32.h"

class DevBase;
class FsVolumeZone;
class IsoDirImport;

// Descriptor sectors examined before the search gives up: far more than any
// volume uses, and a bound on a damaged sequence without a terminator.
constexpr uint32_t kIsoDescriptorSearchLimit = 256;

class IsoVolumeImport : public ListItem {
public:
    ~IsoVolumeImport() override;

    // Reads one block at an absolute sector (callers add the start sector where
    // an address is relative to the volume).
    [[nodiscard]] virtual ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) = 0;
    virtual FsVolumeZone* GetZone() const { return nullptr; }

    // Finds the descriptor of `type` (ISO_FS_PRIMARY or ISO_FS_JOLIET) and the root.
    [[nodiscard]] ResultCode Create(void* ctx, uint32_t type);
    [[nodiscard]] ResultCode GetRootInfo(mxObjectInfo* info) const;
    // A reader of the directory `info` describes, linked into this importer; the
    // caller deletes it.
    [[nodiscard]] ResultCode OpenDirectory(void* ctx, const mxObjectInfo* info, IsoDirImport** reader);
    // An identifier field of the found descriptor in UTF-16; with `trim` the
    // trailing blanks go. Gives the characters written (at most size - 1).
    uint32_t DecodeIdentifier(const uint8_t* bytes, uint32_t length, char16_t* out, uint32_t size,
                              bool trim) const;
    // Detaches the open readers, forgets the descriptor, the root and the
    // directories opened.
    void Reset();

    // Checks one Directory Record of `left` bytes at most and fills `info` from it.
    [[nodiscard]] ResultCode CheckRecord(const uint8_t* record, uint32_t left, mxObjectInfo* info) const;

    uint32_t StartSector() const { return start_; }
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t Type() const { return type_; }
    uint32_t VolumeSpaceSize() const { return volumeSpaceSize_; }
    // The sectors the disc holds (from sector 0), 0 when unknown.
    uint32_t DiscSectors() const { return discSectors_; }
    void SetDiscSectors(uint32_t sectors) { discSectors_ = sectors; }
    // The descriptor found (one block), null before Create succeeded.
    const uint8_t* Descriptor() const { return found_ ? descriptor_ : nullptr; }
    // The boot record of the sequence (El Torito: catalogue sector at 71), 0 when none.
    uint32_t BootCatalogSector() const { return bootCatalog_; }
    bool HasBootRecord() const { return hasBootRecord_; }
    // The default entry of the session's El Torito catalogue: the image's
    // block, its size in bytes and the 52-byte boot image parameters it was
    // made with. kNotFound without a boot record, kBadStructure (with a
    // warning) for a catalogue that cannot be trusted.
    [[nodiscard]] ResultCode ReadBootEntry(void* ctx, uint32_t* block, uint64_t* size, uint8_t* param);

protected:
    IsoVolumeImport() = default;
    void Use(const ImportSource& source) {
        start_ = source.start;
        blockSize_ = source.blockSize;
        discSectors_ = source.discSectors;
    }

    uint32_t start_ = 0;
    uint32_t blockSize_ = 0;       // 0: the importer can't be used
    uint32_t discSectors_ = 0;

private:
    friend class IsoDirImport;

    [[nodiscard]] ResultCode FindDescriptor(void* ctx, uint32_t type);
    // Notes a directory extent; kBadStructure when it was opened before.
    [[nodiscard]] ResultCode MarkDirectory(uint32_t extent);
    // True when the extent of `blocks` blocks at `sector` lies on the disc.
    bool ExtentOnDisc(uint32_t sector, uint64_t blocks) const;

    uint32_t type_ = ISO_FS_PRIMARY;
    uint32_t volumeSpaceSize_ = 0;
    bool found_ = false;
    bool hasBootRecord_ = false;
    uint32_t bootCatalog_ = 0;
    uint8_t* descriptor_ = nullptr;   // one block
    mxObjectInfo root_ = {};
    ListHead readers_;
    FsSectorSet visited_;   // the directory extents opened
};

// Reads through a zone of a volume being extended.
class IsoVolumeImportZone : public IsoVolumeImport {
public:
    explicit IsoVolumeImportZone(FsVolumeZone* zone);
    [[nodiscard]] ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) override;
    FsVolumeZone* GetZone() const override { return zone_; }

private:
    FsVolumeZone* zone_;
};

// Reads a drive's medium from the session that begins at `start`.
class IsoVolumeImportMedium : public IsoVolumeImport {
public:
    IsoVolumeImportMedium(void* ctx, DevBase* device, uint32_t start);
    [[nodiscard]] ResultCode ReadSectors(void* ctx, uint32_t sector, void* buffer) override;

private:
    DevBase* device_;
};

// The reader of one directory.
class IsoDirImport : public ListItem {
public:
    explicit IsoDirImport(IsoVolumeImport* importer) : importer_(importer) {}
    ~IsoDirImport() override;

    [[nodiscard]] ResultCode Create(void* ctx, const mxObjectInfo* info);
    // The next entry: the identifier as recorded (without a version suffix) and
    // its information. kNotFound at the end, kReadError after a failed read.
    [[nodiscard]] ResultCode ReadEntry(void* ctx, IsoObjectId* id, mxObjectInfo* info);

    // The importer forgets its readers on Reset.
    void Detach() { importer_ = nullptr; }

private:
    IsoVolumeImport* importer_;
    uint32_t start_ = 0;
    uint32_t size_ = 0;
    uint32_t read_ = 0;            // bytes of the directory read into blocks so far
    bool failed_ = false;
    bool ended_ = false;
    uint8_t* block_ = nullptr;     // one block
    uint32_t position_ = 0;        // read position in the block
    uint32_t fill_ = 0;            // directory bytes in the block
};
