/*
 * Finds the Mode 2 sectors inside a prepared input file and decodes the disc addresses stored in
 * INFO and ENTRIES data. Layout detection reads through RawByteSource, so host files and memory
 * take the same path: the first 12 bytes choose the container form, then the last sector but one
 * is examined for trailing padding. A RawFileSource needs a successful Open before its reads. The
 * INFO and ENTRIES readers work on buffers the caller has loaded and share the BCD decoding.
 */
#include "vcd/raw_sources.h"

#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "platform/filelib.h"
#include "vcd/av_stream.h"

namespace {

constexpr ResultCode kBadStream = kBadProjectFile;   // 404: the file is not one a Video CD takes
constexpr uint32_t kOpenForReading = 0x30C0;
constexpr uint32_t kReadBufferSize = 64 * 1024;
// A 12-byte header and 509 entries of 4 bytes make exactly 2048 bytes, so a count cut to this
// limit stays inside the sector.
constexpr uint32_t kMaxEntries = 509;   // those that fit the sector behind the header
// The subheader's submode bits of data, audio, video and end of record.
constexpr uint8_t kContentBits = 0x08 | 0x04 | 0x02 | 0x01;

const char kNoStreamText[] = "File does not contain a supported MPEG stream";

ResultCode NoStream() {
    ReportText(LEVEL_ERROR, kNoStreamText);
    return kBadStream;
}

uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads exactly `size` bytes at `offset`; false at a short read.
bool ReadExactly(RawByteSource& source, uint64_t offset, void* buffer, uint32_t size, ResultCode* result) {
    // A short read leaves kSuccess in *result, so callers can tell it from a read error: they pass
    // an error on and report a short source through NoStream.
    uint32_t count = 0;
    *result = source.ReadAt(offset, buffer, size, &count);
    return *result == kSuccess && count == size;
}

// Takes one packed BCD byte below `limit`: with limit 60, 0x59 gives 59, while 0x60 is out of
// range and 0x5A has a bad digit. *out is written only on success.
bool BcdDigits(uint8_t value, uint32_t limit, uint32_t* out) {
    const uint32_t high = value >> 4, low = value & 0x0Fu;
    if (high > 9 || low > 9 || high * 10 + low >= limit)
        return false;
    *out = high * 10 + low;
    return true;
}

// The chunks of a RIFF/CDXA file: the payload of its "data" chunk. Every chunk
// is cut at the end of the RIFF and of the file; an odd size has a pad byte.
ResultCode WalkRiff(RawByteSource& source, uint64_t end, RawSectorLayout* layout) {
    // Chunks start after the 12 bytes of RIFF, its size and CDXA. The 64-bit offset keeps a chunk
    // size near 4 GiB from wrapping back to an earlier place.
    uint64_t at = 12;
    while (at + 8 <= end) {
        uint8_t header[8];
        ResultCode result = kSuccess;
        if (!ReadExactly(source, at, header, 8, &result))
            return result != kSuccess ? result : NoStream();
        const uint64_t payload = at + 8;
        const uint64_t size = Le32(header + 4);
        const uint64_t payloadEnd = payload + size < end ? payload + size : end;
        if (memcmp(header, "data", 4) == 0) {
            const uint64_t sectors = (payloadEnd - payload) / kRawSectorSize;
            if (sectors > 0xFFFFFFFFu)
                return NoStream();
            layout->dataOffset = payload;
            layout->dataSectors = static_cast<uint32_t>(sectors);
            layout->headerSize = kRawHeaderSize;
            return kSuccess;
        }
        // The step uses the stated size, not the cut one, so an oversized chunk ends the loop. A
        // size of 5 advances 8 + 5 + 1 = 14 bytes.
        at = payload + size + (size & 1);
    }
    ReportText(LEVEL_ERROR, "RIFF file does not contain a supported CDXA chunk");
    return NoStream();
}

}  // namespace

// ---- sources --------------------------------------------------------------------------------

ResultCode RawMemorySource::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    // Reading at or past the end succeeds with count 0; the test also keeps the subtraction below
    // from wrapping.
    if (offset >= size_)
        return kSuccess;
    const uint64_t left = size_ - offset;
    const uint32_t take = left < size ? static_cast<uint32_t>(left) : size;
    memcpy(buffer, data_ + offset, take);
    *count = take;
    return kSuccess;
}

// Opens the name twice: a plain handle supplies the size and is closed, then a buffered one stays
// open for ReadAt. A file still open from an earlier call is closed first.
ResultCode RawFileSource::Open() {
    Close();
    DosFile* plain = nullptr;
    uint32_t error = DosOpenFile(&plain, name_, kOpenForReading);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        return MapDosError(error);
    }
    error = DosGetOpenedSize(plain, &size_);
    (void)DosCloseFile(plain);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        size_ = 0;
        return kFileTooShort;
    }
    error = DosOpenFileBufEx(&file_, name_, kOpenForReading, kReadBufferSize);
    if (error != 0) {
        file_ = nullptr;
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        return MapDosError(error);
    }
    position_ = 0;
    return kSuccess;
}

void RawFileSource::Close() {
    if (file_ == nullptr)
        return;
    const uint32_t error = DosCloseFileBuf(file_);
    // Cleared before the error is reported, so a later Close or the destructor does not close the
    // handle again.
    file_ = nullptr;
    if (error != 0)
        ReportFileMessage(MSG_FILE_CLOSE, name_, error);
}

ResultCode RawFileSource::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    if (file_ == nullptr)
        return kInternalError;
    uint32_t error = 0;
    // position_ mirrors the place in the buffered file, so sequential reads need no seek.
    if (offset != position_) {
        uint64_t position = 0;
        error = DosSeekSetFileBufEx(file_, offset, &position);
        if (error == 0)
            position_ = position;
    }
    if (error == 0)
        error = DosReadFileBuf(file_, buffer, size, count);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        // After a failure the real position is unknown; this value matches no ordinary offset, so
        // the next read seeks first.
        position_ = ~uint64_t{0};
        return kFileTooShort;
    }
    position_ += *count;
    return kSuccess;
}

// ---- the sector layout ----------------------------------------------------------------------

ResultCode ReadRawSectorLayout(RawByteSource& source, RawSectorLayout* layout) {
    *layout = RawSectorLayout{};
    const uint64_t size = source.Size();
    uint8_t head[12];
    ResultCode result = kSuccess;
    if (!ReadExactly(source, 0, head, 12, &result))
        return result != kSuccess ? result : NoStream();
    static const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    RawSectorLayout found;
    // The file must hold the whole stated length; the + 8 covers the tag and the size field, which
    // that length leaves out.
    if (memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "CDXA", 4) == 0 && size >= uint64_t{Le32(head + 4)} + 8) {
        result = WalkRiff(source, uint64_t{Le32(head + 4)} + 8, &found);
        if (result != kSuccess)
            return result;
    } else if (memcmp(head, head + 4, 4) == 0) {
        // A subheader and its copy: bare Mode 2 sectors.
        if (size / kVcdSectorSize > 0xFFFFFFFFu)
            return NoStream();
        found.dataSectors = static_cast<uint32_t>(size / kVcdSectorSize);
    } else if (memcmp(head, kSync, 12) == 0) {
        if (size / kRawSectorSize > 0xFFFFFFFFu)
            return NoStream();
        found.dataSectors = static_cast<uint32_t>(size / kRawSectorSize);
        found.headerSize = kRawHeaderSize;
    } else {
        return NoStream();
    }
    if (found.dataSectors >= 2) {
        // Two empty Form 2 sectors at the end are the pad of the track's end.
        uint8_t sub[8];
        // Points at the subheader of the last sector but one. With 302 bare sectors that is 300 *
        // 2336 = 700800; a match leaves 300 data sectors and 2 pads.
        const uint64_t at = found.dataOffset + uint64_t{found.headerSize + kVcdSectorSize} * (found.dataSectors - 2) +
                            found.headerSize;
        if (!ReadExactly(source, at, sub, 8, &result))
            return result != kSuccess ? result : NoStream();
        if (sub[2] == sub[6] && (sub[2] & kContentBits) == 0 && sub[3] == sub[7] && sub[3] == 0) {
            found.dataSectors -= 2;
            found.trailingPads = 2;
        }
    }
    *layout = found;
    return kSuccess;
}

// ---- INFO and ENTRIES -----------------------------------------------------------------------

bool RawInfoIsValid(const uint8_t* info) {
    return memcmp(info, "VIDEO_CD", 8) == 0 || memcmp(info, "SUPERVCD", 8) == 0 || memcmp(info, "HQ-VCD  ", 8) == 0;
}

bool RawEntriesIsValid(const uint8_t* entries) { return memcmp(entries, "ENTRYVCD", 8) == 0; }

bool ReadMsfAddress(const uint8_t* msf, uint32_t* sector) {
    uint32_t minutes = 0, seconds = 0, frames = 0;
    if (!BcdDigits(msf[0], 100, &minutes) || !BcdDigits(msf[1], 60, &seconds) || !BcdDigits(msf[2], 75, &frames))
        return false;
    // With 75 frames to a second, 00:04:10 is 4 * 75 + 10 = 310, which gives sector 160.
    const uint32_t address = (minutes * 60 + seconds) * 75 + frames;
    *sector = address < 150 ? 0 : address - 150;
    return true;
}

ResultCode RawInfoFirstSegment(const uint8_t* info, uint32_t* sector) {
    *sector = 0;
    if (!ReadMsfAddress(info + 48, sector)) {
        ReportText(LEVEL_ERROR, "INFO gives its first segment address in invalid BCD");
        return kNotAllowed;
    }
    return kSuccess;
}

uint32_t RawInfoSegmentItems(const uint8_t* info) { return Be16(info + 54); }

ResultCode RawEntriesTrackAddress(const uint8_t* entries, uint32_t track, uint32_t* sector) {
    *sector = 0;
    if (!RawEntriesIsValid(entries))
        return kNotFound;
    uint32_t count = Be16(entries + 10);
    if (count > kMaxEntries)
        count = kMaxEntries;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + 12 + 4 * i;
        uint32_t number = 0, address = 0;
        if (!BcdDigits(entry[0], 100, &number) || !ReadMsfAddress(entry + 1, &address)) {
            char text[96];
            snprintf(text, sizeof text, "ENTRIES gives entry %u in invalid BCD", i + 1);
            ReportText(LEVEL_ERROR, text);
            return kNotAllowed;
        }
        // Entries are expected in rising track order, so a higher number ends the search. Later
        // entries are not checked, but a bad one before this point fails the call.
        if (number > track)
            return kNotFound;
        if (number == track) {
            *sector = address;
            return kSuccess;
        }
    }
    return kNotFound;
}
