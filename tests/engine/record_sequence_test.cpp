/*
 * Runs whole recordings on scripted devices and image files and checks the order of device calls,
 * the sectors written, the messages and the state left in the volume. A DeviceRecorder is built
 * for a medium number, then mounted, given data and recorded; two tests call Layout and Write
 * separately to step in between. Device scripting that mounting or recording depends on comes
 * before those calls. The device's call log is the main evidence, reduced to the steps that matter
 * by Calls(kSteps).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t kSector = 2048;

// Calls(kSteps) keeps just these names from the log, in the order they happened. Data calls such
// as WrData are left out, so the expected lists do not depend on how the data is split; a step
// missing from this list goes unnoticed in those tests.
const std::vector<std::string> kSteps = {"Erase",         "SetDmdi",    "IncOpenTrack", "IncFormatTrack",
                                         "IncFormat",     "IncCloseTrack", "FinaliseSession", "WrEnd",
                                         "WrCloseTrack",  "UnlockFromRecording"};

// Layout(false) prepares the volume without locking the medium. Write must then refuse before the
// first data call and leave neither the medium nor a buffer attached to the volume.
TEST(RecordSequence, TheMediumMustBeLockedForRecording) {
    DeviceRecorder recorder(11);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData data(10 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    // Clears what mounting and layout logged, so that the count below belongs to Write alone.
    recorder.device.ClearCalls();
    EXPECT_EQ(recorder.volume.Write(nullptr, &recorder.media, nullptr), kNotAllowed);
    EXPECT_EQ(recorder.device.CountOf("WrData"), 0u);
    EXPECT_EQ(recorder.volume.medium, nullptr);
    EXPECT_EQ(recorder.volume.recBuffer, nullptr);
    EXPECT_EQ(recorder.volume.Write(nullptr, nullptr, nullptr), kNotMounted);
}

TEST(RecordSequence, SequentialTrackOnADrive) {
    DeviceRecorder recorder(11);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData data(100 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    MessageCapture capture;
    ASSERT_EQ(recorder.Record(), kSuccess);
    // The session stays open while writing is not needed on a sequential
    // session; the track ends with WrEnd and the medium stays locked.
    EXPECT_EQ(recorder.Calls(kSteps), (std::vector<std::string>{"WrEnd"}));
    // args[0] of WrData is a byte count. Adding up the calls gives 100 * 2048 = 204800 however the
    // writer divides the data, and sector 99 is then checked as the last one.
    uint64_t written = 0;
    for (const DevCall* call : recorder.device.CallsOf("WrData"))
        written += call->args[0];
    EXPECT_EQ(written, 100 * kSector);
    EXPECT_EQ(recorder.device.Block(99), std::vector<uint8_t>(kSector, 0xA5));
    EXPECT_TRUE(capture.Contains(1025, "Recording volume ..."));
    EXPECT_TRUE(capture.Contains(1025, "Recording -> writing data ..."));
    EXPECT_TRUE(capture.Contains(1025, "Recording successfully completed"));
    // Buffers and the progress flag are per recording and must be cleared on success too, or the
    // next Write would start with leftovers.
    EXPECT_EQ(recorder.volume.recBuffer, nullptr);
    EXPECT_EQ(recorder.volume.readBuffer, nullptr);
    EXPECT_EQ(recorder.volume.progressMessages, 0u);
}

// The medium is opened twice: once to format it and once to write the data, each time with its own
// close, and the session is finalised after the second. Formatting covers the zone's full length,
// including the hole between the two pieces of data.
TEST(RecordSequence, RandomWritableMediumIsFormattedWrittenInPlaceAndFinalised) {
    DeviceRecorder recorder(13);
    recorder.device.AddTrack(1, 1, TRACK_PACKET_FORMATTED, 0, 2295104);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData first(10 * kSector), second(10 * kSector);
    // A fixed offset keeps the layout from placing this data directly behind the first. The first
    // takes sectors 0 to 9, the second 3000 to 3009, so sector 3009 must be filled and sector 2000
    // must stay unwritten.
    second.SetFlags(ZD_FIXED);
    second.SetOffset(3000 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&first), kSuccess);
    ASSERT_EQ(recorder.zone->AddData(&second), kSuccess);
    ASSERT_EQ(recorder.Record(), kSuccess);
    EXPECT_EQ(recorder.Calls(kSteps),
              (std::vector<std::string>{"IncOpenTrack", "IncFormat", "IncCloseTrack", "IncOpenTrack",
                                        "IncFormatTrack", "IncCloseTrack", "FinaliseSession"}));
    const DevCall* format = recorder.device.CallsOf("IncFormat")[0];
    EXPECT_EQ(format->args[0], 0x14u);
    EXPECT_EQ(format->args[2], recorder.zone->Length());
    EXPECT_EQ(recorder.device.LastOf("IncFormatTrack")->args[0], 0xC404u);
    // The hole behind the first 1024 sectors was passed over, not written.
    EXPECT_GE(recorder.device.CountOf("IncFlush"), 2u);
    EXPECT_EQ(recorder.device.Block(3009), std::vector<uint8_t>(kSector, 0xA5));
    EXPECT_TRUE(recorder.device.Block(2000).empty());
    // Close mode 0 on DVD+RW.
    EXPECT_EQ(recorder.device.LastOf("FinaliseSession")->args[1], 0u);
}

// A cancelled track ends with WrCloseTrack and the medium is unlocked, whereas a completed one
// ends with WrEnd and stays locked.
TEST(RecordSequence, CancelBreaksTheTrackOff) {
    DeviceRecorder recorder(11);
    recorder.device.Conf().topSpeed = 10;   // a step of 10 sectors
    ASSERT_EQ(recorder.Mount(), kSuccess);
    // With steps of 10 sectors this makes about 100 steps, so the cancellation falls well inside
    // the track and not after its end.
    TestData data(1000 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    MessageCapture capture;
    CancelAfter cancel(3);
    EXPECT_EQ(recorder.Record(), kCancelled);
    EXPECT_EQ(recorder.Calls(kSteps), (std::vector<std::string>{"WrCloseTrack", "UnlockFromRecording"}));
    EXPECT_TRUE(capture.Contains(1025, "Recording failed, refer to previous error messages for more information"));
}

TEST(RecordSequence, UnreadableSourceDataAnswer405) {
    DeviceRecorder recorder(11);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData data(10 * kSector);
    // The hook still sends the full length, so neither a short count nor a write error can cause
    // the failure. The flag on the volume alone has to turn the recording into kFileTooShort.
    data.onWrite = [](TestData& self, void* ctx) {
        self.Zone()->Volume()->sourceReadError = 1;   // as a sender that sent zeros
        return self.WriteFill(ctx, self.GetRecLength());
    };
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(recorder.Record(), kFileTooShort);
    EXPECT_TRUE(capture.Contains(1025, "Recording failed due to read error in source file"));
    EXPECT_EQ(recorder.device.CountOf("UnlockFromRecording"), 1u);
    // The flag must be reset after the failure, or a later recording of the same volume would fail
    // for good source data.
    EXPECT_EQ(recorder.volume.sourceReadError, 0u);
}

// The result depends on the device code and the stage: both WrData codes end as 206 with the write
// error text, though the second is a read error, while a failure in WrEnd or GetSession keeps its
// own mapped result and gives the general text.
TEST(RecordSequence, FailuresAreMappedAndReported) {
    const struct {
        const char* what;
        const char* slot;
        DevStatus status;
        ResultCode result;
        const char* text;
    } cases[] = {
        {"write error", "WrData", 0x030C, 206, "Recording failed due to write error on disc"},
        {"read error becomes a write error", "WrData", 0x0321, 206, "Recording failed due to write error on disc"},
        {"ending the track", "WrEnd", 0x0F1C, 203, "Recording failed, refer to previous error messages"},
        {"the session", "GetSession", 0x0F10, 1, "Recording failed, refer to previous error messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecorder recorder(11);
        ASSERT_EQ(recorder.Mount(), kSuccess);
        TestData data(10 * kSector);
        ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
        ASSERT_EQ(recorder.Layout(true), kSuccess);
        // The failure is armed after Mount and Layout, so that it strikes inside Write and not
        // during the preparation. This is why the test does not use Record.
        recorder.device.Fail(c.slot, c.status);
        MessageCapture capture;
        EXPECT_EQ(recorder.volume.Write(nullptr, &recorder.media, nullptr), c.result);
        EXPECT_TRUE(capture.Contains(1025, c.text));
        // The buffer has to be released on the failure paths as well.
        EXPECT_EQ(recorder.volume.recBuffer, nullptr);
    }
}

// Both kinds of image are covered, a plain file and a device of kind DEV_KIND_IMAGE. On a drive
// the same recording reports its progress under message 1025.
TEST(RecordSequence, ImageMediaRecordSilently) {
    // Declared before the recorder, so the directory is destroyed after it and the image's path
    // stays valid while the recorder exists.
    ScratchDir dir;
    IsoRecorder recorder;
    TestData data(10 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    ASSERT_EQ(recorder.Mount(dir.File("quiet.iso")), kSuccess);
    // This capture stays active through the second recording, so the last count of zero covers
    // both.
    MessageCapture capture;
    ASSERT_EQ(recorder.Record(), kSuccess);
    EXPECT_EQ(capture.Count(1025), 0u);

    DeviceRecorder image(11, 1, DEV_KIND_IMAGE);
    ASSERT_EQ(image.Mount(), kSuccess);
    TestData more(10 * kSector);
    ASSERT_EQ(image.zone->AddData(&more), kSuccess);
    ASSERT_EQ(image.Record(), kSuccess);
    EXPECT_EQ(capture.Count(1025), 0u);
}

// The scripted disc status calls for an erase first. A test write must not change the disc, so it
// ends with kMediumUnusable and no Erase call, while a real recording erases once and goes on.
TEST(RecordSequence, EraseBeforeIncrementalRecordingOfADvdRw) {
    for (const bool testWrite : {false, true}) {
        SCOPED_TRACE(testWrite);
        DeviceRecorder recorder(12);
        // The two bytes set below are the last ones of the 2055-byte answer.
        std::vector<uint8_t> rmd(2055, 0);
        rmd[2053] = 1;   // the final record
        rmd[2054] = 4;   // its disc status
        recorder.device.AnswerDmdi(DMDI_RMD, ScriptedDevice::kAnyAddress, rmd);
        // Set before mounting, so the recording sees the test write setting from the start.
        recorder.device.Conf().simulation = testWrite ? 1 : 0;
        ASSERT_EQ(recorder.Mount(), kSuccess);
        TestData data(10 * kSector);
        ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
        MessageCapture capture;
        if (testWrite) {
            EXPECT_EQ(recorder.Record(), kMediumUnusable);
            EXPECT_EQ(recorder.device.CountOf("Erase"), 0u);
        } else {
            EXPECT_EQ(recorder.Record(), kSuccess);
            EXPECT_EQ(recorder.device.CountOf("Erase"), 1u);
            EXPECT_TRUE(capture.Contains(1025, "erasing DVD-RW"));
        }
    }
}

TEST(RecordSequence, BookTypeIsSetAndRestored) {
    DeviceRecorder recorder(14);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    // Set on the copy inside the medium, because the mount has already happened and a change to
    // the field in recorder.device would no longer reach it.
    recorder.media.device->bookType = 3;   // the medium's own book type when it differs
    std::vector<uint8_t> info(12, 0);
    info[2] = 10;   // the current book type
    recorder.device.AnswerDmdi(DMDI_BOOK_TYPE, ScriptedDevice::kAnyAddress, info);
    TestData data(10 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    ASSERT_EQ(recorder.Record(), kSuccess);
    // The calls come in log order: the first sets the book type with parameter 2, the second puts
    // the earlier setting back with parameter 1. Exactly two are required, so a missing restore
    // fails here.
    const std::vector<const DevCall*> sets = recorder.device.CallsOf("SetDmdi");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->args[0], uint64_t{DMDI_BOOK_TYPE});
    EXPECT_EQ(sets[0]->args[2], 2u);   // parameter
    EXPECT_EQ(sets[1]->args[2], 1u);   // restored: the bit was clear
}

// A verifier that only counts what the record sequence asks of it.
struct SequenceVerifier final : FsZoneVerifier {
    // The data checks report success without looking at anything, so a failed recording cannot be
    // blamed on the verifier.
    bool IsActive() const override { return false; }
    [[nodiscard]] ResultCode VerifyData(void*, const void*, uint32_t) override { return kSuccess; }
    [[nodiscard]] ResultCode VerifySkipToOffset(void*, uint64_t) override { return kSuccess; }
    [[nodiscard]] ResultCode VerifyZone(void*, FsVolumeZone*) override {
        ++zones;
        return kSuccess;
    }
    [[nodiscard]] ResultCode VerifySetRandomMode() override {
        random = true;
        return kSuccess;
    }
    bool IsRandomMode() const override { return random; }
    // Hands out a new object by raw pointer, and the caller takes it over. The volume's pointer is
    // expected to be null again after recording.
    static FsZoneVerifier* Make(FsVolume*) {
        ++made;
        return new SequenceVerifier;
    }
    bool random = false;
    // The counters are static because the verifier is created during recording and is no longer
    // reachable afterwards. They have to be set to zero before each recording.
    inline static int made = 0;
    inline static int zones = 0;
};

// The factory is shared by all volumes, so it is installed for the whole test and taken out in the
// last line, keeping later tests from getting the counting verifier.
TEST(RecordSequence, VerificationAfterRecording) {
    FsVolume::SetVerifierFactoryForTesting(&SequenceVerifier::Make);
    FsRecOptions options = {24, 1, {0, 0}, {0, 0}, {1, 1, 1}};
    {
        // A test write is not verified.
        DeviceRecorder recorder(11);
        recorder.device.Conf().simulation = 1;
        ASSERT_EQ(recorder.Mount(), kSuccess);
        ASSERT_EQ(recorder.volume.SetRecOptions(&options), kSuccess);
        TestData data(10 * kSector);
        ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
        // Reset just before Record, so that the count covers this recording and nothing from an
        // earlier one.
        SequenceVerifier::made = SequenceVerifier::zones = 0;
        ASSERT_EQ(recorder.Record(), kSuccess);
        EXPECT_EQ(SequenceVerifier::made, 0);
    }
    {
        // In place: random mode, no copy access; the medium is unlocked before verifying.
        DeviceRecorder recorder(13);
        recorder.device.AddTrack(1, 1, TRACK_PACKET_FORMATTED, 0, 2295104);
        ASSERT_EQ(recorder.Mount(), kSuccess);
        ASSERT_EQ(recorder.volume.SetRecOptions(&options), kSuccess);
        TestData data(10 * kSector);
        ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
        SequenceVerifier::made = SequenceVerifier::zones = 0;
        MessageCapture capture;
        ASSERT_EQ(recorder.Record(), kSuccess);
        EXPECT_EQ(SequenceVerifier::made, 1);
        EXPECT_EQ(SequenceVerifier::zones, 1);
        // A plain successful recording leaves the medium locked, so this unlock comes from the
        // verification step. Exactly one is expected, not a second at the end.
        EXPECT_EQ(recorder.device.CountOf("UnlockFromRecording"), 1u);
        EXPECT_TRUE(capture.Contains(1025, "Verification successfully completed"));
        EXPECT_EQ(recorder.volume.verifier, nullptr);
    }
    FsVolume::SetVerifierFactoryForTesting(nullptr);
}

}  // namespace
