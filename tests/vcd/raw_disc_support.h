// What the raw Video CD tests share: file records, recording a volume onto a
// new image recorder file, and reading the recorded disc back as its BIN
// (raw 2352-byte sectors from address 0) and its track table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qnapi32.h"

mxFile RawFileRecord(uint32_t type, const std::string& path);
// A Video CD volume of the type, labelled; null (and a test failure) when refused.
MXVOLHANDLE NewVideoCdVolume(uint32_t format, const char* label);
// Mounts a new image of `capacity` blocks (0xFFFFFFFF: the medium's), writes
// the volume (disc at once when asked) and destroys it: "" or what failed,
// with the messages printed.
std::string RecordVideoCd(MXVOLHANDLE volume, const std::string& image, uint32_t capacity = 0xFFFFFFFFu,
                          bool discAtOnce = false);

struct TrackCut {
    uint32_t start;
    uint32_t length;   // counts the run-out behind the track and the next track's pre-gap
};

struct DiscDump {
    std::string bin;
    std::string cue;
    std::vector<TrackCut> tracks;   // from track 1
    // The sectors of track `index` (from 0) without run-out and the next pre-gap.
    uint32_t DataLength(size_t index) const;
    std::string Sectors(uint32_t first, uint32_t count) const;
    // One sector without sync and header: subheader and data.
    std::string Sector2336(uint32_t address) const;
};

// Writes `base`.bin and `base`.cue and reads them back.
DiscDump DumpVideoCd(const std::string& image, const std::string& base);
