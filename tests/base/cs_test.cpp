/*
 * Exercises the Cs layer for names, versions, times, paths, mutexes, events, critical sections,
 * threads and page memory, by calling it and checking result codes along with the fields of the
 * caller's records. Each record starts empty, is filled by a create or init call and must be
 * closed, deleted or waited for before it can be used again. Tests that need a second owner run a
 * helper thread or start a separate tool process, and meet it through events, joins or zero-wait
 * lock probes. Failures that should be reported are read from a MessageCapture that is alive
 * during the call. Process-wide settings changed by a test are set again before it ends, since
 * later tests in the same program share them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/cs.h"
#include "platform/message_ids.h"
#include "support/message_capture.h"
#include "support/process.h"


namespace {

// Names unique to this process, so that test programs running at once never meet.
std::string UniqueName(const char* what) {
    // Shared by all callers in the process and atomic, so two calls with the same `what` still get
    // different numbers, starting at 0.
    static std::atomic<int> counter{0};
    char name[64];
    // The number comes last, so a long `what` would have it cut off at 63 characters and names
    // could repeat. Keep `what` short: "shared" with process id 12345 gives
    // "qntest.shared.12345.0", 21 characters, well under the 56 that object names may have.
    snprintf(name, sizeof name, "qntest.%s.%u.%d", what, ThisProcessId(), counter++);
    return name;
}

// Runs `body` on another thread and waits for it.
template <class Body>
void OnOtherThread(Body body) {
    // Joining before the return keeps the caller's locals alive for lambdas that capture by
    // reference, and lets the caller read their results without further locking. It also means the
    // thread is gone afterwards, so a mutex that `body` left locked has lost its holder.
    std::thread thread(body);
    thread.join();
}

// ---- names and times --------------------------------------------------------------

TEST(CsNameTest, MakeObjectName) {
    char buffer[64];
    // 56 is the longest name accepted: the prefix "Global\" takes 7 characters and the terminator
    // 1, and 7 + 56 + 1 = 64. A name of 57 is refused even without the prefix, although its 58
    // bytes would fit the buffer.
    const std::string name56(56, 'n');
    const std::string name57(57, 'n');
    EXPECT_EQ(CsMakeObjectName(buffer, name56.c_str(), sizeof buffer, false), CS_OK);
    EXPECT_EQ(std::string(buffer), name56);
    EXPECT_EQ(CsMakeObjectName(buffer, name57.c_str(), sizeof buffer, false), CS_INVALID);
    EXPECT_EQ(CsMakeObjectName(buffer, nullptr, sizeof buffer, false), CS_INVALID);

    // The version flags are global to the process. The checks up to the restoring call are
    // EXPECTs, so a failed one does not leave the forced flags behind for other tests.
    const uint32_t saved = CsGetVersionFlags();
    // The prefix appears only if the terminal services flag is set and the last argument asks for
    // it; the cases below switch off one condition at a time.
    CsSetVersionFlagsForTesting(CS_VER_XP | CS_VER_TERMINAL_SERVICES);
    EXPECT_EQ(CsMakeObjectName(buffer, "QNAPI.OPEN", sizeof buffer, true), CS_OK);
    EXPECT_STREQ(buffer, "Global\\QNAPI.OPEN");
    EXPECT_EQ(CsMakeObjectName(buffer, "QNAPI.OPEN", sizeof buffer, false), CS_OK);
    EXPECT_STREQ(buffer, "QNAPI.OPEN");
    // The longest name with the prefix fills all 64 bytes, terminator included.
    EXPECT_EQ(CsMakeObjectName(buffer, name56.c_str(), sizeof buffer, true), CS_OK);
    EXPECT_EQ(std::string(buffer), "Global\\" + name56);
    CsSetVersionFlagsForTesting(CS_VER_XP);
    EXPECT_EQ(CsMakeObjectName(buffer, "QNAPI.OPEN", sizeof buffer, true), CS_OK);
    EXPECT_STREQ(buffer, "QNAPI.OPEN");
    CsSetVersionFlagsForTesting(saved);
    EXPECT_EQ(CsGetVersionFlags(), saved);
}

TEST(CsVersionTest, ClassifiesWindowsVersions) {
    struct Case {
        // Product type 3 adds the server flag in the rows below, and type 1 does not.
        uint32_t platform, major, minor, build, productType;
        bool extendedOk;
        uint32_t expected;
    };
    // A version past the last known one of its line gets that one's flag plus CS_VER_NEWER: 2/6.2
    // becomes NEWER with WIN7, 2/5.3 becomes NEWER with XP. Without the extended information 5.0
    // counts as unsupported, while 4.0 and 3.51 are accepted without it.
    const Case cases[] = {
        {1, 4, 0, 950, 0, false, CS_VER_WIN95},
        {1, 4, 0, 0x04000457, 0, false, CS_VER_WIN95B},   // build 1111 in the low word
        {1, 4, 10, 2222, 0, false, CS_VER_WIN98},
        {1, 4, 90, 3000, 0, false, CS_VER_WINME},
        {1, 4, 91, 3000, 0, false, CS_VER_NEWER | CS_VER_WINME},
        {1, 5, 0, 0, 0, false, CS_VER_NEWER | CS_VER_WINME},
        {2, 3, 51, 1057, 0, false, CS_VER_NT3},
        {2, 4, 0, 1381, 0, false, CS_VER_NT4},
        {2, 5, 0, 2195, 1, true, CS_VER_WIN2000},
        {2, 5, 0, 2195, 1, false, CS_VER_UNSUPPORTED},
        {2, 5, 1, 2600, 1, true, CS_VER_XP},
        {2, 5, 2, 3790, 3, true, CS_VER_XP | CS_VER_SERVER},
        {2, 5, 3, 0, 1, true, CS_VER_NEWER | CS_VER_XP},
        {2, 6, 0, 6000, 1, true, CS_VER_VISTA},
        {2, 6, 1, 7601, 1, true, CS_VER_WIN7},
        {2, 6, 1, 7601, 3, true, CS_VER_WIN7 | CS_VER_SERVER},
        {2, 6, 2, 9200, 1, true, CS_VER_NEWER | CS_VER_WIN7},
        {2, 10, 0, 19045, 1, true, CS_VER_NEWER | CS_VER_WIN7},
        {0, 3, 10, 0, 0, false, 0},   // neither family
    };
    // The expected values are bit masks that say little when printed, so a failure also prints the
    // version that was tried.
    for (const Case& c : cases)
        EXPECT_EQ(CsClassifyWindowsVersion(c.platform, c.major, c.minor, c.build, c.productType, c.extendedOk),
                  c.expected)
            << c.platform << " " << c.major << "." << c.minor;
}

TEST(CsTimeTest, CompareFileTimesToSecond) {
    // File times count units of 100 nanoseconds, so 10,000,000 of them make a second.
    const uint64_t second = 10000000;
    const uint64_t base = 132000000000000000ull;   // a whole second
    struct Case {
        uint64_t a, b;
        int expected;
    };
    // What counts is the whole second each time falls in, not the distance between them. The pair
    // 0.4 s apart is equal because both lie in second 13200000000, while the pair 0.2 s apart lies
    // in 13200000000 and 13200000001 and gives -1.
    const Case cases[] = {
        {base, base, 0},
        {base + 1000000, base + 5000000, 0},           // 0.1 s and 0.5 s into one second
        {base + 9000000, base + second + 1000000, -1},  // 0.2 s apart across a second
        {base, base + 2 * second, -1},
        {base + 2 * second, base, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareFileTimesToSecond(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(CsTimeTest, SystemTimeAndFileTimeConvert) {
    struct Case {
        // The initialisers run year, month, day of week, day, then hour down to milliseconds. So
        // {1970, 1, 4, 1, ...} is 1 January 1970, a Thursday, with Sunday as 0.
        CsSystemTime time;   // dayOfWeek as the conversion gives it
        uint64_t fileTime;
    };
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
        {{2024, 12, 2, 31, 23, 59, 59, 999}, 133801631999990000ull},
    };
    for (const Case& c : cases) {
        // Starts at 1 because the first case expects 0: a call that wrote nothing would otherwise
        // pass.
        uint64_t fileTime = 1;
        ASSERT_TRUE(CsSystemTimeToFileTime(&c.time, &fileTime)) << c.time.year;
        EXPECT_EQ(fileTime, c.fileTime) << c.time.year;
        CsSystemTime back{};
        ASSERT_TRUE(CsFileTimeToSystemTime(c.fileTime, &back));
        // Comparing the bytes checks all fields at once, the computed day of week among them. It
        // works as long as the structure has no padding.
        EXPECT_EQ(memcmp(&back, &c.time, sizeof back), 0) << c.time.year << "-" << back.month << "-" << back.day
                                                          << " dow " << back.dayOfWeek;
    }
    // Each row breaks one limit: a year before 1601, 29 February in 1900 (a century year that is
    // not a leap year), month 13, 31 April, hour 24, second 60 and millisecond 1000.
    const CsSystemTime bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0}, {2001, 13, 0, 1, 0, 0, 0, 0},
        {2001, 4, 0, 31, 0, 0, 0, 0},  {2001, 1, 0, 1, 24, 0, 0, 0},  {2001, 1, 0, 1, 0, 0, 60, 0},
        {2001, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const CsSystemTime& time : bad) {
        uint64_t fileTime = 0;
        EXPECT_FALSE(CsSystemTimeToFileTime(&time, &fileTime)) << time.year << "-" << time.month << "-" << time.day;
    }
    CsSystemTime out{};
    // File times with the top bit set are refused, so the usable range is that of a positive
    // signed 64-bit number.
    EXPECT_FALSE(CsFileTimeToSystemTime(0x8000000000000000ull, &out));
}

TEST(CsTimeTest, ClocksAgreeAndTicksAreMonotonic) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const uint64_t fileTime = CsGetSystemTimeAsFileTime();
    // 11644473600 is the number of seconds from 1601 to 1970, the same distance as the 1970 row of
    // the conversion test divided by 10,000,000.
    const int64_t fileSeconds = static_cast<int64_t>(fileTime / 10000000u) - 11644473600LL;
    // Both sides are cut to whole seconds and read one after the other, so they may differ by one
    // even when the clocks agree; 2 leaves some slack.
    EXPECT_LE(std::llabs(fileSeconds - unixSeconds), 2);

    const uint64_t first = CsGetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t second = CsGetTickCount64();
    // 10 ms less than the sleep, because a tick count may advance in coarse steps.
    EXPECT_GE(second, first + 20);

    CsSystemTime local{};
    CsGetLocalTime(&local);
    EXPECT_GE(local.year, 2020);
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
    const int32_t offset = CsGetLocalOffsetMinutes(fileTime);
    // 1440 minutes are one day, a bound wide enough for any real time zone in either direction.
    EXPECT_GE(offset, -1440);
    EXPECT_LE(offset, 1440);
}

TEST(CsTextTest, StrUpperW) {
    // The text mixes ASCII, Latin and Greek letters with a surrogate pair. The pair has no upper
    // case, and both of its halves must come through unchanged.
    char16_t text[] = u"abc xyz \u00e4\u00f6\u00fc \u03c9 123 \xd83d\xde00";
    CsStrUpperW(text);
    EXPECT_EQ(std::u16string(text), std::u16string(u"ABC XYZ \u00c4\u00d6\u00dc \u03a9 123 \xd83d\xde00"));
    // Null is accepted and ignored; reaching the end of the test is the check.
    CsStrUpperW(nullptr);
}

TEST(CsTextTest, TempPathAndTempFileName) {
    char path[260];
    ASSERT_EQ(CsGetTempPath(path, sizeof path), CS_OK);
    const size_t length = strlen(path);
    // Has to stop the test on failure, as the next check reads the character before the
    // terminator.
    ASSERT_GT(length, 0u);
    // The path ends in a separator, so callers can append a file name directly, as the process
    // counting test does.
    EXPECT_TRUE(path[length - 1] == '/' || path[length - 1] == '\\') << path;
    char small[2] = {'x', 'x'};
    // With size 0 there is no room even for a terminator. With size 2 the call must leave an empty
    // string, so the 'x' in front has to be gone after both.
    EXPECT_EQ(CsGetTempPath(small, 0), CS_TOOSMALL);
    EXPECT_EQ(CsGetTempPath(small, sizeof small), CS_TOOSMALL);
    EXPECT_EQ(small[0], 0);

    char name[260];
    // The call also creates the file. That keeps the second name different from the first, and it
    // is why both must be removed afterwards.
    ASSERT_EQ(CsGetTempFileName(path, "qnt", name, sizeof name), CS_OK);
    EXPECT_EQ(std::string(name).compare(0, length, path), 0) << name;
    EXPECT_EQ(std::string(name).compare(length, 3, "qnt"), 0) << name;
    EXPECT_TRUE(FileExists(name)) << name;
    char second[260];
    ASSERT_EQ(CsGetTempFileName(path, "qnt", second, sizeof second), CS_OK);
    EXPECT_STRNE(name, second);
    remove(name);
    remove(second);

    char tooSmall[260];
    memset(tooSmall, 'x', sizeof tooSmall);
    // With "/tmp/" this is 5 + 12 = 17 bytes: path, prefix, 8 more characters and the terminator.
    // That is not enough, and the buffer then holds an empty string and no shortened name.
    EXPECT_EQ(CsGetTempFileName(path, "qnt", tooSmall, length + 12), CS_TOOSMALL);
    EXPECT_EQ(tooSmall[0], 0);
    // `name` still holds the earlier result, so the next check shows that a refused call clears
    // the output.
    EXPECT_EQ(CsGetTempFileName(nullptr, "qnt", name, sizeof name), CS_INVALID);
    EXPECT_EQ(name[0], 0);
}

TEST(CsTextTest, ModuleFileNameIsTheTestProgram) {
    char path[1024];
    ASSERT_EQ(CsGetModuleFileName(path, sizeof path), CS_OK);
    // Depends on the name of the test executable: if the target is renamed, this text must follow.
    EXPECT_NE(std::string(path).find("test_base"), std::string::npos) << path;
    char small[4];
    EXPECT_EQ(CsGetModuleFileName(small, sizeof small), CS_TOOSMALL);
}

// ---- mutexes ----------------------------------------------------------------------

TEST(CsMutexTest, CreateChecksItsArguments) {
    // A record that was never created is refused by lock, unlock and close alike.
    CsMutex mutex;
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_INVALID);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_INVALID);
    EXPECT_EQ(CsMutexClose(&mutex), CS_INVALID);
    // Starts as true so that the failing creation has to write false. The combination refused here
    // is a shared mutex without a name.
    bool created = true;
    EXPECT_EQ(CsMutexCreate(&mutex, nullptr, true, false, &created), CS_INVALID);
    EXPECT_FALSE(created);
    EXPECT_EQ(CsMutexCreate(&mutex, std::string(57, 'm').c_str(), false, false, nullptr), CS_INVALID);

    ASSERT_EQ(CsMutexCreate(&mutex, nullptr, false, false, &created), CS_OK);
    EXPECT_TRUE(created);
    EXPECT_STREQ(mutex.name, "_unnamed_mutex_");
    EXPECT_EQ(mutex.held, 0u);
    // A live record is not created over, which would lose the handle it holds. Passing null for
    // `created` is allowed.
    EXPECT_EQ(CsMutexCreate(&mutex, nullptr, false, false, nullptr), CS_BUSY);
    EXPECT_EQ(CsMutexClose(&mutex), CS_OK);
    EXPECT_EQ(mutex.handle, nullptr);

    // A name without sharing serves messages only.
    ASSERT_EQ(CsMutexCreate(&mutex, "QNAPI.VOL", false, false, nullptr), CS_OK);
    EXPECT_STREQ(mutex.name, "QNAPI.VOL");
    CsMutex second;
    ASSERT_EQ(CsMutexCreate(&second, "QNAPI.VOL", false, false, &created), CS_OK);
    EXPECT_TRUE(created);
    ASSERT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_OK);
    EXPECT_EQ(CsMutexLock(&second, nullptr, 0), CS_OK);   // a different object
    EXPECT_EQ(CsMutexUnlock(&second), CS_OK);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    CsMutexClose(&second);
    CsMutexClose(&mutex);
}

TEST(CsMutexTest, RelockByTheHolderGivesBusyAndLeavesItHeldOnce) {
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, nullptr, false, false, nullptr), CS_OK);
    // With a relock the wait time does not matter: the holder gets CS_BUSY at once, even for
    // CS_INFINITE, where waiting for itself would never end. The failed attempts do not raise
    // `held`, so one unlock is enough.
    ASSERT_EQ(CsMutexLock(&mutex, nullptr, CS_INFINITE), CS_OK);
    EXPECT_EQ(mutex.held, 1u);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, CS_INFINITE), CS_BUSY);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_BUSY);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 100), CS_BUSY);
    EXPECT_EQ(mutex.held, 1u);
    ASSERT_EQ(CsMutexUnlock(&mutex), CS_OK);
    EXPECT_EQ(mutex.held, 0u);
    // Released for good after the one unlock: another thread takes it at once.
    CsResult other = 99;
    OnOtherThread([&] {
        other = CsMutexLock(&mutex, nullptr, 0);
        if (other == CS_OK)
            CsMutexUnlock(&mutex);
    });
    EXPECT_EQ(other, CS_OK);
    {
        // Opened just for the failing unlock, so that the count covers this one call.
        MessageCapture capture;
        EXPECT_EQ(CsMutexUnlock(&mutex), CS_INVALID);
        EXPECT_EQ(capture.Count(MSG_RELEASE_FAILED), 1u);
    }
    CsMutexClose(&mutex);
}

TEST(CsMutexTest, UnlockByAThreadThatDoesNotHoldIt) {
    CsMutex mutex;
    // The third argument makes it shared or not, the fourth takes it for the creating thread,
    // which counts as one lock and needs one unlock.
    ASSERT_EQ(CsMutexCreate(&mutex, "qntest.unlock", false, true, nullptr), CS_OK);
    EXPECT_EQ(mutex.held, 1u);   // created owned
    CsResult unlock = 99;
    CsResult lock = 99;
    size_t messages = 0;
    bool named = false;
    uint32_t level = 99;
    OnOtherThread([&] {
        MessageCapture capture;
        unlock = CsMutexUnlock(&mutex);
        // The findings are copied to locals of the test, because the capture ends together with
        // the thread's function.
        messages = capture.Count(MSG_RELEASE_FAILED);
        named = capture.Contains(MSG_RELEASE_FAILED, "qntest.unlock");
        if (!capture.Messages().empty())
            level = capture.Messages()[0].level;
        // Checks from the same foreign thread that the refused unlock did not free the mutex after
        // all.
        lock = CsMutexLock(&mutex, nullptr, 0);
    });
    EXPECT_EQ(unlock, CS_INVALID);
    EXPECT_EQ(messages, 1u);
    EXPECT_TRUE(named);
    EXPECT_EQ(level, static_cast<uint32_t>(LEVEL_WARNING));
    EXPECT_EQ(lock, CS_TIMEOUT);   // still held by this thread
    EXPECT_EQ(mutex.held, 1u);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    CsMutexClose(&mutex);
}

TEST(CsMutexTest, TimedLockWaitsForTheHolder) {
    CsMutex mutex;
    CsEvent locked;
    CsEvent release;
    ASSERT_EQ(CsMutexCreate(&mutex, nullptr, false, false, nullptr), CS_OK);
    ASSERT_EQ(CsEventCreate(&locked, true, false), CS_OK);
    ASSERT_EQ(CsEventCreate(&release, true, false), CS_OK);
    // The two events fix the order: `locked` is set once the mutex is taken, and the mutex is kept
    // until `release` is set. Both are manual-reset, so a signal sent before the other side waits
    // is not lost.
    std::thread holder([&] {
        CsMutexLock(&mutex, nullptr, CS_INFINITE);
        CsEventSet(&locked);
        CsEventWait(&release, nullptr, CS_INFINITE);
        CsMutexUnlock(&mutex);
    });
    ASSERT_EQ(CsEventWait(&locked, nullptr, 10000), CS_OK);
    const uint64_t start = CsGetTickCount64();
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 50), CS_TIMEOUT);
    // Shows that the lock really waited. 40 instead of 50 allows for a coarse tick count.
    EXPECT_GE(CsGetTickCount64() - start, 40u);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_TIMEOUT);
    CsEventSet(&release);
    // The holder still has to wake and unlock after the event is set, so this call needs a real
    // wait time and not 0.
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 10000), CS_OK);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    // The holder uses the mutex and the events by reference, so it must end before they are
    // closed.
    holder.join();
    CsMutexClose(&mutex);
    CsEventClose(&locked);
    CsEventClose(&release);
}

TEST(CsMutexTest, HolderThreadThatEndedLeavesItAbandoned) {
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, "qntest.abandoned", false, false, nullptr), CS_OK);
    // The lambda returns without unlocking and the thread is joined, so the mutex is left with an
    // ended holder.
    OnOtherThread([&] { ASSERT_EQ(CsMutexLock(&mutex, nullptr, CS_INFINITE), CS_OK); });
    MessageCapture capture;
    // Taking over an abandoned mutex counts as success. The only sign of it is one warning, which
    // carries the mutex name.
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 5000), CS_OK);
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 1u);
    EXPECT_TRUE(capture.Contains(MSG_ABANDONED, "qntest.abandoned"));
    ASSERT_FALSE(capture.Messages().empty());
    EXPECT_EQ(capture.Messages()[0].level, static_cast<uint32_t>(LEVEL_WARNING));
    EXPECT_EQ(mutex.held, 1u);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    // Taken over for good: the next lock is a plain one.
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_OK);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 1u);
    CsMutexClose(&mutex);
}

TEST(CsMutexTest, SharedMutexIsOneObjectPerName) {
    const std::string name = UniqueName("shared");
    CsMutex first;
    CsMutex second;
    bool created = false;
    ASSERT_EQ(CsMutexCreate(&first, name.c_str(), true, false, &created), CS_OK);
    EXPECT_TRUE(created);
    EXPECT_EQ(std::string(first.name), name);
    ASSERT_EQ(CsMutexCreate(&second, name.c_str(), true, false, &created), CS_OK);
    // Joining an existing object is also CS_OK; `created` alone tells the two cases apart.
    EXPECT_FALSE(created);

    ASSERT_EQ(CsMutexLock(&first, nullptr, 0), CS_OK);
    CsResult other = 99;
    // Tried from another thread because ownership belongs to a thread, and through the second
    // record to prove that both lead to the same object.
    OnOtherThread([&] { other = CsMutexLock(&second, nullptr, 0); });
    EXPECT_EQ(other, CS_TIMEOUT);
    EXPECT_EQ(CsMutexUnlock(&first), CS_OK);
    OnOtherThread([&] {
        other = CsMutexLock(&second, nullptr, 0);
        CsMutexUnlock(&second);
    });
    EXPECT_EQ(other, CS_OK);

    EXPECT_EQ(CsMutexClose(&first), CS_OK);
    EXPECT_EQ(CsMutexClose(&second), CS_OK);
    // Gone with its last user: the next creation makes a new object.
    ASSERT_EQ(CsMutexCreate(&first, name.c_str(), true, false, &created), CS_OK);
    EXPECT_TRUE(created);
    CsMutexClose(&first);
}

// ---- other processes ----------------------------------------------------------------

TEST(CsSharedMutexProcessTest, ProcessThatDiedHoldingItLeavesItAbandoned) {
    const std::string name = UniqueName("die");
    CsMutex mutex;
    bool created = false;
    // This process creates the mutex first and keeps it open, so the object outlives the tool that
    // dies with it.
    ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, &created), CS_OK);
    EXPECT_TRUE(created);
    const intptr_t tool = StartTool({"die-holding", name});
    ASSERT_NE(tool, 0);
    // Waiting for the tool to end before locking makes sure its holder is already dead, and the
    // lock finds it abandoned instead of merely busy.
    ASSERT_EQ(WaitTool(tool), 0);

    MessageCapture capture;
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 10000), CS_OK);
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 1u);
    EXPECT_TRUE(capture.Contains(MSG_ABANDONED, name));
    EXPECT_EQ(mutex.held, 1u);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_OK);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 1u);
    CsMutexClose(&mutex);
}

TEST(CsSharedMutexProcessTest, OtherProcessHoldsItUntilItReleases) {
    const std::string name = UniqueName("hold");
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, nullptr), CS_OK);
    const intptr_t tool = StartTool({"hold-mutex", name, "1500"});
    ASSERT_NE(tool, 0);
    // Wait until the tool holds it.
    bool heldByTool = false;
    // CS_TIMEOUT on a zero wait means that the tool has the mutex. A probe that succeeds came too
    // early: it is undone at once, and the pause gives the tool its turn. 1000 rounds of 10 ms
    // bound the wait to about 10 seconds.
    for (int i = 0; i < 1000 && !heldByTool; ++i) {
        const CsResult probe = CsMutexLock(&mutex, nullptr, 0);
        if (probe == CS_TIMEOUT) {
            heldByTool = true;
        } else {
            ASSERT_EQ(probe, CS_OK);
            CsMutexUnlock(&mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(heldByTool);
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 50), CS_TIMEOUT);
    MessageCapture capture;
    EXPECT_EQ(CsMutexLock(&mutex, nullptr, 20000), CS_OK);
    // No warning means the tool unlocked the mutex properly and did not end while holding it.
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 0u);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    EXPECT_EQ(WaitTool(tool), 0);
    CsMutexClose(&mutex);
}

// Several processes create the same mutex at once and count under it: a lost
// count means two of them held "it" at the same time.
TEST(CsSharedMutexProcessTest, ProcessesCreatingAtOnceShareOneMutex) {
    // The name is passed to the tools but the mutex is not created here, so the race to create it
    // is left to them.
    const std::string name = UniqueName("count");
    char directory[260];
    ASSERT_EQ(CsGetTempPath(directory, sizeof directory), CS_OK);
    const std::string file = std::string(directory) + name + ".txt";
    const int processes = 4;
    const int times = 100;
    std::vector<intptr_t> tools;
    // All tools are started before the first is waited for; waiting inside this loop would run
    // them one after another and test nothing.
    for (int i = 0; i < processes; ++i) {
        tools.push_back(StartTool({"count-under-mutex", name, file, std::to_string(times)}));
        ASSERT_NE(tools.back(), 0);
    }
    for (intptr_t tool : tools)
        EXPECT_EQ(WaitTool(tool), 0);
    unsigned long count = 0;
    FILE* in = fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(fscanf(in, "%lu", &count), 1);
    fclose(in);
    remove(file.c_str());
    // 4 processes times 100 counts is 400. Two holders at once could read the same number and
    // write the same successor, leaving a smaller total.
    EXPECT_EQ(count, static_cast<unsigned long>(processes * times));
}

// ---- events -------------------------------------------------------------------------

TEST(CsEventTest, AutoAndManualReset) {
    CsEvent automatic;
    CsEvent manual;
    ASSERT_EQ(CsEventCreate(&automatic, false, true), CS_OK);
    ASSERT_EQ(CsEventCreate(&manual, true, false), CS_OK);
    EXPECT_EQ(CsEventCreate(&manual, true, false), CS_BUSY);

    // A successful wait on an auto-reset event uses up the signal, so the next wait times out
    // until the event is set again.
    EXPECT_EQ(CsEventWait(&automatic, nullptr, 0), CS_OK);   // initially set
    EXPECT_EQ(CsEventWait(&automatic, nullptr, 0), CS_TIMEOUT);
    EXPECT_EQ(CsEventSet(&automatic), CS_OK);
    EXPECT_EQ(CsEventWait(&automatic, nullptr, 20), CS_OK);
    EXPECT_EQ(CsEventWait(&automatic, nullptr, 20), CS_TIMEOUT);

    EXPECT_EQ(CsEventWait(&manual, nullptr, 0), CS_TIMEOUT);
    EXPECT_EQ(CsEventSet(&manual), CS_OK);
    EXPECT_EQ(CsEventWait(&manual, nullptr, 0), CS_OK);
    // A manual-reset event stays set through any number of waits. An infinite wait therefore
    // returns at once here, and only the reset below ends that state.
    EXPECT_EQ(CsEventWait(&manual, nullptr, CS_INFINITE), CS_OK);
    EXPECT_EQ(CsEventReset(&manual), CS_OK);
    EXPECT_EQ(CsEventWait(&manual, nullptr, 0), CS_TIMEOUT);

    EXPECT_EQ(CsEventClose(&automatic), CS_OK);
    EXPECT_EQ(CsEventClose(&manual), CS_OK);
    EXPECT_EQ(CsEventClose(&manual), CS_INVALID);
}

TEST(CsEventTest, WaitEndsWhenAnotherThreadSetsIt) {
    CsEvent event;
    ASSERT_EQ(CsEventCreate(&event, false, false), CS_OK);
    CsResult waited = 99;
    std::thread waiter([&] { waited = CsEventWait(&event, nullptr, CS_INFINITE); });
    // Gives the waiter time to block first. If it comes late the test still passes, since the
    // event keeps its signal until one wait takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CsEventSet(&event), CS_OK);
    waiter.join();
    EXPECT_EQ(waited, CS_OK);
    CsEventClose(&event);
}

TEST(CsEventTest, FailuresAreReported) {
    CsEvent none;
    MessageCapture capture;
    EXPECT_EQ(CsEventWait(&none, nullptr, 0), CS_INVALID);
    EXPECT_EQ(CsEventSet(&none), CS_INVALID);
    EXPECT_EQ(CsEventReset(&none), CS_INVALID);
    // Three calls fail but only two report: a wait on an event that was not created returns
    // CS_INVALID silently.
    ASSERT_EQ(capture.Messages().size(), 2u);
    EXPECT_EQ(capture.Messages()[0].text, "Failed to set event.");
    EXPECT_EQ(capture.Messages()[1].text, "Failed to reset event.");
    for (const MessageCapture::Entry& entry : capture.Messages()) {
        EXPECT_EQ(entry.id, static_cast<uint32_t>(MSG_INTERNAL));
        EXPECT_EQ(entry.level, static_cast<uint32_t>(LEVEL_ERROR));
    }
}

// ---- critical sections ----------------------------------------------------------------

TEST(CsCritSecTest, StateChecksAndRecursion) {
    CsCritSec cs;
    EXPECT_EQ(CsCritSecEnter(&cs), CS_INVALID);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_INVALID);
    CsCritSecDelete(&cs);   // not initialised: nothing happens
    ASSERT_EQ(CsCritSecInit(&cs), CS_OK);
    EXPECT_EQ(CsCritSecInit(&cs), CS_BUSY);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_INVALID);   // never entered
    EXPECT_EQ(CsCritSecEnter(&cs), CS_OK);
    EXPECT_EQ(CsCritSecEnter(&cs), CS_OK);
    // Unlike the mutex, a critical section can be entered again by its owner. Each entry is
    // counted and needs its own leave.
    EXPECT_EQ(cs.entries, 2u);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_OK);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_OK);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_INVALID);
    EXPECT_EQ(cs.entries, 0u);
    CsCritSecDelete(&cs);
    // Deleting puts the record back to its uninitialised state, so a later enter is refused.
    EXPECT_EQ(cs.initialised, 0u);
    EXPECT_EQ(CsCritSecEnter(&cs), CS_INVALID);
}

TEST(CsCritSecTest, ExcludesOtherThreadsAndRefusesTheirLeave) {
    CsCritSec cs;
    ASSERT_EQ(CsCritSecInit(&cs), CS_OK);
    ASSERT_EQ(CsCritSecEnter(&cs), CS_OK);
    std::atomic<bool> entered{false};
    CsResult foreignLeave = 99;
    std::thread other([&] {
        // Runs while the main thread is inside. Had this leave been accepted, the enter after it
        // would get through and set `entered` too early.
        foreignLeave = CsCritSecLeave(&cs);
        CsCritSecEnter(&cs);
        entered = true;
        CsCritSecLeave(&cs);
    });
    // Long enough for the other thread to reach its enter and block there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(cs.entries, 1u);
    EXPECT_EQ(CsCritSecLeave(&cs), CS_OK);
    other.join();
    // `foreignLeave` is a plain variable, so it is read only after the join.
    EXPECT_EQ(foreignLeave, CS_INVALID);
    EXPECT_TRUE(entered.load());
    CsCritSecDelete(&cs);
}

// ---- threads ---------------------------------------------------------------------------

uint32_t ReturnArgument(void* argument) {
    // Hands a small number back as the exit code; only the low 32 bits of the pointer value
    // survive.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

// State shared between a test and WaitForGo. It lives on the test's stack, so the test may not
// return while the thread still uses it.
struct BlockedThread {
    CsEvent go;
    CsEvent done;
    CsMutex mutex;     // held by the thread until it is let go
    std::atomic<bool> sawStop{false};
};

// Holds the mutex until `go` is set and never asks whether it should stop, which makes it the
// thread that cannot be terminated. `done` is set after the unlock, so whoever sees `done` finds
// the mutex already free.
uint32_t WaitForGo(void* argument) {
    auto* state = static_cast<BlockedThread*>(argument);
    CsMutexLock(&state->mutex, nullptr, CS_INFINITE);
    CsEventWait(&state->go, nullptr, CS_INFINITE);
    CsMutexUnlock(&state->mutex);
    CsEventSet(&state->done);
    return 5;
}

// Gives the thread function a way to its own CsThread record, where the stop request is looked up.
struct StoppableThread {
    CsThread* thread;
};

uint32_t RunUntilStopped(void* argument) {
    auto* state = static_cast<StoppableThread*>(argument);
    // Stopping is cooperative: the loop checks about every millisecond, so a terminate call is
    // answered quickly.
    while (!CsThreadStopRequested(state->thread))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 77;
}

TEST(CsThreadTest, WaitGivesTheExitCodeAndReleasesTheRecord) {
    CsThread thread;
    ASSERT_EQ(CsThreadCreate(&thread, false, ReturnArgument, reinterpret_cast<void*>(uintptr_t{42})), CS_OK);
    EXPECT_EQ(thread.joinable, 1u);
    // The record stays taken until it has been waited for, even if the short thread function has
    // already returned.
    EXPECT_EQ(CsThreadCreate(&thread, false, ReturnArgument, nullptr), CS_BUSY);
    uint32_t code = 0;
    EXPECT_EQ(CsThreadWait(&thread, nullptr, 10000, &code), CS_OK);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(thread.joinable, 0u);
    EXPECT_EQ(thread.handle, nullptr);
    EXPECT_EQ(CsThreadWait(&thread, nullptr, 0, &code), CS_INVALID);
    // The record may start the next thread.
    ASSERT_EQ(CsThreadCreate(&thread, false, ReturnArgument, reinterpret_cast<void*>(uintptr_t{7})), CS_OK);
    EXPECT_EQ(CsThreadWait(&thread, nullptr, CS_INFINITE, &code), CS_OK);
    EXPECT_EQ(code, 7u);
}

TEST(CsThreadTest, WaitTimesOutWhileTheThreadRuns) {
    BlockedThread state;
    ASSERT_EQ(CsEventCreate(&state.go, true, false), CS_OK);
    ASSERT_EQ(CsEventCreate(&state.done, true, false), CS_OK);
    ASSERT_EQ(CsMutexCreate(&state.mutex, nullptr, false, false, nullptr), CS_OK);
    CsThread thread;
    ASSERT_EQ(CsThreadCreate(&thread, false, WaitForGo, &state), CS_OK);
    uint32_t code = 0;
    // A timeout leaves the record joinable, so the same thread can be waited for again.
    EXPECT_EQ(CsThreadWait(&thread, nullptr, 20, &code), CS_TIMEOUT);
    EXPECT_EQ(thread.joinable, 1u);
    CsEventSet(&state.go);
    EXPECT_EQ(CsThreadWait(&thread, nullptr, 10000, &code), CS_OK);
    EXPECT_EQ(code, 5u);
    CsEventClose(&state.go);
    CsEventClose(&state.done);
    CsMutexClose(&state.mutex);
}

TEST(CsThreadTest, DetachedThreadIsNotJoinable) {
    CsEvent done;
    ASSERT_EQ(CsEventCreate(&done, true, false), CS_OK);
    CsThread thread;
    // The lambda captures nothing and gets the event through its argument, as a plain thread
    // function does.
    ASSERT_EQ(CsThreadCreate(&thread, true,
                             [](void* argument) -> uint32_t {
                                 CsEventSet(static_cast<CsEvent*>(argument));
                                 return 0;
                             },
                             &done),
              CS_OK);
    EXPECT_EQ(thread.joinable, 0u);
    EXPECT_EQ(thread.handle, nullptr);
    EXPECT_EQ(CsThreadWait(&thread, nullptr, 0, nullptr), CS_INVALID);
    EXPECT_EQ(CsThreadTerminate(&thread), CS_INVALID);
    // A detached thread leaves no handle to wait for, so the event is the only sign that it has
    // run.
    EXPECT_EQ(CsEventWait(&done, nullptr, 10000), CS_OK);
    CsEventClose(&done);
}

TEST(CsThreadTest, TerminateAsksTheThreadToStop) {
    CsThread thread;
    StoppableThread state{&thread};
    ASSERT_EQ(CsThreadCreate(&thread, false, RunUntilStopped, &state), CS_OK);
    EXPECT_FALSE(CsThreadStopRequested(&thread));
    MessageCapture capture;
    // CS_OK without a message means the thread saw the request and ended in time. The record is
    // then released just as after a wait.
    EXPECT_EQ(CsThreadTerminate(&thread), CS_OK);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(thread.joinable, 0u);
    EXPECT_EQ(thread.handle, nullptr);
}

// A thread that does not stop is given up, never killed: the lock it holds is
// released when it ends by itself.
TEST(CsThreadTest, TerminateGivesUpAThreadThatDoesNotStop) {
    BlockedThread state;
    ASSERT_EQ(CsEventCreate(&state.go, true, false), CS_OK);
    ASSERT_EQ(CsEventCreate(&state.done, true, false), CS_OK);
    ASSERT_EQ(CsMutexCreate(&state.mutex, nullptr, false, false, nullptr), CS_OK);
    CsThread thread;
    ASSERT_EQ(CsThreadCreate(&thread, false, WaitForGo, &state), CS_OK);
    // Wait until the thread holds its mutex.
    while (CsMutexLock(&state.mutex, nullptr, 0) == CS_OK) {
        CsMutexUnlock(&state.mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This wait time is a global setting. It is cut to 100 ms to keep the test short and set to
    // 60000 right after the one call that needs it.
    CsSetThreadTerminateWaitForTesting(100);
    MessageCapture capture;
    EXPECT_EQ(CsThreadTerminate(&thread), CS_SYSCALL);
    CsSetThreadTerminateWaitForTesting(60000);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Messages()[0].id, static_cast<uint32_t>(MSG_INTERNAL));
    EXPECT_EQ(capture.Messages()[0].level, static_cast<uint32_t>(LEVEL_ERROR));
    EXPECT_EQ(capture.Messages()[0].text, "Failed to terminate thread.");
    EXPECT_EQ(thread.joinable, 0u);
    EXPECT_EQ(thread.handle, nullptr);
    // The stop request outlives the giving up, so a thread that checks late would still see it.
    EXPECT_TRUE(CsThreadStopRequested(&thread));

    CsEventSet(&state.go);
    EXPECT_EQ(CsEventWait(&state.done, nullptr, 10000), CS_OK);
    // The lock comes without an abandoned warning, which shows that the thread ran on and unlocked
    // the mutex itself.
    EXPECT_EQ(CsMutexLock(&state.mutex, nullptr, 10000), CS_OK);
    EXPECT_EQ(capture.Count(MSG_ABANDONED), 0u);
    CsMutexUnlock(&state.mutex);
    // Let the given-up thread finish its own clean-up before the records go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CsEventClose(&state.go);
    CsEventClose(&state.done);
    CsMutexClose(&state.mutex);
}

TEST(CsThreadTest, PriorityAndThreadIds) {
    CsResult tooHigh = 99;
    CsResult above = 99;
    uint32_t otherId = 0;
    // The calls run on a thread that ends right away, so a changed priority does not stay with the
    // test thread. 101 is refused and 60 accepted.
    OnOtherThread([&] {
        tooHigh = CsThreadSetPriority(nullptr, 101);
        above = CsThreadSetPriority(nullptr, 60);
        otherId = CsGetCurrentThreadId();
    });
    EXPECT_EQ(tooHigh, CS_INVALID);
    EXPECT_EQ(above, CS_OK);
    const uint32_t self = CsGetCurrentThreadId();
    EXPECT_TRUE(CsThreadIdEqual(self, CsGetCurrentThreadId()));
    // The test thread was alive all the time the other one ran, so the two ids cannot be the same.
    EXPECT_FALSE(CsThreadIdEqual(self, otherId));
}

TEST(CsMemoryTest, VirtualAllocIsZeroedAndPageAligned) {
    // 12289 bytes reach one byte into a fourth page, so a size rounded down to whole pages would
    // be too small.
    auto* block = static_cast<unsigned char*>(CsVirtualAlloc(3 * 4096 + 1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // Steps of 1024 end exactly at index 12288, the last byte, so the extra page is sampled too.
    for (size_t i = 0; i < 3 * 4096 + 1; i += 1024)
        EXPECT_EQ(block[i], 0);
    // Writing the whole range proves that it is usable up to the last byte.
    memset(block, 1, 3 * 4096 + 1);
    CsVirtualFree(block, 3 * 4096 + 1);
    EXPECT_EQ(CsVirtualAlloc(0), nullptr);
}

}  // namespace
