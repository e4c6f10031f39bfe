// The host walk on Windows: kinds and names through the wide calls, and
// relative sources made absolute.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>

#include "support/scratch.h"
#include "volume/host_walk.h"
#include "volume_fixture.h"

namespace {

class HostWalkWin32Test : public VolumeTest {};

TEST_F(HostWalkWin32Test, ReportsFilesAndFoldersWithTheirUtf8Names) {
    const std::string unicode = Utf8(u"\u00e9t\u00e9 \u65e5.txt");
    MakeFile("tree/" + unicode, "u");
    MakeFolder("tree/dir");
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
    EXPECT_EQ(kinds, (std::map<std::string, uint32_t>{{unicode, HOST_OBJECT_FILE}, {"dir", HOST_OBJECT_DIRECTORY}}));
    EXPECT_EQ(HostSeparator(), '\\');
}

TEST_F(HostWalkWin32Test, RelativeSourcesBecomeAbsolute) {
    MakeFile("rel/file.txt", "r");
    char before[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryA(Host("rel").c_str()));
    char absolute[kHostPathSize];
    const uint32_t result = HostMakeAbsolute("\xEF\xBB\xBF" "file.txt", absolute, sizeof absolute);
    SetCurrentDirectoryA(before);
    ASSERT_EQ(result, kSuccess);
    EXPECT_EQ(std::string(absolute), HostName(Host("rel") + "\\file.txt"));
    HostFindData data;
    uint32_t kind = 0;
    ASSERT_EQ(HostGetPathInfo(absolute, &data, &kind), 0u);
    EXPECT_EQ(kind, HOST_OBJECT_FILE);
    EXPECT_STREQ(data.name, "file.txt");
    EXPECT_EQ(HostGetPathInfo("NUL", &data, &kind) == 0 ? kind : HOST_OBJECT_OTHER, HOST_OBJECT_OTHER);
}

// A folder named in the ANSI form holds a file whose name the ANSI code page
// cannot hold: the walk below it and the file's reading go through the wide
// calls, so the file keeps its name and its bytes reach the image.
TEST_F(HostWalkWin32Test, AFolderAddedThroughItsAnsiNameKeepsNamesOutsideTheCodePage) {
    const std::u16string name = u"\u65e5\u672c \u0416.txt";
    MakeFile("ansi/" + Utf8(name), "outside the code page");
    MakeFile("ansi/plain.txt", "plain");
    Make(14, FS_ALL);
    const std::string folder = Host("ansi");   // ASCII: its ANSI form names it exactly
    ASSERT_EQ(volume->AddDirSub(nullptr, folder.c_str(), u"\\", nullptr, 1, ADD_ACTION_FAIL, 0), kSuccess);
    EXPECT_TRUE(Exists((u"\\" + name).c_str()));
    EXPECT_EQ(SizeOf((u"\\" + name).c_str()), 21u);
    const uint32_t options[5] = {20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const std::string image = Host("ansi.iso");
    EXPECT_EQ(volume->WriteToImage(nullptr, image.c_str(), options), kSuccess);
    const std::string written = ReadWholeFile(image);
    EXPECT_NE(written.find("outside the code page"), std::string::npos);
}

}  // namespace
