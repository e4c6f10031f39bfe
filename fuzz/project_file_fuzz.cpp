// The project-file reader: the input's bytes as a project file, replayed on a
// new volume. A replay either builds a volume or leaves nothing behind.
//
// Project files name host files and folders, which the replay reads: inputs
// that add whole folders are left out, as a mutated path of "/" would walk the
// machine instead of the reader (the folder requests share their parsing with
// the file requests, which stay in).
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/dev_handle.h"
#include "fuzz_support.h"
#include "qnapi32.h"

namespace {
std::string g_path;

bool Contains(const uint8_t* data, size_t size, const uint8_t (&code)[4]) {
    for (size_t i = 0; i + 4 <= size; ++i) {
        if (memcmp(data + i, code, 4) == 0)
            return true;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    g_path = FuzzScratchPath("replay.prj");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kAddDir[4] = {0x08, 0x00, 0x20, 0x00};
    static const uint8_t kAddDirContents[4] = {0x09, 0x00, 0x20, 0x00};
    if (Contains(data, size, kAddDir) || Contains(data, size, kAddDirContents))
        return 0;
    if (!FuzzWriteFile(g_path, data, size))
        return 0;
    const uint32_t before = OpenHandleCount();
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromFile(nullptr, &status, g_path.c_str(), FuzzScratchFolder().c_str(), 1, nullptr);
    if ((volume == nullptr) != (status != MXRC_SUCCESS))
        abort();
    if (volume != nullptr) {
        // A replayed volume saves its log again, and closes.
        const std::string saved = FuzzScratchPath("resaved.prj");
        if (!MxVolSaveToFile(nullptr, &status, volume, saved.c_str()))
            abort();
        if (!MxVolDestroy(nullptr, &status, volume))
            abort();
    }
    if (OpenHandleCount() != before)
        abort();
    return 0;
}
