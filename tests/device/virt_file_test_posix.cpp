// The image file on POSIX systems: what is no regular file is never taken for
// an image, unwritten stretches stay holes, and a file that may grow no further
// is a full disk.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "virt_fixtures.h"

TEST(ImageFilePosix, DevicesAndFifosAreNeverImages) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    DevStatus status = 0;
    CreateImage(fifo, 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x58FF02u);
    struct stat info;
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);   // still there, still a FIFO
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // Opening a FIFO as an image neither waits for a writer nor reads it.
    auto reader = MakeDevice(fifo);
    EXPECT_FALSE(reader->Open(nullptr, &status));
    EXPECT_EQ(status, 0x5CFF02u);

    // /dev/null reports a size of 0 like an empty file: it is neither used nor deleted.
    CreateImage("/dev/null", 11, 0xFFFFFFFFu, &status);
    EXPECT_EQ(status, 0x58FF02u);
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(ImageFilePosix, ZerosThatReadBackTheSameStayHoles) {
    ScratchDir dir;
    const std::string path = dir.File("dvd.img");
    auto dev = CreateImage(path, 11, 200000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    ASSERT_TRUE(dev->WrGetSession(nullptr, block.get(), &status));
    block->closing = SESSION_LEAVE_OPEN;
    block->trackCount = 1;
    block->tracks[0].length = 65536;   // 128 MiB
    block->tracks[0].modeWord = 34;
    ASSERT_TRUE(dev->WrSetSession(nullptr, block.get(), &status)) << std::hex << status;
    const std::vector<uint8_t> head = Pattern(16, 2048, 9);
    ASSERT_EQ(dev->WrData(nullptr, head.data(), static_cast<uint32_t>(head.size()), &status), head.size());
    ASSERT_TRUE(dev->WrSeekEnd(nullptr, &status)) << std::hex << status;
    ASSERT_TRUE(dev->WrEnd(nullptr, &status)) << std::hex << status;
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, &status));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_GE(static_cast<uint64_t>(info.st_size), kImageDataOffsetV1 + 65536ull * 2048);
    EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 8ull << 20);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadAt(dev.get(), 60000, 16, &data), DEV_OK);
    EXPECT_EQ(data, std::vector<uint8_t>(16 * 2048, 0));
}

// A file that may grow no further is a full disk (607), whether the write that
// reaches the limit ends short or fails whole; the session written goes, and the
// image takes it again once it may grow.
TEST(ImageFilePosix, AFileAtItsSizeLimitIsAFullDisk) {
    ScratchDir dir;
    const std::string path = dir.File("limited.img");
    auto dev = CreateImage(path, 11, 100000);
    struct Limit {
        explicit Limit(rlim_t bytes) {
            getrlimit(RLIMIT_FSIZE, &saved);
            previous = signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = saved;
            limit.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~Limit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
        }
        struct rlimit saved;
        void (*previous)(int);
    };
    // The limit falls inside the first transfer of the track's data, then on its start.
    for (rlim_t limit : {rlim_t{kImageDataOffsetV1 + 100 * 2048 + 1000}, rlim_t{kImageDataOffsetV1}}) {
        SCOPED_TRACE(limit);
        DevStatus status = 0;
        {
            Limit fileSize(limit);
            EXPECT_EQ(RecordSession(dev.get(), {{1000, 34, 1}}, SESSION_CLOSE_DISC), 0x5FFF02u);
            dev->Close(nullptr, &status);
        }
        EXPECT_EQ(FsMapError(0x5FFF02u), kImageDiskFull);
        auto reader = MakeDevice(path);
        ASSERT_TRUE(reader->Open(nullptr, &status)) << std::hex << status;
        EXPECT_EQ(reader->config->lastTrack, 0);
        EXPECT_EQ(ReadWholeFile(path).size(), kImageDataOffsetV1);
    }
    ASSERT_EQ(RecordSession(dev.get(), {{1000, 34, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    dev->Close(nullptr, nullptr);
    auto reader = MakeDevice(path);
    ASSERT_TRUE(reader->Open(nullptr, nullptr));
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadAt(reader.get(), 0, 1000, &data), DEV_OK);
    EXPECT_EQ(data, Pattern(1000, 2048, 1));
}
