// The data volumes: file-system data discs (DataVolume, types 12, 14, 21,
// 22), discs of tracks made from image and audio files or other discs
// (DataImageVolume, 13, 15) and volumes that take over the last session of a
// disc and add a new one (DataSessionVolume, 17, 18). Types 12, 13, 17 and 21
// take only recordable CD media; their partners take every writable medium.
//
// A DataVolume owns one data zone (mode 1, 2048-byte sectors) that holds the
// ISO 9660 / Joliet structures, the UDF structures and the file data; it is
// recorded to a drive (MountDev, WriteToDisc) or written into an ISO image
// (WriteToImage).
#pragma once

#include <cstdint>

#include "volume/mx_volume.h"

class IsoVolume;
class UdfVolume;
class FsVolumeZoneCopy;
struct SessionTrack;
struct TrackParam;

class DataVolumeBase : public MxDirectVolume {
public:
    DataVolumeBase();
    ~DataVolumeBase() override;

    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;
    [[nodiscard]] ResultCode GetSpaceAndTimeInfo(void* ctx, FsSpaceInfo* info) override;
    [[nodiscard]] ResultCode WriteToDisc(void* ctx, uint32_t finalisation) override;
    [[nodiscard]] ResultCode GetUsedImageSpace(void* ctx, const void* imageOptions, FsSpaceInfo* info) override;
    [[nodiscard]] ResultCode WriteToImage(void* ctx, const char* path, const void* imageOptions) override;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override = 0;
    [[nodiscard]] virtual ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) = 0;
    [[nodiscard]] virtual ResultCode SetFinalisation(void* ctx, uint32_t value);

    // The checks every drive mount of a data volume begins with (steps 1 to 7).
    [[nodiscard]] ResultCode MountDevCheck(void* ctx, DevBase* device, DevMounts* mounts);
    // Whether this volume type may go on from a disc that carries a directly recorded file.
    bool RecordedFileAllowed() const;
    // Turns the recorded tracks of the disc's last session into protected zones.
    [[nodiscard]] ResultCode TakeOverTracks();
    void RemoveTakenOverZones();
    // Fills the track entries of the session block from the zones (step 3).
    [[nodiscard]] ResultCode BuildSessionBlock(SessionBlock* block);
    void SetCopiedTrackEntry(const FsVolumeZone* zone, bool discAtOnce, SessionTrack* track) const;

    uint32_t finalisation = 1;     // mxLiaLoaType 0 to 2
    int32_t firstTrackLess1 = -1;  // the first track number less one, -1 none
    uint32_t multiSessionCopy = 0;
    bool hasRecordedFile = false;  // the disc carries a directly recorded file
};

class DataVolume : public DataVolumeBase {
public:
    DataVolume();
    ~DataVolume() override;

    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts) override;
    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;
    [[nodiscard]] ResultCode WriteTracksToDisc(void* ctx, const char* prefix, const void* copyDescriptor) override;
    [[nodiscard]] ResultCode WriteDiscToDisc(void* ctx, DevBase* source, const void* copyDescriptor,
                               const void* copyBlock) override;
    [[nodiscard]] ResultCode AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam) override;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode GetDataZone(FsVolumeZone** zone) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;
    // Direct recording (direct_recording.cpp).
    [[nodiscard]] ResultCode VdrGetInfo(void* ctx, uint32_t title, const void* request, void* info) override;
    [[nodiscard]] ResultCode DirectRecCheck(void* ctx, uint32_t title, const void* request, void* info) override;
    [[nodiscard]] ResultCode DirectRecBegin(void* ctx, uint32_t title, const void* request, void* info) override;
    [[nodiscard]] ResultCode DirectRecWrite(void* ctx, const void* data, uint32_t count, void* info) override;
    [[nodiscard]] ResultCode DirectRecEnd(void* ctx) override;
    [[nodiscard]] ResultCode DirectRecRetrieveFile(void* ctx, uint32_t section, void* info) override;
    [[nodiscard]] ResultCode DirectRecRecoverFile(void* ctx, uint32_t length) override;
    [[nodiscard]] ResultCode DirectRecDeleteFile(void* ctx) override;
    [[nodiscard]] ResultCode DrAddFile(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                       uint32_t flags, const mxObjectInfo* info) override;

    [[nodiscard]] ResultCode CreateFileSystems(void* ctx, FsMask mask);
    // Runs in every layout right after the directories are registered in tree
    // order, so that a volume type can place some of them (and their File
    // Entries) earlier. Nothing by default.
    [[nodiscard]] virtual ResultCode ArrangeRegisteredFiles() { return kSuccess; }
    // Adds a file whose bytes the volume makes itself (no host source) under
    // `name` in `directory`, dated now; the volume takes `file` over either way.
    [[nodiscard]] ResultCode AddMadeFile(void* ctx, DataContainer* file, VolDirEntry* directory, const char16_t* name);
    void DestroyFileSystems();
    // Chooses the data zone's mode for the mounted medium.
    [[nodiscard]] ResultCode ChooseZoneMode();

    FsVolumeZone* dataZone = nullptr;
    IsoVolume* isoVolume = nullptr;
    UdfVolume* udfVolume = nullptr;
    uint32_t dataMode = 0;         // 0, 2 or 3
    // Session volumes.
    uint32_t sessionNumber = 0;
    uint32_t dvdExtension = 0;
    bool wholeDisc = false;
    uint32_t sessionStart = 0;
    uint32_t sessionLength = 0;
};

class DataImageVolume : public DataVolumeBase {
public:
    ~DataImageVolume() override = default;

    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts) override;
    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;
    [[nodiscard]] ResultCode WriteTracksToDisc(void* ctx, const char* prefix, const void* copyDescriptor) override;
    [[nodiscard]] ResultCode WriteDiscToDisc(void* ctx, DevBase* source, const void* copyDescriptor,
                               const void* copyBlock) override;
    [[nodiscard]] ResultCode AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam) override;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;

    // A copy object over a source file, set up and added as the track.
    [[nodiscard]] ResultCode CreateAndAddTrack(void* ctx, uint32_t track, const char* path, const TrackParam* param);
    [[nodiscard]] ResultCode CopyDescribedDisc(void* ctx, const char* prefix, DevBase* source, const void* copyDescriptor);
    [[nodiscard]] ResultCode AddDiscTrack(void* ctx, uint32_t track, DevBase* source, const void* copyDescriptor,
                                          uint32_t n);
    // Puts a copy object into a zone of its own at the track's place; the
    // volume owns both afterwards.
    [[nodiscard]] ResultCode AddTrackObject(void* ctx, uint32_t track, FsVolumeZoneCopy* copy);
    // Whether the mounted medium takes the disc a copy descriptor describes.
    [[nodiscard]] ResultCode CheckCopyTarget(const void* descriptor);
    // Gives the mounted device the descriptor's CD-Text for the copy's lead-in.
    [[nodiscard]] ResultCode HandOverCdText(const void* copyDescriptor);
};

class DataSessionVolume : public DataVolume {
public:
    DataSessionVolume();
    ~DataSessionVolume() override = default;

    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts) override;
    [[nodiscard]] ResultCode UnmountDev(void* ctx) override;
    [[nodiscard]] ResultCode AddSessionSub(void* ctx, uint32_t value, const char16_t* name, const char16_t* destination,
                             uint32_t action, uint32_t flags) override;
    [[nodiscard]] ResultCode DirectRecDeleteFile(void* ctx) override;
    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;
};
