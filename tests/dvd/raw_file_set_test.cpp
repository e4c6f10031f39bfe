// Prepared DVD file sets through the public interface: damaged information
// files refused with their reasons, the title slots of each volume type, the
// corrections of an information file's first piece, and type 5.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvd/raw_dvd_file_set.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

void Put(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void PutHalf(std::string& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
}

// A video manager IFO of three sectors whose title search table (sector 1)
// names the given title sets.
std::string ManagerIfo(const std::vector<uint8_t>& sets) {
    std::string ifo(3 * 2048, '\0');
    memcpy(&ifo[0], "DVDVIDEO-VMG", 12);
    Put(ifo, 28, 2);     // the IFO's last sector
    Put(ifo, 196, 1);    // the title search table
    PutHalf(ifo, 2048, static_cast<uint32_t>(sets.size()));
    Put(ifo, 2048 + 4, static_cast<uint32_t>(8 + 12 * sets.size() - 1));
    for (size_t i = 0; i < sets.size(); ++i) {
        ifo[2048 + 8 + 12 * i + 6] = static_cast<char>(sets[i]);
        Put(ifo, 2048 + 8 + 12 * i + 8, 0x7777);
    }
    return ifo;
}

std::string TitleSetIfo() {
    std::string ifo(2048, '\0');
    memcpy(&ifo[0], "DVDVIDEO-VTS", 12);
    return ifo;
}

class RawFileSets : public ::testing::Test {
 protected:
    void TearDown() override {
        uint32_t status = 0;
        if (volume_ != nullptr)
            MxVolDestroy(nullptr, &status, volume_);
    }

    void Create(uint32_t type, uint32_t fifth = 0, uint32_t second = 0) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = type;
        options.Group.Dvd.VolumeSetSize = 1;
        options.Group.Dvd.VolumeSetSequence = 1;
        if (type == 19 || type == 20)
            options.Group.HdDvd.Options[2] = fifth;
        else
            options.Group.Dvd.Options[1] = second;
        uint32_t status = 99;
        volume_ = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume_, nullptr) << status;
    }

    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return path;
    }

    static mxFile Record(uint32_t type, const std::string& path) {
        mxFile file;
        memset(&file, 0, sizeof file);
        file.StructLength = MXFILE_SIZE;
        file.FileType = type;
        snprintf(file.Name, sizeof file.Name, "%s", path.c_str());
        return file;
    }

    uint32_t Add(uint32_t title, const std::vector<mxFile>& records) {
        uint32_t status = 99;
        MxVolTitleAddFileSet(nullptr, &status, volume_, title, static_cast<uint32_t>(records.size()), records.data());
        return status;
    }

    ScratchDir scratch_;
    MXVOLHANDLE volume_ = nullptr;
};

TEST_F(RawFileSets, DamagedManagersAreRefusedWithTheirReason) {
    std::string pastEnd = ManagerIfo({1});
    Put(pastEnd, 196, 9);
    std::string tooManyEntries = ManagerIfo({1});
    PutHalf(tooManyEntries, 2048, 40);
    std::string tableTooLong = ManagerIfo({1});
    Put(tableTooLong, 2048 + 4, 0x10000);
    std::string truncated = ManagerIfo({1}).substr(0, 2 * 2048);
    std::string tableBeyond = ManagerIfo({1});
    Put(tableBeyond, 200, 3);
    const struct {
        const char* name;
        std::string ifo;
        std::string backup;   // beside the IFO when not empty
        uint32_t status;
        const char* reason;
    } cases[] = {
        {"sound", ManagerIfo({1, 2}), "", MXRC_SUCCESS, nullptr},
        {"another kind of file", std::string(3000, 'x'), "", MXRC_SUCCESS, nullptr},
        {"title set 0", ManagerIfo({1, 0}), "", MXRC_BAD_PROJECT_FILE, "title 2 names title set 0"},
        {"title set 100", ManagerIfo({100}), "", MXRC_BAD_PROJECT_FILE, "title 1 names title set 100"},
        {"search table past the file", pastEnd, "", MXRC_BAD_PROJECT_FILE, "lies at sector 9, past the end of the file"},
        {"more entries than the table holds", tooManyEntries, "", MXRC_BAD_PROJECT_FILE, "claims 40 entries"},
        {"table longer than the file", tableTooLong, "", MXRC_BAD_PROJECT_FILE, "past the end of the file"},
        {"truncated", truncated, "", MXRC_BAD_PROJECT_FILE, "it is truncated"},
        {"header only", std::string("DVDVIDEO-VMG") + std::string(500, '\0'), "", MXRC_BAD_PROJECT_FILE,
         "shorter than its header"},
        {"another table past the file", tableBeyond, "", MXRC_BAD_PROJECT_FILE, "named at byte 200"},
        {"backup differs", ManagerIfo({1}), ManagerIfo({2}), MXRC_BAD_PROJECT_FILE, "Backup information file differs"},
        {"backup the same", ManagerIfo({1}), ManagerIfo({1}), MXRC_SUCCESS, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Create(6);
        const std::string folder = scratch_.File("set" + std::to_string(++n));
        ASSERT_TRUE(MakeFolder(folder));
        const std::string ifo = folder + "/VIDEO_TS.IFO";
        ASSERT_TRUE(WriteWholeFile(ifo, c.ifo));
        if (!c.backup.empty()) {
            ASSERT_TRUE(WriteWholeFile(folder + "/VIDEO_TS.BUP", c.backup));
        }
        MessageCapture capture;
        EXPECT_EQ(Add(0, {Record(10000, ifo)}), c.status);
        if (c.reason != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.reason));
        }
        // A refused set leaves no manager behind: a sound one is taken in its place.
        if (c.status != MXRC_SUCCESS) {
            EXPECT_EQ(Add(0, {Record(10000, File("good" + std::to_string(n) + ".IFO", ManagerIfo({1})))}), MXRC_SUCCESS);
        }
        uint32_t status = 0;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
        volume_ = nullptr;
    }
}

TEST_F(RawFileSets, TitleSlotsAndFileTypesOfEachVolumeType) {
    const std::string vts = File("VTS.IFO", TitleSetIfo());
    std::string hd(2048, '\0');
    memcpy(&hd[0], "STANDARD-VTS", 12);
    const std::string hdVts = File("HV.IFO", hd);
    const std::string object = File("OBJ.VOB", std::string(4096, '\0'));
    const struct {
        uint32_t type;
        uint32_t title;
        std::vector<mxFile> records;
        uint32_t status;
        const char* message;
    } cases[] = {
        {6, 99, {Record(10100, vts)}, MXRC_SUCCESS, nullptr},
        {6, 100, {Record(10100, vts)}, MXRC_NOT_ALLOWED, "Illegal title number"},
        {19, 100, {Record(50100, hdVts)}, MXRC_SUCCESS, nullptr},
        {19, 512, {Record(50100, hdVts)}, MXRC_NOT_ALLOWED, "Illegal title number"},
        {6, 1, {Record(10000, vts)}, MXRC_NOT_ALLOWED, "Illegal file type for a DVD Video Title Set"},
        {19, 1, {Record(10102, object)}, MXRC_NOT_ALLOWED, "Illegal file type for a HD DVD Video Title Set"},
        {6, 0, {Record(10102, object)}, MXRC_NOT_ALLOWED, "Illegal file type for a DVD Video Manager"},
        {6, 1, {Record(10100, scratch_.File("missing.IFO"))}, MXRC_FILE_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.title));
        Create(c.type);
        MessageCapture capture;
        EXPECT_EQ(Add(c.title, c.records), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        uint32_t status = 0;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
        volume_ = nullptr;
    }
}

TEST_F(RawFileSets, ObjectsJoinTheSetOfTheirSlotAndEachFileHoldsOneWhenAsked) {
    Create(19, 1);
    std::string hd(2048, '\0');
    memcpy(&hd[0], "STANDARD-VTS", 12);
    const std::string ifo = File("HV001I01.IFO", hd);
    const std::string object = File("T.EVO", std::string(2048, 'e'));
    ASSERT_EQ(Add(1, {Record(50100, ifo)}), MXRC_SUCCESS);
    // Further records go to the set already in the slot.
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(Add(1, {Record(50102, object)}), MXRC_SUCCESS) << i;
    MessageCapture capture;
    EXPECT_EQ(Add(1, {Record(50102, object)}), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "No. of files in object set exceeds limit of 99"));
    uint32_t status = 99;
    mxObjectInfo info;
    memset(&info, 0, sizeof info);
    info.StructLength = sizeof info;
    EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &status, volume_, "\\HVDVD_TS\\HV001T99.EVO", &info)) << status;
    EXPECT_FALSE(MxVolGetObjectInfo(nullptr, &status, volume_, "\\HVDVD_TS\\HV001T100.EVO", &info));
}

TEST_F(RawFileSets, ADeletedSetLeavesTheTreesAndItsSlotFree) {
    Create(6);
    const std::string ifo = File("VTS.IFO", TitleSetIfo());
    const std::string object = File("TITLE.VOB", std::string(3 * 2048, 'v'));
    const std::vector<mxFile> set = {Record(10100, ifo), Record(10102, object)};
    ASSERT_EQ(Add(4, set), MXRC_SUCCESS);
    mxObjectInfo info;
    memset(&info, 0, sizeof info);
    info.StructLength = sizeof info;
    uint32_t status = 99;
    for (const char* path : {"\\VIDEO_TS\\VTS_04_0.IFO", "\\VIDEO_TS\\VTS_04_1.VOB", "\\VIDEO_TS\\VTS_04_0.BUP"})
        EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &status, volume_, path, &info)) << path;
    EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume_, 4)) << status;
    for (const char* path : {"\\VIDEO_TS\\VTS_04_0.IFO", "\\VIDEO_TS\\VTS_04_1.VOB", "\\VIDEO_TS\\VTS_04_0.BUP"})
        EXPECT_FALSE(MxVolGetObjectInfo(nullptr, &status, volume_, path, &info)) << path;
    {
        MessageCapture capture;
        EXPECT_FALSE(MxVolTitleDeleteFileSet(nullptr, &status, volume_, 4));
        EXPECT_TRUE(capture.Contains(1025, "Addressed title set does not exist"));
    }
    EXPECT_EQ(Add(4, set), MXRC_SUCCESS);
    EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &status, volume_, "\\VIDEO_TS\\VTS_04_1.VOB", &info)) << status;
}

// Information files recorded byte for byte: all of them when W2 is set (a
// damaged one too), and one of another kind always.
TEST_F(RawFileSets, IfosRecordedUnchanged) {
    std::string foreign(3 * 2048, 'x');
    memcpy(&foreign[0], "DVDVIDEO-VMX", 12);
    const struct {
        const char* name;
        uint32_t unchanged;   // W2
        std::string ifo;
    } cases[] = {
        {"W2 set", 1, ManagerIfo({1, 0, 7})},
        {"another identifier", 0, foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Create(6, 0, c.unchanged);
        const std::string ifo = File(std::string(c.name) + ".IFO", c.ifo);
        ASSERT_EQ(Add(0, {Record(10000, ifo)}), MXRC_SUCCESS);
        const std::string image = scratch_.File(std::string(c.name) + ".iso");
        mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 99;
        ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume_, image.c_str(), &options)) << status;
        const std::string written = ReadWholeFile(image);
        // The IFO and its backup.
        size_t found = 0;
        for (size_t at = 0; at + c.ifo.size() <= written.size(); at += 2048)
            found += written.compare(at, c.ifo.size(), c.ifo) == 0 ? 1 : 0;
        EXPECT_EQ(found, 2u);
        MxVolDestroy(nullptr, &status, volume_);
        volume_ = nullptr;
    }
}

TEST_F(RawFileSets, AttributesAndTypeFive) {
    Create(6);
    MessageCapture capture;
    uint32_t status = 99;
    const uint32_t on = 1;
    mxAttribute editing = {sizeof(mxAttribute), 2000, &on};
    EXPECT_TRUE(MxVolSetVolAttribute(nullptr, &status, volume_, &editing)) << status;
    EXPECT_FALSE(MxVolSetTitleAttribute(nullptr, &status, volume_, 1, &editing));
    mxAttribute other = {sizeof(mxAttribute), 1000, &on};
    EXPECT_FALSE(MxVolSetVolAttribute(nullptr, &status, volume_, &other));
    EXPECT_TRUE(capture.Contains(1025, "This attribute is not supported for this format"));
    MxVolDestroy(nullptr, &status, volume_);
    volume_ = nullptr;

    Create(5);
    const std::string vts = File("VTS.IFO", TitleSetIfo());
    EXPECT_EQ(Add(1, {Record(10100, vts)}), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "not allowed for this format"));
}

// The corrections touch only what lies inside the piece and inside the table,
// and never follow a title set number 0.
TEST(RawIfoPatch, EntriesOutsideThePieceOrTheTableStayAsTheyAre) {
    static uint32_t asked[8];
    static uint32_t askedCount;
    askedCount = 0;
    IfoPlaces places = {};
    places.ifo = 100;
    places.bupLast = 140;
    places.menus = 3;
    places.titleSetIfo = [](void*, uint32_t number) -> uint32_t {
        if (askedCount < 8)
            asked[askedCount++] = number;
        return 1000 + number;
    };
    std::string ifo = ManagerIfo({1, 0, 2, 3});
    Put(ifo, 2048 + 4, 8 + 12 * 3 - 1);   // the table's end leaves out the fourth entry
    std::string piece = ifo;
    PatchIfo(IfoKind::VideoVmg, reinterpret_cast<uint8_t*>(&piece[0]), static_cast<uint32_t>(piece.size()), places);
    const auto word = [&](size_t at) {
        const auto* b = reinterpret_cast<const uint8_t*>(piece.data()) + at;
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    };
    EXPECT_EQ(word(12), 40u);
    EXPECT_EQ(word(192), 3u);
    EXPECT_EQ(word(2048 + 8 + 8), 1001u - 100u);
    EXPECT_EQ(word(2048 + 20 + 8), 0x7777u);   // title set 0
    EXPECT_EQ(word(2048 + 32 + 8), 1002u - 100u);
    EXPECT_EQ(word(2048 + 44 + 8), 0x7777u);   // beyond the table's end
    ASSERT_EQ(askedCount, 2u);
    EXPECT_EQ(asked[0], 1u);
    EXPECT_EQ(asked[1], 2u);

    // A piece that ends inside the table: the entries behind it are not read.
    std::string shortPiece = ManagerIfo({1, 2, 3});
    std::vector<uint8_t> bytes(shortPiece.begin(), shortPiece.begin() + 2048 + 8 + 12 + 6);
    PatchIfo(IfoKind::VideoVmg, bytes.data(), static_cast<uint32_t>(bytes.size()), places);
    const auto* b = bytes.data() + 2048 + 16;
    EXPECT_EQ(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3], 1001u - 100u);
    EXPECT_EQ(std::string(bytes.begin() + 2048 + 20, bytes.end()), shortPiece.substr(2048 + 20, 6));
}

}  // namespace
