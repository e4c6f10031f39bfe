// The reader of the direct recording information structure: the input's
// bytes as the sector read from a disc. A structure that is accepted must
// lie within the disc it was read for, write back and read again the same.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "volume/dr_info.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kCapacity = 2298496;
    // Exactly the input's bytes, so that a read beyond them is found.
    std::vector<uint8_t> sector(data, data + size);
    DrInfo info;
    if (info.Read(sector.data(), sector.size(), kCapacity, 2048) != kSuccess) {
        if (info.valid)
            abort();
        return 0;
    }
    if (info.Validate(kCapacity) != kSuccess)
        abort();
    std::vector<uint8_t> written(2048);
    if (info.Write(written.data(), written.size(), nullptr) != kSuccess)
        abort();
    DrInfo again;
    if (again.Read(written.data(), written.size(), kCapacity, 2048) != kSuccess ||
        again.sectionCount != info.sectionCount ||
        memcmp(again.sections, info.sections, sizeof info.sections) != 0 || again.freeSectors != info.freeSectors)
        abort();
    // Without a known capacity or block size the same sector reads as well.
    DrInfo unbounded;
    if (unbounded.Read(sector.data(), sector.size(), 0, 0) != kSuccess)
        abort();
    return 0;
}
