// The file library over Win32 files. 8-bit names go to the ANSI calls, wide
// names to the wide ones; system errors become the errno numbers of Linux, so
// that both targets report the same numbers.
#include "platform/filelib.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "platform/owned.h"

// The record has no destructor that closes the handle, so an opened file must end in DosCloseFile,
// which closes the handle and then frees the record.
struct DosFile {
    HANDLE handle;
    // Stays all zero when the system could not describe the file at opening; the open still
    // succeeds then.
    DosFileIdentity identity;   // as the check at opening saw it
};

// One search is either 8-bit or wide for its whole life: only the data member that matches `wide`
// is filled, and the Next functions refuse a search of the other kind.
struct DosDir {
    HANDLE find;
    bool wide;
    uint32_t attributes;
    // FindFirstFile opens the search and already delivers an entry in one call. While this is set,
    // that entry sits in dataA or dataW, and calling FindNextFile first would lose it.
    bool pending;   // the entry of FindFirstFile not yet handed out
    WIN32_FIND_DATAA dataA;
    WIN32_FIND_DATAW dataW;
};

namespace {

// The numbers of Linux' errno, which the callers' error map knows.
enum : uint32_t {
    kEPERM = 1, kENOENT = 2, kEIO = 5, kEBADF = 9, kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kEBUSY = 16,
    kEEXIST = 17, kEXDEV = 18, kENOTDIR = 20, kEINVAL = 22, kEMFILE = 24, kENOSPC = 28, kESPIPE = 29,
    kEROFS = 30, kEPIPE = 32, kENAMETOOLONG = 36, kENOTEMPTY = 39, kEOVERFLOW = 75, kEOPNOTSUPP = 95,
};

// The mode bits combine. 0x0002 alone is write-only, 0x0022 or 0x0042 is read and write, and a
// mode without 0x0002 is read-only whether or not a read bit is set.
constexpr uint32_t kModeWriteAccess = 0x0002;
constexpr uint32_t kModeAlsoRead = 0x0020;
constexpr uint32_t kModeReadAccess = 0x0040;
constexpr uint32_t kModeShareRead = 0x1000;
constexpr uint32_t kModeShareWrite = 0x2000;
constexpr uint32_t kModeTemporary = 0x8000;

// Several system errors fold into one number, so a caller cannot tell a sharing violation from a
// denied access: both are kEACCES. Errors without a case of their own become kEIO, so a failure
// the table does not know is still reported as a failure.
uint32_t MapError(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME: return kENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return kEMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED: return kEACCES;
    case ERROR_INVALID_HANDLE: return kEBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA: return kENOMEM;
    case ERROR_NOT_SAME_DEVICE: return kEXDEV;
    // Not an errno: the normal end of a directory search, which callers must be able to tell from
    // a real failure.
    case ERROR_NO_MORE_FILES: return DOS_NO_MORE_FILES;
    case ERROR_WRITE_PROTECT: return kEROFS;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return kENOSPC;
    case ERROR_NOT_SUPPORTED: return kEOPNOTSUPP;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return kEEXIST;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INSUFFICIENT_BUFFER: return kEINVAL;
    case ERROR_BROKEN_PIPE: return kEPIPE;
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE: return kENAMETOOLONG;
    case ERROR_SEEK_ON_DEVICE: return kESPIPE;
    case ERROR_DIR_NOT_EMPTY: return kENOTEMPTY;
    case ERROR_BUSY: return kEBUSY;
    case ERROR_DIRECTORY: return kENOTDIR;
    case ERROR_NOACCESS:
    case ERROR_INVALID_USER_BUFFER: return kEFAULT;
    case ERROR_PRIVILEGE_NOT_HELD: return kEPERM;
    default: return kEIO;
    }
}

// Must run directly after the failed call, because another system call in between may overwrite
// the thread's last error.
uint32_t LastError() {
    return MapError(GetLastError());
}

// Joins the two halves into one number that can be compared directly. A high part of 1 and a low
// part of 5 give 4294967301. The cast comes before the shift because shifting a 32-bit value by 32
// is undefined.
uint64_t FileTime(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// On Windows wchar_t is 16 bits wide, like char16_t, so the same memory is read under the other
// type. Nothing is copied, and the result lives only as long as `text`.
const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

struct OpenRequest {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};

// Turns the mode bits and attributes into the arguments of CreateFile. For example, mode 0x1002
// gives GENERIC_WRITE with FILE_SHARE_READ: this handle only writes while others may read.
OpenRequest MakeRequest(uint32_t mode, uint32_t attributes, bool create) {
    OpenRequest request;
    if ((mode & kModeWriteAccess) != 0)
        request.access = GENERIC_WRITE | ((mode & (kModeAlsoRead | kModeReadAccess)) != 0 ? GENERIC_READ : 0);
    else
        request.access = GENERIC_READ;
    // With neither share bit the open is exclusive, and a second open fails with a sharing
    // violation, reported as kEACCES. FILE_SHARE_DELETE is not requested in either case, so the
    // file cannot be deleted or renamed by name while it is open.
    if ((mode & kModeShareRead) != 0)
        request.share |= FILE_SHARE_READ;
    if ((mode & kModeShareWrite) != 0)
        request.share |= FILE_SHARE_WRITE;
    // CREATE_ALWAYS empties a file that already exists; OPEN_EXISTING fails when there is none.
    request.disposition = create ? CREATE_ALWAYS : OPEN_EXISTING;
    // The mask matters because CreateFile takes attributes and FILE_FLAG_ bits in the same
    // argument: without it a stray high bit from the caller could change how the file is opened.
    DWORD flags = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY);
    if ((mode & kModeTemporary) != 0)
        flags |= FILE_ATTRIBUTE_TEMPORARY;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is used just when no other attribute
    // is left.
    request.flags = flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL;
    return request;
}

// The record is made before the file (`record`): memory that runs out leaves no
// file made behind.
uint32_t Adopt(HANDLE handle, Owned<DosFile> record, DosFile** file) {
    // CREATE_ALWAYS sets ERROR_ALREADY_EXISTS even when it succeeds, so the handle decides about
    // success and the last error is read only after a failure. On this path `record` frees itself.
    if (handle == INVALID_HANDLE_VALUE)
        return LastError();
    BY_HANDLE_FILE_INFORMATION information;
    DosFileIdentity identity{};
    // A failure here is not an error of the open: the identity keeps its zeros and the file is
    // handed out all the same.
    if (GetFileInformationByHandle(handle, &information)) {
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // Nothing owns the handle yet, so it must be closed by hand before leaving.
            CloseHandle(handle);
            return kEACCES;
        }
        identity.volumeId = information.dwVolumeSerialNumber;
        identity.fileId = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
        identity.writeTime = FileTime(information.ftLastWriteTime);
    }
    // From here on the record owns the handle, and Release passes both to the caller.
    record->handle = handle;
    record->identity = identity;
    *file = record.Release();
    return 0;
}

// This overload and the wide one below let OpenFile be written once: the character type of the
// name picks the ANSI or the wide call.
HANDLE CreateFileOf(const char* name, const OpenRequest& request, SECURITY_ATTRIBUTES* security) {
    return CreateFileA(name, request.access, request.share, security, request.disposition, request.flags, nullptr);
}

HANDLE CreateFileOf(const char16_t* name, const OpenRequest& request, SECURITY_ATTRIBUTES* security) {
    return CreateFileW(AsWide(name), request.access, request.share, security, request.disposition, request.flags,
                       nullptr);
}

// Opens or creates `name` (ANSI or wide); with createNew only a file that
// does not exist yet is made.
template <typename Char>
uint32_t OpenFile(DosFile** file, const Char* name, uint32_t mode, uint32_t attributes, bool create,
                  bool createNew = false) {
    // The checks run from the out pointer to the name so that `*file` is null after every later
    // failure, and a caller never sees a stale pointer.
    if (file == nullptr)
        return kEINVAL;
    *file = nullptr;
    if (name == nullptr)
        return kEFAULT;
    // A nonzero result of FaultAt is returned as the error of the operation before the system is
    // asked, so nothing has been opened or created by then. The other operations use it the same
    // way.
    if (const uint32_t injected = FaultAt(FaultKind::kFile, create ? "create" : "open"))
        return injected;
    Owned<DosFile> record(HeapNew<DosFile>(INVALID_HANDLE_VALUE, DosFileIdentity{}));
    if (!record)
        return kENOMEM;
    OpenRequest request = MakeRequest(mode, attributes, create);
    // Replaces the CREATE_ALWAYS chosen by MakeRequest. An existing file then stays untouched and
    // the call fails with kEEXIST; test and creation are one step in the system, so no other
    // process can slip in between.
    if (createNew)
        request.disposition = CREATE_NEW;
    // FALSE keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    return Adopt(CreateFileOf(name, request, &security), std::move(record), file);
}

// Shared by the seek functions. Moving past the end is allowed and does not change the size; a
// target before the start fails in the system and comes back as kEINVAL. `position` may be null
// and is written only on success.
uint32_t Seek(DosFile* file, int64_t offset, DWORD method, uint64_t* position) {
    if (file == nullptr)
        return kEBADF;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "seek", static_cast<uint64_t>(offset)))
        return injected;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER reached;
    if (!SetFilePointerEx(file->handle, distance, &reached, method))
        return LastError();
    if (position != nullptr)
        *position = static_cast<uint64_t>(reached.QuadPart);
    return 0;
}

// ---- find data ------------------------------------------------------------------------

template <typename Data, typename System>
void CopyFacts(const System& system, Data* data) {
    // Works for both find structures and for WIN32_FILE_ATTRIBUTE_DATA because they name these
    // fields alike. Names and reserved fields are left to the caller, since the last of the three
    // has none.
    data->attributes = system.dwFileAttributes;
    data->creationTime = FileTime(system.ftCreationTime);
    data->accessTime = FileTime(system.ftLastAccessTime);
    data->writeTime = FileTime(system.ftLastWriteTime);
    data->sizeHigh = system.nFileSizeHigh;
    data->sizeLow = system.nFileSizeLow;
}

void CopyFind(const WIN32_FIND_DATAA& system, DosFindData* data) {
    CopyFacts(system, data);
    data->reserved0 = system.dwReserved0;
    data->reserved1 = system.dwReserved1;
    // The number of bytes comes from the destination, so its name arrays must not be larger than
    // those of the system structure. The last element is then set to zero, which keeps the name
    // terminated even if the destination is shorter.
    memcpy(data->name, system.cFileName, sizeof data->name);
    memcpy(data->shortName, system.cAlternateFileName, sizeof data->shortName);
    data->name[sizeof data->name - 1] = 0;
    data->shortName[sizeof data->shortName - 1] = 0;
}

void CopyFind(const WIN32_FIND_DATAW& system, DosFindDataW* data) {
    CopyFacts(system, data);
    data->reserved0 = system.dwReserved0;
    data->reserved1 = system.dwReserved1;
    memcpy(data->name, system.cFileName, sizeof data->name);
    memcpy(data->shortName, system.cAlternateFileName, sizeof data->shortName);
    // sizeof counts bytes, so it is divided by the size of one unit to reach the last element.
    data->name[sizeof data->name / sizeof data->name[0] - 1] = 0;
    data->shortName[sizeof data->shortName / sizeof data->shortName[0] - 1] = 0;
}

// Hidden, system and directory entries only when the attributes ask for them.
bool Selected(const DosDir* search, DWORD attributes) {
    // Only these three bits can exclude an entry. With a search for 0x10 (directory), an entry of
    // 0x12 (hidden directory) leaves 0x02 and is skipped, while 0x10 leaves 0 and is returned.
    // Read-only or archive entries always pass.
    const DWORD optional = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    return (attributes & optional & ~search->attributes) == 0;
}

// Loops until an entry passes Selected or the system has no more. The end arrives as
// ERROR_NO_MORE_FILES and leaves as DOS_NO_MORE_FILES; `data` is untouched then, and the search
// stays open until DosDirClose.
uint32_t NextA(DosDir* search, DosFindData* data) {
    for (;;) {
        if (!search->pending) {
            if (!FindNextFileA(search->find, &search->dataA))
                return LastError();
        }
        // Cleared before the test, so that a first entry that is filtered out is not looked at
        // again forever.
        search->pending = false;
        if (Selected(search, search->dataA.dwFileAttributes)) {
            CopyFind(search->dataA, data);
            return 0;
        }
    }
}

// The wide twin of NextA; it must read and fill only dataW.
uint32_t NextW(DosDir* search, DosFindDataW* data) {
    for (;;) {
        if (!search->pending) {
            if (!FindNextFileW(search->find, &search->dataW))
                return LastError();
        }
        search->pending = false;
        if (Selected(search, search->dataW.dwFileAttributes)) {
            CopyFind(search->dataW, data);
            return 0;
        }
    }
}

// "path\pattern", without a second separator when the path ends in one.
template <typename Char>
Char* JoinPattern(const Char* path, const Char* pattern) {
    size_t pathLength = 0;
    while (path[pathLength] != 0)
        ++pathLength;
    size_t patternLength = 0;
    while (pattern[patternLength] != 0)
        ++patternLength;
    // The three extra units are for a separator, the "*" of an empty pattern and the terminator.
    // "C:\data" with an empty pattern needs all of them: 7 + 0 + 3 = 10 units for "C:\data\*". The
    // caller owns the array.
    Char* joined = NewArray<Char>(pathLength + patternLength + 3);
    if (joined == nullptr)
        return nullptr;
    size_t used = 0;
    for (size_t i = 0; i < pathLength; ++i)
        joined[used++] = path[i];
    // After a colon no separator is added, because "C:*.txt" means the current folder of drive C
    // while "C:\*.txt" means its root. An empty path adds none either, so the pattern applies to
    // the current folder.
    if (pathLength != 0 && path[pathLength - 1] != '\\' && path[pathLength - 1] != '/' &&
        path[pathLength - 1] != ':')
        joined[used++] = '\\';
    if (patternLength == 0)
        joined[used++] = '*';
    for (size_t i = 0; i < patternLength; ++i)
        joined[used++] = pattern[i];
    joined[used] = 0;
    return joined;
}

// FindFirstFile says "file not found" when the folder exists but nothing
// matches: that is the end of the search.
uint32_t FirstError() {
    // A missing folder is ERROR_PATH_NOT_FOUND instead, which MapError still turns into kENOENT.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? DOS_NO_MORE_FILES : MapError(error);
}

template <typename Char>
const Char* LastPart(const Char* path, size_t* length) {
    // Finds the last name in a path without copying it. For "C:\data\logs\" the trailing separator
    // is dropped, end is 12, start stops at 8 and the length is 4: "logs". For "C:\" nothing is
    // left after the colon, so the length is 0. The result is not terminated at its length, so
    // callers must use `length`.
    size_t end = 0;
    while (path[end] != 0)
        ++end;
    while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/'))
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/' && path[start - 1] != ':')
        --start;
    *length = end - start;
    return path + start;
}

// ---- volumes -------------------------------------------------------------------------------

uint32_t VolumeInfoW(const wchar_t* path, DosVolumeInfo* info) {
    if (path == nullptr || info == nullptr)
        return kEFAULT;
    wchar_t full[MAX_PATH * 2];
    wchar_t root[MAX_PATH * 2];
    // An empty path stands for the current folder. If the buffer is too small, GetFullPathNameW
    // returns the size it would need instead of 0, so a result of 520 or more also means that
    // `full` was not filled.
    const DWORD fullLength = GetFullPathNameW(path[0] != 0 ? path : L".", MAX_PATH * 2, full, nullptr);
    if (fullLength == 0 || fullLength >= MAX_PATH * 2)
        return fullLength == 0 ? LastError() : kENAMETOOLONG;
    // The calls below want the root of a volume, not a path inside it. Asking the system for it
    // also finds volumes mounted in a folder, which cutting after the drive letter would miss.
    if (!GetVolumePathNameW(full, root, MAX_PATH * 2))
        return LastError();
    DWORD serial = 0;
    DWORD maxComponent = 0;
    DWORD flags = 0;
    if (!GetVolumeInformationW(root, nullptr, 0, &serial, &maxComponent, &flags, nullptr, 0))
        return LastError();
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    // Called for the sector size alone; the byte totals come from the 64-bit call below.
    if (!GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return LastError();
    ULARGE_INTEGER available;
    ULARGE_INTEGER total;
    ULARGE_INTEGER totalFree;
    if (!GetDiskFreeSpaceExW(root, &available, &total, &totalFree))
        return LastError();
    // Filled only after every query has succeeded, so a failure leaves the caller's structure as
    // it was.
    info->serialNumber = serial;
    info->maxComponentLength = maxComponent;
    info->sectorSize = bytesPerSector != 0 ? bytesPerSector : 512;
    info->flags = flags;
    info->totalBytes = total.QuadPart;
    // The space this user may still take, which can be less than `totalFree` where quotas apply.
    info->freeBytes = available.QuadPart;
    return 0;
}

// Has no error result: a null path, a path too long or a volume that cannot be found all give
// DOS_DRIVE_NO_ROOT. Otherwise the system's drive type is passed on unchanged.
uint32_t DriveTypeW(const wchar_t* path) {
    if (path == nullptr)
        return DOS_DRIVE_NO_ROOT;
    wchar_t full[MAX_PATH * 2];
    wchar_t root[MAX_PATH * 2];
    const DWORD fullLength = GetFullPathNameW(path[0] != 0 ? path : L".", MAX_PATH * 2, full, nullptr);
    if (fullLength == 0 || fullLength >= MAX_PATH * 2 || !GetVolumePathNameW(full, root, MAX_PATH * 2))
        return DOS_DRIVE_NO_ROOT;
    return GetDriveTypeW(root);
}

// An 8-bit path as the system's wide form (the ANSI calls do the same).
class WidePath {
public:
    // A constructor cannot return an error, so a null path or a failed conversion shows as a null
    // text(), which users must check or pass to something that accepts null.
    explicit WidePath(const char* path) {
        if (path == nullptr)
            return;
        // The length -1 makes the count include the terminator: "C:\" gives 4 units. The first
        // call only measures, the second fills an array of exactly that size.
        const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
        if (units <= 0)
            return;
        text_.Reset(NewArray<wchar_t>(static_cast<size_t>(units)));
        if (text_ && MultiByteToWideChar(CP_ACP, 0, path, -1, text_.get(), units) != units)
            text_.Reset();
    }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
    const wchar_t* text() const { return text_.get(); }

private:
    Owned<wchar_t[]> text_;
};

}  // namespace

// ---- plain files ----------------------------------------------------------------------------

uint32_t DosOpenFile(DosFile** file, const char* name, uint32_t mode) {
    return OpenFile(file, name, mode, 0, false);
}

uint32_t DosCreateFile(DosFile** file, const char* name, uint32_t mode) {
    return OpenFile(file, name, mode, 0, true);
}

uint32_t DosOpenFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, false);
}

uint32_t DosCreateFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, true);
}

uint32_t DosOpenFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, false);
}

uint32_t DosCreateFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, true);
}

uint32_t DosCreateNewFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, true, true);
}

uint32_t DosCreateNewFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes) {
    return OpenFile(file, name, mode, attributes, true, true);
}

// Reads until `size` bytes have arrived or the file ends, as one ReadFile may deliver less than
// asked. The end of the file is no error: with 30 bytes left and a size of 100 the result is 0 and
// the count 30.
uint32_t DosReadFile(DosFile* file, void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return kEBADF;
    if (buffer == nullptr && size != 0)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "read", 0, size))
        return injected;
    uint32_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(file->handle, static_cast<char*>(buffer) + done, size - done, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF)
                break;
            // Bytes read before the failure are still reported, so a caller may find an error and
            // a nonzero count together.
            if (count != nullptr)
                *count = done + got;
            return MapError(error);
        }
        if (got == 0)
            break;
        done += got;
    }
    if (count != nullptr)
        *count = done;
    return 0;
}

uint32_t DosWriteFile(DosFile* file, const void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return kEBADF;
    if (buffer == nullptr && size != 0)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "write", 0, size))
        return injected;
    uint32_t done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!WriteFile(file->handle, static_cast<const char*>(buffer) + done, size - done, &put, nullptr)) {
            // The error is taken first, before anything else can change it.
            const uint32_t error = LastError();
            done += put;
            if (count != nullptr)
                *count = done;
            // A full disk after some bytes is a short count, as the callers expect.
            return error == kENOSPC && done != 0 ? 0 : error;
        }
        // A write that succeeds without taking a byte would otherwise repeat forever; the caller
        // sees a short count.
        if (put == 0)
            break;
        done += put;
    }
    // Success does not mean that everything was written. If 60 of 100 bytes fit on the disk, the
    // result is 0 and the count 60, so callers must compare the count with the size.
    if (count != nullptr)
        *count = done;
    return 0;
}

uint32_t DosWriteFilePair(DosFile* file, const void* first, uint32_t firstSize, const void* second,
                          uint32_t secondSize, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    // Keeps the sum of both counts within 32 bits. With secondSize 1 the largest firstSize is
    // 4294967294. The test is written as a subtraction because the sum itself could wrap.
    if (firstSize > UINT32_MAX - secondSize)
        return kEFAULT;
    uint32_t firstDone = 0;
    uint32_t error = DosWriteFile(file, first, firstSize, &firstDone);
    uint32_t secondDone = 0;
    // The second part is written only after the whole first one; otherwise its bytes would land
    // where the rest of the first belongs. The two writes are separate, so an error in the second
    // leaves the first in the file, and the count includes it.
    if (error == 0 && firstDone == firstSize)
        error = DosWriteFile(file, second, secondSize, &secondDone);
    if (count != nullptr)
        *count = firstDone + secondDone;
    return error;
}

uint32_t DosSeekSet(DosFile* file, uint32_t offset, uint32_t* position) {
    uint64_t reached = 0;
    const uint32_t error = Seek(file, offset, FILE_BEGIN, &reached);
    // The narrowing loses nothing: the position reached is the 32-bit offset asked for.
    if (error == 0 && position != nullptr)
        *position = static_cast<uint32_t>(reached);
    return error;
}

uint32_t DosSeekSetEx(DosFile* file, uint64_t offset, uint64_t* position) {
    // Larger values would turn negative in the signed cast below.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return kEINVAL;
    return Seek(file, static_cast<int64_t>(offset), FILE_BEGIN, position);
}

uint32_t DosSeekEnd(DosFile* file, int32_t offset, uint32_t* position) {
    if (file == nullptr)
        return kEBADF;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size))
        return LastError();
    // The target is computed here and not by the system, so that it can be checked before the file
    // pointer moves. With a size of 100, an offset of -30 gives 70 and -101 gives kEINVAL.
    const int64_t target = size.QuadPart + offset;
    if (target < 0)
        return kEINVAL;
    // The 32-bit form cannot tell a position past 4 GiB: the file stays put.
    if (target > static_cast<int64_t>(UINT32_MAX))
        return kEOVERFLOW;
    uint64_t reached = 0;
    const uint32_t error = Seek(file, target, FILE_BEGIN, &reached);
    if (error == 0 && position != nullptr)
        *position = static_cast<uint32_t>(reached);
    return error;
}

// No 32-bit limit here, so the system works out the target itself from the current end.
uint32_t DosSeekEndEx(DosFile* file, int64_t offset, uint64_t* position) {
    return Seek(file, offset, FILE_END, position);
}

// The new end is the current file position, so callers seek first. It shortens or lengthens the
// file and needs a handle opened for writing.
uint32_t DosSetEndOfFile(DosFile* file) {
    if (file == nullptr)
        return kEBADF;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "truncate"))
        return injected;
    return SetEndOfFile(file->handle) ? 0 : LastError();
}

// Returns once the system has flushed its buffers for this file. FlushFileBuffers needs write
// access, so a file opened only for reading gives kEACCES.
uint32_t DosCommitFile(DosFile* file) {
    if (file == nullptr)
        return kEBADF;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "commit"))
        return injected;
    return FlushFileBuffers(file->handle) ? 0 : LastError();
}

uint32_t DosCloseFile(DosFile* file) {
    if (file == nullptr)
        return kEBADF;
    const uint32_t error = CloseHandle(file->handle) ? 0 : LastError();
    // The record is freed even when closing failed, so `file` must not be used or closed again
    // whatever the result.
    delete file;
    return error;
}

uint32_t DosDeleteFile(const char* name) {
    if (name == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "delete"))
        return injected;
    return DeleteFileA(name) ? 0 : LastError();
}

uint32_t DosDeleteFileW(const char16_t* name) {
    if (name == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "delete"))
        return injected;
    return DeleteFileW(AsWide(name)) ? 0 : LastError();
}

uint32_t DosRenameFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr)
        return kEFAULT;
    // An existing target is replaced. Copying is not allowed by the flags, so a file moved to
    // another volume fails with kEXDEV and the caller has to copy it. Write-through makes the call
    // wait until the move has reached the disk.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastError();
}

uint32_t DosRenameFileW(const char16_t* from, const char16_t* to) {
    if (from == nullptr || to == nullptr)
        return kEFAULT;
    return MoveFileExW(AsWide(from), AsWide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0
                                                                                                 : LastError();
}

uint32_t DosGetFileInformation(DosFile* file, DosFileInfo* info) {
    if (file == nullptr)
        return kEBADF;
    if (info == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "info"))
        return injected;
    // Asked anew on each call, so size and times are current, unlike the identity kept in the
    // record since opening.
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file->handle, &information))
        return LastError();
    info->size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    info->creationTime = FileTime(information.ftCreationTime);
    info->accessTime = FileTime(information.ftLastAccessTime);
    info->writeTime = FileTime(information.ftLastWriteTime);
    info->attributes = information.dwFileAttributes;
    info->volumeId = information.dwVolumeSerialNumber;
    info->fileId = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return 0;
}

// The handle is only lent: DosCloseFile still closes it, and it is invalid afterwards. Reads and
// seeks made through it move the same file position.
uint32_t DosGetFileSysHandle(DosFile* file, intptr_t* systemHandle) {
    if (file == nullptr)
        return kEBADF;
    if (systemHandle == nullptr)
        return kEFAULT;
    *systemHandle = reinterpret_cast<intptr_t>(file->handle);
    return 0;
}

uint32_t DosGetOpenedSize(DosFile* file, uint64_t* size) {
    if (file == nullptr)
        return kEBADF;
    if (size == nullptr)
        return kEFAULT;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file->handle, &length))
        return LastError();
    *size = static_cast<uint64_t>(length.QuadPart);
    return 0;
}

// The write time in it is the one at opening, so comparing it with DosGetFileInformation shows
// whether the file was written to since.
uint32_t DosGetOpenedIdentity(DosFile* file, DosFileIdentity* identity) {
    if (file == nullptr)
        return kEBADF;
    if (identity == nullptr)
        return kEFAULT;
    *identity = file->identity;
    return 0;
}

uint32_t DosAdviseSequential(DosFile* file) {
    // The sequential-scan hint belongs to the open; an open file is served by
    // the system's own read-ahead.
    if (file == nullptr)
        return kEBADF;
    return 0;
}

// ---- volumes ----------------------------------------------------------------------------------

uint32_t DosGetVolumeInfoEx(const char* path, DosVolumeInfo* info) {
    // Checked before the conversion, because WidePath gives a null text for a null path too and
    // the result would be kEINVAL.
    if (path == nullptr)
        return kEFAULT;
    WidePath wide(path);
    return wide.text() != nullptr ? VolumeInfoW(wide.text(), info) : kEINVAL;
}

uint32_t DosGetVolumeInfoExW(const char16_t* path, DosVolumeInfo* info) {
    return VolumeInfoW(AsWide(path), info);
}

uint32_t DosGetDriveTypeOfVolume(const char* path) {
    // A null path or a failed conversion needs no check here, since DriveTypeW answers null with
    // DOS_DRIVE_NO_ROOT.
    WidePath wide(path);
    return DriveTypeW(wide.text());
}

uint32_t DosGetDriveTypeOfVolumeW(const char16_t* path) {
    return DriveTypeW(AsWide(path));
}

// ---- directory search ----------------------------------------------------------------------------

uint32_t DosDirFirst(DosDir** search, const char* path, const char* pattern, uint32_t attributes,
                     DosFindData* data) {
    if (search == nullptr || data == nullptr)
        return kEINVAL;
    *search = nullptr;
    if (path == nullptr || pattern == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "dir first"))
        return injected;
    Owned<DosDir> result(HeapNew<DosDir>());
    Owned<char[]> joined(JoinPattern(path, pattern));
    if (!result || !joined)
        return kENOMEM;
    result->find = FindFirstFileA(joined.get(), &result->dataA);
    // No search handle exists yet, so it is enough that `result` frees the record.
    if (result->find == INVALID_HANDLE_VALUE)
        return FirstError();
    result->attributes = attributes;
    // Hands the entry from FindFirstFileA to NextA, which applies the attribute filter to it like
    // to the later ones.
    result->pending = true;
    const uint32_t error = NextA(result.get(), data);
    if (error != 0) {
        // Freeing the record alone would leak the search handle, so this path goes through
        // DosDirClose. A search whose entries are all filtered out ends here with
        // DOS_NO_MORE_FILES, and the caller has nothing to close.
        DosDirClose(result.Release());
        return error;
    }
    *search = result.Release();
    return 0;
}

uint32_t DosDirFirstW(DosDir** search, const char16_t* path, const char16_t* pattern, uint32_t attributes,
                      DosFindDataW* data) {
    if (search == nullptr || data == nullptr)
        return kEINVAL;
    *search = nullptr;
    if (path == nullptr || pattern == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "dir first"))
        return injected;
    Owned<DosDir> result(HeapNew<DosDir>());
    Owned<wchar_t[]> joined(JoinPattern(AsWide(path), AsWide(pattern)));
    if (!result || !joined)
        return kENOMEM;
    result->find = FindFirstFileW(joined.get(), &result->dataW);
    if (result->find == INVALID_HANDLE_VALUE)
        return FirstError();
    // Marks the search for DosDirNextW; DosDirNext refuses it from now on, since dataA is never
    // filled.
    result->wide = true;
    result->attributes = attributes;
    result->pending = true;
    const uint32_t error = NextW(result.get(), data);
    if (error != 0) {
        DosDirClose(result.Release());
        return error;
    }
    *search = result.Release();
    return 0;
}

uint32_t DosDirNext(DosDir* search, DosFindData* data) {
    // A wide search would hand its handle to the ANSI call, so the kinds must not be mixed.
    if (search == nullptr || data == nullptr || search->wide)
        return kEINVAL;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "dir next"))
        return injected;
    return NextA(search, data);
}

uint32_t DosDirNextW(DosDir* search, DosFindDataW* data) {
    if (search == nullptr || data == nullptr || !search->wide)
        return kEINVAL;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "dir next"))
        return injected;
    return NextW(search, data);
}

// Needed after each successful DosDirFirst or DosDirFirstW, also when the search has run to its
// end. As with files, the record is gone even if an error is returned.
uint32_t DosDirClose(DosDir* search) {
    if (search == nullptr)
        return kEBADF;
    const uint32_t error = FindClose(search->find) ? 0 : LastError();
    delete search;
    return error;
}

uint32_t DosDirGetFileInformation(const char* path, DosFindData* data) {
    if (path == nullptr || data == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "path info"))
        return injected;
    WIN32_FILE_ATTRIBUTE_DATA system;
    // Asks by name without opening the file and, unlike a search, takes no wildcards.
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &system))
        return LastError();
    CopyFacts(system, data);
    data->reserved0 = 0;
    data->reserved1 = 0;
    size_t length = 0;
    // The name comes from the path as the caller wrote it, so its upper and lower case may differ
    // from the disk. It is empty for a root such as "C:\".
    const char* name = LastPart(path, &length);
    // Equal length is refused too, because the terminator needs one element. The other facts have
    // already been written to `data` by then.
    if (length >= sizeof data->name)
        return kENAMETOOLONG;
    memcpy(data->name, name, length);
    data->name[length] = 0;
    data->shortName[0] = 0;
    return 0;
}

uint32_t DosDirGetFileInformationW(const char16_t* path, DosFindDataW* data) {
    if (path == nullptr || data == nullptr)
        return kEFAULT;
    if (const uint32_t injected = FaultAt(FaultKind::kFile, "path info"))
        return injected;
    WIN32_FILE_ATTRIBUTE_DATA system;
    if (!GetFileAttributesExW(AsWide(path), GetFileExInfoStandard, &system))
        return LastError();
    CopyFacts(system, data);
    data->reserved0 = 0;
    data->reserved1 = 0;
    size_t length = 0;
    const char16_t* name = LastPart(path, &length);
    // The limit is counted in units, while the copy below needs bytes: "logs" is 4 units and 8
    // bytes.
    if (length >= sizeof data->name / sizeof data->name[0])
        return kENAMETOOLONG;
    memcpy(data->name, name, length * sizeof(char16_t));
    data->name[length] = 0;
    data->shortName[0] = 0;
    return 0;
}
