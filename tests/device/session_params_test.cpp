/*
 * Checks how a device accepts, lays out and keeps the session block, the packed record that
 * describes the tracks to be written next. A scripted device stands in for the drive: Conf,
 * AddTrack and Fail prepare it before the call under test, and its call log then shows which slots
 * were reached and with which data. On a blank sequential medium the block goes to SetSession and
 * is read back through GetSession. Random access media, and a session that continues a reserved
 * track, are worked out in dev.session without either slot. CheckSessionParams builds a trial
 * block of its own and, where the drive can simulate, also test-writes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/dev_base.h"
#include "support/message_capture.h"
#include "support/scripted_device.h"

namespace {

// A wrong track count is logged with this same text under number 1005 in two places: two tracks on
// a random access medium, and one track where a reserved track is continued.
constexpr const char* kIllegalParameters = "Illegal recording parameters in PhysDev::WrSetSession()";

// Clears the whole block, padding included, so a field that a test leaves alone is known to be
// zero. At 44 + 99 * 436 = 43,208 bytes the block is kept on the heap.
std::unique_ptr<SessionBlock> NewBlock() {
    auto block = std::make_unique<SessionBlock>();
    memset(block.get(), 0, sizeof *block);
    return block;
}

// Copies the four bytes instead of casting the pointer, so the offset need not be aligned. The
// result is in the byte order of the host, the same order in which the fields were stored.
uint32_t Word(const void* base, size_t offset) {
    uint32_t value = 0;
    memcpy(&value, static_cast<const uint8_t*>(base) + offset, 4);
    return value;
}

// Pins the binary layout that is handed to the device as raw bytes. The words carry different
// values, so two swapped or shifted fields can't pass by chance. The second track is used rather
// than the first because its position also depends on the size of a track.
TEST(SessionBlock, FieldsLieAtTheirOffsets) {
    auto block = NewBlock();
    block->discAtOnce = 1;
    block->format = 2;
    block->closing = 3;
    // Thirteen digits and the terminator take bytes 4 to 17, ahead of leadIn at byte 20.
    memcpy(block->catalogue, "1234567890123", 14);
    block->leadIn = 0x11111111;
    block->leadOut = 0x22222222;
    block->sessionLength = 0x33333333;
    block->freeBlocks = 0x44444444;
    block->nextSession = 0x55555555;
    block->firstTrack = 7;
    block->trackCount = 2;
    SessionTrack& second = block->tracks[1];
    second.length = 0x66666666;
    second.preGap = 150;
    second.modeWord = 0x01000022;
    // Entry 97 lies at 20 + 4 * 97 = 408 within the track and ends at 412, exactly where the ISRC
    // begins, so this one value also fixes the length of the array.
    second.indexPoints[97] = 0x77777777;
    memcpy(second.isrc, "ABCDE1234567", 13);
    second.adjustment = 0x1F;
    second.trackNumber = 8;
    second.start = 0x88888888;

    const auto* bytes = reinterpret_cast<const uint8_t*>(block.get());
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(memcmp(bytes + 4, "1234567890123", 14), 0);
    EXPECT_EQ(Word(bytes, 20), 0x11111111u);
    EXPECT_EQ(Word(bytes, 24), 0x22222222u);
    EXPECT_EQ(Word(bytes, 28), 0x33333333u);
    EXPECT_EQ(Word(bytes, 32), 0x44444444u);
    EXPECT_EQ(Word(bytes, 36), 0x55555555u);
    EXPECT_EQ(bytes[40], 7);
    EXPECT_EQ(bytes[41], 2);
    // The header has 44 bytes and the first track 436, so the second track begins at byte 480.
    const size_t track = 44 + 436;
    EXPECT_EQ(Word(bytes, track + 0), 0x66666666u);
    EXPECT_EQ(Word(bytes, track + 8), 150u);
    EXPECT_EQ(Word(bytes, track + 16), 0x01000022u);
    EXPECT_EQ(Word(bytes, track + 20 + 4 * 97), 0x77777777u);
    EXPECT_EQ(memcmp(bytes + track + 412, "ABCDE1234567", 13), 0);
    EXPECT_EQ(bytes[track + 428], 0x1F);
    EXPECT_EQ(bytes[track + 429], 8);
    EXPECT_EQ(Word(bytes, track + 432), 0x88888888u);
    EXPECT_EQ(sizeof(SessionBlock), 44u + 99u * 436u);
}

// Fills the block with a byte pattern to show that nothing is normalised on the way to the device
// or back, not even fields without a sensible value.
TEST(SessionBlock, RoundTripsThroughTheDeviceByteForByte) {
    ScriptedDevice dev(11);
    dev.Conf().discState = 1;   // not blank: the device's free blocks stay as they are
    auto block = NewBlock();
    auto* bytes = reinterpret_cast<uint8_t*>(block.get());
    for (size_t i = 0; i < sizeof *block; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // The pattern would leave 2 * 7 + 3 = 17 in this field, which lies at byte 2, so a real
    // closing value replaces it.
    block->closing = SESSION_CLOSE_SESSION;
    // The copy has to be taken before the call, because WrSetSession writes the device's answer
    // into the same block.
    std::vector<uint8_t> sent(bytes, bytes + sizeof *block);

    DevStatus status = 1;
    ASSERT_TRUE(dev.WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_OK);
    ASSERT_NE(dev.LastOf("SetSession"), nullptr);
    EXPECT_EQ(dev.LastOf("SetSession")->data, sent);
    // GetSession is the last call in the log: the block is read back after it was set, so the
    // caller sees what the device made of it.
    EXPECT_EQ(dev.LastOf("GetSession"), &dev.Calls().back());
    EXPECT_EQ(memcmp(bytes, sent.data(), sent.size()), 0);
    EXPECT_EQ(dev.sessionContinued, 0u);
}

// With recOption4 set, a request to close the disc reaches the device as
// SESSION_CLOSE_DISC_VARIANT. The call also shows that the status pointer may be null.
TEST(SessionBlock, ClosingTheDiscTakesTheVariantOfRecOption4) {
    ScriptedDevice dev(11);
    dev.recOption4 = 1;
    auto block = NewBlock();
    block->trackCount = 1;
    block->closing = SESSION_CLOSE_DISC;
    ASSERT_TRUE(dev.WrSetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(dev.LastOf("SetSession")->args[1], SESSION_CLOSE_DISC_VARIANT);

    // From here on the device refuses the block, and its own status code must reach the caller
    // unchanged.
    dev.Fail("SetSession", 0x0521);
    DevStatus status = 0;
    EXPECT_FALSE(dev.WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, 0x0521u);
}

// The refusal comes before the device is asked: SetSession stays at zero calls, so a track that is
// still open isn't disturbed.
TEST(SessionBlock, BusyDeviceRefusesANewSession) {
    ScriptedDevice dev(11);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    dev.incTrackOpen = 1;
    auto block = NewBlock();
    DevStatus status = 0;
    EXPECT_FALSE(dev.WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_BUSY);
    EXPECT_EQ(dev.CountOf("SetSession"), 0u);
}

// The smaller of two figures counts. With an end address of 2000, a device answer of 5000 is cut
// to 2000, while 1500 stays 1500. A failing GetSession is passed on with its status.
TEST(WrGetSession, BlankSequentialDiscIsCappedByTheNextWritableAddress) {
    ScriptedDevice dev(11);
    dev.Conf().endAddress = 2000;
    dev.DeviceSession().freeBlocks = 5000;
    auto block = NewBlock();
    ASSERT_TRUE(dev.WrGetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(block->freeBlocks, 2000u);

    dev.DeviceSession().freeBlocks = 1500;
    ASSERT_TRUE(dev.WrGetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(block->freeBlocks, 1500u);

    dev.Fail("GetSession", 0x0F16);
    DevStatus status = 0;
    EXPECT_FALSE(dev.WrGetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, 0x0F16u);
}

// Lengths go up to a multiple of 32 on media 42, 43 and 54 and to a multiple of 16 on 13, 20 and
// 21, so 33 becomes 64 or 48. Exact multiples and 0 stay as they are, and medium 12 with
// formatDisc set keeps its 17.
TEST(RandomAccessSession, TrackIsRoundedToTheMediumBlockMultiple) {
    const struct {
        DriveMediumType medium;
        uint32_t formatDisc;
        uint32_t length;
        uint32_t expected;
    } cases[] = {
        {42, 0, 33, 64}, {43, 0, 1, 32}, {54, 0, 64, 64}, {13, 0, 33, 48},
        {20, 0, 16, 16}, {21, 0, 17, 32}, {15, 0, 0, 0},  {12, 1, 17, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "medium " << int{c.medium});
        ScriptedDevice dev(c.medium);
        dev.Conf().endAddress = 90000;
        dev.SetFormatDisc(c.formatDisc);
        auto block = NewBlock();
        block->trackCount = 1;
        block->tracks[0].length = c.length;
        block->closing = SESSION_LEAVE_OPEN;
        DevStatus status = 1;
        ASSERT_TRUE(dev.WrSetSession(nullptr, block.get(), &status));
        EXPECT_EQ(status, DEV_OK);
        // The rounded track is the whole session here, so both lengths agree and no gap is added.
        EXPECT_EQ(dev.session.tracks[0].length, c.expected);
        EXPECT_EQ(dev.session.sessionLength, c.expected);
        EXPECT_EQ(dev.session.closing, SESSION_LEAVE_OPEN);
        EXPECT_EQ(dev.sessionContinued, 1u);
        // The caller gets the kept block back, with the free blocks of the medium.
        EXPECT_EQ(block->tracks[0].length, c.expected);
        // Setting formatDisc holds back 608 blocks: 90000 - 608 = 89392.
        EXPECT_EQ(block->freeBlocks, c.formatDisc != 0 ? 90000u - 608 : 90000u);
        // The layout is kept in dev.session alone; the device's own SetSession isn't involved on
        // these media.
        EXPECT_EQ(dev.CountOf("SetSession"), 0u);
    }
}

// A random access medium takes one track per block. The refusal must come before anything is
// stored, so the kept length is still 0 and not the 100 asked for.
TEST(RandomAccessSession, TwoTracksAreRefused) {
    ScriptedDevice dev(43);
    auto block = NewBlock();
    block->trackCount = 2;
    block->tracks[0].length = 100;
    MessageCapture capture;
    DevStatus status = 0;
    EXPECT_FALSE(dev.WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_TRUE(capture.Contains(1005, kIllegalParameters));
    EXPECT_EQ(dev.session.tracks[0].length, 0u);
    EXPECT_EQ(dev.sessionContinued, 0u);
}

// A disc whose last session ends with a reserved track (1) and the open track (2).
class ContinuedSession : public testing::Test {
protected:
    // Track 1 is reserved from address 0 up to 10000, where the open track 2 begins with 50000
    // blocks. Tests that compare media call this once per medium, which replaces the previous
    // device.
    void Build(DriveMediumType medium) {
        dev = std::make_unique<ScriptedDevice>(medium);
        dev->AddTrack(1, 1, TRACK_PACKET_FORMATTED, 0, 0);
        dev->AddTrack(2, 1, TRACK_INVISIBLE, 10000, 50000);
        // The drive is able to simulate, so the refusal in SimulationIsRefused comes from the
        // continued track and not from a lack of this capability.
        dev->Conf().capabilities = CAPABILITY_SIMULATION;
    }
    std::unique_ptr<ScriptedDevice> dev;
};

// The room is the reserved track plus the open one, 10000 + 50000, less the gap that ends the
// reserved track: 16 blocks on 11 and 17 give 59984, two blocks on CD give 59998, and 41 and 51
// lose nothing.
TEST_F(ContinuedSession, ReadingGivesTheFreeBlocksBehindTheReservedTrack) {
    const struct {
        DriveMediumType medium;
        uint32_t free;
    } cases[] = {{11, 59984}, {17, 59984}, {1, 59998}, {41, 60000}, {51, 60000}};
    for (const auto& c : cases) {
        Build(c.medium);
        auto block = NewBlock();
        ASSERT_TRUE(dev->WrGetSession(nullptr, block.get(), nullptr)) << int{c.medium};
        EXPECT_EQ(block->freeBlocks, c.free) << int{c.medium};
        EXPECT_EQ(block->trackCount, 0) << int{c.medium};
        // The answer comes from the table of contents, so the device isn't asked for a session.
        EXPECT_EQ(dev->CountOf("GetSession"), 0u);
    }
}

TEST_F(ContinuedSession, SimulationIsRefused) {
    Build(11);
    dev->Conf().simulation = 1;
    MessageCapture capture;
    auto block = NewBlock();
    DevStatus status = 0;
    EXPECT_FALSE(dev->WrGetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_TRUE(capture.Contains(1025, "Bad request: Incremental recording cannot be simulated"));
}

// The first track of the block stands for the reserved track and the second for the new one behind
// it. Number, start and mode of both are filled in from the disc, as the caller leaves them at
// zero.
TEST_F(ContinuedSession, TheNewSessionContinuesTheReservedTrack) {
    Build(11);
    auto block = NewBlock();
    block->trackCount = 2;
    block->tracks[0].length = 9000;
    block->tracks[1].length = 1001;
    block->closing = SESSION_CLOSE_SESSION;
    DevStatus status = 1;
    ASSERT_TRUE(dev->WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_OK);
    EXPECT_EQ(dev->sessionContinued, 1u);
    const SessionBlock& kept = dev->session;
    EXPECT_EQ(kept.firstTrack, 1);
    EXPECT_EQ(kept.trackCount, 2);
    EXPECT_EQ(kept.tracks[0].trackNumber, 1);
    EXPECT_EQ(kept.tracks[0].start, 0u);
    // The 9000 blocks asked for must fit, but the kept track covers the whole reservation less its
    // gap of 16 blocks, 9984.
    EXPECT_EQ(kept.tracks[0].length, 10000u - 16);
    EXPECT_EQ(kept.tracks[0].modeWord, 34u | TRACK_RESERVED_OPEN);
    EXPECT_EQ(kept.tracks[1].trackNumber, 2);
    EXPECT_EQ(kept.tracks[1].start, 10000u);
    EXPECT_EQ(kept.tracks[1].length, 1008u);   // rounded up to 16 blocks
    // The gap counts as part of the session: 9984 + 16 + 1008 = 11008.
    EXPECT_EQ(kept.sessionLength, 11008u);
    EXPECT_EQ(kept.closing, SESSION_CLOSE_SESSION);
    EXPECT_EQ(dev->CountOf("SetSession"), 0u);
    // The caller's block is refreshed from the kept one.
    EXPECT_EQ(block->tracks[1].length, 1008u);
    EXPECT_EQ(block->freeBlocks, 59984u);
    EXPECT_EQ(block->trackCount, 2);
}

// On CD the reservation also has to hold a pre-gap of 150 blocks and two blocks at its end, so
// 10000 - 152 = 9848 remain for data. A mode left at 0 becomes mode 1.
TEST_F(ContinuedSession, CdTracksTakeModeOneAndAPreGap) {
    Build(1);
    auto block = NewBlock();
    block->trackCount = 2;
    block->tracks[0].length = 100;
    block->tracks[1].length = 1001;
    ASSERT_TRUE(dev->WrSetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(dev->session.tracks[0].length, 10000u - 152);
    EXPECT_EQ(dev->session.tracks[0].preGap, 150u);
    EXPECT_EQ(dev->session.tracks[0].BlockMode(), 1);
    EXPECT_EQ(dev->session.tracks[1].BlockMode(), 1);
    EXPECT_EQ(dev->session.tracks[1].length, 1001u);   // no rounding on the CD family
}

// Each refused block must leave dev.session and sessionContinued alone, so that the caller can
// correct the block and try again on the same device, as the last step does.
TEST_F(ContinuedSession, RefusedBlocksLeaveTheKeptBlock) {
    Build(41);
    auto block = NewBlock();
    block->trackCount = 2;
    block->tracks[0].length = 10001;   // longer than the reserved track
    block->tracks[1].length = 10;
    DevStatus status = 0;
    EXPECT_FALSE(dev->WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_DOES_NOT_FIT);
    EXPECT_EQ(dev->session.trackCount, 1);

    // One track isn't enough for a continued session, since the block has to describe both the
    // reserved track and the new one.
    block->trackCount = 1;
    MessageCapture capture;
    EXPECT_FALSE(dev->WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_TRUE(capture.Contains(1005, kIllegalParameters));
    EXPECT_EQ(dev->session.trackCount, 1);
    EXPECT_EQ(dev->sessionContinued, 0u);

    block->trackCount = 2;
    // Medium 41 takes no gap off the reservation, so 10000 blocks fill it exactly, where 10001
    // were refused above.
    block->tracks[0].length = 10000;
    ASSERT_TRUE(dev->WrSetSession(nullptr, block.get(), &status));
    EXPECT_EQ(dev->session.tracks[1].length, 32u);   // rounded up to 32 blocks on 41
}

// The reserved track has to be the first of its session. Track 1 lies before it in session 1 and
// rules the continuation out.
TEST_F(ContinuedSession, TrackBeforeInTheSameSessionIsNoContinuation) {
    dev = std::make_unique<ScriptedDevice>(11);
    dev->AddTrack(1, 1, TRACK_CLOSED, 0, 500);
    dev->AddTrack(2, 1, TRACK_PACKET_FORMATTED, 500, 0);
    dev->AddTrack(3, 1, TRACK_INVISIBLE, 10000, 50000);
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    EXPECT_FALSE(dev->ContinuesReservedTrack());
    // Moving track 1 into another session makes the reserved track the first of session 1. The
    // entries are indexed by track number.
    dev->Toc().entries[1].session = 0;
    EXPECT_TRUE(dev->ContinuesReservedTrack());
    // The last track must still be open for new data; once it is closed, there is nothing to
    // continue into.
    dev->Toc().entries[3].state = TRACK_CLOSED;
    EXPECT_FALSE(dev->ContinuesReservedTrack());
}

// ---- the compatibility check --------------------------------------------------

size_t WritingCalls(const ScriptedDevice& dev) {
    // A sum of zero stands for a disc that was left alone. A slot that writes and isn't counted
    // here would escape the test that relies on it.
    return dev.CountOf("WrData") + dev.CountOf("WrSeek") + dev.CountOf("WrSeekEnd") + dev.CountOf("WrEnd") +
           dev.CountOf("WrTrack") + dev.CountOf("IncWrite") + dev.CountOf("IncSeek") + dev.CountOf("FinaliseSession");
}

// Both flags that ask for tracks are false, so no trial block is built. The device is still marked
// stale afterwards, as it is after a full check.
TEST(CheckSessionParams, WithoutTracksItOnlyLocksAndUnlocks) {
    ScriptedDevice dev(1);
    DevStatus status = 1;
    ASSERT_TRUE(dev.CheckSessionParams(nullptr, true, false, false, &status));
    EXPECT_EQ(status, DEV_OK);
    EXPECT_EQ(dev.Slots(), (std::vector<std::string>{"Open", "LockForRecording", "UnlockFromRecording"}));
    EXPECT_EQ(dev.stale, 1u);
}

// The second flag adds one data track of mode 1 and the third adds three tracks of mode 16, four
// in total. Their block goes to SetSession, but no writing slot follows.
TEST(CheckSessionParams, WithoutSimulationTheBlockIsCheckedAndNothingWritten) {
    ScriptedDevice dev(1);
    dev.recOption1 = 1;
    // Taken beforehand to prove at the end that the trial block didn't replace the session the
    // caller had set up.
    const SessionBlock keptBefore = dev.session;
    DevStatus status = 1;
    ASSERT_TRUE(dev.CheckSessionParams(nullptr, false, true, true, &status));
    EXPECT_EQ(status, DEV_OK);
    EXPECT_EQ(WritingCalls(dev), 0u);
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 0u);
    ASSERT_EQ(dev.CountOf("SetSession"), 1u);

    const auto* trial = reinterpret_cast<const SessionBlock*>(dev.LastOf("SetSession")->data.data());
    EXPECT_EQ(trial->discAtOnce, 1);
    EXPECT_EQ(trial->format, kSessionFormatAuto);
    EXPECT_EQ(trial->closing, SESSION_CLOSE_DISC);
    ASSERT_EQ(trial->trackCount, 4);
    EXPECT_EQ(trial->tracks[0].length, 300u);
    EXPECT_EQ(trial->tracks[0].preGap, 150u);
    // The mode word holds the block mode in its low bits and the number of post-gap blocks, here
    // two, further up.
    EXPECT_EQ(trial->tracks[0].modeWord, 1u | (2u << TRACK_POSTGAP_COUNT_SHIFT));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(trial->tracks[i].length, 300u);
        EXPECT_EQ(trial->tracks[i].preGap, 150u);
        EXPECT_EQ(trial->tracks[i].modeWord, 16u | (2u << TRACK_POSTGAP_COUNT_SHIFT));
        EXPECT_EQ(trial->tracks[i].trackNumber, i + 1);
    }
    EXPECT_EQ(dev.CountOf("UnlockFromRecording"), 1u);
    EXPECT_EQ(dev.stale, 1u);
    EXPECT_EQ(memcmp(&dev.session, &keptBefore, sizeof keptBefore), 0);
}

// The order matters: simulation is switched on, the trial is written, and simulation is switched
// off again. Off the CD family the trial track has 16384 blocks, with neither pre-gap nor
// post-gap.
TEST(CheckSessionParams, WithSimulationTheTrialIsATestWrite) {
    ScriptedDevice dev(11);
    dev.Conf().capabilities = CAPABILITY_SIMULATION;
    DevStatus status = 1;
    ASSERT_TRUE(dev.CheckSessionParams(nullptr, true, true, false, &status));
    EXPECT_EQ(status, DEV_OK);
    const auto speeds = dev.CallsOf("SetSpeedEx");
    ASSERT_EQ(speeds.size(), 2u);
    EXPECT_EQ(speeds[0]->args[2], 1u);
    EXPECT_EQ(speeds[1]->args[2], 0u);
    EXPECT_EQ(dev.Conf().simulation, 0u);

    const auto* trial = reinterpret_cast<const SessionBlock*>(dev.LastOf("SetSession")->data.data());
    EXPECT_EQ(trial->closing, SESSION_CLOSE_SESSION);
    ASSERT_EQ(trial->trackCount, 1);
    EXPECT_EQ(trial->tracks[0].length, 16384u);
    EXPECT_EQ(trial->tracks[0].preGap, 0u);
    EXPECT_EQ(trial->tracks[0].modeWord, 34u);
    EXPECT_EQ(dev.CountOf("WrSeekEnd"), 1u);
    EXPECT_EQ(dev.CountOf("WrEnd"), 1u);

    // The test write runs between switching the simulation on and off.
    const std::vector<std::string> slots = dev.Slots();
    // Positions are stored plus one, so 0 means not seen. If one of the three calls didn't happen,
    // its 0 makes at least one comparison below fail.
    size_t on = 0, write = 0, off = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == "SetSpeedEx")
            (on == 0 ? on : off) = i + 1;
        if (slots[i] == "WrSeekEnd")
            write = i + 1;
    }
    EXPECT_LT(on, write);
    EXPECT_LT(write, off);
}

// A drive that simulates already isn't switched on, and so must not be switched off at the end
// either, or the check would change the user's setting. The three WrEnd calls belong to the three
// tracks of the third flag.
TEST(CheckSessionParams, ADriveAlreadySimulatingKeepsItsSetting) {
    ScriptedDevice dev(1);
    dev.Conf().capabilities = CAPABILITY_SIMULATION;
    dev.Conf().simulation = 1;
    ASSERT_TRUE(dev.CheckSessionParams(nullptr, false, false, true, nullptr));
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 0u);
    EXPECT_EQ(dev.CountOf("WrEnd"), 3u);
    EXPECT_EQ(dev.Conf().simulation, 1u);
}

// After a refused block the test write is skipped, but the clean-up still runs: the device is
// unlocked, simulation is off again and the drive's state is marked stale.
TEST(CheckSessionParams, FailuresUnlockAndRestore) {
    ScriptedDevice dev(11);
    dev.Conf().capabilities = CAPABILITY_SIMULATION;
    dev.Fail("SetSession", 0x0F16);
    DevStatus status = 0;
    EXPECT_FALSE(dev.CheckSessionParams(nullptr, false, true, false, &status));
    EXPECT_EQ(status, 0x0F16u);
    EXPECT_EQ(dev.CountOf("UnlockFromRecording"), 1u);
    EXPECT_EQ(dev.Conf().simulation, 0u);
    EXPECT_EQ(dev.CountOf("WrSeekEnd"), 0u);
    EXPECT_EQ(dev.stale, 1u);

    // A drive that stays in simulation must not pass the check silently.
    ScriptedDevice stuck(11);
    stuck.Conf().capabilities = CAPABILITY_SIMULATION;
    stuck.Fail("SetSpeedEx", 0x0F16, 1, 1);
    // The status of SetSpeedEx becomes the result of the whole check. Reporting success would let
    // a later recording run in simulation and leave the disc empty.
    EXPECT_FALSE(stuck.CheckSessionParams(nullptr, false, true, false, &status));
    EXPECT_EQ(status, 0x0F16u);
}

// The refusal comes before LockForRecording. Had the check taken the lock, its own clean-up would
// unlock the device under the recording that is still running.
TEST(CheckSessionParams, WritingUnderWayIsBusy) {
    ScriptedDevice dev(11);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    dev.sequentialWriting = 1;
    DevStatus status = 0;
    EXPECT_FALSE(dev.CheckSessionParams(nullptr, false, true, false, &status));
    EXPECT_EQ(status, DEV_BUSY);
    EXPECT_EQ(dev.CountOf("LockForRecording"), 0u);
}

}  // namespace
