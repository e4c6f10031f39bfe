// The find and volume-information exports. A find handle is the address of an
// MxDirHandle: its tag, the volume handle it searches, and the directory
// listing. The record is entered in the set of live handles and in its volume
// API object's list, so that destroying the volume frees it too and a later
// call with it gives 2 without reading the freed record.
#include <cstring>
#include <new>

#include "api/vol_api.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/cs.h"
#include "base/handles.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/dir_listing.h"
#include "volume/mx_volume.h"

// Searches directories of a volume through find handles and reports the volume's description, in
// ANSI and wide forms that share template bodies. A first call enters the volume's frame, creates
// and links a record, starts the listing and fetches one entry; later calls get the volume from
// the handle, enter its frame and check the handle again. The volume frame comes first and the
// find lock second, and the find lock is not held while a frame is entered. The bodies leave
// through ApiExit, which receives the lock record. Listing entries are wide, so the ANSI side
// converts names.
static_assert(sizeof(mxFindDataW) == sizeof(DirFindRecord), "the listing's record is the wide find data");

struct MxDirHandle;

// The link of a find handle in its volume API object's list.
class FindHandleLink : public ListItem {
public:
    explicit FindHandleLink(MxDirHandle* owner) : owner(owner) {}
    // Leads from a list item back to its record, which contains this link; the two are freed
    // together.
    MxDirHandle* owner;
};

// The handle record itself. It lives in ObjectAlloc memory, is built by placement new and is taken
// apart by FreeDirRecord, so plain delete must not be used on it.
struct MxDirHandle {
    explicit MxDirHandle(MxVolHandle* volume) : volumeHandle(volume), link(this) {}

    char tag[kHandleTagSize];   // first: the live-handle check reads it there
    // Not owned: the volume handle exists before the record and is left alone when the record is
    // freed.
    MxVolHandle* volumeHandle;
    // Owned by the record; FreeDirRecord deletes it after the volume's FindClose has had its turn.
    DirListing* listing = nullptr;
    FindHandleLink link;
};

namespace {

constexpr size_t kPathLimit = 1024;
// Units a caller's source-path buffer must hold; the whole size is probed, whatever the length of
// the path.
constexpr size_t kSourceUnits = 1024;
constexpr uint32_t kInfoWSize = MXVOLUMEINFOW_SIZE;

// Guards the find records' lifetime against the reading of their volume
// handle: a record is freed only with this lock and its volume's mutex held.
class FindLock {
public:
    FindLock() { CsCritSecInit(&cs_); }
    ~FindLock() { CsCritSecDelete(&cs_); }
    CsCritSec* get() { return &cs_; }

private:
    CsCritSec cs_;
};

// The lock is built on the first call, so it does not depend on the order in which static objects
// are initialized.
CsCritSec* Lock() {
    static FindLock lock;
    return lock.get();
}

// A bare cast without a check; use it only once EnterVolumeCall has accepted the handle.
MxVolHandle* RecordOf(MXVOLHANDLE handle) {
    return reinterpret_cast<MxVolHandle*>(handle);
}

// A bare cast too: the handle must have passed IsLiveHandle, and the record stays valid only while
// the find lock or its volume's mutex is held.
MxDirHandle* DirOf(MXDIRHANDLE handle) {
    return reinterpret_cast<MxDirHandle*>(handle);
}

const char16_t* U16(const MXWCHAR* text) {
    return reinterpret_cast<const char16_t*>(text);
}

// The checks of a find handle (or, without one, of a path) and the caller's
// buffers; each later failure keeps the first result. A given source-path
// buffer starts empty.
template <typename Char, typename Record>
[[nodiscard]] ResultCode CheckDirHandleOf(MXDIRHANDLE handle, bool withHandle, const Char* path, bool withPath,
                                          Record* record, Char* buffer) {
    // A missing path is reported as kBadHandle, while an unreadable one gives kBadPointer.
    ResultCode rc = kSuccess;
    if (withHandle) {
        if (!IsLiveHandle(handle, HANDLE_DIR))
            rc = kBadHandle;
    } else if (withPath && path == nullptr) {
        rc = kBadHandle;
    }
    if (withPath && path != nullptr) {
        // Both arms are compiled for either character type, which is why the path is cast in each;
        // only the matching one runs.
        const bool bad = sizeof(Char) == 1
                             ? ResIsBadStringPtrOrLen(reinterpret_cast<const char*>(path), kPathLimit) != 0
                             : ResIsBadStringPtrOrLenW(reinterpret_cast<const char16_t*>(path), kPathLimit) != 0;
        if (bad && rc == kSuccess)
            rc = kBadPointer;
    }
    if (record != nullptr && ResIsBadWritePtr(record, sizeof *record, 0) != 0 && rc == kSuccess)
        rc = kBadPointer;
    if (buffer != nullptr) {
        // The buffer is probed and emptied even after an earlier check failed, so the caller finds
        // no stale path beside an error.
        if (ResIsBadWritePtr(buffer, kSourceUnits * sizeof(Char), 0) != 0) {
            if (rc == kSuccess)
                rc = kBadPointer;
        } else {
            buffer[0] = 0;
        }
    }
    return rc;
}

[[nodiscard]] ResultCode CheckDirHandle(MXDIRHANDLE handle, const char* path, mxFindData* record, char* buffer,
                                        bool withHandle) {
    return CheckDirHandleOf(handle, withHandle, path, !withHandle, record, buffer);
}

[[nodiscard]] ResultCode CheckDirHandleW(MXDIRHANDLE handle, const MXWCHAR* path, mxFindDataW* record,
                                         MXWCHAR* buffer, bool withHandle) {
    return CheckDirHandleOf(handle, withHandle, path, !withHandle, record, buffer);
}

// Unlinks and frees a record; the caller holds the find lock and the volume's mutex.
void FreeDirRecord(MxDirHandle* record) {
    // The handle leaves the live set before anything is torn down, so a lookup that follows under
    // the find lock refuses it. Unlinking must come before the destructor, since the link is part
    // of the record.
    UnregisterLiveHandle(record);
    record->link.node.Unlink();
    delete record->listing;
    record->~MxDirHandle();
    memset(static_cast<void*>(record), 0, sizeof *record);
    ObjectFree(record);
}

// Ends the search and frees the record. The caller must be inside the volume's frame; the find
// lock is taken here. A null record counts as closed.
[[nodiscard]] ResultCode CloseDirHandle(void* ctx, MxDirHandle* record) {
    if (record == nullptr)
        return kSuccess;
    // FindClose still needs the listing, so it runs before the record is freed. Its result is
    // returned, but the record goes even if it fails, and the handle can't be used for a second
    // attempt.
    const ResultCode rc = record->volumeHandle->api()->FindClose(ctx, record->listing);
    CsCritSecLock lock(Lock());
    FreeDirRecord(record);
    return rc;
}

// Builds a record, makes it live and starts its listing. It gives either a ready handle or an
// error with `*out` null and nothing left in the list; the caller must be inside the volume's
// frame.
[[nodiscard]] ResultCode CreateDirHandle(void* ctx, MxVolHandle* volume, const char16_t* path, uint32_t detail,
                                         MxDirHandle** out) {
    *out = nullptr;
    if (detail > DIR_DETAIL_LAST) {
        ReportBadValue("mxDirDetail");
        return kBadParameter;
    }
    void* memory = ObjectAlloc(sizeof(MxDirHandle));
    if (memory == nullptr) {
        ReportOutOfMemory("CreateDirHandle()");
        return kOutOfMemory;
    }
    memset(memory, 0, sizeof(MxDirHandle));
    auto* record = new (memory) MxDirHandle(volume);
    WriteHandleTag(record->tag, HANDLE_DIR);
    record->listing = new DirListing;
    // The record is not yet in the volume's list here, so it is taken apart by hand instead of
    // through FreeDirRecord, which would unlink it.
    if (record->listing == nullptr || !RegisterLiveHandle(record, HANDLE_DIR, sizeof *record)) {
        ReportOutOfMemory("CreateDirHandle()");
        delete record->listing;
        record->~MxDirHandle();
        ObjectFree(memory);
        return kOutOfMemory;
    }
    {
        CsCritSecLock lock(Lock());
        // Linked before the search starts, so a failing FindFirst can be undone by the ordinary
        // close below.
        volume->api()->findHandles.PushBack(&record->link);
    }
    const ResultCode rc = volume->api()->FindFirst(ctx, record->listing, path, detail);
    if (rc != kSuccess) {
        (void)CloseDirHandle(ctx, record);
        // The error of FindFirst is returned; that of the clean-up is dropped, so it can't hide
        // the cause.
        return rc;
    }
    *out = record;
    return kSuccess;
}

// The next entry for the ANSI caller: names narrowed to the code page, a
// UTF-8-marked source path turned into ANSI as well.
[[nodiscard]] ResultCode FillFindData(void* ctx, MxDirHandle* handle, mxFindData* record, char* buffer) {
    DirListing* listing = handle->listing;
    // The source path is written directly into the caller's buffer here and may be rewritten
    // further down.
    ResultCode rc = handle->volumeHandle->api()->FindNext(ctx, listing, buffer);
    if (rc != kSuccess)
        return rc;
    if (record != nullptr) {
        const DirFindRecord& found = listing->record;
        record->Attributes = found.attributes;
        record->CreationTime = found.creationTime;
        record->LastAccessTime = found.accessTime;
        record->LastWriteTime = found.writeTime;
        record->SizeHigh = found.sizeHigh;
        record->SizeLow = found.sizeLow;
        record->Reserved0 = found.reserved0;
        record->Reserved1 = found.reserved1;
        // Names are converted last, so when a conversion fails the numeric fields have already
        // been set.
        rc = mx_wctmb(found.name, record->Name, sizeof record->Name);
        if (rc == kSuccess)
            rc = mx_wctmb(found.alternate, record->AlternateName, sizeof record->AlternateName);
        if (rc != kSuccess)
            return rc;
    }
    // The three bytes mark the path as UTF-8. It goes through a wide copy and back into the same
    // buffer as ANSI text; a path without the mark stays as it is. If either step fails, the
    // buffer is emptied.
    if (buffer != nullptr && memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) {
        char16_t wide[kSourceUnits];
        rc = HostNameToWide(buffer, wide, kSourceUnits);
        if (rc == kSuccess)
            rc = mx_wctmb(wide, buffer, kSourceUnits);
        if (rc != kSuccess) {
            buffer[0] = 0;
            return rc;
        }
    }
    return kSuccess;
}

[[nodiscard]] ResultCode FillFindDataW(void* ctx, MxDirHandle* handle, mxFindDataW* record, MXWCHAR* buffer) {
    // The volume delivers source paths as bytes, so the wide form collects them here and converts
    // afterwards. Without a caller's buffer none is requested.
    char work[kSourceUnits];
    memset(work, 0, sizeof work);
    const ResultCode rc = handle->volumeHandle->api()->FindNext(ctx, handle->listing, buffer != nullptr ? work : nullptr);
    if (buffer != nullptr) {
        buffer[0] = 0;
        // An empty work buffer means no source path was given, and the caller's stays empty.
        // Otherwise the UTF-8 mark decides between the two conversions.
        if (rc == kSuccess && work[0] != 0) {
            char16_t* out = reinterpret_cast<char16_t*>(buffer);
            const ResultCode converted = memcmp(work, "\xEF\xBB\xBF", 3) == 0 ? HostNameToWide(work, out, kSourceUnits)
                                                                              : mx_mbtwc(work, out, kSourceUnits);
            if (converted != kSuccess) {
                buffer[0] = 0;
                return converted;
            }
        }
    }
    if (rc != kSuccess)
        return rc;
    // A plain copy works because the listing's record and the wide find data have the same size,
    // asserted at compile time.
    if (record != nullptr)
        memcpy(record, &handle->listing->record, sizeof *record);
    return kSuccess;
}

template <typename Char, typename Record>
MXDIRHANDLE FindFirstBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* path, uint32_t detail,
                          Record* record, Char* buffer, const char* apiName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    MxDirHandle* handle = nullptr;
    // Window and status pointers go in by address, so the frame can change them; the code below
    // uses the updated values.
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess) {
        if constexpr (sizeof(Char) == 1)
            rc = CheckDirHandle(nullptr, path, record, buffer, false);
        else
            rc = CheckDirHandleW(nullptr, path, record, buffer, false);
    }
    // Declared outside the branch because `wide` may point into it until CreateDirHandle has used
    // the path.
    char16_t widened[kPathLimit];
    const char16_t* wide = nullptr;
    if (rc == kSuccess) {
        if constexpr (sizeof(Char) == 1) {
            rc = mx_mbtwc(path, widened, kPathLimit);
            wide = widened;
        } else {
            wide = U16(path);
        }
    }
    if (rc == kSuccess)
        rc = CreateDirHandle(hWnd, RecordOf(hVol), wide, detail, &handle);
    if (rc == kSuccess) {
        if constexpr (sizeof(Char) == 1)
            rc = FillFindData(hWnd, handle, record, buffer);
        else
            rc = FillFindDataW(hWnd, handle, record, buffer);
        // The first entry belongs to this call. If it can't be delivered the new handle is closed
        // again, so the caller gets a handle together with its entry, or null and the error.
        if (rc != kSuccess) {
            (void)CloseDirHandle(hWnd, handle);
            handle = nullptr;
        }
    }
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXDIRHANDLE>(handle);
}

// The frame on a find handle's volume, and the handle checked again under its
// mutex once inside: the volume may have gone meanwhile.
ResultCode EnterDirVolume(MXHWND* hWnd, uint32_t** pStatus, ApiLockRecord* locks, MXDIRHANDLE hDir) {
    MxVolHandle* volume = nullptr;
    {
        // The find lock covers only the reading of the volume handle and is released before the
        // frame is entered. CloseDirHandle takes it while inside the volume's frame, so holding it
        // across EnterVolumeCall could deadlock the two.
        CsCritSecLock lock(Lock());
        if (!IsLiveHandle(hDir, HANDLE_DIR))
            return kBadHandle;
        volume = DirOf(hDir)->volumeHandle;
    }
    const ResultCode rc = EnterVolumeCall(hWnd, pStatus, locks, volume, nullptr, false);
    if (rc != kSuccess)
        return rc;
    CsCritSecLock lock(Lock());
    // While this thread waited, the handle may have been closed and its address reused for a
    // search on another volume, hence the second comparison. The frame stays entered on this
    // failure; the caller's ApiExit gets the same lock record.
    if (!IsLiveHandle(hDir, HANDLE_DIR) || DirOf(hDir)->volumeHandle != volume)
        return kBadHandle;
    return kSuccess;
}

// The checks run before the frame; then the frame on the handle's volume.
template <typename Char, typename Record>
MXBOOL FindNextBody(MXHWND hWnd, uint32_t* pStatus, MXDIRHANDLE hDir, Record* record, Char* buffer,
                    const char* apiName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    // Runs first because it may change the window and status pointers, but its result is held
    // back: a bad handle or buffer is reported ahead of a bad caller.
    const ResultCode callerRc = CheckApiCaller(&hWnd, &pStatus, false);
    ResultCode rc;
    if constexpr (sizeof(Char) == 1)
        rc = CheckDirHandle(hDir, nullptr, record, buffer, true);
    else
        rc = CheckDirHandleW(hDir, nullptr, record, buffer, true);
    if (rc == kSuccess)
        rc = callerRc;
    // The handle check above ran without the volume's mutex, so EnterDirVolume repeats it once
    // inside.
    if (rc == kSuccess)
        rc = EnterDirVolume(&hWnd, &pStatus, &locks, hDir);
    if (rc == kSuccess) {
        if constexpr (sizeof(Char) == 1)
            rc = FillFindData(hWnd, DirOf(hDir), record, buffer);
        else
            rc = FillFindDataW(hWnd, DirOf(hDir), record, buffer);
    }
    return ApiExit(pStatus, rc, &locks);
}

template <typename Info>
MXBOOL GetVolumeInfoBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, Info* info, const char* apiName) {
    // The record's size tells the two forms apart at compile time, which lets one body serve both
    // exports.
    constexpr bool kWide = sizeof(Info) == MXVOLUMEINFOW_SIZE;
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    // The record is examined (and cleared) even when the frame failed.
    uint32_t length = 0;
    if (info != nullptr) {
        ResultCode recordRc = kSuccess;
        if (ResIsBadWritePtr(info, 4, 0) != 0) {
            recordRc = kBadPointer;
        } else {
            memcpy(&length, info, 4);
            // Each form has a current and an older, shorter length; other values are refused
            // before the whole record is probed.
            const uint32_t full = kWide ? MXVOLUMEINFOW_SIZE : MXVOLUMEINFO_SIZE;
            const uint32_t old = kWide ? MXVOLUMEINFOW_OLD_SIZE : MXVOLUMEINFO_OLD_SIZE;
            if (length != full && length != old) {
                ReportBadValue(kWide ? "mxVolumeInfoW::StructLength" : "mxVolumeInfo::StructLength");
                recordRc = kBadParameter;
            } else if (ResIsBadWritePtr(info, length, 0) != 0) {
                recordRc = kBadPointer;
            } else {
                ResClearStructLen(info, 4);
            }
        }
        // A failure of the frame outranks one of the record.
        if (rc == kSuccess)
            rc = recordRc;
    }
    uint8_t wide[kInfoWSize];
    memset(wide, 0, sizeof wide);
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->GetVolumeInfo(hWnd, wide);
    if (rc == kSuccess && info != nullptr) {
        if constexpr (kWide) {
            // Copies only as far as the caller's form reaches and leaves its length field alone;
            // the older form gets the leading part.
            memcpy(reinterpret_cast<uint8_t*>(info) + 4, wide + 4, length - 4);
        } else {
            mxVolumeInfoW from;
            memcpy(&from, wide, sizeof from);
            info->VolumeSetSize = from.VolumeSetSize;
            info->VolumeSetSequence = from.VolumeSetSequence;
            char16_t text[129];
            memcpy(text, from.VolumeSetId, sizeof text);
            rc = mx_wctmb(text, info->VolumeSetId, sizeof info->VolumeSetId);
            memcpy(text, from.VolumeId, sizeof from.VolumeId);
            if (rc == kSuccess)
                rc = mx_wctmb(text, info->VolumeId, sizeof info->VolumeId);
            // The older ANSI form ends before this field, so writing it there would go past the
            // caller's record.
            if (length > MXVOLUMEINFO_OLD_SIZE)
                info->FileSystems = from.FileSystems;
        }
    }
    return ApiExit(pStatus, rc, &locks);
}

}  // namespace

// Frees the records still open on this volume object. FreeDirRecord unlinks each one, so the loop
// fetches the first item anew every time and ends when the list is empty. Results of FindClose are
// dropped so that one failure does not keep the others alive.
void MxVolAPI::CloseFindHandles() {
    CsCritSecLock lock(Lock());
    while (FindHandleLink* link = ListFirst<FindHandleLink>(findHandles)) {
        MxDirHandle* record = link->owner;
        // Without a volume there is no search to end, and only the records are freed.
        if (volume != nullptr)
            (void)volume->FindClose(nullptr, record->listing);
        FreeDirRecord(record);
    }
}

// ---- the exports ---------------------------------------------------------------------------
extern "C" {

MXEXPORT MXDIRHANDLE MXAPI MxVolFindFirst(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* Path,
                                          uint32_t Detail, mxFindData* pFindData, char* SourcePath) {
    return FindFirstBody(hWnd, pStatus, hVol, Path, Detail, pFindData, SourcePath, GetApiName(API_MxVolFindFirst));
}

MXEXPORT MXDIRHANDLE MXAPI MxVolFindFirstW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* Path,
                                           uint32_t Detail, mxFindDataW* pFindData, MXWCHAR* SourcePath) {
    return FindFirstBody(hWnd, pStatus, hVol, Path, Detail, pFindData, SourcePath, GetApiNameW(API_MxVolFindFirst));
}

MXEXPORT MXBOOL MXAPI MxVolFindNext(MXHWND hWnd, uint32_t* pStatus, MXDIRHANDLE hDir, mxFindData* pFindData,
                                    char* SourcePath) {
    return FindNextBody(hWnd, pStatus, hDir, pFindData, SourcePath, GetApiName(API_MxVolFindNext));
}

MXEXPORT MXBOOL MXAPI MxVolFindNextW(MXHWND hWnd, uint32_t* pStatus, MXDIRHANDLE hDir, mxFindDataW* pFindData,
                                     MXWCHAR* SourcePath) {
    return FindNextBody(hWnd, pStatus, hDir, pFindData, SourcePath, GetApiNameW(API_MxVolFindNext));
}

// The caller is checked first here, and the handle only inside EnterDirVolume. Once CloseDirHandle
// has run the handle is dead, even if the call returns an error.
MXEXPORT MXBOOL MXAPI MxVolFindClose(MXHWND hWnd, uint32_t* pStatus, MXDIRHANDLE hDir) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolFindClose));
    ResultCode rc = CheckApiCaller(&hWnd, &pStatus, false);
    if (rc == kSuccess)
        rc = EnterDirVolume(&hWnd, &pStatus, &locks, hDir);
    if (rc == kSuccess)
        rc = CloseDirHandle(hWnd, DirOf(hDir));
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxVolGetVolumeInfo(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, mxVolumeInfo* pInfo) {
    return GetVolumeInfoBody(hWnd, pStatus, hVol, pInfo, GetApiName(API_MxVolGetVolumeInfo));
}

MXEXPORT MXBOOL MXAPI MxVolGetVolumeInfoW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, mxVolumeInfoW* pInfo) {
    return GetVolumeInfoBody(hWnd, pStatus, hVol, pInfo, GetApiNameW(API_MxVolGetVolumeInfo));
}

}  // extern "C"
