// The records every DVD volume type leaves in its file systems: the six
// copy-management bytes at the end of each ISO 9660 Directory Record (the
// system use field behind the padded identifier) and the copy-management
// marks of the UDF partition and File Entries; the discs read back by
// isoinfo, xorriso, 7zz and udfinfo. And the order players expect of an
// authored disc: VIDEO_TS first, its files' entries and File Entries in the
// order of the sets, however late a file was made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dvd/audio_ts_folder.h"
#include "dvd/dvd_authoring.h"
#include "dvd/stream_maker.h"
#include "dvd/video_ts_folder.h"
#include "qnapi32.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Built byte by byte, so the address needs no alignment and the host's byte order does not matter.
// The top byte is widened first because shifting an int of 0x80 or more by 24 would reach the sign
// bit.
uint32_t Little32(const uint8_t* b) {
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

// Describes a source file for the volume calls. The path is written behind the UTF-8 byte order
// mark, and snprintf cuts one that is too long for Name instead of running past it.
mxFile Record(uint32_t type, const std::string& path) {
    mxFile file;
    // Every field not set below must read as zero.
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    file.FileType = type;
    snprintf(file.Name, sizeof file.Name, "\xEF\xBB\xBF%s", path.c_str());
    return file;
}

// A small disc of the volume type, written as an image file in the scratch
// folder; `folder`, when given, is made in the root before any set is added.
std::string MakeDisc(uint32_t type, ScratchDir* scratch, const char* folder = nullptr) {
    const std::string name = "disc" + std::to_string(type) + ".iso";
    DvdStreamSpec stream;
    stream.vobus = 2;
    stream.framesPerVobu = 2;
    const std::string mpeg = scratch->File("title.mpg");
    EXPECT_TRUE(WriteWholeFile(mpeg, MakeProgramStream(stream)));

    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = type;
    // Type 19 takes its volume data from another member of Group than the DVD types do, so the
    // same three values are filled in there.
    if (type == 19) {
        options.Group.HdDvd.VolumeSetSize = 1;
        options.Group.HdDvd.VolumeSetSequence = 1;
        strcpy(options.Group.HdDvd.VolumeId, "MARKED");
    } else {
        options.Group.Dvd.VolumeSetSize = 1;
        options.Group.Dvd.VolumeSetSequence = 1;
        strcpy(options.Group.Dvd.VolumeId, "MARKED");
    }
    // The odd start value shows in the failure text when a call fails without setting a status.
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 0);
    EXPECT_NE(volume, nullptr) << status;
    // An empty path tells the caller that there is no disc; the tests check it before they read
    // the image.
    if (volume == nullptr)
        return "";
    if (folder != nullptr) {
        const mxAddObject object = {sizeof(mxAddObject), folder, "\\", nullptr, 0, 0};
        EXPECT_TRUE(MxVolCreateDirSub(nullptr, &status, volume, &object)) << status;
    }

    // Pairs of a title set number and a file. Type 4 authors its title from the program stream at
    // once and leaves this list empty; the other types are handed finished files, which the loop
    // further down adds one by one.
    std::vector<std::pair<uint32_t, mxFile>> sets;
    if (type == 4) {
        const mxFile file = Record(0, mpeg);
        EXPECT_NE(MxVolTitleAddFile(nullptr, &status, volume, 1, &file), nullptr) << status;
    } else if (type == 19) {
        const std::string ifo = scratch->File("HV000I01.IFO");
        std::string vmg(2 * 2048, '\0');
        // Only the twelve characters are copied, without the closing zero; the rest of the two
        // sectors stays zero, which is all the content this file is given.
        memcpy(&vmg[0], "HVDVD-VMG100", 12);
        EXPECT_TRUE(WriteWholeFile(ifo, vmg));
        sets.push_back({0, Record(50000, ifo)});
    } else {
        // Types 6 and 16 share this branch. Type 16 queues its audio files first, so the video
        // files come in only after them.
        if (type == 16) {
            AudioTsSpec spec;
            spec.amg.first = {{true, 1}};
            spec.amg.second = {{true, 1}};
            spec.titleSetSectors = {3};
            std::vector<AudioTsFile> files;
            EXPECT_TRUE(WriteAudioTsSources(spec, scratch->path(), &files));
            for (const AudioTsFile& file : files)
                sets.push_back({file.title, Record(file.fileType, file.path)});
        }
        // The video files are made by a separate authoring object in the scratch folder and then
        // given to the volume like files from any other source. Number 0 stands for the manager
        // and 1 for the first title set; only information files and the title's VOB are listed.
        DvdAuthoring authoring;
        EXPECT_EQ(authoring.TitleAddFile(1, mpeg.c_str()), kSuccess);
        std::string why;
        EXPECT_TRUE(WriteVideoTsFolder(&authoring, scratch->path(), &why)) << why;
        const std::string video = scratch->path() + "/VIDEO_TS/";
        sets.push_back({0, Record(10000, video + "VIDEO_TS.IFO")});
        sets.push_back({1, Record(10100, video + "VTS_01_0.IFO")});
        sets.push_back({1, Record(10102, video + "VTS_01_1.VOB")});
    }
    for (const auto& set : sets)
        EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &status, volume, set.first, 1, &set.second))
            << set.second.Name << " " << status;
    const std::string image = scratch->File(name);
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &imageOptions)) << status;
    MxVolDestroy(nullptr, &status, volume);
    return image;
}

// Every Directory Record of the ISO 9660 tree, by the directory sector it lies in.
struct IsoRecord {
    uint32_t directory;
    // The whole record, its length taken from its first byte, so whatever lies behind the
    // identifier is included.
    std::string bytes;
};

// Adds a directory's records to the list and goes down into each subdirectory as it is met.
// Records of parent and child therefore mix in the list, and the stored sector tells them apart.
void WalkIsoDirectory(const std::string& disc, uint32_t sector, uint32_t length, int depth,
                      std::vector<IsoRecord>* records) {
    // The depth limit ends the walk even if a directory points back to one above it. The end is
    // computed in 64 bits, so a wild sector number cannot wrap round into the image.
    if (depth > 8 || (uint64_t{sector} * 2048 + length) > disc.size())
        return;
    // ISO 9660 lets no Directory Record cross a sector boundary, so each sector is read on its
    // own. A length byte of zero ends that sector only, and the next one may hold more records.
    for (uint32_t unit = 0; unit < length; unit += 2048) {
        const auto* base = reinterpret_cast<const uint8_t*>(disc.data()) + uint64_t{sector} * 2048 + unit;
        for (uint32_t at = 0; at < 2048 && base[at] != 0 && at + base[at] <= 2048; at += base[at]) {
            const uint8_t* r = base + at;
            records->push_back({sector, std::string(reinterpret_cast<const char*>(r), r[0])});
            // The first two records of a directory, for itself and its parent, have a one-byte
            // identifier of 0 or 1. They are listed like the others, but following them would lead
            // round in circles.
            const bool self = r[32] == 1 && (r[33] == 0 || r[33] == 1);
            // Bit 1 of the flags byte marks a directory. Its extent and length are stored in both
            // byte orders, and the little-endian halves are read.
            if ((r[25] & 2) != 0 && !self)
                WalkIsoDirectory(disc, Little32(r + 2), Little32(r + 10), depth + 1, records);
        }
    }
}

std::vector<IsoRecord> IsoRecords(const std::string& disc) {
    std::vector<IsoRecord> records;
    // The Primary Volume Descriptor lies in sector 16 with CD001 behind its type byte, and the
    // root's Directory Record starts at byte 156 of it. An image without one gives an empty list,
    // which the test expects of a disc that has UDF only.
    if (disc.size() < 17 * 2048 || disc.compare(16 * 2048 + 1, 5, "CD001") != 0)
        return records;
    const auto* root = reinterpret_cast<const uint8_t*>(disc.data()) + 16 * 2048 + 156;
    WalkIsoDirectory(disc, Little32(root + 2), Little32(root + 10), 0, &records);
    return records;
}

// The File Entries (standard or extended) of the UDF tree: sectors with a
// sound descriptor tag of either kind.
std::vector<const uint8_t*> UdfFileEntries(const std::string& disc) {
    // The pointers lead into the caller's image string, which must stay alive and unchanged while
    // they are used.
    std::vector<const uint8_t*> entries;
    // Every sector is looked at in place of following the directories, so an entry is found
    // wherever it lies.
    for (size_t s = 32; (s + 1) * 2048 <= disc.size(); ++s) {
        const auto* d = reinterpret_cast<const uint8_t*>(disc.data() + s * 2048);
        const uint16_t tag = static_cast<uint16_t>(d[0] | d[1] << 8);
        if (tag != 261 && tag != 266)
            continue;
        // The tag checksum is the sum of the 16 tag bytes modulo 256, leaving out byte 4, which
        // holds the checksum itself. This drops most sectors of file data that happen to begin
        // with the same two bytes.
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i)
            sum = static_cast<uint8_t>(sum + (i == 4 ? 0 : d[i]));
        if (sum == d[4])
            entries.push_back(d);
    }
    return entries;
}

int UdfPartitionContentsFlags(const std::string& disc) {
    for (size_t s = 16; s < 512 && (s + 1) * 2048 <= disc.size(); ++s) {
        const auto* d = reinterpret_cast<const uint8_t*>(disc.data() + s * 2048);
        // A Partition Descriptor has tag 5 and names its own sector at byte 12. Comparing five
        // characters admits both NSR02 and NSR03. The byte returned is the flags byte in front of
        // that identifier.
        if (d[0] == 5 && d[1] == 0 && Little32(d + 12) == s && disc.compare(s * 2048 + 25, 5, "+NSR0") == 0)
            return d[24];
    }
    // No row of the test expects -1, so a missing descriptor fails there and is not mistaken for
    // flags of zero.
    return -1;
}

// A small reader of the UDF tree of an image: the entries of a directory in
// their order, each with its File Entry's block in the partition.
struct UdfEntry {
    std::string name;
    uint32_t block;
    bool directory;
};

// The constructor finds the partition and the root once; List then adds partitionStart to each
// block it is given. Only a reference to the image is kept, so the string must outlive the tree.
// List reads standard File Entries alone, and a directory with an extended one comes back empty.
struct UdfTree {
    const std::string& disc;
    uint32_t partitionStart = 0;
    uint32_t rootBlock = 0;

    // Goes from the anchor to the volume descriptors, from these to the File Set Descriptor and
    // from there to the root's File Entry. On an image too short for an anchor, both block numbers
    // stay 0.
    explicit UdfTree(const std::string& image) : disc(image) {
        if (disc.size() < 257 * 2048)
            return;
        // The anchor lies in sector 256 and gives at byte 20 the start of the main volume
        // descriptor sequence.
        const auto* anchor = Sector(256);
        const uint32_t sequence = Little32(anchor + 20);
        uint32_t fileSet = 0;
        // Tag 5 is the partition, tag 6 the logical volume, which says where the file set lies,
        // and tag 8 ends the sequence. The values are combined only after the loop, so the order
        // of the descriptors does not matter.
        for (uint32_t s = sequence; s < sequence + 16 && Sector(s) != nullptr; ++s) {
            const uint8_t* d = Sector(s);
            if (d[0] == 5)
                partitionStart = Little32(d + 188);
            if (d[0] == 6)
                fileSet = Little32(d + 248 + 4);
            if (d[0] == 8)
                break;
        }
        // The file set's address counts blocks from the start of the partition, not sectors of the
        // image.
        const uint8_t* fsd = Sector(partitionStart + fileSet);
        if (fsd != nullptr && (fsd[0] | fsd[1] << 8) == 256)
            rootBlock = Little32(fsd + 400 + 4);
    }

    // Gives null for a sector not wholly inside the image. The 64-bit argument keeps sums and
    // products of block numbers from wrapping.
    const uint8_t* Sector(uint64_t s) const {
        return (s + 1) * 2048 <= disc.size() ? reinterpret_cast<const uint8_t*>(disc.data()) + s * 2048 : nullptr;
    }

    std::vector<UdfEntry> List(uint32_t block) const {
        std::vector<UdfEntry> entries;
        const uint8_t* fe = Sector(uint64_t{partitionStart} + block);
        if (fe == nullptr || (fe[0] | fe[1] << 8) != 261)
            return entries;
        // The allocation descriptors follow the extended attributes, whose length varies, so their
        // place has to be computed.
        const uint32_t eaLength = Little32(fe + 168);
        const uint8_t* ad = fe + 176 + eaLength;
        // The top two bits of the length hold the type of the extent and are masked off. Only the
        // first descriptor is read, so a directory's data is expected in one piece.
        const uint32_t length = Little32(ad) & 0x3FFFFFFFu;
        const uint8_t* data = Sector(uint64_t{partitionStart} + Little32(ad + 4));
        if (data == nullptr || uint64_t{Little32(ad + 4)} * 2048 + length > disc.size())
            return entries;
        // 38 bytes is the fixed part of a File Identifier Descriptor; a rest shorter than that
        // cannot hold another.
        for (uint32_t at = 0; at + 38 <= length;) {
            const uint8_t* fid = data + at;
            const uint32_t nameLength = fid[19];
            const uint32_t use = fid[36] | fid[37] << 8;
            // Bit 3 marks the entry for the parent, which is left out of the list. A name of
            // length 1 would be the compression byte alone.
            if ((fid[18] & 8) == 0 && nameLength > 1) {
                std::string name;
                const uint8_t* id = fid + 38 + use;
                // The first byte of the name tells the character size: with 16, two bytes each,
                // high byte first, of which the low one is kept; otherwise one byte each. That is
                // enough for the plain names on these discs.
                for (uint32_t i = 1; i < nameLength; i += id[0] == 16 ? 2 : 1)
                    name += static_cast<char>(id[0] == 16 ? id[i + 1] : id[i]);
                entries.push_back({name, Little32(fid + 24), (fid[18] & 2) != 0});
            }
            // Descriptors are padded to four bytes. For VIDEO_TS in 8-bit characters without a use
            // field: 38 + 9 = 47, rounded up to 48.
            at += (38 + use + nameLength + 3) & ~3u;
        }
        return entries;
    }
};

struct DiscCase {
    uint32_t type;
    // False for a disc without an ISO 9660 tree; the record checks and the tools that read that
    // tree are then left out.
    bool iso;
    int contentsFlags;    // of the UDF partition's contents identifier
    bool contiguous;      // File Entries marked contiguous and non-relocatable
};

}  // namespace

TEST(DvdDiscRecords, EveryDvdTypeCarriesItsCopyManagementRecord) {
    // All five tools are used below, so the test is skipped as a whole, before a disc is made,
    // when one is not there.
    for (const char* tool : {"isoinfo", "isovfy", "xorriso", "7zz", "udfinfo"}) {
        if (!HaveTool(tool))
            QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
    }
    const DiscCase cases[] = {
        {4, true, 2, true},
        {6, true, 2, true},
        {16, true, 2, true},
        {19, false, 0, false},
    };
    for (const DiscCase& row : cases) {
        SCOPED_TRACE("volume type " + std::to_string(row.type));
        ScratchDir scratch;
        const std::string image = MakeDisc(row.type, &scratch);
        ASSERT_FALSE(image.empty());
        const std::string disc = ReadWholeFile(image);

        // ISO 9660: the system use field behind the padded identifier holds
        // exactly the six copy bytes (the record is not enabled: all zero).
        const std::vector<IsoRecord> records = IsoRecords(disc);
        // Works both ways: a disc that should have the tree must yield records, and the one
        // without it must yield none.
        EXPECT_EQ(records.empty(), !row.iso);
        for (const IsoRecord& record : records) {
            const auto* r = reinterpret_cast<const uint8_t*>(record.bytes.data());
            const uint32_t identifier = r[32];
            // 33 fixed bytes, the identifier, and a pad byte when its length is even. For VIDEO_TS
            // that is 33 + 8 + 1 = 42, so the record is 48 bytes long; for the directory's own
            // record, 33 + 1 = 34 and 40 bytes.
            const uint32_t systemUse = 33 + identifier + (identifier % 2 == 0 ? 1 : 0);
            ASSERT_EQ(record.bytes.size(), systemUse + 6u) << "record in sector " << record.directory;
            EXPECT_EQ(record.bytes.substr(systemUse), std::string(6, '\0'));
        }

        // UDF: the partition's contents and every File Entry carry the marks
        // of the record's kind, and each File Entry its CGMS attribute.
        EXPECT_EQ(UdfPartitionContentsFlags(disc), row.contentsFlags);
        const std::vector<const uint8_t*> entries = UdfFileEntries(disc);
        // Guards the loop below, which would pass without checking a thing on an empty list.
        EXPECT_FALSE(entries.empty());
        for (const uint8_t* entry : entries) {
            const bool extended = (entry[0] | entry[1] << 8) == 266;
            // The extended File Entry has more fixed fields, so the length and the start of its
            // attributes lie 40 bytes further on.
            const uint32_t eaLength = Little32(entry + (extended ? 208 : 168));
            const uint8_t* ea = entry + (extended ? 216 : 176);
            EXPECT_EQ(eaLength, 132u);
            // The attribute starts 76 bytes into the area; its name follows 16 bytes of header and
            // the flags byte of the identifier.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ea + 76 + 17), 18), "*UDF DVD CGMS Info");
            const uint16_t flags = static_cast<uint16_t>(entry[34] | entry[35] << 8);
            // Both bits must be set, 0x200 for contiguous and 0x10 for non-relocatable; an entry
            // with just one of them counts as unmarked.
            EXPECT_EQ((flags & 0x210) == 0x210, row.contiguous);
        }

        int code = -1;
        const std::string udf = Shell("udfinfo " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << udf;
        EXPECT_NE(udf.find("label=MARKED"), std::string::npos) << udf;
        const std::string listed = Shell("7zz l -tudf " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << listed;
        EXPECT_NE(listed.find(row.type == 19 ? "HV000I01.IFO" : "VIDEO_TS.IFO"), std::string::npos) << listed;
        if (!row.iso)
            continue;
        const std::string iso = Shell("isoinfo -l -i " + Quote(image) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << iso;
        EXPECT_NE(iso.find("VIDEO_TS.IFO;1"), std::string::npos) << iso;
        // With this option xorriso stops on errors of that severity, so its exit code can be
        // relied on below.
        const std::string found =
            Shell("xorriso -abort_on FAILURE -indev " + Quote(image) + " -find / -type f 2>&1", &code);
        EXPECT_EQ(code, 0) << found;
        EXPECT_NE(found.find("/VIDEO_TS/VTS_01_1.VOB"), std::string::npos) << found;
        // isovfy reads every system use field as SUSP entries, so the copy
        // bytes show as "BAD SUSP"; any other complaint counts.
        const std::string verified = Shell("isovfy " + Quote(image) + " 2>&1", &code);
        // Looks at each "**" in the output in turn, stepping over the two stars just found so that
        // the search moves on.
        for (size_t at = verified.find("**"); at != std::string::npos; at = verified.find("**", at + 2))
            EXPECT_EQ(verified.compare(at, 10, "**BAD SUSP"), 0) << verified.substr(at, 80);
    }
}

TEST(DvdDiscRecords, AuthoredVideoTsFilesLieInThePlayersOrder) {
    if (!HaveTool("7zz"))
        QN_SKIP_WITHOUT("7zz is not installed");
    ScratchDir scratch;
    DvdStreamSpec stream;
    stream.vobus = 2;
    stream.framesPerVobu = 2;
    std::string mpeg[2], still[2];
    for (int i = 0; i < 2; ++i) {
        mpeg[i] = scratch.File("title" + std::to_string(i) + ".mpg");
        // Despite the array's name these are program streams, not still pictures; what counts here
        // is that they are added as menus.
        still[i] = scratch.File("menu" + std::to_string(i) + ".mpg");
        ASSERT_TRUE(WriteWholeFile(mpeg[i], MakeProgramStream(stream)));
        ASSERT_TRUE(WriteWholeFile(still[i], MakeProgramStream(stream)));
    }
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 4;
    options.Group.Dvd.VolumeSetSize = 1;
    options.Group.Dvd.VolumeSetSequence = 1;
    strcpy(options.Group.Dvd.VolumeId, "ORDER");
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 0);
    ASSERT_NE(volume, nullptr) << status;
    const mxFile titles[2] = {Record(0, mpeg[0]), Record(0, mpeg[1])};
    const mxFile menus[2] = {Record(0, still[0]), Record(0, still[1])};
    EXPECT_NE(MxVolTitleAddFile(nullptr, &status, volume, 1, &titles[0]), nullptr) << status;
    EXPECT_NE(MxVolTitleAddFile(nullptr, &status, volume, 2, &titles[1]), nullptr) << status;
    // A first layout makes the files the titles need; the menus' files come
    // into the tree only with the second, behind all others.
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_NE(MxVolGetUsedImageSpace(nullptr, &status, volume, &imageOptions), 0u) << status;
    EXPECT_NE(MxVolMenuAddFile(nullptr, &status, volume, 0, &menus[0]), nullptr) << status;
    // The manager and set 2 get a menu and set 1 gets none. The expected list therefore has
    // VIDEO_TS.VOB and VTS_02_0.VOB but no VTS_01_0.VOB.
    EXPECT_NE(MxVolMenuAddFile(nullptr, &status, volume, 2, &menus[1]), nullptr) << status;
    const std::string image = scratch.File("order.iso");
    EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &imageOptions)) << status;
    MxVolDestroy(nullptr, &status, volume);

    const std::string disc = ReadWholeFile(image);
    const UdfTree tree(disc);
    const std::vector<UdfEntry> root = tree.List(tree.rootBlock);
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root[0].name, "VIDEO_TS");
    const std::vector<UdfEntry> video = tree.List(root[0].block);
    const std::vector<std::string> order = {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO",
                                            "VTS_01_1.VOB", "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_0.VOB",
                                            "VTS_02_1.VOB", "VTS_02_0.BUP"};
    std::vector<std::string> names;
    for (const UdfEntry& entry : video)
        names.push_back(entry.name);
    // Comparing the whole lists also catches a missing file or one too many, not only a wrong
    // order.
    EXPECT_EQ(names, order);
    // The File Entries together behind the directory's own and its data, in
    // the same order.
    uint32_t previous = root[0].block + 1;
    for (const UdfEntry& entry : video) {
        // With the directory's entry at block b and its data at b + 1, the first file's entry must
        // be at b + 2 and the tenth at b + 11, without a gap.
        EXPECT_EQ(entry.block, previous + 1) << entry.name;
        previous = entry.block;
    }
    // 7zz reads the tree in that order too.
    int code = -1;
    const std::string listed = Shell("7zz l -tudf -slt " + Quote(image) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << listed;
    size_t at = 0;
    for (const std::string& name : order) {
        // Each search starts where the previous name was found, so a name listed too early is not
        // seen. After a miss the position stays, and the names that follow are still checked.
        const size_t found = listed.find("Path = VIDEO_TS/" + name, at);
        EXPECT_NE(found, std::string::npos) << name << "\n" << listed;
        at = found == std::string::npos ? at : found;
    }
}

// Sub-pictures as the streams hold them: a title or menu made from a still
// carries the one stream drawn for its buttons, a program stream none. The
// information files, the manager's copy of the title sets' attributes and
// the program chains agree (libdvdread), and lsdvd lists the stream.
TEST(DvdDiscRecords, SubPicturesOfStillsAndProgramStreams) {
    for (const char* tool : {"lsdvd", "7zz", "cc"}) {
        if (!HaveTool(tool))
            QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
    }
    ScratchDir scratch;
    DvdStreamSpec stream;
    stream.vobus = 2;
    stream.framesPerVobu = 2;
    const auto file = [&](const std::string& name, const std::string& bytes) {
        const std::string path = scratch.File(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return Record(0, path);
    };
    const mxFile stillTitle = file("still-title.m2v", MakeElementaryStill(stream));
    const mxFile streamTitle = file("title.mpg", MakeProgramStream(stream));
    const mxFile streamMenu = file("menu.mpg", MakeProgramStream(stream));
    const mxFile stillMenu = file("still-menu.m2v", MakeElementaryStill(stream));
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 4;
    options.Group.Dvd.VolumeSetSize = 1;
    options.Group.Dvd.VolumeSetSequence = 1;
    strcpy(options.Group.Dvd.VolumeId, "PICTURES");
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 0);
    ASSERT_NE(volume, nullptr) << status;
    // Title and menu sources are mixed on purpose of the counts below: set 1 has a still for both,
    // set 2 a program stream and no menu, and the manager a program stream as its menu.
    EXPECT_NE(MxVolTitleAddFile(nullptr, &status, volume, 1, &stillTitle), nullptr) << status;
    EXPECT_NE(MxVolTitleAddFile(nullptr, &status, volume, 2, &streamTitle), nullptr) << status;
    EXPECT_NE(MxVolMenuAddFile(nullptr, &status, volume, 0, &streamMenu), nullptr) << status;
    EXPECT_NE(MxVolMenuAddFile(nullptr, &status, volume, 1, &stillMenu), nullptr) << status;
    const std::string image = scratch.File("pictures.iso");
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &imageOptions)) << status;
    MxVolDestroy(nullptr, &status, volume);

    // The bytes: a count, then the 6-byte attribute of a run-length coded
    // stream of no stated language (all zero).
    int code = -1;
    const std::string folder = scratch.File("out");
    const std::string said = Shell("7zz x -tudf -y -o" + Quote(folder) + " " + Quote(image) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << said;
    struct Count {
        const char* file;
        // Offset of the two-byte count in the information file: 340 for the menus and 596 for the
        // titles.
        size_t at;
        uint32_t streams;
    };
    const Count counts[] = {
        {"VIDEO_TS.IFO", 340, 0},
        {"VTS_01_0.IFO", 340, 1},
        {"VTS_01_0.IFO", 596, 1},
        {"VTS_02_0.IFO", 596, 0},
    };
    for (const Count& row : counts) {
        const std::string ifo = ReadWholeFile(folder + "/VIDEO_TS/" + row.file);
        // Fatal, because the reads below go up to byte 604, and substr throws when it starts past
        // the end.
        ASSERT_GE(ifo.size(), 2048u) << row.file;
        // The count is stored high byte first. The casts keep a byte of 0x80 or more from turning
        // negative where char is signed.
        EXPECT_EQ(static_cast<uint8_t>(ifo[row.at]) << 8 | static_cast<uint8_t>(ifo[row.at + 1]), int(row.streams))
            << row.file << " at " << row.at;
        EXPECT_EQ(ifo.substr(row.at + 2, 6), std::string(6, '\0')) << row.file << " at " << row.at;
    }

    // The reader's source is found from the path this test was compiled under, so the source tree
    // has to be in reach when the test runs.
    const std::string here = __FILE__;
    const std::string program = scratch.File("dvdread_check");
    const std::string built = Shell("cc -O1 -o " + Quote(program) + " " +
                                        Quote(here.substr(0, here.rfind('/')) + "/readers/dvdread_check.c") +
                                        " -ldvdread 2>&1",
                                    &code);
    ASSERT_EQ(code, 0) << built;
    const std::string check = Shell(Quote(program) + " " + Quote(image) + " image 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
    for (const char* line : {"vts 0 menu sub-pictures 0", "vts 1 title sub-pictures 1", "vts 1 menu sub-pictures 1",
                             "vts 2 title sub-pictures 0", "vts 2 menu sub-pictures 0"})
        EXPECT_NE(check.find(line), std::string::npos) << line << "\n" << check;
    // libdvdread reports a field it finds wrong in a message with this text, so the output must
    // not contain it even when the exit code is 0.
    EXPECT_EQ(check.find("CHECK_"), std::string::npos) << check;

    const std::string listing = Shell("lsdvd -s " + Quote(image) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << listing;
    const size_t second = listing.find("Title: 02");
    ASSERT_NE(second, std::string::npos) << listing;
    const size_t subtitle = listing.find("Subtitle: 01");
    // The first subtitle must stand before title 2, that is, under title 1. If none is listed,
    // find gives npos, the largest value, and this check fails as it should.
    EXPECT_LT(subtitle, second) << listing;
    EXPECT_EQ(listing.find("Subtitle:", second), std::string::npos) << listing;
}

// On a DVD-Audio disc VIDEO_TS is made only with its first set, after the
// application's own folders: it still comes first in the UDF root, AUDIO_TS
// behind it, and both ISO 9660 directories lie before the other folders'.
TEST(DvdDiscRecords, DvdFoldersComeBeforeTheApplicationsFolders) {
    ScratchDir scratch;
    // EXTRA is made before any set is added, so it is in the tree ahead of the folders expected in
    // front of it.
    const std::string image = MakeDisc(16, &scratch, "EXTRA");
    ASSERT_FALSE(image.empty());
    const std::string disc = ReadWholeFile(image);
    const UdfTree tree(disc);
    std::vector<std::string> names;
    for (const UdfEntry& entry : tree.List(tree.rootBlock))
        names.push_back(entry.name);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(names, (std::vector<std::string>{"VIDEO_TS", "AUDIO_TS", "EXTRA"}));

    std::map<std::string, uint32_t> at;
    const auto* root = reinterpret_cast<const uint8_t*>(disc.data()) + 16 * 2048 + 156;
    const uint32_t rootSector = Little32(root + 2);
    for (const IsoRecord& record : IsoRecords(disc)) {
        const auto* r = reinterpret_cast<const uint8_t*>(record.bytes.data());
        // Keeps the subdirectories that lie in the root itself. An identifier longer than one byte
        // leaves out the root's records for itself and its parent.
        if (record.directory == rootSector && (r[25] & 2) != 0 && r[32] > 1)
            at[record.bytes.substr(33, r[32])] = Little32(r + 2);
    }
    // Fatal, because operator[] on the map would quietly add a missing name with sector 0.
    ASSERT_EQ(at.size(), 3u);
    // The ISO 9660 places differ from the UDF order: AUDIO_TS lies right behind the root and
    // VIDEO_TS after it. EXTRA would come between them by name, yet must lie behind both.
    EXPECT_EQ(at["AUDIO_TS"], rootSector + 1);
    EXPECT_EQ(at["VIDEO_TS"], rootSector + 2);
    EXPECT_GT(at["EXTRA"], at["VIDEO_TS"]);
}
