// The checks and corrections of a prepared information file: the input's
// first byte picks the kind of file, the rest are its bytes (the whole file,
// so a table named past its end is one past the file). The corrections must
// stay inside the bytes and give the same bytes when made twice.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvd/raw_dvd_file_set.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

namespace {

uint32_t TitleSetAt(void*, uint32_t number) {
    // Some sets exist, others do not.
    return number % 3 == 0 ? kRawNoSector : 5000 + 37 * number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kRawIfoPiece + 1)
        return 0;
    const auto kind = static_cast<IfoKind>(data[0] % 4);
    // Exactly the input's bytes, so that a read beyond them is found.
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    char why[160];
    (void)CheckIfo(kind, bytes.data(), length, length, data[0] & 0x80 ? 511 : 99, why, sizeof why);
    if (strlen(why) >= sizeof why)
        abort();
    IfoPlaces places = {};
    places.ifo = 4000;
    places.bupLast = 4010;
    places.firstMenu = 3;
    places.menus = 4;
    places.titles = 5;
    places.titleSetIfo = &TitleSetAt;
    PatchIfo(kind, bytes.data(), length, places);
    std::vector<uint8_t> again = bytes;
    PatchIfo(kind, again.data(), length, places);
    if (again != bytes)
        abort();
    return 0;
}
