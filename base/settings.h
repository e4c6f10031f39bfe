// The store of the logging settings: 32-bit DWORD values by name under a key
// path and a subkey. On Windows it is the registry (HKEY_LOCAL_MACHINE); on
// Linux a small typed text file (settings_posix.cpp says where and how).
#pragma once

#include <cstddef>
#include <cstdint>

// The key under which the subkeys of the library's settings live.
constexpr const char* kSettingsKeyPath = "SOFTWARE\\Tarvo\\Tarvo Quillon";

// Creates the subkey of the key path when it is missing; false when it cannot.
bool SettingsCreateKey(const char* subkey);
// True with the value when it exists as a 4-byte DWORD; a value of any other
// type or size counts as missing.
bool SettingsReadDword(const char* subkey, const char* name, uint32_t* value);
// Stores the value as a DWORD, replacing whatever the name held; false on failure.
bool SettingsWriteDword(const char* subkey, const char* name, uint32_t value);

// Linux: the store's folder, created (private to the user) when missing; false
// when there is none to be had. The user's other private files live beside it.
bool SettingsMakeFolder(char* folder, size_t size);

// Tests: use another key path instead of kSettingsKeyPath (null restores it).
void SettingsSetKeyPathForTesting(const char* keyPath);
// The key path in use.
const char* SettingsKeyPath();
