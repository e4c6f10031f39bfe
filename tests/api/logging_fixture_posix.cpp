/*
 * Keeps the test's settings in a folder named by an environment variable, and deletes that
 * folder's files afterwards.
 */
#include "logging_fixture.h"

#include <cstdio>
#include <string>

#include "base/settings.h"

namespace {
std::string g_folder;
}

void UseTestSettingsStore(const char* folder) {
    g_folder = folder != nullptr ? folder : "";
    SetEnvironment("QN_SETTINGS_DIR", folder);
}

void RemoveTestSettingsStore() {
    if (!g_folder.empty()) {
        remove((g_folder + "/settings.reg").c_str());
        remove((g_folder + "/settings.lock").c_str());
        remove(g_folder.c_str());
    }
}

void WriteStringSetting(const char* subkey, const char* name, const char* text) {
    ASSERT_TRUE(SettingsCreateKey(subkey));
    const std::string path = g_folder + "/settings.reg";
    std::string store = ReadWholeFile(path);
    // Appends a quoted string value behind the key just created, since the settings functions used
    // here write only DWORDs.
    store += std::string("\"") + name + "\"=\"" + text + "\"\n";
    ASSERT_TRUE(WriteWholeFile(path, store));
}
