// Mutexes, events and critical sections over POSIX threads and shared mapped
// files. Mutexes are robust and error-checking, so that a holder that died is
// noticed and a second lock by the holder is refused instead of hanging.
#include <dirent.h>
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
#include "base/settings.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

constexpr const char kUnnamedEvent[] = "_unnamed_event_";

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

// A named shared mutex is a small file mapped shared, in a folder private to
// the user: no other user can create, replace or spoil the name there (a
// world-writable place such as /dev/shm lets anyone pre-create it). Whatever
// stands in the way and is not the user's own private object is rebuilt.
constexpr uint32_t kSharedMutexMagic = 0x584D4E51u;   // "QNMX"
constexpr char kRuntimeFolderName[] = "tarvo-quillon";
constexpr char kSettingsSubfolderName[] = "objects";
constexpr int kRebuildAttempts = 4;

// The part of a shared mutex that lives in the mapped file.
struct SharedMutexBlock {
    uint32_t magic;            // kSharedMutexMagic once the mutex is usable
    uint32_t layout;           // sizeof(pthread_mutex_t) of the creator
    pthread_mutex_t mutex;
};

struct PosixMutex {
    pthread_mutex_t* mutex;    // &local, or the one in the shared block
    pthread_mutex_t local;
    SharedMutexBlock* shared;
    int fd;                    // the object's file, share-locked while open
    int folder;                // the private folder, locked while objects open or close
    char fileName[NAME_MAX];
};

bool IsOwnPrivate(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The object file's name: characters outside a safe set are written as %XX.
void BuildObjectFileName(char* out, size_t size, const char* name) {
    int at = snprintf(out, size, "mutex.");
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

// $XDG_RUNTIME_DIR/tarvo-quillon when that folder is the user's own and
// private, else a folder beside the settings store.
bool ObjectFolderPath(char* path, size_t size) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && IsOwnPrivate(st)) {
        const int n = snprintf(path, size, "%s/%s", runtime, kRuntimeFolderName);
        return n > 0 && static_cast<size_t>(n) < size;
    }
    char settings[PATH_MAX];
    if (!SettingsMakeFolder(settings, sizeof settings))
        return false;
    const int n = snprintf(path, size, "%s/%s", settings, kSettingsSubfolderName);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Removes the entries of a folder (not what lies below them); closes fd.
void RemoveEntries(int fd) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            unlinkat(dirfd(dir), entry->d_name, 0) != 0)
            unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

// Clears the place of a folder that is not the user's own: a link or a file
// goes, a folder goes with its entries, or is moved aside when it cannot.
void ClearFolderPlace(const char* path) {
    if (unlink(path) == 0 || errno == ENOENT)
        return;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        RemoveEntries(fd);
    if (rmdir(path) == 0)
        return;
    char aside[PATH_MAX];
    const int n = snprintf(aside, sizeof aside, "%s.foreign.%d.%llu", path, static_cast<int>(getpid()),
                           static_cast<unsigned long long>(CsMonotonicMs()));
    if (n > 0 && static_cast<size_t>(n) < sizeof aside)
        rename(path, aside);
}

// Opens the user's private folder of named objects, making it (anew) as needed.
int OpenObjectFolder() {
    char path[PATH_MAX];
    if (!ObjectFolderPath(path, sizeof path))
        return -1;
    for (int attempt = 0; attempt < kRebuildAttempts; ++attempt) {
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            return -1;
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ELOOP && errno != ENOTDIR && errno != EACCES)
                return -1;
            ClearFolderPlace(path);   // a link, a file or another user's closed folder in its place
            continue;
        }
        struct stat st{};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return -1;
        }
        if (st.st_uid != geteuid()) {
            close(fd);
            ClearFolderPlace(path);
            continue;
        }
        // The user's own, but open to others: closed again. Objects others may
        // have put there fail their own check when opened.
        if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

SharedMutexBlock* MapBlock(int fd) {
    void* map = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<SharedMutexBlock*>(map);
}

// Makes the file a new mutex; the caller is its only user.
SharedMutexBlock* InitBlock(int fd, bool owned) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedMutexBlock)) != 0)
        return nullptr;
    SharedMutexBlock* block = MapBlock(fd);
    if (block == nullptr)
        return nullptr;
    if (!InitRobustMutex(&block->mutex, true)) {
        munmap(block, sizeof(SharedMutexBlock));
        return nullptr;
    }
    block->layout = sizeof(pthread_mutex_t);
    if (owned)
        pthread_mutex_lock(&block->mutex);
    __atomic_store_n(&block->magic, kSharedMutexMagic, __ATOMIC_RELEASE);
    return block;
}

// The mutex of a file others use, or null when its contents are not a mutex.
SharedMutexBlock* AttachBlock(int fd, const struct stat& st) {
    if (st.st_size < static_cast<off_t>(sizeof(SharedMutexBlock)))
        return nullptr;
    SharedMutexBlock* block = MapBlock(fd);
    if (block == nullptr)
        return nullptr;
    if (__atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != kSharedMutexMagic || block->layout != sizeof(pthread_mutex_t)) {
        munmap(block, sizeof(SharedMutexBlock));
        return nullptr;
    }
    return block;
}

enum class OpenStep { Ready, Rebuild, Failed };

// One try at the object file, under the folder's lock. Every user keeps a
// shared lock on the file while it has it open, and locks change only under
// the folder's lock: a file nobody holds is made anew (as a named object
// begins anew once its last handle is gone).
OpenStep OpenObjectFile(PosixMutex* pm, bool owned, bool* isNew) {
    const int fd = openat(pm->folder, pm->fileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A link, a folder, or another user's file this user may not open.
        const bool inTheWay = errno == ELOOP || errno == EISDIR || errno == EACCES || errno == EPERM;
        return inTheWay ? OpenStep::Rebuild : OpenStep::Failed;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return OpenStep::Failed;
    }
    if (!S_ISREG(st.st_mode) || !IsOwnPrivate(st) || (st.st_mode & 0600) != 0600) {
        close(fd);
        return OpenStep::Rebuild;
    }
    SharedMutexBlock* block = nullptr;
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
        block = InitBlock(fd, owned);
        *isNew = true;
    } else if (errno == EWOULDBLOCK) {
        block = AttachBlock(fd, st);
        *isNew = false;
        if (block == nullptr) {   // spoilt while others use it: they keep theirs
            close(fd);
            return OpenStep::Rebuild;
        }
    }
    if (block == nullptr || FlockRetry(fd, LOCK_SH | LOCK_NB) != 0) {
        if (block != nullptr)
            munmap(block, sizeof(SharedMutexBlock));
        close(fd);
        return OpenStep::Failed;
    }
    pm->fd = fd;
    pm->shared = block;
    return OpenStep::Ready;
}

// Removes what stands at the object's name in the folder.
void RemoveObjectFile(PosixMutex* pm) {
    if (unlinkat(pm->folder, pm->fileName, 0) != 0 && errno == EISDIR) {
        const int fd = openat(pm->folder, pm->fileName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            RemoveEntries(fd);
        unlinkat(pm->folder, pm->fileName, AT_REMOVEDIR);
    }
}

// Opens the shared mutex of the name, creating it when no process has it.
bool OpenSharedMutex(PosixMutex* pm, const char* name, bool owned, bool* isNew) {
    BuildObjectFileName(pm->fileName, sizeof pm->fileName, name);
    pm->folder = OpenObjectFolder();
    if (pm->folder < 0)
        return false;
    if (FlockRetry(pm->folder, LOCK_EX) != 0) {
        close(pm->folder);
        return false;
    }
    OpenStep step = OpenStep::Failed;
    for (int attempt = 0; attempt < kRebuildAttempts; ++attempt) {
        step = OpenObjectFile(pm, owned, isNew);
        if (step != OpenStep::Rebuild)
            break;
        RemoveObjectFile(pm);
    }
    FlockRetry(pm->folder, LOCK_UN);
    if (step != OpenStep::Ready) {
        close(pm->folder);
        return false;
    }
    pm->mutex = &pm->shared->mutex;
    return true;
}

void CloseSharedMutex(PosixMutex* pm) {
    munmap(pm->shared, sizeof(SharedMutexBlock));
    // The last user removes the name, as a named kernel object ends with its
    // last handle; a file that took the name meanwhile is left alone.
    FlockRetry(pm->folder, LOCK_EX);
    struct stat own{};
    struct stat named{};
    if (FlockRetry(pm->fd, LOCK_EX | LOCK_NB) == 0 && fstat(pm->fd, &own) == 0 &&
        fstatat(pm->folder, pm->fileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && own.st_ino == named.st_ino &&
        own.st_dev == named.st_dev)
        unlinkat(pm->folder, pm->fileName, 0);
    close(pm->fd);
    FlockRetry(pm->folder, LOCK_UN);
    close(pm->folder);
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
    pm->folder = -1;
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
