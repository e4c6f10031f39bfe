// What the drive exports of several files share: the frame of an export that
// names a drive handle or changes global state, the checks of the records
// callers hand in, and the mapping of a failed device step.
#pragma once

#include <cstdint>

#include "api/dev_handle.h"
#include "base/api_frame.h"
#include "base/result.h"
#include "device/dev_base.h"
#include "qnapi32.h"

inline MxDevHandle* DevRecordOf(MXDEVHANDLE handle) {
    return reinterpret_cast<MxDevHandle*>(handle);
}

// A failed device step: its status as a result, never 0.
[[nodiscard]] ResultCode DevMapped(DevStatus status);
// Reports the field by name: 4.
[[nodiscard]] ResultCode DevBadValue(const char* field);
// The checks of a record the caller hands in (read) or the library fills
// (write): 4 bytes, then its StructLength, then the whole record.
[[nodiscard]] ResultCode DevCheckRecord(const void* record, bool write, uint32_t size, const char* field);
// Clears a record the library fills, except its StructLength.
void DevClearRecord(void* record, uint32_t size);
// Sets the device's stale flag and opens it: the configuration of the disc
// now in the drive, or null.
const DriveConfig* DevRefresh(DevBase* device, void* task, DevStatus* status);
// Builds the API drive list and finds drive DevNo in it (4 when there is none).
[[nodiscard]] ResultCode FindApiDrive(void* task, uint32_t devNo, mxDevInfo* entry);

// Runs an export that names a drive handle: the body gets the checked window
// (the task word) and the record, with the handle's mutex held.
template <typename Body>
MXBOOL OnDevHandle(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, const char* name, Body body) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, hDev, true, nullptr, false, false);
    if (rc == kSuccess) {
        MxDevHandle* record = DevRecordOf(hDev);
        rc = record->device() != nullptr ? body(hWnd, record) : kBadHandle;
    }
    return ApiExit(pStatus, rc, &locks);
}

// Runs an export that takes no handle; with the API mutex held when `global`.
template <typename Body>
MXBOOL OnApi(MXHWND hWnd, uint32_t* pStatus, const char* name, bool global, Body body) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, global);
    if (rc == kSuccess)
        rc = body(hWnd);
    return ApiExit(pStatus, rc, &locks);
}
