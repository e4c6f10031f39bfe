/*
 * Exercises mutexes, thread priority and handle checks of base/cs.h on a POSIX system, mostly by
 * looking at the file that stands behind a shared mutex. The fixture points XDG_RUNTIME_DIR at a
 * scratch folder, so a test can plant something at the mutex's place, create the mutex through the
 * API and then inspect folder and object directly. Locking and closing follow, because the object
 * has to vanish with its last user. Cases that need a second user run as root only, and one of
 * them forks a child that gives up root. Environment variables are process-wide state, so whoever
 * changes one puts it back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/cs.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

// The process id keeps test processes that run at the same time from sharing an object, for
// example "qntest.file.1234". A forked child has another id, so a name meant for both must be
// built before the fork.
std::string TestName(const char* what) {
    return std::string("qntest.") + what + "." + std::to_string(getpid());
}

TEST(CsPosixTest, ReportsASupportedWorkstation) {
    EXPECT_EQ(CsGetVersionFlags(), static_cast<uint32_t>(CS_VER_WIN7));
    EXPECT_EQ(CsGetSecurityAttributes(), nullptr);
    EXPECT_EQ(CsInit(), CS_OK);   // a second run keeps the first result
}

// Named objects of these tests live in a runtime folder of their own.
class SharedObjectFolderTest : public ::testing::Test {
protected:
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // not survive a change of the environment. The flag tells an unset variable from an empty one,
    // which both leave saved_ empty.
    void SetUp() override {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        saved_ = runtime != nullptr ? runtime : "";
        hadRuntime_ = runtime != nullptr;
        SetEnvironment("XDG_RUNTIME_DIR", runtime_.path().c_str());
    }
    // Passes nullptr for a variable that was not set at the start, so that it does not come back
    // as an empty one.
    void TearDown() override { SetEnvironment("XDG_RUNTIME_DIR", hadRuntime_ ? saved_.c_str() : nullptr); }

    // Gives the path and creates nothing: the folder is missing until a mutex or a test makes it.
    std::string Folder() const { return runtime_.File("tarvo-quillon"); }
    // The name goes into the path as it is, so for a name with characters that get escaped the
    // caller passes the escaped form.
    std::string ObjectPath(const std::string& name) const { return Folder() + "/mutex." + name; }

    ScratchDir runtime_;

private:
    std::string saved_;
    bool hadRuntime_ = false;
};

// The object and its folder are the user's own and closed to everyone else.
void ExpectPrivate(const std::string& folder, const std::string& object) {
    // lstat does not follow links, so a symbolic link left at either place fails the type check
    // even if it leads to a proper folder or file. A failed ASSERT leaves this helper but not the
    // calling test, which runs on.
    struct stat st{};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(object.c_str(), &st), 0) << object;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The mode is set by chmod after the write, since the umask cuts the mode of a newly created file:
// with umask 022 a requested 0666 would end up as 0644.
bool WriteMode(const std::string& path, const std::string& data, mode_t mode) {
    return WriteWholeFile(path, data) && chmod(path.c_str(), mode) == 0;
}

constexpr uid_t kOtherUser = 65534;   // nobody

TEST_F(SharedObjectFolderTest, SharedMutexLivesInAPrivateFolderUntilItsLastClose) {
    const std::string name = TestName("file");
    CsMutex first;
    CsMutex second;
    bool created = false;
    ASSERT_EQ(CsMutexCreate(&first, name.c_str(), true, false, &created), CS_OK);
    EXPECT_TRUE(created);
    ExpectPrivate(Folder(), ObjectPath(name));
    ASSERT_EQ(CsMutexCreate(&second, name.c_str(), true, false, &created), CS_OK);
    EXPECT_FALSE(created);
    // The creator closes first and the file must stay, so the object's life hangs on its last user
    // and not on who made it.
    CsMutexClose(&first);
    EXPECT_TRUE(FileExists(ObjectPath(name)));
    CsMutexClose(&second);
    EXPECT_FALSE(FileExists(ObjectPath(name)));
}

TEST_F(SharedObjectFolderTest, SharedMutexNamesAreEscaped) {
    // The slash would otherwise split the file name into a folder and a file. On disk "a/b c"
    // becomes "a%2Fb%20c", while the dots stay and mutex.name keeps the unescaped text.
    const std::string name = TestName("a/b c");
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, nullptr), CS_OK);
    EXPECT_STREQ(mutex.name, name.c_str());
    EXPECT_TRUE(FileExists(ObjectPath(TestName("a%2Fb%20c"))));
    CsMutexClose(&mutex);
}

// Whatever stands at the folder's or the object's place and is not the user's
// own private mutex (left over, spoilt, planted) is rebuilt; it never stops
// the mutex from being made.
TEST_F(SharedObjectFolderTest, WhateverStandsInTheWayIsRebuilt) {
    // Lies outside the runtime folder and is the target of the planted links; its victim file
    // shows whether a rebuild wrote or deleted through a link.
    ScratchDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        // A std::function and not a plain function pointer, because the link cases capture victim
        // and elsewhere. It returns false if the obstacle could not be set up, which ends the
        // test.
        std::function<bool(const std::string& folder, const std::string& object)> plant;
    };
    // Each entry starts from a missing folder: its mkdir, symlink or file takes the folder's place
    // itself. The rmdir at the end of the loop restores that state for the next one.
    const Case cases[] = {
        {"an empty left-over", false, [](auto& f, auto& o) { return mkdir(f.c_str(), 0700) == 0 && WriteMode(o, "", 0600); }},
        {"a left-over of garbage", false,
         [](auto& f, auto& o) { return mkdir(f.c_str(), 0700) == 0 && WriteMode(o, std::string(4096, '\xA5'), 0600); }},
        {"an object open to others", false,
         [](auto& f, auto& o) { return mkdir(f.c_str(), 0700) == 0 && WriteMode(o, std::string(4096, 0), 0666); }},
        {"an object of another user", true,
         [](auto& f, auto& o) {
             // Here the folder stays the caller's own and the object alone changes hands.
             return mkdir(f.c_str(), 0700) == 0 && WriteMode(o, std::string(4096, 0), 0600) &&
                    chown(o.c_str(), kOtherUser, kOtherUser) == 0;
         }},
        {"a link to the user's file", false,
         [&](auto& f, auto& o) { return mkdir(f.c_str(), 0700) == 0 && symlink(victim.c_str(), o.c_str()) == 0; }},
        {"a folder with entries", false,
         [](auto& f, auto& o) {
             // A folder that has an entry can be removed neither by unlink nor by a plain rmdir,
             // so clearing it has to deal with the entry first.
             return mkdir(f.c_str(), 0700) == 0 && mkdir(o.c_str(), 0700) == 0 && WriteWholeFile(o + "/x", "x");
         }},
        {"a folder open to others", false,
         [](auto& f, auto& /*o*/) { return mkdir(f.c_str(), 0700) == 0 && chmod(f.c_str(), 0777) == 0; }},
        {"a folder of another user", true,
         [](auto& f, auto& o) {
             // Folder and object both go to the other user, so neither may be taken over.
             return mkdir(f.c_str(), 0777) == 0 && WriteMode(o, std::string(4096, 0), 0600) &&
                    chown(o.c_str(), kOtherUser, kOtherUser) == 0 && chown(f.c_str(), kOtherUser, kOtherUser) == 0;
         }},
        {"a link in place of the folder", false,
         [&](auto& f, auto&) { return symlink(elsewhere.path().c_str(), f.c_str()) == 0; }},
        {"a file in place of the folder", false, [](auto& f, auto&) { return WriteMode(f, "x", 0600); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;   // another user's files can be made by root only
        // The running number gives each case a name of its own, such as "qntest.planted.1234.0",
        // so no case meets the object of an earlier one.
        const std::string name = TestName("planted") + "." + std::to_string(index++);
        ASSERT_TRUE(WriteWholeFile(victim, "kept"));
        ASSERT_TRUE(c.plant(Folder(), ObjectPath(name))) << c.what;
        CsMutex mutex;
        bool created = false;
        ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, &created), CS_OK) << c.what;
        // True means that the planted object was not taken for an existing mutex and joined.
        EXPECT_TRUE(created) << c.what;
        ExpectPrivate(Folder(), ObjectPath(name));
        // With a wait of 0 a lock state taken over from the planted bytes shows up as a failure
        // and not as a hang.
        EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_OK) << c.what;
        EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK) << c.what;
        CsMutexClose(&mutex);
        EXPECT_FALSE(PathExists(ObjectPath(name))) << c.what;
        EXPECT_EQ(ReadWholeFile(victim), "kept") << c.what;
        // Matters for the link in place of the folder: no object may be left in the folder the
        // link led to.
        EXPECT_FALSE(PathExists(elsewhere.File("mutex." + name))) << c.what;
        // rmdir takes an empty folder only, so this also proves that the rebuild left nothing else
        // behind.
        ASSERT_EQ(rmdir(Folder().c_str()), 0) << c.what;
    }
}

// An unprivileged user cannot open or list what another user left in the way
// (a file closed to it in its own folder, a closed folder in its runtime
// folder): those are cleared away all the same. Root plays the other user.
TEST_F(SharedObjectFolderTest, WhatAnUnprivilegedUserCannotOpenIsClearedAway) {
    if (geteuid() != 0)
        return;   // only root can make another user's files and become that user
    // The child runs as this user and needs the right to create and remove entries in the runtime
    // folder.
    ASSERT_EQ(chown(runtime_.path().c_str(), kOtherUser, kOtherUser), 0);
    const std::string name = TestName("closed");
    struct Case {
        const char* what;
        std::function<bool()> plant;
    };
    // In the first case the user owns the folder but root owns the file, so the user may delete it
    // without being able to open it. In the second root owns the folder with mode 0700, so the
    // user cannot look inside, though the folder above is the user's.
    const Case cases[] = {
        {"a file closed to the user",
         [&] {
             return mkdir(Folder().c_str(), 0700) == 0 && chown(Folder().c_str(), kOtherUser, kOtherUser) == 0 &&
                    WriteMode(ObjectPath(name), std::string(4096, 0), 0600);
         }},
        {"a folder closed to the user",
         [&] { return mkdir(Folder().c_str(), 0700) == 0 && WriteMode(ObjectPath(name), "x", 0600); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.plant()) << c.what;
        // Giving up root cannot be undone, so it happens in a child. Test assertions there would
        // not reach the parent, so the outcome travels as exit code: 1 for a failed create, 2 for
        // a failed lock or unlock, 3 for a failed change of user. _exit skips destructors and
        // TearDown, which stay with the parent.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the user id is dropped, the process has no right to
            // change its group.
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(3);
            CsMutex mutex;
            if (CsMutexCreate(&mutex, name.c_str(), true, false, nullptr) != CS_OK)
                _exit(1);
            const bool locked = CsMutexLock(&mutex, nullptr, 0) == CS_OK && CsMutexUnlock(&mutex) == CS_OK;
            CsMutexClose(&mutex);
            _exit(locked ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The status printed is the raw wait status, so exit code 2 appears as 512.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
        // The star stands outside the quotes so that the shell expands it. The runtime folder
        // itself stays, with the owner set above, and the next case can make its folder anew.
        const std::string clear = "rm -rf '" + runtime_.path() + "'/*";
        ASSERT_EQ(system(clear.c_str()), 0);
    }
}

// Spoilt while a process uses it: that process keeps its mutex, a new one is made for later users.
TEST_F(SharedObjectFolderTest, AnObjectSpoiltInUseIsReplacedForLaterUsers) {
    const std::string name = TestName("spoilt");
    CsMutex first;
    ASSERT_EQ(CsMutexCreate(&first, name.c_str(), true, false, nullptr), CS_OK);
    {
        // Opened without O_TRUNC, so just the first 8 bytes change while the file keeps its size
        // and the first mutex goes on using it.
        const int fd = open(ObjectPath(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const uint32_t garbage[2] = {0xDEADBEEFu, 0xDEADBEEFu};
        ASSERT_EQ(pwrite(fd, garbage, sizeof garbage, 0), static_cast<ssize_t>(sizeof garbage));
        close(fd);
    }
    CsMutex second;
    bool created = false;
    ASSERT_EQ(CsMutexCreate(&second, name.c_str(), true, false, &created), CS_OK);
    // The second mutex is a new object under the same name, and so its lock below does not depend
    // on the state of the first.
    EXPECT_TRUE(created);
    ExpectPrivate(Folder(), ObjectPath(name));
    EXPECT_EQ(CsMutexLock(&second, nullptr, 0), CS_OK);
    EXPECT_EQ(CsMutexUnlock(&second), CS_OK);
    CsMutexClose(&first);   // the spoilt one: leaves the new name alone
    EXPECT_TRUE(FileExists(ObjectPath(name)));
    CsMutexClose(&second);
    EXPECT_FALSE(FileExists(ObjectPath(name)));
}

// A runtime folder others can write is no place for the user's objects: they go beside the settings store.
TEST_F(SharedObjectFolderTest, ARuntimeFolderOpenToOthersIsPassedOver) {
    ScratchDir settings;
    const char* savedSettings = getenv("QN_SETTINGS_DIR");
    // Copied for the same reason as in the fixture: the variable is changed before the old value
    // is needed again.
    const std::string saved = savedSettings != nullptr ? savedSettings : "";
    SetEnvironment("QN_SETTINGS_DIR", settings.path().c_str());
    // Mode 01777 is that of a shared temporary folder. The sticky bit does not make it acceptable,
    // since others can still create entries in it.
    ASSERT_EQ(chmod(runtime_.path().c_str(), 01777), 0);
    const std::string name = TestName("open");
    CsMutex mutex;
    // An EXPECT and not an ASSERT, so that a failure still reaches the line that restores
    // QN_SETTINGS_DIR.
    EXPECT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, nullptr), CS_OK);
    EXPECT_FALSE(PathExists(Folder()));
    ExpectPrivate(settings.File("objects"), settings.File("objects/mutex." + name));
    CsMutexClose(&mutex);
    SetEnvironment("QN_SETTINGS_DIR", savedSettings != nullptr ? saved.c_str() : nullptr);
}

TEST(CsPosixTest, PrioritySetsTheThreadsNiceValue) {
    // Nice values end at 19, so a 99 in the final checks means that the thread never stored a
    // result.
    int below = 99;
    int lowest = 99;
    // A thread of its own takes the changes, since a raised nice value may not be lowered again
    // without privilege and would stay with the test runner. Linux keeps the nice value per
    // thread, hence the thread id for getpriority.
    std::thread thread([&] {
        const auto self = static_cast<id_t>(syscall(SYS_gettid));
        EXPECT_EQ(CsThreadSetPriority(nullptr, 10), CS_OK);
        below = getpriority(PRIO_PROCESS, self);
        EXPECT_EQ(CsThreadSetPriority(nullptr, 0), CS_OK);
        lowest = getpriority(PRIO_PROCESS, self);
        // Raising back may be refused without privilege: still no failure.
        EXPECT_EQ(CsThreadSetPriority(nullptr, 100), CS_OK);
    });
    thread.join();
    EXPECT_EQ(below, 5);
    EXPECT_EQ(lowest, 10);
}

TEST(CsPosixTest, HandlesAreFileDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The descriptor number itself is carried in the pointer; it is no address and must not be
    // dereferenced.
    EXPECT_TRUE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))));
    close(fds[0]);
    close(fds[1]);
    // Nothing opens a descriptor after the two closes, so the number cannot have been given out
    // again.
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))));
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(-1))));
    // A made-up window value counts as belonging to this process, and pumping for it reports no
    // message.
    EXPECT_TRUE(CsIsWindowOfThisProcess(reinterpret_cast<void*>(static_cast<intptr_t>(0x1234))));
    EXPECT_EQ(CsPumpMessage(reinterpret_cast<void*>(static_cast<intptr_t>(0x1234))), 0);
}

}  // namespace
