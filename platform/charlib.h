// The character library: UTF-8 and UTF-16 conversions, the system's ANSI code
// page, fixed code pages by number, and the byte-order-mark and surrogate tests.
//
// Every conversion writes a zero-terminated text and gives the number of units
// written including the terminator, or 0 on failure. Malformed input (or a
// missing code page) leaves an empty output; a buffer that is too small gets
// the part that fits, whole characters only, and the result is 0 as well.
// A null buffer or a size of 0 only measures: the result is then the size the
// output needs, terminator included.
// A length of -1 means "up to the terminating zero"; otherwise exactly that many
// units of input are converted (a zero among them is converted as a character).
#pragma once

#include <cstddef>
#include <cstdint>

// True when the text begins with the UTF-8 byte-order mark EF BB BF.
int IsUtf8BOM(const char* text);

// UTF-8 to UTF-16; a leading byte-order mark is skipped, not converted.
int ConvertUtf8ToUtf16(const char* text, int length, char16_t* buffer, size_t size);
// UTF-16 to UTF-8; with the mark flag the output begins with EF BB BF, and a null
// text with the flag writes the mark alone.
int ConvertUtf16ToUtf8(const char16_t* text, int length, char* buffer, size_t size, int mark);

// The system's ANSI code page (on Linux the locale's character set; an ASCII-only
// C or POSIX locale counts as UTF-8, the form of Linux file names).
int ConvertMbToUtf16(const char* text, char16_t* buffer, size_t size);
// Characters that the code page lacks become '?' as the system does it; malformed
// UTF-16 (a lone surrogate) fails on every code page.
int ConvertUtf16ToMb(const char16_t* text, char* buffer, size_t size);
// True when the ANSI code page is UTF-8.
int CharAnsiIsUtf8();

// Fixed code pages by number: 1252 and the OEM code pages (437, 850); 65001 is
// UTF-8. Every byte of these single-byte pages converts.
enum : uint32_t {
    CHAR_CP_OEM_US = 437,
    CHAR_CP_OEM_LATIN1 = 850,
    CHAR_CP_WESTERN = 1252,
    CHAR_CP_UTF8 = 65001,
};
// The system's OEM code page (437 on Linux, where there is no such setting).
uint32_t CharOemCodePage();
// True when conversions through the code page are available on this system.
int CharIsCodePageAvailable(uint32_t codePage);

int ConvertCodePageToUtf16(uint32_t codePage, const char* text, int length, char16_t* buffer,
                           size_t size);

// Flags of ConvertUtf16ToCodePage.
enum : uint32_t {
    // A base letter followed by combining marks is first composed into one
    // precomposed character where the code page has it.
    CHAR_COMPOSITE_CHECK = 0x1,
};
// UTF-16 to a fixed code page. A character the page lacks becomes the default
// character (and sets *defaultUsed when given); with defaultChar 0 it fails
// instead. Malformed UTF-16 fails.
int ConvertUtf16ToCodePage(uint32_t codePage, const char16_t* text, int length, char* buffer,
                           size_t size, uint32_t flags, char defaultChar, int* defaultUsed);

// UTF-16 surrogate tests.
int IsUtf16HighSurrogate(char16_t character);
int IsUtf16LowSurrogate(char16_t character);
