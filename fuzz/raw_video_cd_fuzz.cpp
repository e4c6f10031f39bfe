// The readers of a raw Video CD volume's inputs on arbitrary bytes: the first
// byte picks the reader (the sector layout of a segment or track file, INFO,
// ENTRIES), the rest is the file. A layout found must lie inside the file, an
// address given must be one a BCD time can name.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vcd/raw_sources.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    constexpr uint32_t kLastAddress = 100 * 60 * 75;
    if (data[0] % 3 == 0) {
        RawMemorySource source(body, length);
        RawSectorLayout layout;
        if (ReadRawSectorLayout(source, &layout) != kSuccess)
            return 0;
        if ((layout.headerSize != 0 && layout.headerSize != kRawHeaderSize) ||
            (layout.trailingPads != 0 && layout.trailingPads != 2))
            abort();
        const uint64_t end = layout.dataOffset + uint64_t{layout.headerSize + 2336} *
                                                     (uint64_t{layout.dataSectors} + layout.trailingPads);
        if (end > length)
            abort();
        return 0;
    }
    // INFO and ENTRIES are read as their first 2048 bytes, zeros behind a short file.
    uint8_t sector[2048] = {};
    memcpy(sector, body, length < sizeof sector ? length : sizeof sector);
    if (data[0] % 3 == 1) {
        uint32_t first = 0;
        if (RawInfoFirstSegment(sector, &first) == kSuccess && first >= kLastAddress)
            abort();
        (void)RawInfoIsValid(sector);
        (void)RawInfoSegmentItems(sector);
        return 0;
    }
    for (uint32_t track = 0; track <= 100; ++track) {
        uint32_t address = 0;
        const ResultCode result = RawEntriesTrackAddress(sector, track, &address);
        if (result == kSuccess && address >= kLastAddress)
            abort();
        if (result != kSuccess && address != 0)
            abort();
    }
    return 0;
}
