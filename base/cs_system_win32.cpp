// The system check of this target (the Windows version and its terminal
// services) and the path of the executable.
#include <windows.h>

#include <cstring>

#include "base/cs.h"
#include "base/cs_internal.h"
#include "base/cs_internal_win32.h"

namespace {

// Finds out which Windows is running and publishes it as bit flags in g_csVersionFlags. CsInit
// takes the numbers from QueryVersion, has CsClassifyWindowsVersion turn them into flags, refuses
// an unsupported or unrecognised system, and then adds the terminal services bit by a test chosen
// from the NT bits. g_initialised makes later calls return at once until CsExit clears it.
// CsGetModuleFileName stands apart and does not need CsInit.
bool g_initialised = false;

// Stays all zero when no version call succeeds. extendedOk tells whether productType was really
// read.
struct VersionInfo {
    uint32_t platform = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t productType = 0;
    bool extendedOk = false;
};

// RtlGetVersion reports the real version; GetVersionEx answers what the
// executable's manifest declares. The latter serves where the former is missing.
VersionInfo QueryVersion() {
    VersionInfo info;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    if (auto rtlGetVersion = CsLookUp<RtlGetVersionFn>("NTDLL.DLL", "RtlGetVersion")) {
        OSVERSIONINFOEXW ex{};
        ex.dwOSVersionInfoSize = sizeof ex;
        if (rtlGetVersion(&ex) == 0) {
            info.platform = ex.dwPlatformId;
            info.major = ex.dwMajorVersion;
            info.minor = ex.dwMinorVersion;
            info.build = ex.dwBuildNumber;
            info.productType = ex.wProductType;
            info.extendedOk = true;
            return info;
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    OSVERSIONINFOA basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    if (!GetVersionExA(&basic))
        return info;
    info.platform = basic.dwPlatformId;
    info.major = basic.dwMajorVersion;
    info.minor = basic.dwMinorVersion;
    info.build = basic.dwBuildNumber;
    if (info.platform == VER_PLATFORM_WIN32_NT && info.major >= 5) {
        OSVERSIONINFOEXA ex{};
        // GetVersionExA tells the two structures apart by this size; the longer one starts with
        // the same fields, which allows the cast. If the call fails, the basic numbers above still
        // stand.
        ex.dwOSVersionInfoSize = sizeof ex;
        if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex))) {
            info.productType = ex.wProductType;
            info.extendedOk = true;
        }
    }
#pragma GCC diagnostic pop
    return info;
}

// NT 4: the product suite in the registry lists exactly "Terminal Server".
bool ProductSuiteListsTerminalServer() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    char suites[1024] = {};
    DWORD type = 0;
    // Two bytes fewer than the zeroed buffer, so the list ends in an empty entry even if the
    // registry data is not terminated. A longer value fails the query and counts as not listed.
    DWORD size = sizeof suites - 2;
    const LONG result = RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<BYTE*>(suites), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return false;
    // Steps over an entry and its terminator: after "Small Business", 14 characters, the next
    // entry starts at offset 15. The empty entry ends the list.
    for (const char* entry = suites; *entry != 0; entry += strlen(entry) + 1) {
        if (strcmp(entry, "Terminal Server") == 0)
            return true;
    }
    return false;
}

// Windows 2000 and later: the system's own version check of the terminal suite.
bool VersionCheckConfirmsTerminalSuite() {
    using VerifyFn = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORDLONG);
    using ConditionFn = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
    auto verify = CsLookUp<VerifyFn>("KERNEL32.DLL", "VerifyVersionInfoA");
    auto condition = CsLookUp<ConditionFn>("NTDLL.DLL", "VerSetConditionMask");
    if (verify == nullptr || condition == nullptr)
        return false;
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.wSuiteMask = VER_SUITE_TERMINAL;
    // With VER_AND, the suite bits set in wSuiteMask must all be present in the system. A check
    // that fails for another reason also counts as not confirmed.
    const ULONGLONG mask = condition(0, VER_SUITENAME, VER_AND);
    return verify(&info, VER_SUITENAME, mask) != FALSE;
}

uint32_t TerminalServicesFlag(uint32_t flags) {
    const uint32_t nt = flags & 0xFF00u;
    if (nt == 0 || nt == CS_VER_NT3)
        return 0;
    if (nt == CS_VER_NT4)
        return ProductSuiteListsTerminalServer() ? uint32_t{CS_VER_TERMINAL_SERVICES} : 0u;
    return VersionCheckConfirmsTerminalSuite() ? uint32_t{CS_VER_TERMINAL_SERVICES} : 0u;
}

}  // namespace

CsResult CsInit() {
    if (g_initialised)
        return CS_OK;
    const VersionInfo info = QueryVersion();
    uint32_t flags = CsClassifyWindowsVersion(info.platform, info.major, info.minor, info.build, info.productType,
                                              info.extendedOk);
    // Returns before anything is stored, so a refused system leaves the flags as they were and a
    // later call checks again.
    if ((flags & CS_VER_UNSUPPORTED) != 0 || (flags & 0xFFFFu) == 0)
        return CS_SYSCHECK;
    flags |= TerminalServicesFlag(flags);
    // Kernel objects keep the default security: no empty access list.
    g_csVersionFlags = flags;
    g_initialised = true;
    return CS_OK;
}

void CsExit() {
    g_initialised = false;
}

CsResult CsGetModuleFileName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    if (length == 0) {
        buffer[0] = 0;
        return CS_SYSCALL;
    }
    // A path that does not fit is cut, and the returned length then equals size. A path of 10
    // characters therefore needs a size of 11; with 10 it is refused.
    if (length >= size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    return CS_OK;
}
