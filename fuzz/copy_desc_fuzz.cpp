// The copy-descriptor reader: the input's bytes as a packed descriptor, with
// its check sum put right so that the checks behind it are reached. What it
// unpacks must pack again.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/copy_desc.h"
#include "base/checksum.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000)
        return 0;
    std::vector<uint8_t> packed(data, data + size);
    // A third byte of 0xA5 keeps the check sum as it came.
    if (size >= 2 && (size < 3 || data[2] != 0xA5)) {
        const uint16_t crc = Crc16Compute(packed.data(), size - 2);
        packed[size - 2] = static_cast<uint8_t>(crc);
        packed[size - 1] = static_cast<uint8_t>(crc >> 8);
    }
    static std::vector<uint8_t> descriptor(kCopyDescriptorSize);
    if (mx_cpy_import_desc(packed.data(), static_cast<uint32_t>(size), descriptor.data())) {
        std::vector<uint8_t> again(size < kPackedDescMinSize ? kPackedDescMinSize : size);
        if (!mx_cpy_export_desc(descriptor.data(), again.data(), static_cast<uint32_t>(again.size())))
            abort();
    }
    return 0;
}
