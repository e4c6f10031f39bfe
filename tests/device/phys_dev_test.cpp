// The drive list and the physical drive over the scripted drive library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "device/dev_list.h"
#include "device/phys_dev.h"
#include "support/message_capture.h"
#include "support/scripted_drive.h"

namespace {

using Names = std::vector<std::string>;

// ---- drive list -------------------------------------------------------------------------

TEST(DriveList, TheStandInIsAMachineWithoutDrives) {
    // Drops a list left by an earlier test, because Init on a built list reads nothing and would
    // leave the old drives in place.
    FreeApiDevList();
    // 77 is no expected result, so the DEV_OK below shows that Init wrote the status itself.
    DevStatus status = 77;
    ASSERT_TRUE(PhysDevInit::Init(nullptr, &status));
    EXPECT_EQ(status, DEV_OK);
    EXPECT_EQ(PhysDevInit::GetDevCount(), 0u);
    EXPECT_EQ(PhysDevInit::GetDevEntry(0), nullptr);
    EXPECT_EQ(PhysDevInit::FindDev(nullptr, 0, 0, 0), -1);

    // A drive object on any address is unusable, and says why.
    PhysDev dev(nullptr, 0, 0, 0);
    EXPECT_EQ(dev.deviceKind, DEV_KIND_NONE);
    EXPECT_FALSE(dev.Open(nullptr, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    DevControlRequest request = {sizeof request, 0, 0};
    EXPECT_FALSE(PhysDevInit::DevControl(nullptr, 0, 0, 0, &request, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    // The empty list counts as built too, so it is dropped again for the tests that follow.
    FreeApiDevList();
}

TEST(DriveList, HoldsAtMost192Drives) {
    ScriptedDriveLibrary lib;
    // Sixteen drives for each first number: index 191 lands on address 11, 15 and index 192, the
    // one too many, on 12, 0.
    for (uint32_t i = 0; i < 193; ++i)
        lib.AddDrive(static_cast<uint8_t>(i / 16), static_cast<uint8_t>(i % 16), 0);
    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    EXPECT_EQ(PhysDevInit::GetDevCount(), 192u);
    const DriveCall list = lib.LastOf("DrvGetDevDescList");
    // The limit already goes into the request, so the library is never asked to fill more than 192
    // entries.
    EXPECT_EQ(list.args, (std::vector<uint64_t>{0, 192, 58}));
    EXPECT_EQ(PhysDevInit::FindDev(nullptr, 11, 15, 0), 191);
    EXPECT_EQ(PhysDevInit::FindDev(nullptr, 12, 0, 0), -1);   // the 193rd
    EXPECT_EQ(PhysDevInit::GetCopyNumber(191), 191);
}

TEST(DriveList, ACountBeyondTheTableIsCutTo192) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    // The library claims 500 entries though it has one drive. The count is cut on return as well,
    // because later loops and index checks rely on it staying within the table.
    lib.overReported = 500;
    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    EXPECT_EQ(PhysDevInit::GetDevCount(), 192u);
}

TEST(DriveList, CopyNumbersAreTheFirstCopyDeviceAtTheAddress) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    lib.AddDrive(0, 2, 0, 11, false);
    lib.AddDrive(0, 3, 0);
    // The copy library lists the third drive first, and twice.
    lib.copyDevices.insert(lib.copyDevices.begin(), lib.copyDevices.back());
    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    // The copy library's list is now third, first, third drive. The first drive is therefore
    // number 1, and the third gets 0, its first match, not 2.
    EXPECT_EQ(PhysDevInit::GetCopyNumber(0), 1);
    EXPECT_EQ(PhysDevInit::GetCopyNumber(1), kNoCopyNumber);
    EXPECT_EQ(PhysDevInit::GetCopyNumber(2), 0);

    // A drive the copy library does not know makes an unusable object.
    lib.ClearCalls();
    // The drive is in the drive list, but that is not enough: without a copy number the
    // constructor leaves the object with no descriptor, and Open refuses before it reaches the
    // library.
    PhysDev unknown(nullptr, 0, 2, 0);
    EXPECT_EQ(unknown.deviceKind, DEV_KIND_NONE);
    EXPECT_EQ(unknown.descriptor, nullptr);
    EXPECT_EQ(unknown.driveIndex, -1);
    DevStatus status = 0;
    EXPECT_FALSE(unknown.Open(nullptr, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    EXPECT_EQ(lib.CountOf("DevOpen"), 0u);

    PhysDev known(nullptr, 0, 3, 0);
    EXPECT_EQ(known.deviceKind, DEV_KIND_DRIVE);
    EXPECT_EQ(known.driveIndex, 2);
    // The two numberings are independent: index 2 in the drive list, number 0 in the copy library.
    EXPECT_EQ(known.copyDriveNumber, 0u);
}

TEST(DriveList, CopyLibraryCodesBecomeStatusWords) {
    const struct {
        uint32_t code;
        DevStatus status;
    } kCases[] = {{1, 3856}, {2, 3854}, {3, 3862}, {4, 3846}, {5, 3852}, {6, 3844}, {9, 4095}};
    // The codes 1 to 6 have a status word each; 9 stands for the codes without one, which become
    // 4095 and are the only ones here to print a message.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        ScriptedDriveLibrary lib;
        lib.AddDrive(0, 1, 0);
        lib.Fail("CopyGetDevInfoEx", c.code);
        MessageCapture capture;
        EXPECT_EQ(PhysDevInit::BuildDevList(nullptr), c.status);
        // The failure comes after the descriptors were read, yet the list must not pass as built,
        // or the drives would stay without copy numbers.
        EXPECT_FALSE(PhysDevInit::IsBuilt());
        // FindDev builds the list on demand. The scripted failure was used up by the first
        // attempt, so this one succeeds.
        EXPECT_EQ(capture.Contains(1005, "Unexpected failure of CopyGetDevInfoEx() occurred"), c.code == 9);
        // The next lookup tries again.
        EXPECT_EQ(PhysDevInit::FindDev(nullptr, 0, 1, 0), 0);
        EXPECT_TRUE(PhysDevInit::IsBuilt());
    }
}

TEST(DriveList, AFailedDescriptorListLeavesTheListUnbuilt) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    lib.Fail("DrvGetDevDescList", 0x0F0C);
    DevStatus status = 0;
    EXPECT_FALSE(PhysDevInit::Init(nullptr, &status));
    EXPECT_EQ(status, 0x0F0Cu);
    EXPECT_EQ(PhysDevInit::GetDevCount(), 0u);
    // The steps run in order and stop at the first failure: without descriptors there are no
    // addresses to match against the copy library.
    EXPECT_EQ(lib.CountOf("CopyUpdateDevDrvInfo"), 0u);
    // Nothing of the failed attempt is kept, so the same call can simply be repeated.
    EXPECT_TRUE(PhysDevInit::Init(nullptr, &status));
    EXPECT_EQ(PhysDevInit::GetDevCount(), 1u);
}

TEST(DriveList, InitialisationSetsTimeoutsAndIoParameters) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    lib.drvIoWord = 0x1000;
    // The drive command library has no record: the driver library's is read.
    lib.Fail("DevGetIOParmsEx", 0x0F16, 0);
    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    EXPECT_EQ(lib.LastOf("DrvSetDefaultTimeout").args, (std::vector<uint64_t>{0xFFFFFFFFu, 0}));
    // The word read from the driver library is kept and 0x114 is added to it: 0x1000 becomes
    // 0x1114. Writing a fixed value would lose what was set before.
    EXPECT_EQ(lib.LastOf("DrvSetIOParmsEx").args, (std::vector<uint64_t>{8, 0x1114}));
    EXPECT_EQ(lib.LastOf("DevSetIOParmsEx").args, (std::vector<uint64_t>{12, 0, 0x8000}));
    // The two reading calls are left out of the comparison. Timeouts and parameters are set before
    // the drives are listed, and the copy library is refreshed before it is asked.
    EXPECT_EQ(lib.Sequence({"DrvGetIOParmsEx", "DevGetIOParmsEx"}),
              (Names{"DrvSetDefaultTimeout", "DrvSetIOParmsEx", "DevSetIOParmsEx", "DrvGetDevDescList",
                     "CopyUpdateDevDrvInfo", "CopyGetDevInfoEx", "CopyGetDevInfoEx"}));
    // Once built, the list is not read again.
    lib.ClearCalls();
    EXPECT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    EXPECT_TRUE(lib.Calls().empty());
}

TEST(DriveList, RescanOnlyOnceBuilt) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    DevStatus status = 77;
    // With no list built there is nothing to refresh, so the call succeeds without touching the
    // library. The status is still written, replacing the 77.
    EXPECT_TRUE(PhysDevInit::UpdateDevList(nullptr, &status));
    EXPECT_EQ(status, DEV_OK);
    EXPECT_TRUE(lib.Calls().empty());

    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    // The new drive stays unknown to the built list until the rescan.
    lib.AddDrive(0, 2, 0);
    lib.ClearCalls();
    EXPECT_TRUE(PhysDevInit::UpdateDevList(nullptr, &status));
    // The rescan must come first, as the lists read after it would otherwise show the old drives.
    // The timeouts and parameters from Init are not set again.
    EXPECT_EQ(lib.Sequence(), (Names{"DrvReScan", "DrvGetDevDescList", "CopyUpdateDevDrvInfo", "CopyGetDevInfoEx",
                                     "CopyGetDevInfoEx"}));
    EXPECT_EQ(PhysDevInit::GetDevCount(), 2u);

    lib.Fail("DrvReScan", 0x0F01);
    lib.ClearCalls();
    EXPECT_FALSE(PhysDevInit::UpdateDevList(nullptr, &status));
    EXPECT_EQ(status, 0x0F01u);
    // A failed rescan ends the update at once; the lists are not read after it.
    EXPECT_EQ(lib.Sequence(), (Names{"DrvReScan"}));
}

TEST(DriveList, DeviceControl) {
    ScriptedDriveLibrary lib;
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0);
    DevControlRequest request = {sizeof request, 2, 0};
    DevStatus status = 0;

    // An unknown address never reaches the drive library.
    ASSERT_TRUE(PhysDevInit::Init(nullptr, nullptr));
    // Building the list makes calls of its own, so they are forgotten before the check that the
    // refusal made none.
    lib.ClearCalls();
    EXPECT_FALSE(PhysDevInit::DevControl(nullptr, 0, 9, 0, &request, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    EXPECT_TRUE(lib.Calls().empty());

    drive.controlResult = 0x8003;
    // The window is an invented non-null value, so that the missing task below proves it was
    // dropped and not merely null from the start.
    EXPECT_TRUE(PhysDevInit::DevControl(reinterpret_cast<void*>(1), 0, 1, 0, &request, &status));
    const DriveCall control = lib.LastOf("DevControl");
    EXPECT_EQ(control.args, (std::vector<uint64_t>{0, 1, 0, 12, 2}));
    EXPECT_FALSE(control.hadTask);   // the control runs without the caller's window
    // The drive's answer comes back in the caller's own request block.
    EXPECT_EQ(request.result, 0x8003u);

    // A failed request of code 0 reads its status quietly; others print the drive's text.
    for (uint32_t code : {0u, 2u}) {
        MessageCapture capture;
        lib.Fail("DevControl", 0x0402);
        request.code = code;
        EXPECT_FALSE(PhysDevInit::DevControl(nullptr, 0, 1, 0, &request, &status));
        EXPECT_EQ(status, 0x0402u);
        // Code 0 must return the same status as code 2; only the printed message differs.
        EXPECT_EQ(capture.Count(3274), code == 0 ? 0u : 1u);
    }
}

TEST(DriveList, ErrorTextsAreShownUnlessTheSenseIsExpected) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    // 0x0E1D is expected and its neighbour 0x0E1C is not, so the test for expected senses has to
    // be exact and not by range.
    const struct {
        DevStatus status;
        bool printed;
    } kCases[] = {{0x0402, true}, {0x0800, false}, {0x0893, false}, {0x0E1D, false}, {0x0E1C, true}, {0x0F0C, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        lib.Fail("DevMapScsiAddr", c.status);
        DriveAddress address;
        // This call is made only to fail: it leaves the status that GetError fetches. The capture
        // starts after it and so counts just what GetError prints.
        Drives().DevMapScsiAddr(nullptr, 0, 1, 0, &address);
        MessageCapture capture;
        EXPECT_EQ(PhysDevInit::GetError(kNoDriveHandle, true), c.status);
        EXPECT_EQ(capture.Count(3274), c.printed ? 1u : 0u);
        EXPECT_EQ(PhysDevInit::GetError(kNoDriveHandle), c.status);
        // The count has not moved, since without the second argument GetError returns the status
        // and prints nothing.
        EXPECT_EQ(capture.Count(3274), c.printed ? 1u : 0u);
    }
    MessageCapture capture;
    lib.Fail("DevGetStatusEx", 0x0F06);
    // When the status query itself fails, the query's own failure is returned, and message 1005
    // names the function.
    EXPECT_EQ(PhysDevInit::GetError(kNoDriveHandle, true), 0x0F06u);
    EXPECT_TRUE(capture.Contains(1005, "PhysDevInit::GetError()"));
}

TEST(DriveList, AccessTokenMustBeAHandleOfTheProcess) {
    ScriptedDriveLibrary lib;
    EXPECT_FALSE(SetDriverAccessToken(nullptr, reinterpret_cast<void*>(0x1234)));
    // The value is checked before the driver sees it, so a number that is no handle leaves the
    // driver's token alone.
    EXPECT_EQ(lib.CountOf("DrvSetAccessToken"), 0u);
    // All bits set is the pseudo-handle Windows uses for the current process, so it passes without
    // the test having to open anything.
    EXPECT_TRUE(SetDriverAccessToken(nullptr, reinterpret_cast<void*>(~uintptr_t{0})));
    EXPECT_EQ(lib.CountOf("DrvSetAccessToken"), 1u);
}

TEST(DriveList, SecurityDescriptorsGoToTheDriveAtTheAddress) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    uint8_t buffer[64];
    uint32_t size = sizeof buffer;
    DevStatus status = 0;
    // The refusal must also leave the size alone: the next call still passes on 64.
    EXPECT_FALSE(PhysDevInit::GetSecurityInfo(nullptr, 0, 7, 0, buffer, &size, &status));
    EXPECT_EQ(status, DEV_UNKNOWN_DRIVE);
    ASSERT_TRUE(PhysDevInit::GetSecurityInfo(nullptr, 0, 1, 0, buffer, &size, &status));
    // The size goes in as the room in the buffer and comes back as the length of the descriptor,
    // here 64 and then 20.
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(lib.LastOf("DrvGetSecurityDesc").args, (std::vector<uint64_t>{0, 1, 0, 64}));
    lib.Fail("DrvSetSecurityDesc", 0x0F0D);
    EXPECT_FALSE(PhysDevInit::SetSecurityInfo(nullptr, 0, 1, 0, buffer, 16, &status));
    EXPECT_EQ(status, 0x0F0Du);
}

// ---- physical drive -------------------------------------------------------------------------

class PhysDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The drive has to exist before the object does, because the constructor looks the address
        // up in the drive list.
        drive = &lib.AddDrive(1, 2, 3, 11);
        dev = new PhysDev(nullptr, 1, 2, 3);
        // Forgets the calls that building the list made, so that sequences in the tests begin with
        // the object's own.
        lib.ClearCalls();
    }
    // Runs while lib still exists, so whatever the destructor closes still reaches the scripted
    // library.
    void TearDown() override { delete dev; }

    // Opened and locked for recording, the calls so far forgotten.
    void Lock() {
        // No Open is needed before this: locking opens the drive itself.
        ASSERT_TRUE(dev->LockForRecording(nullptr, nullptr));
        lib.ClearCalls();
    }

    ScriptedDriveLibrary lib;
    // Refers to the drive held by lib. Tests change it to script what the drive answers next.
    ScriptedDrive* drive = nullptr;
    PhysDev* dev = nullptr;
};

TEST_F(PhysDevTest, OpenReadsTheFourRecords) {
    EXPECT_EQ(dev->deviceKind, DEV_KIND_DRIVE);
    lib.Fail("DevGetConf", 0x0401);   // the first answer is null: asked again
    DevStatus status = 77;
    ASSERT_TRUE(dev->Open(nullptr, &status));
    EXPECT_EQ(status, DEV_OK);
    // Mapping the address comes before the open and the records after it. Only the configuration
    // is asked for twice, and the scripted failure leaves no trace in the status.
    EXPECT_EQ(lib.Sequence(), (Names{"DevMapScsiAddr", "DevOpen", "DevGetConf", "DevGetConf", "DevGetConfCache",
                                     "DevGetToc", "DevGetSpeedEx"}));
    EXPECT_EQ(lib.LastOf("DevOpen").args, (std::vector<uint64_t>{1, 2, 3, 0}));
    // The object keeps a pointer to the library's record and not a copy, so later changes to
    // drive->config are visible through it.
    EXPECT_EQ(dev->config, &drive->config);
    EXPECT_EQ(dev->stale, 0u);
    // The three address bytes are followed by 0xFF up to the full sixteen, which the comparison
    // includes.
    const uint8_t address[16] = {1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(dev->driveAddress, address, 16), 0);
    EXPECT_EQ(dev->addressKnown, 1u);
    EXPECT_EQ(dev->underrunMedium, 1u);   // medium 11 with the feature bit
    EXPECT_EQ(dev->underrunUsable, 1u);

    // Fresh records are not read again; stale ones are.
    lib.ClearCalls();
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    EXPECT_TRUE(lib.Calls().empty());
    // Stale marks the records, not the handle: the four are read again, but the drive is neither
    // mapped nor opened a second time.
    dev->stale = 1;
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    EXPECT_EQ(lib.Sequence(), (Names{"DevGetConf", "DevGetConfCache", "DevGetToc", "DevGetSpeedEx"}));
}

TEST_F(PhysDevTest, AMissingRecordFailsTheOpenWithTheDriveStatus) {
    lib.Fail("DevGetToc", 0x023A);
    DevStatus status = 0;
    EXPECT_FALSE(dev->Open(nullptr, &status));
    EXPECT_EQ(status, 0x023Au);
    // The first two records were read, but they count for nothing until the set is complete. Stale
    // stays set, so the next Open reads them all again.
    EXPECT_EQ(dev->stale, 1u);
    EXPECT_EQ(lib.CountOf("DevGetSpeedEx"), 0u);
    EXPECT_TRUE(dev->Open(nullptr, &status));

    // A failed mapping or open leaves no handle behind.
    PhysDev other(nullptr, 1, 2, 3);
    lib.Fail("DevOpen", 0x0F13);
    EXPECT_FALSE(other.Open(nullptr, &status));
    EXPECT_EQ(status, 0x0F13u);
    // The handle is the sign of an open drive, so it must not keep a value after the failure; the
    // destructor and the next call both start from it.
    EXPECT_EQ(other.handle(), kNoDriveHandle);
}

TEST_F(PhysDevTest, IoParameters) {
    DevIoParms parms = {sizeof parms, 0, 0};
    lib.Fail("DevGetDevIoParms", 0x0F0E);
    DevStatus status = 0;
    EXPECT_FALSE(dev->GetIoParms(nullptr, &parms, &status));
    EXPECT_EQ(status, 0x0F0Eu);
    ASSERT_TRUE(dev->GetIoParms(nullptr, &parms, &status));
    EXPECT_EQ(parms.word1, 0x40u);

    // The caller's word 1 replaces the drive's, its word 2 is added.
    const DevIoParms change = {sizeof change, 4096, 0x10};
    ASSERT_TRUE(dev->SetIoParms(nullptr, &change, &status));
    // Word 1 goes from 0x40 to the caller's 4096. Word 2 joins the caller's 0x10 with the 3 the
    // drive already had, giving 0x13, so a caller cannot clear the drive's bits this way.
    EXPECT_EQ(lib.LastOf("DevSetDevIoParms").args, (std::vector<uint64_t>{dev->handle(), 12, 4096, 0x13}));
}

TEST_F(PhysDevTest, SelftestWithoutTheCapabilityIsNoPassedTest) {
    DevStatus status = 0;
    // A drive that cannot test itself must not look like one that passed, so the result is false
    // with DEV_NO_DEVICE and the library is not called.
    EXPECT_FALSE(dev->Selftest(nullptr, &status));
    EXPECT_EQ(status, DEV_NO_DEVICE);
    EXPECT_EQ(lib.CountOf("DevSelftest"), 0u);

    drive->config.capabilities |= CAPABILITY_SELFTEST;
    ASSERT_TRUE(dev->Selftest(nullptr, &status));
    lib.Fail("DevSelftest", 0x0440);
    EXPECT_FALSE(dev->Selftest(nullptr, &status));
    EXPECT_EQ(status, 0x0440u);
    // After a failed test the records may no longer describe the drive, so they are marked to be
    // read again.
    EXPECT_EQ(dev->stale, 1u);
}

TEST_F(PhysDevTest, SpeedsAreReadAgainAfterAChange) {
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    lib.ClearCalls();
    // Scripts the answer to the reading that follows the change: entry 1 of the speed list becomes
    // the current one.
    drive->speeds.current = 1;
    ASSERT_TRUE(dev->SetSpeed(nullptr, 8, 1, nullptr));
    EXPECT_EQ(lib.Sequence(), (Names{"DevSetSpeed", "DevGetSpeedEx"}));
    EXPECT_EQ(lib.LastOf("DevSetSpeed").args, (std::vector<uint64_t>{dev->handle(), 8, 1}));
    // The value is taken from the list read afterwards, not from the 8 that was asked for, since a
    // drive may settle on another speed.
    EXPECT_EQ(dev->writeSpeed, 2000u);

    lib.Fail("DevGetSpeedEx", 0x0F06);
    DevStatus status = 0;
    EXPECT_FALSE(dev->SetSpeedEx(nullptr, &drive->speeds.entries[2], 0, &status));
    // The change itself went through, but without the new list the object cannot tell the speed in
    // force, so the whole call fails with the status of the reading.
    EXPECT_EQ(status, 0x0F06u);
}

TEST_F(PhysDevTest, LockWhoseSpeedSelectionFailsLeavesTheDriveSharedAndUnlocked) {
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    dev->writeSpeed = 1000;   // the list's current entry is 4000: a change is needed
    lib.ClearCalls();
    lib.Fail("DevSetSpeedEx", 0x0F0D);
    DevStatus status = 0;
    EXPECT_FALSE(dev->LockForRecording(nullptr, &status));
    // The status is that of the speed selection; the successful reopen after it must not overwrite
    // it.
    EXPECT_EQ(status, 0x0F0Du);
    EXPECT_EQ(lib.Sequence(), (Names{"DevReOpen", "DevSetSpeedEx", "DevReOpen"}));
    const std::vector<DriveCall> calls = lib.Calls();
    // The second argument of DevReOpen asks for exclusive access: 1 to take it, 0 to give it back
    // once the selection has failed.
    EXPECT_EQ(calls[0].args[1], 1u);
    EXPECT_EQ(calls[2].args[1], 0u);
    EXPECT_EQ(dev->lockedForRecording, 0u);
    EXPECT_FALSE(drive->exclusive);
    // Undoing the lock does not close the drive, so the object can be used further without a new
    // Open.
    EXPECT_NE(dev->handle(), kNoDriveHandle);
}

TEST_F(PhysDevTest, AFailedReopenResetsTheObject) {
    lib.Fail("DevReOpen", 0x0F06);
    DevStatus status = 0;
    EXPECT_FALSE(dev->LockForRecording(nullptr, &status));
    EXPECT_EQ(status, 0x0F06u);
    // Once the reopen has failed the old handle can no longer be relied on, so the object goes
    // back to its unopened state.
    EXPECT_EQ(dev->handle(), kNoDriveHandle);
    EXPECT_EQ(dev->stale, 1u);
    // The next slot opens the drive again.
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    EXPECT_TRUE(drive->exclusive);
}

TEST_F(PhysDevTest, WriteSpeedSelectionOnStaleRecordsReportsWhatHappened) {
    Lock();
    // Marks the records stale behind the object's back, a state the locked drive is not expected
    // to be in when a speed has to be chosen.
    dev->stale = 1;
    MessageCapture capture;
    DevStatus status = 0;
    EXPECT_FALSE(dev->FinaliseSession(nullptr, 240, 0, nullptr, &status));
    EXPECT_EQ(status, DEV_INTERNAL);
    EXPECT_EQ(FsMapError(status), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Inconsistency detected in DevBase::ApplyWriteSpeed()"));
    // The speed is selected before the finalisation is sent, so the failure keeps the session
    // untouched.
    EXPECT_EQ(lib.CountOf("DevFinaliseSession"), 0u);
}

TEST_F(PhysDevTest, WholeTrackWrites) {
    // Track 1 is reserved and may be written; track 2 is closed and starts where the first one
    // ends.
    drive->AddTrack(1, 1, TRACK_RESERVED, 0, 1000, 1);
    drive->AddTrack(2, 1, TRACK_CLOSED, 1000, 1000, 1);
    const std::vector<uint8_t> data(5000, 1);
    DevStatus status = 0;
    // A closed track is not written.
    EXPECT_FALSE(dev->WrTrack(nullptr, 2, data.data(), 5000, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_FALSE(dev->WrTrack(nullptr, 3, data.data(), 5000, &status));
    EXPECT_FALSE(dev->WrTrack(nullptr, 1, nullptr, 5000, &status));
    // Covers all three refusals: the closed track, a track 3 that does not exist, and missing
    // data. Each is found before anything is written.
    EXPECT_EQ(lib.CountOf("DevWrite"), 0u);

    lib.ClearCalls();
    ASSERT_TRUE(dev->WrTrack(nullptr, 1, data.data(), 5000, &status));
    EXPECT_EQ(lib.Sequence({"DevSelectVolume"}), (Names{"DevSetBurFree", "DevSetParam", "DevWrite", "DevCloseTrack"}));
    // The 3 is the length in blocks: 5000 bytes fill two blocks of 2048 and part of a third, so
    // the count is rounded up.
    EXPECT_EQ(lib.LastOf("DevSetParam").args, (std::vector<uint64_t>{dev->handle(), 1, 1, 3, 150}));
    EXPECT_EQ(lib.LastOf("DevCloseTrack").args[1], 1u);

    // A failed write still closes the track.
    lib.ClearCalls();
    lib.Fail("DevWrite", 0x0C00);
    EXPECT_FALSE(dev->WrTrack(nullptr, 1, data.data(), 5000, &status));
    // The close that follows succeeds, but the caller must still learn of the failed write, so the
    // first status is kept.
    EXPECT_EQ(status, 0x0C00u);
    EXPECT_EQ(lib.CountOf("DevCloseTrack"), 1u);
}

TEST_F(PhysDevTest, FinalisationRequest) {
    Lock();
    DevStatus status = 0;
    ASSERT_TRUE(dev->FinaliseSession(nullptr, 240, 1, "ABCDEFGHIJKLMNOPQRST", &status));
    DriveCall call = lib.LastOf("DevFinaliseSession");
    EXPECT_EQ(call.args, (std::vector<uint64_t>{dev->handle(), 240, 1, 0}));
    // The title has room for 15 characters, and the 20 given are cut to that instead of being
    // refused.
    EXPECT_EQ(call.text, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(dev->stale, 1u);

    // Finalising left the records stale, and a second request on stale records would end in
    // DEV_INTERNAL, so they are read again first.
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    dev->recOption4 = 1;
    ASSERT_TRUE(dev->FinaliseSession(nullptr, 240, 0, nullptr, &status));
    call = lib.LastOf("DevFinaliseSession");
    // With recOption4 set, the caller's 0 goes out as 3 with a 1 behind it. The missing title
    // becomes an empty text.
    EXPECT_EQ(call.args, (std::vector<uint64_t>{dev->handle(), 240, 3, 1}));
    EXPECT_EQ(call.text, "");

    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, nullptr));
    // The lock is asked for on every request, even though this object finalised twice before.
    EXPECT_FALSE(dev->FinaliseSession(nullptr, 240, 0, nullptr, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
}

TEST_F(PhysDevTest, ReadsPrintTheDriveErrorUnlessExpected) {
    uint8_t buffer[2048];
    DevReadRequest request = {sizeof(DevReadRequest), 16, 1, buffer, 0};
    uint32_t count = 0;
    DevStatus status = 0;
    ASSERT_TRUE(dev->Read(nullptr, &request, &count, &status, true));
    EXPECT_EQ(count, 1u);

    const struct {
        DevStatus sense;
        bool withStatus;
        // Despite its name, true keeps an expected sense quiet, provided the caller also takes the
        // status. If either is missing nobody would learn of the error, so it is printed.
        bool report;
        bool printed;
    } kCases[] = {
        {0x0800, true, true, false}, {0x0E1D, true, true, false}, {0x0563, true, true, false},
        {0x0800, false, true, true}, {0x0800, true, false, true}, {0x0321, true, true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sense);
        lib.Fail("DevRead", c.sense);
        // Forgets the recorded calls only; the failure scripted just above still takes effect.
        lib.ClearCalls();
        status = 0;
        EXPECT_FALSE(dev->Read(nullptr, &request, &count, c.withStatus ? &status : nullptr, c.report));
        if (c.withStatus) {
            EXPECT_EQ(status, c.sense);
        }
        EXPECT_EQ(lib.CountOf("DevPrintErrorMessage"), c.printed ? 1u : 0u);
    }
    lib.Fail("DevRead", 0x0321);
    lib.ClearCalls();
    EXPECT_FALSE(dev->ReadQuiet(nullptr, &request, &count, &status));
    // 0x0321 is not an expected sense and Read printed it above, so the silence here is
    // ReadQuiet's own doing.
    EXPECT_EQ(lib.CountOf("DevPrintErrorMessage"), 0u);
}

TEST_F(PhysDevTest, IncrementalWriting) {
    Lock();
    // Makes the track begin at block 100, so that positions on the disc and positions in the track
    // differ below.
    drive->inc.trackStart = 100;
    DevStatus status = 0;
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 0, &status));
    // One incremental track at a time: the open one has to be closed first.
    EXPECT_FALSE(dev->IncOpenTrack(nullptr, 0, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);

    // Before the track start: refused, nothing sent.
    EXPECT_EQ(dev->IncSeek(nullptr, nullptr, 99 * 2048, &status), ~uint64_t{0});
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_EQ(lib.CountOf("DevIncLSeekEx"), 0u);
    EXPECT_EQ(dev->IncSeek(nullptr, nullptr, 110 * 2048, &status), 110u * 2048);
    // Callers give positions in bytes on the disc, the library wants them from the start of the
    // track: block 110 becomes 110 - 100 = 10. The result is turned back into a disc position.
    EXPECT_EQ(lib.LastOf("DevIncLSeekEx").args, (std::vector<uint64_t>{dev->handle(), 10 * 2048, DRIVE_SEEK_SET}));
    const size_t registered = lib.CountOf("DevIncRegisterCbFunc");

    // A null buffer skips the count; the difference of the positions is the result.
    EXPECT_EQ(dev->IncWrite(nullptr, nullptr, nullptr, 4096, &status), 4096u);
    const uint8_t data[2048] = {};
    EXPECT_EQ(dev->IncWrite(nullptr, nullptr, data, sizeof data, &status), 2048u);
    EXPECT_EQ(lib.CountOf("DevIncRegisterCbFunc"), registered);   // not again while data runs

    // Data written: the callback can no longer change.
    EXPECT_FALSE(dev->IncSetCallback(nullptr, nullptr, &status));
    EXPECT_EQ(status, DEV_BUSY);
    ASSERT_TRUE(dev->IncFlush(nullptr, 2, &status));
    EXPECT_EQ(dev->incDataWritten, 0u);
    ASSERT_TRUE(dev->IncCloseTrack(nullptr, &status));
    EXPECT_EQ(dev->incTrackOpen, 0u);
    // The parameters belong to the open track, so after the close there is nothing to return.
    EXPECT_EQ(dev->IncGetParam(nullptr, &status), nullptr);
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
}

TEST_F(PhysDevTest, IncrementalParametersAndFormat) {
    Lock();
    drive->inc.blockMode = 6;
    DevStatus status = 0;
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    const DevIncParams* params = dev->IncGetParam(nullptr, &status);
    ASSERT_NE(params, nullptr);
    // The drive reports 6, and the object hands on 2; the format request below is built with the
    // reduced value as well.
    EXPECT_EQ(params->blockMode, 2u);
    ASSERT_TRUE(dev->IncFormatTrack(nullptr, 0xC40C, &status));
    // The caller supplies just the last word. The block mode and the length come from the open
    // track, and 0xFF takes the place of a track number.
    EXPECT_EQ(lib.LastOf("DevIncFormat").args,
              (std::vector<uint64_t>{dev->handle(), 20, 0xFF, 2, drive->inc.trackLength, 32, 0xC40C}));

    lib.Fail("DevIncFormat", 0x0531);
    EXPECT_FALSE(dev->IncFormatTrack(nullptr, 0, &status));
    EXPECT_EQ(status, 0x0531u);
    // A format that failed may have changed the disc, so the records have to be read again.
    EXPECT_EQ(dev->stale, 1u);
    dev->IncCloseTrack(nullptr, nullptr);

    // Unlocked, only the open track may be formatted.
    ASSERT_TRUE(dev->UnlockFromRecording(nullptr, nullptr));
    // The failed format left the records stale, and they are refreshed here so that the refusal
    // below can only come from the missing lock.
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, &status));
    // Names track 3 where IncFormatTrack sent 0xFF, so an open incremental track is not enough to
    // permit it.
    const DevIncFormatRequest specific = {20, 3, 2, {}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    EXPECT_FALSE(dev->IncFormat(nullptr, &specific, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
}

TEST_F(PhysDevTest, SequentialWriting) {
    DevStatus status = 0;
    EXPECT_FALSE(dev->WrPrepare(nullptr, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
    Lock();
    dev->bufferUnderrunProtection = 1;
    const uint8_t data[4096] = {};
    // No WrPrepare came before this: the first write prepares the drive itself and sets
    // sequentialWriting.
    EXPECT_EQ(dev->WrData(nullptr, data, sizeof data, &status), 4096u);
    EXPECT_EQ(lib.LastOf("DevSetBurFree").args, (std::vector<uint64_t>{dev->handle(), 1}));
    EXPECT_EQ(dev->sequentialWriting, 1u);
    // A null buffer is accepted and counted like data, so the position still advances by 2048
    // bytes.
    EXPECT_EQ(dev->WrData(nullptr, nullptr, 2048, &status), 2048u);
    EXPECT_EQ(dev->WrSeek(nullptr, 10 * 2048, &status), 10u * 2048);
    // While sequential writing runs, no incremental track opens.
    EXPECT_FALSE(dev->IncOpenTrack(nullptr, 1, &status));
    EXPECT_EQ(status, DEV_BUSY);
    ASSERT_TRUE(dev->WrEnd(nullptr, &status));
    EXPECT_EQ(lib.LastOf("DevCloseTrack").args, (std::vector<uint64_t>{dev->handle(), 1}));
    // There were two WrData calls, but the preparation ran only with the first, before any data
    // went out.
    EXPECT_EQ(lib.CountOf("DevSetBurFree"), 1u);
}

TEST_F(PhysDevTest, UnlockAfterSequentialWritingReportsAFailedTrackClose) {
    Lock();
    const uint8_t data[2048] = {};
    ASSERT_EQ(dev->WrData(nullptr, data, sizeof data, nullptr), 2048u);
    lib.Fail("DevCloseTrack", 0x0C00);
    DevStatus status = 0;
    // WrEnd was not called, so the unlock has to close the track itself, and that is the step that
    // fails.
    EXPECT_FALSE(dev->UnlockFromRecording(nullptr, &status));
    EXPECT_EQ(status, 0x0C00u);
    // The failure is reported but does not stop the unlock. Otherwise the drive would stay
    // exclusive, with no recording left to end it.
    EXPECT_EQ(dev->lockedForRecording, 0u);
    EXPECT_EQ(dev->sequentialWriting, 0u);
    EXPECT_FALSE(drive->exclusive);   // reopened shared all the same
}

TEST_F(PhysDevTest, EraseNeedsTheLock) {
    DevStatus status = 0;
    EXPECT_FALSE(dev->Erase(nullptr, 0, 0, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
    Lock();
    ASSERT_TRUE(dev->Erase(nullptr, 1, 0, &status));
    EXPECT_EQ(lib.LastOf("DevErase").args, (std::vector<uint64_t>{dev->handle(), 1, 0}));
    // The records still describe the disc as it was before, so a successful erase marks them stale
    // too.
    EXPECT_EQ(dev->stale, 1u);
}

TEST_F(PhysDevTest, DefectsAndCapacity) {
    DevDefects defects = {};
    // A null status pointer is allowed; the result alone then tells of a failure.
    ASSERT_TRUE(dev->ReadDefects(nullptr, &defects, nullptr));
    EXPECT_EQ(lib.LastOf("DevIncReadDefects").args[1], 16u);
    EXPECT_EQ(defects.count1, 3u);
    EXPECT_EQ(defects.count2, 4u);
    uint32_t capacity = 0;
    ASSERT_TRUE(dev->GetCapacity(nullptr, &capacity, nullptr));
    EXPECT_EQ(capacity, 200000u);
    PhysDev none(nullptr, 9, 9, 9);
    EXPECT_FALSE(none.GetCapacity(nullptr, &capacity, nullptr));
    // A failed query overwrites the 200000 from the first drive, so an old capacity cannot be
    // mistaken for this one's.
    EXPECT_EQ(capacity, 0xFFFFFFFFu);
}

TEST_F(PhysDevTest, CopyOfTheObject) {
    // The options are set to values that mostly differ from each other, so two members exchanged
    // while copying would show.
    dev->recOption1 = 1;
    dev->bufferUnderrunProtection = 0;
    dev->recOption3 = 3;
    dev->recOption4 = 4;
    dev->SetFormatDisc(1);
    dev->SetAddrOption(0);
    dev->bookType = 2;
    DevStatus status = 77;
    DevBase* copy = dev->MakeCopyOfObject(nullptr, &status);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(status, DEV_OK);
    // The descriptor belongs to the drive list, so both objects point to the same one.
    EXPECT_EQ(copy->descriptor, dev->descriptor);
    EXPECT_EQ(copy->recOption1, 1u);
    EXPECT_EQ(copy->bufferUnderrunProtection, 0u);
    EXPECT_EQ(copy->recOption3, 3u);
    EXPECT_EQ(copy->recOption4, 4u);
    EXPECT_EQ(copy->GetFormatDisc(), 1u);
    EXPECT_EQ(copy->GetAddrOption(), 0u);
    EXPECT_EQ(copy->bookType, 2u);
    // The copy is handed to the caller, who has to delete it.
    delete copy;

    // Without a drive behind the address there is nothing to copy: the result is null and not an
    // unusable object.
    PhysDev none(nullptr, 9, 9, 9);
    EXPECT_EQ(none.MakeCopyOfObject(nullptr, &status), nullptr);
    EXPECT_EQ(status, DEV_NO_DEVICE);
}

TEST_F(PhysDevTest, CloseEndsEverythingOpen) {
    ASSERT_TRUE(dev->Open(nullptr, nullptr));
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    ASSERT_TRUE(dev->IncOpenTrack(nullptr, 1, nullptr));
    // Kept because Close resets the object's handle, and the check below needs the old value.
    const DriveHandle handle = dev->handle();
    lib.ClearCalls();
    ASSERT_TRUE(dev->Close(nullptr, nullptr));
    // What was opened on the drive is ended before the drive itself: first the copy library, then
    // the incremental track, which still needs the handle, and the handle last.
    EXPECT_EQ(lib.Sequence(), (Names{"CopyCloseDev", "DevIncCloseTrack", "DevClose"}));
    EXPECT_EQ(lib.LastOf("DevClose").args[0], handle);
    EXPECT_EQ(dev->handle(), kNoDriveHandle);
    EXPECT_EQ(dev->copyOpen, 0u);
    EXPECT_EQ(dev->incTrackOpen, 0u);
    EXPECT_EQ(dev->stale, 1u);
}

TEST_F(PhysDevTest, CopyLibraryMembers) {
    uint8_t buffer[256];
    // These members do not open the copy library on demand; CopyOpen has to come first.
    EXPECT_EQ(dev->CopyGetDiscInfo(nullptr, buffer), COPY_NO_DEVICE);
    EXPECT_EQ(dev->ReadTracks(nullptr, buffer), COPY_NO_DEVICE);
    // The defaults of the kept block, then the caller's block, which is kept.
    ASSERT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);
    std::vector<uint64_t> expected = {0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(lib.LastOf("CopyOpenDevExt").args, expected);
    EXPECT_EQ(dev->CopyOpen(nullptr, nullptr), 0u);   // already open: nothing
    EXPECT_EQ(lib.CountOf("CopyOpenDevExt"), 1u);
    // Without a buffer there is nothing to fill, so the call succeeds and the library is not
    // asked.
    EXPECT_EQ(dev->CopyGetDiscInfo(nullptr, nullptr), 0u);
    EXPECT_EQ(lib.CountOf("CopyGetDiscInfo"), 0u);
    lib.Fail("CopyGetTrackInfo", 10);
    // These members return the copy library's own codes unchanged, unlike the drive list, which
    // turns them into status words.
    EXPECT_EQ(dev->CopyGetTrackInfo(nullptr, 1, buffer), 10u);
    ASSERT_EQ(dev->CopyClose(nullptr), 0u);

    uint32_t block[16] = {7, 0, 7, 0, 7, 1, 1, 7};
    ASSERT_EQ(dev->CopyOpen(nullptr, block), 0u);
    // The block is copied into the object, where InitCopyParams finds it after the open.
    EXPECT_EQ(dev->copyParams[0], 7u);
    uint8_t params[kCopyParamsSize];
    // The buffer is handed over uninitialised, so the zero expected at offset 4 must be written by
    // this call as well.
    dev->InitCopyParams(params);
    // Reads through memcpy because the buffer is made of bytes and need not be aligned for 32-bit
    // access.
    auto word = [&](uint32_t offset) {
        uint32_t value;
        memcpy(&value, params + offset, 4);
        return value;
    };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(412), 7u);
    EXPECT_EQ(word(440), 7u);
    EXPECT_EQ(word(420), 1u);
    EXPECT_EQ(word(452), 1u);
    EXPECT_EQ(word(456), 1u);
    EXPECT_EQ(word(4), 0u);

    // A drive the copy library does not know cannot open there.
    dev->copyDriveNumber = kNoAddress;
    // Reset by hand: as long as the copy library counts as open, CopyOpen returns 0 at once and
    // would never look at the drive number.
    dev->copyOpen = 0;
    EXPECT_EQ(dev->CopyOpen(nullptr, nullptr), COPY_NO_DEVICE);
}

TEST_F(PhysDevTest, EraseByOverwritingRunsThroughTheIncrementalSlots) {
    drive->SetMedium(13);
    // SetMedium came after the list was built, so the descriptor the object uses does not allow
    // writing medium 13 yet.
    dev->descriptor->writeMask |= MediumTypeToBit(13);   // the drive list's copy
    drive->config.discState = 1;
    drive->config.endAddress = 2000;
    drive->config.topSpeed = 0;
    drive->inc.trackLength = 2000;
    // Locking reads the records, so the medium, the end address and the track length have to be
    // scripted before it.
    Lock();
    DevStatus status = 0;
    ASSERT_TRUE(dev->Erase(nullptr, 0, 0, &status)) << std::hex << status;
    EXPECT_EQ(lib.CountOf("DevErase"), 0u);
    // 2000 / 512 is a little under four, so there are three full steps and a last one of 464
    // blocks.
    EXPECT_EQ(lib.CountOf("DevIncLSeekEx"), 4u);   // 2000 blocks in steps of 512
    // The last step is cut to the end of the track: the seeks end at blocks 512, 1024, 1536 and
    // 2000, not 2048.
    EXPECT_EQ(lib.LastOf("DevIncLSeekEx").args[1], 2000u * 2048);
    EXPECT_EQ(lib.LastOf("DevFinaliseSession").args[1], 240u);
    // The erase opened the track on its own, so it also has to close it before it returns.
    EXPECT_EQ(dev->incTrackOpen, 0u);
}

}  // namespace
