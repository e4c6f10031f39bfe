// Upper-casing of wide texts (by the C.UTF-8 locale) and temporary names.
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cs.h"
#include "base/cs_internal_posix.h"

namespace {

// Upper-cases UTF-16 text in place and makes temporary paths and files. CsInit opens g_upperLocale
// and CsExit closes it; while it is zero, because it was not opened or newlocale failed,
// CsStrUpperW changes only ASCII letters. The two path functions do not use the locale, and on
// failure they leave an empty text in a buffer that has room for one.
locale_t g_upperLocale = static_cast<locale_t>(0);

}  // namespace

void CsOpenTextLocale() {
    g_upperLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
}

void CsCloseTextLocale() {
    if (g_upperLocale != static_cast<locale_t>(0)) {
        freelocale(g_upperLocale);
        g_upperLocale = static_cast<locale_t>(0);
    }
}

void CsStrUpperW(char16_t* text) {
    if (text == nullptr)
        return;
    for (char16_t* p = text; *p != 0; ++p) {
        const char16_t c = *p;
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        wint_t upper;
        if (g_upperLocale != static_cast<locale_t>(0))
            upper = towupper_l(c, g_upperLocale);
        else
            upper = c < 0x80 ? static_cast<wint_t>(towupper(c)) : c;
        // One unit has to stay one unit, so a result beyond 0xFFFF or inside the surrogate range
        // is dropped and the character stays as it was.
        if (upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF))
            *p = static_cast<char16_t>(upper);
    }
}

CsResult CsGetTempPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || directory[0] == 0)
        directory = "/tmp";
    const size_t length = strlen(directory);
    // length is at least 1 here, since an empty TMPDIR was replaced above. For "/tmp" the check
    // below asks for 4 + 1 + 1 = 6 bytes.
    const bool addSlash = directory[length - 1] != '/';
    if (length + (addSlash ? 1 : 0) + 1 > size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    memcpy(buffer, directory, length);
    size_t at = length;
    if (addSlash)
        buffer[at++] = '/';
    buffer[at] = 0;
    return CS_OK;
}

CsResult CsGetTempFileName(const char* directory, const char* prefix, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
    if (directory == nullptr)
        return CS_INVALID;
    const size_t length = strlen(directory);
    // At most 11 bytes follow the directory: separator, three of the prefix, six from mkostemp and
    // the terminator. The 13 asks for slightly more.
    if (buffer == nullptr || length + 13 > size)
        return CS_TOOSMALL;
    // directory, separator, up to three characters of the prefix, six made by mkstemp.
    char pattern[PATH_MAX];
    const bool addSlash = length > 0 && directory[length - 1] != '/';
    char shortPrefix[4] = {};
    if (prefix != nullptr)
        snprintf(shortPrefix, sizeof shortPrefix, "%s", prefix);
    const int written = snprintf(pattern, sizeof pattern, "%s%s%sXXXXXX", directory, addSlash ? "/" : "", shortPrefix);
    if (written < 0 || static_cast<size_t>(written) >= sizeof pattern || static_cast<size_t>(written) >= size)
        return CS_TOOSMALL;
    // Creates the file as well as naming it; it stays on disk for the caller to remove.
    const int fd = mkostemp(pattern, O_CLOEXEC);
    if (fd < 0)
        return CS_SYSCALL;
    close(fd);
    memcpy(buffer, pattern, static_cast<size_t>(written) + 1);
    return CS_OK;
}
