// The decoder module decoding MP3 made here by lame from a tone made by sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/audio_decoder.h"
#include "support/scratch.h"
#include "support/message_capture.h"

namespace {

// Asks the shell whether it can find the program, without running it.
bool Tool(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// Runs a shell command with its error output discarded and gives true only for a normal exit with
// code 0; death by a signal counts as failure. The pipe is read to its end even when the caller
// wants no output, so the command is not cut off or left blocked while writing.
bool RunCommand(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char piece[256];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, pipe)) != 0) {
        if (output != nullptr)
            output->append(piece, got);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The context handed through OpenSession to the read callback. It is used by pointer, so it and
// its open file must outlive the session.
struct Source {
    FILE* file;
    bool failAfterFirst;
    uint32_t reads;
};

// Serves a read at an absolute offset by seeking each time, so the decoder may jump about freely.
// A short count at the end of the file is still a success; only a failed seek or a stream error
// gives 0.
MXBOOL MXAPI ReadSource(void* context, uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    Source* source = static_cast<Source*>(context);
    *count = 0;
    // The counter moves only when failing is asked for. The first call sees 0 and goes through,
    // the second sees 1 and fails, as do those after it.
    if (source->failAfterFirst && source->reads++ > 0)
        return 0;
    if (fseek(source->file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    *count = static_cast<uint32_t>(fread(buffer, 1, size, source->file));
    return ferror(source->file) == 0;
}

class DecoderModule : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sox", "soxi", "lame"})
            ASSERT_TRUE(Tool(tool)) << tool << " is missing: run scripts/setup.sh (packages sox and lame)";
        // The module lies beside the library, where the loader looks by itself.
        ASSERT_TRUE(AudioDecoder::Load()) << "the decoder module was not found beside the library";
    }
    void TearDown() override {
        // The references are static and outlast the fixture, so the one taken in SetUp is given
        // back here.
        while (AudioDecoder::ReferenceCount() != 0)
            AudioDecoder::Release();
    }

    // A 3-second 44.1 kHz stereo tone, and its sample count per channel by soxi.
    uint64_t MakeTone(const std::string& wav) {
        EXPECT_TRUE(RunCommand("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440"));
        std::string count;
        EXPECT_TRUE(RunCommand("soxi -s '" + wav + "'", &count));
        // The conversion stops at the line end that soxi prints. Empty output gives 0, which the
        // length check of the first test would catch.
        return strtoull(count.c_str(), nullptr, 10);
    }

    // Decodes the whole file; gives the frames (samples per channel) read.
    uint64_t Decode(const std::string& mp3, AdAudioInfo* info) {
        // Opens a session over the file, reads until nothing more comes and closes it again. The
        // file is closed last because the session reads through it.
        FILE* file = fopen(mp3.c_str(), "rb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            return 0;
        Source source{file, false, 0};
        uint32_t status = 99;
        AdSession session = AudioDecoder::OpenSession()(nullptr, &status, ReadSource, &source);
        EXPECT_NE(session, nullptr);
        EXPECT_EQ(status, MXRC_SUCCESS);
        uint64_t samples = 0;
        if (session != nullptr) {
            info->StructLength = sizeof *info;
            EXPECT_TRUE(AudioDecoder::GetAudioInfo()(nullptr, &status, session, info));
            // A tenth of a second of stereo, so a 3-second tone takes many reads and the joins
            // between them are tested too.
            std::vector<int16_t> buffer(4410 * 2);
            uint32_t got;
            int16_t loudest = 0;
            // A count of 0 ends the loop both at the end of the audio and on an error; the status
            // checked after the loop tells them apart.
            while ((got = AudioDecoder::ReadAudioSamples()(nullptr, &status, session, buffer.data(),
                                                           static_cast<uint32_t>(buffer.size()))) != 0) {
                for (uint32_t i = 0; i < got; ++i)
                    loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(buffer[i])));
                samples += got;
            }
            EXPECT_EQ(status, MXRC_SUCCESS);
            EXPECT_GT(loudest, 10000);   // a tone, not silence
            EXPECT_TRUE(AudioDecoder::CloseSession()(nullptr, &status, session));
        }
        fclose(file);
        // Samples are counted over both channels: 264600 samples of stereo are 132300 frames. The
        // fallback to 1 avoids dividing by zero when no session opened and the record was left
        // unfilled.
        return samples / (info->Channels != 0 ? info->Channels : 1);
    }

    ScratchDir dir_;
};

TEST_F(DecoderModule, DecodesAToneToItsLength) {
    const std::string wav = dir_.File("tone.wav");
    const std::string mp3 = dir_.File("tone.mp3");
    const uint64_t frames = MakeTone(wav);
    // 132300 frames. It stops the test here if the tone itself is wrong, before the decoder can be
    // blamed.
    ASSERT_EQ(frames, 3u * 44100u);
    ASSERT_TRUE(RunCommand("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'"));
    AdAudioInfo info{};
    const uint64_t decoded = Decode(mp3, &info);
    EXPECT_EQ(info.SampleRate, 44100u);
    EXPECT_EQ(info.Channels, 2u);
    EXPECT_EQ(info.BitsPerSample, 16u);
    EXPECT_EQ(info.Flags, static_cast<uint32_t>(AD_FLAG_CHANNEL_ORDER));
    // The encoder's information frame gives its delay and padding, which are cut
    // off: the counts match exactly, and the announced count is what is delivered.
    EXPECT_EQ(decoded, frames);
    // The announced count also covers both channels, hence the halving.
    EXPECT_EQ(static_cast<uint64_t>(info.SampleCount) / 2, decoded);
}

// Without the information frame the length is counted by decoding.
TEST_F(DecoderModule, DecodesAStreamWithoutInformationFrame) {
    const std::string wav = dir_.File("tone.wav");
    const std::string mp3 = dir_.File("bare.mp3");
    const uint64_t frames = MakeTone(wav);
    // The -t switch keeps lame from writing its information frame, so the decoder has no stated
    // length or padding to go by.
    ASSERT_TRUE(RunCommand("lame --quiet -t -b 128 '" + wav + "' '" + mp3 + "'"));
    AdAudioInfo info{};
    const uint64_t decoded = Decode(mp3, &info);
    // The encoder delay and padding stay in: longer by less than two frames of 1152.
    EXPECT_GE(decoded, frames);
    // At most 2303 frames beyond the tone's 132300, since the bound itself is excluded.
    EXPECT_LT(decoded, frames + 2 * 1152);
    EXPECT_EQ(static_cast<uint64_t>(info.SampleCount) / 2, decoded);
}

TEST_F(DecoderModule, RefusesWhatIsNotAudioAndReportsReadErrors) {
    const std::string junk = dir_.File("junk.bin");
    // Zero bytes hold no MPEG sync pattern, so a search through the whole file finds no frame.
    ASSERT_TRUE(WriteWholeFile(junk, std::string(200000, '\0')));
    FILE* file = fopen(junk.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    Source source{file, false, 0};
    uint32_t status = 0;
    EXPECT_EQ(AudioDecoder::OpenSession()(nullptr, &status, ReadSource, &source), nullptr);
    // The reads themselves succeed here, so the refusal must name the content and not a read
    // error.
    EXPECT_EQ(status, static_cast<uint32_t>(AD_STATUS_NOT_AUDIO));
    fclose(file);

    const std::string wav = dir_.File("tone.wav");
    const std::string mp3 = dir_.File("tone.mp3");
    MakeTone(wav);
    ASSERT_TRUE(RunCommand("lame --quiet '" + wav + "' '" + mp3 + "'"));
    file = fopen(mp3.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The first read delivers real MP3 data and the later ones fail, so the data looks like audio
    // before the error strikes.
    Source failing{file, true, 0};
    AdSession session = AudioDecoder::OpenSession()(nullptr, &status, ReadSource, &failing);
    // The error may strike while opening or only while reading, depending on how much the first
    // read brought in. Both ways must leave the same status.
    if (session != nullptr) {
        int16_t buffer[8192];
        while (AudioDecoder::ReadAudioSamples()(nullptr, &status, session, buffer, 8192) != 0) {
        }
        // Closed with a null status pointer, so that closing cannot overwrite the read error
        // checked next.
        AudioDecoder::CloseSession()(nullptr, nullptr, session);
    }
    EXPECT_EQ(status, static_cast<uint32_t>(AD_STATUS_READ_ERROR));
    fclose(file);
}

}  // namespace
