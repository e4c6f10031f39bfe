// PhysDev: the device interface over an optical drive of the drive list. Each
// slot opens the drive when needed and makes one call of the drive command
// library; a failing call's status is read back at once (PhysDevInit::GetError),
// so that it belongs to the call that failed.
//
// A PhysDev is usable only when the drive list knows both the drive's
// descriptor and its copy-library number; otherwise it stays reset, of kind 0,
// without a descriptor, and every slot that opens answers 3859.
#pragma once

#include <cstdint>

#include "device/dev_base.h"
#include "platform/drivelib.h"

class PhysDev : public DevBase {
public:
    PhysDev(void* task, uint8_t hostAdapter, uint8_t target, uint8_t lun);
    ~PhysDev() override;

    DevBase* MakeCopyOfObject(void* task, DevStatus* status) override;
    bool Close(void* task, DevStatus* status) override;
    bool Open(void* task, DevStatus* status) override;
    bool SelectVolume(void* task, DevStatus* status) override;
    bool SelectVolumeEx(void* task, uint32_t volume, DevStatus* status) override;
    bool GetIoParms(void* task, DevIoParms* parms, DevStatus* status) override;
    bool SetIoParms(void* task, const DevIoParms* parms, DevStatus* status) override;
    bool ReadDefects(void* task, DevDefects* defects, DevStatus* status) override;
    bool GetCapacity(void* task, uint32_t* capacity, DevStatus* status) override;
    bool Selftest(void* task, DevStatus* status) override;
    bool SetSpeed(void* task, uint32_t speed, uint8_t flag, DevStatus* status) override;
    bool SetSpeedEx(void* task, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) override;
    bool Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool report) override;
    bool ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) override;
    bool LockForRecording(void* task, DevStatus* status) override;
    bool UnlockFromRecording(void* task, DevStatus* status) override;
    bool IncOpenTrack(void* task, uint8_t track, DevStatus* status) override;
    DevIncParams* IncGetParam(void* task, DevStatus* status) override;
    bool IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) override;
    bool IncSetCallback(void* task, const DevIncCallback* record, DevStatus* status) override;
    bool IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) override;
    bool IncWrBegin(void* task, DevStatus* status) override;
    uint32_t IncWrite(void* task, uint32_t* address, const void* data, uint32_t count, DevStatus* status) override;
    uint64_t IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) override;
    bool IncSeekEnd(void* task, uint32_t* address, DevStatus* status) override;
    bool IncFlush(void* task, uint32_t mode, DevStatus* status) override;
    bool IncCloseTrack(void* task, DevStatus* status) override;
    bool WrTrack(void* task, uint8_t track, const void* data, uint32_t count, DevStatus* status) override;
    bool Erase(void* task, uint32_t type, uint32_t parameter, DevStatus* status) override;
    bool FinaliseSession(void* task, uint8_t type, uint8_t secondType, const char* text,
                         DevStatus* status) override;
    bool WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) override;
    bool WrPrepare(void* task, DevStatus* status) override;
    bool WrCloseTrack(void* task, DevStatus* status) override;
    uint32_t WrData(void* task, const void* data, uint32_t count, DevStatus* status) override;
    uint64_t WrSeek(void* task, uint64_t position, DevStatus* status) override;
    bool WrSeekEnd(void* task, DevStatus* status) override;
    bool WrEnd(void* task, DevStatus* status) override;
    bool GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                 DevStatus* status) override;
    bool SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                 DevStatus* status) override;
    DevStatus SetSession(void* task, SessionBlock* block) override;
    DevStatus GetSession(void* task, SessionBlock* block) override;

    DriveHandle handle() const { return handle_; }

private:
    // Back to the state after construction: copy session closed, records
    // dropped, no drive handle.
    void ResetDrive();
    // Stores the status of the handle's last failure and answers false.
    bool Fail(DevStatus* status, bool report = true);
    // Opens the drive when no handle is open yet.
    bool EnsureOpen(void* task, DevStatus* status);
    bool UnderrunProtectionApplies() const { return underrunMedium != 0 && underrunUsable != 0; }
    // The write-speed selection, with a status whatever the outcome.
    bool SelectWriteSpeed(void* task, DevStatus* status);
    bool ReadBody(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool print,
                  bool report);
    bool Dmdi(bool set, void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address,
              uint32_t second, DevStatus* status);
    // Reopens the drive shared after recording (or after a failed lock).
    bool ReopenShared(void* task, DevStatus* status);

    DriveHandle handle_ = kNoDriveHandle;
    DevIncParams incParams_ = {};
    DevIncCallback callback_ = {};
};

// The copy parameter block through the free spelling some callers still use;
// DevBase::InitCopyParams is the one body.
inline void DevInitCopyParams(const DevBase* dev, uint8_t* block) {
    dev->InitCopyParams(block);
}
