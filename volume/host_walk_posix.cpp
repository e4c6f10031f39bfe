// The host walk over POSIX directories. Entries are examined with
// AT_SYMLINK_NOFOLLOW relative to the open directory, so a link is seen as a
// link and never entered, and a name is never re-resolved through a path.
#include "volume/host_walk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/charlib.h"

namespace {

// The value is 369 years of 365 days plus 89 leap days, 134774 days, times 86400 seconds.
constexpr uint64_t kEpochDifference = 11644473600ull;   // seconds from 1601 to 1970
// These are the three bytes that stand before a name held as UTF-8. The fixed offset 3 in
// SystemName depends on this length.
constexpr char kMark[] = "\xEF\xBB\xBF";

// Counts 100-nanosecond steps since 1601, dropping any remainder: second 1 with 250 nanoseconds
// gives 11644473601 * 10000000 + 2 = 116444736010000002.
uint64_t FileTime(int64_t seconds, uint32_t nanoseconds) {
    const int64_t since1601 = seconds + static_cast<int64_t>(kEpochDifference);
    // A time before 1601 becomes 0, since the cast to unsigned would otherwise turn it into a date
    // far in the future.
    if (since1601 < 0)
        return 0;
    return static_cast<uint64_t>(since1601) * 10000000ull + nanoseconds / 100u;
}

// The bytes the file system holds for a library name: the mark dropped, the
// rest checked to be UTF-8 (an encoded separator must not hide in it).
bool SystemName(const char* name, const char** system, bool* marked) {
    *marked = IsUtf8BOM(name) != 0;
    // An unmarked name is passed on byte for byte, with no check of its encoding.
    if (!*marked) {
        *system = name;
        return true;
    }
    // With no buffer the conversion serves only as a test of the bytes. A bare mark skips it and
    // yields "", which the callers refuse themselves. On failure *system is not set, so callers
    // must test the result first.
    if (name[3] != 0 && ConvertUtf8ToUtf16(name, -1, nullptr, 0) == 0)
        return false;
    *system = name + 3;
    return true;
}

uint32_t KindOf(mode_t mode) {
    if (S_ISREG(mode))
        return HOST_OBJECT_FILE;
    if (S_ISDIR(mode))
        return HOST_OBJECT_DIRECTORY;
    // Sockets, pipes and devices end here, and so does a symbolic link when the caller asked not
    // to follow it.
    return HOST_OBJECT_OTHER;
}

// statx for the birth time where the file system keeps one; fstatat otherwise.
uint32_t Examine(int dirFd, const char* path, int flags, HostFindData* data, uint32_t* kind,
                 uint64_t* size) {
    struct statx status;
    uint64_t birth = 0;
    bool haveBirth = false;
    mode_t mode;
    uint64_t length;
    uint64_t writeTime;
    uint64_t accessTime;
    uint64_t volumeId;   // as the file library gives it: major in the high word, minor in the low one
    uint64_t fileId;
    // Asking for STATX_BTIME is only a request: the call succeeds without it, and stx_mask tells
    // afterwards whether the field was filled.
    if (statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &status) == 0) {
        mode = status.stx_mode;
        // Device 8:1 gives 0x0000000800000001. The fstatat branch builds the same layout, so an id
        // does not depend on which call answered.
        volumeId = uint64_t{status.stx_dev_major} << 32 | status.stx_dev_minor;
        fileId = status.stx_ino;
        length = status.stx_size;
        writeTime = FileTime(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
        accessTime = FileTime(status.stx_atime.tv_sec, status.stx_atime.tv_nsec);
        if ((status.stx_mask & STATX_BTIME) != 0) {
            birth = FileTime(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
            haveBirth = true;
        }
    } else {
        // ENOSYS means a kernel without statx, and EPERM is what some sandbox filters answer for
        // it. Other errors concern the path itself, so fstatat is not tried.
        if (errno != ENOSYS && errno != EPERM)
            return static_cast<uint32_t>(errno);
        struct stat plain;
        if (fstatat(dirFd, path, &plain, flags) != 0)
            return static_cast<uint32_t>(errno);
        mode = plain.st_mode;
        volumeId = uint64_t{major(plain.st_dev)} << 32 | minor(plain.st_dev);
        fileId = static_cast<uint64_t>(plain.st_ino);
        length = static_cast<uint64_t>(plain.st_size);
        writeTime = FileTime(plain.st_mtim.tv_sec, static_cast<uint32_t>(plain.st_mtim.tv_nsec));
        accessTime = FileTime(plain.st_atim.tv_sec, static_cast<uint32_t>(plain.st_atim.tv_nsec));
    }
    *kind = KindOf(mode);
    // The caller gets the length as the system reports it, even for a directory. The zeroing
    // further down affects only the record.
    if (size != nullptr)
        *size = length;
    if (data == nullptr)
        return 0;
    data->writeTime = writeTime;
    data->accessTime = accessTime;
    data->creationTime = haveBirth ? birth : writeTime;
    uint32_t attributes = 0;
    if (*kind == HOST_OBJECT_DIRECTORY) {
        attributes = DOS_ATTR_DIRECTORY;
        // Directories carry size 0 in the record, as they do in the Win32 walk.
        length = 0;
    } else if ((mode & S_IWUSR) == 0) {
        // Read-only is judged by the owner's write bit alone, not by what this process may do:
        // mode 0444 is read-only, 0644 is not.
        attributes = DOS_ATTR_READONLY;
    }
    data->attributes = attributes != 0 ? attributes : DOS_ATTR_NORMAL;
    // A length of 5368709120 (0x140000000) is stored as high word 1 and low word 0x40000000.
    data->sizeHigh = static_cast<uint32_t>(length >> 32);
    data->sizeLow = static_cast<uint32_t>(length);
    data->shortName[0] = 0;
    data->volumeId = volumeId;
    data->fileId = fileId;
    return 0;
}

// The last part of a path ("" for the root), trailing separators ignored.
void LastPart(const char* path, char* buffer, size_t size) {
    // For "/a/b//" the end moves back from 6 to 4 and the start to 3, which leaves "b". For "/"
    // both stay at 1, which leaves "".
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    size_t length = end - start;
    if (length == 1 && path[start] == '/')
        length = 0;
    if (length >= size)
        length = size - 1;
    memcpy(buffer, path + start, length);
    buffer[length] = 0;
}

// Owned by the HostDirWalk from HostWalkOpen to HostWalkClose. The directory stream owns its
// descriptor, so closedir releases both.
struct WalkState {
    DIR* dir;
    bool marked;
};

}  // namespace

char HostSeparator() {
    return '/';
}

uint32_t HostGetPathInfo(const char* path, HostFindData* data, uint32_t* kind) {
    if (path == nullptr || data == nullptr || kind == nullptr)
        return EFAULT;
    // Cleared before the first check that depends on the path, so a failed call does not leave old
    // contents in the record.
    memset(data, 0, sizeof *data);
    const char* system;
    bool marked;
    if (!SystemName(path, &system, &marked) || system[0] == 0)
        return ENOENT;
    // Flags of 0 follow a final link, unlike the walk: the facts are those of the target, while
    // the name below comes from the path as given.
    const uint32_t error = Examine(AT_FDCWD, system, 0, data, kind, nullptr);
    if (error != 0)
        return error;
    LastPart(system, data->name, sizeof data->name);
    data->codePage = marked ? HOST_NAMES_UTF8 : HOST_NAMES_ANSI;
    return 0;
}

uint32_t HostGetFileSize(const char* path, uint64_t* size, uint32_t* kind) {
    if (path == nullptr || size == nullptr || kind == nullptr)
        return EFAULT;
    const char* system;
    bool marked;
    if (!SystemName(path, &system, &marked) || system[0] == 0)
        return ENOENT;
    return Examine(AT_FDCWD, system, 0, nullptr, kind, size);
}

uint32_t HostMakeAbsolute(const char* path, char* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr || size == 0)
        return EFAULT;
    // This is written before the path is read, so path and buffer must not share memory.
    buffer[0] = 0;
    const char* system;
    bool marked;
    if (!SystemName(path, &system, &marked) || system[0] == 0)
        return ENOENT;
    const char* prefix = marked ? kMark : "";
    int n;
    if (system[0] == '/') {
        n = snprintf(buffer, size, "%s%s", prefix, system);
    } else {
        char current[PATH_MAX];
        if (getcwd(current, sizeof current) == nullptr)
            return static_cast<uint32_t>(errno);
        // In the root the current directory is "/" already, and a second separator would give
        // "//name". The mark, if any, goes before the whole result. Parts such as ".." are kept as
        // they are.
        const bool slash = current[strlen(current) - 1] == '/';
        n = snprintf(buffer, size, "%s%s%s%s", prefix, current, slash ? "" : "/", system);
    }
    // snprintf returns the length the full text needs, so a result equal to size means the
    // terminator had no room. A cut path could name another object, so the buffer is emptied.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = 0;
        return ENAMETOOLONG;
    }
    return 0;
}

uint32_t HostWalkOpen(HostDirWalk* walk, const char* directory) {
    if (walk == nullptr || directory == nullptr)
        return EFAULT;
    // Set before anything can fail, so that HostWalkClose after a failed open finds nothing to do.
    walk->state = nullptr;
    const char* system;
    bool marked;
    if (!SystemName(directory, &system, &marked) || system[0] == 0)
        return ENOENT;
    // O_DIRECTORY makes the open fail for anything but a directory. A link given as the starting
    // folder is followed.
    const int fd = open(system, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return static_cast<uint32_t>(errno);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // Saved first, because close may change errno. The descriptor is still ours when fdopendir
        // fails.
        const uint32_t error = static_cast<uint32_t>(errno);
        close(fd);
        return error;
    }
    WalkState* state = new (std::nothrow) WalkState{dir, marked};
    if (state == nullptr) {
        closedir(dir);
        return ENOMEM;
    }
    walk->state = state;
    return 0;
}

uint32_t HostWalkNext(HostDirWalk* walk, HostFindData* data, uint32_t* kind) {
    if (walk == nullptr || walk->state == nullptr || data == nullptr || kind == nullptr)
        return EINVAL;
    WalkState* state = static_cast<WalkState*>(walk->state);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be reset on each round, since a skipped entry leaves ENOENT behind.
        errno = 0;
        const struct dirent* entry = readdir(state->dir);
        if (entry == nullptr)
            return errno != 0 ? static_cast<uint32_t>(errno) : DOS_NO_MORE_FILES;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        memset(data, 0, sizeof *data);
        const uint32_t error = Examine(dirfd(state->dir), entry->d_name, AT_SYMLINK_NOFOLLOW, data, kind, nullptr);
        if (error == ENOENT)
            continue;   // gone since it was listed
        // The stream has already moved past this entry, so a further call goes on with the next
        // one.
        if (error != 0)
            return error;
        const size_t length = strlen(entry->d_name);
        if (length >= sizeof data->name)
            return ENAMETOOLONG;
        memcpy(data->name, entry->d_name, length + 1);
        data->codePage = state->marked ? HOST_NAMES_UTF8 : HOST_NAMES_ANSI;
        return 0;
    }
}

void HostWalkClose(HostDirWalk* walk) {
    if (walk == nullptr || walk->state == nullptr)
        return;
    WalkState* state = static_cast<WalkState*>(walk->state);
    closedir(state->dir);
    delete state;
    walk->state = nullptr;
}
