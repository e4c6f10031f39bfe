// The base library on Linux: the ini file comes from the environment, and its
// keys are read by a small reader with the rules of the Windows ini functions
// (sections and keys without regard to case, "key=value" lines, ';' comments).
#include "platform/baselib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

char g_iniPath[4096];

// Leading blanks and trailing blanks and line end cut off, in place.
char* Trim(char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    size_t length = strlen(text);
    while (length != 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' ||
                           text[length - 1] == '\n'))
        text[--length] = 0;
    return text;
}

// The leading decimal digits with an optional sign; the default for an empty value.
uint32_t ParseInt(const char* value, uint32_t defaultValue) {
    const char* p = value;
    if (*p == 0)
        return defaultValue;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    uint32_t result = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        result = result * 10u + static_cast<uint32_t>(*p - '0');   // wraps as the system's does
    return negative ? 0u - result : result;
}

}  // namespace

const char* TrvGetIniOfTask(void* reserved1, void* reserved2) {
    (void)reserved1;
    (void)reserved2;
    const char* path = getenv(kTaskIniVariable);
    if (path == nullptr || path[0] == 0 || strlen(path) >= sizeof g_iniPath)
        return nullptr;
    memcpy(g_iniPath, path, strlen(path) + 1);
    return g_iniPath;
}

uint32_t TrvGetPrivateProfileInt(const char* section, const char* key, uint32_t defaultValue,
                                 const char* iniFile) {
    if (section == nullptr || key == nullptr || iniFile == nullptr)
        return defaultValue;
    FILE* file = fopen(iniFile, "re");
    if (file == nullptr)
        return defaultValue;
    char line[1024];
    bool inSection = false;
    uint32_t result = defaultValue;
    while (fgets(line, sizeof line, file) != nullptr) {
        char* text = Trim(line);
        if (text[0] == ';' || text[0] == 0)
            continue;
        if (text[0] == '[') {
            char* close = strchr(text, ']');
            if (close != nullptr) {
                *close = 0;
                inSection = strcasecmp(Trim(text + 1), section) == 0;
            }
            continue;
        }
        if (!inSection)
            continue;
        char* equals = strchr(text, '=');
        if (equals == nullptr)
            continue;
        *equals = 0;
        if (strcasecmp(Trim(text), key) == 0) {
            result = ParseInt(Trim(equals + 1), defaultValue);
            break;
        }
    }
    fclose(file);
    return result;
}
