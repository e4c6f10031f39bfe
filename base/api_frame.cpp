/*
 * Brackets each API call: it registers the call, checks the caller's pointers, takes the locks and
 * releases them again. An ApiCallContext lists the running call under g_callLock; the first call
 * in registers the message routine and the last one out removes it. ApiEnter locks the volume,
 * then the drive, then the API mutex, and notes each in an ApiLockRecord, from which ApiExit
 * releases them in reverse. FrameInit has to run before the first context exists, and FrameExit
 * after the last one has gone.
 */
#include "base/api_frame.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/library.h"
#include "base/msg_routing.h"
#include "base/report.h"
#include "platform/msglib.h"

namespace {

// Guards the list of active calls and its count, which must change together.
CsCritSec g_callLock;
ApiCallContext* g_activeCalls = nullptr;   // newest first
uint32_t g_activeCallCount = 0;
CsMutex g_apiMutex;

constexpr const char* kApiMutexName = "QNAPI.OPEN";
// Read when the mutex is created, so a replacement name has to be set before FrameCreateApiMutex.
// Names longer than 47 characters are cut.
char g_apiMutexName[48] = "QNAPI.OPEN";

void PrintCallEdge(const char* format, const char* name) {
    char text[64];
    snprintf(text, sizeof text, format, name);
    ReportText(LEVEL_INFO, text);
}

bool IsRefusedSystemVersion() {
    // On NT 6.1 the server edition is refused while the client edition passes; a system flagged as
    // newer is refused in either edition.
    const uint32_t flags = CsGetVersionFlags();
    if ((flags & CS_VER_NEWER) != 0)
        return true;
    // The server edition of NT 6.1.
    return (flags & CS_VER_SERVER) != 0 && (flags & 0xFF00u) == CS_VER_WIN7 && (flags & CS_VER_NEWER) == 0;
}

// A handle mutex wait: 16 (held by this thread) and time-outs give 1.
[[nodiscard]] ResultCode LockHandleMutex(HandleRecordHeader* record, void* window) {
    switch (CsMutexLock(&record->mutex, window, CS_INFINITE)) {
    case CS_OK:
        return kSuccess;
    case CS_BUSY:
    case CS_TIMEOUT:
        return kBusy;
    default:
        return kInternalError;
    }
}

// Tells only whether the handle is live at this moment. It takes no lock and does not count as
// entering, so a call that goes on to use the record needs EnterHandle.
[[nodiscard]] ResultCode CheckHandle(const void* handle, HandleKind kind) {
    if (!IsLiveHandle(handle, kind))
        return kBadHandle;
    return kSuccess;
}

// The handle check and the wait for its mutex. From the check until the call
// holds the mutex (or gives up) it counts as entering, so that a closing call
// keeps the record until it has left; a handle closed meanwhile gives 2.
[[nodiscard]] ResultCode EnterHandle(void* handle, HandleKind kind, void* window, HandleRecordHeader** held) {
    auto* record = static_cast<HandleRecordHeader*>(handle);
    if (!BeginHandleEntry(record, kind))
        return kBadHandle;
    ResultCode rc = LockHandleMutex(record, window);
    // The handle was live before the wait, which has no time limit, so closing is read again once
    // the mutex is held. Without this a waiter would go on to use a record that is being closed.
    if (rc == kSuccess && record->closing.load() != 0) {
        CsMutexUnlock(&record->mutex);
        rc = kBadHandle;
    }
    // Must follow the last use of the record on the failing path, the unlock included, because
    // CloseHandleRecord stops waiting once the count is zero. On success the held mutex takes over
    // the protection.
    EndHandleEntry(record);
    // The record is noted only when its mutex is held, so ApiExit does not unlock one that this
    // call failed to get.
    if (rc == kSuccess)
        *held = record;
    return rc;
}

}  // namespace

const char* GetApiMutexName() {
    return g_apiMutexName;
}

void FrameSetApiMutexNameForTesting(const char* name) {
    snprintf(g_apiMutexName, sizeof g_apiMutexName, "%s", name != nullptr ? name : kApiMutexName);
}

CsCritSec* GetCallLock() {
    return &g_callLock;
}

bool FrameInit() {
    return CsCritSecInit(&g_callLock) == CS_OK;
}

bool FrameCreateApiMutex() {
    bool created = false;
    // Whether the mutex was newly created is not looked at; only a failing result counts.
    if (CsMutexCreate(&g_apiMutex, g_apiMutexName, true, false, &created) != CS_OK) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Creation of MUTEX object failed");
        return false;
    }
    return true;
}

void FrameExit() {
    // The handle is null if the API mutex was not created, and then there is nothing to close.
    if (g_apiMutex.handle != nullptr)
        CsMutexClose(&g_apiMutex);
    CsCritSecDelete(&g_callLock);
    // The contexts belong to their calls, so the list is dropped and not freed. None may still be
    // active, because its destructor takes the lock deleted above.
    g_activeCalls = nullptr;
    g_activeCallCount = 0;
}

uint32_t ActiveCallCount() {
    CsCritSecLock lock(&g_callLock);
    return g_activeCallCount;
}

// Takes no lock itself; it is for callers that already hold the one from GetCallLock.
uint32_t ActiveCallCountLocked() {
    return g_activeCallCount;
}

// Walks the list without locking, so the caller must hold g_callLock, as the destructor does.
// Newest first means that nested calls give the innermost one.
ApiCallContext* FindCallOfThisThread() {
    const uint32_t self = CsGetCurrentThreadId();
    for (ApiCallContext* call = g_activeCalls; call != nullptr; call = call->next) {
        if (CsThreadIdEqual(call->thread, self))
            return call;
    }
    return nullptr;
}

ApiCallContext::ApiCallContext(void* contextValue_, const char* name_) {
    // Without a started library the context stays inactive, and the destructor then leaves the
    // list and the count alone.
    if (!LibIsStarted())
        return;
    active = true;
    {
        CsCritSecLock lock(&g_callLock);
        LoadLogSettings();
        contextValue = contextValue_;
        next = g_activeCalls;
        g_activeCalls = this;
        thread = CsGetCurrentThreadId();
        CsGetLocalTime(&startTime);
        if (name_ != nullptr) {
            strncpy(name, name_, sizeof name - 1);
            // strncpy writes no terminator when the name fills the buffer.
            name[sizeof name - 1] = 0;
        }
        // Tested before the increment, so it holds for the first of several overlapping calls.
        if (g_activeCallCount == 0)
            RegisterMessageRoutine();
        ++g_activeCallCount;
        statusCallback = GetAppStatusCallback();
        if (statusCallback != nullptr) {
            MsgRegisterThreadStatFunc(StatusRoutine);
            statusRoutineRegistered = true;
        }
    }
    if (name[0] != 0 && DebugMessagesOn())
        PrintCallEdge("Entering %s.", name);
}

ApiCallContext::~ApiCallContext() {
    if (!active)
        return;
    // Printed before the routines are removed below, so the message still takes the same way as
    // the entering one.
    if (name[0] != 0 && DebugMessagesOn())
        PrintCallEdge("Leaving %s.", name);
    if (statusRoutineRegistered)
        MsgRegisterThreadStatFunc(nullptr);
    CsCritSecLock lock(&g_callLock);
    if (--g_activeCallCount == 0)
        UnregisterMessageRoutines();
    // Calls of different threads end in any order, so the entry may sit anywhere. In a list C, B,
    // A the end of B makes C's next point to A; walking the links themselves covers the head
    // without a special case.
    for (ApiCallContext** link = &g_activeCalls; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    // A nested call of the same thread still running keeps its own routine.
    if (statusRoutineRegistered) {
        // This context is already unlinked, so the search finds the call around it, if there is
        // one.
        ApiCallContext* outer = FindCallOfThisThread();
        if (outer != nullptr && outer->statusRoutineRegistered)
            MsgRegisterThreadStatFunc(StatusRoutine);
    }
}

ResultCode CheckApiCaller(void** window, uint32_t** status, bool global) {
    ResultCode rc = kSuccess;
    // Both pointers are tested before returning, so each bad one is cleared even when both are
    // bad; the window's error is then the one returned. With the status pointer cleared, ApiExit
    // does not write through it.
    if (window != nullptr && *window != nullptr && !CsIsWindowOfThisProcess(*window)) {
        rc = kBadHandle;
        *window = nullptr;
    }
    if (status != nullptr && *status != nullptr && ResIsBadWritePtr(*status, sizeof(uint32_t), 0) != 0) {
        if (rc == kSuccess)
            rc = kBadPointer;
        *status = nullptr;
    }
    if (rc != kSuccess)
        return rc;
    if (!LibIsStarted())   // a failed start leaves every export answering 8
        return kInternalError;
    // The system version matters only to calls that take the API mutex.
    if (!global)
        return kSuccess;
    if (IsRefusedSystemVersion()) {
        ReportInternalError("Running on unsupported operating system version");
        return kInternalError;
    }
    return kSuccess;
}

// The locks must start out cleared. A failure in the middle keeps the locks already taken: if the
// drive is busy, the volume stays locked until ApiExit is called with the same record.
ResultCode ApiEnter(void** window, uint32_t** status, ApiLockRecord* locks,
                    void* driveHandle, bool driveFlag, void* volumeHandle, bool volumeFlag,
                    bool global) {
    ResultCode rc = CheckApiCaller(window, status, global);
    if (rc != kSuccess)
        return rc;
    void* const wnd = window != nullptr ? *window : nullptr;
    // The fixed order of volume, drive and API mutex keeps two calls from each waiting for a lock
    // the other holds.
    if (volumeFlag) {
        rc = EnterHandle(volumeHandle, HANDLE_VOL, wnd, &locks->volume);
        if (rc != kSuccess)
            return rc;
    }
    if (driveFlag) {
        rc = EnterHandle(driveHandle, HANDLE_DEV, wnd, &locks->drive);
        if (rc != kSuccess)
            return rc;
    }
    if (global)
        return LockApiMutex(wnd, &locks->apiMutexHeld);
    return kSuccess;
}

// Fields are cleared as their locks are released, so a second call with the same record unlocks
// nothing. Both pointers may be null.
MXBOOL ApiExit(uint32_t* status, ResultCode result, ApiLockRecord* locks) {
    if (locks != nullptr) {
        if (locks->apiMutexHeld != 0)
            UnlockApiMutex(&locks->apiMutexHeld);
        if (locks->drive != nullptr) {
            CsMutexUnlock(&locks->drive->mutex);
            locks->drive = nullptr;
        }
        if (locks->volume != nullptr) {
            CsMutexUnlock(&locks->volume->mutex);
            locks->volume = nullptr;
        }
    }
    if (status != nullptr)
        *status = result;
    return result == kSuccess ? 1 : 0;
}

void CloseHandleRecord(HandleRecordHeader* record, ApiLockRecord* locks) {
    // The caller must hold the record's mutex. New entries are barred first, otherwise the count
    // awaited below might not fall to zero.
    BarHandleEntry(record);
    // Calls already waiting for the mutex take it in turn, see the handle
    // closing and leave with 2; only then may the mutex be closed.
    if (locks->volume == record)
        locks->volume = nullptr;
    if (locks->drive == record)
        locks->drive = nullptr;
    // The unlock has to come before the wait, since the waiting calls need the mutex to leave.
    // With two of them, each takes it, sees the handle closing and lowers the count, and the loop
    // ends at zero.
    CsMutexUnlock(&record->mutex);
    while (record->entering.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ResultCode CheckDevHandle(const void* handle) {
    return CheckHandle(handle, HANDLE_DEV);
}

ResultCode CheckVolHandle(const void* handle) {
    return CheckHandle(handle, HANDLE_VOL);
}

// held is written only on success, so a busy or failed wait leaves nothing for ApiExit to release.
ResultCode LockApiMutex(void* window, uint32_t* held) {
    switch (CsMutexLock(&g_apiMutex, window, CS_INFINITE)) {
    case CS_OK:
        if (held != nullptr)
            *held = 1;
        return kSuccess;
    case CS_BUSY:
    case CS_TIMEOUT:
        return kBusy;
    default:
        return kInternalError;
    }
}

void UnlockApiMutex(uint32_t* held) {
    // A null held means unlock without asking, so that caller must own the mutex; a zero one means
    // it was not taken.
    if (held != nullptr && *held == 0)
        return;
    CsMutexUnlock(&g_apiMutex);
    if (held != nullptr)
        *held = 0;
}
