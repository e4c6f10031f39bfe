/*
 * The Windows system part of the decoder loader: finds the folder of the module that holds this
 * code, forms the decoder's file name and wraps loading, lookup and unloading.
 */
#include "base/audio_decoder.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// Names as 32-bit stdcall functions export them: the number is the size of the arguments in bytes,
// so @12 means three 4-byte arguments. The order must match the loader's indexes.
constexpr const char* kEntryNames[5] = {
    "_AdGetModuleInfo@12", "_AdOpenSession@16", "_AdCloseSession@12", "_AdGetAudioInfo@16",
    "_AdReadAudioSamples@20",
};

}  // namespace

bool AdLibraryDirectory(char* buffer, size_t size) {
    HMODULE module = nullptr;
    // The handle is looked up by an address inside this module. The reference count stays
    // unchanged, so there is nothing to free.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&AdLibraryDirectory), &module))
        return false;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A returned length equal to the buffer size means that the path was cut.
    if (length == 0 || length >= sizeof path)
        return false;
    char* end = nullptr;
    for (char* p = path; *p != 0; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            end = p;
    }
    if (end == nullptr)
        return false;
    end[1] = 0;
    const int n = snprintf(buffer, size, "%s", path);
    return n > 0 && static_cast<size_t>(n) < size;
}

void AdModuleFileName(char* buffer, size_t size) {
    // Gives "QNDEC132.DLL".
    snprintf(buffer, size, "QNDEC%1.1u32.DLL", 1u);
}

void* AdLoadModule(const char* path) {
    // A full path only: a bare name would go through the system's search order.
    if (path == nullptr || strpbrk(path, "\\/") == nullptr)
        return nullptr;
    // The error mode keeps a damaged module from raising a dialog.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error mode belongs to the whole process, so the old one is restored.
    SetErrorMode(oldMode);
    return reinterpret_cast<void*>(module);
}

void* AdFindEntry(void* module, uint32_t index) {
    if (module == nullptr || index >= 5)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), kEntryNames[index]));
}

void AdUnloadModule(void* module) {
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}
