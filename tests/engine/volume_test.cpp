/*
 * Tests how a volume derives its identifiers and recording options, finds zones by address,
 * matches zones with tracks, and reports space and time. The identifier, option and address tests
 * work on a bare TestVolume. The layout and space tests add data objects to the zones of a
 * recorder, mount it and call Layout; the results are then read from the zones, the session, the
 * layer words and the space record. Hooks set in onPlace run during the layout, so they can see
 * the pass number, change a size or request a layer end while it is in progress.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/cs.h"
#include "engine/separator.h"
#include "recording_fixtures.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t kSector = 2048;

// Keeps the low byte of each character and stops at the terminating zero, so the text must be
// terminated and the result is faithful for ASCII only. Narrowing lets the tests compare with
// plain string literals.
std::string Narrow(const char16_t* text) {
    std::string result;
    for (; *text != 0; ++text)
        result += static_cast<char>(*text);
    return result;
}

// Fields not set here stay zero. A failed conversion is reported with EXPECT because ASSERT cannot
// be used in a function that returns a value.
uint64_t FileTimeOf(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                    uint16_t second) {
    CsSystemTime st = {};
    st.year = year;
    st.month = month;
    st.day = day;
    st.hour = hour;
    st.minute = minute;
    st.second = second;
    uint64_t time = 0;
    EXPECT_TRUE(CsSystemTimeToFileTime(&st, &time));
    return time;
}

// The time record of the volume-times attribute: the creation time at byte 4.
struct TimeRecord {
    uint8_t bytes[36] = {};
    // The time fills bytes 4 to 11 and the remaining bytes stay zero. It is copied with memcpy
    // because a byte array does not guarantee the alignment of a uint64_t.
    explicit TimeRecord(uint64_t time) { memcpy(bytes + 4, &time, sizeof time); }
};

TEST(VolumeIdentifiers, DateAndUniqueTextsOfTheCreationTime) {
    TestVolume volume;
    EXPECT_NE(volume.creationTime, 0u);
    // A date such as 2009/03/15 10:20 has 16 characters. The unique text has the same length for
    // another reason: it is made of two halves of eight hexadecimal digits.
    EXPECT_EQ(Narrow(volume.dateText).size(), 16u);
    EXPECT_EQ(Narrow(volume.uniqueText).size(), 16u);

    const uint64_t time = FileTimeOf(2009, 3, 15, 10, 20, 30);
    const TimeRecord record(time);
    volume.SetCreationTime(record.bytes);
    EXPECT_EQ(volume.creationTime, time);
    EXPECT_EQ(volume.identifierTime, time);
    EXPECT_EQ(Narrow(volume.dateText), "2009/03/15 10:20");
    const std::string unique = Narrow(volume.uniqueText);
    // The first half is the time packed as DOS date and time words: (2009 - 1980) << 9 | 3 << 5 |
    // 15 gives 3A6F, and 10 << 11 | 20 << 5 | 30 / 2 gives 528F.
    EXPECT_EQ(unique.substr(0, 8), "3A6F528F");
    EXPECT_EQ(unique.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The second half holds every bit of the complement of address XOR date-time word.
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&volume));
    const uint32_t second = static_cast<uint32_t>(std::stoul(unique.substr(8), nullptr, 16));
    const uint32_t mask = ~(address ^ 0x3A6F528Fu);
    // Bits outside the mask may be set as well, so the test asks for the mask bits alone and does
    // not compare for equality.
    EXPECT_EQ(second & mask, mask);

    // A record without a time keeps the creation time.
    const TimeRecord empty(0);
    volume.SetCreationTime(empty.bytes);
    EXPECT_EQ(volume.creationTime, time);
    volume.SetCreationTime(nullptr);
    EXPECT_EQ(Narrow(volume.dateText), "2009/03/15 10:20");

    // A time that is no date: tick count and address, the date text a copy.
    const TimeRecord bad(~uint64_t{0});
    // The second half is now the plain address, without the XOR and complement used for a valid
    // time. The first half is not compared because a tick count differs from run to run.
    volume.SetCreationTime(bad.bytes);
    EXPECT_EQ(Narrow(volume.dateText), Narrow(volume.uniqueText));
    // Eight digits and the terminating zero; %08X pads a small address with zeros so that it still
    // fills the whole half.
    char addressDigits[9];
    snprintf(addressDigits, sizeof addressDigits, "%08X", address);
    EXPECT_EQ(Narrow(volume.uniqueText).substr(8), addressDigits);
}

TEST(VolumeOptions, RecordingOptions) {
    TestVolume volume;
    // This copy is taken before any change. It is the reference for the reset by a null pointer
    // and the base for the last options set below.
    const FsRecOptions defaults = volume.recOptions;
    EXPECT_EQ(defaults.length, 24u);
    EXPECT_EQ(defaults.mode, 0u);
    EXPECT_EQ(defaults.words[0] + defaults.words[1] + defaults.words[2], 3u);

    FsRecOptions options = {24, 2, {5, 6}, {0, 0}, {0, 7, 0}};
    ASSERT_EQ(volume.SetRecOptions(&options), kSuccess);
    EXPECT_EQ(volume.recOptions.mode, 2u);
    EXPECT_EQ(volume.recOptions.bytes[1], 6u);
    EXPECT_EQ(volume.recOptions.words[1], 7u);
    options.mode = 3;
    // A refused call leaves the stored options as they were, so the mode is still the 2 of the
    // call before.
    EXPECT_EQ(volume.SetRecOptions(&options), kBadParameter);
    EXPECT_EQ(volume.recOptions.mode, 2u);
    ASSERT_EQ(volume.SetRecOptions(nullptr), kSuccess);
    EXPECT_EQ(memcmp(&volume.recOptions, &defaults, sizeof defaults), 0);

    // The third word chooses how source files are opened.
    FsVolumeZone* zone = new FsVolumeZone(1, 2048, 2048, 2048, true);
    EXPECT_EQ(volume.AttachZone(zone, nullptr), kSuccess);
    TestData data;
    // The data reach the volume's options through their zone, so both links must exist before the
    // open mode is asked for.
    ASSERT_EQ(zone->AddData(&data), kSuccess);
    EXPECT_EQ(data.GetFileOpenMode(), 0x30C0u);
    // Starting from the defaults also removes the mode 3 still held in options, which would make
    // the next call fail.
    options = defaults;
    options.words[2] = 0;
    ASSERT_EQ(volume.SetRecOptions(&options), kSuccess);
    // The data were added before the options changed, so the open mode follows the current options
    // and is not fixed when data are added.
    EXPECT_EQ(data.GetFileOpenMode(), 0x30C4u);
}

TEST(VolumeZones, ExistingTracksAndAddresses) {
    TestVolume volume;
    DevTrackEntry entry = {};
    entry.track = 3;
    entry.blockMode = 3;
    entry.start = 1000;
    entry.length = 500;
    FsVolumeZone* zone = nullptr;
    // The zone is built from the track entry: block mode 3 becomes zone mode 6 with sectors of
    // 2336 bytes, and the flags mark it as placed, protected and recorded.
    ASSERT_EQ(volume.GetCompatibleZone(&entry, &zone), kSuccess);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->Mode(), 6u);
    EXPECT_EQ(zone->SectorSize(), 2336u);
    EXPECT_EQ(zone->TrackNumber(), 3u);
    EXPECT_EQ(zone->Flags(), uint32_t{ZONE_OWNED | ZONE_PLACED | ZONE_PROTECTED | ZONE_RECORDED});
    ASSERT_EQ(volume.AttachZone(zone, nullptr), kSuccess);

    FsVolumeZone* loose = new FsVolumeZone(1, 2048, 2048, 2048, true);
    // Address 50 falls inside these 100 sectors, so the lookup below shows that a start and a
    // length alone do not make a zone findable.
    loose->SetStart(0);
    loose->SetLength(100);
    ASSERT_EQ(volume.AttachZone(loose, nullptr), kSuccess);
    EXPECT_EQ(volume.FindZoneByAddress(1000), zone);
    // The range is half open: 1000 + 500 = 1500, so 1499 is the last address that belongs to the
    // zone.
    EXPECT_EQ(volume.FindZoneByAddress(1499), zone);
    EXPECT_EQ(volume.FindZoneByAddress(1500), nullptr);
    EXPECT_EQ(volume.FindZoneByAddress(50), nullptr);   // not placed

    // The variable still points to the attached zone, so the null found afterwards shows that a
    // failing call clears its output.
    entry.blockMode = 7;
    MessageCapture capture;
    EXPECT_EQ(volume.GetCompatibleZone(&entry, &zone), kInternalError);
    EXPECT_EQ(zone, nullptr);
    EXPECT_TRUE(capture.Contains(1005, "Illegal mode in FsVolumeZone::AdoptZoneMode()"));
}

// ---- the session layout -------------------------------------------------------------

TEST(VolumeLayout, ZonesAreMatchedWithTheTracks) {
    DeviceRecorder recorder(11, 2);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData first(10 * kSector), second(20 * kSector);
    ASSERT_EQ(recorder.zones[0]->AddData(&first), kSuccess);
    ASSERT_EQ(recorder.zones[1]->AddData(&second), kSuccess);
    ASSERT_EQ(recorder.Layout(true), kSuccess);
    EXPECT_EQ(recorder.zones[0]->TrackNumber(), 1u);
    EXPECT_EQ(recorder.zones[1]->TrackNumber(), 2u);
    // The first zone takes sectors 0 to 9, so the second begins at 10.
    EXPECT_EQ(recorder.zones[1]->Start(), 10u);
    EXPECT_EQ(recorder.session.tracks[1].length, 20u);
    // A successful layout for recording leaves the medium locked.
    EXPECT_EQ(recorder.media.IsLockedForRecording(), 1u);
    EXPECT_EQ(recorder.volume.medium, nullptr);
    EXPECT_EQ(recorder.volume.updatePass, 0u);
    // On a one-layer medium every layer end is the capacity.
    const uint32_t capacity = recorder.media.GetWritableCapacity(nullptr);
    EXPECT_EQ(recorder.volume.layer[LAYER_COUNT], 1u);
    EXPECT_EQ(recorder.volume.layer[LAYER_REQUESTED_END], capacity);
    EXPECT_EQ(recorder.volume.layer[LAYER_COMPUTED_END], capacity);

    MessageCapture capture;
    // The layout before left the medium locked. Clearing the flag makes the next layout take the
    // lock itself, and clearing the calls makes the unlock count cover that layout alone.
    recorder.device.ClearCalls();
    recorder.media.device->lockedForRecording = 0;
    EXPECT_EQ(recorder.Layout(true, 1), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal track number in FsVolume::Update()"));
    // The lock the layout took is given back.
    EXPECT_EQ(recorder.device.CountOf("UnlockFromRecording"), 1u);
    EXPECT_EQ(recorder.media.IsLockedForRecording(), 0u);

    EXPECT_EQ(recorder.volume.Update(nullptr, nullptr, &recorder.session, false, nullptr), kNotMounted);
}

TEST(VolumeLayout, ExistingTracksArePassedOverOnlyAtTheStart) {
    DeviceRecorder recorder(11, 0);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    DevTrackEntry entry = {1, 1, 0, 2, 1, {}, 0, 300};
    FsVolumeZone* existing = nullptr;
    ASSERT_EQ(recorder.volume.GetCompatibleZone(&entry, &existing), kSuccess);
    EXPECT_EQ(recorder.volume.AttachZone(existing, nullptr), kSuccess);
    FsVolumeZone* fresh = new FsVolumeZone(1, 2048, 2048, 2048, true);
    EXPECT_EQ(recorder.volume.AttachZone(fresh, nullptr), kSuccess);
    // The recorder was created without zones of its own, so its list is set to the one zone that
    // is to be recorded.
    recorder.zones = {fresh};
    TestData data(kSector);
    ASSERT_EQ(fresh->AddData(&data), kSuccess);
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    EXPECT_EQ(fresh->TrackNumber(), 1u);   // the first entry of the new session
    EXPECT_EQ(existing->TrackNumber(), 1u);
    EXPECT_EQ(existing->Start(), 0u);
    // The sectors of the existing track are not counted, since they are already on the medium.
    EXPECT_EQ(recorder.space.sectorsToWrite, fresh->Length());

    // Behind a new zone an existing one cannot be recorded.
    recorder.volume.DetachZone(existing);
    EXPECT_EQ(recorder.volume.AttachZone(existing, nullptr), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(recorder.Layout(false, 2), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Protected zone in FsVolume::Update()"));
}

TEST(VolumeLayout, APlacedZoneKeepsItsStart) {
    DeviceRecorder recorder(11, 2);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData first(10 * kSector), second(kSector);
    ASSERT_EQ(recorder.zones[0]->AddData(&first), kSuccess);
    ASSERT_EQ(recorder.zones[1]->AddData(&second), kSuccess);
    // The first zone occupies sectors 0 to 9, so a placed start of 5 would overlap it. Sector 10
    // is the lowest start that fits.
    recorder.zones[1]->SetStart(5);
    recorder.zones[1]->SetFlags(ZONE_PLACED);
    EXPECT_EQ(recorder.Layout(false), kDoesNotFit);
    recorder.zones[1]->SetStart(10);
    EXPECT_EQ(recorder.Layout(false), kSuccess);
}

TEST(VolumeLayout, AnotherPassLaysOutTheZoneAndAllBehindIt) {
    DeviceRecorder recorder(11, 3);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    std::vector<std::vector<uint32_t>> passes(3);
    // The zones keep the address of each data object, so the objects are held by pointer and stay
    // where they are when the vector grows.
    std::vector<std::unique_ptr<TestData>> data;
    for (uint32_t i = 0; i < 3; ++i) {
        data.push_back(std::make_unique<TestData>(kSector * (i + 1)));
        data.back()->onPlace = [&passes, i](TestData& self) {
            passes[i].push_back(self.GetUpdatePass());
            // The check for pass 1 ends the repetition: without it the object would ask for
            // another pass each time it is placed.
            if (i == 1 && self.GetUpdatePass() == 1) {
                self.SetFlags(ZD_AGAIN);
                self.SetSize(5 * kSector);   // grows in the first pass, asks for another
            }
            return ResultCode{0};
        };
        ASSERT_EQ(recorder.zones[i]->AddData(data.back().get()), kSuccess);
    }
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    // The zone in front of the one that asked is not laid out again, since nothing before the
    // growing data can move.
    EXPECT_EQ(passes[0], (std::vector<uint32_t>{1}));
    EXPECT_EQ(passes[1], (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(passes[2], (std::vector<uint32_t>{1, 2}));
    // One sector of the first zone plus the five of the grown second zone, not the two it had at
    // the start of pass 1.
    EXPECT_EQ(recorder.zones[2]->Start(), 1u + 5u);
}

TEST(VolumeLayout, TwoLayerMediaGetTheirLayerBoundary) {
    // DVD+R DL: layer 0 may end anywhere from 0x40000 to half the capacity.
    IsoRecorder recorder;
    TestData data(100 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    ScratchDir dir;
    ASSERT_EQ(recorder.Mount(dir.File("dl.iso"), API_DVD_PLUS_R_DL), kSuccess);
    uint32_t seen = 0;
    data.onPlace = [&seen](TestData& self) {
        // The request is made from inside the layout, through the zone. Its result goes into seen,
        // because the hook must return 0 for the layout to go on.
        seen = self.Zone()->SetLayerEndAddress(nullptr, 0xFFFFFFFFu);
        return ResultCode{0};
    };
    ASSERT_EQ(recorder.Layout(true), kSuccess);
    EXPECT_EQ(seen, 0u);
    // This points into the volume and is no copy, so the checks after Write read the updated
    // words.
    const uint32_t* layer = recorder.volume.layer;
    EXPECT_EQ(layer[LAYER_COUNT], 2u);
    EXPECT_EQ(layer[LAYER_LOWEST_END], 0x40000u);
    EXPECT_EQ(layer[LAYER_HIGHEST_END], 4173824u / 2);
    EXPECT_EQ(layer[LAYER_COMPUTED_END], 0x40000u);   // half of a small session, raised to the lowest
    EXPECT_EQ(layer[LAYER_REQUESTED_END], 0xFFFFFFFFu);
    // The record sequence settles the boundary.
    ASSERT_EQ(recorder.volume.Write(nullptr, &recorder.image, nullptr), kSuccess);
    // The loop relies on the words from the lowest to the requested end being numbered
    // consecutively.
    for (uint32_t word = LAYER_LOWEST_END; word <= LAYER_REQUESTED_END; ++word)
        EXPECT_EQ(layer[word], 0x40000u);

    // A layer end beyond the highest allowed one is refused.
    IsoRecorder other;
    TestData more(kSector);
    ASSERT_EQ(other.zone->AddData(&more), kSuccess);
    ASSERT_EQ(other.Mount(dir.File("dl2.iso"), API_DVD_PLUS_R_DL), kSuccess);
    more.onPlace = [&seen](TestData& self) {
        // This address is the full capacity, twice the highest layer end of 4173824 / 2 = 2086912.
        // The layout still succeeds because the hook returns 0 and keeps the refusal in seen.
        seen = self.Zone()->SetLayerEndAddress(nullptr, 4173824u);
        return ResultCode{0};
    };
    MessageCapture capture;
    ASSERT_EQ(other.Layout(true), kSuccess);
    EXPECT_EQ(seen, 5u);
    EXPECT_TRUE(capture.Contains(1005, "Illegal address in FsVolume::SetLayerEndAddress()"));
}

// ---- space and time --------------------------------------------------------------------

TEST(VolumeSpace, FreeSpaceAndRecordingTime) {
    // A header, two files (one fixed behind a hole) and a trailing structure at 100 sectors.
    const struct {
        uint32_t api;
        uint32_t zoneSectors;
        uint32_t free;      // in the zone
        uint32_t seconds;
    } cases[] = {
        {API_DVD_R, 105, 40, 1},     // only the space behind the last file counts
        {API_DVD_RAM, 112, 60, 1},   // the hole between the files counts too
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        IsoRecorder recorder;
        TestData header(10 * kSector, 10), file(20 * kSector), fixed(10 * kSector), trailer(5 * kSector, 0xF0000000u);
        fixed.SetFlags(ZD_FIXED);
        fixed.SetOffset(50 * kSector);
        trailer.SetFlags(ZD_FIXED);
        trailer.SetOffset(100 * kSector);
        for (TestData* data : {&header, &file, &fixed, &trailer})
            ASSERT_EQ(recorder.zone->AddData(data), kSuccess);
        ASSERT_EQ(recorder.Mount(dir.File("space.iso"), c.api), kSuccess);
        ASSERT_EQ(recorder.Layout(false), kSuccess);
        const uint32_t capacity = recorder.image.GetWritableCapacity(nullptr);
        EXPECT_EQ(recorder.zone->Length(), c.zoneSectors);
        EXPECT_EQ(recorder.space.capacity, capacity);
        EXPECT_EQ(recorder.space.endAddress, c.zoneSectors);
        EXPECT_EQ(recorder.space.sectorsToWrite, c.zoneSectors);
        // Free space is the sum of the free sectors inside the zone and those between its end and
        // the capacity.
        EXPECT_EQ(recorder.space.freeSectors, c.free + capacity - c.zoneSectors);
        EXPECT_EQ(recorder.space.recordingTime, c.seconds);
    }

    // Only what was asked for is filled.
    IsoRecorder recorder;
    TestData data(kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    ASSERT_EQ(recorder.Mount(dir.File("space.iso")), kSuccess);
    recorder.space = {};
    // A stale value shows that the layout resets a field it does not compute; the capacity is
    // filled even so.
    recorder.space.freeSectors = 99;
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    EXPECT_EQ(recorder.space.capacity, 2298496u);
    EXPECT_EQ(recorder.space.freeSectors, 0u);
    EXPECT_EQ(recorder.space.endAddress, 0u);
}

TEST(VolumeSpace, RecordingTimeFromTheSpeedList) {
    DeviceRecorder recorder(11);
    ASSERT_EQ(recorder.Mount(), kSuccess);
    TestData data(1000 * kSector);
    ASSERT_EQ(recorder.zone->AddData(&data), kSuccess);
    // The second argument selects the entry in the list, so index 1 stands for 700. The time is
    // rounded up: 2048 / 700 is 2.9 and gives 3 seconds.
    recorder.device.SetSpeeds({1385, 700}, 1);
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    // 1000 sectors of 2048 bytes at 700 KB/s; no lead-in or lead-out in this block.
    EXPECT_EQ(recorder.space.recordingTime, (2048000u / 1000 + 699) / 700);
    // With an index that selects no entry there is no speed to divide by, and the time is reported
    // as 0.
    recorder.device.SetSpeeds({1385}, 0xFFFFFFFFu);
    ASSERT_EQ(recorder.Layout(false), kSuccess);
    EXPECT_EQ(recorder.space.recordingTime, 0u);
}

}  // namespace
