// Raw Video CDs fed from the pieces of authored ones: the system files of an
// authored disc (extracted from its file system by xorriso), its segment
// items and tracks (cut from its BIN by address) are given back to a raw
// volume in each sector form, and the raw disc must carry them byte for byte
// at the same addresses, as the BINs and the Video CD reader show.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "qnapi32.h"
#include "raw_disc_support.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "still_maker.h"

namespace {

constexpr uint32_t kRaw = 2352;
constexpr uint64_t kFixedTime = 134118926450000000ull;

enum class Form { RAW_2352, BARE_2336, RIFF_CDXA };

// The sectors in the form a raw volume takes: as cut, without sync and
// header, or in a RIFF/CDXA file made from the bare sectors (each behind a
// sync and a header of its own, which the volume skips) whose odd-sized chunk
// before the data has its pad byte.
std::string InForm(const std::string& raw, Form form) {
    if (form == Form::RAW_2352)
        return raw;
    std::string bare;
    for (size_t at = 0; at + kRaw <= raw.size(); at += kRaw)
        bare += raw.substr(at + 16, kRaw - 16);
    if (form == Form::BARE_2336)
        return bare;
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string sectors;
    for (size_t at = 0; at + 2336 <= bare.size(); at += 2336)
        sectors += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x02", 16) +
                   bare.substr(at, 2336);
    const std::string fmt("\0\0\0\0\x15\x55X\x01\0\0\0\0\0\0\0\0", 16);
    const std::string odd = "LIST" + le32(3) + std::string("abc") + std::string(1, '\0');
    const std::string body = "CDXA" + std::string("fmt ") + le32(16) + fmt + odd + "data" +
                             le32(static_cast<uint32_t>(sectors.size())) + sectors;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

class RawVideoCdDisc : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "mpeg2enc", "vcd-info", "xorriso"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
    }

    std::string Stream(const std::string& name, const std::string& target, double seconds, int tone) {
        const std::string path = dir_.File(name);
        int code = -1;
        const std::string out = Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                                      "sine=frequency=" + std::to_string(tone) + ":sample_rate=44100 -ac 2 -t " +
                                      std::to_string(seconds) + " -target " + target + " " + Quote(path), &code);
        EXPECT_EQ(code, 0) << out;
        return path;
    }

    DiscDump Dump(const std::string& image, const std::string& name) { return DumpVideoCd(image, dir_.File(name)); }

    // The system files of the disc's file system, as xorriso extracts them.
    std::vector<std::pair<uint32_t, std::string>> SystemFiles(const std::string& name, bool super) {
        const std::string out = dir_.File(name + "-system");
        int code = -1;
        const std::string folder = super ? "/SVCD" : "/VCD";
        const std::string text = Shell("osirrox -indev " + Quote(dir_.File(name + ".iso")) + " -extract " + folder +
                                       " " + Quote(out) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << text;
        static const char* const kVcd[] = {"INFO.VCD", "ENTRIES.VCD", "LOT.VCD", "PSD.VCD"};
        static const char* const kSvcd[] = {"INFO.SVD", "ENTRIES.SVD", "LOT.SVD", "PSD.SVD", "SEARCH.DAT", "TRACKS.SVD"};
        std::vector<std::pair<uint32_t, std::string>> files;
        for (uint32_t kind = 0; kind < (super ? 6u : 4u); ++kind) {
            const std::string path = out + "/" + (super ? kSvcd : kVcd)[kind];
            if (PathExists(path))
                files.push_back({MXFILE_VCD_INFO + kind, path});
        }
        return files;
    }

    // Address, size and path of every file, as xorriso reports them.
    std::string FileExtents(const std::string& name) {
        int code = -1;
        const std::string text =
            Shell("xorriso -indev " + Quote(dir_.File(name + ".iso")) + " -find / -exec report_lba 2>/dev/null | grep '^File data lba:'", &code);
        EXPECT_EQ(code, 0) << text;
        EXPECT_NE(text.find("AVSEQ02"), std::string::npos) << text;
        return text;
    }

    ScratchDir dir_;
};

// Segment items of INFO, grouped into the files they were given as: an item
// marked as a continuation belongs to the file before it.
struct SegmentCut {
    uint32_t item;
    uint32_t items;
};

std::vector<SegmentCut> SegmentsOf(const std::string& info, uint32_t* firstAddress) {
    std::vector<SegmentCut> cuts;
    auto bcd = [](uint8_t v) { return (v >> 4) * 10u + (v & 15u); };
    const auto* p = reinterpret_cast<const uint8_t*>(info.data());
    *firstAddress = (bcd(p[48]) * 60 + bcd(p[49])) * 75 + bcd(p[50]) - 150;
    const uint32_t items = uint32_t{p[54]} << 8 | p[55];
    for (uint32_t k = 1; k <= items; ++k) {
        if ((p[56 + k - 1] & 0x20) != 0 && !cuts.empty())
            ++cuts.back().items;
        else
            cuts.push_back({k, 1});
    }
    return cuts;
}

struct RoundTrip {
    const char* name;
    uint32_t authored;
    uint32_t raw;
    const char* target;
    bool menu;
};

// Names the case in ctest's listing instead of a dump of the record's bytes.
void PrintTo(const RoundTrip& c, std::ostream* out) {
    *out << c.name;
}

class RawVideoCdRoundTrip : public RawVideoCdDisc, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RawVideoCdRoundTrip, PiecesOfAnAuthoredDiscMakeTheSameDisc) {
    const RoundTrip& c = GetParam();
    const bool super = c.raw == MXVOL_SVCD_RAW;
    // The authored original: two titles, entries in the first, a menu page.
    MXVOLHANDLE authored = NewVideoCdVolume(c.authored, "ROUND_TRIP");
    ASSERT_NE(authored, nullptr);
    uint32_t status = 99;
    const std::vector<std::string> titles = {Stream("a.mpg", c.target, 1.5, 440), Stream("b.mpg", c.target, 1, 660)};
    for (size_t t = 0; t < titles.size(); ++t) {
        const mxFile file = RawFileRecord(0, titles[t]);
        ASSERT_NE(MxVolTitleAddFile(nullptr, &status, authored, static_cast<uint32_t>(t + 1), &file), nullptr) << status;
    }
    const uint32_t entries[2] = {0, 45000};
    ASSERT_TRUE(MxVolTitleDefineEntries(nullptr, &status, authored, 1, entries, 2)) << status;
    if (c.menu) {
        const mxFile still = RawFileRecord(0, MakeVcdStill(dir_, "menu.mpg", super));
        ASSERT_NE(MxVolMenuAddFile(nullptr, &status, authored, 0, &still), nullptr) << status;
    }
    ASSERT_EQ(RecordVideoCd(authored, dir_.File("original.img")), "");
    const DiscDump original = Dump(dir_.File("original.img"), "original");
    ASSERT_EQ(original.tracks.size(), 3u);

    const auto system = SystemFiles("original", super);
    ASSERT_GE(system.size(), 2u);
    ASSERT_EQ(system[0].first, MXFILE_VCD_INFO);
    uint32_t firstSegment = 0;
    const std::vector<SegmentCut> segments = SegmentsOf(ReadWholeFile(system[0].second), &firstSegment);
    EXPECT_EQ(segments.size(), c.menu ? 1u : 0u);

    std::string previousBin;
    for (Form form : {Form::RAW_2352, Form::BARE_2336, Form::RIFF_CDXA}) {
        SCOPED_TRACE(static_cast<int>(form));
        std::vector<mxFile> data;
        for (const auto& file : system)
            data.push_back(RawFileRecord(file.first, file.second));
        for (const SegmentCut& cut : segments) {
            const std::string path = dir_.File("item" + std::to_string(cut.item) + ".sectors");
            ASSERT_TRUE(WriteWholeFile(
                path, InForm(original.Sectors(firstSegment + (cut.item - 1) * 150, cut.items * 150), form)));
            data.push_back(RawFileRecord(MXFILE_VCD_SEGMENT(cut.item), path));
        }
        MXVOLHANDLE raw = NewVideoCdVolume(c.raw, "ROUND_TRIP");
        ASSERT_NE(raw, nullptr);
        // Fixed times, so that the raw discs of the three forms are alike to the byte.
        mxVolumeTimes times = {sizeof times, kFixedTime, kFixedTime, 0, 0};
        mxFileTimes fileTimes = {sizeof fileTimes, 3, kFixedTime};
        mxAttribute volumeTimes = {sizeof(mxAttribute), MXATTR_VOLUME_TIMES, &times};
        mxAttribute recordTimes = {sizeof(mxAttribute), MXATTR_FILE_TIMES, &fileTimes};
        ASSERT_TRUE(MxVolSetVolAttribute(nullptr, &status, raw, &volumeTimes)) << status;
        ASSERT_TRUE(MxVolSetVolAttribute(nullptr, &status, raw, &recordTimes)) << status;
        ASSERT_TRUE(MxVolTitleAddFileSet(nullptr, &status, raw, 0, static_cast<uint32_t>(data.size()), data.data()))
            << status;
        // The titles in reverse order: the volume makes title 1 before its source comes.
        for (uint32_t t = 2; t >= 1; --t) {
            const TrackCut& track = original.tracks[t];
            const std::string path = dir_.File("track" + std::to_string(t) + ".sectors");
            ASSERT_TRUE(WriteWholeFile(path, InForm(original.Sectors(track.start, original.DataLength(t)), form)));
            const mxFile file = RawFileRecord(0, path);
            ASSERT_TRUE(MxVolTitleAddFileSet(nullptr, &status, raw, t, 1, &file)) << status;
        }
        const std::string image = dir_.File("raw.img");
        ASSERT_EQ(RecordVideoCd(raw, image), "");
        const DiscDump copy = Dump(image, "raw");
        ASSERT_EQ(copy.tracks.size(), original.tracks.size());
        for (size_t t = 0; t < copy.tracks.size(); ++t) {
            EXPECT_EQ(copy.tracks[t].start, original.tracks[t].start) << "track " << t + 1;
            EXPECT_EQ(copy.tracks[t].length, original.tracks[t].length) << "track " << t + 1;
        }
        // The A/V tracks, the segment area and the system files' sectors, byte for byte.
        for (size_t t = 1; t < copy.tracks.size(); ++t)
            EXPECT_TRUE(copy.Sectors(copy.tracks[t].start, copy.tracks[t].length) ==
                        original.Sectors(original.tracks[t].start, original.tracks[t].length))
                << "track " << t + 1;
        for (const SegmentCut& cut : segments)
            EXPECT_TRUE(copy.Sectors(firstSegment + (cut.item - 1) * 150, cut.items * 150) ==
                        original.Sectors(firstSegment + (cut.item - 1) * 150, cut.items * 150))
                << "item " << cut.item;
        const auto copied = SystemFiles("raw", super);
        ASSERT_EQ(copied.size(), system.size());
        for (size_t i = 0; i < system.size(); ++i)
            EXPECT_EQ(ReadWholeFile(copied[i].second), ReadWholeFile(system[i].second)) << system[i].second;
        EXPECT_TRUE(copy.Sectors(150, 34) == original.Sectors(150, 34)) << "INFO, ENTRIES, LOT and the PSD's first sectors";
        // What the Video CD reader sees (it shows no times): every field equal.
        int code = -1;
        const std::string info = "vcd-info --no-banner --show-info-all --show-entries-all --show-lot --show-psd "
                                 "--show-tracks --show-format --show-search --show-filesystem -c ";
        std::string a = Shell(info + Quote(original.cue), &code);
        EXPECT_EQ(code, 0) << a;
        std::string b = Shell(info + Quote(copy.cue), &code);
        EXPECT_EQ(code, 0) << b;
        EXPECT_EQ(b, a);
        // The BINs differ only where the file system keeps its times (the
        // volume descriptor and the directories, before INFO); the files lie
        // at the same addresses with the same sizes.
        ASSERT_EQ(copy.bin.size(), original.bin.size());
        for (size_t at = 0; at < copy.bin.size(); at += kRaw) {
            const bool same = copy.bin.compare(at, kRaw, original.bin, at, kRaw) == 0;
            EXPECT_TRUE(same || (at / kRaw >= 16 && at / kRaw < 150)) << "sector " << at / kRaw;
        }
        EXPECT_EQ(FileExtents("raw"), FileExtents("original"));
        for (const char* expected : {"detected", "ENTRY[01]: track#  2", "ROUND_TRIP"})
            EXPECT_NE(a.find(expected), std::string::npos) << expected << "\n" << a;
        // All three forms give the same disc.
        if (!previousBin.empty()) {
            EXPECT_TRUE(copy.bin == previousBin) << "the forms differ";
        }
        previousBin = copy.bin;
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, RawVideoCdRoundTrip,
                         testing::Values(RoundTrip{"VideoCd", MXVOL_VCD20, MXVOL_VCD_RAW, "pal-vcd", true},
                                         RoundTrip{"SuperVideoCd", MXVOL_SVCD, MXVOL_SVCD_RAW, "pal-svcd", true}),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

}  // namespace
