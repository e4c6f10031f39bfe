// Data volumes on a drive: the image recorder stands in for one, so that the
// mount checks, the mount count of the drive handle and a recording run as on
// a real drive.
#include <gtest/gtest.h>

#include <string>

#include "api/dev_handle.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "volume_fixture.h"

namespace {

class DataVolumeTest : public VolumeTest {
protected:
    void TearDown() override {
        Destroy();
        if (device != nullptr) {
            uint32_t status = 0;
            MxDevClose(nullptr, &status, device);
        }
    }

    MxDevHandle* Image(uint32_t mediumType, const std::string& name, uint32_t capacity = 0xFFFFFFFFu) {
        mxImageOptions options = {sizeof(mxImageOptions), 0, mediumType, 0xFFFFFFFFu, capacity};
        uint32_t status = 99;
        device = MxDevCreateImage(nullptr, &status, Host(name).c_str(), &options);
        EXPECT_NE(device, nullptr) << status;
        return reinterpret_cast<MxDevHandle*>(device);
    }

    MXDEVHANDLE device = nullptr;
};

constexpr uint32_t kApiCdR = 2;
constexpr uint32_t kApiDvdR = 5;

TEST_F(DataVolumeTest, CdOnlyTypesRefuseOtherMedia) {
    MxDevHandle* handle = Image(kApiDvdR, "dvd.img");
    ASSERT_NE(handle, nullptr);
    for (uint32_t type : {12u, 21u}) {
        Make(type);
        EXPECT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kMediumOrImageUnusable) << type;
        EXPECT_EQ(volume->Medium(), nullptr);
        EXPECT_EQ(handle->mounts.Count(), 0u);
    }
    Make(14);
    ASSERT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kSuccess);
    EXPECT_EQ(handle->mounts.Count(), 1u);
    ASSERT_EQ(volume->UnmountDev(nullptr), kSuccess);
    EXPECT_EQ(handle->mounts.Count(), 0u);
}

TEST_F(DataVolumeTest, RecordingToTheDriveUnmountsAndReleasesIt) {
    MxDevHandle* handle = Image(kApiCdR, "cd.img");
    ASSERT_NE(handle, nullptr);
    Make(12);
    MakeFile("f.txt", "recorded through the image recorder");
    ASSERT_EQ(AddFile("f.txt"), kSuccess);
    ASSERT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kSuccess);
    EXPECT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kAlreadyMounted);
    // The drive handle is not closed under a volume that mounted it.
    uint32_t status = 0;
    EXPECT_FALSE(MxDevClose(nullptr, &status, device));
    EXPECT_EQ(status, kBusy);
    FsSpaceInfo space{};
    space.wantEnd = 1;
    ASSERT_EQ(volume->GetSpaceAndTimeInfo(nullptr, &space), kSuccess);
    EXPECT_GT(space.endAddress, 0u);
    ASSERT_EQ(volume->WriteToDisc(nullptr, 1), kSuccess);
    EXPECT_EQ(volume->Medium(), nullptr);
    EXPECT_EQ(handle->mounts.Count(), 0u);
    // A finalised disc takes no further data session of a type-12 volume.
    Make(12);
    EXPECT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kMediumProtected);
    EXPECT_EQ(handle->mounts.Count(), 0u);
}

// An image of any size takes a volume: the image keeps whole clusters of its
// medium, so that no track is rounded up past the end of the disc.
TEST_F(DataVolumeTest, ImagesOfAnySizeTakeAVolume) {
    constexpr uint32_t kApiBdRe = 33;
    constexpr uint32_t kApiBdR = 31;
    constexpr uint32_t kApiDvdPlusRw = 12;
    const struct {
        uint32_t medium;
        uint32_t capacity;
    } cases[] = {{kApiBdRe, 70000}, {kApiBdRe, 80000}, {kApiBdRe, 150000}, {kApiBdRe, 100001},
                 {kApiBdR, 70000},  {kApiDvdPlusRw, 70008}, {kApiDvdR, 70008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.medium) + " " + std::to_string(c.capacity));
        Destroy();
        if (device != nullptr) {
            uint32_t status = 0;
            MxDevClose(nullptr, &status, device);
            device = nullptr;
        }
        MxDevHandle* handle =
            Image(c.medium, "sized-" + std::to_string(c.medium) + "-" + std::to_string(c.capacity) + ".img", c.capacity);
        ASSERT_NE(handle, nullptr);
        Make(14, FS_ISO9660 | FS_UDF);
        MakeFile("f.txt", "recorded onto an image of an odd size");
        ASSERT_EQ(AddFile("f.txt"), kSuccess);
        ASSERT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kSuccess);
        EXPECT_EQ(volume->WriteToDisc(nullptr, 1), kSuccess);
    }
}

}  // namespace
