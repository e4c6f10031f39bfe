// Mutexes, events and critical sections over the Win32 kernel objects. Waits
// that are given a window keep that thread's window messages flowing.
#include <windows.h>

#include <cstdlib>

#include "base/cs.h"
#include "base/cs_internal.h"
#include "base/cs_internal_win32.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// Wraps Win32 mutexes, events and critical sections in caller-owned records. Mutex locks and event
// waits go through CsWaitForObject, which blocks or, when given a window, alternates between
// checking the handle and dispatching messages. Mutexes and critical sections let their holder
// enter again, so the records keep held and entries to tell a first acquisition from a repeated
// one. Unlock and leave rely on the same trait: they try to acquire once more, and success with a
// non-zero record shows that the caller is the holder.
constexpr const char kUnnamedEvent[] = "_unnamed_event_";

// Kept on the heap, because an initialised CRITICAL_SECTION must not be moved or copied; CsCritSec
// just points to it.
struct WinCritSec {
    CRITICAL_SECTION section;
};

}  // namespace

// Without a window, a single blocking wait decides the result. With one, the handle is polled with
// a zero time-out, a message is dispatched, and the loop then polls again or blocks until the
// handle or new input wakes it. An abandoned mutex counts as acquired: the result is CS_OK and the
// flag is set.
CsResult CsWaitForObject(HANDLE handle, HWND window, DWORD timeout, const char* name, bool* abandoned) {
    *abandoned = false;
    bool firstWait = true;
    for (;;) {
        DWORD result;
        if (firstWait) {
            result = WaitForSingleObject(handle, window != nullptr ? 0 : timeout);
            if (result == WAIT_TIMEOUT && window == nullptr) {
                if (timeout != INFINITE)
                    return CS_TIMEOUT;
                MsgPrint(LEVEL_ERROR, MSG_WAIT_TIMEOUT, 1, name);
                return CS_WAITFAIL;
            }
        } else {
            result = MsgWaitForMultipleObjects(1, &handle, FALSE, timeout, QS_ALLINPUT);
            // A time-out is a time-out here too, not a failed wait.
            if (result == WAIT_TIMEOUT)
                return CS_TIMEOUT;
        }
        if (result == WAIT_OBJECT_0)
            return CS_OK;
        if (result == WAIT_ABANDONED_0) {
            *abandoned = true;
            return CS_OK;
        }
        // Either way the handle is not ready but messages may be: the zero poll ran out, or index
        // 1, just past the single handle, reported input.
        const bool input = (firstWait && result == WAIT_TIMEOUT) || (!firstWait && result == WAIT_OBJECT_0 + 1);
        if (!input) {
            MsgPrint(LEVEL_ERROR, MSG_WAIT_FAILED, 1, name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        // True polls the handle again before the next message; false blocks.
        // MsgWaitForMultipleObjects wakes for input that is new since the queue was last examined,
        // so blocking with older messages still queued could leave them waiting.
        firstWait = CsDispatchOneMessage(window);
    }
}

// ---- mutexes ---------------------------------------------------------------------------

CsResult CsMutexCreate(CsMutex* mutex, const char* name, bool shared, bool owned, bool* created) {
    const CsResult prepared = CsPrepareMutexRecord(mutex, name, shared, created);
    if (prepared != CS_OK)
        return prepared;
    HANDLE handle = CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(CsGetSecurityAttributes()), owned ? TRUE : FALSE,
                                 name != nullptr && shared ? mutex->name : nullptr);
    if (handle == nullptr)
        return CS_INVALID;
    // Has to be read right after CreateMutexA, before another call changes the last error. For an
    // existing name the call still succeeds, but ignores the request for ownership.
    const bool isNew = GetLastError() != ERROR_ALREADY_EXISTS;
    mutex->handle = handle;
    // An existing mutex is not taken by creating it.
    mutex->held = owned && isNew ? 1 : 0;
    if (created != nullptr)
        *created = isNew;
    return CS_OK;
}

// Looks at held only after the wait, so the flag is used by the thread that has the mutex. Locks
// do not nest: a second lock raises the kernel's count from 1 to 2, one release brings it back to
// 1, and the caller gets CS_BUSY with the mutex still held once.
CsResult CsMutexLock(CsMutex* mutex, void* window, uint32_t timeoutMs) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    bool abandoned = false;
    const CsResult result = CsWaitForObject(handle, static_cast<HWND>(window), timeoutMs, mutex->name, &abandoned);
    if (result != CS_OK)
        return result;
    if (abandoned) {
        MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
        // The thread that set this flag ended without clearing it. Left at 1, it would make the
        // new holder look like a repeated one and end in CS_BUSY.
        mutex->held = 0;
    }
    if (mutex->held != 0) {
        // Already held by the calling thread: give back this extra acquisition.
        if (!ReleaseMutex(handle))
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
        return CS_BUSY;
    }
    mutex->held = 1;
    return CS_OK;
}

// The probe adds one acquisition, so a mutex locked once stands at 2 and needs two releases. If
// another thread holds it, the probe times out at once and nothing is released.
CsResult CsMutexUnlock(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    // Probe: only a holder (or anyone, when it is free) gets it at once.
    const DWORD probe = WaitForSingleObject(handle, 0);
    if (probe == WAIT_OBJECT_0 && mutex->held != 0) {
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        // Cleared while the mutex is still owned. After the second release another thread may lock
        // it and set held to 1, which a later write here would wipe out.
        mutex->held = 0;
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        return CS_OK;
    }
    if (probe == WAIT_OBJECT_0 || probe == WAIT_ABANDONED) {
        // It was free, or its holder ended: the caller did not hold it.
        if (probe == WAIT_ABANDONED) {
            MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
            mutex->held = 0;
        }
        // Gives back what the probe took; otherwise the caller would own a mutex it never locked.
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
    }
    MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(ERROR_NOT_OWNER));
    return CS_INVALID;
}

CsResult CsMutexClose(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    // A mutex closed by its holder is released first.
    if (mutex->held != 0 && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
        // One release for the probe in the condition, one for the lock itself.
        ReleaseMutex(handle);
        ReleaseMutex(handle);
    }
    CloseHandle(handle);
    mutex->handle = nullptr;
    mutex->held = 0;
    return CS_OK;
}

// ---- events ----------------------------------------------------------------------------

CsResult CsEventCreate(CsEvent* event, bool manualReset, bool initiallySet) {
    if (event == nullptr)
        return CS_INVALID;
    if (event->handle != nullptr)
        return CS_BUSY;
    HANDLE handle = CreateEventA(static_cast<SECURITY_ATTRIBUTES*>(CsGetSecurityAttributes()),
                                 manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
    if (handle == nullptr)
        return CS_INVALID;
    event->handle = handle;
    return CS_OK;
}

// With an auto-reset event, CS_OK uses up the signal; a manual-reset event stays set until
// CsEventReset.
CsResult CsEventWait(CsEvent* event, void* window, uint32_t timeoutMs) {
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    bool abandoned = false;
    const CsResult result =
        CsWaitForObject(static_cast<HANDLE>(event->handle), static_cast<HWND>(window), timeoutMs, kUnnamedEvent, &abandoned);
    if (result == CS_OK && abandoned)
        MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, kUnnamedEvent);
    return result;
}

CsResult CsEventSet(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr || !SetEvent(static_cast<HANDLE>(event->handle))) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to set event.");
        return CS_INVALID;
    }
    return CS_OK;
}

CsResult CsEventReset(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr || !ResetEvent(static_cast<HANDLE>(event->handle))) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to reset event.");
        return CS_INVALID;
    }
    return CS_OK;
}

CsResult CsEventClose(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    CloseHandle(static_cast<HANDLE>(event->handle));
    event->handle = nullptr;
    return CS_OK;
}

// ---- critical sections -----------------------------------------------------------------

CsResult CsCritSecInit(CsCritSec* cs) {
    if (cs == nullptr)
        return CS_INVALID;
    if (cs->initialised != 0)
        return CS_BUSY;
    auto* wc = static_cast<WinCritSec*>(calloc(1, sizeof(WinCritSec)));
    if (wc == nullptr)
        return CS_SYSCALL;
    InitializeCriticalSection(&wc->section);
    cs->impl = wc;
    cs->entries = 0;
    cs->initialised = 1;
    return CS_OK;
}

CsResult CsCritSecEnter(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    EnterCriticalSection(&static_cast<WinCritSec*>(cs->impl)->section);
    // Raised inside the section, just as CsCritSecLeave lowers it there, so the section itself
    // guards the count.
    ++cs->entries;
    return CS_OK;
}

// Undoes one level of entry. The trial entry adds a level, so after two nested enters the section
// stands at 3, entries drops from 2 to 1, and two leaves bring the section back to 1.
CsResult CsCritSecLeave(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    CRITICAL_SECTION* section = &static_cast<WinCritSec*>(cs->impl)->section;
    // Only its holder (or anyone, when it is free) enters again at once; leaving
    // a section another thread holds would break it.
    if (!TryEnterCriticalSection(section))
        return CS_INVALID;
    // The section was free: the trial entry has just taken it and has to be undone.
    if (cs->entries == 0) {
        LeaveCriticalSection(section);
        return CS_INVALID;
    }
    --cs->entries;
    LeaveCriticalSection(section);
    LeaveCriticalSection(section);
    return CS_OK;
}

// No thread may be inside the section or waiting for it here. Clearing the record turns a second
// delete into a no-op and lets CsCritSecInit use it again.
void CsCritSecDelete(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return;
    auto* wc = static_cast<WinCritSec*>(cs->impl);
    DeleteCriticalSection(&wc->section);
    free(wc);
    cs->impl = nullptr;
    cs->entries = 0;
    cs->initialised = 0;
}
