// The WAVE and AIFF recognizers of source-file evaluation, on a file of the
// input's bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "volume/source_eval.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    g_path = FuzzScratchPath("source.aud");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzWriteFile(g_path, data, size))
        return 0;
    WaveSourceInfo wave;
    if (EvalWaveFile(g_path.c_str(), &wave) == 0) {
        // What the recorder takes from a usable file must lie inside it.
        if (wave.dataOffset > size || wave.dataSize > size - wave.dataOffset || wave.frames != wave.dataSize / 4)
            abort();
    }
    EvalState state;
    state.Reset(g_path.c_str(), 4);
    state.fileSize = size;
    if (EvalAiffFile(g_path.c_str(), &state) == 0) {
        if (state.frames != 0 && (state.dataOffset > size || state.frames * 4 > size - state.dataOffset))
            abort();
    }
    return 0;
}
