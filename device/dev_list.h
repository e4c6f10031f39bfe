// PhysDevInit: the process-wide list of the machine's optical drives and the
// few drive operations that need no drive object. The list holds the driver
// access library's descriptors of up to 192 drives, each matched with its
// number in the copy library; drive objects keep a pointer into it.
//
// The list is unlocked: it is built at the first lookup and rebuilt only by
// requests that hold the API mutex while no handle is open.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "device/dev_base.h"
#include "platform/drivelib.h"

constexpr uint32_t kMaxDrives = 192;
constexpr int32_t kNoCopyNumber = -1;

class PhysDevInit {
public:
    // Builds the list on first use; true when it is built.
    static bool Init(void* task, DevStatus* status);
    // Result: the status word of the build (0 success).
    static DevStatus BuildDevList(void* task);
    // Rescans the drives and builds the list again; a list never built stays so.
    static bool UpdateDevList(void* task, DevStatus* status);
    // The index of the drive with the address, -1 when absent (builds the list first).
    static int32_t FindDev(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun);
    // Null for an index at or beyond the count.
    static DriveDescriptor* GetDevEntry(int32_t index);
    static int32_t GetCopyNumber(int32_t index);
    static uint32_t GetDevCount();
    static bool IsBuilt();

    static bool DevControl(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun,
                           DevControlRequest* request, DevStatus* status);
    // `size` in: the buffer's size; out (get only): the size the library reports.
    static bool GetSecurityInfo(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun, void* buffer,
                                uint32_t* size, DevStatus* status);
    static bool SetSecurityInfo(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                const void* buffer, uint32_t size, DevStatus* status);

    // The status of the handle's last failure (kNoDriveHandle: of the last
    // failure without a handle). With `report` the drive's error text is
    // printed, unless the sense is an expected one.
    static DevStatus GetError(DriveHandle handle, bool report);
    static DevStatus GetError(DriveHandle handle) { return GetError(handle, false); }

    // Unloading: the list and the I/O parameters are forgotten, the list marked not built.
    static void FreeDevList();
};

// Passes the access token to the driver library; a token other than
// 0xFFFFFFFF must be a valid handle of the process.
bool SetDriverAccessToken(void* task, void* token);
// Reads the I/O parameters of the drive libraries once.
void FetchIoParms(void* task);
