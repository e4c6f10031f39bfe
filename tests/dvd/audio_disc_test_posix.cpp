// A DVD-Audio disc recorded from prepared AUDIO_TS files and a DVD-Video part
// this library authors, written as a DVD-R image and read back by isoinfo
// (where each file lies), isovfy, 7zz (the files and their order) and
// udfinfo: the files lie in the order of the sets, equal their sources but
// for the corrected sector fields, and those fields hold the real addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dvd/audio_ts_folder.h"
#include "dvd/dvd_authoring.h"
#include "dvd/stream_maker.h"
#include "dvd/video_ts_folder.h"
#include "qnapi32.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The first sector of each file of an `isoinfo -l` listing, by "FOLDER/NAME".
std::map<std::string, uint32_t> Extents(const std::string& listing) {
    std::map<std::string, uint32_t> extents;
    std::istringstream lines(listing);
    std::string line, folder;
    while (std::getline(lines, line)) {
        if (line.rfind("Directory listing of /", 0) == 0) {
            folder = line.substr(strlen("Directory listing of /"));
            continue;
        }
        const size_t open = line.find('[');
        const size_t close = line.find(']', open);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        unsigned extent = 0, flags = 0;
        if (sscanf(line.c_str() + open + 1, "%u %u", &extent, &flags) != 2)
            continue;
        std::string name = line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        const size_t version = name.find(';');
        if (version != std::string::npos)
            name.erase(version);
        if (name != "." && name != "..")
            extents[folder + name] = extent;
    }
    return extents;
}

TEST(AudioDisc, FilesLieInOrderWithTheirAddresses) {
    for (const char* tool : {"isoinfo", "isovfy", "7zz", "udfinfo"}) {
        if (!HaveTool(tool))
            QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
    }
    ScratchDir scratch;
    // Audio title sets 1 and 2 with objects; set 3 plays the objects of video title set 1.
    AudioTsSpec spec;
    spec.amg.first = {{true, 1}, {true, 2}, {false, 1}};
    spec.amg.second = {{true, 1}, {true, 2}, {true, 3}};
    spec.titleSetSectors = {5, 4, 0};
    std::vector<AudioTsFile> files;
    ASSERT_TRUE(WriteAudioTsSources(spec, scratch.path(), &files));
    DvdAuthoring authoring;
    DvdStreamSpec stream;
    stream.vobus = 2;
    stream.framesPerVobu = 2;
    const std::string mpeg = scratch.File("title.mpg");
    ASSERT_TRUE(WriteWholeFile(mpeg, MakeProgramStream(stream)));
    ASSERT_EQ(authoring.TitleAddFile(1, mpeg.c_str()), kSuccess);
    std::string why;
    ASSERT_TRUE(WriteVideoTsFolder(&authoring, scratch.path(), &why)) << why;
    const std::string video = scratch.path() + "/VIDEO_TS/";
    files.push_back({video + "VIDEO_TS.IFO", 10000, 0});
    files.push_back({video + "VTS_01_0.IFO", 10100, 1});
    files.push_back({video + "VTS_01_1.VOB", 10102, 1});

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 16;
    options.Group.Dvd.VolumeSetSize = 1;
    options.Group.Dvd.VolumeSetSequence = 1;
    strcpy(options.Group.Dvd.VolumeId, "CONCERT");
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 0);
    ASSERT_NE(volume, nullptr) << status;
    for (const AudioTsFile& file : files) {
        mxFile record;
        memset(&record, 0, sizeof record);
        record.StructLength = MXFILE_SIZE;
        record.FileType = file.fileType;
        snprintf(record.Name, sizeof record.Name, "\xEF\xBB\xBF%s", file.path.c_str());
        EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, file.title, 1, &record)) << file.path << status;
    }
    const std::string image = scratch.File("disc.iso");
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &imageOptions)) << status;
    MxVolDestroy(nullptr, &status, volume);

    int code = -1;
    const std::string listing = Shell("isoinfo -l -i " + Quote(image) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << listing;
    const std::map<std::string, uint32_t> at = Extents(listing);
    // isovfy reads every system use field as SUSP entries, so the six
    // copy-management bytes of each record show as "BAD SUSP"; any other
    // complaint counts.
    const std::string verified = Shell("isovfy " + Quote(image) + " 2>&1", &code);
    EXPECT_NE(verified.find("Root at extent"), std::string::npos) << verified;
    for (size_t at = verified.find("**"); at != std::string::npos; at = verified.find("**", at + 2))
        EXPECT_EQ(verified.compare(at, 10, "**BAD SUSP"), 0) << verified.substr(at, 80);
    const std::string udf = Shell("udfinfo " + Quote(image) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << udf;
    EXPECT_NE(udf.find("udfrev=1.02"), std::string::npos) << udf;
    EXPECT_NE(udf.find("label=CONCERT"), std::string::npos) << udf;
    // The copy-management record marks the partition's contents (flags of its entity identifier).
    const std::string disc = ReadWholeFile(image);
    bool partition = false;
    for (size_t s = 16; s < 512 && (s + 1) * 2048 <= disc.size() && !partition; ++s) {
        const auto* d = reinterpret_cast<const uint8_t*>(disc.data() + s * 2048);
        if (d[0] == 5 && d[1] == 0 && (d[12] | d[13] << 8 | d[14] << 16 | uint32_t{d[15]} << 24) == s) {
            partition = true;
            EXPECT_EQ(d[24], 2u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d) + 25, 6), "+NSR02");
        }
    }
    EXPECT_TRUE(partition);

    // The data lie set by set, each set's IFO, objects and BUP in turn, the DVD-Video part behind.
    const std::vector<std::string> dataOrder = {
        "AUDIO_TS/AUDIO_PP.IFO", "AUDIO_TS/AUDIO_TS.IFO", "AUDIO_TS/AUDIO_TS.VOB", "AUDIO_TS/AUDIO_TS.BUP",
        "AUDIO_TS/AUDIO_SV.IFO", "AUDIO_TS/AUDIO_SV.VOB", "AUDIO_TS/AUDIO_SV.BUP", "AUDIO_TS/ATS_01_0.IFO",
        "AUDIO_TS/ATS_01_1.AOB", "AUDIO_TS/ATS_01_0.BUP", "AUDIO_TS/ATS_02_0.IFO", "AUDIO_TS/ATS_02_1.AOB",
        "AUDIO_TS/ATS_02_0.BUP", "AUDIO_TS/ATS_03_0.IFO", "AUDIO_TS/ATS_03_0.BUP", "VIDEO_TS/VIDEO_TS.IFO",
        "VIDEO_TS/VIDEO_TS.BUP", "VIDEO_TS/VTS_01_0.IFO", "VIDEO_TS/VTS_01_1.VOB", "VIDEO_TS/VTS_01_0.BUP"};
    uint32_t previous = 0;
    for (const std::string& name : dataOrder) {
        ASSERT_EQ(at.count(name), 1u) << name << listing;
        EXPECT_GT(at.at(name), previous) << name << listing;
        previous = at.at(name);
    }
    // The directories list their files in the same order, VIDEO_TS first.
    const std::string contents = Shell("7zz l -tudf -ba -slt " + Quote(image) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << contents;
    std::vector<std::string> listed;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Path = ", 0) == 0 && line.find('/') != std::string::npos)
            listed.push_back(line.substr(7));
    }
    std::vector<std::string> directoryOrder(dataOrder.begin() + 15, dataOrder.end());
    directoryOrder.insert(directoryOrder.end(), dataOrder.begin(), dataOrder.begin() + 15);
    EXPECT_EQ(listed, directoryOrder) << contents;

    // Every file as its source has it, but for the sector fields, which name where the files lie.
    const std::string extracted = scratch.File("x");
    const std::string out = Shell("7zz x -tudf -y -o" + Quote(extracted) + " " + Quote(image) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    const std::string audio = scratch.path() + "/AUDIO_TS/";
    auto source = [&](const std::string& name) { return ReadWholeFile(audio + name); };
    auto got = [&](const std::string& name) { return ReadWholeFile(extracted + "/" + name); };
    auto sector = [&](const char* name) { return at.at(std::string("AUDIO_TS/") + name); };
    auto put = [](std::string* bytes, size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            (*bytes)[offset + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    const uint32_t amg = sector("AUDIO_TS.IFO");
    std::string manager = source("AUDIO_TS.IFO");
    put(&manager, 12, sector("AUDIO_TS.BUP") + 2 - amg);
    put(&manager, 48, sector("AUDIO_SV.IFO") - amg);
    put(&manager, 192, sector("AUDIO_TS.VOB") - amg);
    const uint32_t first[3] = {sector("ATS_01_0.IFO"), sector("ATS_02_0.IFO"), at.at("VIDEO_TS/VTS_01_0.IFO")};
    const uint32_t second[3] = {sector("ATS_01_0.IFO"), sector("ATS_02_0.IFO"), sector("ATS_03_0.IFO")};
    for (size_t i = 0; i < 3; ++i) {
        put(&manager, 2048 + 4 + 14 * i + 10, first[i] - amg);
        put(&manager, 2 * 2048 + 4 + 14 * i + 10, second[i] - amg);
    }
    EXPECT_TRUE(got("AUDIO_TS/AUDIO_TS.IFO") == manager);
    EXPECT_TRUE(got("AUDIO_TS/AUDIO_TS.BUP") == manager);

    std::string still = source("AUDIO_SV.IFO");
    put(&still, 16, sector("AUDIO_SV.VOB") - sector("AUDIO_SV.IFO"));
    EXPECT_TRUE(got("AUDIO_TS/AUDIO_SV.IFO") == still);
    EXPECT_TRUE(got("AUDIO_TS/AUDIO_SV.BUP") == still);

    for (const char* set : {"ATS_01", "ATS_02"}) {
        SCOPED_TRACE(set);
        const std::string ifo = std::string(set) + "_0.IFO";
        std::string titleSet = source(ifo);
        put(&titleSet, 12, sector((std::string(set) + "_0.BUP").c_str()) - sector(ifo.c_str()));
        put(&titleSet, 192, 0);
        put(&titleSet, 196, sector((std::string(set) + "_1.AOB").c_str()) - sector(ifo.c_str()));
        EXPECT_TRUE(got("AUDIO_TS/" + ifo) == titleSet);
        EXPECT_TRUE(got("AUDIO_TS/" + std::string(set) + "_0.BUP") == titleSet);
        EXPECT_TRUE(got("AUDIO_TS/" + std::string(set) + "_1.AOB") == source(std::string(set) + "_1.AOB"));
    }
    // Set 3 without objects plays those of video title set 1.
    std::string paired = source("ATS_03_0.IFO");
    put(&paired, 12, sector("ATS_03_0.BUP") - sector("ATS_03_0.IFO"));
    put(&paired, 192, at.at("VIDEO_TS/VTS_01_0.IFO") - amg);
    put(&paired, 196, at.at("VIDEO_TS/VTS_01_1.VOB") - at.at("VIDEO_TS/VTS_01_0.IFO"));
    EXPECT_TRUE(got("AUDIO_TS/ATS_03_0.IFO") == paired);

    // The simple audio manager: eight copies of its first 16 KiB, whose play
    // items name the audio title sets with objects where they lie.
    std::string block = source("AUDIO_PP.IFO").substr(0, 16384);
    block.replace(12, std::string::npos, std::string(16384 - 12, '\0'));
    block[13] = 2;
    const char* sets[2][3] = {{"ATS_01_0.IFO", "ATS_01_1.AOB", "5"}, {"ATS_02_0.IFO", "ATS_02_1.AOB", "4"}};
    for (uint32_t i = 0; i < 2; ++i) {
        const size_t item = 16 + 16 * i;
        block[item] = static_cast<char>(i + 1);
        block[item + 1] = 1;
        put(&block, item + 4, sector(sets[i][0]));
        put(&block, item + 8, sector(sets[i][1]));
        put(&block, item + 12, sector(sets[i][1]) + static_cast<uint32_t>(atoi(sets[i][2])) - 1);
    }
    std::string simple;
    for (int copy = 0; copy < 8; ++copy)
        simple += block;
    EXPECT_TRUE(got("AUDIO_TS/AUDIO_PP.IFO") == simple);
    EXPECT_TRUE(got("VIDEO_TS/VTS_01_1.VOB") == ReadWholeFile(video + "VTS_01_1.VOB"));
}

}  // namespace
