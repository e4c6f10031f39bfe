/*
 * Keeps a zone's data objects sorted by ascending priority and converts their sizes and offsets
 * into lengths and addresses. An object enters through AddData, which links it, sends it ADOPT and
 * checks the alignment it then has; SetDataPriority uses the same path to sort it again. The
 * conversions depend on the zone's sizes, so ChangeMode sends ADOPT to the objects again and
 * restores the old sizes if one refuses. The medium and the shared buffers are reached through the
 * volume, which SetVolume must have set before. A separate meta zone takes the metadata objects
 * and follows the zone's mode, volume and track number.
 */
#include "engine/zone.h"

#include "base/report.h"
#include "engine/media.h"
#include "engine/volume.h"

// ---- FsVolumeZoneData ---------------------------------------------------------

FsVolumeZoneData::FsVolumeZoneData(bool owned) : flags_(owned ? uint32_t{ZD_OWNED} : 0u) {}

// Detach takes the object out of its zone's list, so deleting a linked object leaves no dead node
// behind. DropContents relies on this.
FsVolumeZoneData::~FsVolumeZoneData() {
    offset_ = 0;
    size_ = 0;
    flags_ = 0;
    priority_ = kDefaultDataPriority;
    Detach();
}

// An unchanged priority keeps the object's place among its equals; a changed one puts it behind
// them. The object already belongs to the zone, so AddData only moves it and sends no ADOPT.
ResultCode FsVolumeZoneData::SetDataPriority(uint32_t priority) {
    if (priority == priority_)
        return kSuccess;
    priority_ = priority;
    if (zone_ == nullptr)
        return kSuccess;
    const ResultCode result = zone_->AddData(this);
    if (result != kSuccess)
        ReportInternalError("AddData() failed in FsVolumeZoneData::SetDataPriority()");
    return result;
}

// Leaves offset, size, flags and priority alone, and never deletes the object.
void FsVolumeZoneData::Detach() {
    node.Unlink();
    zone_ = nullptr;
}

// Each full user-data block grows to a recorded block and the rest is added unchanged. A size of
// 5000 with 2048 user bytes per 2336-byte block gives 2 * 2336 + 904 = 5576. Without
// ZD_USER_DATA_SIZE the size already counts recorded bytes.
uint64_t FsVolumeZoneData::GetRecLength() const {
    if (zone_ == nullptr || (flags_ & ZD_USER_DATA_SIZE) == 0)
        return size_;
    const uint64_t block = zone_->BlockSize();
    const uint64_t user = zone_->UserDataSize();
    if (block <= user || user == 0)
        return size_;
    return size_ / user * block + size_ % user;
}

// The reverse of GetRecLength: 5576 recorded bytes in 2336-byte blocks of 2048 user bytes give 2 *
// 2048 + 904 = 5000. The test for block <= user also rules out a division by a zero block size.
uint64_t FsVolumeZoneData::GetDataLength() const {
    if (zone_ == nullptr || (flags_ & ZD_USER_DATA_SIZE) != 0)
        return size_;
    const uint64_t block = zone_->BlockSize();
    const uint64_t user = zone_->UserDataSize();
    if (block <= user)
        return size_;
    return size_ / block * user + size_ % block;
}

uint32_t FsVolumeZoneData::GetSectorAddress() const {
    if (zone_ == nullptr || zone_->SectorSize() == 0)
        return 0;
    const uint64_t sector = zone_->SectorSize();
    return static_cast<uint32_t>((uint64_t{zone_->Start()} * sector + offset_) / sector);
}

// The zone start counts sectors, so it is turned into bytes before dividing by the block size.
// Start 16 with 512-byte sectors, offset 4096 and 2048-byte blocks give block 6.
uint32_t FsVolumeZoneData::GetBlockAddress() const {
    if (zone_ == nullptr || zone_->BlockSize() == 0)
        return 0;
    return static_cast<uint32_t>((uint64_t{zone_->Start()} * zone_->SectorSize() + offset_) / zone_->BlockSize());
}

bool FsVolumeZoneData::IsAtOffset(const FsVolumeZone* zone, uint64_t offset) const {
    return (flags_ & ZD_FIXED) != 0 && offset_ == offset && (zone == nullptr || zone_ == zone);
}

uint32_t FsVolumeZoneData::GetMediaAlignment() const {
    if (zone_ == nullptr || zone_->Volume() == nullptr)
        return 1;
    return zone_->Volume()->GetMediaAlignment();
}

uint32_t FsVolumeZoneData::GetUpdatePass() const {
    if (zone_ == nullptr || zone_->Volume() == nullptr)
        return 0;
    return zone_->Volume()->updatePass;
}

uint32_t FsVolumeZoneData::GetFileOpenMode() const {
    if (zone_ == nullptr || zone_->Volume() == nullptr)
        return 0x30C0;
    return zone_->Volume()->recOptions.words[2] == 0 ? 0x30C4 : 0x30C0;
}

// ---- FsVolumeZone ---------------------------------------------------------------

FsVolumeZone::FsVolumeZone(uint8_t mode, uint32_t sectorSize, uint32_t userDataSize, uint32_t blockSize, bool owned)
    : mode_(mode), sectorSize_(sectorSize), userDataSize_(userDataSize), blockSize_(blockSize),
      flags_(owned ? uint32_t{ZONE_OWNED} : 0u) {}

FsVolumeZone::~FsVolumeZone() {
    // A meta zone points to itself; without the second test it would delete itself again.
    if (metaZone_ != nullptr && metaZone_ != this) {
        // Emptied first, so that the meta zone has nothing to hand back.
        metaZone_->DropContents();
        FsVolumeZone* meta = metaZone_;
        metaZone_ = nullptr;
        delete meta;
    }
    // Cached separators are deleted whatever their ZD_OWNED flag says. Their destructor unlinks
    // them, so DropContents below does not meet them again.
    for (FsVolumeZoneData*& separator : separators_) {
        FsVolumeZoneData* doomed = separator;
        separator = nullptr;
        delete doomed;
    }
    DropContents();
    if (unitBuffer_ != nullptr)
        FreeDioBuffer(unitBuffer_);
    unitBuffer_ = nullptr;
    volume_ = nullptr;
    node.Unlink();
}

void FsVolumeZone::DropContents() {
    // Both branches unlink the last object, deletion by way of its destructor, so the loop ends.
    while (FsVolumeZoneData* data = LastData()) {
        if ((data->Flags() & ZD_OWNED) != 0)
            delete data;
        else
            data->Detach();
    }
}

// Gives InsertData and FindLastAtOrBelow a starting point that saves walking the list from its
// end. The slots ascend, so the first match is the nearest: with separators at 100, 200 and 300,
// priority 150 finds 200. `exclude` keeps an object being moved from serving as its own landmark.
FsVolumeZoneData* FsVolumeZone::SeparatorAbove(uint32_t priority, const FsVolumeZoneData* exclude) const {
    for (FsVolumeZoneData* separator : separators_) {
        if (separator != nullptr && separator != exclude && separator->zone_ == this &&
            separator->node.IsLinked() && separator->Priority() > priority)
            return separator;
    }
    return nullptr;
}

ResultCode FsVolumeZone::AddData(FsVolumeZoneData* data) {
    // The null object is refused, not accepted as added.
    if (data == nullptr) {
        ReportInternalError("pVZD==0 in FsVolumeZone::AddData()");
        return kInternalError;
    }
    FsVolumeZone* target = this;
    if ((data->Flags() & ZD_METADATA) != 0 && metaZone_ != nullptr)
        target = metaZone_;
    // Must be determined before InsertData, which overwrites zone_.
    const bool alreadyHere = data->zone_ == this || (metaZone_ != nullptr && data->zone_ == metaZone_);
    data->node.Unlink();
    target->InsertData(data);
    if (alreadyHere)
        return kSuccess;
    // ADOPT follows the linking because the object can only ask for the zone's sizes once zone_ is
    // set. A refusal detaches it again, and ownership stays with the caller.
    const ResultCode result = data->Command(nullptr, ZONE_DATA_ADOPT);
    if (result != kSuccess) {
        data->Detach();
        return result;
    }
    // ADOPT may have set the alignment, so it is checked afterwards. With 2048-byte blocks 0, 2048
    // and 32768 pass, while 3000 is refused.
    if (target->blockSize_ == 0 || data->Alignment() % target->blockSize_ != 0) {
        ReportInternalError("Illegal alignement in FsVolumeZone::AddData()");
        data->Detach();
        return kInternalError;
    }
    return kSuccess;
}

// Places the object behind the last one of equal or lower priority: a new 20 among 10, 20, 20, 30
// lands before the 30. If none is found it becomes the first. No ADOPT is sent here.
void FsVolumeZone::InsertData(FsVolumeZoneData* data) {
    data->node.Unlink();
    data->zone_ = this;
    FsVolumeZoneData* at = SeparatorAbove(data->Priority(), data);
    if (at == nullptr)
        at = LastData();
    else
        at = PrevData(at);
    while (at != nullptr && at->Priority() > data->Priority())
        at = PrevData(at);
    ListNode::MoveAfter(&data->node, at != nullptr ? &at->node : &data_.node);
}

FsVolumeZoneData* FsVolumeZone::FindLastAtOrBelow(uint32_t priority) const {
    FsVolumeZoneData* at = SeparatorAbove(priority, nullptr);
    at = at != nullptr ? PrevData(at) : LastData();
    // Recorded objects are passed over, so the result can lie further forward than the priority
    // alone would suggest; null means that no object fits.
    while (at != nullptr && (at->Priority() > priority || (at->Flags() & ZD_RECORDED) != 0))
        at = PrevData(at);
    return at;
}

// Does not look at priorities; the caller is responsible for the order.
void FsVolumeZone::MoveDataAfter(FsVolumeZoneData* data, FsVolumeZoneData* after) {
    if (data == after)
        return;
    ListNode::MoveAfter(&data->node, after != nullptr ? &after->node : &data_.node);
}

ResultCode FsVolumeZone::ChangeMode(uint8_t mode, uint32_t sectorSize, uint32_t userDataSize, uint32_t blockSize) {
    if (mode == mode_ && sectorSize == sectorSize_ && userDataSize == userDataSize_ && blockSize == blockSize_)
        return kSuccess;
    const uint8_t oldMode = mode_;
    const uint32_t oldSector = sectorSize_;
    const uint32_t oldUser = userDataSize_;
    const uint32_t oldBlock = blockSize_;
    // The new values are stored before any ADOPT, since the objects read them from the zone while
    // answering.
    mode_ = mode;
    sectorSize_ = sectorSize;
    userDataSize_ = userDataSize;
    blockSize_ = blockSize;

    ResultCode result = kSuccess;
    FsVolumeZoneData* lastAdopted = nullptr;   // the last object sent ADOPT under the new values
    for (FsVolumeZoneData* data = FirstData(); data != nullptr; data = NextData(data)) {
        // Noted before the command, so that the object that refuses is also sent ADOPT again under
        // the old values.
        lastAdopted = data;
        result = data->Command(nullptr, ZONE_DATA_ADOPT);
        if (result != kSuccess)
            break;
        if (blockSize_ == 0 || data->Alignment() % blockSize_ != 0) {
            ReportInternalError("Illegal alignement in FsVolumeZone::ChangeMode()");
            result = kNotAllowed;
            break;
        }
    }
    // The meta zone changes last and undoes its own objects if it fails; this zone then rolls back
    // all of its own below.
    if (result == kSuccess && metaZone_ != nullptr && metaZone_ != this)
        result = metaZone_->ChangeMode(mode, sectorSize, userDataSize, blockSize);
    if (result == kSuccess)
        return kSuccess;

    mode_ = oldMode;
    sectorSize_ = oldSector;
    userDataSize_ = oldUser;
    blockSize_ = oldBlock;
    if (lastAdopted != nullptr) {
        // Stops at the last object that saw the new values; those behind it never left the old
        // ones. The answers are ignored because the first error is what the caller gets.
        for (FsVolumeZoneData* data = FirstData(); data != nullptr; data = NextData(data)) {
            (void)data->Command(nullptr, ZONE_DATA_ADOPT);
            if (data == lastAdopted)
                break;
        }
    }
    return result;
}

ResultCode FsVolumeZone::AdoptZoneMode(uint8_t mode) {
    switch (mode) {
    case 1:
    case 2:
        return ChangeMode(mode, 2048, 2048, 2048);
    // Modes 3 and 6 are both stored as 6. Only here do user data and block size differ, so only
    // here do GetRecLength and GetDataLength convert anything.
    case 3:
    case 6:
        return ChangeMode(6, 2336, 2048, 2336);
    case 9:
        return ChangeMode(9, 2336, 2336, 2336);
    case 16: case 17: case 18: case 19:
        return ChangeMode(mode, 2352, 2352, 2352);
    case 32:
        return ChangeMode(32, 512, 512, 512);
    case 33:
        return ChangeMode(33, 1024, 1024, 1024);
    case 34:
        return ChangeMode(34, 2048, 2048, 2048);
    case 35:
        return ChangeMode(35, 4096, 4096, 4096);
    case 36:
        return ChangeMode(36, 8192, 8192, 8192);
    default:
        ReportInternalError("Illegal mode in FsVolumeZone::AdoptZoneMode()");
        return kInternalError;
    }
}

// Takes an address on the medium, not one relative to the zone start, and the buffer must hold a
// whole sector.
ResultCode FsVolumeZone::ReadSector(void* ctx, uint32_t sectorAddress, void* buffer) {
    if (volume_ == nullptr) {
        ReportInternalError("pVolume==0 in FsVolumeZone::ReadSector()");
        return kInternalError;
    }
    DevReadRequest request = {};
    request.length = sizeof request;
    request.address = sectorAddress;
    request.count = 1;
    request.buffer = buffer;
    request.flags = DEV_READ_PASS;
    return volume_->ReadMedium(ctx, &request, 0);
}

// Hands out the volume's one recording buffer, not a copy. FsVolume::ReadRecorded reads into the
// same memory, so contents do not survive that call. The result pointer is cleared first and stays
// null on failure.
ResultCode FsVolumeZone::GetRecBuf(void* /*ctx*/, void** buffer) const {
    if (buffer != nullptr)
        *buffer = nullptr;
    if (volume_ == nullptr || buffer == nullptr)
        return kInternalError;
    if (volume_->recBuffer == nullptr)
        return kOutOfMemory;
    *buffer = volume_->recBuffer;
    return kSuccess;
}

ResultCode FsVolumeZone::GetReadBuf(void** buffer) const {
    if (buffer != nullptr)
        *buffer = nullptr;
    if (volume_ == nullptr || buffer == nullptr)
        return kInternalError;
    if (volume_->readBuffer == nullptr)
        return kOutOfMemory;
    *buffer = volume_->readBuffer;
    return kSuccess;
}

void FsVolumeZone::GetLayerInfo(uint32_t words[6]) const {
    for (uint32_t i = 0; i < LAYER_WORDS; ++i)
        words[i] = volume_ != nullptr ? volume_->layer[i] : 0;
}

ResultCode FsVolumeZone::SetLayerEndAddress(void* ctx, uint32_t address) {
    if (volume_ == nullptr)
        return kInternalError;
    return volume_->SetLayerEndAddress(ctx, address);
}

// SetMetaZone copies nothing, so a meta zone attached after this call gets the volume only when
// SetVolume is called again.
void FsVolumeZone::SetVolume(FsVolume* volume) {
    volume_ = volume;
    if (metaZone_ != nullptr && metaZone_ != this)
        metaZone_->volume_ = volume;
}

void FsVolumeZone::SetTrackNumber(uint32_t number) {
    trackNumber_ = number;
    if (metaZone_ != nullptr && metaZone_ != this)
        metaZone_->trackNumber_ = number;
}
