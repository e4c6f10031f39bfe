// El Torito boot images on an ISO 9660 zone: the boot record, the catalogue's
// validation and default entries, the image copied at the catalogue's address,
// the system type taken from a hard-disk image's master boot record, the
// subheaders of 2336-byte sectors, and a failed replacement that keeps the
// image before it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/object_memory.h"
#include "base/result.h"
#include "fs/iso/el_torito.h"
#include "iso_fixture.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

using namespace isotest;

// The parameter block handed to AddBootImage, built byte by byte. Bytes that are not assigned stay
// zero.
struct Param {
    uint8_t bytes[kEtParamSize] = {};

    Param(uint8_t media, uint8_t system = 0, uint16_t segment = 0, uint16_t count = 4, bool bootable = true) {
        bytes[0] = kEtParamSize;
        bytes[4] = bootable ? 1 : 0;
        bytes[16] = 0;   // x86
        bytes[17] = media;
        bytes[18] = system;
        // Two-byte values are stored low byte first: segment 0x07C0 becomes C0 07.
        bytes[20] = static_cast<uint8_t>(segment);
        bytes[21] = static_cast<uint8_t>(segment >> 8);
        bytes[22] = static_cast<uint8_t>(count);
        bytes[23] = static_cast<uint8_t>(count >> 8);
        // Copies the 14 characters without a terminator; the zero bytes behind them end the
        // string.
        memcpy(bytes + 24, "BOOT ID STRING", 14);
    }
};

// An image of `size` bytes of a pattern; with a partition type, a master boot
// record whose first entry has it and whose signature is 55 AA.
std::string MakeImage(size_t size, int partitionType = -1, bool signature = true) {
    std::string image(size, '\0');
    // The factor 7 alone repeats every 256 bytes and would make all 2048-byte blocks alike. Adding
    // i / 2048 shifts each block by its number, so block 0 starts with 0 and block 1 with 1, and a
    // swapped block shows up in the comparison.
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
    // Byte 450 is the type field of the first partition entry, which starts at 446. An image under
    // 512 bytes has no room for the signature and keeps the plain pattern.
    if (partitionType >= 0 && size >= 512) {
        image[450] = static_cast<char>(partitionType);
        image[510] = signature ? '\x55' : '\x00';
        image[511] = signature ? '\xAA' : '\x00';
    }
    return image;
}

class ElTorito : public ::testing::Test {
protected:
    // Builds the image with the read buffer the file sender needs.
    [[nodiscard]] ResultCode Build(IsoImage& image) {
        image.volume.readBuffer = AllocDioBuffer(kRecBufferSize);
        const ResultCode result = image.Build();
        // Freed whether or not the build succeeded, and the pointer is cleared so that the volume
        // does not keep an address that is no longer valid. Each further build gets a new buffer.
        FreeDioBuffer(image.volume.readBuffer);
        image.volume.readBuffer = nullptr;
        return result;
    }
    std::string Write(const std::string& name, const std::string& contents) {
        EXPECT_TRUE(WriteWholeFile(scratch_.File(name), contents));
        return scratch_.File(name);
    }
    ScratchDir scratch_;
};

// The user data of a 2048-byte block of the image.
const uint8_t* Block(const IsoImage& image, uint32_t block) {
    // Sectors of 2336 bytes begin with an 8-byte subheader, which is stepped over here. A
    // comparison that runs across several blocks from this pointer works only with 2048-byte
    // sectors, where the user data are contiguous.
    const uint32_t header = image.zone.SectorSize() == 2336 ? 8 : 0;
    return image.Sector(block) + header;
}

// Every case uses a new volume, so no boot image is carried over from the case before.
TEST_F(ElTorito, CatalogueAndImageAsTheParametersSay) {
    struct Case {
        const char* what;
        uint8_t media;
        uint8_t system;
        int partitionType;   // -1: no master boot record
        bool signature;
        size_t size;
        uint16_t segment;
        uint16_t count;
        bool bootable;
        uint8_t expectedSystem;
    };
    // The system type follows three rules. A type given in the parameters wins, so 0x83 beats the
    // 0x0C in the image. With type 0 and media 4, byte 450 of the image is taken, provided the 55
    // AA signature is there. Otherwise, as for the image of 300 bytes, it stays 0.
    const std::vector<Case> cases = {
        {"no emulation", 0, 0, -1, true, 4 * 2048, 0x07C0, 4, true, 0},
        {"floppy", 2, 0, -1, true, 1474560 / 16, 0, 1, true, 0},
        {"hard disk from its boot record", 4, 0, 0x0C, true, 64 * 1024, 0, 1, true, 0x0C},
        {"hard disk without signature", 4, 0, 0x0C, false, 64 * 1024, 0, 1, true, 0},
        {"hard disk shorter than a sector", 4, 0, -1, true, 300, 0, 1, true, 0},
        {"hard disk with its type given", 4, 0x83, 0x0C, true, 4096, 0, 1, true, 0x83},
        {"not bootable, segment kept", 0, 0, -1, true, 2048, 0x1234, 0xABCD, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsoImage image;
        const std::string contents = MakeImage(c.size, c.partitionType, c.signature);
        const std::string path = Write("boot.img", contents);
        Param param(c.media, c.system, c.segment, c.count, c.bootable);
        ASSERT_EQ(image.iso.AddBootImage(nullptr, path.c_str(), param.bytes), kSuccess);
        ASSERT_EQ(Build(image), kSuccess);

        // The boot record follows the primary descriptor.
        const uint8_t* record = Block(image, 17);
        EXPECT_EQ(record[0], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 1), 5), "CD001");
        // Read as a C string, so the identifier must also be followed by a zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 7)), "EL TORITO SPECIFICATION");
        const uint32_t catalogue = Le32(record + 71);
        EXPECT_EQ(Block(image, 18)[0], 255);   // the terminator behind it
        // Stops the test before a wrong address is used to read beyond the image.
        ASSERT_LT(catalogue, image.SectorCount());

        const uint8_t* entries = Block(image, catalogue);
        EXPECT_EQ(entries[0], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries + 4)), "BOOT ID STRING");
        EXPECT_EQ(entries[30], 0x55);
        EXPECT_EQ(entries[31], 0xAA);
        // The checksum word of the validation entry is chosen so that its sixteen 16-bit words add
        // up to 0 modulo 65536.
        uint32_t sum = 0;
        for (int i = 0; i < 32; i += 2)
            sum += Le16(entries + i);
        EXPECT_EQ(sum & 0xFFFF, 0u);
        // The default entry is the second 32-byte record of the catalogue, directly behind the
        // validation entry.
        const uint8_t* initial = entries + 32;
        EXPECT_EQ(initial[0], c.bootable ? 0x88 : 0x00);
        EXPECT_EQ(initial[1], c.media);
        EXPECT_EQ(Le16(initial + 2), c.segment);
        EXPECT_EQ(initial[4], c.expectedSystem);
        EXPECT_EQ(Le16(initial + 6), c.count);
        const uint32_t load = Le32(initial + 8);
        // Widened to 64 bits so that a wrong, large block address cannot wrap round and pass; it
        // also keeps the comparison below inside the medium.
        ASSERT_LE(uint64_t{load} * 2048 + contents.size(), image.medium.bytes.size());
        EXPECT_EQ(memcmp(Block(image, load), contents.data(), contents.size()), 0);
    }
}

TEST_F(ElTorito, XaSectorsCarryTheirSubheaders) {
    IsoImage image(6);
    // 5000 bytes fill two blocks and part of a third. The two full ones are compared separately,
    // because a subheader lies between them.
    const std::string contents = MakeImage(5000);
    const std::string path = Write("boot.img", contents);
    Param param(0);
    ASSERT_EQ(image.iso.AddBootImage(nullptr, path.c_str(), param.bytes), kSuccess);
    ASSERT_EQ(Build(image), kSuccess);
    const uint8_t* record = image.Sector(17);
    // The submode byte, which the subheader holds twice, at 2 and 6. 0x89 is data (0x08) with end
    // of record (0x01) and end of file (0x80); the catalogue's 9 lacks the end of file bit.
    EXPECT_EQ(record[2], 0x89);
    EXPECT_EQ(record[6], 0x89);
    // Sector gives the raw sector, so the 8 bytes of the subheader are added to the field's offset
    // of 71.
    const uint32_t catalogue = Le32(record + 8 + 71);
    const uint8_t* sector = image.Sector(catalogue);
    const uint8_t expected[8] = {0, 0, 9, 0, 0, 0, 9, 0};
    EXPECT_EQ(memcmp(sector, expected, 8), 0);
    EXPECT_EQ(sector[8], 1);
    const uint32_t load = Le32(sector + 8 + 32 + 8);
    EXPECT_EQ(memcmp(image.Sector(load) + 8, contents.data(), 2048), 0);
    EXPECT_EQ(memcmp(image.Sector(load + 1) + 8, contents.data() + 2048, 2048), 0);
}

TEST_F(ElTorito, RefusedImagesLeaveTheVolumeAsItWas) {
    IsoImage image;
    const std::string first = MakeImage(2048 * 3);
    const std::string path = Write("first.img", first);
    // 12 is the image's size in 512-byte sectors: 3 * 2048 / 512.
    Param param(0, 0, 0, 12);
    ASSERT_EQ(image.iso.AddBootImage(nullptr, path.c_str(), param.bytes), kSuccess);
    IsoVolDescriptor* record = image.iso.BootRecord();
    ASSERT_NE(record, nullptr);

    struct Case {
        const char* what;
        std::string path;
        ResultCode result;
        uint32_t message;
    };
    const std::vector<Case> cases = {
        {"missing file", scratch_.File("none.img"), kFileNotFound, 1202},
        {"path too long", std::string(1100, 'p'), kBadParameter, 1025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCapture capture;
        // Media type and count differ from those of the first image, so the checks after the build
        // would reveal parameters taken over from a refused call.
        Param other(4, 0, 0, 1);
        EXPECT_EQ(image.iso.AddBootImage(nullptr, c.path.c_str(), other.bytes), c.result);
        EXPECT_EQ(capture.Count(c.message), 1u);
        // The first image stays.
        EXPECT_EQ(image.iso.BootRecord(), record);
    }
    ASSERT_EQ(Build(image), kSuccess);
    const uint32_t catalogue = Le32(Block(image, 17) + 71);
    const uint8_t* initial = Block(image, catalogue) + 32;
    EXPECT_EQ(initial[1], 0);
    EXPECT_EQ(Le16(initial + 6), 12);
    EXPECT_EQ(memcmp(Block(image, Le32(initial + 8)), first.data(), first.size()), 0);

    // A good second image replaces the first.
    const std::string second = MakeImage(2048, 0x06);
    const std::string secondPath = Write("second.img", second);
    // No system type is given, so the 0x06 expected below has to come from the partition entry of
    // the second image.
    Param hardDisk(4);
    ASSERT_EQ(image.iso.AddBootImage(nullptr, secondPath.c_str(), hardDisk.bytes), kSuccess);
    ASSERT_EQ(Build(image), kSuccess);
    // Follows the address in the boot record again, since the second build may place the catalogue
    // elsewhere.
    const uint8_t* replaced = Block(image, Le32(Block(image, 17) + 71)) + 32;
    EXPECT_EQ(replaced[1], 4);
    EXPECT_EQ(replaced[4], 0x06);
    EXPECT_EQ(memcmp(Block(image, Le32(replaced + 8)), second.data(), second.size()), 0);

    // Resetting the volume drops the boot image.
    image.iso.Reset();
    EXPECT_EQ(image.iso.BootRecord(), nullptr);
}

}  // namespace
