// The packed copy descriptor's check sum is the CRC-16 that Python's
// binascii.crc_hqx computes (polynomial 0x1021, initial value 0) over the
// same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/copy_desc.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

TEST(CopyDescriptorOutside, CheckSumIsTheCrcPythonComputes) {
    if (!HaveTool("/usr/bin/python3"))
        QN_SKIP_WITHOUT("python3 is not installed");
    ScratchDir scratch;
    // The check sum sits in the last two bytes of whatever size was asked for, so its place and
    // the range it covers change with each size.
    for (uint32_t size : {kPackedDescMinSize, 4096u, 65536u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> descriptor(kCopyDescriptorSize, 0);
        descriptor[COPYDESC_MEDIUM] = 11;
        descriptor[COPYDESC_TRACKS] = 2;
        descriptor[COPYDESC_LAST_SESSION] = 2;
        // Only the lowest byte of each word is set, which gives small values in little-endian
        // order: entry 2 gets 2 at offsets 8 and 12 and 0x80 at offset 16.
        for (uint32_t n = 1; n <= 2; ++n) {
            uint8_t* entry = &descriptor[COPYDESC_ENTRIES + n * kCopyDescEntrySize];
            entry[0] = 1;
            entry[8] = static_cast<uint8_t>(n);
            entry[12] = static_cast<uint8_t>(n);
            entry[16] = static_cast<uint8_t>(0x40 * n);
        }
        // Three packs of 18 bytes are the 54 bytes filled next.
        descriptor[COPYDESC_PACK_COUNT] = 3;
        for (uint32_t i = 0; i < 54; ++i)
            descriptor[COPYDESC_PACKS + i] = static_cast<uint8_t>(0x80 + i);
        std::vector<uint8_t> packed(size);
        ASSERT_TRUE(mx_cpy_export_desc(descriptor.data(), packed.data(), size));
        const std::string path = scratch.File("packed.bin");
        ASSERT_TRUE(WriteWholeFile(path, std::string(packed.begin(), packed.end())));
        int exitCode = -1;
        // The slice d[:-2] leaves out the stored sum, which is not part of what it covers.
        const std::string out = Shell("/usr/bin/python3 -c 'import binascii,sys; d=open(sys.argv[1],\"rb\").read(); "
                                      "print(binascii.crc_hqx(d[:-2], 0))' " + Quote(path), &exitCode);
        ASSERT_EQ(exitCode, 0) << out;
        // The low byte comes first, so bytes 34 12 are read as 0x1234, the number Python prints in
        // decimal.
        const uint32_t stored = packed[size - 2] | (packed[size - 1] << 8);
        EXPECT_EQ(std::stoul(out), stored);
    }
}

}  // namespace
