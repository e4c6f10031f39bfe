/*
 * Commits 4096 bytes, fills them before making them read-only, and releases the whole reservation
 * at the end, for which MEM_RELEASE requires size 0.
 */
#include "support/test_memory.h"

#include <windows.h>

#include <cstring>

ReadOnlyPage::ReadOnlyPage() {
    size_ = 4096;
    void* page = VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page == nullptr)
        return;
    memset(page, 0xAB, size_);
    DWORD old = 0;
    VirtualProtect(page, size_, PAGE_READONLY, &old);
    data_ = page;
}

ReadOnlyPage::~ReadOnlyPage() {
    if (data_ != nullptr)
        VirtualFree(data_, 0, MEM_RELEASE);
}
