// Sources of MPEG bytes for the Video CD stream walk: a host file read through
// the buffered file layer, or bytes in memory (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"

struct DosFileBuf;

class MpegSource {
public:
    virtual ~MpegSource() = default;
    [[nodiscard]] virtual ResultCode Open() = 0;
    // Reads up to `size` bytes; 0 at the end. A failed read gives kFileTooShort.
    [[nodiscard]] virtual ResultCode Read(void* buffer, uint32_t size, uint32_t* count) = 0;
    virtual void Close() = 0;
    // The bytes of the source, known once it is open; and its name for a
    // progress bar ("" in memory).
    virtual uint64_t Size() const = 0;
    virtual const char* Name() const = 0;
};

class MpegMemorySource final : public MpegSource {
public:
    MpegMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    ResultCode Open() override {
        position_ = 0;
        return kSuccess;
    }
    ResultCode Read(void* buffer, uint32_t size, uint32_t* count) override;
    void Close() override {}
    uint64_t Size() const override { return size_; }
    const char* Name() const override { return ""; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A host file (UTF-8 name), read through a 256 KiB buffer; open, read and close
// failures print their file messages with the name.
class MpegFileSource final : public MpegSource {
public:
    explicit MpegFileSource(const char* name) : name_(name) {}
    ~MpegFileSource() override { Close(); }
    ResultCode Open() override;
    ResultCode Read(void* buffer, uint32_t size, uint32_t* count) override;
    void Close() override;
    uint64_t Size() const override { return size_; }
    const char* Name() const override { return name_; }

private:
    const char* name_;
    DosFileBuf* file_ = nullptr;
    uint64_t size_ = 0;
};
