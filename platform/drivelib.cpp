// The stand-in drive libraries: a machine without optical drives. The drive
// list is empty, no address maps to a drive, no handle is ever open, and the
// copy library knows no device; every call answers as the libraries do on such
// a machine, with a status that the device layer can read back and map.
#include "platform/drivelib.h"

#include <cstdio>
#include <cstring>

#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// The status of the calling thread's last failure without a handle.
thread_local DevStatus t_lastStatus = 0;

// Records a failure that has no handle to hang on, and returns it so that callers can fail in one
// statement. DevGetStatusEx reads it back when given kNoDriveHandle, and must run on the same
// thread to see it. Successful calls do not clear it, so it stands until the next such failure.
uint32_t FailWithout(DevStatus status) {
    t_lastStatus = status;
    return status;
}

// Every handle is foreign here: there was never a drive to open.
uint32_t NotOpen() {
    return DEV_NO_DEVICE;
}

// Fixed wording for the two statuses that stand for a missing drive. Callers get a string constant
// that they must not free, and never null.
const char* TextOf(DevStatus status) {
    switch (status) {
    case DEV_UNKNOWN_DRIVE:
        return "There is no optical drive at this address";
    case DEV_NO_DEVICE:
        return "The drive is not open";
    default:
        return "";
    }
}

uint32_t DrvSetDefaultTimeout(void*, uint32_t, uint32_t) { return 0; }

uint32_t DrvGetIOParmsEx(void*, DrvIoParms* parms) {
    if (parms == nullptr)
        return FailWithout(DEV_BAD_POINTER);
    parms->length = sizeof *parms;
    parms->word = 0;
    return 0;
}

uint32_t DrvSetIOParmsEx(void*, const DrvIoParms* parms) {
    return parms == nullptr ? FailWithout(DEV_BAD_POINTER) : 0;
}

// An empty list is a success, not a failure: the result is 0 and the count, where wanted, is 0.
uint32_t DrvGetDevDescList(void*, uint32_t, uint32_t, uint32_t, void*, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    return 0;
}

uint32_t DrvReScan(void*) { return 0; }

// Reports a needed size of 0 along with the failure, so the caller does not go on to use a stale
// size.
uint32_t DrvGetSecurityDesc(void*, const DriveAddress*, void*, uint32_t, uint32_t* needed) {
    if (needed != nullptr)
        *needed = 0;
    return FailWithout(DEV_UNKNOWN_DRIVE);
}

uint32_t DrvSetSecurityDesc(void*, const DriveAddress*, const void*, uint32_t) {
    return FailWithout(DEV_UNKNOWN_DRIVE);
}

uint32_t DrvSetAccessToken(void*, void*) { return 0; }

// Bad arguments are returned directly and not through FailWithout, so asking for a text never
// replaces the failure being asked about.
uint32_t DrvGetErrorText(void*, uint32_t driveClass, DevStatus status, char* text, uint32_t size) {
    if (text == nullptr || size == 0)
        return DEV_BAD_POINTER;
    const char* known = TextOf(status);
    // A first character of zero means there is no fixed wording. The number is then shown instead:
    // status 0x0F10 with class 2 reads "Drive status 0xF10 (drive class 2)".
    if (known[0] != 0)
        snprintf(text, size, "%s", known);
    else
        snprintf(text, size, "Drive status 0x%X (drive class %u)", static_cast<unsigned>(status),
                 static_cast<unsigned>(driveClass));
    return 0;
}

uint32_t DevGetIOParmsEx(void*, DevIoParms* parms) {
    if (parms == nullptr)
        return FailWithout(DEV_BAD_POINTER);
    // The record is 12 bytes: its length word and two words.
    uint32_t words[3] = {12, 0, 0};
    // Written as plain words through memcpy, so the caller's record must have at least 12 bytes.
    memcpy(parms, words, sizeof words);
    return 0;
}

uint32_t DevSetIOParmsEx(void*, const DevIoParms* parms) {
    return parms == nullptr ? FailWithout(DEV_BAD_POINTER) : 0;
}

// Overwrites the whole address with 0xFF bytes, so a caller that ignores the status does not go on
// with an old address.
uint32_t DevMapScsiAddr(void*, uint8_t, uint8_t, uint8_t, DriveAddress* address) {
    if (address != nullptr)
        memset(address, 0xFF, sizeof *address);
    return FailWithout(DEV_UNKNOWN_DRIVE);
}

uint32_t DevControl(void*, const DriveAddress*, DevControlRequest* request) {
    if (request != nullptr)
        request->result = 0;
    return FailWithout(DEV_UNKNOWN_DRIVE);
}

// The handle alone cannot carry a reason, so the status is recorded first. The caller fetches it
// through DevGetStatusEx with the returned kNoDriveHandle.
DriveHandle DevOpen(void*, const DriveAddress*, uint32_t) {
    FailWithout(DEV_UNKNOWN_DRIVE);
    return kNoDriveHandle;
}

DriveHandle DevReOpen(void*, DriveHandle, uint32_t) {
    FailWithout(DEV_NO_DEVICE);
    return kNoDriveHandle;
}

// Like the other calls on a handle, this returns DEV_NO_DEVICE without recording it for the
// thread. DevGetStatusEx gives the same status for any handle other than kNoDriveHandle, so both
// ways agree.
uint32_t DevClose(void*, DriveHandle) { return NotOpen(); }

uint32_t DevGetStatusEx(void*, DriveHandle handle, DriveStatusRecord* record) {
    if (record == nullptr)
        return DEV_BAD_POINTER;
    memset(record, 0, sizeof *record);
    record->length = sizeof *record;
    // After a failed DevOpen, kNoDriveHandle yields 0x0F13 and the text about the missing drive at
    // this address. Any other handle yields 0x0F06, whatever the thread failed at before.
    record->status = handle == kNoDriveHandle ? t_lastStatus : DEV_NO_DEVICE;
    snprintf(record->text, sizeof record->text, "%s", TextOf(record->status));
    return 0;
}

// This and the next three report failure by a null pointer alone and record no status, so callers
// must test the result before using it.
DriveConfig* DevGetConf(void*, DriveHandle) { return nullptr; }
DriveConfCache* DevGetConfCache(void*, DriveHandle) { return nullptr; }
DevTrackTable* DevGetToc(void*, DriveHandle) { return nullptr; }
DevSpeedList* DevGetSpeedEx(void*, DriveHandle) { return nullptr; }
uint32_t DevSelectVolume(void*, DriveHandle, uint8_t, uint8_t, uint32_t) { return NotOpen(); }
uint32_t DevGetDevIoParms(void*, DriveHandle, DevIoParms*) { return NotOpen(); }
uint32_t DevSetDevIoParms(void*, DriveHandle, const DevIoParms*) { return NotOpen(); }
uint32_t DevIncReadDefects(void*, DriveHandle, DevDefects*) { return NotOpen(); }
uint32_t DevSelftest(void*, DriveHandle) { return NotOpen(); }
uint32_t DevSetSpeed(void*, DriveHandle, uint32_t, uint8_t) { return NotOpen(); }
uint32_t DevSetSpeedEx(void*, DriveHandle, const DevSpeedEntry*, uint32_t) { return NotOpen(); }

// The count is set to 0 so that a caller looping over the blocks read sees none.
uint32_t DevRead(void*, DriveHandle, DevReadRequest*, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    return NotOpen();
}

// Prints the not-open text whatever handle is given. It does not look at the thread's recorded
// status.
void DevPrintErrorMessage(void*, DriveHandle) {
    MsgPrint(LEVEL_ERROR, MSG_DRIVE_FAILURE, 1, TextOf(DEV_NO_DEVICE));
}

uint32_t DevCloseTrack(void*, DriveHandle, uint32_t) { return NotOpen(); }
uint32_t DevIncOpenTrack(void*, DriveHandle, uint8_t) { return NotOpen(); }
uint32_t DevIncGetParam(void*, DriveHandle, DevIncParams*) { return NotOpen(); }
uint32_t DevIncFormat(void*, DriveHandle, const DevIncFormatRequest*) { return NotOpen(); }
uint32_t DevIncRegisterCbFunc(void*, DriveHandle, const DevIncCallback*) { return NotOpen(); }
uint32_t DevSetBurFree(void*, DriveHandle, uint32_t) { return NotOpen(); }
// The write calls fail with all bits set and not with a status word, so comparing the result with
// DEV_NO_DEVICE finds no match. The last parameter is left unwritten.
uint32_t DevIncWrite(void*, DriveHandle, const void*, uint32_t, uint32_t*) { return 0xFFFFFFFFu; }
// The seek calls return a 64-bit position, so their failure value is all ones in 64 bits. Cutting
// it to 32 bits before the test would lose the difference from a real position of 0xFFFFFFFF.
uint64_t DevIncLSeekEx(void*, DriveHandle, int64_t, uint32_t, uint32_t*) { return ~uint64_t{0}; }
uint32_t DevIncFlush(void*, DriveHandle, uint32_t) { return NotOpen(); }
uint32_t DevIncCloseTrack(void*, DriveHandle) { return NotOpen(); }
uint32_t DevSetParam(void*, DriveHandle, const DevTrackParams*) { return NotOpen(); }
uint32_t DevWrite(void*, DriveHandle, const void*, uint32_t) { return 0xFFFFFFFFu; }
uint32_t DevErase(void*, DriveHandle, uint32_t, uint32_t) { return NotOpen(); }
uint32_t DevFinaliseSession(void*, DriveHandle, const DevFinaliseRequest*) { return NotOpen(); }
uint32_t DevSetSessionLiaRw(void*, DriveHandle, const void*) { return NotOpen(); }
uint64_t DevLSeekEx(void*, DriveHandle, int64_t, uint32_t) { return ~uint64_t{0}; }
uint32_t DevGetDmdi(void*, DriveHandle, DevDmdiRequest*) { return NotOpen(); }
uint32_t DevSetDmdi(void*, DriveHandle, DevDmdiRequest*) { return NotOpen(); }
uint32_t DevSetSession(void*, DriveHandle, const SessionBlock*, uint32_t) { return NotOpen(); }
uint32_t DevGetSessionEx(void*, DriveHandle, SessionBlock*) { return NotOpen(); }

// Serves success as well as failure: it stores the code and returns true only for COPY_OK. The
// copy calls thus report success as true, while the Drv and Dev calls that return a status report
// it as 0.
bool CopyFail(uint32_t* status, uint32_t code) {
    if (status != nullptr)
        *status = code;
    return code == COPY_OK;
}

bool CopyUpdateDevDrvInfo(void*, uint32_t* status) { return CopyFail(status, COPY_OK); }

// Having no devices is a success with a count of 0. The entry array is not touched.
bool CopyGetDevInfoEx(void*, uint32_t* status, CopyDevEntry*, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    return CopyFail(status, COPY_OK);
}

// From here to VerifyTracks each call names a device, and as none exists they all answer false
// with COPY_NO_DEVICE. Output records are left as the caller had them.
bool CopyOpenDevExt(void*, uint32_t* status, uint32_t, const uint32_t*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyCloseDev(void*, uint32_t* status, uint32_t) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyGetDiscInfo(void*, uint32_t* status, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyGetTrackInfo(void*, uint32_t* status, uint32_t, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyGetPacketInfo(void*, uint32_t* status, uint32_t, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyGetCdText(void*, uint32_t* status, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyTracks(void*, uint32_t* status, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool CopyTracksW(void*, uint32_t* status, uint32_t, void*) { return CopyFail(status, COPY_NO_DEVICE); }
bool VerifyTracks(void*, uint32_t* status, uint32_t, void*, void*) { return CopyFail(status, COPY_NO_DEVICE); }

// Filled by position, so the order must follow the members of DriveLibrary exactly. The compiler
// does not catch a swap of functions with equal signatures, such as CopyTracks and CopyTracksW or
// DevCloseTrack and DevSetBurFree.
const DriveLibrary kNoDrives = {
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

// Never null, which lets Drives return a reference without a test. It is a plain pointer without a
// lock, so it must not be changed while another thread uses the library.
const DriveLibrary* g_library = &kNoDrives;

}  // namespace

const DriveLibrary& Drives() {
    return *g_library;
}

// Null puts the empty library back. Only the pointer is kept, so an installed table must outlive
// its use. The return value is the previous table, for restoring it later.
const DriveLibrary* SetDriveLibrary(const DriveLibrary* library) {
    const DriveLibrary* previous = g_library;
    g_library = library != nullptr ? library : &kNoDrives;
    return previous;
}

const DriveLibrary& NoDriveLibrary() {
    return kNoDrives;
}

// If no bar can be created, the object still works: bar_ stays null, Advance keeps returning true
// and Cancelled stays false, so the operation runs on without a display.
DriveProgress::DriveProgress(void* task, uint32_t barKind, const char* text, uint32_t total)
    : bar_(MsgBarCreateEx(task, barKind)) {
    if (bar_ == nullptr)
        return;
    MsgBarSetText1(bar_, text);
    MsgBarEnableCancelling(bar_, 1);
    MsgBarSetRange(bar_, total);
}

DriveProgress::~DriveProgress() {
    if (bar_ == nullptr)
        return;
    // The final position has to be set before the bar is destroyed, as the handle is of no use
    // afterwards.
    MsgBarSetPos(bar_, 0xFFFFFFFFu);
    MsgBarDestroy(bar_);
}

// Returns true to carry on and false once the user has cancelled, so loops can test it directly.
bool DriveProgress::Advance(uint32_t step) {
    if (bar_ == nullptr)
        return true;
    MsgBarAddPos(bar_, step);
    // Dispatched before the flag is read, so that a cancel handled here already counts in this
    // step.
    MsgBarPeekAndDispatch(bar_);
    return MsgBarHasBeenCancelled(bar_) == 0;
}

// Reads the flag without dispatching messages, so a long loop that calls only this gives the bar
// no chance to react.
bool DriveProgress::Cancelled() const {
    return bar_ != nullptr && MsgBarHasBeenCancelled(bar_) != 0;
}
