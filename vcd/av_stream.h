// The MPEG side of a Video CD title or menu page: one walk over the source
// that learns what the stream holds (analysis), and the same walk again that
// turns it into Mode 2 Form 2 sectors (write). The analysis checks the stream
// against the rules of the volume's variant and keeps what the system files
// need: access units, sequence and audio headers, content byte, duration and
// the pad sectors around the data.
#pragma once

#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "vcd/mpeg_source.h"

constexpr uint32_t kVcdSectorSize = 2336;   // a Mode 2 sector without sync and header
constexpr uint32_t kForm2DataSize = 2324;   // what a Form 2 sector carries behind its subheader
// The largest CD this library records (80 minutes): pad sectors beyond it can never be recorded.
constexpr uint32_t kLargestCdSectors = 360000;

inline bool IsSuperVideoCdType(uint32_t type) { return type == 3 || type == 8 || type == 11; }
inline bool IsRelaxedVideoCdType(uint32_t type) { return type == 7 || type == 8; }

// Ticks of the 90 kHz clock per picture, by frame-rate code.
uint32_t TicksPerPicture(uint32_t frameRateCode);

struct VcdAccessUnit {
    uint32_t sector;   // within the file's data sectors
    uint32_t time;     // low 32 bits of the PTS
    uint32_t flags;    // VCD_AU_ENTRY
};
constexpr uint32_t VCD_AU_ENTRY = 1;
constexpr uint32_t kMaxTitleEntries = 99;

// Where the sectors of a write go, one 2336-byte sector per call.
class VcdSectorSink {
public:
    virtual ~VcdSectorSink() = default;
    [[nodiscard]] virtual ResultCode SendSector(void* ctx, const uint8_t* sector) = 0;
};

class VideoCdAvStream : public MemObject {
public:
    VideoCdAvStream() = default;
    ~VideoCdAvStream();
    VideoCdAvStream(const VideoCdAvStream&) = delete;
    VideoCdAvStream& operator=(const VideoCdAvStream&) = delete;

    // Reads the source once and validates it for `volumeType`; on failure
    // the object is reset. The stream texts go out at level error with 404.
    [[nodiscard]] ResultCode Analyse(void* ctx, MpegSource& source, uint32_t volumeType);
    // Writes the pad sectors and the stream's sectors. Nothing of the analysis
    // is collected again; a source that no longer walks as it did (another
    // pack size, another sector count) fails with kFileTooShort.
    [[nodiscard]] ResultCode Write(void* ctx, MpegSource& source, VcdSectorSink& sink, uint8_t* sector);
    // Marks the access units nearest at or before the offsets (90 kHz ticks
    // from the first) as entries; the first access unit is always one.
    [[nodiscard]] ResultCode DefineEntries(const uint32_t* offsets, uint32_t count);
    void Reset();

    // The subheader file number and whether the sectors lie in track 1 (a
    // segment item), which chooses the channel of some padding packets.
    void SetXaFileNumber(uint8_t number) { fileNumber_ = number; }
    void SetSegment(bool segment) { segment_ = segment; }

    uint32_t VolumeType() const { return volumeType_; }
    uint32_t MpegVersion() const { return version_; }
    bool Elementary() const { return elementary_; }
    bool EndCode() const { return endCode_; }
    uint32_t LeadingPads() const { return leadingPads_; }
    uint32_t DataSectors() const { return dataSectors_; }
    uint32_t TrailingPads() const { return trailingPads_; }
    void SetTrailingPads(uint32_t pads) { trailingPads_ = pads; }
    uint32_t TotalSectors() const { return leadingPads_ + dataSectors_ + trailingPads_; }
    uint8_t XaFileNumber() const { return fileNumber_; }
    // 12 bytes from 00 00 01 B3, byte 3 0xB3 when present; index 0 to 2 for 0xE0 to 0xE2.
    const uint8_t* VideoHeader(uint32_t index) const { return videoHeaders_[index]; }
    bool HasVideo(uint32_t index) const { return videoHeaders_[index][3] == 0xB3; }
    // 4 bytes, byte 0 0xFF when present; index 0 to 2 for 0xC0 to 0xC2.
    const uint8_t* AudioHeader(uint32_t index) const { return audioHeaders_[index]; }
    bool HasAudio(uint32_t index) const { return audioHeaders_[index][0] == 0xFF; }
    uint32_t Width(uint32_t index) const;
    uint32_t Height(uint32_t index) const;
    uint32_t FrameRateCode(uint32_t index) const;
    uint8_t Content() const { return content_; }
    uint32_t Duration() const { return duration_; }
    const VcdAccessUnit* AccessUnits() const { return units_; }
    uint32_t AccessUnitCount() const { return unitCount_; }
    uint32_t EntryCount() const;

private:
    struct Walk;
    [[nodiscard]] ResultCode ProcessFile(void* ctx, MpegSource& source, Walk& walk);
    [[nodiscard]] ResultCode ProcessPack(Walk& walk, uint32_t* used, bool* sector);
    [[nodiscard]] ResultCode AudioStep(const uint8_t* packet, uint32_t length);
    [[nodiscard]] ResultCode VideoPacket(Walk& walk, const uint8_t* packet, uint32_t length);
    [[nodiscard]] ResultCode StillStep(Walk& walk, uint32_t* used, bool* sector);
    [[nodiscard]] ResultCode AddAccessUnit(uint32_t sector, uint32_t time);
    [[nodiscard]] ResultCode CheckAudio() const;
    void ComputeContent();
    void WritePad(uint8_t* sector, bool leading) const;
    void WriteStillEnd(uint8_t* sector) const;
    void ResetEntries();

    uint32_t volumeType_ = 0;
    uint8_t fileNumber_ = 0;
    bool segment_ = false;
    uint32_t version_ = 0;
    uint32_t leadingPads_ = 0;
    uint32_t trailingPads_ = 0;
    uint32_t sectorCounter_ = 0;
    uint32_t dataSectors_ = 0;
    bool elementary_ = false;
    bool endCode_ = false;
    uint32_t packs_ = 0;
    uint8_t videoHeaders_[3][12] = {};
    uint8_t audioHeaders_[3][4] = {};
    VcdAccessUnit* units_ = nullptr;
    uint32_t unitCount_ = 0;
    uint32_t unitCapacity_ = 0;
    uint8_t content_ = 0;
    uint32_t duration_ = 0;
};
