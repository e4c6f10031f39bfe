/*
 * Keeps 64-bit keys in an open-addressed hash table with linear probing. Insert asks Contains
 * first, then lets Grow enlarge the table before the key is placed, so at most half the slots are
 * in use. The probe loops rely on that, since without a free slot a search for a new key would not
 * end.
 */
#include "fs/fs_sector_set.h"

#include <cstring>

#include "base/object_memory.h"
#include "base/report.h"

namespace {

uint32_t SlotOf(uint64_t stored, uint32_t mask) {
    return static_cast<uint32_t>((stored * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

FsSectorSet::~FsSectorSet() {
    Clear();
}

void FsSectorSet::Clear() {
    if (slots_ != nullptr)
        FreeMem(slots_);
    slots_ = nullptr;
    mask_ = 0;
    count_ = 0;
}

ResultCode FsSectorSet::Grow() {
    const uint32_t size = slots_ == nullptr ? 64 : 2 * (mask_ + 1);
    // Doubling 2^31 slots wraps to 0 in 32 bits.
    if (size == 0)
        return QN_OUT_OF_MEMORY();
    auto* table = static_cast<uint64_t*>(AllocMem(size_t{size} * sizeof(uint64_t)));
    if (table == nullptr)
        return QN_OUT_OF_MEMORY();
    memset(table, 0, size_t{size} * sizeof(uint64_t));
    // A slot depends on the mask, so each key is hashed anew. The old table is freed only
    // afterwards, and a failed allocation leaves the set as it was.
    for (uint32_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
        if (slots_[i] == 0)
            continue;
        uint32_t slot = SlotOf(slots_[i], size - 1);
        while (table[slot] != 0)
            slot = (slot + 1) & (size - 1);
        table[slot] = slots_[i];
    }
    if (slots_ != nullptr)
        FreeMem(slots_);
    slots_ = table;
    mask_ = size - 1;
    return kSuccess;
}

bool FsSectorSet::Contains(uint64_t key) const {
    // ~0 plus 1 would be 0, the mark of a free slot.
    if (slots_ == nullptr || key == ~uint64_t{0})
        return false;
    const uint64_t stored = key + 1;
    for (uint32_t slot = SlotOf(stored, mask_); slots_[slot] != 0; slot = (slot + 1) & mask_) {
        if (slots_[slot] == stored)
            return true;
    }
    return false;
}

ResultCode FsSectorSet::Insert(uint64_t key) {
    if (key == ~uint64_t{0})
        return kBadParameter;
    if (Contains(key))
        return kNameTaken;
    // With 64 slots the 33rd key triggers growth to 128.
    if (slots_ == nullptr || uint64_t{count_} + 1 > (uint64_t{mask_} + 1) / 2) {
        const ResultCode result = Grow();
        if (result != kSuccess)
            return result;
    }
    const uint64_t stored = key + 1;
    uint32_t slot = SlotOf(stored, mask_);
    while (slots_[slot] != 0)
        slot = (slot + 1) & mask_;
    slots_[slot] = stored;
    ++count_;
    return kSuccess;
}
