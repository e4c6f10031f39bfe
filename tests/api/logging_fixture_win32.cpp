#include "logging_fixture.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/settings.h"

namespace {
std::string g_key;
}

// Each test process has a key of its own, so that test programs running at the
// same time do not see each other's settings.
void UseTestSettingsStore(const char* folder) {
    if (folder == nullptr) {
        g_key.clear();
        SettingsSetKeyPathForTesting(nullptr);
        return;
    }
    char key[128];
    snprintf(key, sizeof key, "SOFTWARE\\Tarvo\\Tarvo Quillon Tests\\%lu", GetCurrentProcessId());
    g_key = key;
    SettingsSetKeyPathForTesting(key);
}

void RemoveTestSettingsStore() {
    if (g_key.empty())
        return;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (g_key + "\\Logging").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, g_key.c_str());
}

void WriteStringSetting(const char* subkey, const char* name, const char* text) {
    ASSERT_TRUE(SettingsCreateKey(subkey));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (g_key + "\\" + subkey).c_str(), 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), strlen(text) + 1),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
