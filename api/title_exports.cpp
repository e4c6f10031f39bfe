// The title, menu, CD-i and boot-image exports. Each runs the call frame on the
// volume handle, checks its records and texts before the volume is touched,
// converts wide texts to the volume's forms (host paths UTF-8 with the mark)
// and calls one operation of the volume API object. The handle-making exports
// return the handle object the volume made, or null; their result is in the
// status only.
#include <cstdio>
#include <cstring>

#include "api/record_fields.h"
#include "api/vol_api.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/handle_objects.h"
#include "volume/mx_volume.h"

namespace {

// Brings callers' records into the form the volume takes and hands them to it within one guarded
// call. OnVolume wraps every body: it enters the call, runs the body on the handle's API object
// and turns the result into the status. Single files of either width become 1032-byte mxFile
// records on the stack and wide sets become an array of them on the heap, while 8-bit sets are
// checked and passed on as they are. Records with a length field are probed in a fixed order,
// first 4 bytes, then the length value, then the whole record, because the length tells how much
// must be readable.
constexpr uint32_t kFileSize = MXFILE_SIZE;
constexpr uint32_t kFileOldSize = MXFILE_OLD_SIZE;
constexpr uint32_t kFileWSize = MXFILEW_SIZE;
constexpr uint32_t kByHandleSize = MXFILEBYHANDLE_SIZE;
constexpr uint32_t kByHandleOldSize = MXFILEBYHANDLE_OLD_SIZE;
// 4 bytes of length, 4 of file type, 1024 of name and two words of 4 bytes make 1040.
constexpr uint32_t kByHandleNewSize = 1040;   // what the older form becomes
constexpr uint32_t kNameBytes = 1024;
constexpr uint32_t kPlayListSize = sizeof(mxPlayList);
constexpr uint32_t kNavObjectSize = sizeof(mxNavObject);
constexpr uint32_t kBootParamSize = sizeof(mxBootImageParam);
constexpr size_t kPathLimit = 1024;

// The handle is the record's address itself, so the result may be used only after EnterVolumeCall
// has accepted the handle.
MxVolHandle* RecordOf(MXVOLHANDLE handle) {
    return reinterpret_cast<MxVolHandle*>(handle);
}

const char16_t* U16(const MXWCHAR* text) {
    return reinterpret_cast<const char16_t*>(text);
}

// Turns the probe's "is bad" answer round. The bodies call it before they touch a record, with the
// number of bytes they are about to rely on.
bool Readable(const void* record, size_t size) {
    return ResIsBadReadPtr(record, size) == 0;
}

// Runs the body on the checked volume handle with its mutex held.
template <typename Body>
MXBOOL OnVolume(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* name, Body body) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    // hWnd and pStatus go in by address, so the body and ApiExit work with whatever this call
    // leaves in them. If it fails the body does not run, but ApiExit still gets the result and the
    // locks.
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess)
        rc = body(static_cast<void*>(hWnd), RecordOf(hVol)->api());
    return ApiExit(pStatus, rc, &locks);
}

// A wide host path as the volume takes it: UTF-8 with the mark into 1024 bytes;
// 409 with a message naming the field when it does not convert or fit.
[[nodiscard]] ResultCode HostFromWide(const char16_t* text, char* out, const char* field) {
    if (WideToHostName(text, out, kNameBytes) == kSuccess)
        return kSuccess;
    // Every failure of the conversion ends as kBadFileName. The message is cut to 159 characters
    // if the field name is too long for it.
    char rule[160];
    snprintf(rule, sizeof rule, "(%s) is no UTF-16 text or does not fit 1024 bytes as UTF-8", field);
    ReportRefusedW(text, rule);
    // The caller's buffer is left as an empty text, not as a half-converted one.
    out[0] = 0;
    return kBadFileName;
}

// The wide record's name (1024 units, maybe unterminated) as a host path.
[[nodiscard]] ResultCode WideFileName(const uint8_t* record, char* out, const char* field) {
    // The extra unit holds a terminator, so a name that fills all 1024 units still ends here. The
    // local copy also frees the conversion from the alignment of the caller's record.
    char16_t name[kNameBytes + 1];
    memcpy(name, record + 8, kNameBytes * sizeof(char16_t));
    name[kNameBytes] = 0;
    return HostFromWide(name, out, field);
}

bool NameEnds(const uint8_t* name) {
    return memchr(name, 0, kNameBytes) != nullptr;
}

// ---- single files ----------------------------------------------------------------------
// An mxFile of either form as a 1032-byte record. The name must end inside its
// field: the volume reads it as a text.
[[nodiscard]] ResultCode TakeFile(const mxFile* file, mxFile* out) {
    // Cleared first, so out holds zeros and no stack contents when a check below fails.
    memset(out, 0, sizeof *out);
    if (!Readable(file, 4))
        return kBadPointer;
    const uint32_t length = StructLengthOf(file);
    if (length != kFileSize && length != kFileOldSize)
        return BadValue("mxFile::StructLength");
    // By now the length has told which of the two sizes has to be readable; probing the larger one
    // at once could refuse a good older record.
    if (!Readable(file, length))
        return kBadPointer;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file);
    // The older form has no file type word, so its name starts at byte 4 instead of 8 and the type
    // is taken as 0. In both cases the name lands in the Name field of the newer form.
    const uint8_t* name = length == kFileSize ? bytes + 8 : bytes + 4;
    if (!NameEnds(name))
        return kBadParameter;
    out->StructLength = kFileSize;
    out->FileType = length == kFileSize ? RecordWord(bytes, 4) : 0;
    memcpy(out->Name, name, kNameBytes);
    return kSuccess;
}

// AddFileBody reaches this overload through its record type. One length is accepted, and an
// unterminated name is no error by itself, unlike in the 8-bit form, because WideFileName adds the
// terminator.
[[nodiscard]] ResultCode TakeFile(const mxFileW* file, mxFile* out) {
    memset(out, 0, sizeof *out);
    if (!Readable(file, 4))
        return kBadPointer;
    if (StructLengthOf(file) != kFileWSize)
        return BadValue("mxFileW::StructLength");
    if (!Readable(file, kFileWSize))
        return kBadPointer;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file);
    out->StructLength = kFileSize;
    out->FileType = RecordWord(bytes, 4);
    return WideFileName(bytes, out->Name, "mxFileW::Name");
}

enum class FileKind { TITLE, MENU };

// Serves the title and menu exports in both widths; number is a title or a menu number, depending
// on kind. The result of OnVolume is dropped because the caller gets a handle, which stays null
// when the entry or TakeFile fails. The converted record lives on the stack and is valid just for
// the volume call.
template <typename Record>
MXFILEHANDLE AddFileBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t number, const Record* file,
                         FileKind kind, const char* apiName) {
    MxHandleObject* handle = nullptr;
    OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        mxFile record;
        const ResultCode rc = TakeFile(file, &record);
        if (rc != kSuccess)
            return rc;
        return kind == FileKind::TITLE ? api->TitleAddFile(ctx, &handle, number, &record)
                                       : api->MenuAddFile(ctx, &handle, number, &record);
    });
    return reinterpret_cast<MXFILEHANDLE>(handle);
}

// ---- file sets ---------------------------------------------------------------------------
// Only the first record's length is examined; every name must end in its field.
[[nodiscard]] ResultCode CheckFileSetRecords(const void* files, uint32_t count, uint32_t recordSize, uint32_t unitSize,
                                             const char* lengthField) {
    // This probe does not depend on count, so even a set of 0 records needs a readable first
    // length.
    if (!Readable(files, 4))
        return kBadPointer;
    if (StructLengthOf(files) != recordSize)
        return BadValue(lengthField);
    // Worked out in 64 bits: 5000000 records of 1032 bytes are 5160000000, which would wrap to
    // 865032704 in 32 bits and let too small a range be probed. At that record size 4161790
    // records are the most that pass.
    const uint64_t total = uint64_t{count} * recordSize;
    if (total > 0xFFFFFFFFu)
        return kBadParameter;
    if (!Readable(files, static_cast<size_t>(total)))
        return kBadPointer;
    const uint8_t* record = static_cast<const uint8_t*>(files);
    // Steps by recordSize and not by each record's own length, so the array must hold records of
    // one form. The older, shorter mxFile form is not accepted in a set.
    for (uint32_t i = 0; i < count; ++i, record += recordSize) {
        bool ends = false;
        for (uint32_t unit = 0; unit < kNameBytes && !ends; ++unit) {
            // Goes unit by unit, and in wide text both bytes of a unit must be zero. The bytes 41
            // 00 00 41 are two units, so the zeros in the middle are not taken for an end.
            const uint8_t* at = record + 8 + unit * unitSize;
            ends = at[0] == 0 && (unitSize == 1 || at[1] == 0);
        }
        if (!ends)
            return kBadParameter;
    }
    return kSuccess;
}

[[nodiscard]] ResultCode CheckFileSet(const mxFile* files, uint32_t count) {
    return CheckFileSetRecords(files, count, kFileSize, 1, "mxFile::StructLength");
}

[[nodiscard]] ResultCode CheckFileSetW(const mxFileW* files, uint32_t count) {
    return CheckFileSetRecords(files, count, kFileWSize, 2, "mxFileW::StructLength");
}

// Heap copies of wide file sets as mxFile records, freed with the owner.
struct ConvertedFileSet {
    ConvertedFileSet() = default;
    ~ConvertedFileSet() {
        if (files != nullptr)
            FreeMem(files);
    }
    // A copy would be a second owner, and both destructors would free the same block.
    ConvertedFileSet(const ConvertedFileSet&) = delete;
    ConvertedFileSet& operator=(const ConvertedFileSet&) = delete;
    mxFile* files = nullptr;
};

// Needs a set that CheckFileSetW has accepted, since the records are read here without another
// probe. That check's limit on the total also bounds the size here, because a wide record is
// larger than an mxFile. When a name fails to convert, the block stays with out and is freed by
// its destructor.
[[nodiscard]] ResultCode ConvertFileSetW(uint32_t count, const mxFileW* wide, ConvertedFileSet* out) {
    const size_t size = size_t{count} * kFileSize;
    // An empty set still asks for 1 byte, so a null result means lack of memory and not a size of
    // zero.
    out->files = static_cast<mxFile*>(AllocMem(size == 0 ? 1 : size));
    if (out->files == nullptr)
        return kOutOfMemory;
    memset(out->files, 0, size);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(wide);
    for (uint32_t i = 0; i < count; ++i, record += kFileWSize) {
        // The length is set here and not copied, because the check looked at the first wide
        // record's length alone.
        out->files[i].StructLength = kFileSize;
        out->files[i].FileType = RecordWord(record, 4);
        const ResultCode rc = WideFileName(record, out->files[i].Name, "mxFileW::Name");
        if (rc != kSuccess)
            return rc;
    }
    return kSuccess;
}

enum class SetKind { ADD, REPLACE };

// The 8-bit overload hands the caller's own array to the volume, so CheckFileSet is all that
// stands between the two: it has made sure that the whole array is readable and that each name
// ends.
MXBOOL FileSetBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t title, uint32_t count,
                   const mxFile* files, SetKind kind, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        const ResultCode rc = CheckFileSet(files, count);
        if (rc != kSuccess)
            return rc;
        return kind == SetKind::ADD ? api->TitleAddFileSet(ctx, title, count, files)
                                    : api->TitleReplaceFileSet(ctx, title, count, files);
    });
}

// The wide overload checks first and converts second, so nothing is allocated for a set that fails
// the checks.
MXBOOL FileSetBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t title, uint32_t count,
                   const mxFileW* files, SetKind kind, const char* apiName) {
    return OnVolume(hWnd, pStatus, hVol, apiName, [&](void* ctx, MxVolAPI* api) -> ResultCode {
        ResultCode rc = CheckFileSetW(files, count);
        if (rc != kSuccess)
            return rc;
        // Local to the body: the array lasts until the volume call has given its result and is
        // then freed on every way out, a failed conversion included.
        ConvertedFileSet converted;
        rc = ConvertFileSetW(count, files, &converted);
        if (rc != kSuccess)
            return rc;
        return kind == SetKind::ADD ? api->TitleAddFileSet(ctx, title, count, converted.files)
                                    : api->TitleReplaceFileSet(ctx, title, count, converted.files);
    });
}

// ---- CD-i applications and boot images ---------------------------------------------
[[nodiscard]] ResultCode CheckBootParam(const mxBootImageParam* param) {
    // Checks without copying. Both callers then copy sizeof(mxBootImageParam) bytes, which is
    // exactly the length accepted here.
    if (!Readable(param, 4))
        return kBadPointer;
    if (StructLengthOf(param) != kBootParamSize)
        return BadValue("mxBootImageParam::StructLength");
    if (!Readable(param, kBootParamSize))
        return kBadPointer;
    return kSuccess;
}

}  // namespace

// ---- the exports ---------------------------------------------------------------------------
extern "C" {

MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const mxFile* pFile) {
    return AddFileBody(hWnd, pStatus, hVol, TitleNo, pFile, FileKind::TITLE, GetApiName(API_MxVolTitleAddFile));
}

// GetApiNameW is given the id of the 8-bit export, so both widths share one id; the other wide
// exports do the same.
MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                               const mxFileW* pFile) {
    return AddFileBody(hWnd, pStatus, hVol, TitleNo, pFile, FileKind::TITLE, GetApiNameW(API_MxVolTitleAddFile));
}

MXEXPORT MXFILEHANDLE MXAPI MxVolMenuAddFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t MenuNo,
                                             const mxFile* pFile) {
    return AddFileBody(hWnd, pStatus, hVol, MenuNo, pFile, FileKind::MENU, GetApiName(API_MxVolMenuAddFile));
}

MXEXPORT MXFILEHANDLE MXAPI MxVolMenuAddFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t MenuNo,
                                              const mxFileW* pFile) {
    return AddFileBody(hWnd, pStatus, hVol, MenuNo, pFile, FileKind::MENU, GetApiNameW(API_MxVolMenuAddFile));
}

// Takes a record of either of two lengths. The current form goes to the volume as the caller
// passed it, the older one is first rebuilt on the stack. Any other length gives kBadParameter
// without a field name being reported.
MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFileByHandle(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                      uint32_t TitleNo, const void* pRecord) {
    MxHandleObject* handle = nullptr;
    OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolTitleAddFileByHandle), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (!Readable(pRecord, 4))
            return kBadPointer;
        const uint32_t length = StructLengthOf(pRecord);
        if (length != kByHandleSize && length != kByHandleOldSize)
            return kBadParameter;
        if (!Readable(pRecord, length))
            return kBadPointer;
        if (length == kByHandleSize)
            return api->TitleAddFileByHandle(ctx, &handle, TitleNo, pRecord);
        // The older form: its name moves behind a file type of 0, its two words after the name.
        const uint8_t* old = static_cast<const uint8_t*>(pRecord);
        uint8_t record[kByHandleNewSize];
        // The file type word at 4 is not written below, so this is what makes it 0.
        memset(record, 0, sizeof record);
        // The rebuilt record must carry the length of its new form, not the one the caller's
        // record came with.
        const uint32_t newLength = kByHandleNewSize;
        memcpy(record, &newLength, 4);
        // The name moves from 4 to 8 and so ends at 1032, where the two words follow. In the older
        // record they stand at 1036 and 1040; its bytes 1028 to 1035 are not carried over.
        memcpy(record + 8, old + 4, kNameBytes);
        memcpy(record + 1032, old + 1036, 4);
        memcpy(record + 1036, old + 1040, 4);
        return api->TitleAddFileByHandle(ctx, &handle, TitleNo, record);
    });
    return reinterpret_cast<MXFILEHANDLE>(handle);
}

MXEXPORT MXBOOL MXAPI MxVolTitleDefineEntries(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const uint32_t* pEntries, uint32_t Count) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolTitleDefineEntries), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        // Widened before the multiplication: 1073741824 entries are 4294967296 bytes, which would
        // wrap to 0 in 32 bits and leave the probe below with nothing to test.
        const uint64_t size = uint64_t{Count} * 4;
        if (size > 0xFFFFFFFFu)
            return kBadParameter;
        if (!Readable(pEntries, static_cast<size_t>(size)))
            return kBadPointer;
        return api->TitleDefineEntries(ctx, TitleNo, pEntries, Count);
    });
}

MXEXPORT MXBOOL MXAPI MxVolTitleAddFileSet(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                           uint32_t Count, const mxFile* pFiles) {
    return FileSetBody(hWnd, pStatus, hVol, TitleNo, Count, pFiles, SetKind::ADD,
                       GetApiName(API_MxVolTitleAddFileSet));
}

MXEXPORT MXBOOL MXAPI MxVolTitleAddFileSetW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                            uint32_t Count, const mxFileW* pFiles) {
    return FileSetBody(hWnd, pStatus, hVol, TitleNo, Count, pFiles, SetKind::ADD,
                       GetApiNameW(API_MxVolTitleAddFileSet));
}

// Runs the same checks as MxVolTitleAddFileSet; the set kind alone selects the other volume
// operation.
MXEXPORT MXBOOL MXAPI MxVolTitleReplaceFileSet(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                               uint32_t Count, const mxFile* pFiles) {
    return FileSetBody(hWnd, pStatus, hVol, TitleNo, Count, pFiles, SetKind::REPLACE,
                       GetApiName(API_MxVolTitleReplaceFileSet));
}

MXEXPORT MXBOOL MXAPI MxVolTitleReplaceFileSetW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                                uint32_t Count, const mxFileW* pFiles) {
    return FileSetBody(hWnd, pStatus, hVol, TitleNo, Count, pFiles, SetKind::REPLACE,
                       GetApiNameW(API_MxVolTitleReplaceFileSet));
}

// No record comes with this call, so the title number goes to the volume without a check here.
MXEXPORT MXBOOL MXAPI MxVolTitleDeleteFileSet(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolTitleDeleteFileSet),
                    [&](void* ctx, MxVolAPI* api) -> ResultCode { return api->TitleDeleteFileSet(ctx, TitleNo); });
}

// The play list must have exactly the current length, as there is no older form to convert. It
// reaches the volume as the caller's own record, without a copy, and the handle stays null if a
// check refuses it.
MXEXPORT MXLISTHANDLE MXAPI MxVolMenuCreatePlayList(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t Number,
                                                    const mxPlayList* pPlayList) {
    MxHandleObject* handle = nullptr;
    OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolMenuCreatePlayList), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (!Readable(pPlayList, 4))
            return kBadPointer;
        if (StructLengthOf(pPlayList) != kPlayListSize)
            return BadValue("mxPlayList::StructLength");
        if (!Readable(pPlayList, kPlayListSize))
            return kBadPointer;
        return api->MenuCreatePlayList(ctx, &handle, Number, pPlayList);
    });
    return reinterpret_cast<MXLISTHANDLE>(handle);
}

// Follows the same steps as MxVolMenuCreatePlayList with another record type, so a change to the
// order of checks belongs in both.
MXEXPORT MXNAVHANDLE MXAPI MxVolMenuCreateNavigationObject(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                           uint32_t Number, const mxNavObject* pNavObject) {
    MxHandleObject* handle = nullptr;
    OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolMenuCreateNavigationObject), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (!Readable(pNavObject, 4))
            return kBadPointer;
        if (StructLengthOf(pNavObject) != kNavObjectSize)
            return BadValue("mxNavObject::StructLength");
        if (!Readable(pNavObject, kNavObjectSize))
            return kBadPointer;
        return api->MenuCreateNavigationObject(ctx, &handle, Number, pNavObject);
    });
    return reinterpret_cast<MXNAVHANDLE>(handle);
}

MXEXPORT MXBOOL MXAPI MxVolAddCdiApplication(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* First,
                                             const char* Second) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolAddCdiApplication), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        // The first path is required. The second may be null; it is then not probed and goes on to
        // the volume as null.
        if (ResIsBadStringPtrOrLen(First, kPathLimit) != 0 ||
            (Second != nullptr && ResIsBadStringPtrOrLen(Second, kPathLimit) != 0))
            return kBadPointer;
        return api->AddCdiApplication(ctx, First, Second);
    });
}

MXEXPORT MXBOOL MXAPI MxVolAddCdiApplicationW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* First,
                                              const MXWCHAR* Second) {
    return OnVolume(hWnd, pStatus, hVol, GetApiNameW(API_MxVolAddCdiApplication), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (ResIsBadStringPtrOrLenW(U16(First), kPathLimit) != 0 ||
            (Second != nullptr && ResIsBadStringPtrOrLenW(U16(Second), kPathLimit) != 0))
            return kBadPointer;
        char first[kNameBytes];
        char second[kNameBytes];
        ResultCode rc = HostFromWide(U16(First), first, "the first path");
        // When there is no second path its buffer stays uninitialised, which is why the call below
        // passes null instead of the buffer. A failure on the first path skips this conversion.
        if (rc == kSuccess && Second != nullptr)
            rc = HostFromWide(U16(Second), second, "the second path");
        if (rc != kSuccess)
            return rc;
        // An absent second path stays absent.
        return api->AddCdiApplication(ctx, first, Second != nullptr ? second : nullptr);
    });
}

MXEXPORT MXBOOL MXAPI MxVolAddBootDefaultImage(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* ImagePath,
                                               const mxBootImageParam* pParam) {
    return OnVolume(hWnd, pStatus, hVol, GetApiName(API_MxVolAddBootDefaultImage), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (ResIsBadStringPtrOrLen(ImagePath, kPathLimit) != 0)
            return kBadPointer;
        ResultCode rc = CheckBootParam(pParam);
        if (rc != kSuccess)
            return rc;
        // The volume gets a copy, so nothing it does through this pointer can change the caller's
        // const record.
        mxBootImageParam param;
        memcpy(&param, pParam, sizeof param);
        return api->AddDefaultBootImage(ctx, ImagePath, &param);
    });
}

MXEXPORT MXBOOL MXAPI MxVolAddBootDefaultImageW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                                const MXWCHAR* ImagePath, const mxBootImageParam* pParam) {
    return OnVolume(hWnd, pStatus, hVol, GetApiNameW(API_MxVolAddBootDefaultImage), [&](void* ctx, MxVolAPI* api) -> ResultCode {
        if (ResIsBadStringPtrOrLenW(U16(ImagePath), kPathLimit) != 0)
            return kBadPointer;
        ResultCode rc = CheckBootParam(pParam);
        if (rc != kSuccess)
            return rc;
        char path[kNameBytes];
        // Converted after the record check, so a call with a bad record returns without a message
        // about its path. The limit above counts units, but this buffer counts bytes: 400
        // characters of 3 bytes each pass there and are refused here, as they need 1200.
        rc = HostFromWide(U16(ImagePath), path, "the image path");
        if (rc != kSuccess)
            return rc;
        mxBootImageParam param;
        memcpy(&param, pParam, sizeof param);
        return api->AddDefaultBootImage(ctx, path, &param);
    });
}

}  // extern "C"
