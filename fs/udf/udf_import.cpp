/*
 * Reads the structure of a UDF volume so that its root and directories can be listed. Create()
 * goes from the anchor through the Volume Descriptor Sequence, partition maps, integrity
 * descriptor and metadata file to the root, with later steps relying on what earlier ones stored.
 * OpenDirectory() then makes a reader whose ReadNext() resolves entries through the volume's
 * ReadFileEntry() and MapBlock(). Descriptor reads go through one shared block, work_, so a caller
 * must copy or finish with its content before the next read. The two derived volume kinds differ
 * in where their sectors come from.
 */
#include "fs/udf/udf_import.h"

#include <cstring>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/dev_base.h"
#include "engine/import_source.h"
#include "engine/zone.h"
#include "fs/fs_time_value.h"

namespace {

// Reports and yields kBadStructure in one expression, so a check can end with `return Fault(...)`.
// Callers such as WalkSequence() and ReadFileSet() test for this code to tell damaged content from
// a failed read.
ResultCode Fault(const char* text) {
    ReportText(LEVEL_ERROR, text);
    return kBadStructure;
}

// For volumes that may be well formed but use something the importer does not handle: the result
// is kWrongMedium instead of kBadStructure. With a null text the volume is declined without a
// report.
ResultCode Unsupported(const char* text) {
    if (text != nullptr)
        ReportText(LEVEL_ERROR, text);
    return kWrongMedium;
}

// The identifier of an entity identifier (behind its flags byte) is `text`.
bool EntityIs(const uint8_t* regid, const char* text) {
    // Requires a zero byte behind the text, so an identifier that merely begins with it does not
    // match: for the 12 characters of "*UDF LV Info", regid[13] must be 0. The identifier field
    // has 23 bytes, so a text that fills it has no terminator and the byte behind the field is not
    // looked at.
    const size_t length = strlen(text);
    return memcmp(regid + 1, text, length) == 0 && (length >= 23 || regid[1 + length] == 0);
}

uint64_t NowFileTime() {
    FsTimeValue now;
    now.SetNow();
    return now.FileTime();
}

// A timestamp that fails its check or has no file time form is replaced by the current time, so a
// bad date does not make the entry unreadable.
uint64_t TimeAt(const uint8_t* form) {
    TIMESTAMP stamp;
    stamp.Load(form);
    const uint64_t time = stamp.Check() == kSuccess ? stamp.FileTime() : kNoFileTime;
    return time == kNoFileTime ? NowFileTime() : time;
}

}  // namespace

// ---- UdfExtentList ----------------------------------------------------------------------

ResultCode UdfExtentList::Append(const UdfImportExtent& extent) {
    // Capacity grows 4, 8, 16 and so on. The new array is filled before the old one is freed, so
    // when the allocation fails the list still holds its former extents.
    if (count_ == capacity_) {
        const uint32_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
        auto* items = static_cast<UdfImportExtent*>(AllocMem(size_t{capacity} * sizeof(UdfImportExtent)));
        if (items == nullptr)
            return QN_OUT_OF_MEMORY();
        if (count_ != 0)
            memcpy(items, items_, size_t{count_} * sizeof(UdfImportExtent));
        if (items_ != nullptr)
            FreeMem(items_);
        items_ = items;
        capacity_ = capacity;
    }
    items_[count_++] = extent;
    return kSuccess;
}

ResultCode UdfExtentList::SetEmbedded(const uint8_t* data, uint32_t length) {
    Clear();
    // One byte is requested for empty data, so that a null pointer here can only mean lack of
    // memory and empty embedded data still has a buffer. The data are copied because
    // ReadFileEntry() passes a pointer into the shared working block.
    embedded_ = static_cast<uint8_t*>(AllocMem(length == 0 ? 1 : length));
    if (embedded_ == nullptr)
        return QN_OUT_OF_MEMORY();
    if (length != 0)
        memcpy(embedded_, data, length);
    embeddedLength_ = length;
    return kSuccess;
}

// Moves the buffers without copying and leaves `other` empty, so each buffer keeps one owner and
// is freed once. The test for the same list comes first because Clear() would otherwise free the
// very buffers about to be moved.
void UdfExtentList::TakeOver(UdfExtentList* other) {
    if (other == this)
        return;
    Clear();
    items_ = other->items_;
    count_ = other->count_;
    capacity_ = other->capacity_;
    embedded_ = other->embedded_;
    embeddedLength_ = other->embeddedLength_;
    other->items_ = nullptr;
    other->count_ = other->capacity_ = 0;
    other->embedded_ = nullptr;
    other->embeddedLength_ = 0;
}

void UdfExtentList::Clear() {
    if (items_ != nullptr)
        FreeMem(items_);
    if (embedded_ != nullptr)
        FreeMem(embedded_);
    items_ = nullptr;
    embedded_ = nullptr;
    count_ = capacity_ = embeddedLength_ = 0;
}

// ---- UdfVolumeImport -----------------------------------------------------------------

UdfVolumeImport::~UdfVolumeImport() {
    Reset();
}

// Returns the object to its state before Create(); also used by Create() itself at the start and
// after a failure, and by the destructor. Afterwards mapCount_ is 0, which GetRootInfo() and
// OpenDirectory() take as "no volume".
void UdfVolumeImport::Reset() {
    // Readers still open are detached and unlinked but not deleted, so their holders keep valid
    // objects. ReadNext() answers kInternalError once its importer_ is null. The loop ends because
    // Unlink() takes the first reader off the list.
    while (!readers_.IsEmpty()) {
        auto* reader = static_cast<UdfDirImport*>(readers_.First());
        reader->Detach();
        reader->node.Unlink();
    }
    if (blocks_ != nullptr)
        FreeMem(blocks_);
    // These pointers lie inside the single allocation freed above, so they are cleared together
    // and not freed one by one.
    blocks_ = pvd_ = iuvd_ = lvd_ = lvid_ = fsd_ = work_ = aed_ = nullptr;
    pd_[0] = pd_[1] = nullptr;
    hasPvd_ = hasIuvd_ = hasLvd_ = hasLvid_ = hasFsd_ = false;
    pdCount_ = 0;
    ours_ = false;
    mapCount_ = 0;
    metadata_.Clear();
    metadataDuplicate_ = false;
    root_ = mxObjectInfo{};
    rootExtents_.Clear();
    directories_.Clear();
}

// Sums in 64 bits, so that a range near the top of the 32-bit sector space cannot wrap: sector
// 0xFFFFFFFF with one block ends at 0x100000000 and passes, two blocks do not. A discSectors_ of 0
// means the size is unknown, and then only the 32-bit bound applies. With `blocks` 0 just the
// start is tested.
bool UdfVolumeImport::OnDisc(uint64_t sector, uint64_t blocks) const {
    const uint64_t end = sector + blocks;
    if (end > 0x100000000ull)
        return false;
    return discSectors_ == 0 || end <= discSectors_;
}

// Leaves the block in work_ and its tag in *tag, and callers use both on failure too.
// kBadStructure with a zero identifier means off the disc or an empty block, without a report;
// with a nonzero identifier the descriptor is there but damaged, and that has been reported. Other
// codes come from ReadSectors() unchanged.
ResultCode UdfVolumeImport::ReadDescriptor(void* ctx, uint32_t sector, TAG* tag) {
    *tag = TAG{};
    if (!OnDisc(sector, 1))
        return kBadStructure;
    const ResultCode result = ReadSectors(ctx, sector, work_);
    if (result != kSuccess)
        return result;
    tag->Load(work_);
    // Must precede the CRC test, so that an empty block is not reported as a damaged descriptor.
    // WalkSequence() and ReadFileSet() take such a block as the end of their sequence.
    if (tag->identifier == 0 && tag->version == 0 && tag->checksum == 0)
        return kBadStructure;
    if (!TAG::CheckCrc(*tag, work_, blockSize_))
        return Fault("CRC failed for descriptor in UDF volume");
    if (tag->version != 2 && tag->version != 3)
        return Fault("Illegal Descriptor Version in descriptor in UDF volume");
    return kSuccess;
}

ResultCode UdfVolumeImport::Create(void* ctx) {
    Reset();
    if (blockSize_ < 512 || blockSize_ > 65536)
        return kInternalError;
    blocks_ = static_cast<uint8_t*>(AllocMem(size_t{blockSize_} * 10));
    if (blocks_ == nullptr) {
        ReportOutOfMemory("UdfVolumeImport::Create()");
        return kOutOfMemory;
    }
    memset(blocks_, 0, size_t{blockSize_} * 10);
    uint8_t* at = blocks_;
    // Hands out consecutive blocks of the one allocation. Descriptors needed later are copied from
    // work_ to their own slot, since the next read overwrites work_.
    for (uint8_t** slot : {&pvd_, &iuvd_, &pd_[0], &pd_[1], &lvd_, &lvid_, &fsd_, &work_, &aed_}) {
        *slot = at;
        at += blockSize_;
    }
    // Any failure undoes the partial state, so no caller meets a volume with, say, partition maps
    // but no root.
    const ResultCode result = CreateSteps(ctx);
    if (result != kSuccess)
        Reset();
    return result;
}

// Looks for the anchor at block 256 and, if that block is blank or empty, at block 512, both
// counted from start_. A damaged descriptor or one of another kind at 256 is not followed by the
// second try. A real read error is passed on as it is, while the remaining cases become the "not
// found" report.
ResultCode UdfVolumeImport::FindAnchor(void* ctx, uint32_t* length, uint32_t* location) {
    TAG tag;
    ResultCode result = ReadDescriptor(ctx, start_ + 256, &tag);
    if (result == kBlankMedium || (result == kBadStructure && tag.identifier == 0))
        result = ReadDescriptor(ctx, start_ + 512, &tag);
    if (result == kBlankMedium || result == kBadStructure || (result == kSuccess && tag.identifier != UDF_TAG_ANCHOR))
        return Fault("Anchor Volume Descriptor not found in UDF volume");
    if (result != kSuccess)
        return result;
    *length = UdfGet32(work_ + 16);
    *location = UdfGet32(work_ + 20);
    return kSuccess;
}

// Collects the volume descriptors into their slots until a terminator, an empty block or the end
// of an extent without a pointer. Two limits keep a bad volume from holding the walk forever: an
// extent start may be visited once, and the blocks read over all extents together are capped by
// kUdfSequenceBlockLimit.
ResultCode UdfVolumeImport::WalkSequence(void* ctx, uint32_t length, uint32_t location) {
    FsSectorSet extents;   // the sequence extents followed, against pointer loops
    uint32_t walked = 0;
    for (;;) {
        const ResultCode noted = extents.Insert(location);
        if (noted == kNameTaken)
            return Fault("Loop of Volume Descriptor Pointers found in UDF volume");
        if (noted != kSuccess)
            return noted;
        bool next = false;
        // Counts whole blocks; a rest shorter than a block is not read. With 2048-byte blocks a
        // length of 32768 gives 16 blocks, offsets 0 to 30720.
        for (uint64_t offset = 0; offset + blockSize_ <= length && !next; offset += blockSize_) {
            if (++walked > kUdfSequenceBlockLimit)
                return Fault("Volume Descriptor Sequence of UDF volume is too long");
            const uint64_t sector = uint64_t{location} + offset / blockSize_;
            // Tested here although ReadDescriptor() tests it again: there an address off the disc
            // leaves a zeroed tag, which the code below would take for the empty block that ends
            // the sequence.
            if (!OnDisc(sector, 1))
                return Fault("Illegal address found for Volume Descriptor Sequence of UDF volume");
            TAG tag;
            const ResultCode result = ReadDescriptor(ctx, static_cast<uint32_t>(sector), &tag);
            if (result == kBadStructure) {
                if (tag.identifier == 0 && tag.checksum == 0)
                    return kSuccess;   // an empty block ends the sequence
                // A damaged descriptor is passed over. If it was one the volume needs,
                // CreateSteps() notices that its flag was never set.
                ReportText(LEVEL_ERROR, "Bad descriptor found in Volume Descriptor Sequence in UDF volume");
                continue;
            }
            if (result != kSuccess)
                return result;
            switch (tag.identifier) {
            case UDF_TAG_PVD:
                if (hasPvd_)
                    return Fault("Too many Primary Volume Descriptors found in UDF volume");
                memcpy(pvd_, work_, blockSize_);
                hasPvd_ = true;
                break;
            case UDF_TAG_VDP:
                // The pointer replaces the extent being walked. Setting `next` stops the inner
                // loop at once, so descriptors behind the pointer in the old extent are not read,
                // and the outer loop starts over with the new location.
                length = UdfGet32(work_ + 20);
                location = UdfGet32(work_ + 24);
                next = true;
                break;
            case UDF_TAG_IUVD:
                // Other Implementation Use Volume Descriptors may occur and are ignored; the first
                // with this identifier is kept, and later ones do not replace it.
                if (!hasIuvd_ && EntityIs(work_ + 20, "*UDF LV Info")) {
                    memcpy(iuvd_, work_, blockSize_);
                    hasIuvd_ = true;
                }
                break;
            case UDF_TAG_PD:
                if (pdCount_ == 2)
                    return Fault("Too many Partition Descriptors found in UDF volume");
                memcpy(pd_[pdCount_++], work_, blockSize_);
                break;
            case UDF_TAG_LVD:
                if (hasLvd_)
                    return Fault("Too many Logical Volume Descriptors found in UDF volume");
                memcpy(lvd_, work_, blockSize_);
                hasLvd_ = true;
                break;
            case UDF_TAG_TERMINATOR:
                return kSuccess;
            default:
                break;
            }
        }
        if (!next)
            return kSuccess;
        // The top bits of an extent length word hold its type, so they are removed before the
        // value serves as a byte count.
        length &= UDF_EXTENT_LENGTH_MASK;
    }
}

// Turns the map table of the Logical Volume Descriptor into maps_, joins each map to its Partition
// Descriptor by number, then accepts three layouts: one type 1 map, two type 1 maps, or type 1
// followed by metadata. MapBlock() and ReadMetadataFile() rely on this, above all on map 0 being
// of type 1.
ResultCode UdfVolumeImport::ReadPartitionMaps() {
    for (uint32_t i = pdCount_; i-- > 0;) {
        const uint8_t* pd = pd_[i];
        if (!EntityIs(pd + 24, "+NSR02") && !EntityIs(pd + 24, "+NSR03"))
            return Fault("Illegal Partition Descriptor found in UDF volume");
    }
    for (uint32_t i = 0; i < pdCount_; ++i) {
        // A partition with an access type other than 1 is declined without any text in the report.
        if (UdfGet32(pd_[i] + 184) != 1)
            return Unsupported(nullptr);
    }
    const uint32_t count = UdfGet32(lvd_ + 268);
    if (count != 1 && count != 2)
        return Fault("Illegal number of Partition Maps in UDF Logical Volume Descriptor");
    // Held in 64 bits so that a huge recorded length cannot wrap in the sum below. The map table
    // starts at byte 440 and must end inside the block.
    uint64_t tableLength = UdfGet32(lvd_ + 264);
    if (440 + tableLength > blockSize_)
        return Fault("Illegal length of Partition Map in UDF Logical Volume Descriptor");
    uint32_t offset = 440;
    uint32_t read = 0;
    while (read < count) {
        const uint64_t left = 440 + tableLength - offset;
        // A map needs its type and length bytes, must fit in what is left, and must be at least 2
        // long so that the loop advances. For a table of 70 bytes, a type 1 map of 6 moves the
        // offset from 440 to 446, and a type 2 map of 64 then uses exactly the 64 bytes left.
        if (left < 2 || lvd_[offset + 1] > left || lvd_[offset + 1] < 2)
            return Fault("Illegal length of Partition Map in UDF Logical Volume Descriptor");
        const uint8_t* map = lvd_ + offset;
        Partition& entry = maps_[read];
        entry = Partition{};
        if (map[0] == 1 && map[1] == 6) {
            entry.kind = UDF_MAP_TYPE1;
            entry.number = UdfGet16(map + 4);
        } else if (map[0] == 2 && map[1] == 64) {
            if (EntityIs(map + 4, "*UDF Virtual Partition"))
                entry.kind = UDF_MAP_VIRTUAL;
            else if (EntityIs(map + 4, "*UDF Sparable Partition"))
                entry.kind = UDF_MAP_SPARABLE;
            else if (EntityIs(map + 4, "*UDF Metadata Partition"))
                entry.kind = UDF_MAP_METADATA;
            else
                break;
            entry.number = UdfGet16(map + 38);
        } else {
            break;
        }
        offset += map[1];
        ++read;
    }
    // Fewer maps read than announced means that the loop stopped at a map of a kind or length it
    // does not know.
    if (read < count)
        return Unsupported("Bad or unsupported Partition Map in UDF Logical Volume Descriptor");
    mapCount_ = count;
    for (uint32_t i = 0; i < count; ++i) {
        Partition& entry = maps_[i];
        const uint8_t* pd = nullptr;
        for (uint32_t d = 0; d < pdCount_; ++d) {
            // The search does not stop at a match, so of two descriptors with the same number the
            // later one in the sequence is used.
            if (UdfGet16(pd_[d] + 22) == entry.number)
                pd = pd_[d];
        }
        if (pd == nullptr)
            return Unsupported("Required Partition Descriptor not found in UDF volume");
        entry.start = UdfGet32(pd + 188);
        entry.length = UdfGet32(pd + 192);
        // With 0 blocks, OnDisc() tests just the partition's start against the disc size. The end
        // is held to the 32-bit sector range here, and MapBlock() tests the single blocks when
        // they are used.
        if (!OnDisc(entry.start, 0) || uint64_t{entry.start} + entry.length > 0x100000000ull)
            return Fault("Illegal Partition Descriptor found in UDF volume");
    }
    const uint8_t first = maps_[0].kind;
    const uint8_t second = count == 2 ? maps_[1].kind : 0;
    if (first == UDF_MAP_VIRTUAL || second == UDF_MAP_VIRTUAL)
        return Unsupported("Unsupported Virtual Partition Map in UDF Logical Volume Descriptor");
    if (count == 1 && first == UDF_MAP_SPARABLE)
        return Unsupported("Unsupported Sparable Partition Map in UDF Logical Volume Descriptor");
    if (count == 1 && first == UDF_MAP_TYPE1)
        return kSuccess;
    if (count == 2 && first == UDF_MAP_TYPE1 && second == UDF_MAP_TYPE1)
        return kSuccess;
    if (count == 2 && first == UDF_MAP_TYPE1 && second == UDF_MAP_METADATA) {
        maps_[1].physical = 0;
        // The metadata map lies directly behind the type 1 map, whose length was checked to be 6.
        // ReadMetadataFile() finds it by the same sum. Bit 0 of byte 58 says whether a second copy
        // of the metadata exists.
        const uint8_t* map = lvd_ + 440 + 6;
        metadataDuplicate_ = (map[58] & 1) != 0;
        if (maps_[1].number != maps_[0].number)
            return Fault("Bad combination of Partition Maps in UDF Logical Volume Descriptor");
        return kSuccess;
    }
    return Fault("Bad combination of Partition Maps in UDF Logical Volume Descriptor");
}

// Translates a block of a partition into a sector; on failure *sector is left untouched. In a
// metadata partition the block is a position in the metadata file: with 2048-byte blocks and
// extents of 65536 bytes at 100 and at 500, block 40 is byte 81920, thus 16384 bytes or 8 blocks
// into the second extent, so block 508. In a partition starting at 272 that is sector 780.
ResultCode UdfVolumeImport::MapBlock(uint16_t partition, uint32_t block, uint32_t* sector) const {
    if (partition >= mapCount_)
        return kBadStructure;
    const Partition& map = maps_[partition];
    if (map.kind == UDF_MAP_METADATA) {
        // Through the metadata file: the extent that holds the block's bytes.
        const uint64_t byte = uint64_t{block} * blockSize_;
        uint64_t at = 0;
        for (uint32_t i = 0; i < metadata_.Count(); ++i) {
            const UdfImportExtent& extent = metadata_.At(i);
            const uint64_t length = UdfExtentLength(extent.lengthWord);
            if (byte < at + length) {
                const uint64_t inner = extent.block + (byte - at) / blockSize_;
                if (inner > 0xFFFFFFFFull)
                    return kBadStructure;
                // The recursion goes one level deep: ReadMetadataFile() accepts extents in
                // partition 0 alone, and map 0 is of type 1 whenever a metadata map is present.
                return MapBlock(extent.partition, static_cast<uint32_t>(inner), sector);
            }
            at += length;
        }
        return kBadStructure;
    }
    if (map.kind != UDF_MAP_TYPE1 || block >= map.length)
        return kBadStructure;
    const uint64_t mapped = uint64_t{map.start} + block;
    if (!OnDisc(mapped, 1))
        return kBadStructure;
    *sector = static_cast<uint32_t>(mapped);
    return kSuccess;
}

// Reads the first block of the integrity sequence and checks the sizes recorded in it, so that
// CheckRevision() can later index the block without tests of its own. Needs mapCount_ and
// therefore runs after ReadPartitionMaps().
ResultCode UdfVolumeImport::ReadIntegrity(void* ctx) {
    const uint32_t length = UdfGet32(lvd_ + 432);
    const uint32_t location = UdfGet32(lvd_ + 436);
    if (length >= blockSize_) {
        TAG tag;
        const ResultCode result = ReadDescriptor(ctx, location, &tag);
        if (result == kSuccess && tag.identifier == UDF_TAG_LVID) {
            memcpy(lvid_, work_, blockSize_);
            hasLvid_ = true;
        } else if (result == kBadStructure && tag.identifier != 0) {
            ReportText(LEVEL_ERROR, "Bad descriptor found in Logical Volume Integrity Sequence in UDF volume");
        } else if (result != kSuccess && result != kBadStructure) {
            return result;
        }
    }
    if (!hasLvid_)
        return Fault("Logical Volume Integrity Descriptor not found in UDF volume");
    const uint32_t partitions = UdfGet32(lvid_ + 72);
    if (partitions != mapCount_)
        return Fault("Bad number of partitions in UDF Logical Volume Integrity Descriptor");
    const uint64_t useLength = UdfGet32(lvid_ + 76);
    // The implementation use area follows 80 fixed bytes and two 4-byte tables with one value per
    // partition. With 2 partitions it starts at 96. Its minimum of 46 bytes covers the revision
    // that CheckRevision() reads at offset 42, here byte 138.
    if (useLength < 46 || 80 + 8ull * partitions + useLength > blockSize_)
        return Fault("Bad impl. use length in UDF Logical Volume Integrity Descriptor");
    return kSuccess;
}

// Fills metadata_, through which MapBlock() resolves partition 1. The File Entry itself is
// addressed in partition 0, so it can be read while metadata_ is still empty.
ResultCode UdfVolumeImport::ReadMetadataFile(void* ctx) {
    const uint8_t* map = lvd_ + 440 + 6;
    UdfLongAd icb;
    icb.extentLength = blockSize_;
    icb.location.block = UdfGet32(map + 40);
    icb.location.partition = 0;
    mxObjectInfo info;
    UdfExtentList extents;
    ResultCode result = ReadFileEntry(ctx, icb, &info, &extents, UDF_FILE_TYPE_METADATA);
    // Whatever made the main file fail, a read error included, the mirror is tried if the map
    // announces one. ReadFileEntry() clears the extents first, so nothing of the failed attempt
    // remains in them.
    if (result != kSuccess && metadataDuplicate_) {
        icb.location.block = UdfGet32(map + 44);
        result = ReadFileEntry(ctx, icb, &info, &extents, UDF_FILE_TYPE_METADATA_MIRROR);
    }
    if (result != kSuccess)
        return result;
    // MapBlock() searches extents, so a metadata file with its data in the File Entry cannot
    // serve. The partition test below is what ends the recursion there.
    if (extents.IsEmbedded())
        return Fault("Unsupported type of Allocation Descriptor found in UDF volume");
    for (uint32_t i = 0; i < extents.Count(); ++i) {
        if (extents.At(i).partition != 0)
            return Fault("Illegal address found for metadata file of UDF volume");
    }
    metadata_.TakeOver(&extents);
    return kSuccess;
}

// Takes the first valid File Set Descriptor and reads the root directory it names into root_ and
// rootExtents_. Damaged descriptors are passed over; an empty block, a terminator or an address
// that cannot be mapped ends the search.
ResultCode UdfVolumeImport::ReadFileSet(void* ctx) {
    UdfLongAd fsd;
    fsd.Load(lvd_ + 248);
    const uint32_t blocks = UdfExtentLength(fsd.extentLength) / blockSize_;
    for (uint32_t i = 0; i < blocks && i < kUdfSequenceBlockLimit && !hasFsd_; ++i) {
        uint32_t sector = 0;
        if (uint64_t{fsd.location.block} + i > 0xFFFFFFFFull ||
            MapBlock(fsd.location.partition, fsd.location.block + i, &sector) != kSuccess)
            break;
        TAG tag;
        const ResultCode result = ReadDescriptor(ctx, sector, &tag);
        if (result == kBadStructure) {
            if (tag.identifier == 0)
                break;
            ReportText(LEVEL_ERROR, "Bad descriptor found in File Set Descriptor Sequence in UDF volume");
            continue;
        }
        if (result != kSuccess)
            return result;
        if (tag.identifier == UDF_TAG_FSD) {
            memcpy(fsd_, work_, blockSize_);
            hasFsd_ = true;
        } else if (tag.identifier == UDF_TAG_TERMINATOR) {
            break;
        }
    }
    if (!hasFsd_)
        return Fault("File Set Descriptor not found in UDF volume");
    UdfLongAd rootIcb;
    rootIcb.Load(fsd_ + 400);
    UdfExtentList extents;
    ResultCode result = ReadFileEntry(ctx, rootIcb, &root_, &extents, UDF_FILE_TYPE_DIRECTORY);
    if (result != kSuccess)
        return result;
    if (!extents.IsEmbedded() && extents.Count() > 1)
        return Fault("Unsupported Allocation Descriptor used for root in UDF volume");
    rootExtents_.TakeOver(&extents);
    // The root's own File Entry counts as opened, so that no entry leads back to it.
    result = directories_.Insert(uint64_t{rootIcb.location.partition} << 32 | rootIcb.location.block);
    return result == kNameTaken ? kSuccess : result;
}

// The order matters: the integrity check compares with mapCount_ from the partition maps, and the
// metadata file has to be known before the file set, as the File Set Descriptor and the root may
// lie in the metadata partition. Errors leave cleaning up to Create().
ResultCode UdfVolumeImport::CreateSteps(void* ctx) {
    uint32_t length = 0;
    uint32_t location = 0;
    ResultCode result = FindAnchor(ctx, &length, &location);
    if (result == kSuccess)
        result = WalkSequence(ctx, length, location);
    if (result != kSuccess)
        return result;
    if (!hasPvd_)
        return Fault("Primary Volume Descriptor not found in UDF volume");
    if (!hasIuvd_)
        return Fault("Implementation Use Volume Descriptor not found in UDF volume");
    if (!hasLvd_)
        return Fault("Logical Volume Descriptor not found in UDF volume");
    if (!EntityIs(lvd_ + 216, "*OSTA UDF Compliant"))
        return Fault("Illegal domain identifier in UDF Logical Volume Descriptor");
    // Offsets and block counts in the later steps are all computed with blockSize_, so a volume
    // written with another logical block size is refused.
    if (UdfGet32(lvd_ + 212) != blockSize_)
        return Fault("Illegal logical block size in UDF Logical Volume Descriptor");
    result = ReadPartitionMaps();
    if (result != kSuccess)
        return result;
    ours_ = EntityIs(iuvd_ + 352, "*Tarvo UDF");
    result = ReadIntegrity(ctx);
    if (result == kSuccess && mapCount_ == 2 && maps_[1].kind == UDF_MAP_METADATA)
        result = ReadMetadataFile(ctx);
    if (result == kSuccess)
        result = ReadFileSet(ctx);
    return result;
}

// Gives defaults without an integrity descriptor and also for a revision outside the list, in the
// latter case with a warning. The flag value 16 is set together with an accepted revision, when
// the metadata has a mirror.
void UdfVolumeImport::CheckRevision(uint32_t* revision, uint32_t* mode, uint32_t* flags, uint32_t* third) const {
    *revision = 0x0102;
    *mode = 1;
    *flags = 0;
    *third = 0;
    if (!hasLvid_)
        return;
    const uint32_t partitions = UdfGet32(lvid_ + 72);
    const uint32_t found = UdfGet16(lvid_ + 80 + 8 * partitions + 42);
    switch (found) {
    case 0x0102: case 0x0150: case 0x0200: case 0x0201: case 0x0250: case 0x0260:
        *revision = found;
        if (metadataDuplicate_)
            *flags = 16;
        break;
    default:
        ReportText(LEVEL_WARNING, "Bad or unsupported revision number found in UDF volume");
        break;
    }
}

// Appends the extents of a file to `extents`, following continuation blocks. `area` may point into
// work_, as it does when ReadFileEntry() calls: the first continuation overwrites that block, so
// the caller must already have taken what it needs from it. Loops are caught by the set of visited
// blocks, long chains by kUdfAedLimit.
ResultCode UdfVolumeImport::ReadAllocation(void* ctx, const uint8_t* area, uint64_t areaLength, uint16_t adType,
                                           uint16_t partition, UdfExtentList* extents) {
    const uint32_t adSize = adType == UDF_ICB_SHORT_AD ? 8 : 16;
    FsSectorSet seen;   // allocation extent blocks followed
    uint32_t hops = 0;
    for (;;) {
        bool continued = false;
        for (uint64_t at = 0; at + adSize <= areaLength; at += adSize) {
            UdfImportExtent extent = {};
            if (adType == UDF_ICB_SHORT_AD) {
                extent.lengthWord = UdfGet32(area + at);
                extent.block = UdfGet32(area + at + 4);
                // A short descriptor carries no partition, so its extent lies in that of the File
                // Entry.
                extent.partition = partition;
            } else {
                UdfLongAd ad;
                ad.Load(area + at);
                extent.lengthWord = ad.extentLength;
                extent.block = ad.location.block;
                extent.partition = ad.location.partition;
            }
            // Stopping at length zero also guarantees that appended extents are at least one byte
            // long. ReadFileEntry() counts on it when it computes an extent's last block.
            if (UdfExtentLength(extent.lengthWord) == 0)
                break;   // the end of the descriptors
            // Extents are kept with their type, recorded or not; ReadFileEntry() decides what it
            // accepts. Only a continuation is consumed here.
            if (UdfExtentType(extent.lengthWord) != UDF_EXTENT_NEXT) {
                const ResultCode result = extents->Append(extent);
                if (result != kSuccess)
                    return result;
                continue;
            }
            // The list goes on in an Allocation Extent Descriptor of one block.
            if (UdfExtentLength(extent.lengthWord) > blockSize_)
                return Fault("Illegal or unexpected length specified for AED in UDF volume");
            if (++hops > kUdfAedLimit)
                return Fault("Too many Allocation Extent Descriptors found in UDF volume");
            const ResultCode noted = seen.Insert(uint64_t{extent.partition} << 32 | extent.block);
            if (noted == kNameTaken)
                return Fault("Loop of Allocation Extent Descriptors found in UDF volume");
            if (noted != kSuccess)
                return noted;
            uint32_t sector = 0;
            if (MapBlock(extent.partition, extent.block, &sector) != kSuccess)
                return Fault("Illegal address found for AED in UDF volume");
            TAG tag;
            const ResultCode result = ReadDescriptor(ctx, sector, &tag);
            // A failed read keeps its own code. A damaged block, an empty one or a descriptor of
            // another kind is reported as a missing AED.
            if (result != kSuccess || tag.identifier != UDF_TAG_AED)
                return result != kSuccess && result != kBadStructure
                           ? result
                           : Fault("Addressed block in UDF volume does not contain an AED");
            memcpy(aed_, work_, blockSize_);
            const uint64_t length = UdfGet32(aed_ + 20);
            if (24 + length > blockSize_)
                return Fault("Size of Allocation Descriptors in UDF volume is illegal");
            // Goes on with the descriptors behind the 24-byte header of the new block. Whatever
            // followed the continuation in the old area is not read.
            area = aed_ + 24;
            areaLength = length;
            continued = true;
            break;
        }
        if (!continued)
            return kSuccess;
    }
}

// Reads one File Entry into object info and an extent list. expectedType 0 is the call for
// directory entries: it admits files and directories, and requires a file's data to be one
// contiguous run of recorded sectors. A nonzero type must match exactly and skips the contiguity
// checks.
ResultCode UdfVolumeImport::ReadFileEntry(void* ctx, const UdfLongAd& icb, mxObjectInfo* info,
                                          UdfExtentList* extents, uint8_t expectedType) {
    extents->Clear();
    uint32_t sector = 0;
    if (MapBlock(icb.location.partition, icb.location.block, &sector) != kSuccess)
        return Fault("Illegal address found for File Entry of UDF volume");
    TAG tag;
    ResultCode result = ReadDescriptor(ctx, sector, &tag);
    if (result == kBadStructure && tag.identifier == 0)
        return Fault("File Entry not found in UDF volume");
    if (result != kSuccess)
        return result;
    const bool extended = tag.identifier == UDF_TAG_EFE;
    if (tag.identifier != UDF_TAG_FE && !extended)
        return Fault("File Entry not found in UDF volume");
    uint8_t* fe = work_;
    UdfIcbTag icbTag;
    icbTag.Load(fe + 16);
    const uint32_t header = extended ? 216 : 176;
    // In both forms the lengths of the extended attributes and of the allocation descriptors are
    // the last 8 bytes of the fixed part: bytes 168 and 172 of a File Entry, 208 and 212 of an
    // extended one.
    const uint64_t eaLength = UdfGet32(fe + header - 8);
    const uint64_t adLength = UdfGet32(fe + header - 4);
    if (header + eaLength + adLength > blockSize_)
        return Fault("Size of Allocation Descriptors in UDF volume is illegal");
    const uint64_t size = UdfGet64(fe + 56);
    const uint16_t adType = icbTag.flags & 7;
    if (expectedType != 0 && icbTag.fileType != expectedType)
        return Fault("Unexpected file type specified in File Entry in UDF volume");
    const bool directory = icbTag.fileType == UDF_FILE_TYPE_DIRECTORY;
    if (expectedType == 0 || expectedType == UDF_FILE_TYPE_DIRECTORY) {
        // The two masks differ in bit 8, which is tolerated for a directory but not for a file.
        const bool fileOk = (icbTag.fileType == UDF_FILE_TYPE_FILE || icbTag.fileType == UDF_FILE_TYPE_REALTIME) &&
                            (icbTag.flags & 0xF808) == 0;
        if (!(directory && (icbTag.flags & 0xF800) == 0) && !fileOk)
            return Fault("Illegal type or flags specified in File Entry in UDF volume");
    }
    const uint8_t* area = fe + header + eaLength;
    uint64_t allocated = 0;
    // Times and sizes before the allocation descriptors replace the working block.
    *info = mxObjectInfo{};
    info->StructLength = sizeof(mxObjectInfo);
    info->Attributes = MXOBJ_RECORDED;
    if (directory)
        info->Attributes |= MXOBJ_DIRECTORY;
    if ((icbTag.flags & UDF_ICB_ARCHIVE) != 0)
        info->Attributes |= MXOBJ_ARCHIVE;
    if ((icbTag.flags & UDF_ICB_SYSTEM) != 0)
        info->Attributes |= MXOBJ_SYSTEM;
    // The extended form has an additional 8-byte field before the times, which shifts them from 72
    // and 84 to 80 and 92. The plain form has no creation time, so the last write time stands in.
    info->LastAccessTime = TimeAt(fe + (extended ? 80 : 72));
    info->LastWriteTime = TimeAt(fe + (extended ? 92 : 84));
    info->CreationTime = extended ? TimeAt(fe + 104) : info->LastWriteTime;
    info->Size = size;
    if (adType == 3) {
        // The data lie in the File Entry itself.
        if (adLength != size)
            return Fault("Inconsistent information length recorded in File Entry of UDF volume");
        // A file is described by its start sector, which data inside the File Entry cannot have.
        // For a directory the embedded bytes are copied, and 0xFFFFFFFF marks that there is no
        // start sector.
        if (!directory && expectedType == 0)
            return Fault("Unsupported type of Allocation Descriptor found in UDF volume");
        result = extents->SetEmbedded(area, static_cast<uint32_t>(adLength));
        info->StartSector = 0xFFFFFFFFu;
        return result;
    }
    if (adType != UDF_ICB_SHORT_AD && adType != UDF_ICB_LONG_AD)
        return Fault("Unsupported type of Allocation Descriptor found in UDF volume");
    // From here on `fe` and `area` may show another block, since continuations are read into the
    // same working block.
    result = ReadAllocation(ctx, area, adLength, adType, icb.location.partition, extents);
    if (result != kSuccess)
        return result;
    // The extents cut to the information length: only the last may end inside a block.
    uint32_t kept = 0;
    // For a size of 5000 and 2048-byte blocks, extents of 4096 and 2048 bytes are both kept: the
    // first ends before the size and is a whole number of blocks, the second reaches 6144. Extents
    // after that are not counted in `kept`. A size of 0 keeps none.
    for (uint32_t i = 0; i < extents->Count() && allocated < size; ++i, ++kept) {
        const uint32_t length = UdfExtentLength(extents->At(i).lengthWord);
        if (allocated + length < size && length % blockSize_ != 0)
            return Fault("Inconsistent information length recorded in File Entry of UDF volume");
        allocated += length;
    }
    if (allocated < size)
        return Fault("Inconsistent information length recorded in File Entry of UDF volume");
    uint64_t expectedStart = 0;
    for (uint32_t i = 0; i < kept; ++i) {
        const UdfImportExtent& extent = extents->At(i);
        const uint64_t length = UdfExtentLength(extent.lengthWord);
        const uint64_t blocks = (length + blockSize_ - 1) / blockSize_;
        uint32_t first = 0;
        uint32_t last = 0;
        // Maps the first and last block of the extent. `blocks` is at least 1, so the subtraction
        // cannot go below the start. For a directory, Load() maps the blocks again one by one.
        if (MapBlock(extent.partition, extent.block, &first) != kSuccess ||
            uint64_t{extent.block} + blocks - 1 > 0xFFFFFFFFull ||
            MapBlock(extent.partition, static_cast<uint32_t>(extent.block + blocks - 1), &last) != kSuccess)
            return Fault("Illegal address found in File Entry of UDF volume");
        if (!directory && expectedType == 0) {
            if (UdfExtentType(extent.lengthWord) != UDF_EXTENT_RECORDED)
                return Fault("Unsupported type of Allocation Descriptor found in UDF volume");
            // Each extent must start where the one before it ended: 4096 bytes at sector 1000 with
            // 2048-byte blocks make the next expected start 1002.
            if (i > 0 && first != expectedStart)
                return Fault("Allocated information space of file in UDF volume is not contiguous");
            // Blocks adjacent in a metadata partition can lie apart on the disc. If three blocks
            // map to sector 100 first and 502 last, the span is 403 and the file is refused.
            if (last - first + 1 != blocks)
                return Fault("Allocated information space of file in UDF volume is not contiguous");
            if (i == 0)
                info->StartSector = first;
            expectedStart = uint64_t{first} + blocks;
        }
    }
    if (directory)
        info->StartSector = 0xFFFFFFFFu;
    else if (kept == 0)
        info->StartSector = 0;
    // Drop the extents behind the information length.
    UdfExtentList cut;
    // The last extent keeps its full recorded length even if the size ends inside it; readers stop
    // at info->Size. Building a second list leaves `extents` unchanged until the copy is complete.
    for (uint32_t i = 0; i < kept; ++i) {
        result = cut.Append(extents->At(i));
        if (result != kSuccess)
            return result;
    }
    extents->TakeOver(&cut);
    return kSuccess;
}

// Gives the caller copies of the root's info and extents. The copy is needed because a reader
// takes over the list it is given, while the volume must be able to hand out the root again.
ResultCode UdfVolumeImport::GetRootInfo(mxObjectInfo* info, UdfExtentList* extents) const {
    if (mapCount_ == 0)
        return kWrongMedium;
    // ReadFileEntry() sets StructLength and Reset() zeroes it, so 0 means that no root has been
    // read.
    if (root_.StructLength == 0)
        return kBadStructure;
    *info = root_;
    extents->Clear();
    if (rootExtents_.IsEmbedded())
        return extents->SetEmbedded(rootExtents_.Embedded(), rootExtents_.EmbeddedLength());
    for (uint32_t i = 0; i < rootExtents_.Count(); ++i) {
        const ResultCode result = extents->Append(rootExtents_.At(i));
        if (result != kSuccess) {
            ReportOutOfMemory("UdfVolumeImport::GetRootInfo()");
            return result;
        }
    }
    return kSuccess;
}

// On success the reader has taken over the content of `extents` and the caller's list is empty.
// The reader is entered in readers_ so that Reset() can detach it should the volume go first; a
// reader whose Create() fails is deleted before it gets there.
ResultCode UdfVolumeImport::OpenDirectory(void* ctx, const mxObjectInfo* info, UdfExtentList* extents,
                                          UdfDirImport** reader) {
    *reader = nullptr;
    if (mapCount_ == 0)
        return kWrongMedium;
    auto* made = New<UdfDirImport>(this);
    if (made == nullptr) {
        ReportOutOfMemory("UdfVolumeImport::OpenDirectory()");
        return kOutOfMemory;
    }
    const ResultCode result = made->Create(ctx, info, extents);
    if (result != kSuccess) {
        delete made;
        return result;
    }
    readers_.PushBack(made);
    *reader = made;
    return kSuccess;
}

// ---- the two kinds ----------------------------------------------------------------------

UdfVolumeImportZone::UdfVolumeImportZone(FsVolumeZone* zone) : zone_(zone) {
    Use(ImportSourceOfZone(zone, "UdfVolumeImportZone::UdfVolumeImportZone()"));
}

ResultCode UdfVolumeImportZone::ReadSectors(void* ctx, uint32_t sector, void* buffer) {
    return zone_->ReadSector(ctx, sector, buffer);
}

UdfVolumeImportMedium::UdfVolumeImportMedium(void* ctx, DevBase* device, uint32_t start) : device_(device) {
    Use(ImportSourceOfDevice(ctx, device, start, "UdfVolumeImportMedium::UdfVolumeImportMedium()"));
}

// Sector numbers are passed on as they are. The start of the volume is added just once, when
// FindAnchor() computes the anchor's position; the locations found in descriptors are used
// unshifted.
ResultCode UdfVolumeImportMedium::ReadSectors(void* ctx, uint32_t sector, void* buffer) {
    return ReadDeviceSector(ctx, device_, sector, buffer);
}

// ---- UdfDirImport ---------------------------------------------------------------------

UdfDirImport::~UdfDirImport() {
    if (data_ != nullptr)
        FreeMem(data_);
}

// Checks and stores without reading from the disc; the first ReadNext() loads the data. If a check
// fails, the caller's extents are left where they are.
ResultCode UdfDirImport::Create(void*, const mxObjectInfo* info, UdfExtentList* extents) {
    if (info == nullptr || info->StructLength == 0 || (info->Attributes & MXOBJ_DIRECTORY) == 0) {
        ReportInternalError("Bad information structure given in UdfDirImport::Create()");
        return kBadStructure;
    }
    // Load() holds the whole directory in one buffer and counts its bytes in 32 bits, so the limit
    // has to stay within that range.
    if (info->Size > kUdfDirectoryLimit)
        return Fault("Directory of UDF volume is too large");
    size_ = info->Size;
    extents_.TakeOver(extents);
    return kSuccess;
}

// Brings the directory into data_ as one run of bytes, so that entries crossing block or extent
// borders can be parsed in place. length_ counts the bytes really obtained and may end up below
// size_.
ResultCode UdfDirImport::Load(void* ctx) {
    loaded_ = true;
    const uint32_t blockSize = importer_->BlockSize();
    data_ = static_cast<uint8_t*>(AllocMem(size_ == 0 ? 1 : static_cast<size_t>(size_)));
    if (data_ == nullptr) {
        ReportOutOfMemory("UdfDirImport::Create()");
        return kOutOfMemory;
    }
    if (extents_.IsEmbedded()) {
        length_ = extents_.EmbeddedLength() < size_ ? extents_.EmbeddedLength() : static_cast<uint32_t>(size_);
        memcpy(data_, extents_.Embedded(), length_);
        return kSuccess;
    }
    for (uint32_t i = 0; i < extents_.Count() && length_ < size_; ++i) {
        const UdfImportExtent& extent = extents_.At(i);
        const uint32_t extentLength = UdfExtentLength(extent.lengthWord);
        for (uint32_t done = 0; done < extentLength && length_ < size_; done += blockSize) {
            uint32_t sector = 0;
            const uint64_t block = uint64_t{extent.block} + done / blockSize;
            if (block > 0xFFFFFFFFull ||
                importer_->MapBlock(extent.partition, static_cast<uint32_t>(block), &sector) != kSuccess) {
                ReportText(LEVEL_ERROR, "Illegal address found for directory of UDF volume");
                // A failure midway still returns success: the entries read so far are delivered
                // first, and ReadNext() answers kReadError instead of kNotFound when they run out.
                failed_ = true;
                return kSuccess;
            }
            // The working block is shared with the volume's descriptor reads, so its content is
            // copied out at once.
            if (importer_->ReadSectors(ctx, sector, importer_->work_) != kSuccess) {
                failed_ = true;
                return kSuccess;
            }
            // Takes the least of what the directory still needs, a block, and the rest of the
            // extent. A directory of 5000 bytes in 2048-byte blocks is gathered as 2048, 2048 and
            // 904.
            uint64_t take = size_ - length_;
            if (take > blockSize)
                take = blockSize;
            if (take > extentLength - done)
                take = extentLength - done;
            memcpy(data_ + length_, importer_->work_, static_cast<size_t>(take));
            length_ += static_cast<uint32_t>(take);
        }
    }
    return kSuccess;
}

// Delivers the next entry with its File Entry already resolved, or kNotFound at the end. `id`,
// `info` and `extents` may each be null if not wanted. Errors found in an entry or its File Entry
// move position_ to the end, so that a repeated call finishes instead of meeting the same entry
// again.
ResultCode UdfDirImport::ReadNext(void* ctx, UdfObjectId* id, mxObjectInfo* info, UdfExtentList* extents) {
    if (importer_ == nullptr)
        return kInternalError;
    if (!loaded_) {
        const ResultCode result = Load(ctx);
        if (result != kSuccess)
            return result;
    }
    for (;;) {
        // A tag takes 16 bytes; a shorter rest is the end. position_ does not pass length_,
        // because an entry's size is compared with the rest before it is added, so the unsigned
        // subtraction cannot wrap.
        if (length_ - position_ < 16)
            return failed_ ? kReadError : kNotFound;
        const uint8_t* fid = data_ + position_;
        TAG tag;
        tag.Load(fid);
        if (tag.identifier != UDF_TAG_FID) {
            position_ = length_;
            return Fault("Unexpected descriptor found in UDF volume, expected File Identifier Descriptor");
        }
        if (tag.version != 2 && tag.version != 3) {
            position_ = length_;
            return Fault("Wrong Descriptor Version in File Identifier Descriptor in UDF volume");
        }
        // The fixed part has 38 bytes, and the two lengths read next lie inside it.
        if (length_ - position_ < 38) {
            position_ = length_;
            return Fault("CRC failure in File Identifier Descriptor");
        }
        const uint32_t idLength = fid[19];
        const uint32_t useLength = UdfGet16(fid + 36);
        // Entries are padded to a multiple of 4: with a 5-byte name and no implementation use, 38
        // + 5 = 43 becomes (43 + 3) & ~3 = 44. The size is checked against the rest before the CRC
        // is computed over it.
        const uint64_t size = (38ull + useLength + idLength + 3) & ~uint64_t{3};
        if (size > length_ - position_ || !TAG::CheckCrc(tag, fid, static_cast<uint32_t>(size))) {
            position_ = length_;
            return Fault("CRC failure in File Identifier Descriptor");
        }
        // Advancing before the entry is examined lets a skipped entry simply continue with the
        // next one.
        position_ += static_cast<uint32_t>(size);
        const uint8_t characteristics = fid[18];
        // Bit 4 marks a deleted entry and bit 8 the entry for the parent. The latter would lead to
        // a directory already in directories_ and be refused as linked twice.
        if ((characteristics & (4 | 8)) != 0)
            continue;
        UdfLongAd icb;
        icb.Load(fid + 20);
        const uint64_t key = uint64_t{icb.location.partition} << 32 | icb.location.block;
        mxObjectInfo entry;
        UdfExtentList found;
        // This overwrites the volume's working block, but `fid` points into the reader's own
        // buffer and stays valid for the name and flags used below.
        ResultCode result = importer_->ReadFileEntry(ctx, icb, &entry, &found, 0);
        if (result != kSuccess) {
            position_ = length_;
            return result;
        }
        const bool directory = (entry.Attributes & MXOBJ_DIRECTORY) != 0;
        // The directory bit of the entry and the type in the File Entry must agree, in either
        // direction.
        if (directory != ((characteristics & 2) != 0)) {
            position_ = length_;
            return Fault("Illegal type or flags specified in File Entry in UDF volume");
        }
        if (directory) {
            // A directory entry that leads to a directory seen before would make
            // the tree a graph: refused.
            result = importer_->directories_.Insert(key);
            if (result == kNameTaken) {
                position_ = length_;
                return Fault("Directory linked more than once found in UDF volume");
            }
            if (result != kSuccess)
                return result;
        }
        // Hidden is a property of the directory entry, not of the File Entry, so it can be added
        // only here.
        if ((characteristics & 1) != 0)
            entry.Attributes |= MXOBJ_HIDDEN;
        if (id != nullptr) {
            id->Clear();
            // The name follows the 38 fixed bytes and the implementation use. It is handed over as
            // raw bytes; its length comes from a single byte, so the cast below loses nothing.
            memcpy(id->raw, fid + 38 + useLength, idLength);
            id->rawLength = static_cast<uint8_t>(idLength);
        }
        if (info != nullptr)
            *info = entry;
        if (extents != nullptr)
            extents->TakeOver(&found);
        return kSuccess;
    }
}
