// What the UDF tests share: a medium of their own that writes an image into
// memory or a host file, file data generated from a seed (optionally sparse),
// File Entries that carry the data's times, a stand-in for the volume's
// directory tree, an image builder that lays a UdfVolume's zone out (with an
// ISO 9660 and Joliet file set beside it for a bridge) and writes it, and a
// small UDF reader of the tests' own that checks every tag it reads.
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
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_metadata.h"
#include "fs/udf/udf_volume.h"
#include "qnapi32.h"

namespace udftest {

// Where an image goes: bytes at offsets, null data for zeros.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    virtual bool Write(uint64_t offset, const void* data, uint64_t length) = 0;
    virtual bool Finish() { return true; }
};

class MemorySink : public ImageSink {
public:
    bool Write(uint64_t offset, const void* data, uint64_t length) override;
    std::vector<uint8_t> bytes;
};

// A host file, holes for zeros (udf_fixture_posix.cpp).
std::unique_ptr<ImageSink> MakeFileSink(const std::string& path);

// A sequential medium of a chosen type that writes from sector 0 into a sink.
class SinkMedium : public FsVolumeMedia {
public:
    SinkMedium() : FsVolumeMedia(MEDIA_KIND_ISO_IMAGE) {}

    [[nodiscard]] ResultCode Check(void*) override { return kSuccess; }
    [[nodiscard]] ResultCode Unmount(void*) override { return kSuccess; }
    bool IsMounted() const override { return true; }
    uint32_t GetEndAddress(void*) override { return end; }
    uint32_t GetWritableCapacity(void*) override { return 0xFFFFFFFFu; }
    DevSpeedList* GetSpeedList(void*, DevStatus*) override { return nullptr; }
    int32_t GetRmdDiscStatus(void*, DevStatus*) override { return -1; }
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
    uint32_t WrData(void*, const void* buffer, uint32_t length, DevStatus* status) override;
    bool WrEnd(void*, DevStatus*) override { return true; }
    bool WrCloseTrack(void*, DevStatus*) override { return true; }
    bool GetDmdi(void*, uint32_t, void*, uint32_t, uint32_t, uint32_t, DevStatus*) override { return false; }
    bool SetDmdi(void*, uint32_t, void*, uint32_t, uint32_t, uint32_t, DevStatus*) override { return false; }
    [[nodiscard]] ResultCode CpyOpen(void*, uint32_t) override { return kNotAllowed; }
    [[nodiscard]] ResultCode CpyVerifyTracks(void*, void*, void*) override { return kNotAllowed; }
    [[nodiscard]] ResultCode CpyClose(void*) override { return kSuccess; }

    // Chooses the medium type; its alignment unit follows.
    void SetType(DriveMediumType type);

    ImageSink* sink = nullptr;
    uint64_t position = 0;
    uint32_t end = 0;   // GetEndAddress
};

class TestVolume : public FsVolume {
public:
    [[nodiscard]] ResultCode ReadMedium(void*, DevReadRequest*, uint32_t) override { return kInternalError; }
};

// File contents made from a seed: every byte, or (sparse) only the first and
// the last 64 KiB, zeros between.
struct Content {
    uint64_t size = 0;
    uint32_t seed = 0;
    bool sparse = false;

    uint8_t Byte(uint64_t at) const;
    void Fill(uint64_t at, uint8_t* out, size_t length) const;
    bool IsZeroRun(uint64_t at, uint64_t length) const;
    std::string Bytes() const;   // small contents only
};

// A file's data as zone data, in user-data bytes.
class FileData : public FsVolumeZoneData {
public:
    explicit FileData(const Content& content);
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    Content content;
    uint64_t creation = 0;
    uint64_t access = 0;
    uint64_t write = 0;
    uint32_t attributes = 0;
};

// The File Entry of a FileData, written with the data's times.
class FileIcb : public UdfFEICB {
public:
    FileIcb(UdfFileSet* fileSet, FileData* file) : UdfFEICB(fileSet, UDF_OBJECT_FILE, file, false), file(file) {}
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    FileData* file;
};

// Stands in for the volume's directory tree.
class TestTree : public UdfTreeCallbacks {
public:
    [[nodiscard]] ResultCode GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char* buffer) override;
    void OnUdfDEDestroyed(UdfDirEntry* entry) override;

    std::vector<UdfDirEntry*> destroyed;
    uint32_t infoCalls = 0;
};

std::u16string U16(const std::string& utf8);
std::string Utf8(const std::u16string& text);
uint64_t FileTime(int year, int month, int day, int hour, int minute, int second);

struct ImageOptions {
    uint16_t revision = 0x0102;
    uint32_t mode = 1;
    uint32_t flags = 0;
    bool bridge = false;
    uint8_t zoneMode = 1;
    DriveMediumType medium = 11;   // DVD-R: alignment unit 16
    uint32_t endAddress = 0;
};

// A volume of one zone with a UdfVolume (and, for a bridge, an IsoVolume with
// Joliet) on it, laid out and written.
class UdfImage {
public:
    explicit UdfImage(const ImageOptions& options);
    ~UdfImage();
    UdfImage(const UdfImage&) = delete;
    UdfImage& operator=(const UdfImage&) = delete;

    // Directories and files by object name in every file system of the image;
    // null parent: the root.
    UdfDirectory* Dir(UdfDirectory* parent, const std::u16string& name);
    UdfDirEntry* File(UdfDirectory* parent, const std::u16string& name, FileData* data);
    FileData* Data(uint64_t size, uint32_t seed, bool sparse = false);
    FileData* Data(const std::string& text);
    // The ISO 9660 entry standing for a UDF directory (bridge only).
    IsoDirectory* IsoDir(UdfDirectory* dir, bool joliet);

    // Lays the zone out and writes it into `sink` (null: memory).
    [[nodiscard]] ResultCode Build(ImageSink* sink = nullptr);
    bool Save(const std::string& path) const;
    const std::vector<uint8_t>& Bytes() const { return memory.bytes; }

    ImageOptions options;
    TestVolume volume;
    FsVolumeZone zone;
    UdfVolume udf;
    IsoVolume iso;
    SinkMedium medium;
    TestTree tree;
    MemorySink memory;
    std::vector<std::unique_ptr<FileData>> files;
    std::vector<std::unique_ptr<FileIcb>> icbs;
    std::map<UdfDirectory*, std::pair<IsoDirectory*, IsoDirectory*>> isoDirs;
};

// What a tree should hold: each object by its "/"-separated path.
struct ExpectedEntry {
    std::u16string path;
    bool directory = false;
    FileData* data = nullptr;
};

// Fills the image with the tree every revision is checked with: names outside
// Latin-1, a surrogate pair, names at both length limits, a character whose
// low byte is 0 last, an empty file, two names of one file, nesting.
std::vector<ExpectedEntry> PopulateStandardTree(UdfImage* image);

// ---- a small reader of the tests' own -------------------------------------------------

struct ReadNode {
    std::u16string name;
    bool directory = false;
    bool hidden = false;
    uint64_t size = 0;
    uint16_t tag = 0;           // 261 or 266
    uint8_t fileType = 0;
    uint16_t linkCount = 0;
    uint16_t icbFlags = 0;
    uint64_t uniqueId = 0;
    uint32_t fidUniqueId = 0;   // the low 32 bits in the identifier descriptor
    uint32_t eaLength = 0;
    uint64_t modification = 0;  // file times
    std::vector<std::pair<uint32_t, uint32_t>> extents;   // absolute sector, bytes
    std::vector<ReadNode> children;
};

class UdfReader {
public:
    explicit UdfReader(const std::vector<uint8_t>& image, uint32_t sectorSize = 2048);
    // Reads the descriptors and the whole tree; false with the first fault in `error`.
    bool Open(std::string* error);

    const uint8_t* Sector(uint32_t sector) const;
    // The absolute sector of a block of partition 0 or 1.
    bool Map(uint16_t partition, uint32_t block, uint32_t* sector) const;
    // The contents of a file node.
    std::string Contents(const ReadNode& node) const;
    const ReadNode* Find(const std::u16string& path) const;

    uint32_t mainSequence = 0;
    uint32_t reserveSequence = 0;
    uint32_t integrity = 0;
    uint32_t partitionStart = 0;
    uint32_t partitionLength = 0;
    uint32_t maps = 0;
    bool metadata = false;
    uint8_t metadataFlags = 0;
    uint32_t metadataFile = 0;
    uint32_t metadataMirror = 0;
    std::vector<std::pair<uint32_t, uint32_t>> metadataExtents;   // block, blocks
    uint32_t metadataAds = 0;
    bool metadataAed = false;
    uint16_t descriptorVersion = 0;
    uint16_t minRead = 0;
    uint16_t minWrite = 0;
    uint16_t maxWrite = 0;
    uint32_t files = 0;
    uint32_t directories = 0;
    uint64_t nextUniqueId = 0;
    uint32_t lastAnchor = 0;
    std::u16string logicalVolumeId;
    std::u16string volumeId;
    ReadNode root;

private:
    bool Tag(const uint8_t* block, uint16_t expected, uint32_t location, std::string* error) const;
    bool ReadEntry(uint16_t partition, uint32_t block, ReadNode* node, uint32_t depth, std::string* error);

    const std::vector<uint8_t>& image_;
    uint32_t sectorSize_;
    uint32_t header_;
};

uint32_t Le32(const uint8_t* p);
uint16_t Le16(const uint8_t* p);

}  // namespace udftest
