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
// boot catalogue and image 60 and 61 (behind the UDF anchor at 50),
// L and M path tables 100 and 101 (Joliet 110, 111), root directory 102 (112),
// other directories 103 (113).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "engine/copy_info.h"
#include "engine/zone.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_file_set.h"
#include "fs/iso/iso_vol_descriptor.h"
#include "qnapi32.h"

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

    // Makes the El Torito boot image from a host file and its 52-byte
    // mxBootImageParam (el_torito.cpp); a second image replaces the first, which
    // stays when the second fails. 5 before Create.
    [[nodiscard]] ResultCode AddBootImage(void* ctx, const char* path, const void* param);
    // The boot image of an imported session, kept at its recorded `block`;
    // an image the application adds later replaces it.
    [[nodiscard]] ResultCode AddRecordedBootImage(uint32_t block, uint64_t size, const void* param);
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
