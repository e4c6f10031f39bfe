// FsVolume: the recording engine's volume, the base of every volume. It owns
// the ordered list of zones of the session, holds the medium while a layout or
// a recording runs, and carries the record-sequence state that the writers
// beneath the zones use.
//
// This header holds what the zones and the writers need: the zone list, the
// medium, buffers, layer words, recording options and the record-sequence
// state (volume.cpp), and the writers SendRecData, SendRecGap, SendRecSkip,
// ReadRecorded and StepProgress (volume_write.cpp). The session layout and the
// record sequence build on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "device/dev_base.h"

class FsVolumeMedia;
class FsVolumeZone;
struct MsgBar;

// The volume's recording options, in the form of the API record mxRecOptions.
struct FsRecOptions {
    uint32_t length;      // 24
    uint32_t mode;        // 0 records only; 1 and 2 verify after recording
    uint8_t bytes[2];     // 8, 9: verification options of the copy library
    uint8_t reserved[2];
    uint32_t words[3];    // 12: skip audio verification; 16: skip form-2 comparison; 20: source open mode
};

static_assert(sizeof(FsRecOptions) == 24, "recording options are 24 bytes");
static_assert(offsetof(FsRecOptions, words) == 12, "recording options layout");

// What the writers hand to verification while a zone is verified instead of
// being written: data to compare, and the zone offsets that gaps and recorded
// runs pass over.
class FsZoneVerifier {
public:
    virtual bool IsActive() const = 0;
    virtual ResultCode VerifyData(void* ctx, const void* buffer, uint32_t length) = 0;
    virtual ResultCode VerifySkipToOffset(void* ctx, uint64_t offset) = 0;

protected:
    ~FsZoneVerifier() = default;
};

// The six layer words.
enum : uint32_t {
    LAYER_COUNT = 0,
    LAYER_SECOND_WORD = 1,
    LAYER_LOWEST_END = 2,      // lowest allowed end of layer 0
    LAYER_HIGHEST_END = 3,     // highest allowed end of layer 0
    LAYER_COMPUTED_END = 4,
    LAYER_REQUESTED_END = 5,   // 0xFFFFFFFF for none
    LAYER_WORDS = 6,
};

constexpr uint32_t kRecBufferSize = 0x40000;
constexpr uint32_t kAllSectorsRecorded = 0xFFFFFFFFu;   // recorded-area end: everything may be passed over

class FsVolume : public MemObject {
public:
    FsVolume();
    virtual ~FsVolume();

    FsVolume(const FsVolume&) = delete;
    FsVolume& operator=(const FsVolume&) = delete;

    // Reads sectors of the mounted medium; the volume base class implements it.
    virtual ResultCode ReadMedium(void* ctx, DevReadRequest* request, uint32_t flag) = 0;

    FsVolumeZone* GetFirstZone() const;
    FsVolumeZone* GetLastZone() const;
    FsVolumeZone* NextZone(const FsVolumeZone* zone) const;
    ResultCode AttachZone(FsVolumeZone* zone, FsVolumeZone* after);
    void DetachZone(FsVolumeZone* zone);

    uint32_t GetMediaAlignment() const;
    ResultCode SetLayerEndAddress(void* ctx, uint32_t address);

    // The writers beneath the zones. Positions are zone bytes.
    ResultCode SendRecData(void* ctx, FsVolumeZone* zone, const void* buffer, uint32_t length);
    ResultCode SendRecGap(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    ResultCode SendRecSkip(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    ResultCode ReadRecorded(void* ctx, FsVolumeZone* zone, uint64_t position, void* buffer, uint32_t length);
    // 0, or 7 when the bar was cancelled.
    ResultCode StepProgress(void* ctx, uint32_t sectorSize, uint64_t bytes);

    // ---- fields -----------------------------------------------------------------
    ListHead zones;
    uint64_t creationTime = 0;     // file time, UTC
    uint64_t identifierTime = 0;   // the time the identifier texts were made from
    char16_t dateText[17] = {};
    char16_t uniqueText[17] = {};
    FsRecOptions recOptions;
    FsVolumeMedia* medium = nullptr;   // only while a layout or the record sequence runs
    void* recBuffer = nullptr;         // 256 KiB each, only while recording
    DevBase* readDevice = nullptr;
    void* readBuffer = nullptr;
    uint32_t updatePass = 0;           // 0 outside the layout, 1 in its first pass
    uint32_t layer[LAYER_WORDS] = {};
    // Record-sequence state, zero outside the record sequence.
    uint32_t recordedAreaEnd = 0;      // sector address; data before it may be passed over
    MsgBar* progressBar = nullptr;
    void* savedWindow = nullptr;       // the caller's window while the bar's window stands in
    uint32_t progressStep = 0;         // sectors; 0 without a bar
    uint32_t progressPosition = 0;     // sectors
    uint64_t byteRemainder = 0;        // bytes not yet counted
    uint32_t sourceReadError = 0;
    FsZoneVerifier* verifier = nullptr;
    uint32_t mismatch = 0;
    uint32_t progressMessages = 0;

private:
    bool Mounted() const;
    bool VerifierActive() const { return verifier != nullptr && verifier->IsActive(); }
    // True while the bar's window stands in for the caller's.
    bool BarWindowInUse() const;
    ResultCode WriteAt(void* ctx, FsVolumeZone* zone, uint64_t position, const void* buffer, uint32_t length);
    ResultCode WriteZeros(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    ResultCode PassOver(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    ResultCode AdvanceProgress(void* ctx, uint32_t sectorSize, uint64_t bytes);
};
