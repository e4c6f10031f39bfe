// Test memory with chosen page protections, to show that the probes answer
// instead of faulting.
#pragma once

#include <cstddef>

enum class PageAccess { None, Read, ReadWrite };

// `count` consecutive pages, all read-write at first.
class GuardedPages {
public:
    explicit GuardedPages(size_t count);
    ~GuardedPages();
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    unsigned char* Page(size_t index) const { return base_ + index * pageSize_; }
    size_t PageSize() const { return pageSize_; }
    void Protect(size_t index, PageAccess access);

private:
    unsigned char* base_ = nullptr;
    size_t count_ = 0;
    size_t pageSize_ = 0;
};
