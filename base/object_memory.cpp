#include "base/object_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fault.h"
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

// A fresh page with every slot free, chained from the first to the last.
PageHeader* MakePage(PoolRecord* pool) {
    auto* page = static_cast<PageHeader*>(CsVirtualAlloc(PageBytes(pool->stride)));
    if (page == nullptr)
        return nullptr;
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
        PageHeader* page = MakePage(record);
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
    const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
    const uint16_t offset = ReadU16(slot);
    if (offset < kFirstSlotOffset || offset >= kNoFreeSlot || address < offset)
        return nullptr;
    const uintptr_t pageAddress = address - offset;
    // Pages are whole allocations of the virtual-memory allocator.
    if ((pageAddress & kSystemPageMask) != 0)
        return nullptr;
    auto* page = reinterpret_cast<PageHeader*>(pageAddress);
    const uintptr_t pool = reinterpret_cast<uintptr_t>(page->pool);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&pools_[0]);
    if (pool < first || pool >= first + sizeof pools_ || (pool - first) % sizeof(PoolRecord) != 0)
        return nullptr;
    const uint32_t stride = page->pool->stride;
    const uint32_t index = (offset - static_cast<uint32_t>(kFirstSlotOffset)) / (stride == 0 ? 1 : stride);
    if (stride == 0 || (offset - kFirstSlotOffset) % stride != 0 || index >= page->slotCount)
        return nullptr;
    return page;
}

void ObjectMemory::FreeSlot(void* slot) {
    PageHeader* page = SlotPage(slot);
    bool freed = false;
    if (page != nullptr) {
        PoolRecord* record = page->pool;
        auto* header = static_cast<SlotHeader*>(slot);
        PageHeader* release = nullptr;
        {
            CsCritSecLock lock(&record->lock);
            if (header->nextFree == kSlotInUse) {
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
                }
                freed = true;
            }
        }
        if (release != nullptr)
            CsVirtualFree(release, PageBytes(record->stride));
    }
    if (!freed)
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
    const uint16_t guard[2] = {kHeapGuard1, kHeapGuard2};
    memcpy(block + kHeapHeaderSize - 4, guard, sizeof guard);
    return block + kHeapHeaderSize;
}

void ObjectFree(void* object) noexcept {
    if (object == nullptr)
        return;
    char* header = static_cast<char*>(object) - 4;
    if (ReadU16(header) == kHeapGuard1 && ReadU16(header + 2) == kHeapGuard2) {
        // A block freed twice must not be taken for a live one.
        memset(header, 0, 4);
        free(static_cast<char*>(object) - kHeapHeaderSize);
        return;
    }
    if (ObjectMemory::SlotPage(header) == nullptr) {
        ReportInternalError("Illegal memory object in operator delete()");
        return;
    }
    ObjectMemory::FreeSlot(header);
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
