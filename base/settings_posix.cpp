// The settings store on Linux: one text file in the form of a registry export,
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tarvo\Tarvo Quillon\Logging]
//   "KeepLogFile"=dword:00000001
//
// in $QN_SETTINGS_DIR (for tests), else $XDG_CONFIG_HOME/tarvo-quillon, else
// ~/.config/tarvo-quillon. Only "dword:" with eight hex digits is a DWORD; any
// other data is kept as it stands and counts as missing. Changes are written to
// a new file that replaces the old one (mode 0600), under a lock file, so that a
// reader never sees half a store and two processes never lose each other's values.
#include "base/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
constexpr const char* kStoreName = "settings.reg";
constexpr const char* kLockName = "settings.lock";
constexpr size_t kMaxStoreSize = 1u << 20;

char g_keyPathOverride[256] = {};

const char* KeyPath() {
    return g_keyPathOverride[0] != 0 ? g_keyPathOverride : kSettingsKeyPath;
}

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The store's folder; false when no home can be found or the path is too long.
bool StoreFolder(char* folder, size_t size) {
    const char* redirected = getenv("QN_SETTINGS_DIR");
    if (redirected != nullptr && redirected[0] != 0) {
        const int n = snprintf(folder, size, "%s", redirected);
        return n > 0 && static_cast<size_t>(n) < size;
    }
    const char* config = getenv("XDG_CONFIG_HOME");
    int n;
    if (IsAbsolute(config)) {
        n = snprintf(folder, size, "%s/tarvo-quillon", config);
    } else {
        const char* home = getenv("HOME");
        if (!IsAbsolute(home)) {
            const struct passwd* entry = getpwuid(getuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        if (!IsAbsolute(home))
            return false;
        n = snprintf(folder, size, "%s/.config/tarvo-quillon", home);
    }
    return n > 0 && static_cast<size_t>(n) < size;
}

// Creates the folder and any missing parents, the new ones private to the user.
bool MakeFolders(const char* folder) {
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s", folder);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    for (char* p = path + 1;; ++p) {
        const char c = *p;
        if (c == '/' || c == 0) {
            *p = 0;
            if (mkdir(path, 0700) != 0 && errno != EEXIST)
                return false;
            *p = c;
        }
        if (c == 0)
            break;
    }
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool PathIn(const char* folder, const char* name, char* path, size_t size) {
    const int n = snprintf(path, size, "%s/%s", folder, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The whole store as one zero-terminated text (empty when there is none); null
// when it exists but cannot be read.
char* ReadStore(const char* folder, size_t* length) {
    *length = 0;
    char path[PATH_MAX];
    if (!PathIn(folder, kStoreName, path, sizeof path))
        return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            return nullptr;
        char* empty = static_cast<char*>(calloc(1, 1));
        return empty;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<size_t>(status.st_size) > kMaxStoreSize) {
        close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr) {
        close(fd);
        return nullptr;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, text + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    text[done] = 0;
    *length = strlen(text);   // a stray zero byte ends the store
    return text;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size != 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Replaces the store by the text: a new private file, flushed, renamed over it.
bool ReplaceStore(const char* folder, const char* text, size_t length) {
    char temporary[PATH_MAX];
    char path[PATH_MAX];
    if (!PathIn(folder, "settings.XXXXXX", temporary, sizeof temporary) ||
        !PathIn(folder, kStoreName, path, sizeof path))
        return false;
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text, length) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary, path) == 0)
        return true;
    unlink(temporary);
    return false;
}

// Holds the store's lock file for the lifetime of the object.
class StoreLock {
public:
    explicit StoreLock(const char* folder) {
        char path[PATH_MAX];
        if (!PathIn(folder, kLockName, path, sizeof path))
            return;
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return;
        int rc;
        do {
            rc = flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~StoreLock() {
        if (fd_ >= 0)
            close(fd_);   // closing releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One line of the store: [begin, end) without its line end; next is where the
// following line begins.
struct Line {
    const char* begin;
    const char* end;
    const char* next;
};

Line LineAt(const char* p) {
    Line line{p, p, p};
    while (*line.end != 0 && *line.end != '\n')
        ++line.end;
    line.next = *line.end == '\n' ? line.end + 1 : line.end;
    if (line.end > line.begin && line.end[-1] == '\r')
        --line.end;
    return line;
}

bool EqualNoCase(const char* a, size_t aLength, const char* b) {
    const size_t bLength = strlen(b);
    return aLength == bLength && strncasecmp(a, b, aLength) == 0;
}

// The section line of the key, without brackets: "HKEY_LOCAL_MACHINE\path\subkey".
bool SectionName(const char* subkey, char* buffer, size_t size) {
    const int n = snprintf(buffer, size, "%s\\%s\\%s", kRootName, KeyPath(), subkey);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool IsSectionLine(const Line& line) {
    return line.end > line.begin && line.begin[0] == '[' && line.end[-1] == ']';
}

bool IsSection(const Line& line, const char* section) {
    return IsSectionLine(line) && EqualNoCase(line.begin + 1, static_cast<size_t>(line.end - line.begin - 2), section);
}

// For a value line "name"=data: true when it names the value; data is set.
bool IsValue(const Line& line, const char* name, const char** data) {
    if (line.end - line.begin < 3 || line.begin[0] != '"')
        return false;
    const char* close = static_cast<const char*>(memchr(line.begin + 1, '"', static_cast<size_t>(line.end - line.begin - 1)));
    if (close == nullptr || close + 1 >= line.end || close[1] != '=')
        return false;
    if (!EqualNoCase(line.begin + 1, static_cast<size_t>(close - line.begin - 1), name))
        return false;
    *data = close + 2;
    return true;
}

bool ParseDword(const char* data, const char* end, uint32_t* value) {
    static const char kPrefix[] = "dword:";
    const size_t prefixLength = sizeof kPrefix - 1;
    if (static_cast<size_t>(end - data) != prefixLength + 8 || strncasecmp(data, kPrefix, prefixLength) != 0)
        return false;
    uint32_t result = 0;
    for (const char* p = data + prefixLength; p < end; ++p) {
        const char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        result = (result << 4) | digit;
    }
    *value = result;
    return true;
}

// Where things stand in the store for one section and value.
struct Found {
    const char* sectionEnd = nullptr;   // where the section's last line ends (insertion point)
    const char* valueBegin = nullptr;   // the value's line
    const char* valueNext = nullptr;    // the line after it
    const char* data = nullptr;
    const char* dataEnd = nullptr;
};

void Find(const char* text, const char* section, const char* name, Found* found) {
    bool inSection = false;
    for (const char* p = text; *p != 0;) {
        const Line line = LineAt(p);
        if (IsSectionLine(line)) {
            inSection = IsSection(line, section);
            if (inSection && found->sectionEnd == nullptr)
                found->sectionEnd = line.next;
        } else if (inSection) {
            const char* data;
            if (line.end > line.begin)
                found->sectionEnd = line.next;
            if (name != nullptr && found->valueBegin == nullptr && IsValue(line, name, &data)) {
                found->valueBegin = line.begin;
                found->valueNext = line.next;
                found->data = data;
                found->dataEnd = line.end;
            }
        }
        p = line.next;
    }
}

// Writes a new store with the section (and the value line, when given) in place.
bool Update(const char* subkey, const char* name, const char* valueLine) {
    char folder[PATH_MAX];
    char section[512];
    if (!StoreFolder(folder, sizeof folder) || !SectionName(subkey, section, sizeof section) ||
        !MakeFolders(folder))
        return false;
    StoreLock lock(folder);
    if (!lock.held())
        return false;
    size_t length = 0;
    char* text = ReadStore(folder, &length);
    if (text == nullptr)
        return false;
    Found found;
    Find(text, section, name, &found);
    if (valueLine == nullptr && found.sectionEnd != nullptr) {   // the key exists already
        free(text);
        return true;
    }
    const size_t extra = strlen(section) + (valueLine != nullptr ? strlen(valueLine) : 0) + 8;
    char* out = static_cast<char*>(malloc(length + extra));
    if (out == nullptr) {
        free(text);
        return false;
    }
    size_t used = 0;
    auto append = [&](const char* from, size_t count) {
        memcpy(out + used, from, count);
        used += count;
    };
    if (found.valueBegin != nullptr) {
        append(text, static_cast<size_t>(found.valueBegin - text));
        append(valueLine, strlen(valueLine));
        append("\n", 1);
        append(found.valueNext, length - static_cast<size_t>(found.valueNext - text));
    } else if (found.sectionEnd != nullptr) {
        const size_t head = static_cast<size_t>(found.sectionEnd - text);
        append(text, head);
        if (head != 0 && text[head - 1] != '\n')
            append("\n", 1);
        append(valueLine, strlen(valueLine));
        append("\n", 1);
        append(found.sectionEnd, length - head);
    } else {
        append(text, length);
        if (length != 0 && text[length - 1] != '\n')
            append("\n", 1);
        append("[", 1);
        append(section, strlen(section));
        append("]\n", 2);
        if (valueLine != nullptr) {
            append(valueLine, strlen(valueLine));
            append("\n", 1);
        }
    }
    const bool ok = ReplaceStore(folder, out, used);
    free(out);
    free(text);
    return ok;
}

}  // namespace

bool SettingsMakeFolder(char* folder, size_t size) {
    return StoreFolder(folder, size) && MakeFolders(folder);
}

void SettingsSetKeyPathForTesting(const char* keyPath) {
    snprintf(g_keyPathOverride, sizeof g_keyPathOverride, "%s", keyPath != nullptr ? keyPath : "");
}

const char* SettingsKeyPath() {
    return KeyPath();
}

bool SettingsCreateKey(const char* subkey) {
    return subkey != nullptr && Update(subkey, nullptr, nullptr);
}

bool SettingsReadDword(const char* subkey, const char* name, uint32_t* value) {
    char folder[PATH_MAX];
    char section[512];
    if (subkey == nullptr || name == nullptr || value == nullptr || !StoreFolder(folder, sizeof folder) ||
        !SectionName(subkey, section, sizeof section))
        return false;
    size_t length = 0;
    char* text = ReadStore(folder, &length);
    if (text == nullptr)
        return false;
    Found found;
    Find(text, section, name, &found);
    const bool ok = found.data != nullptr && ParseDword(found.data, found.dataEnd, value);
    free(text);
    return ok;
}

bool SettingsWriteDword(const char* subkey, const char* name, uint32_t value) {
    if (subkey == nullptr || name == nullptr || strchr(name, '"') != nullptr || strchr(name, '\n') != nullptr)
        return false;
    char line[320];
    const int n = snprintf(line, sizeof line, "\"%s\"=dword:%08x", name, static_cast<unsigned>(value));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line)
        return false;
    return Update(subkey, name, line);
}
