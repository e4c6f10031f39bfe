/*
 * Puts a table of scripted functions in place of the drive library, so code under test talks to
 * drives that exist only in memory. A call made through the table finds the living
 * ScriptedDriveLibrary by a global pointer, is usually logged with its arguments, and asks the
 * failure script whether it must fail; only on success does it change the ScriptedDrive. Handles
 * are numbers mapped to drives, and failures of drive calls leave a last status that the status
 * functions read back. Log, script, handles and drives share one recursive mutex. The library
 * object must exist before the first call through the table and outlive the last one.
 */
#include "support/scripted_drive.h"

#include <cstdio>
#include <cstring>

#include "api/dev_handle.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// The table holds plain functions with no context argument, so this pointer is their only way to
// the library object. Libraries may nest: the newest one is current until it is destroyed.
ScriptedDriveLibrary* g_current = nullptr;

// What both seek functions return on failure, since a position has no separate error channel.
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// Logs only whether a pointer was given, so expected arguments do not depend on where a buffer
// happens to lie.
uint64_t Ptr(const void* pointer) {
    return pointer != nullptr ? 1 : 0;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Needs a living ScriptedDriveLibrary; the pointer is not checked.
ScriptedDriveLibrary& Lib() {
    return *g_current;
}

// A Drv or Dev call on a handle: recorded, then failed when scripted or when
// the handle is not one of the library's.
uint32_t Enter(const char* function, void* task, DriveHandle handle, std::vector<uint64_t> args,
               ScriptedDrive** drive) {
    ScriptedDriveLibrary& lib = Lib();
    // The handle goes in front of the caller's arguments, so in the log they start at index 1. A
    // DevRead of 2 blocks at address 16 with flags 0 is logged as {handle, 16, 2, 0}.
    args.insert(args.begin(), handle);
    // Logged before the outcome is known, so calls that fail, even on an unknown handle, count in
    // CountOf and Sequence too.
    lib.Record(function, std::move(args), task);
    *drive = lib.DriveOf(handle);
    // An unknown handle returns before FailureOf is asked, so it does not use up a scripted
    // failure.
    if (*drive == nullptr) {
        lib.SetLastStatus(handle, DEV_NO_DEVICE);
        return DEV_NO_DEVICE;
    }
    // On a scripted failure the drive pointer is already set. DevClose relies on this to tell a
    // failed close from an unknown handle.
    const uint32_t failure = lib.FailureOf(function);
    if (failure != 0)
        lib.SetLastStatus(handle, failure);
    return failure;
}

// ---- driver access library -------------------------------------------------------------

uint32_t DrvSetDefaultTimeout(void* task, uint32_t timeout, uint32_t second) {
    // Held over both Record and FailureOf, so log and script move together when several threads
    // call. Both lock the mutex again, which is why it has to be recursive.
    Lock lock(Lib().mutex);
    Lib().Record("DrvSetDefaultTimeout", {timeout, second}, task);
    return Lib().FailureOf("DrvSetDefaultTimeout");
}

uint32_t DrvGetIOParmsEx(void* task, DrvIoParms* parms) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvGetIOParmsEx", {parms != nullptr ? parms->length : 0}, task);
    const uint32_t failure = Lib().FailureOf("DrvGetIOParmsEx");
    if (failure == 0)
        parms->word = Lib().drvIoWord;
    return failure;
}

// The word belongs to the library as a whole, not to a drive. A failed call leaves the old value
// for DrvGetIOParmsEx to return.
uint32_t DrvSetIOParmsEx(void* task, const DrvIoParms* parms) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvSetIOParmsEx", {parms->length, parms->word}, task);
    const uint32_t failure = Lib().FailureOf("DrvSetIOParmsEx");
    if (failure == 0)
        Lib().drvIoWord = parms->word;
    return failure;
}

uint32_t DrvGetDevDescList(void* task, uint32_t first, uint32_t max, uint32_t size, void* table, uint32_t* count) {
    Lock lock(Lib().mutex);
    ScriptedDriveLibrary& lib = Lib();
    lib.Record("DrvGetDevDescList", {first, max, size}, task);
    const uint32_t failure = lib.FailureOf("DrvGetDevDescList");
    if (failure != 0)
        return failure;
    // Entries are packed at a stride of the caller's size, starting with drive number first. With
    // 3 drives, first 1 and max 8, two entries are filled. The size is also the number of bytes
    // copied, so it must not exceed that of a DriveDescriptor.
    uint32_t filled = 0;
    for (size_t i = first; i < lib.DriveCount() && filled < max; ++i, ++filled)
        memcpy(static_cast<uint8_t*>(table) + size_t{size} * filled, &lib.Drive(i).descriptor, size);
    *count = filled + lib.overReported;
    return 0;
}

uint32_t DrvReScan(void* task) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvReScan", {}, task);
    return Lib().FailureOf("DrvReScan");
}

// The needed size is 20 whatever the outcome, and the caller's buffer is left untouched.
uint32_t DrvGetSecurityDesc(void* task, const DriveAddress* address, void*, uint32_t size, uint32_t* needed) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvGetSecurityDesc", {address->hostAdapter, address->target, address->lun, size}, task);
    *needed = 20;
    return Lib().FailureOf("DrvGetSecurityDesc");
}

uint32_t DrvSetSecurityDesc(void* task, const DriveAddress* address, const void*, uint32_t size) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvSetSecurityDesc", {address->hostAdapter, address->target, address->lun, size}, task);
    return Lib().FailureOf("DrvSetSecurityDesc");
}

uint32_t DrvSetAccessToken(void* task, void* token) {
    Lock lock(Lib().mutex);
    // The token is logged by value, not as 0 or 1 like other pointers, so a test can check which
    // token was passed.
    Lib().Record("DrvSetAccessToken", {reinterpret_cast<uintptr_t>(token)}, task);
    return Lib().FailureOf("DrvSetAccessToken");
}

// Does not ask the script, so it succeeds even when a failure is queued under its name. Status
// 0x0524 gives "scripted status 0x524".
uint32_t DrvGetErrorText(void* task, uint32_t driveClass, DevStatus status, char* text, uint32_t size) {
    Lock lock(Lib().mutex);
    Lib().Record("DrvGetErrorText", {driveClass, status}, task);
    snprintf(text, size, "scripted status 0x%X", static_cast<unsigned>(status));
    return 0;
}

// ---- drive command library ---------------------------------------------------------------

uint32_t DevGetIOParmsEx(void* task, DevIoParms* parms) {
    // These are the library-wide settings, which read as zero on success whatever DevSetIOParmsEx
    // was given; that call is only logged. The settings of one drive go through DevGetDevIoParms
    // and DevSetDevIoParms.
    Lock lock(Lib().mutex);
    Lib().Record("DevGetIOParmsEx", {parms->length}, task);
    const uint32_t failure = Lib().FailureOf("DevGetIOParmsEx");
    if (failure == 0)
        parms->word1 = parms->word2 = 0;
    return failure;
}

uint32_t DevSetIOParmsEx(void* task, const DevIoParms* parms) {
    Lock lock(Lib().mutex);
    Lib().Record("DevSetIOParmsEx", {parms->length, parms->word1, parms->word2}, task);
    return Lib().FailureOf("DevSetIOParmsEx");
}

uint32_t DevMapScsiAddr(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun, DriveAddress* address) {
    Lock lock(Lib().mutex);
    ScriptedDriveLibrary& lib = Lib();
    lib.Record("DevMapScsiAddr", {hostAdapter, target, lun}, task);
    // The script is asked first here, so a queued failure is used up and wins even when no drive
    // has this address. DevControl and DevOpen do it the other way round.
    uint32_t failure = lib.FailureOf("DevMapScsiAddr");
    if (failure == 0 && lib.DriveAt(hostAdapter, target, lun) == nullptr)
        failure = DEV_UNKNOWN_DRIVE;
    if (failure != 0) {
        // There is no handle yet at this point, so the status is filed under kNoDriveHandle, where
        // a caller can ask for it.
        lib.SetLastStatus(kNoDriveHandle, failure);
        return failure;
    }
    // Whatever the record holds besides the three fields set below reads as 0xFF bytes, not as
    // zeros that could pass for real values.
    memset(address, 0xFF, sizeof *address);
    address->hostAdapter = hostAdapter;
    address->target = target;
    address->lun = lun;
    return 0;
}

uint32_t DevControl(void* task, const DriveAddress* address, DevControlRequest* request) {
    Lock lock(Lib().mutex);
    ScriptedDriveLibrary& lib = Lib();
    lib.Record("DevControl", {address->hostAdapter, address->target, address->lun, request->length, request->code},
               task);
    ScriptedDrive* drive = lib.DriveAt(address->hostAdapter, address->target, address->lun);
    // Filled in before the failure is decided, so a scripted failure still delivers the drive's
    // result.
    request->result = drive != nullptr ? drive->controlResult : 0;
    const uint32_t failure = drive == nullptr ? DEV_UNKNOWN_DRIVE : lib.FailureOf("DevControl");
    if (failure != 0)
        lib.SetLastStatus(kNoDriveHandle, failure);
    return failure;
}

DriveHandle DevOpen(void* task, const DriveAddress* address, uint32_t flags) {
    Lock lock(Lib().mutex);
    ScriptedDriveLibrary& lib = Lib();
    lib.Record("DevOpen", {address->hostAdapter, address->target, address->lun, flags}, task);
    ScriptedDrive* drive = lib.DriveAt(address->hostAdapter, address->target, address->lun);
    // With no drive at the address the script is not asked, and a queued failure waits for the
    // next call that finds one.
    const uint32_t failure = drive == nullptr ? DEV_UNKNOWN_DRIVE : lib.FailureOf("DevOpen");
    if (failure != 0) {
        lib.SetLastStatus(kNoDriveHandle, failure);
        return kNoDriveHandle;
    }
    // The flag belongs to the drive, not to the handle: opening a drive a second time clears it
    // for the first handle as well.
    drive->exclusive = false;
    return lib.NewHandle(drive);
}

DriveHandle DevReOpen(void* task, DriveHandle handle, uint32_t exclusive) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    if (Enter("DevReOpen", task, handle, {exclusive}, &drive) != 0)
        return kNoDriveHandle;
    // On success the old handle dies and the caller must go on with the returned one. On failure
    // the function has already returned, and the old handle remains valid.
    Lib().ForgetHandle(handle);
    drive->exclusive = exclusive != 0;
    return Lib().NewHandle(drive);
}

uint32_t DevClose(void* task, DriveHandle handle) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevClose", task, handle, {}, &drive);
    // The handle goes away even when the close is scripted to fail, so a second close of it gets
    // DEV_NO_DEVICE.
    if (drive != nullptr)
        Lib().ForgetHandle(handle);
    return failure;
}

// This call is not logged, so asking for a status does not disturb the sequence a test compares. A
// failure scripted for it is returned but does not replace the last status.
uint32_t DevGetStatusEx(void* /*task*/, DriveHandle handle, DriveStatusRecord* record) {
    Lock lock(Lib().mutex);
    ScriptedDriveLibrary& lib = Lib();
    const uint32_t failure = lib.FailureOf("DevGetStatusEx");
    if (failure != 0)
        return failure;
    memset(record, 0, sizeof *record);
    record->length = sizeof *record;
    // Successful calls do not reset the stored status, so this is the latest failure, however many
    // calls have passed since.
    record->status = lib.LastStatus(handle);
    if (record->status != 0)
        snprintf(record->text, sizeof record->text, "scripted failure 0x%X", static_cast<unsigned>(record->status));
    return 0;
}

// Shared body of the calls that return a record by pointer. The caller gets a pointer into the
// drive itself, not a copy, so it sees later changes such as those of DevErase. Callers must name
// Record explicitly, because a lambda is not converted to a function pointer while template
// arguments are being deduced.
template <typename Record>
Record* RecordCall(const char* function, void* task, DriveHandle handle, Record* (*pick)(ScriptedDrive*)) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    if (Enter(function, task, handle, {}, &drive) != 0)
        return nullptr;
    return pick(drive);
}

DriveConfig* DevGetConf(void* task, DriveHandle handle) {
    return RecordCall<DriveConfig>("DevGetConf", task, handle, [](ScriptedDrive* d) { return &d->config; });
}

DriveConfCache* DevGetConfCache(void* task, DriveHandle handle) {
    return RecordCall<DriveConfCache>("DevGetConfCache", task, handle,
                                      [](ScriptedDrive* d) { return reinterpret_cast<DriveConfCache*>(d->cache); });
}

DevTrackTable* DevGetToc(void* task, DriveHandle handle) {
    return RecordCall<DevTrackTable>("DevGetToc", task, handle, [](ScriptedDrive* d) { return &d->toc; });
}

DevSpeedList* DevGetSpeedEx(void* task, DriveHandle handle) {
    return RecordCall<DevSpeedList>("DevGetSpeedEx", task, handle, [](ScriptedDrive* d) { return &d->speeds; });
}

uint32_t DevSelectVolume(void* task, DriveHandle handle, uint8_t select1, uint8_t select2, uint32_t word) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevSelectVolume", task, handle, {select1, select2, word}, &drive);
}

// On success the whole record is replaced, including the length the caller had filled in; the log
// keeps the caller's length.
uint32_t DevGetDevIoParms(void* task, DriveHandle handle, DevIoParms* parms) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevGetDevIoParms", task, handle, {parms->length}, &drive);
    if (failure == 0)
        *parms = drive->io;
    return failure;
}

uint32_t DevSetDevIoParms(void* task, DriveHandle handle, const DevIoParms* parms) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure =
        Enter("DevSetDevIoParms", task, handle, {parms->length, parms->word1, parms->word2}, &drive);
    if (failure == 0)
        drive->io = *parms;
    return failure;
}

uint32_t DevIncReadDefects(void* task, DriveHandle handle, DevDefects* defects) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevIncReadDefects", task, handle, {defects->length}, &drive);
    if (failure == 0) {
        defects->count1 = drive->defects[0];
        defects->count2 = drive->defects[1];
    }
    return failure;
}

uint32_t DevSelftest(void* task, DriveHandle handle) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevSelftest", task, handle, {}, &drive);
}

uint32_t DevSetSpeed(void* task, DriveHandle handle, uint32_t speed, uint8_t flag) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevSetSpeed", task, handle, {speed, flag}, &drive);
    // Only the simulation flag takes effect. The speed is logged, but the current entry of the
    // speed list stays where it is, unlike in DevSetSpeedEx.
    if (failure == 0)
        drive->config.simulation = flag;
    return failure;
}

uint32_t DevSetSpeedEx(void* task, DriveHandle handle, const DevSpeedEntry* entry, uint32_t word) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    // The argument list has two shapes: {handle, 0, word} for a null entry and {handle, 1, speed,
    // three words, word} otherwise. The word is last in both.
    std::vector<uint64_t> args = {Ptr(entry)};
    if (entry != nullptr)
        args.insert(args.end(), {entry->speed, entry->words[0], entry->words[1], entry->words[2]});
    args.push_back(word);
    const uint32_t failure = Enter("DevSetSpeedEx", task, handle, args, &drive);
    if (failure != 0)
        return failure;
    drive->config.simulation = word;
    if (entry != nullptr) {
        // Makes the entry with the requested speed current: 2000 in the list {4000, 2000, 1000}
        // gives index 1. An unknown speed changes nothing, and among equal speeds the last one
        // wins. The second bound is needed because SetSpeeds stores the full list size even when
        // the list is longer than the array.
        for (uint32_t i = 0; i < drive->speeds.count && i < kSpeedListEntries; ++i) {
            if (drive->speeds.entries[i].speed == entry->speed)
                drive->speeds.current = i;
        }
    }
    return 0;
}

uint32_t DevRead(void* task, DriveHandle handle, DevReadRequest* request, uint32_t* count) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure =
        Enter("DevRead", task, handle, {request->address, request->count, request->flags}, &drive);
    *count = failure == 0 ? request->count : 0;
    // The buffer must hold count times the block size, so 16 blocks of 2048 bytes need 32768. The
    // fill is a constant pattern and does not reflect earlier writes. With a block size of 0
    // nothing is filled, yet the count is still reported.
    if (failure == 0 && request->buffer != nullptr && drive->config.blockSize != 0)
        memset(request->buffer, 0x5A, size_t{request->count} * drive->config.blockSize);
    return failure;
}

void DevPrintErrorMessage(void* task, DriveHandle handle) {
    Lock lock(Lib().mutex);
    Lib().Record("DevPrintErrorMessage", {handle}, task);
    char text[64];
    // The text is built from the stored status, so it names the failure that a preceding call left
    // for this handle.
    snprintf(text, sizeof text, "scripted failure 0x%X", static_cast<unsigned>(Lib().LastStatus(handle)));
    MsgPrint(LEVEL_ERROR, MSG_DRIVE_FAILURE, 1, text);
}

uint32_t DevCloseTrack(void* task, DriveHandle handle, uint32_t flag) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevCloseTrack", task, handle, {flag}, &drive);
}

uint32_t DevIncOpenTrack(void* task, DriveHandle handle, uint8_t track) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevIncOpenTrack", task, handle, {track}, &drive);
    // Opening a track starts its incremental position at 0 again; the sequential position used by
    // DevWrite is separate.
    if (failure == 0)
        drive->incrementalPosition = 0;
    return failure;
}

uint32_t DevIncGetParam(void* task, DriveHandle handle, DevIncParams* params) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevIncGetParam", task, handle, {params->length}, &drive);
    // A copy, unlike the records handed out by RecordCall: changes the caller makes to it do not
    // reach the drive.
    if (failure == 0)
        *params = drive->inc;
    return failure;
}

uint32_t DevIncFormat(void* task, DriveHandle handle, const DevIncFormatRequest* request) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevIncFormat", task, handle,
                 {request->length, request->type, request->blockMode, request->blockCount, request->packetSize,
                  request->writeParams},
                 &drive);
}

// Only the record's length is logged. The callback is not kept, so no later call here runs it.
uint32_t DevIncRegisterCbFunc(void* task, DriveHandle handle, const DevIncCallback* record) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevIncRegisterCbFunc", task, handle, {record->length}, &drive);
}

uint32_t DevSetBurFree(void* task, DriveHandle handle, uint32_t on) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevSetBurFree", task, handle, {on}, &drive);
}

uint32_t DevIncWrite(void* task, DriveHandle handle, const void* data, uint32_t count, uint32_t* address) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    // The address is read for the log alone and is not advanced for the caller; a null pointer is
    // logged as kNoAddress.
    if (Enter("DevIncWrite", task, handle, {Ptr(data), count, address != nullptr ? *address : kNoAddress}, &drive) != 0)
        return 0xFFFFFFFFu;
    // A successful write takes the full count, so partial writes do not occur. A failed one leaves
    // the position alone.
    drive->incrementalPosition += count;
    return count;
}

// A mode that is neither set nor current counts from the end. Negative offsets work through
// unsigned wraparound: from position 4096 an offset of -2048 in current mode gives 2048. The
// result is not clamped to the end.
uint64_t Seek(uint64_t* position, int64_t offset, uint32_t mode, uint64_t end) {
    const uint64_t base = mode == DRIVE_SEEK_SET ? 0 : mode == DRIVE_SEEK_CURRENT ? *position : end;
    *position = base + static_cast<uint64_t>(offset);
    return *position;
}

uint64_t DevIncLSeekEx(void* task, DriveHandle handle, int64_t offset, uint32_t mode, uint32_t* /*address*/) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    if (Enter("DevIncLSeekEx", task, handle, {static_cast<uint64_t>(offset), mode}, &drive) != 0)
        return kAllOnes64;
    // The end is a byte position, blocks times block size. One factor is widened first, because
    // from 2097152 blocks of 2048 bytes on the product no longer fits in 32 bits.
    return Seek(&drive->incrementalPosition, offset, mode, uint64_t{drive->inc.trackLength} * drive->inc.blockSize);
}

uint32_t DevIncFlush(void* task, DriveHandle handle, uint32_t mode) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevIncFlush", task, handle, {mode}, &drive);
}

uint32_t DevIncCloseTrack(void* task, DriveHandle handle) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevIncCloseTrack", task, handle, {}, &drive);
}

uint32_t DevSetParam(void* task, DriveHandle handle, const DevTrackParams* params) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevSetParam", task, handle, {params->track, params->blockForm, params->blocks, params->word16},
                 &drive);
}

uint32_t DevWrite(void* task, DriveHandle handle, const void* data, uint32_t count) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    if (Enter("DevWrite", task, handle, {Ptr(data), count}, &drive) != 0)
        return 0xFFFFFFFFu;
    // Counts on its own position, which only DevWrite and DevLSeekEx move.
    drive->sequentialPosition += count;
    return count;
}

// A long command of the drive: its progress bar, step by step; cancelling ends it.
uint32_t RunWithProgress(void* task, DriveHandle handle, ScriptedDrive* drive, uint32_t barKind, const char* text) {
    // The bar's total is 100 per step, so 3 steps make a total of 300. With 0 steps the loop does
    // not run and the command succeeds at once.
    const uint32_t steps = drive->progressSteps;
    DriveProgress progress(task, barKind, text, steps * 100);
    for (uint32_t i = 0; i < steps; ++i) {
        if (!progress.Advance(100)) {
            // The mutex is taken only to store the status. Callers release it before they come
            // here, so other threads can use the library while the bar is running.
            Lock lock(Lib().mutex);
            Lib().SetLastStatus(handle, DEV_CANCELLED);
            return DEV_CANCELLED;
        }
    }
    return 0;
}

uint32_t DevErase(void* task, DriveHandle handle, uint32_t type, uint32_t parameter) {
    ScriptedDrive* drive = nullptr;
    {
        // The inner scope ends the lock before the progress bar starts. Otherwise other threads
        // would wait for the whole erase.
        Lock lock(Lib().mutex);
        const uint32_t failure = Enter("DevErase", task, handle, {type, parameter}, &drive);
        if (failure != 0)
            return failure;
    }
    const uint32_t cancelled = RunWithProgress(task, handle, drive, DRIVE_BAR_ERASE, "Erasing disc");
    if (cancelled != 0)
        return cancelled;
    // The configuration changes only after the bar has run to its end, so a failed or cancelled
    // erase leaves the disc as it was.
    Lock lock(Lib().mutex);
    drive->config.discState = 0;
    drive->config.lastTrack = 0;
    drive->config.contentBits = 0;
    drive->config.blankOrAppendable = 1;
    return 0;
}

uint32_t DevFinaliseSession(void* task, DriveHandle handle, const DevFinaliseRequest* request) {
    ScriptedDrive* drive = nullptr;
    {
        Lock lock(Lib().mutex);
        ScriptedDriveLibrary& lib = Lib();
        // Enter has no way to pass a text to Record, so its steps are repeated here. The handle is
        // put first by hand to keep the argument order of the other calls.
        std::vector<uint64_t> args = {handle, request->type, request->secondType, request->noText};
        // At most 15 characters are read, so a text that fills its field without a terminator is
        // not read beyond that.
        lib.Record("DevFinaliseSession", args, task, std::string(request->text, strnlen(request->text, 15)));
        drive = lib.DriveOf(handle);
        // Same order as in Enter: an unknown handle does not use up a scripted failure.
        uint32_t failure = drive == nullptr ? DEV_NO_DEVICE : lib.FailureOf("DevFinaliseSession");
        if (failure != 0) {
            lib.SetLastStatus(handle, failure);
            return failure;
        }
    }
    const uint32_t cancelled = RunWithProgress(task, handle, drive, DRIVE_BAR_FINALISE, "Finalising disc");
    if (cancelled != 0)
        return cancelled;
    Lock lock(Lib().mutex);
    drive->config.blankOrAppendable = 0;
    // Clears this one bit and keeps the rest of the status. The cast is there because the
    // operators work in int.
    drive->config.discStatus = static_cast<uint8_t>(drive->config.discStatus & ~DISC_APPENDABLE);
    return 0;
}

uint32_t DevSetSessionLiaRw(void* task, DriveHandle handle, const void* leadIn) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    return Enter("DevSetSessionLiaRw", task, handle, {Ptr(leadIn)}, &drive);
}

uint64_t DevLSeekEx(void* task, DriveHandle handle, int64_t offset, uint32_t mode) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    if (Enter("DevLSeekEx", task, handle, {static_cast<uint64_t>(offset), mode}, &drive) != 0)
        return kAllOnes64;
    // The end is counted with a fixed 2048 bytes per block, not with the configured block size.
    // The 200000 blocks set by SetMedium put it at 409600000.
    return Seek(&drive->sequentialPosition, offset, mode, uint64_t{drive->config.endAddress} * 2048);
}

uint32_t Dmdi(bool set, void* task, DriveHandle handle, DevDmdiRequest* request) {
    const char* function = set ? "DevSetDmdi" : "DevGetDmdi";
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    uint32_t failure = Enter(function, task, handle,
                             {request->code, request->address, request->second, request->length}, &drive);
    // Set requests end here: they are logged and can be scripted to fail, but do not change what a
    // get returns.
    if (failure != 0 || set)
        return failure;
    // The request code alone selects the answer; address and second word are logged but play no
    // part in the choice.
    const auto answer = drive->dmdi.find(request->code);
    if (answer == drive->dmdi.end()) {
        // Enter has already succeeded, so the status has to be stored here for DevGetStatusEx to
        // find it. It equals the default dmdiFailure of ScriptedDevice.
        Lib().SetLastStatus(handle, 0x0524);
        return 0x0524;
    }
    // The buffer is cleared first, so a short answer is padded with zeros and a long one is cut.
    // For a length of 8, a 4-byte answer leaves the last 4 bytes zero, and a 20-byte answer gives
    // its first 8.
    memset(request->buffer, 0, request->length);
    memcpy(request->buffer, answer->second.data(),
           answer->second.size() < request->length ? answer->second.size() : request->length);
    return 0;
}

uint32_t DevGetDmdi(void* task, DriveHandle handle, DevDmdiRequest* request) {
    return Dmdi(false, task, handle, request);
}

uint32_t DevSetDmdi(void* task, DriveHandle handle, DevDmdiRequest* request) {
    return Dmdi(true, task, handle, request);
}

uint32_t DevSetSession(void* task, DriveHandle handle, const SessionBlock* block, uint32_t flags) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevSetSession", task, handle, {block->trackCount, flags}, &drive);
    // The accepted block is kept whole, and DevGetSessionEx returns it. Until the first successful
    // call that one returns the defaults set by AddDrive.
    if (failure == 0)
        drive->session = *block;
    return failure;
}

uint32_t DevGetSessionEx(void* task, DriveHandle handle, SessionBlock* block) {
    Lock lock(Lib().mutex);
    ScriptedDrive* drive = nullptr;
    const uint32_t failure = Enter("DevGetSessionEx", task, handle, {}, &drive);
    if (failure == 0)
        *block = drive->session;
    return failure;
}

// ---- disc copy library ----------------------------------------------------------------------

bool CopyAnswer(const char* function, void* task, uint32_t* status, std::vector<uint64_t> args) {
    Lock lock(Lib().mutex);
    Lib().Record(function, std::move(args), task);
    const uint32_t code = Lib().FailureOf(function);
    *status = code;
    return code == 0;
}

bool CopyUpdateDevDrvInfo(void* task, uint32_t* status) {
    return CopyAnswer("CopyUpdateDevDrvInfo", task, status, {});
}

bool CopyGetDevInfoEx(void* task, uint32_t* status, CopyDevEntry* entries, uint32_t* count) {
    if (!CopyAnswer("CopyGetDevInfoEx", task, status, {Ptr(entries), *count}))
        return false;
    Lock lock(Lib().mutex);
    const std::vector<CopyDevEntry>& devices = Lib().copyDevices;
    // A null table asks for the number of devices; a second call then fetches them. Both count as
    // calls of this function in the log and the script.
    if (entries == nullptr) {
        *count = static_cast<uint32_t>(devices.size());
        return true;
    }
    // The caller's count is the capacity on entry and the number of entries given on return: with
    // 3 devices and room for 2 it stays 2, with room for 8 it becomes 3.
    const uint32_t given = *count < devices.size() ? *count : static_cast<uint32_t>(devices.size());
    memcpy(entries, devices.data(), sizeof(CopyDevEntry) * given);
    *count = given;
    return true;
}

bool CopyOpenDevExt(void* task, uint32_t* status, uint32_t device, const uint32_t* parameters) {
    std::vector<uint64_t> args = {device};
    // The log holds 17 values in either case, the device and 16 parameters. A null pointer is
    // logged as 16 zeros, so it looks the same as a block of zeros. A non-null pointer must have
    // 16 words behind it.
    for (uint32_t i = 0; i < 16; ++i)
        args.push_back(parameters != nullptr ? parameters[i] : 0);
    return CopyAnswer("CopyOpenDevExt", task, status, args);
}

bool CopyCloseDev(void* task, uint32_t* status, uint32_t device) {
    return CopyAnswer("CopyCloseDev", task, status, {device});
}

// Success does not mean the buffer was filled: here and in the three information calls that
// follow, only its presence is logged.
bool CopyGetDiscInfo(void* task, uint32_t* status, uint32_t device, void* buffer) {
    return CopyAnswer("CopyGetDiscInfo", task, status, {device, Ptr(buffer)});
}

bool CopyGetTrackInfo(void* task, uint32_t* status, uint32_t device, uint32_t track, void* buffer) {
    return CopyAnswer("CopyGetTrackInfo", task, status, {device, track, Ptr(buffer)});
}

bool CopyGetPacketInfo(void* task, uint32_t* status, uint32_t device, uint32_t track, void* buffer) {
    return CopyAnswer("CopyGetPacketInfo", task, status, {device, track, Ptr(buffer)});
}

bool CopyGetCdText(void* task, uint32_t* status, uint32_t device, void* buffer) {
    return CopyAnswer("CopyGetCdText", task, status, {device, Ptr(buffer)});
}

bool CopyTracks(void* task, uint32_t* status, uint32_t device, void* parameters) {
    return CopyAnswer("CopyTracks", task, status, {device, Ptr(parameters)});
}

bool CopyTracksW(void* task, uint32_t* status, uint32_t device, void* parameters) {
    return CopyAnswer("CopyTracksW", task, status, {device, Ptr(parameters)});
}

// The callback is logged as present or absent and is not run.
bool VerifyTracks(void* task, uint32_t* status, uint32_t device, void* parameters, void* callback) {
    return CopyAnswer("VerifyTracks", task, status, {device, Ptr(parameters), Ptr(callback)});
}

// The entries are matched to the members of DriveLibrary by position, so the order must follow
// that type. The compiler does not notice a swap of functions with equal signatures, such as the
// neighbours CopyTracks and CopyTracksW.
const DriveLibrary kScripted = {
    DrvSetDefaultTimeout, DrvGetIOParmsEx, DrvSetIOParmsEx, DrvGetDevDescList, DrvReScan,
    DrvGetSecurityDesc, DrvSetSecurityDesc, DrvSetAccessToken, DrvGetErrorText,
    DevGetIOParmsEx, DevSetIOParmsEx, DevMapScsiAddr, DevControl, DevOpen, DevReOpen, DevClose,
    DevGetStatusEx, DevGetConf, DevGetConfCache, DevGetToc, DevGetSpeedEx, DevSelectVolume,
    DevGetDevIoParms, DevSetDevIoParms, DevIncReadDefects, DevSelftest, DevSetSpeed, DevSetSpeedEx,
    DevRead, DevPrintErrorMessage, DevCloseTrack, DevIncOpenTrack, DevIncGetParam, DevIncFormat,
    DevIncRegisterCbFunc, DevSetBurFree, DevIncWrite, DevIncLSeekEx, DevIncFlush, DevIncCloseTrack,
    DevSetParam, DevWrite, DevErase, DevFinaliseSession, DevSetSessionLiaRw, DevLSeekEx, DevGetDmdi,
    DevSetDmdi, DevSetSession, DevGetSessionEx,
    CopyUpdateDevDrvInfo, CopyGetDevInfoEx, CopyOpenDevExt, CopyCloseDev, CopyGetDiscInfo,
    CopyGetTrackInfo, CopyGetPacketInfo, CopyGetCdText, CopyTracks, CopyTracksW, VerifyTracks,
};

}  // namespace

// ---- the drive --------------------------------------------------------------------------------

void ScriptedDrive::SetMedium(DriveMediumType medium) {
    // Starts from a blank disc and drops all tracks, so AddTrack and changes to config must come
    // after this call. Speeds, session block, I/O settings and canned Dmdi answers are kept.
    config = {};
    toc = {};
    config.mediumType = medium;
    if (medium == MEDIUM_NONE)
        return;
    config.firstTrack = 1;
    // A last track below the first one stands for a disc without tracks; AddTrack raises it.
    config.lastTrack = 0;
    config.firstSession = 1;
    config.lastSession = 1;
    config.blankOrAppendable = 1;
    config.freeBlocks = 200000;
    config.discState = 0;
    config.discStatus = DISC_APPENDABLE;
    config.mediumBits = IsErasableMedium(medium) ? MEDIUM_BIT_ERASABLE : 0;
    config.features = FEATURE_UNDERRUN_PROTECTION;
    config.blockSize = 2048;
    config.endAddress = 200000;
    config.topSpeed = 1000;
    config.capabilities = CAPABILITY_SPEED | CAPABILITY_SIMULATION;
    config.word100 = 0x808Bu;   // speed factors 1, 2, 4, 8 and 16
    // Copied from the descriptor, whose drive class must therefore be set before this call, as
    // AddDrive does.
    config.driveClass = descriptor.driveClass;
    inc = {};
    inc.length = sizeof inc;
    inc.track = 1;
    inc.blockMode = 8;
    inc.blockSize = 2048;
    // Taken from the configuration so that both views of the disc agree: with 2048-byte blocks,
    // DevIncLSeekEx and DevLSeekEx then share the same end.
    inc.trackLength = config.endAddress;
    inc.packetSize = 32;
    inc.freeBlocks = config.endAddress;
    inc.packetGranularity = 16;
}

void ScriptedDrive::AddTrack(uint8_t number, uint8_t sessionNumber, uint8_t state, uint32_t start,
                             uint32_t length, uint8_t blockMode) {
    // The track number is the index into the table and is not checked against its size. Adding a
    // number again overwrites the earlier track.
    DevTrackEntry& entry = toc.entries[number];
    entry.session = sessionNumber;
    entry.track = number;
    entry.control = 4;
    entry.state = state;
    entry.blockMode = blockMode;
    entry.start = start;
    entry.length = length;
    // Tracks may be added in any order: adding 3 and then 1 leaves the last track at 3.
    if (config.lastTrack < number)
        config.lastTrack = number;
    // Entry 0 does not describe a track but carries the last track number, so real tracks start at
    // 1.
    toc.entries[0].track = config.lastTrack;
    config.discState = 1;
}

void ScriptedDrive::SetSpeeds(const std::vector<uint32_t>& list, uint32_t current) {
    speeds = {};
    // The full size is stored even when the list is longer than the table, so code that walks the
    // entries must also stop at kSpeedListEntries. The current value is an index into the list,
    // not a speed.
    speeds.count = static_cast<uint32_t>(list.size());
    speeds.current = current;
    for (size_t i = 0; i < list.size() && i < kSpeedListEntries; ++i) {
        speeds.entries[i].speed = list[i];
        // The words differ from entry to entry, so a test can tell which one was handed on. Entry
        // 1 gets 11, 21 and 0; only entry 0 has 1 in the third word.
        speeds.entries[i].words[0] = 10 + static_cast<uint32_t>(i);
        speeds.entries[i].words[1] = 20 + static_cast<uint32_t>(i);
        speeds.entries[i].words[2] = i == 0 ? 1 : 0;
    }
}

// ---- the library ------------------------------------------------------------------------------

ScriptedDriveLibrary::ScriptedDriveLibrary() {
    // Whatever was current is remembered and put back by the destructor, so nested libraries must
    // be destroyed in reverse order of creation.
    previousCurrent_ = g_current;
    g_current = this;
    // Installed only after g_current is set, because the functions in the table use that pointer
    // at once.
    previous_ = SetDriveLibrary(&kScripted);
    FreeApiDevList();
}

ScriptedDriveLibrary::~ScriptedDriveLibrary() {
    // Must come before the table is put back, so that drive calls made while the list is freed
    // still reach this library. The constructor likewise frees the list with the scripted table
    // already installed.
    FreeApiDevList();
    SetDriveLibrary(previous_);
    g_current = previousCurrent_;
}

ScriptedDriveLibrary* ScriptedDriveLibrary::current() {
    return g_current;
}

ScriptedDrive& ScriptedDriveLibrary::AddDrive(uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                              DriveMediumType medium, bool knownToCopy) {
    Lock lock(mutex);
    // Each drive has its own allocation, so the returned reference and the pointers behind the
    // handles stay valid when more drives are added.
    auto drive = std::make_unique<ScriptedDrive>();
    DriveDescriptor& d = drive->descriptor;
    d.hostAdapter = hostAdapter;
    d.target = target;
    d.lun = lun;
    // Runs from 'D' for drive 0 to 'W' for drive 19, then starts at 'D' again with drive 20.
    d.reserved3 = static_cast<uint8_t>('D' + drives_.size() % 20);
    snprintf(d.deviceName, sizeof d.deviceName, "cdrom%u", static_cast<unsigned>(drives_.size()));
    d.driveClass = 5;
    snprintf(d.vendor, sizeof d.vendor, "TARVO");
    snprintf(d.product, sizeof d.product, "SCRIPTED %u", static_cast<unsigned>(drives_.size()));
    snprintf(d.revision, sizeof d.revision, "1.0");
    d.readMask = MediumTypeToBit(0) | MediumTypeToBit(1) | MediumTypeToBit(2) | MediumTypeToBit(10) |
                 MediumTypeToBit(11) | MediumTypeToBit(12);
    d.writeMask = MediumTypeToBit(1) | MediumTypeToBit(2) | MediumTypeToBit(11) | MediumTypeToBit(12);
    // The drive can read and write whatever medium it is given. Type 10, for example, is in the
    // basic read mask but becomes writable only through this step.
    if (medium != MEDIUM_NONE) {
        d.readMask |= MediumTypeToBit(medium);
        d.writeMask |= MediumTypeToBit(medium);
    }
    // Needs the drive class set above, which it copies into the configuration.
    drive->SetMedium(medium);
    drive->SetSpeeds({4000, 2000, 1000}, 0);
    drive->cache[0] = 1024;
    drive->cache[1] = 512;
    drive->cache[2] = 7;
    drive->io = {sizeof(DevIoParms), 0x40, 0x3};
    drive->defects[0] = 3;
    drive->defects[1] = 4;
    drive->session.SetDefaults();
    // A drive added without this flag is visible to the Drv and Dev functions but missing from the
    // list of CopyGetDevInfoEx.
    if (knownToCopy) {
        CopyDevEntry entry = {};
        entry.hostAdapter = hostAdapter;
        entry.target = target;
        entry.lun = lun;
        copyDevices.push_back(entry);
    }
    drives_.push_back(std::move(drive));
    return *drives_.back();
}

void ScriptedDriveLibrary::Fail(const std::string& function, uint32_t status, uint32_t times, uint32_t after) {
    Lock lock(mutex);
    // The order in the record differs from that of the parameters: after comes before times.
    // Several failures for one function queue up and are worked off one after another.
    failures_[function].push_back({status, after, times});
}

// Returns a copy made under the mutex, so the caller can walk it while other threads go on
// logging.
std::vector<DriveCall> ScriptedDriveLibrary::Calls() const {
    Lock lock(mutex);
    return calls_;
}

size_t ScriptedDriveLibrary::CountOf(const std::string& function) const {
    Lock lock(mutex);
    size_t count = 0;
    for (const DriveCall& call : calls_)
        count += call.function == function ? 1 : 0;
    return count;
}

DriveCall ScriptedDriveLibrary::LastOf(const std::string& function) const {
    Lock lock(mutex);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->function == function)
            return *it;
    }
    // With no matching call the result is an empty record, not an error. Check CountOf first when
    // the difference matters.
    return DriveCall{};
}

std::vector<std::string> ScriptedDriveLibrary::Sequence(const std::vector<std::string>& ignore) const {
    Lock lock(mutex);
    std::vector<std::string> names;
    for (const DriveCall& call : calls_) {
        bool skipped = false;
        for (const std::string& name : ignore)
            skipped = skipped || call.function == name;
        // Names on the ignore list are left out wherever they occur; the rest keep the order in
        // which they were logged.
        if (!skipped)
            names.push_back(call.function);
    }
    return names;
}

void ScriptedDriveLibrary::ClearCalls() {
    Lock lock(mutex);
    calls_.clear();
}

void ScriptedDriveLibrary::Record(const char* function, std::vector<uint64_t> args, void* task, std::string text) {
    Lock lock(mutex);
    DriveCall call;
    call.function = function;
    call.args = std::move(args);
    call.text = std::move(text);
    // Only the presence of a task is kept, not the pointer itself.
    call.hadTask = task != nullptr;
    calls_.push_back(std::move(call));
}

// Asking moves the script on, so a library function must ask once per call. After Fail("DevWrite",
// s, 2, 1) the first DevWrite passes, the second and third fail with s, and the fourth passes.
uint32_t ScriptedDriveLibrary::FailureOf(const char* function) {
    Lock lock(mutex);
    auto found = failures_.find(function);
    if (found == failures_.end() || found->second.empty())
        return 0;
    Failure& next = found->second.front();
    // Only the front entry counts down. The passing calls of a later entry begin once the entries
    // before it are spent.
    if (next.after > 0) {
        --next.after;
        return 0;
    }
    const uint32_t status = next.status;
    // An entry with times 0 takes neither branch and stays in front, so it answers every later
    // call and keeps the entries behind it from applying.
    if (next.times == 1)
        found->second.pop_front();
    else if (next.times > 1)
        --next.times;
    return status;
}

// Takes no lock of its own; the functions above call it with the mutex held. The same goes for
// DriveAt and the handle functions below.
ScriptedDrive* ScriptedDriveLibrary::DriveOf(DriveHandle handle) {
    const auto found = handles_.find(handle);
    return found != handles_.end() ? found->second : nullptr;
}

ScriptedDrive* ScriptedDriveLibrary::DriveAt(uint8_t hostAdapter, uint8_t target, uint8_t lun) {
    for (auto& drive : drives_) {
        const DriveDescriptor& d = drive->descriptor;
        // If two drives were added with the same address, the one added first is found.
        if (d.hostAdapter == hostAdapter && d.target == target && d.lun == lun)
            return drive.get();
    }
    return nullptr;
}

DriveHandle ScriptedDriveLibrary::NewHandle(ScriptedDrive* drive) {
    // Numbers count up and are not handed out again after a close, so a stale handle is not
    // mistaken for a newer one.
    const DriveHandle handle = nextHandle_++;
    handles_[handle] = drive;
    return handle;
}

void ScriptedDriveLibrary::ForgetHandle(DriveHandle handle) {
    // The last status of the handle is kept, so the reason for a failed close can still be read
    // afterwards.
    handles_.erase(handle);
}

void ScriptedDriveLibrary::SetLastStatus(DriveHandle handle, DevStatus status) {
    lastStatus_[handle] = status;
    // Set on every failure, with or without a handle, so it holds the most recent failure of the
    // whole library.
    lastWithoutHandle_ = status;
}

DevStatus ScriptedDriveLibrary::LastStatus(DriveHandle handle) const {
    if (handle == kNoDriveHandle)
        return lastWithoutHandle_;
    const auto found = lastStatus_.find(handle);
    // A handle without a failure of its own falls back to the library's most recent one: if handle
    // 5 failed with 0x0524, asking about handle 6 also gives 0x0524.
    return found != lastStatus_.end() ? found->second : lastWithoutHandle_;
}
