// An importer of either file system (ISO 9660 or UDF) over the fuzz input: its
// bytes as a disc of 2048-byte sectors from sector 0, a last partial sector
// read as zeros and the sectors behind it failing to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/result.h"

template <class Importer>
class InputImport : public Importer {
public:
    static constexpr uint32_t kSectorBytes = 2048;

    InputImport(const uint8_t* data, size_t size) : data_(data), size_(size) {
        this->blockSize_ = kSectorBytes;
        this->discSectors_ = static_cast<uint32_t>((size + kSectorBytes - 1) / kSectorBytes);
    }
    ResultCode ReadSectors(void*, uint32_t sector, void* buffer) override {
        const uint64_t offset = uint64_t{sector} * kSectorBytes;
        if (offset >= size_)
            return kReadError;
        const size_t count =
            size_ - offset < kSectorBytes ? static_cast<size_t>(size_ - offset) : kSectorBytes;
        memset(buffer, 0, kSectorBytes);
        memcpy(buffer, data_ + offset, count);
        return kSuccess;
    }

private:
    const uint8_t* data_;
    size_t size_;
};
