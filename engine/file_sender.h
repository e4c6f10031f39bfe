// Sending host files as zone data. SendRecDataFromFile sends one file as the
// whole user data of an object; FileDataSender::SendFile sends one part of an
// object made of several files in a row, carrying a partly filled sector from
// one part to the next. Both read 256 KiB pieces into the volume's read
// buffer, turn them into recorded sectors of the zone (2336-byte sectors get
// their 8-byte subheader) and replace unreadable data with zeros, which makes
// the recording answer 405, unless the caller asks for strictness.
//
// FileAccess is the reader of a source file, with a name bounded to the
// 1024-byte host-name field.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "engine/zone.h"
#include "platform/filelib.h"

// What a source file was when it was added to the volume: which file and when
// it was last written. A source that no longer is that file, or was written
// since, is refused at writing: a link put in its place (or in place of a
// folder on its path) would bring in another file, and a file changed in place
// would give a disc that matches neither its old nor its new content.
struct SourceIdentity {
    uint64_t volumeId = 0;   // both 0: the system told neither, the write time alone counts
    uint64_t fileId = 0;
    uint64_t writeTime = 0;
    bool known = false;      // false: nothing was recorded, nothing is compared
};

// True when the open file is the one described (always, when nothing is known).
bool IsSameSource(DosFile* file, const SourceIdentity& identity);

constexpr uint32_t kHostNameSize = 1024;
constexpr uint32_t kSendPieceSize = 0x40000;
constexpr uint32_t kLocalDiskMode = 0x100;   // added to the open mode of a file on a local disk

class FileAccess {
public:
    FileAccess() = default;
    ~FileAccess();
    FileAccess(const FileAccess&) = delete;
    FileAccess& operator=(const FileAccess&) = delete;

    // 409 for an empty name or one that does not fit the field.
    [[nodiscard]] ResultCode SetName(const char* name);
    // Opens for reading, buffered when bufferSize is nonzero; a reader already
    // open answers 8. Failures print message 1202 and answer the file error.
    [[nodiscard]] ResultCode Open(uint32_t mode, uint32_t bufferSize);
    // After an unbuffered Open: 0 when the file is the one described, else
    // ReportSourceChanged's 405 (the file stays open).
    [[nodiscard]] ResultCode CheckIdentity(const SourceIdentity& identity);
    // Failures print message 1204 and answer 405.
    [[nodiscard]] ResultCode Seek(uint64_t position);
    // Good when it delivers `length` bytes or at least `least`.
    [[nodiscard]] ResultCode Read(void* buffer, uint32_t length, uint32_t least, uint32_t* count);
    [[nodiscard]] ResultCode ReadPart(void* buffer, uint32_t* length);
    // A failure prints message 1210 and answers 405.
    [[nodiscard]] ResultCode Close();

    bool IsOpen() const { return file_ != nullptr || buffered_ != nullptr; }
    const char* Name() const { return name_; }
    uint64_t Size() const { return size_; }
    bool localDisk = false;

private:
    uint32_t ReadRaw(void* buffer, uint32_t length, uint32_t* count);

    char name_[kHostNameSize] = {};
    uint64_t size_ = 0;
    DosFile* file_ = nullptr;
    DosFileBuf* buffered_ = nullptr;
};

// The part-file record of SendFile, owned by the calling object.
struct FilePart {
    char name[kHostNameSize];
    uint64_t partRemaining;     // bytes of this part still to send
    uint32_t localDisk;
    uint32_t strict;            // a read problem fails the recording instead of sending zeros
    uint32_t zeroMode;          // the file is unreadable: zeros are sent instead
    uint64_t objectRemaining;   // bytes of the whole object still to send
    uint8_t* sector;            // assembly buffer, one zone sector
    uint32_t filled;            // bytes already in it
    uint32_t sectorSize;        // the zone's block size
    uint32_t userBytes;         // user bytes per sector
    SourceIdentity identity;    // what the part file must still be
};

class FileDataSender {
public:
    // The user bytes per sector: the smaller of the zone's block and user-data sizes.
    static uint32_t TransferLimit(const FsVolumeZoneData* data);
    [[nodiscard]] static ResultCode GetWriteBuffer(const FsVolumeZoneData* data, void* ctx, void** buffer);
    [[nodiscard]] static ResultCode GetReadBuffer(const FsVolumeZoneData* data, void** buffer);
    // The recording answers 405 at its end, or 401 when the first source that
    // failed is one the user may not read (`cause`, the open's result).
    static void MarkReadError(const FsVolumeZoneData* data, ResultCode cause = kFileTooShort);

    // Sends one part of the object. A sector left partly filled after the
    // object's last part is the owner's to send.
    [[nodiscard]] static ResultCode SendFile(FsVolumeZoneData* data, void* ctx, FilePart* part);
};

// Sends the object's user data (GetDataLength) from the host file; fileNumber
// is the first byte of the subheader of 2336-byte sectors. With an expected
// size, a file opened with another size is refused (ReportSourceChanged), and
// so is one that is not the file `identity` describes, when given.
constexpr uint64_t kAnySourceSize = ~uint64_t{0};
[[nodiscard]] ResultCode SendRecDataFromFile(FsVolumeZoneData* data, void* ctx, const char* name, bool localDisk, bool strict,
                               uint8_t fileNumber, uint64_t expectedSize = kAnySourceSize,
                               const SourceIdentity* identity = nullptr);

// A source file no longer has the size it had when it was added: a disc made
// from it would match neither the old file nor the new one. Reports it, 405.
[[nodiscard]] ResultCode ReportSourceChanged(const char* name);
