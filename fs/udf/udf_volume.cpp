/*
 * Lays out and writes the fixed structures of a UDF volume inside one engine zone. The structures
 * are zone data objects driven by commands: ADOPT sets alignment and size, PLACE turns the running
 * offset into a final one, and WRITE builds the blocks and sends them. UdfVolume holds these
 * objects as members, next to the identifiers, times, revision and partition limits they read back
 * while writing. Create must attach them before any layout, and writing depends on finished
 * placement, because the descriptors record one another's sector addresses.
 */
#include "fs/udf/udf_volume.h"

#include <cstring>

#include "base/cs.h"
#include "base/library.h"
#include "base/report.h"
#include "engine/media.h"
#include "engine/volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_metadata.h"
#include "platform/message_ids.h"
#include "qnapi32.h"

namespace {

// Reports the text and yields the error code in one expression, so that a failed consistency check
// can be a single return statement.
[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

constexpr uint32_t kSequenceSectors = 16;
// Upper limit of the logical block size. The write methods build blocks in stack arrays of this
// size, so they check BlockSize() against it before filling anything.
constexpr uint32_t kMaxBlock = 8192;

// Rounds up to a multiple of unit, which need not be a power of two: 20 with unit 16 gives 32, and
// 32 stays 32. A unit of 0 or 1 returns the value unchanged, which also avoids a division by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

bool IsPowerOfTwo(uint32_t value) {
    // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
    return value != 0 && (value & (value - 1)) == 0;
}

// ADOPT of the structures other than the recognition sequence.
void AdoptAlignment(FsVolumeZoneData* data) {
    const FsVolumeZone* zone = data->Zone();
    // A zone whose blocks are smaller than its sectors needs sector alignment, as these structures
    // are addressed by sector: 2048-byte blocks in 4096-byte sectors give 4096. Otherwise 0 asks
    // for no extra alignment.
    data->SetAlignment(zone->BlockSize() < zone->SectorSize() ? zone->SectorSize() : 0);
}

}  // namespace

// ---- the partition end ---------------------------------------------------------------

UdfPartitionEnd::UdfPartitionEnd(UdfVolume* volume) : FsVolumeZoneSeparator(false), volume(volume) {
    (void)SetDataPriority(UDF_PRIORITY_PARTITION_END);
}

// Moves the separator towards the end of the medium before the base class places it, leaving room
// for the structures that follow. Commands other than PLACE go straight to the base class.
ResultCode UdfPartitionEnd::Command(void* ctx, uint32_t op) {
    if (op != ZONE_DATA_PLACE)
        return FsVolumeZoneSeparator::Command(ctx, op);
    FsVolumeZone* zone = Zone();
    FsVolumeMedia* medium = volume->Medium();
    const uint64_t sector = zone->SectorSize();
    if (medium != nullptr && sector != 0) {
        const uint32_t end = medium->GetEndAddress(ctx);
        const uint64_t running = Offset() / sector;
        // An end of 0 or 0xFFFFFFFF counts as unknown. The end must also lie beyond the zone
        // start, tested first because the unsigned subtraction would wrap, and beyond what is
        // already laid out. If a test fails, the separator stays at the running offset.
        if (end != 0 && end != 0xFFFFFFFFu && end > zone->Start() && end - zone->Start() > running) {
            uint64_t behind = 0;
            // Adds up the sectors of everything after the separator, each length rounded up to
            // whole sectors. From revision 2.50 this includes the reserve sequence as well as the
            // last anchor.
            for (FsVolumeZoneData* data = zone->NextData(this); data != nullptr; data = zone->NextData(data))
                behind += (data->GetRecLength() + sector - 1) / sector;
            const uint64_t available = end - zone->Start();
            if (available > behind) {
                uint64_t wanted = available - behind;
                const uint32_t unit = medium->Alignment();
                // Rounds down to the medium's alignment unit. With 1000 sectors available, 17
                // behind and a unit of 32, wanted goes from 983 to 960. The sectors this leaves
                // over lie after the partition; the last anchor still finds the medium's end by
                // itself.
                if (unit >= 2)
                    wanted = wanted / unit * unit;
                // Rounding down may have brought the target back to or below the running offset.
                // The separator may only move forward, or it would cut into data already placed.
                if (wanted > running)
                    SetOffset(wanted * sector);
            }
        }
    }
    const ResultCode result = FsVolumeZoneSeparator::Command(ctx, op);
    // The limits are derived from the separator's final address, so they are refreshed after the
    // base class has placed it, and not at all if that failed.
    if (result == kSuccess)
        volume->UpdatePartitionLimits();
    return result;
}

// ---- recognition sequence --------------------------------------------------------------

UdfDescriptor::UdfDescriptor(UdfVolume* volume, Kind kind, uint32_t priority)
    : FsVolumeZoneData(false), volume(volume), kind(kind) {
    (void)SetDataPriority(priority);
}

// Writes just the seven leading bytes: type 0, the five-character identifier and version 1. The
// rest relies on the caller having cleared the buffer, and for ZERO nothing is written, which
// leaves a blank sector.
void UdfDescriptor::Fill(uint8_t* descriptor) {
    const char* identifier = nullptr;
    switch (kind) {
    case BEA01:
        identifier = "BEA01";
        break;
    case NSR:
        // Chosen at write time from descriptorVersion, so a later SetRevision changes the
        // identifier without recreating the object.
        identifier = volume->descriptorVersion == 2 ? "NSR02" : "NSR03";
        break;
    case TEA01:
        identifier = "TEA01";
        break;
    case ZERO:
        return;
    }
    descriptor[0] = 0;
    memcpy(descriptor + 1, identifier, 5);
    descriptor[6] = 1;
}

ResultCode UdfDescriptor::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT: {
        // Either size may be the power of two, because a zone's blocks can carry extra bytes
        // around their user data.
        if (zone->BlockSize() < 512 || !(IsPowerOfTwo(zone->BlockSize()) || IsPowerOfTwo(zone->UserDataSize()))) {
            ReportText(LEVEL_ERROR, "Illegal block/sector size for a UDF volume");
            return kNotAllowed;
        }
        // A recognition descriptor takes 2048 bytes or one sector, whichever is larger. With
        // 512-byte sectors it spans four of them; with 4096-byte sectors it fills one.
        const uint32_t alignment = zone->SectorSize() > 2048 ? zone->SectorSize() : 2048;
        SetAlignment(alignment);
        SetSize(alignment);
        return kSuccess;
    }
    case ZONE_DATA_PLACE:
        // The sequence starts no earlier than 16 units into the zone, which is byte 32768 for
        // 2048-byte units. The first descriptor placed makes that jump, and later ones already
        // have a higher running offset.
        if (Offset() < 16 * uint64_t{Alignment()})
            SetOffset(16 * uint64_t{Alignment()});
        SetSize(Alignment());
        return kSuccess;
    case ZONE_DATA_WRITE: {
        void* buffer = nullptr;
        ResultCode result = zone->GetRecBuf(ctx, &buffer);
        if (result != kSuccess)
            return result;
        auto* sector = static_cast<uint8_t*>(buffer);
        memset(sector, 0, Alignment());
        uint32_t at = 0;
        // Sectors of 2336 bytes begin with an 8-byte subheader, so the descriptor moves behind it.
        // The other sizes start at byte 0.
        if (zone->SectorSize() == 2336) {
            memcpy(sector, kUdfSubheader, sizeof kUdfSubheader);
            at = 8;
        }
        Fill(sector + at);
        return zone->SendRecData(ctx, sector, Alignment());
    }
    default:
        return kInternalError;
    }
}

// ---- anchors ----------------------------------------------------------------------------

UdfAnchor::UdfAnchor(UdfVolume* volume, bool last) : FsVolumeZoneData(false), volume(volume), last(last) {
    (void)SetDataPriority(last ? UDF_PRIORITY_LAST_ANCHOR : UDF_PRIORITY_FIRST_ANCHOR);
}

// Picks the sector of the closing anchor from what is known of the medium. Without a medium it
// stays at the running offset; no branch moves it backwards.
ResultCode UdfAnchor::PlaceLast(void* ctx) {
    FsVolumeZone* zone = Zone();
    const uint64_t sector = zone->SectorSize();
    const uint64_t running = Offset() / sector;
    uint64_t place = running;
    FsVolumeMedia* medium = volume->Medium();
    if (medium != nullptr) {
        if (IsCdMedium(medium->CurrentMediumType())) {
            // On CD the anchor sits at sector 299 or later, so a short volume is stretched to 300
            // sectors.
            if (place < 299)
                place = 299;
        } else {
            const uint32_t end = medium->GetEndAddress(ctx);
            const uint32_t unit = medium->Alignment();
            // With a known end the anchor takes the last sector before it, relative to the zone
            // start. The test keeps that sector strictly beyond the running one. Otherwise the
            // anchor goes to the last sector of the current alignment unit: running 1000 with unit
            // 32 gives 31 * 32 + 31 = 1023.
            if (end != 0 && end != 0xFFFFFFFFu && end > zone->Start() && end - zone->Start() - 1u > running)
                place = end - zone->Start() - 1u;
            else if (unit > 1)
                place = running / unit * unit + unit - 1;
        }
    }
    SetOffset(place * sector);
    SetSize(sector);
    return kSuccess;
}

ResultCode UdfAnchor::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        AdoptAlignment(this);
        SetSize(zone->SectorSize());
        return kSuccess;
    case ZONE_DATA_PLACE:
        if (last)
            return PlaceLast(ctx);
        // The first anchor has a fixed place at sector 256 of the zone. If the structures placed
        // before it have already run past that point, moving back would overlap them, so the
        // layout fails instead.
        if (Offset() > 256 * uint64_t{zone->SectorSize()})
            return Internal("Inconsistency detected in UdfAnchor::Command()");
        SetOffset(256 * uint64_t{zone->SectorSize()});
        SetSize(zone->SectorSize());
        return kSuccess;
    case ZONE_DATA_WRITE: {
        // The descriptor takes 512 bytes, but a whole logical block is sent. Clearing the array
        // first makes the remainder zero.
        uint8_t descriptor[kMaxBlock] = {};
        const uint32_t block = volume->BlockSize();
        if (block > kMaxBlock)
            return kInternalError;
        EXTENT main;
        main.length = kSequenceSectors * block;
        // Both addresses are read at write time, since a late reserve sequence has a higher
        // priority value than the first anchor and gets its place after it.
        main.location = volume->mainSequence.GetSectorAddress();
        EXTENT reserve;
        reserve.length = kSequenceSectors * block;
        reserve.location = volume->reserveSequence.GetSectorAddress();
        main.Store(descriptor + 16);
        reserve.Store(descriptor + 24);
        volume->MakeTag(descriptor, UDF_TAG_ANCHOR, GetSectorAddress(), 512);
        return UdfSendUserData(ctx, zone, descriptor, block);
    }
    default:
        return kInternalError;
    }
}

// ---- volume descriptor sequences --------------------------------------------------------

UdfVolDescSequence::UdfVolDescSequence(UdfVolume* volume, bool reserve)
    : FsVolumeZoneData(false), volume(volume), reserve(reserve) {
    (void)SetDataPriority(reserve ? UDF_PRIORITY_RESERVE_SEQUENCE : UDF_PRIORITY_MAIN_SEQUENCE);
}

// The main and reserve sequences share this class. They differ in priority and hence in position,
// while Write produces the same descriptors for both, apart from the tags' locations.
ResultCode UdfVolDescSequence::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    const uint64_t length = kSequenceSectors * uint64_t{zone->SectorSize()};
    switch (op) {
    case ZONE_DATA_ADOPT:
        AdoptAlignment(this);
        SetSize(length);
        return kSuccess;
    case ZONE_DATA_PLACE:
        // Normally the sequence starts on a multiple of 16 sectors, so a running offset of 20
        // sectors becomes 32. The late reserve sequence follows the partition end without
        // rounding: UdfPartitionEnd counted just its length, and extra padding could push the last
        // anchor off the medium.
        if (Priority() != UDF_PRIORITY_RESERVE_LATE)
            SetOffset(RoundUp(Offset(), length));
        SetSize(length);
        return kSuccess;
    case ZONE_DATA_WRITE:
        return Write(ctx);
    default:
        return kInternalError;
    }
}

// Builds six descriptors in memory, one per logical block, and sends them in order, followed by
// the unused rest of the 16 blocks. In each descriptor the tag comes last, because its checksum
// covers the fields stored before it.
ResultCode UdfVolDescSequence::Write(void* ctx) {
    const uint32_t block = volume->BlockSize();
    if (block > kMaxBlock || block < 512)
        return kInternalError;
    // Takes 48 KB of stack. Clearing it matters, as the fields not stored below are meant to be
    // zero.
    uint8_t sectors[6][kMaxBlock];
    memset(sectors, 0, sizeof sectors);
    // Each tag records its own sector, so descriptor n uses base + n. The order of the array must
    // match these numbers.
    const uint32_t base = GetSectorAddress();
    const UdfVolume& v = *volume;

    // Primary Volume Descriptor.
    uint8_t* d = sectors[0];
    UdfPut32(d + 16, 0);
    UdfPut32(d + 20, 0);
    v.volumeId.Store(d + 24);
    UdfPut16(d + 56, v.volumeSequenceNumber);
    UdfPut16(d + 58, v.maxVolumeSequenceNumber);
    UdfPut16(d + 60, v.interchangeLevel);
    UdfPut16(d + 62, v.maxInterchangeLevel);
    UdfPut32(d + 64, 1);
    UdfPut32(d + 68, 1);
    v.volumeSetId.Store(d + 72);
    v.charset.Store(d + 200);
    v.charset.Store(d + 264);
    v.recordingTime.Store(d + 376);
    v.StoreEntityId(UDF_EID_PVD_IMPLEMENTATION, d + 388);
    UdfPut16(d + 488, v.maxVolumeSequenceNumber > 1 ? 1 : 0);
    v.MakeTag(d, UDF_TAG_PVD, base, 512);

    // Implementation Use Volume Descriptor with the logical volume information.
    d = sectors[1];
    UdfPut32(d + 16, 1);
    v.StoreEntityId(UDF_EID_LV_INFO, d + 20);
    v.charset.Store(d + 52);
    v.logicalVolumeId.Store(d + 116);
    v.StoreEntityId(UDF_EID_LV_INFO_IMPLEMENTATION, d + 352);
    v.implementationUse.Store(d + 384);
    v.MakeTag(d, UDF_TAG_IUVD, base + 1, 512);

    // Partition Descriptor.
    d = sectors[2];
    UdfPut32(d + 16, 2);
    UdfPut16(d + 20, 1);
    UdfPut16(d + 22, v.partitionNumber);
    UdfEntityId contents;
    // The identifier is made first and stored afterwards, unlike with StoreEntityId, so that its
    // flags can be changed in between for copy kinds 1 and 2.
    v.MakeEntityId(UDF_EID_PARTITION_CONTENTS, &contents);
    if (v.copyInfo.kind == 1 || v.copyInfo.kind == 2)
        contents.flags = 2;
    contents.Store(d + 24);
    UdfPut32(d + 184, v.accessType);
    UdfPut32(d + 188, v.partitionStart);
    UdfPut32(d + 192, v.partitionLength);
    v.StoreEntityId(UDF_EID_PD_IMPLEMENTATION, d + 196);
    v.MakeTag(d, UDF_TAG_PD, base + 2, 512);

    // Logical Volume Descriptor.
    d = sectors[3];
    UdfPut32(d + 16, 3);
    v.charset.Store(d + 20);
    v.logicalVolumeId.Store(d + 84);
    UdfPut32(d + 212, block);
    UdfEntityId domain;
    v.MakeEntityId(UDF_EID_LVD_DOMAIN, &domain);
    domain.suffix[2] = 3;   // hard and soft write protect
    domain.Store(d + 216);
    UdfLongAd fileSet;
    // The file set must have been placed and the partition limits updated by now, because its
    // address is recorded relative to the partition. A failed mapping ends the write before any
    // block is sent.
    ResultCode result = v.MapLsn2Lba(&fileSet, v.fileSet, v.fileSet->GetDataLength());
    if (result != kSuccess)
        return result;
    fileSet.Store(d + 248);
    const bool meta = v.metaData != nullptr;
    // The map table holds a 6-byte map for the physical partition and, with a metadata partition,
    // a second one of 64 bytes. The tag length below includes it: 440 + 6 = 446 or 440 + 70 = 510.
    const uint32_t mapLength = meta ? 70 : 6;
    UdfPut32(d + 264, mapLength);
    UdfPut32(d + 268, meta ? 2 : 1);
    v.StoreEntityId(UDF_EID_LVD_IMPLEMENTATION, d + 272);
    EXTENT integrity;
    integrity.length = 2 * block;
    integrity.location = v.integrity.GetSectorAddress();
    integrity.Store(d + 432);
    d[440] = 1;
    d[441] = 6;
    UdfPut16(d + 442, v.volumeSequenceNumber);
    // The first map is the physical partition, reference 0, and the metadata partition's map
    // follows as reference 1. MapLsn2Lba returns these same reference numbers, so the order must
    // not change.
    UdfPut16(d + 444, v.partitionNumber);
    if (meta)
        v.metaData->FillPartitionMap(d + 446);
    v.MakeTag(d, UDF_TAG_LVD, base + 3, 440 + mapLength);

    // Unallocated Space Descriptor and Terminating Descriptor.
    d = sectors[4];
    UdfPut32(d + 16, 4);
    v.MakeTag(d, UDF_TAG_USD, base + 4, 24);
    v.MakeTag(sectors[5], UDF_TAG_TERMINATOR, base + 5, 512);

    FsVolumeZone* zone = Zone();
    for (auto& sector : sectors) {
        result = UdfSendUserData(ctx, zone, sector, block);
        if (result != kSuccess)
            return result;
    }
    // Sends the remaining 10 blocks with a null buffer, so that the output fills the 16 blocks
    // that ADOPT and PLACE reserved.
    return UdfSendUserData(ctx, zone, nullptr, uint64_t{kSequenceSectors - 6} * block);
}

// ---- integrity sequence ------------------------------------------------------------------

UdfIntegritySequence::UdfIntegritySequence(UdfVolume* volume) : FsVolumeZoneData(false), volume(volume) {
    (void)SetDataPriority(UDF_PRIORITY_INTEGRITY);
}

// Reserves two blocks, the integrity descriptor and its terminator, starting on a multiple of 16
// sectors. The logical volume descriptor records the same two-block length, so both must change
// together.
ResultCode UdfIntegritySequence::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        AdoptAlignment(this);
        SetSize(2 * uint64_t{zone->SectorSize()});
        return kSuccess;
    case ZONE_DATA_PLACE:
        SetOffset(RoundUp(Offset(), kSequenceSectors * uint64_t{zone->SectorSize()}));
        SetSize(2 * uint64_t{zone->SectorSize()});
        return kSuccess;
    case ZONE_DATA_WRITE: {
        const uint32_t block = volume->BlockSize();
        if (block > kMaxBlock)
            return kInternalError;
        uint8_t sectors[2][kMaxBlock];
        memset(sectors, 0, sizeof sectors);
        uint8_t* d = sectors[0];
        const UdfVolume& v = *volume;
        const uint32_t partitions = v.metaData != nullptr ? 2 : 1;
        v.recordingTime.Store(d + 16);
        UdfPut32(d + 28, 1);
        // Records the counter as it stands, so unique ids have to be handed out before this block
        // is written. The same holds for the file and directory counts below.
        UdfPut64(d + 40, v.nextUniqueId);
        UdfPut32(d + 72, partitions);
        UdfPut32(d + 76, 46);
        // Two tables of one 4-byte entry per partition precede the implementation use area. With
        // one partition the sizes start at 84 and the area at 88; with two they start at 88 and
        // 96.
        uint32_t at = 80 + 4 * partitions;   // the free space table stays zero
        UdfPut32(d + at, v.partitionLength);
        if (partitions == 2)
            UdfPut32(d + at + 4, v.metaData->SizeInBlocks());
        at += 4 * partitions;
        v.StoreEntityId(UDF_EID_LVID_IMPLEMENTATION, d + at);
        UdfPut32(d + at + 32, v.numberOfFiles);
        UdfPut32(d + at + 36, v.numberOfDirectories);
        UdfPut16(d + at + 40, v.MinimumReadRevision());
        UdfPut16(d + at + 42, v.revision);
        UdfPut16(d + at + 44, v.revision);
        const uint32_t location = GetSectorAddress();
        // The length is the fixed 80 bytes, both tables and the 46-byte implementation use area,
        // made of 32 + 4 + 4 + 2 + 2 + 2. This gives 134 bytes for one partition and 142 for two.
        v.MakeTag(d, UDF_TAG_LVID, location, 80 + 8 * partitions + 46);
        v.MakeTag(sectors[1], UDF_TAG_TERMINATOR, location + 1, 512);
        ResultCode result = UdfSendUserData(ctx, zone, sectors[0], block);
        if (result == kSuccess)
            result = UdfSendUserData(ctx, zone, sectors[1], block);
        return result;
    }
    default:
        return kInternalError;
    }
}

// ---- UdfVolume --------------------------------------------------------------------------

UdfVolume::UdfVolume(FsVolume* owner)
    : bea(this, UdfDescriptor::BEA01, UDF_PRIORITY_BEA),
      nsr(this, UdfDescriptor::NSR, UDF_PRIORITY_NSR),
      tea(this, UdfDescriptor::TEA01, UDF_PRIORITY_TEA),
      zeroSector(this, UdfDescriptor::ZERO, UDF_PRIORITY_ZERO_SECTOR),
      firstAnchor(this, false),
      lastAnchor(this, true),
      integrity(this),
      mainSequence(this, false),
      reserveSequence(this, true),
      partitionStartSeparator(false),
      partitionEnd(this),
      owner(owner) {
    (void)partitionStartSeparator.SetDataPriority(UDF_PRIORITY_PARTITION_START);
    volumeId.Init(32);
    volumeSetId.Init(128);
    logicalVolumeId.Init(128);
    implementationUse.Init(128);
    // Needed here so that the suffixes match the default revision even if SetRevision is not
    // called.
    BuildSuffixes();
}

UdfVolume::~UdfVolume() {
    Destroy();
}

FsVolume* UdfVolume::Owner() const {
    if (owner != nullptr)
        return owner;
    return zone != nullptr ? zone->Volume() : nullptr;
}

// May return null, so the placement code tests the result and falls back to the running offset.
FsVolumeMedia* UdfVolume::Medium() const {
    const FsVolume* volume = Owner();
    if (volume == nullptr && zone != nullptr)
        volume = zone->Volume();
    return volume != nullptr ? volume->medium : nullptr;
}

uint32_t UdfVolume::BlockSize() const {
    return zone != nullptr ? UdfUserBytesPerBlock(zone) : 2048;
}

// Attaches the structures, creates the file set, then sets defaults. A second call without Destroy
// returns kBusy, and a failure after the zone is stored undoes everything through Destroy.
ResultCode UdfVolume::Create(void* ctx, FsVolumeZone* newZone, const char* tempDirectory) {
    if (zone != nullptr)
        return kBusy;
    if (newZone == nullptr)
        return kInternalError;
    zone = newZone;
    ResultCode result = kSuccess;
    FsVolumeZoneData* objects[] = {&bea,           &nsr,       &tea,          &zeroSector,
                                   &firstAnchor,   &mainSequence, &reserveSequence, &integrity,
                                   &partitionStartSeparator, &partitionEnd, &lastAnchor};
    for (FsVolumeZoneData* object : objects) {
        result = zone->AddData(object);
        if (result != kSuccess)
            break;
    }
    if (result == kSuccess) {
        fileSet = new UdfFileSet(this);
        if (fileSet == nullptr)
            result = QN_OUT_OF_MEMORY();
    }
    if (result == kSuccess)
        result = fileSet->Create(ctx, tempDirectory);
    if (result == kSuccess) {
        // Reset needs the file set, whose identifiers and root it initialises. The call after it
        // passes revision 0, which keeps a revision chosen earlier, but mode 0 becomes 1 and the
        // option flags are cleared, so options have to be set after Create.
        Reset();
        result = SetRevisionAndOptions(ctx, 0, 0, 0, 0);
    }
    if (result != kSuccess)
        Destroy();
    return result;
}

void UdfVolume::Destroy() {
    delete metaData;
    metaData = nullptr;
    delete fileSet;
    fileSet = nullptr;
    FsVolumeZoneData* objects[] = {&bea,           &nsr,       &tea,          &zeroSector,
                                   &firstAnchor,   &mainSequence, &reserveSequence, &integrity,
                                   &partitionStartSeparator, &partitionEnd, &lastAnchor};
    // The zone was given pointers to members of this object, so they must leave it before the
    // object dies. Detach is also called on objects that were not attached, for instance when
    // Create stopped halfway or the revision dropped the zero sector.
    for (FsVolumeZoneData* object : objects)
        object->Detach();
    zone = nullptr;
}

// Returns times, identifiers, the id counter and the file tree to their starting state. The
// revision and options are kept.
void UdfVolume::Reset() {
    const FsVolume* volume = Owner();
    recordingTime.Init();
    recordingTime.Set(volume != nullptr ? volume->creationTime : CsGetSystemTimeAsFileTime());
    fileTime = recordingTime;
    fileTimeMode = 0;
    if (fileSet != nullptr && volume != nullptr) {
        uint32_t length = 0;
        while (length < 16 && volume->dateText[length] != 0)
            ++length;
        if (length != 0) {
            // The date text is meant as a default for what else SetVolumeId sets, so volumeId
            // itself is saved and put back around the call.
            DSTRING saved = this->volumeId;
            (void)fileSet->SetVolumeId(volume->dateText);
            this->volumeId = saved;
        }
        if (volume->uniqueText[0] != 0)
            (void)fileSet->SetVolumeSetId(volume->uniqueText);
    }
    implementationUse.Init(128);
    nextUniqueId = 16;
    if (fileSet != nullptr) {
        fileSet->root.DeleteChildren();
        fileSet->copyrightId.Init(32);
        fileSet->abstractId.Init(32);
    }
}

// Recomputes the suffixes that MakeEntityId copies into identifiers. They depend on revision and
// copyFlag, so whoever changes either must call this again, as SetRevision and SetCopyInfo do.
void UdfVolume::BuildSuffixes() {
    memset(implementationSuffix, 0, sizeof implementationSuffix);
    memset(domainSuffix, 0, sizeof domainSuffix);
    memset(udfSuffix, 0, sizeof udfSuffix);
    uint8_t osClass = 0;
    // A copied volume keeps class 0 instead of naming the running system.
    if (!copyFlag) {
        if (revision == 0x0102)
            osClass = 1;
        else
            osClass = (CsGetVersionFlags() & 0xFF00u) != 0 ? 6 : 5;
    }
    implementationSuffix[0] = osClass;
    implementationSuffix[2] = 'M';
    implementationSuffix[3] = 'X';
    implementationSuffix[4] = static_cast<uint8_t>(kLibVersionMajor);
    implementationSuffix[5] = static_cast<uint8_t>(kLibVersionMinor);
    implementationSuffix[6] = static_cast<uint8_t>(kLibBuildNumber);
    UdfPut16(domainSuffix, revision);
    UdfPut16(udfSuffix, revision);
    udfSuffix[2] = osClass;
}

// Accepts the listed revisions, in hexadecimal digits such as 0x0250 for 2.50, and derives the
// descriptor version from them: 2 up to 1.50 and 3 from 2.00. An unlisted value changes nothing.
ResultCode UdfVolume::SetRevision(uint16_t value) {
    switch (value) {
    case 0x0102:
    case 0x0150:
        descriptorVersion = 2;
        break;
    case 0x0200:
    case 0x0201:
    case 0x0250:
    case 0x0260:
        descriptorVersion = 3;
        break;
    default:
        return kOutOfMemory;
    }
    revision = value;
    BuildSuffixes();
    return kSuccess;
}

// Stores the settings, then adapts the set of attached structures to the revision. Revision 0
// keeps the current one. Without a zone the values are just remembered.
ResultCode UdfVolume::SetRevisionAndOptions(void* ctx, uint16_t value, uint32_t mode, uint32_t flags,
                                            uint32_t word3) {
    if (value != 0 && SetRevision(value) != kSuccess)
        return kBadParameter;
    optionMode = mode;
    optionFlags = flags;
    optionWord3 = word3;
    // Modes 2 and 3 need revision 1.50 or later. Any other request falls back to mode 1 and drops
    // word3: mode 2 with revision 1.02 is stored as mode 1, word3 0.
    if (!((mode == 2 || mode == 3) && revision >= 0x0150) && mode != 1) {
        optionMode = 1;
        optionWord3 = 0;
    }
    if (zone == nullptr)
        return kSuccess;
    ResultCode result = kSuccess;
    if (revision >= 0x0201) {
        // The zero sector may still be attached from an earlier call, and adding it twice has to
        // be avoided.
        if (zeroSector.Zone() == nullptr)
            result = zone->AddData(&zeroSector);
    } else {
        zeroSector.Detach();
    }
    // From revision 2.50 the reserve sequence moves behind the partition end; going back to an
    // older revision restores its place next to the main one.
    if (result == kSuccess)
        result = reserveSequence.SetDataPriority(revision >= 0x0250 ? UDF_PRIORITY_RESERVE_LATE
                                                                    : UDF_PRIORITY_RESERVE_SEQUENCE);
    if (revision >= 0x0250)
        partitionStartSeparator.SetFlags(ZD_MEDIUM_ALIGNED);
    else
        partitionStartSeparator.ClearFlags(ZD_MEDIUM_ALIGNED);
    if (result != kSuccess)
        return result;
    return UpdateMetaData(ctx);
}

// Makes the metadata partition match the settings. It exists for 2.50 and 2.60 unless mode 3 is
// chosen, and an existing one is created anew rather than replaced. A new one that fails is
// deleted, so metaData does not point to a half-built object.
ResultCode UdfVolume::UpdateMetaData(void* ctx) {
    const bool wanted = (revision == 0x0250 || revision == 0x0260) && optionMode != 3;
    if (!wanted) {
        delete metaData;
        metaData = nullptr;
        return kSuccess;
    }
    if (metaData != nullptr)
        return metaData->Create(ctx);
    metaData = new UdfMetaDataPartition(this);
    if (metaData == nullptr)
        return QN_OUT_OF_MEMORY();
    const ResultCode result = metaData->Create(ctx);
    if (result != kSuccess) {
        delete metaData;
        metaData = nullptr;
    }
    return result;
}

ResultCode UdfVolume::ApplyRules(void* ctx, const mxUdfRules* rules) {
    if (rules == nullptr || fileSet == nullptr)
        return kBadParameter;
    const uint32_t flags = rules->Flags;
    fileSet->uniqueNameMode = (flags & MXUDF_UNIQUE_NAMES) == 0 ? 0 : (flags & MXUDF_HASH_SUFFIX) != 0 ? 2 : 1;
    fileSet->nameFlags = (flags & MXUDF_ALTERNATE_NAME) != 0 ? 0x1u : 0u;
    // Bit 0x100 is left out in one case: upper case requested without case sensitivity. If both
    // flags are given, case sensitivity wins.
    if (!((flags & MXUDF_UPPER_CASE) != 0 && (flags & MXUDF_CASE_SENSITIVE) == 0))
        fileSet->nameFlags |= 0x100;
    fileSet->caseSensitive = (flags & MXUDF_CASE_SENSITIVE) != 0;
    fileSet->bdmv = (flags & MXUDF_BDMV_ORDER) != 0;
    uint16_t wanted = 0;
    uint32_t mode = 0;
    uint32_t options = 0;
    uint32_t word3 = 0;
    // The record's length tells which fields it has. An unknown length leaves wanted at 0, so the
    // revision stays, while the mode falls back to 1. The option fields are read just from the
    // full-length record.
    if (rules->StructLength == MXUDFRULES_REVISION || rules->StructLength == sizeof(mxUdfRules)) {
        // Decimal values become hexadecimal digits, so 250 turns into 0x0250. Any unlisted number
        // selects 1.02.
        switch (rules->Revision) {
        case 150: wanted = 0x0150; break;
        case 200: wanted = 0x0200; break;
        case 201: wanted = 0x0201; break;
        case 250: wanted = 0x0250; break;
        case 260: wanted = 0x0260; break;
        default: wanted = 0x0102; break;
        }
        if (rules->StructLength == sizeof(mxUdfRules)) {
            mode = rules->OptionMode;
            options = rules->OptionFlags;
            word3 = rules->OptionWord3;
        }
    }
    return SetRevisionAndOptions(ctx, wanted, mode, options, word3);
}

void UdfVolume::SetCopyInfo(void* /*ctx*/, const FsCopyInfo* info) {
    if (info != nullptr && info->kind != 0) {
        copyInfo = *info;
        copyFlag = true;
    } else {
        copyInfo = FsCopyInfo();
        copyFlag = false;
    }
    BuildSuffixes();
}

// Without a creation time this falls back to the owner's or the system time and also resets
// fileTimeMode. An explicit file time in mode 3 must therefore be set after such a call.
void UdfVolume::SetTimes(const mxVolumeTimes* times) {
    const FsVolume* volume = Owner();
    recordingTime.Init();
    if (times != nullptr && times->CreationTime != 0) {
        recordingTime.Set(times->CreationTime);
    } else {
        recordingTime.Set(volume != nullptr ? volume->creationTime : CsGetSystemTimeAsFileTime());
        fileTimeMode = 0;
    }
    // Mode 3 means the caller gave a separate file time, which must survive a new recording time.
    if (fileTimeMode != 3)
        fileTime = recordingTime;
}

void UdfVolume::SetFileTimeMode(const mxFileTimes* times) {
    fileTimeMode = times != nullptr ? times->Mode : 0;
    if (fileTimeMode == 3 && times != nullptr) {
        fileTime = recordingTime;
        fileTime.Set(times->Time);
    } else {
        fileTime = recordingTime;
    }
}

// Turns an object's position into a partition reference and a block within it. The output is
// cleared first, so it also holds defined values after a failure.
ResultCode UdfVolume::MapLsn2Lba(UdfLongAd* out, const FsVolumeZoneData* data, uint64_t length) const {
    *out = UdfLongAd();
    if (data == nullptr || data->Zone() == nullptr)
        return Internal("Illegal LSN detected in UdfVolume::MapLsn2Lba()");
    const FsVolumeZone* at = data->Zone();
    // Objects in the metadata zone are addressed by their offset in that zone: offset 6144 with
    // 2048-byte blocks gives block 3 of partition 1.
    if (at->IsMetaZone()) {
        out->location.block = static_cast<uint32_t>(data->Offset() / at->BlockSize());
        out->location.partition = 1;
    } else {
        const uint32_t block = data->GetBlockAddress();
        // Testing before subtracting prevents a wrap. Block 0 with length 0 is accepted as an
        // empty extent and leaves the address zero; anything else before the partition is an
        // error. With the partition at 272, block 300 maps to 28.
        if (block < partitionStart) {
            if (block != 0 || length != 0)
                return Internal("Illegal LSN detected in UdfVolume::MapLsn2Lba()");
            return kSuccess;
        }
        out->location.block = block - partitionStart;
        out->location.partition = 0;
    }
    out->extentLength = UdfSetExtentLength(UDF_EXTENT_RECORDED << 30, length);
    return kSuccess;
}

// Returns the current id and advances the counter, skipping values whose low 32 bits are below 16.
// After 0xFFFFFFFF the next id is 0x100000010, not 0x100000000.
uint64_t UdfVolume::NextUniqueId() {
    const uint64_t id = nextUniqueId;
    uint64_t next = id + 1;
    if (static_cast<uint32_t>(next) < 16)
        next = (next & ~uint64_t{0xFFFFFFFFu}) | 16;
    nextUniqueId = next;
    return id;
}

void UdfVolume::MakeTag(uint8_t* buffer, uint16_t identifier, uint32_t location, uint32_t length) const {
    TAG tag;
    tag.identifier = identifier;
    tag.version = descriptorVersion;
    tag.serial = copyFlag ? 0 : 1;
    tag.location = location;
    // The checksum covers the bytes after the 16-byte tag, so a length of 512 records 496. Lengths
    // outside this range leave out the checksum, since the field has 16 bits and at least one byte
    // must follow the tag.
    if (length >= 17 && length <= 65535) {
        tag.crcLength = static_cast<uint16_t>(length - 16);
        tag.CalculateCrc(buffer, length);
    }
    tag.Store(buffer);
}

void UdfVolume::MakeEntityId(uint32_t selector, UdfEntityId* out) const {
    *out = UdfEntityId();
    out->selector = selector;
    UdfSuffixKind kind = UdfSuffixKind::None;
    const char* text = UdfEntityIdText(selector, descriptorVersion, &kind);
    // Copies the text without its terminator; the rest of the identifier keeps the zeros from the
    // reset above. An unknown selector leaves it blank.
    if (text != nullptr)
        memcpy(out->identifier, text, strlen(text));
    switch (kind) {
    case UdfSuffixKind::Implementation:
        memcpy(out->suffix, implementationSuffix, 8);
        break;
    case UdfSuffixKind::Domain:
        memcpy(out->suffix, domainSuffix, 8);
        break;
    case UdfSuffixKind::Udf:
        memcpy(out->suffix, udfSuffix, 8);
        break;
    case UdfSuffixKind::None:
        break;
    }
}

void UdfVolume::StoreEntityId(uint32_t selector, uint8_t* out) const {
    UdfEntityId id;
    MakeEntityId(selector, &id);
    id.Store(out);
}

void UdfVolume::UpdatePartitionLimits() {
    accessType = 1;
    // A fixed start overrides the separator's address, with 0xFFFFFFFF meaning that none is set.
    // Both separators must have been placed before this runs.
    partitionStart = fixedPartitionStart != 0xFFFFFFFFu ? fixedPartitionStart
                                                          : partitionStartSeparator.GetSectorAddress();
    const uint32_t end = partitionEnd.GetSectorAddress();
    partitionLength = end > partitionStart ? end - partitionStart : 0;
}

// The result depends on the features in use as well as the revision: 1.50 in mode 1 can be read as
// 1.02, and 2.50 or 2.60 without a metadata partition as 2.00.
uint16_t UdfVolume::MinimumReadRevision() const {
    switch (revision) {
    case 0x0150:
        return optionMode == 1 ? 0x0102 : 0x0150;
    case 0x0200:
    case 0x0201:
        return 0x0200;
    case 0x0250:
    case 0x0260:
        return metaData != nullptr ? revision : 0x0200;
    default:
        return 0x0102;
    }
}
