/*
 * Reads, sets and tries out the recording session of a drive, taking one of three routes by medium
 * and disc state. Media with one track over the whole disc, and discs continuing a reserved track,
 * keep their parameters in the member session; the rest go through the device's SetSession and
 * GetSession. WrSetSession stores or sends a block and then reads the result back through
 * WrGetSession, so both must pick the route by the same test. CheckSessionParams runs that pair on
 * a trial block under the recording lock, then puts the kept session and the simulation setting
 * back.
 */
#include "device/session_params.h"

#include <cstring>

#include "base/report.h"
#include "device/dev_base.h"

namespace {

// Media whose session is one track over the whole disc.
bool IsRandomAccessSession(DriveMediumType medium) {
    switch (medium) {
    case 13: case 15: case 20: case 21: case 33: case 42: case 43: case 54:
        return true;
    default:
        return false;
    }
}

// Media on which a new session may continue a reserved track.
bool MayContinueReservedTrack(DriveMediumType medium) {
    switch (medium) {
    case 1: case 2: case 11: case 12: case 14: case 17: case 18: case 41: case 51:
        return true;
    default:
        return false;
    }
}

bool IsDvdSequential(DriveMediumType medium) {
    return medium == 11 || medium == 12 || medium == 14 || medium == 17 || medium == 18;
}

// The block multiple of a random-access session track.
uint32_t RandomAccessUnit(DriveMediumType medium) {
    // Medium 12 can also take the one-track route; it falls to the default here, so its length is
    // kept as given.
    switch (medium) {
    case 13: case 15: case 20: case 21:
        return 16;
    case 33: case 42: case 43: case 54:
        return 32;
    default:
        return 1;
    }
}

// The block multiple of a continued open track.
uint32_t ContinuationUnit(DriveMediumType medium) {
    if (IsDvdSequential(medium))
        return 16;
    if (medium == 41 || medium == 51)
        return 32;
    return 1;
}

// Works in 64 bits so that rounding cannot wrap: with unit 16, 17 becomes 32 and 32 stays 32,
// while 0xFFFFFFFF becomes 0x100000000, which WrSetSession then refuses as too long.
uint64_t RoundUp(uint64_t value, uint32_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

constexpr const char* kIllegalParameters = "Illegal recording parameters in PhysDev::WrSetSession()";

}  // namespace

// The trackCount of 1 doubles as a marker: in the kept session, WrSetSession takes it to mean that
// a continuation has not been laid out yet.
void SessionBlock::SetDefaults() {
    memset(this, 0, sizeof *this);
    format = kSessionFormatAuto;
    nextSession = 0xFFFFFFFFu;
    firstTrack = 1;
    trackCount = 1;
    tracks[0].modeWord = 34 | TRACK_RESERVED_OPEN;
    tracks[0].trackNumber = 1;
}

// True when the last two tracks, a packet-formatted one and an invisible one, share a session that
// the track before them does not belong to. With lastTrack 3, entries 3 and 2 must agree and entry
// 1 must differ. Once this answers true, callers index lastTrack and lastTrack - 1 without further
// checks.
bool DevBase::ContinuesReservedTrack() const {
    if (config == nullptr || trackTable == nullptr || !MayContinueReservedTrack(config->mediumType))
        return false;
    const uint32_t last = config->lastTrack;
    // These bounds must come before the entries are read: the pair needs two tracks, and last has
    // to lie inside the table.
    if (config->firstTrack != 1 || last < 2 || last >= kTrackTableEntries)
        return false;
    const DevTrackEntry& open = trackTable->entries[last];
    const DevTrackEntry& reserved = trackTable->entries[last - 1];
    if (reserved.state != TRACK_PACKET_FORMATTED || open.state != TRACK_INVISIBLE)
        return false;
    if (reserved.session != open.session)
        return false;
    return last < 3 || trackTable->entries[last - 2].session != open.session;
}

// On the two routes that use the kept session, its freeBlocks is refreshed before the copy, so
// even this read changes the object.
bool DevBase::WrGetSession(void* task, SessionBlock* block, DevStatus* status) {
    if (block == nullptr) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (!Open(task, status))
        return false;
    if (config == nullptr) {
        SetStatus(status, DEV_INTERNAL);
        return false;
    }
    const DriveMediumType medium = config->mediumType;
    const bool continues = ContinuesReservedTrack();
    if (IsRandomAccessSession(medium) || (medium == 12 && GetFormatDisc() != 0 && !continues)) {
        session.freeBlocks = GetNextWritableAddress(task);
        *block = session;
        SetStatus(status, 0);
        return true;
    }
    if (continues) {
        // Refused before anything is stored, so block and the kept session stay as they were.
        if (config->simulation != 0) {
            ReportBadRequest("Incremental recording cannot be simulated");
            SetStatus(status, DEV_NOT_SUPPORTED);
            return false;
        }
        const DevTrackEntry& open = trackTable->entries[config->lastTrack];
        const DevTrackEntry& reserved = trackTable->entries[config->lastTrack - 1];
        // The space runs from the start of the reserved track to the end of the open one, less 2
        // blocks on CD or 16 on sequential DVD. With reserved.start 0, open.start 10000 and
        // open.length 5000 that gives 14998 or 14984. Signed 64-bit arithmetic lets a negative
        // result show, so that it can become 0 below.
        int64_t free = int64_t{open.start} + open.length - reserved.start;
        if (IsCdMedium(medium))
            free -= 2;
        else if (IsDvdSequential(medium))
            free -= 16;
        session.freeBlocks = free > 0 ? static_cast<uint32_t>(free > 0xFFFFFFFF ? 0xFFFFFFFF : free) : 0;
        *block = session;
        // Changed in the caller's copy alone: 0 says that no continuation is laid out yet, while
        // the kept count must stay 1 for WrSetSession to test.
        if (block->trackCount == 1)
            block->trackCount = 0;
        SetStatus(status, 0);
        return true;
    }
    const DevStatus result = GetSession(task, block);
    if (result != 0) {
        SetStatus(status, result);
        return false;
    }
    // The smaller figure wins: 5000 free blocks with a next writable address of 4000 become 4000.
    if (config != nullptr && config->discState == 0) {
        const uint32_t writable = GetNextWritableAddress(task);
        if (block->freeBlocks > writable)
            block->freeBlocks = writable;
    }
    SetStatus(status, 0);
    return true;
}

// block is input and output: on success it holds the parameters as WrGetSession reads them back,
// which may differ from those passed in, for instance by a rounded length.
bool DevBase::WrSetSession(void* task, SessionBlock* block, DevStatus* status) {
    if (block == nullptr) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (!Open(task, status))
        return false;
    if (config == nullptr) {
        SetStatus(status, DEV_INTERNAL);
        return false;
    }
    // incDataWritten refuses the change even when incTrackOpen is already back to 0.
    if (sequentialWriting != 0 || incTrackOpen != 0 || incDataWritten != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    const DriveMediumType medium = config->mediumType;
    const bool continues = ContinuesReservedTrack();

    if (IsRandomAccessSession(medium) || (medium == 12 && GetFormatDisc() != 0 && !continues)) {
        if (block->trackCount != 1) {
            ReportInternalError(kIllegalParameters);
            SetStatus(status, DEV_NOT_SUPPORTED);
            return false;
        }
        // On medium 33 a length of 100 becomes 128. The range test precedes the stores, so a
        // refused length leaves the kept session alone.
        const uint64_t length = RoundUp(block->tracks[0].length, RandomAccessUnit(medium));
        if (length > 0xFFFFFFFFu) {
            SetStatus(status, DEV_DOES_NOT_FIT);
            return false;
        }
        // Only length and closing come from block; the kept track number, mode and remaining
        // fields stay in force.
        sessionContinued = 1;
        session.tracks[0].length = static_cast<uint32_t>(length);
        session.sessionLength = static_cast<uint32_t>(length);
        session.closing = block->closing;
    } else if (continues) {
        const DevTrackEntry& open = trackTable->entries[config->lastTrack];
        const DevTrackEntry& reserved = trackTable->entries[config->lastTrack - 1];
        // Prepared aside, so that a refused block leaves the kept one as it was.
        const bool firstTime = session.trackCount == 1;
        SessionTrack first = session.tracks[0];
        SessionTrack second = session.tracks[1];
        // The first call derives both tracks from the track table; later calls start from the kept
        // ones.
        if (firstTime) {
            memset(&first, 0, sizeof first);
            memset(&second, 0, sizeof second);
            first.trackNumber = reserved.track;
            first.start = reserved.start;
            // With starts 0 and 10000 the reserved track gets 9848 blocks on CD, 9984 on
            // sequential DVD and 10000 otherwise. A distance shorter than the deduction ends as 0
            // below instead of wrapping to a huge unsigned length.
            int64_t reservedLength = open.start > reserved.start ? int64_t{open.start} - reserved.start : 0;
            first.modeWord = TRACK_RESERVED_OPEN;
            second.trackNumber = open.track;
            second.start = open.start;
            second.length = open.length;
            second.modeWord = TRACK_RESERVED_OPEN;
            if (IsCdMedium(medium)) {
                first.SetBlockMode(1);
                second.SetBlockMode(1);
                first.preGap = second.preGap = 150;
                reservedLength -= 152;
            } else {
                first.SetBlockMode(34);
                second.SetBlockMode(34);
                if (IsDvdSequential(medium))
                    reservedLength -= 16;
            }
            first.length = reservedLength > 0 ? static_cast<uint32_t>(reservedLength) : 0;
        }
        if (block->trackCount != 2) {
            ReportInternalError(kIllegalParameters);
            SetStatus(status, DEV_NOT_SUPPORTED);
            return false;
        }
        // Only the open track takes its length from the caller. The length asked for the first
        // track is compared with the reserved space and not stored.
        const uint64_t openLength = RoundUp(block->tracks[1].length, ContinuationUnit(medium));
        const uint64_t openEnd = uint64_t{second.start} + openLength;
        // Testing openEnd against first.start keeps the subtraction from wrapping, and the other
        // limits make the casts below lossless. With starts 0 and 10000 and openLength 5024,
        // sessionLength becomes 15024.
        if (openLength > 0xFFFFFFFFu || openEnd < first.start || openEnd - first.start > 0xFFFFFFFFu ||
            first.length < block->tracks[0].length) {
            SetStatus(status, DEV_DOES_NOT_FIT);
            return false;
        }
        second.length = static_cast<uint32_t>(openLength);
        sessionContinued = 1;
        // A count of 2 ends the first-time state, so the next call reuses these tracks.
        if (firstTime) {
            session.firstTrack = first.trackNumber;
            session.trackCount = 2;
        }
        session.tracks[0] = first;
        session.tracks[1] = second;
        session.sessionLength = static_cast<uint32_t>(openEnd - first.start);
        session.closing = block->closing;
    } else {
        if (block->closing == SESSION_CLOSE_DISC && recOption4 != 0)
            block->closing = SESSION_CLOSE_DISC_VARIANT;
        sessionContinued = 0;
        const DevStatus result = SetSession(task, block);
        if (result != 0) {
            SetStatus(status, result);
            return false;
        }
    }
    return WrGetSession(task, block, status);
}

// The steps are undone in reverse order: simulation on, lock taken, session saved, then session
// restored, lock released, simulation reset. With neither data nor audio, the check ends after
// taking and releasing the lock.
bool DevBase::CheckSessionParams(void* task, bool multisession, bool data, bool audio, DevStatus* status) {
    if (!Open(task, status))
        return false;
    if (sequentialWriting != 0 || incTrackOpen != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }

    // A compatibility check must never record: a trial track on a write-once
    // disc would use it up. With the drive's simulation the trial runs as a test
    // write; without it only the device's check of the session block runs.
    bool simulated = config != nullptr && config->simulation != 0;
    bool simulationSwitched = false;
    if ((data || audio) && !simulated && config != nullptr && (config->capabilities & CAPABILITY_SIMULATION) != 0) {
        if (SetSpeedEx(task, nullptr, 1, nullptr)) {
            simulationSwitched = true;
            // Marking the records stale makes Open read them again, so simulation is confirmed
            // from config and not assumed from the accepted command. If it is not confirmed, no
            // trial write runs, yet finish still switches it back.
            stale = 1;
            simulated = Open(task, nullptr) && config != nullptr && config->simulation != 0;
        }
    }
    // Ends the check: the simulation as it was, the records re-read next time.
    auto finish = [&](bool ok, DevStatus failure) {
        if (simulationSwitched) {
            DevStatus restoreStatus = 0;
            // A drive left simulating would turn the next recording into a test write.
            if (!SetSpeedEx(task, nullptr, 0, &restoreStatus) && ok) {
                ok = false;
                failure = restoreStatus != 0 ? restoreStatus : DEV_FAILURE;
            }
        }
        stale = 1;
        SetStatus(status, ok ? 0 : failure);
        return ok;
    };

    DevStatus failure = 0;
    // No unlock follows a failed lock; past this point each path releases the lock before calling
    // finish.
    if (!LockForRecording(task, &failure))
        return finish(false, failure);
    if (!data && !audio) {
        const bool ok = UnlockFromRecording(task, &failure);
        return finish(ok, failure);
    }

    // The trial must leave the kept session as it found it.
    auto* saved = static_cast<SessionBlock*>(ObjectAlloc(sizeof(SessionBlock)));
    auto* block = static_cast<SessionBlock*>(ObjectAlloc(sizeof(SessionBlock)));
    if (saved == nullptr || block == nullptr) {
        ObjectFree(saved);
        ObjectFree(block);
        UnlockFromRecording(task, nullptr);
        return finish(false, DEV_NO_MEMORY);
    }
    *saved = session;
    const uint32_t savedContinued = sessionContinued;

    // Starting from the current parameters supplies firstTrack and the fields that are not
    // rewritten below.
    bool ok = WrGetSession(task, block, &failure);
    if (ok) {
        const DriveMediumType medium = MediumType();
        const uint8_t firstTrack = block->firstTrack != 0 ? block->firstTrack : 1;
        const uint32_t countedPostGap = uint32_t{2} << TRACK_POSTGAP_COUNT_SHIFT;
        block->discAtOnce = static_cast<uint8_t>(recOption1 != 0 ? 1 : 0);
        block->format = kSessionFormatAuto;
        block->closing = multisession ? SESSION_CLOSE_SESSION : SESSION_CLOSE_DISC;
        block->sessionLength = 0;
        memset(block->tracks, 0, sizeof block->tracks);
        uint32_t count = 0;
        if (data) {
            SessionTrack& track = block->tracks[count++];
            if (IsCdMedium(medium)) {
                track.length = 300;
                track.preGap = 150;
                track.modeWord = (multisession ? 6u : 1u) | countedPostGap;
            } else {
                track.length = 16384;
                track.modeWord = 34;
            }
        }
        if (audio) {
            for (int i = 0; i < 3; ++i) {
                SessionTrack& track = block->tracks[count++];
                track.length = 300;
                track.preGap = 150;
                track.modeWord = 16 | countedPostGap;
            }
        }
        // There are at most four tracks, data first: with firstTrack 5 and both kinds asked for,
        // they are numbered 5 to 8. One-track media refuse any count but 1 in WrSetSession.
        for (uint32_t i = 0; i < count; ++i)
            block->tracks[i].trackNumber = static_cast<uint8_t>(firstTrack + i);
        block->trackCount = static_cast<uint8_t>(count);
        ok = WrSetSession(task, block, &failure);
        // Without simulation no pass runs. A failed WrSeekEnd skips WrEnd and ends the loop,
        // leaving its status in failure.
        for (uint32_t i = 0; ok && simulated && i < count; ++i)
            ok = WrSeekEnd(task, &failure) && WrEnd(task, &failure);
    }
    // Done on success and failure alike, because both WrGetSession and WrSetSession can write to
    // the kept session.
    session = *saved;
    sessionContinued = savedContinued;
    ObjectFree(saved);
    ObjectFree(block);

    if (!ok) {
        // The unlock's own status is dropped so that the caller gets the code of the step that
        // failed first.
        UnlockFromRecording(task, nullptr);
        return finish(false, failure);
    }
    ok = UnlockFromRecording(task, &failure);
    return finish(ok, failure);
}
