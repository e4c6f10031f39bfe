// The session block: the 43,208-byte record of a session's recording
// parameters in the drive command library's format, exchanged between the
// volume, the engine and the device. DevBase::WrGetSession, WrSetSession and
// CheckSessionParams (session_params.cpp) prepare it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSessionMaxTracks = 99;
constexpr uint32_t kSessionIndexPoints = 98;

// Bits of a track entry's mode word.
enum : uint32_t {
    TRACK_MODE_MASK = 0xFF,                 // block mode 1 to 36
    TRACK_INDEX_COUNT_SHIFT = 8,            // bits 8 to 15: number of index points
    TRACK_COPY_PROHIBITED = 0x10000,        // bit 16
    TRACK_BIT17 = 0x20000,                  // kept only where the device allows it
    TRACK_POSTGAP_COUNT_SHIFT = 21,         // bits 21 and 22: blocks added to the post-gap
    TRACK_POSTGAP_COUNT_MASK = 0x600000,
    TRACK_PREGAP_IN_DATA = 0x800000,        // bit 23
    TRACK_RESERVED_OPEN = 0x1000000,        // bit 24: reserved, stays open after its data
    TRACK_PACKETS = 0x2000000,              // bit 25: written incrementally
    TRACK_FORM2_FAMILY = 0x4000000,         // bit 26
    TRACK_BIT27 = 0x8000000,                // bit 27: kept only for medium 41
};

// Closing byte of the session block.
enum : uint8_t {
    SESSION_CLOSE_DISC = 0,
    SESSION_CLOSE_SESSION = 1,
    SESSION_LEAVE_OPEN = 2,
    SESSION_CLOSE_DISC_VARIANT = 3,          // the variant chosen by RecOption4
};

constexpr uint8_t kSessionFormatAuto = 240;

// One track entry, 436 bytes.
struct SessionTrack {
    uint32_t length;                              // 0: blocks of the track's data
    uint32_t pause;                               // 4: CD family only
    uint32_t preGap;                              // 8: CD family only
    uint32_t postGap;                             // 12: post-gap or padding
    uint32_t modeWord;                            // 16: TRACK_* bits
    uint32_t indexPoints[kSessionIndexPoints];    // 20
    char isrc[13];                                // 412
    uint8_t reserved425[3];
    uint8_t adjustment;                           // 428: bits set by the device's layout
    uint8_t trackNumber;                          // 429
    uint8_t reserved430[2];
    uint32_t start;                               // 432

    uint8_t BlockMode() const { return static_cast<uint8_t>(modeWord & TRACK_MODE_MASK); }
    void SetBlockMode(uint8_t mode) { modeWord = (modeWord & ~uint32_t{TRACK_MODE_MASK}) | mode; }
};

// The session block, 43,208 bytes.
struct SessionBlock {
    uint8_t discAtOnce;       // 0
    uint8_t format;           // 1: 240 automatic, else 0 to 4 on the CD family, 1 elsewhere
    uint8_t closing;          // 2: SESSION_*
    uint8_t reserved3;        // 3: 0 in every block the library builds
    char catalogue[16];       // 4: 13 digits and a zero, or all zero; the last two bytes stay zero
    uint32_t leadIn;          // 20: blocks
    uint32_t leadOut;         // 24
    uint32_t sessionLength;   // 28: all tracks with their gaps
    uint32_t freeBlocks;      // 32
    uint32_t nextSession;     // 36: 0xFFFFFFFF when none follows
    uint8_t firstTrack;       // 40
    uint8_t trackCount;       // 41
    uint8_t reserved42[2];
    SessionTrack tracks[kSessionMaxTracks];   // 44

    // The defaults of a device's own block.
    void SetDefaults();
};

static_assert(sizeof(SessionTrack) == 436, "track entry is 436 bytes");
static_assert(offsetof(SessionTrack, modeWord) == 16, "track entry layout");
static_assert(offsetof(SessionTrack, indexPoints) == 20, "track entry layout");
static_assert(offsetof(SessionTrack, isrc) == 412, "track entry layout");
static_assert(offsetof(SessionTrack, adjustment) == 428, "track entry layout");
static_assert(offsetof(SessionTrack, trackNumber) == 429, "track entry layout");
static_assert(offsetof(SessionTrack, start) == 432, "track entry layout");
static_assert(sizeof(SessionBlock) == 43208, "session block is 43,208 bytes");
static_assert(offsetof(SessionBlock, catalogue) == 4, "session block layout");
static_assert(offsetof(SessionBlock, leadIn) == 20, "session block layout");
static_assert(offsetof(SessionBlock, sessionLength) == 28, "session block layout");
static_assert(offsetof(SessionBlock, freeBlocks) == 32, "session block layout");
static_assert(offsetof(SessionBlock, nextSession) == 36, "session block layout");
static_assert(offsetof(SessionBlock, firstTrack) == 40, "session block layout");
static_assert(offsetof(SessionBlock, trackCount) == 41, "session block layout");
static_assert(offsetof(SessionBlock, tracks) == 44, "session block layout");
