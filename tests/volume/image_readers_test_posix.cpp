// Data volumes written into ISO images and read back by readers nobody here
// wrote: isoinfo for ISO 9660 and Joliet, 7-Zip for UDF, osirrox and 7-Zip
// for the contents.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;

namespace {

// Builds source trees in the scratch folder, adds them to a volume and writes an image, then
// either compares what outside programs make of it or checks that the recording was refused.
// Commands run through Shell, with paths wrapped by Quote. IsoinfoNames and SevenZipLines cut
// listings into names or lines, while ReadTree turns an extracted folder into a map that is
// compared whole, so an extra entry fails as surely as a missing one. A test has to call Make
// before adding and Write before reading, since the extractors take whatever lies at the fixture's
// image path.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string output;
    // The redirection is appended to the text, so in a pipeline it covers the last command only.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, pipe)) != 0)
        output.append(piece, got);
    // This is the raw wait status, not the exit code: 0 still means success, but an exit code of 1
    // arrives as 256. When popen fails the caller's variable is left as it was, so it should start
    // out as a failure.
    const int result = pclose(pipe);
    if (status != nullptr)
        *status = result;
    return output;
}

bool HaveTool(const char* name) {
    // The shell prints the path or name it resolved, which holds the tool's name, and prints
    // nothing on standard output for an unknown command.
    return Shell(std::string("command -v ") + name).find(name) != std::string::npos;
}

// Makes one shell word of any text. Nothing is special between single quotes except the quote
// itself, which has to close the word, add an escaped quote and open it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Different seeds keep the files of a test distinguishable when contents get mixed up.
std::string RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string data(count, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// The image options record: medium type (public numbering), default block size and capacity.
std::vector<uint8_t> ImageOptions(uint32_t mediumType) {
    // The first word repeats the record's length, and five words of 4 bytes fill the 20 exactly. A
    // further word needs both numbers raised, or the copy runs past the vector.
    std::vector<uint8_t> record(20, 0);
    const uint32_t words[5] = {20, 0, mediumType, 0xFFFFFFFFu, 0xFFFFFFFFu};
    memcpy(record.data(), words, sizeof words);
    return record;
}

constexpr uint32_t kApiCdR = 2;
constexpr uint32_t kApiDvdR = 5;

// Files of a tree, relative path to contents (folders end in "/").
using Tree = std::map<std::string, std::string>;

// Folders get entries of their own so that empty ones are compared too. The root itself gets none,
// so callers add it where they expect it. A root that does not exist, as after a failed
// extraction, makes the iterator throw.
Tree ReadTree(const fs::path& root) {
    Tree tree;
    // Only folders and regular files: a FIFO would block the reading, a link loop never end.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // For a link this is the path of its target, as fs::relative resolves links; that does no
        // harm because links are not entered in the map.
        const std::string relative = fs::relative(entry.path(), root).u8string();
        // The status of the entry itself: plain status() would report a link as the file or folder
        // it points to.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_directory(status))
            tree[relative + "/"] = "";
        else if (fs::is_regular_file(status))
            tree[relative] = ReadWholeFile(entry.path().string());
    }
    return tree;
}

// The names of one directory of an isoinfo listing ("Directory listing of /X/").
std::set<std::string> IsoinfoNames(const std::string& listing, const std::string& directory,
                                   bool stripVersion = false) {
    std::set<std::string> names;
    // The line end belongs to the header, so that "/tree/" does not match the listing of
    // "/tree/a/".
    const std::string header = "Directory listing of " + directory + "\n";
    size_t at = listing.find(header);
    if (at == std::string::npos)
        return names;
    at += header.size();
    // A blank line ends the directory's block; reading on would mix in the names of the next
    // directory.
    while (at < listing.size() && listing[at] != '\n') {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        // The name follows the "]" of the extent column and two blanks.
        const size_t bracket = line.rfind("] ");
        if (bracket == std::string::npos)
            continue;
        std::string name = line.substr(bracket + 2);
        while (!name.empty() && name.front() == ' ')
            name.erase(name.begin());
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // Only version 1 is cut, and only when something is left before it. Joliet callers ask for
        // this, while the ISO 9660 checks keep the ";1" and so also show that files carry a
        // version and folders do not.
        if (stripVersion && name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0)
            name.erase(name.size() - 2);
        if (name != "." && name != "..")
            names.insert(name);
    }
    return names;
}

// Path to size of a 7-Zip listing.
std::map<std::string, std::string> SevenZipLines(const std::string& listing) {
    std::map<std::string, std::string> lines;
    // This rule under the column heads is where the table starts. Its widths give the offset used
    // below: 19 + 1 + 5 + 1 + 12 + 1 + 12 + 2 = 53 characters stand before the name.
    const size_t start = listing.find("------------------- ----- ------------ ------------  ------------------------");
    if (start == std::string::npos)
        return lines;
    size_t at = listing.find('\n', start) + 1;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        // A second rule closes the table; the totals behind it would otherwise be taken for an
        // entry.
        if (line.rfind("-------------------", 0) == 0)
            break;
        // The value is the whole line, so a caller can search it for the size or the date.
        if (line.size() > 53)
            lines[line.substr(53)] = line;
    }
    return lines;
}

class ImageReadersTest : public VolumeTest {
protected:
    // Makes no volume: each test calls Make itself with the file systems it wants in the image.
    void SetUp() override {
        for (const char* tool : {"isoinfo", "7zz", "osirrox"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        image = Host("out.iso");
    }

    [[nodiscard]] ResultCode Write(uint32_t mediumType = kApiCdR) {
        const std::vector<uint8_t> options = ImageOptions(mediumType);
        return volume->WriteToImage(nullptr, image.c_str(), options.data());
    }

    // The image can hold several file systems, so -tudf makes 7-Zip read the UDF one. The exit
    // status is not looked at; a failed extraction shows in the tree. Each call needs a folder
    // name of its own, or files of an earlier extraction would be counted in.
    Tree ExtractUdf(const std::string& folder) {
        const std::string target = Host(folder);
        Shell("7zz x -tudf -y -o" + Quote(target) + " " + Quote(image));
        return ReadTree(U8Path(target));
    }

    Tree ExtractJoliet(const std::string& folder) {
        const std::string target = Host(folder);
        Shell("osirrox -indev " + Quote(image) + " -extract / " + Quote(target));
        Tree tree = ReadTree(U8Path(target));
        return tree;
    }

    std::string image;
};

// Sets access and write time to a whole second, on a link itself rather than its target. The
// assertion leaves only this function on failure, not the calling test.
void SetTime(const std::string& path, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

TEST_F(ImageReadersTest, HostTreeAppearsInAllThreeFileSystems) {
    Make(14, FS_ALL);
    const std::string unicode = Utf8(u"\u00c4pfel und B\u00e4ume \u65e5\u672c.txt");
    const std::string longName = "a-rather-long-file-name-that-needs-more-than-the-eight-plus-three.text";
    MakeFile("tree/readme.txt", "hello, world\n");
    MakeFile("tree/empty.txt", "");
    MakeFolder("tree/empty folder");
    MakeFile("tree/a/b/c/deep.bin", RandomBytes(100000, 1));
    MakeFile("tree/" + unicode, "unicode");
    MakeFile("tree/" + longName, RandomBytes(3000, 2));
    MakeFile("tree/sub/two.dat", RandomBytes(4096, 3));
    // Neither followed nor taken: a link loop, a FIFO, a name with a separator.
    ASSERT_EQ(symlink(Host("tree").c_str(), Host("tree/sub/loop").c_str()), 0);
    ASSERT_EQ(mkfifo(Host("tree/pipe").c_str(), 0600), 0);
    MakeFile("tree/odd\\name", "x");
    const time_t stamp = 1577934245;   // 2020-01-02 03:04:05 UTC
    SetTime(Host("tree/readme.txt"), stamp);

    MessageCapture capture;
    ASSERT_EQ(AddDir("tree"), kSuccess);
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"contents", u"\\", 0, 0), kSuccess);
    // The same tree goes in a second time without its top folder, straight into "contents", so
    // each file is expected under both "tree/" and "contents/".
    ASSERT_EQ(AddDir("tree", u"\\contents", nullptr, true), kSuccess);
    ASSERT_EQ(Write(), kSuccess);

    Tree expected;
    for (const auto& [path, data] : ReadTree(U8Path(Host("tree")))) {
        // ReadTree has already left out the link and the FIFO, so of these conditions the one for
        // the odd name does the work. The first matches "loop" anywhere in a path, so a new source
        // file must not have it in its name.
        if (path.find("loop") != std::string::npos || path == "pipe" || path == "odd\\name")
            continue;
        expected["tree/" + path] = data;
        expected["contents/" + path] = data;
    }
    expected["tree/"] = "";
    expected["contents/"] = "";

    // A strict parser takes the whole image.
    int exitStatus = -1;
    const std::string strict = Shell("/usr/bin/python3 -c 'import pycdlib,sys; p=pycdlib.PyCdlib(); p.open(sys.argv[1]); "
                                     "print(sum(1 for _ in p.walk(udf_path=\"/\"))); p.close()' " + Quote(image), &exitStatus);
    EXPECT_EQ(exitStatus, 0) << strict;

    // UDF keeps every name; 7-Zip lists and extracts it.
    const std::string udf = Shell("7zz l -tudf " + Quote(image));
    const auto lines = SevenZipLines(udf);
    EXPECT_EQ(lines.count("tree/" + longName), 1u) << udf;
    EXPECT_EQ(lines.count("contents/" + unicode), 1u) << udf;
    EXPECT_EQ(lines.count("tree/empty folder"), 1u) << udf;
    // 7-Zip prints local time, so the zone is fixed to match the stamp. The 13 is the size of
    // "hello, world" with its line end.
    const std::string utc = Shell("TZ=UTC 7zz l -tudf " + Quote(image));
    EXPECT_NE(utc.find("2020-01-02 03:04:05 .....           13"), std::string::npos) << utc;
    EXPECT_EQ(ExtractUdf("udf"), expected);

    // Joliet: the names as given, within 64 characters (the extension kept);
    // osirrox extracts them. isoinfo prints only Latin-1, so the Unicode name is
    // checked through the extraction.
    const std::string jolietLong = longName.substr(0, 64 - 5) + ".text";
    const std::string joliet = Shell("isoinfo -J -l -i " + Quote(image));
    std::set<std::string> jolietNames = IsoinfoNames(joliet, "/tree/", true);
    // Seven are the six names checked below and the Unicode one, which is only counted here.
    EXPECT_EQ(jolietNames.size(), 7u) << joliet;
    for (const std::string& name : {std::string("readme.txt"), std::string("empty.txt"), std::string("empty folder"),
                                    std::string("a"), std::string("sub"), jolietLong})
        EXPECT_EQ(jolietNames.count(name), 1u) << name << "\n" << joliet;
    Tree joined = ExtractJoliet("joliet");
    Tree expectedJoliet;
    // The long name has 70 characters. Its first 59 and the 5 of ".text" make the 64 allowed, so
    // it ends in "-eight-plus.text"; other paths stay as they are.
    for (const auto& [path, data] : expected) {
        std::string cut = path;
        const size_t slash = path.find(longName);
        if (slash != std::string::npos)
            cut = path.substr(0, slash) + jolietLong;
        expectedJoliet[cut] = data;
    }
    EXPECT_EQ(joined, expectedJoliet);
    struct stat status;
    ASSERT_EQ(stat((Host("joliet") + "/tree/readme.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, stamp);

    // ISO 9660: 8.3 identifiers, unique within their directory.
    const std::string iso = Shell("isoinfo -l -i " + Quote(image));
    // Only names that already fit 8.3 are checked literally. The shortened ones are covered by the
    // count: two that became the same identifier would collapse in the set and leave fewer than
    // seven.
    const std::set<std::string> isoNames = IsoinfoNames(iso, "/tree/");
    EXPECT_EQ(isoNames.size(), 7u) << iso;
    EXPECT_EQ(isoNames.count("readme.txt;1"), 1u) << iso;
    EXPECT_EQ(isoNames.count("empty.txt;1"), 1u) << iso;
    EXPECT_EQ(IsoinfoNames(iso, "/tree/a/b/c/"), (std::set<std::string>{"deep.bin;1"})) << iso;
}

TEST_F(ImageReadersTest, EditsShowInEveryListingAndFailuresLeaveTheOldObject) {
    Make(14, FS_ALL);
    MakeFile("in/keep.txt", "keep");
    MakeFile("in/old.txt", "old name");
    MakeFile("in/gone.txt", "deleted");
    MakeFile("in/swap.txt", "first version");
    MakeFile("new/swap.txt", "second, longer version");
    MakeFolder("in/dir/inner");
    ASSERT_EQ(AddDir("in", u"\\", nullptr, true), kSuccess);

    ASSERT_EQ(volume->RenameFile(nullptr, u"\\old.txt", u"\\dir\\new.txt", OBJECT_KIND_FILE), kSuccess);
    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\gone.txt", OBJECT_KIND_FILE), kSuccess);
    ASSERT_EQ(AddFile("new/swap.txt", u"\\", nullptr, ADD_ACTION_REPLACE), kSuccess);
    // Refused edits change nothing.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\dir", u"\\dir\\inner\\dir", OBJECT_KIND_DIRECTORY), kBadParameter);
    // The refused rename and the refused add below both involve "keep.txt", whose old contents in
    // the expected tree show that neither took effect halfway.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\keep.txt", u"\\swap.txt", OBJECT_KIND_FILE), kNameTaken);
    EXPECT_EQ(AddFile("new/swap.txt", u"\\", u"keep.txt", ADD_ACTION_FAIL), kNameTaken);
    ASSERT_EQ(Write(), kSuccess);

    const Tree expected = {{"keep.txt", "keep"},
                           {"swap.txt", "second, longer version"},
                           {"dir/", ""},
                           {"dir/new.txt", "old name"},
                           {"dir/inner/", ""}};
    EXPECT_EQ(ExtractUdf("udf"), expected);
    EXPECT_EQ(ExtractJoliet("joliet"), expected);
    const std::string joliet = Shell("isoinfo -J -l -i " + Quote(image));
    EXPECT_EQ(IsoinfoNames(joliet, "/", true), (std::set<std::string>{"keep.txt", "swap.txt", "dir"})) << joliet;
    EXPECT_EQ(IsoinfoNames(joliet, "/dir/", true), (std::set<std::string>{"new.txt", "inner"})) << joliet;
    const std::string iso = Shell("isoinfo -l -i " + Quote(image));
    EXPECT_EQ(IsoinfoNames(iso, "/"), (std::set<std::string>{"keep.txt;1", "swap.txt;1", "dir"})) << iso;
    EXPECT_EQ(IsoinfoNames(iso, "/dir/"), (std::set<std::string>{"new.txt;1", "inner"})) << iso;
    const auto udf = SevenZipLines(Shell("7zz l -tudf " + Quote(image)));
    EXPECT_EQ(udf.count("dir/new.txt"), 1u);
    EXPECT_EQ(udf.count("old.txt"), 0u);
    EXPECT_EQ(udf.count("gone.txt"), 0u);
}

// The parts are 1000, 3000 and 5 bytes, none a multiple of the 2048-byte sector, so padding
// between them would show in the 4005 bytes expected. The file added afterwards must still be
// found behind them.
TEST_F(ImageReadersTest, CompoundFileIsTheConcatenationOfItsParts) {
    Make(14, FS_ALL);
    const std::string one = RandomBytes(1000, 11);
    const std::string two = RandomBytes(3000, 12);
    const std::string three = RandomBytes(5, 13);
    MakeFile("parts/one", one);
    MakeFile("parts/two", two);
    MakeFile("parts/three", three);
    MakeFile("parts/after", "a file behind the compound one");
    ASSERT_EQ(AddFile("parts/one", u"\\", u"joined.bin", ADD_ACTION_FAIL, 1), kSuccess);
    ASSERT_EQ(volume->AppendFile(nullptr, u"\\joined.bin", HostName(Host("parts/two")).c_str()), kSuccess);
    ASSERT_EQ(volume->AppendFile(nullptr, u"\\joined.bin", HostName(Host("parts/three")).c_str()), kSuccess);
    ASSERT_EQ(AddFile("parts/after"), kSuccess);
    ASSERT_EQ(Write(), kSuccess);
    const Tree expected = {{"joined.bin", one + two + three}, {"after", "a file behind the compound one"}};
    EXPECT_EQ(ExtractUdf("udf"), expected);
    EXPECT_EQ(ExtractJoliet("joliet"), expected);
}

TEST_F(ImageReadersTest, ChangedSourceFailsTheRecording) {
    Make(14, FS_ALL);
    MakeFile("src/changing.txt", "short");
    // Kept so that the write time can be put back exactly at the end.
    const auto added = fs::last_write_time(Host("src/changing.txt"));
    ASSERT_EQ(AddFile("src/changing.txt"), kSuccess);
    MakeFile("src/changing.txt", "grew after it was added");
    MessageCapture capture;
    EXPECT_EQ(Write(), kFileTooShort);
    EXPECT_TRUE(capture.Contains(1025, "Source file has changed since it was added"));
    EXPECT_FALSE(PathExists(image));
    // Put back at its size with other bytes, it was still written since.
    MakeFile("src/changing.txt", "shrt!");
    // "shrt!" has the 5 bytes of "short", so only the time can give the change away. It is set 5
    // seconds on explicitly, as two quick writes could get the same time.
    fs::last_write_time(Host("src/changing.txt"), added + std::chrono::seconds(5));
    EXPECT_EQ(Write(), kFileTooShort);
    EXPECT_FALSE(PathExists(image));
    // Only as it was, size and write time, does the file record again.
    fs::last_write_time(Host("src/changing.txt"), added);
    // The file still holds "shrt!" and not the bytes that were added: size and write time decide,
    // not the contents.
    EXPECT_EQ(Write(), kSuccess);
}

// A source swapped between adding and writing for a link to another file of
// the same size and write time (its folder, or the added folder itself, for a
// link to another folder holding such a file) is refused: the image would
// hold a file the volume never had.
TEST_F(ImageReadersTest, SourcesSwappedForLinksFailTheRecording) {
    const std::string secret(512, 's');
    const std::string own(512, 'o');
    const struct {
        const char* what;
        const char* moved;    // what is moved away, below the scratch folder
        const char* link;     // the link put in its place
        const char* target;   // where it points
    } cases[] = {
        {"the file", "src/sub/file.txt", "src/sub/file.txt", "outside/sub/file.txt"},
        {"its folder", "src/sub", "src/sub", "outside/sub"},
        {"the added folder", "src", "src", "outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Host("src"));
        fs::remove_all(Host("outside"));
        fs::remove_all(Host("moved"));
        MakeFile("src/sub/file.txt", own);
        MakeFile("outside/sub/file.txt", secret);
        // With 512 bytes each and equal write times, the two files cannot be told apart by size
        // and time, so the refusal has to come from noticing the link.
        fs::last_write_time(Host("outside/sub/file.txt"), fs::last_write_time(Host("src/sub/file.txt")));
        Make(14, FS_ALL);
        ASSERT_EQ(AddDir("src"), kSuccess);
        fs::create_directories(Host("moved"));
        // Renaming keeps the file's write time, and the link can then take the vacated name. The
        // folder "moved" has to exist first.
        fs::rename(Host(c.moved), Host("moved/away"));
        fs::create_symlink(Host(c.target), Host(c.link));
        MessageCapture capture;
        EXPECT_EQ(Write(), kFileTooShort);
        EXPECT_TRUE(capture.Contains(1025, "Source file has changed since it was added"));
        EXPECT_FALSE(PathExists(image));
        // Removes the link and not what it points to, so the next case does not start with a path
        // leading into "outside".
        fs::remove(Host(c.link));
    }
}

TEST_F(ImageReadersTest, FileOverFourGibibytesInUdf) {
    Make(14, FS_UDF);
    // 4294971399 bytes. Cut to 32 bits this would be 4103, so a size or offset held too narrow
    // shows in the listing or the digest. UDF alone is made, as an ISO 9660 directory record holds
    // a 32-bit length.
    const uint64_t size = (uint64_t{1} << 32) + 4096 + 7;
    MakeFile("big/huge.bin", "");
    {
        // "r+b" opens only an existing file, which is why an empty one is made first. Seeking
        // leaves a hole that reads as zeros, and the resize below adds the zeros behind the second
        // text.
        FILE* file = fopen(Host("big/huge.bin").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        fputs("head", file);
        fseeko(file, static_cast<off_t>(uint64_t{1} << 32), SEEK_SET);
        fputs("past four gibibytes", file);
        fclose(file);
    }
    fs::resize_file(Host("big/huge.bin"), size);
    MakeFile("big/small.txt", "small");
    ASSERT_EQ(AddDir("big", u"\\", nullptr, true), kSuccess);
    ASSERT_EQ(Write(kApiDvdR), kSuccess);
    const auto lines = SevenZipLines(Shell("7zz l -tudf " + Quote(image)));
    ASSERT_EQ(lines.count("huge.bin"), 1u);
    EXPECT_NE(lines.at("huge.bin").find(std::to_string(size)), std::string::npos) << lines.at("huge.bin");
    // The contents, streamed through a digest on both sides.
    const std::string source = Shell("sha256sum < " + Quote(Host("big/huge.bin")));
    // Streaming with -so avoids a second copy of over 4 GiB on disk or in Shell's string. Both
    // digests read standard input, so sha256sum prints the same "-" for the name and the outputs
    // compare whole.
    const std::string extracted = Shell("7zz x -tudf -so " + Quote(image) + " huge.bin | sha256sum");
    EXPECT_EQ(extracted, source);
    EXPECT_EQ(Shell("7zz x -tudf -so " + Quote(image) + " small.txt"), "small");
}

}  // namespace
