// The bytes of the Video CD system files (INFO, ENTRIES, LOT and PSD through
// the play sequence, SEARCH.DAT, TRACKS.SVD) from the state of a laid-out
// volume, and the Form 1 sector form every system file is recorded in.
#pragma once

#include <cstdint>

#include "base/result.h"

class VideoCdAvStream;

constexpr uint32_t kSystemDataSize = 2048;
constexpr uint32_t kMaxDiscEntries = 500;
constexpr uint32_t kMaxSegmentItems = 1980;
constexpr uint32_t kMaxScanPositions = 32767;
// The sectors of track 1 where players look for the fixed system files.
constexpr uint32_t kInfoSector = 150, kEntriesSector = 151, kLotSector = 152, kPsdSector = 184;
constexpr uint32_t kLotSectors = 32;

// BCD of 0 to 99.
inline uint8_t ToBcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
// The BCD MSF triple of a sector address (150 added), and of a playing time in frames.
void PutMsfAddress(uint8_t* out, uint32_t sector);
void PutPlayingTime(uint8_t* out, uint32_t frames);

struct VcdTitleLayout {
    const VideoCdAvStream* stream = nullptr;   // null: a slot without a file
    uint32_t trackStart = 0;                   // first sector of the title's track
    uint32_t fileStart = 0;                    // first sector of the title file
};

struct VcdSegmentLayout {
    uint32_t firstItem = 0;   // from 1
    uint32_t items = 0;
    uint8_t content = 0;
    uint32_t start = 0;       // first sector
};

struct VcdDiscLayout {
    uint32_t type = 2;
    uint8_t album[16] = {};   // the converted volume identifier, blank-padded
    uint32_t setSize = 1, sequence = 1;
    uint32_t option1 = 0, option2 = 0;
    const VcdTitleLayout* titles = nullptr;
    uint32_t titleCount = 0;
    const VcdSegmentLayout* segments = nullptr;   // in order of their items
    uint32_t segmentCount = 0;
    uint32_t psdSize = 0;   // 0: no play sequence
    uint16_t highestLid = 0;
};

void BuildInfo(const VcdDiscLayout& disc, uint8_t* out);
// kInternalError when the titles hold more entries than the sector does.
[[nodiscard]] ResultCode BuildEntries(const VcdDiscLayout& disc, uint8_t* out);
void BuildTracks(const VcdDiscLayout& disc, uint8_t* out);
uint32_t CountScanPositions(const VcdDiscLayout& disc);
// 13 + 3 × CountScanPositions bytes.
void BuildSearch(const VcdDiscLayout& disc, uint8_t* out);

// A 2336-byte Mode 2 Form 1 sector: subheader, 2048 bytes of data, zeros.
void FormSystemSector(uint8_t* sector, const uint8_t* data, bool last, bool superVideoCd);
