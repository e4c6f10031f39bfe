// The attribute exports: one attribute of a volume or of a title per call. The
// records are checked here, the ANSI ones widened, and the attribute goes to
// the volume API object, which hands the file-system types to the file sets.
#include <cstring>
#include <initializer_list>

#include "api/record_fields.h"
#include "api/vol_api.h"
#include "api/vol_attributes.h"
#include "api/vol_options.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/msglib.h"
#include "volume/mx_volume.h"
#include "qnapi32.h"

namespace {

// Works on 8-bit and 16-bit fields alike. The bound is tested before the unit is read, so a field
// without a terminator yields its full size `units` and nothing past it is touched.
template <typename Char>
size_t FieldLength(const Char* field, size_t units) {
    size_t length = 0;
    while (length < units && field[length] != 0)
        ++length;
    return length;
}

// A text field holds at most `capacity` characters before its terminator
// (a field without terminator is too long).
template <typename Char, size_t N>
bool FieldTooLong(const Char (&field)[N], size_t capacity) {
    // In a field of 33 units with capacity 32, 32 characters and a zero give length 32 and pass.
    // With no zero in the field the length is 33 and it is refused. This holds as long as the
    // field has more units than `capacity`; a field of exactly `capacity` units would pass
    // unterminated.
    return FieldLength(field, N) > capacity;
}

// The identifier fields of the ISO 9660 and Joliet record, in either form;
// the long form adds the preparer and the three file names.
template <typename Record>
[[nodiscard]] ResultCode CheckIsoIdFields(const Record& record, bool longForm) {
    // These three texts belong to both forms of the record, so they are checked whatever
    // `longForm` says.
    if (FieldTooLong(record.SystemId, 32) || FieldTooLong(record.Publisher, 128) ||
        FieldTooLong(record.Application, 128))
        return kBadParameter;
    // A short record ends before these four texts. `TakeRecord` has zeroed them in the copy, so
    // they hold nothing of the caller's to check.
    if (longForm && (FieldTooLong(record.DataPreparer, 128) || FieldTooLong(record.CopyrightFile, 37) ||
                     FieldTooLong(record.AbstractFile, 37) || FieldTooLong(record.BibliographicFile, 37)))
        return kBadParameter;
    return kSuccess;
}

// The identifier fields of the UDF record, in either form.
template <typename Record>
[[nodiscard]] ResultCode CheckUdfIdFields(const Record& record) {
    // One template serves `mxUdfOpt` and `mxUdfOptW`: the limits count characters, so they are the
    // same for both widths.
    if (FieldTooLong(record.ImplementationUse, 126) || FieldTooLong(record.CopyrightFile, 30) ||
        FieldTooLong(record.AbstractFile, 30))
        return kBadParameter;
    return kSuccess;
}

// The record behind a data reference: readable over 4 bytes (3), StructLength
// one of the accepted (else the field's message, 4), readable over it (3).
template <typename Record>
[[nodiscard]] ResultCode TakeRecord(const void* data, const char* lengthField, uint32_t first, uint32_t second,
                                    Record* copy) {
    // The length word has to be readable before it can say how much more must be. That is why the
    // record is probed twice, first over 4 bytes and then over the length it states.
    if (data == nullptr || ResIsBadReadPtr(data, 4) != 0)
        return kBadPointer;
    const uint32_t length = RecordWord(data, 0);
    // Callers whose record has a single form pass the same size as `first` and `second`.
    if (length != first && length != second)
        return BadValue(lengthField);
    if (ResIsBadReadPtr(data, length) != 0)
        return kBadPointer;
    // Zeroing comes before the copy so that the fields a shorter form does not carry read as zero
    // or as empty text.
    memset(copy, 0, sizeof *copy);
    // The smaller of the two sizes is copied, so an accepted length larger than the local type
    // cannot write past `copy`.
    memcpy(copy, data, length < sizeof *copy ? length : sizeof *copy);
    return kSuccess;
}

// Types that need no check in the later switches end in a `default` that returns success, so an
// unknown type has to be stopped here. A new attribute type must be added to this list before an
// export will accept it.
bool IsKnownType(uint32_t type) {
    switch (type) {
    case MXATTR_VOLUME: case MXATTR_VOLUME_SET: case MXATTR_VOLUME_TIMES: case MXATTR_FILE_TIMES:
    case MXATTR_ISO9660_RULES: case MXATTR_ISO9660_IDS: case MXATTR_JOLIET_RULES: case MXATTR_JOLIET_IDS:
    case MXATTR_UDF_RULES: case MXATTR_UDF_IDS: case MXATTR_TITLE_1000: case MXATTR_TITLE_1001:
    case MXATTR_PLAY_LIST_TEXT: case MXATTR_MENU_BUTTONS: case MXATTR_EDITING:
        return true;
    default:
        return false;
    }
}

// Revisions are written without their point, so 102 is UDF 1.02 and 260 is UDF 2.60. Zero passes
// as well, which lets a record leave the revision unset.
bool IsKnownUdfRevision(uint32_t revision) {
    switch (revision) {
    case 0: case 102: case 150: case 200: case 201: case 250: case 260:
        return true;
    default:
        return false;
    }
}

// The volume-set words of an attribute; the messages of the options checks.
[[nodiscard]] ResultCode CheckSetWords(uint32_t size, uint32_t sequence) {
    // A bad size is remembered instead of returned at once, so one call can report both words.
    // Size 70000 with sequence 80000 gives two messages, while size 70000 with sequence 5 gives
    // the first one and still fails.
    ResultCode result = kSuccess;
    if (size > 65535) {
        ReportErrorText("Illegal parameter: volume set size out of range", 0);
        result = kBadParameter;
    }
    // The sequence number may equal the size but not exceed it. Size 0 therefore goes with
    // sequence 0 alone, and size 3 accepts 0 to 3.
    if (sequence > 65535 || sequence > size) {
        ReportErrorText("Illegal parameter: volume set sequence number out of range", 0);
        return kBadParameter;
    }
    return result;
}

}  // namespace

// Ten of the types `IsKnownType` accepts belong to the file systems. The two title types, the
// play-list text, the menu buttons and the editing type do not. A new file-system type has to be
// entered in both lists.
bool IsFsAttributeType(uint32_t type) {
    switch (type) {
    case MXATTR_VOLUME: case MXATTR_VOLUME_SET: case MXATTR_VOLUME_TIMES: case MXATTR_FILE_TIMES:
    case MXATTR_ISO9660_RULES: case MXATTR_ISO9660_IDS: case MXATTR_JOLIET_RULES: case MXATTR_JOLIET_IDS:
    case MXATTR_UDF_RULES: case MXATTR_UDF_IDS:
        return true;
    default:
        return false;
    }
}

// Holds the checks that do not depend on the character width, and both `CheckVolAttribute` and
// `CheckVolAttributeW` run it first. For the volume, volume-set, identifier and play-list types it
// returns success without looking at `Data`, so a caller using it alone must not read those
// records on the strength of its answer.
ResultCode CheckAttributeRecord(const mxAttribute* attribute, uint32_t title) {
    if (attribute == nullptr || ResIsBadReadPtr(attribute, 4) != 0)
        return kBadPointer;
    if (RecordWord(attribute, 0) != sizeof(mxAttribute))
        return BadValue("mxAttribute::StructLength");
    if (ResIsBadReadPtr(attribute, sizeof *attribute) != 0)
        return kBadPointer;
    const uint32_t type = attribute->Type;
    const void* data = attribute->Data;
    if (!IsKnownType(type))
        return BadValue("mxAttribute::Type");
    // The comparison relies on the numbering of the types: whatever is numbered up to
    // `MXATTR_UDF_IDS` belongs to the whole volume and needs title 0, as does the editing type. A
    // new title type must therefore get a number above `MXATTR_UDF_IDS`.
    if ((type <= MXATTR_UDF_IDS || type == MXATTR_EDITING) && title != 0)
        return BadValue("TitleNo");
    switch (type) {
    case MXATTR_TITLE_1000:
    case MXATTR_MENU_BUTTONS:
        // These two types need data: a null pointer is refused, and otherwise the first 4 bytes
        // must be readable.
        return data == nullptr || ResIsBadReadPtr(data, 4) != 0 ? kBadPointer : kSuccess;
    case MXATTR_TITLE_1001:
    case MXATTR_EDITING:
        // Here a null pointer is a valid value and passes; a pointer that is given must still be
        // readable over 4 bytes.
        return data != nullptr && ResIsBadReadPtr(data, 4) != 0 ? kBadPointer : kSuccess;
    // This record has three accepted lengths, one more than `TakeRecord` can compare, so the same
    // steps are written out: probe 4 bytes, check the length, probe the whole.
    case MXATTR_UDF_RULES: {
        if (data == nullptr || ResIsBadReadPtr(data, 4) != 0)
            return kBadPointer;
        const uint32_t length = RecordWord(data, 0);
        // The short form is accepted on its length and readability alone; neither the revision nor
        // the option mode is looked at.
        if (length == MXUDFRULES_SHORT)
            return ResIsBadReadPtr(data, length) != 0 ? kBadPointer : kSuccess;
        if (length != MXUDFRULES_REVISION && length != sizeof(mxUdfRules))
            return BadValue("mxUdfRules::StructLength");
        if (ResIsBadReadPtr(data, length) != 0)
            return kBadPointer;
        mxUdfRules rules;
        // The middle form ends before the full record does, so the remaining fields are zeroed
        // before `length` bytes are copied in.
        memset(&rules, 0, sizeof rules);
        memcpy(&rules, data, length);
        // `OptionMode` is tested in the full form alone, where the caller has supplied it; 0 to 3
        // are accepted.
        if (length == sizeof(mxUdfRules) && rules.OptionMode > 3)
            return kBadParameter;
        return IsKnownUdfRevision(rules.Revision) ? kSuccess : kBadParameter;
    }
    case MXATTR_VOLUME_TIMES: {
        mxVolumeTimes times;
        const ResultCode rc = TakeRecord(data, "mxVolumeTimes::StructLength", kVolumeTimesSize, kVolumeTimesSize, &times);
        if (rc != kSuccess)
            return rc;
        // A zero creation time counts as missing, so this attribute cannot be used to clear the
        // time.
        return times.CreationTime == 0 ? BadValue("mxVolumeTimes::CreationTime") : kSuccess;
    }
    case MXATTR_FILE_TIMES: {
        mxFileTimes times;
        const ResultCode rc = TakeRecord(data, "mxFileTimes::StructLength", kFileTimesSize, kFileTimesSize, &times);
        if (rc != kSuccess)
            return rc;
        // Modes 0 to 2 pass whatever `Time` holds. Mode 3 is the one that uses it and needs a
        // value other than zero; 4 and above are refused.
        if (times.Mode <= 2)
            return kSuccess;
        if (times.Mode == 3)
            return times.Time != 0 ? kSuccess : BadValue("mxFileTimes::Time");
        return BadValue("mxFileTimes::Mode");
    }
    case MXATTR_ISO9660_RULES: {
        mxIso9660Rules rules;
        // The copy is thrown away: `TakeRecord` is called for its pointer and length checks, and
        // the values of the rules are not judged here.
        return TakeRecord(data, "mxIso9660Rules::StructLength", kIso9660RulesSize, kIso9660RulesSize, &rules);
    }
    case MXATTR_JOLIET_RULES: {
        mxJolietRules rules;
        return TakeRecord(data, "mxJolietRules::StructLength", kJolietRulesSize, kJolietRulesSize, &rules);
    }
    default:
        // The types with text arrive here. Their records differ in the ANSI and the wide form, so
        // the two callers check them.
        return kSuccess;
    }
}

// Must succeed before `VolAttribute::FromAnsi`, which copies from the record without probing it
// again.
ResultCode CheckVolAttribute(uint32_t title, const mxAttribute* attribute) {
    ResultCode rc = CheckAttributeRecord(attribute, title);
    if (rc != kSuccess)
        return rc;
    const void* data = attribute->Data;
    switch (attribute->Type) {
    case MXATTR_VOLUME: {
        mxVolumeAttr record;
        rc = TakeRecord(data, "mxVolumeAttr::StructLength", kVolumeAttrSize, kVolumeAttrSize, &record);
        if (rc == kSuccess && FieldTooLong(record.VolumeId, 32)) {
            ReportErrorText("Illegal parameter: volume identifier too long", 0);
            rc = kBadParameter;
        }
        return rc;
    }
    case MXATTR_VOLUME_SET: {
        mxVolumeSetAttr record;
        rc = TakeRecord(data, "mxVolumeSetAttr::StructLength", kVolumeSetAttrSize, kVolumeSetAttrSize, &record);
        if (rc != kSuccess)
            return rc;
        return CheckVolumeSetFields(record.VolumeSetSize, 128, record.VolumeSetSequence, record.VolumeSetId, nullptr,
                                    0, nullptr, 0);
    }
    case MXATTR_ISO9660_IDS:
    case MXATTR_JOLIET_IDS: {
        mxIso9660Opt record;
        rc = TakeRecord(data, "mxIso9660Opt::StructLength", kIso9660OptSize, kIso9660OptShortSize, &record);
        // The stated length tells the forms apart, and it was copied with the record. Joliet uses
        // the same record and limits as ISO 9660.
        return rc != kSuccess ? rc : CheckIsoIdFields(record, record.StructLength == kIso9660OptSize);
    }
    case MXATTR_UDF_IDS: {
        mxUdfOpt record;
        rc = TakeRecord(data, "mxUdfOpt::StructLength", kUdfOptSize, kUdfOptSize, &record);
        return rc != kSuccess ? rc : CheckUdfIdFields(record);
    }
    case MXATTR_PLAY_LIST_TEXT:
        return ResIsBadStringPtrOrLen(static_cast<const char*>(data), kPlayListTextChars) != 0 ? kBadPointer
                                                                                              : kSuccess;
    default:
        return kSuccess;
    }
}

// The wide counterpart, to be passed before `VolAttribute::FromWide`. It follows the same order as
// the ANSI check but measures its fields in 16-bit units.
ResultCode CheckVolAttributeW(uint32_t title, const mxAttribute* attribute) {
    ResultCode rc = CheckAttributeRecord(attribute, title);
    if (rc != kSuccess)
        return rc;
    const void* data = attribute->Data;
    switch (attribute->Type) {
    case MXATTR_VOLUME: {
        mxVolumeAttrW record;
        rc = TakeRecord(data, "mxVolumeAttrW::StructLength", kVolumeAttrWSize, kVolumeAttrWSize, &record);
        if (rc == kSuccess && FieldTooLong(record.VolumeId, 32))
            rc = kBadParameter;
        return rc;
    }
    case MXATTR_VOLUME_SET: {
        mxVolumeSetAttrW record;
        rc = TakeRecord(data, "mxVolumeSetAttrW::StructLength", kVolumeSetAttrWSize, kVolumeSetAttrWSize, &record);
        if (rc != kSuccess)
            return rc;
        // The numbers are checked before the identifier, so a record wrong in both gets the
        // messages about the numbers.
        rc = CheckSetWords(record.VolumeSetSize, record.VolumeSetSequence);
        if (rc != kSuccess)
            return rc;
        return FieldTooLong(record.VolumeSetId, 128) ? kBadParameter : kSuccess;
    }
    case MXATTR_ISO9660_IDS:
    case MXATTR_JOLIET_IDS: {
        mxIso9660OptW record;
        rc = TakeRecord(data, "mxIso9660OptW::StructLength", kIso9660OptWSize, kIso9660OptWShortSize, &record);
        return rc != kSuccess ? rc : CheckIsoIdFields(record, record.StructLength > kIso9660OptWShortSize);
    }
    case MXATTR_UDF_IDS: {
        mxUdfOptW record;
        rc = TakeRecord(data, "mxUdfOptW::StructLength", kUdfOptWSize, kUdfOptWSize, &record);
        return rc != kSuccess ? rc : CheckUdfIdFields(record);
    }
    case MXATTR_PLAY_LIST_TEXT:
        return ResIsBadStringPtrOrLenW(static_cast<const char16_t*>(data), kPlayListTextChars) != 0 ? kBadPointer
                                                                                                   : kSuccess;
    default:
        return kSuccess;
    }
}

// ---- VolAttribute --------------------------------------------------------------------------

namespace {

// An ANSI field widened into a wide field: the checks left a terminator inside
// the source field, so the text always fits.
template <size_t N, size_t M>
[[nodiscard]] ResultCode Widen(const char (&source)[N], MXWCHAR (&target)[M]) {
    static_assert(M >= N, "the wide field holds the ANSI one");
    // One unit more than the source and zeroed, so the converter finds a terminator even if all N
    // bytes are in use.
    char text[N + 1] = {};
    memcpy(text, source, N);
    char16_t wide[M] = {};
    const ResultCode rc = mx_mbtwc(text, wide, M);
    if (rc != kSuccess)
        return rc;
    // The converter writes `char16_t` while the record uses `MXWCHAR`, so the units are carried
    // over one by one. The whole target is written, including the zeros after the text.
    for (size_t i = 0; i < M; ++i)
        target[i] = static_cast<MXWCHAR>(wide[i]);
    target[M - 1] = 0;
    return kSuccess;
}

// The record comes back zeroed except for its length word, so texts that are not filled in are
// empty. It is null when memory runs out. The caller owns it and hands it to `owned_`, whose
// destructor frees it with `ObjectFree`.
template <typename Wide>
Wide* NewRecord(uint32_t length) {
    void* memory = ObjectAlloc(sizeof(Wide));
    if (memory == nullptr)
        return nullptr;
    memset(memory, 0, sizeof(Wide));
    auto* record = static_cast<Wide*>(memory);
    record->StructLength = length;
    return record;
}

}  // namespace

// `data_` is not freed on its own: it points either into `owned_` or at the application's record,
// which stays the application's.
VolAttribute::~VolAttribute() {
    ObjectFree(owned_);
}

// Gives the volume one form to deal with: the ANSI records with text become wide ones in memory
// owned by this object, and the other types keep pointing at the caller's data. An object takes
// one attribute, since a second conversion would overwrite `owned_` and lose the first record.
ResultCode VolAttribute::FromAnsi(const mxAttribute* attribute) {
    type_ = attribute->Type;
    data_ = attribute->Data;
    ResultCode rc = kSuccess;
    switch (type_) {
    case MXATTR_VOLUME: {
        mxVolumeAttr in;
        memcpy(&in, data_, sizeof in);
        auto* out = NewRecord<mxVolumeAttrW>(kVolumeAttrWSize);
        if (out == nullptr)
            return kOutOfMemory;
        // Ownership is taken before the conversion, so a text that cannot be converted still
        // leaves the record to the destructor.
        owned_ = out;
        rc = Widen(in.VolumeId, out->VolumeId);
        break;
    }
    case MXATTR_VOLUME_SET: {
        mxVolumeSetAttr in;
        memcpy(&in, data_, sizeof in);
        auto* out = NewRecord<mxVolumeSetAttrW>(kVolumeSetAttrWSize);
        if (out == nullptr)
            return kOutOfMemory;
        owned_ = out;
        out->VolumeSetSize = in.VolumeSetSize;
        out->VolumeSetSequence = in.VolumeSetSequence;
        rc = Widen(in.VolumeSetId, out->VolumeSetId);
        break;
    }
    case MXATTR_ISO9660_IDS:
    case MXATTR_JOLIET_IDS: {
        // The short record's last four texts stay empty in the long wide record.
        mxIso9660Opt in;
        memset(&in, 0, sizeof in);
        memcpy(&in, data_, RecordWord(data_, 0));
        auto* out = NewRecord<mxIso9660OptW>(kIso9660OptWSize);
        if (out == nullptr)
            return kOutOfMemory;
        owned_ = out;
        // The list is built before the loop runs, so all seven texts are converted even if an
        // early one fails; the loop then keeps the first failure as the result.
        for (ResultCode step : {Widen(in.SystemId, out->SystemId), Widen(in.Publisher, out->Publisher),
                                Widen(in.Application, out->Application), Widen(in.DataPreparer, out->DataPreparer),
                                Widen(in.CopyrightFile, out->CopyrightFile), Widen(in.AbstractFile, out->AbstractFile),
                                Widen(in.BibliographicFile, out->BibliographicFile)}) {
            if (rc == kSuccess)
                rc = step;
        }
        break;
    }
    case MXATTR_UDF_IDS: {
        mxUdfOpt in;
        memcpy(&in, data_, sizeof in);
        auto* out = NewRecord<mxUdfOptW>(kUdfOptWSize);
        if (out == nullptr)
            return kOutOfMemory;
        owned_ = out;
        for (ResultCode step : {Widen(in.ImplementationUse, out->ImplementationUse),
                                Widen(in.CopyrightFile, out->CopyrightFile), Widen(in.AbstractFile, out->AbstractFile)}) {
            if (rc == kSuccess)
                rc = step;
        }
        break;
    }
    default:
        // Returning here leaves `data_` on the caller's record. The play-list text takes this path
        // too, because it is wanted as 8-bit text.
        return kSuccess;
    }
    data_ = owned_;
    return rc;
}

// The reverse of `FromAnsi`: wide records already have the form the volume takes and are passed
// through, and the play-list text alone is converted, down to 8-bit.
ResultCode VolAttribute::FromWide(const mxAttribute* attribute) {
    type_ = attribute->Type;
    data_ = attribute->Data;
    if (type_ != MXATTR_PLAY_LIST_TEXT)
        return kSuccess;
    // The volumes read the play-list text as 8-bit text.
    const uint32_t size = 4 * (kPlayListTextChars + 1);
    // The buffer allows four bytes for each permitted character and for the terminator, and
    // `mx_wctmb` is given the same size as its limit.
    char* text = static_cast<char*>(ObjectAlloc(size));
    if (text == nullptr)
        return kOutOfMemory;
    owned_ = text;
    data_ = text;
    return mx_wctmb(static_cast<const char16_t*>(attribute->Data), text, size);
}

// ---- the exports ---------------------------------------------------------------------------

namespace {

// The common path of the four exports: enter and lock, check, convert, set, leave. A failure skips
// the remaining steps instead of returning, because `ApiExit` has to run to release the locks and
// deliver the status.
MXBOOL SetAttributeBody(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t title,
                        const mxAttribute* pAttribute, bool wide, const char* apiName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    if (rc == kSuccess)
        rc = wide ? CheckVolAttributeW(title, pAttribute) : CheckVolAttribute(title, pAttribute);
    // Lives until the function returns, so `Data()` stays valid throughout `SetAttribute`. A
    // converted record is freed after that, so whatever the volume keeps for later must be its own
    // copy.
    VolAttribute attribute;
    if (rc == kSuccess)
        rc = wide ? attribute.FromWide(pAttribute) : attribute.FromAnsi(pAttribute);
    if (rc == kSuccess) {
        // The handle is treated as a record only after `EnterVolumeCall` has accepted it.
        auto* record = reinterpret_cast<MxVolHandle*>(hVol);
        rc = record->api()->SetAttribute(hWnd, title, attribute.Type(), attribute.Data());
    }
    return ApiExit(pStatus, rc, &locks);
}

}  // namespace

extern "C" {

MXEXPORT MXBOOL MXAPI MxVolSetVolAttribute(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                           const mxAttribute* pAttribute) {
    // Title 0 stands for the volume itself, which is why the title exports refuse it.
    return SetAttributeBody(hWnd, pStatus, hVol, 0, pAttribute, false, GetApiName(API_MxVolSetVolAttribute));
}

MXEXPORT MXBOOL MXAPI MxVolSetVolAttributeW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                            const mxAttribute* pAttribute) {
    return SetAttributeBody(hWnd, pStatus, hVol, 0, pAttribute, true, GetApiNameW(API_MxVolSetVolAttribute));
}

MXEXPORT MXBOOL MXAPI MxVolSetTitleAttribute(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                             const mxAttribute* pAttribute) {
    if (TitleNo == 0) {
        // Refused before the frame would look at anything else.
        ApiLockRecord locks;
        ApiCallContext context(hWnd, GetApiName(API_MxVolSetTitleAttribute));
        // The call is still entered, so a bad volume handle is reported as such and title 0
        // becomes the error only when the handle is good.
        ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
        if (rc == kSuccess)
            rc = kBadParameter;
        return ApiExit(pStatus, rc, &locks);
    }
    return SetAttributeBody(hWnd, pStatus, hVol, TitleNo, pAttribute, false, GetApiName(API_MxVolSetTitleAttribute));
}

MXEXPORT MXBOOL MXAPI MxVolSetTitleAttributeW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const mxAttribute* pAttribute) {
    if (TitleNo == 0) {
        ApiLockRecord locks;
        ApiCallContext context(hWnd, GetApiNameW(API_MxVolSetTitleAttribute));
        ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
        if (rc == kSuccess)
            rc = kBadParameter;
        return ApiExit(pStatus, rc, &locks);
    }
    return SetAttributeBody(hWnd, pStatus, hVol, TitleNo, pAttribute, true,
                            GetApiNameW(API_MxVolSetTitleAttribute));
}

}  // extern "C"
