// Direct recording through the public interface onto the image recorder's
// rewritable and write-once media: files streamed in pieces, retrieved by a
// second process, adopted and recorded into the volume and read back by
// isoinfo, 7zz and udfinfo at the sectors they were streamed to; a writer
// killed in the middle of a file, and the file recovered.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/outside_tool.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

constexpr uint32_t kSector = 2048;
// Small images: a DVD+RW's volume reaches at least to sector 65264.
uint32_t CapacityOf(uint32_t medium) {
    return medium == 5 || medium == 11 ? 70008 : 70000;
}

// The contents the helper program streams (its ImagePattern).
std::vector<uint8_t> Pattern(uint32_t sectors, uint32_t seed) {
    std::vector<uint8_t> data(size_t{sectors} * kSector);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& byte : data) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

void Save(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class DirectRecord : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"isoinfo", "7zz", "udfinfo", "cmp"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }
    void TearDown() override {
        uint32_t status = 0;
        if (volume != nullptr)
            MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr)
            MxDevClose(nullptr, &status, device);
    }

    // A data volume with ISO 9660 and UDF on the image (made when `create`).
    void Mount(uint32_t medium, bool create) {
        uint32_t status = 99;
        if (create) {
            mxImageOptions options = {sizeof options, 0, medium, 0xFFFFFFFFu, CapacityOf(medium)};
            device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
        } else {
            device = MxDevOpenImage(nullptr, &status, image.c_str());
        }
        ASSERT_NE(device, nullptr) << status;
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_UDF;
        options.Group.Data.VolumeSetSize = options.Group.Data.VolumeSetSequence = 1;
        strcpy(options.Group.Data.VolumeId, "DIRECT");
        volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr) << status;
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    }
    void Close() {
        uint32_t status = 0;
        if (volume != nullptr) {
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        }
        if (device != nullptr) {
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
        }
        volume = nullptr;
        device = nullptr;
    }
    // One file streamed in the pieces given; its information at the end.
    mxDirectRecInfo Stream(const std::vector<uint32_t>& pieces, const std::vector<uint8_t>& data) {
        mxDirectRecParam param = {sizeof param, MXDIRECTREC_DATA_FILE, 0, 0};
        uint32_t status = 99;
        mxDirectRecInfo info = {};
        info.StructLength = sizeof info;
        MXRECHANDLE recording = MxVolDirectRecBegin(nullptr, &status, volume, &param);
        EXPECT_NE(recording, nullptr) << status;
        if (recording == nullptr)
            return info;
        uint32_t at = 0;
        for (uint32_t n : pieces) {
            EXPECT_TRUE(MxVolDirectRecWrite(nullptr, &status, recording, data.data() + size_t{at} * kSector, n))
                << status;
            at += n;
        }
        EXPECT_TRUE(MxVolDirectRecInfo(nullptr, &status, recording, &info)) << status;
        EXPECT_EQ(info.Length, at);
        EXPECT_TRUE(MxVolDirectRecEnd(nullptr, &status, recording)) << status;
        // The handle ended with the recording.
        EXPECT_FALSE(MxVolDirectRecInfo(nullptr, &status, recording, &info));
        EXPECT_EQ(status, MXRC_BAD_HANDLE);
        return info;
    }
    // The file of the section, retrieved by a second process, compared by cmp.
    void ExpectRetrieved(uint32_t section, const std::string& expected) {
        const std::string out = scratch.File("retrieved-" + std::to_string(section));
        const intptr_t tool = StartTool({"direct-retrieve", image, std::to_string(section), out});
        ASSERT_NE(tool, 0);
        ASSERT_EQ(WaitTool(tool), 0) << section;
        int code = -1;
        const std::string diff = Shell("cmp " + Quote(out) + " " + Quote(expected), &code);
        EXPECT_EQ(code, 0) << "section " << section << ": " << diff;
    }

    ScratchDir scratch;
    std::string image;
    MXDEVHANDLE device = nullptr;
    MXVOLHANDLE volume = nullptr;
};

TEST_F(DirectRecord, StreamedFilesAreRetrievedAdoptedAndReadByOutsideReaders) {
    const struct {
        uint32_t medium;
        const char* name;
        bool rewritable;
    } media[] = {{13, "dvd-rw-restricted", true}, {12, "dvd+rw", true}, {33, "bd-re", true}, {5, "dvd-r", false},
                 {11, "dvd+r", false},             {31, "bd-r", false},   {2, "cd-r", false}};
    const std::vector<std::vector<uint32_t>> pieces = {{7, 33, 1, 50}, {16, 5, 3}, {1, 1, 97}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.name);
        image = scratch.File(std::string(m.name) + ".img");
        std::vector<std::string> expected;
        std::vector<mxDirectRecInfo> recorded;
        Mount(m.medium, true);
        for (size_t i = 0; i < pieces.size(); ++i) {
            uint32_t total = 0;
            for (uint32_t n : pieces[i])
                total += n;
            const std::vector<uint8_t> data = Pattern(total, static_cast<uint32_t>(i + 10));
            expected.push_back(scratch.File(std::string(m.name) + "-file" + std::to_string(i + 1)));
            Save(expected.back(), data);
            recorded.push_back(Stream(pieces[i], data));
        }
        Close();
        // The image recorder's table behind the files: a rewritable disc's
        // one session is closed (a DVD+RW's by its first file's end), a
        // write-once disc's open track takes more.
        {
            uint32_t status = 99;
            MXDEVHANDLE opened = MxDevOpenImage(nullptr, &status, image.c_str());
            ASSERT_NE(opened, nullptr) << status;
            mxDiscInfo disc = {};
            disc.StructLength = 48;
            EXPECT_TRUE(MxDevGetDiscInfo(nullptr, &status, opened, &disc)) << status;
            EXPECT_EQ(disc.Appendable, m.rewritable ? 0u : 1u);
            EXPECT_EQ(disc.LastSession, 1u);
            EXPECT_TRUE(MxDevClose(nullptr, &status, opened)) << status;
        }
        for (uint32_t section = 1; section <= pieces.size(); ++section)
            ExpectRetrieved(section, expected[section - 1]);

        // The first file adopted beside a file from the host, the volume recorded.
        Mount(m.medium, false);
        const std::string notes = scratch.File("notes.txt");
        Save(notes, std::vector<uint8_t>(100, 'n'));
        uint32_t status = 99;
        mxAddObject add = {};
        add.StructLength = sizeof add;
        add.Source = notes.c_str();
        ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &add)) << status;
        // Each recorded file adopted, in the order they were recorded, once.
        const char* const names[] = {"CAMERA1.BIN", "CAMERA2.BIN", "CAMERA3.BIN"};
        mxAddObject adopt = {};
        adopt.StructLength = sizeof adopt;
        for (const char* name : names) {
            adopt.Name = name;
            ASSERT_TRUE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &adopt, nullptr)) << name << " " << status;
        }
        adopt.Name = "CAMERA4.BIN";
        EXPECT_FALSE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &adopt, nullptr));
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
        Close();

        DriveDescriptor entry;
        FillImageRecorderEntry(&entry);
        VirtDev dev(nullptr, image.c_str(), &entry);
        DevStatus devStatus = 0;
        ASSERT_TRUE(dev.Open(nullptr, &devStatus));
        const std::string flat = scratch.File(std::string(m.name) + ".flat");
        ASSERT_TRUE(WriteFlatImage(&dev, flat, 0, CapacityOf(m.medium)));
        int code = -1;
        const std::string listing = Shell("isoinfo -l -i " + Quote(flat), &code);
        EXPECT_EQ(code, 0) << listing;
        const std::string udf = scratch.File(std::string(m.name) + "-udf");
        const std::string sevenZip = Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(flat), &code);
        EXPECT_TRUE(code == 0 || sevenZip.find("Tail Size") != std::string::npos) << sevenZip;
        for (size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // The file lies where it was streamed to.
            char extent[32];
            snprintf(extent, sizeof extent, "[%7u 00]", recorded[i].StartSector);
            const size_t line = listing.find(names[i]);
            ASSERT_NE(line, std::string::npos) << listing;
            const size_t lineStart = listing.rfind('\n', line);
            EXPECT_NE(listing.substr(lineStart, line - lineStart).find(extent), std::string::npos)
                << extent << "\n" << listing;
            const std::string isoCopy = scratch.File(std::string(m.name) + "-iso-" + names[i]);
            Shell("isoinfo -i " + Quote(flat) + " -x '/" + names[i] + ";1' > " + Quote(isoCopy), &code);
            EXPECT_EQ(code, 0);
            Shell("cmp " + Quote(isoCopy) + " " + Quote(expected[i]), &code);
            EXPECT_EQ(code, 0);
            Shell("cmp " + Quote(udf + "/" + names[i]) + " " + Quote(expected[i]), &code);
            EXPECT_EQ(code, 0) << sevenZip;
        }
        const std::string udfinfo = Shell("udfinfo " + Quote(flat), &code);
        EXPECT_EQ(code, 0) << udfinfo;
        // On rewritable media the recorded files are still retrieved as they
        // were recorded; a write-once disc closed its open track with the
        // volume, whose file systems now hold them.
        for (uint32_t section = 1; m.rewritable && section <= pieces.size(); ++section)
            ExpectRetrieved(section, expected[section - 1]);
    }
}

// A write-once disc keeps what reached it of a file whose writer died, in
// whole packets behind its start; the file recovered takes all of it, and the
// disc takes further files. The writer dies in the disc's first file, or in a
// later one, early or late.
TEST_F(DirectRecord, AKilledWriterOnAWriteOnceDiscLeavesAFileToRecover) {
    constexpr uint32_t kDvdR = 5;
    // Blocks the image recorder writes of an open track between two tables.
    constexpr uint32_t kTableEvery = 4096;
    const struct {
        const char* what;
        bool earlierFile;
        uint32_t stop;   // sectors written when the writer dies (pieces of 7)
    } cases[] = {{"late in the second file", true, 9000}, {"early in the first file", false, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image = scratch.File(std::string("killed-dvd-r-") + (c.earlierFile ? "second" : "first") + ".img");
        Mount(kDvdR, true);
        const std::vector<uint8_t> first = Pattern(40, 3);
        const std::string firstPath = scratch.File("first-dvd-r");
        Save(firstPath, first);
        if (c.earlierFile)
            Stream({40}, first);
        Close();
        const intptr_t tool = StartTool({"direct-record-die", image, "5", "10000", std::to_string(c.stop)});
        ASSERT_NE(tool, 0);
        ASSERT_EQ(WaitTool(tool), 0);
        const uint32_t section = c.earlierFile ? 2 : 1;
        // What the writer had written when it died: whole pieces of 7.
        const uint32_t written = (c.stop + 6) / 7 * 7;

        Mount(kDvdR, false);
        uint32_t status = 99;
        mxDirectRecInfo info = {};
        info.StructLength = sizeof info;
        ASSERT_TRUE(MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, section, &info)) << status;
        EXPECT_EQ(info.Unfinished, 1u);
        EXPECT_EQ(info.SectionCount, section);
        const uint32_t start = info.StartSector;
        ASSERT_TRUE(MxVolDirectRecRecoverFile(nullptr, &status, volume, 0xFFFFFFFFu)) << status;
        ASSERT_TRUE(MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, section, &info)) << status;
        EXPECT_EQ(info.Unfinished, 0u);
        EXPECT_EQ(info.StartSector, start);
        // Not more than was written, and no less than the image's last table
        // holds.
        EXPECT_LE(info.Length, written);
        if (written > kTableEvery) {
            EXPECT_GE(info.Length, written - kTableEvery);
        }
        const uint32_t kept = info.Length;
        Close();
        const std::vector<uint8_t> all = Pattern(10000, 5);
        const std::string keptPath = scratch.File("kept-dvd-r");
        Save(keptPath, std::vector<uint8_t>(all.begin(), all.begin() + size_t{kept} * kSector));
        ExpectRetrieved(section, keptPath);
        if (c.earlierFile)
            ExpectRetrieved(1, firstPath);
        // The disc takes the next file behind the recovered one.
        Mount(kDvdR, false);
        const std::vector<uint8_t> third = Pattern(9, 7);
        const mxDirectRecInfo thirdInfo = Stream({9}, third);
        EXPECT_GE(thirdInfo.StartSector, start + kept);
        Close();
        const std::string thirdPath = scratch.File("third-dvd-r");
        Save(thirdPath, third);
        ExpectRetrieved(section + 1, thirdPath);
        ExpectRetrieved(section, keptPath);
    }
}

TEST_F(DirectRecord, AKilledWriterLeavesAFileToRecover) {
    for (uint32_t medium : {13u, 33u}) {
        SCOPED_TRACE(medium);
        image = scratch.File("killed-" + std::to_string(medium) + ".img");
        Mount(medium, true);
        const std::vector<uint8_t> first = Pattern(40, 3);
        const std::string firstPath = scratch.File("first-" + std::to_string(medium));
        Save(firstPath, first);
        Stream({40}, first);
        Close();
        // 200 sectors in pieces of 7, the process gone once 100 are written.
        const intptr_t tool = StartTool({"direct-record-die", image, "5", "200", "100"});
        ASSERT_NE(tool, 0);
        ASSERT_EQ(WaitTool(tool), 0);

        Mount(medium, false);
        uint32_t status = 99;
        mxDirectRecInfo info = {};
        info.StructLength = sizeof info;
        ASSERT_TRUE(MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, 2, &info)) << status;
        EXPECT_EQ(info.Unfinished, 1u);
        // A file that broke off is neither adopted nor continued before recovery.
        mxAddObject adopt = {};
        adopt.StructLength = sizeof adopt;
        adopt.Name = "FIRST.BIN";
        EXPECT_FALSE(MxVolAddDirectRecFileSub(nullptr, &status, volume, &adopt, nullptr));
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        mxDirectRecParam param = {sizeof param, MXDIRECTREC_DATA_FILE, 0, 0};
        EXPECT_EQ(MxVolDirectRecBegin(nullptr, &status, volume, &param), nullptr);
        EXPECT_EQ(status, MXRC_NO_VOLUME_OBJECT);
        // What reached the disc in whole packets comes back.
        const uint32_t packet = medium == 33 ? 32 : 16;
        const uint32_t kept = 105 / packet * packet;
        ASSERT_TRUE(MxVolDirectRecRecoverFile(nullptr, &status, volume, kept)) << status;
        ASSERT_TRUE(MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, 2, &info)) << status;
        EXPECT_EQ(info.Unfinished, 0u);
        EXPECT_EQ(info.Length, kept);
        Close();
        const std::vector<uint8_t> all = Pattern(200, 5);
        const std::string keptPath = scratch.File("kept-" + std::to_string(medium));
        Save(keptPath, std::vector<uint8_t>(all.begin(), all.begin() + size_t{kept} * kSector));
        ExpectRetrieved(2, keptPath);
        ExpectRetrieved(1, firstPath);
        // And the disc takes the next file behind it.
        Mount(medium, false);
        const std::vector<uint8_t> third = Pattern(9, 7);
        const mxDirectRecInfo thirdInfo = Stream({9}, third);
        EXPECT_GE(thirdInfo.StartSector, info.StartSector + kept);
        Close();
    }
}

}  // namespace
