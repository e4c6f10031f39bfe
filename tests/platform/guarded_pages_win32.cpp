/*
 * Commits a run of pages, changes the access of one page at a time and releases the run at the
 * end; a failed allocation leaves a null base, which makes Page(0) null.
 */
#include "guarded_pages.h"

#include <windows.h>

GuardedPages::GuardedPages(size_t count) : count_(count) {
    SYSTEM_INFO information;
    GetSystemInfo(&information);
    pageSize_ = information.dwPageSize;
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, count * pageSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

GuardedPages::~GuardedPages() {
    if (base_ != nullptr)
        VirtualFree(base_, 0, MEM_RELEASE);
}

void GuardedPages::Protect(size_t index, PageAccess access) {
    const DWORD protection = access == PageAccess::None   ? PAGE_NOACCESS
                             : access == PageAccess::Read ? PAGE_READONLY
                                                          : PAGE_READWRITE;
    // VirtualProtect fails without a place for the old protection.
    DWORD old = 0;
    VirtualProtect(Page(index), pageSize_, protection, &old);
}
