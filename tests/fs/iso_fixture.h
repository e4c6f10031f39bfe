// What the ISO 9660 tests share: a medium of their own that keeps the sectors
// it is sent in memory, file data of the tests' own, a stand-in for the
// volume's directory tree, an image builder that lays an IsoVolume's zone out
// and writes it, and a small ECMA-119 reader of the tests' own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_volume.h"

// The test program is shared with the UDF tests: everything here lives in a
// namespace of its own.
namespace isotest {

// A medium that records sequentially into memory from sector 0.
class MemoryMedium : public FsVolumeMedia {
public:
    MemoryMedium() : FsVolumeMedia(MEDIA_KIND_ISO_IMAGE) {}

    [[nodiscard]] ResultCode Check(void*) override { return kSuccess; }
    [[nodiscard]] ResultCode Unmount(void*) override { return kSuccess; }
    bool IsMounted() const override { return true; }
    uint32_t GetEndAddress(void*) override { return 0xFFFFFFFFu; }
    uint32_t GetWritableCapacity(void*) override { return 0xFFFFFFFFu; }
    DevSpeedList* GetSpeedList(void*, DevStatus*) override { return nullptr; }
    int32_t GetRmdDiscStatus(void*, DevStatus*) override { return 0; }
    uint32_t GetRecOption1() const override { return 1; }
    uint32_t GetRecOption3() const override { return 0; }
    uint32_t GetRecOption4() const override { return 0; }
    uint32_t GetFormatDisc() const override { return 0; }
    void SetFormatDisc(uint32_t) override {}
    uint32_t GetAddrOption() const override { return 1; }
    uint32_t GetBookType() const override { return 1; }
    bool LockForRecording(void*, DevStatus*) override { return true; }
    bool UnlockFromRecording(void*, DevStatus*) override { return true; }
    uint32_t IsLockedForRecording() const override { return 1; }
    bool IncOpenTrack(void*, uint8_t, DevStatus*) override { return false; }
    uint32_t IsIncrementalSession() const override { return 0; }
    uint32_t IsIncTrackOpen() const override { return 0; }
    uint32_t IsIncDataWritten() const override { return 0; }
    DevIncParams* IncGetParam(void*, DevStatus*) override { return nullptr; }
    bool IncFormatTrack(void*, uint32_t, DevStatus*) override { return false; }
    bool IncSetCallback(void*, const DevIncCallback*, DevStatus*) override { return false; }
    bool IncFormat(void*, const DevIncFormatRequest*, DevStatus*) override { return false; }
    uint32_t IncWrite(void*, uint32_t*, const void*, uint32_t, DevStatus*) override { return 0xFFFFFFFFu; }
    bool IncFlush(void*, uint32_t, DevStatus*) override { return true; }
    bool IncCloseTrack(void*, DevStatus*) override { return true; }
    bool Erase(void*, uint32_t, uint32_t, DevStatus*) override { return false; }
    bool FinaliseSession(void*, uint8_t, uint8_t, const uint8_t*, DevStatus*) override { return true; }
    bool WrSetSession(void*, SessionBlock*, DevStatus*) override { return true; }
    bool WrGetSession(void*, SessionBlock*, DevStatus*) override { return true; }
    uint32_t WrData(void*, const void* buffer, uint32_t length, DevStatus*) override;
    bool WrEnd(void*, DevStatus*) override { return true; }
    bool WrCloseTrack(void*, DevStatus*) override { return true; }
    bool GetDmdi(void*, uint32_t, void*, uint32_t, uint32_t, uint32_t, DevStatus*) override { return false; }
    bool SetDmdi(void*, uint32_t, void*, uint32_t, uint32_t, uint32_t, DevStatus*) override { return false; }
    [[nodiscard]] ResultCode CpyOpen(void*, uint32_t) override { return kNotAllowed; }
    [[nodiscard]] ResultCode CpyVerifyTracks(void*, void*, void*) override { return kNotAllowed; }
    [[nodiscard]] ResultCode CpyClose(void*) override { return kSuccess; }

    std::vector<uint8_t> bytes;
};

class TestFsVolume : public FsVolume {
public:
    [[nodiscard]] ResultCode ReadMedium(void*, DevReadRequest*, uint32_t) override { return kInternalError; }
};

// File contents as zone data: user-data bytes, written into 2048-byte units
// (behind a form-1 subheader in 2336-byte sectors).
class TestFileData : public FsVolumeZoneData {
public:
    explicit TestFileData(std::vector<uint8_t> contents);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    const std::vector<uint8_t>& Contents() const { return contents_; }

private:
    std::vector<uint8_t> contents_;
};

// Stands in for the volume's directory tree: each linked entry has a record
// with its last-write time; destroyed entries are noted.
class TestDirTree : public IsoDirTreeLink {
public:
    struct Record {
        uint64_t lastWrite = 0;
        bool fail = false;
    };

    [[nodiscard]] ResultCode GetIsoObjectInfo(VolDirEntry* record, IsoDirEntry* entry, mxObjectInfo* info,
                                char* sourcePath) override;
    void OnIsoDEDestroyed(VolDirEntry* record, IsoDirEntry* entry) override;

    // Links the entry to a new record with this last-write time.
    void Link(IsoDirEntry* entry, uint64_t lastWrite);
    Record* RecordOf(IsoDirEntry* entry);

    std::vector<std::unique_ptr<Record>> records;
    std::vector<std::pair<VolDirEntry*, IsoDirEntry*>> destroyed;
    uint32_t infoCalls = 0;
};

std::u16string U16(const std::string& utf8);
std::string Utf8(const std::u16string& text);
std::string Utf8(const char16_t* text);

// A file time for a UTC calendar date.
uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);

// A volume of one zone with an IsoVolume on it, laid out and written into memory.
class IsoImage {
public:
    explicit IsoImage(uint8_t mode = 1, bool joliet = false);
    ~IsoImage();
    IsoImage(const IsoImage&) = delete;
    IsoImage& operator=(const IsoImage&) = delete;

    IsoFileSet* Iso() { return iso.Primary(); }
    IsoFileSet* Joliet() { return iso.Joliet(); }

    // A new directory or file named `name` (an object name: identifiers come from
    // the file set's rules, uniqueness suffixes included) under `parent`.
    IsoDirectory* AddDir(IsoFileSet* fileSet, IsoDirectory* parent, const std::u16string& name);
    IsoDirEntry* AddFile(IsoFileSet* fileSet, IsoDirectory* parent, const std::u16string& name,
                         TestFileData* data);
    // A file's contents, kept by the image.
    TestFileData* Data(const std::vector<uint8_t>& contents);
    TestFileData* Data(const std::string& contents);

    // Lays the zone out from sector 0 and writes it; 0 on success.
    [[nodiscard]] ResultCode Build();
    // Records the volume into an ISO image file through the engine: the image
    // medium (a blank DVD-R), the session layout and the record sequence.
    [[nodiscard]] ResultCode Record(const std::string& path);

    const uint8_t* Sector(uint32_t sector) const { return medium.bytes.data() + uint64_t{sector} * zone.SectorSize(); }
    uint32_t SectorCount() const { return static_cast<uint32_t>(medium.bytes.size() / zone.SectorSize()); }

    TestFsVolume volume;
    FsVolumeZone zone;
    IsoVolume iso;
    MemoryMedium medium;
    TestDirTree tree;
    std::vector<std::unique_ptr<TestFileData>> files;
};

// ---- a small reader of the tests' own ----------------------------------------------

struct ReadRecord {
    uint32_t offset;          // byte offset in the image
    uint32_t length;
    uint32_t extent;
    uint32_t size;
    uint8_t flags;
    std::vector<uint8_t> id;  // as recorded, version suffix included
    uint8_t date[7];
    std::vector<uint8_t> systemUse;
};

struct ReadPathRecord {
    uint32_t extent;
    uint16_t parent;
    std::vector<uint8_t> id;
};

// User-data view of an image: 2048-byte logical blocks (behind the subheader in
// 2336-byte sectors).
class IsoReader {
public:
    IsoReader(const std::vector<uint8_t>& image, uint32_t sectorSize);
    const uint8_t* Block(uint32_t block) const;
    uint32_t BlockCount() const;
    // The descriptor of type 1 (primary) or 2 (supplementary), null when none.
    const uint8_t* Descriptor(uint8_t type) const;
    // The records of a directory, "." and ".." included; fails the test on a
    // record that crosses a block.
    std::vector<ReadRecord> Directory(uint32_t extent, uint32_t size) const;
    std::vector<ReadPathRecord> PathTable(uint32_t location, uint32_t size, bool msbFirst) const;

private:
    const std::vector<uint8_t>& image_;
    uint32_t sectorSize_;
    uint32_t header_;
};

// ECMA-119 9.3 order of two file identifiers (name, extension, version), as
// recorded; pad is the blank of the identifier's character set.
int EcmaCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint8_t pad, bool ucs2);

uint32_t Le32(const uint8_t* p);
uint32_t Be32(const uint8_t* p);
uint16_t Le16(const uint8_t* p);
uint16_t Be16(const uint8_t* p);

}  // namespace isotest
