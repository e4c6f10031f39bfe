// Copied tracks: a zone data object that fills one whole track of a track
// disc from a source. FsVolumeZoneCopy holds the track parameters (the
// application's 552-byte track-parameter record), picks the zone mode that
// fits them and answers ADOPT and PLACE; FsVolumeZoneImage takes the track
// from an image or audio file, unchanged, converted sector by sector, or
// decoded through the audio decoder module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "engine/file_sender.h"
#include "engine/zone.h"

// The track-parameter record, little-endian, 552 bytes. Frame counts are of
// 4-byte sample frames (two 16-bit channels).
#pragma pack(push, 4)
struct TrackParam {
    uint32_t structLength;      // 0: 552
    uint32_t valid;             // 4: 1 when the source was recognised
    uint32_t dataOffset;        // 8: where the track's data begin in the file
    uint32_t dataMode;          // 12: TrackDataMode 1 (audio) to 8
    char isrc[13];              // 16
    uint8_t reserved29[3];
    uint32_t sectorSize;        // 32: sector size in the file, 0: that of the mode
    uint32_t preGap;            // 36: pre-gap sectors
    uint32_t preGapIncluded;    // 40: the data begin with the pre-gap
    uint32_t trackLength;       // 44: sectors, 0xFFFFFFFF: from the source
    uint32_t trailing;          // 48: sectors counted in the data, not part of the track
    uint32_t copyProhibited;    // 52
    uint32_t recorderFlag;      // 56
    uint32_t fileSystems;       // 60: FsMask bits found in an image
    uint32_t firstSector;       // 64
    uint32_t dataSectors;       // 68: 0xFFFFFFFF: to the end
    uint32_t furtherSectors;    // 72
    uint8_t reserved76[48];
    uint32_t preEmphasis;       // 124
    uint32_t bigEndian;         // 128: samples stored most significant byte first
    uint32_t channelOrder;      // 132: 1 left channel first
    uint32_t frames[4];         // 136: lead, first frame, frames of the data (0xFFFFFFFF: to the end), further
    uint32_t indexCount;        // 152
    uint32_t indexValues[98];   // 156
    uint32_t sourceKind;        // 548: kSourceKindDecoded for compressed audio
};
#pragma pack(pop)

static_assert(sizeof(TrackParam) == 552, "the track-parameter record is 552 bytes");
static_assert(offsetof(TrackParam, sectorSize) == 32 && offsetof(TrackParam, fileSystems) == 60,
              "track-parameter layout");
static_assert(offsetof(TrackParam, preEmphasis) == 124 && offsetof(TrackParam, indexValues) == 156,
              "track-parameter layout");
static_assert(offsetof(TrackParam, sourceKind) == 548, "track-parameter layout");

constexpr uint32_t kTrackParamSize = 552;
constexpr uint32_t kSourceKindDecoded = 10;
constexpr uint32_t kAllOfSource = 0xFFFFFFFFu;

// The zone mode and sector size of a data mode (0 when the mode is unknown).
struct TrackZoneMode {
    uint8_t zoneMode;
    uint32_t sectorSize;
};
TrackZoneMode ZoneModeOfTrack(uint32_t dataMode, uint32_t preEmphasis);
// Whether a source of this sector size can feed a track of this data mode.
bool IsAcceptedSourceSectorSize(uint32_t dataMode, uint32_t sectorSize);

class FsVolumeZoneCopy : public FsVolumeZoneData {
public:
    FsVolumeZoneCopy();
    ~FsVolumeZoneCopy() override;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    virtual void Reset();
    [[nodiscard]] virtual ResultCode CheckAndAdoptZoneMode(FsVolumeZone* zone) = 0;
    // WRITE: the track's sectors from the source.
    [[nodiscard]] virtual ResultCode WriteTrack(void* ctx) = 0;

    [[nodiscard]] ResultCode GetCompatibleZoneMode(uint8_t* mode, uint32_t* sectorSize) const;
    [[nodiscard]] ResultCode SetZoneMode(FsVolumeZone* zone) const;
    [[nodiscard]] ResultCode SetTrackParam(const TrackParam* param);
    [[nodiscard]] ResultCode CheckTrackLength();

    const TrackParam& Param() const { return param_; }
    bool HasParam() const { return hasParam_; }
    // The source sector size, that of the mode when the record gives 0.
    uint32_t SourceSectorSize() const;

    bool sourcePreGap = false;   // the data include the source's pre-gap
    bool sizePreGap = false;     // the track's size includes its pre-gap

protected:
    TrackParam param_ = {};
    bool hasParam_ = false;
};

class FsVolumeZoneImage : public FsVolumeZoneCopy {
public:
    FsVolumeZoneImage();
    ~FsVolumeZoneImage() override;

    void Reset() override;
    [[nodiscard]] ResultCode CheckAndAdoptZoneMode(FsVolumeZone* zone) override;
    [[nodiscard]] ResultCode SetSource(void* ctx, const char* fileName, const TrackParam* param);

    uint64_t TransferOffset() const { return transferOffset_; }
    uint64_t TransferLength() const { return transferLength_; }
    bool Converts() const { return convert_; }

    [[nodiscard]] ResultCode WriteTrack(void* ctx) override;

private:
    [[nodiscard]] ResultCode SetTransferRange(uint64_t fileSize);
    [[nodiscard]] ResultCode SendFileUnchanged(void* ctx);
    [[nodiscard]] ResultCode SendFileConverted(void* ctx);
    [[nodiscard]] ResultCode SendZeros(void* ctx, uint64_t length);
    void ReorderSamples(uint8_t* data, uint32_t length) const;

    FileAccess file_;
    uint64_t transferOffset_ = 0;
    uint64_t transferLength_ = 0;
    bool convert_ = false;
    uint32_t dropBefore_ = 0;
    uint32_t dropAfter_ = 0;
    bool addSubheader_ = false;
    bool pad_ = false;

};
