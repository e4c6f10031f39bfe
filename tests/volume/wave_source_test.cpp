// WAVE sources in both byte orders of the RIFF family.
#include <gtest/gtest.h>

#include <string>

#include "support/message_capture.h"
#include "support/scratch.h"
#include "volume/wave_source.h"

namespace {

// The defaults describe a 44.1 kHz stereo file of 16-bit samples; its 8 sample bytes make two
// frames of 4 bytes.
struct Wave {
    bool bigEndian = false;
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    std::string samples = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    int trackRecords = 0;
    bool junkFirst = true;   // a chunk of odd size ahead of "fmt "
};

// Puts the chunks together in a fixed order: the optional junk, the format, the track records,
// then the samples.
std::string Build(const Wave& w) {
    const auto word = [&](uint32_t v) {
        std::string s(4, '\0');
        // The index is mirrored for big-endian files: 16 is stored as 00 00 00 10 there and as 10
        // 00 00 00 otherwise.
        for (int i = 0; i < 4; ++i)
            s[w.bigEndian ? 3 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    const auto half = [&](uint16_t v) {
        std::string s(2, '\0');
        for (int i = 0; i < 2; ++i)
            s[w.bigEndian ? 1 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string body = "WAVE";
    // The size says 3, but a RIFF chunk is padded to an even length. A reader that forgets the pad
    // byte looks for the next chunk one byte early.
    if (w.junkFirst)
        body += "LIST" + word(3) + std::string("abc") + std::string(1, '\0');
    // The byte rate and the frame size assume 4 bytes a frame, whatever the channels and bits say.
    body += "fmt " + word(16) + half(1) + half(w.channels) + word(w.rate) + word(w.rate * 4) + half(4) + half(w.bits);
    // The first record is filled with 'A', the second with 'B', so a test can tell which one was
    // read.
    for (int i = 0; i < w.trackRecords; ++i)
        body += "cdti" + word(kTrackRecordSize) + std::string(kTrackRecordSize, static_cast<char>('A' + i));
    body += "data" + word(static_cast<uint32_t>(w.samples.size())) + w.samples;
    // The outer size counts "WAVE" and the chunks, but not the 8 bytes in front of them.
    return (w.bigEndian ? "RIFX" : "RIFF") + word(static_cast<uint32_t>(body.size())) + body;
}

class WaveSourceTest : public ::testing::Test {
protected:
    uint32_t Evaluate(const std::string& bytes, WaveSourceInfo* info) {
        const std::string path = scratch.File("source.wav");
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return EvalWaveFile(path.c_str(), info);
    }
    ScratchDir scratch;
};

TEST_F(WaveSourceTest, BothByteOrdersAreReadAndMarked) {
    for (bool bigEndian : {false, true}) {
        Wave wave;
        wave.bigEndian = bigEndian;
        WaveSourceInfo info;
        ASSERT_EQ(Evaluate(Build(wave), &info), 0u) << bigEndian;
        EXPECT_EQ(info.bigEndian, bigEndian ? 1u : 0u);
        // 12 bytes of file head, 12 of junk chunk with its pad byte, 24 of format chunk and 8 of
        // data chunk head: 56.
        EXPECT_EQ(info.dataOffset, 12u + 12 + 24 + 8);
        EXPECT_EQ(info.dataSize, 8u);
        EXPECT_EQ(info.frames, 2u);
        EXPECT_EQ(info.hasTrackRecord, 0u);
    }
}

TEST_F(WaveSourceTest, TrackRecordAndRefusals) {
    Wave wave;
    wave.trackRecords = 1;
    WaveSourceInfo info;
    ASSERT_EQ(Evaluate(Build(wave), &info), 0u);
    EXPECT_EQ(info.hasTrackRecord, 1u);
    EXPECT_EQ(info.trackRecord[0], 'A');

    MessageCapture capture;
    wave.trackRecords = 2;
    EXPECT_EQ(Evaluate(Build(wave), &info), 13u);
    EXPECT_EQ(capture.Count(2402), 1u);
    // Back to no record, so the sample rate is the one thing left to refuse.
    wave.trackRecords = 0;
    wave.rate = 48000;
    EXPECT_EQ(Evaluate(Build(wave), &info), 6u);
    EXPECT_EQ(capture.Count(2400), 1u);
    // The first call filled this same structure with a size of 8; zero shows that a refusal leaves
    // no old size behind.
    EXPECT_EQ(info.dataSize, 0u);
    EXPECT_EQ(Evaluate("FORM0000AIFF", &info), 22u);
    // The explicit length keeps the zero bytes of the size in the string. A known family with a
    // wrong form type gives 13, an unknown or cut-off head 22.
    EXPECT_EQ(Evaluate(std::string("RIFX\0\0\0\x04WAVX", 12) + "x", &info), 13u);
    EXPECT_EQ(Evaluate("RIFF", &info), 22u);
}

}  // namespace
