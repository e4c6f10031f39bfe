// The UDF directory tree: identifiers and their rules, uniqueness suffixes,
// lookups, limits, links, File Entries and the BDMV order.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/message_capture.h"
#include "udf_fixture.h"

using namespace udftest;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed GetName
// therefore marks the test failed but does not stop the caller.
std::u16string NameOf(const UdfDirEntry* entry) {
    char16_t name[256];
    EXPECT_EQ(entry->GetName(name, 256), kSuccess);
    return name;
}

// Each test gets a new image with an empty root, so names, links and unique ids never carry over.
// Options() is static because the constructor calls it while the members are still being built.
// The limits and modes on the file set are plain fields that a test may change halfway.
class UdfTree : public ::testing::Test {
protected:
    UdfTree() : image(Options()) {}
    static ImageOptions Options() {
        ImageOptions options;
        options.revision = 0x0201;
        return options;
    }
    UdfFileSet* FileSet() { return image.udf.fileSet; }
    UdfDirectory* Root() { return &image.udf.fileSet->root; }

    UdfImage image;
};

// The expected lengths follow from a 255-byte identifier whose first byte is the compression code.
// That leaves 254 characters at 8 bits, or 127 at 16 bits. The 304-character name keeps 250
// letters plus ".txt"; its 16-bit counterpart keeps 123 plus ".dat".
TEST_F(UdfTree, IdentifiersAreEightOrSixteenBitsAndHalveTheirLimits) {
    struct Case {
        std::u16string name;
        uint8_t compression;
        size_t characters;
    } cases[] = {
        {u"plain.txt", 8, 9},
        {u"caf\u00e9.txt", 8, 8},
        {u"\u65e5\u672c.txt", 16, 6},
        {std::u16string(300, u'a') + u".txt", 8, 254},
        {std::u16string(300, u'\u0100') + u".dat", 16, 127},
        {std::u16string(200, u'\u0100') + u"\U0001F600" + u".dat", 16, 127},
    };
    for (const Case& c : cases) {
        UdfObjectId id;
        // The root stays empty through the loop, since MakeEntryId just builds an identifier and
        // adds nothing. No case can pick up a uniqueness suffix that would disturb the lengths.
        ASSERT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, c.name.c_str(), &id, true, false), kSuccess);
        EXPECT_EQ(id.raw[0], c.compression) << Utf8(c.name);
        EXPECT_EQ(id.decodedLength, c.characters) << Utf8(c.name);
        const std::u16string decoded(id.decoded, id.decodedLength);
        // The extension survives the cut, and no half of a surrogate pair is left.
        if (c.name.size() > 4 && c.name.find(u'.') != std::u16string::npos) {
            // Comparing four characters works because the extensions in the table are a dot and
            // three letters.
            EXPECT_EQ(decoded.substr(decoded.size() - 4), c.name.substr(c.name.size() - 4)) << Utf8(c.name);
        }
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (decoded[i] >= 0xD800 && decoded[i] < 0xDC00) {
                EXPECT_TRUE(i + 1 < decoded.size() && decoded[i + 1] >= 0xDC00 && decoded[i + 1] < 0xE000);
            }
        }
    }
}

TEST_F(UdfTree, ModeOneGivesDecimalSuffixesToTakenNames) {
    std::vector<std::u16string> names;
    for (int i = 0; i < 11; ++i) {
        UdfDirEntry* entry = image.File(nullptr, u"report.txt", image.Data(1, i));
        ASSERT_NE(entry, nullptr);
        names.push_back(NameOf(entry));
    }
    EXPECT_EQ(names[0], u"report.txt");
    EXPECT_EQ(names[1], u"report~1.txt");
    EXPECT_EQ(names[9], u"report~9.txt");
    EXPECT_EQ(names[10], u"report~10.txt");
    // Each digit count is tried from its highest number: a freed ~9 is taken
    // again, a freed ~3 below a taken ~9 is not.
    for (const char16_t* freed : {u"report~3.txt", u"report~9.txt"}) {
        UdfDirEntry* entry = nullptr;
        ASSERT_EQ(Root()->FindEntryByName(freed, &entry), kSuccess);
        // Deleting an entry also takes its name out of the directory, which is what makes the
        // suffix free again.
        delete entry;
    }
    // Of the one-digit suffixes the highest still taken is ~8, so the next number, ~9, fits and
    // the gap at ~3 is passed over.
    EXPECT_EQ(NameOf(image.File(nullptr, u"report.txt", image.Data(1, 20))), u"report~9.txt");
    // With ~9 taken again the one-digit range is closed at its top. The two-digit range has ~10 as
    // its highest, which gives ~11.
    EXPECT_EQ(NameOf(image.File(nullptr, u"report.txt", image.Data(1, 21))), u"report~11.txt");
}

// Mode 0 never adds a suffix: a taken name is an error. Mode 2 adds one as soon as the name had to
// be changed, even when nothing in the directory clashes with it. The literals hold a real tab
// character between "tab" and "here", and that is the character lost.
TEST_F(UdfTree, ModesZeroAndTwo) {
    FileSet()->uniqueNameMode = 0;
    UdfObjectId id;
    // A name that loses characters is refused when strict.
    EXPECT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"tab\there", &id, true, true), kBadIdentifier);
    ASSERT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"tab\there", &id, true, false), kSuccess);
    EXPECT_EQ(std::u16string(id.decoded, id.decodedLength), u"tabhere");
    image.File(nullptr, u"taken", image.Data(1, 1));
    EXPECT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"taken", &id, true, false), kNameTaken);

    FileSet()->uniqueNameMode = 2;
    ASSERT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"tab\there.txt", &id, true, false), kSuccess);
    const std::u16string decoded(id.decoded, id.decodedLength);
    EXPECT_EQ(decoded.substr(0, 8), u"tabhere~");
    // The checked prefix "tabhere~" is 8 characters, which leaves 8 for the rest of the suffix and
    // the extension. The test pins the length and not the suffix characters themselves.
    EXPECT_EQ(decoded.size(), 16u) << Utf8(decoded);
    // An empty name is refused even without the strict flag, because there is nothing to shorten
    // or to put a suffix on.
    EXPECT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"", &id, true, false), kBadIdentifier);
}

TEST_F(UdfTree, LookupsFollowTheCaseRule) {
    UdfDirectory* dir = image.Dir(nullptr, u"Docs");
    image.File(dir, u"ReadMe.TXT", image.Data(1, 1));
    UdfDirEntry* found = nullptr;
    EXPECT_EQ(dir->FindEntryByName(u"readme.txt", &found), kSuccess);
    // The lookup ignores case, but the entry keeps the spelling it was created with.
    EXPECT_EQ(NameOf(found), u"ReadMe.TXT");
    EXPECT_EQ(FileSet()->FindPath(u"\\docs\\README.txt", &found), kSuccess);
    EXPECT_EQ(dir->FindEntryByName(u"..", &found), kSuccess);
    EXPECT_EQ(found, Root());
    // ReadMe.TXT is a file, so a path that goes on below it finds nothing instead of stopping at
    // the file.
    EXPECT_EQ(FileSet()->FindPath(u"\\Docs\\ReadMe.TXT\\x", &found), kNotFound);
    char16_t path[1024];
    // The pointer was last set to the root by the ".." lookup, so the file has to be looked up
    // again before its path is taken.
    ASSERT_EQ(dir->FindEntryByName(u"README.TXT", &found), kSuccess);
    found->GetPath(path);
    // The path starts with a backslash for the root and uses the stored spelling, not the one
    // given to the lookup.
    EXPECT_EQ(std::u16string(path), u"\\Docs\\ReadMe.TXT");

    // The rule changes for the same file set from here on. The name checked below is added after
    // the switch.
    FileSet()->caseSensitive = true;
    image.File(dir, u"second", image.Data(1, 2));
    EXPECT_EQ(dir->FindEntryByName(u"SECOND", &found), kNotFound);
    EXPECT_EQ(dir->FindEntryByName(u"second", &found), kSuccess);
}

// Reads of a host file while the rule below is set.
std::atomic<uint32_t> g_fileReads{0};
// A rule that only observes: it returns 0 for every site and counts the host file reads on the
// way.
uint32_t CountFileReads(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "read") == 0)
        ++g_fileReads;
    return 0;
}

// Six digits with leading zeros, so 42 with the stem "File" gives "File000042.dat". Names stay
// distinct up to 999999; above that the leading digits would be dropped and names would repeat.
std::u16string Numbered(const char16_t* stem, uint32_t n) {
    std::u16string name = stem;
    for (uint32_t digit = 100000; digit != 0; digit /= 10)
        name += static_cast<char16_t>(u'0' + n / digit % 10);
    return name + u".dat";
}

// A directory of a hundred thousand names holds one or two of each 16-bit
// hash: a new name that shares the hash of names there, but not their
// spelling, is placed without reading their identifiers back from the store.
TEST_F(UdfTree, NamesSharingAHashAreToldApartWithoutReadingTheStore) {
    // The search must end: 65536 hash values with two names each use up 131072 names, so the next
    // one at the latest gives some hash its third. That is still within the six digits of
    // Numbered().
    std::map<uint16_t, std::vector<std::u16string>> byHash;
    std::vector<std::u16string> same;
    for (uint32_t n = 0; same.empty(); ++n) {
        const std::u16string name = Numbered(u"File", n);
        std::vector<std::u16string>& names = byHash[FileSet()->HashName(name.c_str(), name.size())];
        names.push_back(name);
        if (names.size() == 3)
            same = names;
    }
    // Two of the three names go into the directory. The third is held back as the new name that
    // shares their hash.
    ASSERT_NE(image.File(nullptr, same[0], image.Data(1, 1)), nullptr);
    ASSERT_NE(image.File(nullptr, same[1], image.Data(1, 2)), nullptr);
    // Enough names after them that theirs are read from the file, not from memory.
    for (uint32_t n = 0; n < 2000; ++n)
        ASSERT_NE(image.File(nullptr, Numbered(u"filler", n), image.Data(1, n + 3)), nullptr);

    // Cleared after the directory has been filled, so reads made while adding the 2002 files do
    // not count.
    g_fileReads = 0;
    FaultSetRule(CountFileReads);
    UdfDirEntry* found = nullptr;
    // Both results are kept and checked after FaultReset(), so the counted stretch holds nothing
    // but these two calls.
    const ResultCode byName = Root()->FindEntryByName(same[2].c_str(), &found);
    UdfObjectId id;
    const ResultCode made = Root()->MakeEntryId(UDF_KIND_FILE, same[2].c_str(), &id, true, false);
    FaultReset();
    EXPECT_EQ(byName, kNotFound);
    EXPECT_EQ(made, kSuccess);
    // The name comes back without a suffix: an equal hash alone must not make it count as taken.
    EXPECT_EQ(std::u16string(id.decoded, id.decodedLength), same[2]);
    EXPECT_EQ(g_fileReads.load(), 0u);

    // The names of that hash are still found, in any case where case does not count.
    for (const std::u16string& name : {same[0], same[1]}) {
        // Adding 32 turns 'F' (70) into 'f' (102). Digits and the dot are left alone, so the name
        // differs from the stored one in case only.
        std::u16string lower = name;
        for (char16_t& c : lower)
            c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        ASSERT_EQ(Root()->FindEntryByName(lower.c_str(), &found), kSuccess) << Utf8(name);
        EXPECT_EQ(NameOf(found), name);
        ASSERT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, lower.c_str(), &id, true, false), kSuccess);
        EXPECT_NE(std::u16string(id.decoded, id.decodedLength), lower) << "a taken name gets a suffix";
    }
}

TEST_F(UdfTree, LimitsOfPathAndDepth) {
    // The directory and file names are 20 and 25 characters, already 45 without separators. Making
    // the identifier and the entry still succeeds; the path limit is enforced by AddEntry.
    FileSet()->maxPathLength = 40;
    UdfDirectory* dir = image.Dir(nullptr, std::u16string(20, u'd'));
    UdfObjectId id;
    UdfDirEntry* entry = nullptr;
    ASSERT_EQ(dir->MakeEntryId(UDF_KIND_FILE, std::u16string(25, u'f').c_str(), &id, true, false), kSuccess);
    ASSERT_EQ(dir->CreateEntry(UDF_KIND_FILE, &id, &entry, false), kSuccess);
    FileIcb icb(FileSet(), image.Data(1, 1));
    ASSERT_EQ(entry->AttachIcb(&icb), kSuccess);
    EXPECT_EQ(dir->AddEntry(entry), kPathTooLong);
    // AddEntry refused the entry, so it still belongs to the test. It is deleted while the FileIcb
    // on the stack is still alive.
    delete entry;

    // The path limit is raised so that the depth limit is the one that gets hit.
    FileSet()->maxPathLength = 1023;
    FileSet()->maxDepth = 3;
    UdfDirectory* second = image.Dir(dir, u"two");
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->MakeEntryId(UDF_KIND_DIRECTORY, u"three", &id, true, false), kSuccess);
    // The root has depth 0, the first directory 1 and "two" 2. A directory at depth 3 would reach
    // maxDepth and is refused, so the deepest one allowed is maxDepth - 1.
    EXPECT_EQ(second->CreateEntry(UDF_KIND_DIRECTORY, &id, &entry, true), kTooDeep);
    // A move counts the subtree that moves, and never into itself.
    UdfDirectory* other = image.Dir(nullptr, u"other");
    // "two" lies inside the directory to be moved, so the move would cut the subtree off from the
    // root.
    EXPECT_EQ(second->CheckMoveEntry(dir, nullptr, true), kNotAllowed);
    // "other" has depth 1, so the moved directory would land at 2, which is allowed, but its child
    // "two" would land at 3.
    EXPECT_EQ(other->CheckMoveEntry(dir, nullptr, true), kTooDeep);
    // With false as the last argument the move is really carried out, as the new parent and depth
    // show.
    EXPECT_EQ(Root()->CheckMoveEntry(second, nullptr, false), kSuccess);
    EXPECT_EQ(second->parent, Root());
    EXPECT_EQ(second->depth, 1u);

    UdfDirEntry* nameless = nullptr;
    UdfObjectId empty;
    empty.Clear();
    // CreateEntry accepts the empty identifier; the refusal and its message come from AddEntry,
    // which leaves the entry to the test to delete.
    ASSERT_EQ(Root()->CreateEntry(UDF_KIND_DIRECTORY, &empty, &nameless, false), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(Root()->AddEntry(nameless), kBadIdentifier);
    EXPECT_TRUE(capture.Contains(1025, "Empty object identifier found in UdfDirectory::AddEntry()"));
    delete nameless;
}

TEST_F(UdfTree, LinksAndTheirCounts) {
    FileData* data = image.Data(10, 1);
    UdfDirEntry* first = image.File(nullptr, u"one", data);
    UdfDirectory* dir = image.Dir(nullptr, u"dir");
    UdfDirEntry* second = image.File(dir, u"two", data);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // Two entries made from the same FileData share one ICB, and its link count is the number of
    // entries attached.
    EXPECT_EQ(first->icb, second->icb);
    EXPECT_EQ(first->icb->linkCount, 2u);
    // The root: its parent descriptor and one per subdirectory (ECMA-167 4/14.9.6).
    image.Dir(dir, u"sub");
    // Here that is 1 for the root itself plus 1 for "dir"; the file "one" adds nothing. "dir"
    // reaches 2 in the same way through "sub".
    EXPECT_EQ(Root()->icb->linkCount, 2u);
    EXPECT_EQ(dir->icb->linkCount, 2u);

    const size_t before = image.tree.destroyed.size();
    // This is not a real VolDirEntry, so nothing may look inside it. It serves to show that
    // deleting a linked entry reports exactly one destruction to the tree.
    second->volDirEntry = reinterpret_cast<VolDirEntry*>(second);
    delete second;
    EXPECT_EQ(first->icb->linkCount, 1u);
    ASSERT_EQ(image.tree.destroyed.size(), before + 1);

    // The link count is a 16-bit field on disc, so 65535 is the highest it can hold and one more
    // link has to be refused.
    first->icb->linkCount = 65535;
    UdfDirEntry* third = nullptr;
    UdfObjectId id;
    ASSERT_EQ(Root()->MakeEntryId(UDF_KIND_FILE, u"three", &id, true, false), kSuccess);
    ASSERT_EQ(Root()->CreateEntry(UDF_KIND_FILE, &id, &third, false), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(third->AttachIcb(first->icb), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Too many links for this object"));
    delete third;
    // Puts back the true count, with "one" as the sole link left, because Build() writes this
    // field and the reader checks it below.
    first->icb->linkCount = 1;

    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    EXPECT_EQ(reader.root.linkCount, 2u);
    EXPECT_EQ(reader.root.uniqueId, 0u);
    EXPECT_EQ(reader.Find(u"dir")->linkCount, 2u);
    EXPECT_EQ(reader.Find(u"one")->linkCount, 1u);
    EXPECT_GE(reader.Find(u"one")->uniqueId, 16u);
}

TEST_F(UdfTree, UniqueIdsStartAtSixteenInPlacementOrder) {
    image.File(nullptr, u"a", image.Data(1, 1));
    image.File(nullptr, u"b", image.Data(1, 2));
    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    EXPECT_EQ(reader.Find(u"a")->uniqueId, 16u);
    EXPECT_EQ(reader.Find(u"b")->uniqueId, 17u);
    EXPECT_EQ(reader.Find(u"a")->fidUniqueId, 16u);
    EXPECT_EQ(reader.nextUniqueId, 18u);
    EXPECT_EQ(image.udf.NextUniqueId(), 18u);
    // The value itself is still handed out, but the counter then jumps over 0x100000000 to
    // 0x10000000F. Ids whose low 32 bits are below 16 are left out, just as at the start.
    image.udf.nextUniqueId = 0xFFFFFFFFull;
    EXPECT_EQ(image.udf.NextUniqueId(), 0xFFFFFFFFull);
    EXPECT_EQ(image.udf.nextUniqueId, 0x100000010ull);
}

// Entries are added in the wrong order on purpose, so the expected lists can only come from
// RegisterDirectories and not from the order of creation.
TEST_F(UdfTree, BdmvOrder) {
    FileSet()->bdmv = true;
    image.File(nullptr, u"first.txt", image.Data(1, 1));
    UdfDirectory* bdmv = image.Dir(nullptr, u"BDMV");
    EXPECT_EQ(FileSet()->RegisterDirectories(0, false), kNotFound);
    UdfDirectory* certificate = image.Dir(nullptr, u"CERTIFICATE");
    image.Dir(certificate, u"BACKUP");
    image.File(certificate, u"id.bdmv", image.Data(1, 2));
    image.Dir(bdmv, u"STREAM");
    image.Dir(bdmv, u"PLAYLIST");
    image.File(bdmv, u"MovieObject.bdmv", image.Data(1, 3));
    image.File(bdmv, u"index.bdmv", image.Data(1, 4));
    UdfDirEntry* stream = nullptr;
    // The cast below is sound because STREAM was created as a directory a few lines up.
    ASSERT_EQ(bdmv->FindEntryByName(u"STREAM", &stream), kSuccess);
    image.File(static_cast<UdfDirectory*>(stream), u"00000.m2ts", image.Data(6144, 5));
    ASSERT_EQ(FileSet()->RegisterDirectories(0, true), kSuccess);

    std::vector<std::u16string> top, inside, certs;
    for (UdfDirEntry* e = Root()->FirstChild(); e != nullptr; e = Root()->NextChild(e))
        top.push_back(NameOf(e));
    for (UdfDirEntry* e = bdmv->FirstChild(); e != nullptr; e = bdmv->NextChild(e))
        inside.push_back(NameOf(e));
    for (UdfDirEntry* e = certificate->FirstChild(); e != nullptr; e = certificate->NextChild(e))
        certs.push_back(NameOf(e));
    EXPECT_EQ(top, (std::vector<std::u16string>{u"BDMV", u"CERTIFICATE", u"first.txt"}));
    // Files come before directories here, and index.bdmv before MovieObject.bdmv although it was
    // added later. At the top it is the reverse: the two directories precede first.txt.
    EXPECT_EQ(inside,
              (std::vector<std::u16string>{u"index.bdmv", u"MovieObject.bdmv", u"PLAYLIST", u"STREAM"}));
    EXPECT_EQ(certs, (std::vector<std::u16string>{u"id.bdmv", u"BACKUP"}));

    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    // The stream file must carry the real-time file type on disc, and the root's children must be
    // written in the order set in memory.
    EXPECT_EQ(reader.Find(u"BDMV/STREAM/00000.m2ts")->fileType, UDF_FILE_TYPE_REALTIME);
    EXPECT_EQ(reader.root.children[0].name, u"BDMV");
}

// A File Entry holds every allocation descriptor of its file or refuses the
// file: a cut list would describe a shorter file.
TEST(UdfFileEntry, AllocationDescriptorsFitOrTheFileIsRefused) {
    // An extent length has 30 bits, so the largest length that is still a whole number of
    // 2048-byte sectors is 2^30 - 2048 = 1073739776.
    const uint64_t maxExtent = (uint64_t{1} << 30) - 2048;
    for (uint16_t revision : {0x0102, 0x0201}) {
        ImageOptions options;
        options.revision = revision;
        // What the fixed part of the entry leaves of one sector, in 8-byte descriptors: (2048 -
        // 176) / 8 = 234 for revision 0x0102 and (2048 - 216) / 8 = 229 for 0x0201.
        const uint32_t room = (2048 - (revision == 0x0102 ? 176 : 216)) / 8;
        UdfImage image(options);
        FileData* fits = image.Data(room * maxExtent, 1, true);
        image.File(nullptr, u"fits.bin", fits);
        // The medium is lent to the volume just for this call. Update() on its own is enough to
        // show that the file is accepted, without writing its hundreds of gigabytes.
        image.volume.medium = &image.medium;
        EXPECT_EQ(image.zone.Update(nullptr), kSuccess);
        image.volume.medium = nullptr;

        UdfImage refused(options);
        // A single byte more needs one further descriptor, the 235th or 230th, for which the
        // sector has no room.
        refused.File(nullptr, u"too big.bin", refused.Data(room * maxExtent + 1, 2, true));
        MessageCapture capture;
        EXPECT_EQ(refused.Build(), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "File is too large for a UDF File Entry"));
        EXPECT_TRUE(refused.Bytes().empty()) << "nothing is written";
    }
}

// Three full extents hold 3221219328 bytes, which is 6144 short of 3 GiB, so a fourth extent takes
// the last three sectors.
TEST(UdfFileEntry, ThreeGibibytesTakeFourExtents) {
    ImageOptions options;
    UdfImage image(options);
    FileData* data = image.Data(uint64_t{3} << 30, 1, true);
    UdfDirEntry* entry = image.File(nullptr, u"three.bin", data);
    image.volume.medium = &image.medium;
    ASSERT_EQ(image.zone.Update(nullptr), kSuccess);
    image.volume.medium = nullptr;
    uint8_t ads[2048];
    uint32_t length = 0;
    // Starts out true so that the check below proves BuildDataAds set it. Short descriptors are 8
    // bytes, a length and then a position, so four of them make 32.
    bool longAds = true;
    ASSERT_EQ(entry->icb->BuildDataAds(ads, sizeof ads, &length, &longAds), kSuccess);
    EXPECT_FALSE(longAds);
    ASSERT_EQ(length, 32u);
    const uint32_t first = Le32(ads + 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Le32(ads + 8 * i), (1u << 30) - 2048);
        // A full extent covers 2^19 - 1 = 524287 sectors, and the next one starts right behind it:
        // the file is contiguous even though its description is split.
        EXPECT_EQ(Le32(ads + 8 * i + 4), first + i * ((1u << 19) - 1));
    }
    EXPECT_EQ(Le32(ads + 24), 6144u);
}

TEST(UdfFileEntry, CopyInformationAddsItsAttributes) {
    ImageOptions options;
    options.revision = 0x0201;
    UdfImage image(options);
    FsCopyInfo info;
    info.kind = 1;
    info.enabled = 1;
    info.mode = 2;
    info.protection[0] = 1;
    image.udf.SetCopyInfo(nullptr, &info);
    image.File(nullptr, u"movie.vob", image.Data(4096, 1));
    ASSERT_EQ(image.Build(), kSuccess);
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    const ReadNode* node = reader.Find(u"movie.vob");
    EXPECT_EQ(node->eaLength, 132u);
    // Both bits of the mask have to be set; the other flag bits are not checked.
    EXPECT_EQ(node->icbFlags & 0x210, 0x210);
    // The extra attributes take room in the File Entry and must not shift or change the file's
    // data.
    EXPECT_EQ(reader.Contents(*node), image.files[0]->content.Bytes());
    // Serial number 0 in every tag, partition contents flags 2, no system class.
    const uint8_t* pd = reader.Sector(reader.mainSequence + 2);
    EXPECT_EQ(Le16(pd + 6), 0u);
    EXPECT_EQ(pd[24], 2);
    // The identifier at 196 begins with a flags byte and 23 characters, so its suffix starts 24
    // bytes in.
    EXPECT_EQ(pd[196 + 24], 0) << "implementation suffix without system class";
}

}  // namespace
