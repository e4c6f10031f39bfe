#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/temp_file.h"
#include "support/scratch.h"

namespace {

// In a shared folder the file must be the user's alone, and a plain file.
TEST(TempFilePosix, TheFileIsPrivateAndPlain) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const mode_t old = umask(0);
    TempFile store(TempFile::kVariableRecords);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir.path().c_str(), "TMP"), kSuccess);
    umask(old);
    struct stat status;
    ASSERT_EQ(lstat(store.Name(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// The file stays open: replacing the name by a link to another file between two
// uses does not make the store write into that other file.
TEST(TempFilePosix, ANameSwappedForALinkIsNotFollowed) {
    ScratchDir dir;
    const std::string victim = dir.File("victim");
    ASSERT_TRUE(WriteWholeFile(victim, "keep me"));
    TempFile store(TempFile::kVariableRecords);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir.path().c_str(), "TMP"), kSuccess);
    const std::string name = store.Name();
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    uint32_t offset = 0;
    ASSERT_EQ(store.AllocVariableRecord(&offset, 6), kSuccess);
    ASSERT_EQ(store.WriteVariableRecord(offset, 6, "attack"), kSuccess);
    char back[6];
    ASSERT_EQ(store.ReadVariableRecord(offset, 6, back), kSuccess);
    EXPECT_EQ(std::string(back, 6), "attack");
    EXPECT_EQ(ReadWholeFile(victim), "keep me");
}

}  // namespace
