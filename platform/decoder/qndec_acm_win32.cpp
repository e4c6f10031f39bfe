// The audio decoder module on Windows: MPEG audio Layer III through the MP3
// codec that Windows itself has behind the Audio Compression Manager. The
// module walks the stream's frame headers itself: it skips an ID3v2 tag and
// the encoder's information frame, counts the frames, and takes the encoder's
// delay and padding from that frame, so that, like the Linux module, it gives
// the samples the encoder was fed (the codec's own decoding delay of 529
// samples removed) at the stream's rate and channel count, 16-bit little-endian.
#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/decoder/qndec.h"

namespace {

// Gives PCM samples on demand from a stream reached only through the caller's read routine.
// AdOpenSession allocates the session, lets ScanStream find the frames and the trimming, and then
// has OpenCodec set up the conversion from the first frame's header, so the scan must come first.
// AdReadAudioSamples empties the output buffer and calls Convert for more whenever it runs dry.
// Buffers, stream position and sample counters all live in AdSessionRec without a lock, so calls
// on one session must not overlap.
constexpr uint32_t kDecoderDelay = 529;        // samples the Layer III synthesis lags
constexpr uint32_t kInputSize = 64 * 1024;     // stream bytes a conversion takes at most
constexpr uint32_t kOutputSize = 512 * 1024;   // PCM bytes a conversion gives at most
// 4,194,304 frames, a bound on the scan, which calls the read routine once for each frame.
constexpr uint32_t kMaxFramesScanned = 4u << 20;

struct FrameHeader {
    uint32_t version;    // 3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5
    uint32_t rate;
    uint32_t channels;
    uint32_t kbps;
    uint32_t length;     // bytes of the frame, header included
    uint32_t samples;    // per channel
    uint32_t sideInfo;   // bytes of side information behind the header
};

// Reads the four header bytes at h and works out the frame's length, the one way to find where the
// next frame starts. The fields of out are set only when the bit patterns are acceptable.
bool ParseHeader(const uint8_t* h, FrameHeader* out) {
    static const uint16_t kRates[3] = {44100, 48000, 32000};
    static const uint16_t kBitrates1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const uint16_t kBitrates2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const uint32_t version = (h[1] >> 3) & 3;
    const uint32_t layer = (h[1] >> 1) & 3;
    const uint32_t bitrate = h[2] >> 4;
    const uint32_t rate = (h[2] >> 2) & 3;
    // Layer III is coded as 1. Version 1, bitrate 15 and rate 3 are reserved values, and bitrate 0
    // means a free format whose frame length cannot be computed from the header.
    if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3)
        return false;
    out->version = version;
    // The table holds the MPEG 1 rates; MPEG 2 halves them and MPEG 2.5 quarters them, so 44100
    // becomes 22050 or 11025.
    out->rate = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    out->channels = (h[3] >> 6) == 3 ? 1 : 2;
    out->kbps = version == 3 ? kBitrates1[bitrate] : kBitrates2[bitrate];
    out->samples = version == 3 ? 1152 : 576;
    // The factor is samples per frame divided by 8 bits. At 128 kbps and 44100 Hz this is 144 *
    // 128000 / 44100 = 417, or 418 with the padding bit set. The largest frame comes to 1441
    // bytes.
    out->length = (version == 3 ? 144 : 72) * out->kbps * 1000 / out->rate + ((h[2] >> 1) & 1);
    out->sideInfo = version == 3 ? (out->channels == 1 ? 17 : 32) : (out->channels == 1 ? 9 : 17);
    // A frame must at least hold its header and side information. This also guarantees that the
    // scan moves forward with each accepted header.
    return out->length >= 4 + out->sideInfo;
}

void SetStatus(uint32_t* status, uint32_t value) {
    if (status != nullptr)
        *status = value;
}

}  // namespace

// Lies outside the unnamed namespace because qndec.h declares this very type for the AdSession
// handle. Counters here are per channel, whereas the interface counts the samples of all channels
// together.
struct AdSessionRec {
    AdReadRoutine read = nullptr;
    void* context = nullptr;
    FrameHeader first = {};
    uint64_t audioStart = 0;      // the first frame that carries audio
    uint64_t streamEnd = 0;       // behind the last frame
    // Runs ahead of what the codec has consumed: bytes already read but not yet converted wait at
    // the front of input, inputFill of them.
    uint64_t inputOffset = 0;     // the next stream byte to convert
    uint32_t sampleCount = 0;     // per channel, after trimming
    uint32_t skip = 0;            // samples per channel still to drop at the start
    uint32_t left = 0;            // samples per channel still to give
    HACMSTREAM stream = nullptr;
    bool flushed = false;
    uint8_t* input = nullptr;
    uint32_t inputFill = 0;
    uint8_t* output = nullptr;
    uint32_t outputStart = 0;     // given bytes of the output buffer
    uint32_t outputFill = 0;
};

namespace {

// A short read is still a success; only the routine's own failure gives false. Callers must
// therefore look at *got before using the bytes.
bool ReadExactly(AdSessionRec* s, uint64_t offset, void* buffer, uint32_t size, uint32_t* got) {
    *got = 0;
    return s->read(s->context, offset, buffer, size, got) != 0;
}

// Finds the frames: the tag, the information frame, the count. False with the status.
bool ScanStream(AdSessionRec* s, uint32_t* status) {
    uint8_t head[10];
    uint32_t got = 0;
    if (!ReadExactly(s, 0, head, sizeof head, &got)) {
        *status = AD_STATUS_READ_ERROR;
        return false;
    }
    uint64_t at = 0;
    // The tag size is stored as four groups of seven bits, which is why a set top bit rules the
    // tag out. Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 10 + 257 =
    // 267, or at 277 when the flag announces a 10-byte footer.
    if (got == 10 && memcmp(head, "ID3", 3) == 0 && ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0)
        at = 10 + ((uint64_t{head[6]} << 21) | (uint64_t{head[7]} << 14) | (uint64_t{head[8]} << 7) | head[9]) +
             ((head[5] & 0x10) != 0 ? 10 : 0);
    // Large enough for any frame ParseHeader accepts, so the information frame can be examined
    // after a single read.
    uint8_t frame[1500];
    if (!ReadExactly(s, at, frame, sizeof frame, &got)) {
        *status = AD_STATUS_READ_ERROR;
        return false;
    }
    if (got < 4 || !ParseHeader(frame, &s->first)) {
        *status = AD_STATUS_NOT_AUDIO;
        return false;
    }
    uint32_t delay = 0;
    uint32_t padding = 0;
    bool gapless = false;
    s->audioStart = at;
    // The encoder's information frame ("Xing" or "Info") holds no audio.
    const uint32_t tag = 4 + s->first.sideInfo;
    // The tag sits right behind the side information, at offset 36 in an MPEG 1 stereo frame. The
    // length tests come first so that the comparisons read only bytes that were really delivered.
    if (got >= tag + 8 && s->first.length <= got &&
        (memcmp(frame + tag, "Xing", 4) == 0 || memcmp(frame + tag, "Info", 4) == 0)) {
        const uint32_t flags = (uint32_t{frame[tag + 4]} << 24) | (uint32_t{frame[tag + 5]} << 16) |
                               (uint32_t{frame[tag + 6]} << 8) | frame[tag + 7];
        // Each flag bit announces an optional field, and the encoder's data follows the ones
        // present. With all four set in an MPEG 1 stereo frame it begins at 36 + 8 + 4 + 4 + 100 +
        // 4 = 156.
        uint32_t lame = tag + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                        ((flags & 8) ? 4 : 0);
        if (lame + 24 <= s->first.length) {
            const uint8_t* l = frame + lame;
            // Two 12-bit numbers share three bytes. The bytes 0x24, 0x04, 0xB0 give a delay of
            // 0x240 = 576 and a padding of 0x4B0 = 1200.
            delay = (uint32_t{l[21]} << 4) | (l[22] >> 4);
            padding = (static_cast<uint32_t>(l[22] & 0x0F) << 8) | l[23];
            gapless = true;
        }
        // The frame is left out of the audio even when it has no room for delay and padding.
        s->audioStart = at + s->first.length;
    }
    uint64_t frames = 0;
    uint64_t position = s->audioStart;
    for (; frames < kMaxFramesScanned; ++frames) {
        uint8_t h[4];
        if (!ReadExactly(s, position, h, sizeof h, &got)) {
            *status = AD_STATUS_READ_ERROR;
            return false;
        }
        FrameHeader header;
        // The first position without a matching header ends the audio, so a tag behind the last
        // frame is never sent to the codec. The bitrate may change from frame to frame, but rate
        // and channels may not, as the codec is opened for one format.
        if (got < 4 || !ParseHeader(h, &header) || header.rate != s->first.rate ||
            header.channels != s->first.channels)
            break;
        position += header.length;
    }
    if (frames == 0) {
        *status = AD_STATUS_NOT_AUDIO;
        return false;
    }
    s->streamEnd = position;
    s->inputOffset = s->audioStart;
    uint64_t total = frames * s->first.samples;
    if (gapless) {
        // 100 MPEG 1 frames hold 115200 samples; a delay of 576 and a padding of 1200 leave
        // 113424, and skip becomes 576 + 529 = 1105. The comparison keeps the unsigned subtraction
        // from wrapping when the trimming exceeds the audio.
        total = total > uint64_t{delay} + padding ? total - delay - padding : 0;
        s->skip = delay + kDecoderDelay;
    }
    // The cap keeps the count times two channels within 32 bits for AdGetAudioInfo.
    s->sampleCount = total > 0xFFFFFFFFu / 2 ? 0xFFFFFFFFu / 2 : static_cast<uint32_t>(total);
    s->left = s->sampleCount;
    return true;
}

// Describes both sides with the rate and channel count of the first frame, so the codec only
// decodes and neither resamples nor mixes. With no driver named, the Compression Manager looks for
// one that can do it, and the call fails if there is none.
bool OpenCodec(AdSessionRec* s) {
    MPEGLAYER3WAVEFORMAT in = {};
    in.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    in.wfx.nChannels = static_cast<WORD>(s->first.channels);
    in.wfx.nSamplesPerSec = s->first.rate;
    // Bytes per second: 128 kbps gives 16000.
    in.wfx.nAvgBytesPerSec = s->first.kbps * 1000 / 8;
    in.wfx.nBlockAlign = 1;
    in.wfx.wBitsPerSample = 0;
    in.wfx.cbSize = MPEGLAYER3_WFX_EXTRA_BYTES;
    in.wID = MPEGLAYER3_ID_MPEG;
    in.fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
    in.nBlockSize = static_cast<WORD>(s->first.length);
    in.nFramesPerBlock = 1;
    in.nCodecDelay = 0;
    WAVEFORMATEX out = {};
    out.wFormatTag = WAVE_FORMAT_PCM;
    out.nChannels = static_cast<WORD>(s->first.channels);
    out.nSamplesPerSec = s->first.rate;
    out.wBitsPerSample = 16;
    out.nBlockAlign = static_cast<WORD>(2 * s->first.channels);
    out.nAvgBytesPerSec = out.nBlockAlign * s->first.rate;
    return acmStreamOpen(&s->stream, nullptr, &in.wfx, &out, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) == 0;
}

// Converts the next piece of the stream into the output buffer; false on a
// read or codec error (with the status).
bool Convert(AdSessionRec* s, uint32_t* status) {
    uint32_t got = 0;
    const uint64_t remaining = s->streamEnd - s->inputOffset;
    // Tops up the input behind the bytes the codec left last time. At the end of the stream this
    // can be 0, and the call then only works off what is left.
    uint32_t want = kInputSize - s->inputFill;
    if (want > remaining)
        want = static_cast<uint32_t>(remaining);
    if (want != 0) {
        if (!ReadExactly(s, s->inputOffset, s->input + s->inputFill, want, &got)) {
            *status = AD_STATUS_READ_ERROR;
            return false;
        }
        s->inputOffset += got;
        s->inputFill += got;
        // Moving the end to where the data stopped makes this the last piece, so the codec is told
        // to finish instead of waiting for more.
        if (got < want)
            s->streamEnd = s->inputOffset;   // the source ended early
    }
    const bool last = s->inputOffset >= s->streamEnd;
    ACMSTREAMHEADER header = {};
    header.cbStruct = sizeof header;
    header.pbSrc = s->input;
    header.cbSrcLength = s->inputFill;
    header.pbDst = s->output;
    header.cbDstLength = kOutputSize;
    if (acmStreamPrepareHeader(s->stream, &header, 0) != 0) {
        *status = AD_STATUS_NOT_AUDIO;
        return false;
    }
    // Before the end, BLOCKALIGN lets the codec take whole blocks only and leave the rest for the
    // next call. END also has it convert an incomplete last block.
    const MMRESULT converted =
        acmStreamConvert(s->stream, &header, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN);
    const DWORD used = header.cbSrcLengthUsed;
    const DWORD made = header.cbDstLengthUsed;
    // Unpreparing expects the buffer lengths the header was prepared with, so both are put back
    // first.
    header.cbSrcLength = s->inputFill;
    header.cbDstLength = kOutputSize;
    acmStreamUnprepareHeader(s->stream, &header, 0);
    if (converted != 0) {
        *status = AD_STATUS_NOT_AUDIO;
        return false;
    }
    // The unused tail moves to the front, where the next read appends to it. Source and target may
    // overlap, hence memmove.
    if (used < s->inputFill)
        memmove(s->input, s->input + used, s->inputFill - used);
    s->inputFill -= used < s->inputFill ? used : s->inputFill;
    s->outputStart = 0;
    s->outputFill = made;
    // A full buffer from which nothing was used would be offered again unchanged, and the caller's
    // loop would never end.
    if (!last && used == 0 && made == 0 && s->inputFill == kInputSize) {
        *status = AD_STATUS_NOT_AUDIO;   // the codec takes nothing of a full buffer
        return false;
    }
    // The last piece may take several calls if the output buffer fills up, so the stream counts as
    // finished only when a call at the end yields nothing.
    s->flushed = last && made == 0;
    return true;
}

// Also accepts a session that AdOpenSession gave up on half way: the stream is tested for null,
// and delete[] ignores a null buffer.
void CloseSession(AdSessionRec* s) {
    if (s->stream != nullptr)
        acmStreamClose(s->stream, 0);
    delete[] s->input;
    delete[] s->output;
    delete s;
}

}  // namespace

extern "C" {

// The caller has to set StructLength beforehand; any other size is refused before the record is
// written to.
MXBOOL MXAPI AdGetModuleInfo(MXHWND hWnd, uint32_t* pStatus, AdModuleInfo* pInfo) {
    (void)hWnd;
    if (pInfo == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_POINTER);
        return 0;
    }
    if (pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    // Clears everything behind StructLength, so no old bytes remain after the end of the strings.
    memset(reinterpret_cast<char*>(pInfo) + sizeof pInfo->StructLength, 0, sizeof *pInfo - sizeof pInfo->StructLength);
    snprintf(pInfo->Notice, sizeof pInfo->Notice, "Copyright (C) 2026 Tarvo. All rights reserved.");
    snprintf(pInfo->Product, sizeof pInfo->Product, "Tarvo Quillon MPEG audio decoder");
    snprintf(pInfo->Version, sizeof pInfo->Version, "Version 1.0");
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

AdSession MXAPI AdOpenSession(MXHWND hWnd, uint32_t* pStatus, AdReadRoutine read, void* context) {
    (void)hWnd;
    if (read == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_POINTER);
        return nullptr;
    }
    AdSessionRec* session = new (std::nothrow) AdSessionRec;
    if (session != nullptr) {
        session->input = new (std::nothrow) uint8_t[kInputSize];
        session->output = new (std::nothrow) uint8_t[kOutputSize];
    }
    // One test covers the three allocations; if only a buffer is missing, CloseSession releases
    // the others.
    if (session == nullptr || session->input == nullptr || session->output == nullptr) {
        if (session != nullptr)
            CloseSession(session);
        SetStatus(pStatus, AD_STATUS_NO_MEMORY);
        return nullptr;
    }
    session->read = read;
    session->context = context;
    // ScanStream writes its status unconditionally, while pStatus may be null, so it gets a local
    // variable.
    uint32_t status = AD_STATUS_OK;
    if (!ScanStream(session, &status)) {
        CloseSession(session);
        SetStatus(pStatus, status);
        return nullptr;
    }
    if (!OpenCodec(session)) {
        CloseSession(session);
        SetStatus(pStatus, AD_STATUS_NOT_AUDIO);
        return nullptr;
    }
    SetStatus(pStatus, AD_STATUS_OK);
    return session;
}

MXBOOL MXAPI AdCloseSession(MXHWND hWnd, uint32_t* pStatus, AdSession session) {
    (void)hWnd;
    if (session == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    CloseSession(session);
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

MXBOOL MXAPI AdGetAudioInfo(MXHWND hWnd, uint32_t* pStatus, AdSession session, AdAudioInfo* pInfo) {
    (void)hWnd;
    if (session == nullptr || pInfo == nullptr) {
        SetStatus(pStatus, session == nullptr ? AD_STATUS_BAD_VALUE : AD_STATUS_BAD_POINTER);
        return 0;
    }
    if (pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    pInfo->SampleRate = session->first.rate;
    pInfo->Channels = session->first.channels;
    pInfo->BitsPerSample = 16;
    // The trimmed total for the whole stream, which does not shrink as samples are read.
    pInfo->SampleCount = session->sampleCount * session->first.channels;
    pInfo->Flags = AD_FLAG_CHANNEL_ORDER;   // little-endian samples, left channel first
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

// Gives whole sample frames only: with two channels a count of 5 is rounded down to 2 frames, so 4
// samples. Fewer than asked for come back at the end of the stream or after an error.
uint32_t MXAPI AdReadAudioSamples(MXHWND hWnd, uint32_t* pStatus, AdSession session, void* buffer, uint32_t count) {
    (void)hWnd;
    if (session == nullptr || (buffer == nullptr && count != 0)) {
        SetStatus(pStatus, session == nullptr ? AD_STATUS_BAD_VALUE : AD_STATUS_BAD_POINTER);
        return 0;
    }
    const uint32_t frameBytes = 2 * session->first.channels;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t wantedFrames = count / session->first.channels;
    uint32_t given = 0;
    uint32_t status = AD_STATUS_OK;
    while (given < wantedFrames && session->left > 0) {
        // Convert may succeed without producing output, so the loop comes back here to test again
        // instead of assuming there is data.
        if (session->outputStart >= session->outputFill) {
            if (session->flushed)
                break;
            if (!Convert(session, &status))
                break;
            continue;
        }
        uint32_t available = (session->outputFill - session->outputStart) / frameBytes;
        // A remainder smaller than one sample frame cannot be given out, so it is passed over to
        // let Convert refill the buffer.
        if (available == 0) {
            session->outputStart = session->outputFill;
            continue;
        }
        // Drops the leading samples before any are given. What the buffer cannot cover stays in
        // skip for the next one, and dropped samples do not count against left.
        if (session->skip > 0) {
            const uint32_t drop = available < session->skip ? available : session->skip;
            session->skip -= drop;
            session->outputStart += drop * frameBytes;
            continue;
        }
        uint32_t take = wantedFrames - given;
        if (take > available)
            take = available;
        // Stops at the trimmed total, which keeps the encoder's padding at the end from being
        // given out.
        if (take > session->left)
            take = session->left;
        memcpy(out + uint64_t{given} * frameBytes, session->output + session->outputStart, uint64_t{take} * frameBytes);
        session->outputStart += take * frameBytes;
        session->left -= take;
        given += take;
    }
    // After an error in mid-call the status reports it while the return value still counts the
    // samples already copied.
    SetStatus(pStatus, status);
    return given * session->first.channels;
}

}  // extern "C"
