// The volume exports: creating and destroying volume handles, adding, deleting,
// renaming and querying objects, and the write, mount and space requests. Each
// export runs the call frame, checks its records and texts, converts the texts
// to the forms the volume takes (volume paths UTF-16, host paths 8-bit: as
// given by an ANSI export, UTF-8 with the mark from a wide one) and calls one
// operation of the volume API object.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/dev_handle.h"
#include "api/disc_info.h"
#include "api/vol_api.h"
#include "api/vol_options.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/checksum.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "device/phys_dev.h"
#include "engine/volume.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/host_walk.h"
#include "volume/mx_volume.h"

// Carries a C call through four steps: enter the frame, check the caller's records, convert its
// texts, and make one call on the MxVolAPI object of the handle. The ANSI and wide exports are
// thin wrappers over bodies templated on the character type, and most bodies run inside OnVolume,
// which skips them when entry fails. Small holders (HostPath, VolumeText, AddTexts) keep converted
// texts alive until that call returns. The frame's lock record spans the whole call, and recording
// calls add the mounted drive to what is held. Creation and destruction keep the count of open
// handles in step.
static_assert(sizeof(MXWCHAR) == sizeof(char16_t), "wide texts are UTF-16 units");
#if defined(_WIN32) && !defined(_WIN64)
// CheckAddObjectRecord tells the two forms apart by these sizes alone. With 4-byte pointers the
// long form is six fields of 4 bytes, 24 in all, and the short form lacks Name, which gives 20.
// Padding or a new field would make the length test refuse records from existing applications.
static_assert(sizeof(mxAddObject) == 24 && sizeof(mxAddObjectShort) == 20, "mxAddObject forms");
static_assert(sizeof(mxAddObjectW) == 24 && sizeof(mxAddObjectShortW) == 20, "mxAddObjectW forms");
#endif

namespace {

// The wide record is 1280 bytes longer than the ANSI one (68116 - 66836). That is one more byte
// for each of the 1024 folder and 256 base-name characters that JoinTrackPrefix scans, while the
// packed descriptor stays the same size in both.
constexpr uint32_t kCopyDescSize = 66836;
constexpr uint32_t kCopyDescWSize = 68116;
constexpr uint32_t kCopyParamSize = 408;
constexpr uint32_t kPackedDescSize = 65536;

// ---- small helpers ------------------------------------------------------------------------
MxVolHandle* RecordOf(MXVOLHANDLE handle) {
    // The handle is the address of its record, so this cast checks nothing. Call it after
    // EnterVolumeCall has succeeded for the same handle, as the callers here do.
    return reinterpret_cast<MxVolHandle*>(handle);
}

// A view and not a copy: the result lives as long as the caller's text. It relies on the size
// assertion at the top of the file.
const char16_t* U16(const MXWCHAR* text) {
    return reinterpret_cast<const char16_t*>(text);
}

// Reports the field and yields the code in one expression, so that a check can end in a single
// return statement.
[[nodiscard]] ResultCode BadValue(const char* field) {
    ReportBadValue(field);
    return kBadParameter;
}

// True means the text is refused. The two overloads let the templated bodies write one check and
// have the pointer type choose the ANSI or the wide test.
bool BadText(const char* text, size_t maxLength) {
    return ResIsBadStringPtrOrLen(text, maxLength) != 0;
}

bool BadText(const MXWCHAR* text, size_t maxLength) {
    return ResIsBadStringPtrOrLenW(U16(text), maxLength) != 0;
}

// The length is the first field of the records checked here. The caller must have probed the first
// 4 bytes before this reads them. The copy through memcpy makes no assumption about the record's
// type or alignment.
uint32_t StructLengthOf(const void* record) {
    uint32_t length = 0;
    memcpy(&length, record, sizeof length);
    return length;
}

// A host path as the volume takes it: an ANSI export's text as given, a wide
// export's as UTF-8 with the mark (409 with a message naming the field when it
// holds a surrogate outside a pair or does not fit 1024 bytes).
struct HostPath {
    // Nothing is copied: path points at the caller's own text, which must outlive this object. A
    // null text gives a null path and success.
    [[nodiscard]] ResultCode Take(const char* text, const char*) {
        path = text;
        return kSuccess;
    }
    // On success path points into this object's own buffer, so a copied or moved HostPath would
    // still refer to the buffer of the original. Take the text in the object that is used for the
    // call.
    [[nodiscard]] ResultCode Take(const MXWCHAR* text, const char* field) {
        // Cleared first, so that a null text and a failed conversion both leave path null and not
        // at an earlier text.
        path = nullptr;
        if (text == nullptr)
            return kSuccess;
        // Whatever code the conversion fails with, the caller gets kBadFileName; the message
        // carries the detail.
        if (WideToHostName(U16(text), buffer, sizeof buffer) != kSuccess) {
            char rule[160];
            snprintf(rule, sizeof rule, "(%s) is no UTF-16 text or does not fit 1024 bytes as UTF-8", field);
            ReportRefusedW(U16(text), rule);
            return kBadFileName;
        }
        path = buffer;
        return kSuccess;
    }
    const char* path = nullptr;
    char buffer[kHostPathSize] = {};
};

// A path or name of the volume in UTF-16: an ANSI export's widened with the
// ANSI code page into `Units` units, a wide export's as given. An ANSI text
// that does not convert names nothing a volume can hold: 505 with a message
// naming the field.
template <size_t Units>
struct VolumeText {
    // Units is the capacity handed to the conversion, and text is set only once the conversion has
    // succeeded. A null source is an absent text: text stays null and the result is success, so
    // callers decide themselves whether absence is allowed.
    [[nodiscard]] ResultCode Take(const char* source, const char* field) {
        text = nullptr;
        if (source == nullptr)
            return kSuccess;
        ResultCode rc = mx_mbtwc(source, buffer, Units);
        // The converter's file-name error is renamed because this text names an object of the
        // volume and not a host file. Other failures of the converter pass through with their own
        // code and without this message.
        if (rc == kBadFileName) {
            ReportBadTextA(field, source, "cannot be converted from the ANSI code page");
            rc = kBadIdentifier;
        }
        if (rc == kSuccess)
            text = buffer;
        return rc;
    }
    // The wide text is already in the volume's form, so buffer stays unused and text refers to the
    // source itself. The source must therefore live until the volume call has returned, and its
    // length must have been checked before.
    [[nodiscard]] ResultCode Take(const MXWCHAR* source, const char*) {
        text = U16(source);
        return kSuccess;
    }
    const char16_t* text = nullptr;
    char16_t buffer[Units] = {};
};

// The field name of a text of the ANSI or the wide record.
template <typename Char>
const char* AddField(const char* ansi, const char* wide) {
    // The choice rests on the size of the character: 1 byte selects the ANSI name, the 2-byte
    // MXWCHAR the wide one.
    return sizeof(Char) == 1 ? ansi : wide;
}

// Runs an export on a volume handle: the body gets the checked window (the call
// context) and the handle's record, with its mutex held.
template <typename Body>
MXBOOL OnVolume(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* name, Body body) {
    // EnterVolumeCall gets the addresses of hWnd and pStatus and may replace both, so the body and
    // ApiExit must use the variables as they stand after it. ApiExit runs with the same lock
    // record whether the entry failed, the body failed or both succeeded; returning around it
    // would skip the end of the frame.
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess)
        rc = body(static_cast<void*>(hWnd), RecordOf(hVol), &locks);
    return ApiExit(pStatus, rc, &locks);
}

// The drive handle whose device the volume has mounted, null when none: only
// drive handles mount devices through the exports.
MxDevHandle* MountedDevHandle(MxVolHandle* record) {
    // Goes from the record to its volume and from there to the owner of the mounted device. The
    // cast holds only as long as the owner is an MxDevHandle, which is what MxVolMountDev passes
    // as the last argument of MountDev.
    const MxVolume* volume = record->api()->volume;
    if (volume == nullptr || volume->mountedDeviceMounts == nullptr)
        return nullptr;
    return static_cast<MxDevHandle*>(volume->mountedDeviceMounts->Owner());
}

// Recording drives the mounted device: its drive handle is held too, so that
// drive requests from other threads wait until the recording ends.
[[nodiscard]] ResultCode LockRecordingDevice(void** window, ApiLockRecord* locks, MxVolHandle* record) {
    // No mounted drive counts as success here, and the operation that follows decides what that
    // means for it. The window is passed by address and can change, so callers hand in the address
    // of their ctx and use ctx again only after this returns.
    MxDevHandle* drive = MountedDevHandle(record);
    if (drive == nullptr)
        return kSuccess;
    return LockMountedDevHandle(window, locks, drive);
}

// ---- the adding request -----------------------------------------------------------------------
template <typename Char>
struct AddRequest {
    // The three text pointers are borrowed from the application's record and are valid for the
    // length of the call. Null means absent; name is null whenever the short form was given.
    const Char* source;
    const Char* destination;
    const Char* name;
    uint32_t action;
    uint32_t reserved;
};

// Reduces the long and the short form to one AddRequest. The order matters: the first 4 bytes are
// probed, the length picks the form, the whole form is probed, and only then is it copied and its
// texts examined. With 4-byte pointers, length 24 reads the long form, 20 the short one, and 22 is
// refused with lengthField in the message.
template <typename Long, typename Short, typename Char>
ResultCode CheckAddObjectRecord(const void* record, AddRequest<Char>* out, bool sourceRequired,
                                const char* lengthField, const char* actionField) {
    // Done before the first return, so that a refused record leaves null texts and zero numbers in
    // the request.
    memset(out, 0, sizeof *out);
    if (record == nullptr || ResIsBadReadPtr(record, 4) != 0)
        return kBadPointer;
    const uint32_t length = StructLengthOf(record);
    if (length == sizeof(Short)) {
        if (ResIsBadReadPtr(record, sizeof(Short)) != 0)
            return kBadPointer;
        // The form is copied once and the copy is used from here on, so the values that are
        // checked are the values the volume call receives.
        Short form;
        memcpy(&form, record, sizeof form);
        *out = {form.Source, form.Destination, nullptr, form.Action, form.Reserved};
        if (out->source == nullptr)   // the short form always needs its source
            return kBadPointer;
    } else if (length == sizeof(Long)) {
        if (ResIsBadReadPtr(record, sizeof(Long)) != 0)
            return kBadPointer;
        Long form;
        memcpy(&form, record, sizeof form);
        *out = {form.Source, form.Destination, form.Name, form.Action, form.Reserved};
        // Adding files and folders needs a source in the long form too. Creating a folder or
        // adding a session passes sourceRequired as false and applies its own rule afterwards.
        if (sourceRequired && out->source == nullptr)
            return kBadPointer;
    } else {
        return BadValue(lengthField);
    }
    // Absent texts are skipped, since the source rule above has settled which absence is an error.
    // Source and destination are checked against 1024, the name against 256.
    if ((out->source != nullptr && BadText(out->source, 1024)) ||
        (out->destination != nullptr && BadText(out->destination, 1024)) ||
        (out->name != nullptr && BadText(out->name, 256)))
        return kBadPointer;
    // Actions 0, 1 and 2 pass; 3 and above are refused with the field named.
    if (out->action > 2)
        return BadValue(actionField);
    // A reserved value other than 0 is refused without a message, unlike the length and the
    // action. After this check, the reserved value handed to the volume calls is 0.
    if (out->reserved != 0)
        return kBadParameter;
    return kSuccess;
}

// Binds the ANSI pair of record forms to the field names used in its messages; CheckAddObjectW
// does the same for the wide pair.
[[nodiscard]] ResultCode CheckAddObject(const mxAddObject* record, AddRequest<char>* out, bool sourceRequired) {
    return CheckAddObjectRecord<mxAddObject, mxAddObjectShort>(record, out, sourceRequired,
                                                               "mxAddObject::StructLength", "mxAddObject::Action");
}

[[nodiscard]] ResultCode CheckAddObjectW(const mxAddObjectW* record, AddRequest<MXWCHAR>* out, bool sourceRequired) {
    return CheckAddObjectRecord<mxAddObjectW, mxAddObjectShortW>(record, out, sourceRequired,
                                                                 "mxAddObjectW::StructLength", "mxAddObjectW::Action");
}

// Two overloads of one name, so that a body templated on the record type reaches the matching
// check without naming it.
[[nodiscard]] ResultCode CheckAdd(const mxAddObject* record, AddRequest<char>* out, bool sourceRequired) {
    return CheckAddObject(record, out, sourceRequired);
}

[[nodiscard]] ResultCode CheckAdd(const mxAddObjectW* record, AddRequest<MXWCHAR>* out, bool sourceRequired) {
    return CheckAddObjectW(record, out, sourceRequired);
}

// The texts of a checked request in the volume's forms; an absent destination
// is the root.
template <typename Char>
struct AddTexts {
    // Converts destination, name and source in that order and stops at the first failure, so one
    // message names one field. With withSource false the source is left alone and its path stays
    // null.
    [[nodiscard]] ResultCode Take(const AddRequest<Char>& request, bool withSource) {
        // Static because the wide VolumeText keeps a pointer to what it is given. An array on the
        // stack would be gone when Take returns, while destination.text is read later by the
        // volume call.
        static const Char kEmpty[1] = {0};
        ResultCode rc = destination.Take(request.destination != nullptr ? request.destination : kEmpty,
                                         AddField<Char>("mxAddObject::Destination", "mxAddObjectW::Destination"));
        if (rc == kSuccess)
            rc = name.Take(request.name, AddField<Char>("mxAddObject::Name", "mxAddObjectW::Name"));
        if (rc == kSuccess && withSource)
            rc = source.Take(request.source, AddField<Char>("mxAddObject::Source", "mxAddObjectW::Source"));
        return rc;
    }
    // Who owns the characters depends on the form. For an ANSI request the source points at the
    // application's text, and destination and name lie in the buffers here; for a wide request it
    // is the other way round. This object and the application's texts must both last until the
    // volume call returns.
    HostPath source;
    VolumeText<kVolumePathChars> destination;
    VolumeText<kObjectNameChars> name;
};

// The four kinds reach two operations: FILE and COMPOUND call AddFileSub with a last argument of 0
// or 1, and DIR and DIR_CONTENTS call AddDirSub with a contents flag of 0 or 1.
enum class AddKind { FILE, COMPOUND, DIR, DIR_CONTENTS };

// Shared by the eight exports that add files and folders. The source is required in both record
// forms, and the kind chosen by the export decides the operation and its flag.
template <typename Record, typename Char>
MXBOOL AddObjectBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Record* pObject, const char* apiName,
                     AddKind kind) {
    // The lambda has no declared return type, so its return statements must agree on one. That is
    // why the numeric codes in these bodies are spelled ResultCode{4} and not as a bare 4.
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        AddRequest<Char> request;
        ResultCode rc = CheckAdd(pObject, &request, true);
        if (rc != kSuccess)
            return rc;
        // A request for the contents of a folder must leave Name null. A name is refused here,
        // before the texts are converted, and is not silently dropped.
        if (kind == AddKind::DIR_CONTENTS && request.name != nullptr)
            return ResultCode{4};
        AddTexts<Char> texts;
        rc = texts.Take(request, true);
        if (rc != kSuccess)
            return rc;
        MxVolAPI* api = record->api();
        // The default label shares the folder branch, so each path through the switch returns a
        // code.
        switch (kind) {
        case AddKind::FILE:
        case AddKind::COMPOUND:
            return api->AddFileSub(ctx, texts.source.path, texts.destination.text, texts.name.text, request.action,
                                   request.reserved, kind == AddKind::COMPOUND ? 1 : 0);
        case AddKind::DIR:
        case AddKind::DIR_CONTENTS:
        default:
            return api->AddDirSub(ctx, texts.source.path, texts.destination.text, texts.name.text,
                                  kind == AddKind::DIR_CONTENTS ? 1 : 0, request.action, request.reserved);
        }
    });
}

// The record is the one used for adding, but Source has another meaning here: it is a name inside
// the volume and not a host path. The short form has no Name and so gives the new folder's name in
// Source.
template <typename Record, typename Char>
MXBOOL CreateDirBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Record* pObject, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        AddRequest<Char> request;
        ResultCode rc = CheckAdd(pObject, &request, false);
        if (rc != kSuccess)
            return rc;
        // Source and Name are two places for the same name, so a record that fills both is refused
        // with 4. With neither, the name passed on is the empty text and CreateDirSub decides
        // about it.
        if (request.source != nullptr && request.name != nullptr)
            return ResultCode{4};
        // The new folder's name is the source when given, else the name.
        static const Char kEmpty[1] = {0};
        // Moving the source into name sends it through the volume conversion and not the host path
        // one. Source \"Docs\" with Destination \"Data\" calls CreateDirSub with the name Docs and
        // the destination Data. An ANSI source was checked against 1024 as a path, and must now
        // also fit the kObjectNameChars units of the name buffer.
        request.name = request.source != nullptr ? request.source : request.name != nullptr ? request.name : kEmpty;
        AddTexts<Char> texts;
        // False because the source has already been taken as the name; converting it again as a
        // host path would be work for nothing.
        rc = texts.Take(request, false);
        if (rc != kSuccess)
            return rc;
        return record->api()->CreateDirSub(ctx, texts.name.text, texts.destination.text, request.action,
                                           request.reserved);
    });
}

// Of the record only the action and the reserved field carry a value to the volume, next to the
// separate value argument. A short-form record cannot succeed: without a source the record check
// refuses it, and with one the test on the texts below does.
template <typename Record, typename Char>
MXBOOL AddSessionBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t value, const Record* pObject,
                      const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        AddRequest<Char> request;
        const ResultCode rc = CheckAdd(pObject, &request, false);
        if (rc != kSuccess)
            return rc;
        // The session call is given empty texts, so a text from the application would be lost. It
        // is refused with 4 instead.
        if (request.source != nullptr || request.destination != nullptr || request.name != nullptr)
            return ResultCode{4};
        return record->api()->AddSessionSub(ctx, value, u"", u"", request.action, request.reserved);
    });
}

// There is no record here, so both texts are checked directly and the messages use plain phrases
// for field names. The first text is a path in the volume and becomes UTF-16; the second is a host
// file and becomes 8-bit.
template <typename Char>
MXBOOL AppendBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* volumePath, const Char* source,
                  const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        if (BadText(volumePath, 1024) || BadText(source, 1024))
            return ResultCode{3};
        VolumeText<kVolumePathChars> path;
        HostPath host;
        ResultCode rc = path.Take(volumePath, "the path of the compound file");
        if (rc == kSuccess)
            rc = host.Take(source, "the source file");
        if (rc != kSuccess)
            return rc;
        return record->api()->AppendCompoundFile(ctx, path.text, host.path);
    });
}

// One body for files and folders: the export supplies the object kind, and DeleteFileDir receives
// it unchanged together with the path.
template <typename Char>
MXBOOL DeleteBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* path, uint32_t kind,
                  const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        if (BadText(path, 1024))
            return ResultCode{3};
        VolumeText<kVolumePathChars> text;
        const ResultCode rc = text.Take(path, "the path");
        if (rc != kSuccess)
            return rc;
        return record->api()->DeleteFileDir(ctx, text.text, kind);
    });
}

// Both paths are checked before either is converted. Each has a buffer of its own because
// RenameFileDir needs the two texts at the same time.
template <typename Char>
MXBOOL RenameBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* oldPath, const Char* newPath,
                  uint32_t kind, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        if (BadText(oldPath, 1024) || BadText(newPath, 1024))
            return ResultCode{3};
        VolumeText<kVolumePathChars> from;
        VolumeText<kVolumePathChars> to;
        ResultCode rc = from.Take(oldPath, "the old path");
        if (rc == kSuccess)
            rc = to.Take(newPath, "the new path");
        if (rc != kSuccess)
            return rc;
        return record->api()->RenameFileDir(ctx, from.text, to.text, kind);
    });
}

// Written out without OnVolume, because that helper skips its body when the entry fails, and the
// caller's record has to be cleared in that case too.
template <typename Char>
MXBOOL GetObjectInfoBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* path, mxObjectInfo* pInfo,
                         const char* apiName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    // The record is examined (and cleared) even when the frame failed.
    if (pInfo != nullptr) {
        // The result for the record is kept apart so that an error of the frame wins. With a bad
        // handle and a bad record the caller gets the handle's code, and the record's code is used
        // only when the entry succeeded.
        ResultCode recordRc = kSuccess;
        // The probes ask for write access, since the record is filled in. As with input records, 4
        // bytes are probed first, then the length is compared, then the rest is probed.
        if (ResIsBadWritePtr(pInfo, 4, 0) != 0)
            recordRc = kBadPointer;
        else if (StructLengthOf(pInfo) != sizeof(mxObjectInfo))
            recordRc = BadValue("mxObjectInfo::StructLength");
        else if (ResIsBadWritePtr(pInfo, sizeof *pInfo, 0) != 0)
            recordRc = kBadPointer;
        if (recordRc == kSuccess) {
            ResClearStructLen(pInfo, 4);
            // Set after the clearing, which would otherwise wipe them, and before the lookup. If
            // the call fails later, the application finds all-ones times and sector 0xFFFFFFFF,
            // not zeros that could pass for a real date or a real sector 0.
            pInfo->CreationTime = pInfo->LastAccessTime = pInfo->LastWriteTime = ~uint64_t{0};
            pInfo->StartSector = 0xFFFFFFFFu;
        }
        if (rc == kSuccess)
            rc = recordRc;
    }
    // The path is examined after the record, so a bad path still leaves a cleared record behind.
    if (rc == kSuccess && BadText(path, 1024))
        rc = kBadPointer;
    VolumeText<kVolumePathChars> text;
    if (rc == kSuccess)
        rc = text.Take(path, "the path");
    // A null pInfo has not been an error up to this point and goes on to GetObjectInfo as null.
    // OBJECT_KIND_ANY is passed because this export, unlike delete and rename, has no separate
    // file and folder versions.
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->GetObjectInfo(hWnd, text.text, pInfo, OBJECT_KIND_ANY);
    return ApiExit(pStatus, rc, &locks);
}

// ---- creating volume handles ------------------------------------------------------------------
[[nodiscard]] ResultCode CreateVolFromOptions(void* ctx, const mxVolOptionsW* options, const char* tmpPath, uint32_t logging,
                                MxVolHandle** handle) {
    *handle = nullptr;
    // Tested on the widened options, so that one check serves both exports; kMaxVolumeType itself
    // is accepted. The caller's handle is already null here, so an early return gives it no stale
    // value.
    if (options->Format > kMaxVolumeType)
        return BadValue("mxVolOptions::Format");
    // Done before the record is made, so a failure here has nothing to undo.
    ResultCode rc = BuildApiDevList(ctx);
    if (rc != kSuccess)
        return rc;
    MxVolHandle* record = nullptr;
    rc = CreateVolHandle(logging, &record);
    if (rc == kSuccess)
        rc = record->api()->CreateFromOptions(ctx, options, tmpPath);
    // One clean-up for two failures: the record could not be made, or it was made and its volume
    // could not. The caller's handle is still null and the open count has not been raised.
    if (rc != kSuccess) {
        DestroyVolHandle(record);
        return rc;
    }
    // Counted only when the handle is complete and about to be given out. MxVolDestroy counts it
    // down again, so counting earlier would leave the count too high after a failed creation.
    CountOpenHandle();
    *handle = record;
    return kSuccess;
}

// Widens the options and passes the temporary folder on as given. There is no volume handle yet,
// so the frame is entered through ApiEnter and not EnterVolumeCall. The result is null on failure,
// with the reason in the status.
MXVOLHANDLE CreateFromOptionsA(MXHWND hWnd, uint32_t* pStatus, const mxVolOptions* pOptions, const char* TmpPath,
                               uint32_t Logging) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolCreateFromOptions));
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, true);
    MxVolHandle* handle = nullptr;
    mxVolOptionsW wide;
    // Zeroed before it is used, so that fields which a shorter accepted record does not have read
    // as zero and not as stack contents.
    memset(&wide, 0, sizeof wide);
    if (rc == kSuccess && (pOptions == nullptr || ResIsBadReadPtr(pOptions, 4) != 0))
        rc = kBadPointer;
    if (rc == kSuccess) {
        // The length in the record decides how many bytes are probed and converted, so it must be
        // one of the accepted lengths before it is used as a size. A null TmpPath is allowed and
        // means that no folder was given.
        const uint32_t length = StructLengthOf(pOptions);
        if (!IsAcceptedVolOptionsLength(length))
            rc = BadValue("mxVolOptions::StructLength");
        else if (ResIsBadReadPtr(pOptions, length) != 0)
            rc = kBadPointer;
        else if (TmpPath != nullptr && BadText(TmpPath, 260))
            rc = kBadPointer;
        else
            rc = VolOptionsToWide(pOptions, length, &wide);
    }
    if (rc == kSuccess)
        rc = CreateVolFromOptions(hWnd, &wide, TmpPath, Logging, &handle);
    // The return value of ApiExit is not needed: a null handle tells the application that the call
    // failed.
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXVOLHANDLE>(handle);
}

// The options are in wide form already and are just copied, after the same checks as in
// CreateFromOptionsA. The work here is the temporary folder, which CreateVolFromOptions takes as
// 8-bit text.
MXVOLHANDLE CreateFromOptionsW(MXHWND hWnd, uint32_t* pStatus, const mxVolOptionsW* pOptions,
                               const MXWCHAR* TmpPath, uint32_t Logging) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiNameW(API_MxVolCreateFromOptions));
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, true);
    MxVolHandle* handle = nullptr;
    mxVolOptionsW wide;
    memset(&wide, 0, sizeof wide);
    char folder[260] = {};
    if (rc == kSuccess && (pOptions == nullptr || ResIsBadReadPtr(pOptions, 4) != 0))
        rc = kBadPointer;
    if (rc == kSuccess) {
        const uint32_t length = StructLengthOf(pOptions);
        if (!IsAcceptedVolOptionsWLength(length))
            rc = BadValue("mxVolOptionsW::StructLength");
        else if (ResIsBadReadPtr(pOptions, length) != 0)
            rc = kBadPointer;
        else if (TmpPath != nullptr && BadText(TmpPath, 260))
            rc = kBadPointer;
        else
            memcpy(&wide, pOptions, length);   // a 360-byte record ends with four zero bytes
    }
    // This folder is converted to the ANSI code page and not to UTF-8 as the host paths are, so it
    // matches the text that MxVolCreateFromOptions hands over. A name outside the code page fails
    // the creation.
    if (rc == kSuccess && TmpPath != nullptr) {
        rc = mx_wctmb(U16(TmpPath), folder, sizeof folder);
        if (rc != kSuccess)
            ReportRefusedW(U16(TmpPath), "(the folder of temporary files) does not convert to the ANSI code page "
                                         "or does not fit it");
    }
    // With no folder given, null is passed and not the empty buffer, so that an absent folder
    // looks the same from both exports.
    if (rc == kSuccess)
        rc = CreateVolFromOptions(hWnd, &wide, TmpPath != nullptr ? folder : nullptr, Logging, &handle);
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXVOLHANDLE>(handle);
}

// The options are checked first and copied into a block of their own; the file name follows. The
// drive is not locked here, as the target is an image file and not the mounted device.
template <typename Char>
MXBOOL WriteToImageBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Char* ImagePath,
                        const mxImageOptions* pOptions, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord*) {
        uint8_t options[kImageOptionsSize];
        ResultCode rc = CheckImageOptions(pOptions, options);
        if (rc != kSuccess)
            return rc;
        if (BadText(ImagePath, 1024))
            return ResultCode{3};
        // Read only after the text check has passed. An empty name would convert without trouble,
        // so it has to be refused here with the file-name code.
        if (ImagePath[0] == 0)
            return ResultCode{409};
        HostPath path;
        rc = path.Take(ImagePath, "the image file name");
        if (rc != kSuccess)
            return rc;
        return record->api()->WriteToImage(ctx, path.path, options);
    });
}

// The folder and base name of a copy descriptor joined into the prefix of the
// track files, with the host separator between them.
template <typename Char>
ResultCode JoinTrackPrefix(const Char* folder, const Char* base, Char* out) {
    // out must hold 1024 characters. Both scans are bounded by the size of the field and not by a
    // terminator, because a field filled to its end has none.
    size_t folderLength = 0;
    while (folderLength < 1024 && folder[folderLength] != 0)
        ++folderLength;
    size_t baseLength = 0;
    while (baseLength < 256 && base[baseLength] != 0)
        ++baseLength;
    // Reaching the bound means that no terminator was found, so the longest accepted folder has
    // 1023 characters and the longest base name 255.
    if (folderLength == 1024 || baseLength == 256)
        return kBadParameter;
    // Folder and base name together may have 1016 characters: 1000 + 16 + 8 is 1024 and passes,
    // 1000 + 17 + 8 is refused. A separator and the terminator bring the result to 1018 at most,
    // so the writes below stay inside out.
    if (folderLength + baseLength + 8 > 1024)
        return kBadFileName;
    size_t at = 0;
    for (size_t i = 0; i < folderLength; ++i)
        out[at++] = folder[i];
    // The separator is added only between two parts that lack one. Folder out and base disc give
    // out, separator, disc; a folder that already ends in the separator gets no second one, and an
    // empty folder leaves the base name alone.
    if (folderLength != 0 && folder[folderLength - 1] != static_cast<Char>(HostSeparator()))
        out[at++] = static_cast<Char>(HostSeparator());
    for (size_t i = 0; i < baseLength; ++i)
        out[at++] = base[i];
    out[at] = 0;
    return kSuccess;
}

// Works through the record, the file prefix, the unpacked descriptor and the drive, in that order,
// before it writes. The expected size comes from the export as a constant, and StructLength must
// match it exactly.
template <typename Desc, typename Char>
MXBOOL WriteTracksBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const Desc* pCopyDesc, uint32_t size,
                       const char* lengthField, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolHandle* record, ApiLockRecord* locks) {
        if (pCopyDesc == nullptr || ResIsBadReadPtr(pCopyDesc, 4) != 0)
            return ResultCode{3};
        if (StructLengthOf(pCopyDesc) != size)
            return BadValue(lengthField);
        if (ResIsBadReadPtr(pCopyDesc, size) != 0)
            return ResultCode{3};
        // For an ANSI record the HostPath below points straight into this array, so it must stay
        // alive until WriteTracksToDisc has returned.
        Char joined[1024];
        ResultCode rc = JoinTrackPrefix<Char>(pCopyDesc->Folder, pCopyDesc->BaseName, joined);
        if (rc != kSuccess)
            return rc;
        HostPath prefix;
        rc = prefix.Take(static_cast<const Char*>(joined), "the track files");
        if (rc != kSuccess)
            return rc;
        // Unpacked into memory of its own, which this function owns. From here on, each way out
        // has to free it.
        void* descriptor = ObjectAlloc(kCopyDescriptorSize);
        if (descriptor == nullptr)
            return ResultCode{6};
        // A descriptor that does not unpack was made by no reading of a disc.
        if (!mx_cpy_import_desc(pCopyDesc->Descriptor, kPackedDescSize, descriptor)) {
            ObjectFree(descriptor);
            return ResultCode{kBadParameter};
        }
        // The drive is locked last, after the record has been checked and unpacked, so a refused
        // record does not touch the drive handle. The code falls through to the free below whether
        // or not the lock was had.
        rc = LockRecordingDevice(&ctx, locks, record);
        if (rc == kSuccess)
            rc = record->api()->WriteTracksToDisc(ctx, prefix.path, descriptor);
        ObjectFree(descriptor);
        return rc;
    });
}

// A disc copied from a source drive: the source is opened in the copy library
// for this call unless a track-reading session is open on its handle.
[[nodiscard]] ResultCode WriteDiscToDiscBody(void* ctx, MxVolHandle* record, MxDevHandle* source, const mxCopyParam* param) {
    // Each stage runs only if rc is still good, and the clean-up at the end serves success and
    // failure alike. This early return is possible because nothing has been opened or allocated
    // yet.
    MxVolume* volume = record->api()->volume;
    if (volume == nullptr)
        return kBadHandle;
    // The recording target's handle is held in a lock record of its own: the
    // call's record already holds the source drive.
    ApiLockRecord target;
    ResultCode rc = kSuccess;
    MxDevHandle* drive = MountedDevHandle(record);
    // When the source drive is also the mounted one, the frame already holds it, so it is not
    // locked a second time.
    if (drive != nullptr && drive != source)
        rc = LockMountedDevHandle(&ctx, &target, drive);
    DevBase* device = source->device();
    bool opened = false;
    if (rc == kSuccess) {
        uint32_t code;
        // A nesting of 0 means that no reading session is open, so the device is opened with a
        // block built from the handle's read options. Otherwise CopyOpen gets null in place of a
        // block, and the session stays open for its owner after this call.
        if (source->readNesting == 0) {
            uint32_t block[16] = {};
            block[0] = block[2] = block[4] = block[7] = source->readOptions.firstFlag;
            block[5] = block[6] = 1;
            code = device->CopyOpen(ctx, block);
            // Set only when this call opened the device and the open succeeded; the close at the
            // end depends on it. Setting it in the other branch would close the application's
            // session.
            opened = code == 0;
        } else {
            code = device->CopyOpen(ctx, nullptr);
        }
        // Both branches give a code of the copy library, which has to be translated before it can
        // be compared or returned as a ResultCode.
        rc = MapCopyError(code);
    }
    uint8_t* descriptor = nullptr;
    if (rc == kSuccess) {
        descriptor = static_cast<uint8_t*>(ObjectAlloc(kCopyDescriptorSize));
        if (descriptor == nullptr)
            rc = kOutOfMemory;
    }
    // Fills the descriptor from the source disc. The device must be open by now, which is why the
    // open comes before it.
    if (rc == kSuccess)
        rc = GatherDiscDescription(ctx, device, descriptor);
    if (rc == kSuccess) {
        uint8_t block[kCopyParamsSize];
        // The order counts: the device fills in its defaults, then the first 400 bytes are zeroed.
        // From offset 400 the defaults remain, except for the words written below. Zeroing first
        // would leave the defaults in the front part.
        DevInitCopyParams(device, block);
        memset(block, 0, 400);
        const uint32_t first = source->readOptions.firstFlag;
        const uint32_t second = source->readOptions.secondFlag;
        uint32_t word444;
        memcpy(&word444, block + 444, 4);
        // Replaces the low 16 bits and keeps the high 16 as the device set them. With 0xABCD1234
        // in the block and options of 0x01 and 0x02, the result is 0xABCD0201.
        word444 = (word444 & 0xFFFF0000u) | source->readOptions.options[0] |
                  (uint32_t{source->readOptions.options[1]} << 8);
        // The block is a byte array, so the words go in with memcpy at their offsets. Offsets 412,
        // 440 and 444 take the read options of the source handle, and 404 takes CopyOption of the
        // application's record.
        memcpy(block + 412, &first, 4);
        memcpy(block + 440, &second, 4);
        memcpy(block + 444, &word444, 4);
        memcpy(block + 404, &param->CopyOption, 4);
        rc = record->api()->WriteDiscToDisc(ctx, device, descriptor, block);
    }
    // Reached after failures too, so a device opened above is closed even when the description or
    // the recording failed.
    if (opened)
        device->CopyClose(ctx);
    // The pointer is still null when an earlier stage failed or the allocation did not succeed.
    ObjectFree(descriptor);
    return rc;
}

}  // namespace

// ---- the exports ----------------------------------------------------------------------------

extern "C" {

// This export and its wide twin differ in how they bring options and folder into the common form;
// both end in CreateVolFromOptions.
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromOptions(MXHWND hWnd, uint32_t* pStatus, const mxVolOptions* pOptions,
                                                  const char* TmpPath, uint32_t Logging) {
    return CreateFromOptionsA(hWnd, pStatus, pOptions, TmpPath, Logging);
}

MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromOptionsW(MXHWND hWnd, uint32_t* pStatus, const mxVolOptionsW* pOptions,
                                                   const MXWCHAR* TmpPath, uint32_t Logging) {
    return CreateFromOptionsW(hWnd, pStatus, pOptions, TmpPath, Logging);
}

// The same as MxVolCreateFromOptions with no temporary folder and a logging value of 0. The call
// context carries the name of MxVolCreateFromOptions, so messages are given under that name.
MXEXPORT MXVOLHANDLE MXAPI MxVolCreate(MXHWND hWnd, uint32_t* pStatus, const mxVolOptions* pOptions) {
    return CreateFromOptionsA(hWnd, pStatus, pOptions, nullptr, 0);
}

MXEXPORT MXVOLHANDLE MXAPI MxVolCreateW(MXHWND hWnd, uint32_t* pStatus, const mxVolOptionsW* pOptions) {
    return CreateFromOptionsW(hWnd, pStatus, pOptions, nullptr, 0);
}

// The one caller here that passes true as the last argument of EnterVolumeCall. CloseVolHandle
// gets the lock record because the call has entered on the very handle it is closing. The record
// must not be used after that; ApiExit works from locks alone.
MXEXPORT MXBOOL MXAPI MxVolDestroy(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolDestroy));
    const ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, true);
    if (rc == kSuccess) {
        CloseVolHandle(RecordOf(hVol), &locks);
        CountClosedHandle();
    }
    return ApiExit(pStatus, rc, &locks);
}

// The export fixes the record type, the character type, the name for messages and the kind; the
// wide twin uses the same API number with GetApiNameW. The exports below follow this pattern.
MXEXPORT MXBOOL MXAPI MxVolAddFileSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const mxAddObject* pObject) {
    return AddObjectBody<mxAddObject, char>(hWnd, pStatus, hVol, pObject, GetApiName(API_MxVolAddFileSub),
                                            AddKind::FILE);
}

MXEXPORT MXBOOL MXAPI MxVolAddFileSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                       const mxAddObjectW* pObject) {
    return AddObjectBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, pObject, GetApiNameW(API_MxVolAddFileSub),
                                                AddKind::FILE);
}

MXEXPORT MXBOOL MXAPI MxVolAddCompoundFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                           const mxAddObject* pObject) {
    return AddObjectBody<mxAddObject, char>(hWnd, pStatus, hVol, pObject, GetApiName(API_MxVolAddCompoundFile),
                                            AddKind::COMPOUND);
}

MXEXPORT MXBOOL MXAPI MxVolAddCompoundFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                            const mxAddObjectW* pObject) {
    return AddObjectBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, pObject,
                                                GetApiNameW(API_MxVolAddCompoundFile), AddKind::COMPOUND);
}

MXEXPORT MXBOOL MXAPI MxVolAddDirSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const mxAddObject* pObject) {
    return AddObjectBody<mxAddObject, char>(hWnd, pStatus, hVol, pObject, GetApiName(API_MxVolAddDirSub),
                                            AddKind::DIR);
}

MXEXPORT MXBOOL MXAPI MxVolAddDirSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const mxAddObjectW* pObject) {
    return AddObjectBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, pObject, GetApiNameW(API_MxVolAddDirSub),
                                                AddKind::DIR);
}

// Name must be null here, so both the short form and a long form without a name are accepted.
MXEXPORT MXBOOL MXAPI MxVolAddDirContentsSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                             const mxAddObject* pObject) {
    return AddObjectBody<mxAddObject, char>(hWnd, pStatus, hVol, pObject, GetApiName(API_MxVolAddDirContentsSub),
                                            AddKind::DIR_CONTENTS);
}

MXEXPORT MXBOOL MXAPI MxVolAddDirContentsSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                              const mxAddObjectW* pObject) {
    return AddObjectBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, pObject,
                                                GetApiNameW(API_MxVolAddDirContentsSub), AddKind::DIR_CONTENTS);
}

MXEXPORT MXBOOL MXAPI MxVolCreateDirSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const mxAddObject* pObject) {
    return CreateDirBody<mxAddObject, char>(hWnd, pStatus, hVol, pObject, GetApiName(API_MxVolCreateDirSub));
}

MXEXPORT MXBOOL MXAPI MxVolCreateDirSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                         const mxAddObjectW* pObject) {
    return CreateDirBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, pObject, GetApiNameW(API_MxVolCreateDirSub));
}

// Value goes to AddSessionSub as it is; no range is checked at this level.
MXEXPORT MXBOOL MXAPI MxVolAddSessionSub(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Value,
                                         const mxAddObject* pObject) {
    return AddSessionBody<mxAddObject, char>(hWnd, pStatus, hVol, Value, pObject,
                                             GetApiName(API_MxVolAddSessionSub));
}

MXEXPORT MXBOOL MXAPI MxVolAddSessionSubW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Value,
                                          const mxAddObjectW* pObject) {
    return AddSessionBody<mxAddObjectW, MXWCHAR>(hWnd, pStatus, hVol, Value, pObject,
                                                 GetApiNameW(API_MxVolAddSessionSub));
}

MXEXPORT MXBOOL MXAPI MxVolAppendCompoundFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                              const char* VolumePath, const char* Source) {
    return AppendBody(hWnd, pStatus, hVol, VolumePath, Source, GetApiName(API_MxVolAppendCompoundFile));
}

MXEXPORT MXBOOL MXAPI MxVolAppendCompoundFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                               const MXWCHAR* VolumePath, const MXWCHAR* Source) {
    return AppendBody(hWnd, pStatus, hVol, VolumePath, Source, GetApiNameW(API_MxVolAppendCompoundFile));
}

// File and folder deletion differ only in the kind constant, so a change to the checks in
// DeleteBody affects all four exports.
MXEXPORT MXBOOL MXAPI MxVolDeleteFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* Path) {
    return DeleteBody(hWnd, pStatus, hVol, Path, OBJECT_KIND_FILE, GetApiName(API_MxVolDeleteFile));
}

MXEXPORT MXBOOL MXAPI MxVolDeleteFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* Path) {
    return DeleteBody(hWnd, pStatus, hVol, Path, OBJECT_KIND_FILE, GetApiNameW(API_MxVolDeleteFile));
}

MXEXPORT MXBOOL MXAPI MxVolDeleteDir(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* Path) {
    return DeleteBody(hWnd, pStatus, hVol, Path, OBJECT_KIND_DIRECTORY, GetApiName(API_MxVolDeleteDir));
}

MXEXPORT MXBOOL MXAPI MxVolDeleteDirW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* Path) {
    return DeleteBody(hWnd, pStatus, hVol, Path, OBJECT_KIND_DIRECTORY, GetApiNameW(API_MxVolDeleteDir));
}

MXEXPORT MXBOOL MXAPI MxVolRenameFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* OldPath,
                                      const char* NewPath) {
    return RenameBody(hWnd, pStatus, hVol, OldPath, NewPath, OBJECT_KIND_FILE, GetApiName(API_MxVolRenameFile));
}

MXEXPORT MXBOOL MXAPI MxVolRenameFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* OldPath,
                                       const MXWCHAR* NewPath) {
    return RenameBody(hWnd, pStatus, hVol, OldPath, NewPath, OBJECT_KIND_FILE, GetApiNameW(API_MxVolRenameFile));
}

MXEXPORT MXBOOL MXAPI MxVolRenameDir(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* OldPath,
                                     const char* NewPath) {
    return RenameBody(hWnd, pStatus, hVol, OldPath, NewPath, OBJECT_KIND_DIRECTORY, GetApiName(API_MxVolRenameDir));
}

MXEXPORT MXBOOL MXAPI MxVolRenameDirW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* OldPath,
                                      const MXWCHAR* NewPath) {
    return RenameBody(hWnd, pStatus, hVol, OldPath, NewPath, OBJECT_KIND_DIRECTORY,
                      GetApiNameW(API_MxVolRenameDir));
}

// pInfo must have its StructLength set before the call, although it is an output record.
MXEXPORT MXBOOL MXAPI MxVolGetObjectInfo(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* Path,
                                         mxObjectInfo* pInfo) {
    return GetObjectInfoBody(hWnd, pStatus, hVol, Path, pInfo, GetApiName(API_MxVolGetObjectInfo));
}

MXEXPORT MXBOOL MXAPI MxVolGetObjectInfoW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* Path,
                                          mxObjectInfo* pInfo) {
    return GetObjectInfoBody(hWnd, pStatus, hVol, Path, pInfo, GetApiNameW(API_MxVolGetObjectInfo));
}

// The folder is passed on as 8-bit text without conversion, under the same limit of 260 as at
// creation.
MXEXPORT MXBOOL MXAPI MxVolSetTmpPath(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* TmpPath) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolSetTmpPath), [&](void* ctx, MxVolHandle* record,
                                                                             ApiLockRecord*) {
        if (BadText(TmpPath, 260))
            return ResultCode{3};
        return record->api()->SetTmpPath(ctx, TmpPath);
    });
}

MXEXPORT MXBOOL MXAPI MxVolSetRecOptions(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                         const mxRecOptions* pOptions) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolSetRecOptions), [&](void* ctx, MxVolHandle* record,
                                                                                ApiLockRecord*) {
        // Probe 4 bytes, compare the length, probe the whole record: reading StructLength first
        // needs only its own 4 bytes to be readable. One length is accepted, and the application's
        // record itself is handed to the volume.
        if (pOptions == nullptr || ResIsBadReadPtr(pOptions, 4) != 0)
            return ResultCode{3};
        if (StructLengthOf(pOptions) != sizeof(mxRecOptions))
            return BadValue("mxRecOptions::StructLength");
        if (ResIsBadReadPtr(pOptions, sizeof *pOptions) != 0)
            return ResultCode{3};
        return record->api()->SetRecOptions(ctx, pOptions);
    });
}

// Written without OnVolume because the frame has to take two handles, the volume and the drive.
MXEXPORT MXBOOL MXAPI MxVolMountDev(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, MXDEVHANDLE hDev) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolMountDev));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, hDev, false);
    // Without a drive handle the frame has taken the volume alone.
    if (rc == kSuccess && hDev == nullptr)
        rc = BadValue("MXDEVHANDLE");
    if (rc == kSuccess) {
        // The handle is passed along with its device and serves as the owner of the mount.
        // MountedDevHandle later gets this pointer back in order to lock the drive for a
        // recording.
        auto* drive = reinterpret_cast<MxDevHandle*>(hDev);
        rc = RecordOf(hVol)->api()->MountDev(hWnd, drive->device(), drive);
    }
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxVolUnmountDev(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolUnmountDev), [&](void* ctx, MxVolHandle* record,
                                                                             ApiLockRecord*) {
        return record->api()->UnmountDev(ctx);
    });
}

// The result is the end address itself, so a failed call and an empty result both return 0; the
// status tells them apart. used is set only on success.
MXEXPORT uint32_t MXAPI MxVolGetUsedSpace(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol) {
    uint32_t used = 0;
    OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolGetUsedSpace), [&](void* ctx, MxVolHandle* record,
                                                                        ApiLockRecord*) {
        FsSpaceInfo space = {};
        // Asks for the end address alone; the free space and the recording time are left out of
        // the request.
        space.wantEnd = 1;
        const ResultCode rc = record->api()->GetSpaceAndTimeInfo(ctx, &space);
        if (rc == kSuccess)
            used = space.endAddress;
        return rc;
    });
    return used;
}

// Follows the scheme of GetObjectInfoBody: the record is checked and cleared whatever the entry
// gave, and an error of the frame wins over one of the record.
MXEXPORT MXBOOL MXAPI MxVolGetSpaceAndTimeInfo(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                               mxSpaceAndTimeInfo* pInfo) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolGetSpaceAndTimeInfo));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    uint32_t length = 0;
    // The record is examined (and cleared) even when the frame failed.
    if (pInfo != nullptr) {
        ResultCode recordRc = kSuccess;
        if (ResIsBadWritePtr(pInfo, 4, 0) != 0) {
            recordRc = kBadPointer;
        } else {
            // Read once and kept, since the clearing and the choice of layout further down both
            // depend on which of the two accepted lengths was given.
            length = StructLengthOf(pInfo);
            if (length != sizeof(mxSpaceAndTimeInfo) && length != sizeof(mxSpaceAndTimeInfoShort))
                recordRc = BadValue("mxSpaceAndTimeInfo::StructLength");
            else if (ResIsBadWritePtr(pInfo, length, 0) != 0)
                recordRc = kBadPointer;
            else
                ResClearStructLen(pInfo, 4);
        }
        if (rc == kSuccess)
            rc = recordRc;
    }
    // A null pInfo is allowed: the figures are still worked out and the code is returned, but
    // nothing is stored.
    if (rc == kSuccess) {
        FsSpaceInfo space = {};
        space.wantEnd = space.wantFree = space.wantTime = 1;
        rc = RecordOf(hVol)->api()->GetSpaceAndTimeInfo(hWnd, &space);
        if (rc == kSuccess && pInfo != nullptr) {
            // The short layout has no Capacity and no SectorsToWrite, so its fields lie at other
            // offsets and need the cast below. Filling it through the long type would put values
            // in the wrong fields and write past its end.
            if (length == sizeof(mxSpaceAndTimeInfo)) {
                pInfo->Capacity = space.capacity;
                pInfo->EndAddress = space.endAddress;
                pInfo->SectorsToWrite = space.sectorsToWrite;
                pInfo->FreeSectors = space.freeSectors;
                pInfo->RecordingTime = space.recordingTime;
            } else {
                auto* info = reinterpret_cast<mxSpaceAndTimeInfoShort*>(pInfo);
                info->EndAddress = space.endAddress;
                info->FreeSectors = space.freeSectors;
                info->RecordingTime = space.recordingTime;
            }
        }
    }
    return ApiExit(pStatus, rc, &locks);
}

// The type is checked before the drive is locked; 0, 1 and 2 are accepted. ctx is read again only
// after the locking, which may have changed it.
MXEXPORT MXBOOL MXAPI MxVolWriteToDisc(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t LiaLoaType) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolWriteToDisc), [&](void* ctx, MxVolHandle* record,
                                                                              ApiLockRecord* locks) {
        if (LiaLoaType > 2)
            return BadValue("mxLiaLoaType");
        ResultCode rc = LockRecordingDevice(&ctx, locks, record);
        if (rc == kSuccess)
            rc = record->api()->WriteToDisc(ctx, LiaLoaType);
        return rc;
    });
}

// Returns the end address as MxVolGetUsedSpace does, but for an image made with the given options.
// Those pass the same CheckImageOptions as in WriteToImageBody, so both calls work from the same
// checked block.
MXEXPORT uint32_t MXAPI MxVolGetUsedImageSpace(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                               const mxImageOptions* pOptions) {
    uint32_t used = 0;
    OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolGetUsedImageSpace), [&](void* ctx, MxVolHandle* record,
                                                                             ApiLockRecord*) {
        uint8_t options[kImageOptionsSize];
        ResultCode rc = CheckImageOptions(pOptions, options);
        if (rc != kSuccess)
            return rc;
        FsSpaceInfo space = {};
        space.wantEnd = 1;
        rc = record->api()->GetUsedImageSpace(ctx, options, &space);
        if (rc == kSuccess)
            used = space.endAddress;
        return rc;
    });
    return used;
}

MXEXPORT MXBOOL MXAPI MxVolWriteToImage(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* ImagePath,
                                        const mxImageOptions* pOptions) {
    return WriteToImageBody(hWnd, pStatus, hVol, ImagePath, pOptions, GetApiName(API_MxVolWriteToImage));
}

MXEXPORT MXBOOL MXAPI MxVolWriteToImageW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* ImagePath,
                                         const mxImageOptions* pOptions) {
    return WriteToImageBody(hWnd, pStatus, hVol, ImagePath, pOptions, GetApiNameW(API_MxVolWriteToImage));
}

// The ANSI and the wide export pass different record sizes, 66836 and 68116, so a record handed to
// the wrong one of the two fails on its length.
MXEXPORT MXBOOL MXAPI MxVolWriteTracksToDisc(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                             const mxCopyDesc* pCopyDesc) {
    return WriteTracksBody<mxCopyDesc, char>(hWnd, pStatus, hVol, pCopyDesc, kCopyDescSize,
                                             "mxCopyDesc::StructLength", GetApiName(API_MxVolWriteTracksToDisc));
}

MXEXPORT MXBOOL MXAPI MxVolWriteTracksToDiscW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                              const mxCopyDescW* pCopyDesc) {
    return WriteTracksBody<mxCopyDescW, MXWCHAR>(hWnd, pStatus, hVol, pCopyDesc, kCopyDescWSize,
                                                 "mxCopyDescW::StructLength",
                                                 GetApiNameW(API_MxVolWriteTracksToDisc));
}

// The frame holds the volume and the source drive. The drive that records is the volume's mounted
// one and is locked inside WriteDiscToDiscBody.
MXEXPORT MXBOOL MXAPI MxVolWriteDiscToDisc(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, MXDEVHANDLE hSourceDev,
                                           const mxCopyParam* pCopyParam) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolWriteDiscToDisc));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, hSourceDev, false);
    // A null source passes the frame, which then takes the volume alone. It has to be stopped here
    // because the body uses the source handle without a test.
    if (rc == kSuccess && hSourceDev == nullptr)
        rc = BadValue("MXDEVHANDLE");
    // These tests form a chain in which the first error is kept: once rc is set, the later ones
    // are skipped, so the length is not read from a record that failed its 4-byte probe.
    if (rc == kSuccess && (pCopyParam == nullptr || ResIsBadReadPtr(pCopyParam, 4) != 0))
        rc = kBadPointer;
    if (rc == kSuccess && StructLengthOf(pCopyParam) != kCopyParamSize)
        rc = BadValue("mxCopyParam::StructLength");
    if (rc == kSuccess && ResIsBadReadPtr(pCopyParam, kCopyParamSize) != 0)
        rc = kBadPointer;
    if (rc == kSuccess)
        rc = WriteDiscToDiscBody(hWnd, RecordOf(hVol), reinterpret_cast<MxDevHandle*>(hSourceDev), pCopyParam);
    return ApiExit(pStatus, rc, &locks);
}

}  // extern "C"
