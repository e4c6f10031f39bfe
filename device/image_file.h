// The image recorder's file: a whole disc in one host file. A text table of
// contents for people at 0, two binary copies of the table of contents (each
// with its name and MD5) at 0x10000 and 0x18000, the CD-EXT block of the CD
// family at 0x20000, then the data of every track, each on a 4 KiB boundary.
//
// This header holds the layout of those blocks, the file-library error map of
// the image recorder, ImageFile (the file with its access rules, the tables of
// contents, their copies and checks) and the few host services the image file
// needs beyond the file library (image_file_posix.cpp, image_file_win32.cpp):
// keeping writers of one image exclusive, telling regular files from devices,
// sparse files and finding the holes of a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "platform/filelib.h"

// ---- file layout --------------------------------------------------------------
constexpr uint64_t kImageTextOffset = 0x00000;
constexpr uint32_t kImageTextBlockSize = 0x10000;
constexpr uint32_t kImageTextLimit = 32768;        // the text itself, with its CR LF pairs
constexpr uint64_t kImageCopy1Offset = 0x10000;
constexpr uint64_t kImageCopy2Offset = 0x18000;
constexpr uint32_t kImageTocSize = 8192;           // as written
constexpr uint32_t kImageTocLargeSize = 32768;     // also accepted when read
constexpr uint64_t kImageCdExtOffset = 0x20000;
constexpr uint32_t kImageCdExtSize = 0x20000;
constexpr uint64_t kImageDataOffsetV1 = 0x20000;
constexpr uint64_t kImageDataOffsetV2 = 0x40000;
constexpr uint64_t kImageTrackAlignment = 4096;
constexpr uint64_t kImageMinimumSize = 0x20000;
constexpr size_t kImagePathSize = 1024;            // the recorder's path, with its terminator
constexpr uint32_t kImageBufferSize = 0x40000;     // the page-aligned I/O buffer
constexpr uint64_t kFilePositionUnknown = ~uint64_t{0};

constexpr char kImageTocName[] = "Tarvo Image Recorder (TOC)";
constexpr char kImageCdExtName[] = "Tarvo Image Recorder (CD-EXT)";
constexpr uint32_t kImageBuilderType = 10;

// Offsets inside a binary copy of the table of contents.
enum : uint32_t {
    TOC_NAME = 0,
    TOC_MD5 = 32,
    TOC_HASHED_FROM = 128,
    TOC_VERSION = 128,
    TOC_TIME = 136,
    TOC_IDENTITY = 144,
    TOC_NEVER_LOCKED = 160,
    TOC_FIRST_TRACK = 512,
    TOC_LAST_TRACK = 513,
    TOC_FIRST_SESSION = 514,
    TOC_LAST_SESSION = 515,
    TOC_APPENDABLE = 516,
    TOC_DISC_STATE = 524,
    TOC_CONFIG_BYTES_51 = 564,
    TOC_CONFIG_WORD_56 = 568,
    TOC_CONFIG_WORD_60_SET = 572,
    TOC_MEDIUM_BITS = 573,
    TOC_MEDIUM_TYPE = 574,
    TOC_FEATURES = 576,
    TOC_CONFIG_WORD_72 = 580,
    TOC_BLOCK_SIZE = 584,
    TOC_CONTENT_BITS = 586,
    TOC_CAPACITY = 588,
    TOC_CONFIG_WORD_88 = 592,
    TOC_CONFIG_WORD_100 = 596,
    TOC_TOP_SPEED = 600,
    TOC_CONFIG_WORD_108 = 604,
    TOC_DRIVE_CLASS = 609,
    TOC_CAPABILITIES = 612,
    TOC_CONFIG_WORD_124 = 616,
    TOC_CONFIG_WORDS_132 = 624,
    TOC_CONFIG_BYTE_148 = 640,
    TOC_TRACK_MODES = 644,
    TOC_DAO_MODES = 648,
    TOC_CATALOGUE = 652,
    TOC_TRACKS = 668,
};

constexpr uint32_t kImageTocEntrySize = 64;
constexpr uint32_t kImageTrackNumbers = 100;    // entries 0 to 99
constexpr uint32_t kImageMaxTrack = 99;

// One 64-byte track entry of the binary table of contents.
#pragma pack(push, 1)
struct ImageTocEntry {
    uint8_t session;
    uint8_t track;
    uint8_t control;
    uint8_t state;
    uint8_t blockMode;
    uint8_t reserved5[3];
    uint32_t start;
    uint32_t flags;
    uint32_t preGap;
    uint32_t packetSize;
    uint32_t length;
    uint32_t firstWritten;
    uint32_t writtenEnd;
    uint32_t pause;
    uint8_t reserved40[8];
    char isrc[16];
};
#pragma pack(pop)

static_assert(sizeof(ImageTocEntry) == kImageTocEntrySize, "track entry is 64 bytes");
static_assert(TOC_TRACKS + kImageTrackNumbers * kImageTocEntrySize <= kImageTocSize, "entries fit the block");

// Offsets inside the CD-EXT block.
enum : uint32_t {
    CDEXT_NAME = 0,
    CDEXT_MD5 = 32,
    CDEXT_HASHED_FROM = 128,
    CDEXT_VERSION = 128,
    CDEXT_KIND = 512,
    CDEXT_PACK_COUNT = 516,
    CDEXT_LONG_PACKS = 520,
    CDEXT_PACKS = 544,
    CDEXT_INDEX_TABLE = 0x10220,
};

constexpr uint32_t kCdExtPackBytes = 0x10000;
constexpr uint32_t kCdExtIndexPoints = 98;
constexpr uint32_t kCdExtIndexEntrySize = kCdExtIndexPoints * 4;   // 392

static_assert(CDEXT_INDEX_TABLE + kImageTrackNumbers * kCdExtIndexEntrySize <= kImageCdExtSize,
              "index table fits the block");

// The in-memory CD-EXT record.
struct ImageCdExt {
    uint32_t indexPoints[kImageTrackNumbers][kCdExtIndexPoints];
    uint32_t kind;
    uint32_t packCount;
    uint32_t longPacks;        // 1: 24-byte packs, 0: 18-byte packs
    uint8_t packs[kCdExtPackBytes];
};

// ---- statuses of the image file -------------------------------------------------
enum : DevStatus {
    IMG_EXISTS = DevStatusFromResult(kImageNotMade),          // 0x58FF02: the file to be created is not empty
    IMG_NOT_FOUND = DevStatusFromResult(kImageNotFound),       // 0x59FF02
    IMG_ACCESS_DENIED = DevStatusFromResult(kImageAccessDenied),   // 0x5BFF02: the file is held by another process
    IMG_NOT_OURS = DevStatusFromResult(kImageNotOurs),        // 0x5CFF02: not an image of this recorder
    IMG_BAD_VERSION = DevStatusFromResult(kImageBadVersion),     // 0x5DFF02
    IMG_TOO_MANY_FILES = DevStatusFromResult(kImageTooManyFiles),  // 0x5EFF02
    IMG_DISK_FULL = DevStatusFromResult(kImageDiskFull),       // 0x5FFF02
    IMG_OTHER = DevStatusFromResult(kImageOther),           // 0x60FF02
    IMG_BUSY = DevStatusFromResult(kBusy),              // 0x1FF00
    IMG_BAD_POINTER = DevStatusFromResult(kBadPointer),       // 0x3FF00
    IMG_BAD_VALUE = DevStatusFromResult(kBadParameter),         // 0x4FF00
    IMG_NO_MEMORY = DevStatusFromResult(kOutOfMemory),         // 0x6FF00
    IMG_CANCELLED = DevStatusFromResult(kCancelled),         // 0x7FF00
};

// True for the statuses of the image file itself (byte 1 is 0xFF).
constexpr bool IsImageFileStatus(DevStatus status) {
    return ((status >> 8) & 0xFFu) == 0xFFu;
}

// The device status word of a file-library error number.
DevStatus FileErrorToDevError(uint32_t error);
// A plain forward to the file library's 64-bit seek.
uint32_t SeekFileSetEx(DosFile* file, uint64_t offset, uint64_t* position);

// How long the image file waits for others (milliseconds): while access is
// denied, for the first binary copy, for the CD-EXT block; and the step between
// tries of the copies.
struct ImageRetryTimes {
    uint32_t accessDenied = 10000;
    uint32_t accessStep = 100;
    uint32_t copy1 = 5000;
    uint32_t cdExt = 2000;
    uint32_t blockStep = 500;
};
const ImageRetryTimes& GetImageRetryTimes();
// Tests only: shorter waits.
void SetImageRetryTimesForTesting(const ImageRetryTimes& times);

// Every attempt of a file operation on an image is a device point of the fault
// seam (base/fault.h): "open", "create", "seek", "read", "write", "commit",
// "info", "size", "close", "delete", with the offset and byte count where they
// apply; an injected error stands for the file library's error of that attempt.

// ---- host services (image_file_posix.cpp, image_file_win32.cpp) ---------------------
// What lies at a path: nothing, a regular file, or something else (a device, a
// FIFO, a directory), which an image never is.
enum class ImagePathKind { Missing, Regular, Other };
ImagePathKind GetImagePathKind(const char* name);
// True when the open file is a regular file.
bool IsRegularImageFile(DosFile* file);
// Takes the writer's lock of an image file without waiting: one writer per
// image, in this process or another; readers take none. It goes with the open
// file. False when another writer holds it.
bool LockImageWriter(DosFile* file);
// Bytes from the system's random source (an image's identity).
void ImageRandomBytes(uint8_t* buffer, size_t count);
// Asks the file system to keep unwritten areas sparse (the result is ignored).
void MarkImageSparse(DosFile* file);
// The first offset at or after `offset`, below `end`, that may hold data other
// than zeros (`end` when the range is a hole). Where the system cannot tell,
// `offset` itself: the caller then compares.
uint64_t NextImageData(DosFile* file, uint64_t offset, uint64_t end);

// ---- the file ------------------------------------------------------------------------
struct VirtDisc;

// The parts of a binary copy of the table of contents that are read back,
// checked before any is taken.
struct ImageToc {
    uint32_t version;
    uint64_t time;
    uint8_t identity[16];
    bool neverLocked;
    uint8_t firstTrack, lastTrack, firstSession, lastSession;
    bool appendable;
    uint8_t discState;
    bool word60;
    uint8_t mediumBits;
    uint8_t mediumType;
    uint16_t blockSize;
    uint32_t capacity;
    uint8_t words132[16];
    uint8_t byte148;
    char catalogue[16];
    ImageTocEntry entries[kImageTrackNumbers];
};

// How MakeFile came by the file it uses: on failure a created file is deleted,
// an empty one used is left empty again.
enum class ImageOrigin { None, Created, UsedEmpty };

// The image file of one image recorder object: opening with the retries that
// bridge other handles, transfers at 64-bit offsets (whole 512-byte sectors
// under unbuffered access), the tables of contents with their dirty marks, and
// which of the two copies is known to be good. Status words are its results.
//
// What keeps a recorded session safe: the caller commits track data before a
// table that claims them is written; of the two binary copies the one not known
// to be good is written first, so that one good copy is on the file at every
// moment; and the file is cut only after the new table is in place.
class ImageFile {
public:
    // `path` lives as long as the object (the recorder's own copy of it).
    explicit ImageFile(const char* path) : path_(path) {}
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    // Takes the page-aligned I/O buffer; false without memory.
    bool Init();

    bool IsOpen() const { return file_ != nullptr; }
    bool Writable() const { return writable_; }
    bool Unbuffered() const { return unbuffered_; }
    void SetUnbuffered(bool unbuffered) { unbuffered_ = unbuffered; }
    uint32_t TocBlockSize() const { return tocBlockSize_; }
    // The 256 KiB page-aligned buffer through which the tables travel.
    uint8_t* Buffer() { return buffer_; }

    DevStatus Open(bool writable, bool quiet);
    DevStatus Close();
    // Closes and forgets everything known of the file.
    void Reset();
    DevStatus Read(uint64_t offset, void* buffer, uint32_t count, bool quiet);
    DevStatus Write(uint64_t offset, const void* buffer, uint32_t count, bool commit);
    // Commits what was written since the last commit.
    DevStatus CommitWritten();
    DevStatus Size(uint64_t* size);
    DevStatus SetSize(uint64_t size);
    // Zeros over a byte range of the file, leaving alone what reads as zeros already.
    DevStatus ZeroRange(uint64_t offset, uint64_t count);
    // Tells the system that a long read goes front to back.
    void AdviseStreaming(uint64_t at, uint32_t count);

    // ---- creating (MakeFile) ------------------------------------------------------
    // Opens the path for writing when it is an empty regular file, else creates it.
    DevStatus Create(ImageOrigin* origin);
    // After a failed MakeFile: a created file goes, an empty one used is emptied again.
    void UndoCreate(ImageOrigin origin);
    void MarkSparse();

    // ---- the tables ------------------------------------------------------------------
    // The table changed: everything is written at the next WriteToc (the CD-EXT
    // block with `cdExt`).
    void MarkChanged(bool cdExt);
    void MarkCdExtChanged() { dirty_ = cdExtDirty_ = true; }
    // Marks the table changed without the parts (a track under way).
    void MarkDirty() { dirty_ = true; }
    bool Dirty() const { return dirty_; }
    // What is on the file counts again; the copies are read whole next time.
    void ForgetTable() {
        dirty_ = false;
        ForgetCopies();
    }
    void ForgetCopies() { copyKnownGood_[0] = copyKnownGood_[1] = false; }
    // Writes what is marked dirty, the time stamp made strictly larger.
    DevStatus WriteToc(VirtDisc& disc, const uint8_t* identity);
    // True when a good copy is known and its time stamp is the one in memory.
    bool TocUnchanged(uint64_t stamp);
    // Reads the first good copy (copy 1 with its retries, else copy 2).
    DevStatus ReadCopies(ImageToc* toc);
    // 0 when the file is as long as the table says (`wanted`), else IMG_NOT_OURS.
    DevStatus CheckLength(uint64_t wanted);
    // Reads the CD-EXT block into the record, index points up to the last track.
    DevStatus ReadCdExt(ImageCdExt* cdExt, uint32_t lastTrack);
    // The table was read: nothing is dirty but what reading found to rewrite.
    void TocTaken(bool cdExtWanted);
    // CD blocks are no multiples of 512 bytes: unbuffered access ends.
    DevStatus ReopenBuffered();

private:
    void ReportFile(uint32_t id, uint32_t error) const;
    uint32_t Seek(uint64_t offset, uint32_t count);
    DevStatus ReadCopy(uint64_t offset, bool retry);
    DevStatus WriteCopies(VirtDisc& disc, const uint8_t* identity);
    DevStatus WriteCdExt(const VirtDisc& disc);
    DevStatus WriteText(const VirtDisc& disc);
    DevStatus AddTextLine(const char* line);
    DevStatus AddTrackLines(const VirtDisc& disc);
    DevStatus AddTrackLine(const VirtDisc& disc, uint32_t number);
    DevStatus AddFileLine(const VirtDisc& disc, uint32_t number);

    const char* path_;
    bool unbuffered_ = false;
    DosFile* file_ = nullptr;
    // Where the file pointer stands (kFilePositionUnknown after anything that
    // may have moved it): a transfer seeks only when it differs.
    uint64_t position_ = kFilePositionUnknown;
    bool uncommitted_ = false;            // written or resized since the last commit
    bool writable_ = false;
    bool dirty_ = false;                  // the table changed since it was last written
    uint32_t tocBlockSize_ = 0xFFFFFFFFu;
    uint8_t* buffer_ = nullptr;
    bool textDirty_ = true;
    bool copyDirty_[2] = {true, true};
    bool cdExtDirty_ = true;
    bool copyKnownGood_[2] = {false, false};
};
