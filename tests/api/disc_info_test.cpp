// The disc-information exports' records: their forms and checks, on a blank
// image and on a recorded one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/test_memory.h"

namespace {

// Calls the exports that describe a disc, a track, a special item and a volume, and checks which
// record lengths and arguments they accept, which status they return and how far they write into
// the record. SetUp makes two images for each test: blank_ stays unwritten, while cd_ gets one
// data volume and has its session closed. The tests only read from both, so the expected values
// follow from what SetUp recorded. Several refusals are also checked for the field named in the
// captured message.
class DiscInfoRecords : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t status = 0;
        const std::string blank = scratch_.File("blank.img");
        mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 20000};
        blank_ = MxDevCreateImage(nullptr, &status, blank.c_str(), &options);
        ASSERT_NE(blank_, nullptr) << status;

        const std::string file = scratch_.File("a.bin");
        ASSERT_TRUE(WriteWholeFile(file, std::string(100000, 'a')));
        mxVolOptions volumeOptions;
        memset(&volumeOptions, 0, sizeof volumeOptions);
        volumeOptions.StructLength = MXVOLOPTIONS_SIZE;
        volumeOptions.Format = MXVOL_DATA;
        volumeOptions.Group.Data.FileSystems = MXFS_ISO9660;
        volumeOptions.Group.Data.VolumeSetSize = 1;
        volumeOptions.Group.Data.VolumeSetSequence = 1;
        strcpy(volumeOptions.Group.Data.VolumeId, "RECORDS");
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &volumeOptions);
        ASSERT_NE(volume, nullptr) << status;
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        // The three bytes in front are the UTF-8 byte order mark. The string has to outlive the
        // call below, as add.Source points into it.
        const std::string source = "\xEF\xBB\xBF" + file;
        add.Source = source.c_str();
        ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &add)) << status;
        const std::string cd = scratch_.File("cd.img");
        mxImageOptions cdOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 20000};
        cd_ = MxDevCreateImage(nullptr, &status, cd.c_str(), &cdOptions);
        ASSERT_NE(cd_, nullptr) << status;
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, cd_)) << status;
        ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_SESSION)) << status;
        // The volume goes while cd_ stays open: what the tests read later comes through the device
        // handle alone.
        ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
    }
    void TearDown() override {
        uint32_t status = 0;
        // TearDown also runs after a fatal failure in SetUp, so a handle may still be null here.
        if (blank_ != nullptr)
            MxDevClose(nullptr, &status, blank_);
        if (cd_ != nullptr)
            MxDevClose(nullptr, &status, cd_);
    }

    ScratchDir scratch_;
    MXDEVHANDLE blank_ = nullptr;
    MXDEVHANDLE cd_ = nullptr;
};

TEST_F(DiscInfoRecords, DiscInfoForms) {
    uint32_t status = 0;
    uint8_t bytes[64];
    for (uint32_t length : {48u, 52u, 60u}) {
        SCOPED_TRACE(length);
        // The bytes behind the stated length must keep the 0xCC filling. Length 48 leaves bytes 48
        // to 63 as guard and 60 leaves the last four, so a call that wrote its longest form every
        // time would fail for the shorter ones.
        memset(bytes, 0xCC, sizeof bytes);
        memcpy(bytes, &length, 4);
        ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, cd_, reinterpret_cast<mxDiscInfo*>(bytes))) << status;
        for (uint32_t i = length; i < sizeof bytes; ++i)
            EXPECT_EQ(bytes[i], 0xCC) << i;
        mxDiscInfo info;
        memcpy(&info, bytes, sizeof info);
        EXPECT_EQ(info.MediumType, 2u);
        EXPECT_EQ(info.DiscState, 1u);
        EXPECT_EQ(info.LastTrack, 1u);
        EXPECT_EQ(info.Appendable, 1u);   // the session was closed, the disc left open
    }
    // Valid lengths form a set, not a range: 56 lies between the accepted 52 and 60 and is still
    // refused. The capture is made anew in each pass, so a message from an earlier length can't
    // satisfy the check.
    for (uint32_t length : {0u, 44u, 56u, 64u}) {
        SCOPED_TRACE(length);
        memcpy(bytes, &length, 4);
        MessageCapture capture;
        EXPECT_FALSE(MxDevGetDiscInfo(nullptr, &status, cd_, reinterpret_cast<mxDiscInfo*>(bytes)));
        EXPECT_EQ(status, MXRC_BAD_VALUE);
        EXPECT_TRUE(capture.Contains(1025, "mxDiscInfo::StructLength"));
    }
    EXPECT_TRUE(MxDevGetDiscInfo(nullptr, &status, cd_, nullptr));

    mxDiscInfo blank;
    blank.StructLength = sizeof blank;
    ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, blank_, &blank)) << status;
    EXPECT_EQ(blank.DiscState, 0u);
    EXPECT_EQ(blank.Appendable, 1u);
    EXPECT_LE(blank.FreeBlocks, blank.EndAddress);
    EXPECT_GT(blank.FreeBlocks, 0u);
}

TEST_F(DiscInfoRecords, TrackNumbersAndForms) {
    // The CD has one track, so 0, 2 and 99 are refused, and on the blank disc even 1 is. The row
    // with length 32 names a valid track, so that its refusal can only come from the length.
    struct Case {
        MXDEVHANDLE* device;
        uint32_t track;
        uint32_t length;
        uint32_t expected;
        const char* field;
    } cases[] = {
        {&cd_, 1, 40, MXRC_SUCCESS, nullptr},
        {&cd_, 1, 36, MXRC_SUCCESS, nullptr},
        {&cd_, 0, 40, MXRC_BAD_VALUE, "TrackNo"},
        {&cd_, 2, 40, MXRC_BAD_VALUE, "TrackNo"},
        {&cd_, 99, 40, MXRC_BAD_VALUE, "TrackNo"},
        {&cd_, 1, 32, MXRC_BAD_VALUE, "mxTrackInfo::StructLength"},
        {&blank_, 1, 40, MXRC_BAD_VALUE, "TrackNo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.track) + "/" + std::to_string(c.length));
        mxTrackInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = c.length;
        MessageCapture capture;
        uint32_t status = 0;
        // Return value and status have to agree: nonzero goes with MXRC_SUCCESS, zero with the
        // error codes.
        EXPECT_EQ(MxDevGetTrackInfo(nullptr, &status, *c.device, c.track, &info) != 0, c.expected == MXRC_SUCCESS);
        EXPECT_EQ(status, c.expected);
        if (c.field != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.field));
        }
    }
}

TEST_F(DiscInfoRecords, SpecialInfoChecks) {
    uint8_t result[80];
    ReadOnlyPage readOnly;
    // The rows refused for a field each differ in one value from a request that succeeds, so the
    // field named is the one changed. In the two MXRC_BAD_POINTER rows pInfo does not point to
    // result, and their resultLength plays no part.
    struct Case {
        const char* what;
        MXDEVHANDLE* device;
        uint32_t type;
        uint32_t param0;
        uint32_t param1;
        void* pInfo;
        uint32_t resultLength;
        uint32_t expected;
        const char* field;
    } cases[] = {
        {"catalogue", &cd_, 2, 0, 0, result, 20, MXRC_SUCCESS, nullptr},
        {"ISRC of track 1", &cd_, 3, 1, 0, result, 20, MXRC_SUCCESS, nullptr},
        {"ISRC of track 2", &cd_, 3, 2, 0, result, 20, MXRC_BAD_VALUE, "mxSpecialInfo::Param0"},
        {"ISRC with Param1", &cd_, 3, 1, 1, result, 20, MXRC_BAD_VALUE, "mxSpecialInfo::Param1"},
        {"catalogue with Param0", &cd_, 2, 1, 0, result, 20, MXRC_BAD_VALUE, "mxSpecialInfo::Param0"},
        {"catalogue of a blank disc", &blank_, 2, 0, 0, result, 20, MXRC_NO_TRACK, nullptr},
        {"unknown type", &cd_, 7, 0, 0, result, 20, MXRC_BAD_VALUE, "mxSpecialInfo::Type"},
        {"result of the wrong length", &cd_, 2, 0, 0, result, 72, MXRC_BAD_VALUE,
         "mxSpecialInfo::pInfo->StructLength"},
        {"result that cannot be written", &cd_, 2, 0, 0, readOnly.data(), 0, MXRC_BAD_POINTER, nullptr},
        {"no result", &cd_, 2, 0, 0, nullptr, 0, MXRC_BAD_POINTER, nullptr},
        {"layers of a DVD", &blank_, 50, 0, 0, result, 20, MXRC_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(result, 0xCC, sizeof result);
        memcpy(result, &c.resultLength, 4);
        mxSpecialInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        info.Type = c.type;
        info.Param0 = c.param0;
        info.Param1 = c.param1;
        info.pInfo = c.pInfo;
        MessageCapture capture;
        uint32_t status = 0;
        EXPECT_EQ(MxDevGetSpecialInfo(nullptr, &status, *c.device, &info) != 0, c.expected == MXRC_SUCCESS);
        EXPECT_EQ(status, c.expected);
        if (c.field != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.field));
        }
        if (c.expected == MXRC_SUCCESS) {
            // For length 20, bytes 4 to 19 must have lost the filling and byte 20 must still have
            // it.
            for (uint32_t i = 4; i < c.resultLength; ++i)
                EXPECT_NE(result[i], 0xCC) << i;   // the whole record was written
            EXPECT_EQ(result[c.resultLength], 0xCC);
        }
    }
    // The DVD's single layer.
    memset(result, 0, sizeof result);
    // The loop shows only that the record is written; here its content is read. The layer count is
    // the four bytes right behind the length.
    const uint32_t length = 20;
    memcpy(result, &length, 4);
    mxSpecialInfo info = {sizeof info, 50, 0, 0, result};
    uint32_t status = 0;
    ASSERT_TRUE(MxDevGetSpecialInfo(nullptr, &status, blank_, &info)) << status;
    uint32_t layers = 0;
    memcpy(&layers, result + 4, 4);
    EXPECT_EQ(layers, 1u);
}

TEST_F(DiscInfoRecords, VolumeInfoChecks) {
    uint32_t status = 0;
    // Null succeeds even on the blank disc, where the same call with a record fails.
    EXPECT_TRUE(MxDevGetVolumeInfo(nullptr, &status, blank_, nullptr));
    mxVolumeInfo info;
    info.StructLength = sizeof info;
    EXPECT_FALSE(MxDevGetVolumeInfo(nullptr, &status, blank_, &info));
    EXPECT_EQ(status, MXRC_WRONG_MEDIUM);
    // One byte too long, on the disc that does have a volume, so only the length can be the cause.
    info.StructLength = sizeof info + 1;
    EXPECT_FALSE(MxDevGetVolumeInfo(nullptr, &status, cd_, &info));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    mxVolumeInfoW wide;
    wide.StructLength = sizeof wide;
    ASSERT_TRUE(MxDevGetVolumeInfoW(nullptr, &status, cd_, &wide)) << status;
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxDevGetVolumeInfo(nullptr, &status, cd_, &info)) << status;
    EXPECT_STREQ(info.VolumeId, "RECORDS");
    EXPECT_EQ(info.VolumeSetSize, 1u);
    EXPECT_EQ(info.VolumeSetSequence, 1u);
    EXPECT_EQ(info.FileSystems, uint32_t{MXFS_ISO9660});
    EXPECT_EQ(wide.VolumeId[0], MXWCHAR{'R'});
    // RECORDS fills indexes 0 to 6, so index 7 must hold the terminator.
    EXPECT_EQ(wide.VolumeId[7], MXWCHAR{0});
}

}  // namespace
