// Small MPEG program streams and video elementary streams made in memory for
// the tests: navigation packs, GOPs of frame pictures, audio of every kind a
// DVD-Video carries, each piece of it adjustable to make a faulty stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DvdAudioKind { kMpeg, kAc3, kDts, kLpcm };

struct DvdAudioSpec {
    DvdAudioKind kind = DvdAudioKind::kMpeg;
    uint8_t number = 0;          // stream number 0..7
    uint8_t mpegLayerBits = 2;   // 2 Layer II, 1 Layer III, 3 Layer I
    uint8_t mpegFrequency = 1;   // 1 48 kHz, 0 44.1 kHz
    uint8_t mpegMode = 0;        // 0 stereo, 1 joint, 2 dual, 3 mono
    uint8_t ac3Mode = 2;         // acmod; 7 with the LFE bit is 5.1
    bool ac3Lfe = false;
    uint8_t lpcmByte = 0x01;     // quantisation, frequency, channels - 1
};

struct DvdStreamSpec {
    uint16_t width = 720;
    uint16_t height = 576;
    uint8_t frameRate = 3;       // 3 25 Hz, 4 29.97 Hz, 1 23.976 Hz
    uint8_t aspect = 2;          // 2 4:3, 3 16:9
    bool mpeg2 = true;
    uint32_t vobus = 3;
    uint32_t framesPerVobu = 12;
    bool sequenceEnd = true;     // a sequence end code after the last picture
    std::vector<DvdAudioSpec> audio;
    int systemAudioBound = -1;   // -1: the number of audio streams
    bool navPacks = true;
    bool navData = true;         // false: a padding packet in place of PCI and DSI
    uint32_t newCellEvery = 0;   // the DSI cell id grows every n VOBUs (0: one cell)
    bool subPicture = false;     // a sub-picture packet in the first VOBU
    uint32_t videoPadBytes = 600;   // slice bytes per picture
};

// Ticks of one frame and the PTS the first VOBU starts at.
uint32_t SpecFrameTicks(const DvdStreamSpec& spec);
constexpr uint32_t kFirstPts = 90000;

std::string MakeProgramStream(const DvdStreamSpec& spec);
std::string MakeElementaryStill(const DvdStreamSpec& spec);
// The video elementary stream of `frames` pictures (I then P), with a sequence header.
std::string MakeVideoStream(const DvdStreamSpec& spec, uint32_t frames, bool withSequenceHeader);
