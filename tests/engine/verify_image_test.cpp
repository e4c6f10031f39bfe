// Verification of a volume recorded to a DVD-R image of the image recorder:
// inside the record sequence, and again after recording on an image file
// changed behind the device's back, through the device's track verification
// and straight through the device (random mode, whose blocks the device reads
// into page-aligned memory).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "engine/verify.h"
#include "engine_fixtures.h"
#include "platform/message_ids.h"
#include "support/fault_rules.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint32_t kSector = 2048;
// 400 sectors make twelve full pieces of 32 and a last one of 16, so the short-piece case in
// MarkedData::Command runs too.
constexpr uint32_t kSectors = 400;

// The closing full stop keeps one mark from being the start of another: "verified sector 12." does
// not occur within "verified sector 123.".
std::string MarkOf(uint32_t sector) {
    return "verified sector " + std::to_string(sector) + ".";
}

// Every sector begins with its own mark, so that a test finds it in the image file.
class MarkedData : public FsVolumeZoneData {
public:
    // The size, 400 * 2048 = 819200 bytes, has to equal what Command sends in total. The count is
    // widened to 64 bits before the multiplication.
    MarkedData() : FsVolumeZoneData(false) { SetSize(uint64_t{kSectors} * kSector); }
    // A write sends the same bytes on each call. The verification depends on that, because it
    // replays the write and compares the result with what was read back.
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override {
        if (op != ZONE_DATA_WRITE)
            return op <= ZONE_DATA_PLACE ? 0 : 8;
        std::vector<uint8_t> piece(32 * kSector);
        for (uint32_t first = 0; first < kSectors; first += 32) {
            const uint32_t count = kSectors - first < 32 ? kSectors - first : 32;
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* sector = &piece[size_t{i} * kSector];
                // The fill changes from sector to sector and repeats after 64: sector 123 gets
                // 0x30 + 123 % 64 = 0x6B. It must come before the mark, which overwrites the first
                // bytes.
                memset(sector, static_cast<int>(0x30 + (first + i) % 64), kSector);
                const std::string mark = MarkOf(first + i);
                memcpy(sector, mark.c_str(), mark.size() + 1);
            }
            // The last piece sends 16 * 2048 = 32768 bytes; the rest of the buffer still holds the
            // piece before it and must stay out.
            const ResultCode result = Zone()->SendRecData(ctx, piece.data(), count * kSector);
            if (result != kSuccess)
                return result;
        }
        return kSuccess;
    }
};

// The file offset of the sector's mark, or npos.
size_t FindSector(const std::string& image, uint32_t sector) {
    const std::string mark = MarkOf(sector);
    // The search includes the terminating zero that Command copies with the mark. The offset is
    // looked up rather than computed, so the tests need no knowledge of how the image file is laid
    // out.
    return image.find(std::string(mark.c_str(), mark.size() + 1));
}

// Builds an image file in a scratch directory, mounts it as a recorder and gives the volume one
// zone of marked data. The checks in the constructor are EXPECT because ASSERT returns from the
// function, which a constructor does not allow.
class ImageRig {
public:
    ImageRig() : path(dir.File("disc.img")) {
        // The descriptor is filled before the device is given its address. It is a member, so it
        // lives as long as the device.
        FillImageRecorderEntry(&entry);
        device = std::make_unique<VirtDev>(nullptr, path.c_str(), &entry);
        DevStatus status = 0;
        EXPECT_TRUE(device->MakeFile(nullptr, 11, 0xFFFFFFFFu, 0xFFFFFFFFu, &status)) << std::hex << status;
        EXPECT_EQ(media.Mount(nullptr, device.get()), kSuccess);
        EXPECT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
        EXPECT_EQ(zone.AddData(&data), kSuccess);
    }
    // The zone is declared after the volume and so destroyed before it. It must be detached here,
    // or the volume would be left with a zone that no longer exists.
    ~ImageRig() {
        volume.verifier = nullptr;
        volume.medium = nullptr;
        volume.DetachZone(&zone);
        EXPECT_EQ(media.Unmount(nullptr), kSuccess);
    }

    // Runs the record sequence: session, layout by Update, then Write. The mode is stored first
    // because the verification inside the sequence depends on it; 0 records without one.
    [[nodiscard]] ResultCode Record(uint32_t mode) {
        volume.recOptions.mode = mode;
        auto session = std::make_unique<SessionBlock>();
        DevStatus status = 0;
        if (!media.WrGetSession(nullptr, session.get(), &status))
            return FsMapError(status);
        const ResultCode result = volume.Update(nullptr, &media, session.get(), true, nullptr);
        if (result != kSuccess)
            return result;
        return volume.Write(nullptr, &media, nullptr);
    }

    // The image file changed while no device has it mounted.
    void ChangeFile(const std::function<void(std::string&)>& change, ResultCode mounted = kSuccess) {
        // The second ChangeFile in ImageFileCutShort comes here after a mount that was refused,
        // and expects this unmount to succeed all the same.
        EXPECT_EQ(media.Unmount(nullptr), kSuccess);
        std::string image = ReadWholeFile(path);
        change(image);
        // A failing ASSERT leaves this method but not the calling test, which goes on with its
        // next statement.
        ASSERT_TRUE(WriteWholeFile(path, image));
        ASSERT_EQ(media.Mount(nullptr, device.get()), mounted);
    }

    // Verifies the recorded zone on its own. Without random the copy access is opened around the
    // verification; with random the verifier is switched to reading the device and the copy access
    // is not used.
    [[nodiscard]] ResultCode VerifyAgain(uint32_t mode, bool random = false) {
        volume.recOptions.mode = mode;
        volume.medium = &media;
        // The 0 of the random path has to equal kSuccess, otherwise the block below would be
        // skipped.
        ResultCode result = random ? 0 : media.CpyOpen(nullptr, 0);
        if (result == kSuccess) {
            FsVolumeVerify verifier(&volume);
            if (random)
                result = verifier.VerifySetRandomMode();
            // The replay reaches the verifier through this pointer. The verifier is a local of
            // this block, so the pointer is cleared again before the block ends.
            volume.verifier = &verifier;
            if (result == kSuccess)
                result = verifier.VerifyZone(nullptr, &zone);
            volume.verifier = nullptr;
            // The close follows a failed verification as well, and is left out when nothing was
            // opened.
            if (!random) {
                EXPECT_EQ(media.CpyClose(nullptr), kSuccess);
            }
        }
        volume.medium = nullptr;
        return result;
    }

    // The order of the members matters, since they are destroyed from last to first: the medium
    // goes before its device, the device before its descriptor, and the scratch directory last.
    ScratchDir dir;
    std::string path;
    DriveDescriptor entry = {};
    std::unique_ptr<VirtDev> device;
    FsVolumeDevice media;
    TestVolume volume;
    FsVolumeZone zone{1, kSector, kSector, kSector, false};
    MarkedData data;
};

TEST(VerifyImage, RecordingVerifiesTheDisc) {
    ImageRig rig;
    MessageCapture capture;
    ASSERT_EQ(rig.Record(2), kSuccess);
    // The counts are unsigned, so a sum of zero means that neither message was given.
    EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA) + capture.Count(MSG_VERIFY_FAILED), 0u);
    EXPECT_GE(rig.zone.Length(), kSectors);
    EXPECT_EQ(rig.VerifyAgain(2), kSuccess);
    EXPECT_EQ(rig.VerifyAgain(2, true), kSuccess);
}

TEST(VerifyImage, ByteFlippedInTheImageFile) {
    ImageRig rig;
    // Recording with mode 0 and verifying afterwards shows that the image was good before the byte
    // is changed.
    ASSERT_EQ(rig.Record(0), kSuccess);
    ASSERT_EQ(rig.VerifyAgain(2), kSuccess);
    rig.ChangeFile([](std::string& image) {
        const size_t at = FindSector(image, 123);
        ASSERT_NE(at, std::string::npos);
        // Offset 1000 lies in the fill, well behind the 21 bytes of mark and zero, so the mark
        // stays intact. The byte goes from 0x6B to 0x63.
        image[at + 1000] ^= 0x08;
    });
    for (bool random : {false, true}) {
        SCOPED_TRACE(random);
        {
            MessageCapture capture;
            // Mode 1 asks whether the sectors can be read, not what they hold, so the changed byte
            // passes here and fails in mode 2 below.
            EXPECT_EQ(rig.VerifyAgain(1, random), kSuccess);
            EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 0u);
        }
        MessageCapture capture;
        EXPECT_EQ(rig.VerifyAgain(2, random), kVerifyMismatch);
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "track 1: wrong data in sector 123."));
    }
}

// A file cut short is no image of the recorder any more; sectors that cannot
// be read fail the verification.
TEST(VerifyImage, ImageFileCutShort) {
    ImageRig rig;
    ASSERT_EQ(rig.Record(0), kSuccess);
    // Static, so that the fault rule, a lambda without captures, can read it.
    static size_t cut;
    const std::string whole = ReadWholeFile(rig.path);
    cut = FindSector(whole, 300);
    ASSERT_NE(cut, std::string::npos);
    {
        MessageCapture capture;
        // The file keeps what lies before the mark of sector 300, and the mount is expected to
        // refuse it.
        rig.ChangeFile([](std::string& image) { image.resize(cut); }, kImageNotOurs);
        EXPECT_TRUE(capture.Contains(1025, "shorter than its table of contents"));
    }
    // With the whole file back the device mounts again; from here on the short file is imitated by
    // failing reads.
    rig.ChangeFile([&whole](std::string& image) { image = whole; });
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t count) -> uint32_t {
        // A read that ends exactly at the cut still succeeds. One that begins before the cut and
        // reaches past it fails as a whole.
        return strcmp(operation, "read") == 0 && offset + count > cut ? 5u : 0u;
    });
    // Takes the rule away however the test ends. Declared after the rig, it is destroyed first, so
    // the rig unmounts without the rule.
    struct Unhook {
        ~Unhook() { SetDeviceFaultRule(nullptr); }
    } unhook;
    for (bool random : {false, true}) {
        for (uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(mode) + (random ? " random" : ""));
            MessageCapture capture;
            EXPECT_EQ(rig.VerifyAgain(mode, random), kVerifyMismatch);
            // Reading stops being useful at the first failure: one message is given, and the
            // sectors that were not read are not reported as wrong data.
            EXPECT_EQ(capture.Count(MSG_VERIFY_FAILED), 1u);
            EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 0u);
        }
    }
}

}  // namespace
