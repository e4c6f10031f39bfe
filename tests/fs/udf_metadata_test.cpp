// The metadata partition of revisions 2.50 and 2.60: sections, their File
// Entries, the mirror, the partition map and the continuation of long lists.
#include <string>

#include "udf_fixture.h"

using namespace udftest;

namespace {

// Builds UDF images in memory through the fixture and checks where their metadata ends up, reading
// the finished bytes back with the tests' own reader or decoding the descriptors by hand. The
// options are fixed before the image is constructed, files are added next, and Build lays out and
// writes the volume. The last test goes further: after Build it moves the sections itself and
// writes the metadata File Entry again into a memory sink.
TEST(UdfMetaData, SmallVolumeHasTwoSectionsInOneExtent) {
    for (uint16_t revision : {0x0250, 0x0260}) {
        SCOPED_TRACE(revision);
        ImageOptions options;
        options.revision = revision;
        UdfImage image(options);
        for (int i = 0; i < 30; ++i)
            image.File(nullptr, u"file " + U16(std::to_string(i)), image.Data(100, i));
        ASSERT_EQ(image.Build(), kSuccess);
        UdfMetaDataPartition* partition = image.udf.metaData;
        ASSERT_NE(partition, nullptr);
        // 33 blocks of metadata: the zone is brought up to 64 blocks, sections of 32.
        uint32_t used = 0;
        for (UdfMetaDataSection* s = partition->fileSections.First(); s != nullptr;
             s = partition->fileSections.Next(s))
            used += s->Size() != 0 ? 1 : 0;
        EXPECT_EQ(used, 2u);
        EXPECT_EQ(partition->SizeInBlocks(), 64u);

        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        EXPECT_TRUE(reader.metadata);
        EXPECT_EQ(reader.maps, 2u);
        // The two sections lie next to each other, so one allocation descriptor covers both.
        EXPECT_EQ(reader.metadataAds, 1u);
        EXPECT_EQ(reader.metadataFlags, 0u);
        EXPECT_EQ(reader.minRead, revision);
        EXPECT_EQ(reader.Find(u"file 7")->extents.size(), 1u);
        EXPECT_EQ(reader.Contents(*reader.Find(u"file 7")), image.files[7]->content.Bytes());
        // Without a mirror, the mirror's File Entry describes the metadata file.
        const uint8_t* file = reader.Sector(reader.partitionStart + reader.metadataFile);
        const uint8_t* mirror = reader.Sector(reader.partitionStart + reader.metadataMirror);
        ASSERT_TRUE(file != nullptr && mirror != nullptr);
        // Byte 27 is the file type in the ICB tag, which starts at byte 16 behind the descriptor
        // tag.
        EXPECT_EQ(mirror[27], UDF_FILE_TYPE_METADATA_MIRROR);
        // With no extended attributes in between, the 8 bytes at 216 are the first allocation
        // descriptor: a length word and a block number. Equal bytes mean that both entries point
        // at the same extent.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file) + 216, 8),
                  std::string(reinterpret_cast<const char*>(mirror) + 216, 8));
        // The metadata File Entries are medium-aligned and as long as a unit of the medium.
        EXPECT_EQ((reader.partitionStart + reader.metadataFile) % 16, 0u);
        EXPECT_EQ(image.udf.metaData->file.GetRecLength(), 16u * 2048);
    }
}

TEST(UdfMetaData, MirrorDuplicatesTheMetadata) {
    ImageOptions options;
    options.revision = 0x0260;
    options.flags = UDF_OPTION_DUPLICATE_METADATA;
    UdfImage image(options);
    UdfDirectory* dir = image.Dir(nullptr, u"dir");
    image.File(dir, u"data", image.Data(70000, 1));
    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    EXPECT_EQ(reader.metadataFlags, 1u);
    EXPECT_NE(reader.metadataFile, reader.metadataMirror);
    // The mirror's start is decoded from its own File Entry: 216 fixed bytes, then extended
    // attributes whose length stands at 208, then the first descriptor, whose block number follows
    // a 4-byte length.
    const uint8_t* mirror = reader.Sector(reader.partitionStart + reader.metadataMirror);
    ASSERT_NE(mirror, nullptr);
    // Both files hold the same bytes in different places; the mirror follows the data.
    const uint32_t mirrorStart = Le32(mirror + 216 + Le32(mirror + 208) + 4);
    const uint32_t fileStart = reader.metadataExtents[0].first;
    EXPECT_NE(mirrorStart, fileStart);
    // GetSectorAddress counts from the start of the volume and mirrorStart from the start of the
    // partition, hence the subtraction.
    EXPECT_GT(mirrorStart, image.files[0]->GetSectorAddress() - reader.partitionStart);
    const uint32_t blocks = reader.metadataExtents[0].second;
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint8_t* a = reader.Sector(reader.partitionStart + fileStart + i);
        const uint8_t* b = reader.Sector(reader.partitionStart + mirrorStart + i);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), 2048), std::string(reinterpret_cast<const char*>(b), 2048))
            << "block " << i;
    }
}

TEST(UdfMetaData, ModeThreeAndOtherRevisionsHaveNone) {
    for (const auto& [revision, mode] : {std::pair<uint16_t, uint32_t>{0x0250, 3}, {0x0201, 1}}) {
        ImageOptions options;
        options.revision = revision;
        options.mode = mode;
        UdfImage image(options);
        // The choice is already made when the image is constructed, before a file is added.
        EXPECT_FALSE(image.udf.HasMetaData());
        image.File(nullptr, u"f", image.Data(10, 1));
        ASSERT_EQ(image.Build(), kSuccess);
        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        EXPECT_EQ(reader.maps, 1u);
    }
    // Leaving 2.60 takes the structures back into the main zone.
    ImageOptions options;
    options.revision = 0x0260;
    UdfImage image(options);
    image.File(nullptr, u"f", image.Data(10, 1));
    ASSERT_TRUE(image.udf.HasMetaData());
    ASSERT_EQ(image.udf.SetRevisionAndOptions(nullptr, 0x0201, 1, 0, 0), kSuccess);
    EXPECT_FALSE(image.udf.HasMetaData());
    // The switch must be complete before Build, which would otherwise place the File Set in a zone
    // that no longer belongs to the volume.
    EXPECT_EQ(image.udf.fileSet->Zone(), &image.zone);
    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    EXPECT_EQ(reader.Contents(*reader.Find(u"f")), image.files[0]->content.Bytes());
}

// A metadata file in more extents than its File Entry holds continues in
// Allocation Extent Descriptors.
TEST(UdfMetaData, LongExtentListsContinue) {
    ImageOptions options;
    options.revision = 0x0260;
    UdfImage image(options);
    image.File(nullptr, u"f", image.Data(10, 1));
    ASSERT_EQ(image.Build(), kSuccess);
    UdfMetaDataPartition* partition = image.udf.metaData;
    // Spread 300 sections of 32 blocks with gaps, so that none merge.
    const uint64_t base = partition->fileSections.First()->Offset();
    uint32_t index = 0;
    for (UdfMetaDataSection* s = partition->fileSections.First(); s != nullptr; s = partition->fileSections.Next(s)) {
        // Sections from index 300 on get size 0, so that they add no descriptor. The others fill
        // 32 of every 64 blocks: section 1 starts 131072 bytes after section 0, which ends after
        // 65536.
        s->SetSize(index < 300 ? 32 * 2048 : 0);
        s->SetOffset(base + uint64_t{index} * 64 * 2048);
        ++index;
    }
    MemorySink sink;
    image.medium.sink = &sink;
    image.medium.position = 0;
    // The write happens outside Build, so the volume is lent a medium and a record buffer. Both
    // pointers are cleared afterwards, as the buffer is freed and the sink is local.
    image.volume.medium = &image.medium;
    image.volume.recBuffer = AllocDioBuffer(kRecBufferSize);
    ASSERT_EQ(partition->file.CommandWriteFile(nullptr), kSuccess);
    FreeDioBuffer(image.volume.recBuffer);
    image.volume.recBuffer = nullptr;
    image.volume.medium = nullptr;

    ASSERT_EQ(sink.bytes.size(), partition->file.GetRecLength());
    const uint8_t* fe = sink.bytes.data();
    EXPECT_EQ(Le16(fe), UDF_TAG_EFE);
    const uint32_t here = partition->file.Location().location.block;
    std::vector<uint32_t> starts;
    const uint8_t* ads = fe + 216 + Le32(fe + 208);
    uint32_t length = Le32(fe + 212);
    // 300 descriptors of 8 bytes take 2400 bytes, more than a block of 2048 holds, so at least one
    // continuation is needed. The bound of 4 ends the loop even if the chain does not.
    for (int block = 0; block < 4; ++block) {
        bool next = false;
        for (uint32_t at = 0; at < length; at += 8) {
            const uint32_t word = Le32(ads + at);
            // The top two bits of the length word give the extent type. Type 3 points to more
            // descriptors, so 0xC0000800 is a continuation of 2048 bytes and ends the list in this
            // block.
            if ((word >> 30) == 3) {
                EXPECT_EQ(word & 0x3FFFFFFF, 2048u);
                EXPECT_EQ(Le32(ads + at + 4), here + block + 1);
                next = true;
                break;
            }
            EXPECT_EQ(word, 32u * 2048);
            starts.push_back(Le32(ads + at + 4));
        }
        if (!next)
            break;
        const uint8_t* aed = sink.bytes.data() + (block + 1) * 2048;
        EXPECT_EQ(Le16(aed), UDF_TAG_AED);
        EXPECT_EQ(Le32(aed + 12), here + block + 1);
        // The CRC length leaves out the 16-byte tag: 8 of the 24 header bytes remain, plus the
        // descriptors.
        EXPECT_EQ(Le16(aed + 10), 8u + Le32(aed + 20)) << "CRC over the descriptors from 2.01 on";
        ads = aed + 24;
        length = Le32(aed + 20);
    }
    ASSERT_EQ(starts.size(), 300u);
    // The step of 64 must also hold across a continuation, which shows that no section was dropped
    // or repeated there.
    for (uint32_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i], starts[i - 1] + 64);
}

}  // namespace
