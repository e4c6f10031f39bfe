// The image recorder's file: access with the retries that bridge other
// handles, the text and binary tables of contents, the CD-EXT block, and the
// creation of a new image.
//
// What keeps a recorded session safe: track data are committed before a table
// that claims them is written; of the two binary copies the one not known to be
// good is written first, so that one good copy is on the file at every moment;
// and the file is cut only after the new table is in place.
#include "device/image_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/charset.h"
#include "base/checksum.h"
#include "base/cs.h"
#include "base/fault.h"
#include "base/report.h"
#include "device/virt_dev.h"

namespace {

ImageRetryTimes g_retry;

constexpr uint32_t kErrorInterrupted = 4;
// SeekImage's answer when the pointer ended elsewhere than asked.
constexpr uint32_t kSeekMissed = 0xFFFFFFFFu;

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool AccessDenied(uint32_t error) {
    return FileErrorToDevError(error) == IMG_ACCESS_DENIED;
}

// Runs a file operation again while it is interrupted (at once) or denied
// (every step, for the configured time).
template <typename Operation>
uint32_t WithRetries(const char* name, uint64_t offset, uint32_t count, Operation operation) {
    const uint64_t started = CsGetTickCount64();
    for (;;) {
        const uint32_t injected = FaultAt(FaultKind::kDevice, name, offset, count);
        const uint32_t error = injected != 0 ? injected : operation();
        if (error == kErrorInterrupted)
            continue;
        if (!AccessDenied(error) || CsGetTickCount64() - started >= g_retry.accessDenied)
            return error;
        Sleep(g_retry.accessStep);
    }
}

template <typename Operation>
uint32_t WithRetries(const char* name, Operation operation) {
    return WithRetries(name, 0, 0, operation);
}

uint32_t Get32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

uint16_t Get16(const uint8_t* p) {
    uint16_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

uint64_t Get64(const uint8_t* p) {
    uint64_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

void Put32(uint8_t* p, uint32_t value) {
    memcpy(p, &value, sizeof value);
}

void Put16(uint8_t* p, uint16_t value) {
    memcpy(p, &value, sizeof value);
}

void Put64(uint8_t* p, uint64_t value) {
    memcpy(p, &value, sizeof value);
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// A block address as the text shows it: the address plus 150, as
// minutes:seconds:frames on the CD family, else as a number.
void FormatAddress(char* text, size_t size, bool cd, uint32_t address) {
    const uint64_t value = uint64_t{address} + 150;
    if (cd)
        snprintf(text, size, "%2.2u:%2.2u:%2.2u", static_cast<unsigned>(value / 4500),
                 static_cast<unsigned>(value / 75 % 60), static_cast<unsigned>(value % 75));
    else
        snprintf(text, size, "%llu", static_cast<unsigned long long>(value));
}

}  // namespace

const ImageRetryTimes& GetImageRetryTimes() {
    return g_retry;
}

void SetImageRetryTimesForTesting(const ImageRetryTimes& times) {
    g_retry = times;
}

DevStatus FileErrorToDevError(uint32_t error) {
    switch (error) {
    case 0: return DEV_OK;
    case 1: case 6: case 13: case 19: case 30: return IMG_ACCESS_DENIED;
    case 2: case 20: return IMG_NOT_FOUND;
    case 4: return IMG_CANCELLED;
    case 11: case 16: return IMG_BUSY;
    case 12: return IMG_NO_MEMORY;
    case 14: return IMG_BAD_POINTER;
    case 22: return IMG_BAD_VALUE;
    case 24: return IMG_TOO_MANY_FILES;
    case 28: return IMG_DISK_FULL;
    default: return IMG_OTHER;
    }
}

uint32_t SeekFileSetEx(DosFile* file, uint64_t offset, uint64_t* position) {
    return DosSeekSetEx(file, offset, position);
}

// ---- file access ------------------------------------------------------------------------

void VirtDev::ReportFile(uint32_t id, uint32_t error) const {
    ReportFileMessage(id, path_, error);
}

DevStatus VirtDev::OpenImage(bool writable, bool quiet) {
    if (file_ != nullptr)
        return IMG_BUSY;
    // A device or a FIFO is never an image (and opening a FIFO would wait).
    const ImagePathKind kind = GetImagePathKind(path_);
    if (kind == ImagePathKind::Other)
        return IMG_NOT_OURS;
    uint32_t mode = writable ? DOS_MODE_WRITE : DOS_MODE_READ;
    if (unbuffered_)
        mode |= 0x100;
    DosFile* file = nullptr;
    bool lockBusy = false;
    const uint32_t error = WithRetries("open", [&]() -> uint32_t {
        lockBusy = false;
        uint32_t result = OpenFileExUtf8(&file, path_, mode, 0);
        if (result != 0 && writable && AccessDenied(result))
            result = OpenFileExUtf8(&file, path_, (mode & ~0x30u) | 0x40u, 0);
        if (result != 0)
            return result;
        if (!IsRegularImageFile(file)) {
            DosCloseFile(file);
            file = nullptr;
            return 0;
        }
        if (writable && !LockImageWriter(file)) {
            // Another writer has the image: as good as access denied.
            DosCloseFile(file);
            file = nullptr;
            lockBusy = true;
            return 13;
        }
        return 0;
    });
    if (error != 0) {
        if (!quiet && !lockBusy)
            ReportFile(MSG_FILE_OPEN, error);
        return FileErrorToDevError(error);
    }
    if (file == nullptr)
        return IMG_NOT_OURS;
    file_ = file;
    filePosition_ = kFilePositionUnknown;
    writable_ = writable;
    return DEV_OK;
}

DevStatus VirtDev::CloseImage() {
    if (file_ == nullptr)
        return DEV_OK;
    DosFile* file = file_;
    file_ = nullptr;
    filePosition_ = kFilePositionUnknown;
    const uint32_t error = WithRetries("close", [&]() { return DosCloseFile(file); });
    if (error != 0) {
        ReportFile(MSG_FILE_CLOSE, error);
        return FileErrorToDevError(error);
    }
    return DEV_OK;
}

uint32_t VirtDev::SeekImage(uint64_t offset, uint32_t count) {
    // Sequential transfers find the pointer where the last one left it.
    if (filePosition_ == offset)
        return 0;
    filePosition_ = kFilePositionUnknown;
    uint64_t position = 0;
    const uint32_t error =
        WithRetries("seek", offset, count, [&]() { return SeekFileSetEx(file_, offset, &position); });
    if (error != 0)
        return error;
    if (position != offset)
        return kSeekMissed;
    filePosition_ = offset;
    return 0;
}

DevStatus VirtDev::ReadFile(uint64_t offset, void* buffer, uint32_t count, bool quiet) {
    if (buffer == nullptr || (unbuffered_ && ((offset & 0x1FF) != 0 || (count & 0x1FF) != 0))) {
        ReportInternalError("Illegal parameter in VirtDev::ReadFile()");
        return DEV_INTERNAL;
    }
    if (file_ == nullptr) {
        ReportInternalError("File not open in VirtDev::ReadFile()");
        return DEV_INTERNAL;
    }
    uint32_t error = SeekImage(offset, count);
    if (error == kSeekMissed)
        return IMG_OTHER;
    uint32_t got = 0;
    if (error == 0)
        error = WithRetries("read", offset, count, [&]() { return DosReadFile(file_, buffer, count, &got); });
    filePosition_ = error == 0 ? offset + got : kFilePositionUnknown;
    if (error != 0) {
        if (!quiet)
            ReportFile(MSG_FILE_READ, error);
        return FileErrorToDevError(error);
    }
    return got < count ? DevStatus{DEV_ADDRESS_OUTSIDE} : DevStatus{0};
}

DevStatus VirtDev::WriteFile(uint64_t offset, const void* buffer, uint32_t count, bool commit) {
    if (buffer == nullptr || (unbuffered_ && ((offset & 0x1FF) != 0 || (count & 0x1FF) != 0))) {
        ReportInternalError("Illegal parameter in VirtDev::WriteFile()");
        return DEV_INTERNAL;
    }
    if (file_ == nullptr || !writable_) {
        ReportInternalError("File not writable in VirtDev::WriteFile()");
        return DEV_INTERNAL;
    }
    uint32_t error = SeekImage(offset, count);
    if (error == kSeekMissed)
        return IMG_OTHER;
    uncommitted_ = true;
    uint32_t put = 0;
    if (error == 0)
        error = WithRetries("write", offset, count, [&]() { return DosWriteFile(file_, buffer, count, &put); });
    filePosition_ = error == 0 ? offset + put : kFilePositionUnknown;
    if (error == 0 && put < count)
        error = 5;
    if (error == 0 && commit) {
        error = WithRetries("commit", offset, count, [&]() { return DosCommitFile(file_); });
        if (error == 0)
            uncommitted_ = false;
    }
    if (error != 0) {
        ReportFile(MSG_FILE_WRITE, error);
        return put < count && error == 5 ? IMG_OTHER : FileErrorToDevError(error);
    }
    return DEV_OK;
}

DevStatus VirtDev::CommitFile() {
    if (file_ == nullptr || !writable_)
        return DEV_OK;
    const uint32_t error = WithRetries("commit", [&]() { return DosCommitFile(file_); });
    if (error != 0) {
        ReportFile(MSG_FILE_WRITE, error);
        return FileErrorToDevError(error);
    }
    uncommitted_ = false;
    return DEV_OK;
}

DevStatus VirtDev::FileSize(uint64_t* size) {
    DosFileInfo info = {};
    const uint32_t error = WithRetries("info", [&]() { return DosGetFileInformation(file_, &info); });
    if (error != 0) {
        ReportFile(MSG_FILE_READ, error);
        return FileErrorToDevError(error);
    }
    *size = info.size;
    return DEV_OK;
}

DevStatus VirtDev::SetFileSize(uint64_t size) {
    filePosition_ = kFilePositionUnknown;
    uncommitted_ = true;
    uint64_t position = 0;
    const uint32_t error = WithRetries("size", size, 0, [&]() -> uint32_t {
        const uint32_t seek = SeekFileSetEx(file_, size, &position);
        return seek != 0 ? seek : DosSetEndOfFile(file_);
    });
    if (error != 0) {
        ReportFile(MSG_FILE_WRITE, error);
        return FileErrorToDevError(error);
    }
    return DEV_OK;
}

DevStatus VirtDev::ZeroFileRange(uint64_t offset, uint64_t count) {
    uint64_t size = 0;
    DevStatus status = FileSize(&size);
    if (status != 0)
        return status;
    uint64_t end = offset + count;
    // Behind the end of the file everything reads as zeros already.
    if (end > size)
        end = size;
    uint64_t at = offset;
    while (at < end) {
        // Holes read as zeros: only stretches that may hold data are looked at.
        const uint64_t data = NextImageData(file_, at, end);
        // Looking for data may move the file pointer.
        filePosition_ = kFilePositionUnknown;
        if (data >= end)
            break;
        at = data;
        uint32_t piece = end - at < kVirtBufferSize ? static_cast<uint32_t>(end - at) : kVirtBufferSize;
        uint64_t readAt = at;
        uint32_t readCount = piece;
        if (unbuffered_) {
            readAt = at & ~uint64_t{0x1FF};
            readCount = static_cast<uint32_t>(RoundUp(at + piece, 512) - readAt);
            if (readCount > kVirtBufferSize) {
                readCount = kVirtBufferSize;
                piece = static_cast<uint32_t>(readAt + readCount - at);
            }
        }
        status = ReadFile(readAt, ioBuffer_, readCount, true);
        if (status != 0 && status != DEV_ADDRESS_OUTSIDE)
            return status;
        const uint32_t skip = static_cast<uint32_t>(at - readAt);
        bool zeros = true;
        for (uint32_t i = 0; i < piece && zeros; ++i)
            zeros = ioBuffer_[skip + i] == 0;
        if (!zeros) {
            memset(ioBuffer_ + skip, 0, piece);
            status = WriteFile(readAt, ioBuffer_, readCount, false);
            if (status != 0)
                return status;
        }
        at += piece;
    }
    return DEV_OK;
}

// ---- layout of the file ------------------------------------------------------------------

bool VirtDev::WantsCdExt() const {
    return version_ == 2 && (conf_.mediumType == 1 || conf_.mediumType == 2);
}

uint64_t VirtDev::DataOffset() const {
    return version_ == 2 ? kImageDataOffsetV2 : kImageDataOffsetV1;
}

uint64_t VirtDev::ImageFileSize() const {
    const uint8_t last = conf_.lastTrack;
    if (neverLocked_ || last == 0 || last >= kImageTrackNumbers)
        return DataOffset();
    return tracks_[last].dataOffset + tracks_[last].dataLength;
}

DevStatus VirtDev::EnsureCdExt(const char* function) {
    if (cdExt_ != nullptr)
        return DEV_OK;
    cdExt_ = static_cast<ImageCdExt*>(ObjectAlloc(sizeof(ImageCdExt)));
    if (cdExt_ == nullptr)
        return ReportNoMemoryDev(function);
    memset(cdExt_, 0, sizeof *cdExt_);
    return DEV_OK;
}

// ---- writing the table of contents ----------------------------------------------------------

void VirtDev::BuildTocCopy(uint8_t* block) {
    memset(block, 0, kImageTocSize);
    memcpy(block + TOC_NAME, kImageTocName, sizeof kImageTocName - 1);
    Put32(block + TOC_VERSION, version_);
    Put64(block + TOC_TIME, creationTime_);
    memcpy(block + TOC_IDENTITY, driveAddress, 16);
    block[TOC_NEVER_LOCKED] = neverLocked_ ? 0xFF : 0;
    block[TOC_FIRST_TRACK] = conf_.firstTrack;
    block[TOC_LAST_TRACK] = conf_.lastTrack;
    block[TOC_FIRST_SESSION] = conf_.firstSession;
    block[TOC_LAST_SESSION] = conf_.lastSession;
    block[TOC_APPENDABLE] = appendable_ ? 1 : 0;
    block[TOC_DISC_STATE] = conf_.discState;
    block[TOC_CONFIG_BYTES_51] = conf_.byte51;
    block[TOC_CONFIG_BYTES_51 + 1] = conf_.byte52;
    block[TOC_CONFIG_BYTES_51 + 2] = conf_.byte53;
    Put32(block + TOC_CONFIG_WORD_56, conf_.word56);
    block[TOC_CONFIG_WORD_60_SET] = Get32(conf_.reserved60) != 0 ? 1 : 0;
    block[TOC_MEDIUM_BITS] = conf_.mediumBits;
    block[TOC_MEDIUM_TYPE] = conf_.mediumType;
    Put32(block + TOC_FEATURES, conf_.features);
    Put32(block + TOC_CONFIG_WORD_72, conf_.identityWord);
    Put16(block + TOC_BLOCK_SIZE, conf_.blockSize);
    Put16(block + TOC_CONTENT_BITS, conf_.contentBits);
    Put32(block + TOC_CAPACITY, capacity_);
    Put32(block + TOC_CONFIG_WORD_88, conf_.word88);
    Put32(block + TOC_CONFIG_WORD_100, conf_.word100);
    Put32(block + TOC_TOP_SPEED, conf_.topSpeed);
    Put32(block + TOC_CONFIG_WORD_108, conf_.word108);
    block[TOC_DRIVE_CLASS] = conf_.driveClass;
    Put32(block + TOC_CAPABILITIES, conf_.capabilities);
    Put32(block + TOC_CONFIG_WORD_124, conf_.word124);
    memcpy(block + TOC_CONFIG_WORDS_132, reinterpret_cast<const uint8_t*>(&conf_) + 132, 16);
    block[TOC_CONFIG_BYTE_148] = reinterpret_cast<const uint8_t*>(&conf_)[148];
    Put32(block + TOC_TRACK_MODES, conf_.trackModes);
    Put32(block + TOC_DAO_MODES, conf_.discAtOnceModes);
    memcpy(block + TOC_CATALOGUE, conf_.catalogue, 16);
    if (conf_.firstTrack != 0) {
        for (uint32_t n = 0; n <= conf_.lastTrack && n < kImageTrackNumbers; ++n) {
            ImageTocEntry entry = {};
            const DevTrackEntry& table = toc_.entries[n];
            const VirtTrack& record = tracks_[n];
            entry.session = table.session;
            entry.track = table.track;
            entry.control = table.control;
            entry.state = table.state;
            entry.blockMode = table.blockMode;
            entry.start = table.start;
            entry.flags = record.flags;
            entry.preGap = record.preGap;
            entry.packetSize = record.packetSize;
            entry.length = record.length;
            entry.firstWritten = record.firstWritten;
            entry.writtenEnd = record.writtenEnd;
            entry.pause = record.pause;
            memcpy(entry.isrc, record.isrc, sizeof entry.isrc);
            memcpy(block + TOC_TRACKS + n * kImageTocEntrySize, &entry, sizeof entry);
        }
    }
    Md5Buffer(block + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, block + TOC_MD5);
}

DevStatus VirtDev::WriteTocHdrAddEntry(const char* line) {
    const size_t used = strnlen(reinterpret_cast<const char*>(ioBuffer_), kImageTextLimit + 1);
    const size_t length = strlen(line);
    if (used + length + 2 > kImageTextLimit) {
        ReportInternalError("Table of contents too big in VirtDev::WriteTocHdrAddEntry()");
        return DEV_INTERNAL;
    }
    memcpy(ioBuffer_ + used, line, length);
    memcpy(ioBuffer_ + used + length, "\r\n", 2);
    return DEV_OK;
}

DevStatus VirtDev::BuildTocText() {
    memset(ioBuffer_, 0, kImageTextBlockSize);
    const bool cd = IsCdMedium(conf_.mediumType);
    char line[256];
    char address[32];
    DevStatus status = WriteTocHdrAddEntry("TABLE OF CONTENTS (TOC) FILE");
    if (status == 0)
        status = WriteTocHdrAddEntry("Image file of the Tarvo Quillon image recorder; this text is for people only");
    snprintf(line, sizeof line, "BUILDERTYPE %u", kImageBuilderType);
    if (status == 0)
        status = WriteTocHdrAddEntry(line);
    snprintf(line, sizeof line, "MEDIATYPE %u", conf_.mediumType == 15 ? 12u : unsigned{conf_.mediumType});
    if (status == 0)
        status = WriteTocHdrAddEntry(line);
    if (status == 0 && conf_.catalogue[0] != 0) {
        snprintf(line, sizeof line, "CATALOG %.13s", conf_.catalogue);
        status = WriteTocHdrAddEntry(line);
    }
    if (status == 0 && conf_.firstTrack > 1) {
        snprintf(line, sizeof line, "STARTINDEX %u", unsigned{conf_.firstTrack});
        status = WriteTocHdrAddEntry(line);
    }
    const uint8_t first = conf_.firstTrack;
    const uint8_t last = conf_.lastTrack;
    if (status == 0 && last != 0 && first != 0) {
        FormatAddress(address, sizeof address, cd, TrackEnd(last));
        snprintf(line, sizeof line, "LASTSECTOR AT %s", address);
        status = WriteTocHdrAddEntry(line);
        bool incremental = false;
        for (uint32_t n = first; n <= last; ++n)
            incremental = incremental || toc_.entries[n].state == 1 || toc_.entries[n].state == 3;
        if (status == 0 && incremental)
            status = WriteTocHdrAddEntry("INCREMENTALCD");
        const char* sessionState = !appendable_ ? "FINALISED"
                                   : toc_.entries[last].session < conf_.lastSession ? "FIXED"
                                                                                    : "OPEN";
        snprintf(line, sizeof line, "LASTSESSION %s", sessionState);
        if (status == 0)
            status = WriteTocHdrAddEntry(line);
        for (uint32_t n = first; n <= last && status == 0; ++n) {
            const DevTrackEntry& entry = toc_.entries[n];
            const VirtTrack& record = tracks_[n];
            const uint32_t gaps = record.preGap + record.pause;
            const uint32_t sessionStart = entry.start >= gaps ? entry.start - gaps : 0;
            const BlockModeInfo mode = BlockModeOf(entry.blockMode);
            const bool audio = mode.modeClass == 0;
            if (n == first || toc_.entries[n - 1].session != entry.session) {
                FormatAddress(address, sizeof address, cd, sessionStart);
                snprintf(line, sizeof line, "SESSION AT %s%s", address,
                         cd && conf_.discState == 4 && !audio ? " CD-I" : "");
                status = WriteTocHdrAddEntry(line);
            }
            if (status == 0 && record.firstWritten == 0 && gaps != 0) {
                FormatAddress(address, sizeof address, cd, sessionStart);
                snprintf(line, sizeof line, "PAUSE AT %s", address);
                status = WriteTocHdrAddEntry(line);
            }
            FormatAddress(address, sizeof address, cd, entry.start + record.firstWritten);
            int used = snprintf(line, sizeof line, "INDEX AT %s", address);
            auto add = [&](const char* format, auto... values) {
                if (used >= 0 && static_cast<size_t>(used) < sizeof line)
                    used += snprintf(line + used, sizeof line - static_cast<size_t>(used), format, values...);
            };
            if (audio && (entry.control & 1) != 0)
                add(" PREEMPHASIS");
            if ((entry.control & 2) == 0)
                add(" COPYPROT");
            if (record.isrc[0] != 0)
                add(" ISRC %.12s", record.isrc);
            if (entry.length > record.length)
                add(" POSTGAP %u", static_cast<unsigned>(entry.length - record.length));
            if (entry.state == 0)
                add(" RESERVED");
            else if (entry.state == 1)
                add(" FORMATTED");
            else if (entry.state == 3)
                add(" INVISIBLE");
            if (entry.state == 1 || entry.state == 3) {
                const uint32_t written = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
                add(" PACKETINFO %u", static_cast<unsigned>(written));
                if (record.packetSize == 0xFFFFFFFFu)
                    add(" VARIABLE");
                else
                    add(" %u", static_cast<unsigned>(record.packetSize));
                if (record.writtenEnd == kWrittenComplete) {
                    add(" COMPLETE");
                } else {
                    FormatAddress(address, sizeof address, cd, entry.start + record.writtenEnd);
                    add(" %s", address);
                }
            }
            status = WriteTocHdrAddEntry(line);
        }
        for (uint32_t n = first; n <= last && status == 0; ++n) {
            const DevTrackEntry& entry = toc_.entries[n];
            const VirtTrack& record = tracks_[n];
            const BlockModeInfo mode = BlockModeOf(entry.blockMode);
            const uint32_t written = record.writtenEnd == kWrittenComplete
                                         ? static_cast<uint32_t>(mode.size != 0 ? record.dataLength / mode.size : 0)
                                         : record.writtenEnd;
            if (written == 0 || mode.size == 0)
                continue;
            const bool audio = mode.modeClass == 0;
            const uint32_t firstAddress = (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && entry.start >= record.preGap
                                              ? entry.start - record.preGap
                                              : entry.start + record.firstWritten;
            if (cd)
                FormatAddress(address, sizeof address, true, firstAddress);
            else
                snprintf(address, sizeof address, "%llu",
                         static_cast<unsigned long long>((uint64_t{firstAddress} + 150) * 588));
            const uint64_t bytes = uint64_t{written} * mode.size;
            const char* sectors = "";
            const uint8_t m = entry.blockMode;
            if (m == 1 || m == 2 || (m >= 32 && m <= 36))
                sectors = " NETSECTORS";
            else if (m == 3 || m == 4 || m == 5 || m == 6 || m == 9)
                sectors = " ECCSECTORS";
            else if (m == 7 || m == 8 || (m >= 10 && m <= 13))
                sectors = " RAWSECTORS";
            if (audio)
                snprintf(line, sizeof line, "FILE \"\" AT %s OFFSET %llu FROM 0 TO %llu", address,
                         static_cast<unsigned long long>(record.dataOffset + uint64_t{record.firstWritten} * mode.size),
                         static_cast<unsigned long long>(bytes / 4));
            else
                snprintf(line, sizeof line, "BINFILE \"\" AT %s OFFSET %llu FROM 0 TO %llu MODE %u%s", address,
                         static_cast<unsigned long long>(record.dataOffset + uint64_t{record.firstWritten} * mode.size),
                         static_cast<unsigned long long>(bytes), unsigned{m}, sectors);
            status = WriteTocHdrAddEntry(line);
        }
    }
    return status;
}

DevStatus VirtDev::WriteCdExtToFile() {
    uint8_t* block = ioBuffer_;
    memset(block, 0, kImageCdExtSize);
    memcpy(block + CDEXT_NAME, kImageCdExtName, sizeof kImageCdExtName - 1);
    Put32(block + CDEXT_VERSION, 1);
    if (cdExt_ != nullptr) {
        Put32(block + CDEXT_KIND, cdExt_->kind);
        Put32(block + CDEXT_PACK_COUNT, cdExt_->packCount);
        block[CDEXT_LONG_PACKS] = static_cast<uint8_t>(cdExt_->longPacks);
        if (cdExt_->packCount != 0)
            memcpy(block + CDEXT_PACKS, cdExt_->packs, kCdExtPackBytes);
        const uint32_t last = conf_.lastTrack < kImageTrackNumbers ? conf_.lastTrack : kImageMaxTrack;
        for (uint32_t n = 0; n <= last; ++n)
            memcpy(block + CDEXT_INDEX_TABLE + n * kCdExtIndexEntrySize, cdExt_->indexPoints[n], kCdExtIndexEntrySize);
    }
    Md5Buffer(block + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, block + CDEXT_MD5);
    return WriteFile(kImageCdExtOffset, block, kImageCdExtSize, true);
}

DevStatus VirtDev::WriteTocToFile(void* task) {
    (void)task;
    if (file_ == nullptr) {
        ReportInternalError("File not open in VirtDev::WriteTocToFile()");
        return DEV_INTERNAL;
    }
    if (!writable_) {
        ReportInternalError("File not writable in VirtDev::WriteTocToFile()");
        return DEV_INTERNAL;
    }
    if (!dirty_)
        return DEV_OK;
    auto fail = [this](DevStatus status) {
        textDirty_ = true;
        copyDirty_[0] = copyDirty_[1] = true;
        return status;
    };
    // The table never claims blocks still in the buffer or not yet on the disk
    // (what this object wrote; every table on the file was written after the
    // data it claims were committed).
    DevStatus status = WrFlushFileBuf();
    if (status == 0 && uncommitted_)
        status = CommitFile();
    if (status != 0)
        return fail(status);

    uint64_t size = 0;
    status = FileSize(&size);
    const uint64_t wanted = ImageFileSize();
    if (status == 0 && wanted > size)
        status = SetFileSize(wanted);
    if (status != 0)
        return fail(status);

    if (copyDirty_[0] || copyDirty_[1]) {
        const uint64_t now = CsGetSystemTimeAsFileTime();
        creationTime_ = now > creationTime_ ? now : creationTime_ + 1;
        BuildTocCopy(ioBuffer_);
        // The copy not known to be good goes first: one good copy stays on the
        // file while the other is rewritten.
        const int order[2] = {copyKnownGood_[0] && !copyKnownGood_[1] ? 1 : 0,
                              copyKnownGood_[0] && !copyKnownGood_[1] ? 0 : 1};
        for (int i : order) {
            if (!copyDirty_[i])
                continue;
            status = WriteFile(i == 0 ? kImageCopy1Offset : kImageCopy2Offset, ioBuffer_, kImageTocSize, true);
            if (status != 0) {
                copyKnownGood_[i] = false;
                return fail(status);
            }
            copyDirty_[i] = false;
            copyKnownGood_[i] = true;
        }
        tocBlockSize_ = kImageTocSize;
    }
    if (cdExtDirty_) {
        if (WantsCdExt()) {
            status = WriteCdExtToFile();
            if (status != 0)
                return fail(status);
        }
        cdExtDirty_ = false;
    }
    if (textDirty_) {
        status = BuildTocText();
        if (status == 0)
            status = WriteFile(kImageTextOffset, ioBuffer_, kImageTextBlockSize, true);
        if (status != 0)
            return fail(status);
        textDirty_ = false;
    }
    // Cut only now: until the new table is in place the old one may still need
    // the data behind its end.
    if (wanted < size) {
        status = SetFileSize(wanted);
        if (status != 0)
            return fail(status);
    }
    dirty_ = false;
    return DEV_OK;
}

// ---- reading the table of contents ------------------------------------------------------------

namespace {

// The parts of a binary copy that are read back, checked before any is taken.
struct ParsedToc {
    uint32_t version;
    uint64_t time;
    uint8_t identity[16];
    bool neverLocked;
    uint8_t firstTrack, lastTrack, firstSession, lastSession;
    bool appendable;
    uint8_t discState;
    bool word60;
    uint8_t mediumBits;
    uint8_t mediumType;
    uint16_t blockSize;
    uint32_t capacity;
    uint8_t words132[16];
    uint8_t byte148;
    char catalogue[16];
    ImageTocEntry entries[kImageTrackNumbers];
};

// The checks of a copy whose name and MD5 are right: anyone can compute an MD5,
// so everything the object later computes with must make sense.
DevStatus ParseToc(const uint8_t* block, ParsedToc* toc) {
    memset(toc, 0, sizeof *toc);
    toc->version = Get32(block + TOC_VERSION);
    if (toc->version != 1 && toc->version != 2)
        return IMG_BAD_VERSION;
    toc->time = Get64(block + TOC_TIME);
    memcpy(toc->identity, block + TOC_IDENTITY, 16);
    toc->neverLocked = block[TOC_NEVER_LOCKED] == 0xFF;
    toc->firstTrack = block[TOC_FIRST_TRACK];
    toc->lastTrack = block[TOC_LAST_TRACK];
    toc->firstSession = block[TOC_FIRST_SESSION];
    toc->lastSession = block[TOC_LAST_SESSION];
    toc->appendable = block[TOC_APPENDABLE] != 0;
    toc->discState = block[TOC_DISC_STATE];
    toc->word60 = block[TOC_CONFIG_WORD_60_SET] != 0;
    toc->mediumBits = block[TOC_MEDIUM_BITS];
    toc->mediumType = block[TOC_MEDIUM_TYPE];
    toc->blockSize = Get16(block + TOC_BLOCK_SIZE);
    toc->capacity = Get32(block + TOC_CAPACITY);
    memcpy(toc->words132, block + TOC_CONFIG_WORDS_132, 16);
    toc->byte148 = block[TOC_CONFIG_BYTE_148];
    memcpy(toc->catalogue, block + TOC_CATALOGUE, 16);
    toc->catalogue[15] = 0;

    if (FindMediumInfo(toc->mediumType) == nullptr)
        return IMG_NOT_OURS;
    if (toc->blockSize == 0)
        return IMG_NOT_OURS;
    if (toc->lastTrack > kImageMaxTrack || (toc->lastTrack != 0 && (toc->firstTrack == 0 || toc->firstTrack > toc->lastTrack)))
        return IMG_NOT_OURS;
    if (toc->lastSession > kImageMaxTrack || toc->firstSession > toc->lastSession)
        return IMG_NOT_OURS;
    if (toc->firstTrack != 0) {
        for (uint32_t n = 0; n <= toc->lastTrack; ++n)
            memcpy(&toc->entries[n], block + TOC_TRACKS + n * kImageTocEntrySize, sizeof(ImageTocEntry));
    }
    uint64_t offset = toc->version == 2 ? kImageDataOffsetV2 : kImageDataOffsetV1;
    uint32_t previousStart = 0;
    for (uint32_t n = toc->firstTrack; toc->lastTrack != 0 && n <= toc->lastTrack; ++n) {
        const ImageTocEntry& entry = toc->entries[n];
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        if (mode.size == 0 || entry.track != n || entry.session == 0 || entry.session > toc->lastSession)
            return IMG_NOT_OURS;
        if (entry.state > 3 && entry.state != 0xFF)
            return IMG_NOT_OURS;
        if (n > toc->firstTrack && entry.start <= previousStart)
            return IMG_NOT_OURS;
        previousStart = entry.start;
        const uint64_t blocks =
            uint64_t{entry.length} + ((entry.flags & VTRACK_PREGAP_IN_DATA) != 0 ? entry.preGap : 0);
        if (uint64_t{entry.start} + blocks > 0x100000000ull || entry.firstWritten > blocks ||
            (entry.writtenEnd != kWrittenComplete && entry.writtenEnd > blocks))
            return IMG_NOT_OURS;
        // Offsets stay far below what a file can hold, and never wrap.
        offset = RoundUp(offset, kImageTrackAlignment) + blocks * mode.size;
        if (offset > (uint64_t{1} << 62))
            return IMG_NOT_OURS;
    }
    return DEV_OK;
}

}  // namespace

DevStatus VirtDev::ReadCopy(uint64_t offset, bool retry) {
    const uint64_t started = CsGetTickCount64();
    for (;;) {
        const uint32_t size = tocBlockSize_ != 0xFFFFFFFFu ? tocBlockSize_ : kImageTocLargeSize;
        DevStatus status = ReadFile(offset, ioBuffer_, size, true);
        if (status == 0 && memcmp(ioBuffer_, kImageTocName, sizeof kImageTocName) != 0)
            status = IMG_NOT_OURS;
        if (status == 0) {
            uint8_t digest[16];
            Md5Buffer(ioBuffer_ + TOC_HASHED_FROM, size - TOC_HASHED_FROM, digest);
            if (memcmp(digest, ioBuffer_ + TOC_MD5, 16) != 0) {
                status = IMG_NOT_OURS;
                if (size == kImageTocLargeSize) {
                    Md5Buffer(ioBuffer_ + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, digest);
                    if (memcmp(digest, ioBuffer_ + TOC_MD5, 16) == 0) {
                        tocBlockSize_ = kImageTocSize;
                        status = 0;
                    }
                }
            } else {
                tocBlockSize_ = size;
            }
        }
        if (status == 0 || !retry || CsGetTickCount64() - started >= g_retry.copy1)
            return status;
        Sleep(g_retry.blockStep);
    }
}

DevStatus VirtDev::TakeCopy(const uint8_t* block) {
    auto* toc = static_cast<ParsedToc*>(ObjectAlloc(sizeof(ParsedToc)));
    if (toc == nullptr)
        return QN_DEVICE_OUT_OF_MEMORY();
    const DevStatus status = ParseToc(block, toc);
    if (status != 0) {
        ObjectFree(toc);
        return status;
    }
    version_ = toc->version;
    creationTime_ = toc->time;
    memcpy(driveAddress, toc->identity, 16);
    addressKnown = 1;
    neverLocked_ = toc->neverLocked;
    conf_.mediumType = toc->mediumType;
    ClearDiscInformation();
    BuildEmulatedConfig();
    conf_.firstTrack = toc->firstTrack;
    conf_.lastTrack = toc->lastTrack;
    conf_.firstSession = toc->firstSession;
    conf_.lastSession = toc->lastSession;
    appendable_ = toc->appendable;
    conf_.discState = toc->discState;
    uint32_t word60 = toc->word60 ? 1 : 0;
    memcpy(conf_.reserved60, &word60, sizeof word60);
    conf_.mediumBits = toc->mediumBits;
    conf_.blockSize = toc->blockSize;
    capacity_ = toc->capacity;
    memcpy(reinterpret_cast<uint8_t*>(&conf_) + 132, toc->words132, 16);
    reinterpret_cast<uint8_t*>(&conf_)[148] = toc->byte148;
    memcpy(conf_.catalogue, toc->catalogue, sizeof conf_.catalogue);
    if (conf_.firstTrack != 0) {
        for (uint32_t n = 0; n <= conf_.lastTrack; ++n) {
            const ImageTocEntry& entry = toc->entries[n];
            DevTrackEntry& table = toc_.entries[n];
            VirtTrack& record = tracks_[n];
            table.session = entry.session;
            table.track = entry.track;
            table.control = entry.control;
            table.state = entry.state;
            table.blockMode = entry.blockMode;
            table.start = entry.start;
            record.flags = entry.flags;
            record.preGap = entry.preGap;
            record.packetSize = entry.packetSize;
            record.length = entry.length;
            record.firstWritten = entry.firstWritten;
            record.writtenEnd = entry.writtenEnd;
            record.pause = entry.pause;
            memcpy(record.isrc, entry.isrc, sizeof record.isrc);
            record.isrc[15] = 0;
        }
    }
    toc_.entries[0].track = conf_.lastTrack;
    ObjectFree(toc);
    return DEV_OK;
}

DevStatus VirtDev::ReadTocFromFile(void* task) {
    if (file_ == nullptr) {
        ReportInternalError("File not open in VirtDev::ReadTocFromFile()");
        return DEV_INTERNAL;
    }
    if (dirty_) {
        ReportInternalError("File is dirty in VirtDev::ReadTocFromFile()");
        return DEV_INTERNAL;
    }
    if (!writable_ && (copyKnownGood_[0] || copyKnownGood_[1])) {
        const uint64_t copy = copyKnownGood_[0] ? kImageCopy1Offset : kImageCopy2Offset;
        const uint32_t count = unbuffered_ ? 512 : 8;
        const uint32_t skip = unbuffered_ ? uint32_t{TOC_TIME} : 0u;
        uint64_t stamp = 0;
        DevStatus status = ReadFile(copy + (unbuffered_ ? 0u : uint32_t{TOC_TIME}), ioBuffer_, count, true);
        if (status == 0)
            memcpy(&stamp, ioBuffer_ + skip, sizeof stamp);
        if (status != 0 || stamp != creationTime_)
            copyKnownGood_[0] = copyKnownGood_[1] = false;
    }
    if (copyKnownGood_[0] || copyKnownGood_[1])
        return DEV_OK;

    uint64_t size = 0;
    DevStatus status = FileSize(&size);
    if (status != 0)
        return status;
    if (size < kImageMinimumSize)
        return IMG_NOT_OURS;
    int taken = 0;
    status = ReadCopy(kImageCopy1Offset, true);
    if (status == 0)
        status = TakeCopy(ioBuffer_);
    if (status != 0) {
        taken = 1;
        status = ReadCopy(kImageCopy2Offset, false);
        if (status == 0)
            status = TakeCopy(ioBuffer_);
    }
    if (status != 0)
        return status;
    copyKnownGood_[taken] = true;
    copyKnownGood_[1 - taken] = false;
    copyDirty_[taken] = false;
    copyDirty_[1 - taken] = true;

    if (WantsCdExt()) {
        status = ReadCdExtFromFile(task);
        if (status != 0) {
            copyKnownGood_[0] = copyKnownGood_[1] = false;
            return status;
        }
    } else {
        cdExtDirty_ = false;
    }
    if (unbuffered_ && (conf_.mediumType == 1 || conf_.mediumType == 2)) {
        // CD blocks are no multiples of 512 bytes.
        const bool writable = writable_;
        status = CloseImage();
        unbuffered_ = false;
        if (status == 0)
            status = OpenImage(writable, false);
        if (status != 0)
            return status;
    }
    LayoutDisc();
    sessionValid_ = false;
    ResetNextSession(nullptr);
    dirty_ = false;
    textDirty_ = false;
    return DEV_OK;
}

DevStatus VirtDev::ReadCdExtFromFile(void* task) {
    (void)task;
    DevStatus status = EnsureCdExt("VirtDev::ReadCdExtFromFile()");
    if (status != 0)
        return status;
    const uint64_t started = CsGetTickCount64();
    for (;;) {
        status = ReadFile(kImageCdExtOffset, ioBuffer_, kImageCdExtSize, true);
        if (status == 0 && memcmp(ioBuffer_, kImageCdExtName, sizeof kImageCdExtName) != 0)
            status = IMG_NOT_OURS;
        if (status == 0) {
            uint8_t digest[16];
            Md5Buffer(ioBuffer_ + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, digest);
            if (memcmp(digest, ioBuffer_ + CDEXT_MD5, 16) != 0)
                status = IMG_NOT_OURS;
        }
        if (status == 0 || CsGetTickCount64() - started >= g_retry.cdExt)
            break;
        Sleep(g_retry.blockStep);
    }
    memset(cdExt_, 0, sizeof *cdExt_);
    if (status != 0) {
        // The block is written apart from the table; when a writer stopped in
        // the middle of it the tracks are still good: open without index points
        // and lead-in packs, and write the block again at the next change.
        if (status != IMG_NOT_OURS)
            return status;
        ReportText(LEVEL_WARNING, "The CD-EXT block of the image is damaged; index points and lead-in data are dropped");
        cdExtDirty_ = true;
        return DEV_OK;
    }
    const uint32_t count = Get32(ioBuffer_ + CDEXT_PACK_COUNT);
    const uint8_t longPacks = ioBuffer_[CDEXT_LONG_PACKS];
    if (longPacks > 1 || uint64_t{count} * (longPacks != 0 ? 24 : 18) > kCdExtPackBytes)
        return IMG_NOT_OURS;
    cdExt_->kind = Get32(ioBuffer_ + CDEXT_KIND);
    cdExt_->packCount = count;
    cdExt_->longPacks = longPacks;
    if (count != 0)
        memcpy(cdExt_->packs, ioBuffer_ + CDEXT_PACKS, kCdExtPackBytes);
    const uint32_t last = conf_.lastTrack;
    for (uint32_t n = 0; n <= last && n < kImageTrackNumbers; ++n)
        memcpy(cdExt_->indexPoints[n], ioBuffer_ + CDEXT_INDEX_TABLE + n * kCdExtIndexEntrySize, kCdExtIndexEntrySize);
    cdExtDirty_ = false;
    return DEV_OK;
}

// ---- creating an image ------------------------------------------------------------------------

namespace {

bool CreatableMedium(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
    case 41: case 42: case 43:
        return true;
    default:
        return false;
    }
}

// Media whose images are mostly unwritten space.
bool KeptSparse(DriveMediumType medium) {
    switch (medium) {
    case 12: case 13: case 15: case 20: case 31: case 33: case 35: case 37: case 43:
        return true;
    default:
        return false;
    }
}

uint32_t DefaultCapacity(DriveMediumType medium) {
    const MediumInfo* info = FindMediumInfo(medium);
    return info != nullptr ? info->imageCapacity : 0;
}

}  // namespace

DevStatus VirtDev::MakeFileBody(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity,
                                ImageOrigin* origin) {
    *origin = ImageOrigin::None;
    if (file_ != nullptr)
        return IMG_BUSY;
    ResetImage();
    if (!CreatableMedium(medium))
        return IMG_BAD_VALUE;
    if (blockSize == 0xFFFFFFFFu)
        blockSize = 2048;
    if (blockSize != 2048)
        return IMG_BAD_VALUE;
    if (capacity == 0xFFFFFFFFu)
        capacity = DefaultCapacity(medium);
    if (capacity == 0)
        return IMG_BAD_VALUE;
    if (medium == 1 || medium == 2)
        capacity = capacity > 150 ? capacity - 150 : 0;
    if (medium == 15 && capacity != 716800 && capacity != 2298496 && capacity != 4171712)
        capacity = capacity + 608 < capacity ? capacity : capacity + 608;
    if (medium == 42)
        capacity = FormattedCapacity(capacity);
    if (medium == 1 || medium == 2) {
        version_ = 2;
        const DevStatus status = EnsureCdExt("VirtDev::MakeFile()");
        if (status != 0)
            return status;
    }

    // Only a regular file is ever used: a device, a FIFO or /dev/null report a
    // size of 0 too.
    const ImagePathKind kind = GetImagePathKind(path_);
    if (kind == ImagePathKind::Other)
        return IMG_EXISTS;
    DosFile* file = nullptr;
    uint32_t error = 2;
    if (kind == ImagePathKind::Regular)
        error = WithRetries("open", [&]() { return OpenFileExUtf8(&file, path_, DOS_MODE_WRITE, 0); });
    if (error == 0) {
        DosFileInfo info = {};
        if (!IsRegularImageFile(file) || DosGetFileInformation(file, &info) != 0 || info.size != 0) {
            DosCloseFile(file);
            return IMG_EXISTS;
        }
        *origin = ImageOrigin::UsedEmpty;
    } else if (FileErrorToDevError(error) == IMG_NOT_FOUND) {
        error = WithRetries("create", [&]() { return CreateFileExUtf8(&file, path_, 0x3092, DOS_ATTR_NORMAL); });
        if (error != 0) {
            ReportFile(MSG_FILE_CREATE, error);
            return FileErrorToDevError(error);
        }
        *origin = ImageOrigin::Created;
    } else {
        return FileErrorToDevError(error);
    }
    if (!LockImageWriter(file)) {
        DosCloseFile(file);
        return IMG_ACCESS_DENIED;
    }
    file_ = file;
    filePosition_ = kFilePositionUnknown;
    writable_ = true;
    if (KeptSparse(medium))
        MarkImageSparse(file_);

    neverLocked_ = true;
    InitBlankMedium(medium, blockSize, capacity);
    MarkChanged(true);
    copyKnownGood_[0] = copyKnownGood_[1] = false;
    PointRecords();
    stale = 0;
    DevStatus status = WriteTocToFile(task);
    const DevStatus closed = CloseImage();
    if (status == 0)
        status = closed;
    return status;
}

bool VirtDev::MakeFile(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity,
                       DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        SetStatus(status, lock.status());
        return false;
    }
    if (file_ != nullptr) {
        // An image already open here stays as it is.
        SetStatus(status, IMG_BUSY);
        return false;
    }
    ImageOrigin origin = ImageOrigin::None;
    const DevStatus result = MakeFileBody(task, medium, blockSize, capacity, &origin);
    if (result != 0 && file_ != nullptr)
        CloseImage();
    ResetImage();
    if (result != 0 && origin == ImageOrigin::Created) {
        const uint32_t error = WithRetries("delete", [&]() { return DeleteFileUtf8(path_); });
        if (error != 0)
            ReportFile(MSG_FILE_DELETE, error);
    } else if (result != 0 && origin == ImageOrigin::UsedEmpty) {
        // The empty file this call used is left empty again, not deleted.
        DosFile* file = nullptr;
        if (OpenFileExUtf8(&file, path_, DOS_MODE_WRITE, 0) == 0) {
            if (IsRegularImageFile(file) && LockImageWriter(file)) {
                uint64_t position = 0;
                if (SeekFileSetEx(file, 0, &position) == 0)
                    DosSetEndOfFile(file);
            }
            DosCloseFile(file);
        }
    }
    SetStatus(status, result);
    return result == 0;
}
