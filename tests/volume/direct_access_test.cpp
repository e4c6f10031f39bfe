// Direct access on the image recorder's media: sectors written at odd places
// and lengths through the packet buffer read back exactly, after the medium
// was closed and mounted again, whether every write was flushed or none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/fault_rules.h"
#include "support/message_capture.h"
#include "volume_fixture.h"

namespace {

constexpr uint32_t kSector = 2048;

// Public medium numbers.
constexpr uint32_t kApiDvdR = 5;
constexpr uint32_t kApiDvdRwRestricted = 12;
constexpr uint32_t kApiDvdPlusRw = 13;
constexpr uint32_t kApiBdRe = 33;

std::vector<uint8_t> Sectors(uint32_t count, uint32_t seed) {
    std::vector<uint8_t> data(size_t{count} * kSector);
    uint32_t x = seed * 2654435761u + 7;
    for (uint8_t& byte : data) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

struct Piece {
    uint32_t address;
    uint32_t count;
};

class DirectAccessTest : public VolumeTest {
protected:
    void TearDown() override {
        Destroy();
        CloseDevice();
    }
    void CloseDevice() {
        if (device != nullptr) {
            uint32_t status = 0;
            EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
            device = nullptr;
        }
    }
    // A new image of the medium, mounted on a new data volume.
    void MountNew(uint32_t apiMedium, const std::string& name) {
        Destroy();
        CloseDevice();
        mxImageOptions options = {sizeof(mxImageOptions), 0, apiMedium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 0;
        device = MxDevCreateImage(nullptr, &status, Host(name).c_str(), &options);
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    // The image opened again by a new device handle and mounted on a new volume.
    void Reopen(const std::string& name) {
        Destroy();
        CloseDevice();
        uint32_t status = 0;
        device = MxDevOpenImage(nullptr, &status, Host(name).c_str());
        ASSERT_NE(device, nullptr) << status;
        MountVolume();
    }
    void MountVolume() {
        Make(14);
        MxDevHandle* handle = reinterpret_cast<MxDevHandle*>(device);
        ASSERT_EQ(volume->MountDev(nullptr, handle->device(), &handle->mounts), kSuccess);
    }
    MxDirectVolume* Direct() { return static_cast<MxDirectVolume*>(volume); }

    // Writes the pieces (each with its own contents) into the model and the disc.
    void WritePieces(const std::vector<Piece>& pieces, bool flushEach, std::vector<uint8_t>* model) {
        uint32_t seed = 1;
        for (const Piece& piece : pieces) {
            const std::vector<uint8_t> data = Sectors(piece.count, seed++);
            const size_t end = size_t{piece.address + piece.count} * kSector;
            if (model->size() < end)
                model->resize(end, 0);
            std::copy(data.begin(), data.end(), model->begin() + size_t{piece.address} * kSector);
            ASSERT_EQ(Direct()->DirectAccessWriteBody(nullptr, piece.address, data.data(), piece.count), kSuccess)
                << piece.address << "+" << piece.count;
            if (flushEach) {
                ASSERT_EQ(Direct()->DirectAccessFlushBody(nullptr), kSuccess);
            }
        }
    }
    // Reads sectors [0, count) in pieces of `step` sectors.
    std::vector<uint8_t> ReadBack(uint32_t count, uint32_t step) {
        std::vector<uint8_t> back(size_t{count} * kSector, 0xEE);
        for (uint32_t at = 0; at < count; at += step) {
            const uint32_t n = count - at < step ? count - at : step;
            EXPECT_EQ(Direct()->DirectAccessReadBody(nullptr, at, back.data() + size_t{at} * kSector, n), kSuccess)
                << at;
        }
        return back;
    }

    MXDEVHANDLE device = nullptr;
};

TEST_F(DirectAccessTest, OddPlacesReadBackExactlyWithAndWithoutFlushes) {
    // Pieces that start and end inside packets, span 16- and 32-sector
    // boundaries, write into a packet twice and come back to an earlier packet.
    const std::vector<Piece> pieces = {{5, 3}, {8, 2}, {14, 5}, {31, 2}, {40, 37}, {3, 1}, {62, 3}, {96, 32}, {9, 20}};
    const struct {
        uint32_t medium;
        uint32_t packet;
    } media[] = {{kApiDvdPlusRw, 16}, {kApiDvdRwRestricted, 16}, {kApiBdRe, 32}};
    for (const auto& m : media) {
        std::vector<std::vector<uint8_t>> discs;
        for (bool flushEach : {true, false}) {
            SCOPED_TRACE(testing::Message() << "medium " << m.medium << (flushEach ? " flushed" : " unflushed"));
            const std::string name = "ra" + std::to_string(m.medium) + (flushEach ? "f" : "n") + ".img";
            MountNew(m.medium, name);
            DirectAccessInfo info = {};
            ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
            EXPECT_EQ(info.structLength, 20u);
            EXPECT_EQ(info.sectorSize, kSector);
            EXPECT_EQ(info.packetSize, m.packet);
            std::vector<uint8_t> model;
            WritePieces(pieces, flushEach, &model);
            model.resize(size_t{160} * kSector, 0);
            // Read back while the last packet may still sit in the buffer.
            EXPECT_TRUE(ReadBack(160, 7) == model);
            ASSERT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);

            // From the file, through another device and volume.
            Reopen(name);
            ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
            const std::vector<uint8_t> back = ReadBack(160, 13);
            EXPECT_TRUE(back == model);
            ASSERT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);
            discs.push_back(back);
        }
        EXPECT_TRUE(discs[0] == discs[1]) << "medium " << m.medium;
    }
}

// A file streamed in pieces of odd sizes onto a write-once disc: each piece
// ends inside a packet that the next one continues, above everything
// written, so the buffered packet must be continued, not loaded anew.
TEST_F(DirectAccessTest, StreamedPiecesOnAWriteOnceDiscKeepTheBufferedPacket) {
    const std::string name = "dvdr.img";
    MountNew(kApiDvdR, name);
    DirectAccessInfo info = {};
    ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
    EXPECT_EQ(info.incremental, 1u);
    const int64_t start = Direct()->directAccess.HighestWritten();
    ASSERT_GE(start, 0);
    std::vector<Piece> pieces;
    uint32_t at = static_cast<uint32_t>(start);
    for (uint32_t count : {3u, 2u, 17u, 1u, 40u, 5u}) {
        pieces.push_back({at, count});
        at += count;
    }
    std::vector<uint8_t> model;
    WritePieces(pieces, false, &model);
    model.erase(model.begin(), model.begin() + static_cast<size_t>(start) * kSector);
    const uint32_t written = at - static_cast<uint32_t>(start);
    std::vector<uint8_t> back(size_t{written} * kSector);
    ASSERT_EQ(Direct()->DirectAccessReadBody(nullptr, static_cast<uint32_t>(start), back.data(), written), kSuccess);
    EXPECT_TRUE(back == model);
    // Above the highest sector written the disc reads as zeros, without a read
    // of the drive (which refuses blocks never written).
    const int64_t highest = Direct()->directAccess.HighestWritten();
    ASSERT_GE(highest, int64_t{at});
    std::vector<uint8_t> above(size_t{40} * kSector, 0xEE);
    ASSERT_EQ(Direct()->DirectAccessReadBody(nullptr, static_cast<uint32_t>(highest) + 3, above.data(), 40), kSuccess);
    EXPECT_TRUE(above == std::vector<uint8_t>(above.size(), 0));
    ASSERT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);

    // From the file, through another device.
    Destroy();
    CloseDevice();
    uint32_t status = 0;
    device = MxDevOpenImage(nullptr, &status, Host(name).c_str());
    ASSERT_NE(device, nullptr) << status;
    DevBase* reader = reinterpret_cast<MxDevHandle*>(device)->device();
    ASSERT_TRUE(reader->Open(nullptr, nullptr));
    std::vector<uint8_t> file(size_t{written} * kSector);
    DevReadRequest request = {sizeof request, static_cast<uint32_t>(start), written, file.data(), 0};
    uint32_t count = 0;
    DevStatus devStatus = 0;
    ASSERT_TRUE(reader->Read(nullptr, &request, &count, &devStatus, false)) << std::hex << devStatus;
    EXPECT_TRUE(file == model);
}

TEST_F(DirectAccessTest, NestedUseLocksTheVolumeUntilTheLastEnd) {
    MountNew(kApiDvdPlusRw, "nest.img");
    MakeFile("f.txt", "x");
    DirectAccessInfo info = {};
    ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
    ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
    const VirtDev* dev = static_cast<const VirtDev*>(volume->GetMediumDevice());
    ASSERT_NE(dev, nullptr);
    {
        MessageCapture capture;
        EXPECT_EQ(AddFile("f.txt"), kBusy);
        EXPECT_EQ(volume->UnmountDev(nullptr), kBusy);
        EXPECT_TRUE(capture.Contains(1025, "Volume is in direct access mode"));
    }
    ASSERT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);
    // The first end only counts down: the track stays open, the volume locked.
    EXPECT_NE(dev->incTrackOpen, 0u);
    EXPECT_NE(dev->lockedForRecording, 0u);
    EXPECT_EQ(AddFile("f.txt"), kBusy);
    ASSERT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);
    EXPECT_EQ(dev->incTrackOpen, 0u);
    EXPECT_EQ(dev->lockedForRecording, 0u);
    EXPECT_EQ(AddFile("f.txt"), kSuccess);
    // Nothing is active any more: reads and writes are refused, an end is harmless.
    uint8_t sector[kSector] = {};
    EXPECT_EQ(Direct()->DirectAccessReadBody(nullptr, 0, sector, 1), kNotAllowed);
    EXPECT_EQ(Direct()->DirectAccessWriteBody(nullptr, 0, sector, 1), kNotAllowed);
    EXPECT_EQ(Direct()->DirectAccessFlushBody(nullptr), kNotAllowed);
    EXPECT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);
}

}  // namespace

namespace {

bool g_failWrites = false;

// The last end closes the medium whatever it answers: a volume left locked
// then could never be unlocked, its handle being gone.
TEST_F(DirectAccessTest, AFailingLastEndStillUnlocksTheVolume) {
    MountNew(kApiDvdPlusRw, "failing-end.img");
    MakeFile("f.txt", "x");
    DirectAccessInfo info = {};
    ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
    const std::vector<uint8_t> data = Sectors(3, 4);
    ASSERT_EQ(Direct()->DirectAccessWriteBody(nullptr, 40, data.data(), 3), kSuccess);
    SetDeviceFaultRule([](const char* operation, uint64_t, uint32_t) -> uint32_t {
        return g_failWrites && strcmp(operation, "write") == 0 ? 5u : 0u;
    });
    struct Unhook {
        ~Unhook() {
            g_failWrites = false;
            SetDeviceFaultRule(nullptr);
        }
    } unhook;
    g_failWrites = true;
    EXPECT_NE(Direct()->EndDirectAccessBody(nullptr), kSuccess);
    g_failWrites = false;
    EXPECT_FALSE(Direct()->directAccessActive);
    EXPECT_EQ(AddFile("f.txt"), kSuccess);
    ASSERT_EQ(Direct()->BeginDirectAccessBody(nullptr, &info), kSuccess);
    EXPECT_EQ(Direct()->EndDirectAccessBody(nullptr), kSuccess);
}

}  // namespace
