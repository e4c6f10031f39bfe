// Reading small source files ahead of the write loop.
//
// The write loop sends the zone's objects in order, and each object made of a
// small host file costs an open, a size check, a read and a close: system work
// that keeps the recording thread from sending. While the loop sends one
// object, helper threads read the next small files whole into memory, so that
// the loop only copies their bytes.
//
// Nothing here reports. A file read ahead whose size is not the one described,
// or that can't be opened or read, is simply not handed out: the loop reads
// it again itself and reports what is wrong, as it does without read-ahead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/cs.h"
#include "engine/file_sender.h"
#include "engine/volume.h"
#include "engine/zone.h"

// What the loop would read for an object: the whole of one host file.
struct SourceDescription {
    char path[kHostNameSize];
    uint64_t length;   // the object's data length, which the file must have
    uint32_t mode;     // open mode, with kLocalDiskMode for a file on a local disk
};

// The SourceDescriber (engine/volume.h) is called on the recording thread only.

class SourceReadAhead {
public:
    static constexpr uint32_t kThreads = 4;
    static constexpr uint32_t kSlots = 256;                   // objects read ahead at most
    static constexpr uint64_t kLargestFile = kSendPieceSize;   // larger files stream through the loop
    static constexpr uint64_t kBytesAhead = 8u << 20;         // bytes held ahead at most

    explicit SourceReadAhead(SourceDescriber describe);
    // Stops the helpers and frees everything not taken.
    ~SourceReadAhead();
    SourceReadAhead(const SourceReadAhead&) = delete;
    SourceReadAhead& operator=(const SourceReadAhead&) = delete;

    // Starts the helpers; false when none could start (the loop then reads
    // everything itself, as without read-ahead).
    bool Start();
    // The loop is about to send `current`: queues the small host files that
    // follow it in its zone, as far as the limits allow.
    void Feed(FsVolumeZoneData* current);
    // The bytes of `data` (its whole data length, owned by the caller, who
    // frees them with free()) when they were read ahead as described; null
    // when the loop must read the file itself. Objects queued before `data`
    // and never taken are dropped.
    uint8_t* Take(const FsVolumeZoneData* data);

private:
    enum : uint8_t { kQueued, kReading, kReady, kFailed };
    struct Slot {
        const FsVolumeZoneData* data = nullptr;
        uint64_t offset = 0;
        SourceDescription source{};
        uint8_t* bytes = nullptr;
        uint8_t state = kQueued;
    };

    static uint32_t HelperMain(void* argument);
    void Serve();
    static uint8_t* ReadWhole(const SourceDescription& source);
    // With the lock held: the oldest slot leaves the queue, waiting for a
    // helper still reading it; its bytes are handed back.
    uint8_t* PopFront(std::unique_lock<std::mutex>& lock);
    void Clear();

    SourceDescriber describe_;
    CsThread helpers_[kThreads];
    uint32_t started_ = 0;
    // The queue: slots head_ to tail_ (counted on, taken modulo kSlots); the
    // helpers take them in order from claim_.
    Slot slots_[kSlots];
    uint64_t head_ = 0;
    uint64_t claim_ = 0;
    uint64_t tail_ = 0;
    uint64_t bytesQueued_ = 0;
    bool stop_ = false;
    std::mutex lock_;
    std::condition_variable work_;   // for the helpers: a slot was queued, or stop
    std::condition_variable done_;   // for the loop: a slot was read
    // Recording thread only: the next object to consider and its zone.
    FsVolumeZoneData* cursor_ = nullptr;
    const FsVolumeZone* zone_ = nullptr;
};
