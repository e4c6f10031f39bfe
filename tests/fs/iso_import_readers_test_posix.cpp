// The ISO 9660 and Joliet importer on images that other tools made
// (genisoimage, xorriso): every file of the source tree is found under its
// name with its size, and its bytes at the recorded extent are the source's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/iso/iso_import.h"
#include "support/memory_import.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Turns a start sector into a byte offset in the image file.
constexpr uint32_t kBlock = 2048;

using FileIsoImport = MemoryImport<IsoVolumeImport, std::string>;

// Takes one char for each decoded unit, counted by decodedLength and not by a terminator. That is
// enough for the ASCII names this test creates.
std::string Narrow(const IsoObjectId& id) {
    std::string out;
    for (uint32_t i = 0; i < id.decodedLength; ++i)
        out.push_back(static_cast<char>(id.decoded[i]));
    return out;
}

// {path: contents} of the importer's tree, folders with a trailing "/".
ResultCode Collect(IsoVolumeImport* importer, const std::string& image, const mxObjectInfo& dir,
                   const std::string& prefix, Tree* out) {
    IsoDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(nullptr, &dir, &reader);
    if (result != kSuccess)
        return result;
    IsoObjectId id;
    mxObjectInfo info;
    // Subfolders are put aside and entered after the loop, so that a single reader is open at a
    // time.
    std::vector<std::pair<std::string, mxObjectInfo>> folders;
    // ReadEntry reports the end of the directory as kNotFound; another failure ends the walk with
    // that result.
    while ((result = reader->ReadEntry(nullptr, &id, &info)) == kSuccess) {
        const std::string path = prefix + Narrow(id);
        if ((info.Attributes & MXOBJ_DIRECTORY) != 0) {
            (*out)[path + "/"] = "";
            folders.emplace_back(path + "/", info);
        } else {
            (*out)[path] = image.substr(uint64_t{info.StartSector} * kBlock, info.Size);
        }
    }
    // The reader belongs to this function and is freed before the early return.
    delete reader;
    if (result != kNotFound)
        return result;
    // Each folder's path already ends in "/", so it serves as the prefix of its children.
    for (const auto& folder : folders) {
        result = Collect(importer, image, folder.second, folder.first, out);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

struct Maker {
    const char* tool;
    const char* command;   // %s: image, then source folder
};

// Both commands ask for a Joliet tree beside the primary one, as the test reads both.
const Maker kMakers[] = {
    {"genisoimage", "genisoimage -quiet -J -udf -V SESSION1 -o %s %s"},
    {"xorriso", "xorriso -as mkisofs -quiet -J -V SESSION1 -o %s %s"},
};

TEST(IsoImportReaders, ImportsImagesOfOtherTools) {
    ScratchDir scratch;
    const std::string source = scratch.File("src");
    ASSERT_TRUE(MakeFolder(source));
    ASSERT_TRUE(MakeFolder(source + "/docs"));
    ASSERT_TRUE(MakeFolder(source + "/docs/deep"));
    ASSERT_TRUE(WriteWholeFile(source + "/readme.txt", "read me\n"));
    ASSERT_TRUE(WriteWholeFile(source + "/empty.dat", ""));
    // 5003 bytes spread over three blocks, the last partly filled, and the name has blanks and
    // lower case that only the Joliet tree can give back unchanged.
    ASSERT_TRUE(WriteWholeFile(source + "/docs/Mixed Case Name.text", std::string(5000, 'x') + "end"));
    ASSERT_TRUE(WriteWholeFile(source + "/docs/deep/big.bin", std::string(70000, '\x5a')));
    // Read from disk once the source is complete, in the form that Collect produces, so the two
    // trees compare directly.
    const Tree expected = ReadTree(source);

    for (const Maker& maker : kMakers) {
        SCOPED_TRACE(maker.tool);
        if (!HaveTool(maker.tool))
            QN_SKIP_WITHOUT(std::string(maker.tool) + " is missing (Debian package of that name)");
        const std::string image = scratch.File(std::string(maker.tool) + ".iso");
        char command[1024];
        snprintf(command, sizeof command, maker.command, Quote(image).c_str(), Quote(source).c_str());
        int status = -1;
        const std::string output = Shell(command, &status);
        // The tool's own output is shown when it fails, and the test stops before an absent or
        // partial image is read.
        ASSERT_EQ(status, 0) << output;
        const std::string bytes = ReadWholeFile(image);

        FileIsoImport joliet(bytes);
        ASSERT_EQ(joliet.Create(nullptr, ISO_FS_JOLIET), kSuccess);
        mxObjectInfo root;
        ASSERT_EQ(joliet.GetRootInfo(&root), kSuccess);
        Tree found;
        ASSERT_EQ(Collect(&joliet, bytes, root, "", &found), kSuccess);
        // Compares paths and contents together, so a wrong extent shows up as well as a wrong
        // name.
        EXPECT_EQ(found, expected);

        // The primary tree has upper-cased names of its own; the same data lie at the same places.
        FileIsoImport primary(bytes);
        ASSERT_EQ(primary.Create(nullptr, ISO_FS_PRIMARY), kSuccess);
        ASSERT_EQ(primary.GetRootInfo(&root), kSuccess);
        Tree primaryFound;
        ASSERT_EQ(Collect(&primary, bytes, root, "", &primaryFound), kSuccess);
        // The names differ from the source here, so the number of entries is compared instead of
        // the whole tree.
        EXPECT_EQ(primaryFound.size(), expected.size());
        EXPECT_EQ(primaryFound.count("README.TXT"), 1u);
        // Comes after the size and count checks because operator[] would add a missing key.
        EXPECT_EQ(primaryFound["README.TXT"], "read me\n");
    }
}

}  // namespace
