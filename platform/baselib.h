// The base library: which per-task ini file a process has, and the integer keys
// of its sections.
#pragma once

#include <cstdint>

// The environment variable that names the per-task ini file (a full path).
constexpr const char* kTaskIniVariable = "QN_TASK_INI";

// The path of the per-task ini file, or null when the process has none. Both
// arguments are reserved (0). The text stays valid until the next call.
const char* TrvGetIniOfTask(void* reserved1, void* reserved2);

// The integer of a key in a section of an ini file, as Windows reads it: the
// leading decimal digits (with an optional sign) of the value; the default when
// the file, the section or the key is missing.
uint32_t TrvGetPrivateProfileInt(const char* section, const char* key, uint32_t defaultValue,
                                 const char* iniFile);
