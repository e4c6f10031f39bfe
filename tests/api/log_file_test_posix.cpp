// The log file lies beside the executable, often in a folder others can write:
// it must never be a way to write through a planted link or to expose entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log_file.h"
#include "support/scratch.h"

namespace {

TEST(LogFilePosix, ANewLogIsPrivateToItsUser) {
    ScratchDir dir;
    const std::string path = dir.File("QNAPI32.LOG");
    const mode_t old = umask(0);
    const bool appended = LogFileAppend(path.c_str(), nullptr, "entry\r\n", 7);
    umask(old);
    ASSERT_TRUE(appended);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadWholeFile(path), "entry\r\n");
}

TEST(LogFilePosix, ALinkInPlaceOfTheLogIsNotFollowed) {
    ScratchDir dir;
    const std::string target = dir.File("victim");
    const std::string path = dir.File("QNAPI32.LOG");
    ASSERT_TRUE(WriteWholeFile(target, "kept"));
    const std::string missing = dir.File("missing");
    // A link to an existing file and a dangling one (which would create its target).
    for (const std::string& to : {target, missing}) {
        unlink(path.c_str());
        ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
        EXPECT_FALSE(LogFileAppend(path.c_str(), "\xEF\xBB\xBF", "entry\r\n", 7)) << to;
    }
    EXPECT_EQ(ReadWholeFile(target), "kept");
    EXPECT_FALSE(PathExists(missing));
}

}  // namespace
