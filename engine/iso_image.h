// FsVolumeIsoImage: the medium that records a volume straight into an ISO
// image file, the sectors of one track from sector 0 on. It imitates a blank
// disc of the chosen type (configuration, table of contents, speed list,
// session block), so that the layout and the record sequence run unchanged,
// and reads the file back for verification.
//
// The image is written under a temporary name in the target's folder and
// takes the target's name only once it is complete and on the disk: an
// existing target stays as it was until then, and a recording that fails, is
// broken off or never starts leaves the target untouched and no temporary
// file behind (a process killed while writing leaves only that file). Every type is recorded sequentially: the medium has no
// incremental operations, random-writable types included.
#pragma once

#include <cstdint>

#include "engine/media.h"
#include "platform/filelib.h"

// The words of the image options record (mxImageOptions) that the medium reads.
struct FsImageOptions {
    uint32_t mediumType;   // ApiMediumType
    uint32_t blockSize;    // bytes, 0xFFFFFFFF: 2048
    uint32_t capacity;     // blocks, 0xFFFFFFFF: the type's default
};

constexpr uint32_t kIsoImageNameSize = 1024;
constexpr uint32_t kIsoTransferSize = 0x40000;

class FsVolumeIsoImage : public FsVolumeMedia {
public:
    FsVolumeIsoImage();
    ~FsVolumeIsoImage() override;

    // Without a file name the image only answers layout questions (its space).
    [[nodiscard]] ResultCode Mount(void* ctx, const char* fileName, const FsImageOptions& options);

    [[nodiscard]] ResultCode Check(void* ctx) override;
    [[nodiscard]] ResultCode Unmount(void* ctx) override;
    bool IsMounted() const override { return mounted_; }
    uint32_t GetEndAddress(void* ctx) override;
    uint32_t GetWritableCapacity(void* ctx) override;
    DevSpeedList* GetSpeedList(void* ctx, DevStatus* status) override;
    int32_t GetRmdDiscStatus(void* ctx, DevStatus* status) override;
    uint32_t GetRecOption1() const override { return 1; }
    uint32_t GetRecOption3() const override { return 0; }
    uint32_t GetRecOption4() const override { return 0; }
    uint32_t GetFormatDisc() const override { return 0; }
    void SetFormatDisc(uint32_t flag) override;
    uint32_t GetAddrOption() const override { return 1; }
    uint32_t GetBookType() const override { return 0; }
    bool LockForRecording(void* ctx, DevStatus* status) override;
    bool UnlockFromRecording(void* ctx, DevStatus* status) override;
    uint32_t IsLockedForRecording() const override { return mounted_ && locked_ ? 1 : 0; }
    bool IncOpenTrack(void* ctx, uint8_t track, DevStatus* status) override;
    uint32_t IsIncrementalSession() const override { return 0; }
    uint32_t IsIncTrackOpen() const override { return 0; }
    uint32_t IsIncDataWritten() const override { return 0; }
    DevIncParams* IncGetParam(void* ctx, DevStatus* status) override;
    bool IncFormatTrack(void* ctx, uint32_t writeParams, DevStatus* status) override;
    bool IncSetCallback(void* ctx, const DevIncCallback* record, DevStatus* status) override;
    bool IncFormat(void* ctx, const DevIncFormatRequest* request, DevStatus* status) override;
    uint32_t IncWrite(void* ctx, uint32_t* address, const void* buffer, uint32_t length,
                      DevStatus* status) override;
    bool IncFlush(void* ctx, uint32_t mode, DevStatus* status) override;
    bool IncCloseTrack(void* ctx, DevStatus* status) override;
    bool Erase(void* ctx, uint32_t mode, uint32_t flag, DevStatus* status) override;
    bool FinaliseSession(void* ctx, uint8_t sessionFormat, uint8_t closeMode, const uint8_t* record,
                         DevStatus* status) override;
    bool WrSetSession(void* ctx, SessionBlock* block, DevStatus* status) override;
    bool WrGetSession(void* ctx, SessionBlock* block, DevStatus* status) override;
    uint32_t WrData(void* ctx, const void* buffer, uint32_t length, DevStatus* status) override;
    bool WrEnd(void* ctx, DevStatus* status) override;
    bool WrCloseTrack(void* ctx, DevStatus* status) override;
    bool GetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                 DevStatus* status) override;
    bool SetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t parameter, uint32_t second,
                 DevStatus* status) override;
    [[nodiscard]] ResultCode CpyOpen(void* ctx, uint32_t flag) override;
    [[nodiscard]] ResultCode CpyVerifyTracks(void* ctx, void* parameters, void* callbackData) override;
    [[nodiscard]] ResultCode CpyClose(void* ctx) override;

    const char* FileName() const { return name_; }
    DriveMediumType RequestedType() const { return requested_; }
    uint64_t BytesWritten() const { return written_; }
    bool IsWriting() const { return writing_; }

private:
    void SetUpEmulation();
    void ClearState();
    bool Refuse(DevStatus* status) const;
    // Empties the target for the recording that starts now.
    bool StartTrack(DevStatus* status);
    // Closes the write file; with discard the temporary image is deleted too.
    uint32_t CloseWriteFile(bool discard);
    // Creates the temporary image exclusively beside the target; the file error.
    uint32_t CreateTemporary();
    bool DeleteTemporary();
    [[nodiscard]] ResultCode OpenReadBack();
    // Small pieces of data are gathered and go to the file together: a piece
    // that doesn't follow the gathered ones writes them out first, one that
    // doesn't fit behind them writes them out as far as a write boundary. A
    // large piece goes out behind them as far as a boundary, its rest waits.
    // Each gives the file error, 0 when all went out.
    uint32_t WriteOut(const void* buffer, uint32_t length, uint64_t position, const void* more = nullptr,
                      uint32_t moreLength = 0);
    // Writes what is gathered and `length` bytes behind it up to the last write
    // boundary they reach; what lies behind the boundary stays gathered.
    uint32_t WriteGathered(const uint8_t* buffer, uint32_t length);
    uint32_t FlushGathered();

    static constexpr size_t kTemporarySuffix = 11;   // ".~" and 8 hex digits, and the NUL

    DosFile* writeFile_ = nullptr;     // the temporary image while it is written
    DosFile* readFile_ = nullptr;      // open for reading back
    char name_[kIsoImageNameSize] = {};
    char temporaryName_[kIsoImageNameSize + kTemporarySuffix] = {};   // "" when there is none
    DriveMediumType requested_ = MEDIUM_NONE;
    bool localDisk_ = false;
    bool mounted_ = false;
    uint32_t transferSize_ = kIsoTransferSize;
    void* readBuffer_ = nullptr;
    DriveConfig config_ = {};
    DevTrackTable toc_ = {};
    uint16_t blockSize_ = 2048;
    DriveMediumType effective_ = MEDIUM_NONE;
    SessionBlock session_;
    DevSpeedList speeds_ = {};
    bool locked_ = false;
    bool writing_ = false;             // a track is being written
    uint64_t written_ = 0;             // bytes
    uint32_t imageCapacity_ = 0;       // blocks, as mounted or changed by SetFormatDisc
    bool completed_ = false;           // a track was ended and committed
    uint64_t writePosition_ = 0;       // where the next sector goes
    uint64_t filePosition_ = 0;        // where the file pointer is
    uint64_t fileEnd_ = 0;             // end of the data in the file
    uint8_t* gathered_ = nullptr;      // pieces not yet in the file (made on first use)
    uint32_t gatheredLength_ = 0;
    uint64_t gatheredStart_ = 0;       // their place in the image
};
