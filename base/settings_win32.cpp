// The settings store on Windows: REG_DWORD values in the registry under
// HKEY_LOCAL_MACHINE. Keys get the default security of the machine: a key
// anyone could change would let any user switch another user's logging.
#include "base/settings.h"

#include <windows.h>

#include <cstdio>

namespace {

// An empty string means no override, so KeyPath() falls back to kSettingsKeyPath.
char g_keyPathOverride[256] = {};

const char* KeyPath() {
    return g_keyPathOverride[0] != 0 ? g_keyPathOverride : kSettingsKeyPath;
}

// snprintf returns the length the whole path needs: in a 512-byte buffer 511 characters pass and
// 512 fail, since a cut path would name another key.
bool SubkeyPath(const char* subkey, char* buffer, size_t size) {
    const int n = snprintf(buffer, size, "%s\\%s", KeyPath(), subkey);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

void SettingsSetKeyPathForTesting(const char* keyPath) {
    // Null and "" both end the override.
    snprintf(g_keyPathOverride, sizeof g_keyPathOverride, "%s", keyPath != nullptr ? keyPath : "");
}

const char* SettingsKeyPath() {
    return KeyPath();
}

bool SettingsCreateKey(const char* subkey) {
    char path[512];
    if (subkey == nullptr || !SubkeyPath(subkey, path, sizeof path))
        return false;
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Succeeds for an existing key too and creates missing parent keys; the null security
    // attributes give the default security.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &key, &disposition) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool SettingsReadDword(const char* subkey, const char* name, uint32_t* value) {
    char path[512];
    if (subkey == nullptr || name == nullptr || value == nullptr || !SubkeyPath(subkey, path, sizeof path))
        return false;
    HKEY key = nullptr;
    // Asks for read access only, so that accounts without the right to change the key can still
    // read it.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD data = 0;
    // In: the room in `data`; out: the bytes stored. A longer value fails the query.
    DWORD size = sizeof data;
    const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    // A 4-byte REG_BINARY would pass the size test alone, hence the type test; on failure `*value`
    // stays untouched.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return false;
    *value = data;
    return true;
}

bool SettingsWriteDword(const char* subkey, const char* name, uint32_t value) {
    char path[512];
    if (subkey == nullptr || name == nullptr || !SubkeyPath(subkey, path, sizeof path))
        return false;
    HKEY key = nullptr;
    // Opens but never creates: the write fails until SettingsCreateKey has made the key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    const DWORD data = value;
    const LONG rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
