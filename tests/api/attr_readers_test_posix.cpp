// What the attributes set, as readers nobody here wrote see it: identifiers and
// times (isoinfo, xorriso, udfinfo, 7zz), the ISO 9660 name level, the UDF
// revisions; and the example program authoring trees of everyday folders
// (names that differ only in case, deep nesting, symbolic links).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qnapi32.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/volume_options.h"

namespace {

// 2021-05-06 07:08:09 UTC.
constexpr uint64_t kTime = 132647584890000000ull;

// The example as a second process (its leak report under the sanitizers is the
// library's start-up state, which the in-process tests check).
std::string Example() {
    const std::string ldd = Shell("ldd " + Quote(BinDir() + "/libqnapi32.so"));
    return (ldd.find("libasan") != std::string::npos ? "ASAN_OPTIONS=detect_leaks=0 " : "") +
           Quote(BinDir() + "/qn_author");
}

class AttributeReaders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"isoinfo", "xorriso", "osirrox", "7zz", "udfinfo"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        // The descriptors carry local time with its offset: read them in UTC.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // A volume through the exports: the folder's contents, the attributes given.
    std::string Author(const std::string& folder, const std::vector<std::pair<uint32_t, const void*>>& attributes,
                       const std::string& name) {
        mxVolOptions options = DataVolumeOptions("");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_NE(volume, nullptr);
        if (volume == nullptr)
            return "";
        for (const auto& [type, data] : attributes) {
            mxAttribute attribute = {sizeof attribute, type, data};
            EXPECT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &attribute)) << type << ": " << status;
        }
        const std::string source = "\xEF\xBB\xBF" + folder;
        mxAddObject add = {sizeof add, source.c_str(), nullptr, nullptr, MXADD_FAIL, 0};
        EXPECT_TRUE(MxVolAddDirContentsSub(nullptr, &status, volume, &add)) << status;
        const uint32_t image[5] = {20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(),
                                      reinterpret_cast<const mxImageOptions*>(image)))
            << status;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
        return path;
    }

    std::string SmallTree() {
        const std::string root = scratch_.File("small");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/folder").c_str(), 0755);
        WriteWholeFile(root + "/a file with a long name of many words.txt", "long\n");
        WriteWholeFile(root + "/folder/inner.txt", "inner\n");
        return root;
    }

    ScratchDir scratch_;
};

// Names that differ only in case, folders 10 levels deep, a symbolic link: the
// example's defaults author them, and every reader finds every regular file
// with its bytes.
TEST_F(AttributeReaders, ExampleAuthorsCaseClashesAndDeepTrees) {
    const std::string top = scratch_.File("everyday");
    mkdir(top.c_str(), 0755);
    std::string deep = top;
    for (int level = 1; level <= 10; ++level) {
        deep += "/level" + std::to_string(level);
        mkdir(deep.c_str(), 0755);
    }
    WriteWholeFile(deep + "/bottom.txt", "at the bottom\n");
    WriteWholeFile(top + "/Index.html", "<p>upper</p>\n");
    WriteWholeFile(top + "/index.html", "<p>lower</p>\n");
    mkdir((top + "/Docs").c_str(), 0755);
    mkdir((top + "/docs").c_str(), 0755);
    WriteWholeFile(top + "/Docs/FAQ.html", "upper faq\n");
    WriteWholeFile(top + "/docs/faq.html", "lower faq\n");
    WriteWholeFile(top + "/xt_CONNMARK.h", "#define A\n");
    WriteWholeFile(top + "/xt_connmark.h", "#define a\n");
    ASSERT_EQ(symlink("Index.html", (top + "/link.html").c_str()), 0);

    const std::string image = scratch_.File("everyday.iso");
    int code = 0;
    // Options may follow the paths.
    const std::string out = Shell(Example() + " " + Quote(top) + " -o " + Quote(image), &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("link.html"), std::string::npos) << out;   // the warning names the skipped link

    Tree expected;
    for (const auto& [path, data] : ReadTree(top))
        expected["everyday/" + path] = data;
    expected["everyday/"] = "";
    size_t files = 0;
    for (const auto& [path, data] : expected)
        files += path.back() == '/' ? 0 : 1;

    // UDF (7zz) and Joliet (osirrox) give back the tree byte for byte.
    const std::string udf = scratch_.File("udf");
    Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(image), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadTree(udf), expected);
    const std::string joliet = scratch_.File("joliet");
    Shell("osirrox -abort_on FAILURE -indev " + Quote(image) + " -extract / " + Quote(joliet), &code);
    EXPECT_EQ(code, 0);
    Shell("chmod -R u+w " + Quote(joliet));
    EXPECT_EQ(ReadTree(joliet), expected);
    // ISO 9660 (isoinfo, without Joliet) lists every regular file, 10 levels down.
    const std::string listing = Shell("isoinfo -l -i " + Quote(image));
    size_t isoFiles = 0;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        isoFiles += line.compare(0, 1, "-") == 0 ? 1 : 0;
    EXPECT_EQ(isoFiles, files) << listing;
    EXPECT_NE(listing.find("/LEVEL10/"), std::string::npos) << listing;
    EXPECT_NE(Shell("xorriso -indev " + Quote(image) + " -find / -type f").find("bottom.txt"), std::string::npos);

    // The help names every option and the standard limits a default lifts.
    const std::string help = Shell(Example() + " --help", &code);
    EXPECT_EQ(code, 0);
    for (const char* text : {"--output", "--volume-id", "--volume-set", "--time", "--file-times", "--iso-level",
                             "--iso-strict", "--udf", "--udf-no-metadata", "8 folder levels", "255-byte"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // A refusal prints the library's message, not only a number.
    const std::string clash = Shell(Example() + " -o " + Quote(scratch_.File("clash.iso")) + " " +
                                        Quote(top + "/Index.html") + " " + Quote(top + "/Index.html"),
                                    &code);
    EXPECT_NE(code, 0);
    EXPECT_NE(clash.find("clashes with"), std::string::npos) << clash;
}

TEST_F(AttributeReaders, IdentifiersTimesAndNameLevelsAsTheReadersSeeThem) {
    const std::string root = SmallTree();
    mxVolumeTimes times = {sizeof times, kTime, kTime + 36000000000ull, 0, 0};   // modified an hour later
    mxVolumeAttr id = {sizeof id, "READERS_LABEL"};
    mxVolumeSetAttr set = {sizeof set, 1, 1, "READERS_SET"};
    mxIso9660Opt ids = {};
    ids.StructLength = sizeof ids;
    strcpy(ids.Publisher, "THE PUBLISHER");
    strcpy(ids.Application, "THE APPLICATION");
    mxFileTimes fileTimes = {sizeof fileTimes, 3, kTime};
    mxUdfOpt udfIds = {};
    udfIds.StructLength = sizeof udfIds;
    mxIso9660Rules level0 = {};
    level0.StructLength = sizeof level0;
    level0.Level = 0;
    level0.Flags = MXISO_UNIQUE_NAMES;
    mxIso9660Rules level2 = level0;
    level2.Level = 2;
    const std::string image = Author(root, {{MXATTR_VOLUME_TIMES, &times}, {MXATTR_VOLUME, &id},
                                            {MXATTR_VOLUME_SET, &set}, {MXATTR_ISO9660_IDS, &ids},
                                            {MXATTR_FILE_TIMES, &fileTimes}, {MXATTR_UDF_IDS, &udfIds},
                                            {MXATTR_ISO9660_RULES, &level2}},
                                     "readers.iso");
    const std::string descriptor = Shell("isoinfo -d -i " + Quote(image));
    for (const char* text : {"Volume id: READERS_LABEL", "Volume set id: READERS_SET", "Publisher id: THE PUBLISHER",
                             "Application id: THE APPLICATION"})
        EXPECT_NE(descriptor.find(text), std::string::npos) << text << "\n" << descriptor;
    const std::string pvd = Shell("xorriso -indev " + Quote(image) + " -pvd_info");
    EXPECT_NE(pvd.find("Creation Time: 2021050607080900"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("Modif. Time  : 2021050608080900"), std::string::npos) << pvd;
    const std::string udf = Shell("udfinfo " + Quote(image));
    EXPECT_NE(udf.find("vid=READERS_LABEL"), std::string::npos) << udf;
    EXPECT_NE(udf.find("vsid=READERS_SET"), std::string::npos) << udf;
    // The files' dates: the fixed time, in the ISO 9660 records and in UDF.
    const std::string list = Shell("isoinfo -l -i " + Quote(image));
    EXPECT_NE(list.find("May  6 2021"), std::string::npos) << list;
    const std::string sevenZip = Shell("7zz l -tudf " + Quote(image));
    EXPECT_NE(sevenZip.find("2021-05-06 07:08:09 .....            6 "), std::string::npos) << sevenZip;
    // Level 2 keeps 31 characters of a name, level 0 makes 8.3 names of it.
    EXPECT_NE(list.find("AFILEWITHALONGNAMEOFMANYWOR.TXT;1"), std::string::npos) << list;
    const std::string short8 = Author(root, {{MXATTR_ISO9660_RULES, &level0}}, "level0.iso");
    const std::string list0 = Shell("isoinfo -l -i " + Quote(short8));
    EXPECT_NE(list0.find("AFILEWIT.TXT;1"), std::string::npos) << list0;
    EXPECT_EQ(list0.find("AFILEWITH"), std::string::npos) << list0;
}

TEST_F(AttributeReaders, UdfRevisionsAndTheMetadataPartition) {
    const std::string root = SmallTree();
    struct Case {
        uint32_t revision;
        bool metadata;
        const char* written;
        bool readsAsWritten;   // the revision a reader needs is the one written
    };
    const Case cases[] = {
        {102, false, "1.02", true},  {150, false, "1.50", true},  {200, false, "2.00", true},
        {201, false, "2.01", false}, {250, true, "2.50", true},   {250, false, "2.50", false},
        {260, true, "2.60", true},   {260, false, "2.60", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << (c.metadata ? " with" : " without") << " metadata");
        mxUdfRules rules = {sizeof rules, 0, c.revision, c.metadata ? 0u : 3u, 0, 0};
        mxUdfOpt ids = {};
        ids.StructLength = sizeof ids;
        strcpy(ids.ImplementationUse, "IMPLEMENTATION USE");
        const std::string image =
            Author(root, {{MXATTR_UDF_RULES, &rules}, {MXATTR_UDF_IDS, &ids}}, std::string("udf-") + c.written + ".iso");
        int code = 0;
        const std::string info = Shell("udfinfo " + Quote(image), &code);
        EXPECT_EQ(code, 0) << info;
        EXPECT_NE(info.find(std::string("udfwriterev=") + c.written), std::string::npos) << info;
        const bool sameRead = info.find(std::string("udfrev=") + c.written) != std::string::npos;
        EXPECT_EQ(sameRead, c.readsAsWritten) << info;
        // Whatever the revision, the tree reads back.
        const std::string out = scratch_.File(std::string("x-") + c.written + (c.metadata ? "m" : ""));
        Shell("7zz x -tudf -y -o" + Quote(out) + " " + Quote(image), &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(ReadTree(out), ReadTree(root));
    }
}

}  // namespace
