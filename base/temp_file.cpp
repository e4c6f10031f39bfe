#include "base/temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/charset.h"
#include "base/cs.h"
#include "platform/fault.h"
#include "base/report.h"
#include "platform/filelib.h"
#include "platform/message_ids.h"

namespace {

constexpr uint32_t kWindowBytes = 32768;
constexpr uint32_t kCopyPiece = 16384;
// 1 MB of cached blocks, each page of the file in one place of them (the page
// number modulo kReadBlocks): a lookup costs the same however many are cached.
constexpr uint32_t kReadBlocks = 256;
constexpr uint32_t kRunBlocks = 16;    // blocks read at once by a miss behind the last one
constexpr uint32_t kHeldBytes = 65536;

void ReportTempFileMisuse(const char* operation) {
    char text[96];
    snprintf(text, sizeof text, "Bad request in TempFile::%s()", operation);
    ReportInternalError(text);
}

}  // namespace

TempFile::TempFile(uint32_t recordSize) : recordSize_(recordSize) {
    if (recordSize >= 1 && recordSize <= 4095)
        cacheSize_ = kWindowBytes / recordSize * recordSize;
}

TempFile::~TempFile() {
    (void)Close(true);
    if (cache_ != nullptr)
        FreeDioBuffer(cache_);
    DropReadCache(true);
}

void TempFile::DropReadCache(bool release) {
    missEnd_ = kNoOffset;
    writtenEnd_ = 0;
    if (!blocks_)
        return;
    if (release) {
        blocks_.Reset();
        return;
    }
    for (uint32_t i = 0; i < kReadBlocks; ++i)
        blocks_[i].used = 0;
}

void TempFile::ClearWindow() {
    windowStart_ = 0;
    dirtyLength_ = 0;
    heldLength_ = 0;   // the records are gone: what was held back is never written
    if (cache_ != nullptr)
        memset(cache_, 0, cacheSize_);
}

// Closes and deletes the file and forgets its name.
void TempFile::Forget() {
    DropReadCache(true);
    if (file_ != -1) {
        TempFileClose(file_);
        file_ = -1;
    }
    if (name_ != nullptr) {
        const uint32_t error = DeleteFileUtf8(name_);
        if (error != 0)
            ReportFileMessage(MSG_FILE_DELETE, name_, error);
        free(name_);
        name_ = nullptr;
    }
}

ResultCode TempFile::AssignTempDirAndPrefix(const char* directory, const char* prefix) {
    if (inUse_)
        return kBusy;
    Forget();
    (void)Close(false);
    if (prefix != nullptr)
        snprintf(prefix_, sizeof prefix_, "%s", prefix);
    else
        memcpy(prefix_, "TMP", 4);

    char systemDirectory[1024];
    if (directory == nullptr) {
        if (CsGetTempPath(systemDirectory, sizeof systemDirectory) != CS_OK || systemDirectory[0] == 0) {
            ReportInternalError("Unable to get temporary working directory from system");
            return kDiskFull;
        }
        directory = systemDirectory;
    }
    const size_t size = strlen(directory) + 14;
    Owned<char, ReleaseHeap> name(static_cast<char*>(AllocMem(size)));
    if (!name)
        return QN_OUT_OF_MEMORY();
    intptr_t file = -1;
    uint32_t error = FaultAt(FaultKind::kFile, "create");
    if (error == 0)
        error = TempFileCreateExclusive(directory, prefix_, name.get(), size, &file);
    if (error != 0) {
        ReportInternalError("Unable to create temporary file");
        return kDiskFull;
    }
    name_ = name.Release();
    file_ = file;
    return kSuccess;
}

ResultCode TempFile::Close(bool deleteFile) {
    if (deleteFile)
        Forget();
    inUse_ = false;
    usedSize_ = 0;
    position_ = 0;
    positionKnown_ = false;
    ClearWindow();
    DropReadCache(false);
    return kSuccess;
}

ResultCode TempFile::Allocate(bool fixed, uint32_t length, uint32_t* offset, const char* operation) {
    if (offset != nullptr)
        *offset = kNoOffset;
    const uint32_t size = fixed ? recordSize_ : length;
    if (name_ == nullptr || offset == nullptr || fixed != (recordSize_ != kVariableRecords) ||
        size > UINT32_MAX - usedSize_) {
        ReportTempFileMisuse(operation);
        return kInternalError;
    }
    if (!inUse_) {
        // The file was made empty and exclusively ours; it is emptied again for
        // this use through the handle kept open, never re-created by name.
        uint32_t error = FaultAt(FaultKind::kFile, "seek");
        if (error == 0)
            error = TempFileSeek(file_, 0);
        if (error == 0)
            error = FaultAt(FaultKind::kFile, "truncate");
        if (error == 0)
            error = TempFileTruncate(file_);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_CREATE, name_, error);
            (void)Close(false);
            return MapDosError(error);
        }
        position_ = 0;
        positionKnown_ = true;
        DropReadCache(false);
        if (fixed && cache_ == nullptr && cacheSize_ != 0)
            cache_ = static_cast<uint8_t*>(AllocDioBuffer(cacheSize_));   // without it: no cache
        ClearWindow();
        inUse_ = true;
    }
    *offset = usedSize_;
    usedSize_ += size;
    return kSuccess;
}

ResultCode TempFile::Check(bool fixed, uint32_t offset, uint32_t length, const char* operation) const {
    bool ok = inUse_ && fixed == (recordSize_ != kVariableRecords) && offset <= usedSize_ &&
              length <= usedSize_ - offset;
    if (ok && fixed)
        ok = offset % recordSize_ == 0 && length <= recordSize_;
    if (!ok) {
        ReportTempFileMisuse(operation);
        return kInternalError;
    }
    return kSuccess;
}

ResultCode TempFile::AllocFixedRecord(uint32_t* offset) {
    return Allocate(true, 0, offset, "AllocFixedRecord");
}

ResultCode TempFile::AllocVariableRecord(uint32_t* offset, uint32_t length) {
    return Allocate(false, length, offset, "AllocVariableRecord");
}

ResultCode TempFile::ReadFixedRecord(uint32_t offset, uint32_t length, void* buffer) {
    ResultCode rc = Check(true, offset, length, "ReadFixedRecord");
    if (rc != kSuccess || length == 0)
        return rc;
    if (cache_ == nullptr || offset < windowStart_)
        return ReadAt(offset, length, buffer);
    if (offset - windowStart_ >= cacheSize_) {
        memset(buffer, 0, length);   // behind the window: never written
        return kSuccess;
    }
    memcpy(buffer, cache_ + (offset - windowStart_), length);
    return kSuccess;
}

ResultCode TempFile::WriteFixedRecord(uint32_t offset, uint32_t length, const void* buffer) {
    ResultCode rc = Check(true, offset, length, "WriteFixedRecord");
    if (rc != kSuccess || length == 0)
        return rc;
    if (cache_ == nullptr || offset < windowStart_)
        return length == recordSize_ ? WriteAt(offset, length, buffer) : WritePartOfRecord(offset, length, buffer);
    if (offset - windowStart_ >= cacheSize_) {
        // The window moves on to the record: its dirty bytes go to the file first.
        if (dirtyLength_ != 0) {
            rc = WriteAt(windowStart_, dirtyLength_, cache_);
            if (rc != kSuccess)
                return rc;
        }
        memset(cache_, 0, cacheSize_);
        dirtyLength_ = 0;
        windowStart_ += (offset - windowStart_) / cacheSize_ * cacheSize_;
    }
    const uint32_t at = offset - windowStart_;
    memcpy(cache_ + at, buffer, length);
    if (at + recordSize_ > dirtyLength_)
        dirtyLength_ = at + recordSize_;
    return kSuccess;
}

// The file holds whole records, so that it never ends inside one (a read of
// that record would fail): a part goes out with the rest of its record as it is.
ResultCode TempFile::WritePartOfRecord(uint32_t offset, uint32_t length, const void* buffer) {
    auto* record = static_cast<uint8_t*>(malloc(recordSize_));
    if (record == nullptr)
        return QN_OUT_OF_MEMORY();
    ResultCode rc = ReadAt(offset, recordSize_, record);
    if (rc == kSuccess) {
        memcpy(record, buffer, length);
        rc = WriteAt(offset, recordSize_, record);
    }
    free(record);
    return rc;
}

ResultCode TempFile::FreeFixedRecord(uint32_t offset) {
    if (!inUse_)
        return kSuccess;
    ResultCode rc = Check(true, offset, recordSize_, "FreeFixedRecord");
    if (rc != kSuccess || offset + recordSize_ != usedSize_)
        return rc;   // only the last record is really freed
    usedSize_ = offset;
    if (cache_ == nullptr)
        return kSuccess;
    if (usedSize_ < windowStart_) {
        // The window moves back to the new end; what it held lies behind the end.
        windowStart_ = usedSize_;
        dirtyLength_ = 0;
        memset(cache_, 0, cacheSize_);
    } else if (usedSize_ - windowStart_ < dirtyLength_) {
        dirtyLength_ = usedSize_ - windowStart_;
        // A record allocated there again must read as never written.
        memset(cache_ + dirtyLength_, 0, cacheSize_ - dirtyLength_);
    }
    return kSuccess;
}

ResultCode TempFile::ReadVariableRecord(uint32_t offset, uint32_t length, void* buffer) {
    const ResultCode rc = Check(false, offset, length, "ReadVariableRecord");
    if (rc != kSuccess || length == 0)
        return rc;
    return ReadAt(offset, length, buffer);
}

ResultCode TempFile::WriteVariableRecord(uint32_t offset, uint32_t length, const void* buffer) {
    const ResultCode rc = Check(false, offset, length, "WriteVariableRecord");
    if (rc != kSuccess || length == 0)
        return rc;
    bool held = false;
    const ResultCode result = HoldBack(offset, length, buffer, &held);
    if (result != kSuccess || held)
        return result;
    return WriteAt(offset, length, buffer);
}

ResultCode TempFile::HoldBack(uint32_t offset, uint32_t length, const void* buffer, bool* held) {
    *held = false;
    if (file_ == -1 || length >= kHeldBytes)
        return kSuccess;
    const uint64_t heldEnd = uint64_t{heldStart_} + heldLength_;
    if (heldLength_ != 0 && offset >= heldStart_ && uint64_t{offset} + length <= heldEnd) {
        memcpy(held_.get() + (offset - heldStart_), buffer, length);   // rewritten before it went out
    } else if (heldLength_ != 0 && offset == heldEnd && heldLength_ + length <= kHeldBytes) {
        memcpy(held_.get() + heldLength_, buffer, length);
        heldLength_ += length;
    } else {
        const ResultCode result = Flush();
        if (result != kSuccess)
            return result;
        if (!held_)
            held_.Reset(static_cast<uint8_t*>(AllocMem(kHeldBytes)));
        if (!held_)
            return kSuccess;   // without the buffer every write goes straight out
        memcpy(held_.get(), buffer, length);
        heldStart_ = offset;
        heldLength_ = length;
    }
    UpdateCachedBlocks(offset, length, buffer);
    *held = true;
    return kSuccess;
}

ResultCode TempFile::Flush() {
    if (heldLength_ == 0)
        return kSuccess;
    const uint32_t length = heldLength_;
    heldLength_ = 0;   // WriteAt reads nothing back through the held run
    const ResultCode rc = WriteAt(heldStart_, length, held_.get());
    if (rc != kSuccess)
        heldLength_ = length;   // kept for the next try; the failure is reported
    return rc;
}

ResultCode TempFile::FreeVariableRecord(uint32_t offset, uint32_t length) {
    if (!inUse_)
        return kSuccess;
    const ResultCode rc = Check(false, offset, length, "FreeVariableRecord");
    if (rc != kSuccess || length == 0)
        return rc;
    if (offset + length == usedSize_)
        usedSize_ = offset;
    return kSuccess;
}

ResultCode TempFile::SeekTo(uint32_t offset) {
    if (!positionKnown_ || position_ != offset) {
        uint32_t error = FaultAt(FaultKind::kFile, "seek", offset);
        if (error == 0)
            error = TempFileSeek(file_, offset);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_SEEK, name_, error);
            positionKnown_ = false;
            return MapDosError(error);
        }
        position_ = offset;
        positionKnown_ = true;
    }
    return kSuccess;
}

ResultCode TempFile::ReadFromFile(uint32_t offset, void* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    ResultCode rc = Flush();
    if (rc == kSuccess)
        rc = SeekTo(offset);
    if (rc != kSuccess)
        return rc;
    uint32_t error = FaultAt(FaultKind::kFile, "read", offset, length);
    if (error == 0)
        error = TempFileRead(file_, buffer, length, count);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        positionKnown_ = false;
        return MapDosError(error);
    }
    position_ += *count;
    return kSuccess;
}

ResultCode TempFile::ReadDirect(uint32_t offset, uint32_t length, void* buffer) {
    uint32_t count = 0;
    const ResultCode rc = ReadFromFile(offset, buffer, length, &count);
    if (rc != kSuccess)
        return rc;
    if (count == 0) {
        memset(buffer, 0, length);   // behind the end of the file: never written
        return kSuccess;
    }
    if (count < length) {
        ReportFileMessage(MSG_FILE_READ, name_, 0);
        return kFileTooShort;
    }
    return kSuccess;
}

TempReadBlock* TempFile::PlaceOf(uint32_t start) {
    return &blocks_[start / TempReadBlock::kBytes % kReadBlocks];
}

uint32_t TempFile::ValidBytes(const TempReadBlock& block) const {
    // A write that reached past the block's end since it was read makes the
    // file cover all of it: the bytes between read as zeros, as in the file.
    const uint32_t written = writtenEnd_ > block.start ? writtenEnd_ - block.start : 0;
    const uint32_t covered = written < TempReadBlock::kBytes ? written : TempReadBlock::kBytes;
    return covered > block.valid ? covered : block.valid;
}

ResultCode TempFile::CachedBlock(uint32_t start, TempReadBlock** block) {
    *block = nullptr;
    TempReadBlock* first = PlaceOf(start);
    if (first->used != 0 && first->start == start) {
        *block = first;
        return kSuccess;
    }
    // A miss right behind the last one reads on: records read in the order
    // they were written cost one read of the file per run of blocks.
    const bool onwards = start == missEnd_;
    if (onwards && !run_)
        run_.Reset(static_cast<uint8_t*>(AllocMem(kRunBlocks * TempReadBlock::kBytes)));
    const uint32_t blocks = onwards && run_ ? kRunBlocks : 1;
    first->used = 0;
    uint8_t* target = blocks == 1 ? first->data : run_.get();
    uint32_t count = 0;
    const ResultCode rc = ReadFromFile(start, target, blocks * TempReadBlock::kBytes, &count);
    if (rc != kSuccess) {
        missEnd_ = kNoOffset;
        return rc;
    }
    missEnd_ = start + (count + TempReadBlock::kBytes - 1) / TempReadBlock::kBytes * TempReadBlock::kBytes;
    if (count < TempReadBlock::kBytes)
        missEnd_ = kNoOffset;   // the end of the file: nothing follows to read on
    // The first block is the one asked for; the others hold what the file had
    // behind it, each in its own place (a run is shorter than the cache).
    for (uint32_t n = 0; n < blocks && (n == 0 || n * TempReadBlock::kBytes < count); ++n) {
        const uint32_t offset = n * TempReadBlock::kBytes;
        TempReadBlock* into = PlaceOf(start + offset);
        const uint32_t valid = count > offset ? (count - offset < TempReadBlock::kBytes ? count - offset
                                                                                     : TempReadBlock::kBytes)
                                              : 0;
        if (target != first->data)
            memcpy(into->data, target + offset, valid);
        memset(into->data + valid, 0, TempReadBlock::kBytes - valid);
        into->start = start + offset;
        into->valid = valid;
        into->used = 1;
    }
    *block = first;
    return kSuccess;
}

void TempFile::UpdateCachedBlocks(uint32_t offset, uint32_t length, const void* buffer) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end > writtenEnd_)
        writtenEnd_ = static_cast<uint32_t>(end);
    if (!blocks_ || length == 0)
        return;
    // Only the places of the pages the write covers can hold its bytes (all
    // places for a write as long as the cache).
    const uint32_t firstPage = offset / TempReadBlock::kBytes;
    const uint32_t pages = static_cast<uint32_t>((end - 1) / TempReadBlock::kBytes) - firstPage + 1;
    const uint32_t places = pages < kReadBlocks ? pages : kReadBlocks;
    for (uint32_t n = 0; n < places; ++n) {
        TempReadBlock& block = *PlaceOf((firstPage + n) * TempReadBlock::kBytes);
        if (block.used == 0 || block.start >= end || block.start + uint64_t{TempReadBlock::kBytes} <= offset)
            continue;
        const uint64_t blockEnd = static_cast<uint64_t>(block.start) + TempReadBlock::kBytes;
        const uint32_t to = static_cast<uint32_t>((end < blockEnd ? end : blockEnd) - block.start);
        if (to > block.valid)
            block.valid = to;
        const uint32_t from = offset > block.start ? offset - block.start : 0;
        memcpy(block.data + from, static_cast<const uint8_t*>(buffer) + (block.start + from - offset), to - from);
    }
}

// Reads through the cached blocks; the bytes behind the end of the file read as
// zeros when none of the range was ever written, and fail when the file ends
// inside the range.
ResultCode TempFile::ReadAt(uint32_t offset, uint32_t length, void* buffer) {
    if (file_ == -1)
        return kInternalError;
    if (!blocks_) {
        blocks_.Reset(NewArray<TempReadBlock>(kReadBlocks));
        if (!blocks_)
            return ReadDirect(offset, length, buffer);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    bool sawData = false;
    while (length != 0) {
        const uint32_t start = offset / TempReadBlock::kBytes * TempReadBlock::kBytes;
        TempReadBlock* block = nullptr;
        const ResultCode rc = CachedBlock(start, &block);
        if (rc != kSuccess)
            return rc;
        const uint32_t inBlock = offset - start;
        const uint32_t piece = length < TempReadBlock::kBytes - inBlock ? length : TempReadBlock::kBytes - inBlock;
        const uint32_t valid = ValidBytes(*block);
        const uint32_t available = valid > inBlock ? valid - inBlock : 0;
        if (available < piece && (sawData || available != 0)) {
            ReportFileMessage(MSG_FILE_READ, name_, 0);
            return kFileTooShort;
        }
        if (available != 0)
            sawData = true;
        memcpy(out, block->data + inBlock, piece);   // zeros behind the end
        out += piece;
        offset += piece;
        length -= piece;
    }
    return kSuccess;
}

ResultCode TempFile::WriteAt(uint32_t offset, uint32_t length, const void* buffer) {
    if (file_ == -1)
        return kInternalError;
    // A write past a held-back run must not be overtaken by it later.
    ResultCode rc = Flush();
    if (rc == kSuccess)
        rc = SeekTo(offset);
    if (rc != kSuccess)
        return rc;
    uint32_t count = 0;
    uint32_t error = FaultAt(FaultKind::kFile, "write", offset, length);
    if (error == 0)
        error = TempFileWrite(file_, buffer, length, &count);
    if (error != 0 || count < length) {
        ReportFileMessage(MSG_FILE_WRITE, name_, error);
        positionKnown_ = false;
        return error != 0 ? MapDosError(error) : kDiskFull;
    }
    position_ += count;
    UpdateCachedBlocks(offset, length, buffer);
    return kSuccess;
}

ResultCode TempFile::CreateCopyOfFile(const char* target) {
    if (name_ == nullptr || recordSize_ != kVariableRecords || target == nullptr) {
        ReportInternalError("Bad request in TempFile::CreateCopyOfFile()");
        return kInternalError;
    }
    DosFile* copy = nullptr;
    uint32_t error = CreateFileExUtf8(&copy, target, DOS_MODE_WRITE, DOS_ATTR_NORMAL);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_CREATE, target, error);
        return MapHostFileError(error);
    }
    Owned<uint8_t, ReleaseHeap> piece(static_cast<uint8_t*>(AllocMem(kCopyPiece)));
    ResultCode rc = piece ? kSuccess : QN_OUT_OF_MEMORY();
    for (uint32_t at = 0; rc == kSuccess && at < usedSize_;) {
        const uint32_t length = usedSize_ - at < kCopyPiece ? usedSize_ - at : kCopyPiece;
        rc = ReadVariableRecord(at, length, piece.get());
        if (rc != kSuccess)
            break;
        uint32_t count = 0;
        error = DosWriteFile(copy, piece.get(), length, &count);
        if (error != 0 || count < length) {
            ReportFileMessage(MSG_FILE_WRITE, target, error);
            rc = error != 0 ? MapDosError(error) : kDiskFull;
            break;
        }
        at += length;
    }
    piece.Reset();
    error = DosCloseFile(copy);
    if (error != 0 && rc == kSuccess) {
        ReportFileMessage(MSG_FILE_CLOSE, target, error);
        rc = MapDosError(error);
    }
    if (rc != kSuccess)
        DeleteFileUtf8(target);
    return rc;
}
