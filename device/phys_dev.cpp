/*
 * Operates a physical disc drive through the function table that Drives() returns. Open obtains
 * the handle and, while stale is set, loads the configuration, track table and speed list that
 * later calls rely on; several operations set stale again so that the next Open reloads them.
 * Recording runs from LockForRecording through the write calls to UnlockFromRecording. Incremental
 * writing (incTrackOpen, incDataWritten) and sequential writing (sequentialWriting) share the
 * handle and shut each other out. Library failures pass through Fail, which turns the handle's
 * last error into the caller's status.
 */
#include "device/phys_dev.h"

#include <cstring>

#include "base/report.h"
#include "device/dev_list.h"

namespace {

const DriveLibrary& Lib() {
    return Drives();
}

// The key is byte 1 of the status and the code is byte 0: 0x0E1D gives key 14 and code 0x1D.
uint32_t SenseKey(DevStatus status) {
    return (status >> 8) & 0xFFu;
}

uint32_t SenseCode(DevStatus status) {
    return status & 0xFFu;
}

// Media on which whole tracks are written with DevSetParam and DevWrite.
bool TakesWholeTracks(DriveMediumType medium) {
    // These are the codes that the medium table marks as Sequential. Nothing ties the two lists
    // together, so a new sequential code has to be added to both.
    switch (medium) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 19: case 41:
        return true;
    default:
        return false;
    }
}

// Media erased by overwriting instead of the drive's erase command.
bool ErasedByOverwriting(DriveMediumType medium) {
    // This set differs from IsOverwritableMedium: code 15 is left to the drive's erase command,
    // while 33 appears only here.
    switch (medium) {
    case 13: case 20: case 33: case 43: case 54:
        return true;
    default:
        return false;
    }
}

// The block form of a whole-track write for a block mode, 0 when there is none.
uint8_t BlockFormOf(uint8_t mode) {
    switch (mode) {
    case 1: case 4: case 7: case 11:
        return 1;
    case 2: case 3: case 5: case 6: case 8: case 12:
        return 2;
    default:
        // Modes 32 to 36 are their own block form. Any other mode, such as 0 or 9, gives 0, and
        // WrTrack then refuses the track.
        return mode >= 32 && mode <= 36 ? mode : 0;
    }
}

// Leaves a record that holds nothing but its own length. It is used at construction, in Close and
// when an incremental track closes, so that a callback does not outlast the track it was set for.
void ClearCallback(DevIncCallback* record) {
    memset(static_cast<void*>(record), 0, sizeof *record);
    record->length = sizeof *record;
}

// What the 64-bit seeks return on failure, both the library's and those of this class. Zero cannot
// serve, because it is a valid position.
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

}  // namespace

// Looks the drive up in the device list but does not open it. For an address that is not listed
// the object still exists, with a null descriptor; Open then fails with DEV_UNKNOWN_DRIVE and
// MakeCopyOfObject with DEV_NO_DEVICE.
PhysDev::PhysDev(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun) {
    ClearCallback(&callback_);
    const int32_t index = PhysDevInit::FindDev(task, hostAdapter, target, lun);
    DriveDescriptor* entry = PhysDevInit::GetDevEntry(index);
    const int32_t copyNumber = PhysDevInit::GetCopyNumber(index);
    if (entry == nullptr || copyNumber == kNoCopyNumber) {
        Reset();
        deviceKind = DEV_KIND_NONE;
        driveIndex = -1;
        descriptor = nullptr;
        return;
    }
    driveIndex = index;
    descriptor = entry;
    copyDriveNumber = static_cast<uint32_t>(copyNumber);
    deviceKind = DEV_KIND_DRIVE;
}

PhysDev::~PhysDev() {
    Close(nullptr, nullptr);
    ResetDrive();
}

// Forgets the handle without closing it at the drive. That suits a failed DevReOpen, which leaves
// no handle to close; where one is still open, Close has to run first, as in the destructor.
void PhysDev::ResetDrive() {
    // The reset closes the copy session (once).
    Reset();
    handle_ = kNoDriveHandle;
}

// Returns false in every case, so that callers can write "return Fail(status)". It asks for the
// error of handle_, so it must run before handle_ is dropped and before another library call can
// replace the error.
bool PhysDev::Fail(DevStatus* status, bool report) {
    const DevStatus value = PhysDevInit::GetError(handle_, report);
    // A failure the library left without a status must not read as success.
    SetStatus(status, value != 0 ? value : DEV_FAILURE);
    return false;
}

// Unlike Open, this does not reload stale records when a handle exists. Methods that read config,
// trackTable or speedList therefore call Open instead.
bool PhysDev::EnsureOpen(void* task, DevStatus* status) {
    return handle_ != kNoDriveHandle || Open(task, status);
}

bool PhysDev::SelectWriteSpeed(void* task, DevStatus* status) {
    if (stale != 0) {
        // The speed list of stale records may belong to another medium.
        ReportInternalError("Inconsistency detected in DevBase::ApplyWriteSpeed()");
        SetStatus(status, DEV_INTERNAL);
        return false;
    }
    DevStatus result = 0;
    if (ApplyWriteSpeed(task, &result))
        return true;
    // ApplyWriteSpeed may fail and leave result at 0, which callers would take for success, so
    // DEV_INTERNAL stands in.
    SetStatus(status, result != 0 ? result : DEV_INTERNAL);
    return false;
}

// Trades the recording handle for a shared one. The lock flag is cleared before the result is
// known, since the lock is over either way. On failure the object ends up closed, and the error is
// fetched before ResetDrive forgets the handle it belongs to.
bool PhysDev::ReopenShared(void* task, DevStatus* status) {
    const DriveHandle reopened = Lib().DevReOpen(task, handle_, 0);
    lockedForRecording = 0;
    if (reopened == kNoDriveHandle) {
        Fail(status);
        ResetDrive();
        return false;
    }
    handle_ = reopened;
    SetStatus(status, 0);
    return true;
}

// The copy is a new object for the same address that takes over only the recording options listed
// below. Handle, lock and open tracks stay with this object, and the copy opens the drive for
// itself when first used. The caller owns the result.
DevBase* PhysDev::MakeCopyOfObject(void* task, DevStatus* status) {
    if (descriptor == nullptr) {
        SetStatus(status, DEV_NO_DEVICE);
        return nullptr;
    }
    auto* copy = new PhysDev(task, descriptor->hostAdapter, descriptor->target, descriptor->lun);
    if (copy == nullptr) {
        SetStatus(status, QN_DEVICE_OUT_OF_MEMORY());
        return nullptr;
    }
    copy->recOption1 = recOption1;
    copy->bufferUnderrunProtection = bufferUnderrunProtection;
    copy->recOption3 = recOption3;
    copy->recOption4 = recOption4;
    copy->SetFormatDisc(GetFormatDisc());
    copy->SetAddrOption(GetAddrOption());
    copy->bookType = bookType;
    SetStatus(status, 0);
    return copy;
}

bool PhysDev::Close(void* task, DevStatus* status) {
    CopyClose(task);
    copyOpen = 0;
    bool ok = true;
    DevStatus result = 0;
    if (handle_ != kNoDriveHandle) {
        // The incremental track has to be closed while the handle is still valid.
        if (incTrackOpen != 0)
            Lib().DevIncCloseTrack(task, handle_);
        if (Lib().DevClose(task, handle_) != 0) {
            ok = Fail(&result);
        }
    }
    // The object ends up closed even when DevClose failed; the failure survives only in the
    // status. A second Close then finds no handle and makes no library call for it.
    Reset();
    handle_ = kNoDriveHandle;
    ClearCallback(&callback_);
    SetStatus(status, result);
    return ok;
}

// Works in two stages: it obtains a handle if there is none, then loads the drive's records if
// they are stale. With an open handle and fresh records it touches nothing, so methods can call it
// freely at their start.
bool PhysDev::Open(void* task, DevStatus* status) {
    const DriveLibrary& lib = Lib();
    if (handle_ == kNoDriveHandle) {
        ResetDrive();
        if (descriptor == nullptr) {
            SetStatus(status, DEV_UNKNOWN_DRIVE);
            return false;
        }
        DriveAddress address = {};
        if (lib.DevMapScsiAddr(task, descriptor->hostAdapter, descriptor->target, descriptor->lun, &address) != 0)
            return Fail(status);
        const DriveHandle opened = lib.DevOpen(task, &address, 0);
        if (opened == kNoDriveHandle)
            return Fail(status);
        handle_ = opened;
    }
    if (stale != 0) {
        config = lib.DevGetConf(task, handle_);
        // A first failure is tolerated: the configuration is asked for once more before Open gives
        // up.
        if (config == nullptr)
            config = lib.DevGetConf(task, handle_);
        // Each record is fetched only if the one before it arrived, so a null speedList stands for
        // a failure anywhere in the chain, and no later call has replaced the error that Fail
        // reads. As stale stays set, the next Open loads all of them again.
        confCache = config != nullptr ? lib.DevGetConfCache(task, handle_) : nullptr;
        trackTable = confCache != nullptr ? lib.DevGetToc(task, handle_) : nullptr;
        speedList = trackTable != nullptr ? lib.DevGetSpeedEx(task, handle_) : nullptr;
        if (speedList == nullptr)
            return Fail(status);
        if (addressKnown == 0) {
            // Only the first three bytes carry the address; the rest keep 0xFF.
            memset(driveAddress, 0xFF, sizeof driveAddress);
            driveAddress[0] = descriptor->hostAdapter;
            driveAddress[1] = descriptor->target;
            driveAddress[2] = descriptor->lun;
            addressKnown = 1;
        }
        UpdateUnderrunFlags();
        stale = 0;
    }
    SetStatus(status, 0);
    return true;
}

// Selects the volume named by the loaded configuration, which is why it needs Open and not
// EnsureOpen. It is also called after a track has been closed, to select that volume again.
bool PhysDev::SelectVolume(void* task, DevStatus* status) {
    if (!Open(task, status))
        return false;
    if (Lib().DevSelectVolume(task, handle_, config->volumeSelect[0], config->volumeSelect[1],
                              config->volumeSelectWord) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::SelectVolumeEx(void* task, uint32_t volume, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    // Only the low byte counts. A volume of 0x102 passes 1 and 2 to the library; 0x100 has a low
    // byte of 0 and passes 0 and 0, just as volume 0 does.
    const uint8_t selected = static_cast<uint8_t>(volume & 0xFF);
    if (Lib().DevSelectVolume(task, handle_, selected != 0 ? 1 : 0, selected, 0) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

// The caller's record goes to the library as it is, whereas SetIoParms fills in the length of its
// own record.
bool PhysDev::GetIoParms(void* task, DevIoParms* parms, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    if (Lib().DevGetDevIoParms(task, handle_, parms) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::SetIoParms(void* task, const DevIoParms* parms, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    DevIoParms drive = {};
    drive.length = sizeof drive;
    if (Lib().DevGetDevIoParms(task, handle_, &drive) != 0)
        return Fail(status);
    // Starting from the drive's current values keeps the fields that are not set here. The first
    // word is replaced, but the second only gains bits: 0x1 at the drive and 0x4 from the caller
    // give 0x5, so no bit can be cleared this way.
    drive.word1 = parms->word1;
    drive.word2 |= parms->word2;
    if (Lib().DevSetDevIoParms(task, handle_, &drive) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::ReadDefects(void* task, DevDefects* defects, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    // Wipes the caller's record before the call, so anything put into it beforehand is lost.
    memset(defects, 0, sizeof *defects);
    defects->length = sizeof *defects;
    if (Lib().DevIncReadDefects(task, handle_, defects) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::GetCapacity(void* task, uint32_t* capacity, DevStatus* status) {
    // The capacity pointer must be valid even on failure, when it receives kNoAddress.
    if (!Open(task, status)) {
        *capacity = kNoAddress;
        return false;
    }
    *capacity = config->endAddress;
    return true;
}

bool PhysDev::Selftest(void* task, DevStatus* status) {
    if (!Open(task, status))
        return false;
    if ((config->capabilities & CAPABILITY_SELFTEST) == 0) {
        // Not a passed test: the drive has none.
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    if (Lib().DevSelftest(task, handle_) != 0) {
        // After a failed test the records are no longer relied on, and the next Open reads them
        // again.
        stale = 1;
        return Fail(status);
    }
    SetStatus(status, 0);
    return true;
}

bool PhysDev::SetSpeed(void* task, uint32_t speed, uint8_t flag, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    if (Lib().DevSetSpeed(task, handle_, speed, flag) != 0)
        return Fail(status);
    // The list is read back after the change because the speed now in force is taken from the
    // drive's answer, not from the value requested.
    speedList = Lib().DevGetSpeedEx(task, handle_);
    if (speedList == nullptr)
        return Fail(status);
    // The current index is checked against both the reported count and the size of the array
    // before it is used. An index outside either gives kNoAddress, meaning that no speed is known.
    writeSpeed = speedList->current < speedList->count && speedList->current < kSpeedListEntries
                     ? speedList->entries[speedList->current].speed
                     : kNoAddress;
    SetStatus(status, 0);
    return true;
}

bool PhysDev::SetSpeedEx(void* task, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    if (Lib().DevSetSpeedEx(task, handle_, entry, word) != 0)
        return Fail(status);
    // Reads the list back as SetSpeed does, so that writeSpeed follows what the drive reports and
    // not the entry passed in.
    speedList = Lib().DevGetSpeedEx(task, handle_);
    if (speedList == nullptr)
        return Fail(status);
    writeSpeed = speedList->current < speedList->count && speedList->current < kSpeedListEntries
                     ? speedList->entries[speedList->current].speed
                     : kNoAddress;
    SetStatus(status, 0);
    return true;
}

bool PhysDev::ReadBody(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool print,
                       bool report) {
    if (!EnsureOpen(task, status))
        return false;
    uint32_t count = 0;
    const uint32_t failed = Lib().DevRead(task, handle_, request, &count);
    // The count is handed over before success is checked, so after a failed read the caller still
    // learns how many blocks the library reported.
    if (blocksRead != nullptr)
        *blocksRead = count;
    if (failed == 0) {
        SetStatus(status, 0);
        return true;
    }
    // The error goes into a local first, because status may be null while the key and code are
    // still needed below. Fail is told not to report, since printing is decided separately here.
    DevStatus result = 0;
    Fail(&result, false);
    SetStatus(status, result);
    if (print) {
        const uint32_t key = SenseKey(result);
        const uint32_t code = SenseCode(result);
        // A message is held back only for these errors, and only when the caller both takes the
        // status and passes report. For example, 0x0563 has key 5 and code 0x63: with report it
        // stays silent, without report it is printed. Key 8 qualifies with any code.
        const bool expected = key == 8 || (key == 14 && code == 0x1D) || (key == 5 && code == 0x63);
        if (!(status != nullptr && report && expected))
            Lib().DevPrintErrorMessage(task, handle_);
    }
    return false;
}

bool PhysDev::Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool report) {
    return ReadBody(task, request, blocksRead, status, true, report);
}

bool PhysDev::ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) {
    return ReadBody(task, request, blocksRead, status, false, false);
}

// Gets the handle reopened for recording and applies the write speed; calling it again while
// locked only applies the speed once more. Open comes first because SelectWriteSpeed refuses stale
// records.
bool PhysDev::LockForRecording(void* task, DevStatus* status) {
    if (!Open(task, status))
        return false;
    if (lockedForRecording == 0) {
        const DriveHandle reopened = Lib().DevReOpen(task, handle_, 1);
        if (reopened == kNoDriveHandle) {
            Fail(status);
            ResetDrive();
            return false;
        }
        handle_ = reopened;
        lockedForRecording = 1;
    }
    DevStatus failure = 0;
    if (!SelectWriteSpeed(task, &failure)) {
        // Without a valid speed the lock is given up again. The speed error is kept apart in
        // failure, so that the outcome of reopening cannot hide it.
        ReopenShared(task, nullptr);
        SetStatus(status, failure);
        return false;
    }
    SetStatus(status, 0);
    return true;
}

// Closes whatever track is still open, then returns to the shared handle. A failure on the way
// does not stop the later steps, so giving up the lock is attempted in any case. Without a lock it
// succeeds and does nothing.
bool PhysDev::UnlockFromRecording(void* task, DevStatus* status) {
    if (lockedForRecording == 0) {
        SetStatus(status, 0);
        return true;
    }
    DevStatus failure = 0;
    if (sequentialWriting != 0) {
        // A track left open would be reported as a finished recording.
        if (Lib().DevCloseTrack(task, handle_, 0) != 0)
            Fail(&failure);
        sequentialWriting = 0;
    }
    if (incTrackOpen != 0) {
        IncCloseTrack(task, nullptr);
        SelectVolume(task, nullptr);
    }
    DevStatus reopenFailure = 0;
    // An earlier failure to close the sequential track takes precedence over a failure to reopen.
    if (!ReopenShared(task, &reopenFailure) && failure == 0)
        failure = reopenFailure;
    SetStatus(status, failure);
    return failure == 0;
}

// Only one incremental track can be open at a time, and none while sequential writing is under
// way. The two refusals differ: DEV_NOT_SUPPORTED for a second track, DEV_BUSY for sequential
// writing.
bool PhysDev::IncOpenTrack(void* task, uint8_t track, DevStatus* status) {
    if (incTrackOpen != 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (sequentialWriting != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (!EnsureOpen(task, status))
        return false;
    if (Lib().DevIncOpenTrack(task, handle_, track) != 0)
        return Fail(status);
    incTrackOpen = 1;
    SetStatus(status, 0);
    return true;
}

// Refreshes incParams_ from the drive and returns a pointer to that member, so the next call
// overwrites what the pointer shows. The other incremental methods also use it to check that a
// track is open.
DevIncParams* PhysDev::IncGetParam(void* task, DevStatus* status) {
    if (incTrackOpen == 0 || handle_ == kNoDriveHandle) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return nullptr;
    }
    memset(&incParams_, 0, sizeof incParams_);
    incParams_.length = sizeof incParams_;
    if (Lib().DevIncGetParam(task, handle_, &incParams_) != 0) {
        stale = 1;
        Fail(status);
        return nullptr;
    }
    // Modes 3 and 6 are reported as 2, so callers and IncFormatTrack see a single value for all
    // three.
    if (incParams_.blockMode == 3 || incParams_.blockMode == 6)
        incParams_.blockMode = 2;
    SetStatus(status, 0);
    return &incParams_;
}

bool PhysDev::IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) {
    const DevIncParams* params = IncGetParam(task, status);
    if (params == nullptr)
        return false;
    DevIncFormatRequest request = {};
    request.length = sizeof request;
    // Type 0xFF is the one that IncFormat accepts without the recording lock.
    request.type = 0xFF;
    request.blockMode = params->blockMode;
    request.blockCount = params->trackLength;
    request.packetSize = params->packetSize;
    request.writeParams = writeParams;
    return IncFormat(task, &request, status);
}

// Stores a copy of the record, or an empty one for null. The library gets it only when IncWrBegin
// prepares the first write, which is why a change is refused once data has been written.
bool PhysDev::IncSetCallback(void* task, const DevIncCallback* record, DevStatus* status) {
    if (IncGetParam(task, status) == nullptr)
        return false;
    if (incDataWritten != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (record != nullptr)
        memcpy(static_cast<void*>(&callback_), record, sizeof callback_);
    else
        ClearCallback(&callback_);
    SetStatus(status, 0);
    return true;
}

// Needs an open incremental track with nothing written to it yet. Every type below 0xFF also needs
// the recording lock.
bool PhysDev::IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) {
    if (IncGetParam(task, status) == nullptr)
        return false;
    if (incDataWritten != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (lockedForRecording == 0 && request->type < 0xFF) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (!SelectWriteSpeed(task, status))
        return false;
    if (Lib().DevIncFormat(task, handle_, request) != 0) {
        stale = 1;
        return Fail(status);
    }
    SetStatus(status, 0);
    return true;
}

// Prepares the drive before the first write to a track: callback, underrun protection, then write
// speed. It does not set incDataWritten itself; IncWrite and IncSeek do that once they succeed.
// Until then each call repeats the preparation, and afterwards it returns at once.
bool PhysDev::IncWrBegin(void* task, DevStatus* status) {
    if (incDataWritten != 0) {
        SetStatus(status, 0);
        return true;
    }
    if (lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (IncGetParam(task, status) == nullptr)
        return false;
    if (Lib().DevIncRegisterCbFunc(task, handle_, &callback_) != 0)
        return Fail(status);
    if (UnderrunProtectionApplies() && Lib().DevSetBurFree(task, handle_, 1) != 0)
        return Fail(status);
    if (!SelectWriteSpeed(task, status))
        return false;
    SetStatus(status, 0);
    return true;
}

uint32_t PhysDev::IncWrite(void* task, uint32_t* address, const void* data, uint32_t count, DevStatus* status) {
    if (!IncWrBegin(task, status))
        return 0xFFFFFFFFu;
    uint32_t written = 0;
    if (data != nullptr) {
        written = Lib().DevIncWrite(task, handle_, data, count, address);
        if (written == 0xFFFFFFFFu) {
            Fail(status);
            return 0xFFFFFFFFu;
        }
    } else {
        // Null data means skipping ahead instead of writing. The result is the distance actually
        // moved: from 4096 with a count of 2048 the position becomes 6144, and 2048 is returned.
        const uint64_t from = Lib().DevIncLSeekEx(task, handle_, 0, DRIVE_SEEK_CURRENT, address);
        const uint64_t to = from == kAllOnes64 ? kAllOnes64
                                               : Lib().DevIncLSeekEx(task, handle_, count, DRIVE_SEEK_CURRENT, address);
        if (to == kAllOnes64) {
            Fail(status);
            return 0xFFFFFFFFu;
        }
        written = static_cast<uint32_t>(to - from);
    }
    incDataWritten = 1;
    SetStatus(status, 0);
    return written;
}

uint64_t PhysDev::IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) {
    if (!IncWrBegin(task, status))
        return kAllOnes64;
    // Callers give positions from the start of the disc, while the library counts from the start
    // of the track. With trackStart 1000 and blocks of 2048 bytes the base is 2048000, so position
    // 2050048 becomes a seek to 2048, and the base is added back to the result. The product is
    // formed in 64 bits because a high start block would overflow 32. The values come from the
    // IncGetParam call made before the first write.
    const uint64_t base = uint64_t{incParams_.trackStart} * incParams_.blockSize;
    if (position < base) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return kAllOnes64;
    }
    const uint64_t reached =
        Lib().DevIncLSeekEx(task, handle_, static_cast<int64_t>(position - base), DRIVE_SEEK_SET, address);
    if (reached == kAllOnes64) {
        Fail(status);
        return kAllOnes64;
    }
    incDataWritten = 1;
    SetStatus(status, 0);
    return reached + base;
}

// Moves to the end without setting incDataWritten, so the next write goes through the preparation
// again.
bool PhysDev::IncSeekEnd(void* task, uint32_t* address, DevStatus* status) {
    if (!IncWrBegin(task, status))
        return false;
    if (Lib().DevIncLSeekEx(task, handle_, 0, DRIVE_SEEK_END, address) == kAllOnes64)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::IncFlush(void* task, uint32_t mode, DevStatus* status) {
    if (!IncWrBegin(task, status))
        return false;
    if (Lib().DevIncFlush(task, handle_, mode) != 0) {
        // After a failed flush, as after mode 2, the track counts as having no data under way. The
        // next write is prepared from the start, and IncFormat and IncSetCallback are allowed
        // again.
        incDataWritten = 0;
        return Fail(status);
    }
    if (mode == 2)
        incDataWritten = 0;
    SetStatus(status, 0);
    return true;
}

bool PhysDev::IncCloseTrack(void* task, DevStatus* status) {
    if (incTrackOpen == 0) {
        SetStatus(status, 0);
        return true;
    }
    bool ok = true;
    DevStatus result = 0;
    if (Lib().DevIncCloseTrack(task, handle_) != 0) {
        stale = 1;
        ok = Fail(&result);
    }
    // The track counts as closed even if the library failed, so that a new one can be opened. In
    // that case stale makes the next Open read the disc's state again.
    incTrackOpen = 0;
    incDataWritten = 0;
    ClearCallback(&callback_);
    SetStatus(status, result);
    return ok;
}

// Writes a complete reserved track in one call: parameters, data, close. It does not set
// sequentialWriting, because no track is left open for later calls.
bool PhysDev::WrTrack(void* task, uint8_t track, const void* data, uint32_t count, DevStatus* status) {
    if (incTrackOpen != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (!Open(task, status))
        return false;
    // The track number is checked against the table size as well as the disc's range. Both uses of
    // the entry depend on inRange: the block form is looked up only when it holds, and the test
    // below stops at !inRange before it reads the state.
    const bool inRange = track >= config->firstTrack && track <= config->lastTrack && track < kTrackTableEntries;
    const uint8_t form = inRange ? BlockFormOf(trackTable->entries[track].blockMode) : 0;
    if (!inRange || trackTable->entries[track].state != TRACK_RESERVED || data == nullptr || count == 0 ||
        !TakesWholeTracks(config->mediumType) || form == 0 || config->blockSize == 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (UnderrunProtectionApplies() && Lib().DevSetBurFree(task, handle_, 1) != 0)
        return Fail(status);
    if (!SelectWriteSpeed(task, status))
        return false;

    DevTrackParams params = {};
    params.track = track;
    params.blockForm = form;
    // Rounds up so that a partly filled last block is counted: 5000 bytes in blocks of 2048 give
    // 3. The sum is formed in 64 bits because a count near 4 GiB would overflow 32.
    params.blocks = static_cast<uint32_t>((uint64_t{count} + config->blockSize - 1) / config->blockSize);
    params.word16 = 150;
    if (Lib().DevSetParam(task, handle_, &params) != 0)
        return Fail(status);
    bool ok = true;
    DevStatus result = 0;
    // A short write is a failure too, not just an error return.
    if (Lib().DevWrite(task, handle_, data, count) != count)
        ok = Fail(&result);
    // The track is closed even after a failed write. A failure to close is reported only if the
    // write succeeded, so the first error is the one the caller sees.
    if (Lib().DevCloseTrack(task, handle_, 1) != 0 && ok)
        ok = Fail(&result);
    SelectVolume(task, nullptr);
    SetStatus(status, result);
    return ok;
}

bool PhysDev::Erase(void* task, uint32_t type, uint32_t parameter, DevStatus* status) {
    if (lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (!Open(task, status))
        return false;
    bool ok = false;
    if (ErasedByOverwriting(config->mediumType)) {
        ok = EraseByOverwriting(task, type, parameter, status);
    } else if (SelectWriteSpeed(task, status)) {
        // Fail fills in the status and returns false, so ok is true only when the library
        // succeeded.
        ok = Lib().DevErase(task, handle_, type, parameter) == 0 || Fail(status);
        if (ok)
            SetStatus(status, 0);
    }
    // Set whatever the outcome, since even a failed erase may have changed the disc and the loaded
    // records would no longer match it.
    stale = 1;
    return ok;
}

bool PhysDev::FinaliseSession(void* task, uint8_t type, uint8_t secondType, const char* text, DevStatus* status) {
    if (lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (!EnsureOpen(task, status))
        return false;
    bool ok = false;
    if (SelectWriteSpeed(task, status)) {
        DevFinaliseRequest request = {};
        request.type = type;
        // With recOption4 set, a second type of 0 becomes 3; any other value from the caller is
        // kept.
        request.secondType = secondType == 0 && recOption4 != 0 ? 3 : secondType;
        if (text != nullptr && text[0] != 0) {
            // Copies at most as many characters as the field holds. A text that fills it exactly
            // has no terminator, while a shorter one is followed by the zeros of the cleared
            // request.
            size_t length = 0;
            while (length < sizeof request.text && text[length] != 0)
                ++length;
            memcpy(request.text, text, length);
        } else {
            request.noText = 1;
        }
        ok = Lib().DevFinaliseSession(task, handle_, &request) == 0 || Fail(status);
        if (ok)
            SetStatus(status, 0);
    }
    // The session layout may have changed even on failure, so the next Open reloads the tables.
    stale = 1;
    return ok;
}

// The lead-in data must be set under the lock and before any sequential write or seek; once either
// kind of writing has begun the call is refused.
bool PhysDev::WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) {
    if (lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (sequentialWriting != 0 || incTrackOpen != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (!EnsureOpen(task, status))
        return false;
    if (Lib().DevSetSessionLiaRw(task, handle_, leadIn) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

// The gate in front of every sequential write call. It requires the lock and no open incremental
// track, and it leaves the write speed to LockForRecording. The callers set sequentialWriting
// after their first successful write or seek; from then on it returns at once.
bool PhysDev::WrPrepare(void* task, DevStatus* status) {
    if (sequentialWriting != 0) {
        SetStatus(status, 0);
        return true;
    }
    if (lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    if (incTrackOpen != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (!Open(task, status))
        return false;
    if (UnderrunProtectionApplies() && Lib().DevSetBurFree(task, handle_, bufferUnderrunProtection) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::WrCloseTrack(void* task, DevStatus* status) {
    if (!WrPrepare(task, status))
        return false;
    // Nothing has been written or positioned yet, so there is no track to close and the call
    // succeeds.
    if (sequentialWriting == 0)
        return true;
    if (Lib().DevCloseTrack(task, handle_, 0) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

uint32_t PhysDev::WrData(void* task, const void* data, uint32_t count, DevStatus* status) {
    if (!WrPrepare(task, status))
        return 0xFFFFFFFFu;
    uint32_t written = 0;
    if (data != nullptr) {
        written = Lib().DevWrite(task, handle_, data, count);
        if (written == 0xFFFFFFFFu) {
            Fail(status);
            return 0xFFFFFFFFu;
        }
    } else {
        // As in IncWrite, null data moves the position forward by count and returns the distance
        // moved.
        const uint64_t from = Lib().DevLSeekEx(task, handle_, 0, DRIVE_SEEK_CURRENT);
        const uint64_t to =
            from == kAllOnes64 ? kAllOnes64 : Lib().DevLSeekEx(task, handle_, count, DRIVE_SEEK_CURRENT);
        if (to == kAllOnes64) {
            Fail(status);
            return 0xFFFFFFFFu;
        }
        written = static_cast<uint32_t>(to - from);
    }
    // From here on IncOpenTrack refuses, and UnlockFromRecording knows that it has a track to
    // close.
    sequentialWriting = 1;
    SetStatus(status, 0);
    return written;
}

uint64_t PhysDev::WrSeek(void* task, uint64_t position, DevStatus* status) {
    if (!WrPrepare(task, status))
        return kAllOnes64;
    // The position goes to the library unchanged, without the track base that IncSeek subtracts.
    const uint64_t reached = Lib().DevLSeekEx(task, handle_, static_cast<int64_t>(position), DRIVE_SEEK_SET);
    if (reached == kAllOnes64) {
        Fail(status);
        return kAllOnes64;
    }
    sequentialWriting = 1;
    SetStatus(status, 0);
    return reached;
}

bool PhysDev::WrSeekEnd(void* task, DevStatus* status) {
    if (!WrPrepare(task, status))
        return false;
    if (Lib().DevLSeekEx(task, handle_, 0, DRIVE_SEEK_END) == kAllOnes64)
        return Fail(status);
    // Seeking to the end already counts as sequential writing, unlike IncSeekEnd on the
    // incremental side.
    sequentialWriting = 1;
    SetStatus(status, 0);
    return true;
}

bool PhysDev::WrEnd(void* task, DevStatus* status) {
    if (!WrPrepare(task, status))
        return false;
    // The last argument is the flag itself: 1 when data was written or a seek was made, 0 when
    // nothing happened.
    if (Lib().DevCloseTrack(task, handle_, sequentialWriting) != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

// Common body of GetDmdi and SetDmdi: both fill in the same request, and set only chooses which
// library function receives it.
bool PhysDev::Dmdi(bool set, void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address,
                   uint32_t second, DevStatus* status) {
    if (!EnsureOpen(task, status))
        return false;
    DevDmdiRequest request = {};
    request.code = code;
    request.address = address;
    request.second = second;
    request.buffer = buffer;
    request.length = length;
    const uint32_t failed = set ? Lib().DevSetDmdi(task, handle_, &request) : Lib().DevGetDmdi(task, handle_, &request);
    if (failed != 0)
        return Fail(status);
    SetStatus(status, 0);
    return true;
}

bool PhysDev::GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                      DevStatus* status) {
    return Dmdi(false, task, code, buffer, length, address, second, status);
}

bool PhysDev::SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                      DevStatus* status) {
    return Dmdi(true, task, code, buffer, length, address, second, status);
}

// Returns the status as its value, with 0 for success. Since Fail does not leave a zero status, a
// library failure cannot be mistaken for success.
DevStatus PhysDev::SetSession(void* task, SessionBlock* block) {
    DevStatus result = 0;
    if (!EnsureOpen(task, &result))
        return result;
    if (Lib().DevSetSession(task, handle_, block, 0) != 0)
        Fail(&result);
    return result;
}

DevStatus PhysDev::GetSession(void* task, SessionBlock* block) {
    DevStatus result = 0;
    if (!EnsureOpen(task, &result))
        return result;
    if (Lib().DevGetSessionEx(task, handle_, block) != 0)
        Fail(&result);
    return result;
}
