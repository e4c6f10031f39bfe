/*
 * Composes failure messages in fixed stack buffers and hands each to MsgPrint for 8-bit text or
 * MsgPrintW for UTF-16. A null argument drops the report without a word, except that
 * ReportFileNames takes a null second name as "one name only" and the out-of-memory functions
 * still return their code. WideText builds the wide refusals, and PrintableName decides between
 * the two printers for file names. Text that outgrows its buffer is cut, so a report can be
 * shortened but still prints.
 */
#include "base/report.h"

#include <cstdio>
#include <cstring>

#include "platform/charlib.h"
#include "platform/msglib.h"

namespace {

// Counts units with the terminator, so 1023 can show; a quoted name or value gets about half of
// it.
constexpr size_t kReportTextSize = 1024;

bool HasUtf8Mark(const char* name) {
    return IsUtf8BOM(name) != 0;
}

// A host name with the UTF-8 mark is printed as wide text, others as 8-bit text.
struct PrintableName {
    explicit PrintableName(const char* name) : narrow(name) {
        // Without the mark, or when the conversion gives 0, wide stays null and callers fall back
        // to narrow.
        if (name != nullptr && HasUtf8Mark(name) && ConvertUtf8ToUtf16(name, -1, wideText, 1024) != 0)
            wide = wideText;
    }
    const char* narrow;
    // Points into this object's own wideText, so the object has to outlive the print call, and a
    // copy would still point into the original.
    const char16_t* wide = nullptr;
    char16_t wideText[1024] = {};
};

// Appends UTF-16 units, a lone surrogate as the six characters \uXXXX.
class WideText {
public:
    void Add(const char* ascii) {
        // The step through unsigned char stops sign extension where char is signed: byte 0xE9
        // becomes 0x00E9, not 0xFFE9.
        while (ascii != nullptr && *ascii != 0)
            Put(static_cast<char16_t>(static_cast<unsigned char>(*ascii++)));
    }
    // A name longer than half the message is cut (with "...") so that the rule
    // behind it stays whole.
    void AddName(const char16_t* name) {
        // The limit counts from the present length. In ReportRefusedW the opening quote makes
        // length_ 1 and end 513, so a long name stops at 507 after 506 units; "...", the quote and
        // the blank bring it to 512, which leaves 511 units for the rule.
        const size_t end = length_ + kReportTextSize / 2;
        for (size_t i = 0; name != nullptr && name[i] != 0; ++i) {
            // Six is the longest single step, an escaped surrogate. Testing before each character
            // also keeps the "..." from landing between the halves of a pair.
            if (length_ + 6 >= end) {
                Add("...");
                return;
            }
            const char16_t c = name[i];
            const bool high = IsUtf16HighSurrogate(c) != 0;
            // Reading name[i + 1] stays in bounds because name[i] is not zero; at the end of the
            // name it sees the terminator, which is no low surrogate.
            if (high && IsUtf16LowSurrogate(name[i + 1]) != 0) {
                Put(c);
                Put(name[++i]);
            } else if (high || IsUtf16LowSurrogate(c) != 0) {
                // Backslash, u, four hex digits and the zero take seven bytes, and a 16-bit unit
                // never needs more digits.
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                Add(escaped);
            } else {
                Put(c);
            }
        }
    }
    const char16_t* Text() {
        // text_ is not zero-filled, so the terminator is set here, on demand; Put keeps length_ at
        // 1023 or less, so the index is valid.
        text_[length_] = 0;
        return text_;
    }

private:
    void Put(char16_t c) {
        // Units past the end are dropped silently, with the last place kept for the terminator.
        if (length_ + 1 < kReportTextSize)
            text_[length_++] = c;
    }
    char16_t text_[kReportTextSize];
    size_t length_ = 0;
};

}  // namespace

void ReportRefusedW(const char16_t* object, const char* rule) {
    if (object == nullptr || rule == nullptr)
        return;
    WideText text;
    text.Add("\"");
    text.AddName(object);
    text.Add("\" ");
    text.Add(rule);
    MsgPrintW(LEVEL_ERROR, MSG_TEXT, 1, text.Text());
}

void ReportClashW(const char16_t* object, const char16_t* other, const char* rule) {
    if (object == nullptr || other == nullptr || rule == nullptr)
        return;
    WideText text;
    text.Add("\"");
    text.AddName(object);
    text.Add("\" clashes with \"");
    text.AddName(other);
    text.Add("\" (");
    text.Add(rule);
    text.Add(")");
    MsgPrintW(LEVEL_ERROR, MSG_TEXT, 1, text.Text());
}

void ReportBadTextA(const char* field, const char* value, const char* rule) {
    if (field == nullptr || value == nullptr || rule == nullptr)
        return;
    char shown[kReportTextSize / 2];
    size_t length = 0;
    // An escape needs five bytes, four characters and the zero of snprintf, so the loop goes on
    // only while they fit. The shown value is thus at most 510 characters, and a longer one is cut
    // without a sign.
    for (const char* p = value; *p != 0 && length + 5 < sizeof shown; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F)
            shown[length++] = static_cast<char>(c);
        else
            length += static_cast<size_t>(snprintf(shown + length, sizeof shown - length, "\\x%02X", c));
    }
    shown[length] = 0;
    char text[kReportTextSize];
    // The fixed words take 16 characters and the value at most 510, so field and rule together
    // have at least 497 before snprintf cuts them.
    snprintf(text, sizeof text, "The text \"%s\" of %s %s", shown, field, rule);
    ReportText(LEVEL_ERROR, text);
}

void ReportText(uint32_t level, const char* text) {
    if (text != nullptr)
        MsgPrint(level, MSG_TEXT, 1, text);
}

void ReportOutOfMemory(const char* function) {
    if (function != nullptr)
        MsgPrint(LEVEL_ERROR, MSG_OUT_OF_MEMORY, 1, function);
}

namespace {

// "ResultCode MxVolume::AddFileSub(void*, const char*)" gives "MxVolume::AddFileSub()";
// anonymous namespaces are left out.
void MethodOfSignature(const char* signature, char* method, size_t size) {
    // The spellings of GCC and Clang. The second holds a parenthesis, so both must go before the
    // search for '(' below, which would otherwise end the name there.
    static const char* const kAnonymous[] = {"{anonymous}::", "(anonymous namespace)::"};
    char text[512];
    size_t length = 0;
    for (const char* p = signature; *p != 0 && length + 1 < sizeof text;) {
        bool skipped = false;
        for (const char* anonymous : kAnonymous) {
            const size_t n = strlen(anonymous);
            if (strncmp(p, anonymous, n) == 0) {
                p += n;
                skipped = true;
            }
        }
        // After a skip nothing is copied in this round, so the loop tests the new position for the
        // end of the string first.
        if (!skipped)
            text[length++] = *p++;
    }
    text[length] = 0;
    char* end = strchr(text, '(');
    if (end == nullptr)
        end = text + length;
    // The name starts behind the return type: the last blank outside template brackets.
    char* start = text;
    // The scan runs backwards, so '>' opens a bracket and '<' closes it. In "int Pool<int,
    // 4>::Take(int)" the blank before 4 is at depth 1 and passed over; the one before Pool is at
    // depth 0, which gives "Pool<int, 4>::Take()".
    int depth = 0;
    for (char* p = end; p > text; --p) {
        const char c = p[-1];
        if (c == '>')
            ++depth;
        else if (c == '<')
            --depth;
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            // '*' and '&' count as well because a return type may be written "char *Name(". With
            // no match, as for a constructor, start stays at the beginning of the text.
            start = p;
            break;
        }
    }
    snprintf(method, size, "%.*s()", static_cast<int>(end - start), start);
}

}  // namespace

ResultCode ReportNoMemory(const char* signature) {
    if (signature != nullptr) {
        char method[256];
        MethodOfSignature(signature, method, sizeof method);
        ReportOutOfMemory(method);
    }
    // Returned even for a null signature, so the caller's failure path does not depend on the
    // message.
    return kOutOfMemory;
}

DevStatus ReportNoMemoryDev(const char* signature) {
    ReportNoMemory(signature);
    return DEV_NO_MEMORY;
}

void ReportInternalError(const char* text) {
    if (text != nullptr)
        MsgPrint(LEVEL_PANIC, MSG_INTERNAL, 1, text);
}

void ReportErrorText(const char* text, uint32_t flags) {
    // Only this one bit is tested: flags 3 gives a warning, flags 1 an error.
    ReportText((flags & 2u) != 0 ? LEVEL_WARNING : LEVEL_ERROR, text);
}

void ReportBadValue(const char* field) {
    if (field == nullptr)
        return;
    char text[kReportTextSize];
    snprintf(text, sizeof text, "Value of parameter or field \"%s\" is bad", field);
    ReportText(LEVEL_ERROR, text);
}

void ReportBadRequest(const char* request) {
    if (request == nullptr)
        return;
    char text[kReportTextSize];
    snprintf(text, sizeof text, "Bad request: %s", request);
    ReportText(LEVEL_ERROR, text);
}

void ReportMessageW(uint32_t id, const char16_t* text, uint32_t second) {
    if (text != nullptr)
        MsgPrintW(LEVEL_ERROR, id, 1, text, second);
}

void ReportFileNamesW(const char16_t* first, const char16_t* second) {
    if (first == nullptr)
        return;
    if (second != nullptr)
        MsgPrintW(LEVEL_ERROR, MSG_FILE_NAMES, 1, first, second);
    else
        MsgPrintW(LEVEL_ERROR, MSG_FILE_NAME, 1, first);
}

void ReportFileMessage(uint32_t id, const char* fileName, uint32_t number) {
    if (fileName == nullptr)
        return;
    PrintableName name(fileName);
    // The same id serves both printers; only the width of the name differs.
    if (name.wide != nullptr)
        MsgPrintW(LEVEL_ERROR, id, 1, name.wide, number);
    else
        MsgPrint(LEVEL_ERROR, id, 1, fileName, number);
}

void ReportFileNames(const char* first, const char* second) {
    if (first == nullptr)
        return;
    PrintableName a(first);
    if (second == nullptr) {
        if (a.wide != nullptr)
            MsgPrintW(LEVEL_ERROR, MSG_FILE_NAME, 1, a.wide);
        else
            MsgPrint(LEVEL_ERROR, MSG_FILE_NAME, 1, first);
        return;
    }
    PrintableName b(second);
    // A name that has the mark but failed to convert counts as narrow here too.
    if (a.wide == nullptr && b.wide == nullptr) {
        MsgPrint(LEVEL_ERROR, MSG_FILE_NAMES, 1, first, second);
        return;
    }
    // One of them is UTF-8: print both wide.
    char16_t widened[2][1024] = {};
    const char16_t* names[2] = {a.wide, b.wide};
    const char* narrow[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        // Only the name without wide text is converted. The buffers start zeroed, so one that the
        // conversion leaves untouched prints as an empty name.
        if (names[i] == nullptr) {
            ConvertMbToUtf16(narrow[i], widened[i], 1024);
            names[i] = widened[i];
        }
    }
    MsgPrintW(LEVEL_ERROR, MSG_FILE_NAMES, 1, names[0], names[1]);
}
