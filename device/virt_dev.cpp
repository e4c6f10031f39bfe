// The image recorder's object: construction, its lock, the refresh from the
// image, the emulated configuration, reading, disc-structure requests, session
// parameters and the slots that do little more than check the state.
#include "device/virt_dev.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/checksum.h"
#include "base/report.h"
#include "platform/drivelib.h"
#include "platform/msglib.h"

namespace {

constexpr uint32_t kOpClose = 1342;
constexpr uint32_t kOpLock = 1341;
constexpr uint32_t kOpUnlock = 1340;
constexpr uint32_t kOpRead = 1364;
constexpr uint32_t kOpDefects = 1382;
constexpr uint32_t kOpSetSession = 1361;
constexpr uint32_t kOpGetSession = 1360;
constexpr uint32_t kOpLeadIn = 1376;
constexpr uint32_t kNoOperation = 0;

constexpr uint8_t kFillByte = 0xA5;

// Long reads of a track are taken as a stream, and the system is told so (it
// then reads further ahead) whenever one enters a new window of the image file:
// rarely, and again after the file was opened anew.
constexpr uint32_t kStreamingRead = 0x10000;
constexpr uint64_t kAdviceWindow = 0x400000;
// Memory an unbuffered transfer may go to directly (any sector size up to a page).
constexpr uintptr_t kDirectAlignment = 0x1000;
// The most an unbuffered transfer takes into the caller's memory at once.
constexpr uint32_t kDirectPiece = 0x4000000;

// The track a read of the sector takes its data from: the last whose data
// begin at or before it (0: none).
uint32_t DataTrackOf(const VirtTrack* tracks, const DevTrackTable& toc, uint32_t first, uint32_t last, uint64_t at) {
    uint32_t number = 0;
    for (uint32_t n = first; n != 0 && n <= last && n < kImageTrackNumbers; ++n) {
        const VirtTrack& record = tracks[n];
        const uint32_t start = toc.entries[n].start;
        const uint32_t dataStart =
            (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && start >= record.preGap ? start - record.preGap : start;
        if (dataStart <= at)
            number = n;
    }
    return number;
}

void AdviseStreaming(DosFile* file, uint64_t at, uint32_t count) {
    if (file == nullptr || count < kStreamingRead)
        return;
    if (at % kAdviceWindow == 0 || at / kAdviceWindow != (at + count - 1) / kAdviceWindow)
        DosAdviseSequential(file);
}

// Nominal rate in kB/s of a medium code.
uint32_t NominalRate(DriveMediumType medium) {
    if (medium <= 2)
        return 9172;
    if ((medium >= 10 && medium <= 15) || (medium >= 17 && medium <= 19))
        return 21600;
    switch (medium) {
    case 20: case 21: return 4050;
    case 32: case 33: return 4718;
    case 34: case 35: return 4183;
    case 36: case 37: return 6144;
    case 40: case 41: case 42: case 43: return 8990;
    default: return 614;
    }
}

void Put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void PutLe32(uint8_t* p, uint32_t value) {
    memcpy(p, &value, sizeof value);
}

// The formatted capacity of an unformatted one (the spare areas taken off), and
// the other way round; values of no pair stay as they are.
struct CapacityPair {
    uint32_t unformatted;
    uint32_t formatted;
};
constexpr CapacityPair kCapacityPairs[] = {
    {12219392, 11826176}, {3804288, 3673216}, {7608576, 7346432}, {24438784, 23652352}};

}  // namespace

uint32_t FormattedCapacity(uint32_t capacity) {
    for (const CapacityPair& pair : kCapacityPairs) {
        if (pair.unformatted == capacity)
            return pair.formatted;
    }
    return capacity;
}

uint32_t UnformattedCapacity(uint32_t capacity) {
    for (const CapacityPair& pair : kCapacityPairs) {
        if (pair.formatted == capacity)
            return pair.unformatted;
    }
    return capacity;
}

BlockModeInfo BlockModeOf(uint32_t mode) {
    switch (mode) {
    case 1: return {2048, 1, 0x1};
    case 2: return {2048, 2, 0x22};
    case 34: return {2048, 1, 0x4000000};
    case 3: return {2332, 2, 0x24};
    case 4: return {2336, 1, 0x9};
    case 5: return {2336, 2, 0x30};
    case 6: return {2336, 2, 0x20};
    case 9: return {2336, 2, 0x100};
    case 7: return {2352, 1, 0x40};
    case 8: return {2352, 2, 0x80};
    case 10: return {2352, 2, 0x200};
    case 11: return {2448, 1, 0x1040};
    case 12: return {2448, 2, 0x2040};
    case 13: return {2448, 2, 0x4040};
    case 16: return {2352, 0, 0x10000};
    case 17: return {2352, 0, 0x20000};
    case 18: return {2352, 0, 0x40000};
    case 19: return {2352, 0, 0x80000};
    case 20: return {2448, 0, 0x110000};
    case 21: return {2448, 0, 0x220000};
    case 22: return {2448, 0, 0x440000};
    case 23: return {2448, 0, 0x880000};
    case 32: return {512, 1, 0x1000000};
    case 33: return {1024, 1, 0x2000000};
    case 35: return {4096, 1, 0x8000000};
    case 36: return {8192, 1, 0x10000000};
    default: return {0, kModeClassNone, 0};
    }
}

uint8_t TrackControlOf(uint32_t modeWord) {
    const uint32_t mode = modeWord & TRACK_MODE_MASK;
    static const uint8_t kAudio[4] = {0, 1, 8, 9};
    uint8_t control = mode >= 16 && mode <= 19 ? kAudio[mode - 16] : 4;
    if ((modeWord & TRACK_COPY_PROHIBITED) == 0)
        control |= 2;
    if ((modeWord & TRACK_RESERVED_OPEN) != 0)
        control |= 1;
    return control;
}

// ---- construction ---------------------------------------------------------------------

VirtDev::VirtDev(void* task, const char* path, const DriveDescriptor* drive) {
    (void)task;
    deviceKind = DEV_KIND_IMAGE;
    next_.SetDefaults();
    const size_t length = path != nullptr ? strnlen(path, sizeof path_) : sizeof path_;
    if (drive == nullptr || length >= sizeof path_) {
        deviceKind = DEV_KIND_NONE;
        descriptor = nullptr;
        return;
    }
    memcpy(path_, path, length);
    ownDescriptor_ = *drive;
    unbuffered_ = IsLocalDiskPath(path_);
    if (CsCritSecInit(&lock_) != CS_OK) {
        ReportInternalError("Unable to create sync. object in VirtDev::VirtDev()");
        deviceKind = DEV_KIND_NONE;
        return;
    }
    lockMade_ = true;
    ioBuffer_ = static_cast<uint8_t*>(AllocDioBuffer(kVirtBufferSize));
    writeBuffer_ = static_cast<uint8_t*>(AllocDioBuffer(kVirtBufferSize));
    if (ioBuffer_ == nullptr || writeBuffer_ == nullptr) {
        QN_OUT_OF_MEMORY();
        deviceKind = DEV_KIND_NONE;
        return;
    }
    descriptor = &ownDescriptor_;
    copyAccess = &copyService_;
    ResetImage();
}

VirtDev::~VirtDev() {
    if (lockMade_) {
        CsCritSecEnter(&lock_);
        if (descriptor != nullptr)
            Close(nullptr, nullptr);
        CsCritSecLeave(&lock_);
    }
    FreeDioBuffer(ioBuffer_);
    FreeDioBuffer(writeBuffer_);
    ObjectFree(cdExt_);
    cdExt_ = nullptr;
    if (lockMade_)
        CsCritSecDelete(&lock_);
    if (copyOpen != 0)
        CopyClose(nullptr);
    copyAccess = nullptr;
    Reset();
}

DevStatus VirtDev::LockObject() {
    if (descriptor == nullptr)
        return DEV_NO_DEVICE;
    if (CsCritSecEnter(&lock_) != CS_OK) {
        ReportInternalError("Sync. object not operable in VirtDev::LockObject()");
        return DEV_INTERNAL;
    }
    return DEV_OK;
}

void VirtDev::UnlockObject() {
    if (CsCritSecLeave(&lock_) != CS_OK)
        ReportInternalError("Sync. object not operable in VirtDev::UnlockObject()");
}

// ---- the image state -------------------------------------------------------------------

void VirtDev::ResetImage() {
    if (file_ != nullptr)
        CloseImage();
    writable_ = false;
    version_ = 1;
    tocBlockSize_ = 0xFFFFFFFFu;
    creationTime_ = 0;
    neverLocked_ = false;
    dirty_ = false;
    Reset();
    memset(driveAddress, 0, sizeof driveAddress);
    addressKnown = 0;
    ClearDiscInformation();
    conf_.mediumType = MEDIUM_NONE;
    textDirty_ = true;
    copyDirty_[0] = copyDirty_[1] = true;
    cdExtDirty_ = true;
    copyKnownGood_[0] = copyKnownGood_[1] = false;
    memset(&next_, 0, sizeof next_);
    sessionValid_ = false;
    sessionTrack_ = kNoTrackIndex;
    sequentialSession_ = false;
    trackBegun_ = false;
    writtenBytes_ = totalBytes_ = 0;
    writeTrack_ = kNoTrackIndex;
    writeBlock_ = 0;
    writeBlockSize_ = 0;
    partialFill_ = 0;
    bufferBlocks_ = 0;
    bufferFirst_ = 0;
    bufferBlockSize_ = 0;
    memset(&incParams_, 0, sizeof incParams_);
    memset(static_cast<void*>(&incCallback_), 0, sizeof incCallback_);
    incCallback_.length = sizeof incCallback_;
    appendOnly_ = false;
    packetAdopted_ = false;
    writeParams_ = 0;
    incTrack_ = kNoTrackIndex;
    incFromSetSession_ = false;
    if (cdExt_ != nullptr)
        memset(cdExt_, 0, sizeof *cdExt_);
    BuildEmulatedConfig();
}

void VirtDev::ClearDiscInformation() {
    const DriveMediumType medium = conf_.mediumType;
    memset(&conf_, 0, sizeof conf_);
    conf_.mediumType = medium;
    memset(&toc_, 0, sizeof toc_);
    memset(tracks_, 0, sizeof tracks_);
    capacity_ = 0;
    appendable_ = false;
    nextWritable_ = kNoAddress;
    areaEnd_ = 0;
    if (cdExt_ != nullptr)
        memset(cdExt_, 0, sizeof *cdExt_);
}

void VirtDev::BuildEmulatedConfig() {
    const DriveMediumType medium = conf_.mediumType;
    const uint8_t driveClass = ownDescriptor_.driveClass;
    conf_.byte51 = 100;
    conf_.byte52 = 100;
    conf_.byte53 = driveClass == 202 || driveClass == 203 ? 7 : 5;
    conf_.word56 = 0;
    conf_.word100 = 0x2000000;
    conf_.word124 = 0x2000000;
    conf_.word88 = 0x10000;
    conf_.word108 = 32768;
    conf_.ioBufferSize = kVirtBufferSize;
    conf_.driveClass = driveClass;
    memcpy(&conf_.identityWord, driveAddress, sizeof conf_.identityWord);

    const uint32_t rate = NominalRate(medium);
    const uint32_t unit = IsCdMedium(medium) ? 2352 : 2048;
    uint32_t blocks = static_cast<uint32_t>((uint64_t{rate} * 1000 + 999) / unit);
    blocks = (blocks + 74) / 75 * 75;
    conf_.topSpeed = blocks;

    uint32_t features = 0;
    uint32_t capabilities = 0;
    uint32_t trackModes = 0;
    uint32_t daoModes = 0;
    switch (medium) {
    case 1:
    case 2:
        features = medium == 1 ? 0x21013 : 0x61013;
        capabilities = 53153;
        if (version_ == 2) {
            capabilities = 57249;
            features |= 64;
        }
        trackModes = daoModes = 983347;
        break;
    case 11: case 14: case 17: case 18: case 19:
        features = 0x21000;
        capabilities = medium == 11 || medium == 18 ? 129 : 1;
        trackModes = 0x4000000;
        daoModes = medium == 11 || medium == 18 ? 0x4000000 : 0;
        break;
    case 12:
        features = 0x61000;
        capabilities = 129;
        trackModes = daoModes = 0x4000000;
        break;
    case 13: case 15: case 20: case 43:
        features = 0x40000;
        capabilities = 1;
        trackModes = 0x4000000;
        break;
    case 41:
        features = 0x20000;
        capabilities = 1;
        trackModes = 0x4000000;
        break;
    case 21: case 42:
        features = 0x60000;
        capabilities = 1;
        trackModes = 0x4000000;
        break;
    case 30: case 31:
        features = medium == 30 ? 0x60000 : 0x40000;
        capabilities = 1;
        trackModes = 0x1F000000;
        break;
    case 32: case 33:
        features = medium == 32 ? 0x60000 : 0x40000;
        capabilities = 1;
        trackModes = 0x5000000;
        break;
    case 34: case 35: case 36: case 37:
        features = medium == 34 || medium == 36 ? 0x60000 : 0x40000;
        capabilities = 1;
        trackModes = 0x10000000;
        break;
    default:
        break;
    }
    if ((ownDescriptor_.writeMask & kErasableMediumBits) != 0 && features != 0)
        features |= 0x10000;
    conf_.features = features;
    conf_.capabilities = capabilities;
    conf_.trackModes = trackModes;
    conf_.discAtOnceModes = daoModes;
    if (MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37, 41, 42, 43}))
        conf_.mediumBits |= MEDIUM_BIT_SPARE_AREAS;

    if (IsCdMedium(medium)) {
        runIn_ = 5;
        runOut_ = 2;
        linkGap_ = 7;
    } else if (MediumIn(medium, {11, 12, 18, 19})) {
        runIn_ = 0;
        runOut_ = 16;
        linkGap_ = 16;
    } else {
        runIn_ = runOut_ = linkGap_ = 0;
    }
    if ((features & 0x10000) != 0 && MediumIn(medium, {2, 12, 13, 15, 20, 31, 33, 35, 37, 43}))
        conf_.mediumBits |= MEDIUM_BIT_ERASABLE;

    memset(&speeds_, 0, sizeof speeds_);
    speeds_.current = 0;
    speeds_.count = 1;
    speeds_.entries[0].speed = rate;
}

void VirtDev::MakeIdentity() {
    // The creation time, random bytes and the path: two images never share an
    // identity, whatever memory the objects that made them lived in.
    uint8_t seed[8 + 16 + sizeof path_] = {};
    memcpy(seed, &creationTime_, 8);
    ImageRandomBytes(seed + 8, 16);
    memcpy(seed + 24, path_, sizeof path_);
    Md5Buffer(seed, sizeof seed, driveAddress);
    addressKnown = 1;
    memcpy(&conf_.identityWord, driveAddress, sizeof conf_.identityWord);
}

void VirtDev::InitBlankMedium(DriveMediumType medium, uint32_t blockSize, uint32_t capacity) {
    conf_.mediumType = medium;
    ClearDiscInformation();
    creationTime_ = CsGetSystemTimeAsFileTime();
    MakeIdentity();
    conf_.blockSize = static_cast<uint16_t>(blockSize);
    BuildEmulatedConfig();
    capacity_ = capacity;
    conf_.firstSession = 1;
    conf_.lastSession = 1;
    const MediumInfo* info = FindMediumInfo(medium);
    if (info == nullptr || info->kind != MediumKind::RandomAccess) {
        appendable_ = true;
    } else {
        conf_.firstTrack = 1;
        conf_.lastTrack = 1;
        DevTrackEntry& entry = toc_.entries[1];
        entry.session = 1;
        entry.track = 1;
        entry.state = TRACK_PACKET_FORMATTED;
        entry.control = 7;
        entry.start = 0;
        entry.blockMode = blockSize == 512 ? 32 : blockSize == 1024 ? 33 : blockSize == 4096 ? 35
                          : blockSize == 8192 ? 36 : 34;
        VirtTrack& track = tracks_[1];
        track.length = medium == 15 ? (capacity >= 608 ? capacity - 608 : 0) : capacity;
        track.packetSize = medium == 15 || medium == 21 ? 16 : medium == 32 ? 0x10000 / blockSize
                           : medium == 42 ? 32 : 1;
        if (MediumIn(medium, {13, 15, 20, 33, 43}))
            track.writtenEnd = kWrittenComplete;
        else if (MediumIn(medium, {31, 35, 37}))
            track.writtenEnd = capacity;
        else
            track.writtenEnd = 0;
    }
    LayoutDisc();
    ResetNextSession(nullptr);
}

void VirtDev::PointRecords() {
    config = &conf_;
    confCache = reinterpret_cast<DriveConfCache*>(confCache_);
    trackTable = &toc_;
    speedList = &speeds_;
}

void VirtDev::MarkChanged(bool cdExt) {
    dirty_ = true;
    textDirty_ = true;
    copyDirty_[0] = copyDirty_[1] = true;
    if (cdExt)
        cdExtDirty_ = true;
}

void VirtDev::RevertToFile(void* task) {
    if (!dirty_ || file_ == nullptr)
        return;
    dirty_ = false;
    copyKnownGood_[0] = copyKnownGood_[1] = false;
    if (ReadTocFromFile(task) != 0) {
        ResetImage();
        return;
    }
    PointRecords();
}

bool VirtDev::WritingUnderWay() const {
    return sequentialSession_ || incTrackOpen != 0;
}

uint32_t VirtDev::TrackEnd(uint32_t number) const {
    if (number == 0 || number >= kImageTrackNumbers)
        return 0;
    return toc_.entries[number].start + toc_.entries[number].length;
}

bool VirtDev::Refresh(void* task, DevStatus* status) {
    if (descriptor == nullptr) {
        ResetImage();
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    if (file_ == nullptr) {
        const bool wasWritable = writable_;
        ResetImage();
        const DevStatus opened = OpenImage(wasWritable, false);
        if (opened != 0) {
            ResetImage();
            SetStatus(status, opened);
            return false;
        }
    }
    if (!dirty_) {
        const DevStatus read = ReadTocFromFile(task);
        if (read != 0) {
            ResetImage();
            SetStatus(status, read);
            return false;
        }
    }
    PointRecords();
    stale = 0;
    UpdateUnderrunFlags();
    SetStatus(status, 0);
    return true;
}

// ---- failure reports --------------------------------------------------------------------

void VirtDev::ReportFailure(DevStatus status, uint32_t operation) {
    if (operation == kNoOperation || status == 0 || IsImageFileStatus(status))
        return;
    char opText[64] = {};
    MsgLoad(operation, opText, sizeof opText);
    char errorText[256] = {};
    Drives().DrvGetErrorText(nullptr, ownDescriptor_.driveClass, status, errorText, sizeof errorText);
    MsgPrint(LEVEL_ERROR, MSG_IMAGE_DEVICE, 1, opText, errorText);
}

bool VirtDev::Fail(DevStatus* status, DevStatus value, uint32_t operation) {
    ReportFailure(value, operation);
    SetStatus(status, value);
    return false;
}

// ---- slots -------------------------------------------------------------------------------

DevBase* VirtDev::MakeCopyOfObject(void* task, DevStatus* status) {
    if (descriptor == nullptr) {
        SetStatus(status, DEV_NO_DEVICE);
        return nullptr;
    }
    auto* copy = new VirtDev(task, path_, &ownDescriptor_);
    if (copy == nullptr || copy->descriptor == nullptr) {
        delete copy;
        SetStatus(status, QN_DEVICE_OUT_OF_MEMORY());
        return nullptr;
    }
    copy->unbuffered_ = unbuffered_;
    copy->recOption1 = recOption1;
    copy->bufferUnderrunProtection = bufferUnderrunProtection;
    copy->recOption3 = recOption3;
    copy->recOption4 = recOption4;
    copy->SetFormatDisc(GetFormatDisc());
    copy->SetAddrOption(GetAddrOption());
    copy->bookType = bookType;
    SetStatus(status, 0);
    return copy;
}

bool VirtDev::Close(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    DevStatus failure = 0;
    if (incTrackOpen != 0) {
        failure = IncCloseBody();
    } else if (sequentialSession_ || writeTrack_ != kNoTrackIndex) {
        failure = EndTrack(false);
        sequentialSession_ = false;
    }
    if (dirty_ && writable_ && file_ != nullptr) {
        const DevStatus written = WriteTocToFile(task);
        if (failure == 0)
            failure = written;
    }
    if (file_ != nullptr) {
        const DevStatus closed = CloseImage();
        if (failure == 0)
            failure = closed;
    }
    ResetImage();
    if (failure != 0)
        return Fail(status, failure, kOpClose);
    SetStatus(status, 0);
    return true;
}

bool VirtDev::Open(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    return Refresh(task, status);
}

bool VirtDev::SelectVolume(void* task, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::SelectVolumeEx(void* task, uint32_t volume, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if ((volume & 0xFF) != 0) {
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    SetStatus(status, 0);
    return true;
}

bool VirtDev::GetIoParms(void* task, DevIoParms* parms, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (parms == nullptr || parms->length != sizeof *parms) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    parms->length = sizeof *parms;
    parms->word1 = 0;
    parms->word2 = 0;
    SetStatus(status, 0);
    return true;
}

bool VirtDev::SetIoParms(void* task, const DevIoParms* parms, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (parms == nullptr || parms->length != sizeof *parms) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    SetStatus(status, 0);
    return true;
}

bool VirtDev::ReadDefects(void* task, DevDefects* defects, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (WritingUnderWay())
        return Fail(status, DEV_BUSY, kOpDefects);
    if (defects == nullptr || !MediumIn(conf_.mediumType, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37, 41, 42, 43}))
        return Fail(status, DEV_NOT_SUPPORTED, kOpDefects);
    memset(defects, 0, sizeof *defects);
    defects->length = sizeof *defects;
    SetStatus(status, 0);
    return true;
}

bool VirtDev::GetCapacity(void* task, uint32_t* capacity, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        if (capacity != nullptr)
            *capacity = kNoAddress;
        return Fail(status, lock.status(), kNoOperation);
    }
    if (!Refresh(task, status)) {
        if (capacity != nullptr)
            *capacity = kNoAddress;
        return false;
    }
    if (capacity != nullptr)
        *capacity = capacity_;
    SetStatus(status, 0);
    return true;
}

bool VirtDev::Selftest(void* task, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::SetSpeed(void* task, uint32_t speed, uint8_t flag, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::SetSpeedEx(void* task, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::LockForRecording(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (lockedForRecording == 0) {
        if (ClosedDisc())
            return Fail(status, DEV_NOT_LOCKED, kOpLock);
        DevStatus failure = CloseImage();
        if (failure == 0)
            failure = OpenImage(true, false);
        if (failure != 0) {
            ResetImage();
            return Fail(status, failure, kOpLock);
        }
        // Another writer may have changed the image before this one took it
        // (what this object has not written yet stays as it is).
        if (!dirty_) {
            copyKnownGood_[0] = copyKnownGood_[1] = false;
            failure = ReadTocFromFile(task);
        }
        if (failure == 0 && ClosedDisc())
            failure = DEV_NOT_LOCKED;
        if (failure != 0) {
            ResetImage();
            return Fail(status, failure, kOpLock);
        }
        PointRecords();
        lockedForRecording = 1;
        if (neverLocked_) {
            neverLocked_ = false;
            MarkChanged();
            failure = WriteTocToFile(task);
            if (failure != 0)
                return Fail(status, failure, kOpLock);
        }
    }
    SetStatus(status, 0);
    return true;
}

bool VirtDev::UnlockFromRecording(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (lockedForRecording == 0) {
        SetStatus(status, 0);
        return true;
    }
    DevStatus failure = 0;
    if (incTrackOpen != 0) {
        failure = IncCloseBody();
    } else if (sequentialSession_ || writeTrack_ != kNoTrackIndex) {
        failure = EndTrack(false);
        sequentialSession_ = false;
        sessionValid_ = false;
        ResetNextSession(nullptr);
    }
    if (dirty_) {
        const DevStatus written = WriteTocToFile(task);
        if (failure == 0)
            failure = written;
    }
    DevStatus reopened = CloseImage();
    if (reopened == 0)
        reopened = OpenImage(false, false);
    lockedForRecording = 0;
    sequentialWriting = 0;
    writable_ = false;
    if (reopened != 0 && failure == 0)
        failure = reopened;
    if (reopened != 0)
        ResetImage();
    if (failure != 0)
        return Fail(status, failure, kOpUnlock);
    SetStatus(status, 0);
    return true;
}

// ---- reading --------------------------------------------------------------------------------

namespace {

// Media on which addresses before the written data are simply outside the disc.
bool ReadsAsOutside(DriveMediumType medium) {
    return medium <= 2 || (medium >= 10 && medium <= 15) || (medium >= 17 && medium <= 19) || medium == 40 ||
           medium == 41;
}

bool ExpectedReadSense(DevStatus status) {
    const uint32_t key = (status >> 8) & 0xFF;
    const uint32_t code = status & 0xFF;
    return key == 8 || (key == 14 && code == 0x1D) || (key == 5 && code == 0x63);
}

}  // namespace

DevStatus VirtDev::ReadTrackBytes(uint32_t track, uint64_t offset, void* buffer, uint32_t count) {
    if (track == 0 || track >= kImageTrackNumbers || buffer == nullptr)
        return DEV_NOT_SUPPORTED;
    const VirtTrack& record = tracks_[track];
    if (offset > record.dataLength || count > record.dataLength - offset) {
        ReportInternalError("Illegal no. of bytes in VirtDev::ReadFromTrack()");
        return DEV_BAD_TRACK_MODE;
    }
    if (neverLocked_) {
        memset(buffer, 0, count);
        return DEV_OK;
    }
    uint64_t at = record.dataOffset + offset;
    AdviseStreaming(file_, at, count);
    if (!unbuffered_)
        return ReadFile(at, buffer, count, true);
    // Unbuffered transfers take whole sectors into aligned memory: the caller's
    // when it is so aligned, else the aligned buffer.
    auto* out = static_cast<uint8_t*>(buffer);
    if ((reinterpret_cast<uintptr_t>(out) & (kDirectAlignment - 1)) == 0 && (at & 511) == 0) {
        while (count >= 512) {
            const uint32_t piece = count < kDirectPiece ? count / 512 * 512 : kDirectPiece;
            const DevStatus read = ReadFile(at, out, piece, true);
            if (read != 0)
                return read;
            out += piece;
            at += piece;
            count -= piece;
        }
    }
    while (count > 0) {
        const uint32_t piece = count < kVirtBufferSize ? count : kVirtBufferSize;
        const uint32_t aligned = (piece + 511) / 512 * 512;
        const DevStatus read = ReadFile(at, ioBuffer_, aligned, true);
        if (read != 0 && !(read == DEV_ADDRESS_OUTSIDE && aligned != piece))
            return read;
        memcpy(out, ioBuffer_, piece);
        out += piece;
        at += piece;
        count -= piece;
    }
    return DEV_OK;
}

DevStatus VirtDev::ReadBlocks(uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done) {
    *done = 0;
    const DriveMediumType medium = conf_.mediumType;
    while (*done < count) {
        const uint32_t at = address + *done;
        const uint32_t number = DataTrackOf(tracks_, toc_, conf_.firstTrack, conf_.lastTrack, at);
        if (number == 0)
            return DEV_ADDRESS_OUTSIDE;
        const VirtTrack& record = tracks_[number];
        const DevTrackEntry& entry = toc_.entries[number];
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        if (mode.size == 0)
            return DEV_BAD_TRACK_MODE;
        const uint32_t dataStart = (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && entry.start >= record.preGap
                                       ? entry.start - record.preGap
                                       : entry.start;
        const uint32_t relative = at - dataStart;
        const uint64_t dataBlocks = record.dataLength / mode.size;
        if (entry.state == 0xFF && record.writtenEnd == 0)
            return DEV_ADDRESS_OUTSIDE;
        if (relative < record.firstWritten)
            return ReadsAsOutside(medium) ? DEV_ADDRESS_OUTSIDE : DEV_BLANK_AREA;
        const uint64_t written = record.writtenEnd == kWrittenComplete ? dataBlocks
                                 : record.writtenEnd < dataBlocks ? record.writtenEnd
                                                                  : dataBlocks;
        const DevStatus beyond = ReadsAsOutside(medium) ? DEV_READ_BEYOND : DEV_BLANK_AREA;
        if (relative >= written)
            return beyond;
        if (unbuffered_ && (mode.size & (mode.size - 1)) != 0)
            return DEV_BAD_TRACK_MODE;
        uint64_t blocks = count - *done;
        if (blocks > written - relative)
            blocks = written - relative;
        const uint64_t bytes = blocks * mode.size;
        uint8_t* target = buffer + uint64_t{*done} * mode.size;
        DevStatus read = bytes <= 0xFFFFFFFFu
                             ? ReadTrackBytes(number, uint64_t{relative} * mode.size, target, static_cast<uint32_t>(bytes))
                             : DEV_BAD_TRACK_MODE;
        if (read != 0) {
            // Count the good blocks one by one.
            for (uint64_t b = 0; b < blocks; ++b) {
                read = ReadTrackBytes(number, (uint64_t{relative} + b) * mode.size, target + b * mode.size, mode.size);
                if (read != 0)
                    return read;
                ++*done;
            }
            return read;
        }
        *done += static_cast<uint32_t>(blocks);
        if (*done < count && relative + blocks >= written)
            return beyond;
    }
    return DEV_OK;
}

bool VirtDev::ReadBody(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) {
    if (blocksRead != nullptr)
        *blocksRead = 0;
    if (!Refresh(task, status))
        return false;
    // The request is taken only in its own size: a longer length word would
    // copy beyond the record.
    if (request == nullptr || request->length != sizeof(DevReadRequest)) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    DevReadRequest copy;
    memcpy(static_cast<void*>(&copy), request, sizeof copy);
    if (WritingUnderWay()) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if ((copy.flags & DEV_READ_NO_TRANSFER) != 0) {
        SetStatus(status, 0);
        return true;
    }
    if (copy.buffer == nullptr && copy.count != 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    // What is not read holds the fill byte, as the drive's buffer would, in
    // blocks of the track the request begins in. When all of the request reads
    // from that track, only the blocks after the last one read are filled;
    // otherwise the whole request is filled first.
    uint32_t fillTrack = 0;
    uint32_t fillBlock = 0;
    for (uint32_t n = conf_.firstTrack; n != 0 && n <= conf_.lastTrack && n < kImageTrackNumbers; ++n) {
        if (toc_.entries[n].start <= copy.address && (n == conf_.lastTrack || toc_.entries[n + 1].start > copy.address)) {
            fillTrack = n;
            fillBlock = BlockModeOf(toc_.entries[n].blockMode).size;
            break;
        }
    }
    const uint64_t fillSize = uint64_t{fillBlock} * copy.count;
    const bool fill = fillSize > 0 && fillSize <= SIZE_MAX;
    const bool fillAfter =
        fill && DataTrackOf(tracks_, toc_, conf_.firstTrack, conf_.lastTrack, copy.address) == fillTrack &&
        DataTrackOf(tracks_, toc_, conf_.firstTrack, conf_.lastTrack, uint64_t{copy.address} + copy.count - 1) ==
            fillTrack;
    if (fill && !fillAfter)
        memset(copy.buffer, kFillByte, static_cast<size_t>(fillSize));
    uint32_t done = 0;
    const DevStatus result = ReadBlocks(copy.address, copy.count, static_cast<uint8_t*>(copy.buffer), &done);
    if (fillAfter && done < copy.count)
        memset(static_cast<uint8_t*>(copy.buffer) + size_t{done} * fillBlock, kFillByte,
               size_t{copy.count - done} * fillBlock);
    if (blocksRead != nullptr)
        *blocksRead = done;
    SetStatus(status, result);
    return result == 0;
}

bool VirtDev::Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool report) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    DevStatus result = 0;
    const bool ok = ReadBody(task, request, blocksRead, &result);
    if (!ok && !(status != nullptr && report && ExpectedReadSense(result)))
        ReportFailure(result, kOpRead);
    SetStatus(status, result);
    return ok;
}

bool VirtDev::ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    return ReadBody(task, request, blocksRead, status);
}

// ---- disc-structure requests ---------------------------------------------------------------

bool VirtDev::GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                      DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        SetStatus(status, lock.status());
        return false;
    }
    if (!Refresh(task, status))
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const DriveMediumType medium = conf_.mediumType;
    const bool hasTrack = conf_.lastTrack != 0;
    switch (code) {
    case DMDI_CATALOGUE:
        if (out == nullptr || length < 14)
            break;
        memset(out, 0, length);
        if (IsCdMedium(medium) && hasTrack)
            memcpy(out, conf_.catalogue, 13);
        SetStatus(status, 0);
        return true;
    case DMDI_ISRC:
        if (out == nullptr || length < 13 || !hasTrack || address < conf_.firstTrack || address > conf_.lastTrack)
            break;
        memset(out, 0, length);
        if (IsCdMedium(medium))
            memcpy(out, tracks_[address].isrc, 12);
        SetStatus(status, 0);
        return true;
    case DMDI_FORMAT_CAPACITIES: {
        if (out == nullptr || length < 12 || (length - 4) % 8 != 0)
            break;
        memset(out, 0, length);
        const uint32_t room = (length - 4) / 8;
        uint32_t count = 0;
        auto add = [&](uint32_t blocks, uint8_t type) {
            if (count >= room)
                return;
            uint8_t* d = out + 4 + 8 * count;
            Put32(d, blocks);
            d[4] = type;
            ++count;
        };
        const uint32_t end = conf_.endAddress;
        if (MediumIn(medium, {13, 16, 20, 21, 42, 43})) {
            add(end, 2);
            if (medium == 43) {
                add(FormattedCapacity(UnformattedCapacity(end)), 0xC0);
                add(UnformattedCapacity(end), 0xC4);
            }
        } else if (medium == 41) {
            const bool unformatted = !hasTrack && (conf_.mediumBits & MEDIUM_BIT_SPARE_AREAS) == 0;
            add(end, unformatted ? 1 : 2);
            if (unformatted)
                add(FormattedCapacity(end), 0xC8);
        }
        out[3] = static_cast<uint8_t>(8 * count);
        SetStatus(status, 0);
        return true;
    }
    case DMDI_LAYER_BOUNDARY: {
        if (out == nullptr || length != 16)
            break;
        memset(out, 0, 16);
        if ((medium >= 10 && medium <= 16) || medium == 19 || medium == 20 || medium == 21) {
            PutLe32(out, 1);
            PutLe32(out + 8, capacity_);
            PutLe32(out + 12, capacity_);
        } else if (medium == 17 || medium == 18) {
            const uint32_t half = static_cast<uint32_t>((uint64_t{capacity_} / 2 + (capacity_ & 1) + 15) / 16 * 16);
            PutLe32(out, 2);
            PutLe32(out + 4, 1);
            PutLe32(out + 12, half);
            PutLe32(out + 8, medium == 17 && !hasTrack && half > 0x40000 ? 0x40000 : half);
        } else {
            SetStatus(status, DEV_NO_DEVICE);
            return false;
        }
        SetStatus(status, 0);
        return true;
    }
    default:
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    SetStatus(status, DEV_NOT_SUPPORTED);
    return false;
}

bool VirtDev::SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                      DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (code != DMDI_LAYER_BOUNDARY || conf_.mediumType != 17 || conf_.lastTrack != 0) {
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    if (buffer == nullptr || length != 16) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (!writable_ || lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    uint32_t boundary = 0;
    memcpy(&boundary, static_cast<const uint8_t*>(buffer) + 12, sizeof boundary);
    uint64_t capacity = uint64_t{boundary} * 2;
    if (capacity < 0x40000)
        capacity = 0x40000;
    if (capacity > capacity_)
        capacity = capacity_;
    InitBlankMedium(17, conf_.blockSize, static_cast<uint32_t>(capacity));
    MarkChanged();
    const DevStatus written = WriteTocToFile(task);
    SetStatus(status, written);
    return written == 0;
}

// ---- sessions ------------------------------------------------------------------------------

DevStatus VirtDev::SetSession(void* task, SessionBlock* block) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return lock.status();
    DevStatus result = 0;
    if (!Refresh(task, &result))
        return result;
    if (block == nullptr) {
        ReportFailure(DEV_NOT_SUPPORTED, kOpSetSession);
        return DEV_NOT_SUPPORTED;
    }
    // Checked and laid out aside: a refused block leaves the kept one as it was.
    auto* work = static_cast<SessionBlock*>(ObjectAlloc(sizeof(SessionBlock)));
    if (work == nullptr)
        return QN_DEVICE_OUT_OF_MEMORY();
    *work = *block;
    result = CheckSessionBlock(work);
    if (result == 0) {
        next_ = *work;
        sessionValid_ = true;
        sessionSet_ = true;
        sessionTrack_ = kNoTrackIndex;
    }
    ObjectFree(work);
    ReportFailure(result, kOpSetSession);
    return result;
}

DevStatus VirtDev::GetSession(void* task, SessionBlock* block) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return lock.status();
    DevStatus result = 0;
    if (!Refresh(task, &result))
        return result;
    if (block == nullptr)
        result = DEV_NOT_SUPPORTED;
    else if (!Appendable())
        result = DEV_NOT_LOCKED;
    else
        *block = next_;
    ReportFailure(result, kOpGetSession);
    return result;
}

namespace {

bool IsDigits(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

bool IsIsrc(const char* isrc) {
    for (int i = 0; i < 5; ++i) {
        const char c = isrc[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return IsDigits(isrc + 5, 7);
}

}  // namespace

DevStatus VirtDev::CheckSessionBlock(SessionBlock* block) const {
    const DriveMediumType medium = conf_.mediumType;
    if (WritingUnderWay())
        return DEV_BUSY;
    if (!Appendable())
        return DEV_NOT_LOCKED;
    const uint8_t last = conf_.lastTrack;
    if (last != 0 && toc_.entries[last].state == TRACK_INVISIBLE)
        return DEV_NOT_SUPPORTED;
    if (!MediumIn(medium, {0, 1, 2, 10, 11, 12, 14, 17, 18, 19, 40, 41}))
        return DEV_NOT_SUPPORTED;
    const bool cd = IsCdMedium(medium);
    const bool firstSession = conf_.lastSession <= 1;
    if (cd) {
        block->leadIn = 4500;
        block->leadOut = firstSession ? 6750 : 2250;
    } else if (MediumIn(medium, {10, 11, 12, 18, 19})) {
        block->leadIn = 53344;
        block->leadOut = 0;
    } else if (medium == 14 || medium == 17) {
        block->leadIn = 53120;
        block->leadOut = 0;
    } else {
        block->leadIn = 0;
        block->leadOut = 0;
    }
    const uint32_t caps = conf_.capabilities;
    const bool hasTrack = last != 0;
    const bool lastSessionEmpty = !hasTrack || toc_.entries[last].session < conf_.lastSession;
    if (medium == 40 || medium == 41)
        block->discAtOnce = 0;
    if (MediumIn(medium, {10, 11, 12, 14, 17, 18, 19}) && (hasTrack || block->trackCount != 1))
        block->discAtOnce = 0;
    if (block->closing == SESSION_LEAVE_OPEN || block->trackCount == 0 || (caps & 0x80) == 0 ||
        (block->closing == SESSION_CLOSE_SESSION && (caps & 0x4000) == 0) ||
        (hasTrack && !(lastSessionEmpty && (caps & 0x4000) != 0)))
        block->discAtOnce = 0;
    if (cd) {
        if (block->format > 4 && block->format != kSessionFormatAuto)
            return DEV_NOT_SUPPORTED;
    } else {
        if (block->format != 1 && block->format != kSessionFormatAuto)
            return DEV_NOT_SUPPORTED;
        if (block->format == kSessionFormatAuto)
            block->format = 1;
    }
    if (block->closing >= 4)
        return DEV_NOT_SUPPORTED;
    if (block->firstTrack == 0)
        block->firstTrack = static_cast<uint8_t>(last + 1);
    if (uint32_t{block->firstTrack} + block->trackCount >= 101)
        return DEV_DOES_NOT_FIT;
    if (block->trackCount == 0 || block->trackCount > kSessionMaxTracks)
        return DEV_NOT_SUPPORTED;
    const bool continuation = hasTrack && block->firstTrack >= conf_.firstTrack && block->firstTrack <= last;
    if (continuation) {
        block->discAtOnce = 0;
        if (block->trackCount != 1)
            return DEV_NOT_SUPPORTED;
    } else if (hasTrack && block->firstTrack != last + 1) {
        return DEV_NOT_SUPPORTED;
    }
    if (block->catalogue[0] != 0 && !(IsDigits(block->catalogue, 13) && block->catalogue[13] == 0))
        return DEV_NOT_SUPPORTED;

    for (;;) {
        bool restart = false;
        for (uint32_t i = 0; i < block->trackCount; ++i) {
            SessionTrack& track = block->tracks[i];
            uint32_t word = track.modeWord & ~uint32_t{0x1C0000};
            if ((caps & 0x400) == 0)
                word = cd ? word | TRACK_COPY_PROHIBITED : word & ~uint32_t{TRACK_COPY_PROHIBITED};
            if ((caps & 0x800) == 0)
                word &= ~uint32_t{TRACK_BIT17};
            if (medium != 41)
                word &= ~uint32_t{TRACK_BIT27};
            const uint32_t mode = word & TRACK_MODE_MASK;
            const BlockModeInfo info = BlockModeOf(mode);
            const uint32_t mask = block->discAtOnce != 0 ? conf_.discAtOnceModes : conf_.trackModes;
            if (info.maskBit == 0 || (mask & info.maskBit) != info.maskBit) {
                if (block->discAtOnce != 0 && (conf_.trackModes & info.maskBit) == info.maskBit && info.maskBit != 0) {
                    block->discAtOnce = 0;
                    restart = true;
                    break;
                }
                return DEV_NOT_SUPPORTED;
            }
            const bool dataMode = mode == 1 || mode == 4 || (mode >= 32 && mode <= 36);
            if (dataMode && !cd && block->discAtOnce == 0)
                word |= TRACK_RESERVED_OPEN;
            if ((word & TRACK_PACKETS) != 0) {
                if ((conf_.features & 0x60000) == 0)
                    return DEV_NOT_SUPPORTED;
                if (block->discAtOnce != 0) {
                    block->discAtOnce = 0;
                    restart = true;
                    break;
                }
            }
            if ((word & (TRACK_RESERVED_OPEN | TRACK_PACKETS)) != 0 && !dataMode)
                return DEV_NOT_SUPPORTED;
            uint32_t indexCount = (word >> TRACK_INDEX_COUNT_SHIFT) & 0xFF;
            if (indexCount > kSessionIndexPoints)
                return DEV_NOT_SUPPORTED;
            for (uint32_t p = 0; p < indexCount; ++p) {
                if (track.indexPoints[p] >= track.length || (p > 0 && track.indexPoints[p] <= track.indexPoints[p - 1]))
                    return DEV_NOT_SUPPORTED;
            }
            if ((caps & 0x1000) == 0 && indexCount != 0) {
                word &= ~uint32_t{0xFF00};
                memset(track.indexPoints, 0, sizeof track.indexPoints);
            }
            if (track.isrc[0] != 0 && !(IsIsrc(track.isrc) && track.isrc[12] == 0))
                return DEV_NOT_SUPPORTED;
            track.modeWord = word;
            track.trackNumber = static_cast<uint8_t>(block->firstTrack + i);
        }
        if (!restart)
            break;
    }
    bool dropped = false;
    return LayoutSession(block, &dropped);
}

bool VirtDev::WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (!writable_ || lockedForRecording == 0 || ClosedDisc() || !Appendable())
        return Fail(status, DEV_NOT_LOCKED, kOpLeadIn);
    if (WritingUnderWay())
        return Fail(status, DEV_BUSY, kOpLeadIn);
    if ((conf_.features & 64) == 0)
        return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
    if (cdExt_ == nullptr) {
        ReportInternalError("Inconsistency detected in VirtDev::WrSetSessionLiaRw()");
        return Fail(status, DEV_INTERNAL, kOpLeadIn);
    }
    const auto* record = static_cast<const DevLeadInRecord*>(leadIn);
    if (record == nullptr || record->kind != 0 || !sessionValid_ || next_.discAtOnce == 0)
        return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
    if (conf_.lastTrack == 0) {
        const uint64_t size = uint64_t{record->count} * (record->longPacks != 0 ? 24 : 18);
        if (size > kCdExtPackBytes)
            return Fail(status, DEV_DOES_NOT_FIT, kOpLeadIn);
        if (size != 0 && record->data == nullptr)
            return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
        cdExt_->kind = 0;
        cdExt_->packCount = record->count;
        cdExt_->longPacks = record->longPacks != 0 ? 1 : 0;
        memset(cdExt_->packs, 0, sizeof cdExt_->packs);
        if (size != 0)
            memcpy(cdExt_->packs, record->data, static_cast<size_t>(size));
        MarkChanged(true);
        const DevStatus written = WriteTocToFile(task);
        if (written != 0)
            return Fail(status, written, kOpLeadIn);
    }
    SetStatus(status, 0);
    return true;
}
