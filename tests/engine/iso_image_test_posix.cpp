// What only a POSIX host shows: holes in the image and a real full disk.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/separator.h"
#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t kSector = 2048;

TEST(IsoImageHost, GapsBecomeHolesAndReadBackAsZeros) {
    ScratchDir dir;
    const std::string path = dir.File("sparse.iso");
    const std::string source = dir.File("source");
    const std::string data = RandomBytes(100000, 7);
    ASSERT_TRUE(WriteWholeFile(source, data));

    IsoRecorder recorder;
    FileData first(source, data.size());
    FsVolumeZoneGap gap(false);
    gap.SetSize(64u << 20);
    FileData last(source, data.size());
    ASSERT_EQ(recorder.zone->AddData(&first), kSuccess);
    ASSERT_EQ(recorder.zone->AddData(&gap), kSuccess);
    ASSERT_EQ(recorder.zone->AddData(&last), kSuccess);
    FsVolumeZoneGap tail(false);
    tail.SetSize(16u << 20);
    ASSERT_EQ(recorder.zone->AddData(&tail), kSuccess);
    ASSERT_EQ(recorder.Mount(path), kSuccess);
    ASSERT_EQ(recorder.Record(), kSuccess);

    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(static_cast<uint64_t>(status.st_size), recorder.zone->Length() * kSector);
    // The two files take their blocks; the 80 MiB of gaps take none.
    EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, uint64_t{8} << 20);
    const std::string image = ReadWholeFile(path);
    EXPECT_EQ(image.compare(0, data.size(), data), 0);
    EXPECT_EQ(image.compare(static_cast<size_t>(last.Offset()), data.size(), data), 0);
    EXPECT_EQ(image.find_first_not_of('\0', data.size()), static_cast<size_t>(last.Offset()));
    EXPECT_EQ(image.find_first_not_of('\0', static_cast<size_t>(last.Offset()) + data.size()), std::string::npos);
}

// A file system of 2 MiB, mounted for the test where the machine allows it.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& path) : path_(path) {
        mkdir(path.c_str(), 0700);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// The disk fills up under one large file, or under small ones that go to the
// file gathered: either way the recording fails once and leaves no image.
TEST(IsoImageHost, AFullFileSystemFailsTheRecording) {
    ScratchDir dir;
    SmallFileSystem small(dir.File("small"));
    if (!small.mounted())
        QN_SKIP_WITHOUT("no size-limited file system can be mounted here");
    struct Case {
        uint32_t files;
        uint32_t size;
    };
    for (const Case& c : {Case{1, 4u << 20}, Case{1500, 3000}}) {
        SCOPED_TRACE(c.files);
        const std::string source = dir.File("source");
        ASSERT_TRUE(WriteWholeFile(source, RandomBytes(c.size, 3)));
        const std::string path = dir.File("small/full.iso");

        IsoRecorder recorder;
        std::vector<std::unique_ptr<FileData>> files;
        for (uint32_t i = 0; i < c.files; ++i) {
            files.push_back(std::make_unique<FileData>(source, c.size));
            ASSERT_EQ(recorder.zone->AddData(files.back().get()), kSuccess);
        }
        ASSERT_EQ(recorder.Mount(path), kSuccess);
        MessageCapture capture;
        EXPECT_EQ(recorder.Record(), kDiskFull);
        EXPECT_EQ(capture.Count(1206), 1u);
        EXPECT_FALSE(PathExists(path));
    }
}

}  // namespace
