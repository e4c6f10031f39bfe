// UTF-8 and UTF-16: the conversions the system does not decide. Malformed input
// is refused, never repaired, so that a name cannot change on its way through.
#include "platform/charlib.h"

#include "platform/charlib_internal.h"

namespace charlib {

// The lead byte gives the length, the first payload bits and the smallest value allowed; each
// further byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC. On 0 the code point is left unset.
size_t DecodeUtf8(const unsigned char* text, size_t available, uint32_t* codePoint) {
    if (available == 0)
        return 0;
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t count;
    uint32_t value;
    uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;   // a continuation byte, C0/C1 (always overlong) or F5 and up
    }
    if (available < count)
        return 0;
    // Every byte is checked before the next is read: a terminator ends the scan.
    for (size_t i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    // The bit patterns alone still let through E0 80 80 (value 0, overlong), ED A0 80 (the
    // surrogate D800) and F4 90 80 80 (0x110000, past the last code point).
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return count;
}

// A pair carries ten bits in each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. On 0
// the code point is left unset.
size_t DecodeUtf16(const char16_t* text, size_t available, uint32_t* codePoint) {
    if (available == 0)
        return 0;
    const uint32_t first = text[0];
    if (first < 0xD800 || first > 0xDFFF) {
        *codePoint = first;
        return 1;
    }
    // A low surrogate cannot come first, and a high one needs a unit behind it. In zero-terminated
    // text that unit may be the terminator, which the next range test refuses.
    if (first > 0xDBFF || available < 2)
        return 0;
    const uint32_t second = text[1];
    if (second < 0xDC00 || second > 0xDFFF)
        return 0;
    *codePoint = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    return 2;
}

// Checks nothing itself: the code point must be one a decoder accepted, and units needs room for
// two.
size_t EncodeUtf16(uint32_t codePoint, char16_t* units) {
    if (codePoint < 0x10000) {
        units[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    // What remains fits in 20 bits, ten for each half: 0x1F600 becomes 0xF600, then D83D and DE00.
    codePoint -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    return 2;
}

// The limits between the lengths are the minimums DecodeUtf8 demands, so the output is always the
// shortest form and decodes again. The caller provides room for four bytes.
size_t EncodeUtf8(uint32_t codePoint, char* bytes) {
    if (codePoint < 0x80) {
        bytes[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

int Utf8ToUtf16(const char* text, int length, char16_t* buffer, size_t size, bool skipMark) {
    Sink<char16_t> sink(buffer, size);
    // Null text fails even with length 0, whereas length 0 with a valid pointer gives an empty
    // text and the result 1.
    if (text == nullptr || length < -1)
        return sink.Fail();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const bool bounded = length != -1;
    // Without a length the limit is out of reach and the zero test ends the loop. With one, left
    // is tested first, so nothing behind the input is read.
    size_t left = bounded ? static_cast<size_t>(length) : SIZE_MAX;
    // With length -1 the left test always passes; the comparisons then stop at the first byte that
    // differs, so a shorter text is not read past its terminator.
    if (skipMark && left >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        left -= 3;
    }
    while (left != 0 && (bounded || *p != 0)) {
        if (*p < 0x80) {   // most names are ASCII: one unit each, nothing to decode
            sink.Append(static_cast<char16_t>(*p));
            ++p;
            --left;
            continue;
        }
        uint32_t codePoint;
        // One malformed sequence fails the whole conversion, and Fail also empties what was
        // already written.
        const size_t taken = DecodeUtf8(p, left, &codePoint);
        if (taken == 0)
            return sink.Fail();
        char16_t units[2];
        // Both halves of a pair go in one call, so the sink takes them together or not at all.
        // When the buffer is full the loop still runs on, and malformed input further along
        // empties the output.
        sink.Append(units, EncodeUtf16(codePoint, units));
        p += taken;
        left -= taken;
    }
    return sink.Finish(true);
}

int Utf16ToUtf8(const char16_t* text, int length, char* buffer, size_t size, bool mark) {
    Sink<char> sink(buffer, size);
    if (length < -1)
        return sink.Fail();
    // Comes before the null test, so that null text with the mark gives EF BB BF and a terminator,
    // result 4.
    if (mark)
        sink.Append("\xEF\xBB\xBF", 3);
    if (text == nullptr)
        return mark ? sink.Finish(true) : sink.Fail();
    const bool bounded = length != -1;
    size_t left = bounded ? static_cast<size_t>(length) : SIZE_MAX;
    const char16_t* p = text;
    while (left != 0 && (bounded || *p != 0)) {
        // A zero inside a text of given length also passes here and is converted like other ASCII.
        if (*p < 0x80) {
            sink.Append(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        uint32_t codePoint;
        const size_t taken = DecodeUtf16(p, left, &codePoint);
        if (taken == 0)
            return sink.Fail();
        char bytes[4];
        sink.Append(bytes, EncodeUtf8(codePoint, bytes));
        p += taken;
        left -= taken;
    }
    return sink.Finish(true);
}

}  // namespace charlib

int IsUtf8BOM(const char* text) {
    if (text == nullptr)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Stops at the first byte that differs, so a zero-terminated text of under three bytes is not
    // read past its end.
    return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 1 : 0;
}

// The mark is always skipped here, so a text of the mark alone converts to an empty one with
// result 1.
int ConvertUtf8ToUtf16(const char* text, int length, char16_t* buffer, size_t size) {
    return charlib::Utf8ToUtf16(text, length, buffer, size, true);
}

int ConvertUtf16ToUtf8(const char16_t* text, int length, char* buffer, size_t size, int mark) {
    return charlib::Utf16ToUtf8(text, length, buffer, size, mark != 0);
}

// This range and the one below split D800 to DFFF without a gap, as DecodeUtf16 does.
int IsUtf16HighSurrogate(char16_t character) {
    return character >= 0xD800 && character <= 0xDBFF ? 1 : 0;
}

int IsUtf16LowSurrogate(char16_t character) {
    return character >= 0xDC00 && character <= 0xDFFF ? 1 : 0;
}
