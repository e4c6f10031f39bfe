// Video CD volumes (types 1, 2, 3, 7 and 8): track 1 holds the ISO 9660 file
// system (with an optional Joliet twin) of 2336-byte Mode 2 sectors, the
// system files at their fixed sectors and the menu pages as segment items;
// every further track holds one title, written sector by sector from its
// MPEG program stream. The volume checks every title and menu page against
// its variant when it is added, builds the play sequence at every layout and
// is recorded through a device.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "vcd/av_stream.h"
#include "vcd/play_sequence.h"
#include "vcd/system_files.h"
#include "volume/data_volume.h"

class IsoDirEntry;
class MxFileHandle;
class VideoCdVolume;

// What both Video CD volume forms share: track 1 of 2336-byte sectors with
// its file system and directories, one track zone per title, the blank-CD
// mount, the single finalisation type and the write.
class VideoCdBaseVolume : public DataVolume {
public:
    VideoCdBaseVolume();
    ~VideoCdBaseVolume() override;

    [[nodiscard]] ResultCode MountDev(void* ctx, DevBase* device, DevMounts* mounts) override;
    [[nodiscard]] ResultCode WriteToDisc(void* ctx, uint32_t finalisation) override;
    [[nodiscard]] ResultCode WriteToImage(void* ctx, const char* path, const void* imageOptions) override;
    [[nodiscard]] ResultCode GetUsedImageSpace(void* ctx, const void* imageOptions, FsSpaceInfo* info) override;
    [[nodiscard]] ResultCode AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam) override;
    [[nodiscard]] ResultCode WriteTracksToDisc(void* ctx, const char* prefix, const void* copyDescriptor) override;
    [[nodiscard]] ResultCode WriteDiscToDisc(void* ctx, DevBase* source, const void* copyDescriptor,
                                             const void* copyBlock) override;
    [[nodiscard]] ResultCode AddCdiApplication(void* ctx, const char* first, const char* second) override;
    [[nodiscard]] ResultCode SetFinalisation(void* ctx, uint32_t value) override;

    uint32_t Type() const { return static_cast<uint32_t>(volumeType); }
    bool Super() const { return IsSuperVideoCdType(Type()); }
    const char16_t* SystemDirectory() const { return Super() ? u"SVCD" : u"VCD"; }
    uint32_t TitleCount() const { return titleCount_; }
    // Finds the directory `name` of the root, or makes it.
    [[nodiscard]] ResultCode EnsureDirectory(void* ctx, const char16_t* name);

protected:
    // Volume set, INFO option words, the file systems of track 1 and the
    // directories every disc of the type has; the type is checked by the caller.
    [[nodiscard]] ResultCode CreateBase(void* ctx, const void* options);

    FsVolumeZone* titleZones_[kMaxPsdTitles] = {};
    uint32_t titleCount_ = 0;
    uint32_t infoOption1_ = 0, infoOption2_ = 0;
};

// Every file of the volume: its ISO 9660 entry (and Joliet twin) in a
// directory of track 1, and at the same time the zone data that places and
// writes its sectors.
class VideoCdFile : public FsVolumeZoneData {
public:
    explicit VideoCdFile(VideoCdBaseVolume* volume, bool owned = false) : FsVolumeZoneData(owned), volume_(volume) {}
    ~VideoCdFile() override;

    // Names the entries (`name` in both file systems), gives them this object as
    // data and adds them to the directory `path` of the root ("" the root).
    [[nodiscard]] ResultCode AddEntries(void* ctx, const char16_t* directory, const char16_t* name, uint8_t kind,
                                        uint8_t xaFileNumber);
    void DropEntries();

protected:
    // The common ADOPT: a zone of 2336-byte sectors with 2048 bytes of user data.
    [[nodiscard]] ResultCode Adopt();
    // Sends `size` bytes as Form 1 sectors of 2048 bytes (at least one), the last marked.
    [[nodiscard]] ResultCode WriteBytes(void* ctx, const uint8_t* data, uint32_t size);
    // Names a system file of `kind` (VCD_FILE_*) in the volume's system directory, with its data priority.
    [[nodiscard]] ResultCode AddSystemFile(void* ctx, uint32_t kind);

    VideoCdBaseVolume* volume_;
    IsoDirEntry* iso_ = nullptr;
    IsoDirEntry* joliet_ = nullptr;
};

enum : uint32_t {
    VCD_FILE_INFO = 0,
    VCD_FILE_ENTRIES = 1,
    VCD_FILE_LOT = 2,
    VCD_FILE_PSD = 3,
    VCD_FILE_SEARCH = 4,
    VCD_FILE_TRACKS = 5,
};

class VideoCdSystemFile final : public VideoCdFile {
public:
    VideoCdSystemFile(VideoCdVolume* volume, uint32_t code);
    [[nodiscard]] ResultCode Create(void* ctx);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

private:
    VideoCdVolume* owner_;
    uint32_t code_;
};

// CONTENT.PLV in the root: a text section for the disc and one per title,
// with the application's texts and the path of each title's file.
class VideoCdPlvFile final : public VideoCdFile {
public:
    explicit VideoCdPlvFile(VideoCdVolume* volume);
    ~VideoCdPlvFile() override;
    [[nodiscard]] ResultCode Create(void* ctx);
    // Index 0 the disc, n title n; a null or empty text clears the slot.
    [[nodiscard]] ResultCode AssignText(uint32_t index, const char* text);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // The file's bytes into `out` (null: only measured); gives their count.
    uint32_t Contents(char* out) const;

private:
    VideoCdVolume* owner_;
    static constexpr uint32_t kSlots = 99;
    char* texts_[kSlots] = {};
};

// A title's file (a track of its own) or a menu page (segment items in track 1).
class VideoCdAvFile final : public VideoCdFile {
public:
    VideoCdAvFile(VideoCdVolume* volume, bool segment);
    ~VideoCdAvFile() override;
    // Analyses and checks the source; names and registers the file.
    [[nodiscard]] ResultCode Create(void* ctx, const char* source, uint32_t number);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Marks the entries and makes a play list for each.
    [[nodiscard]] ResultCode DefineEntries(const uint32_t* offsets, uint32_t count);

    VideoCdAvStream stream;
    bool segment;
    uint32_t number = 0;         // title number, or the first segment item
    uint32_t menu = 0;           // segment files: the menu they belong to
    uint32_t waitSeconds = 0;    // titles: attribute 1000
    bool loop = false;           // titles: attribute 1001
    VideoCdPlayList* lists[kMaxTitleEntries] = {};
    VideoCdSelectionList selection;
    MxFileHandle* handle = nullptr;
    char name[16] = {};          // the file's name in its directory
    ListItem link;               // in the volume's list of segment files (by item order)

private:
    VideoCdVolume* owner_;
    char source_[1024] = {};
};

class VideoCdVolume final : public VideoCdBaseVolume {
public:
    VideoCdVolume();
    ~VideoCdVolume() override;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file) override;
    [[nodiscard]] ResultCode TitleDefineEntries(void* ctx, uint32_t title, const uint32_t* entries,
                                                uint32_t count) override;
    [[nodiscard]] ResultCode MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file) override;
    [[nodiscard]] ResultCode SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data) override;
    [[nodiscard]] ResultCode MenuCreatePlayList(void* ctx, MxHandleObject** handle, uint32_t number,
                                                const void* record) override;
    [[nodiscard]] ResultCode MenuCreateNavigationObject(void* ctx, MxHandleObject** handle, uint32_t number,
                                                        const void* record) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;

    // The disc as the system files see it after layout (its tables live in the volume).
    void DescribeDisc(VcdDiscLayout* disc);
    const VideoCdPlaySequence& Sequence() const { return sequence_; }
    // The name of title n's file ("" when the slot has none).
    const char* TitleFileName(uint32_t title) const;

private:
    [[nodiscard]] ResultCode UpdatePsd(void* ctx);
    [[nodiscard]] ResultCode MakeSystemFile(void* ctx, uint32_t code, VideoCdSystemFile** file);
    void DestroySystemFile(VideoCdSystemFile** file);
    uint32_t TotalEntries() const;

    VideoCdSystemFile* info_ = nullptr;
    VideoCdSystemFile* entries_ = nullptr;
    VideoCdSystemFile* search_ = nullptr;
    VideoCdSystemFile* tracks_ = nullptr;
    VideoCdSystemFile* lot_ = nullptr;
    VideoCdSystemFile* psd_ = nullptr;
    VideoCdPlvFile* plv_ = nullptr;
    VideoCdAvFile* titles_[kMaxPsdTitles] = {};
    VideoCdAvFile* segments_[kMaxSegmentItems] = {};
    uint32_t segmentCount_ = 0;
    uint32_t itemsInUse_ = 0;
    VideoCdPlaySequence sequence_;
    // Tables of the play-sequence build and the system files, kept here and
    // not on the stack of the recording.
    PsdTitle psdTitles_[kMaxPsdTitles];
    PsdPage psdPages_[kMaxSegmentItems];
    VcdTitleLayout layoutTitles_[kMaxPsdTitles];
    VcdSegmentLayout layoutSegments_[kMaxSegmentItems];
};

// Gives the factory the maker of the Video CD types 1, 2, 3, 7 and 8.
void RegisterVideoCdVolumeTypes();
