// Source-file evaluation on files made here: disc images in their sector
// formats, with a lead-in, a trailer or the RIFF image header, and WAVE and
// AIFF files whose chunks lie about their sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/message_capture.h"
#include "support/scratch.h"
#include "volume/source_eval.h"

namespace {

std::string Le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// 2048-byte sectors: a primary descriptor at 16 and a terminator, optionally
// a UDF recognition sequence, the sector number in the first bytes of every
// other sector.
std::string PlainImage(uint32_t sectors, bool iso, bool udf) {
    std::string image(size_t{sectors} * 2048, '\0');
    for (uint32_t s = 0; s < sectors; ++s)
        memcpy(&image[size_t{s} * 2048], Le32(s).data(), 4);
    auto put = [&](uint32_t sector, uint8_t type, const char* id) {
        char* d = &image[size_t{sector} * 2048];
        memset(d, 0, 2048);
        d[0] = static_cast<char>(type);
        memcpy(d + 1, id, 5);
        d[6] = 1;
        if (type == 1) {
            memcpy(d + 40, "EVALUATED", 9);
            d[129] = 8;   // block size 2048, little-endian at 128
        }
    };
    uint32_t next = 16;
    if (iso) {
        put(next++, 1, "CD001");
        put(next++, 255, "CD001");
    }
    if (udf) {
        put(next++, 0, "BEA01");
        put(next++, 0, "NSR03");
        put(next++, 0, "TEA01");
    }
    return image;
}

// The same sectors in another format: raw Mode 1 (sync and header before the
// data, EDC and ECC left zero) or Mode 2 form 1 without sync (subheader first).
std::string Reformat(const std::string& plain, uint32_t format) {
    std::string out;
    for (size_t s = 0; s < plain.size() / 2048; ++s) {
        std::string sector(format, '\0');
        size_t at = 0;
        if (format == 2352) {
            for (int i = 1; i < 11; ++i)
                sector[i] = '\xFF';
            // The header: the address as minutes, seconds and frames in BCD, and the mode.
            const uint32_t address = static_cast<uint32_t>(s) + 150;
            auto bcd = [](uint32_t v) { return static_cast<char>((v / 10) << 4 | (v % 10)); };
            sector[12] = bcd(address / 4500);
            sector[13] = bcd(address / 75 % 60);
            sector[14] = bcd(address % 75);
            sector[15] = 1;
            at = 16;
        } else if (format == 2336 || format == 2056) {
            sector[2] = sector[6] = 8;
            at = 8;
        }
        memcpy(&sector[at], &plain[s * 2048], 2048);
        out += sector;
    }
    return out;
}

// An Apple partition map at the image's start: the driver descriptor and one
// partition map entry of the type.
std::string WithAppleMap(std::string image, const char* type) {
    memcpy(&image[0], "ER\x02\x00", 4);
    memcpy(&image[512], "PM", 2);
    memcpy(&image[560], type, strlen(type));
    return image;
}

// A 458-byte track-information record.
std::string TrackRecord(uint8_t sectorType, uint8_t control, uint16_t preGap, const char* isrc) {
    std::string r(458, '\0');
    r[16] = static_cast<char>(sectorType);
    r[22] = static_cast<char>(control);
    memcpy(&r[38], Le32(0xFFFFFFFFu).data(), 4);
    memcpy(&r[42], isrc, strlen(isrc));
    r[56] = static_cast<char>(preGap);
    r[57] = static_cast<char>(preGap >> 8);
    return r;
}

std::string RiffImage(const char* form, const std::string& record, const std::string& data, uint32_t dataLength) {
    std::string header(1024, '\0');
    memcpy(&header[0], "RIFF", 4);
    memcpy(&header[8], form, 4);
    memcpy(&header[12], "cdti", 4);
    memcpy(&header[16], Le32(458).data(), 4);
    memcpy(&header[20], record.data(), 458);
    memcpy(&header[1020], Le32(dataLength).data(), 4);
    return header + data;
}

std::string WaveChunk(const std::string& id, const std::string& body) {
    std::string out = id + Le32(static_cast<uint32_t>(body.size())) + body;
    if (body.size() % 2 != 0)
        out += '\0';
    return out;
}

std::string WaveFile(const std::string& chunks) {
    return "RIFF" + Le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

std::string Fmt() {
    return WaveChunk("fmt ", std::string("\x01\x00\x02\x00", 4) + Le32(44100) + Le32(176400) +
                                 std::string("\x04\x00\x10\x00", 4));
}

std::string AiffFile(const std::string& chunks) {
    return "FORM" + Be32(static_cast<uint32_t>(chunks.size() + 4)) + "AIFF" + chunks;
}

std::string Comm(uint32_t frames) {
    return "COMM" + Be32(18) + std::string("\x00\x02", 2) + Be32(frames) + std::string("\x00\x10", 2) +
           std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
}

class SourceEvalTest : public ::testing::Test {
protected:
    ResultCode Evaluate(const std::string& bytes, uint32_t mode, TrackParam* param) {
        const std::string path = scratch.File("source-" + std::to_string(++files));
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        memset(param, 0, sizeof *param);
        param->structLength = kTrackParamSize;
        param->dataMode = mode;
        return EvaluateSourceFile(nullptr, path.c_str(), param);
    }
    ScratchDir scratch;
    int files = 0;
};

}  // namespace

// Every sector format and lead the scan knows, and what it tells of them.
TEST_F(SourceEvalTest, DiscImagesInTheirSectorFormats) {
    const std::string iso = PlainImage(40, true, false);
    const std::string bridge = PlainImage(40, true, true);
    const std::string udfOnly = PlainImage(40, false, true);
    std::string trailer = iso;
    const uint32_t at = static_cast<uint32_t>(trailer.size());
    trailer += "ETN2" + Be32(4) + "abcd" + "NER5" + Be32(0) + Be32(at);
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t mode;          // asked for
        ResultCode result;
        uint32_t dataOffset;
        uint32_t sectorSize;
        uint32_t dataMode;
        uint32_t fileSystems;
        uint32_t sectors;
    };
    const Case cases[] = {
        {"ISO 9660 in 2048-byte sectors", iso, 0, kSuccess, 0, 2048, 2, 2, 40},
        {"ISO 9660 and UDF", bridge, 0, kSuccess, 0, 2048, 2, 10, 40},
        {"UDF alone", udfOnly, 0, kSuccess, 0, 2048, 2, 8, 40},
        {"raw 2352-byte sectors", Reformat(iso, 2352), 0, kSuccess, 0, 2352, 2, 2, 40},
        {"raw sectors behind a 150-sector lead", std::string(150 * 2352, '\0') + Reformat(iso, 2352), 0, kSuccess,
         352800, 2352, 2, 2, 40},
        {"2048-byte sectors behind a 150-sector lead", std::string(150 * 2048, '\0') + iso, 0, kSuccess, 307200,
         2048, 2, 2, 40},
        {"2336-byte sectors", Reformat(iso, 2336), 0, kSuccess, 0, 2336, 2, 2, 40},
        {"Mode 1 image asked as Mode 2", iso, 3, kBadProjectFile, 0, 0, 3, 0, 0},
        {"a size that is no multiple of the sector", iso + "x", 0, kBadProjectFile, 0, 0, 0, 0, 0},
        {"a trailer cuts the size", trailer, 0, kSuccess, 0, 2048, 2, 2, 40},
        {"no file system", std::string(40 * 2048, 'z'), 0, kBadProjectFile, 0, 0, 0, 0, 0},
        {"Apple HFS alone", WithAppleMap(PlainImage(40, false, false), "Apple_HFS"), 0, kSuccess, 0, 2048, 2, 0, 40},
        {"Apple HFS in raw sectors", Reformat(WithAppleMap(PlainImage(40, false, false), "Apple_HFS"), 2352), 0,
         kSuccess, 0, 2352, 2, 0, 40},
        {"a partition map of another kind", WithAppleMap(PlainImage(40, false, false), "Other_Map"), 0, kSuccess, 0,
         2048, 2, 0, 40},
        {"ISO 9660 and Apple HFS", WithAppleMap(iso, "Apple_HFS"), 0, kSuccess, 0, 2048, 2, 2, 40},
        {"UDF and Apple HFS", WithAppleMap(udfOnly, "Apple_HFS"), 0, kSuccess, 0, 2048, 2, 8, 40},
        {"Apple HFS asked as Mode 2", WithAppleMap(PlainImage(40, false, false), "Apple_HFS"), 3, kBadProjectFile, 0,
         0, 3, 0, 0},
        {"RIFF image header", RiffImage("imgh", TrackRecord(1, 2, 0, "ISRC00000001"), iso, 0), 0, kSuccess, 1024,
         2048, 2, 2, 40},
        // A RIFF header that claims more data than the file holds is no RIFF image;
        // the image behind it still is one.
        {"RIFF image data that end early", RiffImage("imgd", TrackRecord(1, 2, 0, ""), iso, 80 * 2048), 0,
         kSuccess, 1024, 2048, 2, 2, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackParam param;
        EXPECT_EQ(Evaluate(c.bytes, c.mode, &param), c.result);
        EXPECT_EQ(param.valid, c.result == kSuccess ? 1u : 0u);
        EXPECT_EQ(param.dataMode, c.result == kSuccess ? c.dataMode : c.mode);
        if (c.result != kSuccess)
            continue;
        EXPECT_EQ(param.dataOffset, c.dataOffset);
        EXPECT_EQ(param.sectorSize, c.sectorSize);
        EXPECT_EQ(param.fileSystems, c.fileSystems);
        EXPECT_EQ(param.dataSectors, c.sectors);
        EXPECT_EQ(param.trackLength, c.sectors);
    }
}

// The RIFF image header's track record: ISRC, pre-gap and the copy bit.
TEST_F(SourceEvalTest, TheTrackRecordOfARiffImageIsTaken) {
    struct Case {
        uint8_t control;
        uint16_t preGap;
        uint32_t copyProhibited;
    };
    for (const Case& c : {Case{2, 0, 0}, Case{0, 75, 1}}) {
        SCOPED_TRACE(c.control);
        TrackParam param;
        const std::string iso = PlainImage(40, true, false);
        ASSERT_EQ(Evaluate(RiffImage("imgh", TrackRecord(1, c.control, c.preGap, "DEX120300001"), iso, 0), 0, &param),
                  kSuccess);
        EXPECT_STREQ(param.isrc, "DEX120300001");
        EXPECT_EQ(param.preGap, c.preGap);
        EXPECT_EQ(param.copyProhibited, c.copyProhibited);
    }
}

// A trailer whose chunk would lie past the end of the file, and identifiers
// right at the end of what was read, are refused without reading beyond.
TEST_F(SourceEvalTest, NumbersNearTheEndAreCheckedBeforeReading) {
    std::string trailer = PlainImage(40, true, false);
    const uint32_t end = static_cast<uint32_t>(trailer.size());
    trailer += "NER5" + Be32(0) + Be32(end + 8);   // the chunk would begin 4 bytes before the end
    TrackParam param;
    EXPECT_EQ(Evaluate(trailer, 0, &param), kBadProjectFile);

    // "CD001" in the last bytes of the buffer, where one sector further lies outside.
    std::vector<uint8_t> buffer(8192, 0);
    memcpy(buffer.data() + buffer.size() - 7, "CD001", 5);
    memcpy(buffer.data() + buffer.size() - 2048 - 7, "CD001", 5);
    EvalState state;
    state.Reset("buffer", 1);
    EXPECT_EQ(ScanImageBuffer(&state, buffer.data(), static_cast<uint32_t>(buffer.size()), 32768, false), 22u);
}

// Chunk sizes that would wrap or run past the file end neither loop nor read
// outside; an odd chunk is followed by its pad byte.
TEST_F(SourceEvalTest, AudioChunksAreBoundedByTheFile) {
    const std::string samples(4 * 588 * 2 + 4, '\x11');
    const std::string huge = "junk" + Be32(0xFFFFFFF8u);
    struct Case {
        const char* name;
        std::string bytes;
        ResultCode result;
        uint32_t message;
        uint32_t dataOffset;
        uint32_t frames;
        uint32_t bigEndian;
    };
    const std::string aiffSound = "SSND" + Be32(static_cast<uint32_t>(8 + samples.size())) + std::string(8, '\0') + samples;
    const Case cases[] = {
        {"WAVE with an odd chunk first", WaveFile(WaveChunk("LIST", "abc") + Fmt() + WaveChunk("data", samples)),
         kSuccess, 0, 12 + 12 + 24 + 8, static_cast<uint32_t>(samples.size() / 4), 0},
        {"WAVE with a chunk size near 4 GiB", WaveFile(Fmt() + WaveChunk("data", samples) + "LIST" + Le32(0xFFFFFFFFu)),
         kSuccess, 0, 12 + 24 + 8, static_cast<uint32_t>(samples.size() / 4), 0},
        {"WAVE with two track records",
         WaveFile(Fmt() + WaveChunk("cdti", std::string(458, 'a')) + WaveChunk("cdti", std::string(458, 'b')) +
                  WaveChunk("data", samples)),
         kBadProjectFile, 2402, 0, 0, 0},
        {"AIFF", AiffFile(Comm(static_cast<uint32_t>(samples.size() / 4)) + aiffSound), kSuccess, 0, 12 + 26 + 16,
         static_cast<uint32_t>(samples.size() / 4), 1},
        {"AIFF with a chunk size that wraps", AiffFile(Comm(4) + huge + aiffSound), kBadProjectFile, 2404, 0, 0, 0},
        {"AIFF frames beyond the sound chunk", AiffFile(Comm(100000) + aiffSound), kBadProjectFile, 2404, 0, 0, 0},
        {"AIFF with two COMM chunks", AiffFile(Comm(4) + Comm(4) + aiffSound), kBadProjectFile, 2404, 0, 0, 0},
        {"AIFF without sound", AiffFile(Comm(4)), kBadProjectFile, 2404, 0, 0, 0},
        {"AIFF of no frames", AiffFile(Comm(0) + aiffSound), kSuccess, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        TrackParam param;
        EXPECT_EQ(Evaluate(c.bytes, 1, &param), c.result);
        if (c.message != 0) {
            EXPECT_EQ(capture.Count(c.message), 1u);
        }
        if (c.result != kSuccess)
            continue;
        EXPECT_EQ(param.dataMode, 1u);
        EXPECT_EQ(param.dataOffset, c.dataOffset);
        EXPECT_EQ(param.frames[2], c.frames);
        EXPECT_EQ(param.bigEndian, c.bigEndian);
        EXPECT_EQ(param.channelOrder, 1u);
        EXPECT_EQ(param.trackLength, (c.frames + 587) / 588);
    }
}

// Only a run of Layer III frame headers from the start (after an ID3v2 tag)
// makes a file an MP3 candidate: a lenient decoder would find frames in noise.
TEST(Mp3Frames, ARunOfFrameHeadersIsRequired) {
    // MPEG 1 Layer III, 128 kbit/s, 44.1 kHz: 417 bytes a frame without padding.
    auto frames = [](int count, uint8_t second = 0xFB, uint8_t third = 0x90) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            std::string frame(417, '\0');
            frame[0] = '\xFF';
            frame[1] = static_cast<char>(second);
            frame[2] = static_cast<char>(third);
            out += frame;
        }
        return out;
    };
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x14", 10) + std::string(20, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"three frames", frames(3), true},
        {"an ID3v2 tag and frames", id3 + frames(3), true},
        {"one frame and then noise", frames(1) + std::string(2000, 'n'), false},
        {"Layer II frames", frames(3, 0xFD), false},
        {"free-format bit rate", frames(3, 0xFB, 0x00), false},
        {"a reserved sample rate", frames(3, 0xFB, 0x9C), false},
        {"a RIFF file", "RIFF" + frames(3), false},
        {"an AIFF file", "FORM" + frames(3), false},
        {"text", std::string(3000, 't'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartsWithMpegFrames(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.accepted)
            << c.name;
    }
}
