// The disc-image recognizers of source-file evaluation: the file-system scan
// of a buffer, and the whole evaluation of a file of the input's bytes (the
// RIFF image form and the trailer included).
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "volume/source_eval.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    g_path = FuzzScratchPath("source.img");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The scan alone, on exactly the input: the descriptor search must stay inside it.
    if (size <= kEvalBufferSize) {
        EvalState scan;
        scan.Reset("scan", 1);
        (void)ScanImageBuffer(&scan, data, static_cast<uint32_t>(size), 32768, size % 2 != 0);
    }
    if (!FuzzWriteFile(g_path, data, size))
        return 0;
    EvalState state;
    state.Reset(g_path.c_str(), 1);
    state.fileSize = size;
    if (imgd_eval_file(&state) == 0) {
        // An accepted image's data lie inside the file.
        if (state.sectors < 0 || state.dataOffset > size ||
            static_cast<uint64_t>(state.sectors) * state.sectorSize > size - state.dataOffset)
            abort();
    }
    return 0;
}
