// Boot images through the exports on a data volume: an image of any size keeps
// the UDF anchor at sector 256 and lies at the address its catalogue names; a
// replacement that fails keeps the image before it; a volume without ISO 9660
// and Joliet has no place for one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/result.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/volume_options.h"

namespace {

// Each byte is the low byte of i * seed + i / 2048. The product alone repeats every 256 bytes,
// which would make all 2048-byte sectors alike. The second term raises each sector by one over the
// sector before it, so an image found one sector off its place does not compare equal. Sectors
// repeat only after 256 of them, 512 KiB.
std::string Pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * seed + i / 2048) & 0xFF);
    return out;
}

// Gives an empty string when the range runs past the end of the file, never a shortened one, so a
// caller can tell a missing sector by its size.
std::string ReadAt(const std::string& image, uint64_t offset, size_t size) {
    const std::string all = ReadWholeFile(image);
    return offset + size <= all.size() ? all.substr(static_cast<size_t>(offset), size) : "";
}

// Needs four bytes from at onwards. The casts to uint8_t keep bytes of 0x80 and above from being
// sign-extended where char is signed, and the top byte is widened to uint32_t so that the shift by
// 24 cannot reach a sign bit.
uint32_t Le32(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Fields not set here stay zero, the load segment, system type and identification string among
// them; a test that needs these sets them afterwards.
mxBootImageParam Param(uint8_t media, uint16_t count) {
    mxBootImageParam param;
    memset(&param, 0, sizeof param);
    param.StructLength = sizeof param;
    param.Bootable = 1;
    param.MediaType = media;
    param.SectorCount = count;
    return param;
}

class BootImages : public ::testing::Test {
protected:
    // The caller owns the handle and ends it with MxVolDestroy. A failed creation is recorded but
    // still returns null, so callers assert on the handle before using it.
    MXVOLHANDLE Create(uint32_t fileSystems) {
        mxVolOptions o;
        memset(&o, 0, sizeof o);
        o.StructLength = MXVOLOPTIONS_SIZE;
        o.Format = MXVOL_DATA;
        o.Group.Data.FileSystems = fileSystems;
        o.Group.Data.VolumeSetSize = 1;
        o.Group.Data.VolumeSetSequence = 1;
        strcpy(o.Group.Data.VolumeId, "BOOT");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &o);
        EXPECT_NE(volume, nullptr);
        return volume;
    }
    // Writes the volume and gives the image's path.
    std::string Write(MXVOLHANDLE volume, const std::string& name) {
        // The volume stays open after the write, so a test can change it and write it again under
        // another name.
        mxImageOptions image = {sizeof image, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 99;
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(), &image)) << status;
        return path;
    }
    // The boot image the catalogue of the written image points at.
    std::string BootImageOf(const std::string& image, size_t size, uint8_t* media) {
        // Follows the El Torito chain: the boot record in sector 17 holds the catalogue's sector
        // at byte 71, and the catalogue names the image's sector. When a link is missing, the text
        // returned matches no expected contents and media is left as it was.
        const std::string record = ReadAt(image, 17 * 2048, 2048);
        if (record.size() != 2048 || record.compare(1, 5, "CD001") != 0 || record[0] != 0)
            return "(no boot record at 17)";
        const std::string entries = ReadAt(image, uint64_t{Le32(record, 71)} * 2048, 64);
        // The first 32 bytes are the validation entry, so the default entry starts at 32: its
        // media type is at 32 + 1 and its image address at 32 + 8.
        if (entries.size() != 64)
            return "(no catalogue)";
        *media = static_cast<uint8_t>(entries[33]);
        return ReadAt(image, uint64_t{Le32(entries, 40)} * 2048, size);
    }
    ScratchDir scratch_;
};

TEST_F(BootImages, AnyImageSizeKeepsTheAnchorAt256) {
    struct Case {
        const char* what;
        size_t size;
        uint8_t media;
    };
    // The floppy takes 720 sectors and the hard disk 2048, so neither fits in front of sector 256;
    // the small image is a single sector.
    const std::vector<Case> cases = {
        {"small", 2048, MXBOOT_NO_EMULATION},
        {"1.44 MB floppy", 1474560, MXBOOT_FLOPPY_1440K},
        {"4 MiB hard disk", 4u << 20, MXBOOT_HARD_DISK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string contents = Pattern(c.size, 13);
        ASSERT_TRUE(WriteWholeFile(scratch_.File("boot.img"), contents));
        MXVOLHANDLE volume = Create(MXFS_ALL);
        ASSERT_NE(volume, nullptr);
        mxBootImageParam param = Param(c.media, 1);
        uint32_t status = 99;
        ASSERT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, volume, scratch_.File("boot.img").c_str(), &param));
        const std::string image = Write(volume, "bridge.iso");
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
        // An Anchor Volume Descriptor Pointer (tag 2) at 256.
        EXPECT_EQ(ReadAt(image, 256 * 2048, 2), std::string("\x02\x00", 2));
        // A start value that is none of the media types under test, so a catalogue that was not
        // read shows here as well.
        uint8_t media = 0xFF;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(BootImageOf(image, contents.size(), &media) == contents);
        EXPECT_EQ(media, c.media);
    }
}

TEST_F(BootImages, AFailedReplacementKeepsTheFirstImage) {
    const std::string first = Pattern(4096, 7);
    ASSERT_TRUE(WriteWholeFile(scratch_.File("first.img"), first));
    MXVOLHANDLE volume = Create(MXFS_ISO9660 | MXFS_JOLIET);
    ASSERT_NE(volume, nullptr);
    mxBootImageParam param = Param(MXBOOT_NO_EMULATION, 4);
    uint32_t status = 99;
    ASSERT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, volume, scratch_.File("first.img").c_str(), &param));
    {
        MessageCapture capture;
        // The media type differs from the first image's, so parameters taken over before the file
        // is opened would show in the catalogue checked below.
        mxBootImageParam other = Param(MXBOOT_HARD_DISK, 1);
        EXPECT_FALSE(MxVolAddBootDefaultImage(nullptr, &status, volume, scratch_.File("missing.img").c_str(), &other));
        EXPECT_EQ(status, kFileNotFound);
        EXPECT_EQ(capture.Count(1202), 1u);
    }
    const std::string image = Write(volume, "kept.iso");
    uint8_t media = 0xFF;
    EXPECT_TRUE(BootImageOf(image, first.size(), &media) == first);
    EXPECT_EQ(media, MXBOOT_NO_EMULATION);

    // A good replacement takes the first one's place.
    const std::string second = Pattern(6000, 11);
    // 6000 bytes do not fill whole sectors; only the image's own bytes are compared, not what pads
    // the last one.
    ASSERT_TRUE(WriteWholeFile(scratch_.File("second.img"), second));
    mxBootImageParam hardDisk = Param(MXBOOT_HARD_DISK, 1);
    // The volume has already been written once; this also shows that it still accepts a change
    // afterwards.
    ASSERT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, volume, scratch_.File("second.img").c_str(), &hardDisk));
    const std::string replaced = Write(volume, "replaced.iso");
    EXPECT_TRUE(BootImageOf(replaced, second.size(), &media) == second);
    EXPECT_EQ(media, MXBOOT_HARD_DISK);
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
}

// A project file carries the boot image: its replay makes the same catalogue.
TEST_F(BootImages, AProjectFileReplaysTheBootImage) {
    const std::string contents = Pattern(10000, 5);
    ASSERT_TRUE(WriteWholeFile(scratch_.File("boot.img"), contents));
    mxVolOptions o = DataVolumeOptions("BOOT");
    uint32_t status = 99;
    MXVOLHANDLE logged = MxVolCreateFromOptions(nullptr, &status, &o, nullptr, 1);
    ASSERT_NE(logged, nullptr);
    mxBootImageParam param = Param(MXBOOT_HARD_DISK, 1);
    // Values other than the zeros Param leaves, so a field lost on the way through the project
    // file would differ in the catalogue.
    param.LoadSegment = 0x1234;
    param.SystemType = 0x83;
    memcpy(param.IdString, "REPLAYED", 8);
    ASSERT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, logged, scratch_.File("boot.img").c_str(), &param));
    const std::string original = Write(logged, "original.iso");
    const std::string project = scratch_.File("boot.prj");
    ASSERT_TRUE(MxVolSaveToFile(nullptr, &status, logged, project.c_str()));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, logged));

    // The logged volume is destroyed by now, so the replay cannot lean on its state.
    MXVOLHANDLE replayed = MxVolCreateFromFile(nullptr, &status, project.c_str(), nullptr, 0, nullptr);
    ASSERT_NE(replayed, nullptr) << status;
    const std::string again = Write(replayed, "replayed.iso");
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, replayed));
    uint8_t media = 0xFF;
    EXPECT_TRUE(BootImageOf(again, contents.size(), &media) == contents);
    EXPECT_EQ(media, MXBOOT_HARD_DISK);
    // The catalogue's entries match byte for byte.
    const uint32_t catalogue = Le32(ReadAt(original, 17 * 2048, 2048), 71);
    EXPECT_EQ(Le32(ReadAt(again, 17 * 2048, 2048), 71), catalogue);
    // 64 bytes take in the validation entry and the default entry, and so the load segment, which
    // has no check of its own.
    const std::string entries = ReadAt(again, uint64_t{catalogue} * 2048, 64);
    EXPECT_TRUE(entries == ReadAt(original, uint64_t{catalogue} * 2048, 64));
    // These two checks compare with the values set above, since both images could lose a field
    // alike and still match each other. The string lies in the validation entry, the system type
    // at 32 + 4.
    EXPECT_EQ(entries.substr(4, 8), "REPLAYED");
    EXPECT_EQ(static_cast<uint8_t>(entries[36]), 0x83);
}

TEST_F(BootImages, AVolumeWithoutIsoFileSetsRefusesThem) {
    // The file exists and is readable, so the refusal comes from the volume's file systems and not
    // from a missing image.
    ASSERT_TRUE(WriteWholeFile(scratch_.File("boot.img"), Pattern(2048, 3)));
    MXVOLHANDLE volume = Create(MXFS_UDF);
    ASSERT_NE(volume, nullptr);
    MessageCapture capture;
    mxBootImageParam param = Param(MXBOOT_NO_EMULATION, 4);
    uint32_t status = 99;
    EXPECT_FALSE(MxVolAddBootDefaultImage(nullptr, &status, volume, scratch_.File("boot.img").c_str(), &param));
    EXPECT_EQ(status, kBadStructure);
    EXPECT_TRUE(capture.Contains(1025, "No ISO 9660 or Joliet volume present"));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
}

}  // namespace
