// Copied tracks from a source drive.
#include "engine/zone_disc.h"

#include <cstring>

#include "base/report.h"
#include "device/dev_base.h"
#include "engine/volume.h"

FsVolumeZoneDisc::FsVolumeZoneDisc() = default;
FsVolumeZoneDisc::~FsVolumeZoneDisc() = default;

// The pointer is dropped and not deleted: the device is owned elsewhere and has to stay valid
// until the track has been written.
void FsVolumeZoneDisc::Reset() {
    FsVolumeZoneCopy::Reset();
    source_ = nullptr;
    start_ = 0;
    length_ = 0;
}

// A failure leaves the object empty: the old source is dropped first, and a rejected record is
// reset again.
ResultCode FsVolumeZoneDisc::SetSource(DevBase* source, uint32_t start, uint32_t length, const TrackParam* param) {
    Reset();
    if (source == nullptr || param == nullptr)
        return kNotAllowed;
    ResultCode result = SetTrackParam(param);
    // The drive delivers whole sectors of the track's own mode, nothing else.
    if (result == kSuccess && param_.sectorSize != 0 &&
        param_.sectorSize != ZoneModeOfTrack(param_.dataMode, 0).sectorSize) {
        ReportBadRequest("Illegal sector size (or mode) in track parameters");
        result = kBadParameter;
    }
    if (result != kSuccess) {
        Reset();
        return result;
    }
    // The length given here replaces the one in the record, and PLACE sizes the track from it.
    // CheckTrackLength is not called, so the record's source sector counts play no part in the
    // size.
    param_.trackLength = length;
    source_ = source;
    start_ = start;
    length_ = length;
    return kSuccess;
}

ResultCode FsVolumeZoneDisc::CheckAndAdoptZoneMode(FsVolumeZone* zone) {
    uint8_t mode = 0;
    uint32_t size = 0;
    const ResultCode result = GetCompatibleZoneMode(&mode, &size);
    if (result != kSuccess)
        return result;
    // Sectors are copied byte for byte, so mode and sector size must match exactly; there are no
    // conversion settings to prepare.
    if (zone == nullptr || zone->Mode() != mode || zone->SectorSize() != size) {
        ReportBadRequest("Incompatible mode in FsVolumeZoneDisc::CheckAndAdoptZoneMode()");
        return kNotAllowed;
    }
    return kSuccess;
}

ResultCode FsVolumeZoneDisc::WriteTrack(void* ctx) {
    if (Zone() == nullptr || !hasParam_ || source_ == nullptr) {
        ReportInternalError("Inconsistency detected in FsVolumeZoneDisc::WriteTrack()");
        return kInternalError;
    }
    const uint32_t sector = Zone()->SectorSize();
    const uint64_t recorded = GetRecLength() / sector;
    uint8_t* buffer = nullptr;
    ResultCode result = Zone()->GetRecBuf(ctx, reinterpret_cast<void**>(&buffer));
    if (result != kSuccess)
        return result;
    const uint32_t perPiece = kRecBufferSize / sector;
    // A track of 450 sectors with 300 on the source reads 300 and fills 150 with zeros; a longer
    // source is cut at the track's end.
    const uint64_t total = recorded < length_ ? recorded : length_;
    for (uint64_t done = 0; result == kSuccess && done < total;) {
        const uint32_t count = static_cast<uint32_t>(total - done < perPiece ? total - done : perPiece);
        DevReadRequest read = {};
        read.length = sizeof read;
        // Counted in sectors. `done` stays below length_, a 32-bit value, so the narrowing loses
        // nothing.
        read.address = start_ + static_cast<uint32_t>(done);
        read.count = count;
        read.buffer = buffer;
        uint32_t got = 0;
        DevStatus status = 0;
        // A source that cannot deliver a sector it described fails the copy.
        if (!source_->ReadQuiet(ctx, &read, &got, &status) || got != count) {
            ReportBadRequest("Source disc could not be read");
            return kDriveError;
        }
        result = Zone()->SendRecData(ctx, buffer, count * sector);
        done += count;
    }
    // Sectors the track holds beyond what the source described stay zero.
    for (uint64_t left = (recorded - total) * sector; result == kSuccess && left != 0;) {
        // `left` and a full piece are both multiples of the sector size, so each gap ends on a
        // sector boundary.
        const uint64_t piece = left < uint64_t{perPiece} * sector ? left : uint64_t{perPiece} * sector;
        result = Zone()->SendRecGap(ctx, piece);
        left -= piece;
    }
    return result;
}
