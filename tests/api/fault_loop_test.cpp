// Every fault point of a run through the exports fails in turn: an allocation
// gives null, a file call or an image-recorder file access fails. Each run must
// end in a nonzero result with a message, give back every object, handle and
// temporary file it made, and leave no image or session that looks complete.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "platform/fault.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/volume_options.h"

namespace {

namespace fs = std::filesystem;

uint32_t SlotsInUse() {
    uint32_t slots = 0;
    for (uint32_t pool = 0; pool < objmem::kPoolCount; ++pool)
        slots += ObjectMemory::SlotsInUse(pool);
    return slots;
}

// The names in a folder, for a failure message.
std::string FolderListing(const std::string& path) {
    std::string names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::u8path(path), error))
        names += entry.path().filename().u8string() + " ";
    return names;
}

// What one run left behind.
struct Outcome {
    uint32_t result = kSuccess;   // of the first export that failed
    std::string failedCall;
    bool errorPrinted = false;    // a message at level error or panic
};

class FaultLoop : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = scratch_.File("source");
        temp_ = scratch_.File("temp");
        fs::create_directories(fs::u8path(source_ + "/docs/deeper"));
        fs::create_directories(fs::u8path(temp_));
        WriteWholeFile(source_ + "/readme.txt", "read me\n");
        WriteWholeFile(source_ + "/docs/deeper/bottom.txt", "at the bottom\n");
        std::string pattern;
        for (int i = 0; i < 70000; ++i)
            pattern += static_cast<char>((i * 7919) >> 3);
        WriteWholeFile(source_ + "/docs/data.bin", pattern);
    }
    void TearDown() override {
        FaultReset();
        SetImageRetryTimesForTesting(ImageRetryTimes{});
    }

    // A data volume (ISO 9660, Joliet, UDF) of the source tree, created and
    // destroyed around `write`, which gets the volume and notes its failures.
    template <typename Write>
    Outcome RunVolume(Write write) {
        Outcome outcome;
        MessageCapture capture;
        const auto failed = [&](const char* call, uint32_t status) {
            if (outcome.failedCall.empty()) {
                outcome.failedCall = call;
                outcome.result = status;
            }
        };
        mxVolOptions options = DataVolumeOptions("FAULTS");
        uint32_t status = kSuccess;
        // Its temporary files go to a folder of the test's own.
        MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, temp_.c_str(), 0);
        if (volume == nullptr) {
            failed("MxVolCreateFromOptions", status);
        } else {
            mxAddObject add;
            memset(&add, 0, sizeof add);
            add.StructLength = sizeof add;
            add.Source = source_.c_str();
            if (!MxVolAddDirSub(nullptr, &status, volume, &add))
                failed("MxVolAddDirSub", status);
            else {
                if (armAtWrite_ && nth_ != 0)
                    FaultCountdown(nth_);
                write(volume, failed);
            }
            if (!MxVolDestroy(nullptr, &status, volume))
                failed("MxVolDestroy", status);
        }
        for (const auto& message : capture.Messages())
            outcome.errorPrinted = outcome.errorPrinted || message.level >= 2;
        return outcome;
    }

    // Runs `run` with the Nth fault point failing, for N from 1 until a run
    // passes all its points; gives the number of points.
    template <typename Run, typename Check>
    uint32_t FailEveryPoint(Run run, Check check) {
        const uint32_t slotsBefore = SlotsInUse();
        const uint32_t handlesBefore = OpenHandleCount();
        uint32_t points = 0;
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE("fault point " + std::to_string(nth));
            nth_ = nth;
            if (!armAtWrite_)
                FaultCountdown(nth);
            const Outcome outcome = run();
            const bool fired = FaultFired();
            const char* firedAt = fired ? FaultFiredAt() : "";
            deleteFailed_ = fired && strcmp(FaultFiredAt(), "delete") == 0;
            points = FaultPointsPassed();
            FaultReset();
            nth_ = 0;
            if (!fired) {
                EXPECT_EQ(outcome.result, kSuccess) << outcome.failedCall;
                break;
            }
            check(outcome);
            EXPECT_EQ(SlotsInUse(), slotsBefore);
            EXPECT_EQ(OpenHandleCount(), handlesBefore);
            if (!deleteFailed_) {
                EXPECT_EQ(FolderListing(temp_), "") << firedAt << " " << outcome.failedCall << " " << outcome.result;
            }
            if (HasFailure())
                break;
        }
        return points;
    }

    ScratchDir scratch_;
    uint32_t nth_ = 0;            // the point that fails in this run, 0 none
    bool deleteFailed_ = false;   // that point was a deletion: the file stays, as it would
    bool armAtWrite_ = false;     // the points counted begin with the writing
    std::string source_;
    std::string temp_;
};

// A source file that cannot be read is recorded as zeros and the recording
// answers 405 at its end: on a disc that track stays, complete.
bool UnreadableSource(const Outcome& outcome, const char* writer) {
    return outcome.failedCall == writer && outcome.result == kFileTooShort;
}

// A failed run reports its failure with a message at level error or panic.
void ExpectReported(const Outcome& outcome) {
    if (outcome.result != kSuccess) {
        EXPECT_TRUE(outcome.errorPrinted) << outcome.failedCall << " " << outcome.result;
    }
}

TEST_F(FaultLoop, AuthoringAndWritingAnImage) {
    const std::string image = scratch_.File("faults.iso");
    const auto author = [&] {
        return RunVolume([&](MXVOLHANDLE volume, auto failed) {
            uint32_t status = kSuccess;
            mxImageOptions options = {sizeof options, 0, 5 /* DVD-R */, 0xFFFFFFFFu, 0xFFFFFFFFu};
            if (!MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &options))
                failed("MxVolWriteToImage", status);
        });
    };
    const Outcome clean = author();
    ASSERT_EQ(clean.result, kSuccess) << clean.failedCall;
    const std::string expected = ReadWholeFile(image);
    ASSERT_FALSE(expected.empty());
    fs::remove(fs::u8path(image));

    // A run whose failure the library absorbed (a buffer it can do without, a
    // read-ahead it leaves to the loop) has written the whole image.
    const uint32_t points = FailEveryPoint(author, [&](const Outcome& outcome) {
        ExpectReported(outcome);
        if (outcome.result != kSuccess && !deleteFailed_) {
            EXPECT_FALSE(PathExists(image)) << outcome.failedCall << " " << outcome.result;
        } else if (outcome.result == kSuccess) {
            EXPECT_EQ(ReadWholeFile(image).size(), expected.size());
        }
        fs::remove(fs::u8path(image));
    });
    EXPECT_GT(points, 0u);
    printf("fault points of authoring and writing an image: %u\n", points);
}

// The volume is made without faults: the authoring loop covers that.
TEST_F(FaultLoop, RecordingToTheImageRecorder) {
    armAtWrite_ = true;
    // A table of contents that cannot be read is not waited for: no one else
    // writes this image.
    SetImageRetryTimesForTesting(ImageRetryTimes{0, 1, 0, 0, 1});
    // Each run records onto a new image of its own.
    std::string image;
    uint32_t run = 0;
    const auto record = [&] {
        image = scratch_.File("faults-" + std::to_string(++run) + ".img");
        return RunVolume([&](MXVOLHANDLE volume, auto failed) {
            uint32_t status = kSuccess;
            mxImageOptions options = {sizeof options, 0, 5 /* DVD-R */, 0xFFFFFFFFu, 0xFFFFFFFFu};
            MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
            if (device == nullptr) {
                failed("MxDevCreateImage", status);
                return;
            }
            if (!MxVolMountDev(nullptr, &status, volume, device))
                failed("MxVolMountDev", status);
            else if (!MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
                failed("MxVolWriteToDisc", status);
            if (!MxDevClose(nullptr, &status, device))
                failed("MxDevClose", status);
        });
    };
    const Outcome clean = record();
    ASSERT_EQ(clean.result, kSuccess) << clean.failedCall;

    // A recorded session on the image: a finished track on a disc closed as
    // asked (an absent or refused image, no track, an unfinished track or a
    // disc left open are none).
    const auto recordedSession = [&]() -> bool {
        if (!PathExists(image))
            return false;
        DriveDescriptor entry;
        FillImageRecorderEntry(&entry);
        VirtDev device(nullptr, image.c_str(), &entry);
        DevStatus status = 0;
        if (device.descriptor == nullptr || !device.Open(nullptr, &status))
            return false;
        const uint8_t track = device.config->lastTrack;
        return track != 0 && device.TrackRecord(track).writtenEnd == kWrittenComplete &&
               (device.config->discStatus & DISC_APPENDABLE) == 0;
    };
    const uint32_t points = FailEveryPoint(record, [&](const Outcome& outcome) {
        ExpectReported(outcome);
        // The image recorder may still answer a failure of its own file access
        // after the session stands closed.
        const bool failedAfterClosing = outcome.failedCall == "MxVolWriteToDisc" && outcome.result == kImageOther;
        if (outcome.result != kSuccess && !UnreadableSource(outcome, "MxVolWriteToDisc") && !failedAfterClosing) {
            EXPECT_FALSE(recordedSession()) << outcome.failedCall << " " << outcome.result;
        } else if (outcome.result == kSuccess) {
            EXPECT_TRUE(recordedSession());
        }
    });
    EXPECT_GT(points, 0u);
    printf("fault points of recording to the image recorder: %u\n", points);
}

}  // namespace
