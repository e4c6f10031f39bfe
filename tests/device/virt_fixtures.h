// What the image recorder's tests share: a scratch image, the image recorder's
// descriptor, and a recording that drives the device as the record sequence does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "support/scratch.h"

// Short waits: the tests make others hold the image on purpose.
struct QuickRetries {
    QuickRetries() {
        ImageRetryTimes times;
        times.accessDenied = 300;
        times.accessStep = 20;
        times.copy1 = 200;
        times.cdExt = 100;
        times.blockStep = 20;
        SetImageRetryTimesForTesting(times);
    }
    ~QuickRetries() { SetImageRetryTimesForTesting(ImageRetryTimes()); }
};

inline DriveDescriptor RecorderEntry() {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    return entry;
}

inline std::unique_ptr<VirtDev> MakeDevice(const std::string& path) {
    const DriveDescriptor entry = RecorderEntry();
    return std::unique_ptr<VirtDev>(new VirtDev(nullptr, path.c_str(), &entry));
}

// A new image of the medium, closed again; the device that made it stays usable.
inline std::unique_ptr<VirtDev> CreateImage(const std::string& path, DriveMediumType medium,
                                            uint32_t capacity = 0xFFFFFFFFu, DevStatus* status = nullptr) {
    auto dev = MakeDevice(path);
    DevStatus result = 0;
    dev->MakeFile(nullptr, medium, 0xFFFFFFFFu, capacity, &result);
    if (status != nullptr)
        *status = result;
    return dev;
}

// Deterministic contents of a block.
inline std::vector<uint8_t> Pattern(uint32_t blocks, uint32_t size, uint32_t seed) {
    std::vector<uint8_t> data(size_t{blocks} * size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

struct TrackSpec {
    uint32_t blocks;        // data blocks written
    uint8_t mode;           // block mode
    uint32_t seed;          // of the contents
};

// Records one session the way the record sequence does on a drive: session
// block with the session left open while writing, each track written and ended,
// then the session closed (closing 0 closes the disc, 1 the session). Answers
// the first failing status; `block` receives the laid-out session block.
// Locks the device (with lock) and lays out one open session of a single data
// track (mode 34) of `blocks` blocks, as a writer does before its first data.
DevStatus BeginDataTrack(DevBase* dev, uint32_t blocks, bool lock);

DevStatus RecordSession(DevBase* dev, const std::vector<TrackSpec>& tracks, uint8_t closing,
                        SessionBlock* laidOut = nullptr, uint32_t stopAfterBytes = 0xFFFFFFFFu);
// Reads `count` blocks at `address` through the device.
DevStatus ReadAt(DevBase* dev, uint32_t address, uint32_t count, std::vector<uint8_t>* data, uint32_t* read = nullptr);
