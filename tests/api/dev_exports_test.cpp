// The drive exports, on a machine without drives and over the scripted drive library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/dev_handle.h"
#include "base/handles.h"
#include "base/library.h"
#include "device/dev_list.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scripted_drive.h"

namespace {

// A handle is the address of its record, and the cast checks nothing. Use it only while the handle
// is open; after a close the record may be gone.
MxDevHandle* RecordOf(MXDEVHANDLE handle) {
    return reinterpret_cast<MxDevHandle*>(handle);
}

DevBase* DeviceOf(MXDEVHANDLE handle) {
    return RecordOf(handle)->device();
}

// Each character is cut to its low byte, which is enough for the plain ASCII names the scripted
// drive gives. The text must end with a zero and must not be null.
std::string Narrow(const MXWCHAR* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// ---- a machine without drives ---------------------------------------------------------------

TEST(DriveExportsWithoutDrives, ListNoneAndOpenNone) {
    // Drops a list that an earlier test may have built, so that the calls below look for drives
    // afresh. The same call at the end keeps this test's empty list from the next one.
    FreeApiDevList();
    const uint32_t handlesBefore = OpenHandleCount();
    // No result expected in these tests is 99, so a call that returns without writing its status
    // is caught.
    uint32_t status = 99;
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(status, kSuccess);

    mxDevInfo list[2];
    // The whole array is filled first, and the comparison with zeros below covers all of it: with
    // no drive found, even the StructLength set by the caller is cleared.
    memset(list, 0x5A, sizeof list);
    list[0].StructLength = sizeof(mxDevInfo);
    mxModuleInfo module;
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, &module, list, 2), 0u);
    EXPECT_EQ(status, kSuccess);
    EXPECT_STREQ(module.Product, "Tarvo Quillon");
    const std::vector<uint8_t> zeros(sizeof list, 0);
    EXPECT_EQ(memcmp(list, zeros.data(), sizeof list), 0);

    // With an empty list there is no valid number, so 0 is refused just like the largest value.
    for (uint32_t devNo : {0u, 1u, 191u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(devNo);
        MessageCapture capture;
        EXPECT_EQ(MxDevOpen(nullptr, &status, devNo), nullptr);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "\"DevNo\" is bad"));
    }
    EXPECT_FALSE(MxDevControl(nullptr, &status, 0, 0, nullptr));
    EXPECT_EQ(status, kBadParameter);
    // Finding no drives is no failure for an update, unlike naming a drive that is not there.
    EXPECT_TRUE(MxDevUpdateDevList(nullptr, &status));
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
    FreeApiDevList();
}

#if !defined(_WIN32)
// Without drives the class request and the token are still not supported here;
// reading names a drive, so there it is the drive number that is wrong.
TEST(DriveExportsWithoutDrives, SecurityIsNotOffered) {
    uint32_t status = 0;
    uint8_t buffer[64];
    mxSecurityInfo info = {};
    info.StructLength = sizeof info;
    EXPECT_FALSE(MxDevSetAccessToken(nullptr, &status, nullptr));
    EXPECT_EQ(status, kNotAllowed);
    EXPECT_FALSE(MxDevSetSecurityInfo(nullptr, &status, 0xFFFFFFFFu, &info));
    EXPECT_EQ(status, kNotAllowed);
    // The read request gets a buffer and its size, so the drive number 0 is what remains wrong
    // with it.
    info.pDesc = buffer;
    info.nDesc = sizeof buffer;
    EXPECT_FALSE(MxDevGetSecurityInfo(nullptr, &status, 0, &info));
    EXPECT_EQ(status, kBadParameter);
}
#endif

// ---- over the scripted drive library ------------------------------------------------------------

class DriveExportsTest : public ::testing::Test {
protected:
    // The count is taken before the test opens anything; TearDown expects to come back to it.
    void SetUp() override { handlesBefore = OpenHandleCount(); }
    // Closes what a test left open, for example after an ASSERT ended it early. The status is not
    // checked here, because the handle count below shows a close that failed.
    void TearDown() override {
        for (MXDEVHANDLE handle : opened) {
            uint32_t status = 0;
            MxDevClose(nullptr, &status, handle);
        }
        EXPECT_EQ(OpenHandleCount(), handlesBefore);
    }

    // Remembers the handle for TearDown and then clears the call record, so the counts a test
    // checks begin after the opening. The checks are EXPECTs because the method returns a value; a
    // caller may therefore get null.
    MXDEVHANDLE Open(uint32_t devNo = 0) {
        uint32_t status = 99;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, devNo);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(status, kSuccess);
        if (handle != nullptr)
            opened.push_back(handle);
        lib.ClearCalls();
        return handle;
    }

    // The handle has to leave the list as well, or TearDown would close it a second time.
    void Close(MXDEVHANDLE handle) {
        uint32_t status = 99;
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
        EXPECT_EQ(status, kSuccess);
        opened.erase(std::remove(opened.begin(), opened.end(), handle), opened.end());
    }

    // As a member the scripted library exists before SetUp and until after TearDown, so the closes
    // made in TearDown still reach it.
    ScriptedDriveLibrary lib;
    std::vector<MXDEVHANDLE> opened;
    uint32_t handlesBefore = 0;
};

TEST_F(DriveExportsTest, GetDevListCopiesAsManyAsGiven) {
    for (uint8_t i = 0; i < 6; ++i)
        lib.AddDrive(0, i, 0);
    // A drive that reads and writes nothing is not listed.
    lib.Drive(2).descriptor.readMask = lib.Drive(2).descriptor.writeMask = 0;

    uint32_t status = 99;
    // With no array the call only counts: six drives less the one without any medium gives 5.
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, nullptr, 0), 5u);
    EXPECT_EQ(status, kSuccess);

    // The array has one entry more than the call is told of; the third shows whether anything is
    // written past the number given.
    mxDevInfo list[3];
    memset(list, 0x5A, sizeof list);
    // The caller sets the length in the first entry only. The call writes it into the others it
    // fills, as the check of list[1] shows.
    list[0].StructLength = sizeof(mxDevInfo);
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, list, 2), 2u);
    EXPECT_EQ(list[1].StructLength, 48u);
    EXPECT_EQ(list[1].Target, 1u);
    EXPECT_EQ(list[2].StructLength, 0x5A5A5A5Au);   // beyond the number given: untouched
    EXPECT_EQ(list[0].DevChar, 'D');
    EXPECT_STREQ(list[0].Vendor, "TARVO");
    EXPECT_STREQ(list[0].Product, "SCRIPTED 0");
    EXPECT_STREQ(list[0].Revision, "1.0");
    EXPECT_EQ(list[0].Present, 1u);
    EXPECT_EQ(list[0].Reserved, 0u);
    EXPECT_EQ(list[0].Capabilities, MXDEVCAP_WRITES_MT2 | MXDEVCAP_WRITES_MT3 | MXDEVCAP_WRITES_MT5 |
                                        MXDEVCAP_WRITES_MT6);

    // The DevNo of a drive is its place in this list: the fourth drive is number 2.
    MXDEVHANDLE third = Open(2);
    mxDevInfo info = {};
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxDevGetDevInfo(nullptr, &status, third, &info));
    // Target 2 is left out, so the places 0 to 4 hold the targets 0, 1, 3, 4 and 5, and place 2
    // answers with target 3.
    EXPECT_EQ(info.Target, 3u);

    MessageCapture capture;
    // One byte less than the 48 of the record is refused outright: the call returns 0 drives and
    // names the field in its message.
    list[0].StructLength = 47;
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, list, 2), 0u);
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "mxDevInfo::StructLength"));
}

TEST_F(DriveExportsTest, ShutDownFreesTheDriveListAndTheNextStartBuildsItAgain) {
    lib.AddDrive(0, 1, 0);
    uint32_t status = 99;
    ASSERT_EQ(MxDevGetDevList(nullptr, &status, nullptr, nullptr, 0), 1u);
    ASSERT_TRUE(PhysDevInit::IsBuilt());
    // The shutdown comes in the middle of a test whose scripted library is still in place, so the
    // list built after the restart finds the same single drive.
    LibShutdown();
    EXPECT_FALSE(PhysDevInit::IsBuilt());
    // The library must be running again before the test ends, since TearDown and the tests after
    // it call its exports.
    ASSERT_TRUE(LibStartup());
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, nullptr, 0), 1u);
    EXPECT_EQ(status, kSuccess);
}

TEST_F(DriveExportsTest, WideListAndDescription) {
    lib.AddDrive(1, 2, 3);
    mxDevInfoW list[1];
    list[0].StructLength = sizeof(mxDevInfoW);
    mxModuleInfoW module;
    uint32_t status = 99;
    ASSERT_EQ(MxDevGetDevListW(nullptr, &status, &module, list, 1), 1u);
    EXPECT_EQ(list[0].StructLength, 80u);
    EXPECT_EQ(list[0].DevChar, static_cast<MXWCHAR>('D'));
    EXPECT_EQ(list[0].HostAdapter, 1u);
    EXPECT_EQ(list[0].Lun, 3u);
    EXPECT_EQ(Narrow(list[0].Vendor), "TARVO");
    EXPECT_EQ(Narrow(list[0].Product), "SCRIPTED 0");
    EXPECT_EQ(Narrow(list[0].Revision), "1.0");
    EXPECT_EQ(list[0].Present, 1u);
    EXPECT_EQ(Narrow(module.Product), "Tarvo Quillon");

    MXDEVHANDLE handle = Open();
    mxDevInfoW info;
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxDevGetDevInfoW(nullptr, &status, handle, &info));
    EXPECT_EQ(Narrow(info.Product), "SCRIPTED 0");
    // The write bits lie above the low byte and are masked off here; the low byte is what an open
    // drive adds about itself and its disc.
    EXPECT_EQ(info.Capabilities & 0xFF, MXDEVCAP_SIMULATION | MXDEVCAP_SPEED_SELECTABLE | MXDEVCAP_UNDERRUN_PROTECTION);
    // 48 is the length of the narrow record. The wide call wants its own 80 and does not fall back
    // to the narrow form.
    info.StructLength = 48;
    EXPECT_FALSE(MxDevGetDevInfoW(nullptr, &status, handle, &info));
    EXPECT_EQ(status, kBadParameter);
}

TEST_F(DriveExportsTest, OpenWithoutADiscGives101AndLeavesNoHandle) {
    lib.AddDrive(0, 1, 0, MEDIUM_NONE);
    lib.AddDrive(0, 2, 0, 16);   // a medium the library does not record
    // The count of device handles is kept next to the count of all handles, so that a device
    // handle left behind cannot be hidden by another kind that went away.
    const size_t liveBefore = LiveHandleCount(HANDLE_DEV);
    uint32_t status = 0;
    EXPECT_EQ(MxDevOpen(nullptr, &status, 0), nullptr);
    EXPECT_EQ(status, kDriveNotReady);
    EXPECT_EQ(MxDevOpen(nullptr, &status, 1), nullptr);
    EXPECT_EQ(status, kWrongMedium);
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
    EXPECT_EQ(LiveHandleCount(HANDLE_DEV), liveBefore);
    // The drive was opened and closed again.
    EXPECT_EQ(lib.CountOf("DevOpen"), lib.CountOf("DevClose"));
}

TEST_F(DriveExportsTest, UpdateDevListIsRefusedWhileHandlesAreOpen) {
    lib.AddDrive(0, 1, 0);
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    EXPECT_FALSE(MxDevUpdateDevList(nullptr, &status));
    EXPECT_EQ(status, kBusy);
    // The refusal comes before the drives are scanned again, so the list the open handle depends
    // on is left as it was.
    EXPECT_EQ(lib.CountOf("DrvReScan"), 0u);
    Close(handle);

    // This drive appears after the list was built. Seeing 2 drives below shows that the update
    // scanned again and made a new list.
    lib.AddDrive(0, 2, 0);
    EXPECT_TRUE(MxDevUpdateDevList(nullptr, &status));
    EXPECT_EQ(lib.CountOf("DrvReScan"), 1u);
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, nullptr, 0), 2u);
}

TEST_F(DriveExportsTest, ClosedHandlesAreRefused) {
    lib.AddDrive(0, 1, 0);
    MXDEVHANDLE handle = Open();
    Close(handle);
    uint32_t status = 0;
    EXPECT_FALSE(MxDevClose(nullptr, &status, handle));
    EXPECT_EQ(status, kBadHandle);
    // A null record is accepted on an open handle, so the closed handle is the reason for this
    // refusal.
    EXPECT_FALSE(MxDevGetDevInfo(nullptr, &status, handle, nullptr));
    EXPECT_EQ(status, kBadHandle);
    // The one call is from the first close; the refused second close did not reach the drive.
    EXPECT_EQ(lib.CountOf("DevClose"), 1u);
}

// Every export that drives the device: the drive call it makes, with its
// arguments, and the status of a failure of that call mapped to a result.
TEST_F(DriveExportsTest, ExportsReachTheDriveCallAndMapItsStatus) {
    // Static, so that the lambdas in the table can use it without a capture and the pointer stored
    // in a request stays valid during the call.
    static const mxSpeed kSpeed = {sizeof(mxSpeed), 2000, 11, 21, 1};
    struct Case {
        const char* name;
        DriveMediumType medium;
        std::function<MXBOOL(MXDEVHANDLE, uint32_t*)> call;
        const char* function;
        std::vector<uint64_t> args;   // after the drive handle
        DevStatus failure;
        uint32_t result;
        bool stale;                   // the records are stale before the call
    };
    // A row holds the arguments without the drive handle. For the long speed form, {1, 2000, 11,
    // 21, 1, 0} is 1 for a speed record given, the four values of kSpeed and 0 for no simulation.
    // The last three columns are the status the drive call is made to fail with, the result the
    // caller must then see, and the stale flag.
    const std::vector<Case> cases = {
        {"MxDevGetDevInfo", 11, [](MXDEVHANDLE h, uint32_t* s) { return MxDevGetDevInfo(nullptr, s, h, nullptr); },
         "DevGetConf", {}, 0x023A, 102, false},
        {"MxDevGetSpeeds", 11, [](MXDEVHANDLE h, uint32_t* s) { return MxDevGetSpeeds(nullptr, s, h, nullptr); },
         "DevGetSpeedEx", {}, 0x0F06, 5, true},
        {"MxDevGetCacheInfo", 11,
         [](MXDEVHANDLE h, uint32_t* s) { return MxDevGetCacheInfo(nullptr, s, h, nullptr); }, "DevGetConfCache",
         {}, 0x0F0E, 3, true},
        {"MxDevSetCacheOptions", 11,
         [](MXDEVHANDLE h, uint32_t* s) {
             const mxCacheOptions options = {sizeof options, 4096};
             return MxDevSetCacheOptions(nullptr, s, h, &options);
         },
         "DevSetDevIoParms", {12, 4096, 3}, 0x0F0D, 5, false},
        {"MxDevGetDefectsInfo", 11,
         [](MXDEVHANDLE h, uint32_t* s) { return MxDevGetDefectsInfo(nullptr, s, h, nullptr); }, "DevIncReadDefects",
         {16}, 0x0F0C, 6, false},
        {"MxDevSetSpeedAndMode short", 11,
         [](MXDEVHANDLE h, uint32_t* s) {
             const mxSpeedAndModeShort request = {MXSPEEDANDMODE_SHORT, 8, 1, 0, 1};
             return MxDevSetSpeedAndMode(nullptr, s, h, reinterpret_cast<const mxSpeedAndMode*>(&request));
         },
         "DevSetSpeed", {8, 1}, 0x0300, 205, false},
        {"MxDevSetSpeedAndMode long", 11,
         [](MXDEVHANDLE h, uint32_t* s) {
             mxSpeedAndMode request = {};
             request.StructLength = MXSPEEDANDMODE_LONG;
             request.pSpeed = &kSpeed;
             return MxDevSetSpeedAndMode(nullptr, s, h, &request);
         },
         "DevSetSpeedEx", {1, 2000, 11, 21, 1, 0}, 0x5CFF02, 604, false},
        {"MxDevErase", 12, [](MXDEVHANDLE h, uint32_t* s) { return MxDevErase(nullptr, s, h, 1); }, "DevErase",
         {1, 0}, 0x0351, 206, false},
        {"MxDevFinalise", 11, [](MXDEVHANDLE h, uint32_t* s) { return MxDevFinalise(nullptr, s, h, 2); },
         "DevFinaliseSession", {240, 1, 1}, 0x0F13, 107, false},
        {"MxDevCheckCompatibility", 11,
         [](MXDEVHANDLE h, uint32_t* s) {
             mxCheckData check = {sizeof check, 0};
             return MxDevCheckCompatibility(nullptr, s, h, &check);
         },
         "DevSetSession", {1, 0}, 0x0F1C, 203, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own library and drive, so that a scripted failure or a changed disc
        // does not carry over into the next row.
        ScriptedDriveLibrary scripted;
        scripted.AddDrive(0, 1, 0, c.medium);
        uint32_t status = 99;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        ASSERT_NE(handle, nullptr);

        // Opening makes drive calls too; they are removed so that the last call found below
        // belongs to the export.
        scripted.ClearCalls();
        DeviceOf(handle)->stale = c.stale ? 1 : 0;
        EXPECT_TRUE(c.call(handle, &status));
        EXPECT_EQ(status, kSuccess);
        const DriveCall made = scripted.LastOf(c.function);
        // An empty argument list means the call was not made. The test has to stop here, because
        // the next line reads the first argument.
        ASSERT_FALSE(made.args.empty());
        // The drive handle is not known to the test, so it is taken from the call itself; the
        // comparison then decides on the arguments after it.
        std::vector<uint64_t> expected = {made.args[0]};   // the drive handle
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(made.args, expected);

        // The disc as it was (a finalised disc would take no finalisation).
        scripted.Drive(0).config.blankOrAppendable = 1;
        // The flag is set again because the first round has run with it, and the failing call must
        // start from the same state.
        DeviceOf(handle)->stale = c.stale ? 1 : 0;
        // The configuration is asked for twice before a failure counts.
        scripted.Fail(c.function, c.failure, std::string(c.function) == "DevGetConf" ? 2 : 1);
        EXPECT_FALSE(c.call(handle, &status));
        EXPECT_EQ(status, c.result);
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
    }
}

TEST_F(DriveExportsTest, ExportsGiveTheDriveTheCallersWindow) {
    lib.AddDrive(0, 1, 0);
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    ASSERT_TRUE(MxDevGetDevInfo(nullptr, &status, handle, nullptr));
    // A null window must not turn into a task for the drive; the second call, with a window, must
    // give one.
    EXPECT_FALSE(lib.LastOf("DevGetConf").hadTask);
#if !defined(_WIN32)
    // Where windows are context values the value itself is the task word.
    int context = 0;
    ASSERT_TRUE(MxDevGetDevInfo(&context, &status, handle, nullptr));
    EXPECT_TRUE(lib.LastOf("DevGetConf").hadTask);
#endif
}

TEST_F(DriveExportsTest, SpeedsCacheAndDefects) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0);
    // Entry 1 is also made the current speed, so the unknown value 3 has to come out as 0 in the
    // RotCtrl of the whole record, while entry 0 keeps its own 1.
    drive.speeds.entries[1].words[2] = 3;   // no rotation control the API knows
    drive.speeds.current = 1;
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;

    mxSpeeds speeds;
    // The fill shows that the call clears the places it does not use: with 3 speeds, Speeds[3]
    // must read 0 and not 0x5A5A5A5A.
    memset(&speeds, 0x5A, sizeof speeds);
    speeds.StructLength = sizeof speeds;
    ASSERT_TRUE(MxDevGetSpeeds(nullptr, &status, handle, &speeds));
    EXPECT_EQ(speeds.Current, 1u);
    EXPECT_EQ(speeds.Count, 3u);
    EXPECT_EQ(speeds.RotCtrl, 0u);
    EXPECT_EQ(speeds.Speeds[0].StructLength, 20u);
    EXPECT_EQ(speeds.Speeds[0].Speed, 4000u);
    EXPECT_EQ(speeds.Speeds[0].Param1, 10u);
    EXPECT_EQ(speeds.Speeds[0].Param2, 20u);
    EXPECT_EQ(speeds.Speeds[0].RotCtrl, 1u);
    EXPECT_EQ(speeds.Speeds[2].Speed, 1000u);
    EXPECT_EQ(speeds.Speeds[3].StructLength, 0u);   // cleared
    speeds.StructLength = 335;
    EXPECT_FALSE(MxDevGetSpeeds(nullptr, &status, handle, &speeds));
    EXPECT_EQ(status, kBadParameter);

    mxCacheInfo cache = {sizeof cache, {}};
    ASSERT_TRUE(MxDevGetCacheInfo(nullptr, &status, handle, &cache));
    EXPECT_EQ(cache.Values[0], 1024u);
    EXPECT_EQ(cache.Values[1], 512u);
    EXPECT_EQ(cache.Values[2], 7u);

    mxDefectsInfo defects = {sizeof defects, 0, 0, 0, 0};
    ASSERT_TRUE(MxDevGetDefectsInfo(nullptr, &status, handle, &defects));
    EXPECT_EQ(defects.Reserved, 0xFFFFFFFFu);
    EXPECT_EQ(defects.Total, 7u);
    EXPECT_EQ(defects.Count1, 3u);
    EXPECT_EQ(defects.Count2, 4u);

    MessageCapture capture;
    // The size is checked before use, and 0x80000000, the first value with the top bit set, is too
    // large.
    const mxCacheOptions tooLarge = {sizeof tooLarge, 0x80000000u};
    EXPECT_FALSE(MxDevSetCacheOptions(nullptr, &status, handle, &tooLarge));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "mxCacheOptions::CacheSize"));
    // The reading exports accept a null record, but here the record is the input, so null is
    // refused with a result of its own.
    EXPECT_FALSE(MxDevSetCacheOptions(nullptr, &status, handle, nullptr));
    EXPECT_EQ(status, kBadPointer);
}

// The low capability bits of an open drive, by the medium in it.
TEST_F(DriveExportsTest, CapabilityBitsOfAnOpenDrive) {
    struct Case {
        DriveMediumType medium;
        std::vector<DriveMediumType> writes;   // further media the drive writes
        uint8_t discState;
        uint8_t mediumBits;
        uint32_t features;
        uint32_t capabilities;
        uint32_t formatDisc;
        uint32_t spareArea;
        uint32_t low;
    };
    // Neighbouring rows differ in few things, to tie a bit to its cause. Medium 12 alone gives
    // 0x10, and 0x30 once the drive also writes medium 15. Medium 43 gives 0xB0, falls to 0x30
    // with formatting asked for and no spare area, and gives 0xB0 again when the disc state is 1.
    const Case cases[] = {
        {11, {}, 0, 0, 0x1000, 6, 0, 1, 0x7},
        {11, {}, 0, 0, 0x80000, 0, 0, 1, 0x40},
        {11, {}, 0, 32, 0, 2, 0, 1, 0x82},
        {2, {}, 0, 1, 0, 0, 0, 1, 0x10},
        {12, {}, 0, 1, 0, 0, 0, 1, 0x10},
        {12, {15}, 0, 1, 0, 0, 0, 1, 0x30},
        {15, {}, 0, 1, 0, 0, 0, 1, 0x30},
        {13, {}, 0, 1, 0, 0, 0, 1, 0x30},
        {20, {}, 0, 1, 0, 0, 0, 1, 0x30},
        {41, {}, 0, 0, 0, 0, 0, 1, 0x60},
        {41, {}, 0, 0, 0, 0, 1, 1, 0xE0},
        {41, {}, 1, 0, 0, 0, 1, 1, 0x00},
        {43, {}, 0, 1, 0, 0, 0, 1, 0xB0},
        {43, {}, 0, 1, 0, 0, 1, 0, 0x30},
        {43, {}, 1, 1, 0, 0, 1, 0, 0xB0},
        {14, {}, 0, 0, 0, 0, 0, 1, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "medium " << unsigned{c.medium} << " formatDisc " << c.formatDisc);
        ScriptedDriveLibrary scripted;
        ScriptedDrive& drive = scripted.AddDrive(0, 1, 0, c.medium);
        for (DriveMediumType medium : c.writes)
            drive.descriptor.writeMask |= MediumTypeToBit(medium);
        uint32_t status = 0;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        ASSERT_NE(handle, nullptr);
        // The disc is changed after the opening, so that the opening sees an ordinary disc and
        // MxDevGetDevInfo sees the state of the row.
        drive.config.discState = c.discState;
        drive.config.mediumBits = c.mediumBits;
        drive.config.features = c.features;
        drive.config.capabilities = c.capabilities;
        // These two settings are kept by the open device, not by the drive, so they are set there.
        // They can change the answer for the same disc.
        DeviceOf(handle)->SetFormatDisc(c.formatDisc);
        DeviceOf(handle)->SetAddrOption(c.spareArea);
        mxDevInfo info;
        info.StructLength = sizeof info;
        ASSERT_TRUE(MxDevGetDevInfo(nullptr, &status, handle, &info));
        EXPECT_EQ(info.Capabilities & 0xFF, c.low);
        // The bits above the low byte must equal the whole word that the list gives for this
        // drive. That also requires the list to leave the low byte at zero, since it does not
        // describe the disc.
        EXPECT_EQ(info.Capabilities & ~0xFFu, [&] {
            mxDevInfo listed[1];
            listed[0].StructLength = sizeof(mxDevInfo);
            MxDevGetDevList(nullptr, &status, nullptr, listed, 1);
            return listed[0].Capabilities;
        }());
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
    }
}

TEST_F(DriveExportsTest, WriteCapabilityBitsByMedium) {
    const struct {
        DriveMediumType medium;
        uint32_t bit;
    } kCases[] = {
        {1, 0x100}, {2, 0x200}, {11, 0x400}, {12, 0x800}, {13, 0x20000}, {14, 0x10000}, {15, 0x40000},
        {17, 0x200000}, {18, 0x80000}, {20, 0x2000}, {21, 0x1000}, {30, 0x4000}, {31, 0x8000},
        {41, 0x10000000}, {43, 0x40000000}, {10, 0}, {19, 0}, {42, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(unsigned{c.medium});
        ScriptedDriveLibrary scripted;
        ScriptedDrive& drive = scripted.AddDrive(0, 1, 0);
        // The drive needs one medium it can read: a drive that neither reads nor writes is not
        // listed, and the rows that expect no write bit must still find theirs. Both masks replace
        // the scripted defaults, so no other write bit can appear.
        drive.descriptor.readMask = MediumTypeToBit(0);
        drive.descriptor.writeMask = MediumTypeToBit(c.medium);
        mxDevInfo listed[1];
        listed[0].StructLength = sizeof(mxDevInfo);
        uint32_t status = 0;
        ASSERT_EQ(MxDevGetDevList(nullptr, &status, nullptr, listed, 1), 1u);
        EXPECT_EQ(listed[0].Capabilities, c.bit);
    }
}

// The rules of the speed and recording mode: the speed factor chosen, the
// fields refused, and the options the device keeps.
TEST_F(DriveExportsTest, SpeedAndModeShortForm) {
    struct Case {
        uint32_t speed;
        uint32_t simulate;
        uint32_t mask;          // the drive's speed-factor mask
        uint32_t capabilities;
        uint32_t result;
        uint64_t factor;        // sent to DevSetSpeed, 0: no call
        const char* field;
    };
    // Bit n of the mask stands for factor n + 1, so 0x808B offers 1, 2, 4, 8 and 16. The highest
    // factor not above the request is taken: 5 gives 4, 3 gives 2 and 32 gives 16, while 0 asks
    // for the fastest. Mask 0x8 offers only factor 4, so speed 2 is refused. With capabilities 0
    // the request succeeds without a call.
    const Case cases[] = {
        {0, 0, 0x808B, 6, 0, 16, nullptr},
        {33, 0, 0x808B, 6, 0, 16, nullptr},
        {32, 1, 0x808B, 6, 0, 16, nullptr},
        {5, 0, 0x808B, 6, 0, 4, nullptr},
        {3, 0, 0x808B, 2, 0, 2, nullptr},
        {1, 0, 0x808B, 4, 0, 1, nullptr},
        {2, 0, 0x8, 6, 4, 0, "mxSpeedAndMode::Speed"},
        {8, 1, 0x808B, 2, 4, 0, "mxSpeedAndMode::Simulate"},
        {8, 0, 0x808B, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " mask " << c.mask);
        ScriptedDriveLibrary scripted;
        ScriptedDrive& drive = scripted.AddDrive(0, 1, 0);
        drive.config.word100 = c.mask;
        drive.config.capabilities = c.capabilities;
        uint32_t status = 0;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        ASSERT_NE(handle, nullptr);
        DevBase* device = DeviceOf(handle);
        // The options start with values other than those expected afterwards. The short form has
        // no fields for them, so a successful call must put them back to their defaults.
        device->recOption3 = device->recOption4 = 5;
        device->SetFormatDisc(1);
        device->SetAddrOption(0);
        scripted.ClearCalls();
        MessageCapture capture;
        // The two values at the end are the same in every row and are the ones checked below as
        // recOption1 and bufferUnderrunProtection.
        const mxSpeedAndModeShort request = {MXSPEEDANDMODE_SHORT, c.speed, c.simulate, 1, 0};
        // Both forms come in through one pointer type, and StructLength tells them apart. The
        // short record ends early, so nothing beyond its length may be read.
        const auto* sent = reinterpret_cast<const mxSpeedAndMode*>(&request);
        EXPECT_EQ(MxDevSetSpeedAndMode(nullptr, &status, handle, sent) != 0, c.result == 0);
        EXPECT_EQ(status, c.result);
        if (c.field != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.field));
        }
        // A refused request must not reach the drive, so the call count is checked for the failing
        // rows too.
        EXPECT_EQ(scripted.CountOf("DevSetSpeed"), c.factor != 0 ? 1u : 0u);
        if (c.factor != 0) {
            EXPECT_EQ(scripted.LastOf("DevSetSpeed").args[1], c.factor);
        }
        if (c.result == 0) {
            EXPECT_EQ(device->recOption1, 1u);
            EXPECT_EQ(device->bufferUnderrunProtection, 0u);
            EXPECT_EQ(device->recOption3, 0u);
            EXPECT_EQ(device->recOption4, 0u);
            EXPECT_EQ(device->GetFormatDisc(), 0u);
            EXPECT_EQ(device->GetAddrOption(), 1u);
        }
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
    }
}

// A short record needs only the alignment of its words: one at a 4-byte
// boundary that is no 8-byte boundary is read like any other.
TEST_F(DriveExportsTest, SpeedAndModeShortRecordOffTheLongFormsAlignment) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0);
    drive.config.word100 = 0x808B;
    drive.config.capabilities = 6;
    MXDEVHANDLE handle = Open();
    // The buffer is aligned to 8 bytes so that buffer + 4 is certain to be on a 4-byte boundary
    // and not on an 8-byte one. Without it the position would depend on the stack.
    alignas(8) uint8_t buffer[8 + sizeof(mxSpeedAndModeShort)];
    const mxSpeedAndModeShort request = {MXSPEEDANDMODE_SHORT, 5, 0, 1, 0};
    memcpy(buffer + 4, &request, sizeof request);
    uint32_t status = 99;
    EXPECT_TRUE(MxDevSetSpeedAndMode(nullptr, &status, handle, reinterpret_cast<const mxSpeedAndMode*>(buffer + 4)));
    EXPECT_EQ(status, kSuccess);
    ASSERT_EQ(lib.CountOf("DevSetSpeed"), 1u);
    // The same choice as in the table above: factor 4 is the highest in 0x808B that is not above
    // 5.
    EXPECT_EQ(lib.LastOf("DevSetSpeed").args[1], 4u);
}

TEST_F(DriveExportsTest, SpeedAndModeLongForm) {
    struct Case {
        const char* name;
        DriveMediumType medium;
        bool bookTypeAnswered;
        uint32_t length;
        mxSpeed speed;
        bool withSpeed;
        mxSpeedAndMode fields;   // StructLength and pSpeed set by the loop
        uint32_t result;
        const char* field;
    };
    const mxSpeed good = {20, 1000, 12, 22, 2};
    // The first four rows are accepted and differ in which fields the device keeps; the others
    // each break one rule and name the field the message must mention.
    const Case cases[] = {
        {"all fields", 17, true, MXSPEEDANDMODE_LONG, good, true, {0, nullptr, 0, 1, 0, 6, 0, 2, 7, 1}, 0, nullptr},
        {"book type only when answered", 17, false, MXSPEEDANDMODE_LONG, good, true,
         {0, nullptr, 0, 1, 0, 6, 0, 2, 7, 0}, 0, nullptr},
        {"book type only on medium 17", 11, true, MXSPEEDANDMODE_LONG, good, false,
         {0, nullptr, 0, 0, 1, 6, 1, 2, 0, 0}, 0, nullptr},
        {"shortest long form", 17, true, MXSPEEDANDMODE_LONG_A, good, true, {0, nullptr, 1, 1, 1, 0, 0, 3, 9, 9}, 0,
         nullptr},
        {"speed record length", 11, false, MXSPEEDANDMODE_LONG, {19, 1000, 0, 0, 0}, true, {}, 4,
         "mxSpeedAndMode::StructLength"},
        {"rotation control", 11, false, MXSPEEDANDMODE_LONG, {20, 1000, 0, 0, 3}, true, {}, 4,
         "mxSpeedAndMode::pSpeed->RotCtrl"},
        {"book type range", 17, true, MXSPEEDANDMODE_LONG, good, true, {0, nullptr, 0, 0, 0, 0, 0, 4, 0, 0}, 4,
         "mxSpeedAndMode::BookType"},
        {"simulated formatting", 11, false, MXSPEEDANDMODE_LONG, good, false, {0, nullptr, 1, 0, 0, 0, 1, 0, 0, 0}, 4,
         "mxSpeedAndMode::FormatDisc"},
        {"record length", 11, false, 24, good, false, {}, 4, "mxSpeedAndMode::StructLength"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriveLibrary scripted;
        ScriptedDrive& drive = scripted.AddDrive(0, 1, 0, c.medium);
        // Only a drive that answers this request lets the book type be kept. Twelve zero bytes are
        // enough of an answer here, as the first row shows.
        if (c.bookTypeAnswered)
            drive.dmdi[DMDI_BOOK_TYPE] = std::vector<uint8_t>(12, 0);
        uint32_t status = 0;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        ASSERT_NE(handle, nullptr);
        DevBase* device = DeviceOf(handle);
        scripted.ClearCalls();

        mxSpeedAndMode request = c.fields;
        request.StructLength = c.length;
        // The pointer goes to the speed record in the table, which outlives the call. Null leaves
        // the speed out, and the drive call then gets 0 and the simulation flag alone.
        request.pSpeed = c.withSpeed ? &c.speed : nullptr;
        // The bytes beyond a shorter form are not the library's to read.
        mxSpeedAndMode sent;
        memset(static_cast<void*>(&sent), 0xEE, sizeof sent);
        // Only as many bytes as the row's length are real. After the shorter form the rest stays
        // 0xEE, which would turn up in recOption4 if it were read.
        memcpy(static_cast<void*>(&sent), &request, c.length < sizeof sent ? c.length : sizeof sent);
        MessageCapture capture;
        EXPECT_EQ(MxDevSetSpeedAndMode(nullptr, &status, handle, &sent) != 0, c.result == 0);
        EXPECT_EQ(status, c.result);
        if (c.field != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.field));
            EXPECT_EQ(scripted.CountOf("DevSetSpeedEx"), 0u);   // refused before the drive is changed
        } else {
            const DriveCall set = scripted.LastOf("DevSetSpeedEx");
            ASSERT_FALSE(set.args.empty());
            if (c.withSpeed) {
                // The rotation control is translated on its way to the drive: the 2 in the
                // caller's record arrives as 0, while the 1 in the earlier table arrives as 1.
                EXPECT_EQ(set.args, (std::vector<uint64_t>{set.args[0], 1, 1000, 12, 22, 0, c.fields.Simulate}));
            } else {
                EXPECT_EQ(set.args, (std::vector<uint64_t>{set.args[0], 0, c.fields.Simulate}));
            }
            // RecOption4 and NoSpareArea count only in the full form; for a shorter one the device
            // must hold their defaults, 0 and the address option 1.
            const bool tail = c.length == MXSPEEDANDMODE_LONG;
            const bool bookSent = c.length > offsetof(mxSpeedAndMode, BookType);
            // Three things must come together for the book type to be kept: medium 17, a drive
            // that answered, and a record long enough to hold the field. Otherwise the device has
            // 0, and the call still succeeds.
            const bool bookKept = c.medium == 17 && c.bookTypeAnswered && bookSent;
            EXPECT_EQ(device->bookType, bookKept ? c.fields.BookType : 0u);
            EXPECT_EQ(device->recOption1, c.fields.RecOption1);
            EXPECT_EQ(device->bufferUnderrunProtection, c.fields.BufferUnderrunProtection);
            // RecOption3 depends on RecOption1: without it the value is dropped and not refused.
            EXPECT_EQ(device->recOption3, c.fields.RecOption1 != 0 ? c.fields.RecOption3 : 0u);
            EXPECT_EQ(device->recOption4, tail ? c.fields.RecOption4 : 0u);
            EXPECT_EQ(device->GetFormatDisc(), c.fields.FormatDisc);
            // The address option is the reverse of the caller's field: asking for no spare area
            // gives 0, anything else gives 1.
            EXPECT_EQ(device->GetAddrOption(), tail && c.fields.NoSpareArea != 0 ? 0u : 1u);
        }
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
    }
}

TEST_F(DriveExportsTest, EraseAndFinaliseChecks) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0, 11);
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    MessageCapture capture;
    // Not erasable: 202 before the mode is looked at.
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 2));
    EXPECT_EQ(status, kMediumProtected);
    // With the disc erasable the same call gets one step further, and now it is the mode 2 that is
    // refused.
    drive.config.mediumBits = MEDIUM_BIT_ERASABLE;
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 2));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxEraseMode\" is bad"));
    // Neither refusal opened the drive anew, so both checks come before the drive is touched.
    EXPECT_EQ(lib.CountOf("DevReOpen"), 0u);

    // A failed erase unlocks the drive again.
    lib.Fail("DevErase", 0x0351);
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 0));
    EXPECT_FALSE(drive.exclusive);
    // Two marks have to go after the failure: the exclusive lock in the drive and the device's own
    // note of it. If either stayed, the drive would count as in use by a recording.
    EXPECT_EQ(DeviceOf(handle)->lockedForRecording, 0u);

    EXPECT_FALSE(MxDevFinalise(nullptr, &status, handle, 3));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxLiaLoaType\" is bad"));
    lib.ClearCalls();
    EXPECT_TRUE(MxDevFinalise(nullptr, &status, handle, 0));
    // Type 0 asks for nothing to be closed: it succeeds without preparing the drive or making the
    // finalising call.
    EXPECT_EQ(lib.CountOf("DevReOpen"), 0u);
    EXPECT_EQ(lib.CountOf("DevFinaliseSession"), 0u);

    ASSERT_TRUE(MxDevFinalise(nullptr, &status, handle, 1));
    // The place that held 1 for type 2 in the table of drive calls holds 0 for type 1.
    EXPECT_EQ(lib.LastOf("DevFinaliseSession").args[2], 0u);
    // Closed now: neither blank nor appendable, so nothing more happens.
    lib.ClearCalls();
    EXPECT_TRUE(MxDevFinalise(nullptr, &status, handle, 2));
    EXPECT_EQ(lib.CountOf("DevFinaliseSession"), 0u);
    drive.config.discStatus = DISC_NOT_WRITABLE;
    // The write protection is looked at before the question whether there is anything to close:
    // the closed disc gave success just above and gives a failure now.
    EXPECT_FALSE(MxDevFinalise(nullptr, &status, handle, 1));
    EXPECT_EQ(status, kMediumProtected);
}

TEST_F(DriveExportsTest, CompatibilityCheck) {
    struct Case {
        DriveMediumType medium;
        int32_t mode;
        bool withTrack;
        uint16_t content;
        uint32_t result;
    };
    // Rows to compare: a closed track makes mode 0 fail with 204, and mode 100 accepts the same
    // disc. Content bits 2 fail, yet 0xFFFF passes. Modes 3 and -1 are bad parameters whatever the
    // disc, and medium 18 takes mode 0 but not mode 1.
    const Case cases[] = {
        {11, 0, false, 0, 0},   {11, 3, false, 0, 4},       {11, -1, false, 0, 4},   {11, 0, true, 0, 204},
        {11, 100, true, 0, 0},  {11, 0, false, 2, 204},     {11, 0, false, 0xFFFF, 0}, {13, 0, false, 0, 204},
        {18, 0, false, 0, 0},   {18, 1, false, 0, 204},     {1, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "medium " << unsigned{c.medium} << " mode " << c.mode);
        ScriptedDriveLibrary scripted;
        ScriptedDrive& drive = scripted.AddDrive(0, 1, 0, c.medium);
        if (c.withTrack) {
            // A closed track and disc state 1 together make a disc that is no longer blank.
            drive.AddTrack(1, 1, TRACK_CLOSED, 0, 1000);
            drive.config.discState = 1;
        }
        drive.config.contentBits = c.content;
        uint32_t status = 0;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        ASSERT_NE(handle, nullptr);
        mxCheckData check = {sizeof check, c.mode};
        EXPECT_EQ(MxDevCheckCompatibility(nullptr, &status, handle, &check) != 0, c.result == 0);
        EXPECT_EQ(status, c.result);
        if (c.result == 0) {
            EXPECT_FALSE(drive.exclusive);   // the trial leaves the drive unlocked
        }
        EXPECT_TRUE(MxDevClose(nullptr, &status, handle));
    }
}

TEST_F(DriveExportsTest, ControlRequests) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0);
    uint32_t status = 0;
    mxCtrlData data = {sizeof data, 0x77};
    EXPECT_FALSE(MxDevControl(nullptr, &status, 0, 5, &data));
    EXPECT_EQ(status, kBadParameter);
    // The preset 0x77 is gone although the call was refused, so the result is cleared before the
    // parameters are judged.
    EXPECT_EQ(data.Result, kSuccess);
    EXPECT_FALSE(MxDevControl(nullptr, &status, 1, 0, &data));
    EXPECT_EQ(status, kBadParameter);

    // The caller's codes are not the drive's: 1 and 2 change places, while 0, 3 and 4 pass
    // unchanged.
    const uint32_t kDriveCodes[5] = {0, 2, 1, 3, 4};
    for (uint32_t code = 0; code < 5; ++code) {
        ASSERT_TRUE(MxDevControl(nullptr, &status, 0, code, nullptr));
        EXPECT_EQ(lib.LastOf("DevControl").args.back(), kDriveCodes[code]);
    }
    // Only the four result bits reach the caller, also after a failure.
    drive.controlResult = 0x8017;
    lib.Fail("DevControl", 0x0402);
    EXPECT_FALSE(MxDevControl(nullptr, &status, 0, 1, &data));
    EXPECT_EQ(status, kNotAllowed);
    // Of 0x8017 the bits 0x8000, 4, 2 and 1 are passed on and 0x10 is dropped, which leaves
    // 0x8007.
    EXPECT_EQ(data.Result, 0x8007u);
    // The same drive failure is reported differently without result bits: kNotAllowed above
    // becomes kDriveNotReady here.
    drive.controlResult = 0;
    lib.Fail("DevControl", 0x0402);
    EXPECT_FALSE(MxDevControl(nullptr, &status, 0, 1, &data));
    EXPECT_EQ(status, kDriveNotReady);
    data.StructLength = 12;
    EXPECT_FALSE(MxDevControl(nullptr, &status, 0, 1, &data));
    EXPECT_EQ(status, kBadParameter);
}

// ---- progress and cancel of erasing and finalising --------------------------------------------

std::vector<mxStatus> g_statusRecords;
size_t g_cancelAt = 0;   // the record whose answer cancels, 0: none

// The export takes a plain function, so the records go into globals. The record is stored before
// the size is compared, so places count from 1 and a g_cancelAt of 0 never matches. The comparison
// is for equality: one record is answered with cancel, and those after it are not.
MXBOOL MXAPI RecordStatus(const mxStatus* status) {
    g_statusRecords.push_back(*status);
    return g_statusRecords.size() == g_cancelAt ? 1 : 0;
}

class DriveProgressTest : public DriveExportsTest {
protected:
    void SetUp() override {
        // The globals outlive each test, so both are reset before the callback is registered;
        // otherwise records from an earlier test would shift the place at which it cancels.
        DriveExportsTest::SetUp();
        g_statusRecords.clear();
        g_cancelAt = 0;
        uint32_t status = 0;
        ASSERT_TRUE(MxRegisterStatCbFunc(nullptr, &status, RecordStatus));
    }
    void TearDown() override {
        uint32_t status = 0;
        // The callback is removed before the base class closes the remaining handles, and it must
        // not stay registered for the tests that follow.
        MxRegisterStatCbFunc(nullptr, &status, nullptr);
        DriveExportsTest::TearDown();
    }
};

TEST_F(DriveProgressTest, EraseShowsProgressAndCancelsWithSeven) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0, 12);
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    ASSERT_TRUE(MxDevErase(nullptr, &status, handle, 0));
    ASSERT_FALSE(g_statusRecords.empty());
    EXPECT_EQ(g_statusRecords.front().Kind, 5u);
    EXPECT_EQ(g_statusRecords.front().State, MXSTAT_BEGUN);
    EXPECT_STREQ(g_statusRecords.front().Text1, "Erasing disc");
    EXPECT_EQ(g_statusRecords.back().State, MXSTAT_ENDED);
    // Even without a cancel the last record has to say that the work has ended, with the position
    // at its final value of 400.
    EXPECT_EQ(g_statusRecords.back().Position, 400u);

    g_statusRecords.clear();
    // Record 1 announces the start, so the cancel answers the first record after it, while the
    // erase is running.
    g_cancelAt = 2;
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 0));
    EXPECT_EQ(status, kCancelled);
    EXPECT_FALSE(drive.exclusive);   // unlocked after the cancelled erase
    // A cancel does not cut the records short: the closing one still arrives, so a progress window
    // can be taken down.
    EXPECT_EQ(g_statusRecords.back().State, MXSTAT_ENDED);
}

TEST_F(DriveProgressTest, FinaliseShowsProgressAndCancelsWithSeven) {
    lib.AddDrive(0, 1, 0, 11);
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    g_cancelAt = 3;
    EXPECT_FALSE(MxDevFinalise(nullptr, &status, handle, 1));
    EXPECT_EQ(status, kCancelled);
    ASSERT_FALSE(g_statusRecords.empty());
    EXPECT_EQ(g_statusRecords.front().Kind, 3u);
    EXPECT_STREQ(g_statusRecords.front().Text1, "Finalising disc");

    g_statusRecords.clear();
    g_cancelAt = 0;
    // The cancelled finalisation leaves the handle usable and the disc open to a second attempt,
    // which runs to its end.
    EXPECT_TRUE(MxDevFinalise(nullptr, &status, handle, 1));
    EXPECT_EQ(g_statusRecords.back().State, MXSTAT_ENDED);
}

TEST_F(DriveProgressTest, EraseByOverwritingShowsProgressAndCancelsWithSeven) {
    ScriptedDrive& drive = lib.AddDrive(0, 1, 0, 43);
    // A disc that already holds data up to address 4096. The checks below show that this medium is
    // erased by writing over it, without any DevErase call.
    drive.config.discState = 1;
    drive.config.endAddress = 4096;
    drive.config.topSpeed = 0;
    drive.inc.trackLength = 4096;
    MXDEVHANDLE handle = Open();
    uint32_t status = 0;
    g_cancelAt = 4;
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 0));
    EXPECT_EQ(status, kCancelled);
    EXPECT_EQ(lib.CountOf("DevErase"), 0u);
    ASSERT_FALSE(g_statusRecords.empty());
    EXPECT_EQ(g_statusRecords.front().Kind, 5u);
    EXPECT_STREQ(g_statusRecords.front().Text1, "Erasing disc");
    EXPECT_LT(lib.CountOf("DevIncLSeekEx"), 8u);   // stopped before the last of the 8 steps
    // The track opened for the overwriting is closed once even though the user cancelled, and the
    // drive is unlocked after it.
    EXPECT_EQ(lib.CountOf("DevIncCloseTrack"), 1u);
    EXPECT_FALSE(drive.exclusive);
}

// ---- the faults mended ------------------------------------------------------------------------

TEST_F(DriveExportsTest, AMountedDeviceIsNotClosedUnderItsVolume) {
    lib.AddDrive(0, 1, 0);
    MXDEVHANDLE handle = Open();
    MxDevHandle* record = RecordOf(handle);
    // Counts a mount directly, as a volume on this device would, so the test needs no volume.
    record->mounts.Add();
    uint32_t status = 0;
    MessageCapture capture;
    EXPECT_FALSE(MxDevClose(nullptr, &status, handle));
    EXPECT_EQ(status, kBusy);
    // The close is refused before the drive is touched; closing first and checking later would
    // take the drive from under the volume.
    EXPECT_EQ(lib.CountOf("DevClose"), 0u);
    // The device is still there for the volume.
    EXPECT_TRUE(MxDevGetDevInfo(nullptr, &status, handle, nullptr));
    // The count has to be back at zero before Close, which expects success.
    record->mounts.Release();
    Close(handle);
    EXPECT_EQ(lib.CountOf("DevClose"), 1u);
}

TEST_F(DriveExportsTest, ARecordingHoldsTheDriveAgainstOtherThreads) {
    lib.AddDrive(0, 1, 0, 12);
    MXDEVHANDLE handle = Open();
    MxDevHandle* record = RecordOf(handle);

    // A recording export holds the handle as the volume's recording exports do.
    ApiLockRecord locks;
    void* window = nullptr;
    // From here to the ApiExit below this thread holds the device. The same thread is turned away
    // with kBusy rather than left waiting, since it would wait for itself.
    ASSERT_EQ(LockMountedDevHandle(&window, &locks, record), kSuccess);
    uint32_t status = 0;
    // The recording thread's own callbacks are refused at once.
    EXPECT_FALSE(MxDevErase(nullptr, &status, handle, 0));
    EXPECT_EQ(status, kBusy);

    // The flag is atomic because it is read while the other thread runs. The plain otherStatus is
    // read only after the join.
    std::atomic<bool> erased{false};
    uint32_t otherStatus = 99;
    std::thread other([&] {
        MxDevErase(nullptr, &otherStatus, handle, 0);
        erased = true;
    });
    // Gives the other thread time to reach the handle and wait there. A thread that starts late
    // cannot make the two checks below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(erased.load());
    EXPECT_EQ(lib.CountOf("DevErase"), 0u);
    // Releasing has to come before the join: the other thread waits for this lock, and joining
    // first would never return.
    ApiExit(nullptr, kSuccess, &locks);
    other.join();
    EXPECT_TRUE(erased.load());
    EXPECT_EQ(otherStatus, kSuccess);
    EXPECT_EQ(lib.CountOf("DevErase"), 1u);
}

}  // namespace

// ---- closing a handle that other threads call on -------------------------------------------------

// Calls that wait for the handle while it is closed take its mutex in turn
// after the close has barred the handle, and leave with 2; the close does not
// free the mutex under them.
TEST(DriveCloseRace, CallsWaitingForTheHandleWhileItClosesGetTwo) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    const uint32_t handlesBefore = OpenHandleCount();
    uint32_t status = MXRC_INTERNAL;
    MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
    ASSERT_NE(handle, nullptr);
    MxDevHandle* record = RecordOf(handle);

    // Held here as a running call holds it.
    ApiLockRecord locks;
    void* window = nullptr;
    // The handle is taken as an export takes it, so the close and the calls started below all have
    // to queue behind this thread.
    ASSERT_EQ(ApiEnter(&window, nullptr, &locks, handle, true, nullptr, false, false), kSuccess);
    uint32_t closed = MXRC_INTERNAL;
    std::thread closer([&] { MxDevClose(nullptr, &closed, handle); });
    // The holder has finished entering and is not counted, so 1 means that the closing thread has
    // arrived. It has to be waiting before the callers start.
    while (record->header.entering.load() != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The vector gets its full size before the threads start, because each holds a reference to
    // its own element; growing it later would leave those references dangling.
    std::vector<uint32_t> results(3, MXRC_INTERNAL);
    std::vector<std::thread> callers;
    for (uint32_t& result : results)
        callers.emplace_back([&result, handle] { MxDevGetDevInfo(nullptr, &result, handle, nullptr); });
    // One closer and three callers make 4. Only when all of them are waiting is the handle
    // released, so the close finds callers queued at the mutex.
    while (record->header.entering.load() != 1 + results.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ApiExit(nullptr, kSuccess, &locks);
    closer.join();
    for (std::thread& caller : callers)
        caller.join();

    EXPECT_EQ(closed, uint32_t{MXRC_SUCCESS});
    // Whoever took the mutex before the close worked on the drive; the rest got 2.
    for (uint32_t result : results)
        EXPECT_TRUE(result == MXRC_SUCCESS || result == MXRC_BAD_HANDLE) << result;
    // However the waiting calls were ordered, the drive is closed once and the handle is gone from
    // the count. The call after it shows that the old value stays refused.
    EXPECT_EQ(lib.CountOf("DevClose"), 1u);
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
    EXPECT_FALSE(MxDevGetDevInfo(nullptr, &status, handle, nullptr));
    EXPECT_EQ(status, uint32_t{MXRC_BAD_HANDLE});
}

// Calls on a handle racing its close, round after round: each call ends with 0
// or 2, the close with 0, and nothing of the handle is touched once it is gone.
TEST(DriveCloseRace, CallsRacingTheCloseNeverFault) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    const uint32_t handlesBefore = OpenHandleCount();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        uint32_t status = MXRC_INTERNAL;
        MXDEVHANDLE handle = MxDevOpen(nullptr, &status, 0);
        // This check stands before any thread is started: leaving the test with a joinable
        // std::thread in scope would end the whole program.
        ASSERT_NE(handle, nullptr);
        // The threads spin on this flag, so that the callers and the closer set off together
        // instead of one after another as they are created.
        std::atomic<bool> go{false};
        // Each caller has an inner vector to itself and the outer one does not grow, so no lock is
        // needed; the results are read after the joins.
        std::vector<std::vector<uint32_t>> results(4);
        std::vector<std::thread> callers;
        for (std::vector<uint32_t>& seen : results) {
            callers.emplace_back([&go, &seen, handle] {
                while (!go.load()) {
                }
                // Calls go on until the handle is gone, so that some meet the close.
                uint32_t result = MXRC_INTERNAL;
                // The call comes before the test, so every thread records at least one result. The
                // limit of 100000 ends a thread whose handle never goes bad, and the check of the
                // last result then fails instead of the test hanging.
                do {
                    MxDevGetDevInfo(nullptr, &result, handle, nullptr);
                    seen.push_back(result);
                } while (result != MXRC_BAD_HANDLE && seen.size() < 100000);
            });
        }
        uint32_t closed = MXRC_INTERNAL;
        std::thread closer([&] {
            while (!go.load()) {
            }
            MxDevClose(nullptr, &closed, handle);
        });
        go = true;
        closer.join();
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_EQ(closed, uint32_t{MXRC_SUCCESS});
        for (const std::vector<uint32_t>& seen : results) {
            ASSERT_FALSE(seen.empty());
            // The loop stops at the first bad handle, so that result is the last one seen, and the
            // successes all lie before it.
            EXPECT_EQ(seen.back(), uint32_t{MXRC_BAD_HANDLE});
            for (uint32_t result : seen)
                ASSERT_TRUE(result == MXRC_SUCCESS || result == MXRC_BAD_HANDLE) << result;
        }
    }
    // Checked after all 40 rounds, so a handle leaked in any one of them shows here.
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
}
