// The host walk on Linux: links are never followed, FIFOs and devices never
// taken, names that hold a separator never joined; the source store is a
// private file of the temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/message_capture.h"
#include "volume/host_walk.h"
#include "volume_fixture.h"

namespace {

class HostWalkTest : public VolumeTest {
protected:
    void SetUp() override { Make(14, FS_ALL); }
};

TEST_F(HostWalkTest, ReportsKindsWithoutFollowingLinks) {
    MakeFile("tree/file.txt", "f");
    MakeFolder("tree/dir");
    ASSERT_EQ(symlink(Host("tree").c_str(), Host("tree/loop").c_str()), 0);
    ASSERT_EQ(mkfifo(Host("tree/fifo").c_str(), 0600), 0);
    HostDirWalk walk;
    ASSERT_EQ(HostWalkOpen(&walk, HostName(Host("tree")).c_str()), 0u);
    HostDirWalkScope scope(&walk);
    std::map<std::string, uint32_t> kinds;
    HostFindData data;
    uint32_t kind = 0;
    while (HostWalkNext(&walk, &data, &kind) == 0) {
        EXPECT_EQ(data.codePage, HOST_NAMES_UTF8);
        kinds[data.name] = kind;
    }
    EXPECT_EQ(kinds, (std::map<std::string, uint32_t>{{"file.txt", HOST_OBJECT_FILE},
                                                       {"dir", HOST_OBJECT_DIRECTORY},
                                                       {"loop", HOST_OBJECT_OTHER},
                                                       {"fifo", HOST_OBJECT_OTHER}}));
}

TEST_F(HostWalkTest, TreeWithLinksFifosAndSeparatorsAddsOnlyItsOwnFilesAndFolders) {
    MakeFile("secret.txt", "outside the tree");
    MakeFile("tree/normal.txt", "inside");
    MakeFile("tree/sub/inner.txt", "inner");
    ASSERT_EQ(symlink(Host("tree").c_str(), Host("tree/sub/loop").c_str()), 0);           // a loop
    ASSERT_EQ(symlink(Host("secret.txt").c_str(), Host("tree/outside.txt").c_str()), 0);   // out of the tree
    ASSERT_EQ(symlink("../../secret.txt", Host("tree/sub/relative").c_str()), 0);
    ASSERT_EQ(mkfifo(Host("tree/fifo").c_str(), 0600), 0);
    // Names that hold the other target's separator: joined with "\" and read
    // back as a path they would climb out of the tree.
    MakeFile("tree/a\\b.txt", "backslash");
    MakeFile("tree/..\\..\\escape.txt", "climber");

    MessageCapture capture;
    ASSERT_EQ(AddDir("tree"), kSuccess);
    EXPECT_EQ(Names(u"\\tree"), (std::set<std::u16string>{u"normal.txt", u"sub"}));
    EXPECT_EQ(Names(u"\\tree\\sub"), (std::set<std::u16string>{u"inner.txt"}));
    // One warning per object left out.
    size_t skipped = 0;
    for (const MessageCapture::Entry& entry : capture.Messages())
        skipped += entry.text.find("Source object skipped") != std::string::npos;
    EXPECT_EQ(skipped, 6u);
}

TEST_F(HostWalkTest, NamedSourcesMustBeFilesOrFolders) {
    MakeFile("target.txt", "t");
    ASSERT_EQ(symlink(Host("target.txt").c_str(), Host("link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0600), 0);
    MessageCapture capture;
    EXPECT_EQ(AddFile("fifo"), kAccessDenied);
    EXPECT_EQ(capture.Count(1259), 1u);
    EXPECT_EQ(volume->AddFileSub(nullptr, "/dev/null", u"\\", nullptr, 0, 0, 0), kAccessDenied);
    // A link the application names itself is followed to its file.
    ASSERT_EQ(AddFile("link.txt"), kSuccess);
    EXPECT_EQ(SizeOf(u"\\link.txt"), 1u);
}

TEST_F(HostWalkTest, SourceStoreIsPrivateToTheUser) {
    MakeFile("f.txt", "x");
    ASSERT_EQ(AddFile("f.txt"), kSuccess);
    const char* name = volume->SourceStore().Name();
    ASSERT_NE(name, nullptr);
    const std::string expected = Host("tmp/TVK");
    EXPECT_EQ(std::string(name).compare(0, expected.size(), expected), 0) << name;
    struct stat status;
    ASSERT_EQ(lstat(name, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, getuid());
}

}  // namespace
