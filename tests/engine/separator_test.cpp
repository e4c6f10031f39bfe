/*
 * These tests put data objects, separators and gaps into zones and compare the resulting order,
 * offsets and device blocks with values worked out by hand. Adding an object fixes its place in
 * the zone's list by priority, Update then gives it an offset, and Write sends it to the device,
 * so the tests call them in that order. The later tests add a meta zone: metadata objects move
 * from the parent into it, and their bytes reach the device through objects of the parent that
 * write sections of it. Refused calls are checked by both the result code and the captured
 * message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/separator.h"
#include "engine_fixtures.h"
#include "support/message_capture.h"

namespace {

constexpr uint64_t kSector = 2048;

// An empty slot is reported as 0, so the result has one entry for each cache slot and also shows
// where the free slots are.
std::vector<uint32_t> CachedPriorities(const FsVolumeZone& zone) {
    std::vector<uint32_t> priorities;
    for (uint32_t slot = 0; slot < kSeparatorCacheSize; ++slot) {
        const FsVolumeZoneData* separator = zone.CachedSeparator(slot);
        priorities.push_back(separator != nullptr ? separator->Priority() : 0);
    }
    return priorities;
}

// Walks the zone's own list, separators and data alike, so it shows the real order independently
// of the separator cache.
std::vector<uint32_t> ZonePriorities(const FsVolumeZone& zone) {
    std::vector<uint32_t> priorities;
    for (const FsVolumeZoneData* data = zone.FirstData(); data != nullptr; data = zone.NextData(data))
        priorities.push_back(data->Priority());
    return priorities;
}

TEST(SeparatorCache, FourSeparatorsInAscendingPriority) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData data(kSector, 120);
    ASSERT_EQ(zone.AddData(&data), kSuccess);
    // The priorities are given out of order, so an ascending result can't come from the order of
    // the calls. The data object at 120 must end up between 100 and 150.
    for (const uint32_t priority : {200u, 100u, 300u, 150u})
        ASSERT_EQ(AddZoneSeparator(&zone, priority), kSuccess);
    EXPECT_EQ(CachedPriorities(zone), (std::vector<uint32_t>{100, 150, 200, 300}));
    EXPECT_EQ(ZonePriorities(zone), (std::vector<uint32_t>{100, 120, 150, 200, 300}));

    // A fifth priority, one already cached, one above all: nothing is made.
    for (const uint32_t priority : {250u, 150u, 400u, 50u})
        EXPECT_EQ(AddZoneSeparator(&zone, priority), kSuccess);
    // The calls above return success although they make nothing, so only the count (one data
    // object and four separators) and the unchanged cache show it.
    EXPECT_EQ(zone.DataCount(), 5u);
    EXPECT_EQ(CachedPriorities(zone), (std::vector<uint32_t>{100, 150, 200, 300}));

    DeleteZoneSeparator(&zone, 150);
    // The slots behind a deleted separator move up: 200 and 300 close the hole, and the free slot
    // is the last one.
    EXPECT_EQ(CachedPriorities(zone), (std::vector<uint32_t>{100, 200, 300, 0}));
    EXPECT_EQ(ZonePriorities(zone), (std::vector<uint32_t>{100, 120, 200, 300}));
    // With a slot free, the priority 250 that had no effect before is now accepted, between 200
    // and 300.
    ASSERT_EQ(AddZoneSeparator(&zone, 250), kSuccess);
    EXPECT_EQ(CachedPriorities(zone), (std::vector<uint32_t>{100, 200, 250, 300}));
    // Insertion starts at the first cached separator above the object's priority.
    TestData late(kSector, 220);
    ASSERT_EQ(zone.AddData(&late), kSuccess);
    EXPECT_EQ(ZonePriorities(zone), (std::vector<uint32_t>{100, 120, 200, 220, 250, 300}));

    // Only separators go; the data objects at 120 and 220 stay in their order.
    DeleteZoneSeparators(&zone);
    EXPECT_EQ(CachedPriorities(zone), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(ZonePriorities(zone), (std::vector<uint32_t>{120, 220}));
}

class SeparatorPlace : public testing::Test {
protected:
    // A zone holding `lead` sectors, then the separator.
    [[nodiscard]] ResultCode Place(FsVolumeZoneSeparator& separator, uint64_t lead) {
        // The zone and its data last only for this call. The separator belongs to the caller,
        // which reads its offset afterwards and may place it again with another lead.
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        TestData data(lead * kSector);
        EXPECT_EQ(zone.AddData(&data), kSuccess);
        EXPECT_EQ(zone.AddData(&separator), kSuccess);
        // Handed back instead of asserted, because some callers expect the placement to fail.
        return zone.Update(nullptr);
    }
};

// With bounds of 100 and 200 sectors, a lead of 10 is pushed up to 100 and a lead of 150 stays
// where it is. A lead of 201 already ends past the upper bound, and since objects can't move back
// over the data before them, the update fails.
TEST_F(SeparatorPlace, BoundsHoldTheOffset) {
    FsVolumeZoneSeparator separator(false);
    separator.SetBounds(100 * kSector, 200 * kSector);
    ASSERT_EQ(Place(separator, 10), kSuccess);
    EXPECT_EQ(separator.Offset(), 100 * kSector);
    ASSERT_EQ(Place(separator, 150), kSuccess);
    EXPECT_EQ(separator.Offset(), 150 * kSector);
    MessageCapture capture;
    EXPECT_EQ(Place(separator, 201), kDoesNotFit);
    EXPECT_TRUE(capture.Contains(1025, "Unable to move object to desired location"));
    // A lower bound above the upper one means no bounds.
    separator.SetBounds(10, 5);
    EXPECT_EQ(Place(separator, 300), kSuccess);
    EXPECT_EQ(separator.Offset(), 300 * kSector);
}

TEST_F(SeparatorPlace, ASeparatorHasNoSize) {
    FsVolumeZoneSeparator separator(false);
    separator.SetSize(kSector);
    MessageCapture capture;
    // The separator's own command detects the size, and the zone's update passes that error on.
    EXPECT_EQ(Place(separator, 1), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Inconsistency detected in FsVolumeZoneSeparator::Command()"));
    EXPECT_EQ(separator.Command(nullptr, 7), kInternalError);
}

TEST(ZoneGap, AReservedRunIsWrittenAsAGap) {
    MountedVolume mounted(11, false);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
    TestData before(kSector), after(kSector);
    FsVolumeZoneGap gap(false);
    gap.SetSize(5 * kSector);
    // The upper bound is the largest value, so only the lower one counts. The first object fills
    // sector 0, the gap moves from sector 1 to 4 and covers 4 to 8, and the last object follows at
    // 9.
    gap.SetBounds(4 * kSector, ~uint64_t{0});
    for (FsVolumeZoneData* data : std::vector<FsVolumeZoneData*>{&before, &gap, &after})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(gap.Offset(), 4 * kSector);
    EXPECT_EQ(after.Offset(), 9 * kSector);
    ASSERT_EQ(zone.Write(nullptr), kSuccess);
    // Sector 1 lies before the gap, in the hole its lower bound opened, so this shows that the
    // hole is filled with zeros as well.
    EXPECT_EQ(mounted.device.Block(1), std::vector<uint8_t>(kSector, 0));
    EXPECT_EQ(mounted.device.Block(9), std::vector<uint8_t>(kSector, 0xA5));

    // A recorded gap is passed over by the write loop, never asked to write.
    gap.SetFlags(ZD_RECORDED);
    MessageCapture capture;
    EXPECT_EQ(gap.Command(nullptr, ZONE_DATA_WRITE), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Writing requested for recorded object in FsVolumeZoneGap::Command()"));
    // Cleared so that the next call tests the empty gap alone: with nothing to write, it succeeds.
    gap.ClearFlags(ZD_RECORDED);
    gap.SetSize(0);
    EXPECT_EQ(gap.Command(nullptr, ZONE_DATA_WRITE), kSuccess);
}

// ---- the meta zone -----------------------------------------------------------------------

TEST(MetaZone, MetadataObjectsLiveInTheMetaZone) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData plain(kSector), early(kSector, 50), late(kSector, 150);
    early.SetFlags(ZD_METADATA);
    late.SetFlags(ZD_METADATA);
    ASSERT_EQ(zone.AddData(&plain), kSuccess);
    // This object joins before the meta zone exists, so making the meta zone has to move it. The
    // other metadata object is added afterwards and must be routed there by AddData itself.
    ASSERT_EQ(zone.AddData(&late), kSuccess);
    ASSERT_EQ(MakeMetaZone(&zone), kSuccess);
    FsVolumeMetaZone* meta = GetMetaZone(&zone);
    ASSERT_NE(meta, nullptr);
    EXPECT_TRUE(meta->IsMetaZone());
    EXPECT_EQ(meta->Parent(), &zone);
    EXPECT_EQ(meta->Flags() & ZONE_OWNED, uint32_t{ZONE_OWNED});
    EXPECT_EQ(late.Zone(), meta);
    ASSERT_EQ(zone.AddData(&early), kSuccess);
    EXPECT_EQ(early.Zone(), meta);
    EXPECT_EQ(ZonePriorities(*meta), (std::vector<uint32_t>{50, 150}));
    EXPECT_EQ(zone.DataCount(), 1u);

    MessageCapture capture;
    EXPECT_EQ(MakeMetaZone(&zone), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Meta zone already exists in FsVolumeZone::MakeMetaZone()"));
    // A meta zone can't be written or skipped through directly; its content goes out by sections.
    EXPECT_EQ(meta->Write(nullptr), kInternalError);
    EXPECT_EQ(meta->SendRecSkip(nullptr, 0, kSector), kInternalError);

    // Deleting the meta zone loses no objects: they return to the parent and are sorted in by
    // priority, ahead of the plain object with the default one.
    DeleteMetaZone(&zone);
    EXPECT_EQ(zone.MetaZone(), nullptr);
    EXPECT_EQ(early.Zone(), &zone);
    EXPECT_EQ(ZonePriorities(zone), (std::vector<uint32_t>{50, 150, kDefaultDataPriority}));
}

// Sections of the meta zone written by section objects of the parent.
class MetaSections : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mounted.volume.AttachZone(&parent, nullptr), kSuccess);
        ASSERT_EQ(MakeMetaZone(&parent), kSuccess);
        meta = GetMetaZone(&parent);
    }
    // Members are destroyed in reverse order, the parent before the mounted volume, so the parent
    // is detached here while both still exist.
    void TearDown() override { mounted.volume.DetachZone(&parent); }

    TestData* Metadata(uint64_t sectors, uint8_t fill) {
        objects.push_back(std::make_unique<TestData>(sectors * kSector));
        TestData* data = objects.back().get();
        data->fill = fill;
        // The flag must be set before AddData, which uses it to choose between the parent and the
        // meta zone.
        data->SetFlags(ZD_METADATA);
        EXPECT_EQ(parent.AddData(data), kSuccess);
        return data;
    }
    // The object takes up as many sectors in the parent as it writes from the meta zone. `first`
    // counts from the start of the meta zone and is independent of where the object lands in the
    // parent.
    void Section(uint64_t first, uint64_t sectors) {
        objects.push_back(std::make_unique<TestData>(sectors * kSector));
        TestData* data = objects.back().get();
        data->onWrite = [this, first, sectors](TestData&, void* ctx) {
            return meta->WriteSection(ctx, first * kSector, sectors * kSector);
        };
        EXPECT_EQ(parent.AddData(data), kSuccess);
    }
    std::vector<uint8_t> Sector(uint32_t address) const {
        std::vector<uint8_t> block = mounted.device.Block(address);
        // A block the device doesn't have becomes 0xEE, a fill no test here expects, so an
        // unwritten sector can't pass for a zeroed one.
        return block.empty() ? std::vector<uint8_t>(kSector, 0xEE) : block;
    }

    MountedVolume mounted{11, true};
    FsVolumeZone parent{1, 2048, 2048, 2048, false};
    FsVolumeMetaZone* meta = nullptr;
    // Owns both kinds of objects. Being the last member it is destroyed first, while the zones
    // that list them still exist.
    std::vector<std::unique_ptr<TestData>> objects;
};

// In the meta zone a covers sectors 0 to 2, b 3 to 6 and c 7 to 10. The sections take 2 to 4, 5 to
// 8 and 9 to 10, which land on device sectors 0 to 2, 3 to 6 and 7 to 8. Meta sectors 0 and 1
// belong to no section and are not recorded.
TEST_F(MetaSections, EachSectionKeepsOnlyItsBytes) {
    TestData* a = Metadata(3, 1);
    TestData* b = Metadata(4, 2);
    // An object that sends data, a gap and data again.
    TestData* c = Metadata(4, 3);
    // The object sends all four of its sectors each time; the meta zone cuts out what the current
    // section needs. It must therefore send the same bytes on every call.
    c->onWrite = [](TestData& self, void* ctx) {
        std::vector<uint8_t> sector(kSector, 3);
        ResultCode result = self.Zone()->SendRecData(ctx, sector.data(), kSector);
        if (result == kSuccess)
            result = self.Zone()->SendRecGap(ctx, 2 * kSector);
        if (result == kSuccess)
            result = self.Zone()->SendRecData(ctx, sector.data(), kSector);
        return result;
    };
    Section(2, 3);   // from the middle of a into b
    Section(5, 4);   // the rest of b, into the gap of c
    Section(9, 2);   // from inside the gap of c to its end
    ASSERT_EQ(parent.Update(nullptr), kSuccess);
    EXPECT_EQ(b->Offset(), 3 * kSector);
    EXPECT_EQ(c->Offset(), 7 * kSector);
    ASSERT_EQ(parent.Write(nullptr), kSuccess);

    const std::vector<uint8_t> expected[] = {
        std::vector<uint8_t>(kSector, 1), std::vector<uint8_t>(kSector, 2), std::vector<uint8_t>(kSector, 2),
        std::vector<uint8_t>(kSector, 2), std::vector<uint8_t>(kSector, 2), std::vector<uint8_t>(kSector, 3),
        std::vector<uint8_t>(kSector, 0), std::vector<uint8_t>(kSector, 0), std::vector<uint8_t>(kSector, 3),
    };
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(Sector(i), expected[i]) << "sector " << i;
    // Objects that two sections share are written for each.
    EXPECT_EQ(a->CountOf(ZONE_DATA_WRITE), 1u);
    // b is split between the first and second section, c between the second and third.
    EXPECT_EQ(b->CountOf(ZONE_DATA_WRITE), 2u);
    EXPECT_EQ(c->CountOf(ZONE_DATA_WRITE), 2u);
}

TEST_F(MetaSections, HolesAndTheRestOfASectionAreGaps) {
    TestData* a = Metadata(2, 4);
    // A fixed object keeps the offset set here through Update. It fills sectors 3 and 4 of the
    // section, leaving 0 to 2 as a hole and 5 to 7 as the rest, both of which read as zeros.
    a->SetFlags(ZD_FIXED);
    a->SetOffset(3 * kSector);
    Section(0, 8);
    ASSERT_EQ(parent.Update(nullptr), kSuccess);
    ASSERT_EQ(parent.Write(nullptr), kSuccess);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(Sector(i), std::vector<uint8_t>(kSector, i == 3 || i == 4 ? 4 : 0)) << "sector " << i;
}

TEST_F(MetaSections, RefusedSections) {
    Metadata(2, 4);
    MessageCapture capture;
    // Offsets and lengths must be whole sectors; 100 bytes is refused in each of these three
    // calls.
    EXPECT_EQ(meta->WriteSection(nullptr, 100, kSector), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Bad section offset in FsVolumeMetaZone::WriteSection()"));
    EXPECT_EQ(meta->SendRecData(nullptr, nullptr, 100), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal transfer length in FsVolumeMetaZone::SendRecData()"));
    EXPECT_EQ(meta->SendRecGap(nullptr, 100), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal transfer length in FsVolumeMetaZone::SendRecGap()"));
    meta->SetFlags(ZONE_RECORDED);
    EXPECT_EQ(meta->WriteSection(nullptr, 0, kSector), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Recorded zone in FsVolumeMetaZone::WriteSection()"));
    meta->SetFlags(ZONE_PROTECTED);
    // Updating the parent updates its meta zone too, so protection of the meta zone alone makes
    // the parent's update fail.
    EXPECT_EQ(parent.Update(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Protected zone in FsVolumeMetaZone::Update()"));
}

}  // namespace
