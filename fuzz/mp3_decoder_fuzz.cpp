// The audio decoder module (MP3 through libmpg123), compiled in: a session
// over the input's bytes, its information, and every sample read out in
// pieces of changing size, as the audio tracks read a source.
#include <cstring>
#include <vector>

#include "platform/decoder/qndec.h"

extern "C" AdSession AdOpenSession(MXHWND hWnd, uint32_t* pStatus, AdReadRoutine read, void* context);
extern "C" MXBOOL AdCloseSession(MXHWND hWnd, uint32_t* pStatus, AdSession session);
extern "C" MXBOOL AdGetAudioInfo(MXHWND hWnd, uint32_t* pStatus, AdSession session, AdAudioInfo* pInfo);
extern "C" uint32_t AdReadAudioSamples(MXHWND hWnd, uint32_t* pStatus, AdSession session, void* buffer,
                                       uint32_t count);

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
};

MXBOOL MXAPI ReadSource(void* context, uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    const auto* source = static_cast<const Source*>(context);
    *count = 0;
    if (offset >= source->size)
        return 1;
    const size_t left = source->size - static_cast<size_t>(offset);
    *count = static_cast<uint32_t>(left < size ? left : size);
    memcpy(buffer, source->data + offset, *count);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source source{data, size};
    uint32_t status = 0;
    AdSession session = AdOpenSession(nullptr, &status, ReadSource, &source);
    if (session == nullptr)
        return 0;
    AdAudioInfo info{};
    info.StructLength = sizeof info;
    AdGetAudioInfo(nullptr, &status, session, &info);
    std::vector<int16_t> samples(4096 + 7);
    // A stream decodes to far fewer samples than this: more would be a loop.
    for (uint32_t piece = 1, total = 0; total < (64u << 20); piece = piece * 3 % 4099 + 1) {
        const uint32_t got = AdReadAudioSamples(nullptr, &status, session, samples.data(), piece);
        if (got == 0)
            break;
        total += got;
    }
    AdCloseSession(nullptr, &status, session);
    return 0;
}
