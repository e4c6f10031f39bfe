/*
 * Builds the manager and title sets of DVD Video and HD DVD Video volumes: information files,
 * their backups, and the object files made from host files or from sections already recorded on
 * the disc. AddFiles() has to run first, since it creates the entries and the object sets into
 * which AddRecords() then sorts the records. Each record added to an object set recomputes how
 * that set's sectors are dealt out to its files. Later the volume's files receive ZONE_DATA_*
 * operations through RawDvdFile::Command(): placing shifts them to suit the medium, writing
 * streams the sources. Information files are patched while being written, because the sector
 * addresses they contain depend on the finished placement.
 */
#include "dvd/raw_dvd_file_set.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "dvd/raw_dvd_volume.h"
#include "engine/file_sender.h"
#include "volume/dr_info.h"
#include "volume/vol_dir_entry.h"

namespace {

// Reports a condition the user's input or project can cause, and yields kNotAllowed so that
// callers can return the report and the code in one statement.
ResultCode Refuse(const char* text) {
    ReportErrorText(text, 0);
    return kNotAllowed;
}

// Counterpart of Refuse() for states that the calling order or the bookkeeping should rule out; it
// yields kInternalError.
ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Moves the object forward to the next multiple of the medium's unit.
void AlignToUnit(FsVolumeZoneData* data, uint32_t unit) {
    // A unit of 0 or 1 needs no alignment, and leaving here also keeps a zero unit away from the
    // division below.
    if (unit <= 1)
        return;
    const uint32_t sector = data->GetSectorAddress();
    // Rounds up in 64 bits, so that adding unit - 1 cannot wrap near the top of the sector range.
    // With sector 100 and unit 16 this gives 115 / 16 * 16 = 112, and the offset grows by 12
    // sectors; sector 112 itself stays where it is.
    const uint64_t aligned = (uint64_t{sector} + unit - 1) / unit * unit;
    data->SetOffset(data->Offset() + (aligned - sector) * kRawSectorSize);
}

// Answers ZONE_DATA_ADOPT for object files and information files alike. Sector counts and offsets
// are computed in 2048-byte sectors, so a zone with other sizes is refused; an object without a
// zone passes.
ResultCode CheckSectorSize(FsVolumeZoneData* data) {
    const FsVolumeZone* zone = data->Zone();
    if (zone != nullptr && (zone->SectorSize() != 2048 || zone->UserDataSize() != 2048 || zone->BlockSize() != 2048))
        return Refuse("Illegal block/sector size for a DVD Video volume");
    data->SetAlignment(0);
    return kSuccess;
}

// The title set number a file record names when it is a file recorded
// earlier by direct recording (0: a host file).
uint32_t RecordedSection(const mxFile* record) {
    return DrFileNumber(record->FileType);
}

}  // namespace

// ---- the big-endian fields ------------------------------------------------------------------

uint32_t IfoWord(const uint8_t* at) {
    // Each byte that is shifted is widened to uint32_t first, since a byte of 0x80 or more shifted
    // by 24 as an int would reach the sign bit. The bytes 00 01 02 03 give 0x00010203 on a host of
    // either byte order.
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// Reads two bytes, high byte first: 12 34 gives 0x1234. The caller must have both bytes available.
uint16_t IfoHalf(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// Inverse of IfoWord(): stores four bytes, highest first, and needs no particular alignment of the
// target.
void PutIfoWord(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// ---- RawDvdFile -----------------------------------------------------------------------------

ResultCode RawDvdFile::Command(void* ctx, uint32_t op) {
    // Object files carry both an object set and the file set that owns it, so the object set has
    // to be asked first. Information files and backups are made with a null object set and
    // therefore fall through to the file set.
    if (objects_ != nullptr)
        return objects_->Command(ctx, op, this);
    if (set_ != nullptr)
        return set_->Command(ctx, op, this);
    return Internal("Inconsistency detected in RawDvdFile::Command()");
}

// ---- RawAvDvdObj ----------------------------------------------------------------------------

ResultCode RawAvDvdObj::Write(void* ctx, RawDvdFile* file, uint32_t first, uint32_t count) {
    // Sends count sectors of this object, starting at its sector first. Both are relative to the
    // object, not to the file or the set; RawAvDvdObjSet::Command() does that conversion. The sum
    // is taken in 64 bits so that two large values cannot wrap past the range check.
    FsVolumeZone* zone = file->Zone();
    if (zone == nullptr || uint64_t{first} + count > sectors)
        return Internal("Illegal transfer parameters in RawAvDvdObj::Write()");
    if (recordedSector != kRawNoSector)
        return zone->SendRecSkip(ctx, uint64_t{count} * kRawSectorSize, 0);
    FileAccess source;
    ResultCode result = source.SetName(record.Name);
    if (result == kSuccess)
        result = source.Open(file->GetFileOpenMode(), 0);
    if (result != kSuccess)
        return result;
    // The layout was computed from the size AddFile() saw. A source that has since grown or shrunk
    // would no longer match the sectors reserved for it, so the transfer stops before any data is
    // sent.
    if (source.Size() != sourceBytes) {
        (void)source.Close();
        return ReportSourceChanged(record.Name);
    }
    result = source.Seek(uint64_t{first} * kRawSectorSize);
    Owned<uint8_t, ReleaseHeap> buffer(static_cast<uint8_t*>(AllocMem(kRawIfoPiece)));
    if (result == kSuccess && !buffer)
        result = QN_OUT_OF_MEMORY();
    uint64_t position = uint64_t{first} * kRawSectorSize;
    uint64_t left = uint64_t{count} * kRawSectorSize;
    while (result == kSuccess && left != 0) {
        // Position and remainder advance by whole pieces, while wanted counts just the bytes the
        // source still has. Beyond the end of the source wanted is 0 and the piece consists of
        // zeros alone.
        const uint32_t piece = left < kRawIfoPiece ? static_cast<uint32_t>(left) : kRawIfoPiece;
        uint32_t wanted = 0;
        if (position < sourceBytes)
            wanted = sourceBytes - position < piece ? static_cast<uint32_t>(sourceBytes - position) : piece;
        uint32_t got = 0;
        if (wanted != 0)
            result = source.Read(buffer.get(), wanted, wanted, &got);
        if (result != kSuccess)
            break;
        // Fills the rest of the last sector with zeros. A 5000-byte source occupies 3 sectors, or
        // 6144 bytes, so its last 1144 bytes on the disc are zeros. This also keeps data of the
        // previous piece out of the padding.
        memset(buffer.get() + got, 0, piece - got);
        result = zone->SendRecData(ctx, buffer.get(), piece);
        position += piece;
        left -= piece;
    }
    // The source is closed on success and on failure alike; an earlier error takes precedence over
    // one from closing.
    const ResultCode closed = source.Close();
    return result != kSuccess ? result : closed;
}

// ---- RawAvDvdObjSet -------------------------------------------------------------------------

RawAvDvdObjSet::RawAvDvdObjSet(RawAvDvdVolume* volume, RawDvdFileSet* owner, const RawObjSetShape& shape)
    : volume_(volume), owner_(owner), shape_(shape),
      maxFiles_(shape.maxFiles >= 1 && shape.maxFiles <= kRawMaxObjFiles ? shape.maxFiles : 1) {}

RawAvDvdObjSet::~RawAvDvdObjSet() {
    // Relies on an object taking itself off the list when it is deleted; otherwise the first entry
    // would never change. AddFile() depends on the same behaviour when it undoes an addition.
    while (RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_)) {
        delete obj;
    }
}

// The upper bound protects the arrays of kRawMaxObjFiles entries that Deal() fills. The count
// cannot drop below the number of files already made, because those keep their entries even when
// they hold no data.
ResultCode RawAvDvdObjSet::SetMaxNoOfFiles(uint32_t count) {
    if (count > kRawMaxObjFiles)
        return kBadParameter;
    if (count < fileCount_)
        return kNotAllowed;
    maxFiles_ = count;
    return kSuccess;
}

// Adds one object at the end of the set and lays the set out again. The sector count comes from
// the disc's recorded section or from the size of the host file. The object belongs to the local
// owner until it enters the list, so each early return frees it.
ResultCode RawAvDvdObjSet::AddFile(void* ctx, const mxFile* record) {
    Owned<RawAvDvdObj> obj(New<RawAvDvdObj>());
    if (!obj) {
        ReportOutOfMemory("RawAvDvdObjSet::AddFile()");
        return kOutOfMemory;
    }
    obj->record = *record;
    // The name is copied from the caller's record as it stands, so it is terminated here before
    // being used as a string.
    obj->record.Name[sizeof obj->record.Name - 1] = 0;
    uint64_t sectors = 0;
    // Section numbers start at 1, with 0 meaning a host file; hence the index section - 1 into the
    // section table below.
    const uint32_t section = RecordedSection(record);
    if (section != 0) {
        const DrInfo& info = volume_->drInfo;
        // A write that broke off leaves no next section, but every section
        // recorded stays: only the last one is dirty then.
        if (!info.valid || section > info.sectionCount || section > kDrMaxSections)
            return Refuse("Recorded file does not exist");
        const DrSection& recorded = info.sections[section - 1];
        if (info.unfinished != 0 && section == info.sectionCount)
            return Refuse("Recorded file is dirty and has to be recovered first");
        // A section recorded for one title set cannot be claimed by another: its title must equal
        // the number of the file set that owns this object set.
        if (recorded.title != owner_->Number())
            return Refuse("Title number of recorded file does not match");
        if (recorded.fileType == kRawVtsTitle || recorded.fileType == kRawHdVtsTitle)
            obj->record.FileType = recorded.fileType;
        // Any value other than kRawNoSector marks the object as recorded. UpdateObjs() then pins
        // files to this address, and UnitStartNear() does not try to open a host file for it.
        obj->recordedSector = recorded.start;
        sectors = recorded.length;
    } else {
        FileAccess source;
        ResultCode result = source.SetName(obj->record.Name);
        if (result == kSuccess)
            result = source.Open(0x30C0, 0);
        if (result != kSuccess)
            return result;
        // The size is kept in bytes as well as in sectors, because Write() compares it with the
        // source and uses it to find where the zero padding begins.
        obj->sourceBytes = source.Size();
        result = source.Close();
        if (result != kSuccess)
            return result;
        // A partly filled sector counts as a whole one: 4097 bytes give (4097 + 2047) / 2048 = 3
        // sectors, and an empty file gives 0.
        sectors = (obj->sourceBytes + kRawSectorSize - 1) / kRawSectorSize;
    }
    if (sectors >= (uint64_t{1} << 32))
        return Refuse("File size exceeds capacity of DVD Video volumes");
    obj->sectors = static_cast<uint32_t>(sectors);
    // Ownership passes to the list here. The raw pointer is kept so that exactly this object can
    // be deleted if the new layout fails.
    RawAvDvdObj* added = obj.Release();
    objs_.PushBack(added);
    const ResultCode result = UpdateObjs(ctx);
    if (result != kSuccess) {
        // Deleting the object also unlinks it, so the next UpdateObjs() sees the previous list.
        // Files created during the failed attempt remain and are given size 0.
        delete added;
        // The layout of the objects that stay is the one they had.
        (void)UpdateObjs(ctx);
        return result;
    }
    // The set's file takes the sectors the recorded file's placeholder held.
    if (section != 0)
        volume_->AdoptRecordedSection(section - 1);
    return kSuccess;
}

// Divides the set's sectors among files, writing each file's first sector within the set and its
// length. With Word(5) set each object gets a file of its own, even an empty one. Otherwise the
// objects form one run of sectors that is cut at the size limit, regardless of where objects meet.
// An empty list uses no files. Both output arrays need room for maxFiles_ entries.
ResultCode RawAvDvdObjSet::Deal(uint64_t* firstOf, uint32_t* sectorsOf, uint32_t* used) const {
    const bool oneEach = volume_->Word(5) != 0;
    const uint64_t limit = shape_.unlimited ? ~uint64_t{0} : uint64_t{kRawMaxFileSectors};
    uint32_t files = 0;
    uint64_t start = 0;
    uint64_t total = 0;
    for (const RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr; obj = ListNext(objs_, obj))
        total += obj->sectors;
    if (oneEach) {
        for (const RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr; obj = ListNext(objs_, obj)) {
            if (files == maxFiles_) {
                char text[96];
                snprintf(text, sizeof text, "No. of files in object set exceeds limit of %u", maxFiles_);
                ReportErrorText(text, 0);
                return kNotAllowed;
            }
            // Starts accumulate in list order: objects of 100, 50 and 30 sectors give files
            // starting at 0, 100 and 150, the same values UpdateObjs() stores as object offsets.
            firstOf[files] = start;
            sectorsOf[files] = obj->sectors;
            start += obj->sectors;
            ++files;
        }
    } else {
        while (start < total) {
            if (files == maxFiles_) {
                char text[96];
                snprintf(text, sizeof text, "Size of object set exceeds limit of %u KB", maxFiles_ * 1048574u);
                ReportErrorText(text, 0);
                return kNotAllowed;
            }
            // Takes as much as one file may hold, so that just the last file can be shorter. A
            // total of two and a half times the limit gives two full files and one half full.
            // Without a limit the first file takes everything.
            const uint64_t left = total - start;
            const uint64_t take = left < limit ? left : limit;
            // Reachable for unlimited shapes, where one file takes the whole total; the cast to 32
            // bits below would otherwise cut the length.
            if (take > 0xFFFFFFFFu)
                return Refuse("File size exceeds capacity of DVD Video volumes");
            firstOf[files] = start;
            sectorsOf[files] = static_cast<uint32_t>(take);
            start += take;
            ++files;
        }
    }
    *used = files;
    return kSuccess;
}

// Creates the set's file number k and hands k over as its index, by which ZONE_DATA_WRITE finds it
// again. The directory comes from the owner, which notes it while making the information file, so
// that file has to be made first.
ResultCode RawAvDvdObjSet::MakeFile(void* ctx, uint32_t k) {
    char name[32];
    // The part number counts up from firstPart: format "VTS_%2.2u_%1.1u.VOB" with number 3,
    // firstPart 1 and k 0 gives VTS_03_1.VOB. A format without conversions, such as VIDEO_TS.VOB,
    // ignores both arguments.
    snprintf(name, sizeof name, shape_.nameFormat, shape_.number, shape_.firstPart + k);
    RawDvdFile* made = nullptr;
    const ResultCode result =
        volume_->MakeSetFile(ctx, owner_->Directory(), owner_, name, shape_.priority, this, k, &made);
    if (result == kSuccess)
        files_[k] = made;
    return result;
}

// Recomputes everything that depends on the object list: object offsets, the dealing to files,
// file sizes and the fixed positions of recorded data. It can be repeated after each change to the
// list, since files are added as needed and existing ones are resized.
ResultCode RawAvDvdObjSet::UpdateObjs(void* ctx) {
    // Objects recorded earlier come first and lie where they were recorded.
    uint64_t offset = 0;
    bool hostSeen = false;
    for (RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr; obj = ListNext(objs_, obj)) {
        if (obj->recordedSector != kRawNoSector) {
            // Once a host object was seen, a recorded one may no longer follow. A recorded object
            // must also lie in a zone the volume knows, as its file's offset is taken from that
            // zone's start.
            if (hostSeen || volume_->FindZoneByAddress(obj->recordedSector) == nullptr)
                return Internal("Inconsistency detected in RawAvDvdObjSet::UpdateObjs()");
        } else {
            hostSeen = true;
        }
        obj->offset = offset;
        offset += obj->sectors;
    }
    uint64_t firstOf[kRawMaxObjFiles] = {};
    uint32_t sectorsOf[kRawMaxObjFiles] = {};
    uint32_t used = 0;
    ResultCode result = Deal(firstOf, sectorsOf, &used);
    if (result != kSuccess)
        return result;
    // Makes just the files still missing. The count is raised after each success, so that a
    // failure midway leaves fileCount_ covering exactly the files that exist, and RemoveFiles()
    // can take them back.
    for (uint32_t k = fileCount_; k < used; ++k) {
        result = MakeFile(ctx, k);
        if (result != kSuccess)
            return result;
        fileCount_ = k + 1;
    }
    // Files no longer needed keep their entries with no data.
    for (uint32_t k = 0; k < fileCount_; ++k) {
        RawDvdFile* file = files_[k];
        // Surplus files get no sectors and start at the end of the set, so they match no object in
        // the search below.
        const uint32_t sectors = k < used ? sectorsOf[k] : 0;
        fileFirst_[k] = k < used ? firstOf[k] : offset;
        file->SetSize(uint64_t{sectors} * kRawSectorSize);
        file->SetFlags(ZD_USER_DATA_SIZE);
        // A file that starts on an object recorded earlier stays where it was recorded.
        const RawAvDvdObj* holder = nullptr;
        for (const RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr; obj = ListNext(objs_, obj)) {
            // The end of the range is exclusive, so an empty object never matches and a file
            // starting where two objects meet belongs to the second.
            if (fileFirst_[k] >= obj->offset && fileFirst_[k] < obj->offset + obj->sectors)
                holder = obj;
        }
        if (sectors != 0 && holder != nullptr && holder->recordedSector != kRawNoSector) {
            // Translates a position in the set into a disc address. If an object at set offset 100
            // was recorded at sector 5000, a file starting at set sector 150 lies at 5000 + (150 -
            // 100) = 5050. The offset set below is relative to the start of the zone and counted
            // in bytes.
            const uint32_t address = holder->recordedSector + static_cast<uint32_t>(fileFirst_[k] - holder->offset);
            FsVolumeZone* zone = volume_->FindZoneByAddress(address);
            if (zone == nullptr)
                return Internal("File not assigned to any zone in RawAvDvdObjSet::UpdateObjs()");
            file->SetOffset(uint64_t{address - zone->Start()} * kRawSectorSize);
            // ZD_RECORDED makes Command() leave the file in place during ZONE_DATA_PLACE and
            // refuse ZONE_DATA_WRITE for it.
            file->SetFlags(ZD_FIXED | ZD_RECORDED);
        }
    }
    sectors_ = offset;
    return kSuccess;
}

// Searches the host file outward from the wanted sector for the nearest navigation pack and
// returns its position within the set, not within the object. Gives kRawNoSector for a recorded
// object, a position outside the object, a source that cannot be opened, or when no pack is found
// within 4095 sectors on either side.
uint64_t RawAvDvdObjSet::UnitStartNear(const RawAvDvdObj* obj, uint64_t wanted) const {
    if (obj->recordedSector != kRawNoSector || wanted < obj->offset || wanted >= obj->offset + obj->sectors)
        return kRawNoSector;
    FileAccess source;
    if (source.SetName(obj->record.Name) != kSuccess || source.Open(0x30C0, 0) != kSuccess)
        return kRawNoSector;
    // A unit begins with a navigation pack: a pack header, a system header and
    // the private stream 2 packet of the presentation control information.
    uint8_t pack[kRawSectorSize];
    uint64_t found = kRawNoSector;
    const uint64_t within = wanted - obj->offset;
    for (uint64_t step = 0; step < 4096 && found == kRawNoSector; ++step) {
        // Side 0 looks before the wanted sector and side 1 after it, so at equal distance the
        // earlier pack wins. At distance 0 both sides mean the same sector, which is read once.
        for (int side = 0; side < 2 && found == kRawNoSector; ++side) {
            if (side == 1 && step == 0)
                continue;
            // When step exceeds within, the subtraction wraps around; the condition on the next
            // line discards that value before it is used. With within 2 and step 3, the earlier
            // side is skipped and sector 5 is still tried.
            const uint64_t at = side == 0 ? within - (step <= within ? step : within + 1) : within + step;
            if ((side == 0 && step > within) || at >= obj->sectors)
                continue;
            uint32_t got = 0;
            // A failed seek or read rules out this one sector, and the search goes on with the
            // next candidate.
            if (source.Seek(at * kRawSectorSize) != kSuccess ||
                source.Read(pack, kRawSectorSize, kRawSectorSize, &got) != kSuccess)
                continue;
            // Compares the three start codes at their fixed places: the pack header takes 14 bytes
            // and the system header 24, so the private stream packet begins at 14 + 24 = 38.
            if (pack[0] == 0 && pack[1] == 0 && pack[2] == 1 && pack[3] == 0xBA && pack[14] == 0 && pack[15] == 0 &&
                pack[16] == 1 && pack[17] == 0xBB && pack[38] == 0 && pack[39] == 0 && pack[40] == 1 && pack[41] == 0xBF)
                found = obj->offset + at;
        }
    }
    (void)source.Close();
    return found;
}

// Moves the set forward so that a suitable point inside it falls on the end of the first layer,
// then asks the zone to end the layer there. Only the set's first file may be passed, because its
// address serves as the start of the whole set. Returning success without a move means that the
// boundary lies outside the set or cannot be put where it is needed.
ResultCode RawAvDvdObjSet::AlignToLayerBoundary(void* ctx, RawDvdFile* file) {
    uint32_t layer[6] = {};
    FsVolumeZone* zone = file->Zone();
    if (zone != nullptr)
        zone->GetLayerInfo(layer);
    if (zone == nullptr || file != FirstFile() || layer[0] < 2)
        return Internal("Bad calling sequence in RawAvDvdObjSet::AlignToLayerBoundary()");
    const uint32_t unit = file->GetMediaAlignment();
    // The end wanted: the one asked for, but never below the lowest the
    // session allows (which grows with the session).
    const bool preset = layer[5] != 0xFFFFFFFFu;
    const uint64_t wanted = preset && layer[5] > layer[4] ? layer[5] : layer[4];
    const uint64_t setStart = file->GetSectorAddress();
    // If the wanted end falls before the set, on its first sector or behind it, the layer change
    // cuts nothing in this set and no move is needed.
    if (wanted <= setStart || wanted >= setStart + sectors_ || unit <= 1)
        return kSuccess;
    const RawAvDvdObj* holder = nullptr;
    for (const RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr; obj = ListNext(objs_, obj)) {
        if (wanted - setStart >= obj->offset && wanted - setStart < obj->offset + obj->sectors)
            holder = obj;
    }
    if (holder == nullptr)
        return kSuccess;
    // The boundary goes where a player may change layers without a jump in
    // the picture: where a unit begins inside the object (so that no unit is
    // cut), else at the object's start. The set moves forward by less than
    // one alignment unit so that this sector can end the first layer.
    uint64_t cut = UnitStartNear(holder, wanted - setStart);
    // No unit start was found, as for a recorded object or one without navigation packs nearby, so
    // the start of the object serves as the cut.
    if (cut == kRawNoSector)
        cut = holder->offset;
    const uint64_t at = setStart + cut;
    // Distance to the next unit boundary. With the set at 1000, a cut of 500 and unit 16, at is
    // 1500, 1500 % 16 is 12, the shift is 4 and end becomes 1504. The outer remainder turns a full
    // unit into 0 when the cut is already aligned.
    const uint64_t shift = (unit - at % unit) % unit;
    const uint64_t end = at + shift;
    if (end > layer[3])
        return kSuccess;   // the medium cannot end its first layer there: left to the recorder
    const uint32_t before = layer[5];
    uint64_t set = end;
    const ResultCode result = zone->SetLayerEndAddress(ctx, static_cast<uint32_t>(end));
    if (result == kSuccess) {
        // The layer data is read again because the zone may settle on a later end than the one
        // requested. An earlier one would separate the boundary from the cut and is treated as an
        // inconsistency.
        zone->GetLayerInfo(layer);
        if (layer[5] < end)
            return Internal("Inconsistency detected in RawAvDvdObjSet::AlignToLayerBoundary()");
        // The end actually in force decides the final move. If 1504 was requested and 1520 was
        // set, the set moves by 4 + 16 = 20 sectors, which puts the cut of 500 at 1000 + 20 + 500
        // = 1520.
        set = layer[5];
    } else if (result == kNotAllowed) {
        // Only a recording sets the boundary; a space query lays the set out
        // as the recording will.
        set = end < layer[4] ? layer[4] : end;
    } else {
        return result;
    }
    // An end raised to the lowest allowed moves the set forward as well.
    file->SetOffset(file->Offset() + (shift + (set - end)) * kRawSectorSize);
    // The session grew: the lowest allowed end may have moved with it.
    if (result == kSuccess && layer[5] != before)
        file->SetFlags(ZD_AGAIN);
    return kSuccess;
}

// Handles the zone's operations for the object files. Placing moves the first file alone; writing
// gathers the file's sectors from the objects they belong to.
ResultCode RawAvDvdObjSet::Command(void* ctx, uint32_t op, RawDvdFile* file) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return CheckSectorSize(file);
    case ZONE_DATA_PLACE: {
        // Recorded data cannot move, so neither alignment nor the layer boundary applies to it.
        if (file->HasFlags(ZD_RECORDED))
            return kSuccess;
        const uint32_t unit = file->GetMediaAlignment();
        // Alignment comes before the layer step, which starts from the address reached here. A
        // nonzero Word(1) turns this alignment off, and a nonzero Word(4) turns off the layer
        // step.
        if (file == FirstFile() && volume_->Word(1) == 0)
            AlignToUnit(file, unit);
        if (file == FirstFile() && volume_->Word(4) == 0 && file->GetDataLength() != 0 && file->Zone() != nullptr) {
            uint32_t layer[6] = {};
            file->Zone()->GetLayerInfo(layer);
            // Fewer than two layers, no room between layer[2] and layer[3], or a medium without
            // alignment units leaves nothing to adjust.
            if (layer[0] < 2 || layer[2] >= layer[3] || unit <= 1)
                return kSuccess;
            // The default end is known once the whole session was laid out.
            if (file->GetUpdatePass() == 1 && layer[5] == 0xFFFFFFFFu) {
                // Requests another pass instead of choosing a boundary now; the check on the pass
                // number lets the next pass go on to AlignToLayerBoundary().
                file->SetFlags(ZD_AGAIN);
                return kSuccess;
            }
            return AlignToLayerBoundary(ctx, file);
        }
        return kSuccess;
    }
    case ZONE_DATA_WRITE: {
        if (file->HasFlags(ZD_RECORDED))
            return Internal("Writing requested for recorded object in RawAvDvdObjSet::Command()");
        const uint32_t k = file->Index();
        // The index must lead back to this very file, since fileFirst_ is read with it; a file
        // that no longer belongs to the set is turned away.
        if (k >= fileCount_ || files_[k] != file)
            return Internal("Inconsistency detected in RawAvDvdObjSet::Command()");
        const uint64_t first = fileFirst_[k];
        const uint64_t end = first + file->Sectors();
        uint64_t at = first;
        // Walks the objects in set order and writes the part of each that lies in this file. With
        // objects of 100 and 200 sectors and a file covering set sectors 80 to 159, the first
        // object writes 20 sectors from its sector 80 and the second writes 60 from its sector 0.
        for (RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs_); obj != nullptr && at < end; obj = ListNext(objs_, obj)) {
            const uint64_t objEnd = obj->offset + obj->sectors;
            if (objEnd <= at || obj->offset >= end)
                continue;
            // An object starting beyond the current position means a gap. Leaving the loop keeps
            // at short of end, which the check after the loop reports.
            if (obj->offset > at)
                break;
            const uint64_t stop = objEnd < end ? objEnd : end;
            const ResultCode result =
                obj->Write(ctx, file, static_cast<uint32_t>(at - obj->offset), static_cast<uint32_t>(stop - at));
            if (result != kSuccess)
                return result;
            at = stop;
        }
        if (at != end)
            return Internal("Inconsistency detected in RawAvDvdObjSet::Command()");
        return kSuccess;
    }
    default:
        return kInternalError;
    }
}

// Gives the files back to the volume but keeps the objects. With the count at 0, a later
// UpdateObjs() would create the files anew.
void RawAvDvdObjSet::RemoveFiles(void* ctx) {
    for (uint32_t k = 0; k < fileCount_; ++k) {
        volume_->RemoveSetFile(ctx, files_[k]);
        files_[k] = nullptr;
    }
    fileCount_ = 0;
}

// ---- RawDvdFileSet --------------------------------------------------------------------------

RawDvdFileSet::~RawDvdFileSet() {
    // The file set owns its object sets. Those a set kind does not use are null, which delete
    // accepts.
    delete menus_;
    delete titles_;
    delete firstMenu_;
}

// Reports a failed allocation itself and returns null; the callers turn that into kOutOfMemory.
RawAvDvdObjSet* RawDvdFileSet::NewObjSet(const RawObjSetShape& shape) {
    RawAvDvdObjSet* made = New<RawAvDvdObjSet>(volume_, this, shape);
    if (made == nullptr)
        ReportOutOfMemory("RawDvdFileSet::NewObjSet()");
    return made;
}

ResultCode RawDvdFileSet::MakeFile(void* ctx, VolDirEntry* directory, const char* name, uint32_t priority,
                                   RawAvDvdObjSet* objects, uint32_t index, RawDvdFile** made) {
    // Remembered for the object sets, which create their own files later and ask the owner for the
    // directory.
    directory_ = directory;
    return volume_->MakeSetFile(ctx, directory, this, name, priority, objects, index, made);
}

// Both files are made without an object set, which routes their operations to
// RawDvdFileSet::Command(). The index tells them apart: 0 for the information file, 1 for the
// backup.
ResultCode RawDvdFileSet::MakeIfoAndBup(void* ctx, VolDirEntry* directory, const char* ifoName, uint32_t ifoPriority,
                                        const char* bupName, uint32_t bupPriority) {
    ResultCode result = MakeFile(ctx, directory, ifoName, ifoPriority, nullptr, 0, &ifo_);
    if (result == kSuccess)
        result = MakeFile(ctx, directory, bupName, bupPriority, nullptr, 1, &bup_);
    return result;
}

// The IFO and BUP take the priorities just before and after the set's objects.
ResultCode RawDvdFileSet::MakeTitleSetFiles(void* ctx, VolDirEntry* directory, const char* ifoName,
                                            const char* bupName, const RawObjSetShape& menus,
                                            const RawObjSetShape& titles) {
    // Four consecutive priorities belong to each title set: set 1 uses 2010 for the IFO, 2011 for
    // menus, 2012 for titles and 2013 for the BUP, and set 2 continues at 2014. Changing one of
    // these formulas without the others would let the sets overlap.
    ResultCode result = MakeIfoAndBup(ctx, directory, ifoName, 2006 + 4 * number_, bupName, 2009 + 4 * number_);
    if (result == kSuccess) {
        menus_ = NewObjSet(menus);
        titles_ = NewObjSet(titles);
        // Both pointers are already stored in members, so if just one allocation succeeded the
        // destructor still frees it.
        if (menus_ == nullptr || titles_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

// Sends each record to the object set its type belongs to, or to SetIfoSource() where the place
// names no object set. Since a null object set stands for the information file, AddFiles() must
// have created the object sets before the table is built. Processing stops at the first error, and
// records handled before it stay added.
ResultCode RawDvdFileSet::SortRecords(void* ctx, uint32_t count, const mxFile* records, const RawRecordPlace* places,
                                      size_t placeCount, uint32_t recordedType, const char* refusal) {
    for (uint32_t i = 0; i < count; ++i) {
        const mxFile* record = &records[i];
        // A record that names a recorded section is sorted by recordedType instead of its own
        // type; passing 0 switches this off.
        const uint32_t type = recordedType != 0 && RecordedSection(record) != 0 ? recordedType : record->FileType;
        const RawRecordPlace* place = nullptr;
        for (size_t k = 0; k < placeCount && place == nullptr; ++k)
            place = places[k].type == type ? &places[k] : nullptr;
        if (place == nullptr)
            return Refuse(refusal);
        const ResultCode result =
            place->objects != nullptr ? place->objects->AddFile(ctx, record) : SetIfoSource(record);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

void RawDvdFileSet::RemoveFiles(void* ctx) {
    if (menus_ != nullptr)
        menus_->RemoveFiles(ctx);
    if (titles_ != nullptr)
        titles_->RemoveFiles(ctx);
    if (firstMenu_ != nullptr)
        firstMenu_->RemoveFiles(ctx);
    volume_->RemoveSetFile(ctx, ifo_);
    volume_->RemoveSetFile(ctx, bup_);
    // With the pointers cleared, BupLastSector() reports kRawNoSector instead of reading a removed
    // file.
    ifo_ = bup_ = nullptr;
}

// Accepts any source by default; the set kinds below replace this with a check for their own
// format.
ResultCode RawDvdFileSet::CheckIfoSource(const uint8_t*, uint32_t, uint64_t) {
    return kSuccess;
}

// Examines an information file and, if it passes, makes it the source for both the IFO and the
// BUP. Only the first kRawIfoPiece bytes are read here; WriteIfo() reads the whole file later.
// Nothing in the set changes until all checks have passed, so a refused file leaves the previous
// source in force.
ResultCode RawDvdFileSet::SetIfoSource(const mxFile* record) {
    FileAccess source;
    ResultCode result = source.SetName(record->Name);
    if (result == kSuccess)
        result = source.Open(0x30C0, 0);
    if (result != kSuccess)
        return result;
    const uint64_t size = source.Size();
    Owned<uint8_t, ReleaseHeap> head(static_cast<uint8_t*>(AllocMem(kRawIfoPiece)));
    if (!head) {
        (void)source.Close();
        return QN_OUT_OF_MEMORY();
    }
    const uint32_t wanted = size < kRawIfoPiece ? static_cast<uint32_t>(size) : kRawIfoPiece;
    uint32_t got = 0;
    result = source.Read(head.get(), wanted, wanted, &got);
    const ResultCode closed = source.Close();
    if (result == kSuccess)
        result = closed;
    // With W2 set the file is recorded as it is, whatever it holds.
    if (result == kSuccess && volume_->Word(2) == 0)
        result = CheckIfoSource(head.get(), got, size);
    // A backup beside the source must be the same file, or the set is damaged.
    const size_t length = strlen(record->Name);
    // The comparison applies to names ending in .IFO or .ifo with something before the extension.
    // Other spellings, such as .Ifo, are accepted without looking for a backup.
    if (result == kSuccess && volume_->Word(2) == 0 && length > 4 && length < sizeof record->Name &&
        (strcmp(record->Name + length - 4, ".IFO") == 0 || strcmp(record->Name + length - 4, ".ifo") == 0)) {
        char backup[sizeof record->Name];
        memcpy(backup, record->Name, length + 1);
        // Overwrites the three letters after the dot and follows their case, judged by the last
        // letter: VIDEO_TS.IFO becomes VIDEO_TS.BUP, video_ts.ifo becomes video_ts.bup. The
        // terminator copied above stays in place.
        memcpy(backup + length - 3, record->Name[length - 1] == 'O' ? "BUP" : "bup", 3);
        FileAccess other;
        if (other.SetName(backup) == kSuccess) {
            HostFindData found = {};
            // A backup that is absent, or a directory of that name, is no error; the information
            // file is then accepted alone.
            if (DirGetFileInformationUtf8(backup, &found) == 0 && (found.attributes & DOS_ATTR_DIRECTORY) == 0) {
                result = other.Open(0x30C0, 0);
                if (result == kSuccess) {
                    // Equality means the same size and the same bytes in the first kRawIfoPiece.
                    // When the sizes differ the content is not read.
                    bool same = other.Size() == size;
                    Owned<uint8_t, ReleaseHeap> copy(static_cast<uint8_t*>(AllocMem(kRawIfoPiece)));
                    if (!copy)
                        result = QN_OUT_OF_MEMORY();
                    uint32_t read = 0;
                    if (result == kSuccess && same)
                        result = other.Read(copy.get(), wanted, wanted, &read);
                    if (result == kSuccess && same)
                        same = read == got && memcmp(copy.get(), head.get(), got) == 0;
                    const ResultCode shut = other.Close();
                    if (result == kSuccess)
                        result = shut;
                    if (result == kSuccess && !same) {
                        ReportErrorText("Backup information file differs from its information file", 0);
                        result = kBadProjectFile;
                    }
                }
            }
        }
    }
    if (result != kSuccess)
        return result;
    // The size is kept along with the name, because WriteIfo() refuses a source whose size has
    // changed since.
    ifoSource_ = *record;
    ifoSource_.Name[sizeof ifoSource_.Name - 1] = 0;
    ifoBytes_ = size;
    // Both files get the same size, as both are written from this one source.
    if (ifo_ != nullptr)
        ifo_->SetSize(size);
    if (bup_ != nullptr)
        bup_->SetSize(size);
    return kSuccess;
}

// Address of the last sector, not the one after it: a backup of 10 sectors starting at 5000 ends
// at 5009. An absent or empty backup has no such sector and gives kRawNoSector.
uint32_t RawDvdFileSet::BupLastSector() const {
    if (bup_ == nullptr || bup_->GetDataLength() == 0)
        return kRawNoSector;
    return bup_->GetSectorAddress() + bup_->Sectors() - 1;
}

// Distance in sectors from the information file to the first object file: with the IFO at 1000 and
// the objects at 1040 it is 40. It is 0 when either has no position. The subtraction is unsigned,
// so the objects are expected to lie behind the information file.
uint32_t RawDvdFileSet::RelativeStart(const RawAvDvdObjSet* objects) const {
    const uint32_t ifo = IfoSector();
    const RawDvdFile* first = objects != nullptr ? objects->FirstFile() : nullptr;
    if (ifo == kRawNoSector || first == nullptr || first->FirstSector() == kRawNoSector)
        return 0;
    return first->FirstSector() - ifo;
}

// Handles the zone's operations for the information file and its backup. By default both are moved
// to a unit boundary; with Word(1) set just the backup may move, and only if it would share a unit
// with the data before it.
ResultCode RawDvdFileSet::Command(void* ctx, uint32_t op, RawDvdFile* file) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return CheckSectorSize(file);
    case ZONE_DATA_PLACE: {
        const uint32_t unit = file->GetMediaAlignment();
        if (volume_->Word(1) == 0) {
            AlignToUnit(file, unit);
        } else if (file->IsBackup() && unit > 1 && file->Zone() != nullptr) {
            // A backup never shares an alignment unit with the end of the
            // file before it, so that one damaged unit cannot take both copies.
            const FsVolumeZoneData* before = file->Zone()->PrevData(file);
            // Files without data occupy no sectors, so the search goes back to the nearest one
            // that does.
            while (before != nullptr && before->GetRecLength() == 0)
                before = file->Zone()->PrevData(before);
            if (before != nullptr) {
                // Last sector used by the preceding file, with a partial sector counted as whole.
                // If it starts at 1000 and fills 3 sectors, last is 1002. With unit 16, a backup
                // at 1003 lies in the same unit, 62, and moves to 1008.
                const uint64_t last = before->GetSectorAddress() + (before->GetRecLength() + kRawSectorSize - 1) /
                                                                       kRawSectorSize - 1;
                if (last / unit == file->GetSectorAddress() / unit)
                    AlignToUnit(file, unit);
            }
        }
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        return WriteIfo(ctx, file);
    default:
        return kInternalError;
    }
}

// Writes the information file or the backup, whichever is passed in, from the one stored source.
// The length comes from the file's sectors, so the last sector is filled up with zeros, as in
// RawAvDvdObj::Write().
ResultCode RawDvdFileSet::WriteIfo(void* ctx, RawDvdFile* file) {
    FsVolumeZone* zone = file->Zone();
    if (zone == nullptr)
        return kInternalError;
    const uint64_t total = uint64_t{file->Sectors()} * kRawSectorSize;
    if (total == 0)
        return kSuccess;
    FileAccess source;
    ResultCode result = source.SetName(ifoSource_.Name);
    if (result == kSuccess)
        result = source.Open(file->GetFileOpenMode(), 0);
    if (result != kSuccess)
        return result;
    if (source.Size() != ifoBytes_) {
        (void)source.Close();
        return ReportSourceChanged(ifoSource_.Name);
    }
    Owned<uint8_t, ReleaseHeap> buffer(static_cast<uint8_t*>(AllocMem(kRawIfoPiece)));
    if (!buffer)
        result = QN_OUT_OF_MEMORY();
    uint64_t position = 0;
    bool first = true;
    while (result == kSuccess && position < total) {
        const uint32_t piece = total - position < kRawIfoPiece ? static_cast<uint32_t>(total - position) : kRawIfoPiece;
        uint32_t wanted = 0;
        if (position < ifoBytes_)
            wanted = ifoBytes_ - position < piece ? static_cast<uint32_t>(ifoBytes_ - position) : piece;
        uint32_t got = 0;
        if (wanted != 0)
            result = source.Read(buffer.get(), wanted, wanted, &got);
        if (result != kSuccess)
            break;
        memset(buffer.get() + got, 0, piece - got);
        // The patch has to happen before the piece is sent, and just once, because the fields to
        // change are looked for in the first piece. It is given got, the bytes really read, not
        // the padded length. The addresses come from the set and not from the file being written,
        // so both copies receive the same values.
        if (first && volume_->Word(2) == 0)
            UpdateIfo(buffer.get(), got);
        first = false;
        result = zone->SendRecData(ctx, buffer.get(), piece);
        position += piece;
    }
    const ResultCode closed = source.Close();
    return result != kSuccess ? result : closed;
}

// ---- the set kinds --------------------------------------------------------------------------

namespace {

// Callback through which patching asks for another title set's information file. Title sets are
// numbered from 1 here while the volume counts from 0, so number 1 asks for index 0, and number 0
// has no sector.
uint32_t TitleSetIfoOf(void* context, uint32_t number) {
    auto* volume = static_cast<RawAvDvdVolume*>(context);
    return number >= 1 ? volume->GetIfoStartSector(number - 1) : kRawNoSector;
}

// Gathers the positions for PatchIfo(). The values ifo and bupLast are disc addresses, whereas the
// three object starts are distances from the information file. It is meaningful only after
// placement, when the files have their final sectors.
IfoPlaces PlacesOf(const RawDvdFileSet& set, const RawAvDvdObjSet* firstMenu) {
    IfoPlaces places = {};
    places.ifo = set.IfoSector();
    places.bupLast = set.BupLastSector();
    places.firstMenu = set.RelativeStart(firstMenu);
    places.menus = set.RelativeStart(set.Menus());
    places.titles = set.RelativeStart(set.Titles());
    places.titleSetIfo = &TitleSetIfoOf;
    places.context = set.Volume();
    return places;
}

// Runs the format check and turns a failure into a message and kBadProjectFile. A full reason of
// 159 characters with the longest description used below still fits into text.
ResultCode CheckWith(IfoKind kind, const uint8_t* head, uint32_t length, uint64_t size, uint32_t maxSets,
                     const char* what) {
    char why[160];
    if (CheckIfo(kind, head, length, size, maxSets, why, sizeof why))
        return kSuccess;
    char text[256];
    snprintf(text, sizeof text, "Damaged %s: %s", what, why);
    ReportErrorText(text, 0);
    return kBadProjectFile;
}

}  // namespace

void RawVideoDvdVmg::UpdateIfo(uint8_t* piece, uint32_t length) {
    PatchIfo(IfoKind::VideoVmg, piece, length, PlacesOf(*this, nullptr));
}

ResultCode RawVideoDvdVmg::CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    return CheckWith(IfoKind::VideoVmg, head, length, fileSize, kRawVideoSlots, "video manager information file");
}

ResultCode RawVideoDvdVmg::AddFiles(void* ctx, VolDirEntry* directory) {
    ResultCode result = MakeIfoAndBup(ctx, directory, "VIDEO_TS.IFO", 2000, "VIDEO_TS.BUP", 2003);
    if (result == kSuccess) {
        // The name has no part number, so this set is limited to one file. Menus exceeding the
        // size limit of one file are therefore refused by Deal(). Priority 2002 lies between the
        // IFO at 2000 and the BUP at 2003.
        menus_ = NewObjSet(RawObjSetShape{"VIDEO_TS.VOB", 0, 0, 1, 2002, false});
        if (menus_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

ResultCode RawVideoDvdVmg::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    // An object recorded directly on the disc joins the menus.
    const RawRecordPlace places[] = {{kRawVmgIfo, nullptr}, {kRawVmgMenu, menus_}};
    return SortRecords(ctx, count, records, places, std::size(places), kRawVmgMenu,
                       "Illegal file type for a DVD Video Manager");
}

RawHdDvdVmg::~RawHdDvdVmg() = default;

void RawHdDvdVmg::UpdateIfo(uint8_t* piece, uint32_t length) {
    PatchIfo(IfoKind::HdVmg, piece, length, PlacesOf(*this, firstMenu_));
}

ResultCode RawHdDvdVmg::CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    return CheckWith(IfoKind::HdVmg, head, length, fileSize, kRawHdSlots, "HD DVD manager information file");
}

ResultCode RawHdDvdVmg::AddFiles(void* ctx, VolDirEntry* directory) {
    ResultCode result = MakeIfoAndBup(ctx, directory, "HV000I01.IFO", 2000, "HV000I01.BUP", 2003);
    if (result == kSuccess) {
        // The first menu is a set of its own, HV000M01.EVO, so that PlacesOf() can give its start
        // separately. The other menus count on from part 2, and 98 files take them up to
        // HV000M99.EVO. Neither set has a size limit per file.
        firstMenu_ = NewObjSet(RawObjSetShape{"HV%3.3uM%2.2u.EVO", 0, 1, 1, 2001, true});
        menus_ = NewObjSet(RawObjSetShape{"HV%3.3uM%2.2u.EVO", 0, 2, 98, 2002, true});
        if (firstMenu_ == nullptr || menus_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

ResultCode RawHdDvdVmg::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    // With recordedType 0 below, a record naming a recorded section is sorted by its own file
    // type, since no single object set is set apart for such records here.
    const RawRecordPlace places[] = {{kRawHdVmgIfo, nullptr}, {kRawHdVmgFirstMenu, firstMenu_}, {kRawHdVmgMenu, menus_}};
    return SortRecords(ctx, count, records, places, std::size(places), 0, "Illegal file type for a DVD Video Manager");
}

void RawHdDvdVmg::RemoveFiles(void* ctx) {
    RawDvdFileSet::RemoveFiles(ctx);
}

void RawVideoDvdVts::UpdateIfo(uint8_t* piece, uint32_t length) {
    PatchIfo(IfoKind::VideoVts, piece, length, PlacesOf(*this, nullptr));
}

ResultCode RawVideoDvdVts::CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    return CheckWith(IfoKind::VideoVts, head, length, fileSize, kRawVideoSlots, "title set information file");
}

ResultCode RawVideoDvdVts::AddFiles(void* ctx, VolDirEntry* directory) {
    char ifo[16];
    char bup[16];
    // Title set 3 gets VTS_03_0.IFO and VTS_03_0.BUP. Its menus share part number 0 as
    // VTS_03_0.VOB, and its titles take parts 1 to 9, which is why the title shape starts at 1 and
    // allows 9 files.
    snprintf(ifo, sizeof ifo, "VTS_%2.2u_%1.1u.IFO", number_, 0u);
    snprintf(bup, sizeof bup, "VTS_%2.2u_%1.1u.BUP", number_, 0u);
    return MakeTitleSetFiles(ctx, directory, ifo, bup,
                             RawObjSetShape{"VTS_%2.2u_%1.1u.VOB", number_, 0, 1, 2007 + 4 * number_, false},
                             RawObjSetShape{"VTS_%2.2u_%1.1u.VOB", number_, 1, 9, 2008 + 4 * number_, false});
}

ResultCode RawVideoDvdVts::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    // An object recorded directly on the disc joins the titles.
    const RawRecordPlace places[] = {{kRawVtsIfo, nullptr}, {kRawVtsMenu, menus_}, {kRawVtsTitle, titles_}};
    return SortRecords(ctx, count, records, places, std::size(places), kRawVtsTitle,
                       "Illegal file type for a DVD Video Title Set");
}

void RawHdDvdVts::UpdateIfo(uint8_t* piece, uint32_t length) {
    PatchIfo(IfoKind::HdVts, piece, length, PlacesOf(*this, nullptr));
}

ResultCode RawHdDvdVts::CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    return CheckWith(IfoKind::HdVts, head, length, fileSize, kRawHdSlots, "HD DVD title set information file");
}

ResultCode RawHdDvdVts::AddFiles(void* ctx, VolDirEntry* directory) {
    char ifo[16];
    char bup[16];
    // Title set 3 gets HV003I01.IFO and HV003I01.BUP, menus from HV003M01.EVO and titles from
    // HV003T01.EVO, each of the two with up to 99 parts.
    snprintf(ifo, sizeof ifo, "HV%3.3uI01.IFO", number_);
    snprintf(bup, sizeof bup, "HV%3.3uI01.BUP", number_);
    return MakeTitleSetFiles(ctx, directory, ifo, bup,
                             RawObjSetShape{"HV%3.3uM%2.2u.EVO", number_, 1, 99, 2007 + 4 * number_, true},
                             RawObjSetShape{"HV%3.3uT%2.2u.EVO", number_, 1, 99, 2008 + 4 * number_, true});
}

ResultCode RawHdDvdVts::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    // The table reads menus_ and titles_ at the time of the call, so both must already exist.
    // Records of recorded sections go to the titles, as kRawHdVtsTitle is passed below.
    const RawRecordPlace places[] = {{kRawHdVtsIfo, nullptr}, {kRawHdVtsMenu, menus_}, {kRawHdVtsTitle, titles_}};
    return SortRecords(ctx, count, records, places, std::size(places), kRawHdVtsTitle,
                       "Illegal file type for a HD DVD Video Title Set");
}
