// The ANSI and fixed code pages on Linux. The ANSI code page is the character
// set of the environment's locale; the single-byte pages are tables read once
// from glibc's iconv.
#include "platform/charlib.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>
#include <new>
#include <strings.h>

#include "platform/charlib_internal.h"

// Converts zero-terminated or counted strings between bytes and UTF-16 along two separate paths.
// ConvertMbToUtf16 and ConvertUtf16ToMb ask Ansi() for the charset and go either to the UTF-8
// routines or through iconv. The code page functions call iconv only while BuildTable fills a
// table; afterwards each conversion is a lookup in the table FindTable returns. Results leave
// through a Sink, which also makes the return value. The charset and the tables live as long as
// the process, and a finished table is not written again, so it can be read without the lock.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UTF-16LE is the host order");

namespace {

// The defaults are also the fallback: Ansi() returns them untouched when the locale cannot be
// made, or when its character set is ASCII, UTF-8 or unknown to iconv.
struct AnsiCharset {
    bool utf8 = true;
    char name[64] = "UTF-8";
};

// Taken once from the environment (LC_ALL, LC_CTYPE, LANG), whatever the process
// set with setlocale. The C and POSIX locales only promise ASCII, of which UTF-8
// is the superset that Linux names use.
const AnsiCharset& Ansi() {
    // The initialiser of a function-local static runs once even if several threads arrive
    // together, so a later change of the environment has no effect.
    static const AnsiCharset charset = [] {
        AnsiCharset result;
        // An empty locale name makes newlocale read the environment variables. It builds a
        // separate locale object, so the locale in use by the process stays as it is.
        locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (locale == static_cast<locale_t>(nullptr))
            return result;
        const char* codeset = nl_langinfo_l(CODESET, locale);
        // "ANSI_X3.4-1968" is what glibc calls the character set of the C locale. The length test
        // leaves room for the terminator, so snprintf below never cuts a name short. With
        // LANG=de_DE.ISO-8859-1 the codeset "ISO-8859-1" passes every test and becomes the
        // charset.
        if (codeset != nullptr && strcasecmp(codeset, "UTF-8") != 0 && strcasecmp(codeset, "UTF8") != 0 &&
            strcmp(codeset, "ANSI_X3.4-1968") != 0 && strcasecmp(codeset, "ASCII") != 0 &&
            strlen(codeset) < sizeof result.name) {
            // Opening a converter is the test that iconv knows the name; one it rejects leaves the
            // UTF-8 default in force.
            iconv_t probe = iconv_open("UTF-16LE", codeset);
            if (probe != reinterpret_cast<iconv_t>(-1)) {
                iconv_close(probe);
                result.utf8 = false;
                snprintf(result.name, sizeof result.name, "%s", codeset);
            }
        }
        // The codeset string belongs to the locale object, so it has to be copied into the result
        // before this call.
        freelocale(locale);
        return result;
    }();
    return charset;
}

// Runs iconv over the whole input; false when the input is malformed, a
// character has no form in the target, or the converter is missing.
bool Iconv(const char* to, const char* from, const char* input, size_t inputBytes, char* output,
           size_t outputBytes, size_t* produced) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // iconv takes a non-const pointer to the input but only reads through it.
    char* in = const_cast<char*>(input);
    char* out = output;
    size_t inLeft = inputBytes;
    size_t outLeft = outputBytes;
    // The second call, without input, writes out whatever the converter still holds, which would
    // otherwise be missing at the end. A positive return counts inexact conversions and passes as
    // success; only -1 fails, including for a character cut off at the end of the input.
    bool ok = iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    *produced = outputBytes - outLeft;
    return ok;
}

// Converts through iconv into a scratch buffer big enough for any result, then
// hands the result to the sink whole character by whole character.
int IconvToUtf16(const char* charset, const char* text, char16_t* buffer, size_t size) {
    charlib::Sink<char16_t> sink(buffer, size);
    if (text == nullptr)
        return sink.Fail();
    const size_t bytes = strlen(text);
    // Every multibyte character yields at most two units, every byte at most one.
    const size_t capacity = (bytes + 1) * 2 * sizeof(char16_t);
    char* scratch = new (std::nothrow) char[capacity];
    if (scratch == nullptr)
        return sink.Fail();
    size_t produced = 0;
    // Naming the byte order in "UTF-16LE" keeps iconv from putting a byte order mark in front of
    // the text.
    const bool ok = Iconv("UTF-16LE", charset, text, bytes, scratch, capacity, &produced);
    if (ok) {
        const size_t units = produced / sizeof(char16_t);
        // An array of char from new is aligned for any ordinary type of its size, so it may be
        // read as UTF-16 units.
        const char16_t* wide = reinterpret_cast<const char16_t*>(scratch);
        for (size_t i = 0; i < units;) {
            // Both halves of a surrogate pair go to the sink in one call, so a short buffer is not
            // filled up with half a character.
            const size_t count = (IsUtf16HighSurrogate(wide[i]) && i + 1 < units) ? 2 : 1;
            sink.Append(wide + i, count);
            i += count;
        }
    }
    delete[] scratch;
    return sink.Finish(ok);
}

// One character at a time so that a missing one becomes '?', as the system of
// the other target does it; malformed UTF-16 fails.
int IconvFromUtf16(const char* charset, const char16_t* text, char* buffer, size_t size) {
    charlib::Sink<char> sink(buffer, size);
    if (text == nullptr)
        return sink.Fail();
    iconv_t cd = iconv_open(charset, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return sink.Fail();
    bool ok = true;
    for (const char16_t* p = text; ok && *p != 0;) {
        uint32_t codePoint;
        // Only the number of units matters here; iconv itself reads the units, not the decoded
        // code point. A result of 0 marks malformed text and ends the conversion as a failure,
        // unlike a valid character the charset lacks.
        const size_t units = charlib::DecodeUtf16(p, SIZE_MAX, &codePoint);
        if (units == 0) {
            ok = false;
            break;
        }
        // The copy gives iconv writable memory holding exactly one character. For a lone unit the
        // second element is filler that inLeft keeps out of the conversion.
        char16_t piece[2] = {p[0], units == 2 ? p[1] : char16_t(0)};
        char* in = reinterpret_cast<char*>(piece);
        size_t inLeft = units * sizeof(char16_t);
        char bytes[16];
        char* out = bytes;
        size_t outLeft = sizeof bytes;
        if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            sink.Append('?');
        } else {
            sink.Append(bytes, sizeof bytes - outLeft);
        }
        p += units;
    }
    // A stateful charset may need closing bytes to return to its initial state. They are taken
    // only after the whole text was read, and the sink gets them last.
    if (ok) {
        char bytes[16];
        char* out = bytes;
        size_t outLeft = sizeof bytes;
        if (iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1))
            sink.Append(bytes, sizeof bytes - outLeft);
    }
    iconv_close(cd);
    return sink.Finish(ok);
}

// ---- single-byte code pages -------------------------------------------------------

struct CodePageTable {
    uint32_t codePage = 0;
    bool available = false;
    char16_t toUnicode[256] = {};
    // (unit, byte) sorted by unit, for the way back.
    struct Back {
        char16_t unit;
        unsigned char byte;
    } back[256] = {};
    size_t backCount = 0;
    // The byte of each unit below 0x80, -1 for none: names are mostly ASCII.
    int16_t ascii[128] = {};
};

// Page 1252 becomes "CP1252". The longest 32-bit number needs 2 + 10 characters and the
// terminator, which fits the 16 bytes BuildTable provides.
const char* IconvName(uint32_t codePage, char* buffer, size_t size) {
    snprintf(buffer, size, "CP%u", static_cast<unsigned>(codePage));
    return buffer;
}

// A binary search over the sorted back array, giving false when the page has no byte for the code
// point.
bool TableByte(const CodePageTable& table, uint32_t codePoint, unsigned char* byte) {
    // Without this test the cast below would cut U+10041 down to 0x0041 and return the byte of
    // 'A'.
    if (codePoint > 0xFFFF)
        return false;
    const char16_t unit = static_cast<char16_t>(codePoint);
    const CodePageTable::Back* end = table.back + table.backCount;
    // lower_bound stops at the first of several equal units, which the stable sort in BuildTable
    // has made the one with the lowest byte.
    const CodePageTable::Back* found = std::lower_bound(
        table.back, end, unit, [](const CodePageTable::Back& entry, char16_t value) { return entry.unit < value; });
    if (found == end || found->unit != unit)
        return false;
    *byte = found->byte;
    return true;
}

// Decodes each of the 256 byte values on its own, then derives the reverse lookups from the
// result. False means that iconv lacks the page or that it is a multibyte page; toUnicode may then
// be partly filled, and FindTable marks the entry unavailable.
bool BuildTable(CodePageTable* table) {
    char name[16];
    iconv_t cd = iconv_open("UTF-16LE", IconvName(table->codePage, name, sizeof name));
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    bool singleByte = true;
    for (unsigned byte = 0; byte < 256 && singleByte; ++byte) {
        char input = static_cast<char>(byte);
        char16_t units[2] = {};
        char* in = &input;
        size_t inLeft = 1;
        char* out = reinterpret_cast<char*>(units);
        size_t outLeft = sizeof units;
        // Back to the initial state, so that no byte is decoded in the light of the one before it.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        // EINVAL is iconv's report of an incomplete character. errno has to be looked at before
        // another call can change it.
        if (rc == static_cast<size_t>(-1) && errno == EINVAL) {
            singleByte = false;   // a lead byte: not a single-byte page
        } else if (rc == static_cast<size_t>(-1) || outLeft != sizeof units - sizeof(char16_t)) {
            // Bytes the page leaves undefined stand for the same C1 control code.
            table->toUnicode[byte] = static_cast<char16_t>(byte);
        } else {
            table->toUnicode[byte] = units[0];
        }
    }
    iconv_close(cd);
    if (!singleByte)
        return false;
    for (unsigned byte = 0; byte < 256; ++byte)
        table->back[byte] = {table->toUnicode[byte], static_cast<unsigned char>(byte)};
    // The lowest byte wins where two bytes decode to the same unit.
    std::stable_sort(table->back, table->back + 256,
                     [](const CodePageTable::Back& a, const CodePageTable::Back& b) { return a.unit < b.unit; });
    // TableByte searches only the first backCount entries, so this must be set before the loop
    // below uses it.
    table->backCount = 256;
    for (char16_t unit = 0; unit < 0x80; ++unit) {
        unsigned char byte = 0;
        // The wider signed type keeps -1 apart from byte values up to 255. The byte need not equal
        // the unit: in the EBCDIC page 37 'A' is 0xC1, so callers must read the map even for
        // ASCII.
        table->ascii[unit] = TableByte(*table, unit, &byte) ? byte : -1;
    }
    return true;
}

// Returns the table of a page, building it on first use, or null. The lock is held during the
// build, so two threads asking for the same new page build it once. Entries are never removed or
// moved, which keeps a returned pointer valid after the lock is released.
const CodePageTable* FindTable(uint32_t codePage) {
    static std::mutex lock;
    static CodePageTable tables[8];
    static size_t count = 0;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < count; ++i) {
        if (tables[i].codePage == codePage)
            return tables[i].available ? &tables[i] : nullptr;
    }
    // Failed pages take a slot too, so after eight different numbers a new one gets null. Numbers
    // outside 1 to 65535 are turned away before they can use up a slot.
    if (count == sizeof tables / sizeof tables[0] || codePage == 0 || codePage > 65535)
        return nullptr;
    CodePageTable& table = tables[count++];
    table.codePage = codePage;
    table.available = BuildTable(&table);
    return table.available ? &table : nullptr;
}


// Base letter and combining mark of the precomposed letters of 437, 850 and 1252.
struct Composition {
    char16_t base;
    char16_t mark;
    char16_t composed;
};

constexpr Composition kCompositions[] = {
    {0x0041, 0x0300, 0x00C0}, {0x0041, 0x0301, 0x00C1}, {0x0041, 0x0302, 0x00C2}, {0x0041, 0x0303, 0x00C3},
    {0x0041, 0x0308, 0x00C4}, {0x0041, 0x030A, 0x00C5}, {0x0043, 0x0327, 0x00C7}, {0x0045, 0x0300, 0x00C8},
    {0x0045, 0x0301, 0x00C9}, {0x0045, 0x0302, 0x00CA}, {0x0045, 0x0308, 0x00CB}, {0x0049, 0x0300, 0x00CC},
    {0x0049, 0x0301, 0x00CD}, {0x0049, 0x0302, 0x00CE}, {0x0049, 0x0308, 0x00CF}, {0x004E, 0x0303, 0x00D1},
    {0x004F, 0x0300, 0x00D2}, {0x004F, 0x0301, 0x00D3}, {0x004F, 0x0302, 0x00D4}, {0x004F, 0x0303, 0x00D5},
    {0x004F, 0x0308, 0x00D6}, {0x0053, 0x030C, 0x0160}, {0x0055, 0x0300, 0x00D9}, {0x0055, 0x0301, 0x00DA},
    {0x0055, 0x0302, 0x00DB}, {0x0055, 0x0308, 0x00DC}, {0x0059, 0x0301, 0x00DD}, {0x0059, 0x0308, 0x0178},
    {0x005A, 0x030C, 0x017D}, {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0301, 0x00E1}, {0x0061, 0x0302, 0x00E2},
    {0x0061, 0x0303, 0x00E3}, {0x0061, 0x0308, 0x00E4}, {0x0061, 0x030A, 0x00E5}, {0x0063, 0x0327, 0x00E7},
    {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0301, 0x00E9}, {0x0065, 0x0302, 0x00EA}, {0x0065, 0x0308, 0x00EB},
    {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0302, 0x00EE}, {0x0069, 0x0308, 0x00EF},
    {0x006E, 0x0303, 0x00F1}, {0x006F, 0x0300, 0x00F2}, {0x006F, 0x0301, 0x00F3}, {0x006F, 0x0302, 0x00F4},
    {0x006F, 0x0303, 0x00F5}, {0x006F, 0x0308, 0x00F6}, {0x0073, 0x030C, 0x0161}, {0x0075, 0x0300, 0x00F9},
    {0x0075, 0x0301, 0x00FA}, {0x0075, 0x0302, 0x00FB}, {0x0075, 0x0308, 0x00FC}, {0x0079, 0x0301, 0x00FD},
    {0x0079, 0x0308, 0x00FF}, {0x007A, 0x030C, 0x017E},
};

// Matches one base with one mark, such as 0x0041 and 0x0308 giving 0x00C4. The arguments are full
// code points, so one above U+FFFF simply finds no entry.
bool Compose(uint32_t base, uint32_t mark, uint32_t* composed) {
    for (const Composition& entry : kCompositions) {
        if (entry.base == base && entry.mark == mark) {
            *composed = entry.composed;
            return true;
        }
    }
    return false;
}

}  // namespace

int CharAnsiIsUtf8() {
    return Ansi().utf8 ? 1 : 0;
}

int ConvertMbToUtf16(const char* text, char16_t* buffer, size_t size) {
    const AnsiCharset& ansi = Ansi();
    if (ansi.utf8)
        return charlib::Utf8ToUtf16(text, -1, buffer, size, false);
    return IconvToUtf16(ansi.name, text, buffer, size);
}

int ConvertUtf16ToMb(const char16_t* text, char* buffer, size_t size) {
    const AnsiCharset& ansi = Ansi();
    if (ansi.utf8)
        return charlib::Utf16ToUtf8(text, -1, buffer, size, false);
    return IconvFromUtf16(ansi.name, text, buffer, size);
}

// A constant that does not depend on the locale.
uint32_t CharOemCodePage() {
    return CHAR_CP_OEM_US;
}

// For a page other than UTF-8 the question itself builds the table and takes one of FindTable's
// slots.
int CharIsCodePageAvailable(uint32_t codePage) {
    return codePage == CHAR_CP_UTF8 || FindTable(codePage) != nullptr ? 1 : 0;
}

// Each byte value has an entry in the table, so once the arguments pass, no input byte can make
// this fail. With an explicit length, zero bytes are converted like the others.
int ConvertCodePageToUtf16(uint32_t codePage, const char* text, int length, char16_t* buffer, size_t size) {
    if (codePage == CHAR_CP_UTF8)
        return charlib::Utf8ToUtf16(text, length, buffer, size, false);
    charlib::Sink<char16_t> sink(buffer, size);
    const CodePageTable* table = FindTable(codePage);
    if (table == nullptr || text == nullptr || length < -1)
        return sink.Fail();
    // Where char is signed, the byte 0xE9 would be the index -23; unsigned it is 233.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const size_t count = length == -1 ? strlen(text) : static_cast<size_t>(length);
    for (size_t i = 0; i < count; ++i)
        sink.Append(table->toUnicode[p[i]]);
    return sink.Finish(true);
}

int ConvertUtf16ToCodePage(uint32_t codePage, const char16_t* text, int length, char* buffer, size_t size,
                           uint32_t flags, char defaultChar, int* defaultUsed) {
    // Cleared before any return, so the caller finds a defined value after a failure too.
    if (defaultUsed != nullptr)
        *defaultUsed = 0;
    if (codePage == CHAR_CP_UTF8)
        return charlib::Utf16ToUtf8(text, length, buffer, size, false);
    charlib::Sink<char> sink(buffer, size);
    const CodePageTable* table = FindTable(codePage);
    if (table == nullptr || text == nullptr || length < -1)
        return sink.Fail();
    const bool bounded = length != -1;
    // SIZE_MAX stands for a length not yet known; the loop then ends at the terminator instead of
    // at left == 0.
    size_t left = bounded ? static_cast<size_t>(length) : SIZE_MAX;
    const char16_t* p = text;
    while (left != 0 && (bounded || *p != 0)) {
        // An ASCII unit goes through the table's own map, unless a mark that
        // may compose with it follows.
        if (*p < 0x80 && table->ascii[*p] >= 0 &&
            ((flags & CHAR_COMPOSITE_CHECK) == 0 || left == 1 || p[1] < 0x80)) {
            sink.Append(static_cast<char>(table->ascii[*p]));
            ++p;
            --left;
            continue;
        }
        uint32_t codePoint;
        size_t taken = charlib::DecodeUtf16(p, left, &codePoint);
        if (taken == 0)
            return sink.Fail();
        if ((flags & CHAR_COMPOSITE_CHECK) != 0 && taken < left && (bounded || p[taken] != 0)) {
            uint32_t mark;
            uint32_t composed;
            const size_t markUnits = charlib::DecodeUtf16(p + taken, left - taken, &mark);
            unsigned char unused;
            // The pair is joined only if the page has the composed letter. In 1252, 0x0041 0x0308
            // becomes the single byte 0xC4 and both units are taken. Page 437 has no U+00C0, so
            // for 0x0041 0x0300 the 'A' is written alone and the mark is looked up by itself in
            // the next round.
            if (markUnits != 0 && Compose(codePoint, mark, &composed) && TableByte(*table, composed, &unused)) {
                codePoint = composed;
                taken += markUnits;
            }
        }
        unsigned char byte;
        // A surrogate pair decodes to a code point above U+FFFF, which no table holds, so the pair
        // as a whole costs one default character. A defaultChar of 0 means that an unmappable
        // character fails the call.
        if (TableByte(*table, codePoint, &byte)) {
            sink.Append(static_cast<char>(byte));
        } else if (defaultChar != 0) {
            sink.Append(defaultChar);
            if (defaultUsed != nullptr)
                *defaultUsed = 1;
        } else {
            return sink.Fail();
        }
        p += taken;
        left -= taken;
    }
    return sink.Finish(true);
}
