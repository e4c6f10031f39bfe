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
    for (uint32_t i = 0; i < started_; ++i) {
        uint32_t exitCode = 0;
        CsThreadWait(&helpers_[i], nullptr, CS_INFINITE, &exitCode);
    }
    Clear();
}

bool SourceReadAhead::Start() {
    if (describe_ == nullptr)
        return false;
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
        Slot& slot = slots_[claim_++ % kSlots];
        slot.state = kReading;
        lock.unlock();
        uint8_t* bytes = ReadWhole(slot.source);
        lock.lock();
        slot.bytes = bytes;
        slot.state = bytes != nullptr ? kReady : kFailed;
        done_.notify_all();
    }
}

// The whole file when it has exactly the described length; null otherwise.
uint8_t* SourceReadAhead::ReadWhole(const SourceDescription& source) {
    DosFile* file = nullptr;
    if (OpenFileExUtf8(&file, source.path, source.mode, 0) != 0)
        return nullptr;
    uint64_t size = 0;
    auto* bytes = static_cast<uint8_t*>(
        DosGetOpenedSize(file, &size) == 0 && size == source.length ? malloc(source.length) : nullptr);
    uint32_t at = 0;
    const auto length = static_cast<uint32_t>(source.length);
    while (bytes != nullptr && at < length) {
        uint32_t count = 0;
        if (DosReadFile(file, bytes + at, length - at, &count) != 0 || count == 0) {
            free(bytes);
            bytes = nullptr;
            break;
        }
        at += count;
    }
    DosCloseFile(file);
    return bytes;
}

void SourceReadAhead::Feed(FsVolumeZoneData* current) {
    if (started_ == 0 || current == nullptr || current->Zone() == nullptr)
        return;
    if (current->Zone() != zone_) {
        // A new zone: whatever the last one left is of no use any more.
        Clear();
        zone_ = current->Zone();
        cursor_ = current;
    } else if (cursor_ == nullptr || cursor_->Offset() < current->Offset()) {
        cursor_ = current;   // the loop passed over objects the queue never reached
    }
    // Only this thread moves head_ and tail_ and fills the slots behind tail_;
    // the lock publishes a filled slot to the helpers.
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
        slot.bytes = nullptr;
        slot.state = kQueued;
        bytesQueued_ += length;
        std::lock_guard<std::mutex> hold(lock_);
        ++tail_;
        queued = true;
    }
    if (queued)
        work_.notify_all();
}

uint8_t* SourceReadAhead::PopFront(std::unique_lock<std::mutex>& lock) {
    Slot& slot = slots_[head_ % kSlots];
    if (claim_ == head_)
        ++claim_;   // no helper took it: none will
    else
        done_.wait(lock, [&slot] { return slot.state == kReady || slot.state == kFailed; });
    uint8_t* bytes = slot.bytes;
    slot.bytes = nullptr;
    slot.data = nullptr;
    bytesQueued_ -= slot.source.length;
    ++head_;
    return bytes;
}

uint8_t* SourceReadAhead::Take(const FsVolumeZoneData* data) {
    if (started_ == 0 || data == nullptr || data->Zone() != zone_)
        return nullptr;
    std::unique_lock<std::mutex> lock(lock_);
    while (head_ != tail_) {
        const Slot& front = slots_[head_ % kSlots];
        if (front.data == data) {
            // Not yet taken by a helper: reading it here is as quick.
            if (front.state == kQueued) {
                free(PopFront(lock));
                return nullptr;
            }
            return PopFront(lock);
        }
        if (front.offset > data->Offset())
            return nullptr;   // `data` was never queued
        free(PopFront(lock));   // queued but never asked for
    }
    return nullptr;
}

void SourceReadAhead::Clear() {
    std::unique_lock<std::mutex> lock(lock_);
    while (head_ != tail_)
        free(PopFront(lock));
    cursor_ = nullptr;
    zone_ = nullptr;
}
