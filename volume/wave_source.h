// The WAVE recognizer of source-file evaluation: a RIFF (little-endian) or
// RIFX (big-endian) file of form WAVE with a "fmt " and a "data" chunk and an
// optional 458-byte "cdti" track-information record. Every field of a RIFX
// file is big-endian, its samples included, so such a source is recorded with
// its byte order marked big-endian; reading it as little-endian would record
// noise.
#pragma once

#include <cstdint>

constexpr uint32_t kTrackRecordSize = 458;

struct WaveSourceInfo {
    uint64_t dataOffset;          // where the samples begin in the file
    uint64_t dataSize;            // bytes of samples (the file is taken as ending behind them)
    uint64_t frames;              // 4-byte sample frames
    uint32_t bigEndian;           // 1 for RIFX: the samples are stored most significant byte first
    uint32_t hasTrackRecord;
    uint8_t trackRecord[kTrackRecordSize];
};

// Errno-style, as the other recognizers: 0 a usable WAVE file; 22 not a RIFF
// or RIFX file; 13 a RIFF container that is no usable WAVE file (message
// 2402); 6 audio that is not 44,100 Hz, 2 channels, 16 bits (message 2400);
// 5 a read failure (message 1204); a file that cannot be opened gives the file
// library's error (message 1202).
uint32_t EvalWaveFile(const char* path, WaveSourceInfo* info);
