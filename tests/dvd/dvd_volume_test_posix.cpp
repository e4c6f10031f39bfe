// DVD-Video volumes authored through the public interface from streams ffmpeg
// makes, written as an ISO image and recorded onto a DVD-R of the image
// recorder, then read by libdvdread (every information file, every VOB where
// the IFO says, every navigation pack), lsdvd, udfinfo, libdvdnav and ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The reader sources are found relative to this source file, in the `readers` folder beside it.
std::string SourceFolder() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

// Each test authors a volume through the exported functions, and `CheckImage` then judges the
// resulting image from outside. The helpers depend on each other's values: `NewVolume` sets the
// volume name and `Stream` the format that `CheckImage` expects.
class DvdVolume : public ::testing::Test {
 protected:
    void SetUp() override {
        // Besides the tools for making and playing streams, this needs udfinfo and isoinfo for the
        // two file systems of an image and 7zz to take files out of it.
        for (const char* tool : {"ffmpeg", "lsdvd", "udfinfo", "7zz", "isoinfo", "cc"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }

    // `arguments` is put into the command unquoted so that the shell splits it into options; only
    // the output path is quoted. A failed run is reported here, but the path is returned all the
    // same.
    std::string Ffmpeg(const std::string& name, const std::string& arguments) {
        const std::string path = scratch_.File(name);
        int code = -1;
        const std::string out = Shell("ffmpeg -v error " + arguments + " -y " + Quote(path) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    // `options` follows `-target pal-dvd` so that it can override what the target chose: "-c:a mp2
    // -b:a 224k" replaces the AC-3 audio. Left empty, it gives 4:3 PAL with one stereo AC-3
    // stream, which is what `CheckImage` looks for in title set 1.
    std::string Stream(const std::string& name, const std::string& options, int seconds) {
        return Ffmpeg(name, "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                std::to_string(seconds) + " -ac 2 -g 12 -flags +cgop -sc_threshold 1000000000 -target pal-dvd " +
                                options);
    }

    // Builds one of the C readers into the scratch folder. A second call with the same name
    // compiles it again over the first program.
    std::string Reader(const char* name, const char* library) {
        const std::string program = scratch_.File(name);
        int code = -1;
        const std::string out = Shell("cc -O1 -o " + Quote(program) + " " + Quote(SourceFolder() + "/readers/" + name + ".c") +
                                      " " + library + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return program;
    }

    // Pass `logging` as true for a volume that will be saved as a project file; the other tests
    // leave it off.
    MXVOLHANDLE NewVolume(bool logging = false) {
        mxVolOptions options;
        // The structure is cleared first, so fields not set below are zero, and `StructLength` has
        // to be set after that.
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = 4;
        options.Group.Dvd.VolumeSetSize = 1;
        options.Group.Dvd.VolumeSetSequence = 1;
        // lsdvd shows this name as the disc title, and `CheckImage` searches for it. Change both
        // together.
        strcpy(options.Group.Dvd.VolumeId, "HOLIDAY");
        // A start value that makes it visible in the failure text when the call never set a
        // status.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, logging ? 1 : 0);
        EXPECT_NE(volume, nullptr) << status;
        return volume;
    }

    // `number` is the title set, or for a menu the title set it belongs to, with 0 for the disc's
    // title menu. The status is returned unchecked so that the tests of refused requests can use
    // this helper too.
    uint32_t Add(MXVOLHANDLE volume, bool menu, uint32_t number, const std::string& path) {
        mxFile file;
        memset(&file, 0, sizeof file);
        file.StructLength = MXFILE_SIZE;
        // The three bytes are the UTF-8 byte order mark, which marks the path as UTF-8.
        const std::string name = "\xEF\xBB\xBF" + path;
        strcpy(file.Name, name.c_str());
        uint32_t status = 99;
        const MXFILEHANDLE handle = menu ? MxVolMenuAddFile(nullptr, &status, volume, number, &file)
                                         : MxVolTitleAddFile(nullptr, &status, volume, number, &file);
        if (status == MXRC_SUCCESS) {
            EXPECT_NE(handle, nullptr);
        }
        return status;
    }

    // A disc of two title sets (chapters in the first, two audio streams in the
    // second), a title menu and a chapter menu.
    MXVOLHANDLE MenuDisc(bool logging = false) {
        // The order of the calls matters: title sets are added in ascending order, and a title set
        // has to exist before its menu is added. The first title needs its three seconds, since
        // `CheckImage` looks for that length and the last chapter starts at two.
        const std::string first = Stream("first.mpg", "", 3);
        const std::string second = Stream("second.mpg", "-c:a mp2 -b:a 224k -map 0:v -map 1:a -map 1:a", 2);
        const std::string still = Ffmpeg("menu.m2v", "-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 1 -c:v mpeg2video -f mpeg2video");
        MXVOLHANDLE volume = NewVolume(logging);
        uint32_t status = 0;
        EXPECT_EQ(Add(volume, false, 1, first), MXRC_SUCCESS);
        const uint32_t entries[3] = {0, 90000, 180000};
        EXPECT_TRUE(MxVolTitleDefineEntries(nullptr, &status, volume, 1, entries, 3)) << status;
        EXPECT_EQ(Add(volume, false, 2, second), MXRC_SUCCESS);
        EXPECT_EQ(Add(volume, true, 0, still), MXRC_SUCCESS);
        EXPECT_EQ(Add(volume, true, 1, still), MXRC_SUCCESS);
        // Two buttons against three chapters, unlike the folder test, where the chapter menu has
        // three. The attribute is set on the volume for the title menu and on title set 1 for the
        // chapter menu.
        const uint32_t buttons = 2;
        const mxAttribute attribute = {sizeof(mxAttribute), 1000001, &buttons};
        EXPECT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &attribute)) << status;
        EXPECT_TRUE(MxVolSetTitleAttribute(nullptr, &status, volume, 1, &attribute)) << status;
        return volume;
    }

    // The readers on one image of the disc.
    void CheckImage(const std::string& image, bool menus) {
        // Adds the image's path to each failure below, which tells the two images of one test
        // apart.
        SCOPED_TRACE(image);
        int code = -1;
        const std::string check = Shell(Quote(Reader("dvdread_check", "-ldvdread")) + " " + Quote(image) + " aligned 2>&1", &code);
        EXPECT_EQ(code, 0) << check;
        EXPECT_EQ(check.find("CHECK_"), std::string::npos) << check;
        const std::string listing = Shell("lsdvd -x " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << listing;
        EXPECT_NE(listing.find("Disc Title: HOLIDAY"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Title: 01, Length: 00:00:03"), std::string::npos) << listing;
        const std::string udf = Shell("udfinfo " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << udf;
        // DVD-Video calls for UDF revision 1.02, so a later revision would be wrong here even if
        // the readers accepted it.
        EXPECT_NE(udf.find("udfrev=1.02"), std::string::npos) << udf;
        // ISO 9660 holds the same files.
        const std::string iso = Shell("isoinfo -f -i " + Quote(image) + " 2>&1", &code);
        // The ";1" is the version number ISO 9660 puts after a file name.
        EXPECT_NE(iso.find("/VIDEO_TS/VIDEO_TS.IFO;1"), std::string::npos) << iso;
        EXPECT_NE(iso.find("/VIDEO_TS/VTS_01_1.VOB;1"), std::string::npos) << iso;
        EXPECT_NE(iso.find("/VIDEO_TS/VTS_01_0.BUP;1"), std::string::npos) << iso;
        const std::string play = Shell(Quote(Reader("dvdnav_play", "-ldvdnav -ldvdread")) + " " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << play;
        EXPECT_NE(play.find("title 1"), std::string::npos) << play;
        // Counted up before use: the first image goes to x1, the second to x2. `DiscWithoutMenus`
        // reads a file from x1 by name, so the numbering must stay as it is.
        const std::string extracted = scratch_.File("x" + std::to_string(++images_));
        // An image carries both file systems, and `-tudf` makes 7zz read the UDF one. The checks
        // below therefore judge the files as UDF locates them.
        Shell("7zz x -tudf -y -o" + Quote(extracted) + " " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0);
        for (const char* vob : {"VTS_01_1.VOB", "VTS_02_1.VOB", "VIDEO_TS.VOB"}) {
            if (!menus && strcmp(vob, "VTS_01_1.VOB") != 0)
                continue;
            const std::string decoded =
                Shell("ffmpeg -v error -i " + Quote(extracted + "/VIDEO_TS/" + vob) + " -f null - 2>&1", &code);
            EXPECT_EQ(code, 0) << vob << decoded;
            EXPECT_EQ(decoded, "") << vob;
        }
        // The attributes as the streams hold them (lsdvd misreads the picture size bits).
        const std::string vts1 = ReadWholeFile(extracted + "/VIDEO_TS/VTS_01_0.IFO");
        // `substr` throws when its start lies past the end of the string, so a missing or short
        // file has to stop the check here.
        ASSERT_GE(vts1.size(), 2048u);
        // The explicit length is needed because the literals contain zero bytes, at which a plain
        // conversion to a string would stop.
        EXPECT_EQ(vts1.substr(0x200, 2), std::string("\x53\x00", 2));             // MPEG-2, PAL, 4:3, 720
        EXPECT_EQ(vts1.substr(0x202, 4), std::string("\x00\x01\x00\xC1", 4));    // one AC-3 stream, 2 channels
        if (menus) {
            const std::string vts2 = ReadWholeFile(extracted + "/VIDEO_TS/VTS_02_0.IFO");
            ASSERT_GE(vts2.size(), 2048u);
            // The stream count 2 at 0x202, then entries of eight bytes: 40 01 and six zeros at
            // 0x204, the next 40 01 at 0x20C. Both streams are stereo MPEG audio.
            EXPECT_EQ(vts2.substr(0x202, 12), std::string("\x00\x02\x40\x01\0\0\0\0\0\0\x40\x01", 12));
            const std::string vmg = ReadWholeFile(extracted + "/VIDEO_TS/VIDEO_TS.IFO");
            EXPECT_EQ(vmg.substr(0x154, 2), std::string("\x00\x01", 2));   // the still menu's sub-picture
        }
        // The backup is the information file, byte for byte.
        EXPECT_EQ(ReadWholeFile(extracted + "/VIDEO_TS/VIDEO_TS.IFO"), ReadWholeFile(extracted + "/VIDEO_TS/VIDEO_TS.BUP"));
    }

    ScratchDir scratch_;
    int images_ = 0;
};

// One volume is written twice, first as an ISO image and then through the image recorder, so it
// has to stay usable after the first write. Both results go through the same checks.
TEST_F(DvdVolume, IsoImageAndDvdRecordOpenInEveryReader) {
    MXVOLHANDLE volume = MenuDisc();
    uint32_t status = 0;
    const std::string iso = scratch_.File("disc.iso");
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, iso.c_str(), &options)) << status;
    CheckImage(iso, true);

    // The same volume recorded onto a DVD-R of the image recorder.
    const std::string recorder = scratch_.File("disc.img");
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, recorder.c_str(), &options);
    ASSERT_NE(device, nullptr) << status;
    EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, 1)) << status;
    // The recording is finished and the device closed before the recorder's file is opened again
    // for reading.
    EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    // The recorder's file is not a plain image that the readers could open. It is opened as a
    // device and its contents copied out to a flat image first.
    std::unique_ptr<VirtDev> dev(new VirtDev(nullptr, recorder.c_str(), &entry));
    DevStatus devStatus = 0;
    ASSERT_TRUE(dev->Open(nullptr, &devStatus)) << std::hex << devStatus;
    const std::string flat = scratch_.File("recorded.iso");
    ASSERT_TRUE(WriteFlatImage(dev.get(), flat));
    CheckImage(flat, true);
}

// A project file of the disc replays its titles, entries, menus and
// attributes: the replayed volume writes the same VIDEO_TS files.
TEST_F(DvdVolume, ProjectFileRebuildsTheDisc) {
    // The volume is created with logging on because it is saved as a project below.
    MXVOLHANDLE volume = MenuDisc(true);
    ASSERT_NE(volume, nullptr);
    uint32_t status = 99;
    const std::string project = scratch_.File("disc.qnp");
    ASSERT_TRUE(MxVolSaveToFile(nullptr, &status, volume, project.c_str())) << status;
    MXVOLHANDLE replayed = MxVolCreateFromFile(nullptr, &status, project.c_str(), nullptr, 0, nullptr);
    ASSERT_NE(replayed, nullptr) << status;
    mxImageOptions options = {sizeof options, 0, 5, 0xFFFFFFFF, 0xFFFFFFFF};
    const std::string images[2] = {scratch_.File("authored.iso"), scratch_.File("replayed.iso")};
    // Both images are written with the same options from the same source streams, so the project
    // file is the only difference between the two ways.
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, images[0].c_str(), &options)) << status;
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, replayed, images[1].c_str(), &options)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, replayed));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
        folders[i] = scratch_.File("files" + std::to_string(i));
        int code = -1;
        Shell("7zz x -tudf -y -o" + Quote(folders[i]) + " " + Quote(images[i]) + " 2>&1", &code);
        ASSERT_EQ(code, 0);
    }
    // The comparison is made on the extracted files, so differences elsewhere in the images do not
    // count.
    for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_02_0.IFO",
                             "VTS_02_1.VOB", "VTS_02_0.BUP"}) {
        const std::string authored = ReadWholeFile(folders[0] + "/VIDEO_TS/" + name);
        // Two empty results would compare equal, so the authored file must have content for the
        // comparison to mean anything.
        EXPECT_FALSE(authored.empty()) << name;
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch names the file without
        // printing whole binary files.
        EXPECT_TRUE(authored == ReadWholeFile(folders[1] + "/VIDEO_TS/" + name)) << name;
    }
}

TEST_F(DvdVolume, DiscWithoutMenus) {
    MXVOLHANDLE volume = NewVolume();
    EXPECT_EQ(Add(volume, false, 1, Stream("only.mpg", "", 3)), MXRC_SUCCESS);
    uint32_t status = 0;
    // The play-list texts give the disc a CONTENT.PLV in its root.
    const mxAttribute disc = {sizeof(mxAttribute), 1000000, "Holiday 2026"};
    // This text ends in a line break and the one for the disc does not. Both end up on lines of
    // their own in the expected file: the missing break is added, and the one already there is not
    // doubled.
    const mxAttribute title = {sizeof(mxAttribute), 1000000, "Title=Beach\r\n"};
    EXPECT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &disc)) << status;
    EXPECT_TRUE(MxVolSetTitleAttribute(nullptr, &status, volume, 1, &title)) << status;
    const std::string iso = scratch_.File("plain.iso");
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, iso.c_str(), &options)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
    // Has to run before the next check, as it is what extracts the image to x1.
    CheckImage(iso, false);
    EXPECT_EQ(ReadWholeFile(scratch_.File("x1/CONTENT.PLV")),
              "[DISK]\r\nHoliday 2026\r\n[Track_1]\r\nTitle=Beach\r\nPath=?:\\VIDEO_TS\\VTS_01_1.VOB\r\n");
}

// A source changed after it was added fails the recording with 405.
TEST_F(DvdVolume, ChangedSourceFailsTheRecording) {
    const std::string stream = Stream("changing.mpg", "", 1);
    MXVOLHANDLE volume = NewVolume();
    EXPECT_EQ(Add(volume, false, 1, stream), MXRC_SUCCESS);
    std::string bytes = ReadWholeFile(stream);
    // The change falls between adding and recording. The file grows by 2048 bytes, and the status
    // expected for it is still the one named for a short file.
    bytes += std::string(2048, '\0');
    ASSERT_TRUE(WriteWholeFile(stream, bytes));
    uint32_t status = 0;
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // Created after the file was added, so the message found can only come from the recording.
    MessageCapture capture;
    EXPECT_FALSE(MxVolWriteToImage(nullptr, &status, volume, scratch_.File("changed.iso").c_str(), &options));
    EXPECT_EQ(status, MXRC_FILE_TOO_SHORT);
    EXPECT_TRUE(capture.Contains(1025, "Source file has changed since it was added to the volume"));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
}

// Only a closed disc, or a closed session on media that take more, is recorded.
TEST_F(DvdVolume, FinalisationOfTheDisc) {
    MXVOLHANDLE volume = NewVolume();
    EXPECT_EQ(Add(volume, false, 1, Stream("short.mpg", "", 1)), MXRC_SUCCESS);
    uint32_t status = 0;
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, scratch_.File("open.img").c_str(), &options);
    ASSERT_NE(device, nullptr) << status;
    EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    MessageCapture capture;
    // The last argument is the type of finalisation: 0 is refused here, while the recording test
    // above passes 1 and succeeds. After the refusal the device and the volume must still close
    // without error.
    EXPECT_FALSE(MxVolWriteToDisc(nullptr, &status, volume, 0));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    EXPECT_TRUE(capture.Contains(1025, "Type of finalisation not allowed for DVD Video volumes"));
    EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
}

// One call of `Add` that has to fail, with the status and the message expected. `title` is passed
// on as its `number`.
struct RequestCase {
    const char* name;
    uint32_t title;
    bool menu;
    uint32_t status;
    const char* message;
};

// Both refused requests go to the same volume and must leave it empty, because the second half of
// the test needs a volume without titles.
TEST_F(DvdVolume, RequestsThatAreRefused) {
    const std::string stream = Stream("one.mpg", "", 1);
    MXVOLHANDLE volume = NewVolume();
    const RequestCase cases[] = {
        {"title set 2 before 1", 2, false, MXRC_NOT_ALLOWED, "Title sets must be added in ascending order"},
        {"menu of a title set that does not exist", 1, true, MXRC_NOT_ALLOWED, "Addressed title set does not exist"},
    };
    for (const RequestCase& c : cases) {
        // A capture for each case, so a message from the first cannot satisfy the second.
        MessageCapture capture;
        EXPECT_EQ(Add(volume, c.menu, c.title, stream), c.status) << c.name;
        EXPECT_TRUE(capture.Contains(1025, c.message)) << c.name;
    }
    uint32_t status = 0;
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // Its size may be asked for; recording it is refused.
    EXPECT_NE(MxVolGetUsedImageSpace(nullptr, &status, volume, &options), 0u);
    EXPECT_EQ(status, MXRC_SUCCESS);
    MessageCapture capture;
    EXPECT_FALSE(MxVolWriteToImage(nullptr, &status, volume, scratch_.File("empty.iso").c_str(), &options));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "DVD Video volume must contain at least one video title"));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
}

}  // namespace
