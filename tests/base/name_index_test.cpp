// The name index: every entry is found in the chain of its key, after the table
// grew and after a key changed, and names that share only the low half of their
// key (one 16-bit name hash, different prints) do not all share one chain.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/name_index.h"

namespace {

struct Entry {
    NameIndexLink<Entry> indexLink;
    const void* parent = nullptr;
    uint32_t key = 0;
    const void* IndexParent() const { return parent; }
    uint32_t IndexHash() const { return key; }
};

// Whether `entry` is in the chain of its parent and key, and how many entries
// of its parent and the same low 16 bits of the key the walk passed.
bool InItsChain(const NameIndex<Entry>& index, const Entry& entry, uint32_t* sameLowHalf) {
    bool found = false;
    *sameLowHalf = 0;
    for (const Entry* other = index.Chain(entry.parent, entry.key); other != nullptr;
         other = other->indexLink.next) {
        found = found || other == &entry;
        if (other->parent == entry.parent && (other->key & 0xFFFF) == (entry.key & 0xFFFF))
            ++*sameLowHalf;
    }
    return found;
}

TEST(NameIndexTest, EveryEntryIsInTheChainOfItsKey) {
    constexpr uint32_t kEntries = 3000;
    const int parents[2] = {};
    std::vector<Entry> entries(kEntries);
    NameIndex<Entry> index;
    for (uint32_t i = 0; i < kEntries; ++i) {
        entries[i].parent = &parents[i % 2];
        // Names of one 16-bit hash that differ in their print (the high half).
        const uint32_t hash = i < kEntries / 2 ? 0x1234u : (i * 40503u) & 0xFFFFu;
        entries[i].key = hash | (i + 1) << 16;
        index.Insert(&entries[i]);
    }
    EXPECT_EQ(index.Count(), kEntries);
    uint32_t longest = 0;
    for (const Entry& entry : entries) {
        uint32_t sameLowHalf = 0;
        ASSERT_TRUE(InItsChain(index, entry, &sameLowHalf)) << entry.key;
        longest = sameLowHalf > longest ? sameLowHalf : longest;
    }
    // The 750 names of one parent and one hash do not all share one chain.
    EXPECT_LT(longest, kEntries / 4);

    // A changed key moves the entry; a removed one is in no chain.
    entries[7].key ^= 0x00FF0000u;
    index.Insert(&entries[7]);
    index.Remove(&entries[8]);
    uint32_t sameLowHalf = 0;
    EXPECT_TRUE(InItsChain(index, entries[7], &sameLowHalf));
    EXPECT_FALSE(InItsChain(index, entries[8], &sameLowHalf));
    EXPECT_EQ(index.Count(), kEntries - 1);
}

}  // namespace
