// The image recorder as a device: its emulated configuration per medium, the
// slots that only check, reading with drive-like statuses, disc-structure
// requests and the acceptance of session parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/message_capture.h"
#include "virt_fixtures.h"

namespace {

// Creates numbered images in a scratch folder, so one test can have several discs at once. The
// devices are locals of the tests and are therefore destroyed before the folder.
class VirtDevTest : public ::testing::Test {
protected:
    // Without a capacity the medium's own full size applies, for example 359,849 blocks for medium
    // 1. The device is returned open, which the configuration checks rely on.
    std::unique_ptr<VirtDev> Make(DriveMediumType medium, uint32_t capacity = 0xFFFFFFFFu) {
        const std::string path = dir.File("m" + std::to_string(++images) + ".img");
        DevStatus status = 0;
        auto dev = CreateImage(path, medium, capacity, &status);
        EXPECT_EQ(status, DEV_OK);
        EXPECT_TRUE(dev->Open(nullptr, &status)) << std::hex << status;
        return dev;
    }
    ScratchDir dir;
    int images = 0;
};

// Reads the big-endian numbers of the format capacity list. Each byte is widened before the shift,
// since a plain int could be shifted into its sign bit.
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads the little-endian words of the layer and CD-Text answers. The bytes are copied as they
// are, so this holds on a little-endian host.
uint32_t Le32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

}  // namespace

// The medium alone decides these values. Where disc-at-once is possible, on 1, 2, 11 and 12, its
// modes equal the track modes and capability bit 128 is set; on the other media listed the modes
// are 0 and the bit is clear.
TEST_F(VirtDevTest, TheEmulatedConfigurationFollowsTheMedium) {
    const struct {
        DriveMediumType medium;
        uint32_t features;
        uint32_t capabilities;
        uint32_t trackModes;
        uint32_t daoModes;
        uint32_t topSpeed;
        uint8_t erasable;
    } cases[] = {
        {1, 0x31053, 57249, 983347, 983347, 3900, 0},        // version 2: feature bit 64
        {2, 0x71053, 57249, 983347, 983347, 3900, 1},
        {11, 0x31000, 129, 0x4000000, 0x4000000, 10575, 0},
        {14, 0x31000, 1, 0x4000000, 0, 10575, 0},
        {12, 0x71000, 129, 0x4000000, 0x4000000, 10575, 1},
        {13, 0x50000, 1, 0x4000000, 0, 10575, 1},
        {20, 0x50000, 1, 0x4000000, 0, 2025, 1},
        {21, 0x70000, 1, 0x4000000, 0, 2025, 0},
        {41, 0x30000, 1, 0x4000000, 0, 4425, 0},
        {42, 0x70000, 1, 0x4000000, 0, 4425, 0},
        {43, 0x50000, 1, 0x4000000, 0, 4425, 1},
    };
    for (const auto& c : cases) {
        auto dev = Make(c.medium, 30000);
        const DriveConfig& conf = *dev->config;
        EXPECT_EQ(conf.features, c.features) << int{c.medium};
        EXPECT_EQ(conf.capabilities, c.capabilities) << int{c.medium};
        EXPECT_EQ(conf.trackModes, c.trackModes) << int{c.medium};
        EXPECT_EQ(conf.discAtOnceModes, c.daoModes) << int{c.medium};
        EXPECT_EQ(conf.topSpeed, c.topSpeed) << int{c.medium};
        // The mask leaves 0 or the bit itself, so the expected 1 also fixes the erasable flag as
        // the lowest bit.
        EXPECT_EQ(conf.mediumBits & MEDIUM_BIT_ERASABLE, c.erasable) << int{c.medium};
        EXPECT_EQ(conf.byte51, 100);
        EXPECT_EQ(conf.byte53, 5);   // drive class 200
        EXPECT_EQ(conf.word100, 0x2000000u);
        EXPECT_EQ(conf.word108, 32768u);
        EXPECT_EQ(conf.ioBufferSize, 0x40000u);
        EXPECT_EQ(conf.driveClass, 200);
        ASSERT_NE(dev->speedList, nullptr);
        // There is a single speed, so the current index can be nothing but 0.
        EXPECT_EQ(dev->speedList->count, 1u);
        EXPECT_EQ(dev->speedList->current, 0u);
        EXPECT_EQ(dev->deviceKind, DEV_KIND_IMAGE);
    }
}

// A blank CD is writable from address -150, where the first pre-gap lies, and those 150 blocks
// count as free: 359,849 + 150 = 359,999. A DVD begins at 0, so its free blocks equal its
// capacity.
TEST_F(VirtDevTest, BlankDiscsAndTheirFreeBlocks) {
    auto cd = Make(1);   // 359,849 blocks
    EXPECT_EQ(cd->NextWritable(), 0xFFFFFF6Au);   // -150
    EXPECT_EQ(cd->config->endAddress, 359999u);
    EXPECT_EQ(cd->config->freeBlocks, 359999u);
    EXPECT_EQ(cd->config->discState, 0);
    EXPECT_EQ(cd->config->discStatus, 0x37);
    EXPECT_EQ(cd->config->lastTrack, 0);
    EXPECT_EQ(cd->config->firstTrack, 0);

    auto dvd = Make(11, 100000);
    EXPECT_EQ(dvd->NextWritable(), 0u);
    EXPECT_EQ(dvd->config->endAddress, 100000u);
    EXPECT_EQ(dvd->config->freeBlocks, 100000u);

    // Random access: one track over the whole disc, not appendable but writable.
    auto ra = Make(21, 50000);
    EXPECT_EQ(ra->config->firstTrack, 1);
    EXPECT_EQ(ra->config->lastTrack, 1);
    // The one track over the disc exists before anything is recorded, which is why a random access
    // medium has track 1 where a blank sequential one reports track 0.
    EXPECT_EQ(ra->trackTable->entries[1].state, TRACK_PACKET_FORMATTED);
    EXPECT_EQ(ra->trackTable->entries[1].control, 7);
    EXPECT_EQ(ra->trackTable->entries[1].blockMode, 34);
    EXPECT_EQ(ra->TrackRecord(1).packetSize, 16u);
    // Nothing is written yet on medium 21, so reads inside the track can still meet blank blocks.
    // Medium 13 below counts as written to its end from the start.
    EXPECT_EQ(ra->TrackRecord(1).writtenEnd, 0u);
    EXPECT_EQ(ra->config->discState, 1);
    EXPECT_EQ(ra->config->discStatus & DISC_NOT_WRITABLE, 0);
    auto plus = Make(13, 50000);
    EXPECT_EQ(plus->TrackRecord(1).writtenEnd, kWrittenComplete);
    EXPECT_EQ(plus->TrackRecord(1).packetSize, 1u);
    auto ram = Make(15, 50000);
    // The nominal capacity is 608 blocks above what the track can use: 50000 + 608 = 50608.
    EXPECT_EQ(ram->NominalCapacity(), 50608u);
    EXPECT_EQ(ram->TrackRecord(1).length, 50000u);
}

// These slots do little work, so the test is about which arguments they accept and which status a
// refusal gives. Sizes and selectors that don't fit must fail and not be passed over.
TEST_F(VirtDevTest, TheSlotsThatOnlyCheck) {
    auto dev = Make(11, 10000);
    DevStatus status = 0;
    // The first field is the size of the structure, and 12 is the size accepted. The two sevens
    // show that GetIoParms really writes its zeros.
    DevIoParms parms = {12, 7, 7};
    EXPECT_TRUE(dev->GetIoParms(nullptr, &parms, &status));
    EXPECT_EQ(parms.word1, 0u);
    EXPECT_EQ(parms.word2, 0u);
    parms.length = 16;
    EXPECT_FALSE(dev->GetIoParms(nullptr, &parms, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    EXPECT_FALSE(dev->SetIoParms(nullptr, &parms, &status));
    EXPECT_FALSE(dev->SelectVolumeEx(nullptr, 1, &status));
    EXPECT_EQ(status, DEV_NO_DEVICE);
    // The image recorder has no volume 1 to select, but takes the value 0x100.
    EXPECT_TRUE(dev->SelectVolumeEx(nullptr, 0x100, &status));
    uint32_t capacity = 0;
    EXPECT_TRUE(dev->GetCapacity(nullptr, &capacity, &status));
    EXPECT_EQ(capacity, 10000u);
    DevDefects defects;
    EXPECT_FALSE(dev->ReadDefects(nullptr, &defects, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    auto ra = Make(21, 10000);
    // A defect list is available on the random access medium 21 and refused on the sequential
    // medium 11. The list is empty but still carries its own size of 16.
    EXPECT_TRUE(ra->ReadDefects(nullptr, &defects, &status));
    EXPECT_EQ(defects.length, 16u);
    EXPECT_EQ(defects.count1 + defects.count2, 0u);
    EXPECT_TRUE(dev->Selftest(nullptr, &status));
    EXPECT_TRUE(dev->SetSpeed(nullptr, 4, 0, &status));

    // The copy keeps path, descriptor and the recording options.
    dev->recOption1 = 1;
    dev->recOption4 = 4;
    dev->SetFormatDisc(1);
    dev->SetAddrOption(0);
    // The caller owns the copy and has to delete it. The copy takes over the settings but must be
    // opened on its own, after which it reports the same drive address as the original.
    DevBase* copy = dev->MakeCopyOfObject(nullptr, &status);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->recOption1, 1u);
    EXPECT_EQ(copy->recOption4, 4u);
    EXPECT_EQ(copy->GetFormatDisc(), 1u);
    EXPECT_EQ(copy->GetAddrOption(), 0u);
    EXPECT_STREQ(static_cast<VirtDev*>(copy)->Path(), dev->Path());
    EXPECT_TRUE(copy->Open(nullptr, &status));
    EXPECT_EQ(memcmp(copy->driveAddress, dev->driveAddress, 16), 0);
    delete copy;

    // A path that does not fit makes an object without device.
    const std::string tooLong(1024, 'x');
    const DriveDescriptor entry = RecorderEntry();
    // A constructor can't return a status, so the failure is kept in the object: its kind is
    // DEV_KIND_NONE, it has no descriptor, and the calls below answer DEV_NO_DEVICE.
    VirtDev none(nullptr, tooLong.c_str(), &entry);
    EXPECT_EQ(none.deviceKind, DEV_KIND_NONE);
    EXPECT_EQ(none.descriptor, nullptr);
    EXPECT_EQ(none.MakeCopyOfObject(nullptr, &status), nullptr);
    EXPECT_EQ(status, DEV_NO_DEVICE);
    EXPECT_FALSE(none.Open(nullptr, &status));
    EXPECT_EQ(status, DEV_NO_DEVICE);
}

// The capacity list has a 4-byte header and entries of 8 bytes, and byte 3 gives the length of the
// entries. A buffer of 12 bytes holds one entry and 28 bytes hold three; the answer is cut to what
// fits.
TEST_F(VirtDevTest, FormatCapacitiesAndLayers) {
    auto bd = Make(43);   // 11,826,176 blocks: formatted with spare areas
    uint8_t list[28] = {};
    DevStatus status = 0;
    ASSERT_TRUE(bd->GetDmdi(nullptr, DMDI_FORMAT_CAPACITIES, list, 12, 0, 0, &status));
    EXPECT_EQ(list[3], 8);
    EXPECT_EQ(Be32(list + 4), 11826176u);
    EXPECT_EQ(list[8], 2);
    ASSERT_TRUE(bd->GetDmdi(nullptr, DMDI_FORMAT_CAPACITIES, list, 28, 0, 0, &status));
    EXPECT_EQ(list[3], 24);
    EXPECT_EQ(list[8], 2);
    EXPECT_EQ(Be32(list + 12), 11826176u);
    EXPECT_EQ(list[16], 0xC0);
    // The format without spare areas offers 12,219,392 - 11,826,176 = 393,216 blocks more than the
    // one before it.
    EXPECT_EQ(Be32(list + 20), 12219392u);
    EXPECT_EQ(list[24], 0xC4);
    // Ten bytes hold the header but no whole entry, so the request is refused.
    EXPECT_FALSE(bd->GetDmdi(nullptr, DMDI_FORMAT_CAPACITIES, list, 10, 0, 0, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);

    auto bdr = Make(41);   // unformatted
    ASSERT_TRUE(bdr->GetDmdi(nullptr, DMDI_FORMAT_CAPACITIES, list, 20, 0, 0, &status));
    EXPECT_EQ(list[8], 1);
    EXPECT_EQ(list[16], 0xC8);
    EXPECT_EQ(Be32(list + 12), 11826176u);
    // The unformatted disc answers with the larger figure, the same as the second format of medium
    // 43 above.
    EXPECT_EQ(bdr->GetNextWritableAddress(nullptr), 12219392u);

    uint8_t layers[16] = {};
    auto dl = Make(18, 4171712);
    ASSERT_TRUE(dl->GetDmdi(nullptr, DMDI_LAYER_BOUNDARY, layers, 16, 0, 0, &status));
    EXPECT_EQ(Le32(layers), 2u);
    EXPECT_EQ(Le32(layers + 4), 1u);
    // The capacity is split evenly over the two layers: 4,171,712 / 2 = 2,085,856 blocks each.
    EXPECT_EQ(Le32(layers + 8), 2085856u);
    EXPECT_EQ(Le32(layers + 12), 2085856u);
    auto plus = Make(17);
    ASSERT_TRUE(plus->GetDmdi(nullptr, DMDI_LAYER_BOUNDARY, layers, 16, 0, 0, &status));
    EXPECT_EQ(Le32(layers + 8), 0x40000u);   // no track yet
    // A capacity of whole 16-block units, as the image keeps it.
    auto single = Make(11, 5008);
    ASSERT_TRUE(single->GetDmdi(nullptr, DMDI_LAYER_BOUNDARY, layers, 16, 0, 0, &status));
    EXPECT_EQ(Le32(layers), 1u);
    // With one layer the whole capacity stands where the other discs report the size of a layer.
    EXPECT_EQ(Le32(layers + 8), 5008u);
    EXPECT_FALSE(single->GetDmdi(nullptr, DMDI_PHYSICAL_FORMAT, layers, 16, 0, 0, &status));
    EXPECT_EQ(status, DEV_NO_DEVICE);
    // The layer boundary can be read from an image but not set, not even on a medium where reading
    // it succeeds.
    EXPECT_FALSE(single->SetDmdi(nullptr, DMDI_LAYER_BOUNDARY, layers, 16, 0, 0, &status));
    EXPECT_EQ(status, DEV_NO_DEVICE);
}

// Covers three reasons for a failed read, each with its own status: an address outside any track,
// one behind the written part of a sequential track, and a blank block inside a random access
// track.
TEST_F(VirtDevTest, ReadsAnswerAsADriveWould) {
    DevStatus status = 0;
    std::vector<uint8_t> data;
    // No track: every address lies outside.
    auto blank = Make(11, 10000);
    EXPECT_EQ(ReadAt(blank.get(), 0, 1, &data), DEV_ADDRESS_OUTSIDE);

    // A sequential medium behind the written end, a random-access one.
    auto dvd = Make(11, 10000);
    ASSERT_EQ(RecordSession(dvd.get(), {{100, 34, 1}}, SESSION_LEAVE_OPEN), DEV_OK);
    uint32_t read = 0;
    // Blocks 90 to 109 are asked for but the data ends at 99. The ten readable blocks are
    // delivered and counted although the call as a whole fails.
    EXPECT_EQ(ReadAt(dvd.get(), 90, 20, &data, &read), DEV_READ_BEYOND);
    EXPECT_EQ(read, 10u);
    const std::vector<uint8_t> written = Pattern(100, 2048, 1);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 10 * 2048),
              std::vector<uint8_t>(written.begin() + 90 * 2048, written.end()));
    // Blocks not read keep the request's fill.
    EXPECT_EQ(data[10 * 2048], 0xA5);
    auto ra = Make(21, 10000);
    ASSERT_TRUE(ra->LockForRecording(nullptr, &status));
    // Block 5 belongs to the track that covers the disc but was not written, hence a blank area
    // and not an outside address.
    EXPECT_EQ(ReadAt(ra.get(), 5, 1, &data), DEV_BLANK_AREA);

    // The request is taken only in its own size.
    DevReadRequest request = {};
    // Both a larger and a smaller size are refused, so the length field has to match the structure
    // exactly.
    request.length = sizeof request + 4;
    request.count = 1;
    request.buffer = data.data();
    EXPECT_FALSE(dvd->ReadQuiet(nullptr, &request, &read, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    request.length = 8;
    EXPECT_FALSE(dvd->ReadQuiet(nullptr, &request, &read, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
    request.length = sizeof request;
    // With this flag the request succeeds without handing over data, so the count of blocks read
    // is 0.
    request.flags = DEV_READ_NO_TRANSFER;
    EXPECT_TRUE(dvd->ReadQuiet(nullptr, &request, &read, &status));
    EXPECT_EQ(read, 0u);

    // Read reports an unexpected sense as the image recorder's failure, not an expected one.
    MessageCapture capture;
    request.flags = 0;
    request.address = 0;
    // Read differs from ReadQuiet in that it logs a failure it doesn't expect. An address outside
    // the disc gives one message with number 1300, while reading behind the written part gives
    // none.
    EXPECT_FALSE(blank->Read(nullptr, &request, &read, &status, true));
    EXPECT_EQ(status, DEV_ADDRESS_OUTSIDE);
    EXPECT_EQ(capture.Count(1300), 1u);
    capture.Clear();
    request.address = 200;
    EXPECT_FALSE(dvd->Read(nullptr, &request, &read, &status, true));
    EXPECT_EQ(capture.Count(1300), 0u);   // beyond the written part: expected
}

// First runs single changes to a good block through SetSession, then checks the layout that
// WrSetSession works out. The device is locked beforehand, as it must be to accept a session.
TEST_F(VirtDevTest, SessionParametersAreCheckedAndLaidOut) {
    auto dev = Make(1, 100000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    // Not cleared here, because WrGetSession fills the block before it is used.
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    // Brings the block back to one good data track of 1000 blocks. A failed ASSERT in here leaves
    // just the lambda and not the test.
    auto fresh = [&]() {
        ASSERT_TRUE(dev->WrGetSession(nullptr, block.get(), &status)) << std::hex << status;
        block->trackCount = 1;
        block->tracks[0].length = 1000;
        block->tracks[0].modeWord = 1;
    };
    fresh();
    EXPECT_EQ(block->firstTrack, 1);
    EXPECT_EQ(block->tracks[0].BlockMode(), 1);

    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so each converts to this plain function
        // pointer.
        void (*change)(SessionBlock*);
        DevStatus status;
    };
    // Each entry breaks one rule. Six tracks from 95 on would end at number 100, beyond the 99 a
    // disc can have. The catalogue number must consist of digits, and the ISRC must not contain a
    // hyphen. The last two entries are accepted and show that the checks aren't too strict.
    const Case cases[] = {
        {"format 5", [](SessionBlock* b) { b->format = 5; }, DEV_NOT_SUPPORTED},
        {"closing 4", [](SessionBlock* b) { b->closing = 4; }, DEV_NOT_SUPPORTED},
        {"too many tracks", [](SessionBlock* b) { b->firstTrack = 95; b->trackCount = 6; }, DEV_DOES_NOT_FIT},
        {"catalogue of letters", [](SessionBlock* b) { memcpy(b->catalogue, "12345678901AB", 13); }, DEV_NOT_SUPPORTED},
        {"bad ISRC", [](SessionBlock* b) { memcpy(b->tracks[0].isrc, "US-AB1234567", 12); }, DEV_NOT_SUPPORTED},
        {"raw mode not writable", [](SessionBlock* b) { b->tracks[0].SetBlockMode(7); }, DEV_NOT_SUPPORTED},
        {"reserved audio track", [](SessionBlock* b) {
             // The reservation is refused because of the audio mode 16; a data track may carry the
             // same flag.
             b->tracks[0].modeWord = 16 | TRACK_RESERVED_OPEN;
         }, DEV_NOT_SUPPORTED},
        {"index points going back", [](SessionBlock* b) {
             // Index points must rise through the track, and here the second, 50, lies before the
             // first, 100.
             b->tracks[0].modeWord = 16 | (2u << TRACK_INDEX_COUNT_SHIFT);
             b->tracks[0].indexPoints[0] = 100;
             b->tracks[0].indexPoints[1] = 50;
         }, DEV_NOT_SUPPORTED},
        {"not the next track", [](SessionBlock* b) { b->firstTrack = 3; }, 0},   // a blank disc may begin anywhere
        {"good catalogue and ISRC", [](SessionBlock* b) {
             memcpy(b->catalogue, "1234567890123", 13);
             memcpy(b->tracks[0].isrc, "USABC1234567", 12);
         }, 0},
    };
    for (const Case& c : cases) {
        // The block has to be renewed for each case, or the change made by the case before would
        // still be in it.
        fresh();
        c.change(block.get());
        // SetSession returns its status directly, where WrSetSession returns success or failure
        // and stores the status through a pointer.
        EXPECT_EQ(dev->SetSession(nullptr, block.get()), c.status) << c.what;
    }

    // A data track is laid out track-at-once: pre-gap 150, two run-out blocks,
    // the session format from its mode.
    fresh();
    block->format = kSessionFormatAuto;
    block->closing = SESSION_LEAVE_OPEN;
    block->tracks[0].length = 100;
    ASSERT_TRUE(dev->WrSetSession(nullptr, block.get(), &status)) << std::hex << status;
    EXPECT_EQ(block->tracks[0].start, 0u);
    EXPECT_EQ(block->tracks[0].preGap, 150u);
    EXPECT_EQ(block->tracks[0].length, 300u);   // lengthened to the minimum
    // The lowest bit of adjustment tells the caller that the track isn't as requested; here 100
    // blocks became 300.
    EXPECT_NE(block->tracks[0].adjustment & 1, 0);
    EXPECT_EQ((block->tracks[0].modeWord >> TRACK_POSTGAP_COUNT_SHIFT) & 3, 2u);
    EXPECT_EQ(block->format, 1);
    EXPECT_EQ(block->leadIn, 4500u);
    EXPECT_EQ(block->leadOut, 6750u);
    EXPECT_EQ(block->sessionLength, 452u);   // 150 + 300 + 2
    EXPECT_TRUE(dev->SessionValid());
}

// A finalised write-once disc is not writable (status bit 64): every closed-disc
// check refuses it.
TEST_F(VirtDevTest, AFinalisedDiscTakesNothingMore) {
    // The disc can still be opened and read after closing, but locking fails, and without the lock
    // GetSession and SetSession answer DEV_NOT_LOCKED.
    auto dev = Make(1, 100000);
    ASSERT_EQ(RecordSession(dev.get(), {{300, 1, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    DevStatus status = 0;
    ASSERT_TRUE(dev->Open(nullptr, &status));
    EXPECT_NE(dev->config->discStatus & DISC_NOT_WRITABLE, 0);
    EXPECT_EQ(dev->config->blankOrAppendable, 0u);
    EXPECT_FALSE(dev->LockForRecording(nullptr, &status));
    EXPECT_EQ(status, DEV_NOT_LOCKED);
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    EXPECT_EQ(dev->GetSession(nullptr, block.get()), DEV_NOT_LOCKED);
    EXPECT_EQ(dev->SetSession(nullptr, block.get()), DEV_NOT_LOCKED);
    // A closed rewritable disc stays writable: erasing makes it blank again.
    auto rw = Make(2, 100000);
    ASSERT_EQ(RecordSession(rw.get(), {{300, 1, 1}}, SESSION_CLOSE_DISC), DEV_OK);
    ASSERT_TRUE(rw->Open(nullptr, &status));
    EXPECT_EQ(rw->config->discStatus & DISC_NOT_WRITABLE, 0);
    EXPECT_TRUE(rw->LockForRecording(nullptr, &status));
    // The lock was granted here, and still no session is available: the closed disc has to be
    // erased before it can take one.
    EXPECT_EQ(rw->GetSession(nullptr, block.get()), DEV_NOT_LOCKED);
}

// Lead-in packs belong to a disc-at-once session, so the session is set first and the packs
// follow. They are then read back through a second object, once directly and once as CD-Text.
TEST_F(VirtDevTest, LeadInPacksGoIntoTheCdExtBlock) {
    auto dev = Make(1, 100000);
    DevStatus status = 0;
    ASSERT_TRUE(dev->LockForRecording(nullptr, &status));
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    ASSERT_TRUE(dev->WrGetSession(nullptr, block.get(), &status));
    block->discAtOnce = 1;
    block->closing = SESSION_CLOSE_DISC;
    block->tracks[0].length = 1000;
    block->tracks[0].modeWord = 1;
    ASSERT_EQ(dev->SetSession(nullptr, block.get()), DEV_OK);
    ASSERT_EQ(dev->NextSession().discAtOnce, 1);
    // Ten packs of 18 bytes, 180 bytes in total.
    std::vector<uint8_t> packs(18 * 10, 0x3C);
    DevLeadInRecord record = {0, 10, 0, packs.data()};
    ASSERT_TRUE(dev->WrSetSessionLiaRw(nullptr, &record, &status)) << std::hex << status;
    // The buffer still holds ten packs, so the count has to be refused before any data is copied;
    // otherwise the copy would run far past its end.
    record.count = 4000;
    EXPECT_FALSE(dev->WrSetSessionLiaRw(nullptr, &record, &status));
    EXPECT_EQ(status, DEV_DOES_NOT_FIT);
    // The count is still too large, yet the status is DEV_NOT_SUPPORTED: the kind is checked
    // before the count.
    record.kind = 1;
    EXPECT_FALSE(dev->WrSetSessionLiaRw(nullptr, &record, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);

    // The first device is still open at this point, so the packs must already be in the image and
    // not just in its memory.
    auto reader = MakeDevice(dev->Path());
    ASSERT_TRUE(reader->Open(nullptr, &status));
    ASSERT_NE(reader->CdExt(), nullptr);
    EXPECT_EQ(reader->CdExt()->packCount, 10u);
    EXPECT_EQ(reader->CdExt()->packs[17], 0x3C);

    // The copy access reports them as CD-Text.
    std::vector<uint8_t> text(4 + kCopyCdTextBytes);
    ASSERT_EQ(reader->CopyOpen(nullptr, nullptr), 0u);
    ASSERT_EQ(reader->CopyGetCdText(nullptr, text.data()), 0u);
    EXPECT_EQ(Le32(text.data()), 10u);
    // The packs follow a 4-byte count, so 4 + 179 is the last byte of the tenth pack.
    EXPECT_EQ(text[4 + 179], 0x3C);
    EXPECT_EQ(reader->CopyClose(nullptr), 0u);

    // A DVD image has no lead-in data.
    auto dvd = Make(11, 100000);
    ASSERT_TRUE(dvd->LockForRecording(nullptr, &status));
    // The same values were accepted on the CD, so the refusal is due to the medium alone.
    record = {0, 10, 0, packs.data()};
    EXPECT_FALSE(dvd->WrSetSessionLiaRw(nullptr, &record, &status));
    EXPECT_EQ(status, DEV_NOT_SUPPORTED);
}
