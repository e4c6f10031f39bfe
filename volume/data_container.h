// Data containers: the zone data that give the files of a data volume their
// bytes. A container keeps its source (attributes, times, host path) not in
// memory but as one record of the volume's source-description store, and at
// WRITE reads the host file and sends its sectors. One container may serve
// several records of the tree (the same data under several names, and one
// object in UDF, Joliet and ISO 9660); for UDF it owns the one File Entry
// (DataContainerIcb) that all their UDF names share. A compound container
// (DataCompContainer) concatenates several host files into one volume file.
//
// Source-description record (little-endian): 0 attributes, 4 creation time,
// 12 last access time, 20 last write time, 28 path length with its NUL (0
// without path), 32 the host path; the record is 32 bytes plus the path
// length rounded up to a multiple of 4. A source taken from the host has the
// identity of its file behind that (volume, file number and last write time,
// eight bytes each), which writing checks the file against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/charset.h"
#include "base/list.h"
#include "base/result.h"
#include "engine/file_sender.h"
#include "engine/zone.h"
#include "fs/udf/udf_directory.h"
#include "qnapi32.h"

class MxVolume;
class DataContainerIcb;
struct SourceDescription;
struct VolDirEntry;

constexpr uint32_t kNoSourceRecord = 0xFFFFFFFFu;
constexpr uint32_t kSourceRecordHeader = 32;
constexpr uint32_t kSourceIdentitySize = 24;
// The identity of the file a host find record describes.
SourceIdentity IdentityOf(const HostFindData& data);
// The attribute bits a source description keeps.
constexpr uint32_t kSourceAttributeMask = 0x80001037u;

class DataContainer : public FsVolumeZoneData {
public:
    explicit DataContainer(MxVolume* owner);
    // Detaches every record, frees the store record and deletes the File Entry.
    ~DataContainer() override;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Appends a further part; a plain container refuses. `limit` is the largest
    // length the file systems of the file can record.
    [[nodiscard]] virtual ResultCode AppendFile(const char* source, const HostFindData* data, uint64_t limit);

    // Writes the source description once and sets the length; `identity`,
    // when given, is what the source file must still be at writing.
    [[nodiscard]] ResultCode SetInfo(const char* source, const mxObjectInfo* info,
                                     const SourceIdentity* identity = nullptr);
    // Reads it back: the path into `path` (`size` bytes) when given, the
    // information and the source's identity when asked for.
    [[nodiscard]] ResultCode GetInfo(char* path, size_t size, mxObjectInfo* info,
                                     SourceIdentity* identity = nullptr) const;
    // The volume's source describer: the file a plain container sends whole.
    static bool DescribeSource(FsVolumeZoneData* data, SourceDescription* description);

    [[nodiscard]] ResultCode AttachEntry(VolDirEntry* record, FsVolumeZone* zone);
    void DetachEntry(VolDirEntry* record, bool deleteWhenEmpty);
    [[nodiscard]] ResultCode MakeContainerICB(UdfDirEntry* entry);
    // Detaches and deletes every record (clearing their entries), then deletes
    // the container (deleteContainer) or only takes it out of its zone.
    static void DestroyEntries(DataContainer* container, bool deleteContainer);

    // The File Entry is gone: it clears the container's pointer.
    void ForgetIcb() { icb = nullptr; }
    bool HasRecords() const { return first != nullptr; }
    uint32_t RecordCount() const;

    // ---- fields ----------------------------------------------------------------
    MxVolume* owner;
    uint32_t record = kNoSourceRecord;
    uint32_t recordLength = 0;
    VolDirEntry* first = nullptr;
    DataContainerIcb* icb = nullptr;

protected:
    // Reads the source description into the owner's work buffer; the record's
    // header and path then lie there.
    [[nodiscard]] ResultCode ReadRecord(const char* where) const;
    // 0 when the source file still has `expected` bytes, else 405 with messages.
    [[nodiscard]] static ResultCode CheckSourceUnchanged(const char* path, uint64_t expected);
};

// The UDF File Entry of a container, shared by all UDF names of its data.
class DataContainerIcb : public UdfFEICB {
public:
    DataContainerIcb(UdfFileSet* fileSet, DataContainer* container);
    ~DataContainerIcb() override;
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;

    DataContainer* container;
};

// A further part of a compound container.
class DccFile : public ListItem {
public:
    explicit DccFile(MxVolume* owner) : owner(owner) {}
    ~DccFile() override;

    // The path record; `identity`, when given, is kept behind the path.
    [[nodiscard]] ResultCode SetPathName(const char* path, const SourceIdentity* identity = nullptr);
    [[nodiscard]] ResultCode GetPathName(char* buffer, size_t size, SourceIdentity* identity = nullptr) const;

    MxVolume* owner;
    uint32_t record = kNoSourceRecord;
    uint32_t recordLength = 0;
    uint32_t pathLength = 0;
    uint64_t size = 0;
    uint32_t attributes = 0;
};

class DataCompContainer : public DataContainer {
public:
    // Its parts are sent one after the other, never read ahead.
    explicit DataCompContainer(MxVolume* owner) : DataContainer(owner) { MarkHostSource(false); }
    ~DataCompContainer() override;

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    [[nodiscard]] ResultCode AppendFile(const char* source, const HostFindData* data, uint64_t limit) override;
    [[nodiscard]] ResultCode WriteFiles(void* ctx);

    DccFile* FirstPart() const { return ListFirst<DccFile>(parts); }
    DccFile* NextPart(const DccFile* part) const { return ListNext(parts, part); }
    size_t PartCount() const { return parts.Count(); }

    ListHead parts;
};
