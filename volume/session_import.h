// Taking the file systems of a recorded session into a volume: the ISO 9660,
// Joliet and UDF trees are read through the importers and become the
// volume's records, one per object, with an entry in each file system that
// has it; a file's data container is fixed at its recorded sectors and marked
// recorded, so that the next session writes only new structures and new files.
//
// Objects of different file systems are joined only on positive evidence:
// files whose data lie at the same sectors with the same size, empty files
// and directories of the same name (ignoring case) in one directory. A
// location index makes finding the partner of a file cost the same whatever
// the size of the tree.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "volume/mx_volume.h"

class IsoVolumeImport;
class UdfVolumeImport;
class UdfExtentList;
struct VolDirEntry;
struct VolFsObjectName;

class VolSessionImport {
public:
    // `zone`: the importers read through it and every file lies in it (a
    // whole-disc session); null: the files lie in the tracks of the disc.
    VolSessionImport(MxVolume* volume, FsVolumeZone* zone);
    ~VolSessionImport();
    VolSessionImport(const VolSessionImport&) = delete;
    VolSessionImport& operator=(const VolSessionImport&) = delete;

    [[nodiscard]] ResultCode ImportUdf(void* ctx, UdfVolumeImport* importer, bool continuing);
    [[nodiscard]] ResultCode ImportIso(void* ctx, IsoVolumeImport* importer, IsoFileSet* fileSet, FsMask bit);
    // Unifies the directories of the trees by name once all are imported.
    [[nodiscard]] ResultCode LinkTrees(void* ctx);

    // Imported objects so far (files and directories).
    uint32_t Objects() const { return objects_; }

private:
    struct Slot {
        uint32_t sector;     // + 1; 0: free
        DataContainer* container;
    };

    [[nodiscard]] ResultCode ImportUdfDirectory(void* ctx, UdfVolumeImport* importer, const mxObjectInfo& info,
                                                UdfExtentList* extents, VolDirEntry* parent, uint32_t depth);
    [[nodiscard]] ResultCode ImportIsoDirectory(void* ctx, IsoVolumeImport* importer, const mxObjectInfo& info,
                                                VolDirEntry* parent, FsMask bit, uint32_t depth);
    [[nodiscard]] ResultCode CreateNewObject(void* ctx, const mxObjectInfo& info, VolFsObjectName* names,
                                             VolDirEntry** parent, VolDirEntry** created, FsMask bit);
    // The zone holding the sector: a zone of the volume, else a protected
    // zone made for the recorded track that holds it; null when none.
    FsVolumeZone* ZoneOf(uint32_t sector);
    // The record of `parent` named as `names` in another file system that
    // still lacks `bit`, of the same kind; null when none.
    VolDirEntry* NamesakeLacking(VolDirEntry* parent, const VolFsObjectName* names, FsMask bit, bool directory) const;
    [[nodiscard]] ResultCode LinkDirectory(void* ctx, VolDirEntry* directory, uint32_t depth);

    DataContainer* FindContainer(uint32_t sector) const;
    [[nodiscard]] ResultCode IndexContainer(uint32_t sector, DataContainer* container);

    MxVolume* volume_;
    FsVolumeZone* zone_;
    Slot* slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
    uint32_t objects_ = 0;
    bool bootTaken_ = false;
};

// Adopts the identifiers, revision, options and (continuing a disc) the
// partition start of an imported UDF volume; 5 without a created volume.
class UdfVolume;
[[nodiscard]] ResultCode UdfAdoptImportedVolume(void* ctx, UdfVolume* volume, const UdfVolumeImport& importer,
                                                bool continuing);
