// The library's own character conversions and host-name helpers.
//
// Names inside a volume are UTF-16. Host file names travel as 8-bit text: ANSI,
// unless they begin with the UTF-8 byte-order mark, in which case the rest is
// UTF-8 (strictly decoded: overlong forms and encoded surrogates are refused).
// The *Utf8 wrappers pick the ANSI or the wide operation of the file library by
// that mark. A name that does not fit its buffer is refused, never cut: a cut
// name would name another file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "platform/filelib.h"

// ---- conversions ------------------------------------------------------------------
// ANSI to UTF-16 into `size` characters. A null or empty text gives an empty
// output and 0. A text that does not fit gives 506 and an empty output; one that
// does not convert (malformed in the ANSI code page) gives 409 and an empty
// output, silently: the caller names the text and chooses its result.
[[nodiscard]] ResultCode mx_mbtwc(const char* text, char16_t* buffer, size_t size);
// UTF-16 to ANSI into `size` bytes: 409, silently, when the text does not fit or
// does not convert (a surrogate outside a pair).
[[nodiscard]] ResultCode mx_wctmb(const char16_t* text, char* buffer, size_t size);

// Formats one or two unsigned numbers into `output` (`size` characters) by a
// UTF-16 format of fewer than 256 characters whose conversions are numeric
// (d i u x X o, with flags, width and precision; "%%"). A longer format, one with
// other conversions or more than the numbers given, or a result that does not fit
// prints "buffer overflow in mx_printfW1U()" (or W2U), empties the output and
// gives 8.
[[nodiscard]] ResultCode mx_printfW1U(char16_t* output, size_t size, const char16_t* format, uint32_t value);
[[nodiscard]] ResultCode mx_printfW2U(char16_t* output, size_t size, const char16_t* format, uint32_t value1,
                        uint32_t value2);

// Conversions through the system's OEM code page.
class CharSetHelp {
public:
    // `length` bytes (-1: up to the terminator) into `size` characters; gives the
    // characters written, cut to size - 1 and terminated; 0 with an empty output and
    // "MultiByteToWideChar() failed in CharSetHelp::ConvertFromOem()" on failure.
    static uint32_t ConvertFromOem(const char* text, int length, char16_t* buffer, size_t size);
    // `length` characters (-1: up to the terminator) into `size` bytes, precomposing
    // base letters with their marks where the page has the letter; what the page
    // lacks becomes `defaultChar` (and sets *defaultUsed). Gives the bytes written
    // without the terminator; 0 and "WideCharToMultiByte() failed in
    // CharSetHelp::ConvertToOem()" on failure (also when the output does not fit).
    static uint32_t ConvertToOem(const char16_t* text, int length, char* buffer, size_t size, char defaultChar,
                                 int* defaultUsed);
};

// ---- names ------------------------------------------------------------------------
// The value as exactly 8 upper-case hexadecimal digits, without a terminator.
void HexToWide(uint32_t value, char16_t* output);
// Widens an 8-bit name byte by byte (Latin-1), cut to fit `units` with its terminator.
void WidenBytes(const char* text, char16_t* out, size_t units);
// -1, 0 or 1. Compares in the user's locale, ignoring kana type and character
// width, and ignoring case unless exactCase is set.
int CompareNamesW(const char16_t* a, const char16_t* b, bool exactCase);
// True when the name matches the pattern, case counting: "?" is one character,
// "*" any run of characters.
bool MatchWildcardW(const char16_t* name, const char16_t* pattern);
// Copies a path without its leading "\" and ".\" parts, its inner "\." parts and
// doubled "\". Source and target may be the same; otherwise at most 1023
// characters are copied and a longer path is cut, terminated, and gives 506.
[[nodiscard]] ResultCode PathNormalise(const char16_t* source, char16_t* target);
// Cuts the path at its last "\" and points `last` at the part behind it (the
// whole path when it has none). An empty path or one ending in "\" gives 504 and
// a null pointer.
[[nodiscard]] ResultCode PathSplitLast(char16_t* path, char16_t** last);

// ---- host file names ------------------------------------------------------------
// The 8-bit host name as UTF-16 (the mark removed, or from the ANSI code page)
// into `size` characters; 409 when it is empty, does not convert or does not fit.
[[nodiscard]] ResultCode HostNameToWide(const char* name, char16_t* buffer, size_t size);
// A UTF-16 host name as the library's 8-bit form: UTF-8 with the mark, into
// `size` bytes; 409 when it does not convert or does not fit.
[[nodiscard]] ResultCode WideToHostName(const char16_t* name, char* buffer, size_t size);

// A directory entry of the host file system. UTF-8 names carry no mark here; the
// code page says what they are.
struct HostFindData {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t codePage;        // 0 ANSI names, 65001 UTF-8 names
    char name[1301];
    char shortName[61];
    // Which file the entry is, where the host walk can tell without opening
    // it (as the file library's DosFileIdentity; both 0 otherwise).
    uint64_t volumeId;
    uint64_t fileId;
};

enum : uint32_t { HOST_NAMES_ANSI = 0, HOST_NAMES_UTF8 = 65001 };

// A directory search that remembers whether it runs through the wide operations.
struct HostDirSearch {
    DosDir* search;
    bool wide;
};

// Each wrapper passes its arguments to the ANSI operation of the file library, or,
// for a name with the mark, to the wide one with the name in UTF-16, and gives
// the file library's error number. A marked name that does not convert or does
// not fit gives DOS_BAD_HOST_NAME; MapHostFileError turns that into 409.
enum : uint32_t { DOS_BAD_HOST_NAME = 36 };   // the errno of a name too long
[[nodiscard]] ResultCode MapHostFileError(uint32_t error);
uint32_t OpenFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
uint32_t CreateFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
uint32_t OpenFileBufUtf8(DosFileBuf** file, const char* name, uint32_t mode);
uint32_t CreateFileBufUtf8(DosFileBuf** file, const char* name, uint32_t mode);
uint32_t DeleteFileUtf8(const char* name);
uint32_t CreateNewFileExUtf8(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
// Both names in one form: both marked, or neither (else DOS_BAD_HOST_NAME).
uint32_t RenameFileUtf8(const char* from, const char* to);
uint32_t GetVolumeInfoExUtf8(const char* path, DosVolumeInfo* info);
uint32_t GetDriveTypeUtf8(const char* path);
uint32_t DirGetFileInformationUtf8(const char* path, HostFindData* data);
// `path` is the directory, `pattern` the names to match (both 8-bit; the pattern
// follows the path's form).
uint32_t DirFirstUtf8(HostDirSearch* search, const char* path, const char* pattern, uint32_t attributes,
                      HostFindData* data);
uint32_t DirNextUtf8(HostDirSearch* search, HostFindData* data);
uint32_t DirCloseUtf8(HostDirSearch* search);
// True when the name's volume is a fixed disk whose volume information can be
// read and whose sector size is 512 bytes.
bool IsLocalDiskPath(const char* name);

// ---- system part (charset_posix.cpp, charset_win32.cpp) --------------------------
// The system's comparison of CompareNamesW: -1, 0, 1, or 2 when it failed.
int CompareNamesSystem(const char16_t* a, const char16_t* b, bool exactCase);
// The C runtime's case-insensitive wide comparison (its sign).
int CompareNamesNoCaseRuntime(const char16_t* a, const char16_t* b);
