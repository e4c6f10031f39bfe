/*
 * Creates a uniquely named temporary file through the Windows API and does input and output on its
 * handle. Creation tries candidate names until one is new, then hands out the handle as an integer
 * that the other calls turn back into a handle. Those calls share the handle's file pointer, so a
 * seek decides where the next read, write or truncation takes place. Windows errors are translated
 * to errno-style numbers before they are returned, with 0 for success.
 */
#include "base/temp_file.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/charlib.h"

namespace {

// The errno-style numbers of the file library for the errors met here.
uint32_t ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return 2;
    case ERROR_TOO_MANY_OPEN_FILES: return 24;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return 13;
    case ERROR_INVALID_HANDLE: return 9;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return 12;
    case ERROR_WRITE_PROTECT: return 30;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return 28;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return 17;
    case ERROR_FILENAME_EXCED_RANGE: return 36;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return 22;
    // Errors without a number of their own end up here, so a caller cannot tell them apart.
    default: return 5;
    }
}

uint32_t LastErrno() {
    // Must run directly after the failed call, since another API call may replace the thread's
    // last error.
    return ErrnoOf(GetLastError());
}

HANDLE HandleOf(intptr_t file) {
    return reinterpret_cast<HANDLE>(file);
}

}  // namespace

uint32_t TempFileCreateExclusive(const char* directory, const char* prefix, char* name, size_t size,
                                 intptr_t* file) {
    *file = -1;
    if (name != nullptr && size != 0)
        name[0] = 0;
    if (directory == nullptr || name == nullptr || prefix == nullptr)
        return 22;
    const size_t length = strlen(directory);
    const bool addSeparator = length != 0 && directory[length - 1] != '\\' && directory[length - 1] != '/';
    const bool marked = IsUtf8BOM(directory) != 0;
    // Unique names as the system makes them (prefix, four hex digits, ".TMP"),
    // but each tried with CREATE_NEW so that an existing file is never taken.
    static LONG counter = 0;
    const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (DWORD attempt = 0; attempt < 0x10000; ++attempt) {
        // The shared counter gives concurrent calls different values, and the mask keeps the
        // result to four hex digits. With a seed ending in 0x1000, counter 1 and attempt 0, the
        // sum 0x1000 + 0x1EEF is 0x2EEF, so prefix "abc" gives "abc2EEF.TMP".
        const unsigned unique = (seed + static_cast<DWORD>(InterlockedIncrement(&counter)) * 7919u + attempt) & 0xFFFFu;
        if (unique == 0)
            continue;
        const int n = snprintf(name, size, "%s%s%.3s%4.4X.TMP", directory, addSeparator ? "\\" : "", prefix, unique);
        if (n <= 0 || static_cast<size_t>(n) >= size) {
            name[0] = 0;
            return 36;
        }
        HANDLE handle;
        if (marked) {
            WCHAR wide[1024];
            // A name that does not convert, for whatever reason, is reported as too long.
            if (ConvertUtf8ToUtf16(name, -1, reinterpret_cast<char16_t*>(wide), 1024) == 0) {
                name[0] = 0;
                return 36;
            }
            // While the handle is open, others may open the file for reading or delete it, but not
            // open it for writing.
            handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        } else {
            handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        }
        if (handle != INVALID_HANDLE_VALUE) {
            *file = reinterpret_cast<intptr_t>(handle);
            return 0;
        }
        const DWORD error = GetLastError();
        // A name already taken leads to the next candidate; another error, such as a missing
        // folder, would recur with every name and ends the search.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            name[0] = 0;
            return ErrnoOf(error);
        }
    }
    name[0] = 0;
    return 17;
}

uint32_t TempFileSeek(intptr_t file, uint32_t offset) {
    LARGE_INTEGER to;
    // The unsigned offset widens to 64 bits, so 0x80000000 stays a positive 2147483648.
    to.QuadPart = offset;
    return SetFilePointerEx(HandleOf(file), to, nullptr, FILE_BEGIN) ? 0 : LastErrno();
}

uint32_t TempFileRead(intptr_t file, void* buffer, uint32_t size, uint32_t* count) {
    DWORD got = 0;
    *count = 0;
    // On failure the count stays 0; at the end of the file the call succeeds with a count below
    // size.
    if (!ReadFile(HandleOf(file), buffer, size, &got, nullptr))
        return LastErrno();
    *count = got;
    return 0;
}

uint32_t TempFileWrite(intptr_t file, const void* buffer, uint32_t size, uint32_t* count) {
    DWORD put = 0;
    *count = 0;
    if (!WriteFile(HandleOf(file), buffer, size, &put, nullptr))
        return LastErrno();
    *count = put;
    return 0;
}

uint32_t TempFileTruncate(intptr_t file) {
    // The file ends at the current pointer afterwards, so the caller seeks to the wanted length
    // first.
    return SetEndOfFile(HandleOf(file)) ? 0 : LastErrno();
}

uint32_t TempFileClose(intptr_t file) {
    return CloseHandle(HandleOf(file)) ? 0 : LastErrno();
}
