#include "base/log_file.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Appends of this process's threads go one at a time: not every implementation
// of the system's append access keeps concurrent writes of one process whole
// (seen under Wine), and the empty-file test for the mark must not race.
std::mutex g_appendLock;

}  // namespace

bool LogFileAppend(const char* path, const char* mark, const char* entry, size_t size) {
    if (path == nullptr || entry == nullptr)
        return false;
    std::lock_guard<std::mutex> serialise(g_appendLock);
    // Append access alone: the system puts every write at the current end.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const char* data = entry;
    size_t length = size;
    char* joined = nullptr;
    LARGE_INTEGER fileSize;
    if (mark != nullptr && GetFileSizeEx(file, &fileSize) && fileSize.QuadPart == 0) {
        const size_t markLength = strlen(mark);
        joined = static_cast<char*>(malloc(markLength + size));
        if (joined != nullptr) {
            memcpy(joined, mark, markLength);
            memcpy(joined + markLength, entry, size);
            data = joined;
            length = markLength + size;
        }
    }
    bool ok = true;
    while (length != 0) {
        DWORD put = 0;
        const DWORD piece = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (!WriteFile(file, data, piece, &put, nullptr) || put == 0) {
            ok = false;
            break;
        }
        data += put;
        length -= put;
    }
    free(joined);
    CloseHandle(file);
    return ok;
}
