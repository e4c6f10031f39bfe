// Virtual memory: committed pages of the process.
#include <windows.h>

#include "base/cs.h"

void* CsVirtualAlloc(size_t size) {
    if (size == 0)
        return nullptr;
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void CsVirtualFree(void* block, size_t size) {
    (void)size;
    if (block != nullptr)
        VirtualFree(block, 0, MEM_RELEASE);
}
