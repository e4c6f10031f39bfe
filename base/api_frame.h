// The frame every export runs in: a call context on the export's stack, the
// entry step (caller checks, handle checks, locks in the order volume, drive,
// API mutex) and the exit step (locks released in reverse, result stored).
//
//   ApiLockRecord locks;
//   ApiCallContext context(hWnd, GetApiName(API_MxDevClose));
//   ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, dev, true, nullptr, false, false);
//   if (rc == 0) rc = ...the work...;
//   return ApiExit(pStatus, rc, &locks);
#pragma once

#include <cstdint>

#include "base/cs.h"
#include "base/handles.h"
#include "base/result.h"
#include "qnapi32.h"

struct ApiCallContext {
    ApiCallContext(void* contextValue, const char* name);
    ~ApiCallContext();
    ApiCallContext(const ApiCallContext&) = delete;
    ApiCallContext& operator=(const ApiCallContext&) = delete;

    ApiCallContext* next = nullptr;      // the next older active call
    uint32_t thread = 0;
    void* contextValue = nullptr;        // the caller's window, handed to the message callback
    CsSystemTime startTime{};
    char name[32] = {};
    MXSTATCBFUNC statusCallback = nullptr;
    mxStatus status{};
    uint32_t cancel = 0;
    bool active = false;                 // false when the library is not started
    bool statusRoutineRegistered = false;
};

static_assert(sizeof(mxStatus) == 144, "status record is 144 bytes");

struct ApiLockRecord {
    HandleRecordHeader* drive = nullptr;    // its mutex is held by this call
    HandleRecordHeader* volume = nullptr;   // its mutex is held by this call
    uint32_t apiMutexHeld = 0;
};

[[nodiscard]] ResultCode CheckApiCaller(void** window, uint32_t** status, bool global);
[[nodiscard]] ResultCode ApiEnter(void** window, uint32_t** status, ApiLockRecord* locks,
                    void* driveHandle, bool driveFlag, void* volumeHandle, bool volumeFlag,
                    bool global);
// Releases what the lock record holds and stores the result; true when it is 0.
MXBOOL ApiExit(uint32_t* status, ResultCode result, ApiLockRecord* locks);

// The closing call's part, once it holds the handle's mutex through ApiEnter:
// bars further calls, lets those already waiting leave with 2, and returns when
// none is left between the handle check and the mutex. The record is then the
// caller's to destroy; the lock record no longer holds it.
void CloseHandleRecord(HandleRecordHeader* record, ApiLockRecord* locks);

[[nodiscard]] ResultCode CheckDevHandle(const void* handle);
[[nodiscard]] ResultCode CheckVolHandle(const void* handle);
[[nodiscard]] ResultCode LockApiMutex(void* window, uint32_t* held);
void UnlockApiMutex(uint32_t* held);

// ---- process-wide state of the frame -----------------------------------------
// The call lock guards the active-call list, the callbacks, the message routines
// and the log file.
CsCritSec* GetCallLock();
bool FrameInit();          // call lock
bool FrameCreateApiMutex();
// The name of the API mutex: "QNAPI.OPEN", shared by every process that loads
// the library. Test programs, which run side by side, each take a name of their
// own before start-up so that they don't meet in it.
const char* GetApiMutexName();
void FrameSetApiMutexNameForTesting(const char* name);
void FrameExit();
uint32_t ActiveCallCount();
uint32_t ActiveCallCountLocked();   // the caller holds the call lock
// The newest active call of the calling thread, or null; call under the call lock.
ApiCallContext* FindCallOfThisThread();
