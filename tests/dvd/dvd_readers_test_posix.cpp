// Discs authored from streams ffmpeg makes, checked by readers nobody here
// wrote: lsdvd, a libdvdread reader of every information file and navigation
// pack, dvdunauthor, a libdvdnav player start and ffmpeg decoding the VOBs.
#include <gtest/gtest.h>

#include <string>

#include "dvd/analysis_helpers.h"
#include "dvd/dvd_authoring.h"
#include "dvd/dvd_vob.h"
#include "dvd/video_ts_folder.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// `__FILE__` is the path the compiler was given, so a relative one resolves against the folder the
// test runs in. Cutting at the last slash leaves the folder that holds `readers/`, where the C
// sources built by `Reader` lie.
std::string SourceFolder() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

// GoogleTest builds a new fixture object for each test, so `scratch_` is not shared between tests
// and file names need only be unique within one.
class DvdReaders : public ::testing::Test {
 protected:
    void SetUp() override {
        // These are the tools needed throughout the fixture. The mplex test checks for its own two
        // extra tools, so lacking them does not skip the others.
        for (const char* tool : {"ffmpeg", "lsdvd", "dvdunauthor", "cc"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }

    // A program stream of `seconds` made by ffmpeg with closed GOPs of 12 frames.
    std::string Make(const std::string& name, const std::string& options, int seconds = 2) {
        const std::string path = scratch_.File(name);
        // The picture size is picked from the text of `options`, and the first match wins:
        // "-target pal-dvd -s 352x288" gives 352x288, "-target ntsc-dvd" gives 720x480 and
        // anything else the PAL size. A new size in a test's options needs a branch here too if
        // the source is to match the output.
        const std::string size = options.find("352x288") != std::string::npos ? "352x288"
                                 : options.find("ntsc") != std::string::npos ? "720x480"
                                                                              : "720x576";
        const std::string rate = options.find("ntsc") != std::string::npos ? "30000/1001" : "25";
        int code = -1;
        // `options` comes after the common settings and before the output path, so it applies to
        // the output file. The huge scene change threshold keeps ffmpeg from adding I-frames at
        // cuts, which would break the 12-frame GOPs that the chapter lengths below rely on.
        const std::string out = Shell("ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=" + rate +
                                      " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                                      " -ac 2 -g 12 -flags +cgop -sc_threshold 1000000000 " + options + " -y " + Quote(path) + " 2>&1",
                                      &code);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns a string. After a failure the path is still returned and the
        // caller goes on.
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    // A single frame as a bare MPEG-2 video stream, with no program stream around it. It serves as
    // the background picture of a menu.
    std::string Still(const std::string& name) {
        const std::string path = scratch_.File(name);
        int code = -1;
        const std::string out = Shell("ffmpeg -v error -f lavfi -i testsrc=size=720x576:rate=25 -frames:v 1 -c:v mpeg2video "
                                      "-f mpeg2video -y " + Quote(path) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    // `library` is left unquoted so that "-ldvdnav -ldvdread" reaches the compiler as two
    // arguments. It follows the source file, and libdvdnav precedes the libdvdread it uses,
    // because a linker may resolve symbols from left to right.
    std::string Reader(const char* name, const char* library) {
        const std::string program = scratch_.File(name);
        int code = -1;
        const std::string out = Shell("cc -O1 -o " + Quote(program) + " " + Quote(SourceFolder() + "/readers/" + name + ".c") +
                                      " " + library + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        return program;
    }

    ScratchDir scratch_;
};

// One ffmpeg option set and the DVD attribute words expected for it. `firstAudio` describes the
// first stream present, whichever slot it takes.
struct StreamCase {
    const char* name;
    const char* options;
    uint16_t videoAttributes;
    uint32_t audioCount;
    uint16_t firstAudio;
};

// What the analysis finds in each kind of stream ffmpeg makes.
TEST_F(DvdReaders, AnalysisOfFfmpegStreams) {
    // Read the video words against the first row: 16:9 turns 0x53 into 0x5C, 352x288 adds 0x18 in
    // the low byte and NTSC turns the leading 5 into 4. The top three bits of the audio word are
    // the coding mode: 0 for AC-3, 2 for MPEG audio, 4 for LPCM. Its low bits hold the channels
    // less one, so stereo gives 1.
    const StreamCase cases[] = {
        {"AC-3", "-target pal-dvd", 0x5300, 1, 0x00C1},
        {"MPEG audio", "-target pal-dvd -c:a mp2 -b:a 224k", 0x5300, 1, 0x4001},
        {"LPCM", "-target pal-dvd -c:a pcm_dvd", 0x5300, 1, 0x8001},
        {"16:9", "-target pal-dvd -aspect 16:9", 0x5C00, 1, 0x00C1},
        {"two audio streams", "-target pal-dvd -map 0:v -map 1:a -map 1:a", 0x5300, 2, 0x00C1},
        {"352x288", "-target pal-dvd -s 352x288", 0x5318, 1, 0x00C1},
        {"NTSC", "-target ntsc-dvd", 0x4300, 1, 0x00C1},
    };
    for (const StreamCase& c : cases) {
        // `c` is a reference into `cases`, so the subtraction gives its index and the files are
        // s0.mpg, s1.mpg and so on. With a copy as loop variable it would be meaningless.
        const std::string path = Make(std::string("s") + std::to_string(&c - cases) + ".mpg", c.options, 1);
        DvdVob vob;
        MessageCapture capture;
        ASSERT_EQ(vob.Create(path.c_str()), kSuccess) << c.name;
        EXPECT_EQ(DvdVideoAttributes(vob.data), c.videoAttributes) << c.name;
        EXPECT_EQ(vob.data.audioCount, c.audioCount) << c.name;
        // The result is a slot in `vob.data.audio` and is checked for a negative value before it
        // is used as an index.
        const int first = PresentAudioStream(vob.data, 0);
        ASSERT_GE(first, 0) << c.name;
        EXPECT_EQ(DvdAudioAttributes(vob.data.audio[first]), c.firstAudio) << c.name;
        // 25 pictures in GOPs of 12 make GOPs of 12, 12 and 1, so a second of video has to yield
        // more than one VOBU.
        EXPECT_GE(vob.data.vobuCount, 2u) << c.name;
        // One second of pictures, to the frame.
        const uint32_t ticks = vob.data.lastEndTime - vob.data.firstStartTime;
        // Times count a 90 kHz clock. A PAL picture lasts 90000 / 25 = 3600 ticks, 25 of them
        // 90000. An NTSC picture lasts 90000 * 1001 / 30000 = 3003 ticks, and one second rounds to
        // 30 pictures, 90090 ticks.
        EXPECT_EQ(ticks, std::string(c.options).find("ntsc") != std::string::npos ? 30u * 3003 : 25u * 3600) << c.name;
    }
}

TEST_F(DvdReaders, DiscWithMenusOpensEverywhere) {
    const std::string first = Make("first.mpg", "-target pal-dvd", 3);
    // Once `-map` is given ffmpeg no longer picks streams itself, so the video is mapped too.
    // Mapping the one sine source twice gives two audio streams.
    const std::string second = Make("second.mpg", "-target pal-dvd -c:a mp2 -b:a 224k -map 0:v -map 1:a -map 1:a");
    const std::string still = Still("menu.m2v");
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, first.c_str()), kSuccess);
    // Chapter starts in 90 kHz ticks: 0, 1 and 2 seconds into the three-second title.
    const uint32_t entries[3] = {0, 90000, 2 * 90000};
    ASSERT_EQ(disc.TitleDefineEntries(1, entries, 3), kSuccess);
    ASSERT_EQ(disc.TitleAddFile(2, second.c_str()), kSuccess);
    // Number 0 is the title menu of the whole disc, 1 the chapter menu of title set 1. Title set 2
    // gets none, so both kinds of button target can be checked further down.
    ASSERT_EQ(disc.MenuAddFile(0, still.c_str()), kSuccess);
    ASSERT_EQ(disc.MenuAddFile(1, still.c_str()), kSuccess);
    ASSERT_EQ(disc.SetButtonsPerMenu(0, 2), kSuccess);
    ASSERT_EQ(disc.SetButtonsPerMenu(1, 3), kSuccess);
    std::string why;
    ASSERT_TRUE(WriteVideoTsFolder(&disc, scratch_.path(), &why)) << why;
    const std::string folder = scratch_.path();

    int code = -1;
    const std::string listing = Shell("lsdvd -x " + Quote(folder) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << listing;
    EXPECT_NE(listing.find("Title: 01, Length: 00:00:03"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Title: 02, Length: 00:00:02"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Chapters: 03"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Audio streams: 02"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Format: PAL"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Aspect ratio: 4/3"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Format: ac3"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Format: mpeg1"), std::string::npos) << listing;
    // Chapters begin on GOP starts, which lie 12 * 40 ms = 0.48 s apart. The entries at 1 s and 2
    // s fall between such starts, so chapter 2 lasts two whole GOPs, 0.96 s, and not a full
    // second.
    EXPECT_NE(listing.find("Chapter: 02, Length: 00:00:00.960"), std::string::npos) << listing;
    // libdvdread reports fields that break its expectations in messages containing CHECK_, without
    // failing the read. They go to stderr, hence the 2>&1 in the command.
    EXPECT_EQ(listing.find("CHECK_"), std::string::npos) << listing;

    const std::string check = Shell(Quote(Reader("dvdread_check", "-ldvdread")) + " " + Quote(folder) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
    EXPECT_NE(check.find("\nok\n"), std::string::npos) << check;
    EXPECT_EQ(check.find("CHECK_"), std::string::npos) << check;

    const std::string play = Shell(Quote(Reader("dvdnav_play", "-ldvdnav -ldvdread")) + " " + Quote(folder) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << play;
    EXPECT_NE(play.find("title 1"), std::string::npos) << play;

    const std::string unauthor = scratch_.File("unauthored");
    MakeFolder(unauthor);
    // dvdunauthor writes dvdauthor.xml and its streams into the current folder, so it runs inside
    // a folder of its own.
    Shell("cd " + Quote(unauthor) + " && dvdunauthor " + Quote(folder + "/VIDEO_TS") + " 2>&1", &code);
    const std::string xml = ReadWholeFile(unauthor + "/dvdauthor.xml");
    // A button leads to its title set's menu where there is one, else straight to the title.
    EXPECT_NE(xml.find("jump titleset 1 menu entry ptt;"), std::string::npos) << xml;
    EXPECT_NE(xml.find("jump title 2;"), std::string::npos) << xml;
    EXPECT_NE(xml.find("jump title 1 chapter 3;"), std::string::npos) << xml;
    EXPECT_NE(xml.find("jump pgc 2;"), std::string::npos) << xml;        // the root menu goes on to the chapters
    // The way back from a title to the disc's title menu.
    EXPECT_NE(xml.find("call vmgm menu entry title resume 1;"), std::string::npos) << xml;

    for (const char* vob : {"/VIDEO_TS/VTS_01_1.VOB", "/VIDEO_TS/VTS_02_1.VOB", "/VIDEO_TS/VIDEO_TS.VOB"}) {
        const std::string decoded = Shell("ffmpeg -v error -i " + Quote(folder + vob) + " -f null - 2>&1", &code);
        EXPECT_EQ(code, 0) << vob << decoded;
        // ffmpeg can meet damaged pictures or audio and still exit with 0. At `-v error` a good
        // stream prints nothing, so the empty output is the stricter check.
        EXPECT_EQ(decoded, "") << vob;
    }
}

// mplex ends its streams with an end code and starts their clock at 36000.
TEST_F(DvdReaders, MplexStreamOpensEverywhere) {
    for (const char* tool : {"mplex", "mpeg2enc"}) {
        if (!HaveTool(tool))
            QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
    }
    const std::string video = scratch_.File("v.m2v");
    const std::string audio = scratch_.File("a.mp2");
    const std::string stream = scratch_.File("m.mpg");
    int code = -1;
    // A pipeline returns the status of its last command, so `code` is mpeg2enc's. ffmpeg's own
    // messages are dropped and a failure there shows only through what mpeg2enc makes of its
    // input.
    std::string out = Shell("ffmpeg -v error -f lavfi -i testsrc=size=720x576:rate=25 -t 2 -f yuv4mpegpipe -pix_fmt yuv420p - "
                            "2>/dev/null | mpeg2enc -v 0 -f 8 -o " + Quote(video) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    out = Shell("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a mp2 -b:a 224k -y " +
                Quote(audio) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    out = Shell("mplex -v 0 -f 8 -o " + Quote(stream) + " " + Quote(video) + " " + Quote(audio) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    DvdAuthoring disc;
    MessageCapture capture;
    ASSERT_EQ(disc.TitleAddFile(1, stream.c_str()), kSuccess);
    const VobData& vob = disc.TitleSet(1)->titles.First()->data;
    // Two seconds at 25 pictures are 50 * 3600 = 180000 ticks. Taking the difference keeps the
    // clock's starting value out of the result.
    EXPECT_EQ(vob.lastEndTime - vob.firstStartTime, 50u * 3600);
    EXPECT_EQ(DvdAudioAttributes(vob.audio[0]), 0x4001u);
    std::string why;
    ASSERT_TRUE(WriteVideoTsFolder(&disc, scratch_.path(), &why)) << why;
    const std::string check = Shell(Quote(Reader("dvdread_check", "-ldvdread")) + " " + Quote(scratch_.path()) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
    const std::string decoded = Shell("ffmpeg -v error -i " + Quote(scratch_.path() + "/VIDEO_TS/VTS_01_1.VOB") + " -f null - 2>&1", &code);
    EXPECT_EQ(code, 0) << decoded;
    EXPECT_EQ(decoded, "");
}

// With no menu to stop at, the player has to reach title 1 from the disc's start alone. The stream
// is NTSC, so this also takes the other video standard through authoring and the readers.
TEST_F(DvdReaders, DiscWithoutMenusStartsTheFirstTitle) {
    const std::string first = Make("plain.mpg", "-target ntsc-dvd");
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, first.c_str()), kSuccess);
    std::string why;
    ASSERT_TRUE(WriteVideoTsFolder(&disc, scratch_.path(), &why)) << why;
    int code = -1;
    const std::string check = Shell(Quote(Reader("dvdread_check", "-ldvdread")) + " " + Quote(scratch_.path()) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
    const std::string play =
        Shell(Quote(Reader("dvdnav_play", "-ldvdnav -ldvdread")) + " " + Quote(scratch_.path()) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << play;
    EXPECT_NE(play.find("title 1"), std::string::npos) << play;
    const std::string listing = Shell("lsdvd -x " + Quote(scratch_.path()) + " 2>&1", &code);
    EXPECT_NE(listing.find("Format: NTSC"), std::string::npos) << listing;
}

}  // namespace
