// The WAVE recognizer of source-file evaluation, on a file of the input's bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "volume/wave_source.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    g_path = FuzzScratchPath("source.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzWriteFile(g_path, data, size))
        return 0;
    WaveSourceInfo info;
    if (EvalWaveFile(g_path.c_str(), &info) == 0) {
        // What the recorder takes from a usable file must lie inside it.
        if (info.dataOffset > size || info.dataSize > size - info.dataOffset || info.frames != info.dataSize / 4)
            abort();
    }
    return 0;
}
