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

// Message numbers of the operations: ReportFailure loads the text for one and puts it in front of
// the error text. kNoOperation suppresses the message.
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

// High byte first, as the format capacity list has its numbers; PutLe32 serves the layer boundary
// answer.
void Put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Copies the number as it lies in memory, so the result is low byte first only on a little-endian
// processor such as the x86 family.
void PutLe32(uint8_t* p, uint32_t value) {
    memcpy(p, &value, sizeof value);
}

// The feature and capability words and the masks of writable modes of a medium.
struct EmulatedModes {
    uint32_t features;
    uint32_t capabilities;
    uint32_t trackModes;
    uint32_t daoModes;
};

// These words decide what the session checks accept later. A medium that is not listed keeps zero
// masks, and CheckSessionTrack then refuses every block mode for it.
EmulatedModes ModesOf(DriveMediumType medium, uint32_t version) {
    EmulatedModes m = {0, 0, 0, 0};
    switch (medium) {
    case 1:
    case 2:
        m.features = medium == 1 ? 0x21013 : 0x61013;
        m.capabilities = 53153;
        // Version 2 adds two abilities. 57249 is 53153 plus 0x1000, the bit without which
        // CheckSessionTrack drops index points, and feature bit 64 is the one WrSetSessionLiaRw
        // requires.
        if (version == 2) {
            m.capabilities = 57249;
            m.features |= 64;
        }
        m.trackModes = m.daoModes = 983347;
        break;
    case 11: case 14: case 17: case 18: case 19:
        m.features = 0x21000;
        // 129 contains bit 0x80, without which LimitDiscAtOnce clears the disc-at-once flag; the
        // media with 1 here also have no disc-at-once modes.
        m.capabilities = medium == 11 || medium == 18 ? 129 : 1;
        m.trackModes = 0x4000000;
        m.daoModes = medium == 11 || medium == 18 ? 0x4000000 : 0;
        break;
    case 12:
        m.features = 0x61000;
        m.capabilities = 129;
        m.trackModes = m.daoModes = 0x4000000;
        break;
    case 13: case 15: case 20: case 43:
        m.features = 0x40000;
        m.capabilities = 1;
        m.trackModes = 0x4000000;
        break;
    case 41:
        m.features = 0x20000;
        m.capabilities = 1;
        m.trackModes = 0x4000000;
        break;
    case 21: case 42:
        m.features = 0x60000;
        m.capabilities = 1;
        m.trackModes = 0x4000000;
        break;
    case 30: case 31:
        m.features = medium == 30 ? 0x60000 : 0x40000;
        m.capabilities = 1;
        m.trackModes = 0x1F000000;
        break;
    case 32: case 33:
        m.features = medium == 32 ? 0x60000 : 0x40000;
        m.capabilities = 1;
        m.trackModes = 0x5000000;
        break;
    case 34: case 35: case 36: case 37:
        m.features = medium == 34 || medium == 36 ? 0x60000 : 0x40000;
        m.capabilities = 1;
        m.trackModes = 0x10000000;
        break;
    default:
        break;
    }
    return m;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

VirtDev::VirtDev(void* task, const char* path, const DriveDescriptor* drive) {
    (void)task;
    deviceKind = DEV_KIND_IMAGE;
    next_.SetDefaults();
    // A null path takes the same way as one that is too long. The length must stay below the size
    // of path_, so that there is room for the closing zero.
    const size_t length = path != nullptr ? strnlen(path, sizeof path_) : sizeof path_;
    if (drive == nullptr || length >= sizeof path_) {
        deviceKind = DEV_KIND_NONE;
        descriptor = nullptr;
        return;
    }
    memcpy(path_, path, length);
    ownDescriptor_ = *drive;
    // Only a first choice: ReadTocFromFile goes over to buffered access when the image turns out
    // to hold a CD.
    image_.SetUnbuffered(IsLocalDiskPath(path_));
    if (CsCritSecInit(&lock_) != CS_OK) {
        ReportInternalError("Unable to create sync. object in VirtDev::VirtDev()");
        deviceKind = DEV_KIND_NONE;
        return;
    }
    lockMade_ = true;
    writeBuffer_ = static_cast<uint8_t*>(AllocDioBuffer(kVirtBufferSize));
    if (!image_.Init() || writeBuffer_ == nullptr) {
        QN_OUT_OF_MEMORY();
        deviceKind = DEV_KIND_NONE;
        return;
    }
    // The descriptor is set only when the lock and the buffers exist. LockObject, Refresh and
    // MakeCopyOfObject take a null descriptor as the sign of an object that cannot be used.
    descriptor = &ownDescriptor_;
    copyAccess = &copyService_;
    ResetImage();
}

VirtDev::~VirtDev() {
    if (lockMade_) {
        // Close enters the same lock again through VirtDevLock, so the lock has to allow nested
        // entry by one thread.
        CsCritSecEnter(&lock_);
        if (descriptor != nullptr)
            Close(nullptr, nullptr);
        CsCritSecLeave(&lock_);
    }
    // The buffer and the CD-Text record are freed only after Close, which may still end a track
    // and write the table of contents.
    FreeDioBuffer(writeBuffer_);
    ObjectFree(disc_.cdExt);
    disc_.cdExt = nullptr;
    if (lockMade_)
        CsCritSecDelete(&lock_);
    if (copyOpen != 0)
        CopyClose(nullptr);
    copyAccess = nullptr;
    Reset();
}

// A failed lock gives a status and must not be followed by an unlock. The slots ask lock.status()
// first, before they touch the disc's state.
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
    // Brings the object to the state without an image: path, descriptor, lock and buffers stay,
    // everything learnt from the file goes. Refresh and Close rely on this after a failure, so
    // that no half-read table remains.
    image_.Reset();
    disc_.version = 1;
    disc_.creationTime = 0;
    disc_.neverLocked = false;
    Reset();
    // Cleared before BuildEmulatedConfig, which copies the start of this identity into the
    // configuration.
    memset(driveAddress, 0, sizeof driveAddress);
    addressKnown = 0;
    ClearDiscInformation();
    disc_.conf.mediumType = MEDIUM_NONE;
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
    inc_.Clear();
    rollbackAfter_ = kNoTrackIndex;
    // The record is emptied, not freed. It stays allocated until the object is destroyed, and
    // EnsureCdExt uses it again.
    if (disc_.cdExt != nullptr)
        memset(disc_.cdExt, 0, sizeof *disc_.cdExt);
    BuildEmulatedConfig();
}

void VirtDev::ClearDiscInformation() {
    // InitBlankMedium and TakeToc set the medium type before they call this and
    // BuildEmulatedConfig reads it afterwards, so the clearing has to leave the type in place.
    disc_.ClearInformation();
    layout_.Clear();
}

void VirtDev::BuildEmulatedConfig() {
    // Everything below follows from the medium type, the image version and the drive descriptor;
    // callers must set the first two before the call and put values of their own in afterwards.
    const DriveMediumType medium = disc_.conf.mediumType;
    const uint8_t driveClass = ownDescriptor_.driveClass;
    disc_.conf.byte51 = 100;
    disc_.conf.byte52 = 100;
    disc_.conf.byte53 = driveClass == 202 || driveClass == 203 ? 7 : 5;
    disc_.conf.word56 = 0;
    disc_.conf.word100 = 0x2000000;
    disc_.conf.word124 = 0x2000000;
    disc_.conf.word88 = 0x10000;
    disc_.conf.word108 = 32768;
    disc_.conf.ioBufferSize = kVirtBufferSize;
    disc_.conf.driveClass = driveClass;
    memcpy(&disc_.conf.identityWord, driveAddress, sizeof disc_.conf.identityWord);

    const uint32_t rate = NominalRate(medium);
    const uint32_t unit = IsCdMedium(medium) ? 2352 : 2048;
    // From kB/s to blocks per second, rounded up to a multiple of 75. A CD with 9,172 kB/s gives
    // 9,172,999 / 2,352 = 3,900, already 52 x 75. For medium 11, 21,600 kB/s give 10,547 blocks of
    // 2,048 bytes, which become 10,575.
    uint32_t blocks = static_cast<uint32_t>((uint64_t{rate} * 1000 + 999) / unit);
    blocks = (blocks + 74) / 75 * 75;
    disc_.conf.topSpeed = blocks;

    EmulatedModes modes = ModesOf(medium, disc_.version);
    uint32_t& features = modes.features;
    const uint32_t capabilities = modes.capabilities;
    const uint32_t trackModes = modes.trackModes;
    const uint32_t daoModes = modes.daoModes;
    // The drive's write mask decides whether erasing is offered at all; a medium without any
    // features gets none from it.
    if ((ownDescriptor_.writeMask & kErasableMediumBits) != 0 && features != 0)
        features |= 0x10000;
    disc_.conf.features = features;
    disc_.conf.capabilities = capabilities;
    disc_.conf.trackModes = trackModes;
    disc_.conf.discAtOnceModes = daoModes;
    if (MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37, 41, 42, 43}))
        disc_.conf.mediumBits |= MEDIUM_BIT_SPARE_AREAS;

    layout_.TakeMedium();
    // Both are needed for the erasable bit: a drive that erases and a rewritable medium.
    if ((features & 0x10000) != 0 && MediumIn(medium, {2, 12, 13, 15, 20, 31, 33, 35, 37, 43}))
        disc_.conf.mediumBits |= MEDIUM_BIT_ERASABLE;

    memset(&speeds_, 0, sizeof speeds_);
    speeds_.current = 0;
    speeds_.count = 1;
    // One speed only, in kB/s, while topSpeed above is in blocks per second.
    speeds_.entries[0].speed = rate;
}

void VirtDev::MakeIdentity() {
    // The creation time, random bytes and the path: two images never share an
    // identity, whatever memory the objects that made them lived in.
    uint8_t seed[8 + 16 + sizeof path_] = {};
    // The seed is laid out as 8 bytes of time, 16 random bytes and the whole path array. Its MD5
    // sum of 16 bytes becomes the identity, and the configuration holds the beginning of it.
    memcpy(seed, &disc_.creationTime, 8);
    ImageRandomBytes(seed + 8, 16);
    memcpy(seed + 24, path_, sizeof path_);
    Md5Buffer(seed, sizeof seed, driveAddress);
    addressKnown = 1;
    memcpy(&disc_.conf.identityWord, driveAddress, sizeof disc_.conf.identityWord);
}

void VirtDev::InitBlankMedium(DriveMediumType medium, uint32_t blockSize, uint32_t capacity) {
    disc_.conf.mediumType = medium;
    ClearDiscInformation();
    // The time comes before MakeIdentity, which hashes it. ReadTocFromFile later hands the same
    // time to TocUnchanged to see whether the image is still the one it knows.
    disc_.creationTime = CsGetSystemTimeAsFileTime();
    MakeIdentity();
    disc_.conf.blockSize = static_cast<uint16_t>(blockSize);
    BuildEmulatedConfig();
    disc_.capacity = capacity;
    disc_.conf.firstSession = 1;
    disc_.conf.lastSession = 1;
    const MediumInfo* info = FindMediumInfo(medium);
    // Media written in sequence start without tracks and can be appended to. Random-access media
    // start with a single formatted track that covers the disc, as there is no session to record
    // on them first.
    if (info == nullptr || info->kind != MediumKind::RandomAccess) {
        disc_.appendable = true;
    } else {
        disc_.conf.firstTrack = 1;
        disc_.conf.lastTrack = 1;
        DevTrackEntry& entry = disc_.toc.entries[1];
        entry.session = 1;
        entry.track = 1;
        entry.state = TRACK_PACKET_FORMATTED;
        entry.control = 7;
        entry.start = 0;
        entry.blockMode = blockSize == 512 ? 32 : blockSize == 1024 ? 33 : blockSize == 4096 ? 35
                          : blockSize == 8192 ? 36 : 34;
        VirtTrack& track = disc_.tracks[1];
        // Medium 15 keeps 608 blocks outside the track: a stored capacity of 716,800 gives a track
        // of 716,192. A capacity below 608 gives 0 instead of wrapping round.
        track.length = medium == 15 ? (capacity >= 608 ? capacity - 608 : 0) : capacity;
        // In blocks. For medium 32 the packet is 64 KiB whatever the block size: 0x10000 / 2,048 =
        // 32 blocks.
        track.packetSize = medium == 15 || medium == 21 ? 16 : medium == 32 ? 0x10000 / blockSize
                           : medium == 42 ? 32 : 1;
        // Decides how the untouched track reads. Complete or written up to the capacity, its
        // blocks can be read at once; with 0, ReadBlocks answers that the area is blank until
        // something is written.
        if (MediumIn(medium, {13, 15, 20, 33, 43}))
            track.writtenEnd = kWrittenComplete;
        else if (MediumIn(medium, {31, 35, 37}))
            track.writtenEnd = capacity;
        else
            track.writtenEnd = 0;
    }
    // The layout comes first, because ResetNextSession proposes the next session from the laid-out
    // tracks.
    LayoutDisc();
    ResetNextSession(nullptr);
}

void VirtDev::PointRecords() {
    // The base class reads the device through these pointers. They lead into this object, so they
    // stay valid as long as it does and see later changes without another call.
    config = &disc_.conf;
    confCache = reinterpret_cast<DriveConfCache*>(confCache_);
    trackTable = &disc_.toc;
    speedList = &speeds_;
}

void VirtDev::RevertToFile(void* task) {
    // Only unsaved changes are given up. The table is forgotten first because ReadTocFromFile
    // refuses an image marked dirty; if the file cannot be read, the object ends up without an
    // image.
    if (!image_.Dirty() || !image_.IsOpen())
        return;
    image_.ForgetTable();
    if (ReadTocFromFile(task) != 0) {
        ResetImage();
        return;
    }
    PointRecords();
}

bool VirtDev::WritingUnderWay() const {
    return sequentialSession_ || incTrackOpen != 0;
}

// Slots call this with the lock held before they use the disc's state. It opens the file if needed
// and takes the table again if the file has changed. On failure the object is left reset, so
// callers must return at once.
bool VirtDev::Refresh(void* task, DevStatus* status) {
    if (descriptor == nullptr) {
        ResetImage();
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    if (!image_.IsOpen()) {
        // Asked before ResetImage, which resets the image object, so that the file is opened again
        // with the access it had.
        const bool wasWritable = image_.Writable();
        ResetImage();
        const DevStatus opened = image_.Open(wasWritable, false);
        if (opened != 0) {
            ResetImage();
            SetStatus(status, opened);
            return false;
        }
    }
    // An image with unsaved changes is not read again, since the table in the file would replace
    // them.
    if (!image_.Dirty()) {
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
    // Statuses of the image file itself get no message here, and neither does success, so callers
    // may pass on a result without testing it.
    if (operation == kNoOperation || status == 0 || IsImageFileStatus(status))
        return;
    char opText[64] = {};
    MsgLoad(operation, opText, sizeof opText);
    char errorText[256] = {};
    Drives().DrvGetErrorText(nullptr, ownDescriptor_.driveClass, status, errorText, sizeof errorText);
    MsgPrint(LEVEL_ERROR, MSG_IMAGE_DEVICE, 1, opText, errorText);
}

// Returns false in every case, so that a slot can report, set the status and leave in one
// statement.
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
    // The copy shares the path and the settings but no disc state: it opens the image for itself
    // at its first Refresh.
    auto* copy = new VirtDev(task, path_, &ownDescriptor_);
    if (copy == nullptr || copy->descriptor == nullptr) {
        delete copy;
        SetStatus(status, QN_DEVICE_OUT_OF_MEMORY());
        return nullptr;
    }
    // Taken from this object and not from the path, because the image may have gone over to
    // buffered access since construction.
    copy->image_.SetUnbuffered(image_.Unbuffered());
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
    // The first failure is kept while the later steps still run: the open track is ended, then the
    // table is written, then the file closed. The order matters, as ending a track can change the
    // table and the table needs the open file.
    DevStatus failure = 0;
    if (incTrackOpen != 0) {
        failure = inc_.Close();
    } else if (sequentialSession_) {
        failure = AbandonWriting();
    } else if (writeTrack_ != kNoTrackIndex) {
        failure = EndTrack(false);
    }
    if (image_.Dirty() && image_.Writable() && image_.IsOpen()) {
        const DevStatus written = WriteTocToFile(task);
        if (failure == 0)
            failure = written;
    }
    if (image_.IsOpen()) {
        const DevStatus closed = image_.Close();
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
    // Only the low byte counts: 0x100 is accepted as volume 0, while 1 is refused.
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
    // The record must come with its exact size in the length word. SetIoParms checks the same but
    // stores nothing, so the values read here stay 0.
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
    // Refused while a session or an incremental track is being written, before the medium is
    // looked at.
    if (WritingUnderWay())
        return Fail(status, DEV_BUSY, kOpDefects);
    if (defects == nullptr || !MediumIn(disc_.conf.mediumType, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37, 41, 42, 43}))
        return Fail(status, DEV_NOT_SUPPORTED, kOpDefects);
    // Media with spare areas get an empty list: an image keeps no defects, so only the length word
    // is set.
    memset(defects, 0, sizeof *defects);
    defects->length = sizeof *defects;
    SetStatus(status, 0);
    return true;
}

bool VirtDev::GetCapacity(void* task, uint32_t* capacity, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        // On failure the caller's number becomes kNoAddress, so a caller that ignores the result
        // does not use a stale capacity. A null pointer is allowed in all cases.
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
        *capacity = disc_.capacity;
    SetStatus(status, 0);
    return true;
}

bool VirtDev::Selftest(void* task, DevStatus* status) {
    return Open(task, status);
}

// An image has no speed to set; the call only checks that the image can be opened.
bool VirtDev::SetSpeed(void* task, uint32_t /*speed*/, uint8_t /*flag*/, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::SetSpeedEx(void* task, const DevSpeedEntry* /*entry*/, uint32_t /*word*/, DevStatus* status) {
    return Open(task, status);
}

bool VirtDev::LockForRecording(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (lockedForRecording == 0) {
        // A disc already closed is refused before the file is reopened for writing. The test is
        // repeated below, since the table may have been read anew in between.
        if (ClosedDisc())
            return Fail(status, DEV_NOT_LOCKED, kOpLock);
        // Write access needs a new opening of the file. If that fails the object is reset, and the
        // next Refresh starts again from the path.
        DevStatus failure = image_.Close();
        if (failure == DEV_OK)
            failure = image_.Open(true, false);
        if (failure != 0) {
            ResetImage();
            return Fail(status, failure, kOpLock);
        }
        // Another writer may have changed the image before this one took it
        // (what this object has not written yet stays as it is).
        if (!image_.Dirty()) {
            image_.ForgetCopies();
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
        // The first lock ends the state in which ReadTrackBytes answers with zeros without
        // touching the file. The change is written at once, so that other objects on the same
        // image see it.
        if (disc_.neverLocked) {
            disc_.neverLocked = false;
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
    // Unlocking a device that is not locked succeeds, so a caller can clean up without keeping
    // count.
    if (lockedForRecording == 0) {
        SetStatus(status, 0);
        return true;
    }
    // As in Close, writing is ended and the table saved before the file is given up, and the first
    // failure is the one returned.
    DevStatus failure = 0;
    if (incTrackOpen != 0) {
        failure = inc_.Close();
    } else if (sequentialSession_) {
        failure = AbandonWriting();
    } else if (writeTrack_ != kNoTrackIndex) {
        failure = EndTrack(false);
        sessionValid_ = false;
        ResetNextSession(nullptr);
    }
    if (image_.Dirty()) {
        const DevStatus written = WriteTocToFile(task);
        if (failure == 0)
            failure = written;
    }
    // The file goes back to read access. The lock flags are cleared even when this fails, so the
    // device never stays locked without a writable file.
    DevStatus reopened = image_.Close();
    if (reopened == DEV_OK)
        reopened = image_.Open(false, false);
    lockedForRecording = 0;
    sequentialWriting = 0;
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

// Bits 8 to 15 of the status are the sense key, the low byte the code: 0x563 has key 5 and code
// 0x63 and is expected. For key 8 any code counts.
bool ExpectedReadSense(DevStatus status) {
    const uint32_t key = (status >> 8) & 0xFF;
    const uint32_t code = status & 0xFF;
    return key == 8 || (key == 14 && code == 0x1D) || (key == 5 && code == 0x63);
}

}  // namespace

DevStatus VirtDev::ReadTrackBytes(uint32_t track, uint64_t offset, void* buffer, uint32_t count) {
    if (track == 0 || track >= kImageTrackNumbers || buffer == nullptr)
        return DEV_NOT_SUPPORTED;
    const VirtTrack& record = disc_.tracks[track];
    // The offset is compared first, so the subtraction cannot wrap. Written as offset + count, a
    // large offset could overflow and pass.
    if (offset > record.dataLength || count > record.dataLength - offset) {
        ReportInternalError("Illegal no. of bytes in VirtDev::ReadFromTrack()");
        return DEV_BAD_TRACK_MODE;
    }
    // A new image that was never locked for recording has no data yet; its blocks read as zeros
    // without a look at the file.
    if (disc_.neverLocked) {
        memset(buffer, 0, count);
        return DEV_OK;
    }
    uint64_t at = record.dataOffset + offset;
    image_.AdviseStreaming(at, count);
    if (!image_.Unbuffered())
        return image_.Read(at, buffer, count, true);
    // Unbuffered transfers take whole sectors into aligned memory: the caller's
    // when it is so aligned, else the aligned buffer.
    auto* out = static_cast<uint8_t*>(buffer);
    // Whole sectors go straight into the caller's memory when both memory and file position allow
    // it. Of 1,300 bytes, 1,024 are read this way and the last 276 through the buffer below. The
    // largest piece is a multiple of 512, so the position stays aligned.
    if ((reinterpret_cast<uintptr_t>(out) & (kDirectAlignment - 1)) == 0 && (at & 511) == 0) {
        while (count >= 512) {
            const uint32_t piece = count < kDirectPiece ? count / 512 * 512 : kDirectPiece;
            const DevStatus read = image_.Read(at, out, piece, true);
            if (read != 0)
                return read;
            out += piece;
            at += piece;
            count -= piece;
        }
    }
    while (count > 0) {
        const uint32_t piece = count < kVirtBufferSize ? count : kVirtBufferSize;
        // The last piece is rounded up to whole sectors: 276 bytes become a read of 512, of which
        // 276 are copied on.
        const uint32_t aligned = (piece + 511) / 512 * 512;
        const DevStatus read = image_.Read(at, image_.Buffer(), aligned, true);
        // Only the rounding may reach past the end of the file. DEV_ADDRESS_OUTSIDE is therefore
        // forgiven when the read was rounded up, and is an error when it was not.
        if (read != 0 && !(read == DEV_ADDRESS_OUTSIDE && aligned != piece))
            return read;
        memcpy(out, image_.Buffer(), piece);
        out += piece;
        at += piece;
        count -= piece;
    }
    return DEV_OK;
}

DevStatus VirtDev::ReadBlocks(uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done) {
    *done = 0;
    const DriveMediumType medium = disc_.conf.mediumType;
    // One pass settles the request: it either covers all blocks still wanted or runs up to the
    // written end of the track, where the test at the bottom returns. A read therefore does not go
    // on into the next track.
    while (*done < count) {
        const uint32_t at = address + *done;
        const uint32_t number = DataTrackOf(disc_.tracks, disc_.toc, disc_.conf.firstTrack, disc_.conf.lastTrack, at);
        if (number == 0)
            return DEV_ADDRESS_OUTSIDE;
        const VirtTrack& record = disc_.tracks[number];
        const DevTrackEntry& entry = disc_.toc.entries[number];
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        if (mode.size == 0)
            return DEV_BAD_TRACK_MODE;
        // Must agree with DataTrackOf: a pre-gap held in the data moves the beginning of the
        // track's data forward, and block numbers within the track count from there.
        const uint32_t dataStart = (record.flags & VTRACK_PREGAP_IN_DATA) != 0 && entry.start >= record.preGap
                                       ? entry.start - record.preGap
                                       : entry.start;
        const uint32_t relative = at - dataStart;
        const uint64_t dataBlocks = record.dataLength / mode.size;
        if (entry.state == 0xFF && record.writtenEnd == 0)
            return DEV_ADDRESS_OUTSIDE;
        if (relative < record.firstWritten)
            return ReadsAsOutside(medium) ? DEV_ADDRESS_OUTSIDE : DEV_BLANK_AREA;
        // The written end is cut to the blocks the data really hold, so a number from the file's
        // table cannot lead past the track's data.
        const uint64_t written = record.writtenEnd == kWrittenComplete ? dataBlocks
                                 : record.writtenEnd < dataBlocks ? record.writtenEnd
                                                                  : dataBlocks;
        const DevStatus beyond = ReadsAsOutside(medium) ? DEV_READ_BEYOND : DEV_BLANK_AREA;
        if (relative >= written)
            return beyond;
        // Unbuffered access works in 512-byte sectors and fits blocks whose size is a power of
        // two. 2,048 passes; 2,352 is refused.
        if (image_.Unbuffered() && (mode.size & (mode.size - 1)) != 0)
            return DEV_BAD_TRACK_MODE;
        uint64_t blocks = count - *done;
        if (blocks > written - relative)
            blocks = written - relative;
        const uint64_t bytes = blocks * mode.size;
        uint8_t* target = buffer + uint64_t{*done} * mode.size;
        // ReadTrackBytes takes a 32-bit count. A larger stretch is marked as failed without a try,
        // which sends it through the single-block loop below.
        DevStatus read = bytes <= 0xFFFFFFFFu
                             ? ReadTrackBytes(number, uint64_t{relative} * mode.size, target, static_cast<uint32_t>(bytes))
                             : DEV_BAD_TRACK_MODE;
        if (read != 0) {
            // Count the good blocks one by one.
            for (uint64_t b = 0; b < blocks; ++b) {
                // After a failed stretch the blocks are read once more singly, so that *done ends
                // exactly at the first bad one: of 10 blocks with the fourth bad, 3 are counted.
                // CountUnreadable and the scan in Verify depend on this number.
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

// The common part of Read and ReadQuiet. It works with the lock held and reports nothing; the two
// callers differ only in whether a failure gets a message.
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
    // An open incremental track whose data has all reached the file reads as
    // a drive in random writing would; only a write in flight refuses.
    if (sequentialSession_ || (incTrackOpen != 0 && writeTrack_ != kNoTrackIndex)) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    // Such a request only asks whether reading is possible now: the buffer is not needed and no
    // blocks are counted.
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
    for (uint32_t n = disc_.conf.firstTrack; n != 0 && n <= disc_.conf.lastTrack && n < kImageTrackNumbers; ++n) {
        // Found by the start in the table, without a pre-gap in the data, so it can differ from
        // the track DataTrackOf names. An address before the first track finds none, the block
        // size stays 0 and nothing is filled.
        if (disc_.toc.entries[n].start <= copy.address && (n == disc_.conf.lastTrack || disc_.toc.entries[n + 1].start > copy.address)) {
            fillTrack = n;
            fillBlock = BlockModeOf(disc_.toc.entries[n].blockMode).size;
            break;
        }
    }
    const uint64_t fillSize = uint64_t{fillBlock} * copy.count;
    // The second test matters where size_t has 32 bits: a size that does not fit would be cut
    // short by the cast.
    const bool fill = fillSize > 0 && fillSize <= SIZE_MAX;
    const bool fillAfter =
        fill && DataTrackOf(disc_.tracks, disc_.toc, disc_.conf.firstTrack, disc_.conf.lastTrack, copy.address) == fillTrack &&
        DataTrackOf(disc_.tracks, disc_.toc, disc_.conf.firstTrack, disc_.conf.lastTrack, uint64_t{copy.address} + copy.count - 1) ==
            fillTrack;
    if (fill && !fillAfter)
        memset(copy.buffer, kFillByte, static_cast<size_t>(fillSize));
    uint32_t done = 0;
    const DevStatus result = ReadBlocks(copy.address, copy.count, static_cast<uint8_t*>(copy.buffer), &done);
    // Example: of 32 blocks of 2,048 bytes 20 were read, so the 12 blocks from byte 40,960 on are
    // filled.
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
    // A true `report` keeps the expected senses quiet, provided the caller takes the status. All
    // other failures go to ReportFailure whatever the flag says.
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

bool VirtDev::GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t /*second*/,
                      DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        SetStatus(status, lock.status());
        return false;
    }
    if (!Refresh(task, status))
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const DriveMediumType medium = disc_.conf.mediumType;
    const bool hasTrack = disc_.conf.lastTrack != 0;
    // A case that finds its buffer or length unfit leaves by break and ends in DEV_NOT_SUPPORTED
    // at the bottom; an unknown code gives DEV_NO_DEVICE.
    switch (code) {
    case DMDI_CATALOGUE:
        // 13 digits and the closing zero. On a disc that is not a CD, or has no track, the request
        // succeeds with an empty text.
        if (out == nullptr || length < 14)
            break;
        memset(out, 0, length);
        if (IsCdMedium(medium) && hasTrack)
            memcpy(out, disc_.conf.catalogue, 13);
        SetStatus(status, 0);
        return true;
    case DMDI_ISRC:
        // The address is a track number here and is checked against the disc's tracks because it
        // indexes the table.
        if (out == nullptr || length < 13 || !hasTrack || address < disc_.conf.firstTrack || address > disc_.conf.lastTrack)
            break;
        memset(out, 0, length);
        if (IsCdMedium(medium))
            memcpy(out, disc_.tracks[address].isrc, 12);
        SetStatus(status, 0);
        return true;
    case DMDI_FORMAT_CAPACITIES: {
        // A header of 4 bytes and then whole descriptors of 8 bytes, with room for at least one. A
        // length of 28 has room for three; descriptors beyond the room are dropped without an
        // error.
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
        const uint32_t end = disc_.conf.endAddress;
        if (MediumIn(medium, {13, 16, 20, 21, 42, 43})) {
            add(end, 2);
            if (medium == 43) {
                add(FormattedCapacity(UnformattedCapacity(end)), 0xC0);
                add(UnformattedCapacity(end), 0xC4);
            }
        } else if (medium == 41) {
            const bool unformatted = !hasTrack && (disc_.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) == 0;
            add(end, unformatted ? 1 : 2);
            if (unformatted)
                add(FormattedCapacity(end), 0xC8);
        }
        // The bytes that follow the header, counted from what was really added: medium 43 gives 24
        // with enough room and 8 when only one descriptor fits.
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
            PutLe32(out + 8, disc_.capacity);
            PutLe32(out + 12, disc_.capacity);
        } else if (medium == 17 || medium == 18) {
            // Half the capacity, rounded up to a multiple of 16: 100 blocks give 50 + 15 = 65, cut
            // to 64. The 64-bit sum keeps the rounding from overflowing.
            const uint32_t half = static_cast<uint32_t>((uint64_t{disc_.capacity} / 2 + (disc_.capacity & 1) + 15) / 16 * 16);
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
    case DMDI_ERROR_RATE: {
        // SetDmdi must have named a stretch before. A counted answer uses it up, so each count
        // needs a new request; if counting fails, the stretch stays set.
        if (out == nullptr || length != sizeof(DevErrorRateAnswer) || !errorScanSet_)
            break;
        DevErrorRateAnswer answer = {};
        answer.start = errorScanStart_;
        answer.length = errorScanLength_;
        const DevStatus counted = CountUnreadable(errorScanStart_, errorScanLength_, &answer.counters[0]);
        if (counted != 0) {
            SetStatus(status, counted);
            return false;
        }
        errorScanSet_ = false;
        memcpy(out, &answer, sizeof answer);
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

DevStatus VirtDev::CountUnreadable(uint32_t start, uint32_t length, uint32_t* unreadable) {
    // The largest block of any track mode.
    constexpr uint32_t kLargestBlock = 8192;
    *unreadable = 0;
    // One buffer serves all reads. SetErrorScan allows at most 512 blocks, so it takes no more
    // than 4 MiB.
    auto* buffer = static_cast<uint8_t*>(ObjectAlloc(size_t{length} * kLargestBlock));
    if (buffer == nullptr)
        return DEV_NO_MEMORY;
    // A failed block counts once; reading goes on behind it.
    for (uint32_t at = 0; at < length;) {
        uint32_t done = 0;
        const DevStatus read = ReadBlocks(start + at, length - at, buffer, &done);
        // Example with 16 blocks and block 5 bad: the first read counts 5 blocks, the bad one is
        // added and skipped, and the second read starts at 6.
        at += done;
        if (read == 0)
            break;
        ++*unreadable;
        ++at;
    }
    ObjectFree(buffer);
    return 0;
}

bool VirtDev::SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t /*address*/, uint32_t /*second*/,
                      DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (code == DMDI_ERROR_RATE)
        return SetErrorScan(buffer, length, status);
    // The boundary can be moved only on a blank disc of medium 17, because the change below makes
    // the disc anew.
    if (code != DMDI_LAYER_BOUNDARY || disc_.conf.mediumType != 17 || disc_.conf.lastTrack != 0) {
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    if (buffer == nullptr || length != 16) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (!image_.Writable() || lockedForRecording == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    uint32_t boundary = 0;
    // The same word GetDmdi delivers at byte 12, so an answer can be changed and sent back.
    memcpy(&boundary, static_cast<const uint8_t*>(buffer) + 12, sizeof boundary);
    // Two equal layers make the capacity, doubled in 64 bits. It is raised to 0x40000 if smaller
    // and then cut to the present capacity, so the disc can shrink but not grow: a boundary of
    // 1,000,000 gives 2,000,000 blocks.
    uint64_t capacity = uint64_t{boundary} * 2;
    if (capacity < 0x40000)
        capacity = 0x40000;
    if (capacity > disc_.capacity)
        capacity = disc_.capacity;
    // This also gives the image a new creation time and identity, so objects that hold the old
    // table can tell that it changed.
    InitBlankMedium(17, disc_.conf.blockSize, static_cast<uint32_t>(capacity));
    MarkChanged();
    const DevStatus written = WriteTocToFile(task);
    SetStatus(status, written);
    return written == 0;
}

bool VirtDev::SetErrorScan(const void* buffer, uint32_t length, DevStatus* status) {
    uint32_t offset = 0;
    DevErrorRateRequest request = {};
    if (buffer == nullptr || length != sizeof request || !ErrorScanAddressOffset(disc_.conf.mediumType, &offset)) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    memcpy(&request, buffer, sizeof request);
    // A stretch is never longer than the largest of the families (128 blocks).
    if (request.start < offset || request.length == 0 || request.length > 512) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    errorScanStart_ = request.start - offset;
    errorScanLength_ = request.length;
    errorScanSet_ = true;
    SetStatus(status, 0);
    return true;
}

void VirtDev::LayoutDisc() {
    layout_.LayoutDisc();
    // The content check gets its blocks through ReadBlocksFor, so the tracks and their data
    // offsets must be in place before this function runs.
    layout_.DetectContent({&VirtDev::ReadBlocksFor, this});
    if (incTrackOpen != 0)
        inc_.BuildParams();
}

DevStatus VirtDev::ReadBlocksFor(void* context, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done) {
    return static_cast<VirtDev*>(context)->ReadBlocks(address, count, buffer, done);
}

// ---- the next session's block ----------------------------------------------------------------

DevStatus VirtDev::ResetNextSession(const VirtTrackRequest* request) {
    memset(&next_, 0, sizeof next_);
    sessionSet_ = false;
    next_.format = kSessionFormatAuto;
    next_.closing = SESSION_LEAVE_OPEN;
    next_.trackCount = 1;
    next_.nextSession = 0xFFFFFFFFu;
    const DriveMediumType medium = disc_.conf.mediumType;
    const uint8_t last = disc_.conf.lastTrack;
    SessionTrack& track = next_.tracks[0];
    if (request != nullptr) {
        // Track 0 asks for the next free number: after tracks 1 to 3 it becomes 4.
        next_.firstTrack = request->track != 0 ? request->track : static_cast<uint8_t>(last + 1);
        track.SetBlockMode(request->blockMode);
        track.length = request->length;
        track.preGap = request->preGap;
        track.trackNumber = next_.firstTrack;
        const uint8_t number = next_.firstTrack;
        // A track that already exists as formatted or invisible is written in place and marked as
        // reserved. If the disc cannot be appended to, no session can follow, so the closing byte
        // says so.
        if (request->track != 0 && number <= last && number >= disc_.conf.firstTrack &&
            (disc_.toc.entries[number].state == TRACK_PACKET_FORMATTED || disc_.toc.entries[number].state == TRACK_INVISIBLE)) {
            track.modeWord |= TRACK_RESERVED_OPEN;
            if (!disc_.appendable)
                next_.closing = SESSION_CLOSE_DISC;
        }
        bool dropped = false;
        const DevStatus status = LayoutSession(&next_, &dropped);
        // A request that cannot be laid out leaves an empty block, so no part of it can be
        // recorded by mistake.
        if (status != 0) {
            memset(&next_, 0, sizeof next_);
            sessionValid_ = false;
            return status;
        }
        sessionValid_ = true;
        return DEV_OK;
    }
    // An invisible last track has to be completed before anything else can follow, so the proposal
    // is that track with its own mode and length.
    if (last != 0 && disc_.toc.entries[last].state == TRACK_INVISIBLE) {
        next_.firstTrack = last;
        next_.closing = SESSION_CLOSE_SESSION;
        track.SetBlockMode(disc_.toc.entries[last].blockMode);
        track.modeWord |= TRACK_RESERVED_OPEN;
        track.length = disc_.tracks[last].length;
        track.trackNumber = last;
    } else {
        next_.firstTrack = static_cast<uint8_t>(last + 1);
        uint32_t mode;
        uint32_t lastData = 0;
        // Looks back from the last track for the latest data track, skipping others such as audio.
        // If it is of class 2, mode 6 is proposed; otherwise the medium decides.
        for (uint32_t n = last; n >= 1 && n >= disc_.conf.firstTrack && lastData == 0; --n) {
            if (BlockModeOf(disc_.toc.entries[n].blockMode).modeClass == 1 || BlockModeOf(disc_.toc.entries[n].blockMode).modeClass == 2)
                lastData = n;
        }
        if (lastData != 0 && BlockModeOf(disc_.toc.entries[lastData].blockMode).modeClass == 2)
            mode = 6;
        else if (IsCdMedium(medium))
            mode = 1;
        else
            mode = ModeOfBlockSize(disc_.conf.blockSize);
        track.SetBlockMode(static_cast<uint8_t>(mode));
        track.trackNumber = next_.firstTrack;
    }
    bool dropped = false;
    // The result is not used: the block is a proposal, and SetSession checks and lays out whatever
    // is finally chosen.
    if (next_.firstTrack != 0 && next_.firstTrack < 100 && Appendable())
        LayoutSession(&next_, &dropped);
    sessionValid_ = false;
    return DEV_OK;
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
        // A newly accepted block starts from the beginning, with no track of it chosen yet.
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
    // Gives the kept block, be it one accepted by SetSession or the proposal of ResetNextSession.
    // A disc that takes no more sessions has none to give.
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

// Five capital letters or digits and then seven digits, 12 characters in all: ABC123456789 passes,
// a small letter fails. The caller checks the closing zero.
bool IsIsrc(const char* isrc) {
    for (int i = 0; i < 5; ++i) {
        const char c = isrc[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return IsDigits(isrc + 5, 7);
}

}  // namespace

void VirtDev::SetLeadLengths(SessionBlock* block) const {
    const DriveMediumType medium = disc_.conf.mediumType;
    // The caller's lengths are overwritten. At 75 blocks a second a CD's lead-in takes 60 seconds,
    // its first lead-out 90 (6,750) and each later one 30 (2,250).
    if (IsCdMedium(medium)) {
        block->leadIn = 4500;
        block->leadOut = disc_.conf.lastSession <= 1 ? 6750 : 2250;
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
}

// Disc-at-once only where the medium, the device and the disc allow it.
void VirtDev::LimitDiscAtOnce(SessionBlock* block) const {
    const DriveMediumType medium = disc_.conf.mediumType;
    const uint8_t last = disc_.conf.lastTrack;
    const uint32_t caps = disc_.conf.capabilities;
    const bool hasTrack = last != 0;
    const bool lastSessionEmpty = !hasTrack || disc_.toc.entries[last].session < disc_.conf.lastSession;
    if (medium == 40 || medium == 41)
        block->discAtOnce = 0;
    if (MediumIn(medium, {10, 11, 12, 14, 17, 18, 19}) && (hasTrack || block->trackCount != 1))
        block->discAtOnce = 0;
    // Capability 0x80 is needed in any case; 0x4000 in addition when only the session is closed,
    // or when the disc already has tracks and its last session is still empty.
    if (block->closing == SESSION_LEAVE_OPEN || block->trackCount == 0 || (caps & 0x80) == 0 ||
        (block->closing == SESSION_CLOSE_SESSION && (caps & 0x4000) == 0) ||
        (hasTrack && !(lastSessionEmpty && (caps & 0x4000) != 0)))
        block->discAtOnce = 0;
}

// The format, closing, first track and catalogue of the block.
DevStatus VirtDev::CheckSessionHeader(SessionBlock* block) const {
    const uint8_t last = disc_.conf.lastTrack;
    if (IsCdMedium(disc_.conf.mediumType)) {
        if (block->format > 4 && block->format != kSessionFormatAuto)
            return DEV_NOT_SUPPORTED;
    } else {
        if (block->format != 1 && block->format != kSessionFormatAuto)
            return DEV_NOT_SUPPORTED;
        // Off the CD family only format 1 exists, so automatic is settled here; on a CD the
        // automatic value is kept.
        if (block->format == kSessionFormatAuto)
            block->format = 1;
    }
    if (block->closing >= 4)
        return DEV_NOT_SUPPORTED;
    if (block->firstTrack == 0)
        block->firstTrack = static_cast<uint8_t>(last + 1);
    // The last track may be 99: first track 98 with two tracks makes 100 and passes, 99 with two
    // makes 101 and does not fit.
    if (uint32_t{block->firstTrack} + block->trackCount >= 101)
        return DEV_DOES_NOT_FIT;
    if (block->trackCount == 0 || block->trackCount > kSessionMaxTracks)
        return DEV_NOT_SUPPORTED;
    // Writing into a track the disc already has is possible for that single track only, and not
    // disc-at-once. New tracks must follow the last one without a gap.
    if (disc_.Holds(block->firstTrack)) {
        block->discAtOnce = 0;
        if (block->trackCount != 1)
            return DEV_NOT_SUPPORTED;
    } else if (last != 0 && block->firstTrack != last + 1) {
        return DEV_NOT_SUPPORTED;
    }
    if (block->catalogue[0] != 0 && !(IsDigits(block->catalogue, 13) && block->catalogue[13] == 0))
        return DEV_NOT_SUPPORTED;
    return DEV_OK;
}

// One track of the block: its mode word as the device takes it. `restart`:
// the disc-at-once flag was dropped and the checks start again.
DevStatus VirtDev::CheckSessionTrack(SessionBlock* block, uint32_t i, bool* restart) const {
    const bool cd = IsCdMedium(disc_.conf.mediumType);
    const uint32_t caps = disc_.conf.capabilities;
    SessionTrack& track = block->tracks[i];
    // The work is done on a copy of the mode word, which goes back into the block only after all
    // checks. A restart thus finds the word as the caller gave it.
    uint32_t word = track.modeWord & ~uint32_t{0x1C0000};
    // Where the device cannot choose, the bit takes a fixed value: set on a CD, clear on the other
    // media.
    if ((caps & 0x400) == 0)
        word = cd ? word | TRACK_COPY_PROHIBITED : word & ~uint32_t{TRACK_COPY_PROHIBITED};
    if ((caps & 0x800) == 0)
        word &= ~uint32_t{TRACK_BIT17};
    if (disc_.conf.mediumType != 41)
        word &= ~uint32_t{TRACK_BIT27};
    const uint32_t mode = word & TRACK_MODE_MASK;
    const BlockModeInfo info = BlockModeOf(mode);
    const uint32_t mask = block->discAtOnce != 0 ? disc_.conf.discAtOnceModes : disc_.conf.trackModes;
    // The mode must be in the mask of the chosen way of writing. One that fails for disc-at-once
    // but is allowed track by track drops the flag instead of refusing the block. The flag is
    // never set again, so there is one restart at most.
    if (info.maskBit == 0 || (mask & info.maskBit) != info.maskBit) {
        if (block->discAtOnce == 0 || (disc_.conf.trackModes & info.maskBit) != info.maskBit || info.maskBit == 0)
            return DEV_NOT_SUPPORTED;
        block->discAtOnce = 0;
        *restart = true;
        return DEV_OK;
    }
    const bool dataMode = mode == 1 || mode == 4 || (mode >= 32 && mode <= 36);
    // Data tracks off the CD family that are not written disc-at-once are marked as reserved,
    // whether the caller asked or not.
    if (dataMode && !cd && block->discAtOnce == 0)
        word |= TRACK_RESERVED_OPEN;
    if ((word & TRACK_PACKETS) != 0) {
        if ((disc_.conf.features & 0x60000) == 0)
            return DEV_NOT_SUPPORTED;
        if (block->discAtOnce != 0) {
            block->discAtOnce = 0;
            *restart = true;
            return DEV_OK;
        }
    }
    if ((word & (TRACK_RESERVED_OPEN | TRACK_PACKETS)) != 0 && !dataMode)
        return DEV_NOT_SUPPORTED;
    const uint32_t indexCount = (word >> TRACK_INDEX_COUNT_SHIFT) & 0xFF;
    if (indexCount > kSessionIndexPoints)
        return DEV_NOT_SUPPORTED;
    for (uint32_t p = 0; p < indexCount; ++p) {
        // Index points must rise strictly and lie inside the track: with a length of 1,000, 200
        // and 500 pass, while 500 twice or 1,000 is refused.
        if (track.indexPoints[p] >= track.length || (p > 0 && track.indexPoints[p] <= track.indexPoints[p - 1]))
            return DEV_NOT_SUPPORTED;
    }
    // The points are checked before they are dropped, so a wrong list is refused even where the
    // device would not record it.
    if ((caps & 0x1000) == 0 && indexCount != 0) {
        word &= ~uint32_t{0xFF00};
        memset(track.indexPoints, 0, sizeof track.indexPoints);
    }
    if (track.isrc[0] != 0 && !(IsIsrc(track.isrc) && track.isrc[12] == 0))
        return DEV_NOT_SUPPORTED;
    track.modeWord = word;
    // Numbers run on from the block's first track whatever the caller put there; the header check
    // keeps them at 99 or below.
    track.trackNumber = static_cast<uint8_t>(block->firstTrack + i);
    return DEV_OK;
}

DevStatus VirtDev::CheckSessionBlock(SessionBlock* block) const {
    if (WritingUnderWay())
        return DEV_BUSY;
    if (!Appendable())
        return DEV_NOT_LOCKED;
    const uint8_t last = disc_.conf.lastTrack;
    // An invisible track must be completed first; a new session behind it is refused.
    if (last != 0 && disc_.toc.entries[last].state == TRACK_INVISIBLE)
        return DEV_NOT_SUPPORTED;
    if (!MediumIn(disc_.conf.mediumType, {0, 1, 2, 10, 11, 12, 14, 17, 18, 19, 40, 41}))
        return DEV_NOT_SUPPORTED;
    SetLeadLengths(block);
    LimitDiscAtOnce(block);
    DevStatus status = CheckSessionHeader(block);
    // After a restart all tracks are checked again, because those already passed were held against
    // the disc-at-once mask and lack the marks that track-by-track writing adds. LayoutSession
    // runs only on a block that passed throughout.
    for (bool restart = true; restart && status == DEV_OK;) {
        restart = false;
        for (uint32_t i = 0; i < block->trackCount && !restart && status == DEV_OK; ++i)
            status = CheckSessionTrack(block, i, &restart);
    }
    if (status != DEV_OK)
        return status;
    bool dropped = false;
    return LayoutSession(block, &dropped);
}

bool VirtDev::WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc() || !Appendable())
        return Fail(status, DEV_NOT_LOCKED, kOpLeadIn);
    if (WritingUnderWay())
        return Fail(status, DEV_BUSY, kOpLeadIn);
    // ModesOf sets this feature for CD images of version 2, the ones for which ReadTocFromFile and
    // MakeFileBody provide the CD-Text record. A missing record here is therefore an internal
    // error.
    if ((disc_.conf.features & 64) == 0)
        return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
    if (disc_.cdExt == nullptr) {
        ReportInternalError("Inconsistency detected in VirtDev::WrSetSessionLiaRw()");
        return Fail(status, DEV_INTERNAL, kOpLeadIn);
    }
    const auto* record = static_cast<const DevLeadInRecord*>(leadIn);
    // The packs belong to a session written disc-at-once, so SetSession must have accepted such a
    // block before.
    if (record == nullptr || record->kind != 0 || !sessionValid_ || next_.discAtOnce == 0)
        return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
    // Only a blank disc stores the packs. On a disc with tracks the call succeeds and changes
    // nothing.
    if (disc_.conf.lastTrack == 0) {
        // Packs have 24 bytes in the long form and 18 otherwise: 100 short packs make 1,800 bytes.
        // The product is formed in 64 bits, so a huge count cannot wrap to a size that seems to
        // fit.
        const uint64_t size = uint64_t{record->count} * (record->longPacks != 0 ? 24 : 18);
        if (size > kCdExtPackBytes)
            return Fail(status, DEV_DOES_NOT_FIT, kOpLeadIn);
        if (size != 0 && record->data == nullptr)
            return Fail(status, DEV_NOT_SUPPORTED, kOpLeadIn);
        disc_.cdExt->kind = 0;
        disc_.cdExt->packCount = record->count;
        disc_.cdExt->longPacks = record->longPacks != 0 ? 1 : 0;
        memset(disc_.cdExt->packs, 0, sizeof disc_.cdExt->packs);
        if (size != 0)
            memcpy(disc_.cdExt->packs, record->data, static_cast<size_t>(size));
        MarkChanged(true);
        const DevStatus written = WriteTocToFile(task);
        if (written != 0)
            return Fail(status, written, kOpLeadIn);
    }
    SetStatus(status, 0);
    return true;
}

// ---- the table of contents --------------------------------------------------------------------

DevStatus VirtDev::EnsureCdExt(const char* function) {
    // A record that exists is kept with its contents; only a new one is cleared.
    if (disc_.cdExt != nullptr)
        return DEV_OK;
    disc_.cdExt = static_cast<ImageCdExt*>(ObjectAlloc(sizeof(ImageCdExt)));
    if (disc_.cdExt == nullptr)
        return ReportNoMemoryDev(function);
    memset(disc_.cdExt, 0, sizeof *disc_.cdExt);
    return DEV_OK;
}

DevStatus VirtDev::WriteTocToFile(void* task) {
    (void)task;
    if (image_.IsOpen() && image_.Writable() && image_.Dirty()) {
        // Buffered data go to the file before the table that describes them. If they cannot be
        // written the table is not written either, as it would claim blocks the file does not
        // hold.
        const DevStatus flushed = WrFlushFileBuf();
        if (flushed != DEV_OK) {
            image_.MarkChanged(false);
            return flushed;
        }
    }
    return image_.WriteToc(disc_, driveAddress);
}

void VirtDev::TakeToc(const ImageToc& toc) {
    disc_.version = toc.version;
    disc_.creationTime = toc.time;
    memcpy(driveAddress, toc.identity, 16);
    addressKnown = 1;
    disc_.neverLocked = toc.neverLocked;
    disc_.conf.mediumType = toc.mediumType;
    // The order counts from here on: version and medium type are already set, BuildEmulatedConfig
    // derives the defaults from them, and only then do the file's values go in. Done earlier, the
    // medium bits from the file would be lost.
    ClearDiscInformation();
    BuildEmulatedConfig();
    DriveConfig& conf = disc_.conf;
    conf.firstTrack = toc.firstTrack;
    conf.lastTrack = toc.lastTrack;
    conf.firstSession = toc.firstSession;
    conf.lastSession = toc.lastSession;
    disc_.appendable = toc.appendable;
    conf.discState = toc.discState;
    uint32_t word60 = toc.word60 ? 1 : 0;
    memcpy(conf.reserved60, &word60, sizeof word60);
    conf.mediumBits = toc.mediumBits;
    conf.blockSize = toc.blockSize;
    disc_.capacity = toc.capacity;
    // These values are copied by byte offset, so the members of DriveConfig must not move.
    memcpy(reinterpret_cast<uint8_t*>(&conf) + 132, toc.words132, 16);
    reinterpret_cast<uint8_t*>(&conf)[148] = toc.byte148;
    memcpy(conf.catalogue, toc.catalogue, sizeof conf.catalogue);
    // Entry 0 is taken along with the tracks, and its track number is then replaced by the last
    // track. Without a first track nothing is copied and the cleared tables stay empty.
    for (uint32_t n = 0; conf.firstTrack != 0 && n <= conf.lastTrack; ++n) {
        const ImageTocEntry& entry = toc.entries[n];
        DevTrackEntry& table = disc_.toc.entries[n];
        VirtTrack& record = disc_.tracks[n];
        table.session = entry.session;
        table.track = entry.track;
        table.control = entry.control;
        table.state = entry.state;
        table.blockMode = entry.blockMode;
        table.start = entry.start;
        record.flags = entry.flags;
        record.preGap = entry.preGap;
        record.packetSize = entry.packetSize;
        record.length = entry.length;
        record.firstWritten = entry.firstWritten;
        record.writtenEnd = entry.writtenEnd;
        record.pause = entry.pause;
        memcpy(record.isrc, entry.isrc, sizeof record.isrc);
        // The text comes from the file and may fill the whole field; the zero keeps readers inside
        // it.
        record.isrc[15] = 0;
    }
    disc_.toc.entries[0].track = conf.lastTrack;
}

DevStatus VirtDev::ReadTocFromFile(void* task) {
    (void)task;
    if (!image_.IsOpen()) {
        ReportInternalError("File not open in VirtDev::ReadTocFromFile()");
        return DEV_INTERNAL;
    }
    // Reading now would replace changes that are not saved. RevertToFile, which wants that,
    // forgets the table first.
    if (image_.Dirty()) {
        ReportInternalError("File is dirty in VirtDev::ReadTocFromFile()");
        return DEV_INTERNAL;
    }
    // The usual way out, as each Refresh comes through here. The kept session block also survives
    // only on this path; a table read anew replaces it with a proposal.
    if (image_.TocUnchanged(disc_.creationTime))
        return DEV_OK;
    auto* toc = static_cast<ImageToc*>(ObjectAlloc(sizeof(ImageToc)));
    if (toc == nullptr)
        return QN_DEVICE_OUT_OF_MEMORY();
    DevStatus status = image_.ReadCopies(toc);
    if (status == DEV_OK)
        TakeToc(*toc);
    ObjectFree(toc);
    if (status == DEV_OK) {
        // The offsets are needed by the length check and later by LayoutDisc, whose content check
        // may read blocks through them.
        ComputeDataOffsets();
        status = image_.CheckLength(disc_.FileSize());
    }
    const bool cdExt = disc_.version == 2 && IsCdMedium(disc_.conf.mediumType);
    if (status == DEV_OK && cdExt) {
        status = EnsureCdExt("VirtDev::ReadCdExtFromFile()");
        if (status == DEV_OK)
            status = image_.ReadCdExt(disc_.cdExt, disc_.conf.lastTrack);
    }
    // CD blocks of 2,352 bytes do not fit whole 512-byte sectors, so such images leave unbuffered
    // access before any block is read.
    if (status == DEV_OK && image_.Unbuffered() && IsCdMedium(disc_.conf.mediumType))
        status = image_.ReopenBuffered();
    if (status != DEV_OK) {
        // A table that was taken only in part must not pass as known; forgetting the copies makes
        // the next call read it again.
        image_.ForgetCopies();
        return status;
    }
    LayoutDisc();
    sessionValid_ = false;
    ResetNextSession(nullptr);
    image_.TocTaken(cdExt);
    return DEV_OK;
}

// ---- creating an image ------------------------------------------------------------------------

namespace {

bool CreatableMedium(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
    case 41: case 42: case 43:
        return true;
    default:
        return false;
    }
}

// Media whose images are mostly unwritten space.
bool KeptSparse(DriveMediumType medium) {
    switch (medium) {
    case 12: case 13: case 15: case 20: case 31: case 33: case 35: case 37: case 43:
        return true;
    default:
        return false;
    }
}

// The largest capacity of a medium's family: a CD's addresses end at
// 99:59:74, DVDs and BDs at their largest media of two layers. Larger ones
// would only overflow the offsets of the volumes recorded on them.
uint32_t LargestCapacity(DriveMediumType medium) {
    // (99 x 60 + 59) x 75 + 74 = 449,999.
    if (IsCdMedium(medium))
        return 449999;
    if (medium >= 10 && medium <= 21)
        return 4173824;
    return 24438784;
}

// The blocks of a cluster of the media written in clusters, 1 for the others.
uint32_t ClusterBlocks(DriveMediumType medium) {
    switch (medium) {
    case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
        return 16;
    case 33: case 41: case 42: case 43: case 54:
        return 32;
    default:
        return 1;
    }
}

// The capacity a new image stores for the one asked (0xFFFFFFFF: the medium's default).
DevStatus StoredCapacity(DriveMediumType medium, uint32_t capacity, uint32_t* stored) {
    if (capacity == 0xFFFFFFFFu) {
        const MediumInfo* info = FindMediumInfo(medium);
        capacity = info != nullptr ? info->imageCapacity : 0;
    }
    if (capacity == 0)
        return IMG_BAD_VALUE;
    if (capacity > LargestCapacity(medium)) {
        char text[128];
        snprintf(text, sizeof text, "Capacity of %u blocks too large for an image of medium type %u (at most %u)",
                 static_cast<unsigned>(capacity), unsigned{medium}, static_cast<unsigned>(LargestCapacity(medium)));
        ReportText(LEVEL_ERROR, text);
        return IMG_BAD_VALUE;
    }
    // Media written in whole clusters hold whole clusters: the last, partial
    // one of a capacity asked for would take a track that is rounded up to
    // its cluster past the end of the disc.
    const uint32_t cluster = ClusterBlocks(medium);
    if (cluster > 1) {
        // Rounded down: for medium 12, 2,295,105 blocks become 2,295,104, a multiple of 16. Less
        // than one cluster leaves nothing and is refused.
        capacity -= capacity % cluster;
        if (capacity == 0)
            return IMG_BAD_VALUE;
    }
    // A CD's first 150 blocks are taken off: 360,000 asked for are stored as 359,850.
    if (medium == 1 || medium == 2)
        capacity = capacity > 150 ? capacity - 150 : 0;
    // InitBlankMedium takes 608 blocks off again for the track. 1,000,000 asked for are stored as
    // 1,000,608 and give a track of 1,000,000; the three capacities named here are stored
    // unchanged.
    if (medium == 15 && capacity != 716800 && capacity != 2298496 && capacity != 4171712)
        capacity += 608;
    if (medium == 42)
        capacity = FormattedCapacity(capacity);
    *stored = capacity;
    return DEV_OK;
}

}  // namespace

DevStatus VirtDev::MakeFileBody(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity,
                                ImageOrigin* origin) {
    *origin = ImageOrigin::None;
    // The image must be closed, because ResetImage below would throw away the state of an open
    // one.
    if (image_.IsOpen())
        return IMG_BUSY;
    ResetImage();
    if (!CreatableMedium(medium))
        return IMG_BAD_VALUE;
    if (blockSize == 0xFFFFFFFFu)
        blockSize = 2048;
    if (blockSize != 2048)
        return IMG_BAD_VALUE;
    DevStatus status = StoredCapacity(medium, capacity, &capacity);
    if (status != DEV_OK)
        return status;
    if (medium == 1 || medium == 2) {
        // Set after ResetImage, which puts the version back to 1, and before InitBlankMedium,
        // which reads it. The record is allocated before the file is made, so that running out of
        // memory leaves no file behind.
        disc_.version = 2;
        status = EnsureCdExt("VirtDev::MakeFile()");
        if (status != DEV_OK)
            return status;
    }
    status = image_.Create(origin);
    if (status != DEV_OK)
        return status;
    if (KeptSparse(medium))
        image_.MarkSparse();
    // Set before InitBlankMedium, whose layout may read blocks: with the flag on they come as
    // zeros and not from a file that holds none. LockForRecording clears it.
    disc_.neverLocked = true;
    InitBlankMedium(medium, blockSize, capacity);
    MarkChanged(true);
    image_.ForgetCopies();
    PointRecords();
    stale = 0;
    status = WriteTocToFile(task);
    // The file is closed even when the table could not be written, and that earlier failure is the
    // one returned. A later Refresh opens the new image like any other.
    const DevStatus closed = image_.Close();
    return status != DEV_OK ? status : closed;
}

bool VirtDev::MakeFile(void* task, DriveMediumType medium, uint32_t blockSize, uint32_t capacity,
                       DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK) {
        SetStatus(status, lock.status());
        return false;
    }
    if (image_.IsOpen()) {
        // An image already open here stays as it is.
        SetStatus(status, IMG_BUSY);
        return false;
    }
    // Create notes here what it did to the file. It is kept outside the object, so it survives
    // ResetImage and tells UndoCreate what to take back.
    ImageOrigin origin = ImageOrigin::None;
    const DevStatus result = MakeFileBody(task, medium, blockSize, capacity, &origin);
    if (result != DEV_OK && image_.IsOpen())
        image_.Close();
    // The state is dropped after success as well: whoever uses the image next reads it from the
    // file.
    ResetImage();
    if (result != DEV_OK)
        image_.UndoCreate(origin);
    SetStatus(status, result);
    return result == DEV_OK;
}
