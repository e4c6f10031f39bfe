// Virtual memory: private anonymous mappings.
#include <sys/mman.h>

#include "base/cs.h"

// Maps zero-filled private pages; CsVirtualFree must be given the same size, because munmap
// releases only the range it is told.
void* CsVirtualAlloc(size_t size) {
    if (size == 0)
        return nullptr;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void CsVirtualFree(void* block, size_t size) {
    if (block != nullptr)
        munmap(block, size);
}
