// Pieces of the character library shared by its common and system parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace charlib {

// Collects the output of a conversion: whole characters only, always room for
// the terminator; with a null buffer or size 0 it only counts.
template <typename Unit>
class Sink {
public:
    Sink(Unit* buffer, size_t size) : buffer_(buffer), size_(buffer != nullptr ? size : 0) {}

    void Append(const Unit* units, size_t count) {
        if (size_ == 0) {
            length_ += count;
            return;
        }
        if (overflow_ || length_ + count + 1 > size_) {
            overflow_ = true;
            return;
        }
        memcpy(buffer_ + length_, units, count * sizeof(Unit));
        length_ += count;
    }
    void Append(Unit unit) { Append(&unit, 1); }

    // Terminates; a malformed input leaves an empty output. Gives the units
    // written with the terminator, or 0.
    int Finish(bool wellFormed) {
        if (size_ != 0) {
            if (!wellFormed)
                length_ = 0;
            buffer_[length_] = 0;
        }
        if (!wellFormed || overflow_ || length_ + 1 > static_cast<size_t>(INT32_MAX))
            return 0;
        return static_cast<int>(length_ + 1);
    }
    // Clears a given buffer before a failure that ends the conversion early.
    int Fail() { return Finish(false); }

private:
    Unit* buffer_;
    size_t size_;
    size_t length_ = 0;
    bool overflow_ = false;
};

// One code point from UTF-8 (shortest form, no surrogates, at most U+10FFFF);
// gives the bytes taken, 0 when malformed.
size_t DecodeUtf8(const unsigned char* text, size_t available, uint32_t* codePoint);
// One code point from UTF-16 (surrogates only in pairs); gives the units taken, 0
// when malformed.
size_t DecodeUtf16(const char16_t* text, size_t available, uint32_t* codePoint);
// Units of a code point in UTF-16 (1 or 2) and in UTF-8 (1 to 4).
size_t EncodeUtf16(uint32_t codePoint, char16_t* units);
size_t EncodeUtf8(uint32_t codePoint, char* bytes);

// UTF-8 to UTF-16 and back, optionally without the mark handling of the
// exported forms (the ANSI code page on Linux is plain UTF-8).
int Utf8ToUtf16(const char* text, int length, char16_t* buffer, size_t size, bool skipMark);
int Utf16ToUtf8(const char16_t* text, int length, char* buffer, size_t size, bool mark);

}  // namespace charlib
