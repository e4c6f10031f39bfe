// Data disc images authored through the public interface, read back by readers
// nobody here wrote: isoinfo, xorriso, 7zz, udfinfo and pycdlib. Three authors
// make them: the exports called from here, the example program, and a Python
// ctypes script that knows only the public header's layouts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qnapi32.h"
#include "support/isoinfo_listing.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/volume_options.h"

namespace {

// The names and sizes that `isoinfo -l` (with -J the Joliet tree) lists.
std::map<std::string, uint64_t> IsoinfoListing(const std::string& image, bool joliet) {
    std::map<std::string, uint64_t> entries;
    const std::string out = Shell("isoinfo " + std::string(joliet ? "-J -j iso8859-1 " : "") + "-l -i " + Quote(image));
    for (const IsoinfoEntry& entry : ParseIsoinfoListing(out))
        entries[entry.folder + entry.name + (entry.directory ? "/" : "")] = entry.directory ? 0 : entry.size;
    return entries;
}

// A UTF-8 name as isoinfo prints Joliet names in Latin-1: what the page lacks
// becomes "_".
std::string ToLatin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t point = c;
        size_t length = 1;
        if (c >= 0xF0)
            length = 4, point = c & 0x07;
        else if (c >= 0xE0)
            length = 3, point = c & 0x0F;
        else if (c >= 0xC0)
            length = 2, point = c & 0x1F;
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out += point < 0x100 ? static_cast<char>(point) : '_';
        i += length;
    }
    return out;
}

std::map<std::string, uint64_t> Sizes(const Tree& tree) {
    std::map<std::string, uint64_t> sizes;
    for (const auto& [path, data] : tree)
        sizes[ToLatin1(path)] = path.back() == '/' ? 0 : data.size();
    return sizes;
}

// The Python script lies beside this file.
std::string ScriptPath() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/author_image.py";
}

std::string Library() {
    return BinDir() + "/libqnapi32.so";
}

// Python loads the library as a module of its own: a library built with the
// address sanitizer needs the sanitizer's runtime loaded first (and the
// interpreter's own allocations are not this test's to report).
std::string SanitizerRuntimes() {
    const std::string runtimes =
        Shell("ldd " + Quote(Library()) + " | awk '/libasan|libubsan/ {print $3}' | tr '\\n' ' '");
    return runtimes.find("libasan") != std::string::npos ? runtimes : "";
}

std::string Python() {
    const std::string runtimes = SanitizerRuntimes();
    if (runtimes.empty())
        return "/usr/bin/python3";
    return "ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=" + Quote(runtimes) + " /usr/bin/python3";
}

// The example program as a second process; under the sanitizers its leak
// report at exit is the library's start-up state, which the in-process tests
// check with the library shut down properly.
std::string Example(const std::string& program) {
    return (SanitizerRuntimes().empty() ? "" : "ASAN_OPTIONS=detect_leaks=0 ") + Quote(program);
}

class ImageReaders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"isoinfo", "xorriso", "7zz", "udfinfo", "/usr/bin/python3"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        source_ = scratch_.File("source");
        mkdir(source_.c_str(), 0755);
        MakeTree(source_);
    }

    // Nested folders, an empty file and an empty folder, names outside ASCII,
    // a long name, and a file of several sectors.
    static void MakeTree(const std::string& root) {
        for (const char* dir : {"/docs", "/docs/deeper", "/docs/deeper/deepest", "/empty folder",
                                "/fotos \xC3\xA9t\xC3\xA9"})
            mkdir((root + dir).c_str(), 0755);
        WriteWholeFile(root + "/readme.txt", "read me\n");
        WriteWholeFile(root + "/empty.dat", "");
        WriteWholeFile(root + "/docs/a long name with several words in it, for Joliet.txt", "long\n");
        WriteWholeFile(root + "/docs/deeper/deepest/bottom.txt", "at the bottom\n");
        std::string pattern;
        for (uint32_t i = 0; i < 300000; ++i)
            pattern += static_cast<char>((i * 7919u) >> 3);
        WriteWholeFile(root + "/fotos \xC3\xA9t\xC3\xA9/caf\xC3\xA9 \xE2\x82\xAC.bin", pattern);
    }

    // Every reader sees the source tree with its names (Joliet, UDF) or its
    // contents (ISO 9660, whose names are shortened), byte for byte.
    void CheckImage(const std::string& image, const std::string& label) {
        SCOPED_TRACE(image);
        const Tree expected = ReadTree(source_);
        ASSERT_FALSE(expected.empty());

        const std::string descriptor = Shell("isoinfo -d -i " + Quote(image));
        EXPECT_NE(descriptor.find("Volume id: " + label), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Joliet with UCS level 3 found"), std::string::npos) << descriptor;
        EXPECT_EQ(IsoinfoListing(image, true), Sizes(expected));
        // ISO 9660: the same sizes in the same folders (names differ).
        std::multiset<uint64_t> isoSizes;
        size_t isoDirectories = 0;
        for (const auto& [path, size] : IsoinfoListing(image, false)) {
            if (path.back() == '/')
                ++isoDirectories;
            else
                isoSizes.insert(size);
        }
        std::multiset<uint64_t> expectedSizes;
        size_t expectedDirectories = 0;
        for (const auto& [path, data] : expected) {
            if (path.back() == '/')
                ++expectedDirectories;
            else
                expectedSizes.insert(data.size());
        }
        EXPECT_EQ(isoSizes, expectedSizes);
        EXPECT_EQ(isoDirectories, expectedDirectories);

        // xorriso reads the Joliet tree; osirrox extracts it.
        const std::string joliet = scratch_.File("joliet-" + std::to_string(++extractions_));
        int code = 0;
        const std::string found = Shell("xorriso -abort_on FAILURE -indev " + Quote(image) + " -find / -exec lsdl", &code);
        EXPECT_EQ(code, 0) << found;
        for (const auto& [path, data] : expected)
            EXPECT_NE(found.find("/" + path.substr(0, path.size() - (path.back() == '/' ? 1 : 0)) + "'"),
                      std::string::npos)
                << path;
        Shell("osirrox -abort_on FAILURE -indev " + Quote(image) + " -extract / " + Quote(joliet), &code);
        EXPECT_EQ(code, 0);
        Shell("chmod -R u+w " + Quote(joliet));
        EXPECT_EQ(ReadTree(joliet), expected);

        // 7zz extracts the UDF tree.
        const std::string udf = scratch_.File("udf-" + std::to_string(extractions_));
        const std::string sevenZip = Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(image), &code);
        EXPECT_EQ(code, 0) << sevenZip;
        EXPECT_EQ(ReadTree(udf), expected);

        const std::string udfinfo = Shell("udfinfo " + Quote(image), &code);
        EXPECT_EQ(code, 0) << udfinfo;
        EXPECT_NE(udfinfo.find("label=" + label), std::string::npos) << udfinfo;

        // pycdlib, the strict parser, walks Joliet and UDF and reads every file.
        const std::string script = ScriptPath();
        const std::string check =
            Shell("/usr/bin/python3 " + Quote(script) + " --check " + Quote(source_) + " " + Quote(image), &code);
        EXPECT_EQ(code, 0) << check;
    }

    ScratchDir scratch_;
    std::string source_;
    int extractions_ = 0;
};

TEST_F(ImageReaders, ImageAuthoredThroughTheExports) {
    mxVolOptions options = DataVolumeOptions("EXPORTS");
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr) << status;
    const std::string source = "\xEF\xBB\xBF" + source_;
    mxAddObject add;
    memset(&add, 0, sizeof add);
    add.StructLength = sizeof add;
    add.Source = source.c_str();
    ASSERT_TRUE(MxVolAddDirContentsSub(nullptr, &status, volume, &add)) << status;
    const uint32_t image[5] = {20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const std::string path = scratch_.File("exports.iso");
    const uint32_t used =
        MxVolGetUsedImageSpace(nullptr, &status, volume, reinterpret_cast<const mxImageOptions*>(image));
    ASSERT_EQ(status, MXRC_SUCCESS);
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(),
                                  reinterpret_cast<const mxImageOptions*>(image)))
        << status;
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), uint64_t{used} * 2048);
    CheckImage(path, "EXPORTS");
}

TEST_F(ImageReaders, ImageAuthoredByTheExampleProgram) {
    const std::string program = BinDir() + "/qn_author";
    if (access(program.c_str(), X_OK) != 0)
        QN_SKIP_WITHOUT("the example program is not built");
    // The example adds each folder under its own name: give it the folder's items.
    const std::string image = scratch_.File("example.iso");
    std::string items;
    for (const char* item : {"readme.txt", "empty.dat", "docs", "empty folder", "fotos \xC3\xA9t\xC3\xA9"})
        items += " " + Quote(source_ + "/" + item);
    int code = 0;
    const std::string out = Shell(Example(program) + " -o " + Quote(image) + " -V EXAMPLE" + items, &code);
    ASSERT_EQ(code, 0) << out;
    // The space it announces is the image it writes.
    const size_t used = out.find("used space: ");
    ASSERT_NE(used, std::string::npos) << out;
    const unsigned long sectors = strtoul(out.c_str() + used + 12, nullptr, 10);
    struct stat info;
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), uint64_t{sectors} * 2048) << out;
    EXPECT_NE(out.find("100%"), std::string::npos) << out;   // progress from the status callback
    CheckImage(image, "EXAMPLE");
}

TEST_F(ImageReaders, ImageAuthoredByAPythonScript) {
    const std::string script = ScriptPath();
    const std::string image = scratch_.File("python.iso");
    int code = 0;
    const std::string out =
        Shell(Python() + " " + Quote(script) + " " + Quote(Library()) + " " + Quote(source_) + " " + Quote(image),
            &code);
    ASSERT_EQ(code, 0) << out;
    CheckImage(image, "PYTHON_DISC");
}

// The example built for Windows runs under Wine against the DLL: its image of
// the sample folder holds the same tree with the same bytes as the Linux one,
// and is as large. (The bytes of the two images differ where the creation time
// enters, and the files' data lie in the order each system lists a folder.)
// Runs when QN_WIN_BUILD names the Windows build folder.
TEST_F(ImageReaders, WindowsExampleUnderWineMakesTheSameImage) {
    const char* winBuild = getenv("QN_WIN_BUILD");
    const std::string linuxProgram = BinDir() + "/qn_author";
    if (winBuild == nullptr || !HaveTool("wine") || access(linuxProgram.c_str(), X_OK) != 0)
        QN_SKIP_WITHOUT("set QN_WIN_BUILD to the Windows build folder (and have wine)");
    const std::string windowsProgram = std::string(winBuild) + "/bin/qn_author.exe";
    ASSERT_EQ(access(windowsProgram.c_str(), R_OK), 0) << windowsProgram;
    // The example adds the folder under its own name: the tree to expect is a
    // folder holding the sample folder.
    const std::string here = __FILE__;
    source_ = scratch_.File("parent");
    mkdir(source_.c_str(), 0755);
    const std::string sample = source_ + "/sample";
    ASSERT_EQ(system(("cp -r " + Quote(here.substr(0, here.rfind("/tests/")) + "/examples/sample") + " " +
                      Quote(sample)).c_str()),
              0);

    const std::string linuxImage = scratch_.File("linux.iso");
    int code = 0;
    std::string out = Shell(Example(linuxProgram) + " -o " + Quote(linuxImage) + " -V SAMPLE " + Quote(sample), &code);
    ASSERT_EQ(code, 0) << out;
    const std::string windowsImage = scratch_.File("windows.iso");
    const std::string wine = "WINEDEBUG=-all wine ";
    const std::string winImagePath = Shell("winepath -w " + Quote(windowsImage) + " | tail -n 1");
    const std::string winSamplePath = Shell("winepath -w " + Quote(sample) + " | tail -n 1");
    out = Shell(wine + Quote(windowsProgram) + " -o " + Quote(winImagePath.substr(0, winImagePath.size() - 1)) +
                  " -V SAMPLE " + Quote(winSamplePath.substr(0, winSamplePath.size() - 1)),
              &code);
    ASSERT_EQ(code, 0) << out;

    // Both read back as the sample folder, name for name and byte for byte.
    CheckImage(linuxImage, "SAMPLE");
    CheckImage(windowsImage, "SAMPLE");
    const std::string a = ReadWholeFile(linuxImage);
    const std::string b = ReadWholeFile(windowsImage);
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differing += a[i] != b[i] ? 1 : 0;
    printf("the images differ in %zu of %zu bytes\n", differing, a.size());
}

}  // namespace
