#include "base/object_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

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
// The heap blocks by their object's address and the pool pages by each system
// page they cover (with the page's start and pool). A delete looks its pointer
// up here before it reads a byte of it, so that an object freed before, whose
// heap block or pool page has gone back to the system, is refused without
// touching freed memory. The shards are constant initialised: blocks are made
// before the pools and before any dynamic initialiser.
struct LiveEntry {
    uintptr_t key;     // 0: empty
    uintptr_t value;
};

// A shard's lock: held for a probe of a small table, so a caller that finds
// it taken spins for the few instructions it lasts rather than sleeping.
class ShardLock {
public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed))
                CpuRelax();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<bool> held_{false};
};

struct LiveShard {
    ShardLock lock;
    LiveEntry* table = nullptr;
    size_t capacity = 0;   // a power of two, or 0
    size_t count = 0;
};

constexpr size_t kLiveShards = 16;
LiveShard g_live[kLiveShards];

size_t LiveHash(uintptr_t key) {
    uint64_t h = key;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

LiveShard& ShardOf(uintptr_t key) {
    return g_live[(LiveHash(key) >> 24) % kLiveShards];
}

// The slot of `key`, or the empty slot where it would go.
size_t LiveProbe(const LiveShard& shard, uintptr_t key) {
    size_t i = LiveHash(key) & (shard.capacity - 1);
    while (shard.table[i].key != 0 && shard.table[i].key != key)
        i = (i + 1) & (shard.capacity - 1);
    return i;
}

bool LiveInsert(uintptr_t key, uintptr_t value) {
    LiveShard& shard = ShardOf(key);
    std::lock_guard<ShardLock> lock(shard.lock);
    if ((shard.count + 1) * 2 > shard.capacity) {
        const size_t capacity = shard.capacity == 0 ? 256 : shard.capacity * 2;
        auto* table = static_cast<LiveEntry*>(calloc(capacity, sizeof(LiveEntry)));
        if (table == nullptr)
            return false;
        LiveShard grown;
        grown.table = table;
        grown.capacity = capacity;
        for (size_t i = 0; i < shard.capacity; ++i) {
            if (shard.table[i].key != 0)
                table[LiveProbe(grown, shard.table[i].key)] = shard.table[i];
        }
        free(shard.table);
        shard.table = table;
        shard.capacity = capacity;
    }
    const size_t i = LiveProbe(shard, key);
    if (shard.table[i].key == 0)
        ++shard.count;
    shard.table[i] = {key, value};
    return true;
}

bool LiveFind(uintptr_t key, uintptr_t* value) {
    LiveShard& shard = ShardOf(key);
    std::lock_guard<ShardLock> lock(shard.lock);
    if (shard.capacity == 0)
        return false;
    const size_t i = LiveProbe(shard, key);
    if (shard.table[i].key == 0)
        return false;
    *value = shard.table[i].value;
    return true;
}

// False when the key was not there (nothing changes then).
bool LiveErase(uintptr_t key) {
    LiveShard& shard = ShardOf(key);
    std::lock_guard<ShardLock> lock(shard.lock);
    if (shard.capacity == 0)
        return false;
    size_t i = LiveProbe(shard, key);
    if (shard.table[i].key == 0)
        return false;
    // Later entries of the run move up, so that no probe stops short of them.
    const size_t mask = shard.capacity - 1;
    for (size_t j = (i + 1) & mask; shard.table[j].key != 0; j = (j + 1) & mask) {
        const size_t home = LiveHash(shard.table[j].key) & mask;
        if (((j - home) & mask) >= ((j - i) & mask)) {
            shard.table[i] = shard.table[j];
            i = j;
        }
    }
    shard.table[i] = {0, 0};
    --shard.count;
    return true;
}

// At unloading: the tables of shards that know nothing any more go, so that a
// library unloaded from its process leaves none behind.
void FreeEmptyLiveTables() {
    for (LiveShard& shard : g_live) {
        std::lock_guard<ShardLock> lock(shard.lock);
        if (shard.count == 0) {
            free(shard.table);
            shard.table = nullptr;
            shard.capacity = 0;
        }
    }
}

// A pool page is known by every system page it covers; the value holds the
// page's start and, in its low bits, the pool.
uintptr_t SystemPageOf(const void* address) {
    return reinterpret_cast<uintptr_t>(address) & ~kSystemPageMask;
}

// A heap block is known by its object's address made odd: objects are aligned
// and system pages even, so that no object of a pool page that begins a
// system page is taken for that page.
uintptr_t HeapKeyOf(const void* object) {
    return reinterpret_cast<uintptr_t>(object) | 1;
}

bool RegisterPage(PageHeader* page, size_t bytes, uint32_t pool) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(page);
    for (size_t at = 0; at < bytes; at += kSystemPageMask + 1) {
        if (!LiveInsert(start + at, start | pool)) {
            for (size_t back = 0; back < at; back += kSystemPageMask + 1)
                LiveErase(start + back);
            return false;
        }
    }
    return true;
}

void UnregisterPage(PageHeader* page, size_t bytes) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(page);
    for (size_t at = 0; at < bytes; at += kSystemPageMask + 1)
        LiveErase(start + at);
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
    if (!LiveFind(SystemPageOf(slot), &entry))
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
    if (slot == nullptr || !LiveFind(SystemPageOf(slot), &entry))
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
        if (!LiveFind(SystemPageOf(slot), &again) || again != entry)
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
    if (!LiveInsert(HeapKeyOf(block + kHeapHeaderSize), 0)) {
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
    if (LiveErase(HeapKeyOf(object))) {
        if (ReadU16(header) == kHeapGuard1 && ReadU16(header + 2) == kHeapGuard2) {
            memset(header, 0, 4);
            free(static_cast<char*>(object) - kHeapHeaderSize);
            return;
        }
        // An overwritten guard: the block is kept (and known) as it is.
        (void)LiveInsert(HeapKeyOf(object), 0);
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
