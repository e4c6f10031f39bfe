// FsVolume: the recording engine's volume, the base of every volume. It owns
// the ordered list of zones of the session, lays them out against a medium as
// the tracks of one session (Update), holds the medium while a layout or a
// recording runs, carries the identifier texts the file-system builders use
// by default and the recording options, and records the volume (Write).
//
// volume.cpp: zone list, identifiers, options and the session layout;
// record_sequence.cpp: the record sequence and its progress bar;
// volume_write.cpp: the writers beneath the zones (SendRecData, SendRecGap,
// SendRecSkip, ReadRecorded, StepProgress).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "device/dev_base.h"
#include "qnapi32.h"

class FsVolumeMedia;
class FsVolumeZone;
class FsVolumeZoneData;
class SourceReadAhead;
struct SourceDescription;

// Describes an object marked ZD_HOST_SOURCE for the read-ahead of the write
// loop (engine/source_read_ahead.h); false when it can't be read ahead.
using SourceDescriber = bool (*)(FsVolumeZoneData* data, SourceDescription* description);
struct MsgBar;

// The volume's recording options: the engine's copy of the API record
// mxRecOptions, byte for byte.
struct FsRecOptions {
    uint32_t length;      // 24
    uint32_t mode;        // 0 records only; 1 and 2 verify after recording
    uint8_t bytes[2];     // 8, 9: verification options of the copy library
    uint8_t reserved[2];
    uint32_t words[3];    // 12: skip audio verification; 16: skip form-2 comparison; 20: source open mode
};

static_assert(sizeof(FsRecOptions) == 24, "recording options are 24 bytes");
static_assert(sizeof(FsRecOptions) == sizeof(mxRecOptions), "recording options match mxRecOptions");
static_assert(offsetof(FsRecOptions, mode) == offsetof(mxRecOptions, Mode), "recording options layout");
static_assert(offsetof(FsRecOptions, bytes) == offsetof(mxRecOptions, VerifyOptions), "recording options layout");
static_assert(offsetof(FsRecOptions, words) == offsetof(mxRecOptions, SkipAudioVerify), "recording options layout");
static_assert(offsetof(FsRecOptions, words) + 8 == offsetof(mxRecOptions, SourceOpenMode), "recording options layout");

// The space-and-time record that Update fills on request (eight words; the
// outputs are zeroed first).
struct FsSpaceInfo {
    uint32_t capacity;        // out: writable capacity of the medium, sectors
    uint32_t wantEnd;         // in: nonzero fills endAddress and sectorsToWrite
    uint32_t endAddress;      // out: the last zone's start plus length
    uint32_t sectorsToWrite;  // out: endAddress minus the start of the first zone without recorded data
    uint32_t wantFree;        // in: nonzero fills freeSectors
    uint32_t freeSectors;     // out: free sectors for data of the default priority
    uint32_t wantTime;        // in: nonzero fills recordingTime
    uint32_t recordingTime;   // out: estimated recording time, seconds
};

static_assert(sizeof(FsSpaceInfo) == 32, "space-and-time record is eight words");

// The verifier as the engine sees it. The writers hand it what a zone's
// replayed write sends (data to compare, offsets that gaps and recorded runs
// pass over); the record sequence makes one per recording that asks for
// verification and verifies zone by zone.
class FsZoneVerifier {
public:
    virtual ~FsZoneVerifier() = default;

    virtual bool IsActive() const = 0;
    [[nodiscard]] virtual ResultCode VerifyData(void* ctx, const void* buffer, uint32_t length) = 0;
    [[nodiscard]] virtual ResultCode VerifySkipToOffset(void* ctx, uint64_t offset) = 0;

    // Record-sequence side.
    [[nodiscard]] virtual ResultCode VerifyZone(void* /*ctx*/, FsVolumeZone* /*zone*/) { return kSuccess; }
    [[nodiscard]] virtual ResultCode VerifySetRandomMode() { return kSuccess; }
    virtual bool IsRandomMode() const { return false; }
};

class FsVolume;
// Makes the verifier of a recording; null when out of memory.
using FsVerifierFactory = FsZoneVerifier* (*)(FsVolume* volume);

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
constexpr uint32_t kIdentifierLength = 16;              // characters of the date and unique texts

// Progress-bar kinds of the record sequence.
enum : uint32_t {
    BAR_RECORDING = 6,
    BAR_VERIFYING = 7,
};

// Media whose sectors can be rewritten in place (DriveMediumType).
bool IsRandomWritableMedium(DriveMediumType medium);
// The medium records in place: a random-writable medium whose session is
// written incrementally. Only then are gaps and recorded runs passed over.
bool RecordsInPlace(const FsVolumeMedia* medium);

class FsVolume : public MemObject {
public:
    FsVolume();
    virtual ~FsVolume();

    FsVolume(const FsVolume&) = delete;
    FsVolume& operator=(const FsVolume&) = delete;

    // Reads sectors of the mounted medium; the volume base class implements it.
    [[nodiscard]] virtual ResultCode ReadMedium(void* ctx, DevReadRequest* request, uint32_t flag) = 0;

    // ---- zones ------------------------------------------------------------------
    FsVolumeZone* GetFirstZone() const;
    FsVolumeZone* GetLastZone() const;
    FsVolumeZone* NextZone(const FsVolumeZone* zone) const;
    [[nodiscard]] ResultCode AttachZone(FsVolumeZone* zone, FsVolumeZone* after);
    void DetachZone(FsVolumeZone* zone);
    // The first placed zone whose sectors contain the address, or null.
    FsVolumeZone* FindZoneByAddress(uint32_t sector) const;
    // A new owned zone standing for an existing track of the medium (a 16-byte
    // track-table entry: number, block mode, start, length). Not attached.
    [[nodiscard]] ResultCode GetCompatibleZone(const DevTrackEntry* entry, FsVolumeZone** zone);

    // ---- identifiers and options ----------------------------------------------------
    // Takes the 64-bit file time at byte 4 of the record (mxVolumeTimes) when it
    // is nonzero, else keeps the creation time, and makes the identifiers again.
    void SetCreationTime(const void* timeRecord);
    // Null restores the defaults; a mode other than 0, 1, 2 answers 4.
    [[nodiscard]] ResultCode SetRecOptions(const FsRecOptions* options);

    uint32_t GetMediaAlignment() const;
    [[nodiscard]] ResultCode SetLayerEndAddress(void* ctx, uint32_t address);

    // ---- layout and recording -----------------------------------------------------------
    // The session layout against a mounted medium: locks it for recording when
    // asked (a successful layout leaves it locked), fits the zones to the
    // session's tracks and fills the space record when given.
    [[nodiscard]] ResultCode Update(void* ctx, FsVolumeMedia* medium, SessionBlock* session, bool forRecording,
                      FsSpaceInfo* info);
    // The record sequence: the laid-out volume onto the medium that the layout
    // locked; readDevice is the drive copied disc tracks are read from.
    [[nodiscard]] ResultCode Write(void* ctx, FsVolumeMedia* medium, DevBase* readDevice);
    // Message 1025 at level 0 while recording to a physical drive.
    void PrintProgress(const char* text) const;

    // Test hook: the verifier the record sequence makes (null: the volume verifier).
    static void SetVerifierFactoryForTesting(FsVerifierFactory factory);

    // ---- the writers beneath the zones (positions are zone bytes) ---------------------------
    [[nodiscard]] ResultCode SendRecData(void* ctx, FsVolumeZone* zone, const void* buffer, uint32_t length);
    [[nodiscard]] ResultCode SendRecGap(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    [[nodiscard]] ResultCode SendRecSkip(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    [[nodiscard]] ResultCode ReadRecorded(void* ctx, FsVolumeZone* zone, uint64_t position, void* buffer, uint32_t length);
    // 0, or 7 when the bar was cancelled.
    [[nodiscard]] ResultCode StepProgress(void* ctx, uint32_t sectorSize, uint64_t bytes);

    // ---- fields -----------------------------------------------------------------
    ListHead zones;
    uint64_t creationTime = 0;     // file time, UTC
    uint64_t identifierTime = 0;   // the time the identifier texts were made from
    char16_t dateText[kIdentifierLength + 1] = {};
    char16_t uniqueText[kIdentifierLength + 1] = {};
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
    uint32_t sourceReadError = 0;      // a source was unreadable and zeros were sent
    ResultCode sourceReadResult = kSuccess;   // what that makes of the recording: 405, or 401
    // Describes the objects marked ZD_HOST_SOURCE, so that writing reads them
    // ahead; null: no read-ahead. The read-ahead exists only while zones are written.
    SourceDescriber describeSource = nullptr;
    SourceReadAhead* readAhead = nullptr;
    FsZoneVerifier* verifier = nullptr;
    uint32_t mismatch = 0;
    uint32_t progressMessages = 0;

private:
    void MakeIdentifiers(uint64_t time);
    [[nodiscard]] ResultCode Layout(void* ctx, SessionBlock* session, FsSpaceInfo* info);
    [[nodiscard]] ResultCode FillSpaceInfo(void* ctx, const SessionBlock* session, FsSpaceInfo* info);

    // Record sequence (record_sequence.cpp).
    [[nodiscard]] ResultCode Record(void* ctx, uint8_t* restoreValue, bool* restore);
    [[nodiscard]] ResultCode SetBookType(void* ctx, SessionBlock* session, uint8_t* restoreValue, bool* restore);
    [[nodiscard]] ResultCode SetLayerBoundary(void* ctx, SessionBlock* session);
    [[nodiscard]] ResultCode FormatMedium(void* ctx, SessionBlock* session, uint8_t* closeMode);
    [[nodiscard]] ResultCode WriteZones(void* ctx, bool barToEnd);
    [[nodiscard]] ResultCode OpenZoneTrack(void* ctx, FsVolumeZone* zone);
    [[nodiscard]] ResultCode CloseIncTrack(void* ctx);
    [[nodiscard]] ResultCode Verify(void** window);
    // The bar's window stands in for *window while the bar has one.
    void CreateBar(void** window, uint32_t kind);
    void DestroyBar(void** window);
    [[nodiscard]] ResultCode BarToZone(const FsVolumeZone* first, const FsVolumeZone* zone, bool end);

    bool Mounted() const;
    bool VerifierActive() const { return verifier != nullptr && verifier->IsActive(); }
    // True while the bar's window stands in for the caller's.
    bool BarWindowInUse() const;
    [[nodiscard]] ResultCode WriteAt(void* ctx, FsVolumeZone* zone, uint64_t position, const void* buffer, uint32_t length);
    [[nodiscard]] ResultCode WriteZeros(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    [[nodiscard]] ResultCode PassOver(void* ctx, FsVolumeZone* zone, uint64_t position, uint64_t length);
    [[nodiscard]] ResultCode AdvanceProgress(void* ctx, uint32_t sectorSize, uint64_t bytes);
};
