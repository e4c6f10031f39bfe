// Direct recording: one file written straight onto a prepared disc while the
// application streams it, described by the information structure written
// ahead of it and again when it ends; read back on mount, adopted into the
// volume's tree, recovered after a broken-off write or deleted on rewritable
// media. Nothing already recorded may be overwritten: a structure that does
// not fit the disc is never trusted, and a failure leaves the structure in
// memory and on the disc as it was.
//
// On overwritable media (DVD+RW, DVD-RW in restricted overwrite, DVD-RAM,
// BD-RE) the information area lies at a fixed place ahead of the volume's
// data. Sequential and write-once media (CD-R, DVD-R, DVD+R, DVD-RW, BD-R)
// take a track reserved for the volume's data and, behind it, an open track
// that holds each file between a structure ahead of it and one behind it; the
// volume's own objects that follow the files are written into that track when
// the volume is recorded.
#include <cstring>

#include "base/owned.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "device/session_params.h"
#include "engine/separator.h"
#include "volume/data_container.h"
#include "volume/data_volume.h"
#include "volume/vol_dir_entry.h"

namespace {

// The close mode that leaves the session open.
constexpr uint32_t kCloseLeaveOpen = 2;

bool IsSequentialMedium(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 41: case 51:
        return true;
    default:
        return false;
    }
}

uint64_t RoundUpTo(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

uint32_t Saturate(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// ---- where the information area lies --------------------------------------------------------

uint32_t MxDirectVolume::DiscFirstTrackStart() const {
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    if (config == nullptr || toc == nullptr || config->firstTrack == 0 || config->firstTrack == 255 ||
        config->firstTrack >= kTrackTableEntries)
        return 0;
    return toc->entries[config->firstTrack].start;
}

uint32_t MxDirectVolume::AreaStart() const {
    const uint32_t unit = Medium() != nullptr ? Medium()->Alignment() : 1;
    // With UDF the area ends where the first anchor begins, else it is the
    // start of the disc.
    return DiscFirstTrackStart() + ((fsMask & FS_UDF) != 0 ? 256 - unit : 0);
}

bool MxDirectVolume::SequentialRecording() const {
    const DriveMediumType medium = GetMediumType();
    return IsSequentialMedium(medium) && !(medium == 12 && Medium() != nullptr && Medium()->GetFormatDisc() != 0);
}

uint64_t MxDirectVolume::DiscCapacity(void* ctx) {
    FsVolumeMedia* medium = Medium();
    if (medium == nullptr)
        return 0;
    const uint32_t capacity = medium->GetWritableCapacity(ctx);
    return capacity == 0xFFFFFFFFu ? 0 : capacity;
}

// ---- the structure on the disc --------------------------------------------------------------

ResultCode MxDirectVolume::WriteStructure(void* ctx, uint32_t address) {
    const uint32_t sectorSize = directAccess.SectorSize();
    const uint32_t area = drInfo.areaSize;
    if (sectorSize == 0 || area == 0 || workBuffer == nullptr || workBufferSize < sectorSize) {
        ReportOutOfMemory("MxDirectVolume::VdrWriteBegin()");
        return kOutOfMemory;
    }
    // A structure that does not fit the disc never reaches it.
    ResultCode result = drInfo.Validate(DiscCapacity(ctx));
    // The structure, then zero sectors to fill the area.
    if (result == kSuccess)
        result = drInfo.Write(workBuffer, sectorSize, nullptr);
    if (result == kSuccess)
        result = directAccess.Write(ctx, address, workBuffer, 1);
    if (result == kSuccess && area > 1)
        result = WriteZeros(ctx, address + 1, area - 1);
    return result;
}

ResultCode MxDirectVolume::WriteZeros(void* ctx, uint32_t address, uint32_t count) {
    const uint32_t sectorSize = directAccess.SectorSize();
    if (sectorSize == 0 || workBuffer == nullptr || workBufferSize < sectorSize) {
        ReportOutOfMemory("MxDirectVolume::VdrWriteBegin()");
        return kOutOfMemory;
    }
    const uint32_t fits = workBufferSize / sectorSize;
    memset(workBuffer, 0, size_t{fits} * sectorSize);
    while (count > 0) {
        const uint32_t piece = count < fits ? count : fits;
        const ResultCode result = directAccess.Write(ctx, address, workBuffer, piece);
        if (result != kSuccess)
            return result;
        address += piece;
        count -= piece;
    }
    return kSuccess;
}

ResultCode MxDirectVolume::VdrImportFile(void* ctx) {
    VdrUnmount(true);
    drDamaged = false;
    drFound = false;
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    const DriveConfig* config = GetMediumDiscInfo();
    if (config == nullptr)
        return kNotMounted;
    const uint32_t blockSize = config->blockSize;
    if (workBuffer == nullptr || blockSize == 0 || workBufferSize < blockSize) {
        ReportOutOfMemory("MxDirectVolume::VdrImportFile()");
        return kOutOfMemory;
    }
    const DriveMediumType medium = config->mediumType;
    const uint32_t unit = Medium()->Alignment() != 0 ? Medium()->Alignment() : 1;
    uint32_t candidates[2] = {};
    uint32_t candidateCount = 0;
    // The end of the recorded data, when the medium tells it.
    int64_t recordedEnd = -1;
    // Where the next file's area may begin at the earliest.
    uint64_t nextArea = 0;
    if (SequentialRecording()) {
        // The files lie in the open track behind the volume's: the structure
        // written last ends where the track's written data end; the first
        // one, written ahead of the first file, begins the track.
        const DevTrackTable* toc = GetMediumTrackInfo();
        const uint8_t last = config->lastTrack;
        if (toc == nullptr || config->firstTrack != 1 || last < 2 || last >= kTrackTableEntries ||
            toc->entries[last].state != TRACK_INVISIBLE)
            return kNotFound;
        FsVolumeMedia* device = Medium();
        DevStatus status = 0;
        if (!device->IncOpenTrack(ctx, last, &status))
            return FsMapError(status);
        const DevIncParams* params = device->IncGetParam(ctx, &status);
        DevIncParams taken = {};
        if (params != nullptr)
            taken = *params;
        if (params == nullptr) {
            (void)device->IncCloseTrack(ctx, nullptr);
            return FsMapError(status);
        }
        if (!device->IncCloseTrack(ctx, &status))
            return FsMapError(status);
        const uint64_t w = taken.nextWritable;
        const uint64_t k = taken.linkBlocks;
        const uint64_t t = taken.trackStart;
        // A write that broke off right behind the first structure has spent
        // no link blocks yet: the track holds no more than that structure.
        if (w == kNoAddress || w < t + unit || w > t + taken.trackLength)
            return kNotFound;
        const uint64_t latest = w >= t + k + unit ? w - k - unit : t;
        candidates[candidateCount++] = static_cast<uint32_t>(latest);
        if (t != latest)
            candidates[candidateCount++] = static_cast<uint32_t>(t);
        recordedEnd = static_cast<int64_t>(w >= t + k + unit ? w - k : w);
        nextArea = w;
    } else {
        if (!IsOverwritableMedium(medium) || config->firstTrack == 0 || config->firstTrack == 255)
            return kNotFound;
        const uint32_t start = DiscFirstTrackStart();
        candidates[candidateCount++] = start + 256 - unit;
        candidates[candidateCount++] = start;
    }
    const uint64_t capacity = DiscCapacity(ctx);
    const auto readAt = [&](uint32_t address) -> ResultCode {
        DevReadRequest request = {};
        request.length = sizeof request;
        request.address = address;
        request.count = 1;
        request.buffer = workBuffer;
        if (ReadMedium(ctx, &request, 1) != kSuccess)
            return kNotFound;
        DrInfo read;
        const ResultCode parsed = read.Read(workBuffer, blockSize, capacity, blockSize);
        if (parsed == kSuccess)
            drInfo = read;
        // A damaged structure is remembered: the disc carries recorded data
        // whose place is not known, so nothing may be recorded on it.
        if (parsed == kBadStructure)
            drDamaged = true;
        return parsed;
    };
    if (recordedEnd >= 0) {
        // On sequential media the structure written last lies behind the
        // data. A write that broke off leaves none there: the latest one is
        // then the unfinished file's own, ahead of its data, found going back
        // from the end of what was written (the first file's begins the
        // track). A damaged one ends the search: an older one would describe
        // the disc as it was before.
        // Only a track that begins with a structure is searched; a write
        // that broke off spent no link blocks, so the search begins right
        // below the next writable address.
        result = readAt(candidates[0]);
        if (result == kNotFound && candidateCount > 1 && readAt(candidates[1]) == kSuccess) {
            const DrInfo first = drInfo;
            for (uint64_t at = nextArea; result == kNotFound && at >= uint64_t{candidates[1]} + 2 * unit;) {
                at -= unit;
                if (at != candidates[0])
                    result = readAt(static_cast<uint32_t>(at));
            }
            if (result == kNotFound) {
                drInfo = first;
                result = kSuccess;
            }
        }
    } else {
        result = kNotFound;
        for (uint32_t c = 0; c < candidateCount && result != kSuccess; ++c) {
            const ResultCode parsed = readAt(candidates[c]);
            if (parsed == kSuccess || result != kBadStructure)
                result = parsed;
        }
    }
    if (result != kSuccess) {
        drInfo.Clear();
        return drDamaged ? ResultCode{kBadStructure} : result;
    }
    drDamaged = false;
    drFound = true;
    DrSection& last = drInfo.sections[drInfo.sectionCount - 1];
    if (drInfo.unfinished != 0 && recordedEnd >= 0) {
        // What the medium holds of the file that broke off.
        const uint64_t oldLength = last.length;
        const uint64_t end = static_cast<uint64_t>(recordedEnd);
        uint64_t length = end > last.start ? end - last.start : 0;
        const uint64_t most = uint64_t{drInfo.freeSectors} + oldLength;
        if (length > most)
            length = most;
        last.length = static_cast<uint32_t>(length);
        drInfo.freeSectors = static_cast<uint32_t>(most - length);
    }
    if (drInfo.unfinished != 0) {
        // Only recovery or deletion can follow a write that broke off.
        drInfo.title = 0;
        drInfo.nextSection = 0;
        drInfo.fileType = 0xFFFFFFFFu;
        drInfo.start = 0xFFFFFFFFu;
        drInfo.length = 0;
    } else {
        drInfo.nextSection = drInfo.sectionCount + 1;
        drInfo.title = last.title;
        drInfo.fileType = last.fileType;
        const uint64_t end = uint64_t{last.start} + last.length;
        // Sequential media go on behind what was written, with an area of
        // their own ahead of the next file.
        const uint64_t next = SequentialRecording() ? (nextArea > end ? nextArea : end) + drInfo.areaSize
                                                    : RoundUpTo(end, unit);
        drInfo.start = Saturate(next);
        drInfo.length = 0;
        const uint64_t dropped = next - end;
        drInfo.freeSectors = drInfo.freeSectors >= dropped ? drInfo.freeSectors - static_cast<uint32_t>(dropped) : 0;
    }
    nextSector = -1;
    closeMode = kCloseLeaveOpen;
    recordedTo_ = nextArea;
    if (SequentialRecording()) {
        const ResultCode zoned = SetUpSequentialZones();
        if (zoned != kSuccess) {
            VdrUnmount(false);
            return zoned;
        }
    }
    const ResultCode placed = PlaceSections();
    if (placed != kSuccess) {
        VdrUnmount(false);
        return placed;
    }
    return kSuccess;
}

namespace {

// A recorded run of sectors fixed in the zone: the layout keeps it, the
// write loop passes over it.
FsVolumeZoneData* NewPlaceholder(uint64_t offset, uint64_t bytes, uint32_t priority) {
    auto* gap = new FsVolumeZoneGap(false);
    if (gap == nullptr)
        return nullptr;
    (void)gap->SetDataPriority(priority);
    gap->SetBounds(offset, offset);
    gap->SetOffset(offset);
    gap->SetSize(bytes);
    gap->SetFlags(ZD_FIXED | ZD_RECORDED);
    return gap;
}

void DropPlaceholder(FsVolumeZoneData** slot) {
    FsVolumeZoneData* placeholder = *slot;
    *slot = nullptr;
    if (placeholder == nullptr)
        return;
    if (placeholder->Zone() != nullptr)
        placeholder->Detach();
    delete placeholder;
}

}  // namespace

void MxDirectVolume::RemovePlaceholder(uint32_t index) {
    FsVolumeZoneData* placeholder = placeholders[index];
    placeholders[index] = nullptr;
    if (placeholder == nullptr)
        return;
    if (placeholder->Zone() != nullptr)
        placeholder->Detach();
    delete placeholder;
}

ResultCode MxDirectVolume::PlaceInZone(FsVolumeZone* zone, FsVolumeZoneData** slot, uint64_t from, uint64_t to) {
    if (*slot != nullptr || to <= from)
        return kSuccess;
    const uint64_t sector = zone->SectorSize();
    const uint64_t zoneStart = zone->Start();
    if (from < zoneStart) {
        ReportInternalError("Inconsistency detected in MxDirectVolume::VdrImportFile()");
        return kInternalError;
    }
    FsVolumeZoneData* gap = NewPlaceholder((from - zoneStart) * sector, (to - from) * sector, drInfo.dataPriority);
    if (gap == nullptr)
        return QN_OUT_OF_MEMORY();
    *slot = gap;
    return zone->AddData(gap);
}

ResultCode MxDirectVolume::PlaceSections() {
    if (incZone != nullptr) {
        // Everything the open track holds up to its next writable address is
        // kept: the structures, the files not adopted, the gaps between them.
        if (drInfo.sectionCount == 0 || drInfo.sections[0].start <= incZone->Start()) {
            ReportInternalError("Inconsistency detected in MxDirectVolume::VdrImportFile()");
            return kInternalError;
        }
        ResultCode result = PlaceInZone(incZone, &areaPlaceholder, incZone->Start(), drInfo.sections[0].start);
        uint64_t end = 0;
        for (uint32_t i = 0; i < drInfo.sectionCount && result == kSuccess; ++i) {
            const DrSection& section = drInfo.sections[i];
            const uint64_t sectionEnd = uint64_t{section.start} + section.length;
            if (section.start < end) {
                ReportInternalError("Inconsistency detected in MxDirectVolume::VdrImportFile()");
                return kInternalError;
            }
            if (!sectionInUse[i])
                result = PlaceInZone(incZone, &placeholders[i], section.start, sectionEnd);
            uint64_t next = i + 1 < drInfo.sectionCount ? uint64_t{drInfo.sections[i + 1].start}
                                                        : (recordedTo_ > sectionEnd ? recordedTo_ : sectionEnd);
            if (result == kSuccess)
                result = PlaceInZone(incZone, &trailers[i], sectionEnd, next);
            end = next;
        }
        return result;
    }
    FsVolumeZone* zone = nullptr;
    if (GetDataZone(&zone) != kSuccess || zone == nullptr || zone->SectorSize() == 0)
        return kSuccess;   // a volume without data zone has nothing to lay out around them
    const uint64_t sector = zone->SectorSize();
    const uint64_t zoneStart = uint64_t{zone->Start()} * sector;
    for (uint32_t i = 0; i < drInfo.sectionCount; ++i) {
        const DrSection& section = drInfo.sections[i];
        if (sectionInUse[i] || placeholders[i] != nullptr || section.length == 0)
            continue;
        const uint64_t at = uint64_t{section.start} * sector;
        if (at < zoneStart) {
            ReportInternalError("Inconsistency detected in MxDirectVolume::VdrImportFile()");
            return kInternalError;
        }
        FsVolumeZoneData* gap = NewPlaceholder(at - zoneStart, uint64_t{section.length} * sector, drInfo.dataPriority);
        if (gap == nullptr)
            return QN_OUT_OF_MEMORY();
        placeholders[i] = gap;
        const ResultCode result = zone->AddData(gap);
        if (result != kSuccess)
            return result;
    }
    // The structure itself outlives a recording of the volume, which would
    // otherwise fill the sectors between its objects with zeros.
    const uint64_t area = uint64_t{AreaStart()} * sector;
    if (areaPlaceholder == nullptr && drInfo.valid && area >= zoneStart) {
        areaPlaceholder = NewPlaceholder(area - zoneStart, uint64_t{drInfo.areaSize} * sector,
                                         (fsMask & FS_UDF) != 0 ? 49 : 0);
        if (areaPlaceholder == nullptr)
            return QN_OUT_OF_MEMORY();
        const ResultCode result = zone->AddData(areaPlaceholder);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// ---- the zones of a sequential disc ---------------------------------------------------------------

ResultCode MxDirectVolume::SetUpSequentialZones() {
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    FsVolumeZone* data = nullptr;
    if (GetDataZone(&data) != kSuccess || data == nullptr) {
        ReportText(LEVEL_ERROR, "Volume format is not applicable, disc contains a recorded file");
        return kWrongMedium;
    }
    if (config == nullptr || toc == nullptr || config->lastTrack < 2)
        return kInternalError;
    const DevTrackEntry& open = toc->entries[config->lastTrack];
    const DevTrackEntry& reserved = toc->entries[config->lastTrack - 1];
    FsVolumeZone* zone = nullptr;
    ResultCode result = GetCompatibleZone(&open, &zone);
    if (result != kSuccess)
        return result;
    // Ours, not the volume's: it goes with the structure.
    zone->ClearFlags(ZONE_OWNED | ZONE_PROTECTED | ZONE_RECORDED);
    zone->SetFlags(ZONE_PLACED);
    zone->SetVolume(this);
    result = AttachZone(zone, data);
    if (result != kSuccess) {
        delete zone;
        return result;
    }
    incZone = zone;
    // The volume's own data go into the track reserved for them.
    if (!dataZoneMoved_) {
        dataZoneMoved_ = true;
        savedDataTrack_ = data->TrackNumber();
        savedDataStart_ = data->Start();
        savedDataLength_ = data->Length();
        savedDataPlaced_ = (data->Flags() & ZONE_PLACED) != 0;
    }
    data->SetTrackNumber(reserved.track);
    data->SetStart(reserved.start);
    data->SetLength(open.start > reserved.start ? open.start - reserved.start : reserved.length);
    data->SetFlags(ZONE_PLACED);
    return kSuccess;
}

void MxDirectVolume::DropIncZone() {
    if (incZone != nullptr) {
        FsVolumeZone* zone = incZone;
        incZone = nullptr;
        DetachZone(zone);
        delete zone;
    }
    FsVolumeZone* data = nullptr;
    if (dataZoneMoved_ && GetDataZone(&data) == kSuccess && data != nullptr) {
        data->SetTrackNumber(savedDataTrack_);
        data->SetStart(savedDataStart_);
        data->SetLength(savedDataLength_);
        if (!savedDataPlaced_)
            data->ClearFlags(ZONE_PLACED);
    }
    dataZoneMoved_ = false;
}

namespace {

// Moves an object between zones; one fixed in place keeps its sector.
ResultCode MoveData(FsVolumeZoneData* item, FsVolumeZone* from, FsVolumeZone* to) {
    if ((item->Flags() & ZD_FIXED) != 0) {
        const uint64_t sector = from->SectorSize();
        const uint64_t at = uint64_t{from->Start()} * sector + item->Offset();
        const uint64_t base = uint64_t{to->Start()} * sector;
        if (at < base)
            return kInternalError;
        item->SetOffset(at - base);
    }
    item->Detach();
    return to->AddData(item);
}

}  // namespace

bool MxDirectVolume::IsPlaceholder(const FsVolumeZoneData* item) const {
    if (item == areaPlaceholder)
        return true;
    for (uint32_t i = 0; i < kDrMaxSections; ++i) {
        if (item == placeholders[i] || item == trailers[i])
            return true;
    }
    return false;
}

ResultCode MxDirectVolume::VdrMoveFilesToIncZone() {
    FsVolumeZone* data = nullptr;
    if (incZone == nullptr || GetDataZone(&data) != kSuccess || data == nullptr)
        return kSuccess;
    FsVolumeZoneData* item = data->FirstData();
    ResultCode result = kSuccess;
    while (item != nullptr && result == kSuccess) {
        FsVolumeZoneData* next = data->NextData(item);
        if (item->Priority() >= drInfo.dataPriority && !IsPlaceholder(item)) {
            result = MoveData(item, data, incZone);
            if (result == kInternalError)
                ReportInternalError("Inconsistency detected in MxDirectVolume::VdrMoveFilesToIncZone()");
        }
        item = next;
    }
    SetDataPriorities();
    return result;
}

void MxDirectVolume::MoveFilesBack() {
    FsVolumeZone* data = nullptr;
    if (incZone == nullptr || GetDataZone(&data) != kSuccess || data == nullptr)
        return;
    // Placed at their sectors against the data zone as it will stand again.
    const uint32_t start = data->Start();
    if (dataZoneMoved_)
        data->SetStart(savedDataStart_);
    FsVolumeZoneData* item = incZone->FirstData();
    while (item != nullptr) {
        FsVolumeZoneData* next = incZone->NextData(item);
        if (!IsPlaceholder(item))
            (void)MoveData(item, incZone, data);
        item = next;
    }
    data->SetStart(start);
    SetDataPriorities();
}

void MxDirectVolume::VdrUnmount(bool keep) {
    MoveFilesBack();
    for (uint32_t i = 0; i < kDrMaxSections; ++i) {
        RemovePlaceholder(i);
        DropPlaceholder(&trailers[i]);
    }
    DropPlaceholder(&areaPlaceholder);
    DropIncZone();
    if (!keep) {
        // The adopted files stay in the tree.
        drInfo.Clear();
        for (bool& used : sectionInUse)
            used = false;
    }
}

// ---- checking and beginning ---------------------------------------------------------------------

ResultCode MxDirectVolume::VdrCheck(void* ctx, uint32_t title, const void* request, uint8_t* info) {
    memset(info, 0, kDrRecInfoSize);
    if (drDamaged) {
        ReportBadRequest("Direct recording information on the disc is damaged");
        return kBadStructure;
    }
    if (!drInfo.valid) {
        DrInfo scratch;
        const ResultCode result = VdrGetInfo(ctx, title, request, &scratch);
        if (result == kSuccess)
            scratch.GetRecInfo(info, 0);
        return result;
    }
    if (drInfo.unfinished != 0)
        return kNoVolumeObject;
    if (drInfo.nextSection > kDrMaxSections) {
        ReportBadRequest("Max. number of file sections has already been recorded");
        return kNotAllowed;
    }
    if (RecordWord(request, 4) != drInfo.fileType) {
        ReportBadRequest("File type not supported for direct recording");
        return kNotAllowed;
    }
    if (drInfo.nextSection != drInfo.sectionCount + 1) {
        ReportInternalError("Inconsistency detected in MxDirectVolume::VdrCheck()");
        return kInternalError;
    }
    const uint32_t lastTitle = drInfo.sections[drInfo.sectionCount - 1].title;
    if (title != lastTitle && title != lastTitle + 1)
        return kBadParameter;
    drInfo.GetRecInfo(info, 0);
    const uint32_t word = title;
    memcpy(info + 4, &word, 4);
    return kSuccess;
}

ResultCode MxDirectVolume::DirectRecBeginBody(void* ctx, uint32_t title, const void* request, uint8_t* info) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    const bool hadStructure = drInfo.valid;
    // What the disc already holds stays as it is whatever happens here.
    const DrInfo kept = drInfo;
    if (hadStructure) {
        result = VdrCheck(ctx, title, request, info);
        if (result != kSuccess)
            return result;
        drInfo.title = title;
    } else {
        DrInfo scratch;
        result = drDamaged ? kBadStructure : VdrGetInfo(ctx, title, request, &scratch);
        if (drDamaged)
            ReportBadRequest("Direct recording information on the disc is damaged");
        if (result != kSuccess) {
            memset(info, 0, kDrRecInfoSize);
            return result;
        }
        drInfo = scratch;
    }
    const DriveConfig* config = GetMediumDiscInfo();
    if (config != nullptr && config->simulation != 0) {
        ReportBadRequest("Direct recording cannot be simulated");
        drInfo = kept;
        return kNotAllowed;
    }
    if (!hadStructure) {
        result = PrepareMedium(ctx);
        if (result != kSuccess) {
            drInfo = kept;
            closeMode = kCloseLeaveOpen;
            nextSector = -1;
            memset(info, 0, kDrRecInfoSize);
            return result;
        }
    }
    // Formatting may have turned the medium into another kind.
    drInfo.mediumType = GetMediumType();
    result = directAccess.Begin(ctx);
    if (result == kSuccess) {
        directRecordingActive = true;
        lockFlag = 1;
        result = VdrWriteBegin(ctx);
    }
    if (result != kSuccess) {
        // Ending writes nothing more: the structure is put back first.
        drInfo = kept;
        if (directAccess.Active())
            (void)directAccess.End(ctx);
        // A disc this begin formatted is closed all the same, as at the end
        // of a file; the failure that ended the begin is what it answers.
        if (directRecordingActive && closeMode != kCloseLeaveOpen)
            (void)CloseSession(ctx);
        directRecordingActive = false;
        lockFlag = directAccessActive ? 1 : 0;
        closeMode = kCloseLeaveOpen;
        nextSector = -1;
        memset(info, 0, kDrRecInfoSize);
        return result;
    }
    drInfo.GetRecInfo(info, 0);
    return kSuccess;
}

// ---- preparing the medium for the first file -----------------------------------------------------

ResultCode MxDirectVolume::IncStep(void* ctx, uint8_t track, const DevIncFormatRequest* given, bool formatStep) {
    FsVolumeMedia* medium = Medium();
    DevStatus status = 0;
    if (!medium->IncOpenTrack(ctx, track, &status))
        return FsMapError(status);
    const auto fail = [&](DevStatus failure) {
        (void)medium->IncCloseTrack(ctx, nullptr);
        return FsMapError(failure);
    };
    const DevIncParams* params = medium->IncGetParam(ctx, &status);
    if (params == nullptr)
        return fail(status);
    DevIncFormatRequest request = *given;
    if (formatStep) {
        bool send = true;
        const ResultCode built = BuildFormatRequest(*params, &request, &send);
        if (built != kSuccess) {
            (void)medium->IncCloseTrack(ctx, nullptr);
            return built;
        }
        if (send && !medium->IncFormat(ctx, &request, &status))
            return fail(status);
    } else if (!medium->IncFormat(ctx, &request, &status)) {
        return fail(status);
    }
    if (!medium->IncCloseTrack(ctx, &status))
        return FsMapError(status);
    return CheckMedium(ctx);
}

// The format request of the first file's disc, by medium; `send` false when
// the medium needs none.
ResultCode MxDirectVolume::BuildFormatRequest(const DevIncParams& params, DevIncFormatRequest* request, bool* send) {
    const DriveConfig* config = GetMediumDiscInfo();
    FsVolumeZone* zone = nullptr;
    if (config == nullptr || GetDataZone(&zone) != kSuccess || zone == nullptr)
        return kInternalError;
    const uint32_t zoneEnd = Saturate(uint64_t{zone->Start()} + zone->Length());
    const bool f = (config->features & 0x80000u) != 0;
    const bool random = Medium()->GetFormatDisc() != 0;
    request->length = sizeof *request;
    request->blockMode = params.blockMode;
    request->blockCount = 0xFFFFFFFFu;
    request->packetSize = 0xFFFFFFFFu;
    request->writeParams = 0;
    *send = true;
    switch (config->mediumType) {
    case 12:
        request->type = 7;
        request->blockCount = f ? 0 : zoneEnd;
        request->packetSize = params.packetGranularity;
        break;
    case 15:
        if (zoneEnd <= params.trackLength) {
            *send = false;
            break;
        }
        request->type = 6;
        request->blockCount = f ? params.trackLength : zoneEnd;
        request->packetSize = params.packetGranularity;
        break;
    case 13: case 20: case 54:
        request->type = random ? 21 : 20;
        if (!random)
            request->blockCount = zoneEnd;
        break;
    case 41:
        request->type = 8;
        break;
    case 43:
        if (random) {
            request->type = Medium()->GetAddrOption() != 0 ? 21 : 22;
        } else {
            request->type = 20;
            request->blockCount = zoneEnd;
        }
        break;
    default:
        *send = false;
        break;
    }
    if (*send && f && (config->mediumType == 12 || config->mediumType == 15))
        closeMode = kCloseLeaveOpen;
    return kSuccess;
}

ResultCode MxDirectVolume::PrepareMedium(void* ctx) {
    const DriveConfig* config = GetMediumDiscInfo();
    if (config == nullptr)
        return kNotMounted;
    const DriveMediumType medium = config->mediumType;
    const bool random = Medium()->GetFormatDisc() != 0;
    const uint8_t firstTrack = config->firstTrack;
    // The track the format step opens, 0xFF none.
    uint32_t formatTrack = 0x100;
    switch (medium) {
    case 1: case 2: case 11: case 14: case 17: case 18: case 51:
        break;
    case 12:
        if (random)
            formatTrack = 0;
        break;
    case 13: case 20: case 54:
        if (medium == 13) {
            closeMode = 0;
            if (random)
                nextSector = 0;
        }
        if (firstTrack != 255)
            formatTrack = firstTrack;
        break;
    case 15:
        formatTrack = 1;
        if (random)
            nextSector = 0;
        break;
    case 41:
        if (config->discState == 0 && random && Medium()->GetAddrOption() != 0 && (config->mediumBits & 0x20) == 0)
            formatTrack = 0;
        break;
    case 43:
        if ((random || config->discState == 0) && firstTrack != 255)
            formatTrack = firstTrack;
        break;
    default:
        return kMediumOrImageUnusable;
    }
    FsVolumeZone* zone = nullptr;
    ResultCode result = GetDataZone(&zone);
    if (result != kSuccess || zone == nullptr)
        return result != kSuccess ? result : ResultCode{kInternalError};
    FsVolumeMedia* device = Medium();
    DevStatus status = 0;
    if (!device->LockForRecording(ctx, &status))
        return FsMapError(status);
    if (formatTrack <= 0xFF) {
        const DevIncFormatRequest none = {};
        result = IncStep(ctx, static_cast<uint8_t>(formatTrack), &none, true);
    }
    const bool sequential = IsSequentialMedium(medium) && !(medium == 12 && random);
    if (result == kSuccess && sequential) {
        // The track that holds the volume's data, ahead of the recorded file
        // and its information area.
        const uint64_t link = IsCdMedium(medium) ? 152 : (medium == 11 || medium == 12 || medium == 14 ||
                                                          medium == 17 || medium == 18)
                                                             ? 16
                                                             : 0;
        const uint64_t ahead = uint64_t{zone->Start()} + drInfo.areaSize + link;
        if (drInfo.start <= ahead) {
            result = kDoesNotFit;
        } else {
            DevIncFormatRequest request = {};
            request.length = sizeof request;
            request.type = 1;
            request.blockMode = IsCdMedium(medium) ? 1 : 34;
            request.blockCount = static_cast<uint32_t>(drInfo.start - ahead);
            request.packetSize = 0xFFFFFFFFu;
            result = IncStep(ctx, 0, &request, false);
        }
    }
    DevStatus unlocked = 0;
    if (device->IsLockedForRecording() != 0 && !device->UnlockFromRecording(ctx, &unlocked) && result == kSuccess)
        result = FsMapError(unlocked);
    return result;
}

ResultCode MxDirectVolume::VdrWriteBegin(void* ctx) {
    if (drInfo.sectionCount >= kDrMaxSections) {
        ReportBadRequest("Max. number of file sections has already been recorded");
        return kNotAllowed;
    }
    DrSection& section = drInfo.sections[drInfo.sectionCount];
    section = {drInfo.title, drInfo.fileType, drInfo.start, 0};
    ++drInfo.sectionCount;
    drInfo.nextSection = drInfo.sectionCount + 1;
    drInfo.version = drInfo.sectionCount > 1 ? 2 : 1;
    drInfo.length = 0;
    drInfo.unfinished = 1;
    ResultCode result = kSuccess;
    if (SequentialRecording()) {
        // The area lies directly ahead of the data; what the track holds
        // before it is filled with zeros, since the medium takes no gaps.
        const uint32_t area = drInfo.start - drInfo.areaSize;
        int64_t from = nextSector;
        if (from < 0 || (directAccess.HighestWritten() >= 0 && directAccess.HighestWritten() < from))
            from = directAccess.HighestWritten();
        if (from < 0 || from > int64_t{area}) {
            ReportInternalError("Inconsistency detected in MxDirectVolume::VdrWriteBegin()");
            result = kInternalError;
        } else {
            result = WriteZeros(ctx, static_cast<uint32_t>(from), area - static_cast<uint32_t>(from));
        }
        if (result == kSuccess)
            result = WriteStructure(ctx, area);
    } else {
        result = WriteStructure(ctx, AreaStart());
        if (result == kSuccess)
            result = directAccess.Flush(ctx, true);
    }
    if (result != kSuccess) {
        --drInfo.sectionCount;
        drInfo.nextSection = drInfo.sectionCount + 1;
        return result;
    }
    // On the disc the file is unfinished until its end is written.
    drInfo.unfinished = 0;
    nextSector = drInfo.start;
    return kSuccess;
}

ResultCode MxDirectVolume::DirectRecWriteBody(void* ctx, const void* data, uint32_t count, uint8_t* info) {
    if (!directRecordingActive)
        return kNotAllowed;
    if (drInfo.unfinished != 0)
        return kWriteError;
    if (drInfo.freeSectors == 0)
        return kDoesNotFit;
    const uint32_t taken = count < drInfo.freeSectors ? count : drInfo.freeSectors;
    const ResultCode result = directAccess.Write(ctx, drInfo.start + drInfo.length, data, taken);
    if (result != kSuccess) {
        drInfo.unfinished = 1;
        return result;
    }
    drInfo.length += taken;
    drInfo.freeSectors -= taken;
    drInfo.sections[drInfo.sectionCount - 1].length = drInfo.length;
    nextSector = int64_t{drInfo.start} + drInfo.length;
    if (info != nullptr)
        drInfo.GetRecInfo(info, 0);
    return taken < count ? ResultCode{kDoesNotFit} : ResultCode{kSuccess};
}

ResultCode MxDirectVolume::CloseSession(void* ctx) {
    FsVolumeMedia* medium = Medium();
    if (medium == nullptr)
        return kNotMounted;
    DevStatus status = 0;
    if (!medium->LockForRecording(ctx, &status))
        return FsMapError(status);
    ResultCode result = kSuccess;
    if (!medium->FinaliseSession(ctx, kSessionFormatAuto, static_cast<uint8_t>(closeMode), nullptr, &status))
        result = FsMapError(status);
    DevStatus unlocked = 0;
    if (!medium->UnlockFromRecording(ctx, &unlocked) && result == kSuccess)
        result = FsMapError(unlocked);
    return result;
}

ResultCode MxDirectVolume::DirectRecEndBody(void* ctx) {
    if (!directRecordingActive)
        return kSuccess;
    ResultCode result = kSuccess;
    if (drInfo.valid && drInfo.unfinished == 0) {
        // The structure again, now with the file's length and not unfinished:
        // on sequential media behind the data, in an area of its own.
        if (SequentialRecording()) {
            const uint64_t end = uint64_t{drInfo.start} + drInfo.length;
            const uint64_t area = RoundUpTo(end, drInfo.areaSize);
            result = WriteZeros(ctx, static_cast<uint32_t>(end), static_cast<uint32_t>(area - end));
            if (result == kSuccess)
                result = WriteStructure(ctx, static_cast<uint32_t>(area));
        } else {
            result = WriteStructure(ctx, AreaStart());
        }
        if (result == kSuccess)
            result = directAccess.Flush(ctx, true);
    }
    const ResultCode ended = directAccess.End(ctx);
    if (result == kSuccess)
        result = ended;
    // A disc whose first file formatted it is closed behind that file, so
    // that other drives read it.
    if (closeMode != kCloseLeaveOpen) {
        const ResultCode closed = CloseSession(ctx);
        if (result == kSuccess)
            result = closed;
    }
    directRecordingActive = false;
    lockFlag = directAccessActive ? 1 : 0;
    closeMode = kCloseLeaveOpen;
    nextSector = -1;
    if (result == kSuccess)
        result = VdrImportFile(ctx);
    if (result == kSuccess && Medium() != nullptr)
        Medium()->SetFormatDisc(0);
    if (result != kSuccess) {
        // What the disc holds is not known any more: only a new mount, which
        // reads it again, may record on it.
        VdrUnmount(false);
        (void)UnmountDev(ctx);
    }
    return result;
}

// ---- retrieving, recovering, deleting ----------------------------------------------------------

ResultCode MxDirectVolume::GetDirectRecInfoBody(void*, uint32_t section, uint8_t* info) {
    memset(info, 0, kDrRecInfoSize);
    if (!drInfo.valid)
        return kNotFound;
    if (section >= 1 && section <= drInfo.sectionCount) {
        drInfo.GetRecInfo(info, section);
        return kSuccess;
    }
    drInfo.GetRecInfo(info, 0);
    return kBadParameter;
}

ResultCode MxDirectVolume::DirectRecRecoverBody(void* ctx, uint32_t length) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if (!drInfo.valid)
        return kNotFound;
    result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    if (drInfo.unfinished == 0)
        return kSuccess;
    DrSection& last = drInfo.sections[drInfo.sectionCount - 1];
    // Write-once media hold no more than what reached them.
    const uint64_t most = SequentialRecording() ? uint64_t{last.length} : uint64_t{last.length} + drInfo.freeSectors;
    const uint32_t recovered = length < most ? length : static_cast<uint32_t>(most);
    drInfo.freeSectors = Saturate(uint64_t{drInfo.freeSectors} + last.length - recovered);
    last.length = recovered;
    drInfo.unfinished = 0;
    result = directAccess.Begin(ctx);
    if (result == kSuccess) {
        if (SequentialRecording()) {
            // Behind everything written: the structure that is found first.
            const int64_t highest = directAccess.HighestWritten();
            const uint64_t from = highest >= 0 ? static_cast<uint64_t>(highest) : 0;
            const uint64_t area = RoundUpTo(from, drInfo.areaSize);
            result = highest < 0 ? ResultCode{kInternalError}
                                 : WriteZeros(ctx, static_cast<uint32_t>(from), static_cast<uint32_t>(area - from));
            if (result == kSuccess)
                result = WriteStructure(ctx, static_cast<uint32_t>(area));
        } else {
            result = WriteStructure(ctx, AreaStart());
        }
        if (result == kSuccess)
            result = directAccess.Flush(ctx, true);
        const ResultCode ended = directAccess.End(ctx);
        if (result == kSuccess)
            result = ended;
    }
    if (result == kSuccess)
        result = VdrImportFile(ctx);
    if (result != kSuccess)
        (void)UnmountDev(ctx);
    return result;
}

ResultCode MxDirectVolume::DirectRecDeleteBody(void* ctx) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if (!drInfo.valid)
        return kNotFound;
    result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    for (uint32_t i = 0; i < drInfo.sectionCount; ++i) {
        if (sectionInUse[i]) {
            ReportBadRequest("Recorded file cannot be deleted since it is in use");
            return kNotAllowed;
        }
    }
    const DriveMediumType medium = GetMediumType();
    if (IsSequentialMedium(medium) || !IsOverwritableMedium(medium))
        return kMediumProtected;
    // The last file leaves the structure; its room is free again. A disc
    // without files keeps no structure: its area is cleared.
    const DrSection removed = drInfo.sections[drInfo.sectionCount - 1];
    DrInfo changed = drInfo;
    --changed.sectionCount;
    // The free count runs from the end of the file that is now the last.
    const uint64_t lastEnd = changed.sectionCount > 0 ? uint64_t{changed.sections[changed.sectionCount - 1].start} +
                                                            changed.sections[changed.sectionCount - 1].length
                                                      : removed.start;
    // A finished file's free count runs from the next start, an unfinished
    // one's from its own end.
    const uint64_t from = drInfo.unfinished != 0 ? uint64_t{removed.start} + removed.length : uint64_t{drInfo.start};
    changed.freeSectors = Saturate(uint64_t{changed.freeSectors} + (from - lastEnd));
    changed.unfinished = 0;
    changed.start = removed.start;
    changed.length = 0;
    changed.nextSection = changed.sectionCount + 1;
    changed.version = changed.sectionCount > 1 ? 2 : 1;
    result = directAccess.Begin(ctx);
    if (result != kSuccess)
        return result;
    if (changed.sectionCount == 0) {
        result = WriteZeros(ctx, AreaStart(), drInfo.areaSize);
    } else {
        const DrInfo before = drInfo;
        drInfo = changed;
        result = WriteStructure(ctx, AreaStart());
        if (result != kSuccess)
            drInfo = before;
    }
    if (result == kSuccess)
        result = directAccess.Flush(ctx, true);
    const ResultCode ended = directAccess.End(ctx);
    if (result == kSuccess)
        result = ended;
    if (result != kSuccess)
        return result;
    if (changed.sectionCount == 0) {
        VdrUnmount(false);
        return kSuccess;
    }
    return VdrImportFile(ctx);
}

// ---- adopting the file into the tree -------------------------------------------------------------

ResultCode MxDirectVolume::DrAddFileBody(void* ctx, const char16_t* name, const char16_t* destination,
                                         uint32_t action, uint32_t flags, const mxObjectInfo* given) {
    if (fsMask == 0)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if (!drInfo.valid)
        return kNotFound;
    if (drInfo.unfinished != 0) {
        ReportBadRequest("Recorded file is dirty and has to be recovered first");
        return kNotAllowed;
    }
    // The files are adopted in the order they were recorded, each once.
    uint32_t index = 0;
    while (index < drInfo.sectionCount && sectionInUse[index])
        ++index;
    if (index >= drInfo.sectionCount) {
        ReportBadRequest("Recorded file has already been adopted");
        return kNotAllowed;
    }
    const DrSection& section = drInfo.sections[index];
    const uint64_t recorded = uint64_t{section.length} * drInfo.sectorSize;
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    if (given != nullptr) {
        info = *given;
        if (info.Size > recorded || (info.Attributes & MXOBJ_DIRECTORY) != 0)
            return kBadParameter;
    } else {
        info.CreationTime = info.LastAccessTime = info.LastWriteTime = creationTime;
        info.Size = recorded;
    }
    info.Attributes |= 0x80000000u;
    info.StartSector = section.start;
    VolDirEntry* directory = nullptr;
    result = ResolveDestination(ctx, destination, &directory);
    if (result != kSuccess)
        return result;
    FsVolumeZone* zone = incZone;
    if (zone == nullptr) {
        result = GetDataZone(&zone);
        if (result != kSuccess || zone == nullptr)
            return result != kSuccess ? result : ResultCode{kInternalError};
    }
    DataContainer* container = nullptr;
    result = VolFsMakeNewFileContainer(nullptr, &info, &container, false);
    if (result != kSuccess)
        return result;
    const uint64_t zoneStart = uint64_t{zone->Start()} * zone->SectorSize();
    const uint64_t at = uint64_t{section.start} * zone->SectorSize();
    if (at < zoneStart) {
        delete container;
        ReportInternalError("Inconsistency detected in MxDirectVolume::DrAddFile(2)");
        return kInternalError;
    }
    // In the open track the file takes exactly the place its placeholder
    // held: a shorter one would leave written sectors to the layout.
    if (incZone != nullptr) {
        const uint64_t block = incZone->BlockSize() != 0 ? incZone->BlockSize() : incZone->SectorSize();
        const uint64_t held = placeholders[index] != nullptr ? placeholders[index]->Size()
                                                             : uint64_t{section.length} * incZone->SectorSize();
        if (RoundUpTo(container->GetRecLength(), block) != held) {
            delete container;
            return kBadParameter;
        }
    }
    // Fixed where it was recorded, and never written again.
    container->SetOffset(at - zoneStart);
    container->SetFlags(ZD_FIXED | ZD_RECORDED);
    (void)container->SetDataPriority(drInfo.dataPriority);
    auto names = MakeOwned<VolFsObjectName>();
    if (!names) {
        delete container;
        return QN_OUT_OF_MEMORY();
    }
    result = VolFsInitObjectName(ctx, name, names.get());
    if (result != kSuccess) {
        delete container;
        return result;
    }
    // The container takes the place its placeholder held.
    RemovePlaceholder(index);
    result = VolFsAddFile(ctx, nullptr, container, info.Attributes, directory, fsMask, action, flags, names.get());
    if (result != kSuccess) {
        // VolFsAddFile disposed of the container.
        (void)PlaceSections();
        return result;
    }
    // The file lies in the open track, among the others recorded there.
    if (incZone != nullptr && container->Zone() != incZone) {
        container->Detach();
        result = incZone->AddData(container);
        if (result != kSuccess)
            return result;
    }
    sectionInUse[index] = true;
    return kSuccess;
}

bool MxDirectVolume::IsAnyFileInUse() const {
    for (uint32_t i = 0; i < drInfo.sectionCount && i < kDrMaxSections; ++i) {
        if (sectionInUse[i])
            return true;
    }
    return false;
}

ResultCode MxDirectVolume::Record(void* ctx, SessionBlock* block, bool check, FsSpaceInfo* info) {
    if (check && drInfo.valid && !IsAnyFileInUse()) {
        ReportBadRequest("Recorded file has not been assigned");
        return kNotAllowed;
    }
    const ResultCode moved = VdrMoveFilesToIncZone();
    if (moved != kSuccess)
        return moved;
    return CheckSpace(ctx, block, check, info);
}

// ---- where a data volume puts a new file ----------------------------------------------------------

ResultCode DataVolume::VdrGetInfo(void* ctx, uint32_t title, const void* request, void* out) {
    DrInfo& info = *static_cast<DrInfo*>(out);
    info.Clear();
    if (GetFirstZone() == nullptr || dataZone == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    if (title != 0) {
        ReportBadRequest("Illegal title number for direct data recording");
        return kNotAllowed;
    }
    const DriveConfig* config = GetMediumDiscInfo();
    const DriveMediumType medium = config != nullptr ? config->mediumType : DriveMediumType{MEDIUM_NONE};
    switch (medium) {
    case 1: case 2:
        if ((config->features & 0x20000u) == 0)
            return kDriveError;
        break;
    case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 41: case 43: case 51: case 54:
        break;
    default:
        return kMediumOrImageUnusable;
    }
    if (RecordWord(request, 4) != kDrFileTypeData) {
        ReportBadRequest("File type not supported for direct data recording");
        return kNotAllowed;
    }
    if (fsMask == 0)
        return kNotAllowed;
    const uint32_t unit = Medium()->Alignment() != 0 ? Medium()->Alignment() : 1;
    const uint32_t sectorSize = dataZone->SectorSize();
    const bool random = Medium()->GetFormatDisc() != 0;

    // Three separators mark the information area, the end of the ordinary data
    // and the place of the closing objects for one layout.
    FsVolumeZoneSeparator area(false);
    FsVolumeZoneSeparator dataEnd(false);
    FsVolumeZoneSeparator closing(false);
    const uint64_t areaOffset = (fsMask & FS_UDF) != 0 ? uint64_t{256 - unit} * sectorSize : 0;
    (void)area.SetDataPriority((fsMask & FS_UDF) != 0 ? 49 : 0);
    area.SetBounds(areaOffset, areaOffset);
    area.SetOffset(areaOffset);
    (void)dataEnd.SetDataPriority(0x80000001u);
    (void)closing.SetDataPriority(0xFFFFFFFCu);
    const auto removeSeparators = [&]() {
        for (FsVolumeZoneSeparator* separator : {&area, &dataEnd, &closing}) {
            if (separator->Zone() != nullptr)
                separator->Detach();
        }
        SetDataPriorities();
    };
    result = dataZone->AddData(&area);
    if (result == kSuccess)
        result = dataZone->AddData(&dataEnd);
    if (result == kSuccess)
        result = dataZone->AddData(&closing);
    if (result != kSuccess) {
        removeSeparators();
        return result;
    }
    uint64_t capacity = Medium()->GetWritableCapacity(ctx);
    if (capacity == 0xFFFFFFFFu)
        capacity = 0;
    const uint64_t less = (medium == 1 || medium == 2) ? 2 : (medium == 11 || (medium == 12 && !random)) ? 608 : 0;
    capacity = capacity > less ? capacity - less : 0;
    uint64_t closingBytes = 0;
    for (FsVolumeZoneData* data = dataZone->NextData(&closing); data != nullptr; data = dataZone->NextData(data))
        closingBytes += data->GetDataLength();
    const uint32_t divisor = dataZone->BlockSize() < dataZone->UserDataSize() ? dataZone->BlockSize()
                                                                              : dataZone->UserDataSize();
    uint64_t closingSectors = divisor != 0 ? closingBytes / divisor : 0;
    if (unit > 1)
        closingSectors = RoundUpTo(closingSectors, unit);
    const uint64_t closingAt = capacity >= closingSectors ? (capacity - closingSectors) * sectorSize : 0;
    closing.SetBounds(closingAt, closingAt);
    closing.SetOffset(closingAt);
    closing.SetFlags(ZD_FIXED);

    result = PrepareRecording(ctx, false, nullptr);
    FsVolumeZoneData* behindArea = result == kSuccess ? dataZone->NextData(&area) : nullptr;
    FsVolumeZoneData* behindEnd = result == kSuccess ? dataZone->NextData(&dataEnd) : nullptr;
    uint64_t d = dataEnd.GetSectorAddress();
    uint64_t end = behindEnd != nullptr ? behindEnd->GetSectorAddress() : 0;
    const uint64_t areaSector = area.GetSectorAddress();
    if (result == kSuccess &&
        (behindArea == nullptr || uint64_t{behindArea->GetSectorAddress()} < areaSector + unit || behindEnd == nullptr)) {
        ReportText(LEVEL_ERROR, "Illegal volume structure for direct data recording");
        result = kBadStructure;
    }
    removeSeparators();
    if (result != kSuccess)
        return result;

    uint64_t link = 0;
    uint64_t gap = 0;
    if (medium == 1 || medium == 2) {
        link = 2;
        gap = 150;
    } else if (medium == 11 || medium == 18 || (medium == 12 && !random)) {
        link = 16;
    } else if (medium == 14 || medium == 17) {
        gap = 16;
    }
    const uint64_t userData = dataZone->UserDataSize() != 0 ? dataZone->UserDataSize() : sectorSize;
    const auto reserve = [&](uint64_t bytes) {
        uint64_t sectors = (bytes + userData - 1) / userData;
        if (sectors > 0xFFFFFFFFu)
            sectors = 0xFFFFFFFFu;
        if (unit > 1) {
            sectors = RoundUpTo(sectors, unit);
            if (sectors > 0xFFFFFFFFu)
                sectors = 0xFFFFFFFFu;
        }
        return sectors;
    };
    uint64_t r1 = reserve(RecordQuad(request, 8));
    uint64_t r2 = reserve(RecordQuad(request, 16));
    const bool sequential = IsSequentialMedium(medium) && !(medium == 12 && random);
    if (sequential) {
        r1 = r1 + link + gap + unit > 0xFFFFFFFFu ? 0xFFFFFFFFu : r1 + link + gap + unit;
        r2 = r2 + link + unit > 0xFFFFFFFFu ? 0xFFFFFFFFu : r2 + link + unit;
    }
    if (unit > 1) {
        d = RoundUpTo(d, unit);
        end = end / unit * unit;
    }
    if (medium == 1 || medium == 2) {
        // A CD's first track takes at least 300 sectors: the file starts no
        // earlier than that behind the links and gaps.
        const uint64_t m = uint64_t{dataZone->Start()} + link + gap + unit + 300;
        if (m >= r1 && d < m - r1)
            d = m - r1;
    }
    if (r1 >= 0xFFFFFFFFu || d + r1 > 0xFFFFFFFFu || end < r2 || d + r1 >= end - r2)
        return kDoesNotFit;
    const uint64_t fileStart = d + r1;
    const uint64_t limit = end - r2;

    info.valid = true;
    info.mediumType = medium;
    info.areaSize = unit;
    info.sectorSize = config->blockSize;
    info.freeSectors = static_cast<uint32_t>(limit - fileStart);
    info.reserveAhead = static_cast<uint32_t>(r1);
    info.reserveBehind = static_cast<uint32_t>(r2);
    info.nextSection = 1;
    info.title = 0;
    info.fileType = RecordWord(request, 4);
    info.start = static_cast<uint32_t>(fileStart);
    info.length = 0;
    info.unfinished = 0;
    info.dataPriority = kDrDataPriority;
    return kSuccess;
}

// ---- the data volumes' slots ------------------------------------------------------------------------

namespace {

// A data volume's files have no titles, also behind the first one.
[[nodiscard]] ResultCode CheckDataTitle(uint32_t title, void* info) {
    if (title == 0)
        return kSuccess;
    memset(info, 0, kDrRecInfoSize);
    ReportBadRequest("Illegal title number for direct data recording");
    return kNotAllowed;
}

}  // namespace

ResultCode DataVolume::DirectRecCheck(void* ctx, uint32_t title, const void* request, void* info) {
    const ResultCode result = CheckDataTitle(title, info);
    return result != kSuccess ? result : VdrCheck(ctx, title, request, static_cast<uint8_t*>(info));
}

ResultCode DataVolume::DirectRecBegin(void* ctx, uint32_t title, const void* request, void* info) {
    const ResultCode result = CheckDataTitle(title, info);
    return result != kSuccess ? result : DirectRecBeginBody(ctx, title, request, static_cast<uint8_t*>(info));
}

ResultCode DataVolume::DirectRecWrite(void* ctx, const void* data, uint32_t count, void* info) {
    return DirectRecWriteBody(ctx, data, count, static_cast<uint8_t*>(info));
}

ResultCode DataVolume::DirectRecEnd(void* ctx) {
    return DirectRecEndBody(ctx);
}

ResultCode DataVolume::DirectRecRetrieveFile(void* ctx, uint32_t section, void* info) {
    return GetDirectRecInfoBody(ctx, section, static_cast<uint8_t*>(info));
}

ResultCode DataVolume::DirectRecRecoverFile(void* ctx, uint32_t length) {
    return DirectRecRecoverBody(ctx, length);
}

ResultCode DataVolume::DirectRecDeleteFile(void* ctx) {
    return DirectRecDeleteBody(ctx);
}

ResultCode DataVolume::DrAddFile(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                 uint32_t flags, const mxObjectInfo* info) {
    return DrAddFileBody(ctx, name, destination, action, flags, info);
}
