// Name comparison on Linux, which has no system comparison that ignores kana
// type and width: both are folded here, case through the system's upper-casing,
// and the folded names are compared unit by unit.
#include "base/charset.h"

#include <cwctype>

#include "base/cs.h"

namespace {

char16_t Fold(char16_t c, bool exactCase) {
    if (c >= 0xFF01 && c <= 0xFF5E)        // full-width ASCII forms
        c = static_cast<char16_t>(c - 0xFEE0);
    else if (c == 0x3000)                  // ideographic space
        c = u' ';
    else if (c >= 0x3041 && c <= 0x3096)   // hiragana as katakana
        c = static_cast<char16_t>(c + 0x60);
    else if (c == 0x309D || c == 0x309E)
        c = static_cast<char16_t>(c + 0x60);
    if (!exactCase && (c < 0xD800 || c > 0xDFFF)) {
        char16_t one[2] = {c, 0};
        CsStrUpperW(one);
        c = one[0];
    }
    return c;
}

}  // namespace

int CompareNamesSystem(const char16_t* a, const char16_t* b, bool exactCase) {
    for (;; ++a, ++b) {
        const char16_t x = Fold(*a, exactCase);
        const char16_t y = Fold(*b, exactCase);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

int CompareNamesNoCaseRuntime(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        const wint_t x = towlower(*a);
        const wint_t y = towlower(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}
