// Memory probes on Windows from the page protections that VirtualQuery reports,
// and dispatching the thread's window messages.
#include "platform/msglib_os.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// Windows reports the base protection as one of several single-bit values, so an AND with this
// mask finds a match. PAGE_EXECUTE alone is absent: such a page can run but not be read.
constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
// The write-copy protections count as writable because a write gives the process its own private
// copy of the page.
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// True when every region the range touches is committed with one of the
// protections asked for.
bool RangeHas(const void* pointer, size_t size, DWORD wanted) {
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    // The last byte is inclusive, so a range that ends at the top of the address space does not
    // wrap.
    const uintptr_t last = address + size - 1;
    for (;;) {
        MEMORY_BASIC_INFORMATION information;
        if (VirtualQuery(reinterpret_cast<const void*>(address), &information, sizeof information) == 0)
            return false;
        // PAGE_GUARD is a modifier on top of a base protection, so a guard page would pass the
        // mask test, yet touching it raises an exception.
        if (information.State != MEM_COMMIT || (information.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
            (information.Protect & wanted) == 0)
            return false;
        // The walk goes by region: if one ends at 0x12000 and the last byte is 0x121FF, the next
        // query starts at 0x12000. A next address of 0 means the sum wrapped.
        const uintptr_t next = reinterpret_cast<uintptr_t>(information.BaseAddress) + information.RegionSize;
        if (next == 0 || next > last)
            return true;
        address = next;
    }
}

}  // namespace

size_t MsgOsPageSize() {
    static const size_t page = [] {
        SYSTEM_INFO information;
        GetSystemInfo(&information);
        return information.dwPageSize != 0 ? static_cast<size_t>(information.dwPageSize) : size_t(4096);
    }();
    return page;
}

bool MsgOsCanRead(const void* pointer, size_t size) {
    return RangeHas(pointer, size, kReadable);
}

bool MsgOsCanWrite(void* pointer, size_t size) {
    return RangeHas(pointer, size, kWritable);
}

bool MsgOsCanExecute(const void* pointer) {
    return RangeHas(pointer, 1, kExecutable);
}

bool MsgOsCopy(void* target, const void* source, size_t size) {
    // RangeHas queries the region at the address even for size 0, so an empty copy must return
    // before it.
    if (size == 0)
        return true;
    if (!RangeHas(source, size, kReadable))
        return false;
    memcpy(target, source, size);
    return true;
}

void MsgOsDispatchMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // A quit request belongs to the application's own loop: hand it back.
        if (message.message == WM_QUIT) {
            // PM_REMOVE has taken the quit message off the queue, so it is posted again with its
            // exit code. Without the break the loop would fetch it again without end.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
