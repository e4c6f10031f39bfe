// Threads over POSIX threads.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/cs.h"
#include "base/cs_internal_posix.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// Runs routines on POSIX threads, with a timed wait and a stop by request. CsThreadCreate
// allocates a PosixThread shared by the new thread and the caller's CsThread; ThreadStart runs the
// routine, stores its result there and signals ended, which CsThreadWait waits for before it
// joins. CsThreadTerminate sets stopRequested, which the routine has to poll through
// CsThreadStopRequested, and waits up to g_terminateWaitMs. Priority and id calls work on the
// calling thread.
uint32_t g_terminateWaitMs = 60000;

// Shared by the thread and its CsThread record; whichever lets go last frees it.
struct PosixThread {
    pthread_t thread;
    CsThreadRoutine routine;
    void* argument;
    pthread_mutex_t lock;
    pthread_cond_t ended;
    bool finished;
    uint32_t exitCode;
    int references;
};

void ReleaseThread(PosixThread* t) {
    pthread_mutex_lock(&t->lock);
    const bool last = --t->references == 0;
    pthread_mutex_unlock(&t->lock);
    if (last) {
        pthread_cond_destroy(&t->ended);
        pthread_mutex_destroy(&t->lock);
        free(t);
    }
}

void* ThreadStart(void* argument) {
    auto* t = static_cast<PosixThread*>(argument);
    const uint32_t code = t->routine(t->argument);
    pthread_mutex_lock(&t->lock);
    // Stored under the same lock as finished, so a waiter that sees finished also sees the code.
    t->exitCode = code;
    t->finished = true;
    pthread_cond_broadcast(&t->ended);
    pthread_mutex_unlock(&t->lock);
    ReleaseThread(t);
    return nullptr;
}

}  // namespace

CsResult CsThreadCreate(CsThread* thread, bool detached, CsThreadRoutine routine, void* argument) {
    if (thread == nullptr || routine == nullptr)
        return CS_INVALID;
    if (thread->handle != nullptr)
        return CS_BUSY;
    // Cleared before the start, so that the thread cannot see a request left from an earlier run.
    thread->stopRequested.store(0);
    auto* t = static_cast<PosixThread*>(calloc(1, sizeof(PosixThread)));
    if (t == nullptr) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to create thread (code 12).");
        return CS_INVALID;
    }
    t->routine = routine;
    t->argument = argument;
    // Set before pthread_create, because the thread may end and drop its share before that call
    // returns. A detached thread has the only share, so t must not be touched once it has started.
    t->references = detached ? 1 : 2;
    pthread_mutex_init(&t->lock, nullptr);
    if (!CsInitMonotonicCond(&t->ended)) {
        pthread_mutex_destroy(&t->lock);
        free(t);
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to create thread (code 12).");
        return CS_INVALID;
    }
    pthread_t id;
    const int result = pthread_create(&id, nullptr, ThreadStart, t);
    if (result != 0) {
        pthread_cond_destroy(&t->ended);
        pthread_mutex_destroy(&t->lock);
        free(t);
        char text[64];
        snprintf(text, sizeof text, "Failed to create thread (code %u).", static_cast<unsigned>(result));
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, text);
        return CS_INVALID;
    }
    if (detached) {
        // The thread owns its record alone from here on.
        pthread_detach(id);
        thread->joinable = 0;
        thread->handle = nullptr;
        return CS_OK;
    }
    t->thread = id;
    thread->handle = t;
    thread->joinable = 1;
    return CS_OK;
}

CsResult CsThreadWait(CsThread* thread, void* window, uint32_t timeoutMs, uint32_t* exitCode) {
    (void)window;
    if (thread == nullptr || thread->handle == nullptr || thread->joinable == 0)
        return CS_INVALID;
    auto* t = static_cast<PosixThread*>(thread->handle);
    // One absolute deadline serves the whole loop, so spurious wake-ups do not lengthen the wait.
    // With CS_INFINITE it is computed but not used.
    const timespec deadline = CsDeadline(CLOCK_MONOTONIC, timeoutMs == CS_INFINITE ? 0 : timeoutMs);
    pthread_mutex_lock(&t->lock);
    while (!t->finished) {
        const int r = timeoutMs == CS_INFINITE ? pthread_cond_wait(&t->ended, &t->lock)
                                               : pthread_cond_timedwait(&t->ended, &t->lock, &deadline);
        // A thread that ended just as time ran out counts as finished. A real time-out leaves the
        // record joinable for another wait.
        if (r == ETIMEDOUT && !t->finished) {
            pthread_mutex_unlock(&t->lock);
            return CS_TIMEOUT;
        }
    }
    const uint32_t code = t->exitCode;
    pthread_mutex_unlock(&t->lock);
    // Joined before ReleaseThread, which may free the block that holds the thread's id.
    pthread_join(t->thread, nullptr);
    thread->handle = nullptr;
    thread->joinable = 0;
    ReleaseThread(t);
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
    auto* t = static_cast<PosixThread*>(thread->handle);
    // The thread goes on running and its own share frees the block when it ends. If its routine
    // still polls for a stop, the CsThread has to stay in memory that long.
    pthread_detach(t->thread);
    thread->handle = nullptr;
    thread->joinable = 0;
    ReleaseThread(t);
    return CS_SYSCALL;
}

void CsSetThreadTerminateWaitForTesting(uint32_t milliseconds) {
    g_terminateWaitMs = milliseconds;
}

bool CsThreadStopRequested(const CsThread* thread) {
    return thread != nullptr && thread->stopRequested.load() != 0;
}

// Maps the percentage to a nice value, where lower is more favoured: 25 gives 5, 26 gives 0 and 60
// gives -5. Going from 10 back to 0 is a raise too, so it may be refused while the caller still
// gets CS_OK.
CsResult CsThreadSetPriority(CsThread* thread, uint32_t percentage) {
    (void)thread;   // always the calling thread
    if (percentage > 100)
        return CS_INVALID;
    int niceValue;
    if (percentage == 0)
        niceValue = 10;
    else if (percentage <= 25)
        niceValue = 5;
    else if (percentage <= 50)
        niceValue = 0;
    else if (percentage <= 75)
        niceValue = -5;
    else
        niceValue = -10;
    // Linux gives each thread its own nice value. Raising it needs a privilege
    // the process may lack; that is not an error of the caller.
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, self, niceValue) != 0 && errno != EACCES && errno != EPERM)
        return CS_INVALID;
    return CS_OK;
}

// The kernel's thread id, not the pthread_t; it is the same id that CsThreadSetPriority passes to
// setpriority.
uint32_t CsGetCurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool CsThreadIdEqual(uint32_t a, uint32_t b) {
    return a == b;
}
