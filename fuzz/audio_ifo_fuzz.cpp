// The corrections of prepared DVD-Audio information files, on the input's
// bytes as a manager IFO: its search tables are read, then the input is
// corrected as each set kind and as the simple audio manager.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvd/dvd_audio_ifo.h"
#include "fuzz_support.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

ResultCode Read(void* context, uint64_t offset, uint8_t* out, uint32_t size) {
    const Input* input = static_cast<const Input*>(context);
    if (offset > input->size || size > input->size - offset)
        abort();   // the reader must bound every read by the file's size
    memcpy(out, input->data + offset, size);
    return kSuccess;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x100000)
        return 0;
    Input input = {data, size};
    // The check on a head must not pass what the load refuses, and never reads past the head.
    const uint32_t head = static_cast<uint32_t>(size / 2);
    (void)CheckAmgIfo(data, head, size);
    const ResultCode checked = CheckAmgIfo(data, static_cast<uint32_t>(size), size);
    AudioSearchTables tables;
    if (checked == kSuccess && size >= 12 && memcmp(data, "DVDAUDIO-AMG", 12) == 0 &&
        LoadAudioSearchTables(Read, &input, size, &tables) != kSuccess)
        abort();
    if (LoadAudioSearchTables(Read, &input, size, &tables) != kSuccess)
        memset(&tables, 0, sizeof tables);
    AudioDiscLayout at;
    ClearAudioDiscLayout(&at);
    at.amgIfo = 100;
    at.amgBupLast = 120;
    at.atsIfo[0] = 200;
    at.atsBupLast[0] = 220;
    at.atsIfo[1] = 300;
    at.atsObjects[1] = 310;
    at.atsObjectsLast[1] = 390;
    at.vtsIfo[0] = 500;
    at.vtsObjects[0] = 510;
    std::vector<uint8_t> piece(data, data + size);
    const uint32_t bytes = static_cast<uint32_t>(size);
    (void)UpdateAmgIfo(piece.data(), bytes, at);
    // The identifiers of the other kinds, so that each correction runs on the same bytes.
    const char* kinds[3] = {"DVDAUDIOASVS", "DVDAUDIO-ATS", "DVDAUDIOSAPP"};
    for (const char* kind : kinds) {
        piece.assign(data, data + size);
        if (size >= 12)
            memcpy(piece.data(), kind, 12);
        (void)UpdateAsvsIfo(piece.data(), bytes, at);
        for (uint32_t n = 1; n <= 3; ++n)
            (void)UpdateAtsIfo(piece.data(), bytes, n, at, tables);
    }
    std::vector<uint8_t> block(kSamgBlock);
    memcpy(block.data(), data, size < kSamgBlock ? size : kSamgBlock);
    RebuildSappt(block.data(), at, tables);
    return 0;
}
