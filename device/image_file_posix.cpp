// The image file's host services on POSIX systems.
#include "device/image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/checksum.h"
#include "base/cs.h"
#include "platform/charlib.h"

namespace {

int DescriptorOf(DosFile* file) {
    intptr_t handle = -1;
    if (file == nullptr || DosGetFileSysHandle(file, &handle) != 0)
        return -1;
    return static_cast<int>(handle);
}

}  // namespace

ImagePathKind GetImagePathKind(const char* name) {
    if (name == nullptr)
        return ImagePathKind::Missing;
    // 8-bit names are the bytes of the file system; a marked name is UTF-8 behind its mark.
    const char* path = IsUtf8BOM(name) != 0 ? name + 3 : name;
    struct stat status;
    if (stat(path, &status) != 0)
        return ImagePathKind::Missing;
    return S_ISREG(status.st_mode) ? ImagePathKind::Regular : ImagePathKind::Other;
}

bool IsRegularImageFile(DosFile* file) {
    const int fd = DescriptorOf(file);
    struct stat status;
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool LockImageWriter(DosFile* file) {
    const int fd = DescriptorOf(file);
    if (fd < 0)
        return false;
    // A lock of the open file description: released only when the file is
    // closed, never by another close of the same file in this process.
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void ImageRandomBytes(uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = getrandom(buffer + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done < count) {
        // Without the system's source: the clock and the process, hashed.
        uint64_t seed[2] = {CsGetTickCount64() ^ CsGetSystemTimeAsFileTime(), static_cast<uint64_t>(getpid())};
        uint8_t digest[16];
        Md5Buffer(seed, sizeof seed, digest);
        for (size_t i = done; i < count; ++i)
            buffer[i] = digest[i % 16];
    }
}

void MarkImageSparse(DosFile* file) {
    // Files are sparse here without being asked.
    (void)file;
}

uint64_t NextImageData(DosFile* file, uint64_t offset, uint64_t end) {
    const int fd = DescriptorOf(file);
    if (fd < 0 || offset >= end)
        return offset;
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? end : offset;
    const uint64_t found = static_cast<uint64_t>(data);
    return found < end ? found : end;
}
