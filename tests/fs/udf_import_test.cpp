// The UDF importer on volumes the builder writes, of each revision: the tree
// comes back with its names, sizes and the bytes at the recorded sectors; and
// damaged volumes (descriptor pointers and allocation extents in loops,
// directories aliasing one File Entry, extents outside the disc) end with a
// result and a message within a second.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "fs/udf/udf_import.h"
#include "support/memory_import.h"
#include "support/message_capture.h"
#include "udf_fixture.h"

using namespace udftest;

namespace {

// Builds volumes in memory, imports them and compares the result with what was put in. For the
// damage tests, LayoutOf first locates the structures in the intact image, then a case changes a
// few bytes and computes the descriptor's tag again. That last step matters: with a stale checksum
// the importer could stop at the tag and not reach the check under test. ImportAll is the common
// path of the tests, from Create through GetRootInfo to the recursive Walk.
constexpr uint32_t kBlock = 2048;

using MemoryUdfImport = MemoryImport<UdfVolumeImport, std::vector<uint8_t>>;

std::u16string NameOf(const UdfObjectId& id) {
    char16_t text[256];
    uint8_t compression = 0;
    const uint32_t count = GetDChars(UdfCharSpec::Default(), id.raw, id.rawLength, text, 256, &compression);
    return std::u16string(text, count);
}

// What the importer reported for one object; bytes stays empty for directories, for empty files
// and for data that would lie outside the image.
struct Found {
    bool directory;
    uint32_t sector;
    uint64_t size;
    std::string bytes;
};

// Every object of the tree by path; the first failure of the walk in `result`.
ResultCode Walk(UdfVolumeImport* importer, const std::vector<uint8_t>& image, const mxObjectInfo& dir,
                UdfExtentList* extents, const std::u16string& prefix, std::map<std::u16string, Found>* out) {
    UdfDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(nullptr, &dir, extents, &reader);
    if (result != kSuccess)
        return result;
    UdfObjectId id;
    mxObjectInfo info;
    UdfExtentList found;
    // info and found are reused for each entry, so a subdirectory has to be walked before the next
    // ReadNext overwrites them.
    while ((result = reader->ReadNext(nullptr, &id, &info, &found)) == kSuccess) {
        const std::u16string path = prefix + NameOf(id);
        const bool directory = (info.Attributes & MXOBJ_DIRECTORY) != 0;
        Found entry{directory, info.StartSector, info.Size, ""};
        // The sector is widened to 64 bits before the multiplication, which could overflow in 32.
        // A range beyond the image is not read; the entry then keeps empty bytes and fails the
        // later content comparison.
        if (!directory && info.Size != 0 && uint64_t{info.StartSector} * kBlock + info.Size <= image.size())
            entry.bytes.assign(reinterpret_cast<const char*>(image.data()) + uint64_t{info.StartSector} * kBlock,
                               static_cast<size_t>(info.Size));
        (*out)[path] = entry;
        if (directory) {
            result = Walk(importer, image, info, &found, path + u"/", out);
            if (result != kSuccess)
                break;
        }
    }
    delete reader;
    // The end of a directory arrives as kNotFound and counts as success here; other codes go up
    // unchanged, which is how the damage tests see the first failure.
    return result == kNotFound ? kSuccess : result;
}

ResultCode ImportAll(UdfVolumeImport* importer, const std::vector<uint8_t>& image,
                     std::map<std::u16string, Found>* out) {
    ResultCode result = importer->Create(nullptr);
    if (result != kSuccess)
        return result;
    mxObjectInfo root;
    UdfExtentList extents;
    result = importer->GetRootInfo(&root, &extents);
    if (result != kSuccess)
        return result;
    return Walk(importer, image, root, &extents, u"", out);
}

struct RevisionCase {
    uint16_t revision;
    uint32_t flags;
    // The partition count the importer must report: 1 up to revision 0x0201, 2 from 0x0250 on.
    uint32_t maps;
};

const RevisionCase kRevisions[] = {
    {0x0102, 0, 1}, {0x0150, 0, 1}, {0x0201, 0, 1}, {0x0250, 0, 2}, {0x0250, 16, 2}, {0x0260, 0, 2},
};

TEST(UdfImport, ReadsTheTreeOfEachRevision) {
    for (const RevisionCase& c : kRevisions) {
        // std::hex stays in force for the whole message, so flags of 16 are shown as 10.
        SCOPED_TRACE(testing::Message() << std::hex << c.revision << " flags " << c.flags);
        ImageOptions options;
        options.revision = c.revision;
        options.flags = c.flags;
        UdfImage image(options);
        const std::vector<ExpectedEntry> expected = PopulateStandardTree(&image);
        ASSERT_EQ(image.Build(), kSuccess);
        MemoryUdfImport importer(image.Bytes());
        std::map<std::u16string, Found> found;
        ASSERT_EQ(ImportAll(&importer, image.Bytes(), &found), kSuccess);
        EXPECT_EQ(importer.PartitionCount(), c.maps);
        EXPECT_TRUE(importer.WrittenByThisLibrary());
        uint32_t revision = 0, mode = 0, flags = 0, third = 0;
        importer.CheckRevision(&revision, &mode, &flags, &third);
        EXPECT_EQ(revision, c.revision);
        EXPECT_EQ(mode, 1u);
        EXPECT_EQ(flags, c.flags);
        // Equal counts here and the lookup of each expected path below together rule out extra
        // objects as well as missing ones.
        ASSERT_EQ(found.size(), expected.size());
        for (const ExpectedEntry& entry : expected) {
            SCOPED_TRACE(Utf8(entry.path));
            ASSERT_EQ(found.count(entry.path), 1u);
            // The count check above has shown that the key exists, so operator[] does not insert
            // an empty entry.
            const Found& f = found[entry.path];
            EXPECT_EQ(f.directory, entry.directory);
            // Entries without data, such as directories, have no size or content to compare.
            if (entry.data == nullptr)
                continue;
            EXPECT_EQ(f.size, entry.data->content.size);
            // Contents of 100000 bytes or more are checked by size only.
            if (entry.data->content.size != 0 && entry.data->content.size < 100000) {
                EXPECT_EQ(f.bytes, entry.data->content.Bytes());
            }
            // An empty file occupies no block, so its start sector must be reported as 0.
            if (entry.data->content.size == 0) {
                EXPECT_EQ(f.sector, 0u);
            }
        }
    }
}

// ---- damaged volumes -----------------------------------------------------------------

uint8_t* BlockAt(std::vector<uint8_t>* image, uint32_t sector) {
    // size_t keeps the byte offset from overflowing 32 bits; the pointer holds only as long as the
    // vector is not resized.
    return image->data() + size_t{sector} * kBlock;
}

// Gives the descriptor at `sector` a new tag of `identifier` with its CRC over `length` bytes.
void Retag(std::vector<uint8_t>* image, uint32_t sector, uint16_t identifier, uint32_t length) {
    // The tag itself fills the first 16 bytes and is not part of the CRC, so a length of 512 gives
    // a crcLength of 496. The length must be at least 16, or the subtraction wraps. The location
    // has to be the sector the block really lies in, which is why a moved descriptor needs a new
    // tag.
    uint8_t* block = BlockAt(image, sector);
    TAG tag;
    tag.identifier = identifier;
    tag.version = 2;
    tag.location = sector;
    tag.crcLength = static_cast<uint16_t>(length - 16);
    tag.CalculateCrc(block, length);
    tag.Store(block);
}

struct Layout {
    uint32_t mainSequence;
    uint32_t partitionStart;
    uint32_t rootData;       // the sector of the root directory's data
    uint32_t rootSize;
};

// Takes the image while it is still intact, since it relies on UdfReader opening it. Without root
// extents the size stays 0 and RootFids returns an empty list. Only the first extent of the root
// directory is recorded.
Layout LayoutOf(const std::vector<uint8_t>& image) {
    UdfReader reader(image);
    std::string error;
    EXPECT_TRUE(reader.Open(&error)) << error;
    Layout layout{reader.mainSequence, reader.partitionStart, 0, 0};
    if (!reader.root.extents.empty()) {
        layout.rootData = reader.root.extents[0].first;
        layout.rootSize = reader.root.extents[0].second;
    }
    return layout;
}

// The File Identifier Descriptors of the root directory: offset in the image of each.
std::vector<size_t> RootFids(const std::vector<uint8_t>& image, const Layout& layout) {
    std::vector<size_t> fids;
    size_t at = size_t{layout.rootData} * kBlock;
    const size_t end = at + layout.rootSize;
    // 38 bytes is the fixed part of a File Identifier Descriptor; a shorter remainder cannot hold
    // another one.
    while (at + 38 <= end) {
        fids.push_back(at);
        const uint8_t* fid = image.data() + at;
        // Adds the implementation use (length at 36) and the name (length at 19), then rounds up
        // to a multiple of 4. The parent entry has no name: 38 becomes 40. With no implementation
        // use, readme.txt has 11 name bytes: 49 becomes 52.
        at += (38 + Le16(fid + 36) + fid[19] + 3) & ~size_t{3};
    }
    return fids;
}

size_t FidSize(const uint8_t* fid) {
    return (38 + Le16(fid + 36) + fid[19] + 3) & ~size_t{3};
}

// Keeps the tag's identifier and location by loading it first and renews only the CRC. The size
// comes from the descriptor's own length fields, so those must be changed before this call.
void RetagFid(std::vector<uint8_t>* image, size_t offset) {
    uint8_t* fid = image->data() + offset;
    TAG tag;
    tag.Load(fid);
    const size_t size = FidSize(fid);
    tag.crcLength = static_cast<uint16_t>(size - 16);
    tag.CalculateCrc(fid, static_cast<uint32_t>(size));
    tag.Store(fid);
}

// The FID of the root whose name is `name` (8-bit compressed names only).
size_t FindFid(const std::vector<uint8_t>& image, const Layout& layout, const std::string& name) {
    for (size_t at : RootFids(image, layout)) {
        const uint8_t* fid = image.data() + at;
        const uint8_t* id = fid + 38 + Le16(fid + 36);
        // The name length counts the leading compression byte, here 8 for 8-bit characters: the
        // name a is stored as two bytes. The parent entry has length 0 and cannot match.
        if (fid[19] == name.size() + 1 && id[0] == 8 && memcmp(id + 1, name.data(), name.size()) == 0)
            return at;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// The sector of the File Entry a root entry leads to (partition 0).
uint32_t FeOf(const std::vector<uint8_t>& image, const Layout& layout, size_t fid) {
    // The ICB address starts at 20 with a 4-byte length; the block number behind it counts from
    // the start of the partition.
    return layout.partitionStart + Le32(image.data() + fid + 20 + 4);
}

// The fixed part of a File Entry: an Extended File Entry's is longer.
uint32_t FeHeaderSize(const uint8_t* entry) {
    return Le16(entry) == UDF_TAG_EFE ? 216 : 176;
}

// The first allocation descriptor of a File Entry, behind its extended attributes.
uint8_t* FirstAd(uint8_t* entry) {
    const uint32_t header = FeHeaderSize(entry);
    // The length of the extended attributes sits 8 bytes before the end of the fixed part, at 168
    // in a File Entry and 208 in an extended one. The length of the allocation descriptors follows
    // 4 bytes later.
    return entry + header + Le32(entry + header - 8);
}

// The File Entry's tag again over its fixed part and both variable areas.
void RetagFe(std::vector<uint8_t>* image, uint32_t fe) {
    // Reads both area lengths from the entry, so it suits only damage that leaves those two fields
    // intact.
    const uint8_t* entry = BlockAt(image, fe);
    const uint32_t header = FeHeaderSize(entry);
    Retag(image, fe, Le16(entry), header + Le32(entry + header - 8) + Le32(entry + header - 4));
}

// One way to break a good volume, with the result code and message the import must end with. The
// damage function gets the image to change and the layout read before the change.
struct DamageCase {
    const char* what;
    std::function<void(std::vector<uint8_t>*, const Layout&)> damage;
    ResultCode result;
    const char* message;
};

const DamageCase kDamage[] = {
    {"a descriptor pointer to its own sequence",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         // The second block becomes a pointer back to the first.
         const uint32_t sector = layout.mainSequence + 1;
         uint8_t* block = BlockAt(image, sector);
         memset(block, 0, kBlock);
         // A pointer descriptor holds its sequence number at 16 and the next extent at 20 and 24,
         // as length and sector. Sending the reader back to the start of the same 16 sectors makes
         // it meet this pointer again and again unless it detects the loop.
         UdfPut32(block + 16, 1);
         UdfPut32(block + 20, 16 * kBlock);
         UdfPut32(block + 24, layout.mainSequence);
         Retag(image, sector, UDF_TAG_VDP, 512);
     },
     kBadStructure, "Loop of Volume Descriptor Pointers found in UDF volume"},
    {"an allocation extent descriptor that continues in itself",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const size_t fid = FindFid(*image, layout, "readme.txt");
         const uint32_t fe = FeOf(*image, layout, fid);
         // The file's first allocation descriptor continues the list in its data block.
         uint8_t* ad = FirstAd(BlockAt(image, fe));
         const uint32_t dataBlock = Le32(ad + 4);
         // The top two bits of the length give the extent type, and 3 means that more descriptors
         // follow at that address. The block number is left alone, so the list continues in the
         // file's former data block.
         UdfPut32(ad, (3u << 30) | kBlock);
         RetagFe(image, fe);
         uint8_t* aed = BlockAt(image, layout.partitionStart + dataBlock);
         memset(aed, 0, kBlock);
         // Eight bytes of descriptors follow the 24-byte header: one short descriptor, again of
         // type 3, that names its own block. That is also why the tag below covers 32 bytes.
         UdfPut32(aed + 20, 8);
         UdfPut32(aed + 24, (3u << 30) | kBlock);
         UdfPut32(aed + 28, dataBlock);
         Retag(image, layout.partitionStart + dataBlock, UDF_TAG_AED, 32);
     },
     kBadStructure, "Loop of Allocation Extent Descriptors found in UDF volume"},
    {"two directories aliasing one File Entry",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const size_t docs = FindFid(*image, layout, "Dokumente");
         const size_t a = FindFid(*image, layout, "a");
         // Copies the whole 16-byte ICB address, so both names lead to the same File Entry while
         // each keeps its own name and flags.
         memcpy(image->data() + a + 20, image->data() + docs + 20, 16);
         RetagFid(image, a);
     },
     kBadStructure, "Directory linked more than once found in UDF volume"},
    {"a directory leading back to the root",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const size_t a = FindFid(*image, layout, "a");
         // The parent entry (the first) leads to the root's File Entry.
         memcpy(image->data() + a + 20, image->data() + RootFids(*image, layout)[0] + 20, 16);
         // Unless the root itself counts as visited, the walk would descend through a without end.
         RetagFid(image, a);
     },
     kBadStructure, "Directory linked more than once found in UDF volume"},
    {"a file extent past the disc's end",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const size_t fid = FindFid(*image, layout, "readme.txt");
         const uint32_t fe = FeOf(*image, layout, fid);
         // Replaces only the block number, keeping the extent's length and type, so it is the
         // address that is out of range.
         UdfPut32(FirstAd(BlockAt(image, fe)) + 4, 0x7FFFFF00u);
         RetagFe(image, fe);
     },
     kBadStructure, "Illegal address found in File Entry of UDF volume"},
    {"an identifier descriptor past the end of its directory",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const std::vector<size_t> fids = RootFids(*image, layout);
         uint8_t* last = image->data() + fids.back();
         // The last descriptor ends where the directory data ends, so making it longer pushes its
         // CRC range beyond that data.
         UdfPut16(last + 36, 200);   // implementation use runs past the directory's data
         RetagFid(image, fids.back());
     },
     kBadStructure, "CRC failure in File Identifier Descriptor"},
    {"allocation descriptors longer than their File Entry",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         const size_t fid = FindFid(*image, layout, "readme.txt");
         const uint32_t fe = FeOf(*image, layout, fid);
         uint8_t* entry = BlockAt(image, fe);
         UdfPut32(entry + FeHeaderSize(entry) - 4, 0xFFFFFFF0u);
         // RetagFe would add up the broken length: without extended attributes, 176 + 0xFFFFFFF0
         // wraps to 160. A fixed 512 bytes gives a tag that still matches the block.
         Retag(image, fe, Le16(entry), 512);
     },
     kBadStructure, "Size of Allocation Descriptors in UDF volume is illegal"},
    {"a partition past the disc's end",
     [](std::vector<uint8_t>* image, const Layout& layout) {
         // The place of the Partition Descriptor within the sequence is not assumed, so all 16
         // sectors are searched.
         for (uint32_t s = layout.mainSequence; s < layout.mainSequence + 16; ++s) {
             uint8_t* block = BlockAt(image, s);
             if (Le16(block) == UDF_TAG_PD) {
                 // Offset 188 holds the partition's first sector; the new tag makes sure that this
                 // value, not the checksum, is what gets rejected.
                 UdfPut32(block + 188, 0xFFFFFF00u);
                 Retag(image, s, UDF_TAG_PD, 512);
             }
         }
     },
     kBadStructure, "Illegal Partition Descriptor found in UDF volume"},
};

TEST(UdfImport, DamagedVolumesEndWithResultAndMessage) {
    for (const DamageCase& c : kDamage) {
        SCOPED_TRACE(c.what);
        ImageOptions options;
        options.revision = 0x0201;
        UdfImage image(options);
        (void)PopulateStandardTree(&image);
        ASSERT_EQ(image.Build(), kSuccess);
        std::vector<uint8_t> bytes = image.Bytes();
        // LayoutOf runs as an argument and so sees the bytes before the damage is done.
        c.damage(&bytes, LayoutOf(bytes));
        MessageCapture capture;
        const auto begin = std::chrono::steady_clock::now();
        MemoryUdfImport importer(bytes);
        std::map<std::u16string, Found> found;
        EXPECT_EQ(ImportAll(&importer, bytes, &found), c.result);
        EXPECT_TRUE(capture.Contains(1025, c.message)) << "expected: " << c.message;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        // The limits on time and reads catch an import that does give the right message but goes
        // round a loop many times first.
        EXPECT_LT(importer.reads, 10000u);
    }
}

TEST(UdfImport, AnchorAt512WhenTheFirstIsMissing) {
    ImageOptions options;
    UdfImage image(options);
    (void)PopulateStandardTree(&image);
    ASSERT_EQ(image.Build(), kSuccess);
    std::vector<uint8_t> bytes = image.Bytes();
    // More than 513 sectors ensures that sector 512 lies fully inside the image.
    ASSERT_GT(bytes.size(), size_t{513} * kBlock);
    memcpy(BlockAt(&bytes, 512), BlockAt(&bytes, 256), kBlock);
    // The copied anchor still names sector 256 as its location, so it needs a new tag before it is
    // valid at 512.
    Retag(&bytes, 512, UDF_TAG_ANCHOR, 512);
    memset(BlockAt(&bytes, 256), 0, kBlock);
    MemoryUdfImport importer(bytes);
    std::map<std::u16string, Found> found;
    EXPECT_EQ(ImportAll(&importer, bytes, &found), kSuccess);
    EXPECT_EQ(found.count(u"readme.txt"), 1u);

    // With both places blank, the import must fail in Create, before a root is asked for.
    memset(BlockAt(&bytes, 512), 0, kBlock);
    MessageCapture capture;
    MemoryUdfImport none(bytes);
    EXPECT_EQ(none.Create(nullptr), kBadStructure);
    EXPECT_TRUE(capture.Contains(1025, "Anchor Volume Descriptor not found in UDF volume"));
}

}  // namespace
