// The data volumes: creation, mounting a drive, preparing the session and
// recording to a drive or into an ISO image.
#include "volume/data_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/charset.h"
#include "base/cs.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "device/session_params.h"
#include "engine/zone_copy.h"
#include "engine/zone_disc.h"
#include "platform/message_ids.h"
#include "volume/source_eval.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_container.h"
#include "volume/vol_dir_entry.h"

namespace {

// Tells the CD branch from the others throughout: TypeNeedsCd mounts, the zone modes, the default
// gaps in the session block and the track-at-once correction in DataVolume::PrepareRecording all
// hang on this one test.
bool IsCdRecordable(DriveMediumType type) {
    return type == 1 || type == 2;
}

// The volume types listed here can only be mounted on a medium that passes IsCdRecordable;
// MountDevCheck refuses any other medium for them before it looks at tracks or sessions.
bool TypeNeedsCd(int32_t type) {
    return type == 12 || type == 13 || type == 17 || type == 21;
}

// Owns a zeroed session block for one preparation.
class SessionBlockBuffer {
public:
    // calloc may fail, so get() can return null and both PrepareRecording methods test it before
    // use. The zeroed memory matters: BuildSessionBlock writes just the fields it has a value for
    // and leaves the rest at 0.
    SessionBlockBuffer() : block_(static_cast<SessionBlock*>(calloc(1, sizeof(SessionBlock)))) {}
    ~SessionBlockBuffer() { free(block_); }
    // Copying is barred because two buffers holding the same block would free it twice.
    SessionBlockBuffer(const SessionBlockBuffer&) = delete;
    SessionBlockBuffer& operator=(const SessionBlockBuffer&) = delete;
    SessionBlock* get() const { return block_; }

private:
    SessionBlock* block_;
};

}  // namespace

// ---- DataVolumeBase ----------------------------------------------------------------------

DataVolumeBase::DataVolumeBase() = default;
DataVolumeBase::~DataVolumeBase() = default;

ResultCode DataVolumeBase::UnmountDev(void* ctx) {
    return MxVolume::UnmountDev(ctx);
}

// A dry run of the recording: with `check` false a data volume accepts empty zones, so the space
// can be asked for while the project is still being filled. Without a zone the volume has not been
// created, or holds no track yet.
ResultCode DataVolumeBase::GetSpaceAndTimeInfo(void* ctx, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return PrepareRecording(ctx, false, info);
}

// The value is kept as it comes and is read by BuildSessionBlock, where 0 leaves the session open,
// 2 closes the session and any other value closes the disc. It therefore has to be set before
// PrepareRecording.
ResultCode DataVolumeBase::SetFinalisation(void*, uint32_t value) {
    finalisation = value;
    return kSuccess;
}

// Runs finalisation, layout and writing in turn, each step only after the one before succeeded.
// The medium is unmounted after success and failure alike, so a further recording needs a new
// mount.
ResultCode DataVolumeBase::WriteToDisc(void* ctx, uint32_t value) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    // On medium type 18 a request to close just the session (2) becomes a request to close the
    // disc (1), as BuildSessionBlock would otherwise ask for SESSION_CLOSE_SESSION there.
    if (GetMediumType() == 18 && value == 2)
        value = 1;
    ResultCode result = SetFinalisation(ctx, value);
    if (result == kSuccess)
        result = PrepareRecording(ctx, true, nullptr);
    if (result == kSuccess)
        result = WriteVolume(ctx, nullptr);
    (void)UnmountDev(ctx);   // the recording's own result is the one to report
    return result;
}

// Records into a file by mounting it as the medium for the length of this call. Finalisation is
// not a parameter here: the value last set, or the volume's default, applies.
ResultCode DataVolumeBase::WriteToImage(void* ctx, const char* path, const void* imageOptions) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = MountMedium(ctx, path, imageOptions);
    // This return comes before the unmount on purpose: the mount that is already there belongs to
    // someone else and must survive the refused call.
    if (result == kAlreadyMounted)
        return result;
    if (result == kSuccess)
        result = CheckMedium(ctx);
    if (result == kSuccess)
        result = PrepareRecording(ctx, true, nullptr);
    if (result == kSuccess)
        result = WriteVolume(ctx, nullptr);
    (void)UnmountDev(ctx);
    return result;
}

// Mounts an image without a path just to have a medium to lay the volume out on, fills `info` and
// unmounts again. CheckMedium is not called here because PrepareRecording begins with it.
ResultCode DataVolumeBase::GetUsedImageSpace(void* ctx, const void* imageOptions, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = MountMedium(ctx, nullptr, imageOptions);
    if (result == kAlreadyMounted)
        return result;
    if (result == kSuccess)
        result = PrepareRecording(ctx, false, info);
    (void)UnmountDev(ctx);
    return result;
}

namespace {
const char kRecordedFileText[] = "Disc contains recorded file, format is not applicable";
}  // namespace

// Only the plain data volumes, the session volumes and the DVD edit volumes
// (whose title sets take recorded title objects) go on from a directly
// recorded file; the others would record over it or leave it unreachable.
bool DataVolumeBase::RecordedFileAllowed() const {
    return !RecordedFileFound() || volumeType == 9 || volumeType == 12 || volumeType == 14 || volumeType == 17 ||
           volumeType == 18 || volumeType == 20;
}

// Mounts the medium and decides whether this volume type may record on it. On success the medium
// stays mounted and hasRecordedFile tells whether directly recorded files were found; on failure
// it is unmounted again. The MountDev methods of the derived volumes call it first and then take
// over tracks or choose a zone mode, so they must undo the mount themselves if a later step fails.
ResultCode DataVolumeBase::MountDevCheck(void* ctx, DevBase* device, DevMounts* mounts) {
    // Both flags are cleared before the first step that can fail, so that a refused mount doesn't
    // leave the findings of the previous disc behind.
    hasRecordedFile = false;
    drFound = false;
    ResultCode result = MountMedium(ctx, device, mounts);
    if (result != kSuccess)
        return result;
    result = CheckMedium(ctx);
    const DriveConfig* config = GetMediumDiscInfo();
    // A medium check that succeeds without disc information counts as a drive that is not ready,
    // since everything below reads `config`.
    if (result == kSuccess && config == nullptr)
        result = kDriveNotReady;
    if (result != kSuccess) {
        (void)UnmountMedium(ctx);
        return result;
    }
    const DriveMediumType type = config->mediumType;
    // Every refusal from here on goes through this lambda, because the medium is already mounted.
    // A plain return of an error would leave it mounted.
    const auto fail = [&](ResultCode code, const char* text) {
        if (text != nullptr)
            ReportText(LEVEL_ERROR, text);
        (void)UnmountMedium(ctx);
        return code;
    };
    if (TypeNeedsCd(volumeType) && !IsCdRecordable(type))
        return fail(type == 255 ? 101 : 209, nullptr);
    const DriveDescriptor* descriptor = GetMediumDevice() != nullptr ? GetMediumDevice()->descriptor : nullptr;
    // The drive must be able to write this kind of medium: writeMask holds one bit for each medium
    // type, and a missing device descriptor is treated like a missing bit.
    if (descriptor == nullptr || (descriptor->writeMask & MediumTypeToBit(type)) == 0)
        return fail(103, nullptr);
    if ((config->discStatus & DISC_NOT_WRITABLE) != 0)
        return fail(202, nullptr);

    // Sorts the media into those recorded track behind track (sequential) and those holding one
    // track that is rewritten in place. `multiSession` matters for the second group alone, where
    // it bars the session volumes from media that can't serve them.
    const bool formatted = Medium()->GetFormatDisc() != 0;
    bool sequential;
    bool multiSession = true;
    switch (type) {
    case 1: case 2: case 11: case 14: case 17: case 18: case 41: case 51:
        sequential = true;
        break;
    case 12:
        // Medium type 12 can be either: it counts as rewritable in place only when it is to be
        // formatted and the volume is not of type 18. Unformatted, or for type 18, it is
        // sequential.
        sequential = !(formatted && volumeType != 18);
        break;
    case 13: case 15: case 20: case 43: case 54:
        sequential = false;
        break;
    case 21: case 42:
        sequential = false;
        multiSession = false;
        break;
    case 255:
        return fail(101, nullptr);
    default:
        return fail(209, nullptr);
    }
    const bool session = volumeType == 17 || volumeType == 18;
    if (!sequential) {
        if (session && !multiSession)
            return fail(209, "Multi-session recording not applicable for this type of media");
        if (formatted) {
            // The format request is taken back and the medium checked anew, so that the track
            // numbers tested below are read after that change. `config` is fetched again for the
            // same reason.
            Medium()->SetFormatDisc(0);
            result = CheckMedium(ctx);
            if (result != kSuccess)
                return fail(result, nullptr);
            config = GetMediumDiscInfo();
        }
        // What passes is an empty disc (first and last track 0) or exactly one track numbered 1.
        // Tracks 1 to 2 fail the first comparison, and a single track numbered 2 fails the second.
        if (config->firstTrack != config->lastTrack || config->lastTrack >= 2)
            return fail(204, "Multiple tracks are not supported on this type of media");
        // A disc that is to be formatted loses its contents anyway, so it is not searched for
        // recorded files and hasRecordedFile stays false.
        if (!formatted) {
            hasRecordedFile = VdrImportFile(ctx) == kSuccess;
            VdrUnmount(false);
        }
        return RecordedFileAllowed() ? kSuccess : fail(204, kRecordedFileText);
    }
    if (config->blankOrAppendable == 0)
        return fail(202, nullptr);
    // A blank disc has no sessions to test, so it is accepted here. The checks below deal with
    // appending.
    if (config->lastTrack == 0)
        return kSuccess;
    // The files recorded directly lie in the open last session, behind the
    // track reserved for the volume.
    hasRecordedFile = VdrImportFile(ctx) == kSuccess;
    // The import served only to answer whether there are recorded files; its result is dropped
    // again. DataVolume::MountDev imports once more when it wants to keep the structure.
    VdrUnmount(false);
    config = GetMediumDiscInfo();
    if (config == nullptr)
        return fail(kDriveNotReady, nullptr);
    if (!RecordedFileAllowed())
        return fail(204, kRecordedFileText);
    // Decides who may append to a disc that already has tracks. Types 13 and 15 are accepted at
    // once without the test for an open session; types that are not listed get 208.
    switch (volumeType) {
    case 12: case 14: case 21: case 22:
        break;
    case 13: case 15:
        return kSuccess;
    case 17: case 18:
        // The last session of an appendable disc is the one still to be recorded, so a session to
        // continue from exists only from number 2 on. With lastSession 2 the reference session is
        // 1, which is also how DataSessionVolume::MountDev computes it.
        if (config->lastSession < 2)
            return fail(204, "Multi-session recording not applicable, no complete session present");
        break;
    default:
        return fail(208, nullptr);
    }
    const DevTrackTable* toc = GetMediumTrackInfo();
    // If the last track already lies in the last session, that session has been begun and not
    // closed. With last track 3 in session 2 and lastSession 3 the disc is accepted; with track 3
    // in session 3 it is refused. Directly recorded files are the exception, as they live in such
    // an open session.
    if (!hasRecordedFile && toc != nullptr && toc->entries[config->lastTrack].session >= config->lastSession)
        return fail(204, "Last session of disc has not been finalised yet");
    return kSuccess;
}

// Puts a zone for each track of the last usable session in front of the volume's own zones, so
// that the layout knows what is already on the disc. It relies on hasRecordedFile as MountDevCheck
// left it. An error leaves the zones added so far in the list, and the callers remove them with
// RemoveTakenOverZones.
ResultCode DataVolumeBase::TakeOverTracks() {
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    if (config == nullptr || toc == nullptr || config->lastTrack == 0)
        return kSuccess;
    const DriveMediumType type = config->mediumType;
    // These media are rewritten in place, so there is no earlier track to stay behind. Type 12
    // belongs to them only while it is to be formatted.
    if (type == 13 || type == 15 || type == 20 || type == 42 || type == 43 || type == 54 ||
        (type == 12 && Medium()->GetFormatDisc() != 0))
        return kSuccess;
    uint8_t last = config->lastTrack;
    // With a recorded file the open session belongs to it: only the tracks of
    // the complete sessions are taken over.
    if (hasRecordedFile) {
        const uint8_t open = toc->entries[last].session;
        // Steps back over the tracks of the open session. With track 1 in session 1, track 2 in
        // session 2 and tracks 3 and 4 in the open session 3, `last` ends at 2. If it reaches 0
        // there is no complete session and nothing is taken over.
        while (last >= 1 && toc->entries[last].session == open)
            --last;
        if (last == 0)
            return kSuccess;
    }
    const uint8_t session = toc->entries[last].session;
    // Goes from the last track down and stops at the first one of another session, so only one
    // session is taken over. Counting down with PushFront leaves the zones in ascending track
    // order.
    for (uint32_t track = last; track >= 1 && track <= last; --track) {
        const DevTrackEntry& entry = toc->entries[track];
        if (entry.session != session)
            break;
        FsVolumeZone* zone = nullptr;
        const ResultCode result = GetCompatibleZone(&entry, &zone);
        if (result != kSuccess)
            return result;
        // The list is changed directly, not through AttachZone, so the zone has to be told its
        // volume here.
        zones.PushFront(zone);
        zone->SetVolume(this);
    }
    return kSuccess;
}

// Takes zones off the front until one without ZONE_PROTECTED appears. This is enough because
// TakeOverTracks puts its zones in front of the volume's own, and it makes a second call harmless.
// A zone is detached before it is deleted, and one without ZONE_OWNED is left to its owner.
void DataVolumeBase::RemoveTakenOverZones() {
    while (FsVolumeZone* zone = GetFirstZone()) {
        if ((zone->Flags() & ZONE_PROTECTED) == 0)
            break;
        DetachZone(zone);
        if ((zone->Flags() & ZONE_OWNED) != 0)
            delete zone;
    }
}

// The entry fields a copied track brings from its track parameters.
void DataVolumeBase::SetCopiedTrackEntry(const FsVolumeZone* zone, bool discAtOnce, SessionTrack* track) const {
    const FsVolumeZoneData* data = zone->FirstData();
    if (data == nullptr)
        return;
    // The zones of a track volume hold one copy object each.
    const TrackParam& param = static_cast<const FsVolumeZoneCopy*>(data)->Param();
    // Fills in what a copied track brings along, over the defaults BuildSessionBlock has set just
    // before; it must therefore be called after them.
    memcpy(track->isrc, param.isrc, sizeof track->isrc);
    // The track's own pre-gap is used only by type 13 recorded disc-at-once. Otherwise the 150
    // sectors set by BuildSessionBlock stay.
    if (volumeType == 13 && discAtOnce)
        track->preGap = zone->PreGap();
    // The bit is cleared explicitly because BuildSessionBlock has set it for every CD track
    // beforehand.
    if (param.copyProhibited != 0)
        track->modeWord |= TRACK_COPY_PROHIBITED;
    else
        track->modeWord &= ~uint32_t{TRACK_COPY_PROHIBITED};
    if (param.recorderFlag != 0)
        track->modeWord |= TRACK_BIT17;
    // Index points are taken only for data mode 1 and a count from 1 to 98. A count outside that
    // range leaves both the points and the count in modeWord untouched, so the two agree.
    if (param.dataMode == 1 && param.indexCount >= 1 && param.indexCount <= 98) {
        for (uint32_t i = 0; i < param.indexCount; ++i)
            track->indexPoints[i] = param.indexValues[i];
        track->modeWord |= param.indexCount << TRACK_INDEX_COUNT_SHIFT;
    }
}

// Turns the zones into the list of tracks to record. Zones with ZONE_PROTECTED are left out, since
// they stand for tracks already on the disc. The block must come in zeroed. The result is the
// request; Record may still change it, for example from disc-at-once to track-at-once.
ResultCode DataVolumeBase::BuildSessionBlock(SessionBlock* block) {
    const DriveMediumType type = GetMediumType();
    const bool cd = IsCdRecordable(type);
    block->format = kSessionFormatAuto;
    block->closing = finalisation == 0 ? SESSION_LEAVE_OPEN : finalisation == 2 ? SESSION_CLOSE_SESSION
                                                                                : SESSION_CLOSE_DISC;
    // Anything that is not a CD is requested as disc-at-once (255); for a CD the medium's
    // recording option decides.
    block->discAtOnce = !cd || Medium()->GetRecOption1() != 0 ? 255 : 0;
    if (cd)
        memcpy(block->catalogue, catalogue, 14);
    const DriveConfig* config = GetMediumDiscInfo();
    const bool blank = config == nullptr || config->lastTrack == 0;
    // A first track number other than 1 can only be given to a blank disc, as on any other the
    // numbering goes on from its last track. A firstTrackLess1 of 4 yields first track 5; 0 and
    // the unset value -1 leave the field at 0.
    if (firstTrackLess1 >= 1 && blank)
        block->firstTrack = static_cast<uint8_t>(firstTrackLess1 + 1);
    uint32_t count = 0;
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone)) {
        if ((zone->Flags() & ZONE_PROTECTED) != 0)
            continue;
        // Tested before the entry is taken, so that the track array is not overrun and the count
        // still fits the eight bits of trackCount.
        if (count >= kSessionMaxTracks)
            return kInternalError;
        SessionTrack& track = block->tracks[count++];
        uint8_t mode = zone->Mode();
        if (cd) {
            track.length = 300;
            track.preGap = 150;
            track.postGap = zone->TrailingSectors();
            // Modes 1 and 34 both stand for 2048-byte data blocks, the one on CD and the other
            // elsewhere. A zone set up for the other kind of medium is translated in both branches
            // instead of refused.
            if (mode == 34)
                mode = 1;
            if (!((mode >= 1 && mode <= 13) || (mode >= 16 && mode <= 19)))
                return kMediumOrImageUnusable;
            track.SetBlockMode(mode);
            // A CD track is marked as copy prohibited unless the parameters of a copied track say
            // otherwise in the call below.
            track.modeWord |= TRACK_COPY_PROHIBITED;
            if (volumeType == 13 || volumeType == 15)
                SetCopiedTrackEntry(zone, block->discAtOnce != 0, &track);
        } else {
            track.postGap = zone->TrailingSectors();
            if (mode == 1)
                mode = 34;
            if (mode != 34)
                return kMediumOrImageUnusable;
            track.SetBlockMode(mode);
        }
    }
    block->trackCount = static_cast<uint8_t>(count);
    return kSuccess;
}

// ---- DataVolume ----------------------------------------------------------------------------

DataVolume::DataVolume() {
    dataZone = new FsVolumeZone(1, 2048, 2048, 2048, false);
}

DataVolume::~DataVolume() {
    // The placeholders of recorded files leave the data zone before it goes.
    VdrUnmount(true);
    // The file systems were created on dataZone, so they go before it. The zone itself must leave
    // the list before it is deleted.
    DestroyFileSystems();
    RemoveTakenOverZones();
    if (dataZone != nullptr) {
        DetachZone(dataZone);
        delete dataZone;
        dataZone = nullptr;
    }
}

// Always writes `*zone`; when there is no data zone the caller gets null together with the error
// 8.
ResultCode DataVolume::GetDataZone(FsVolumeZone** zone) {
    *zone = dataZone;
    return dataZone != nullptr ? 0 : 8;
}

// Checks the option record, takes over its values and then builds the empty file systems. The data
// zone is attached only after the volume set, the data mode and the base class have accepted
// theirs, because an attached zone makes the next Create answer kBusy.
ResultCode DataVolume::Create(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (dataZone == nullptr)
        return QN_OUT_OF_MEMORY();
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 12 && type != 14 && type != 21 && type != 22)
        return kBadParameter;
    const FsMask mask = RecordWord(options, VOLOPT_DATA_FS_MASK);
    if ((mask & FS_ALL) == 0) {
        ReportBadRequest("Illegal or no file system selected");
        return kBadParameter;
    }
    char16_t setId[129];
    char16_t newVolumeId[33];
    RecordText(options, VOLOPT_DATA_SET_ID, setId, 129);
    RecordText(options, VOLOPT_DATA_VOLUME_ID, newVolumeId, 33);
    // The wide record's texts must end inside their fields.
    char16_t setIdField[130];
    char16_t volumeIdField[34];
    RecordText(options, VOLOPT_DATA_SET_ID, setIdField, 130);
    RecordText(options, VOLOPT_DATA_VOLUME_ID, volumeIdField, 34);
    // Fourteen bytes are copied into fifteen zeroed ones, so the text ends with a NUL even when
    // the field is full.
    char newCatalogue[15] = {};
    memcpy(newCatalogue, static_cast<const uint8_t*>(options) + VOLOPT_DATA_CATALOGUE, 14);
    ResultCode result = SetVolumeSet(RecordWord(options, VOLOPT_DATA_SET_SIZE), RecordWord(options, VOLOPT_DATA_SEQUENCE),
                                     setIdField, 130, volumeIdField, 34, newCatalogue);
    if (result != kSuccess)
        return result;
    const uint32_t mode = RecordWord(options, VOLOPT_DATA_MODE);
    // Modes 0, 2 and 3 are kept for ChooseZoneMode. The values 4 to 8 are accepted but stored as
    // 0, which lets the disc decide the mode.
    if (mode == 0 || mode == 2 || mode == 3) {
        dataMode = mode;
    } else if (mode >= 4 && mode <= 8) {
        dataMode = 0;
    } else {
        ReportBadRequest("Illegal data mode specified for data track");
        return kBadParameter;
    }
    volumeType = static_cast<int32_t>(type);
    result = MxVolume::Create(ctx, options);
    if (result != kSuccess)
        return result;
    result = AttachZone(dataZone, nullptr);
    if (result != kSuccess)
        return result;
    SetDataPriorities();
    return CreateFileSystems(ctx, mask);
}

// Creates the file systems named in `mask` on the data zone and joins their root directories in
// one record. A bit enters fsMask only when its file system is complete. After an error the parts
// already built remain until DestroyFileSystems runs, which happens at the next call, in the
// destructor, or directly in AddSessionSub.
ResultCode DataVolume::CreateFileSystems(void* ctx, FsMask mask) {
    DestroyFileSystems();
    const char* temporary = tmpPath[0] != 0 ? tmpPath : nullptr;
    ResultCode result = kSuccess;
    if ((mask & FS_UDF) != 0) {
        udfVolume = new UdfVolume(this);
        if (udfVolume == nullptr)
            return QN_OUT_OF_MEMORY();
        result = udfVolume->Create(ctx, dataZone, temporary);
        if (result != kSuccess) {
            delete udfVolume;
            udfVolume = nullptr;
            return result;
        }
        udfFileSet = udfVolume->fileSet;
        // The file set reaches the volume's directory tree through these callbacks, so they are
        // set before any directory is attached. The ISO volume gets the same instance below.
        udfFileSet->tree = VolDirTreeCallbacks::Instance();
        result = udfFileSet->SetVolumeSet(volumeSetId, volumeSetSize, volumeSequence, true);
        if (result == kSuccess && volumeId[0] != 0)
            result = udfFileSet->SetVolumeId(volumeId);
        if (result != kSuccess)
            return result;
        fsMask |= FS_UDF;
    }
    // ISO 9660 and Joliet share one IsoVolume, so it is created for either of them. With Joliet
    // alone isoFileSet stays null, and the primary file set is then neither named nor joined to
    // the root record.
    if ((mask & (FS_ISO9660 | FS_JOLIET)) != 0) {
        isoVolume = new IsoVolume();
        if (isoVolume == nullptr)
            return QN_OUT_OF_MEMORY();
        result = isoVolume->Create(ctx, dataZone, temporary);
        if (result != kSuccess) {
            delete isoVolume;
            isoVolume = nullptr;
            return result;
        }
        isoVolume->SetDirTree(VolDirTreeCallbacks::Instance());
        if ((mask & FS_ISO9660) != 0) {
            isoFileSet = isoVolume->Primary();
            result = isoFileSet->SetVolumeSet(volumeSetId, volumeSetSize, volumeSequence, false);
            if (result == kSuccess && volumeId[0] != 0)
                result = isoFileSet->Descriptor().SetVolumeId(volumeId);
            if (result != kSuccess)
                return result;
            fsMask |= FS_ISO9660;
        }
        if ((mask & FS_JOLIET) != 0) {
            result = isoVolume->CreateSupplFileSet(ctx, ISO_FS_JOLIET, temporary);
            if (result != kSuccess)
                return result;
            jolietFileSet = isoVolume->Joliet();
            result = jolietFileSet->SetVolumeSet(volumeSetId, volumeSetSize, volumeSequence, false);
            if (result == kSuccess && volumeId[0] != 0)
                result = jolietFileSet->Descriptor().SetVolumeId(volumeId);
            if (result != kSuccess)
                return result;
            fsMask |= FS_JOLIET;
        }
    }
    // One record stands for the root in all file systems: with UDF and ISO 9660 chosen it gets its
    // `udf` and `iso` entries while `joliet` stays null.
    VolDirEntry* record = nullptr;
    result = VolFsGetNewVolDirEntry(&record);
    if (result != kSuccess)
        return result;
    if (udfFileSet != nullptr)
        result = record->AttachUdfDE(&udfFileSet->root);
    if (result == kSuccess && jolietFileSet != nullptr)
        result = record->AttachJolietDE(jolietFileSet->Root());
    if (result == kSuccess && isoFileSet != nullptr)
        result = record->AttachIsoDE(isoFileSet->Root());
    // The record is not yet in `root`, so DestroyFileSystems could not reach it. Its entries are
    // unlinked first because they belong to the file sets and must not keep a pointer to the
    // deleted record.
    if (result != kSuccess) {
        if (record->udf != nullptr)
            record->udf->volDirEntry = nullptr;
        for (IsoDirEntry* entry : {record->joliet, record->iso}) {
            if (entry != nullptr)
                entry->SetVolEntry(nullptr);
        }
        delete record;
        return result;
    }
    root = record;
    return kSuccess;
}

// May be called at any time, also on a half-built or empty volume: each part is tested and its
// pointer cleared. The file set pointers refer into the two volumes and so are cleared with them,
// and an fsMask of 0 is what AddSessionSub takes as a session not yet added.
void DataVolume::DestroyFileSystems() {
    // The root entries belong to their file sets: they leave the record, which goes first.
    if (root != nullptr) {
        if (root->udf != nullptr)
            root->udf->volDirEntry = nullptr;
        for (IsoDirEntry* entry : {root->joliet, root->iso}) {
            if (entry != nullptr)
                entry->SetVolEntry(nullptr);
        }
        delete root;
        root = nullptr;
    }
    if (isoVolume != nullptr) {
        isoVolume->Destroy();
        delete isoVolume;
        isoVolume = nullptr;
    }
    if (udfVolume != nullptr) {
        udfVolume->Destroy();
        delete udfVolume;
        udfVolume = nullptr;
    }
    isoFileSet = nullptr;
    jolietFileSet = nullptr;
    udfFileSet = nullptr;
    fsMask = 0;
}

// Picks the block mode of the data zone for the mounted medium. On a CD, recorded files come
// first, then the mode asked for at creation (2 gives 1, 3 gives 6), then the mode of the disc's
// first suitable track, and 1 if there is none. On other media the block size alone decides. The
// medium must be mounted and hasRecordedFile be up to date.
ResultCode DataVolume::ChooseZoneMode() {
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    if (config == nullptr)
        return kNotMounted;
    uint8_t mode = 1;
    if (IsCdRecordable(config->mediumType)) {
        if (hasRecordedFile) {
            mode = 1;
        } else if (dataMode == 2) {
            mode = 1;
        } else if (dataMode == 3) {
            mode = 6;
        } else if (toc != nullptr) {
            // Tracks with other block modes are passed over, and the first match wins. The second
            // bound keeps the index inside the table whatever the disc reports as its last track.
            for (uint32_t track = 1; track <= config->lastTrack && track < kTrackTableEntries; ++track) {
                const uint8_t block = toc->entries[track].blockMode;
                if (block == 1 || block == 2 || block == 3 || block == 6) {
                    mode = block;
                    break;
                }
            }
        }
    } else {
        switch (config->blockSize) {
        case 2048: mode = 34; break;
        case 512: mode = 32; break;
        case 1024: mode = 33; break;
        case 4096: mode = 35; break;
        case 8192: mode = 36; break;
        // An unknown block size gives 0, which the range test below turns into kWrongMedium.
        default: mode = 0; break;
        }
    }
    // Modes 2 and 3 are recorded as 6. A disc whose first data track has block mode 2 therefore
    // gets a zone of mode 6.
    if (mode == 2 || mode == 3)
        mode = 6;
    if (!(mode == 1 || mode == 6 || (mode >= 32 && mode <= 36))) {
        ReportText(LEVEL_ERROR, "Disc has unsupported data mode");
        return kWrongMedium;
    }
    return dataZone->AdoptZoneMode(mode);
}

// After the common checks the order matters: TakeOverTracks uses the hasRecordedFile found by
// MountDevCheck, and ChooseZoneMode the one from the second import, whose structure is kept this
// time for as long as the disc is mounted.
ResultCode DataVolume::MountDev(void* ctx, DevBase* device, DevMounts* mounts) {
    ResultCode result = MountDevCheck(ctx, device, mounts);
    if (result != kSuccess)
        return result;
    result = TakeOverTracks();
    if (result == kSuccess) {
        // A disc without recorded files, or with a damaged structure, mounts
        // all the same; the latter takes no recording.
        hasRecordedFile = VdrImportFile(ctx) == kSuccess;
        result = ChooseZoneMode();
    }
    // MountDevCheck has left the medium mounted, so a later failure must take back both the zones
    // and the mount.
    if (result != kSuccess) {
        RemoveTakenOverZones();
        (void)UnmountMedium(ctx);
    }
    return result;
}

// Refused while the volume is locked, and then nothing has been changed. Otherwise the findings
// about this disc are dropped before the base class unmounts it.
ResultCode DataVolume::UnmountDev(void* ctx) {
    const ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    // An adopted file keeps the structure that placed it.
    if (!IsAnyFileInUse()) {
        VdrUnmount(false);
        hasRecordedFile = false;
    }
    drDamaged = false;
    RemoveTakenOverZones();
    return DataVolumeBase::UnmountDev(ctx);
}

ResultCode DataVolume::WriteTracksToDisc(void*, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteTracksToDisc");
}

ResultCode DataVolume::WriteDiscToDisc(void*, DevBase*, const void*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteDiscToDisc");
}

// The lock and the medium are tested first, so their errors take precedence over the answer that
// this format has no tracks to add.
ResultCode DataVolume::AddTrack(void* ctx, uint32_t, const char*, const void*) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    return ReportNotAllowedForFormat("MxVolAddTrack");
}

// Lays out the volume for the mounted medium without writing its data; `info`, when given, goes on
// to Record for the space figures. The directories are registered first, then the files arranged,
// then the session block is laid out. It can be repeated, which GetSpaceAndTimeInfo relies on.
ResultCode DataVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    if (check) {
        // Taken-over zones are passed over, since their data is already on the disc and they are
        // not recorded again.
        for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone)) {
            if ((zone->Flags() & ZONE_PROTECTED) == 0 && zone->DataCount() == 0) {
                ReportBadRequest("Track/zone is empty and, thus, cannot be recorded");
                return kNotAllowed;
            }
        }
    }
    SessionBlockBuffer buffer;
    SessionBlock* block = buffer.get();
    if (block == nullptr)
        return QN_OUT_OF_MEMORY();
    result = BuildSessionBlock(block);
    if (result != kSuccess)
        return result;
    // The directories (and the root's own files) are ordered by the present priorities.
    const DriveMediumType type = GetMediumType();
    // Directories get the priority 0x80000000 instead of 0 when a type 18 volume is on an
    // overwritable medium or when the disc has directly recorded files.
    const bool late = (IsOverwritableMedium(type) && volumeType == 18) || hasRecordedFile;
    const uint32_t priority = late ? 0x80000000u : 0u;
    // Exactly one file system is registered as the primary one: the first present in the order
    // UDF, Joliet, ISO 9660. With UDF and ISO 9660, UDF gets true and ISO 9660 false; ISO 9660
    // alone gets true.
    bool primary = true;
    // Both the pointer and the mask bit are tested because they can differ: AddSessionSub may
    // clear the ISO 9660 bit while isoFileSet still exists.
    if (udfFileSet != nullptr && (fsMask & FS_UDF) != 0) {
        result = udfFileSet->RegisterDirectories(priority, primary);
        primary = false;
    }
    if (result == kSuccess && jolietFileSet != nullptr && (fsMask & FS_JOLIET) != 0) {
        result = jolietFileSet->RegisterDirectories(priority, primary);
        primary = false;
    }
    if (result == kSuccess && isoFileSet != nullptr && (fsMask & FS_ISO9660) != 0)
        result = isoFileSet->RegisterDirectories(priority, primary);
    if (result == kSuccess)
        result = ArrangeRegisteredFiles();
    if (result != kSuccess)
        return result;
    result = Record(ctx, block, check, info);
    if (result != kSuccess)
        return result;
    // A CD that the layout turned to track-at-once needs the standard pre-gaps.
    if (IsCdRecordable(type) && Medium()->GetRecOption1() != 0 && block->discAtOnce == 0) {
        bool changed = false;
        for (uint32_t i = 0; i < block->trackCount; ++i) {
            SessionTrack& track = block->tracks[i];
            if (track.preGap < 150 || (track.modeWord & TRACK_PREGAP_IN_DATA) != 0) {
                track.preGap = 150;
                track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
                changed = true;
            }
        }
        if (changed)
            result = Record(ctx, block, check, info);
    }
    return result;
}

// ---- DataImageVolume -------------------------------------------------------------------------

ResultCode DataImageVolume::Create(void* ctx, const void* options) {
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 13 && type != 15)
        return kBadParameter;
    if (GetFirstZone() != nullptr)
        return kBusy;
    char newCatalogue[15] = {};
    memcpy(newCatalogue, static_cast<const uint8_t*>(options) + VOLOPT_TRACK_CATALOGUE, 14);
    const ResultCode result = SetVolumeSet(1, 1, nullptr, 0, nullptr, 0, newCatalogue);
    if (result != kSuccess)
        return result;
    volumeType = static_cast<int32_t>(type);
    return MxVolume::Create(ctx, options);
}

ResultCode DataImageVolume::MountDev(void* ctx, DevBase* device, DevMounts* mounts) {
    ResultCode result = MountDevCheck(ctx, device, mounts);
    if (result != kSuccess)
        return result;
    // No zone mode is chosen here, because each track brings its own through SetZoneMode.
    result = TakeOverTracks();
    if (result != kSuccess) {
        RemoveTakenOverZones();
        (void)UnmountMedium(ctx);
    }
    return result;
}

ResultCode DataImageVolume::UnmountDev(void* ctx) {
    RemoveTakenOverZones();
    return DataVolumeBase::UnmountDev(ctx);
}

// Track 0 appends behind the last track; 1 to 99 names the place, which AddTrackObject checks
// against the tracks already there.
ResultCode DataImageVolume::AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam) {
    const ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if (track > 99) {
        ReportBadRequest("Illegal track number specified, allowed is 0-99");
        return kBadParameter;
    }
    return CreateAndAddTrack(ctx, track, path, static_cast<const TrackParam*>(trackParam));
}

// The copy object is owned here until AddTrackObject succeeds; from then on its zone has it. On
// failure AddTrackObject has detached it again, so it is deleted here exactly once.
ResultCode DataImageVolume::CreateAndAddTrack(void* ctx, uint32_t track, const char* path, const TrackParam* param) {
    FsVolumeZoneImage* copy = new FsVolumeZoneImage;
    if (copy == nullptr) {
        ReportOutOfMemory("DataImageVolume::CreateAndAddTrack()");
        return kOutOfMemory;
    }
    copy->SetFlags(ZD_OWNED);
    ResultCode result = copy->SetSource(ctx, path, param);
    if (result == kSuccess)
        result = AddTrackObject(ctx, track, copy);
    if (result != kSuccess)
        delete copy;
    return result;
}

// Wraps the copy object in a zone of its own and puts the zone at its place among the volume's
// tracks. On success the zone holds `copy`; on any failure `copy` is detached and stays with the
// caller, who must delete it.
ResultCode DataImageVolume::AddTrackObject(void* /*ctx*/, uint32_t track, FsVolumeZoneCopy* copy) {
    if (track > 99) {
        ReportBadRequest("Illegal track number specified, allowed is 0-99");
        return kBadParameter;
    }
    const uint32_t mode = copy->Param().dataMode;
    // Type 13 takes data modes 1 to 4, type 15 takes 2 and 4 to 8.
    const bool suits = volumeType == 13 ? mode >= 1 && mode <= 4 : mode == 2 || (mode >= 4 && mode <= 8);
    if (!suits) {
        ReportBadRequest("Illegal track mode for this type of volume");
        return kBadParameter;
    }
    uint32_t count = 0;
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone)) {
        if ((zone->Flags() & ZONE_PROTECTED) == 0)
            ++count;
    }
    // The first explicit track number fixes where the numbering starts. If that is track 5,
    // firstTrackLess1 becomes 4, `first` 5 and the position 1; track 6 then has position 2, while
    // track 4 and track 7 without a 6 are refused.
    if (track != 0 && firstTrackLess1 < 0)
        firstTrackLess1 = static_cast<int32_t>(track) - 1;
    const uint32_t first = firstTrackLess1 >= 0 ? static_cast<uint32_t>(firstTrackLess1) + 1 : 1;
    uint32_t position = count + 1;   // 1-based among the volume's own tracks
    if (track != 0) {
        if (track < first) {
            ReportBadRequest("Tracks must be numbered contiguously");
            return kBadParameter;
        }
        position = track - first + 1;
        if (position > count + 1) {
            ReportBadRequest("Tracks must be numbered contiguously");
            return kBadParameter;
        }
    }
    // first + count is the number the last track will have after the insertion, also when the new
    // track goes in the middle. Starting at 5 with 94 tracks gives 99 and passes; one more is
    // refused.
    if (first + count > 99) {
        ReportBadRequest("Maximum number of tracks exceeds 99");
        return kBadParameter;
    }
    FsVolumeZone* zone = new FsVolumeZone(255, 2048, 2048, 2048, true);
    if (zone == nullptr) {
        ReportOutOfMemory("DataImageVolume::AddTrack()");
        return kOutOfMemory;
    }
    ResultCode result = copy->SetZoneMode(zone);
    if (result == kSuccess)
        result = zone->AddData(copy);
    // Detaching first keeps the zone's destruction away from the copy object, which the caller
    // deletes after the error.
    if (result != kSuccess) {
        copy->Detach();
        delete zone;
        return result;
    }
    zone->SetTrackGaps(copy->Param().preGap, copy->Param().trailing);
    // The zone behind which the new track goes: the last zone before its position.
    FsVolumeZone* after = nullptr;
    uint32_t seen = 0;
    // Only the volume's own tracks are counted, but `after` also moves over taken-over zones, so a
    // track at position 1 lands behind them. For position 2 the loop stops at the second own track
    // with `after` on the first.
    for (FsVolumeZone* z = GetFirstZone(); z != nullptr; z = NextZone(z)) {
        if ((z->Flags() & ZONE_PROTECTED) == 0) {
            if (seen + 1 >= position)
                break;
            ++seen;
        }
        after = z;
    }
    // Here `after` is null because the new track comes before everything in a list that isn't
    // empty. For an empty list the null goes on to AttachZone.
    if (after == nullptr && GetFirstZone() != nullptr) {
        zones.PushFront(zone);   // in front of every track
        zone->SetVolume(this);
        return kSuccess;
    }
    result = AttachZone(zone, after);
    if (result != kSuccess) {
        copy->Detach();
        delete zone;
    }
    return result;
}

namespace {

// The library's copy descriptor: little-endian words.
uint32_t DescWord(const void* descriptor, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, static_cast<const uint8_t*>(descriptor) + offset, sizeof value);
    return value;
}

constexpr uint32_t kDescMediumType = 4;
constexpr uint32_t kDescTrackCount = 12;
constexpr uint32_t kDescLastSession = 16;
constexpr uint32_t kDescBlankOrAppendable = 20;
constexpr uint32_t kDescEndAddress = 24;
constexpr uint32_t kDescCatalogue = 28;
constexpr uint32_t kDescTracks = 44;   // 100 entries of six words: kind, state, session, number, start, word
constexpr uint32_t kDescTrackSize = 24;
// Follows directly on the track entries: 44 + 100 * 24 = 2444.
constexpr uint32_t kDescPackCount = 2444;
constexpr uint32_t kDescPacks = 2448;     // CD-Text packs of 18 bytes

// For track 1, word 2 (its session) this reads offset 44 + 24 + 8 = 76. An entry whose session is
// 0 is treated as unused by the copy.
uint32_t DescTrackWord(const void* descriptor, uint32_t track, uint32_t word) {
    return DescWord(descriptor, kDescTracks + track * kDescTrackSize + word * 4);
}

bool InList(uint32_t value, std::initializer_list<uint32_t> list) {
    for (uint32_t item : list) {
        if (item == value)
            return true;
    }
    return false;
}

}  // namespace

// Whether the mounted medium can take the disc the descriptor describes.
ResultCode DataImageVolume::CheckCopyTarget(const void* descriptor) {
    const DriveConfig* config = GetMediumDiscInfo();
    if (config == nullptr)
        return kDriveNotReady;
    const uint32_t target = config->mediumType;
    const uint32_t described = DescWord(descriptor, kDescMediumType);
    uint32_t sessions = 1;
    // The highest session number of entries 1 to 99, and at least 1 for a description that names
    // none.
    for (uint32_t n = 1; n < 100; ++n) {
        const uint32_t session = DescTrackWord(descriptor, n, 2);
        if (session > sessions)
            sessions = session;
    }
    // `fit` lists the described media a target takes in any form, `oneSession` those it takes only
    // as long as they have a single session. For target 11, a described type 11 with one session
    // goes on to the space test, and with two sessions it is refused.
    struct Row {
        std::initializer_list<uint32_t> targets;
        std::initializer_list<uint32_t> fit;
        std::initializer_list<uint32_t> oneSession;
    };
    const Row rows[] = {
        {{1, 2}, {1, 2, 3}, {}},
        {{11, 12, 18}, {4, 5, 6, 20}, {11, 18}},
        {{14, 17}, {11, 18}, {4, 5, 6, 20}},
        {{41}, {30, 31}, {4, 5, 6, 11, 18, 20, 40, 41}},
        {{51}, {40, 41}, {4, 5, 6, 11, 18, 20, 30, 31}},
    };
    bool listed = false;
    for (const Row& row : rows) {
        if (!InList(target, row.targets))
            continue;
        // The media in the table must be blank, whatever is to be copied. The overwritable ones
        // further down are in no row and so may hold data.
        if (config->lastTrack != 0)
            return kMediumUnusable;
        if (InList(described, row.fit)) {
            listed = true;
        } else if (InList(described, row.oneSession)) {
            if (sessions > 1)
                return kMediumOrImageUnusable;
            listed = true;
        }
        // An unlisted pair is not an error yet; it leaves the loop for the single-track rule
        // below.
        if (!listed)
            break;
        return config->freeBlocks >= DescWord(descriptor, kDescEndAddress) ? kSuccess : kDoesNotFit;
    }
    const bool overwritable = InList(target, {13, 15, 20, 21, 42, 43, 54});
    const bool known = overwritable || InList(target, {1, 2, 11, 12, 18, 14, 17, 41, 51});
    if (!known)
        return kMediumOrImageUnusable;
    // One track of data blocks only.
    const uint32_t kind = DescTrackWord(descriptor, 1, 0);
    if (DescWord(descriptor, kDescTrackCount) != 1 || (kind != 2 && kind != 4))
        return kMediumOrImageUnusable;
    return config->freeBlocks >= DescWord(descriptor, kDescEndAddress) ? kSuccess : kDoesNotFit;
}

ResultCode DataImageVolume::WriteTracksToDisc(void* ctx, const char* prefix, const void* copyDescriptor) {
    if (prefix == nullptr)
        return kBadPointer;
    return CopyDescribedDisc(ctx, prefix, nullptr, copyDescriptor);
}

ResultCode DataImageVolume::WriteDiscToDisc(void* ctx, DevBase* source, const void* copyDescriptor, const void*) {
    if (source == nullptr)
        return kBadPointer;
    return CopyDescribedDisc(ctx, nullptr, source, copyDescriptor);
}

// The described disc, session by session, its tracks from files named by the
// prefix or, without one, from the source drive.
ResultCode DataImageVolume::CopyDescribedDisc(void* ctx, const char* prefix, DevBase* source,
                                              const void* copyDescriptor) {
    // Both copy calls end here; a null `prefix` means the tracks come from `source`. Refusals up
    // to CheckCopyTarget return with the medium still mounted. After that there is no early
    // return: errors travel in `result`, which skips the remaining steps, and the cleanup at the
    // end puts the catalogue back and unmounts.
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    // Zones taken over at the mount count as well, so a disc with a session already on it is
    // refused here too.
    if (GetFirstZone() != nullptr) {
        ReportBadRequest("Project is not in its initial state");
        return kNotAllowed;
    }
    if (copyDescriptor == nullptr)
        return kBadPointer;
    result = CheckCopyTarget(copyDescriptor);
    if (result != kSuccess)
        return result;
    const uint32_t described = DescWord(copyDescriptor, kDescMediumType);
    const uint32_t lastSession = DescWord(copyDescriptor, kDescLastSession);
    // Set only for described media 1 to 3 with at least two sessions, when some track behind the
    // first session is not audio (kind 1).
    multiSessionCopy = 0;
    if (described >= 1 && described <= 3 && lastSession >= 2) {
        for (uint32_t n = 1; n < 100; ++n) {
            if (DescTrackWord(copyDescriptor, n, 2) > 1 && DescTrackWord(copyDescriptor, n, 0) != 1)
                multiSessionCopy = 1;
        }
    }
    // SetVolumeSet puts the described disc's catalogue number in place of the project's own, which
    // is therefore kept here and restored at the end.
    char keptCatalogue[sizeof catalogue];
    memcpy(keptCatalogue, catalogue, sizeof catalogue);
    char newCatalogue[15] = {};
    memcpy(newCatalogue, static_cast<const uint8_t*>(copyDescriptor) + kDescCatalogue, 13);
    result = SetVolumeSet(1, 1, nullptr, 0, nullptr, 0, newCatalogue);

    // Every described track's file must be there: "<prefix>NN.IMG", or ".WAV" for audio.
    using TrackName = char[1100];
    // A hundred names of 1100 characters are 110,000 bytes, so they are on the heap. The index is
    // the table's track number and entry 0 stays unused.
    TrackName* names = new (std::nothrow) TrackName[100];
    if (names == nullptr)
        result = QN_OUT_OF_MEMORY();
    // All files are opened once before anything is recorded, so a missing one is found while the
    // disc is still untouched. The names built here are used again when the tracks are added.
    for (uint32_t n = 1; result == kSuccess && n < 100; ++n) {
        names[n][0] = 0;
        if (prefix == nullptr || DescTrackWord(copyDescriptor, n, 2) == 0)
            continue;
        // The name carries the number from the description, or the entry's index when that is 0.
        // Number 7 with the prefix "copy" gives "copy07.IMG", or "copy07.WAV" for an audio track.
        const uint32_t number = DescTrackWord(copyDescriptor, n, 3) != 0 ? DescTrackWord(copyDescriptor, n, 3) : n;
        const bool audio = DescTrackWord(copyDescriptor, n, 0) == 1;
        const int length = snprintf(names[n], sizeof names[n], "%s%2.2u.%s", prefix, number % 100, audio ? "WAV" : "IMG");
        // snprintf returns the length the full name would have had, so a value of at least the
        // buffer size means it was cut off.
        if (length < 0 || static_cast<size_t>(length) >= sizeof names[n]) {
            result = kBadFileName;
            break;
        }
        DosFile* file = nullptr;
        const uint32_t opened = OpenFileExUtf8(&file, names[n], DOS_MODE_READ, 0);
        if (opened != 0) {
            ReportFileMessage(MSG_FILE_OPEN, names[n], opened);
            result = MapDosError(opened);
        } else if (DosCloseFile(file) != 0) {
            ReportFileMessage(MSG_FILE_CLOSE, names[n], 0);
            result = kFileTooShort;
        }
    }

    // Session by session, each recorded as soon as its tracks are added.
    const uint32_t sessions = lastSession != 0 ? lastSession : 1;
    const bool open = DescWord(copyDescriptor, kDescBlankOrAppendable) != 0;
    for (uint32_t session = 1; result == kSuccess && session <= sessions; ++session) {
        bool any = false;
        for (uint32_t n = 1; result == kSuccess && n < 100; ++n) {
            if (DescTrackWord(copyDescriptor, n, 2) != session)
                continue;
            if (prefix != nullptr) {
                TrackParam param;
                result = GetTrackParamFromFile(ctx, names[n], DescTrackWord(copyDescriptor, n, 0), &param);
                // In the first session the entry's index is passed, which also fixes the number of
                // the first track. Later sessions pass 0 and append, as the numbering goes on from
                // the disc.
                if (result == kSuccess)
                    result = AddTrack(ctx, session == 1 ? n : 0, names[n], &param);
            } else {
                result = AddDiscTrack(ctx, session == 1 ? n : 0, source, copyDescriptor, n);
            }
            any = true;
        }
        // A session without a single entry ends the copy without an error; sessions behind it are
        // not recorded.
        if (result != kSuccess || !any)
            break;
        // Sessions before the last are closed so that the next can follow. The last is left open
        // if the described disc was appendable, else the disc is closed. Three sessions of an
        // appendable disc give 2, 2, 0.
        const uint32_t value = session < sessions ? 2 : open ? 0 : 1;
        result = SetFinalisation(ctx, value);
        if (result == kSuccess)
            result = PrepareRecording(ctx, true, nullptr);
        // Handed over after the layout and before the writing, and only for the first session of a
        // type 13 volume.
        if (result == kSuccess && volumeType == 13 && session == 1)
            result = HandOverCdText(copyDescriptor);
        if (result == kSuccess)
            result = WriteVolume(ctx, nullptr);
        // Cleared after every session, also a failed one, so that the text does not reach the
        // lead-in of the next session or a later recording.
        if (DevBase* device = GetMediumDevice())
            device->ClearLeadInText();
        // Empties the volume so that the next session starts with its own tracks only. It runs
        // after errors too, which leaves the project in its initial state again.
        while (FsVolumeZone* zone = GetFirstZone()) {
            DetachZone(zone);
            if ((zone->Flags() & ZONE_OWNED) != 0)
                delete zone;
        }
        firstTrackLess1 = -1;
        // The medium may still be locked from the session just written; before the next one the
        // lock is lifted. After the last session this is left to the unmount.
        if (result == kSuccess && session < sessions && Medium()->IsLockedForRecording() != 0) {
            DevStatus status = 0;
            if (!Medium()->UnlockFromRecording(ctx, &status))
                result = kDriveError;
        }
    }
    delete[] names;
    memcpy(catalogue, keptCatalogue, sizeof catalogue);
    multiSessionCopy = 0;
    const ResultCode unmounted = UnmountDev(ctx);
    // An error of the copy outranks one of the unmount, which is reported only if the copy itself
    // succeeded.
    return result != kSuccess ? result : unmounted;
}

// The described disc's CD-Text goes to the device, which records it in the
// lead-in of the copy.
ResultCode DataImageVolume::HandOverCdText(const void* copyDescriptor) {
    const uint32_t count = DescWord(copyDescriptor, kDescPackCount);
    DevBase* device = GetMediumDevice();
    if (count == 0 || device == nullptr)
        return kSuccess;
    // The count comes from the descriptor, and the device reads 18 bytes for each pack from there,
    // so it is limited before the pointer is passed on.
    if (count > kCdTextMaxPacks) {
        ReportErrorText("Illegal parameter: CD-Text in copy descriptor is longer than the descriptor", 0);
        return kBadParameter;
    }
    if (!device->SetLeadInText(static_cast<const uint8_t*>(copyDescriptor) + kDescPacks, count))
        return QN_OUT_OF_MEMORY();
    return kSuccess;
}

// A track of the source drive: its kind in the description is the data mode;
// its length (the data without the gap behind it), pre-gap and ISRC are the
// copy library's.
ResultCode DataImageVolume::AddDiscTrack(void* ctx, uint32_t track, DevBase* source, const void* copyDescriptor,
                                         uint32_t n) {
    DevCopyTrackInfo info = {};
    info.length = sizeof info;
    if (source->CopyGetTrackInfo(ctx, n, &info) != 0) {
        ReportBadRequest("Track of the source disc cannot be read");
        return kDriveError;
    }
    TrackParam param = {};
    param.structLength = kTrackParamSize;
    param.valid = 1;
    param.dataMode = DescTrackWord(copyDescriptor, n, 0);
    memcpy(param.isrc, info.isrc, sizeof param.isrc);
    param.preGap = info.preGap;
    param.trackLength = info.blocks;
    param.dataSectors = info.blocks;
    // Each raw CD sector holds 2352 bytes and a stereo 16-bit frame takes 4, which makes 588
    // frames a sector: 75 sectors give 44100. The product is formed in 64 bits because it would
    // pass 32 bits from about 1.8 million sectors on.
    param.frames[2] = static_cast<uint32_t>(uint64_t{info.blocks} * 2352 / 4);
    param.channelOrder = 1;
    // The copy keeps the source track's copy permission (control bit 2).
    param.copyProhibited = (info.control & kControlCopyPermitted) != 0 ? 0 : 1;
    FsVolumeZoneDisc* copy = new FsVolumeZoneDisc;
    if (copy == nullptr) {
        ReportOutOfMemory("DataImageVolume::AddDiscTrack()");
        return kOutOfMemory;
    }
    copy->SetFlags(ZD_OWNED);
    ResultCode result = copy->SetSource(source, info.start, info.blocks, &param);
    // Ownership is as in CreateAndAddTrack: once added, the object belongs to its zone, and after
    // an error it is deleted here.
    if (result == kSuccess)
        result = AddTrackObject(ctx, track, copy);
    if (result != kSuccess)
        delete copy;
    return result;
}

// There are no directories to register and no empty zones to look for, as AddTrackObject gives
// each track zone its data when it creates it. `check` is merely passed on to Record.
ResultCode DataImageVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    SessionBlockBuffer buffer;
    if (buffer.get() == nullptr)
        return QN_OUT_OF_MEMORY();
    result = BuildSessionBlock(buffer.get());
    if (result == kSuccess)
        result = Record(ctx, buffer.get(), check, info);
    return result;
}

// ---- DataSessionVolume -----------------------------------------------------------------------

DataSessionVolume::DataSessionVolume() {
    // The default is to close the session but not the disc, so that a further session can follow.
    // WriteToDisc replaces it with its own value; WriteToImage uses it as it stands.
    finalisation = 2;
}

// Attaches the data zone but creates no file systems: which ones are needed is known only from the
// disc, in AddSessionSub. Until then fsMask is 0 and PrepareRecording refuses.
ResultCode DataSessionVolume::Create(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (dataZone == nullptr)
        return QN_OUT_OF_MEMORY();
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 17 && type != 18)
        return kBadParameter;
    sessionNumber = RecordWord(options, VOLOPT_SESSION_NUMBER);
    dvdExtension = RecordWord(options, VOLOPT_SESSION_DVD_FLAG);
    volumeType = static_cast<int32_t>(type);
    ResultCode result = MxVolume::Create(ctx, options);
    if (result != kSuccess)
        return result;
    result = AttachZone(dataZone, nullptr);
    if (result != kSuccess)
        return result;
    SetDataPriorities();
    return kSuccess;
}

// Either takes the disc as one area to extend in place (wholeDisc, on overwritable media) or takes
// over the tracks and checks the session to continue from. Nothing is imported yet; sessionStart
// and sessionLength are kept for AddSessionSub.
ResultCode DataSessionVolume::MountDev(void* ctx, DevBase* device, DevMounts* mounts) {
    ResultCode result = MountDevCheck(ctx, device, mounts);
    if (result != kSuccess)
        return result;
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    if (IsOverwritableMedium(config->mediumType)) {
        if (config->lastSession > 1) {
            (void)UnmountMedium(ctx);
            return kWrongMedium;
        }
        wholeDisc = true;
        // The disc's one session: what the import reads and the files stay in.
        const uint32_t first = config->firstTrack != 0 && config->firstTrack < kTrackTableEntries ? config->firstTrack : 1;
        sessionStart = toc != nullptr && config->lastTrack != 0 ? toc->entries[first].start : 0;
        sessionLength = toc != nullptr && config->lastTrack != 0 ? toc->entries[first].length : 0;
    } else {
        result = TakeOverTracks();
    }
    if (result == kSuccess && !wholeDisc && toc != nullptr) {
        // The reference session must exist and begin with a data track.
        const uint32_t reference = sessionNumber != 0 ? sessionNumber : config->lastSession - 1u;
        const DevTrackEntry* first = nullptr;
        for (uint32_t track = 1; track <= config->lastTrack && track < kTrackTableEntries; ++track) {
            if (toc->entries[track].session == reference) {
                first = &toc->entries[track];
                break;
            }
        }
        if (first == nullptr) {
            ReportBadRequest("Addressed session does not exist");
            result = kNotAllowed;
        } else {
            const uint8_t mode = first->blockMode;
            // The modes ChooseZoneMode can work with: the CD data modes 1, 2, 3 and 6, and 32 to
            // 36 for the block sizes from 512 to 8192 bytes.
            if (!(mode == 1 || mode == 2 || mode == 3 || mode == 6 || (mode >= 32 && mode <= 36))) {
                ReportBadRequest("First track in reference session is not a data track");
                result = kNotAllowed;
            }
        }
    }
    if (result == kSuccess)
        result = ChooseZoneMode();
    if (result != kSuccess) {
        RemoveTakenOverZones();
        // wholeDisc may have been set above and must not outlast the failed mount, as the next
        // disc may be a sequential one.
        wholeDisc = false;
        (void)UnmountMedium(ctx);
    }
    return result;
}

ResultCode DataSessionVolume::UnmountDev(void* ctx) {
    // The file systems were read from this disc, so they go with it, including files added since.
    // If the base refuses because the volume is locked, they stay.
    const ResultCode result = DataVolume::UnmountDev(ctx);
    if (result == kSuccess) {
        DestroyFileSystems();
        wholeDisc = false;
    }
    return result;
}

// Takes the file systems of the disc's session (or, in whole-disc mode, of
// the data zone itself) into the volume, so that files can be added,
// replaced and deleted before the next session is recorded.
ResultCode DataSessionVolume::AddSessionSub(void* ctx, uint32_t, const char16_t*, const char16_t*, uint32_t,
                                            uint32_t) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    // A non-zero mask means file systems are present already; importing again would discard what
    // has been added to them.
    if (fsMask != 0) {
        ReportBadRequest("Session has already been added");
        return kNotAllowed;
    }
    const DriveConfig* config = GetMediumDiscInfo();
    if (config == nullptr || (config->contentBits & FS_ALL) == 0) {
        ReportText(LEVEL_ERROR, "Session doesn't contain a supported file set");
        return kWrongMedium;
    }
    // Only the file systems found on the disc are created, so the next session carries the same
    // ones.
    const FsMask disc = config->contentBits & FS_ALL;
    result = CreateFileSystems(ctx, disc);
    if (result == kSuccess) {
        if (wholeDisc) {
            // The data zone has to cover the recorded area before the import, since in whole-disc
            // mode the structures are read through the zone itself.
            dataZone->SetStart(sessionStart);
            dataZone->SetLength(sessionLength);
            result = ImportFromZone(ctx, dataZone, disc);
        } else {
            uint32_t session = sessionNumber;
            // With directly recorded files the last session is theirs and holds no volume
            // structure to import, so the one before it is named explicitly.
            if (session == 0 && hasRecordedFile && config->lastSession >= 2)
                session = config->lastSession - 1u;
            result = ImportSession(ctx, session, disc);
        }
    }
    VolDirEntry* top = RootEntry();
    if (result == kSuccess && top != nullptr && top->iso != nullptr && top->joliet != nullptr &&
        top->JolietDir()->FirstChild() != nullptr && top->IsoDir()->FirstChild() == nullptr) {
        // A disc whose primary tree is empty beside a full Joliet tree keeps Joliet only.
        top->DetachIsoDE(top->iso);
        // The file set itself remains; clearing the bit is what keeps PrepareRecording from
        // registering its directories.
        fsMask &= ~FS_ISO9660;
    }
    // Looks for the two directories in the imported root, unless the creation options allowed the
    // extension through dvdExtension. Only directories count; a file of that name does no harm.
    if (result == kSuccess && wholeDisc && dvdExtension == 0 && top != nullptr) {
        for (const char16_t* name : {u"VIDEO_TS", u"AUDIO_TS"}) {
            VolDirEntry* found = nullptr;
            if (VolFsResolveName(ctx, name, fsMask, top, &found) == kSuccess && found != nullptr &&
                found->IsDirectory()) {
                ReportText(LEVEL_ERROR, "DVD Audio/Video volumes cannot be extended");
                result = kWrongMedium;
                break;
            }
        }
    }
    // Brings fsMask back to 0, so that AddSessionSub can be called again and PrepareRecording goes
    // on refusing.
    if (result != kSuccess) {
        DestroyFileSystems();
        return result;
    }
    SyncVolumeIds();
    return kSuccess;
}

ResultCode DataSessionVolume::DirectRecDeleteFile(void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecDeleteFile");
}

ResultCode DataSessionVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (fsMask == 0) {
        ReportBadRequest("Session has not been added yet");
        return kNotAllowed;
    }
    return DataVolume::PrepareRecording(ctx, check, info);
}

// Adds a file whose data the program makes itself, so its source description has attributes and
// times but no host path. `file` belongs to this call from the start and is deleted on every early
// return, so the caller must not touch it after an error.
ResultCode DataVolume::AddMadeFile(void* ctx, DataContainer* file, VolDirEntry* directory, const char16_t* name) {
    Owned<DataContainer> owned(file);
    // A null `file` is answered as out of memory, which lets a caller pass the result of an
    // allocation without testing it.
    if (!owned)
        return QN_OUT_OF_MEMORY();
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    info.Attributes = DOS_ATTR_NORMAL;
    const uint64_t now = CsGetSystemTimeAsFileTime();
    info.CreationTime = info.LastAccessTime = info.LastWriteTime = now;
    ResultCode result = owned->SetInfo(nullptr, &info);
    if (result != kSuccess)
        return result;
    auto names = MakeOwned<VolFsObjectName>();
    if (!names)
        return QN_OUT_OF_MEMORY();
    result = VolFsInitObjectName(ctx, name, names.get());
    if (result != kSuccess)
        return result;
    // Release gives the container up to VolFsAddFile. ADD_ACTION_FAIL is the action passed for a
    // name that is already taken in the directory.
    return VolFsAddFile(ctx, nullptr, owned.Release(), DOS_ATTR_NORMAL, directory, fsMask, ADD_ACTION_FAIL, 0,
                        names.get());
}
