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
#include <string>
#include <thread>
#include <vector>

#include "base/cs.h"
#include "support/process.h"

namespace {

std::string ShmPath(const std::string& name) {
    return "/dev/shm/qnapi." + std::to_string(geteuid()) + "." + name;
}

std::string TestName(const char* what) {
    return std::string("qntest.") + what + "." + std::to_string(getpid());
}

TEST(CsPosixTest, ReportsASupportedWorkstation) {
    EXPECT_EQ(CsGetVersionFlags(), static_cast<uint32_t>(CS_VER_WIN7));
    EXPECT_EQ(CsGetSecurityAttributes(), nullptr);
    EXPECT_EQ(CsInit(), CS_OK);   // a second run keeps the first result
}

TEST(CsPosixTest, SharedMutexLivesInPrivateSharedMemoryUntilItsLastClose) {
    const std::string name = TestName("shm");
    CsMutex first;
    CsMutex second;
    ASSERT_EQ(CsMutexCreate(&first, name.c_str(), true, false, nullptr), CS_OK);
    struct stat st{};
    ASSERT_EQ(stat(ShmPath(name).c_str(), &st), 0) << ShmPath(name);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(CsMutexCreate(&second, name.c_str(), true, false, nullptr), CS_OK);
    CsMutexClose(&first);
    EXPECT_TRUE(FileExists(ShmPath(name)));
    CsMutexClose(&second);
    EXPECT_FALSE(FileExists(ShmPath(name)));
}

TEST(CsPosixTest, SharedMutexNamesAreEscaped) {
    const std::string name = TestName("a/b c");
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, nullptr), CS_OK);
    EXPECT_STREQ(mutex.name, name.c_str());
    EXPECT_TRUE(FileExists(ShmPath(TestName("a%2Fb%20c"))));
    CsMutexClose(&mutex);
}

// A creator that died before it finished leaves an object nobody holds.
TEST(CsPosixTest, HalfMadeSharedObjectIsReplaced) {
    for (off_t size : {off_t{0}, off_t{4096}}) {
        const std::string name = TestName("stale") + "." + std::to_string(size);
        const std::string shmName = "/qnapi." + std::to_string(geteuid()) + "." + name;
        const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        CsMutex mutex;
        bool created = false;
        ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, &created), CS_OK) << size;
        EXPECT_TRUE(created);
        EXPECT_EQ(CsMutexLock(&mutex, nullptr, 0), CS_OK);
        EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
        CsMutexClose(&mutex);
        EXPECT_FALSE(FileExists(ShmPath(name)));
    }
}

TEST(CsPosixTest, PrioritySetsTheThreadsNiceValue) {
    int below = 99;
    int lowest = 99;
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
    EXPECT_TRUE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))));
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))));
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<void*>(static_cast<intptr_t>(-1))));
    EXPECT_TRUE(CsIsWindowOfThisProcess(reinterpret_cast<void*>(static_cast<intptr_t>(0x1234))));
    EXPECT_EQ(CsPumpMessage(reinterpret_cast<void*>(static_cast<intptr_t>(0x1234))), 0);
}

}  // namespace
