// VolDirEntry: one file or directory of a volume across its file systems. It
// holds the object's UDF, Joliet and ISO 9660 entries and, for a file, the
// data container that supplies its bytes; each entry points back to it. The
// builders know only that back link and call the tree through
// VolDirTreeCallbacks (object information, notice of an entry's end).
//
// Invariants: each entry held points back to its record and to no other; a
// record with no entry left is deleted; the three entries carry the same
// read-only and hidden bits; an ISO 9660 or Joliet file entry of an object
// with a container is of kind 2 with the container as its data object, and
// the UDF entry is linked to the container's File Entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_object_id.h"
#include "fs/udf/udf_directory.h"
#include "qnapi32.h"
#include "volume/mx_volume.h"

class DataContainer;
class FsVolumeZone;

// The working record of a name and its three identifiers.
struct VolFsObjectName {
    char16_t name[kObjectNameChars];
    char16_t alternate[kObjectNameChars];   // the host's short name, else a copy of the name
    IsoObjectId iso;
    IsoObjectId joliet;
    UdfObjectId udf;

    VolFsObjectName() {
        name[0] = 0;
        alternate[0] = 0;
        udf.Clear();
    }
    void ClearIds() {
        iso.Clear();
        joliet.Clear();
        udf.Clear();
    }
};

struct VolDirEntry : public MemObject {
    UdfDirEntry* udf = nullptr;
    IsoDirEntry* joliet = nullptr;
    IsoDirEntry* iso = nullptr;
    DataContainer* container = nullptr;
    VolDirEntry* next = nullptr;   // the next record of the same container

    VolDirEntry() = default;
    ~VolDirEntry() = default;
    VolDirEntry(const VolDirEntry&) = delete;
    VolDirEntry& operator=(const VolDirEntry&) = delete;

    FsMask GetFsMask() const;
    // 0 when every file system of the mask is present (FS_NOTHING_REQUIRED:
    // always), else 5 with "Required destination file system not present"
    // unless quiet.
    [[nodiscard]] ResultCode RequireFs(FsMask mask, bool quiet) const;
    bool IsDirectory() const;
    bool IsRoot() const;
    [[nodiscard]] ResultCode GetParent(VolDirEntry** parent) const;
    // The object's path, "\" for the root, "n.a." without entries; `path` holds
    // kVolumePathChars units.
    void GetPath(char16_t* path) const;

    // The directory entries of the three trees (null when absent or not a directory).
    UdfDirectory* UdfDir() const;
    IsoDirectory* JolietDir() const;
    IsoDirectory* IsoDir() const;

    void SetAttributes(uint32_t hostAttributes);
    void SyncAttributes();

    [[nodiscard]] ResultCode AttachUdfDE(UdfDirEntry* entry);
    [[nodiscard]] ResultCode AttachJolietDE(IsoDirEntry* entry);
    [[nodiscard]] ResultCode AttachIsoDE(IsoDirEntry* entry);
    [[nodiscard]] ResultCode AttachContainer(DataContainer* container, FsVolumeZone* zone);
    void DetachContainer(bool deleteContainer);

    // Creates the entries that the record lacks in the file systems of the mask.
    [[nodiscard]] static ResultCode CreateEntries(void* ctx, MxVolume* volume, VolFsObjectName* names, VolDirEntry* directory,
                                    VolDirEntry* record, FsMask mask, bool isDirectory);

    // Deletes all entries (each first loses its back link) and detaches the
    // container, deleting it when this was its last record.
    void Clear();
    // Clear and free when no entry is left.
    static void DeleteIfEmpty(VolDirEntry* record);
    // Deletes the entries of the file systems in the mask, then the record when
    // none is left.
    static void RemoveEntries(void* ctx, VolDirEntry* record, FsMask mask);
    // Takes the ISO 9660 or Joliet entry out of the record without destroying it.
    void DetachIsoDE(IsoDirEntry* entry);
    // Clears and frees a record.
    static void Destroy(VolDirEntry* record);

    // The object information: UDF, else Joliet, else ISO 9660, completed from
    // the container with that file system's file-time mode; 504 without entries.
    [[nodiscard]] ResultCode GetObjectInfo(mxObjectInfo* info, char* sourcePath) const;
    [[nodiscard]] static ResultCode GetIsoObjectInfo(IsoDirEntry* entry, mxObjectInfo* info, char* sourcePath);
    [[nodiscard]] static ResultCode GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char* sourcePath);
    // `record` is the entry's record when the entry no longer holds its back link.
    static void OnIsoDEDestroyed(IsoDirEntry* entry, VolDirEntry* record = nullptr);
    static void OnUdfDEDestroyed(UdfDirEntry* entry);

    // Adds the source's attributes and times to information a file system gave.
    void CompleteObjectInfo(mxObjectInfo* info, uint32_t fileTimeMode, char* sourcePath) const;

    bool IsEmpty() const { return udf == nullptr && joliet == nullptr && iso == nullptr; }
};

// A count that changes whenever an entry of any volume's trees is made, moved
// or deleted, so that open listings know when to find their place again.
uint32_t VolTreeGeneration();
void VolTreeChanged();

// The call-backs the builders make into the tree; one object serves all volumes.
class VolDirTreeCallbacks : public IsoDirTreeLink, public UdfTreeCallbacks {
public:
    [[nodiscard]] ResultCode GetIsoObjectInfo(VolDirEntry* record, IsoDirEntry* entry, mxObjectInfo* info,
                                char* sourcePath) override;
    void OnIsoDEDestroyed(VolDirEntry* record, IsoDirEntry* entry) override;
    [[nodiscard]] ResultCode GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char* buffer) override;
    void OnUdfDEDestroyed(UdfDirEntry* entry) override;

    static VolDirTreeCallbacks* Instance();
};
