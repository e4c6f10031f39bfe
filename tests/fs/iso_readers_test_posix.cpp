// ISO 9660 and Joliet images written by the builders, read back by readers
// nobody here wrote: isoinfo and isovfy, xorriso and osirrox, pycdlib, 7-Zip
// and libcdio's iso-info. Names, descriptor fields, nesting, sizes, times,
// extents and contents are compared with what the test put in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "fs/iso/iso_volume.h"
#include "iso_fixture.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

using namespace isotest;

// The status is the command's exit code, or -1 when the command could not be started or did not
// end by a normal exit. Callers compare it with 0, so both cases count as failures.
struct Output {
    int status;
    std::string text;
};

// Runs a shell command; its output and error output together.
Output RunShell(const std::string& command) {
    // The -1 set here is what a failed popen returns to the caller, so a command that never ran
    // cannot pass for one that succeeded.
    Output output{-1, ""};
    // The redirection is appended to the end of the string, so it covers one simple command. In a
    // pipeline or a list of commands it would apply to the last one alone. Paths must already be
    // quoted by the caller, since a shell parses the text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t count = 0;
    // The pipe is read to its end before pclose. Closing it earlier could kill a command that is
    // still printing, through SIGPIPE, and the status would then tell nothing about the image.
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) != 0)
        output.text.append(buffer, count);
    const int status = pclose(pipe);
    // An exit code exists only after a normal exit. A command ended by a signal, or a pclose that
    // failed, becomes -1.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Looks the name up without running the program. The name goes into the shell unquoted, so pass
// plain command names only.
bool HaveCommand(const std::string& command) {
    return system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Uses the same absolute interpreter path as the scripts below. Another python3 found first in
// PATH might have a different set of modules.
bool HavePycdlib() {
    return system("/usr/bin/python3 -c 'import pycdlib' >/dev/null 2>&1") == 0;
}

// Each reader the tests rely on; a missing one fails the test with the package to install.
#define REQUIRE_READERS()                                                                                        \
    do {                                                                                                         \
        const char* const kReaders[][2] = {{"isoinfo", "genisoimage"}, {"isovfy", "genisoimage"},               \
                                           {"xorriso", "xorriso"},     {"osirrox", "xorriso"},                  \
                                           {"7zz", "7zip"},            {"iso-info", "libcdio-utils"}};          \
        for (const auto& reader : kReaders) {                                                                    \
            if (!HaveCommand(reader[0]))                                                                         \
                FAIL() << "the outside reader " << reader[0] << " is missing: install the Debian package "      \
                       << reader[1] << " (scripts/setup.sh does)";                                               \
        }                                                                                                        \
        if (!HavePycdlib())                                                                                      \
            FAIL() << "pycdlib is missing for /usr/bin/python3: install the Debian package python3-pycdlib "     \
                      "(scripts/setup.sh does)";                                                                 \
    } while (0)

// Splits at newlines and drops them. A final newline adds no empty last line, but blank lines
// inside the text are kept as empty strings, so callers must check before they index into a line
// or call back() on it.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Takes blanks and carriage returns off the end only; leading blanks stay. A text made up of
// nothing else becomes empty.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Paths of every entry as `isoinfo -l` lists them (directories with a "/").
std::set<std::string> IsoinfoPaths(const std::string& image, bool joliet) {
    // -J selects the Joliet tree instead of the ISO one, and -j names the character set its names
    // are printed in.
    const Output output = RunShell("isoinfo " + std::string(joliet ? "-J -j iso8859-1 " : "") + "-l -i " + Quote(image));
    EXPECT_EQ(output.status, 0) << output.text;
    std::set<std::string> paths;
    std::string directory;
    for (const std::string& line : Lines(output.text)) {
        // A heading line sets the directory for all entry lines after it, until the next heading.
        // The path in the heading ends in a slash, so the name can be appended directly:
        // "/mpegav/" and "avseq01.dat;1" give "/mpegav/avseq01.dat;1".
        const std::string header = "Directory listing of ";
        if (line.compare(0, header.size(), header) == 0) {
            directory = line.substr(header.size());
            continue;
        }
        // The columns before the name end with a bracketed field and two blanks, so the name
        // starts three characters after the bracket. Lines without that mark are not entries.
        const size_t bracket = line.find("]  ");
        if (bracket == std::string::npos)
            continue;
        const std::string name = Trim(line.substr(bracket + 3));
        // These two stand for the directory itself and its parent; they are in each directory and
        // would only add noise to the set.
        if (name == "." || name == "..")
            continue;
        paths.insert(directory + name + (line[0] == 'd' ? "/" : ""));
    }
    return paths;
}

// What pycdlib sees of one entry.
struct PyEntry {
    bool directory;
    // The data length in bytes, as the directory record gives it.
    uint64_t size;
    // The block where the data starts, comparable with the sector address the builder assigned.
    uint32_t extent;
    std::string date;   // years since 1900, month, day, hour, minute, second, offset
    // Empty for directories. A file of zero bytes still has a digest, that of no input, so an
    // empty string never means an empty file.
    std::string md5;
};

// Opens the image with pycdlib and walks both trees; keys are "I:/path" and "J:/path".
std::map<std::string, PyEntry> PycdlibEntries(const ScratchDir& scratch, const std::string& image) {
    const std::string script = scratch.File("walk.py");
    // The script prints one entry per line with tabs between the fields: tree tag, path, directory
    // flag, size, extent, date, digest. The digest comes last because it can be empty. Stripping
    // the slash from the top directory keeps root entries at "/name" instead of "//name".
    EXPECT_TRUE(WriteWholeFile(script, R"PY(
import hashlib, io, sys
import pycdlib
p = pycdlib.PyCdlib()
p.open(sys.argv[1])
def show(tag, key, path):
    for top, dirs, files in p.walk(**{key: path}):
        for name in dirs + files:
            full = (top.rstrip('/') + '/' + name)
            rec = p.get_record(**{key: full})
            d = rec.date
            date = '%d,%d,%d,%d,%d,%d,%d' % (d.years_since_1900, d.month, d.day_of_month, d.hour,
                                             d.minute, d.second, d.gmtoffset)
            digest = ''
            if rec.is_file():
                data = io.BytesIO()
                p.get_file_from_iso_fp(data, **{key: full})
                digest = hashlib.md5(data.getvalue()).hexdigest()
            sys.stdout.write('%s\t%s\t%d\t%d\t%d\t%s\t%s\n' % (tag, full, rec.is_dir(), rec.get_data_length(),
                                                              rec.extent_location(), date, digest))
show('I', 'iso_path', '/')
if p.has_joliet():
    show('J', 'joliet_path', '/')
p.close()
)PY"));
    // Error output is mixed into the text, so warnings from Python can stand among the entry
    // lines; the field count below sorts out those that do not have the form of an entry.
    const Output output = RunShell("/usr/bin/python3 " + Quote(script) + " " + Quote(image));
    EXPECT_EQ(output.status, 0) << "pycdlib refused the image:\n" << output.text;
    std::map<std::string, PyEntry> entries;
    for (const std::string& line : Lines(output.text)) {
        std::vector<std::string> fields;
        std::istringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t'))
            fields.push_back(field);
        // A directory's line ends in a tab with nothing after it, and getline yields no field for
        // that. Such a line has six fields and a file's line has seven, which is why six are
        // enough here and the digest is read only if it is present.
        if (fields.size() < 6)
            continue;
        PyEntry entry{fields[2] == "1", std::stoull(fields[3]), static_cast<uint32_t>(std::stoul(fields[4])),
                      fields[5], fields.size() > 6 ? fields[6] : ""};
        // The tag keeps the trees apart, because the same path may exist in both:
        // "I:/readme.txt;1" and "J:/readme.txt;1" are separate keys.
        entries[fields[0] + ":" + fields[1]] = entry;
    }
    return entries;
}

// Names and sizes as `7zz l` lists them (Joliet names where the image has them).
std::map<std::string, std::string> SevenZipEntries(const std::string& image) {
    const Output output = RunShell("7zz l -ba " + Quote(image));
    EXPECT_EQ(output.status, 0) << output.text;
    std::map<std::string, std::string> entries;
    for (const std::string& line : Lines(output.text)) {
        // With -ba the listing has no headings, only lines with fixed columns. The name starts at
        // column 53, so a shorter line holds no name.
        if (line.size() < 54)
            continue;
        // The attributes start at column 20, with D first for a directory. The size is
        // right-aligned in the twelve columns from 26, so its leading blanks are cut off below.
        const bool directory = line[20] == 'D';
        const std::string size = Trim(line.substr(26, 12));
        entries[line.substr(53)] = directory ? "dir" : size.substr(size.find_first_not_of(' '));
    }
    return entries;
}

// Paths and sizes as xorriso lists them.
std::map<std::string, uint64_t> XorrisoEntries(const std::string& image) {
    const Output output = RunShell("xorriso -indev " + Quote(image) + " -find / -exec lsdl");
    EXPECT_EQ(output.status, 0) << output.text;
    std::map<std::string, uint64_t> entries;
    for (const std::string& line : Lines(output.text)) {
        const size_t quote = line.find(" '");
        // The test for the quote must come first: it also rejects empty lines, on which back()
        // would be undefined. The rest keeps lines that look like directories or plain files and
        // drops xorriso's own messages.
        if (quote == std::string::npos || line.back() != '\'' || (line[0] != 'd' && line[0] != '-'))
            continue;
        std::istringstream fields(line.substr(0, quote));
        std::string mode, links, uid, gid;
        uint64_t size = 0;
        fields >> mode >> links >> uid >> gid >> size;
        // The path stands between the blank and quote at the start and the quote at the end, three
        // characters in all. With the blank at 40 and a line of 45 characters, the path starts at
        // 42 and is 45 - 40 - 3 = 2 long, such as "/a". UINT64_MAX marks a directory, whose listed
        // size is not compared.
        entries[line.substr(quote + 2, line.size() - quote - 3)] = mode[0] == 'd' ? UINT64_MAX : size;
    }
    return entries;
}

// Asks for the message as well as the exit status, so a run that ends with status 0 but does not
// state a good result still fails.
void ExpectIsovfyAccepts(const std::string& image) {
    const Output output = RunShell("isovfy " + Quote(image));
    EXPECT_EQ(output.status, 0) << output.text;
    EXPECT_NE(output.text.find("No errors found"), std::string::npos) << output.text;
}

// isovfy takes the XA system-use field for Rock Ridge entries ("BAD SUSP"), on
// images of other writers too; any other complaint counts.
void ExpectIsovfyAcceptsXa(const std::string& image) {
    const Output output = RunShell("isovfy " + Quote(image));
    EXPECT_EQ(output.status, 0) << output.text;
    for (const std::string& line : Lines(output.text)) {
        // Each "**" in a line is checked, not just the first, so another complaint cannot hide
        // behind an accepted one. The search goes on two characters later to avoid finding the
        // same mark again.
        size_t at = line.find("**");
        while (at != std::string::npos) {
            EXPECT_EQ(line.compare(at, 10, "**BAD SUSP"), 0) << line;
            at = line.find("**", at + 2);
        }
    }
}

// Gives lower-case digits, the form Python's hexdigest prints, so the strings can be compared
// directly.
std::string Md5Hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[16];
    Md5Buffer(bytes.data(), bytes.size(), digest);
    char text[33];
    // Each call writes two digits and a zero byte that the next call overwrites. The last zero
    // lands in text[32], which is why the buffer has 33 characters.
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Records the image file through the engine, then lays the same volume out in
// memory (the addresses the test expects) and compares the two.
void RecordImage(IsoImage& image, const std::string& path) {
    // ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise
    // the test would go on with an image that was never written.
    ASSERT_EQ(image.Record(path), kSuccess);
    ASSERT_EQ(image.Build(), kSuccess);
    const std::string recorded = ReadWholeFile(path);
    ASSERT_EQ(recorded.size(), image.medium.bytes.size());
    // The comparison is done inside EXPECT_TRUE so that a mismatch does not print two whole
    // images. The sizes were compared above, where the numbers are useful.
    EXPECT_TRUE(recorded == std::string(image.medium.bytes.begin(), image.medium.bytes.end()));
}

mxIso9660Rules IsoRules(uint32_t level, int32_t characters, uint32_t flags) {
    // The braces zero every field that is not set below.
    mxIso9660Rules rules{};
    rules.StructLength = sizeof rules;
    rules.Level = level;
    rules.Characters = characters;
    rules.Flags = flags;
    return rules;
}

// ---- names -----------------------------------------------------------------------------

enum RuleSet { LEVEL0_SUFFIXES, RELAXED_DEFAULT, JOLIET_LIMITS, SEMICOLONS };

// One row describes one entry that is added to the root of both trees. Files carry ";1" in the ISO
// column and directories do not, because isoinfo lists them that way.
struct NameCase {
    RuleSet rules;
    bool directory;
    std::u16string name;
    std::string iso;      // as isoinfo -l lists it
    std::string joliet;   // as pycdlib and 7-Zip list it, without ";1"
};

TEST(IsoReaders, NamesUnderEachRuleSetAsReadersListThem) {
    REQUIRE_READERS();
    const std::u16string seventy(70, u'n');
    // The emoji takes two UTF-16 units, the 64th and 65th of this name. A plain cut at 64 units
    // would leave half of the pair, so the expected Joliet name stops after the 63 letters.
    const std::u16string cutPair = std::u16string(63, u'a') + u"\U0001F600bc";
    // The order of rows matters within a group: entries are added in this order, and the first to
    // claim a short name keeps it. longname1.txt takes LONGNAME.TXT, so the next two become
    // LONGNA~1.TXT and LONGNA~2.TXT. In Joliet names the cut keeps the extension: 70 letters plus
    // ".txt" become 60 letters plus ".txt", 64 units in all.
    const std::vector<NameCase> cases = {
        {LEVEL0_SUFFIXES, false, u"longname1.txt", "LONGNAME.TXT;1", "longname1.txt"},
        {LEVEL0_SUFFIXES, false, u"longname2.txt", "LONGNA~1.TXT;1", "longname2.txt"},
        {LEVEL0_SUFFIXES, false, u"longname3.txt", "LONGNA~2.TXT;1", "longname3.txt"},
        {LEVEL0_SUFFIXES, false, u"read me", "README.;1", "read me"},
        {LEVEL0_SUFFIXES, true, u"Program Files", "PROGRAMF", "Program Files"},
        {LEVEL0_SUFFIXES, true, u"Program Data", "PROGRAMD", "Program Data"},
        {LEVEL0_SUFFIXES, true, u"Program Files (x86)", "PROGRA~1", "Program Files (x86)"},
        {RELAXED_DEFAULT, false, u"Read Me.txt", "ReadMe.txt;1", "Read Me.txt"},
        {RELAXED_DEFAULT, true, u"a.b.c", "a_b.c", "a.b.c"},
        {RELAXED_DEFAULT, false, u"verylongname.text", "verylong.tex;1", "verylongname.text"},
        {RELAXED_DEFAULT, false, u"verylongnamX.text", "verylo~1.tex;1", "verylongnamX.text"},
        {RELAXED_DEFAULT, false, u"plus+eq=.txt", "plus+eq=.txt;1", "plus+eq=.txt"},
        {JOLIET_LIMITS, false, seventy, "nnnnnnnn.;1", Utf8(std::u16string(64, u'n'))},
        {JOLIET_LIMITS, false, seventy + u".txt", "nnnnnnnn.txt;1", Utf8(std::u16string(60, u'n') + u".txt")},
        {JOLIET_LIMITS, false, u"nnnnnnnnn.txt", "nnnnnn~1.txt;1", "nnnnnnnnn.txt"},
        {JOLIET_LIMITS, false, cutPair, "aaaaaaaa.;1", Utf8(std::u16string(63, u'a'))},
        {JOLIET_LIMITS, false, u"\U0001F600 smile.txt", "_smile.txt;1", "\U0001F600 smile.txt"},
        {JOLIET_LIMITS, false, u"\u65e5\u672c\u8a9e.txt", "___.txt;1", "\u65e5\u672c\u8a9e.txt"},
        {SEMICOLONS, false, u"a;b.txt", "a_b.txt;1", "a_b.txt"},
        {SEMICOLONS, false, u"x;1", "x_1.;1", "x_1"},
        {SEMICOLONS, false, u"semi;", "semi_.;1", "semi_"},
        {SEMICOLONS, true, u"dir;2", "dir_2", "dir_2"},
    };
    ScratchDir scratch;
    // Each group gets an image of its own. In a shared one, names from different groups could
    // collide and change the expected suffixes.
    for (RuleSet rules : {LEVEL0_SUFFIXES, RELAXED_DEFAULT, JOLIET_LIMITS, SEMICOLONS}) {
        SCOPED_TRACE(rules);
        IsoImage image(1, true);
        // Only this group replaces the rules. The other three run under those the image starts
        // with and differ just in the names they try.
        if (rules == LEVEL0_SUFFIXES)
            image.Iso()->ApplyIso9660Rules(IsoRules(0, 1, MXISO_UNIQUE_NAMES));
        std::set<std::string> isoNames, jolietNames, isoinfoJoliet;
        for (const NameCase& c : cases) {
            if (c.rules != rules)
                continue;
            if (c.directory) {
                image.AddDir(image.Iso(), nullptr, c.name);
                image.AddDir(image.Joliet(), nullptr, c.name);
            } else {
                // Both trees get the same data object, so the two entries describe one set of
                // contents.
                TestFileData* data = image.Data(Utf8(c.name));
                image.AddFile(image.Iso(), nullptr, c.name, data);
                image.AddFile(image.Joliet(), nullptr, c.name, data);
            }
            isoNames.insert("/" + c.iso + (c.directory ? "/" : ""));
            jolietNames.insert(c.joliet);
            // isoinfo prints Joliet names through a single-byte character set.
            bool latin = true;
            // The test is stricter than the character set requires: a name with any unit from 0x80
            // up is left out of the isoinfo check. pycdlib and 7-Zip still check those names
            // below.
            for (char16_t u : c.name)
                latin = latin && u < 0x80;
            if (latin)
                isoinfoJoliet.insert("/" + c.joliet + (c.directory ? "/" : ";1"));
        }
        const std::string path = scratch.File("names" + std::to_string(rules) + ".iso");
        ASSERT_NO_FATAL_FAILURE(RecordImage(image, path));

        ExpectIsovfyAccepts(path);
        EXPECT_EQ(IsoinfoPaths(path, false), isoNames);
        // The listing may also hold names that isoinfo could not print faithfully, so the expected
        // ones are looked up singly instead of comparing whole sets.
        std::set<std::string> listedJoliet = IsoinfoPaths(path, true);
        for (const std::string& name : isoinfoJoliet)
            EXPECT_EQ(listedJoliet.count(name), 1u) << name;

        const std::map<std::string, PyEntry> py = PycdlibEntries(scratch, path);
        std::set<std::string> pyIso, pyJoliet;
        for (const auto& [key, entry] : py) {
            if (key[0] == 'I')
                pyIso.insert(key.substr(2) + (entry.directory ? "/" : ""));
            else {
                // Dropping three characters removes "J:/", while the ISO branch drops two and
                // keeps the slash for comparison with isoinfo's paths. This works because all
                // entries here lie in the root. The version is cut from files only: "J:/x_1;1"
                // becomes "x_1".
                std::string name = key.substr(3);
                if (!entry.directory && name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0)
                    name.resize(name.size() - 2);
                pyJoliet.insert(name);
            }
        }
        // Comparing whole sets catches surplus entries as well as missing ones.
        EXPECT_EQ(pyIso, isoNames);
        EXPECT_EQ(pyJoliet, jolietNames);

        std::set<std::string> sevenZip;
        for (const auto& [name, size] : SevenZipEntries(path))
            sevenZip.insert(name);
        EXPECT_EQ(sevenZip, jolietNames);
    }
}

// ---- descriptor fields -----------------------------------------------------------------

std::map<std::string, std::string> IsoinfoFields(const std::string& image) {
    const Output output = RunShell("isoinfo -d -i " + Quote(image));
    EXPECT_EQ(output.status, 0) << output.text;
    std::map<std::string, std::string> fields;
    for (const std::string& line : Lines(output.text)) {
        // Splits at the first ": ", so a value that contains the same characters stays whole. A
        // line that ends in a colon is kept as a field with an empty value, which differs from a
        // field that was not printed.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = Trim(line.substr(colon + 2));
        else if (line.size() > 1 && line.back() == ':')
            fields[line.substr(0, line.size() - 1)] = "";
    }
    return fields;
}

std::map<std::string, std::string> XorrisoPvd(const std::string& image) {
    const Output output = RunShell("xorriso -indev " + Quote(image) + " -pvd_info");
    EXPECT_EQ(output.status, 0) << output.text;
    std::map<std::string, std::string> fields;
    for (const std::string& line : Lines(output.text)) {
        const size_t colon = line.find(": ");
        // xorriso pads its labels with blanks before the colon, hence the trim on the left part
        // too. Messages that contain ": " also land in the map; they do no harm, since callers
        // look fields up by label.
        if (colon != std::string::npos)
            fields[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 2));
    }
    return fields;
}

// Copies no terminator and checks no length. The field must be zeroed beforehand and longer than
// the text.
void PutText(MXWCHAR* field, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i)
        field[i] = static_cast<MXWCHAR>(text[i]);
}

TEST(IsoReaders, DescriptorFieldsAsReadersReportThem) {
    REQUIRE_READERS();
    IsoImage image(1, true);
    // Zeroing the structure is what ends the strings that PutText copies in, and it leaves the
    // unused fields empty.
    mxIso9660OptW options{};
    options.StructLength = sizeof options;
    PutText(options.SystemId, u"TQ SYSTEM");
    PutText(options.Publisher, u"Tarvo Publishing House");
    PutText(options.Application, u"Disc Builder 8.0");
    PutText(options.DataPreparer, u"Preparer, Test Lab");
    PutText(options.CopyrightFile, u"COPYRIGH.TXT");
    PutText(options.AbstractFile, u"ABSTRACT.TXT");
    PutText(options.BibliographicFile, u"BIBLIO.TXT");
    for (IsoFileSet* fileSet : {image.Iso(), image.Joliet()}) {
        ASSERT_EQ(fileSet->Descriptor().SetIdentifiers(&options), kSuccess);
        // The volume name differs between the descriptors: the ISO one keeps to capitals, digits
        // and the underscore, while the Joliet one has small letters and a blank. A mix-up of the
        // two would show in pycdlib's output.
        ASSERT_EQ(fileSet->Descriptor().SetVolumeId(fileSet == image.Iso() ? u"BACKUP_2009" : u"Backup 2009"), kSuccess);
        // Disc 2 of a set of 3; the numbers differ so that swapped fields would be noticed.
        ASSERT_EQ(fileSet->SetVolumeSet(u"BACKUPS", 3, 2, false), kSuccess);
        // The four times are all different, so a time stored in the wrong field does not go
        // unnoticed.
        const mxVolumeTimes times{sizeof(mxVolumeTimes), FileTimeOf(2009, 3, 15, 10, 20, 30, 450),
                                  FileTimeOf(2009, 3, 16, 11, 0, 0), FileTimeOf(2030, 1, 1, 0, 0, 0),
                                  FileTimeOf(2009, 4, 1, 0, 0, 0)};
        fileSet->SetTimes(&times);
    }
    image.AddFile(image.Iso(), nullptr, u"f.bin", image.Data(std::vector<uint8_t>(10000, 7)));
    ScratchDir scratch;
    const std::string path = scratch.File("fields.iso");
    ASSERT_NO_FATAL_FAILURE(RecordImage(image, path));
    ExpectIsovfyAccepts(path);

    const std::map<std::string, std::string> fields = IsoinfoFields(path);
    // The keys are isoinfo's own labels, word for word. The volume size is counted in logical
    // blocks, so it must equal the number of sectors laid out in memory.
    const std::map<std::string, std::string> expected = {
        {"System id", "TQ SYSTEM"},
        {"Volume id", "BACKUP_2009"},
        {"Volume set id", "BACKUPS"},
        {"Publisher id", "Tarvo Publishing House"},
        {"Data preparer id", "Preparer, Test Lab"},
        {"Application id", "Disc Builder 8.0"},
        {"Copyright File id", "COPYRIGH.TXT"},
        {"Abstract File id", "ABSTRACT.TXT"},
        {"Bibliographic File id", "BIBLIO.TXT"},
        {"Volume set size is", "3"},
        {"Volume set sequence number is", "2"},
        {"Logical block size is", "2048"},
        {"Volume size is", std::to_string(image.SectorCount())},
    };
    // A label that isoinfo did not print shows up as "(missing)" in an ordinary failure, and the
    // remaining fields are still checked.
    for (const auto& [label, value] : expected)
        EXPECT_EQ(fields.count(label) != 0 ? fields.at(label) : "(missing)", value) << label;

    // The dates as xorriso prints them: the local time and no offset in the digits.
    const std::map<std::string, std::string> pvd = XorrisoPvd(path);
    // The long form is 16 digits followed by one byte for the offset, so only the first 16 are
    // taken as text. A time of 10:20:30.45 on 15 March 2009 reads 2009031510203045.
    auto digits = [](const IsoTimeStamp& time) {
        uint8_t form[17];
        time.StoreLong(form);
        return std::string(reinterpret_cast<char*>(form), 16);
    };
    EXPECT_EQ(pvd.at("Creation Time"), digits(image.Iso()->creationTime));
    EXPECT_EQ(pvd.at("Modif. Time"), digits(image.Iso()->modificationTime));
    EXPECT_EQ(pvd.at("Expir. Time"), digits(image.Iso()->expirationTime));
    EXPECT_EQ(pvd.at("Eff. Time"), digits(image.Iso()->effectiveTime));
    EXPECT_EQ(pvd.at("Volume Id"), "BACKUP_2009");
    EXPECT_EQ(pvd.at("Publisher Id"), "Tarvo Publishing House");

    // pycdlib's view of both descriptors, the Joliet one decoded from UCS-2.
    const std::string script = scratch.File("pvd.py");
    // Prints one line per descriptor, the primary one first, with the fields in the order the
    // expected strings below use. The padding blanks are stripped after decoding, because in the
    // Joliet descriptor a blank takes two bytes.
    ASSERT_TRUE(WriteWholeFile(script, R"PY(
import sys
import pycdlib
p = pycdlib.PyCdlib()
p.open(sys.argv[1])
for vd in (p.pvd, p.joliet_vd):
    enc = 'utf-16_be' if vd is p.joliet_vd else 'ascii'
    d = vd.volume_creation_date
    print('|'.join([vd.volume_identifier.decode(enc).rstrip(), vd.volume_set_identifier.decode(enc).rstrip(),
                    vd.publisher_identifier.text.decode(enc).rstrip(), str(vd.space_size),
                    '%04d%02d%02d%02d%02d%02d%02d/%d' % (d.year, d.month, d.dayofmonth, d.hour, d.minute, d.second,
                                                        d.hundredthsofsecond, d.gmtoffset)]))
)PY"));
    const Output py = RunShell("/usr/bin/python3 " + Quote(script) + " " + Quote(path));
    ASSERT_EQ(py.status, 0) << py.text;
    const std::vector<std::string> lines = Lines(py.text);
    ASSERT_EQ(lines.size(), 2u) << py.text;
    // The time stamp holds its offset in minutes, the descriptor in quarter hours: 120 minutes are
    // stored as 8.
    const std::string created = digits(image.Iso()->creationTime) + "/" +
                                std::to_string(image.Iso()->creationTime.offset / 15);
    const std::string size = std::to_string(image.SectorCount());
    EXPECT_EQ(lines[0], "BACKUP_2009|BACKUPS|Tarvo Publishing House|" + size + "|" + created);
    // Size and creation time must match the primary descriptor, since both describe the same
    // volume.
    EXPECT_EQ(lines[1], "Backup 2009|BACKUPS|Tarvo Publishing House|" + size + "|" + created);
}

// ---- a tree with contents and times ------------------------------------------------------

class IsoReaderTree : public testing::Test {
protected:
    // Local time two hours east of UTC, so that the dates carry an offset.
    void SetUp() override {
        // The value is copied into a string before setenv runs, because changing the variable can
        // invalidate the pointer getenv returned.
        const char* old = getenv("TZ");
        hadTz_ = old != nullptr;
        if (hadTz_)
            oldTz_ = old;
        // The sign in a POSIX TZ string is reversed: "UTC-2" means two hours ahead of UTC. tzset
        // then makes the C library use the new zone.
        setenv("TZ", "UTC-2", 1);
        tzset();
    }
    void TearDown() override {
        // The zone belongs to the whole process, so it must be restored for the tests that run
        // later. If the variable was not set before, it is removed, since an empty TZ is not the
        // same as none.
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

struct TreeFile {
    std::string path;   // as both trees hold it, below the root
    size_t size;
    uint64_t lastWrite;
};

TEST_F(IsoReaderTree, ContentsExtentsTimesAndNestingReadBack) {
    REQUIRE_READERS();
    // Stops at once if the zone did not take effect; the dates expected below have an offset of
    // 120 minutes built in.
    ASSERT_EQ(LocalTimeOffsetNow(), 120);
    // The sizes lie around the sector limits: nothing at all, less than one sector, exactly 2048
    // bytes, one byte more, and 300000 bytes, which need 147 sectors. The paths cover the root,
    // shared parents and a chain of four directories.
    const std::vector<TreeFile> files = {
        {"readme.txt", 20, FileTimeOf(2020, 1, 2, 3, 4, 5)},
        {"empty.dat", 0, FileTimeOf(2019, 12, 31, 23, 59, 59)},
        {"docs/manual.txt", 5000, FileTimeOf(2021, 7, 8, 9, 10, 11)},
        {"docs/big.bin", 300000, FileTimeOf(2022, 2, 28, 22, 30, 0)},
        {"docs/img/one.png", 2048, FileTimeOf(2018, 5, 5, 5, 5, 5)},
        {"docs/img/two.png", 2049, FileTimeOf(2018, 6, 6, 6, 6, 6)},
        {"src/a/b/c/deep.c", 777, FileTimeOf(2010, 10, 10, 10, 10, 10)},
    };
    IsoImage image(1, true);
    // Each map leads from a path without a leading slash to its directory; the empty path is the
    // root.
    std::map<std::string, IsoDirectory*> isoDirs{{"", image.Iso()->Root()}};
    std::map<std::string, IsoDirectory*> jolietDirs{{"", image.Joliet()->Root()}};
    // Returns the parent directory of a file and creates any level not yet there.
    // "src/a/b/c/deep.c" goes through "src", "src/a", "src/a/b" and "src/a/b/c", adding each under
    // the one before by its last part. A path without a slash never enters the loop and gives the
    // root.
    auto directoryOf = [&](std::map<std::string, IsoDirectory*>& dirs, IsoFileSet* fileSet, const std::string& path) {
        std::string current;
        size_t start = 0;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            const std::string next = path.substr(0, slash);
            if (dirs.count(next) == 0)
                dirs[next] = image.AddDir(fileSet, dirs[current], U16(path.substr(start, slash - start)));
            current = next;
            start = slash + 1;
        }
        return dirs[current];
    };
    std::map<std::string, std::vector<uint8_t>> contents;
    std::map<std::string, IsoDirEntry*> isoEntries, jolietEntries;
    for (const TreeFile& file : files) {
        std::vector<uint8_t> bytes(file.size);
        // The length of the path shifts the start of the pattern. For "readme.txt", with 10
        // characters, the bytes begin 10, 141, 16.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>((i * 131 + file.path.size()) & 0xFF);
        contents[file.path] = bytes;
        TestFileData* data = image.Data(bytes);
        // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole path is
        // taken as the name.
        const std::u16string name = U16(file.path.substr(file.path.rfind('/') + 1));
        IsoDirEntry* iso = image.AddFile(image.Iso(), directoryOf(isoDirs, image.Iso(), file.path), name, data);
        IsoDirEntry* joliet =
            image.AddFile(image.Joliet(), directoryOf(jolietDirs, image.Joliet(), file.path), name, data);
        // Both entries get the same time, because one expected date is compared with both trees
        // below.
        image.tree.Link(iso, file.lastWrite);
        image.tree.Link(joliet, file.lastWrite);
        isoEntries[file.path] = iso;
        jolietEntries[file.path] = joliet;
    }
    ScratchDir scratch;
    const std::string path = scratch.File("tree.iso");
    ASSERT_NO_FATAL_FAILURE(RecordImage(image, path));
    ExpectIsovfyAccepts(path);

    // pycdlib: sizes, extents, dates with their offset, and contents of both trees.
    const std::map<std::string, PyEntry> py = PycdlibEntries(scratch, path);
    for (const TreeFile& file : files) {
        SCOPED_TRACE(file.path);
        const uint32_t extent = isoEntries[file.path]->DataObject()->GetSectorAddress();
        FsTimeValue local;
        local.Set(file.lastWrite);
        uint8_t date[7];
        IsoTimeStamp(local).StoreShort(date);
        // The first six bytes come from the engine's own conversion, but the offset is written out
        // as 8, that is 120 minutes in quarter hours. A wrong offset in the engine therefore
        // cannot also slip into the expected value.
        const std::string expectedDate = std::to_string(date[0]) + "," + std::to_string(date[1]) + "," +
                                         std::to_string(date[2]) + "," + std::to_string(date[3]) + "," +
                                         std::to_string(date[4]) + "," + std::to_string(date[5]) + ",8";
        // The names are 8.3 names of d-characters, the same in both trees.
        for (const std::string& key : {"I:/" + file.path + ";1", "J:/" + file.path + ";1"}) {
            ASSERT_EQ(py.count(key), 1u) << key;
            const PyEntry& entry = py.at(key);
            EXPECT_EQ(entry.size, file.size);
            EXPECT_EQ(entry.extent, extent);   // both trees describe the same sectors
            EXPECT_EQ(entry.date, expectedDate);
            EXPECT_EQ(entry.md5, Md5Hex(contents[file.path]));
        }
    }
    // The loop above finds the expected files; this count makes sure the ISO tree holds no others.
    // The digest must not be empty even for empty.dat.
    size_t pyIsoFiles = 0;
    for (const auto& [key, entry] : py) {
        if (key[0] == 'I' && !entry.directory) {
            ++pyIsoFiles;
            EXPECT_NE(entry.md5, "") << key;
        }
    }
    EXPECT_EQ(pyIsoFiles, files.size());

    // xorriso lists the Joliet tree with its nesting; osirrox extracts it byte for byte.
    const std::map<std::string, uint64_t> listed = XorrisoEntries(path);
    std::map<std::string, uint64_t> expected{{"/", UINT64_MAX}};
    for (const TreeFile& file : files) {
        expected["/" + file.path] = file.size;
        // Each slash ends the path of one parent directory, so all levels above the file are
        // expected too. Files that share a parent just write the same value again.
        for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1))
            expected["/" + file.path.substr(0, slash)] = UINT64_MAX;
    }
    EXPECT_EQ(listed, expected);
    const std::string out = scratch.File("extracted");
    const Output extract = RunShell("osirrox -indev " + Quote(path) + " -extract / " + Quote(out));
    ASSERT_EQ(extract.status, 0) << extract.text;
    for (const TreeFile& file : files) {
        const std::string bytes = ReadWholeFile(out + "/" + file.path);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), contents[file.path]) << file.path;
    }

    // 7-Zip and iso-info list the same names and sizes.
    const std::map<std::string, std::string> seven = SevenZipEntries(path);
    // Only the files are looked up here; the directories were covered by xorriso's full listing.
    for (const TreeFile& file : files)
        EXPECT_EQ(seven.count(file.path) != 0 ? seven.at(file.path) : "(missing)", std::to_string(file.size))
            << file.path;
    const Output cdio = RunShell("iso-info --no-header -l -i " + Quote(path));
    ASSERT_EQ(cdio.status, 0) << cdio.text;
    for (const TreeFile& file : files) {
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        char lsn[32];
        // iso-info pads the sector number to six places, so the text searched for needs the same
        // width. The address and the name are looked for separately, which does not prove that
        // they stand on the same line.
        snprintf(lsn, sizeof lsn, "[LSN %6u]", isoEntries[file.path]->DataObject()->GetSectorAddress());
        EXPECT_NE(cdio.text.find(lsn), std::string::npos) << file.path << "\n" << cdio.text;
        EXPECT_NE(cdio.text.find(name), std::string::npos) << file.path;
    }
}

TEST(IsoReaders, AnXaImageReadsBack) {
    REQUIRE_READERS();
    IsoImage image(2, true);
    std::vector<uint8_t> bytes(6000);
    // 251 does not divide the sector size, so neighbouring sectors differ: the second starts with
    // the value 40 and the third with 80. Sectors read back in the wrong order would show.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    TestFileData* data = image.Data(bytes);
    IsoDirectory* isoDir = image.AddDir(image.Iso(), nullptr, u"mpegav");
    IsoDirectory* jolietDir = image.AddDir(image.Joliet(), nullptr, u"mpegav");
    IsoDirEntry* file = image.AddFile(image.Iso(), isoDir, u"avseq01.dat", data);
    // Set on the ISO entry only; the Joliet entry for the same data keeps its default.
    file->SetXaFileNumber(1);
    image.AddFile(image.Joliet(), jolietDir, u"avseq01.dat", data);
    ScratchDir scratch;
    const std::string path = scratch.File("xa.iso");
    ASSERT_NO_FATAL_FAILURE(RecordImage(image, path));
    // Sector 16 holds the primary volume descriptor, and the XA signature stands 1024 bytes into
    // it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Sector(16) + 1024), 8), "CD-XA001");
    ExpectIsovfyAcceptsXa(path);
    const std::map<std::string, PyEntry> py = PycdlibEntries(scratch, path);
    // The name may come in either letter case here, but exactly one of the two must exist. The
    // isoinfo check at the end settles on small letters.
    ASSERT_EQ(py.count("I:/MPEGAV/AVSEQ01.DAT;1") + py.count("I:/mpegav/avseq01.dat;1"), 1u);
    const std::string out = scratch.File("x");
    const Output extract = RunShell("osirrox -indev " + Quote(path) + " -extract / " + Quote(out));
    ASSERT_EQ(extract.status, 0) << extract.text;
    const std::string back = ReadWholeFile(out + "/mpegav/avseq01.dat");
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), bytes);
    // Comparing the full set shows that the XA data in the directory records neither shifts the
    // names nor adds entries.
    EXPECT_EQ(IsoinfoPaths(path, false), (std::set<std::string>{"/mpegav/", "/mpegav/avseq01.dat;1"}));
}

}  // namespace
