/*
 * Checks what a zone does besides laying out its objects: translating a mode into sizes, keeping
 * objects sorted by priority, changing mode and releasing what it holds. Objects reach volume
 * settings, buffers and the device through their zone, so those tests attach the zone to a
 * MountedVolume first and also check the answers without one. AddData() and ChangeMode() send
 * ZONE_DATA_ADOPT to the objects, and the onAdopt callbacks use it to refuse or to set an
 * alignment. The counts of that message show who was asked and how often. The last tests delete
 * zones and volumes and check which objects survive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine_fixtures.h"
#include "support/message_capture.h"

namespace {

// The result holds the object addresses, so a comparison checks for the very same objects and not
// for equal contents.
std::vector<FsVolumeZoneData*> Order(const FsVolumeZone& zone) {
    std::vector<FsVolumeZoneData*> order;
    for (FsVolumeZoneData* data = zone.FirstData(); data != nullptr; data = zone.NextData(data))
        order.push_back(data);
    return order;
}

// Starts with mode 255 and lets AdoptZoneMode() set the real mode and sizes. EXPECT is used
// because the ASSERT macros need a function that returns void. The caller has to delete the zone.
FsVolumeZone* NewZone(uint8_t mode = 1, bool owned = false) {
    auto* zone = new FsVolumeZone(255, 2048, 2048, 2048, owned);
    EXPECT_EQ(zone->AdoptZoneMode(mode), kSuccess);
    return zone;
}

TEST(ZoneMode, TableOfModes) {
    // Mode 3 is stored as 6. Modes 6 and 9 share the 2336-byte block, but only 2048 bytes of it
    // are user data in mode 6. From 32 on, the size doubles with each mode: 35 gives 512 * 8 =
    // 4096.
    const struct {
        uint8_t requested, stored;
        uint32_t sector, user, block;
    } rows[] = {
        {1, 1, 2048, 2048, 2048},     {2, 2, 2048, 2048, 2048},     {3, 6, 2336, 2048, 2336},
        {6, 6, 2336, 2048, 2336},     {9, 9, 2336, 2336, 2336},     {16, 16, 2352, 2352, 2352},
        {17, 17, 2352, 2352, 2352},   {18, 18, 2352, 2352, 2352},   {19, 19, 2352, 2352, 2352},
        {32, 32, 512, 512, 512},      {33, 33, 1024, 1024, 1024},   {34, 34, 2048, 2048, 2048},
        {35, 35, 4096, 4096, 4096},   {36, 36, 8192, 8192, 8192},
    };
    for (const auto& row : rows) {
        // The sizes of 1 and the mode 255 occur nowhere in the expected columns, so a value that
        // AdoptZoneMode() failed to set would show up.
        FsVolumeZone zone(255, 1, 1, 1, false);
        // The braces turn the uint8_t into an int, since a stream would print it as a character.
        ASSERT_EQ(zone.AdoptZoneMode(row.requested), kSuccess) << int{row.requested};
        EXPECT_EQ(zone.Mode(), row.stored) << int{row.requested};
        EXPECT_EQ(zone.SectorSize(), row.sector) << int{row.requested};
        EXPECT_EQ(zone.UserDataSize(), row.user) << int{row.requested};
        EXPECT_EQ(zone.BlockSize(), row.block) << int{row.requested};
    }
    // A refused mode must leave the zone as it was, so this zone starts with valid values that are
    // checked again afterwards.
    for (int mode : {0, 4, 5, 7, 8, 10, 15, 20, 31, 37, 255}) {
        FsVolumeZone zone(1, 2048, 2048, 2048, false);
        MessageCapture capture;
        EXPECT_EQ(zone.AdoptZoneMode(static_cast<uint8_t>(mode)), kInternalError) << mode;
        EXPECT_TRUE(capture.Contains(1005, "Illegal mode in FsVolumeZone::AdoptZoneMode()"));
        EXPECT_EQ(zone.Mode(), 1);
        EXPECT_EQ(zone.SectorSize(), 2048u);
    }
}

TEST(ZoneData, LengthsFollowTheZoneSizes) {
    std::unique_ptr<FsVolumeZone> zone(NewZone(3));
    // The flag tells in which unit the size is given. 4096 bytes of user data are 2 blocks of 2048
    // and take 2 * 2336 = 4672 recorded bytes. The second object gives the recorded size directly
    // and is converted the other way.
    TestData user(4096);
    user.SetFlags(ZD_USER_DATA_SIZE);
    TestData recorded(4672);
    ASSERT_EQ(zone->AddData(&user), kSuccess);
    ASSERT_EQ(zone->AddData(&recorded), kSuccess);
    EXPECT_EQ(user.GetRecLength(), 4672u);
    EXPECT_EQ(user.GetDataLength(), 4096u);
    EXPECT_EQ(recorded.GetRecLength(), 4672u);
    EXPECT_EQ(recorded.GetDataLength(), 4096u);
    // Only whole blocks are scaled: 2148 bytes are one block, recorded as 2336, plus the remaining
    // 100 bytes unchanged.
    TestData odd(2048 + 100);
    odd.SetFlags(ZD_USER_DATA_SIZE);
    ASSERT_EQ(zone->AddData(&odd), kSuccess);
    EXPECT_EQ(odd.GetRecLength(), 2336u + 100);

    // In a zone whose blocks hold only user data the sizes agree.
    std::unique_ptr<FsVolumeZone> plain(NewZone(1));
    // The object has to leave the first zone before it joins the other. Its size and flag stay the
    // same, so the different recorded length comes from the zone alone.
    user.Detach();
    ASSERT_EQ(plain->AddData(&user), kSuccess);
    EXPECT_EQ(user.GetRecLength(), 4096u);
    EXPECT_EQ(user.GetDataLength(), 4096u);

    // Sector and block addresses from the zone start; 40-bit offsets in 64 bits.
    zone->SetStart(1000);
    // Three blocks behind the start at 1000 give 1003. Sector and block size are equal in this
    // mode, so both addresses agree.
    recorded.SetOffset(uint64_t{3} * 2336);
    EXPECT_EQ(recorded.GetSectorAddress(), 1003u);
    EXPECT_EQ(recorded.GetBlockAddress(), 1003u);
    zone->SetStart(0xF0000000u);
    recorded.SetOffset(uint64_t{0x100} * 2336);
    EXPECT_EQ(recorded.GetSectorAddress(), 0xF0000100u);
}

TEST(ZoneData, WithoutAZone) {
    TestData data(10);
    // An object outside a zone has no volume to ask and must answer with neutral defaults.
    EXPECT_EQ(data.GetMediaAlignment(), 1u);
    EXPECT_EQ(data.GetUpdatePass(), 0u);
    EXPECT_EQ(data.GetFileOpenMode(), 0x30C0u);
    EXPECT_EQ(data.SetDataPriority(7), kSuccess);
    EXPECT_EQ(data.Priority(), 7u);
    data.SetOffset(4096);
    // The offset matches, but only an object with ZD_FIXED counts as being at an offset. The null
    // zone matches here because the object is in none.
    EXPECT_FALSE(data.IsAtOffset(nullptr, 4096));
    data.SetFlags(ZD_FIXED);
    EXPECT_TRUE(data.IsAtOffset(nullptr, 4096));
    EXPECT_FALSE(data.IsAtOffset(nullptr, 2048));
}

TEST(ZoneData, VolumePiecesThroughTheZone) {
    MountedVolume mounted(11);
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData data(10);
    ASSERT_EQ(zone.AddData(&data), kSuccess);
    ASSERT_EQ(mounted.volume.AttachZone(&zone, nullptr), kSuccess);
    EXPECT_EQ(data.GetMediaAlignment(), 16u);
    mounted.volume.updatePass = 2;
    EXPECT_EQ(data.GetUpdatePass(), 2u);
    EXPECT_EQ(data.GetFileOpenMode(), 0x30C0u);
    // With words[2] at 0 the open mode gains the bit 0x4, which shows that the value is read from
    // the volume at each call.
    mounted.volume.recOptions.words[2] = 0;
    EXPECT_EQ(data.GetFileOpenMode(), 0x30C4u);
    EXPECT_TRUE(data.IsAtOffset(nullptr, 0) == false);
    data.SetFlags(ZD_FIXED);
    EXPECT_TRUE(data.IsAtOffset(&zone, 0));
    FsVolumeZone other(1, 2048, 2048, 2048, false);
    // The flag and the offset match, but the object belongs to another zone.
    EXPECT_FALSE(data.IsAtOffset(&other, 0));

    void* buffer = nullptr;
    EXPECT_EQ(zone.GetRecBuf(nullptr, &buffer), kSuccess);
    EXPECT_EQ(buffer, mounted.volume.recBuffer);
    // The buffer variable still holds the pointer from the call above, so the next check proves
    // that a failure clears it.
    EXPECT_EQ(zone.GetReadBuf(&buffer), kOutOfMemory);
    EXPECT_EQ(buffer, nullptr);
    mounted.volume.layer[LAYER_HIGHEST_END] = 77;
    uint32_t words[6] = {};
    zone.GetLayerInfo(words);
    EXPECT_EQ(words[LAYER_HIGHEST_END], 77u);

    // A sector read goes through the volume to the medium's device.
    std::vector<uint8_t> sector(2048);
    ASSERT_EQ(zone.ReadSector(nullptr, 1234, sector.data()), kSuccess);
    // Asserted and not merely expected, since the following lines dereference the result. The
    // arguments are the sector address, a count of one and the read pass.
    ASSERT_NE(mounted.device.LastOf("Read"), nullptr);
    EXPECT_EQ(mounted.device.LastOf("Read")->args[0], 1234u);
    EXPECT_EQ(mounted.device.LastOf("Read")->args[1], 1u);
    EXPECT_EQ(mounted.device.LastOf("Read")->args[2], uint64_t{DEV_READ_PASS});
    mounted.volume.DetachZone(&zone);
}

TEST(ZoneData, WithoutAVolume) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    MessageCapture capture;
    uint8_t sector[2048];
    EXPECT_EQ(zone.ReadSector(nullptr, 0, sector), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "pVolume==0 in FsVolumeZone::ReadSector()"));
    // Starts with a non-null address so that the check can tell a cleared pointer from an
    // untouched one. The ones in the array below serve the same purpose.
    void* buffer = &zone;
    EXPECT_EQ(zone.GetRecBuf(nullptr, &buffer), kInternalError);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(zone.SetLayerEndAddress(nullptr, 0), kInternalError);
    uint32_t words[6] = {1, 1, 1, 1, 1, 1};
    zone.GetLayerInfo(words);
    for (uint32_t word : words)
        EXPECT_EQ(word, 0u);
}

TEST(ZoneInsertion, EqualPrioritiesKeepTheirOrderAndAChangeMovesBehindItsPeers) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // The second argument is the priority. 0x80000000 and 0xFFFFFFFF must sort behind 200, which
    // fails if priorities are compared as signed numbers.
    TestData a(1, 100), b(1, 200), c(1, 100), d(1, 0x80000000u), e(1, 100), f(1, 0xFFFFFFFFu);
    for (TestData* data : {&a, &b, &c, &d, &e, &f})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &c, &e, &b, &d, &f}));

    ASSERT_EQ(c.SetDataPriority(200), kSuccess);   // behind b
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &e, &b, &c, &d, &f}));
    // b already stands behind a and e, the objects with priority 100, so the list looks the same
    // although the priority changed.
    ASSERT_EQ(b.SetDataPriority(100), kSuccess);   // behind a and e
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &e, &b, &c, &d, &f}));
    ASSERT_EQ(a.SetDataPriority(100), kSuccess);   // unchanged: stays first
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&a, &e, &b, &c, &d, &f}));
    ASSERT_EQ(a.SetDataPriority(0xFFFFFFFEu), kSuccess);
    EXPECT_EQ(Order(zone), (std::vector<FsVolumeZoneData*>{&e, &b, &c, &d, &a, &f}));

    // Adding an object again is a priority change: no second ADOPT.
    ASSERT_EQ(zone.AddData(&e), kSuccess);
    EXPECT_EQ(e.CountOf(ZONE_DATA_ADOPT), 1u);
    EXPECT_EQ(Order(zone).back(), &f);
    // Adding e again puts it behind b, its peer with priority 100. This differs from
    // SetDataPriority() with an unchanged value, which left a at the front.
    EXPECT_EQ(Order(zone)[1], &e);
}

TEST(ZoneInsertion, SeparatorCacheStartsTheWalk) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData low(0, 10), separator(0, 104), high(0, 0x7FFFFFFF), last(0, 0xFFFFFFFF);
    for (TestData* data : {&low, &separator, &high, &last})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    zone.SetCachedSeparator(0, &separator);

    // With the separator of priority 104 cached, 50 has to land in front of it, 200 behind it, and
    // 104 behind it as the later of two equals.
    TestData below(0, 50), above(0, 200), equal(0, 104);
    ASSERT_EQ(zone.AddData(&below), kSuccess);
    ASSERT_EQ(zone.AddData(&above), kSuccess);
    ASSERT_EQ(zone.AddData(&equal), kSuccess);
    EXPECT_EQ(Order(zone),
              (std::vector<FsVolumeZoneData*>{&low, &below, &separator, &equal, &above, &high, &last}));
    // The search need not hit a priority exactly: 60 finds the object with 50. Among equals the
    // last one is returned, and 5 lies below the lowest priority, 10.
    EXPECT_EQ(zone.FindLastAtOrBelow(60), &below);
    EXPECT_EQ(zone.FindLastAtOrBelow(104), &equal);
    EXPECT_EQ(zone.FindLastAtOrBelow(5), nullptr);

    // The cached separator itself can change its priority.
    ASSERT_EQ(separator.SetDataPriority(300), kSuccess);
    EXPECT_EQ(Order(zone),
              (std::vector<FsVolumeZoneData*>{&low, &below, &equal, &above, &separator, &high, &last}));
    // A zone deletes a separator that is still cached when the zone goes, as
    // DeletingAZoneDeletesWhatItOwns shows. This one is a local variable, so the slot has to be
    // emptied first.
    zone.SetCachedSeparator(0, nullptr);
}

TEST(ZoneInsertion, RecordedObjectsAreNotFoundAtOrBelow) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(0, 10), b(0, 20), c(0, 30);
    // Both recorded objects lie below the limit, so without the exclusion c would be the answer.
    b.SetFlags(ZD_RECORDED);
    c.SetFlags(ZD_RECORDED);
    for (TestData* data : {&a, &b, &c})
        ASSERT_EQ(zone.AddData(data), kSuccess);
    EXPECT_EQ(zone.FindLastAtOrBelow(0xFFFFFFFF), &a);
}

TEST(ZoneInsertion, RefusedObjectsStayOutside) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    {
        MessageCapture capture;
        EXPECT_EQ(zone.AddData(nullptr), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "pVZD==0 in FsVolumeZone::AddData()"));
    }
    TestData refusing(1);
    // The refusal arrives while the object is being added. It must neither stay in the list nor
    // keep a pointer to the zone.
    refusing.onAdopt = [](TestData&) { return ResultCode{209}; };
    EXPECT_EQ(zone.AddData(&refusing), kMediumOrImageUnusable);
    EXPECT_EQ(refusing.Zone(), nullptr);
    EXPECT_EQ(zone.DataCount(), 0u);

    TestData misaligned(1);
    // The object accepts but sets an alignment that is no multiple of 2048. The zone therefore has
    // to check the alignment after ADOPT, and undo the insertion when it is illegal.
    misaligned.onAdopt = [](TestData& data) {
        data.SetAlignment(3000);
        return ResultCode{0};
    };
    MessageCapture capture;
    EXPECT_EQ(zone.AddData(&misaligned), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Illegal alignement in FsVolumeZone::AddData()"));
    EXPECT_EQ(misaligned.Zone(), nullptr);
    EXPECT_EQ(zone.DataCount(), 0u);
}

TEST(ZoneInsertion, MetadataGoesToTheMetaZone) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    // Created on the heap with the ownership argument true, since the zone that gets it as its
    // meta zone takes care of deleting it.
    auto* meta = new FsVolumeZone(1, 2048, 2048, 2048, true);
    meta->SetMetaZone(meta);
    zone.SetMetaZone(meta);
    TestData plain(1), metadata(1, 140);
    metadata.SetFlags(ZD_METADATA);
    ASSERT_EQ(zone.AddData(&plain), kSuccess);
    ASSERT_EQ(zone.AddData(&metadata), kSuccess);
    EXPECT_EQ(metadata.Zone(), meta);
    EXPECT_EQ(zone.DataCount(), 1u);
    // A priority change must keep the object in the meta zone and, as the count shows, does not
    // adopt it anew.
    ASSERT_EQ(metadata.SetDataPriority(141), kSuccess);
    EXPECT_EQ(metadata.Zone(), meta);
    EXPECT_EQ(metadata.CountOf(ZONE_DATA_ADOPT), 1u);

    zone.SetTrackNumber(3);
    EXPECT_EQ(meta->TrackNumber(), 3u);
    // A meta zone is not written as a zone of its own.
    EXPECT_EQ(meta->Write(nullptr), kInternalError);
}

// ADOPT sets the alignment to two blocks of the zone; `refuseBlock` refuses a block size.
void TwoBlockAlignment(TestData& data, uint32_t refuseBlock) {
    // The values follow the block size at the time of each ADOPT, so they reveal under which mode
    // an object was asked last: 4096 and 6144 for blocks of 2048, 4672 and 7008 for 2336.
    // refuseBlock is captured by value because the callback outlives this call. Passing 0 refuses
    // nothing.
    data.onAdopt = [refuseBlock](TestData& self) {
        if (self.Zone()->BlockSize() == refuseBlock)
            return ResultCode{209};
        self.SetAlignment(2 * self.Zone()->BlockSize());
        self.SetSize(3 * self.Zone()->BlockSize());
        return ResultCode{0};
    };
}

TEST(ZoneModeChange, ARefusalRestoresTheZoneExactly) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(0, 10), b(0, 20), refusing(0, 30), after(0, 40);
    for (TestData* data : {&a, &b, &after})
        TwoBlockAlignment(*data, 0);
    TwoBlockAlignment(refusing, 2336);
    for (TestData* data : {&a, &b, &refusing, &after})
        ASSERT_EQ(zone.AddData(data), kSuccess);

    // Mode 6 brings blocks of 2336. The objects are asked in list order: a and b accept, refusing
    // answers 209, and the change is rolled back before after is reached.
    EXPECT_EQ(zone.AdoptZoneMode(6), kMediumOrImageUnusable);
    EXPECT_EQ(zone.Mode(), 1);
    EXPECT_EQ(zone.SectorSize(), 2048u);
    EXPECT_EQ(zone.UserDataSize(), 2048u);
    EXPECT_EQ(zone.BlockSize(), 2048u);
    for (TestData* data : {&a, &b, &refusing, &after}) {
        EXPECT_EQ(data->Alignment(), 4096u);
        EXPECT_EQ(data->Size(), 6144u);
        EXPECT_EQ(data->Zone(), &zone);
    }
    // Sent ADOPT on joining, under the new values, and again under the old ones.
    EXPECT_EQ(a.CountOf(ZONE_DATA_ADOPT), 3u);
    // The object that refused also gets ADOPT again under the old values, since it may have
    // changed itself before refusing.
    EXPECT_EQ(refusing.CountOf(ZONE_DATA_ADOPT), 3u);
    EXPECT_EQ(after.CountOf(ZONE_DATA_ADOPT), 1u);

    // Unchanged values ask nobody.
    EXPECT_EQ(zone.ChangeMode(1, 2048, 2048, 2048), kSuccess);
    EXPECT_EQ(a.CountOf(ZONE_DATA_ADOPT), 3u);

    // The same mode change now goes through, which shows that the rollback left the zone usable.
    TwoBlockAlignment(refusing, 0);
    ASSERT_EQ(zone.AdoptZoneMode(6), kSuccess);
    EXPECT_EQ(a.Alignment(), 2u * 2336);
    EXPECT_EQ(zone.BlockSize(), 2336u);
}

TEST(ZoneModeChange, AnAlignmentOffTheNewBlocksIsRefused) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    TestData a(0), b(0);
    // The callback accepts any mode and insists on 4096, which is two blocks of 2048 but no
    // multiple of 2336. The refusal thus comes from the zone's own check, and a has to be adopted
    // once more under the old sizes.
    b.onAdopt = [](TestData& self) {
        self.SetAlignment(4096);
        return ResultCode{0};
    };
    ASSERT_EQ(zone.AddData(&a), kSuccess);
    ASSERT_EQ(zone.AddData(&b), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(zone.AdoptZoneMode(9), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1005, "Illegal alignement in FsVolumeZone::ChangeMode()"));
    EXPECT_EQ(zone.Mode(), 1);
    EXPECT_EQ(b.Alignment(), 4096u);
    EXPECT_EQ(a.CountOf(ZONE_DATA_ADOPT), 3u);
}

TEST(ZoneModeChange, AMetaZoneRefusalUndoesTheParent) {
    FsVolumeZone zone(1, 2048, 2048, 2048, false);
    auto* meta = new FsVolumeZone(1, 2048, 2048, 2048, true);
    meta->SetMetaZone(meta);
    zone.SetMetaZone(meta);
    TestData parentData(0), metaData(0);
    TwoBlockAlignment(parentData, 0);
    // Mode 16 has blocks of 2352, which parentData accepts and only metaData refuses. Both zones
    // must end with 2048 again and both objects with an alignment of 2 * 2048, or parent and meta
    // zone would disagree about the block size.
    TwoBlockAlignment(metaData, 2352);
    metaData.SetFlags(ZD_METADATA);
    ASSERT_EQ(zone.AddData(&parentData), kSuccess);
    ASSERT_EQ(zone.AddData(&metaData), kSuccess);
    EXPECT_EQ(zone.AdoptZoneMode(16), kMediumOrImageUnusable);
    EXPECT_EQ(zone.BlockSize(), 2048u);
    EXPECT_EQ(meta->BlockSize(), 2048u);
    EXPECT_EQ(parentData.Alignment(), 4096u);
    EXPECT_EQ(metaData.Alignment(), 4096u);
}

TEST(ZoneLifetime, DeletingAZoneDeletesWhatItOwns) {
    // The counter is static and shared by the tests, so it is reset before the first object here
    // is created.
    TestData::alive = 0;
    auto* zone = new FsVolumeZone(1, 2048, 2048, 2048, true);
    auto* meta = new FsVolumeZone(1, 2048, 2048, 2048, true);
    meta->SetMetaZone(meta);
    zone->SetMetaZone(meta);
    auto* owned = new TestData(1, 10, true);
    auto* ownedMeta = new TestData(1, 10, true);
    ownedMeta->SetFlags(ZD_METADATA);
    // Created without ownership, yet it is deleted with the zone, because the zone owns the
    // separators in its cache slots.
    auto* separator = new TestData(0, 100, false);
    TestData kept(1, 20), keptMeta(1, 20);
    keptMeta.SetFlags(ZD_METADATA);
    for (TestData* data : {owned, ownedMeta, separator, &kept, &keptMeta})
        ASSERT_EQ(zone->AddData(data), kSuccess);
    zone->SetCachedSeparator(0, separator);
    EXPECT_EQ(TestData::alive, 5);

    MountedVolume mounted(11);
    ASSERT_EQ(mounted.volume.AttachZone(zone, nullptr), kSuccess);
    EXPECT_EQ(meta->Volume(), &mounted.volume);
    delete zone;
    // Of the five objects, the two owned ones and the cached separator are gone. The two locals
    // survive and must no longer point to the zone or its meta zone.
    EXPECT_EQ(TestData::alive, 2);
    EXPECT_EQ(kept.Zone(), nullptr);
    EXPECT_EQ(keptMeta.Zone(), nullptr);
    EXPECT_FALSE(kept.node.IsLinked());
    // The zone was deleted while attached, so it has to remove itself from the volume's list.
    EXPECT_EQ(mounted.volume.GetFirstZone(), nullptr);
}

TEST(ZoneLifetime, VolumeOwnsTheZonesItWasGiven) {
    auto volume = std::make_unique<TestVolume>();
    auto* owned = new FsVolumeZone(1, 2048, 2048, 2048, true);
    FsVolumeZone kept(1, 2048, 2048, 2048, false);
    FsVolumeZone between(1, 2048, 2048, 2048, false);
    ASSERT_EQ(volume->AttachZone(owned, nullptr), kSuccess);
    ASSERT_EQ(volume->AttachZone(&kept, nullptr), kSuccess);
    // The second argument names the zone to insert behind, so between goes in front of kept. A
    // zone cannot be placed behind itself, and that failed call must leave the order intact.
    ASSERT_EQ(volume->AttachZone(&between, owned), kSuccess);
    EXPECT_EQ(volume->AttachZone(&kept, &kept), kInternalError);
    EXPECT_EQ(volume->GetFirstZone(), owned);
    EXPECT_EQ(volume->NextZone(owned), &between);
    EXPECT_EQ(volume->GetLastZone(), &kept);
    // Destroys the volume while the two local zones still live, so that their state can be
    // checked. The owned zone is deleted with it, and its pointer must not be used from here on.
    volume.reset();
    EXPECT_EQ(kept.Volume(), nullptr);
    EXPECT_FALSE(kept.node.IsLinked());
    EXPECT_EQ(between.Volume(), nullptr);
}

}  // namespace
