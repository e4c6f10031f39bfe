// The image recorder's file: access with the retries that bridge other
// handles, the text and binary tables of contents, the CD-EXT block, and the
// creation of a new image file.
#include "device/image_file.h"

#include <chrono>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "base/charset.h"
#include "base/checksum.h"
#include "base/cs.h"
#include "platform/fault.h"
#include "base/report.h"
#include "base/object_memory.h"
#include "device/virt_disc.h"

namespace {

// One set of times for the whole process, in milliseconds, shared by the image files and read
// without a lock.
ImageRetryTimes g_retry;

// These are errno values, the same numbers that FileErrorToDevError sorts.
constexpr uint32_t kErrorInterrupted = 4;
constexpr uint32_t kErrorFileTooLarge = 27;
constexpr uint32_t kErrorDiskFull = 28;
// Long reads of a track are taken as a stream, and the system is told so (it
// then reads further ahead) whenever one enters a new window of the image file:
// rarely, and again after the file was opened anew.
constexpr uint32_t kStreamingRead = 0x10000;
// 4 MiB, the granularity at which AdviseStreaming repeats its advice.
constexpr uint64_t kAdviceWindow = 0x400000;
// Seek's answer when the pointer ended elsewhere than asked.
constexpr uint32_t kSeekMissed = 0xFFFFFFFFu;

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Decides which errors WithRetries waits out. A number moved into or out of the access-denied
// group of FileErrorToDevError changes the waiting as well.
bool AccessDenied(uint32_t error) {
    return FileErrorToDevError(error) == IMG_ACCESS_DENIED;
}

// Runs a file operation again while it is interrupted (at once) or denied
// (every step, for the configured time).
template <typename Operation>
uint32_t WithRetries(const char* name, uint64_t offset, uint32_t count, Operation operation) {
    // The clock starts once for all attempts, and the operation runs at least once even with a
    // configured time of 0. Interruptions repeat without a time limit. Since the operation may run
    // many times, it must be written to start over cleanly.
    const uint64_t started = CsGetTickCount64();
    for (;;) {
        // An injected fault takes the operation's place, so nothing is done to the file in that
        // attempt.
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

// Copying lets the pointer be unaligned, as fields in a block may be. The bytes are taken in the
// machine's own order, here and in the five helpers that follow.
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

// Rounding 513 up to 512 gives 1024, while 512 stays 512. The unit must not be 0, and value + unit
// - 1 must not wrap.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// A block address as the text shows it: the address plus 150, as
// minutes:seconds:frames on the CD family, else as a number.
void FormatAddress(char* text, size_t size, bool cd, uint32_t address) {
    // Added in 64 bits, because an address close to 2^32 would wrap. On a CD, address 16 becomes
    // 166, which is 2 seconds and 16 frames: 00:02:16.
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

// Many file errors share one status, so callers that need the exact number must test it before
// converting. 27 has no case and would end as IMG_OTHER, which is why Write and SetSize turn it
// into 28 first.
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


// Gives back the buffer and nothing else. An open file has to be closed before, by Close or Reset.
ImageFile::~ImageFile() {
    FreeDioBuffer(buffer_);
}

// Must succeed before the tables are read or written: text, copies, CD-EXT block and ZeroRange
// share this one buffer, and each overwrites what another left in it.
bool ImageFile::Init() {
    buffer_ = static_cast<uint8_t*>(AllocDioBuffer(kImageBufferSize));
    return buffer_ != nullptr;
}

// Makes the object ready for another image. The parts of the table count as unwritten and the
// copies as unknown, but dirty_ is false, so WriteToc does nothing until MarkChanged is called.
// The status of the close is dropped.
void ImageFile::Reset() {
    if (file_ != nullptr)
        Close();
    writable_ = false;
    dirty_ = false;
    // This value means that the block size is not known yet; ReadCopy then finds it out.
    tocBlockSize_ = 0xFFFFFFFFu;
    textDirty_ = true;
    copyDirty_[0] = copyDirty_[1] = true;
    cdExtDirty_ = true;
    ForgetCopies();
}

void ImageFile::AdviseStreaming(uint64_t at, uint32_t count) {
    if (file_ == nullptr || count < kStreamingRead)
        return;
    // A read of 0x10000 bytes at 0x3F8000 ends at 0x407FFF and so crosses from window 0 into
    // window 1: advice is given. At 0x10000 it stays in window 0 and none is given. The first test
    // catches a read starting exactly on a window, whose ends may share one.
    if (at % kAdviceWindow == 0 || at / kAdviceWindow != (at + count - 1) / kAdviceWindow)
        DosAdviseSequential(file_);
}

// ---- file access ------------------------------------------------------------------------

void ImageFile::ReportFile(uint32_t id, uint32_t error) const {
    ReportFileMessage(id, path_, error);
}

// Opens the path under the retries and, for writing, takes the writer's lock in the same attempt.
// The members change only after success, so a failed open leaves the object closed.
DevStatus ImageFile::Open(bool writable, bool quiet) {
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
        // Cleared at each attempt, so that it describes the last one: an earlier busy lock must
        // not silence the report of a different error.
        lockBusy = false;
        uint32_t result = OpenFileExUtf8(&file, path_, mode, 0);
        // A writer that is denied tries at once with the mode's bits 0x30 replaced by 0x40. Only
        // when that is denied too does the timed waiting begin.
        if (result != 0 && writable && AccessDenied(result))
            result = OpenFileExUtf8(&file, path_, (mode & ~0x30u) | 0x40u, 0);
        if (result != 0)
            return result;
        // Asked again of the open file, since the path may have changed after the first look.
        // Returning 0 with a null file ends the retries, and the null is turned into IMG_NOT_OURS
        // below.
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
            // 13 belongs to the access-denied group, so WithRetries waits and runs the whole
            // attempt again, opening included.
            return 13;
        }
        return 0;
    });
    if (error != 0) {
        // A lock held by another writer is left to the caller to report, even when the open is not
        // quiet.
        if (!quiet && !lockBusy)
            ReportFile(MSG_FILE_OPEN, error);
        return FileErrorToDevError(error);
    }
    if (file == nullptr)
        return IMG_NOT_OURS;
    file_ = file;
    // The first transfer must really seek, as nothing is known of the new handle's pointer.
    position_ = kFilePositionUnknown;
    writable_ = writable;
    return DEV_OK;
}

// Closing a closed file succeeds. The member is cleared before the call, so the object counts as
// closed even when an error is returned.
DevStatus ImageFile::Close() {
    if (file_ == nullptr)
        return DEV_OK;
    DosFile* file = file_;
    file_ = nullptr;
    position_ = kFilePositionUnknown;
    // Closed once, never retried: the handle is gone whatever the close answers.
    uint32_t error = DosCloseFile(file);
    // The fault is asked for after the real close and replaces just its answer, so a test of this
    // path leaks no handle.
    if (const uint32_t injected = FaultAt(FaultKind::kDevice, "close"))
        error = injected;
    if (error != 0) {
        ReportFile(MSG_FILE_CLOSE, error);
        return FileErrorToDevError(error);
    }
    return DEV_OK;
}

// Returns 0, a file error or kSeekMissed. It trusts position_, so code that moves the pointer by
// other means must set that to unknown. The count serves the fault hook alone.
uint32_t ImageFile::Seek(uint64_t offset, uint32_t count) {
    // Sequential transfers find the pointer where the last one left it.
    if (position_ == offset)
        return 0;
    // Forgotten before the attempt, so a failed seek leaves no stale position that a later
    // transfer would believe.
    position_ = kFilePositionUnknown;
    uint64_t position = 0;
    const uint32_t error =
        WithRetries("seek", offset, count, [&]() { return SeekFileSetEx(file_, offset, &position); });
    if (error != 0)
        return error;
    if (position != offset)
        return kSeekMissed;
    position_ = offset;
    return 0;
}

// Reads at an absolute offset. Reaching the end of the file gives DEV_ADDRESS_OUTSIDE without a
// report; the bytes that were there are in the buffer and the rest of it is left as it was.
DevStatus ImageFile::Read(uint64_t offset, void* buffer, uint32_t count, bool quiet) {
    // Unbuffered access works in units of 512 bytes: offset 1024 passes, while 1000 leaves 488
    // under the mask and is refused.
    if (buffer == nullptr || (unbuffered_ && ((offset & 0x1FF) != 0 || (count & 0x1FF) != 0))) {
        ReportInternalError("Illegal parameter in VirtDev::ReadFile()");
        return DEV_INTERNAL;
    }
    if (file_ == nullptr) {
        ReportInternalError("File not open in VirtDev::ReadFile()");
        return DEV_INTERNAL;
    }
    uint32_t error = Seek(offset, count);
    if (error == kSeekMissed)
        return IMG_OTHER;
    uint32_t got = 0;
    if (error == 0)
        error = WithRetries("read", offset, count, [&]() { return DosReadFile(file_, buffer, count, &got); });
    // After a short read the pointer stands behind the bytes really read, not behind those asked
    // for. After an error its place is unknown.
    position_ = error == 0 ? offset + got : kFilePositionUnknown;
    if (error != 0) {
        if (!quiet)
            ReportFile(MSG_FILE_READ, error);
        return FileErrorToDevError(error);
    }
    return got < count ? DevStatus{DEV_ADDRESS_OUTSIDE} : DevStatus{0};
}

// Writes at an absolute offset. With commit the file is also flushed before success is returned;
// without it the data wait for a later commit, which WriteToc makes before it writes a table.
DevStatus ImageFile::Write(uint64_t offset, const void* buffer, uint32_t count, bool commit) {
    if (buffer == nullptr || (unbuffered_ && ((offset & 0x1FF) != 0 || (count & 0x1FF) != 0))) {
        ReportInternalError("Illegal parameter in VirtDev::WriteFile()");
        return DEV_INTERNAL;
    }
    if (file_ == nullptr || !writable_) {
        ReportInternalError("File not writable in VirtDev::WriteFile()");
        return DEV_INTERNAL;
    }
    uint32_t error = Seek(offset, count);
    if (error == kSeekMissed)
        return IMG_OTHER;
    // Set before the write is tried, because a failing write may still have changed part of the
    // file.
    uncommitted_ = true;
    uint32_t put = 0;
    if (error == 0)
        error = WithRetries("write", offset, count, [&]() { return DosWriteFile(file_, buffer, count, &put); });
    position_ = error == 0 ? offset + put : kFilePositionUnknown;
    // The file library answers a full disk after some bytes with a short count;
    // a file that may grow no further is as full.
    if ((error == 0 && put < count) || error == kErrorFileTooLarge)
        error = kErrorDiskFull;
    if (error == 0 && commit) {
        // A commit covers the whole file, so it also settles earlier writes that were made without
        // one.
        error = WithRetries("commit", offset, count, [&]() { return DosCommitFile(file_); });
        if (error == 0)
            uncommitted_ = false;
    }
    if (error != 0) {
        ReportFile(MSG_FILE_WRITE, error);
        return FileErrorToDevError(error);
    }
    return DEV_OK;
}

// Does nothing for a closed or read-only file. After a failure uncommitted_ stays set, so the next
// WriteToc commits again before it writes a table.
DevStatus ImageFile::CommitWritten() {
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

// Needs an open file. On failure the caller's variable is left as it was.
DevStatus ImageFile::Size(uint64_t* size) {
    DosFileInfo info = {};
    const uint32_t error = WithRetries("info", [&]() { return DosGetFileInformation(file_, &info); });
    if (error != 0) {
        ReportFile(MSG_FILE_READ, error);
        return FileErrorToDevError(error);
    }
    *size = info.size;
    return DEV_OK;
}

// Grows or cuts the file. The end is set wherever the pointer stands, so seek and cut are repeated
// together. Afterwards the position is unknown and the change counts as uncommitted.
DevStatus ImageFile::SetSize(uint64_t size) {
    position_ = kFilePositionUnknown;
    uncommitted_ = true;
    uint64_t position = 0;
    uint32_t error = WithRetries("size", size, 0, [&]() -> uint32_t {
        const uint32_t seek = SeekFileSetEx(file_, size, &position);
        return seek != 0 ? seek : DosSetEndOfFile(file_);
    });
    // For the caller, a file that may not grow further is the same as a full disk.
    if (error == kErrorFileTooLarge)
        error = kErrorDiskFull;
    if (error != 0) {
        ReportFile(MSG_FILE_WRITE, error);
        return FileErrorToDevError(error);
    }
    return DEV_OK;
}

// Writes zeros only over pieces that hold something else, so holes stay holes and no space is used
// up for them. The writes are not committed here; they leave uncommitted_ set for WriteToc. The
// sum of offset and count must not wrap.
DevStatus ImageFile::ZeroRange(uint64_t offset, uint64_t count) {
    uint64_t size = 0;
    DevStatus status = Size(&size);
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
        position_ = kFilePositionUnknown;
        if (data >= end)
            break;
        at = data;
        uint32_t piece = end - at < kImageBufferSize ? static_cast<uint32_t>(end - at) : kImageBufferSize;
        uint64_t readAt = at;
        uint32_t readCount = piece;
        // Widens the piece to whole 512-byte units. For 100 bytes at 1000, readAt is 512 and
        // readCount is 1536 - 512 = 1024. The piece then starts 488 bytes into the buffer, and its
        // neighbours are written back as they were read.
        if (unbuffered_) {
            readAt = at & ~uint64_t{0x1FF};
            readCount = static_cast<uint32_t>(RoundUp(at + piece, 512) - readAt);
            // Widening a full piece can exceed the buffer. The read is then cut to the buffer and
            // the piece to what remains behind the skipped bytes; the loop takes up the rest in
            // its next round.
            if (readCount > kImageBufferSize) {
                readCount = kImageBufferSize;
                piece = static_cast<uint32_t>(readAt + readCount - at);
            }
        }
        status = Read(readAt, buffer_, readCount, true);
        // A read that meets the end of the file is accepted here and does not stop the clearing.
        if (status != 0 && status != DEV_ADDRESS_OUTSIDE)
            return status;
        const uint32_t skip = static_cast<uint32_t>(at - readAt);
        bool zeros = true;
        for (uint32_t i = 0; i < piece && zeros; ++i)
            zeros = buffer_[skip + i] == 0;
        if (!zeros) {
            // Clears the piece alone; bytes in front of and behind it in the same units may belong
            // to others.
            memset(buffer_ + skip, 0, piece);
            status = Write(readAt, buffer_, readCount, false);
            if (status != 0)
                return status;
        }
        at += piece;
    }
    return DEV_OK;
}


// Sets flags and writes nothing: the change reaches the file at the next WriteToc. A call without
// cdExt leaves an earlier mark on the CD-EXT block in place.
void ImageFile::MarkChanged(bool cdExt) {
    dirty_ = true;
    textDirty_ = true;
    copyDirty_[0] = copyDirty_[1] = true;
    if (cdExt)
        cdExtDirty_ = true;
}

// ---- writing the table of contents ----------------------------------------------------------

namespace {

// The CD-EXT block belongs to layout version 2 and to medium types 1 and 2. For other images
// WriteToc just drops the mark.
bool WantsCdExt(const VirtDisc& disc) {
    return disc.version == 2 && (disc.conf.mediumType == 1 || disc.conf.mediumType == 2);
}

void PutTocFields(const VirtDisc& disc, const uint8_t* identity, uint8_t* block) {
    // Cleared first, so that bytes without a field are zeros and the digest does not depend on
    // what the buffer held before.
    memset(block, 0, kImageTocSize);
    // The name goes in without its terminator. The cleared byte behind it stands for that, and
    // ReadCopy compares it too.
    memcpy(block + TOC_NAME, kImageTocName, sizeof kImageTocName - 1);
    Put32(block + TOC_VERSION, disc.version);
    Put64(block + TOC_TIME, disc.creationTime);
    memcpy(block + TOC_IDENTITY, identity, 16);
    // The reader takes exactly 0xFF as true, so no other value may be written for it.
    block[TOC_NEVER_LOCKED] = disc.neverLocked ? 0xFF : 0;
    block[TOC_FIRST_TRACK] = disc.conf.firstTrack;
    block[TOC_LAST_TRACK] = disc.conf.lastTrack;
    block[TOC_FIRST_SESSION] = disc.conf.firstSession;
    block[TOC_LAST_SESSION] = disc.conf.lastSession;
    block[TOC_APPENDABLE] = disc.appendable ? 1 : 0;
    block[TOC_DISC_STATE] = disc.conf.discState;
    block[TOC_CONFIG_BYTES_51] = disc.conf.byte51;
    block[TOC_CONFIG_BYTES_51 + 1] = disc.conf.byte52;
    block[TOC_CONFIG_BYTES_51 + 2] = disc.conf.byte53;
    Put32(block + TOC_CONFIG_WORD_56, disc.conf.word56);
    block[TOC_CONFIG_WORD_60_SET] = Get32(disc.conf.reserved60) != 0 ? 1 : 0;
    block[TOC_MEDIUM_BITS] = disc.conf.mediumBits;
    block[TOC_MEDIUM_TYPE] = disc.conf.mediumType;
    Put32(block + TOC_FEATURES, disc.conf.features);
    Put32(block + TOC_CONFIG_WORD_72, disc.conf.identityWord);
    Put16(block + TOC_BLOCK_SIZE, disc.conf.blockSize);
    Put16(block + TOC_CONTENT_BITS, disc.conf.contentBits);
    Put32(block + TOC_CAPACITY, disc.capacity);
    Put32(block + TOC_CONFIG_WORD_88, disc.conf.word88);
    Put32(block + TOC_CONFIG_WORD_100, disc.conf.word100);
    Put32(block + TOC_TOP_SPEED, disc.conf.topSpeed);
    Put32(block + TOC_CONFIG_WORD_108, disc.conf.word108);
    block[TOC_DRIVE_CLASS] = disc.conf.driveClass;
    Put32(block + TOC_CAPABILITIES, disc.conf.capabilities);
    Put32(block + TOC_CONFIG_WORD_124, disc.conf.word124);
    // Taken by byte position in the configuration: bytes 132 to 147 here and byte 148 next. Moving
    // members of that structure would change what is stored without an error.
    memcpy(block + TOC_CONFIG_WORDS_132, reinterpret_cast<const uint8_t*>(&disc.conf) + 132, 16);
    block[TOC_CONFIG_BYTE_148] = reinterpret_cast<const uint8_t*>(&disc.conf)[148];
    Put32(block + TOC_TRACK_MODES, disc.conf.trackModes);
    Put32(block + TOC_DAO_MODES, disc.conf.discAtOnceModes);
    memcpy(block + TOC_CATALOGUE, disc.conf.catalogue, 16);
}

void PutTocEntries(const VirtDisc& disc, uint8_t* block) {
    if (disc.conf.firstTrack != 0) {
        // Starts at entry 0, not at the first track: with tracks 5 to 7 the entries 0 to 7 are
        // stored. GetTocFields reads the same range back, so both loops must change together. A
        // first track of 0 means no tracks, and the entries stay zero.
        for (uint32_t n = 0; n <= disc.conf.lastTrack && n < kImageTrackNumbers; ++n) {
            ImageTocEntry entry = {};
            const DevTrackEntry& table = disc.toc.entries[n];
            const VirtTrack& record = disc.tracks[n];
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
}

// The binary copy of the table in the block (8,192 bytes) with its name and MD5.
void BuildTocCopy(const VirtDisc& disc, const uint8_t* identity, uint8_t* block) {
    // The order is fixed: the fields clear the block, the entries fill it, and the digest comes
    // last because it covers everything from TOC_HASHED_FROM to the end.
    PutTocFields(disc, identity, block);
    PutTocEntries(disc, block);
    Md5Buffer(block + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, block + TOC_MD5);
}

}  // namespace
// Finds the end of the text by its first zero byte, so the buffer must be cleared before the first
// line. With 100 bytes used, a line of 20 characters ends at 120 and its line break at 122. A line
// that does not fit is refused whole, never cut.
DevStatus ImageFile::AddTextLine(const char* line) {
    const size_t used = strnlen(reinterpret_cast<const char*>(buffer_), kImageTextLimit + 1);
    const size_t length = strlen(line);
    if (used + length + 2 > kImageTextLimit) {
        ReportInternalError("Table of contents too big in VirtDev::WriteTocHdrAddEntry()");
        return DEV_INTERNAL;
    }
    memcpy(buffer_ + used, line, length);
    memcpy(buffer_ + used + length, "\r\n", 2);
    return DEV_OK;
}

// The text table of contents, for people: built in the buffer, written whole.
DevStatus ImageFile::WriteText(const VirtDisc& disc) {
    memset(buffer_, 0, kImageTextBlockSize);
    char line[256];
    DevStatus status = AddTextLine("TABLE OF CONTENTS (TOC) FILE");
    if (status == DEV_OK)
        status = AddTextLine("Image file of the Tarvo Quillon image recorder; this text is for people only");
    snprintf(line, sizeof line, "BUILDERTYPE %u", kImageBuilderType);
    if (status == DEV_OK)
        status = AddTextLine(line);
    // Medium type 15 is shown as 12; the other types appear under their own number.
    snprintf(line, sizeof line, "MEDIATYPE %u", disc.conf.mediumType == 15 ? 12u : unsigned{disc.conf.mediumType});
    if (status == DEV_OK)
        status = AddTextLine(line);
    // The precision takes at most 13 characters of the catalogue number.
    if (status == DEV_OK && disc.conf.catalogue[0] != 0) {
        snprintf(line, sizeof line, "CATALOG %.13s", disc.conf.catalogue);
        status = AddTextLine(line);
    }
    // Written only when the numbering does not begin at 1.
    if (status == DEV_OK && disc.conf.firstTrack > 1) {
        snprintf(line, sizeof line, "STARTINDEX %u", unsigned{disc.conf.firstTrack});
        status = AddTextLine(line);
    }
    if (status == DEV_OK && disc.HasTrack())
        status = AddTrackLines(disc);
    // The block is written at its full size, zeros included, so nothing of a longer earlier text
    // remains behind the new one.
    if (status == DEV_OK)
        status = Write(kImageTextOffset, buffer_, kImageTextBlockSize, true);
    return status;
}

// Needs a disc with tracks, which WriteText checks. The track lines come first as a group and the
// data lines follow in a second pass over the same tracks.
DevStatus ImageFile::AddTrackLines(const VirtDisc& disc) {
    const uint8_t first = disc.conf.firstTrack;
    const uint8_t last = disc.conf.lastTrack;
    char line[256];
    char address[32];
    FormatAddress(address, sizeof address, IsCdMedium(disc.conf.mediumType), disc.TrackEnd(last));
    snprintf(line, sizeof line, "LASTSECTOR AT %s", address);
    DevStatus status = AddTextLine(line);
    // Looks for a track in state 1 or 3, the states for which AddTrackLine adds the packet
    // details.
    bool incremental = false;
    for (uint32_t n = first; n <= last; ++n)
        incremental = incremental || disc.toc.entries[n].state == 1 || disc.toc.entries[n].state == 3;
    if (status == DEV_OK && incremental)
        status = AddTextLine("INCREMENTALCD");
    // Three cases. A disc that takes no more is finalised. If the last track is in session 1 and
    // the last session is 2, the session with data is closed: FIXED. If both are 2, it is OPEN.
    const char* sessionState = !disc.appendable                                          ? "FINALISED"
                               : disc.toc.entries[last].session < disc.conf.lastSession ? "FIXED"
                                                                                        : "OPEN";
    snprintf(line, sizeof line, "LASTSESSION %s", sessionState);
    if (status == DEV_OK)
        status = AddTextLine(line);
    for (uint32_t n = first; n <= last && status == DEV_OK; ++n)
        status = AddTrackLine(disc, n);
    for (uint32_t n = first; n <= last && status == DEV_OK; ++n)
        status = AddFileLine(disc, n);
    return status;
}

namespace {

// Appends to a line of the text as far as it has room.
class LineBuilder {
public:
    // Writes into the caller's array, which must outlive the builder and hold at least one byte.
    LineBuilder(char* line, size_t size) : line_(line), size_(size) { line_[0] = 0; }
    __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
        // Once a piece was cut, or formatting failed on an empty line, later pieces are dropped.
        // The text stays terminated either way.
        if (used_ < 0 || static_cast<size_t>(used_) >= size_)
            return;
        va_list values;
        va_start(values, format);
        // vsnprintf returns the length it wanted, not what it stored. With 250 of 256 bytes used,
        // a piece of 10 stores 5 characters and sets used_ to 260, which stops the next call.
        used_ += vsnprintf(line_ + used_, size_ - static_cast<size_t>(used_), format, values);
        va_end(values);
    }

private:
    char* line_;
    size_t size_;
    int used_ = 0;
};

}  // namespace

// The session, pause and index lines of one track.
DevStatus ImageFile::AddTrackLine(const VirtDisc& disc, uint32_t n) {
    const bool cd = IsCdMedium(disc.conf.mediumType);
    const DevTrackEntry& entry = disc.toc.entries[n];
    const VirtTrack& record = disc.tracks[n];
    const uint32_t gaps = record.preGap + record.pause;
    // Pre-gap and pause lie in front of the start. A start of 1000 with gaps of 150 gives 850;
    // gaps larger than the start give 0 instead of wrapping.
    const uint32_t sessionStart = entry.start >= gaps ? entry.start - gaps : 0;
    const bool audio = BlockModeOf(entry.blockMode).modeClass == 0;
    char line[256];
    char address[32];
    DevStatus status = DEV_OK;
    // A session line opens the first track and each change of session. The first test must stay in
    // front, so that the entry before the first track is not looked at.
    if (n == disc.conf.firstTrack || disc.toc.entries[n - 1].session != entry.session) {
        FormatAddress(address, sizeof address, cd, sessionStart);
        snprintf(line, sizeof line, "SESSION AT %s%s", address, cd && disc.conf.discState == 4 && !audio ? " CD-I" : "");
        status = AddTextLine(line);
    }
    // The pause gets a line only if the track's data begin at its very start. Otherwise the index
    // line below already points behind the part that was not written.
    if (status == DEV_OK && record.firstWritten == 0 && gaps != 0) {
        FormatAddress(address, sizeof address, cd, sessionStart);
        snprintf(line, sizeof line, "PAUSE AT %s", address);
        status = AddTextLine(line);
    }
    if (status != DEV_OK)
        return status;
    LineBuilder text(line, sizeof line);
    FormatAddress(address, sizeof address, cd, entry.start + record.firstWritten);
    text.Add("INDEX AT %s", address);
    if (audio && (entry.control & 1) != 0)
        text.Add(" PREEMPHASIS");
    // The bit permits copying, so the word appears when it is clear.
    if ((entry.control & 2) == 0)
        text.Add(" COPYPROT");
    if (record.isrc[0] != 0)
        text.Add(" ISRC %.12s", record.isrc);
    // The table's length may include blocks that the record does not: 300 against 150 is shown as
    // a post-gap of 150.
    if (entry.length > record.length)
        text.Add(" POSTGAP %u", static_cast<unsigned>(entry.length - record.length));
    if (entry.state == 0)
        text.Add(" RESERVED");
    else if (entry.state == 1)
        text.Add(" FORMATTED");
    else if (entry.state == 3)
        text.Add(" INVISIBLE");
    if (entry.state == 1 || entry.state == 3) {
        // kWrittenComplete is a marker and not a block count, so a complete track shows its length
        // instead.
        const uint32_t written = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
        text.Add(" PACKETINFO %u", static_cast<unsigned>(written));
        if (record.packetSize == 0xFFFFFFFFu)
            text.Add(" VARIABLE");
        else
            text.Add(" %u", static_cast<unsigned>(record.packetSize));
        if (record.writtenEnd == kWrittenComplete) {
            text.Add(" COMPLETE");
        } else {
            // For a track that is not complete, the address where its written part ends.
            FormatAddress(address, sizeof address, cd, entry.start + record.writtenEnd);
            text.Add(" %s", address);
        }
    }
    return AddTextLine(line);
}

namespace {

// The words begin with a space because they are put directly behind the mode's number. A mode
// without a word adds nothing.
const char* SectorKind(uint8_t mode) {
    if (mode == 1 || mode == 2 || (mode >= 32 && mode <= 36))
        return " NETSECTORS";
    if (mode == 3 || mode == 4 || mode == 5 || mode == 6 || mode == 9)
        return " ECCSECTORS";
    if (mode == 7 || mode == 8 || (mode >= 10 && mode <= 13))
        return " RAWSECTORS";
    return "";
}

}  // namespace

// Where a track's written data lie in the file.
DevStatus ImageFile::AddFileLine(const VirtDisc& disc, uint32_t n) {
    const DevTrackEntry& entry = disc.toc.entries[n];
    const VirtTrack& record = disc.tracks[n];
    const BlockModeInfo mode = BlockModeOf(entry.blockMode);
    // A complete track has no usable end mark, so its blocks are counted from the length of its
    // data. An unknown mode has size 0 and is kept out of the division.
    const uint32_t written = record.writtenEnd == kWrittenComplete
                                 ? static_cast<uint32_t>(mode.size != 0 ? record.dataLength / mode.size : 0)
                                 : record.writtenEnd;
    // A track without written data is no error: it simply gets no line.
    if (written == 0 || mode.size == 0)
        return DEV_OK;
    // When the pre-gap is stored with the data, the data begin that many blocks in front of the
    // start; otherwise they begin at the first written block.
    const uint32_t firstAddress = (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && entry.start >= record.preGap
                                      ? entry.start - record.preGap
                                      : entry.start + record.firstWritten;
    char address[32];
    // Off the CD family the address is a plain number with 588 units to a block, so block 0 is
    // shown as 150 * 588 = 88200. It is computed in 64 bits because the product outgrows 32.
    if (IsCdMedium(disc.conf.mediumType))
        FormatAddress(address, sizeof address, true, firstAddress);
    else
        snprintf(address, sizeof address, "%llu", static_cast<unsigned long long>((uint64_t{firstAddress} + 150) * 588));
    const uint64_t bytes = uint64_t{written} * mode.size;
    const auto offset =
        static_cast<unsigned long long>(record.dataOffset + uint64_t{record.firstWritten} * mode.size);
    char line[256];
    // Audio ranges are counted in units of 4 bytes, other data in bytes. Blocks of 2,352 bytes
    // would thus count as 588 each.
    if (mode.modeClass == 0)
        snprintf(line, sizeof line, "FILE \"\" AT %s OFFSET %llu FROM 0 TO %llu", address, offset,
                 static_cast<unsigned long long>(bytes / 4));
    else
        snprintf(line, sizeof line, "BINFILE \"\" AT %s OFFSET %llu FROM 0 TO %llu MODE %u%s", address, offset,
                 static_cast<unsigned long long>(bytes), unsigned{entry.blockMode}, SectorKind(entry.blockMode));
    return AddTextLine(line);
}

// Builds and writes the whole block, even for a disc without CD-EXT data: it is then empty but has
// its name and digest, so ReadCdExt accepts it.
DevStatus ImageFile::WriteCdExt(const VirtDisc& disc) {
    uint8_t* block = buffer_;
    memset(block, 0, kImageCdExtSize);
    memcpy(block + CDEXT_NAME, kImageCdExtName, sizeof kImageCdExtName - 1);
    Put32(block + CDEXT_VERSION, 1);
    if (disc.cdExt != nullptr) {
        Put32(block + CDEXT_KIND, disc.cdExt->kind);
        Put32(block + CDEXT_PACK_COUNT, disc.cdExt->packCount);
        block[CDEXT_LONG_PACKS] = static_cast<uint8_t>(disc.cdExt->longPacks);
        if (disc.cdExt->packCount != 0)
            memcpy(block + CDEXT_PACKS, disc.cdExt->packs, kCdExtPackBytes);
        // Keeps the index table to the track numbers it has room for.
        const uint32_t last = disc.conf.lastTrack < kImageTrackNumbers ? disc.conf.lastTrack : kImageMaxTrack;
        for (uint32_t n = 0; n <= last; ++n)
            memcpy(block + CDEXT_INDEX_TABLE + n * kCdExtIndexEntrySize, disc.cdExt->indexPoints[n], kCdExtIndexEntrySize);
    }
    Md5Buffer(block + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, block + CDEXT_MD5);
    return Write(kImageCdExtOffset, block, kImageCdExtSize, true);
}

DevStatus ImageFile::WriteCopies(VirtDisc& disc, const uint8_t* identity) {
    if (!copyDirty_[0] && !copyDirty_[1])
        return DEV_OK;
    const uint64_t now = CsGetSystemTimeAsFileTime();
    // The time must rise with each table, because TocUnchanged detects another writer's change by
    // it alone. If the disc has 700 and the clock was set back to 500, the new table gets 701.
    disc.creationTime = now > disc.creationTime ? now : disc.creationTime + 1;
    BuildTocCopy(disc, identity, buffer_);
    // The copy not known to be good goes first: one good copy stays on the
    // file while the other is rewritten.
    const bool firstGood = copyKnownGood_[0] && !copyKnownGood_[1];
    // With copy 1 good and copy 2 not, the order is 1, 0, so copy 2 is written first. In the other
    // cases copy 1 comes first.
    const int order[2] = {firstGood ? 1 : 0, firstGood ? 0 : 1};
    for (int i : order) {
        if (!copyDirty_[i])
            continue;
        const DevStatus status = Write(i == 0 ? kImageCopy1Offset : kImageCopy2Offset, buffer_, kImageTocSize, true);
        // Stops at the first failure and leaves the other copy alone, as it may be the last good
        // one on the file.
        if (status != DEV_OK) {
            copyKnownGood_[i] = false;
            return status;
        }
        copyDirty_[i] = false;
        copyKnownGood_[i] = true;
    }
    // Both copies now have the normal size, so ReadCopy need not try the large one.
    tocBlockSize_ = kImageTocSize;
    return DEV_OK;
}

// Brings the file in line with the disc in an order that keeps a usable table throughout: commit
// the data, grow the file, write the copies, the CD-EXT block and the text, then cut the file.
// Each step runs only if those before it succeeded.
DevStatus ImageFile::WriteToc(VirtDisc& disc, const uint8_t* identity) {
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
    // Every table on the file was written after the data it claims were committed.
    DevStatus status = uncommitted_ ? CommitWritten() : DevStatus{DEV_OK};
    uint64_t size = 0;
    if (status == DEV_OK)
        status = Size(&size);
    const uint64_t wanted = disc.FileSize();
    // Grown before the copies are written, because CheckLength refuses a file shorter than its
    // table claims.
    if (status == DEV_OK && wanted > size)
        status = SetSize(wanted);
    if (status == DEV_OK)
        status = WriteCopies(disc, identity);
    if (status == DEV_OK && cdExtDirty_) {
        if (WantsCdExt(disc))
            status = WriteCdExt(disc);
        if (status == DEV_OK)
            cdExtDirty_ = false;
    }
    if (status == DEV_OK && textDirty_) {
        status = WriteText(disc);
        if (status == DEV_OK)
            textDirty_ = false;
    }
    // Cut only now: until the new table is in place the old one may still need
    // the data behind its end.
    if (status == DEV_OK && wanted < size)
        status = SetSize(wanted);
    // After a failure, copies and text are marked for writing again, and dirty_ stays set so that
    // the next call repeats the work. The CD-EXT mark needs no help, since it is cleared only
    // after success.
    if (status != DEV_OK) {
        textDirty_ = true;
        copyDirty_[0] = copyDirty_[1] = true;
        return status;
    }
    dirty_ = false;
    return DEV_OK;
}

// ---- reading the table of contents ------------------------------------------------------------

namespace {

// Takes the fields over unchecked; ParseToc judges them afterwards.
void GetTocFields(const uint8_t* block, ImageToc* toc) {
    memset(toc, 0, sizeof *toc);
    toc->version = Get32(block + TOC_VERSION);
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
    // The stored bytes need not end in a zero, and the catalogue is used as text.
    toc->catalogue[15] = 0;
    // The bound guards the copying: with a last track beyond the table the entries stay zero, and
    // ParseToc then refuses the block.
    if (toc->firstTrack != 0 && toc->lastTrack <= kImageMaxTrack) {
        for (uint32_t n = 0; n <= toc->lastTrack; ++n)
            memcpy(&toc->entries[n], block + TOC_TRACKS + n * kImageTocEntrySize, sizeof(ImageTocEntry));
    }
}

// The tracks make sense: in order, of known modes and states, within 2^32
// blocks, their data at offsets that never wrap.
DevStatus CheckTocTracks(const ImageToc* toc) {
    // Adds up where each track's data would lie, beginning at the layout version's data area.
    // ParseToc has to check the track range first, because the loop indexes the entries with it.
    uint64_t offset = toc->version == 2 ? kImageDataOffsetV2 : kImageDataOffsetV1;
    uint32_t previousStart = 0;
    for (uint32_t n = toc->firstTrack; toc->lastTrack != 0 && n <= toc->lastTrack; ++n) {
        const ImageTocEntry& entry = toc->entries[n];
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        // A size of 0 stands for an unknown mode. The entry must carry its own number and a
        // session between 1 and the last one.
        if (mode.size == 0 || entry.track != n || entry.session == 0 || entry.session > toc->lastSession)
            return IMG_NOT_OURS;
        if (entry.state > 3 && entry.state != 0xFF)
            return IMG_NOT_OURS;
        // Starts must rise strictly, so two tracks at the same address are refused.
        if (n > toc->firstTrack && entry.start <= previousStart)
            return IMG_NOT_OURS;
        previousStart = entry.start;
        const uint64_t blocks =
            uint64_t{entry.length} + ((entry.flags & VTRACK_PREGAP_IN_DATA) != 0 ? entry.preGap : 0);
        // A track at 0xFFFFFFF0 may have 16 blocks, which end exactly at 2^32, but not 17. The
        // sums are made in 64 bits, so a stored length cannot wrap past the test.
        if (uint64_t{entry.start} + blocks > 0x100000000ull || entry.firstWritten > blocks ||
            (entry.writtenEnd != kWrittenComplete && entry.writtenEnd > blocks))
            return IMG_NOT_OURS;
        offset = RoundUp(offset, kImageTrackAlignment) + blocks * mode.size;
        // Tested after each track and not once at the end, where the sum might already have
        // wrapped to a small value.
        if (offset > (uint64_t{1} << 62))
            return IMG_NOT_OURS;
    }
    return DEV_OK;
}

// The checks of a copy whose name and MD5 are right: anyone can compute an MD5,
// so everything the object later computes with must make sense.
DevStatus ParseToc(const uint8_t* block, ImageToc* toc) {
    GetTocFields(block, toc);
    // Gets its own status, so that an image of an unknown layout can be told from a file that is
    // no image.
    if (toc->version != 1 && toc->version != 2)
        return IMG_BAD_VERSION;
    if (FindMediumInfo(toc->mediumType) == nullptr || toc->blockSize == 0)
        return IMG_NOT_OURS;
    // A last track of 0 means no tracks at all, and the first is then not looked at. Otherwise the
    // range must begin at 1 or above and lie within the table.
    if (toc->lastTrack > kImageMaxTrack ||
        (toc->lastTrack != 0 && (toc->firstTrack == 0 || toc->firstTrack > toc->lastTrack)))
        return IMG_NOT_OURS;
    if (toc->lastSession > kImageMaxTrack || toc->firstSession > toc->lastSession)
        return IMG_NOT_OURS;
    return CheckTocTracks(toc);
}

}  // namespace

// Leaves the checked block in buffer_ for ParseToc. With retry it reads again for a while, as
// another handle may be in the middle of rewriting the copy.
DevStatus ImageFile::ReadCopy(uint64_t offset, bool retry) {
    const uint64_t started = CsGetTickCount64();
    for (;;) {
        // While the size is unknown the large one is read, since it contains the normal one as
        // well. The size that proves right is remembered for later calls.
        const uint32_t size = tocBlockSize_ != 0xFFFFFFFFu ? tocBlockSize_ : kImageTocLargeSize;
        DevStatus status = Read(offset, buffer_, size, true);
        if (status == 0 && memcmp(buffer_, kImageTocName, sizeof kImageTocName) != 0)
            status = IMG_NOT_OURS;
        if (status == 0) {
            uint8_t digest[16];
            Md5Buffer(buffer_ + TOC_HASHED_FROM, size - TOC_HASHED_FROM, digest);
            if (memcmp(digest, buffer_ + TOC_MD5, 16) != 0) {
                status = IMG_NOT_OURS;
                // The digest of the large block did not match, so the first kImageTocSize bytes of
                // the same data are tried before the copy is given up.
                if (size == kImageTocLargeSize) {
                    Md5Buffer(buffer_ + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, digest);
                    if (memcmp(digest, buffer_ + TOC_MD5, 16) == 0) {
                        tocBlockSize_ = kImageTocSize;
                        status = 0;
                    }
                }
            } else {
                tocBlockSize_ = size;
            }
        }
        // Read errors are retried like bad contents until the time is over. Without retry there is
        // a single attempt.
        if (status == 0 || !retry || CsGetTickCount64() - started >= g_retry.copy1)
            return status;
        Sleep(g_retry.blockStep);
    }
}

// True while a table read or written earlier still stands, so the caller need not read it again. A
// writer does not look at the file, as it holds the writer's lock. The check overwrites buffer_.
bool ImageFile::TocUnchanged(uint64_t stamp) {
    if (!writable_ && (copyKnownGood_[0] || copyKnownGood_[1])) {
        // A reader learns of another writer's change from the time stamp alone.
        const uint64_t copy = copyKnownGood_[0] ? kImageCopy1Offset : kImageCopy2Offset;
        // Buffered access reads just the 8 bytes of the time. Unbuffered access has to read the
        // first 512 bytes of the copy and pick the time out of them.
        const uint32_t count = unbuffered_ ? 512 : 8;
        const uint32_t skip = unbuffered_ ? uint32_t{TOC_TIME} : 0u;
        uint64_t onFile = 0;
        const DevStatus status = Read(copy + (unbuffered_ ? 0u : uint32_t{TOC_TIME}), buffer_, count, true);
        if (status == DEV_OK)
            memcpy(&onFile, buffer_ + skip, sizeof onFile);
        // A failed read counts as a change: forgetting the copies makes the caller read the table
        // again and meet the error there.
        if (status != DEV_OK || onFile != stamp)
            ForgetCopies();
    }
    return copyKnownGood_[0] || copyKnownGood_[1];
}

DevStatus ImageFile::ReadCopies(ImageToc* toc) {
    uint64_t size = 0;
    DevStatus status = Size(&size);
    if (status != DEV_OK)
        return status;
    if (size < kImageMinimumSize)
        return IMG_NOT_OURS;
    int taken = 0;
    // Copy 1 is given time to recover. Copy 2 is tried once, when copy 1 cannot be read or its
    // contents make no sense. If both fail, the status is that of copy 2.
    status = ReadCopy(kImageCopy1Offset, true);
    if (status == DEV_OK)
        status = ParseToc(buffer_, toc);
    if (status != DEV_OK) {
        taken = 1;
        status = ReadCopy(kImageCopy2Offset, false);
        if (status == DEV_OK)
            status = ParseToc(buffer_, toc);
    }
    if (status != DEV_OK)
        return status;
    // The other copy is rewritten at the next change.
    copyKnownGood_[taken] = true;
    // The other copy counts as not known to be good, even where it was never read. WriteCopies
    // therefore writes it first and keeps the one taken here until that is done.
    copyKnownGood_[1 - taken] = false;
    copyDirty_[taken] = false;
    copyDirty_[1 - taken] = true;
    return DEV_OK;
}

// Called with the size the table implies. A longer file passes, because WriteToc cuts the surplus
// last and may have been stopped before that.
DevStatus ImageFile::CheckLength(uint64_t wanted) {
    // Every write of the table sets the file's size first: a shorter file has
    // lost data that the table claims (a copy cut short, say).
    uint64_t size = 0;
    const DevStatus status = Size(&size);
    if (status != DEV_OK || size >= wanted)
        return status;
    char text[kImagePathSize + 128];
    snprintf(text, sizeof text, "Image file is shorter than its table of contents says (%llu of %llu bytes): %s",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(wanted), path_);
    ReportText(LEVEL_ERROR, text);
    // Otherwise TocUnchanged would go on accepting the table that was just refused.
    ForgetCopies();
    return IMG_NOT_OURS;
}

// For use once a table was read: object and file agree again, so nothing is left to write. With
// cdExtWanted the mark on the CD-EXT block stays for ReadCdExt to settle.
void ImageFile::TocTaken(bool cdExtWanted) {
    if (!cdExtWanted)
        cdExtDirty_ = false;
    dirty_ = false;
    textDirty_ = false;
}

// Goes over to buffered access, where offsets and counts need no alignment. The setting changes
// even if the close fails; a failed open leaves the file closed.
DevStatus ImageFile::ReopenBuffered() {
    const bool writable = writable_;
    DevStatus status = Close();
    unbuffered_ = false;
    if (status == DEV_OK)
        status = Open(writable, false);
    return status;
}

DevStatus ImageFile::ReadCdExt(ImageCdExt* cdExt, uint32_t lastTrack) {
    const uint64_t started = CsGetTickCount64();
    DevStatus status = DEV_OK;
    for (;;) {
        status = Read(kImageCdExtOffset, buffer_, kImageCdExtSize, true);
        if (status == 0 && memcmp(buffer_, kImageCdExtName, sizeof kImageCdExtName) != 0)
            status = IMG_NOT_OURS;
        if (status == 0) {
            uint8_t digest[16];
            Md5Buffer(buffer_ + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, digest);
            if (memcmp(digest, buffer_ + CDEXT_MD5, 16) != 0)
                status = IMG_NOT_OURS;
        }
        // Retried for its own configured time, since another handle may be writing the block just
        // now.
        if (status == 0 || CsGetTickCount64() - started >= g_retry.cdExt)
            break;
        Sleep(g_retry.blockStep);
    }
    // Cleared before the status is looked at, so a damaged block, which still returns DEV_OK,
    // gives the caller an empty result.
    memset(cdExt, 0, sizeof *cdExt);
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
    const uint32_t count = Get32(buffer_ + CDEXT_PACK_COUNT);
    const uint8_t longPacks = buffer_[CDEXT_LONG_PACKS];
    // Multiplied in 64 bits: a count of 0x20000000 times 24 is 3 * 2^32, which 32 bits would turn
    // into 0 and let through.
    if (longPacks > 1 || uint64_t{count} * (longPacks != 0 ? 24 : 18) > kCdExtPackBytes)
        return IMG_NOT_OURS;
    cdExt->kind = Get32(buffer_ + CDEXT_KIND);
    cdExt->packCount = count;
    cdExt->longPacks = longPacks;
    if (count != 0)
        memcpy(cdExt->packs, buffer_ + CDEXT_PACKS, kCdExtPackBytes);
    const uint32_t last = lastTrack;
    for (uint32_t n = 0; n <= last && n < kImageTrackNumbers; ++n)
        memcpy(cdExt->indexPoints[n], buffer_ + CDEXT_INDEX_TABLE + n * kCdExtIndexEntrySize, kCdExtIndexEntrySize);
    // Reached only with a good block; the damaged case above leaves the mark set so that the block
    // is written again.
    cdExtDirty_ = false;
    return DEV_OK;
}
// ---- creating an image file ---------------------------------------------------------------------

DevStatus ImageFile::Create(ImageOrigin* origin) {
    *origin = ImageOrigin::None;
    // The object must be closed; the origin is already None, so an undo after this failure does
    // nothing.
    if (file_ != nullptr)
        return IMG_BUSY;
    // Only a regular file is ever used: a device, a FIFO or /dev/null report a
    // size of 0 too.
    const ImagePathKind kind = GetImagePathKind(path_);
    if (kind == ImagePathKind::Other)
        return IMG_EXISTS;
    DosFile* file = nullptr;
    // Starts as "not found", so a path without a regular file goes straight on to creation. A file
    // that vanishes before the open takes the same way.
    uint32_t error = 2;
    if (kind == ImagePathKind::Regular)
        error = WithRetries("open", [&]() { return OpenFileExUtf8(&file, path_, DOS_MODE_WRITE, 0); });
    if (error == 0) {
        DosFileInfo info = {};
        // Checked on the open file and not by path, which may have changed meanwhile. A file with
        // contents is never taken over.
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
    // When the lock is refused the file is closed again, but the origin already says what was done
    // to the path, which is what UndoCreate goes by.
    if (!LockImageWriter(file)) {
        DosCloseFile(file);
        return IMG_ACCESS_DENIED;
    }
    file_ = file;
    position_ = kFilePositionUnknown;
    writable_ = true;
    return DEV_OK;
}

void ImageFile::MarkSparse() {
    if (file_ != nullptr)
        MarkImageSparse(file_);
}

// Works by path and with its own handle, not with file_. A created file is deleted, an empty one
// that was used is emptied again, and for None nothing happens.
void ImageFile::UndoCreate(ImageOrigin origin) {
    if (origin == ImageOrigin::Created) {
        const uint32_t error = WithRetries("delete", [&]() { return DeleteFileUtf8(path_); });
        if (error != 0)
            ReportFile(MSG_FILE_DELETE, error);
        return;
    }
    if (origin != ImageOrigin::UsedEmpty)
        return;
    // The empty file that was used is left empty again, not deleted.
    DosFile* file = nullptr;
    // Tried once, without retries or a report: failing to empty the file is not passed on to the
    // caller.
    if (OpenFileExUtf8(&file, path_, DOS_MODE_WRITE, 0) != 0)
        return;
    // The type is checked again and the lock taken before the cut, so that data of another writer
    // who has since locked the file are not lost.
    if (IsRegularImageFile(file) && LockImageWriter(file)) {
        uint64_t position = 0;
        if (SeekFileSetEx(file, 0, &position) == 0)
            DosSetEndOfFile(file);
    }
    DosCloseFile(file);
}
