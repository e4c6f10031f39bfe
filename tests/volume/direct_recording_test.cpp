// Direct recording on the image recorder's rewritable media: files streamed
// in pieces of odd sizes, read back after the disc was mounted again, deleted,
// and kept as they were when a recording cannot begin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "base/checksum.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/fault_rules.h"
#include "support/message_capture.h"
#include "support/scripted_device.h"
#include "volume_fixture.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kApiDvdPlusRw = 12;
constexpr uint32_t kApiDvdRwRestricted = 13;
constexpr uint32_t kApiBdRe = 33;
// Write-once and sequentially written media.
constexpr uint32_t kApiCdR = 2;
constexpr uint32_t kApiDvdR = 5;
constexpr uint32_t kApiDvdRwSequential = 6;
constexpr uint32_t kApiDvdPlusR = 11;
constexpr uint32_t kApiBdR = 31;

std::vector<uint8_t> Contents(uint32_t sectors, uint32_t seed) {
    std::vector<uint8_t> data(size_t{sectors} * kSector);
    uint32_t x = seed * 2246822519u + 3;
    for (uint8_t& byte : data) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

struct RecInfo {
    uint32_t words[10];
    uint32_t Section() const { return words[2]; }
    uint32_t Count() const { return words[3]; }
    uint32_t Unfinished() const { return words[5]; }
    uint32_t Start() const { return words[7]; }
    uint32_t Length() const { return words[8]; }
    uint32_t Free() const { return words[9]; }
};

struct Param {
    uint32_t structLength = 24;
    uint32_t fileType = 100;
    uint64_t ahead = 0;
    uint64_t behind = 0;
};

class DirectRecordingTest : public VolumeTest {
protected:
    void TearDown() override {
        Destroy();
        CloseDevice();
    }
    void CloseDevice() {
        if (device != nullptr) {
            uint32_t status = 0;
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
            device = nullptr;
        }
    }
    void MountNew(uint32_t apiMedium) {
        Destroy();
        CloseDevice();
        mxImageOptions options = {sizeof(mxImageOptions), 0, apiMedium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 0;
        image = Host("disc" + std::to_string(apiMedium) + "-" + std::to_string(++images) + ".img");
        device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    void Remount() {
        Destroy();
        CloseDevice();
        uint32_t status = 0;
        device = MxDevOpenImage(nullptr, &status, image.c_str());
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    void MountVolume() { ASSERT_EQ(MountAs(14), kSuccess); }
    ResultCode MountAs(uint32_t type) {
        Make(type, FS_ISO9660 | FS_UDF);
        MxDevHandle* handle = reinterpret_cast<MxDevHandle*>(device);
        return volume->MountDev(nullptr, handle->device(), &handle->mounts);
    }
    // One file streamed in the pieces given.
    ResultCode Record(const std::vector<uint32_t>& pieces, uint32_t seed, std::vector<uint8_t>* written,
                      RecInfo* info) {
        Param param;
        ResultCode rc = volume->DirectRecBegin(nullptr, 0, &param, info->words);
        if (rc != kSuccess)
            return rc;
        uint32_t total = 0;
        for (uint32_t n : pieces)
            total += n;
        *written = Contents(total, seed);
        uint32_t at = 0;
        for (uint32_t n : pieces) {
            rc = volume->DirectRecWrite(nullptr, written->data() + size_t{at} * kSector, n, info->words);
            if (rc != kSuccess)
                return rc;
            at += n;
        }
        return volume->DirectRecEnd(nullptr);
    }
    RecInfo Retrieve(uint32_t section, ResultCode expected = kSuccess) {
        RecInfo info = {};
        EXPECT_EQ(volume->DirectRecRetrieveFile(nullptr, section, info.words), expected) << section;
        return info;
    }
    std::vector<uint8_t> ReadSectors(uint32_t start, uint32_t count) {
        std::vector<uint8_t> data(size_t{count} * kSector);
        DevReadRequest request = {sizeof request, start, count, data.data(), 0};
        EXPECT_EQ(volume->ReadMedium(nullptr, &request, 0), kSuccess);
        return data;
    }

    std::string image;
    int images = 0;
    MXDEVHANDLE device = nullptr;
};

TEST_F(DirectRecordingTest, ThreeFilesReadBackAfterTheDiscIsMountedAgain) {
    const struct {
        uint32_t medium;
        uint32_t unit;
    } media[] = {{kApiDvdRwRestricted, 16}, {kApiDvdPlusRw, 16}, {kApiBdRe, 32}, {kApiDvdR, 16},
                 {kApiDvdPlusR, 16},   {kApiDvdRwSequential, 16}, {kApiBdR, 32}, {kApiCdR, 1}};
    const std::vector<std::vector<uint32_t>> files = {{7, 33, 1, 50}, {16, 5}, {1, 1, 97}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.medium);
        MountNew(m.medium);
        std::vector<std::vector<uint8_t>> contents(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            RecInfo info = {};
            ASSERT_EQ(Record(files[i], static_cast<uint32_t>(i + 1), &contents[i], &info), kSuccess) << i;
        }
        Remount();
        uint64_t previousEnd = 0;
        for (uint32_t section = 1; section <= files.size(); ++section) {
            const RecInfo info = Retrieve(section);
            const std::vector<uint8_t>& expected = contents[section - 1];
            EXPECT_EQ(info.Section(), section);
            EXPECT_EQ(info.Count(), files.size());
            EXPECT_EQ(info.Unfinished(), 0u);
            ASSERT_EQ(size_t{info.Length()} * kSector, expected.size());
            EXPECT_EQ(info.Start() % m.unit, 0u);
            EXPECT_GE(info.Start(), previousEnd);
            previousEnd = uint64_t{info.Start()} + info.Length();
            EXPECT_TRUE(ReadSectors(info.Start(), info.Length()) == expected) << section;
        }
        Retrieve(4, kBadParameter);
    }
}

// A DVD-RW to be formatted for random writing is formatted by the first
// file's begin: the files then lie on a disc in restricted overwrite.
TEST_F(DirectRecordingTest, TheFirstFileFormatsADiscToBeFormatted) {
    MountNew(kApiDvdRwSequential);
    volume->Medium()->SetFormatDisc(1);
    std::vector<std::vector<uint8_t>> contents(2);
    RecInfo info = {};
    ASSERT_EQ(Record({5, 20}, 1, &contents[0], &info), kSuccess);
    EXPECT_EQ(volume->GetMediumType(), DriveMediumType{15});
    ASSERT_EQ(Record({17}, 2, &contents[1], &info), kSuccess);
    Remount();
    EXPECT_EQ(volume->GetMediumType(), DriveMediumType{15});
    for (uint32_t section = 1; section <= 2; ++section) {
        const RecInfo recorded = Retrieve(section);
        EXPECT_TRUE(ReadSectors(recorded.Start(), recorded.Length()) == contents[section - 1]) << section;
    }
}

// The first file of a DVD+RW formats it and closes its session behind the
// file; the other media keep their session open. Either way the files are
// read back, further files go behind them, and they are adopted and recorded
// with the volume.
TEST_F(DirectRecordingTest, TheFirstFileClosesTheSessionOfADvdPlusRw) {
    // Whether the disc takes another session behind the files.
    const struct {
        uint32_t medium;
        bool appendable;
        bool rewritable;
    } media[] = {{kApiDvdPlusRw, false, true}, {kApiDvdRwRestricted, false, true}, {kApiBdRe, false, true},
                 {kApiDvdR, true, false}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.medium);
        MountNew(m.medium);
        // As the image recorder's table tells it.
        const auto appendable = [&]() {
            const DriveConfig* config = volume->GetMediumDiscInfo();
            EXPECT_NE(config, nullptr);
            return config != nullptr && config->blankOrAppendable != 0 && (config->discStatus & DISC_APPENDABLE) != 0;
        };
        std::vector<std::vector<uint8_t>> contents(2);
        RecInfo info = {};
        ASSERT_EQ(Record({9, 14}, 1, &contents[0], &info), kSuccess);
        EXPECT_EQ(appendable(), m.appendable);
        // The next file goes onto the disc as it now stands.
        ASSERT_EQ(Record({30}, 2, &contents[1], &info), kSuccess);
        Remount();
        EXPECT_EQ(appendable(), m.appendable);
        for (uint32_t section = 1; section <= 2; ++section) {
            const RecInfo recorded = Retrieve(section);
            ASSERT_EQ(size_t{recorded.Length()} * kSector, contents[section - 1].size());
            EXPECT_TRUE(ReadSectors(recorded.Start(), recorded.Length()) == contents[section - 1]) << section;
        }
        ASSERT_EQ(volume->DrAddFile(nullptr, u"ONE.BIN", u"\\", 0, 0, nullptr), kSuccess);
        ASSERT_EQ(volume->DrAddFile(nullptr, u"TWO.BIN", u"\\", 0, 0, nullptr), kSuccess);
        ASSERT_EQ(volume->WriteToDisc(nullptr, 1), kSuccess);
        // A rewritable disc still carries the files where they were recorded.
        if (!m.rewritable)
            continue;
        Remount();
        for (uint32_t section = 1; section <= 2; ++section) {
            const RecInfo recorded = Retrieve(section);
            EXPECT_TRUE(ReadSectors(recorded.Start(), recorded.Length()) == contents[section - 1]) << section;
        }
    }
}

TEST_F(DirectRecordingTest, AFileOnAWriteOnceDiscIsNotDeleted) {
    for (uint32_t medium : {kApiDvdR, kApiCdR}) {
        SCOPED_TRACE(medium);
        MountNew(medium);
        std::vector<uint8_t> first;
        RecInfo info = {};
        ASSERT_EQ(Record({21}, 1, &first, &info), kSuccess);
        EXPECT_EQ(volume->DirectRecDeleteFile(nullptr), kMediumProtected);
        Remount();
        const RecInfo kept = Retrieve(1);
        EXPECT_TRUE(ReadSectors(kept.Start(), kept.Length()) == first);
    }
}

TEST_F(DirectRecordingTest, DeletingTheLastFileFreesItsRoomAndKeepsTheOthers) {
    MountNew(kApiDvdRwRestricted);
    std::vector<uint8_t> first, second;
    RecInfo info = {};
    ASSERT_EQ(Record({20, 3}, 1, &first, &info), kSuccess);
    ASSERT_EQ(Record({40}, 2, &second, &info), kSuccess);
    const RecInfo secondInfo = Retrieve(2);
    ASSERT_EQ(volume->DirectRecDeleteFile(nullptr), kSuccess);
    Remount();
    const RecInfo kept = Retrieve(1);
    EXPECT_EQ(kept.Count(), 1u);
    EXPECT_TRUE(ReadSectors(kept.Start(), kept.Length()) == first);
    Retrieve(2, kBadParameter);
    // The next file takes the room of the deleted one.
    std::vector<uint8_t> third;
    ASSERT_EQ(Record({9}, 3, &third, &info), kSuccess);
    const RecInfo thirdInfo = Retrieve(2);
    EXPECT_EQ(thirdInfo.Start(), secondInfo.Start());
    EXPECT_EQ(thirdInfo.Free() , 0u);
    Remount();
    EXPECT_TRUE(ReadSectors(Retrieve(1).Start(), kept.Length()) == first);
    EXPECT_TRUE(ReadSectors(Retrieve(2).Start(), 9) == third);
}

TEST_F(DirectRecordingTest, AFailedBeginKeepsTheFilesRecorded) {
    MountNew(kApiDvdRwRestricted);
    std::vector<uint8_t> first;
    RecInfo info = {};
    ASSERT_EQ(Record({30}, 1, &first, &info), kSuccess);
    const RecInfo before = Retrieve(1);
    // The drive only simulates writing: the recording cannot begin.
    auto* dev = static_cast<VirtDev*>(volume->GetMediumDevice());
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(volume->Medium()->config, nullptr);
    volume->Medium()->config->simulation = 1;
    Param param;
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Direct recording cannot be simulated"));
    }
    volume->Medium()->config->simulation = 0;
    // The structure in memory is as it was: the next file goes behind the first.
    const RecInfo after = Retrieve(1);
    EXPECT_EQ(after.Start(), before.Start());
    EXPECT_EQ(after.Count(), 1u);
    std::vector<uint8_t> second;
    ASSERT_EQ(Record({12}, 2, &second, &info), kSuccess);
    Remount();
    EXPECT_TRUE(ReadSectors(Retrieve(1).Start(), 30) == first);
    EXPECT_TRUE(ReadSectors(Retrieve(2).Start(), 12) == second);
}

}  // namespace

namespace {

// Puts the little-endian word into a sector.
void PutWord(std::vector<uint8_t>* s, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        (*s)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A disc whose structure was damaged with a right check sum: the volume
// mounts it, reports no file, and refuses to record anything onto it.
TEST_F(DirectRecordingTest, ADamagedStructureOnTheDiscIsRefusedAndNothingIsWritten) {
    const struct {
        const char* what;
        void (*damage)(std::vector<uint8_t>*);
    } cases[] = {
        {"start + length wraps", [](std::vector<uint8_t>* s) { PutWord(s, 256 + 8, 0xFFFFFF00u); PutWord(s, 256 + 12, 0x1000); }},
        {"sections overlap", [](std::vector<uint8_t>* s) { PutWord(s, 256 + 16 + 8, 280); }},
        {"free count larger than the disc", [](std::vector<uint8_t>* s) { PutWord(s, 204, 0xFFFFFF00u); }},
        {"more than 50 sections", [](std::vector<uint8_t>* s) { PutWord(s, 176, 51); }},
        {"bad check sum", [](std::vector<uint8_t>* s) { (*s)[2046] ^= 0xFF; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MountNew(kApiDvdRwRestricted);
        std::vector<uint8_t> first, second;
        RecInfo info = {};
        ASSERT_EQ(Record({20}, 1, &first, &info), kSuccess);
        ASSERT_EQ(Record({20}, 2, &second, &info), kSuccess);
        const RecInfo one = Retrieve(1);
        // The structure lies in the 16 sectors before the first UDF anchor.
        std::vector<uint8_t> sector = ReadSectors(240, 1);
        ASSERT_EQ(memcmp(sector.data() + 4, kDrIdentifier, 44), 0);
        c.damage(&sector);
        if (strcmp(c.what, "bad check sum") != 0) {
            const uint16_t crc = Crc16Compute(sector.data(), 2046);
            sector[2046] = static_cast<uint8_t>(crc);
            sector[2047] = static_cast<uint8_t>(crc >> 8);
        }
        auto* direct = static_cast<MxDirectVolume*>(volume);
        ASSERT_EQ(direct->directAccess.Begin(nullptr), kSuccess);
        ASSERT_EQ(direct->directAccess.Write(nullptr, 240, sector.data(), 1), kSuccess);
        ASSERT_EQ(direct->directAccess.End(nullptr), kSuccess);

        Remount();
        Retrieve(1, kNotFound);
        Param param;
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecCheck(nullptr, 0, &param, info.words), kBadStructure);
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kBadStructure);
        EXPECT_FALSE(capture.Messages().empty());
        EXPECT_EQ(volume->DrAddFile(nullptr, u"A.BIN", u"\\", 0, 0, nullptr), kNotFound);
        // Neither the structure nor the recorded files were written over.
        EXPECT_TRUE(ReadSectors(240, 1) == sector);
        EXPECT_TRUE(ReadSectors(one.Start(), 20) == first);
    }
}

TEST_F(DirectRecordingTest, RequestsTheVolumeRefuses) {
    MountNew(kApiDvdRwRestricted);
    RecInfo info = {};
    Param param;
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecCheck(nullptr, 1, &param, info.words), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Illegal title number for direct data recording"));
    }
    Param other;
    other.fileType = 101;
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &other, info.words), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "File type not supported for direct data recording"));
    }
    // Reserves that come to 0xFFFFFFFF sectors or more do not fit.
    Param huge;
    huge.ahead = uint64_t{0xFFFFFFFFu} * 2048;
    EXPECT_EQ(volume->DirectRecCheck(nullptr, 0, &huge, info.words), kDoesNotFit);
    // The check reports the file that would be recorded.
    ASSERT_EQ(volume->DirectRecCheck(nullptr, 0, &param, info.words), kSuccess);
    EXPECT_EQ(info.Section(), 1u);
    EXPECT_GT(info.Free(), 0u);
    EXPECT_EQ(info.Start() % 16, 0u);
    // While a file is recorded the volume takes no other changing request.
    ASSERT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kSuccess);
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kBusy);
        EXPECT_TRUE(capture.Contains(1025, "Volume is in direct recording mode"));
    }
    EXPECT_EQ(volume->UnmountDev(nullptr), kBusy);
    // More sectors than are free: what fits is written, and 203.
    const uint32_t free = info.Free();
    const std::vector<uint8_t> data = Contents(free + 5 > 64 ? 64 : free + 5, 9);
    EXPECT_EQ(volume->DirectRecWrite(nullptr, data.data(), 3, info.words), kSuccess);
    EXPECT_EQ(info.Length(), 3u);
    EXPECT_EQ(info.Free(), free - 3);
    ASSERT_EQ(volume->DirectRecEnd(nullptr), kSuccess);
    EXPECT_EQ(volume->DirectRecWrite(nullptr, data.data(), 1, info.words), kNotAllowed);
    // Behind a recorded file as well a data volume takes no title.
    {
        MessageCapture capture;
        EXPECT_EQ(volume->DirectRecBegin(nullptr, 1, &param, info.words), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Illegal title number for direct data recording"));
    }
    // Deleting on a write-once disc is refused; on this one the file goes.
    EXPECT_EQ(volume->DirectRecDeleteFile(nullptr), kSuccess);
    EXPECT_EQ(volume->DirectRecDeleteFile(nullptr), kNotFound);
}

// Only the plain data and session volumes go on from a disc with a recorded
// file: the others would record over it.
TEST_F(DirectRecordingTest, OnlyDataAndSessionVolumesTakeADiscWithARecordedFile) {
    for (uint32_t medium : {kApiDvdRwRestricted, kApiDvdR}) {
        MountNew(medium);
        RecInfo info = {};
        std::vector<uint8_t> written;
        ASSERT_EQ(Record({5, 3}, 1, &written, &info), kSuccess) << medium;
        for (uint32_t type : {22u, 15u}) {
            Remount();
            MessageCapture capture;
            EXPECT_EQ(MountAs(type), kWrongMedium) << medium << " type " << type;
            EXPECT_TRUE(capture.Contains(1025, "Disc contains recorded file, format is not applicable")) << type;
        }
        Remount();   // a plain data volume takes the disc and finds the file intact
        const RecInfo found = Retrieve(1);
        ASSERT_EQ(size_t{found.Length()} * kSector, written.size());
        EXPECT_TRUE(ReadSectors(found.Start(), found.Length()) == written);
    }
}

TEST_F(DirectRecordingTest, AMediumWithoutDirectRecordingTakesNoneAndKeepsItsState) {
    MountNew(8);   // written at random, without the incremental track direct recording needs
    RecInfo info = {};
    Param param;
    MessageCapture capture;
    EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kMediumOrImageUnusable);
    const VirtDev* dev = static_cast<const VirtDev*>(volume->GetMediumDevice());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->lockedForRecording, 0u);
    EXPECT_EQ(dev->incTrackOpen, 0u);
    MakeFile("f.txt", "x");
    EXPECT_EQ(AddFile("f.txt"), kSuccess);
}

}  // namespace

namespace {

bool g_failWrites = false;

// A disc that stops taking writes in the middle of a file: the file stays
// unfinished on the disc, the earlier one intact, and the volume lets go of
// the disc until it is mounted again.
TEST_F(DirectRecordingTest, AWriteFailureLeavesTheFileUnfinished) {
    MountNew(kApiDvdRwRestricted);
    std::vector<uint8_t> first;
    RecInfo info = {};
    ASSERT_EQ(Record({25}, 1, &first, &info), kSuccess);
    const RecInfo one = Retrieve(1);
    Param param;
    ASSERT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kSuccess);
    const std::vector<uint8_t> data = Contents(64, 2);
    ASSERT_EQ(volume->DirectRecWrite(nullptr, data.data(), 20, info.words), kSuccess);
    SetDeviceFaultRule([](const char* operation, uint64_t, uint32_t) -> uint32_t {
        return g_failWrites && strcmp(operation, "write") == 0 ? 5u : 0u;
    });
    struct Unhook {
        ~Unhook() {
            g_failWrites = false;
            SetDeviceFaultRule(nullptr);
        }
    } unhook;
    g_failWrites = true;
    ResultCode written = kSuccess;
    for (int i = 0; i < 4 && written == kSuccess; ++i)
        written = volume->DirectRecWrite(nullptr, data.data(), 16, info.words);
    if (written != kSuccess) {
        // A write that failed is not taken up again.
        EXPECT_EQ(volume->DirectRecWrite(nullptr, data.data(), 1, info.words), kWriteError);
    }
    EXPECT_NE(volume->DirectRecEnd(nullptr), kSuccess);
    g_failWrites = false;
    // The volume let go of the disc.
    EXPECT_EQ(volume->Medium(), nullptr);
    Remount();
    const RecInfo second = Retrieve(2);
    EXPECT_EQ(second.Unfinished(), 1u);
    EXPECT_TRUE(ReadSectors(one.Start(), 25) == first);
}

}  // namespace

namespace {

TEST_F(DirectRecordingTest, FiftyFilesFitAndAFiftyFirstIsRefused) {
    MountNew(kApiDvdRwRestricted);
    RecInfo info = {};
    std::vector<uint8_t> data;
    for (uint32_t n = 1; n <= kDrMaxSections; ++n)
        ASSERT_EQ(Record({1}, n, &data, &info), kSuccess) << n;
    Remount();
    EXPECT_EQ(Retrieve(50).Count(), 50u);
    EXPECT_TRUE(ReadSectors(Retrieve(50).Start(), 1) == data);
    Param param;
    MessageCapture capture;
    EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Max. number of file sections has already been recorded"));
}

}  // namespace

namespace {

// The calls a drive gets when a file ends: a DVD+RW whose first file
// formatted it has its session closed behind the file (locked, finalised,
// unlocked, once the track is closed); the other media and the later files
// leave the session open. A drive that cannot close it fails the end, and the
// volume lets go of the disc.
TEST_F(DirectRecordingTest, TheEndOfTheFirstFileOnADvdPlusRwClosesItsSession) {
    const struct {
        const char* what;
        DriveMediumType medium;
        bool earlierFile;
        bool closes;
        DevStatus finaliseFails;
    } cases[] = {
        {"DVD+RW, first file", 13, false, true, 0},
        {"DVD+RW, second file", 13, true, false, 0},
        {"DVD-RW in restricted overwrite", 15, false, false, 0},
        {"BD-RE", 43, false, false, 0},
        {"DVD+RW that cannot be closed", 13, false, true, 0x30572},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev(c.medium);
        dev.AddTrack(1, 1, TRACK_PACKET_FORMATTED, 0, dev.Conf().endAddress);
        dev.Conf().features |= 0x60000u;
        dev.Conf().mediumBits |= MEDIUM_BIT_ERASABLE;
        Make(14, FS_ISO9660 | FS_UDF);
        ASSERT_EQ(volume->MountDev(nullptr, &dev, nullptr), kSuccess);
        Param param;
        RecInfo info = {};
        const std::vector<uint8_t> data = Contents(5, 1);
        if (c.earlierFile) {
            ASSERT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kSuccess);
            ASSERT_EQ(volume->DirectRecWrite(nullptr, data.data(), 5, info.words), kSuccess);
            ASSERT_EQ(volume->DirectRecEnd(nullptr), kSuccess);
        }
        ASSERT_EQ(volume->DirectRecBegin(nullptr, 0, &param, info.words), kSuccess);
        ASSERT_EQ(volume->DirectRecWrite(nullptr, data.data(), 5, info.words), kSuccess);
        dev.ClearCalls();
        if (c.finaliseFails != 0)
            dev.Fail("FinaliseSession", c.finaliseFails);
        const ResultCode ended = volume->DirectRecEnd(nullptr);
        const std::vector<std::string> slots = dev.Slots();
        std::vector<std::string> tail;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i] == "IncCloseTrack")
                tail.assign(slots.begin() + static_cast<std::ptrdiff_t>(i), slots.end());
        }
        const DevCall* finalised = dev.LastOf("FinaliseSession");
        if (!c.closes) {
            EXPECT_EQ(ended, kSuccess);
            EXPECT_EQ(finalised, nullptr);
            Destroy();
            continue;
        }
        ASSERT_NE(finalised, nullptr);
        EXPECT_EQ(finalised->args, (std::vector<uint64_t>{240, 0, 0}));
        ASSERT_GE(tail.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 5),
                  (std::vector<std::string>{"IncCloseTrack", "UnlockFromRecording", "LockForRecording",
                                            "FinaliseSession", "UnlockFromRecording"}));
        if (c.finaliseFails == 0) {
            EXPECT_EQ(ended, kSuccess);
            EXPECT_EQ(Retrieve(1).Length(), 5u);
        } else {
            EXPECT_NE(ended, kSuccess);
            EXPECT_EQ(volume->Medium(), nullptr);
        }
        Destroy();
    }
}

}  // namespace

namespace {

// A recorded file in a write-once disc's open track is adopted only at its
// full recorded length (to the block): a shorter one would leave sectors of
// the track that were already written to the volume's layout. The refusal
// leaves the volume as it was. Rewritable media keep no open track and take a
// shorter file.
TEST_F(DirectRecordingTest, AnAdoptedFileTakesTheWholePlaceOfItsRecording) {
    constexpr uint64_t kRecorded = 10 * kSector;
    const struct {
        const char* what;
        uint32_t medium;
        uint64_t size;
        ResultCode expected;
    } cases[] = {
        {"DVD-R, the recorded length", kApiDvdR, kRecorded, kSuccess},
        {"DVD-R, short of it inside the last block", kApiDvdR, kRecorded - 100, kSuccess},
        {"DVD-R, a block short", kApiDvdR, kRecorded - kSector, kBadParameter},
        {"DVD-R, one byte", kApiDvdR, 1, kBadParameter},
        {"CD-R, a block short", kApiCdR, kRecorded - kSector, kBadParameter},
        {"DVD+RW, a block short", kApiDvdPlusRw, kRecorded - kSector, kSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MountNew(c.medium);
        std::vector<uint8_t> data;
        RecInfo info = {};
        ASSERT_EQ(Record({10}, 1, &data, &info), kSuccess);
        Remount();
        mxObjectInfo given = {};
        given.StructLength = sizeof given;
        given.Size = c.size;
        EXPECT_EQ(volume->DrAddFile(nullptr, u"CAM.BIN", u"\\", 0, 0, &given), c.expected);
        mxObjectInfo found = {};
        found.StructLength = sizeof found;
        if (c.expected == kSuccess) {
            ASSERT_EQ(volume->GetObjectInfo(nullptr, u"\\CAM.BIN", &found, OBJECT_KIND_FILE), kSuccess);
            EXPECT_EQ(found.Size, c.size);
            continue;
        }
        // Nothing changed: no file in the tree, the recording still free to
        // adopt, and the volume recorded around it.
        EXPECT_EQ(volume->GetObjectInfo(nullptr, u"\\CAM.BIN", &found, OBJECT_KIND_ANY), kNotFound);
        ASSERT_EQ(volume->DrAddFile(nullptr, u"CAM.BIN", u"\\", 0, 0, nullptr), kSuccess);
        ASSERT_EQ(volume->GetObjectInfo(nullptr, u"\\CAM.BIN", &found, OBJECT_KIND_FILE), kSuccess);
        EXPECT_EQ(found.Size, kRecorded);
        EXPECT_EQ(volume->WriteToDisc(nullptr, 0), kSuccess);
    }
}

}  // namespace

namespace {

// A begin that formatted a DVD+RW and then could not write the first
// structure closes the session as an end would, and answers the write's
// failure; a disc it did not format is left as it is.
TEST_F(DirectRecordingTest, AFailedBeginClosesTheSessionOfADvdPlusRwItFormatted) {
    const struct {
        const char* what;
        DriveMediumType medium;
        bool closes;
    } cases[] = {{"DVD+RW", 13, true}, {"DVD-RW in restricted overwrite", 15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev(c.medium);
        dev.AddTrack(1, 1, TRACK_PACKET_FORMATTED, 0, dev.Conf().endAddress);
        dev.Conf().features |= 0x60000u;
        dev.Conf().mediumBits |= MEDIUM_BIT_ERASABLE;
        Make(14, FS_ISO9660 | FS_UDF);
        ASSERT_EQ(volume->MountDev(nullptr, &dev, nullptr), kSuccess);
        dev.Fail("IncWrite", 0x30C00, 0);
        Param param;
        RecInfo info = {};
        EXPECT_NE(volume->DirectRecBegin(nullptr, 0, &param, info.words), kSuccess);
        const DevCall* finalised = dev.LastOf("FinaliseSession");
        if (c.closes) {
            ASSERT_NE(finalised, nullptr);
            EXPECT_EQ(finalised->args, (std::vector<uint64_t>{240, 0, 0}));
            EXPECT_EQ(dev.Slots().back(), "UnlockFromRecording");
        } else {
            EXPECT_EQ(finalised, nullptr);
        }
        // Not recording: nothing to write, nothing to end.
        EXPECT_EQ(volume->DirectRecWrite(nullptr, info.words, 1, info.words), kNotAllowed);
        dev.ClearCalls();
        EXPECT_EQ(volume->DirectRecEnd(nullptr), kSuccess);
        EXPECT_EQ(dev.LastOf("FinaliseSession"), nullptr);
        Destroy();
    }
}

}  // namespace
