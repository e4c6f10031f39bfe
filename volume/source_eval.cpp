// Source-file evaluation: the disc-image scan, the AIFF and MP3 recognizers
// and the record the application gets. Every position computed from the
// file's own numbers is checked against the buffer or the file size in 64-bit
// arithmetic before it is read.
#include "volume/source_eval.h"

#include <cstring>
#include <new>

#include "base/audio_decoder.h"
#include "base/charset.h"
#include "base/report.h"
#include "platform/message_ids.h"

namespace {

constexpr uint32_t kNotRecognised = 22;
constexpr uint32_t kUnusable = 13;
constexpr uint32_t kWrongFormat = 6;
constexpr uint32_t kReadFailure = 5;
constexpr uint32_t kNoMemory = 12;

constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Reads exactly `length` bytes at `position`.
bool ReadAt(DosFile* file, uint64_t position, void* buffer, uint32_t length) {
    uint64_t at = 0;
    uint32_t count = 0;
    return DosSeekSetEx(file, position, &at) == 0 && at == position &&
           DosReadFile(file, buffer, length, &count) == 0 && count == length;
}

// Reads up to `length` bytes at `position`; false on a failure.
bool ReadSome(DosFile* file, uint64_t position, void* buffer, uint32_t length, uint32_t* count) {
    uint64_t at = 0;
    *count = 0;
    return DosSeekSetEx(file, position, &at) == 0 && at == position && DosReadFile(file, buffer, length, count) == 0;
}

// ---- the file-system scan -----------------------------------------------------------------

// How a sector of `format` bytes holds its 2,048 user bytes at buffer position
// p: the bytes before p that the format has (0 when it does not fit at p).
uint32_t HeaderBefore(const uint8_t* buffer, uint32_t p, uint32_t format) {
    switch (format) {
    case 2048:
        return 0;
    case 2056:
    case 2336:
        return p >= 8 ? 8 : 0xFFFFFFFFu;
    case 2352:
        if (p >= 24 && memcmp(buffer + p - 24, kSync, sizeof kSync) == 0)
            return 24;   // Mode 2: sync, header, subheader
        if (p >= 16 && memcmp(buffer + p - 16, kSync, sizeof kSync) == 0)
            return 16;   // Mode 1: sync and header
        return 0xFFFFFFFFu;
    default:
        return 0xFFFFFFFFu;
    }
}

struct Found {
    uint32_t position;   // the descriptor's first byte in the buffer
    uint32_t header;     // bytes of the sector before it
};

// The primary volume descriptor of the format: an identifier that stands at p
// and one sector further, then the descriptor of type 1 from there on. Every
// byte read lies inside the buffer.
bool FindDescriptor(const uint8_t* buffer, uint32_t length, uint32_t format, const char* id, uint32_t idAt,
                    uint32_t typeAt, Found* found) {
    const uint64_t span = uint64_t{format} + idAt + 5;
    for (uint64_t p = 0; p + span <= length; p += 2) {
        // Straight to the next even position where the identifier's first letter stands.
        const void* next = memchr(buffer + p + idAt, id[0], static_cast<size_t>(length - span - p + 1));
        if (next == nullptr)
            return false;
        const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(next) - buffer) - idAt;
        if (at % 2 != 0) {
            p = at - 1;
            continue;
        }
        p = at;
        if (memcmp(buffer + p + idAt, id, 5) != 0 || memcmp(buffer + p + format + idAt, id, 5) != 0)
            continue;
        const uint32_t header = HeaderBefore(buffer, static_cast<uint32_t>(p), format);
        if (header == 0xFFFFFFFFu)
            continue;
        for (uint64_t q = p; q + 2048 <= length; q += format) {
            if (memcmp(buffer + q + idAt, id, 5) != 0)
                return false;
            if (buffer[q + typeAt] == 1) {
                found->position = static_cast<uint32_t>(q);
                found->header = header;
                return true;
            }
        }
        return false;
    }
    return false;
}

struct Recognizer {
    const char* id;
    uint32_t idAt;
    uint32_t typeAt;
    uint32_t refuseAsked;   // the asked mode it refuses (0 none)
    uint32_t mode;          // data mode it finds
    bool xa;                // "CD-XA001" at byte 1024
    bool bridge;            // the CD-BRIDGE application text
    uint32_t formats[5];
};

// Rows 5 down to 1.
const Recognizer kRecognizers[] = {
    {"CD001", 1, 0, 0, 3, true, true, {2336, 2056, 2352, 0}},          // 5 CD-BRIDGE
    {"CD001", 1, 0, 2, 3, true, false, {2336, 2056, 2048, 2352, 0}},   // 4 CDROM/XA
    {"CD001", 1, 0, 3, 2, false, false, {2048, 2336, 2352, 0}},        // 3 ISO 9660
    {"CDROM", 9, 8, 3, 2, false, false, {2048, 2352, 0}},              // 2 High Sierra
    {"CD-I ", 1, 0, 2, 3, false, false, {2336, 2056, 2352, 0}},        // 1 CD-I
};

bool Accept(EvalState* state, const uint8_t* buffer, const Found& found, uint32_t format, uint64_t scanOffset) {
    const uint64_t at = uint64_t{found.position} + scanOffset;
    const uint64_t before = uint64_t{16} * format + found.header;
    if (at < before)
        return false;
    state->dataOffset = at - before;
    state->sectorSize = format;
    const uint8_t* descriptor = buffer + found.position;
    memcpy(state->volumeId, descriptor + 40, 32);
    state->volumeId[32] = 0;
    uint32_t block = Le16(descriptor + 128);
    if (block == 0)
        block = Be16(descriptor + 130);
    state->blockSize = block != 0 ? block : 2048;
    return true;
}

void RefuseFormat(EvalState* state) {
    state->sectorSize = 2048;
    state->blockSize = 2048;
    state->dataOffset = 0;
    state->volumeId[0] = 0;
    state->sectors = -1;
}

uint32_t TryRecognizer(EvalState* state, const Recognizer& r, const uint8_t* buffer, uint32_t length,
                       uint64_t scanOffset, bool rawOnly) {
    if (r.refuseAsked != 0 && state->modeAsked == r.refuseAsked)
        return kNotRecognised;
    for (uint32_t format : r.formats) {
        if (format == 0)
            break;
        if (rawOnly && format != 2352)
            continue;
        Found found = {};
        if (!FindDescriptor(buffer, length, format, r.id, r.idAt, r.typeAt, &found))
            continue;
        const uint8_t* descriptor = buffer + found.position;
        if (r.xa && (uint64_t{found.position} + 1032 > length || memcmp(descriptor + 1024, "CD-XA001", 8) != 0))
            continue;
        if (r.bridge && memcmp(descriptor + 574, "CD-RTOS CD-BRIDGE", 17) != 0)
            continue;
        if (!Accept(state, buffer, found, format, scanOffset)) {
            RefuseFormat(state);
            continue;
        }
        state->modeFound = r.mode;
        if (r.mode == 3)
            state->flags |= EVAL_MODE2_FORM;
        return 0;
    }
    RefuseFormat(state);
    return kNotRecognised;
}

// The UDF volume recognition sequence: "BEA01", then "NSR02" or "NSR03" one sector on.
bool FindUdf(const uint8_t* buffer, uint32_t length, uint32_t format, Found* found) {
    const uint64_t span = uint64_t{format} + 6;
    for (uint64_t p = 0; p + span <= length; p += 2) {
        const void* next = memchr(buffer + p + 1, 'B', static_cast<size_t>(length - span - p + 1));
        if (next == nullptr)
            return false;
        const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(next) - buffer) - 1;
        if (at % 2 != 0) {
            p = at - 1;
            continue;
        }
        p = at;
        if (memcmp(buffer + p + 1, "BEA01", 5) != 0)
            continue;
        const uint8_t* following = buffer + p + format + 1;
        if (memcmp(following, "NSR02", 5) != 0 && memcmp(following, "NSR03", 5) != 0)
            continue;
        const uint32_t header = HeaderBefore(buffer, static_cast<uint32_t>(p), format);
        if (header == 0xFFFFFFFFu)
            continue;
        found->position = static_cast<uint32_t>(p);
        found->header = header;
        return true;
    }
    return false;
}

}  // namespace

void EvalState::Reset(const char* sourcePath, uint32_t asked) {
    memset(this, 0, sizeof *this);
    path = sourcePath;
    modeAsked = asked;
    modeFound = asked;
    sectorSize = 2048;
    blockSize = 2048;
    sectors = -1;
    preGap = 150;
    trackLength = 0xFFFFFFFFu;
    channelOrder = 1;
}

void ApplyTrackRecord(EvalState* state, const uint8_t* record) {
    memcpy(state->isrc, record + 42, 12);
    state->isrc[12] = 0;
    const uint8_t control = record[22] & 0x0F;
    if ((control & 1) != 0)
        state->flags |= EVAL_PRE_EMPHASIS;
    if ((control & 2) == 0)
        state->flags |= EVAL_COPY_PROHIBITED;
    if ((record[23] & 1) != 0)
        state->flags |= EVAL_PREGAP_INCLUDED;
    state->flags |= EVAL_FROM_TRACK_RECORD;
    state->preGap = Le16(record + 56);
    state->trailing = Le16(record + 58);
    state->trackLength = Le32(record + 38);
    const uint32_t count = record[17];
    if (count != 0) {
        state->indexCount = count < 98 ? count : 98;
        for (uint32_t i = 0; i < state->indexCount; ++i)
            state->indexValues[i] = Le32(record + 66 + 4 * i);
    }
}

uint32_t ScanImageBuffer(EvalState* state, const uint8_t* buffer, uint32_t length, uint64_t scanOffset,
                         bool rawOnly) {
    uint32_t result = kNotRecognised;
    uint32_t row = 5;
    for (const Recognizer& r : kRecognizers) {
        result = TryRecognizer(state, r, buffer, length, scanOffset, rawOnly);
        if (result != kNotRecognised) {
            state->kind = row;
            break;
        }
        --row;
    }
    if (result != 0 && result != kNotRecognised)
        return result;
    if (result == 0 && state->kind != 3 && state->kind != 4)
        return 0;
    // UDF, beside ISO 9660 in the same sector format, or alone.
    static constexpr uint32_t kUdfFormats[] = {2048, 2056, 2336, 2352};
    for (uint32_t format : kUdfFormats) {
        if (result == 0 && format != state->sectorSize)
            continue;
        if (rawOnly && format != 2352)
            continue;
        Found found = {};
        if (!FindUdf(buffer, length, format, &found))
            continue;
        if (result == 0) {
            state->kind = 9;
            return 0;
        }
        const uint64_t at = uint64_t{found.position} + scanOffset;
        const uint64_t before = uint64_t{16} * format + found.header;
        if (at < before)
            continue;
        state->dataOffset = at - before;
        state->sectorSize = format;
        state->kind = 8;
        state->modeFound = found.header == 24 ? 3 : 2;
        return 0;
    }
    return result;
}

namespace {

// The Apple partition map: a driver descriptor "ER" of 512-byte blocks with a
// partition map entry ("PM" or "TS") one block on. Answers 0 and the format
// it settled, or 22; `settled` gets a format the run found at a position it
// did not take (for a second run).
uint32_t ScanApplePartitionMap(const uint8_t* buffer, uint32_t length, uint32_t format, uint32_t* settled,
                               uint32_t* position, uint32_t* mode) {
    *settled = format;
    if (length <= 1024)
        return kNotRecognised;
    for (uint32_t p = 0; p < length - 1024; p += 2) {
        if (buffer[p] != 'E' || buffer[p + 1] != 'R' || Be16(buffer + p + 2) != 512)
            continue;
        if (HeaderBefore(buffer, p, format) == 0xFFFFFFFFu)
            continue;
        const uint8_t* entry = buffer + p + 512;
        if (!((entry[0] == 'P' && entry[1] == 'M') || (entry[0] == 'T' && entry[1] == 'S')))
            continue;
        if (memcmp(entry + 48, "Apple_", 6) != 0) {
            *position = p;
            *mode = 2;
            return 0;
        }
        // The sector headers or subheaders around the first two blocks tell the format.
        static constexpr uint32_t kSizes[4] = {2352, 2336, 2056, 2048};
        static constexpr uint8_t kMode1First[4] = {0, 2, 0, 1}, kMode1Second[4] = {0, 2, 1, 1};
        static constexpr uint8_t kMode2First[4] = {0, 2, 0, 2}, kMode2Second[4] = {0, 2, 1, 2};
        static constexpr uint8_t kForm1[8] = {0, 0, 8, 0, 0, 0, 8, 0};
        uint32_t fit = 0;
        uint32_t fitMode = 2;
        for (uint32_t size : kSizes) {
            if (p < 8 || uint64_t{p} + size > length)
                continue;
            const uint8_t* next = buffer + p + size;
            if (p >= 16 && memcmp(buffer + p - 4, kMode1First, 4) == 0 && memcmp(next - 4, kMode1Second, 4) == 0) {
                fit = size;
                fitMode = 2;
            } else if (p >= 24 && memcmp(buffer + p - 12, kMode2First, 4) == 0 &&
                       memcmp(next - 12, kMode2Second, 4) == 0) {
                fit = size;
                fitMode = 3;
            } else if (memcmp(buffer + p - 8, kForm1, 8) == 0 && memcmp(next - 8, kForm1, 8) == 0) {
                fit = size;
                fitMode = 3;
            }
            if (fit != 0)
                break;
        }
        // Without sector headers the image is one of plain 2048-byte sectors.
        if (fit == 0 || fit == format) {
            *position = p;
            *mode = fit == 0 ? 2 : fitMode;
            return 0;
        }
        *settled = fit;
        return kNotRecognised;
    }
    return kNotRecognised;
}

}  // namespace

uint32_t EvalAppleHfs(EvalState* state, const uint8_t* buffer, uint32_t length, uint64_t readOffset,
                      bool keepFormat) {
    if (state->modeAsked == 3 || (keepFormat && state->modeFound == 3))
        return kNotRecognised;
    uint32_t settled = 2048;
    uint32_t position = 0;
    uint32_t mode = 2;
    uint32_t result = ScanApplePartitionMap(buffer, length, 2048, &settled, &position, &mode);
    uint32_t format = 2048;
    if (result != 0 && settled != 2048) {
        format = settled;
        result = ScanApplePartitionMap(buffer, length, format, &settled, &position, &mode);
    }
    if (result != 0 || keepFormat)
        return result;
    uint64_t offset = uint64_t{position} + readOffset;
    const uint64_t less = (format == 2352 ? 16 : 0) + (mode == 3 ? 8 : 0);
    if (offset < less) {
        RefuseFormat(state);
        return kNotRecognised;
    }
    offset -= less;
    state->dataOffset = offset;
    state->sectorSize = format;
    state->blockSize = 512;
    state->modeFound = mode;
    return 0;
}

namespace {

uint32_t ScanAt(EvalState* state, DosFile* file, uint8_t* buffer, uint64_t offset, bool rawOnly) {
    if (state->fileSize < offset + 4096)
        return kNotRecognised;
    uint32_t got = 0;
    if (!ReadSome(file, offset, buffer, kEvalBufferSize, &got) || got < 4096) {
        ReportFileMessage(MSG_FILE_READ, state->path, 0);
        return kReadFailure;
    }
    uint32_t result = ScanImageBuffer(state, buffer, got, offset, rawOnly);
    const bool found = result == 0;
    if (!(found && (state->kind == 3 || state->kind == 4 || state->kind == 8 || state->kind == 9)) &&
        result != kNotRecognised)
        return result;
    // The Apple partition map lies at the image's start, 16 sectors before the descriptors.
    const uint64_t start = offset - 32768;
    if (state->fileSize < start + 1024)
        return result;
    if (!ReadSome(file, start, buffer, kEvalBufferSize, &got) || got < 1024) {
        if (found)
            return result;
        ReportFileMessage(MSG_FILE_READ, state->path, 0);
        return kReadFailure;
    }
    if (EvalAppleHfs(state, buffer, got, start, found) != 0)
        return result;
    static constexpr uint32_t kWithApple[12] = {6, 6, 6, 7, 7, 6, 6, 6, 10, 11, 6, 6};
    state->kind = found ? kWithApple[state->kind] : 6;
    return 0;
}

struct SectorType {
    uint32_t size;
    uint32_t mode;
    uint32_t add;
    uint32_t clear;
};

bool SectorTypeOf(uint8_t type, SectorType* out) {
    switch (type) {
    case 1: case 34: *out = {2048, 2, 0, 0}; return true;
    case 2: *out = {2048, 3, 0x08, 0}; return true;
    case 3: case 6: *out = {2336, 3, 0x08, 0}; return true;
    case 4: *out = {2336, 2, 0x01, 0}; return true;
    case 5: *out = {2336, 3, 0x09, 0}; return true;
    case 7: *out = {2352, 2, 0x05, 0}; return true;
    case 8: *out = {2352, 3, 0x0D, 0}; return true;
    case 9: *out = {2336, 3, 0x01, 0x08}; return true;
    case 10: *out = {2352, 3, 0x05, 0x08}; return true;
    default: return false;
    }
}

// The RIFF image form: a 1,024-byte header with a track-information record.
uint32_t EvalRiffImage(EvalState* state, DosFile* file) {
    if (state->fileSize < 1024)
        return kNotRecognised;
    uint8_t header[1024];
    uint32_t got = 0;
    if (!ReadSome(file, 0, header, sizeof header, &got)) {
        ReportFileMessage(MSG_FILE_OPEN, state->path, 0);
        return kReadFailure;
    }
    if (got < sizeof header)
        return kNotRecognised;
    if (memcmp(header, "RIFF", 4) != 0)
        return kNotRecognised;
    if (memcmp(header + 8, "imag", 4) == 0) {
        // A chain of RIFF chunks: only a read failure counts.
        uint64_t at = 0;
        while (at + 8 <= state->fileSize) {
            uint8_t chunk[8];
            if (!ReadAt(file, at, chunk, sizeof chunk)) {
                ReportFileMessage(MSG_FILE_OPEN, state->path, 0);
                return kReadFailure;
            }
            const uint64_t size = Le32(chunk + 4);
            at += 8 + size + (size & 1);
        }
        return kNotRecognised;
    }
    const bool head = memcmp(header + 8, "imgh", 4) == 0;
    const bool data = memcmp(header + 8, "imgd", 4) == 0;
    if ((!head && !data) || memcmp(header + 12, "cdti", 4) != 0 || Le32(header + 16) != kTrackRecordSize)
        return kNotRecognised;
    if (data) {
        const uint64_t end = uint64_t{Le32(header + 1020)} + 1024;
        if (state->fileSize < end)
            return kNotRecognised;
        state->fileSize = end;
    }
    const uint8_t* record = header + 20;
    SectorType type = {};
    if (!SectorTypeOf(record[16], &type))
        return kNotRecognised;
    ApplyTrackRecord(state, record);
    state->sectorSize = type.size;
    state->modeFound = type.mode;
    state->flags = (state->flags | type.add) & ~type.clear;
    state->dataOffset = 1024;
    const uint64_t n = (state->fileSize - 1024) / type.size;
    state->sectors = static_cast<int64_t>(n);
    const uint64_t length = state->trackLength;
    const uint64_t trailing = state->trailing;
    state->furtherSectors = state->trailing;
    if (length != 0xFFFFFFFFu && n > length && n <= length + trailing)
        state->furtherSectors = static_cast<uint32_t>(length + trailing - n);
    return 0;
}

// A trailer at the end of an image whose size is not a multiple of its sector
// size: "NER5" in the last 12 bytes and the offset of a short chunk that must
// lie, header and all, within the last sector.
uint32_t CheckTrailer(EvalState* state, DosFile* file) {
    const uint32_t size = state->sectorSize;
    const uint64_t length = state->fileSize < size ? state->fileSize : size;
    if (length < 12)
        return kNotRecognised;
    uint8_t* tail = new (std::nothrow) uint8_t[size];
    if (tail == nullptr) {
        ReportOutOfMemory("file_search_check_trailer()");
        return kNoMemory;
    }
    const uint64_t start = state->fileSize - length;
    uint32_t result = kNotRecognised;
    if (!ReadAt(file, start, tail, static_cast<uint32_t>(length))) {
        result = kReadFailure;
    } else if (memcmp(tail + length - 12, "NER5", 4) == 0) {
        const uint64_t t = Be32(tail + length - 4);
        if (t >= start && t + 8 <= state->fileSize) {
            const uint8_t* chunk = tail + (t - start);
            if ((memcmp(chunk, "CUEX", 4) == 0 || memcmp(chunk, "ETN2", 4) == 0) && Be32(chunk + 4) < 33) {
                state->fileSize = t;
                result = 0;
            }
        }
    }
    delete[] tail;
    return result;
}

}  // namespace

uint32_t imgd_eval_file(EvalState* state) {
    uint8_t* buffer = new (std::nothrow) uint8_t[kEvalBufferSize];
    if (buffer == nullptr) {
        ReportOutOfMemory("imgd_eval_file()");
        return kNoMemory;
    }
    DosFile* file = nullptr;
    const uint32_t opened = OpenFileExUtf8(&file, state->path, DOS_MODE_READ, 0);
    if (opened != 0) {
        ReportFileMessage(MSG_FILE_OPEN, state->path, opened);
        delete[] buffer;
        return opened;
    }
    uint32_t result = ScanAt(state, file, buffer, 32768, false);
    if (result == kNotRecognised)
        result = ScanAt(state, file, buffer, 385568, true);
    if (result == kNotRecognised)
        result = ScanAt(state, file, buffer, 339968, false);
    if (result == 0 || result == kNotRecognised) {
        const uint32_t riff = EvalRiffImage(state, file);
        if (riff == 0 || riff != kNotRecognised)
            result = riff;
    }
    if (result == 0 && state->fileSize > state->dataOffset &&
        (state->fileSize - state->dataOffset) % state->sectorSize != 0)
        result = CheckTrailer(state, file);
    if (result == 0 && state->fileSize <= state->dataOffset)
        result = kNotRecognised;
    DosCloseFile(file);
    delete[] buffer;
    if (result == kNotRecognised) {
        const char* path = state->path;
        const uint32_t asked = state->modeAsked;
        state->Reset(path, asked);
        return result;
    }
    if (result == 0 && state->sectors < 0)
        state->sectors = static_cast<int64_t>((state->fileSize - state->dataOffset) / state->sectorSize);
    return result;
}

// ---- audio ----------------------------------------------------------------------------------

bool StartsWithMpegFrames(const uint8_t* data, size_t size) {
    if (size >= 4 && (memcmp(data, "RIFF", 4) == 0 || memcmp(data, "RIFX", 4) == 0 || memcmp(data, "FORM", 4) == 0))
        return false;
    size_t at = 0;
    if (size >= 10 && memcmp(data, "ID3", 3) == 0) {
        if ((data[6] | data[7] | data[8] | data[9]) & 0x80)
            return false;
        const size_t tag = (size_t{data[6]} << 21) | (size_t{data[7]} << 14) | (size_t{data[8]} << 7) | data[9];
        at = 10 + tag + ((data[5] & 0x10) != 0 ? 10 : 0);
    }
    static constexpr uint16_t kRates[3] = {44100, 48000, 32000};
    static constexpr uint16_t kBitrates1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr uint16_t kBitrates2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    constexpr int kFramesWanted = 3;
    for (int frame = 0; frame < kFramesWanted; ++frame) {
        if (at + 4 > size)
            return false;
        const uint8_t* h = data + at;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
            return false;
        const uint32_t version = (h[1] >> 3) & 3;   // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
        const uint32_t layer = (h[1] >> 1) & 3;     // 1 Layer III
        const uint32_t bitrate = h[2] >> 4;
        const uint32_t rate = (h[2] >> 2) & 3;
        if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3)
            return false;
        const uint32_t hz = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const uint32_t kbps = version == 3 ? kBitrates1[bitrate] : kBitrates2[bitrate];
        const uint32_t samples = version == 3 ? 144 : 72;
        const size_t length = samples * kbps * 1000 / hz + ((h[2] >> 1) & 1);
        if (length < 4)
            return false;
        at += length;
    }
    return true;
}

namespace {

constexpr uint8_t kRate44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};

uint32_t ExamineAiff(DosFile* file, uint64_t fileSize, EvalState* state) {
    uint8_t header[12];
    if (fileSize < 12)
        return kNotRecognised;
    if (!ReadAt(file, 0, header, sizeof header))
        return kReadFailure;
    if (memcmp(header, "FORM", 4) != 0)
        return kNotRecognised;
    const bool compressed = memcmp(header + 8, "AIFC", 4) == 0;
    if (!compressed && memcmp(header + 8, "AIFF", 4) != 0)
        return kUnusable;
    const uint64_t formEnd = uint64_t{Be32(header + 4)} + 8;
    const uint64_t end = formEnd < fileSize ? formEnd : fileSize;
    bool haveComm = false, haveSound = false, littleEndian = false;
    uint16_t channels = 0, bits = 0;
    uint32_t frames = 0;
    uint8_t rate[10] = {};
    uint64_t soundStart = 0, soundEnd = 0;
    for (uint64_t at = 12; at + 8 <= end;) {
        uint8_t chunk[8];
        if (!ReadAt(file, at, chunk, sizeof chunk))
            return kReadFailure;
        const uint64_t body = at + 8;
        const uint64_t size = Be32(chunk + 4);
        const uint64_t bodyEnd = body + size;
        if (memcmp(chunk, "COMM", 4) == 0) {
            if (haveComm || size < 18 || bodyEnd > fileSize)
                return kUnusable;
            uint8_t comm[22] = {};
            if (!ReadAt(file, body, comm, compressed && size >= 22 ? 22 : 18))
                return kReadFailure;
            channels = Be16(comm);
            frames = Be32(comm + 2);
            bits = Be16(comm + 6);
            memcpy(rate, comm + 8, 10);
            if (compressed) {
                if (size < 22)
                    return kUnusable;
                if (memcmp(comm + 18, "sowt", 4) == 0)
                    littleEndian = true;
                else if (memcmp(comm + 18, "NONE", 4) != 0)
                    return kWrongFormat;
            }
            haveComm = true;
        } else if (memcmp(chunk, "SSND", 4) == 0) {
            if (haveSound || size < 8)
                return kUnusable;
            uint8_t sound[8];
            if (!ReadAt(file, body, sound, sizeof sound))
                return kReadFailure;
            soundStart = body + 8 + Be32(sound);
            soundEnd = bodyEnd < fileSize ? bodyEnd : fileSize;
            haveSound = true;
        }
        at = bodyEnd + (size & 1);
    }
    if (!haveComm || !haveSound)
        return kUnusable;
    if (channels != 2 || bits != 16 || memcmp(rate, kRate44100, sizeof rate) != 0)
        return kWrongFormat;
    if (!littleEndian)
        state->flags |= EVAL_BIG_ENDIAN;
    if (frames == 0) {
        state->dataOffset = 0;
        state->frames = 0;
        return 0;
    }
    // The samples must lie inside the sound chunk and the file.
    const uint64_t dataEnd = soundStart + uint64_t{frames} * 4;
    if (dataEnd > soundEnd)
        return kUnusable;
    state->dataOffset = soundStart;
    state->frames = frames;
    state->fileSize = dataEnd;
    return 0;
}

MXBOOL MXAPI ReadFileForDecoder(void* context, uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    return ReadSome(static_cast<DosFile*>(context), offset, buffer, size, count) ? 1 : 0;
}

uint32_t EvalMp3(EvalState* state) {
    if (!AudioDecoder::Load())
        return kNotRecognised;
    DosFile* file = nullptr;
    uint32_t result = OpenFileExUtf8(&file, state->path, DOS_MODE_READ, 0);
    if (result != 0) {
        AudioDecoder::Release();
        ReportFileMessage(MSG_FILE_OPEN, state->path, result);
        return result;
    }
    // A lenient decoder finds "frames" in any noise: the file itself must
    // begin with a run of frames.
    uint8_t head[8192];
    uint32_t got = 0;
    if (!ReadSome(file, 0, head, sizeof head, &got)) {
        result = kReadFailure;
    } else if (!StartsWithMpegFrames(head, got)) {
        // ID3v2 tags may be larger than the first piece.
        result = kNotRecognised;
        if (got >= 10 && memcmp(head, "ID3", 3) == 0) {
            const uint64_t tag = 10 + ((uint64_t{head[6]} << 21) | (uint64_t{head[7]} << 14) |
                                       (uint64_t{head[8]} << 7) | head[9]) +
                                 ((head[5] & 0x10) != 0 ? 10 : 0);
            uint8_t after[4096];
            uint32_t more = 0;
            if (ReadSome(file, tag, after, sizeof after, &more) && StartsWithMpegFrames(after, more))
                result = 0;
        }
    } else {
        result = 0;
    }
    if (result == 0) {
        uint32_t status = AD_STATUS_OK;
        const AdOpenSessionFunc open = AudioDecoder::OpenSession();
        AdSession session = open != nullptr ? open(nullptr, &status, ReadFileForDecoder, file) : nullptr;
        if (session == nullptr) {
            result = status == AD_STATUS_NO_MEMORY ? kNoMemory : status == AD_STATUS_READ_ERROR ? kReadFailure
                                                                                               : kNotRecognised;
        } else {
            AdAudioInfo info = {};
            info.StructLength = sizeof info;
            const AdGetAudioInfoFunc getInfo = AudioDecoder::GetAudioInfo();
            if (getInfo == nullptr || !getInfo(nullptr, &status, session, &info)) {
                result = kNotRecognised;
            } else if (info.SampleRate != 44100 || info.Channels != 2 || info.BitsPerSample != 16) {
                ReportFileMessage(MSG_AUDIO_FORMAT, state->path, 0);
                result = kUnusable;
            } else {
                if ((info.Flags & AD_FLAG_BIG_ENDIAN) != 0)
                    state->flags |= EVAL_BIG_ENDIAN;
                state->channelOrder = (info.Flags & AD_FLAG_CHANNEL_ORDER) != 0 ? 1 : 0;
                state->frames = info.SampleCount / 2;
                state->dataOffset = 0;
                state->sourceKind = kSourceKindDecoded;
            }
            const AdCloseSessionFunc close = AudioDecoder::CloseSession();
            if (close != nullptr)
                (void)close(nullptr, &status, session);
        }
    }
    DosCloseFile(file);
    AudioDecoder::Release();
    if (result == kReadFailure)
        ReportFileMessage(MSG_FILE_READ, state->path, 0);
    return result;
}

uint32_t EvalWave(EvalState* state) {
    WaveSourceInfo info;
    const uint32_t result = EvalWaveFile(state->path, &info);
    if (result != 0)
        return result;
    if (info.hasTrackRecord != 0)
        ApplyTrackRecord(state, info.trackRecord);
    if (info.bigEndian != 0)
        state->flags |= EVAL_BIG_ENDIAN;
    state->dataOffset = info.dataOffset;
    state->frames = info.frames;
    state->fileSize = info.dataOffset + info.dataSize;
    return 0;
}

}  // namespace

uint32_t EvalAiffFile(const char* path, EvalState* state) {
    DosFile* file = nullptr;
    const uint32_t opened = OpenFileExUtf8(&file, path, DOS_MODE_READ, 0);
    if (opened != 0) {
        ReportFileMessage(MSG_FILE_OPEN, path, opened);
        return opened;
    }
    DosFileInfo facts{};
    const uint32_t result =
        DosGetFileInformation(file, &facts) == 0 ? ExamineAiff(file, facts.size, state) : kReadFailure;
    DosCloseFile(file);
    if (result == kUnusable)
        ReportFileMessage(MSG_AUDIO_KIND_2, path, 0);
    else if (result == kWrongFormat)
        ReportFileMessage(MSG_AUDIO_FORMAT, path, 0);
    else if (result == kReadFailure)
        ReportFileMessage(MSG_FILE_READ, path, 0);
    return result;
}

uint32_t EvalAudioFile(EvalState* state) {
    uint32_t result = EvalMp3(state);
    uint32_t kind = 3;
    if (result == kNotRecognised) {
        result = EvalAiffFile(state->path, state);
        kind = 2;
    }
    if (result == kNotRecognised) {
        result = EvalWave(state);
        kind = 1;
    }
    if (result == 0) {
        state->kind = kind;
        state->modeFound = 4;
        state->sectorSize = 2352;
    }
    return result;
}

// ---- the evaluation ---------------------------------------------------------------------------

ResultCode EvaluateSourceFile(void* /*ctx*/, const char* path, TrackParam* param) {
    const uint32_t structLength = param->structLength;
    const uint32_t requested = param->dataMode;
    memset(param, 0, sizeof *param);
    param->structLength = structLength;
    param->dataMode = requested;
    if (requested > 8)
        return kBadParameter;
    const uint32_t asked = requested == 1 ? 4 : requested == 2 ? 2 : requested == 3 ? 3 : 1;
    if (strlen(path) >= 260) {
        ReportBadRequest("Source file path is too long");
        return kBadFileName;
    }
    EvalState* state = new (std::nothrow) EvalState;
    if (state == nullptr)
        return QN_OUT_OF_MEMORY();
    state->Reset(path, asked);

    DosFile* file = nullptr;
    uint32_t result = OpenFileExUtf8(&file, path, DOS_MODE_READ, 0);
    if (result != 0) {
        ReportFileMessage(MSG_FILE_OPEN, path, result);
    } else {
        DosFileInfo facts{};
        result = DosGetFileInformation(file, &facts) == 0 ? 0 : kReadFailure;
        state->fileSize = facts.size;
        DosCloseFile(file);
    }
    const bool audio = asked == 4;
    if (result == 0) {
        result = audio ? EvalAudioFile(state) : imgd_eval_file(state);
        // Asked to find out: a file that is no disc image may be audio.
        if (!audio && requested == 0 && result == kNotRecognised) {
            state->Reset(path, 4);
            DosFile* again = nullptr;
            if (OpenFileExUtf8(&again, path, DOS_MODE_READ, 0) == 0) {
                DosFileInfo facts{};
                if (DosGetFileInformation(again, &facts) == 0)
                    state->fileSize = facts.size;
                DosCloseFile(again);
            }
            result = EvalAudioFile(state);
        }
    }
    ResultCode code = kSuccess;
    if (result == kNotRecognised || result == kUnusable)
        code = kBadProjectFile;
    else if (result == kWrongFormat)
        code = kAccessDenied;
    else if (result != 0)
        code = MapDosError(result);
    if (code == kSuccess) {
        memcpy(param->isrc, state->isrc, sizeof param->isrc);
        uint64_t length = 0;
        if (state->modeFound == 4) {
            param->dataMode = 1;
            param->preEmphasis = (state->flags & EVAL_PRE_EMPHASIS) != 0 ? 1 : 0;
            param->bigEndian = (state->flags & EVAL_BIG_ENDIAN) != 0 ? 1 : 0;
            param->channelOrder = state->channelOrder;
            param->indexCount = state->indexCount;
            memcpy(param->indexValues, state->indexValues, sizeof param->indexValues);
            const uint64_t frames = state->frames < 0xFFFFFFFFu ? state->frames : 0xFFFFFFFEu;
            param->frames[2] = static_cast<uint32_t>(frames);
            length = (frames * 4 + 2351) / 2352;
            param->sourceKind = state->sourceKind;
            param->dataOffset = static_cast<uint32_t>(state->dataOffset);
            param->sectorSize = 2352;
        } else {
            static constexpr uint32_t kFileSystems[12] = {0, 2, 0, 2, 2, 2, 0, 2, 8, 10, 8, 10};
            param->fileSystems = state->kind < 12 ? kFileSystems[state->kind] : 0;
            const uint64_t sectors = state->sectors > 0 ? static_cast<uint64_t>(state->sectors) : 0;
            param->dataSectors = static_cast<uint32_t>(sectors < 0xFFFFFFFFu ? sectors : 0xFFFFFFFEu);
            param->furtherSectors = state->furtherSectors;
            param->dataOffset = static_cast<uint32_t>(state->dataOffset);
            param->sectorSize = state->sectorSize;
            length = uint64_t{param->dataSectors} + param->furtherSectors;
            param->dataMode = state->modeFound == 2 || state->modeFound == 3 ? state->modeFound : 0;
        }
        if (state->dataOffset > 0xFFFFFFFFu)
            code = kBadProjectFile;   // the record's offset field cannot hold it
        param->preGapIncluded = (state->flags & EVAL_PREGAP_INCLUDED) != 0 ? 1 : 0;
        param->copyProhibited = (state->flags & EVAL_COPY_PROHIBITED) != 0 ? 1 : 0;
        param->preGap = state->preGap;
        if (param->preGap == 0)
            param->preGapIncluded = 0;
        param->trailing = state->trailing;
        length = length > state->trailing ? length - state->trailing : 0;
        if (state->trackLength != 0xFFFFFFFFu && length < state->trackLength)
            length = state->trackLength;
        param->trackLength = static_cast<uint32_t>(length < 0xFFFFFFFFu ? length : 0xFFFFFFFEu);
        param->valid = code == kSuccess ? 1 : 0;
    }
    if (code != kSuccess) {
        memset(param, 0, sizeof *param);
        param->structLength = structLength;
        param->dataMode = requested;
    }
    delete state;
    return code;
}

ResultCode GetTrackParamFromFile(void* ctx, const char* path, uint32_t mode, TrackParam* param) {
    memset(param, 0, sizeof *param);
    param->structLength = kTrackParamSize;
    param->dataMode = mode >= 1 && mode <= 3 ? mode : 0;
    const ResultCode result = EvaluateSourceFile(ctx, path, param);
    if (result != kSuccess || mode < 4 || mode > 8 || param->dataMode == mode)
        return result;
    static constexpr uint32_t kBlockSizes[9] = {0, 0, 0, 0, 2048, 512, 1024, 4096, 8192};
    if (param->sectorSize != kBlockSizes[mode]) {
        ReportBadRequest("Sector size mismatch in MxVolume::GetTrackParam(F)");
        return kBadParameter;
    }
    param->dataMode = mode;
    return kSuccess;
}
