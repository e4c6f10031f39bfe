// Threads over the C runtime's thread start.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/cs.h"
#include "base/cs_internal_win32.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// Runs routines on threads started by _beginthreadex, with a timed wait and a stop by request. A
// joinable thread's handle stays in CsThread until CsThreadWait or CsThreadTerminate closes it; a
// detached thread's handle is closed at once. The routine's result travels as the thread's exit
// code, which CsThreadWait reads after CsWaitForObject reports the end. Stopping relies on the
// routine polling CsThreadStopRequested.
constexpr const char kUnnamedThread[] = "_unnamed_thread_";

uint32_t g_terminateWaitMs = 60000;

// Allocated by CsThreadCreate and handed to the new thread, which frees it. If the start fails,
// the creator still owns it.
struct ThreadStartBlock {
    CsThreadRoutine routine;
    void* argument;
};

unsigned __stdcall ThreadStart(void* argument) {
    // Copied out so that the block can be freed before the routine runs, however long that takes
    // or however it ends.
    const ThreadStartBlock start = *static_cast<ThreadStartBlock*>(argument);
    free(argument);
    return start.routine(start.argument);
}

void ReportThreadCreateFailure(unsigned code) {
    char text[64];
    snprintf(text, sizeof text, "Failed to create thread (code %u).", code);
    MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, text);
}

}  // namespace

CsResult CsThreadCreate(CsThread* thread, bool detached, CsThreadRoutine routine, void* argument) {
    if (thread == nullptr || routine == nullptr)
        return CS_INVALID;
    if (thread->handle != nullptr)
        return CS_BUSY;
    // Reset before the start, or the new thread could see an old request and stop at once.
    thread->stopRequested.store(0);
    auto* start = static_cast<ThreadStartBlock*>(malloc(sizeof(ThreadStartBlock)));
    if (start == nullptr) {
        ReportThreadCreateFailure(ERROR_NOT_ENOUGH_MEMORY);
        return CS_INVALID;
    }
    start->routine = routine;
    start->argument = argument;
    // Through the C runtime's thread start, so that the runtime is set up for the thread.
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadStart, start, 0, &id);
    if (handle == 0) {
        // Saved first, since free may change errno.
        const unsigned code = static_cast<unsigned>(errno);
        free(start);
        ReportThreadCreateFailure(code);
        return CS_INVALID;
    }
    if (detached) {
        // Closing the handle does not end the thread; it just gives up the means to wait for it.
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        thread->handle = nullptr;
        thread->joinable = 0;
        return CS_OK;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    thread->joinable = 1;
    return CS_OK;
}

CsResult CsThreadWait(CsThread* thread, void* window, uint32_t timeoutMs, uint32_t* exitCode) {
    if (thread == nullptr || thread->handle == nullptr || thread->joinable == 0)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(thread->handle);
    bool abandoned = false;
    // Messages are dispatched meanwhile if a window is given. A time-out returns with the handle
    // still open, so the wait can be repeated. Abandonment concerns mutexes, so the flag is not
    // looked at.
    const CsResult result = CsWaitForObject(handle, static_cast<HWND>(window), timeoutMs, kUnnamedThread, &abandoned);
    if (result != CS_OK)
        return result;
    DWORD code = 0;
    // If the exit code cannot be read, the system's error number takes its place and the wait
    // still returns CS_OK.
    if (!GetExitCodeThread(handle, &code))
        code = GetLastError();
    CloseHandle(handle);
    thread->handle = nullptr;
    thread->joinable = 0;
    if (exitCode != nullptr)
        *exitCode = code;
    return CS_OK;
}

CsResult CsThreadTerminate(CsThread* thread) {
    if (thread == nullptr || thread->handle == nullptr || thread->joinable == 0)
        return CS_INVALID;
    thread->stopRequested.store(1);
    if (CsThreadWait(thread, nullptr, g_terminateWaitMs, nullptr) == CS_OK)
        return CS_OK;
    // Killing a thread would leave its locks held for good: give it up instead.
    MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to terminate thread.");
    // The thread may still be running and polling stopRequested, so its CsThread has to stay in
    // memory although it no longer holds the handle.
    CloseHandle(static_cast<HANDLE>(thread->handle));
    thread->handle = nullptr;
    thread->joinable = 0;
    return CS_SYSCALL;
}

void CsSetThreadTerminateWaitForTesting(uint32_t milliseconds) {
    g_terminateWaitMs = milliseconds;
}

bool CsThreadStopRequested(const CsThread* thread) {
    return thread != nullptr && thread->stopRequested.load() != 0;
}

// The upper bounds belong to the lower step: 25 is below normal, 26 is normal. Above 75 the
// process class matters: in the real-time class THREAD_PRIORITY_TIME_CRITICAL would be the top
// level of the whole system, so the thread gets THREAD_PRIORITY_HIGHEST there.
CsResult CsThreadSetPriority(CsThread* thread, uint32_t percentage) {
    (void)thread;   // always the calling thread
    if (percentage > 100)
        return CS_INVALID;
    int priority;
    if (percentage == 0)
        priority = THREAD_PRIORITY_LOWEST;
    else if (percentage <= 25)
        priority = THREAD_PRIORITY_BELOW_NORMAL;
    else if (percentage <= 50)
        priority = THREAD_PRIORITY_NORMAL;
    else if (percentage <= 75)
        priority = THREAD_PRIORITY_ABOVE_NORMAL;
    else
        priority = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS ? THREAD_PRIORITY_HIGHEST
                                                                                     : THREAD_PRIORITY_TIME_CRITICAL;
    return SetThreadPriority(GetCurrentThread(), priority) ? CS_OK : CS_INVALID;
}

uint32_t CsGetCurrentThreadId() {
    return GetCurrentThreadId();
}

bool CsThreadIdEqual(uint32_t a, uint32_t b) {
    return a == b;
}
