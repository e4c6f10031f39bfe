// The drive libraries: the driver access library (Drv functions: the drive
// descriptor list, rescans, time-outs, I/O parameters, error texts, security
// descriptors, the access token), the drive command library (Dev functions:
// open, configuration, table of contents, speeds, reading, writing, sessions,
// incremental tracks, format, erase, finalise) and the disc copy library (Copy
// functions and VerifyTracks).
//
// The device layer reaches all three through one table of functions, the
// DriveLibrary. The table installed by default stands in for a machine without
// optical drives; tests install a scripted drive library of their own.
//
// Conventions of the table: every call takes the task word (the caller's window,
// 0 when none) first. The Drv and Dev functions answer 0 on success, anything
// else on failure (the status word of the failure is then read with
// DevGetStatusEx); DevOpen and DevReOpen give a handle, kNoDriveHandle on
// failure; the record calls (DevGetConf, DevGetConfCache, DevGetToc,
// DevGetSpeedEx) give a record of the library's own or null; the writes and
// seeks give a byte count or position, all ones on failure. The Copy functions
// answer true on success and leave their code (numbered as MapCopyError reads
// it) in the status out-parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dev_status.h"

// Records of the device interface that cross the table (device/dev_base.h).
struct DriveConfig;
struct DriveConfCache;
struct DevTrackTable;
struct DevSpeedList;
struct DevSpeedEntry;
struct DevIncParams;
struct DevIncFormatRequest;
struct DevIncCallback;
struct DevReadRequest;
struct DevDmdiRequest;
struct DevIoParms;
struct DevDefects;
struct SessionBlock;
struct MsgBar;

using DriveHandle = uint32_t;
constexpr DriveHandle kNoDriveHandle = 0xFFFFFFFFu;

// Seek modes of DevLSeekEx and DevIncLSeekEx.
enum : uint32_t {
    DRIVE_SEEK_SET = 0,
    DRIVE_SEEK_CURRENT = 1,
    DRIVE_SEEK_END = 2,
};

// Bar kinds of the drive library's own progress bars (erasing, finalising).
enum : uint32_t {
    DRIVE_BAR_ERASE = 9,
    DRIVE_BAR_FINALISE = 8,
};

#pragma pack(push, 1)

// The drive command library's address of a drive (DevMapScsiAddr).
struct DriveAddress {
    uint8_t hostAdapter;
    uint8_t target;
    uint8_t lun;
    uint8_t reserved[13];
};

// The status record of DevGetStatusEx (268 bytes).
struct DriveStatusRecord {
    uint32_t length;       // 268
    uint32_t reserved;
    DevStatus status;      // 8
    char text[256];        // 12: the drive's error text, empty when none
};

// The driver access library's I/O parameters (8 bytes).
struct DrvIoParms {
    uint32_t length;       // 8
    uint32_t word;
};

// A device control request (12 bytes).
struct DevControlRequest {
    uint32_t length;       // 12
    uint32_t code;         // the drive library's control code
    uint32_t result;       // result bits, also after a failure
};

// The track parameters of a whole-track write (DevSetParam, 36 bytes).
struct DevTrackParams {
    uint8_t track;         // 0
    uint8_t blockForm;     // 1
    uint8_t reserved2[2];
    uint32_t blocks;       // 4
    uint8_t reserved8[8];
    uint32_t word16;       // 16: 150
    uint8_t reserved20[16];
};

// The finalisation request (DevFinaliseSession, 24 bytes).
struct DevFinaliseRequest {
    uint8_t reserved0;
    uint8_t type;          // 1
    uint8_t secondType;    // 2
    uint8_t reserved3;
    char text[15];         // 4
    uint8_t reserved19;
    uint32_t noText;       // 20: 1 when there is no text
};

// One device of the copy library's device list (35 bytes).
struct CopyDevEntry {
    uint8_t reserved0;
    uint8_t hostAdapter;   // 1
    uint8_t target;        // 2
    uint8_t lun;           // 3
    uint8_t reserved4[31];
};

#pragma pack(pop)

static_assert(sizeof(DriveAddress) == 16, "drive address is 16 bytes");
static_assert(sizeof(DriveStatusRecord) == 268, "status record is 268 bytes");
static_assert(offsetof(DriveStatusRecord, status) == 8, "status record layout");
static_assert(offsetof(DriveStatusRecord, text) == 12, "status record layout");
static_assert(sizeof(DrvIoParms) == 8, "driver I/O parameters are 8 bytes");
static_assert(sizeof(DevControlRequest) == 12, "control request is 12 bytes");
static_assert(sizeof(DevTrackParams) == 36, "track parameters are 36 bytes");
static_assert(offsetof(DevTrackParams, word16) == 16, "track parameter layout");
static_assert(sizeof(DevFinaliseRequest) == 24, "finalisation request is 24 bytes");
static_assert(offsetof(DevFinaliseRequest, noText) == 20, "finalisation request layout");
static_assert(sizeof(CopyDevEntry) == 35, "copy device entry is 35 bytes");

struct DriveLibrary {
    // ---- driver access library ---------------------------------------------------
    uint32_t (*DrvSetDefaultTimeout)(void* task, uint32_t timeout, uint32_t second);
    uint32_t (*DrvGetIOParmsEx)(void* task, DrvIoParms* parms);
    uint32_t (*DrvSetIOParmsEx)(void* task, const DrvIoParms* parms);
    // Up to `max` descriptors of `size` bytes from index `first` into table.
    uint32_t (*DrvGetDevDescList)(void* task, uint32_t first, uint32_t max, uint32_t size, void* table,
                                  uint32_t* count);
    uint32_t (*DrvReScan)(void* task);
    // `needed` receives the descriptor's size.
    uint32_t (*DrvGetSecurityDesc)(void* task, const DriveAddress* address, void* buffer, uint32_t size,
                                   uint32_t* needed);
    uint32_t (*DrvSetSecurityDesc)(void* task, const DriveAddress* address, const void* buffer, uint32_t size);
    uint32_t (*DrvSetAccessToken)(void* task, void* token);
    // The text of a status for a drive class (zero-terminated, at most size bytes).
    uint32_t (*DrvGetErrorText)(void* task, uint32_t driveClass, DevStatus status, char* text, uint32_t size);

    // ---- drive command library -------------------------------------------------
    uint32_t (*DevGetIOParmsEx)(void* task, DevIoParms* parms);
    uint32_t (*DevSetIOParmsEx)(void* task, const DevIoParms* parms);
    uint32_t (*DevMapScsiAddr)(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun, DriveAddress* address);
    uint32_t (*DevControl)(void* task, const DriveAddress* address, DevControlRequest* request);
    DriveHandle (*DevOpen)(void* task, const DriveAddress* address, uint32_t flags);
    // Reopens exclusively (1) or shared (0); the old handle is then gone.
    DriveHandle (*DevReOpen)(void* task, DriveHandle handle, uint32_t exclusive);
    uint32_t (*DevClose)(void* task, DriveHandle handle);
    // The status of the handle's last failure; kNoDriveHandle: of the last
    // failure that had no handle.
    uint32_t (*DevGetStatusEx)(void* task, DriveHandle handle, DriveStatusRecord* record);
    DriveConfig* (*DevGetConf)(void* task, DriveHandle handle);
    DriveConfCache* (*DevGetConfCache)(void* task, DriveHandle handle);
    DevTrackTable* (*DevGetToc)(void* task, DriveHandle handle);
    DevSpeedList* (*DevGetSpeedEx)(void* task, DriveHandle handle);
    uint32_t (*DevSelectVolume)(void* task, DriveHandle handle, uint8_t select1, uint8_t select2, uint32_t word);
    uint32_t (*DevGetDevIoParms)(void* task, DriveHandle handle, DevIoParms* parms);
    uint32_t (*DevSetDevIoParms)(void* task, DriveHandle handle, const DevIoParms* parms);
    uint32_t (*DevIncReadDefects)(void* task, DriveHandle handle, DevDefects* defects);
    uint32_t (*DevSelftest)(void* task, DriveHandle handle);
    uint32_t (*DevSetSpeed)(void* task, DriveHandle handle, uint32_t speed, uint8_t flag);
    // A null entry keeps the speed and only passes the word (the simulation switch).
    uint32_t (*DevSetSpeedEx)(void* task, DriveHandle handle, const DevSpeedEntry* entry, uint32_t word);
    uint32_t (*DevRead)(void* task, DriveHandle handle, DevReadRequest* request, uint32_t* count);
    // Prints the handle's last error through the message library.
    void (*DevPrintErrorMessage)(void* task, DriveHandle handle);
    uint32_t (*DevCloseTrack)(void* task, DriveHandle handle, uint32_t flag);
    uint32_t (*DevIncOpenTrack)(void* task, DriveHandle handle, uint8_t track);
    uint32_t (*DevIncGetParam)(void* task, DriveHandle handle, DevIncParams* params);
    uint32_t (*DevIncFormat)(void* task, DriveHandle handle, const DevIncFormatRequest* request);
    uint32_t (*DevIncRegisterCbFunc)(void* task, DriveHandle handle, const DevIncCallback* record);
    uint32_t (*DevSetBurFree)(void* task, DriveHandle handle, uint32_t on);
    uint32_t (*DevIncWrite)(void* task, DriveHandle handle, const void* data, uint32_t count, uint32_t* address);
    uint64_t (*DevIncLSeekEx)(void* task, DriveHandle handle, int64_t offset, uint32_t mode, uint32_t* address);
    uint32_t (*DevIncFlush)(void* task, DriveHandle handle, uint32_t mode);
    uint32_t (*DevIncCloseTrack)(void* task, DriveHandle handle);
    uint32_t (*DevSetParam)(void* task, DriveHandle handle, const DevTrackParams* params);
    uint32_t (*DevWrite)(void* task, DriveHandle handle, const void* data, uint32_t count);
    uint32_t (*DevErase)(void* task, DriveHandle handle, uint32_t type, uint32_t parameter);
    uint32_t (*DevFinaliseSession)(void* task, DriveHandle handle, const DevFinaliseRequest* request);
    uint32_t (*DevSetSessionLiaRw)(void* task, DriveHandle handle, const void* leadIn);
    uint64_t (*DevLSeekEx)(void* task, DriveHandle handle, int64_t offset, uint32_t mode);
    uint32_t (*DevGetDmdi)(void* task, DriveHandle handle, DevDmdiRequest* request);
    uint32_t (*DevSetDmdi)(void* task, DriveHandle handle, DevDmdiRequest* request);
    uint32_t (*DevSetSession)(void* task, DriveHandle handle, const SessionBlock* block, uint32_t flags);
    uint32_t (*DevGetSessionEx)(void* task, DriveHandle handle, SessionBlock* block);

    // ---- disc copy library -----------------------------------------------------
    bool (*CopyUpdateDevDrvInfo)(void* task, uint32_t* status);
    // Without entries: the number of devices into count. With entries: up to
    // count entries, and the number given into count.
    bool (*CopyGetDevInfoEx)(void* task, uint32_t* status, CopyDevEntry* entries, uint32_t* count);
    bool (*CopyOpenDevExt)(void* task, uint32_t* status, uint32_t device, const uint32_t* parameters);
    bool (*CopyCloseDev)(void* task, uint32_t* status, uint32_t device);
    bool (*CopyGetDiscInfo)(void* task, uint32_t* status, uint32_t device, void* buffer);
    bool (*CopyGetTrackInfo)(void* task, uint32_t* status, uint32_t device, uint32_t track, void* buffer);
    bool (*CopyGetPacketInfo)(void* task, uint32_t* status, uint32_t device, uint32_t track, void* buffer);
    bool (*CopyGetCdText)(void* task, uint32_t* status, uint32_t device, void* buffer);
    bool (*CopyTracks)(void* task, uint32_t* status, uint32_t device, void* parameters);
    bool (*CopyTracksW)(void* task, uint32_t* status, uint32_t device, void* parameters);
    bool (*VerifyTracks)(void* task, uint32_t* status, uint32_t device, void* parameters, void* callback);
};

// The table in use: the stand-in for a machine without optical drives unless
// another was installed.
const DriveLibrary& Drives();
// Installs a table (null: the stand-in again) and gives the one it replaces.
// Tests only; never while a drive call runs.
const DriveLibrary* SetDriveLibrary(const DriveLibrary* library);
// The stand-in table itself, for scripted tables that answer only part of the
// calls and leave the rest to it.
const DriveLibrary& NoDriveLibrary();

// Copy-library codes a drive library gives.
enum : uint32_t {
    COPY_OK = 0,
    COPY_NO_DEVICE = 8,   // no such device, or not open
};

// The progress of a long drive command (erasing, finalising), as a drive
// library shows it: a bar of the message library with cancelling enabled,
// polled after every step.
class DriveProgress {
public:
    DriveProgress(void* task, uint32_t barKind, const char* text, uint32_t total);
    ~DriveProgress();
    DriveProgress(const DriveProgress&) = delete;
    DriveProgress& operator=(const DriveProgress&) = delete;

    // Advances by `step`; false once the bar has been cancelled.
    bool Advance(uint32_t step);
    bool Cancelled() const;

private:
    MsgBar* bar_;
};
