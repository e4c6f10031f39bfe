// Raw DVD-Video volumes recorded from finished VIDEO_TS folders (one this
// library authors, one dvdauthor makes) onto image recorders, read back by
// libdvdread, lsdvd and 7zz; edited in place on a DVD+RW; HD DVD folders in
// the order players expect, read by udfinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "dvd/dvd_authoring.h"
#include "dvd/video_ts_folder.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Takes the directory from the path the compiler was given for this source. Reader builds its C
// programs from there, so the source tree must still be reachable under that path when the tests
// run.
std::string SourceFolder() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

// UDF stores its numbers with the low byte first. The top byte is widened to unsigned before the
// shift, because a set bit 7 would otherwise be shifted into the sign of an int.
uint32_t Little32(const uint8_t* b) {
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

// IFO fields are stored with the high byte first. A read past the end gives 0xFFFFFFFF, which
// makes a comparison with a real sector fail instead of touching memory behind the string.
uint32_t BigWord(const std::string& bytes, size_t at) {
    if (at + 4 > bytes.size())
        return 0xFFFFFFFFu;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The structure is zeroed first, so fields not set here are 0. The name is cut to fit its array.
// It may also be empty, when the type is the number of a file already recorded on the disc.
mxFile Record(uint32_t type, const std::string& path) {
    mxFile file;
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    file.FileType = type;
    snprintf(file.Name, sizeof file.Name, "%s", path.c_str());
    return file;
}

// The records of each set of a VIDEO_TS folder: 0 the manager, n title set n.
std::vector<std::vector<mxFile>> SetsOfFolder(const std::string& folder) {
    // Two digits in a file name allow title sets up to 99, so 100 places cover every index the
    // loop can form. Sets without files stay empty, and AddSets passes over them.
    std::vector<std::vector<mxFile>> sets(100);
    // Records keep the order of FolderEntries, which is thus the order of a set's VOB parts. BUP
    // files get no record.
    for (const std::string& name : FolderEntries(folder)) {
        const std::string path = folder + "/" + name;
        if (name == "VIDEO_TS.IFO")
            sets[0].push_back(Record(10000, path));
        else if (name == "VIDEO_TS.VOB")
            sets[0].push_back(Record(10001, path));
        else if (name.size() == 12 && name.compare(0, 4, "VTS_") == 0) {
            // In VTS_01_1.VOB the set number is at characters 4 and 5, the part at 7 and the
            // extension from 9. Part 0 of the VOBs is the menu and takes a type of its own.
            const uint32_t n = static_cast<uint32_t>(std::stoul(name.substr(4, 2)));
            const char part = name[7];
            const std::string kind = name.substr(9);
            if (kind == "IFO")
                sets[n].push_back(Record(10100, path));
            else if (kind == "VOB")
                sets[n].push_back(Record(part == '0' ? 10101 : 10102, path));
        }
    }
    return sets;
}

// The extent and size of a file of `isoinfo -l`.
struct Extent {
    // Sector 0 means that the file wasn't found, so tests check for it before relying on the
    // extent.
    uint32_t sector = 0;
    uint64_t size = 0;
};

// Finds a file by the text that closes its sector column and precedes its name, then works
// backwards: the sector stands after the nearest bracket, the size further left on the same line.
// The first match counts, so the name should be unique on the disc.
Extent ExtentOf(const std::string& listing, const std::string& name) {
    Extent extent;
    const size_t at = listing.find("]  " + name + ";1");
    if (at == std::string::npos)
        return extent;
    const size_t open = listing.rfind('[', at);
    const size_t line = listing.rfind('\n', open);
    extent.sector = static_cast<uint32_t>(std::stoul(listing.substr(open + 1)));
    // The size is the number before the date.
    const std::string head = listing.substr(line + 1, open - line - 1);
    // The search for a month's initial starts at column 20, behind the permissions. In "12288 Jan
    // 1" it stops at the J, the last digit before it is the 8, and the run of digits back to the
    // blank gives 12288.
    size_t end = head.find_last_of("0123456789", head.find_first_of("JFMASOND", 20));
    size_t begin = head.find_last_not_of("0123456789", end);
    extent.size = std::stoull(head.substr(begin + 1, end - begin));
    return extent;
}

class RawDvdVolume : public ::testing::Test {
 protected:
    // Runs before each test. The compiler is on the list because the libdvdread check program is
    // built during the test.
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "lsdvd", "7zz", "isoinfo", "udfinfo", "dvdauthor", "cc"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }

    // Encodes a PAL test picture with a stereo tone. Closed groups of 12 frames and a scene-change
    // threshold out of reach keep the groups at a regular 0.48 s. The path is returned even when
    // ffmpeg fails; the failure is recorded with its output.
    std::string Stream(const std::string& name, int seconds) {
        const std::string path = scratch_.File(name);
        int code = -1;
        const std::string out =
            Shell("ffmpeg -v error -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                      std::to_string(seconds) + " -ac 2 -g 12 -flags +cgop -sc_threshold 1000000000 -target pal-dvd -y " +
                      Quote(path) + " 2>&1",
                  &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    // Compiles a reader on first use and returns the same program afterwards. The scratch
    // directory belongs to the fixture, so each test that needs the reader builds it once.
    std::string Reader(const char* name, const char* library) {
        const std::string program = scratch_.File(name);
        if (PathExists(program))
            return program;
        // Starting from -1 keeps a command that never ran from passing for a success.
        int code = -1;
        const std::string out = Shell("cc -O1 -o " + Quote(program) + " " + Quote(SourceFolder() + "/readers/" + name + ".c") +
                                      " " + library + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return program;
    }

    // A VIDEO_TS folder this library authors: two title sets, chapters in the first.
    std::string LibraryFolder() {
        const std::string first = Stream("first.mpg", 3);
        const std::string second = Stream("second.mpg", 2);
        DvdAuthoring disc;
        EXPECT_EQ(disc.TitleAddFile(1, first.c_str()), kSuccess);
        // Times on the 90 kHz clock: chapters at 0, 1 and 2 s of a stream of 3 s.
        const uint32_t entries[3] = {0, 90000, 2 * 90000};
        EXPECT_EQ(disc.TitleDefineEntries(1, entries, 3), kSuccess);
        EXPECT_EQ(disc.TitleAddFile(2, second.c_str()), kSuccess);
        const std::string root = scratch_.File("authored");
        MakeFolder(root);
        std::string why;
        EXPECT_TRUE(WriteVideoTsFolder(&disc, root, &why)) << why;
        return root + "/VIDEO_TS";
    }

    // A folder of this library with one title set per stream length.
    std::string FolderOf(const std::string& name, const std::vector<int>& seconds) {
        // Stream i becomes title set i + 1. Both the folder and the streams are named after the
        // given name, so a test that makes two folders has to name them differently.
        DvdAuthoring disc;
        for (size_t i = 0; i < seconds.size(); ++i) {
            const std::string stream = Stream(name + std::to_string(i) + ".mpg", seconds[i]);
            EXPECT_EQ(disc.TitleAddFile(static_cast<uint32_t>(i + 1), stream.c_str()), kSuccess);
        }
        const std::string root = scratch_.File(name);
        MakeFolder(root);
        std::string why;
        EXPECT_TRUE(WriteVideoTsFolder(&disc, root, &why)) << why;
        return root + "/VIDEO_TS";
    }

    // A VIDEO_TS folder dvdauthor makes of one stream.
    std::string DvdauthorFolder() {
        const std::string stream = Stream("dvdauthor.mpg", 2);
        const std::string root = scratch_.File("dvdauthor");
        int code = -1;
        // The two runs must stay in this order: the first makes the title set, and the second,
        // with -T, writes the manager from the title sets it finds in the folder.
        std::string out = Shell("VIDEO_FORMAT=PAL dvdauthor -o " + Quote(root) + " -t " + Quote(stream) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        out = Shell("VIDEO_FORMAT=PAL dvdauthor -o " + Quote(root) + " -T 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return root + "/VIDEO_TS";
    }

    // Format 6 makes a volume for a new recording and 9 one for editing a disc that exists. The
    // caller owns the handle and has to destroy it.
    MXVOLHANDLE NewVolume(uint32_t type, uint32_t w1 = 0) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = type;
        options.Group.Dvd.VolumeSetSize = 1;
        options.Group.Dvd.VolumeSetSequence = 1;
        strcpy(options.Group.Dvd.VolumeId, "RAWDISC");
        options.Group.Dvd.Options[0] = w1;
        // A status that still reads 99 in a failure message was not set by the call.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_NE(volume, nullptr) << status;
        return volume;
    }

    // The position in the outer vector is the set number handed to the volume, with 0 for the
    // manager.
    void AddSets(MXVOLHANDLE volume, const std::vector<std::vector<mxFile>>& sets) {
        for (uint32_t n = 0; n < sets.size(); ++n) {
            if (sets[n].empty())
                continue;
            uint32_t status = 99;
            EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, n, static_cast<uint32_t>(sets[n].size()),
                                             sets[n].data()))
                << "set " << n << ": " << status;
        }
    }

    // Records the volume onto a new image of the medium; the flat image of its sectors.
    std::string RecordOnto(MXVOLHANDLE volume, uint32_t medium, uint32_t capacity, const std::string& name) {
        // Mounts, writes and closes in that order. The device must be closed before Flatten opens
        // the same image file through a drive of its own. The volume stays with the caller, who
        // destroys it afterwards.
        const std::string recorder = scratch_.File(name + ".img");
        mxImageOptions options = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, capacity};
        uint32_t status = 99;
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, recorder.c_str(), &options);
        EXPECT_NE(device, nullptr) << status;
        EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
        EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
        return Flatten(recorder, name);
    }

    // The outside readers expect plain sectors of 2048 bytes, so the recorder image is read
    // through the virtual drive and written out as a flat file.
    std::string Flatten(const std::string& recorder, const std::string& name) {
        DriveDescriptor entry;
        FillImageRecorderEntry(&entry);
        std::unique_ptr<VirtDev> dev(new VirtDev(nullptr, recorder.c_str(), &entry));
        DevStatus devStatus = 0;
        EXPECT_TRUE(dev->Open(nullptr, &devStatus)) << std::hex << devStatus;
        const std::string flat = scratch_.File(name + ".iso");
        EXPECT_TRUE(WriteFlatImage(dev.get(), flat));
        return flat;
    }

    // The counter gives each extraction a new directory, so files of an earlier image can't stand
    // in for ones missing from this one. The type is forced to UDF, which makes this a check of
    // that file system, while isoinfo covers ISO 9660.
    std::string Extract(const std::string& image) {
        const std::string out = scratch_.File("x" + std::to_string(++extracted_));
        int code = -1;
        const std::string said = Shell("7zz x -tudf -y -o" + Quote(out) + " " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << said;
        return out;
    }

    // What the reader found, without the library's own notes.
    static std::string Findings(const std::string& said) {
        std::string kept;
        size_t at = 0;
        while (at < said.size()) {
            size_t end = said.find('\n', at);
            // A last line without a line feed is still taken, and every kept line ends with one,
            // so both outputs compare alike.
            if (end == std::string::npos)
                end = said.size();
            const std::string line = said.substr(at, end - at);
            if (!line.empty() && line.compare(0, 10, "libdvdread") != 0 && line.compare(0, 2, "**") != 0)
                kept += line + "\n";
            at = end + 1;
        }
        return kept;
    }

    // The titles and chapters lsdvd lists (without the disc's name and path).
    std::string Titles(const std::string& where) {
        int code = -1;
        const std::string listing = Shell("lsdvd " + Quote(where) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << listing;
        std::string titles;
        size_t at = 0;
        while ((at = listing.find("Title: ", at)) != std::string::npos) {
            const size_t end = listing.find('\n', at);
            // The disc's own name also follows the text "Title: ", but RAWDISC starts with a
            // letter. Title lines go on with a number, and the digit tells them apart.
            if (isdigit(static_cast<unsigned char>(listing[at + 7])))
                titles += listing.substr(at, end - at) + "\n";
            at = end;
        }
        return titles;
    }

    // The recorded folder holds the source's files, the IFO fields corrected
    // to where the files lie and nothing else changed; the readers agree.
    void CheckRecording(const std::string& source, const std::string& image) {
        SCOPED_TRACE(source);
        int code = -1;
        const std::string reader = Reader("dvdread_check", "-ldvdread");
        // The readers want the directory that contains VIDEO_TS, hence the step up from the
        // source.
        const std::string before = Findings(Shell(Quote(reader) + " " + Quote(source + "/..") + " 2>&1", &code));
        const std::string after = Findings(Shell(Quote(reader) + " " + Quote(image) + " aligned 2>&1", &code));
        // Two empty reports would be equal too, so the reader must have found at least title set
        // 1.
        EXPECT_NE(after.find("vts 1 title"), std::string::npos) << after;
        EXPECT_EQ(after, before);
        EXPECT_EQ(Titles(image), Titles(source + "/.."));
        const std::string listing = Shell("isoinfo -l -i " + Quote(image) + " 2>&1", &code);
        const std::string out = Extract(image);
        for (const std::string& name : FolderEntries(source)) {
            SCOPED_TRACE(name);
            const std::string was = ReadWholeFile(source + "/" + name);
            const std::string now = ReadWholeFile(out + "/VIDEO_TS/" + name);
            ASSERT_EQ(now.size(), was.size());
            const bool ifo = name.size() > 4 && (name.substr(name.size() - 4) == ".IFO" || name.substr(name.size() - 4) == ".BUP");
            if (!ifo) {
                EXPECT_TRUE(now == was);
                continue;
            }
            const std::string base = name.substr(0, name.size() - 4);
            // A backup has to match the corrected IFO on the disc, not the one in the source
            // folder.
            EXPECT_EQ(now, ReadWholeFile(out + "/VIDEO_TS/" + base + ".IFO"));
            const Extent self = ExtentOf(listing, base + ".IFO");
            const Extent backup = ExtentOf(listing, base + ".BUP");
            ASSERT_NE(self.sector, 0u);
            // The last sector of the set, counted from its IFO. With the IFO at 300 and a BUP of
            // 12288 bytes at 900, the backup takes 6 sectors and the field holds 900 + 6 - 1 - 300
            // = 605.
            EXPECT_EQ(BigWord(now, 12), backup.sector + (backup.size + 2047) / 2048 - 1 - self.sector);
            // Beyond the corrected fields the bytes are the source's.
            std::string a = was;
            // The fields are blanked in both copies at the same places, so any other changed byte
            // still shows in the final comparison.
            std::string b = now;
            for (size_t at : {size_t{12}, size_t{192}, size_t{196}})
                for (size_t i = 0; i < 4; ++i)
                    a[at + i] = b[at + i] = 0;
            // The manager also holds the title table, whose sector is in the word at 196. Behind 8
            // bytes of header each title has 12 bytes, with its title set number in byte 6 and the
            // start of that set in bytes 8 to 11.
            if (base == "VIDEO_TS") {
                const size_t table = size_t{BigWord(was, 196)} * 2048;
                // The count fills the first two bytes of the table, which are the upper half of
                // the word.
                const uint32_t count = static_cast<uint32_t>(BigWord(was, table) >> 16);
                for (uint32_t i = 0; i < count; ++i) {
                    const size_t entry = table + 8 + 12 * i;
                    const std::string vts = "VTS_" + std::string(was[entry + 6] < 10 ? "0" : "") +
                                            std::to_string(static_cast<int>(was[entry + 6])) + "_0.IFO";
                    // Start sectors are relative to the manager's IFO, so both positions come from
                    // the listing and are subtracted.
                    EXPECT_EQ(BigWord(now, entry + 8), ExtentOf(listing, vts).sector - self.sector) << vts;
                    for (size_t k = 8; k < 12; ++k)
                        a[entry + k] = b[entry + k] = 0;
                }
            }
            EXPECT_TRUE(a == b);
        }
    }

    ScratchDir scratch_;
    int extracted_ = 0;
};

TEST_F(RawDvdVolume, FoldersOfThisLibraryAndOfDvdauthorRecordOntoDvdR) {
    // Both folders are made before the first recording begins, so a dvdauthor failure shows up
    // before any disc is written.
    for (const std::string& folder : {LibraryFolder(), DvdauthorFolder()}) {
        MXVOLHANDLE volume = NewVolume(6);
        AddSets(volume, SetsOfFolder(folder));
        // The two images get different names because CheckRecording extracts once per folder and
        // so raises the counter: raw0, then raw1.
        const std::string image = RecordOnto(volume, 5, 0xFFFFFFFFu, "raw" + std::to_string(extracted_));
        uint32_t status = 99;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        CheckRecording(folder, image);
    }
}

// On rewritable media the closing structures go to the end of the medium,
// so that the room behind the title sets stays free for title objects
// recorded directly later; on write-once media they follow the data. Either
// way the disc reads as the folder does.
TEST_F(RawDvdVolume, ClosingStructuresLeaveRoomOnRewritableMedia) {
    const std::string folder = FolderOf("room", {1});
    // Counted in sectors of 2048 bytes. A title of one second needs far less than half of them,
    // which leaves a wide gap between the data and the end of the medium.
    const uint32_t capacity = 40000;
    const struct {
        const char* name;
        uint32_t medium;
        bool room;
    } cases[] = {
        {"DVD+RW", 12, true},
        {"DVD-RW", 6, true},
        {"DVD-R", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MXVOLHANDLE volume = NewVolume(6);
        AddSets(volume, SetsOfFolder(folder));
        const std::string image = RecordOnto(volume, c.medium, capacity, std::string("room") + c.name);
        uint32_t status = 99;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        EXPECT_EQ(Titles(image), Titles(folder + "/.."));
        int code = -1;
        const std::string listing = Shell("isoinfo -l -i " + Quote(image) + " 2>&1", &code);
        const Extent last = ExtentOf(listing, "VTS_01_0.BUP");
        // Without this check a file missing from the listing would give a data end of 0, and the
        // comparison for rewritable media would pass for nothing.
        ASSERT_NE(last.sector, 0u) << listing;
        // The first sector behind the set's backup, which is the last file of the folder on the
        // disc.
        const uint64_t dataEnd = last.sector + (last.size + 2047) / 2048;
        const uint64_t imageSectors = ReadWholeFile(image).size() / 2048;
        // On rewritable media the image must reach beyond sector 40000 - 608 - 512 = 38880 while
        // the data ends before 20000. The room between them is what later recordings use.
        if (c.room) {
            // Only the closing structures lie in the last 608 + 512 sectors.
            EXPECT_GT(imageSectors, uint64_t{capacity} - 608 - 512);
            EXPECT_LT(dataEnd, uint64_t{capacity} / 2);
        } else {
            // On write-once media the image ends within 1024 sectors of the data, whatever the
            // capacity.
            EXPECT_LT(imageSectors, dataEnd + 1024);
        }
    }
}

// A raw disc on a DVD+RW edited in place: the manager and title set 2
// replaced, title set 3 deleted. The readers see the new structure, title
// set 1 stays where it was with the same bytes, and a volume mounting the
// disc again finds the sets that are recorded now.
TEST_F(RawDvdVolume, EditingReplacesAndDeletesTitleSetsOnDvdPlusRw) {
    // Both folders begin with a stream of 2 s. The second folder's manager therefore also suits
    // title set 1 of the first folder, which stays on the disc.
    const std::string first = FolderOf("first", {2, 1, 1});
    const std::string second = FolderOf("second", {2, 3});
    // The edit made by this process, and by a second one that mounts the disc
    // afresh: nothing of the first recording's volume may be needed.
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "edited in a second process" : "edited in this process");
        // Each pass records a disc of its own, so the second edit doesn't start from the result of
        // the first.
        const std::string recorder = scratch_.File(std::string("edit") + (apart ? "-apart" : "") + ".img");
        mxImageOptions image = {sizeof(mxImageOptions), 0, 12, 0xFFFFFFFFu, 70000};
        uint32_t status = 99;
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, recorder.c_str(), &image);
        ASSERT_NE(device, nullptr) << status;
        MXVOLHANDLE volume = NewVolume(6);
        AddSets(volume, SetsOfFolder(first));
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
        // Volume and device are gone before the edit begins, so what the edit knows of the disc
        // has to come from the medium.
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
        EXPECT_TRUE(MxDevClose(nullptr, &status, device));
        const std::string before = Flatten(recorder, apart ? "before-apart" : "before");
        EXPECT_EQ(Titles(before), "Title: 01, Length: 00:00:02.000 Chapters: 01, Cells: 01, Audio streams: 01, Subpictures: 00\n"
                                  "Title: 02, Length: 00:00:01.000 Chapters: 01, Cells: 01, Audio streams: 01, Subpictures: 00\n"
                                  "Title: 03, Length: 00:00:01.000 Chapters: 01, Cells: 01, Audio streams: 01, Subpictures: 00\n");

        const auto sets = SetsOfFolder(second);
        if (apart) {
            // A handle of 0 means that the tool didn't start. The exit code is awaited before the
            // image is read again.
            const intptr_t tool = StartTool({"raw-dvd-edit", recorder, second});
            ASSERT_NE(tool, 0);
            ASSERT_EQ(WaitTool(tool), 0);
        } else {
            device = MxDevOpenImage(nullptr, &status, recorder.c_str());
            ASSERT_NE(device, nullptr) << status;
            volume = NewVolume(9);
            ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
            {
                // Adding is refused for a number already on the disc; replacing is a call of its
                // own. The refusal must leave the volume usable, because the replacements below go
                // through the same handle.
                MessageCapture capture;
                EXPECT_FALSE(
                    MxVolTitleAddFileSet(nullptr, &status, volume, 2, static_cast<uint32_t>(sets[2].size()), sets[2].data()));
                EXPECT_TRUE(capture.Contains(1025, "Addressed title set already exists in volume"));
            }
            EXPECT_TRUE(
                MxVolTitleReplaceFileSet(nullptr, &status, volume, 0, static_cast<uint32_t>(sets[0].size()), sets[0].data()))
                << status;
            EXPECT_TRUE(
                MxVolTitleReplaceFileSet(nullptr, &status, volume, 2, static_cast<uint32_t>(sets[2].size()), sets[2].data()))
                << status;
            // The new manager lists two title sets, so the third has to go in the same write for
            // the two to agree.
            EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 3)) << status;
            EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
            EXPECT_TRUE(MxDevClose(nullptr, &status, device));
        }

        const std::string after = Flatten(recorder, apart ? "after-apart" : "after");
        EXPECT_EQ(Titles(after), "Title: 01, Length: 00:00:02.000 Chapters: 01, Cells: 01, Audio streams: 01, Subpictures: 00\n"
                                 "Title: 02, Length: 00:00:03.000 Chapters: 01, Cells: 01, Audio streams: 01, Subpictures: 00\n");
        int code = -1;
        // The second reader counts the sets and titles from the structures themselves, which would
        // show a manager that still names the deleted set.
        const std::string checked =
            Findings(Shell(Quote(Reader("dvdread_check", "-ldvdread")) + " " + Quote(after) + " aligned 2>&1", &code));
        EXPECT_EQ(code, 0) << checked;
        EXPECT_NE(checked.find("title sets 2 titles 2"), std::string::npos) << checked;
        const std::string listingBefore = Shell("isoinfo -l -i " + Quote(before) + " 2>&1", &code);
        const std::string listingAfter = Shell("isoinfo -l -i " + Quote(after) + " 2>&1", &code);
        EXPECT_EQ(listingAfter.find("VTS_03_"), std::string::npos) << listingAfter;
        const std::string imageBefore = ReadWholeFile(before);
        const std::string imageAfter = ReadWholeFile(after);
        // Title set 1 wasn't touched by the edit, so its files must keep both their sector and
        // their bytes. The bytes are compared in the flat images, without going through a file
        // system.
        for (const char* name : {"VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_01_0.BUP"}) {
            SCOPED_TRACE(name);
            const Extent was = ExtentOf(listingBefore, name);
            const Extent now = ExtentOf(listingAfter, name);
            ASSERT_NE(was.sector, 0u);
            EXPECT_EQ(now.sector, was.sector);
            EXPECT_EQ(now.size, was.size);
            EXPECT_TRUE(imageAfter.substr(size_t{now.sector} * 2048, now.size) ==
                        imageBefore.substr(size_t{was.sector} * 2048, was.size));
        }

        // Mounted again, the disc holds title sets 1 and 2 and room for a third.
        device = MxDevOpenImage(nullptr, &status, recorder.c_str());
        ASSERT_NE(device, nullptr) << status;
        volume = NewVolume(9);
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        // Set 2 is known from the disc alone, since this volume has added nothing itself. Number 3
        // is free again after the deletion.
        EXPECT_FALSE(MxVolTitleAddFileSet(nullptr, &status, volume, 2, static_cast<uint32_t>(sets[2].size()), sets[2].data()));
        const auto third = SetsOfFolder(first);
        EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, 3, static_cast<uint32_t>(third[3].size()), third[3].data()))
            << status;
        // Destroyed without being written: the additions test the volume's bookkeeping and leave
        // the disc alone.
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
        EXPECT_TRUE(MxDevClose(nullptr, &status, device));
    }
}

// Title set 2 of a raw disc on a DVD+RW made again from title objects
// recorded directly: the set's VOB is the recorded one, where it was
// recorded and never written again, and the readers see both sets.
TEST_F(RawDvdVolume, TitleObjectsRecordedDirectlyJoinTheirTitleSet) {
    // The streams are one second each, which keeps the VOB small enough to hold in memory and to
    // fit between the sets and the closing structures.
    const std::string folder = FolderOf("direct", {1, 1});
    const auto sets = SetsOfFolder(folder);
    const std::string recorder = scratch_.File("direct.img");
    mxImageOptions image = {sizeof(mxImageOptions), 0, 12, 0xFFFFFFFFu, 40000};
    uint32_t status = 99;
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, recorder.c_str(), &image);
    ASSERT_NE(device, nullptr) << status;
    MXVOLHANDLE volume = NewVolume(6);
    AddSets(volume, sets);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));

    device = MxDevOpenImage(nullptr, &status, recorder.c_str());
    ASSERT_NE(device, nullptr) << status;
    volume = NewVolume(9);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    // Takes the old set 2 out of the volume, so that a set with the same number can be added once
    // its VOB has been recorded.
    ASSERT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 2)) << status;
    const std::string ifo = ReadWholeFile(folder + "/VTS_02_0.IFO");
    const std::string vob = ReadWholeFile(folder + "/VTS_02_1.VOB");
    // Direct recording takes whole sectors, so a remainder would be lost in the divisions below.
    ASSERT_EQ(vob.size() % 2048, 0u);
    // Room for the set's IFO ahead of the objects and its backup behind.
    const mxDirectRecParam param = {sizeof(mxDirectRecParam), 10102, ifo.size(), ifo.size()};
    {
        // The attributes keep pointers to these two values, so both must live as long as the
        // attributes are used.
        const uint32_t off = 0;
        const uint32_t on = 1;
        const mxAttribute notEditing = {sizeof(mxAttribute), MXATTR_EDITING, &off};
        const mxAttribute editing = {sizeof(mxAttribute), MXATTR_EDITING, &on};
        const mxDirectRecParam data = {sizeof(mxDirectRecParam), MXDIRECTREC_DATA_FILE, 0, 0};
        // Asks for 1 GiB ahead of the objects, 524288 sectors on a medium of 40000, so the check
        // can't find room.
        const mxDirectRecParam huge = {sizeof(mxDirectRecParam), 10102, uint64_t{1} << 30, 0};
        // Each row differs from the accepted request in one respect: the title number, the editing
        // attribute, the file type or the room. The status alone can't tell the first four apart,
        // so the message is compared as well.
        const struct {
            const char* name;
            uint32_t title;
            const mxDirectRecParam* param;
            bool editing;
            uint32_t status;
            const char* message;
        } refusals[] = {
            {"title 0", 0, &param, true, MXRC_NOT_ALLOWED, "Illegal title number for direct a/v recording"},
            {"title 100", 100, &param, true, MXRC_NOT_ALLOWED, "Illegal title number for direct a/v recording"},
            {"not editing", 2, &param, false, MXRC_NOT_ALLOWED, "Volume is not prepared for editing"},
            {"data file", 2, &data, true, MXRC_NOT_ALLOWED, "File type not supported for direct a/v recording"},
            {"no room", 2, &huge, true, MXRC_BAD_STRUCTURE, "Illegal volume structure for direct a/v recording"},
        };
        for (const auto& c : refusals) {
            SCOPED_TRACE(c.name);
            // Set anew for each row, since the attribute stays on the volume and the third row
            // switches editing off.
            ASSERT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, c.editing ? &editing : &notEditing)) << status;
            MessageCapture capture;
            mxDirectRecInfo info = {};
            info.StructLength = sizeof info;
            EXPECT_FALSE(MxVolTitleDirectRecCheck(nullptr, &status, volume, c.title, c.param, &info));
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        // Makes sure that editing is on for the recording itself, whatever row came last.
        ASSERT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &editing)) << status;
    }
    mxDirectRecInfo info = {};
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxVolTitleDirectRecCheck(nullptr, &status, volume, 2, &param, &info)) << status;
    // The check reports the room left for the objects in sectors, and the whole VOB has to fit.
    EXPECT_GE(info.FreeSectors, vob.size() / 2048);
    MXRECHANDLE recording = MxVolTitleDirectRecBegin(nullptr, &status, volume, 2, &param);
    ASSERT_NE(recording, nullptr) << status;
    // Writes 64 sectors at a time and the remainder last; a VOB of 150 sectors goes out as 64, 64
    // and 22.
    for (size_t at = 0; at < vob.size(); at += 64 * 2048) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(64, (vob.size() - at) / 2048));
        ASSERT_TRUE(MxVolTitleDirectRecWrite(nullptr, &status, recording, vob.data() + at, count)) << status;
    }
    // Asked while the recording is still open, because the handle is given up at the end. The
    // start sector from this answer is the reference for the checks on the finished disc.
    ASSERT_TRUE(MxVolTitleDirectRecInfo(nullptr, &status, recording, &info)) << status;
    EXPECT_EQ(info.TitleNumber, 2u);
    EXPECT_EQ(info.Length, vob.size() / 2048);
    ASSERT_TRUE(MxVolTitleDirectRecEnd(nullptr, &status, recording)) << status;
    // The disc's last recorded file is the one just made.
    mxDirectRecInfo made = {};
    made.StructLength = sizeof made;
    ASSERT_TRUE(MxVolTitleDirectRecRetrieveFile(nullptr, &status, volume, &made)) << status;
    EXPECT_EQ(made.StartSector, info.StartSector);
    EXPECT_EQ(made.TitleNumber, 2u);

    // A recorded file is named by number, 40000 plus its section number, instead of by a path.
    const mxFile recorded = Record(40000 + made.SectionNumber, "");
    {
        // The file belongs to title set 2 and to no other.
        MessageCapture capture;
        // The volume remembers the title number given when the recording began. Set 3 is free, so
        // the refusal comes from that number and not from a set in the way.
        const mxFile other[2] = {Record(10100, folder + "/VTS_02_0.IFO"), recorded};
        EXPECT_FALSE(MxVolTitleAddFileSet(nullptr, &status, volume, 3, 2, other));
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "Title number of recorded file does not match"));
    }
    // The IFO comes from the folder and the VOB from the disc, in the order of a normal set.
    const mxFile second[2] = {Record(10100, folder + "/VTS_02_0.IFO"), recorded};
    ASSERT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, 2, 2, second)) << status;
    // The manager names the set where it lies now.
    ASSERT_TRUE(MxVolTitleReplaceFileSet(nullptr, &status, volume, 0, static_cast<uint32_t>(sets[0].size()), sets[0].data()))
        << status;
    ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));

    const std::string after = Flatten(recorder, "direct");
    EXPECT_EQ(Titles(after), Titles(folder + "/.."));
    int code = -1;
    const std::string reader = Reader("dvdread_check", "-ldvdread");
    const std::string checked = Findings(Shell(Quote(reader) + " " + Quote(after) + " aligned 2>&1", &code));
    EXPECT_EQ(code, 0) << checked;
    // The disc was rebuilt from the same folder, so the reader has to report exactly what it finds
    // there.
    EXPECT_EQ(checked, Findings(Shell(Quote(reader) + " " + Quote(folder + "/..") + " 2>&1", &code)));
    const std::string listing = Shell("isoinfo -l -i " + Quote(after) + " 2>&1", &code);
    const Extent object = ExtentOf(listing, "VTS_02_1.VOB");
    // Had the VOB been written again with the set, it would lie at another sector than the one
    // where it was recorded.
    EXPECT_EQ(object.sector, info.StartSector) << listing;
    EXPECT_EQ(object.size, vob.size());
    EXPECT_TRUE(ReadWholeFile(after).substr(size_t{info.StartSector} * 2048, vob.size()) == vob);

    // A recording that broke off in another process is no object of a set
    // until it is recovered.
    const std::string vobPath = folder + "/VTS_02_1.VOB";
    // The tool records part of the same VOB and breaks off. It still has to exit with 0, which
    // tells the intended end from a tool that failed.
    const intptr_t tool = StartTool({"raw-dvd-record-die", recorder, vobPath, "32"});
    ASSERT_NE(tool, 0);
    ASSERT_EQ(WaitTool(tool), 0);
    device = MxDevOpenImage(nullptr, &status, recorder.c_str());
    ASSERT_NE(device, nullptr) << status;
    volume = NewVolume(9);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    // Frees number 2 in this volume, so that the refusals below come from the recorded files and
    // not from a set that exists.
    ASSERT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 2)) << status;
    const struct {
        uint32_t fileNumber;
        uint32_t status;
        const char* message;   // null: taken
    } files[] = {
        {40002, MXRC_NOT_ALLOWED, "Recorded file is dirty and has to be recovered first"},
        {40003, MXRC_NOT_ALLOWED, "Recorded file does not exist"},
        {40000 + made.SectionNumber, MXRC_SUCCESS, nullptr},
    };
    // The accepted file has to be the last row, because it takes set number 2 and any later row
    // would be refused for that reason.
    for (const auto& c : files) {
        SCOPED_TRACE(c.fileNumber);
        MessageCapture capture;
        const mxFile records[2] = {Record(10100, folder + "/VTS_02_0.IFO"), Record(c.fileNumber, "")};
        // A row without a message is the one that must be taken.
        EXPECT_EQ(MxVolTitleAddFileSet(nullptr, &status, volume, 2, 2, records), c.message == nullptr);
        EXPECT_EQ(status, c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
    }
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}

// An edit volume takes only a DVD+RW (or another medium rewritten in place)
// that carries a DVD-Video disc.
TEST_F(RawDvdVolume, EditVolumesRefuseOtherMediaAndDiscs) {
    // A data disc without VIDEO_TS on a DVD+RW.
    const std::string data = scratch_.File("data.img");
    // These options serve twice: for the data disc here and for the blank DVD+RW in the table
    // below.
    mxImageOptions image = {sizeof(mxImageOptions), 0, 12, 0xFFFFFFFFu, 70000};
    uint32_t status = 99;
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, data.c_str(), &image);
    ASSERT_NE(device, nullptr) << status;
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_DATA;
    // Both file systems are written, so the later refusal is due to the absent video directory and
    // not to a disc that can't be read.
    options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_UDF;
    options.Group.Data.VolumeSetSize = options.Group.Data.VolumeSetSequence = 1;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr) << status;
    const std::string file = scratch_.File("note.txt");
    ASSERT_TRUE(WriteWholeFile(file, "a note"));
    mxAddObject object = {sizeof(mxAddObject), file.c_str(), "\\", nullptr, 0, 0};
    ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &object)) << status;
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
    MxVolDestroy(nullptr, &status, volume);
    // The image has to be closed here, since the first case opens it again by its path.
    MxDevClose(nullptr, &status, device);

    const std::string blank = scratch_.File("blank.img");
    const std::string dvdr = scratch_.File("dvdr.img");
    mxImageOptions write = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // The three cases fail for different reasons: readable without a video directory, nothing
    // recorded at all, and a medium that isn't rewritten in place.
    const struct {
        const char* name;
        std::string path;
        const mxImageOptions* create;   // null: opened as it is
        uint32_t status;
        const char* message;
    } cases[] = {
        {"data disc", data, nullptr, MXRC_BAD_STRUCTURE, "Required video directory not found in volume"},
        {"blank DVD+RW", blank, &image, MXRC_WRONG_MEDIUM, "Required file structure for a DVD Video volume not present"},
        {"DVD-R", dvdr, &write, MXRC_MEDIUM_OR_IMAGE_UNUSABLE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = c.create != nullptr ? MxDevCreateImage(nullptr, &status, c.path.c_str(), c.create)
                                     : MxDevOpenImage(nullptr, &status, c.path.c_str());
        ASSERT_NE(device, nullptr) << status;
        volume = NewVolume(9);
        MessageCapture capture;
        EXPECT_FALSE(MxVolMountDev(nullptr, &status, volume, device));
        EXPECT_EQ(status, c.status);
        // For the DVD-R the status is the whole check.
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        MxVolDestroy(nullptr, &status, volume);
        MxDevClose(nullptr, &status, device);
    }
}

// An HD DVD folder made here from the file layouts: the files lie in the
// players' order on a UDF 2.50 disc, the corrected fields hold where they
// lie, the other files of HVDVD_TS follow by kind with the first of each
// kind aligned, and ADV_OBJ comes behind; the File Entries of HVDVD_TS lie
// together in the same order.
TEST_F(RawDvdVolume, HdDvdFilesLieInThePlayersOrder) {
    // Each file begins with its own 16 bytes, so that it can be found on the disc.
    const auto file = [&](const std::string& name, size_t sectors, const std::string& head) {
        std::string bytes(sectors * 2048, '\0');
        memcpy(&bytes[0], head.data(), head.size());
        // Names shorter than 16 characters repeat: PLAY.MAP becomes PLAY.MAPPLAY.MAP. The names
        // differ, so the first bytes do as well.
        for (size_t i = 0; i < 16 && head.size() < 16; ++i)
            bytes[head.size() + i] = name[i % name.size()];
        for (size_t i = 0; i < 16 - head.size() && i < name.size(); ++i)
            bytes[head.size() + i] = name[i];
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return path;
    };
    // A manager of two sectors with just the fields the recording reads or corrects. Numbers are
    // stored with the high byte first, so a small value goes into the last byte of its field.
    std::string vmg(2 * 2048, '\0');
    memcpy(&vmg[0], "HVDVD-VMG100", 12);
    // A pattern that no correct value has here, so a field left as it was fails the check of the
    // word at 12.
    vmg[12] = vmg[13] = vmg[14] = vmg[15] = 0x55;
    vmg[199] = 1;                          // the title search table in sector 1
    vmg[2048 + 1] = 1;                     // one entry
    // The table's last byte: 8 bytes of header and one entry of 16 end at 23.
    vmg[2048 + 7] = 8 + 16 - 1;
    vmg[2048 + 8 + 9] = 1;                 // title set 1
    std::string vts(2048, '\0');
    memcpy(&vts[0], "STANDARD-VTS", 12);
    const std::string vmgPath = scratch_.File("HV000I01.IFO");
    const std::string vtsPath = scratch_.File("HV001I01.IFO");
    ASSERT_TRUE(WriteWholeFile(vmgPath, vmg));
    ASSERT_TRUE(WriteWholeFile(vtsPath, vts));
    // The sizes matter further down: the five sectors of the first title object fix where the
    // second one starts.
    const std::string firstMenu = file("HV000M01.EVO", 3, "");
    const std::string menu = file("HV000M02.EVO", 2, "");
    const std::string titleMenu = file("HV001M01.EVO", 2, "");
    const std::string title1 = file("HV001T01.EVO", 5, "");
    const std::string title2 = file("HV001T02.EVO", 4, "");
    const std::string vti = file("HVA00001.VTI", 1, "");
    const std::string map = file("PLAY.MAP", 1, "");
    const std::string vtiBackup = file("HVA00001.BUP", 1, "");
    const std::string adv = file("MENU.XPL", 1, "");

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 19;
    options.Group.HdDvd.VolumeSetSize = 1;
    options.Group.HdDvd.VolumeSetSequence = 1;
    strcpy(options.Group.HdDvd.VolumeId, "HDDISC");
    options.Group.HdDvd.Options[3] = 1;   // ADV_OBJ
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr) << status;
    // Other files first and in the reverse order: only the arrangement puts them in theirs.
    for (const auto& other : {std::make_pair(adv, "\\ADV_OBJ"), std::make_pair(vtiBackup, "\\HVDVD_TS"),
                              std::make_pair(map, "\\HVDVD_TS"), std::make_pair(vti, "\\HVDVD_TS")}) {
        mxAddObject object = {sizeof(mxAddObject), other.first.c_str(), other.second, nullptr, 0, 0};
        EXPECT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &object)) << status << other.first;
    }
    // The record types run in parallel: 50000 and 50100 for the IFOs, the types behind them for
    // menus and titles. Both title objects share type 50102 and follow one another in the order of
    // the list.
    const std::vector<mxFile> manager = {Record(50000, vmgPath), Record(50001, firstMenu), Record(50002, menu)};
    const std::vector<mxFile> set = {Record(50100, vtsPath), Record(50101, titleMenu), Record(50102, title1),
                                     Record(50102, title2)};
    ASSERT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, 0, 3, manager.data())) << status;
    ASSERT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, 1, 4, set.data())) << status;
    const std::string image = RecordOnto(volume, 5, 0xFFFFFFFFu, "hd");
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));

    int code = -1;
    const std::string udf = Shell("udfinfo " + Quote(image) + " 2>&1", &code);
    EXPECT_NE(udf.find("udfrev=2.50"), std::string::npos) << udf;
    const std::string disc = ReadWholeFile(image);
    // The sector where a file's first 16 bytes are found, from `from` on.
    // Information files by their identifiers, whose fields behind them are corrected.
    const auto where = [&](const std::string& path, uint32_t from) -> uint32_t {
        // Only the first 12 bytes of an IFO are looked for, because the field at byte 12 is
        // corrected in the recording. Other files are found by their full 16 bytes.
        const std::string head = ReadWholeFile(path).substr(0, path.find(".IFO") != std::string::npos ? 12 : 16);
        // Files start on sector boundaries, so one comparison per sector is enough.
        for (size_t sector = from; (sector + 1) * 2048 <= disc.size(); ++sector) {
            if (disc.compare(sector * 2048, head.size(), head) == 0)
                return static_cast<uint32_t>(sector);
        }
        // Not found is 0. In the ascending list below that breaks the order, so a missing file
        // fails there too.
        return 0;
    };
    const uint32_t vmgAt = where(vmgPath, 0);
    const uint32_t vtsAt = where(vtsPath, 0);
    ASSERT_NE(vmgAt, 0u);
    ASSERT_NE(vtsAt, 0u);
    // Backups carry the same identifier as their IFO, so the search for them starts one sector
    // behind the original. Index 3 is the manager's backup and index 8 the title set's.
    const uint32_t order[] = {vmgAt,
                              where(firstMenu, 0),
                              where(menu, 0),
                              where(vmgPath, vmgAt + 1),
                              vtsAt,
                              where(titleMenu, 0),
                              where(title1, 0),
                              where(title2, 0),
                              where(vtsPath, vtsAt + 1),
                              where(vti, 0),
                              where(map, 0),
                              where(vtiBackup, 0),
                              where(adv, 0)};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        EXPECT_LT(order[i - 1], order[i]) << "file " << i;
    // The first further file of its kind begins an ECC block, and so does a backup.
    EXPECT_EQ(order[9] % 16, 0u);
    // An ECC block of a DVD has 16 sectors, so an aligned file starts at a multiple of 16.
    EXPECT_EQ(order[11] % 16, 0u);
    const std::string vmgNow = disc.substr(size_t{vmgAt} * 2048, vmg.size());
    // The last sector of the set, relative to its IFO. The manager's backup has two sectors, so it
    // ends at order[3] + 1. The title set's has one, so it ends at order[8] itself.
    EXPECT_EQ(BigWord(vmgNow, 12), order[3] + 1 - vmgAt);
    EXPECT_EQ(BigWord(vmgNow, 188), order[1] - vmgAt);
    EXPECT_EQ(BigWord(vmgNow, 192), order[2] - vmgAt);
    // The title search entry gives the start of title set 1 relative to the manager's IFO.
    EXPECT_EQ(BigWord(vmgNow, 2048 + 8 + 12), vtsAt - vmgAt);
    const std::string vtsNow = disc.substr(size_t{vtsAt} * 2048, vts.size());
    EXPECT_EQ(BigWord(vtsNow, 12), order[8] - vtsAt);
    EXPECT_EQ(BigWord(vtsNow, 192), order[5] - vtsAt);
    EXPECT_EQ(BigWord(vtsNow, 196), order[6] - vtsAt);
    // The two title objects make one file: there is no limit per file on HD DVD.
    EXPECT_EQ(order[7], order[6] + 5);
    // The File Entries of HVDVD_TS's files lie together in the same order:
    // each found by the data its first allocation descriptor points at.
    uint32_t partitionStart = 0;
    // Looks for the Partition Descriptor, whose tag is 5. A descriptor's tag repeats its own
    // sector, which keeps sectors that merely start with the same bytes from counting. Its start
    // sector turns positions inside the partition into sectors of the image.
    for (size_t sector = 16; sector < 512 && (sector + 1) * 2048 <= disc.size(); ++sector) {
        const auto* d = reinterpret_cast<const uint8_t*>(disc.data() + sector * 2048);
        if (d[0] == 5 && d[1] == 0 && Little32(d + 12) == sector)
            partitionStart = Little32(d + 188);
    }
    ASSERT_NE(partitionStart, 0u);
    std::map<uint32_t, uint32_t> entryOf;   // data sector -> File Entry sector
    // Collects the File Entries by tag: 261 is stored as the bytes 5 and 1, and 266, the extended
    // form, as 10 and 1. The low three bits of byte 34 give the descriptor type. Short (0) and
    // long (1) ones both have their position at byte 4; other types are skipped.
    for (size_t sector = 32; (sector + 1) * 2048 <= disc.size(); ++sector) {
        const auto* d = reinterpret_cast<const uint8_t*>(disc.data() + sector * 2048);
        const bool extended = d[0] == 10 && d[1] == 1;
        if (!(extended || (d[0] == 5 && d[1] == 1)) || (d[34] & 7) > 1)
            continue;
        // The extended form has 40 more bytes before its lengths and its descriptors. The
        // descriptors follow the extended attributes, whose length must be added in either form.
        const uint32_t eaLength = Little32(d + (extended ? 208 : 168));
        const uint32_t at = (extended ? 216 : 176) + eaLength;
        // Entries without descriptors or with their first one outside the sector are passed over.
        // If several entries point at the same data sector, the first one found is kept.
        if (at + 8 <= 2048 && Little32(d + (extended ? 212 : 172)) != 0)
            entryOf.emplace(partitionStart + Little32(d + at + 4), static_cast<uint32_t>(sector));
    }
    const size_t arranged[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11};   // order[7] lies inside order[6]'s file
    // Sector 0 holds no File Entry, so 0 marks the first round, which has nothing to compare with.
    uint32_t previousEntry = 0;
    for (size_t i : arranged) {
        const auto found = entryOf.find(order[i]);
        ASSERT_NE(found, entryOf.end()) << "file " << i;
        if (previousEntry != 0) {
            // Each entry must be in the very next sector, which proves the order and the absence
            // of gaps together.
            EXPECT_EQ(found->second, previousEntry + 1) << "file " << i;
        }
        previousEntry = found->second;
    }
    const std::string listing = Shell("7zz l " + Quote(image) + " 2>&1", &code);
    EXPECT_NE(listing.find("HV001T01.EVO"), std::string::npos) << listing;
    // The second title object joined the first one's file, so its own name must not appear.
    EXPECT_EQ(listing.find("HV001T02.EVO"), std::string::npos) << listing;
}

}  // namespace
