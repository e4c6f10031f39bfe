// The direct-access and direct-recording exports: the handle records they
// give out, the checks of addresses, counts and records against the medium's
// limits, and the calls of the volume API object. The records are kept in a
// list of the volume API object and freed with it, so that a handle whose
// volume is gone is refused (2) without its memory being read.
#include <cstring>

#include "api/record_fields.h"
#include "api/vol_api.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/handles.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/mx_volume.h"

namespace {

// These sizes double as the StructLength values that the checks below accept, so a change to one
// of the record types changes which callers are let in.
constexpr uint32_t kParamSize = sizeof(mxDirectRecParam);
constexpr uint32_t kRecInfoSize = sizeof(mxDirectRecInfo);
constexpr uint32_t kRecInfoShortSize = sizeof(mxDirectRecInfoShort);
constexpr uint32_t kObjectInfoSize = sizeof(mxObjectInfo);

// The fields the two kinds of record begin with; the tag comes first, where
// the live-handle check reads it.
struct DirectHandleHeader {
    char tag[kHandleTagSize];
    MXVOLHANDLE volumeHandle;   // every call on the handle locks this volume handle
    ListNode link;              // in the volume API object's list
    // The size of the whole record, not of this header. It lets PublishDirectRecord and
    // FreeDirectRecord register and clear either kind of record through a header pointer alone.
    uint32_t size;
};

// The header has to stay the first member: the handle given to the caller is the record's address,
// and AccessOf turns a header pointer back into the record with a plain cast. MxRecHandle depends
// on the same layout.
struct MxAccHandle {
    DirectHandleHeader header;
    mxDirectAccessInfo info;
};

struct MxRecHandle {
    DirectHandleHeader header;
    mxDirectRecInfo info;   // kept up to date by the volume during the recording
};

// Steps back from the embedded link to the start of its header. If the link lay at offset 16, a
// node at 0x1010 would give the header at 0x1000. It must not be applied to the list head in the
// volume API object, which has no header around it.
DirectHandleHeader* HeaderOfLink(ListNode* node) {
    return reinterpret_cast<DirectHandleHeader*>(reinterpret_cast<char*>(node) - offsetof(DirectHandleHeader, link));
}

// A plain cast without a check. The frames here use it only after EnterVolumeCall has accepted the
// same volume handle.
MxVolHandle* VolumeRecord(MXVOLHANDLE handle) {
    return reinterpret_cast<MxVolHandle*>(handle);
}

// A zeroed record with its tag, not yet live.
template <typename Record>
Record* NewDirectRecord(HandleKind kind, MXVOLHANDLE volumeHandle) {
    // The memory comes from ObjectAlloc and no constructor runs, so the record types must remain
    // plain data for which all zero bytes are a valid start. FreeDirectRecord gives it back with
    // ObjectFree.
    auto* record = static_cast<Record*>(ObjectAlloc(sizeof(Record)));
    if (record == nullptr)
        return nullptr;
    memset(static_cast<void*>(record), 0, sizeof(Record));
    WriteHandleTag(record->header.tag, kind);
    record->header.volumeHandle = volumeHandle;
    // The link starts as a ring of one that points at itself. A begin that fails frees its record
    // before it ever joined the volume's list, and FreeDirectRecord unlinks without asking whether
    // it did; null pointers left by the memset would not do here.
    record->header.link.prev = record->header.link.next = &record->header.link;
    record->header.size = sizeof(Record);
    return record;
}

// The order matters. The handle stops being live first, so that a later check refuses it before
// the record is taken apart. The link is taken out while its neighbours are still known, and the
// size is read from the header before the memset wipes it. The pointer is dead on return.
void FreeDirectRecord(DirectHandleHeader* header) {
    UnregisterLiveHandle(header);
    header->link.Unlink();
    memset(static_cast<void*>(header), 0, header->size);
    ObjectFree(header);
}

// Makes the record a live handle of the volume.
void PublishDirectRecord(MxVolAPI* api, DirectHandleHeader* header, HandleKind kind) {
    // Called as the last step of a successful begin, with the volume handle still locked: from the
    // registration on, other threads can pass the live-handle check with this address, so the
    // record must already be complete.
    header->link.MoveAfter(&api->directHandles);
    RegisterLiveHandle(header, kind, header->size);
}

// Runs a body on a direct handle: the handle is checked before the frame,
// the frame holds the handle's volume handle, and the handle is checked again
// under it, since another thread may have ended it in between.
template <typename Body>
MXBOOL OnDirectHandle(MXHWND hWnd, uint32_t* pStatus, void* handle, HandleKind kind, const char* name, Body body) {
    // The lock record is shared by the entry and exit steps: what EnterVolumeCall notes in it is
    // handed to ApiExit, which is why each path, including a refused handle, leaves through the
    // single return at the end.
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = kSuccess;
    // A dead handle must not be read, so its volume handle is unknown and no volume is entered.
    // CheckApiCaller still gets the window and the status pointer by address before ApiExit uses
    // the latter; its own result is dropped because the bad handle is reported in any case.
    if (!IsLiveHandle(handle, kind)) {
        (void)CheckApiCaller(&hWnd, &pStatus, false);
        rc = kBadHandle;
    } else {
        // Copied out of the record, because the body may free the record (the two end exports do).
        // After the body has run, nothing in this frame touches the handle's memory again.
        MXVOLHANDLE volumeHandle = static_cast<DirectHandleHeader*>(handle)->volumeHandle;
        rc = EnterVolumeCall(&hWnd, &pStatus, &locks, volumeHandle, nullptr, false);
        if (rc == kSuccess && !IsLiveHandle(handle, kind))
            rc = kBadHandle;
        if (rc == kSuccess)
            rc = body(static_cast<void*>(hWnd), VolumeRecord(volumeHandle)->api(), static_cast<DirectHandleHeader*>(handle));
    }
    return ApiExit(pStatus, rc, &locks);
}

// The frame for exports that name the volume itself. The body runs only when EnterVolumeCall
// succeeded, and gets the window as its context and the volume API object; its result goes out
// through ApiExit.
template <typename Body>
MXBOOL OnVolume(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* name, Body body) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess)
        rc = body(static_cast<void*>(hWnd), VolumeRecord(hVol)->api());
    return ApiExit(pStatus, rc, &locks);
}

// `count` sectors of `sectorSize` bytes from `start`: their byte size and end
// must stay within 32 bits.
[[nodiscard]] ResultCode CheckSectorRange(uint32_t start, uint32_t count, uint32_t sectorSize, uint32_t* bytes) {
    // Both sums are done in 64 bits so that they can't wrap before the comparison. With 2048-byte
    // sectors a count of 2097151 gives 4294965248 bytes and passes, while 2097152 gives 4294967296
    // and is refused. For the end, start 0xFFFFFFF0 with count 15 gives 0xFFFFFFFF and passes;
    // count 16 is refused.
    const uint64_t size = uint64_t{count} * sectorSize;
    if (size > 0xFFFFFFFFu || uint64_t{start} + count > 0xFFFFFFFFu)
        return kBadParameter;
    *bytes = static_cast<uint32_t>(size);
    return kSuccess;
}

// A record the library fills: writable for 4 bytes, one of the lengths, cleared but for its length.
[[nodiscard]] ResultCode CheckFilledRecord(void* record, uint32_t length, uint32_t otherLength, const char* field) {
    // Callers skip this check when the record is optional and null. The first 4 bytes are probed
    // on their own because the length they hold decides how much more may be touched.
    if (ResIsBadWritePtr(record, 4, 0) != 0)
        return kBadPointer;
    const uint32_t given = StructLengthOf(record);
    // An otherLength of 0 means that there is just one accepted form; without that test a caller's
    // StructLength of 0 would match it.
    if (given != length && (otherLength == 0 || given != otherLength))
        return BadValue(field);
    // Probes the length the caller gave, not the longer form, so that a short record at the end of
    // a memory block is not refused for bytes it never claimed to have.
    if (ResIsBadWritePtr(record, given, 0) != 0)
        return kBadPointer;
    // Clearing happens before the real work, so a call that fails later leaves zeros behind the
    // length rather than the caller's old contents.
    ResClearStructLen(record, 4);
    return kSuccess;
}

// Checks in three steps: the 4 length bytes are readable, the length is exactly that of the
// request record, then the whole record is readable. The length can't be read before the first
// step nor the rest relied on before the third. Unlike the info records, a null request is an
// error.
[[nodiscard]] ResultCode CheckParam(const mxDirectRecParam* param) {
    if (param == nullptr || ResIsBadReadPtr(param, 4) != 0)
        return kBadPointer;
    if (StructLengthOf(param) != kParamSize)
        return BadValue("mxDirectRecParam::StructLength");
    if (ResIsBadReadPtr(param, kParamSize) != 0)
        return kBadPointer;
    return kSuccess;
}

// ---- direct access ---------------------------------------------------------------------------------

MXACCHANDLE BeginAccess(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    // The record is made before the volume is asked to begin, so that running out of memory can't
    // leave an access open without a handle to end it. The volume fills the info inside the new
    // record directly.
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolBeginDirectAccess));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    MxAccHandle* record = nullptr;
    if (rc == kSuccess) {
        record = NewDirectRecord<MxAccHandle>(HANDLE_ACC, hVol);
        rc = record != nullptr ? kSuccess : QN_OUT_OF_MEMORY();
    }
    MxVolAPI* api = rc == kSuccess ? VolumeRecord(hVol)->api() : nullptr;
    if (rc == kSuccess)
        rc = api->BeginDirectAccess(hWnd, &record->info);
    // The handle goes live only once the volume has begun. On a failure after the allocation the
    // unpublished record is freed and null is returned.
    if (rc == kSuccess) {
        PublishDirectRecord(api, &record->header, HANDLE_ACC);
    } else if (record != nullptr) {
        FreeDirectRecord(&record->header);
        record = nullptr;
    }
    // The return value of ApiExit is dropped since this export returns a handle: the caller sees
    // null on failure and finds the reason through the status pointer.
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXACCHANDLE>(record);
}

// The cast holds only for a header checked as HANDLE_ACC, which OnDirectHandle does before it runs
// the body; RecordingOf likewise needs HANDLE_REC. Neither looks at the tag itself.
MxAccHandle* AccessOf(DirectHandleHeader* header) {
    return reinterpret_cast<MxAccHandle*>(header);
}

MxRecHandle* RecordingOf(DirectHandleHeader* header) {
    return reinterpret_cast<MxRecHandle*>(header);
}

// ---- direct recording --------------------------------------------------------------------------------

MXBOOL CheckBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t title, const mxDirectRecParam* param,
                 mxDirectRecInfo* info, const char* name) {
    return OnVolume(hWnd, pStatus, hVol, name, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        ResultCode rc = CheckParam(param);
        // A given record is examined even when the request record failed.
        if (info != nullptr) {
            const ResultCode infoRc = CheckFilledRecord(info, kRecInfoSize, 0, "mxDirectRecInfo::StructLength");
            // The request record's error wins over that of the info record; the second is reported
            // only when the first check passed.
            if (rc == kSuccess)
                rc = infoRc;
        }
        if (rc != kSuccess)
            return rc;
        // The volume fills a local record, and the caller's is written only after success. The
        // copy starts at byte 4, so the caller's StructLength stays as it was given. With a null
        // info the check still runs and just its result code is returned.
        mxDirectRecInfo local = {};
        rc = api->DirectRecCheck(ctx, title, param, &local);
        if (rc == kSuccess && info != nullptr)
            memcpy(reinterpret_cast<uint8_t*>(info) + 4, reinterpret_cast<const uint8_t*>(&local) + 4, kRecInfoSize - 4);
        return rc;
    });
}

MXRECHANDLE BeginBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t title, const mxDirectRecParam* param,
                      const char* name) {
    // Follows the same path as BeginAccess, with the request record checked before anything is
    // allocated. Title is passed on unchanged; the export without a title hands in 0.
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess)
        rc = CheckParam(param);
    MxRecHandle* record = nullptr;
    if (rc == kSuccess) {
        record = NewDirectRecord<MxRecHandle>(HANDLE_REC, hVol);
        rc = record != nullptr ? kSuccess : QN_OUT_OF_MEMORY();
    }
    MxVolAPI* api = rc == kSuccess ? VolumeRecord(hVol)->api() : nullptr;
    if (rc == kSuccess) {
        // NewDirectRecord zeroed the info, so its length is set here before the volume gets the
        // record to fill.
        record->info.StructLength = kRecInfoSize;
        rc = api->DirectRecBegin(hWnd, title, param, &record->info);
    }
    if (rc == kSuccess) {
        // Published only after DirectRecBegin succeeded, so a write or info call can't reach a
        // recording that has not started.
        PublishDirectRecord(api, &record->header, HANDLE_REC);
    } else if (record != nullptr) {
        FreeDirectRecord(&record->header);
        record = nullptr;
    }
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXRECHANDLE>(record);
}

MXBOOL InfoBody(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, mxDirectRecInfo* info, const char* name) {
    return OnDirectHandle(hWnd, pStatus, hRec, HANDLE_REC, name, [&](void*, MxVolAPI*, DirectHandleHeader* header) -> ResultCode {
        // A null info is allowed: the call then only tells whether the handle is still live and
        // its volume can be entered.
        if (info == nullptr)
            return kSuccess;
        const ResultCode rc = CheckFilledRecord(info, kRecInfoSize, 0, "mxDirectRecInfo::StructLength");
        // Copies from the info kept in the handle's record without asking the volume API object.
        // The volume handle is locked here as it is in WriteBody, which lets the volume update
        // that info, so the copy can't catch a half-made update from a write on this handle.
        if (rc == kSuccess)
            memcpy(reinterpret_cast<uint8_t*>(info) + 4, reinterpret_cast<const uint8_t*>(&RecordingOf(header)->info) + 4,
                   kRecInfoSize - 4);
        return rc;
    });
}

MXBOOL WriteBody(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, const void* data, uint32_t count, const char* name) {
    return OnDirectHandle(hWnd, pStatus, hRec, HANDLE_REC, name, [&](void* ctx, MxVolAPI* api, DirectHandleHeader* header) -> ResultCode {
        MxRecHandle* record = RecordingOf(header);
        // The byte size comes from the sector size stored at the begin, and is worked out in 64
        // bits: with 2048-byte sectors, 2097152 sectors make 4294967296 bytes and are refused. No
        // start is checked as in direct access, because the caller gives only data and a count.
        const uint64_t bytes = uint64_t{count} * record->info.SectorSize;
        if (bytes > 0xFFFFFFFFu)
            return ResultCode{kBadParameter};
        // A write of 0 bytes needs no data pointer and is still passed to the volume.
        if (bytes != 0 && (data == nullptr || ResIsBadReadPtr(data, static_cast<size_t>(bytes)) != 0))
            return ResultCode{kBadPointer};
        // The handle's own info is passed along for the volume to update; InfoBody later reports
        // from it.
        return api->DirectRecWrite(ctx, data, count, &record->info);
    });
}

MXBOOL EndBody(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, const char* name) {
    return OnDirectHandle(hWnd, pStatus, hRec, HANDLE_REC, name, [&](void* ctx, MxVolAPI* api, DirectHandleHeader* header) -> ResultCode {
        // The result is kept aside until the record is gone. The record is freed while the volume
        // handle is still locked, so a thread that passed the first live-handle check and waits
        // for the lock fails the second one.
        const ResultCode rc = api->DirectRecEnd(ctx);
        // A failed end still ends the handle.
        FreeDirectRecord(header);
        return rc;
    });
}

MXBOOL RetrieveBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t section, void* info, const char* name) {
    return OnVolume(hWnd, pStatus, hVol, name, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (info != nullptr) {
            // Two lengths are accepted, the full record and the short form. The accepted length
            // stays in the record through the clearing, and is read again below to choose the form
            // of the answer.
            const ResultCode rc =
                CheckFilledRecord(info, kRecInfoSize, kRecInfoShortSize, "mxDirectRecInfo::StructLength");
            if (rc != kSuccess)
                return rc;
        }
        mxDirectRecInfo local = {};
        // The volume is always given a full-size local record, whichever form the caller uses, so
        // the short form concerns this function alone.
        local.StructLength = kRecInfoSize;
        const ResultCode rc = api->DirectRecRetrieveFile(ctx, section, &local);
        if (rc != kSuccess || info == nullptr)
            return rc;
        if (StructLengthOf(info) == kRecInfoSize) {
            memcpy(static_cast<uint8_t*>(info) + 4, reinterpret_cast<const uint8_t*>(&local) + 4, kRecInfoSize - 4);
        } else {
            // The short form is built field by field rather than cut from the full record, in the
            // order of its members, with its own length first. Copying it whole therefore writes
            // back the same StructLength the caller gave.
            mxDirectRecInfoShort shortForm = {kRecInfoShortSize, local.TitleNumber, local.FileType, local.Unfinished,
                                              local.SectorSize,  local.StartSector, local.Length,   local.FreeSectors};
            memcpy(info, &shortForm, sizeof shortForm);
        }
        return rc;
    });
}

// The checked texts of an adoption request: the file's name (the source when
// given, else the name) and its folder, in the volume's UTF-16.
template <typename Record, typename Short, typename Char>
[[nodiscard]] ResultCode TakeAddRecord(const Record* record, char16_t* name, char16_t* destination, uint32_t* action,
                                       uint32_t* reserved, const char* lengthField, const char* actionField) {
    // The record's type is not yet known here: the pointer is declared as the full form, but a
    // caller may have passed the short one. Only the 4 length bytes may be read until the length
    // has picked the form.
    if (record == nullptr || ResIsBadReadPtr(record, 4) != 0)
        return kBadPointer;
    const Char* source = nullptr;
    const Char* folder = nullptr;
    const Char* given = nullptr;
    const uint32_t length = StructLengthOf(record);
    if (length == sizeof(Short)) {
        if (ResIsBadReadPtr(record, sizeof(Short)) != 0)
            return kBadPointer;
        // Copied as the short type, since only that many bytes were checked. No name is taken from
        // this form, so `given` stays null and the source alone can name the file.
        Short form;
        memcpy(&form, record, sizeof form);
        source = form.Source;
        folder = form.Destination;
        *action = form.Action;
        *reserved = form.Reserved;
    } else if (length == sizeof(Record)) {
        if (ResIsBadReadPtr(record, sizeof(Record)) != 0)
            return kBadPointer;
        // The pointers and numbers are taken from a local copy of the record. The texts they point
        // to are still the caller's memory and are checked separately below.
        Record form;
        memcpy(&form, record, sizeof form);
        source = form.Source;
        folder = form.Destination;
        given = form.Name;
        *action = form.Action;
        *reserved = form.Reserved;
    } else {
        return BadValue(lengthField);
    }
    // Actions 0, 1 and 2 pass; the field is unsigned, so one comparison covers the range.
    if (*action > 2)
        return BadValue(actionField);
    // Source and name are two ways to give the same thing, so giving both is refused rather than
    // one being picked. Giving neither is accepted here and results in an empty name.
    if (source != nullptr && given != nullptr)
        return kBadParameter;
    const Char* fileName = source != nullptr ? source : given;
    // The character type decides at compile time which check is used, the byte or the UTF-16 one.
    // The limits are the capacities of the caller's output buffers, in characters.
    const auto badText = [](const Char* text, size_t units) {
        if constexpr (sizeof(Char) == 1)
            return ResIsBadStringPtrOrLen(text, units) != 0;
        else
            return ResIsBadStringPtrOrLenW(reinterpret_cast<const char16_t*>(text), units) != 0;
    };
    if ((fileName != nullptr && badText(fileName, kObjectNameChars)) ||
        (folder != nullptr && badText(folder, kVolumePathChars)))
        return kBadPointer;
    // Brings a text into a UTF-16 buffer of `units` units, terminator included. The first unit is
    // zeroed up front, so a null text gives an empty string and not an unset buffer.
    const auto widen = [](const Char* text, char16_t* out, size_t units) -> ResultCode {
        out[0] = 0;
        if (text == nullptr)
            return kSuccess;
        if constexpr (sizeof(Char) == 1) {
            // The conversion's bad-file-name result is turned into kBadIdentifier; its other
            // results pass through unchanged.
            const ResultCode rc = mx_mbtwc(text, out, units);
            return rc == kBadFileName ? ResultCode{kBadIdentifier} : rc;
        } else {
            const auto* wide = reinterpret_cast<const char16_t*>(text);
            size_t n = 0;
            // Stops at the terminator or at the last unit, which is kept for the closing zero.
            // With 4 units, "abc" is copied and its zero is found at index 3; "abcd" stops at
            // index 3 on the d and is refused instead of being cut short.
            while (n + 1 < units && wide[n] != 0) {
                out[n] = wide[n];
                ++n;
            }
            if (wide[n] != 0)
                return kBadParameter;
            out[n] = 0;
            return kSuccess;
        }
    };
    // The folder goes first, so when both texts are bad its error is the one reported, and the
    // name is then left unset.
    ResultCode rc = widen(folder, destination, kVolumePathChars);
    if (rc == kSuccess)
        rc = widen(fileName, name, kObjectNameChars);
    return rc;
}

template <typename Record, typename Short, typename Char>
MXBOOL AddBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Record* object, const mxObjectInfo* info,
               const char* name, const char* lengthField, const char* actionField) {
    return OnVolume(hWnd, pStatus, hVol, name, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        // TakeAddRecord gets these as bare pointers and uses the same two constants as its limits,
        // so the array sizes and the limits there must change together.
        char16_t nameUnits[kObjectNameChars];
        char16_t folderUnits[kVolumePathChars];
        uint32_t action = 0;
        uint32_t reserved = 0;
        ResultCode rc = TakeAddRecord<Record, Short, Char>(object, nameUnits, folderUnits, &action, &reserved,
                                                           lengthField, actionField);
        if (rc != kSuccess)
            return rc;
        // The object info is optional. When given it passes the same three steps as CheckParam,
        // and the volume then gets the caller's own pointer, null included.
        if (info != nullptr) {
            if (ResIsBadReadPtr(info, 4) != 0)
                return ResultCode{kBadPointer};
            if (StructLengthOf(info) != kObjectInfoSize)
                return BadValue("mxObjectInfo::StructLength");
            if (ResIsBadReadPtr(info, kObjectInfoSize) != 0)
                return ResultCode{kBadPointer};
        }
        return api->AddDirectRecFileSub(ctx, nameUnits, folderUnits, action, reserved, info);
    });
}

}  // namespace

// ---- the volume API object's part ---------------------------------------------------------------

void MxVolAPI::DestroyDirectHandles() {
    // Each pass frees the first record, which unlinks itself, so the head is read afresh instead
    // of stepping on from freed memory. The list is empty when the head points at itself.
    // Afterwards the handles are no longer live, and a caller who still holds one gets kBadHandle.
    while (directHandles.next != &directHandles)
        FreeDirectRecord(HeaderOfLink(directHandles.next));
}

// Here and in the forwarding methods below, an API object without a volume answers kNotAllowed,
// except for the two end calls.
ResultCode MxVolAPI::BeginDirectAccess(void* ctx, mxDirectAccessInfo* info) {
    return volume != nullptr ? volume->BeginDirectAccess(ctx, info) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count) {
    return volume != nullptr ? volume->DirectAccessRead(ctx, start, buffer, count) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count) {
    return volume != nullptr ? volume->DirectAccessWrite(ctx, start, data, count) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectAccessFlush(void* ctx) {
    return volume != nullptr ? volume->DirectAccessFlush(ctx) : ResultCode{kNotAllowed};
}

// Without a volume there is nothing left to end, so this counts as success and the export can
// still free its handle record. DirectRecEnd does the same.
ResultCode MxVolAPI::EndDirectAccess(void* ctx) {
    return volume != nullptr ? volume->EndDirectAccess(ctx) : ResultCode{kSuccess};
}

ResultCode MxVolAPI::DirectRecCheck(void* ctx, uint32_t title, const mxDirectRecParam* param, mxDirectRecInfo* info) {
    return volume != nullptr ? volume->DirectRecCheck(ctx, title, param, info) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectRecBegin(void* ctx, uint32_t title, const mxDirectRecParam* param, mxDirectRecInfo* info) {
    return volume != nullptr ? volume->DirectRecBegin(ctx, title, param, info) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectRecWrite(void* ctx, const void* data, uint32_t count, mxDirectRecInfo* info) {
    return volume != nullptr ? volume->DirectRecWrite(ctx, data, count, info) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectRecEnd(void* ctx) {
    return volume != nullptr ? volume->DirectRecEnd(ctx) : ResultCode{kSuccess};
}

ResultCode MxVolAPI::DirectRecRetrieveFile(void* ctx, uint32_t section, mxDirectRecInfo* info) {
    return volume != nullptr ? volume->DirectRecRetrieveFile(ctx, section, info) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectRecRecoverFile(void* ctx, uint32_t length) {
    return volume != nullptr ? volume->DirectRecRecoverFile(ctx, length) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::DirectRecDeleteFile(void* ctx) {
    return volume != nullptr ? volume->DirectRecDeleteFile(ctx) : ResultCode{kNotAllowed};
}

ResultCode MxVolAPI::AddDirectRecFileSub(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                         uint32_t reserved, const mxObjectInfo* info) {
    return volume != nullptr ? volume->DrAddFile(ctx, name, destination, action, reserved, info)
                             : ResultCode{kNotAllowed};
}

// ---- the exports ------------------------------------------------------------------------------------------

MXEXPORT MXACCHANDLE MXAPI MxVolBeginDirectAccess(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    return BeginAccess(hWnd, pStatus, hVol);
}

MXEXPORT MXBOOL MXAPI MxVolGetDirectAccessInfo(MXHWND hWnd, uint32_t* pStatus, MXACCHANDLE hAcc,
                                               mxDirectAccessInfo* pInfo) {
    // A given record is examined also when the handle or the frame fails.
    ResultCode infoRc = kSuccess;
    // Done before the frame so that the record is cleared even for a dead handle. The handle's
    // error then wins: infoRc is returned only from the body, which runs when the handle and the
    // volume are good.
    if (pInfo != nullptr)
        infoRc = CheckFilledRecord(pInfo, sizeof(mxDirectAccessInfo), 0, "mxDirectAccessInfo::StructLength");
    return OnDirectHandle(hWnd, pStatus, hAcc, HANDLE_ACC, GetApiName(API_MxVolGetDirectAccessInfo),
                          [&](void*, MxVolAPI*, DirectHandleHeader* header) -> ResultCode {
                              if (infoRc == kSuccess && pInfo != nullptr)
                                  memcpy(pInfo, &AccessOf(header)->info, sizeof *pInfo);
                              return infoRc;
                          });
}

MXEXPORT MXBOOL MXAPI MxVolDirectAccessRead(MXHWND hWnd, uint32_t* pStatus, MXACCHANDLE hAcc, uint32_t Start,
                                            void* Buffer, uint32_t Count) {
    return OnDirectHandle(hWnd, pStatus, hAcc, HANDLE_ACC, GetApiName(API_MxVolDirectAccessRead),
                          [&](void* ctx, MxVolAPI* api, DirectHandleHeader* header) -> ResultCode {
                              // The sector size and end address are those stored in the handle's
                              // record when the access began.
                              const mxDirectAccessInfo& info = AccessOf(header)->info;
                              uint32_t bytes = 0;
                              ResultCode rc = CheckSectorRange(Start, Count, info.SectorSize, &bytes);
                              if (rc != kSuccess)
                                  return rc;
                              // The whole requested size must be writable, also the part beyond
                              // the end, because that part is filled with zeros below.
                              if (bytes != 0 && (Buffer == nullptr || ResIsBadWritePtr(Buffer, bytes, 0) != 0))
                                  return ResultCode{kBadPointer};
                              uint32_t count = Count;
                              if (uint64_t{Start} + Count > info.EndAddress) {
                                  // What lies beyond the end reads as zeros.
                                  const uint32_t inside = Start >= info.EndAddress ? 0 : info.EndAddress - Start;
                                  memset(static_cast<uint8_t*>(Buffer) + size_t{inside} * info.SectorSize, 0,
                                         size_t{Count - inside} * info.SectorSize);
                                  count = inside;
                              }
                              // Nothing lies inside the medium's range, or nothing was asked for,
                              // so the volume is not called.
                              if (count == 0)
                                  return ResultCode{kSuccess};
                              return api->DirectAccessRead(ctx, Start, Buffer, count);
                          });
}

MXEXPORT MXBOOL MXAPI MxVolDirectAccessWrite(MXHWND hWnd, uint32_t* pStatus, MXACCHANDLE hAcc, uint32_t Start,
                                             const void* Data, uint32_t Count) {
    return OnDirectHandle(hWnd, pStatus, hAcc, HANDLE_ACC, GetApiName(API_MxVolDirectAccessWrite),
                          [&](void* ctx, MxVolAPI* api, DirectHandleHeader* header) -> ResultCode {
                              const mxDirectAccessInfo& info = AccessOf(header)->info;
                              uint32_t bytes = 0;
                              ResultCode rc = CheckSectorRange(Start, Count, info.SectorSize, &bytes);
                              if (rc != kSuccess)
                                  return rc;
                              if (bytes != 0 && (Data == nullptr || ResIsBadReadPtr(Data, bytes) != 0))
                                  return ResultCode{kBadPointer};
                              uint32_t count = Count;
                              // Differs from reading: a start at or past the end is refused when
                              // the range runs beyond it, and a range that straddles the end is
                              // shortened. With EndAddress 1000, Start 990 and Count 20, 10
                              // sectors are passed to the volume.
                              if (uint64_t{Start} + Count > info.EndAddress) {
                                  if (Start >= info.EndAddress)
                                      return ResultCode{kBadParameter};
                                  count = info.EndAddress - Start;
                              }
                              return api->DirectAccessWrite(ctx, Start, Data, count);
                          });
}

MXEXPORT MXBOOL MXAPI MxVolDirectAccessFlush(MXHWND hWnd, uint32_t* pStatus, MXACCHANDLE hAcc) {
    return OnDirectHandle(hWnd, pStatus, hAcc, HANDLE_ACC, GetApiName(API_MxVolDirectAccessFlush),
                          [&](void* ctx, MxVolAPI* api, DirectHandleHeader*) { return api->DirectAccessFlush(ctx); });
}

MXEXPORT MXBOOL MXAPI MxVolEndDirectAccess(MXHWND hWnd, uint32_t* pStatus, MXACCHANDLE hAcc) {
    return OnDirectHandle(hWnd, pStatus, hAcc, HANDLE_ACC, GetApiName(API_MxVolEndDirectAccess),
                          [&](void* ctx, MxVolAPI* api, DirectHandleHeader* header) -> ResultCode {
                              // As in EndBody, the result is saved, the record is freed under the
                              // volume's lock, and the handle is dead whatever the volume
                              // answered.
                              const ResultCode rc = api->EndDirectAccess(ctx);
                              // A failed end still ends the handle.
                              FreeDirectRecord(header);
                              return rc;
                          });
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecCheck(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                          const mxDirectRecParam* pParam, mxDirectRecInfo* pInfo) {
    // Title 0 stands for the call without a title; otherwise this export and the title one share
    // the same body and differ in the name they report.
    return CheckBody(hWnd, pStatus, hVol, 0, pParam, pInfo, GetApiName(API_MxVolDirectRecCheck));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecCheck(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Title,
                                               const mxDirectRecParam* pParam, mxDirectRecInfo* pInfo) {
    return CheckBody(hWnd, pStatus, hVol, Title, pParam, pInfo, GetApiName(API_MxVolTitleDirectRecCheck));
}

MXEXPORT MXRECHANDLE MXAPI MxVolDirectRecBegin(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                               const mxDirectRecParam* pParam) {
    return BeginBody(hWnd, pStatus, hVol, 0, pParam, GetApiName(API_MxVolDirectRecBegin));
}

MXEXPORT MXRECHANDLE MXAPI MxVolTitleDirectRecBegin(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Title,
                                                    const mxDirectRecParam* pParam) {
    return BeginBody(hWnd, pStatus, hVol, Title, pParam, GetApiName(API_MxVolTitleDirectRecBegin));
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecInfo(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, mxDirectRecInfo* pInfo) {
    return InfoBody(hWnd, pStatus, hRec, pInfo, GetApiName(API_MxVolDirectRecInfo));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecInfo(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec,
                                              mxDirectRecInfo* pInfo) {
    return InfoBody(hWnd, pStatus, hRec, pInfo, GetApiName(API_MxVolTitleDirectRecInfo));
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecWrite(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, const void* Data,
                                          uint32_t Count) {
    return WriteBody(hWnd, pStatus, hRec, Data, Count, GetApiName(API_MxVolDirectRecWrite));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecWrite(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec, const void* Data,
                                               uint32_t Count) {
    return WriteBody(hWnd, pStatus, hRec, Data, Count, GetApiName(API_MxVolTitleDirectRecWrite));
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecEnd(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec) {
    return EndBody(hWnd, pStatus, hRec, GetApiName(API_MxVolDirectRecEnd));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecEnd(MXHWND hWnd, uint32_t* pStatus, MXRECHANDLE hRec) {
    return EndBody(hWnd, pStatus, hRec, GetApiName(API_MxVolTitleDirectRecEnd));
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecRetrieveFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, void* pInfo) {
    // The section is fixed at 1 here and in the title export below; only the section export lets
    // the caller choose it.
    return RetrieveBody(hWnd, pStatus, hVol, 1, pInfo, GetApiName(API_MxVolDirectRecRetrieveFile));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRetrieveFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, void* pInfo) {
    return RetrieveBody(hWnd, pStatus, hVol, 1, pInfo, GetApiName(API_MxVolTitleDirectRecRetrieveFile));
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRetrieveFileSection(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                             uint32_t Section, void* pInfo) {
    return RetrieveBody(hWnd, pStatus, hVol, Section, pInfo, GetApiName(API_MxVolTitleDirectRecRetrieveFileSection));
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecRecoverFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Length) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolDirectRecRecoverFile),
                    [&](void* ctx, MxVolAPI* api) -> ResultCode { return api->DirectRecRecoverFile(ctx, Length); });
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRecoverFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                     uint32_t Length) {
    // Makes the same volume call as the export without a title, under its own name; no title is
    // passed on. The two delete exports are paired in the same way.
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolTitleDirectRecRecoverFile),
                    [&](void* ctx, MxVolAPI* api) -> ResultCode { return api->DirectRecRecoverFile(ctx, Length); });
}

MXEXPORT MXBOOL MXAPI MxVolDirectRecDeleteFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolDirectRecDeleteFile),
                    [&](void* ctx, MxVolAPI* api) -> ResultCode { return api->DirectRecDeleteFile(ctx); });
}

MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecDeleteFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolTitleDirectRecDeleteFile),
                    [&](void* ctx, MxVolAPI* api) -> ResultCode { return api->DirectRecDeleteFile(ctx); });
}

MXEXPORT MXBOOL MXAPI MxVolAddDirectRecFileSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                               const mxAddObject* pObject, const mxObjectInfo* pInfo) {
    // The template arguments pick the full and short record types and the character type; both
    // this and the wide export end in UTF-16 texts, so the volume sees no difference between them.
    return AddBody<mxAddObject, mxAddObjectShort, char>(hWnd, pStatus, hVol, pObject, pInfo,
                                                        GetApiName(API_MxVolAddDirectRecFileSub),
                                                        "mxAddObject::StructLength", "mxAddObject::Action");
}

MXEXPORT MXBOOL MXAPI MxVolAddDirectRecFileSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                const mxAddObjectW* pObject, const mxObjectInfo* pInfo) {
    return AddBody<mxAddObjectW, mxAddObjectShortW, MXWCHAR>(hWnd, pStatus, hVol, pObject, pInfo,
                                                             GetApiNameW(API_MxVolAddDirectRecFileSub),
                                                             "mxAddObjectW::StructLength", "mxAddObjectW::Action");
}
