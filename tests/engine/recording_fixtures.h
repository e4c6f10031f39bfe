// Recording a volume of one zone through the session layout and the record
// sequence, into an ISO image file or onto the scripted device; host files as
// zone data; small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/file_sender.h"
#include "engine/iso_image.h"
#include "engine/source_read_ahead.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "engine_fixtures.h"
#include "platform/msglib.h"

// Public medium numbers of the image options.
constexpr uint32_t API_CD_R = 2;
constexpr uint32_t API_DVD_R = 5;
constexpr uint32_t API_DVD_RAM = 7;
constexpr uint32_t API_DVD_PLUS_R = 11;
constexpr uint32_t API_DVD_PLUS_RW = 12;
constexpr uint32_t API_DVD_PLUS_R_DL = 18;
constexpr uint32_t API_DVD_R_DL = 20;
constexpr uint32_t API_BD_RE = 33;

inline FsImageOptions ImageOptions(uint32_t type, uint32_t capacity = 0xFFFFFFFFu, uint32_t block = 0xFFFFFFFFu) {
    return FsImageOptions{type, block, capacity};
}

// A host file sent as the object's whole data.
class FileData : public FsVolumeZoneData {
public:
    FileData(std::string path, uint64_t size, bool strict = false)
        : FsVolumeZoneData(false), path(std::move(path)), strict(strict) {
        SetSize(size);
    }
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override {
        switch (op) {
        case ZONE_DATA_ADOPT:
        case ZONE_DATA_PLACE:
            return kSuccess;
        case ZONE_DATA_WRITE:
            return SendRecDataFromFile(this, ctx, path.c_str(), false, strict, 0, expected);
        default:
            return kInternalError;
        }
    }
    std::string path;
    bool strict;
    uint64_t expected = kAnySourceSize;   // the size the file must still have
};

// Describes FileData objects for the write loop's read-ahead, as a volume
// describes its containers.
inline bool DescribeFileData(FsVolumeZoneData* data, SourceDescription* description) {
    const auto* file = static_cast<const FileData*>(data);
    if (file->path.size() >= sizeof description->path)
        return false;
    memcpy(description->path, file->path.c_str(), file->path.size() + 1);
    description->length = data->GetDataLength();
    description->mode = data->GetFileOpenMode();
    return true;
}

inline std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// A thread status routine for the test: counts position events and, from the
// given count on, cancels the bar.
struct CancelAfter {
    explicit CancelAfter(uint32_t positions) {
        remaining = positions;
        seen = 0;
        MsgRegisterThreadStatFunc(&Routine);
    }
    ~CancelAfter() { MsgRegisterThreadStatFunc(nullptr); }
    static uint32_t Routine(const MsgStatusEvent* event) {
        if (event->code != MSG_EVENT_SETPOS)
            return 0;
        ++seen;
        if (remaining == 0)
            return 1;
        --remaining;
        return 0;
    }
    inline static uint32_t remaining = 0;
    inline static uint32_t seen = 0;
};

// A volume of one zone and an ISO image to record it into.
class IsoRecorder {
public:
    explicit IsoRecorder(uint8_t mode = 1) {
        zone = new FsVolumeZone(255, 2048, 2048, 2048, true);
        EXPECT_EQ(zone->AdoptZoneMode(mode), kSuccess);
        EXPECT_EQ(volume.AttachZone(zone, nullptr), kSuccess);
        space = {};
        space.wantEnd = space.wantFree = space.wantTime = 1;
    }
    ~IsoRecorder() {
        if (image.IsMounted())
            (void)image.Unmount(nullptr);
    }

    [[nodiscard]] ResultCode Mount(const std::string& path, uint32_t type = API_DVD_R, uint32_t capacity = 0xFFFFFFFFu) {
        return image.Mount(nullptr, path.c_str(), ImageOptions(type, capacity));
    }

    // The session block as a data volume prepares it: one track, the disc closed.
    [[nodiscard]] ResultCode Layout(bool forRecording) {
        session.SetDefaults();
        session.closing = SESSION_CLOSE_DISC;
        session.trackCount = 1;
        session.tracks[0].modeWord = zone->Mode();
        return volume.Update(nullptr, &image, &session, forRecording, &space);
    }

    // The volume base class's space check, then the record sequence and the unmount.
    [[nodiscard]] ResultCode Record(void* ctx = nullptr) {
        ResultCode result = Layout(true);
        if (result == kSuccess && session.sessionLength > session.freeBlocks) {
            image.UnlockFromRecording(ctx, nullptr);
            result = kDoesNotFit;
        }
        if (result == kSuccess)
            result = volume.Write(ctx, &image, nullptr);
        const ResultCode unmounted = image.Unmount(ctx);
        return result != kSuccess ? result : unmounted;
    }

    TestVolume volume;
    FsVolumeZone* zone;
    FsVolumeIsoImage image;
    SessionBlock session;
    FsSpaceInfo space;
};

// A volume of zones on the scripted device. The device lays the tracks out one
// behind the other, numbered from 1.
class DeviceRecorder {
public:
    explicit DeviceRecorder(DriveMediumType type, uint32_t zones = 1, uint32_t kind = DEV_KIND_DRIVE)
        : device(type, kind) {
        for (uint32_t i = 0; i < zones; ++i) {
            FsVolumeZone* zone = new FsVolumeZone(255, 2048, 2048, 2048, true);
            EXPECT_EQ(zone->AdoptZoneMode(1), kSuccess);
            EXPECT_EQ(volume.AttachZone(zone, nullptr), kSuccess);
            this->zones.push_back(zone);
        }
        zone = this->zones.empty() ? nullptr : this->zones[0];
        device.Shared().onSetSession = [](SessionBlock* block) {
            uint32_t start = 0;
            for (uint32_t i = 0; i < block->trackCount; ++i) {
                block->tracks[i].trackNumber = static_cast<uint8_t>(i + 1);
                block->tracks[i].start = start;
                start += block->tracks[i].length;
            }
            block->sessionLength = start;
        };
        device.SetSpeeds({1385}, 0);
    }

    [[nodiscard]] ResultCode Mount() {
        const ResultCode result = media.Mount(nullptr, &device);
        device.ClearCalls();
        return result;
    }

    [[nodiscard]] ResultCode Layout(bool forRecording, uint32_t tracks = 0) {
        session.SetDefaults();
        session.closing = SESSION_CLOSE_DISC;
        session.trackCount = static_cast<uint8_t>(tracks != 0 ? tracks : zones.size());
        for (uint32_t i = 0; i < session.trackCount; ++i)
            session.tracks[i].modeWord = 1;
        return volume.Update(nullptr, &media, &session, forRecording, &space);
    }

    [[nodiscard]] ResultCode Record(void* ctx = nullptr) {
        const ResultCode result = Layout(true);
        return result != kSuccess ? result : volume.Write(ctx, &media, nullptr);
    }

    // The calls of these slots, in order.
    std::vector<std::string> Calls(const std::vector<std::string>& slots) const {
        std::vector<std::string> calls;
        for (const DevCall& call : device.Calls()) {
            for (const std::string& slot : slots) {
                if (call.slot == slot)
                    calls.push_back(call.slot);
            }
        }
        return calls;
    }

    ScriptedDevice device;
    FsVolumeDevice media;
    TestVolume volume;
    std::vector<FsVolumeZone*> zones;
    FsVolumeZone* zone;
    SessionBlock session;
    FsSpaceInfo space = {1, 1, 1, 1, 1, 1, 1, 1};
};
