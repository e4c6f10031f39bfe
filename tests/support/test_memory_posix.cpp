/*
 * Maps one anonymous page, fills it with 0xAB while still writable, then withdraws write access; a
 * failed mapping leaves the data pointer null.
 */
#include "support/test_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

ReadOnlyPage::ReadOnlyPage() {
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return;
    memset(page, 0xAB, size_);
    mprotect(page, size_, PROT_READ);
    data_ = page;
}

ReadOnlyPage::~ReadOnlyPage() {
    if (data_ != nullptr)
        munmap(data_, size_);
}
