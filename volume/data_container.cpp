// Data containers: the file data of a data volume and their source records.
#include "volume/data_container.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/report.h"
#include "engine/file_sender.h"
#include "engine/source_read_ahead.h"
#include "engine/volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/host_walk.h"
#include "volume/mx_volume.h"
#include "volume/vol_dir_entry.h"

namespace {

// Stores the value least significant byte first, whatever the host's byte order: 0x12345678
// becomes 78 56 34 12. Get32 is its exact inverse.
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The low half goes first, which keeps all eight bytes in ascending significance and matches the
// order Get64 reads.
void Put64(uint8_t* at, uint64_t value) {
    Put32(at, static_cast<uint32_t>(value));
    Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t Get32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

uint64_t Get64(const uint8_t* at) {
    return Get32(at) | (uint64_t{Get32(at + 4)} << 32);
}

// Gives the next multiple of four: 9 becomes 12, 12 stays 12 and 0 stays 0, so a missing path
// takes no room in a record.
uint32_t RoundUp4(uint32_t value) {
    return (value + 3u) & ~3u;
}

// A power of two has a single bit set, so 2048 & 2047 is 0, while 2336 & 2335 is not. Zero would
// pass that test too and is therefore excluded first.
bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Writes three 64-bit values in the order GetIdentity reads them. The `known` flag is not stored;
// the length of the record tells whether an identity is there.
void PutIdentity(uint8_t* at, const SourceIdentity& identity) {
    Put64(at, identity.volumeId);
    Put64(at + 8, identity.fileId);
    Put64(at + 16, identity.writeTime);
}

// The identity behind the path of a record of `length` bytes whose path takes `pathBytes`.
void GetIdentity(const uint8_t* record, uint32_t length, uint32_t pathBytes, SourceIdentity* identity) {
    *identity = SourceIdentity{};
    // A record stored without an identity ends right after its padded path. It is recognised by
    // that length alone, and the result then keeps its default state.
    if (length < pathBytes + kSourceIdentitySize)
        return;
    // The offsets repeat those of PutIdentity; a change to one side needs the same change to the
    // other.
    const uint8_t* at = record + pathBytes;
    identity->volumeId = Get64(at);
    identity->fileId = Get64(at + 8);
    identity->writeTime = Get64(at + 16);
    identity->known = true;
}

}  // namespace

// Takes the identity from a directory search result. Setting `known` is what makes SetInfo and
// SetPathName store it.
SourceIdentity IdentityOf(const HostFindData& data) {
    SourceIdentity identity;
    identity.volumeId = data.volumeId;
    identity.fileId = data.fileId;
    identity.writeTime = data.writeTime;
    identity.known = true;
    return identity;
}

// ---- DataContainer ------------------------------------------------------------------------

// A volume holds these by the hundred thousand: a 64-bit build's object pools
// serve exactly these sizes (base/object_memory.cpp).
static_assert(sizeof(void*) == 4 || (sizeof(VolDirEntry) == 40 && sizeof(IsoDirEntry) == 88 &&
                                     sizeof(UdfDirEntry) == 96 && sizeof(DataContainer) == 96 &&
                                     sizeof(DataContainerIcb) == 104),
              "the pooled sizes of the volume records changed");

DataContainer::DataContainer(MxVolume* owner) : FsVolumeZoneData(false), owner(owner) {
    SetFlags(ZD_USER_DATA_SIZE);
    MarkHostSource(true);
}

// Cuts every link that leads to this object before it goes: the attached entries, their UDF,
// Joliet and ISO records, the source record in the volume's store, and the ICB.
DataContainer::~DataContainer() {
    // The head moves on before the entry's own links are cleared, so each pass works on an entry
    // that the list no longer holds.
    while (VolDirEntry* attached = first) {
        first = attached->next;
        if (attached->udf != nullptr && icb != nullptr && attached->udf->icb == icb)
            (void)attached->udf->AttachIcb(nullptr);
        // A directory record may refer to other data by now, so its data object is cleared only
        // where it still is this container.
        for (IsoDirEntry* entry : {attached->joliet, attached->iso}) {
            if (entry != nullptr && entry->DataObject() == this)
                (void)entry->SetDataObject(nullptr);
        }
        attached->container = nullptr;
        attached->next = nullptr;
    }
    // The store needs the length as well as the offset to free a record, which is why recordLength
    // is kept beside it.
    if (record != kNoSourceRecord && owner != nullptr)
        (void)owner->SourceStore().FreeVariableRecord(record, recordLength);
    record = kNoSourceRecord;
    // Both directions of the link are cleared before the delete; the ICB's destructor then finds
    // no container and does not call back into this half-destroyed object.
    if (icb != nullptr) {
        DataContainerIcb* fileEntry = icb;
        icb = nullptr;
        fileEntry->container = nullptr;
        delete fileEntry;
    }
}

// Counts by walking the list, so the cost grows with the number of attached entries.
uint32_t DataContainer::RecordCount() const {
    uint32_t count = 0;
    for (const VolDirEntry* at = first; at != nullptr; at = at->next)
        ++count;
    return count;
}

// Packs the source's description into one record of the volume's store, which keeps the container
// itself small. The layout is attributes at 0, the three times at 4, 12 and 20, the path length at
// 28, then the path padded to four bytes, then the identity if known. It works once per container;
// a second call is refused.
ResultCode DataContainer::SetInfo(const char* source, const mxObjectInfo* info, const SourceIdentity* identity) {
    if (record != kNoSourceRecord) {
        ReportInternalError("Addressed container has already been initialised in DataContainer::SetInfo()");
        return kInternalError;
    }
    // The buffer belongs to the volume and is shared, so whatever an earlier call left in it is
    // overwritten here.
    uint8_t* buffer = owner->WorkBuffer();
    const uint32_t bufferSize = owner->WorkBufferSize();
    if (buffer == nullptr || bufferSize < kSourceRecordHeader + 1) {
        ReportInternalError("Got illegal buffer in DataContainer::SetInfo()");
        return kInternalError;
    }
    // The length counts the terminating zero. A null source gives 0, which GetInfo later returns
    // as an empty path.
    const uint32_t pathLength = source != nullptr ? static_cast<uint32_t>(strlen(source)) + 1 : 0;
    const uint32_t identityLength = identity != nullptr && identity->known ? kSourceIdentitySize : 0;
    if (pathLength > bufferSize - kSourceRecordHeader - identityLength) {
        ReportBadRequest("Name of source file is too long in DataContainer::SetInfo()");
        return kBadFileName;
    }
    // The size is tested before a record is allocated, so a refusal has nothing to undo.
    if (info->Size > kMaxZoneDataOffset) {
        ReportBadRequest("Source file is too big in DataContainer::SetInfo()");
        return kBadParameter;
    }
    const uint32_t length = kSourceRecordHeader + RoundUp4(pathLength) + identityLength;
    // Clearing the whole length first also sets the padding bytes behind the path. A path of 10
    // bytes is followed by 2 zero bytes before the identity starts.
    memset(buffer, 0, length);
    Put32(buffer, info->Attributes);
    Put64(buffer + 4, info->CreationTime);
    Put64(buffer + 12, info->LastAccessTime);
    Put64(buffer + 20, info->LastWriteTime);
    Put32(buffer + 28, pathLength);
    if (pathLength != 0)
        memcpy(buffer + kSourceRecordHeader, source, pathLength);
    if (identityLength != 0)
        PutIdentity(buffer + kSourceRecordHeader + RoundUp4(pathLength), *identity);
    uint32_t offset = kNoSourceRecord;
    TempFile& store = owner->SourceStore();
    ResultCode result = store.AllocVariableRecord(&offset, length);
    if (result != kSuccess)
        return result;
    // The container takes over the record only after it is written. If the write fails the record
    // is given back, and the container still counts as uninitialised.
    result = store.WriteVariableRecord(offset, length, buffer);
    if (result != kSuccess) {
        (void)store.FreeVariableRecord(offset, length);
        return result;
    }
    record = offset;
    recordLength = length;
    // The size is not part of the record; it lives in the zone data, where AppendFile of a
    // compound container can raise it later.
    SetSize(info->Size);
    return kSuccess;
}

// Reads the whole record into the volume's shared work buffer. The bytes hold only until the next
// use of that buffer, so callers must copy out what they need. `where` is the text reported if the
// buffer is missing or too small.
ResultCode DataContainer::ReadRecord(const char* where) const {
    if (owner->WorkBuffer() == nullptr || owner->WorkBufferSize() < recordLength) {
        ReportInternalError(where);
        return kInternalError;
    }
    return owner->SourceStore().ReadVariableRecord(record, recordLength, owner->WorkBuffer());
}

// Reads back what SetInfo stored. Path, info and identity are each optional, and the caller may
// pass null for those it does not need.
ResultCode DataContainer::GetInfo(char* path, size_t size, mxObjectInfo* info, SourceIdentity* identity) const {
    // Emptied first, so that a caller sees an empty string and no stale path if a later step
    // fails.
    if (path != nullptr && size != 0)
        path[0] = 0;
    if (record == kNoSourceRecord) {
        ReportInternalError("Addressed container has not been initialised in DataContainer::GetInfo()");
        return kInternalError;
    }
    const ResultCode result = ReadRecord("Got illegal buffer in DataContainer::GetInfo()");
    if (result != kSuccess)
        return result;
    const uint8_t* buffer = owner->WorkBuffer();
    if (info != nullptr) {
        memset(info, 0, sizeof *info);
        info->StructLength = sizeof *info;
        info->Attributes = Get32(buffer);
        info->CreationTime = Get64(buffer + 4);
        info->LastAccessTime = Get64(buffer + 12);
        info->LastWriteTime = Get64(buffer + 20);
        // This is the current length of the zone data, for a compound file the sum of its parts. A
        // container that is in no zone reports 0.
        info->Size = Zone() != nullptr ? GetDataLength() : 0;
    }
    // The identity's place depends on the stored path length: it follows the path rounded up to
    // four bytes, just as SetInfo laid it out.
    if (identity != nullptr)
        GetIdentity(buffer, recordLength, kSourceRecordHeader + RoundUp4(Get32(buffer + 28)), identity);
    if (path != nullptr) {
        const uint32_t pathLength = Get32(buffer + 28);
        // Both numbers include the terminating zero, so a path of exactly `size` bytes still fits.
        // By now info and identity are filled, even if the path is refused.
        if (pathLength > size) {
            ReportBadRequest("Path name of source file is too long in DataContainer::GetInfo()");
            return kNotAllowed;
        }
        if (pathLength != 0)
            memcpy(path, buffer + kSourceRecordHeader, pathLength);
        else if (size != 0)
            path[0] = 0;
    }
    return kSuccess;
}

// Describes the source for a caller that knows just the zone data. The cast is unchecked, so
// `data` must be a DataContainer. False means there is no usable source: no record, a failed read
// or an empty path.
bool DataContainer::DescribeSource(FsVolumeZoneData* data, SourceDescription* description) {
    const auto* container = static_cast<const DataContainer*>(data);
    if (container->record == kNoSourceRecord || container->owner == nullptr)
        return false;
    mxObjectInfo info;
    if (container->GetInfo(description->path, sizeof description->path, &info, &description->identity) != kSuccess ||
        description->path[0] == 0)
        return false;
    description->length = container->GetDataLength();
    description->mode = container->GetFileOpenMode();
    // The attribute is stored in the negative; the local-disk mode is set when MXOBJ_NOT_LOCAL is
    // absent.
    if ((info.Attributes & MXOBJ_NOT_LOCAL) == 0)
        description->mode |= kLocalDiskMode;
    return true;
}

// Compares kind and size only, not the contents or the times. A path that can't be queried counts
// as success here.
ResultCode DataContainer::CheckSourceUnchanged(const char* path, uint64_t expected) {
    uint64_t size = 0;
    uint32_t kind = 0;
    const uint32_t error = HostGetFileSize(path, &size, &kind);
    if (error != 0)
        return kSuccess;   // the sender reports the missing file itself
    if (kind == HOST_OBJECT_FILE && size == expected)
        return kSuccess;
    return ReportSourceChanged(path);
}

// Answers the zone's requests: adopting resets the alignment, placing needs no work, and writing
// streams the source file. Other requests are an internal error.
ResultCode DataContainer::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        SetAlignment(0);
        return kSuccess;
    case ZONE_DATA_PLACE:
        return kSuccess;
    case ZONE_DATA_WRITE: {
        // Data already marked as recorded must not be sent a second time.
        if ((Flags() & ZD_RECORDED) != 0) {
            ReportInternalError("Writing requested for recorded object in DataContainer::Command()");
            return kInternalError;
        }
        char path[kHostPathSize];
        mxObjectInfo info;
        SourceIdentity identity;
        ResultCode result = ReadRecord("Got illegal buffer in DataContainer::Command()");
        if (result == kSuccess)
            result = GetInfo(path, sizeof path, &info, &identity);
        if (result != kSuccess)
            return result;
        // An empty file occupies no sectors, so its source is not even opened.
        if (GetDataLength() == 0)
            return kSuccess;
        // The size and the identity are checked on the opened file.
        return SendRecDataFromFile(this, ctx, path, (info.Attributes & MXOBJ_NOT_LOCAL) == 0, false, 0,
                                   GetDataLength(), &identity);
    }
    default:
        return kInternalError;
    }
}

// A plain container has exactly one source; DataCompContainer overrides this to accept more.
ResultCode DataContainer::AppendFile(const char*, const HostFindData*, uint64_t) {
    ReportBadRequest("File is not a compound file in DataContainer::AppendFile()");
    return kNotAllowed;
}

// Links a volume entry to this data and, if the container is in no zone yet, puts it into one.
// Several entries may share a container, in which case the data is stored once.
ResultCode DataContainer::AttachEntry(VolDirEntry* entry, FsVolumeZone* zone) {
    if (entry == nullptr) {
        ReportInternalError("Bad entry detected in DataContainer::AttachEntry()");
        return kInternalError;
    }
    // An entry belongs to one container at a time, so it leaves its former one before it is linked
    // here.
    if (entry->container != nullptr && entry->container != this)
        entry->DetachContainer(true);
    // An entry that is already attached here skips this step; linking it twice would make the list
    // run in a circle. New entries go to the front.
    if (entry->container == nullptr) {
        entry->container = this;
        entry->next = first;
        first = entry;
    }
    // An ICB that no UDF name refers to serves no entry and is dropped. The links are cleared
    // first, for the same reason as in the destructor.
    if (icb != nullptr && icb->firstName == nullptr) {
        DataContainerIcb* fileEntry = icb;
        icb = nullptr;
        fileEntry->container = nullptr;
        delete fileEntry;
    }
    // Without a zone from the caller, the owner's data zone is used. A container already in a zone
    // stays where it is, whatever `zone` says.
    if (first != nullptr && Zone() == nullptr) {
        FsVolumeZone* target = zone;
        ResultCode result = kSuccess;
        if (target == nullptr)
            result = owner->GetDataZone(&target);
        if (result == kSuccess && target != nullptr)
            result = target->AddData(this);
        else if (result == kSuccess)
            result = kInternalError;
        if (result != kSuccess) {
            ReportInternalError("No zone specified for container in DataContainer::AttachEntry()");
            return result;
        }
    }
    return kSuccess;
}

// Takes one entry off the list and clears the links of its directory records to this data. With
// `deleteWhenEmpty` the container deletes itself along with its last entry, so the caller must not
// touch it afterwards.
void DataContainer::DetachEntry(VolDirEntry* entry, bool deleteWhenEmpty) {
    if (entry == nullptr || entry->container != this) {
        ReportInternalError("Entry is attached to different container in DataContainer::DetachEntry()");
        return;
    }
    // Walks the links rather than the entries, so removing the first entry needs no special case.
    for (VolDirEntry** at = &first; *at != nullptr; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            break;
        }
    }
    // The record's entries no longer describe this data.
    if (entry->udf != nullptr && icb != nullptr && entry->udf->icb == icb)
        (void)entry->udf->AttachIcb(nullptr);
    for (IsoDirEntry* iso : {entry->joliet, entry->iso}) {
        if (iso != nullptr && iso->DataObject() == this)
            (void)iso->SetDataObject(nullptr);
    }
    entry->container = nullptr;
    entry->next = nullptr;
    // Removing the entry may have taken the last name from the ICB, so this test has to follow the
    // AttachIcb call above.
    if (icb != nullptr && icb->firstName == nullptr) {
        DataContainerIcb* fileEntry = icb;
        icb = nullptr;
        fileEntry->container = nullptr;
        delete fileEntry;
    }
    if (first == nullptr) {
        if (deleteWhenEmpty)
            delete this;
        else
            Detach();
    }
}

// Gives the container its UDF file entry. An existing one is kept, so repeated calls for further
// names of the same data share it.
ResultCode DataContainer::MakeContainerICB(UdfDirEntry* entry) {
    if (icb != nullptr)
        return kSuccess;
    DataContainerIcb* fileEntry = new DataContainerIcb(entry->fileSet, this);
    if (fileEntry == nullptr) {
        ReportOutOfMemory("DataContainer::MakeContainerICB()");
        return kOutOfMemory;
    }
    FsVolumeZone* zone = nullptr;
    ResultCode result = owner->GetDataZone(&zone);
    if (result == kSuccess)
        result = zone != nullptr ? zone->AddData(fileEntry) : 8;
    // `icb` is still unset here, so after a failure the container has no file entry and a later
    // call can try again.
    if (result != kSuccess) {
        fileEntry->container = nullptr;
        delete fileEntry;
        return result;
    }
    icb = fileEntry;
    return kSuccess;
}

// Destroys the entries themselves, whereas DetachEntry leaves them alive. The container then goes
// too or just leaves its zone.
void DataContainer::DestroyEntries(DataContainer* container, bool deleteContainer) {
    if (container == nullptr)
        return;
    while (VolDirEntry* entry = container->first) {
        // Entry and list are separated before the entry is destroyed, so the list head does not
        // point at a dead entry in the meantime.
        container->first = entry->next;
        entry->container = nullptr;
        entry->next = nullptr;
        VolDirEntry::Destroy(entry);
    }
    if (deleteContainer)
        delete container;
    else
        container->Detach();
}

// ---- DataContainerIcb ------------------------------------------------------------------------

DataContainerIcb::DataContainerIcb(UdfFileSet* fileSet, DataContainer* container)
    : UdfFEICB(fileSet, UDF_OBJECT_FILE, container, false), container(container) {
    (void)SetDataPriority(UDF_PRIORITY_ENTRY);
}

// Covers the case where the ICB is deleted from elsewhere: the container forgets it and keeps no
// dangling pointer. When the container itself deletes it, `container` is already null.
DataContainerIcb::~DataContainerIcb() {
    if (container != nullptr && container->icb == this)
        container->ForgetIcb();
}

// Handles the write only, because the file entry needs the source's attributes and times; other
// requests go to the base class.
ResultCode DataContainerIcb::Command(void* ctx, uint32_t op) {
    if (op != ZONE_DATA_WRITE)
        return UdfFEICB::Command(ctx, op);
    if (GetRecLength() == 0)
        return kSuccess;
    mxObjectInfo info;
    memset(&info, 0, sizeof info);
    if (container != nullptr) {
        // A null path skips the copying of the name. The volume's work buffer is overwritten all
        // the same.
        const ResultCode result = container->GetInfo(nullptr, 0, &info);
        if (result != kSuccess)
            return result;
    }
    return WriteFileEntry(ctx, container != nullptr ? &info : nullptr);
}

// ---- compound files --------------------------------------------------------------------------

DccFile::~DccFile() {
    if (record != kNoSourceRecord && owner != nullptr)
        (void)owner->SourceStore().FreeVariableRecord(record, recordLength);
}

// Stores the path, padded to four bytes, and then the identity. Unlike the record of SetInfo there
// is no header: the path length, size and attributes stay in the object.
ResultCode DccFile::SetPathName(const char* path, const SourceIdentity* identity) {
    uint8_t* buffer = owner->WorkBuffer();
    if (buffer == nullptr) {
        ReportInternalError("Got illegal buffer in DccFile::SetPathName()");
        return kInternalError;
    }
    const uint32_t length = static_cast<uint32_t>(strlen(path)) + 1;
    const uint32_t identityLength = identity != nullptr && identity->known ? kSourceIdentitySize : 0;
    if (length + identityLength > owner->WorkBufferSize()) {
        ReportBadRequest("Name of source file is too long in DccFile::SetPathName()");
        return kBadFileName;
    }
    // A path of 10 characters has length 11 with its zero and takes 12 bytes, with the identity
    // behind them if it is known.
    const uint32_t stored = RoundUp4(length) + identityLength;
    memset(buffer, 0, stored);
    memcpy(buffer, path, length);
    if (identityLength != 0)
        PutIdentity(buffer + RoundUp4(length), *identity);
    uint32_t offset = kNoSourceRecord;
    TempFile& store = owner->SourceStore();
    ResultCode result = store.AllocVariableRecord(&offset, stored);
    if (result != kSuccess)
        return result;
    result = store.WriteVariableRecord(offset, stored, buffer);
    if (result != kSuccess) {
        (void)store.FreeVariableRecord(offset, stored);
        return result;
    }
    // Set only after a successful write, so a failed call leaves the part without a record and its
    // destructor has nothing to free.
    record = offset;
    recordLength = stored;
    pathLength = length;
    return kSuccess;
}

ResultCode DccFile::GetPathName(char* buffer, size_t size, SourceIdentity* identity) const {
    if (buffer != nullptr && size != 0)
        buffer[0] = 0;
    if (record == kNoSourceRecord) {
        ReportInternalError("Addressed container has not been initialised in DccFile::GetPathName()");
        return kInternalError;
    }
    if (owner->WorkBuffer() == nullptr || owner->WorkBufferSize() < recordLength) {
        ReportInternalError("Got illegal buffer in DccFile::GetPathName()");
        return kInternalError;
    }
    const ResultCode result = owner->SourceStore().ReadVariableRecord(record, recordLength, owner->WorkBuffer());
    if (result != kSuccess)
        return result;
    // Uses the length kept in the object to find the identity. It is filled in before the path is
    // measured against `size`.
    if (identity != nullptr)
        GetIdentity(owner->WorkBuffer(), recordLength, RoundUp4(pathLength), identity);
    if (pathLength > size) {
        ReportBadRequest("Path name of source file is too long in DccFile::GetPathName()");
        return kNotAllowed;
    }
    memcpy(buffer, owner->WorkBuffer(), pathLength);
    return kSuccess;
}

DataCompContainer::~DataCompContainer() {
    // The loop asks for the first part anew each time, so it relies on a deleted part leaving the
    // list.
    while (DccFile* part = FirstPart())
        delete part;
}

// Adds a further source behind those already there. The new part is linked and the size raised
// only after every test has passed, so a refused file leaves the container as it was.
ResultCode DataCompContainer::AppendFile(const char* source, const HostFindData* data, uint64_t limit) {
    DccFile* part = new DccFile(owner);
    if (part == nullptr) {
        ReportOutOfMemory("DataCompContainer::AppendFile()");
        return kOutOfMemory;
    }
    const SourceIdentity identity = IdentityOf(*data);
    ResultCode result = part->SetPathName(source, &identity);
    if (result != kSuccess) {
        delete part;
        return result;
    }
    // The host reports the size in two halves: high 1 and low 0 mean 4294967296 bytes.
    part->size = (uint64_t{data->sizeHigh} << 32) | data->sizeLow;
    part->attributes = data->attributes;
    const uint64_t total = Size() + part->size;
    // The second test catches a 64-bit sum that wrapped round, since such a sum is smaller than
    // either of its terms.
    if (total > kMaxZoneDataOffset || total < part->size) {
        delete part;
        ReportBadRequest("File is too big in DataCompContainer::AppendFile()");
        return kBadParameter;
    }
    // ISO 9660 and Joliet record 32-bit lengths: the whole file must stay within them.
    if (total > limit) {
        delete part;
        ReportBadRequest("Source file is too big for ISO 9660 or Joliet volumes");
        return kBadParameter;
    }
    // The size now covers the first source and every part. Parts are kept in the order they were
    // added, which is also the order they are written in.
    SetSize(total);
    parts.PushBack(part);
    return kSuccess;
}

// With no parts appended, the file is written like a plain container. The recorded test comes
// first because WriteFiles does not make it.
ResultCode DataCompContainer::Command(void* ctx, uint32_t op) {
    if (op == ZONE_DATA_WRITE) {
        if ((Flags() & ZD_RECORDED) != 0) {
            ReportInternalError("Writing requested for recorded object in DataContainer::Command()");
            return kInternalError;
        }
        if (FirstPart() != nullptr)
            return WriteFiles(ctx);
    }
    return DataContainer::Command(ctx, op);
}

// Writes the first source and then the parts as one continuous file. All sources are checked
// before the first byte is sent, so a changed size is found before recording of this file starts.
ResultCode DataCompContainer::WriteFiles(void* ctx) {
    FsVolumeZone* zone = Zone();
    if (zone == nullptr)
        return kInternalError;
    const uint32_t unit = FileDataSender::TransferLimit(this);
    if (!IsPowerOfTwo(unit)) {
        ReportInternalError("Illegal block size detected in DataCompContainer::WriteFiles()");
        return kInternalError;
    }
    void* buffer = nullptr;
    ResultCode result = FileDataSender::GetWriteBuffer(this, ctx, &buffer);
    if (result != kSuccess)
        return result;

    // The first source's own size is not stored anywhere; it is what the parts leave of the total.
    // With a total of 5000 and parts of 1500 and 500, the first source has 3000 bytes.
    uint64_t partsTotal = 0;
    for (const DccFile* part = FirstPart(); part != nullptr; part = NextPart(part))
        partsTotal += part->size;
    const uint64_t total = GetDataLength();
    // Keeps the subtraction total - partsTotal, used twice below, from wrapping.
    if (partsTotal > total) {
        ReportInternalError("Inconsistent length of file in DataCompContainer::WriteFiles()");
        return kInternalError;
    }
    mxObjectInfo info;
    char* name = static_cast<char*>(malloc(kHostPathSize));
    if (name == nullptr) {
        ReportOutOfMemory("DataCompContainer::WriteFiles()");
        return kOutOfMemory;
    }
    // `info` is filled here and used again further down for the first source's attributes.
    result = GetInfo(name, kHostPathSize, &info);
    // Each part must still be what it was when it was appended.
    if (result == kSuccess)
        result = CheckSourceUnchanged(name, total - partsTotal);
    for (const DccFile* part = FirstPart(); result == kSuccess && part != nullptr; part = NextPart(part)) {
        result = part->GetPathName(name, kHostPathSize);
        if (result == kSuccess)
            result = CheckSourceUnchanged(name, part->size);
    }

    // The parts follow each other byte by byte through one sector buffer.
    FilePart record = {};
    // This one record serves all the sources, so the fill level of the sector buffer carries over
    // from the end of one file to the start of the next.
    record.objectRemaining = total;
    record.sector = static_cast<uint8_t*>(buffer);
    record.sectorSize = zone->BlockSize();
    record.userBytes = unit;
    const auto sendPart = [&](const char* path, uint64_t size, bool local) -> ResultCode {
        const size_t length = strlen(path);
        // The name must fit together with its terminating zero, which the copy below includes.
        if (length >= sizeof record.name)
            return kBadFileName;
        memcpy(record.name, path, length + 1);
        record.partRemaining = size;
        record.localDisk = local ? 1 : 0;
        record.zeroMode = 0;
        return FileDataSender::SendFile(this, ctx, &record);
    };
    // Read once more because the checks above left the last part's path in `name`. The identity
    // goes straight into the record that is handed to the sender.
    if (result == kSuccess)
        result = GetInfo(name, kHostPathSize, nullptr, &record.identity);
    if (result == kSuccess)
        result = sendPart(name, total - partsTotal, (info.Attributes & MXOBJ_NOT_LOCAL) == 0);
    for (const DccFile* part = FirstPart(); result == kSuccess && part != nullptr; part = NextPart(part)) {
        // Replaces the previous source's identity along with its path, so both describe the same
        // file.
        result = part->GetPathName(name, kHostPathSize, &record.identity);
        if (result == kSuccess)
            result = sendPart(name, part->size, (part->attributes & MXOBJ_NOT_LOCAL) == 0);
    }
    // The single release for every outcome after the allocation; the steps above carry `result`
    // along and do not return early.
    free(name);
    if (result != kSuccess)
        return result;
    // Every byte of the total must have been consumed by now, otherwise the file would be shorter
    // than its directory records say.
    if (record.objectRemaining != 0) {
        ReportInternalError("Inconsistent length of file in DataCompContainer::WriteFiles()");
        return kInternalError;
    }
    // Sends the last, partly filled sector. With 2048 user bytes a total of 5000 fills two sectors
    // and leaves 904 bytes for this one.
    if (record.filled != 0)
        return zone->SendRecData(ctx, record.sector, record.sectorSize);
    return kSuccess;
}
