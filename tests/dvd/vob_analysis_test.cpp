// Analysis of program streams and still pictures into video objects.
#include <gtest/gtest.h>

#include "dvd/analysis_helpers.h"
#include "dvd/dvd_time.h"
#include "dvd/ifo_tables.h"
#include "dvd/stream_maker.h"
#include "support/message_capture.h"

namespace {

// The LPCM stream takes number 1 because MPEG audio already has number 0, and two streams on one
// number are refused whatever their kinds.
DvdStreamSpec TwoAudioSpec() {
    DvdStreamSpec spec;
    DvdAudioSpec mpeg;
    DvdAudioSpec lpcm;
    lpcm.kind = DvdAudioKind::kLpcm;
    lpcm.number = 1;
    spec.audio = {mpeg, lpcm};
    return spec;
}

// Uses the default spec of 3 VOBUs with 12 frames at 25 Hz. A frame lasts 3600 ticks, so units
// start at 90000, 133200 and 176400.
TEST(VobAnalysis, UnitsCellsAndTimesOfAProgramStream) {
    const DvdStreamSpec spec = TwoAudioSpec();
    const std::string stream = MakeProgramStream(spec);
    VobData vob;
    ASSERT_EQ(AnalyseProgram(stream, &vob), kSuccess);
    EXPECT_EQ(vob.sizePacks, stream.size() / 2048);
    EXPECT_EQ(vob.width, 720);
    EXPECT_EQ(vob.height, 576);
    EXPECT_EQ(vob.sequenceKind, 2);
    EXPECT_EQ(vob.audioCount, 2u);
    ASSERT_EQ(vob.vobuCount, 3u);
    ASSERT_EQ(vob.cellCount, 1u);
    uint32_t packs = 0;
    // The running total checks that the units follow each other without a gap or overlap and
    // together cover the whole stream.
    for (uint32_t i = 0; i < vob.vobuCount; ++i) {
        const VobuRecord& unit = vob.vobus[i];
        EXPECT_EQ(unit.startTime, kFirstPts + i * 12 * 3600) << i;
        EXPECT_EQ(unit.endTime, kFirstPts + (i + 1) * 12 * 3600) << i;
        EXPECT_EQ(unit.firstPack, packs) << i;
        // The value is counted in packs from the start of the unit, where pack 0 is the navigation
        // pack, so a real picture end is above 0 and below the unit's length.
        EXPECT_NE(unit.refEnd[0], 0u) << i;
        EXPECT_LT(unit.refEnd[0], unit.length) << i;
        // Both audio streams have a packet at or after the unit's start.
        EXPECT_NE(unit.audioSync[0], 0u) << i;
        EXPECT_NE(unit.audioSync[1], 0u) << i;
        packs += unit.length;
    }
    EXPECT_EQ(packs, vob.sizePacks);
    // Times are BCD bytes for hours, minutes, seconds and frames, with the frame rate in the top
    // two bits of the last. 12 frames at 25 Hz give 0x40 | 0x12 = 0x52.
    EXPECT_EQ(vob.vobus[1].elapsed, 0x00000052u);        // 12 frames at 25 Hz
    EXPECT_EQ(vob.cells[0].playbackTime, 0x00000151u);   // 1 s 11 frames
    EXPECT_EQ(vob.firstStartTime, kFirstPts);
    EXPECT_EQ(vob.lastEndTime, kFirstPts + 36 * 3600);
}

// The length of the last unit must not depend on a sequence end code.
TEST(VobAnalysis, LastPictureCountsWithoutSequenceEnd) {
    for (bool end : {true, false}) {
        DvdStreamSpec spec;
        spec.sequenceEnd = end;
        VobData vob;
        ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
        EXPECT_EQ(vob.lastEndTime, kFirstPts + 36 * 3600) << "end code " << end;
        // The end code leaves the unit's end time, 90000 + 129600 = 219600, in this field; without
        // the code it stays 0.
        EXPECT_EQ(vob.vobus[2].seqEndTime, end ? kFirstPts + 36 * 3600 : 0u);
    }
}

// Without DSI data the stream carries no cell id, yet the units must still be found and gathered
// into a single cell.
TEST(VobAnalysis, NavigationPackWithPaddingIsRebuilt) {
    DvdStreamSpec spec;
    spec.navData = false;
    VobData vob;
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
    EXPECT_EQ(vob.vobuCount, 3u);
    EXPECT_EQ(vob.cellCount, 1u);
}

// Six units with a new id every second one carry the ids 1, 1, 2, 2, 3, 3, so cell c holds units
// 2c and 2c + 1, 24 frames in total.
TEST(VobAnalysis, CellsFollowTheDsiCellIds) {
    DvdStreamSpec spec;
    spec.vobus = 6;
    spec.newCellEvery = 2;
    VobData vob;
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
    ASSERT_EQ(vob.cellCount, 3u);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(vob.cells[c].firstVobu, 2 * c);
        EXPECT_EQ(vob.cells[c].lastVobu, 2 * c + 1);
        EXPECT_EQ(vob.cells[c].playbackTime, FramesToDvdTime(3, 24));
    }
    // Elapsed time counts from the start of the cell, not of the stream: unit 3 is the second of
    // its cell and has 12 frames before it, while unit 4 opens a cell and shows zero frames with
    // just the rate bits set.
    EXPECT_EQ(vob.vobus[3].elapsed, FramesToDvdTime(3, 12));
    EXPECT_EQ(vob.vobus[4].elapsed, 0x00000040u);
}

// A cell id is a byte: a 256th cell cannot be named, the table never overflows.
TEST(VobAnalysis, CellIdsPastTheLastStayInTheLastCell) {
    DvdStreamSpec spec;
    spec.vobus = 300;
    // The ids run from 1 to 255 for units 0 to 254, then wrap to 0, 1, 2 and so on. The wrapped
    // ids must not open new cells, so the last cell takes units 254 to 299.
    spec.newCellEvery = 1;
    // One small picture per unit fits a single video pack, which keeps the 300 units at two packs
    // each.
    spec.framesPerVobu = 1;
    spec.videoPadBytes = 16;
    VobData vob;
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
    EXPECT_EQ(vob.cellCount, 255u);
    EXPECT_EQ(vob.cells[254].firstVobu, 254);
    EXPECT_EQ(vob.cells[254].lastVobu, 299);
}

TEST(VobAnalysis, WrongAudioCountOfSystemHeaderIsCorrected) {
    DvdStreamSpec spec;
    spec.audio = {DvdAudioSpec()};
    // The system header announces two streams while packets of one are present. This is reported
    // but not refused, and the count follows the packets.
    spec.systemAudioBound = 2;
    MessageCapture capture;
    VobData vob;
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
    EXPECT_EQ(vob.audioCount, 1u);
    EXPECT_TRUE(capture.Contains(1025, "Wrong number of audio streams reported by system header"));
}

// One stream that the analysis must turn down. `change` gets a default spec and an empty string
// and has to fill the string itself; its lambdas capture nothing, as they are stored as plain
// function pointers.
struct Refusal {
    const char* name;
    void (*change)(DvdStreamSpec* spec, std::string* stream);
    const char* message;
};

// Replaces the whole stream, so changes to the spec go before this call and patches to single
// bytes after it.
void Rebuild(DvdStreamSpec* spec, std::string* stream) {
    *stream = MakeProgramStream(*spec);
}

// Patched offsets rest on the fixed pack layout. In a pack, byte 17 is the first packet's id and
// bytes 18 and 19 its length; in the navigation pack, byte 1027 is the id of the DSI packet. The
// video case sets a length of 7, although the flags and the PTS alone take 3 + 5 = 8 bytes. The
// truncated case leaves 1048 bytes of the last pack.
const Refusal kRefusals[] = {
    {"no navigation pack",
     [](DvdStreamSpec* s, std::string* b) { s->navPacks = false; Rebuild(s, b); },
     "First pack of video object does not contain a NV_PCK"},
    {"44.1 kHz MPEG audio",
     [](DvdStreamSpec* s, std::string* b) { s->audio = {DvdAudioSpec()}; s->audio[0].mpegFrequency = 0; Rebuild(s, b); },
     "Illegal sampling frequency used in MPEG audio stream"},
    {"Layer III audio",
     [](DvdStreamSpec* s, std::string* b) { s->audio = {DvdAudioSpec()}; s->audio[0].mpegLayerBits = 1; Rebuild(s, b); },
     "Illegal audio layer used in MPEG audio stream"},
    {"Layer I audio",
     [](DvdStreamSpec* s, std::string* b) { s->audio = {DvdAudioSpec()}; s->audio[0].mpegLayerBits = 3; Rebuild(s, b); },
     "Illegal audio layer used in MPEG audio stream"},
    {"23.976 fps",
     [](DvdStreamSpec* s, std::string* b) { s->frameRate = 1; s->height = 480; Rebuild(s, b); },
     "Frame rate of video stream is illegal for DVD Video"},
    {"480 lines at 25 Hz",
     [](DvdStreamSpec* s, std::string* b) { s->height = 480; Rebuild(s, b); },
     "Picture height of video stream does not match its frame rate"},
    {"MPEG-1 at 720 wide",
     [](DvdStreamSpec* s, std::string* b) { s->mpeg2 = false; Rebuild(s, b); },
     "Picture size of MPEG-1 video stream is illegal for DVD Video"},
    {"640 wide",
     [](DvdStreamSpec* s, std::string* b) { s->width = 640; Rebuild(s, b); },
     "Picture size of video stream is illegal for DVD Video"},
    {"sub-picture in a title",
     [](DvdStreamSpec* s, std::string* b) { s->subPicture = true; Rebuild(s, b); },
     "Sub-picture stream found in video object"},
    {"two streams on one number",
     [](DvdStreamSpec* s, std::string* b) {
         // Both specs keep the default number 0. Their sub-stream bytes differ, 0x80 and 0xA0, so
         // the clash lies in the number alone.
         DvdAudioSpec ac3;
         ac3.kind = DvdAudioKind::kAc3;
         DvdAudioSpec lpcm;
         lpcm.kind = DvdAudioKind::kLpcm;
         s->audio = {ac3, lpcm};
         Rebuild(s, b);
     },
     "Audio stream number assigned more than once in video object"},
    {"truncated stream",
     [](DvdStreamSpec* s, std::string* b) { Rebuild(s, b); b->resize(b->size() - 1000); },
     "Incomplete pack found in video object"},
    {"PCI without DSI",
     [](DvdStreamSpec* s, std::string* b) { Rebuild(s, b); (*b)[2048 * 0 + 1024 + 3] = static_cast<char>(0xBE); },
     "DSI packet not found in NV_PCK of video object"},
    {"video header longer than its packet",
     [](DvdStreamSpec* s, std::string* b) { Rebuild(s, b); (*b)[2048 + 14 + 4] = 0; (*b)[2048 + 14 + 5] = 7; },
     "Incomplete video packet found in video object"},
    {"audio header longer than its packet",
     [](DvdStreamSpec* s, std::string* b) {
         s->audio = {DvdAudioSpec()};
         Rebuild(s, b);
         // The first audio pack: its PES header length runs past the packet.
         for (size_t at = 0; at < b->size(); at += 2048) {
             // The id check passes over navigation packs, which have 0xBB here, and video packs,
             // which have 0xE0.
             if (static_cast<uint8_t>((*b)[at + 17]) == 0xC0) {
                 (*b)[at + 14 + 4] = 0;
                 (*b)[at + 14 + 5] = 4;
                 break;
             }
         }
     },
     "Incomplete audio packet found in video object"},
    {"system header later in a pack",
     [](DvdStreamSpec* s, std::string* b) {
         Rebuild(s, b);
         const char header[4] = {0, 0, 1, static_cast<char>(0xBB)};
         std::string& bytes = *b;
         // A padding packet first, then a system header, in the second pack.
         std::string pack(2048, '\0');
         // The new pack has 14 bytes of pack header and a 16-byte padding packet, which puts the
         // system header at offset 30. Its length of 2048 - 36 = 2012 reaches exactly to the end
         // of the pack.
         const uint8_t start[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
         pack.replace(0, 14, reinterpret_cast<const char*>(start), 14);
         const uint8_t pad[6] = {0, 0, 1, 0xBE, 0, 10};
         pack.replace(14, 6, reinterpret_cast<const char*>(pad), 6);
         pack.replace(30, 4, header, 4);
         pack[34] = static_cast<char>((2048 - 36) >> 8);
         pack[35] = static_cast<char>((2048 - 36) & 0xFF);
         // Replaces the first video pack by one of equal size, so the packs behind it keep their
         // places.
         bytes.replace(2048, 2048, pack);
     },
     "Found system header at illegal pack offset in video object"},
};

// Each case starts from a fresh spec and its own capture, so a message from one case cannot
// satisfy another. The checks are EXPECTs, so a failing case does not hide those after it.
TEST(VobAnalysis, RefusesStreamsDvdVideoDoesNotAllow) {
    for (const Refusal& refusal : kRefusals) {
        DvdStreamSpec spec;
        std::string stream;
        refusal.change(&spec, &stream);
        MessageCapture capture;
        VobData vob;
        EXPECT_EQ(AnalyseProgram(stream, &vob), kBadProjectFile) << refusal.name;
        EXPECT_TRUE(capture.Contains(1025, refusal.message)) << refusal.name;
    }
}

TEST(VobAnalysis, RefusesWhatIsNoProgramStream) {
    // The size is exactly two packs, so the refusal must come from the content and not from an
    // incomplete pack.
    const std::string junk(4096, 'x');
    MessageCapture capture;
    VobData vob;
    EXPECT_EQ(AnalyseProgram(junk, &vob), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "File does not contain a supported MPEG program stream"));
}

// Fills the table through AppendVobu directly, which reaches the limit without a stream of that
// many units. The capture starts after the loop, as the one call beyond the limit must bring the
// message.
TEST(VobAnalysis, TooManyUnitsAreRefused) {
    VobData vob;
    VobuRecord* unit = nullptr;
    for (uint32_t i = 0; i < kMaxVobus; ++i)
        ASSERT_EQ(vob.AppendVobu(&unit), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(vob.AppendVobu(&unit), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Number of VOBUs in video object exceeds 65535"));
}

struct AudioCase {
    const char* name;
    DvdAudioSpec audio;
    uint16_t attributes;
};

DvdAudioSpec Mpeg(uint8_t mode) {
    DvdAudioSpec a;
    a.mpegMode = mode;
    return a;
}

DvdAudioSpec Ac3(uint8_t mode, bool lfe) {
    DvdAudioSpec a;
    a.kind = DvdAudioKind::kAc3;
    a.ac3Mode = mode;
    a.ac3Lfe = lfe;
    return a;
}

DvdAudioSpec Lpcm(uint8_t byte) {
    DvdAudioSpec a;
    a.kind = DvdAudioKind::kLpcm;
    a.lpcmByte = byte;
    return a;
}

// Takes no parameters because AudioPayload writes a fixed DTS header with five channels and LFE.
DvdAudioSpec Dts() {
    DvdAudioSpec a;
    a.kind = DvdAudioKind::kDts;
    return a;
}

// The attribute word says what the stream's own header holds.
TEST(VobAnalysis, AudioAttributesFollowTheStreams) {
    // The low three bits hold the channel count less one: mono gives 0, stereo 1 and 5.1 gives 5.
    // The MPEG stereo, joint stereo and dual channel modes therefore share one word. For LPCM the
    // low byte equals the byte from the stream, so 0x91 gives 0x8091.
    const AudioCase cases[] = {
        {"MPEG stereo", Mpeg(0), 0x4001},   {"MPEG joint stereo", Mpeg(1), 0x4001},
        {"MPEG dual channel", Mpeg(2), 0x4001}, {"MPEG mono", Mpeg(3), 0x4000},
        {"AC-3 2/0", Ac3(2, false), 0x00C1}, {"AC-3 5.1", Ac3(7, true), 0x00C5},
        {"AC-3 1/0", Ac3(1, false), 0x00C0}, {"DTS 5.1", Dts(), 0xC0C5},
        {"LPCM 16 bit 48 kHz stereo", Lpcm(0x01), 0x8001}, {"LPCM 24 bit 96 kHz stereo", Lpcm(0x91), 0x8091},
    };
    for (const AudioCase& c : cases) {
        DvdStreamSpec spec;
        spec.audio = {c.audio};
        VobData vob;
        ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess) << c.name;
        ASSERT_EQ(vob.audioCount, 1u) << c.name;
        EXPECT_EQ(DvdAudioAttributes(vob.audio[0]), c.attributes) << c.name;
    }
}

TEST(VobAnalysis, VideoAttributesFollowTheStream) {
    // The rows change one property at a time where they can. Widths of 720, 704 and 352 at full
    // height give 0x00, 0x08 and 0x10 in the low byte, and 352 at half height gives 0x18 in both
    // line standards. MPEG-1 clears the 0x4000 bit, as 0x1318 shows.
    struct Case {
        uint16_t width, height;
        uint8_t rate, aspect;
        bool mpeg2;
        uint16_t attributes;
    } const cases[] = {
        {720, 576, 3, 2, true, 0x5300}, {720, 480, 4, 3, true, 0x4C00}, {704, 576, 3, 2, true, 0x5308},
        {352, 576, 3, 2, true, 0x5310}, {352, 288, 3, 2, false, 0x1318}, {352, 240, 4, 2, true, 0x4318},
    };
    for (const Case& c : cases) {
        DvdStreamSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.frameRate = c.rate;
        spec.aspect = c.aspect;
        spec.mpeg2 = c.mpeg2;
        VobData vob;
        ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess) << c.width << "x" << c.height;
        EXPECT_EQ(DvdVideoAttributes(vob), c.attributes) << c.width << "x" << c.height;
    }
}

TEST(VobAnalysis, StillPictureBecomesOneUnit) {
    DvdStreamSpec spec;
    // Makes the stream 5054 bytes long with its headers and end code, which needs three video
    // packs.
    spec.videoPadBytes = 5000;
    const std::string es = MakeElementaryStill(spec);
    VobData vob;
    ASSERT_EQ(AnalyseStill(es, &vob), kSuccess);
    EXPECT_EQ(vob.kind, VobStreamKind::kElementary);
    EXPECT_EQ(vob.sizePacks, 5u);   // navigation, first video, sub-picture and two more video packs
    EXPECT_EQ(vob.subPictureStreams, 1u);
    ASSERT_EQ(vob.vobuCount, 1u);
    EXPECT_EQ(vob.vobus[0].length, vob.sizePacks);
    // The single picture runs to the last video pack, at offset 4 of the 5 packs.
    EXPECT_EQ(vob.vobus[0].refEnd[0], vob.sizePacks - 1);
    // Time to deliver the packs at 10.08 Mbit/s in 90 kHz ticks; 720000 is 8 bits times 90000.
    // Five packs are 10240 bytes and take 731 ticks, so the unit runs from 4331 to 43931. The ull
    // factor matters, as 10240 * 720000 does not fit 32 bits.
    const uint32_t delivery = vob.sizePacks * 2048 * 720000ull / 10080000ull;
    EXPECT_EQ(vob.vobus[0].startTime, delivery + 3600);
    EXPECT_EQ(vob.vobus[0].endTime, delivery + 12 * 3600);
}

}  // namespace
