// The disc that the image recorder emulates: the drive command library's
// configuration and track table as a drive would report them, the recorder's
// own record of each track, and what the image file keeps beside them. The
// image file (device/image_file.h) reads and writes it, the layouts
// (device/virt_layout.h) derive from it, the device (device/virt_dev.h) changes
// it as it records.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "device/dev_base.h"
#include "device/image_file.h"

// Block modes 1 to 36: block size, class (0 audio, 1 the mode-1 family, 2 the
// mode-2 family, 255 none) and the bit of the masks of writable modes.
struct BlockModeInfo {
    uint32_t size;
    uint8_t modeClass;
    uint32_t maskBit;
};
BlockModeInfo BlockModeOf(uint32_t mode);
// The control bits of a track of the mode word.
uint8_t TrackControlOf(uint32_t modeWord);
// The data block mode of a block size (2,048 bytes: 34).
uint32_t ModeOfBlockSize(uint32_t size);

inline bool MediumIn(DriveMediumType medium, std::initializer_list<int> codes) {
    for (int code : codes) {
        if (code == medium)
            return true;
    }
    return false;
}

constexpr uint8_t kModeClassNone = 255;
constexpr uint32_t kWrittenComplete = 0xFFFFFFFFu;
constexpr uint8_t kNoTrackIndex = 255;

// Flags of a track record.
enum : uint32_t {
    VTRACK_FORM2 = 1,           // mode word bit 26
    VTRACK_RUNOUT = 2,          // the run-out blocks follow the track
    VTRACK_PREGAP_IN_DATA = 16, // mode word bit 23
    VTRACK_BIT17 = 32,          // mode word bit 17
};

// The image recorder's record of one track number.
struct VirtTrack {
    uint32_t flags;
    uint32_t pause;             // blocks
    uint32_t preGap;            // blocks
    uint32_t packetSize;        // 0 none, 0xFFFFFFFF variable, else fixed
    uint32_t length;            // blocks: data plus post-gap
    uint32_t firstWritten;      // track-relative
    uint32_t writtenEnd;        // track-relative, kWrittenComplete when complete
    char isrc[16];
    uint64_t dataOffset;        // byte offset of the track's data in the image
    uint64_t dataLength;        // bytes
};

// The formatted capacity of an unformatted capacity of a BD pair (the spare
// areas taken off), and back; a value of no pair stays as it is.
uint32_t FormattedCapacity(uint32_t capacity);
uint32_t UnformattedCapacity(uint32_t capacity);

struct VirtDisc {
    DriveConfig conf = {};
    DevTrackTable toc = {};
    VirtTrack tracks[kImageTrackNumbers] = {};
    uint32_t capacity = 0;                // nominal capacity in blocks
    bool appendable = false;
    uint32_t version = 1;                 // of the image file: 1, or 2 with a CD-EXT block
    uint64_t creationTime = 0;            // time stamp of the table of contents
    bool neverLocked = false;
    ImageCdExt* cdExt = nullptr;          // version-2 images

    bool Erasable() const { return (conf.mediumBits & MEDIUM_BIT_ERASABLE) != 0; }
    bool Closed() const { return (conf.discStatus & DISC_NOT_WRITABLE) != 0; }
    bool HasTrack() const { return conf.lastTrack != 0 && conf.firstTrack != 0; }
    // True for a track number of the table.
    bool Holds(uint32_t number) const {
        return conf.lastTrack != 0 && number >= conf.firstTrack && number <= conf.lastTrack;
    }
    // The address behind a track (its start plus extent).
    uint32_t TrackEnd(uint32_t number) const;
    // Where a track's data begin: its start, or its pre-gap's when that is recorded with the data.
    uint32_t DataStart(uint32_t number) const;
    // The blocks a track's data hold in the file.
    uint64_t DataBlocks(uint32_t number) const;
    // Where the track data begin in the file.
    uint64_t DataOffset() const { return version == 2 ? kImageDataOffsetV2 : kImageDataOffsetV1; }
    // The size of the file that holds the disc.
    uint64_t FileSize() const;
    // Clears tracks, sessions and the derived records; the medium stays.
    void ClearInformation();
};
