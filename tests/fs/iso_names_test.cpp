// Identifiers from object names under each rule set, uniqueness suffixes,
// lookups, the limits of depth, path length and directory count, and what
// the tree tells the volume's directory tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_volume.h"
#include "iso_fixture.h"
#include "support/message_capture.h"

namespace {

using namespace isotest;

// The struct starts zeroed, so each length, depth and path field that a caller does not set reads
// as 0. A test that wants its own lengths fills those fields afterwards, as the rules record test
// does with MXISO_LEVEL_LENGTHS.
mxIso9660Rules IsoRules(uint32_t level, int32_t characters, uint32_t flags) {
    mxIso9660Rules rules{};
    rules.StructLength = sizeof rules;
    rules.Level = level;
    rules.Characters = characters;
    rules.Flags = flags;
    return rules;
}

// The decoded identifier of a name, or "error N".
std::string IdOf(IsoFileSet* fileSet, uint8_t kind, const std::u16string& name, bool strict = false) {
    // No directory takes part here, so a numbered suffix for a taken name cannot show up. The hash
    // suffix can, because it depends on the name and the rules alone.
    IsoObjectId id;
    const ResultCode result = fileSet->MakeIdFromObjectName(kind, name.c_str(), &id, strict);
    if (result != kSuccess)
        return "error " + std::to_string(result);
    // The string is built from pointer and length, so nothing here relies on a terminating zero
    // after the decoded characters.
    return Utf8(std::u16string(id.decoded, id.decodedLength));
}

// Leading zeros are kept, so 0x2F gives "002F" and a hash takes four digits whatever its value.
// Four digits and the terminator fit the 8 bytes.
std::string Hex4(uint16_t value) {
    char text[8];
    snprintf(text, sizeof text, "%04X", value);
    return text;
}

// googletest builds a new fixture for each test, so rules applied or entries added in one test do
// not reach the next. The image must stay declared ahead of the two pointers: members are
// initialised in declaration order, and both pointers are taken from it.
class IsoNames : public testing::Test {
protected:
    IsoImage image{1, true};
    IsoFileSet* iso = image.Iso();
    IsoFileSet* joliet = image.Joliet();
};

// The two DEFAULT values mean that no rules are applied and the file set keeps those it was
// created with. The other three are turned into an ApplyIso9660Rules call in the loop of the test
// below.
enum RuleSet { ISO_DEFAULT, LEVEL0_STRICT, LEVEL0_RELAXED, LEVEL1, JOLIET_DEFAULT };

// A character that is not allowed is either dropped or replaced, and the table fixes which. By
// default spaces, colons and wildcards vanish, while a semicolon and the Japanese characters
// become underscores; the strict level 0 set drops the accented letter. Only the last dot
// separates an extension, so "a.b.c" gives "a_b.c". A directory limit covers the whole identifier:
// "Directory.Name" becomes "Dire.Nam", 4 + 1 + 3 = 8 characters. A name with nothing left is
// refused with 505.
TEST_F(IsoNames, ObjectNamesBecomeIdentifiersUnderEachRuleSet) {
    // Longer than the 64 characters a Joliet identifier gets here. Without an extension it is cut
    // to 64; with ".txt" the extension survives and the name part is cut to 60, again 64 in all.
    const std::u16string seventy(70, u'n');
    // The emoji is a surrogate pair at units 64 and 65, so a plain cut after 64 units would keep
    // half of it. The expected result has 63 characters: the pair goes as a whole.
    const std::u16string smiley63 = std::u16string(63, u'a') + u"\U0001F600bc";
    struct Case {
        RuleSet rules;
        uint8_t kind;
        std::u16string name;
        std::string id;
    } cases[] = {
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"readme", "readme."},
        {ISO_DEFAULT, ISO_ENTRY_DIRECTORY, u"a.b.c", "a_b.c"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"Read Me.txt", "ReadMe.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"verylongname.text", "verylong.tex"},
        {ISO_DEFAULT, ISO_ENTRY_DIRECTORY, u"Directory.Name", "Dire.Nam"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"caf\u00e9.txt", "caf\u00e9.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"\u65e5\u672c.txt", "__.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"a:b*c?.txt", "abc.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"plus+eq=.txt", "plus+eq=.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"a;b.txt", "a_b.txt"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"x;1", "x_1."},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"", "error 505"},
        {ISO_DEFAULT, ISO_ENTRY_FILE, u"???", "error 505"},
        {LEVEL0_STRICT, ISO_ENTRY_FILE, u"readme", "README."},
        {LEVEL0_STRICT, ISO_ENTRY_DIRECTORY, u"a.b.c", "ABC"},
        {LEVEL0_STRICT, ISO_ENTRY_FILE, u"Read Me.txt", "README.TXT"},
        {LEVEL0_STRICT, ISO_ENTRY_FILE, u"caf\u00e9.txt", "CAF.TXT"},
        {LEVEL0_STRICT, ISO_ENTRY_FILE, u"a-b+c.t-t", "ABC.TT"},
        {LEVEL0_RELAXED, ISO_ENTRY_FILE, u"Read Me.txt", "README.TXT"},
        {LEVEL0_RELAXED, ISO_ENTRY_FILE, u"a-b.t~t", "A-B.TT"},
        {LEVEL0_RELAXED, ISO_ENTRY_DIRECTORY, u"dir.ext", "DIR.EXT"},
        {LEVEL1, ISO_ENTRY_FILE, u"a fairly long file name.extension", "AFAIRLYLONGFILENAME.EXTENSION"},
        {LEVEL1, ISO_ENTRY_DIRECTORY, u"a.fairly.long.directory.name.here", "AFAIRLYLONGDIRECTORYNAMEHERE"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"readme", "readme"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"Read Me.tar.gz", "Read Me.tar.gz"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"\u65e5\u672c.txt", "\u65e5\u672c.txt"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"a:b*c?.txt", "abc.txt"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"a;b.txt", "a_b.txt"},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, seventy, Utf8(std::u16string(64, u'n'))},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, seventy + u".txt", Utf8(std::u16string(60, u'n') + u".txt")},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, smiley63, Utf8(std::u16string(63, u'a'))},
        {JOLIET_DEFAULT, ISO_ENTRY_FILE, u"\U0001F600.txt", "\U0001F600.txt"},
    };
    // Strict and relaxed level 0 differ only in the Characters value, 0 against 1. The relaxed set
    // keeps "-" but still drops "~" from a name, so "a-b.t~t" gives "A-B.TT", although its own
    // suffixes are written with "~".
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        // Applied rules stay with a file set, so each case needs its own image; a shared one would
        // run a later default case under the rules of an earlier one.
        IsoImage fresh(1, true);
        IsoFileSet* fileSet = c.rules == JOLIET_DEFAULT ? fresh.Joliet() : fresh.Iso();
        if (c.rules == LEVEL0_STRICT)
            fileSet->ApplyIso9660Rules(IsoRules(0, 0, MXISO_UNIQUE_NAMES));
        else if (c.rules == LEVEL0_RELAXED)
            fileSet->ApplyIso9660Rules(IsoRules(0, 1, MXISO_UNIQUE_NAMES));
        else if (c.rules == LEVEL1)
            fileSet->ApplyIso9660Rules(IsoRules(1, 0, MXISO_UNIQUE_NAMES));
        MessageCapture quiet;
        EXPECT_EQ(IdOf(fileSet, c.kind, c.name), c.id);
    }
}

// Directory order: the name part, then the extension, each padded with spaces
// (Joliet: zero bytes) to the longer one's length, byte by byte.
TEST(IsoIdentifierOrder, NamesThenExtensionsComparePaddedToTheLongerOne) {
    // The lengths are spelled out because the strings hold zero bytes: each Joliet character is
    // two bytes, high byte first. Built from the literal alone, each string would end at its first
    // byte and be empty.
    const std::string j1("\0A\0.\0B", 6);      // Joliet "A.B"
    const std::string j2("\0A\0B", 4);          // Joliet "AB"
    const std::string j3("\0A\0.\0B\0C", 8);  // Joliet "A.BC"
    // The digits of a name are compared as bytes, not as numbers: "FILE0001234" sorts before
    // "FILE000124" because the tenth characters, "3" and "4", already decide. A missing extension
    // counts as padding, so "A.B" follows "A", and with equal names and extensions the version
    // number decides.
    const struct {
        std::string a;
        std::string b;
        uint32_t type;
        int expected;
    } cases[] = {
        {"A", "A", ISO_FS_PRIMARY, 0},
        {"A", "A!", ISO_FS_PRIMARY, -1},     // "!" sorts behind the space the shorter name is padded with
        {"A!", "A", ISO_FS_PRIMARY, 1},
        {"A", std::string("A\x1F"), ISO_FS_PRIMARY, 1},   // a byte below the space sorts before it
        {"A .X", "A.X", ISO_FS_PRIMARY, 0},  // trailing spaces of a name part count as padding
        {"AB.C", "A.D", ISO_FS_PRIMARY, 1},  // the name parts decide before the extensions
        {"A-.X", "A.X", ISO_FS_PRIMARY, 1},  // "-" behind the padding space, though "." is behind "-"
        {"A.B", "A", ISO_FS_PRIMARY, 1},
        {"A.B;1", "A.B;2", ISO_FS_PRIMARY, -1},
        {"FILE000123.DAT;1", "FILE000124.DAT;1", ISO_FS_PRIMARY, -1},
        {"FILE0001234.DAT;1", "FILE000124.DAT;1", ISO_FS_PRIMARY, -1},
        {"Z", "AA", ISO_FS_PRIMARY, 1},
        {"", "A", ISO_FS_PRIMARY, -1},
        {j1, j2, ISO_FS_JOLIET, -1},         // name "A" against "AB": the zero pad sorts first
        {j2, j1, ISO_FS_JOLIET, 1},
        {j1, j3, ISO_FS_JOLIET, -1},
        {j3, j3, ISO_FS_JOLIET, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.a << "\" against \"" << c.b << "\" type " << c.type);
        const int compared = IsoCompareIdentifiers(reinterpret_cast<const uint8_t*>(c.a.data()),
                                                   static_cast<uint32_t>(c.a.size()),
                                                   reinterpret_cast<const uint8_t*>(c.b.data()),
                                                   static_cast<uint32_t>(c.b.size()), c.type);
        // Only the sign of the result is checked, so the comparison is free to return any negative
        // or positive value.
        EXPECT_EQ(compared < 0 ? -1 : compared > 0 ? 1 : 0, c.expected);
    }
}

TEST_F(IsoNames, RulesRecordsSetLengthsModesAndFlags) {
    // With no flags set, a taken identifier is refused instead of being given a suffix. Level 0
    // with strict characters also leaves directories without an extension.
    iso->ApplyIso9660Rules(IsoRules(0, 0, 0));
    EXPECT_EQ(iso->rules.uniqueMode, ISO_UNIQUE_REFUSE);
    EXPECT_EQ(iso->rules.nameFlags, 0x31u);
    EXPECT_EQ(iso->rules.dirExtension, 0u);
    EXPECT_EQ(iso->rules.dirId, 8u);
    EXPECT_EQ(iso->rules.maxDepth, 8u);
    EXPECT_EQ(iso->rules.maxPath, 255u);

    // MXISO_UNIQUE_NAMES and MXISO_HASH_SUFFIX are both set, and the hash mode wins.
    iso->ApplyIso9660Rules(IsoRules(2, 2, MXISO_UNIQUE_NAMES | MXISO_HASH_SUFFIX | MXISO_UPPER_CASE |
                                              MXISO_NO_SEPARATOR | MXISO_NO_VERSION));
    EXPECT_EQ(iso->rules.uniqueMode, ISO_UNIQUE_HASH);
    EXPECT_EQ(iso->rules.nameFlags, 0xB200u);
    EXPECT_EQ(iso->rules.fileName, 30u);
    // Here directories get an extension length, unlike under the strict characters above, where it
    // was 0.
    EXPECT_EQ(iso->rules.dirExtension, 30u);

    // MXISO_LEVEL_LENGTHS takes the lengths from the struct instead of from a level. The 26 for a
    // whole file identifier leaves room for 20 characters of name, the dot and 5 of extension.
    mxIso9660Rules own = IsoRules(MXISO_LEVEL_LENGTHS, 0, MXISO_UNIQUE_NAMES | MXISO_ALTERNATE_NAME);
    own.FileNameLength = 20;
    own.FileExtLength = 5;
    own.FileIdLength = 26;
    own.DirNameLength = 12;
    own.DirExtLength = 0;
    own.DirIdLength = 12;
    own.MaxDepth = 4;
    own.MaxPathLength = 100;
    iso->ApplyIso9660Rules(own);
    EXPECT_EQ(iso->rules.nameFlags, 0x31u);
    EXPECT_EQ(iso->rules.fileId, 26u);
    EXPECT_EQ(iso->rules.maxDepth, 4u);
    EXPECT_EQ(iso->rules.maxPath, 100u);
    // The name part has exactly 20 characters and stays whole, while "extension" is cut to its
    // first 5, which fills the 26 allowed.
    EXPECT_EQ(IdOf(iso, ISO_ENTRY_FILE, u"twentycharacters_abc.extension"), "TWENTYCHARACTERS_ABC.EXTEN");

    // The path limit is given in characters but kept in bytes, at two bytes each, so 100 becomes
    // 200. Code that compares against rules.maxPath has to count bytes.
    mxJolietRules jolietRules{sizeof(mxJolietRules), 100, MXISO_UPPER_CASE};
    joliet->ApplyJolietRules(jolietRules);
    EXPECT_EQ(joliet->rules.uniqueMode, ISO_UNIQUE_REFUSE);
    EXPECT_EQ(joliet->rules.nameFlags, 0xB220u);
    EXPECT_EQ(joliet->rules.maxPath, 200u);
    EXPECT_EQ(IdOf(joliet, ISO_ENTRY_FILE, u"Mixed Case.txt"), "MIXED CASE.TXT");
    // A path length of 0 selects the default, 480 bytes or 240 characters.
    joliet->ApplyJolietRules(mxJolietRules{sizeof(mxJolietRules), 0, MXISO_UNIQUE_NAMES});
    EXPECT_EQ(joliet->rules.maxPath, 480u);
    EXPECT_EQ(joliet->rules.nameFlags, 0xB320u);
}

// Adds files one after another; gives the identifiers they got.
std::vector<std::string> AddAll(IsoFileSet* fileSet, const std::vector<std::u16string>& names,
                                uint8_t kind = ISO_ENTRY_FILE) {
    std::vector<std::string> ids;
    IsoDirectory* root = fileSet->Root();
    for (const std::u16string& name : names) {
        IsoObjectId id;
        // Each entry is created before the next name is tried, so an identifier counts as taken
        // for all names after it. The two flags ask for the check against existing entries and
        // permit an altered name.
        ResultCode result = root->MakeUniqueEntryId(kind, name.c_str(), &id, true, false);
        IsoDirEntry* entry = nullptr;
        // An error from either step ends up in the list as "error N", and the remaining names are
        // still tried, so the result has one item per name.
        if (result == kSuccess)
            result = root->CreateEntry(kind, id, &entry, true);
        ids.push_back(result == kSuccess ? Utf8(std::u16string(id.decoded, id.decodedLength))
                                  : "error " + std::to_string(result));
    }
    return ids;
}

// The stem gives way to the suffix so that the identifier keeps its 8 characters: "LONGNA~9" is 6
// + 2, "LONGN~10" is 5 + 3. In the Joliet part, "x.txt" and "X.txt" both stay as they are because
// identifiers differing only in case do not collide; the third name repeats the first and gets
// "x~1.txt".
TEST_F(IsoNames, TakenIdentifiersGetTheLowestFreeDecimalSuffix) {
    iso->ApplyIso9660Rules(IsoRules(0, 1, MXISO_UNIQUE_NAMES));
    std::vector<std::u16string> names;
    // All twelve names are cut to LONGNAME. The first takes it without a suffix, the next nine use
    // up ~1 to ~9, and the last two need two digits.
    for (int i = 1; i <= 12; ++i)
        names.push_back(u"longname" + U16(std::to_string(i)) + u".txt");
    EXPECT_EQ(AddAll(iso, names),
              (std::vector<std::string>{"LONGNAME.TXT", "LONGNA~1.TXT", "LONGNA~2.TXT", "LONGNA~3.TXT",
                                        "LONGNA~4.TXT", "LONGNA~5.TXT", "LONGNA~6.TXT", "LONGNA~7.TXT",
                                        "LONGNA~8.TXT", "LONGNA~9.TXT", "LONGN~10.TXT", "LONGN~11.TXT"}));
    // The search assumes the taken numbers run up from 1: with the highest
    // one-digit number taken, a freed lower one is not looked for.
    IsoDirEntry* found = nullptr;
    ASSERT_EQ(iso->Root()->FindEntryByName(u"LONGNA~4.TXT", &found), kSuccess);
    // Deleting an entry also takes it out of its directory, which is what frees the identifier.
    delete found;
    EXPECT_EQ(AddAll(iso, {u"longname99.txt"}), (std::vector<std::string>{"LONGN~12.TXT"}));
    // Now number 9 is free as well as 4, and the search settles on 9. With 9 taken again the next
    // name moves on past 10, 11 and 12 to 13, and 4 stays unused.
    ASSERT_EQ(iso->Root()->FindEntryByName(u"LONGNA~9.TXT", &found), kSuccess);
    delete found;
    EXPECT_EQ(AddAll(iso, {u"longname98.txt", u"longname97.txt"}),
              (std::vector<std::string>{"LONGNA~9.TXT", "LONGN~13.TXT"}));

    // Without the relaxed characters the suffix begins with an underscore; directories too.
    IsoImage strict(1, false);
    // Under the strict characters the space and the hyphen are dropped, so all three names become
    // PROGRAMFILES and are cut to the same 8 characters.
    strict.Iso()->ApplyIso9660Rules(IsoRules(0, 0, MXISO_UNIQUE_NAMES));
    EXPECT_EQ(AddAll(strict.Iso(), {u"Program Files", u"program-files", u"PROGRAMFILES"}, ISO_ENTRY_DIRECTORY),
              (std::vector<std::string>{"PROGRAMF", "PROGRA_1", "PROGRA_2"}));

    // Joliet: the suffix goes in front of the extension.
    EXPECT_EQ(AddAll(joliet, {u"x.txt", u"X.txt", u"x.txt"}),
              (std::vector<std::string>{"x.txt", "X.txt", "x~1.txt"}));
}

TEST_F(IsoNames, TakenIdentifiersAreRefusedWhereNoSuffixMayBeAdded) {
    ASSERT_EQ(AddAll(iso, {u"same.txt"}), (std::vector<std::string>{"same.txt"}));
    IsoObjectId id;
    // The last argument asks for the name unchanged. A suffix would alter it, so the taken
    // identifier is refused even though these rules would otherwise add one.
    EXPECT_EQ(iso->Root()->MakeUniqueEntryId(ISO_ENTRY_FILE, u"same.txt", &id, true, true), kNameTaken);
    // Without the check the identifier is given as made.
    EXPECT_EQ(iso->Root()->MakeUniqueEntryId(ISO_ENTRY_FILE, u"same.txt", &id, false, true), kSuccess);

    iso->ApplyIso9660Rules(IsoRules(0, 0, 0));   // mode 0
    // The entry "same.txt" made under the earlier rules keeps its lower-case identifier when the
    // rules change. The check compares exactly, so "SAME.TXT" is still free here and is taken only
    // once the next line has added it.
    EXPECT_EQ(iso->Root()->MakeUniqueEntryId(ISO_ENTRY_FILE, u"SAME.TXT", &id, true, false), kSuccess);
    ASSERT_EQ(AddAll(iso, {u"SAME.TXT"}), (std::vector<std::string>{"SAME.TXT"}));
    EXPECT_EQ(iso->Root()->MakeUniqueEntryId(ISO_ENTRY_FILE, u"SAME.TXT", &id, true, false), kNameTaken);
    // An altered name is refused only where the caller asks for the name unchanged.
    EXPECT_EQ(IdOf(iso, ISO_ENTRY_FILE, u"verylongname.text", true), "error 505");
    EXPECT_EQ(IdOf(iso, ISO_ENTRY_FILE, u"verylongname.text", false), "VERYLONG.TEX");
}

// In hash mode the suffix is added whenever the rules alter a name, whether or not the identifier
// is taken. The expected values come from HashName itself, so the test fixes where the hash goes
// and how it is written, not its value.
TEST_F(IsoNames, AlteredNamesGetAHashSuffixInHashMode) {
    iso->ApplyIso9660Rules(IsoRules(0, 1, MXISO_UNIQUE_NAMES | MXISO_HASH_SUFFIX));
    // The hash covers the whole object name as given, extension included: "verylongname.text" has
    // 17 characters. With "~" and four digits, 3 characters of the name remain, which makes 8.
    const std::string hash = Hex4(IsoObjectId::HashName(u"verylongname.text", 17));
    EXPECT_EQ(IdOf(iso, ISO_ENTRY_FILE, u"verylongname.text"), "VER~" + hash + ".TEX");
    EXPECT_EQ(IdOf(iso, ISO_ENTRY_FILE, u"short.txt"), "SHORT.TXT");   // unaltered: no suffix

    // The entry is found by the name it was made from.
    ASSERT_EQ(AddAll(iso, {u"verylongname.text"}), (std::vector<std::string>{"VER~" + hash + ".TEX"}));
    IsoDirEntry* found = nullptr;
    // This lookup accepts the original name, although the directory holds only the altered
    // identifier. FindEntryByName looks for the identifier as stored and so does not find it.
    EXPECT_EQ(iso->Root()->FindEntryByObjectName(u"verylongname.text", &found), kSuccess);
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(iso->Root()->FindEntryByName(u"verylongname.text", &found), kNotFound);
}

// The same file name is put into two directories, so a lookup that searched the wrong one would
// return the other entry. A null parent in the fixture calls stands for the root.
TEST_F(IsoNames, LookupsByIdentifierNameAndPath) {
    IsoDirectory* docs = image.AddDir(iso, nullptr, u"docs");
    IsoDirectory* sub = image.AddDir(iso, docs, u"sub");
    IsoDirEntry* file = image.AddFile(iso, sub, u"readme.txt", image.Data(std::string("x")));
    IsoDirEntry* other = image.AddFile(iso, docs, u"readme.txt", image.Data(std::string("y")));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);

    IsoDirEntry* found = nullptr;
    // Lookup by name ignores case, in contrast to FindEntry below, which takes an identifier and
    // compares it exactly.
    EXPECT_EQ(sub->FindEntryByName(u"README.TXT", &found), kSuccess);
    EXPECT_EQ(found, file);
    EXPECT_EQ(docs->FindEntryByName(u"readme.TXT", &found), kSuccess);
    EXPECT_EQ(found, other);
    EXPECT_EQ(sub->FindEntryByName(u".", &found), kSuccess);
    EXPECT_EQ(found, sub);
    EXPECT_EQ(sub->FindEntryByName(u"..", &found), kSuccess);
    EXPECT_EQ(found, docs);
    // The root is its own parent, so ".." there gives the root again instead of failing.
    EXPECT_EQ(iso->Root()->FindEntryByName(u"..", &found), kSuccess);
    EXPECT_EQ(found, iso->Root());

    IsoObjectId id;
    ASSERT_EQ(file->GetObjectId(&id), kSuccess);
    EXPECT_EQ(sub->FindEntry(id, &found), kSuccess);
    EXPECT_EQ(found, file);
    IsoObjectId upper;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_FILE, u"README.TXT", &upper, false), kSuccess);
    EXPECT_EQ(sub->FindEntry(upper, &found), kNotFound);   // identifiers compare exactly
    // Only the length is set and the rest of the identifier is never made. FindEntry must report
    // this as an internal error with a message, not as a plain "not found".
    IsoObjectId incomplete;
    incomplete.rawLength = 4;
    {
        MessageCapture capture;
        EXPECT_EQ(sub->FindEntry(incomplete, &found), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "Incomplete object identifier detected in IsoDirectory::FindEntry()"));
    }

    // A path may begin with a backslash or not, its components ignore case, and an empty path
    // means the root.
    EXPECT_EQ(iso->FindPath(u"docs\\sub\\readme.txt", &found), kSuccess);
    EXPECT_EQ(found, file);
    EXPECT_EQ(iso->FindPath(u"\\DOCS\\README.TXT", &found), kSuccess);
    EXPECT_EQ(found, other);
    EXPECT_EQ(iso->FindPath(u"", &found), kSuccess);
    EXPECT_EQ(found, iso->Root());
    // A file in the middle of a path has nothing below it, so the result is the same kNotFound as
    // for a missing name.
    EXPECT_EQ(iso->FindPath(u"docs\\readme.txt\\x", &found), kNotFound);
    EXPECT_EQ(iso->FindPath(u"docs\\missing", &found), kNotFound);

    char16_t path[kIsoPathChars];
    file->GetPath(path);
    EXPECT_EQ(Utf8(path), "\\docs\\sub\\readme.txt");
    iso->Root()->GetPath(path);
    EXPECT_EQ(Utf8(path), "\\");
}

TEST_F(IsoNames, ALongPathIsShortenedWithDots) {
    // With the usual limit on path length the directories below could not all be created, and
    // there would be no path long enough to shorten.
    joliet->rules.maxPath = kIsoNoLimit;
    IsoDirectory* directory = joliet->Root();
    const std::u16string name(60, u'd');
    // 60 letters, one digit and the backslash make 62 characters per component. The modulo keeps
    // the number to one digit, so that all components are equally long and the sum below holds.
    for (int i = 0; i < 18; ++i)
        directory = image.AddDir(joliet, directory, name + U16(std::to_string(i % 10)));
    IsoDirEntry* file = image.AddFile(joliet, directory, u"last.txt", image.Data(std::string("z")));
    ASSERT_NE(file, nullptr);
    char16_t path[kIsoPathChars];
    file->GetPath(path);
    const std::string text = Utf8(path);
    // 16 components of 62 characters fit; the last two directories do not.
    const std::string component = "\\" + Utf8(name);
    EXPECT_EQ(text.substr(0, 62), component + "0");
    // 992 characters for the 16 whole components, 4 for each of the two "\..." and 9 for
    // "\last.txt", 1009 in all. The last component is kept in full however many directories before
    // it are shortened.
    EXPECT_EQ(text.size(), 16u * 62 + 4 + 4 + 9);
    EXPECT_EQ(text.substr(16 * 62), "\\...\\...\\last.txt");
}

TEST_F(IsoNames, ADirectoryAtTheDeepestLevelGetsNoSubdirectory) {
    // Eight levels with the root: a directory at level 7 gets no subdirectory.
    IsoDirectory* directory = iso->Root();
    for (int level = 1; level <= 7; ++level)
        directory = image.AddDir(iso, directory, u"d" + U16(std::to_string(level)));
    ASSERT_EQ(directory->Level(), 7u);
    IsoObjectId id;
    // Making the identifier succeeds because it does not depend on where the entry goes; the depth
    // is checked only when the entry is created in a directory.
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, u"d8", &id, false), kSuccess);
    IsoDirEntry* entry = nullptr;
    EXPECT_EQ(directory->CreateEntry(ISO_ENTRY_DIRECTORY, id, &entry, true), kTooDeep);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(directory->ChildCount(), 0u);
    // The limit is on directory levels, so a file still fits into the deepest directory.
    EXPECT_NE(image.AddFile(iso, directory, u"file.txt", image.Data(std::string("f"))), nullptr);

}

TEST_F(IsoNames, PathLengthCountsEveryAncestor) {
    // Level 1 allows directory names of 31 characters, which is needed to reach the path limit of
    // 255 bytes within the seven levels available.
    iso->ApplyIso9660Rules(IsoRules(1, 0, MXISO_UNIQUE_NAMES));
    IsoDirectory* deep = iso->Root();
    for (int level = 1; level <= 7; ++level)
        deep = image.AddDir(iso, deep, std::u16string(30, u'A') + U16(std::to_string(level)));
    // "\" and 7 directories of 31 characters with their "\": 225 bytes.
    IsoObjectId fits;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_FILE, std::u16string(29, u'F').c_str(), &fits, false), kSuccess);
    // The dot that ends a file name without an extension counts too: 29 letters give 30 bytes, and
    // 225 + 30 is exactly 255. One more letter makes 256.
    ASSERT_EQ(fits.rawLength, 30u);
    IsoDirEntry* entry = nullptr;
    EXPECT_EQ(deep->CreateEntry(ISO_ENTRY_FILE, fits, &entry, true), kSuccess);   // 255 bytes
    IsoObjectId longer;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_FILE, std::u16string(30, u'G').c_str(), &longer, false), kSuccess);
    entry = nullptr;
    EXPECT_EQ(deep->CreateEntry(ISO_ENTRY_FILE, longer, &entry, true), kPathTooLong);   // 256 bytes
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(deep->ChildCount(), 1u);
    // A move counts the new identifier and the longest path below what moves.
    IsoDirectory* sixth = deep->Parent();
    // MoveEntry is called on the destination, here the present parent. The last argument true only
    // checks the move, and the null identifier means that no new name is given.
    EXPECT_EQ(sixth->MoveEntry(deep, nullptr, true), kSuccess);
    IsoObjectId renamed;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, u"B", &renamed, false), kSuccess);
    EXPECT_EQ(sixth->MoveEntry(deep, &renamed, false), kSuccess);
    EXPECT_EQ(deep->IdLength(), 1u);
    // Under this limit the renamed directory alone would just fit: 1 + 6 * 32 + 31 = 224 bytes.
    // The file of 30 bytes still inside it would end at 255, so the move is refused on account of
    // what lies below.
    iso->rules.maxPath = 224;
    IsoObjectId back;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, std::u16string(31, u'C').c_str(), &back, false), kSuccess);
    EXPECT_EQ(sixth->MoveEntry(deep, &back, false), kPathTooLong);
    EXPECT_EQ(deep->IdLength(), 1u);   // left as it was
}

TEST_F(IsoNames, MovesCheckTheWholeSubtree) {
    IsoDirectory* a = image.AddDir(iso, nullptr, u"a");
    IsoDirectory* b = image.AddDir(iso, a, u"b");
    IsoDirectory* c = image.AddDir(iso, b, u"c");
    IsoDirEntry* file = image.AddFile(iso, c, u"f.txt", image.Data(std::string("f")));
    IsoDirectory* target = iso->Root();
    for (int level = 1; level <= 5; ++level)
        target = image.AddDir(iso, target, u"t" + U16(std::to_string(level)));
    // b and c would land at levels 6 and 7: fine; a, b and c at 6, 7 and 8: too deep.
    EXPECT_EQ(target->MoveEntry(a, nullptr, true), kTooDeep);
    EXPECT_EQ(a->Parent(), iso->Root());
    EXPECT_EQ(target->MoveEntry(b, nullptr, true), kSuccess);
    EXPECT_EQ(b->Parent(), a);   // checked only
    IsoObjectId renamed;
    ASSERT_EQ(iso->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, u"moved", &renamed, false), kSuccess);
    // This call changes the parent and the identifier in one step. The levels of b and c and the
    // path of the file beneath them follow, and the old parent no longer finds the entry.
    EXPECT_EQ(target->MoveEntry(b, &renamed, false), kSuccess);
    EXPECT_EQ(b->Parent(), target);
    EXPECT_EQ(b->Level(), 6u);
    EXPECT_EQ(c->Level(), 7u);
    char16_t path[kIsoPathChars];
    file->GetPath(path);
    EXPECT_EQ(Utf8(path), "\\t1\\t2\\t3\\t4\\t5\\moved\\c\\f.txt");
    IsoDirEntry* found = nullptr;
    EXPECT_EQ(a->FindEntryByName(u"b", &found), kNotFound);
    EXPECT_EQ(target->FindEntryByName(u"MOVED", &found), kSuccess);

    // A directory never moves into itself or below itself.
    MessageCapture capture;
    // The two cases give different errors: a move below itself is answered with kNotAllowed, even
    // when only checked, while a directory given as its own destination is an internal error.
    EXPECT_EQ(c->MoveEntry(b, nullptr, true), kNotAllowed);
    EXPECT_EQ(b->MoveEntry(b, nullptr, false), kInternalError);
    EXPECT_EQ(b->Parent(), target);
}

TEST_F(IsoNames, NoMoreThan65535DirectoriesInAFileSet) {
    // The path tables' parent numbers are 16 bits wide.
    IsoDirectory* root = joliet->Root();
    char text[16];
    // The root counts as a directory, so the loop starts at 1 and adds 65534 more to reach the
    // limit. Five digits with leading zeros keep the names distinct and of equal length.
    for (uint32_t i = 1; i < kIsoMaxDirectories; ++i) {
        snprintf(text, sizeof text, "d%05u", i);
        IsoObjectId id;
        ASSERT_EQ(joliet->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, U16(text).c_str(), &id, false), kSuccess);
        IsoDirEntry* entry = nullptr;
        ASSERT_EQ(root->CreateEntry(ISO_ENTRY_DIRECTORY, id, &entry, true), kSuccess) << i;
    }
    EXPECT_EQ(joliet->DirectoryCount(), kIsoMaxDirectories);
    IsoObjectId id;
    ASSERT_EQ(joliet->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, u"one more", &id, false), kSuccess);
    IsoDirEntry* entry = nullptr;
    {
        MessageCapture capture;
        // The identifier is valid and free, so the refusal comes from the directory count alone.
        // The same identifier is used again below, once there is room.
        EXPECT_EQ(root->CreateEntry(ISO_ENTRY_DIRECTORY, id, &entry, true), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Too many directories"));
    }
    EXPECT_EQ(entry, nullptr);
    // Files still fit, and a directory fits again once one is gone.
    EXPECT_NE(image.AddFile(joliet, nullptr, u"file", image.Data(std::string("f"))), nullptr);
    IsoDirEntry* first = nullptr;
    ASSERT_EQ(root->FindEntryByName(u"d00001", &first), kSuccess);
    // Deleting one directory lowers the count to 65534, which lets "one more" in and brings the
    // file set back to the limit for the path table below.
    delete first;
    EXPECT_EQ(root->CreateEntry(ISO_ENTRY_DIRECTORY, id, &entry, true), kSuccess);
    EXPECT_EQ(joliet->BuildPathTable(), kSuccess);
    EXPECT_EQ(joliet->PathTableCount(), kIsoMaxDirectories);
}

TEST_F(IsoNames, DestroyedEntriesAreReportedToTheDirectoryTree) {
    IsoDirectory* docs = image.AddDir(iso, nullptr, u"docs");
    IsoDirEntry* a = image.AddFile(iso, docs, u"a.txt", image.Data(std::string("a")));
    IsoDirEntry* b = image.AddFile(iso, docs, u"b.txt", image.Data(std::string("b")));
    IsoDirEntry* c = image.AddFile(iso, nullptr, u"c.txt", image.Data(std::string("c")));
    image.tree.Link(docs, 1);
    image.tree.Link(a, 2);
    image.tree.Link(b, 3);
    image.tree.Link(c, 4);
    // The records are fetched before the delete, because docs and a no longer exist afterwards and
    // could not be asked for them.
    VolDirEntry* recordA = a->VolEntry();
    VolDirEntry* recordDocs = docs->VolEntry();

    delete docs;   // the children go first
    ASSERT_EQ(image.tree.destroyed.size(), 3u);
    EXPECT_EQ(image.tree.destroyed[2].first, recordDocs);
    // The two files may be reported in either order; what is fixed is that docs comes last, after
    // both children.
    EXPECT_TRUE(image.tree.destroyed[0].first == recordA || image.tree.destroyed[1].first == recordA);
    IsoDirEntry* found = nullptr;
    EXPECT_EQ(iso->FindPath(u"docs", &found), kNotFound);
    EXPECT_EQ(iso->DirectoryCount(), 1u);

    // Reset destroys the remaining entry c but keeps the file set and its root, which are still
    // used below. The root adds no report, so the count goes from 3 to 4. The pointer c is only
    // compared by now, never followed.
    image.iso.Reset();
    ASSERT_EQ(image.tree.destroyed.size(), 4u);
    EXPECT_EQ(image.tree.destroyed[3].second, c);
    EXPECT_EQ(iso->Root()->ChildCount(), 0u);
}

}  // namespace
