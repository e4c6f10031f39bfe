// MxVolume: the base class of every volume an application builds through a
// volume handle. It is an engine volume (zones of zone data that the record
// sequence writes) with one virtual operation per volume request, each
// refusing by default with "Bad request: %s not allowed for this format"; the
// mounted medium; the volume set identification; the source-description store
// (a temporary record file holding the source of every file, so that large
// volumes stay small in memory); a work buffer; the handle objects it gave
// out; and its ISO 9660, Joliet and UDF file sets with the file-system mask.
//
// The directory-tree operations (find, add, create, delete, rename, query)
// live in vol_tree.cpp; the factory, mounting, space check, writing,
// attributes, find and volume information in mx_volume.cpp.
//
//   MxVolume* volume = nullptr;
//   MxVolume::CreateVolume(ctx, &volume, options, nullptr);   // options: mxVolOptionsW
//   volume->AddDirSub(ctx, "/home/me/photos", u"\\", nullptr, 0, 0, 0);
//   volume->WriteToImage(ctx, "/tmp/photos.iso", imageOptions);
//   delete volume;
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/charset.h"
#include "base/list.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "device/dev_base.h"
#include "device/dev_mount.h"
#include "engine/file_sender.h"
#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "qnapi32.h"
#include "volume/direct_access.h"
#include "volume/dr_info.h"

class DataContainer;
class HostWalkAhead;
class IsoDirEntry;
class IsoDirectory;
class IsoFileSet;
class MxHandleObject;
class UdfDirEntry;
class UdfDirectory;
class UdfFileSet;
struct AddedObject;
struct DirListing;
struct FsSpaceInfo;
struct VolDirEntry;
struct VolFsObjectName;

// File systems of a volume or an object. Lookups try them in the order UDF,
// Joliet, ISO 9660.
using FsMask = uint32_t;
enum : FsMask {
    FS_ISO9660 = 2,
    FS_JOLIET = 4,
    FS_UDF = 8,
    FS_ALL = 14,
    FS_NOTHING_REQUIRED = 0xFFFFFFFFu,   // as a required mask: nothing is required
};

// Volume types chosen at creation.
enum : int32_t {
    VOLUME_TYPE_NONE = -1,
    VOLUME_TYPE_PLAIN = 0,
    VOLUME_TYPE_LAST = 22,
};

// What an add request does when the name is taken (the Action of the API).
enum : uint32_t {
    ADD_ACTION_FAIL = 0,
    ADD_ACTION_REPLACE = 1,   // a file is replaced, a directory never
    ADD_ACTION_KEEP = 2,      // the existing object stays, nothing is added
};

// Flags of the add requests.
enum : uint32_t {
    ADD_FLAG_REPORT = 0x10,   // information message 7010 for each object added
};

// Object kinds of delete, rename and query.
enum : uint32_t {
    OBJECT_KIND_ANY = 0,
    OBJECT_KIND_FILE = 1,
    OBJECT_KIND_DIRECTORY = 2,
};

constexpr uint32_t kWorkBufferSize = 0x10000;
constexpr size_t kTmpPathSize = 260;
constexpr size_t kHostPathSize = 1024;        // host paths with their NUL
constexpr size_t kVolumePathChars = 1024;     // volume paths with their NUL
constexpr size_t kObjectNameChars = 256;      // object names with their NUL
// Files of this size or more cannot be recorded in ISO 9660 or Joliet: their
// Directory Records hold 32-bit lengths, and 2047 bytes less keep the last
// sector's end inside them.
constexpr uint64_t kIsoFileSizeLimit = 0xFFFFF801ull;

// Offsets of the wide volume options record (mxVolOptionsW), read as bytes so
// that no layout is assumed here.
enum : uint32_t {
    VOLOPT_FORMAT = 4,
    VOLOPT_DATA_FS_MASK = 8,
    VOLOPT_DATA_SET_SIZE = 12,
    VOLOPT_DATA_SEQUENCE = 16,
    VOLOPT_DATA_SET_ID = 20,     // 129 units
    VOLOPT_DATA_VOLUME_ID = 278, // 33 units
    VOLOPT_DATA_CATALOGUE = 344, // 14 bytes
    VOLOPT_DATA_MODE = 360,
    VOLOPT_TRACK_CATALOGUE = 8,
    VOLOPT_SESSION_NUMBER = 8,
    VOLOPT_SESSION_DVD_FLAG = 12,
    VOLOPT_SIZE = 364,
};

// Reads a little-endian word of an API record.
uint32_t RecordWord(const void* record, uint32_t offset);
uint16_t RecordHalf(const void* record, uint32_t offset);
uint64_t RecordQuad(const void* record, uint32_t offset);
// A UTF-16 text of an API record (its units may be unaligned in the record).
void RecordText(const void* record, uint32_t offset, char16_t* out, size_t units);

// Volume types whose classes live in a layer above this one (Video CD, DVD):
// that layer gives the factory the function that makes them. Until then the
// factory refuses the type as not built.
using VolumeMaker = MxVolume* (*)(uint32_t type);
void SetVolumeMaker(uint32_t type, VolumeMaker maker);

// "Bad request: %s not allowed for this format" naming the export; 5.
[[nodiscard]] ResultCode ReportNotAllowedForFormat(const char* apiName);

class MxVolume : public FsVolume {
public:
    MxVolume();
    ~MxVolume() override;

    // The factory: the only way a volume comes into being.
    [[nodiscard]] static ResultCode CreateVolume(void* ctx, MxVolume** volume, const void* options, const char* tmpPath);

    // ---- the volume requests, in slot order ------------------------------------
    [[nodiscard]] ResultCode ReadMedium(void* ctx, DevReadRequest* request, uint32_t flag) override;
    [[nodiscard]] virtual ResultCode SetTmpPath(void* ctx, const char* path);
    // `mounts` belong to the owner of the device (a drive handle; null inside
    // the library): they count the mount, so the device is not closed under us.
    [[nodiscard]] virtual ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts);
    [[nodiscard]] virtual ResultCode UnmountDev(void* ctx);
    [[nodiscard]] virtual ResultCode GetSpaceAndTimeInfo(void* ctx, FsSpaceInfo* info);
    [[nodiscard]] virtual ResultCode AddCdiApplication(void* ctx, const char* first, const char* second);
    [[nodiscard]] virtual ResultCode TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file);
    [[nodiscard]] virtual ResultCode TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files);
    [[nodiscard]] virtual ResultCode TitleReplaceFileSet(void* ctx, uint32_t title, uint32_t count, const void* files);
    [[nodiscard]] virtual ResultCode TitleDeleteFileSet(void* ctx, uint32_t title);
    [[nodiscard]] virtual ResultCode TitleAddFileByHandle(void* ctx, MxHandleObject** handle, uint32_t title, const void* record);
    [[nodiscard]] virtual ResultCode TitleDefineEntries(void* ctx, uint32_t title, const uint32_t* entries, uint32_t count);
    [[nodiscard]] virtual ResultCode MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file);
    // The attributes that are not about file systems (those go to SetFsAttribute).
    [[nodiscard]] virtual ResultCode SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data);
    [[nodiscard]] virtual ResultCode MenuCreatePlayList(void* ctx, MxHandleObject** handle, uint32_t number, const void* record);
    [[nodiscard]] virtual ResultCode MenuCreateNavigationObject(void* ctx, MxHandleObject** handle, uint32_t number,
                                                  const void* record);
    [[nodiscard]] virtual ResultCode WriteToDisc(void* ctx, uint32_t finalisation);
    [[nodiscard]] virtual ResultCode WriteTracksToDisc(void* ctx, const char* prefix, const void* copyDescriptor);
    [[nodiscard]] virtual ResultCode WriteDiscToDisc(void* ctx, DevBase* source, const void* copyDescriptor,
                                       const void* copyBlock);
    [[nodiscard]] virtual ResultCode GetUsedImageSpace(void* ctx, const void* imageOptions, FsSpaceInfo* info);
    [[nodiscard]] virtual ResultCode WriteToImage(void* ctx, const char* path, const void* imageOptions);
    [[nodiscard]] virtual ResultCode CreateDirSub(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                    uint32_t flags);
    [[nodiscard]] virtual ResultCode AddDirSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                                 uint32_t contentsOnly, uint32_t action, uint32_t flags);
    [[nodiscard]] virtual ResultCode AddFileSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                                  uint32_t action, uint32_t flags, uint32_t compound);
    [[nodiscard]] virtual ResultCode AppendFile(void* ctx, const char16_t* path, const char* source);
    [[nodiscard]] virtual ResultCode DeleteFile(void* ctx, const char16_t* path, uint32_t kind);
    [[nodiscard]] virtual ResultCode GetObjectInfo(void* ctx, const char16_t* path, mxObjectInfo* info, uint32_t kind);
    [[nodiscard]] virtual ResultCode RenameFile(void* ctx, const char16_t* oldPath, const char16_t* newPath, uint32_t kind);
    [[nodiscard]] virtual ResultCode AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam);
    [[nodiscard]] virtual ResultCode AddSessionSub(void* ctx, uint32_t value, const char16_t* name, const char16_t* destination,
                                     uint32_t action, uint32_t flags);
    [[nodiscard]] virtual ResultCode BeginDirectAccess(void* ctx, void* accessInfo);
    [[nodiscard]] virtual ResultCode DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count);
    [[nodiscard]] virtual ResultCode DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count);
    [[nodiscard]] virtual ResultCode DirectAccessFlush(void* ctx);
    [[nodiscard]] virtual ResultCode EndDirectAccess(void* ctx);
    [[nodiscard]] virtual ResultCode DirectRecCheck(void* ctx, uint32_t title, const void* request, void* info);
    [[nodiscard]] virtual ResultCode DirectRecBegin(void* ctx, uint32_t title, const void* request, void* info);
    [[nodiscard]] virtual ResultCode DirectRecWrite(void* ctx, const void* data, uint32_t count, void* info);
    [[nodiscard]] virtual ResultCode DirectRecEnd(void* ctx);
    [[nodiscard]] virtual ResultCode DirectRecRetrieveFile(void* ctx, uint32_t section, void* info);
    [[nodiscard]] virtual ResultCode DirectRecRecoverFile(void* ctx, uint32_t length);
    [[nodiscard]] virtual ResultCode DirectRecDeleteFile(void* ctx);
    [[nodiscard]] virtual ResultCode DrAddFile(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                 uint32_t flags, const mxObjectInfo* info);
    [[nodiscard]] virtual ResultCode AddBootDefaultImage(void* ctx, const char* path, const void* bootImageParam);
    [[nodiscard]] virtual ResultCode SetRecOptions(void* ctx, const FsRecOptions* options);
    // Called inside the library: every volume class overrides Create and calls this one.
    [[nodiscard]] virtual ResultCode Create(void* ctx, const void* options);
    [[nodiscard]] virtual ResultCode GetDataZone(FsVolumeZone** zone);
    [[nodiscard]] virtual ResultCode IsLocked();

    // ---- mounting, space, writing ---------------------------------------------
    [[nodiscard]] ResultCode MountMedium(void* ctx, DevBase* device, DevMounts* mounts);         // the "(P)" form
    [[nodiscard]] ResultCode MountMedium(void* ctx, const char* imagePath, const void* imageOptions);   // the "(I)" form
    // Unmounts and deletes the medium without the lock check (failure paths).
    [[nodiscard]] ResultCode UnmountMedium(void* ctx);
    [[nodiscard]] ResultCode CheckMedium(void* ctx);
    [[nodiscard]] ResultCode CheckSpace(void* ctx, SessionBlock* block, bool check, FsSpaceInfo* info);
    // The record sequence onto the mounted medium; `readDevice` is the drive that
    // copied disc tracks are read from (null for none).
    [[nodiscard]] ResultCode WriteVolume(void* ctx, DevBase* readDevice);
    FsVolumeMedia* Medium() const { return mountedMedium; }
    DevBase* GetMediumDevice() const;
    const DriveConfig* GetMediumDiscInfo() const;
    const DevTrackTable* GetMediumTrackInfo() const;
    DriveMediumType GetMediumType() const;

    // ---- identification, attributes -------------------------------------------
    [[nodiscard]] ResultCode SetVolumeSet(uint32_t size, uint32_t sequence, const char16_t* setId, size_t setIdUnits,
                            const char16_t* volumeId, size_t volumeIdUnits, const char* catalogue);
    // The file-system attribute types 0, 1, 2, 10, 100, 101, 200, 201, 300, 301
    // (the data of an mxAttribute); any other type changes nothing.
    [[nodiscard]] ResultCode SetFsAttribute(void* ctx, uint32_t type, const void* data);
    void SyncVolumeIds();
    // Places the separators that close the file-system structures of the data zone.
    void SetDataPriorities();
    FsMask GetPrimaryFileSystem(FsMask mask) const;
    void GetFileSets(IsoFileSet** iso, IsoFileSet** joliet, UdfFileSet** udf, FsMask mask) const;

    // ---- session import (session_import.cpp) ----------------------------------
    // The file systems of the mask that the volume has, taken from a session of
    // the mounted disc (0: the last complete one) or from a zone of the volume.
    [[nodiscard]] ResultCode ImportSession(void* ctx, uint32_t session, FsMask mask);
    [[nodiscard]] ResultCode ImportFromZone(void* ctx, FsVolumeZone* zone, FsMask mask);

    // ---- find, volume information ----------------------------------------------
    [[nodiscard]] ResultCode FindFirst(void* ctx, DirListing* listing, const char16_t* pattern, uint32_t detail);
    [[nodiscard]] ResultCode FindNext(void* ctx, DirListing* listing, char* sourcePath);
    [[nodiscard]] ResultCode FindClose(void* ctx, DirListing* listing);
    // `info` is an mxVolumeInfoW of 340 bytes.
    [[nodiscard]] ResultCode GetVolumeInfo(void* ctx, void* info);

    // ---- the directory tree (vol_tree.cpp) -------------------------------------
    [[nodiscard]] ResultCode VolFsFindPath(void* ctx, const char16_t* path, FsMask mask, VolDirEntry** found);
    [[nodiscard]] ResultCode VolFsFindDirectory(void* ctx, const char16_t* path, VolDirEntry** found);
    [[nodiscard]] ResultCode VolFsResolveName(void* ctx, const char16_t* name, FsMask mask, VolDirEntry* directory,
                                VolDirEntry** found);
    [[nodiscard]] ResultCode VolFsResolveIds(void* ctx, const VolFsObjectName* names, FsMask mask, VolDirEntry* directory,
                               VolDirEntry** found, bool* clash);
    [[nodiscard]] ResultCode VolFsInitObjectName(void* ctx, const char16_t* name, VolFsObjectName* names);
    [[nodiscard]] ResultCode VolFsGetNameFromFindData(void* ctx, const HostFindData* data, VolFsObjectName* names);
    [[nodiscard]] ResultCode VolFsGetNewVolDirEntry(VolDirEntry** record);
    [[nodiscard]] ResultCode VolFsMakeEntryIds(void* ctx, VolFsObjectName* names, VolDirEntry* directory, VolDirEntry* record,
                                 FsMask mask, bool isDirectory);
    [[nodiscard]] ResultCode VolFsCreateDirectory(void* ctx, const char* source, const HostFindData* data,
                                    VolFsObjectName* names, VolDirEntry* directory, uint32_t action,
                                    uint32_t flags, VolDirEntry** created);
    [[nodiscard]] ResultCode VolFsAddFile(void* ctx, const char* source, DataContainer* container, uint32_t attributes,
                            VolDirEntry* directory, FsMask mask, uint32_t action, uint32_t flags,
                            VolFsObjectName* names);
    [[nodiscard]] ResultCode VolFsAddDirContents(void* ctx, const char* source, uint32_t sourceAttributes,
                                   VolDirEntry* directory, uint32_t action, uint32_t flags);
    // `identity`, when given, is what the source file must still be at writing.
    [[nodiscard]] ResultCode VolFsMakeNewFileContainer(const char* source, const mxObjectInfo* info, DataContainer** container,
                                         bool compound, const SourceIdentity* identity = nullptr);
    // A new container for the host file and its entries under `names` in `directory`.
    [[nodiscard]] ResultCode VolFsAddHostFile(void* ctx, const char* source, const HostFindData& data, VolDirEntry* directory,
                                VolFsObjectName* names, bool compound, uint32_t action, uint32_t flags);
    [[nodiscard]] ResultCode VolFsMergeEntries(void* ctx, VolDirEntry** record, VolDirEntry* other);
    // The source's find record and kind check; marks a source that is not on a
    // local fixed disk.
    [[nodiscard]] ResultCode CheckSourcePath(const char* path, bool wantDirectory, HostFindData* data);

    // The tree's root record, or null before the file systems exist.
    VolDirEntry* RootEntry() const { return root; }
    TempFile& SourceStore() { return sourceStore; }
    uint8_t* WorkBuffer() const { return workBuffer; }
    uint32_t WorkBufferSize() const { return workBufferSize; }

    // ---- fields ----------------------------------------------------------------
    FsMask fsMask = 0;
    IsoFileSet* isoFileSet = nullptr;
    IsoFileSet* jolietFileSet = nullptr;
    UdfFileSet* udfFileSet = nullptr;
    int32_t volumeType = VOLUME_TYPE_NONE;
    uint16_t volumeSetSize = 1;
    uint16_t volumeSequence = 1;
    char16_t volumeSetId[129] = {};
    char16_t volumeId[33] = {};
    char catalogue[16] = {};
    uint32_t lockFlag = 0;
    FsVolumeMedia* mountedMedium = nullptr;
    DevMounts* mountedDeviceMounts = nullptr;   // the mounts of the device's owner
    ListHead handleObjects;                 // MxHandleLink items
    char tmpPath[kTmpPathSize] = {};
    TempFile sourceStore;
    uint8_t* workBuffer = nullptr;
    uint32_t workBufferSize = 0;
    VolDirEntry* root = nullptr;
    // While a folder is added: its tree read ahead by a helper (null: walked directly).
    HostWalkAhead* walkAhead = nullptr;
    // While a folder is added: the objects it added, newest first, taken out
    // again when the request fails (null: no folder being added).
    AddedObject* addedObjects = nullptr;
    bool logAdded = false;

protected:
    // The source of an add as an absolute path into `out`; 409 with message 7000
    // when it does not fit or cannot be had.
    [[nodiscard]] ResultCode AbsoluteSource(const char* source, char* out, size_t size);
    // How every request that takes a host source begins: a volume with file
    // systems (else 5) that is not locked, and the source as an absolute path
    // (kHostPathSize bytes) of the wanted kind with its find record.
    [[nodiscard]] ResultCode BeginSourceRequest(const char* source, bool wantDirectory, char* absolute, HostFindData* data);
    // Destination resolved and checked for every file system of the volume.
    [[nodiscard]] ResultCode ResolveDestination(void* ctx, const char16_t* destination, VolDirEntry** directory);
    // The walk-event report of a failure of a name (messages 7000 to 7003).
    // 503 and 505 also name the object and the rule that refused it.
    void ReportNameFailure(ResultCode result, const char* source, const VolFsObjectName* names,
                           VolDirEntry* directory, bool isDirectory);
    // A name refused because another object holds it (or one of its
    // identifiers): names both objects and why they clash. `existing` may be
    // null, then the holder is looked up by the identifiers of `names`.
    // `besides` is an object that does not count as a holder (the one replaced or moved).
    void ReportNameTaken(const VolFsObjectName* names, VolDirEntry* directory, VolDirEntry* existing,
                         const VolDirEntry* besides);
    void ReportIdentifierRefused(const VolFsObjectName* names, VolDirEntry* directory, bool isDirectory);
    // The undo log of a folder being added: Log fails only for want of memory;
    // Forget drops a record that leaves the volume by other means; Undo takes
    // every logged object out again, Commit keeps them.
    [[nodiscard]] ResultCode LogAdded(VolDirEntry* record);
    void ForgetAdded(const VolDirEntry* record);
    void UndoAdded(void* ctx);
    void CommitAdded();
    void ReportObjectAdded(const char* source, const char16_t* name, bool isDirectory, const VolDirEntry* directory);
    // Makes the replacement (`record`, with its entries) stand where `existing` stood.
    [[nodiscard]] ResultCode CheckIdsForReplace(VolFsObjectName* names, VolDirEntry* directory, VolDirEntry* existing,
                                  FsMask mask, bool isDirectory);
    // True when `directory` is `object` or lies below it.
    bool IsWithinObject(VolDirEntry* directory, VolDirEntry* object);
    // Moves an object's entries back to their old place after a failed move.
    void UndoMove(VolDirEntry* object, FsMask moved, IsoDirectory* oldIsoParent, IsoDirectory* oldJolietParent,
                  UdfDirectory* oldUdfParent, const struct VolMoveIds& oldIds);
};

// Type 0: a volume without file systems or tracks that refuses every request.
class PlainVolume : public MxVolume {
public:
    ~PlainVolume() override = default;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
};

// The direct-access and direct-recording layer of the data and DVD volumes.
// The operations that differ from MxVolume come with direct recording; this
// class keeps their place in the interface.
class MxDirectVolume : public MxVolume {
public:
    MxDirectVolume();
    ~MxDirectVolume() override;
    // Locked also while direct access or direct recording is active.
    [[nodiscard]] ResultCode IsLocked() override;

    // The bodies of the direct-access requests, for the volume classes whose
    // slots allow them.
    [[nodiscard]] ResultCode BeginDirectAccessBody(void* ctx, DirectAccessInfo* info);
    [[nodiscard]] ResultCode DirectAccessReadBody(void* ctx, uint32_t start, void* buffer, uint32_t count);
    [[nodiscard]] ResultCode DirectAccessWriteBody(void* ctx, uint32_t start, const void* data, uint32_t count);
    [[nodiscard]] ResultCode DirectAccessFlushBody(void* ctx);
    [[nodiscard]] ResultCode EndDirectAccessBody(void* ctx);

    // Where a directly recorded file may go on the medium (`info` is a DrInfo
    // it fills); the default clears it and answers 5.
    [[nodiscard]] virtual ResultCode VdrGetInfo(void* ctx, uint32_t title, const void* request, void* info);
    // The recording step of PrepareRecording: the recorded-file check, then the
    // space check.
    [[nodiscard]] ResultCode Record(void* ctx, SessionBlock* block, bool check, FsSpaceInfo* info);

    // The bodies of the direct-recording requests (direct_recording.cpp); the
    // records are mxDirectRecParam and mxDirectRecInfo.
    [[nodiscard]] ResultCode VdrCheck(void* ctx, uint32_t title, const void* request, uint8_t* info);
    [[nodiscard]] ResultCode DirectRecBeginBody(void* ctx, uint32_t title, const void* request, uint8_t* info);
    [[nodiscard]] ResultCode DirectRecWriteBody(void* ctx, const void* data, uint32_t count, uint8_t* info);
    [[nodiscard]] ResultCode DirectRecEndBody(void* ctx);
    [[nodiscard]] ResultCode GetDirectRecInfoBody(void* ctx, uint32_t section, uint8_t* info);
    [[nodiscard]] ResultCode DirectRecRecoverBody(void* ctx, uint32_t length);
    [[nodiscard]] ResultCode DirectRecDeleteBody(void* ctx);
    [[nodiscard]] ResultCode DrAddFileBody(void* ctx, const char16_t* name, const char16_t* destination,
                                           uint32_t action, uint32_t flags, const mxObjectInfo* info);
    // Reads the structure from the mounted disc: 0, 504 when the disc carries
    // none, 509 when it carries a damaged one (nothing may be recorded then).
    [[nodiscard]] ResultCode VdrImportFile(void* ctx);
    // Without keep the structure is forgotten.
    void VdrUnmount(bool keep);
    // The last import found a directly recorded file, even where this volume could not take it over.
    bool RecordedFileFound() const { return drFound; }

    VolDirectAccess directAccess;
    bool directAccessActive = false;
    bool directRecordingActive = false;
    DrInfo drInfo;
    bool drDamaged = false;                 // the disc carries a structure that was refused
    bool drFound = false;                   // the last import found a valid structure on the disc
    int64_t nextSector = -1;                // the next sector to write while recording
    uint32_t closeMode = 2;
    // The recorded files adopted into the tree.
    bool sectionInUse[kDrMaxSections] = {};
    bool IsAnyFileInUse() const;
    // Each recorded file not adopted holds its sectors in the data zone, so
    // that a recording of the volume lays its data out around them.
    FsVolumeZoneData* placeholders[kDrMaxSections] = {};
    FsVolumeZoneData* areaPlaceholder = nullptr;   // the structure's own sectors
    // On sequential media: the zone of the open track that holds the files
    // (the volume's objects that follow them move into it), and behind each
    // file what the track holds up to the next one.
    FsVolumeZone* incZone = nullptr;
    FsVolumeZoneData* trailers[kDrMaxSections] = {};
    // Objects of the data zone from the structure's priority on move into
    // the incremental zone, so that they are written behind the files.
    [[nodiscard]] ResultCode VdrMoveFilesToIncZone();

private:
    uint32_t DiscFirstTrackStart() const;
    // The first sector of the information area on overwritable media.
    uint32_t AreaStart() const;
    uint64_t DiscCapacity(void* ctx);
    // The medium is written in order: the structure goes ahead of and behind
    // each file, in the track after the volume's own.
    bool SequentialRecording() const;
    // The format step (by medium) and, on sequential media, the reserve
    // step of a disc's first file.
    [[nodiscard]] ResultCode PrepareMedium(void* ctx);
    // One incremental step: open the track, send the request given (or, for
    // the format step, the medium's own), close, check the medium again.
    [[nodiscard]] ResultCode IncStep(void* ctx, uint8_t track, const DevIncFormatRequest* given, bool formatStep);
    [[nodiscard]] ResultCode BuildFormatRequest(const DevIncParams& params, DevIncFormatRequest* request, bool* send);
    [[nodiscard]] ResultCode VdrWriteBegin(void* ctx);
    // Finalises the session with the close mode: lock, finalise, unlock.
    [[nodiscard]] ResultCode CloseSession(void* ctx);
    // The structure and the zero sectors of its area.
    [[nodiscard]] ResultCode WriteStructure(void* ctx, uint32_t address);
    [[nodiscard]] ResultCode WriteZeros(void* ctx, uint32_t address, uint32_t count);
    [[nodiscard]] ResultCode PlaceSections();
    [[nodiscard]] ResultCode PlaceInZone(FsVolumeZone* zone, FsVolumeZoneData** slot, uint64_t from, uint64_t to);
    [[nodiscard]] ResultCode SetUpSequentialZones();
    void DropIncZone();
    void MoveFilesBack();
    bool IsPlaceholder(const FsVolumeZoneData* item) const;
    uint64_t recordedTo_ = 0;          // the open track's next writable address
    bool dataZoneMoved_ = false;       // the data zone lies in the reserved track
    uint32_t savedDataTrack_ = 0;
    uint32_t savedDataStart_ = 0;
    uint32_t savedDataLength_ = 0;
    bool savedDataPlaced_ = false;
    void RemovePlaceholder(uint32_t index);
};
