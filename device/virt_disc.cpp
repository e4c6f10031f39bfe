// Block modes, control bits and capacity pairs of the image recorder, and the
// derived values of its disc.
#include "device/virt_disc.h"

#include <cstring>

namespace {

// Turns the raw numbers of a recorded disc into values the recorder can work with: block modes
// into sizes and mask bits, track mode words into control bits, unformatted into formatted
// capacities. The free functions are pure lookups, and a value outside a table gets a default
// instead of an error. The disc's own methods derive addresses and byte sizes anew on each call
// from the track table and the track records, so a change to either shows at once.
struct CapacityPair {
    uint32_t unformatted;
    uint32_t formatted;
};
constexpr CapacityPair kCapacityPairs[] = {
    {12219392, 11826176}, {3804288, 3673216}, {7608576, 7346432}, {24438784, 23652352}};

}  // namespace

uint32_t FormattedCapacity(uint32_t capacity) {
    // 12219392 gives 11826176. A capacity that is formatted already matches no first column and
    // comes back unchanged, so a second call does no harm.
    for (const CapacityPair& pair : kCapacityPairs) {
        if (pair.unformatted == capacity)
            return pair.formatted;
    }
    return capacity;
}

uint32_t UnformattedCapacity(uint32_t capacity) {
    for (const CapacityPair& pair : kCapacityPairs) {
        if (pair.formatted == capacity)
            return pair.unformatted;
    }
    return capacity;
}

BlockModeInfo BlockModeOf(uint32_t mode) {
    switch (mode) {
    case 1: return {2048, 1, 0x1};
    case 2: return {2048, 2, 0x22};
    case 34: return {2048, 1, 0x4000000};
    case 3: return {2332, 2, 0x24};
    case 4: return {2336, 1, 0x9};
    case 5: return {2336, 2, 0x30};
    case 6: return {2336, 2, 0x20};
    case 9: return {2336, 2, 0x100};
    case 7: return {2352, 1, 0x40};
    case 8: return {2352, 2, 0x80};
    case 10: return {2352, 2, 0x200};
    case 11: return {2448, 1, 0x1040};
    case 12: return {2448, 2, 0x2040};
    case 13: return {2448, 2, 0x4040};
    case 16: return {2352, 0, 0x10000};
    case 17: return {2352, 0, 0x20000};
    case 18: return {2352, 0, 0x40000};
    case 19: return {2352, 0, 0x80000};
    case 20: return {2448, 0, 0x110000};
    case 21: return {2448, 0, 0x220000};
    case 22: return {2448, 0, 0x440000};
    case 23: return {2448, 0, 0x880000};
    case 32: return {512, 1, 0x1000000};
    case 33: return {1024, 1, 0x2000000};
    case 35: return {4096, 1, 0x8000000};
    case 36: return {8192, 1, 0x10000000};
    default: return {0, kModeClassNone, 0};
    }
}

uint8_t TrackControlOf(uint32_t modeWord) {
    const uint32_t mode = modeWord & TRACK_MODE_MASK;
    static const uint8_t kAudio[4] = {0, 1, 8, 9};
    // Audio mode 18 starts from 8, a data mode from 4. With copying allowed they become 10 and 6,
    // and an open reserved data track ends at 7.
    uint8_t control = mode >= 16 && mode <= 19 ? kAudio[mode - 16] : 4;
    if ((modeWord & TRACK_COPY_PROHIBITED) == 0)
        control |= 2;
    if ((modeWord & TRACK_RESERVED_OPEN) != 0)
        control |= 1;
    return control;
}

uint32_t ModeOfBlockSize(uint32_t size) {
    switch (size) {
    case 512: return 32;
    case 1024: return 33;
    case 4096: return 35;
    case 8192: return 36;
    default: return 34;
    }
}

uint32_t VirtDisc::TrackEnd(uint32_t number) const {
    if (number == 0 || number >= kImageTrackNumbers)
        return 0;
    return toc.entries[number].start + toc.entries[number].length;
}

uint32_t VirtDisc::DataStart(uint32_t number) const {
    const DevTrackEntry& entry = toc.entries[number];
    const VirtTrack& record = tracks[number];
    // The comparison keeps the unsigned subtraction from wrapping: start 1000 with a recorded
    // pre-gap of 150 gives 850, but start 0 stays 0.
    return (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && entry.start >= record.preGap ? entry.start - record.preGap
                                                                                       : entry.start;
}

uint64_t VirtDisc::DataBlocks(uint32_t number) const {
    const uint32_t size = BlockModeOf(toc.entries[number].blockMode).size;
    // An unknown block mode has size 0 and yields no blocks. A trailing partial block is not
    // counted.
    return size != 0 ? tracks[number].dataLength / size : 0;
}

uint64_t VirtDisc::FileSize() const {
    const uint8_t last = conf.lastTrack;
    // Without a usable last track the file ends where track data would begin. Otherwise the
    // highest track number alone decides, so its data must lie last.
    if (neverLocked || last == 0 || last >= kImageTrackNumbers)
        return DataOffset();
    return tracks[last].dataOffset + tracks[last].dataLength;
}

void VirtDisc::ClearInformation() {
    const DriveMediumType medium = conf.mediumType;
    memset(&conf, 0, sizeof conf);
    conf.mediumType = medium;
    memset(&toc, 0, sizeof toc);
    memset(tracks, 0, sizeof tracks);
    capacity = 0;
    appendable = false;
    // The block is zeroed in place and the pointer kept.
    if (cdExt != nullptr)
        memset(cdExt, 0, sizeof *cdExt);
}
