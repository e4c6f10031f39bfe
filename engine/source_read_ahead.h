// Reading small source files ahead of the write loop.
//
// The write loop sends the zone's objects in order, and each object made of a
// small host file costs an open, a size check, a read and a close: system work
// that keeps the recording thread from sending. While the loop sends one
// object, helper threads read the next small files whole into memory, so that
// the loop only copies their bytes.
//
// Nothing here reports. A file read ahead whose size or identity is not the
// one described, or that can't be opened or read, is simply not handed out: the loop reads
// it again itself and reports what is wrong, as it does without read-ahead.
#pragma once

#include <atomic>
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
    SourceIdentity identity;   // the file it must still be
};

// The SourceDescriber (engine/volume.h) is called on the recording thread only.

class SourceReadAhead {
public:
    static constexpr uint32_t kThreads = 4;
    static constexpr uint32_t kSlots = 256;                   // objects read ahead at most
    static constexpr uint32_t kRefill = 64;                   // free slots before the queue is topped up
    static constexpr uint64_t kLargestFile = kSendPieceSize;   // larger files stream through the loop
    static constexpr uint64_t kBytesAhead = 8u << 20;         // bytes held ahead at most
    static constexpr uint32_t kKeptBytes = 16384;             // a slot keeps a buffer up to this size

    explicit SourceReadAhead(SourceDescriber describe);
    // Stops the helpers and frees everything.
    ~SourceReadAhead();
    SourceReadAhead(const SourceReadAhead&) = delete;
    SourceReadAhead& operator=(const SourceReadAhead&) = delete;

    // Turns the read-ahead on; false without a describer. The helpers start
    // with the first file queued; when none can start, the loop reads
    // everything itself, as without read-ahead.
    bool Start();
    // The loop is about to send `current`: queues the small host files that
    // follow it in its zone, as far as the limits allow.
    void Feed(FsVolumeZoneData* current);
    // The bytes of `data` (its whole data length) when they were read ahead
    // as described, valid until Release; null when the loop must read the
    // file itself. Objects queued before `data` and never taken are dropped.
    const uint8_t* Take(const FsVolumeZoneData* data);
    // The loop is done with the bytes Take handed out.
    void Release();

private:
    enum : uint8_t { kQueued, kClaimed, kReady, kFailed };
    struct Slot {
        const FsVolumeZoneData* data = nullptr;
        uint64_t offset = 0;
        SourceDescription source{};
        uint8_t* bytes = nullptr;   // kept from one use of the slot to the next
        uint32_t capacity = 0;
        std::atomic<uint8_t> state{kQueued};
    };

    bool StartHelpers();
    static uint32_t HelperMain(void* argument);
    void Serve();
    // Reads the slot's file whole into its buffer; false unless it has
    // exactly the described length.
    static bool ReadWhole(Slot* slot);
    // Takes the front slot back from the helpers when none has claimed it.
    bool Steal();
    // Waits until a helper has read the slot; its final state.
    uint8_t WaitDone(Slot* slot);
    // The front slot leaves the queue (read or taken back).
    void PopFront();
    void Clear();

    SourceDescriber describe_;
    CsThread helpers_[kThreads];
    bool enabled_ = false;
    uint32_t started_ = 0;
    // The queue: slots head_ to tail_ (counted on, taken modulo kSlots). The
    // loop alone moves head_ and tail_ and fills the slots behind tail_; the
    // helpers claim slots in order from claim_, under the lock, and publish
    // each one read through its state.
    Slot slots_[kSlots];
    uint64_t head_ = 0;
    uint64_t claim_ = 0;
    uint64_t tail_ = 0;
    uint64_t bytesQueued_ = 0;
    bool held_ = false;             // the front slot's bytes are handed out
    bool stop_ = false;
    const Slot* awaited_ = nullptr;   // the slot the loop waits for, under the lock
    std::mutex lock_;
    std::condition_variable work_;   // for the helpers: a slot was queued, or stop
    std::condition_variable done_;   // for the loop: a slot was read
    // The loop's: the next object to consider and its zone.
    FsVolumeZoneData* cursor_ = nullptr;
    const FsVolumeZone* zone_ = nullptr;
};
