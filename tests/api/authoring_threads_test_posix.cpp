// Volumes authored on several threads at once through the shared library, as
// an application loads it: its load hook starts it before anything else of it
// has run.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "authoring_threads.h"

namespace {

template <typename Function>
bool Take(void* library, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
}

// The shared library: where QN_LIBRARY points, else beside the helper program
// QN_TOOL names (the build puts them side by side).
std::string SharedLibraryPath() {
    const char* library = getenv("QN_LIBRARY");
    if (library != nullptr && library[0] != 0)
        return library;
    const char* tool = getenv("QN_TOOL");
    if (tool == nullptr || strrchr(tool, '/') == nullptr)
        return "";
    return std::string(tool, strrchr(tool, '/')) + "/libqnapi32.so";
}

TEST(AuthoringThreads, EachThreadWritesItsOwnVolumeThroughTheSharedLibrary) {
    const std::string path = SharedLibraryPath();
    ASSERT_FALSE(path.empty()) << "QN_LIBRARY or QN_TOOL must say where the shared library lies";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    AuthoringExports exports = {};
    const bool found = Take(library, "MxVolCreate", &exports.volCreate) &&
                       Take(library, "MxVolAddDirContentsSub", &exports.volAddDirContentsSub) &&
                       Take(library, "MxVolCreateDirSub", &exports.volCreateDirSub) &&
                       Take(library, "MxVolGetUsedImageSpace", &exports.volGetUsedImageSpace) &&
                       Take(library, "MxVolWriteToImage", &exports.volWriteToImage) &&
                       Take(library, "MxVolDestroy", &exports.volDestroy);
    EXPECT_TRUE(found);
    if (found)
        AuthorVolumesOnThreads(exports, 8);
    dlclose(library);
}

}  // namespace
