// Data volumes recorded through the public interface onto the image recorder,
// read back by readers nobody here wrote: the recorded track, cut out as a flat
// image, by isoinfo, xorriso, 7zz and udfinfo; a CD written out as BIN/CUE by
// cd-info.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/fault_rules.h"
#include "support/image_dump.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/volume_options.h"

namespace {

// Each test starts from the same small source tree, which Record turns into a volume on an image
// file. The tests then reopen that image with Open, cut a flat file or a BIN/CUE pair out of it,
// and let command line programs judge the result, mostly by comparing what they extract with the
// tree.
class ImageRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The check covers the tools of the whole suite, so a missing one skips even the tests
        // that would not run it, and does so before anything is created.
        for (const char* tool : {"isoinfo", "xorriso", "7zz", "udfinfo", "cd-info"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        source_ = scratch_.File("source");
        mkdir(source_.c_str(), 0755);
        mkdir((source_ + "/docs").c_str(), 0755);
        mkdir((source_ + "/docs/deeper").c_str(), 0755);
        WriteWholeFile(source_ + "/readme.txt", "read me\n");
        WriteWholeFile(source_ + "/docs/deeper/bottom.txt", "at the bottom\n");
        std::string pattern;
        // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int. The 200000
        // bytes fill 97 sectors of 2048 and part of another, so the file's end does not fall on a
        // sector boundary.
        for (int i = 0; i < 200000; ++i)
            pattern += static_cast<char>((i * 7919) >> 3);
        WriteWholeFile(source_ + "/docs/data.bin", pattern);
    }

    // A data volume of the source tree (ISO 9660, Joliet, UDF) recorded onto a
    // new image of the public medium type.
    std::string Record(uint32_t medium, const char* label, uint32_t finalisation, const std::string& image,
                       uint32_t capacity = 0xFFFFFFFFu, uint32_t verify = 0) {
        mxVolOptions options = DataVolumeOptions(label);
        // The start value 99 shows in the returned text if a call fails without setting a status.
        // An empty return means success; otherwise the text names the step that failed, with its
        // code.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        // The path gets a UTF-8 byte order mark in front. The string is a named local because add
        // keeps only a pointer to its characters, which must still be valid when the tree is
        // added.
        const std::string source = "\xEF\xBB\xBF" + source_;
        add.Source = source.c_str();
        if (!MxVolAddDirContentsSub(nullptr, &status, volume, &add))
            return "MxVolAddDirContentsSub " + std::to_string(status);
        // With verify at 0 the recording options are not set at all, so the volume keeps the ones
        // it was created with.
        if (verify != 0) {
            mxRecOptions recOptions;
            memset(&recOptions, 0, sizeof recOptions);
            recOptions.StructLength = sizeof recOptions;
            recOptions.Mode = verify;
            recOptions.SkipAudioVerify = 1;
            if (!MxVolSetRecOptions(nullptr, &status, volume, &recOptions))
                return "MxVolSetRecOptions " + std::to_string(status);
        }
        MXDEVHANDLE device = nullptr;
        // An image that is already there is opened instead of created. That is how a second call
        // adds a session, and in that case medium and capacity have no effect.
        if (!PathExists(image)) {
            mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, capacity};
            device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
        } else {
            device = MxDevOpenImage(nullptr, &status, image.c_str());
        }
        if (device == nullptr)
            return "image " + std::to_string(status);
        // The failure text is built right after the failing step, because the clean-up calls below
        // reuse status and may overwrite the code.
        std::string failure;
        if (!MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (!MxVolWriteToDisc(nullptr, &status, volume, finalisation))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        MxVolDestroy(nullptr, &status, volume);
        // A close error is reported only when nothing failed before it, so the first failure is
        // the one the test sees.
        if (!MxDevClose(nullptr, &status, device) && failure.empty())
            failure = "MxDevClose " + std::to_string(status);
        return failure;
    }

    // The readers see the source tree in the flat image of the track. The
    // engine's UDF volume on a random-writable medium ends with an anchor at
    // the medium's end, far behind what 7-Zip takes for the end of the volume;
    // it says so ("Headers Error", a tail), the ISO image writer's images of
    // such media alike, and still extracts every file.
    void CheckTrack(const std::string& flat, const std::string& label, bool anchorAtMediumEnd = false) {
        SCOPED_TRACE(flat);
        const Tree expected = ReadTree(source_);
        const std::string descriptor = Shell("isoinfo -d -i " + Quote(flat));
        EXPECT_NE(descriptor.find("Volume id: " + label), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Joliet with UCS level 3 found"), std::string::npos) << descriptor;
        int code = 0;
        // The counter gives each call its own pair of extraction folders. A test that checks
        // several media in a row thus never compares files left by an earlier one.
        const std::string joliet = scratch_.File("joliet-" + std::to_string(++extractions_));
        // osirrox is the name under which xorriso accepts commands for copying out of an image.
        // Its result is compared with the source tree as the ISO 9660 side of the volume.
        Shell("osirrox -abort_on FAILURE -indev " + Quote(flat) + " -extract / " + Quote(joliet), &code);
        EXPECT_EQ(code, 0);
        // Files and folders can come out of an image without write permission, and a folder
        // without it does not let its contents be deleted.
        Shell("chmod -R u+w " + Quote(joliet));
        EXPECT_EQ(ReadTree(joliet), expected);
        const std::string udf = scratch_.File("udf-" + std::to_string(extractions_));
        const std::string sevenZip = Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(flat), &code);
        // Exit code 2 is accepted only for a medium with the anchor at its end, and only if the
        // output also mentions the tail. Code 0 passes for such a medium too, and the tree
        // comparison below applies either way.
        if (anchorAtMediumEnd && code == 2)
            EXPECT_NE(sevenZip.find("Tail Size"), std::string::npos) << sevenZip;
        else
            EXPECT_EQ(code, 0) << sevenZip;
        EXPECT_EQ(ReadTree(udf), expected);
        const std::string udfinfo = Shell("udfinfo " + Quote(flat), &code);
        EXPECT_EQ(code, 0) << udfinfo;
        EXPECT_NE(udfinfo.find("label=" + label), std::string::npos) << udfinfo;
    }

    ScratchDir scratch_;
    std::string source_;
    int extractions_ = 0;
};

// Opens the image as a device object directly, not through the public interface, so that the tests
// can read its configuration and track table. The caller owns the device.
std::unique_ptr<VirtDev> Open(const std::string& image) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    auto dev = std::unique_ptr<VirtDev>(new VirtDev(nullptr, image.c_str(), &entry));
    DevStatus status = 0;
    EXPECT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
    return dev;
}

}  // namespace

TEST_F(ImageRecording, DataVolumesOnEveryFamily) {
    // Random-access media hold one track over the whole disc: a small one here.
    const struct {
        uint32_t api;
        const char* name;
        uint32_t capacity;
        bool randomAccess;
    } media[] = {{5, "DVD-R", 0xFFFFFFFFu, false},
                 {12, "DVD+RW", 60000, true},
                 {31, "BD-R", 0xFFFFFFFFu, false},
                 {2, "CD-R", 0xFFFFFFFFu, false}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.name);
        const std::string image = scratch_.File(std::string(m.name) + ".img");
        ASSERT_EQ(Record(m.api, "RECORDED", MXFINAL_CLOSE_DISC, image, m.capacity), "");
        auto dev = Open(image);
        ASSERT_GE(dev->config->lastTrack, 1);
        // The mask 0xE covers three content bits, for ISO 9660, Joliet and UDF; all of them have
        // to be set.
        EXPECT_EQ(dev->config->contentBits & 0xE, 0xE);
        const std::string flat = scratch_.File(std::string(m.name) + ".flat");
        // The table is indexed by track number, so track 1 is entry 1. Passing its start and
        // length cuts out just that track, and the outside readers find the volume at the
        // beginning of the file.
        const DevTrackEntry& track = dev->trackTable->entries[1];
        ASSERT_TRUE(WriteFlatImage(dev.get(), flat, track.start, track.length));
        CheckTrack(flat, "RECORDED", m.randomAccess);
    }
}

// Verification reads the recorded sectors back through the image recorder's
// copy access (or, on random-writable media, through the device) and compares.
TEST_F(ImageRecording, VerificationReadsTheImageBack) {
    for (uint32_t medium : {5u, 2u, 31u, 12u}) {
        SCOPED_TRACE(medium);
        const std::string image = scratch_.File("verified-" + std::to_string(medium) + ".img");
        // An empty result is enough here: a difference found by the verification would come back
        // as a failed MxVolWriteToDisc, as the next test provokes.
        EXPECT_EQ(Record(medium, "VERIFIED", MXFINAL_CLOSE_DISC, image, medium == 12 ? 60000 : 0xFFFFFFFFu,
                         MXREC_VERIFY),
                  "");
    }
}

// What the verification reads back differs from what was written: 510.
TEST_F(ImageRecording, VerificationFindsChangedData) {
    // The rule below is a lambda without captures, which can reach the path only because the
    // variable has static storage.
    static std::string image;
    image = scratch_.File("changed.img");
    // Whenever the sector that holds file data is read, someone has changed it.
    SetDeviceFaultRule([](const char* operation, uint64_t offset, uint32_t count) -> uint32_t {
        // The byte lies 320 * 2048 + 5 = 655365 bytes behind the start of the image's data, so it
        // is the sixth byte of sector 320.
        const uint64_t target = kImageDataOffsetV1 + 320ull * 2048 + 5;
        // Only a read whose range, from offset up to but not including offset + count, covers the
        // byte triggers the change. Writes pass untouched, so the data reaches the file correctly
        // first.
        if (strcmp(operation, "read") == 0 && offset <= target && target < offset + count) {
            FILE* file = fopen(image.c_str(), "r+b");
            if (file != nullptr) {
                fseek(file, static_cast<long>(target), SEEK_SET);
                const int byte = fgetc(file);
                // The second seek goes back to the byte just read, and C also requires a
                // reposition between reading and writing on the same stream. Inverting all bits
                // guarantees a different value, but a second covering read would turn it back.
                fseek(file, static_cast<long>(target), SEEK_SET);
                fputc(byte ^ 0xFF, file);
                fclose(file);
            }
        }
        // Zero injects no error, so the read itself succeeds and the difference can only be
        // noticed by comparing the data.
        return 0u;
    });
    const std::string result = Record(5, "CHANGED", MXFINAL_CLOSE_DISC, image, 0xFFFFFFFFu, MXREC_VERIFY);
    // The rule is global to the device layer, so it is removed before the result is checked and
    // cannot reach later tests.
    SetDeviceFaultRule(nullptr);
    EXPECT_EQ(result, "MxVolWriteToDisc 510");
}

namespace {

// The track lines of cd-info: number, LSN and type.
std::vector<std::string> CdInfoTracks(const std::string& cue, std::string* out) {
    *out = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue));
    std::vector<std::string> tracks;
    std::istringstream lines(*out);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line.find("CD-ROM Track List") != std::string::npos) {
            inList = true;
            continue;
        }
        // Everything before the list heading is skipped, and so is the line with the column
        // titles, recognised by its "#:".
        if (!inList || line.find("#:") != std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string number, msf, lsn, type;
        // A line with fewer than four fields ends the list. The minute-second-frame address is
        // read only to get past it; a kept entry looks like "1: 000000 data".
        if (!(fields >> number >> msf >> lsn >> type))
            break;
        tracks.push_back(number + " " + lsn + " " + type);
        // cd-info lists the lead-out as track 170, which is always the last entry.
        if (number == "170:")
            break;
    }
    return tracks;
}

}  // namespace

TEST_F(ImageRecording, ACdReadAsBinCue) {
    const std::string image = scratch_.File("cd.img");
    ASSERT_EQ(Record(2, "ON_CD", MXFINAL_CLOSE_DISC, image), "");
    auto dev = Open(image);
    const std::string bin = scratch_.File("cd.bin");
    const std::string cue = scratch_.File("cd.cue");
    ASSERT_TRUE(WriteBinCue(dev.get(), bin, cue));
    std::string out;
    const std::vector<std::string> tracks = CdInfoTracks(cue, &out);
    // The lead-out begins right behind the only track, so its sector number is the track's start
    // plus its length, printed with six digits as cd-info does.
    const uint32_t end = dev->trackTable->entries[1].start + dev->trackTable->entries[1].length;
    char leadout[32];
    snprintf(leadout, sizeof leadout, "170: %06u leadout", end);
    EXPECT_EQ(tracks, (std::vector<std::string>{"1: 000000 data", leadout})) << out;
    EXPECT_NE(out.find("CD-DATA (Mode 1)"), std::string::npos) << out;
    EXPECT_NE(out.find("ISO 9660: "), std::string::npos) << out;
    EXPECT_NE(out.find("label `ON_CD"), std::string::npos) << out;
    EXPECT_NE(out.find("UDF: version"), std::string::npos) << out;
    // The BIN's sectors carry their addresses and the data of the flat image.
    const std::string raw = ReadWholeFile(bin);
    const std::string flat = scratch_.File("cd.flat");
    ASSERT_TRUE(WriteFlatImage(dev.get(), flat));
    const std::string user = ReadWholeFile(flat);
    // A raw CD sector has 2352 bytes and a flat one 2048. Equal sector counts are asserted because
    // the loop below uses the same sector number in both files.
    ASSERT_EQ(raw.size() / 2352, user.size() / 2048);
    // Sector 16 is where the ISO 9660 volume descriptors begin, 17 is the next one, and the last
    // sector shows that the addresses hold up to the end.
    for (size_t sector : {size_t{16}, size_t{17}, user.size() / 2048 - 1}) {
        // The user data of a raw sector follows 12 bytes of sync pattern and 4 bytes of header.
        EXPECT_EQ(raw.compare(sector * 2352 + 16, 2048, user, sector * 2048, 2048), 0) << sector;
        // CD addresses run 150 frames, or two seconds, ahead of the sector number. Sector 16
        // becomes frame 166, which is minute 0, second 2, frame 16, stored as the BCD bytes 0x00,
        // 0x02 and 0x16.
        const uint32_t address = static_cast<uint32_t>(sector) + 150;
        auto bcd = [](uint32_t v) { return static_cast<char>((v / 10) << 4 | (v % 10)); };
        EXPECT_EQ(raw[sector * 2352 + 12], bcd(address / 4500));
        EXPECT_EQ(raw[sector * 2352 + 13], bcd(address / 75 % 60));
        EXPECT_EQ(raw[sector * 2352 + 14], bcd(address % 75));
        // The fourth header byte is the sector mode, here Mode 1.
        EXPECT_EQ(raw[sector * 2352 + 15], 1);
    }
}

// Two volumes recorded one after the other: each session stays readable at its address.
TEST_F(ImageRecording, TwoSessionsStayReadableAtTheirAddresses) {
    for (uint32_t medium : {2u, 5u}) {
        SCOPED_TRACE(medium);
        const std::string image = scratch_.File("two-" + std::to_string(medium) + ".img");
        // Closing only the session leaves the disc open for another one. The second Record finds
        // the image file and appends to it, then closes the disc.
        ASSERT_EQ(Record(medium, "FIRST", MXFINAL_CLOSE_SESSION, image), "");
        ASSERT_EQ(Record(medium, "SECOND", MXFINAL_CLOSE_DISC, image), "");
        auto dev = Open(image);
        ASSERT_EQ(dev->config->lastTrack, 2);
        EXPECT_EQ(dev->config->lastSession, 2);
        const std::string flat = scratch_.File("two-" + std::to_string(medium) + ".flat");
        // Without a range the whole disc is written, so a sector's address is also its position in
        // the flat file, which the second session's absolute addresses depend on.
        ASSERT_TRUE(WriteFlatImage(dev.get(), flat));
        const uint32_t second = dev->trackTable->entries[2].start;
        int code = 0;
        const std::string one = Shell("xorriso -abort_on FAILURE -indev " + Quote(flat) + " -pvd_info", &code);
        EXPECT_NE(one.find("Volume Id    : FIRST"), std::string::npos) << one;
        // Without the load command xorriso shows the volume at the start of the image, hence FIRST
        // above. Here it is told to take the superblock from the second track's start.
        const std::string two = Shell("xorriso -abort_on FAILURE -load sbsector " + std::to_string(second) +
                                          " -indev " + Quote(flat) + " -pvd_info",
                                      &code);
        EXPECT_NE(two.find("Volume Id    : SECOND"), std::string::npos) << two;
        // bottom.txt is the deepest file of the tree, so listing it means that the directory
        // addresses of the second session resolve all the way down.
        const std::string files = Shell("xorriso -abort_on FAILURE -load sbsector " + std::to_string(second) +
                                        " -indev " + Quote(flat) + " -find / -exec lsdl", &code);
        EXPECT_NE(files.find("bottom.txt"), std::string::npos) << files;
    }
}
