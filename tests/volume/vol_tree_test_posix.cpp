// Host names that Linux allows and no conversion takes: file names are bytes
// there, so a folder may hold a name that is no text of the ANSI code page.
#include <gtest/gtest.h>

#include <string>

#include "support/message_capture.h"
#include "volume_fixture.h"

namespace {

class VolTreePosixTest : public VolumeTest {};

TEST_F(VolTreePosixTest, AHostNameThatDoesNotConvertFailsTheAddWithItsName) {
    Make(14, FS_ALL);
    MakeFile("bad/good.txt", "g");
    MakeFile("bad/\xFF.txt", "b");   // no UTF-8 text, the ANSI code page of these tests
    for (bool marked : {false, true}) {
        MessageCapture capture;
        const std::string source = marked ? HostName(Host("bad")) : Host("bad");
        const ResultCode result = volume->AddDirSub(nullptr, source.c_str(), u"\\", nullptr, 0, 0, 0);
        EXPECT_EQ(result, kBadFileName) << marked;
        EXPECT_TRUE(capture.Contains(1025, "\\xFF.txt\" of a host file name")) << marked;
        EXPECT_EQ(capture.Count(1005), 0u) << marked;
        EXPECT_TRUE(Names(u"\\").empty()) << marked;
    }
}

}  // namespace
