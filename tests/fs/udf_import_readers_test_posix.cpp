// The UDF importer on volumes that other tools made: genisoimage's UDF bridge
// (every file found with its bytes at the recorded sectors) and the empty
// volumes mkudffs formats for each revision it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/udf/udf_import.h"
#include "support/memory_import.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Has genisoimage and mkudffs write UDF volumes and checks what the importer reads from them in
// memory. Create comes first, then GetRootInfo supplies the root's attributes and extents, and
// Collect walks down from there. File contents are cut out of the image by the reported sector and
// size, so a wrong address shows up as wrong bytes.
constexpr uint32_t kBlock = 2048;

using FileUdfImport = MemoryImport<UdfVolumeImport, std::string>;

std::string NameOf(const UdfObjectId& id) {
    char16_t text[256];
    uint8_t compression = 0;
    // The 256 is the room in text; only the first count characters are used, with no reliance on a
    // terminator.
    const uint32_t count = GetDChars(UdfCharSpec::Default(), id.raw, id.rawLength, text, 256, &compression);
    std::string out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(static_cast<char>(text[i]));
    return out;
}

// Works depth first: a subdirectory is walked to its end before the next ReadNext reuses info and
// found. Directories get a trailing slash and an empty value, as in docs/deep/, which keeps them
// apart from empty files such as empty.dat.
ResultCode Collect(UdfVolumeImport* importer, const std::string& image, const mxObjectInfo& dir,
                   UdfExtentList* extents, const std::string& prefix, Tree* out) {
    UdfDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(nullptr, &dir, extents, &reader);
    if (result != kSuccess)
        return result;
    UdfObjectId id;
    mxObjectInfo info;
    UdfExtentList found;
    while ((result = reader->ReadNext(nullptr, &id, &info, &found)) == kSuccess) {
        const std::string path = prefix + NameOf(id);
        if ((info.Attributes & MXOBJ_DIRECTORY) != 0) {
            (*out)[path + "/"] = "";
            result = Collect(importer, image, info, &found, path + "/", out);
            if (result != kSuccess)
                break;
        } else {
            (*out)[path] = image.substr(uint64_t{info.StartSector} * kBlock, info.Size);
        }
    }
    // A break out of the loop arrives here too, so the reader of each level is freed even when a
    // nested directory fails.
    delete reader;
    // kNotFound is how ReadNext reports the end of a directory. Passed on unchanged, it would stop
    // the parent's loop after its first subdirectory.
    return result == kNotFound ? kSuccess : result;
}

TEST(UdfImportReaders, ImportsTheUdfOfGenisoimage) {
    if (!HaveTool("genisoimage"))
        QN_SKIP_WITHOUT("genisoimage is missing (Debian package genisoimage)");
    ScratchDir scratch;
    const std::string source = scratch.File("src");
    ASSERT_TRUE(MakeFolder(source));
    ASSERT_TRUE(MakeFolder(source + "/docs"));
    ASSERT_TRUE(MakeFolder(source + "/docs/deep"));
    ASSERT_TRUE(WriteWholeFile(source + "/readme.txt", "read me\n"));
    ASSERT_TRUE(WriteWholeFile(source + "/empty.dat", ""));
    // 5003 bytes need three blocks of 2048, the last one partly filled; the name tests that spaces
    // and mixed case survive.
    ASSERT_TRUE(WriteWholeFile(source + "/docs/Mixed Case Name.text", std::string(5000, 'x') + "end"));
    ASSERT_TRUE(WriteWholeFile(source + "/docs/deep/big.bin", std::string(70000, '\x5a')));
    const std::string image = scratch.File("udf.iso");
    // Starts as a failure, so that a status left unset does not pass for success.
    int status = -1;
    const std::string output =
        Shell("genisoimage -quiet -J -udf -o " + Quote(image) + " " + Quote(source), &status);
    ASSERT_EQ(status, 0) << output;
    const std::string bytes = ReadWholeFile(image);
    FileUdfImport importer(bytes);
    ASSERT_EQ(importer.Create(nullptr), kSuccess);
    mxObjectInfo root;
    UdfExtentList extents;
    ASSERT_EQ(importer.GetRootInfo(&root, &extents), kSuccess);
    Tree found;
    ASSERT_EQ(Collect(&importer, bytes, root, &extents, "", &found), kSuccess);
    // Comparing the whole maps catches missing, extra and misnamed entries as well as wrong
    // contents.
    EXPECT_EQ(found, ReadTree(source));
    EXPECT_FALSE(importer.WrittenByThisLibrary());
}

TEST(UdfImportReaders, ImportsEmptyVolumesOfMkudffs) {
    if (!HaveTool("mkudffs"))
        QN_SKIP_WITHOUT("mkudffs is missing (Debian package udftools)");
    // The hex digits of the recorded revision read like the decimal text: 1.50 is 0x0150, not 150.
    const struct {
        const char* option;
        uint32_t revision;
    } kRevisions[] = {{"1.02", 0x0102}, {"1.50", 0x0150}, {"2.01", 0x0201}};
    ScratchDir scratch;
    for (const auto& c : kRevisions) {
        SCOPED_TRACE(c.option);
        const std::string image = scratch.File(std::string("udf-") + c.option + ".img");
        int status = -1;
        // Read-only access: the partitions a recorded session has.
        const std::string output = Shell("truncate -s 4M " + Quote(image) +
                                             " && mkudffs --media-type=hd --read-only --blocksize=2048 --udfrev=" +
                                             c.option + " --label=FORMATTED " + Quote(image),
                                         &status);
        ASSERT_EQ(status, 0) << output;
        const std::string bytes = ReadWholeFile(image);
        FileUdfImport importer(bytes);
        ASSERT_EQ(importer.Create(nullptr), kSuccess);
        uint32_t revision = 0, mode = 0, flags = 0, third = 0;
        importer.CheckRevision(&revision, &mode, &flags, &third);
        EXPECT_EQ(revision, c.revision);
        mxObjectInfo root;
        UdfExtentList extents;
        ASSERT_EQ(importer.GetRootInfo(&root, &extents), kSuccess);
        Tree found;
        ASSERT_EQ(Collect(&importer, bytes, root, &extents, "", &found), kSuccess);
        // Even an empty root directory holds an entry for its parent, which must not come out as
        // an object.
        EXPECT_TRUE(found.empty());
    }
}

}  // namespace
