// Direct recording on the image recorder's rewritable media: files streamed
// in pieces of odd sizes, read back after the disc was mounted again, deleted,
// and kept as they were when a recording cannot begin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "volume_fixture.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kApiDvdRwRestricted = 12;
constexpr uint32_t kApiDvdPlusRw = 13;
constexpr uint32_t kApiBdRe = 33;

std::vector<uint8_t> Contents(uint32_t sectors, uint32_t seed) {
    std::vector<uint8_t> data(size_t{sectors} * kSector);
    uint32_t x = seed * 2246822519u + 3;
    for (uint8_t& byte : data) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

struct RecInfo {
    uint32_t words[10];
    uint32_t Section() const { return words[2]; }
    uint32_t Count() const { return words[3]; }
    uint32_t Unfinished() const { return words[5]; }
    uint32_t Start() const { return words[7]; }
    uint32_t Length() const { return words[8]; }
    uint32_t Free() const { return words[9]; }
};

struct Param {
    uint32_t structLength = 24;
    uint32_t fileType = 100;
    uint64_t ahead = 0;
    uint64_t behind = 0;
};

class DirectRecordingTest : public VolumeTest {
protected:
    void TearDown() override {
        Destroy();
        CloseDevice();
    }
    void CloseDevice() {
        if (device != nullptr) {
            uint32_t status = 0;
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
            device = nullptr;
        }
    }
    void MountNew(uint32_t apiMedium) {
        Destroy();
        CloseDevice();
        mxImageOptions options = {sizeof(mxImageOptions), 0, apiMedium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 0;
        image = Host("disc" + std::to_string(apiMedium) + ".img");
        device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    void Remount() {
        Destroy();
        CloseDevice();
        uint32_t status = 0;
        device = MxDevOpenImage(nullptr, &status, image.c_str());
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    void MountVolume() {
        Make(14, FS_ISO9660 | FS_UDF);
        MxDevHandle* handle = reinterpret_cast<MxDevHandle*>(device);
        ASSERT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kSuccess);
    }
    // One file streamed in the pieces given.
    ResultCode Record(const std::vector<uint32_t>& pieces, uint32_t seed, std::vector<uint8_t>* written,
                      RecInfo* info) {
        Param param;
        ResultCode rc = volume->DirectRecBegin(nullptr, 0, &param, info->words);
        if (rc != kSuccess)
            return rc;
        uint32_t total = 0;
        for (uint32_t n : pieces)
            total += n;
        *written = Contents(total, seed);
        uint32_t at = 0;
        for (uint32_t n : pieces) {
            rc = volume->DirectRecWrite(nullptr, written->data() + size_t{at} * kSector, n, info->words);
            if (rc != kSuccess)
                return rc;
            at += n;
        }
        return volume->DirectRecEnd(nullptr);
    }
    RecInfo Retrieve(uint32_t section, ResultCode expected = kSuccess) {
        RecInfo info = {};
        EXPECT_EQ(volume->DirectRecRetrieveFile(nullptr, section, info.words), expected) << section;
        return info;
    }
    std::vector<uint8_t> ReadSectors(uint32_t start, uint32_t count) {
        std::vector<uint8_t> data(size_t{count} * kSector);
        DevReadRequest request = {sizeof request, start, count, data.data(), 0};
        EXPECT_EQ(volume->ReadMedium(nullptr, &request, 0), kSuccess);
        return data;
    }

    std::string image;
    MXDEVHANDLE device = nullptr;
};

TEST_F(DirectRecordingTest, ThreeFilesReadBackAfterTheDiscIsMountedAgain) {
    const struct {
        uint32_t medium;
        uint32_t unit;
    } media[] = {{kApiDvdPlusRw, 16}, {kApiDvdRwRestricted, 16}, {kApiBdRe, 32}};
    const std::vector<std::vector<uint32_t>> files = {{7, 33, 1, 50}, {16, 5}, {1, 1, 97}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.medium);
        MountNew(m.medium);
        std::vector<std::vector<uint8_t>> contents(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            RecInfo info = {};
            ASSERT_EQ(Record(files[i], static_cast<uint32_t>(i + 1), &contents[i], &info), kSuccess) << i;
        }
        Remount();
        uint64_t previousEnd = 0;
        for (uint32_t section = 1; section <= files.size(); ++section) {
            const RecInfo info = Retrieve(section);
            const std::vector<uint8_t>& expected = contents[section - 1];
            EXPECT_EQ(info.Section(), section);
            EXPECT_EQ(info.Count(), files.size());
            EXPECT_EQ(info.Unfinished(), 0u);
            ASSERT_EQ(size_t{info.Length()} * kSector, expected.size());
            EXPECT_EQ(info.Start() % m.unit, 0u);
            EXPECT_GE(info.Start(), previousEnd);
            previousEnd = uint64_t{info.Start()} + info.Length();
            EXPECT_TRUE(ReadSectors(info.Start(), info.Length()) == expected) << section;
        }
        Retrieve(4, kBadParameter);
    }
}

TEST_F(DirectRecordingTest, DeletingTheLastFileFreesItsRoomAndKeepsTheOthers) {
    MountNew(kApiDvdPlusRw);
    std::vector<uint8_t> first, second;
    RecInfo info = {};
    ASSERT_EQ(Record({20, 3}, 1, &first, &info), kSuccess);
    ASSERT_EQ(Record({40}, 2, &second, &info), kSuccess);
    const RecInfo secondInfo = Retrieve(2);
    ASSERT_EQ(volume->DirectRecDeleteFile(nullptr), kSuccess);
    Remount();
    const RecInfo kept = Retrieve(1);
    EXPECT_EQ(kept.Count(), 1u);
    EXPECT_TRUE(ReadSectors(kept.Start(), kept.Length()) == first);
    Retrieve(2, kBadParameter);
    // The next file takes the room of the deleted one.
    std::vector<uint8_t> third;
    ASSERT_EQ(Record({9}, 3, &third, &info), kSuccess);
    const RecInfo thirdInfo = Retrieve(2);
    EXPECT_EQ(thirdInfo.Start(), secondInfo.Start());
    EXPECT_EQ(thirdInfo.Free() , 0u);
    Remount();
    EXPECT_TRUE(ReadSectors(Retrieve(1).Start(), kept.Length()) == first);
    EXPECT_TRUE(ReadSectors(Retrieve(2).Start(), 9) == third);
}

TEST_F(DirectRecordingTest, AFailedBeginKeepsTheFilesRecorded) {
    MountNew(kApiDvdPlusRw);
    std::vector<uint8_t> first;
    RecInfo info = {};
    ASSERT_EQ(Record({30}, 1, &first, &info), kSuccess);
    const RecInfo before = Retrieve(1);
    // The drive only simulates writing: the recording cannot begin.
    auto* dev = static_cast<VirtDev*>(volume->GetMediumDevice());
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(volume->Medium()->config, nullptr);
    volume->Medium()->config->simulation = 1;
    Param param;
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Direct recording cannot be simulated"));
    }
    volume->Medium()->config->simulation = 0;
    // The structure in memory is as it was: the next file goes behind the first.
    const RecInfo after = Retrieve(1);
    EXPECT_EQ(after.Start(), before.Start());
    EXPECT_EQ(after.Count(), 1u);
    std::vector<uint8_t> second;
    ASSERT_EQ(Record({12}, 2, &second, &info), kSuccess);
    Remount();
    EXPECT_TRUE(ReadSectors(Retrieve(1).Start(), 30) == first);
    EXPECT_TRUE(ReadSectors(Retrieve(2).Start(), 12) == second);
}

}  // namespace
