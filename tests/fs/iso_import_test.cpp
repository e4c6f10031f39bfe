// The ISO 9660 and Joliet importer on small images the test lays out byte by
// byte: descriptor search, names, record checks, and damaged discs that must
// end with a result and a message, never a loop or a read outside the disc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fs/iso/iso_import.h"
#include "support/message_capture.h"

namespace {

constexpr uint32_t kBlock = 2048;

// An importer over an image in memory; reads past its end fail as a drive's would.
class MemoryIsoImport : public IsoVolumeImport {
public:
    // The image is held by reference and must outlive the importer. The disc size is taken once,
    // here, so an image has to be changed before its importer is made; a partial last block does
    // not count.
    MemoryIsoImport(const std::vector<uint8_t>& image, uint32_t start = 0, uint32_t blockSize = kBlock)
        : image_(image) {
        start_ = start;
        blockSize_ = blockSize;
        discSectors_ = static_cast<uint32_t>(image.size() / kBlock);
    }
    ResultCode ReadSectors(void*, uint32_t sector, void* buffer) override {
        // Failed reads are counted too, so that the tests' limits on reads also catch an importer
        // that retries without end.
        ++reads;
        // For sector 0xFFFFFFFF the sum wraps to 0 and the size check would pass, so that address
        // is refused by itself.
        if (uint64_t{sector + 1u} * kBlock > image_.size() || sector == 0xFFFFFFFFu)
            return kReadError;
        // Addresses count 2048-byte sectors whatever the block size is; a smaller block size only
        // shortens the copy.
        memcpy(buffer, image_.data() + uint64_t{sector} * kBlock, blockSize_ < kBlock ? blockSize_ : kBlock);
        return kSuccess;
    }
    uint32_t reads = 0;

private:
    const std::vector<uint8_t>& image_;
};

// Writes the number twice, low byte first and then high byte first: 0x01020304 becomes 04 03 02 01
// 01 02 03 04.
void Put32Both(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
        p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The 16-bit form of the same layout: 2048 becomes 00 08 08 00.
void Put16Both(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct Rec {
    // Written as it stands, so a version suffix or two-byte characters are up to the caller.
    std::string id;     // raw bytes of the identifier
    uint32_t extent;
    uint32_t size;
    uint8_t flags;
};

// A tiny image: descriptors from sector 16, directories and data where the test says.
struct TinyIso {
    explicit TinyIso(uint32_t sectors = 64) : bytes(size_t{sectors} * kBlock, 0) {}

    // Takes no account of the image's end, so the sector must exist. Resizing bytes invalidates
    // pointers obtained earlier.
    uint8_t* Sector(uint32_t s) { return bytes.data() + size_t{s} * kBlock; }

    static size_t PutRecord(uint8_t* at, const Rec& rec) {
        // Rounds up to an even length: the seven bytes of "A.TXT;1" make a 40-byte record, and the
        // one-byte "." makes 34. The length has to fit one byte, which limits identifiers to 221
        // bytes.
        const size_t length = (33 + rec.id.size() + 1) & ~size_t{1};
        memset(at, 0, length);
        at[0] = static_cast<uint8_t>(length);
        Put32Both(at + 2, rec.extent);
        Put32Both(at + 10, rec.size);
        const uint8_t date[7] = {120, 5, 17, 10, 30, 0, 0};   // 2020-05-17 10:30:00 UTC
        memcpy(at + 18, date, 7);
        at[25] = rec.flags;
        Put16Both(at + 28, 1);
        at[32] = static_cast<uint8_t>(rec.id.size());
        memcpy(at + 33, rec.id.data(), rec.id.size());
        return length;
    }

    // A descriptor of `type` (1 primary, 2 supplementary) at `sector` with its root.
    void Descriptor(uint32_t sector, uint8_t type, uint32_t rootExtent, uint32_t rootSize, uint8_t version = 1,
                    const char* escape = nullptr) {
        // Overwrites just the fields set below and leaves the rest of the sector alone, so a
        // sector used before keeps its other bytes.
        uint8_t* d = Sector(sector);
        d[0] = type;
        memcpy(d + 1, "CD001", 5);
        d[6] = version;
        // The volume size is that of the image at this moment; a later resize does not change it.
        Put32Both(d + 80, static_cast<uint32_t>(bytes.size() / kBlock));
        if (escape != nullptr)
            memcpy(d + 88, escape, 3);
        Put16Both(d + 120, 1);
        Put16Both(d + 124, 1);
        Put16Both(d + 128, kBlock);
        // The root's identifier is a single zero byte. It is built by count because a string made
        // from "\0" would be empty.
        PutRecord(d + 156, Rec{std::string(1, '\0'), rootExtent, rootSize, 2});
        d[881] = version;
    }

    void Terminator(uint32_t sector) {
        uint8_t* d = Sector(sector);
        d[0] = 255;
        memcpy(d + 1, "CD001", 5);
        d[6] = 1;
    }

    // A directory at `extent` with "." and "..", then `records`, each block filled in turn.
    void Directory(uint32_t extent, uint32_t parent, const std::vector<Rec>& records, uint32_t blocks = 1) {
        uint8_t* at = Sector(extent);
        // Clearing first lets a test replace a directory of the standard image without traces of
        // the old records.
        memset(at, 0, size_t{blocks} * kBlock);
        size_t used = PutRecord(at, Rec{std::string(1, '\0'), extent, blocks * kBlock, 2});
        // "." and ".." take 34 bytes each, so the first real record of a directory is at offset
        // 68. Several damage cases patch bytes by that offset.
        used += PutRecord(at + used, Rec{std::string(1, '\1'), parent, kBlock, 2});
        uint32_t block = 0;
        for (const Rec& rec : records) {
            const size_t length = (33 + rec.id.size() + 1) & ~size_t{1};
            // A record must not cross a block, so it moves to the next one and the zeros left
            // behind end this block. The caller has to pass enough blocks, as the count is not
            // checked here.
            if (used + length > kBlock) {
                ++block;
                used = 0;
            }
            used += PutRecord(Sector(extent + block) + used, rec);
        }
    }

    std::vector<uint8_t> bytes;
};

// Joliet names are stored as two bytes per character, high byte first, so "A" becomes 00 41. This
// works for ASCII input.
std::string Ucs2(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

std::string Utf8Of(const IsoObjectId& id) {
    std::string out;
    for (uint32_t i = 0; i < id.decodedLength; ++i)
        out.push_back(static_cast<char>(id.decoded[i]));
    return out;
}

struct Entry {
    std::string name;
    uint32_t extent;
    uint64_t size;
    bool directory;
};

// All entries of the directory, or the result that ended it early.
ResultCode ReadAll(IsoVolumeImport* importer, const mxObjectInfo& dir, std::vector<Entry>* out) {
    // Entries are appended, and those read before a failure stay in out. The normal end,
    // kNotFound, is turned into kSuccess.
    IsoDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(nullptr, &dir, &reader);
    if (result != kSuccess)
        return result;
    IsoObjectId id;
    mxObjectInfo info;
    while ((result = reader->ReadEntry(nullptr, &id, &info)) == kSuccess)
        out->push_back(Entry{Utf8Of(id), info.StartSector, info.Size, (info.Attributes & MXOBJ_DIRECTORY) != 0});
    delete reader;
    return result == kNotFound ? kSuccess : result;
}

// The primary tree of the standard image: files of several version forms and a folder.
TinyIso StandardImage() {
    TinyIso iso;
    // Sectors 16 to 18 hold the descriptors, 20 the primary root, 21 the folder SUB and 22 the
    // Joliet root. Tests and damage cases address these sectors by number.
    iso.Descriptor(16, 1, 20, kBlock);
    // The three escape bytes are what makes a supplementary descriptor a Joliet one.
    iso.Descriptor(17, 2, 22, kBlock, 1, "\x25\x2F\x40");
    iso.Terminator(18);
    iso.Directory(20, 20,
                  {{"A.TXT;1", 30, 5, 0}, {"B.TXT;", 31, 0, 0}, {"C.TXT;X1", 31, 0, 0}, {"SUB", 21, kBlock, 2}});
    iso.Directory(21, 20, {{"D.BIN;12", 32, 3000, 0}});
    // Points at the same sector 30 as A.TXT: both trees share one copy of the data.
    iso.Directory(22, 22, {{Ucs2("Long name.txt;1"), 30, 5, 0}});
    memcpy(iso.Sector(30), "hello", 5);
    return iso;
}

TEST(IsoImport, ReadsPrimaryAndJolietTrees) {
    TinyIso iso = StandardImage();
    MemoryIsoImport importer(iso.bytes);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    EXPECT_EQ(root.StartSector, 20u);
    EXPECT_EQ(root.Attributes, MXOBJ_RECORDED | MXOBJ_DIRECTORY);
    std::vector<Entry> entries;
    ASSERT_EQ(ReadAll(&importer, root, &entries), kSuccess);
    // "." and ".." are not handed out, or there would be six.
    ASSERT_EQ(entries.size(), 4u);
    // The version suffix goes only when it is a semicolon and digits.
    EXPECT_EQ(entries[0].name, "A.TXT");
    EXPECT_EQ(entries[0].extent, 30u);
    EXPECT_EQ(entries[0].size, 5u);
    // A semicolon with nothing behind it is dropped too.
    EXPECT_EQ(entries[1].name, "B.TXT");
    EXPECT_EQ(entries[2].name, "C.TXT;X1");
    EXPECT_EQ(entries[3].name, "SUB");
    EXPECT_TRUE(entries[3].directory);

    // Directory information filled in by hand is enough to open it: the attributes, the start
    // sector and the size.
    mxObjectInfo sub = {};
    sub.StructLength = sizeof sub;
    sub.Attributes = MXOBJ_DIRECTORY | MXOBJ_RECORDED;
    sub.StartSector = 21;
    sub.Size = kBlock;
    std::vector<Entry> inner;
    ASSERT_EQ(ReadAll(&importer, sub, &inner), kSuccess);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "D.BIN");
    EXPECT_EQ(inner[0].size, 3000u);

    MemoryIsoImport joliet(iso.bytes);
    ASSERT_EQ(joliet.Create(nullptr, ISO_FS_JOLIET), kSuccess);
    ASSERT_EQ(joliet.GetRootInfo(&root), kSuccess);
    EXPECT_EQ(root.StartSector, 22u);
    // ReadAll appends, so the primary tree's entries have to go first.
    entries.clear();
    ASSERT_EQ(ReadAll(&joliet, root, &entries), kSuccess);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Long name.txt");
    EXPECT_EQ(entries[0].extent, 30u);
}

// Directory records carry the date as UTC here: the file time of 2020-05-17 10:30.
TEST(IsoImport, TakesTheRecordDate) {
    TinyIso iso = StandardImage();
    MemoryIsoImport importer(iso.bytes);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    // Counted in 100-nanosecond steps since 1601: 1589711400 seconds since 1970 plus 11644473600
    // make 13234185000, times ten million.
    const uint64_t expected = 132341850000000000ull;
    EXPECT_EQ(root.LastWriteTime, expected);
    // A directory record has one date, which serves for both times.
    EXPECT_EQ(root.CreationTime, expected);
}

// Descriptors the importer does not read are passed over: a boot record, and
// a descriptor of a later edition (version 2) before the Joliet one.
TEST(IsoImport, PassesOverOtherDescriptors) {
    TinyIso iso = StandardImage();
    TinyIso other;
    other.bytes = iso.bytes;
    // Removes the three standard descriptors so that nothing of them shows through the new
    // sequence.
    memset(other.Sector(16), 0, 3 * kBlock);
    uint8_t* boot = other.Sector(16);
    boot[0] = 0;
    memcpy(boot + 1, "CD001", 5);
    boot[6] = 1;
    // Low byte of the catalogue address, which is stored low byte first from byte 71.
    boot[71] = 40;
    other.Descriptor(17, 1, 20, kBlock);
    // Its root is sector 20 and the Joliet root is 22, so the check of StartSector tells which
    // descriptor was taken.
    other.Descriptor(18, 2, 20, kBlock, 2);   // enhanced descriptor: version 2
    other.Descriptor(19, 2, 22, kBlock, 1, "\x25\x2F\x45");
    other.Terminator(20 + 20);                // never reached: the Joliet one comes first
    MemoryIsoImport importer(other.bytes);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_JOLIET), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    EXPECT_EQ(root.StartSector, 22u);
    // The boot record is noted on the way, although the search was for a Joliet descriptor.
    EXPECT_TRUE(importer.HasBootRecord());
    EXPECT_EQ(importer.BootCatalogSector(), 40u);
}

// A boot record behind both descriptors the imports stop at, a catalogue at
// 40 and a four-sector no-emulation image at 41.
TinyIso BootImage() {
    TinyIso iso = StandardImage();
    uint8_t* boot = iso.Sector(18);
    // Takes the place of the standard image's terminator. The zero type byte left by memset is
    // what marks a boot record.
    memset(boot, 0, kBlock);
    memcpy(boot + 1, "CD001", 5);
    boot[6] = 1;
    memcpy(boot + 7, "EL TORITO SPECIFICATION", 23);
    boot[71] = 40;
    iso.Terminator(19);
    // The check sum bytes stay zero here. SealValidation fills them in after a case has made its
    // change.
    uint8_t* validation = iso.Sector(40);
    validation[0] = 1;
    validation[1] = 0xEF;
    memcpy(validation + 4, "MADE HERE", 9);
    validation[30] = 0x55;
    validation[31] = 0xAA;
    // The default entry follows the 32-byte validation entry in the same sector.
    uint8_t* initial = validation + 32;
    initial[0] = 0x88;
    // Load segment 0x07C0, low byte first.
    initial[2] = 0xC0;
    initial[3] = 0x07;
    // The load size counts 512-byte sectors, so 4 of them fill one 2048-byte block.
    initial[6] = 4;
    initial[8] = 41;
    return iso;
}

// The check sum of the validation entry, so that a case changes one field only.
void SealValidation(TinyIso* iso) {
    uint8_t* validation = iso->Sector(40);
    // The old check sum must not count towards the new one.
    validation[28] = validation[29] = 0;
    uint32_t sum = 0;
    for (int i = 0; i < 32; i += 2)
        sum += validation[i] | validation[i + 1] << 8;
    // Makes the sixteen words add up to zero in 16 bits. For the unchanged boot image they sum to
    // 0x2BA91, so the check is 0x10000 - 0xBA91 = 0x456F, stored as 6F 45. The last mask turns
    // 0x10000 into 0 when the sum is already zero.
    const uint32_t check = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    validation[28] = static_cast<uint8_t>(check);
    validation[29] = static_cast<uint8_t>(check >> 8);
}

TEST(IsoImport, TheBootEntryIsCheckedBeforeItIsTrusted) {
    // Every case changes one thing in a 64-sector boot image. Setting byte 72 moves the catalogue
    // from 40 to 40 + 256 = 296, and an image at 64 is the first address past the end. An address
    // of 0xFFFFFFFF tests an end that would wrap around 32 bits.
    const struct {
        const char* what;
        void (*change)(TinyIso*);
        bool seal;
        ResultCode result;
        const char* message;
    } cases[] = {
        {"sound", [](TinyIso*) {}, true, kSuccess, nullptr},
        {"other boot system", [](TinyIso* iso) { iso->Sector(18)[7] = 'X'; }, true, kNotFound, nullptr},
        {"terminator first", [](TinyIso* iso) { iso->Terminator(18); }, true, kNotFound, nullptr},
        {"catalogue past the disc", [](TinyIso* iso) { iso->Sector(18)[72] = 1; }, true, kBadStructure,
         "Boot catalogue lies beyond the end of the disc"},
        {"check sum", [](TinyIso* iso) { iso->Sector(40)[4] ^= 1; }, false, kBadStructure,
         "Bad validation entry in boot catalogue"},
        {"key bytes", [](TinyIso* iso) { iso->Sector(40)[31] = 0; }, true, kBadStructure,
         "Bad validation entry in boot catalogue"},
        {"boot indicator", [](TinyIso* iso) { iso->Sector(40)[32] = 0x44; }, true, kBadStructure,
         "Bad default entry in boot catalogue"},
        {"media type", [](TinyIso* iso) { iso->Sector(40)[33] = 5; }, true, kBadStructure,
         "Bad default entry in boot catalogue"},
        {"image past the disc", [](TinyIso* iso) { iso->Sector(40)[32 + 8] = 64; }, true, kBadStructure,
         "Boot image lies beyond the end of the disc"},
        {"image at the last address", [](TinyIso* iso) { memset(iso->Sector(40) + 32 + 8, 0xFF, 4); }, true,
         kBadStructure, "Boot image lies beyond the end of the disc"},
        {"floppy larger than the disc", [](TinyIso* iso) { iso->Sector(40)[33] = 2; }, true, kBadStructure,
         "Boot image lies beyond the end of the disc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TinyIso iso = BootImage();
        c.change(&iso);
        // Sealing after the change keeps the check sum right, so the importer has to find the
        // changed field itself. The check sum case goes without it.
        if (c.seal)
            SealValidation(&iso);
        MemoryIsoImport importer(iso.bytes);
        // Create succeeds in all the cases: a bad boot catalogue does not keep the file system
        // from being read.
        ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
        // Starts after Create, so that a captured message comes from ReadBootEntry.
        MessageCapture capture;
        uint32_t block = 0;
        uint64_t size = 0;
        uint8_t param[52];
        EXPECT_EQ(importer.ReadBootEntry(nullptr, &block, &size, param), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message)) << "expected: " << c.message;
        }
        EXPECT_LE(importer.reads, 300u);
        if (c.result != kSuccess)
            continue;
        EXPECT_EQ(block, 41u);
        EXPECT_EQ(size, 4u * 512);
        // The parameters that make the same entries again.
        EXPECT_EQ(param[4], 1);
        // The parameters take over the fields of the catalogue: this is byte 1 of the validation
        // entry, followed further on by the load segment, the sector count and the identification
        // text.
        EXPECT_EQ(param[16], 0xEF);
        EXPECT_EQ(param[17], 0);
        EXPECT_EQ(param[20] | param[21] << 8, 0x07C0);
        EXPECT_EQ(param[22] | param[23] << 8, 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(param + 24), 9), "MADE HERE");
    }
}

TEST(IsoImport, SessionStartMovesTheDescriptorSearch) {
    TinyIso iso(200);
    // With the session at 100 the descriptors are expected at 116. Sector 16 stays zero, so a
    // search that ignored the start would fail.
    iso.Descriptor(100 + 16, 1, 120, kBlock);
    iso.Terminator(100 + 17);
    iso.Directory(120, 120, {{"OLD.TXT;1", 30, 1, 0}});
    MemoryIsoImport importer(iso.bytes, 100);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    std::vector<Entry> entries;
    ASSERT_EQ(ReadAll(&importer, root, &entries), kSuccess);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].extent, 30u);   // addresses are the disc's, not the session's
}

// Damaged discs: each ends with its result and message, and soon.
struct DamageCase {
    const char* what;
    uint32_t type;
    // Applied to a fresh standard image before the importer is made.
    void (*damage)(TinyIso* iso);
    ResultCode create;      // from Create
    // Has no effect where Create is expected to fail, as the tree is then not walked.
    ResultCode walk;        // from walking the whole tree after a good Create
    const char* message;
};

// Walks every directory depth first, the way the volume's import does.
ResultCode WalkTree(IsoVolumeImport* importer, const mxObjectInfo& dir, int depth) {
    // Keeps a failing test from endless recursion. No damage case expects kTooDeep, so the
    // importer itself must notice loops before this depth is reached.
    if (depth > 64)
        return kTooDeep;
    std::vector<Entry> entries;
    // The whole directory is read and its reader closed before the walk goes down into a child.
    ResultCode result = ReadAll(importer, dir, &entries);
    for (const Entry& entry : entries) {
        if (result != kSuccess)
            break;
        if (!entry.directory)
            continue;
        // Built from the entry's extent and size alone, the way ReadAll delivers them.
        mxObjectInfo child = {};
        child.StructLength = sizeof child;
        child.Attributes = MXOBJ_DIRECTORY | MXOBJ_RECORDED;
        child.StartSector = entry.extent;
        child.Size = entry.size;
        result = WalkTree(importer, child, depth + 1);
    }
    return result;
}

// Extents are held against the 64 sectors of the standard image: ten blocks from sector 60 would
// end at 70. Cases that fail in Create damage descriptors or the root record, the others the
// directories behind them.
const DamageCase kDamage[] = {
    {"a sector without a descriptor in the sequence", ISO_FS_PRIMARY,
     [](TinyIso* iso) { memset(iso->Sector(16), 0, kBlock); }, kBadStructure, kSuccess,
     "Bad descriptor found in Volume Descriptor Sequence in ISO volume"},
    {"no Joliet descriptor before the terminator", ISO_FS_JOLIET,
     [](TinyIso* iso) { iso->Sector(17)[88 + 2] = 0x41; }, kBadStructure, kSuccess,
     "Primary Volume Descriptor not found in ISO volume"},
    {"a sequence of primary descriptors without terminator", ISO_FS_JOLIET,
     [](TinyIso* iso) {
         // Fills sectors 16 to 399 with primary descriptors, so the search for a Joliet one meets
         // neither a match nor a terminator.
         iso->bytes.resize(size_t{400} * kBlock);
         for (uint32_t s = 16; s < 400; ++s)
             iso->Descriptor(s, 1, 20, kBlock);
     },
     kBadStructure, kSuccess, "Primary Volume Descriptor not found in ISO volume"},
    {"a logical block size other than the reader's", ISO_FS_PRIMARY,
     [](TinyIso* iso) { Put16Both(iso->Sector(16) + 128, 512); }, kBadStructure, kSuccess,
     "Illegal logical block size in ISO Primary Volume Descriptor"},
    {"a file structure version of 2 in the primary descriptor", ISO_FS_PRIMARY,
     [](TinyIso* iso) { iso->Sector(16)[881] = 2; }, kBadStructure, kSuccess,
     "Illegal file structure version in ISO Primary Volume Descriptor"},
    {"a root extent past the disc's end", ISO_FS_PRIMARY,
     [](TinyIso* iso) { Put32Both(iso->Sector(16) + 156 + 2, 0xFFFFFFF0u); }, kBadStructure, kSuccess,
     "Illegal address found in Directory Record in ISO volume"},
    {"a file extent past the disc's end", ISO_FS_PRIMARY,
     [](TinyIso* iso) { iso->Directory(20, 20, {{"BIG.BIN;1", 60, 10 * kBlock, 0}}); }, kSuccess, kBadStructure,
     "Illegal address found in Directory Record in ISO volume"},
    {"a file extent whose end wraps around 32 bits", ISO_FS_PRIMARY,
     [](TinyIso* iso) { iso->Directory(20, 20, {{"WRAP.BIN;1", 0xFFFFFFFFu, 0xFFFFFFFFu, 0}}); }, kSuccess,
     kBadStructure, "Illegal address found in Directory Record in ISO volume"},
    {"a directory record past the end of its extent", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         // Has to come before the sizes are patched, since it writes the "." record anew. The
         // record starts at 68 and ends at 108.
         iso->Directory(20, 20, {{"A.TXT;1", 30, 5, 0}});
         // The directory says 100 bytes: the second record's 40 bytes end past them.
         Put32Both(iso->Sector(16) + 156 + 10, 100);
         Put32Both(iso->Sector(20) + 10, 100);
     },
     kSuccess, kBadStructure, "Illegal directory record found in ISO volume"},
    {"a record longer than the rest of its block", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         iso->Directory(20, 20, {});
         // The record is put into the last 40 bytes, from 2008 on. Its length byte then claims 60,
         // which would end at 2068, beyond the block's 2048.
         uint8_t* last = iso->Sector(20) + kBlock - 40;
         TinyIso::PutRecord(last, Rec{"A.TXT;1", 30, 5, 0});
         last[0] = 60;
     },
     kSuccess, kBadStructure, "Illegal directory record found in ISO volume"},
    {"two directories aliasing one extent", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         // Both folders are sound by themselves; the fault shows when extent 21 is opened a second
         // time.
         iso->Directory(20, 20, {{"ONE", 21, kBlock, 2}, {"TWO", 21, kBlock, 2}});
         iso->Directory(21, 20, {{"X.TXT;1", 30, 5, 0}});
     },
     kSuccess, kBadStructure, "Directory linked more than once found in ISO volume"},
    {"a directory that contains its own parent", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         // The root leads to 21 and 21 leads back to 20, so a walk without a memory of visited
         // extents would go round.
         iso->Directory(20, 20, {{"DOWN", 21, kBlock, 2}});
         iso->Directory(21, 20, {{"UP", 20, kBlock, 2}});
     },
     kSuccess, kBadStructure, "Directory linked more than once found in ISO volume"},
    {"a multi-extent file", ISO_FS_PRIMARY,
     [](TinyIso* iso) { iso->Directory(20, 20, {{"PART.BIN;1", 30, 5, 0x80}}); }, kSuccess, kBadStructure,
     "Unsupported file flags found in Directory Record in ISO volume"},
    {"an extended attribute record", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         iso->Directory(20, 20, {{"EAR.BIN;1", 30, 5, 0}});
         // Byte 1 of the first record behind "." and "..", the length of its extended attribute
         // record.
         iso->Sector(20)[68 + 1] = 1;
     },
     kSuccess, kBadStructure, "Illegal attributes specified in Directory Record in ISO volume"},
    {"an identifier longer than its record", ISO_FS_PRIMARY,
     [](TinyIso* iso) {
         iso->Directory(20, 20, {{"A.TXT;1", 30, 5, 0}});
         // An identifier of 30 bytes would end at 33 + 30 = 63, but the record is 40 bytes long.
         iso->Sector(20)[68 + 32] = 30;
     },
     kSuccess, kBadStructure, "Illegal length specified for Directory Record in ISO volume"},
};

TEST(IsoImport, DamagedDiscsEndWithResultAndMessage) {
    for (const DamageCase& c : kDamage) {
        SCOPED_TRACE(c.what);
        TinyIso iso = StandardImage();
        c.damage(&iso);
        // Set up before Create, because some cases give their message there and others during the
        // walk.
        MessageCapture capture;
        const auto begin = std::chrono::steady_clock::now();
        MemoryIsoImport importer(iso.bytes);
        ResultCode result = importer.Create(nullptr, c.type);
        EXPECT_EQ(result, c.create);
        if (result == kSuccess) {
            mxObjectInfo root;
            ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
            EXPECT_EQ(WalkTree(&importer, root, 0), c.walk);
        }
        EXPECT_TRUE(capture.Contains(1025, c.message)) << "expected: " << c.message;
        // Time and number of reads are both limited, so a search or walk that goes on far too long
        // fails even if its result is right.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        EXPECT_LE(importer.reads, 1000u);
    }
}

TEST(IsoImport, ReadFailureInsideADirectoryGivesReadError) {
    TinyIso iso = StandardImage();
    // The root says two blocks; the second lies past the image, so its read fails.
    iso.bytes.resize(size_t{33} * kBlock);
    Put32Both(iso.Sector(16) + 156 + 2, 32);
    // Only the root record in the descriptor says two blocks, and it is the one GetRootInfo is
    // expected to pass on.
    Put32Both(iso.Sector(16) + 156 + 10, 2 * kBlock);
    iso.Directory(32, 32, {{"A.TXT;1", 30, 5, 0}});
    MemoryIsoImport importer(iso.bytes);
    importer.SetDiscSectors(0);   // unknown size: only the read can fail
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    std::vector<Entry> entries;
    EXPECT_EQ(ReadAll(&importer, root, &entries), kReadError);
    // The record of the good first block was delivered before the second block failed.
    EXPECT_EQ(entries.size(), 1u);
}

TEST(IsoImport, RefusesBadRequests) {
    TinyIso iso = StandardImage();
    MemoryIsoImport importer(iso.bytes);
    EXPECT_EQ(importer.Create(nullptr, 2), kBadParameter);
    mxObjectInfo root;
    // There is no root to give, because the Create before it was refused.
    EXPECT_EQ(importer.GetRootInfo(&root), kBadStructure);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    // The attributes stay zero, so this describes a file and cannot be opened as a directory.
    mxObjectInfo file = {};
    file.StructLength = sizeof file;
    file.StartSector = 30;
    file.Size = 5;
    IsoDirImport* reader = nullptr;
    MessageCapture capture;
    EXPECT_EQ(importer.OpenDirectory(nullptr, &file, &reader), kBadStructure);
    // The pointer stays null on failure, so there is no reader to delete.
    EXPECT_EQ(reader, nullptr);
    EXPECT_TRUE(capture.Contains(1005, "Bad information structure given in IsoDirImport::Create()"));
}

// Resetting the importer leaves an open reader detached, not dangling.
TEST(IsoImport, ResetDetachesOpenReaders) {
    TinyIso iso = StandardImage();
    MemoryIsoImport importer(iso.bytes);
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    mxObjectInfo root;
    ASSERT_EQ(importer.GetRootInfo(&root), kSuccess);
    IsoDirImport* reader = nullptr;
    ASSERT_EQ(importer.OpenDirectory(nullptr, &root, &reader), kSuccess);
    // Reset while the reader is still open: its next read has to end with an error instead of
    // reaching into state that is gone.
    importer.Reset();
    IsoObjectId id;
    mxObjectInfo info;
    EXPECT_EQ(reader->ReadEntry(nullptr, &id, &info), kInternalError);
    // The reader still belongs to the caller after the reset.
    delete reader;
    // After the reset the same directory may be opened again.
    ASSERT_EQ(importer.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
    // A second opening of one extent is otherwise reported as a directory linked more than once,
    // so this shows that the reset also forgets which directories were visited.
    ASSERT_EQ(importer.OpenDirectory(nullptr, &root, &reader), kSuccess);
    delete reader;
}

}  // namespace
