// DevBase: the one interface through which the library drives a recording
// device, a physical drive (PhysDev) or the image recorder (VirtDev). It fixes
// the slot order of the 41 operations, the status words they report, the shared
// fields other layers read and the records of the drive command library that
// cross the interface.
//
// Every slot takes the task word (the caller's window, 0 when none) first and
// passes it on unchanged. Most end with a status pointer (may be null) that
// receives 0 on success or a DevStatus on failure; callers map it with
// FsMapError. SetSession and GetSession return the status word itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "device/medium_codes.h"
#include "device/session_params.h"

// ---- status words the device layer produces itself -------------------------
// (DEV_NO_DEVICE 3846, DEV_NO_MEMORY 3852, DEV_BUSY 3856, DEV_UNKNOWN_DRIVE 3859,
// DEV_NOT_SUPPORTED 3862 "bad argument or does not fit the state",
// DEV_DOES_NOT_FIT 3868, DEV_NOT_LOCKED 3870, DEV_FAILURE 4095 live in result.h.)
enum : DevStatus {
    DEV_INTERNAL = DevStatusFromResult(kInternalError),   // 0x8FF00: lock not operable, inconsistency
    DEV_ADDRESS_OUTSIDE = 0x0521,            // address outside the track or the image
    DEV_READ_BEYOND = 0x0563,                // read beyond the written part of a track
    DEV_BAD_TRACK_MODE = 0x0564,             // track mode not usable for the request
    DEV_BLANK_AREA = 0x0893,                 // blank area
    DEV_TRACK_INCOMPLETE = 0x30572,          // session cannot be closed: a track is incomplete
    DEV_TRACK_RESERVED = 0x40572,            // session cannot be closed: a reserved track is unwritten
};

// The SCSI sense key of a status word in its sense form, else 0xFF.
constexpr uint32_t DevSenseKey(DevStatus status) {
    return ((status >> 8) & 0xFFu) == 0x0Fu || ((status >> 8) & 0xFFu) == 0xFFu ? 0xFFu
                                                                                 : (status >> 8) & 0xFFu;
}

// ---- records of the drive libraries ------------------------------------------
#pragma pack(push, 1)

// The drive list's 58-byte descriptor of a drive (driver access library format).
struct DriveDescriptor {
    uint8_t hostAdapter;
    uint8_t target;
    uint8_t lun;
    uint8_t reserved3;
    char deviceName[14];
    uint8_t driveClass;     // 18
    char vendor[9];         // 19
    char product[17];       // 28
    char revision[5];       // 45
    uint32_t readMask;      // 50: MediumTypeToBit bits of the media the drive reads
    uint32_t writeMask;     // 54: likewise for writing
};

#pragma pack(pop)

static_assert(sizeof(DriveDescriptor) == 58, "drive descriptor is 58 bytes");
static_assert(offsetof(DriveDescriptor, driveClass) == 18, "descriptor layout");
static_assert(offsetof(DriveDescriptor, readMask) == 50, "descriptor layout");
static_assert(offsetof(DriveDescriptor, writeMask) == 54, "descriptor layout");

// Disc status bits (DriveConfig::discStatus).
enum : uint8_t {
    DISC_APPENDABLE = 16,
    DISC_NOT_WRITABLE = 64,
};
// Medium bits (DriveConfig::mediumBits).
enum : uint8_t {
    MEDIUM_BIT_ERASABLE = 1,
    MEDIUM_BIT_SPARE_AREAS = 32,   // formatted with spare areas
};
// Feature word bits (DriveConfig::features).
enum : uint32_t {
    FEATURE_UNDERRUN_PROTECTION = 0x1000,
    FEATURE_80000 = 0x80000,
};
// Capability word bits (DriveConfig::capabilities).
enum : uint32_t {
    CAPABILITY_SPEED = 2,
    CAPABILITY_SIMULATION = 4,
    CAPABILITY_SELFTEST = 8,
};

// The drive command library's configuration record of the medium in a drive;
// the image recorder fills the same layout. Named fields are those the library
// reads or writes; the byteNN/wordNN fields are set only by the image recorder.
struct DriveConfig {
    uint8_t firstTrack;          // 0 (the engine takes 255 as no track)
    uint8_t lastTrack;           // 1 (0: no track)
    uint8_t firstSession;        // 2
    uint8_t lastSession;         // 3
    uint32_t blankOrAppendable;  // 4
    uint32_t freeBlocks;         // 8
    uint8_t discState;           // 12 (0 blank)
    uint8_t discStatus;          // 13: DISC_* bits
    uint8_t volumeSelect[2];     // 14: passed by SelectVolume
    uint32_t volumeSelectWord;   // 16
    uint8_t reserved20[31];
    uint8_t byte51;              // 51
    uint8_t byte52;              // 52
    uint8_t byte53;              // 53
    uint8_t reserved54[2];
    uint32_t word56;             // 56
    uint8_t reserved60[4];
    uint8_t mediumBits;          // 64: MEDIUM_BIT_* bits
    uint8_t reserved65[3];
    uint32_t features;           // 68: FEATURE_* bits
    uint32_t identityWord;       // 72: first four bytes of an image's identity
    DriveMediumType mediumType;  // 76
    uint8_t reserved77;
    uint16_t blockSize;          // 78: bytes
    uint16_t contentBits;        // 80
    uint8_t reserved82[2];
    uint32_t endAddress;         // 84: first address behind the recordable area
    uint32_t word88;             // 88
    uint8_t reserved92[8];
    uint32_t word100;            // 100
    uint32_t topSpeed;           // 104: blocks per second
    uint32_t word108;            // 108
    uint32_t simulation;         // 112: nonzero while the drive only simulates writing
    uint8_t driveClass;          // 116
    uint8_t reserved117[3];
    uint32_t capabilities;       // 120: CAPABILITY_* bits
    uint32_t word124;            // 124
    uint8_t reserved128[24];
    uint32_t trackModes;         // 152: block modes writable track by track
    uint32_t discAtOnceModes;    // 156: block modes writable in disc-at-once
    uint8_t reserved160[12];
    uint32_t ioBufferSize;       // 172
    uint8_t reserved176[8];
    char catalogue[16];          // 184: media catalogue number, text
};

static_assert(sizeof(DriveConfig) == 200, "configuration record layout");
static_assert(offsetof(DriveConfig, discState) == 12, "configuration record layout");
static_assert(offsetof(DriveConfig, volumeSelectWord) == 16, "configuration record layout");
static_assert(offsetof(DriveConfig, byte51) == 51, "configuration record layout");
static_assert(offsetof(DriveConfig, word56) == 56, "configuration record layout");
static_assert(offsetof(DriveConfig, mediumBits) == 64, "configuration record layout");
static_assert(offsetof(DriveConfig, features) == 68, "configuration record layout");
static_assert(offsetof(DriveConfig, mediumType) == 76, "configuration record layout");
static_assert(offsetof(DriveConfig, blockSize) == 78, "configuration record layout");
static_assert(offsetof(DriveConfig, contentBits) == 80, "configuration record layout");
static_assert(offsetof(DriveConfig, endAddress) == 84, "configuration record layout");
static_assert(offsetof(DriveConfig, topSpeed) == 104, "configuration record layout");
static_assert(offsetof(DriveConfig, simulation) == 112, "configuration record layout");
static_assert(offsetof(DriveConfig, driveClass) == 116, "configuration record layout");
static_assert(offsetof(DriveConfig, capabilities) == 120, "configuration record layout");
static_assert(offsetof(DriveConfig, trackModes) == 152, "configuration record layout");
static_assert(offsetof(DriveConfig, ioBufferSize) == 172, "configuration record layout");
static_assert(offsetof(DriveConfig, catalogue) == 184, "configuration record layout");

// Track states of the track table.
enum : uint8_t {
    TRACK_RESERVED = 0,
    TRACK_PACKET_FORMATTED = 1,
    TRACK_CLOSED = 2,
    TRACK_INVISIBLE = 3,       // the open last track
    TRACK_BEING_WRITTEN = 0xFF,
};

// One 16-byte entry of the track table.
struct DevTrackEntry {
    uint8_t session;
    uint8_t track;       // in entry 0: the last track number of the disc
    uint8_t control;
    uint8_t state;       // TRACK_*
    uint8_t blockMode;
    uint8_t reserved5[3];
    uint32_t start;      // 8
    uint32_t length;     // 12: blocks
};

// The control bit of a track that permits digital copying.
constexpr uint8_t kControlCopyPermitted = 2;

constexpr uint32_t kTrackTableEntries = 100;

// The track table, indexed by track number (0 to 99).
struct DevTrackTable {
    DevTrackEntry entries[kTrackTableEntries];
};

static_assert(sizeof(DevTrackEntry) == 16, "track entry is 16 bytes");
static_assert(offsetof(DevTrackEntry, start) == 8, "track entry layout");
static_assert(offsetof(DevTrackEntry, length) == 12, "track entry layout");
static_assert(sizeof(DevTrackTable) == 1600, "track table is 16 bytes per track number");

// One entry of the speed list; its first word is the speed.
struct DevSpeedEntry {
    uint32_t speed;
    uint32_t words[3];
};

constexpr uint32_t kSpeedListEntries = 32;

// The speed list: entries from the fastest to the slowest.
struct DevSpeedList {
    uint32_t word0;
    uint32_t current;    // index of the current entry, 0xFFFFFFFF none
    uint32_t count;
    DevSpeedEntry entries[kSpeedListEntries];
};

// The incremental parameter record (52 bytes).
struct DevIncParams {
    uint32_t length;             // 52
    uint8_t track;               // 4
    uint8_t blockMode;           // 5 (a drive's modes 3 and 6 are read as 2)
    uint8_t reserved6[2];
    uint32_t blockSize;          // 8
    uint32_t trackLength;        // 12
    uint32_t packetSize;         // 16 (0xFFFFFFFF variable packets)
    uint32_t trackStart;         // 20
    uint32_t nextWritable;       // 24
    uint32_t freeBlocks;         // 28
    uint32_t packetGranularity;  // 32
    uint32_t linkBlocks;         // 36
    uint32_t startOffset;        // 40
    uint32_t writeParams;        // 44
    uint32_t word48;             // 48: filled only by the drive command library
};

static_assert(sizeof(DevIncParams) == 52, "incremental parameter record is 52 bytes");
static_assert(offsetof(DevIncParams, blockSize) == 8, "incremental parameter layout");
static_assert(offsetof(DevIncParams, trackStart) == 20, "incremental parameter layout");
static_assert(offsetof(DevIncParams, writeParams) == 44, "incremental parameter layout");
static_assert(offsetof(DevIncParams, word48) == 48, "incremental parameter layout");

// The incremental format request (20 bytes).
struct DevIncFormatRequest {
    uint32_t length;       // 20
    uint8_t type;          // 4: 0xFF formats the open track
    uint8_t blockMode;     // 5
    uint8_t reserved6[2];
    uint32_t blockCount;   // 8
    uint32_t packetSize;   // 12
    uint32_t writeParams;  // 16
};

static_assert(sizeof(DevIncFormatRequest) == 20, "incremental format request is 20 bytes");
static_assert(offsetof(DevIncFormatRequest, blockCount) == 8, "incremental format request layout");

// The drive's I/O parameters (12 bytes) and defect counts (16 bytes).
struct DevIoParms {
    uint32_t length;   // 12
    uint32_t word1;
    uint32_t word2;
};

struct DevDefects {
    uint32_t length;   // 16
    uint32_t count1;
    uint32_t count2;
    uint32_t word;
};

static_assert(sizeof(DevIoParms) == 12, "I/O parameter record is 12 bytes");
static_assert(sizeof(DevDefects) == 16, "defect record is 16 bytes");

// The read request; it holds a pointer, so it has the native layout (20 bytes
// on the 32-bit target). Its length word is sizeof(DevReadRequest).
struct DevReadRequest {
    uint32_t length;
    uint32_t address;
    uint32_t count;      // blocks
    void* buffer;
    uint32_t flags;      // DEV_READ_*
};

enum : uint32_t {
    DEV_READ_INCREMENTAL = 1,   // the address is a logical address of the open incremental track
    DEV_READ_PASS = 2,          // passed through to the drive
    DEV_READ_NO_TRANSFER = 4,
};

// The disc-structure request that GetDmdi and SetDmdi build (native layout).
struct DevDmdiRequest {
    uint32_t code;
    uint32_t address;
    uint32_t second;
    void* buffer;
    uint32_t length;
};

// Disc-structure request codes the library uses.
enum : uint32_t {
    DMDI_CATALOGUE = 0,
    DMDI_ISRC = 1,
    DMDI_FORMAT_CAPACITIES = 104,
    DMDI_PHYSICAL_FORMAT = 256,
    DMDI_RMD = 269,
    DMDI_LAYER_BOUNDARY = 288,
    DMDI_BOOK_TYPE = 512,
    // The error counters of a stretch: sent first (SetDmdi) with the stretch,
    // then read (GetDmdi) with the counts.
    DMDI_ERROR_RATE = 10001,
};

// The 16 bytes of both halves of DMDI_ERROR_RATE, little-endian words.
struct DevErrorRateRequest {
    uint32_t start;      // the stretch's first address plus ErrorScanAddressOffset
    uint32_t length;     // its blocks
    uint32_t stretch;    // the stretch size of the medium family
    uint32_t reserved;
};
struct DevErrorRateAnswer {
    uint32_t counters[2];   // the image recorder: unreadable blocks, 0
    uint32_t start;         // the stretch measured (without the offset)
    uint32_t length;
};
static_assert(sizeof(DevErrorRateRequest) == 16 && sizeof(DevErrorRateAnswer) == 16, "error-rate records are 16 bytes");

// The address offset of the error-rate requests by medium family; false for
// media that are not scanned.
bool ErrorScanAddressOffset(DriveMediumType medium, uint32_t* offset);

// The incremental callback record: the image recorder calls `function` with
// the record for every block it writes (native layout; 32 bytes on the 32-bit
// target, whose length word is sizeof(DevIncCallback)).
struct DevIncCallback;
using DevIncCallbackFunc = uint32_t (*)(DevIncCallback* record);

struct DevIncCallback {
    uint32_t length;
    DevIncCallbackFunc function;
    uint32_t event;
    uint32_t reserved;
    uint32_t address;
    uint32_t address2;
    const void* data;
    uint16_t blockSize;
    uint16_t reserved2;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DevReadRequest) == 20, "read request is 20 bytes on the 32-bit target");
static_assert(sizeof(DevDmdiRequest) == 20, "disc-structure request is 20 bytes on the 32-bit target");
static_assert(sizeof(DevIncCallback) == 32, "callback record is 32 bytes on the 32-bit target");
#endif

// The drive libraries' further records, opaque to the device interface.
struct DriveConfCache;

// Device kinds (DevBase::deviceKind).
enum : uint32_t {
    DEV_KIND_NONE = 0,     // construction failed
    DEV_KIND_DRIVE = 1,
    DEV_KIND_IMAGE = 2,
};

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr uint32_t kCopyParamWords = 16;

// The copy library's service for a device that is not one of its drives: the
// image recorder reads its own discs for the reading and verification requests.
class DevCopyAccess {
public:
    virtual uint32_t Open(void* task, const uint32_t* parameters) = 0;
    virtual uint32_t Close(void* task) = 0;
    virtual uint32_t GetDiscInfo(void* task, void* buffer) = 0;
    virtual uint32_t GetTrackInfo(void* task, uint32_t track, void* buffer) = 0;
    virtual uint32_t GetPacketInfo(void* task, uint32_t track, void* buffer) = 0;
    virtual uint32_t GetCdText(void* task, void* buffer) = 0;
    virtual uint32_t Tracks(void* task, void* parameters, bool wide) = 0;
    virtual uint32_t Verify(void* task, void* parameters, void* callback) = 0;

protected:
    ~DevCopyAccess() = default;
};

constexpr uint32_t kCopyParamsSize = 460;

// What the copy library's track reading takes: the copy parameters (words 1
// to 99 select tracks, word 0 all of them) and the name the track files are
// made from (8-bit: ANSI, or UTF-8 with its mark).
struct CopyReadParams {
    uint8_t block[kCopyParamsSize];
    const char* fileName;
};

// The file a track is read into: the name without an extension of at most
// three characters, then ".NN" and ".iso" (blocks of 2,048 bytes), ".pcm"
// (audio) or ".raw" (any other block). False when it does not fit `size`.
bool MakeTrackFileName(const char* fileName, uint32_t track, bool audio, uint32_t blockSize, char* out,
                       size_t size);

// The copy library's disc, track and packet information, as its calls fill
// them (little-endian; each begins with its length).
struct DevCopyDiscInfo {
    uint32_t length;          // sizeof(DevCopyDiscInfo)
    uint8_t medium;           // DriveMediumType
    uint8_t firstTrack;
    uint8_t lastTrack;
    uint8_t lastSession;
    uint8_t discState;
    uint8_t appendable;
    uint8_t reserved[2];
    uint32_t endAddress;
    uint32_t freeBlocks;
};

// Track types: 0 audio (2,352 bytes), 1 data of 2,048 bytes, 2 data of 2,336
// bytes, 3 of 512, 4 of 1,024, 5 data of 2,048 bytes on other media, 6 of
// 4,096, 7 of 8,192.
struct DevCopyTrackInfo {
    uint32_t length;          // sizeof(DevCopyTrackInfo)
    uint8_t track;
    uint8_t session;
    uint8_t type;
    uint8_t control;
    uint8_t state;
    uint8_t blockMode;
    uint8_t reserved[2];
    uint32_t start;
    uint32_t blocks;          // the track's length
    uint32_t preGap;
    uint32_t trailing;        // blocks behind the data up to the next track
    uint32_t counts[2];       // blocks written, blocks left unwritten
    char isrc[16];
};

struct DevCopyPacketInfo {
    uint32_t length;          // sizeof(DevCopyPacketInfo)
    uint32_t packetSize;      // 0 none, 0xFFFFFFFF variable
    uint32_t writtenBlocks;
    uint32_t nextWritable;    // 0xFFFFFFFF none
};

static_assert(sizeof(DevCopyDiscInfo) == 20, "copy disc information is 20 bytes");
static_assert(sizeof(DevCopyTrackInfo) == 52, "copy track information is 52 bytes");
static_assert(sizeof(DevCopyPacketInfo) == 16, "copy packet information is 16 bytes");

// CD-Text as the copy library reports it: the number of 18-byte packs, then the packs.
constexpr uint32_t kCopyCdTextBytes = 65532;
constexpr uint32_t kCdTextPackSize = 18;
constexpr uint32_t kCdTextMaxPacks = kCopyCdTextBytes / kCdTextPackSize;

// The lead-in record of WrSetSessionLiaRw (CD-Text packs for the lead-in).
struct DevLeadInRecord {
    uint32_t kind;              // 0
    uint32_t count;             // packs
    uint32_t longPacks;         // nonzero: 24-byte packs, else 18
    const void* data;
};

// ---- the interface -----------------------------------------------------------
class DevBase : public MemObject {
public:
    DevBase();
    virtual ~DevBase();

    DevBase(const DevBase&) = delete;
    DevBase& operator=(const DevBase&) = delete;

    // The 41 operations, in slot order.
    virtual DevBase* MakeCopyOfObject(void* task, DevStatus* status) = 0;
    virtual bool Close(void* task, DevStatus* status) = 0;
    virtual bool Open(void* task, DevStatus* status) = 0;
    virtual bool SelectVolume(void* task, DevStatus* status) = 0;
    virtual bool SelectVolumeEx(void* task, uint32_t volume, DevStatus* status) = 0;
    virtual bool GetIoParms(void* task, DevIoParms* parms, DevStatus* status) = 0;
    virtual bool SetIoParms(void* task, const DevIoParms* parms, DevStatus* status) = 0;
    virtual bool ReadDefects(void* task, DevDefects* defects, DevStatus* status) = 0;
    virtual bool GetCapacity(void* task, uint32_t* capacity, DevStatus* status) = 0;
    virtual bool Selftest(void* task, DevStatus* status) = 0;
    virtual bool SetSpeed(void* task, uint32_t speed, uint8_t flag, DevStatus* status) = 0;
    virtual bool SetSpeedEx(void* task, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) = 0;
    virtual bool Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status,
                      bool report) = 0;
    virtual bool ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) = 0;
    virtual bool LockForRecording(void* task, DevStatus* status) = 0;
    virtual bool UnlockFromRecording(void* task, DevStatus* status) = 0;
    // Track 0: the last open track or a new one.
    virtual bool IncOpenTrack(void* task, uint8_t track, DevStatus* status) = 0;
    virtual DevIncParams* IncGetParam(void* task, DevStatus* status) = 0;
    virtual bool IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) = 0;
    virtual bool IncSetCallback(void* task, const DevIncCallback* record, DevStatus* status) = 0;
    virtual bool IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) = 0;
    virtual bool IncWrBegin(void* task, DevStatus* status) = 0;
    // address (may be null) in: where to write, kNoAddress to continue; out: the
    // next address. Null data skips the count. Result: bytes written, 0xFFFFFFFF on failure.
    virtual uint32_t IncWrite(void* task, uint32_t* address, const void* data, uint32_t count,
                              DevStatus* status) = 0;
    // Result: the new byte position, all ones on failure.
    virtual uint64_t IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) = 0;
    virtual bool IncSeekEnd(void* task, uint32_t* address, DevStatus* status) = 0;
    // Mode 0, 1 or 2 (2 ends the data).
    virtual bool IncFlush(void* task, uint32_t mode, DevStatus* status) = 0;
    virtual bool IncCloseTrack(void* task, DevStatus* status) = 0;
    virtual bool WrTrack(void* task, uint8_t track, const void* data, uint32_t count, DevStatus* status) = 0;
    virtual bool Erase(void* task, uint32_t type, uint32_t parameter, DevStatus* status) = 0;
    // text: at most 15 characters, or null.
    virtual bool FinaliseSession(void* task, uint8_t type, uint8_t secondType, const char* text,
                                 DevStatus* status) = 0;
    virtual bool WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) = 0;
    virtual bool WrPrepare(void* task, DevStatus* status) = 0;
    virtual bool WrCloseTrack(void* task, DevStatus* status) = 0;
    // Null data skips the count. Result: bytes written, 0xFFFFFFFF on failure.
    virtual uint32_t WrData(void* task, const void* data, uint32_t count, DevStatus* status) = 0;
    virtual uint64_t WrSeek(void* task, uint64_t position, DevStatus* status) = 0;
    virtual bool WrSeekEnd(void* task, DevStatus* status) = 0;
    virtual bool WrEnd(void* task, DevStatus* status) = 0;
    virtual bool GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address,
                         uint32_t second, DevStatus* status) = 0;
    virtual bool SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address,
                         uint32_t second, DevStatus* status) = 0;
    virtual DevStatus SetSession(void* task, SessionBlock* block) = 0;
    virtual DevStatus GetSession(void* task, SessionBlock* block) = 0;

    // ---- non-virtual members -------------------------------------------------
    // Back to the state after construction: records dropped (stale), nothing
    // locked, the session block at its defaults.
    void Reset();

    void SetFormatDisc(uint32_t flag);
    uint32_t GetFormatDisc() const { return formatDisc_; }
    // The spare-area flag, called the addressing option in the engine.
    void SetAddrOption(uint32_t flag);
    uint32_t GetAddrOption() const { return spareArea_; }

    // Sets the two buffer-underrun flags from the configuration (after Open).
    void UpdateUnderrunFlags();
    // Re-selects the kept write speed on a device locked for recording.
    bool ApplyWriteSpeed(void* task, DevStatus* status);
    // 0xFFFFFFFF when the device cannot be opened.
    uint32_t GetNextWritableAddress(void* task);
    // The disc status byte of the latest recording-management record, 0xFFFFFFFF for none.
    uint32_t GetRmdDiscStatus(void* task, DevStatus* status);
    // Format capacities (request 104) into buffer; zeroed on failure.
    bool ReadFormatCapacities(void* task, uint8_t* buffer, uint32_t length);
    // The first 8-byte descriptor of the list whose type is `type`, null when none.
    static const uint8_t* FindFormatDescriptor(const uint8_t* list, uint32_t type);
    static uint32_t FormatDescriptorBlocks(const uint8_t* descriptor);
    bool EraseByOverwriting(void* task, uint32_t type, uint32_t parameter, DevStatus* status);

    // The copy library's access to the device; each answers the copy library's
    // code (callers map it with MapCopyError). A drive is reached through the
    // copy library by its copy number, a device with its own copy access (the
    // image recorder) through that.
    //
    // Opens with the caller's 16-word parameter block (then kept) or the kept
    // one; nothing when already open.
    uint32_t CopyOpen(void* task, const uint32_t* parameters);
    uint32_t CopyClose(void* task);
    // 8 when not open, 0 without a buffer, else the copy call's code.
    uint32_t CopyGetDiscInfo(void* task, void* buffer);
    uint32_t CopyGetTrackInfo(void* task, uint32_t track, void* buffer);
    uint32_t CopyGetPacketInfo(void* task, uint32_t track, void* buffer);
    uint32_t CopyGetCdText(void* task, void* buffer);
    // The 460-byte copy parameter block (kCopyParamsSize) with its defaults.
    void InitCopyParams(uint8_t* block) const;
    // 8 when not open.
    uint32_t ReadTracks(void* task, void* parameters);
    uint32_t ReadTracksW(void* task, void* parameters);
    uint32_t VerifyTracks(void* task, void* parameters, void* callback);

    // CD-Text for the lead-in of the session the device records next: 18-byte
    // packs, kept until cleared (a disc copy hands over its source's). False
    // when there are more than kCdTextMaxPacks or no memory for them.
    bool SetLeadInText(const void* packs, uint32_t count);
    void ClearLeadInText();
    uint32_t LeadInPackCount() const { return leadInCount_; }
    const void* LeadInPacks() const { return leadInPacks_; }

    // Session parameters (session_params.cpp).
    bool WrGetSession(void* task, SessionBlock* block, DevStatus* status);
    bool WrSetSession(void* task, SessionBlock* block, DevStatus* status);
    bool CheckSessionParams(void* task, bool multisession, bool data, bool audio, DevStatus* status);
    // True when the medium's next session continues its reserved track.
    bool ContinuesReservedTrack() const;

    static void SetStatus(DevStatus* status, DevStatus value) {
        if (status != nullptr)
            *status = value;
    }

    // ---- shared fields (other layers read them) --------------------------------
    int32_t driveIndex = -1;                 // entry of the drive list, -1 none
    DriveDescriptor* descriptor = nullptr;   // null marks an unusable object
    uint8_t driveAddress[16] = {};           // host adapter, target, LUN, 13 x 0xFF; image identity
    uint32_t addressKnown = 0;
    uint32_t deviceKind = DEV_KIND_NONE;
    uint32_t stale = 1;                      // the next Open re-reads the records
    DriveConfig* config = nullptr;
    DriveConfCache* confCache = nullptr;
    DevTrackTable* trackTable = nullptr;
    DevSpeedList* speedList = nullptr;
    uint32_t nextWritable = kNoAddress;      // cached GetNextWritableAddress
    uint32_t copyDriveNumber = kNoAddress;
    uint32_t copyOpen = 0;
    uint32_t copyParams[kCopyParamWords] = {};
    uint32_t lockedForRecording = 0;
    uint32_t writeSpeed = kNoAddress;        // speed of the entry last selected
    SessionBlock session;
    uint32_t sequentialWriting = 0;
    uint32_t incTrackOpen = 0;
    uint32_t sessionContinued = 0;
    uint32_t incDataWritten = 0;
    uint32_t underrunMedium = 0;             // the medium takes buffer-underrun protection
    uint32_t underrunUsable = 0;
    // Recording options, set by the speed-and-mode request.
    uint32_t recOption1 = 0;
    uint32_t bufferUnderrunProtection = 1;
    uint32_t recOption3 = 0;
    uint32_t recOption4 = 0;

private:
    uint32_t formatDisc_ = 0;
    uint32_t spareArea_ = 1;
    uint8_t* leadInPacks_ = nullptr;
    uint32_t leadInCount_ = 0;

public:
    uint32_t bookType = 0;
    // The device's own copy access; null for a drive of the copy library.
    DevCopyAccess* copyAccess = nullptr;

    // The current medium code, MEDIUM_NONE without a configuration.
    DriveMediumType MediumType() const { return config != nullptr ? config->mediumType : DriveMediumType{MEDIUM_NONE}; }
};
