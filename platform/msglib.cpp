// The message library: texts by id, a formatter of its own, the message and
// status routines, progress bars and the memory probes built on msglib_os.h.
#include "platform/msglib.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/charlib.h"
#include "platform/msglib_os.h"

namespace {

// ---- message texts --------------------------------------------------------------

struct MessageText {
    // The order of the entries does not matter: FindText scans them from the top and takes the
    // first match.
    uint32_t id;
    // Doubles as a format. The argument types a caller passes must match its conversions, since
    // nothing checks them at run time.
    const char* text;
};

// printf-style formats; the arguments are those the printing code passes.
constexpr MessageText kMessageTexts[] = {
    {1001, "The library %s could not be loaded."},
    {1005, "%s"},
    {1008, "Out of memory in %s."},
    {1012, "The library %s could not be loaded (system error %u)."},
    {1025, "%s"},
    {1030, "%s was abandoned by its owner and has been taken over."},
    {1031, "Waiting for %s timed out."},
    {1032, "Waiting for %s failed (system error %u)."},
    {1033, "Releasing %s failed (system error %u)."},
    {1200, "The file %s could not be created (error %u)."},
    {1202, "The file %s could not be opened (error %u)."},
    {1204, "The file %s could not be read (error %u)."},
    {1206, "The file %s could not be written (error %u)."},
    {1208, "The position in the file %s could not be set (error %u)."},
    {1210, "The file %s could not be closed (error %u)."},
    {1212, "The file %s could not be deleted (error %u)."},
    {1252, "The source file %s was not found (error %u)."},
    {1253, "Not enough memory for the source file %s (error %u)."},
    {1254, "The source file %s could not be accessed (error %u)."},
    {1255, "The source directory %s was not found (error %u)."},
    {1256, "Not enough memory to read the source directory %s (error %u)."},
    {1257, "The source directory %s could not be read (error %u)."},
    {1258, "Access to the source directory %s was denied (error %u)."},
    {1259, "Access to the source file %s was denied (error %u)."},
    {1300, "The image recorder failed while %s: %s"},
    {1340, "unlocking the image from recording"},
    {1341, "locking the image for recording"},
    {1342, "closing the image file"},
    {1347, "writing a track"},
    {1348, "positioning in a track"},
    {1349, "closing a track"},
    {1350, "finalising the session"},
    {1360, "reading the session parameters"},
    {1361, "setting the session parameters"},
    {1363, "erasing the disc"},
    {1364, "reading sectors"},
    {1365, "opening an incremental track"},
    {1366, "formatting the disc"},
    {1368, "writing incrementally"},
    {1369, "positioning for incremental writing"},
    {1370, "flushing incremental data"},
    {1371, "closing an incremental track"},
    {1376, "storing the lead-in data"},
    {1382, "reading the defect information"},
    {2153, "Verification: %s: wrong data in sector %u."},
    {2155, "Verification: %s failed at sector %u."},
    {2400, "The audio file %s is not 44100 Hz, 2 channels, 16 bits."},
    {2402, "The file %s is not a WAVE audio file."},
    {2404, "The file %s is not an AIFF audio file."},
    {3110, "directory"},
    {3111, "file"},
    {3274, "Drive error: %s"},
    {7000, "File: %s"},
    {7001, "Files: %s, %s"},
    {7002, "Bad identifier: %s"},
    {7003, "Directory nested too deep: %s"},
    {7004, "%s is a directory; a file is expected here."},
    {7005, "%s is a file; a directory is expected here."},
    {7010, "%s added as %s to %s"},
};

// The rest of the image recorder's operation range has one common text.
constexpr uint32_t kFirstOperation = 1340;
// Inclusive. Ids inside the range without an entry of their own, such as 1343, get
// kOtherOperation.
constexpr uint32_t kLastOperation = 1382;
// Has no conversion, so arguments passed along with such an id are simply not read.
constexpr const char* kOtherOperation = "an image recorder operation";
constexpr const char* kUnknownMessage = "Message %u.";

// Gives the text for an id, or null for an unknown one, and leaves the substitute to the caller:
// the printing functions then write kUnknownMessage, MsgLoad and MsgLoadW an empty text. For
// example 1347 finds its own entry, 1345 the common operation text and 1383 null.
const char* FindText(uint32_t id) {
    for (const MessageText& entry : kMessageTexts) {
        if (entry.id == id)
            return entry.text;
    }
    // Must come after the table search, because the operations listed there lie in this range too.
    if (id >= kFirstOperation && id <= kLastOperation)
        return kOtherOperation;
    return nullptr;
}

// ---- the formatter --------------------------------------------------------------
// Conversions s, u, d, x, X, c and %, with the flags - + space # 0, width and
// precision (digits or *) and the length marks h, l, ll. Writes at most size-1
// units and a terminator; gives the length the whole text would have.

template <typename Char>
class Output {
public:
    // The buffer may be null if size is 0; then nothing is stored and only the length is counted.
    Output(Char* buffer, size_t size) : buffer_(buffer), size_(size) {}
    void Put(Char c) {
        // Keeps the last unit free for the terminator. The sum is on the left because size_ - 1
        // would wrap for a size of 0.
        if (length_ + 1 < size_)
            buffer_[length_] = c;
        // Counts units that were not stored as well, which is how Finish knows the length of the
        // whole text.
        ++length_;
    }
    void Repeat(Char c, size_t count) {
        for (size_t i = 0; i < count; ++i)
            Put(c);
    }
    // Terminates at the end of the text or, if it was cut, in the last unit. With size 4 and the
    // text "hello" the buffer holds "hel" and the result is 5, so a result of size or more tells
    // the caller that text was lost.
    size_t Finish() {
        if (size_ != 0)
            buffer_[length_ < size_ ? length_ : size_ - 1] = 0;
        return length_;
    }

private:
    Char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

// The parsed form of one conversion. FormatText starts a fresh one at each percent sign, so no
// flag carries over to the next.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    // Needed beside the number because a missing precision and a precision of 0 differ: for the
    // value 0, "%u" prints "0" and "%.0u" prints nothing.
    bool hasPrecision = false;
    size_t precision = 0;
};

// Serves the s and c conversions. Width only ever adds spaces: longer text is not cut, and the
// zero flag has no effect here.
template <typename Char>
void PutPadded(Output<Char>& out, const Spec& spec, size_t length, const Char* text) {
    // Compared first because the unsigned difference would wrap to a huge count for text longer
    // than the width.
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left)
        out.Repeat(Char(' '), pad);
    for (size_t i = 0; i < length; ++i)
        out.Put(text[i]);
    if (spec.left)
        out.Repeat(Char(' '), pad);
}

// Takes the magnitude and the sign separately and writes spaces, prefix, zeros, digits, spaces in
// that order. For "%+06d" with 42 the prefix is "+" and the body 3 units long; the 3 missing units
// become zeros, giving "+00042".
template <typename Char>
void PutNumber(Output<Char>& out, const Spec& spec, unsigned long long value, bool negative,
               unsigned base, bool upper, bool isSigned) {
    // Large enough for a 64-bit value in the bases used: 20 digits in decimal, 16 in hexadecimal.
    // A smaller base would need more room.
    char digits[32];
    size_t count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Collects the digits from the lowest upwards, so they are written back to front further down.
    // The value 0 leaves count at 0, and its single "0" comes from the minimum instead.
    while (value != 0) {
        digits[count++] = set[value % base];
        value /= base;
    }
    // Precision 0 with the value 0 prints no digit, as printf does.
    const size_t minimum = spec.hasPrecision ? spec.precision : 1;
    // Zeros demanded by the precision: "%.5u" with 42 has 2 digits and gets 3 zeros.
    const size_t zeros = minimum > count ? minimum - count : 0;

    char prefix[3] = {};
    size_t prefixLength = 0;
    if (isSigned) {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (spec.plus)
            prefix[prefixLength++] = '+';
        else if (spec.space)
            prefix[prefixLength++] = ' ';
    } else if (spec.alternate && base == 16 && count != 0) {
        // Reached only for values other than 0; like printf, "%#x" writes a plain "0" for zero.
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = upper ? 'X' : 'x';
    }

    const size_t body = prefixLength + zeros + count;
    size_t pad = spec.width > body ? spec.width - body : 0;
    size_t zeroPad = 0;
    // Zero padding goes between prefix and digits, so the sign stays in front. Left alignment or a
    // precision switches it off, and the padding stays spaces.
    if (spec.zero && !spec.left && !spec.hasPrecision) {
        zeroPad = pad;
        pad = 0;
    }
    if (!spec.left)
        out.Repeat(Char(' '), pad);
    for (size_t i = 0; i < prefixLength; ++i)
        out.Put(Char(prefix[i]));
    out.Repeat(Char('0'), zeros + zeroPad);
    while (count != 0)
        out.Put(Char(digits[--count]));
    if (spec.left)
        out.Repeat(Char(' '), pad);
}

// The bound is tested before the unit is read, so with a precision the text needs no terminator:
// "%.3s" reads at most 3 units.
template <typename Char>
size_t TextLength(const Char* text, bool bounded, size_t bound) {
    size_t length = 0;
    while ((!bounded || length < bound) && text[length] != 0)
        ++length;
    return length;
}

// The format is 8-bit for both unit types, so one message table serves narrow and wide output. A
// text argument for %s, however, must consist of Char units, and passing the other kind would
// misread it.
template <typename Char>
size_t FormatText(Char* buffer, size_t size, const char* format, va_list args) {
    static const Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    Output<Char> out(buffer, size);
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            // The step through unsigned char keeps bytes from 0x80 up from being sign-extended
            // when Char is wider.
            out.Put(Char(static_cast<unsigned char>(*p)));
            continue;
        }
        // Remembers the percent sign, so an unknown conversion can be copied out whole.
        const char* start = p++;
        Spec spec;
        // Accepts flags in any order and repeated. Leading zeros are used up here as flags, so the
        // width that follows starts with a non-zero digit.
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '#') spec.alternate = true;
            else if (*p == '0') spec.zero = true;
            else break;
        }
        if (*p == '*') {
            const int width = va_arg(args, int);
            if (width < 0) {
                spec.left = true;
                // A negative width means left alignment, so -8 acts like "-8" written in the
                // format. Widening before the negation keeps the smallest int from overflowing.
                spec.width = static_cast<size_t>(-static_cast<long long>(width));
            } else {
                spec.width = static_cast<size_t>(width);
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                spec.width = spec.width * 10 + static_cast<size_t>(*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            spec.hasPrecision = true;
            if (*p == '*') {
                const int precision = va_arg(args, int);
                // A negative precision argument counts as none given, as in printf.
                spec.hasPrecision = precision >= 0;
                spec.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    spec.precision = spec.precision * 10 + static_cast<size_t>(*p++ - '0');
            }
        }
        int longs = 0;
        // The h marks are skipped without effect on the argument, because short and char values
        // arrive as int in a variable argument list.
        while (*p == 'h' || *p == 'l') {
            if (*p == 'l')
                ++longs;
            ++p;
        }
        switch (*p) {
        case 's': {
            const Char* text = va_arg(args, const Char*);
            if (text == nullptr)
                text = kNull;
            PutPadded(out, spec, TextLength(text, spec.hasPrecision, spec.precision), text);
            break;
        }
        case 'c': {
            const Char c = static_cast<Char>(va_arg(args, int));
            PutPadded(out, spec, 1, &c);
            break;
        }
        case 'd':
        case 'i': {
            // Each argument must be fetched with the type it was passed as; a wrong size would
            // shift all arguments after it.
            long long value = longs >= 2 ? va_arg(args, long long)
                              : longs == 1 ? va_arg(args, long) : va_arg(args, int);
            const bool negative = value < 0;
            // Subtracting in unsigned arithmetic also works for the smallest long long, whose
            // negation has no signed form. -5 becomes 5 with negative set.
            const unsigned long long magnitude =
                negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            PutNumber(out, spec, magnitude, negative, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long value = longs >= 2 ? va_arg(args, unsigned long long)
                                       : longs == 1 ? va_arg(args, unsigned long)
                                                    : va_arg(args, unsigned int);
            PutNumber(out, spec, value, false, *p == 'u' ? 10 : 16, *p == 'X', false);
            break;
        }
        case '%':
            out.Put(Char('%'));
            break;
        default:
            // Not a conversion of ours: the text stays as written.
            for (const char* q = start; q <= p && *q != 0; ++q)
                out.Put(Char(static_cast<unsigned char>(*q)));
            // The format ended inside a conversion. Stepping back lets the loop's own increment
            // land on the terminator again instead of behind it, so "50%" prints as "50%" and
            // stops.
            if (*p == 0)
                --p;
            break;
        }
    }
    return out.Finish();
}

// ---- records ----------------------------------------------------------------------

constexpr size_t kMaxText = 4096;   // units of one message, terminator included
// Also bounds the terminators Build adds, and so the extra room in storage.
constexpr size_t kMaxLines = 64;    // further lines stay in the last one

// Holds a copy of the text and the line table that points into it, so a record must stay alive and
// in place while a routine uses its lines. The callers put it on the heap because of its size.
template <typename Char, typename Line>
struct Record {
    // Build gives each line a terminator of its own, hence one extra unit per possible line. The
    // text passed in must fit in kMaxText units with its terminator, as nothing checks this while
    // copying.
    Char storage[kMaxText + kMaxLines];
    Line lines[kMaxLines];
    int32_t count = 0;

    // Splits the text behind each line feed; every line keeps its line feed and
    // is terminated on its own.
    void Build(const Char* text) {
        // used is the start of the current line in storage, length the units it has so far.
        size_t used = 0;
        size_t length = 0;
        const Char* p = text;
        count = 0;
        for (;;) {
            const Char c = *p;
            if (c != 0) {
                storage[used + length++] = c;
                ++p;
            }
            // A line feed ends a line only while a further entry is free. In the last entry line
            // feeds are kept as ordinary units, so no text is dropped.
            const bool lineEnd = (c == Char('\n') && count + 1 < static_cast<int32_t>(kMaxLines));
            if (lineEnd || c == 0) {
                // Nothing follows a final line feed, so no empty line is added: "a\n" gives one
                // line, "a\nb" gives two. An empty text still gives one empty line, since count is
                // 0 then.
                if (c == 0 && length == 0 && count != 0)
                    break;
                storage[used + length] = 0;
                // Counts the line feed but not the terminator.
                lines[count].Length = static_cast<uint32_t>(length);
                lines[count].Text = reinterpret_cast<decltype(lines[0].Text)>(&storage[used]);
                ++count;
                used += length + 1;
                length = 0;
                if (c == 0)
                    break;
            }
        }
    }
};

using Record8 = Record<char, mxMsgLine>;
using RecordW = Record<char16_t, mxMsgLineW>;

// ---- lossy conversions for delivery ------------------------------------------------
// A message must arrive even when a character has no form in the target.

void WideToAnsi(const char16_t* text, char* buffer, size_t size) {
    // A result of 0 is taken as failure for the whole text; only then is it converted again
    // character by character, so that one bad character does not cost the rest.
    if (ConvertUtf16ToMb(text, buffer, size) != 0)
        return;
    size_t used = 0;
    for (const char16_t* p = text; *p != 0 && used + 1 < size;) {
        // Both halves of a surrogate pair must go together, as neither is a character alone.
        // Looking at p[1] is within the text because p[0] is not the terminator.
        const size_t units = (IsUtf16HighSurrogate(p[0]) && IsUtf16LowSurrogate(p[1])) ? 2 : 1;
        char16_t piece[3] = {p[0], units == 2 ? p[1] : char16_t(0), 0};
        char bytes[16];
        const int written = ConvertUtf16ToMb(piece, bytes, sizeof bytes);
        // The count returned includes the terminator, so one less is copied. The result must also
        // leave room for the final terminator.
        if (written > 1 && used + static_cast<size_t>(written - 1) < size) {
            memcpy(buffer + used, bytes, static_cast<size_t>(written - 1));
            used += static_cast<size_t>(written - 1);
        } else if (written <= 1) {
            // One mark stands for the whole character, also for a surrogate pair.
            buffer[used++] = '?';
        } else {
            // The character converted but no longer fits; stopping here avoids storing half of a
            // multibyte sequence.
            break;
        }
        p += units;
    }
    buffer[used] = 0;
}

// Counterpart of WideToAnsi: the whole text first, then piece by piece with U+FFFD for whatever
// cannot be converted.
void AnsiToWide(const char* text, char16_t* buffer, size_t size) {
    if (ConvertMbToUtf16(text, buffer, size) != 0)
        return;
    size_t used = 0;
    const bool utf8 = CharAnsiIsUtf8() != 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && used + 1 < size;) {
        size_t bytes = 1;
        if (utf8 && *p >= 0xC0) {
            const size_t expected = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : 2;
            size_t valid = 1;
            // The terminator is not a continuation byte, so a sequence cut off at the end of the
            // text stops this loop before it can run past it.
            while (valid < expected && (p[valid] & 0xC0) == 0x80)
                ++valid;
            // An incomplete sequence is taken as a single byte and the scan resumes right behind
            // it. For E2 82 followed by "A", valid reaches 2 of 3, so only E2 is consumed and the
            // "A" survives.
            bytes = valid == expected ? expected : 1;
        }
        char piece[5] = {};
        memcpy(piece, p, bytes);
        // One character needs at most two UTF-16 units, plus the terminator.
        char16_t units[4];
        const int written = ConvertMbToUtf16(piece, units, 4);
        if (written > 1 && used + static_cast<size_t>(written - 1) < size) {
            for (int i = 0; i + 1 < written; ++i)
                buffer[used++] = units[i];
        } else if (written <= 1) {
            buffer[used++] = 0xFFFD;
        } else {
            break;
        }
        p += bytes;
    }
    buffer[used] = 0;
}

// ---- routing ----------------------------------------------------------------------

struct ProcessRoutine {
    // Guards both pointers. At most one of them is set, because registering either kind clears the
    // other.
    std::mutex lock;
    MsgRoutine routine = nullptr;
    MsgRoutineW routineW = nullptr;
};

// The static is built on the first call, so registration also works from initialisers that run
// before this file's own globals would be ready.
ProcessRoutine& Process() {
    static ProcessRoutine state;
    return state;
}

// Belongs to one thread and therefore needs no lock.
struct ThreadState {
    MsgRoutine routine = nullptr;
    MsgStatusRoutine statusRoutine = nullptr;
    uint32_t deliveringId = 0;
    // Points to a record owned by the MsgPrintW call in progress; it is reset before that record
    // is freed.
    const mxMessageW* deliveringWide = nullptr;
};

thread_local ThreadState t_thread;

// Keeps the id and wide record of the message being delivered, for nested prints.
class Delivering {
public:
    // Saves the previous values for the destructor. If a routine prints a message itself,
    // MsgLastId gives the inner id during the nested call and the outer one again afterwards.
    Delivering(uint32_t id, const mxMessageW* wide)
        : id_(t_thread.deliveringId), wide_(t_thread.deliveringWide) {
        t_thread.deliveringId = id;
        t_thread.deliveringWide = wide;
    }
    ~Delivering() {
        t_thread.deliveringId = id_;
        t_thread.deliveringWide = wide_;
    }

private:
    uint32_t id_;
    const mxMessageW* wide_;
};

// Splits the text into lines and calls the routine on the printing thread. wide is the same
// message in UTF-16, or null if there is none. The record is freed on return, so the routine must
// copy whatever it wants to keep.
void Deliver8(MsgRoutine routine, uint32_t level, uint32_t id, const char* text, const mxMessageW* wide) {
    Record8* record = new (std::nothrow) Record8;
    if (record == nullptr)
        return;
    record->Build(text);
    const mxMessage message{level, record->count, record->lines};
    {
        // The inner block restores the thread's state before the record is deleted.
        Delivering delivering(id, wide);
        routine(&message);
    }
    delete record;
}

struct Target {
    MsgRoutine routine = nullptr;     // the thread's or the process's 8-bit routine
    MsgRoutineW routineW = nullptr;   // the process's wide routine
};

// A routine of the thread takes precedence over that of the process. The pointers are copied under
// the lock and called after its release, so a routine may itself print or register without
// deadlock. A later registration does not affect a message already routed.
Target FindTarget() {
    Target target;
    if (t_thread.routine != nullptr) {
        target.routine = t_thread.routine;
        return target;
    }
    ProcessRoutine& process = Process();
    std::lock_guard<std::mutex> lock(process.lock);
    target.routine = process.routine;
    target.routineW = process.routineW;
    return target;
}

}  // namespace

// ---- printing -------------------------------------------------------------------------

void MsgPrint(uint32_t level, uint32_t id, uint32_t word, ...) {
    // Routing comes first, so with no routine registered nothing is allocated or formatted.
    const Target target = FindTarget();
    if (target.routine == nullptr && target.routineW == nullptr)
        return;
    const char* format = FindText(id);
    char* text = new (std::nothrow) char[kMaxText];
    if (text == nullptr)
        return;
    if (format != nullptr) {
        va_list args;
        // word serves only as the last named parameter that va_start needs; its value is not used.
        va_start(args, word);
        FormatText(text, kMaxText, format, args);
        va_end(args);
    } else {
        snprintf(text, kMaxText, kUnknownMessage, static_cast<unsigned>(id));
    }

    if (target.routine != nullptr) {
        // The null record makes MsgLastWideMessage return null while an 8-bit message is
        // delivered.
        Deliver8(target.routine, level, id, text, nullptr);
    } else {
        // Only the process's wide routine is left here. If either allocation fails the message is
        // dropped, and deleting the null pointer below does nothing.
        char16_t* wide = new (std::nothrow) char16_t[kMaxText];
        RecordW* record = new (std::nothrow) RecordW;
        if (wide != nullptr && record != nullptr) {
            AnsiToWide(text, wide, kMaxText);
            record->Build(wide);
            const mxMessageW message{level, record->count, record->lines};
            Delivering delivering(id, nullptr);
            target.routineW(&message);
        }
        delete record;
        delete[] wide;
    }
    delete[] text;
}

// Formats in UTF-16, so text arguments must be char16_t texts. The wide record is built even for
// an 8-bit routine, which can then fetch the unconverted message with MsgLastWideMessage.
void MsgPrintW(uint32_t level, uint32_t id, uint32_t word, ...) {
    const Target target = FindTarget();
    if (target.routine == nullptr && target.routineW == nullptr)
        return;
    const char* format = FindText(id);
    char16_t* text = new (std::nothrow) char16_t[kMaxText];
    RecordW* record = new (std::nothrow) RecordW;
    if (text == nullptr || record == nullptr) {
        delete record;
        delete[] text;
        return;
    }
    if (format != nullptr) {
        va_list args;
        va_start(args, word);
        FormatText(text, kMaxText, format, args);
        va_end(args);
    } else {
        // Enough for the fixed text, the 10 digits of the largest id and the terminator, 20 bytes
        // together.
        char narrow[32];
        snprintf(narrow, sizeof narrow, kUnknownMessage, static_cast<unsigned>(id));
        size_t i = 0;
        for (; narrow[i] != 0; ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(narrow[i]));
        text[i] = 0;
    }
    record->Build(text);
    const mxMessageW message{level, record->count, record->lines};

    if (target.routine != nullptr) {
        char* narrow = new (std::nothrow) char[kMaxText];
        if (narrow != nullptr) {
            WideToAnsi(text, narrow, kMaxText);
            // message and its record stay alive in this function until the routine has returned.
            Deliver8(target.routine, level, id, narrow, &message);
        }
        delete[] narrow;
    } else {
        Delivering delivering(id, &message);
        target.routineW(&message);
    }
    delete record;
    delete[] text;
}

// Returns the length of the whole text even if it was cut. A first call with a null buffer can
// therefore measure: allocate one unit more than the result and call again.
size_t MsgFormat(char* buffer, size_t size, const char* format, ...) {
    if (format == nullptr) {
        if (buffer != nullptr && size != 0)
            buffer[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    // A null buffer is treated as size 0 whatever the caller passed, so nothing is written to it.
    const size_t length = FormatText(buffer, buffer != nullptr ? size : 0, format, args);
    va_end(args);
    return length;
}

// size and result count UTF-16 units, not bytes. The format stays 8-bit, but %s expects a char16_t
// text.
size_t MsgFormatW(char16_t* buffer, size_t size, const char* format, ...) {
    if (format == nullptr) {
        if (buffer != nullptr && size != 0)
            buffer[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    const size_t length = FormatText(buffer, buffer != nullptr ? size : 0, format, args);
    va_end(args);
    return length;
}

// Meant for use inside a message routine; outside a delivery on this thread it gives 0.
uint32_t MsgLastId() {
    return t_thread.deliveringId;
}

// The result is valid only until the routine that asked for it returns.
const mxMessageW* MsgLastWideMessage() {
    return t_thread.deliveringWide;
}

// Replaces a routine of either kind; a null routine leaves the process without one, and printing
// is then silent for threads that have none of their own.
int MsgRegisterMsgCbFunc(MsgRoutine routine, const char* /*caption*/) {
    ProcessRoutine& process = Process();
    std::lock_guard<std::mutex> lock(process.lock);
    process.routine = routine;
    process.routineW = nullptr;
    return 1;
}

int MsgRegisterMsgCbFuncW(MsgRoutineW routine, const char16_t* /*caption*/) {
    ProcessRoutine& process = Process();
    std::lock_guard<std::mutex> lock(process.lock);
    process.routineW = routine;
    process.routine = nullptr;
    return 1;
}

// Affects the calling thread only; null makes it fall back to the process's routine. As this
// routine is 8-bit, wide messages are converted for it.
int MsgRegisterThreadCbFunc(MsgRoutine routine, const char* /*caption*/) {
    t_thread.routine = routine;
    return 1;
}

void MsgRegisterThreadStatFunc(MsgStatusRoutine routine) {
    t_thread.statusRoutine = routine;
}

// Copies the raw text with its conversions unfilled. Unlike MsgFormat it returns the length
// actually stored, so a cut text cannot be told from the result. An unknown id gives an empty text
// and 0.
size_t MsgLoad(uint32_t id, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    const char* text = FindText(id);
    if (text == nullptr)
        text = "";
    size_t length = strlen(text);
    if (length >= size)
        length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = 0;
    return length;
}

size_t MsgLoadW(uint32_t id, char16_t* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    const char* text = FindText(id);
    if (text == nullptr)
        text = "";
    size_t length = 0;
    while (text[length] != 0 && length + 1 < size) {
        // Widening byte by byte is enough because the table's texts are plain ASCII.
        buffer[length] = static_cast<char16_t>(static_cast<unsigned char>(text[length]));
        ++length;
    }
    buffer[length] = 0;
    return length;
}

// Shortens a text in the middle so that its beginning and end stay readable. With size 12 and a
// text of 20 bytes, room is 8, so bytes 0 to 3, "..." and bytes 16 to 19 make 11 bytes plus the
// terminator.
void MsgTruncate(const char* text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    if (text == nullptr)
        text = "";
    const size_t length = strlen(text);
    if (length < size) {
        memcpy(buffer, text, length + 1);
        return;
    }
    // Too little room for a useful head and tail, so the text is just cut off at the end.
    if (size < 8) {
        memcpy(buffer, text, size - 1);
        buffer[size - 1] = 0;
        return;
    }
    // Head and tail around "...", moved off the inside of UTF-8 sequences.
    const size_t room = size - 1 - 3;
    size_t head = room / 2;
    // If room is odd, the tail gets the extra byte.
    size_t tail = length - (room - head);
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (CharAnsiIsUtf8()) {
        // The head only moves back and the tail only forward, so the result can shrink but never
        // outgrow the buffer.
        while (head > 0 && continuation(text[head]))
            --head;
        while (tail < length && continuation(text[tail]))
            ++tail;
    }
    memcpy(buffer, text, head);
    memcpy(buffer + head, "...", 3);
    memcpy(buffer + head + 3, text + tail, length - tail);
    buffer[head + 3 + length - tail] = 0;
}

// ---- progress bars ------------------------------------------------------------------

struct MsgBar {
    uint32_t kind = 0;
    uint32_t total = 0;
    uint32_t position = 0;
    int cancellingEnabled = 0;
    // Only ever set, so a cancelled bar stays cancelled. Atomic because the thread sending events
    // and the one polling may differ.
    std::atomic<int> cancelled{0};
    std::thread::id creator;
    // The creating thread's routine as last seen, kept for events sent by other threads.
    MsgStatusRoutine routine = nullptr;
};

namespace {

// Sends one event to the status routine of the bar's creating thread.
void SendEvent(MsgBar* bar, uint32_t code, const char* text) {
    // The status routine is thread-local, so it can be refreshed only on the creating thread.
    // Other threads use the stored copy and see a newly registered routine only after the
    // creator's next event.
    if (std::this_thread::get_id() == bar->creator)
        bar->routine = t_thread.statusRoutine;
    MsgStatusRoutine routine = bar->routine;
    if (routine == nullptr)
        return;
    MsgStatusEvent event{};
    event.code = code;
    event.total = bar->total;
    event.position = bar->position;
    event.barKind = bar->kind;
    if (text != nullptr)
        MsgTruncate(text, event.text, sizeof event.text);
    // A non-zero result from the routine asks for cancelling. A later zero does not take it back.
    if (routine(&event) != 0)
        bar->cancelled = 1;
}

}  // namespace

// Sends the begin event before returning, with total and position still 0. Returns null if memory
// runs out; the other bar functions accept a null bar, so callers can go on without progress
// display.
MsgBar* MsgBarCreateEx(void* /*parentWindow*/, uint32_t barKind) {
    MsgBar* bar = new (std::nothrow) MsgBar;
    if (bar == nullptr)
        return nullptr;
    bar->kind = barKind;
    bar->creator = std::this_thread::get_id();
    SendEvent(bar, MSG_EVENT_BEGIN, nullptr);
    return bar;
}

void MsgBarSetText1(MsgBar* bar, const char* text) {
    if (bar != nullptr)
        SendEvent(bar, MSG_EVENT_TEXT1, text != nullptr ? text : "");
}

void MsgBarSetText2(MsgBar* bar, const char* text) {
    if (bar != nullptr)
        SendEvent(bar, MSG_EVENT_TEXT2, text != nullptr ? text : "");
}

// Leaves the position as it is, even if it now exceeds the total.
void MsgBarSetRange(MsgBar* bar, uint32_t total) {
    if (bar == nullptr)
        return;
    bar->total = total;
    SendEvent(bar, MSG_EVENT_RANGE, nullptr);
}

void MsgBarEnableCancelling(MsgBar* bar, int enable) {
    if (bar != nullptr)
        bar->cancellingEnabled = enable;
}

void MsgBarSetPos(MsgBar* bar, uint32_t position) {
    if (bar == nullptr)
        return;
    // The largest value stands for "complete" and is replaced by the current total, so the range
    // must have been set before.
    bar->position = position == 0xFFFFFFFFu ? bar->total : position;
    SendEvent(bar, MSG_EVENT_SETPOS, nullptr);
}

void MsgBarAddPos(MsgBar* bar, uint32_t step) {
    if (bar == nullptr)
        return;
    // Stops at the maximum instead of wrapping. The test subtracts from UINT32_MAX because the sum
    // itself could overflow: position 0xFFFFFFF0 plus 0x20 ends at 0xFFFFFFFF.
    bar->position = bar->position > UINT32_MAX - step ? UINT32_MAX : bar->position + step;
    SendEvent(bar, MSG_EVENT_ADDPOS, nullptr);
}

void MsgBarPeekAndDispatch(MsgBar* /*bar*/) {
    MsgOsDispatchMessages();
}

// Only reads the flag, which changes when an event is sent; a loop that sends none will not notice
// a cancel request here.
int MsgBarHasBeenCancelled(MsgBar* bar) {
    return bar != nullptr && bar->cancelled != 0 ? 1 : 0;
}

void* MsgBarGetHandle(MsgBar* /*bar*/) {
    return nullptr;
}

// The end event goes out while the bar still exists. Afterwards the pointer is invalid, so no
// other thread may still be using the bar.
void MsgBarDestroy(MsgBar* bar) {
    if (bar == nullptr)
        return;
    SendEvent(bar, MSG_EVENT_END, nullptr);
    delete bar;
}

// ---- probes ----------------------------------------------------------------------------

namespace {

// True if the range would run past the end of the address space. Written as a subtraction because
// the sum pointer plus size would itself wrap.
bool RangeWraps(const void* pointer, size_t size) {
    return reinterpret_cast<uintptr_t>(pointer) > UINTPTR_MAX - size;
}

// Scans a text that may lie in unusable memory, page piece by page piece.
template <typename Char>
bool IsBadText(const Char* text, size_t maxLength) {
    if (text == nullptr)
        return true;
    const size_t page = MsgOsPageSize();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    unsigned char chunk[256];
    Char partial = 0;          // a unit split over two pieces (unaligned wide text)
    size_t partialBytes = 0;
    size_t units = 0;
    for (;;) {
        // A copy never crosses a page border, so a text that ends just before an unusable page is
        // still accepted. With 4096-byte pages and a start at offset 4000, the first piece has 96
        // bytes and the next 256.
        const size_t toPageEnd = page - (reinterpret_cast<uintptr_t>(p) % page);
        const size_t count = toPageEnd < sizeof chunk ? toPageEnd : sizeof chunk;
        if (!MsgOsCopy(chunk, p, count))
            return true;
        for (size_t i = 0; i < count; ++i) {
            // Units are put together byte by byte, since wide text at an odd address can have a
            // unit split between two pieces.
            memcpy(reinterpret_cast<unsigned char*>(&partial) + partialBytes, &chunk[i], 1);
            if (++partialBytes < sizeof(Char))
                continue;
            partialBytes = 0;
            if (partial == 0)
                return false;
            // Exactly maxLength units before the terminator are allowed: with 3, "abc" passes and
            // "abcd" is bad.
            if (++units > maxLength)
                return true;
        }
        p += count;
    }
}

}  // namespace

// Returns 1 for bad and 0 for usable memory. Null is bad even for size 0, while any other pointer
// with size 0 passes without a probe.
int ResIsBadReadPtr(const void* pointer, size_t size) {
    if (pointer == nullptr || RangeWraps(pointer, size))
        return 1;
    return size == 0 || MsgOsCanRead(pointer, size) ? 0 : 1;
}

int ResIsBadWritePtr(void* pointer, size_t size, int /*flag*/) {
    if (pointer == nullptr || RangeWraps(pointer, size))
        return 1;
    return size == 0 || MsgOsCanWrite(pointer, size) ? 0 : 1;
}

int ResIsBadCodePtr(const void* pointer) {
    if (pointer == nullptr)
        return 1;
    // Asks for both rights, as a page may be executable without being readable.
    return MsgOsCanRead(pointer, 1) && MsgOsCanExecute(pointer) ? 0 : 1;
}

int ResIsBadStringPtrOrLen(const char* text, size_t maxLength) {
    return IsBadText(text, maxLength) ? 1 : 0;
}

// maxLength counts UTF-16 units, not bytes.
int ResIsBadStringPtrOrLenW(const char16_t* text, size_t maxLength) {
    return IsBadText(text, maxLength) ? 1 : 0;
}

// For records that begin with their own 32-bit length. The head is probed first, then the full
// length if it is larger. With probeSize 2 the head is raised to 4 bytes so the length can be
// read; a stored length of 40 then has all 40 bytes checked.
int ResIsBadStructLenReadPtr(const void* record, size_t probeSize) {
    const size_t head = probeSize < sizeof(uint32_t) ? sizeof(uint32_t) : probeSize;
    if (ResIsBadReadPtr(record, head) != 0)
        return 1;
    uint32_t length;
    // Copied because the record need not be aligned for a 32-bit read.
    memcpy(&length, record, sizeof length);
    return length > head ? ResIsBadReadPtr(record, length) : 0;
}

// The length is read from the record after only a write probe, so this relies on writable memory
// being readable too.
int ResIsBadStructLenWritePtr(void* record, size_t probeSize) {
    const size_t head = probeSize < sizeof(uint32_t) ? sizeof(uint32_t) : probeSize;
    if (ResIsBadWritePtr(record, head, 0) != 0)
        return 1;
    uint32_t length;
    memcpy(&length, record, sizeof length);
    return length > head ? ResIsBadWritePtr(record, length, 0) : 0;
}

// Zeroes what lies behind the head and keeps the head with its length: for probeSize 8 and a
// length of 24, bytes 8 to 23 are cleared. It trusts the stored length, so the record should first
// have passed ResIsBadStructLenWritePtr with the same probeSize.
void ResClearStructLen(void* record, size_t probeSize) {
    if (record == nullptr)
        return;
    const size_t head = probeSize < sizeof(uint32_t) ? sizeof(uint32_t) : probeSize;
    uint32_t length;
    memcpy(&length, record, sizeof length);
    if (length > head)
        memset(static_cast<unsigned char*>(record) + head, 0, length - head);
}
