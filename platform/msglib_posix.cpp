// Memory probes on Linux: the kernel copies through process_vm_readv and
// process_vm_writev on the own process, which fail with EFAULT instead of faulting.
#include "platform/msglib_os.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Where process_vm_readv is refused (a sandbox that filters it), a pipe gives the
// same answer: write() from unusable memory fails with EFAULT as well.
bool PipeCopy(void* target, const void* source, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool ok = true;
    const unsigned char* from = static_cast<const unsigned char*>(source);
    unsigned char* to = static_cast<unsigned char*>(target);
    while (ok && size != 0) {
        const size_t piece = size < 4096 ? size : 4096;
        const ssize_t written = write(fds[1], from, piece);
        ok = written == static_cast<ssize_t>(piece) && read(fds[0], to, piece) == static_cast<ssize_t>(piece);
        from += piece;
        to += piece;
        size -= piece;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

bool KernelCopy(void* target, const void* source, size_t size, bool toSelf) {
    static const pid_t self = getpid();
    while (size != 0) {
        iovec local{target, size};
        iovec remote{const_cast<void*>(source), size};
        const ssize_t copied = toSelf ? process_vm_writev(self, &local, 1, &remote, 1, 0)
                                      : process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS || errno == EPERM) {
                // The pipe writes its target through the kernel as well.
                return toSelf ? PipeCopy(const_cast<void*>(source), target, size)
                              : PipeCopy(target, source, size);
            }
            return false;
        }
        if (copied == 0)
            return false;
        target = static_cast<unsigned char*>(target) + copied;
        source = static_cast<const unsigned char*>(source) + copied;
        size -= static_cast<size_t>(copied);
    }
    return true;
}

// The first byte of each page the range touches: protections are per page.
template <typename Probe>
bool EveryPage(const void* pointer, size_t size, Probe probe) {
    const size_t page = MsgOsPageSize();
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t last = address + size - 1;
    for (;;) {
        if (!probe(reinterpret_cast<unsigned char*>(address)))
            return false;
        const uintptr_t next = (address / page + 1) * page;
        if (next == 0 || next > last)
            return true;
        address = next;
    }
}

// Whether the mapping that holds the address is executable, from /proc/self/maps;
// true when that cannot be read (readability was checked already).
bool MappingIsExecutable(uintptr_t address) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char buffer[4096];
    char line[512];
    size_t lineLength = 0;
    bool found = false;
    bool executable = false;
    ssize_t got;
    while (!found && (got = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got && !found; ++i) {
            if (buffer[i] != '\n') {
                if (lineLength + 1 < sizeof line)
                    line[lineLength++] = buffer[i];
                continue;
            }
            line[lineLength] = 0;
            lineLength = 0;
            unsigned long long start = 0;
            unsigned long long end = 0;
            char permissions[5] = {};
            if (sscanf(line, "%llx-%llx %4s", &start, &end, permissions) == 3 && address >= start &&
                address < end) {
                found = true;
                executable = permissions[2] == 'x';
            }
        }
    }
    close(fd);
    return found ? executable : false;
}

}  // namespace

size_t MsgOsPageSize() {
    static const size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t(4096);
    }();
    return page;
}

bool MsgOsCopy(void* target, const void* source, size_t size) {
    return size == 0 || KernelCopy(target, source, size, false);
}

bool MsgOsCanRead(const void* pointer, size_t size) {
    return EveryPage(pointer, size, [](unsigned char* byte) {
        unsigned char scratch;
        return KernelCopy(&scratch, byte, 1, false);
    });
}

bool MsgOsCanWrite(void* pointer, size_t size) {
    // Each probed byte is written back with the value just read.
    return EveryPage(pointer, size, [](unsigned char* byte) {
        unsigned char value;
        return KernelCopy(&value, byte, 1, false) && KernelCopy(&value, byte, 1, true);
    });
}

bool MsgOsCanExecute(const void* pointer) {
    return MappingIsExecutable(reinterpret_cast<uintptr_t>(pointer));
}

void MsgOsDispatchMessages() {}
