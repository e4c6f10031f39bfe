// Verification of a volume written into an ISO image file: inside the record
// sequence, and again after recording on an image changed behind its back.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/iso_image.h"
#include "engine/verify.h"
#include "engine_fixtures.h"
#include "platform/message_ids.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// The tests find a sector in the ISO file by multiplying: sector 199 begins at byte 199 * 2048 =
// 407552.
constexpr uint32_t kSector = 2048;

// Flips one bit of a byte of the file.
void FlipByte(const std::string& path, uint64_t offset) {
    // "r+b" opens the file for reading and writing without emptying it, and without any
    // translation of line ends.
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fseek(file, static_cast<long>(offset), SEEK_SET), 0);
    // Kept as an int, so that a byte of 0xFF can be told from EOF.
    const int byte = fgetc(file);
    ASSERT_NE(byte, EOF);
    // The read moved the position on by one. C also requires a positioning call between reading
    // and writing on the same stream.
    ASSERT_EQ(fseek(file, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_NE(fputc(byte ^ 0x10, file), EOF);
    fclose(file);
}

void CutFile(const std::string& path, size_t length) {
    std::string data = ReadWholeFile(path);
    // resize would lengthen a shorter file with zero bytes, so the file must really be longer than
    // the wanted length.
    ASSERT_GT(data.size(), length);
    data.resize(length);
    ASSERT_TRUE(WriteWholeFile(path, data));
}

// Counts the verifiers the engine asks for. It is a global because the factory below is a plain
// function with no state of its own.
int g_verifiers = 0;
FsZoneVerifier* CountingVerifier(FsVolume* volume) {
    ++g_verifiers;
    // The verifier is a real one, so a counted recording is still verified. No pointer to it is
    // kept here, which leaves freeing it to the caller.
    return new FsVolumeVerify(volume);
}

// A data volume of one zone written to an ISO image of a DVD-R.
class IsoRig {
public:
    // Zone layout: the first object fills sectors 0 to 199, the second is fixed at byte 300 * 2048
    // = 614400 and fills 300 to 304, and sectors 200 to 299 are a gap. The flag and the offset are
    // set before the object is added.
    IsoRig() : path(dir.File("volume.iso")) {
        FsImageOptions options = {DriveMediumToApiMedium(11), 0xFFFFFFFFu, 0xFFFFFFFFu};
        EXPECT_EQ(iso.Mount(nullptr, path.c_str(), options), kSuccess);
        EXPECT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
        first.fill = 0x61;
        second.fill = 0x62;
        second.SetFlags(ZD_FIXED);
        second.SetOffset(300 * kSector);
        EXPECT_EQ(zone.AddData(&first), kSuccess);
        EXPECT_EQ(zone.AddData(&second), kSuccess);
    }
    // The zone is destroyed before the volume, so it is detached first. The image is unmounted
    // after the volume has let go of it.
    ~IsoRig() {
        volume.verifier = nullptr;
        volume.medium = nullptr;
        volume.DetachZone(&zone);
        EXPECT_EQ(iso.Unmount(nullptr), kSuccess);
    }

    // Sets neither volume.medium nor volume.verifier, unlike VerifyAgain: the record sequence gets
    // its medium as an argument and its verifier from the factory.
    [[nodiscard]] ResultCode Record(uint32_t mode) {
        volume.recOptions.mode = mode;
        auto session = std::make_unique<SessionBlock>();
        DevStatus status = 0;
        if (!iso.WrGetSession(nullptr, session.get(), &status))
            return FsMapError(status);
        const ResultCode result = volume.Update(nullptr, &iso, session.get(), true, nullptr);
        if (result != kSuccess)
            return result;
        return volume.Write(nullptr, &iso, nullptr);
    }

    // A verification of the recorded zone on its own, as the record sequence runs it.
    [[nodiscard]] ResultCode VerifyAgain(uint32_t mode) {
        volume.recOptions.mode = mode;
        volume.medium = &iso;
        // The read-back goes through the copy access, so it must be open before VerifyZone. If it
        // cannot be opened, that error is the result.
        ResultCode result = iso.CpyOpen(nullptr, 0);
        if (result == kSuccess) {
            FsVolumeVerify verifier(&volume);
            volume.verifier = &verifier;
            result = verifier.VerifyZone(nullptr, &zone);
            // The verifier ends with this block, so the volume must not keep its address. The
            // close below is made after a mismatch too.
            volume.verifier = nullptr;
            EXPECT_EQ(iso.CpyClose(nullptr), kSuccess);
        }
        volume.medium = nullptr;
        return result;
    }

    ScratchDir dir;
    std::string path;
    FsVolumeIsoImage iso;
    TestVolume volume;
    FsVolumeZone zone{1, kSector, kSector, kSector, false};
    TestData first{200 * kSector};
    TestData second{5 * kSector};
};

TEST(VerifyIso, RecordingVerifiesTheImage) {
    IsoRig rig;
    // The counter outlives a single test, so it starts from zero here.
    g_verifiers = 0;
    FsVolume::SetVerifierFactoryForTesting(CountingVerifier);
    MessageCapture capture;
    // EXPECT rather than ASSERT: after a failure the test still goes on to the next line, which
    // takes the counting factory away from later tests.
    EXPECT_EQ(rig.Record(2), kSuccess);
    FsVolume::SetVerifierFactoryForTesting(nullptr);
    EXPECT_EQ(g_verifiers, 1);
    EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA) + capture.Count(MSG_VERIFY_FAILED), 0u);
    const std::string image = ReadWholeFile(rig.path);
    // The second object ends at 300 + 5 = 305 sectors; the image may be longer. ASSERT, since the
    // lines below index into the image.
    ASSERT_GE(image.size(), 305u * kSector);
    EXPECT_EQ(image[199 * kSector], 0x61);
    EXPECT_EQ(image[300 * kSector], 0x62);
    EXPECT_EQ(rig.VerifyAgain(2), kSuccess);
}

TEST(VerifyIso, DataThatChangeAfterWritingFailTheRecording) {
    IsoRig rig;
    int writes = 0;
    // The first call is the recording and sends 0x62; the second is the replay and sends 0x63. The
    // image itself is sound, and yet the comparison has to fail.
    rig.second.onWrite = [&writes](TestData& self, void* ctx) {
        self.fill = ++writes == 1 ? 0x62 : 0x63;   // the replay sends other bytes
        return self.WriteFill(ctx, self.GetRecLength());
    };
    MessageCapture capture;
    EXPECT_EQ(rig.Record(2), kVerifyMismatch);
    // Two writes exactly: one to record and one replay to verify.
    EXPECT_EQ(writes, 2);
    // Sector 300 is the first of the second object; the first object and the gap before it match.
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "track 1: wrong data in sector 300."));
}

TEST(VerifyIso, ByteFlippedInTheImage) {
    IsoRig rig;
    ASSERT_EQ(rig.Record(0), kSuccess);
    ASSERT_EQ(rig.VerifyAgain(2), kSuccess);
    // Byte 302 * 2048 + 77 = 618573 lies in the third sector of the second object and goes from
    // 0x62 to 0x72.
    FlipByte(rig.path, 302 * kSector + 77);
    {
        MessageCapture capture;
        EXPECT_EQ(rig.VerifyAgain(1), kSuccess);   // still readable
        EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 0u);
    }
    MessageCapture capture;
    EXPECT_EQ(rig.VerifyAgain(2), kVerifyMismatch);
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "track 1: wrong data in sector 302."));
}

TEST(VerifyIso, ImageCutShort) {
    IsoRig rig;
    ASSERT_EQ(rig.Record(0), kSuccess);
    const uint32_t length = rig.zone.Length();
    // The last three sectors are removed, so the first one missing is length - 3. For a zone of
    // 305 sectors, 0 to 301 remain and 302 is the sector reported.
    CutFile(rig.path, size_t{length - 3} * kSector);
    // Both modes must fail, since a missing sector cannot be read whether or not its data are
    // compared.
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        MessageCapture capture;
        EXPECT_EQ(rig.VerifyAgain(mode), kVerifyMismatch);
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_FAILED, "at sector " + std::to_string(length - 3) + "."));
    }
}

}  // namespace
