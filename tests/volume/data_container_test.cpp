// Data containers: source descriptions in the store, sizes, compound parts,
// and one container serving several names.
#include <gtest/gtest.h>

#include <string>

#include "fs/udf/udf_directory.h"
#include "support/message_capture.h"
#include "volume/data_container.h"
#include "volume_fixture.h"

namespace {

// Checks how a data container describes its source, at two levels. Three tests work on containers
// directly: SetInfo() stores path, attributes, times and size as a record in the volume's store,
// GetInfo() reads it back, and AppendFile() extends a compound container. The last test goes
// through the volume and its directory entries, where one container serves two names and must live
// until the second is deleted. Every test starts on a fresh volume of type 14 with all file
// systems.
class DataContainerTest : public VolumeTest {
protected:
    void SetUp() override { Make(14, FS_ALL); }

    // The three times differ from each other, so a round trip that swapped two of them would be
    // noticed.
    static mxObjectInfo Info(uint64_t size) {
        mxObjectInfo info{};
        info.StructLength = sizeof info;
        info.Attributes = MXOBJ_READ_ONLY | MXOBJ_ARCHIVE;
        info.CreationTime = 111;
        info.LastAccessTime = 222;
        info.LastWriteTime = 333;
        info.Size = size;
        return info;
    }
};

TEST_F(DataContainerTest, SourceDescriptionRoundTrip) {
    DataContainer container(volume);
    const mxObjectInfo in = Info(12345);
    // The path has 20 characters, 21 bytes with its NUL, which round up to 24; with the fixed 32
    // bytes the record takes 56.
    ASSERT_EQ(container.SetInfo("/some/where/file.bin", &in), kSuccess);
    // The record: 32 bytes and the path with its NUL, rounded up to 4.
    EXPECT_EQ(container.recordLength, 32u + 24u);
    // The size is known from the description alone, while the Size that GetInfo() reports further
    // down is still 0.
    EXPECT_EQ(container.Size(), 12345u);

    char path[64];
    mxObjectInfo out{};
    ASSERT_EQ(container.GetInfo(path, sizeof path, &out), kSuccess);
    EXPECT_STREQ(path, "/some/where/file.bin");
    EXPECT_EQ(out.Attributes, in.Attributes);
    EXPECT_EQ(out.CreationTime, 111u);
    EXPECT_EQ(out.LastAccessTime, 222u);
    EXPECT_EQ(out.LastWriteTime, 333u);
    EXPECT_EQ(out.Size, 0u);   // not in a zone yet

    MessageCapture capture;
    // A container takes its description once; a second SetInfo() is refused even with valid
    // arguments.
    EXPECT_EQ(container.SetInfo("/again", &in), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Addressed container has already been initialised in DataContainer::SetInfo()"));
    // The path needs 21 bytes. When it does not fit, the buffer is left as an empty string, not a
    // shortened path.
    char small[8];
    EXPECT_EQ(container.GetInfo(small, sizeof small, nullptr), kNotAllowed);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(capture.Contains(1025, "Path name of source file is too long in DataContainer::GetInfo()"));
}

TEST_F(DataContainerTest, SizesAndNamesAreBounded) {
    MessageCapture capture;
    DataContainer big(volume);
    mxObjectInfo in = Info(uint64_t{1} << 40);
    EXPECT_EQ(big.SetInfo("/big", &in), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Source file is too big in DataContainer::SetInfo()"));
    // The refusal leaves the container without a record, which is why the same object can accept
    // the second SetInfo(). That one passes 2^40 - 1, the largest size allowed.
    EXPECT_EQ(big.record, kNoSourceRecord);
    in.Size = (uint64_t{1} << 40) - 1;
    EXPECT_EQ(big.SetInfo("/big", &in), kSuccess);

    DataContainer named(volume);
    const std::string longPath(kWorkBufferSize, 'p');
    // The size in the description is now within the limit, so only the name can cause this
    // refusal. It fills the whole work buffer and leaves no room for a NUL.
    EXPECT_EQ(named.SetInfo(longPath.c_str(), &in), kBadFileName);
    EXPECT_TRUE(capture.Contains(1025, "Name of source file is too long in DataContainer::SetInfo()"));

    DataContainer empty(volume);
    EXPECT_EQ(empty.GetInfo(nullptr, 0, nullptr), kInternalError);
}

TEST_F(DataContainerTest, CompoundPartsAddUp) {
    DataCompContainer container(volume);
    const mxObjectInfo in = Info(1000);
    ASSERT_EQ(container.SetInfo("/first", &in), kSuccess);
    HostFindData part{};
    part.sizeLow = 3000;
    ASSERT_EQ(container.AppendFile("/second", &part, kMaxZoneDataOffset), kSuccess);
    part.sizeLow = 5;
    ASSERT_EQ(container.AppendFile("/third", &part, kMaxZoneDataOffset), kSuccess);
    // 1000 from SetInfo() plus 3000 and 5 from the appended files. The first file counts towards
    // the size but not as a part, so there are two parts and FirstPart() is the second file.
    EXPECT_EQ(container.Size(), 4005u);
    ASSERT_EQ(container.PartCount(), 2u);
    char path[32];
    ASSERT_EQ(container.FirstPart()->GetPathName(path, sizeof path), kSuccess);
    EXPECT_STREQ(path, "/second");
    ASSERT_EQ(container.NextPart(container.FirstPart())->GetPathName(path, sizeof path), kSuccess);
    EXPECT_STREQ(path, "/third");

    MessageCapture capture;
    part.sizeHigh = 0x100;   // past 40 bits
    EXPECT_EQ(container.AppendFile("/huge", &part, kMaxZoneDataOffset), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "File is too big in DataCompContainer::AppendFile()"));
    part.sizeHigh = 0;
    part.sizeLow = 10;
    // The last argument caps the total: 4005 + 10 = 4015 is above 4010, although the file itself
    // is small. A refused append changes neither the size nor the number of parts.
    EXPECT_EQ(container.AppendFile("/over", &part, 4010), kBadParameter);
    EXPECT_EQ(container.Size(), 4005u);
    EXPECT_EQ(container.PartCount(), 2u);

    DataContainer plain(volume);
    // The part is still the small 10-byte one and the limit is the large one again, so the refusal
    // comes from the kind of container.
    EXPECT_EQ(plain.AppendFile("/x", &part, kMaxZoneDataOffset), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "File is not a compound file in DataContainer::AppendFile()"));
}

TEST_F(DataContainerTest, TwoNamesShareOneContainerAndFileEntry) {
    MakeFile("data.bin", "0123456789");
    ASSERT_EQ(AddFile("data.bin"), kSuccess);
    VolDirEntry* first = nullptr;
    ASSERT_EQ(volume->VolFsFindPath(nullptr, u"data.bin", FS_ALL, &first), kSuccess);
    DataContainer* container = first->container;
    ASSERT_NE(container, nullptr);

    // A second record under another name on the same data.
    VolFsObjectName names;
    ASSERT_EQ(volume->VolFsInitObjectName(nullptr, u"alias.bin", &names), kSuccess);
    VolDirEntry* root = volume->RootEntry();
    ASSERT_EQ(volume->VolFsMakeEntryIds(nullptr, &names, root, nullptr, FS_ALL, false), kSuccess);
    VolDirEntry* second = nullptr;
    ASSERT_EQ(volume->VolFsGetNewVolDirEntry(&second), kSuccess);
    // The container is attached before the entries are created, so the new name refers to the
    // existing data and both names end up with the same UDF File Entry.
    ASSERT_EQ(second->AttachContainer(container, nullptr), kSuccess);
    ASSERT_EQ(VolDirEntry::CreateEntries(nullptr, volume, &names, root, second, FS_ALL, false), kSuccess);

    EXPECT_EQ(container->RecordCount(), 2u);
    ASSERT_NE(container->icb, nullptr);
    EXPECT_EQ(first->udf->icb, second->udf->icb);
    EXPECT_EQ(container->icb->linkCount, 2u);
    EXPECT_EQ(SizeOf(u"\\alias.bin"), 10u);

    FsVolumeZone* zone = nullptr;
    ASSERT_EQ(volume->GetDataZone(&zone), kSuccess);
    // Counted with both names in place. Deleting the first name only lowers the record and link
    // counts from 2 to 1; deleting the last one removes two objects from the zone.
    const size_t objects = zone->DataCount();
    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\data.bin", OBJECT_KIND_FILE), kSuccess);
    EXPECT_EQ(zone->DataCount(), objects);   // the data stays for the other name
    EXPECT_EQ(container->RecordCount(), 1u);
    EXPECT_EQ(container->icb->linkCount, 1u);
    EXPECT_EQ(SizeOf(u"\\alias.bin"), 10u);
    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\alias.bin", OBJECT_KIND_FILE), kSuccess);
    EXPECT_EQ(zone->DataCount(), objects - 2);   // container and File Entry gone
}

}  // namespace
