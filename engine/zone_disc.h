// A copied track read straight from a source drive: the sectors of one track
// of the disc in the source device, sent unchanged to the track of the same
// data mode on the target.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "engine/zone_copy.h"

class DevBase;

class FsVolumeZoneDisc : public FsVolumeZoneCopy {
public:
    FsVolumeZoneDisc();
    ~FsVolumeZoneDisc() override;

    void Reset() override;
    [[nodiscard]] ResultCode CheckAndAdoptZoneMode(FsVolumeZone* zone) override;
    // The track of `length` sectors from `start` on the source; the parameters
    // give its data mode (the sectors are read in the size of that mode).
    [[nodiscard]] ResultCode SetSource(DevBase* source, uint32_t start, uint32_t length, const TrackParam* param);

    [[nodiscard]] ResultCode WriteTrack(void* ctx) override;

private:
    DevBase* source_ = nullptr;
    uint32_t start_ = 0;
    uint32_t length_ = 0;
};
