/*
 * Appends one entry to the log through a descriptor opened for this call alone, joining mark and
 * entry in a temporary buffer when the file is empty.
 */
#include "base/log_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool LogFileAppend(const char* path, const char* mark, const char* entry, size_t size) {
    if (path == nullptr || entry == nullptr)
        return false;
    // The log's folder may be writable by others: a link planted in place of the
    // log is refused, and the entries are the user's own.
    int fd;
    do {
        // O_APPEND makes the system place each write at the current end, and the 0600 mode takes
        // effect only when the file is created.
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const char* data = entry;
    size_t length = size;
    char* joined = nullptr;
    struct stat status;
    if (mark != nullptr && fstat(fd, &status) == 0 && status.st_size == 0) {
        const size_t markLength = strlen(mark);
        joined = static_cast<char*>(malloc(markLength + size));
        // Without memory for the joined copy the entry still goes out, just without the mark.
        if (joined != nullptr) {
            memcpy(joined, mark, markLength);
            memcpy(joined + markLength, entry, size);
            data = joined;
            length = markLength + size;
        }
    }
    bool ok = true;
    while (length != 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        // A short write is continued with the remaining bytes, but a zero result counts as failure
        // so that the loop cannot spin.
        if (put <= 0) {
            ok = false;
            break;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    free(joined);
    close(fd);
    return ok;
}
