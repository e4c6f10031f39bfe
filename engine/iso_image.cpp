/*
 * Acts as a drive whose disc is a host file. Mount fills the drive structures from tables keyed by
 * medium type and, given a file name, creates a temporary file beside the target. WrData gathers
 * the data and passes it on in aligned writes, leaving gaps for zeros; WrEnd flushes, extends,
 * commits and closes the file and renames it to the target. CpyVerifyTracks then reads the target
 * back. A recording needs Mount, LockForRecording, WrData and WrEnd in that order, and Unmount
 * drops a file that WrEnd did not finish.
 */
#include "engine/iso_image.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/charset.h"
#include "base/cs.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "device/image_file.h"
#include "engine/verify.h"

namespace {

constexpr uint32_t kNoSpace = 28;          // the file library's number for a full disk
constexpr uint32_t kNameTakenError = 17;   // the file library's number for a name already taken
// Pieces up to kGatherPiece bytes are gathered into kGatherBytes before they go
// to the file; larger ones go straight out behind what is gathered.
constexpr uint32_t kGatherPiece = 65536;
constexpr uint32_t kGatherBytes = 1u << 20;
// Runs of data go to the file in requests that end on a boundary of this many
// bytes, so that every request after the first starts on one: the system then
// caches the file in large pages. The image's data seldom starts on a boundary
// (the metadata in front of it ends on any sector), and writes that straddle
// pages cost a fifth more time.
constexpr uint32_t kWriteAlign = 65536;
static_assert(kGatherBytes >= 2 * kWriteAlign && kGatherPiece <= kGatherBytes - kWriteAlign,
              "what is held back behind a boundary leaves room for a gathered piece");

bool IsAcceptedType(DriveMediumType type) {
    switch (type) {
    case 0: case 1: case 2:
    case 10: case 11: case 12: case 13: case 14: case 15: case 17: case 18:
    case 20: case 21: case 40: case 41: case 42: case 43: case 50: case 51: case 54:
        return true;
    default:
        return false;
    }
}

// The sectors of a medium when the caller gives 0xFFFFFFFF. Every type that IsAcceptedType lets
// through has an entry; one added there but not here would mount with a capacity of 0.
uint32_t DefaultCapacity(DriveMediumType type) {
    switch (type) {
    case 0: case 1: case 2:
        return 0x57E3F;
    case 10: case 11: case 12: case 15:
        return 0x231280;
    case 13: case 14:
        return 0x230540;
    case 17:
        return 0x3FB000;
    case 18:
        return 0x3FA7C0;
    case 20: case 21:
        return 0x222120;
    case 40: case 41: case 42: case 43:
        return 0xB47400;
    case 50: case 51:
        return 0x705440;
    case 54:
        return 0x964500;
    default:
        return 0;
    }
}

// Folds several types into one, so 10, 12 and 15 all become 11. The drive structures show this
// type, while capacity, speed and the session's rounding still go by the requested one, which is
// why both are kept.
DriveMediumType EffectiveType(DriveMediumType type) {
    switch (type) {
    case 0: case 2:
        return 1;
    case 10: case 12: case 15:
        return 11;
    case 13:
        return 14;
    case 21:
        return 20;
    case 40:
        return 41;
    case 42:
        return 43;
    case 50:
        return 51;
    default:
        return type;
    }
}

uint32_t NominalSpeed(DriveMediumType type) {
    if (type <= 2)
        return 9172;
    if ((type >= 10 && type <= 15) || type == 17 || type == 18)
        return 21600;
    if (type == 20 || type == 21)
        return 6750;
    if (type >= 40 && type <= 43)
        return 4495;
    if (type == 50 || type == 51 || type == 54)
        return 4568;
    return 20971;
}

// Types whose image starts as a blank disc without tracks.
bool IsBlankSequential(DriveMediumType type) {
    switch (type) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 41: case 51:
        return true;
    default:
        return false;
    }
}

uint32_t AlignmentOf(DriveMediumType effective) {
    switch (effective) {
    case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
        return 16;
    case 41: case 42: case 43: case 51: case 54:
        return 32;
    default:
        return 1;
    }
}

uint8_t TrackModeFor(uint32_t blockSize) {
    switch (blockSize) {
    case 512: return 32;
    case 1024: return 33;
    case 4096: return 35;
    case 8192: return 36;
    default: return 34;
    }
}

// The sum is made in 64 bits so that it can't wrap, and a result past 32 bits is held at
// 0xFFFFFFFF, which need not be a multiple of unit. 33 in units of 16 gives 48 / 16 * 16 = 48.
uint32_t RoundUpTo(uint32_t value, uint32_t unit) {
    const uint64_t rounded = (uint64_t{value} + unit - 1) / unit * unit;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rounded);
}

// The status of a failed write, commit or close: the file library's number as
// the result it stands for, a write error on the disc when it has none.
DevStatus WriteFailure(uint32_t error) {
    const ResultCode mapped = MapDosError(error);
    return DevStatusFromResult(mapped != kSuccess && mapped != kInternalError ? mapped : 206);
}

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

}  // namespace

FsVolumeIsoImage::FsVolumeIsoImage() : FsVolumeMedia(MEDIA_KIND_ISO_IMAGE) {
    ClearState();
}

FsVolumeIsoImage::~FsVolumeIsoImage() {
    if (mounted_)
        (void)Unmount(nullptr);
    free(gathered_);
}

// Puts the fields back to the unmounted state but leaves writeFile_, readFile_ and readBuffer_
// alone, so these must be closed and freed first. Unmount calls it last, because its messages
// still need name_.
void FsVolumeIsoImage::ClearState() {
    name_[0] = 0;
    requested_ = MEDIUM_NONE;
    effective_ = MEDIUM_NONE;
    localDisk_ = false;
    mounted_ = false;
    locked_ = false;
    writing_ = false;
    temporaryName_[0] = 0;
    completed_ = false;
    written_ = 0;
    writePosition_ = filePosition_ = fileEnd_ = 0;
    gatheredLength_ = 0;
    blockSize_ = 2048;
    imageCapacity_ = 0;
    config_ = {};
    toc_ = {};
    speeds_ = {};
    session_.SetDefaults();
    config = nullptr;
    toc = nullptr;
    mountType = MEDIUM_NONE;
    currentType = MEDIUM_NONE;
    capacity = 0xFFFFFFFFu;
    endAddress = 0xFFFFFFFFu;
    alignment = 1;
}

// Rebuilds the configuration, track list, speeds and session from requested_, blockSize_ and
// imageCapacity_, which must be set beforehand. Each run puts the session back to its defaults, so
// one set by WrSetSession does not outlive a later SetFormatDisc.
void FsVolumeIsoImage::SetUpEmulation() {
    config_ = {};
    toc_ = {};
    speeds_ = {};
    effective_ = EffectiveType(requested_);

    const uint32_t speed = NominalSpeed(requested_);
    speeds_.count = 1;
    speeds_.current = 0;
    speeds_.entries[0].speed = speed;

    config_.firstSession = 1;
    config_.lastSession = 1;
    config_.mediumType = effective_;
    config_.blockSize = blockSize_;
    if (IsBlankSequential(effective_)) {
        config_.firstTrack = 0xFF;
        config_.lastTrack = 0;
        config_.discState = 0;
    } else {
        config_.firstTrack = 1;
        config_.lastTrack = 1;
        toc_.entries[0].track = 1;
        DevTrackEntry& track = toc_.entries[1];
        track.session = 1;
        track.track = 1;
        track.control = 7;
        track.state = TRACK_PACKET_FORMATTED;
        track.blockMode = TrackModeFor(blockSize_);
        track.start = 0;
        config_.discState = 1;
    }
    uint32_t blocks = imageCapacity_;
    config_.freeBlocks = blocks;
    // freeBlocks above keeps the full figure; the end address and capacity shrink. At the default
    // of 0x231280 (2298496) type 15 reports 2298496 free blocks but a capacity of 2297888.
    if (requested_ == 15 && (blocks == 0x231280 || blocks == 716800))
        blocks -= 608;
    config_.endAddress = blocks;
    capacity = blocks;

    uint32_t end = 0;
    if (!IsBlankSequential(effective_) && effective_ != 13)
        end = toc_.entries[1].start + toc_.entries[1].length;
    if (end == 0)
        end = requested_ == 13 ? 0x36000 : requested_ == 15 ? 0xFEF0 : 0;
    endAddress = end;
    alignment = AlignmentOf(effective_);

    const uint32_t sectorBytes = requested_ <= 2 ? 2352 : 2048;
    // speed * 1000 over the sector size, taken up to a multiple of 75: 9172 gives 9172999 / 2352 =
    // 3900, already 52 * 75, and 21600 gives 21600999 / 2048 = 10547, raised to 10575.
    config_.topSpeed = RoundUpTo((speed * 1000u + 999u) / sectorBytes, 75);

    session_.SetDefaults();
    session_.freeBlocks = config_.freeBlocks;
    config = &config_;
    toc = &toc_;
    currentType = effective_;
    mountType = effective_;
}

ResultCode FsVolumeIsoImage::Mount(void* ctx, const char* fileName, const FsImageOptions& options) {
    if (mounted_) {
        ReportBadRequest("Image has already been mounted");
        return kAlreadyMounted;
    }
    // Set before the checks; each failure below goes back through ClearState or Unmount, so a
    // refused mount leaves the object free for another.
    mounted_ = true;
    requested_ = ApiMediumToDriveMedium(options.mediumType);
    const uint32_t block = options.blockSize == 0xFFFFFFFFu ? 2048 : options.blockSize;
    const bool powerOfTwo = block >= 512 && block <= 8192 && (block & (block - 1)) == 0;
    if (!IsAcceptedType(requested_) || !powerOfTwo || block != 2048) {
        ClearState();
        return kBadParameter;
    }
    blockSize_ = static_cast<uint16_t>(block);
    imageCapacity_ = options.capacity == 0xFFFFFFFFu ? DefaultCapacity(requested_) : options.capacity;
    SetUpEmulation();
    // Without a file name the drive structures can still be queried, but writeFile_ stays null and
    // LockForRecording and WrEnd refuse.
    if (fileName == nullptr)
        return kSuccess;

    size_t length = 0;
    while (length < kIsoImageNameSize && fileName[length] != 0)
        ++length;
    if (length == kIsoImageNameSize) {
        (void)Unmount(ctx);
        return kBadFileName;
    }
    memcpy(name_, fileName, length + 1);
    localDisk_ = IsLocalDiskPath(name_);
    // An existing target must be one this user may replace; it stays as it is
    // until a complete image takes its name.
    DosFile* existing = nullptr;
    uint32_t error = OpenFileExUtf8(&existing, name_, DOS_MODE_WRITE, DOS_ATTR_NORMAL);
    if (error == 0) {
        DosCloseFile(existing);
    } else if (error != 2) {
        // Number 2, no such file, is no failure here: the target is then new. Other numbers end
        // the mount before any data is recorded.
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        (void)Unmount(ctx);
        return MapHostFileError(error);
    }
    error = CreateTemporary();
    if (error != 0) {
        ReportFileMessage(MSG_FILE_CREATE, name_, error);
        (void)Unmount(ctx);
        return MapHostFileError(error);
    }
    return kSuccess;
}

uint32_t FsVolumeIsoImage::CreateTemporary() {
    // The image is written under a name of its own beside the target, so that
    // the target never holds a partial image: "<target>.~" and 8 hex digits.
    static std::atomic<uint32_t> counter{0};
    const size_t length = strlen(name_);
    // Tested before formatting, since snprintf would cut a long name and the file could end up
    // without its suffix.
    if (length + kTemporarySuffix >= sizeof temporaryName_)
        return DOS_BAD_HOST_NAME;
    uint32_t error = kNameTakenError;
    for (uint32_t attempt = 0; attempt < 64 && error == kNameTakenError; ++attempt) {
        // Time, a counter shared by the whole process and the object's address make equal names
        // unlikely; when one is taken all the same, the loop tries again with a new number, up to
        // 64 times.
        const uint64_t mixed = CsGetSystemTimeAsFileTime() * 0x9E3779B97F4A7C15ull ^
                               (uint64_t{counter.fetch_add(1)} << 20) ^ reinterpret_cast<uintptr_t>(this);
        snprintf(temporaryName_, sizeof temporaryName_, "%s.~%08X", name_,
                 static_cast<uint32_t>(mixed ^ (mixed >> 32)));
        error = CreateNewFileExUtf8(&writeFile_, temporaryName_, DOS_MODE_WRITE, DOS_ATTR_NORMAL);
    }
    if (error != 0) {
        // The name is cleared because after a collision it belongs to someone else's file, which
        // DeleteTemporary would otherwise remove.
        writeFile_ = nullptr;
        temporaryName_[0] = 0;
    }
    return error;
}

// An empty temporaryName_ means there is nothing to delete, and a file already gone counts as
// deleted. When deletion fails the name is kept, so the next call tries again.
bool FsVolumeIsoImage::DeleteTemporary() {
    if (temporaryName_[0] == 0)
        return true;
    const uint32_t error = DeleteFileUtf8(temporaryName_);
    if (error != 0 && error != 2) {
        ReportFileMessage(MSG_FILE_DELETE, temporaryName_, error);
        return false;
    }
    temporaryName_[0] = 0;
    return true;
}

// With discard the gathered bytes are dropped first, which makes the flush below do nothing, and
// the temporary file is deleted after the close. Without it the file stays for WrEnd to rename.
// The answer is the first error, a failed flush before a failed close.
uint32_t FsVolumeIsoImage::CloseWriteFile(bool discard) {
    uint32_t error = 0;
    if (discard)
        gatheredLength_ = 0;
    if (writeFile_ != nullptr) {
        error = FlushGathered();
        const uint32_t closeError = DosCloseFile(writeFile_);
        writeFile_ = nullptr;
        if (closeError != 0)
            ReportFileMessage(MSG_FILE_CLOSE, name_, closeError);
        if (error == 0)
            error = closeError;
    }
    if (discard)
        DeleteTemporary();
    writing_ = false;
    return error;
}

ResultCode FsVolumeIsoImage::Unmount(void* /*ctx*/) {
    uint32_t error = 0;
    // Whatever was not completed is no image: the target keeps what it held.
    if (writeFile_ != nullptr)
        error = CloseWriteFile(true);
    // Also needed when no file was open: WrEnd may have closed it, failed to rename it and then
    // failed to delete it.
    DeleteTemporary();
    if (readFile_ != nullptr) {
        const uint32_t closeError = DosCloseFile(readFile_);
        readFile_ = nullptr;
        if (closeError != 0) {
            ReportFileMessage(MSG_FILE_CLOSE, name_, closeError);
            if (error == 0)
                error = closeError;
        }
    }
    if (readBuffer_ != nullptr)
        FreeDioBuffer(readBuffer_);
    readBuffer_ = nullptr;
    ClearState();
    return error != 0 ? MapHostFileError(error) : 0;
}

// Answers false so that callers can return it directly; the status tells an operation images don't
// have from a drive that isn't mounted.
bool FsVolumeIsoImage::Refuse(DevStatus* status) const {
    DevBase::SetStatus(status, mounted_ ? DEV_NOT_SUPPORTED : DEV_UNKNOWN_DRIVE);
    return false;
}

ResultCode FsVolumeIsoImage::Check(void* /*ctx*/) {
    return mounted_ ? 0 : 201;
}

uint32_t FsVolumeIsoImage::GetEndAddress(void* /*ctx*/) {
    return mounted_ ? endAddress : 0;
}

uint32_t FsVolumeIsoImage::GetWritableCapacity(void* /*ctx*/) {
    return mounted_ ? capacity : 0xFFFFFFFFu;
}

DevSpeedList* FsVolumeIsoImage::GetSpeedList(void* /*ctx*/, DevStatus* status) {
    if (!mounted_) {
        DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
        return nullptr;
    }
    DevBase::SetStatus(status, 0);
    return &speeds_;
}

int32_t FsVolumeIsoImage::GetRmdDiscStatus(void* /*ctx*/, DevStatus* status) {
    Refuse(status);
    return -1;
}

// Moves the capacity between a larger and a reduced figure for the sizes listed here; a nonzero
// flag picks the reduced one. Other sizes stay as they are, and repeating a call changes nothing
// more.
void FsVolumeIsoImage::SetFormatDisc(uint32_t flag) {
    if (!mounted_)
        return;
    uint32_t& blocks = imageCapacity_;
    if (requested_ == 12) {
        if (flag != 0 && (blocks == 0x231280 || blocks == 716800))
            blocks -= 608;
        else if (flag == 0 && (blocks == 0x231020 || blocks == 0xAEDA0))
            blocks += 608;
    } else if (requested_ >= 40 && requested_ <= 43) {
        // The default of types 40 to 43, 0xB47400, is the reduced half of the third pair, so a
        // flag of 0 raises it to 0xBA7400.
        static const uint32_t kPairs[][2] = {
            {0x3A0C80, 0x380C80}, {0x741900, 0x701900}, {0xBA7400, 0xB47400}, {0x174E800, 0x168E800}};
        for (const auto& pair : kPairs) {
            if (flag != 0 && blocks == pair[0]) {
                blocks = pair[1];
                break;
            }
            if (flag == 0 && blocks == pair[1]) {
                blocks = pair[0];
                break;
            }
        }
    }
    SetUpEmulation();
}

bool FsVolumeIsoImage::LockForRecording(void* /*ctx*/, DevStatus* status) {
    // The lock is refused while the image is open for reading back, and also once WrEnd has closed
    // the write file, so one mount gives one recording.
    if (!mounted_ || writeFile_ == nullptr || readFile_ != nullptr) {
        DevBase::SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    locked_ = true;
    DevBase::SetStatus(status, 0);
    return true;
}

bool FsVolumeIsoImage::UnlockFromRecording(void* /*ctx*/, DevStatus* status) {
    locked_ = false;
    DevBase::SetStatus(status, 0);
    return true;
}

// ---- what an image file cannot do -----------------------------------------------------

bool FsVolumeIsoImage::IncOpenTrack(void* /*ctx*/, uint8_t /*track*/, DevStatus* status) {
    return Refuse(status);
}

DevIncParams* FsVolumeIsoImage::IncGetParam(void* /*ctx*/, DevStatus* status) {
    Refuse(status);
    return nullptr;
}

bool FsVolumeIsoImage::IncFormatTrack(void* /*ctx*/, uint32_t /*writeParams*/, DevStatus* status) {
    return Refuse(status);
}

bool FsVolumeIsoImage::IncSetCallback(void* /*ctx*/, const DevIncCallback* /*record*/, DevStatus* status) {
    return Refuse(status);
}

bool FsVolumeIsoImage::IncFormat(void* /*ctx*/, const DevIncFormatRequest* /*request*/, DevStatus* status) {
    return Refuse(status);
}

uint32_t FsVolumeIsoImage::IncWrite(void* /*ctx*/, uint32_t* /*address*/, const void* /*buffer*/, uint32_t /*length*/,
                                    DevStatus* status) {
    Refuse(status);
    return 0xFFFFFFFFu;
}

bool FsVolumeIsoImage::IncFlush(void* /*ctx*/, uint32_t /*mode*/, DevStatus* status) {
    return Refuse(status);
}

bool FsVolumeIsoImage::IncCloseTrack(void* /*ctx*/, DevStatus* status) {
    return Refuse(status);
}

bool FsVolumeIsoImage::Erase(void* /*ctx*/, uint32_t /*mode*/, uint32_t /*flag*/, DevStatus* status) {
    return Refuse(status);
}

bool FsVolumeIsoImage::FinaliseSession(void* /*ctx*/, uint8_t /*sessionFormat*/, uint8_t /*closeMode*/, const uint8_t* /*record*/,
                                       DevStatus* status) {
    return Refuse(status);
}

// ---- session --------------------------------------------------------------------------

bool FsVolumeIsoImage::WrSetSession(void* /*ctx*/, SessionBlock* block, DevStatus* status) {
    if (!mounted_) {
        DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    if (block == nullptr || block->trackCount != 1 ||
        (block->closing != SESSION_CLOSE_DISC && block->closing != SESSION_CLOSE_DISC_VARIANT)) {
        DevBase::SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    // The caller's block is both input and output: the copy is adjusted to what the image will
    // hold, track 1 starting at sector 0, and handed back at the end.
    session_ = *block;
    session_.discAtOnce = 0xFF;
    session_.firstTrack = 1;
    session_.freeBlocks = config_.freeBlocks;
    SessionTrack& track = session_.tracks[0];
    track.trackNumber = 1;
    track.pause = 0;
    track.preGap = 0;
    track.modeWord &= ~uint32_t{0xE00000};
    track.start = 0;
    if (requested_ <= 2) {
        // Types 0 to 2 get at least 300 sectors and a pre-gap of 150, which isn't counted in
        // sessionLength below.
        if (track.length < 300)
            track.length = 300;
        track.preGap = 150;
    } else {
        // Lengths go up to whole groups of 16 or 32 sectors, 100 becoming 112 or 128; types not
        // listed keep the length asked for.
        switch (requested_) {
        case 13: case 15: case 20: case 21:
            track.length = RoundUpTo(track.length, 16);
            break;
        case 32: case 33: case 40: case 41: case 42: case 43: case 50: case 51: case 54:
            track.length = RoundUpTo(track.length, 32);
            break;
        default:
            break;
        }
    }
    // Added in 64 bits because a track length already held at 0xFFFFFFFF would wrap with any
    // post-gap.
    const uint64_t length = uint64_t{track.length} + track.postGap;
    session_.sessionLength = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    *block = session_;
    DevBase::SetStatus(status, 0);
    return true;
}

bool FsVolumeIsoImage::WrGetSession(void* /*ctx*/, SessionBlock* block, DevStatus* status) {
    if (!mounted_ || block == nullptr) {
        DevBase::SetStatus(status, mounted_ ? DEV_NOT_SUPPORTED : DEV_UNKNOWN_DRIVE);
        return false;
    }
    *block = session_;
    DevBase::SetStatus(status, 0);
    return true;
}

// ---- writing ----------------------------------------------------------------------------

bool FsVolumeIsoImage::StartTrack(DevStatus* status) {
    // The recording begins: only now does an existing file lose its contents.
    uint64_t position = 0;
    uint32_t error = DosSeekSetEx(writeFile_, 0, &position);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_SEEK, name_, error);
        DevBase::SetStatus(status, WriteFailure(error));
        return false;
    }
    // The file is cut where its pointer stands, so the seek to 0 must come first.
    error = DosSetEndOfFile(writeFile_);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_WRITE, name_, error);
        DevBase::SetStatus(status, WriteFailure(error));
        return false;
    }
    // Gaps become holes where the file system keeps them.
    MarkImageSparse(writeFile_);
    // Set after the steps that can fail, so that the next WrData or WrEnd tries the start again.
    writing_ = true;
    // writePosition_ is where the next data belongs, filePosition_ where the file pointer stands
    // and fileEnd_ the end of the farthest write. They part when zeros are skipped or data is
    // still gathered.
    writePosition_ = filePosition_ = fileEnd_ = 0;
    gatheredLength_ = 0;
    return true;
}

// Answers length, or 0xFFFFFFFF on failure. Success can mean that the bytes are merely gathered,
// so a full disk may show at a later call or in WrEnd.
uint32_t FsVolumeIsoImage::WrData(void* /*ctx*/, const void* buffer, uint32_t length, DevStatus* status) {
    if (!mounted_) {
        DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
        return 0xFFFFFFFFu;
    }
    if (!locked_ || writeFile_ == nullptr) {
        DevBase::SetStatus(status, DEV_NOT_LOCKED);
        return 0xFFFFFFFFu;
    }
    if (!writing_ && !StartTrack(status))
        return 0xFFFFFFFFu;
    DevBase::SetStatus(status, 0);
    if (buffer == nullptr) {
        // Zeros become a hole: the file pointer moves on at the next data.
        writePosition_ += length;
        written_ += length;
        return length;
    }

    uint32_t error = 0;
    // gathered_ holds one unbroken run. With 4096 bytes gathered at 0 and 2048 zeros skipped, the
    // next data belongs at 6144, not 4096, and the run has to go out first.
    if (gatheredLength_ != 0 && gatheredStart_ + gatheredLength_ != writePosition_) {
        error = FlushGathered();   // the data doesn't follow on
    }
    if (error == 0 && gathered_ == nullptr)
        gathered_ = static_cast<uint8_t*>(AllocMem(kGatherBytes));
    if (error == 0 && gathered_ == nullptr) {
        error = WriteOut(buffer, length, writePosition_);   // no room to gather: straight out
    } else if (error == 0) {
        if (gatheredLength_ == 0)
            gatheredStart_ = writePosition_;
        if (length > kGatherPiece) {
            error = WriteGathered(static_cast<const uint8_t*>(buffer), length);
        } else {
            // With null and 0 WriteGathered just empties the buffer up to the last boundary. It
            // moves the rest to the front even when the write fails, so the copy below has room
            // either way.
            if (gatheredLength_ + length > kGatherBytes)
                error = WriteGathered(nullptr, 0);
            memcpy(gathered_ + gatheredLength_, buffer, length);
            gatheredLength_ += length;
        }
    }
    if (error != 0) {
        DevBase::SetStatus(status, WriteFailure(error));
        return 0xFFFFFFFFu;
    }
    writePosition_ += length;
    written_ += length;
    return length;
}

// Writes out everything gathered, whether or not it ends on a boundary. The length is cleared
// before the write, so a run that failed isn't written again by the flush in CloseWriteFile.
uint32_t FsVolumeIsoImage::FlushGathered() {
    if (gatheredLength_ == 0)
        return 0;
    const uint32_t length = gatheredLength_;
    gatheredLength_ = 0;
    return WriteOut(gathered_, length, gatheredStart_);
}

// Writes the gathered bytes and buffer up to the last multiple of kWriteAlign and keeps the rest.
// With 10000 bytes gathered at 2048 and 100000 new ones the end is 112048 and the boundary 65536:
// 63488 bytes go out, 53488 of them from buffer, and 46512 stay, now starting at 65536.
uint32_t FsVolumeIsoImage::WriteGathered(const uint8_t* buffer, uint32_t length) {
    const uint64_t end = gatheredStart_ + gatheredLength_ + length;
    const uint64_t boundary = end / kWriteAlign * kWriteAlign;
    if (boundary <= gatheredStart_) {
        // No boundary is reached: it all waits (less than kWriteAlign bytes).
        if (length != 0)
            memcpy(gathered_ + gatheredLength_, buffer, length);
        gatheredLength_ += length;
        return 0;
    }
    const uint64_t out = boundary - gatheredStart_;
    uint32_t error = 0;
    if (out <= gatheredLength_) {
        // The boundary lies in what is gathered: the rest moves to the front.
        error = WriteOut(gathered_, static_cast<uint32_t>(out), gatheredStart_);
        const uint32_t kept = gatheredLength_ - static_cast<uint32_t>(out);
        // The two ranges may overlap, hence memmove. With 1040000 bytes gathered at 2048 the
        // boundary is 983040, 980992 bytes go out and 59008 move to the front.
        memmove(gathered_, gathered_ + out, kept);
        gatheredLength_ = kept;
        gatheredStart_ = boundary;
        if (error == 0 && length != 0)
            error = WriteGathered(buffer, length);
        return error;
    }
    const uint32_t taken = static_cast<uint32_t>(out) - gatheredLength_;
    error = WriteOut(gathered_, gatheredLength_, gatheredStart_, buffer, taken);
    gatheredLength_ = length - taken;   // less than kWriteAlign
    memcpy(gathered_, buffer + taken, gatheredLength_);
    gatheredStart_ = boundary;
    return error;
}

uint32_t FsVolumeIsoImage::WriteOut(const void* buffer, uint32_t length, uint64_t position, const void* more,
                                    uint32_t moreLength) {
    uint32_t error = 0;
    // The seek is left out when the pointer already stands there. A seek past the end leaves a gap
    // that reads as zeros, which is how data after a null buffer gets its zeros.
    if (filePosition_ != position) {
        uint64_t reached = 0;
        error = DosSeekSetEx(writeFile_, position, &reached);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_SEEK, name_, error);
            filePosition_ = ~uint64_t{0};
            return error;
        }
        filePosition_ = position;
    }
    uint32_t count = 0;
    error = moreLength != 0 ? DosWriteFilePair(writeFile_, buffer, length, more, moreLength, &count)
                            : DosWriteFile(writeFile_, buffer, length, &count);
    length += moreLength;
    if (error == 0 && count != length)
        error = kNoSpace;   // a short count is a full disk
    if (error != 0) {
        ReportFileMessage(MSG_FILE_WRITE, name_, error);
        // The file pointer is unknown after a failed write.
        filePosition_ = ~uint64_t{0};
        return error;
    }
    filePosition_ += length;
    if (filePosition_ > fileEnd_)
        fileEnd_ = filePosition_;
    return 0;
}

bool FsVolumeIsoImage::WrEnd(void* /*ctx*/, DevStatus* status) {
    if (!mounted_) {
        DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    if (writeFile_ == nullptr) {
        DevBase::SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    // A recording without any WrData still gets its start, so that it gives an empty image.
    if (!writing_ && !StartTrack(status))
        return false;

    uint32_t error = FlushGathered();
    if (error != 0) {
        CloseWriteFile(true);
        DevBase::SetStatus(status, WriteFailure(error));
        return false;
    }
    uint32_t messageId = MSG_FILE_WRITE;
    // With 4096 bytes of data and 2048 zeros after them, fileEnd_ is 4096 and writePosition_ 6144,
    // and the file is set to 6144 bytes.
    if (writePosition_ > fileEnd_) {
        // Trailing zeros: the file is extended over them.
        uint64_t position = 0;
        error = DosSeekSetEx(writeFile_, writePosition_, &position);
        if (error == 0)
            error = DosSetEndOfFile(writeFile_);
        else
            messageId = MSG_FILE_SEEK;
    }
    // Committed before the rename, so that the target's name isn't given to data the system still
    // holds in memory.
    if (error == 0)
        error = DosCommitFile(writeFile_);
    if (error != 0) {
        ReportFileMessage(messageId, name_, error);
        CloseWriteFile(true);
        DevBase::SetStatus(status, WriteFailure(error));
        return false;
    }
    error = CloseWriteFile(false);
    if (error == 0) {
        // Complete and on the disk: only now does it take the target's name.
        error = RenameFileUtf8(temporaryName_, name_);
        if (error != 0)
            ReportFileMessage(MSG_FILE_CREATE, name_, error);
        else
            temporaryName_[0] = 0;
    }
    if (error != 0) {
        DeleteTemporary();
        DevBase::SetStatus(status, WriteFailure(error));
        return false;
    }
    completed_ = true;
    DevBase::SetStatus(status, 0);
    return true;
}

bool FsVolumeIsoImage::WrCloseTrack(void* /*ctx*/, DevStatus* status) {
    if (!mounted_) {
        DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    // A write file still open here wasn't finished by WrEnd, so it is thrown away; after a
    // successful WrEnd this does nothing.
    if (writeFile_ != nullptr)
        CloseWriteFile(true);
    DevBase::SetStatus(status, 0);
    return true;
}

// ---- disc structures ---------------------------------------------------------------------

bool FsVolumeIsoImage::GetDmdi(void* /*ctx*/, uint32_t request, void* buffer, uint32_t length, uint32_t /*address*/,
                               uint32_t /*second*/, DevStatus* status) {
    if (!mounted_ || request != DMDI_LAYER_BOUNDARY || length != 16 || buffer == nullptr)
        return Refuse(status);
    uint32_t words[4];
    // Type 17 differs from 18 in how the third word is made. At its default capacity of 0x3FB000
    // it gives 2, 1, 0x40000 and 0x1FD800.
    if (requested_ == 17) {
        words[0] = 2;
        words[1] = 1;
        words[2] = 0x40000;
        words[3] = capacity / 2;
    } else if (requested_ == 18) {
        words[0] = 2;
        words[1] = 1;
        words[2] = capacity / 2;
        words[3] = capacity / 2;
    } else {
        words[0] = 1;
        words[1] = 0;
        words[2] = capacity;
        words[3] = capacity;
    }
    memcpy(buffer, words, sizeof words);
    DevBase::SetStatus(status, 0);
    return true;
}

bool FsVolumeIsoImage::SetDmdi(void* /*ctx*/, uint32_t /*request*/, void* /*buffer*/, uint32_t /*length*/, uint32_t /*parameter*/,
                               uint32_t /*second*/, DevStatus* status) {
    DevBase::SetStatus(status, 0);
    return true;
}

// ---- reading back ------------------------------------------------------------------------

ResultCode FsVolumeIsoImage::OpenReadBack() {
    // Opens the target's name, which the image has once WrEnd has renamed it. A file or buffer
    // already there is used again, so CpyVerifyTracks can call this after CpyOpen.
    if (readFile_ == nullptr) {
        const uint32_t error = OpenFileExUtf8(&readFile_, name_, DOS_MODE_READ, 0);
        if (error != 0) {
            readFile_ = nullptr;
            ReportFileMessage(MSG_FILE_OPEN, name_, error);
            return MapHostFileError(error);
        }
    }
    if (readBuffer_ == nullptr) {
        readBuffer_ = AllocDioBuffer(transferSize_);
        if (readBuffer_ == nullptr)
            return QN_OUT_OF_MEMORY();
    }
    return kSuccess;
}

ResultCode FsVolumeIsoImage::CpyOpen(void* /*ctx*/, uint32_t /*flag*/) {
    if (!mounted_ || name_[0] == 0)
        return kNotMounted;
    return OpenReadBack();
}

ResultCode FsVolumeIsoImage::CpyClose(void* /*ctx*/) {
    if (readFile_ == nullptr)
        return kSuccess;
    const uint32_t error = DosCloseFile(readFile_);
    readFile_ = nullptr;
    if (readBuffer_ != nullptr)
        FreeDioBuffer(readBuffer_);
    readBuffer_ = nullptr;
    if (error != 0) {
        ReportFileMessage(MSG_FILE_CLOSE, name_, error);
        return MapHostFileError(error);
    }
    return kSuccess;
}

// Passes the image to the callback piece by piece from sector 0. It opens the file if needed but
// does not close it, so CpyClose or Unmount has to follow.
ResultCode FsVolumeIsoImage::CpyVerifyTracks(void* ctx, void* parameters, void* callbackData) {
    ResultCode result = CpyOpen(ctx, 0);
    if (result != kSuccess)
        return result;
    const auto* params = static_cast<const CopyVerifyParams*>(parameters);
    auto* record = static_cast<CopyVerifyBlock*>(callbackData);
    if (params == nullptr || record == nullptr)
        return kBadParameter;
    if (params->words[0] == 0) {
        uint32_t highest = 0;
        for (uint32_t track = 1; track < COPY_VERIFY_TRACK_WORDS; ++track) {
            if (params->words[track] != 0)
                highest = track;
        }
        if (highest != 1)
            return Internal("Illegal track selected in FsVolumeIsoImage::CpyVerifyTracks()");
    }
    if (params->words[COPY_VERIFY_RAW_FORM2] != 0 || (params->words[COPY_VERIFY_RAW_FLAGS] & 1) != 0)
        return Internal("Illegal options selected in FsVolumeIsoImage::CpyVerifyTracks()");
    if (record->length != sizeof(CopyVerifyBlock) || record->function == nullptr)
        return kBadParameter;

    uint64_t position = 0;
    uint32_t error = DosSeekSetEx(readFile_, 0, &position);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_SEEK, name_, error);
        return MapHostFileError(error);
    }
    record->track = 1;
    record->address = 0;
    record->buffer = readBuffer_;
    record->status = 0;

    // Whole blocks: a transfer size of 100000 would give 48 blocks, 98304 bytes. It has to hold at
    // least one block, or the piece would be 0 and the loop couldn't see a short read.
    const uint32_t piece = transferSize_ / blockSize_ * blockSize_;
    for (;;) {
        uint32_t count = 0;
        error = DosReadFile(readFile_, readBuffer_, piece, &count);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_READ, name_, error);
            record->status = 0xFFFFFFFFu;
            result = MapHostFileError(error);
            break;
        }
        // A short read marks the end. An image that fills its last piece exactly needs one more
        // round, which hands over 0 bytes with the end mark set.
        const bool end = count < piece;
        CopyVerifyBlock copy = *record;
        copy.sectors = count / blockSize_;
        copy.bytes = count;
        uint32_t endMark = end ? 1 : 0;
        const uint32_t answer = record->function(&copy, &endMark);
        if (answer != 0) {
            result = answer == COPY_VERIFY_WRONG_DATA ? 510 : answer == COPY_VERIFY_CANCELLED ? 7 : 8;
            break;
        }
        record->address += count / blockSize_;
        // The callback can set the end mark itself to stop early, which counts as success and
        // brings no closing call.
        if (end || endMark != 0)
            return kSuccess;
    }
    // The reader is told that nothing more comes.
    CopyVerifyBlock last = *record;
    last.buffer = nullptr;
    last.sectors = 0;
    last.bytes = 0;
    uint32_t endMark = 1;
    // The answer isn't looked at: result already holds the failure, and after a failed read the
    // block's status is 0xFFFFFFFF.
    record->function(&last, &endMark);
    return result;
}
