// MxVolHandle and MxVolAPI: the record behind a volume handle and the volume
// API object it owns, the only path from the volume exports to the volume. Each
// MxVolAPI operation forwards one request to the volume's virtual operation
// and, when the handle was created with logging on and the request succeeded,
// appends the request to the project log (a temporary file of variable-size
// records: a 16-byte header "MFLP", code, size, 0, and the data).
//
// Every call on a volume handle enters through EnterVolumeCall, which also
// makes a call that races with MxVolDestroy answer 2 instead of waiting on a
// mutex that is being closed.
#pragma once

#include "api/copy_desc.h"

#include <atomic>
#include <cstdint>

#include "api/dev_handle.h"
#include "base/api_frame.h"
#include "base/handles.h"
#include "base/list.h"
#include "base/object_memory.h"
#include "base/result.h"
#include "base/temp_file.h"
#include "qnapi32.h"

class MxVolume;
class DevBase;
class MxHandleObject;
struct DirListing;
struct FsSpaceInfo;

// Record codes of the project log.
enum : uint32_t {
    PRJ_FIRST_RECORD = 0x100000,
    PRJ_CREATE_FROM_OPTIONS = 0x200000,
    PRJ_SET_ATTRIBUTE = 0x200001,
    PRJ_SET_REC_OPTIONS = 0x200002,
    PRJ_ADD_BOOT_IMAGE = 0x200003,
    PRJ_ADD_TRACK = 0x200004,
    PRJ_ADD_FILE = 0x200007,
    PRJ_ADD_DIR = 0x200008,
    PRJ_ADD_DIR_CONTENTS = 0x200009,
    PRJ_ADD_SESSION = 0x20000a,
    PRJ_CREATE_DIR = 0x20000b,
    PRJ_DELETE = 0x20000c,
    PRJ_RENAME = 0x20000d,
    PRJ_ADD_COMPOUND_FILE = 0x20000e,
    PRJ_APPEND_COMPOUND_FILE = 0x20000f,
    PRJ_TITLE_ADD_FILE = 0x200010,
    PRJ_MENU_ADD_FILE = 0x200012,
    PRJ_TITLE_DEFINE_ENTRIES = 0x200013,
    PRJ_TITLE_ADD_FILE_SET = 0x200014,
    PRJ_TITLE_REPLACE_FILE_SET = 0x200015,
    PRJ_TITLE_DELETE_FILE_SET = 0x200016,
    PRJ_SET_COMMENT = 0x20001a,
    PRJ_DATA_RECORD = 0x400000,
    PRJ_END_OF_FILE = 0x80000000u,   // never stored: what reading at the end yields
};

constexpr uint32_t kMaxCommentSize = MXCOMMENT_MAX;
constexpr uint32_t kReplayBufferSize = 0x10000;
// The track record's audio text: where it lies in the track parameters, and
// its bytes with the terminator; and the most index values the record holds.
constexpr uint32_t kTrackTextOffset = 60;
constexpr uint32_t kTrackTextBytes = 64;
constexpr uint32_t kTrackIndexValues = 98;

constexpr uint32_t kPrjHeaderSize = 16;
constexpr uint32_t kPrjFirstRecordSize = 64;
extern const char kPrjSignature[];   // "Tarvo Stackhold 4.0 Project File"

class MxVolAPI : public MemObject {
public:
    explicit MxVolAPI(uint32_t logging);
    ~MxVolAPI();
    MxVolAPI(const MxVolAPI&) = delete;
    MxVolAPI& operator=(const MxVolAPI&) = delete;

    // Deletes the volume and both comments; the log and the logging flag stay.
    void Reset();

    // Creation: starts the log afresh, creates the volume, logs the creation.
    [[nodiscard]] ResultCode CreateFromOptions(void* ctx, const mxVolOptionsW* options, const char* tmpPath);

    // ---- forwarded requests, in the order of the volume's operations ----------
    [[nodiscard]] ResultCode SetTmpPath(void* ctx, const char* path);
    // `handle` is the drive handle of the device: the volume counts its mount.
    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, MxDevHandle* handle);
    [[nodiscard]] ResultCode UnmountDev(void* ctx);
    [[nodiscard]] ResultCode GetSpaceAndTimeInfo(void* ctx, FsSpaceInfo* info);
    [[nodiscard]] ResultCode WriteToDisc(void* ctx, uint32_t finalisation);
    [[nodiscard]] ResultCode WriteTracksToDisc(void* ctx, const char* path, const void* descriptor);
    [[nodiscard]] ResultCode WriteDiscToDisc(void* ctx, DevBase* source, const void* descriptor, const void* copyBlock);
    // `options` is a checked copy of an mxImageOptions.
    [[nodiscard]] ResultCode GetUsedImageSpace(void* ctx, const void* options, FsSpaceInfo* info);
    [[nodiscard]] ResultCode WriteToImage(void* ctx, const char* path, const void* options);
    [[nodiscard]] ResultCode CreateDirSub(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                            uint32_t flags);
    [[nodiscard]] ResultCode AddDirSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                         uint32_t contentsOnly, uint32_t action, uint32_t flags);
    [[nodiscard]] ResultCode AddFileSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                          uint32_t action, uint32_t flags, uint32_t compound);
    [[nodiscard]] ResultCode AppendCompoundFile(void* ctx, const char16_t* volumePath, const char* source);
    [[nodiscard]] ResultCode DeleteFileDir(void* ctx, const char16_t* path, uint32_t kind);
    [[nodiscard]] ResultCode GetObjectInfo(void* ctx, const char16_t* path, mxObjectInfo* info, uint32_t kind);
    [[nodiscard]] ResultCode RenameFileDir(void* ctx, const char16_t* oldPath, const char16_t* newPath, uint32_t kind);
    [[nodiscard]] ResultCode AddSessionSub(void* ctx, uint32_t value, const char16_t* name, const char16_t* destination,
                             uint32_t action, uint32_t flags);
    [[nodiscard]] ResultCode SetRecOptions(void* ctx, const mxRecOptions* options);
    // A track from a source file with its 552-byte track parameters.
    [[nodiscard]] ResultCode AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam);
    // A checked attribute in its wide form (the play-list text 8-bit): the
    // file-system types go to the file sets, the others to the volume.
    [[nodiscard]] ResultCode SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data);

    // ---- titles, menus, CD-i applications, boot images (vol_api_titles.cpp) --------
    // The handle-making ones store the handle object the volume made (null when
    // none) in `handle`, also when logging it fails afterwards.
    [[nodiscard]] ResultCode AddCdiApplication(void* ctx, const char* first, const char* second);
    // `file` is a 1032-byte mxFile with a terminated name.
    [[nodiscard]] ResultCode TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file);
    [[nodiscard]] ResultCode TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files);
    [[nodiscard]] ResultCode TitleReplaceFileSet(void* ctx, uint32_t title, uint32_t count, const void* files);
    [[nodiscard]] ResultCode TitleDeleteFileSet(void* ctx, uint32_t title);
    [[nodiscard]] ResultCode TitleAddFileByHandle(void* ctx, MxHandleObject** handle, uint32_t title, const void* record);
    [[nodiscard]] ResultCode TitleDefineEntries(void* ctx, uint32_t title, const uint32_t* entries, uint32_t count);
    [[nodiscard]] ResultCode MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file);
    [[nodiscard]] ResultCode MenuCreatePlayList(void* ctx, MxHandleObject** handle, uint32_t number, const void* record);
    [[nodiscard]] ResultCode MenuCreateNavigationObject(void* ctx, MxHandleObject** handle, uint32_t number,
                                                        const void* record);
    // `param` is a checked 52-byte mxBootImageParam.
    [[nodiscard]] ResultCode AddDefaultBootImage(void* ctx, const char* path, const void* param);

    // ---- find, volume information (never logged) -------------------------------------
    [[nodiscard]] ResultCode FindFirst(void* ctx, DirListing* listing, const char16_t* path, uint32_t detail);
    [[nodiscard]] ResultCode FindNext(void* ctx, DirListing* listing, char* sourcePath);
    [[nodiscard]] ResultCode FindClose(void* ctx, DirListing* listing);
    // `info` is a zeroed 340-byte mxVolumeInfoW.
    [[nodiscard]] ResultCode GetVolumeInfo(void* ctx, void* info);
    // ---- direct access and direct recording (direct_exports.cpp) ------------------------------
    [[nodiscard]] ResultCode BeginDirectAccess(void* ctx, mxDirectAccessInfo* info);
    [[nodiscard]] ResultCode DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count);
    [[nodiscard]] ResultCode DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count);
    [[nodiscard]] ResultCode DirectAccessFlush(void* ctx);
    [[nodiscard]] ResultCode EndDirectAccess(void* ctx);
    [[nodiscard]] ResultCode DirectRecCheck(void* ctx, uint32_t title, const mxDirectRecParam* param, mxDirectRecInfo* info);
    [[nodiscard]] ResultCode DirectRecBegin(void* ctx, uint32_t title, const mxDirectRecParam* param, mxDirectRecInfo* info);
    [[nodiscard]] ResultCode DirectRecWrite(void* ctx, const void* data, uint32_t count, mxDirectRecInfo* info);
    [[nodiscard]] ResultCode DirectRecEnd(void* ctx);
    [[nodiscard]] ResultCode DirectRecRetrieveFile(void* ctx, uint32_t section, mxDirectRecInfo* info);
    [[nodiscard]] ResultCode DirectRecRecoverFile(void* ctx, uint32_t length);
    [[nodiscard]] ResultCode DirectRecDeleteFile(void* ctx);
    [[nodiscard]] ResultCode AddDirectRecFileSub(void* ctx, const char16_t* name, const char16_t* destination,
                                                 uint32_t action, uint32_t reserved, const mxObjectInfo* info);
    // Frees every direct-access and direct-recording record handed out for the
    // volume: they end with it.
    void DestroyDirectHandles();
    ListNode directHandles;

    // ---- comments, saving; the replay lives in project_file.cpp -------------------------------
    [[nodiscard]] ResultCode SetComment(void* ctx, uint32_t type, const void* data, uint32_t size);
    // `size` is the buffer's size in and the comment's size out.
    [[nodiscard]] ResultCode GetComment(void* ctx, uint32_t type, void* buffer, uint32_t* size);
    [[nodiscard]] ResultCode SaveToFile(void* ctx, const char* fileName);
    // Resets, then replays the project file on a new volume; `handle` is the
    // drive handle of `device` (both null without a drive). On failure nothing of
    // the replayed volume is left.
    [[nodiscard]] ResultCode CreateFromFile(void* ctx, const char* fileName, const char* tmpPath, DevBase* device,
                                            MxDevHandle* handle);

    // ---- the project log ---------------------------------------------------------
    [[nodiscard]] ResultCode StartLog(void* ctx, const char* tmpPath);
    // Appends one record: header and data. 5 with logging off.
    [[nodiscard]] ResultCode WriteLogEntry(void* ctx, uint32_t code, const void* data, uint32_t size);
    // The object data of the adding requests and their request record (form B).
    [[nodiscard]] ResultCode WriteLogEntryAddFDS(void* ctx, uint32_t code, const char* source, const char16_t* first,
                                   const char16_t* second, uint32_t word1, uint32_t word2, uint32_t value);

    MxVolume* volume = nullptr;
    TempFile log;
    uint32_t logging = 0;
    void* comment0 = nullptr;
    uint32_t comment0Size = 0;
    void* comment1000 = nullptr;
    uint32_t comment1000Size = 0;
    // The find handles open on the volume (FindHandleLink items): they end with it.
    ListHead findHandles;
    // Frees every find handle of the list (find_exports.cpp); their handles give 2 afterwards.
    void CloseFindHandles();
    DevBase* replayDevice = nullptr;
    MxDevHandle* replayHandle = nullptr;
    uint32_t replaySessionFlag = 0;

private:
    // Writes a request record (value words, then the data size) and its data record.
    [[nodiscard]] ResultCode LogRequest(void* ctx, uint32_t code, const uint32_t* values, uint32_t valueCount,
                          const void* data, uint32_t size);
    // The volume's work buffer for a data record of `size` bytes, or null after
    // the out-of-memory report naming `operation`.
    uint8_t* WorkBuffer(uint32_t size, const char* operation);
    // The records of a file of a title or menu (0x200010, 0x200012) and of a file set.
    [[nodiscard]] ResultCode LogFileRecord(void* ctx, uint32_t code, uint32_t number, const void* file,
                                           const char* operation);
    [[nodiscard]] ResultCode LogFileSet(void* ctx, uint32_t code, uint32_t title, uint32_t count, const void* files);
    // Logs a request given by a kind word and `count` volume paths.
    [[nodiscard]] ResultCode LogKindAndPaths(void* ctx, uint32_t code, uint32_t kind, const char16_t* const* paths,
                               uint32_t count, const char* operation);
};

struct MxVolHandle {
    HandleRecordHeader header;     // tag, MxVolAPI, mutex ("QNAPI.VOL")
    uint32_t decoderReference;     // creating the handle took a decoder reference

    MxVolAPI* api() const { return static_cast<MxVolAPI*>(header.object); }
};

// Makes a record with its MxVolAPI and registers it as live. After a failure
// (6) a half-built record may still be handed out: the caller destroys it.
[[nodiscard]] ResultCode CreateVolHandle(uint32_t logging, MxVolHandle** handle);
// Unregisters, releases the decoder reference, closes the mutex, deletes the
// MxVolAPI (with the volume and the log), zeroes and frees. Null is ignored.
void DestroyVolHandle(MxVolHandle* handle);

// The frame's entry step for a call on a volume handle, and optionally a drive
// handle after it (taken only when the volume is held), then the API mutex when
// `global` is set. A handle that is being destroyed gives 2, also to a call
// that was already waiting for its mutex. The exit step is ApiExit.
[[nodiscard]] ResultCode EnterVolumeCall(void** window, uint32_t** status, ApiLockRecord* locks, void* volumeHandle,
                           void* driveHandle, bool global);
// MxVolDestroy's part after a successful entry: bars further calls, lets those
// already waiting leave with 2, then destroys the handle. The lock record no
// longer holds the volume afterwards.
void CloseVolHandle(MxVolHandle* handle, ApiLockRecord* locks);

// ---- what the write exports share with the disc-reading and image exports ----------

constexpr uint32_t kImageOptionsSize = 20;
// The image options: readable (3) with StructLength 20 (else 4), a known medium
// type (204) and image kind 0 or 1 (5); copied into `copy` (20 bytes).
[[nodiscard]] ResultCode CheckImageOptions(const void* record, void* copy);
