// The image file's host services on Windows.
#include "device/image_file.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "base/charset.h"
#include "base/checksum.h"
#include "base/cs.h"
#include "platform/charlib.h"

extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);   // RtlGenRandom

namespace {

// A null file and a failed lookup both come back as INVALID_HANDLE_VALUE, so each caller needs
// only one test before it uses the handle.
HANDLE HandleOf(DosFile* file) {
    intptr_t handle = 0;
    if (file == nullptr || DosGetFileSysHandle(file, &handle) != 0)
        return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(handle);
}

// The writers' lock lies far behind any data, so that it never hinders reading.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
// Together the halves give 0x7FFFFFFFFFFFFFF0, still positive as a signed 64-bit offset. Every
// writer must lock this same byte, because locks conflict only where their ranges overlap.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

}  // namespace

ImagePathKind GetImagePathKind(const char* name) {
    if (name == nullptr)
        return ImagePathKind::Missing;
    DWORD attributes;
    if (IsUtf8BOM(name) != 0) {
        char16_t wide[1024];
        if (HostNameToWide(name, wide, 1024) != kSuccess)
            return ImagePathKind::Missing;
        if (wide[0] == u'\\' && wide[1] == u'\\' && wide[2] == u'.' && wide[3] == u'\\')
            return ImagePathKind::Other;
        attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide));
    } else {
        if (strncmp(name, "\\\\.\\", 4) == 0)
            return ImagePathKind::Other;
        attributes = GetFileAttributesA(name);
    }
    // Any failed query counts as Missing, not only a path that does not exist.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ImagePathKind::Missing;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return ImagePathKind::Other;
    return ImagePathKind::Regular;
}

bool IsRegularImageFile(DosFile* file) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool LockImageWriter(DosFile* file) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // The structure carries the lock's offset and has no event, so all other fields must be zero.
    // Locking a byte beyond the end of the file is allowed and does not make the file longer.
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.Offset = kLockOffsetLow;
    overlapped.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped) != 0;
}

void ImageRandomBytes(uint8_t* buffer, size_t count) {
    // The system call takes a 32-bit count, so a larger request goes to the fallback below. That
    // one repeats a 16-byte digest: with a count of 20, bytes 16 to 19 equal bytes 0 to 3.
    if (count <= 0xFFFFFFFFu && SystemFunction036(buffer, static_cast<ULONG>(count)))
        return;
    uint64_t seed[2] = {CsGetTickCount64() ^ CsGetSystemTimeAsFileTime(), GetCurrentProcessId()};
    uint8_t digest[16];
    Md5Buffer(seed, sizeof seed, digest);
    for (size_t i = 0; i < count; ++i)
        buffer[i] = digest[i % 16];
}

void MarkImageSparse(DosFile* file) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

uint64_t NextImageData(DosFile* file, uint64_t offset, uint64_t end) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE || offset >= end)
        return offset;
    FILE_ALLOCATED_RANGE_BUFFER query;
    query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    query.Length.QuadPart = static_cast<LONGLONG>(end - offset);
    // Room for one range is enough, since only the first one matters. When more follow, the call
    // fails with ERROR_MORE_DATA but has still filled this one.
    FILE_ALLOCATED_RANGE_BUFFER ranges[1];
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                                    sizeof ranges, &returned, nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA)
        return offset;
    // No range came back, so nothing is allocated between offset and end.
    if (returned < sizeof ranges[0])
        return end;
    const uint64_t found = static_cast<uint64_t>(ranges[0].FileOffset.QuadPart);
    // Clamps the answer to the range asked for. With offset 0x50000 and end 0x60000, a range found
    // at 0x40000 gives 0x50000, and one at 0x58000 gives 0x58000.
    return found <= offset ? offset : found < end ? found : end;
}
