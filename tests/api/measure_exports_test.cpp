// The error-rate and quality scans on recorded images of the image recorder,
// whole and with sectors that cannot be read (the fault seam fails the file
// reads of chosen sectors), and the checks before either scan starts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "device/dev_base.h"
#include "qnapi32.h"
#include "support/fault_rules.h"
#include "support/scratch.h"

namespace {

// Each source sector is one 2048-byte block, so the source file is 600 * 2048 = 1228800 bytes. The
// sector numbers handed to Damage must lie below this value, and the recorded track has to come
// out longer, because the file systems take blocks too.
constexpr uint32_t kSourceSectors = 600;

// The scan callbacks receive the status record and no context pointer, so what they collect has to
// live in globals. The fixture empties these in SetUp. The plain tests further down have no
// fixture and clear them themselves.
std::vector<mxErrorRateStatus> g_rates;
std::vector<mxQualityStatus> g_runs;
uint32_t g_stopAfter = 0;   // calls before the callback asks to stop; 0: never

// The record is copied, because only the copy is sure to hold after the call returns. A result of
// 1 asks the scan to stop: with g_stopAfter at 1 the very first call does so, and with 0 the scan
// runs to its end.
MXBOOL MXAPI CollectRate(const mxErrorRateStatus* status) {
    g_rates.push_back(*status);
    return g_stopAfter != 0 && g_rates.size() >= g_stopAfter ? 1 : 0;
}

MXBOOL MXAPI CollectRun(const mxQualityStatus* status) {
    g_runs.push_back(*status);
    return g_stopAfter != 0 && g_runs.size() >= g_stopAfter ? 1 : 0;
}

// File offsets of the image whose reads fail.
std::vector<uint64_t> g_damaged;

// Returns 0 to let an operation through and a nonzero error to fail it. Only reads are touched, so
// opening or writing the image is not disturbed.
uint32_t FailDamaged(const char* operation, uint64_t offset, uint32_t count) {
    if (strcmp(operation, "read") != 0)
        return 0;
    for (uint64_t at : g_damaged) {
        // Two half-open ranges overlap. With a damaged sector at 204800, a read of 65536 bytes
        // from 196608 fails, since 196608 < 206848 and 204800 < 262144, while a read ending
        // exactly at 204800 passes. One bad sector thus fails a whole larger read, and a scan has
        // to narrow that down to report the single sector.
        if (offset < at + 2048 && at < offset + count)
            return 5;
    }
    return 0;
}

// A half-open range of disc addresses: the last block is start + blocks - 1.
struct Track {
    uint32_t start;
    uint32_t blocks;
};

// The parameter is the medium number given to the image, 2 or 5. A test calls Record, then
// OpenForReading, and only then TrackOne or Damage, since both of those go through device_.
class MeasureExports : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        // Every sector of the source is tagged with its number, so that its
        // place in the image file can be found.
        std::string data(size_t{kSourceSectors} * 2048, 0);
        // Sector 100 begins with the 12 characters SECTOR000100, followed by four zero bytes. The
        // pattern starts at byte 16 and so leaves the tag alone. The tag is what makes every
        // sector different, even where two patterns should coincide.
        for (uint32_t s = 0; s < kSourceSectors; ++s) {
            char tag[32];
            snprintf(tag, sizeof tag, "SECTOR%06u", s);
            memcpy(&data[size_t{s} * 2048], tag, strlen(tag));
            for (uint32_t i = 16; i < 2048; ++i)
                data[size_t{s} * 2048 + i] = static_cast<char>((s * 31 + i * 7) >> 2);
        }
        source_ = scratch_.File("data.bin");
        ASSERT_TRUE(WriteWholeFile(source_, data));
        image_ = scratch_.File("disc.img");
        g_rates.clear();
        g_runs.clear();
        g_stopAfter = 0;
        g_damaged.clear();
    }
    void TearDown() override {
        // The rule is set without naming a device, so it would stay in force for later tests. It
        // is removed before the close, which then works on an undamaged image.
        SetDeviceFaultRule(nullptr);
        uint32_t status = 0;
        // The handle is still null when recording or opening failed, and then there is nothing to
        // close.
        if (device_ != nullptr)
            MxDevClose(nullptr, &status, device_);
    }

    // Records the source as a data disc of the medium onto a new image.
    void Record(uint32_t medium) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_UDF;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        strcpy(options.Group.Data.VolumeId, "MEASURED");
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr) << status;
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        // The three bytes in front are the UTF-8 byte order mark. The string needs a name of its
        // own because add holds only a pointer to its characters, which must last until the add
        // call below has returned.
        const std::string source = "\xEF\xBB\xBF" + source_;
        add.Source = source.c_str();
        ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &add)) << status;
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, 20000};
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image_.c_str(), &imageOptions);
        ASSERT_NE(device, nullptr) << status;
        // The order matters: the volume is mounted on the device, written with the disc closed,
        // and destroyed before the device it is mounted on is closed. Closing here also means the
        // tests read the image through a fresh handle.
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC)) << status;
        ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        ASSERT_TRUE(MxDevClose(nullptr, &status, device)) << status;
    }

    // Opens the finished image and begins track reading, without which both scans answer
    // MXRC_NOT_ALLOWED. The begin is not paired with an end here; TearDown closes the handle with
    // reading still begun.
    void OpenForReading() {
        uint32_t status = 0;
        device_ = MxDevOpenImage(nullptr, &status, image_.c_str());
        ASSERT_NE(device_, nullptr) << status;
        ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device_, nullptr)) << status;
    }

    // The public handle is a pointer to the library's own MxDevHandle, so the cast reaches the
    // internal device, whose quiet read and track query the helpers use.
    DevBase* Device() const { return reinterpret_cast<MxDevHandle*>(device_)->device(); }

    Track TrackOne() {
        DevCopyTrackInfo info = {};
        // The fatal ASSERT macros need a function returning void, so a failure is only recorded
        // here. The zeroed info then yields a track of no blocks, unless the call had already
        // filled something in.
        EXPECT_EQ(Device()->CopyGetTrackInfo(nullptr, 1, &info), 0u);
        return {info.start, info.blocks};
    }

    // The disc addresses of the source's sectors `numbers`, and the offsets of
    // their bytes in the image file.
    std::vector<uint32_t> Damage(const std::vector<uint32_t>& numbers) {
        // Works in two steps for each sector: read the track block by block until a wanted tag
        // turns up, then look for the same bytes in the image file. The device must be open, and
        // the fault rule must not be set yet.
        const Track track = TrackOne();
        const std::string file = ReadWholeFile(image_);
        std::vector<uint32_t> addresses;
        std::vector<uint8_t> block(2048);
        // Stops as soon as every number has been found. The addresses come back in disc order, not
        // in the order of the numbers, so callers compare them as a set or by range.
        for (uint32_t a = track.start; a < track.start + track.blocks && addresses.size() < numbers.size(); ++a) {
            DevReadRequest request = {};
            request.length = sizeof request;
            request.address = a;
            request.count = 1;
            request.buffer = block.data();
            uint32_t read = 0;
            DevStatus status = 0;
            // A block that cannot be read has no tag to offer and is passed over. Should a wanted
            // sector be lost this way, the count check at the end reports it.
            if (!Device()->ReadQuiet(nullptr, &request, &read, &status))
                continue;
            for (uint32_t number : numbers) {
                char tag[32];
                snprintf(tag, sizeof tag, "SECTOR%06u", number);
                if (memcmp(block.data(), tag, strlen(tag)) != 0)
                    continue;
                // Searches for all 2048 bytes with an explicit length, because the sector contains
                // zero bytes at which a plain C string would end.
                const size_t at = file.find(std::string(reinterpret_cast<const char*>(block.data()), 2048));
                EXPECT_NE(at, std::string::npos) << number;
                addresses.push_back(a);
                g_damaged.push_back(at);
            }
        }
        EXPECT_EQ(addresses.size(), numbers.size());
        // Set last, so that the reads above still succeed. From here on, reads touching the
        // recorded offsets fail.
        SetDeviceFaultRule(FailDamaged);
        return addresses;
    }

    ScratchDir scratch_;
    std::string source_;
    std::string image_;
    MXDEVHANDLE device_ = nullptr;
};

TEST_P(MeasureExports, ErrorRateCoversTheTrackAndCountsUnreadableSectors) {
    const bool cd = GetParam() == 2;
    ASSERT_NO_FATAL_FAILURE(Record(GetParam()));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const Track track = TrackOne();
    ASSERT_GT(track.blocks, kSourceSectors);

    uint32_t status = 0;
    // Only the length is filled in; the zero behind it is the mode, and mode 1 is refused by the
    // checks below. The same record serves both scans of this test.
    const mxErrorRateParam param = {sizeof param, 0, 0, 0};
    ASSERT_TRUE(MxDevReadDetermineErrorRate(nullptr, &status, device_, CollectRate, &param)) << status;
    uint32_t measured = 0;
    uint32_t stretches = 0;
    for (const mxErrorRateStatus& rate : g_rates) {
        // Records with a nonzero Gap are not measured stretches and would upset the running sum.
        if (rate.Gap != 0)
            continue;
        ++stretches;
        EXPECT_EQ(rate.Stretches, stretches);
        // The stretches must join without hole or overlap. With full CD stretches of 75 blocks
        // they begin at track.start, then 75 and 150 blocks behind it. Only an upper bound is
        // checked for the length, as the last stretch takes what remains.
        EXPECT_EQ(rate.Start, track.start + measured);
        EXPECT_LE(rate.Length, cd ? 75u : 128u);
        EXPECT_EQ(rate.Counters[0].Value, 0u);
        EXPECT_EQ(rate.Counters[0].Limit, cd ? 220u : 280u);
        EXPECT_EQ(rate.Counters[1].Limit, cd ? 0u : 32u);
        measured += rate.Length;
    }
    EXPECT_EQ(measured, track.blocks);

    // Two unreadable sectors in one stretch, one in another.
    const std::vector<uint32_t> bad = Damage({100, 101, 400});
    ASSERT_EQ(bad.size(), 3u);
    g_rates.clear();
    ASSERT_TRUE(MxDevReadDetermineErrorRate(nullptr, &status, device_, CollectRate, &param)) << status;
    uint32_t total = 0;
    uint32_t maximum = 0;
    for (const mxErrorRateStatus& rate : g_rates) {
        if (rate.Gap != 0)
            continue;
        // The expected count comes from the stretch's real bounds, so the check holds wherever the
        // boundaries fall. If sectors 100 and 101 landed on either side of one, the maximum would
        // be 1 instead of 2 and the total still 3.
        uint32_t expected = 0;
        for (uint32_t a : bad)
            expected += a >= rate.Start && a < rate.Start + rate.Length ? 1 : 0;
        EXPECT_EQ(rate.Counters[0].Value, expected) << rate.Start;
        total += rate.Counters[0].Value;
        maximum = rate.Counters[0].Value > maximum ? rate.Counters[0].Value : maximum;
    }
    EXPECT_EQ(total, 3u);
    ASSERT_FALSE(g_rates.empty());
    // Maximum, minimum and average are running values, so the last record carries those of the
    // whole scan.
    const mxErrorRateStatus& last = g_rates.back();
    EXPECT_EQ(last.Counters[0].Maximum, maximum);
    // The track has more than 600 blocks and a stretch at most 128, which makes at least five
    // stretches. Three bad sectors can touch three of them at most, so one without errors remains.
    EXPECT_EQ(last.Counters[0].Minimum, 0u);
    // This is an integer division: 3 errors over five or more stretches give 0.
    EXPECT_EQ(last.Counters[0].Average, total / last.Stretches);
}

TEST_P(MeasureExports, QualityReportsGoodRunsAndEachUnreadableSector) {
    ASSERT_NO_FATAL_FAILURE(Record(GetParam()));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const Track track = TrackOne();
    uint32_t status = 0;
    const mxQualityParam param = {sizeof param, 0, 0};
    ASSERT_TRUE(MxDevReadCheckQuality(nullptr, &status, device_, CollectRun, &param)) << status;
    // Neighbouring good sectors are joined into one run, so an undamaged track is reported in a
    // single call.
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(g_runs[0].State, MXQUALITY_GOOD);
    EXPECT_EQ(g_runs[0].Track, 1u);
    EXPECT_EQ(g_runs[0].Start, track.start);
    EXPECT_EQ(g_runs[0].Length, track.blocks);

    const std::vector<uint32_t> bad = Damage({100, 101, 400});
    ASSERT_EQ(bad.size(), 3u);
    g_runs.clear();
    ASSERT_TRUE(MxDevReadCheckQuality(nullptr, &status, device_, CollectRun, &param)) << status;
    // The runs tile the track: good runs around each unreadable sector.
    uint32_t at = track.start;
    std::set<uint32_t> unreadable;
    for (const mxQualityStatus& run : g_runs) {
        // Each run must begin where the one before it ended, which rules out holes, overlaps and a
        // wrong order at once.
        EXPECT_EQ(run.Start, at);
        EXPECT_EQ(run.Track, 1u);
        if (run.State == MXQUALITY_UNREADABLE) {
            // Bad sectors are not joined the way good ones are: 100 and 101 follow each other in
            // the source and still give two runs of length 1.
            EXPECT_EQ(run.Length, 1u);
            unreadable.insert(run.Start);
        } else {
            EXPECT_EQ(run.State, MXQUALITY_GOOD);
        }
        at += run.Length;
    }
    EXPECT_EQ(at, track.start + track.blocks);
    EXPECT_EQ(unreadable, std::set<uint32_t>(bad.begin(), bad.end()));
}

INSTANTIATE_TEST_SUITE_P(Media, MeasureExports, ::testing::Values(2u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // GoogleTest requires unique suffixes made of letters, digits and
                             // underscores. Every value other than 2 gets DvdR, so a third medium
                             // needs a name of its own here.
                             return info.param == 2 ? std::string("CdR") : std::string("DvdR");
                         });

// What either scan refuses before it measures anything.
TEST(MeasureChecks, RefusalsBeforeTheScan) {
    ScratchDir scratch;
    const std::string blank = scratch.File("blank.img");
    uint32_t status = 0;
    // Nothing is ever recorded on this image, so it stays blank. Every case runs against it, which
    // also shows that the callback, the record and the begin are checked ahead of the blank disc.
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 20000};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, blank.c_str(), &options);
    ASSERT_NE(device, nullptr) << status;

    const mxErrorRateParam good = {sizeof good, 0, 0, 0};
    const mxErrorRateParam mode1 = {sizeof mode1, 1, 0, 0};
    // Four bytes too few here and four too many in badQuality: a length that differs from the
    // expected one is refused in either direction.
    const mxErrorRateParam shortRecord = {sizeof shortRecord - 4, 0, 0, 0};
    const mxQualityParam quality = {sizeof quality, 0, 0};
    const mxQualityParam badQuality = {sizeof badQuality + 4, 0, 0};
    // A row fills either the rate fields or the run fields and leaves the other group null. The
    // flag begun says whether the call is bracketed by a begin and an end.
    struct Case {
        const char* what;
        bool begun;
        MXERRORRATECBFUNC rate;
        const mxErrorRateParam* rateParam;
        MXQUALITYCBFUNC run;
        const mxQualityParam* qualityParam;
        uint32_t expected;
    } cases[] = {
        {"error rate without a callback", true, nullptr, &good, nullptr, nullptr, MXRC_BAD_POINTER},
        {"error rate mode 1", true, CollectRate, &mode1, nullptr, nullptr, MXRC_BAD_VALUE},
        {"error rate short record", true, CollectRate, &shortRecord, nullptr, nullptr, MXRC_BAD_VALUE},
        {"error rate not begun", false, CollectRate, &good, nullptr, nullptr, MXRC_NOT_ALLOWED},
        {"error rate blank disc", true, CollectRate, &good, nullptr, nullptr, MXRC_BLANK_MEDIUM},
        {"quality without a callback", true, nullptr, nullptr, nullptr, &quality, MXRC_BAD_POINTER},
        {"quality long record", true, nullptr, nullptr, CollectRun, &badQuality, MXRC_BAD_VALUE},
        {"quality not begun", false, nullptr, nullptr, CollectRun, &quality, MXRC_NOT_ALLOWED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.begun) {
            ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device, nullptr)) << status;
        }
        g_rates.clear();
        g_runs.clear();
        // A row belongs to the error-rate scan if either of its rate fields is set. That way the
        // row without a callback still goes there because of its record, and the row with both
        // fields null goes to the quality scan.
        const MXBOOL ok = c.rateParam != nullptr || c.rate != nullptr
                              ? MxDevReadDetermineErrorRate(nullptr, &status, device, c.rate, c.rateParam)
                              : MxDevReadCheckQuality(nullptr, &status, device, c.run, c.qualityParam);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, c.expected);
        // A refusal must come before the first callback.
        EXPECT_TRUE(g_rates.empty() && g_runs.empty());
        if (c.begun) {
            // Ends what this row began, so that a later row marked as not begun really meets a
            // device with no reading open.
            ASSERT_TRUE(MxDevEndReadTracks(nullptr, &status, device)) << status;
        }
    }
    // More ends than begins leave the nesting at 0.
    EXPECT_TRUE(MxDevEndReadTracks(nullptr, &status, device));
    EXPECT_EQ(reinterpret_cast<MxDevHandle*>(device)->readNesting, 0u);
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}

TEST(MeasureChecks, ACallbackThatStopsEndsTheScanCancelled) {
    ScratchDir scratch;
    const std::string image = scratch.File("cd.img");
    // A disc with one small track, recorded through the first test's route.
    std::string data(200 * 2048, 'x');
    const std::string source = scratch.File("x.bin");
    ASSERT_TRUE(WriteWholeFile(source, data));
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_DATA;
    options.Group.Data.FileSystems = MXFS_ISO9660;
    options.Group.Data.VolumeSetSize = 1;
    options.Group.Data.VolumeSetSequence = 1;
    strcpy(options.Group.Data.VolumeId, "STOP");
    uint32_t status = 0;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    mxAddObject add;
    memset(&add, 0, sizeof add);
    add.StructLength = sizeof add;
    const std::string marked = "\xEF\xBB\xBF" + source;
    add.Source = marked.c_str();
    ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &add)) << status;
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, 20000};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    ASSERT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC)) << status;
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume));
    // Here the scans run on the handle that did the recording, without closing and reopening the
    // image.
    ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device, nullptr)) << status;

    // With 1 the first call already asks to stop. One collected record together with
    // MXRC_CANCELLED then shows that the scan neither went on nor reported success.
    g_stopAfter = 1;
    g_rates.clear();
    const mxErrorRateParam rate = {sizeof rate, 0, 0, 0};
    EXPECT_FALSE(MxDevReadDetermineErrorRate(nullptr, &status, device, CollectRate, &rate));
    EXPECT_EQ(status, MXRC_CANCELLED);
    EXPECT_EQ(g_rates.size(), 1u);
    g_runs.clear();
    const mxQualityParam quality = {sizeof quality, 0, 0};
    EXPECT_FALSE(MxDevReadCheckQuality(nullptr, &status, device, CollectRun, &quality));
    EXPECT_EQ(status, MXRC_CANCELLED);
    // An undamaged track may give just one run anyway, so for this scan it is the status above
    // that proves the cancellation.
    EXPECT_EQ(g_runs.size(), 1u);
    // The setting is global and would otherwise stop the scans of a test that runs later.
    g_stopAfter = 0;
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}

}  // namespace
