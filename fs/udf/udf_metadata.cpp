/*
 * Lays out and writes the metadata partition of a UDF volume: a file and a mirror whose contents
 * are the structures gathered in a separate metadata zone. Create puts both File Entries, the
 * sections that stand for the contents, and the separator into the main zone. Placing the
 * separator gives the size of the metadata, which LayOutSections then divides among the sections.
 * At writing, each section passes its slice to the metadata zone, while the File Entries record as
 * extents the places the sections were given. So the sections must be sized and placed before a
 * File Entry or the partition map is written.
 */
#include "fs/udf/udf_metadata.h"

#include <cstring>
#include <initializer_list>

#include "base/report.h"
#include "engine/volume.h"
#include "fs/udf/udf_volume.h"
#include "platform/message_ids.h"

namespace {

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Sizes the stack buffers in CommandWriteFile, which refuses a larger block before touching them.
constexpr uint32_t kMaxBlock = 8192;

}  // namespace

// ---- sections ---------------------------------------------------------------------------

UdfMetaDataSection::UdfMetaDataSection(UdfMetaData* metaData, uint32_t index)
    : FsVolumeZoneData(false), metaData(metaData), index(index) {
    SetFlags(ZD_MEDIUM_ALIGNED);
    link.section = this;
}

// Adopting and placing need no work here, because size and offset are set from outside by
// LayOutSections. Writing sends the bytes of the metadata zone from offset onwards, for the
// recorded length.
ResultCode UdfMetaDataSection::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
    case ZONE_DATA_PLACE:
        return kSuccess;
    case ZONE_DATA_WRITE: {
        // Sections past the end of the metadata get size zero in LayOutSections and have nothing
        // to write.
        if (GetRecLength() == 0)
            return kSuccess;
        FsVolumeMetaZone* meta = Zone() != nullptr ? GetMetaZone(Zone()) : nullptr;
        if (meta == nullptr)
            return Internal("Inconsistency detected in UdfMetaDataSection::Command()");
        return meta->WriteSection(ctx, offset, GetRecLength());
    }
    default:
        return kInternalError;
    }
}

UdfMetaData::~UdfMetaData() {
    DeleteSections();
}

ResultCode UdfMetaData::CreateSections() {
    if (count != 0)
        return kSuccess;
    for (uint32_t i = 0; i < kUdfMetaSections; ++i) {
        auto* section = new UdfMetaDataSection(this, i);
        if (section == nullptr) {
            DeleteSections();
            return QN_OUT_OF_MEMORY();
        }
        // Inserting behind the last node keeps the list in index order. LayOutSections hands out
        // rising offsets in that order and CommandWriteFile records extents in it, so another
        // order would scramble the file.
        ListNode::MoveAfter(&section->link.node, sections.prev);
    }
    count = kUdfMetaSections;
    return kSuccess;
}

// Goes by the list and not by count, so it also frees the partial list left when CreateSections
// fails midway. Resetting count lets CreateSections build the list anew.
void UdfMetaData::DeleteSections() {
    while (UdfMetaDataSection* section = First()) {
        section->link.node.Unlink();
        delete section;
    }
    count = 0;
}

// An empty list succeeds without doing anything, which is what happens for a mirror that has no
// sections of its own. On failure the sections already added stay in the zone.
ResultCode UdfMetaData::SetPriority(uint32_t priority) {
    FsVolumeZone* zone = partition->volume->zone;
    for (UdfMetaDataSection* section = First(); section != nullptr; section = Next(section)) {
        ResultCode result = section->SetDataPriority(priority);
        if (result == kSuccess)
            result = zone->AddData(section);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// ---- the File Entries of the metadata file and its mirror ------------------------------

UdfMetaDataFEICB::UdfMetaDataFEICB(UdfMetaDataPartition* partition, uint8_t objectType)
    : UdfFEICB(partition->volume->fileSet, objectType, nullptr, false), partition(partition) {
    // The entry locates the metadata file, so it must lie outside that file, in the main zone. The
    // base is built from partition->volume, so the partition has to set its volume before
    // constructing its two entries.
    ClearFlags(ZD_METADATA);
    SetFlags(ZD_MEDIUM_ALIGNED);
    marks |= MARK_UNIQUE_ID;
    (void)SetDataPriority(objectType == UDF_OBJECT_METADATA ? UDF_PRIORITY_METADATA_FILE : UDF_PRIORITY_METADATA_MIRROR);
}

ResultCode UdfMetaDataFEICB::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_PLACE: {
        const ResultCode result = UdfFEICB::Command(ctx, op);
        if (result != kSuccess)
            return result;
        const FsVolumeZone* zone = Zone();
        // Reserves 8192 bytes of user data, or one alignment unit if that is larger: with
        // 2048-byte blocks this is 4 blocks, but 32 when the alignment is 32. The blocks after the
        // first hold allocation extent descriptors if the extents overflow the File Entry.
        uint64_t blocks = 8192 / zone->UserDataSize();
        const uint32_t unit = GetMediaAlignment();
        if (unit > blocks)
            blocks = unit;
        if (blocks == 0)
            blocks = 1;
        SetSize(blocks * zone->SectorSize());
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        return CommandWriteFile(ctx);
    default:
        return UdfFEICB::Command(ctx, op);
    }
}

ResultCode UdfMetaDataFEICB::CommandWriteFile(void* ctx) {
    UdfVolume* volume = partition->volume;
    FsVolumeZone* zone = Zone();
    const uint32_t block = volume->BlockSize();
    if (block > kMaxBlock || block < 512)
        return kInternalError;
    // For a mirror without its own sections this returns the main file's, so both entries then
    // describe the same extents.
    UdfMetaData* metaData = partition->GetMetaData(objectType);
    if (metaData == nullptr)
        return kInternalError;

    // The extents of the sections, neighbours merged while they stay within
    // one descriptor's reach in whole allocation units.
    struct Extent {
        uint32_t block;
        uint64_t length;
    };
    Extent extents[kUdfMetaSections + 1];
    uint32_t count = 0;
    uint64_t total = 0;
    // An extent length has 30 bits, the top two bits of the word being its type. With 2048-byte
    // blocks at most 524287 whole blocks fit, and that count is then rounded down to whole
    // allocation units.
    const uint64_t mergeLimit = ((uint64_t{1} << 30) - block) / block / kUdfMetaAllocationUnit *
                                kUdfMetaAllocationUnit * block;
    for (UdfMetaDataSection* section = metaData->First(); section != nullptr; section = metaData->Next(section)) {
        const uint64_t length = section->GetDataLength();
        if (length == 0)
            continue;
        UdfLongAd where;
        const ResultCode result = volume->MapLsn2Lba(&where, section, 0);
        if (result != kSuccess)
            return result;
        total += length;
        if (count != 0) {
            Extent& previous = extents[count - 1];
            // Merging needs the previous extent to end on a block boundary exactly where this
            // section starts: 65536 bytes at block 100, in 2048-byte blocks, can only be continued
            // at block 132.
            if (previous.length % block == 0 && previous.block + previous.length / block == where.location.block &&
                previous.length < mergeLimit) {
                const uint64_t taken = length < mergeLimit - previous.length ? length : mergeLimit - previous.length;
                previous.length += taken;
                if (taken == length)
                    continue;
                // The part over the limit opens a new extent. If the previous one has room for 64
                // blocks and the section is 96 blocks at 1000, the new extent is 32 blocks at
                // 1064. Each section adds at most one entry, so the array cannot overflow.
                extents[count].block = static_cast<uint32_t>(where.location.block + taken / block);
                extents[count].length = length - taken;
                ++count;
                continue;
            }
        }
        extents[count].block = where.location.block;
        extents[count].length = length;
        ++count;
    }
    if (total % block != 0)
        return Internal("Bad length of metadata file in UdfMetaDataFEICB::CommandWriteFile()");

    const uint32_t blocks = static_cast<uint32_t>(GetRecLength() / zone->SectorSize());
    const uint32_t here = Location().location.block;
    uint32_t next = 0;   // the next extent to record
    // Writes the next extents into one block's descriptor area and returns the bytes used. If more
    // remain than there are slots, the last slot becomes a link to the following block: with 10
    // left and 4 slots, 3 are recorded and the fourth links. If exactly 4 are left, all 4 are
    // recorded without a link. The shared next lets each call resume where the last stopped.
    auto fill = [&](uint8_t* out, uint32_t slots, uint32_t blockIndex) {
        uint32_t at = 0;
        const uint32_t left = count - next;
        const uint32_t recorded = left > slots ? slots - 1 : left;
        for (uint32_t i = 0; i < recorded; ++i, ++next) {
            UdfShortAd ad;
            ad.extentLength = UdfSetExtentLength(0, extents[next].length);
            ad.position = extents[next].block;
            ad.Store(out + at);
            at += UdfShortAd::kSize;
        }
        if (next < count) {
            UdfShortAd ad;
            ad.extentLength = (UDF_EXTENT_NEXT << 30) | block;
            ad.position = here + blockIndex + 1;
            ad.Store(out + at);
            at += UdfShortAd::kSize;
        }
        return at;
    };

    uint8_t buffer[kMaxBlock];
    ResultCode result = kSuccess;
    // Every reserved block is sent, and those beyond the end of the chain go out as zeros.
    for (uint32_t index = 0; index < blocks && result == kSuccess; ++index) {
        memset(buffer, 0, block);
        if (index == 0) {
            uint8_t ads[kMaxBlock];
            const uint32_t slots = AdRoom() / UdfShortAd::kSize;
            // A block that continues the chain needs room for one extent and one link, or it would
            // make no progress.
            if (slots < 2)
                return Internal("Inconsistency detected in UdfMetaDataFEICB::CommandWriteFile()");
            const uint32_t adLength = fill(ads, slots, index);
            if (BuildFileEntry(buffer, nullptr, total, total / block, false, ads, adLength) == 0)
                return Internal("Inconsistency detected in UdfMetaDataFEICB::CommandWriteFile()");
        } else if (next < count) {
            const uint32_t adLength = fill(buffer + 24, (block - 24) / UdfShortAd::kSize, index);
            UdfPut32(buffer + 16, 0);
            UdfPut32(buffer + 20, adLength);
            // The tag is made last because its checksum covers the contents. From revision 2.01
            // the length passed includes the descriptors, before that just the 24-byte header.
            volume->MakeTag(buffer, UDF_TAG_AED, here + index, volume->revision >= 0x0201 ? 24 + adLength : 24);
        }
        result = UdfSendUserData(ctx, zone, buffer, block);
    }
    // Extents left over here mean the reserved blocks were too few and the last link points past
    // them.
    if (result == kSuccess && next < count)
        return Internal("Inconsistency detected in UdfMetaDataFEICB::CommandWriteFile()");
    return result;
}

// ---- the separator -------------------------------------------------------------------------

UdfMetaDataSeparator::UdfMetaDataSeparator(UdfMetaDataPartition* partition)
    : FsVolumeZoneSeparator(false), partition(partition) {
    SetFlags(ZD_METADATA);
    (void)SetDataPriority(UDF_PRIORITY_METADATA_SEPARATOR);
}

ResultCode UdfMetaDataSeparator::Command(void* ctx, uint32_t op) {
    // The base class must handle placing first, since the separator's offset is then taken as the
    // byte size of the metadata zone.
    const ResultCode result = FsVolumeZoneSeparator::Command(ctx, op);
    if (result != kSuccess || op != ZONE_DATA_PLACE)
        return result;
    return partition->LayOutSections(Offset());
}

// ---- the partition -----------------------------------------------------------------------

UdfMetaDataPartition::UdfMetaDataPartition(UdfVolume* volume)
    : volume(volume),
      file(this, UDF_OBJECT_METADATA),
      mirror(this, UDF_OBJECT_METADATA_MIRROR),
      fileSections(this),
      mirrorSections(this),
      separator(this) {}

UdfMetaDataPartition::~UdfMetaDataPartition() {
    // The members leave the zone and the sections are deleted while the metadata zone still
    // exists; it is removed last.
    file.Detach();
    mirror.Detach();
    separator.Detach();
    fileSections.DeleteSections();
    mirrorSections.DeleteSections();
    // The file set's structures go back into the main zone.
    if (volume->zone != nullptr && GetMetaZone(volume->zone) != nullptr)
        DeleteMetaZone(volume->zone);
}

ResultCode UdfMetaDataPartition::Create(void* /*ctx*/) {
    FsVolumeZone* zone = volume->zone;
    ResultCode result = kSuccess;
    // A metadata zone or sections left from an earlier call are reused, but mirror sections are
    // dropped if duplication is no longer wanted.
    if (GetMetaZone(zone) == nullptr) {
        result = MakeMetaZone(zone);
        if (result != kSuccess)
            return result;
    }
    result = fileSections.CreateSections();
    if (result == kSuccess && (volume->optionFlags & UDF_OPTION_DUPLICATE_METADATA) != 0)
        result = mirrorSections.CreateSections();
    else
        mirrorSections.DeleteSections();
    if (result == kSuccess)
        result = zone->AddData(&file);
    if (result == kSuccess)
        result = fileSections.SetPriority(UDF_PRIORITY_METADATA_FILE);
    if (result == kSuccess)
        result = zone->AddData(&mirror);
    if (result == kSuccess)
        result = mirrorSections.SetPriority(UDF_PRIORITY_METADATA_MIRROR);
    if (result == kSuccess)
        result = zone->AddData(&separator);
    return result;
}

UdfMetaData* UdfMetaDataPartition::GetMetaData(uint8_t objectType) {
    if (objectType == UDF_OBJECT_METADATA)
        return &fileSections;
    if (objectType == UDF_OBJECT_METADATA_MIRROR)
        return mirrorSections.HasSections() ? &mirrorSections : &fileSections;
    ReportInternalError("Unknown object type in UdfMetaDataPartition::GetMetaData()");
    return nullptr;
}

void UdfMetaDataPartition::FillPartitionMap(uint8_t* map) const {
    memset(map, 0, 64);
    map[0] = 2;
    map[1] = 64;
    volume->StoreEntityId(UDF_EID_METADATA_PARTITION, map + 4);
    UdfPut16(map + 36, volume->volumeSequenceNumber);
    UdfPut16(map + 38, volume->partitionNumber);
    // The location is zero until the entry is in a zone, so the map is complete only when filled
    // after placement.
    UdfPut32(map + 40, file.Zone() != nullptr ? file.Location().location.block : 0);
    UdfPut32(map + 44, mirror.Zone() != nullptr ? mirror.Location().location.block : 0);
    // All ones means that no metadata bitmap file is recorded.
    UdfPut32(map + 48, 0xFFFFFFFFu);
    UdfPut32(map + 52, kUdfMetaAllocationUnit);
    const FsVolume* owner = volume->Owner();
    UdfPut16(map + 56, static_cast<uint16_t>(owner != nullptr ? owner->GetMediaAlignment() : 1));
    map[58] = Duplicated() ? 1 : 0;
}

ResultCode UdfMetaDataPartition::SetPriorities(uint32_t priority) {
    // Zero selects the default priority, which also keeps the subtraction from wrapping.
    return fileSections.SetPriority(priority != 0 ? priority - 1 : UDF_PRIORITY_METADATA_FILE);
}

uint32_t UdfMetaDataPartition::SizeInBlocks() const {
    const uint32_t block = volume->BlockSize();
    uint64_t total = 0;
    for (UdfMetaDataSection* section = fileSections.First(); section != nullptr;
         section = fileSections.Next(section))
        total += section->GetDataLength();
    return static_cast<uint32_t>(total / block);
}

ResultCode UdfMetaDataPartition::LayOutSections(uint64_t metaZoneBytes) {
    FsVolumeZone* zone = volume->zone;
    const uint64_t sector = zone->SectorSize();
    const uint64_t blockBytes = zone->BlockSize();
    // Total and share are both rounded up to whole allocation units, so trailing sections may stay
    // empty. If the unit were 32 and there were 8 sections, 100 blocks would become 128 with a
    // share of 32, filling four sections and leaving four at zero.
    uint64_t total = (metaZoneBytes + blockBytes - 1) / blockBytes;
    total = (total + kUdfMetaAllocationUnit - 1) / kUdfMetaAllocationUnit * kUdfMetaAllocationUnit;
    uint64_t each = (total + kUdfMetaSections - 1) / kUdfMetaSections;
    each = (each + kUdfMetaAllocationUnit - 1) / kUdfMetaAllocationUnit * kUdfMetaAllocationUnit;
    // Both lists get identical offsets and sizes, so a mirror section writes the same slice as its
    // counterpart. An empty mirror list is passed over.
    for (UdfMetaData* list : {&fileSections, &mirrorSections}) {
        uint64_t left = total;
        uint64_t offset = 0;
        for (UdfMetaDataSection* section = list->First(); section != nullptr; section = list->Next(section)) {
            const uint64_t blocks = left < each ? left : each;
            section->offset = offset;
            section->SetSize(blocks * sector);
            offset += blocks * sector;
            left -= blocks;
        }
    }
    ResultCode result = zone->AddData(&mirror);
    if (result == kSuccess)
        result = mirrorSections.SetPriority(UDF_PRIORITY_METADATA_MIRROR);
    return result;
}
