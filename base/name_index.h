// An index of directory entries by (parent directory, name key) that grows
// with its contents, so that finding or adding a name costs the same in a tree
// of ten entries as in one of a million. The key is a 32-bit hash of the name:
// a narrower one would put every name of the same hash in one chain, and a
// large directory holds more names than a 16-bit hash has values.
//
// The entries carry their own link (`NameIndexLink<Entry> indexLink`) and give
// their key through `IndexParent()` and `IndexHash()`; the index never
// allocates per entry. It starts with a small table of its own, so inserting
// never fails: when a larger table can't be had, the chains grow longer.
#pragma once

#include <cstdint>
#include <cstdlib>

template <typename Entry>
struct NameIndexLink {
    Entry* next = nullptr;
    Entry** back = nullptr;   // the pointer that points at this entry; null while not indexed

    bool IsIndexed() const { return back != nullptr; }
};

template <typename Entry>
class NameIndex {
public:
    NameIndex() {
        for (Entry*& slot : own_)
            slot = nullptr;
    }
    ~NameIndex() {
        if (table_ != own_)
            free(table_);
    }
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    // Indexes `entry` under its present key (again, when it is indexed already).
    void Insert(Entry* entry) {
        Remove(entry);
        if (count_ >= 2 * (mask_ + 1))
            Grow();
        Link(entry, &table_[Slot(entry->IndexParent(), entry->IndexHash())]);
        ++count_;
    }

    void Remove(Entry* entry) {
        NameIndexLink<Entry>& link = entry->indexLink;
        if (!link.IsIndexed())
            return;
        *link.back = link.next;
        if (link.next != nullptr)
            link.next->indexLink.back = link.back;
        link.next = nullptr;
        link.back = nullptr;
        --count_;
    }

    // The first entry of the chain that holds every entry of (parent, key),
    // among others; walk on through `indexLink.next`.
    Entry* Chain(const void* parent, uint32_t key) const { return table_[Slot(parent, key)]; }
    uint32_t Count() const { return count_; }

private:
    static constexpr uint32_t kOwnSlots = 64;

    uint32_t Slot(const void* parent, uint32_t key) const {
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent));
        uint32_t value = static_cast<uint32_t>(address >> 4) ^ static_cast<uint32_t>(address >> 32);
        value = value * 0x9E3779B1u + key * 0x85EBCA6Bu;
        value ^= value >> 15;
        return value & mask_;
    }

    static void Link(Entry* entry, Entry** slot) {
        NameIndexLink<Entry>& link = entry->indexLink;
        link.next = *slot;
        link.back = slot;
        if (link.next != nullptr)
            link.next->indexLink.back = &link.next;
        *slot = entry;
    }

    void Grow() {
        const uint32_t oldSize = mask_ + 1;
        auto* grown = static_cast<Entry**>(calloc(oldSize * 2, sizeof(Entry*)));
        if (grown == nullptr)
            return;
        Entry** old = table_;
        table_ = grown;
        mask_ = oldSize * 2 - 1;
        for (uint32_t i = 0; i < oldSize; ++i) {
            Entry* entry = old[i];
            while (entry != nullptr) {
                Entry* next = entry->indexLink.next;
                Link(entry, &table_[Slot(entry->IndexParent(), entry->IndexHash())]);
                entry = next;
            }
        }
        if (old != own_)
            free(old);
    }

    Entry* own_[kOwnSlots];
    Entry** table_ = own_;
    uint32_t mask_ = kOwnSlots - 1;
    uint32_t count_ = 0;
};
