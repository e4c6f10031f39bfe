// Source-file evaluation: what a track source holds. A disc image (which
// sector format, where its data start, how many sectors, which file systems)
// or an audio file (WAVE, AIFF or MP3 of CD audio: 44,100 Hz, two channels,
// 16 bits). The recognizers fill the track-parameter record that travels with
// the track.
//
// The recognizers answer errno-style numbers: 0 accepted, 22 not of the kind,
// 13 a container of the kind that cannot be used, 6 audio of another sample
// format, 5 a read failure, 12 out of memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "engine/zone_copy.h"
#include "volume/wave_source.h"

constexpr uint32_t kEvalBufferSize = 63488;

// What the evaluation found, in its own form.
struct EvalState {
    uint32_t modeAsked;        // 1 unknown, 2 Mode 1 data, 3 Mode 2 data, 4 audio
    uint32_t modeFound;
    uint32_t kind;             // image kinds 1-11, audio kinds 1-3
    char volumeId[33];
    const char* path;
    uint64_t fileSize;         // usable size: a trailer or a RIFF image's end cuts it
    uint32_t flags;            // EVAL_* bits
    uint64_t dataOffset;
    uint32_t blockSize;
    uint32_t sectorSize;
    int64_t sectors;           // -1: from the file size
    uint32_t furtherSectors;
    // From a track-information record.
    char isrc[13];
    uint32_t preGap;
    uint32_t trailing;
    uint32_t trackLength;      // 0xFFFFFFFF none
    uint32_t indexCount;
    uint32_t indexValues[98];
    // Audio.
    uint64_t frames;
    uint32_t sourceKind;
    uint32_t channelOrder;

    void Reset(const char* sourcePath, uint32_t asked);
};

enum : uint32_t {
    EVAL_BIG_ENDIAN = 0x01,      // audio: samples most significant byte first
    EVAL_CHANNEL_ORDER = 0x02,
    EVAL_PRE_EMPHASIS = 0x04,
    EVAL_MODE2_FORM = 0x08,
    EVAL_COPY_PROHIBITED = 0x10,
    EVAL_PREGAP_INCLUDED = 0x4000,
    EVAL_FROM_TRACK_RECORD = 0x8000,
};

// Takes the fields of a 458-byte track-information record.
void ApplyTrackRecord(EvalState* state, const uint8_t* record);

// The image evaluation of an open file.
uint32_t imgd_eval_file(EvalState* state);
// The file-system scan of a buffer read at `scanOffset` of the file (exposed
// for the fuzz target); 22 when nothing was found.
uint32_t ScanImageBuffer(EvalState* state, const uint8_t* buffer, uint32_t length, uint64_t scanOffset,
                         bool rawOnly);
// The Apple HFS test of a buffer read at `readOffset` (the image's start):
// 0 when an Apple partition map stands there. With `keepFormat` (an ISO 9660
// or UDF recognizer accepted already) the state's format stays as it is.
uint32_t EvalAppleHfs(EvalState* state, const uint8_t* buffer, uint32_t length, uint64_t readOffset,
                      bool keepFormat);
// The audio readers: MP3 (when the decoder module is there), AIFF, WAVE.
uint32_t EvalAudioFile(EvalState* state);
uint32_t EvalAiffFile(const char* path, EvalState* state);

// True when the bytes begin (after an ID3v2 tag) with several MPEG audio
// Layer III frames in a row, each header where the one before it ends.
bool StartsWithMpegFrames(const uint8_t* data, size_t size);

// The evaluation export's body: fills `param` (StructLength and the requested
// data mode set by the caller).
[[nodiscard]] ResultCode EvaluateSourceFile(void* ctx, const char* path, TrackParam* param);

// The track parameters of a track file, for a track of the data mode asked
// (1-3 evaluated as such; 4-8 need the sector size of their blocks).
[[nodiscard]] ResultCode GetTrackParamFromFile(void* ctx, const char* path, uint32_t mode, TrackParam* param);
