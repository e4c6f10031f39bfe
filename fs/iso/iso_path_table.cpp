/*
 * Lists the directories of a file set breadth first, numbers them and writes that list as
 * path-table records. BuildPathTable fills the file set's pathOrder_ and totals the record bytes;
 * Command turns that total into whole blocks when the zone data is placed, and Write streams the
 * records through the zone's record buffer. The order, the numbers and the total live in the file
 * set, and Write builds them again before it sends anything. The tree must therefore be the same
 * at placing and at writing: Write fails when its bytes or sectors differ from the size set
 * earlier.
 */
#include "fs/iso/iso_path_table.h"

#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "engine/volume.h"
#include "fs/iso/iso_bytes.h"
#include "fs/iso/iso_volume.h"

// ---- path tables -------------------------------------------------------------------

uint32_t IsoFileSet::PathRecordSize(const IsoDirectory* directory) const {
    const uint32_t length = directory->IdLength();
    // A size of 0 signals the error to the callers: BuildPathTable adds nothing for such a
    // directory, and Write leaves out its record.
    if (length == 0) {
        ReportInternalError("Illegal object found in IsoDirEntry::GetPathTableEntrySize()");
        return 0;
    }
    // Eight fixed bytes, the identifier, and a pad byte after an odd length keep records even:
    // length 1 gives 10, length 4 gives 12.
    return 8 + length + (length % 2 != 0 ? 1 : 0);
}

ResultCode IsoFileSet::BuildPathTable() {
    // Breadth first over the sorted children: by level, by the parent's place in
    // the table, then by identifier.
    uint32_t capacity = directories_ > 0 ? directories_ : 1;
    // The array only grows. If realloc fails, the old block stays valid and pathOrder_ still owns
    // it.
    if (capacity > pathCapacity_) {
        auto* grown = static_cast<IsoDirectory**>(realloc(pathOrder_, capacity * sizeof(IsoDirectory*)));
        if (grown == nullptr)
            return QN_OUT_OF_MEMORY();
        pathOrder_ = grown;
        pathCapacity_ = capacity;
    }
    // pathTableSize_ gets its value only at the very end, so a failed build leaves it at 0
    // although pathCount_ may already be partly advanced.
    pathCount_ = 0;
    pathTableSize_ = 0;
    if (root_.level_ != 0 || root_.parent_ != &root_) {
        ReportInternalError("Illegal root directory in IsoFileSet::LinkPathTableEntry()");
        return kInternalError;
    }
    pathOrder_[pathCount_++] = &root_;
    uint32_t size = PathRecordSize(&root_);
    // pathOrder_ is its own queue: the loop reads at i while subdirectories are appended at
    // pathCount_, and it ends once i has caught up.
    for (uint32_t i = 0; i < pathCount_; ++i) {
        IsoDirectory* directory = pathOrder_[i];
        // Numbers start at 1, which the root receives. The 16-bit cast relies on the
        // kIsoMaxDirectories test below.
        directory->number_ = static_cast<uint16_t>(i + 1);
        // Sorting has to come before the child walk, because siblings enter the table in list
        // order.
        const ResultCode result = directory->SortEntries();
        if (result != kSuccess)
            return result;
        // Walking files costs a cache miss each: the walk ends at the last directory.
        uint32_t left = directory->SubdirectoryCount();
        for (IsoDirEntry* child = directory->FirstChild(); child != nullptr && left != 0;
             child = directory->NextChild(child)) {
            if (!child->IsDirectory())
                continue;
            --left;
            auto* sub = static_cast<IsoDirectory*>(child);
            if (sub->level_ != directory->level_ + 1) {
                ReportInternalError("Directory has bad level in IsoFileSet::LinkPathTableEntry()");
                return kInternalError;
            }
            // The array was sized from directories_, so reaching its end means that the count and
            // the tree disagree.
            if (pathCount_ == pathCapacity_ || pathCount_ >= kIsoMaxDirectories) {
                ReportInternalError("Directory level lost in IsoFileSet::LinkPathTableEntry()");
                return kInternalError;
            }
            pathOrder_[pathCount_++] = sub;
            size += PathRecordSize(sub);
        }
    }
    pathTableSize_ = size;
    return kSuccess;
}

ResultCode IsoPathTable::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return kSuccess;
    case ZONE_DATA_PLACE: {
        const ResultCode result = fileSet_->BuildPathTable();
        if (result != kSuccess)
            return result;
        if (fileSet_->PathTableCount() == 0) {
            ReportInternalError("Inconsistencies detected in IsoPathTable::Command()");
            return kInternalError;
        }
        const FsVolumeZone* zone = Zone();
        // Payload bytes per block: the smaller value leaves out whatever a block carries besides
        // user data.
        const uint64_t unit = zone->UserDataSize() < zone->BlockSize() ? zone->UserDataSize() : zone->BlockSize();
        const uint64_t total = fileSet_->PathTableSize();
        // Rounds up to whole blocks: with a unit of 2048 and blocks of 2336, a total of 2049 needs
        // 2 blocks, so the size is 4672.
        SetSize((total + unit - 1) / unit * zone->BlockSize());
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        return Write(ctx);
    default:
        return kInternalError;
    }
}

ResultCode IsoPathTable::Write(void* ctx) {
    ResultCode result = fileSet_->BuildPathTable();
    if (result != kSuccess)
        return result;
    FsVolumeZone* zone = Zone();
    void* bufferPointer = nullptr;
    result = zone->GetRecBuf(ctx, &bufferPointer);
    if (result != kSuccess)
        return result;
    auto* buffer = static_cast<uint8_t*>(bufferPointer);
    const uint32_t block = zone->BlockSize();
    const uint32_t unit = zone->UserDataSize() < block ? zone->UserDataSize() : block;
    const uint32_t header = zone->SectorSize() == kIsoXaSectorSize ? kIsoSubheaderSize : 0;
    const uint64_t sectors = Size() / block;
    // The last test keeps subheader plus payload inside one block, which the copies into the slot
    // depend on.
    if (sectors == 0 || sectors * block != Size() || header + unit > block) {
        ReportInternalError("Inconsistencies detected in IsoPathTable::Command(WRITE)");
        return kInternalError;
    }
    const uint32_t batch = kRecBufferSize / block;
    uint64_t sector = 0;      // the sector being filled
    uint32_t pending = 0;     // sectors in the buffer
    uint32_t used = 0;        // bytes of the current sector's unit
    uint8_t* slot = nullptr;
    auto startSector = [&]() {
        slot = buffer + uint64_t{pending} * block;
        // Clearing the whole block also supplies the zero fill behind the last record.
        memset(slot, 0, block);
        // The last sector of the table gets a different submode byte from the sectors before it.
        if (header != 0)
            IsoPutSubheader(slot, sector + 1 == sectors ? 0x89 : 0x08);
        used = 0;
    };
    auto finishSector = [&]() -> ResultCode {
        ++sector;
        // Sends when the buffer is full or the table is complete; pending then returns to 0, so
        // the next slot starts at the head of the buffer.
        if (++pending == batch || sector == sectors) {
            const ResultCode sent = zone->SendRecData(ctx, buffer, pending * block);
            pending = 0;
            if (sent != kSuccess)
                return sent;
        }
        return kSuccess;
    };
    startSector();
    uint64_t written = 0;
    for (uint32_t i = 0; i < fileSet_->PathTableCount(); ++i) {
        const IsoDirectory* directory = fileSet_->PathTableEntry(i);
        const uint32_t size = fileSet_->PathRecordSize(directory);
        if (size == 0)
            continue;
        // The zeroed array has room for the longest identifier plus the pad byte, which thus needs
        // no store of its own.
        uint8_t record[8 + kIsoIdMax + 1] = {};
        record[0] = directory->IdLength();
        const uint32_t location = directory->Records()->GetSectorAddress();
        // The root is its own parent, so its record names number 1.
        const uint32_t parent = directory->Parent() != nullptr ? directory->Parent()->PathTableNumber() : 1;
        if (msbFirst_) {
            IsoPut32Be(record + 2, location);
            IsoPut16Be(record + 6, parent);
        } else {
            IsoPut32Le(record + 2, location);
            IsoPut16Le(record + 6, parent);
        }
        IsoObjectId id;
        result = directory->GetObjectId(&id);
        if (result != kSuccess)
            return result;
        memcpy(record + 8, id.raw, directory->IdLength());
        // A record that does not fit the sector goes on in the next one.
        for (uint32_t at = 0; at < size;) {
            // A full sector is closed only when more bytes are waiting, so a table that ends
            // exactly on a sector edge opens no empty sector.
            if (used == unit) {
                if (sector + 1 >= sectors) {
                    ReportInternalError("Inconsistencies detected in IsoPathTable::Command(WRITE)");
                    return kInternalError;
                }
                result = finishSector();
                if (result != kSuccess)
                    return result;
                startSector();
            }
            // With 2040 of 2048 bytes used, a 12-byte record puts 8 bytes here and the other 4 at
            // the start of the next sector.
            const uint32_t piece = size - at < unit - used ? size - at : unit - used;
            memcpy(slot + header + used, record + at, piece);
            used += piece;
            at += piece;
        }
        written += size;
    }
    // The last sector is still open here and not yet counted in sector, hence the + 1.
    if (written != fileSet_->PathTableSize() || sector + 1 != sectors) {
        ReportInternalError("Inconsistencies detected in IsoPathTable::Command(WRITE)");
        return kInternalError;
    }
    return finishSector();
}
