/*
 * The system part of the decoder loader for systems with dlopen: finds this library's folder,
 * forms the module's file name and wraps loading, lookup and unloading.
 */
#include "base/audio_decoder.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// The order is the index order that the loader asks for, so a new name must not shift the others.
constexpr const char* kEntryNames[5] = {
    "AdGetModuleInfo", "AdOpenSession", "AdCloseSession", "AdGetAudioInfo", "AdReadAudioSamples",
};

}  // namespace

bool AdLibraryDirectory(char* buffer, size_t size) {
    char path[PATH_MAX];
    Dl_info info{};
    // The module this code is in: the shared library, or a program linked with it.
    if (dladdr(reinterpret_cast<void*>(&AdLibraryDirectory), &info) != 0 && info.dli_fname != nullptr &&
        strchr(info.dli_fname, '/') != nullptr && realpath(info.dli_fname, path) != nullptr) {
        // found
    } else {
        // readlink writes no terminator, hence the byte kept free for it.
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0)
            return false;
        path[length] = 0;
    }
    char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return false;
    // Cuts behind the slash: "/usr/lib/a.so" becomes "/usr/lib/".
    slash[1] = 0;
    const int n = snprintf(buffer, size, "%s", path);
    return n > 0 && static_cast<size_t>(n) < size;
}

void AdModuleFileName(char* buffer, size_t size) {
    // Gives "libqndec132.so".
    snprintf(buffer, size, "libqndec%1.1u32.so", 1u);
}

void* AdLoadModule(const char* path) {
    if (path == nullptr || path[0] != '/')
        return nullptr;   // a bare name would be searched for
    // RTLD_NOW makes unresolved symbols fail here and not at a later call.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* AdFindEntry(void* module, uint32_t index) {
    if (module == nullptr || index >= 5)
        return nullptr;
    return dlsym(module, kEntryNames[index]);
}

void AdUnloadModule(void* module) {
    if (module != nullptr)
        dlclose(module);
}
