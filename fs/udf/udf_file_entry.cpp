// File Entries and Extended File Entries: one block per file or directory with
// its ICB tag, times, extended attributes and allocation descriptors.
#include <cstring>

#include "base/report.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_metadata.h"
#include "fs/udf/udf_volume.h"
#include "platform/message_ids.h"
#include "qnapi32.h"

namespace {

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Bytes in front of the extended attributes. BuildFileEntry repeats 176 and 216 as attributeAt, so
// the values have to change together.
constexpr uint32_t kFileEntryHeader = 176;
constexpr uint32_t kExtendedFileEntryHeader = 216;
// A header of 24 bytes and two attributes of 52 and 56 bytes, as BuildFileEntry lays them out: 24
// + 52 + 56 = 132.
constexpr uint32_t kCopyAttributesLength = 132;
constexpr uint32_t kMaxBlockSize = 8192;

// Adds up the 48 bytes ahead of the checksum field. The largest sum is 48 * 255 = 12240, so the
// cast to 16 bits loses nothing.
uint16_t AttributeChecksum(const uint8_t* attribute) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 48; ++i)
        sum += attribute[i];
    return static_cast<uint16_t>(sum);
}

// An implementation-use extended attribute of `length` bytes with `useLength`
// bytes of implementation use behind its identifier.
void BuildImplementationAttribute(const UdfVolume* volume, uint8_t* out, uint32_t length, uint32_t useLength,
                                  uint32_t selector) {
    UdfPut32(out, 2048);
    out[4] = 1;
    UdfPut32(out + 8, length);
    UdfPut32(out + 12, useLength);
    volume->StoreEntityId(selector, out + 16);
    // Has to come last: the sum covers the type, both lengths and the identifier in bytes 0 to 47.
    UdfPut16(out + 48, AttributeChecksum(out));
}

}  // namespace

UdfFEICB::UdfFEICB(UdfFileSet* fileSet, uint8_t objectType, FsVolumeZoneData* data, bool owned)
    : FsVolumeZoneData(owned), objectType(objectType), fileSet(fileSet), data(data) {
    SetFlags(ZD_METADATA);
    (void)SetDataPriority(UDF_PRIORITY_ENTRY);
}

// Several directory entries can share one ICB, chained through nextSameIcb. Each is unhooked and
// loses its icb pointer, so a name that outlives the ICB does not point at freed memory.
UdfFEICB::~UdfFEICB() {
    while (UdfDirEntry* name = firstName) {
        firstName = name->nextSameIcb;
        name->nextSameIcb = nullptr;
        name->icb = nullptr;
    }
    linkCount = 0;
}

UdfVolume* UdfFEICB::Volume() const {
    return fileSet->volume;
}

uint8_t UdfFEICB::FileType() const {
    switch (objectType) {
    case UDF_OBJECT_DIRECTORY:
        return UDF_FILE_TYPE_DIRECTORY;
    case UDF_OBJECT_REALTIME:
        return UDF_FILE_TYPE_REALTIME;
    case UDF_OBJECT_METADATA:
        return UDF_FILE_TYPE_METADATA;
    case UDF_OBJECT_METADATA_MIRROR:
        return UDF_FILE_TYPE_METADATA_MIRROR;
    case UDF_OBJECT_METADATA_BITMAP:
        return UDF_FILE_TYPE_METADATA_BITMAP;
    default:
        return UDF_FILE_TYPE_FILE;
    }
}

// An optional file without data takes no room: ZONE_DATA_PLACE gives it size 0. Other object types
// get a File Entry even when empty.
bool UdfFEICB::IsOmitted() const {
    return objectType == UDF_OBJECT_FILE_OPTIONAL && (data == nullptr || data->GetDataLength() == 0);
}

// The test is on the present type: plain, optional and realtime files may change, while
// directories and the metadata objects keep their type and an error is reported.
void UdfFEICB::ChangeObjectType(uint8_t type) {
    if (objectType == UDF_OBJECT_FILE || objectType == UDF_OBJECT_FILE_OPTIONAL || objectType == UDF_OBJECT_REALTIME) {
        objectType = type;
        return;
    }
    ReportText(LEVEL_ERROR, "Bad object type in UdfDirEntry::ChangeObjectType()");
}

// Without a zone the default-constructed descriptor comes back. The mapping result is dropped, so
// callers get no failure from here.
UdfLongAd UdfFEICB::Location() const {
    UdfLongAd ad;
    const UdfVolume* volume = Volume();
    if (Zone() == nullptr || volume->zone == nullptr)
        return ad;
    (void)volume->MapLsn2Lba(&ad, this, volume->BlockSize());
    return ad;
}

// Bytes left for allocation descriptors in the single block of the entry. With 2048-byte blocks,
// the plain layout and copy attributes this is 2048 - 176 - 132 = 1740.
uint32_t UdfFEICB::AdRoom() const {
    const UdfVolume* volume = Volume();
    const uint32_t header = volume->descriptorVersion == 3 ? kExtendedFileEntryHeader : kFileEntryHeader;
    const uint32_t attributes = volume->copyFlag ? kCopyAttributesLength : 0;
    const uint32_t block = volume->BlockSize();
    return block > header + attributes ? block - header - attributes : 0;
}

ResultCode UdfFEICB::BuildDataAds(uint8_t* out, uint32_t room, uint32_t* length, bool* longAds) const {
    *length = 0;
    *longAds = false;
    // Splits the contiguous data into extents and stores their descriptors in `out`. Empty or
    // missing data succeeds with length 0, and a list larger than `room` gives kNotAllowed before
    // anything is stored.
    const UdfVolume* volume = Volume();
    const uint64_t bytes = data != nullptr ? data->GetDataLength() : 0;
    if (bytes == 0)
        return kSuccess;
    UdfLongAd where;
    ResultCode result = volume->MapLsn2Lba(&where, data, 0);
    if (result != kSuccess)
        return result;
    // Short descriptors carry no partition and are read relative to the partition of the entry, so
    // data lying in another partition needs the long form.
    UdfLongAd self;
    if (Zone() != nullptr) {
        result = volume->MapLsn2Lba(&self, this, 0);
        if (result != kSuccess)
            return result;
    }
    *longAds = where.location.partition != self.location.partition;
    const uint32_t block = data->Zone() != nullptr ? UdfUserBytesPerBlock(data->Zone()) : volume->BlockSize();
    // An extent length has 30 bits, and every extent but the last must fill whole blocks. With
    // 2048-byte blocks the limit is 1073739776 bytes or 524287 blocks, so a 3 GiB file needs four
    // extents, the last of 6144 bytes.
    const uint64_t maxExtent = (uint64_t{1} << 30) - block;
    const uint64_t count = (bytes + maxExtent - 1) / maxExtent;
    const uint32_t each = *longAds ? UdfLongAd::kSize : UdfShortAd::kSize;
    // Without a continuation the list must fit the File Entry: a cut list
    // would describe a shorter file.
    if (count * each > room)
        return kNotAllowed;
    uint64_t left = bytes;
    uint32_t block0 = where.location.block;
    uint32_t at = 0;
    while (left != 0) {
        const uint64_t piece = left < maxExtent ? left : maxExtent;
        const uint32_t word = UdfSetExtentLength(UDF_EXTENT_RECORDED << 30, piece);
        if (*longAds) {
            UdfLongAd ad;
            ad.extentLength = word;
            ad.location.block = block0;
            ad.location.partition = where.location.partition;
            ad.Store(out + at);
        } else {
            UdfShortAd ad;
            ad.extentLength = word;
            ad.position = block0;
            ad.Store(out + at);
        }
        at += each;
        // The division is exact for full pieces. Only the final piece can end inside a block, and
        // no extent follows it.
        block0 += static_cast<uint32_t>(piece / block);
        left -= piece;
    }
    *length = at;
    return kSuccess;
}

uint32_t UdfFEICB::BuildFileEntry(uint8_t* block, const mxObjectInfo* info, uint64_t informationLength,
                                  uint64_t blocksRecorded, bool longAds, const uint8_t* ads, uint32_t adLength) {
    // Fills `block`, which must hold a whole volume block, and returns the bytes used, or 0 when
    // header, attributes and descriptors do not fit. The descriptor version selects the layout.
    UdfVolume* volume = Volume();
    const uint32_t blockSize = volume->BlockSize();
    const bool extended = volume->descriptorVersion == 3;
    const uint32_t header = extended ? kExtendedFileEntryHeader : kFileEntryHeader;
    const uint32_t attributes = volume->copyFlag ? kCopyAttributesLength : 0;
    if (blockSize > kMaxBlockSize || header + attributes + adLength > blockSize)
        return 0;
    // Fields not stored below stay zero, and so does the rest of the block behind the descriptors.
    memset(block, 0, blockSize);
    const uint32_t location = Location().location.block;

    UdfIcbTag icbTag;
    icbTag.strategyType = 4;
    icbTag.maxEntries = 1;
    icbTag.fileType = FileType();
    icbTag.flags = longAds ? UDF_ICB_LONG_AD : UDF_ICB_SHORT_AD;
    if (info != nullptr) {
        if ((info->Attributes & MXOBJ_ARCHIVE) != 0)
            icbTag.flags |= UDF_ICB_ARCHIVE;
        if ((info->Attributes & MXOBJ_SYSTEM) != 0)
            icbTag.flags |= UDF_ICB_SYSTEM;
    }
    if (volume->copyInfo.kind == 1 || volume->copyInfo.kind == 2)
        icbTag.flags |= UDF_ICB_CONTIGUOUS | UDF_ICB_NON_RELOCATABLE;
    icbTag.Store(block + 16);
    UdfPut32(block + 36, 0xFFFFFFFFu);
    UdfPut32(block + 40, 0xFFFFFFFFu);
    UdfPut32(block + 44, IsDirectory() ? 0x14A5u : 0x1084u);
    UdfPut16(block + 48, linkCount);
    UdfPut64(block + 56, informationLength);

    // The volume's file time is the default for all four stamps. Modes 0 and 2 take the
    // modification time from `info`, mode 2 also the access and creation times. Without `info`, as
    // when Command writes, the defaults stay.
    TIMESTAMP access = volume->fileTime;
    TIMESTAMP modification = volume->fileTime;
    TIMESTAMP creation = volume->fileTime;
    const TIMESTAMP attribute = volume->fileTime;
    if (info != nullptr && (volume->fileTimeMode == 0 || volume->fileTimeMode == 2))
        modification.Set(info->LastWriteTime);
    if (info != nullptr && volume->fileTimeMode == 2) {
        access.Set(info->LastAccessTime);
        creation.Set(info->CreationTime);
    }

    uint32_t attributeAt;
    // The extended layout has a second size at 64 and a creation time at 104, which moves the
    // later fields. The plain layout has no place for the creation time, so it is dropped there.
    if (extended) {
        UdfPut64(block + 64, informationLength);
        UdfPut64(block + 72, blocksRecorded);
        access.Store(block + 80);
        modification.Store(block + 92);
        creation.Store(block + 104);
        attribute.Store(block + 116);
        UdfPut32(block + 128, 1);
        volume->StoreEntityId(UDF_EID_EFE_IMPLEMENTATION, block + 168);
        UdfPut64(block + 200, uniqueId);
        UdfPut32(block + 208, attributes);
        UdfPut32(block + 212, adLength);
        attributeAt = 216;
    } else {
        UdfPut64(block + 64, blocksRecorded);
        access.Store(block + 72);
        modification.Store(block + 84);
        attribute.Store(block + 96);
        UdfPut32(block + 108, 1);
        volume->StoreEntityId(UDF_EID_FE_IMPLEMENTATION, block + 128);
        UdfPut64(block + 160, uniqueId);
        UdfPut32(block + 168, attributes);
        UdfPut32(block + 172, adLength);
        attributeAt = 176;
    }
    // The header at 16 and 20 gives the offsets of the attribute areas: the first begins behind
    // the 24-byte header, the second at the total length and is therefore empty.
    if (attributes != 0) {
        uint8_t* ea = block + attributeAt;
        UdfPut32(ea + 16, 24);
        UdfPut32(ea + 20, kCopyAttributesLength);
        volume->MakeTag(ea, UDF_TAG_EAHD, location, 24);
        BuildImplementationAttribute(volume, ea + 24, 52, 4, UDF_EID_FREE_EA_SPACE);
        BuildImplementationAttribute(volume, ea + 76, 56, 8, UDF_EID_DVD_CGMS);
        // The attribute checksum sits in bytes 48 and 49 and covers only what precedes it, so the
        // copy information from byte 50 on can be stored afterwards.
        volume->copyInfo.Store(ea + 76 + 50);
    }
    if (adLength != 0)
        memcpy(block + attributeAt + attributes, ads, adLength);
    const uint32_t length = attributeAt + attributes + adLength;
    // Tagged last, since the tag describes the `length` bytes that must already be in place.
    volume->MakeTag(block, extended ? UDF_TAG_EFE : UDF_TAG_FE, location, length);
    return length;
}

ResultCode UdfFEICB::WriteFileEntry(void* ctx, const mxObjectInfo* info) {
    UdfVolume* volume = Volume();
    const uint32_t blockSize = volume->BlockSize();
    if (blockSize > kMaxBlockSize)
        return Internal("Inconsistency detected in UdfFEICB::WriteFileEntry()");
    uint8_t ads[kMaxBlockSize];
    uint32_t adLength = 0;
    bool longAds = false;
    // ZONE_DATA_PLACE has already tested the list against the same room, so kNotAllowed here means
    // that the data changed in between and is reported as an internal error.
    ResultCode result = BuildDataAds(ads, AdRoom(), &adLength, &longAds);
    if (result == kNotAllowed)
        return Internal("Inconsistency detected in UdfFEICB::WriteFileEntry()");
    if (result != kSuccess)
        return result;
    const uint64_t length = data != nullptr ? data->GetDataLength() : 0;
    const uint32_t dataBlock = data != nullptr && data->Zone() != nullptr ? UdfUserBytesPerBlock(data->Zone()) : blockSize;
    uint8_t block[kMaxBlockSize];
    // Recorded blocks are rounded up: 5000 bytes in 2048-byte blocks give (5000 + 2047) / 2048 =
    // 3.
    if (BuildFileEntry(block, info, length, (length + dataBlock - 1) / dataBlock, longAds, ads, adLength) == 0)
        return Internal("Inconsistency detected in UdfFEICB::WriteFileEntry()");
    return UdfSendUserData(ctx, Zone(), block, blockSize);
}

ResultCode UdfFEICB::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        SetAlignment(zone->BlockSize() < zone->SectorSize() ? zone->SectorSize() : 0);
        return kSuccess;
    case ZONE_DATA_PLACE: {
        SetSize(IsOmitted() ? 0 : zone->SectorSize());
        // The mark keeps the identifier stable when the entry is placed more than once; a second
        // call to NextUniqueId would give the file a new one.
        if ((marks & MARK_UNIQUE_ID) == 0) {
            uniqueId = Volume()->NextUniqueId();
            marks |= MARK_UNIQUE_ID;
        }
        const uint64_t bytes = data != nullptr ? data->GetDataLength() : 0;
        if (bytes != 0 && Size() != 0) {
            const uint32_t block = data->Zone() != nullptr ? UdfUserBytesPerBlock(data->Zone()) : zone->UserDataSize();
            const uint64_t maxExtent = (uint64_t{1} << 30) - block;
            const uint64_t count = (bytes + maxExtent - 1) / maxExtent;
            // The widest form: the data may lie in the other partition.
            const uint32_t each = Volume()->HasMetaData() ? UdfLongAd::kSize : UdfShortAd::kSize;
            // Checked at placing, so that an oversized file is refused before its entry is
            // written.
            if (count * each > AdRoom()) {
                ReportText(LEVEL_ERROR, "File is too large for a UDF File Entry");
                return kNotAllowed;
            }
        }
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        // Omitted files were placed with size 0 and have no block to write.
        if (GetRecLength() == 0)
            return kSuccess;
        return WriteFileEntry(ctx, nullptr);
    default:
        return kInternalError;
    }
}
