/*
 * Builds the header line of a log entry in the caller's buffer, with the executable's path reduced
 * to a short file name. The functions keep no state of their own, and a buffer of size zero is
 * left untouched.
 */
#include "base/log_file.h"

#include <cstdio>
#include <cstring>

#include "platform/charlib.h"

namespace {

const char* LevelLabel(uint32_t level) {
    switch (level) {
    case 0: return "##INFO";
    case 1: return "##WARNING";
    case 2: return "##ERROR";
    case 3: return "##PANIC";
    default: return "##Unknown Code";
    }
}

}  // namespace

void LogExecutableName(const char* executablePath, char* buffer, size_t size) {
    if (size == 0)
        return;
    buffer[0] = 0;
    if (executablePath == nullptr)
        return;
    const char* name = executablePath;
    for (const char* p = executablePath; *p != 0; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    }
    size_t length = strlen(name);
    bool cut = false;
    // A name of 32 bytes stays whole, while one of 33 becomes 30 bytes and "...", which still fits
    // the 40-byte buffer of FormatLogHeader.
    if (length > 32) {
        length = 30;
        // A UTF-8 name is cut between characters, not inside one.
        if (CharAnsiIsUtf8() != 0) {
            // name[length] is the first byte dropped. If a two-byte character fills positions 29
            // and 30, length goes back to 29 and the character is left out whole.
            while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
                --length;
        }
        cut = true;
    }
    snprintf(buffer, size, "%.*s%s", static_cast<int>(length), name, cut ? "..." : "");
}

size_t FormatLogHeader(char* buffer, size_t size, uint32_t level, const char* executablePath, uint32_t thread,
                       const CsSystemTime& time) {
    if (size == 0)
        return 0;
    char name[40];
    LogExecutableName(executablePath, name, sizeof name);
    const int n = snprintf(buffer, size, "%s: ('%s', Thread %u, Time %u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u:%3.3u)\r\n",
                           LevelLabel(level), name, static_cast<unsigned>(thread), static_cast<unsigned>(time.year),
                           static_cast<unsigned>(time.month), static_cast<unsigned>(time.day),
                           static_cast<unsigned>(time.hour), static_cast<unsigned>(time.minute),
                           static_cast<unsigned>(time.second), static_cast<unsigned>(time.milliseconds));
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    // snprintf returns the length it wanted, so a cut header is reported as size - 1.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
