#include "engine/source_read_ahead.h"

#include <cstdlib>

#include "base/charset.h"

SourceReadAhead::SourceReadAhead(SourceDescriber describe) : describe_(describe) {}

SourceReadAhead::~SourceReadAhead() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    work_.notify_all();
    // A helper ends the slots it claimed before it stops.
    for (uint32_t i = 0; i < started_; ++i) {
        uint32_t exitCode = 0;
        CsThreadWait(&helpers_[i], nullptr, CS_INFINITE, &exitCode);
    }
    Clear();
    for (Slot& slot : slots_)
        free(slot.bytes);
}

bool SourceReadAhead::Start() {
    enabled_ = describe_ != nullptr;
    return enabled_;
}

bool SourceReadAhead::StartHelpers() {
    while (started_ < kThreads && CsThreadCreate(&helpers_[started_], false, HelperMain, this) == CS_OK)
        ++started_;
    return started_ != 0;
}

uint32_t SourceReadAhead::HelperMain(void* argument) {
    static_cast<SourceReadAhead*>(argument)->Serve();
    return 0;
}

void SourceReadAhead::Serve() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || claim_ != tail_; });
        if (stop_)
            return;
        // One slot at a time: a slot claimed but not yet begun would hold up the loop.
        Slot& slot = slots_[claim_++ % kSlots];
        slot.state.store(kClaimed);
        lock.unlock();
        slot.state.store(ReadWhole(&slot) ? kReady : kFailed);
        lock.lock();
        // Only the slot the loop waits for wakes it: the others it finds ready.
        if (awaited_ == &slot)
            done_.notify_one();
    }
}

bool SourceReadAhead::ReadWhole(Slot* slot) {
    const SourceDescription& source = slot->source;
    DosFile* file = nullptr;
    if (OpenFileExUtf8(&file, source.path, source.mode, 0) != 0)
        return false;
    uint64_t size = 0;
    bool good =
        DosGetOpenedSize(file, &size) == 0 && size == source.length && IsSameSource(file, source.identity);
    const auto length = static_cast<uint32_t>(source.length);
    if (good && slot->capacity < length) {
        auto* grown = static_cast<uint8_t*>(realloc(slot->bytes, length));
        good = grown != nullptr;
        if (good) {
            slot->bytes = grown;
            slot->capacity = length;
        }
    }
    for (uint32_t at = 0; good && at < length;) {
        uint32_t count = 0;
        good = DosReadFile(file, slot->bytes + at, length - at, &count) == 0 && count != 0;
        at += count;
    }
    DosCloseFile(file);
    return good;
}

void SourceReadAhead::Feed(FsVolumeZoneData* current) {
    if (!enabled_ || current == nullptr || current->Zone() == nullptr)
        return;
    if (current->Zone() != zone_) {
        // A new zone: whatever the last one left is of no use any more.
        Clear();
        zone_ = current->Zone();
        cursor_ = current;
    } else if (cursor_ == nullptr) {
        return;   // the zone's end was reached: every small file is queued already
    } else if (cursor_->Offset() < current->Offset()) {
        cursor_ = current;   // the loop passed over objects the queue never reached
    } else if (kSlots - (tail_ - head_) < kRefill) {
        return;   // topped up in batches: every wake-up of the helpers costs a switch
    }
    bool queued = false;
    for (; cursor_ != nullptr; cursor_ = zone_->NextData(cursor_)) {
        const uint64_t length = cursor_->GetDataLength();
        if (!cursor_->HasFlags(ZD_HOST_SOURCE) || cursor_->HasFlags(ZD_RECORDED) || length == 0 ||
            length > kLargestFile)
            continue;
        if (tail_ - head_ == kSlots || bytesQueued_ + length > kBytesAhead)
            break;
        Slot& slot = slots_[tail_ % kSlots];
        if (!describe_(cursor_, &slot.source) || slot.source.length != length)
            continue;
        slot.data = cursor_;
        slot.offset = cursor_->Offset();
        slot.state.store(kQueued);
        bytesQueued_ += length;
        std::lock_guard<std::mutex> hold(lock_);
        ++tail_;
        queued = true;
    }
    if (!queued)
        return;
    // The helpers start with the first file to read: a volume without small
    // files never has them.
    if (started_ == 0 && !StartHelpers()) {
        enabled_ = false;
        Clear();
        return;
    }
    work_.notify_all();
}

bool SourceReadAhead::Steal() {
    std::lock_guard<std::mutex> hold(lock_);
    if (claim_ != head_)
        return false;
    ++claim_;
    return true;
}

uint8_t SourceReadAhead::WaitDone(Slot* slot) {
    // The loop sleeps on the condition until the helper publishes the slot:
    // looking again and again only takes the processor from the helpers.
    uint8_t state = slot->state.load();
    if (state == kReady || state == kFailed)
        return state;
    std::unique_lock<std::mutex> lock(lock_);
    awaited_ = slot;
    done_.wait(lock, [slot, &state] {
        state = slot->state.load();
        return state == kReady || state == kFailed;
    });
    awaited_ = nullptr;
    return state;
}

void SourceReadAhead::PopFront() {
    Slot& slot = slots_[head_ % kSlots];
    bytesQueued_ -= slot.source.length;
    if (slot.capacity > kKeptBytes) {
        free(slot.bytes);
        slot.bytes = nullptr;
        slot.capacity = 0;
    }
    slot.data = nullptr;
    ++head_;
}

const uint8_t* SourceReadAhead::Take(const FsVolumeZoneData* data) {
    if (started_ == 0 || data == nullptr || data->Zone() != zone_)
        return nullptr;
    Release();
    while (head_ != tail_) {
        Slot& front = slots_[head_ % kSlots];
        if (front.data != data && front.offset > data->Offset())
            return nullptr;   // `data` was never queued
        // Not yet claimed by a helper: the loop reads it as quickly itself.
        const bool stolen = front.state.load() == kQueued && Steal();
        const bool read = !stolen && WaitDone(&front) == kReady;
        if (front.data == data && read) {
            held_ = true;
            return front.bytes;
        }
        const bool wanted = front.data == data;
        PopFront();   // taken back, not as described, or never asked for
        if (wanted)
            return nullptr;
    }
    return nullptr;
}

void SourceReadAhead::Release() {
    if (!held_)
        return;
    held_ = false;
    PopFront();
}

void SourceReadAhead::Clear() {
    Release();
    uint64_t claimed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        claimed = claim_;
        claim_ = tail_;   // what no helper claimed yet stays unread
    }
    for (; head_ != tail_; PopFront()) {
        if (head_ < claimed)
            WaitDone(&slots_[head_ % kSlots]);
    }
    cursor_ = nullptr;
    zone_ = nullptr;
}
