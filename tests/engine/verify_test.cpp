// Verification of recorded zones over a scripted device: the read-back through
// a copy-library stand-in (as a drive's or an image's track verification would
// deliver it) and the random mode that reads straight through the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/cs.h"
#include "engine/verify.h"
#include "engine_fixtures.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"
#include "support/message_capture.h"

namespace {

constexpr uint32_t kSector = 2048;

// The copy library's track verification over the scripted device: reads the
// track in pieces and calls the verifier back for each, as an ISO image or a
// drive's copy access does.
class CopyMedium : public FsVolumeDevice {
public:
    [[nodiscard]] ResultCode CpyOpen(void*, uint32_t) override {
        opened = true;
        return kSuccess;
    }
    [[nodiscard]] ResultCode CpyClose(void*) override {
        opened = false;
        return kSuccess;
    }
    // Delivers the track piece by piece to the function named in the callback block, until the
    // track ends, a sector cannot be read, the function refuses, or it sets the end mark. It runs
    // on the verifier's reader thread.
    [[nodiscard]] ResultCode CpyVerifyTracks(void*, void* parameters, void* callbackData) override {
        // Kept so that a test can look at the parameters the verifier passed.
        memcpy(&params, parameters, sizeof params);
        // Read once at the start: a test may change the flag for the next verification while this
        // call is still running.
        const bool hang = hangAtEnd.load();
        auto* record = static_cast<CopyVerifyBlock*>(callbackData);
        if (record == nullptr || record->length != sizeof(CopyVerifyBlock) || record->function == nullptr)
            return kBadParameter;
        record->track = 1;
        // The address behind the last sector. With trackSectors 0 the loop does not run, the
        // callback gets no block at all and the result is still success.
        const uint32_t end = trackStart + trackSectors;
        std::vector<uint8_t> buffer(size_t{pieceSectors} * sectorBytes);
        ResultCode result = kSuccess;
        // The address moves on at the end of the body, after the block has been accepted.
        for (uint32_t address = trackStart; address < end;) {
            // A track of 103 sectors comes in pieces of 32, 32, 32 and 7.
            const uint32_t count = end - address < pieceSectors ? end - address : pieceSectors;
            bool failed = false;
            for (uint32_t i = 0; i < count; ++i) {
                const std::vector<uint8_t> sector = SectorAt(address + i);
                memcpy(&buffer[size_t{i} * sectorBytes], sector.data(), sectorBytes);
                // One unreadable sector fails the whole piece, including the sectors read before
                // it.
                failed = failed || address + i == unreadable;
            }
            // Each block gets a fresh copy, so whatever the callback changes in it does not carry
            // over to the next.
            CopyVerifyBlock copy = *record;
            // A failed block names the unreadable sector instead of the start of the piece, and
            // has no buffer and no bytes. With pieces of 32 from address 200, a failure at 245
            // falls in the piece at 232 and is delivered with address 245.
            copy.address = failed ? unreadable : address;
            copy.buffer = failed ? nullptr : buffer.data();
            copy.sectors = count;
            copy.bytes = failed ? 0 : count * sectorBytes;
            copy.status = failed ? 0xFFFFFFFFu : 0;
            // Goes both ways: it tells the callback that this is the last block, and the callback
            // may set it to ask for no more.
            uint32_t endMark = address + count >= end || failed ? 1 : 0;
            // Counted before the callback, so blocks that are refused are included.
            ++blocks;
            const uint32_t answer = copy.function(&copy, &endMark);
            if (answer != 0) {
                // A nonzero answer ends the reading and is turned into the result of the call.
                result = answer == 1 ? 510 : answer == 3 ? 7 : 8;
                break;
            }
            // A failed block ends the track even when end marks are being ignored.
            if (failed || (endMark != 0 && honourEndMark))
                break;
            address += count;
        }
        // A library slow to come back: the reader cannot end before it does.
        if (hang) {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The last access to this object before returning. A test that waits for it knows that
            // the reader has left the loop.
            hungReturned.store(true);
        }
        return result;
    }

    // The sector as the copy library reads it back.
    std::vector<uint8_t> SectorAt(uint32_t address) const {
        // A test can supply its own sectors here, for layouts that differ from what the device
        // stores.
        if (sectorAt)
            return sectorAt(address);
        // Holds only while the mounted device is a ScriptedDevice or derived from one.
        std::vector<uint8_t> block = static_cast<ScriptedDevice*>(device)->Block(address);
        block.resize(sectorBytes, 0);
        return block;
    }

    CopyVerifyParams params = {};
    uint32_t trackStart = 0;
    uint32_t trackSectors = 0;
    uint32_t sectorBytes = kSector;
    uint32_t pieceSectors = 32;
    // kNoAddress means that every sector can be read.
    uint32_t unreadable = kNoAddress;
    bool honourEndMark = true;
    bool opened = false;
    std::function<std::vector<uint8_t>(uint32_t)> sectorAt;
    // Atomic, because the reader thread and the test thread both use these while a reader may
    // still be running.
    std::atomic<uint32_t> blocks{0};
    std::atomic<bool> hangAtEnd{false};
    std::atomic<bool> release{false};
    std::atomic<bool> hungReturned{false};
};

// A scripted device whose reads fail where the test says, by address.
class PatchyDevice : public ScriptedDevice {
public:
    using ScriptedDevice::ScriptedDevice;
    // The inherited copy would be a plain ScriptedDevice, whose reads do not fail by address. It
    // is made for its status and its failure case, then replaced by a PatchyDevice on the same
    // shared state.
    DevBase* MakeCopyOfObject(void* task, DevStatus* status) override {
        DevBase* plain = ScriptedDevice::MakeCopyOfObject(task, status);
        if (plain == nullptr)
            return nullptr;
        delete plain;
        auto* copy = new PatchyDevice(SharedState(), deviceKind);
        // The pointer is shared, not the set copied, so an address inserted later through either
        // device counts for both.
        copy->unreadable = unreadable;
        return copy;
    }
    bool Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool report) override {
        // The read is carried out first, so a failure of the scripted device itself comes before
        // the addresses in the set.
        if (!ScriptedDevice::Read(task, request, blocksRead, status, report))
            return false;
        for (uint32_t address : *unreadable) {
            // The first test keeps the unsigned subtraction from wrapping. A request for 16 blocks
            // at 1024 covers 1024 to 1039, so address 1030 fails it.
            if (address >= request->address && address - request->address < request->count) {
                if (blocksRead != nullptr)
                    *blocksRead = 0;
                SetStatus(status, 0x0311);   // unrecovered read error
                return false;
            }
        }
        return true;
    }
    // Set before the verification starts.
    std::shared_ptr<std::set<uint32_t>> unreadable = std::make_shared<std::set<uint32_t>>();
};

// A volume with one zone on a scripted device, recorded through the engine's
// writers and then verified.
class Rig {
public:
    // Sets up by hand what the record sequence would otherwise prepare: the record buffer, the
    // device state, the medium and the track number. The sector size is used for both the device's
    // blocks and the zone.
    explicit Rig(DriveMediumType type = 11, bool incremental = false, uint8_t mode = 1, uint32_t sectorSize = kSector)
        : device(type), zone(mode, sectorSize, sectorSize, sectorSize, false) {
        device.Conf().topSpeed = 0;
        device.Conf().blockSize = static_cast<uint16_t>(sectorSize);
        // The mount comes before media.device is used below.
        EXPECT_EQ(media.Mount(nullptr, &device), kSuccess);
        volume.medium = &media;
        media.device->sessionContinued = incremental ? 1 : 0;
        media.device->lockedForRecording = 1;
        volume.recBuffer = AllocDioBuffer(kRecBufferSize);
        volume.recordedAreaEnd = kAllSectorsRecorded;
        EXPECT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
        zone.SetTrackNumber(1);
    }
    // The zone is destroyed before the volume and must be detached first. The record buffer
    // belongs to the rig, so it is freed here and the volume's pointer cleared.
    ~Rig() {
        volume.verifier = nullptr;
        volume.DetachZone(&zone);
        volume.medium = nullptr;
        FreeDioBuffer(volume.recBuffer);
        volume.recBuffer = nullptr;
    }

    // An object of `sectors` sectors of `fill`, fixed at a sector offset when given.
    TestData& Add(uint32_t sectors, uint8_t fill, uint32_t atSector = kNoAddress) {
        // Held by pointer, so that the objects keep their addresses when the vector grows; both
        // the zone and the returned reference depend on that.
        objects.push_back(std::make_unique<TestData>(uint64_t{sectors} * zone.SectorSize()));
        TestData& data = *objects.back();
        data.fill = fill;
        if (atSector != kNoAddress) {
            data.SetFlags(ZD_FIXED);
            data.SetOffset(uint64_t{atSector} * zone.SectorSize());
        }
        EXPECT_EQ(zone.AddData(&data), kSuccess);
        return data;
    }

    // Lays the zone out at `start` and records it.
    void Record(uint32_t start = 0) {
        // The layout has to exist before the zone gets its start and is written; the length used
        // below comes from it too.
        ASSERT_EQ(zone.Update(nullptr), kSuccess);
        zone.SetStart(start);
        ASSERT_EQ(zone.Write(nullptr), kSuccess);
        media.trackStart = start;
        media.trackSectors = zone.Length();
        // What the device records from here on belongs to the verification.
        device.ClearCalls();
    }

    [[nodiscard]] ResultCode Verify(uint32_t mode) {
        volume.recOptions.mode = mode;
        // Made at the first use and then kept, so that one verifier can serve several runs. A test
        // that needs random mode puts its own in place before calling Verify.
        if (verifier == nullptr)
            verifier = std::make_unique<FsVolumeVerify>(&volume);
        // Set for the length of the call. With the pointer null, writing the zone records it
        // instead of verifying.
        volume.verifier = verifier.get();
        const ResultCode result = verifier->VerifyZone(nullptr, &zone);
        volume.verifier = nullptr;
        return result;
    }

    // Takes the device's address, not the sector within the zone: for a zone that starts at 200,
    // address 203 is sector 3. A byte outside the block throws.
    void Corrupt(uint32_t address, uint32_t byte) { device.Shared().blocks[address].at(byte) ^= 0x40; }

    // The device comes first and the verifier last, so the verifier is destroyed before the volume
    // and the medium it works with, and the device after both.
    PatchyDevice device;
    CopyMedium media;
    TestVolume volume;
    FsVolumeZone zone;
    std::vector<std::unique_ptr<TestData>> objects;
    std::unique_ptr<FsVolumeVerify> verifier;
};

TEST(Verify, RecordedZonePassesBothModes) {
    Rig rig;
    rig.Add(40, 0x11);
    rig.Add(3, 0x22, 100);
    rig.Add(1, 0x00);   // zeros sent as data
    rig.Record();
    // The fixed object ends at 100 + 3 = 103. The single sector of zeros is not fixed and finds
    // room in the gap from 40 to 99, so it adds nothing to the length.
    ASSERT_EQ(rig.zone.Length(), 103u);
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(mode), kSuccess);
        EXPECT_TRUE(capture.Messages().empty());
        EXPECT_FALSE(rig.verifier->IsActive());
    }
    // The replay wrote nothing.
    EXPECT_EQ(rig.device.CountOf("WrData"), 0u);
    EXPECT_EQ(rig.device.CountOf("IncWrite"), 0u);
}

TEST(Verify, ChangedByteIsWrongDataInModeTwoOnly) {
    // Sector 60 lies in the gap between 40 and 99, which no object sends but which is compared as
    // well. Sector 102 is the last of the zone, and its last byte checks that the comparison goes
    // right to the end.
    const struct {
        const char* what;
        uint32_t address;
        uint32_t byte;
    } cases[] = {
        {"in an object", 7, 100},
        {"in the gap between objects", 60, 0},
        {"in the last byte of the zone", 102, kSector - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, since a corrupted block stays corrupted.
        Rig rig;
        rig.Add(40, 0x11);
        rig.Add(3, 0x22, 100);
        rig.Record();
        rig.Corrupt(c.address, c.byte);
        {
            MessageCapture capture;
            EXPECT_EQ(rig.Verify(1), kSuccess);   // readable is all mode 1 asks
            EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 0u);
        }
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
        ASSERT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 1u);
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "track 1: wrong data in sector " +
                                                                 std::to_string(c.address) + "."));
        EXPECT_EQ(capture.Count(MSG_VERIFY_FAILED), 0u);
    }
}

TEST(Verify, UnreadableSectorFailsWithItsAddress) {
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        Rig rig(11, true);   // incremental: the first write names the zone's start
        rig.Add(64, 0x33);
        rig.Record(200);
        rig.media.unreadable = 245;
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(mode), kVerifyMismatch);
        ASSERT_EQ(capture.Count(MSG_VERIFY_FAILED), 1u);
        // This message gives the address on the disc, 245, whereas wrong data are reported by the
        // sector within the zone, as the next test shows with address 203 and sector 3.
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_FAILED, "track 1 failed at sector 245."));
        EXPECT_EQ(capture.Count(MSG_VERIFY_WRONG_DATA), 0u);
    }
}

TEST(Verify, WhatComesFirstInTheZoneIsReported) {
    // The reader reads ahead: an unreadable sector further on must not hide
    // wrong data before it, nor be reported with it.
    Rig rig(11, true);
    rig.Add(64, 0x33);
    rig.Record(200);
    rig.Corrupt(203, 5);
    rig.media.unreadable = 250;
    // With pieces of 8 the wrong byte is in the first block, 200 to 207, and the unreadable sector
    // in the seventh, 248 to 255. The reader may already have met the error when the comparison
    // finds the byte.
    rig.media.pieceSectors = 8;
    MessageCapture capture;
    EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "wrong data in sector 3."));
    EXPECT_EQ(capture.Count(MSG_VERIFY_FAILED), 0u);
}

TEST(Verify, ReadBackCutShortIsWrongData) {
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        Rig rig;
        rig.Add(50, 0x44);
        rig.Record();
        // Blocks of 32 and 13 sectors come back and the reader ends without an error. Sector 45 is
        // the first that is missing.
        rig.media.trackSectors = 45;   // the image ends early
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(mode), kVerifyMismatch);
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_FAILED, "at sector 45."));

        rig.media.trackSectors = 0;   // nothing at all comes back
        // Without a single block the verification must still fail, not wait for one or take the
        // empty track as verified.
        EXPECT_EQ(rig.Verify(mode), kVerifyMismatch);
    }
}

TEST(Verify, ReaderFailureIsTheResult) {
    Rig rig;
    rig.Add(8, 0x55);
    rig.Record();
    rig.volume.medium = nullptr;   // the reader finds no medium
    // The error met in the reader thread comes back as the result of VerifyZone.
    EXPECT_EQ(rig.Verify(1), kDriveNotReady);
    rig.volume.medium = &rig.media;
    EXPECT_EQ(rig.Verify(1), kSuccess);   // the next zone starts afresh
}

TEST(Verify, AudioZonesOnlyWhenAsked) {
    Rig rig(11, false, 16, 2352);
    rig.Add(20, 0x66);
    rig.Record();
    rig.media.sectorBytes = 2352;
    // A changed byte that no run below may report, because audio is not compared.
    rig.Corrupt(3, 17);
    // The first option word is 1 by default: not read at all.
    EXPECT_EQ(rig.Verify(2), kSuccess);
    EXPECT_EQ(rig.media.blocks.load(), 0u);
    // Asked for, audio is only read, never compared.
    rig.volume.recOptions.words[0] = 0;
    EXPECT_EQ(rig.Verify(2), kSuccess);
    EXPECT_GT(rig.media.blocks.load(), 0u);
    // A sector that cannot be read fails the audio zone all the same.
    rig.media.unreadable = 4;
    MessageCapture capture;
    EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_FAILED, "at sector 4."));
}

TEST(Verify, NothingRunsWithoutAMode) {
    Rig rig;
    rig.Add(8, 0x55);
    rig.Record();
    EXPECT_EQ(rig.Verify(0), kSuccess);
    EXPECT_EQ(rig.media.blocks.load(), 0u);
    // The mode is still 0 here, so a null zone is refused even when there would be nothing to
    // verify.
    EXPECT_EQ(rig.verifier->VerifyZone(nullptr, nullptr), kNotAllowed);
}

TEST(Verify, ParametersOfTheTrackVerification) {
    const struct {
        uint8_t mode;
        uint32_t sectorSize;
        uint32_t readBytes;
        uint32_t raw408;
        uint32_t raw416;
    } cases[] = {
        {1, 2048, 2048, 0, 0}, {4, 2336, 2336, 1, 0}, {5, 2336, 2336, 1, 0},
        {9, 2336, 2336, 1, 0}, {7, 2352, 2352, 0, 1}, {10, 2352, 2352, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Rig rig(11, false, c.mode, c.sectorSize);
        rig.Add(4, 0);
        rig.Record();
        // Changed after recording, so that the word of track 7 can be told from that of track 1.
        rig.zone.SetTrackNumber(7);
        rig.media.sectorBytes = c.readBytes;
        rig.volume.recOptions.bytes[0] = 0x12;
        rig.volume.recOptions.bytes[1] = 0x34;
        ASSERT_EQ(rig.Verify(1), kSuccess);
        // The parameters are checked as 32-bit words. The indices below are byte offsets divided
        // by four, so 408 / 4 is word 102.
        const uint32_t* w = rig.media.params.words;
        // The first 100 words are indexed by track number: word 7 is set for track 7, and the
        // others must stay zero.
        for (uint32_t i = 0; i < 100; ++i)
            EXPECT_EQ(w[i], i == 7 ? 1u : 0u) << i;
        EXPECT_EQ(w[408 / 4], c.raw408);
        EXPECT_EQ(w[412 / 4], 1u);
        EXPECT_EQ(w[416 / 4], c.raw416);
        EXPECT_EQ(w[420 / 4], 1u);
        EXPECT_EQ(w[440 / 4], 1u);
        // The two option bytes form one little-endian value: 0x12 is the low byte and 0x34 the
        // next, giving 0x3412.
        EXPECT_EQ(w[444 / 4], 0x3412u);
        EXPECT_EQ(w[448 / 4], 1u);
    }
}

// XA sectors read back with their subheader and error-correction bytes.
TEST(Verify, SectorLayoutsOfTheZoneModes) {
    // Mode 2: each 2048-byte sector comes back as subheader, data, 280 bytes.
    {
        Rig rig(11, false, 2, kSector);
        rig.Add(10, 0x77);
        rig.Record();
        // 2336 bytes are 8 of subheader, 2048 of data and 280 behind them, though the zone was
        // recorded in blocks of 2048.
        rig.media.sectorBytes = 2336;
        // Captured by reference, so the same hook delivers good sectors in the first run and one
        // bad sector in the second.
        uint32_t corrupted = kNoAddress;
        rig.media.sectorAt = [&rig, &corrupted](uint32_t address) {
            std::vector<uint8_t> sector(2336, static_cast<uint8_t>(address));   // subheader and EDC differ
            const std::vector<uint8_t> data = rig.device.Block(address);
            memcpy(&sector[8], data.data(), kSector);
            if (address == corrupted)
                sector[8 + 2047] ^= 1;
            return sector;
        };
        EXPECT_EQ(rig.Verify(2), kSuccess);
        corrupted = 9;
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
        EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "sector 9."));
    }
    // Mode 6: form-1 sectors compare subheader and data, not the last 280
    // bytes; form-2 sectors compare 2332 bytes, or nothing when the second
    // option word says so.
    const struct {
        const char* what;
        bool form2;
        uint32_t byte;
        uint32_t skipForm2;
        ResultCode expected;
    } cases[] = {
        {"form 1, subheader", false, 3, 1, 510},
        {"form 1, last data byte", false, 2055, 1, 510},
        {"form 1, error correction", false, 2056, 1, 0},
        {"form 2, data", true, 2000, 1, 0},
        {"form 2, data compared", true, 2000, 0, 510},
        {"form 2, spare bytes", true, 2332, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(11, false, 6, 2336);
        TestData& data = rig.Add(6, 0);
        // Runs for the recording and again for the replay, and sends the same sectors both times.
        data.onWrite = [&c](TestData& self, void* ctx) {
            std::vector<uint8_t> sectors(6 * 2336, 0x5C);
            for (uint32_t i = 0; i < 6; ++i)
                sectors[i * 2336 + 2] = c.form2 ? 0x20 : 0x08;
            return self.Zone()->SendRecData(ctx, sectors.data(), static_cast<uint32_t>(sectors.size()));
        };
        rig.Record();
        rig.media.sectorBytes = 2336;
        rig.volume.recOptions.words[1] = c.skipForm2;
        rig.Corrupt(4, c.byte);
        EXPECT_EQ(rig.Verify(2), c.expected);
    }
}

TEST(Verify, ZonesOneAfterAnotherWithOneVerifier) {
    Rig rig;
    rig.Add(20, 0x10);
    rig.Record();
    FsVolumeZone second(1, kSector, kSector, kSector, false);
    // The second zone is attached behind the first. It is a local that ends before the rig, which
    // is why the test detaches it at the end.
    ASSERT_EQ(rig.volume.AttachZone(&second, &rig.zone), kSuccess);
    second.SetTrackNumber(2);
    TestData other(10 * kSector);
    other.fill = 0x20;
    ASSERT_EQ(second.AddData(&other), kSuccess);
    ASSERT_EQ(second.Update(nullptr), kSuccess);
    second.SetStart(20);
    ASSERT_EQ(second.Write(nullptr), kSuccess);

    rig.Corrupt(3, 0);
    EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
    // Rig::Verify cleared the pointer. The calls below go to the verifier directly, so the volume
    // needs it again for the replay.
    rig.volume.verifier = rig.verifier.get();
    rig.media.trackStart = 20;
    rig.media.trackSectors = 10;
    // The mismatch in the first zone must leave nothing behind that fails the second.
    EXPECT_EQ(rig.verifier->VerifyZone(nullptr, &second), kSuccess);
    // Address 25 in a zone that starts at 20 is sector 5.
    rig.Corrupt(25, 0);
    MessageCapture capture;
    EXPECT_EQ(rig.verifier->VerifyZone(nullptr, &second), kVerifyMismatch);
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "track 2: wrong data in sector 5."));
    rig.volume.verifier = nullptr;
    rig.volume.DetachZone(&second);
}

TEST(Verify, ReaderStopsAtTheNextBlockAfterAMismatch) {
    // 640 sectors in pieces of 16 are 40 blocks, and the wrong byte is in the first. Honouring the
    // end mark must leave most of them unread, while ignoring it delivers all 40 and must not
    // block the reader.
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour);
        Rig rig;
        rig.Add(640, 0x31);
        rig.Record();
        rig.media.pieceSectors = 16;   // 40 blocks
        rig.media.honourEndMark = honour;
        rig.Corrupt(1, 0);
        EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
        // At most the blocks read ahead; a library that ignores the end mark
        // still gets every further block handed back at once.
        if (honour)
            EXPECT_LE(rig.media.blocks.load(), FsVolumeVerify::kReadAheadBlocks + 2);
        else
            EXPECT_EQ(rig.media.blocks.load(), 40u);
    }
}

TEST(Verify, CallsOutsideAZoneAreRefused) {
    TestVolume volume;
    FsVolumeVerify verifier(&volume);
    MessageCapture capture;
    uint8_t byte = 0;
    EXPECT_EQ(verifier.VerifyData(nullptr, &byte, 1), kInternalError);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Illegal call to FsVolumeVerify::VerifyData()"));
    EXPECT_EQ(verifier.VerifyDataNoCompare(nullptr, 1), kInternalError);
    EXPECT_EQ(verifier.VerifySkipToOffset(nullptr, 0), kInternalError);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Illegal call to FsVolumeVerify::VerifySkipToOffset()"));
    EXPECT_FALSE(verifier.IsActive());
    // With no reader started there is nothing to end, and that counts as success.
    EXPECT_EQ(verifier.TerminateThread(nullptr), kSuccess);
}

TEST(Verify, SkippingBackwardsIsRefused) {
    Rig rig;
    TestData& data = rig.Add(8, 0x12);
    // While recording, the volume has no verifier and all eight sectors are sent. In the replay
    // four sectors, 8192 bytes, have been verified when the skip asks for offset 2048, which lies
    // behind them.
    data.onWrite = [](TestData& self, void* ctx) {
        std::vector<uint8_t> sectors(4 * kSector, 0x12);
        ResultCode result = self.Zone()->SendRecData(ctx, sectors.data(), 4 * kSector);
        FsZoneVerifier* verifier = self.Zone()->Volume()->verifier;
        if (result == kSuccess && verifier != nullptr)
            return verifier->VerifySkipToOffset(ctx, kSector);
        return result != kSuccess ? result : self.Zone()->SendRecData(ctx, sectors.data(), 4 * kSector);
    };
    rig.Record();
    MessageCapture capture;
    EXPECT_EQ(rig.Verify(2), kInternalError);
    EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Illegal alignement in FsVolumeVerify::VerifySkipToOffset()"));
}

uint32_t CancelSecondStep(const MsgStatusEvent* event) {
    // Starts again with each progress bar. Other events do not count, because the increment is
    // reached for SETPOS alone; the second one answers 1, which cancels.
    static int positions = 0;
    if (event->code == MSG_EVENT_BEGIN)
        positions = 0;
    return event->code == MSG_EVENT_SETPOS && ++positions == 2 ? 1 : 0;
}

TEST(Verify, ModeOneStepsProgressAndCancels) {
    Rig rig;
    rig.Add(200, 0x13);
    rig.Record();
    // With no step and no bar nothing can cancel, and the position ends at the zone's 200 sectors.
    rig.volume.progressStep = 0;
    rig.volume.progressPosition = 0;
    EXPECT_EQ(rig.Verify(1), kSuccess);
    EXPECT_EQ(rig.volume.progressPosition, 200u);

    MsgRegisterThreadStatFunc(&CancelSecondStep);
    rig.volume.progressBar = MsgBarCreateEx(nullptr, 7);
    ASSERT_NE(rig.volume.progressBar, nullptr);
    rig.volume.progressStep = 32;
    rig.volume.progressPosition = 0;
    rig.volume.byteRemainder = 0;
    EXPECT_EQ(rig.Verify(1), kCancelled);
    // Two steps of 32 sectors: the cancel comes with the second, so the position stays at 64.
    EXPECT_EQ(rig.volume.progressPosition, 64u);
    // The bar and the status function are taken away again, so that they do not reach the tests
    // that follow.
    MsgBarDestroy(rig.volume.progressBar);
    rig.volume.progressBar = nullptr;
    rig.volume.progressStep = 0;
    MsgRegisterThreadStatFunc(nullptr);
}

// Random mode: the reader reads the device itself, and passed-over runs of a
// random-writable medium move its next read.
class RandomRig : public Rig {
public:
    RandomRig() : Rig(13, true) {
        Add(10, 0x71);
        Add(10, 0x72, 2000);   // the gap before it is passed over from sector 1024 on
    }
};

TEST(VerifyRandom, ReadsTheDeviceAndSkipsPassedOverRuns) {
    RandomRig rig;
    rig.Record();
    ASSERT_EQ(rig.zone.Length(), 2010u);
    // Made here because Rig::Verify would otherwise make a verifier without random mode.
    rig.verifier = std::make_unique<FsVolumeVerify>(&rig.volume);
    ASSERT_EQ(rig.verifier->VerifySetRandomMode(), kSuccess);
    EXPECT_TRUE(rig.verifier->IsRandomMode());
    EXPECT_EQ(rig.Verify(2), kSuccess);
    EXPECT_EQ(rig.media.blocks.load(), 0u);   // the copy library is not used

    // Pieces of one alignment unit from the zone's start; after a few read
    // ahead behind sector 1024 the reader goes on at the passed-over run's end.
    const auto reads = rig.device.CallsOf("Read");
    size_t ahead = 0;
    // Counts the reads before the second object. They must follow each other without a gap: read n
    // begins at 16 * n.
    while (ahead < reads.size() && reads[ahead]->args[0] < 2000) {
        EXPECT_EQ(reads[ahead]->args[0], 16u * ahead) << ahead;
        EXPECT_EQ(reads[ahead]->args[1], 16u) << ahead;
        ++ahead;
    }
    // Sectors 0 to 1023 take 1024 / 16 = 64 reads. How many more are made before the skip takes
    // effect depends on timing, so only the limit is checked.
    EXPECT_GE(ahead, 64u);
    EXPECT_LE(ahead, 64u + 2 * FsVolumeVerify::kRandomReadAheadBlocks);
    // After the skip one read is left, for the ten sectors from 2000 to 2009.
    ASSERT_EQ(reads.size(), ahead + 1);
    EXPECT_EQ(reads[ahead]->args[0], 2000u);
    EXPECT_EQ(reads[ahead]->args[1], 10u);   // up to the zone's end

    rig.Corrupt(2005, 9);
    MessageCapture capture;
    EXPECT_EQ(rig.Verify(2), kVerifyMismatch);
    EXPECT_TRUE(capture.Contains(MSG_VERIFY_WRONG_DATA, "sector 2005."));
}

TEST(VerifyRandom, ReadErrorsOnlyWhereDataAreVerified) {
    // The message names the start of the read that failed, not the bad sector: 2004 is in the read
    // at 2000, and 1030 in the read of 16 sectors at 1024.
    const struct {
        const char* what;
        uint32_t mode;
        uint32_t unreadable;
        ResultCode expected;
        const char* message;
    } cases[] = {
        {"in the passed-over run: never needed", 2, 1030, 0, nullptr},
        {"in data compared", 2, 2004, 510, "track 1 failed at sector 2000."},
        {"mode 1 reads every sector", 1, 1030, 510, "track 1 failed at sector 1024."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RandomRig rig;
        rig.Record();
        rig.verifier = std::make_unique<FsVolumeVerify>(&rig.volume);
        ASSERT_EQ(rig.verifier->VerifySetRandomMode(), kSuccess);
        rig.device.unreadable->insert(c.unreadable);
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(c.mode), c.expected);
        if (c.message == nullptr)
            EXPECT_EQ(capture.Count(MSG_VERIFY_FAILED), 0u);
        else
            EXPECT_TRUE(capture.Contains(MSG_VERIFY_FAILED, c.message));
    }
}

// A reader that does not end is reported, waited for once more and given up;
// it may end later without touching what the verifier has freed.
TEST(VerifyTerminate, SlowReaderIsReportedAndGivenUp) {
    // Two waits follow each other: the verifier's own, and then that of the thread helper. Both
    // are shortened for the test and are shared by the whole process.
    FsVolumeVerify::SetTerminateWaitForTesting(50);
    CsSetThreadTerminateWaitForTesting(50);
    {
        Rig rig;
        rig.Add(20, 0x21);
        rig.Record();
        rig.media.hangAtEnd = true;
        MessageCapture capture;
        // The data match, yet a reader that does not end makes the verification fail.
        EXPECT_EQ(rig.Verify(2), kInternalError);
        EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Failed to terminate thread in FsVolumeVerify::TerminateThread()"));
        EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Failed to terminate thread."));
        // The next zone gets a reader and events of its own.
        rig.media.hangAtEnd = false;
        EXPECT_EQ(rig.Verify(2), kSuccess);
        // The verifier goes while the first reader is still held, and the reader is released
        // afterwards. Anything of the verifier it still used would then be freed memory.
        rig.verifier.reset();
        rig.media.release = true;
        while (!rig.media.hungReturned.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set just before the reader returns. The pause gives its thread time to end
        // before the rig is destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        // Ending within the second wait: only the first report.
        Rig rig;
        rig.Add(20, 0x21);
        rig.Record();
        rig.media.hangAtEnd = true;
        CsSetThreadTerminateWaitForTesting(5000);
        // Releases the reader after 200 ms: later than the first wait of 50, well within the
        // second of 5000.
        std::thread releaser([&rig] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rig.media.release = true;
        });
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(1), kInternalError);
        // A thread must be joined before its object is destroyed, otherwise the program is
        // terminated.
        releaser.join();
        EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Failed to terminate thread in FsVolumeVerify::TerminateThread()"));
        // The full stop matters: the first report goes on with "in FsVolumeVerify", so this text
        // does not match it.
        EXPECT_FALSE(capture.Contains(MSG_INTERNAL, "Failed to terminate thread."));
    }
    // Puts the long waits back for the tests that follow.
    FsVolumeVerify::SetTerminateWaitForTesting(30000);
    CsSetThreadTerminateWaitForTesting(60000);
}

// A medium that says when it is deleted.
class CountedMedium : public CopyMedium {
public:
    // The flag lies outside the object, so it can still be read after the deletion.
    explicit CountedMedium(std::atomic<bool>* deleted) : deleted_(deleted) {}
    ~CountedMedium() override { deleted_->store(true); }

private:
    std::atomic<bool>* deleted_;
};

// A reader that is given up still works in its medium: the owner's letting go
// leaves the medium to the reader, which deletes it when it ends.
TEST(VerifyTerminate, GivenUpReaderKeepsItsMedium) {
    FsVolumeVerify::SetTerminateWaitForTesting(50);
    CsSetThreadTerminateWaitForTesting(50);
    // Declared outside the block, so that it outlives the rig and the medium.
    std::atomic<bool> deleted{false};
    {
        Rig rig;
        rig.Add(20, 0x21);
        rig.Record();
        // Allocated singly and never deleted by the test: the last holder to let go deletes it.
        auto* medium = new CountedMedium(&deleted);
        ASSERT_EQ(medium->Mount(nullptr, &rig.device), kSuccess);
        medium->trackStart = rig.media.trackStart;
        medium->trackSectors = rig.media.trackSectors;
        medium->device->lockedForRecording = 1;
        medium->hangAtEnd = true;
        rig.volume.medium = medium;
        MessageCapture capture;
        EXPECT_EQ(rig.Verify(2), kInternalError);
        EXPECT_TRUE(capture.Contains(MSG_INTERNAL, "Failed to terminate thread."));
        // The volume lets go of its medium, as unmounting does.
        rig.volume.medium = nullptr;
        EXPECT_TRUE(medium->HeldByReader());
        // The owner gives up its hold while the reader is still inside CpyVerifyTracks, so the
        // medium must survive this call.
        FsVolumeMedia::Release(medium);
        EXPECT_FALSE(deleted.load());
        rig.verifier.reset();
        // The pointer is still good because the reader holds the medium. After this line the
        // medium may be gone at any moment, and the test watches the flag instead.
        medium->release = true;
        // The number of rounds is limited, so a medium that is never deleted fails the check below
        // instead of hanging the test.
        for (int i = 0; i < 5000 && !deleted.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(deleted.load());
    }
    FsVolumeVerify::SetTerminateWaitForTesting(30000);
    CsSetThreadTerminateWaitForTesting(60000);
}

}  // namespace
