// The base library on Windows: the ini file comes from the environment, and the
// system reads its keys.
#include "platform/baselib.h"

#include <windows.h>

namespace {

char g_iniPath[MAX_PATH];

}  // namespace

const char* TrvGetIniOfTask(void* reserved1, void* reserved2) {
    (void)reserved1;
    (void)reserved2;
    const DWORD length = GetEnvironmentVariableA(kTaskIniVariable, g_iniPath, sizeof g_iniPath);
    if (length == 0 || length >= sizeof g_iniPath)
        return nullptr;
    return g_iniPath;
}

uint32_t TrvGetPrivateProfileInt(const char* section, const char* key, uint32_t defaultValue,
                                 const char* iniFile) {
    if (section == nullptr || key == nullptr || iniFile == nullptr)
        return defaultValue;
    return GetPrivateProfileIntA(section, key, static_cast<INT>(defaultValue), iniFile);
}
