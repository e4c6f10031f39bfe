/*
 * Keeps one process-wide table of the drives the driver library reports and answers lookups and
 * per-drive requests from it. The first successful Init sets the I/O parameters, reads the
 * descriptors and pairs each drive with a copy-library number; later calls return at once. Lookup
 * by address runs Init itself, while access by index only reads what is already there. An index is
 * a position in the table, so a rescan can give it to another drive. Requests to a drive first
 * find its address in the table, then map it to the library's own address form.
 */
#include "device/dev_list.h"

#include <cstring>

#include "base/cs.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

constexpr uint32_t kDescriptorSize = sizeof(DriveDescriptor);

struct DriveListState {
    DriveDescriptor table[kMaxDrives];
    // Runs parallel to table: entry i belongs to drive i and holds kNoCopyNumber when no copy
    // device shares its address.
    int32_t copyNumbers[kMaxDrives];
    uint32_t count;
    bool built;
    // The I/O parameters of the drive command and driver libraries.
    DevIoParms devIo;
    DrvIoParms drvIo;
    bool ioRead;
};

DriveListState g_list = {};

void SetStatus(DevStatus* status, DevStatus value) {
    if (status != nullptr)
        *status = value;
}

// Code 0 also covers a copy library that lists no devices, so drives without copy numbers still
// make a valid list.
DevStatus MapCopyStatus(uint32_t code) {
    switch (code) {
    case 0: return DEV_OK;
    case 1: return DEV_BUSY;
    case 2: return DEV_BAD_POINTER;
    case 3: return DEV_NOT_SUPPORTED;
    case 4: return DEV_NO_DEVICE;
    case 5: return DEV_NO_MEMORY;
    case 6: return DEV_CANCELLED;
    default:
        ReportInternalError("Unexpected failure of CopyGetDevInfoEx() occurred");
        return DEV_FAILURE;
    }
}

// Reads the copy library's devices and gives every drive the number of the
// first copy device at its address; the result is the copy library's code.
uint32_t MatchCopyNumbers(void* task) {
    const DriveLibrary& lib = Drives();
    uint32_t code = 0;
    uint32_t devices = 0;
    // The null buffer asks only for the number of devices. If either call fails the number is
    // dropped, and code alone carries the reason back.
    if (!lib.CopyUpdateDevDrvInfo(task, &code) || !lib.CopyGetDevInfoEx(task, &code, nullptr, &devices))
        devices = 0;
    if (devices == 0)
        return code;
    auto* entries = static_cast<CopyDevEntry*>(ObjectAlloc(sizeof(CopyDevEntry) * size_t{devices}));
    if (entries == nullptr) {
        QN_OUT_OF_MEMORY();
        return kNotAllowed;
    }
    memset(entries, 0, sizeof(CopyDevEntry) * size_t{devices});
    uint32_t given = devices;
    if (lib.CopyGetDevInfoEx(task, &code, entries, &given)) {
        // The array holds only devices entries, so a larger count from the second call must not
        // drive the loop past its end.
        if (given > devices)
            given = devices;
        for (uint32_t drive = 0; drive < g_list.count; ++drive) {
            const DriveDescriptor& d = g_list.table[drive];
            for (uint32_t i = 0; i < given; ++i) {
                if (entries[i].hostAdapter == d.hostAdapter && entries[i].target == d.target &&
                    entries[i].lun == d.lun) {
                    // The copy number is the position in the copy library's list. Stopping here
                    // lets the first entry win when several share an address.
                    g_list.copyNumbers[drive] = static_cast<int32_t>(i);
                    break;
                }
            }
        }
    }
    ObjectFree(entries);
    return code;
}

}  // namespace

// Tries the drive command library first and asks the driver library only when that fails. Either
// success sets ioRead, which turns later calls into no-ops; if both fail, the next call tries
// again.
void FetchIoParms(void* task) {
    if (g_list.ioRead)
        return;
    const DriveLibrary& lib = Drives();
    memset(&g_list.devIo, 0, sizeof g_list.devIo);
    g_list.devIo.length = sizeof g_list.devIo;
    if (lib.DevGetIOParmsEx(task, &g_list.devIo) == 0) {
        g_list.ioRead = true;
        return;
    }
    memset(&g_list.drvIo, 0, sizeof g_list.drvIo);
    g_list.drvIo.length = sizeof g_list.drvIo;
    if (lib.DrvGetIOParmsEx(task, &g_list.drvIo) == 0)
        g_list.ioRead = true;
}

// A failed build leaves built false, so the next call repeats the whole sequence. Trouble with the
// I/O parameters does not stop the list from being built; only the status of BuildDevList is
// reported.
bool PhysDevInit::Init(void* task, DevStatus* status) {
    if (g_list.built) {
        SetStatus(status, 0);
        return true;
    }
    const DriveLibrary& lib = Drives();
    lib.DrvSetDefaultTimeout(task, 0xFFFFFFFFu, 0);
    FetchIoParms(task);
    if (g_list.ioRead) {
        g_list.drvIo.length = sizeof g_list.drvIo;
        g_list.drvIo.word |= 0x114;
        if (lib.DrvSetIOParmsEx(task, &g_list.drvIo) != 0)
            g_list.ioRead = false;
    }
    // Does nothing while ioRead is still set; it reads again only when the first fetch failed or
    // the call above cleared the flag.
    FetchIoParms(task);
    if (g_list.ioRead) {
        g_list.devIo.length = sizeof g_list.devIo;
        g_list.devIo.word2 |= 0x8000;
        if (lib.DevSetIOParmsEx(task, &g_list.devIo) != 0)
            g_list.ioRead = false;
    }
    SetStatus(status, BuildDevList(task));
    return g_list.built;
}

DevStatus PhysDevInit::BuildDevList(void* task) {
    memset(g_list.table, 0, sizeof g_list.table);
    for (int32_t& number : g_list.copyNumbers)
        number = kNoCopyNumber;
    // Cleared before the library is asked, so that the early return below leaves an empty, unbuilt
    // list.
    g_list.count = 0;
    g_list.built = false;

    uint32_t count = 0;
    const DevStatus listed = Drives().DrvGetDevDescList(task, 0, kMaxDrives, kDescriptorSize, g_list.table, &count);
    if (listed != 0) {
        memset(g_list.table, 0, sizeof g_list.table);
        return listed;
    }
    // The library fills at most the 192 entries it was given.
    g_list.count = count < kMaxDrives ? count : kMaxDrives;

    // The count must be set by now, because the matching loops over g_list.count drives. If
    // matching fails the count returns to 0, which hides the descriptors already in the table from
    // every lookup.
    const DevStatus result = MapCopyStatus(MatchCopyNumbers(task));
    if (result != 0)
        g_list.count = 0;
    g_list.built = result == 0;
    return result;
}

// With no list built there is nothing to refresh, and the next Init reads the current drives
// anyway. A failed rescan keeps the old list, whereas a failed rebuild leaves it empty and
// unbuilt.
bool PhysDevInit::UpdateDevList(void* task, DevStatus* status) {
    if (!g_list.built) {
        SetStatus(status, 0);
        return true;
    }
    DevStatus result = Drives().DrvReScan(task);
    if (result == 0)
        result = BuildDevList(task);
    SetStatus(status, result);
    return result == 0;
}

// Gives -1 both for an unknown address and for a list that could not be built; the build's status
// is dropped, so the requests below report DEV_UNKNOWN_DRIVE in either case.
int32_t PhysDevInit::FindDev(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun) {
    if (!Init(task, nullptr))
        return -1;
    for (uint32_t i = 0; i < g_list.count; ++i) {
        const DriveDescriptor& d = g_list.table[i];
        if (d.hostAdapter == hostAdapter && d.target == target && d.lun == lun)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// The result points into the shared table and must not be freed. A rebuild or FreeDevList
// overwrites the entry in place, so a kept pointer may then describe another drive or zeros.
DriveDescriptor* PhysDevInit::GetDevEntry(int32_t index) {
    if (index < 0 || static_cast<uint32_t>(index) >= g_list.count)
        return nullptr;
    return &g_list.table[index];
}

// kNoCopyNumber stands for an index out of range as well as for a drive without a copy device.
int32_t PhysDevInit::GetCopyNumber(int32_t index) {
    if (index < 0 || static_cast<uint32_t>(index) >= g_list.count)
        return kNoCopyNumber;
    return g_list.copyNumbers[index];
}

uint32_t PhysDevInit::GetDevCount() {
    return g_list.count;
}

bool PhysDevInit::IsBuilt() {
    return g_list.built;
}

bool PhysDevInit::DevControl(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun,
                             DevControlRequest* request, DevStatus* status) {
    if (FindDev(task, hostAdapter, target, lun) < 0) {
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    const DriveLibrary& lib = Drives();
    DriveAddress address = {};
    if (lib.DevMapScsiAddr(task, hostAdapter, target, lun, &address) != 0) {
        SetStatus(status, GetError(kNoDriveHandle, true));
        return false;
    }
    // The control runs without the caller's window.
    if (lib.DevControl(nullptr, &address, request) != 0) {
        // A failed request with code 0 returns its status without showing a message.
        SetStatus(status, GetError(kNoDriveHandle, request->code != 0));
        return false;
    }
    SetStatus(status, 0);
    return true;
}

// On entry size holds the buffer's capacity; it is replaced by the size the library reports only
// on success. Failures return the library's status directly, without the message GetError can
// show.
bool PhysDevInit::GetSecurityInfo(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun, void* buffer,
                                  uint32_t* size, DevStatus* status) {
    if (FindDev(task, hostAdapter, target, lun) < 0) {
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    const DriveLibrary& lib = Drives();
    DriveAddress address = {};
    DevStatus result = lib.DevMapScsiAddr(task, hostAdapter, target, lun, &address);
    uint32_t needed = 0;
    if (result == 0)
        result = lib.DrvGetSecurityDesc(task, &address, buffer, *size, &needed);
    if (result == 0)
        *size = needed;
    SetStatus(status, result);
    return result == 0;
}

bool PhysDevInit::SetSecurityInfo(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                  const void* buffer, uint32_t size, DevStatus* status) {
    if (FindDev(task, hostAdapter, target, lun) < 0) {
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    const DriveLibrary& lib = Drives();
    DriveAddress address = {};
    DevStatus result = lib.DevMapScsiAddr(task, hostAdapter, target, lun, &address);
    if (result == 0)
        result = lib.DrvSetSecurityDesc(task, &address, buffer, size);
    SetStatus(status, result);
    return result == 0;
}

// Fetches the status record of the last failure and returns its status word, or the query's own
// error code if that fetch fails.
DevStatus PhysDevInit::GetError(DriveHandle handle, bool report) {
    DriveStatusRecord record = {};
    record.length = sizeof record;
    const uint32_t failed = Drives().DevGetStatusEx(nullptr, handle, &record);
    if (failed != 0) {
        ReportInternalError("PhysDevInit::GetError()");
        return failed;
    }
    record.text[sizeof record.text - 1] = 0;
    const DevStatus status = record.status;
    if (report && record.text[0] != 0) {
        // The sense key is the second byte and the code the lowest: 0x0893 gives key 8 and stays
        // quiet, as does 0x0E1D with key 14 and code 0x1D, while 0x0521 gives key 5 and is shown.
        const uint32_t key = (status >> 8) & 0xFFu;
        const uint32_t code = status & 0xFFu;
        // A blank area and the end of a medium are answers, not failures to show.
        if (key != 8 && !(key == 14 && code == 0x1D))
            MsgPrint(LEVEL_ERROR, MSG_DRIVE_FAILURE, 1, record.text);
    }
    return status;
}

// The table is static, so it is emptied rather than released. Clearing ioRead as well makes the
// next Init fetch and set the I/O parameters again.
void PhysDevInit::FreeDevList() {
    memset(g_list.table, 0, sizeof g_list.table);
    for (int32_t& number : g_list.copyNumbers)
        number = kNoCopyNumber;
    g_list.count = 0;
    g_list.built = false;
    g_list.ioRead = false;
}

bool SetDriverAccessToken(void* task, void* token) {
    // All ones means no token and skips the handle check; other values must pass it before they
    // reach the library.
    void* const none = reinterpret_cast<void*>(~uintptr_t{0});
    if (token != none && !IsHandleValid(token))
        return false;
    return Drives().DrvSetAccessToken(task, token) == 0;
}
