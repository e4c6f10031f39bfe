// The ANSI and fixed code pages on Windows: the system's own conversions.
#include "platform/charlib.h"

#include <windows.h>

#include <new>

#include "platform/charlib_internal.h"

namespace {

// Hands the conversions to MultiByteToWideChar and WideCharToMultiByte, with wchar_t and char16_t
// interchangeable because both are 16-bit units here. MultiToWide and WideToMulti do the shared
// work: measure, convert into a scratch buffer, pass the characters to a Sink. The public
// functions choose page and flags, and those that start from UTF-16 check it with DecodeUtf16
// first, since the system would not reject it for these pages. The code page functions send UTF-8
// to the charlib routines instead.
const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// The system converts into a scratch buffer of the measured size; the sink then
// takes whole characters, so that a short buffer gets the part that fits.
int MultiToWide(UINT codePage, DWORD flags, const char* text, int length, char16_t* buffer, size_t size) {
    charlib::Sink<char16_t> sink(buffer, size);
    if (text == nullptr || length < -1)
        return sink.Fail();
    const int bytes = length == -1 ? static_cast<int>(strlen(text)) : length;
    // The system functions treat a length of 0 as an error, so an empty text is finished here as a
    // success.
    if (bytes == 0)
        return sink.Finish(true);
    // An output size of 0 asks only for the number of units needed. The terminator is not part of
    // bytes, so it is not counted or converted either.
    const int units = MultiByteToWideChar(codePage, flags, text, bytes, nullptr, 0);
    if (units <= 0)
        return sink.Fail();
    wchar_t* scratch = new (std::nothrow) wchar_t[static_cast<size_t>(units)];
    if (scratch == nullptr)
        return sink.Fail();
    const bool ok = MultiByteToWideChar(codePage, flags, text, bytes, scratch, units) == units;
    const char16_t* wide = reinterpret_cast<const char16_t*>(scratch);
    for (int i = 0; ok && i < units;) {
        const int count = (IsUtf16HighSurrogate(wide[i]) && i + 1 < units) ? 2 : 1;
        sink.Append(wide + i, static_cast<size_t>(count));
        i += count;
    }
    delete[] scratch;
    return sink.Finish(ok);
}

// A null defaultChar leaves the replacement to the system. *defaultUsed is written only once the
// conversion has been tried, so a caller that reads it after an early failure has to set it
// beforehand.
int WideToMulti(UINT codePage, DWORD flags, const char16_t* text, int length, char* buffer, size_t size,
                const char* defaultChar, int* defaultUsed) {
    charlib::Sink<char> sink(buffer, size);
    if (text == nullptr || length < -1)
        return sink.Fail();
    int units = length;
    if (units == -1) {
        units = 0;
        while (text[units] != 0)
            ++units;
    }
    if (units == 0)
        return sink.Finish(true);
    BOOL usedDefault = FALSE;
    // The system refuses this pointer for UTF-8, which the ANSI code page can be, so it is passed
    // only when the caller wants the answer.
    BOOL* usedPointer = defaultUsed != nullptr ? &usedDefault : nullptr;
    const int bytes = WideCharToMultiByte(codePage, flags, AsWide(text), units, nullptr, 0, defaultChar, usedPointer);
    if (bytes <= 0)
        return sink.Fail();
    char* scratch = new (std::nothrow) char[static_cast<size_t>(bytes)];
    if (scratch == nullptr)
        return sink.Fail();
    const bool ok = WideCharToMultiByte(codePage, flags, AsWide(text), units, scratch, bytes, defaultChar,
                                        usedPointer) == bytes;
    for (int i = 0; ok && i < bytes;) {
        // In a double-byte page a lead byte and its trail byte form one character and reach the
        // sink together.
        const int count = (IsDBCSLeadByteEx(codePage, static_cast<BYTE>(scratch[i])) && i + 1 < bytes) ? 2 : 1;
        sink.Append(scratch + i, static_cast<size_t>(count));
        i += count;
    }
    delete[] scratch;
    if (defaultUsed != nullptr)
        *defaultUsed = usedDefault ? 1 : 0;
    return sink.Finish(ok);
}

}  // namespace

int CharAnsiIsUtf8() {
    return GetACP() == CP_UTF8 ? 1 : 0;
}

// Malformed text fails as on Linux: the system would otherwise put U+FFFD or
// '?' in its place, and a changed name names another file or object.
int ConvertMbToUtf16(const char* text, char16_t* buffer, size_t size) {
    return MultiToWide(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, buffer, size);
}

// The whole text is checked before anything is converted, because without flags the system
// replaces a lone surrogate instead of failing. Both default arguments are null, as they must be
// when the ANSI code page is UTF-8.
int ConvertUtf16ToMb(const char16_t* text, char* buffer, size_t size) {
    for (size_t i = 0; text != nullptr && text[i] != 0;) {
        uint32_t codePoint;
        const size_t taken = charlib::DecodeUtf16(text + i, SIZE_MAX, &codePoint);
        if (taken == 0)
            return charlib::Sink<char>(buffer, size).Fail();
        i += taken;
    }
    return WideToMulti(CP_ACP, 0, text, -1, buffer, size, nullptr, nullptr);
}

uint32_t CharOemCodePage() {
    return GetOEMCP();
}

int CharIsCodePageAvailable(uint32_t codePage) {
    return IsValidCodePage(codePage) ? 1 : 0;
}

int ConvertCodePageToUtf16(uint32_t codePage, const char* text, int length, char16_t* buffer, size_t size) {
    if (codePage == CHAR_CP_UTF8)
        return charlib::Utf8ToUtf16(text, length, buffer, size, false);
    return MultiToWide(codePage, MB_ERR_INVALID_CHARS, text, length, buffer, size);
}

int ConvertUtf16ToCodePage(uint32_t codePage, const char16_t* text, int length, char* buffer, size_t size,
                           uint32_t flags, char defaultChar, int* defaultUsed) {
    if (defaultUsed != nullptr)
        *defaultUsed = 0;
    if (codePage == CHAR_CP_UTF8)
        return charlib::Utf16ToUtf8(text, length, buffer, size, false);
    // Malformed UTF-16 fails here as on Linux; the system would map it silently.
    for (int i = 0; text != nullptr && (length == -1 ? text[i] != 0 : i < length);) {
        uint32_t codePoint;
        const size_t taken = charlib::DecodeUtf16(text + i, length == -1 ? SIZE_MAX : static_cast<size_t>(length - i),
                                                  &codePoint);
        if (taken == 0)
            return charlib::Sink<char>(buffer, size).Fail();
        i += static_cast<int>(taken);
    }
    // A single-byte page has no character beyond U+FFFF: each pair becomes one
    // unmappable unit, so that it takes one default character as on Linux.
    CPINFO information;
    // Stays null for multibyte pages, and delete[] below accepts that.
    char16_t* single = nullptr;
    if (text != nullptr && GetCPInfo(codePage, &information) && information.MaxCharSize == 1) {
        const int units = length == -1 ? -1 : length;
        size_t count = 0;
        // Counts the units up to the terminator or the given length; the copy never needs more
        // than these and a terminator.
        while (units == -1 ? text[count] != 0 : count < static_cast<size_t>(units))
            ++count;
        single = new (std::nothrow) char16_t[count + 1];
        if (single == nullptr)
            return charlib::Sink<char>(buffer, size).Fail();
        size_t used = 0;
        for (size_t i = 0; i < count; ++i) {
            const bool pair = IsUtf16HighSurrogate(text[i]) && i + 1 < count && IsUtf16LowSurrogate(text[i + 1]);
            single[used++] = pair ? char16_t(0xFFFF) : text[i];
            if (pair)
                ++i;
        }
        single[used] = 0;
        // From here on text points into the copy, so the copy must outlive the call to
        // WideToMulti. The explicit length keeps zero units inside a counted text.
        text = single;
        length = static_cast<int>(used);
    }
    // Without this flag the system would pick lookalikes, such as '8' for the infinity sign in
    // 1252, and not report them as replaced.
    DWORD systemFlags = WC_NO_BEST_FIT_CHARS;
    if ((flags & CHAR_COMPOSITE_CHECK) != 0)
        systemFlags |= WC_COMPOSITECHECK | WC_DEFAULTCHAR;
    // A local flag is always passed, so that a replacement is noticed even when the caller gave no
    // defaultUsed.
    int usedDefault = 0;
    // With a defaultChar of 0 the '?' only serves to set usedDefault; that result is then dropped
    // and the call fails.
    const char fallback[2] = {defaultChar != 0 ? defaultChar : '?', 0};
    const int result = WideToMulti(codePage, systemFlags, text, length, buffer, size, fallback, &usedDefault);
    delete[] single;
    if (usedDefault && defaultChar == 0)
        return charlib::Sink<char>(buffer, size).Fail();
    if (defaultUsed != nullptr)
        *defaultUsed = usedDefault;
    return result;
}
