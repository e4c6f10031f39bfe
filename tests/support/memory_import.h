// An importer of either file system (ISO 9660 or UDF) over an image held in
// memory: 2048-byte sectors from sector 0, a read past the image's last whole
// sector fails as a drive's would, and every read is counted.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/result.h"

template <class Importer, class Image>
class MemoryImport : public Importer {
public:
    static constexpr uint32_t kSectorBytes = 2048;

    explicit MemoryImport(const Image& image) : image_(image) {
        this->blockSize_ = kSectorBytes;
        this->discSectors_ = static_cast<uint32_t>(image_.size() / kSectorBytes);
    }
    ResultCode ReadSectors(void*, uint32_t sector, void* buffer) override {
        ++reads;
        if (uint64_t{sector + 1u} * kSectorBytes > image_.size())
            return kReadError;
        memcpy(buffer, image_.data() + uint64_t{sector} * kSectorBytes, kSectorBytes);
        return kSuccess;
    }
    uint32_t reads = 0;

private:
    const Image& image_;
};
