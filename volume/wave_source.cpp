// Recognizing WAVE sources, in both byte orders of the RIFF family.
#include "volume/wave_source.h"

#include <cstring>

#include "base/charset.h"
#include "base/report.h"
#include "platform/message_ids.h"

namespace {

// Opens a sound file, walks its chunks once and reports whether it holds 16-bit stereo PCM at
// 44,100 Hz and where the samples lie. EvalWaveFile owns the file handle and reports errors,
// Examine parses and returns a code, and WaveReader does the positioned reads and decodes
// integers. The byte order must be set from the first four bytes before any integer is decoded.
// The caller's info is filled during the walk and is all zero whenever the result is nonzero.
constexpr uint32_t kNotRecognised = 22;
constexpr uint32_t kUnusable = 13;
constexpr uint32_t kWrongFormat = 6;
constexpr uint32_t kReadFailure = 5;

// The file and its byte order.
class WaveReader {
public:
    explicit WaveReader(DosFile* file) : file_(file) {}

    // A short read counts as failure, so callers never parse a partly filled buffer.
    bool ReadAt(uint64_t position, void* buffer, uint32_t length) {
        uint64_t at = 0;
        uint32_t count = 0;
        return DosSeekSetEx(file_, position, &at) == 0 && at == position &&
               DosReadFile(file_, buffer, length, &count) == 0 && count == length;
    }
    uint32_t Word(const uint8_t* at) const {
        // Each byte is widened before shifting, so a top byte of 0x80 or more cannot reach the
        // sign bit of an int.
        return bigEndian ? (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]
                         : uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
    }
    uint16_t Half(const uint8_t* at) const {
        return static_cast<uint16_t>(bigEndian ? (at[0] << 8) | at[1] : at[0] | (at[1] << 8));
    }

    bool bigEndian = false;

private:
    DosFile* file_;
};

uint32_t Examine(DosFile* file, uint64_t fileSize, WaveSourceInfo* info) {
    if (fileSize <= 12)
        return kNotRecognised;
    WaveReader reader(file);
    uint8_t header[12];
    if (!reader.ReadAt(0, header, sizeof header))
        return kReadFailure;
    if (memcmp(header, "RIFX", 4) == 0)
        reader.bigEndian = true;
    else if (memcmp(header, "RIFF", 4) != 0)
        return kNotRecognised;
    if (memcmp(header + 8, "WAVE", 4) != 0)
        return kUnusable;
    // The stored size leaves out the first 8 bytes. The 64-bit sum cannot wrap, even for
    // 0xFFFFFFFF.
    const uint64_t riffEnd = uint64_t{reader.Word(header + 4)} + 8;
    const uint64_t end = riffEnd < fileSize ? riffEnd : fileSize;

    bool haveFormat = false;
    bool haveData = false;
    uint16_t formatTag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t at = 12;
    // Each pass advances by at least 8 bytes, so empty chunks cannot stall the walk.
    while (at + 8 <= end) {
        uint8_t chunk[8];
        if (!reader.ReadAt(at, chunk, sizeof chunk))
            return kReadFailure;
        uint64_t size = reader.Word(chunk + 4);
        const uint64_t body = at + 8;
        // body never exceeds fileSize here, so the subtraction cannot underflow: in a 1000-byte
        // file, body 44 with a stated size of 5000 gives 956.
        if (body + size > fileSize)
            size = fileSize - body;   // sizes are clipped to the file
        if (!haveFormat && memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16)
                return kUnusable;
            uint8_t format[40];
            // An extensible header shorter than 40 bytes keeps its 0xFFFE tag and ends as
            // kWrongFormat.
            const uint32_t wanted = size >= 40 ? 40 : 16;
            if (!reader.ReadAt(body, format, wanted))
                return kReadFailure;
            formatTag = reader.Half(format);
            channels = reader.Half(format + 2);
            rate = reader.Word(format + 4);
            bits = reader.Half(format + 14);
            // The extensible form names its sample format in a GUID: plain PCM
            // has 1 in its first two bytes, and every sample bit is valid.
            if (formatTag == 0xFFFE && wanted == 40 && reader.Half(format + 24) == 1 &&
                reader.Half(format + 18) == bits)
                formatTag = 1;
            haveFormat = true;
        } else if (!haveData && memcmp(chunk, "data", 4) == 0) {
            info->dataOffset = body;
            info->dataSize = size;
            haveData = true;
        } else if (memcmp(chunk, "cdti", 4) == 0 && size == kTrackRecordSize) {
            // A second record rejects the file, while a "cdti" chunk of another size is skipped.
            if (info->hasTrackRecord != 0)
                return kUnusable;
            if (!reader.ReadAt(body, info->trackRecord, kTrackRecordSize))
                return kReadFailure;
            info->hasTrackRecord = 1;
        }
        // Chunks are padded to even length: body 20 with size 5 puts the next header at 26.
        at = body + size + (size & 1);
    }
    if (!haveFormat || !haveData)
        return kUnusable;
    if (formatTag != 1 || channels != 2 || rate != 44100 || bits != 16)
        return kWrongFormat;
    info->bigEndian = reader.bigEndian ? 1 : 0;
    // Division drops a partial last frame: 10 bytes give 2 frames.
    info->frames = info->dataSize / 4;
    return 0;
}

}  // namespace

uint32_t EvalWaveFile(const char* path, WaveSourceInfo* info) {
    memset(info, 0, sizeof *info);
    DosFile* file = nullptr;
    const uint32_t opened = OpenFileExUtf8(&file, path, DOS_MODE_READ, 0);
    if (opened != 0) {
        ReportFileMessage(MSG_FILE_OPEN, path, opened);
        return opened;
    }
    DosFileInfo facts{};
    uint32_t result = DosGetFileInformation(file, &facts) == 0 ? Examine(file, facts.size, info) : kReadFailure;
    DosCloseFile(file);
    // kNotRecognised is returned without a message.
    if (result == kUnusable)
        ReportFileMessage(MSG_AUDIO_KIND_1, path, 0);
    else if (result == kWrongFormat)
        ReportFileMessage(MSG_AUDIO_FORMAT, path, 0);
    else if (result == kReadFailure)
        ReportFileMessage(MSG_FILE_READ, path, 0);
    // Examine may have stored offsets or a track record before failing.
    if (result != 0) {
        const uint32_t keep = result;
        memset(info, 0, sizeof *info);
        result = keep;
    }
    return result;
}
