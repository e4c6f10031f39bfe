/*
 * Supplies the stream walk with bytes from memory or from a host file. Both sources signal the end
 * with a successful read of 0 bytes, so callers must test the count as well as the result.
 */
#include "vcd/mpeg_source.h"

#include <cstring>

#include "base/report.h"
#include "platform/filelib.h"

namespace {
constexpr uint32_t kReadBufferSize = 256 * 1024;
constexpr uint32_t kOpenForReading = 0x30C0;
}  // namespace

ResultCode MpegMemorySource::Read(void* buffer, uint32_t size, uint32_t* count) {
    const size_t left = size_ - position_;
    const size_t take = left < size ? left : size;
    // An empty source may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (take != 0)
        memcpy(buffer, data_ + position_, take);
    position_ += take;
    *count = static_cast<uint32_t>(take);
    return kSuccess;
}

ResultCode MpegFileSource::Open() {
    Close();
    // The size comes from the file's own handle, which the buffered reader does not show.
    DosFile* plain = nullptr;
    uint32_t error = DosOpenFile(&plain, name_, kOpenForReading);
    // A failure here is not reported, because the buffered open below meets the file again and
    // reports its own error.
    if (error == 0) {
        if (DosGetOpenedSize(plain, &size_) != 0)
            size_ = 0;
        (void)DosCloseFile(plain);
    }
    error = DosOpenFileBufEx(&file_, name_, kOpenForReading, kReadBufferSize);
    if (error != 0) {
        file_ = nullptr;
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        return MapDosError(error);
    }
    return kSuccess;
}

ResultCode MpegFileSource::Read(void* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    if (file_ == nullptr)
        return kInternalError;
    const uint32_t error = DosReadFileBuf(file_, buffer, size, count);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        return kFileTooShort;
    }
    return kSuccess;
}

void MpegFileSource::Close() {
    if (file_ == nullptr)
        return;
    const uint32_t error = DosCloseFileBuf(file_);
    // Cleared before the error check, so that the destructor's Close after an explicit one does
    // nothing.
    file_ = nullptr;
    if (error != 0)
        ReportFileMessage(MSG_FILE_CLOSE, name_, error);
}
