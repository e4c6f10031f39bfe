// Upper-casing of wide texts and temporary names.
#include <windows.h>

#include <cstring>
#include <cwctype>

#include "base/cs.h"
#include "base/cs_internal.h"

// Upper-cases UTF-16 text in place and makes temporary paths and files. CsStrUpperW picks its
// method from g_csVersionFlags, which CsInit sets: a bit in the low byte with none in the next one
// means the 9x family. The path functions do not depend on the flags.
void CsStrUpperW(char16_t* text) {
    if (text == nullptr)
        return;
    if ((g_csVersionFlags & 0xFFu) != 0 && (g_csVersionFlags & 0xFF00u) == 0) {
        // The 9x family has no wide upper-casing of its own.
        for (char16_t* p = text; *p != 0; ++p)
            *p = static_cast<char16_t>(towupper(*p));
        return;
    }
    CharUpperW(reinterpret_cast<LPWSTR>(text));
}

CsResult CsGetTempPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const DWORD length = GetTempPathA(static_cast<DWORD>(size), buffer);
    if (length == 0) {
        buffer[0] = 0;
        return CS_SYSCALL;
    }
    // On success the length leaves out the terminator; otherwise it is the size needed, terminator
    // included. A path of 8 characters gives 8 for a size of 9, but 9 for a size of 8.
    if (length >= size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    return CS_OK;
}

CsResult CsGetTempFileName(const char* directory, const char* prefix, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
    if (directory == nullptr)
        return CS_INVALID;
    if (buffer == nullptr || strlen(directory) + 13 > size)
        return CS_TOOSMALL;
    char name[MAX_PATH + 16];
    // The 0 makes the system pick a number and create the file, so a name too long for the caller
    // has to be deleted below.
    if (GetTempFileNameA(directory, prefix != nullptr ? prefix : "", 0, name) == 0)
        return CS_SYSCALL;
    const size_t length = strlen(name);
    if (length >= size) {
        DeleteFileA(name);
        return CS_TOOSMALL;
    }
    memcpy(buffer, name, length + 1);
    return CS_OK;
}
