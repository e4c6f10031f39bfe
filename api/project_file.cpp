// Project files read back: the record reader and the replay of each request on
// a new volume, and the exports that save, replay and keep the comments.
//
// A project file may come from anywhere, so nothing in it is taken on trust
// except what it asks for: every length, count and offset is bounded by its
// record and by the file, every text must end inside its field, and every
// request is rebuilt into the record its export takes and passes that export's
// checks before the volume sees it. A record that fails stops the replay (404,
// with a message naming the record's offset) and nothing of the volume stays.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/dev_handle.h"
#include "api/vol_api.h"
#include "api/vol_attributes.h"
#include "api/vol_options.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "engine/zone_copy.h"
#include "platform/filelib.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"
#include "qnapi32.h"
#include "volume/mx_volume.h"

namespace {

constexpr uint32_t kRequestAreaSize = 64;
constexpr uint32_t kHostTextBytes = 1025;          // 1024 characters and the terminator
// UTF-16 units with the terminator included, so a volume path may have up to 1024 units of text;
// `Text16` counts the zero in the length it compares with this.
constexpr uint32_t kPathUnits = 1025;
// Likewise 256 units of text and the terminator, used for the name field of the adding requests.
constexpr uint32_t kNameUnits = 257;

// Reports the text and yields the code in one expression, so a failing check can be written as a
// single return.
[[nodiscard]] ResultCode BadRecord(const char* text) {
    ReportErrorText(text, 0);
    return kBadProjectFile;
}

// `size` counts the data bytes after the header, not the header itself. `Read` sets it back to 0
// when the data are refused or cut short, so a caller does not take a length whose bytes are not
// in its buffer.
struct RecordHeader {
    uint32_t code = 0;
    uint32_t size = 0;
};

// The open project file, read front to back; `offset` is where the next record
// begins. Reads never go past the size the file had when it was opened.
class ProjectReader {
public:
    // The name serves the error messages alone. The file is borrowed: the caller opened it and
    // closes it after the last read.
    ProjectReader(const char* name, DosFile* file, uint64_t fileSize) : name_(name), file_(file), size_(fileSize) {}

    // Between two records this is where the next header starts, which is why the replay loop asks
    // for it before reading a request.
    uint64_t Offset() const { return offset_; }

    // One record into `buffer` of `capacity` bytes: the end of the file yields
    // PRJ_END_OF_FILE with size 0.
    [[nodiscard]] ResultCode Read(RecordHeader* header, uint8_t* buffer, uint32_t capacity, bool quiet = false) {
        *header = RecordHeader{};
        uint8_t bytes[kPrjHeaderSize];
        uint32_t count = 0;
        ResultCode rc = ReadBytes(bytes, kPrjHeaderSize, &count);
        if (rc != kSuccess)
            return rc;
        // No byte at all where a header should start is the regular end of the file. One byte up
        // to a header less one means the file was cut, and that is an error.
        if (count == 0) {
            header->code = PRJ_END_OF_FILE;
            return kSuccess;
        }
        if (count < kPrjHeaderSize)
            return quiet ? kBadProjectFile : BadRecord("Incomplete tag found in project file");
        if (memcmp(bytes, "MFLP", 4) != 0)
            return quiet ? kBadProjectFile : BadRecord("Illegal tag found in project file");
        // After the four tag bytes come two words: the code at byte 4 and the data size at byte 8.
        header->code = RecordWord(bytes, 4);
        header->size = RecordWord(bytes, 8);
        // A record without data succeeds here and leaves `buffer` untouched, so the caller must
        // look at the size before it uses the bytes.
        if (header->size == 0)
            return kSuccess;
        // Checked before the data are read, because the size comes from the file while `capacity`
        // is what the caller's buffer holds.
        if (header->size > capacity) {
            if (!quiet)
                ReportInternalError("Oversized data record found in project file");
            header->size = 0;
            return kBadProjectFile;
        }
        // A size that runs past the end of the file is known to be short before
        // anything is read.
        if (uint64_t{header->size} > size_ - offset_) {
            header->size = 0;
            return quiet ? kBadProjectFile : BadRecord("Incomplete data record found in project file");
        }
        rc = ReadBytes(buffer, header->size, &count);
        // The size was checked against the length taken at opening; a short count here means the
        // file gave fewer bytes than that length promised.
        if (rc != kSuccess || count < header->size) {
            header->size = 0;
            return rc != kSuccess ? rc : BadRecord("Incomplete data record found in project file");
        }
        return kSuccess;
    }

private:
    // Reads up to `size` bytes and counts what arrived. Reaching the end is no error here: the
    // result is success with a smaller count, and `Read` decides what that means. After a failed
    // read `offset_` stays where it was although the file position may have moved, so the reader
    // should not be used further.
    [[nodiscard]] ResultCode ReadBytes(uint8_t* buffer, uint32_t size, uint32_t* count) {
        *count = 0;
        const uint64_t left = size_ - offset_;
        // The cast loses nothing, since it is done only when `left` is smaller than a 32-bit size.
        const uint32_t wanted = left < size ? static_cast<uint32_t>(left) : size;
        // One call may deliver fewer bytes than asked for, so reading goes on until the wanted
        // count is reached or nothing more comes.
        while (*count < wanted) {
            uint32_t got = 0;
            const uint32_t error = DosReadFile(file_, buffer + *count, wanted - *count, &got);
            if (error != 0) {
                ReportFileMessage(MSG_FILE_READ, name_, error);
                return MapDosError(error);
            }
            // No error and no bytes means the file ends earlier than its size said; without this
            // exit the loop would not finish.
            if (got == 0)
                break;
            *count += got;
        }
        offset_ += *count;
        return kSuccess;
    }

    const char* name_;
    DosFile* file_;
    uint64_t size_;
    uint64_t offset_ = 0;
};

// The data of one record, taken field by field; any field that runs past the
// record's end, or a text that does not end where its length says, fails.
class Fields {
public:
    Fields(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}

    bool Word(uint32_t* value) {
        // `at_` stays at or below `size_`, so the difference cannot wrap, whereas `at_ + 4`
        // compared with the size could overflow. The other readers use the same form.
        if (size_ - at_ < 4)
            return false;
        *value = RecordWord(data_, at_);
        at_ += 4;
        return true;
    }
    // The low word comes first: words 1 and 2 give 0x200000001.
    bool Quad(uint64_t* value) {
        uint32_t low = 0;
        uint32_t high = 0;
        if (!Word(&low) || !Word(&high))
            return false;
        *value = uint64_t{high} << 32 | low;
        return true;
    }
    bool Bytes(void* target, uint32_t count) {
        if (size_ - at_ < count)
            return false;
        memcpy(target, data_ + at_, count);
        at_ += count;
        return true;
    }
    // A W(n) field: n units into `target`; it must hold its terminator.
    bool Wide(MXWCHAR* target, uint32_t units) {
        // Dividing the bytes left avoids a product that could overflow. 66 bytes left hold a field
        // of 33 units, 65 bytes do not.
        if ((size_ - at_) / 2 < units)
            return false;
        bool terminated = false;
        for (uint32_t i = 0; i < units; ++i) {
            // Each unit is put together from two bytes, low byte first, so the field may start at
            // an odd address and the result does not depend on the machine's byte order.
            target[i] = static_cast<MXWCHAR>(data_[at_ + 2 * i] | (data_[at_ + 2 * i + 1] << 8));
            // A zero anywhere in the field is enough, and the units behind it are copied as they
            // are. This differs from `Text8` and `Text16`, where the zero must be the last unit.
            terminated = terminated || target[i] == 0;
        }
        at_ += 2 * units;
        return terminated;
    }
    // text8: absent (null) when its length is 0; else at most `maxBytes` bytes
    // that end with the text's only zero.
    bool Text8(const char** text, uint32_t maxBytes) {
        uint32_t length = 0;
        *text = nullptr;
        if (!Word(&length))
            return false;
        // An absent text is a success with a null pointer, so a request that needs the text has to
        // test for null itself. An empty text is different: length 1, the zero alone.
        if (length == 0)
            return true;
        if (length > maxBytes || size_ - at_ < length)
            return false;
        const char* start = reinterpret_cast<const char*>(data_ + at_);
        // `memchr` finds the first zero, which must be the last byte. Length 3 with "ab" and a
        // zero passes; length 4 with "a", zero, "b", zero fails because the first zero is at index
        // 1.
        if (memchr(start, 0, length) != start + length - 1)
            return false;
        *text = start;
        at_ += length;
        return true;
    }
    // text16 into `buffer` of `units` units: absent when its length is 0.
    bool Text16(char16_t* buffer, uint32_t units, const char16_t** text) {
        uint32_t length = 0;
        *text = nullptr;
        if (!Word(&length))
            return false;
        if (length == 0)
            return true;
        // The length is in bytes, so it must be even, and half of it must fit the buffer,
        // terminator included: 1025 units admit a length of up to 2050.
        if ((length & 1) != 0 || length / 2 > units || size_ - at_ < length)
            return false;
        const uint32_t count = length / 2;
        for (uint32_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<char16_t>(data_[at_ + 2 * i] | (data_[at_ + 2 * i + 1] << 8));
            // The unit must be zero exactly when it is the last one. With length 6 the units a, b,
            // 0 pass, while a, 0, 0 fail at index 1 and a, b, c fail at index 2.
            if ((buffer[i] == 0) != (i + 1 == count))
                return false;
        }
        at_ += length;
        *text = buffer;
        return true;
    }
    // Tested once the last field is taken, so that a record with surplus bytes is refused rather
    // than half understood.
    bool AtEnd() const { return at_ == size_; }
    uint32_t Left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    uint32_t size_;
    uint32_t at_ = 0;
};

// The request area's expected size by code (0: no such request).
uint32_t RequestSize(uint32_t code) {
    switch (code) {
    case PRJ_CREATE_FROM_OPTIONS: case PRJ_ADD_TRACK: case PRJ_ADD_FILE: case PRJ_ADD_DIR:
    case PRJ_ADD_DIR_CONTENTS: case PRJ_ADD_SESSION: case PRJ_CREATE_DIR: case PRJ_ADD_COMPOUND_FILE:
    case PRJ_APPEND_COMPOUND_FILE: case PRJ_TITLE_ADD_FILE: case PRJ_MENU_ADD_FILE:
    case PRJ_TITLE_DEFINE_ENTRIES: case PRJ_SET_COMMENT:
        return 12;
    case PRJ_SET_REC_OPTIONS: case PRJ_ADD_BOOT_IMAGE: case PRJ_DELETE: case PRJ_RENAME:
        return 8;
    case PRJ_SET_ATTRIBUTE: case PRJ_TITLE_ADD_FILE_SET: case PRJ_TITLE_REPLACE_FILE_SET:
    case PRJ_TITLE_DELETE_FILE_SET:
        return 16;
    default:
        return 0;
    }
}

// What a check of an export gave, as the replay's answer: a refused record is
// a bad project file.
[[nodiscard]] ResultCode Refused(ResultCode rc) {
    // Results other than these two, success among them, pass through unchanged.
    return rc == kBadPointer || rc == kBadParameter ? kBadProjectFile : rc;
}

// ---- rebuilding the options record -------------------------------------------------------
[[nodiscard]] bool OptionsFromData(Fields& in, uint32_t format, mxVolOptionsW* o) {
    // The record is cleared first, so whatever the file does not carry is 0. `StructLength` and
    // the format are set here, since the data hold neither.
    memset(o, 0, sizeof *o);
    o->StructLength = MXVOLOPTIONSW_SIZE;
    o->Format = format;
    switch (GetVolOptionsGroup(format)) {
    case VOLOPT_VCD: {
        auto& g = o->Group.Vcd;
        // The && chain runs from left to right, so its order is the order of the fields in the
        // file. Moving a term would read the wrong bytes, and the catalogue check has to follow
        // the read that fills the number.
        return in.Word(&g.VolumeSetSize) && in.Word(&g.VolumeSetSequence) && in.Wide(g.VolumeSetId, 129) &&
               in.Wide(g.VolumeId, 17) && in.Word(&g.InfoOption1) && in.Word(&g.InfoOption2) &&
               in.Bytes(g.CatalogueNumber, 14) && in.Word(&g.Joliet) &&
               CheckCatalogueNumber(g.CatalogueNumber, 14) == kSuccess;
    }
    case VOLOPT_DVD: {
        auto& g = o->Group.Dvd;
        uint8_t flags[4] = {};
        if (!(in.Word(&g.VolumeSetSize) && in.Word(&g.VolumeSetSequence) && in.Wide(g.VolumeSetId, 111) &&
              in.Wide(g.VolumeId, 17) && in.Bytes(g.CatalogueNumber, 14) && in.Bytes(flags, 4)))
            return false;
        // The options are packed as bits of the first byte: 5 sets options 0 and 2 and clears 1
        // and 3. The other three bytes are taken but not used.
        for (int i = 0; i < 4; ++i)
            g.Options[i] = (flags[0] >> i) & 1u;
        return CheckCatalogueNumber(g.CatalogueNumber, 14) == kSuccess;
    }
    case VOLOPT_DATA: {
        auto& g = o->Group.Data;
        return in.Word(&g.FileSystems) && in.Word(&g.VolumeSetSize) && in.Word(&g.VolumeSetSequence) &&
               in.Wide(g.VolumeSetId, 129) && in.Wide(g.VolumeId, 33) && in.Bytes(g.CatalogueNumber, 14) &&
               in.Word(&g.DataMode) && CheckCatalogueNumber(g.CatalogueNumber, 14) == kSuccess;
    }
    case VOLOPT_TRACKS:
        return in.Bytes(o->Group.Tracks.CatalogueNumber, 14) &&
               CheckCatalogueNumber(o->Group.Tracks.CatalogueNumber, 14) == kSuccess;
    case VOLOPT_SESSION: {
        // These four bytes have no place in the record but must still be taken, or the caller's
        // `AtEnd` test would fail.
        uint8_t unused[4];
        return in.Word(&o->Group.Session.SessionNumber) && in.Word(&o->Group.Session.DvdExtension) &&
               in.Bytes(unused, 4);
    }
    case VOLOPT_HDDVD: {
        auto& g = o->Group.HdDvd;
        uint8_t flags[4] = {};
        if (!(in.Word(&g.VolumeSetSize) && in.Word(&g.VolumeSetSequence) && in.Wide(g.VolumeSetId, 111) &&
              in.Wide(g.VolumeId, 17) && in.Bytes(flags, 4)))
            return false;
        // Five options here against four for DVD, again from the first byte: 0x11 sets options 0
        // and 4. This group has no catalogue number to read or check.
        for (int i = 0; i < 5; ++i)
            g.Options[i] = (flags[0] >> i) & 1u;
        return true;
    }
    default:
        return false;
    }
}

// ---- rebuilding an attribute ------------------------------------------------------------
// Every record an attribute can point to, rebuilt from its data.
union AttributeRecord {
    mxVolumeAttrW volume;
    mxVolumeSetAttrW volumeSet;
    mxVolumeTimes volumeTimes;
    mxFileTimes fileTimes;
    mxIso9660Rules isoRules;
    mxIso9660OptW isoIds;
    mxJolietRules jolietRules;
    mxUdfRules udfRules;
    mxUdfOptW udfIds;
    uint32_t value;
};

// 0 with the record; kBadProjectFile for data that do not fit the type; 5 for
// a type the reader does not know.
[[nodiscard]] ResultCode AttributeFromData(Fields& in, uint32_t type, uint32_t size, AttributeRecord* r,
                                           const void** data) {
    memset(r, 0, sizeof *r);
    *data = r;
    bool ok = false;
    switch (type) {
    case MXATTR_VOLUME:
        r->volume.StructLength = kVolumeAttrWSize;
        // 33 units of 2 bytes make the 66.
        ok = size == 66 && in.Wide(r->volume.VolumeId, 33);
        break;
    case MXATTR_VOLUME_SET:
        r->volumeSet.StructLength = kVolumeSetAttrWSize;
        // Two words and 129 units: 4 + 4 + 258 = 266.
        ok = size == 266 && in.Word(&r->volumeSet.VolumeSetSize) && in.Word(&r->volumeSet.VolumeSetSequence) &&
             in.Wide(r->volumeSet.VolumeSetId, 129);
        break;
    case MXATTR_VOLUME_TIMES: {
        // The record is packed: its times are assigned, never written through pointers.
        uint64_t t[4] = {};
        ok = size == 32 && in.Quad(&t[0]) && in.Quad(&t[1]) && in.Quad(&t[2]) && in.Quad(&t[3]);
        r->volumeTimes.StructLength = kVolumeTimesSize;
        r->volumeTimes.CreationTime = t[0];
        r->volumeTimes.ModificationTime = t[1];
        r->volumeTimes.ExpirationTime = t[2];
        r->volumeTimes.EffectiveTime = t[3];
        break;
    }
    case MXATTR_FILE_TIMES:
        r->fileTimes.StructLength = kFileTimesSize;
        ok = size == 12 && in.Word(&r->fileTimes.Mode) && in.Quad(&r->fileTimes.Time);
        break;
    case MXATTR_ISO9660_RULES: {
        // Word 0 is the structure length, supplied here; the other eleven come from the file,
        // hence 44 bytes of data. If a read fails the words are still copied, but the caller sees
        // only the failure code.
        uint32_t words[12] = {kIso9660RulesSize};
        ok = size == 44;
        for (uint32_t i = 1; ok && i < 12; ++i)
            ok = in.Word(&words[i]);
        memcpy(&r->isoRules, words, sizeof words);
        break;
    }
    case MXATTR_ISO9660_IDS:
    case MXATTR_JOLIET_IDS: {
        auto& ids = r->isoIds;
        // Both types share one layout in two lengths. The short one holds 33 + 129 + 129 units,
        // 582 bytes; the long one adds 129 and three times 38 units, another 486 bytes, which
        // gives 1068.
        ids.StructLength = size == 582 ? kIso9660OptWShortSize : kIso9660OptWSize;
        ok = (size == 582 || size == 1068) && in.Wide(ids.SystemId, 33) && in.Wide(ids.Publisher, 129) &&
             in.Wide(ids.Application, 129);
        if (ok && size == 1068)
            ok = in.Wide(ids.DataPreparer, 129) && in.Wide(ids.CopyrightFile, 38) && in.Wide(ids.AbstractFile, 38) &&
                 in.Wide(ids.BibliographicFile, 38);
        break;
    }
    case MXATTR_JOLIET_RULES:
        r->jolietRules.StructLength = kJolietRulesSize;
        ok = size == 8 && in.Word(&r->jolietRules.MaxPathLength) && in.Word(&r->jolietRules.Flags);
        break;
    case MXATTR_UDF_RULES: {
        // The record's length is one of its fields: the attribute check takes
        // only 8, 12 and 24, and the words the length does not cover stay 0.
        uint32_t words[6] = {};
        // The file holds all six words whatever length the first one states, so the data size is
        // fixed at 24.
        ok = size == 24;
        for (uint32_t i = 0; ok && i < 6; ++i)
            ok = in.Word(&words[i]);
        r->udfRules.StructLength = words[0];
        r->udfRules.Flags = words[1];
        if (words[0] == MXUDFRULES_REVISION || words[0] == sizeof(mxUdfRules))
            r->udfRules.Revision = words[2];
        if (words[0] == sizeof(mxUdfRules)) {
            r->udfRules.OptionMode = words[3];
            r->udfRules.OptionFlags = words[4];
            r->udfRules.OptionWord3 = words[5];
        }
        break;
    }
    case MXATTR_UDF_IDS:
        r->udfIds.StructLength = kUdfOptWSize;
        // 127 + 31 + 31 units make 378 bytes.
        ok = size == 378 && in.Wide(r->udfIds.ImplementationUse, 127) && in.Wide(r->udfIds.CopyrightFile, 31) &&
             in.Wide(r->udfIds.AbstractFile, 31);
        break;
    case MXATTR_TITLE_1000:
    case MXATTR_TITLE_1001:
    case MXATTR_MENU_BUTTONS:
    case MXATTR_EDITING:
        // `data` was set to the union's start, which is also where `value` lies, so the attribute
        // points at this word.
        ok = size == 4 && in.Word(&r->value);
        break;
    case MXATTR_PLAY_LIST_TEXT: {
        // The text alone is the data: it must end with its only zero.
        ok = false;
        // A copy for the check alone. Its size also sets the limit for the text: at most
        // `kPlayListTextChars` bytes and the zero. A size of 1 is the empty text.
        uint8_t text[kPlayListTextChars + 1];
        if (size >= 1 && size <= sizeof text && in.Bytes(text, size) && memchr(text, 0, size) == text + size - 1) {
            *data = nullptr;   // the caller points at the record's bytes
            return kSuccess;
        }
        break;
    }
    default:
        ReportErrorText("Unsupported attribute found in project file", 0);
        return kNotAllowed;
    }
    return ok && in.AtEnd() ? kSuccess : kBadProjectFile;
}

}  // namespace

// ---- the replay ----------------------------------------------------------------------------

namespace {

// One request record and its data, replayed on `api`.
class Replay {
public:
    Replay(MxVolAPI* api, void* ctx, const char* tmpPath) : api_(api), ctx_(ctx), tmpPath_(tmpPath) {}

    [[nodiscard]] ResultCode Record(ProjectReader& reader, uint8_t* buffer, bool* end);

private:
    [[nodiscard]] ResultCode Request(uint32_t code, const uint32_t* values, const uint8_t* data, uint32_t size);
    [[nodiscard]] ResultCode Create(uint32_t format, Fields& in);
    [[nodiscard]] ResultCode Attribute(uint32_t title, uint32_t type, const uint8_t* data, uint32_t size);
    [[nodiscard]] ResultCode AddObject(uint32_t code, uint32_t value, Fields& in);
    [[nodiscard]] ResultCode TitleFile(uint32_t code, uint32_t number, Fields& in);
    [[nodiscard]] ResultCode Entries(uint32_t title, Fields& in);
    [[nodiscard]] ResultCode FileSet(uint32_t code, uint32_t title, uint32_t count, Fields& in);
    [[nodiscard]] ResultCode Track(uint32_t number, Fields& in);

    MxVolAPI* api_;
    void* ctx_;
    const char* tmpPath_;
};

// Takes one request from the file together with the data record it announces, checks the frame of
// both and hands them to `Request`. `end` becomes true only when the file stops exactly where a
// request would begin. Requests replayed earlier stay in the volume after a failure; undoing them
// is left to `CreateFromFile`.
ResultCode Replay::Record(ProjectReader& reader, uint8_t* buffer, bool* end) {
    *end = false;
    uint8_t area[kRequestAreaSize];
    RecordHeader request;
    ResultCode rc = reader.Read(&request, area, sizeof area);
    if (rc != kSuccess)
        return rc;
    if (request.code == PRJ_END_OF_FILE) {
        *end = true;
        return kSuccess;
    }
    const uint32_t expected = RequestSize(request.code);
    // The order matters: `area` is not initialised, and the version word may be read only once the
    // size has shown that the bytes are there.
    if (expected == 0 || request.size != expected || RecordWord(area, 0) != 1)
        return BadRecord("Unsupported request found in project file");
    uint32_t values[3] = {};
    // The version word and the length word are taken off. 16 bytes are 4 words and give 2 values,
    // at bytes 4 and 8, with the announced length at byte 12; 8 bytes give none, with the length
    // at byte 4.
    const uint32_t valueCount = expected / 4 - 2;
    for (uint32_t i = 0; i < valueCount; ++i)
        values[i] = RecordWord(area, 4 + 4 * i);
    const uint32_t announced = RecordWord(area, expected - 4);
    uint32_t size = 0;
    // With an announced length of 0 no data record follows. Reading one anyway would take the next
    // request for data.
    if (announced != 0) {
        RecordHeader data;
        rc = reader.Read(&data, buffer, kReplayBufferSize);
        if (rc != kSuccess)
            return rc;
        // The end of the file is fine between requests but not here, where the request has
        // promised data.
        if (data.code == PRJ_END_OF_FILE)
            return BadRecord("Incomplete data record found in project file");
        // The length is stated twice, in the request and in the data record's header, and the two
        // must agree.
        if (data.size != announced)
            return BadRecord("Data record has illegal size in project file");
        if (data.code != PRJ_DATA_RECORD)
            return BadRecord("Data record has illegal type code in project file");
        size = data.size;
    }
    // Without a data record `buffer` may still hold bytes of an earlier one; the size of 0 keeps
    // the fields from reading them.
    return Request(request.code, values, buffer, size);
}

// Chooses the handler by code. The handlers must account for all of the data, by an exact size or
// by `AtEnd`, before they call the volume, so a malformed record does not reach it half parsed.
ResultCode Replay::Request(uint32_t code, const uint32_t* values, const uint8_t* data, uint32_t size) {
    Fields in(data, size);
    switch (code) {
    case PRJ_CREATE_FROM_OPTIONS:
        return Create(values[0], in);
    case PRJ_SET_ATTRIBUTE:
        // Gets the raw bytes instead of `in`, because the play-list text is passed on as a pointer
        // to them.
        return Attribute(values[0], values[1], data, size);
    case PRJ_SET_REC_OPTIONS: {
        mxRecOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = sizeof options;
        uint8_t reserved[2];
        // The exact size stands in for a test at the end: 4 + 2 + 2 + 4 + 4 + 4 = 20. The two
        // reserved bytes are read only to step over them.
        if (!(size == 20 && in.Word(&options.Mode) && in.Bytes(options.VerifyOptions, 2) && in.Bytes(reserved, 2) &&
              in.Word(&options.SkipAudioVerify) && in.Word(&options.SkipForm2Compare) &&
              in.Word(&options.SourceOpenMode)))
            return kBadProjectFile;
        return api_->SetRecOptions(ctx_, &options);
    }
    case PRJ_ADD_FILE:
    case PRJ_ADD_COMPOUND_FILE:
    case PRJ_ADD_DIR:
    case PRJ_ADD_DIR_CONTENTS:
    case PRJ_ADD_SESSION:
    case PRJ_CREATE_DIR:
    case PRJ_APPEND_COMPOUND_FILE:
        return AddObject(code, values[0], in);
    case PRJ_DELETE:
    case PRJ_RENAME: {
        uint32_t kind = 0;
        char16_t first[kPathUnits];
        char16_t second[kPathUnits];
        const char16_t* from = nullptr;
        const char16_t* to = nullptr;
        // Both requests begin with the kind and the first path, and an absent path is refused. The
        // path is copied into `first`, so `from` holds only within this block.
        if (!in.Word(&kind) || (kind != OBJECT_KIND_FILE && kind != OBJECT_KIND_DIRECTORY) ||
            !in.Text16(first, kPathUnits, &from) || from == nullptr)
            return kBadProjectFile;
        // Only a rename reads a second path. A delete record that carries one still has bytes left
        // and fails the next test.
        if (code == PRJ_RENAME && (!in.Text16(second, kPathUnits, &to) || to == nullptr))
            return kBadProjectFile;
        if (!in.AtEnd())
            return kBadProjectFile;
        return code == PRJ_DELETE ? api_->DeleteFileDir(ctx_, from, kind) : api_->RenameFileDir(ctx_, from, to, kind);
    }
    case PRJ_ADD_BOOT_IMAGE: {
        // The image path, then the flags as 0 or 1 and the parameter bytes.
        const char* path = nullptr;
        uint8_t flags[3];
        uint8_t bytes[7];
        mxBootImageParam param;
        memset(&param, 0, sizeof param);
        param.StructLength = sizeof param;
        // The file keeps these values as packed bytes, which are spread over the parameter record
        // below once the whole record has proved well formed.
        if (!in.Text8(&path, kHostPathSize) || path == nullptr || !in.Bytes(flags, 3) || !in.Bytes(bytes, 7) ||
            !in.Bytes(param.IdString, sizeof param.IdString) || !in.Bytes(&param.Extra, 1) || !in.AtEnd())
            return kBadProjectFile;
        if (flags[0] > 1 || flags[1] > 1 || flags[2] > 1)
            return kBadProjectFile;
        param.Bootable = flags[0];
        param.Flags1 = flags[1];
        param.Flags2 = flags[2];
        param.PlatformId = bytes[0];
        param.MediaType = bytes[1];
        param.SystemType = bytes[2];
        // Low byte first: the bytes 0x34 and 0x12 give 0x1234. The shift binds tighter than the
        // or, so no brackets are needed.
        param.LoadSegment = static_cast<uint16_t>(bytes[3] | bytes[4] << 8);
        param.SectorCount = static_cast<uint16_t>(bytes[5] | bytes[6] << 8);
        return api_->AddDefaultBootImage(ctx_, path, &param);
    }
    case PRJ_SET_COMMENT:
        if (values[0] != MXCOMMENT_0 && values[0] != MXCOMMENT_1000)
            return kBadProjectFile;
        // The comment goes in as raw bytes with its size and need not end with a zero. A refusal
        // by `SetComment` for a bad pointer or parameter is turned into a bad project file, since
        // the values came from the file.
        return Refused(api_->SetComment(ctx_, values[0], data, size));
    case PRJ_TITLE_ADD_FILE:
    case PRJ_MENU_ADD_FILE:
        return TitleFile(code, values[0], in);
    case PRJ_TITLE_DEFINE_ENTRIES:
        return Entries(values[0], in);
    case PRJ_TITLE_ADD_FILE_SET:
    case PRJ_TITLE_REPLACE_FILE_SET:
    case PRJ_TITLE_DELETE_FILE_SET:
        return FileSet(code, values[0], values[1], in);
    case PRJ_ADD_TRACK:
        return Track(values[0], in);
    default:
        return BadRecord("Unsupported request found in project file");
    }
}

// The path and nine common fields come first; the data mode among them decides what follows. Mode
// 1 goes on with a text, sound settings and index values, modes 2 to 8 with four words. Fields of
// the branch not taken stay 0 from the clearing at the top.
ResultCode Replay::Track(uint32_t number, Fields& in) {
    TrackParam param;
    memset(&param, 0, sizeof param);
    param.structLength = kTrackParamSize;
    const char* path = nullptr;
    if (!(in.Text8(&path, kHostTextBytes) && path != nullptr && in.Word(&param.valid) && in.Word(&param.dataOffset) &&
          in.Word(&param.dataMode) && in.Bytes(param.isrc, sizeof param.isrc) && in.Word(&param.sectorSize) &&
          in.Word(&param.preGap) && in.Word(&param.preGapIncluded) && in.Word(&param.trackLength) &&
          in.Word(&param.trailing)))
        return kBadProjectFile;
    if (param.dataMode == 1) {
        const char* text = nullptr;
        uint32_t count = 0;
        if (!(in.Text8(&text, kTrackTextBytes) && in.Word(&param.preEmphasis) && in.Word(&param.bigEndian) &&
              in.Word(&param.channelOrder) && in.Word(&param.frames[0]) && in.Word(&param.frames[1]) &&
              in.Word(&param.frames[2]) && in.Word(&param.frames[3]) && in.Word(&count)))
            return kBadProjectFile;
        // The index values end before the source kind.
        if (count > kTrackIndexValues)
            return kBadProjectFile;
        param.indexCount = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (!in.Word(&param.indexValues[i]))
                return kBadProjectFile;
        }
        if (!in.Word(&param.sourceKind))
            return kBadProjectFile;
        // `Text8` has limited the text to `kTrackTextBytes` with its zero. The zero itself is not
        // copied; the record was cleared beforehand.
        if (text != nullptr)
            memcpy(reinterpret_cast<uint8_t*>(&param) + kTrackTextOffset, text, strlen(text));
    } else {
        // Mode 0 ends up here as well. An unknown mode gives a different code from a malformed
        // record.
        if (param.dataMode < 2 || param.dataMode > 8)
            return kInternalError;
        if (!(in.Word(&param.fileSystems) && in.Word(&param.firstSector) && in.Word(&param.dataSectors) &&
              in.Word(&param.furtherSectors)))
            return kBadProjectFile;
    }
    if (!in.AtEnd())
        return kBadProjectFile;
    return api_->AddTrack(ctx_, number, path, &param);
}

ResultCode Replay::TitleFile(uint32_t code, uint32_t number, Fields& in) {
    // The file type, then the name's bytes up to its only zero (no length word).
    mxFile file;
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    // The name has no length of its own, so its size is what the type word leaves over: 16 bytes
    // of data give a name of 12 bytes, zero included. Under 4 bytes the subtraction would wrap,
    // hence the 0, which the next test refuses.
    const uint32_t nameBytes = in.Left() >= 4 ? in.Left() - 4 : 0;
    if (!in.Word(&file.FileType) || nameBytes == 0 || nameBytes > sizeof file.Name ||
        !in.Bytes(file.Name, nameBytes) || memchr(file.Name, 0, nameBytes) != file.Name + nameBytes - 1)
        return kBadProjectFile;
    MxHandleObject* handle = nullptr;   // the volume keeps it; the replay has no use for it
    return code == PRJ_TITLE_ADD_FILE ? api_->TitleAddFile(ctx_, &handle, number, &file)
                                      : api_->MenuAddFile(ctx_, &handle, number, &file);
}

ResultCode Replay::Entries(uint32_t title, Fields& in) {
    // The number of entries is not stored but follows from the data: 12 bytes are 3 entries, while
    // 13 are refused. As the count comes from a byte length, `count * sizeof(uint32_t)` below
    // cannot overflow.
    const uint32_t count = in.Left() / 4;
    if (in.Left() % 4 != 0)
        return kBadProjectFile;
    // An empty list is a valid request and goes on as a null pointer with count 0, without an
    // allocation.
    if (count == 0)
        return api_->TitleDefineEntries(ctx_, title, nullptr, 0);
    // The owner releases the array on each way out, so it lives just as long as the call that
    // receives it.
    Owned<uint32_t, ReleaseObjectMemory> entries(static_cast<uint32_t*>(ObjectAlloc(count * sizeof(uint32_t))));
    if (entries.get() == nullptr)
        return QN_OUT_OF_MEMORY();
    // The result can be dropped because `count` was worked out from the bytes left, so each of
    // these reads succeeds.
    for (uint32_t i = 0; i < count; ++i)
        (void)in.Word(&entries.get()[i]);
    return api_->TitleDefineEntries(ctx_, title, entries.get(), count);
}

ResultCode Replay::FileSet(uint32_t code, uint32_t title, uint32_t count, Fields& in) {
    // Deleting takes neither files nor data, so a count or leftover bytes mean a bad record.
    if (code == PRJ_TITLE_DELETE_FILE_SET)
        return count == 0 && in.AtEnd() ? api_->TitleDeleteFileSet(ctx_, title) : kBadProjectFile;
    // Each file takes at least its type, a length word and one byte: a count
    // the data cannot hold is refused before anything is allocated.
    if (count == 0 || count > in.Left() / 9)
        return kBadProjectFile;
    Owned<mxFile, ReleaseObjectMemory> files(static_cast<mxFile*>(ObjectAlloc(count * sizeof(mxFile))));
    if (files.get() == nullptr)
        return QN_OUT_OF_MEMORY();
    // Clears what the loop does not set, so that the volume gets zeros there and not leftovers of
    // the memory.
    memset(files.get(), 0, count * sizeof(mxFile));
    for (uint32_t i = 0; i < count; ++i) {
        mxFile& file = files.get()[i];
        file.StructLength = MXFILE_SIZE;
        const char* name = nullptr;
        if (!in.Word(&file.FileType) || !in.Text8(&name, sizeof file.Name) || name == nullptr)
            return kBadProjectFile;
        // The copy fits because `Text8` was given the size of `Name` as its limit, terminator
        // included.
        strcpy(file.Name, name);
    }
    if (!in.AtEnd())
        return kBadProjectFile;
    return code == PRJ_TITLE_ADD_FILE_SET ? api_->TitleAddFileSet(ctx_, title, count, files.get())
                                          : api_->TitleReplaceFileSet(ctx_, title, count, files.get());
}

ResultCode Replay::Create(uint32_t format, Fields& in) {
    // A volume that refuses discs with directly recorded files replays as the
    // plain data volume of its medium.
    if (format == 21)
        format = 12;
    else if (format == 22)
        format = 14;
    // Tested after 21 and 22 have been mapped, so those two pass while 0 and anything above 22 are
    // refused.
    if (format < 1 || format > 20) {
        ReportErrorText("Unsupported volume format found in project file", 0);
        return kNotAllowed;
    }
    mxVolOptionsW options;
    // `options` needs no clearing here, as `OptionsFromData` does that first. Both tests come
    // before the create call, so a bad record builds no volume.
    if (!OptionsFromData(in, format, &options) || !in.AtEnd())
        return kBadProjectFile;
    ResultCode rc = api_->CreateFromOptions(ctx_, &options, tmpPath_);
    // `CreateFromFile` sets the device when its caller gave a drive. Mounting right after the
    // creation means the requests that follow work on a volume already tied to that drive.
    if (rc == kSuccess && api_->replayDevice != nullptr)
        rc = api_->MountDev(ctx_, api_->replayDevice, api_->replayHandle);
    return rc;
}

ResultCode Replay::Attribute(uint32_t title, uint32_t type, const uint8_t* data, uint32_t size) {
    Fields in(data, size);
    // Must stay in scope until the end of the method, as `attribute.Data` usually points into it.
    AttributeRecord record;
    const void* pointer = nullptr;
    ResultCode rc = AttributeFromData(in, type, size, &record, &pointer);
    if (rc != kSuccess)
        return rc;
    mxAttribute attribute;
    attribute.StructLength = sizeof attribute;
    attribute.Type = type;
    // A null pointer after a success marks the play-list text, which is used straight from the
    // record's bytes; the other types use the rebuilt record.
    attribute.Data = pointer != nullptr ? pointer : data;
    // The play-list text is 8-bit in the file as in the volume: the ANSI check.
    rc = type == MXATTR_PLAY_LIST_TEXT ? CheckVolAttribute(title, &attribute) : CheckVolAttributeW(title, &attribute);
    if (rc != kSuccess)
        return Refused(rc);
    return api_->SetAttribute(ctx_, title, type, attribute.Data);
}

// The object requests share one layout: source, destination, name, action, flags. It is parsed
// here once, and the switch then states for each code which of these must be present, absent or
// empty before it calls the volume. The texts point into the two local buffers and the record, so
// they hold only during that call.
ResultCode Replay::AddObject(uint32_t code, uint32_t value, Fields& in) {
    const char* source = nullptr;
    char16_t destinationBuffer[kPathUnits];
    char16_t nameBuffer[kPathUnits];
    const char16_t* destination = nullptr;
    const char16_t* name = nullptr;
    uint32_t action = 0;
    uint32_t flags = 0;
    // The append record's second text is a volume path, the others' a name.
    const uint32_t nameUnits = code == PRJ_APPEND_COMPOUND_FILE ? kPathUnits : kNameUnits;
    if (!(in.Text8(&source, kHostTextBytes) && in.Text16(destinationBuffer, kPathUnits, &destination) &&
          in.Text16(nameBuffer, nameUnits, &name) && in.Word(&action) && in.Word(&flags) && in.AtEnd()))
        return kBadProjectFile;
    // What the adding exports refuse: a reserved word, an action out of range.
    if (flags != 0 || action > ADD_ACTION_KEEP)
        return kBadProjectFile;
    switch (code) {
    case PRJ_ADD_FILE:
    case PRJ_ADD_COMPOUND_FILE:
    case PRJ_ADD_DIR:
    case PRJ_ADD_DIR_CONTENTS:
        if (source == nullptr || (code == PRJ_ADD_DIR_CONTENTS && name != nullptr))
            return kBadProjectFile;
        // Only the session request has a use for the value; the others must carry all bits set.
        if (value != 0xFFFFFFFFu)
            return kBadProjectFile;
        // An absent destination reaches the volume as an empty text, not as null, while an absent
        // name stays null.
        if (destination == nullptr)
            destination = u"";
        if (code == PRJ_ADD_FILE || code == PRJ_ADD_COMPOUND_FILE)
            return api_->AddFileSub(ctx_, source, destination, name, action, flags, code == PRJ_ADD_COMPOUND_FILE);
        return api_->AddDirSub(ctx_, source, destination, name, code == PRJ_ADD_DIR_CONTENTS, action, flags);
    case PRJ_CREATE_DIR:
        if (source != nullptr || value != 0xFFFFFFFFu)
            return kBadProjectFile;
        // The name goes before the destination here, the reverse of the adding calls above.
        return api_->CreateDirSub(ctx_, name != nullptr ? name : u"", destination != nullptr ? destination : u"",
                                  action, flags);
    case PRJ_ADD_SESSION:
        // The session export takes no texts.
        if (source != nullptr || (destination != nullptr && destination[0] != 0) || (name != nullptr && name[0] != 0))
            return kBadProjectFile;
        return api_->AddSessionSub(ctx_, value, u"", u"", action, flags);
    case PRJ_APPEND_COMPOUND_FILE:
    default:
        // Host source and the compound file's path; no third text, no words.
        if (source == nullptr || destination == nullptr || name != nullptr || action != 0 || value != 0xFFFFFFFFu)
            return kBadProjectFile;
        // The order turns round: the record has the host source first, the call takes the volume
        // path first.
        return api_->AppendCompoundFile(ctx_, destination, source);
    }
}

}  // namespace

// Rebuilds a volume in this object from a project file: it drops the old contents, checks the
// first record, then replays requests until the file ends or one fails. The file, the buffer and
// the replay fields are released on each way out, and a failed replay is reset, so the caller gets
// a whole volume or none.
ResultCode MxVolAPI::CreateFromFile(void* ctx, const char* fileName, const char* tmpPath, DevBase* device,
                                    MxDevHandle* handle) {
    Reset();
    // Set for the time of the replay only, so that `Replay::Create` can mount the drive. They are
    // cleared again on each path out; left behind, they would make a later create mount this drive
    // too.
    replayDevice = device;
    replayHandle = handle;
    replaySessionFlag = 0;
    // One buffer serves all data records in turn, so texts taken from a record must be used before
    // the next one is read.
    uint8_t* buffer = static_cast<uint8_t*>(ObjectAlloc(kReplayBufferSize));
    if (buffer == nullptr) {
        ReportOutOfMemory("MxVolAPI::CreateFromFile()");
        replayDevice = nullptr;
        replayHandle = nullptr;
        return kOutOfMemory;
    }
    DosFile* file = nullptr;
    uint32_t error = OpenFileExUtf8(&file, fileName, DOS_MODE_READ, DOS_ATTR_NORMAL);
    ResultCode rc = kSuccess;
    if (error != 0) {
        ReportFileMessage(MSG_FILE_OPEN, fileName, error);
        rc = MapHostFileError(error);
    }
    uint64_t fileSize = 0;
    // A size that cannot be had counts as 0. The first read then yields the end of the file, and
    // the file is refused as no project file.
    if (rc == kSuccess && DosGetOpenedSize(file, &fileSize) != 0)
        fileSize = 0;
    ProjectReader reader(fileName, file, fileSize);
    if (rc == kSuccess) {
        RecordHeader first;
        uint8_t signature[kPrjFirstRecordSize];
        // Read quietly, so that a file of some other kind gives the one message below and not a
        // complaint about its tag as well.
        const ResultCode firstRc = reader.Read(&first, signature, sizeof signature, true);
        // A read error keeps its own code; only a record of the wrong form means that this is no
        // project file.
        if (firstRc != kSuccess && firstRc != kBadProjectFile) {
            rc = firstRc;
        } else if (firstRc != kSuccess || first.code != PRJ_FIRST_RECORD || first.size != kPrjFirstRecordSize ||
                   RecordWord(signature, 0) != 1 || memcmp(signature + 4, kPrjSignature, strlen(kPrjSignature) + 1) != 0) {
            ReportBadRequest("File is not a valid project file");
            rc = kBadProjectFile;
        }
    }
    bool end = false;
    while (rc == kSuccess && !end) {
        // Taken before the request is read, so the message names the start of the request even
        // when its data record is what failed.
        const uint64_t offset = reader.Offset();
        Replay replay(this, ctx, tmpPath);
        rc = replay.Record(reader, buffer, &end);
        if (rc != kSuccess) {
            char text[kHostPathSize + 96];
            snprintf(text, sizeof text, "Replay of project file %s stopped at the record at offset %" PRIu64,
                     fileName, offset);
            ReportText(LEVEL_ERROR, text);
        }
    }
    if (file != nullptr) {
        // A failure to close is reported but does not spoil a replay that succeeded.
        error = DosCloseFile(file);
        if (error != 0)
            ReportFileMessage(MSG_FILE_CLOSE, fileName, error);
    }
    ObjectFree(buffer);
    replayDevice = nullptr;
    replayHandle = nullptr;
    replaySessionFlag = 0;
    // Removes whatever the requests before the failing one had built.
    if (rc != kSuccess)
        Reset();
    else if (volume == nullptr)
        rc = BadRecord("Project file holds no volume");
    return rc;
}

// ---- the exports ---------------------------------------------------------------------------

namespace {

// A plain cast without a check; the exports use it only after `EnterVolumeCall` has succeeded.
MxVolHandle* RecordOf(MXVOLHANDLE handle) {
    return reinterpret_cast<MxVolHandle*>(handle);
}

[[nodiscard]] ResultCode CreateVolFromFile(void* ctx, const char* fileName, const char* tmpPath, uint32_t logging,
                                           MxDevHandle* drive, MxVolHandle** handle) {
    *handle = nullptr;
    ResultCode rc = BuildApiDevList(ctx);
    if (rc != kSuccess)
        return rc;
    MxVolHandle* record = nullptr;
    rc = CreateVolHandle(logging, &record);
    // The handle's record is created first because it owns the API object that runs the replay.
    // The caller's handle stays null until that has succeeded.
    if (rc == kSuccess)
        rc = record->api()->CreateFromFile(ctx, fileName, tmpPath, drive != nullptr ? drive->device() : nullptr,
                                           drive);
    if (rc != kSuccess) {
        DestroyVolHandle(record);
        return rc;
    }
    // Counted only on success, so a handle destroyed after a failure does not enter the count.
    CountOpenHandle();
    *handle = record;
    return kSuccess;
}

// The frame of the creating exports: the API mutex, and the drive's mutex when
// a drive is given.
[[nodiscard]] ResultCode EnterCreateFromFile(void** window, uint32_t** status, ApiLockRecord* locks, void* drive) {
    return ApiEnter(window, status, locks, drive, drive != nullptr, nullptr, false, true);
}

}  // namespace

extern "C" {

MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromFile(MXHWND hWnd, uint32_t* pStatus, const char* FileName,
                                               const char* TmpPath, uint32_t Logging, MXDEVHANDLE hDev) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolCreateFromFile));
    // The frame gets the addresses of the window and status arguments, and the lines below use the
    // values it leaves there. From here to `ApiExit` nothing returns early: each step depends on
    // `rc`, so the exit runs on each path.
    ResultCode rc = EnterCreateFromFile(&hWnd, &pStatus, &locks, hDev);
    if (rc == kSuccess && ResIsBadStringPtrOrLen(FileName, 1024) != 0)
        rc = kBadPointer;
    // The folder is optional, so null is passed on as it is and only a given text is checked.
    if (rc == kSuccess && TmpPath != nullptr && ResIsBadStringPtrOrLen(TmpPath, 260) != 0)
        rc = kBadPointer;
    MxVolHandle* handle = nullptr;
    if (rc == kSuccess)
        rc = CreateVolFromFile(hWnd, FileName, TmpPath, Logging, reinterpret_cast<MxDevHandle*>(hDev), &handle);
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXVOLHANDLE>(handle);
}

MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromFileW(MXHWND hWnd, uint32_t* pStatus, const MXWCHAR* FileName,
                                                const MXWCHAR* TmpPath, uint32_t Logging, MXDEVHANDLE hDev) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiNameW(API_MxVolCreateFromFile));
    ResultCode rc = EnterCreateFromFile(&hWnd, &pStatus, &locks, hDev);
    const auto* name = reinterpret_cast<const char16_t*>(FileName);
    const auto* folder = reinterpret_cast<const char16_t*>(TmpPath);
    if (rc == kSuccess && ResIsBadStringPtrOrLenW(name, 1024) != 0)
        rc = kBadPointer;
    if (rc == kSuccess && folder != nullptr && ResIsBadStringPtrOrLenW(folder, 260) != 0)
        rc = kBadPointer;
    char narrowFolder[260] = {};
    // The folder must fit 260 bytes after the conversion, and a failure keeps the converter's own
    // code. A name that cannot be converted gives `kBadFileName` instead.
    if (rc == kSuccess && folder != nullptr)
        rc = mx_wctmb(folder, narrowFolder, sizeof narrowFolder);
    char path[kHostPathSize];
    if (rc == kSuccess && WideToHostName(name, path, sizeof path) != kSuccess)
        rc = kBadFileName;
    MxVolHandle* handle = nullptr;
    if (rc == kSuccess)
        rc = CreateVolFromFile(hWnd, path, folder != nullptr ? narrowFolder : nullptr, Logging,
                               reinterpret_cast<MxDevHandle*>(hDev), &handle);
    ApiExit(pStatus, rc, &locks);
    return reinterpret_cast<MXVOLHANDLE>(handle);
}

MXEXPORT MXBOOL MXAPI MxVolSaveToFile(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const char* FileName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxVolSaveToFile));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    // The name is looked at only after the frame has succeeded, so a bad handle is reported ahead
    // of a bad name.
    if (rc == kSuccess && ResIsBadStringPtrOrLen(FileName, 1024) != 0)
        rc = kBadPointer;
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->SaveToFile(hWnd, FileName);
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxVolSaveToFileW(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, const MXWCHAR* FileName) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiNameW(API_MxVolSaveToFile));
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    const auto* name = reinterpret_cast<const char16_t*>(FileName);
    if (rc == kSuccess && ResIsBadStringPtrOrLenW(name, 1024) != 0)
        rc = kBadPointer;
    char path[kHostPathSize];
    // The wide name is converted to the host form first; from there on this is the same save as in
    // the 8-bit export.
    if (rc == kSuccess && WideToHostName(name, path, sizeof path) != kSuccess)
        rc = kBadFileName;
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->SaveToFile(hWnd, path);
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxVolSetFileComment(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol,
                                          const mxSetComment* pComment) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, "MxVolSetFileComment()");
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    mxSetComment comment;
    memset(&comment, 0, sizeof comment);
    // The record is checked in stages: four readable bytes for the length, the length itself, then
    // the whole record. The caller's pointer is thus not followed further than has been tested.
    if (rc == kSuccess && (pComment == nullptr || ResIsBadReadPtr(pComment, 4) != 0))
        rc = kBadPointer;
    if (rc == kSuccess) {
        memcpy(&comment.StructLength, pComment, 4);
        if (comment.StructLength != sizeof comment) {
            ReportBadValue("mxSetComment::StructLength");
            rc = kBadParameter;
        } else if (ResIsBadReadPtr(pComment, sizeof comment) != 0) {
            rc = kBadPointer;
        } else {
            memcpy(&comment, pComment, sizeof comment);
            // With size 0 the data pointer is not examined and may be null.
            if (comment.Size != 0 && ResIsBadReadPtr(comment.Data, comment.Size) != 0)
                rc = kBadPointer;
        }
    }
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->SetComment(hWnd, comment.Type, comment.Data, comment.Size);
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxVolGetFileComment(MXHWND hWnd, uint32_t* pStatus, MXVOLHANDLE hVol, mxGetComment* pComment) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, "MxVolGetFileComment()");
    ResultCode rc = EnterVolumeCall(&hWnd, &pStatus, &locks, hVol, nullptr, false);
    // The record is examined even when the frame failed.
    ResultCode recordRc = kSuccess;
    bool usable = false;
    // The same staged check as for setting a comment, but for writing, since the size is handed
    // back in the caller's record.
    if (pComment == nullptr || ResIsBadWritePtr(pComment, 4, 0) != 0) {
        recordRc = kBadPointer;
    } else if (pComment->StructLength != sizeof(mxGetComment)) {
        ReportBadValue("mxGetComment::StructLength");
        recordRc = kBadParameter;
    } else if (ResIsBadWritePtr(pComment, sizeof *pComment, 0) != 0) {
        recordRc = kBadPointer;
    } else {
        // The record itself can be written from here on, even if its buffer turns out bad; this is
        // what allows the size to be set to 0 below.
        usable = true;
        // A null buffer is let through and goes to `GetComment` together with the size.
        if (pComment->Buffer != nullptr && ResIsBadWritePtr(pComment->Buffer, pComment->Size, 0) != 0)
            recordRc = kBadPointer;
    }
    if (rc == kSuccess)
        rc = recordRc;
    // The size goes in by address, so `GetComment` can change it. If the frame or the buffer check
    // failed, the size is cleared instead, so the caller does not take its own buffer size for the
    // length of a comment.
    if (rc == kSuccess)
        rc = RecordOf(hVol)->api()->GetComment(hWnd, pComment->Type, pComment->Buffer, &pComment->Size);
    else if (usable)
        pComment->Size = 0;
    return ApiExit(pStatus, rc, &locks);
}

}  // extern "C"
