// Mutexes, events and critical sections over POSIX threads and POSIX shared
// memory. Mutexes are robust and error-checking, so that a holder that died is
// noticed and a second lock by the holder is refused instead of hanging.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cs.h"
#include "base/cs_internal.h"
#include "base/cs_internal_posix.h"
#include "base/message_ids.h"
#include "platform/msglib.h"

namespace {

constexpr uint32_t kSharedOpenLimitMs = 10000;
constexpr const char kUnnamedEvent[] = "_unnamed_event_";

void SleepMs(uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int FlockRetry(int fd, int operation) {
    int r;
    do {
        r = flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool InitRobustMutex(pthread_mutex_t* mutex, bool processShared) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
    if (ok && processShared)
        ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0;
    if (ok)
        ok = pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// ---- mutexes -------------------------------------------------------------------------------

// The part of a shared mutex that lives in shared memory.
struct SharedMutexBlock {
    uint32_t initialised;      // set (release) by the creator once the mutex is usable
    uint32_t layout;           // sizeof(pthread_mutex_t) of the creator
    pthread_mutex_t mutex;
};

struct PosixMutex {
    pthread_mutex_t* mutex;    // &local, or the one in the shared block
    pthread_mutex_t local;
    SharedMutexBlock* shared;
    int fd;
    char shmName[NAME_MAX];
};

// The shared-memory name of a mutex: the user id keeps other users' processes
// out; characters outside a safe set are written as %XX.
void BuildShmName(char* out, size_t size, const char* name) {
    int at = snprintf(out, size, "/qnapi.%u.", static_cast<unsigned>(geteuid()));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0 && at + 4 < static_cast<int>(size);
         ++p) {
        const unsigned char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain)
            out[at++] = static_cast<char>(c);
        else
            at += snprintf(out + at, size - static_cast<size_t>(at), "%%%02X", c);
    }
    out[at] = 0;
}

enum class OpenStep { Ready, Retry, Failed };

SharedMutexBlock* MapBlock(int fd) {
    void* map = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<SharedMutexBlock*>(map);
}

// The creator holds the object's file lock exclusively while it initialises,
// then shares it like every other user; users keep a shared lock while open.
OpenStep InitCreatedBlock(PosixMutex* pm, int fd, bool owned) {
    if (FlockRetry(fd, LOCK_EX) != 0)
        return OpenStep::Failed;
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return OpenStep::Failed;
    if (st.st_nlink == 0)   // judged stale and removed before we locked it
        return OpenStep::Retry;
    SharedMutexBlock* block = nullptr;
    if (ftruncate(fd, sizeof(SharedMutexBlock)) != 0 || (block = MapBlock(fd)) == nullptr ||
        !InitRobustMutex(&block->mutex, true)) {
        if (block != nullptr)
            munmap(block, sizeof(SharedMutexBlock));
        shm_unlink(pm->shmName);
        return OpenStep::Failed;
    }
    block->layout = sizeof(pthread_mutex_t);
    if (owned)
        pthread_mutex_lock(&block->mutex);
    __atomic_store_n(&block->initialised, 1u, __ATOMIC_RELEASE);
    FlockRetry(fd, LOCK_SH);
    pm->shared = block;
    return OpenStep::Ready;
}

OpenStep AttachBlock(PosixMutex* pm, int fd, uint64_t start) {
    for (;;) {
        if (FlockRetry(fd, LOCK_SH) != 0)
            return OpenStep::Failed;
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return OpenStep::Failed;
        if (st.st_nlink == 0)   // its last user removed it meanwhile
            return OpenStep::Retry;
        if (st.st_uid != geteuid())
            return OpenStep::Failed;
        if (st.st_size >= static_cast<off_t>(sizeof(SharedMutexBlock))) {
            SharedMutexBlock* block = MapBlock(fd);
            if (block == nullptr)
                return OpenStep::Failed;
            if (__atomic_load_n(&block->initialised, __ATOMIC_ACQUIRE) == 1u) {
                if (block->layout != sizeof(pthread_mutex_t)) {
                    munmap(block, sizeof(SharedMutexBlock));
                    return OpenStep::Failed;
                }
                pm->shared = block;
                return OpenStep::Ready;
            }
            munmap(block, sizeof(SharedMutexBlock));
        }
        // Not initialised yet. If nobody holds the object at all, its creator
        // died before finishing: remove it, so that a new one can be made.
        FlockRetry(fd, LOCK_UN);
        if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
            bool initialised = false;
            if (fstat(fd, &st) == 0 && st.st_nlink > 0 && st.st_size >= static_cast<off_t>(sizeof(SharedMutexBlock))) {
                if (SharedMutexBlock* block = MapBlock(fd)) {
                    initialised = __atomic_load_n(&block->initialised, __ATOMIC_ACQUIRE) == 1u;
                    munmap(block, sizeof(SharedMutexBlock));
                }
            }
            if (initialised) {
                FlockRetry(fd, LOCK_UN);
                continue;
            }
            if (st.st_nlink > 0)
                shm_unlink(pm->shmName);
            FlockRetry(fd, LOCK_UN);
            return OpenStep::Retry;
        }
        if (CsMonotonicMs() - start > kSharedOpenLimitMs)
            return OpenStep::Failed;
        SleepMs(1);
    }
}

// Opens the shared mutex of the name, creating it when no process has it.
bool OpenSharedMutex(PosixMutex* pm, const char* name, bool owned, bool* isNew) {
    BuildShmName(pm->shmName, sizeof pm->shmName, name);
    const uint64_t start = CsMonotonicMs();
    while (CsMonotonicMs() - start <= kSharedOpenLimitMs) {
        bool creator = true;
        int fd = shm_open(pm->shmName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST)
                return false;
            creator = false;
            fd = shm_open(pm->shmName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;
                return false;
            }
        }
        const OpenStep step = creator ? InitCreatedBlock(pm, fd, owned) : AttachBlock(pm, fd, start);
        if (step == OpenStep::Ready) {
            pm->fd = fd;
            pm->mutex = &pm->shared->mutex;
            *isNew = creator;
            return true;
        }
        close(fd);
        if (step == OpenStep::Failed)
            return false;
    }
    return false;
}

void CloseSharedMutex(PosixMutex* pm) {
    munmap(pm->shared, sizeof(SharedMutexBlock));
    // The last user removes the name, as a named kernel object ends with its last handle.
    if (FlockRetry(pm->fd, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(pm->shmName);
    close(pm->fd);
}

CsResult FinishAcquire(CsMutex* mutex, PosixMutex* pm, int result) {
    switch (result) {
    case 0:
        mutex->held = 1;
        return CS_OK;
    case EOWNERDEAD:
        // The holder ended without releasing: the mutex counts as taken.
        MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
        pthread_mutex_consistent(pm->mutex);
        mutex->held = 1;
        return CS_OK;
    case EDEADLK:
        return CS_BUSY;
    case ETIMEDOUT:
    case EBUSY:
        return CS_TIMEOUT;
    default:
        MsgPrint(LEVEL_ERROR, MSG_WAIT_FAILED, 1, mutex->name, static_cast<unsigned>(result));
        return CS_WAITFAIL;
    }
}

// ---- events --------------------------------------------------------------------------------

struct PosixEvent {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool manualReset;
    bool set;
};

// ---- critical sections ---------------------------------------------------------------------

struct PosixCritSec {
    pthread_mutex_t mutex;
};

}  // namespace

bool CsInitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return false;
    bool ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}

// ---- mutexes -------------------------------------------------------------------------------

CsResult CsMutexCreate(CsMutex* mutex, const char* name, bool shared, bool owned, bool* created) {
    const CsResult prepared = CsPrepareMutexRecord(mutex, name, shared, created);
    if (prepared != CS_OK)
        return prepared;
    auto* pm = static_cast<PosixMutex*>(calloc(1, sizeof(PosixMutex)));
    if (pm == nullptr)
        return CS_INVALID;
    pm->fd = -1;
    bool isNew = true;
    if (name != nullptr && shared) {
        if (!OpenSharedMutex(pm, mutex->name, owned, &isNew)) {
            free(pm);
            return CS_INVALID;
        }
    } else {
        if (!InitRobustMutex(&pm->local, false)) {
            free(pm);
            return CS_INVALID;
        }
        pm->mutex = &pm->local;
        if (owned)
            pthread_mutex_lock(pm->mutex);
    }
    mutex->handle = pm;
    // An existing shared mutex is not taken by creating it (as on Windows).
    mutex->held = owned && isNew ? 1 : 0;
    if (created != nullptr)
        *created = isNew;
    return CS_OK;
}

CsResult CsMutexLock(CsMutex* mutex, void* window, uint32_t timeoutMs) {
    (void)window;   // windows are context values here: nothing to pump
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    auto* pm = static_cast<PosixMutex*>(mutex->handle);
    int result;
    if (timeoutMs == CS_INFINITE) {
        result = pthread_mutex_lock(pm->mutex);
    } else {
        const timespec deadline = CsDeadline(CLOCK_REALTIME, timeoutMs);
        result = pthread_mutex_timedlock(pm->mutex, &deadline);
    }
    return FinishAcquire(mutex, pm, result);
}

CsResult CsMutexUnlock(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    auto* pm = static_cast<PosixMutex*>(mutex->handle);
    // Probe: an error-checking mutex answers EDEADLK exactly to its holder.
    const timespec now = CsDeadline(CLOCK_REALTIME, 0);
    int probe = pthread_mutex_timedlock(pm->mutex, &now);
    if (probe == EDEADLK) {
        mutex->held = 0;
        const int result = pthread_mutex_unlock(pm->mutex);
        if (result != 0) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(result));
            return CS_WAITFAIL;
        }
        return CS_OK;
    }
    if (probe == 0 || probe == EOWNERDEAD) {
        // It was free (or its holder died): the caller did not hold it.
        if (probe == EOWNERDEAD) {
            MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
            pthread_mutex_consistent(pm->mutex);
        }
        const int result = pthread_mutex_unlock(pm->mutex);
        if (result != 0) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(result));
            return CS_WAITFAIL;
        }
    }
    MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(EPERM));
    return CS_INVALID;
}

CsResult CsMutexClose(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    auto* pm = static_cast<PosixMutex*>(mutex->handle);
    // A mutex closed by its holder is released first (refused for anyone else).
    if (mutex->held != 0 && pthread_mutex_unlock(pm->mutex) == 0)
        mutex->held = 0;
    if (pm->shared != nullptr)
        CloseSharedMutex(pm);
    else
        pthread_mutex_destroy(pm->mutex);
    free(pm);
    mutex->handle = nullptr;
    mutex->held = 0;
    return CS_OK;
}

// ---- events --------------------------------------------------------------------------------

CsResult CsEventCreate(CsEvent* event, bool manualReset, bool initiallySet) {
    if (event == nullptr)
        return CS_INVALID;
    if (event->handle != nullptr)
        return CS_BUSY;
    auto* pe = static_cast<PosixEvent*>(calloc(1, sizeof(PosixEvent)));
    if (pe == nullptr)
        return CS_INVALID;
    if (pthread_mutex_init(&pe->lock, nullptr) != 0) {
        free(pe);
        return CS_INVALID;
    }
    if (!CsInitMonotonicCond(&pe->cond)) {
        pthread_mutex_destroy(&pe->lock);
        free(pe);
        return CS_INVALID;
    }
    pe->manualReset = manualReset;
    pe->set = initiallySet;
    event->handle = pe;
    return CS_OK;
}

CsResult CsEventWait(CsEvent* event, void* window, uint32_t timeoutMs) {
    (void)window;
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    auto* pe = static_cast<PosixEvent*>(event->handle);
    const timespec deadline = CsDeadline(CLOCK_MONOTONIC, timeoutMs == CS_INFINITE ? 0 : timeoutMs);
    CsResult result = CS_OK;
    pthread_mutex_lock(&pe->lock);
    while (!pe->set) {
        const int r = timeoutMs == CS_INFINITE ? pthread_cond_wait(&pe->cond, &pe->lock)
                                               : pthread_cond_timedwait(&pe->cond, &pe->lock, &deadline);
        if (r == ETIMEDOUT && !pe->set) {
            result = CS_TIMEOUT;
            break;
        }
        if (r != 0 && r != ETIMEDOUT) {
            MsgPrint(LEVEL_ERROR, MSG_WAIT_FAILED, 1, kUnnamedEvent, static_cast<unsigned>(r));
            result = CS_WAITFAIL;
            break;
        }
    }
    if (result == CS_OK && !pe->manualReset)
        pe->set = false;
    pthread_mutex_unlock(&pe->lock);
    return result;
}

CsResult CsEventSet(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to set event.");
        return CS_INVALID;
    }
    auto* pe = static_cast<PosixEvent*>(event->handle);
    pthread_mutex_lock(&pe->lock);
    pe->set = true;
    if (pe->manualReset)
        pthread_cond_broadcast(&pe->cond);
    else
        pthread_cond_signal(&pe->cond);
    pthread_mutex_unlock(&pe->lock);
    return CS_OK;
}

CsResult CsEventReset(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to reset event.");
        return CS_INVALID;
    }
    auto* pe = static_cast<PosixEvent*>(event->handle);
    pthread_mutex_lock(&pe->lock);
    pe->set = false;
    pthread_mutex_unlock(&pe->lock);
    return CS_OK;
}

CsResult CsEventClose(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    auto* pe = static_cast<PosixEvent*>(event->handle);
    pthread_cond_destroy(&pe->cond);
    pthread_mutex_destroy(&pe->lock);
    free(pe);
    event->handle = nullptr;
    return CS_OK;
}

// ---- critical sections ---------------------------------------------------------------------

CsResult CsCritSecInit(CsCritSec* cs) {
    if (cs == nullptr)
        return CS_INVALID;
    if (cs->initialised != 0)
        return CS_BUSY;
    auto* pc = static_cast<PosixCritSec*>(calloc(1, sizeof(PosixCritSec)));
    if (pc == nullptr)
        return CS_SYSCALL;
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&pc->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!ok) {
        free(pc);
        return CS_SYSCALL;
    }
    cs->impl = pc;
    cs->entries = 0;
    cs->initialised = 1;
    return CS_OK;
}

CsResult CsCritSecEnter(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    pthread_mutex_lock(&static_cast<PosixCritSec*>(cs->impl)->mutex);
    ++cs->entries;
    return CS_OK;
}

CsResult CsCritSecLeave(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    pthread_mutex_t* mutex = &static_cast<PosixCritSec*>(cs->impl)->mutex;
    // A recursive mutex can be tried again only by its holder (or when free);
    // only then may the entry count be read and changed.
    if (pthread_mutex_trylock(mutex) != 0)
        return CS_INVALID;
    if (cs->entries == 0) {
        pthread_mutex_unlock(mutex);
        return CS_INVALID;
    }
    --cs->entries;
    pthread_mutex_unlock(mutex);
    pthread_mutex_unlock(mutex);
    return CS_OK;
}

void CsCritSecDelete(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return;
    auto* pc = static_cast<PosixCritSec*>(cs->impl);
    pthread_mutex_destroy(&pc->mutex);
    free(pc);
    cs->impl = nullptr;
    cs->entries = 0;
    cs->initialised = 0;
}
