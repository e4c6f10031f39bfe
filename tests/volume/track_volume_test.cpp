// Track volumes: where added tracks go, which data modes each type takes, and
// what a copy object checks of its track parameters and source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/audio_decoder.h"
#include "engine/zone_copy.h"
#include "support/message_capture.h"
#include "volume/volume_fixture.h"

namespace {

// Drives AddTrack on volumes of type 13 or 15, then the copy object behind a track on its own.
// SetUp writes one data image and one audio file; Data and Audio build parameter records that fit
// them exactly, and the tests alter single fields to reach single checks. A firstSector value
// doubles as a track's marker, which TrackOrder reads back out of the volume's zones. Cases start
// from a volume made anew, as numbering and the zone list depend on what was added before.
class TrackVolumeTest : public VolumeTest {
protected:
    void SetUp() override {
        // 20 sectors of 2048 bytes, numbered in their first byte.
        std::string data(20 * 2048, '\0');
        for (int s = 0; s < 20; ++s)
            data[size_t(s) * 2048] = static_cast<char>(s);
        image = Host("data.img");
        ASSERT_TRUE(WriteWholeFile(image, data));
        // 1,000 sample frames behind a 44-byte header.
        audio = Host("samples.raw");
        // The file is 4,044 bytes: 44 to skip and 4,000 of samples, which at 4 bytes a sample
        // frame make exactly 1,000 frames. The audio cases depend on that exact fit.
        ASSERT_TRUE(WriteWholeFile(audio, std::string(44 + 4000, '\x22')));
    }

    // Track parameters of a data track of the image, as the evaluation gives them.
    static TrackParam Data(uint32_t mode = 2) {
        // The empty braces zero every field, so firstSector, dataOffset and trailing stay 0 unless
        // a test sets them.
        TrackParam p = {};
        p.structLength = kTrackParamSize;
        p.valid = 1;
        p.dataMode = mode;
        // Taken from the mode, so that a record for mode 5 carries that mode's sector size without
        // the test naming it.
        p.sectorSize = ZoneModeOfTrack(mode, 0).sectorSize;
        p.preGap = 150;
        // Leaves the length to the source. A test that puts 19 here instead contradicts the 20
        // sectors the image holds.
        p.trackLength = kAllOfSource;
        p.dataSectors = kAllOfSource;
        return p;
    }
    static TrackParam Audio() {
        TrackParam p = {};
        p.structLength = kTrackParamSize;
        p.valid = 1;
        p.dataMode = 1;
        // Skips the 44 bytes that SetUp puts before the samples.
        p.dataOffset = 44;
        p.sectorSize = 2352;
        p.preGap = 150;
        p.trackLength = kAllOfSource;
        p.channelOrder = 1;
        // All the frames the file holds; with 1,001 the record asks for 4 bytes more than there
        // are.
        p.frames[2] = 1000;
        return p;
    }

    // The first byte of each track's source, in the volume's order of tracks.
    std::vector<uint32_t> TrackOrder() const {
        std::vector<uint32_t> order;
        for (FsVolumeZone* zone = volume->GetFirstZone(); zone != nullptr; zone = volume->NextZone(zone))
            order.push_back(static_cast<const FsVolumeZoneCopy*>(zone->FirstData())->Param().firstSector);
        return order;
    }

    std::string image;
    std::string audio;
};

}  // namespace

// Numbers place tracks among those added; the first number fixes the first track.
TEST_F(TrackVolumeTest, TrackNumbersPlaceTheTracks) {
    struct Step {
        // 0 appends behind the last track; another number asks for that place.
        uint32_t number;
        uint32_t marker;   // the first source sector, to know the track again
        ResultCode result;
        // Empty where no message is checked.
        const char* message;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<uint32_t> order;
    };
    // In the insertion case the third step asks for number 1 again, so marker 3 goes first and the
    // others move up, giving 3, 1, 2. In the last case the first track is already number 99, so an
    // appended one would be 100 although the volume holds a single track.
    const Case cases[] = {
        {"appended", {{0, 1, kSuccess, ""}, {0, 2, kSuccess, ""}, {0, 3, kSuccess, ""}}, {1, 2, 3}},
        {"numbered from 5", {{5, 1, kSuccess, ""}, {6, 2, kSuccess, ""}, {7, 3, kSuccess, ""}}, {1, 2, 3}},
        {"inserted at a number", {{1, 1, kSuccess, ""}, {2, 2, kSuccess, ""}, {1, 3, kSuccess, ""}}, {3, 1, 2}},
        {"a gap in the numbers",
         {{1, 1, kSuccess, ""}, {3, 2, kBadParameter, "Tracks must be numbered contiguously"}},
         {1}},
        {"below the first number",
         {{5, 1, kSuccess, ""}, {4, 2, kBadParameter, "Tracks must be numbered contiguously"}},
         {1}},
        {"above 99", {{100, 1, kBadParameter, "Illegal track number specified, allowed is 0-99"}}, {}},
        {"the 99th track is the last", {{99, 1, kSuccess, ""}, {0, 2, kBadParameter, "Maximum number of tracks exceeds 99"}},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(13);
        for (const Step& step : c.steps) {
            // AddTrack gets a pointer it may write through, so each step starts from a new record.
            TrackParam p = Data();
            p.firstSector = step.marker;
            // One capture for each step, so that a message from an earlier step cannot satisfy a
            // later check.
            MessageCapture capture;
            EXPECT_EQ(volume->AddTrack(nullptr, step.number, image.c_str(), &p), step.result) << step.number;
            if (step.message[0] != 0) {
                EXPECT_TRUE(capture.Contains(1025, step.message)) << step.number;
            }
        }
        // Compared after the refused steps too: they must leave the tracks added before them as
        // they were.
        EXPECT_EQ(TrackOrder(), c.order);
    }
}

// Each track type takes its own data modes; the copy object refuses records
// it cannot serve, with the reason.
TEST_F(TrackVolumeTest, TrackParametersAreChecked) {
    struct Case {
        const char* name;
        uint32_t type;
        TrackParam param;
        // Chooses the file to add, since a record only makes sense with the source it was built
        // for.
        bool audioSource;
        ResultCode result;
        const char* message;
    };
    TrackParam mode5 = Data(5);
    TrackParam mode1 = Audio();
    TrackParam badMode = Data();
    badMode.dataMode = 9;
    TrackParam badSize = Data();
    badSize.sectorSize = 2050;
    // 1,001 frames need 4,004 bytes, but only 4,000 follow the offset of 44.
    TrackParam tooMany = Audio();
    tooMany.frames[2] = 1001;
    // The source gives 20 data sectors, one more than this track has room for.
    TrackParam tooShort = Data();
    tooShort.trackLength = 19;
    // The same 19 sectors with trailing set are accepted, so the pair shows that this field alone
    // decides.
    TrackParam trailing = Data();
    trailing.trackLength = 19;
    trailing.trailing = 1;
    // Not in the table, because its result depends on whether a decoder is installed; it is used
    // after the loop.
    TrackParam decoded = Audio();
    decoded.sourceKind = kSourceKindDecoded;
    decoded.dataOffset = 0;
    // The image has sectors 0 to 19, so 20 is the first start that lies outside it.
    TrackParam offset = Data();
    offset.firstSector = 20;
    const Case cases[] = {
        {"a data track on 13", 13, Data(), false, kSuccess, ""},
        {"an audio track on 13", 13, mode1, true, kSuccess, ""},
        {"512-byte blocks on 13", 13, mode5, false, kBadParameter, "Illegal track mode for this type of volume"},
        {"audio on 15", 15, mode1, true, kBadParameter, "Illegal track mode for this type of volume"},
        {"512-byte blocks on 15", 15, Data(5), false, kSuccess, ""},
        {"data mode 9", 13, badMode, false, kBadParameter, "Illegal data mode in track parameters"},
        {"a sector size of 2050", 13, badSize, false, kBadParameter, "Illegal sector size (or mode) in track parameters"},
        {"more samples than the file holds", 13, tooMany, true, kBadParameter,
         "Illegal transfer length specified in track parameters"},
        {"a track shorter than its data", 13, tooShort, false, kBadParameter,
         "Illegal track length specified in track parameters"},
        {"trailing sectors make up the difference", 13, trailing, false, kSuccess, ""},
        {"a start behind the end", 13, offset, false, kBadParameter,
         "Illegal transfer offset specified in track parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.type);
        MessageCapture capture;
        TrackParam p = c.param;
        EXPECT_EQ(volume->AddTrack(nullptr, 0, (c.audioSource ? audio : image).c_str(), &p), c.result);
        if (c.message[0] != 0) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        // A refused track must not leave an empty zone behind in the volume.
        EXPECT_EQ(volume->GetFirstZone() != nullptr, c.result == kSuccess);
    }
    // Without the decoder module a decoded source cannot be served.
    if (AudioDecoder::OpenSession() == nullptr) {
        // Reached only where no decoder session opens. On a machine with a decoder this part
        // checks nothing.
        Make(13);
        MessageCapture capture;
        TrackParam p = decoded;
        EXPECT_EQ(volume->AddTrack(nullptr, 0, audio.c_str(), &p), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "Required audio decoder not present"));
    }
}

// The copy object's zone and how it converts each source sector format.
TEST_F(TrackVolumeTest, SourceSectorsAreConvertedAsTheModeNeeds) {
    struct Case {
        uint32_t mode;
        uint32_t sourceSize;
        uint8_t zoneMode;
        uint32_t zoneSize;
        // True where source and zone sector sizes differ, as in 2352 to 2048, and false where the
        // bytes pass unchanged.
        bool converts;
    };
    const Case cases[] = {
        {2, 2048, 1, 2048, false}, {2, 2352, 1, 2048, true}, {2, 2336, 1, 2048, true},
        {3, 2048, 6, 2336, true},  {3, 2336, 6, 2336, false}, {3, 2352, 6, 2336, true},
        {4, 2048, 34, 2048, false}, {5, 512, 32, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " from " + std::to_string(c.sourceSize));
        std::string data(size_t{c.sourceSize} * 4, '\x33');
        // Named by sector size alone, so modes that share a size write the same file again with
        // the same bytes.
        const std::string path = Host("sectors-" + std::to_string(c.sourceSize) + ".img");
        ASSERT_TRUE(WriteWholeFile(path, data));
        TrackParam p = Data(c.mode);
        p.sectorSize = c.sourceSize;
        FsVolumeZoneImage copy;
        ASSERT_EQ(copy.SetSource(nullptr, path.c_str(), &p), kSuccess);
        // The zone begins with mode 255 and 2048-byte sectors. SetZoneMode has to replace both
        // before the data is added, which the mode 3 cases show with 2336.
        FsVolumeZone zone(255, 2048, 2048, 2048, false);
        ASSERT_EQ(copy.SetZoneMode(&zone), kSuccess);
        ASSERT_EQ(zone.AddData(&copy), kSuccess);
        EXPECT_EQ(zone.Mode(), c.zoneMode);
        EXPECT_EQ(zone.SectorSize(), c.zoneSize);
        EXPECT_EQ(copy.Converts(), c.converts);
        // Counted in source bytes, while the record length below counts zone bytes. For mode 2
        // from 2352 that is 9,408 bytes read and 8,192 recorded; for mode 3 from 2048 it is 8,192
        // read and 9,344 recorded.
        EXPECT_EQ(copy.TransferLength(), uint64_t{c.sourceSize} * 4);
        ASSERT_EQ(copy.Command(nullptr, ZONE_DATA_PLACE), kSuccess);
        EXPECT_EQ(copy.GetRecLength(), uint64_t{c.zoneSize} * 4);
        // Both objects live on the stack, so the copy is detached while the zone still exists.
        copy.Detach();
    }
}
