/*
 * Mounts scripted devices into an FsVolumeDevice and checks what the medium reports, which device
 * calls it makes and how device errors come back as engine results. Mounting copies the device, so
 * settings such as SetFormatDisc act on the copy held by the medium, while the configuration, the
 * toc and the call log stay shared with the ScriptedDevice. A test therefore scripts the device,
 * mounts it, acts on the medium and reads the log through its own object. Where calls made by the
 * mount would disturb a comparison, the log is cleared first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/media.h"
#include "support/message_capture.h"
#include "support/scripted_device.h"

namespace {

TEST(MediaMount, MountsACopyOfTheDevice) {
    ScriptedDevice dev(11);
    dev.recOption1 = 1;
    dev.bookType = 2;
    FsVolumeDevice media;
    EXPECT_FALSE(media.IsMounted());
    ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess);
    ASSERT_TRUE(media.IsMounted());
    // The medium holds a different object, yet config and toc below point at the records of dev,
    // so a change made there after mounting can still reach the medium.
    EXPECT_NE(media.device, &dev);
    EXPECT_EQ(media.kind, uint32_t{MEDIA_KIND_DRIVE});
    EXPECT_EQ(media.mountType, 11);
    EXPECT_EQ(media.CurrentMediumType(), 11);
    EXPECT_EQ(media.capacity, dev.Conf().endAddress);
    EXPECT_EQ(media.config, &dev.Conf());
    EXPECT_EQ(media.toc, &dev.Toc());
    EXPECT_EQ(media.GetRecOption1(), 1u);
    EXPECT_EQ(media.GetBookType(), 2u);
    EXPECT_EQ(dev.CountOf("MakeCopyOfObject"), 1u);

    // A second mount is refused and leaves the first in force.
    DevBase* first = media.device;
    ScriptedDevice other(41);
    MessageCapture capture;
    EXPECT_EQ(media.Mount(nullptr, &other), kAlreadyMounted);
    EXPECT_TRUE(capture.Contains(1025, "Bad request: Medium has already been mounted"));
    EXPECT_EQ(media.device, first);
    EXPECT_EQ(media.CurrentMediumType(), 11);

    ASSERT_EQ(media.Unmount(nullptr), kSuccess);
    EXPECT_FALSE(media.IsMounted());
    // This compares addresses within the log, so it holds only if Close is the very last call and
    // nothing is sent to the device after it.
    EXPECT_EQ(dev.LastOf("Close"), &dev.Calls().back());
    EXPECT_EQ(media.config, nullptr);
    EXPECT_EQ(media.CurrentMediumType(), MEDIUM_NONE);

    // The same medium object can be mounted again after an unmount, and its kind follows the new
    // device.
    ScriptedDevice image(2, DEV_KIND_IMAGE);
    ASSERT_EQ(media.Mount(nullptr, &image), kSuccess);
    EXPECT_EQ(media.kind, uint32_t{MEDIA_KIND_IMAGE_DEVICE});
}

// All three attempts share one medium. If a failed mount left it half mounted, the next attempt
// would be refused as already mounted instead of giving its own code.
TEST(MediaMount, Refusals) {
    FsVolumeDevice media;
    {
        ScriptedDevice dev(11);
        dev.descriptor = nullptr;
        MessageCapture capture;
        EXPECT_EQ(media.Mount(nullptr, &dev), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "The device is not operable"));
    }
    {
        ScriptedDevice dev(11);
        dev.Fail("MakeCopyOfObject", DEV_NO_MEMORY);
        EXPECT_EQ(media.Mount(nullptr, &dev), kOutOfMemory);
        EXPECT_FALSE(media.IsMounted());
    }
    {
        // A device that cannot be opened: the mount is undone.
        ScriptedDevice dev(11);
        dev.Fail("Open", DEV_UNKNOWN_DRIVE);
        EXPECT_EQ(media.Mount(nullptr, &dev), kUnknownDrive);
        EXPECT_FALSE(media.IsMounted());
        // Close must follow even though Open failed, and must again be the last call in the log.
        EXPECT_EQ(dev.LastOf("Close"), &dev.Calls().back());
    }
    EXPECT_EQ(media.Check(nullptr), kNotMounted);
}

// The unit cannot be had from a simple range of medium numbers: 15 and 17 give 16 while 16 between
// them gives 1, and 32 and 33 give 32 while 34 gives 1. A new medium number needs its own row
// here.
TEST(MediaCheck, AlignmentUnitByMedium) {
    const struct {
        DriveMediumType medium;
        uint32_t unit;
    } cases[] = {
        {0, 1},   {1, 1},   {2, 1},   {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16}, {16, 1},
        {17, 16}, {18, 16}, {19, 1},  {20, 16}, {21, 16}, {30, 1},  {31, 1},  {32, 32}, {33, 32}, {34, 1},
        {37, 1},  {40, 32}, {41, 32}, {42, 32}, {43, 32}, {50, 32}, {51, 32}, {54, 32},
    };
    for (const auto& c : cases) {
        ScriptedDevice dev(c.medium);
        FsVolumeDevice media;
        // A failed mount ends the whole test, while a wrong unit below lets the remaining media
        // run. Both print the medium number, since the loop sets no trace.
        ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess) << int{c.medium};
        EXPECT_EQ(media.Alignment(), c.unit) << int{c.medium};
    }
}

// Check takes up the changed records without a new mount. The current medium type goes from 11 to
// 41 and the alignment with it from 16 to 32, but mountType keeps the value seen at mounting.
TEST(MediaCheck, RecordsAreReadAgain) {
    ScriptedDevice dev(11);
    FsVolumeDevice media;
    ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess);
    dev.Conf().mediumType = 41;
    dev.Conf().endAddress = 12345;
    ASSERT_EQ(media.Check(nullptr), kSuccess);
    EXPECT_EQ(media.CurrentMediumType(), 41);
    EXPECT_EQ(media.mountType, 11);
    EXPECT_EQ(media.capacity, 12345u);
    EXPECT_EQ(media.Alignment(), 32u);

    dev.Fail("Open", 0x0F13, 1, 1);   // the second open fails
    EXPECT_EQ(media.Check(nullptr), kUnknownDrive);
    // After a failed check the old records must not be used any more: both pointers are cleared,
    // and the alignment drops from 32 to the neutral 1.
    EXPECT_EQ(media.config, nullptr);
    EXPECT_EQ(media.toc, nullptr);
    EXPECT_EQ(media.Alignment(), 1u);
    EXPECT_EQ(media.CurrentMediumType(), MEDIUM_NONE);
}

// Builds a 17-byte answer with the start address in bytes 5 to 7 and the end address in bytes 9 to
// 11, high byte first; 0x30100 becomes 03 01 00. Addresses must fit in 24 bits, as higher bits are
// dropped. The layers value goes into byte 2 unshifted, so the caller passes the raw byte.
std::vector<uint8_t> PhysicalFormat(uint32_t start, uint32_t end, uint8_t layers) {
    std::vector<uint8_t> format(17, 0);
    format[2] = layers;
    format[5] = static_cast<uint8_t>(start >> 16);
    format[6] = static_cast<uint8_t>(start >> 8);
    format[7] = static_cast<uint8_t>(start);
    format[9] = static_cast<uint8_t>(end >> 16);
    format[10] = static_cast<uint8_t>(end >> 8);
    format[11] = static_cast<uint8_t>(end);
    return format;
}

// A row whose setUp is null runs with the device as constructed. The others change the script
// before mounting, and each row gets a fresh device and medium, so no cached end address carries
// over.
TEST(MediaEndAddress, ByMedium) {
    struct Case {
        const char* what;
        DriveMediumType medium;
        uint32_t formatDisc;
        std::function<void(ScriptedDevice&)> setUp;
        uint32_t expected;
    };
    const Case cases[] = {
        {"12 to be formatted", 12, 1, nullptr, 0xFEF0},
        {"12 as it is", 12, 0, nullptr, 0},
        {"13 to be formatted: the last track's end", 13, 1,
         [](ScriptedDevice& d) { d.AddTrack(1, 1, TRACK_CLOSED, 100, 900); }, 1000},
        {"13 without tracks", 13, 1, nullptr, 0x36000},
        {"13 from its data area", 13, 0,
         [](ScriptedDevice& d) {
             d.AddTrack(1, 1, TRACK_CLOSED, 0, 900);
             // The data area wins over the track end of 900. From 0x30000 to 0x30100 with both
             // ends counted is 0x101 sectors, and the expected 0x110 is that number rounded up to
             // the 16-sector unit of medium 13.
             d.AnswerDmdi(DMDI_PHYSICAL_FORMAT, ScriptedDevice::kAnyAddress, PhysicalFormat(0x30000, 0x30100, 0));
         },
         0x110},
        {"13 data area capped by the writable capacity", 13, 0,
         [](ScriptedDevice& d) {
             // The same data area would give 0x110, but the writable capacity of 0x100 is smaller
             // and becomes the limit.
             d.Conf().endAddress = 0x100;
             d.AnswerDmdi(DMDI_PHYSICAL_FORMAT, ScriptedDevice::kAnyAddress, PhysicalFormat(0x30000, 0x30100, 0));
         },
         0x100},
        {"13 with two layers keeps the track end", 13, 0,
         [](ScriptedDevice& d) {
             d.AddTrack(1, 1, TRACK_CLOSED, 0, 900);
             // The addresses are the same as in the earlier row; the 0x20 in the layers byte alone
             // turns the answer back to the track end, 0 + 900.
             d.AnswerDmdi(DMDI_PHYSICAL_FORMAT, ScriptedDevice::kAnyAddress, PhysicalFormat(0x30000, 0x30100, 0x20));
         },
         900},
        {"15 from the incremental track", 15, 0,
         [](ScriptedDevice& d) {
             d.AddTrack(1, 1, TRACK_CLOSED, 0, 0x20000);
             d.Inc().trackStart = 16;
             d.Inc().trackLength = 0x30000;
             // Three lengths compete here, and word48 counts: the result is 16 + 0x28000 =
             // 0x28010, not the 0x30000 of trackLength or the 0x20000 of the closed track.
             d.Inc().word48 = 0x28000;
         },
         16 + 0x28000},
        {"15 at least 0xFEF0", 15, 0,
         [](ScriptedDevice& d) {
             d.Inc().trackLength = 100;
             // Both figures lie far below 0xFEF0, so the lower bound decides the result.
             d.Inc().word48 = 200;
         },
         0xFEF0},
        {"20 the writable capacity", 20, 0, [](ScriptedDevice& d) { d.Conf().endAddress = 77777; }, 77777},
        {"43 the formatted capacity", 43, 1,
         [](ScriptedDevice& d) {
             // 99999 is not a multiple of 32, so the row also shows that this capacity is returned
             // without rounding to the medium's alignment.
             d.Conf().endAddress = 99999;
             d.Conf().discState = 1;
             d.Conf().mediumBits = 32;
         },
         99999},
        {"11 none", 11, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev(c.medium);
        // This has to come before Mount, because the flag belongs to the device object and is
        // carried over with the copy.
        dev.SetFormatDisc(c.formatDisc);
        if (c.setUp)
            c.setUp(dev);
        FsVolumeDevice media;
        ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess);
        EXPECT_EQ(media.GetEndAddress(nullptr), c.expected);
        // Medium 15 is measured through the incremental track, and the single close shows that the
        // query does not leave it open.
        if (c.medium == 15) {
            EXPECT_EQ(dev.CountOf("IncCloseTrack"), 1u);
        }
        // Cached until the next check.
        dev.ClearCalls();
        EXPECT_EQ(media.GetEndAddress(nullptr), c.expected);
        EXPECT_TRUE(dev.Calls().empty());
    }
}

// Without a device the slots must not crash but answer with fixed failure values, which differ by
// return type: false, 0xFFFFFFFF, a null pointer or -1. A null status pointer is accepted as well.
TEST(MediaSlots, WithoutADevice) {
    FsVolumeDevice media;
    DevStatus status = 0;
    EXPECT_FALSE(media.LockForRecording(nullptr, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    EXPECT_EQ(FsMapError(status), kUnknownDrive);
    // Reset so that the check after IncWrite cannot pass on the code left by LockForRecording.
    status = 0;
    EXPECT_EQ(media.IncWrite(nullptr, nullptr, nullptr, 0, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    EXPECT_EQ(media.WrData(nullptr, nullptr, 2048, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(media.IncGetParam(nullptr, nullptr), nullptr);
    EXPECT_EQ(media.GetSpeedList(nullptr, nullptr), nullptr);
    EXPECT_EQ(media.GetRmdDiscStatus(nullptr, nullptr), -1);
    EXPECT_EQ(media.GetRecOption1(), 1u);
    EXPECT_EQ(media.GetRecOption3(), 0u);
    EXPECT_EQ(media.GetRecOption4(), 0u);
    EXPECT_EQ(media.GetFormatDisc(), 0u);
    EXPECT_EQ(media.GetAddrOption(), 1u);
    EXPECT_EQ(media.GetBookType(), 1u);
    EXPECT_EQ(media.IsLockedForRecording(), 0u);
    EXPECT_EQ(media.IsIncrementalSession(), 0u);
    // The two size queries fail differently: the capacity answers 0xFFFFFFFF, the end address 0. A
    // caller cannot test both for the same value.
    EXPECT_EQ(media.GetWritableCapacity(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(media.GetEndAddress(nullptr), 0u);
    EXPECT_EQ(media.CpyOpen(nullptr, 0), MapCopyError(19));
    // Closing and unmounting succeed with nothing open, so cleanup code may call them
    // unconditionally.
    EXPECT_EQ(media.CpyClose(nullptr), kSuccess);
    EXPECT_EQ(media.Unmount(nullptr), kSuccess);
    DevReadRequest request = {};
    // A null medium and a medium without a device give different results, the second one mapped
    // from the device code.
    EXPECT_EQ(ReadMediumSectors(nullptr, nullptr, &request, 0), kNotMounted);
    EXPECT_EQ(ReadMediumSectors(nullptr, &media, &request, 0), FsMapError(DEV_NO_DEVICE));
}

TEST(MediaSlots, ForwardToTheDeviceCopy) {
    ScriptedDevice dev(12);
    dev.Conf().endAddress = 5000;
    dev.SetSpeeds({4000, 2000}, 1);
    FsVolumeDevice media;
    ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess);
    dev.ClearCalls();

    EXPECT_TRUE(media.LockForRecording(nullptr, nullptr));
    EXPECT_EQ(media.IsLockedForRecording(), 1u);
    EXPECT_EQ(dev.lockedForRecording, 0u);   // the caller's object is not the medium's
    EXPECT_TRUE(media.IncOpenTrack(nullptr, 3, nullptr));
    EXPECT_EQ(media.IsIncTrackOpen(), 1u);
    ASSERT_NE(media.IncGetParam(nullptr, nullptr), nullptr);
    // One sector of 2048 bytes is written, so the slot moves the caller's address on by one, from
    // 77 to 78.
    uint32_t address = 77;
    uint8_t data[2048] = {};
    EXPECT_EQ(media.IncWrite(nullptr, &address, data, 2048, nullptr), 2048u);
    EXPECT_EQ(media.IsIncDataWritten(), 1u);
    EXPECT_EQ(address, 78u);
    EXPECT_TRUE(media.IncFlush(nullptr, 2, nullptr));
    EXPECT_TRUE(media.IncCloseTrack(nullptr, nullptr));
    EXPECT_TRUE(media.Erase(nullptr, 1, 0, nullptr));
    const uint8_t catalogue[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', 0, 0, 0};
    EXPECT_TRUE(media.FinaliseSession(nullptr, 240, 1, catalogue, nullptr));
    EXPECT_EQ(dev.LastOf("FinaliseSession")->args[0], 240u);
    EXPECT_EQ(dev.LastOf("FinaliseSession")->args[1], 1u);
    ASSERT_NE(media.GetSpeedList(nullptr, nullptr), nullptr);
    EXPECT_EQ(media.GetSpeedList(nullptr, nullptr)->entries[1].speed, 2000u);
    EXPECT_EQ(media.GetWritableCapacity(nullptr), 5000u);
    media.SetFormatDisc(1);
    EXPECT_EQ(media.GetFormatDisc(), 1u);
    // Once medium 12 is to be formatted, 608 sectors are taken off its capacity, leaving 4392. The
    // flag was set on the copy, so dev still reports 0 below.
    EXPECT_EQ(media.GetWritableCapacity(nullptr), 5000u - 608);
    EXPECT_EQ(dev.GetFormatDisc(), 0u);
    // No answer to DMDI_RMD or DMDI_BOOK_TYPE was scripted, so both queries fail, while SetDmdi
    // needs none and succeeds.
    EXPECT_EQ(media.GetRmdDiscStatus(nullptr, nullptr), -1);
    uint8_t buffer[12];
    EXPECT_FALSE(media.GetDmdi(nullptr, DMDI_BOOK_TYPE, buffer, sizeof buffer, 0, 0, nullptr));
    EXPECT_TRUE(media.SetDmdi(nullptr, DMDI_BOOK_TYPE, nullptr, 0, 1, 0, nullptr));
    EXPECT_EQ(dev.LastOf("SetDmdi")->args[2], 1u);

    const std::vector<std::string> expected = {"LockForRecording", "IncOpenTrack", "IncGetParam", "IncWrite",
                                               "IncFlush", "IncCloseTrack", "Erase", "FinaliseSession"};
    const std::vector<std::string> slots = dev.Slots();
    // The comparison covers just the first eight calls, since speed and DMDI calls may follow.
    // This guard keeps begin() + expected.size() inside the vector.
    ASSERT_GE(slots.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(slots.begin(), slots.begin() + expected.size()), expected);

    // The session slots reach the device layer's session members.
    auto block = std::make_unique<SessionBlock>();
    ASSERT_TRUE(media.WrGetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(block->freeBlocks, 5000u - 608);   // medium 12 to be formatted
    block->tracks[0].length = 100;
    ASSERT_TRUE(media.WrSetSession(nullptr, block.get(), nullptr));
    EXPECT_EQ(media.IsIncrementalSession(), 1u);

    // Without copy access of the device the copy slots fail with its code.
    EXPECT_EQ(media.CpyOpen(nullptr, 0), MapCopyError(8));
    EXPECT_EQ(media.CpyVerifyTracks(nullptr, nullptr, nullptr), MapCopyError(8));
    EXPECT_EQ(media.CpyClose(nullptr), kSuccess);
}

TEST(MediaRead, SectorsThroughTheDevice) {
    ScriptedDevice dev(13);
    dev.Shared().blocks[9].assign(2048, 0x42);
    FsVolumeDevice media;
    ASSERT_EQ(media.Mount(nullptr, &dev), kSuccess);
    std::vector<uint8_t> buffer(2 * 2048, 0);
    // The request covers sectors 8 and 9. Sector 9 therefore lands at byte 2048 of the buffer,
    // which is where the 0x42 fill is expected.
    DevReadRequest request = {sizeof(DevReadRequest), 8, 2, buffer.data(), 0};
    ASSERT_EQ(ReadMediumSectors(nullptr, &media, &request, 1), kSuccess);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[2048], 0x42);
    EXPECT_EQ(dev.LastOf("Read")->args[3], 1u);
    dev.Fail("Read", 0x0521);
    EXPECT_EQ(ReadMediumSectors(nullptr, &media, &request, 0), FsMapError(0x0521));
}

}  // namespace
