// What only Linux shows of the file library: permissions of new files, descriptors
// that are not inherited, and temporary files that follow no link.
#include "platform/filelib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Each test works in a fresh directory of its own, so no test finds files that another one left.
class FileModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be an array
        // that can be written.
        char pattern[] = "/tmp/qn-modes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir removes only an empty directory. A test that creates a file under a name not listed
    // here has to delete it itself.
    void TearDown() override {
        for (const char* name : {"plain", "temp", "target", "link", "new"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process.
    static mode_t Umask() {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
    }

    std::string dir_;
};

TEST_F(FileModesTest, NewFilesAreOwnerWritableAndTemporaryOnesPrivate) {
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFileEx(&file, Path("plain").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    intptr_t fd = -1;
    ASSERT_EQ(DosGetFileSysHandle(file, &fd), 0u);
    // The flag belongs to the descriptor and has to be read before the file is closed.
    EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(DosCloseFile(file), 0u);
    struct stat status;
    ASSERT_EQ(stat(Path("plain").c_str(), &status), 0);
    // The file type bits are masked off. A umask of 022 leaves 0644, and one of 077 leaves 0600.
    EXPECT_EQ(status.st_mode & 0777, 0644u & ~Umask());

    ASSERT_EQ(DosCreateFileEx(&file, Path("temp").c_str(), DOS_MODE_TEMP, DOS_ATTR_TEMPORARY), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(stat(Path("temp").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The temporary name made beforehand is taken over and emptied.
    ASSERT_EQ(truncate(Path("temp").c_str(), 100), 0);
    // The file now holds 100 bytes, so a size of 0 after this call shows that it was emptied and
    // not merely opened.
    ASSERT_EQ(DosCreateFileEx(&file, Path("temp").c_str(), DOS_MODE_TEMP, DOS_ATTR_TEMPORARY), 0u);
    DosFileInfo info{};
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    EXPECT_EQ(info.size, 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
}

TEST_F(FileModesTest, TemporaryFileFollowsNoLink) {
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, Path("target").c_str(), DOS_MODE_WRITE), 0u);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "keep", 4, &count), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);

    // The library returns the errno value as its result. ELOOP is what open gives when the last
    // part of the path is a link that must not be followed.
    EXPECT_EQ(DosCreateFileEx(&file, Path("link").c_str(), DOS_MODE_TEMP, DOS_ATTR_TEMPORARY),
              static_cast<uint32_t>(ELOOP));
    struct stat status;
    ASSERT_EQ(stat(Path("target").c_str(), &status), 0);
    // The four bytes of "keep" are still there, so the target was not emptied through the link.
    EXPECT_EQ(status.st_size, 4);
    // Plain files open through links as usual.
    ASSERT_EQ(DosOpenFile(&file, Path("link").c_str(), DOS_MODE_READ), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
}

TEST_F(FileModesTest, ANewFileIsPrivateAndTakesNoNameALinkHolds) {
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateNewFileEx(&file, Path("new").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    struct stat status;
    ASSERT_EQ(stat(Path("new").c_str(), &status), 0);
    // Compare 0644 less the umask for DosCreateFileEx: this call leaves nothing to the group or to
    // others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A dangling link is a name taken: nothing is created where it points.
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(DosCreateNewFileEx(&file, Path("link").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL),
              static_cast<uint32_t>(EEXIST));
    // The link points to a name that does not exist in this test, and access must still fail for
    // it after the refused call.
    EXPECT_NE(access(Path("target").c_str(), F_OK), 0);
}

// The ANSI code page of Linux is UTF-8: an 8-bit Cyrillic name is the wide one.
TEST_F(FileModesTest, EightBitCyrillicNameIsTheWideName) {
    const std::string name = Path("\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA.iso");   // "диск.iso"
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, name.c_str(), DOS_MODE_WRITE), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    std::u16string wide;
    // The directory name is plain ASCII, so each char can be widened by itself.
    for (char c : dir_ + "/")
        wide.push_back(static_cast<char16_t>(c));
    wide += u"диск.iso";
    DosFindDataW data{};
    ASSERT_EQ(DosDirGetFileInformationW(wide.c_str(), &data), 0u);
    EXPECT_EQ(std::u16string(data.name), u"диск.iso");
    // The file made through the 8-bit name is deleted through the wide one. This also empties the
    // directory, as TearDown does not know this name.
    ASSERT_EQ(DosDeleteFileW(wide.c_str()), 0u);
    EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST_F(FileModesTest, ReadOnlyFilesAndMemoryFileSystems) {
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, Path("plain").c_str(), DOS_MODE_WRITE), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(chmod(Path("plain").c_str(), 0444), 0);
    DosFindData data{};
    ASSERT_EQ(DosDirGetFileInformation(Path("plain").c_str(), &data), 0u);
    EXPECT_EQ(data.attributes, DOS_ATTR_READONLY);
    // The attribute follows the permissions both ways: 0444 reads as read-only, and 0644 as normal
    // again.
    ASSERT_EQ(chmod(Path("plain").c_str(), 0644), 0);
    ASSERT_EQ(DosDirGetFileInformation(Path("plain").c_str(), &data), 0u);
    EXPECT_EQ(data.attributes, DOS_ATTR_NORMAL);

    // A file system without a disk has no sector size of its own: 512.
    DosVolumeInfo info{};
    if (access("/dev/shm", W_OK) == 0) {
        ASSERT_EQ(DosGetVolumeInfoEx("/dev/shm", &info), 0u);
        EXPECT_EQ(info.sectorSize, 512u);
    }
    // Only success is checked for the root, since its sector size depends on the disk below it.
    ASSERT_EQ(DosGetVolumeInfoEx("/", &info), 0u);
    EXPECT_EQ(DosGetDriveTypeOfVolume("/"), DOS_DRIVE_FIXED);
}

}  // namespace
