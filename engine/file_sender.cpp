/*
 * Reads source files and passes their bytes to a volume zone as whole sectors. FileAccess wraps
 * either a plain or a buffered file handle and turns host errors into reported result codes.
 * SendRecDataFromFile sends one complete file and pads its end, while FileDataSender::SendFile
 * keeps its progress in a FilePart, so that a sector begun in one call can be completed in a later
 * one. Both read through the buffer of the zone, and both handle an unreadable source in the same
 * way: strict mode fails, otherwise the error is marked on the volume and zeros take the place of
 * the data, which keeps the recorded length unchanged.
 */
#include "engine/file_sender.h"

#include <cstring>

#include "base/charset.h"
#include "base/report.h"
#include "engine/source_read_ahead.h"
#include "engine/volume.h"

namespace {

constexpr uint32_t kSubheaderSize = 8;
constexpr uint32_t kSubheaderSectorSize = 2336;

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// The same four bytes are stored twice, as in the subheader of a CD-ROM XA sector. The caller must
// provide at least eight writable bytes.
void PutSubheader(uint8_t* sector, uint8_t fileNumber) {
    const uint8_t subheader[kSubheaderSize] = {fileNumber, 0, 8, 0, fileNumber, 0, 8, 0};
    memcpy(sector, subheader, sizeof subheader);
}

}  // namespace

// ---- FileAccess ------------------------------------------------------------------------

FileAccess::~FileAccess() {
    if (IsOpen())
        (void)Close();
}

// The old name is cleared first, so after a failure Open returns kBadFileName instead of opening
// the previous file.
ResultCode FileAccess::SetName(const char* name) {
    name_[0] = 0;
    if (name == nullptr || name[0] == 0)
        return kBadFileName;
    // Never read past the field: the name may come from a record of that size.
    size_t length = 0;
    while (length < sizeof name_ && name[length] != 0)
        ++length;
    // No terminator within the field means that the name does not fit; it is refused, not cut
    // short, since a cut name could match another file.
    if (length == sizeof name_)
        return kBadFileName;
    memcpy(name_, name, length + 1);
    return kSuccess;
}

// A bufferSize of zero selects the plain handle, any other value the buffered one; the value
// itself is not passed on. A failed size query does not fail the call.
ResultCode FileAccess::Open(uint32_t mode, uint32_t bufferSize) {
    if (IsOpen())
        return Internal("Illegal request in FsVolumeZoneImage::FileAccess::Open()");
    if (name_[0] == 0)
        return kBadFileName;
    if (localDisk)
        mode |= kLocalDiskMode;
    uint32_t error = 0;
    size_ = 0;
    if (bufferSize != 0) {
        error = OpenFileBufUtf8(&buffered_, name_, mode);
        if (error == 0) {
            HostFindData found = {};
            if (DirGetFileInformationUtf8(name_, &found) == 0)
                size_ = uint64_t{found.sizeHigh} << 32 | found.sizeLow;
        }
    } else {
        error = OpenFileExUtf8(&file_, name_, mode, 0);
        if (error == 0)
            (void)DosGetOpenedSize(file_, &size_);
    }
    if (error != 0) {
        // Clearing both handles leaves the object closed, so the destructor does not try to close
        // a file that was never opened.
        file_ = nullptr;
        buffered_ = nullptr;
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        return MapHostFileError(error);
    }
    return kSuccess;
}

// The comparison needs the plain handle, so a file opened with a buffer is accepted without one.
ResultCode FileAccess::CheckIdentity(const SourceIdentity& identity) {
    if (file_ == nullptr || IsSameSource(file_, identity))
        return kSuccess;
    return ReportSourceChanged(name_);
}

ResultCode FileAccess::Seek(uint64_t position) {
    uint64_t reached = 0;
    // The nonzero start value makes a seek fail when neither handle is open.
    uint32_t error = 9;
    if (file_ != nullptr)
        error = DosSeekSetEx(file_, position, &reached);
    else if (buffered_ != nullptr)
        error = DosSeekSetFileBufEx(buffered_, position, &reached);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        return kFileTooShort;
    }
    return kSuccess;
}

uint32_t FileAccess::ReadRaw(void* buffer, uint32_t length, uint32_t* count) {
    if (file_ != nullptr)
        return DosReadFile(file_, buffer, length, count);
    if (buffered_ != nullptr)
        return DosReadFileBuf(buffered_, buffer, length, count);
    *count = 0;
    return 9;
}

// A short read passes if it brings at least `least` bytes. With length and least both 2048, 1000
// bytes fail although the host reports no error; with least 0 they pass, and the caller has to
// look at *count.
ResultCode FileAccess::Read(void* buffer, uint32_t length, uint32_t least, uint32_t* count) {
    uint32_t got = 0;
    const uint32_t error = ReadRaw(buffer, length, &got);
    if (count != nullptr)
        *count = got;
    if (error != 0 || (got != length && got < least)) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        return kFileTooShort;
    }
    return kSuccess;
}

// Unlike Read, this accepts any short count: *length goes in as the wanted size and comes back as
// the size read, also on failure.
ResultCode FileAccess::ReadPart(void* buffer, uint32_t* length) {
    uint32_t got = 0;
    const uint32_t error = ReadRaw(buffer, *length, &got);
    *length = got;
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, name_, error);
        return kFileTooShort;
    }
    return kSuccess;
}

ResultCode FileAccess::Close() {
    uint32_t error = 0;
    if (file_ != nullptr)
        error = DosCloseFile(file_);
    else if (buffered_ != nullptr)
        error = DosCloseFileBuf(buffered_);
    // Both handles are dropped even if closing failed, so neither a second Close nor the
    // destructor closes the same handle again.
    file_ = nullptr;
    buffered_ = nullptr;
    if (error != 0) {
        ReportFileMessage(MSG_FILE_CLOSE, name_, error);
        return kFileTooShort;
    }
    return kSuccess;
}

// ---- FileDataSender ---------------------------------------------------------------------

uint32_t FileDataSender::TransferLimit(const FsVolumeZoneData* data) {
    const FsVolumeZone* zone = data->Zone();
    if (zone == nullptr)
        return 0;
    return zone->BlockSize() < zone->UserDataSize() ? zone->BlockSize() : zone->UserDataSize();
}

ResultCode FileDataSender::GetWriteBuffer(const FsVolumeZoneData* data, void* ctx, void** buffer) {
    if (data->Zone() == nullptr) {
        *buffer = nullptr;
        return kInternalError;
    }
    return data->Zone()->GetRecBuf(ctx, buffer);
}

ResultCode FileDataSender::GetReadBuffer(const FsVolumeZoneData* data, void** buffer) {
    if (data->Zone() == nullptr) {
        *buffer = nullptr;
        return kInternalError;
    }
    return data->Zone()->GetReadBuf(buffer);
}

// The first failure decides the stored result, and later ones leave it alone. Causes other than
// kAccessDenied are stored as kFileTooShort.
void FileDataSender::MarkReadError(const FsVolumeZoneData* data, ResultCode cause) {
    if (data->Zone() == nullptr || data->Zone()->Volume() == nullptr)
        return;
    FsVolume* volume = data->Zone()->Volume();
    if (volume->sourceReadError == 0)
        volume->sourceReadResult = cause == kAccessDenied ? kAccessDenied : kFileTooShort;
    volume->sourceReadError = 1;
}

// An identity that was not recorded matches any file, while a failed query counts as a mismatch.
// If both recorded ids are zero they are not compared, and the write time alone decides.
bool IsSameSource(DosFile* file, const SourceIdentity& identity) {
    if (!identity.known)
        return true;
    DosFileIdentity opened;
    if (DosGetOpenedIdentity(file, &opened) != 0)
        return false;
    if ((identity.volumeId != 0 || identity.fileId != 0) &&
        (opened.volumeId != identity.volumeId || opened.fileId != identity.fileId))
        return false;
    return opened.writeTime == identity.writeTime;
}

ResultCode ReportSourceChanged(const char* name) {
    ReportText(LEVEL_ERROR, "Source file has changed since it was added to the volume");
    ReportFileMessage(MSG_FILE_READ, name, 0);
    return kFileTooShort;
}

// Sends exactly GetDataLength() bytes of the file, padded to whole sectors. A changed size or
// identity fails the call even when strict is false, because the data would be wrong and not just
// unreadable; strict governs failed opens and reads.
ResultCode SendRecDataFromFile(FsVolumeZoneData* data, void* ctx, const char* name, bool localDisk, bool strict,
                               uint8_t fileNumber, uint64_t expectedSize, const SourceIdentity* identity) {
    FsVolumeZone* zone = data != nullptr ? data->Zone() : nullptr;
    if (zone == nullptr)
        return kInternalError;
    const uint64_t length = data->GetDataLength();
    const uint32_t user = FileDataSender::TransferLimit(data);
    if (user == 0 || (user & (user - 1)) != 0)
        return Internal("Illegal block size detected in FsVolumeZoneData::SendRecDataFromFile()");
    if (length == 0)
        return kSuccess;
    const uint32_t block = zone->BlockSize();

    uint8_t* readBuffer = nullptr;
    ResultCode result = FileDataSender::GetReadBuffer(data, reinterpret_cast<void**>(&readBuffer));
    if (result != kSuccess)
        return result;
    uint8_t* sectors = nullptr;
    // A separate sector buffer is needed only if a sector holds more than file data; otherwise the
    // read buffer is sent directly.
    if (block != user) {
        result = FileDataSender::GetWriteBuffer(data, ctx, reinterpret_cast<void**>(&sectors));
        if (result != kSuccess)
            return result;
    }

    // Rounding down to a multiple of the user size means that only the last piece can end inside a
    // sector, so no padding lands in the middle of the file.
    const uint32_t piece = kSendPieceSize / user * user;
    FileAccess file;
    file.localDisk = localDisk;
    // Read whole by a helper when it has the expected size; else opened here.
    SourceReadAhead* readAhead = zone->Volume() != nullptr ? zone->Volume()->readAhead : nullptr;
    // Take is tried only when the expected size equals the length to send, since the loop below
    // copies that many bytes from the result. A non-null result must be given back with Release;
    // the early returns below are reached with a null one, and the destructor of `file` closes
    // what was opened.
    const uint8_t* ahead = readAhead != nullptr && expectedSize == length ? readAhead->Take(data) : nullptr;
    if (ahead == nullptr) {
        result = file.SetName(name);
        if (result == kSuccess)
            result = file.Open(data->GetFileOpenMode(), 0);
        if (result == kSuccess && expectedSize != kAnySourceSize && file.Size() != expectedSize)
            return ReportSourceChanged(name);
        if (result == kSuccess && identity != nullptr && file.CheckIdentity(*identity) != kSuccess)
            return kFileTooShort;
    }
    bool zeros = false;
    if (result != kSuccess) {
        if (strict)
            return result;
        FileDataSender::MarkReadError(data, result);
        memset(readBuffer, 0, piece);
        zeros = true;
        result = kSuccess;
    }

    uint64_t remaining = length;
    // After a lenient read failure the failed piece and all later ones go out as zeros without
    // another read, so the number of sectors stays the same.
    while (remaining != 0 && result == kSuccess) {
        const uint32_t count = remaining < piece ? static_cast<uint32_t>(remaining) : piece;
        if (ahead != nullptr)
            memcpy(readBuffer, ahead + (length - remaining), count);
        else if (!zeros && file.Read(readBuffer, count, count, nullptr) != kSuccess) {
            if (strict) {
                // Leaving the loop instead of returning lets the common cleanup at the end run.
                result = kFileTooShort;
                break;
            }
            FileDataSender::MarkReadError(data);
            memset(readBuffer, 0, piece);
            zeros = true;
        }
        remaining -= count;
        if (block == user) {
            // Whole pieces go out as they are, the last one padded to a sector.
            const uint32_t padded = (count + user - 1) / user * user;
            if (padded != count)
                memset(readBuffer + count, 0, padded - count);
            result = zone->SendRecData(ctx, readBuffer, padded);
            continue;
        }
        // Sectors larger than their user data are built in the recording
        // buffer, as many at a time as it holds.
        const uint32_t header = block == kSubheaderSectorSize ? kSubheaderSize : 0;
        const uint32_t perBatch = kRecBufferSize / block;
        uint32_t done = 0;
        while (done < count && result == kSuccess) {
            uint32_t built = 0;
            while (built < perBatch && done < count) {
                uint8_t* sector = sectors + size_t{built} * block;
                // Clearing the whole sector first zeroes the unused end of a short last sector and
                // the bytes behind the user data: in 2336 bytes, 8 of subheader and 2048 of data
                // leave 280 zeros.
                memset(sector, 0, block);
                if (header != 0)
                    PutSubheader(sector, fileNumber);
                const uint32_t take = count - done < user ? count - done : user;
                memcpy(sector + header, readBuffer + done, take);
                done += take;
                ++built;
            }
            result = zone->SendRecData(ctx, sectors, built * block);
        }
    }
    if (ahead != nullptr)
        readAhead->Release();
    if (file.IsOpen())
        (void)file.Close();
    return result;
}

// Continues an object that may be made up of several files. The sector under construction lives in
// `part`, so the caller must keep it between calls; an incomplete sector is neither padded nor
// sent here.
ResultCode FileDataSender::SendFile(FsVolumeZoneData* data, void* ctx, FilePart* part) {
    FsVolumeZone* zone = data != nullptr ? data->Zone() : nullptr;
    if (zone == nullptr || part == nullptr)
        return kInternalError;
    if (part->partRemaining == 0)
        return kSuccess;
    const uint32_t user = part->userBytes;
    const uint32_t sectorSize = part->sectorSize;
    if (user == 0 || (user & (user - 1)) != 0 || sectorSize < user || part->sector == nullptr)
        return Internal("Illegal block size detected in FileDataSender::SendFile()");
    const uint32_t header = sectorSize == kSubheaderSectorSize ? kSubheaderSize : 0;

    uint8_t* readBuffer = nullptr;
    ResultCode result = GetReadBuffer(data, reinterpret_cast<void**>(&readBuffer));
    if (result != kSuccess)
        return result;
    const uint32_t piece = kSendPieceSize / user * user;

    FileAccess file;
    file.localDisk = part->localDisk != 0;
    // zeroMode outlasts the call: once a source has failed in lenient mode, later calls with the
    // same part do not open it until the caller resets the field.
    if (part->zeroMode == 0) {
        result = file.SetName(part->name);
        if (result == kSuccess)
            result = file.Open(data->GetFileOpenMode(), 0);
        if (result == kSuccess && file.CheckIdentity(part->identity) != kSuccess)
            return kFileTooShort;
        if (result != kSuccess) {
            if (part->strict != 0)
                return result;
            MarkReadError(data, result);
            part->zeroMode = 1;
            result = kSuccess;
        }
    }
    // The read buffer belongs to the zone and may hold other data by now, so it is cleared again
    // in each call that starts in zero mode.
    if (part->zeroMode != 0)
        memset(readBuffer, 0, piece);

    while (part->partRemaining != 0 && part->objectRemaining != 0 && result == kSuccess) {
        uint32_t count = part->partRemaining < piece ? static_cast<uint32_t>(part->partRemaining) : piece;
        if (part->zeroMode == 0 && file.Read(readBuffer, count, count, nullptr) != kSuccess) {
            if (part->strict != 0) {
                result = kFileTooShort;
                break;
            }
            MarkReadError(data);
            part->zeroMode = 1;
            memset(readBuffer, 0, piece);
        }
        // The cut comes after the read, so the file has to supply the full count even if the
        // object needs less. With 5000 bytes left in the part and 3000 in the object, one piece
        // reads 5000, sends 3000 and ends the loop with 2000 left in the part.
        if (count > part->objectRemaining)
            count = static_cast<uint32_t>(part->objectRemaining);
        part->partRemaining -= count;
        part->objectRemaining -= count;

        const uint8_t* from = readBuffer;
        uint32_t left = count;
        // Whole sectors skip the copy only if no sector is begun and no extra bytes surround the
        // data. Of 5000 bytes with 2048 per sector, 4096 go out directly and 904 start a new
        // sector below.
        if (part->filled == 0 && sectorSize == user) {
            const uint32_t whole = left / user * user;
            if (whole != 0) {
                result = zone->SendRecData(ctx, from, whole);
                from += whole;
                left -= whole;
            }
        }
        while (left != 0 && result == kSuccess) {
            if (part->filled == 0) {
                memset(part->sector, 0, sectorSize);
                if (header != 0)
                    PutSubheader(part->sector, 0);
                // `filled` counts the subheader too, so zero still means that no sector has been
                // begun, and the user bytes present are filled - header.
                part->filled = header;
            }
            const uint32_t inSector = part->filled - header;
            const uint32_t take = left < user - inSector ? left : user - inSector;
            memcpy(part->sector + part->filled, from, take);
            part->filled += take;
            from += take;
            left -= take;
            // A sector is sent as soon as its user data is complete. Resetting `filled` afterwards
            // makes the next byte start a cleared sector.
            if (part->filled - header == user) {
                result = zone->SendRecData(ctx, part->sector, sectorSize);
                part->filled = 0;
            }
        }
    }
    if (file.IsOpen())
        (void)file.Close();
    return result;
}
