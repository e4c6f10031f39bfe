// The hard-drive exports: their record checks, and what they do without the
// hard-drive library, with a handle open and with a scripted library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/disklib.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// A scripted library of two drives on adapter 3 (devices 1 and 4) and one on
// adapter 128 (device 0), counting its calls.
uint32_t g_calls = 0;
// Counted apart from g_calls, so a test can tell whether each export call released the library.
uint32_t g_unloads = 0;

// ScriptNext takes the first match, so the devices of one adapter must stand in ascending order.
const struct {
    uint32_t adapter;
    uint32_t device;
} kScripted[] = {{3, 1}, {3, 4}, {128, 0}};

uint32_t ScriptGenerate(void*, uint32_t) {
    ++g_calls;
    return 0;
}

// Finds the first device of the adapter at or after start. On adapter 3, start 0 gives 1, start 2
// gives 4, and start 5 gives kDiskNoDevice with the non-zero result 18.
uint32_t ScriptNext(void*, uint32_t start, uint32_t adapter, uint32_t* device, uint32_t) {
    ++g_calls;
    for (const auto& drive : kScripted) {
        if (drive.adapter == adapter && drive.device >= start) {
            *device = drive.device;
            return 0;
        }
    }
    *device = kDiskNoDevice;
    return 18;
}

// Answers two kinds of question. With a table it fills drive entries and leaves info and data
// alone; without one it fills info and data for a single disk. The table must have room for at
// least four entries, since index 3 is written whatever count says.
uint32_t ScriptData(void*, uint32_t, uint32_t first, uint32_t count, DiskInformation* info, DiskData* data,
                    DiskDriveEntry* table, uint32_t, uint32_t* status) {
    ++g_calls;
    *status = 0;
    if (table != nullptr) {
        memset(table, 0, sizeof(DiskDriveEntry) * count);
        // An entry without the present flag between the drives is not counted.
        table[0].flags = DISK_PRESENT;
        table[0].sizeLow = 111;
        // The second present entry sits at table index 2, so drive index 1 must lead to size 333
        // and not to the empty entry at table index 1.
        table[2].flags = DISK_PRESENT;
        table[2].sizeLow = 333;
        table[2].kind = DISK_KIND_ROTATIONAL;
        // A non-zero flag word without DISK_PRESENT: drive index 2 must still be refused.
        table[3].flags = 0x1;
        return 0;
    }
    memset(info, 0, sizeof *info);
    memset(data, 0, sizeof *data);
    // Success with zeroed records: the missing DISK_PRESENT flag is what tells that there is no
    // such disk.
    if (first > 1)
        return 0;
    data->flags = DISK_PRESENT | DISK_ROTATIONAL;
    data->readTiming = 50;
    // A timing of zero must come back as rate 0 and must not be used as a divisor.
    data->writeTiming = 0;
    data->tenthsMiB = 10245;   // 1024.5 MiB
    // The expected access time weighs seekE twice: (90 + 240) / 3 is 110, plus 5 is 115, and a
    // tenth of that is 11 in whole numbers.
    data->seekD = 90;
    data->seekE = 120;
    // Expected back as TransferRate 5000, which is 5,000,000 / 1000.
    info->accessTiming = 1000;
    return 0;
}

void ScriptUnload(void*) {
    ++g_unloads;
}

const DiskLibrary kScript = {ScriptGenerate, ScriptNext, ScriptData, ScriptUnload};

// Puts the scripted library in place for each test and gives back the one that was there before.
// The counters start at zero each time, so a test can check exact numbers.
class HdExports : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = 0;
        g_unloads = 0;
        previous_ = SetDiskLibrary(&kScript);
    }
    // Restores previous_ whatever the test installed in the meantime, including null.
    void TearDown() override { SetDiskLibrary(previous_); }
    const DiskLibrary* previous_ = nullptr;
};

TEST_F(HdExports, CountsEveryAdapterAndAddsToTheCallersCount) {
    uint32_t status = 0;
    uint32_t count = 0;
    ASSERT_TRUE(MxHdGetNoOfDrives(nullptr, &status, &count)) << status;
    EXPECT_EQ(count, 3u);
    ASSERT_TRUE(MxHdGetNoOfDrives(nullptr, &status, &count)) << status;
    // The export adds to what count already holds: 3 from the first call plus 3 again. A caller
    // that wants the plain number must set it to zero first.
    EXPECT_EQ(count, 6u);
    // One unload for each successful call.
    EXPECT_EQ(g_unloads, 2u);
}

TEST_F(HdExports, DriveAndDiskRecords) {
    uint32_t status = 0;
    mxHardDriveInfo drive;
    // Filled with a pattern so that the zero expected in SizeHigh has to come from the export.
    // StructLength is set afterwards, as the fill would spoil it.
    memset(&drive, 0x5A, sizeof drive);
    drive.StructLength = sizeof drive;
    ASSERT_TRUE(MxHdGetDriveInfo(nullptr, &status, 1, &drive)) << status;
    EXPECT_EQ(drive.SizeLow, 333u);
    EXPECT_EQ(drive.Kind, uint32_t{MXHD_ROTATIONAL});
    EXPECT_EQ(drive.Flags, MXHD_PRESENT);
    EXPECT_EQ(drive.SizeHigh, 0u);
    // The third present entry does not exist.
    EXPECT_FALSE(MxHdGetDriveInfo(nullptr, &status, 2, &drive));
    EXPECT_EQ(status, MXRC_BAD_VALUE);

    mxHardDiskInfo disk;
    memset(&disk, 0x5A, sizeof disk);
    disk.StructLength = sizeof disk;
    ASSERT_TRUE(MxHdGetDiskInfo(nullptr, &status, 0, &disk)) << status;
    EXPECT_EQ(disk.Rotational, 1u);
    EXPECT_EQ(disk.ReadRate, 100000u);     // 5,000,000 / 50
    EXPECT_EQ(disk.WriteRate, 0u);         // not timed
    EXPECT_EQ(disk.CapacityMiB, 1025u);    // (10245 + 5) / 10
    EXPECT_EQ(disk.AccessTime, 11u);       // ((90 + 240) / 3 + 5) / 10
    EXPECT_EQ(disk.TransferRate, 5000u);
    EXPECT_FALSE(MxHdGetDiskInfo(nullptr, &status, 5, &disk));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
}

TEST_F(HdExports, RecordChecks) {
    // Each case goes to one export: a driveLength other than 0 picks the drive export, 0 the disk
    // export. The index is checked even when no record is passed, so index 128 without a record
    // fails, while index 0 without one succeeds.
    mxHardDriveInfo drive;
    mxHardDiskInfo disk;
    struct Case {
        const char* what;
        uint32_t driveLength;   // 0: the disk export
        uint32_t diskLength;
        uint32_t index;
        bool nullRecord;
        uint32_t expected;
        const char* field;      // the field the message names, or null
    } cases[] = {
        {"drive: short record", sizeof drive - 4, 0, 0, false, MXRC_BAD_VALUE, "mxHardDriveInfo::StructLength"},
        {"drive: long record", sizeof drive + 4, 0, 0, false, MXRC_BAD_VALUE, "mxHardDriveInfo::StructLength"},
        {"drive: index 128", sizeof drive, 0, 128, false, MXRC_BAD_VALUE, "Index"},
        {"drive: index 128, no record", sizeof drive, 0, 128, true, MXRC_BAD_VALUE, "Index"},
        {"drive: no record", sizeof drive, 0, 0, true, MXRC_SUCCESS, nullptr},
        {"disk: short record", 0, sizeof disk - 4, 0, false, MXRC_BAD_VALUE, "mxHardDiskInfo::StructLength"},
        {"disk: index 200", 0, sizeof disk, 200, false, MXRC_BAD_VALUE, "Index"},
        {"disk: no record", 0, sizeof disk, 1, true, MXRC_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, because the successful ones do call the library and would spoil the
        // zero expected of a refusal.
        g_calls = 0;
        MessageCapture capture;
        uint32_t status = 0;
        MXBOOL ok;
        if (c.driveLength != 0) {
            memset(&drive, 0, sizeof drive);
            drive.StructLength = c.driveLength;
            ok = MxHdGetDriveInfo(nullptr, &status, c.index, c.nullRecord ? nullptr : &drive);
        } else {
            memset(&disk, 0, sizeof disk);
            disk.StructLength = c.diskLength;
            ok = MxHdGetDiskInfo(nullptr, &status, c.index, c.nullRecord ? nullptr : &disk);
        }
        EXPECT_EQ(ok != 0, c.expected == MXRC_SUCCESS);
        EXPECT_EQ(status, c.expected);
        if (c.field != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.field));
            // Refused before the library is asked anything.
            EXPECT_EQ(g_calls, 0u);
        }
    }
    uint32_t status = 0;
    // A null count is an error here, although the other two exports accept a null record.
    EXPECT_FALSE(MxHdGetNoOfDrives(nullptr, &status, nullptr));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
}

TEST_F(HdExports, AnOpenHandleRefusesTheCount) {
    ScratchDir scratch;
    const std::string image = scratch.File("blank.img");
    uint32_t status = 0;
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 20000};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
    ASSERT_NE(device, nullptr) << status;
    // A value other than zero, to show that the refused call neither clears the count nor adds to
    // it.
    uint32_t count = 7;
    EXPECT_FALSE(MxHdGetNoOfDrives(nullptr, &status, &count));
    EXPECT_EQ(status, MXRC_BUSY);
    EXPECT_EQ(count, 7u);
    // The other two take no part in the handle count.
    mxHardDriveInfo drive;
    drive.StructLength = sizeof drive;
    EXPECT_TRUE(MxHdGetDriveInfo(nullptr, &status, 0, &drive)) << status;
    // An image handle left open would make the drive count answer MXRC_BUSY in later tests too.
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}

TEST_F(HdExports, WithoutTheLibraryEveryExportAnswersNotAllowed) {
    // The returned pointer can be dropped, since the fixture already holds the library to restore.
    SetDiskLibrary(nullptr);
    uint32_t status = 0;
    uint32_t count = 0;
    mxHardDriveInfo drive;
    drive.StructLength = sizeof drive;
    mxHardDiskInfo disk;
    disk.StructLength = sizeof disk;
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // A new capture for each export, so the count of one message belongs to that export alone.
        MessageCapture capture;
        const MXBOOL ok = which == 0   ? MxHdGetNoOfDrives(nullptr, &status, &count)
                          : which == 1 ? MxHdGetDriveInfo(nullptr, &status, 0, &drive)
                                       : MxHdGetDiskInfo(nullptr, &status, 0, &disk);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        EXPECT_EQ(capture.Count(1012), 1u);
        EXPECT_TRUE(capture.Contains(1012, "QNDISK32.DLL"));
    }
}

}  // namespace
