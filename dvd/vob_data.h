// What the analysis of one MPEG file keeps for a video object (VOB): one record
// per video object unit (the packs from one navigation pack to the next), one
// per cell, and the stream attributes the information files describe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

enum : uint32_t {
    kDvdPackSize = 2048,
    kMaxVobCells = 255,
    kMaxVobus = 65535,
    kMaxAudioStreams = 8,
};

enum class VobAudioKind : uint8_t { kNone, kMpeg1, kMpegExtension, kAc3, kDts, kSdds, kLpcm };

struct VobAudioStream {
    bool present;
    uint8_t id;              // stream id (C0..C7, D0..D7) or private sub-stream id
    uint8_t header[4];       // first MPEG audio frame header, or LPCM header bytes 1..4
    uint16_t lpcmTail;       // LPCM header bytes 5 and 6
    bool headerKnown;        // the frame header was found (MPEG, AC-3, DTS)
    uint8_t channels;        // channels the frame header names (AC-3, DTS, LPCM; MPEG 1 or 2)
};

struct VobuRecord {
    uint8_t cell;            // 0-based cell index
    bool hasStart;
    uint32_t firstPack;      // relative to the VOB
    uint32_t length;         // in packs
    uint32_t startTime;      // 90 kHz
    uint32_t endTime;
    uint32_t seqEndTime;
    uint32_t refEnd[3];      // ends of the first three reference pictures, relative to firstPack
    uint16_t audioSync[kMaxAudioStreams];
    uint32_t elapsed;        // DVD time code within the cell
    uint32_t scr;            // of the navigation pack
};

struct VobCell {
    uint16_t firstVobu;
    uint16_t lastVobu;
    uint32_t startTime;      // 90 kHz
    uint32_t playbackTime;   // DVD time code
};

enum class VobStreamKind : uint8_t { kProgram, kElementary };

// Menu page of a still-picture VOB: which titles its buttons lead to.
enum : uint16_t {
    kButtonJumpTitle = 12290,
    kButtonJumpChapter = 12293,
    kButtonJumpTitleSetMenu = 12294,
    kButtonKindOpen = 0xFFFF,
};

struct VobMenuPage {
    uint8_t firstTitle;      // 0-based first title (or chapter) of the page
    uint8_t buttons;
    uint16_t commandKind;
};

// The analysed stream. Owns its VOBU array.
class VobData {
 public:
    VobData() = default;
    ~VobData();
    VobData(const VobData&) = delete;
    VobData& operator=(const VobData&) = delete;

    // Appends a zeroed VOBU record; the array grows by 128 at a time.
    [[nodiscard]] ResultCode AppendVobu(VobuRecord** record);
    void Clear();   // the VOBUs and cells
    void Reset();   // everything, as constructed

    VobStreamKind kind = VobStreamKind::kProgram;
    uint8_t sequenceKind = 0;           // 1 MPEG-1, 2 MPEG-2
    bool videoSeen = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t frameRateCode = 0;
    uint8_t aspectCode = 0;
    uint32_t systemAudioStreams = 0;    // largest audio bound of the system headers
    uint32_t audioCount = 0;            // present streams
    VobAudioStream audio[kMaxAudioStreams] = {};
    uint32_t subPictureStreams = 0;     // 1 for a still made here, which carries one
    uint32_t sizePacks = 0;
    uint32_t firstStartTime = 0;
    uint32_t lastEndTime = 0;
    uint32_t cellCount = 0;
    VobCell cells[kMaxVobCells] = {};
    uint32_t vobuCount = 0;
    uint32_t vobuCapacity = 0;
    VobuRecord* vobus = nullptr;
    VobMenuPage menu = {0, 0, kButtonKindOpen};
};

// The stream number of the n-th present audio stream (logical stream n), or -1.
int PresentAudioStream(const VobData& vob, uint32_t logical);

// Lengths and times of the VOBUs and cells from their first packs and start times.
[[nodiscard]] ResultCode UpdateVobTimes(VobData* vob);
// Splits the VOB into cells at entry times (90 kHz from its first start time).
[[nodiscard]] ResultCode DefineVobCells(VobData* vob, const uint32_t* entries, uint32_t count);
