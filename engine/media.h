// FsVolumeMedia: what a volume is recorded to, an interface of 40 operations
// that the engine and the volume types call. FsVolumeDevice records through a
// device of the device layer (a drive or the image recorder) on its own copy of
// the device; the ISO image medium writes an image file.
//
// ctx is the caller's task or window word; status receives the device's status
// word on failure (callers map it with FsMapError).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"
#include "device/dev_base.h"

// Medium kinds.
enum : uint32_t {
    MEDIA_KIND_NONE = 0,
    MEDIA_KIND_DRIVE = 1,
    MEDIA_KIND_IMAGE_DEVICE = 2,
    MEDIA_KIND_ISO_IMAGE = 3,
};

class FsVolumeMedia : public MemObject {
public:
    explicit FsVolumeMedia(uint32_t kind) : kind(kind) {}
    virtual ~FsVolumeMedia() = default;

    FsVolumeMedia(const FsVolumeMedia&) = delete;
    FsVolumeMedia& operator=(const FsVolumeMedia&) = delete;

    // The 40 operations, in slot order.
    [[nodiscard]] virtual ResultCode Check(void* ctx) = 0;
    [[nodiscard]] virtual ResultCode Unmount(void* ctx) = 0;
    virtual bool IsMounted() const = 0;
    virtual uint32_t GetEndAddress(void* ctx) = 0;
    virtual uint32_t GetWritableCapacity(void* ctx) = 0;
    virtual DevSpeedList* GetSpeedList(void* ctx, DevStatus* status) = 0;
    virtual int32_t GetRmdDiscStatus(void* ctx, DevStatus* status) = 0;
    virtual uint32_t GetRecOption1() const = 0;
    virtual uint32_t GetRecOption3() const = 0;
    virtual uint32_t GetRecOption4() const = 0;
    virtual uint32_t GetFormatDisc() const = 0;
    virtual void SetFormatDisc(uint32_t flag) = 0;
    virtual uint32_t GetAddrOption() const = 0;
    virtual uint32_t GetBookType() const = 0;
    virtual bool LockForRecording(void* ctx, DevStatus* status) = 0;
    virtual bool UnlockFromRecording(void* ctx, DevStatus* status) = 0;
    virtual uint32_t IsLockedForRecording() const = 0;
    virtual bool IncOpenTrack(void* ctx, uint8_t track, DevStatus* status) = 0;
    virtual uint32_t IsIncrementalSession() const = 0;
    virtual uint32_t IsIncTrackOpen() const = 0;
    virtual uint32_t IsIncDataWritten() const = 0;
    virtual DevIncParams* IncGetParam(void* ctx, DevStatus* status) = 0;
    virtual bool IncFormatTrack(void* ctx, uint32_t writeParams, DevStatus* status) = 0;
    virtual bool IncSetCallback(void* ctx, const DevIncCallback* record, DevStatus* status) = 0;
    virtual bool IncFormat(void* ctx, const DevIncFormatRequest* request, DevStatus* status) = 0;
    // Result: bytes written, 0xFFFFFFFF on failure.
    virtual uint32_t IncWrite(void* ctx, uint32_t* address, const void* buffer, uint32_t length,
                              DevStatus* status) = 0;
    virtual bool IncFlush(void* ctx, uint32_t mode, DevStatus* status) = 0;
    virtual bool IncCloseTrack(void* ctx, DevStatus* status) = 0;
    virtual bool Erase(void* ctx, uint32_t mode, uint32_t flag, DevStatus* status) = 0;
    // record: the 16 bytes of the session's media catalogue number field.
    virtual bool FinaliseSession(void* ctx, uint8_t sessionFormat, uint8_t closeMode, const uint8_t* record,
                                 DevStatus* status) = 0;
    virtual bool WrSetSession(void* ctx, SessionBlock* block, DevStatus* status) = 0;
    virtual bool WrGetSession(void* ctx, SessionBlock* block, DevStatus* status) = 0;
    virtual uint32_t WrData(void* ctx, const void* buffer, uint32_t length, DevStatus* status) = 0;
    virtual bool WrEnd(void* ctx, DevStatus* status) = 0;
    virtual bool WrCloseTrack(void* ctx, DevStatus* status) = 0;
    virtual bool GetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t address,
                         uint32_t second, DevStatus* status) = 0;
    virtual bool SetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t parameter,
                         uint32_t second, DevStatus* status) = 0;
    [[nodiscard]] virtual ResultCode CpyOpen(void* ctx, uint32_t flag) = 0;
    [[nodiscard]] virtual ResultCode CpyVerifyTracks(void* ctx, void* parameters, void* callbackData) = 0;
    [[nodiscard]] virtual ResultCode CpyClose(void* ctx) = 0;

    uint32_t Alignment() const { return alignment; }
    DriveMediumType CurrentMediumType() const { return currentType; }

    // A verification reader holds the medium while it runs; one that had to be
    // given up may still be inside it when the owner lets go. The owner lets go
    // through Release as well, and whoever lets go last deletes the medium
    // (its destructor unmounts it).
    void Retain() { holds_.fetch_add(1); }
    static void Release(FsVolumeMedia* medium);
    // True while a reader holds the medium besides its owner: the owner must
    // not unmount it then, only let go.
    bool HeldByReader() const { return holds_.load() > 1; }

    // ---- fields -----------------------------------------------------------------
    uint32_t kind;
    DevBase* device = nullptr;           // the medium's own device copy; null when unmounted
    DriveConfig* config = nullptr;       // null until checked
    DevTrackTable* toc = nullptr;
    DriveMediumType mountType = MEDIUM_NONE;
    DriveMediumType currentType = MEDIUM_NONE;
    uint32_t capacity = 0xFFFFFFFFu;
    uint32_t endAddress = 0xFFFFFFFFu;   // cached GetEndAddress
    uint32_t alignment = 1;              // sectors

private:
    std::atomic<uint32_t> holds_{1};     // the owner and the readers running in the medium
};

class FsVolumeDevice : public FsVolumeMedia {
public:
    FsVolumeDevice() : FsVolumeMedia(MEDIA_KIND_NONE) {}
    ~FsVolumeDevice() override;

    // Mounts a copy of `device`; the caller keeps its own object.
    [[nodiscard]] ResultCode Mount(void* ctx, DevBase* device);

    [[nodiscard]] ResultCode Check(void* ctx) override;
    [[nodiscard]] ResultCode Unmount(void* ctx) override;
    bool IsMounted() const override { return device != nullptr; }
    uint32_t GetEndAddress(void* ctx) override;
    uint32_t GetWritableCapacity(void* ctx) override;
    DevSpeedList* GetSpeedList(void* ctx, DevStatus* status) override;
    int32_t GetRmdDiscStatus(void* ctx, DevStatus* status) override;
    uint32_t GetRecOption1() const override { return device != nullptr ? device->recOption1 : 1; }
    uint32_t GetRecOption3() const override { return device != nullptr ? device->recOption3 : 0; }
    uint32_t GetRecOption4() const override { return device != nullptr ? device->recOption4 : 0; }
    uint32_t GetFormatDisc() const override { return device != nullptr ? device->GetFormatDisc() : 0; }
    void SetFormatDisc(uint32_t flag) override;
    uint32_t GetAddrOption() const override { return device != nullptr ? device->GetAddrOption() : 1; }
    uint32_t GetBookType() const override { return device != nullptr ? device->bookType : 1; }
    bool LockForRecording(void* ctx, DevStatus* status) override;
    bool UnlockFromRecording(void* ctx, DevStatus* status) override;
    uint32_t IsLockedForRecording() const override { return device != nullptr ? device->lockedForRecording : 0; }
    bool IncOpenTrack(void* ctx, uint8_t track, DevStatus* status) override;
    uint32_t IsIncrementalSession() const override { return device != nullptr ? device->sessionContinued : 0; }
    uint32_t IsIncTrackOpen() const override { return device != nullptr ? device->incTrackOpen : 0; }
    uint32_t IsIncDataWritten() const override { return device != nullptr ? device->incDataWritten : 0; }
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

private:
    // Stores 3859 and answers false when no device is mounted.
    bool HasDevice(DevStatus* status) const;
    void ResetFields();
};

// Reads sectors of the medium through its device's Read.
[[nodiscard]] ResultCode ReadMediumSectors(void* ctx, FsVolumeMedia* medium, DevReadRequest* request, uint32_t flag);

// Alignment unit in sectors of a medium code.
uint32_t MediumAlignmentUnit(DriveMediumType medium);
