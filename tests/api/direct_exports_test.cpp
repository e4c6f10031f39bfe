// The direct-access and direct-recording exports: their handles, the checks
// of counts, buffers and records against the medium's limits, and handles
// that end with their volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/vol_api.h"
#include "base/handles.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "volume/data_volume.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kApiDvdPlusRw = 13;

// A data volume whose slots let the direct-access requests through, as the
// volume types that allow them do.
class AccessVolume : public DataVolume {
public:
    // The slots take untyped pointers, so the information record is cast here before the inherited
    // body sees it. The other overrides hand their arguments on unchanged, so the behaviour under
    // test is still that of DataVolume.
    ResultCode BeginDirectAccess(void* ctx, void* info) override {
        return BeginDirectAccessBody(ctx, static_cast<DirectAccessInfo*>(info));
    }
    ResultCode DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count) override {
        return DirectAccessReadBody(ctx, start, buffer, count);
    }
    ResultCode DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count) override {
        return DirectAccessWriteBody(ctx, start, data, count);
    }
    ResultCode DirectAccessFlush(void* ctx) override { return DirectAccessFlushBody(ctx); }
    ResultCode EndDirectAccess(void* ctx) override { return EndDirectAccessBody(ctx); }
};

// Gives every sector its own start, so data from a wrong sector fails the comparison. With seed 5,
// sector 0 begins with 5 and sector 1 with 5 + 3 + 2048 % 251 = 48. Sums above 255 wrap in the
// cast to a byte.
std::vector<uint8_t> Filled(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> data(size_t{sectors} * kSector);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(seed + i / kSector * 3 + i % 251);
    return data;
}

// Each test starts with a created volume and an open image device that are not yet mounted on each
// other. A test that needs direct access calls AllowDirectAccess first, then Mount, then Begin.
class DirectExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mxVolOptions options = {};
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = 14;
        options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_UDF;
        options.Group.Data.VolumeSetSize = options.Group.Data.VolumeSetSequence = 1;
        strcpy(options.Group.Data.VolumeId, "DIRECT");
        uint32_t status = 99;
        volume = MxVolCreate(nullptr, &status, &options);
        // A fatal failure in SetUp skips the test body but still runs TearDown, which is why both
        // handles start as null and are tested before they are released.
        ASSERT_NE(volume, nullptr) << status;
        mxImageOptions image = {sizeof image, 0, kApiDvdPlusRw, 0xFFFFFFFFu, 0xFFFFFFFFu};
        device = MxDevCreateImage(nullptr, &status, dir.File("disc.img").c_str(), &image);
        ASSERT_NE(device, nullptr) << status;
    }
    // The volume goes before the device, because a mounted volume still holds the device. A test
    // that destroys the volume itself must set the member to null, or it would be destroyed a
    // second time here.
    void TearDown() override {
        uint32_t status = 0;
        if (volume != nullptr) {
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        }
        if (device != nullptr) {
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
        }
    }
    // The volume behind the handle replaced by one that allows direct access.
    void AllowDirectAccess() {
        // Reaches through the public handle to the object behind it, so the handle the tests hold
        // stays the same while its volume changes.
        MxVolAPI* api = reinterpret_cast<MxVolHandle*>(volume)->api();
        auto* replacement = new AccessVolume;
        // The options are built as raw bytes: each pair below is an offset and the 32-bit value
        // copied there, beginning with the record's own length at offset 0. The values repeat the
        // format, file systems and set numbers used in SetUp.
        std::vector<uint8_t> options(VOLOPT_SIZE, 0);
        const uint32_t words[][2] = {{0, VOLOPT_SIZE}, {VOLOPT_FORMAT, 14}, {VOLOPT_DATA_FS_MASK, FS_ISO9660 | FS_UDF},
                                     {VOLOPT_DATA_SET_SIZE, 1}, {VOLOPT_DATA_SEQUENCE, 1}};
        for (const auto& w : words)
            memcpy(options.data() + w[0], &w[1], 4);
        ASSERT_EQ(replacement->SetTmpPath(nullptr, nullptr), kSuccess);
        ASSERT_EQ(replacement->Create(nullptr, options.data()), kSuccess);
        // The old volume is deleted together with whatever state it had, so this has to happen
        // before Mount: a mount made earlier would not carry over to the replacement.
        delete api->volume;
        api->volume = replacement;
    }
    void Mount() {
        uint32_t status = 99;
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    }
    MXACCHANDLE Begin() {
        uint32_t status = 99;
        MXACCHANDLE access = MxVolBeginDirectAccess(nullptr, &status, volume);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // only recorded here and callers must check the handle for null before they use it.
        EXPECT_NE(access, nullptr) << status;
        return access;
    }

    ScratchDir dir;
    MXVOLHANDLE volume = nullptr;
    MXDEVHANDLE device = nullptr;
};

// Uses the volume as MxVolCreate made it, without the replacement. It is mounted first, so the
// refusal comes from the format and not from a missing device.
TEST_F(DirectExportsTest, DataVolumesRefuseDirectAccess) {
    Mount();
    uint32_t status = 99;
    MessageCapture capture;
    EXPECT_EQ(MxVolBeginDirectAccess(nullptr, &status, volume), nullptr);
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "not allowed for this format"));
}

TEST_F(DirectExportsTest, InformationRecordChecks) {
    AllowDirectAccess();
    Mount();
    MXACCHANDLE access = Begin();
    ASSERT_NE(access, nullptr);
    uint32_t status = 99;
    // The record is optional: with a null pointer the call still succeeds for a valid handle.
    EXPECT_TRUE(MxVolGetDirectAccessInfo(nullptr, &status, access, nullptr)) << status;
    mxDirectAccessInfo info;
    // Filling the record with a pattern shows that the fields checked later were really written by
    // the call.
    memset(&info, 0xAB, sizeof info);
    info.StructLength = 19;
    EXPECT_FALSE(MxVolGetDirectAccessInfo(nullptr, &status, access, &info));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxVolGetDirectAccessInfo(nullptr, &status, access, &info)) << status;
    EXPECT_EQ(info.SectorSize, kSector);
    EXPECT_EQ(info.PacketSize, 16u);
    EXPECT_EQ(info.EndAddress, 0xFEF0u);
    // A bad handle still has its record examined and cleared.
    memset(&info, 0xAB, sizeof info);
    // The fill above also overwrote the length, which has to be valid again for the record to be
    // accepted.
    info.StructLength = sizeof info;
    // The address of a local record serves as a handle that is not null but was never issued. The
    // zero SectorSize checked below shows that the record was cleared although the call failed.
    EXPECT_FALSE(MxVolGetDirectAccessInfo(nullptr, &status, reinterpret_cast<MXACCHANDLE>(&info), &info));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    EXPECT_EQ(info.SectorSize, 0u);
    EXPECT_TRUE(MxVolEndDirectAccess(nullptr, &status, access)) << status;
}

TEST_F(DirectExportsTest, ReadsAndWritesAgainstTheEndAddress) {
    AllowDirectAccess();
    Mount();
    MXACCHANDLE access = Begin();
    ASSERT_NE(access, nullptr);
    const uint32_t end = 0xFEF0;
    uint32_t status = 99;
    // The last 8 sectors before the end hold data.
    const std::vector<uint8_t> tail = Filled(8, 5);
    // Fills sectors 0xFEE8 to 0xFEEF, the last ones before the end address. The read cases below
    // compare against this data.
    ASSERT_TRUE(MxVolDirectAccessWrite(nullptr, &status, access, end - 8, tail.data(), 8)) << status;

    // Reads may run past the end, while a write must start before it. For the overflow cases,
    // 0x200000 sectors of 2048 bytes are exactly 2^32 bytes, which is 0 in 32 bits, and 0xFFFFFFF0
    // + 0x20 wraps to 0x10. The order matters: the write across the end replaces the last two
    // sectors of the tail, so the read that expects the tail must come before it.
    const struct {
        const char* what;
        bool write;
        uint32_t start;
        uint32_t count;
        bool nullBuffer;
        uint32_t result;
    } cases[] = {
        {"read across the end", false, end - 4, 10, false, MXRC_SUCCESS},
        {"read wholly beyond the end", false, end + 100, 10, false, MXRC_SUCCESS},
        {"read whose bytes overflow", false, 0, 0x200000, false, MXRC_BAD_VALUE},
        {"read whose end overflows", false, 0xFFFFFFF0u, 0x20, false, MXRC_BAD_VALUE},
        {"read without buffer", false, 0, 1, true, MXRC_BAD_POINTER},
        {"read of nothing without buffer", false, 0, 0, true, MXRC_SUCCESS},
        {"write wholly beyond the end", true, end, 1, false, MXRC_BAD_VALUE},
        {"write whose bytes overflow", true, 0, 0x200000, false, MXRC_BAD_VALUE},
        {"write without data", true, 0, 1, true, MXRC_BAD_POINTER},
        {"write across the end", true, end - 2, 6, false, MXRC_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts above 16 get a buffer of one sector only, as those cases must be refused before
        // any data moves. A new case that is to succeed with more than 16 sectors needs this limit
        // raised. The 0xEE fill makes sure that zeros found past the end were put there by the
        // read.
        std::vector<uint8_t> buffer(c.count <= 16 ? size_t{c.count} * kSector : kSector, 0xEE);
        if (c.write)
            buffer = Filled(c.count <= 16 ? c.count : 1, 9);
        void* pointer = c.nullBuffer ? nullptr : buffer.data();
        status = 99;
        const MXBOOL ok = c.write ? MxVolDirectAccessWrite(nullptr, &status, access, c.start, pointer, c.count)
                                  : MxVolDirectAccessRead(nullptr, &status, access, c.start, pointer, c.count);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(ok != 0, c.result == MXRC_SUCCESS);
        // Only successful reads of at least one sector have contents to compare.
        if (c.result != MXRC_SUCCESS || c.write || c.count == 0)
            continue;
        // Sectors before the end come from the disc, those beyond are zeros.
        for (uint32_t i = 0; i < c.count; ++i) {
            // Added in 64 bits so that the sum cannot wrap.
            const uint64_t sector = uint64_t{c.start} + i;
            const uint8_t* got = buffer.data() + size_t{i} * kSector;
            if (sector >= end) {
                EXPECT_TRUE(std::all_of(got, got + kSector, [](uint8_t b) { return b == 0; })) << sector;
            } else {
                // The tail begins at end - 8, so a read from end - 4 starts at its sector 4: four
                // sectors match the tail and the remaining six are zeros. A read case that starts
                // before end - 8 would index outside the tail.
                EXPECT_EQ(memcmp(got, tail.data() + (sector - (end - 8)) * kSector, kSector), 0) << sector;
            }
        }
    }
    // The write across the end wrote its part before it.
    const std::vector<uint8_t> across = Filled(6, 9);
    // Of the six sectors given to the write at end - 2, only the first two lie before the end, so
    // only those are read back and compared.
    std::vector<uint8_t> back(size_t{2} * kSector);
    ASSERT_TRUE(MxVolDirectAccessRead(nullptr, &status, access, end - 2, back.data(), 2)) << status;
    EXPECT_EQ(memcmp(back.data(), across.data(), back.size()), 0);
    EXPECT_TRUE(MxVolEndDirectAccess(nullptr, &status, access)) << status;
}

TEST_F(DirectExportsTest, HandlesEndWithTheirEndAndWithTheirVolume) {
    AllowDirectAccess();
    Mount();
    // Later counts are compared with this starting value, so the test does not depend on the table
    // being empty.
    const size_t liveBefore = LiveHandleCount(HANDLE_ACC);
    MXACCHANDLE first = Begin();
    MXACCHANDLE second = Begin();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two accesses can be open on one volume at once, each with its own handle.
    EXPECT_NE(first, second);
    uint32_t status = 99;
    // While direct access is active the volume refuses changing requests.
    EXPECT_FALSE(MxVolUnmountDev(nullptr, &status, volume));
    // Both handles are open here, and the unmount is refused without disturbing either of them.
    EXPECT_EQ(status, MXRC_BUSY);
    ASSERT_TRUE(MxVolEndDirectAccess(nullptr, &status, first)) << status;
    // An ended handle gives 2 to every call.
    uint8_t sector[kSector] = {};
    EXPECT_FALSE(MxVolDirectAccessRead(nullptr, &status, first, 0, sector, 1));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    EXPECT_FALSE(MxVolDirectAccessFlush(nullptr, &status, first));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    // Ending a handle twice is reported as a bad handle, just like any other use after its end.
    EXPECT_FALSE(MxVolEndDirectAccess(nullptr, &status, first));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    // The other one still works.
    EXPECT_TRUE(MxVolDirectAccessWrite(nullptr, &status, second, 3, sector, 1)) << status;
    // The volume goes while the handle lives: the handle goes with it.
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
    // Keeps TearDown from destroying the volume again.
    volume = nullptr;
    // The first handle left the count when it was ended, the second when the volume was destroyed,
    // so the count is back at its start.
    EXPECT_EQ(LiveHandleCount(HANDLE_ACC), liveBefore);
    EXPECT_FALSE(MxVolDirectAccessWrite(nullptr, &status, second, 3, sector, 1));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    EXPECT_FALSE(MxVolEndDirectAccess(nullptr, &status, second));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    // The drive was let go: the image can be closed.
}

}  // namespace

namespace {

// Follows one recording from check to begin, write, end, retrieval and adoption as a file, then
// leaves a second one open while its volume is destroyed. Recording works on the plain data
// volume, so nothing is replaced here.
TEST_F(DirectExportsTest, RecordingRecordsAndHandles) {
    Mount();
    const size_t liveBefore = LiveHandleCount(HANDLE_REC);
    uint32_t status = 99;
    mxDirectRecParam param = {sizeof param, MXDIRECTREC_DATA_FILE, 0, 0};
    mxDirectRecParam shortParam = param;
    shortParam.StructLength = 20;
    mxDirectRecInfo info = {};
    info.StructLength = sizeof info;
    // The records' lengths; a record is examined even when the request's failed.
    EXPECT_FALSE(MxVolDirectRecCheck(nullptr, &status, volume, &shortParam, &info));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    info.StructLength = 36;
    // Now the request is good and only the information record has a wrong length, so each record's
    // length is shown to be checked.
    EXPECT_FALSE(MxVolDirectRecCheck(nullptr, &status, volume, &param, &info));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    EXPECT_FALSE(MxVolDirectRecCheck(nullptr, &status, volume, nullptr, nullptr));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    // The title set passes its title on: a data volume takes only 0.
    info.StructLength = sizeof info;
    EXPECT_FALSE(MxVolTitleDirectRecCheck(nullptr, &status, volume, 3, &param, &info));
    // Both records are valid in this call, so the refusal is due to title 3 alone.
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    ASSERT_TRUE(MxVolDirectRecCheck(nullptr, &status, volume, &param, &info)) << status;
    EXPECT_EQ(info.SectionNumber, 1u);
    EXPECT_EQ(info.SectorSize, kSector);

    MXRECHANDLE recording = MxVolDirectRecBegin(nullptr, &status, volume, &param);
    ASSERT_NE(recording, nullptr) << status;
    // A count whose bytes overflow never reaches the volume.
    const std::vector<uint8_t> data = Filled(5, 3);
    // 0x200000 sectors of 2048 bytes make 2^32 bytes, one more than 32 bits can hold. The refused
    // writes leave the recording usable: the five sectors written after them are accepted.
    EXPECT_FALSE(MxVolDirectRecWrite(nullptr, &status, recording, data.data(), 0x200000));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    EXPECT_FALSE(MxVolDirectRecWrite(nullptr, &status, recording, nullptr, 1));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    ASSERT_TRUE(MxVolDirectRecWrite(nullptr, &status, recording, data.data(), 5)) << status;
    // The recording was begun with the call that takes no title and is ended with the title one;
    // both work on the same kind of handle.
    ASSERT_TRUE(MxVolTitleDirectRecEnd(nullptr, &status, recording)) << status;
    EXPECT_EQ(LiveHandleCount(HANDLE_REC), liveBefore);

    // The older 32-byte form receives eight words.
    mxDirectRecInfoShort older;
    // The pattern makes the zero expected in FreeSectors meaningful, since an untouched field
    // would still hold 0xAB bytes.
    memset(&older, 0xAB, sizeof older);
    older.StructLength = sizeof older;
    ASSERT_TRUE(MxVolDirectRecRetrieveFile(nullptr, &status, volume, &older)) << status;
    EXPECT_EQ(older.Length, 5u);
    EXPECT_EQ(older.SectorSize, kSector);
    EXPECT_EQ(older.FileType, MXDIRECTREC_DATA_FILE);
    EXPECT_EQ(older.FreeSectors, 0u);
    // Only one section has been recorded, so asking for section 2 is refused.
    EXPECT_FALSE(MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, 2, &info));
    EXPECT_EQ(status, MXRC_BAD_VALUE);

    // The adoption's records.
    mxAddObject both = {};
    // A request that gives a Source as well as a Name is refused. The one adopted further down
    // gives only the name for the file, as its data is already recorded.
    both.StructLength = sizeof both;
    both.Source = "A.BIN";
    both.Name = "B.BIN";
    EXPECT_FALSE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &both, nullptr));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    mxAddObject named = {};
    named.StructLength = sizeof named;
    named.Name = "B.BIN";
    mxObjectInfo objectInfo = {};
    objectInfo.StructLength = 44;
    EXPECT_FALSE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &named, &objectInfo));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    objectInfo.StructLength = sizeof objectInfo;
    objectInfo.Size = 5 * kSector + 1;   // more than was recorded
    EXPECT_FALSE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &named, &objectInfo));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    // The size may be smaller than what was recorded: 10240 - 100 = 10140 bytes, which still
    // reaches into the fifth sector. The refused attempts before this did not use up the
    // recording.
    objectInfo.Size = 5 * kSector - 100;
    // Spelled out by element with its closing zero, because the width of a wide string literal
    // differs between platforms.
    const MXWCHAR wide[] = {'W', '.', 'B', 'I', 'N', 0};
    mxAddObjectW namedW = {};
    namedW.StructLength = sizeof namedW;
    namedW.Name = wide;
    ASSERT_TRUE(MxVolAddDirectRecFileSubW(nullptr, &status, volume, &namedW, &objectInfo)) << status;
    mxObjectInfo adopted = {};
    adopted.StructLength = sizeof adopted;
    // The file was added through the wide call and is looked up by its narrow path, so both forms
    // reach the same entry.
    ASSERT_TRUE(MxVolGetObjectInfo(nullptr, &status, volume, "\\W.BIN", &adopted))
        << status;
    EXPECT_EQ(adopted.Size, 5u * kSector - 100);
    // The file starts where the recording started, so the adoption refers to the recorded sectors
    // and does not place the data anew.
    EXPECT_EQ(adopted.StartSector, older.StartSector);

    // A recording whose volume goes ends with it.
    recording = MxVolDirectRecBegin(nullptr, &status, volume, &param);
    ASSERT_NE(recording, nullptr) << status;
    // The recording is still open here; destroying the volume succeeds all the same and takes the
    // handle out of the count.
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
    volume = nullptr;
    EXPECT_EQ(LiveHandleCount(HANDLE_REC), liveBefore);
    EXPECT_FALSE(MxVolDirectRecWrite(nullptr, &status, recording, data.data(), 1));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
    EXPECT_FALSE(MxVolDirectRecEnd(nullptr, &status, recording));
    EXPECT_EQ(status, MXRC_BAD_HANDLE);
}

}  // namespace
