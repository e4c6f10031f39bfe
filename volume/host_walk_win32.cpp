// The host walk over Win32 directories. Reparse points (symbolic links,
// junctions, mount points) and device entries count as "other": they are
// never entered. Marked names go through the wide calls, others through the
// ANSI calls, so that a name reaches the system exactly as given.
#include "volume/host_walk.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "platform/charlib.h"

namespace {

// These are the Linux error numbers, so that callers see the same values from both walks. The
// Microsoft runtime's own differ in places: its ENAMETOOLONG is 38.
enum : uint32_t {
    kENOENT = 2, kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kEINVAL = 22, kENAMETOOLONG = 36 };

// Size of the UTF-16 path buffers in units, the terminator included.
constexpr size_t kWideUnits = 1024;

// Folds Win32 errors into the few numbers the callers know. ERROR_NO_MORE_FILES becomes
// DOS_NO_MORE_FILES, which is how HostWalkNext reports the normal end of a folder.
uint32_t MapError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return kENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED: return kEACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return kENOMEM;
    case ERROR_NO_MORE_FILES: return DOS_NO_MORE_FILES;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return kENAMETOOLONG;
    // An error not listed counts as a refused access, so a failure does not turn into "not found"
    // or into success.
    default: return kEACCES;
    }
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 0x40000000 give 5368709120.
uint64_t Join(DWORD high, DWORD low) {
    return (uint64_t{high} << 32) | low;
}

// A FILETIME already counts 100-nanosecond steps from 1601, the unit the POSIX walk converts to,
// so no arithmetic is needed.
uint64_t TimeOf(const FILETIME& time) {
    return Join(time.dwHighDateTime, time.dwLowDateTime);
}

uint32_t KindOf(DWORD attributes) {
    // Tested before the directory bit, because a junction carries both and would otherwise be
    // entered as a folder.
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return HOST_OBJECT_OTHER;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? HOST_OBJECT_DIRECTORY : HOST_OBJECT_FILE;
}

// A marked library name as UTF-16 (without the mark).
bool WideName(const char* name, wchar_t* buffer, size_t size) {
    // The name must begin with the mark, as the three bytes are skipped unseen. A bare mark gives
    // an empty string and success, so callers test wide[0] as well.
    if (name[3] == 0) {
        buffer[0] = 0;
        return true;
    }
    return ConvertUtf8ToUtf16(name, -1, reinterpret_cast<char16_t*>(buffer), size) != 0;
}

uint32_t FillFromAttributes(DWORD attributes, const FILETIME& creation, const FILETIME& access,
                            const FILETIME& write, DWORD sizeHigh, DWORD sizeLow, HostFindData* data) {
    // Keeps the low 16 bits for the record, while KindOf below judges the full word. A caller that
    // clears the reparse bit beforehand therefore changes the kind too.
    data->attributes = attributes & 0xFFFFu;
    data->creationTime = TimeOf(creation);
    data->accessTime = TimeOf(access);
    data->writeTime = TimeOf(write);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        sizeHigh = 0;
        sizeLow = 0;
    }
    data->sizeHigh = sizeHigh;
    data->sizeLow = sizeLow;
    return KindOf(attributes);
}

// The last part of a path, "" for a drive root or share root.
template <typename Char>
size_t LastPartStart(const Char* path, size_t* end) {
    // For "C:\a\b\" the end moves back to 6 and the start to 5, which leaves "b". For "C:\" the
    // end is 2 and the colon stops the start there, which leaves "".
    size_t e = 0;
    while (path[e] != 0)
        ++e;
    while (e > 0 && (path[e - 1] == '\\' || path[e - 1] == '/'))
        --e;
    size_t start = e;
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/' && path[start - 1] != ':')
        --start;
    *end = e;
    return start;
}

// Opens the object a path names (a final link followed) and reads its facts.
uint32_t ExamineHandle(HANDLE handle, HostFindData* data, uint32_t* kind, uint64_t* size) {
    BY_HANDLE_FILE_INFORMATION information;
    // The handle stays the caller's to close, whatever the result. Either data or size may be
    // null, and kind may not.
    if (!GetFileInformationByHandle(handle, &information)) {
        // Devices ("NUL", "COM1") have no such information: they are no files.
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            *kind = HOST_OBJECT_OTHER;
            // Only the kind and the size are answered for a device; a record passed in keeps what
            // it held.
            if (size != nullptr)
                *size = 0;
            return 0;
        }
        return MapError(GetLastError());
    }
    HostFindData scratch;
    // The scratch record gives the fill a target when only the size is wanted. The reparse bit is
    // masked out in the call because the open followed the link, so the facts are the target's.
    HostFindData* target = data != nullptr ? data : &scratch;
    *kind = FillFromAttributes(information.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT),
                               information.ftCreationTime, information.ftLastAccessTime,
                               information.ftLastWriteTime, information.nFileSizeHigh,
                               information.nFileSizeLow, target);
    // A handle can give file information and still not be a disk file, so the kind is settled by
    // the handle type.
    if (GetFileType(handle) != FILE_TYPE_DISK)
        *kind = HOST_OBJECT_OTHER;
    // As the file library's identity of an opened file.
    target->volumeId = information.dwVolumeSerialNumber;
    target->fileId = Join(information.nFileIndexHigh, information.nFileIndexLow);
    // Read from the system's own numbers, not from the record, where a directory's size has been
    // set to 0.
    if (size != nullptr)
        *size = Join(information.nFileSizeHigh, information.nFileSizeLow);
    return 0;
}

HANDLE OpenForFacts(const char* path, bool* marked, uint32_t* error) {
    *marked = IsUtf8BOM(path) != 0;
    // On success the caller owns the returned handle and *error is 0. On failure the handle is
    // INVALID_HANDLE_VALUE and *error holds the mapped number.
    HANDLE handle;
    if (*marked) {
        wchar_t wide[kWideUnits];
        if (!WideName(path, wide, kWideUnits) || wide[0] == 0) {
            *error = kENOENT;
            return INVALID_HANDLE_VALUE;
        }
        // Access 0 asks for attributes only, so a file another program keeps open can usually
        // still be examined. FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, and without
        // FILE_FLAG_OPEN_REPARSE_POINT a final link is followed.
        handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } else {
        if (path[0] == 0) {
            *error = kENOENT;
            return INVALID_HANDLE_VALUE;
        }
        handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    *error = handle == INVALID_HANDLE_VALUE ? MapError(GetLastError()) : 0;
    return handle;
}

// One state for both name forms: marked chooses which of the two find records is in use for the
// whole walk.
struct WalkState {
    // INVALID_HANDLE_VALUE in a stored state means an empty folder, not an error.
    HANDLE find;
    bool marked;
    // True while the entry fetched by the FindFirstFile call has not yet been handed out.
    bool pending;
    WIN32_FIND_DATAA dataA;
    WIN32_FIND_DATAW dataW;
};

bool IsDotName(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool IsDotName(const wchar_t* name) {
    return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

}  // namespace

char HostSeparator() {
    return '\\';
}

uint32_t HostGetPathInfo(const char* path, HostFindData* data, uint32_t* kind) {
    if (path == nullptr || data == nullptr || kind == nullptr)
        return kEFAULT;
    memset(data, 0, sizeof *data);
    bool marked;
    uint32_t error;
    HANDLE handle = OpenForFacts(path, &marked, &error);
    if (handle == INVALID_HANDLE_VALUE)
        return error;
    error = ExamineHandle(handle, data, kind, nullptr);
    // Closed before the error is looked at, so both outcomes release the handle.
    CloseHandle(handle);
    if (error != 0)
        return error;
    size_t end;
    if (marked) {
        wchar_t wide[kWideUnits];
        // The result needs no test, since OpenForFacts has already converted the same path into a
        // buffer of the same size.
        WideName(path, wide, kWideUnits);
        const size_t start = LastPartStart(wide, &end);
        // Cuts off trailing separators, so the conversion ends with the last part.
        wide[end] = 0;
        if (ConvertUtf16ToUtf8(reinterpret_cast<const char16_t*>(wide + start), -1, data->name, sizeof data->name,
                               0) == 0)
            return kENAMETOOLONG;
        data->codePage = HOST_NAMES_UTF8;
    } else {
        const size_t start = LastPartStart(path, &end);
        if (end - start >= sizeof data->name)
            return kENAMETOOLONG;
        memcpy(data->name, path + start, end - start);
        data->name[end - start] = 0;
        data->codePage = HOST_NAMES_ANSI;
    }
    return 0;
}

uint32_t HostGetFileSize(const char* path, uint64_t* size, uint32_t* kind) {
    if (path == nullptr || size == nullptr || kind == nullptr)
        return kEFAULT;
    bool marked;
    uint32_t error;
    HANDLE handle = OpenForFacts(path, &marked, &error);
    if (handle == INVALID_HANDLE_VALUE)
        return error;
    error = ExamineHandle(handle, nullptr, kind, size);
    CloseHandle(handle);
    return error;
}

uint32_t HostMakeAbsolute(const char* path, char* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr || size == 0)
        return kEFAULT;
    // This is written before the path is read, so path and buffer must not share memory.
    buffer[0] = 0;
    // Always the marked form: the walk below the source and the source files
    // then go through the wide calls, so that names outside the ANSI code
    // page reach the volume, and the files open, as they are.
    wchar_t wide[kWideUnits];
    if (IsUtf8BOM(path) != 0) {
        if (!WideName(path, wide, kWideUnits) || wide[0] == 0)
            return kENOENT;
    } else {
        if (path[0] == 0)
            return kENOENT;
        // MB_ERR_INVALID_CHARS makes a byte without a meaning in the code page an error, where the
        // call would otherwise put another character in its place and name a different file.
        if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, kWideUnits) == 0)
            return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? kENAMETOOLONG : kENOENT;
    }
    wchar_t full[kWideUnits];
    const DWORD length = GetFullPathNameW(wide, kWideUnits, full, nullptr);
    if (length == 0)
        return MapError(GetLastError());
    // On success the length excludes the terminator, so it is at most 1023. When the buffer is too
    // small the call returns the size it needs, terminator included, so one comparison covers that
    // case.
    if (length >= kWideUnits)
        return kENAMETOOLONG;
    if (ConvertUtf16ToUtf8(reinterpret_cast<const char16_t*>(full), -1, buffer, size, 1) == 0)
        return kENAMETOOLONG;
    return 0;
}

uint32_t HostWalkOpen(HostDirWalk* walk, const char* directory) {
    if (walk == nullptr || directory == nullptr)
        return kEFAULT;
    walk->state = nullptr;
    // The parentheses zero the whole state, so pending and marked start as false.
    WalkState* state = new (std::nothrow) WalkState();
    if (state == nullptr)
        return kENOMEM;
    state->marked = IsUtf8BOM(directory) != 0;
    if (state->marked) {
        wchar_t wide[kWideUnits];
        // Three units are held back for the separator, the star and the terminator added below:
        // "D:\data" becomes "D:\data\*".
        if (!WideName(directory, wide, kWideUnits - 3) || wide[0] == 0) {
            delete state;
            return kENOENT;
        }
        size_t length = wcslen(wide);
        if (wide[length - 1] != L'\\' && wide[length - 1] != L'/')
            wide[length++] = L'\\';
        wide[length++] = L'*';
        wide[length] = 0;
        state->find = FindFirstFileW(wide, &state->dataW);
    } else {
        // Holds a directory of up to MAX_PATH bytes plus separator, star and terminator.
        char joined[MAX_PATH + 3];
        size_t length = strlen(directory);
        if (length == 0 || length > MAX_PATH) {
            delete state;
            return length == 0 ? kENOENT : kENAMETOOLONG;
        }
        memcpy(joined, directory, length);
        if (joined[length - 1] != '\\' && joined[length - 1] != '/')
            joined[length++] = '\\';
        joined[length++] = '*';
        joined[length] = 0;
        state->find = FindFirstFileA(joined, &state->dataA);
    }
    if (state->find == INVALID_HANDLE_VALUE) {
        // Read before the delete, which may change the last error.
        const DWORD error = GetLastError();
        delete state;
        // An empty folder (a drive root can be one) has no entry at all.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
            // The walk still opens, with a state that has no find handle, and HostWalkNext then
            // reports the end at once. A folder that does not exist gives ERROR_PATH_NOT_FOUND
            // instead and fails below.
            WalkState* empty = new (std::nothrow) WalkState();
            if (empty == nullptr)
                return kENOMEM;
            empty->find = INVALID_HANDLE_VALUE;
            walk->state = empty;
            return 0;
        }
        return MapError(error);
    }
    state->pending = true;
    walk->state = state;
    return 0;
}

uint32_t HostWalkNext(HostDirWalk* walk, HostFindData* data, uint32_t* kind) {
    if (walk == nullptr || walk->state == nullptr || data == nullptr || kind == nullptr)
        return kEINVAL;
    WalkState* state = static_cast<WalkState*>(walk->state);
    if (state->find == INVALID_HANDLE_VALUE)
        return DOS_NO_MORE_FILES;
    for (;;) {
        // The first round uses the entry HostWalkOpen already fetched; asking for another here
        // would lose it.
        if (!state->pending) {
            const BOOL more = state->marked ? FindNextFileW(state->find, &state->dataW)
                                            : FindNextFileA(state->find, &state->dataA);
            if (!more)
                return MapError(GetLastError());
        }
        // Cleared before the dot test, so that a skipped "." makes the loop fetch a new entry and
        // not look at the same one again.
        state->pending = false;
        // The find records carry no volume or file id, so volumeId and fileId stay 0 for walked
        // entries. HostGetPathInfo fills them.
        memset(data, 0, sizeof *data);
        if (state->marked) {
            const WIN32_FIND_DATAW& found = state->dataW;
            if (IsDotName(found.cFileName))
                continue;
            *kind = FillFromAttributes(found.dwFileAttributes, found.ftCreationTime, found.ftLastAccessTime,
                                       found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow, data);
            if (ConvertUtf16ToUtf8(reinterpret_cast<const char16_t*>(found.cFileName), -1, data->name,
                                   sizeof data->name, 0) == 0)
                return kENAMETOOLONG;
            // The result is ignored: the short name is an extra, and failing to convert it does
            // not fail the entry.
            if (found.cAlternateFileName[0] != 0)
                ConvertUtf16ToUtf8(reinterpret_cast<const char16_t*>(found.cAlternateFileName), -1,
                                   data->shortName, sizeof data->shortName, 0);
            data->codePage = HOST_NAMES_UTF8;
        } else {
            const WIN32_FIND_DATAA& found = state->dataA;
            if (IsDotName(found.cFileName))
                continue;
            *kind = FillFromAttributes(found.dwFileAttributes, found.ftCreationTime, found.ftLastAccessTime,
                                       found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow, data);
            // Copying one byte less than the field keeps the terminator that the memset put in the
            // last place.
            strncpy(data->name, found.cFileName, sizeof data->name - 1);
            strncpy(data->shortName, found.cAlternateFileName, sizeof data->shortName - 1);
            data->codePage = HOST_NAMES_ANSI;
        }
        return 0;
    }
}

void HostWalkClose(HostDirWalk* walk) {
    if (walk == nullptr || walk->state == nullptr)
        return;
    WalkState* state = static_cast<WalkState*>(walk->state);
    // The state of an empty folder has no find handle to close.
    if (state->find != INVALID_HANDLE_VALUE)
        FindClose(state->find);
    delete state;
    walk->state = nullptr;
}
