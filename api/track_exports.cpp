// The track exports: evaluating a source file into track parameters for the
// application, and adding a track from a source file to a track volume. Both
// take the current 552-byte record and the older 540-byte one.
#include <cstddef>
#include <cstring>

#include "api/vol_api.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/report.h"
#include "engine/zone_copy.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/source_eval.h"

// This compares sizes only. CopyTrackParam moves bytes by fixed offsets between the two types, so
// a field moved in one of them alone would still compile and end up in the wrong place.
static_assert(sizeof(mxTrackParam) == sizeof(TrackParam), "the public and the inner record agree");

namespace {

constexpr uint32_t kOldSize = MXTRACKPARAM_OLD_SIZE;
constexpr uint32_t kMaxPath = 1024;

// The word is copied out with memcpy, so the record may lie at any alignment and may be either of
// the two record types.
uint32_t WordAt(const void* record, size_t offset) {
    uint32_t value = 0;
    memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// Copies between the two forms by their StructLengths. In the older form the
// fields from the file-system bits on lie 8 bytes lower and the source kind is
// missing.
bool CopyTrackParam(void* destination, const void* source) {
    const uint32_t to = WordAt(destination, 0);
    const uint32_t from = WordAt(source, 0);
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    if (to == from && (to == kTrackParamSize || to == kOldSize)) {
        memcpy(out, in, to);
        return true;
    }
    // The audio part is 548 - 60 = 488 bytes. It lies from 52 to 540 in the older form, which it
    // fills to the end, and from 60 to 548 in the current one, whose last four bytes stay 0 here.
    if (from == kOldSize && to == kTrackParamSize) {
        memset(out, 0, kTrackParamSize);
        memcpy(out, in, 52);
        // The first 52 bytes brought the source's length of 540 along, so the destination's own
        // length has to be written back after that copy.
        memcpy(out, &to, 4);
        const uint32_t prohibited = 1;
        // The older record has nothing for bytes 52 to 59: the word at 52 gets 1, the one at 56
        // stays 0.
        memcpy(out + 52, &prohibited, 4);
        if (WordAt(in, 12) == 1)
            memcpy(out + 60, in + 52, 548 - 60);   // the audio part up to the end of the index table
        else
            memcpy(out + 60, in + 52, 16);         // the data-track words
        return true;
    }
    if (from == kTrackParamSize && to == kOldSize) {
        memset(out, 0, kOldSize);
        memcpy(out, in, 52);
        memcpy(out, &to, 4);
        if (WordAt(in, 12) == 1)
            memcpy(out + 52, in + 60, 548 - 60);
        else
            memcpy(out + 52, in + 60, 16);
        return true;
    }
    ReportInternalError("Copying of track parameters failed");
    return false;
}

[[nodiscard]] ResultCode CheckStructLength(const void* record) {
    const uint32_t length = WordAt(record, 0);
    if (length != kTrackParamSize && length != kOldSize) {
        ReportBadValue("mxTrackParam::StructLength");
        return kBadParameter;
    }
    return kSuccess;
}

// The source path as the evaluation and the volume take it.
struct SourcePath {
    [[nodiscard]] ResultCode Take(const char* text) {
        if (text == nullptr || ResIsBadStringPtrOrLen(text, kMaxPath) != 0)
            return kBadPointer;
        // The narrow path is borrowed, not copied, so the caller's text has to stay valid until
        // the call has finished with it.
        path = text;
        return kSuccess;
    }
    [[nodiscard]] ResultCode Take(const MXWCHAR* text) {
        const auto* wide = reinterpret_cast<const char16_t*>(text);
        if (text == nullptr || ResIsBadStringPtrOrLenW(wide, kMaxPath) != 0)
            return kBadPointer;
        // The check above counts UTF-16 units, the buffer counts bytes. A path of 400 units that
        // take three bytes each in UTF-8 passes the first but needs 1200 bytes and is refused
        // here.
        if (WideToHostName(wide, buffer, sizeof buffer) != kSuccess) {
            ReportRefusedW(wide, "(the source file) is no UTF-16 text or does not fit 1024 bytes as UTF-8");
            return kBadFileName;
        }
        // The path now points into this object: a copy of the SourcePath would still point into
        // the buffer of the original.
        path = buffer;
        return kSuccess;
    }
    const char* path = nullptr;
    char buffer[kMaxPath] = {};
};

[[nodiscard]] ResultCode DetermineTrackParamBody(void* ctx, const char* path, mxTrackParam* caller) {
    TrackParam local = {};
    local.structLength = kTrackParamSize;
    // The data mode goes in as well as out: the caller's value is there for the evaluation, and
    // what local holds afterwards is copied back.
    local.dataMode = caller->DataMode;
    const ResultCode rc = EvaluateSourceFile(ctx, path, &local);
    if (rc != kSuccess)
        return rc;
    // The older form cannot describe a source that needs the decoder: it stays cleared.
    if (caller->StructLength == kOldSize && local.dataMode == 1 && local.sourceKind != 0)
        return kSuccess;
    // CopyTrackParam reads the caller's StructLength to choose the form it writes, so that word
    // must still be in place here.
    return CopyTrackParam(caller, &local) ? kSuccess : kInternalError;
}

template <typename Char>
MXBOOL DetermineTrackParam(MXHWND hWnd, uint32_t* pStatus, const Char* Path, mxTrackParam* pTrackParam,
                           const char* name) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, false);
    // Four bytes are probed first because StructLength must be readable before it can tell how
    // many bytes the full check below has to cover, 540 or 552.
    if (rc == kSuccess && (pTrackParam == nullptr || ResIsBadWritePtr(pTrackParam, 4, 0) != 0))
        rc = kBadPointer;
    if (rc == kSuccess)
        rc = CheckStructLength(pTrackParam);
    if (rc == kSuccess && ResIsBadWritePtr(pTrackParam, pTrackParam->StructLength, 0) != 0)
        rc = kBadPointer;
    SourcePath source;
    if (rc == kSuccess) {
        const uint32_t length = pTrackParam->StructLength;
        const uint32_t mode = pTrackParam->DataMode;
        // The record is cleared before the path is looked at, so a bad path leaves only
        // StructLength and DataMode in it. Both are inputs and are therefore saved across the
        // memset.
        memset(pTrackParam, 0, length);
        pTrackParam->StructLength = length;
        pTrackParam->DataMode = mode;
        rc = source.Take(Path);
    }
    if (rc == kSuccess)
        rc = DetermineTrackParamBody(hWnd, source.path, pTrackParam);
    return ApiExit(pStatus, rc, &locks);
}

template <typename Char>
MXBOOL AddTrack(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Track, const Char* Path,
                const mxTrackParam* pTrackParam, const char* name) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess && (pTrackParam == nullptr || ResIsBadReadPtr(pTrackParam, 4) != 0))
        rc = kBadPointer;
    if (rc == kSuccess)
        rc = CheckStructLength(pTrackParam);
    if (rc == kSuccess && ResIsBadReadPtr(pTrackParam, pTrackParam->StructLength) != 0)
        rc = kBadPointer;
    // The volume gets the current form whichever one the caller passed. The length must be set
    // beforehand, since CopyTrackParam takes it as the wanted form.
    TrackParam local = {};
    local.structLength = kTrackParamSize;
    if (rc == kSuccess && !CopyTrackParam(&local, pTrackParam))
        rc = kInternalError;
    SourcePath source;
    if (rc == kSuccess)
        rc = source.Take(Path);
    // The handle is dereferenced only once EnterVolumeCall has succeeded; an earlier failure goes
    // to ApiExit with its own code.
    if (rc == kSuccess)
        rc = reinterpret_cast<MxVolHandle*>(hVol)->api()->AddTrack(hWnd, Track, source.path, &local);
    return ApiExit(pStatus, rc, &locks);
}

}  // namespace

extern "C" {

MXEXPORT MXBOOL MXAPI MxVolDetermineTrackParam(MXHWND hWnd, uint32_t* pStatus, const char* Path,
                                               mxTrackParam* pTrackParam) {
    return DetermineTrackParam(hWnd, pStatus, Path, pTrackParam, GetApiName(API_MxVolDetermineTrackParam));
}

MXEXPORT MXBOOL MXAPI MxVolDetermineTrackParamW(MXHWND hWnd, uint32_t* pStatus, const MXWCHAR* Path,
                                                mxTrackParam* pTrackParam) {
    return DetermineTrackParam(hWnd, pStatus, Path, pTrackParam, GetApiNameW(API_MxVolDetermineTrackParam));
}

MXEXPORT MXBOOL MXAPI MxVolAddTrack(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Track,
                                    const char* Path, const mxTrackParam* pTrackParam) {
    return AddTrack(hWnd, pStatus, hVol, Track, Path, pTrackParam, GetApiName(API_MxVolAddTrack));
}

MXEXPORT MXBOOL MXAPI MxVolAddTrackW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Track,
                                     const MXWCHAR* Path, const mxTrackParam* pTrackParam) {
    return AddTrack(hWnd, pStatus, hVol, Track, Path, pTrackParam, GetApiNameW(API_MxVolAddTrack));
}

}  // extern "C"
