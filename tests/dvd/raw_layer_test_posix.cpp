// The layer break of a two-layer disc falls inside a title object of a raw
// title set: it is put where a video object unit begins, on a boundary the
// medium can end its first layer at. Laid out only (nothing is written), with
// a sparse source whose navigation packs lie off the medium's alignment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvd/raw_dvd_volume.h"
#include "dvd/video_dvd_volume.h"
#include "engine/volume.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kSourceSectors = 300000;
constexpr uint32_t kUnitEvery = 1000;
constexpr uint32_t kUnitOffset = 7;   // no unit begins on an alignment unit of 16

// A navigation pack: pack header, system header, the PCI packet's start.
void NavPack(uint8_t* pack) {
    memset(pack, 0, kSector);
    const uint8_t start[] = {0, 0, 1, 0xBA};
    memcpy(pack, start, 4);
    const uint8_t system[] = {0, 0, 1, 0xBB};
    memcpy(pack + 14, system, 4);
    const uint8_t pci[] = {0, 0, 1, 0xBF};
    memcpy(pack + 38, pci, 4);
}

std::string SparseTitleObject(const ScratchDir& scratch) {
    const std::string path = scratch.File("TITLE.VOB");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t{kSourceSectors} * kSector), 0);
    uint8_t pack[kSector];
    NavPack(pack);
    for (uint32_t at = kUnitOffset; at < kSourceSectors; at += kUnitEvery)
        EXPECT_EQ(pwrite(fd, pack, kSector, off_t{at} * kSector), static_cast<ssize_t>(kSector));
    close(fd);
    return path;
}

mxFile Record(uint32_t type, const std::string& path) {
    mxFile file;
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    file.FileType = type;
    snprintf(file.Name, sizeof file.Name, "%s", path.c_str());
    return file;
}

struct LayerCase {
    const char* name;
    uint32_t noLayerAlignment;   // W4
    bool onUnit;                 // the layer end falls where a unit begins
};

TEST(RawDvdLayer, TheLayerBreakFallsWhereAUnitBegins) {
    RegisterDvdVolumeTypes();
    ScratchDir scratch;
    const std::string title = SparseTitleObject(scratch);
    std::string vts(kSector, '\0');
    memcpy(&vts[0], "DVDVIDEO-VTS", 12);
    const std::string ifo = scratch.File("VTS_01_0.IFO");
    ASSERT_TRUE(WriteWholeFile(ifo, vts));
    const LayerCase cases[] = {{"aligned to a unit", 0, true}, {"left alone", 1, false}};
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> options(VOLOPT_SIZE, 0);
        const uint32_t length = VOLOPT_SIZE;
        memcpy(&options[0], &length, 4);
        options[4] = 6;
        options[8] = options[12] = 1;
        memcpy(&options[300], &c.noLayerAlignment, 4);
        MxVolume* made = nullptr;
        ASSERT_EQ(MxVolume::CreateVolume(nullptr, &made, options.data(), scratch.path().c_str()), kSuccess);
        auto* volume = static_cast<RawAvDvdVolume*>(made);
        const std::vector<mxFile> records = {Record(10100, ifo), Record(10102, title)};
        ASSERT_EQ(volume->TitleAddFileSet(nullptr, 1, 2, records.data()), kSuccess);
        const uint32_t image[5] = {20, 0, 18 /* DVD+R DL */, 0xFFFFFFFFu, 0xFFFFFFFFu};
        // The space query lays the disc out as the recording does.
        FsSpaceInfo space = {};
        space.wantEnd = 1;
        ASSERT_EQ(volume->GetUsedImageSpace(nullptr, image, &space), kSuccess);
        const uint32_t queried = volume->TitleSet(0)->Titles()->FirstFile()->GetSectorAddress();
        if (c.onUnit) {
            const std::string written = scratch.File("disc.iso");
            ASSERT_EQ(volume->WriteToImage(nullptr, written.c_str(), image), kSuccess);
            unlink(written.c_str());
        }
        const RawDvdFile* first = volume->TitleSet(0)->Titles()->FirstFile();
        ASSERT_NE(first, nullptr);
        const uint32_t start = first->GetSectorAddress();
        const uint32_t end = volume->layer[LAYER_REQUESTED_END];
        EXPECT_EQ(start, queried);
        if (c.onUnit) {
            ASSERT_NE(end, 0xFFFFFFFFu);
            EXPECT_EQ(end % 16, 0u);
            EXPECT_GT(end, start);
            EXPECT_EQ((end - start) % kUnitEvery, kUnitOffset) << "start " << start << " end " << end;
            // Near the default end: half the session, raised to the lowest the medium allows.
            EXPECT_LT(end, 0x40000u + kUnitEvery + 16);
        } else {
            // Only laid out: no boundary asked for, the set begins an alignment unit.
            EXPECT_EQ(end, 0xFFFFFFFFu);
            EXPECT_EQ(start % 16, 0u);
        }
        delete made;
    }
}

}  // namespace

namespace {

// Title objects of 7 GiB each without data (sparse files).
std::vector<std::string> SparseObjects(const ScratchDir& scratch, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(scratch.File("BIG" + std::to_string(i) + ".VOB"));
        const int fd = open(paths.back().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t{7} << 30), 0);
        close(fd);
    }
    return paths;
}

TEST(RawDvdLimits, ADvdVideoTitleSetHoldsNineFilesAndHdDvdHasNoLimitPerFile) {
    ScratchDir scratch;
    const std::vector<std::string> objects = SparseObjects(scratch, 3);
    const struct {
        uint32_t type;
        uint32_t objectType;
        uint32_t accepted;   // objects taken before the refusal
        const char* refusal;
    } cases[] = {
        {6, 10102, 1, "Size of object set exceeds limit of 9437166 KB"},
        {19, 50102, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        uint32_t status = 99;
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = c.type;
        options.Group.Dvd.VolumeSetSize = options.Group.Dvd.VolumeSetSequence = 1;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr) << status;
        MessageCapture capture;
        for (uint32_t i = 0; i < objects.size(); ++i) {
            const mxFile record = Record(c.objectType, objects[i]);
            const bool taken = MxVolTitleAddFileSet(nullptr, &status, volume, 1, 1, &record) != 0;
            EXPECT_EQ(taken, i < c.accepted) << i << ": " << status;
        }
        if (c.refusal != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.refusal));
            // The 7 GiB object fills seven VOB files of 0x7FFFF sectors, its last 7 sectors an eighth.
            mxObjectInfo info;
            memset(&info, 0, sizeof info);
            info.StructLength = sizeof info;
            const struct {
                const char* path;
                bool there;
                uint64_t size;
            } files[] = {
                {"\\VIDEO_TS\\VTS_01_1.VOB", true, uint64_t{0x7FFFF} * kSector},
                {"\\VIDEO_TS\\VTS_01_7.VOB", true, uint64_t{0x7FFFF} * kSector},
                {"\\VIDEO_TS\\VTS_01_8.VOB", true, (uint64_t{7} << 30) - 7 * uint64_t{0x7FFFF} * kSector},
                {"\\VIDEO_TS\\VTS_01_9.VOB", false, 0},
            };
            for (const auto& f : files) {
                const bool there = MxVolGetObjectInfo(nullptr, &status, volume, f.path, &info) != 0;
                EXPECT_EQ(there, f.there) << f.path;
                if (f.there) {
                    EXPECT_EQ(info.Size, f.size) << f.path;
                }
            }
        }
        MxVolDestroy(nullptr, &status, volume);
    }
}

}  // namespace
