#include "base/object_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "platform/fault.h"
#include "base/report.h"

using namespace objmem;

PoolRecord ObjectMemory::pools_[kPoolCount];
bool ObjectMemory::created_ = false;
// Fails the build when the pool records stop being constant initialised.
[[maybe_unused]] constexpr PoolRecord kConstantInitialised{};

namespace {

constexpr uintptr_t kSystemPageMask = 4095;
constexpr size_t kDioPageSize = 4096;

constexpr uint32_t StrideFor(uint32_t size) {
    return static_cast<uint32_t>((size + kSlotHeaderSize + kSlotAlign - 1) / kSlotAlign * kSlotAlign);
}

// A slot header can be taken for a heap guard only if some slot sat at offset
// 0x3773; no pooled size puts one there.
constexpr bool GuardIsNoSlotOffset(uint32_t size) {
    return (kHeapGuard1 - kFirstSlotOffset) % StrideFor(size) != 0;
}
static_assert(GuardIsNoSlotOffset(20) && GuardIsNoSlotOffset(48) && GuardIsNoSlotOffset(56) &&
                  GuardIsNoSlotOffset(72) && GuardIsNoSlotOffset(120) && GuardIsNoSlotOffset(184) &&
                  GuardIsNoSlotOffset(40) && GuardIsNoSlotOffset(96) && GuardIsNoSlotOffset(112),
              "a slot offset equals the heap guard");
static_assert(sizeof(void*) != 4 || (sizeof(PageHeader) == 20 && kFirstSlotOffset == 20),
              "the 32-bit page header is 20 bytes");

size_t PageBytes(uint32_t stride) {
    const size_t bytes = (kPageSlotLimit / stride) * stride + kFirstSlotOffset;
    return bytes < kMinPageSize ? kMinPageSize : bytes;
}

SlotHeader* SlotAt(PageHeader* page, uint32_t offset) {
    return reinterpret_cast<SlotHeader*>(reinterpret_cast<char*>(page) + offset);
}

void PageListRemove(PageHeader** head, PageHeader* page) {
    if (page->prev != nullptr)
        page->prev->next = page->next;
    else
        *head = page->next;
    if (page->next != nullptr)
        page->next->prev = page->prev;
    page->next = nullptr;
    page->prev = nullptr;
}

void PageListPushFront(PageHeader** head, PageHeader* page) {
    page->prev = nullptr;
    page->next = *head;
    if (*head != nullptr)
        (*head)->prev = page;
    *head = page;
}

bool RegisterPage(PageHeader* page, size_t bytes, uint32_t pool);

// A fresh page with every slot free, chained from the first to the last.
PageHeader* MakePage(PoolRecord* pool, uint32_t index) {
    const size_t bytes = PageBytes(pool->stride);
    auto* page = static_cast<PageHeader*>(CsVirtualAlloc(bytes));
    if (page == nullptr)
        return nullptr;
    if (!RegisterPage(page, bytes, index)) {
        CsVirtualFree(page, bytes);
        return nullptr;
    }
    const uint32_t count = kPageSlotLimit / pool->stride;
    page->pool = pool;
    page->next = nullptr;
    page->prev = nullptr;
    page->slotCount = static_cast<uint16_t>(count);
    page->freeCount = static_cast<uint16_t>(count);
    page->firstFree = static_cast<uint16_t>(kFirstSlotOffset);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = static_cast<uint32_t>(kFirstSlotOffset) + i * pool->stride;
        SlotHeader* slot = SlotAt(page, offset);
        slot->ownOffset = static_cast<uint16_t>(offset);
        slot->nextFree = i + 1 < count ? static_cast<uint16_t>(offset + pool->stride) : kFreeChainEnd;
    }
    return page;
}

// Pooled objects may sit at any 4-byte boundary seen from a bad pointer: read
// the header words without assuming alignment.
uint16_t ReadU16(const void* at) {
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// ---- what object memory has given out ------------------------------------------------
// Two maps by address: the pool pages by each system page they cover (the
// page's start with the pool in its low bits), and the heap blocks by one bit
// for every 8 bytes of address, set while the block at that address is given
// out. A delete looks its pointer up here before it reads a byte of it, so
// that an object freed before, whose heap block or pool page has gone back to
// the system, is refused without touching freed memory.
//
// Both are trees whose nodes are made on first use and stay until the library
// unloads: a lookup is three loads without a lock, and taking a heap block
// back is one atomic exchange of its bit, so that of two deletes of one block
// at once exactly one frees it. The roots are zero before any initialiser
// runs: blocks are made before the pools and before any dynamic initialiser.
constexpr unsigned kAddressBits = sizeof(void*) == 4 ? 32 : 48;   // user addresses lie below
constexpr unsigned kLeafShift = 21;                               // a leaf covers 2 MB
constexpr unsigned kRootBits = sizeof(void*) == 4 ? 5 : 13;
constexpr unsigned kMidBits = kAddressBits - kLeafShift - kRootBits;
constexpr size_t kHeapGrain = 8;   // malloc's blocks start at multiples of it on both targets

struct PageLeaf {
    static constexpr size_t kWords = size_t{1} << (kLeafShift - 12);
    std::atomic<uintptr_t> word[kWords];   // per system page: page start | pool, 0 when none
};
struct HeapLeaf {
    static constexpr size_t kBitsPerWord = sizeof(uintptr_t) * 8;
    static constexpr size_t kWords = (size_t{1} << kLeafShift) / kHeapGrain / kBitsPerWord;
    std::atomic<uintptr_t> word[kWords];
};

template <typename Leaf>
class AddressTree {
public:
    // The leaf covering `address`, or null when none was made (or the
    // address lies outside the covered range).
    Leaf* Find(uintptr_t address) const {
        if (!Covered(address))
            return nullptr;
        Mid* mid = root_[RootIndex(address)].load(std::memory_order_acquire);
        return mid != nullptr ? mid->leaf[MidIndex(address)].load(std::memory_order_acquire) : nullptr;
    }

    // Like Find, making the leaf when it is missing; null without memory.
    Leaf* Make(uintptr_t address) {
        if (!Covered(address))
            return nullptr;
        Mid* mid = Install(&root_[RootIndex(address)]);
        return mid != nullptr ? Install(&mid->leaf[MidIndex(address)]) : nullptr;
    }

    // At unloading, when no other thread uses object memory: the leaves that
    // hold nothing go, and the nodes left without leaves.
    void FreeEmpty() {
        for (std::atomic<Mid*>& slot : root_) {
            Mid* mid = slot.load();
            if (mid == nullptr)
                continue;
            bool empty = true;
            for (std::atomic<Leaf*>& leafSlot : mid->leaf) {
                Leaf* leaf = leafSlot.load();
                if (leaf == nullptr)
                    continue;
                // Acquire: a thread that let go of its last block here (a reader
                // given up and never joined) is done with the leaf before it goes.
                bool used = false;
                for (const std::atomic<uintptr_t>& word : leaf->word)
                    used = used || word.load(std::memory_order_acquire) != 0;
                if (used) {
                    empty = false;
                } else {
                    leafSlot.store(nullptr);
                    free(leaf);
                }
            }
            if (empty) {
                slot.store(nullptr);
                free(mid);
            }
        }
    }

private:
    struct Mid {
        std::atomic<Leaf*> leaf[size_t{1} << kMidBits];
    };

    static bool Covered(uintptr_t address) {
        return kAddressBits >= sizeof(uintptr_t) * 8 || (static_cast<uint64_t>(address) >> kAddressBits) == 0;
    }
    static size_t RootIndex(uintptr_t address) {
        return static_cast<size_t>(static_cast<uint64_t>(address) >> (kLeafShift + kMidBits));
    }
    static size_t MidIndex(uintptr_t address) {
        return static_cast<size_t>(address >> kLeafShift) & ((size_t{1} << kMidBits) - 1);
    }

    // The node in `slot`, made zeroed when it is missing; of two threads that
    // make one at once, the first to store it wins and the other frees its own.
    template <typename Node>
    static Node* Install(std::atomic<Node*>* slot) {
        Node* node = slot->load(std::memory_order_acquire);
        if (node != nullptr)
            return node;
        auto* made = static_cast<Node*>(calloc(1, sizeof(Node)));
        if (made == nullptr)
            return nullptr;
        if (slot->compare_exchange_strong(node, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        free(made);
        return node;
    }

    std::atomic<Mid*> root_[size_t{1} << kRootBits];
};

AddressTree<PageLeaf> g_pages;
AddressTree<HeapLeaf> g_heap;

// At unloading: the nodes that know nothing any more go, so that a library
// unloaded from its process leaves none behind.
void FreeEmptyLiveTables() {
    g_pages.FreeEmpty();
    g_heap.FreeEmpty();
}

std::atomic<uintptr_t>* PageWord(PageLeaf* leaf, uintptr_t address) {
    return &leaf->word[(address >> 12) & (PageLeaf::kWords - 1)];
}

// What the pages map holds for the system page of `address`: false when none.
bool PageEntry(const void* address, uintptr_t* entry) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    PageLeaf* leaf = g_pages.Find(at);
    if (leaf == nullptr)
        return false;
    *entry = PageWord(leaf, at)->load(std::memory_order_acquire);
    return *entry != 0;
}

bool RegisterPage(PageHeader* page, size_t bytes, uint32_t pool) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(page);
    for (size_t at = 0; at < bytes; at += kSystemPageMask + 1) {
        PageLeaf* leaf = g_pages.Make(start + at);
        if (leaf == nullptr) {
            for (size_t back = 0; back < at; back += kSystemPageMask + 1)
                PageWord(g_pages.Find(start + back), start + back)->store(0, std::memory_order_release);
            return false;
        }
        PageWord(leaf, start + at)->store(start | pool, std::memory_order_release);
    }
    return true;
}

void UnregisterPage(PageHeader* page, size_t bytes) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(page);
    for (size_t at = 0; at < bytes; at += kSystemPageMask + 1) {
        if (PageLeaf* leaf = g_pages.Find(start + at))
            PageWord(leaf, start + at)->store(0, std::memory_order_release);
    }
}

// A heap block is known by its start: the object's address less the header.
// False when `object` can be no object of the heap.
bool HeapBlockOf(const void* object, uintptr_t* block) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    if (address < kHeapHeaderSize || (address - kHeapHeaderSize) % kHeapGrain != 0)
        return false;
    *block = address - kHeapHeaderSize;
    return true;
}

uintptr_t HeapMask(uintptr_t block) {
    return uintptr_t{1} << ((block / kHeapGrain) % HeapLeaf::kBitsPerWord);
}

std::atomic<uintptr_t>* HeapWord(HeapLeaf* leaf, uintptr_t block) {
    return &leaf->word[(block / kHeapGrain / HeapLeaf::kBitsPerWord) & (HeapLeaf::kWords - 1)];
}

// Marks the block at `block` as given out; false without memory for the map.
bool HeapMark(uintptr_t block) {
    HeapLeaf* leaf = g_heap.Make(block);
    if (leaf == nullptr)
        return false;
    HeapWord(leaf, block)->fetch_or(HeapMask(block), std::memory_order_acq_rel);
    return true;
}

// Takes the mark of a given-out block away: true when it was there.
bool HeapClaim(uintptr_t block) {
    HeapLeaf* leaf = g_heap.Find(block);
    if (leaf == nullptr)
        return false;
    const uintptr_t mask = HeapMask(block);
    return (HeapWord(leaf, block)->fetch_and(~mask, std::memory_order_acq_rel) & mask) != 0;
}

}  // namespace

bool ObjectMemory::CreatePools() {
    if (created_)
        return true;
    for (uint32_t i = 0; i < kPoolCount; ++i) {
        pools_[i] = PoolRecord{};
        if (CsCritSecInit(&pools_[i].lock) != CS_OK) {
            for (uint32_t j = 0; j < i; ++j)
                CsCritSecDelete(&pools_[j].lock);
            return false;
        }
    }
    created_ = true;
    return true;
}

void ObjectMemory::DestroyPools() {
    if (!created_)
        return;
    created_ = false;
    for (uint32_t i = 0; i < kPoolCount; ++i)
        CsCritSecDelete(&pools_[i].lock);
    FreeEmptyLiveTables();
}

int ObjectMemory::PoolForSize(size_t size) {
    switch (size) {
    case 20: return 0;
    case 48: return 3;
    case 56: return 1;
    case 72: return 2;
    case 120: return 4;
    case 184: return 6;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // The volume records that come by the hundred thousand: a directory
    // entry of the volume (40), the ISO 9660 entry (88), the UDF entry and the
    // data container (96), and the container's File Entry (104).
    case 40: return 8;
    case 88: return 9;
    case 96: return 10;
    case 104: return 11;
#endif
    default: return -1;
    }
}

void* ObjectMemory::AllocSlot(uint32_t pool, uint32_t size) {
    if (pool >= kPoolCount || !created_)
        return nullptr;
    PoolRecord* record = &pools_[pool];
    CsCritSecLock lock(&record->lock);
    if (record->stride == 0) {
        if (size == 0)
            return nullptr;
        record->objectSize = size;
        record->stride = StrideFor(size);
    } else if (record->objectSize != size) {
        return nullptr;
    }
    if (record->freePages == nullptr) {
        PageHeader* page = MakePage(record, pool);
        if (page == nullptr)
            return nullptr;
        PageListPushFront(&record->freePages, page);
        ++record->pageCount;
    }
    PageHeader* page = record->freePages;
    SlotHeader* slot = SlotAt(page, page->firstFree);
    page->firstFree = slot->nextFree == kFreeChainEnd ? kNoFreeSlot : slot->nextFree;
    --page->freeCount;
    slot->nextFree = kSlotInUse;
    if (page->freeCount == 0) {
        PageListRemove(&record->freePages, page);
        PageListPushFront(&record->fullPages, page);
    }
    return slot;
}

PageHeader* ObjectMemory::SlotPage(const void* slot) {
    if (slot == nullptr)
        return nullptr;
    uintptr_t entry = 0;
    if (!PageEntry(slot, &entry))
        return nullptr;
    return PageOfSlot(slot, entry);
}

PageHeader* ObjectMemory::PageOfSlot(const void* slot, uintptr_t entry) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
    const uint16_t offset = ReadU16(slot);
    if (offset < kFirstSlotOffset || offset >= kNoFreeSlot || address < offset)
        return nullptr;
    const uintptr_t pageAddress = address - offset;
    // The slot's own offset must lead to the page it lies in.
    if (pageAddress != (entry & ~kSystemPageMask))
        return nullptr;
    auto* page = reinterpret_cast<PageHeader*>(pageAddress);
    const uint32_t pool = static_cast<uint32_t>(entry & kSystemPageMask);
    if (pool >= kPoolCount || page->pool != &pools_[pool])
        return nullptr;
    const uint32_t stride = page->pool->stride;
    const uint32_t index = (offset - static_cast<uint32_t>(kFirstSlotOffset)) / (stride == 0 ? 1 : stride);
    if (stride == 0 || (offset - kFirstSlotOffset) % stride != 0 || index >= page->slotCount)
        return nullptr;
    return page;
}

ObjectMemory::SlotRelease ObjectMemory::ReleaseSlot(void* slot) {
    uintptr_t entry = 0;
    if (slot == nullptr || !PageEntry(slot, &entry))
        return SlotRelease::NOT_A_SLOT;
    const uint32_t pool = static_cast<uint32_t>(entry & kSystemPageMask);
    if (pool >= kPoolCount)
        return SlotRelease::NOT_A_SLOT;
    PoolRecord* record = &pools_[pool];
    PageHeader* release = nullptr;
    size_t releaseBytes = 0;
    {
        CsCritSecLock lock(&record->lock);
        // Pages go back under their pool's lock: one still known now stays
        // mapped until the lock is left.
        uintptr_t again = 0;
        if (!PageEntry(slot, &again) || again != entry)
            return SlotRelease::NOT_A_SLOT;
        PageHeader* page = PageOfSlot(slot, entry);
        if (page == nullptr)
            return SlotRelease::NOT_A_SLOT;
        auto* header = static_cast<SlotHeader*>(slot);
        if (header->nextFree != kSlotInUse)
            return SlotRelease::NOT_IN_USE;
        header->nextFree = page->firstFree == kNoFreeSlot ? kFreeChainEnd : page->firstFree;
        page->firstFree = header->ownOffset;
        ++page->freeCount;
        if (page->freeCount == 1) {
            PageListRemove(&record->fullPages, page);
            PageListPushFront(&record->freePages, page);
        }
        if (page->freeCount == page->slotCount) {
            PageListRemove(&record->freePages, page);
            --record->pageCount;
            release = page;
            releaseBytes = PageBytes(record->stride);
            UnregisterPage(page, releaseBytes);
        }
    }
    if (release != nullptr)
        CsVirtualFree(release, releaseBytes);
    return SlotRelease::FREED;
}

void ObjectMemory::FreeSlot(void* slot) {
    if (ReleaseSlot(slot) != SlotRelease::FREED)
        ReportInternalError("Illegal memory object in ObjectMemory::FreeSlot()");
}

uint32_t ObjectMemory::PageCount(uint32_t pool) {
    if (pool >= kPoolCount || !created_)
        return 0;
    CsCritSecLock lock(&pools_[pool].lock);
    return pools_[pool].pageCount;
}

uint32_t ObjectMemory::SlotsInUse(uint32_t pool) {
    if (pool >= kPoolCount || !created_)
        return 0;
    CsCritSecLock lock(&pools_[pool].lock);
    uint32_t used = 0;
    PageHeader* const lists[] = {pools_[pool].fullPages, pools_[pool].freePages};
    for (PageHeader* page : lists) {
        for (; page != nullptr; page = page->next)
            used += page->slotCount - page->freeCount;
    }
    return used;
}

uint32_t ObjectMemory::SlotStride(uint32_t pool) {
    if (pool >= kPoolCount || !created_)
        return 0;
    CsCritSecLock lock(&pools_[pool].lock);
    return pools_[pool].stride;
}

void* ObjectAlloc(size_t size) noexcept {
    if (FaultAt(FaultKind::kMemory, "alloc", 0, static_cast<uint32_t>(size)) != 0)
        return nullptr;
    const int pool = ObjectMemory::PoolForSize(size);
    // Before the pools exist (or after they are gone) every size comes from the heap.
    if (pool >= 0 && ObjectMemory::PoolsCreated()) {
        void* slot = ObjectMemory::AllocSlot(static_cast<uint32_t>(pool), static_cast<uint32_t>(size));
        return slot != nullptr ? static_cast<char*>(slot) + kSlotHeaderSize : nullptr;
    }
    if (size > SIZE_MAX - kHeapHeaderSize)
        return nullptr;
    auto* block = static_cast<char*>(malloc(size + kHeapHeaderSize));
    if (block == nullptr)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(block);
    if (start % kHeapGrain != 0 || !HeapMark(start)) {
        free(block);
        return nullptr;
    }
    const uint16_t guard[2] = {kHeapGuard1, kHeapGuard2};
    memcpy(block + kHeapHeaderSize - 4, guard, sizeof guard);
    return block + kHeapHeaderSize;
}

void ObjectFree(void* object) noexcept {
    if (object == nullptr)
        return;
    char* header = static_cast<char*>(object) - 4;
    // Only a block still given out is read: one freed before is known no more.
    uintptr_t block = 0;
    if (HeapBlockOf(object, &block) && HeapClaim(block)) {
        if (ReadU16(header) == kHeapGuard1 && ReadU16(header + 2) == kHeapGuard2) {
            memset(header, 0, 4);
            free(static_cast<char*>(object) - kHeapHeaderSize);
            return;
        }
        // An overwritten guard: the block is kept (and known) as it is.
        (void)HeapMark(block);
        ReportInternalError("Illegal memory object in operator delete()");
        return;
    }
    switch (ObjectMemory::ReleaseSlot(header)) {
    case ObjectMemory::SlotRelease::FREED:
        return;
    case ObjectMemory::SlotRelease::NOT_IN_USE:
        ReportInternalError("Illegal memory object in ObjectMemory::FreeSlot()");
        return;
    case ObjectMemory::SlotRelease::NOT_A_SLOT:
    default:
        ReportInternalError("Illegal memory object in operator delete()");
        return;
    }
}

void* AllocMem(size_t size) {
    if (FaultAt(FaultKind::kMemory, "alloc", 0, static_cast<uint32_t>(size)) != 0)
        return nullptr;
    return malloc(size);
}

void FreeMem(void* block) {
    if (block == nullptr) {
        ReportInternalError("Illegal memory address detected in FreeMem()");
        return;
    }
    free(block);
}

// The buffer is preceded by one page that records the size of the mapping, so
// that it can be released from its address alone.
void* AllocDioBuffer(size_t size) {
    if (FaultAt(FaultKind::kMemory, "alloc", 0, static_cast<uint32_t>(size)) != 0)
        return nullptr;
    if (size > SIZE_MAX - 2 * kDioPageSize)
        return nullptr;
    size_t bytes = (size + kDioPageSize - 1) / kDioPageSize * kDioPageSize;
    if (bytes < kDioPageSize)
        bytes = kDioPageSize;
    const size_t total = bytes + kDioPageSize;
    auto* base = static_cast<char*>(CsVirtualAlloc(total));
    if (base == nullptr)
        return nullptr;
    memcpy(base, &total, sizeof total);
    return base + kDioPageSize;
}

void FreeDioBuffer(void* buffer) {
    if (buffer == nullptr || (reinterpret_cast<uintptr_t>(buffer) & kSystemPageMask) != 0) {
        ReportInternalError("Illegal memory address detected in FreeDioBuffer()");
        return;
    }
    char* base = static_cast<char*>(buffer) - kDioPageSize;
    size_t total = 0;
    memcpy(&total, base, sizeof total);
    CsVirtualFree(base, total);
}
