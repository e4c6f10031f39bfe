// The stream walk on streams that outside encoders and multiplexers make:
// each is accepted where it belongs, refused where the variant forbids it, and
// its written sectors carry the very packets of the source, which a decoder
// reads without error.
#include <gtest/gtest.h>

#include <cstring>

#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "still_maker.h"
#include "vcd/av_stream.h"
#include "vcd/mpeg_source.h"
#include "vcd/stream_rules.h"

namespace {

// Collects the payload of a window of sectors while VideoCdAvStream::Write sends them. The window
// opens at the zero-based sector first and spans count sectors. With the default count of 0
// nothing is kept and the sink only counts.
struct FileSink : VcdSectorSink {
    std::string data;   // the Form 2 data of the data sectors
    uint32_t first = 0, count = 0, seen = 0;
    ResultCode SendSector(void*, const uint8_t* sector) override {
        // The data begins 8 bytes into the sector, behind the XA sub-header. Only sectors inside
        // the window are kept, so a test can leave out pads and join the rest into a plain MPEG
        // file.
        if (seen >= first && seen < first + count)
            data.append(reinterpret_cast<const char*>(sector) + 8, kForm2DataSize);
        // Sectors outside the window count too. This lets a test compare seen with TotalSectors().
        ++seen;
        return kSuccess;
    }
};

class StreamTools : public testing::Test {
protected:
    void SetUp() override {
        // All four tools are required before each test, even one that calls ffmpeg alone.
        for (const char* tool : {"ffmpeg", "ffprobe", "mpeg2enc", "mplex"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }
    // Makes `name` with ffmpeg from a test picture and a tone of one second.
    std::string Make(const std::string& name, const std::string& options, const std::string& audio = "") {
        const std::string path = dir_.File(name);
        int code = -1;
        // Both lavfi sources are endless, so -t 1 is what ends the file. The caller's options come
        // after it, just ahead of the output name, and so apply to the output.
        const std::string out = Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                                      "sine=frequency=440:sample_rate=44100" + audio + " -t 1 " + options + " " +
                                      Quote(path), &code);
        // A failed expectation does not stop the helper. The path is still returned, and the test
        // goes on to fail when it analyses the stream.
        EXPECT_EQ(code, 0) << out;
        return path;
    }
    // An MPEG-1 stream through the other encoder and multiplexer.
    std::string MakeMplexed(const std::string& name) {
        // Works in stages through files in the scratch directory: raw pictures as y4m, then the
        // video stream from mpeg2enc, the audio from ffmpeg, and last the multiplex of both by
        // mplex.
        const std::string path = dir_.File(name);
        const std::string y4m = dir_.File(name + ".y4m");
        int code = -1;
        std::string out = Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 1 -pix_fmt yuv420p " +
                                Quote(y4m), &code);
        EXPECT_EQ(code, 0) << out;
        const std::string m1v = dir_.File(name + ".m1v");
        const std::string mp2 = dir_.File(name + ".mp2");
        // The && chain ends at the first command that fails, so the one exit code answers for the
        // encoder, the audio and the multiplexer.
        out = Shell("mpeg2enc -v 0 -f 1 -o " + Quote(m1v) + " < " + Quote(y4m) + " && ffmpeg -v error -y -f lavfi "
                    "-i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a mp2 -b:a 224k " + Quote(mp2) +
                    " && mplex -v 0 -f 1 -o " + Quote(path) + " " + Quote(m1v) + " " + Quote(mp2), &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }
    // Lists the packets as text, one line each, in file order. Byte positions are not asked for,
    // so two files that pack the same packets differently still give equal text.
    std::string Packets(const std::string& path) {
        return Shell("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv " + Quote(path));
    }
    ScratchDir dir_;
};

// Takes each stream through analysis, the title rules and writing. The data sectors are then
// joined into a file whose packet list must equal that of the source.
TEST_F(StreamTools, AcceptedStreamsAreWrittenWithTheSourcesPackets) {
    struct Case {
        const char* name;
        std::string path;
        uint32_t type;
        uint32_t version;
        // True where the stream starts at a later clock value, so that leading pads are expected.
        bool mplexed;
    };
    // Building this table runs the encoders for all cases before the first one is checked. The
    // tone is mono, hence -ac 2 for the Super Video CD stream.
    const Case cases[] = {
        {"pal-vcd", Make("pal.mpg", "-target pal-vcd"), 2, 1, false},
        {"ntsc-vcd", Make("ntsc.mpg", "-target ntsc-vcd"), 1, 1, false},
        {"pal-svcd", Make("svcd.mpg", "-target pal-svcd -ac 2"), 3, 2, false},
        {"mplex", MakeMplexed("mplex.mpg"), 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCdAvStream stream;
        MpegFileSource source(c.path.c_str());
        MessageCapture capture;
        ASSERT_EQ(stream.Analyse(nullptr, source, c.type), kSuccess);
        ASSERT_EQ(CheckTitleStream(stream, c.type), kSuccess);
        EXPECT_EQ(stream.MpegVersion(), c.version);
        EXPECT_GE(stream.TotalSectors(), kMinTitleSectors);
        EXPECT_GT(stream.AccessUnitCount(), 0u);
        // A sector lasts 1200 ticks of the 90 kHz clock, as 75 are played in a second. A start at
        // SCR 36000 therefore leaves 36000 / 1200 = 30 sectors to fill ahead of the stream.
        EXPECT_EQ(stream.LeadingPads(), c.mplexed ? 30u : 0u) << "mplex starts at SCR 36000, ffmpeg at 0";
        // In 90 kHz ticks this is 81000, so the duration may fall up to a tenth short of the one
        // second that was encoded.
        EXPECT_GE(stream.Duration(), 90000u * 9 / 10);
        FileSink sink;
        // The window skips the leading pads, so the rebuilt file begins with the first data
        // sector.
        sink.first = stream.LeadingPads();
        sink.count = stream.DataSectors();
        uint8_t sector[kVcdSectorSize];
        ASSERT_EQ(stream.Write(nullptr, source, sink, sector), kSuccess);
        EXPECT_EQ(sink.seen, stream.TotalSectors());
        const std::string track = dir_.File(std::string(c.name) + ".track.mpg");
        ASSERT_TRUE(WriteWholeFile(track, sink.data));
        const std::string expected = Packets(c.path);
        // Guards the comparison below: two empty listings would be equal as well.
        EXPECT_GT(expected.size(), 100u);
        EXPECT_EQ(Packets(track), expected);
        int code = -1;
        // At this log level ffmpeg prints errors only, so empty output means the decoder had no
        // complaint. The exit code is checked separately because ffmpeg can report a decoding
        // error and still end with 0.
        EXPECT_EQ(Shell("ffmpeg -v error -i " + Quote(track) + " -f null -", &code), "");
        EXPECT_EQ(code, 0);
    }
}

// The same Super Video CD still is used twice, once with a type that takes it and once with a type
// that refuses its picture size.
TEST_F(StreamTools, StillsOfTheOtherEncoderBecomeSegmentItems) {
    struct Case {
        const char* name;
        bool super;
        uint32_t type;
        ResultCode result;
        const char* codec;
    };
    const std::string vcdStill = MakeVcdStill(dir_, "still.m1v", false);
    const std::string svcdStill = MakeVcdStill(dir_, "still.m2v", true);
    const Case cases[] = {
        {"Video CD still", false, 2, kSuccess, "mpeg1video,352,288"},
        {"Super Video CD still", true, 3, kSuccess, "mpeg2video,704,576"},
        {"704x576 on Video CD 2.0", true, 2, kBadProjectFile, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& still = c.super ? svcdStill : vcdStill;
        MessageCapture capture;
        VideoCdAvStream stream;
        MpegFileSource source(still.c_str());
        ResultCode result = stream.Analyse(nullptr, source, c.type);
        // The segment rules run only on a stream that passed analysis. Both steps share one
        // result, so the table need not say which of them refuses.
        if (result == kSuccess)
            result = CheckSegmentStream(stream, c.type);
        ASSERT_EQ(result, c.result);
        // A refused still has nothing to write, and its codec is null, which must not reach the
        // find() call at the end of the loop.
        if (c.result != kSuccess) {
            EXPECT_TRUE(capture.Contains(1025, "Picture size is illegal for Video CD"));
            continue;
        }
        EXPECT_TRUE(stream.Elementary());
        EXPECT_EQ(stream.TotalSectors() % kSegmentItemSectors, 0u);
        FileSink sink;
        // With first left at 0 the window opens at the first sector sent. Sectors after the window
        // are counted but not kept.
        sink.count = stream.DataSectors() + 1;   // with the end sector
        uint8_t sector[kVcdSectorSize];
        ASSERT_EQ(stream.Write(nullptr, source, sink, sector), kSuccess);
        const std::string wrapped = dir_.File(std::string(c.name) + ".mpg");
        ASSERT_TRUE(WriteWholeFile(wrapped, sink.data));
        int code = -1;
        EXPECT_EQ(Shell("ffmpeg -v error -i " + Quote(wrapped) + " -f null -", &code), "");
        EXPECT_EQ(code, 0);
        // The text sought is codec, width and height in a row. It is searched for within the
        // output because ffprobe puts the section name in front of the fields.
        EXPECT_NE(Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv " + Quote(wrapped))
                      .find(c.codec),
                  std::string::npos);
    }
}

TEST_F(StreamTools, StreamsTheVariantForbidsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string path;
        uint32_t type;
        ResultCode result;
        const char* message;   // null: accepted
    };
    // These three streams each serve two cases, a strict type that refuses them and a relaxed one
    // (7 or 8) that accepts them. The pair shows that the type alone decides.
    const std::string vcd48 = Make("vcd48.mpg", "-target pal-vcd -ar 48000");
    const std::string film = Make("film.mpg", "-target ntsc-vcd -r 24000/1001");
    const std::string wide = Make("wide.mpg", "-target pal-svcd -ac 2 -s 720x576");
    const Case cases[] = {
        {"48 kHz on VCD", vcd48, 2, kBadProjectFile, "Audio stream encoding parameters are not allowed for Video CD"},
        {"48 kHz relaxed", vcd48, 7, kSuccess, nullptr},
        {"mono on VCD", Make("mono.mpg", "-target pal-vcd -ac 1"), 2, kBadProjectFile,
         "Audio stream encoding parameters are not allowed for Video CD"},
        {"23.976 fps on VCD", film, 2, kBadProjectFile, "Frame rate of video stream is illegal for (Super) Video CDs"},
        {"23.976 fps relaxed", film, 7, kSuccess, nullptr},
        {"720x576 on SVCD", wide, 3, kBadProjectFile, "Picture size is illegal for Super Video CD"},
        {"720x576 relaxed", wide, 8, kSuccess, nullptr},
        // 2048-byte packs with the navigation packets of private stream 2.
        {"DVD stream on SVCD", Make("dvd.mpg", "-target pal-dvd -c:a mp2 -b:a 224k -ar 48000"), 3, kBadProjectFile,
         "Unexpected packet ID found in MPEG program stream"},
        {"SVCD stream on VCD", Make("svcd.mpg", "-target pal-svcd -ac 2"), 2, kBadProjectFile,
         "MPEG-2 streams are not allowed for Video CD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, set up before the analysis, keeps the count of messages
        // below free of those from earlier cases.
        MessageCapture capture;
        VideoCdAvStream stream;
        MpegFileSource source(c.path.c_str());
        ResultCode result = stream.Analyse(nullptr, source, c.type);
        if (result == kSuccess)
            result = CheckTitleStream(stream, c.type);
        EXPECT_EQ(result, c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
            // Neither analysis nor the title check may add a second message once the stream is
            // refused.
            EXPECT_EQ(capture.Messages().size(), 1u) << "one reason";
        }
    }
}

}  // namespace
