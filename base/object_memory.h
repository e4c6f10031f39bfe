// Object memory: every library object is allocated through MemObject's operator
// new. The six sizes made in large numbers come from pools of near-64 KB pages of
// fixed-size slots, returned to the system the moment they are empty; every other
// size comes from the C runtime heap behind a guard header. Page-aligned buffers
// for unbuffered input/output are made separately.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cs.h"

// The fixed layout of pool pages and heap blocks.
namespace objmem {

// Eight pools serve the object sizes of the 32-bit layout; a 64-bit build adds
// four for the sizes the same volume records have there.
constexpr uint32_t kPoolCount = sizeof(void*) == 4 ? 8 : 12;
constexpr uint16_t kSlotInUse = 0xFEFE;       // a slot's second word while the slot is given out
constexpr uint16_t kNoFreeSlot = 0xFEFE;      // a page's first-free offset when no slot is free
constexpr uint16_t kFreeChainEnd = 0xFFFF;    // a free slot's next offset at the end of the chain
constexpr uint32_t kPageSlotLimit = 65257;    // keeps every slot offset below 0xFEFE
constexpr size_t kMinPageSize = 4096;
constexpr uint16_t kHeapGuard1 = 0x3773;
constexpr uint16_t kHeapGuard2 = 0xA55A;

struct PoolRecord;

// The header at the start of every pool page.
struct PageHeader {
    PoolRecord* pool;      // owning pool record
    PageHeader* next;
    PageHeader* prev;
    uint16_t slotCount;
    uint16_t freeCount;
    uint16_t firstFree;    // offset of the first free slot, kNoFreeSlot when none
};

// Slots are aligned so that the object behind the 4-byte slot header is aligned
// for pointers: 4 bytes on 32-bit targets (the 20-byte header of the layout),
// 8 on 64-bit targets, where the header itself is larger.
constexpr size_t kSlotAlign = alignof(void*);
constexpr size_t kSlotHeaderSize = 4;
constexpr size_t kFirstSlotOffset =
    ((sizeof(PageHeader) + kSlotHeaderSize + kSlotAlign - 1) / kSlotAlign) * kSlotAlign - kSlotHeaderSize;

// Heap blocks: the two guard words lie in the 4 bytes before the object; on
// 64-bit targets padding in front keeps the object aligned as malloc's result.
constexpr size_t kHeapHeaderSize = sizeof(void*) == 4 ? 4 : 16;

// The header in front of every slot.
struct SlotHeader {
    uint16_t ownOffset;    // offset of this slot from its page start
    uint16_t nextFree;     // next free slot while free (kFreeChainEnd at the end), kSlotInUse while in use
};

// Every field has its initial value here, so that the records are constant
// initialised: the shared library's load hook makes their locks before any
// dynamic initialiser of the library would run, and one would wipe them.
struct PoolRecord {
    CsCritSec lock;
    uint32_t stride = 0;              // bytes per slot, 0 until the first allocation
    uint32_t objectSize = 0;          // the one size this pool serves
    PageHeader* fullPages = nullptr;
    PageHeader* freePages = nullptr;  // pages with at least one free slot; allocation takes the head
    uint32_t pageCount = 0;
};

}  // namespace objmem

class ObjectMemory {
public:
    // Zeroes the pool records and makes their locks; false (locks undone) on failure.
    static bool CreatePools();
    static void DestroyPools();

    // A slot of `size` bytes behind its 4-byte header, or null.
    static void* AllocSlot(uint32_t pool, uint32_t size);
    // `slot` is the address AllocSlot gave (the slot header).
    static void FreeSlot(void* slot);

    // The pool serving `size` bytes, or -1 when the size comes from the heap.
    static int PoolForSize(size_t size);
    // The pool page of a given-out slot, or null when `slot` does not sit at a
    // slot boundary of a live page of one of the pools. Nothing outside the
    // live pages is read.
    static objmem::PageHeader* SlotPage(const void* slot);

    enum class SlotRelease { FREED, NOT_A_SLOT, NOT_IN_USE };
    // FreeSlot without its message: what became of `slot`.
    static SlotRelease ReleaseSlot(void* slot);

    // Pages a pool holds now (full ones and those with free slots).
    static uint32_t PageCount(uint32_t pool);
    static uint32_t SlotStride(uint32_t pool);
    static bool PoolsCreated() { return created_; }

private:
    // The checks of SlotPage on a slot whose system page is known as live:
    // `entry` is what the live pages hold for it.
    static objmem::PageHeader* PageOfSlot(const void* slot, uintptr_t entry);

    static objmem::PoolRecord pools_[objmem::kPoolCount];
    static bool created_;
};

// The allocation functions behind MemObject: pooled sizes from the pools, every
// other size from the heap with the guard header. Null on failure.
void* ObjectAlloc(size_t size) noexcept;
// Accepts null; refuses (message, nothing freed) what ObjectAlloc did not give.
void ObjectFree(void* object) noexcept;

// Base of every library class: its objects live in object memory. The global
// operator new and delete stay untouched.
class MemObject {
public:
    static void* operator new(size_t size) noexcept { return ObjectAlloc(size); }
    static void operator delete(void* object) noexcept { ObjectFree(object); }
    // Construction in storage the caller provides.
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}
};

// A plain heap block (malloc); null prints "Illegal memory address detected in FreeMem()".
void FreeMem(void* block);

// Page-aligned, committed, zeroed buffer of at least 4096 bytes, or null.
void* AllocDioBuffer(size_t size);
void FreeDioBuffer(void* buffer);
