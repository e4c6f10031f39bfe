/*
 * Drives the logic of DevBase through ScriptedDevice, whose drive answers come from values the
 * test sets beforehand. A test fills the configuration, track data, speed list or request answers,
 * calls one DevBase method, then checks the returned value and the recorded calls by slot name,
 * count and argument. Order matters: answers and failures must be in place before the call that
 * uses them, and ApplyWriteSpeed refuses to work until Open has run. Small builders produce the
 * raw big-endian answers that the methods parse, and the last test checks the scripting and call
 * log that the others rely on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/dev_base.h"
#include "support/message_capture.h"
#include "support/scripted_device.h"

namespace {

// A format-capacity list of (type, blocks) descriptors, as request 104 answers it.
std::vector<uint8_t> FormatList(std::vector<std::pair<uint32_t, uint32_t>> descriptors) {
    std::vector<uint8_t> list(4, 0);
    // The length counts the bytes after the four-byte header and must fit one byte, so at most 31
    // descriptors work (31 * 8 = 248). Three descriptors give 24.
    list[3] = static_cast<uint8_t>(descriptors.size() * 8);
    for (const auto& d : descriptors) {
        const uint32_t blocks = d.second;
        // The block count goes first, high byte first, and the type sits above the two low bits of
        // byte 4. {0x30, 1000} becomes 00 00 03 E8 C0 00 00 00.
        const uint8_t entry[8] = {static_cast<uint8_t>(blocks >> 24), static_cast<uint8_t>(blocks >> 16),
                                  static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks),
                                  static_cast<uint8_t>(d.first << 2), 0, 0, 0};
        list.insert(list.end(), entry, entry + 8);
    }
    return list;
}

TEST(DevBase, ConstructionAndResetSetTheDefaults) {
    ScriptedDevice dev(11);
    // The block is read as raw bytes, so these checks pin the offsets as well as the values;
    // moving a field in SessionBlock breaks them.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&dev.session);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 240);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[40], 1);
    EXPECT_EQ(bytes[41], 1);
    EXPECT_EQ(bytes[60], 34);
    EXPECT_EQ(bytes[63], 1);
    EXPECT_EQ(bytes[473], 1);
    uint32_t next = 0;
    memcpy(&next, bytes + 36, 4);
    EXPECT_EQ(next, 0xFFFFFFFFu);
    // Counting the nonzero bytes covers every offset not named above: a stray value anywhere,
    // padding included, raises the total above ten.
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof(SessionBlock); ++i)
        nonzero += bytes[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 10u);   // bytes 1, 40, 41, 60, 63, 473 and the four of word 36

    EXPECT_EQ(dev.driveIndex, -1);
    EXPECT_EQ(dev.copyDriveNumber, 0xFFFFFFFFu);
    EXPECT_EQ(dev.writeSpeed, 0xFFFFFFFFu);
    EXPECT_EQ(dev.nextWritable, 0xFFFFFFFFu);
    EXPECT_EQ(dev.stale, 1u);
    EXPECT_EQ(dev.bufferUnderrunProtection, 1u);
    EXPECT_EQ(dev.GetAddrOption(), 1u);
    EXPECT_EQ(dev.GetFormatDisc(), 0u);
    const uint32_t copyDefaults[kCopyParamWords] = {1, 0, 1, 0, 1, 1, 1};
    EXPECT_EQ(memcmp(dev.copyParams, copyDefaults, sizeof copyDefaults), 0);

    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    // These values differ from the defaults, so the checks after Reset fail if it leaves them
    // alone. The track count must come back as 1, not 0.
    dev.lockedForRecording = 1;
    dev.incTrackOpen = 1;
    dev.session.trackCount = 7;
    dev.Reset();
    EXPECT_EQ(dev.config, nullptr);
    EXPECT_EQ(dev.lockedForRecording, 0u);
    EXPECT_EQ(dev.incTrackOpen, 0u);
    EXPECT_EQ(dev.session.trackCount, 1);
    EXPECT_EQ(dev.stale, 1u);
}

// The end address is changed behind the object's back, so the result tells a cached address from a
// fresh query. While the disc is to be formatted with spare areas, 608 blocks come off: 10000
// gives 9392, and that stays after the drive moves to 20000 until the flag really changes.
TEST(DevBase, FormatDiscChangeDropsTheCachedAddress) {
    ScriptedDevice dev(12);
    dev.Conf().endAddress = 10000;
    dev.SetFormatDisc(1);
    EXPECT_EQ(dev.GetNextWritableAddress(nullptr), 10000u - 608);
    dev.Conf().endAddress = 20000;
    dev.SetFormatDisc(1);   // unchanged: the cached address stays
    EXPECT_EQ(dev.GetNextWritableAddress(nullptr), 10000u - 608);
    dev.SetFormatDisc(0);   // changed: the drive is asked again
    EXPECT_EQ(dev.GetNextWritableAddress(nullptr), 20000u);

    // The spare-area flag drops it only while the disc is to be formatted.
    dev.Conf().endAddress = 30000;
    // The format flag is 0 here, so changing the spare-area flag must leave the cached 20000 in
    // place although the drive now reports 30000.
    dev.SetAddrOption(0);
    EXPECT_EQ(dev.GetNextWritableAddress(nullptr), 20000u);
    dev.SetFormatDisc(1);
    dev.SetAddrOption(1);
    // With both flags at 1 the 608 blocks come off the newly read value: 30000 - 608 = 29392.
    EXPECT_EQ(dev.GetNextWritableAddress(nullptr), 30000u - 608);
}

TEST(DevBase, NextWritableAddressByMedium) {
    // Each type has its own block count, and the end addresses below differ from all three, so the
    // expected number shows which source was used.
    const auto list = FormatList({{0x30, 1000}, {0x31, 2000}, {0x32, 3000}});
    struct Case {
        DriveMediumType medium;
        uint8_t discState;
        uint32_t formatDisc;
        uint32_t spareArea;
        uint8_t mediumBits;
        uint32_t endAddress;
        uint32_t expected;
    };
    // Medium 12 gives up 608 blocks when formatting: 5000 leaves 4392, while 500 must give 0
    // because the unsigned subtraction would wrap. Media 41 and 43 take a descriptor's count where
    // formatting is still needed and the drive's end address otherwise. Bit value 32 in mediumBits
    // marks a disc already formatted with spare areas.
    const Case cases[] = {
        {12, 0, 1, 1, 0, 500, 0},          // below 608 blocks
        {12, 0, 1, 1, 0, 5000, 4392},
        {12, 0, 0, 1, 0, 5000, 5000},
        {41, 0, 1, 1, 0, 9999, 3000},      // blank, to be formatted with spare areas
        {41, 0, 1, 1, 32, 9999, 9999},     // already formatted with spare areas
        {41, 1, 1, 1, 0, 9999, 9999},
        {43, 0, 0, 1, 0, 9999, 1000},      // blank: type 0x30
        {43, 1, 1, 0, 32, 9999, 2000},     // to be formatted without spare areas: 0x31
        {43, 1, 1, 1, 0, 9999, 1000},      // not formatted with spare areas: 0x30
        {43, 1, 1, 1, 32, 9999, 9999},
        {11, 0, 1, 1, 0, 7777, 7777},
    };
    for (const Case& c : cases) {
        // The casts to int make the trace print numbers; a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "medium " << int{c.medium} << " state " << int{c.discState}
                                        << " format " << c.formatDisc << " spare " << c.spareArea);
        // A new device for each row keeps an address cached by one case out of the next.
        ScriptedDevice dev(c.medium);
        dev.Conf().discState = c.discState;
        dev.Conf().mediumBits = c.mediumBits;
        dev.Conf().endAddress = c.endAddress;
        dev.AnswerDmdi(DMDI_FORMAT_CAPACITIES, ScriptedDevice::kAnyAddress, list);
        dev.SetFormatDisc(c.formatDisc);
        dev.SetAddrOption(c.spareArea);
        EXPECT_EQ(dev.GetNextWritableAddress(nullptr), c.expected);
    }

    ScriptedDevice closed(11);
    // None of the rows above calls Open, since the query opens the drive itself. When that fails
    // the result is 0xFFFFFFFF, the same value the address field has after construction.
    closed.Fail("Open", 0x0F13);
    EXPECT_EQ(closed.GetNextWritableAddress(nullptr), 0xFFFFFFFFu);
}

TEST(DevBase, FormatCapacitiesAreCutToTheBuffer) {
    ScriptedDevice dev(43);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    auto list = FormatList({{0x30, 1000}, {0x31, 2000}, {0x32, 3000}});
    dev.AnswerDmdi(DMDI_FORMAT_CAPACITIES, ScriptedDevice::kAnyAddress, list);
    // Holds the header and two descriptors, 4 + 2 * 8 = 20 bytes, where the full list needs 28.
    // The length byte has to drop from 24 to 16, or a search trusting it would run past the
    // buffer.
    uint8_t buffer[20];
    ASSERT_TRUE(dev.ReadFormatCapacities(nullptr, buffer, sizeof buffer));
    EXPECT_EQ(buffer[3], 16);   // two descriptors fit
    EXPECT_NE(DevBase::FindFormatDescriptor(buffer, 0x31), nullptr);
    EXPECT_EQ(DevBase::FindFormatDescriptor(buffer, 0x32), nullptr);
    EXPECT_EQ(DevBase::FormatDescriptorBlocks(DevBase::FindFormatDescriptor(buffer, 0x31)), 2000u);

    ScriptedDevice failing(43);
    ASSERT_TRUE(failing.Open(nullptr, nullptr));
    // The fill pattern proves that a failed read clears the whole buffer. The request fails
    // because this device was given no answer for it.
    memset(buffer, 0xAA, sizeof buffer);
    EXPECT_FALSE(failing.ReadFormatCapacities(nullptr, buffer, sizeof buffer));
    for (uint8_t byte : buffer)
        EXPECT_EQ(byte, 0);
}

// A recording-management answer: last recorded sector, and the second block's
// format word and disc status byte.
std::vector<uint8_t> Rmd(uint32_t lastRecorded, uint16_t format, uint8_t discStatus) {
    // Four leading bytes and two blocks of 2048 make 4100, so the second block starts at 4 + 2048
    // = 2052. Both numbers are stored high byte first.
    std::vector<uint8_t> buffer(4100, 0);
    buffer[0] = static_cast<uint8_t>(lastRecorded >> 24);
    buffer[1] = static_cast<uint8_t>(lastRecorded >> 16);
    buffer[2] = static_cast<uint8_t>(lastRecorded >> 8);
    buffer[3] = static_cast<uint8_t>(lastRecorded);
    buffer[2052] = static_cast<uint8_t>(format >> 8);
    buffer[2053] = static_cast<uint8_t>(format);
    buffer[2054] = discStatus;
    return buffer;
}

TEST(DevBase, RmdDiscStatus) {
    {
        ScriptedDevice dev(11);
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        DevStatus status = 0;
        EXPECT_EQ(dev.GetRmdDiscStatus(nullptr, &status), 0xFFFFFFFFu);
        EXPECT_EQ(status, DEV_NOT_SUPPORTED);
        // The medium alone decides the refusal, before any request goes to the drive.
        EXPECT_EQ(dev.CountOf("GetDmdi"), 0u);
    }
    {
        // A final record at the second step address.
        ScriptedDevice dev(12);
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        // The zeroed answer at address 0 lets the search go on to 16. Without it the first request
        // would fail and end the search, as in the last case.
        dev.AnswerDmdi(DMDI_RMD, 0, Rmd(0, 0, 0));
        dev.AnswerDmdi(DMDI_RMD, 16, Rmd(0, 3, 5));
        EXPECT_EQ(dev.GetRmdDiscStatus(nullptr, nullptr), 5u);
    }
    {
        // Format 2 with bits 4 to 6 clear: the latest record lies 15 before the last recorded sector.
        ScriptedDevice dev(15);
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        // The last recorded sector is 200, so the latest record is sought at 200 - 15 = 185.
        dev.AnswerDmdi(DMDI_RMD, 0, Rmd(200, 2, 0x08));
        dev.AnswerDmdi(DMDI_RMD, 185, Rmd(0, 1, 4));
        EXPECT_EQ(dev.GetRmdDiscStatus(nullptr, nullptr), 4u);
        EXPECT_EQ(dev.LastOf("GetDmdi")->args[2], 185u);
    }
    {
        // Format 2 with those bits 16: the record at the last recorded sector; it
        // fails, so 16 before it is read.
        ScriptedDevice dev(15);
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        // This failure code lets the search continue. Nothing answers at 300, so that request
        // fails and 300 - 16 = 284 is tried next.
        dev.Shared().dmdiFailure = 0x0300;
        dev.AnswerDmdi(DMDI_RMD, 0, Rmd(300, 2, 0x10));
        dev.AnswerDmdi(DMDI_RMD, 284, Rmd(0, 3, 2));
        EXPECT_EQ(dev.GetRmdDiscStatus(nullptr, nullptr), 2u);
    }
    {
        // Sense key 5 ends the search without a result.
        ScriptedDevice dev(12);
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        // Only address 16 has an answer, so the request at 0 fails; the count of one shows that 16
        // was not tried afterwards.
        dev.AnswerDmdi(DMDI_RMD, 16, Rmd(0, 1, 5));
        EXPECT_EQ(dev.GetRmdDiscStatus(nullptr, nullptr), 0xFFFFFFFFu);
        EXPECT_EQ(dev.CountOf("GetDmdi"), 1u);
    }
}

TEST(DevBase, WriteSpeedSelection) {
    ScriptedDevice dev(11);
    // The speeds run from fastest to slowest, and the second argument is the index of the current
    // entry.
    dev.SetSpeeds({8000, 4000, 2000}, 0);
    EXPECT_FALSE(dev.ApplyWriteSpeed(nullptr, nullptr));   // stale records
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));    // not locked: nothing
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 0u);

    dev.lockedForRecording = 1;
    // 8000 is above 5000, so the choice falls on 4000 at index 1. The falling order makes the
    // first match the fastest speed within the limit.
    dev.writeSpeed = 5000;   // the first entry at or below it
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    ASSERT_EQ(dev.CountOf("SetSpeedEx"), 1u);
    EXPECT_EQ(dev.LastOf("SetSpeedEx")->args[1], 4000u);
    EXPECT_EQ(dev.speedList->current, 1u);

    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));   // already the current entry
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 1u);

    dev.writeSpeed = 100;    // slower than every entry: the last one
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    EXPECT_EQ(dev.LastOf("SetSpeedEx")->args[1], 2000u);

    // Without a kept speed the current entry is kept.
    dev.writeSpeed = 0xFFFFFFFFu;
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    // The unset value is replaced by the current entry's speed. No command is sent for it, so the
    // count stays at the two made for 4000 and 2000.
    EXPECT_EQ(dev.writeSpeed, 2000u);
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 2u);
}

TEST(DevBase, WriteSpeedChangeKeepsATestWrite) {
    ScriptedDevice dev(11);
    dev.Conf().capabilities = CAPABILITY_SPEED | CAPABILITY_SIMULATION;
    dev.Conf().simulation = 1;
    dev.SetSpeeds({8000, 4000}, 0);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    dev.lockedForRecording = 1;
    dev.writeSpeed = 4000;
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    ASSERT_NE(dev.LastOf("SetSpeedEx"), nullptr);
    // The third argument carries the simulation setting along with the new speed; losing it would
    // turn a test write into a real one.
    EXPECT_EQ(dev.LastOf("SetSpeedEx")->args[2], 1u);
    EXPECT_EQ(dev.Conf().simulation, 1u);
}

TEST(DevBase, SingleSpeedUsedOnlyWithSelectableSpeed) {
    ScriptedDevice dev(11);
    // The index 0xFFFFFFFF means that no entry is current, so only the missing speed capability
    // can hold the command back at first.
    dev.SetSpeeds({4000}, 0xFFFFFFFFu);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    dev.lockedForRecording = 1;
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 0u);
    dev.Conf().capabilities = CAPABILITY_SPEED;
    EXPECT_TRUE(dev.ApplyWriteSpeed(nullptr, nullptr));
    EXPECT_EQ(dev.CountOf("SetSpeedEx"), 1u);
}

// Gives each test a fresh, opened device of medium 20. The end address of 2000 exceeds the track
// length of 1500, which makes the cap by track length visible.
class EraseByOverwriting : public testing::Test {
protected:
    void SetUp() override {
        dev.Conf().endAddress = 2000;
        dev.Conf().discState = 1;
        dev.Conf().topSpeed = 300;
        dev.Inc().trackStart = 100;
        dev.Inc().trackLength = 1500;
        dev.Inc().writeParams = 0x20;
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
    }
    // Braces are required here, as a default member initializer cannot use parentheses.
    ScriptedDevice dev{20};
};

TEST_F(EraseByOverwriting, ClearsTheTrackInSteps) {
    DevStatus status = 1;
    ASSERT_TRUE(dev.EraseByOverwriting(nullptr, 0, 0, &status));
    EXPECT_EQ(status, DEV_OK);
    // The track's own 0x20 is kept and 0xC000 is added to it, giving 0xC020.
    EXPECT_EQ(dev.LastOf("IncFormatTrack")->args[0], 0xC020u);
    // The area is capped by the track length; steps of 512 blocks from the track start.
    const auto seeks = dev.CallsOf("IncSeek");
    // The size is asserted first because the lines below index the list. Each seek names the end
    // of its step in bytes, 2048 per block: blocks 612, 1124 and 1600, the last step being cut to
    // 476 blocks.
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_EQ(seeks[0]->args[1], (100u + 512) * 2048);
    EXPECT_EQ(seeks[1]->args[1], (100u + 1024) * 2048);
    EXPECT_EQ(seeks[2]->args[1], (100u + 1500) * 2048);
    EXPECT_EQ(dev.LastOf("IncFlush")->args[0], 2u);
    EXPECT_EQ(dev.CountOf("IncCloseTrack"), 1u);
    EXPECT_EQ(dev.CountOf("FinaliseSession"), 0u);   // only medium 13 is finalised
}

TEST_F(EraseByOverwriting, QuickEraseClearsTheFirstBlocks) {
    dev.Inc().packetGranularity = 32;
    ASSERT_TRUE(dev.EraseByOverwriting(nullptr, 1, 0, nullptr));
    const auto seeks = dev.CallsOf("IncSeek");
    // The 544 blocks need one full step of 512 and a second one of 32.
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_EQ(seeks[1]->args[1], (100u + 544) * 2048);   // 513 rounded up to 32
}

TEST_F(EraseByOverwriting, RefusalsTouchNothing) {
    DevStatus status = 0;
    EXPECT_FALSE(dev.EraseByOverwriting(nullptr, 2, 0, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    // Clears only the bit of medium 20 in the write mask, so the refusal comes from this medium
    // not being writable under the descriptor.
    dev.Shared().descriptor.writeMask = ~MediumTypeToBit(20);
    EXPECT_FALSE(dev.EraseByOverwriting(nullptr, 0, 0, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
    EXPECT_EQ(dev.CountOf("IncOpenTrack"), 0u);
    EXPECT_EQ(dev.CountOf("IncSeek"), 0u);
}

TEST_F(EraseByOverwriting, AShortSeekStopsAndClosesTheTrack) {
    // One seek succeeds and the next one fails once. The third step is then skipped, but the flush
    // and the closing of the track still run, and the status keeps the seek's code.
    dev.Fail("IncSeek", 0x0C00, 1, 1);
    DevStatus status = 0;
    EXPECT_FALSE(dev.EraseByOverwriting(nullptr, 0, 0, &status));
    EXPECT_EQ(status, 0x0C00u);
    EXPECT_EQ(dev.CountOf("IncSeek"), 2u);
    EXPECT_EQ(dev.LastOf("IncFlush")->args[0], 2u);
    EXPECT_EQ(dev.CountOf("IncCloseTrack"), 1u);
}

TEST(EraseByOverwritingMedia, SingleLayerAreaAndFinalising) {
    ScriptedDevice dev(13);
    // The end address and track length are far larger than the data area, so the expected seek can
    // only come from the physical format answer.
    dev.Conf().endAddress = 100000;
    dev.AddTrack(1, 1, TRACK_CLOSED, 0, 100000);
    dev.Inc().trackLength = 100000;
    // Data area from 0x030000 to 0x030100: (0x100 + 16) rounded down to 16 blocks.
    std::vector<uint8_t> format(17, 0);
    // The start lies in bytes 5 to 7 and the end in bytes 9 to 11, high byte first.
    format[5] = 0x03;
    format[9] = 0x03;
    format[11] = 0x00;
    format[10] = 0x01;
    dev.AnswerDmdi(DMDI_PHYSICAL_FORMAT, ScriptedDevice::kAnyAddress, format);
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    ASSERT_TRUE(dev.EraseByOverwriting(nullptr, 0, 0, nullptr));
    ASSERT_EQ(dev.CountOf("IncSeek"), 1u);
    // 0x110 is 272 blocks, less than one step of 512, hence the single seek.
    EXPECT_EQ(dev.LastOf("IncSeek")->args[1], uint64_t{0x110} * 2048);
    ASSERT_EQ(dev.CountOf("FinaliseSession"), 1u);
    EXPECT_EQ(dev.LastOf("FinaliseSession")->args[0], 240u);
}

TEST(EraseByOverwritingMedia, BlankDiscIsFormattedOnly) {
    ScriptedDevice dev(43);
    dev.Conf().endAddress = 5000;
    dev.Conf().discState = 0;
    dev.SetFormatDisc(1);
    dev.Inc().writeParams = 0;   // formatted without spare areas, the flag asks for them
    ASSERT_TRUE(dev.Open(nullptr, nullptr));
    ASSERT_TRUE(dev.EraseByOverwriting(nullptr, 0, 0, nullptr));
    ASSERT_EQ(dev.CountOf("IncFormat"), 1u);
    EXPECT_EQ(dev.LastOf("IncFormat")->args[0], 0x14u);
    // Formatting takes the place of overwriting on a blank disc, so no seek is made, yet the
    // opened track must still be closed.
    EXPECT_EQ(dev.CountOf("IncSeek"), 0u);
    EXPECT_EQ(dev.CountOf("IncCloseTrack"), 1u);
}

TEST(DevBase, UnderrunFlags) {
    // Media 1 and 19 take underrun protection, and for medium 1 it becomes usable only with the
    // drive feature. Media 13 and 41 do not take it and count as usable without the feature.
    const struct {
        DriveMediumType medium;
        uint32_t features;
        uint32_t takes;
        uint32_t usable;
    } cases[] = {
        {1, 0, 1, 0}, {1, FEATURE_UNDERRUN_PROTECTION, 1, 1}, {19, 0, 1, 0}, {13, 0, 0, 1}, {41, 0, 0, 1},
    };
    for (const auto& c : cases) {
        ScriptedDevice dev(c.medium);
        dev.Conf().features = c.features;
        ASSERT_TRUE(dev.Open(nullptr, nullptr));
        EXPECT_EQ(dev.underrunMedium, c.takes) << int{c.medium};
        EXPECT_EQ(dev.underrunUsable, c.usable) << int{c.medium};
    }
}

TEST(ScriptedDeviceTable, FailsAsScriptedAndSharesWithCopies) {
    ScriptedDevice dev(11);
    // The last two arguments are the number of failures and the number of calls let through first:
    // one success, two failures, then success again.
    dev.Fail("Open", 0x0F13, 2, 1);
    DevStatus status = 0;
    EXPECT_TRUE(dev.Open(nullptr, &status));
    EXPECT_FALSE(dev.Open(nullptr, &status));
    EXPECT_EQ(status, 0x0F13u);
    EXPECT_FALSE(dev.Open(nullptr, &status));
    EXPECT_TRUE(dev.Open(nullptr, &status));
    EXPECT_EQ(status, DEV_OK);

    dev.recOption4 = 1;
    // The caller owns the copy and has to delete it. It carries over the option set just before.
    DevBase* copy = dev.MakeCopyOfObject(nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->recOption4, 1u);
    EXPECT_TRUE(copy->Close(nullptr, nullptr));
    delete copy;
    // The Close was made on the copy but appears in the original's log, so both record into the
    // same list.
    EXPECT_EQ(dev.Slots().back(), "Close");
}

}  // namespace
