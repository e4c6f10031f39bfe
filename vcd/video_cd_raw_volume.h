// Raw Video CD volumes (types 10 and 11): a disc whose content was prepared
// elsewhere. The application hands in the system files as finished files and
// the segment items and A/V tracks as files of ready Mode 2 sectors; the
// volume builds the same file system and track layout as the authored
// volumes, places every file where the given INFO and ENTRIES say it must
// lie, and copies the sectors, rewriting only each subheader's file number.
// No MPEG stream is checked.
#pragma once

#include <cstdint>

#include "vcd/raw_sources.h"
#include "vcd/video_cd_volume.h"

struct SessionBlock;
class VideoCdRawVolume;

constexpr uint32_t kRawNameBytes = 1024;   // the name field of a file record
constexpr uint32_t kMaxRawSegmentItems = 2000;

// A segment item or an A/V track: the sectors of its source between leading
// and trailing pad sectors.
class VideoCdRawSectorFile final : public VideoCdFile {
public:
    VideoCdRawSectorFile(VideoCdRawVolume* volume, bool segment, uint32_t number);
    // Names the file and enters it in its directory; it records empty sectors
    // until it has a source.
    [[nodiscard]] ResultCode Create(void* ctx);
    // Takes `name` as the source when its sectors are found; a failure keeps
    // the source before.
    [[nodiscard]] ResultCode Evaluate(const char* name);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    uint32_t TotalSectors() const { return leadingPads_ + layout_.dataSectors + trailingPads_; }
    uint32_t DataSectors() const { return layout_.dataSectors; }
    uint32_t LeadingPads() const { return leadingPads_; }
    // The trailing pad sectors that make the track `length` sectors long.
    void FitTrack(uint32_t length);
    // Back to the pad sectors the source alone needs.
    void ResetTrailingPads() { trailingPads_ = baseTrailingPads_; }

    const bool segment;
    const uint32_t number;   // segment item or title number

private:
    [[nodiscard]] ResultCode Write(void* ctx);
    void FormPad(uint8_t* sector, bool leading) const;

    VideoCdRawVolume* owner_;
    char source_[kRawNameBytes] = {};
    RawSectorLayout layout_;
    uint8_t xaFileNumber_;
    uint32_t leadingPads_ = 0;
    uint32_t trailingPads_ = 0;
    uint32_t baseTrailingPads_ = 0;
};

// A given system file (INFO, ENTRIES, LOT, PSD, SEARCH.DAT, TRACKS.SVD),
// recorded from its source as Form 1 sectors at the sector players look for.
class VideoCdRawSystemFile final : public VideoCdFile {
public:
    VideoCdRawSystemFile(VideoCdRawVolume* volume, uint32_t kind);
    [[nodiscard]] ResultCode Create(void* ctx);
    // Takes `name` as the source; a failure keeps the source before.
    [[nodiscard]] ResultCode ReadSource(const char* name);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // INFO and ENTRIES: the first 2048 bytes of the source (zeros behind a short one).
    const uint8_t* Head() const { return head_; }

private:
    [[nodiscard]] ResultCode Write(void* ctx);

    VideoCdRawVolume* owner_;
    const uint32_t kind_;
    char source_[kRawNameBytes] = {};
    uint64_t size_ = 0;
    uint8_t head_[kSystemDataSize] = {};
};

class VideoCdRawVolume final : public VideoCdBaseVolume {
public:
    VideoCdRawVolume() = default;
    ~VideoCdRawVolume() override;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;

    // One file record: a system file or segment item (title 0) by its type word.
    [[nodiscard]] ResultCode AddRawDataFile(void* ctx, const void* file);
    // The source of title `title`, made with the titles before it when missing.
    [[nodiscard]] ResultCode AddRawAvFile(void* ctx, uint32_t title, const void* file);

    // The given INFO and ENTRIES when they identify themselves, else null.
    const uint8_t* GivenInfo() const;
    const uint8_t* GivenEntries() const;

private:
    [[nodiscard]] ResultCode AddSystemFile(void* ctx, uint32_t kind, const char* source);
    [[nodiscard]] ResultCode AddSegmentFile(void* ctx, uint32_t item, const char* source);
    [[nodiscard]] ResultCode CheckSegments() const;
    // Track lengths from ENTRIES, the A/V files padded to them.
    [[nodiscard]] ResultCode FillTracks(SessionBlock* block, bool* fromEntries);
    [[nodiscard]] ResultCode CheckTrackStarts(const SessionBlock* block) const;

    VideoCdRawSystemFile* system_[6] = {};
    VideoCdRawSectorFile* titles_[kMaxPsdTitles] = {};
    // In ascending order of their items.
    VideoCdRawSectorFile* segments_[kMaxRawSegmentItems] = {};
    uint32_t segmentCount_ = 0;
};

// Gives the factory the maker of the raw Video CD types 10 and 11.
void RegisterVideoCdRawVolumeTypes();
