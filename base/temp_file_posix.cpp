/*
 * Creates a uniquely named temporary file and does input and output on it through its descriptor.
 * Creation hands out the descriptor as an integer together with the name, and the other calls take
 * that integer back. They share the descriptor's file position: seeking sets it, reading and
 * writing advance it, and truncating cuts the file there. Results are 0 or an errno value.
 */
#include "base/temp_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/charlib.h"

uint32_t TempFileCreateExclusive(const char* directory, const char* prefix, char* name, size_t size,
                                 intptr_t* file) {
    *file = -1;
    if (name != nullptr && size != 0)
        name[0] = 0;
    if (directory == nullptr || name == nullptr || prefix == nullptr)
        return EINVAL;
    // A marked name is UTF-8, which is what the file system holds; it must be
    // well-formed so that no encoded separator hides in it.
    const bool marked = IsUtf8BOM(directory) != 0;
    if (marked && ConvertUtf8ToUtf16(directory, -1, nullptr, 0) == 0)
        return EINVAL;
    // The file system would take the three mark bytes as part of the path, so they are left out
    // here and put back in the returned name.
    const char* path = marked ? directory + 3 : directory;
    const size_t length = strlen(path);
    const bool addSlash = length != 0 && path[length - 1] != '/';
    char pattern[PATH_MAX];
    const int n = snprintf(pattern, sizeof pattern, "%s%s%.3sXXXXXX", path, addSlash ? "/" : "", prefix);
    // Checked before the file exists, so none is created whose name cannot be returned: "/tmp"
    // with "abcd" gives "/tmp/abcXXXXXX", 14 characters, which needs a size of 15, or 18 with the
    // mark.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof pattern || static_cast<size_t>(n) + (marked ? 3 : 0) >= size)
        return ENAMETOOLONG;
    // O_CREAT | O_EXCL with mode 0600: a file or link already there is never opened.
    const int fd = mkostemp(pattern, O_CLOEXEC);
    if (fd < 0)
        return static_cast<uint32_t>(errno);
    snprintf(name, size, "%s%s", marked ? "\xEF\xBB\xBF" : "", pattern);
    *file = fd;
    return 0;
}

uint32_t TempFileSeek(intptr_t file, uint32_t offset) {
    return lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? static_cast<uint32_t>(errno) : 0;
}

uint32_t TempFileRead(intptr_t file, void* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    // A single read may deliver less than was asked for; a count below size with result 0 means
    // the end of the file.
    while (*count < size) {
        const ssize_t got = read(static_cast<int>(file), static_cast<char*>(buffer) + *count, size - *count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return static_cast<uint32_t>(errno);
        if (got == 0)
            break;
        *count += static_cast<uint32_t>(got);
    }
    return 0;
}

uint32_t TempFileWrite(intptr_t file, const void* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    while (*count < size) {
        const ssize_t put = write(static_cast<int>(file), static_cast<const char*>(buffer) + *count, size - *count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return static_cast<uint32_t>(errno);
        if (put == 0)
            break;
        *count += static_cast<uint32_t>(put);
    }
    return 0;
}

uint32_t TempFileTruncate(intptr_t file) {
    // Moving by 0 reports the current position, which becomes the file's length.
    const off_t at = lseek(static_cast<int>(file), 0, SEEK_CUR);
    if (at < 0 || ftruncate(static_cast<int>(file), at) != 0)
        return static_cast<uint32_t>(errno);
    return 0;
}

uint32_t TempFileClose(intptr_t file) {
    return close(static_cast<int>(file)) != 0 ? static_cast<uint32_t>(errno) : 0;
}
