// VirtDev: the image recorder, a device that behaves like a recorder drive but
// keeps the disc in an image file (device/image_file.h). It emulates the drive
// command library's records (configuration, track table, speed list, session
// block, incremental parameters) from the image's table of contents, accepts the
// same sequence of recording calls as a drive and writes each track's data into
// the image.
//
// Several objects, in this process or others, may open one image; each slot
// first refreshes the object from the file (a changed time stamp in the table of
// contents means another writer changed it). One object at a time holds the
// image for writing (LockForRecording); the others read.
//
// Every slot runs inside the object's own recursive lock. The object keeps its
// parts: the emulated disc (VirtDisc, virt_disc.h), the image file with its
// tables of contents (ImageFile, image_file.h), the layouts and content
// recognition (VirtLayout, virt_layout.h) and the incremental writer
// (VirtIncWriter, virt_inc_writer.h). The slots, reading and sessions live in
// virt_dev.cpp; the write buffer, sequential writing, erasing and finalising,
// and the incremental slots that hand over to the writer in virt_write.cpp.
#pragma once

#include <cstdint>

#include "base/cs.h"
#include "device/dev_base.h"
#include "device/image_file.h"
#include "device/virt_disc.h"
#include "device/virt_inc_writer.h"
#include "device/virt_layout.h"

constexpr uint32_t kVirtBufferSize = kImageBufferSize;
constexpr uint32_t kVirtPartialSize = 8192;

class VirtDev;

// The copy library's service for the image recorder: its discs are read back
// for the disc-reading requests and verification through the device itself.
class VirtCopyAccess final : public DevCopyAccess {
public:
    explicit VirtCopyAccess(VirtDev* dev) : dev_(dev) {}
    uint32_t Open(void* task, const uint32_t* parameters) override;
    uint32_t Close(void* task) override;
    uint32_t GetDiscInfo(void* task, void* buffer) override;
    uint32_t GetTrackInfo(void* task, uint32_t track, void* buffer) override;
    uint32_t GetPacketInfo(void* task, uint32_t track, void* buffer) override;
    uint32_t GetCdText(void* task, void* buffer) override;
    uint32_t Tracks(void* task, void* parameters, bool wide) override;
    uint32_t Verify(void* task, void* parameters, void* callback) override;

private:
    VirtDev* dev_;
};

// The description of one track from which the next session's block is formed
// (IncOpenTrack, WrTrack, IncFormat).
struct VirtTrackRequest {
    uint8_t track;              // 0: a new track after the last one
    uint8_t blockMode;
    uint32_t length;
    uint32_t preGap;
};

class VirtDev : public DevBase {
public:
    // `path`: the image file (ANSI, or UTF-8 with its mark); `drive`: the
    // image recorder's drive descriptor, copied.
    VirtDev(void* task, const char* path, const DriveDescriptor* drive);
    ~VirtDev() override;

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

    // Creates a new image of the medium (block size and capacity 0xFFFFFFFF:
    // the medium's defaults); the file must not exist or be empty. True on success.
    bool MakeFile(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity, DevStatus* status);
    // Brings the object up to date with the file.
    bool Refresh(void* task, DevStatus* status);

    // ---- what tests and the copy access read ------------------------------------
    const char* Path() const { return path_; }
    const VirtTrack& TrackRecord(uint32_t number) const { return disc_.tracks[number < kImageTrackNumbers ? number : 0]; }
    const DriveConfig& Emulated() const { return disc_.conf; }
    const DevTrackTable& Toc() const { return disc_.toc; }
    uint32_t NominalCapacity() const { return disc_.capacity; }
    uint32_t FormatVersion() const { return disc_.version; }
    uint32_t TocBlockSize() const { return image_.TocBlockSize(); }
    uint32_t NextWritable() const { return layout_.NextWritable(); }
    bool IsUnbuffered() const { return image_.Unbuffered(); }
    const ImageCdExt* CdExt() const { return disc_.cdExt; }
    const SessionBlock& NextSession() const { return next_; }
    bool SessionValid() const { return sessionValid_; }
    // Reads a byte range of a track's data as stored (no block checks).
    DevStatus ReadTrackBytes(uint32_t track, uint64_t offset, void* buffer, uint32_t count);
    // Tests only: unbuffered access on or off (as a path on a local disk gives).
    void SetUnbufferedForTesting(bool unbuffered) { image_.SetUnbuffered(unbuffered); }

    // The image's file access: 64-bit offsets, status word results. Under
    // unbuffered access offsets and counts are whole 512-byte sectors.
    DevStatus ReadFile(uint64_t offset, void* buffer, uint32_t count, bool quiet) {
        return image_.Read(offset, buffer, count, quiet);
    }
    DevStatus WriteFile(uint64_t offset, const void* buffer, uint32_t count, bool commit) {
        return image_.Write(offset, buffer, count, commit);
    }

private:
    friend class VirtDevLock;
    friend class VirtCopyAccess;
    friend class VirtIncWriter;

    // ---- object state (virt_dev.cpp) ------------------------------------------------
    DevStatus LockObject();
    void UnlockObject();
    void ResetImage();
    void ClearDiscInformation();
    void BuildEmulatedConfig();
    void InitBlankMedium(DriveMediumType medium, uint32_t blockSize, uint32_t capacity);
    void MakeIdentity();
    void PointRecords();
    // Marks the table changed: everything is written at the next WriteTocToFile.
    void MarkChanged(bool cdExt = false) { image_.MarkChanged(cdExt); }
    // After a failed erase, format or finalise: what the file holds stands
    // again, so that a refused change is never written later.
    void RevertToFile(void* task);
    bool Fail(DevStatus* status, DevStatus value, uint32_t operation);
    void ReportFailure(DevStatus status, uint32_t operation);
    bool ReadBody(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status);
    DevStatus ReadBlocks(uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done);
    // The error-rate requests: the stretch sent, then its blocks that cannot be read.
    bool SetErrorScan(const void* buffer, uint32_t length, DevStatus* status);
    DevStatus CountUnreadable(uint32_t start, uint32_t length, uint32_t* unreadable);
    bool WritingUnderWay() const;
    bool Appendable() const { return disc_.appendable; }
    bool Erasable() const { return disc_.Erasable(); }
    bool ClosedDisc() const { return disc_.Closed(); }
    uint8_t LastTrack() const { return disc_.conf.lastTrack; }
    uint8_t LastSession() const { return disc_.conf.lastSession; }
    uint32_t TrackEnd(uint32_t number) const { return disc_.TrackEnd(number); }
    DevStatus CheckSessionBlock(SessionBlock* block) const;
    void SetLeadLengths(SessionBlock* block) const;
    void LimitDiscAtOnce(SessionBlock* block) const;
    DevStatus CheckSessionHeader(SessionBlock* block) const;
    DevStatus CheckSessionTrack(SessionBlock* block, uint32_t index, bool* restart) const;

    // ---- the table of contents (virt_dev.cpp) -----------------------------------------
    // Writes the table when it changed (the write buffer first, so that the
    // table never claims blocks not yet in the file).
    DevStatus WriteTocToFile(void* task);
    // Reads the table when another writer changed it.
    DevStatus ReadTocFromFile(void* task);
    void TakeToc(const ImageToc& toc);
    DevStatus EnsureCdExt(const char* function);

    // ---- layouts (the disc's through layout_) ------------------------------------------
    // The disc layout after a change of the table, with the content and the
    // incremental record of an open track.
    void LayoutDisc();
    void ComputeDataOffsets() { layout_.ComputeDataOffsets(); }
    DevStatus LayoutSession(SessionBlock* block, bool* discAtOnceDropped) const {
        return layout_.LayoutSession(block, discAtOnceDropped);
    }
    static DevStatus ReadBlocksFor(void* context, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done);
    // The next session's block: formed for one track (`request`), or the default.
    DevStatus ResetNextSession(const VirtTrackRequest* request);

    // ---- writing (virt_write.cpp) -----------------------------------------------------
    DevStatus StartSequentialSession();
    DevStatus BeginSessionTrack();
    DevStatus WrBegin(uint8_t track, uint32_t address);
    DevStatus EnterNewTrack(uint8_t track, uint32_t address);
    DevStatus ResumeTrack(uint8_t track, uint32_t address);
    DevStatus WrDataBody(const void* data, uint64_t count, uint64_t* written);
    DevStatus WrFlushFileBuf();
    DevStatus PutBlocks(const uint8_t* data, uint32_t blocks);
    DevStatus PutDirect(const uint8_t** data, uint32_t* left);
    DevStatus PutBuffered(const uint8_t* data, uint32_t left);
    DevStatus EndTrack(bool keepSession);
    // Breaks off the writing under way: the tracks it added leave the table
    // and their data the file, so that the image takes that session anew.
    DevStatus AbandonWriting();
    void DropTracksAfter(uint8_t keep);
    // A track whose data failed: one the writing added goes with its session,
    // an older one keeps the blocks that reached the image.
    DevStatus BreakOffTrack();
    DevStatus EndSessionTrack();
    DevStatus CloseSession(uint8_t closing);
    DevStatus SeekForward(uint64_t target);
    DevStatus FinaliseBody(uint8_t type, uint8_t secondType, const char* text);
    DevStatus EraseBody(void* task, uint32_t type, uint32_t parameter);
    // Cuts the file behind the table and extends it again: every track reads as zeros.
    DevStatus DropTrackData();
    DevStatus MakeFileBody(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity,
                           ImageOrigin* origin);
    void CallBack(uint32_t event, uint32_t address, const void* data);

    // ---- fields ---------------------------------------------------------------------
    char path_[kImagePathSize] = {};
    DriveDescriptor ownDescriptor_ = {};
    ImageFile image_{path_};              // the image file
    VirtDisc disc_;                       // the emulated disc
    VirtLayout layout_{disc_};
    uint32_t confCache_[4] = {};
    CsCritSec lock_;
    bool lockMade_ = false;
    DevSpeedList speeds_ = {};
    // The write buffer.
    uint8_t* writeBuffer_ = nullptr;      // 256 KiB, page-aligned
    uint32_t bufferCapacity_ = 0;         // blocks
    uint32_t bufferBlocks_ = 0;
    uint32_t bufferFirst_ = 0;            // track-relative block of the first buffered block
    uint32_t bufferBlockSize_ = 0;
    uint8_t bufferTrack_ = kNoTrackIndex;
    SessionBlock next_;                   // the next session's block
    bool sessionSet_ = false;             // next_ was set by SetSession
    // Session state.
    bool sessionValid_ = false;
    uint8_t sessionTrack_ = kNoTrackIndex;     // index into next_.tracks of the track being written
    bool sequentialSession_ = false;
    bool trackBegun_ = false;
    uint64_t writtenBytes_ = 0;
    uint64_t totalBytes_ = 0;
    // The track being written.
    uint8_t writeTrack_ = kNoTrackIndex;
    uint32_t writeBlock_ = 0;             // track-relative block of the next write
    uint32_t writeBlockSize_ = 0;
    uint8_t partial_[kVirtPartialSize] = {};
    uint32_t partialFill_ = 0;
    // Incremental writing.
    VirtIncWriter inc_{*this};            // the incremental writer
    // The last track before the writing under way began (kNoTrackIndex: none under way).
    uint8_t rollbackAfter_ = kNoTrackIndex;
    VirtCopyAccess copyService_{this};
    // The stretch of the error-rate request sent last.
    uint32_t errorScanStart_ = 0;
    uint32_t errorScanLength_ = 0;
    bool errorScanSet_ = false;
};

// Holds a VirtDev's lock for a scope.
class VirtDevLock {
public:
    explicit VirtDevLock(VirtDev* dev) : dev_(dev), status_(dev->LockObject()) {}
    ~VirtDevLock() {
        if (status_ == 0)
            dev_->UnlockObject();
    }
    VirtDevLock(const VirtDevLock&) = delete;
    VirtDevLock& operator=(const VirtDevLock&) = delete;
    DevStatus status() const { return status_; }

private:
    VirtDev* dev_;
    DevStatus status_;
};
