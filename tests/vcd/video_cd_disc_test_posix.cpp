// Video CDs authored through the public interface from streams the encoders
// make, recorded onto the image recorder and written out as BIN/CUE: what the
// Video CD readers and the CD reader see, and that every title track carries
// its source's packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "still_maker.h"

namespace {

// Opens a recorded image through the image recorder's drive entry. A failed open is noted as a
// test failure, but the device is returned all the same.
std::unique_ptr<VirtDev> OpenImage(const std::string& image) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    auto dev = std::unique_ptr<VirtDev>(new VirtDev(nullptr, image.c_str(), &entry));
    DevStatus status = 0;
    EXPECT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
    return dev;
}

mxFile FileRecord(const std::string& path) {
    mxFile file;
    // Clearing the record also ends the name: strncpy below copies at most one byte less than the
    // field holds, and a longer path would be cut there.
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    strncpy(file.Name, path.c_str(), sizeof file.Name - 1);
    return file;
}

// What a test wants on its disc. Record works through it in the order of titles with their
// entries, menus, and texts.
struct DiscSpec {
    uint32_t format;
    const char* label;
    std::vector<std::string> titles;
    // In ticks of 90 kHz, so 45000 is half a second. The list may be shorter than `titles`, and a
    // title with an empty list gets no call to define entries.
    std::vector<std::vector<uint32_t>> entries;   // offsets per title
    // Number 0 is a menu of the disc, and a higher number belongs to that title, counted from 1. A
    // number may occur twice.
    std::vector<std::pair<uint32_t, std::string>> menus;   // menu number, still
    // Index 0 sets the text of the disc, a higher one that of the title with this number.
    std::vector<std::pair<uint32_t, std::string>> texts;   // CONTENT.PLV: index, text
};

// Carries a disc from encoder to reader: Stream encodes the titles, RecordBinCue records them
// through Record and writes the image out as BIN/CUE, and CheckTracks and PlaySequence read that
// back with vcdxrip. All files live in one scratch folder per test.
class VideoCdDisc : public testing::Test {
protected:
    void SetUp() override {
        // Looked for before anything is encoded, since each test needs most of these tools.
        for (const char* tool : {"ffmpeg", "ffprobe", "mpeg2enc", "vcd-info", "cd-info", "vcdxrip"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }
    std::string Stream(const std::string& name, const std::string& target, double seconds, int tone) {
        const std::string path = dir_.File(name);
        int code = -1;
        // The picture always goes in as 352x288 at 25 Hz; the -target option makes ffmpeg choose
        // the size, rate and multiplexing of the disc format.
        const std::string out = Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                                      "sine=frequency=" + std::to_string(tone) + ":sample_rate=44100 -ac 2 -t " +
                                      std::to_string(seconds) + " -target " + target + " " + Quote(path), &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    // Authors and records the disc; "" or what failed.
    std::string Record(const DiscSpec& spec, const std::string& image) {
        mxVolOptions options;
        // Cleared first, so that the fields not set below are zero.
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = spec.format;
        options.Group.Vcd.VolumeSetSize = 1;
        options.Group.Vcd.VolumeSetSequence = 1;
        strcpy(options.Group.Vcd.VolumeId, spec.label);
        // A recognisable start value: a call that fails without setting a status is reported with
        // 99.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        std::string failure;
        // Titles count from 1 in the interface and from 0 here. The loop ends at the first
        // failure, so `failure` names the step that broke first.
        for (size_t t = 0; t < spec.titles.size() && failure.empty(); ++t) {
            const mxFile file = FileRecord(spec.titles[t]);
            if (MxVolTitleAddFile(nullptr, &status, volume, static_cast<uint32_t>(t + 1), &file) == nullptr)
                failure = "MxVolTitleAddFile " + std::to_string(status);
            else if (t < spec.entries.size() && !spec.entries[t].empty() &&
                     !MxVolTitleDefineEntries(nullptr, &status, volume, static_cast<uint32_t>(t + 1),
                                              spec.entries[t].data(), static_cast<uint32_t>(spec.entries[t].size())))
                failure = "MxVolTitleDefineEntries " + std::to_string(status);
        }
        // A menu numbered for a title refers to one that has been added, so the menus come after
        // the titles.
        for (const auto& menu : spec.menus) {
            if (!failure.empty())
                break;
            const mxFile file = FileRecord(menu.second);
            if (MxVolMenuAddFile(nullptr, &status, volume, menu.first, &file) == nullptr)
                failure = "MxVolMenuAddFile " + std::to_string(status);
        }
        for (const auto& text : spec.texts) {
            if (!failure.empty())
                break;
            // The disc's text is a volume attribute, a title's a title attribute.
            mxAttribute attribute = {sizeof attribute, 1000000, text.second.c_str()};
            const MXBOOL set = text.first == 0 ? MxVolSetVolAttribute(nullptr, &status, volume, &attribute)
                                               : MxVolSetTitleAttribute(nullptr, &status, volume, text.first, &attribute);
            if (!set)
                failure = "set CONTENT.PLV text " + std::to_string(status);
        }
        // Stays null until all authoring calls have succeeded, so a refused title, menu or text
        // leaves no image behind.
        MXDEVHANDLE device = nullptr;
        if (failure.empty()) {
            mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
            device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
            if (device == nullptr)
                failure = "image " + std::to_string(status);
        }
        // Each step runs only if nothing has failed before it, which also keeps a null device from
        // being mounted.
        if (failure.empty() && !MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        if (failure.empty() && !MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        // Reached after every failure past the creation of the volume. It reuses `status`, which
        // is why each message above is put together at once. The volume goes before the device it
        // is mounted on.
        MxVolDestroy(nullptr, &status, volume);
        // The device is closed whenever it exists, because the call stands before the test of
        // `failure`; an error in closing is reported only if nothing failed earlier.
        if (device != nullptr && !MxDevClose(nullptr, &status, device) && failure.empty())
            failure = "MxDevClose " + std::to_string(status);
        return failure;
    }

    // Records the disc and writes it out as BIN/CUE; the CUE's path.
    std::string RecordBinCue(const DiscSpec& spec, const std::string& name) {
        const std::string image = dir_.File(name + ".img");
        const std::string failure = Record(spec, image);
        EXPECT_EQ(failure, "");
        // Callers have to check for the empty path before they hand it to a reader.
        if (!failure.empty())
            return "";
        // Record has closed its device by now, so the image is read through a fresh one.
        auto dev = OpenImage(image);
        const std::string cue = dir_.File(name + ".cue");
        EXPECT_TRUE(WriteBinCue(dev.get(), dir_.File(name + ".bin"), cue));
        return cue;
    }

    // Every title track, cut from the BIN by vcdxrip's reading, carries the
    // packets of its source and decodes without error.
    void CheckTracks(const std::string& cue, const std::vector<std::string>& sources) {
        // The counter gives each call its own folder, so no track of an earlier rip can be taken
        // for one of this disc.
        const std::string rip = dir_.File("rip-" + std::to_string(++rips_));
        MakeFolder(rip);
        int code = -1;
        // vcdxrip puts its files into the current folder, hence the change of folder in front.
        const std::string out =
            Shell("cd " + Quote(rip) + " && vcdxrip -c " + Quote(cue) + " --nofiles --nosegments -o rip.xml", &code);
        ASSERT_EQ(code, 0) << out;
        for (size_t t = 0; t < sources.size(); ++t) {
            char name[32];
            // The names count from 01 with two digits, so sources[0] is compared with avseq01.mpg.
            snprintf(name, sizeof name, "/avseq%2.2zu.mpg", t + 1);
            const std::string track = rip + name;
            // Ends only this method; the calling test carries on.
            ASSERT_TRUE(PathExists(track)) << out;
            const std::string packets = "ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv ";
            // The listings hold stream, time stamps, size and flags of each packet. Equal text
            // means that no packet was lost, added, resized or given another time on its way
            // through the disc.
            EXPECT_EQ(Shell(packets + Quote(track)), Shell(packets + Quote(sources[t]))) << name;
            // Decodes the whole track and discards the result. At this log level ffmpeg prints
            // errors only, so the output has to be empty.
            EXPECT_EQ(Shell("ffmpeg -v error -i " + Quote(track) + " -f null -", &code), "") << name;
            EXPECT_EQ(code, 0);
        }
    }

    // The play sequence as vcdxrip reads it: the lines naming descriptors and their links.
    std::vector<std::string> PlaySequence(const std::string& cue) {
        // Shares the counter with CheckTracks, so each call writes an XML file of its own.
        const std::string xml = dir_.File("pbc-" + std::to_string(++rips_) + ".xml");
        int code = -1;
        const std::string out = Shell("cd " + Quote(dir_.path()) + " && vcdxrip --norip -c " + Quote(cue) + " -o " +
                                      Quote(xml), &code);
        EXPECT_EQ(code, 0) << out;
        std::vector<std::string> lines;
        const std::string text = ReadWholeFile(xml);
        // If there is no <pbc> element, the position is npos, the loop does not run and the list
        // comes back empty.
        size_t at = text.find("<pbc>");
        const size_t end = text.find("</pbc>");
        while (at != std::string::npos && at < end) {
            const size_t next = text.find('\n', at);
            std::string line = text.substr(at, next - at);
            // Takes off the indentation, so that the comparison below can be made from the first
            // character.
            line.erase(0, line.find_first_not_of(' '));
            // The space behind "<select " keeps it from matching "<selection id", so no line is
            // added twice. Lines that begin with none of these are dropped.
            for (const char* kind : {"<selection id", "<playlist id", "<endlist id", "<select ", "<return ",
                                     "<play-item "}) {
                if (line.compare(0, strlen(kind), kind) == 0)
                    lines.push_back(line);
            }
            // The last line may have no newline; npos then ends the loop, where npos + 1 would
            // wrap to 0 and start over.
            at = next == std::string::npos ? next : next + 1;
        }
        return lines;
    }

    ScratchDir dir_;
    // Number of the last rip folder or XML file, counted up before use.
    int rips_ = 0;
};

TEST_F(VideoCdDisc, VideoCd20WithThreeTitlesEntriesAndAMenu) {
    DiscSpec spec;
    spec.format = MXVOL_VCD20;
    spec.label = "THREE_TITLES";
    spec.titles = {Stream("a.mpg", "pal-vcd", 2, 440), Stream("b.mpg", "pal-vcd", 1, 660),
                   Stream("c.mpg", "pal-vcd", 1.5, 880)};
    // With access units every 0.6 s, title 1 keeps the units at 0 and 0.6 s, since 0 and 0.5 s
    // fall into the same one. Title 3 has 0 and, for 60000 ticks or 0.67 s, again 0.6 s. With the
    // start of title 2 that makes 2 + 1 + 2 = 5 entries.
    spec.entries = {{0, 45000, 90000}, {}, {0, 60000}};
    const std::string still = MakeVcdStill(dir_, "menu.m1v", false);
    // The same still twice for the disc gives two segments and two selections, not one shared.
    spec.menus = {{0, still}, {0, still}};
    // One text comes without a line end and one with it; the file compared at the end of the test
    // must have exactly one after each.
    spec.texts = {{0, "Title=Three titles"}, {2, "Name=second\r\n"}};
    const std::string cue = RecordBinCue(spec, "vcd20");
    ASSERT_FALSE(cue.empty());
    int code = -1;
    // Two selections, three playlists and the end list make 6 list numbers. In units of 8 bytes a
    // selection of three choices takes 32 bytes, a playlist of one item 16 and the end list 8, so
    // the play sequence has 2 * 32 + 3 * 16 + 8 = 120 bytes.
    const std::string info = Shell("vcd-info --no-banner -c " + Quote(cue) + " --show-info-all --show-entries-all "
                                   "--show-lot --show-psd --show-pvd-all --show-tracks --show-format --show-filesystem", &code);
    EXPECT_EQ(code, 0) << info;
    // Entries at the access units at or before 0, 0.5 s and 1 s of title 1
    // (GOPs of 0.6 s: two distinct), title 2's start, and 0 and 0.67 s of title 3.
    for (const char* expected :
         {"VCD 2.0 detected", "ID: `VIDEO_CD'", "album id: `THREE_TITLES'", "entries: 5", "psd size: 120",
          "maximum lid: 6", "number of segments: 2", "first segment addr: 00:05:00", "CD-RTOS CD-BRIDGE",
          "ENTRY[02]: track#  2", "  4: 00:", "ofs[2]: LID[4]", "end list descriptor"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    const std::string cd = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue), &code);
    EXPECT_NE(cd.find("XA"), std::string::npos) << cd;
    EXPECT_NE(cd.find("leadout"), std::string::npos) << cd;
    CheckTracks(cue, spec.titles);
    // Entries are numbered through the whole disc from 0. Title 1 has 0 and 1, title 2 has 2, and
    // title 3 has 3 and 4, so the playlists start at 0, 2 and 3. Both selections offer all three
    // titles, and the playlists return to the first selection.
    const std::vector<std::string> expected = {
        "<selection id=\"selection-01\">", "<return ref=\"end-1\"/>", "<play-item ref=\"segment-0000\"/>",
        "<select ref=\"playlist-01\"/>", "<select ref=\"playlist-02\"/>", "<select ref=\"playlist-03\"/>",
        "<playlist id=\"playlist-01\">", "<return ref=\"selection-01\"/>", "<play-item ref=\"entry-000\"/>",
        "<playlist id=\"playlist-02\">", "<return ref=\"selection-01\"/>", "<play-item ref=\"entry-002\"/>",
        "<playlist id=\"playlist-03\">", "<return ref=\"selection-01\"/>", "<play-item ref=\"entry-003\"/>",
        "<selection id=\"selection-02\">", "<return ref=\"end-1\"/>", "<play-item ref=\"segment-0001\"/>",
        "<select ref=\"playlist-01\"/>", "<select ref=\"playlist-02\"/>", "<select ref=\"playlist-03\"/>",
        "<endlist id=\"end-1\"/>"};
    EXPECT_EQ(PlaySequence(cue), expected);
    // CONTENT.PLV, as vcdxrip extracts the files of track 1 that are not the disc's own (it names them
    // with a leading "_").
    const std::string files = dir_.File("files");
    // An own folder keeps the listing below free of the test's other files.
    MakeFolder(files);
    Shell("cd " + Quote(files) + " && vcdxrip -c " + Quote(cue) + " --nosequences --nosegments -o files.xml", &code);
    EXPECT_EQ(code, 0);
    const std::vector<std::string> extracted = FolderEntries(files);
    // Has to hold before the file is read; on failure the folder's contents and the XML are
    // printed.
    ASSERT_NE(std::find(extracted.begin(), extracted.end(), "_content.plv"), extracted.end())
        << testing::PrintToString(extracted) << ReadWholeFile(files + "/files.xml");
    // Title 1 and title 3 have no text but still get their section with the path.
    EXPECT_EQ(ReadWholeFile(files + "/_content.plv"),
              "[DISK]\r\nTitle=Three titles\r\n[Track_1]\r\nPath=?:\\MPEGAV\\AVSEQ01.DAT\r\n"
              "\r\n[Track_2]\r\nName=second\r\nPath=?:\\MPEGAV\\AVSEQ02.DAT\r\n"
              "\r\n[Track_3]\r\nPath=?:\\MPEGAV\\AVSEQ03.DAT\r\n");
}

// A menu of title 1 and no root menu: the disc's first selection leads to it.
TEST_F(VideoCdDisc, ATitleMenuWithoutRootMenuIsReachable) {
    DiscSpec spec;
    spec.format = MXVOL_VCD20;
    spec.label = "TITLE_MENU";
    spec.titles = {Stream("a.mpg", "pal-vcd", 2, 440), Stream("b.mpg", "pal-vcd", 1, 660)};
    // Only title 1 has a list; title 2 lies beyond the end of `entries` and keeps just its start.
    spec.entries = {{0, 60000}};
    spec.menus = {{1, MakeVcdStill(dir_, "menu.m1v", false)}};
    const std::string cue = RecordBinCue(spec, "titlemenu");
    ASSERT_FALSE(cue.empty());
    // Playlists are not numbered by title: playlist-01 plays title 2, offered by the first
    // selection, while playlist-02 and playlist-03 play the two entries of title 1, offered by its
    // menu.
    const std::vector<std::string> sequence = PlaySequence(cue);
    ASSERT_GE(sequence.size(), 3u);
    EXPECT_EQ(sequence[0], "<selection id=\"selection-01\">");
    EXPECT_EQ(sequence[1], "<return ref=\"end-1\"/>");
    EXPECT_EQ(sequence[2], "<select ref=\"selection-02\"/>") << "the title menu";
    EXPECT_EQ(sequence[3], "<select ref=\"playlist-01\"/>") << "title 2, which has no menu";
    // The title menu selects both entries of title 1 and returns to the first selection.
    const auto menu = std::find(sequence.begin(), sequence.end(), "<selection id=\"selection-02\">");
    // The lines behind the iterator are read next, so the menu must have been found.
    ASSERT_NE(menu, sequence.end());
    EXPECT_EQ(*(menu + 1), "<return ref=\"selection-01\"/>");
    EXPECT_EQ(*(menu + 2), "<play-item ref=\"segment-0000\"/>");
    EXPECT_EQ(*(menu + 3), "<select ref=\"playlist-02\"/>");
    EXPECT_EQ(*(menu + 4), "<select ref=\"playlist-03\"/>");
}

TEST_F(VideoCdDisc, SuperVideoCdWithTwoTitles) {
    DiscSpec spec;
    spec.format = MXVOL_SVCD;
    spec.label = "TWO_TITLES";
    // No entries are defined, so each title has only its start: two entries, the second of them
    // for title 2.
    spec.titles = {Stream("a.mpg", "pal-svcd", 1.5, 440), Stream("b.mpg", "pal-svcd", 1, 660)};
    const std::string cue = RecordBinCue(spec, "svcd");
    ASSERT_FALSE(cue.empty());
    int code = -1;
    const std::string info = Shell("vcd-info --no-banner -c " + Quote(cue) + " --show-format --show-info-all "
                                   "--show-entries-all --show-search --show-tracks --show-pvd-all", &code);
    EXPECT_EQ(code, 0) << info;
    for (const char* expected : {"SVCD detected", "ID: `SUPERVCD'", "album id: `TWO_TITLES'", "entries: 2",
                                 "offset multiplier: 0x08", "ENTRY[01]: track#  2", "SEARCH", "  3: 00:"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    // Must be missing here, while the Video CD 2.0 test above requires the same text.
    EXPECT_EQ(info.find("CD-RTOS CD-BRIDGE"), std::string::npos) << "no bridge disc";
    const std::string cd = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue), &code);
    EXPECT_NE(cd.find("leadout"), std::string::npos) << cd;
    CheckTracks(cue, spec.titles);
}

TEST_F(VideoCdDisc, VideoCd11WithOneTitle) {
    DiscSpec spec;
    spec.format = MXVOL_VCD11;
    spec.label = "OLD_DISC";
    // The one disc here with an NTSC title. Without menus there is no play sequence, so its size
    // is reported as 0, and the title's start is the only entry.
    spec.titles = {Stream("a.mpg", "ntsc-vcd", 1, 440)};
    const std::string cue = RecordBinCue(spec, "vcd11");
    ASSERT_FALSE(cue.empty());
    int code = -1;
    const std::string info = Shell("vcd-info --no-banner -c " + Quote(cue) + " --show-format --show-info-all "
                                   "--show-entries-all --show-tracks", &code);
    EXPECT_EQ(code, 0) << info;
    for (const char* expected : {"VCD 1.1 detected", "ID: `VIDEO_CD'", "version: 0x01", "system profile tag: 0x01",
                                 "psd size: 0", "entries: 1"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    CheckTracks(cue, spec.titles);
}

}  // namespace
