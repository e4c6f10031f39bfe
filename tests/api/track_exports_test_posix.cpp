// Track discs through the public interface: audio sources made by sox and lame
// evaluated into track parameters, and track discs recorded onto the image
// recorder, written out as BIN/CUE and read by cd-info, their samples and
// data compared with what the outside tools make of the sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "base/checksum.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The casts to uint8_t keep bytes of 0x80 and up from being sign-extended, and the braces to
// uint32_t make the shift by 24 an unsigned one. The index is not checked, so the string must hold
// four bytes from `at` on.
uint32_t Le32(const std::string& s, size_t at) {
    return uint32_t{static_cast<uint8_t>(s[at])} | uint32_t{static_cast<uint8_t>(s[at + 1])} << 8 |
           uint32_t{static_cast<uint8_t>(s[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(s[at + 3])} << 24;
}

// The bytes are written out one by one, so the result does not depend on the byte order of the
// host. Le32 reads back what this writes.
std::string Le32Bytes(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

std::string Be32Bytes(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The size field counts the body alone; the pad byte that brings an odd body to an even length is
// left out of it. Chunk("LIST", "abcde") has the size 5 and takes 8 + 5 + 1 = 14 bytes. The
// offsets expected in the test of the audio sources are sums of such lengths. bigEndian turns only
// the size field round, as AIFF needs it; the body is taken as it is.
std::string Chunk(const std::string& id, const std::string& body, bool bigEndian = false) {
    std::string out = id + (bigEndian ? Be32Bytes(static_cast<uint32_t>(body.size()))
                                      : Le32Bytes(static_cast<uint32_t>(body.size()))) + body;
    if (body.size() % 2 != 0)
        out += '\0';
    return out;
}

// The samples of a WAVE file as sox writes it (a 44-byte header).
std::string SamplesOf(const std::string& wav) {
    // The size of the data chunk stands at byte 40 and its samples begin at 44. This holds only
    // for a plain 16-bit PCM file without other chunks before the samples, so do not use it on the
    // files with extra chunks built below.
    return wav.substr(44, Le32(wav, 40));
}

// The format chunk for 44100 Hz, two channels and 16 bits, where one frame takes 4 bytes. The
// plain body is 16 bytes; the extensible one adds 8 and 16 more, 40 in all, so the whole chunk
// takes 24 or 48 bytes. The literals contain zero bytes, so each needs its explicit length:
// without it the string would end at the first zero.
std::string FmtChunk(bool extensible) {
    std::string fmt;
    fmt += std::string("\x01\x00\x02\x00", 4);
    // Only the format tag at the start changes here; the rate, the block size and the sample width
    // that follow are the same in both forms.
    if (extensible)
        fmt[0] = '\xFE', fmt[1] = '\xFF';
    fmt += Le32Bytes(44100) + Le32Bytes(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
    if (extensible) {
        fmt += std::string("\x16\x00\x10\x00", 4) + Le32Bytes(3);   // size, valid bits, channel mask
        fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    }
    return Chunk("fmt ", fmt);
}

// The RIFF size counts the four letters "WAVE" and the chunks, but not the first eight bytes of
// the file. The chunks must come padded already, as Chunk returns them.
std::string RiffWave(const std::string& chunks) {
    return "RIFF" + Le32Bytes(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// An AIFF-C file of little-endian samples ("sowt").
std::string AifcSowt(const std::string& samples) {
    // The frame count is the sample bytes divided by 4, two channels of two bytes each. The sample
    // rate is an 80-bit extended float, as AIFF demands, and the two zero bytes at the end are an
    // empty, padded compression name. The body comes to 2 + 4 + 2 + 10 + 4 + 2 = 24 bytes, a
    // number the expected data offset of this file relies on.
    std::string comm = std::string("\x00\x02", 2) + Be32Bytes(static_cast<uint32_t>(samples.size() / 4)) +
                       std::string("\x00\x10", 2) + std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10) + "sowt" +
                       std::string("\x00\x00", 2);
    // The headers are big-endian although the samples stay little-endian, which is what "sowt"
    // announces. The eight zero bytes before the samples are the offset and block size fields of
    // the SSND chunk, so the samples start 16 bytes after its identifier.
    std::string body = "AIFC" + Chunk("FVER", Be32Bytes(0xA2805140u), true) + Chunk("COMM", comm, true) +
                       Chunk("SSND", std::string(8, '\0') + samples, true);
    return "FORM" + Be32Bytes(static_cast<uint32_t>(body.size())) + body;
}

// What one evaluation gave: the return value, the status and the filled record are kept apart so
// that a test can check that they agree.
struct Evaluated {
    bool ok = false;
    uint32_t status = 0;
    mxTrackParam param = {};
};

// The caller's request goes in through DataMode, and the call writes its finding into the same
// record. The tests here pass 1 for audio, 0 for an image whose kind is to be found (DataMode
// comes back as 2) and 2 for a data track asked for outright. StructLength has to be set before
// the call, since an older, shorter record is accepted as well.
Evaluated Determine(const std::string& path, uint32_t mode) {
    Evaluated result;
    result.param.StructLength = MXTRACKPARAM_SIZE;
    result.param.DataMode = mode;
    result.ok = MxVolDetermineTrackParam(nullptr, &result.status, path.c_str(), &result.param) != 0;
    return result;
}

// Opens a finished image through the device class itself, so that the tests can look at its track
// table and CD-Text. The recording device must be closed before this, as the callers do. A failed
// open is recorded with EXPECT, because the ASSERT macros cannot be used in a function that
// returns a value; the device is returned even then.
std::unique_ptr<VirtDev> OpenRecorded(const std::string& image) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    auto dev = std::unique_ptr<VirtDev>(new VirtDev(nullptr, image.c_str(), &entry));
    DevStatus status = 0;
    EXPECT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
    return dev;
}

// The track lines of cd-info: number, LSN and type.
std::vector<std::string> CdInfoTracks(const std::string& cue, std::string* out) {
    *out = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue));
    // The whole output has gone to the caller already, for use in failure messages. Each kept row
    // becomes a string such as "2: 000450 audio"; the colon belongs to the number as cd-info
    // prints it.
    std::vector<std::string> tracks;
    std::istringstream lines(*out);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line.find("CD-ROM Track List") != std::string::npos) {
            inList = true;
            continue;
        }
        // Everything before the list is passed over, and so is the row of column headings, which
        // holds "#:". Without that second check the headings would be taken for a track.
        if (!inList || line.find("#:") != std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string number, msf, lsn, type;
        // The first line with fewer than four fields ends the list, so the text that cd-info
        // prints after it is not read as tracks.
        if (!(fields >> number >> msf >> lsn >> type))
            break;
        tracks.push_back(number + " " + lsn + " " + type);
        // Number 170 is the lead-out. It is added before the loop ends, so the result has one
        // entry more than the disc has tracks: five tracks give six entries.
        if (number == "170:")
            break;
    }
    return tracks;
}

// Shared ground of the track disc tests: it makes sources with the outside tools, gives the
// reference samples to compare with, and records a list of tracks in one call. Files go into a
// scratch directory that each test gets anew, since gtest builds a new fixture object for each
// test.
class TrackDiscs : public ::testing::Test {
protected:
    void SetUp() override {
        // Any of these tools may be used by a test of this fixture, so all of them are looked for
        // before each test begins.
        for (const char* tool : {"sox", "soxi", "lame", "cd-info", "genisoimage"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }

    // Makes a stereo 16-bit sine at 44100 Hz and returns its path. The extension of the name tells
    // sox which container to write, and `format` can add further output options before the file
    // name. A second call with the same name overwrites the file.
    std::string Tone(const std::string& name, double seconds, int frequency, const std::string& format = "") {
        const std::string path = scratch_.File(name);
        Shell("sox -n -r 44100 -c 2 -b 16 " + format + " " + Quote(path) + " synth " + std::to_string(seconds) +
              " sine " + std::to_string(frequency) + " gain -3");
        return path;
    }

    // soxi counts samples per channel, which are frames here: a stereo file of 4000 sample bytes
    // gives 1000. Output that is not a number becomes 0.
    uint64_t SoxFrames(const std::string& path) {
        return strtoull(Shell("soxi -s " + Quote(path)).c_str(), nullptr, 10);
    }

    // CD audio as sox converts a source: 16-bit little-endian, left first.
    std::string SoxPcm(const std::string& path) {
        // The counter gives each conversion a file name of its own, so sources with equal names or
        // repeated conversions do not collide. The result has no header and can be compared byte
        // for byte with audio sectors of the disc.
        const std::string raw = scratch_.File("pcm-" + std::to_string(++conversions_) + ".raw");
        Shell("sox " + Quote(path) + " -t raw -e signed-integer -b 16 -L " + Quote(raw));
        return ReadWholeFile(raw);
    }

    // Records the tracks onto a new CD-R image; "" or what failed.
    std::string Record(const std::vector<std::pair<std::string, uint32_t>>& tracks, const std::string& image) {
        // The steps are evaluate and add every track, create the image, mount it, write and close.
        // The first step that fails puts its name and status into the text, and no later step
        // overwrites it. Clean-up runs whatever happened, except when no volume could be made,
        // where there is nothing to clean up.
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_TRACKS_CD;
        // A starting value of 99 shows up in the failure text if a call fails without setting the
        // status.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        std::string failure;
        // Each track is evaluated just before it is added, and the record goes on unchanged. The
        // tests expect the disc to hold the tracks in the order of this list.
        for (const auto& track : tracks) {
            Evaluated found = Determine(track.first, track.second);
            if (!found.ok) {
                failure = "MxVolDetermineTrackParam " + track.first + " " + std::to_string(found.status);
                break;
            }
            if (!MxVolAddTrack(nullptr, &status, volume, 0, track.first.c_str(), &found.param)) {
                failure = "MxVolAddTrack " + track.first + " " + std::to_string(status);
                break;
            }
        }
        MXDEVHANDLE device = nullptr;
        // The image is created only after all tracks were accepted, so a refused source leaves no
        // image file behind.
        if (failure.empty()) {
            mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
            device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
            if (device == nullptr)
                failure = "MxDevCreateImage " + std::to_string(status);
        }
        // Both conditions ask for an empty failure first: with an earlier error the device may be
        // null, and neither mounting nor writing is tried. Writing is reached only when mounting
        // succeeded.
        if (failure.empty() && !MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (failure.empty() && !MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        // The volume goes before the device it is mounted on. An error on closing counts only if
        // nothing failed earlier, so that the first cause stays visible.
        MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr && !MxDevClose(nullptr, &status, device) && failure.empty())
            failure = "MxDevClose " + std::to_string(status);
        return failure;
    }

    ScratchDir scratch_;
    int conversions_ = 0;
};

}  // namespace

// Every audio source the evaluation accepts gives its samples' place and
// count; every other gives the refusal with its message.
TEST_F(TrackDiscs, AudioSourcesAndTheirTrackParameters) {
    // The samples of this tone are the reference for the whole test: the accepted uncompressed
    // sources must all report the same number of frames, whatever container or byte order they
    // have.
    const std::string tone = Tone("tone.wav", 1.3, 440);
    const std::string samples = SamplesOf(ReadWholeFile(tone));
    const uint32_t frames = static_cast<uint32_t>(samples.size() / 4);
    ASSERT_EQ(frames, SoxFrames(tone));

    // Extra chunks of odd sizes (each with its pad byte) before and after the samples.
    const std::string extra = scratch_.File("extra.wav");
    // The samples start at 12 + 14 + 24 + 12 + 8 = 70: the RIFF header, LIST with its pad byte,
    // the format chunk, the second odd chunk with its pad byte, and the header of the data chunk.
    // A reader that forgot a pad byte would look for the next chunk one byte too early.
    WriteWholeFile(extra, RiffWave(Chunk("LIST", "abcde") + FmtChunk(false) + Chunk("odd ", "xyz") +
                                   Chunk("data", samples) + Chunk("tail", "q")));
    const std::string extensible = scratch_.File("extensible.wav");
    WriteWholeFile(extensible, RiffWave(FmtChunk(true) + Chunk("data", samples)));
    const std::string rifx = scratch_.File("rifx.wav");
    // The option -B makes sox write big-endian samples, for which a WAVE file starts with RIFX.
    // The header keeps its 44 bytes, so only the byte order flag is expected to differ from the
    // plain tone.
    Shell("sox " + Quote(tone) + " -B " + Quote(rifx));
    const std::string aiff = scratch_.File("tone.aiff");
    Shell("sox " + Quote(tone) + " " + Quote(aiff));
    const std::string sowt = scratch_.File("sowt.aifc");
    WriteWholeFile(sowt, AifcSowt(samples));
    const std::string cbr = scratch_.File("cbr.mp3");
    Shell("lame --quiet -b 128 " + Quote(tone) + " " + Quote(cbr));
    const std::string vbr = scratch_.File("vbr.mp3");
    Shell("lame --quiet -V 4 " + Quote(tone) + " " + Quote(vbr));
    const std::string tagged = scratch_.File("tagged.mp3");
    Shell("lame --quiet -b 160 --id3v2-only --tt 'A title' --ta 'An artist' " + Quote(tone) + " " + Quote(tagged));

    // Only the path matters here: the next command writes the main tone, converted to 48000 Hz,
    // over the file just made.
    const std::string rate48 = Tone("48k.wav", 0.5, 440, "");
    Shell("sox " + Quote(tone) + " -r 48000 " + Quote(rate48));
    const std::string mono = scratch_.File("mono.wav");
    Shell("sox " + Quote(tone) + " -c 1 " + Quote(mono));
    const std::string eight = scratch_.File("8bit.wav");
    Shell("sox " + Quote(tone) + " -b 8 " + Quote(eight));
    const std::string wide = scratch_.File("24bit.wav");
    Shell("sox " + Quote(tone) + " -b 24 " + Quote(wide));
    const std::string truncated = scratch_.File("truncated.wav");
    // Thirty bytes end inside the format chunk, which would run to byte 36, so neither a complete
    // format nor any samples can be found.
    WriteWholeFile(truncated, ReadWholeFile(tone).substr(0, 30));
    const std::string text = scratch_.File("notes.mp3");
    WriteWholeFile(text, std::string(4000, 'x') + "\nThis is a text file, not an MP3 stream.\n");
    // MPEG frames wrapped in a RIFF WAVE container, and text in front of a stream.
    const std::string mpegInWave = scratch_.File("mpeg-in-wave.wav");
    {
        // The stream itself is a good MP3, the one accepted as cbr.mp3. What must lead to the
        // refusal is the format tag 0x0055 in the WAVE header; 16000 bytes a second is the 128
        // kbit/s given to lame, divided by 8.
        const std::string stream = ReadWholeFile(cbr);
        std::string fmt = std::string("\x55\x00\x02\x00", 4) + Le32Bytes(44100) + Le32Bytes(16000) +
                          std::string("\x01\x00\x00\x00", 4);
        WriteWholeFile(mpegInWave, RiffWave(Chunk("fmt ", fmt) + Chunk("data", stream)));
    }
    const std::string textFirst = scratch_.File("text-first.mp3");
    // The same good stream again, this time after a line of text. The expected refusal shows that
    // the evaluation must not search forward through text until it meets an MPEG frame.
    WriteWholeFile(textFirst, "These are notes, and an MP3 stream follows them.\n" + ReadWholeFile(cbr));
    const std::string noise = scratch_.File("noise.mp3");
    std::string random(40000, '\0');
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same bytes in
    // every run. True random data could by chance hold something that looks like an MPEG frame and
    // make the test fail now and then.
    uint32_t seed = 12345;
    for (char& c : random) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    WriteWholeFile(noise, random);

    // One source and what its evaluation must give. For a refused source only the status and the
    // message are compared; the last three fields are then left at 0 and not looked at.
    struct Case {
        const char* name;
        std::string path;
        uint32_t status;        // MXRC_*
        uint32_t message;       // 0: none asked
        uint32_t offset;        // data offset (accepted sources)
        uint32_t bigEndian;
        uint32_t sourceKind;
    };
    // Other chunks may come before the samples in the file that sox writes, so the place is looked
    // up instead of fixed: 8 bytes of chunk header and 8 of offset and block size lie between the
    // identifier and the first sample.
    const uint32_t aiffOffset = static_cast<uint32_t>(ReadWholeFile(aiff).find("SSND") + 16);
    const Case cases[] = {
        {"WAVE", tone, MXRC_SUCCESS, 0, 44, 0, 0},
        {"WAVE with odd chunks", extra, MXRC_SUCCESS, 0, 12 + 14 + 24 + 12 + 8, 0, 0},
        {"WAVE_FORMAT_EXTENSIBLE", extensible, MXRC_SUCCESS, 0, 12 + 48 + 8, 0, 0},
        {"RIFX", rifx, MXRC_SUCCESS, 0, 44, 1, 0},
        {"AIFF", aiff, MXRC_SUCCESS, 0, aiffOffset, 1, 0},
        {"AIFF-C sowt", sowt, MXRC_SUCCESS, 0, 12 + 12 + 8 + 24 + 16, 0, 0},
        {"MP3 CBR", cbr, MXRC_SUCCESS, 0, 0, 0, MXTRACK_SOURCE_DECODED},
        {"MP3 VBR", vbr, MXRC_SUCCESS, 0, 0, 0, MXTRACK_SOURCE_DECODED},
        {"MP3 with ID3v2", tagged, MXRC_SUCCESS, 0, 0, 0, MXTRACK_SOURCE_DECODED},
        {"48 kHz", rate48, MXRC_ACCESS_DENIED, 2400, 0, 0, 0},
        {"mono", mono, MXRC_ACCESS_DENIED, 2400, 0, 0, 0},
        {"8-bit", eight, MXRC_ACCESS_DENIED, 2400, 0, 0, 0},
        {"24-bit", wide, MXRC_ACCESS_DENIED, 2400, 0, 0, 0},
        {"truncated", truncated, MXRC_BAD_PROJECT_FILE, 2402, 0, 0, 0},
        {"text named .mp3", text, MXRC_BAD_PROJECT_FILE, 0, 0, 0, 0},
        {"random bytes", noise, MXRC_BAD_PROJECT_FILE, 0, 0, 0, 0},
        {"MPEG frames in a RIFF WAVE", mpegInWave, MXRC_ACCESS_DENIED, 2400, 0, 0, 0},
        {"text before an MP3 stream", textFirst, MXRC_BAD_PROJECT_FILE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the message counted below belongs to this source and not
        // to one before it.
        MessageCapture capture;
        const Evaluated found = Determine(c.path, 1);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.ok, c.status == MXRC_SUCCESS);
        if (c.message != 0) {
            EXPECT_EQ(capture.Count(c.message), 1u);
        }
        if (c.status != MXRC_SUCCESS) {
            // A refusal must also leave the record marked as not valid, so that a caller who
            // overlooks the return value cannot take it for a good one.
            EXPECT_EQ(found.param.Valid, 0u);
            continue;
        }
        const mxTrackParam& p = found.param;
        EXPECT_EQ(p.Valid, 1u);
        EXPECT_EQ(p.DataMode, 1u);
        EXPECT_EQ(p.SectorSize, 2352u);
        // For uncompressed sources this is the byte where the samples start in the file. A decoded
        // source has no such place, so its offset and byte order are expected to be 0.
        EXPECT_EQ(p.DataOffset, c.offset);
        EXPECT_EQ(p.BigEndian, c.bigEndian);
        EXPECT_EQ(p.SourceKind, c.sourceKind);
        EXPECT_EQ(p.PreGap, 150u);
        // Uncompressed sources hold the tone's samples unchanged in number. An MP3 codes whole
        // blocks of samples, so its decoded length need not be that of the tone and is asked of
        // lame instead.
        uint32_t expectedFrames = frames;
        if (c.sourceKind != 0) {
            // The decoder's count: what lame itself decodes the file to.
            const std::string decoded = c.path + ".decoded.wav";
            Shell("lame --quiet --decode " + Quote(c.path) + " " + Quote(decoded));
            expectedFrames = static_cast<uint32_t>(SoxFrames(decoded));
        }
        EXPECT_EQ(p.Frames[2], expectedFrames);
        // One audio sector holds 2352 / 4 = 588 frames, and a sector begun counts as a whole one.
        // A tone of 57330 frames fills 97.5 sectors and so gives 98.
        EXPECT_EQ(p.TrackLength, (p.Frames[2] + 587) / 588);
    }

    // The older record cannot describe a decoded source: it stays as cleared.
    uint8_t old[MXTRACKPARAM_OLD_SIZE];
    // The filler 0x5A and the two sevens are there to be seen if they survive: the call has to
    // clear them. The array is only as long as the older record, so a call that ignored the length
    // in the first word and filled the current record would write past its end.
    memset(old, 0x5A, sizeof old);
    const uint32_t words[4] = {MXTRACKPARAM_OLD_SIZE, 7, 7, 1};
    memcpy(old, words, sizeof words);
    uint32_t status = 99;
    EXPECT_TRUE(MxVolDetermineTrackParam(nullptr, &status, cbr.c_str(), reinterpret_cast<mxTrackParam*>(old)));
    EXPECT_EQ(status, MXRC_SUCCESS);
    uint8_t cleared[MXTRACKPARAM_OLD_SIZE] = {};
    // Two words must come back as they went in: the length at byte 0 and the value 1 at byte 12.
    // All else has to be zero, although the call itself reports success.
    memcpy(cleared, &words[0], 4);
    memcpy(cleared + 12, &words[3], 4);
    EXPECT_EQ(memcmp(old, cleared, sizeof old), 0);
}

// Five audio tracks on a CD-R: cd-info sees five audio tracks, each behind a
// two-second pre-gap, and every sample of each is the source's.
TEST_F(TrackDiscs, AnAudioCdOfFiveTracks) {
    // One source for each way samples can reach the disc: little-endian WAVE, big-endian WAVE,
    // AIFF, AIFF-C with little-endian samples, and decoded MP3. The lengths differ and are all
    // below four seconds, so every track also has a padded end to check.
    const std::string wav = Tone("one.wav", 1.0, 440);
    const std::string rifx = scratch_.File("two.wav");
    Shell("sox " + Tone("two-src.wav", 0.7, 660) + " -B " + Quote(rifx));
    const std::string aiff = scratch_.File("three.aiff");
    Shell("sox " + Tone("three-src.wav", 1.1, 550) + " " + Quote(aiff));
    const std::string sowt = scratch_.File("four.aifc");
    WriteWholeFile(sowt, AifcSowt(SamplesOf(ReadWholeFile(Tone("four-src.wav", 0.4, 330)))));
    const std::string mp3 = scratch_.File("five.mp3");
    Shell("lame --quiet -b 192 " + Quote(Tone("five-src.wav", 0.9, 880)) + " " + Quote(mp3));
    const std::vector<std::string> sources = {wav, rifx, aiff, sowt, mp3};

    const std::string image = scratch_.File("audio.img");
    std::vector<std::pair<std::string, uint32_t>> tracks;
    for (const std::string& s : sources)
        tracks.emplace_back(s, 1);
    // An empty string means that every step succeeded; otherwise the failure output names the
    // step.
    ASSERT_EQ(Record(tracks, image), "");
    auto dev = OpenRecorded(image);
    const std::string bin = scratch_.File("audio.bin");
    const std::string cue = scratch_.File("audio.cue");
    ASSERT_TRUE(WriteBinCue(dev.get(), bin, cue));
    std::string out;
    const std::vector<std::string> listed = CdInfoTracks(cue, &out);
    std::vector<std::string> expected;
    // The sector behind the last one that the previous track's samples needed. It is kept from
    // round to round to check the gap before the next track.
    uint32_t address = 0;
    const std::string raw = ReadWholeFile(bin);
    for (uint32_t n = 1; n <= 5; ++n) {
        // The track table is indexed by track number, so entry 1 is the first track, while the
        // vectors here start at 0.
        const DevTrackEntry& entry = dev->trackTable->entries[n];
        // Each later track's samples follow two seconds of silence at least
        // (the recorder counts them into the track before).
        if (n > 1) {
            EXPECT_GE(entry.start, address + 150) << "track " << n;
        }
        char line[40];
        // The text has to match the form CdInfoTracks builds: number and colon, the start sector
        // in six digits, and the type. Start 450 of track 2 gives "2: 000450 audio".
        snprintf(line, sizeof line, "%u: %06u audio", n, entry.start);
        expected.push_back(line);

        SCOPED_TRACE(sources[n - 1]);
        std::string want;
        if (n == 5) {
            // The MP3 cannot be compared with the tone it was made from, as the coding is lossy.
            // The reference is the same file decoded by lame.
            const std::string decoded = mp3 + ".wav";
            Shell("lame --quiet --decode " + Quote(mp3) + " " + Quote(decoded));
            want = SoxPcm(decoded);
        } else {
            want = SoxPcm(sources[n - 1]);
        }
        // A recorded track lasts four seconds at least; zeros follow shorter sources.
        const uint64_t needed = (want.size() + 2351) / 2352;
        // 300 sectors are the four seconds at 75 sectors a second. The first tone of 1.0 s is
        // 176400 bytes and needs exactly 75 sectors, so there the minimum decides. This must be an
        // ASSERT: the subtraction for the silent rest below would wrap if the track were shorter
        // than its samples.
        ASSERT_GE(entry.length, std::max<uint64_t>(needed, 300)) << "track " << n;
        // The BIN file begins with sector 0 of the disc and holds 2352 bytes for each sector, so a
        // start sector times 2352 is a byte offset in it.
        const std::string got = raw.substr(uint64_t{entry.start} * 2352, want.size());
        if (n != 5) {
            EXPECT_TRUE(got == want) << "the samples differ";
        } else {
            // Two decoders of one stream: each sample within the rounding of their synthesis.
            ASSERT_EQ(got.size(), want.size());
            int worst = 0;
            for (size_t i = 0; i + 1 < got.size(); i += 2) {
                // The two bytes are joined low byte first, and the cast to int16_t brings the sign
                // back. The difference is then taken in int, where even -32768 against 32767 does
                // not overflow.
                const int a = static_cast<int16_t>(static_cast<uint8_t>(got[i]) | static_cast<uint8_t>(got[i + 1]) << 8);
                const int b = static_cast<int16_t>(static_cast<uint8_t>(want[i]) | static_cast<uint8_t>(want[i + 1]) << 8);
                worst = std::max(worst, std::abs(a - b));
            }
            EXPECT_LE(worst, 2) << "largest difference of a sample";
        }
        // Behind the samples the track is silence.
        const uint64_t end = uint64_t{entry.start} * 2352 + want.size();
        // This covers the rest of the last sector used and all sectors added up to the end of the
        // track.
        const uint64_t rest = uint64_t{entry.length} * 2352 - want.size();
        EXPECT_TRUE(raw.substr(end, rest) == std::string(rest, '\0'));
        address = entry.start + static_cast<uint32_t>(needed);
    }
    // Five tracks and the lead-out. The list must be long enough before it is indexed below.
    ASSERT_GE(listed.size(), 6u) << out;
    for (uint32_t n = 1; n <= 5; ++n)
        EXPECT_EQ(listed[n - 1], expected[n - 1]) << out;
    EXPECT_NE(out.find("audio"), std::string::npos) << out;
}

// Data tracks from a 2048-byte ISO image and from the same image in raw
// 2352-byte sectors, beside audio: cd-info shows the modes, and each data
// track cut out of the disc is the source image.
TEST_F(TrackDiscs, MixedModeAndImageTracks) {
    const std::string folder = scratch_.File("tree");
    // The random file makes almost every data sector different from the next, so a sector that is
    // lost, doubled or moved shows up when the track is compared with the image. Its size also
    // goes into the block count expected at the end of this test.
    Shell("mkdir -p " + Quote(folder + "/docs") + " && printf 'hello\\n' > " + Quote(folder + "/docs/a.txt") +
          " && head -c 300000 /dev/urandom > " + Quote(folder + "/blob.bin"));
    const std::string iso = scratch_.File("data.iso");
    Shell("genisoimage -quiet -J -V TRACKS -o " + Quote(iso) + " " + Quote(folder));
    const std::string source = ReadWholeFile(iso);
    ASSERT_EQ(source.size() % 2048, 0u);
    // The same image in raw Mode 1 sectors with sync, header, EDC and ECC.
    std::string rawImage;
    for (size_t s = 0; s < source.size() / 2048; ++s) {
        uint8_t sector[2352];
        // The sector address in the header starts at 150, since CD addresses count from two
        // seconds before sector 0: the first sector carries 00:02:00.
        MakeMode1Sector(static_cast<uint32_t>(s + 150), reinterpret_cast<const uint8_t*>(source.data()) + s * 2048,
                        sector);
        rawImage.append(reinterpret_cast<const char*>(sector), sizeof sector);
    }
    const std::string raw = scratch_.File("data.bin");
    WriteWholeFile(raw, rawImage);

    struct Expect {
        uint32_t dataOffset;
        uint32_t sectorSize;
    };
    // Both files hold the same file system, so both must report the same number of data sectors
    // although the raw one is larger by 304 bytes a sector. DataMode 0 leaves it to the evaluation
    // to find out that they are data.
    for (const auto& probe : {std::make_pair(iso, Expect{0, 2048}), std::make_pair(raw, Expect{0, 2352})}) {
        const Evaluated found = Determine(probe.first, 0);
        ASSERT_TRUE(found.ok) << found.status;
        EXPECT_EQ(found.param.DataMode, 2u);
        EXPECT_EQ(found.param.DataOffset, probe.second.dataOffset);
        EXPECT_EQ(found.param.SectorSize, probe.second.sectorSize);
        EXPECT_EQ(found.param.FileSystems, uint32_t{MXFS_ISO9660});
        EXPECT_EQ(found.param.DataSectors, source.size() / 2048);
    }

    struct Disc {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> tracks;
        std::vector<std::string> kinds;
    };
    const std::string a = Tone("a.wav", 0.6, 440);
    const std::string b = Tone("b.wav", 0.3, 660);
    // The first disc lets the evaluation find the kind of the image (mode 0), the second asks for
    // data (mode 2). In the second, one track comes from each form of the image, and both must
    // give the same 2048-byte sectors on the disc.
    const Disc discs[] = {
        {"mixed mode", {{iso, 0}, {a, 1}, {b, 1}}, {"data", "audio", "audio"}},
        {"two images", {{iso, 2}, {raw, 2}}, {"data", "data"}},
    };
    for (const Disc& disc : discs) {
        SCOPED_TRACE(disc.name);
        const std::string image = scratch_.File(std::string(disc.name) + ".img");
        ASSERT_EQ(Record(disc.tracks, image), "");
        auto dev = OpenRecorded(image);
        const std::string bin = image + ".bin";
        const std::string cue = image + ".cue";
        ASSERT_TRUE(WriteBinCue(dev.get(), bin, cue));
        std::string out;
        const std::vector<std::string> listed = CdInfoTracks(cue, &out);
        // One entry more than the tracks, for the lead-out.
        ASSERT_EQ(listed.size(), disc.kinds.size() + 1) << out;
        for (size_t n = 0; n < disc.kinds.size(); ++n) {
            EXPECT_NE(listed[n].find(disc.kinds[n]), std::string::npos) << out;
            if (disc.kinds[n] != "data")
                continue;
            const DevTrackEntry& entry = dev->trackTable->entries[n + 1];
            const std::string cut = scratch_.File("cut.iso");
            ASSERT_TRUE(WriteFlatImage(dev.get(), cut, entry.start, entry.length));
            int code = 0;
            // The limit keeps cmp to the length of the source image, so sectors that the recorder
            // may add behind it do not count as a difference. The same cut file is written again
            // for each data track.
            Shell("cmp -n " + std::to_string(source.size()) + " " + Quote(cut) + " " + Quote(iso), &code);
            EXPECT_EQ(code, 0) << "track " << n + 1 << " is not the source image";
        }
        // The block count follows from the tree made above: its 300000 bytes alone take 147 blocks
        // of 2048. Whoever changes the files or the options of genisoimage has to adjust the
        // number.
        EXPECT_NE(out.find("ISO 9660: 330 blocks, label `TRACKS"), std::string::npos) << out;
        EXPECT_NE(out.find(disc.kinds.size() == 3 ? "mixed mode CD" : "CD-DATA (Mode 1)"), std::string::npos) << out;
    }
}

// A track from a source that lost data since it was evaluated fails the
// recording with the file's message; nothing is padded in its place.
TEST_F(TrackDiscs, AShortenedSourceFailsTheRecording) {
    // The AIFF copy is made before the loop, because the first round cuts the WAVE file in half.
    const std::string wav = Tone("short.wav", 1.0, 440);
    const std::string aiff = scratch_.File("short.aiff");
    Shell("sox " + Quote(wav) + " " + Quote(aiff));
    for (const std::string& path : {wav, aiff}) {
        SCOPED_TRACE(path);
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_TRACKS_CD;
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr);
        Evaluated found = Determine(path, 1);
        ASSERT_TRUE(found.ok);
        ASSERT_TRUE(MxVolAddTrack(nullptr, &status, volume, 1, path.c_str(), &found.param)) << status;
        // The order is the point of the test: the file shrinks only after it was evaluated and
        // added, so the track still promises the full length when the recording starts.
        const std::string whole = ReadWholeFile(path);
        WriteWholeFile(path, whole.substr(0, whole.size() / 2));
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, (path + ".img").c_str(), &imageOptions);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device));
        // Created just before the write, so that only messages of the recording itself are
        // counted.
        MessageCapture capture;
        EXPECT_FALSE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC));
        EXPECT_EQ(status, MXRC_FILE_TOO_SHORT);
        EXPECT_GE(capture.Count(1204), 1u);
        // The status was compared above because these calls are given the same variable.
        MxVolDestroy(nullptr, &status, volume);
        MxDevClose(nullptr, &status, device);
    }
}

namespace {

// A packed copy descriptor of one closed session: little-endian fields and the
// CRC-16 of every byte before it in the last two.
struct DescribedTrack {
    uint8_t kind;      // 1 audio, 2 Mode 1 data
    uint32_t start;
};

// Stores the lowest `bytes` bytes of the value, low byte first; higher ones are dropped. Neither
// the position nor the length is checked against the vector.
void PutLe(std::vector<uint8_t>* out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> PackedDescriptor(uint32_t medium, const std::vector<DescribedTrack>& tracks, uint32_t end,
                                      const std::vector<uint8_t>& cdText = {}) {
    // Track entries are 16 bytes each, and the slot for number 0 stays empty: track 1 stands at
    // 40, track 2 at 56, and track 99 would end at 1624, just where the CD-Text count begins. The
    // packs from 1628 on must leave the last two bytes free, and nothing here checks that.
    std::vector<uint8_t> packed(65536, 0);
    PutLe(&packed, 4, medium, 4);
    PutLe(&packed, 12, static_cast<uint32_t>(tracks.size()), 2);
    PutLe(&packed, 14, 1, 2);
    packed[17] = 1;   // a CD-Text block follows: its count, then the packs
    PutLe(&packed, 20, end, 4);
    // One pack takes 18 bytes. An empty list gives the count 0, so a descriptor without CD-Text
    // has the same layout.
    PutLe(&packed, 1624, static_cast<uint32_t>(cdText.size() / 18), 4);
    std::copy(cdText.begin(), cdText.end(), packed.begin() + 1628);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const size_t at = 24 + (i + 1) * 16;
        packed[at] = tracks[i].kind;
        PutLe(&packed, at + 4, 1, 2);
        PutLe(&packed, at + 6, static_cast<uint32_t>(i + 1), 2);
        PutLe(&packed, at + 8, tracks[i].start, 4);
    }
    // The checksum covers all other 65534 bytes, so it has to be computed after the last field is
    // set. A change made to the block later would no longer agree with it.
    const uint16_t crc = Crc16Compute(packed.data(), packed.size() - 2);
    PutLe(&packed, packed.size() - 2, crc, 2);
    return packed;
}

}  // namespace

// Track files and the descriptor of the disc they came from rebuild the disc.
TEST_F(TrackDiscs, TrackFilesAndTheirDescriptorRebuildTheDisc) {
    // The files are named after the base name "copy" with a two-digit track number, and with IMG
    // for data and WAV for audio. Both tones are longer than the four-second minimum: 4.5 s fills
    // 338 sectors and 4.2 s fills 315.
    const std::string folder = scratch_.File("tracks");
    Shell("mkdir -p " + Quote(folder + "/tree") + " && printf 'copied\\n' > " + Quote(folder + "/tree/c.txt"));
    const std::string iso = folder + "/copy01.IMG";
    Shell("genisoimage -quiet -V COPIED -o " + Quote(iso) + " " + Quote(folder + "/tree"));
    Shell("cp " + Quote(Tone("second.wav", 4.5, 440)) + " " + Quote(folder + "/copy02.WAV"));
    Shell("cp " + Quote(Tone("third.wav", 4.2, 523)) + " " + Quote(folder + "/copy03.WAV"));
    // One data track and two audio tracks starting at sectors 0, 500 and 1000, with the end at
    // 1500. Kinds and order have to agree with the three files.
    const std::vector<uint8_t> packed = PackedDescriptor(1, {{2, 0}, {1, 500}, {1, 1000}}, 1500);

    // The structure holds the whole 64 KB descriptor, so it is put on the heap and not on the
    // stack.
    std::unique_ptr<mxCopyDesc> desc(new mxCopyDesc);
    memset(desc.get(), 0, sizeof *desc);
    desc->StructLength = sizeof *desc;
    strcpy(desc->Folder, folder.c_str());
    strcpy(desc->BaseName, "copy");
    memcpy(desc->Descriptor, packed.data(), packed.size());

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    const std::string image = scratch_.File("copy.img");
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    // No track was added to the volume: what to record comes from the descriptor and the files in
    // its folder.
    EXPECT_TRUE(MxVolWriteTracksToDisc(nullptr, &status, volume, desc.get())) << status;
    MxVolDestroy(nullptr, &status, volume);
    // The image must be closed before it is opened again for reading.
    ASSERT_TRUE(MxDevClose(nullptr, &status, device));

    auto dev = OpenRecorded(image);
    const std::string bin = scratch_.File("copy.bin");
    const std::string cue = scratch_.File("copy.cue");
    ASSERT_TRUE(WriteBinCue(dev.get(), bin, cue));
    std::string out;
    const std::vector<std::string> listed = CdInfoTracks(cue, &out);
    ASSERT_EQ(listed.size(), 4u) << out;
    EXPECT_NE(listed[0].find("data"), std::string::npos) << out;
    EXPECT_NE(listed[1].find("audio"), std::string::npos) << out;
    EXPECT_NE(listed[2].find("audio"), std::string::npos) << out;
    const DevTrackEntry& data = dev->trackTable->entries[1];
    const std::string cut = scratch_.File("copy-cut.iso");
    ASSERT_TRUE(WriteFlatImage(dev.get(), cut, data.start, data.length));
    // The track may be longer than the image, so only the first part, as long as the source, is
    // compared.
    EXPECT_EQ(ReadWholeFile(cut).substr(0, ReadWholeFile(iso).size()), ReadWholeFile(iso));
    const std::string raw = ReadWholeFile(bin);
    const std::string second = SoxPcm(folder + "/copy02.WAV");
    EXPECT_TRUE(raw.substr(uint64_t{dev->trackTable->entries[2].start} * 2352, second.size()) == second);

    // A described file that is missing is named, and nothing is recorded.
    remove((folder + "/copy03.WAV").c_str());
    volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    // A new image is used, so that the check at the end can tell whether anything at all was
    // written.
    const std::string other = scratch_.File("other.img");
    device = MxDevCreateImage(nullptr, &status, other.c_str(), &imageOptions);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    {
        MessageCapture capture;
        EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume, desc.get()));
        EXPECT_EQ(status, MXRC_FILE_NOT_FOUND);
        EXPECT_TRUE(capture.Contains(1202, "copy03.WAV"));
    }
    MxVolDestroy(nullptr, &status, volume);
    ASSERT_TRUE(MxDevClose(nullptr, &status, device));
    // A last track number of 0 shows that the disc is still blank: the missing third file was
    // noticed before the first two were recorded.
    EXPECT_EQ(OpenRecorded(other)->config->lastTrack, 0u);
}

namespace {

// Records a volume onto a new CD-R image; "" or what failed. The volume is destroyed.
std::string RecordVolume(MXVOLHANDLE volume, const std::string& image) {
    // Unlike Record, this takes a volume that is already filled and owns it from here on. The
    // volume is destroyed on every path, even when the image cannot be created, so a caller must
    // do all else with it, such as saving it, beforehand.
    uint32_t status = 99;
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
    std::string failure;
    if (device == nullptr)
        failure = "MxDevCreateImage " + std::to_string(status);
    else if (!MxVolMountDev(nullptr, &status, volume, device))
        failure = "MxVolMountDev " + std::to_string(status);
    else if (!MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
        failure = "MxVolWriteToDisc " + std::to_string(status);
    MxVolDestroy(nullptr, &status, volume);
    if (device != nullptr && !MxDevClose(nullptr, &status, device) && failure.empty())
        failure = "MxDevClose " + std::to_string(status);
    return failure;
}

// What cd-info says of a disc, without the line that names the cue sheet.
std::string CdInfoOf(const std::string& cue) {
    // The dropped line holds the path of the cue sheet, which differs between two discs with the
    // same content. Without it the outputs of two discs can be compared as whole strings.
    std::istringstream lines(Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue)));
    std::string out;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("CD location") == std::string::npos)
            out += line + "\n";
    }
    return out;
}

}  // namespace

// A track disc saved as a project file and replayed: the replayed volume
// records the same disc, sector for sector, with the same table of contents
// in cd-info; image, WAVE, AIFF (big-endian samples) and MP3 (decoded)
// tracks, one of them with index points.
TEST_F(TrackDiscs, AProjectFileRebuildsTheSameDisc) {
    const std::string folder = scratch_.File("tree");
    Shell("mkdir -p " + Quote(folder) + " && head -c 200000 /dev/urandom > " + Quote(folder + "/blob.bin"));
    const std::string iso = scratch_.File("data.iso");
    Shell("genisoimage -quiet -V PROJECT -o " + Quote(iso) + " " + Quote(folder));
    const std::string aiff = scratch_.File("two.aiff");
    Shell("sox " + Tone("two-src.wav", 0.8, 550) + " " + Quote(aiff));
    const std::string mp3 = scratch_.File("three.mp3");
    Shell("lame --quiet -b 128 " + Quote(Tone("three-src.wav", 0.5, 880)) + " " + Quote(mp3));
    const std::vector<std::pair<std::string, uint32_t>> sources = {
        {iso, 0}, {Tone("one.wav", 1.2, 440), 1}, {aiff, 1}, {mp3, 1}};

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 1);
    ASSERT_NE(volume, nullptr) << status;
    for (const auto& source : sources) {
        SCOPED_TRACE(source.first);
        Evaluated found = Determine(source.first, source.second);
        ASSERT_TRUE(found.ok) << found.status;
        // Index points are not part of what the evaluation finds; the caller sets them before
        // adding the track. They let the test see whether the project file keeps settings that
        // cannot be read again from the source.
        if (source.first == aiff) {
            found.param.IndexCount = 2;
            found.param.IndexValues[0] = 20;
            found.param.IndexValues[1] = 40;
        }
        ASSERT_TRUE(MxVolAddTrack(nullptr, &status, volume, 0, source.first.c_str(), &found.param)) << status;
    }
    const std::string project = scratch_.File("tracks.prj");
    // The project has to be saved first, as recording the volume destroys it.
    ASSERT_TRUE(MxVolSaveToFile(nullptr, &status, volume, project.c_str())) << status;
    ASSERT_EQ(RecordVolume(volume, scratch_.File("original.img")), "");

    MXVOLHANDLE replayed = MxVolCreateFromFile(nullptr, &status, project.c_str(), nullptr, 0, nullptr);
    ASSERT_NE(replayed, nullptr) << status;
    ASSERT_EQ(RecordVolume(replayed, scratch_.File("replayed.img")), "");

    std::string listings[2];
    std::string bins[2];
    std::vector<uint32_t> indexPoints[2];
    const char* const names[2] = {"original", "replayed"};
    for (int i = 0; i < 2; ++i) {
        auto dev = OpenRecorded(scratch_.File(std::string(names[i]) + ".img"));
        bins[i] = scratch_.File(std::string(names[i]) + ".bin");
        const std::string cue = scratch_.File(std::string(names[i]) + ".cue");
        ASSERT_TRUE(WriteBinCue(dev.get(), bins[i], cue));
        listings[i] = CdInfoOf(cue);
        EXPECT_EQ(dev->Emulated().lastTrack, 4u);
        // The pointer may be null, so it is checked before the index points are read. Row 3
        // belongs to the third track, the AIFF file.
        ASSERT_NE(dev->CdExt(), nullptr);
        indexPoints[i].assign(dev->CdExt()->indexPoints[3], dev->CdExt()->indexPoints[3] + kCdExtIndexPoints);
    }
    EXPECT_EQ(indexPoints[0][0], 20u);
    // All slots of the row are compared, including those that were not set, so a stray extra point
    // in the replayed disc would be noticed too.
    EXPECT_EQ(indexPoints[1], indexPoints[0]);
    EXPECT_EQ(listings[1], listings[0]);
    EXPECT_NE(listings[0].find("mixed mode CD"), std::string::npos) << listings[0];
    // Starting at -1 means that the check passes only if cmp really ran and reported equal files.
    int code = -1;
    const std::string compared = Shell("cmp " + Quote(bins[0]) + " " + Quote(bins[1]), &code);
    EXPECT_EQ(code, 0) << compared;
}

namespace {

// CD-Text of a disc as a drive reads it from the lead-in: title and performer
// packs of the disc (entry 0) and of each track, then the three size packs
// (block 0, ISO 8859-1, English), each pack ending with its inverted CRC-16.
std::vector<uint8_t> CdTextPacks(const std::vector<std::string>& titles, const std::vector<std::string>& performers) {
    // The work goes in three steps: cut the texts into packs, add the size packs that count them,
    // then number and seal all packs. For the lists used below, titles take 4 packs and performers
    // 2; with 3 size packs that makes 9 packs, or 162 bytes.
    std::vector<std::vector<uint8_t>> packs;
    uint8_t counts[16] = {};
    auto add = [&](uint8_t type, const std::vector<std::string>& texts) {
        struct Char {
            uint8_t track;
            uint8_t position;
            uint8_t byte;
        };
        // All texts of one type form a single stream, each ended by a zero byte, and each
        // character remembers its track and its place in the text. A pack can then begin in the
        // middle of a text. Places above 15 are given as 15, since the field has only four bits.
        std::vector<Char> stream;
        for (size_t track = 0; track < texts.size(); ++track) {
            const std::string text = texts[track] + '\0';
            for (size_t i = 0; i < text.size(); ++i)
                stream.push_back({static_cast<uint8_t>(track), static_cast<uint8_t>(i < 15 ? i : 15),
                                  static_cast<uint8_t>(text[i])});
        }
        for (size_t at = 0; at < stream.size(); at += 12) {
            // The header describes the first character of the pack. "QUILLON DISC" fills the 12
            // bytes of pack 0, so pack 1 begins with its closing zero: track 0, position 12. It
            // goes on with "THE DATA" and the first two letters of "SECOND SONG", and pack 2
            // starts with track 2, position 2.
            std::vector<uint8_t> pack = {type, stream[at].track, 0, stream[at].position};
            // The last pack of a type is filled up with zeros; the next type starts a pack of its
            // own.
            for (size_t i = at; i < at + 12; ++i)
                pack.push_back(i < stream.size() ? stream[i].byte : 0);
            packs.push_back(pack);
            ++counts[type - 0x80];
        }
    };
    add(0x80, titles);
    add(0x81, performers);
    // The size packs count themselves, so their number is entered before they exist. The same
    // holds for the + 3 in the last sequence number: 6 + 3 - 1 = 8.
    counts[15] = 3;
    // The 36 bytes are shared out over three packs of 12. Entry 0 of the titles is the disc, so
    // the last track number is one less than the number of entries: 4 titles give 3.
    uint8_t size[36] = {0x00, 1, static_cast<uint8_t>(titles.size() - 1), 0};
    memcpy(size + 4, counts, 16);
    size[20] = static_cast<uint8_t>(packs.size() + 3 - 1);   // the last sequence number of block 0
    size[28] = 0x09;
    for (uint8_t k = 0; k < 3; ++k) {
        std::vector<uint8_t> pack = {0x8F, k, 0, 0};
        pack.insert(pack.end(), size + 12 * k, size + 12 * k + 12);
        packs.push_back(pack);
    }
    std::vector<uint8_t> out;
    for (size_t n = 0; n < packs.size(); ++n) {
        // The sequence number has to be in place before the checksum is taken, since it lies
        // within the 16 bytes covered. The two checksum bytes, high byte first, bring the pack to
        // 18.
        packs[n][2] = static_cast<uint8_t>(n);
        const uint16_t crc = static_cast<uint16_t>(~Crc16Compute(packs[n].data(), 16));
        packs[n].push_back(static_cast<uint8_t>(crc >> 8));
        packs[n].push_back(static_cast<uint8_t>(crc));
        out.insert(out.end(), packs[n].begin(), packs[n].end());
    }
    return out;
}

// What cd-info reads of a BIN/CUE disc: the copy column of each track and
// the lines of its CD-Text.
struct CdInfoRead {
    std::vector<std::string> copy;
    std::vector<std::string> cdText;
    std::string out;
};

CdInfoRead ReadWithCdInfo(const std::string& cue) {
    // One pass over the output serves both lists. The flags inList and inText tell which part the
    // current line belongs to, and the text after the track list is looked at for CD-Text only.
    CdInfoRead read;
    read.out = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue));
    std::istringstream lines(read.out);
    std::string line;
    bool inList = false;
    bool inText = false;
    while (std::getline(lines, line)) {
        if (line.find("CD-ROM Track List") != std::string::npos) {
            inList = true;
            continue;
        }
        if (inList && line.find("#:") == std::string::npos) {
            std::istringstream fields(line);
            std::string number, msf, lsn, type, green, copy;
            // The lead-out row or a line with too few fields ends the list, so unlike in
            // CdInfoTracks the lead-out is not counted: three tracks give three entries. The copy
            // column is the sixth field, behind the one for green.
            if (!(fields >> number >> msf >> lsn >> type) || number == "170:")
                inList = false;
            else if (fields >> green >> copy)
                read.copy.push_back(copy);
        }
        if (line.rfind("CD-TEXT for", 0) == 0)
            inText = true;
        else if (line.empty() || line[0] != '\t')
            inText = false;
        // The heading of each block is kept along with its indented lines, so the list also shows
        // which track a title belongs to.
        if (inText)
            read.cdText.push_back(line);
    }
    return read;
}

}  // namespace

// A disc copied from track files with a descriptor that holds CD-Text, and
// copied again from that disc: each disc recorded disc-at-once carries the
// CD-Text in its lead-in as cd-info reads it, and every copied track keeps the
// copy permission of its source (a track record of the third file prohibits
// copying). Recorded track-at-once, the copy goes without CD-Text and says so.
TEST_F(TrackDiscs, CopiesKeepTheCdTextAndCopyPermissionOfTheirSource) {
    const std::string folder = scratch_.File("tracks");
    Shell("mkdir -p " + Quote(folder + "/tree") + " && printf 'copied\\n' > " + Quote(folder + "/tree/c.txt"));
    Shell("genisoimage -quiet -V COPIED -o " + Quote(folder + "/copy01.IMG") + " " + Quote(folder + "/tree"));
    Shell("cp " + Quote(Tone("second.wav", 4.5, 440)) + " " + Quote(folder + "/copy02.WAV"));
    // Only the fields set below differ from zero. The chunk is put before the samples of the third
    // file and is the only source of its copy prohibition; the second file has no such record and
    // is expected to stay copyable.
    std::string record(458, '\0');
    record[22] = 0;                                     // control nibble: no copy-permitted bit
    record.replace(38, 4, Le32Bytes(0xFFFFFFFFu));      // no track length of its own
    record.replace(56, 2, std::string("\x96\x00", 2));  // a pre-gap of 150 sectors
    const std::string samples = SamplesOf(ReadWholeFile(Tone("third.wav", 4.2, 523)));
    ASSERT_TRUE(WriteWholeFile(folder + "/copy03.WAV",
                               RiffWave(FmtChunk(false) + Chunk("cdti", record) + Chunk("data", samples))));
    const std::vector<uint8_t> cdText =
        CdTextPacks({"QUILLON DISC", "THE DATA", "SECOND SONG", "THIRD SONG"}, {"THE BAND", "", "SINGER", "SINGER"});

    std::unique_ptr<mxCopyDesc> desc(new mxCopyDesc);
    memset(desc.get(), 0, sizeof *desc);
    desc->StructLength = sizeof *desc;
    strcpy(desc->Folder, folder.c_str());
    strcpy(desc->BaseName, "copy");
    const std::vector<uint8_t> packed = PackedDescriptor(1, {{2, 0}, {1, 500}, {1, 1000}}, 1500, cdText);
    memcpy(desc->Descriptor, packed.data(), packed.size());

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    // A new CD-R image, recorded disc-at-once or track-at-once.
    auto target = [&](const std::string& image, bool discAtOnce) {
        uint32_t status = 99;
        // The check is an EXPECT because the lambda returns a value. The mode is set right after
        // the image is created and before a volume is mounted on it.
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu};
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
        EXPECT_NE(device, nullptr) << status;
        const mxSpeedAndModeShort mode = {MXSPEEDANDMODE_SHORT, 0, 0, discAtOnce ? 1u : 0u, 1};
        EXPECT_TRUE(MxDevSetSpeedAndMode(nullptr, &status, device, reinterpret_cast<const mxSpeedAndMode*>(&mode)))
            << status;
        return device;
    };
    // What cd-info reads of a recorded image, with the packs the image holds.
    auto read = [&](const std::string& image, std::vector<uint8_t>* packs) {
        // The disc is read in two ways: cd-info sees it through the cue sheet and the CD-Text file
        // beside it, while the packs are taken straight from the image. The vector is emptied
        // first, so packs of a disc read earlier cannot pass for those of this one.
        auto dev = OpenRecorded(image);
        const std::string cue = image + ".cue";
        EXPECT_TRUE(WriteBinCue(dev.get(), image + ".bin", cue, image + ".cdt"));
        packs->clear();
        if (dev->CdExt() != nullptr && dev->CdExt()->packCount != 0)
            packs->assign(dev->CdExt()->packs, dev->CdExt()->packs + dev->CdExt()->packCount * 18);
        return ReadWithCdInfo(cue);
    };

    const std::string original = scratch_.File("original.img");
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    MXDEVHANDLE device = target(original, true);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    ASSERT_TRUE(MxVolWriteTracksToDisc(nullptr, &status, volume, desc.get())) << status;
    MxVolDestroy(nullptr, &status, volume);
    // Closed here, as the same image is opened next for reading and later as the source of both
    // copies.
    ASSERT_TRUE(MxDevClose(nullptr, &status, device));
    std::vector<uint8_t> packs;
    const CdInfoRead source = read(original, &packs);
    // The packs must arrive unchanged, with their sequence numbers and checksums, so the bytes are
    // compared and not only the texts.
    EXPECT_TRUE(packs == cdText) << "the lead-in holds other packs than the descriptor";
    EXPECT_EQ(source.copy, (std::vector<std::string>{"yes", "yes", "no"})) << source.out;
    // Track 1 has an empty performer in the descriptor, and cd-info prints no line for it.
    const std::vector<std::string> expectedText = {
        "CD-TEXT for Disc:", "\tTITLE: QUILLON DISC", "\tPERFORMER: THE BAND", "CD-TEXT for Track  1:",
        "\tTITLE: THE DATA",  "CD-TEXT for Track  2:", "\tTITLE: SECOND SONG", "\tPERFORMER: SINGER",
        "CD-TEXT for Track  3:", "\tTITLE: THIRD SONG", "\tPERFORMER: SINGER"};
    EXPECT_EQ(source.cdText, expectedText) << source.out;

    struct Case {
        const char* name;
        bool discAtOnce;
    };
    for (const Case& c : {Case{"disc-at-once", true}, Case{"track-at-once", false}}) {
        SCOPED_TRACE(c.name);
        // The source is opened again in each round and closed at its end, so both copies start
        // from the same state.
        MXDEVHANDLE from = MxDevOpenImage(nullptr, &status, original.c_str());
        ASSERT_NE(from, nullptr) << status;
        const std::string copy = scratch_.File(std::string("copy-") + c.name + ".img");
        volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr);
        device = target(copy, c.discAtOnce);
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        mxCopyParam copyParam;
        memset(&copyParam, 0, sizeof copyParam);
        copyParam.StructLength = sizeof copyParam;
        {
            MessageCapture capture;
            EXPECT_TRUE(MxVolWriteDiscToDisc(nullptr, &status, volume, from, &copyParam)) << status;
            // Compares two truth values: the notice has to appear when the copy is recorded
            // track-at-once, and must not appear when it is disc-at-once.
            EXPECT_EQ(capture.Contains(1025, "CD-Text is recorded only disc-at-once"), !c.discAtOnce);
        }
        MxVolDestroy(nullptr, &status, volume);
        ASSERT_TRUE(MxDevClose(nullptr, &status, device));
        ASSERT_TRUE(MxDevClose(nullptr, &status, from));
        const CdInfoRead copied = read(copy, &packs);
        // Checked for both ways of recording: the copy permission is kept for each track and does
        // not depend on the lead-in text.
        EXPECT_EQ(copied.copy, source.copy) << copied.out;
        if (c.discAtOnce) {
            EXPECT_TRUE(packs == cdText) << "the copy's lead-in holds other packs than its source's";
            EXPECT_EQ(copied.cdText, source.cdText) << copied.out;
        } else {
            EXPECT_TRUE(packs.empty());
            EXPECT_TRUE(copied.cdText.empty()) << copied.out;
        }
    }
}
