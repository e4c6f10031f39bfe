// Readers of the prepared inputs of a raw Video CD volume: where the Mode 2
// sectors of a segment item or an A/V track lie in its file (a RIFF/CDXA
// file, bare 2336-byte sectors or raw 2352-byte sectors with sync and
// header), and the addresses that a given INFO or ENTRIES file names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

struct DosFileBuf;

// Bytes read at an offset: a host file or memory (tests, fuzzing).
class RawByteSource {
public:
    virtual ~RawByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to `size` bytes at `offset`; a short count at the end.
    [[nodiscard]] virtual ResultCode ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* count) = 0;
};

class RawMemorySource final : public RawByteSource {
public:
    RawMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    ResultCode ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* count) override;

private:
    const uint8_t* data_;
    size_t size_;
};

// A host file (UTF-8 name); open, read, seek and close failures print their
// file messages with the name.
class RawFileSource final : public RawByteSource {
public:
    explicit RawFileSource(const char* name) : name_(name) {}
    ~RawFileSource() override { Close(); }
    [[nodiscard]] ResultCode Open();
    void Close();
    uint64_t Size() const override { return size_; }
    ResultCode ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* count) override;

private:
    const char* name_;
    DosFileBuf* file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

constexpr uint32_t kRawSectorSize = 2352;     // sync, header, subheader and data
constexpr uint32_t kRawHeaderSize = 16;       // sync and header of a raw sector

struct RawSectorLayout {
    uint64_t dataOffset = 0;    // of the first sector in the source
    uint32_t dataSectors = 0;
    uint32_t headerSize = 0;    // bytes skipped before each 2336-byte sector: 0 or 16
    uint32_t trailingPads = 0;  // empty Form 2 sectors at the end, not counted as data
};

// Finds the sectors of a source; kBadStream with its messages when the source
// is none of the three forms.
[[nodiscard]] ResultCode ReadRawSectorLayout(RawByteSource& source, RawSectorLayout* layout);

// The first 8 bytes identify a Video CD INFO file, or an ENTRIES file.
bool RawInfoIsValid(const uint8_t* info);
bool RawEntriesIsValid(const uint8_t* entries);
// A BCD MSF triple as a sector address (150 taken off, 0 below); false when
// it is no valid BCD time.
bool ReadMsfAddress(const uint8_t* msf, uint32_t* sector);
// The first segment address of a valid INFO (0: none given); kNotAllowed with
// its message when the address is no valid BCD time.
[[nodiscard]] ResultCode RawInfoFirstSegment(const uint8_t* info, uint32_t* sector);
// The number of segment items a valid INFO names.
uint32_t RawInfoSegmentItems(const uint8_t* info);
// The address of the first entry of `track` in ENTRIES: kSuccess, kNotFound
// when ENTRIES is not valid or has no entry of the track, kNotAllowed with
// its message when an entry scanned is no valid BCD.
[[nodiscard]] ResultCode RawEntriesTrackAddress(const uint8_t* entries, uint32_t track, uint32_t* sector);
