// Name comparison on Windows: the system's, in the user's locale.
#include "base/charset.h"

#include <windows.h>

#include <cwchar>

int CompareNamesSystem(const char16_t* a, const char16_t* b, bool exactCase) {
    DWORD flags = NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
    if (!exactCase)
        flags |= NORM_IGNORECASE;
    const int result = CompareStringW(LOCALE_USER_DEFAULT, flags, reinterpret_cast<const WCHAR*>(a), -1,
                                      reinterpret_cast<const WCHAR*>(b), -1);
    // CompareStringW gives 0 only on failure; without this test the subtraction below would turn
    // it into -2 instead of 2.
    if (result == 0)
        return 2;
    // CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN are 1, 2 and 3, so they become -1, 0 and 1.
    return result - CSTR_EQUAL;
}

int CompareNamesNoCaseRuntime(const char16_t* a, const char16_t* b) {
    return _wcsicmp(reinterpret_cast<const wchar_t*>(a), reinterpret_cast<const wchar_t*>(b));
}
