// The call frame: caller checks, handle checks, locks, re-entry, results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/cs.h"
#include "base/report.h"
#include "support/fake_handle.h"
#include "support/message_capture.h"
#include "support/test_memory.h"

namespace {

// Runs the entry and exit steps of an export on two fake handles, one for a drive and one for a
// volume. Call does a whole round at once; tests that look at the locks in mid-call use ApiEnter
// and ApiExit themselves.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev = FakeHandle::Create(HANDLE_DEV);
        vol = FakeHandle::Create(HANDLE_VOL);
    }
    void TearDown() override {
        FakeHandle::Destroy(dev);
        FakeHandle::Destroy(vol);
        // One test changes the system version flags, which would otherwise stay changed for the
        // tests after it.
        CsSetVersionFlagsForTesting(savedVersion);
    }

    // One export call on the given handles, as every export runs it.
    MXBOOL Call(uint32_t* status, FakeHandle* drive, FakeHandle* volume, bool global = false) {
        // A null drive or volume counts as not requested, so a null handle cannot be tested
        // through here. Status is passed to ApiEnter by address because the entry step may clear
        // the pointer, and ApiExit then gets the cleared one.
        ApiLockRecord locks;
        void* window = nullptr;
        ApiCallContext context(window, "TestCall");
        ResultCode rc = ApiEnter(&window, &status, &locks, drive, drive != nullptr, volume,
                                 volume != nullptr, global);
        return ApiExit(status, rc, &locks);
    }

    FakeHandle* dev = nullptr;
    FakeHandle* vol = nullptr;
    // Read when the fixture is constructed, before a test body can change the flags.
    uint32_t savedVersion = CsGetVersionFlags();
};

TEST_F(FrameTest, NullStatusAndWindowAreAccepted) {
    EXPECT_TRUE(Call(nullptr, dev, vol, true));
    uint32_t status = 77;
    EXPECT_TRUE(Call(&status, dev, vol, true));
    EXPECT_EQ(status, kSuccess);
}

TEST_F(FrameTest, UnwritableStatusGivesThreeAndIsNotWritten) {
    ReadOnlyPage page;
    ASSERT_NE(page.data(), nullptr);
    // The page can be read but not written, so a stray store would fault instead of passing
    // unnoticed.
    auto* status = static_cast<uint32_t*>(page.data());
    const uint32_t before = *status;
    uint32_t* variable = status;
    EXPECT_EQ(CheckApiCaller(nullptr, &variable, false), kBadPointer);
    EXPECT_EQ(variable, nullptr);   // nothing is stored through it later
    EXPECT_FALSE(Call(status, dev, nullptr));
    EXPECT_EQ(*status, before);
}

TEST_F(FrameTest, BadHandlesGiveTwo) {
    uint32_t status = 0;
    // A handle of the other kind, a pointer that is no handle, and a null handle.
    EXPECT_FALSE(Call(&status, vol, nullptr));
    EXPECT_EQ(status, kBadHandle);
    // Readable memory without a handle tag, so the refusal comes from the check and not from an
    // access fault.
    int notAHandle[16] = {};
    EXPECT_FALSE(Call(&status, reinterpret_cast<FakeHandle*>(notAHandle), nullptr));
    EXPECT_EQ(status, kBadHandle);
    // Called directly, since Call would take null as a handle that is not needed.
    EXPECT_EQ(CheckDevHandle(nullptr), kBadHandle);
    EXPECT_EQ(CheckVolHandle(nullptr), kBadHandle);
}

TEST_F(FrameTest, FreedHandleGivesTwoWithoutReadingIt) {
    // The handle is valid when its address is taken. After the free it has to be refused by that
    // address alone, because looking at its tag would already be a read of freed memory.
    FakeHandle* live = FakeHandle::Create(HANDLE_DEV);
    // Kept as a number, as an application holds a handle it already closed.
    volatile uintptr_t address = reinterpret_cast<uintptr_t>(live);
    FakeHandle::Destroy(live);   // freed memory: AddressSanitizer catches any read of it
    auto* stale = reinterpret_cast<FakeHandle*>(address);
    uint32_t status = 0;
    EXPECT_FALSE(Call(&status, stale, nullptr));
    EXPECT_EQ(status, kBadHandle);
}

TEST_F(FrameTest, TagOfAnotherVersionGivesTwo) {
    char saved[kHandleTagSize];
    memcpy(saved, vol->header.tag, sizeof saved);
    // Also secures the index used below: in "MxVol  8.0" position 9 is the last digit, so the
    // changed tag differs in that one character.
    ASSERT_STREQ(vol->header.tag, "MxVol  8.0");
    vol->header.tag[9] = '1';   // "MxVol  8.1"
    uint32_t status = 0;
    EXPECT_FALSE(Call(&status, nullptr, vol));
    EXPECT_EQ(status, kBadHandle);
    // With the tag restored the same handle is accepted, which shows that the tag was the reason
    // for the refusal.
    memcpy(vol->header.tag, saved, sizeof saved);
    EXPECT_TRUE(Call(&status, nullptr, vol));
}

TEST_F(FrameTest, HandleTagsCarryTheVersion) {
    // Listed in the order of HandleKind, so a new kind needs an entry at its place. Short names
    // are padded with a second space, which puts the version at index 7 in each tag.
    const char* expected[HANDLE_KIND_COUNT] = {"MxDev  8.0", "MxVol  8.0", "MxFile 8.0",
                                               "MxDir  8.0", "MxList 8.0", "MxNav  8.0",
                                               "MxAcc  8.0", "MxRec  8.0"};
    for (uint32_t kind = 0; kind < HANDLE_KIND_COUNT; ++kind)
        EXPECT_STREQ(GetHandleTag(static_cast<HandleKind>(kind)), expected[kind]);
}

TEST_F(FrameTest, BadDriveHandleLeavesVolumeUnlocked) {
    uint32_t status = 0;
    int notAHandle[16] = {};
    EXPECT_FALSE(Call(&status, reinterpret_cast<FakeHandle*>(notAHandle), vol));
    EXPECT_EQ(status, kBadHandle);
    // Another thread can take the volume at once.
    std::atomic<ResultCode> other{99};
    // Tries the lock with a wait of 0 on another thread. Success unlocks again and yields 0
    // through the comma expression; a volume still held yields 1.
    std::thread t([&] { other = CsMutexLock(&vol->header.mutex, nullptr, 0) == CS_OK
                                    ? (CsMutexUnlock(&vol->header.mutex), 0u) : 1u; });
    t.join();
    EXPECT_EQ(other.load(), 0u);
}

TEST_F(FrameTest, ReenteredCallOnAHeldHandleGivesOneAtOnce) {
    ApiLockRecord outer;
    void* window = nullptr;
    uint32_t status = 0;
    uint32_t* statusPtr = &status;
    ApiCallContext context(window, "Outer");
    // Takes the drive, the volume and the API mutex together, so that each inner call below can
    // ask for one of them and meet a lock this thread already holds.
    ASSERT_EQ(ApiEnter(&window, &statusPtr, &outer, dev, true, vol, true, true), kSuccess);

    // What a callback of the outer call might do on this thread.
    uint32_t inner = 0;
    EXPECT_FALSE(Call(&inner, dev, nullptr));
    EXPECT_EQ(inner, 1u);
    EXPECT_FALSE(Call(&inner, nullptr, vol));
    EXPECT_EQ(inner, 1u);
    EXPECT_FALSE(Call(&inner, nullptr, nullptr, true));   // needs the API mutex
    EXPECT_EQ(inner, 1u);
    EXPECT_TRUE(Call(&inner, nullptr, nullptr));          // needs nothing held

    // The outer call is undisturbed and still holds everything exactly once.
    EXPECT_EQ(outer.drive, &dev->header);
    EXPECT_EQ(outer.volume, &vol->header);
    EXPECT_EQ(outer.apiMutexHeld, 1u);
    EXPECT_TRUE(ApiExit(statusPtr, 0, &outer));
    EXPECT_EQ(outer.drive, nullptr);
    EXPECT_EQ(outer.volume, nullptr);
    EXPECT_EQ(outer.apiMutexHeld, 0u);
    // A lock still held by this thread would give 1, as seen above, so success here proves that
    // all three were released.
    EXPECT_TRUE(Call(&inner, dev, vol, true));   // all released
}

// A lock record that ends before the exit step (a path that returned early)
// releases what it holds: the next call of this thread takes everything again
// instead of finding it held.
TEST_F(FrameTest, ALockRecordReleasesWhatItStillHolds) {
    {
        // The block ends without ApiExit, which leaves the release to the end of the record's
        // lifetime.
        ApiLockRecord locks;
        void* window = nullptr;
        ASSERT_EQ(ApiEnter(&window, nullptr, &locks, dev, true, vol, true, true), kSuccess);
        ASSERT_EQ(locks.apiMutexHeld, 1u);
    }
    uint32_t status = 99;
    EXPECT_TRUE(Call(&status, dev, vol, true));
    EXPECT_EQ(status, kSuccess);
}

// The callback has no parameter for the test's own data, so the handle and the results pass
// through globals. The test sets them before it raises the message.
FakeHandle* g_reentryHandle = nullptr;
uint32_t g_reentryResult = 0;
int g_reentryCalls = 0;

// Goes through the same steps as FrameTest::Call, as an application would by calling an export
// from its callback. The inner status lands in g_reentryResult.
void MXAPI ReenteringCallback(MXHWND, const mxMessage*) {
    ++g_reentryCalls;
    ApiLockRecord locks;
    void* window = nullptr;
    uint32_t* status = &g_reentryResult;
    ApiCallContext context(window, "Inner");
    ResultCode rc = ApiEnter(&window, &status, &locks, g_reentryHandle, true, nullptr, false, false);
    ApiExit(status, rc, &locks);
}

TEST_F(FrameTest, MessageCallbackReenteringOnTheHeldDriveGetsOne) {
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, ReenteringCallback));
    g_reentryHandle = dev;
    g_reentryCalls = 0;
    g_reentryResult = 0;
    {
        ApiLockRecord locks;
        void* window = nullptr;
        uint32_t* statusPtr = &status;
        ApiCallContext context(window, "Outer");
        ASSERT_EQ(ApiEnter(&window, &statusPtr, &locks, dev, true, nullptr, false, false), kSuccess);
        // Raised while the drive is held, so the callback runs inside the outer call and asks for
        // the same drive.
        ReportText(LEVEL_INFO, "raised inside the outer call");
        EXPECT_TRUE(ApiExit(statusPtr, 0, &locks));
    }
    // The registration outlasts the fixture, so it is taken back before messages of other tests
    // can reach the callback.
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, nullptr));
    // Exactly one call: the refusal inside the callback must not make it run again.
    EXPECT_EQ(g_reentryCalls, 1);
    EXPECT_EQ(g_reentryResult, kBusy);
}

TEST_F(FrameTest, SecondThreadWaitsForAHeldVolume) {
    ApiLockRecord locks;
    void* window = nullptr;
    uint32_t status = 0;
    uint32_t* statusPtr = &status;
    ApiCallContext context(window, "Holder");
    ASSERT_EQ(ApiEnter(&window, &statusPtr, &locks, nullptr, false, vol, true, false), kSuccess);

    // 1 means that the waiter is about to call, 2 that the holder is letting go. A result of 99
    // means no answer yet, and 100 or more that the call failed or came through too early.
    std::atomic<int> stage{0};
    std::atomic<uint32_t> result{99};
    std::thread waiter([&] {
        stage = 1;
        uint32_t s = 99;
        MXBOOL ok = Call(&s, nullptr, vol);
        // Only possible once the holder let go.
        result = (ok && stage.load() == 2) ? s : 100u + s;
    });
    while (stage.load() == 0)
        std::this_thread::yield();
    // Stage 1 is set just before the call, so the waiter gets some time to arrive at the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 99u);   // still waiting
    // Has to come before the release. The other way round, the waiter could get the volume while
    // stage is still 1 and report 100 for a correct run.
    stage = 2;
    ApiExit(statusPtr, kSuccess, &locks);
    // The thread uses locals of this test by reference, so it must end before they do.
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
}

TEST_F(FrameTest, NewerSystemVersionRefusesOnlyGlobalRequests) {
    struct Case {
        uint32_t flags;
        bool refused;
    };
    // The newer flag is refused with either base version. The server flag is refused together with
    // CS_VER_WIN7 but accepted with CS_VER_XP, so neither flag may be judged alone.
    const Case cases[] = {
        {CS_VER_WIN7, false},
        {CS_VER_XP | CS_VER_SERVER, false},
        {CS_VER_NEWER | CS_VER_WIN7, true},
        {CS_VER_NEWER | CS_VER_XP, true},
        {CS_VER_WIN7 | CS_VER_SERVER, true},   // the server edition of NT 6.1
    };
    for (const Case& c : cases) {
        CsSetVersionFlagsForTesting(c.flags);
        MessageCapture capture;
        uint32_t status = 99;
        EXPECT_EQ(Call(&status, dev, vol, true), c.refused ? 0 : 1) << std::hex << c.flags;
        EXPECT_EQ(status, c.refused ? 8u : 0u);
        // Compared with the expected refusal in both directions: the message must appear for a
        // refused version and stay away for an accepted one.
        EXPECT_EQ(capture.Contains(1005, "Running on unsupported operating system version"),
                  c.refused);
        // Under the same flags, a call that does not ask for the API mutex must succeed, and so
        // must the module query below.
        EXPECT_TRUE(Call(&status, dev, vol, false)) << std::hex << c.flags;
        mxModuleInfo info;
        EXPECT_TRUE(MxGetModuleInfo(nullptr, &status, &info));
    }
}

// The wide lookup adds a W where the export has a wide form; MxRegisterStatCbFunc has none and
// keeps its plain name. Numbers such as 116 and 200, which have no name, give a fixed text and not
// null.
TEST(ApiNames, Table) {
    EXPECT_STREQ(GetApiName(API_MxRegisterMsgCbFunc), "MxRegisterMsgCbFunc");
    EXPECT_STREQ(GetApiNameW(API_MxRegisterMsgCbFunc), "MxRegisterMsgCbFuncW");
    EXPECT_STREQ(GetApiNameW(API_MxRegisterStatCbFunc), "MxRegisterStatCbFunc");
    EXPECT_STREQ(GetApiNameW(API_MxDevReadTracks), "MxDevReadTracksW");
    EXPECT_STREQ(GetApiName(API_MxVolDestroy), "MxVolDestroy");
    EXPECT_STREQ(GetApiName(116), "Unknown API function");
    EXPECT_STREQ(GetApiName(200), "Unknown API function");
}

}  // namespace
