// A set of sector numbers that grows as it fills: the importers note each
// directory, descriptor extent and allocation block they follow in it, so
// that a damaged disc whose structures point back at themselves is caught
// on the second visit instead of being walked without end.
#pragma once

#include <cstdint>

#include "base/result.h"

class FsSectorSet {
public:
    FsSectorSet() = default;
    ~FsSectorSet();
    FsSectorSet(const FsSectorSet&) = delete;
    FsSectorSet& operator=(const FsSectorSet&) = delete;

    // Adds `key`: kSuccess when it was new, kNameTaken when it was there
    // already, kOutOfMemory when the table can't grow.
    [[nodiscard]] ResultCode Insert(uint64_t key);
    bool Contains(uint64_t key) const;
    void Clear();
    uint32_t Count() const { return count_; }

private:
    [[nodiscard]] ResultCode Grow();

    // Slots hold key + 1; 0 is a free slot (the key ~0 is never stored).
    uint64_t* slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
};
