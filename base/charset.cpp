/*
 * Converts text between 8-bit code pages, UTF-8 and UTF-16, and lets file calls take host names in
 * either 8-bit form. A name that IsUtf8BOM recognises is treated as UTF-8: it is widened into a
 * local buffer and passed to the wide system call, while other names go to the byte call
 * unchanged. Directory entries come back in one record that states which encoding its names have.
 * The file also holds the wide helpers for comparing, matching, normalising and splitting names.
 * It keeps no state of its own; a directory search lives in the caller's record.
 */
#include "base/charset.h"

#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "platform/charlib.h"

namespace {

// Counts the terminator, so a marked name may have at most 1023 UTF-16 units; a longer one is
// refused, not cut.
constexpr size_t kHostNameUnits = 1024;
// The format must be shorter than this, terminator not counted. The 8-bit copy has four bytes for
// each unit.
constexpr size_t kMaxFormatUnits = 256;

size_t WideLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// Empties the output before any check can fail, so a caller who ignores the result still finds a
// terminated string. A null buffer or size 0 is left alone.
void Clear(char16_t* buffer, size_t size) {
    if (buffer != nullptr && size != 0)
        buffer[0] = 0;
}

void Clear(char* buffer, size_t size) {
    if (buffer != nullptr && size != 0)
        buffer[0] = 0;
}

// True when the 8-bit format has only numeric conversions, at most `numbers` of
// them, so that formatting it with that many unsigned numbers is safe.
bool IsNumericFormat(const char* format, uint32_t numbers) {
    uint32_t conversions = 0;
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%')
            continue;
        ++p;
        // "%%" prints a percent sign and uses no argument, so it does not count as a conversion.
        if (*p == '%')
            continue;
        // Flags, width and precision are accepted as plain digits only. A "*" would take an extra
        // argument, and a length modifier would change the argument's size; both stop at the
        // letter test below and are refused.
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        // The test for 0 must come first, because strchr also finds the terminator and would
        // accept a format that ends in "%".
        if (*p == 0 || strchr("diuxXo", *p) == nullptr)
            return false;
        if (++conversions > numbers)
            return false;
    }
    return true;
}

// Formats in 8 bits and widens the result, after the format has been checked against the number of
// values. Each failing step, including a null output or an unsuitable format, ends in the same
// report, an empty output and kInternalError.
[[nodiscard]] ResultCode PrintfWide(const char* function, char16_t* output, size_t size, const char16_t* format,
                      uint32_t numbers, uint32_t value1, uint32_t value2) {
    Clear(output, size);
    char ansiFormat[kMaxFormatUnits * 4];
    char text[1024];
    bool ok = output != nullptr && size != 0 && format != nullptr && WideLength(format) < kMaxFormatUnits &&
              ConvertUtf16ToMb(format, ansiFormat, sizeof ansiFormat) != 0 && IsNumericFormat(ansiFormat, numbers);
    if (ok) {
        // Both values are always passed; a format with fewer conversions ignores the rest.
        const int n = snprintf(text, sizeof text, ansiFormat, static_cast<unsigned>(value1),
                               static_cast<unsigned>(value2));
        ok = n >= 0 && static_cast<size_t>(n) < sizeof text;
    }
    if (ok) {
        // The needed size includes the terminator, so a result of 5 characters wants a buffer of
        // 6.
        const int needed = ConvertMbToUtf16(text, nullptr, 0);
        ok = needed != 0 && static_cast<size_t>(needed) <= size && ConvertMbToUtf16(text, output, size) != 0;
    }
    if (!ok) {
        char message[64];
        snprintf(message, sizeof message, "buffer overflow in %s()", function);
        ReportInternalError(message);
        Clear(output, size);
        return kInternalError;
    }
    return kSuccess;
}

// A marked host name as UTF-16 into kHostNameUnits characters.
bool MarkedNameToWide(const char* name, char16_t* wide) {
    return HostNameToWide(name, wide, kHostNameUnits) == kSuccess;
}

void FillFromAnsi(const DosFindData& from, HostFindData* to) {
    memset(to, 0, sizeof *to);
    to->attributes = from.attributes;
    to->creationTime = from.creationTime;
    to->accessTime = from.accessTime;
    to->writeTime = from.writeTime;
    to->sizeHigh = from.sizeHigh;
    to->sizeLow = from.sizeLow;
    to->codePage = HOST_NAMES_ANSI;
    // The precision bounds the read to the source array, which may be filled to its last byte
    // without a terminator.
    snprintf(to->name, sizeof to->name, "%.*s", static_cast<int>(sizeof from.name), from.name);
    snprintf(to->shortName, sizeof to->shortName, "%.*s", static_cast<int>(sizeof from.shortName), from.shortName);
}

// A wide entry with both names in UTF-8; an entry whose name has no UTF-8 form
// (a lone surrogate) is refused rather than shown under a wrong name.
uint32_t FillFromWide(const DosFindDataW& from, HostFindData* to) {
    memset(to, 0, sizeof *to);
    to->attributes = from.attributes;
    to->creationTime = from.creationTime;
    to->accessTime = from.accessTime;
    to->writeTime = from.writeTime;
    to->sizeHigh = from.sizeHigh;
    to->sizeLow = from.sizeLow;
    to->codePage = HOST_NAMES_UTF8;
    // One unit longer than the part that is copied, so a name that fills its field still ends in 0
    // before it is converted.
    char16_t name[261];
    char16_t shortName[15];
    memcpy(name, from.name, sizeof from.name);
    name[260] = 0;
    memcpy(shortName, from.shortName, sizeof from.shortName);
    shortName[14] = 0;
    if (ConvertUtf16ToUtf8(name, -1, to->name, sizeof to->name, 0) == 0)
        return DOS_BAD_HOST_NAME;
    // The short name is optional: when it cannot be converted it is left empty and the entry is
    // kept, while a failing long name rejects the entry.
    if (shortName[0] != 0 && ConvertUtf16ToUtf8(shortName, -1, to->shortName, sizeof to->shortName, 0) == 0)
        to->shortName[0] = 0;
    return 0;
}

}  // namespace

// ---- conversions ----------------------------------------------------------------------

// A text that does not convert is the caller's bad input, not a fault of the
// library: the conversions fail only for malformed text or a character the
// code page lacks. The caller, who knows what the text names, reports it.
ResultCode mx_mbtwc(const char* text, char16_t* buffer, size_t size) {
    Clear(buffer, size);
    // Null and empty text count as success and need no buffer.
    if (text == nullptr || text[0] == 0)
        return kSuccess;
    const int needed = ConvertMbToUtf16(text, nullptr, 0);
    if (needed == 0)
        return kBadFileName;
    // A buffer that is too small is told apart from malformed text, which has already left with
    // kBadFileName.
    if (buffer == nullptr || static_cast<size_t>(needed) > size)
        return kPathTooLong;
    ConvertMbToUtf16(text, buffer, size);
    buffer[size - 1] = 0;
    return kSuccess;
}

ResultCode mx_wctmb(const char16_t* text, char* buffer, size_t size) {
    Clear(buffer, size);
    if (text == nullptr || text[0] == 0)
        return kSuccess;
    const int needed = ConvertUtf16ToMb(text, nullptr, 0);
    // Unlike mx_mbtwc, this gives the same code for text that does not convert and for a buffer
    // that is too small.
    if (needed == 0 || buffer == nullptr || static_cast<size_t>(needed) > size)
        return kBadFileName;
    ConvertUtf16ToMb(text, buffer, size);
    buffer[size - 1] = 0;
    return kSuccess;
}

ResultCode mx_printfW1U(char16_t* output, size_t size, const char16_t* format, uint32_t value) {
    return PrintfWide("mx_printfW1U", output, size, format, 1, value, 0);
}

ResultCode mx_printfW2U(char16_t* output, size_t size, const char16_t* format, uint32_t value1,
                        uint32_t value2) {
    return PrintfWide("mx_printfW2U", output, size, format, 2, value1, value2);
}

uint32_t CharSetHelp::ConvertFromOem(const char* text, int length, char16_t* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = 0;
    const uint32_t codePage = CharOemCodePage();
    const int needed = text != nullptr ? ConvertCodePageToUtf16(codePage, text, length, nullptr, 0) : 0;
    if (needed == 0) {
        ReportInternalError("MultiByteToWideChar() failed in CharSetHelp::ConvertFromOem()");
        buffer[0] = 0;
        return 0;
    }
    ConvertCodePageToUtf16(codePage, text, length, buffer, size);   // cut to fit when too long
    buffer[size - 1] = 0;
    // Without the terminator when all of it fitted. Otherwise the buffer itself is measured: with
    // 6 units needed and a size of 4, the result is at most 3.
    if (static_cast<size_t>(needed) <= size)
        return static_cast<uint32_t>(needed - 1);
    return static_cast<uint32_t>(WideLength(buffer));
}

uint32_t CharSetHelp::ConvertToOem(const char16_t* text, int length, char* buffer, size_t size, char defaultChar,
                                   int* defaultUsed) {
    const int written = ConvertUtf16ToCodePage(CharOemCodePage(), text, length, buffer, size, CHAR_COMPOSITE_CHECK,
                                               defaultChar, defaultUsed);
    if (written == 0) {
        ReportInternalError("WideCharToMultiByte() failed in CharSetHelp::ConvertToOem()");
        Clear(buffer, size);
        return 0;
    }
    return static_cast<uint32_t>(written - 1);
}

// ---- names ------------------------------------------------------------------------------

void WidenBytes(const char* text, char16_t* out, size_t units) {
    // Copies each byte as one unit of the same value, without a code page: 0xE9 becomes U+00E9.
    // Going through unsigned char keeps bytes above 127 from being sign-extended to 0xFFE9. Text
    // that is too long is cut to units - 1 characters.
    if (units == 0)
        return;
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    out[i] = 0;
}

// Writes exactly eight digits from right to left and no terminator, so the caller supplies the
// room and the end. 0x1A2B becomes 00001A2B.
void HexToWide(uint32_t value, char16_t* output) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        output[i] = static_cast<char16_t>(kDigits[value & 0xFu]);
        value >>= 4;
    }
}

// Null names compare as empty ones. The system's comparison decides first; its result 2 means that
// it gave no order, and the fallbacks below then return -1, 0 or 1.
int CompareNamesW(const char16_t* a, const char16_t* b, bool exactCase) {
    static const char16_t kEmpty[1] = {0};
    if (a == nullptr)
        a = kEmpty;
    if (b == nullptr)
        b = kEmpty;
    const int system = CompareNamesSystem(a, b, exactCase);
    if (system != 2)
        return system;
    if (!exactCase) {
        const int runtime = CompareNamesNoCaseRuntime(a, b);
        return runtime < 0 ? -1 : (runtime > 0 ? 1 : 0);
    }
    // The exact fallback orders by the numeric value of the UTF-16 units, with no regard to
    // language.
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

// Matches the whole name, case-sensitively; "?" takes exactly one UTF-16 unit. Only the last "*"
// is ever retried, which is enough because an earlier one gains nothing by taking more. For "abcb"
// and "*b", the "b" first matches at index 1, the rest of the name does not fit, and the star
// grows until "b" matches at index 3.
bool MatchWildcardW(const char16_t* name, const char16_t* pattern) {
    if (name == nullptr || pattern == nullptr)
        return false;
    const char16_t* n = name;
    const char16_t* p = pattern;
    const char16_t* starPattern = nullptr;   // behind the last run of "*"
    const char16_t* starName = nullptr;      // where that run began to match
    while (*n != 0) {
        if (*p == u'*') {
            while (*p == u'*')
                ++p;
            if (*p == 0)
                return true;
            starPattern = p;
            starName = n;
            continue;
        }
        if (*p == u'?' || (*p != 0 && *p == *n)) {
            ++p;
            ++n;
            continue;
        }
        if (starPattern == nullptr)
            return false;
        // The last "*" takes one more character.
        p = starPattern;
        n = ++starName;
    }
    // The name is used up; what remains of the pattern may only be stars, as these also match
    // nothing.
    while (*p == u'*')
        ++p;
    return *p == 0;
}

// Makes a path relative and drops empty and "." parts: ".\a\\b\.\c" becomes "a\b\c". Parts named
// ".." are copied unchanged, and a single trailing backslash stays. Source and target may be the
// same buffer, since writing never overtakes reading.
ResultCode PathNormalise(const char16_t* source, char16_t* target) {
    if (source == nullptr || target == nullptr)
        return kBadParameter;
    const char16_t* s = source;
    for (;;) {
        if (s[0] == u'\\') {
            ++s;
        } else if (s[0] == u'.' && (s[1] == u'\\' || s[1] == 0)) {
            // Steps over "." alone when the text ends there, so the terminator is not passed.
            s += s[1] != 0 ? 2 : 1;
        } else {
            break;
        }
    }
    // In place the result cannot outgrow the source. A separate target must have room for 1024
    // units, and a longer result is cut there and reported.
    const size_t limit = source == target ? SIZE_MAX : 1023;
    size_t used = 0;
    while (*s != 0) {
        if (s[0] == u'\\') {
            if (s[1] == u'\\') {   // a doubled separator counts once
                ++s;
                continue;
            }
            if (s[1] == u'.' && (s[2] == u'\\' || s[2] == 0)) {   // "\." adds nothing
                // Skips the backslash and the dot but leaves the next backslash, which then
                // separates the following part.
                s += 2;
                continue;
            }
        }
        if (used >= limit) {
            target[used] = 0;
            return kPathTooLong;
        }
        target[used++] = *s++;
    }
    target[used] = 0;
    return kSuccess;
}

// Splits in place: "a\b\c" leaves "a\b" in path and points last at "c", inside the same buffer.
// Without a backslash, last equals path and nothing is changed. An empty path or one ending in a
// backslash gives kNotFound, with path untouched and last null.
ResultCode PathSplitLast(char16_t* path, char16_t** last) {
    if (last != nullptr)
        *last = nullptr;
    if (path == nullptr || last == nullptr || path[0] == 0)
        return kNotFound;
    char16_t* separator = nullptr;
    for (char16_t* p = path; *p != 0; ++p) {
        if (*p == u'\\')
            separator = p;
    }
    if (separator == nullptr) {
        *last = path;
        return kSuccess;
    }
    if (separator[1] == 0)
        return kNotFound;
    *separator = 0;
    *last = separator + 1;
    return kSuccess;
}

// ---- host file names --------------------------------------------------------------

ResultCode HostNameToWide(const char* name, char16_t* buffer, size_t size) {
    // The encoding is chosen by the mark on the name. An empty name, with or without a mark, is
    // refused, and so is one that does not fit with its terminator.
    Clear(buffer, size);
    if (name == nullptr || buffer == nullptr || size == 0)
        return kBadFileName;
    const bool marked = IsUtf8BOM(name) != 0;
    const int needed = marked ? ConvertUtf8ToUtf16(name, -1, nullptr, 0) : ConvertMbToUtf16(name, nullptr, 0);
    // 1 is the terminator alone: an empty name.
    if (needed <= 1 || static_cast<size_t>(needed) > size)
        return kBadFileName;
    const int written = marked ? ConvertUtf8ToUtf16(name, -1, buffer, size) : ConvertMbToUtf16(name, buffer, size);
    return written != 0 ? 0 : 409;
}

ResultCode WideToHostName(const char16_t* name, char* buffer, size_t size) {
    // The result is UTF-8 whatever the characters are, so it does not depend on the code page.
    Clear(buffer, size);
    if (name == nullptr || buffer == nullptr || size == 0)
        return kBadFileName;
    return ConvertUtf16ToUtf8(name, -1, buffer, size, 1) != 0 ? 0 : 409;
}

ResultCode MapHostFileError(uint32_t error) {
    // DOS_BAD_HOST_NAME is produced by the wrappers in this file, so it is translated here and not
    // passed to MapDosError.
    return error == DOS_BAD_HOST_NAME ? 409 : MapDosError(error);
}

uint32_t OpenFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    if (IsUtf8BOM(name) == 0)
        return DosOpenFileEx(file, name, mode, attributes);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide)) {
        // The system call that would set the handle is not reached, so it is cleared here and the
        // caller does not see an old value.
        if (file != nullptr)
            *file = nullptr;
        return DOS_BAD_HOST_NAME;
    }
    return DosOpenFileExW(file, wide, mode, attributes);
}

uint32_t CreateFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    if (IsUtf8BOM(name) == 0)
        return DosCreateFileEx(file, name, mode, attributes);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide)) {
        if (file != nullptr)
            *file = nullptr;
        return DOS_BAD_HOST_NAME;
    }
    return DosCreateFileExW(file, wide, mode, attributes);
}

uint32_t OpenFileBufUtf8(DosFileBuf** file, const char* name, uint32_t mode) {
    if (IsUtf8BOM(name) == 0)
        return DosOpenFileBuf(file, name, mode);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide)) {
        if (file != nullptr)
            *file = nullptr;
        return DOS_BAD_HOST_NAME;
    }
    return DosOpenFileBufW(file, wide, mode);
}

uint32_t CreateFileBufUtf8(DosFileBuf** file, const char* name, uint32_t mode) {
    if (IsUtf8BOM(name) == 0)
        return DosCreateFileBuf(file, name, mode);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide)) {
        if (file != nullptr)
            *file = nullptr;
        return DOS_BAD_HOST_NAME;
    }
    return DosCreateFileBufW(file, wide, mode);
}

uint32_t DeleteFileUtf8(const char* name) {
    if (IsUtf8BOM(name) == 0)
        return DosDeleteFile(name);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide))
        return DOS_BAD_HOST_NAME;
    return DosDeleteFileW(wide);
}

uint32_t CreateNewFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes) {
    if (IsUtf8BOM(name) == 0)
        return DosCreateNewFileEx(file, name, mode, attributes);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(name, wide)) {
        if (file != nullptr)
            *file = nullptr;
        return DOS_BAD_HOST_NAME;
    }
    return DosCreateNewFileExW(file, wide, mode, attributes);
}

uint32_t RenameFileUtf8(const char* from, const char* to) {
    const bool marked = IsUtf8BOM(from) != 0;
    // One system call takes both names in the same form, so a marked name together with an
    // unmarked one is refused.
    if (marked != (IsUtf8BOM(to) != 0))
        return DOS_BAD_HOST_NAME;
    if (!marked)
        return DosRenameFile(from, to);
    char16_t wideFrom[kHostNameUnits];
    char16_t wideTo[kHostNameUnits];
    if (!MarkedNameToWide(from, wideFrom) || !MarkedNameToWide(to, wideTo))
        return DOS_BAD_HOST_NAME;
    return DosRenameFileW(wideFrom, wideTo);
}

uint32_t GetVolumeInfoExUtf8(const char* path, DosVolumeInfo* info) {
    if (IsUtf8BOM(path) == 0)
        return DosGetVolumeInfoEx(path, info);
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(path, wide))
        return DOS_BAD_HOST_NAME;
    return DosGetVolumeInfoExW(wide, info);
}

uint32_t GetDriveTypeUtf8(const char* path) {
    if (IsUtf8BOM(path) == 0)
        return DosGetDriveTypeOfVolume(path);
    char16_t wide[kHostNameUnits];
    // This function returns a drive type and no error code, so a name that cannot be converted is
    // reported as an unknown drive.
    if (!MarkedNameToWide(path, wide))
        return DOS_DRIVE_UNKNOWN;
    return DosGetDriveTypeOfVolumeW(wide);
}

uint32_t DirGetFileInformationUtf8(const char* path, HostFindData* data) {
    if (data == nullptr)
        return 22;
    if (IsUtf8BOM(path) == 0) {
        DosFindData found;
        const uint32_t error = DosDirGetFileInformation(path, &found);
        // The caller's record is filled only on success; after an error it must not be read.
        if (error == 0)
            FillFromAnsi(found, data);
        return error;
    }
    char16_t wide[kHostNameUnits];
    if (!MarkedNameToWide(path, wide))
        return DOS_BAD_HOST_NAME;
    DosFindDataW found;
    const uint32_t error = DosDirGetFileInformationW(wide, &found);
    return error != 0 ? error : FillFromWide(found, data);
}

uint32_t DirFirstUtf8(HostDirSearch* search, const char* path, const char* pattern, uint32_t attributes,
                      HostFindData* data) {
    if (search == nullptr || data == nullptr)
        return 22;
    // Cleared before anything can fail, so DirCloseUtf8 finds nothing to close when a name is
    // refused.
    search->search = nullptr;
    // One marked name is enough for the wide search. The choice is stored because DirNextUtf8 must
    // go on with the same family of calls.
    search->wide = IsUtf8BOM(path) != 0 || IsUtf8BOM(pattern) != 0;
    if (!search->wide) {
        DosFindData found;
        const uint32_t error = DosDirFirst(&search->search, path, pattern, attributes, &found);
        if (error == 0)
            FillFromAnsi(found, data);
        return error;
    }
    char16_t widePath[kHostNameUnits];
    char16_t widePattern[kHostNameUnits];
    // Each name is widened by its own mark, so a marked path may go with an unmarked pattern. An
    // empty path or pattern is refused here.
    if (HostNameToWide(path, widePath, kHostNameUnits) != kSuccess ||
        HostNameToWide(pattern, widePattern, kHostNameUnits) != kSuccess)
        return DOS_BAD_HOST_NAME;
    DosFindDataW found;
    const uint32_t error = DosDirFirstW(&search->search, widePath, widePattern, attributes, &found);
    // When FillFromWide refuses the entry, the search itself has already begun, so the caller
    // still has to end it with DirCloseUtf8.
    return error != 0 ? error : FillFromWide(found, data);
}

uint32_t DirNextUtf8(HostDirSearch* search, HostFindData* data) {
    if (search == nullptr || data == nullptr)
        return 22;
    if (!search->wide) {
        DosFindData found;
        const uint32_t error = DosDirNext(search->search, &found);
        if (error == 0)
            FillFromAnsi(found, data);
        return error;
    }
    DosFindDataW found;
    const uint32_t error = DosDirNextW(search->search, &found);
    // An entry refused here ends neither the search nor its handle.
    return error != 0 ? error : FillFromWide(found, data);
}

uint32_t DirCloseUtf8(HostDirSearch* search) {
    // Clearing the handle below makes a second close return 0 without effect. Both kinds of search
    // are closed by the same call.
    if (search == nullptr || search->search == nullptr)
        return 0;
    const uint32_t error = DosDirClose(search->search);
    search->search = nullptr;
    return error;
}

// True only for a fixed drive whose volume reports 512-byte sectors; a failing query counts as no.
bool IsLocalDiskPath(const char* name) {
    if (name == nullptr || GetDriveTypeUtf8(name) != DOS_DRIVE_FIXED)
        return false;
    DosVolumeInfo info{};
    return GetVolumeInfoExUtf8(name, &info) == 0 && info.sectorSize == 512;
}
