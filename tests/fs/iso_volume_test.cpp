// Volumes built from the ISO 9660 classes and written through the zone
// commands into memory: descriptors, path tables, directories and their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/iso/iso_volume.h"
#include "platform/fault.h"
#include "iso_fixture.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

using namespace isotest;

std::string Text(const uint8_t* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::vector<uint8_t> Bytes(const uint8_t* bytes, size_t length) {
    return std::vector<uint8_t>(bytes, bytes + length);
}

// The text must not be longer than length: the difference is unsigned, so a longer text would ask
// for a huge run of blanks. Padded("SYSTEM", 32) adds 26 blanks.
std::string Padded(const std::string& text, size_t length) {
    return text + std::string(length - text.size(), ' ');
}

// UCS-2 big-endian of an ASCII text, padded with 00 20 and a final 00 byte when odd.
std::vector<uint8_t> Ucs2Padded(const std::string& text, size_t length) {
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(c));
    }
    // A pair goes in only where both of its bytes fit. For "C.TXT" in 37 bytes the text takes 10,
    // thirteen pairs bring it to 36, and the byte left over gets the final 00.
    while (out.size() + 2 <= length) {
        out.push_back(0);
        out.push_back(0x20);
    }
    if (out.size() < length)
        out.push_back(0);
    return out;
}

// The expected seven bytes come from IsoTimeStamp itself, so the tests built on this check which
// time a record carries and not how the time is encoded.
std::vector<uint8_t> ShortDate(const FsTimeValue& value) {
    uint8_t form[7];
    IsoTimeStamp(value).StoreShort(form);
    return Bytes(form, 7);
}

std::vector<uint8_t> Id(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Every offset in this test follows from the order of the sectors: descriptors at 16 and 17, path
// tables at 18 and 19, the root at 20 and the file's data at 21. An extra object or a changed
// order shifts the numbers checked below.
TEST(IsoVolume, OneFileInTheRootLaysOutTheSmallestVolume) {
    IsoImage image;
    image.AddFile(image.Iso(), nullptr, u"a.txt", image.Data(std::string(100, 'a')));
    ASSERT_EQ(image.Build(), kSuccess);
    ASSERT_EQ(image.SectorCount(), 22u);   // 16 empty, PVD, terminator, L, M, root, file

    const uint8_t* pvd = image.Sector(16);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(Text(pvd + 1, 5), "CD001");
    EXPECT_EQ(pvd[6], 1);
    // The descriptor holds its numbers in both byte orders, little-endian first. The 32-bit volume
    // size therefore takes eight bytes, 80 to 87, and both halves must give 22.
    EXPECT_EQ(Le32(pvd + 80), 22u);
    EXPECT_EQ(Be32(pvd + 84), 22u);
    // The volume set size and the sequence number are 16-bit values in both byte orders; both are
    // 1 for a volume that stands alone.
    EXPECT_EQ(Bytes(pvd + 120, 8), (std::vector<uint8_t>{1, 0, 0, 1, 1, 0, 0, 1}));
    // 2048 is 0x0800, so the little-endian half reads 0, 8 and the big-endian half 8, 0.
    EXPECT_EQ(Bytes(pvd + 128, 4), (std::vector<uint8_t>{0, 8, 8, 0}));
    // The root is the one record of the path table: 8 fixed bytes, a one-byte identifier and a pad
    // byte make 10.
    EXPECT_EQ(Le32(pvd + 132), 10u);
    EXPECT_EQ(Be32(pvd + 136), 10u);
    // The L table's place is stored little-endian and the M table's, at 148, big-endian. The zero
    // between them says that there is no optional second L table.
    EXPECT_EQ(Le32(pvd + 140), 18u);
    EXPECT_EQ(Le32(pvd + 144), 0u);
    EXPECT_EQ(Be32(pvd + 148), 19u);
    // The root's directory record is embedded at 156: 33 fixed bytes and a one-byte identifier
    // make 34. Offsets 158 to 189 below lie inside that record, so 181 is its flags byte (25) and
    // 188 its identifier length (32).
    EXPECT_EQ(pvd[156], 34);
    EXPECT_EQ(Le32(pvd + 158), 20u);
    EXPECT_EQ(Le32(pvd + 166), 2048u);
    EXPECT_EQ(pvd[181], 2);
    EXPECT_EQ(pvd[188], 1);
    EXPECT_EQ(pvd[189], 0);
    EXPECT_EQ(Text(pvd + 8, 32), std::string(32, ' '));
    EXPECT_EQ(Text(pvd + 190, 128), std::string(128, ' '));
    EXPECT_EQ(pvd[881], 1);
    // A zone with XA sectors puts its CD-XA001 mark at this offset, as the XA test below checks;
    // in a plain zone the bytes stay zero.
    EXPECT_EQ(Bytes(pvd + 1024, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(Bytes(pvd + 2047, 1), std::vector<uint8_t>{0});

    const uint8_t* terminator = image.Sector(17);
    EXPECT_EQ(terminator[0], 255);
    EXPECT_EQ(Text(terminator + 1, 5), "CD001");

    // Identifier length 1, no extended attributes, extent 20, parent 1, identifier 0 and a pad
    // byte make the ten bytes of the record. The last two zeros checked here already belong to the
    // empty rest of the sector.
    EXPECT_EQ(Bytes(image.Sector(18), 12), (std::vector<uint8_t>{1, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    // The same record with extent and parent in big-endian order; the byte-sized parts do not
    // change.
    EXPECT_EQ(Bytes(image.Sector(19), 12), (std::vector<uint8_t>{1, 0, 0, 0, 0, 20, 0, 1, 0, 0, 0, 0}));

    IsoReader reader(image.medium.bytes, 2048);
    const std::vector<ReadRecord> root = reader.Directory(20, 2048);
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].id, std::vector<uint8_t>{0});
    EXPECT_EQ(root[0].extent, 20u);
    EXPECT_EQ(root[1].id, std::vector<uint8_t>{1});
    EXPECT_EQ(root[1].extent, 20u);
    EXPECT_EQ(root[2].id, Id("a.txt;1"));
    // 33 fixed bytes and the 7 characters of "a.txt;1" make 40; an identifier of odd length needs
    // no pad byte.
    EXPECT_EQ(root[2].length, 40u);
    EXPECT_EQ(root[2].extent, 21u);
    EXPECT_EQ(root[2].size, 100u);
    EXPECT_EQ(root[2].flags, 0);
    // Without a record of the volume's tree a file takes the file set's time.
    EXPECT_EQ(Bytes(root[2].date, 7), ShortDate(image.Iso()->fileTime));
    EXPECT_EQ(Bytes(image.Sector(21), 100), std::vector<uint8_t>(100, 'a'));
}

// The same image goes out twice, once through the engine into a file and once through the zone
// commands into memory, and the two results must agree byte for byte. This guards against the two
// ways of writing drifting apart.
TEST(IsoVolume, TheEngineRecordsTheImageFileAsTheZoneLaysItOut) {
    IsoImage image(1, true);
    IsoDirectory* isoDir = image.AddDir(image.Iso(), nullptr, u"docs");
    IsoDirectory* jolietDir = image.AddDir(image.Joliet(), nullptr, u"docs");
    for (int i = 0; i < 5; ++i) {
        // The sizes 1, 1001, 2001, 3001 and 4001 give files of one and of two sectors, with the
        // end of the data at different places in the last sector.
        TestFileData* data = image.Data(std::string(1000 * i + 1, static_cast<char>('0' + i)));
        const std::u16string name = u"file " + U16(std::to_string(i)) + u".txt";
        image.AddFile(image.Iso(), isoDir, name, data);
        // Both trees point to the same data object, so the file's bytes belong to the zone once
        // while two directories refer to them.
        image.AddFile(image.Joliet(), jolietDir, name, data);
    }
    ScratchDir scratch;
    const std::string path = scratch.File("engine.iso");
    ASSERT_EQ(image.Record(path), kSuccess);
    ASSERT_EQ(image.Build(), kSuccess);
    const std::string recorded = ReadWholeFile(path);
    ASSERT_EQ(recorded.size(), image.medium.bytes.size());
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print two whole images.
    EXPECT_TRUE(recorded == std::string(image.medium.bytes.begin(), image.medium.bytes.end()));
    EXPECT_EQ(Le32(image.Sector(16) + 80), image.SectorCount());
    // With the Joliet file set present, its descriptor of type 2 stands at sector 17, where the
    // smallest volume has its terminator.
    EXPECT_EQ(image.Sector(17)[0], 2);
}

TEST(IsoVolume, IdentifierPaddingFollowsEcma119) {
    // The identifier field is followed by a pad byte exactly when its length is even.
    IsoImage image;
    // Without the version flag the names lose ";1" but keep their dot, which gives identifiers of
    // 3, 4 and 5 characters and so both parities.
    image.Iso()->rules.nameFlags &= ~uint32_t{ISO_NAME_VERSION};
    for (const char16_t* name : {u"ab", u"abc", u"abcd"})
        image.AddFile(image.Iso(), nullptr, name, image.Data(std::string("x")));
    image.AddDir(image.Iso(), nullptr, u"dd");
    image.AddDir(image.Iso(), nullptr, u"ddd");
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const std::vector<ReadRecord> root = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(root.size(), 7u);
    std::vector<std::pair<std::string, uint32_t>> lengths;
    for (size_t i = 2; i < root.size(); ++i)
        lengths.emplace_back(Text(root[i].id.data(), root[i].id.size()), root[i].length);
    // "ab." is 33 + 3 = 36 and needs no pad; "abc." is 33 + 4 + 1 = 38, the same as "abcd." with
    // 33 + 5. Directories get no dot, so "dd" is padded to 36 and "ddd" reaches 36 without a pad.
    EXPECT_EQ(lengths, (std::vector<std::pair<std::string, uint32_t>>{
                           {"ab.", 36}, {"abc.", 38}, {"abcd.", 38}, {"dd", 36}, {"ddd", 36}}));
}

// Directories DIR000 to DIR199 under the root: a path table of 2800 bytes.
void AddManyDirectories(IsoImage& image, int count) {
    char name[16];
    for (int i = 0; i < count; ++i) {
        // Three digits keep each name at six characters for counts up to 1000, so each path table
        // record is 8 + 6 = 14 bytes, and they make the order of creation the sorted order. The
        // offsets in the tests that call this depend on both.
        snprintf(name, sizeof name, "DIR%03d", i);
        image.AddDir(image.Iso(), nullptr, U16(name));
    }
}

TEST(IsoVolume, PathTablesSpanSectorsAndAgreeWithTheDirectories) {
    IsoImage image;
    AddManyDirectories(image, 200);
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const uint32_t size = Le32(pvd + 132);
    // The root's record takes 10 bytes and each directory 14, which makes 2810: more than one
    // sector of 2048 and less than two.
    EXPECT_EQ(size, 10u + 200u * 14u);
    const uint32_t locationL = Le32(pvd + 140);
    const uint32_t locationM = Be32(pvd + 148);
    EXPECT_EQ(locationM, locationL + 2);   // each table takes two sectors
    // The record of DIR145 begins at 2040 in the first sector and ends in the second.
    const uint8_t* first = reader.Block(locationL);
    // 10 + 145 * 14 = 2040. The record's first byte is its identifier length; the extent follows
    // at 2042 and the parent number at 2046, so the fixed part ends exactly with the sector and
    // the identifier opens the next one. Path table records, unlike directory records, may cross a
    // sector boundary.
    EXPECT_EQ(first[2040], 6);
    EXPECT_EQ(Bytes(first + 2046, 2), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(Text(reader.Block(locationL + 1), 6), "DIR145");
    // The same records are read from both tables, the last argument choosing the byte order, so
    // that the loop below can compare them one by one.
    const std::vector<ReadPathRecord> l = reader.PathTable(locationL, size, false);
    const std::vector<ReadPathRecord> m = reader.PathTable(locationM, size, true);
    ASSERT_EQ(l.size(), 201u);
    ASSERT_EQ(m.size(), 201u);
    const std::vector<ReadRecord> root = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(root.size(), 202u);
    for (size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l[i].id, m[i].id);
        EXPECT_EQ(l[i].extent, m[i].extent);
        // All directories lie directly under the root, which has number 1 and is its own parent.
        EXPECT_EQ(l[i].parent, 1u);
        // Entry 0 of the table is the root and matches "."; from there on the directory is one
        // place ahead because it also holds "..". DIR000 is l[1] and root[2].
        const ReadRecord& record = i == 0 ? root[0] : root[i + 1];
        EXPECT_EQ(l[i].extent, record.extent);
        if (i != 0) {
            EXPECT_EQ(l[i].id, record.id);
        }
    }
    EXPECT_EQ(l[146].id, Id("DIR145"));
}

// The same tree is built in both file sets and read back from the bytes alone. A queue that starts
// at the root record predicts the path table entry by entry while the order of each directory's
// records is checked on the way.
TEST(IsoVolume, RecordsAndPathTablesStandInEcma119Order) {
    IsoImage image(1, true);
    // Names that order differently byte by byte and by the padded compare.
    const std::vector<std::u16string> names = {u"B",     u"A.B",   u"A",     u"A!",  u"AB",    u"A-B",
                                               u"Z.TXT", u"Z.A",   u"Z",     u"A_",  u"ABC.D", u"ABC",
                                               u"a",     u"b.txt", u"A!.Z",  u"0",   u"9.9",   u"A#"};
    std::vector<IsoDirectory*> isoDirs{image.Iso()->Root()};
    std::vector<IsoDirectory*> jolietDirs{image.Joliet()->Root()};
    // Names 0, 6 and 12 of the list also become directories on the first two levels, so the tree
    // has 1 + 3 + 9 directories; those of the third level hold files only.
    for (int level = 0; level < 3; ++level) {
        std::vector<IsoDirectory*> nextIso, nextJoliet;
        for (size_t d = 0; d < isoDirs.size(); ++d) {
            for (size_t i = 0; i < names.size(); ++i) {
                TestFileData* data = image.Data(std::string(1, static_cast<char>('a' + i)));
                image.AddFile(image.Iso(), isoDirs[d], names[i] + u".f", data);
                image.AddFile(image.Joliet(), jolietDirs[d], names[i] + u".f", data);
                if (i % 6 == 0 && level < 2) {
                    // Both lists grow in the same step, so index d names the same directory in
                    // either tree on the next level.
                    nextIso.push_back(image.AddDir(image.Iso(), isoDirs[d], names[i]));
                    nextJoliet.push_back(image.AddDir(image.Joliet(), jolietDirs[d], names[i]));
                }
            }
        }
        if (level < 2) {
            isoDirs = nextIso;
            jolietDirs = nextJoliet;
        }
    }
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(type);
        const bool ucs2 = type == 2;
        // The comparison pads the shorter name, with a blank in the ISO 9660 tree and with zero
        // bytes in the Joliet tree. The pad decides how "A" and "A!" compare, which is why the
        // names differ in such short tails.
        const uint8_t pad = ucs2 ? 0x00 : 0x20;
        const uint8_t* d = reader.Descriptor(type);
        ASSERT_NE(d, nullptr);
        const std::vector<ReadPathRecord> table = reader.PathTable(Le32(d + 140), Le32(d + 132), false);
        ASSERT_EQ(table.size(), 1u + 3u + 9u);
        // Walk the tree breadth first as the path table must list it.
        struct Dir {
            uint32_t extent, size, number, parent;
            std::vector<uint8_t> id;
        };
        // The root starts the queue with number 1 and itself as parent, as in the table. Its
        // extent and size come from the record inside the descriptor.
        std::vector<Dir> queue{{Le32(d + 158), Le32(d + 166), 1, 1, {0}}};
        for (size_t q = 0; q < queue.size(); ++q) {
            // A copy, since the push_back below can move the queue's storage and would leave a
            // reference dangling.
            const Dir dir = queue[q];
            // Stops the test before table[q] is read past its end when the directories hold more
            // subdirectories than the table lists.
            ASSERT_LT(q, table.size());
            EXPECT_EQ(table[q].extent, dir.extent);
            EXPECT_EQ(table[q].parent, dir.parent);
            EXPECT_EQ(table[q].id, dir.id);
            const std::vector<ReadRecord> records = reader.Directory(dir.extent, dir.size);
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[0].extent, dir.extent);
            // ".." must point to the parent's extent, and the root's to the root itself. Directory
            // numbers start at 1 and queue positions at 0, hence the minus one.
            EXPECT_EQ(records[1].extent, q == 0 ? dir.extent : queue[dir.parent - 1].extent);
            // Starts at 3 so that the first pair compared is records 2 and 3; "." and ".." lead
            // the directory and take no part in the sorting. A result of zero fails as well, so
            // duplicates are caught.
            for (size_t i = 3; i < records.size(); ++i)
                EXPECT_LT(EcmaCompare(records[i - 1].id, records[i].id, pad, ucs2), 0)
                    << Text(records[i - 1].id.data(), records[i - 1].id.size()) << " before "
                    << Text(records[i].id.data(), records[i].id.size());
            for (size_t i = 2; i < records.size(); ++i) {
                // Bit 2 marks a directory. Its number is its coming place in the queue counted
                // from 1, and because children are appended in record order, the queue runs
                // through the tree level by level just as the path table does.
                if ((records[i].flags & 2) != 0)
                    queue.push_back({records[i].extent, records[i].size, static_cast<uint32_t>(queue.size() + 1),
                                     dir.number, records[i].id});
            }
        }
        // The checks inside the loop cover each directory that was found; equal counts show that
        // the table lists no further ones.
        EXPECT_EQ(queue.size(), table.size());
    }
}

TEST(IsoVolume, ARecordThatDoesNotFitStartsTheNextUnit) {
    IsoImage image;
    // These rules replace the defaults so that the 28-character names below can stand uncut; the
    // record lengths checked further down rest on that.
    image.Iso()->ApplyIso9660Rules(mxIso9660Rules{48, 1, 0, 0, 0, MXISO_UNIQUE_NAMES, 0, 0, 0, 0, 0, 0});
    // Records of 28-character names with "." and ";1" are 64 bytes: 30 fit behind
    // "." and ".." (68 bytes), and 60 bytes of the unit stay empty.
    TestFileData* data = image.Data(std::string("x"));
    char name[40];
    for (int i = 0; i < 40; ++i) {
        // "F" and 27 digits make 28 characters, and the dot and ";1" bring the identifier to 31.
        // That is odd, so the record is 33 + 31 = 64 bytes with no pad.
        snprintf(name, sizeof name, "F%027d", i);
        image.AddFile(image.Iso(), nullptr, U16(name), data);
    }
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    // Thirty files fill the first unit and ten go to the second. The directory's size counts whole
    // units, with the gap at the end of the first one included.
    EXPECT_EQ(Le32(pvd + 166), 4096u);
    const std::vector<ReadRecord> records = reader.Directory(Le32(pvd + 158), 4096);
    ASSERT_EQ(records.size(), 42u);
    const uint32_t start = Le32(pvd + 158) * 2048;
    EXPECT_EQ(records[31].length, 64u);
    // Record 31 is the thirtieth file: it begins at 1924 and ends at 1988, the last one that fits
    // into the first unit.
    EXPECT_EQ(records[31].offset - start, 68u + 29 * 64);
    EXPECT_EQ(records[32].offset - start, 2048u);   // 1988 + 64 would cross the unit
}

TEST(IsoVolume, FilesOfKindThreeWithoutDataHaveNoRecord) {
    IsoImage image;
    IsoDirEntry* empty = image.AddFile(image.Iso(), nullptr, u"empty.dat", image.Data(std::string()));
    IsoDirEntry* full = image.AddFile(image.Iso(), nullptr, u"full.dat", image.Data(std::string("data")));
    IsoDirEntry* plain = image.AddFile(image.Iso(), nullptr, u"plain.dat", image.Data(std::string()));
    // The kind is set before the layout, which decides from the kind and the amount of data
    // whether an entry gets a record. Of the two optional files the empty one drops out, while
    // plain.dat shows that an empty file of the default kind stays, with size 0.
    empty->SetKind(ISO_ENTRY_OPTIONAL);
    full->SetKind(ISO_ENTRY_OPTIONAL);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const std::vector<ReadRecord> records = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].id, Id("full.dat;1"));
    EXPECT_EQ(records[3].id, Id("plain.dat;1"));
    EXPECT_EQ(records[3].size, 0u);
}

// Sectors of 2336 bytes hold an 8-byte subheader, 2048 bytes of user data and a tail. Sizes and
// record offsets go on counting user data, so the checks add 8 wherever they look into a raw
// sector.
TEST(IsoVolume, XaZonesCarrySubheadersAndSystemUse) {
    IsoImage image(6, false);
    AddManyDirectories(image, 200);
    IsoDirEntry* form1 = image.AddFile(image.Iso(), nullptr, u"form1.dat", image.Data(std::string(3000, '1')));
    IsoDirEntry* form2 = image.AddFile(image.Iso(), nullptr, u"form2.dat", image.Data(std::string(10, '2')));
    IsoDirEntry* audio = image.AddFile(image.Iso(), nullptr, u"track.cda", image.Data(std::string(10, '3')));
    // The file number appears as byte 8 of the record's system use field, and the two kinds set
    // below change the attribute byte at index 4.
    form1->SetXaFileNumber(7);
    form2->SetKind(ISO_ENTRY_FORM2);
    audio->SetKind(ISO_ENTRY_CDDA);
    ASSERT_EQ(image.Build(), kSuccess);
    // The subheader is four bytes stored twice. The last sector of a structure has 0x89 where
    // those before it have 0x08; the difference is the pair of end bits 0x81.
    const std::vector<uint8_t> last = {0, 0, 0x89, 0, 0, 0, 0x89, 0};
    const std::vector<uint8_t> more = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
    // Each descriptor is a structure of one sector, so both carry the closing subheader.
    for (uint32_t sector : {16u, 17u})
        EXPECT_EQ(Bytes(image.Sector(sector), 8), last) << sector;
    EXPECT_EQ(Text(image.Sector(16) + 8 + 1024, 8), "CD-XA001");

    IsoReader reader(image.medium.bytes, 2336);
    const uint8_t* pvd = reader.Descriptor(1);
    const uint32_t locationL = Le32(pvd + 140);
    EXPECT_EQ(Le32(pvd + 132), 10u + 200u * 14u);
    // The 2810 bytes of the table take two sectors, so the first announces more and the second
    // closes the table.
    EXPECT_EQ(Bytes(image.Sector(locationL), 8), more);
    EXPECT_EQ(Bytes(image.Sector(locationL + 1), 8), last);
    EXPECT_EQ(reader.PathTable(locationL, Le32(pvd + 132), false).size(), 201u);

    // The root's records: 48-byte "." and "..", then 54 bytes each.
    const uint32_t root = Le32(pvd + 158);
    const uint32_t rootSize = Le32(pvd + 166);
    ASSERT_EQ(rootSize % 2048, 0u);
    const uint32_t units = rootSize / 2048;
    ASSERT_GE(units, 2u);
    // 36 of the 54-byte records fit behind the 96 bytes of "." and ".." in the first unit, so the
    // root runs over several sectors and just its final one may have the end bits.
    for (uint32_t u = 0; u < units; ++u)
        EXPECT_EQ(Bytes(image.Sector(root + u), 8), u + 1 == units ? last : more) << u;
    const std::vector<ReadRecord> records = reader.Directory(root, rootSize);
    // "." and "..", 200 directories and three files.
    ASSERT_EQ(records.size(), 205u);
    EXPECT_EQ(records[0].length, 48u);
    // Fourteen bytes of system use: the attributes at 4 and 5, the letters XA at 6 and the file
    // number at 8. They follow the 34 bytes of a "." record, which gives its length of 48.
    EXPECT_EQ(records[0].systemUse, (std::vector<uint8_t>{0, 0, 0, 0, 0x88, 0, 'X', 'A', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(records[2].length, 54u);
    EXPECT_EQ(records[2].systemUse[4], 0x88);
    std::map<std::string, std::vector<uint8_t>> files;
    // Collected by identifier so that the files can be looked up without knowing their places
    // among the 200 directories.
    for (const ReadRecord& record : records)
        files[Text(record.id.data(), record.id.size())] = record.systemUse;
    EXPECT_EQ(files["form1.dat;1"], (std::vector<uint8_t>{0, 0, 0, 0, 0x08, 0, 'X', 'A', 7, 0, 0, 0, 0, 0}));
    EXPECT_EQ(files["form2.dat;1"][4], 0x10);
    EXPECT_EQ(files["track.cda;1"][4], 0x40);
    // A file's size counts user data; its sectors are 2336 bytes apart.
    for (const ReadRecord& record : records) {
        if (record.id == Id("form1.dat;1")) {
            EXPECT_EQ(record.size, 3000u);
            // Of the 3000 bytes, 2048 fill the first sector and 952 are left for the second, where
            // they begin behind the subheader.
            EXPECT_EQ(Bytes(image.Sector(record.extent + 1) + 8, 952), std::vector<uint8_t>(952, '1'));
        }
    }
}

TEST(IsoVolume, CopyInformationFillsTheLastSixBytesOfFileRecords) {
    IsoImage image;
    FsCopyInfo info;
    info.Init(1);
    info.enabled = 1;
    info.mode = 2;
    const uint8_t protection[4] = {1, 2, 3, 4};
    memcpy(info.protection, protection, 4);
    // Two leading bytes and then the four protection bytes in the order given.
    const uint8_t stored[6] = {0xA0, 0x00, 0x01, 0x02, 0x03, 0x04};
    // The information has to be set before the layout, because it makes each record in the
    // directory six bytes longer.
    image.iso.SetCopyInfo(nullptr, &info);
    image.AddFile(image.Iso(), nullptr, u"a.vob", image.Data(std::string("v")));
    image.AddDir(image.Iso(), nullptr, u"VIDEO_TS");
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const std::vector<ReadRecord> records = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(records.size(), 4u);
    // 34 + 6 = 40. Directories have room for the six bytes too but keep them zero; the values go
    // into file records.
    EXPECT_EQ(records[0].length, 40u);
    EXPECT_EQ(records[0].systemUse, std::vector<uint8_t>(6, 0));
    // The directory comes first although it was added second: capital V sorts before small a.
    EXPECT_EQ(records[2].id, Id("VIDEO_TS"));
    // 33 + 8 characters + 1 pad + 6 = 48. The file's identifier of 7 characters needs no pad and
    // gives 33 + 7 + 6 = 46.
    EXPECT_EQ(records[2].length, 48u);
    EXPECT_EQ(records[2].systemUse, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(records[3].id, Id("a.vob;1"));
    EXPECT_EQ(records[3].length, 46u);
    EXPECT_EQ(records[3].systemUse, Bytes(stored, 6));
    EXPECT_EQ(pvd[156], 34);   // the root record in the descriptor stays 34 bytes

    // A null pointer takes the information away again.
    image.iso.SetCopyInfo(nullptr, nullptr);
    EXPECT_FALSE(image.iso.HasCopyInfo());
}

TEST(IsoVolume, DescriptorIdentifiersChangeTogetherOrNotAtAll) {
    IsoImage image;
    IsoPrimVolDescriptor& pvd = image.Iso()->Descriptor();
    mxIso9660OptW options{};
    // The length tells SetIdentifiers how many of the fields the caller's record has; the shorter
    // value used further down leaves out everything after the first three.
    options.StructLength = sizeof options;
    // Copies character by character because MXWCHAR and char16_t are different types. No
    // terminator is written: the zero-initialised record supplies it.
    auto put = [](MXWCHAR* field, const std::u16string& text) {
        for (size_t i = 0; i < text.size(); ++i)
            field[i] = static_cast<MXWCHAR>(text[i]);
    };
    put(options.SystemId, u"SYSTEM");
    put(options.Publisher, u"Publisher Inc.");
    put(options.Application, u"App 1.0");
    put(options.DataPreparer, u"Preparer");
    put(options.CopyrightFile, u"COPYRIGHT.TXT");
    put(options.AbstractFile, u"ABSTRACT.TXT");
    put(options.BibliographicFile, u"BIBLIO.TXT");
    ASSERT_EQ(pvd.SetIdentifiers(&options), kSuccess);
    EXPECT_EQ(Text(pvd.systemId, 32), Padded("SYSTEM", 32));
    EXPECT_EQ(Text(pvd.publisher, 128), Padded("Publisher Inc.", 128));
    EXPECT_EQ(Text(pvd.bibliographicFile, 37), Padded("BIBLIO.TXT", 37));

    // Where names must not change, a preparer that loses a character is refused
    // and the three fields before it come back.
    image.Iso()->rules.uniqueMode = ISO_UNIQUE_REFUSE;
    mxIso9660OptW second{};
    second.StructLength = sizeof second;
    put(second.SystemId, u"OTHER");
    put(second.Publisher, u"Other");
    put(second.Application, u"Other");
    put(second.DataPreparer, u"Bad\u0001Name");
    // System, publisher and application would each be accepted, so this failure shows that the
    // fields are changed as a group: values taken before the bad one are undone.
    EXPECT_EQ(pvd.SetIdentifiers(&second), kBadIdentifier);
    EXPECT_EQ(Text(pvd.systemId, 32), Padded("SYSTEM", 32));
    EXPECT_EQ(Text(pvd.publisher, 128), Padded("Publisher Inc.", 128));
    EXPECT_EQ(Text(pvd.application, 128), Padded("App 1.0", 128));
    EXPECT_EQ(Text(pvd.preparer, 128), Padded("Preparer", 128));

    // The older record sets the first three only: an empty text blanks its field.
    second.StructLength = MXISO9660OPTW_SHORT;
    second.Application[0] = 0;
    EXPECT_EQ(pvd.SetIdentifiers(&second), kSuccess);
    EXPECT_EQ(Text(pvd.systemId, 32), Padded("OTHER", 32));
    EXPECT_EQ(Text(pvd.application, 128), std::string(128, ' '));
    EXPECT_EQ(Text(pvd.preparer, 128), Padded("Preparer", 128));

    ASSERT_EQ(pvd.SetVolumeId(u"My Volume"), kBadIdentifier);   // the blank is no d-character
    image.Iso()->rules.uniqueMode = ISO_UNIQUE_DECIMAL;
    // Outside the refusing mode the same text is accepted and the blank is dropped, which gives
    // "MyVolume".
    ASSERT_EQ(pvd.SetVolumeId(u"My Volume"), kSuccess);
    char16_t volumeId[33];
    pvd.GetVolumeId(volumeId, 33);
    EXPECT_EQ(Utf8(volumeId), "MyVolume");
    // The length counts the terminator, so a buffer of 4 gets three characters and a zero.
    pvd.GetVolumeId(volumeId, 4);
    EXPECT_EQ(Utf8(volumeId), "MyV");
    ASSERT_EQ(image.Build(), kSuccess);
    EXPECT_EQ(Text(image.Sector(16) + 40, 32), Padded("MyVolume", 32));
    EXPECT_EQ(Text(image.Sector(16) + 318, 128), Padded("Other", 128));
    EXPECT_EQ(Text(image.Sector(16) + 702, 37), Padded("COPYRIGHT.TXT", 37));
}

TEST(IsoVolume, VolumeSetNumbersAndPrefix) {
    IsoImage image;
    // 17 characters, so that the terminating zero is copied together with the sixteen of the text.
    memcpy(image.volume.uniqueText, u"0123456789ABCDEF", 17 * sizeof(char16_t));
    IsoFileSet* fileSet = image.Iso();
    {
        MessageCapture capture;
        // The set size comes before the sequence number: volume 3 of a set of 2 is refused, and
        // the size stays at 1.
        EXPECT_EQ(fileSet->SetVolumeSet(u"SET", 2, 3, false), kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "Illegal parameter: volume set sequence number out of range"));
    }
    EXPECT_EQ(fileSet->Descriptor().volumeSetSize, 1u);
    EXPECT_EQ(fileSet->SetVolumeSet(u"SET", 3, 2, false), kSuccess);
    // The null name keeps "SET" and the zero size keeps 3. A sequence number equal to the size is
    // still in range.
    EXPECT_EQ(fileSet->SetVolumeSet(nullptr, 0, 3, false), kSuccess);   // zeros keep the values
    EXPECT_EQ(fileSet->Descriptor().volumeSetSize, 3u);
    EXPECT_EQ(fileSet->Descriptor().volumeSequence, 3u);
    char16_t text[129];
    fileSet->Descriptor().GetVolumeSetId(text, 129);
    EXPECT_EQ(Utf8(text), "SET");
    // The prefix of 16 characters and the 120 given make 136, more than the field's 128; the end
    // of the given text is cut and the prefix stays whole.
    EXPECT_EQ(fileSet->SetVolumeSet(std::u16string(120, u'S').c_str(), 0, 0, true), kSuccess);
    fileSet->Descriptor().GetVolumeSetId(text, 129);
    EXPECT_EQ(Utf8(text), "0123456789ABCDEF" + std::string(112, 'S'));
    ASSERT_EQ(image.Build(), kSuccess);
    EXPECT_EQ(Bytes(image.Sector(16) + 120, 8), (std::vector<uint8_t>{3, 0, 0, 3, 3, 0, 0, 3}));
}

TEST(IsoVolume, TheJolietDescriptorIsSupplementary) {
    IsoImage image(1, true);
    ASSERT_EQ(image.Joliet()->Descriptor().SetVolumeId(u"Joliet Volume"), kSuccess);
    mxIso9660OptW options{};
    options.StructLength = sizeof options;
    const std::u16string copyright = u"C.TXT";
    for (size_t i = 0; i < copyright.size(); ++i)
        options.CopyrightFile[i] = static_cast<MXWCHAR>(copyright[i]);
    ASSERT_EQ(image.Joliet()->Descriptor().SetIdentifiers(&options), kSuccess);
    image.AddFile(image.Joliet(), nullptr, u"file.txt", image.Data(std::string("j")));
    ASSERT_EQ(image.Build(), kSuccess);
    EXPECT_EQ(image.Sector(16)[0], 1);
    const uint8_t* svd = image.Sector(17);
    EXPECT_EQ(svd[0], 2);
    EXPECT_EQ(Text(svd + 1, 5), "CD001");
    // The escape sequence by which a reader recognises a Joliet descriptor and takes its names as
    // UCS-2.
    EXPECT_EQ(Bytes(svd + 88, 4), (std::vector<uint8_t>{0x25, 0x2F, 0x45, 0}));
    EXPECT_EQ(Bytes(svd + 40, 32), Ucs2Padded("Joliet Volume", 32));
    EXPECT_EQ(Bytes(svd + 8, 32), Ucs2Padded("", 32));
    EXPECT_EQ(Bytes(svd + 702, 37), Ucs2Padded("C.TXT", 37));
    // The field runs from 702 to 738; its odd last byte cannot hold a character and stays zero.
    EXPECT_EQ(svd[738], 0);
    // The supplementary descriptor goes between the primary one and the terminator, which moves
    // from 17 to 18.
    EXPECT_EQ(image.Sector(18)[0], 255);
    IsoReader reader(image.medium.bytes, 2048);
    const std::vector<ReadRecord> records = reader.Directory(Le32(svd + 158), Le32(svd + 166));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].id, (std::vector<uint8_t>{0, 'f', 0, 'i', 0, 'l', 0, 'e', 0, '.', 0, 't', 0, 'x', 0,
                                                   't', 0, ';', 0, '1'}));
    // "file.txt;1" has 10 characters and so 20 bytes. That is even, so a pad byte brings the
    // record to 54.
    EXPECT_EQ(records[2].length, 33u + 20u + 1u);
    // The L and M tables of the Joliet file set follow those of the ISO 9660 file set.
    EXPECT_GT(Le32(svd + 140), Le32(image.Sector(16) + 140));
}

TEST(IsoVolume, VolumeTimesAndFileTimeModes) {
    IsoImage image;
    IsoFileSet* fileSet = image.Iso();
    const uint64_t creation = FileTimeOf(2009, 3, 15, 10, 20, 30, 450);
    // Of the four times just the creation is given. The modification time then takes the same
    // value, while expiration and effective time count as not set.
    mxVolumeTimes times{sizeof(mxVolumeTimes), creation, 0, 0, 0};
    fileSet->SetTimes(&times);
    EXPECT_EQ(fileSet->creationTime.time, creation);
    EXPECT_EQ(fileSet->creationTime.kind, TIME_KIND_LOCAL);
    EXPECT_EQ(fileSet->creationTime.offset, LocalTimeOffsetNow());
    EXPECT_EQ(fileSet->modificationTime.time, creation);
    EXPECT_FALSE(fileSet->expirationTime.IsSet());
    EXPECT_FALSE(fileSet->effectiveTime.IsSet());
    EXPECT_EQ(fileSet->fileTime.time, creation);

    IsoDirEntry* linked = image.AddFile(fileSet, nullptr, u"linked.txt", image.Data(std::string("l")));
    IsoDirEntry* failing = image.AddFile(fileSet, nullptr, u"noinfo.txt", image.Data(std::string("n")));
    IsoDirEntry* alone = image.AddFile(fileSet, nullptr, u"alone.txt", image.Data(std::string("a")));
    IsoDirectory* directory = image.AddDir(fileSet, nullptr, u"dir");
    const uint64_t written = FileTimeOf(2015, 1, 2, 3, 4, 5);
    // A link gives an entry a record in the test's tree, from which its own time comes. The four
    // entries cover a working record, a failing one, none at all, and a directory with a working
    // one.
    image.tree.Link(linked, written);
    image.tree.Link(failing, written);
    image.tree.RecordOf(failing)->fail = true;
    image.tree.Link(directory, written);
    ASSERT_NE(alone, nullptr);

    auto dates = [&]() {
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a lambda that
        // returns a map does not allow.
        EXPECT_EQ(image.Build(), kSuccess);
        IsoReader reader(image.medium.bytes, 2048);
        const uint8_t* pvd = reader.Descriptor(1);
        std::map<std::string, std::vector<uint8_t>> out;
        for (const ReadRecord& record : reader.Directory(Le32(pvd + 158), Le32(pvd + 166)))
            out[Text(record.id.data(), record.id.size())] = Bytes(record.date, 7);
        return out;
    };
    FsTimeValue writtenValue;
    writtenValue.Set(written);
    const std::vector<uint8_t> own = ShortDate(writtenValue);
    const std::vector<uint8_t> set = ShortDate(fileSet->fileTime);
    // In these modes a file with a readable record shows its own time. The failing file, the one
    // without a record and the directories fall back to the file set's, the directory even though
    // it is linked.
    for (uint32_t mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        mxFileTimes fileTimes{sizeof(mxFileTimes), mode, 0};
        fileSet->SetFileTimeMode(&fileTimes);
        std::map<std::string, std::vector<uint8_t>> got = dates();
        EXPECT_EQ(got["linked.txt;1"], own);
        EXPECT_EQ(got["noinfo.txt;1"], set);
        EXPECT_EQ(got["alone.txt;1"], set);
        EXPECT_EQ(got["dir"], set);
        // The identifier of "." is one zero byte, so the key is built with an explicit length; a
        // plain "\0" literal would make an empty string.
        EXPECT_EQ(got[std::string(1, '\0')], set);
    }
    // Mode 1 gives files the file set's time even where they have one of their own.
    mxFileTimes volumeTime{sizeof(mxFileTimes), 1, 0};
    fileSet->SetFileTimeMode(&volumeTime);
    EXPECT_EQ(dates()["linked.txt;1"], set);
    const uint64_t given = FileTimeOf(2000, 12, 31, 23, 59, 58);
    // Mode 3 takes the time from the record, and it applies to files and directories alike.
    mxFileTimes fixed{sizeof(mxFileTimes), 3, given};
    fileSet->SetFileTimeMode(&fixed);
    FsTimeValue givenValue;
    givenValue.Set(given);
    EXPECT_EQ(dates()["linked.txt;1"], ShortDate(givenValue));
    EXPECT_EQ(dates()["dir"], ShortDate(givenValue));
    // New volume times keep the fixed file time.
    fileSet->SetTimes(&times);
    EXPECT_EQ(fileSet->fileTime.time, given);

    const uint64_t expiration = FileTimeOf(2030, 1, 1, 0, 0, 0);
    // Times count in units of 100 nanoseconds, so the modification is one second after the
    // creation and a swap of the two fields would be noticed.
    mxVolumeTimes all{sizeof(mxVolumeTimes), creation, creation + 10000000, expiration, creation};
    fileSet->SetTimes(&all);
    ASSERT_EQ(image.Build(), kSuccess);
    const uint8_t* pvd = image.Sector(16);
    uint8_t expected[17];
    fileSet->creationTime.StoreLong(expected);
    EXPECT_EQ(Bytes(pvd + 813, 17), Bytes(expected, 17));
    fileSet->modificationTime.StoreLong(expected);
    EXPECT_EQ(Bytes(pvd + 830, 17), Bytes(expected, 17));
    fileSet->expirationTime.StoreLong(expected);
    EXPECT_EQ(Bytes(pvd + 847, 17), Bytes(expected, 17));
    IsoTimeStamp back;
    back.LoadLong(pvd + 864);
    // The 17-byte form goes down to hundredths of a second. The 450 milliseconds of the creation
    // time are exactly 45 hundredths and come back without loss.
    EXPECT_EQ(back.time, creation);

    fileSet->SetTimes(&times);
    ASSERT_EQ(image.Build(), kSuccess);
    // A date that is not set is stored as sixteen digits '0' and a zero byte for the time zone,
    // which differ from sixteen bytes of zero.
    EXPECT_EQ(Text(image.Sector(16) + 847, 17), std::string("0000000000000000") + std::string(1, '\0'));
    EXPECT_EQ(Text(image.Sector(16) + 864, 17), std::string("0000000000000000") + std::string(1, '\0'));
    // Without a record: the volume's creation time, file-time mode 0.
    fileSet->SetTimes(nullptr);
    EXPECT_EQ(fileSet->creationTime.time, image.volume.creationTime);
    EXPECT_EQ(fileSet->fileTimeMode, 0u);
}

TEST(IsoVolume, EntryInformationAfterLayout) {
    IsoImage image;
    IsoDirectory* directory = image.AddDir(image.Iso(), nullptr, u"dir");
    IsoDirEntry* file = image.AddFile(image.Iso(), directory, u"f.bin", image.Data(std::string(5000, 'f')));
    // The bit 0x80 goes in with the two others to show that GetInfo does not pass it on.
    file->SetAttributes(ISO_ATTR_HIDDEN | ISO_ATTR_READ_ONLY | 0x80);
    directory->SetAttributes(ISO_ATTR_HIDDEN);
    ASSERT_EQ(image.Build(), kSuccess);
    mxObjectInfo info;
    // The structure goes in uninitialised: GetInfo fills in the length as well as the values.
    ASSERT_EQ(file->GetInfo(&info), kSuccess);
    EXPECT_EQ(info.StructLength, 48u);
    EXPECT_EQ(info.Attributes, MXOBJ_HIDDEN | MXOBJ_READ_ONLY);
    EXPECT_EQ(info.StartSector, file->DataObject()->GetSectorAddress());
    EXPECT_EQ(info.Size, 5000u);
    // The file is not linked in the test's tree, so both of its times come from the file set.
    EXPECT_EQ(info.LastWriteTime, image.Iso()->fileTime.time);
    EXPECT_EQ(info.CreationTime, info.LastWriteTime);
    ASSERT_EQ(directory->GetInfo(&info), kSuccess);
    EXPECT_EQ(info.Attributes, MXOBJ_DIRECTORY | MXOBJ_HIDDEN);
    // A directory reports the size of its records in whole units, here one, and not the sizes of
    // the files inside it.
    EXPECT_EQ(info.Size, 2048u);
    file->DataObject()->SetFlags(ZD_RECORDED);
    ASSERT_EQ(file->GetInfo(&info), kSuccess);
    EXPECT_EQ(info.Attributes & MXOBJ_RECORDED, MXOBJ_RECORDED);
    // An entry with no data object has no place on the medium, which is reported as a sector of
    // all ones and a size of 0, with success as the result.
    IsoDirEntry bare(image.Iso(), ISO_ENTRY_FILE);
    ASSERT_EQ(bare.GetInfo(&info), kSuccess);
    EXPECT_EQ(info.StartSector, 0xFFFFFFFFu);
    EXPECT_EQ(info.Size, 0u);

    // The flag was set by hand for the query above; clearing it lets the next Build start from the
    // same state as the first.
    file->DataObject()->ClearFlags(ZD_RECORDED);
    ASSERT_EQ(image.Build(), kSuccess);
    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const std::vector<ReadRecord> root = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[2].flags, 3);   // a hidden directory
    const std::vector<ReadRecord> inside = reader.Directory(root[2].extent, root[2].size);
    ASSERT_EQ(inside.size(), 3u);
    // The directory's own "." record repeats the hidden bit of the record that its parent holds
    // for it.
    EXPECT_EQ(inside[0].flags, 3);
    // Read-only was set on the file as well but has no bit in the record, so just the hidden bit
    // remains.
    EXPECT_EQ(inside[2].flags, 1);   // a hidden file
}

TEST(IsoVolume, FilesAreFoundByTheirPlaceOnTheMedium) {
    IsoImage image;
    IsoDirectory* a = image.AddDir(image.Iso(), nullptr, u"a");
    IsoDirectory* b = image.AddDir(image.Iso(), nullptr, u"b");
    IsoDirectory* deep = image.AddDir(image.Iso(), b, u"deep");
    // Gives data a fixed place, so that the searches below can go by byte offset without a Build.
    // Sector 100 becomes offset 204800.
    auto fixedData = [&](uint64_t sector, size_t bytes) {
        TestFileData* data = image.Data(std::string(bytes, 'r'));
        data->SetFlags(ZD_FIXED);
        data->SetOffset(sector * 2048);
        return data;
    };
    IsoDirEntry* first = image.AddFile(image.Iso(), deep, u"one.bin", fixedData(100, 10));
    IsoDirEntry* twin = image.AddFile(image.Iso(), a, u"two.bin", fixedData(200, 20));
    // Shares sector 200 with two.bin, so the place alone does not settle which file is meant; size
    // and time have to decide.
    IsoDirEntry* other = image.AddFile(image.Iso(), b, u"three.bin", fixedData(200, 30));
    const uint64_t written = FileTimeOf(2020, 2, 2, 2, 2, 2);
    image.tree.Link(first, written);
    image.tree.Link(twin, written);
    image.tree.Link(other, written + 5000000);   // half a second later: the same second

    mxObjectInfo wanted{};
    wanted.StructLength = sizeof wanted;
    wanted.Size = 10;
    wanted.LastWriteTime = written;
    IsoDirEntry* found = nullptr;
    // The search starts in a directory that does not hold the file: it has to go up from a to the
    // root and down again through b to deep.
    EXPECT_EQ(a->FindEntryByLocation(&wanted, &image.zone, 100 * 2048, &found), kSuccess);   // climbs and descends
    EXPECT_EQ(found, first);
    wanted.Size = 30;
    // Size 30 picks three.bin over its twin. Its time is half a second off the one wanted, so
    // times are compared by whole seconds.
    EXPECT_EQ(deep->FindEntryByLocation(&wanted, &image.zone, 200 * 2048, &found), kSuccess);
    EXPECT_EQ(found, other);
    wanted.Size = 20;
    EXPECT_EQ(a->FindEntryByLocation(&wanted, &image.zone, 200 * 2048, &found), kSuccess);
    EXPECT_EQ(found, twin);
    // Two seconds later: two.bin no longer fits by time, and three.bin still does not fit by size.
    wanted.LastWriteTime = written + 20000000;
    EXPECT_EQ(a->FindEntryByLocation(&wanted, &image.zone, 200 * 2048, &found), kNotFound);
    // A failed search also clears the result, which still pointed to the file from the search
    // before.
    EXPECT_EQ(found, nullptr);
    // A file whose information cannot be had counts as found; searches leave no marks.
    image.tree.RecordOf(first)->fail = true;
    // Neither the size nor the time left over from above fits this file, so the match rests on its
    // place alone.
    wanted.Size = 999;
    EXPECT_EQ(b->FindEntryByLocation(&wanted, &image.zone, 100 * 2048, &found), kSuccess);
    EXPECT_EQ(found, first);
    EXPECT_EQ(b->FindEntryByLocation(&wanted, &image.zone, 100 * 2048, &found), kSuccess);
}

TEST(IsoVolume, RegisteringDirectoriesGivesThemNewPriorities) {
    IsoImage image;
    IsoDirectory* a = image.AddDir(image.Iso(), nullptr, u"a");
    IsoDirectory* b = image.AddDir(image.Iso(), a, u"b");
    IsoDirEntry* file = image.AddFile(image.Iso(), nullptr, u"f", image.Data(std::string("f")));
    // By default the priority differs with the level: the root has 102 and b, two levels down,
    // 103.
    EXPECT_EQ(image.Iso()->Root()->Records()->Priority(), 102u);
    EXPECT_EQ(b->Records()->Priority(), 103u);
    // Here the given priority goes to each directory whatever its depth.
    ASSERT_EQ(image.Iso()->RegisterDirectories(2000, true), kSuccess);
    EXPECT_EQ(image.Iso()->Root()->Records()->Priority(), 2000u);
    EXPECT_EQ(a->Records()->Priority(), 2000u);
    EXPECT_EQ(b->Records()->Priority(), 2000u);
    // The root's file moved behind the directories of its priority.
    EXPECT_EQ(image.zone.LastData(), file->DataObject());
    // A zero brings back the default priorities.
    ASSERT_EQ(image.Iso()->RegisterDirectories(0, false), kSuccess);
    EXPECT_EQ(image.Iso()->Root()->Records()->Priority(), 102u);
    EXPECT_EQ(b->Records()->Priority(), 103u);
    ASSERT_EQ(image.Build(), kSuccess);
}

TEST(IsoVolume, AnImportedDescriptorGivesItsIdentifiersAndDates) {
    IsoImage source;
    ASSERT_EQ(source.Iso()->Descriptor().SetVolumeId(u"IMPORTED"), kSuccess);
    ASSERT_EQ(source.Iso()->SetVolumeSet(u"SET", 4, 2, false), kSuccess);
    // 110 milliseconds are 11 whole hundredths, so the time passes through the descriptor's date
    // form and still compares equal.
    const uint64_t creation = FileTimeOf(2011, 11, 11, 11, 11, 11, 110);
    const mxVolumeTimes times{sizeof(mxVolumeTimes), creation, 0, FileTimeOf(2031, 1, 1, 0, 0, 0), 0};
    source.Iso()->SetTimes(&times);
    ASSERT_EQ(source.Build(), kSuccess);

    IsoImage target;
    // Taken before the import, because the imported volume gets the present time as its
    // modification time and not the source's date.
    const uint64_t before = CsGetSystemTimeAsFileTime();
    target.Iso()->ImportDescriptor(source.Sector(16));
    EXPECT_EQ(Bytes(target.Iso()->Descriptor().volumeId, 32), Bytes(source.Sector(16) + 40, 32));
    EXPECT_EQ(target.Iso()->Descriptor().volumeSetSize, 4u);
    EXPECT_EQ(target.Iso()->Descriptor().volumeSequence, 2u);
    EXPECT_EQ(target.Iso()->creationTime.time, creation);
    EXPECT_EQ(target.Iso()->expirationTime.time, FileTimeOf(2031, 1, 1, 0, 0, 0));
    // The effective time was given as 0, is written as digits '0', and must be read back as not
    // set rather than as a date.
    EXPECT_FALSE(target.Iso()->effectiveTime.IsSet());
    EXPECT_GE(target.Iso()->modificationTime.time, before);
    char16_t name[33];
    target.Iso()->Descriptor().GetVolumeId(name, 33);
    EXPECT_EQ(Utf8(name), "IMPORTED");
}

TEST(IsoVolume, CreationAndFileSetRequestsAnswerAsTheyShould) {
    IsoImage image;
    // The fixture has already created this volume, so a second Create is refused instead of
    // replacing what is there.
    EXPECT_EQ(image.iso.Create(nullptr, &image.zone, nullptr), kBusy);
    EXPECT_EQ(image.iso.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr), kSuccess);
    EXPECT_EQ(image.iso.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr), kBusy);
    {
        MessageCapture capture;
        // The primary file set belongs to the volume itself and can be neither added nor removed
        // through the calls for supplementary ones.
        EXPECT_EQ(image.iso.CreateSupplFileSet(nullptr, ISO_FS_PRIMARY, nullptr), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "Illegal type of file set in IsoVolume::CreateSupplFileSet()"));
        EXPECT_EQ(image.iso.DestroySupplFileSet(nullptr, ISO_FS_PRIMARY), kInternalError);
    }
    EXPECT_EQ(image.iso.DestroySupplFileSet(nullptr, ISO_FS_JOLIET), kSuccess);
    EXPECT_EQ(image.iso.Joliet(), nullptr);
    EXPECT_EQ(image.Iso()->Create(nullptr, nullptr), kBusy);

    IsoVolume unbound;
    // Before Create has bound the volume to a zone there is nothing that a file set could be added
    // to.
    EXPECT_EQ(unbound.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr), kNotAllowed);

    // A zone whose user data are no power of two takes no ISO 9660 volume.
    TestFsVolume volume;
    FsVolumeZone zone(9, 2336, 2336, 2336, false);
    ASSERT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
    IsoVolume iso;
    MessageCapture capture;
    EXPECT_EQ(iso.Create(nullptr, &zone, nullptr), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Illegal block/sector size for an ISO 9660 volume"));
    EXPECT_EQ(iso.Zone(), nullptr);
    // The refused Create leaves nothing behind, neither objects in the zone nor a link from the
    // volume to it.
    EXPECT_EQ(zone.DataCount(), 0u);
    // The zone is declared after the volume and destroyed before it, so it is detached while both
    // still exist.
    volume.DetachZone(&zone);
}

TEST(IsoVolume, ResetEmptiesTheTreesAndDestroyUnbinds) {
    IsoImage image(1, true);
    image.AddFile(image.Iso(), nullptr, u"a", image.Data(std::string("a")));
    image.AddDir(image.Joliet(), nullptr, u"dir");
    ASSERT_EQ(image.Iso()->Descriptor().SetVolumeId(u"VOL"), kSuccess);
    // Both file sets stay in place after this; their children go and the identifiers turn blank.
    image.iso.Reset();
    EXPECT_EQ(image.Iso()->Root()->ChildCount(), 0u);
    EXPECT_EQ(image.Joliet()->Root()->ChildCount(), 0u);
    EXPECT_EQ(Text(image.Iso()->Descriptor().volumeId, 32), std::string(32, ' '));
    ASSERT_EQ(image.Build(), kSuccess);
    // The terminator, two file sets of four objects, and the file's data.
    EXPECT_EQ(image.zone.DataCount(), 1u + 4u + 4u + 1u);
    image.iso.Destroy();
    // Destroy removes the volume's own nine objects and leaves the data object, which the fixture
    // holds.
    EXPECT_EQ(image.zone.DataCount(), 1u);
    EXPECT_EQ(image.zone.FirstData(), image.files[0].get());
    EXPECT_EQ(image.iso.Zone(), nullptr);
    EXPECT_EQ(image.iso.Primary(), nullptr);
}

// Bytes the host files gave to reads while the rule below is set.
std::atomic<uint64_t> g_bytesRead{0};
// Installed as a fault rule that counts and injects nothing: it returns 0 for each site, and the
// build is expected to succeed under it. The counter is atomic, so the sum holds whichever thread
// does the reading.
uint32_t CountReads(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "read") == 0)
        g_bytesRead += site.count;
    return 0;
}

// Names added in another order than their names sort: the directory's records
// carry each file's own identifier and time, and writing them reads the
// identifier store about once, not a page of it for every name.
TEST(IsoDirectoryWrite, ALargeDirectoryReadsItsStoresInTheirOwnOrder) {
    IsoImage image;
    IsoFileSet* fileSet = image.Iso();
    mxFileTimes fileTimes{sizeof(mxFileTimes), 0, 0};
    fileSet->SetFileTimeMode(&fileTimes);
    constexpr uint32_t kFiles = 6000;
    std::vector<uint32_t> order(kFiles);
    for (uint32_t n = 0; n < kFiles; ++n)
        order[n] = n;
    // A fixed seed repeats the same order from run to run, so a failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(2026));
    auto nameOf = [](uint32_t n) {
        char name[16];
        // Five digits with leading zeros make the order of the numbers the order of the names; the
        // final loop uses this to find file n at records[n + 2].
        snprintf(name, sizeof name, "F%05u.DAT", n);
        return std::string(name);
    };
    // Neighbouring numbers get clearly different times, so records that swapped their times would
    // show. Days stop at 28 and fit each month. For n = 100 the result is 17 May 2000, 04:40:01.
    auto timeOf = [](uint32_t n) { return FileTimeOf(1990 + n % 30, 1 + n % 12, 1 + n % 28, n % 24, n % 60, n / 60 % 60); };
    for (uint32_t n : order) {
        IsoDirEntry* entry = image.AddFile(fileSet, nullptr, U16(nameOf(n)), image.Data(std::string(1, 'x')));
        ASSERT_NE(entry, nullptr);
        image.tree.Link(entry, timeOf(n));
        if (n % 7 == 0)
            image.tree.RecordOf(entry)->fail = true;   // no time of its own: the file set's
    }
    // Reset after the files are added, so that the reads made while the names went in do not
    // count.
    g_bytesRead = 0;
    FaultSetRule(CountReads);
    const ResultCode built = image.Build();
    // The rule is taken off before the first ASSERT: a failing ASSERT leaves the test at once and
    // would let the rule count on in later tests.
    FaultReset();
    ASSERT_EQ(built, kSuccess);
    // Three times the used size leaves room for some repeated reading but not for fetching a page
    // again for each of 6000 names in shuffled order.
    EXPECT_LE(g_bytesRead.load(), 3u * fileSet->Store().UsedSize());

    IsoReader reader(image.medium.bytes, 2048);
    const uint8_t* pvd = reader.Descriptor(1);
    const std::vector<ReadRecord> records = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
    ASSERT_EQ(records.size(), kFiles + 2);
    const std::vector<uint8_t> set = ShortDate(fileSet->fileTime);
    for (uint32_t n = 0; n < kFiles; ++n) {
        const ReadRecord& record = records[n + 2];
        ASSERT_EQ(Text(record.id.data(), record.id.size()), nameOf(n) + ";1");
        FsTimeValue own;
        own.Set(timeOf(n));
        // Every seventh file, starting with n = 0, has a failing record and must show the file
        // set's time. ASSERT stops at the first wrong one instead of reporting thousands.
        ASSERT_EQ(Bytes(record.date, 7), n % 7 == 0 ? set : ShortDate(own)) << n;
    }
}

}  // namespace

namespace {

// A directory laid out once and changed afterwards is laid out again from the
// children it holds then: none that left is written, each that came or was
// renamed stands in its place, and a layout with nothing changed repeats the last.
TEST(IsoDirectoryWrite, ChangesBetweenLayoutsShowInTheNextOne) {
    IsoImage image;
    IsoFileSet* fileSet = image.Iso();
    IsoDirectory* root = fileSet->Root();
    IsoDirectory* sub = image.AddDir(fileSet, nullptr, u"SUB");
    ASSERT_NE(sub, nullptr);
    auto nameOf = [](uint32_t n) {
        char name[16];
        snprintf(name, sizeof name, "F%05u.DAT", n);
        return std::string(name);
    };
    std::vector<uint32_t> order(300);
    // Even numbers from 0 to 598 leave the odd ones free for files that are added between them
    // later.
    for (uint32_t n = 0; n < order.size(); ++n)
        order[n] = n * 2;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::map<std::string, IsoDirEntry*> files;
    // A std::set sorts byte by byte. The file names have one length and shape and SUB sorts behind
    // them, so this order is also the one the directory must have.
    std::set<std::string> expected{"SUB"};
    for (uint32_t n : order) {
        files[nameOf(n)] = image.AddFile(fileSet, nullptr, U16(nameOf(n)), image.Data(std::string(1, 'x')));
        ASSERT_NE(files[nameOf(n)], nullptr);
        expected.insert(nameOf(n) + ";1");
    }
    // Takes a file out of both books and hands its entry to the caller, who deletes, renames or
    // moves it. The name must be present: the lookup would otherwise insert a null entry.
    auto take = [&](const std::string& name) {
        IsoDirEntry* entry = files[name];
        files.erase(name);
        expected.erase(name + ";1");
        return entry;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps build on each other and must run in this order: each changes the tree that the one
    // before it left. The root ends with 300 - 3 + 4 - 1 = 300 files and SUB.
    const std::vector<Step> steps = {
        {"first layout", [] {}},
        {"nothing changed", [] {}},
        {"files deleted", [&] {
             // The first, a middle and the last of the files are deleted, so gaps arise at both
             // ends of the list as well as inside it.
             delete take(nameOf(0));
             delete take(nameOf(300));
             delete take(nameOf(598));
         }},
        {"files added", [&] {
             // 1 and 301 land where files have just gone, 599 behind the last one left, and 1000
             // beyond the range so far.
             for (uint32_t n : {1u, 301u, 599u, 1000u}) {
                 files[nameOf(n)] = image.AddFile(fileSet, nullptr, U16(nameOf(n)), image.Data(std::string(1, 'y')));
                 expected.insert(nameOf(n) + ";1");
             }
         }},
        {"a file renamed", [&] {
             IsoDirEntry* entry = take(nameOf(2));
             IsoObjectId id;
             // Makes the new identifier in the root, where it has to be unique, before the entry
             // is touched.
             ASSERT_EQ(root->MakeUniqueEntryId(ISO_ENTRY_FILE, u"F00999.DAT", &id, true, false), kSuccess);
             // This call puts the identifier on the entry; the listing expected below has
             // F00999.DAT in place of F00002.DAT. The record has to move from near the front to
             // between F00599 and F01000.
             ASSERT_EQ(entry->CheckObjectId(id), kSuccess);
             files[nameOf(999)] = entry;
             expected.insert(nameOf(999) + ";1");
         }},
        {"a file moved away", [&] { ASSERT_EQ(sub->MoveEntry(take(nameOf(100)), nullptr, false), kSuccess); }},
        {"nothing changed again", [] {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_EQ(image.Build(), kSuccess);
        IsoReader reader(image.medium.bytes, 2048);
        const uint8_t* pvd = reader.Descriptor(1);
        ASSERT_NE(pvd, nullptr);
        const std::vector<ReadRecord> records = reader.Directory(Le32(pvd + 158), Le32(pvd + 166));
        std::vector<std::string> written;
        // Starts behind "." and "..", which the expected names leave out.
        for (size_t i = 2; i < records.size(); ++i)
            written.push_back(Text(records[i].id.data(), records[i].id.size()));
        // Comparing the whole lists finds a leftover, a missing, a doubled and a misplaced record
        // alike.
        EXPECT_EQ(written, std::vector<std::string>(expected.begin(), expected.end()));
    }
}

}  // namespace
