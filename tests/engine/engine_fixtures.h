// Zone data, a volume and a mounted medium of the engine tests' own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "support/scripted_device.h"

// A zone data object whose answers the test chooses. Without hooks it accepts
// every zone, keeps its offset, and writes its recorded length (rounded up to
// blocks) of its fill byte.
class TestData : public FsVolumeZoneData {
public:
    explicit TestData(uint64_t size = 0, uint32_t priority = kDefaultDataPriority, bool owned = false)
        : FsVolumeZoneData(owned) {
        SetSize(size);
        if (priority != kDefaultDataPriority)
            (void)SetDataPriority(priority);
        ++alive;
    }
    ~TestData() override { --alive; }

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override {
        commands.push_back(op);
        switch (op) {
        case ZONE_DATA_ADOPT:
            return onAdopt ? onAdopt(*this) : 0;
        case ZONE_DATA_PLACE:
            placedAt.push_back(Offset());
            return onPlace ? onPlace(*this) : 0;
        case ZONE_DATA_WRITE:
            return onWrite ? onWrite(*this, ctx) : WriteFill(ctx, GetRecLength());
        default:
            return kInternalError;
        }
    }

    // Sends `bytes` (rounded up to blocks) of the fill byte in pieces of at most 64 KiB.
    [[nodiscard]] ResultCode WriteFill(void* ctx, uint64_t bytes) {
        const uint64_t block = Zone()->BlockSize();
        uint64_t left = (bytes + block - 1) / block * block;
        std::vector<uint8_t> piece(static_cast<size_t>(left < 65536 ? left : 65536 / block * block), fill);
        while (left != 0) {
            const uint32_t count = static_cast<uint32_t>(left < piece.size() ? left : piece.size());
            const ResultCode result = Zone()->SendRecData(ctx, piece.data(), count);
            if (result != kSuccess)
                return result;
            left -= count;
        }
        return kSuccess;
    }

    size_t CountOf(uint32_t op) const {
        size_t count = 0;
        for (uint32_t c : commands)
            count += c == op ? 1 : 0;
        return count;
    }

    std::vector<uint32_t> commands;
    std::vector<uint64_t> placedAt;
    std::function<ResultCode(TestData&)> onAdopt;
    std::function<ResultCode(TestData&)> onPlace;
    std::function<ResultCode(TestData&, void*)> onWrite;
    uint8_t fill = 0xA5;

    inline static int alive = 0;
};

// An engine volume as the volume model makes one: reads go to the medium.
class TestVolume : public FsVolume {
public:
    [[nodiscard]] ResultCode ReadMedium(void* ctx, DevReadRequest* request, uint32_t flag) override {
        return ReadMediumSectors(ctx, medium, request, flag);
    }
};

// A volume on a medium mounted over a scripted device, with a recording buffer.
class MountedVolume {
public:
    explicit MountedVolume(DriveMediumType type, bool incremental = true) : device(type) {
        device.Conf().topSpeed = 0;
        EXPECT_EQ(media.Mount(nullptr, &device), kSuccess);
        volume.medium = &media;
        media.device->sessionContinued = incremental ? 1 : 0;
        media.device->lockedForRecording = 1;
        volume.recBuffer = AllocDioBuffer(kRecBufferSize);
        volume.recordedAreaEnd = kAllSectorsRecorded;
        device.ClearCalls();
    }
    ~MountedVolume() {
        while (FsVolumeZone* zone = volume.GetLastZone())
            volume.DetachZone(zone);
        volume.medium = nullptr;
        FreeDioBuffer(volume.recBuffer);
        volume.recBuffer = nullptr;
    }

    // The calls the engine made on its copy of the device, of these slots only.
    std::vector<const DevCall*> Writes() const {
        std::vector<const DevCall*> writes;
        for (const DevCall& call : device.Calls()) {
            if (call.slot == "IncWrite" || call.slot == "WrData" || call.slot == "IncFlush")
                writes.push_back(&call);
        }
        return writes;
    }

    ScriptedDevice device;
    FsVolumeDevice media;
    TestVolume volume;
};
