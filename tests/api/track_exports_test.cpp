// The track exports' records: the current 552-byte track parameters and the
// older 540-byte form, converted both ways, and their checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "api/vol_api.h"
#include "engine/zone_copy.h"
#include "qnapi32.h"
#include "volume/mx_volume.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// Shifts the bytes out one by one, so the result is low byte first whatever the order of the
// machine.
std::string Le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A WAVE file of `frames` sample frames behind a 44-byte header.
std::string Wave(uint32_t frames) {
    // Plain PCM with 2 channels of 16 bits: 4 bytes a frame, and 44100 times 4 gives the 176400
    // bytes a second. The pieces with zero bytes need their length spelled out, or the string
    // would stop at the first zero.
    const std::string fmt = std::string("fmt ") + Le32(16) + std::string("\x01\x00\x02\x00", 4) + Le32(44100) +
                            Le32(176400) + std::string("\x04\x00\x10\x00", 4);
    const std::string data = "data" + Le32(frames * 4) + std::string(size_t{frames} * 4, '\x05');
    // The RIFF size leaves out its own 8 bytes. For 1200 frames it is 4 + 24 + 4808 = 4836, in a
    // file of 4844 bytes.
    return "RIFF" + Le32(static_cast<uint32_t>(4 + fmt.size() + data.size())) + "WAVE" + fmt + data;
}

// The older form's fields: those from the file-system bits on lie 8 bytes lower.
uint32_t OldWord(const uint8_t* record, size_t currentOffset) {
    // Current offset 60 is read at 52. Offsets 52 to 59 must not be asked for, since they would
    // read the same bytes as 60 to 67.
    const size_t at = currentOffset >= 60 ? currentOffset - 8 : currentOffset;
    uint32_t v = 0;
    memcpy(&v, record + at, 4);
    return v;
}

class TrackRecords : public ::testing::Test {
protected:
    void SetUp() override {
        wave = scratch.File("tone.wav");
        // 1200 frames are a little more than two sectors of 588, so the tests see whether the
        // track length is rounded up.
        ASSERT_TRUE(WriteWholeFile(wave, Wave(1200)));
    }
    ScratchDir scratch;
    std::string wave;
};

}  // namespace

TEST_F(TrackRecords, TheOlderFormIsFilledInItsLayout) {
    uint8_t old[MXTRACKPARAM_OLD_SIZE + 16];
    // The filler serves twice: the 16 extra bytes reveal a write past the older record, and inside
    // it a field that was not filled in reads as 0xEEEEEEEE. Length and data mode are the inputs
    // and are set afterwards.
    memset(old, 0xEE, sizeof old);
    const uint32_t length = MXTRACKPARAM_OLD_SIZE;
    const uint32_t mode = 1;
    memcpy(old, &length, 4);
    memcpy(old + 12, &mode, 4);
    uint32_t status = 99;
    ASSERT_TRUE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), reinterpret_cast<mxTrackParam*>(old)));
    EXPECT_EQ(status, MXRC_SUCCESS);
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, Valid)), 1u);
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, DataMode)), 1u);
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, SectorSize)), 2352u);
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, DataOffset)), 44u);
    // 1787 / 588 gives 3: two full sectors hold 1176 frames and the last 24 need a third.
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, TrackLength)), (1200u + 587) / 588);
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, ChannelOrder)), 1u);
    // 8 bytes into Frames is its third word, the same one that is read as Frames[2] from the
    // current form below.
    EXPECT_EQ(OldWord(old, offsetof(mxTrackParam, Frames) + 8), 1200u);
    // Nothing is written behind the older record.
    for (size_t i = MXTRACKPARAM_OLD_SIZE; i < sizeof old; ++i)
        EXPECT_EQ(old[i], 0xEE) << i;

    // The current form of the same file, for comparison.
    mxTrackParam current;
    memset(&current, 0, sizeof current);
    current.StructLength = MXTRACKPARAM_SIZE;
    current.DataMode = 1;
    ASSERT_TRUE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &current));
    EXPECT_EQ(current.Frames[2], 1200u);
    EXPECT_EQ(current.TrackLength, OldWord(old, offsetof(mxTrackParam, TrackLength)));
}

TEST_F(TrackRecords, BadRecordsAreRefused) {
    struct Case {
        uint32_t structLength;
        uint32_t status;
        bool message;
    };
    // 548 lies between the two accepted lengths, 540 and 552, so a length must match one of them
    // exactly and not just fall in the range.
    for (const Case& c : {Case{548, MXRC_BAD_VALUE, true}, Case{0, MXRC_BAD_VALUE, true}}) {
        mxTrackParam param;
        memset(&param, 0, sizeof param);
        param.StructLength = c.structLength;
        uint32_t status = 99;
        MessageCapture capture;
        EXPECT_FALSE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &param));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(capture.Contains(1025, "Value of parameter or field \"mxTrackParam::StructLength\" is bad"), c.message);
    }
    uint32_t status = 99;
    EXPECT_FALSE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), nullptr));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    mxTrackParam param;
    memset(&param, 0, sizeof param);
    param.StructLength = MXTRACKPARAM_SIZE;
    // The length is right this time, so the refusal comes from the data mode.
    param.DataMode = 9;
    EXPECT_FALSE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &param));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    // A good mode again, so that the call gets as far as opening the file.
    param.DataMode = 1;
    MessageCapture capture;
    EXPECT_FALSE(MxVolDetermineTrackParam(nullptr, &status, scratch.File("missing.wav").c_str(), &param));
    EXPECT_EQ(status, MXRC_FILE_NOT_FOUND);
    EXPECT_EQ(capture.Count(1202), 1u);
    // The record was zeroed, so this shows that a failed call does not mark it as valid.
    EXPECT_EQ(param.Valid, 0u);
}

// An older record adds the same track as the current one with copying prohibited.
TEST_F(TrackRecords, BothFormsAddTheSameTrack) {
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    mxTrackParam current;
    memset(&current, 0, sizeof current);
    current.StructLength = MXTRACKPARAM_SIZE;
    current.DataMode = 1;
    ASSERT_TRUE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &current));
    uint8_t old[MXTRACKPARAM_OLD_SIZE] = {};
    const uint32_t length = MXTRACKPARAM_OLD_SIZE;
    memcpy(old, &length, 4);
    // Length and data mode are the two inputs; the call below fills in the rest from the file.
    memcpy(old + 12, &current.DataMode, 4);
    ASSERT_TRUE(MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), reinterpret_cast<mxTrackParam*>(old)));
    EXPECT_TRUE(MxVolAddTrack(nullptr, &status, volume, 1, wave.c_str(), &current)) << status;
    EXPECT_TRUE(MxVolAddTrack(nullptr, &status, volume, 2, wave.c_str(), reinterpret_cast<mxTrackParam*>(old)))
        << status;
    // The two tracks' records differ in the copy bit alone.
    MxVolume* inner = reinterpret_cast<MxVolHandle*>(volume)->api()->volume;
    ASSERT_NE(inner, nullptr);
    FsVolumeZone* first = inner->GetFirstZone();
    ASSERT_NE(first, nullptr);
    FsVolumeZone* second = inner->NextZone(first);
    ASSERT_NE(second, nullptr);
    // The cast is unchecked and relies on the first data of each track's zone being an
    // FsVolumeZoneCopy. Param() is taken into a local copy, so b can be changed without touching
    // the volume.
    TrackParam a = static_cast<const FsVolumeZoneCopy*>(first->FirstData())->Param();
    TrackParam b = static_cast<const FsVolumeZoneCopy*>(second->FirstData())->Param();
    EXPECT_EQ(a.copyProhibited, 0u);
    EXPECT_EQ(b.copyProhibited, 1u);
    // The one expected difference is levelled out, so that memcmp can compare all remaining bytes
    // at once, including fields added later.
    b.copyProhibited = 0;
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    mxTrackParam wrong = current;
    // The add export checks the length as well; the rest of the record is a good copy, so nothing
    // else can cause the refusal.
    wrong.StructLength = 548;
    EXPECT_FALSE(MxVolAddTrack(nullptr, &status, volume, 3, wave.c_str(), &wrong));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    MxVolDestroy(nullptr, &status, volume);
}
