// Another user of the machine can make files in any world-writable place: none
// of them may stop the library in this user's processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/api_frame.h"
#include "base/library.h"
#include "qnapi32.h"
#include "support/scratch.h"

namespace {

constexpr uid_t kOtherUser = 65534;   // nobody

// A file of another user (as far as this user may make one) that no mutex reader accepts.
bool PlantForeign(const std::string& path) {
    std::string garbage(4096, '\0');
    garbage[0] = 1;   // looks made, with a mutex of no known size
    if (!WriteWholeFile(path, garbage) || chmod(path.c_str(), 0666) != 0)
        return false;
    if (geteuid() == 0 && chown(path.c_str(), kOtherUser, kOtherUser) != 0)
        return false;
    return true;
}

TEST(ApiMutexPosix, ObjectsPlantedBeforeTheFirstCallNeverStopTheLibrary) {
    ScratchDir runtime;
    const char* savedRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string saved = savedRuntime != nullptr ? savedRuntime : "";
    const std::string name = GetApiMutexName();
    // Where a shared name would be looked for in memory open to all, and in the user's own folder.
    const std::string shm = "/dev/shm/qnapi." + std::to_string(geteuid()) + "." + name;
    const std::string folder = runtime.File("tarvo-quillon");

    LibShutdown();
    SetEnvironment("XDG_RUNTIME_DIR", runtime.path().c_str());
    const bool planted = PlantForeign(shm) && mkdir(folder.c_str(), 0777) == 0 && PlantForeign(folder + "/mutex." + name);
    const bool started = LibStartup();
    uint32_t status = MXRC_INTERNAL;
    mxModuleInfo info;
    const bool answered = MxGetModuleInfo(nullptr, &status, &info);
    LibShutdown();
    unlink(shm.c_str());
    SetEnvironment("XDG_RUNTIME_DIR", savedRuntime != nullptr ? saved.c_str() : nullptr);
    ASSERT_TRUE(LibStartup());

    ASSERT_TRUE(planted);
    EXPECT_TRUE(started);
    EXPECT_TRUE(answered);
    EXPECT_EQ(status, MXRC_SUCCESS);
}

}  // namespace
