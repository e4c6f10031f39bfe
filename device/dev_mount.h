// DevMounts: how many volumes have a device mounted. Whoever owns the device (a
// drive handle) keeps one and refuses to close the device while it is above 0;
// a volume adds itself when it mounts the device and releases when it unmounts.
// The owner names itself, so that a recording can find and hold it.
#pragma once

#include <atomic>
#include <cstdint>

class DevMounts {
public:
    explicit DevMounts(void* owner) : owner_(owner) {}
    DevMounts(const DevMounts&) = delete;
    DevMounts& operator=(const DevMounts&) = delete;

    void* Owner() const { return owner_; }
    void Add() { ++count_; }
    // Never below 0: a release without a mount changes nothing.
    void Release() {
        uint32_t count = count_.load();
        while (count > 0 && !count_.compare_exchange_weak(count, count - 1)) {
        }
    }
    uint32_t Count() const { return count_.load(); }

private:
    void* owner_;
    std::atomic<uint32_t> count_{0};
};
