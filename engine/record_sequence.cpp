// The record sequence: a laid-out volume onto the medium that its layout
// locked. Session and medium are prepared (erase, book type, layer boundary,
// format), every zone is written object by object with progress and cancel,
// tracks are closed, the session finalised, the result reported and, when the
// recording options ask for it, the zones are verified.
#include <cstdio>
#include <cstring>
#include <new>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "engine/media.h"
#include "engine/source_read_ahead.h"
#include "engine/verify.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// Null stands for the built-in verifier: Record falls back to MakeVolumeVerifier then. The pointer
// is shared by all volumes, so a factory set by a test stays in force until it is set back to
// null.
FsVerifierFactory g_verifierFactory = nullptr;

FsZoneVerifier* MakeVolumeVerifier(FsVolume* volume) {
    return new FsVolumeVerify(volume);
}

// Turns a device status into a result that is certain to be a failure. FsMapError may yield
// kSuccess for a status it gets after a failed call; 8 is returned then, so that the caller does
// not carry on as if the call had worked.
[[nodiscard]] ResultCode MapFailure(DevStatus status) {
    const ResultCode result = FsMapError(status);
    return result != kSuccess ? result : 8;
}

// Media written in sessions of tracks that are opened incrementally.
bool IsSequentialGroup(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 41: case 51:
        return true;
    default:
        return false;
    }
}

// The CD-Text the device holds goes into the lead-in of the session, which
// only a session recorded disc-at-once has: otherwise the disc goes without it.
[[nodiscard]] ResultCode SendLeadInText(void* ctx, FsVolumeMedia* medium, const SessionBlock& session) {
    DevBase* device = medium->device;
    // No device or no packs means there is no text to send, which is a success and not a reason to
    // stop.
    if (device == nullptr || device->LeadInPackCount() == 0)
        return kSuccess;
    if (session.discAtOnce == 0) {
        ReportText(LEVEL_WARNING, "CD-Text is recorded only disc-at-once: the disc is recorded without it");
        return kSuccess;
    }
    const DevLeadInRecord record = {0, device->LeadInPackCount(), 0, device->LeadInPacks()};
    DevStatus status = 0;
    if (!device->WrSetSessionLiaRw(ctx, &record, &status))
        return MapFailure(status);
    return kSuccess;
}

bool IsTestWrite(const FsVolumeMedia* medium) {
    return medium->config != nullptr && medium->config->simulation != 0;
}

// Gives the origin of the progress positions: CreateBar and BarToZone both count from the start of
// this zone. Null when all zones are protected or there are none.
FsVolumeZone* FirstUnprotected(const FsVolume* volume) {
    FsVolumeZone* zone = volume->GetFirstZone();
    while (zone != nullptr && (zone->Flags() & ZONE_PROTECTED) != 0)
        zone = volume->NextZone(zone);
    return zone;
}

// The chain is walked to its end, because a protected zone may follow the last one that is
// written.
FsVolumeZone* LastUnprotected(const FsVolume* volume) {
    FsVolumeZone* last = nullptr;
    for (FsVolumeZone* zone = volume->GetFirstZone(); zone != nullptr; zone = volume->NextZone(zone)) {
        if ((zone->Flags() & ZONE_PROTECTED) == 0)
            last = zone;
    }
    return last;
}

// The remembered values of the session block.
struct SessionValues {
    uint8_t format = kSessionFormatAuto;
    uint8_t closeMode = SESSION_LEAVE_OPEN;
    uint8_t catalogue[16] = {};
};

}  // namespace

void FsVolume::SetVerifierFactoryForTesting(FsVerifierFactory factory) {
    g_verifierFactory = factory;
}

void FsVolume::PrintProgress(const char* text) const {
    if (progressMessages != 0)
        ReportText(LEVEL_INFO, text);
}

// ---- progress bar --------------------------------------------------------------------

void FsVolume::CreateBar(void** window, uint32_t kind) {
    // Builds the bar with a range from the start of the first unprotected zone to the end of the
    // last one. Each early return leaves progressBar null and progressStep 0, and the recording or
    // verifying then runs without a bar.
    progressStep = 0;
    const FsVolumeZone* first = FirstUnprotected(this);
    const FsVolumeZone* last = LastUnprotected(this);
    if (first == nullptr || last == nullptr)
        return;
    uint64_t length = last->Length();
    if (recordedAreaEnd == kAllSectorsRecorded && RecordsInPlace(medium) && last->SectorSize() != 0) {
        // Passed-over free space at the end would only make the bar jump.
        const FsVolumeZoneData* data = last->FindLastAtOrBelow(kDefaultDataPriority);
        // Without such data the end is 0, and so is the length counted for this zone.
        const uint64_t end = data != nullptr ? data->Offset() + data->GetRecLength() : 0;
        // Rounds up to whole sectors: with 2048 bytes a sector, data ending at byte 5000 takes
        // (5000 + 2047) / 2048 = 3 sectors.
        const uint64_t sectors = (end + last->SectorSize() - 1) / last->SectorSize();
        // The range is cut only when the empty tail is large enough to matter. With 900 sectors of
        // data the limit is 900 * 100 / 90 = 1000: a zone of 1000 keeps its length, one of 1001 is
        // counted as 900.
        if (length > sectors * 100 / 90)
            length = sectors;
    }
    // Computed signed, so that a last zone ending before the first one starts gives a negative
    // total, which is refused below, and not a huge range.
    const int64_t total = int64_t{last->Start()} + static_cast<int64_t>(length) - first->Start();
    if (total <= 0)
        return;
    const uint32_t range = total > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(total);

    progressBar = MsgBarCreateEx(*window, kind);
    if (progressBar == nullptr)
        return;
    char text[96];
    snprintf(text, sizeof text, "%s %lu sectors/frames", kind == BAR_VERIFYING ? "Verifying" : "Recording",
             static_cast<unsigned long>(range));
    MsgBarSetText1(progressBar, text);
    MsgBarSetRange(progressBar, range);
    // The step follows the configured top speed, and outside a drive it is a tenth of that,
    // rounded up: 25 gives (25 + 9) / 10 = 3. A missing configuration or a speed of 0 ends up as
    // step 1.
    uint64_t step = medium->config != nullptr ? medium->config->topSpeed : 0;
    if (medium->kind != MEDIA_KIND_DRIVE)
        step = (step + 9) / 10;
    progressStep = step > 1 ? static_cast<uint32_t>(step) : 1;
    // Cancelling is disabled only while a drive really records. Test writes, images and verifying
    // can be broken off.
    const bool realDriveWrite = kind == BAR_RECORDING && medium->kind == MEDIA_KIND_DRIVE && !IsTestWrite(medium);
    MsgBarEnableCancelling(progressBar, realDriveWrite ? 0 : 1);
    MsgBarPeekAndDispatch(progressBar);
    // The bar's window takes the place of the caller's, so that later calls get it as their
    // context. The caller's is kept in savedWindow for DestroyBar; without a bar window nothing is
    // swapped.
    if (void* barWindow = MsgBarGetHandle(progressBar)) {
        savedWindow = *window;
        *window = barWindow;
    }
}

void FsVolume::DestroyBar(void** window) {
    // May be called again or without a bar, since each member is tested and then cleared. Write
    // relies on this: it calls once after Record and once more at its end, which also removes the
    // bar that Verify made.
    if (progressBar != nullptr)
        MsgBarDestroy(progressBar);
    progressBar = nullptr;
    progressStep = 0;
    if (savedWindow != nullptr) {
        *window = savedWindow;
        savedWindow = nullptr;
    }
}

// Dispatches the bar's messages and sets it to the position: 7 when cancelled.
ResultCode FsVolume::BarToZone(const FsVolumeZone* first, const FsVolumeZone* zone, bool end) {
    // Added in 64 bits, because start plus length can exceed 32 bits before the origin is
    // subtracted. With the first zone at 1000, a zone at 1500 of length 200 gives 500 at its start
    // and 700 at its end.
    const uint64_t at = end ? uint64_t{zone->Start()} + zone->Length() : zone->Start();
    progressPosition = static_cast<uint32_t>(at - first->Start());
    // A new zone starts counting afresh: no remainder of bytes is carried over from the zone
    // before.
    if (!end)
        byteRemainder = 0;
    // The position is kept up even without a bar, but then there is nothing that could be
    // cancelled.
    if (progressBar == nullptr)
        return kSuccess;
    // Waiting messages are dispatched before the query, so that a press on the cancel button has
    // been handled when the bar is asked.
    MsgBarPeekAndDispatch(progressBar);
    if (MsgBarHasBeenCancelled(progressBar) != 0)
        return kCancelled;
    MsgBarSetPos(progressBar, progressPosition);
    return kSuccess;
}

// ---- the sequence --------------------------------------------------------------------

ResultCode FsVolume::Write(void* ctx, FsVolumeMedia* media, DevBase* device) {
    // Returns before any member is touched. Past this point every path runs through the cleanup at
    // the end.
    if (media == nullptr)
        return kNotMounted;
    medium = media;
    readDevice = device;
    void* window = ctx;
    ResultCode result = kSuccess;
    if (!medium->IsMounted() || medium->IsLockedForRecording() == 0) {
        result = kNotAllowed;
    } else {
        // Progress messages are for drives only; PrintProgress stays silent for an image.
        progressMessages = medium->kind == MEDIA_KIND_DRIVE ? 1 : 0;
        PrintProgress("Recording volume ...");
        uint8_t restoreValue = 0;
        bool restore = false;
        result = Record(window, &restoreValue, &restore);
        // The book type is put back whether Record succeeded or failed, as the flag is set only
        // once the setting was really changed. The outcome of putting it back does not alter the
        // result.
        if (restore) {
            DevStatus status = 0;
            medium->SetDmdi(window, DMDI_BOOK_TYPE, nullptr, 0, restoreValue, 0, &status);
        }
        // Done before the switch, so that the message matches the result returned. Results of
        // Verify come later and are not converted.
        if (result == kReadError)
            result = kWriteError;
        DestroyBar(&window);
        switch (result) {
        case 0:
            PrintProgress("Recording successfully completed");
            break;
        case 206:
            PrintProgress("Recording failed due to write error on disc");
            break;
        case 405:
            PrintProgress("Recording failed due to read error in source file");
            break;
        default:
            PrintProgress("Recording failed, refer to previous error messages for more information");
            break;
        }
        // A verifier exists only if Record made one, and Record has then also released the
        // recording lock, so that the volume can be read back.
        if (result == kSuccess && verifier != nullptr)
            result = Verify(&window);
    }

    DestroyBar(&window);
    // Verify itself succeeds when the data differ and only prints the verdict; here the mismatch
    // becomes the result. It has to be read before the members are reset below.
    if (result == kSuccess && mismatch != 0)
        result = kVerifyMismatch;
    // Everything that belongs to one run is released or reset, so that the next Write starts from
    // a known state. Buffers and verifier are owned here; medium and device belong to the caller
    // and are only forgotten.
    if (recBuffer != nullptr)
        FreeDioBuffer(recBuffer);
    if (readBuffer != nullptr)
        FreeDioBuffer(readBuffer);
    recBuffer = nullptr;
    readBuffer = nullptr;
    progressMessages = 0;
    recordedAreaEnd = 0;
    sourceReadError = 0;
    sourceReadResult = kSuccess;
    delete verifier;
    verifier = nullptr;
    mismatch = 0;
    progressPosition = 0;
    byteRemainder = 0;
    medium = nullptr;
    readDevice = nullptr;
    return result;
}

// Steps from the session to the unlock after the zones; the book-type value to
// restore comes back to the caller.
ResultCode FsVolume::Record(void* ctx, uint8_t* restoreValue, bool* restore) {
    // The early returns leave buffers and verifier in the members, where Write releases them.
    DevStatus status = 0;
    SessionBlock session;
    SessionValues values;
    const DriveMediumType type = medium->CurrentMediumType();

    if (!medium->WrGetSession(ctx, &session, &status))
        return MapFailure(status);
    // The wanted format, closing and catalogue are set aside and the session is kept open while
    // the zones are written. FinaliseSession gets the remembered values afterwards; without this
    // copy the requested closing would be lost.
    if (session.discAtOnce == 0 && (!IsSequentialGroup(type) || medium->IsIncrementalSession() != 0)) {
        values.format = session.format;
        values.closeMode = session.closing;
        memcpy(values.catalogue, session.catalogue, sizeof values.catalogue);
        session.closing = SESSION_LEAVE_OPEN;   // open while writing
        if (!medium->WrSetSession(ctx, &session, &status))
            return MapFailure(status);
    }

    recBuffer = AllocDioBuffer(kRecBufferSize);
    if (recBuffer == nullptr)
        return QN_OUT_OF_MEMORY();
    readBuffer = AllocDioBuffer(kRecBufferSize);
    if (readBuffer == nullptr)
        return QN_OUT_OF_MEMORY();

    // A test write leaves nothing to compare with, so no verifier is made. Its absence also makes
    // Write skip the verification.
    if (recOptions.mode != 0 && !IsTestWrite(medium)) {
        verifier = (g_verifierFactory != nullptr ? g_verifierFactory : MakeVolumeVerifier)(this);
        if (verifier == nullptr)
            return QN_OUT_OF_MEMORY();
    }

    // Applies only when no format was asked for: a disc of type 12 in one of the two states below
    // is erased first to allow incremental recording.
    if (session.discAtOnce == 0 && type == 12 && medium->GetFormatDisc() == 0 && medium->config != nullptr &&
        medium->config->discState == 0) {
        const int32_t rmd = medium->GetRmdDiscStatus(ctx, &status);
        if (rmd == 4 || rmd == 5) {
            // Erasing would really change the disc, which a test write must not do, so the medium
            // is refused.
            if (IsTestWrite(medium))
                return kMediumUnusable;
            PrintProgress("Recording -> erasing DVD-RW to prepare incremental recording ...");
            if (!medium->Erase(ctx, 0, 0, &status))
                return MapFailure(status);
            // Erasing has changed the medium, so it is checked anew and the session block sent
            // once more. The same resending follows the book type, layer boundary and format
            // steps.
            const ResultCode checked = medium->Check(ctx);
            if (checked != kSuccess)
                return checked;
            if (!medium->WrSetSession(ctx, &session, &status))
                return MapFailure(status);
        }
    }

    // From here on a failure leaves the medium locked: the caller's unmount unlocks it.
    ResultCode result = SetBookType(ctx, &session, restoreValue, restore);
    if (result == kSuccess)
        result = SetLayerBoundary(ctx, &session);
    if (result != kSuccess)
        return result;
    // Must come before FormatMedium, which sets the value back to 0 for some media when the whole
    // disc is formatted.
    recordedAreaEnd = RecordsInPlace(medium) ? kAllSectorsRecorded : 0;
    result = FormatMedium(ctx, &session, &values.closeMode);
    if (result == kSuccess)
        result = SendLeadInText(ctx, medium, session);
    if (result != kSuccess)
        return result;

    // Comes after FormatMedium, so that these types override both the remembered closing and any
    // change made there. Type 13 is closed as a disc whatever the session asked for; the other
    // types listed are left open, which skips the finalising.
    switch (type) {
    case 13:
        values.closeMode = SESSION_CLOSE_DISC;
        break;
    case 20: case 21: case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37: case 42: case 43: case 54:
        values.closeMode = SESSION_LEAVE_OPEN;
        break;
    default:
        break;
    }

    // A local copy takes the bar's window. Write's own variable still holds the original, and
    // DestroyBar later stores that same value into it.
    void* window = ctx;
    CreateBar(&window, BAR_RECORDING);
    result = WriteZones(window, values.closeMode == SESSION_LEAVE_OPEN);
    if (progressBar != nullptr)
        MsgBarSetPos(progressBar, 0xFFFFFFFFu);
    // Runs only after all zones succeeded. A failed or cancelled recording is not finalised.
    if (result == kSuccess && values.closeMode != SESSION_LEAVE_OPEN) {
        PrintProgress("Recording -> finalising disc ...");
        if (!medium->FinaliseSession(window, values.format, values.closeMode, values.catalogue, &status))
            result = MapFailure(status);
    }
    // A source that could not be read need not stop the zones. It is reported only now, so that
    // the disc has been finalised all the same; without a specific result it counts as
    // kFileTooShort.
    if (result == kSuccess && sourceReadError != 0)
        result = sourceReadResult != kSuccess ? sourceReadResult : kFileTooShort;
    // Verifying needs the lock released, and so does a failure at this stage. A success without
    // verifying returns with the medium still locked. A failing unlock does not hide an earlier
    // error.
    if (verifier != nullptr || result != kSuccess) {
        if (!medium->UnlockFromRecording(window, &status) && result == kSuccess)
            result = MapFailure(status);
    }
    return result;
}

ResultCode FsVolume::SetBookType(void* ctx, SessionBlock* session, uint8_t* restoreValue, bool* restore) {
    // The book type is optional: no setting, a failed query, another medium type or a refused
    // change all count as success. Only a failure to send the session block again stops the
    // recording.
    const uint32_t setting = medium->GetBookType();
    if (setting == 0)
        return kSuccess;
    DevStatus status = 0;
    uint8_t info[12] = {};
    if (!medium->GetDmdi(ctx, DMDI_BOOK_TYPE, info, sizeof info, 0, 0, &status))
        return kSuccess;
    const DriveMediumType type = medium->CurrentMediumType();
    uint32_t flags = 0;
    // Copied rather than cast, since the byte array need not be aligned for a 32-bit read. Each
    // medium type has its own byte and its own bit in this block.
    memcpy(&flags, info + 8, sizeof flags);
    uint8_t current = 0;
    bool bit = false;
    switch (type) {
    case 13:
        current = info[0];
        bit = (flags & 0x1) != 0;
        break;
    case 14:
        current = info[2];
        bit = (flags & 0x100) != 0;
        break;
    case 17:
        current = info[3];
        bit = (flags & 0x1000) != 0;
        break;
    default:
        return kSuccess;
    }
    if (current == 0xFE)
        return kSuccess;
    // The parameter makes the requested setting, the value is what Write sends later to undo it.
    // The undo value is 0 if the bit was set, otherwise 2 if the current book type equals the
    // medium type and 1 if it differs. For example, type 13 with current 13, the bit set and
    // setting 2 sends 1 and later restores 0. A setting already in force returns early.
    uint32_t parameter = 0;
    uint8_t value = 0;
    switch (setting) {
    case 1:
        if (bit)
            return kSuccess;
        parameter = 0;
        value = current == type ? 2 : 1;
        break;
    case 2:
        if (current != type)
            return kSuccess;
        parameter = 1;
        value = bit ? 0 : 2;
        break;
    case 3:
        if (current == type)
            return kSuccess;
        parameter = 2;
        value = bit ? 0 : 1;
        break;
    default:
        return kSuccess;
    }
    PrintProgress("Recording -> setting requested book type for DVD ...");
    // The restore is requested only after the change succeeded, so that Write does not undo
    // something that was never done.
    if (medium->SetDmdi(ctx, DMDI_BOOK_TYPE, nullptr, 0, parameter, 0, &status)) {
        *restoreValue = value;
        *restore = true;
    }
    if (!medium->WrSetSession(ctx, session, &status))
        return MapFailure(status);
    return kSuccess;
}

ResultCode FsVolume::SetLayerBoundary(void* ctx, SessionBlock* session) {
    // With no room between lowest and highest end there is nothing to choose. This also holds
    // after a successful run, which makes both equal, so a second call does nothing.
    if (layer[LAYER_LOWEST_END] >= layer[LAYER_HIGHEST_END])
        return kSuccess;
    // 0xFFFFFFFF means that no end was requested, and the computed one is taken.
    const uint32_t end =
        layer[LAYER_REQUESTED_END] != 0xFFFFFFFFu ? layer[LAYER_REQUESTED_END] : layer[LAYER_COMPUTED_END];
    const DriveMediumType type = medium->CurrentMediumType();
    if (type == 17 || type == 18) {
        PrintProgress("Recording -> setting layer boundary address for DVD+R DL ...");
        uint32_t record[4] = {layer[LAYER_COUNT], layer[LAYER_SECOND_WORD], layer[LAYER_LOWEST_END], end};
        DevStatus status = 0;
        if (!medium->SetDmdi(ctx, DMDI_LAYER_BOUNDARY, record, sizeof record, 0, 0, &status))
            return MapFailure(status);
        if (!medium->WrSetSession(ctx, session, &status))
            return MapFailure(status);
    }
    // All four values collapse to the chosen end, also on media that get no boundary record. With
    // lowest 100, highest 200, computed 150 and no request, all become 150.
    layer[LAYER_LOWEST_END] = layer[LAYER_HIGHEST_END] = end;
    layer[LAYER_COMPUTED_END] = layer[LAYER_REQUESTED_END] = end;
    return kSuccess;
}

ResultCode FsVolume::FormatMedium(void* ctx, SessionBlock* session, uint8_t* closeMode) {
    const DriveMediumType type = medium->CurrentMediumType();
    const bool formatDisc = medium->GetFormatDisc() != 0;
    const DriveConfig* config = medium->config;
    const uint8_t firstTrack = config != nullptr ? config->firstTrack : 0;
    const uint8_t discState = config != nullptr ? config->discState : 0;
    const uint8_t mediumBits = config != nullptr ? config->mediumBits : 0;
    const uint32_t features = config != nullptr ? config->features : 0;
    // Formatting works through the incremental operations; a random-writable
    // medium written sequentially (an ISO image) is not formatted.
    const bool inPlace = RecordsInPlace(medium);

    // Holds the track number to open for formatting; 0xFF means that this medium needs no
    // formatting.
    uint8_t format = 0xFF;
    switch (type) {
    case 12:
        if (formatDisc)
            format = 0;
        break;
    case 13:
        if (inPlace) {
            // A requested format takes back the kAllSectorsRecorded that Record has set, as the
            // old contents no longer count.
            if (formatDisc)
                recordedAreaEnd = 0;
            format = firstTrack;
        }
        break;
    case 15:
        if (inPlace) {
            if (formatDisc)
                recordedAreaEnd = 0;
            format = 1;
        }
        break;
    case 20: case 31: case 33: case 35: case 37: case 54:
        if (inPlace)
            format = firstTrack;
        break;
    case 41:
        if (discState == 0 && formatDisc && medium->GetAddrOption() != 0 && (mediumBits & 0x20) == 0)
            format = 0;
        break;
    case 43:
        if (inPlace && (formatDisc || discState == 0))
            format = firstTrack;
        break;
    default:
        break;
    }
    if (format == 0xFF)
        return kSuccess;

    PrintProgress("Recording -> formatting disc to prepare recording ...");
    DevStatus status = 0;
    if (!medium->IncOpenTrack(ctx, format, &status))
        return MapFailure(status);
    const DevIncParams* params = medium->IncGetParam(ctx, &status);
    // The track was opened just for the formatting, so the error paths from here close it too.
    // They report the first failure and ignore the outcome of closing.
    if (params == nullptr) {
        const ResultCode result = MapFailure(status);
        medium->IncCloseTrack(ctx, nullptr);
        return result;
    }

    DevIncFormatRequest request = {};
    request.length = sizeof request;
    request.blockMode = params->blockMode;
    // Cases that give no length of their own, such as the full format, leave this value in the
    // request.
    request.blockCount = 0xFFFFFFFFu;
    request.packetSize = 0xFFFFFFFFu;
    request.writeParams = 0;
    const FsVolumeZone* last = GetLastZone();
    // The end of the last zone, protected or not: a start of 1000 and a length of 500 give 1500.
    // Without zones no format request is sent.
    const uint32_t lastEnd =
        last != nullptr ? static_cast<uint32_t>(uint64_t{last->Start()} + last->Length()) : 0;
    const bool bit80000 = (features & FEATURE_80000) != 0;
    bool send = last != nullptr;
    switch (type) {
    case 13: case 20: case 31: case 33: case 35: case 37: case 54:
        if (formatDisc) {
            request.type = 0x15;
        } else {
            request.type = 0x14;
            request.blockCount = lastEnd;
        }
        break;
    case 41:
        request.type = 8;
        break;
    case 43:
        if (formatDisc) {
            request.type = medium->GetAddrOption() != 0 ? 0x15 : 0x16;
        } else {
            request.type = 0x14;
            request.blockCount = lastEnd;
        }
        break;
    case 12:
        request.type = 7;
        request.blockCount = bit80000 ? 0 : lastEnd;
        break;
    case 15:
        // The medium is only ever extended: with a track length of 1000, a volume ending at 1500
        // sends the request and one ending at 900 does not.
        send = send && lastEnd > params->trackLength;
        request.type = 6;
        request.blockCount = bit80000 ? params->trackLength : lastEnd;
        break;
    default:
        send = false;
        break;
    }
    if (type == 12 || type == 15) {
        request.packetSize = params->packetGranularity;
        // Writes through to Record's remembered closing, so that the finalising is skipped. It
        // applies even when no request is sent.
        if (!bit80000 && *closeMode == SESSION_CLOSE_SESSION)
            *closeMode = SESSION_LEAVE_OPEN;
    }
    if (send) {
        // The parameters are read again after the format; failing to get them counts as a failed
        // format.
        if (!medium->IncFormat(ctx, &request, &status) || medium->IncGetParam(ctx, &status) == nullptr) {
            const ResultCode result = MapFailure(status);
            medium->IncCloseTrack(ctx, nullptr);
            return result;
        }
    }
    if (!medium->IncCloseTrack(ctx, &status))
        return MapFailure(status);
    // The formatted medium is checked and given the session block again before the fit is judged.
    // A session exactly as long as the free blocks still fits.
    const ResultCode checked = medium->Check(ctx);
    if (checked != kSuccess)
        return checked;
    if (!medium->WrSetSession(ctx, session, &status))
        return MapFailure(status);
    if (session->sessionLength > session->freeBlocks)
        return kDoesNotFit;
    return kSuccess;
}

ResultCode FsVolume::WriteZones(void* ctx, bool barToEnd) {
    PrintProgress("Recording -> writing data ...");
    // Small source files are read ahead while the zones are written. The
    // read-ahead's queue is too large for the stack of a recording thread.
    struct Attach {
        FsVolume* volume;
        // Runs on every return below, so the read-ahead never outlives the writing of the zones.
        ~Attach() {
            delete volume->readAhead;
            volume->readAhead = nullptr;
        }
    } attach{this};
    // The read-ahead is only a help: if it cannot be allocated or started, the zones are written
    // without it.
    if (describeSource != nullptr) {
        readAhead = New<SourceReadAhead>(describeSource);
        if (readAhead != nullptr && !readAhead->Start()) {
            delete readAhead;
            readAhead = nullptr;
        }
    }
    const FsVolumeZone* first = FirstUnprotected(this);
    const FsVolumeZone* last = LastUnprotected(this);
    const bool incremental = medium->IsIncrementalSession() != 0;
    DevStatus status = 0;
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr; zone = NextZone(zone)) {
        if ((zone->Flags() & ZONE_PROTECTED) != 0)
            continue;
        // A cancel seen here returns directly, since the track for this zone has not been opened
        // yet.
        ResultCode result = BarToZone(first, zone, false);
        if (result == kSuccess)
            result = OpenZoneTrack(ctx, zone);
        if (result != kSuccess)
            return result;

        // Kept apart from the result of closing: the track is ended in any case, and the error of
        // the writing wins over one from the closing.
        ResultCode written = zone->Write(ctx);
        if (written == kSuccess) {
            written = BarToZone(first, zone, true);
            if (written == kSuccess && zone == last && barToEnd && progressBar != nullptr)
                MsgBarSetPos(progressBar, 0xFFFFFFFFu);
        }
        // The track is closed before leaving; a failure of that is dropped, because the user's
        // cancel is the result to report.
        if (written == kCancelled) {
            if (incremental)
                (void)CloseIncTrack(ctx);
            else
                medium->WrCloseTrack(ctx, nullptr);
            return kCancelled;
        }
        if (incremental) {
            const ResultCode closed = CloseIncTrack(ctx);
            result = written != kSuccess ? written : closed;
        } else if ((written != kSuccess || sourceReadError != 0) && medium->kind == MEDIA_KIND_ISO_IMAGE) {
            // A failed image is broken off, so that no partial image stays
            // behind: one with zeros in place of an unreadable source included.
            medium->WrCloseTrack(ctx, nullptr);
            result = written;
            // The zone itself was written, so the unreadable source is what failed this image.
            if (result == kSuccess)
                return sourceReadResult != kSuccess ? sourceReadResult : kFileTooShort;
        } else {
            const bool ended = medium->WrEnd(ctx, &status);
            result = written != kSuccess ? written : ended ? 0 : MapFailure(status);
        }
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

ResultCode FsVolume::OpenZoneTrack(void* ctx, FsVolumeZone* zone) {
    // Only incremental sessions have a track opened here; for the others WriteZones goes straight
    // to writing the zone.
    if (medium->IsIncrementalSession() == 0)
        return kSuccess;
    const DriveMediumType type = medium->CurrentMediumType();
    DevStatus status = 0;
    const uint8_t track = static_cast<uint8_t>(zone->TrackNumber());
    if (IsRandomWritableMedium(type) || type == 21 || type == 42) {
        // Tells the verifier that this medium is read in random mode, which later makes Verify do
        // without CpyOpen and CpyClose.
        if (verifier != nullptr && recOptions.mode != 0) {
            // Comes before the track is opened, so a failure here leaves nothing to close.
            const ResultCode result = verifier->VerifySetRandomMode();
            if (result != kSuccess)
                return result;
        }
        if (!medium->IncOpenTrack(ctx, track, &status))
            return MapFailure(status);
        const bool ownFormat = medium->config != nullptr && (medium->config->mediumBits & 0x20) != 0;
        const DevIncParams* params = nullptr;
        if (!medium->IncFormatTrack(ctx, ownFormat ? 0xC40Du : 0xC404u, &status) ||
            (params = medium->IncGetParam(ctx, &status)) == nullptr) {
            const ResultCode result = MapFailure(status);
            medium->IncCloseTrack(ctx, nullptr);
            return result;
        }
        // A used length of 0 is one the device does not report (the image
        // recorder never does): it bounds nothing.
        if (type == 15 && recordedAreaEnd != 0 && params->word48 != 0 && params->word48 < params->trackLength)
            recordedAreaEnd = params->trackStart + params->word48;
        // The zone must fit the track as the device reports it. The track is already open and is
        // closed before refusing.
        if (zone->Length() > params->trackLength) {
            medium->IncCloseTrack(ctx, nullptr);
            return FsMapError(DEV_DOES_NOT_FIT);
        }
        return kSuccess;
    }
    if (IsSequentialGroup(type)) {
        if (!medium->IncOpenTrack(ctx, track, &status))
            return MapFailure(status);
        const DevIncParams* params = nullptr;
        if (!medium->IncFormatTrack(ctx, 0xC40Cu, &status) || (params = medium->IncGetParam(ctx, &status)) == nullptr) {
            const ResultCode result = MapFailure(status);
            medium->IncCloseTrack(ctx, nullptr);
            return result;
        }
        const uint64_t trackEnd = uint64_t{params->trackStart} + params->trackLength;
        // A next writable address inside the track ends the recorded area, otherwise the track
        // start does. For a track at 1000 of length 500, 1200 gives 1200, while 1500 lies outside
        // and gives 1000.
        recordedAreaEnd = params->nextWritable < trackEnd ? params->nextWritable : params->trackStart;
        return kSuccess;
    }
    ReportInternalError("Inconsistency detected in FsVolume::Write()");
    return kInternalError;
}

ResultCode FsVolume::CloseIncTrack(void* ctx) {
    // Without an open track there is nothing to do, so the cancel path may call this without
    // asking first.
    if (medium->IsIncTrackOpen() == 0)
        return kSuccess;
    DevStatus status = 0;
    ResultCode result = kSuccess;
    if (!medium->IncFlush(ctx, 2, &status))
        result = MapFailure(status);
    // Media of the sequential group get one more format request between flush and close, with the
    // block mode the track reports. It is left out when the flush failed.
    if (result == kSuccess && IsSequentialGroup(medium->CurrentMediumType())) {
        const DevIncParams* params = medium->IncGetParam(ctx, &status);
        if (params == nullptr) {
            result = MapFailure(status);
        } else {
            DevIncFormatRequest request = {};
            request.length = sizeof request;
            request.type = 3;
            request.blockMode = params->blockMode;
            request.blockCount = 0xFFFFFFFFu;
            request.packetSize = 0xFFFFFFFFu;
            if (!medium->IncFormat(ctx, &request, &status) || medium->IncGetParam(ctx, &status) == nullptr)
                result = MapFailure(status);
        }
    }
    // The track is closed even after an earlier failure, but only the first error is returned.
    if (!medium->IncCloseTrack(ctx, &status) && result == kSuccess)
        result = MapFailure(status);
    return result;
}

ResultCode FsVolume::Verify(void** window) {
    CreateBar(window, BAR_VERIFYING);
    // Taken after CreateBar, which may have replaced the window with that of the bar.
    void* ctx = *window;
    const bool random = verifier->IsRandomMode();
    if (!random) {
        // An early return may leave the bar standing; Write destroys it.
        const ResultCode opened = medium->CpyOpen(ctx, 0);
        if (opened != kSuccess)
            return opened;
    }
    PrintProgress("Verifying volume ...");
    const FsVolumeZone* first = FirstUnprotected(this);
    ResultCode result = kSuccess;
    // Stops at the first error or cancel. Differing data are not an error here: they are read from
    // mismatch after the loop.
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr && result == kSuccess; zone = NextZone(zone)) {
        if ((zone->Flags() & ZONE_PROTECTED) != 0)
            continue;
        result = BarToZone(first, zone, false);
        if (result == kSuccess)
            result = verifier->VerifyZone(ctx, zone);
        if (result == kSuccess)
            result = BarToZone(first, zone, true);
    }
    if (progressBar != nullptr)
        MsgBarSetPos(progressBar, 0xFFFFFFFFu);
    if (result != kSuccess)
        PrintProgress("Verification failed, refer to previous error messages for more information");
    else if (mismatch != 0)
        PrintProgress("Verification failed, device returned wrong data");
    else
        PrintProgress("Verification successfully completed");
    // The verdict is printed: a failure to close the reading after it is not the recording's.
    if (!random)
        (void)medium->CpyClose(ctx);
    return result;
}
