// The stream walk of Video CD titles and menu pages on streams built byte by
// byte: what it accepts and refuses per variant, what it learns (access units,
// pad sectors, content byte), and the sectors it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/msglib.h"
#include "support/message_capture.h"
#include "vcd/av_stream.h"
#include "vcd/mpeg_source.h"
#include "vcd/mpeg_builder.h"

namespace {

// Keeps a copy of the bytes, not the pointer: WriteAll lends Write one stack buffer for all
// sectors, so a stored pointer would see later sectors overwrite earlier ones and would dangle
// once WriteAll returns.
struct SectorCollector : VcdSectorSink {
    std::vector<Bytes> sectors;
    ResultCode SendSector(void*, const uint8_t* sector) override {
        sectors.emplace_back(sector, sector + kVcdSectorSize);
        return kSuccess;
    }
};

// The source lives just for this call, so nothing may read through it afterwards; WriteAll builds
// a fresh one over the same bytes. The null first argument is the window, and a call without one
// reports its progress to the status routine.
ResultCode Analyse(VideoCdAvStream& stream, const Bytes& bytes, uint32_t type) {
    MpegMemorySource source(bytes.data(), bytes.size());
    return stream.Analyse(nullptr, source, type);
}

ResultCode WriteAll(VideoCdAvStream& stream, const Bytes& bytes, SectorCollector& sink) {
    MpegMemorySource source(bytes.data(), bytes.size());
    uint8_t sector[kVcdSectorSize];
    return stream.Write(nullptr, source, sink, sector);
}

// Type numbers as Analyse takes them. The relaxed types lift some limits, such as the audio
// frequency and the frame rate, but not others: audio id C3 and a pack of 2325 bytes are refused
// under 7 as well.
constexpr uint32_t kVcd11 = 1, kVcd20 = 2, kSvcd = 3, kVcdRelaxed = 7, kSvcdRelaxed = 8;

TEST(VideoCdAvStream, RefusesWhatTheVariantForbidsAndTheRelaxedTypesAccept) {
    StreamSpec vcd;
    StreamSpec svcd;
    svcd.version = 2;
    svcd.width = 480;
    svcd.height = 576;
    struct Case {
        const char* name;
        StreamSpec spec;
        uint32_t type;
        ResultCode result;
        const char* message;   // null: accepted
    };
    // Takes the spec by value, so a case changes its own copy and the shared vcd and svcd bases
    // stay as they are for the rows below.
    auto with = [](StreamSpec s, auto change) {
        change(s);
        return s;
    };
    // The numbers in the changes are the raw codes of the stream headers: frequency 1 is 48 kHz,
    // mode 3 is mono, bitrate index 10 is 192 kbit/s in Layer II, and frame rate code 1 is 23.976
    // fps. A row departs from its base in one field, so a refusal can be put down to that field.
    const Case cases[] = {
        {"plain VCD", vcd, kVcd20, kSuccess, nullptr},
        {"VCD 1.1", vcd, kVcd11, kSuccess, nullptr},
        {"48 kHz audio", with(vcd, [](StreamSpec& s) { s.frequency = 1; }), kVcd20, kBadProjectFile,
         "Audio stream encoding parameters are not allowed for Video CD"},
        {"48 kHz relaxed", with(vcd, [](StreamSpec& s) { s.frequency = 1; }), kVcdRelaxed, kSuccess, nullptr},
        {"mono audio", with(vcd, [](StreamSpec& s) { s.mode = 3; }), kVcd20, kBadProjectFile,
         "Audio stream encoding parameters are not allowed for Video CD"},
        {"192 kbit/s audio", with(vcd, [](StreamSpec& s) { s.bitrate = 10; }), kVcd20, kBadProjectFile,
         "Audio stream encoding parameters are not allowed for Video CD"},
        {"Layer III", with(vcd, [](StreamSpec& s) { s.layer = 3; }), kVcd20, kBadProjectFile,
         "Illegal audio layer used in MPEG program stream"},
        {"23.976 fps", with(vcd, [](StreamSpec& s) { s.rate = 1; }), kVcd20, kBadProjectFile,
         "Frame rate of video stream is illegal for (Super) Video CDs"},
        {"23.976 fps SVCD", with(svcd, [](StreamSpec& s) { s.rate = 1; }), kSvcd, kBadProjectFile,
         "Frame rate of video stream is illegal for (Super) Video CDs"},
        {"23.976 fps relaxed", with(vcd, [](StreamSpec& s) { s.rate = 1; }), kVcdRelaxed, kSuccess, nullptr},
        {"two audio streams on VCD", with(vcd, [](StreamSpec& s) { s.extraAudioIds = {0xC1}; }), kVcd20,
         kBadProjectFile, "Multiple audio streams are not allowed for Video CD"},
        {"C2 without C0", with(vcd, [](StreamSpec& s) { s.audio = false; }), kVcd20, kSuccess, nullptr},
        {"C0 and C2 on SVCD", with(svcd, [](StreamSpec& s) { s.extraAudioIds = {0xC2}; }), kSvcd, kSuccess,
         nullptr},
        {"C1 and C2 together", with(svcd, [](StreamSpec& s) { s.extraAudioIds = {0xC1, 0xC2}; }), kSvcd,
         kBadProjectFile, "File contains an illegal combination of audio streams"},
        {"audio id C3", with(vcd, [](StreamSpec& s) { s.extraAudioIds = {0xC3}; }), kVcdRelaxed,
         kBadProjectFile, "Illegal audio stream ID found in MPEG program stream"},
        {"MPEG-2 on VCD", svcd, kVcd20, kBadProjectFile, "MPEG-2 streams are not allowed for Video CD"},
        {"MPEG-1 on SVCD", vcd, kSvcd, kBadProjectFile, "MPEG-1 streams are not allowed for Super Video CD"},
        {"MPEG-1 on relaxed SVCD", vcd, kSvcdRelaxed, kSuccess, nullptr},
        {"SVCD 48 kHz", with(svcd, [](StreamSpec& s) { s.frequency = 1; }), kSvcd, kBadProjectFile,
         "Audio stream encoding parameters are not allowed for Super Video CD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew per case, so a message left by an earlier row cannot satisfy the check of this
        // one.
        MessageCapture capture;
        VideoCdAvStream stream;
        EXPECT_EQ(Analyse(stream, ProgramStream(c.spec), c.type), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
            EXPECT_EQ(stream.DataSectors(), 0u) << "a refused stream leaves nothing behind";
            EXPECT_EQ(stream.AccessUnitCount(), 0u);
        } else {
            EXPECT_GT(stream.DataSectors(), 0u);
        }
    }
}

TEST(VideoCdAvStream, RefusesBrokenAndForeignPacketStructures) {
    const Bytes good = ProgramStream(StreamSpec{});
    // The first pack stays whole and the second breaks off after 1000 of its 2324 bytes, in the
    // middle of the pack.
    Bytes truncated(good.begin(), good.begin() + 2324 + 1000);
    Bytes privateStream = good;
    // Private stream 1 inside the first audio pack, in place of its padding.
    {
        // Written over the second pack without moving what follows, so the later packs keep their
        // offsets. SCR 1200 is one sector's time after the start, the place of the second sector.
        Bytes pack = Pack(1, 1200, {Mpeg1Packet({0xBD, Bytes(100, 0x20)})});
        std::copy(pack.begin(), pack.end(), privateStream.begin() + 2324);
    }
    Bytes unknown = good;
    // Skips the first pack (2324), the 12-byte MPEG-1 pack header and the start code prefix 00 00
    // 01, which lands on the id byte of the packet.
    unknown[2324 + 12 + 3] = 0xBC;   // the first audio pack's packet gets an id no variant takes
    // The size includes the four bytes of the end code, which travel in the same sector as the
    // pack before them. For 2325 the pack itself is 2321 bytes and would fit alone; with the end
    // code it is one byte too long.
    auto pack = [](size_t size) {
        Bytes b = Pack(1, 0, {SystemHeader(0xE0)}, size - 4);
        Append(b, {0, 0, 1, 0xB9});
        return b;
    };
    // A well-formed start code, but neither a pack header (BA) nor a sequence header (B3), so the
    // bytes open neither a program stream nor a video stream.
    Bytes fileStartsElsewhere = {0, 0, 1, 0xB5, 1, 2, 3, 4};
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t type;
        ResultCode result;
        const char* message;
    };
    // In the last row the byte behind the pack start code is C4, with top bits 11. MPEG-1 packs
    // have 0010 there and MPEG-2 packs 01, so the version cannot be told.
    const Case cases[] = {
        {"truncated", truncated, kVcd20, kBadProjectFile, "Incomplete packet found in MPEG program stream"},
        {"private stream 1", privateStream, kVcd20, kBadProjectFile, "OGT and other data streams are not supported"},
        {"private stream 1 relaxed", privateStream, kVcdRelaxed, kSuccess, nullptr},
        {"unknown id", unknown, kVcd20, kBadProjectFile, "Unknown packet ID found in MPEG program stream"},
        {"pack of 2324 bytes", pack(2324), kVcdRelaxed, kSuccess, nullptr},
        // A Form 2 sector carries 2324 bytes behind its subheader: one more does not fit.
        {"pack of 2325 bytes", pack(2325), kVcdRelaxed, kBadProjectFile,
         "File contains pack of unsupported size in MPEG program stream"},
        {"pack of 2328 bytes", pack(2328), kVcdRelaxed, kBadProjectFile,
         "File contains pack of unsupported size in MPEG program stream"},
        {"three bytes", Bytes{0, 0, 1}, kVcd20, kBadProjectFile, "File does not contain an MPEG stream"},
        {"not MPEG", fileStartsElsewhere, kVcd20, kBadProjectFile, "File does not contain a supported MPEG stream"},
        {"bad pack version", Bytes{0, 0, 1, 0xBA, 0xC4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kVcd20,
         kBadProjectFile, "File contains an MPEG program stream of an unsupported version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        VideoCdAvStream stream;
        EXPECT_EQ(Analyse(stream, c.bytes, c.type), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
    }
}

TEST(VideoCdAvStream, LearnsAccessUnitsPadsContentAndDuration) {
    StreamSpec spec;
    spec.gops = 4;
    spec.picturesPerGop = 3;
    // The stamps count a 90 kHz clock and a sector lasts 1/75 second, which is 1200 ticks. The
    // 12000 ticks here therefore become 10 leading pad sectors.
    spec.firstScr = 10 * 1200;   // ten sectors' worth of time before the first pack
    VideoCdAvStream stream;
    ASSERT_EQ(Analyse(stream, ProgramStream(spec), kVcd20), kSuccess);
    EXPECT_EQ(stream.MpegVersion(), 1u);
    EXPECT_EQ(stream.LeadingPads(), 10u);
    EXPECT_EQ(stream.TrailingPads(), 45u);
    // A group of pictures makes one video and one audio pack, and the end code has a pack of its
    // own: 4 * 2 + 1 = 9. This is also why access unit i starts at sector 2 * i.
    EXPECT_EQ(stream.DataSectors(), 4u * 2 + 1);
    EXPECT_TRUE(stream.EndCode());
    EXPECT_EQ(stream.Width(0), 352u);
    EXPECT_EQ(stream.Height(0), 288u);
    EXPECT_EQ(stream.Content(), 0x1C | 2) << "25 Hz video, stereo audio";
    // One picture at 25 Hz is 90000 / 25 = 3600 ticks, and 4 groups of 3 pictures make 12 of them.
    EXPECT_EQ(stream.Duration(), 12u * 3600);
    ASSERT_EQ(stream.AccessUnitCount(), 4u);
    // Sectors count from the first data sector, without the leading pads, while times are absolute
    // stamps: the first SCR, plus 9000 ticks until the first picture is shown, plus 10800 per
    // group. That gives 21000, 31800, 42600 and 53400.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stream.AccessUnits()[i].sector, 2 * i);
        EXPECT_EQ(stream.AccessUnits()[i].time, 12000u + 9000 + i * 3 * 3600);
    }
    EXPECT_EQ(stream.EntryCount(), 1u) << "the file starts with one entry";

    // Entries: the last access unit at or before each offset; beyond the end the last one.
    const uint32_t offsets[] = {0, 10800, 10799, 1000000};
    // Offsets count from the first access unit and need not be sorted. 0 and 10799 both fall on
    // unit 0, 10800 is exactly the start of unit 1, and 1000000 lies past the end and takes unit
    // 3. Unit 2 is hit by none and keeps flags 0.
    ASSERT_EQ(stream.DefineEntries(offsets, 4), kSuccess);
    const uint32_t expected[] = {VCD_AU_ENTRY, VCD_AU_ENTRY, 0, VCD_AU_ENTRY};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(stream.AccessUnits()[i].flags, expected[i]) << i;
}

TEST(VideoCdAvStream, MoreThan99EntriesAreRefusedAndResetToTheFirst) {
    StreamSpec spec;
    spec.gops = 120;
    // With one picture per group the access units lie 3600 ticks apart, so offset i * 3600 falls
    // on unit i. No two offsets share a unit, and the entry count equals the number of offsets
    // passed.
    spec.picturesPerGop = 1;
    spec.audio = false;
    VideoCdAvStream stream;
    ASSERT_EQ(Analyse(stream, ProgramStream(spec), kVcd20), kSuccess);
    ASSERT_EQ(stream.AccessUnitCount(), 120u);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 100; ++i)
        offsets.push_back(i * 3600);
    ASSERT_EQ(stream.DefineEntries(offsets.data(), 99), kSuccess);
    EXPECT_EQ(stream.EntryCount(), 99u);
    // Starts after the accepted call with 99 offsets, so the message can come from the refused
    // call alone.
    MessageCapture capture;
    EXPECT_EQ(stream.DefineEntries(offsets.data(), 100), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Number of entries exceeds 99"));
    // The refusal does not keep the 99 entries defined before: the stream is back at the single
    // entry on its first access unit, the state Analyse leaves.
    EXPECT_EQ(stream.EntryCount(), 1u);
    EXPECT_EQ(stream.AccessUnits()[0].flags, VCD_AU_ENTRY);
}

TEST(VideoCdAvStream, AHugeFirstScrIsRefusedWhenTheStreamIsAdded) {
    StreamSpec spec;
    // 2^31 ticks at 1200 per sector would be about 1.79 million pad sectors. The shift is done on
    // a 64-bit unsigned value because 1 << 31 does not fit a signed int.
    spec.firstScr = uint64_t{1} << 31;   // about six hours of pad sectors
    MessageCapture capture;
    VideoCdAvStream stream;
    EXPECT_EQ(Analyse(stream, ProgramStream(spec), kVcd20), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "first SCR"));
    spec.firstScr = 36000;   // what a multiplexer usually starts with
    // Uses the object that has just refused a stream: a failed analysis must not spoil the next
    // one. 36000 / 1200 gives the 30 pads.
    EXPECT_EQ(Analyse(stream, ProgramStream(spec), kVcd20), kSuccess);
    EXPECT_EQ(stream.LeadingPads(), 30u);
}

// The audio frame header is searched behind the MPEG-1 packet header, whatever
// its length: here the DTS of a 18-byte header holds FF F3 (a Layer III look-alike).
TEST(VideoCdAvStream, AudioHeaderIsSearchedBehindTheWholePacketHeader) {
    StreamSpec spec;
    spec.audio = false;
    spec.gops = 1;
    Bytes stream = ProgramStream(spec);
    // The two bytes begin with the bits 01, which mark the optional buffer size field of an MPEG-1
    // packet header. With the 6 bytes of start code and length, 5 of PTS and 5 of DTS they make
    // the 18-byte header.
    Bytes body = {0x60, 0x2E};
    PutStamp(body, 3, 9000);
    body.insert(body.end(), {0x11, 0xFF, 0xF3, 0x00, 0x01});   // DTS bytes as they fall
    Append(body, AudioFrame());
    // The packet length is big-endian and counts what follows the length field, so it is the size
    // of the body without these six bytes.
    Bytes packet = {0, 0, 1, 0xC0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    Append(packet, body);
    // The end pack is 16 bytes, a 12-byte pack header and the end code. The audio pack goes in
    // front of it because the end code has to stay last.
    Bytes withAudio(stream.begin(), stream.end() - 16);   // before the end pack
    Append(withAudio, Pack(1, 2400, {packet}));
    withAudio.insert(withAudio.end(), stream.end() - 16, stream.end());
    MessageCapture capture;
    VideoCdAvStream analysed;
    ASSERT_EQ(Analyse(analysed, withAudio, kVcd20), kSuccess);
    ASSERT_TRUE(analysed.HasAudio(0));
    // FF FD is the sync and Layer II of the real frame, and B0 stands for 224 kbit/s at 44.1 kHz.
    // A search that began inside the packet header would have stopped at the FF F3 of the DTS and
    // returned F3 here.
    EXPECT_EQ(analysed.AudioHeader(0)[1], 0xFD);
    EXPECT_EQ(analysed.AudioHeader(0)[2], 0xB0);
}

TEST(VideoCdAvStream, ScanInformationIsWarnedAboutOnSuperVideoCdOnly) {
    StreamSpec spec;
    spec.version = 2;
    spec.width = 480;
    spec.height = 576;
    spec.scanInfo = false;
    spec.gops = 3;
    {
        MessageCapture capture;
        VideoCdAvStream stream;
        ASSERT_EQ(Analyse(stream, ProgramStream(spec), kSvcd), kSuccess);
        EXPECT_EQ(stream.AccessUnitCount(), 3u);
        // Counted instead of asked with Contains, which could not tell two warnings from three.
        // Three access units give two, as the first is exempt, and the analysis still succeeds.
        size_t warnings = 0;
        for (const auto& m : capture.Messages())
            warnings += m.text.find("No scan information encoded at access point") != std::string::npos ? 1 : 0;
        EXPECT_EQ(warnings, 2u) << "every access unit after the first";
    }
    spec.scanInfo = true;
    MessageCapture capture;
    VideoCdAvStream stream;
    ASSERT_EQ(Analyse(stream, ProgramStream(spec), kSvcd), kSuccess);
    EXPECT_FALSE(capture.Contains(1025, "No scan information"));
}

TEST(VideoCdAvStream, StillsAreOnePictureAndFillTheirSectorsExactly) {
    struct Case {
        bool mpeg2;
        size_t slice;
    };
    // Slice sizes that leave the last packet 0, 1, 3, 6 or 7 bytes short of
    // its capacity (2294 / 2305 bytes for MPEG-1, 2288 / 2301 for MPEG-2),
    // in the first data sector and in a later one; the stills carry 36
    // (MPEG-1) and 55 (MPEG-2) bytes beside the slice.
    const Case cases[] = {{false, 1000}, {false, 2294 - 36}, {false, 2294 - 39}, {false, 2294 - 42},
                          {false, 2294 - 43}, {false, 2294 + 2305 - 37}, {false, 2294 + 2305 - 42},
                          {false, 2294 + 2305 - 36}, {false, 9000}, {true, 1000}, {true, 2288 - 62},
                          {true, 2288 - 63}, {true, 2288 + 2301 - 55}, {true, 2288 + 2301 - 62},
                          {true, 2288 + 2301 - 63}, {true, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mpeg2 ? "MPEG-2 " : "MPEG-1 ") << c.slice);
        const Bytes still = Still(352, 288, c.slice, 1, c.mpeg2);
        VideoCdAvStream stream;
        ASSERT_EQ(Analyse(stream, still, c.mpeg2 ? kSvcd : kVcd20), kSuccess);
        EXPECT_TRUE(stream.Elementary());
        ASSERT_EQ(stream.AccessUnitCount(), 1u);
        // The picture begins in the second sector, so the first one carries none of it; the loop
        // below still requires that sector to be filled to its end.
        EXPECT_EQ(stream.AccessUnits()[0].sector, 1u);
        EXPECT_EQ(stream.TrailingPads(), 1u) << "the end sector";
        SectorCollector sink;
        ASSERT_EQ(WriteAll(stream, still, sink), kSuccess);
        ASSERT_EQ(sink.sectors.size(), stream.TotalSectors());
        Bytes payload;
        // Walks the sectors as a reader would: 8 subheader bytes, the pack header, then packet
        // after packet by their length fields. The video bytes are gathered on the way, to be
        // compared with the source at the end.
        for (uint32_t i = 0; i < sink.sectors.size(); ++i) {
            const Bytes& s = sink.sectors[i];
            const size_t packStart = 8;
            size_t pos = packStart + (c.mpeg2 ? 14 : 12);
            // Every packet of the sector tiles it up to byte 2332 (or the end code).
            while (pos < 2332) {
                ASSERT_EQ(s[pos], 0);
                ASSERT_EQ(s[pos + 1], 0);
                ASSERT_EQ(s[pos + 2], 1);
                // The end code has no length field, so it is stepped over by hand and the walk
                // stops. The check of pos behind the loop then requires it to be the last four
                // bytes before 2332.
                if (s[pos + 3] == 0xB9) {
                    pos += 4;
                    break;
                }
                const size_t length = (s[pos + 4] << 8) | s[pos + 5];
                if (s[pos + 3] == 0xE1) {
                    size_t h = pos + 6;
                    // An MPEG-2 packet header is 9 bytes plus the count in its ninth byte. 2324
                    // bytes less 14 for the pack header and 9 for the packet header leave the 2301
                    // bytes of a later packet; the 13 further header bytes of the first one bring
                    // it to 2288.
                    if (c.mpeg2) {
                        h = pos + 9 + s[pos + 8];
                    } else {
                        // An MPEG-1 header may begin with FF stuffing, then the two-byte buffer
                        // field, then either 10 bytes of PTS and DTS (top nibble 3) or one byte
                        // for no stamps. 2312 bytes behind the pack header less 6 + 2 + 10 is
                        // 2294, and less 6 + 1 is 2305.
                        while (s[h] == 0xFF)
                            ++h;
                        if ((s[h] & 0xC0) == 0x40)
                            h += 2;
                        h += (s[h] >> 4) == 3 ? 10 : 1;
                    }
                    payload.insert(payload.end(), s.begin() + h, s.begin() + pos + 6 + length);
                }
                pos += 6 + length;
            }
            EXPECT_EQ(pos, 2332u) << "sector " << i;
            // The four bytes behind the 2324 of user data belong to the sector's tail and stay
            // zero.
            for (size_t b = 2332; b < 2336; ++b)
                EXPECT_EQ(s[b], 0);
        }
        EXPECT_EQ(payload, still) << "the packets carry the stream exactly";
    }
}

TEST(VideoCdAvStream, ElementaryStreamsMustBeOnePicture) {
    MessageCapture capture;
    VideoCdAvStream stream;
    // The fourth argument is 30 where the stills test passes 1, and a bare video stream is
    // accepted for a single picture alone.
    EXPECT_EQ(Analyse(stream, Still(352, 288, 100, 30), kVcd20), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Video streams for motion video must be packetised"));
}

TEST(VideoCdAvStream, FieldPicturesCountOnceBothFieldsAreSeen) {
    Bytes video = SequenceHeader(480, 576, 3);
    Append(video, SequenceExtension());
    Append(video, Gop());
    // Structure codes 1 and 2 are the top and bottom field, 3 is a whole frame. The loop makes
    // four fields, two full pairs; were each picture header counted, the duration would be 5 *
    // 3600 instead of 3 * 3600.
    for (int i = 0; i < 4; ++i) {
        Append(video, Picture(1));
        Append(video, PictureCodingExtension(i % 2 == 0 ? 1 : 2));
        Append(video, Slice());
    }
    Append(video, Picture(2));
    Append(video, PictureCodingExtension(3));
    Append(video, Slice());
    Append(video, SequenceEnd());
    // 2320 bytes leave room for the end code in the same sector, 2324 together.
    Bytes ps = Pack(2, 0, {SystemHeader(0xE0), Mpeg2Packet({0xE0, video, true, 9000})}, 2320);
    Append(ps, {0, 0, 1, 0xB9});
    VideoCdAvStream stream;
    ASSERT_EQ(Analyse(stream, ps, kSvcd), kSuccess);
    EXPECT_EQ(stream.Duration(), 3u * 3600) << "two field pairs and one frame";
}

// A user-data record of length 0 ends the walk over the records (it would
// never advance); the records behind it are not read.
TEST(VideoCdAvStream, UserDataWalkEndsAtAZeroLength) {
    struct Case {
        Bytes records;
        bool scanInfo;
    };
    // A record is a tag, a length that counts tag and length byte too, and its data; tag 0x10 is
    // the one that satisfies the scan check. In the second row the step of 4 leads from 0x11 to
    // the 0x10 record. In the third the length is 0, so the 0x10 behind it is not reached.
    const Case cases[] = {
        {{0x10, 0x04, 0, 0}, true},
        {{0x11, 0x04, 0, 0, 0x10, 0x03, 0}, true},
        {{0x11, 0x00, 0x10, 0x04, 0, 0}, false},
        {{0x10, 0x40, 0, 0}, false},   // longer than the unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records.size());
        Bytes video = SequenceHeader(480, 576, 3);
        Append(video, SequenceExtension());
        Append(video, Gop());
        Append(video, Picture(1));
        Append(video, PictureCodingExtension(3));
        Append(video, UserData(c.records));
        Append(video, Slice());
        Append(video, SequenceEnd());
        Bytes ps = Pack(2, 0, {SystemHeader(0xE0), Mpeg2Packet({0xE0, video, true, 9000})});
        Append(ps, {0, 0, 1, 0xB9});
        // The second access unit carries the record; the first needs none.
        Bytes twice = ps;
        // Takes the end code off again, so that the second pack follows the first directly and the
        // end code comes once, at the very end.
        twice.resize(twice.size() - 4);
        Bytes second = Pack(2, 1200, {Mpeg2Packet({0xE0, video, true, 18000})}, 2320);
        Append(twice, second);
        Append(twice, {0, 0, 1, 0xB9});
        MessageCapture capture;
        VideoCdAvStream stream;
        ASSERT_EQ(Analyse(stream, twice, kSvcd), kSuccess);
        EXPECT_EQ(stream.AccessUnitCount(), 2u);
        // The warning must appear exactly when no usable record was found, so both directions are
        // checked in one comparison.
        EXPECT_EQ(capture.Contains(1025, "No scan information"), !c.scanInfo);
    }
}

TEST(VideoCdAvStream, ProgramStreamSectorsCarryThePacksWithTheirSubheaders) {
    struct Case {
        uint32_t type;
        uint32_t version;
    };
    for (const Case& c : {Case{kVcd20, 1}, Case{kSvcd, 2}}) {
        SCOPED_TRACE(c.type);
        StreamSpec spec;
        spec.version = c.version;
        if (c.version == 2) {
            spec.width = 480;
            spec.height = 576;
        }
        spec.firstScr = c.version == 1 ? 2 * 1200 : 0;
        const Bytes bytes = ProgramStream(spec);
        VideoCdAvStream stream;
        // The file number is set before the analysis and has to turn up as the first subheader
        // byte of pad and data sectors alike.
        stream.SetXaFileNumber(c.version == 1 ? 4 : 1);
        ASSERT_EQ(Analyse(stream, bytes, c.type), kSuccess);
        SectorCollector sink;
        ASSERT_EQ(WriteAll(stream, bytes, sink), kSuccess);
        ASSERT_EQ(sink.sectors.size(), stream.TotalSectors());
        const uint32_t lead = stream.LeadingPads();
        const uint8_t file = c.version == 1 ? 4 : 1;
        for (uint32_t i = 0; i < lead; ++i) {
            const Bytes expected = {file, 0, static_cast<uint8_t>(c.version == 1 ? 0x60 : 0x20), 0};
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.sectors[i].begin()));
        }
        Bytes copied;
        size_t at = 0;
        for (uint32_t i = 0; i < stream.DataSectors(); ++i) {
            const Bytes& s = sink.sectors[lead + i];
            EXPECT_TRUE(std::equal(s.begin(), s.begin() + 4, s.begin() + 4)) << "both subheader copies";
            // A data sector holds one pack of 2324 bytes, except the last, which takes what is
            // left of the stream; the rest of that sector must be zero.
            const size_t size = i + 1 < stream.DataSectors() ? 2324 : bytes.size() - at;
            EXPECT_TRUE(std::equal(bytes.begin() + at, bytes.begin() + at + size, s.begin() + 8));
            EXPECT_TRUE(std::all_of(s.begin() + 8 + size, s.end(), [](uint8_t b) { return b == 0; }));
            at += size;
            // Video and audio packs alternate, beginning with video. The last sector also has an
            // even index, so the choice below has to ask for last before it asks for video.
            const bool video = i % 2 == 0;
            const bool last = i + 1 == stream.DataSectors();
            Bytes expected;
            // The third byte is the submode: 0x62 is real-time Form 2 video and 0x64 the same for
            // audio. On SVCD the last sector adds the end-of-file bit, 0x62 | 0x80 = 0xE2, whereas
            // on VCD it is 0x61 and the trailing pads follow.
            if (c.version == 2)
                expected = {file, 1, static_cast<uint8_t>(last ? 0xE2 : 0x62), 0x80};
            else if (last)
                expected = {file, 1, 0x61, 0x00};   // the end code alone: end of record
            else if (video)
                expected = {file, 1, 0x62, 0x0F};
            else
                expected = {file, 1, 0x64, 0x7F};
            EXPECT_EQ(Bytes(s.begin(), s.begin() + 4), expected) << "sector " << i;
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(stream.TrailingPads(), c.version == 1 ? 45u : 0u);
        if (stream.TrailingPads() != 0) {
            const Bytes& trailing = sink.sectors.back();
            EXPECT_EQ(Bytes(trailing.begin(), trailing.begin() + 4), (Bytes{file, 0, 0x60, 0}));
        }
        EXPECT_EQ(stream.AccessUnitCount(), 3u) << "writing collects nothing again";
    }
}

// The write walks the source again: a source that changed since the analysis
// must neither overrun a sector nor bring another number of sectors.
TEST(VideoCdAvStream, AChangedSourceFailsTheWriteWithoutOverrun) {
    const Bytes original = ProgramStream(StreamSpec{});
    Bytes longerPack = original;
    // Inserted 100 bytes before the end of the first pack, which grows to 2424 bytes, more than a
    // sector can carry.
    longerPack.insert(longerPack.begin() + 2324 - 100, 100, 0x00);   // zeros that stay with the first pack
    Bytes morePacks = original;
    // Repeats the second pack ahead of the 16-byte end pack, one data sector more than the
    // analysis counted. The next change drops the last full pack instead, one sector fewer.
    morePacks.insert(morePacks.end() - 16, original.begin() + 2324, original.begin() + 2 * 2324);
    Bytes fewerPacks(original.begin(), original.end() - 2324 - 16);
    Append(fewerPacks, Bytes(original.end() - 16, original.end()));
    Bytes garbage = original;
    // The low length byte of the first packet in the third pack: two packs, the 12-byte pack
    // header, then the sixth byte of the packet.
    garbage[2324 * 2 + 12 + 5] = 0xFF;   // a packet length running past the pack
    const Bytes* changes[] = {&longerPack, &morePacks, &fewerPacks, &garbage};
    for (const Bytes* changed : changes) {
        VideoCdAvStream stream;
        ASSERT_EQ(Analyse(stream, original, kVcd20), kSuccess);
        MessageCapture capture;
        SectorCollector sink;
        EXPECT_EQ(WriteAll(stream, *changed, sink), kFileTooShort);
        EXPECT_TRUE(capture.Contains(1025, "Source file has changed since it was added to the volume"));
        // Sectors written before the change is noticed may already have reached the sink, but
        // never more than the analysis promised.
        EXPECT_LE(sink.sectors.size(), stream.LeadingPads() + stream.DataSectors());
    }
}

// The progress of an analysis: the bar a call without window sees, moved once
// per MiB read, and a cancel from the status routine ends the analysis with 7.
struct AnalysisEvents {
    explicit AnalysisEvents(uint32_t cancelAt) {
        events.clear();
        cancel = cancelAt;
        MsgRegisterThreadStatFunc(&Routine);
    }
    ~AnalysisEvents() { MsgRegisterThreadStatFunc(nullptr); }
    static uint32_t Routine(const MsgStatusEvent* event) {
        events.push_back(*event);
        // A nonzero return asks for the cancel. 0xFFFFFFF0 as the position is never reached by
        // these streams and so means no cancel.
        return event->code == MSG_EVENT_SETPOS && event->position == cancel ? 1 : 0;
    }
    static size_t CountOf(uint32_t code) {
        size_t n = 0;
        for (const MsgStatusEvent& e : events)
            n += e.code == code ? 1 : 0;
        return n;
    }
    inline static std::vector<MsgStatusEvent> events;
    inline static uint32_t cancel = 0;
};

TEST(VideoCdAvStream, AnalysisShowsItsProgressAndCanBeCancelled) {
    StreamSpec spec;
    spec.gops = 800;
    const Bytes bytes = ProgramStream(spec);
    ASSERT_GT(bytes.size(), 3 * 1024 * 1024u) << "the stream must span several MiB";
    // Rounded up, so a started MiB counts as a whole one in the range of the bar.
    const uint32_t mib = static_cast<uint32_t>((bytes.size() + 1024 * 1024 - 1) / (1024 * 1024));
    {
        AnalysisEvents seen(0xFFFFFFF0u);
        VideoCdAvStream stream;
        ASSERT_EQ(Analyse(stream, bytes, kVcd20), kSuccess);
        ASSERT_FALSE(AnalysisEvents::events.empty());
        EXPECT_EQ(AnalysisEvents::events.front().code, MSG_EVENT_BEGIN);
        EXPECT_EQ(AnalysisEvents::events.front().barKind, 5u);
        EXPECT_EQ(AnalysisEvents::events.back().code, MSG_EVENT_END);
        bool titled = false;
        for (const MsgStatusEvent& e : AnalysisEvents::events) {
            titled = titled || (e.code == MSG_EVENT_TEXT1 && strcmp(e.text, "Processing MPEG program stream") == 0);
            EXPECT_TRUE(e.code != MSG_EVENT_RANGE || e.total == mib) << e.total;
        }
        EXPECT_TRUE(titled);
        // Positions 1 to the last whole MiB, then the end.
        EXPECT_EQ(AnalysisEvents::CountOf(MSG_EVENT_SETPOS), bytes.size() / (1024 * 1024) + 1);
    }
    {
        // Cancels at the second MiB, in the middle of the stream; what had been learnt up to there
        // must be gone.
        AnalysisEvents seen(2);
        VideoCdAvStream stream;
        EXPECT_EQ(Analyse(stream, bytes, kVcd20), kCancelled);
        EXPECT_EQ(stream.DataSectors(), 0u);
    }
    // A call that names its window sees no bar for a small file, nor does writing.
    AnalysisEvents seen(0xFFFFFFF0u);
    VideoCdAvStream stream;
    // Takes just the first MiB of the stream, which ends inside a pack. The result is therefore
    // ignored, and the check is that no event arrives; the window can be any non-null pointer
    // here.
    MpegMemorySource source(bytes.data(), 1024 * 1024);
    int window = 0;
    (void)stream.Analyse(&window, source, kVcd20);
    EXPECT_TRUE(AnalysisEvents::events.empty());
}

}  // namespace
