// Recordings onto the image recorder through the public interface that need no
// outside reader: recordings that break off half-way and what the image takes
// afterwards, and the media that hold one track over the whole disc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/dev_handle.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/fault_rules.h"
#include "support/scratch.h"
#include "support/volume_options.h"

namespace {

// Cancels the recording at its first step that reports written data.
bool g_cancel = false;

MXBOOL MXAPI CancelWhenRunning(const mxStatus* status) {
    return g_cancel && status->Kind == 1 && status->Position > 0 ? 1 : 0;
}

// The disk fills up once the image holds this many bytes.
uint64_t g_diskEnd = 0;

uint32_t FullDisk(const char* operation, uint64_t offset, uint32_t count) {
    return strcmp(operation, "write") == 0 && offset + count > g_diskEnd ? 28u : 0u;
}

class ImageRecord : public ::testing::Test {
protected:
    void SetUp() override {
        std::string data(4 << 20, 0);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        source_ = scratch_.File("data.bin");
        ASSERT_TRUE(WriteWholeFile(source_, data));
        uint32_t status = 0;
        ASSERT_TRUE(MxRegisterStatCbFunc(nullptr, &status, CancelWhenRunning));
    }
    void TearDown() override {
        uint32_t status = 0;
        MxRegisterStatCbFunc(nullptr, &status, nullptr);
        SetDeviceFaultRule(nullptr);
        g_cancel = false;
    }

    // Records a data volume of the source file onto the image (made as the
    // public medium type when it is not there yet): the result code.
    uint32_t Record(const std::string& image, uint32_t medium, uint32_t finalisation, bool verify = false,
                    uint32_t capacity = 0xFFFFFFFFu) {
        mxVolOptions options = DataVolumeOptions("RECORDED");
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return status;
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        const std::string source = "\xEF\xBB\xBF" + source_;
        add.Source = source.c_str();
        uint32_t result = MxVolAddFileSub(nullptr, &status, volume, &add) ? 0 : status;
        if (result == 0 && verify) {
            mxRecOptions recOptions;
            memset(&recOptions, 0, sizeof recOptions);
            recOptions.StructLength = sizeof recOptions;
            recOptions.Mode = MXREC_VERIFY;
            result = MxVolSetRecOptions(nullptr, &status, volume, &recOptions) ? 0 : status;
        }
        MXDEVHANDLE device = nullptr;
        if (result == 0) {
            mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, capacity};
            device = PathExists(image) ? MxDevOpenImage(nullptr, &status, image.c_str())
                                       : MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
            if (device == nullptr)
                result = status;
        }
        if (result == 0 && !MxVolMountDev(nullptr, &status, volume, device))
            result = status;
        if (result == 0 && !MxVolWriteToDisc(nullptr, &status, volume, finalisation))
            result = status;
        MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr && !MxDevClose(nullptr, &status, device) && result == 0)
            result = status;
        return result;
    }

    ScratchDir scratch_;
    std::string source_;
};

struct DiscState {
    uint32_t lastTrack;
    uint32_t lastSession;
    bool appendable;
};

DiscState StateOf(const std::string& image) {
    uint32_t status = 0;
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, image.c_str());
    EXPECT_NE(device, nullptr) << status;
    if (device == nullptr)
        return {};
    const DriveConfig* config = reinterpret_cast<MxDevHandle*>(device)->device()->config;
    const DiscState state = {config->lastTrack, config->lastSession, config->blankOrAppendable != 0};
    MxDevClose(nullptr, &status, device);
    return state;
}

}  // namespace

// A recording that is cancelled or fills the disk leaves nothing of its
// session behind: the image takes that session again (after space was freed),
// or closes as far as it was written.
TEST_F(ImageRecord, ABrokenOffRecordingLeavesTheSessionToRecordAgain) {
    const struct {
        uint32_t medium;
        uint64_t dataOffset;
    } media[] = {{5, kImageDataOffsetV1}, {2, kImageDataOffsetV2}, {31, kImageDataOffsetV1}};
    enum Failure { kCancel, kDiskFull };
    for (const auto& m : media) {
        for (Failure failure : {kCancel, kDiskFull}) {
            for (bool earlierSession : {false, true}) {
                const std::string name = "m" + std::to_string(m.medium) + "-" + std::to_string(failure) + "-" +
                                         std::to_string(earlierSession);
                SCOPED_TRACE(name);
                const std::string image = scratch_.File(name + ".img");
                uint32_t tracks = 0;
                if (earlierSession) {
                    ASSERT_EQ(Record(image, m.medium, MXFINAL_CLOSE_SESSION), MXRC_SUCCESS);
                    tracks = 1;
                }
                const uint64_t before = PathExists(image) ? ReadWholeFile(image).size() : m.dataOffset;
                if (failure == kCancel) {
                    g_cancel = true;
                } else {
                    g_diskEnd = before + (1 << 20);
                    SetDeviceFaultRule(FullDisk);
                }
                EXPECT_EQ(Record(image, m.medium, MXFINAL_CLOSE_DISC),
                          failure == kCancel ? MXRC_CANCELLED : MXRC_IMAGE_DISK_FULL);
                g_cancel = false;
                SetDeviceFaultRule(nullptr);
                // Nothing of the broken-off session, neither in the table nor in the file.
                DiscState state = StateOf(image);
                EXPECT_EQ(state.lastTrack, tracks);
                EXPECT_TRUE(state.appendable);
                EXPECT_EQ(ReadWholeFile(image).size(), before);

                if (!earlierSession) {
                    ASSERT_EQ(Record(image, m.medium, MXFINAL_CLOSE_DISC, true), MXRC_SUCCESS);
                    state = StateOf(image);
                    EXPECT_EQ(state.lastTrack, 1u);
                    EXPECT_EQ(state.lastSession, 1u);
                    EXPECT_FALSE(state.appendable);
                    continue;
                }
                uint32_t status = 0;
                MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, image.c_str());
                ASSERT_NE(device, nullptr) << status;
                EXPECT_TRUE(MxDevFinalise(nullptr, &status, device, MXFINAL_CLOSE_DISC)) << status;
                EXPECT_TRUE(MxDevClose(nullptr, &status, device));
                state = StateOf(image);
                EXPECT_EQ(state.lastTrack, 1u);
            }
        }
    }
}

// Medium type 8 holds one track over the whole disc that is written once: a
// data volume records onto it and reads back as written.
TEST_F(ImageRecord, AWriteOnceRandomAccessMediumTakesAVolume) {
    const std::string image = scratch_.File("once.img");
    ASSERT_EQ(Record(image, 8, MXFINAL_CLOSE_DISC, true, 60000), MXRC_SUCCESS);
    uint32_t status = 0;
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, image.c_str());
    ASSERT_NE(device, nullptr) << status;
    const VirtDev* dev = static_cast<const VirtDev*>(reinterpret_cast<MxDevHandle*>(device)->device());
    EXPECT_EQ(dev->config->lastTrack, 1);
    EXPECT_EQ(dev->config->contentBits & 0xE, 0xE);   // ISO 9660, Joliet and UDF
    EXPECT_GT(dev->TrackRecord(1).writtenEnd, 2048u);
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}
