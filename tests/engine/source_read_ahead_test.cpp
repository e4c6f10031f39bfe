#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/fault.h"
#include "engine/source_read_ahead.h"
#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

class SourceReadAheadTest : public testing::Test {
protected:
    ~SourceReadAheadTest() override {
        while (FsVolumeZoneData* data = zone.FirstData())
            data->Detach();
    }
    // A host file of `bytes` in the zone behind the objects before it.
    FileData* Add(const std::string& bytes, bool marked = true) {
        const std::string path = dir.File("f" + std::to_string(files.size()));
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        files.push_back(std::make_unique<FileData>(path, bytes.size()));
        FileData* data = files.back().get();
        data->MarkHostSource(marked);
        EXPECT_EQ(zone.AddData(data), kSuccess);
        data->SetOffset(next);
        next += (bytes.size() + 2047) / 2048 * 2048 + 2048;
        contents.push_back(bytes);
        return data;
    }
    // What Take hands out for `data`, or "<none>".
    static std::string Taken(SourceReadAhead& ahead, FileData* data) {
        const uint8_t* bytes = ahead.Take(data);
        if (bytes == nullptr)
            return "<none>";
        std::string taken(reinterpret_cast<const char*>(bytes), data->GetDataLength());
        ahead.Release();
        return taken;
    }

    ScratchDir dir;
    FsVolumeZone zone{255, 2048, 2048, 2048, false};
    std::vector<std::unique_ptr<FileData>> files;
    std::vector<std::string> contents;
    uint64_t next = 0;
};

// Every small marked file comes out whole, in the zone's order; what isn't
// marked, is empty or too large is left to the loop, and the files behind it
// are still read ahead.
TEST_F(SourceReadAheadTest, SmallFilesComeReadAheadInZoneOrder) {
    for (uint32_t n = 0; n < 600; ++n) {   // more than the queue holds at once
        if (n == 7)
            Add("not marked", false);
        else if (n == 11)
            Add("");
        else if (n == 300)
            Add(RandomBytes(SourceReadAhead::kLargestFile + 1, n));
        else
            Add(RandomBytes(1 + n * 37 % 9000, n));
    }
    SourceReadAhead ahead(DescribeFileData);
    ASSERT_TRUE(ahead.Start());
    ahead.Feed(files[0].get());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the helpers get going
    size_t handedOut = 0;
    for (size_t n = 0; n < files.size(); ++n) {
        ahead.Feed(files[n].get());
        const std::string taken = Taken(ahead, files[n].get());
        if (n == 7 || n == 11 || n == 300) {
            EXPECT_EQ(taken, "<none>") << n;
        } else if (taken != "<none>") {   // a file no helper had reached yet is read by the loop
            ASSERT_EQ(taken, contents[n]) << n;
            ++handedOut;
        }
    }
    EXPECT_GT(handedOut, 0u);
}

// A file that changed since it was described, or is gone, is never handed out.
TEST_F(SourceReadAheadTest, AFileNotAsDescribedIsLeftToTheLoop) {
    FileData* grown = Add("12345");
    FileData* shrunk = Add("12345");
    FileData* gone = Add("12345");
    FileData* kept = Add("kept");
    ASSERT_TRUE(WriteWholeFile(grown->path, "123456"));
    ASSERT_TRUE(WriteWholeFile(shrunk->path, "1234"));
    ASSERT_EQ(remove(gone->path.c_str()), 0);
    SourceReadAhead ahead(DescribeFileData);
    ASSERT_TRUE(ahead.Start());
    ahead.Feed(grown);
    // Waits for each file a helper reads; only the last one is as described.
    EXPECT_EQ(Taken(ahead, grown), "<none>");
    EXPECT_EQ(Taken(ahead, shrunk), "<none>");
    EXPECT_EQ(Taken(ahead, gone), "<none>");
    const std::string last = Taken(ahead, kept);
    EXPECT_TRUE(last == "kept" || last == "<none>") << last;
}

// Objects the loop passes over are dropped from the queue; an object asked
// for before the queue reached it gets nothing and leaves the queue alone.
TEST_F(SourceReadAheadTest, ObjectsPassedOverAreDropped) {
    std::vector<FileData*> data;
    for (uint32_t n = 0; n < 20; ++n)
        data.push_back(Add(RandomBytes(100 + n, n)));
    SourceReadAhead ahead(DescribeFileData);
    ASSERT_TRUE(ahead.Start());
    ahead.Feed(data[0]);
    for (size_t n : {3u, 4u, 10u, 19u}) {
        const std::string taken = Taken(ahead, data[n]);
        EXPECT_TRUE(taken == contents[n] || taken == "<none>") << n;
    }
    // Behind everything queued: nothing, until the loop feeds it again.
    EXPECT_EQ(Taken(ahead, data[5]), "<none>");
    FileData* later = Add("later");
    ahead.Feed(later);
    const std::string taken = Taken(ahead, later);
    EXPECT_TRUE(taken == "later" || taken == "<none>") << taken;
}

// With a describer that refuses, or none, nothing is read ahead.
TEST_F(SourceReadAheadTest, WithoutADescriptionNothingIsReadAhead) {
    FileData* data = Add("abc");
    SourceReadAhead none(nullptr);
    EXPECT_FALSE(none.Start());
    none.Feed(data);
    EXPECT_EQ(Taken(none, data), "<none>");
    SourceReadAhead refusing([](FsVolumeZoneData*, SourceDescription*) { return false; });
    ASSERT_TRUE(refusing.Start());
    refusing.Feed(data);
    EXPECT_EQ(Taken(refusing, data), "<none>");
}

}  // namespace

namespace {
std::atomic<uint32_t> g_opens{0};
uint32_t CountOpens(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "open") == 0)
        ++g_opens;
    return 0;
}

// A zone whose few small files all fit in the queue at once, behind other
// objects: feeding those one by one queues no file a second time.
TEST_F(SourceReadAheadTest, EveryFileIsReadOnce) {
    for (uint32_t n = 0; n < 20; ++n)
        Add("in front", false);
    for (uint32_t n = 0; n < 3; ++n)
        Add(RandomBytes(1000 + n, n));
    g_opens = 0;
    FaultSetRule(CountOpens);
    {
        SourceReadAhead ahead(DescribeFileData);
        ASSERT_TRUE(ahead.Start());
        for (size_t n = 0; n < files.size(); ++n) {
            ahead.Feed(files[n].get());
            if (n < 20)
                continue;
            // A file no helper has claimed yet is left to the loop.
            const std::string taken = Taken(ahead, files[n].get());
            if (taken != "<none>") {
                EXPECT_EQ(taken, contents[n]) << n;
            }
        }
    }
    FaultReset();
    EXPECT_LE(g_opens.load(), 3u);
}
#ifndef _WIN32
std::atomic<uint32_t> g_yields{0};
#endif
}  // namespace

#ifndef _WIN32
// Every yield of this test program passes here first: the read-ahead must
// wait for its helpers without giving up the processor again and again.
extern "C" int sched_yield() noexcept {
    ++g_yields;
    return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

uint32_t SlowReads(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "read") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return 0;
}

// Helpers slower than the loop: the loop sleeps until the file it wants is
// read, and takes every file that a helper had begun.
TEST_F(SourceReadAheadTest, TheLoopSleepsUntilAHelperHasReadTheFile) {
    for (uint32_t n = 0; n < 40; ++n)
        Add(RandomBytes(500 + n, n));
    FaultSetRule(SlowReads);
    g_yields = 0;
    size_t handedOut = 0;
    {
        SourceReadAhead ahead(DescribeFileData);
        ASSERT_TRUE(ahead.Start());
        ahead.Feed(files[0].get());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // every helper is in a read
        for (size_t n = 0; n < files.size(); ++n) {
            ahead.Feed(files[n].get());
            const std::string taken = Taken(ahead, files[n].get());
            if (taken != "<none>") {
                EXPECT_EQ(taken, contents[n]) << n;
                ++handedOut;
            }
        }
    }
    FaultReset();
    EXPECT_GE(handedOut, 4u);
    EXPECT_EQ(g_yields.load(), 0u);
}

}  // namespace
#endif
