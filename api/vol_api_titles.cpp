// The volume API object's title, menu, CD-i, boot-image, find and
// volume-information requests: each forwards to the volume and, with logging
// on and after success, appends its project record. Four requests make objects
// a project file cannot describe; logging them ends in result 8.
#include <cstdio>
#include <cstring>

#include "api/vol_api.h"
#include "base/report.h"
#include "volume/mx_volume.h"

namespace {

// A file record has two leading words and then the name, which leaves 1032 - 8 = 1024 bytes for
// the name with its terminator. The log takes the word at offset 4 and the name; the word at
// offset 0 is not stored.
constexpr uint32_t kFileRecordSize = 1032;
constexpr uint32_t kFileNameOffset = 8;

// Little-endian bytes into a bounded buffer; an overflow is remembered.
class LogBytes {
public:
    // The buffer is borrowed, not owned: it must stay valid until the logged bytes have been
    // handed to LogRequest.
    LogBytes(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Appends the whole piece or nothing. After the first piece that does not fit, later ones are
    // dropped too, even if they would fit, so the buffer never holds data with a gap in it.
    void Bytes(const void* data, uint32_t size) {
        // used_ never exceeds capacity_, so the subtraction cannot wrap, whereas used_ + size
        // could. With capacity 10 and 8 bytes used, a 4-byte word is refused because 4 > 2.
        if (overflow_ || size > capacity_ - used_) {
            overflow_ = true;
            return;
        }
        if (size != 0)
            memcpy(buffer_ + used_, data, size);
        used_ += size;
    }
    void Byte(uint8_t value) { Bytes(&value, 1); }
    void Word(uint32_t value) {
        // The shifts fix the byte order whatever the host's is: 0x00200010 is stored as 10 00 20
        // 00.
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        Bytes(bytes, 4);
    }
    // A text with its length (terminator included) in front.
    void Text8(const char* text) {
        // The text "AB" gives length 3 and takes 7 bytes: 03 00 00 00, then 41 42 00.
        const uint32_t length = static_cast<uint32_t>(strlen(text)) + 1;
        Word(length);
        Bytes(text, length);
    }

    // Callers may append several pieces and test this once at the end, but must do so before using
    // Used(), which after an overflow counts just the pieces that fitted.
    bool Overflow() const { return overflow_; }
    uint32_t Used() const { return used_; }

private:
    uint8_t* buffer_;
    uint32_t capacity_;
    uint32_t used_ = 0;
    bool overflow_ = false;
};

const char* FileName(const void* file) {
    return static_cast<const char*>(file) + kFileNameOffset;
}

// The request has taken effect, but a project file has no record of it.
[[nodiscard]] ResultCode RefuseLogging(uint32_t code) {
    char text[64];
    // The text comes to 41 characters and a terminator, so it fits the 64 bytes; code 0x200017
    // prints as 0x00200017.
    snprintf(text, sizeof text, "Logging of 0x%8.8x not yet implemented", code);
    ReportInternalError(text);
    return kInternalError;
}

}  // namespace

ResultCode MxVolAPI::AddCdiApplication(void* ctx, const char* first, const char* second) {
    // The volume pointer is null until a volume has been created, so the requests here test it
    // before forwarding.
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AddCdiApplication(ctx, first, second);
    // A failed request returns the volume's own code and leaves no record; with logging off,
    // success is final here.
    if (rc != kSuccess || logging == 0)
        return rc;
    return RefuseLogging(0x200017);
}

ResultCode MxVolAPI::TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file) {
    *handle = nullptr;
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleAddFile(ctx, handle, title, file);
    if (rc != kSuccess || logging == 0)
        return rc;
    // A logging failure replaces the success code although the file has already been added, so an
    // error from here does not prove that the volume is unchanged.
    return LogFileRecord(ctx, PRJ_TITLE_ADD_FILE, title, file, "MxVolAPI::TitleAddFile()");
}

ResultCode MxVolAPI::MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file) {
    *handle = nullptr;
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->MenuAddFile(ctx, handle, menu, file);
    if (rc != kSuccess || logging == 0)
        return rc;
    return LogFileRecord(ctx, PRJ_MENU_ADD_FILE, menu, file, "MxVolAPI::MenuAddFile()");
}

// Stores the title or menu number as the request's one value word, and the file's word and name as
// its data. The name needs no length in front because it is the last item and runs to the end of
// the data: "A.VOB" gives 4 + 6 = 10 bytes.
ResultCode MxVolAPI::LogFileRecord(void* ctx, uint32_t code, uint32_t number, const void* file,
                                   const char* operation) {
    // Size 0 asks for no particular room, as the final size is not known yet; LogBytes enforces
    // the real limit. WorkBuffer reports its own failure, so null is returned without a second
    // report, while the overflow below has to be reported here.
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    LogBytes out(buffer, volume->WorkBufferSize());
    out.Word(RecordWord(file, 4));
    out.Bytes(FileName(file), static_cast<uint32_t>(strlen(FileName(file))) + 1);
    if (out.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    return LogRequest(ctx, code, &number, 1, buffer, out.Used());
}

// Here each name carries its length, since several files follow one another in one data block.
// Names "A" and "BC" take (4 + 4 + 2) + (4 + 4 + 3) = 21 bytes. Any code other than
// PRJ_TITLE_ADD_FILE_SET is reported under the replace operation's name.
ResultCode MxVolAPI::LogFileSet(void* ctx, uint32_t code, uint32_t title, uint32_t count, const void* files) {
    const char* operation =
        code == PRJ_TITLE_ADD_FILE_SET ? "MxVolAPI::TitleAddFileSet()" : "MxVolAPI::TitleReplaceFileSet()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    LogBytes out(buffer, volume->WorkBufferSize());
    const uint8_t* record = static_cast<const uint8_t*>(files);
    // The source advances by the fixed record size, while the output is packed to the length of
    // each name. The loop ends early on overflow, as nothing more would be stored.
    for (uint32_t i = 0; i < count && !out.Overflow(); ++i, record += kFileRecordSize) {
        out.Word(RecordWord(record, 4));
        out.Text8(FileName(record));
    }
    if (out.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    const uint32_t values[2] = {title, count};
    return LogRequest(ctx, code, values, 2, buffer, out.Used());
}

ResultCode MxVolAPI::TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleAddFileSet(ctx, title, count, files);
    if (rc != kSuccess || logging == 0)
        return rc;
    return LogFileSet(ctx, PRJ_TITLE_ADD_FILE_SET, title, count, files);
}

ResultCode MxVolAPI::TitleReplaceFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleReplaceFileSet(ctx, title, count, files);
    if (rc != kSuccess || logging == 0)
        return rc;
    return LogFileSet(ctx, PRJ_TITLE_REPLACE_FILE_SET, title, count, files);
}

ResultCode MxVolAPI::TitleDeleteFileSet(void* ctx, uint32_t title) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleDeleteFileSet(ctx, title);
    if (rc != kSuccess || logging == 0)
        return rc;
    // Keeps the two value words, title and count, that the other file-set records have; the count
    // is 0 because no files follow.
    const uint32_t values[2] = {title, 0};
    return LogRequest(ctx, PRJ_TITLE_DELETE_FILE_SET, values, 2, nullptr, 0);
}

ResultCode MxVolAPI::TitleAddFileByHandle(void* ctx, MxHandleObject** handle, uint32_t title, const void* record) {
    *handle = nullptr;
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleAddFileByHandle(ctx, handle, title, record);
    if (rc != kSuccess || logging == 0)
        return rc;
    return RefuseLogging(0x200011);
}

ResultCode MxVolAPI::TitleDefineEntries(void* ctx, uint32_t title, const uint32_t* entries, uint32_t count) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->TitleDefineEntries(ctx, title, entries, count);
    if (rc != kSuccess || logging == 0)
        return rc;
    // An empty table is logged as the title alone with a data size of 0, so it needs no work
    // buffer and cannot fail for lack of one.
    if (count == 0)
        return LogRequest(ctx, PRJ_TITLE_DEFINE_ENTRIES, &title, 1, nullptr, 0);
    const char* operation = "MxVolAPI::TitleDefineEntries()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    LogBytes out(buffer, volume->WorkBufferSize());
    // The entry count is not stored as a value word; it follows from the data size, for example 12
    // bytes for 3 entries.
    for (uint32_t i = 0; i < count && !out.Overflow(); ++i)
        out.Word(entries[i]);
    if (out.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    return LogRequest(ctx, PRJ_TITLE_DEFINE_ENTRIES, &title, 1, buffer, out.Used());
}

ResultCode MxVolAPI::MenuCreatePlayList(void* ctx, MxHandleObject** handle, uint32_t number, const void* record) {
    *handle = nullptr;
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->MenuCreatePlayList(ctx, handle, number, record);
    if (rc != kSuccess || logging == 0)
        return rc;
    return RefuseLogging(0x200018);
}

ResultCode MxVolAPI::MenuCreateNavigationObject(void* ctx, MxHandleObject** handle, uint32_t number,
                                                const void* record) {
    *handle = nullptr;
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->MenuCreateNavigationObject(ctx, handle, number, record);
    if (rc != kSuccess || logging == 0)
        return rc;
    return RefuseLogging(0x200019);
}

ResultCode MxVolAPI::AddDefaultBootImage(void* ctx, const char* path, const void* param) {
    if (volume == nullptr)
        return kBadHandle;
    // The volume takes the parameters as given; the packed form built below is for the log alone.
    const ResultCode rc = volume->AddBootDefaultImage(ctx, path, param);
    if (rc != kSuccess || logging == 0)
        return rc;
    const char* operation = "MxVolAPI::AddDefaultBootImage()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    const uint8_t* record = static_cast<const uint8_t*>(param);
    // The packed data is the path with its length, then 3 + 7 + 24 + 1 = 35 bytes of parameters. A
    // path of 5 characters gives 4 + 6 + 35 = 45 bytes. The order of the appends is the record's
    // layout, so changing it changes the project file format.
    LogBytes out(buffer, volume->WorkBufferSize());
    out.Text8(path);
    // These three words are reduced to 0 or 1 by comparison, not by a cast: a word of 0x100 is
    // logged as 1, where cutting it to a byte would give 0.
    for (uint32_t offset : {4u, 8u, 12u})
        out.Byte(RecordWord(record, offset) != 0 ? 1 : 0);
    // Offset 19 is left out on purpose of the layout: the list jumps from 18 to 20, and the bytes
    // after 48 are not stored either.
    for (uint32_t offset : {16u, 17u, 18u, 20u, 21u, 22u, 23u})
        out.Byte(record[offset]);
    out.Bytes(record + 24, 24);
    out.Byte(record[48]);
    if (out.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    // This request has no value words; everything it logs is in the data.
    return LogRequest(ctx, PRJ_ADD_BOOT_IMAGE, nullptr, 0, buffer, out.Used());
}

// The logging flag is not consulted here or in the three requests below, so the volume's result
// reaches the caller unchanged.
ResultCode MxVolAPI::FindFirst(void* ctx, DirListing* listing, const char16_t* path, uint32_t detail) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->FindFirst(ctx, listing, path, detail);
}

ResultCode MxVolAPI::FindNext(void* ctx, DirListing* listing, char* sourcePath) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->FindNext(ctx, listing, sourcePath);
}

// Without a volume the listing is left untouched and the call gives kBadHandle.
ResultCode MxVolAPI::FindClose(void* ctx, DirListing* listing) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->FindClose(ctx, listing);
}

ResultCode MxVolAPI::GetVolumeInfo(void* ctx, void* info) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->GetVolumeInfo(ctx, info);
}
