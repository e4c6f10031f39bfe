// The engine volume: its zone list, identifier texts, recording options, the
// layer boundary and the session layout with its space-and-time record.
#include "engine/volume.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/cs.h"
#include "base/owned.h"
#include "base/report.h"
#include "engine/media.h"
#include "engine/zone.h"

namespace {

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// A failed slot's status; a failure without a status word is still a failure.
[[nodiscard]] ResultCode MapFailure(DevStatus status) {
    const ResultCode result = FsMapError(status);
    // When the mapping yields kSuccess, returning it would let the caller carry on after a failed
    // device call, so 8 is answered instead.
    return result != kSuccess ? result : 8;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    // A unit of 0 or 1 returns the value as it is, which also keeps the division away from zero.
    // Otherwise 33 with a unit of 16 gives 48 / 16 * 16 = 48.
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

// Media on which the free space and the recording time count what the zones
// hold rather than the session.
bool CountsZoneContents(DriveMediumType medium) {
    switch (medium) {
    case 13: case 15: case 20: case 31: case 33: case 35: case 37: case 43: case 54:
        return true;
    default:
        return false;
    }
}

// Media whose lead-in and lead-out take recording time.
bool HasLeadInOut(DriveMediumType medium, bool formatDisc) {
    switch (medium) {
    case 1: case 2: case 11: case 14: case 17: case 18: case 41: case 51:
        return true;
    // Medium 12 has no lead-in and lead-out to count when the disc is formatted.
    case 12:
        return !formatDisc;
    default:
        return false;
    }
}

bool IsTwoLayerMedium(DriveMediumType medium) {
    return medium == 17 || medium == 18;
}

// The target needs room for kIdentifierLength + 1 characters: a longer source is cut at 16 and the
// terminator follows. Going through unsigned char keeps bytes above 127 from being sign-extended.
void CopyText(char16_t* target, const char* source) {
    size_t i = 0;
    for (; i < kIdentifierLength && source[i] != 0; ++i)
        target[i] = static_cast<unsigned char>(source[i]);
    target[i] = 0;
}

// The last object of priority at most the default, recorded ones included,
// searched backwards from the first cached separator of higher priority.
FsVolumeZoneData* LastDefaultObject(const FsVolumeZone* zone) {
    FsVolumeZoneData* at = zone->LastData();
    for (uint32_t slot = 0; slot < kSeparatorCacheSize; ++slot) {
        FsVolumeZoneData* separator = zone->CachedSeparator(slot);
        // A cached separator is used as a starting point if it belongs to this zone and lies above
        // the default priority; otherwise the search starts at the zone's last object.
        if (separator != nullptr && separator->Zone() == zone && separator->Priority() > kDefaultDataPriority) {
            at = zone->PrevData(separator);
            break;
        }
    }
    // Objects of higher priority may still precede the starting point, so the walk goes on. The
    // result is null when no object of default or lower priority is found.
    while (at != nullptr && at->Priority() > kDefaultDataPriority)
        at = zone->PrevData(at);
    return at;
}

uint64_t ObjectEnd(const FsVolumeZoneData* data) {
    return data->Offset() + data->GetRecLength();
}

// Free sectors of a zone for data of the default priority.
uint64_t ZoneFreeSectors(const FsVolumeZone* zone, DriveMediumType medium, bool formatDisc) {
    if ((zone->Flags() & ZONE_PROTECTED) != 0 || zone->IsMetaZone())
        return 0;
    const uint64_t block = zone->BlockSize();
    const uint64_t sector = zone->SectorSize();
    if (block == 0 || sector == 0)
        return 0;
    FsVolumeZoneData* last = LastDefaultObject(zone);
    // The usable space ends at the zone's end in bytes, or at the object that follows the last
    // default one, since that object's place is taken.
    uint64_t end = uint64_t{zone->Length()} * sector;
    if (last != nullptr && zone->NextData(last) != nullptr)
        end = zone->NextData(last)->Offset();

    uint64_t blocks = 0;
    // On these media just the gap after the last default object can take data, and a recorded zone
    // offers none. The gap counts in whole blocks: 100000 bytes with 32768-byte blocks and
    // 2048-byte sectors give 3 blocks, or 48 sectors.
    if (!CountsZoneContents(medium) && !formatDisc) {
        if ((zone->Flags() & ZONE_RECORDED) != 0)
            return 0;
        const uint64_t from = last != nullptr ? ObjectEnd(last) : 0;
        blocks = end > from ? (end - from) / block : 0;
    } else {
        // Holes between the default-priority objects count too, down to the
        // first object below that priority.
        uint64_t limit = end;
        // Walks backwards, adding the hole behind each object. In blocks: with the end at 10, a
        // default object at 6 to 8 and a lower-priority one ending at 4, the holes are 2 + 2 = 4
        // and the walk stops. Were the second object of default priority and began at 3, the 3
        // blocks before it would count too, giving 7.
        const FsVolumeZoneData* at = last;
        bool reachedStart = true;
        while (at != nullptr) {
            const uint64_t objectEnd = ObjectEnd(at);
            // Guards the unsigned subtraction when an object reaches up to or past the next one.
            if (limit > objectEnd)
                blocks += (limit - objectEnd) / block;
            if (at->Priority() < kDefaultDataPriority) {
                reachedStart = false;
                break;
            }
            limit = at->Offset();
            at = zone->PrevData(at);
        }
        // Still true when there was no object at all, so an empty zone counts from its start to
        // the limit.
        if (reachedStart)
            blocks += limit / block;
    }
    return blocks * block / sector;
}

// Sectors a recording writes in a zone, on the media that count contents.
uint64_t ZoneSectorsToWrite(const FsVolumeZone* zone, DriveMediumType medium) {
    if ((zone->Flags() & ZONE_PROTECTED) != 0 || zone->IsMetaZone())
        return 0;
    // A recorded zone adds nothing, except on media that count contents, where objects not yet
    // recorded may still be waiting in it.
    if ((zone->Flags() & ZONE_RECORDED) != 0 && !CountsZoneContents(medium))
        return 0;
    const uint64_t block = zone->BlockSize();
    const uint64_t sector = zone->SectorSize();
    if (block == 0 || sector == 0)
        return 0;
    uint64_t bytes = 0;
    for (const FsVolumeZoneData* data = zone->FirstData(); data != nullptr; data = zone->NextData(data)) {
        // Objects are rounded up one by one, because a partly filled block is written whole: 2049
        // bytes in 2048-byte blocks and sectors cost 2 sectors.
        if ((data->Flags() & ZD_RECORDED) == 0)
            bytes += RoundUp(data->GetRecLength(), block);
    }
    return bytes / sector;
}

// Saturates instead of wrapping, so a total past 32 bits shows as the largest value and not as a
// small one.
uint32_t Clamp32(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// A wider set than CountsZoneContents: 30, 32, 34 and 36 are random writable here but do not count
// zone contents there.
bool IsRandomWritableMedium(DriveMediumType medium) {
    switch (medium) {
    case 13: case 15: case 20: case 43: case 54:
        return true;
    default:
        return medium >= 30 && medium <= 37;
    }
}

bool RecordsInPlace(const FsVolumeMedia* medium) {
    return medium != nullptr && IsRandomWritableMedium(medium->CurrentMediumType()) &&
           medium->IsIncrementalSession() != 0;
}

// ---- construction ------------------------------------------------------------------

FsVolume::FsVolume() {
    (void)SetRecOptions(nullptr);
    // Has to be set before MakeIdentifiers, which derives both texts from it.
    creationTime = CsGetSystemTimeAsFileTime();
    MakeIdentifiers(creationTime);
}

// Zones flagged ZONE_OWNED are deleted with the volume; the others are just detached and stay with
// their owner. The loop ends when the list is empty, so deleting a zone must also take it off the
// list.
FsVolume::~FsVolume() {
    while (FsVolumeZone* zone = GetLastZone()) {
        if ((zone->Flags() & ZONE_OWNED) != 0)
            delete zone;
        else
            DetachZone(zone);
    }
}

void FsVolume::MakeIdentifiers(uint64_t time) {
    identifierTime = time;
    const uint32_t tick = static_cast<uint32_t>(CsGetTickCount64());
    // Only the low word of the address takes part, on both targets.
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    CsSystemTime st = {};
    // A time that can't be converted to a calendar date still yields texts: the tick count and the
    // address, eight hex digits each, serve as both the unique and the date text.
    if (!CsFileTimeToSystemTime(time, &st)) {
        HexToWide(tick, uniqueText);
        HexToWide(address, uniqueText + 8);
        uniqueText[kIdentifierLength] = 0;
        memcpy(dateText, uniqueText, sizeof dateText);
        return;
    }
    // Packs date and time in the FAT layout, with years from 1980 and seconds halved. 2024-03-05
    // gives 44 * 512 + 3 * 32 + 5 = 0x5865 and 14:07:30 gives 0x70EF, so the first half of the
    // unique text is 586570EF. The 16-bit casts keep each part within its half of the word.
    const uint32_t date = static_cast<uint16_t>((st.year - 1980u) * 512u + st.month * 32u + st.day);
    const uint32_t clock = static_cast<uint16_t>(st.hour * 2048u + st.minute * 32u + st.second / 2u);
    const uint32_t dateTime = date << 16 | clock;
    HexToWide(dateTime, uniqueText);
    // The first half is the same for volumes made within the same two seconds; mixing in the tick
    // count and the object's address lets the second half differ.
    HexToWide(tick | ~(address ^ dateTime), uniqueText + 8);
    uniqueText[kIdentifierLength] = 0;

    char text[32];
    // A four-digit year makes exactly 16 characters, as in "2024/03/05 14:07", which fills
    // dateText up to its terminator.
    snprintf(text, sizeof text, "%.4u/%2.2u/%2.2u %2.2u:%2.2u", unsigned{st.year}, unsigned{st.month},
             unsigned{st.day}, unsigned{st.hour}, unsigned{st.minute});
    CopyText(dateText, text);
}

void FsVolume::SetCreationTime(const void* timeRecord) {
    uint64_t time = 0;
    // The time sits at byte 4, which need not be aligned for a 64-bit read, hence the copy.
    if (timeRecord != nullptr)
        memcpy(&time, static_cast<const uint8_t*>(timeRecord) + 4, sizeof time);
    if (time != 0)
        creationTime = time;
    // Runs even when the creation time is kept. The tick count is read afresh, so the unique text
    // can change while the date text stays.
    MakeIdentifiers(creationTime);
}

ResultCode FsVolume::SetRecOptions(const FsRecOptions* options) {
    if (options == nullptr) {
        recOptions = {};
        recOptions.length = sizeof recOptions;
        recOptions.words[0] = recOptions.words[1] = recOptions.words[2] = 1;
        return kSuccess;
    }
    // Checked before anything is stored, so a refused record leaves the current options untouched.
    if (options->mode > 2)
        return kBadParameter;
    // Length and the reserved bytes are not taken from the caller; length keeps the value set with
    // the defaults in the constructor.
    recOptions.mode = options->mode;
    recOptions.bytes[0] = options->bytes[0];
    recOptions.bytes[1] = options->bytes[1];
    for (int i = 0; i < 3; ++i)
        recOptions.words[i] = options->words[i];
    return kSuccess;
}

// ---- zones ------------------------------------------------------------------------------

FsVolumeZone* FsVolume::GetFirstZone() const {
    return ListFirst<FsVolumeZone>(zones);
}

FsVolumeZone* FsVolume::GetLastZone() const {
    return ListLast<FsVolumeZone>(zones);
}

FsVolumeZone* FsVolume::NextZone(const FsVolumeZone* zone) const {
    return ListNext(zones, zone);
}

// Places the zone behind the given one. If that is null or belongs to another volume, the zone
// goes to the end of the list, or right behind the list head when the list is empty.
ResultCode FsVolume::AttachZone(FsVolumeZone* zone, FsVolumeZone* after) {
    if (zone == nullptr || zone == after)
        return kInternalError;
    // Also covers a zone already in this volume, which is how a zone is moved. It must come before
    // the last zone is looked up, or the zone could be chosen as its own target.
    if (zone->Volume() != nullptr)
        zone->Volume()->DetachZone(zone);
    FsVolumeZone* last = GetLastZone();
    ListNode* target = after != nullptr && after->Volume() == this ? &after->node
                       : last != nullptr                             ? &last->node
                                                                     : &zones.node;
    ListNode::MoveAfter(&zone->node, target);
    zone->SetVolume(this);
    return kSuccess;
}

// Unlinks without deleting, whatever the ownership flag says; from here on the caller answers for
// the zone.
void FsVolume::DetachZone(FsVolumeZone* zone) {
    if (zone == nullptr)
        return;
    zone->SetVolume(nullptr);
    zone->node.Unlink();
}

FsVolumeZone* FsVolume::FindZoneByAddress(uint32_t sector) const {
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone)) {
        // Zones not yet placed have no valid start and are passed over. The sum is taken in 64
        // bits so that a zone reaching the top of the address range doesn't wrap: 0xFFFFFFF0 +
        // 0x20 stays above any sector address.
        if ((zone->Flags() & ZONE_PLACED) != 0 && sector >= zone->Start() &&
            uint64_t{sector} < uint64_t{zone->Start()} + zone->Length())
            return zone;
    }
    return nullptr;
}

// The output is null on failure once the pointer itself has been accepted. On success the caller
// holds the zone until it is attached to a volume.
ResultCode FsVolume::GetCompatibleZone(const DevTrackEntry* entry, FsVolumeZone** zone) {
    if (zone == nullptr)
        return kInternalError;
    *zone = nullptr;
    if (entry == nullptr)
        return kInternalError;
    auto made = MakeOwned<FsVolumeZone>(255, 2048, 2048, 2048, true);
    if (!made)
        return QN_OUT_OF_MEMORY();
    const ResultCode result = made->AdoptZoneMode(entry->blockMode);
    if (result != kSuccess)
        return result;
    made->SetTrackNumber(entry->track);
    made->SetStart(entry->start);
    made->SetLength(entry->length);
    // Protected and recorded together are what Layout skips at the head of the list, so such a
    // zone takes no track of the new session. Placed lets FindZoneByAddress find it, and owned
    // makes the volume delete it once attached.
    made->SetFlags(ZONE_OWNED | ZONE_PLACED | ZONE_PROTECTED | ZONE_RECORDED);
    *zone = made.Release();
    return kSuccess;
}

// ---- medium-dependent values ------------------------------------------------------------

uint32_t FsVolume::GetMediaAlignment() const {
    // At least 1, so callers can divide by it.
    return medium != nullptr && medium->Alignment() > 0 ? medium->Alignment() : 1;
}

ResultCode FsVolume::SetLayerEndAddress(void* /*ctx*/, uint32_t address) {
    // The medium is set just while a layout or recording runs, so a request at other times is
    // refused.
    if (medium == nullptr || !medium->IsMounted() || medium->IsLockedForRecording() == 0)
        return kNotAllowed;
    // All ones asks for no boundary; rounding it first would wrap to a small address.
    if (address == 0xFFFFFFFFu) {
        layer[LAYER_REQUESTED_END] = address;
        return kSuccess;
    }
    const uint64_t unit = GetMediaAlignment();
    // Rounds up to the alignment, then lifts the result to the computed end, which Layout requires
    // as a minimum. With a unit of 16, address 1000 becomes 1008; a computed end of 1200 raises it
    // to 1200, and a highest end of 1100 would then refuse it.
    uint64_t end = (uint64_t{address} + unit - 1) / unit * unit;
    if (end < layer[LAYER_COMPUTED_END])
        end = layer[LAYER_COMPUTED_END];
    if (end > layer[LAYER_HIGHEST_END]) {
        ReportInternalError("Illegal address in FsVolume::SetLayerEndAddress()");
        return kNotAllowed;
    }
    layer[LAYER_REQUESTED_END] = static_cast<uint32_t>(end);
    return kSuccess;
}

// ---- the session layout --------------------------------------------------------------------

ResultCode FsVolume::Update(void* ctx, FsVolumeMedia* media, SessionBlock* session, bool forRecording,
                            FsSpaceInfo* info) {
    // Cleared before the first return, so a failed call leaves no stale figures. The want words
    // are the caller's input and stay.
    if (info != nullptr) {
        info->capacity = 0;
        info->endAddress = 0;
        info->sectorsToWrite = 0;
        info->freeSectors = 0;
        info->recordingTime = 0;
    }
    if (media == nullptr)
        return kNotMounted;
    if (session == nullptr)
        return kInternalError;
    // Layout, FillSpaceInfo and the calls zones make back into the volume rely on this field.
    // Every path from here on passes the reset at the end.
    medium = media;
    ResultCode result = kSuccess;
    bool lockedHere = false;
    if (!medium->IsMounted()) {
        result = kNotAllowed;
    } else {
        result = medium->Check(ctx);
    }
    if (result == kSuccess && forRecording) {
        DevStatus status = 0;
        if (medium->LockForRecording(ctx, &status))
            lockedHere = true;
        else
            result = FsMapError(status);   // a failure that maps to 0 goes on unlocked
    }
    if (result == kSuccess)
        result = Layout(ctx, session, info);
    if (result == kSuccess && info != nullptr)
        result = FillSpaceInfo(ctx, session, info);

    // A lock taken here is given back on failure, including a failure to fill the space record; on
    // success it stays for the recording.
    if (result != kSuccess && lockedHere)
        medium->UnlockFromRecording(ctx, nullptr);
    medium = nullptr;
    updatePass = 0;
    return result;
}

ResultCode FsVolume::Layout(void* ctx, SessionBlock* session, FsSpaceInfo* /*info*/) {
    const DriveMediumType type = medium->CurrentMediumType();
    DevStatus status = 0;
    const uint32_t capacity = medium->GetWritableCapacity(ctx);
    // Defaults for a single layer: both limits are the capacity, so there is no boundary to
    // choose.
    layer[LAYER_COUNT] = 1;
    layer[LAYER_SECOND_WORD] = 0;
    layer[LAYER_LOWEST_END] = capacity;
    layer[LAYER_HIGHEST_END] = capacity;
    if (IsTwoLayerMedium(type)) {
        uint32_t words[4] = {};
        if (medium->GetDmdi(ctx, DMDI_LAYER_BOUNDARY, words, sizeof words, 0, 0, &status)) {
            for (uint32_t i = 0; i < 4; ++i)
                layer[LAYER_COUNT + i] = words[i];
        } else {
            // A failure that maps to kSuccess keeps the single-layer defaults and the layout goes
            // on.
            const ResultCode mapped = FsMapError(status);
            if (mapped != kSuccess)
                return mapped;
        }
    }
    const bool closesDisc = session->closing == SESSION_CLOSE_DISC || session->closing == SESSION_CLOSE_DISC_VARIANT;
    layer[LAYER_COMPUTED_END] = layer[LAYER_HIGHEST_END];
    // The boundary can move just when the disc is closed. With limits 1000 and 2000, closing
    // leaves the request at "none" for now; not closing raises the lower limit to 2000 and fixes
    // the request there.
    if (!closesDisc)
        layer[LAYER_LOWEST_END] = layer[LAYER_HIGHEST_END];
    layer[LAYER_REQUESTED_END] =
        layer[LAYER_LOWEST_END] < layer[LAYER_HIGHEST_END] ? 0xFFFFFFFFu : layer[LAYER_HIGHEST_END];

    const bool addressing = medium->GetAddrOption() != 0;
    // Clamped to the array, since the count comes from the caller's block.
    const uint32_t trackCount = session->trackCount <= kSessionMaxTracks ? session->trackCount : kSessionMaxTracks;
    for (uint32_t i = 0; i < trackCount; ++i) {
        if (addressing)
            session->tracks[i].modeWord &= ~uint32_t{TRACK_BIT27};
        else
            session->tracks[i].modeWord |= TRACK_BIT27;
    }
    // Must precede the passes, which check and fill the zones from the session's tracks as this
    // call leaves them.
    if (!medium->WrSetSession(ctx, session, &status))
        return MapFailure(status);

    const uint64_t unit = GetMediaAlignment();
    updatePass = 0;
    bool anotherPass = true;
    // The first pass lays out every zone it reaches. Another follows as long as some zone still
    // carries ZONE_ANOTHER_PASS after its update.
    while (anotherPass) {
        anotherPass = false;
        ++updatePass;
        FsVolumeZone* zone = GetFirstZone();
        // Zones already on the medium lead the list and have no track in this session, so track 0
        // goes with the first zone after them.
        while (zone != nullptr && (zone->Flags() & (ZONE_PROTECTED | ZONE_RECORDED)) ==
                                      (ZONE_PROTECTED | ZONE_RECORDED))
            zone = NextZone(zone);
        bool layOutRest = updatePass == 1;
        for (uint32_t i = 0; zone != nullptr; zone = NextZone(zone), ++i) {
            if (i >= session->trackCount || i >= kSessionMaxTracks)
                return Internal("Illegal track number in FsVolume::Update()");
            if ((zone->Flags() & ZONE_PROTECTED) != 0)
                return Internal("Protected zone in FsVolume::Update()");
            SessionTrack& track = session->tracks[i];
            zone->SetTrackNumber(track.trackNumber);
            // A zone without a fixed place follows its track. A placed one must already agree with
            // the track, because it can't be moved.
            if ((zone->Flags() & ZONE_PLACED) == 0)
                zone->SetStart(track.start);
            else if (zone->Start() != track.start)
                return kDoesNotFit;

            // In later passes the layout resumes at the first flagged zone and then takes in all
            // zones behind it.
            if ((zone->Flags() & ZONE_ANOTHER_PASS) != 0)
                layOutRest = true;
            if (layOutRest) {
                const ResultCode result = zone->Update(ctx);
                if (result != kSuccess)
                    return result;
                if ((zone->Flags() & ZONE_ANOTHER_PASS) != 0)
                    anotherPass = true;
            }

            if (zone->Length() > track.length) {
                // Copied because track refers into the session, which the next call may rewrite;
                // the check below compares against these copies to make sure the index still means
                // the same track.
                const uint8_t number = track.trackNumber;
                const uint32_t start = track.start;
                track.length = zone->Length();
                if (!medium->WrSetSession(ctx, session, &status))
                    return MapFailure(status);
                if (i >= session->trackCount || session->tracks[i].trackNumber != number ||
                    session->tracks[i].start != start)
                    return Internal("Inconsistent zone information in FsVolume::Update()");
            }
            // The device may have enlarged the track, to whole blocks of 16 or 32 sectors.
            zone->SetLength(session->tracks[i].length);

            // Puts the boundary near the middle of the session, recomputed as zones grow. With
            // session length 10000, pregap 150 and start 0, 9851 / 2 gives 4925, and a unit of 16
            // rounds that to 4928. The result is then held within the lowest and highest end.
            if (layer[LAYER_COUNT] > 1 && closesDisc) {
                uint64_t end = 0;
                if (session->trackCount != 0) {
                    const SessionTrack& first = session->tracks[0];
                    const int64_t sum = int64_t{session->sessionLength} - first.preGap + 1 + first.start;
                    end = sum > 0 ? static_cast<uint64_t>(sum) / 2 : 0;
                    if (end < first.start)
                        end = first.start;
                }
                end = RoundUp(end, unit);
                if (end < layer[LAYER_LOWEST_END])
                    end = layer[LAYER_LOWEST_END];
                if (end >= layer[LAYER_HIGHEST_END]) {
                    end = layer[LAYER_HIGHEST_END];
                    // At the upper limit no other choice is left, so the request is fixed there
                    // too and the final check holds.
                    layer[LAYER_REQUESTED_END] = layer[LAYER_HIGHEST_END];
                }
                layer[LAYER_COMPUTED_END] = static_cast<uint32_t>(end);
            }
        }
    }

    // "None" is all ones and passes. A real request fails if the computed end has moved beyond it.
    if (layer[LAYER_REQUESTED_END] < layer[LAYER_COMPUTED_END]) {
        ReportInternalError("Illegal layer end address in FsVolume::Update()");
        return kNotAllowed;
    }
    return kSuccess;
}

ResultCode FsVolume::FillSpaceInfo(void* ctx, const SessionBlock* session, FsSpaceInfo* info) {
    const DriveMediumType type = medium->CurrentMediumType();
    const bool formatDisc = medium->GetFormatDisc() != 0;
    info->capacity = medium->GetWritableCapacity(ctx);

    if (info->wantEnd != 0) {
        const FsVolumeZone* last = GetLastZone();
        const uint64_t end = last != nullptr ? uint64_t{last->Start()} + last->Length() : 0;
        info->endAddress = Clamp32(end);
        const FsVolumeZone* zone = GetFirstZone();
        // Recorded zones at the head need no writing. With the end at 5000 and the first
        // unrecorded zone at 1200, 3800 sectors remain to be written.
        while (zone != nullptr && (zone->Flags() & ZONE_RECORDED) != 0)
            zone = NextZone(zone);
        if (zone != nullptr && end > zone->Start())
            info->sectorsToWrite = Clamp32(end - zone->Start());
    }

    if (info->wantFree != 0) {
        uint64_t free = 0;
        for (const FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone))
            free += ZoneFreeSectors(zone, type, formatDisc);
        // Blocks the session leaves unused are free as well; the comparison keeps the unsigned
        // difference from wrapping.
        if (session->freeBlocks > session->sessionLength)
            free += session->freeBlocks - session->sessionLength;
        info->freeSectors = Clamp32(free);
    }

    if (info->wantTime != 0) {
        uint64_t sectors = 0;
        // Here just the objects still to be recorded take time; elsewhere the whole session is
        // written, gaps included.
        if (CountsZoneContents(type) || formatDisc) {
            for (const FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone))
                sectors += ZoneSectorsToWrite(zone, type);
        } else {
            sectors = session->sessionLength;
        }
        if (HasLeadInOut(type, formatDisc) && session->closing != SESSION_LEAVE_OPEN)
            sectors += uint64_t{session->leadIn} + session->leadOut;
        const uint64_t sectorBytes = type == 1 || type == 2 ? 2352 : type >= 34 && type <= 37 ? 8192 : 2048;
        // Units of 1000 bytes, to be divided by the speed. 300000 sectors of 2048 bytes give
        // 614400; at speed 5540 the rounded-up result is 111 seconds.
        const uint64_t kilobytes = sectors * sectorBytes / 1000;
        DevStatus status = 0;
        const DevSpeedList* speeds = medium->GetSpeedList(ctx, &status);
        if (speeds == nullptr)
            return MapFailure(status);
        uint64_t speed = 0;
        // The index is checked against both the list's count and the array size. Without a usable
        // entry the speed stays 0 and the time is reported as 0 instead of dividing by it.
        if (speeds->current < speeds->count && speeds->current < kSpeedListEntries)
            speed = speeds->entries[speeds->current].speed;
        info->recordingTime = speed != 0 ? Clamp32((kilobytes + speed - 1) / speed) : 0;
    }
    return kSuccess;
}
