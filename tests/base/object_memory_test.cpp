/*
 * Checks the allocator that serves certain object sizes from pools of pages and other sizes from
 * the heap, and above all how it refuses bad frees. Two 16-bit words in front of an object tell
 * its kind: a slot header with an in-use mark, or a pair of heap guards. ObjectFree must accept a
 * live object silently and report anything else as a panic message, which the tests collect with
 * MessageCapture. The pools are shared by the whole process, so tests compare page and slot counts
 * with values taken at their start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/object_memory.h"
#include "platform/message_ids.h"
#include "support/message_capture.h"

namespace {

// The two texts tell where a free was refused: the first when the pointer is not accepted as an
// object at all, the second when it leads to a real slot that is already free.
constexpr const char kDeleteText[] = "Illegal memory object in operator delete()";
constexpr const char kFreeSlotText[] = "Illegal memory object in ObjectMemory::FreeSlot()";

// Reads one of the words in front of an object: 2 bytes before lies the in-use mark or second
// guard, 4 bytes before the slot offset or first guard. memcpy avoids reading the bytes through a
// pointer of another type.
uint16_t WordBefore(const void* object, size_t bytesBefore) {
    uint16_t word;
    memcpy(&word, static_cast<const char*>(object) - bytesBefore, sizeof word);
    return word;
}

// Valid for pooled objects; a heap object has guards and no slot at this place.
void* SlotOf(void* object) {
    return static_cast<char*>(object) - objmem::kSlotHeaderSize;
}

struct Object20 : MemObject {
    char bytes[20];
};
struct Object21 : MemObject {
    char bytes[21];
};
// The allocator sees the size of the whole class, so an added byte in the base would move Object20
// out of the pool for 20 bytes.
static_assert(sizeof(Object20) == 20 && sizeof(Object21) == 21, "MemObject adds no size");

TEST(ObjectMemoryTest, SizesGoToTheirPools) {
    struct Case {
        size_t size;
        int pool;
    };
    // A pool number of -1 means the heap. Pools match exact sizes and do not round up: 20 has a
    // pool, while its neighbours 19 and 21 have none.
    std::vector<Case> cases = {{20, 0}, {48, 3}, {56, 1}, {72, 2}, {120, 4}, {184, 6},
                               {21, -1}, {0, -1}, {19, -1}, {64, -1}, {4096, -1}};
    // A 64-bit build pools the sizes of its own volume records too.
    if (sizeof(void*) == 8)
        cases.insert(cases.end(), {{40, 8}, {88, 9}, {96, 10}, {104, 11}});
    else
        cases.insert(cases.end(), {{40, -1}, {88, -1}, {96, -1}, {104, -1}});
    for (const Case& c : cases) {
        EXPECT_EQ(ObjectMemory::PoolForSize(c.size), c.pool) << c.size;
        void* object = ObjectAlloc(c.size);
        ASSERT_NE(object, nullptr) << c.size;
        // The header in front must not cost the object its pointer alignment, whatever the size.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % alignof(void*), 0u) << c.size;
        if (c.pool >= 0) {
            EXPECT_EQ(WordBefore(object, 2), objmem::kSlotInUse) << c.size;
            objmem::PageHeader* page = ObjectMemory::SlotPage(SlotOf(object));
            ASSERT_NE(page, nullptr) << c.size;
            EXPECT_EQ(page->pool->objectSize, c.size);
            EXPECT_EQ(ObjectMemory::SlotStride(static_cast<uint32_t>(c.pool)) % 4, 0u);
        } else {
            EXPECT_EQ(WordBefore(object, 4), objmem::kHeapGuard1) << c.size;
            EXPECT_EQ(WordBefore(object, 2), objmem::kHeapGuard2) << c.size;
        }
        // Writes the whole object before the free, so a block that is too small would damage what
        // lies around it. Size 0 writes nothing, but its block still has to be valid and freeable.
        memset(object, 0x5A, c.size);
        MessageCapture capture;
        ObjectFree(object);
        EXPECT_TRUE(capture.Messages().empty()) << c.size;
    }
}

TEST(ObjectMemoryTest, ClassOperatorNewUsesPoolOrHeap) {
    Object20* pooled = new Object20;
    Object21* heap = new Object21;
    ASSERT_NE(pooled, nullptr);
    ASSERT_NE(heap, nullptr);
    // MemObject's operator new picks by size: 20 bytes lead to a page of the pools, 21 bytes to a
    // heap block with guards.
    EXPECT_NE(ObjectMemory::SlotPage(SlotOf(pooled)), nullptr);
    EXPECT_EQ(WordBefore(heap, 4), objmem::kHeapGuard1);
    EXPECT_EQ(WordBefore(heap, 2), objmem::kHeapGuard2);
    MessageCapture capture;
    delete pooled;
    delete heap;
    // Deleting null is legal in C++ and must not raise a report.
    delete static_cast<Object20*>(nullptr);
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(ObjectMemoryTest, EveryPageGoesBackAfterTwentyThousandFrees) {
    const uint32_t pool = 3;   // 48 bytes
    const uint32_t pagesBefore = ObjectMemory::PageCount(pool);
    std::vector<void*> objects;
    for (int i = 0; i < 20000; ++i) {
        void* object = ObjectAlloc(48);
        ASSERT_NE(object, nullptr);
        memset(object, i & 0xFF, 48);
        objects.push_back(object);
    }
    const uint32_t stride = ObjectMemory::SlotStride(pool);
    // Rounded down, as a slot is never split between pages. The page count below is checked as a
    // minimum, using the same whole-number division.
    const uint32_t slotsPerPage = objmem::kPageSlotLimit / stride;
    EXPECT_GE(ObjectMemory::PageCount(pool), pagesBefore + 20000 / slotsPerPage);
    // No two objects overlap.
    std::vector<uintptr_t> sorted;
    for (void* object : objects)
        sorted.push_back(reinterpret_cast<uintptr_t>(object));
    std::sort(sorted.begin(), sorted.end());
    // In sorted order, checking neighbours is enough: two starts must lie at least one object and
    // one header apart.
    for (size_t i = 1; i < sorted.size(); ++i)
        ASSERT_GE(sorted[i] - sorted[i - 1], 48u + objmem::kSlotHeaderSize);

    // The fixed seed repeats the same order in each run with the same library. Shuffling empties
    // the pages in a mixed order, so slots are returned to pages in all states of filling.
    std::mt19937 random(1234);
    std::shuffle(objects.begin(), objects.end(), random);
    MessageCapture capture;
    for (void* object : objects)
        ObjectFree(object);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(ObjectMemory::PageCount(pool), pagesBefore);
}

TEST(ObjectMemoryTest, PointerIntoAnObjectIsRefusedAndPoolsStayIntact) {
    void* object = ObjectAlloc(56);
    void* neighbour = ObjectAlloc(56);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(neighbour, nullptr);
    const uint32_t pagesBefore = ObjectMemory::PageCount(1);
    // The first word of the slot header, the slot's offset in its page; the forged header below is
    // built from it.
    const uint16_t ownOffset = WordBefore(object, 4);

    MessageCapture capture;
    // Plain data in front of the pointer.
    memset(object, 0, 56);
    // The words in front of this pointer were just zeroed, so they match neither the in-use mark
    // nor the heap guards.
    ObjectFree(static_cast<char*>(object) + 8);
    // A forged slot header with the in-use mark, whose offset is no slot boundary.
    const uint16_t forged[2] = {static_cast<uint16_t>(ownOffset + 8), objmem::kSlotInUse};
    // Bytes 4 to 7 of the object are the header that a pointer to byte 8 appears to have. Since
    // slot and offset both move by 8, the header still leads to the real page, and the refusal has
    // to come from the slot boundary.
    memcpy(static_cast<char*>(object) + 4, forged, sizeof forged);
    ObjectFree(static_cast<char*>(object) + 8);
    // A forged header that points at a page that is no page of the pools.
    void* buffer = AllocDioBuffer(4096);
    ASSERT_NE(buffer, nullptr);
    // The buffer gets a page header with a plausible slot count and a pool pointer that leads back
    // to the buffer itself.
    auto* fakePage = static_cast<objmem::PageHeader*>(buffer);
    fakePage->pool = reinterpret_cast<objmem::PoolRecord*>(fakePage);
    fakePage->slotCount = 10;
    const uint16_t fakeSlot[2] = {static_cast<uint16_t>(objmem::kFirstSlotOffset), objmem::kSlotInUse};
    // The offset written here equals the slot's distance from the buffer, so the header
    // consistently leads to the fake page.
    memcpy(static_cast<char*>(buffer) + objmem::kFirstSlotOffset, fakeSlot, sizeof fakeSlot);
    ObjectFree(static_cast<char*>(buffer) + objmem::kFirstSlotOffset + objmem::kSlotHeaderSize);

    // One report for each of the three frees, all with the delete text: none got as far as a slot.
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 3u);
    for (const MessageCapture::Entry& entry : capture.Messages()) {
        EXPECT_EQ(entry.level, LEVEL_PANIC);
        EXPECT_EQ(entry.text, kDeleteText);
    }
    capture.Clear();
    FreeDioBuffer(buffer);

    // The real objects are untouched and free normally; the page count did not move.
    EXPECT_EQ(ObjectMemory::PageCount(1), pagesBefore);
    EXPECT_EQ(WordBefore(object, 2), objmem::kSlotInUse);
    ObjectFree(object);
    ObjectFree(neighbour);
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(ObjectMemoryTest, SecondDeleteOfAPooledObjectIsReported) {
    void* object = ObjectAlloc(56);
    // Holds the page in the pool. If the first free emptied it, the page would go back and the
    // second delete would be reported with the other text.
    void* keepsPageAlive = ObjectAlloc(56);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(keepsPageAlive, nullptr);
    MessageCapture capture;
    ObjectFree(object);
    EXPECT_TRUE(capture.Messages().empty());
    ObjectFree(object);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Messages()[0].id, static_cast<uint32_t>(MSG_INTERNAL));
    EXPECT_EQ(capture.Messages()[0].level, static_cast<uint32_t>(LEVEL_PANIC));
    EXPECT_EQ(capture.Messages()[0].text, kFreeSlotText);
    // The slot was not chained twice: two allocations give two different slots.
    void* first = ObjectAlloc(56);
    // A slot chained twice would be handed out to both calls, and two owners would write to the
    // same memory.
    void* second = ObjectAlloc(56);
    EXPECT_NE(first, second);
    ObjectFree(first);
    ObjectFree(second);
    ObjectFree(keepsPageAlive);
    EXPECT_EQ(capture.Messages().size(), 1u);
}

// The one free slot of a page that was full ends the page's free chain; it must
// still not look like a slot in use.
TEST(ObjectMemoryTest, SecondDeleteInAPageThatWasFullIsReported) {
    const uint32_t pool = 2;   // 72 bytes
    const uint32_t pagesBefore = ObjectMemory::PageCount(pool);
    void* probe = ObjectAlloc(72);
    const uint32_t slotsPerPage = objmem::kPageSlotLimit / ObjectMemory::SlotStride(pool);
    ObjectFree(probe);

    std::vector<void*> objects;
    // Grouped by page to find one whose slots all belong to this test, since other pages may hold
    // older objects.
    std::map<objmem::PageHeader*, std::vector<void*>> byPage;
    // Three pages' worth of objects gives room for a page to be filled from its first slot to its
    // last, even if the first ones go into older pages.
    for (uint32_t i = 0; i < 3 * slotsPerPage; ++i) {
        void* object = ObjectAlloc(72);
        ASSERT_NE(object, nullptr);
        objects.push_back(object);
        byPage[ObjectMemory::SlotPage(SlotOf(object))].push_back(object);
    }
    void* victim = nullptr;
    for (auto& entry : byPage) {
        if (entry.second.size() == slotsPerPage) {
            // Confirms the starting point: no free slot, so the victim becomes the single entry of
            // the free chain.
            ASSERT_EQ(entry.first->freeCount, 0u);
            victim = entry.second[slotsPerPage / 2];
            break;
        }
    }
    ASSERT_NE(victim, nullptr);

    MessageCapture capture;
    ObjectFree(victim);
    ObjectFree(victim);
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 1u);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, kFreeSlotText));

    // Refill: every slot handed out once only.
    void* again = ObjectAlloc(72);
    void* other = ObjectAlloc(72);
    // The freed slot is used again before a new page is opened, and the next allocation must come
    // from elsewhere.
    EXPECT_EQ(again, victim);
    EXPECT_NE(other, victim);
    // The old pointer has the same value as the new one. Left in the list, it would make the set
    // smaller than the vector and be freed twice in the loop below.
    objects.erase(std::find(objects.begin(), objects.end(), victim));
    objects.push_back(again);
    objects.push_back(other);
    std::set<void*> unique(objects.begin(), objects.end());
    EXPECT_EQ(unique.size(), objects.size());
    for (void* object : objects)
        ObjectFree(object);
    // Still the one report of the deliberate second delete; refilling and freeing added none.
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 1u);
    EXPECT_EQ(ObjectMemory::PageCount(pool), pagesBefore);
}

// The second delete reads nothing of the freed block (AddressSanitizer would say).
TEST(ObjectMemoryTest, SecondDeleteOfAHeapObjectFreesNothing) {
    // 1000 bytes match no pool, so this is a heap block and the second free is refused with the
    // delete text.
    void* object = ObjectAlloc(1000);
    ASSERT_NE(object, nullptr);
    MessageCapture capture;
    ObjectFree(object);
    ObjectFree(object);
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 1u);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, kDeleteText));
}

// An object alone in its page takes the page with it when freed; a second
// delete must not read the page it lay in.
TEST(ObjectMemoryTest, SecondDeleteAfterItsPageWentBackIsRefused) {
    const uint32_t pool = 4;   // 120 bytes
    // Fill the pool's pages until an allocation opens a page of its own.
    std::vector<void*> fillers;
    void* alone = nullptr;
    // The bound is a little more than two pages' worth, as a slot is larger than its 120 bytes. It
    // keeps the loop finite if no allocation opens a page.
    for (uint32_t i = 0; i < 2 * objmem::kPageSlotLimit / 120 + 2 && alone == nullptr; ++i) {
        const uint32_t pages = ObjectMemory::PageCount(pool);
        void* object = ObjectAlloc(120);
        ASSERT_NE(object, nullptr);
        // A grown page count together with all slots free but one shows that the object is alone
        // in a new page.
        if (ObjectMemory::PageCount(pool) > pages && ObjectMemory::SlotPage(SlotOf(object))->freeCount ==
                                                          ObjectMemory::SlotPage(SlotOf(object))->slotCount - 1)
            alone = object;
        else
            fillers.push_back(object);
    }
    ASSERT_NE(alone, nullptr);
    const uint32_t pages = ObjectMemory::PageCount(pool);
    MessageCapture capture;
    ObjectFree(alone);
    EXPECT_EQ(ObjectMemory::PageCount(pool), pages - 1);
    // The slot address now lies in memory that was given back. The lookup must answer null from
    // what it knows of its pages, without reading there.
    EXPECT_EQ(ObjectMemory::SlotPage(SlotOf(alone)), nullptr);
    ObjectFree(alone);
    // Reported with the delete text and not the slot text, because there is no page left in which
    // a slot could be found.
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 1u);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, kDeleteText));
    for (void* object : fillers)
        ObjectFree(object);
    EXPECT_EQ(capture.Count(MSG_INTERNAL), 1u);
}

TEST(ObjectMemoryTest, PoolServesOneSizeOnly) {
    // Pool 7 is never used by the library.
    EXPECT_EQ(ObjectMemory::AllocSlot(7, 0), nullptr);
    // Pool numbers run from 0 to kPoolCount - 1, so this one is just past the end.
    EXPECT_EQ(ObjectMemory::AllocSlot(objmem::kPoolCount, 40), nullptr);
    // The first successful allocation settles the pool on 40 bytes; the refused request for 0
    // bytes before it has not.
    void* slot = ObjectMemory::AllocSlot(7, 40);
    ASSERT_NE(slot, nullptr);
    // Adding kSlotAlign - 1 before the division rounds object plus header up to the next multiple
    // of the alignment.
    EXPECT_EQ(ObjectMemory::SlotStride(7),
              (40u + objmem::kSlotHeaderSize + objmem::kSlotAlign - 1) / objmem::kSlotAlign * objmem::kSlotAlign);
    // Any size other than the settled one is refused, because the slots of a pool all have one
    // stride.
    EXPECT_EQ(ObjectMemory::AllocSlot(7, 44), nullptr);
    EXPECT_EQ(ObjectMemory::PageCount(7), 1u);
    MessageCapture capture;
    // FreeSlot takes the address of the slot and not that of an object behind its header. It was
    // the only one in use, so its page goes back.
    ObjectMemory::FreeSlot(slot);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(ObjectMemory::PageCount(7), 0u);
}

TEST(ObjectMemoryTest, PoolsAreSharedSafelyBetweenThreads) {
    const uint32_t pool = 4;   // 120 bytes
    const uint32_t pagesBefore = ObjectMemory::PageCount(pool);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the counters need no lock; they are read after the
    // join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop variable changes while the threads
        // run.
        threads.emplace_back([t, &failures] {
            std::vector<unsigned char*> objects;
            for (int round = 0; round < 5; ++round) {
                for (int i = 0; i < 3000; ++i) {
                    auto* object = static_cast<unsigned char*>(ObjectAlloc(120));
                    if (object == nullptr) {
                        ++failures[t];
                        continue;
                    }
                    // Threads write the values 1 to 4. If two threads were given the same or
                    // overlapping slots, the first or last byte would show a foreign value before
                    // the free.
                    memset(object, t + 1, 120);
                    objects.push_back(object);
                }
                for (unsigned char* object : objects) {
                    if (object[0] != t + 1 || object[119] != t + 1)
                        ++failures[t];
                    ObjectFree(object);
                }
                objects.clear();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(ObjectMemory::PageCount(pool), pagesBefore);
}

// Two threads delete the same objects at once: each object is freed by one
// of them and refused to the other, pooled or from the heap, and pointers a
// few words into a heap object never free it.
TEST(ObjectMemoryTest, ObjectsDeletedTwiceAtOnceAreFreedOnce) {
    // Taken in turn by index: 100 and 1000 come from the heap, 56 from pool 1 and 120 from pool 4.
    const size_t sizes[] = {100, 1000, 56, 120};
    constexpr size_t kObjects = 4000;
    const uint32_t inUse56 = ObjectMemory::SlotsInUse(1);
    const uint32_t inUse120 = ObjectMemory::SlotsInUse(4);
    std::vector<void*> objects;
    for (size_t i = 0; i < kObjects; ++i) {
        void* object = ObjectAlloc(sizes[i % 4]);
        ASSERT_NE(object, nullptr);
        objects.push_back(object);
    }
    {
        MessageCapture capture;
        // Steps of four pick the objects of 100 bytes, so the offsets 8, 16 and 64 all stay inside
        // the block.
        for (size_t i = 0; i < kObjects; i += 4) {
            for (size_t into : {size_t{8}, size_t{16}, size_t{64}})
                ObjectFree(static_cast<char*>(objects[i]) + into);
        }
        // 1000 objects with three pointers each give 3000 refusals, and the objects themselves
        // stay alive for the threads.
        EXPECT_EQ(capture.Count(MSG_INTERNAL), 3 * kObjects / 4);
    }
    std::vector<size_t> refused(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &objects, &refused] {
            // Each thread collects into a capture of its own. The sum below comes out right only
            // if a capture sees just the reports of its thread.
            MessageCapture capture;
            for (void* object : objects)
                ObjectFree(object);
            refused[t] = capture.Count(MSG_INTERNAL);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 8000 calls for 4000 objects must give 4000 refusals. How they divide between the threads
    // depends on timing, so only the sum is checked.
    EXPECT_EQ(refused[0] + refused[1], kObjects);
    // A slot freed twice would push the count below its starting value, and a lost free would
    // leave it above.
    EXPECT_EQ(ObjectMemory::SlotsInUse(1), inUse56);
    EXPECT_EQ(ObjectMemory::SlotsInUse(4), inUse120);
}

TEST(ObjectMemoryTest, DioBuffersArePageAligned) {
    for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{4097}, size_t{262144}}) {
        auto* buffer = static_cast<unsigned char*>(AllocDioBuffer(size));
        ASSERT_NE(buffer, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
        // Rounded up to whole pages of 4096 bytes: 1 and 100 give 4096, 4097 gives 8192.
        const size_t usable = std::max<size_t>(4096, (size + 4095) / 4096 * 4096);
        EXPECT_EQ(buffer[0], 0);
        // The memory has to come zeroed up to the end of the rounded size, beyond the bytes asked
        // for.
        EXPECT_EQ(buffer[usable - 1], 0);
        memset(buffer, 0xC3, usable);
        FreeDioBuffer(buffer);
    }
}

TEST(ObjectMemoryTest, NullBlocksAreReported) {
    MessageCapture capture;
    // Unlike deleting a null object, passing null to these two functions is an error and gives one
    // panic message each.
    FreeDioBuffer(nullptr);
    FreeMem(nullptr);
    ASSERT_EQ(capture.Messages().size(), 2u);
    EXPECT_EQ(capture.Messages()[0].text, "Illegal memory address detected in FreeDioBuffer()");
    EXPECT_EQ(capture.Messages()[1].text, "Illegal memory address detected in FreeMem()");
    for (const MessageCapture::Entry& entry : capture.Messages())
        EXPECT_EQ(entry.level, static_cast<uint32_t>(LEVEL_PANIC));
    // FreeMem accepts a block from malloc without a message, so the count stays at two.
    FreeMem(malloc(10));
    EXPECT_EQ(capture.Messages().size(), 2u);
}

}  // namespace
