// The image recorder's layouts: session layouts of the CD, DVD and BD families,
// the disc layout after sessions, and the recognition of the first track.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "virt_fixtures.h"

namespace {

// Gives each test its own scratch directory and a way to lay out a session without recording it.
// The tests then compare what the device made of the request, read through NextSession, with
// figures worked out by hand.
class VirtLayoutTest : public ::testing::Test {
protected:
    // The device comes back locked for recording, so tests must not ask BeginDataTrack to lock it
    // again. The counter gives every image its own file, which lets one test hold several media at
    // once.
    std::unique_ptr<VirtDev> Make(DriveMediumType medium, uint32_t capacity = 0xFFFFFFFFu) {
        const std::string path = dir.File("m" + std::to_string(++images) + ".img");
        auto dev = CreateImage(path, medium, capacity);
        DevStatus status = 0;
        EXPECT_TRUE(dev->LockForRecording(nullptr, &status)) << std::hex << status;
        return dev;
    }
    // A session block of the device with the tracks given as (length, mode word).
    DevStatus Lay(VirtDev* dev, std::vector<std::pair<uint32_t, uint32_t>> tracks, uint8_t dao, uint8_t closing,
                  SessionBlock* block, uint32_t preGap = 0) {
        DevStatus status = 0;
        if (!dev->WrGetSession(nullptr, block, &status))
            return status;
        block->discAtOnce = dao;
        // The device chooses the session format itself, which is what CdSessionFormats checks.
        block->format = kSessionFormatAuto;
        block->closing = closing;
        block->trackCount = static_cast<uint8_t>(tracks.size());
        for (size_t i = 0; i < tracks.size(); ++i) {
            // Tests reuse one block for several layouts, so what an earlier request left in the
            // track is cleared first.
            memset(&block->tracks[i], 0, sizeof block->tracks[i]);
            block->tracks[i].length = tracks[i].first;
            block->tracks[i].modeWord = tracks[i].second;
            block->tracks[i].preGap = preGap;
        }
        return dev->SetSession(nullptr, block);
    }
    ScratchDir dir;
    int images = 0;
};

}  // namespace

TEST_F(VirtLayoutTest, DvdTracksTrackAtOnce) {
    auto dev = Make(11, 1000000);
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    ASSERT_EQ(Lay(dev.get(), {{1, 34}, {1000, 34}}, 0, SESSION_LEAVE_OPEN, block.get()), DEV_OK);
    const SessionBlock& laid = dev->NextSession();
    EXPECT_EQ(laid.tracks[0].start, 0u);
    EXPECT_EQ(laid.tracks[0].length, 1u);
    // One block is padded to 16 and followed by 16 link blocks, so the second track starts at 32.
    EXPECT_EQ(laid.tracks[1].start, 32u);
    EXPECT_EQ(laid.tracks[1].length, 1000u);
    EXPECT_NE(laid.tracks[0].modeWord & TRACK_RESERVED_OPEN, 0u);   // data tracks are reserved ones
    // The second track's 1000 blocks round up to 1008, and 16 link blocks make 1024. The track
    // length itself stays 1000; only the session length counts the padding.
    EXPECT_EQ(laid.sessionLength, 32u + 1024u);
    EXPECT_EQ(laid.leadIn, 53344u);
    // First session ending below 534,016 and below 65,280: 28,672 less 96, plus the rest up to 65,280.
    EXPECT_EQ(laid.leadOut, 28672u - 96u + (65280u - 1056u));

    // Pauses and pre-gaps have no place on a DVD.
    ASSERT_EQ(Lay(dev.get(), {{100, 34}}, 0, SESSION_LEAVE_OPEN, block.get(), 150), DEV_OK);
    EXPECT_EQ(dev->NextSession().tracks[0].preGap, 0u);
    // Bit 4 of `adjustment` reports that the requested pre-gap was changed, here from 150 to 0.
    EXPECT_NE(dev->NextSession().tracks[0].adjustment & 4, 0);

    // Disc-at-once on a blank DVD-R of one track.
    ASSERT_EQ(Lay(dev.get(), {{100, 34}}, 1, SESSION_CLOSE_DISC, block.get()), DEV_OK);
    EXPECT_EQ(dev->NextSession().discAtOnce, 1);
    // The 100 blocks count as 112, the next multiple of 16, in the lead-out.
    EXPECT_EQ(dev->NextSession().leadOut, 534016u - 112u + 0x25000u);
    // Disc-at-once is dropped without an error when a second track is asked for: the call succeeds
    // and the flag comes back 0.
    ASSERT_EQ(Lay(dev.get(), {{100, 34}, {100, 34}}, 1, SESSION_CLOSE_DISC, block.get()), DEV_OK);
    EXPECT_EQ(dev->NextSession().discAtOnce, 0);
}

// Each track of 33 blocks grows to 64, the next multiple of 32, and the tracks follow one another
// with no link blocks between them: 0, 64, 128, and 192 in all. Unlike on the DVD, the track
// length itself is rounded. The disc-at-once request is turned off as well.
TEST_F(VirtLayoutTest, BdTracksOn32BlockUnits) {
    auto dev = Make(41);
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    ASSERT_EQ(Lay(dev.get(), {{33, 34}, {33, 34}, {33, 34}}, 1, SESSION_LEAVE_OPEN, block.get()), DEV_OK);
    const SessionBlock& laid = dev->NextSession();
    EXPECT_EQ(laid.discAtOnce, 0);
    EXPECT_EQ(laid.tracks[0].start, 0u);
    EXPECT_EQ(laid.tracks[1].start, 64u);
    EXPECT_EQ(laid.tracks[2].start, 128u);
    EXPECT_EQ(laid.tracks[0].length, 64u);
    EXPECT_EQ(laid.sessionLength, 192u);
    EXPECT_EQ(laid.leadIn, 0u);
    EXPECT_EQ(laid.leadOut, 0u);
}

TEST_F(VirtLayoutTest, CdPreGapsAndGaps) {
    auto dev = Make(1);
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    // The first audio track written disc-at-once: a pre-gap of at most 225 ...
    ASSERT_EQ(Lay(dev.get(), {{1000, 16}}, 1, SESSION_CLOSE_DISC, block.get(), 300), DEV_OK);
    EXPECT_EQ(dev->NextSession().discAtOnce, 1);
    // 300 is cut to 225, and bit 4 of `adjustment` tells the caller so.
    EXPECT_EQ(dev->NextSession().tracks[0].preGap, 225u);
    EXPECT_NE(dev->NextSession().tracks[0].adjustment & 4, 0);
    // ... unless the pre-gap is recorded with the data.
    ASSERT_EQ(Lay(dev.get(), {{1000, 16 | TRACK_PREGAP_IN_DATA}}, 1, SESSION_CLOSE_DISC, block.get(), 300), DEV_OK);
    EXPECT_EQ(dev->NextSession().tracks[0].preGap, 300u);

    // Track-at-once: data tracks take 150, audio tracks keep two run-out blocks apart.
    ASSERT_EQ(Lay(dev.get(), {{1000, 1}, {1000, 16}, {1000, 16}}, 0, SESSION_LEAVE_OPEN, block.get(), 0), DEV_OK);
    const SessionBlock& laid = dev->NextSession();
    EXPECT_EQ(laid.tracks[0].preGap, 150u);
    EXPECT_EQ(laid.tracks[0].start, 0u);
    EXPECT_EQ(laid.tracks[1].preGap, 150u);   // audio after data
    // The data track's 1000 blocks, two run-out blocks and this track's own pre-gap put the start
    // at 1152; a start lies behind its pre-gap, not before it.
    EXPECT_EQ(laid.tracks[1].start, 1000u + 2u + 150u);
    EXPECT_EQ(laid.tracks[2].start, laid.tracks[1].start + 1000u + 2u + laid.tracks[2].preGap);
    EXPECT_EQ(laid.format, 1);
}

// The order and the modes of the tracks decide the format. An audio track in front gives 0 even
// with data behind it, and mode 6 gives 3 when it comes first but 2 after mode 1. Mode 9 alone
// counts as 1, yet does not change a session that begins with mode 6.
TEST_F(VirtLayoutTest, CdSessionFormats) {
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> tracks;
        uint8_t format;
    } cases[] = {
        {{{300, 1}}, 1},
        {{{300, 16}, {300, 1}}, 0},   // audio first
        {{{300, 6}}, 3},              // mode-2 data
        {{{300, 1}, {300, 6}}, 2},    // mode 1, then mode 2
        {{{300, 6}, {300, 9}}, 3},
        {{{300, 9}}, 1},
    };
    for (const auto& c : cases) {
        // A new image for each case keeps one layout from influencing the next.
        auto dev = Make(1);
        std::unique_ptr<SessionBlock> block(new SessionBlock);
        ASSERT_EQ(Lay(dev.get(), c.tracks, 0, SESSION_LEAVE_OPEN, block.get(), 150), DEV_OK);
        EXPECT_EQ(dev->NextSession().format, c.format) << c.tracks.size() << " tracks, first " << c.tracks[0].second;
    }
}

// Another session can follow only if the gap between sessions fits. The 300 blocks and two of
// run-out end at 302, and 6750 + 4500 more lead to 11552: far beyond 2000 blocks, but well within
// 100000. Without room the request still succeeds, with `closing` changed to close the disc and no
// next session address.
TEST_F(VirtLayoutTest, ClosingASessionWithoutRoomClosesTheDisc) {
    auto dev = Make(1, 2000);
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    ASSERT_EQ(Lay(dev.get(), {{300, 1}}, 0, SESSION_CLOSE_SESSION, block.get()), DEV_OK);
    EXPECT_EQ(dev->NextSession().closing, SESSION_CLOSE_DISC);
    EXPECT_EQ(dev->NextSession().nextSession, 0xFFFFFFFFu);
    auto big = Make(1, 100000);
    ASSERT_EQ(Lay(big.get(), {{300, 1}}, 0, SESSION_CLOSE_SESSION, block.get()), DEV_OK);
    EXPECT_EQ(big->NextSession().closing, SESSION_CLOSE_SESSION);
    EXPECT_EQ(big->NextSession().nextSession, 302u + 6750u + 4500u);
}

TEST_F(VirtLayoutTest, TheDiscLayoutAfterSessions) {
    // A CD: the first session's lead-out and the next lead-in come before the second session.
    auto cd = Make(1, 100000);
    ASSERT_EQ(RecordSession(cd.get(), {{300, 1, 1}}, SESSION_CLOSE_SESSION), DEV_OK);
    ASSERT_TRUE(cd->Open(nullptr, nullptr));
    // Closing only the session opens an empty second one, which is already counted here.
    EXPECT_EQ(cd->config->lastSession, 2);
    EXPECT_EQ(cd->config->discState, 2);
    EXPECT_EQ(cd->trackTable->entries[1].length, 302u);   // with its run-out
    EXPECT_EQ(cd->NextWritable(), 302u + 11250u);
    // 88298 blocks remain: the stored capacity is 150 less than the one asked for, and the track
    // and the whole gap behind it are taken off as well.
    EXPECT_EQ(cd->config->freeBlocks, 100000u - 150u - 302u - 11250u);
    ASSERT_EQ(RecordSession(cd.get(), {{300, 1, 2}}, SESSION_CLOSE_SESSION), DEV_OK);
    ASSERT_TRUE(cd->Open(nullptr, nullptr));
    EXPECT_EQ(cd->trackTable->entries[2].start, 302u + 11250u + 150u);
    // Behind a second session the gap is only 6750 blocks, where the first one took 11250.
    EXPECT_EQ(cd->NextWritable(), cd->trackTable->entries[2].start + 302u + 6750u);

    // A DVD+R: 2,048 link blocks when the last session holds no track yet, else 16.
    auto dvd = Make(14, 100000);
    ASSERT_EQ(RecordSession(dvd.get(), {{100, 34, 1}}, SESSION_LEAVE_OPEN), DEV_OK);
    ASSERT_TRUE(dvd->Open(nullptr, nullptr));
    const uint32_t end = dvd->trackTable->entries[1].start + dvd->trackTable->entries[1].length;
    EXPECT_EQ(dvd->NextWritable(), end + 16u);
    // RecordSession unlocked the device at its end, so finalising needs a new lock. Passing 1
    // closes the session and opens an empty one, which moves the next address from 16 to 2048
    // blocks behind the track.
    ASSERT_TRUE(dvd->LockForRecording(nullptr, nullptr));
    ASSERT_TRUE(dvd->FinaliseSession(nullptr, 240, 1, nullptr, nullptr));
    EXPECT_EQ(dvd->NextWritable(), end + 2048u);

    // The tracks' data follow one another on 4 KiB boundaries.
    auto mixed = Make(1, 100000);
    ASSERT_EQ(RecordSession(mixed.get(), {{301, 16, 1}, {301, 16, 2}}, SESSION_LEAVE_OPEN), DEV_OK);
    ASSERT_TRUE(mixed->Open(nullptr, nullptr));
    EXPECT_EQ(mixed->TrackRecord(1).dataOffset, kImageDataOffsetV2);
    EXPECT_EQ(mixed->TrackRecord(2).dataOffset % 4096, 0u);
    // 301 blocks of 2352 bytes take 707952 bytes, which is no multiple of 4096, so the second
    // track has to be moved up. The two bounds allow no overlap and less than 4096 bytes of
    // padding.
    EXPECT_GE(mixed->TrackRecord(2).dataOffset, kImageDataOffsetV2 + 301u * 2352u);
    EXPECT_LT(mixed->TrackRecord(2).dataOffset, kImageDataOffsetV2 + 301u * 2352u + 4096u);
}

namespace {

// Builds just enough of a file system for the first track to be recognised: identifiers and type
// bytes, but no directories or files. The track must be longer than 256 blocks to hold the anchor.
std::vector<uint8_t> Descriptors(bool joliet, bool udfAnchor, bool cdi) {
    // 300 blocks: the volume descriptors from block 16, an anchor at 256.
    std::vector<uint8_t> data(300 * 2048, 0);
    auto block = [&](uint32_t n) { return data.data() + size_t{n} * 2048; };
    uint8_t* pvd = block(16);
    pvd[0] = 1;
    memcpy(pvd + 1, cdi ? "CD-I " : "CD001", 5);
    uint32_t next = 17;
    if (joliet) {
        uint8_t* svd = block(next++);
        svd[0] = 2;
        memcpy(svd + 1, "CD001", 5);
        // The escape sequence by which a supplementary volume descriptor is known as a Joliet one.
        svd[88] = 0x25;
        svd[89] = 0x2F;
        svd[90] = 0x45;
    }
    // The terminator follows the last descriptor: block 17, or 18 when the Joliet descriptor takes
    // 17.
    uint8_t* terminator = block(next);
    terminator[0] = 255;
    memcpy(terminator + 1, "CD001", 5);
    if (udfAnchor) {
        uint8_t* tag = block(256);
        tag[0] = 2;
        uint8_t sum = 0;
        // The tag checksum adds up the 16 tag bytes except byte 4, where it is stored itself. With
        // only the first byte set, it is 2.
        for (int i = 0; i < 16; ++i) {
            if (i != 4)
                sum = static_cast<uint8_t>(sum + tag[i]);
        }
        tag[4] = sum;
    }
    return data;
}

}  // namespace

// Each feature adds its own bit: 2 for the volume descriptor, 4 for Joliet, 8 for the anchor. The
// CD-I identifier keeps bit 2 and shows in the disc state instead, 4 in place of 1.
TEST_F(VirtLayoutTest, WhatTheFirstTrackHolds) {
    const struct {
        bool joliet;
        bool anchor;
        bool cdi;
        uint16_t bits;
        uint8_t state;
    } cases[] = {
        {false, false, false, 2, 1},
        {true, false, false, 2 | 4, 1},
        {true, true, false, 2 | 4 | 8, 1},
        {false, false, true, 2, 4},
    };
    for (const auto& c : cases) {
        auto dev = Make(11, 100000);
        DevStatus status = 0;
        // Make has locked the device already, hence false. The 300 blocks match the size of the
        // data, so the track is filled completely.
        ASSERT_EQ(BeginDataTrack(dev.get(), 300, false), DEV_OK);
        const std::vector<uint8_t> data = Descriptors(c.joliet, c.anchor, c.cdi);
        ASSERT_EQ(dev->WrData(nullptr, data.data(), static_cast<uint32_t>(data.size()), &status), data.size());
        ASSERT_TRUE(dev->WrSeekEnd(nullptr, &status));
        ASSERT_TRUE(dev->WrEnd(nullptr, &status));
        // A second handle has to find the contents from the image file, not from what the writer
        // holds in memory.
        auto reader = MakeDevice(dev->Path());
        ASSERT_TRUE(reader->Open(nullptr, &status));
        EXPECT_EQ(reader->config->contentBits, c.bits) << c.joliet << c.anchor << c.cdi;
        EXPECT_EQ(reader->config->discState, c.state);
    }
    // Nothing recognisable on a random-access medium.
    auto ra = Make(43, 50000);
    EXPECT_EQ(ra->config->contentBits, 0x8000);
}
