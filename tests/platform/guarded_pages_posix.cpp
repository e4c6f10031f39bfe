/*
 * Maps a run of anonymous pages, changes the access of one page at a time and unmaps the run at
 * the end; a failed mapping leaves a null base, which makes Page(0) null.
 */
#include "guarded_pages.h"

#include <sys/mman.h>
#include <unistd.h>

GuardedPages::GuardedPages(size_t count) : count_(count) {
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, count * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    base_ = memory == MAP_FAILED ? nullptr : static_cast<unsigned char*>(memory);
}

GuardedPages::~GuardedPages() {
    if (base_ != nullptr)
        munmap(base_, count_ * pageSize_);
}

void GuardedPages::Protect(size_t index, PageAccess access) {
    const int protection = access == PageAccess::None   ? PROT_NONE
                           : access == PageAccess::Read ? PROT_READ
                                                        : PROT_READ | PROT_WRITE;
    mprotect(Page(index), pageSize_, protection);
}
