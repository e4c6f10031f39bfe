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
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/scratch.h"

namespace {

std::string Shell(const std::string& command, int* exitCode = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, pipe)) != 0)
        out.append(piece, got);
    const int status = pclose(pipe);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool HaveTool(const char* tool) {
    int code = 0;
    Shell(std::string("command -v ") + tool, &code);
    return code == 0;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

using Tree = std::map<std::string, std::string>;

Tree ReadTree(const std::string& root) {
    Tree tree;
    std::istringstream lines(Shell("cd " + Quote(root) + " && find . -mindepth 1 -printf '%y %P\\n'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3)
            continue;
        const std::string path = line.substr(2);
        if (line[0] == 'd')
            tree[path + "/"] = "";
        else
            tree[path] = ReadWholeFile(root + "/" + path);
    }
    return tree;
}

class ImageRecording : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"isoinfo", "xorriso", "7zz", "udfinfo", "cd-info"}) {
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        source_ = scratch_.File("source");
        mkdir(source_.c_str(), 0755);
        mkdir((source_ + "/docs").c_str(), 0755);
        mkdir((source_ + "/docs/deeper").c_str(), 0755);
        WriteWholeFile(source_ + "/readme.txt", "read me\n");
        WriteWholeFile(source_ + "/docs/deeper/bottom.txt", "at the bottom\n");
        std::string pattern;
        for (int i = 0; i < 200000; ++i)
            pattern += static_cast<char>((i * 7919) >> 3);
        WriteWholeFile(source_ + "/docs/data.bin", pattern);
    }

    // A data volume of the source tree (ISO 9660, Joliet, UDF) recorded onto a
    // new image of the public medium type.
    std::string Record(uint32_t medium, const char* label, uint32_t finalisation, const std::string& image,
                       uint32_t capacity = 0xFFFFFFFFu) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ALL;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        strcpy(options.Group.Data.VolumeId, label);
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        const std::string source = "\xEF\xBB\xBF" + source_;
        add.Source = source.c_str();
        if (!MxVolAddDirContentsSub(nullptr, &status, volume, &add))
            return "MxVolAddDirContentsSub " + std::to_string(status);
        MXDEVHANDLE device = nullptr;
        if (!PathExists(image)) {
            mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, capacity};
            device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
        } else {
            device = MxDevOpenImage(nullptr, &status, image.c_str());
        }
        if (device == nullptr)
            return "image " + std::to_string(status);
        std::string failure;
        if (!MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (!MxVolWriteToDisc(nullptr, &status, volume, finalisation))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        MxVolDestroy(nullptr, &status, volume);
        if (!MxDevClose(nullptr, &status, device) && failure.empty())
            failure = "MxDevClose " + std::to_string(status);
        return failure;
    }

    // The readers see the source tree in the flat image of the track.
    void CheckTrack(const std::string& flat, const std::string& label) {
        SCOPED_TRACE(flat);
        const Tree expected = ReadTree(source_);
        const std::string descriptor = Shell("isoinfo -d -i " + Quote(flat));
        EXPECT_NE(descriptor.find("Volume id: " + label), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Joliet with UCS level 3 found"), std::string::npos) << descriptor;
        int code = 0;
        const std::string joliet = scratch_.File("joliet-" + std::to_string(++extractions_));
        Shell("osirrox -abort_on FAILURE -indev " + Quote(flat) + " -extract / " + Quote(joliet), &code);
        EXPECT_EQ(code, 0);
        Shell("chmod -R u+w " + Quote(joliet));
        EXPECT_EQ(ReadTree(joliet), expected);
        const std::string udf = scratch_.File("udf-" + std::to_string(extractions_));
        const std::string sevenZip = Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(flat), &code);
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
    } media[] = {{5, "DVD-R", 0xFFFFFFFFu}, {12, "DVD+RW", 60000}, {31, "BD-R", 0xFFFFFFFFu}, {2, "CD-R", 0xFFFFFFFFu}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.name);
        const std::string image = scratch_.File(std::string(m.name) + ".img");
        ASSERT_EQ(Record(m.api, "RECORDED", MXFINAL_CLOSE_DISC, image, m.capacity), "");
        auto dev = Open(image);
        ASSERT_GE(dev->config->lastTrack, 1);
        EXPECT_EQ(dev->config->contentBits & 0xE, 0xE);
        const std::string flat = scratch_.File(std::string(m.name) + ".flat");
        const DevTrackEntry& track = dev->trackTable->entries[1];
        ASSERT_TRUE(WriteFlatImage(dev.get(), flat, track.start, track.length));
        Shell("cp " + Quote(flat) + " /tmp/dbg-" + m.name + ".flat; cp " + Quote(image) + " /tmp/dbg-" + m.name + ".img");
        CheckTrack(flat, "RECORDED");
    }
}
