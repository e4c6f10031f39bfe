/*
 * Checks how FsVolumeZone::Update() turns a zone's list of objects into byte offsets and a length
 * in sectors. A test builds a zone, adds TestData objects with AddData(), calls Update() and
 * compares the offsets, the list order, the flags or the captured message. Objects take part
 * through their onPlace callback, which may change the proposed offset, alter the size or return
 * an error. The tests go from plain sequential layout over fixed objects, which can reorder the
 * list, to the second pass, which moves objects up to the trailing structures.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixtures.h"
#include "support/message_capture.h"

namespace {

// Equals the block size of the zones in mode 1 used below, so an offset of n * kBlock is also
// sector n of the zone.
constexpr uint64_t kBlock = 2048;

// Returns the objects in list order, which can differ from the order they were added in:
// priorities decide the place on insertion, and Update() may relink objects around fixed ones.
std::vector<FsVolumeZoneData*> Order(const FsVolumeZone& zone) {
    std::vector<FsVolumeZoneData*> order;
    for (FsVolumeZoneData* data = zone.FirstData(); data != nullptr; data = zone.NextData(data))
        order.push_back(data);
    return order;
}

// May be called again on an object that is already in a zone. The new offset takes effect with the
// next Update().
TestData* Fixed(TestData* data, uint64_t offset) {
    data->SetFlags(ZD_FIXED);
    data->SetOffset(offset);
    return data;
}

TEST(ZoneLayout, ObjectsFollowEachOtherOnBlockBoundaries) {
    FsVolumeZone zone(6, 2336, 2048, 2336, false);
    // The sizes cover a partial block, several blocks, nothing and one byte. b starts at 2336 and
    // ends at 7336, which rounds up to 4 * 2336. The empty c takes no room, so d gets the same
    // offset, and d's single byte makes a fifth sector.
    TestData a(100), b(5000), c(0), d(1);
    for (TestData* data : {&a, &b, &c, &d})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(a.Offset(), 0u);
    EXPECT_EQ(b.Offset(), 2336u);
    EXPECT_EQ(c.Offset(), 4u * 2336);
    EXPECT_EQ(d.Offset(), 4u * 2336);
    EXPECT_EQ(zone.Length(), 5u);   // the last end rounded up to whole sectors
    for (TestData* data : {&a, &b, &c, &d}) {
        EXPECT_EQ(data->CountOf(ZONE_DATA_PLACE), 1u);
        EXPECT_TRUE(data->HasFlags(ZD_PLACED));
    }
}

TEST(ZoneLayout, AlignmentAndMediumAlignment) {
    MountedVolume mounted(11);   // alignment unit 16 sectors
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // The medium's alignment unit comes from the volume, so the zone has to be attached before
    // ZD_MEDIUM_ALIGNED can round to 16 sectors.
    ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
    TestData a(kBlock), aligned(kBlock), medium(kBlock), both(kBlock);
    aligned.SetAlignment(4 * kBlock);
    medium.SetFlags(ZD_MEDIUM_ALIGNED);
    both.SetFlags(ZD_MEDIUM_ALIGNED);
    both.SetAlignment(64 * kBlock);
    for (TestData* data : {&a, &aligned, &medium, &both})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // a fills block 0, so the running position 1 rounds up to 4. That object ends at 5, which
    // rounds up to 16 for the medium. Position 17 then goes to 64, a multiple of both 16 and 64,
    // and one more block gives the length 65.
    EXPECT_EQ(aligned.Offset(), 4 * kBlock);
    EXPECT_EQ(medium.Offset(), 16 * kBlock);
    EXPECT_EQ(both.Offset(), 64 * kBlock);
    EXPECT_EQ(zone.Length(), 65u);

    // An alignment that is not a multiple of the block size.
    aligned.SetAlignment(3000);
    MessageCapture capture;
    EXPECT_EQ(zone.Update(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal alignement in FsVolumeZone::Update()"));
    mounted.volume.DetachZone(&zone);
}

TEST(ZoneLayout, PlaceMayMoveForwardOnly) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(kBlock), b(kBlock);
    // Update() proposes 1 block for b, and the callback moves it to 10 and grows it to 3 blocks.
    // The layout has to take over both changes, hence the length 10 + 3 = 13. The two object flags
    // show up in the zone as ZONE_ANOTHER_PASS and ZONE_RECORDED.
    b.onPlace = [](TestData& self) {
        self.SetOffset(10 * kBlock);
        self.SetSize(3 * kBlock);
        self.SetFlags(ZD_AGAIN | ZD_RECORDED);
        return ResultCode{0};
    };
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&b), kSuccess);
    zone.SetFlags(ZONE_RECORDED);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(b.Offset(), 10 * kBlock);
    EXPECT_EQ(zone.Length(), 13u);
    EXPECT_NE(zone.Flags() & ZONE_ANOTHER_PASS, 0u);
    EXPECT_NE(zone.Flags() & ZONE_RECORDED, 0u);

    // The recorded flag of the zone is kept over a pass only for a protected zone.
    b.onPlace = nullptr;
    b.ClearFlags(ZD_RECORDED);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // ZONE_ANOTHER_PASS is gone as well, although the test cleared only ZD_RECORDED on b: the
    // request for another pass does not carry over from one Update() to the next.
    EXPECT_EQ(zone.Flags() & (ZONE_RECORDED | ZONE_ANOTHER_PASS), 0u);
    zone.SetFlags(ZONE_PROTECTED | ZONE_RECORDED);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_NE(zone.Flags() & ZONE_RECORDED, 0u);

    // In these cases b is proposed 1 block, directly behind a. The third offset is rounded down to
    // a block boundary, so that the overflow is reported and not the illegal offset. The last case
    // keeps a valid offset but answers 203, which Update() must hand back unchanged.
    const struct {
        uint64_t offset;
        ResultCode answer;
        ResultCode expected;
        const char* text;
    } cases[] = {
        {0, 0, 8, "Illegal offset in FsVolumeZone::Update()"},          // before the end of a
        {kBlock + 5, 0, 8, "Illegal offset in FsVolumeZone::Update()"},  // between blocks
        {kMaxZoneDataOffset / kBlock * kBlock, 0, 8, "Offset field overflow in FsVolumeZone::Update()"},
        {kBlock, 203, 203, nullptr},
    };
    for (const auto& c : cases) {
        b.onPlace = [&c](TestData& self) {
            self.SetOffset(c.offset);
            return c.answer;
        };
        // A new capture for each case, so that a message from an earlier case with the same text
        // cannot satisfy this one.
        MessageCapture capture;
        EXPECT_EQ(zone.Update(nullptr), c.expected);
        if (c.text != nullptr) {
            EXPECT_TRUE(capture.Contains(1005, c.text)) << c.text;
        }
    }
}

TEST(ZoneLayout, SectorAddressOverflow) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // 0x20 sectors from 0xFFFFFFF0 would end at 0x100000010, beyond 32 bits, and the zone keeps
    // the length 0. From 0xFFFFFFD0 they end at 0xFFFFFFF0 and fit.
    TestData big(uint64_t{0x20} * kBlock);
    ASSERT_EQ(zone.AddData(&big), kSuccess);
    zone.SetStart(0xFFFFFFF0u);
    MessageCapture capture;
    EXPECT_EQ(zone.Update(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Sector address overflow in FsVolumeZone::Update()"));
    EXPECT_EQ(zone.Length(), 0u);
    zone.SetStart(0xFFFFFFD0u);
    EXPECT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(zone.Length(), 0x20u);

    // Sizes beyond 40 bits do not fit the offset field.
    FsVolumeZone small(32, 512, 512, 512, false);
    // 2^41 bytes is twice what 40 bits can count. The capture from above is still active, but the
    // text differs from the sector address message, so the two checks stay distinct.
    TestData huge(uint64_t{1} << 41);
    ASSERT_EQ(small.AddData(&huge), kSuccess);
    EXPECT_EQ(small.Update(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Offset field overflow in FsVolumeZone::Update()"));
}

TEST(ZoneLayoutFixed, AtTheRunningPositionAndBehindAHole) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(2 * kBlock), atPosition(kBlock), later(kBlock), big(8 * kBlock);
    // a ends at 2 blocks, exactly where this object is fixed, so there is neither a hole to fill
    // nor a reason to move it.
    Fixed(&atPosition, 2 * kBlock);
    Fixed(&later, 10 * kBlock);
    for (TestData* data : {&a, &atPosition, &later, &big})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(atPosition.Offset(), 2 * kBlock);
    // The hole of 7 blocks before `later` is too small for big: it stays a hole.
    EXPECT_EQ(later.Offset(), 10 * kBlock);
    EXPECT_EQ(big.Offset(), 11 * kBlock);
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &atPosition, &later, &big}));
}

TEST(ZoneLayoutFixed, AHoleIsFilledWithALaterObjectThatFits) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // The fixed object leaves a hole of 5 blocks, 1 to 6. tooBig comes first in the list but is
    // passed over, then fits takes 1 to 4 and fitsToo 4 to 6. The hole is now full, and tooBig
    // follows the fixed object at 7.
    TestData a(kBlock), fixed(kBlock), tooBig(8 * kBlock), fits(3 * kBlock), fitsToo(2 * kBlock),
        other(kBlock, 0x90000000u);
    Fixed(&fixed, 6 * kBlock);
    for (TestData* data : {&a, &fixed, &tooBig, &fits, &fitsToo, &other})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(fits.Offset(), 1 * kBlock);
    EXPECT_EQ(fitsToo.Offset(), 4 * kBlock);
    EXPECT_EQ(fixed.Offset(), 6 * kBlock);
    EXPECT_EQ(tooBig.Offset(), 7 * kBlock);
    // Fillers are relinked in front of the fixed object, not only given a lower offset, so the
    // list order still matches the order on the medium.
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &fits, &fitsToo, &fixed, &tooBig, &other}));
}

TEST(ZoneLayoutFixed, AFillerMustFitWithItsAlignment) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // The hole holds blocks 1 and 2, so by size alone the one-block object would fit.
    TestData a(kBlock), fixed(kBlock), aligned(kBlock);
    Fixed(&fixed, 3 * kBlock);
    aligned.SetAlignment(4 * kBlock);   // would start at 4 blocks, behind the fixed object
    for (TestData* data : {&a, &fixed, &aligned})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &fixed, &aligned}));
    EXPECT_EQ(aligned.Offset(), 4 * kBlock);
}

TEST(ZoneLayoutFixed, BeforeThePositionItMovesBehindTheNearestObjectBeforeIt) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // Without the fixed object, a, b and c would take 0 to 6, so the position is already past 3
    // when it is reached. It must go behind a, since b would cover block 3. Block 2 then stays
    // empty because b needs two blocks, and b and c are laid out again from 4.
    TestData a(2 * kBlock), b(2 * kBlock), c(2 * kBlock), fixed(kBlock);
    Fixed(&fixed, 3 * kBlock);
    for (TestData* data : {&a, &b, &c, &fixed})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // a ends at 2 blocks, at or before 3: the fixed object follows a, b and c follow it.
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &fixed, &b, &c}));
    EXPECT_EQ(fixed.Offset(), 3 * kBlock);
    EXPECT_EQ(b.Offset(), 4 * kBlock);
    EXPECT_EQ(c.Offset(), 6 * kBlock);

    // Back to the front of the list when no object lies before it.
    Fixed(&fixed, 0);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(Order(zone).front(), &fixed);
    EXPECT_EQ(a.Offset(), 1 * kBlock);
}

TEST(ZoneLayoutFixed, ObjectsInTheWayGive203) {
    {
        // An object of another priority may not be passed back over.
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        // a takes blocks 0 to 4 and so covers block 2. With priority 10 it belongs to another
        // group than the fixed object, which may not change places with it.
        TestData a(4 * kBlock, 10), fixed(kBlock);
        Fixed(&fixed, 2 * kBlock);
        ASSERT_EQ(zone.AddData(&a), kSuccess);
        ASSERT_EQ(zone.AddData(&fixed), kSuccess);
        EXPECT_EQ(zone.Update(nullptr), kDoesNotFit);
    }
    {
        // Nor a fixed object that covers its offset.
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        // covering holds blocks 1 to 5 and cannot give way because it is fixed itself.
        TestData first(kBlock), covering(4 * kBlock), fixed(kBlock);
        Fixed(&covering, 1 * kBlock);
        Fixed(&fixed, 2 * kBlock);
        for (TestData* data : {&first, &covering, &fixed})
            ASSERT_EQ(zone.AddData(data), kSuccess);
        EXPECT_EQ(zone.Update(nullptr), kDoesNotFit);
    }
    {
        // Two fixed objects at the same offset: the empty one may go first.
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        // one ends at 3, behind the offset of empty, so empty has to go back. It ends where it
        // starts, at 2, and therefore can stand in front of one without overlapping it.
        TestData one(kBlock), empty(0);
        Fixed(&one, 2 * kBlock);
        Fixed(&empty, 2 * kBlock);
        ASSERT_EQ(zone.AddData(&one), kSuccess);
        ASSERT_EQ(zone.AddData(&empty), kSuccess);
        ASSERT_EQ(zone.Update(nullptr), kSuccess);
        EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&empty, &one}));
        EXPECT_EQ(one.Offset(), 2 * kBlock);

        // With a size of one block, second would overlap one in either order.
        TestData second(kBlock);
        Fixed(&second, 2 * kBlock);
        ASSERT_EQ(zone.AddData(&second), kSuccess);
        EXPECT_EQ(zone.Update(nullptr), kDoesNotFit);
    }
}

TEST(ZoneLayoutSecondPass, DefaultObjectsMoveUpToTheTrailingStructures) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData head(kBlock, 100), a(kBlock), b(2 * kBlock), fixed(kBlock), c(kBlock), trailer(kBlock, 0xFFFFFFFEu),
        last(kBlock, 0xFFFFFFFFu);
    Fixed(&fixed, 6 * kBlock);
    // Update() rejects an offset before the running position, so the callback raises the offset
    // only when it is below 20 blocks and otherwise keeps the proposal.
    trailer.onPlace = [](TestData& self) {
        if (self.Offset() < 20 * kBlock)
            self.SetOffset(20 * kBlock);
        return ResultCode{0};
    };
    for (TestData* data : {&head, &a, &b, &fixed, &c, &trailer, &last})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    // Without this flag the default objects stay packed at the front, as in the tests above.
    zone.SetFlags(ZONE_SECOND_PASS);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    // First pass: head 0, a 1, b 2, c fills the hole at 4, fixed 6, trailer 20.
    // Second pass: the fixed object stays; c, b and a (the nearest that fit) move
    // behind it, up to the trailer.
    EXPECT_EQ(head.Offset(), 0u);
    EXPECT_EQ(trailer.Offset(), 20 * kBlock);
    // The moved objects are stacked downwards from the trailer at 20: c takes 19, b needs two
    // blocks and gets 17, a gets 16. head has priority 100, lies outside the moving group and is
    // not placed a second time.
    EXPECT_EQ(c.Offset(), 19 * kBlock);
    EXPECT_EQ(fixed.Offset(), 6 * kBlock);
    EXPECT_EQ(b.Offset(), 17 * kBlock);
    EXPECT_EQ(a.Offset(), 16 * kBlock);
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&head, &fixed, &a, &b, &c, &trailer, &last}));
    EXPECT_EQ(c.CountOf(ZONE_DATA_PLACE), 2u);
    EXPECT_EQ(head.CountOf(ZONE_DATA_PLACE), 1u);
    EXPECT_EQ(zone.Length(), 22u);
}

TEST(ZoneLayoutSecondPass, AnObjectThatDoesNotKeepItsOffsetFails) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(kBlock), trailer(kBlock, 0xFFFFFFFFu);
    trailer.onPlace = [](TestData& self) {
        self.SetOffset(10 * kBlock);
        return ResultCode{0};
    };
    // In the first pass a is at 0 and left alone, which also keeps the unsigned offset from
    // wrapping. In the second pass it is offered block 9, before the trailer at 10, and answers
    // with 8. An object must accept the exact offset there, so this is an error.
    a.onPlace = [](TestData& self) {
        if (self.Offset() != 0)
            self.SetOffset(self.Offset() - kBlock);
        return ResultCode{0};
    };
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&trailer), kSuccess);
    zone.SetFlags(ZONE_SECOND_PASS);
    MessageCapture capture;
    EXPECT_EQ(zone.Update(nullptr), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Unable to move objects in FsVolumeZone::Update()"));

    // The first pass succeeds at offset 0, and the refusal comes only when a is offered its later
    // place. The result reaches the caller as kDoesNotFit.
    a.onPlace = [](TestData& self) { return self.Offset() != 0 ? ResultCode{203} : ResultCode{0}; };
    EXPECT_EQ(zone.Update(nullptr), kDoesNotFit);
    a.onPlace = nullptr;
    // The same zone can be laid out again after the two failures, and a now takes the block
    // directly before the trailer.
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(a.Offset(), 9 * kBlock);
}

TEST(ZoneLayoutSecondPass, NothingMovesWithoutATrailingGroup) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // Both objects have the default priority, so there is no trailing structure to move up to, and
    // neither gets a second ZONE_DATA_PLACE.
    TestData a(kBlock), b(kBlock);
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&b), kSuccess);
    zone.SetFlags(ZONE_SECOND_PASS);
    ASSERT_EQ(zone.Update(nullptr), kSuccess);
    EXPECT_EQ(b.Offset(), kBlock);
    EXPECT_EQ(b.CountOf(ZONE_DATA_PLACE), 1u);
}

}  // namespace
