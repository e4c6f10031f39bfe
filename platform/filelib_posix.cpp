// The file library over POSIX files. 8-bit names are used as the bytes the
// file system holds; wide names become UTF-8. Errors are errno numbers.
#include "platform/filelib.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/charlib.h"
#include "platform/charlib_internal.h"

// Maps files, folder searches and volume queries onto Linux system calls. Wide names pass through
// Utf8Name and then take the same path as 8-bit ones, so the real work sits in shared helpers such
// as OpenFile, StatFacts, FirstEntry and VolumeInfo. StatFacts gathers what the system knows of a
// file into FileFacts, from which the find data and the file information are filled. A DosFile or
// DosDir is handed out only on success and then belongs to the caller until DosCloseFile or
// DosDirClose.
struct DosFile {
    int fd;
    uint64_t openedSize;   // as the check at opening saw it
    // Taken once at opening; later writes do not change it.
    DosFileIdentity identity;
};

struct DosDir {
    DIR* dir;
    // Set by the call that began the search; DosDirNext and DosDirNextW each refuse the other
    // kind.
    bool wide;
    // Only the directory bit is looked at, in NextEntry.
    uint32_t attributes;
    // A copy owned by the search and freed in DosDirClose.
    char* pattern;   // UTF-8 (or the 8-bit bytes as given)
};

namespace {

constexpr uint32_t kModeWriteAccess = 0x0002;
// This bit and the next matter only together with write access; without that the file is opened
// for reading in any case.
constexpr uint32_t kModeAlsoRead = 0x0020;
constexpr uint32_t kModeReadAccess = 0x0040;
constexpr uint32_t kModeTemporary = 0x8000;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 11644473600ull;

// A directory where a file is wanted is "access denied", as on the other target;
// EISDIR has no meaning for the callers' error map.
uint32_t ErrorOf(int error) {
    return error == EISDIR ? EACCES : static_cast<uint32_t>(error);
}

// Must run before any other call that may change errno; where a close comes in between, the result
// is stored first.
uint32_t LastError() {
    return ErrorOf(errno);
}

// Counts steps of 100 ns from 1601. One second and 500 ns after the start of 1970 gives
// 11644473601 * 10000000 + 5. Times before 1601 become 0.
uint64_t FileTime(const struct timespec& time) {
    const int64_t seconds = static_cast<int64_t>(time.tv_sec) + static_cast<int64_t>(kEpochDifference);
    if (seconds < 0)
        return 0;
    return static_cast<uint64_t>(seconds) * 10000000ull + static_cast<uint64_t>(time.tv_nsec) / 100u;
}

// A UTF-16 name as UTF-8, on the stack when short.
class Utf8Name {
public:
    // Converts in two passes: the first, without a buffer, asks for the size, the second writes
    // the text. Failures are kept in error_, as a constructor has no result.
    explicit Utf8Name(const char16_t* name) {
        if (name == nullptr) {
            error_ = EFAULT;
            return;
        }
        const int needed = ConvertUtf16ToUtf8(name, -1, nullptr, 0, 0);
        if (needed <= 0) {
            error_ = EINVAL;
            return;
        }
        text_ = small_;
        // Up to 1024 bytes stay in small_; a longer name gets its own block.
        if (static_cast<size_t>(needed) > sizeof small_) {
            heap_ = static_cast<char*>(malloc(static_cast<size_t>(needed)));
            if (heap_ == nullptr) {
                error_ = ENOMEM;
                return;
            }
            text_ = heap_;
        }
        if (ConvertUtf16ToUtf8(name, -1, text_, static_cast<size_t>(needed), 0) == 0)
            error_ = EINVAL;
    }
    ~Utf8Name() { free(heap_); }
    // A copy would free heap_ twice, and its text_ could point into the small_ of the other
    // object.
    Utf8Name(const Utf8Name&) = delete;
    Utf8Name& operator=(const Utf8Name&) = delete;

    // Has to be checked before text() is used: after an error the text may be null or unfinished.
    uint32_t error() const { return error_; }
    const char* text() const { return text_; }

private:
    char small_[1024];
    char* heap_ = nullptr;
    char* text_ = nullptr;
    uint32_t error_ = 0;
};

bool IsTemporary(uint32_t mode, uint32_t attributes) {
    return (mode & kModeTemporary) != 0 || (attributes & DOS_ATTR_TEMPORARY) != 0;
}

// kNone needs an existing file, kTruncate makes one or empties it, and kNew fails when the name is
// taken.
enum class Creation { kNone, kTruncate, kNew };

// Behind all open and create calls. On failure the caller's pointer is null and no descriptor
// stays open.
uint32_t OpenFile(DosFile** file, const char* name, uint32_t mode, uint32_t attributes, Creation creation) {
    if (file == nullptr)
        return EINVAL;
    *file = nullptr;
    if (name == nullptr)
        return EFAULT;
    // O_CLOEXEC keeps the descriptor out of programs started later; O_NOCTTY keeps a terminal
    // opened by name from becoming the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY;
    // Mode 0x0002 alone gives O_WRONLY, 0x0022 or 0x0042 gives O_RDWR, and 0x0040 gives O_RDONLY.
    if ((mode & kModeWriteAccess) != 0)
        flags |= (mode & (kModeAlsoRead | kModeReadAccess)) != 0 ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    // Counts only when open() makes the file, and the umask is taken off it; an existing file
    // keeps its own permissions.
    mode_t permissions = 0644;
    const bool create = creation != Creation::kNone;
    if (creation == Creation::kNew) {
        // O_CREAT with O_EXCL makes test and creation one step, so of two callers with the same
        // name one gets EEXIST.
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
        permissions = 0600;
    } else if (create) {
        flags |= O_CREAT | O_TRUNC;
        if (IsTemporary(mode, attributes)) {
            // Temporary files live in shared folders: no link is followed and only
            // the owner may read them.
            flags |= O_NOFOLLOW;
            permissions = 0600;
        }
    }
    int fd;
    do {
        // A signal can interrupt the open before it is done; it is then simply tried again.
        fd = open(name, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return LastError();
    struct stat status;
    // Linux lets a directory be opened for reading, so that case is caught here. Opening one for
    // writing fails with EISDIR, which ErrorOf turns into the same EACCES.
    if (fstat(fd, &status) != 0)
        memset(&status, 0, sizeof status);
    else if (S_ISDIR(status.st_mode)) {
        close(fd);
        return EACCES;
    }
    // A file just made or emptied counts as 0 bytes long.
    const uint64_t size = create ? 0 : static_cast<uint64_t>(status.st_size);
    // The volume as the statx form gives it: major in the high word, minor in the low one.
    const DosFileIdentity identity{uint64_t{major(status.st_dev)} << 32 | minor(status.st_dev),
                                   static_cast<uint64_t>(status.st_ino), FileTime(status.st_mtim)};
    // From here the descriptor belongs to the DosFile; if there is none, it has to be closed by
    // hand.
    DosFile* result = new (std::nothrow) DosFile{fd, size, identity};
    if (result == nullptr) {
        close(fd);
        return ENOMEM;
    }
    *file = result;
    return 0;
}

// The pointer may go past the end of the file, but a target before its start is refused by lseek
// with EINVAL and nothing moves.
uint32_t SeekTo(DosFile* file, int64_t offset, int whence, uint64_t* position) {
    if (file == nullptr)
        return EBADF;
    const off_t result = lseek(file->fd, static_cast<off_t>(offset), whence);
    if (result < 0)
        return LastError();
    if (position != nullptr)
        *position = static_cast<uint64_t>(result);
    return 0;
}

uint32_t FileSize(int fd, uint64_t* size) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return LastError();
    *size = static_cast<uint64_t>(status.st_size);
    return 0;
}

// The file's data: size, times (the birth time where the file system keeps one,
// else the last write time) and attribute bits.
struct FileFacts {
    // 0 for directories, whatever the file system reports.
    uint64_t size = 0;
    uint64_t creationTime = 0;
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    // Not 0 once StatFacts has succeeded: DOS_ATTR_NORMAL stands in when no other bit applies.
    uint32_t attributes = 0;
    // Packed as in OpenFile, so that this and fileId can be compared with a DosFileIdentity.
    uint64_t volumeId = 0;   // the device: major in the high word, minor in the low one
    uint64_t fileId = 0;     // the inode
};

// Where statx is refused (an old kernel or a sandbox), fstatat tells the same
// without the birth time.
bool StatWithoutBirth(int dirFd, const char* path, int flags, struct statx* status) {
    struct stat plain;
    if (fstatat(dirFd, path, &plain, flags) != 0)
        return false;
    memset(status, 0, sizeof *status);
    // Leaves out STATX_BTIME, which makes StatFacts use the write time as creation time.
    status->stx_mask = STATX_BASIC_STATS;
    status->stx_mode = static_cast<uint16_t>(plain.st_mode);
    status->stx_size = static_cast<uint64_t>(plain.st_size);
    status->stx_mtime = {plain.st_mtim.tv_sec, static_cast<uint32_t>(plain.st_mtim.tv_nsec), 0};
    status->stx_atime = {plain.st_atim.tv_sec, static_cast<uint32_t>(plain.st_atim.tv_nsec), 0};
    status->stx_dev_major = major(plain.st_dev);
    status->stx_dev_minor = minor(plain.st_dev);
    status->stx_ino = plain.st_ino;
    return true;
}

// With flags 0 links are followed, with AT_SYMLINK_NOFOLLOW the link itself is described, and with
// AT_EMPTY_PATH and an empty path the descriptor is.
uint32_t StatFacts(int dirFd, const char* path, int flags, FileFacts* facts) {
    struct statx status;
    if (statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        // Only these two errors lead to the second attempt; ENOENT and the like are final. If
        // fstatat fails as well, errno is the one it left.
        if ((errno != ENOSYS && errno != EPERM) || !StatWithoutBirth(dirFd, path, flags, &status))
            return LastError();
    }
    const auto toTimespec = [](const struct statx_timestamp& t) {
        struct timespec result;
        result.tv_sec = static_cast<time_t>(t.tv_sec);
        result.tv_nsec = static_cast<long>(t.tv_nsec);
        return result;
    };
    facts->size = status.stx_size;
    facts->volumeId = uint64_t{status.stx_dev_major} << 32 | status.stx_dev_minor;
    facts->fileId = status.stx_ino;
    facts->writeTime = FileTime(toTimespec(status.stx_mtime));
    facts->accessTime = FileTime(toTimespec(status.stx_atime));
    // statx may succeed without a birth time, so the mask it returns decides, not the one asked
    // for.
    facts->creationTime = (status.stx_mask & STATX_BTIME) != 0 ? FileTime(toTimespec(status.stx_btime))
                                                               : facts->writeTime;
    uint32_t attributes = 0;
    // A directory does not get the read-only bit. For the rest only the owner's write permission
    // counts, not whether this process could write.
    if (S_ISDIR(status.stx_mode)) {
        attributes |= DOS_ATTR_DIRECTORY;
        facts->size = 0;
    } else if ((status.stx_mode & S_IWUSR) == 0) {
        attributes |= DOS_ATTR_READONLY;
    }
    facts->attributes = attributes != 0 ? attributes : DOS_ATTR_NORMAL;
    return 0;
}

// Serves both kinds of find data, which share these field names; the name itself is left to
// FillFind.
template <typename Data>
void FillTimes(const FileFacts& facts, Data* data) {
    data->attributes = facts.attributes;
    data->creationTime = facts.creationTime;
    data->accessTime = facts.accessTime;
    data->writeTime = facts.writeTime;
    // A size of 5 GiB, 0x140000000, becomes 1 in the high half and 0x40000000 in the low half.
    data->sizeHigh = static_cast<uint32_t>(facts.size >> 32);
    data->sizeLow = static_cast<uint32_t>(facts.size);
    data->reserved0 = 0;
    data->reserved1 = 0;
    data->shortName[0] = 0;
}

// The 8-bit find data: names are the bytes as stored.
bool FillFind(const FileFacts& facts, const char* name, DosFindData* data) {
    const size_t length = strlen(name);
    // On false NextEntry passes over the entry, while PathInformation answers ENAMETOOLONG. The
    // room must also hold the closing zero.
    if (length >= sizeof data->name)
        return false;
    FillTimes(facts, data);
    memcpy(data->name, name, length + 1);
    return true;
}

// The wide find data; a name that is not UTF-8 has no wide form.
bool FillFind(const FileFacts& facts, const char* name, DosFindDataW* data) {
    // The room is given in UTF-16 units, not bytes.
    if (charlib::Utf8ToUtf16(name, -1, data->name, sizeof data->name / sizeof data->name[0], false) == 0)
        return false;
    FillTimes(facts, data);
    return true;
}

// ---- patterns -----------------------------------------------------------------------

// The next character of a name or pattern; a byte that is not UTF-8 counts alone.
uint32_t NextChar(const char*& p) {
    uint32_t codePoint;
    const size_t taken =
        charlib::DecodeUtf8(reinterpret_cast<const unsigned char*>(p), SIZE_MAX, &codePoint);
    if (taken == 0) {
        // The top bit keeps a stray byte apart from real characters: a lone 0xE9 becomes
        // 0x800000E9 and does not match U+00E9.
        codePoint = 0x80000000u | static_cast<unsigned char>(*p);
        ++p;
        return codePoint;
    }
    p += taken;
    return codePoint;
}

// "*" any run of characters, "?" one character; exact otherwise, as names on
// Linux are. "*.*" means every name, as it does on the other target.
bool MatchPattern(const char* name, const char* pattern) {
    // Taken as an ordinary pattern it would ask for a dot and miss a name such as "Makefile".
    if (strcmp(pattern, "*.*") == 0)
        return true;
    const char* n = name;
    const char* p = pattern;
    const char* starPattern = nullptr;   // behind the last "*" met
    const char* starName = nullptr;      // where that "*" stopped taking characters
    // Only the last "*" is remembered, since letting an earlier one take more could not help. For
    // "*.txt" and "a.b.txt" the star first takes "a", then fails at "b" after the dot, takes ".b"
    // as well, and ".txt" fits to the end.
    while (*n != 0) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            starPattern = p;
            starName = n;
            continue;
        }
        // When the pattern is used up but the name is not, control falls through to the last "*".
        if (*p != 0) {
            const char* pNext = p;
            const char* nNext = n;
            const uint32_t pc = NextChar(pNext);
            const uint32_t nc = NextChar(nNext);
            if (pc == '?' || pc == nc) {
                p = pNext;
                n = nNext;
                continue;
            }
        }
        if (starPattern == nullptr)
            return false;
        // starName is not at the end here: it is never behind n, and n still has characters.
        NextChar(starName);   // the "*" takes one more character
        p = starPattern;
        n = starName;
    }
    // The name is used up, so what is left of the pattern may only be stars, which match nothing.
    while (*p == '*')
        ++p;
    return *p == 0;
}

// Runs through the folder until an entry passes each test and fits the data. Entries that fail are
// skipped without an error.
template <typename Data>
uint32_t NextEntry(DosDir* search, Data* data) {
    if (search == nullptr || data == nullptr)
        return EINVAL;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const struct dirent* entry = readdir(search->dir);
        if (entry == nullptr)
            return errno != 0 ? LastError() : DOS_NO_MORE_FILES;
        // Comes before StatFacts, so that names outside the pattern cost no further system call.
        if (!MatchPattern(entry->d_name, search->pattern))
            continue;
        FileFacts facts;
        // Names are looked up relative to the open folder, so a change of the working directory
        // does not disturb the search.
        const int dirFd = dirfd(search->dir);
        // The first attempt follows a link, so a link to a folder counts as a folder. A link whose
        // target is missing is described by itself in the second.
        if (StatFacts(dirFd, entry->d_name, 0, &facts) != 0 &&
            StatFacts(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW, &facts) != 0)
            continue;   // gone since it was listed
        // Files pass whatever attributes were asked for; folders, "." and ".." among them, need
        // the directory bit.
        if ((facts.attributes & DOS_ATTR_DIRECTORY) != 0 && (search->attributes & DOS_ATTR_DIRECTORY) == 0)
            continue;
        if (FillFind(facts, entry->d_name, data))
            return 0;
    }
}

// Opens the folder and fetches the first match in one step. When nothing matches, the result is
// DOS_NO_MORE_FILES and there is no search to close.
template <typename Data>
uint32_t FirstEntry(DosDir** search, const char* path, const char* pattern, uint32_t attributes, bool wide,
                    Data* data) {
    if (search == nullptr || data == nullptr)
        return EINVAL;
    *search = nullptr;
    if (path == nullptr || pattern == nullptr)
        return EFAULT;
    // An empty path means the current directory. O_DIRECTORY makes anything but a folder fail at
    // once with ENOTDIR.
    const int fd = open(path[0] != 0 ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return LastError();
    // On success the stream owns the descriptor and closedir closes both; on failure the
    // descriptor is still ours to close.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const uint32_t error = LastError();
        close(fd);
        return error;
    }
    // An empty pattern is taken as "*".
    DosDir* result = new (std::nothrow) DosDir{dir, wide, attributes, strdup(pattern[0] != 0 ? pattern : "*")};
    // Either the object or its copy of the pattern can be what failed, so both are checked before
    // the clean-up.
    if (result == nullptr || result->pattern == nullptr) {
        if (result != nullptr)
            free(result->pattern);
        delete result;
        closedir(dir);
        return ENOMEM;
    }
    const uint32_t error = NextEntry(result, data);
    if (error != 0) {
        DosDirClose(result);
        return error;
    }
    *search = result;
    return 0;
}

// The last part of a path: behind the last "/", trailing ones ignored; "" for
// the root.
void LastPart(const char* path, char* buffer, size_t size) {
    // For "/home/user/" end becomes 10 and start 6, which leaves "user".
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    size_t length = end - start;
    // A part that does not fit is cut to size - 1 bytes, so that the closing zero has room.
    if (length >= size)
        length = size - 1;
    memcpy(buffer, path + start, length);
    buffer[length] = 0;
}

template <typename Data>
uint32_t PathInformation(const char* path, Data* data) {
    if (path == nullptr || data == nullptr)
        return EFAULT;
    FileFacts facts;
    // Links are followed, so a link without a target gives ENOENT.
    const uint32_t error = StatFacts(AT_FDCWD, path, 0, &facts);
    if (error != 0)
        return error;
    char name[256];
    // The name is reported as the caller wrote it, without a look into the folder.
    LastPart(path, name, sizeof name);
    return FillFind(facts, name, data) ? 0 : ENAMETOOLONG;
}

// ---- volumes ----------------------------------------------------------------------------

// The nearest existing folder of a path (the path itself when it exists): a
// file about to be created lies on the volume of its folder.
template <typename Query>
uint32_t OnNearestExisting(const char* path, Query query) {
    if (path == nullptr)
        return EFAULT;
    const size_t length = strlen(path);
    // Two bytes more than the length, so that an empty path has room for "." and its zero.
    char* buffer = static_cast<char*>(malloc(length + 2));
    if (buffer == nullptr)
        return ENOMEM;
    memcpy(buffer, path[0] != 0 ? path : ".", path[0] != 0 ? length + 1 : 2);
    uint32_t error;
    for (;;) {
        // The query itself is the test for existence. Only ENOENT and ENOTDIR shorten the path;
        // success or any other error ends the loop.
        error = query(buffer);
        if (error != ENOENT && error != ENOTDIR)
            break;
        // "/data/new/file" is tried as "/data/new", "/data" and "/", and "new/file" as "new" and
        // ".". The loop ends because each step shortens the path or reaches one of these two last
        // forms.
        char* slash = strrchr(buffer, '/');
        if (slash == nullptr) {
            if (strcmp(buffer, ".") == 0)
                break;
            strcpy(buffer, ".");
        } else if (slash == buffer) {
            if (buffer[1] == 0)
                break;
            buffer[1] = 0;
        } else {
            *slash = 0;
        }
    }
    free(buffer);
    return error;
}

// The logical block size of the disk that holds the path, from sysfs; 512 when
// the system does not tell (statvfs' block size is the file system's, not the
// disk's).
uint32_t SectorSize(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0)
        return 512;
    // major and minor are macros that take an argument, so variables of the same names do not
    // clash with them.
    const unsigned major = major(status.st_dev);
    const unsigned minor = minor(status.st_dev);
    // A partition has no queue folder of its own; the second form goes up to the disk it belongs
    // to.
    static const char* const kForms[] = {"/sys/dev/block/%u:%u/queue/logical_block_size",
                                         "/sys/dev/block/%u:%u/../queue/logical_block_size"};
    for (const char* form : kForms) {
        char name[96];
        snprintf(name, sizeof name, form, major, minor);
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[16] = {};
        // The last byte of text is not read into and stays 0, so strtoul finds an end.
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        const unsigned long value = strtoul(text, nullptr, 10);
        // value & (value - 1) is 0 only for powers of two: 4096 passes, while 520 & 519 gives 512
        // and is refused.
        if (value >= 512 && value <= 65536 && (value & (value - 1)) == 0)
            return static_cast<uint32_t>(value);
    }
    return 512;
}

// Fills info only when statvfs succeeds.
uint32_t VolumeInfo(const char* path, DosVolumeInfo* info) {
    if (info == nullptr)
        return EFAULT;
    return OnNearestExisting(path, [info](const char* existing) -> uint32_t {
        struct statvfs status;
        if (statvfs(existing, &status) != 0)
            return LastError();
        // Widened first, so that the shift by 32 is valid even where f_fsid has only 32 bits.
        const uint64_t fsid = status.f_fsid;
        // Folds both halves into 32 bits: 0x0000000100000002 gives 3.
        info->serialNumber = static_cast<uint32_t>(fsid ^ (fsid >> 32));
        info->maxComponentLength = static_cast<uint32_t>(status.f_namemax);
        info->sectorSize = SectorSize(existing);
        // Case-sensitive search, case-preserved names; read-only volumes marked.
        info->flags = 0x1 | 0x2 | ((status.f_flag & ST_RDONLY) != 0 ? 0x80000u : 0u);
        // f_blocks and f_bavail count units of f_frsize, not f_bsize; the cast keeps the product
        // from overflowing 32 bits.
        info->totalBytes = static_cast<uint64_t>(status.f_blocks) * status.f_frsize;
        // f_bavail leaves out the blocks kept for privileged users.
        info->freeBytes = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
        return 0;
    });
}

uint32_t DriveType(const char* path) {
    // Stays the answer when no query succeeds, since the error itself is dropped.
    uint32_t type = DOS_DRIVE_NO_ROOT;
    OnNearestExisting(path, [&type](const char* existing) -> uint32_t {
        struct statfs status;
        if (statfs(existing, &status) != 0)
            return LastError();
        switch (static_cast<uint64_t>(status.f_type)) {
        case 0x6969:          // NFS
        case 0x517B:          // SMB
        case 0xFF534D42:      // CIFS
        case 0xFE534D42:      // SMB2
        case 0x564C:          // NCP
        case 0x5346414F:      // AFS
        case 0x73757245:      // Coda
        case 0x01021997:      // 9P
        case 0x00C36400:      // Ceph
        case 0x47504653:      // GPFS
        case 0x0BD00BD0:      // Lustre
            type = DOS_DRIVE_REMOTE;
            break;
        case 0x9660:          // ISO 9660
        case 0x15013346:      // UDF
            type = DOS_DRIVE_CDROM;
            break;
        // Whatever is not listed above counts as fixed, even a file system in memory.
        default:
            type = DOS_DRIVE_FIXED;
            break;
        }
        return 0;
    });
    return type;
}

}  // namespace

// ---- plain files ----------------------------------------------------------------------------

uint32_t DosOpenFile(DosFile** file, const char* name, uint32_t mode) {
    return OpenFile(file, name, mode, 0, Creation::kNone);
}

uint32_t DosCreateFile(DosFile** file, const char* name, uint32_t mode) {
    return OpenFile(file, name, mode, 0, Creation::kTruncate);
}

uint32_t DosOpenFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    // The attributes have an effect only in the truncating form, where they can mark a temporary
    // file.
    return OpenFile(file, name, mode, attributes, Creation::kNone);
}

uint32_t DosCreateFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, Creation::kTruncate);
}

uint32_t DosOpenFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    // Done before the conversion, because a name that cannot be converted never reaches OpenFile,
    // which would otherwise clear it.
    if (file != nullptr)
        *file = nullptr;
    Utf8Name utf8(name);
    return utf8.error() != 0 ? utf8.error() : OpenFile(file, utf8.text(), mode, attributes, Creation::kNone);
}

uint32_t DosCreateFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    if (file != nullptr)
        *file = nullptr;
    Utf8Name utf8(name);
    return utf8.error() != 0 ? utf8.error() : OpenFile(file, utf8.text(), mode, attributes, Creation::kTruncate);
}

uint32_t DosCreateNewFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    // These files get owner-only permissions whatever the mode and attributes say.
    return OpenFile(file, name, mode, attributes, Creation::kNew);
}

uint32_t DosCreateNewFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    if (file != nullptr)
        *file = nullptr;
    Utf8Name utf8(name);
    return utf8.error() != 0 ? utf8.error() : OpenFile(file, utf8.text(), mode, attributes, Creation::kNew);
}

// Goes on until size bytes are there or the file ends, so a short count with result 0 means the
// end.
uint32_t DosReadFile(DosFile* file, void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return EBADF;
    if (buffer == nullptr && size != 0)
        return EFAULT;
    uint32_t done = 0;
    while (done < size) {
        const ssize_t got = read(file->fd, static_cast<char*>(buffer) + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const uint32_t error = LastError();
            // What arrived before the error is reported too; DosReadFileBuf needs it to move its
            // positions.
            if (count != nullptr)
                *count = done;
            return error;
        }
        if (got == 0)
            break;
        done += static_cast<uint32_t>(got);
    }
    if (count != nullptr)
        *count = done;
    return 0;
}

uint32_t DosWriteFile(DosFile* file, const void* buffer, uint32_t size, uint32_t* count) {
    return DosWriteFilePair(file, buffer, size, nullptr, 0, count);
}

// Hands both pieces to writev, so they go out in order and without being copied together.
uint32_t DosWriteFilePair(DosFile* file, const void* first, uint32_t firstSize, const void* second,
                          uint32_t secondSize, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return EBADF;
    // The sum must fit the 32-bit count: UINT32_MAX and 1 would wrap to 0, so they are refused.
    if ((first == nullptr && firstSize != 0) || (second == nullptr && secondSize != 0) ||
        firstSize > UINT32_MAX - secondSize)
        return EFAULT;
    iovec pieces[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
    iovec* next = pieces;
    int left = 2;
    uint32_t done = 0;
    const uint32_t size = firstSize + secondSize;
    while (done < size) {
        const ssize_t put = writev(file->fd, next, left);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            const uint32_t error = LastError();
            if (count != nullptr)
                *count = done;
            // A full disk after some bytes is a short count, as the callers expect.
            return error == ENOSPC && done != 0 ? 0 : error;
        }
        // Leaves the loop with a short count rather than trying forever.
        if (put == 0)
            break;
        done += static_cast<uint32_t>(put);
        // Steps over what went out: whole pieces, then into the one it stopped in.
        size_t moved = static_cast<size_t>(put);
        // With pieces of 10 and 20 bytes and 15 written, the first is passed and 5 remain, so the
        // second goes on at its byte 5 with 15 left. An empty piece is passed as well.
        while (left > 0 && moved >= next->iov_len) {
            moved -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + moved;
            next->iov_len -= moved;
        }
    }
    if (count != nullptr)
        *count = done;
    return 0;
}

uint32_t DosSeekSet(DosFile* file, uint32_t offset, uint32_t* position) {
    uint64_t result = 0;
    const uint32_t error = SeekTo(file, offset, SEEK_SET, &result);
    if (error == 0 && position != nullptr)
        *position = static_cast<uint32_t>(result);
    return error;
}

uint32_t DosSeekSetEx(DosFile* file, uint64_t offset, uint64_t* position) {
    // A larger value would turn negative in the signed offset.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    return SeekTo(file, static_cast<int64_t>(offset), SEEK_SET, position);
}

// Works out the target from the size and checks it before anything moves, unlike the 64-bit form,
// which leaves the sum to lseek.
uint32_t DosSeekEnd(DosFile* file, int32_t offset, uint32_t* position) {
    if (file == nullptr)
        return EBADF;
    uint64_t size = 0;
    const uint32_t error = FileSize(file->fd, &size);
    if (error != 0)
        return error;
    const int64_t target = static_cast<int64_t>(size) + offset;
    if (target < 0)
        return EINVAL;
    // The 32-bit form cannot tell a position past 4 GiB: the file stays put.
    if (target > static_cast<int64_t>(UINT32_MAX))
        return EOVERFLOW;
    uint64_t result = 0;
    const uint32_t seekError = SeekTo(file, target, SEEK_SET, &result);
    if (seekError == 0 && position != nullptr)
        *position = static_cast<uint32_t>(result);
    return seekError;
}

uint32_t DosSeekEndEx(DosFile* file, int64_t offset, uint64_t* position) {
    return SeekTo(file, offset, SEEK_END, position);
}

// Cuts the file at the current pointer, or extends it with zeros when the pointer lies past the
// end.
uint32_t DosSetEndOfFile(DosFile* file) {
    if (file == nullptr)
        return EBADF;
    const off_t position = lseek(file->fd, 0, SEEK_CUR);
    if (position < 0)
        return LastError();
    int result;
    do {
        result = ftruncate(file->fd, position);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : LastError();
}

uint32_t DosCommitFile(DosFile* file) {
    if (file == nullptr)
        return EBADF;
    int result;
    do {
        // fsync returns once the system has passed the data on to the device, not just taken it
        // into its cache.
        result = fsync(file->fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : LastError();
}

uint32_t DosCloseFile(DosFile* file) {
    if (file == nullptr)
        return EBADF;
    // The descriptor is gone after close() whatever it reports (EINTR included).
    const int result = close(file->fd);
    const uint32_t error = result == 0 || errno == EINTR ? 0 : LastError();
    // Happens even after an error, so the handle must not be used again.
    delete file;
    return error;
}

uint32_t DosDeleteFile(const char* name) {
    if (name == nullptr)
        return EFAULT;
    // Removes a link, not its target. For a directory Linux reports EISDIR, which reaches the
    // caller as EACCES.
    return unlink(name) == 0 ? 0 : LastError();
}

uint32_t DosDeleteFileW(const char16_t* name) {
    Utf8Name utf8(name);
    return utf8.error() != 0 ? utf8.error() : DosDeleteFile(utf8.text());
}

uint32_t DosRenameFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr)
        return EFAULT;
    // An existing target is replaced in one step; between two file systems the call fails with
    // EXDEV.
    return rename(from, to) == 0 ? 0 : LastError();
}

uint32_t DosRenameFileW(const char16_t* from, const char16_t* to) {
    // Both names are converted before anything is renamed, so a bad second name leaves the first
    // file alone.
    Utf8Name utf8From(from);
    if (utf8From.error() != 0)
        return utf8From.error();
    Utf8Name utf8To(to);
    return utf8To.error() != 0 ? utf8To.error() : DosRenameFile(utf8From.text(), utf8To.text());
}

uint32_t DosGetFileInformation(DosFile* file, DosFileInfo* info) {
    if (file == nullptr)
        return EBADF;
    if (info == nullptr)
        return EFAULT;
    FileFacts facts;
    // Asks about the open descriptor, not a name, so the answer holds even after the file was
    // renamed or deleted.
    const uint32_t error = StatFacts(file->fd, "", AT_EMPTY_PATH, &facts);
    if (error != 0)
        return error;
    info->size = facts.size;
    info->creationTime = facts.creationTime;
    info->accessTime = facts.accessTime;
    info->writeTime = facts.writeTime;
    info->attributes = facts.attributes;
    info->volumeId = facts.volumeId;
    info->fileId = facts.fileId;
    return 0;
}

// The descriptor still belongs to the DosFile and shares its file pointer; the caller must not
// close it.
uint32_t DosGetFileSysHandle(DosFile* file, intptr_t* systemHandle) {
    if (file == nullptr)
        return EBADF;
    if (systemHandle == nullptr)
        return EFAULT;
    *systemHandle = file->fd;
    return 0;
}

// Does not follow later growth or truncation; DosGetFileInformation gives the present size.
uint32_t DosGetOpenedSize(DosFile* file, uint64_t* size) {
    if (file == nullptr)
        return EBADF;
    if (size == nullptr)
        return EFAULT;
    *size = file->openedSize;
    return 0;
}

uint32_t DosGetOpenedIdentity(DosFile* file, DosFileIdentity* identity) {
    if (file == nullptr)
        return EBADF;
    if (identity == nullptr)
        return EFAULT;
    *identity = file->identity;
    return 0;
}

uint32_t DosAdviseSequential(DosFile* file) {
    if (file == nullptr)
        return EBADF;
    // A failure is of no concern: the reads work without the hint.
    (void)posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

// ---- volumes ----------------------------------------------------------------------------------

uint32_t DosGetVolumeInfoEx(const char* path, DosVolumeInfo* info) {
    return VolumeInfo(path, info);
}

uint32_t DosGetVolumeInfoExW(const char16_t* path, DosVolumeInfo* info) {
    Utf8Name utf8(path);
    return utf8.error() != 0 ? utf8.error() : VolumeInfo(utf8.text(), info);
}

uint32_t DosGetDriveTypeOfVolume(const char* path) {
    return DriveType(path);
}

uint32_t DosGetDriveTypeOfVolumeW(const char16_t* path) {
    Utf8Name utf8(path);
    // The result is a drive type, not an error number, so a name that cannot be converted counts
    // as a missing root.
    return utf8.error() != 0 ? DOS_DRIVE_NO_ROOT : DriveType(utf8.text());
}

// ---- directory search ----------------------------------------------------------------------------

uint32_t DosDirFirst(DosDir** search, const char* path, const char* pattern, uint32_t attributes,
                     DosFindData* data) {
    return FirstEntry(search, path, pattern, attributes, false, data);
}

uint32_t DosDirFirstW(DosDir** search, const char16_t* path, const char16_t* pattern, uint32_t attributes,
                      DosFindDataW* data) {
    // Both conversions below can return before FirstEntry would clear it.
    if (search != nullptr)
        *search = nullptr;
    Utf8Name utf8Path(path);
    if (utf8Path.error() != 0)
        return utf8Path.error();
    Utf8Name utf8Pattern(pattern);
    if (utf8Pattern.error() != 0)
        return utf8Pattern.error();
    return FirstEntry(search, utf8Path.text(), utf8Pattern.text(), attributes, true, data);
}

uint32_t DosDirNext(DosDir* search, DosFindData* data) {
    // A search keeps to the kind of name it began with. A null search passes here and gets its
    // EINVAL from NextEntry.
    if (search != nullptr && search->wide)
        return EINVAL;
    return NextEntry(search, data);
}

uint32_t DosDirNextW(DosDir* search, DosFindDataW* data) {
    if (search != nullptr && !search->wide)
        return EINVAL;
    return NextEntry(search, data);
}

uint32_t DosDirClose(DosDir* search) {
    if (search == nullptr)
        return EBADF;
    // closedir closes the descriptor as well, and the memory is freed whatever it reports.
    const uint32_t error = closedir(search->dir) == 0 ? 0 : LastError();
    free(search->pattern);
    delete search;
    return error;
}

// Describes one path without a search, so there is nothing to close and no attribute filter
// applies.
uint32_t DosDirGetFileInformation(const char* path, DosFindData* data) {
    return PathInformation(path, data);
}

uint32_t DosDirGetFileInformationW(const char16_t* path, DosFindDataW* data) {
    Utf8Name utf8(path);
    return utf8.error() != 0 ? utf8.error() : PathInformation(utf8.text(), data);
}
