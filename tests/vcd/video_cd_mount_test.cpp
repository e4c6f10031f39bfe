// The mount of a Video CD volume on a drive: only a blank recordable CD that
// the drive can write and that is not closed against writing is taken, for
// the authored and the raw volume types alike; a refused mount leaves nothing
// mounted.
#include <gtest/gtest.h>

#include <cstring>

#include "device/medium_codes.h"
#include "qnapi32.h"
#include "raw_disc_support.h"
#include "support/scripted_drive.h"

namespace {

TEST(VideoCdMount, TakesOnlyABlankCdTheDriveCanWrite) {
    struct Case {
        const char* name;
        DriveMediumType medium;
        uint32_t writeMask;   // 0: the drive's default, which writes the medium
        uint8_t discStatus;
        bool withTrack;
        uint32_t result;
    };
    const Case cases[] = {
        {"blank CD-R", 1, 0, DISC_APPENDABLE, false, MXRC_SUCCESS},
        {"blank CD-RW", 2, 0, DISC_APPENDABLE, false, MXRC_SUCCESS},
        {"CD-R in a drive that writes only CD-RW", 1, MediumTypeToBit(2), DISC_APPENDABLE, false,
         MXRC_CANNOT_WRITE_MEDIUM},
        {"CD-RW in a drive that writes only CD-R", 2, MediumTypeToBit(1), DISC_APPENDABLE, false,
         MXRC_CANNOT_WRITE_MEDIUM},
        {"CD-R closed against writing", 1, 0, DISC_APPENDABLE | DISC_NOT_WRITABLE, false, MXRC_MEDIUM_PROTECTED},
        {"CD-R with a track", 1, 0, DISC_APPENDABLE, true, MXRC_MEDIUM_UNUSABLE},
        {"DVD-R", 11, 0, DISC_APPENDABLE, false, MXRC_MEDIUM_OR_IMAGE_UNUSABLE},
    };
    for (uint32_t format : {MXVOL_VCD20, MXVOL_SVCD, MXVOL_VCD_RAW, MXVOL_SVCD_RAW}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", volume type " << format);
            ScriptedDriveLibrary lib;
            ScriptedDrive& drive = lib.AddDrive(0, 1, 0, c.medium);
            if (c.writeMask != 0)
                drive.descriptor.writeMask = c.writeMask;
            drive.config.discStatus = c.discStatus;
            if (c.withTrack) {
                drive.AddTrack(1, 1, TRACK_CLOSED, 0, 1000);
                drive.config.lastTrack = 1;
            }
            uint32_t status = 99;
            MXDEVHANDLE device = MxDevOpen(nullptr, &status, 0);
            ASSERT_NE(device, nullptr) << status;
            MXVOLHANDLE volume = NewVideoCdVolume(format, "MOUNTED");
            ASSERT_NE(volume, nullptr);
            EXPECT_EQ(MxVolMountDev(nullptr, &status, volume, device) != 0, c.result == MXRC_SUCCESS);
            EXPECT_EQ(status, c.result);
            // Nothing stays mounted after a refusal.
            mxSpaceAndTimeInfo space;
            memset(&space, 0, sizeof space);
            space.StructLength = sizeof space;
            if (c.result != MXRC_SUCCESS) {
                EXPECT_FALSE(MxVolGetSpaceAndTimeInfo(nullptr, &status, volume, &space));
                EXPECT_EQ(status, MXRC_NOT_MOUNTED);
            }
            MxVolDestroy(nullptr, &status, volume);
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
        }
    }
}

}  // namespace
