// The owning pointer, the fault seam and the out-of-memory report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fault.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "base/result.h"
#include "support/message_capture.h"

namespace {

// A library object of a pooled size (the directory-entry pool of the target).
struct Pooled : MemObject {
    explicit Pooled(int* destroyed) : destroyed(destroyed) {}
    ~Pooled() { ++*destroyed; }
    int* destroyed;
    char filler[sizeof(void*) == 4 ? 16 : 32];
};
static_assert(sizeof(Pooled) == (sizeof(void*) == 4 ? 20 : 40), "a pooled size");

uint32_t SlotsOfPooled() {
    return ObjectMemory::SlotsInUse(static_cast<uint32_t>(ObjectMemory::PoolForSize(sizeof(Pooled))));
}

// An owner gives its object back where it came from when it ends or is reset:
// a pooled object to its pool, an array to the heap, a record built in raw
// object memory after its destructor ran; a released object is the caller's.
TEST(Owned, ObjectsGoBackWhereTheyCameFrom) {
    const uint32_t before = SlotsOfPooled();
    int destroyed = 0;
    {
        auto first = MakeOwned<Pooled>(&destroyed);
        ASSERT_TRUE(first);
        Owned<Pooled> second(New<Pooled>(&destroyed));
        EXPECT_EQ(SlotsOfPooled(), before + 2);
        second = std::move(first);   // the object second held goes at once
        EXPECT_EQ(destroyed, 1);
        EXPECT_FALSE(first);
    }
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(SlotsOfPooled(), before);

    Pooled* kept = MakeOwned<Pooled>(&destroyed).Release();
    EXPECT_EQ(destroyed, 2);
    Owned<Pooled>(kept).Reset();
    EXPECT_EQ(destroyed, 3);

    auto text = MakeOwnedArray<char>(64);
    ASSERT_TRUE(text);
    strcpy(text.get(), "owned");
    EXPECT_EQ(text[4], 'd');

    void* raw = ObjectAlloc(sizeof(Pooled));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(SlotsOfPooled(), before + 1);
    Owned<Pooled, ReleaseObjectMemory> built(new (raw) Pooled(&destroyed));
    built.Reset();
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(SlotsOfPooled(), before);
}

// The countdown fails exactly its point, once, and counts every point of its
// kinds; a rule sees each site first; a reset disarms everything.
TEST(FaultSeam, TheCountdownFailsItsPointOnce) {
    FaultCountdown(3, static_cast<uint32_t>(FaultKind::kFile));
    EXPECT_EQ(FaultAt(FaultKind::kMemory, "alloc"), 0u);   // another kind: not counted
    EXPECT_EQ(FaultAt(FaultKind::kFile, "open"), 0u);
    EXPECT_EQ(FaultAt(FaultKind::kFile, "read"), 0u);
    EXPECT_EQ(FaultAt(FaultKind::kFile, "write"), kFaultDefaultError);
    EXPECT_STREQ(FaultFiredAt(), "write");
    EXPECT_EQ(FaultAt(FaultKind::kFile, "write"), 0u);
    EXPECT_EQ(FaultPointsPassed(), 4u);

    FaultCountdown(1, static_cast<uint32_t>(FaultKind::kMemory));
    EXPECT_EQ(New<std::string>("not made"), nullptr);
    void* block = ObjectAlloc(100);   // the point is not failed a second time
    EXPECT_NE(block, nullptr);
    ObjectFree(block);
    FaultReset();

    FaultSetRule([](const FaultSite& site) -> uint32_t {
        return site.kind == FaultKind::kDevice && site.offset == 4096 ? 28u : 0u;
    });
    EXPECT_EQ(FaultAt(FaultKind::kDevice, "write", 2048, 512), 0u);
    EXPECT_EQ(FaultAt(FaultKind::kDevice, "write", 4096, 512), 28u);
    FaultReset();
    EXPECT_EQ(FaultAt(FaultKind::kDevice, "write", 4096, 512), 0u);
    EXPECT_FALSE(FaultFired());
}

// The method an out-of-memory report names, from the compiler's signature.
TEST(ReportNoMemory, NamesTheMethod) {
    const struct {
        const char* signature;
        const char* named;
    } cases[] = {
        {"ResultCode MxVolume::AddFileSub(void*, const char*, const char16_t*)", "MxVolume::AddFileSub()"},
        {"VirtDev::VirtDev(void*, const char*, const DriveDescriptor*)", "VirtDev::VirtDev()"},
        {"ResultCode {anonymous}::CreateDevHandle(const mxDevInfo*, MxDevHandle**)", "CreateDevHandle()"},
        {"ResultCode (anonymous namespace)::CreateDevHandle(const mxDevInfo*)", "CreateDevHandle()"},
        {"const uint8_t* SourceReadAhead::Take(const FsVolumeZoneData*)", "SourceReadAhead::Take()"},
        {"std::pair<int, int> Pairs<char>::Make(int) [with T = char]", "Pairs<char>::Make()"},
        {"MxVolume::AddDirSub(void*)::<lambda(ResultCode)>", "MxVolume::AddDirSub()"},
        {"VirtDev::ReadCdExtFromFile()", "VirtDev::ReadCdExtFromFile()"},
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(ReportNoMemory(c.signature), kOutOfMemory);
        const auto messages = capture.Messages();
        ASSERT_EQ(messages.size(), 1u) << c.signature;
        EXPECT_EQ(messages[0].id, 1008u);
        EXPECT_EQ(messages[0].level, 2u);
        EXPECT_NE(messages[0].text.find(std::string("in ") + c.named + "."), std::string::npos)
            << c.signature << ": " << messages[0].text;
    }
}

}  // namespace
