// What the find, volume-information and boot-image exports report, checked
// against readers nobody here wrote on the image written from the volume:
// isoinfo, xorriso, 7zz, udfinfo and libudfread.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qnapi32.h"
#include "support/isoinfo_listing.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// One file or folder as a listing shows it. Walk, IsoinfoJoliet and SevenZipUdf all store size 0
// for a folder, so equality never depends on what a reader reports as a folder's size.
struct Entry {
    uint64_t size;
    bool directory;
    bool operator==(const Entry& o) const { return size == o.size && directory == o.directory; }
};

// GoogleTest prints the entries of two differing listings through this operator; without it a
// mismatch would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << (e.directory ? "dir" : "file ") << (e.directory ? "" : std::to_string(e.size));
}

using Listing = std::map<std::string, Entry>;   // "sub/d.txt" -> entry

// Lossless for ASCII only: a unit of 0x80 or more becomes '?'. The names in the source tree and
// the identifiers set in Create are all ASCII, so a '?' in a result is a real difference.
std::string Narrow(const MXWCHAR* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// Widens one char to one unit, which is right for ASCII alone, and adds the terminating zero. The
// caller must keep the vector alive for as long as the pointer from data() is in use.
std::vector<MXWCHAR> W(const std::string& ascii) {
    std::vector<MXWCHAR> out(ascii.begin(), ascii.end());
    out.push_back(0);
    return out;
}

// The whole tree below a directory ("" the root) through the ANSI or the wide exports.
void Walk(MXVOLHANDLE volume, const std::string& directory, bool wide, Listing* out) {
    // The exports take backslashes: "" gives "*", "sub" gives "sub\*" and "sub\deeper" gives
    // "sub\deeper\*". The keys of the listing use '/' instead, to match the outside readers.
    const std::string pattern = (directory.empty() ? "" : directory + "\\") + "*";
    // Folders are only noted during the search and walked after it is closed, so a single search
    // is open at a time however deep the tree is.
    std::vector<std::string> subdirectories;
    uint32_t status = 99;
    if (wide) {
        mxFindDataW data;
        auto path = W(pattern);
        MXDIRHANDLE find = MxVolFindFirstW(nullptr, &status, volume, path.data(), MXDIR_ALL, &data, nullptr);
        // The first call has already filled data, so the body handles that result before asking
        // for the next one. A null handle gives no entries and no failure here; the count checked
        // in the test catches that.
        for (bool more = find != nullptr; more; more = MxVolFindNextW(nullptr, &status, find, &data, nullptr) != 0) {
            const std::string name = Narrow(data.Name);
            // SizeLow alone is enough because the largest source file has 70000 bytes. A tree with
            // files of 4 GiB or more would need the high half as well.
            const bool isDir = (data.Attributes & MXOBJ_DIRECTORY) != 0;
            (*out)[(directory.empty() ? "" : directory + "/") + name] = {isDir ? 0 : data.SizeLow, isDir};
            if (isDir)
                subdirectories.push_back(name);
        }
        if (find != nullptr) {
            EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
        }
    } else {
        mxFindData data;
        MXDIRHANDLE find = MxVolFindFirst(nullptr, &status, volume, pattern.c_str(), MXDIR_ALL, &data, nullptr);
        // The same loop as in the wide branch, kept apart because the structure and the exports
        // differ. Both branches must build keys and sizes alike, since the test compares the two
        // listings directly.
        for (bool more = find != nullptr; more; more = MxVolFindNext(nullptr, &status, find, &data, nullptr) != 0) {
            const bool isDir = (data.Attributes & MXOBJ_DIRECTORY) != 0;
            (*out)[(directory.empty() ? "" : directory + "/") + data.Name] = {isDir ? 0 : data.SizeLow, isDir};
            if (isDir)
                subdirectories.push_back(data.Name);
        }
        if (find != nullptr) {
            EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
        }
    }
    for (const std::string& sub : subdirectories) {
        // The next level is joined with a backslash because it becomes part of a search pattern.
        std::string next = directory.empty() ? sub : directory + "\\" + sub;
        Listing below;
        Walk(volume, next, wide, &below);
        // The keys from below already hold the full path, so they need no prefix, only their
        // separators changed: at the second level "sub\deeper/zero.txt" becomes
        // "sub/deeper/zero.txt".
        for (auto& [path, entry] : below) {
            std::string slashed = path;
            for (char& c : slashed)
                if (c == '\\')
                    c = '/';
            (*out)[slashed] = entry;
        }
    }
}

// `isoinfo -J -l`: names and sizes of the Joliet tree.
Listing IsoinfoJoliet(const std::string& image) {
    Listing entries;
    // Folder and name are joined without a separator, so the folder has to bring its own trailing
    // slash for the keys to match those of Walk, such as "sub/c.bin".
    for (const IsoinfoEntry& entry : ParseIsoinfoListing(Shell("isoinfo -J -l -i " + Quote(image))))
        entries[entry.folder + entry.name] = {entry.directory ? 0 : entry.size, entry.directory};
    return entries;
}

// `7zz l -slt -tudf`: names, kinds and sizes of the UDF tree.
Listing SevenZipUdf(const std::string& image) {
    Listing entries;
    int code = 0;
    const std::string out = Shell("7zz l -slt -tudf " + Quote(image), &code);
    EXPECT_EQ(code, 0) << out;
    // The part before the dashes describes the archive itself, with a "Path = " line of its own
    // that would otherwise be taken for an entry. If there are no dashes, the whole output is
    // parsed.
    std::istringstream lines(out.substr(out.find("----------") == std::string::npos ? 0 : out.find("----------")));
    std::string line, path;
    bool folder = false;
    while (std::getline(lines, line)) {
        // An entry is put together over several lines: the path is remembered, then the folder
        // mark, and the size line stores both. This relies on 7zz printing Path, Folder and Size
        // in that order.
        if (line.compare(0, 7, "Path = ") == 0) {
            path = line.substr(7);
        } else if (line.compare(0, 9, "Folder = ") == 0) {
            // "Folder = " has nine characters, so index 9 is the mark itself, '+' for a folder. On
            // a line that ends there, the index gives the string's terminating zero and counts as
            // a file.
            folder = line[9] == '+';
        } else if (line.compare(0, 7, "Size = ") == 0 && !path.empty()) {
            // The leading "0" lets an empty size parse as 0, where stoull would throw on an empty
            // string. Parsing is decimal, so "070000" is still 70000. Clearing the path afterwards
            // keeps a further size line from storing the entry again.
            entries[path] = {folder ? 0 : std::stoull("0" + line.substr(7)), folder};
            path.clear();
        }
    }
    return entries;
}

// The value of "key=" in udfinfo's output.
std::string UdfinfoValue(const std::string& info, const std::string& key) {
    // The newline in front ties the key to the start of a line, so "label" cannot match the end of
    // a longer key. The caller has to put a newline before the output, or a key on its first line
    // is not found.
    const size_t at = info.find("\n" + key + "=");
    if (at == std::string::npos)
        return "(none)";
    // The 2 counts the newline and the '='. For "vsid" the value starts 6 characters after the
    // match. When no newline follows, the length becomes huge and substr stops at the end of the
    // text.
    const size_t start = at + key.size() + 2;
    return info.substr(start, info.find('\n', start) - start);
}

// All or nothing: a file that cannot be opened, a failed seek or a short read gives an empty
// string, never a partial one. Callers that index into the result must check its size first.
std::string ReadBytes(const std::string& path, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "";
    const bool ok = fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && fread(&out[0], 1, size, file) == size;
    fclose(file);
    return ok ? out : "";
}

// Reads four bytes, lowest first, so 00 01 00 00 gives 256. The casts to uint8_t stop a char of
// 0x80 or more from being sign-extended over the other bytes, and the top byte is widened to
// uint32_t before the shift so that it cannot run into an int's sign bit. The caller guarantees
// that at + 3 lies inside the string.
uint32_t Le32(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Gives each test a fresh source tree, a volume made from it and an image written from that
// volume. The tree has seven entries, four files and three folders, and the tests count on that
// number and on the exact contents.
class FindBootReaders : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked for the whole fixture, so the example program's test, which reads with xorriso
        // alone, also depends on all four tools.
        for (const char* tool : {"isoinfo", "xorriso", "7zz", "udfinfo"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        source_ = scratch_.File("source");
        // mkdir makes one level at a time, so each parent comes before its child.
        mkdir(source_.c_str(), 0755);
        mkdir((source_ + "/sub").c_str(), 0755);
        mkdir((source_ + "/sub/deeper").c_str(), 0755);
        // An empty folder and, below, an empty file are the edge cases of the listings. The sizes
        // 5000 and 70000 are no multiples of the 2048-byte sector, so a reader that reported whole
        // sectors would show a different size.
        mkdir((source_ + "/empty").c_str(), 0755);
        WriteWholeFile(source_ + "/a.txt", "alpha\n");
        WriteWholeFile(source_ + "/Mixed Case Name.dat", std::string(5000, 'm'));
        WriteWholeFile(source_ + "/sub/c.bin", std::string(70000, 'c'));
        WriteWholeFile(source_ + "/sub/deeper/zero.txt", "");
    }

    // A data volume with the file systems, identifiers and UDF revision given,
    // holding the source tree's contents.
    MXVOLHANDLE Create(uint32_t fileSystems, uint32_t udfRevision = 201) {
        mxVolOptions o;
        // Fields not set below stay zero.
        memset(&o, 0, sizeof o);
        o.StructLength = MXVOLOPTIONS_SIZE;
        o.Format = MXVOL_DATA;
        o.Group.Data.FileSystems = fileSystems;
        o.Group.Data.VolumeSetSize = 1;
        o.Group.Data.VolumeSetSequence = 1;
        strcpy(o.Group.Data.VolumeSetId, "READERS_SET");   // d-characters: ISO 9660 keeps it as it is
        strcpy(o.Group.Data.VolumeId, "FINDREAD");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &o);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return a handle. Callers therefore check for null themselves, and they also destroy
        // the volume.
        EXPECT_NE(volume, nullptr) << status;
        if (volume == nullptr)
            return nullptr;
        // The UDF rules are set only on volumes that have UDF; the ISO 9660 boot cases skip this
        // step.
        if ((fileSystems & MXFS_UDF) != 0) {
            mxUdfRules udf;
            memset(&udf, 0, sizeof udf);
            udf.StructLength = sizeof udf;
            udf.Flags = MXUDF_CASE_SENSITIVE;
            // 201 stands for revision 2.01, which the volume-information test reads back through
            // udfinfo.
            udf.Revision = udfRevision;
            udf.OptionMode = 3;
            // The attribute only points to the rules, so udf must stay alive until the call below
            // returns.
            mxAttribute attribute = {sizeof attribute, MXATTR_UDF_RULES, &udf};
            EXPECT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume, &attribute)) << status;
        }
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        add.Source = source_.c_str();
        // The contents are added and not the folder itself, so paths in the volume start at
        // "a.txt" and not at "source".
        EXPECT_TRUE(MxVolAddDirContentsSub(nullptr, &status, volume, &add)) << status;
        return volume;
    }

    // Gives the path even when writing fails. The failure is recorded here, and the readers that
    // follow then report on a missing or incomplete image.
    std::string WriteImage(MXVOLHANDLE volume, const std::string& name) {
        mxImageOptions image = {sizeof image, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 99;
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(), &image)) << status;
        return path;
    }

    ScratchDir scratch_;
    std::string source_;
};

// Checks the exports against each other first, then against two independent readers, so a mistake
// shared by the ANSI and wide exports still shows.
TEST_F(FindBootReaders, ListingsAgreeWithJolietAndUdfReaders) {
    MXVOLHANDLE volume = Create(MXFS_ALL);
    ASSERT_NE(volume, nullptr);
    Listing ansi, wide;
    Walk(volume, "", false, &ansi);
    Walk(volume, "", true, &wide);
    // Without the count, listings that were all empty would agree and the test would pass. Seven
    // is four files plus sub, sub/deeper and empty.
    EXPECT_EQ(ansi.size(), 7u);
    EXPECT_EQ(ansi, wide);
    const std::string image = WriteImage(volume, "find.iso");
    EXPECT_EQ(IsoinfoJoliet(image), ansi);
    EXPECT_EQ(SevenZipUdf(image), ansi);
    uint32_t status = 0;
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
}

// The expected texts are built from what the exports answered and not from the constants in
// Create, so it is the export's answer that the readers confirm.
TEST_F(FindBootReaders, VolumeInformationAgreesWithIsoinfoAndUdfinfo) {
    MXVOLHANDLE volume = Create(MXFS_ALL);
    ASSERT_NE(volume, nullptr);
    mxVolumeInfo info;
    memset(&info, 0, sizeof info);
    info.StructLength = sizeof info;
    uint32_t status = 99;
    ASSERT_TRUE(MxVolGetVolumeInfo(nullptr, &status, volume, &info));
    mxVolumeInfoW wideInfo;
    memset(&wideInfo, 0, sizeof wideInfo);
    wideInfo.StructLength = sizeof wideInfo;
    ASSERT_TRUE(MxVolGetVolumeInfoW(nullptr, &status, volume, &wideInfo));
    EXPECT_EQ(Narrow(wideInfo.VolumeId), info.VolumeId);
    EXPECT_EQ(Narrow(wideInfo.VolumeSetId), info.VolumeSetId);
    EXPECT_EQ(info.FileSystems, MXFS_ALL);
    const std::string image = WriteImage(volume, "info.iso");

    const std::string descriptor = Shell("isoinfo -d -i " + Quote(image));
    // The newline at the end makes the value match as a whole; "FINDREADX" would not pass for
    // "FINDREAD".
    EXPECT_NE(descriptor.find("Volume id: " + std::string(info.VolumeId) + "\n"), std::string::npos) << descriptor;
    EXPECT_NE(descriptor.find("Volume set id: " + std::string(info.VolumeSetId) + "\n"), std::string::npos)
        << descriptor;
    EXPECT_NE(descriptor.find("Volume set size is: " + std::to_string(info.VolumeSetSize) + "\n"), std::string::npos);
    EXPECT_NE(descriptor.find("Volume set sequence number is: " + std::to_string(info.VolumeSetSequence) + "\n"),
              std::string::npos);
    EXPECT_NE(descriptor.find("Joliet"), std::string::npos);
    int code = 0;
    // The newline in front lets UdfinfoValue find a key on the first line as well.
    const std::string udf = "\n" + Shell("udfinfo " + Quote(image), &code);
    EXPECT_EQ(code, 0) << udf;
    EXPECT_EQ(UdfinfoValue(udf, "label"), info.VolumeId);
    EXPECT_EQ(UdfinfoValue(udf, "vsid"), info.VolumeSetId);
    EXPECT_EQ(UdfinfoValue(udf, "udfwriterev"), "2.01");
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
}

// One row describes both the boot image to build and what the readers must report for it.
struct BootCase {
    const char* what;
    uint32_t fileSystems;
    uint8_t media;
    size_t size;
    int partitionType;   // -1: no master boot record
    const char* emulation;   // as xorriso names it
};

TEST_F(FindBootReaders, BootImagesAsTheReadersSeeThem) {
    // 80 tracks, 2 sides, 18 sectors and 512 bytes: 80 * 2 * 18 * 512 = 1474560, the exact size of
    // a 1.44 MB floppy.
    const size_t kFloppy = 1474560;
    const size_t kHardDisk = 4u << 20;
    const std::vector<BootCase> cases = {
        {"floppy, no emulation, bridge", MXFS_ALL, MXBOOT_NO_EMULATION, kFloppy, -1, "none"},
        {"floppy emulation, bridge", MXFS_ALL, MXBOOT_FLOPPY_1440K, kFloppy, -1, "fd1.4"},
        {"hard disk, bridge", MXFS_ALL, MXBOOT_HARD_DISK, kHardDisk, 0x0C, "hd"},
        {"floppy, no emulation, ISO 9660", MXFS_ISO9660, MXBOOT_NO_EMULATION, kFloppy, -1, "none"},
        {"floppy emulation, ISO 9660", MXFS_ISO9660, MXBOOT_FLOPPY_1440K, kFloppy, -1, "fd1.4"},
        {"hard disk, ISO 9660", MXFS_ISO9660, MXBOOT_HARD_DISK, kHardDisk, 0x0C, "hd"},
    };
    int index = 0;
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string contents(c.size, '\0');
        // i * 131 repeats every 256 bytes; adding i / 4096 raises the values by one in each
        // following 4096-byte block. Byte 0 is 0 and byte 4096 is 1, so an image stored a block
        // too early or too late does not compare equal.
        for (size_t i = 0; i < c.size; ++i)
            contents[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
        if (c.partitionType >= 0) {
            // One active partition from sector 1 to the image's end.
            memset(&contents[446], 0, 64);
            // The first partition entry starts at 446: the active flag at +0, the type at +4, the
            // first sector at +8 and the sector count at +12. The 64 bytes cleared before are all
            // four entries, so the other three read as unused.
            contents[446] = '\x80';
            contents[450] = static_cast<char>(c.partitionType);
            // For 4 MiB the image has 8192 sectors of 512 bytes. The partition starts at 1 and has
            // 8191, so it ends exactly with the image.
            const uint32_t start = 1, count = static_cast<uint32_t>(c.size / 512 - 1);
            memcpy(&contents[454], &start, 4);
            memcpy(&contents[458], &count, 4);
            contents[510] = '\x55';
            contents[511] = '\xAA';
        }
        const std::string bootPath = scratch_.File("boot" + std::to_string(index) + ".img");
        ASSERT_TRUE(WriteWholeFile(bootPath, contents));
        MXVOLHANDLE volume = Create(c.fileSystems);
        ASSERT_NE(volume, nullptr);
        mxBootImageParam param;
        memset(&param, 0, sizeof param);
        param.StructLength = sizeof param;
        param.Bootable = 1;
        param.MediaType = c.media;
        // The count is in 512-byte units, so 4 loads one whole 2048-byte sector of the disc.
        param.SectorCount = c.media == MXBOOT_NO_EMULATION ? 4 : 1;
        // Segment 0 leaves the BIOS its default, which is also 0x07C0. The two values let the
        // xorriso check below tell a stored segment from an empty field.
        param.LoadSegment = c.media == MXBOOT_NO_EMULATION ? 0x07C0 : 0;
        // Copies the seven letters without a terminator; the memset before has left the rest of
        // the field zero.
        memcpy(param.IdString, "READERS", 7);
        uint32_t status = 99;
        ASSERT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, volume, bootPath.c_str(), &param)) << status;
        // The index goes up only here, so boot0.img and boot0.iso belong to the same case.
        const std::string image = WriteImage(volume, "boot" + std::to_string(index++) + ".iso");
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));

        // xorriso: the catalogue and the entry as set.
        int code = 0;
        const std::string report = Shell("xorriso -abort_on FAILURE -indev " + Quote(image) +
                                             " -report_el_torito plain 2>&1",
                                         &code);
        EXPECT_EQ(code, 0) << report;
        // The label has 20 characters, which is the 20 skipped below. The rest of the line is
        // split at blanks into eight fields, and their order in the extraction must follow
        // xorriso's columns.
        const size_t line = report.find("El Torito boot img :");
        ASSERT_NE(line, std::string::npos) << report;
        std::istringstream fields(report.substr(line + 20, report.find('\n', line) - line - 20));
        std::string number, platform, bootable, emulation, segment, partition, loadSize, lba;
        fields >> number >> platform >> bootable >> emulation >> segment >> partition >> loadSize >> lba;
        EXPECT_EQ(platform, "BIOS");
        EXPECT_EQ(bootable, "y");
        EXPECT_EQ(emulation, c.emulation);
        // Base 16 accepts the value with or without a 0x prefix.
        EXPECT_EQ(std::stoul(segment, nullptr, 16), param.LoadSegment);
        // A case without a master boot record has -1 in the table, and the catalogue then holds
        // partition type 0.
        EXPECT_EQ(std::stoul(partition, nullptr, 16), c.partitionType >= 0 ? uint32_t(c.partitionType) : 0u);
        EXPECT_EQ(std::stoul(loadSize), param.SectorCount);

        // isoinfo: the boot record, the validation entry and the default entry.
        const std::string descriptor = Shell("isoinfo -d -i " + Quote(image));
        EXPECT_NE(descriptor.find("El Torito VD version 1 found"), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("ID 'READERS'"), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Key 55 AA"), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Bootid 88 (bootable)"), std::string::npos) << descriptor;
        // The blank after the number keeps a one-digit media type from matching the start of a
        // longer number.
        EXPECT_NE(descriptor.find("Boot media " + std::to_string(c.media) + " "), std::string::npos) << descriptor;
        EXPECT_NE(descriptor.find("Nsect " + std::to_string(param.SectorCount) + "\n"), std::string::npos);

        // The image at the catalogue's address is the file.
        const size_t catalogueAt = descriptor.find("boot catalog is in sector ");
        // "boot catalog is in sector " has 26 characters, and stoul stops at the first character
        // after the digits.
        ASSERT_NE(catalogueAt, std::string::npos);
        const uint32_t catalogue = static_cast<uint32_t>(std::stoul(descriptor.substr(catalogueAt + 26)));
        // The catalogue is made of 32-byte entries: the validation entry first, then the default
        // entry. The size is asserted because Le32 does not check its index.
        const std::string entries = ReadBytes(image, uint64_t{catalogue} * 2048, 64);
        ASSERT_EQ(entries.size(), 64u);
        // The load address is at offset 8 of the default entry, so at 32 + 8 = 40. It counts
        // 2048-byte sectors.
        const uint32_t load = Le32(entries, 40);
        EXPECT_EQ(std::to_string(load), lba);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(ReadBytes(image, uint64_t{load} * 2048, contents.size()) == contents);

        if ((c.fileSystems & MXFS_UDF) != 0) {
            // The anchor stays at 256 and every UDF reader reads the volume.
            const std::string udf = Shell("udfinfo " + Quote(image), &code);
            EXPECT_EQ(code, 0) << udf;
            EXPECT_NE(udf.find("start=256, blocks=1, type=ANCHOR"), std::string::npos) << udf;
            // The descriptor tag begins with its identifier, 2 for the anchor, low byte first. The
            // length is given to the string because the literal contains a zero byte that would
            // otherwise end it.
            const std::string anchor = ReadBytes(image, 256 * 2048, 2);
            EXPECT_EQ(anchor, std::string("\x02\x00", 2));
            const Listing listing = SevenZipUdf(image);
            EXPECT_EQ(listing.size(), 7u);
            // The parentheses keep the comma inside the braces from splitting the macro's
            // arguments. A missing path makes at() throw, which also fails the test.
            EXPECT_EQ(listing.at("sub/c.bin"), (Entry{70000, false}));
            // libudfread reads them too.
            void* library = dlopen("libudfread.so.0", RTLD_NOW);
            if (library == nullptr) {
                QN_SKIP_WITHOUT("libudfread is not installed");
            }
            // The library is loaded at run time, so the test builds without its headers. The
            // signatures are written out by hand, with void* for its opaque types, and have to
            // match the library's own.
            auto init = reinterpret_cast<void* (*)()>(dlsym(library, "udfread_init"));
            auto open = reinterpret_cast<int (*)(void*, const char*)>(dlsym(library, "udfread_open"));
            auto fileOpen = reinterpret_cast<void* (*)(void*, const char*)>(dlsym(library, "udfread_file_open"));
            auto fileRead = reinterpret_cast<ssize_t (*)(void*, void*, size_t)>(dlsym(library, "udfread_file_read"));
            auto fileClose = reinterpret_cast<void (*)(void*)>(dlsym(library, "udfread_file_close"));
            auto close = reinterpret_cast<void (*)(void*)>(dlsym(library, "udfread_close"));
            void* reader = init();
            ASSERT_EQ(open(reader, image.c_str()), 0);
            // Every file of the volume, byte for byte.
            const std::vector<std::pair<std::string, std::string>> files = {
                {"/a.txt", "alpha\n"},
                {"/Mixed Case Name.dat", std::string(5000, 'm')},
                {"/sub/c.bin", std::string(70000, 'c')},
                {"/sub/deeper/zero.txt", ""}};
            for (const auto& [path, expected] : files) {
                void* file = fileOpen(reader, path.c_str());
                ASSERT_NE(file, nullptr) << path;
                // Ten bytes more than expected, so a file that is too long gives a larger count
                // instead of being cut to the right length unnoticed.
                std::string bytes(expected.size() + 10, '\0');
                const ssize_t got = fileRead(file, &bytes[0], bytes.size());
                EXPECT_EQ(got, static_cast<ssize_t>(expected.size())) << path;
                // Drops the spare bytes before the comparison. For the empty file both sides are
                // then empty, and the count of 0 above is the real check.
                bytes.resize(expected.size());
                EXPECT_TRUE(bytes == expected) << path;
                fileClose(file);
            }
            close(reader);
        }
    }
}

// The example program's boot-image option: the emulation asked for, the image
// at the catalogue's address; a floppy image of no floppy's size is refused.
TEST_F(FindBootReaders, TheExampleProgramMakesBootableDiscs) {
    const std::string program = BinDir() + "/qn_author";
    if (access(program.c_str(), X_OK) != 0)
        QN_SKIP_WITHOUT("the example program is not built");
    struct Case {
        const char* emulation;
        size_t size;
        const char* shown;   // as xorriso names it
        int exitCode;
    };
    // The two accepted floppy sizes are exact formats: 1228800 is 80 * 2 * 15 * 512. The last row
    // matches no floppy format, and the program must answer it with exit code 1.
    const std::vector<Case> cases = {
        {"none", 4096, "none", 0},
        {"floppy", 1474560, "fd1.4", 0},
        {"floppy", 1228800, "fd1.2", 0},
        {"hard-disk", 1u << 20, "hd", 0},
        {"floppy", 100000, "", 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.emulation << " " << c.size);
        std::string contents(c.size, '\0');
        // 29 * i repeats every 256 bytes, and i / 512 shifts the values from one 512-byte sector
        // to the next, so displaced sectors show.
        for (size_t i = 0; i < c.size; ++i)
            contents[i] = static_cast<char>((i * 29 + i / 512) & 0xFF);
        const std::string boot = scratch_.File("example" + std::to_string(index) + ".img");
        const std::string image = scratch_.File("example" + std::to_string(index++) + ".iso");
        ASSERT_TRUE(WriteWholeFile(boot, contents));
        int code = 0;
        // In a build with AddressSanitizer, a leak report at exit would change the exit code that
        // is compared below; this turns the leak check off for the program.
        const std::string out = Shell("ASAN_OPTIONS=detect_leaks=0 " + Quote(program) + " -o " + Quote(image) +
                                          " -b " + Quote(boot) + " --boot-emulation " + c.emulation + " " +
                                          Quote(source_ + "/sub") + " 2>&1",
                                      &code);
        ASSERT_EQ(code, c.exitCode) << out;
        // A refused image leaves nothing for the readers to look at.
        if (c.exitCode != 0)
            continue;
        const std::string report = Shell("xorriso -indev " + Quote(image) + " -report_el_torito plain 2>&1");
        const size_t line = report.find("El Torito boot img :");
        ASSERT_NE(line, std::string::npos) << report;
        std::istringstream fields(report.substr(line + 20, report.find('\n', line) - line - 20));
        std::string number, platform, bootable, emulation, segment, partition, loadSize, lba;
        fields >> number >> platform >> bootable >> emulation >> segment >> partition >> loadSize >> lba;
        EXPECT_EQ(bootable, "y");
        EXPECT_EQ(emulation, c.shown);
        // xorriso gives the address in 2048-byte blocks, hence the factor. The whole boot image is
        // compared, not only the part the BIOS would load.
        EXPECT_TRUE(ReadBytes(image, std::stoull(lba) * 2048, contents.size()) == contents);
        // The anchor stays where UDF readers look for it.
        EXPECT_EQ(ReadBytes(image, 256 * 2048, 2), std::string("\x02\x00", 2));
    }
}

}  // namespace
