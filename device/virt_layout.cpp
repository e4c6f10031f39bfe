// The image recorder's layouts: the disc layout, the session layouts of the
// CD, DVD and BD families, and the recognition of what the first track holds.
#include "device/virt_layout.h"

#include <cstring>

namespace {

// A unit of 0 or 1 returns the value unchanged, which also keeps the division away from zero. With
// unit 16, 33 becomes 48 and 32 stays 32.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

// Sums are formed in 64 bits and brought back here: a negative result becomes 0 and one above
// 0xFFFFFFFF sticks at that value instead of wrapping.
uint32_t Clamp32(int64_t value) {
    return value < 0 ? 0 : value > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint32_t PostGapCount(const SessionTrack& track) {
    return (track.modeWord & TRACK_POSTGAP_COUNT_MASK) >> TRACK_POSTGAP_COUNT_SHIFT;
}

// The count is shifted in without being masked, so it must fit the field or it would spill into
// neighbouring flags. The callers here pass only 0 or 2.
void SetPostGapCount(SessionTrack& track, uint32_t count) {
    track.modeWord = (track.modeWord & ~uint32_t{TRACK_POSTGAP_COUNT_MASK}) | (count << TRACK_POSTGAP_COUNT_SHIFT);
}

uint8_t ClassOf(uint32_t mode) {
    return BlockModeOf(mode).modeClass;
}

bool DecidesMode2(uint32_t mode) {
    return mode == 2 || mode == 3 || mode == 5 || mode == 6 || mode == 8 || mode == 12;
}

// Class 0 modes count as deciding too, so a scan over tracks stops at them just as it does at
// modes 9, 10 and 13.
bool DecidesMode1(uint32_t mode) {
    return mode == 9 || mode == 10 || mode == 13 || ClassOf(mode) == 0;
}

// DVD and BD tracks have no pause and no pre-gap (adjustment bit 4 says one
// was asked for and dropped); a post-gap given as a count joins the blocks.
void ClearCdGaps(SessionTrack& track) {
    if (track.pause != 0 || track.preGap != 0) {
        track.pause = 0;
        track.preGap = 0;
        track.adjustment |= 4;
    }
    // The count has to be added before the field is zeroed, or its blocks would be lost. From here
    // on postGap alone carries the whole post-gap, which the rounding in the DVD and BD placement
    // relies on.
    track.postGap += PostGapCount(track);
    SetPostGapCount(track, 0);
    track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
}

// An empty track takes one block, from its post-gap when it has one.
void TakeAtLeastOneBlock(SessionTrack& track) {
    // The sum of length and post-gap stays the same when there is a post-gap: 0 and 16 become 1
    // and 15. Only a track with neither grows by a block.
    if (track.length == 0) {
        track.length = 1;
        if (track.postGap > 0)
            --track.postGap;
    }
}


// Two post-gap blocks go into the count of an audio track (adjustment bit 8
// when there are fewer).
void CountTwoPostGapBlocks(SessionTrack& track) {
    // A count that is already 2 returns at once, so a second call changes nothing. PostGapCounts
    // depends on that, since TrackAtOnceGaps has already been here for audio tracks.
    if (PostGapCount(track) == 2)
        return;
    // Any other count goes back into the post-gap first, so the two blocks are taken from the full
    // amount: count 0 and post-gap 150 become count 2 and post-gap 148.
    track.postGap += PostGapCount(track);
    SetPostGapCount(track, 2);
    if (track.postGap < 2) {
        track.postGap = 0;
        track.adjustment |= 8;
    } else {
        track.postGap -= 2;
    }
}

// Audio tracks of different modes, and a data track after one of another
// class in disc-at-once, keep a pause of 75 within 150 blocks of gap.
void KeepPauseBetween(SessionTrack& track) {
    // Blocks move from the pre-gap to the pause, so pause 0 and pre-gap 150 become 75 and 75 with
    // the total kept.
    if (track.pause < 75) {
        const uint32_t moved = 75 - track.pause;
        track.pause = 75;
        track.preGap = track.preGap > moved ? track.preGap - moved : 0;
        track.adjustment |= 2;
    }
    // This catches what the move could not cover: pause 0 and pre-gap 0 arrive as 75 and 0 and
    // leave as 75 and 75. A pause of 150 or more never gets inside, so the subtraction cannot go
    // below zero.
    if (uint64_t{track.pause} + track.preGap < 150) {
        track.preGap = 150 - track.pause;
        track.adjustment |= 4;
    }
}

// An audio track after a data track, or the first one: 150 at least, and as
// the disc's first track no more than 225 unless the pre-gap is recorded.
void AudioPreGap(SessionTrack& track, bool first) {
    if (track.preGap < 150) {
        track.preGap = 150;
        track.adjustment |= 4;
    }
    if (first && track.preGap > 225 && (track.modeWord & TRACK_PREGAP_IN_DATA) == 0) {
        track.preGap = 225;
        track.adjustment |= 4;
    }
}

// The first data track: a pre-gap of 150, its pause folded in.
void FirstDataPreGap(SessionTrack& track) {
    // A track that already has the wanted gaps leaves before any adjustment bit is set; the bits
    // report real changes only.
    if (track.pause == 0 && track.preGap == 150)
        return;
    if (track.pause != 0)
        track.adjustment |= 2;
    if (track.preGap != 150)
        track.adjustment |= 4;
    track.pause = 0;
    track.preGap = 150;
}

// A data track after one of another class in disc-at-once: a pause of 75 and
// a pre-gap of 150 at least, the blocks beyond 225 staying in the pre-gap.
void ClassChangePreGap(SessionTrack& track) {
    // The total is taken before the pause is raised, so that blocks added to the pause come out of
    // the pre-gap. Pause 0 and pre-gap 300 give a total of 300, then pause 75 and pre-gap 225.
    const uint64_t total = uint64_t{track.pause} + track.preGap;
    if (track.pause < 75) {
        track.pause = 75;
        track.adjustment |= 2;
    }
    // A total up to 225 asks for a pre-gap of exactly 150. Above that the pre-gap gets what the
    // pause leaves, and the later test raises it to 150 if the pause took too much: pause 200 and
    // pre-gap 50 end as 200 and 150.
    const uint64_t wanted = total > 225 ? total - track.pause : 150;
    if (track.preGap < 150 || track.preGap != wanted) {
        track.preGap = static_cast<uint32_t>(wanted < 150 ? 150 : wanted);
        track.adjustment |= 4;
    }
}

}  // namespace

// ---- the disc layout --------------------------------------------------------------------

void VirtLayout::TakeMedium() {
    // The link gap equals run-in plus run-out in each case. ComputeExtents adds the run-out to
    // track lengths, so these values must match the medium before LayoutDisc runs.
    const DriveMediumType medium = disc_.conf.mediumType;
    if (IsCdMedium(medium)) {
        runIn_ = 5;
        runOut_ = 2;
        linkGap_ = 7;
    } else if (MediumIn(medium, {11, 12, 18, 19})) {
        runIn_ = 0;
        runOut_ = 16;
        linkGap_ = 16;
    } else {
        runIn_ = runOut_ = linkGap_ = 0;
    }
}

void VirtLayout::ComputeDataOffsets() {
    uint64_t offset = disc_.DataOffset();
    // A first track number of 0 means there is nothing to place, and the loop is skipped. The
    // counter is wider than the track numbers, so it cannot wrap at 255.
    for (uint32_t n = disc_.conf.firstTrack; n != 0 && n <= disc_.conf.lastTrack && n < kImageTrackNumbers; ++n) {
        VirtTrack& record = disc_.tracks[n];
        const BlockModeInfo mode = BlockModeOf(disc_.toc.entries[n].blockMode);
        const uint64_t blocks =
            uint64_t{record.length} + ((record.flags & VTRACK_PREGAP_IN_DATA) != 0 ? record.preGap : 0);
        // Each track's data begins at the next aligned offset after the previous data, and the
        // following track is placed from the unpadded end. The size comes from the recorded
        // length, not from the table's extent, so gaps between tracks take no room unless the
        // pre-gap is recorded.
        record.dataOffset = RoundUp(offset, kImageTrackAlignment);
        record.dataLength = blocks * mode.size;
        offset = record.dataOffset + record.dataLength;
    }
}

// A track followed by one of its session extends to that track's start; the
// last of a session over its length, plus the run-out when it follows.
void VirtLayout::ComputeExtents() {
    const uint8_t last = disc_.conf.lastTrack;
    for (uint32_t n = disc_.conf.firstTrack; disc_.HasTrack() && n <= last; ++n) {
        DevTrackEntry& entry = disc_.toc.entries[n];
        const VirtTrack& record = disc_.tracks[n];
        // The entry after the last track is referenced as well, so the table needs room for one
        // more entry than the last track number. Its contents are not looked at then, because n <
        // last is tested first.
        const DevTrackEntry& next = disc_.toc.entries[n + 1];
        // The extent runs from start to start and therefore includes the next track's gaps: starts
        // 0 and 1000 give 1000 even if only 848 blocks were recorded. KeepContinuedRoom takes
        // those gaps off again.
        if (n < last && next.session == entry.session && next.start >= entry.start)
            entry.length = next.start - entry.start;
        else
            entry.length = Clamp32(int64_t{record.length} + ((record.flags & VTRACK_RUNOUT) != 0 ? runOut_ : 0));
    }
    disc_.toc.entries[0].track = last;
}

void VirtLayout::SetDiscStatus() {
    DriveConfig& conf = disc_.conf;
    // Only states 0 and 1 are derived from the session count. Other values, such as those
    // ExamineDescriptor sets from the disc's content, are kept.
    if (conf.discState == 0 && disc_.HasTrack())
        conf.discState = conf.lastSession > 1 ? 2 : 1;
    else if (conf.discState == 1 && conf.lastSession > 1)
        conf.discState = 2;
    // A closed write-once disc takes nothing more: it is not writable.
    const MediumInfo* info = FindMediumInfo(conf.mediumType);
    conf.discStatus = disc_.appendable ? 0x37 : 0x27;
    if (!disc_.appendable && !disc_.Erasable() && info != nullptr && info->kind == MediumKind::Sequential)
        conf.discStatus |= DISC_NOT_WRITABLE;
    conf.blankOrAppendable = disc_.appendable ? 1 : 0;
}

uint32_t VirtLayout::EndAddress(uint32_t lastEnd) {
    const DriveMediumType medium = disc_.conf.mediumType;
    const uint32_t capacity = disc_.capacity;
    uint32_t end = capacity;
    // A closed disc that cannot be erased ends where its last track ends. Media 11 and 12 give up
    // 592 blocks only once a track exists, medium 15 gives up 608 in either case, and a capacity
    // below 608 yields 0 rather than wrapping.
    if (!disc_.appendable && !disc_.Erasable() && disc_.HasTrack())
        end = lastEnd;
    else if ((medium == 11 || medium == 12) && disc_.HasTrack())
        end = capacity >= 608 ? capacity - 592 : 0;
    else if (medium == 15)
        end = capacity >= 608 ? capacity - 608 : 0;
    // For these two media the call also updates the medium bits. A capacity inside one of the
    // ranges sets the bit and one between them clears it: 3673216 sets it, 3673217 does not.
    if (medium == 41 || medium == 43) {
        const uint32_t c = capacity;
        const bool formatted = c <= 3673216 || (c >= 3804289 && c <= 7346432) || (c >= 7608577 && c <= 11826176) ||
                               (c >= 12219393 && c <= 23652352);
        if (formatted)
            disc_.conf.mediumBits |= MEDIUM_BIT_SPARE_AREAS;
        else
            disc_.conf.mediumBits &= ~uint8_t{MEDIUM_BIT_SPARE_AREAS};
    }
    return end;
}

// -1 when a closed write-once disc takes nothing more.
int64_t VirtLayout::NextWritableAddress(uint32_t lastEnd) const {
    const DriveMediumType medium = disc_.conf.mediumType;
    if (!disc_.appendable && !disc_.Erasable())
        return -1;
    // An empty disc starts at 0 here; SetWritableArea turns that into -150 for the CD family.
    if (!disc_.HasTrack())
        return 0;
    int64_t writable = lastEnd;
    if (disc_.appendable) {
        // The last session counts as empty when the last track belongs to an earlier one. The next
        // track must then clear the space between sessions: a last end of 20000 with session 2
        // open gives 31250, and with a later session 26750.
        const bool sessionEmpty = disc_.toc.entries[disc_.conf.lastTrack].session < disc_.conf.lastSession;
        if (MediumIn(medium, {1, 2, 11, 12, 18, 19}) && sessionEmpty)
            writable += disc_.conf.lastSession == 2 ? 11250 : 6750;
        else if (medium == 14 || medium == 17)
            writable += sessionEmpty ? 2048 : 16;
    }
    return writable;
}

// The end of the writable area and the free blocks; the CD family counts from -150.
void VirtLayout::SetWritableArea(uint32_t end, int64_t writable) {
    const bool cd = IsCdMedium(disc_.conf.mediumType);
    // The start of the disc is -150 in the CD family, so a blank disc has 150 more free blocks
    // than its end address says. In nextWritable_ the value is kept as 0xFFFFFF6A, and
    // PlaceCdTracks casts it back to a signed number.
    if (cd && writable == 0)
        writable = -150;
    int64_t area = end;
    // Writing may already have passed the nominal end; the area then grows to the writable
    // address, which makes the free count 0. The reported endAddress still uses the nominal end.
    if (writable >= 0 && writable > area)
        area = writable;
    if (writable == -1) {
        nextWritable_ = kNoAddress;
        disc_.conf.freeBlocks = 0;
    } else {
        nextWritable_ = static_cast<uint32_t>(writable);
        disc_.conf.freeBlocks = Clamp32(area - writable);
    }
    areaEnd_ = Clamp32(area);
    disc_.conf.endAddress = cd ? Clamp32(int64_t{end} + 150) : end;
}

void VirtLayout::LayoutDisc() {
    DriveConfig& conf = disc_.conf;
    // The bit is cleared first and set again only when both the feature and the medium allow it,
    // so no value from an earlier medium survives.
    conf.mediumBits &= ~uint8_t{MEDIUM_BIT_ERASABLE};
    if ((conf.features & 0x10000) != 0 && MediumIn(conf.mediumType, {2, 12, 13, 15, 20, 31, 33, 35, 37, 43}))
        conf.mediumBits |= MEDIUM_BIT_ERASABLE;
    ComputeDataOffsets();
    ComputeExtents();
    SetDiscStatus();
    const uint8_t last = conf.lastTrack;
    // The last end is read from the extents in the table, so ComputeExtents must have run before
    // this point. EndAddress and NextWritableAddress both build on it.
    const uint32_t lastEnd =
        disc_.HasTrack() ? Clamp32(int64_t{disc_.toc.entries[last].start} + disc_.toc.entries[last].length) : 0;
    const uint32_t end = EndAddress(lastEnd);
    SetWritableArea(end, NextWritableAddress(lastEnd));
}

// ---- session layouts ----------------------------------------------------------------------

bool VirtLayout::Continues(const SessionBlock* block) const {
    return disc_.Holds(block->firstTrack);
}

DevStatus VirtLayout::LayoutSession(SessionBlock* block, bool* discAtOnceDropped) const {
    const DriveMediumType medium = disc_.conf.mediumType;
    // A block whose first track is already on the disc describes that one track, so it cannot be
    // disc-at-once and must hold exactly one track. The output flag is only ever set to true here;
    // the caller has to start it as false.
    if (Continues(block)) {
        if (block->discAtOnce != 0)
            *discAtOnceDropped = true;
        block->discAtOnce = 0;
        if (block->trackCount != 1)
            return DEV_NOT_SUPPORTED;
    }
    block->freeBlocks = disc_.conf.freeBlocks;
    if (medium <= 2)
        return LayoutCd(block);
    if (MediumIn(medium, {10, 11, 12, 14, 17, 18, 19}))
        return LayoutDvd(block);
    if (medium == 41)
        return LayoutBd(block);
    // Other media need no placement: the block goes back with only its free blocks filled in, and
    // discAtOnce cleared if it names an existing track.
    return DEV_OK;
}

DevStatus VirtLayout::PlaceDvdTracks(SessionBlock* block, bool dao, bool narrow, uint64_t* sessionEnd) const {
    const bool continuation = Continues(block);
    uint64_t address = nextWritable_ != kNoAddress ? nextWritable_ : 0;
    uint64_t firstStart = address;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        ClearCdGaps(track);
        // An existing track keeps its start from the disc's table, and the session length comes
        // out as just the track's own length. None of the rounding below applies.
        if (continuation) {
            track.start = disc_.toc.entries[block->firstTrack].start;
            firstStart = track.start;
            address = uint64_t{track.start} + track.length;
            continue;
        }
        TakeAtLeastOneBlock(track);
        // The post-gap is first stretched so that the track ends on a multiple of 16, and then
        // only whole units of 16 go into the length. Length 100 and post-gap 20 give a post-gap of
        // 28: disc-at-once makes the length 116, otherwise one unit is held back and it stays 100.
        // The next track starts at 128 either way.
        track.postGap = static_cast<uint32_t>(RoundUp(uint64_t{track.length} + track.postGap, 16) - track.length);
        if (!dao && track.postGap >= 16)
            track.postGap -= 16;
        track.length += track.postGap / 16 * 16;
        track.postGap = 0;
        track.start = static_cast<uint32_t>(address);
        if (i == 0)
            firstStart = address;
        address = uint64_t{track.start} + track.length;
        // The 16 blocks follow each track outside disc-at-once, except the last one on media 14
        // and 17, where NextWritableAddress adds 16 itself when it works out the next start.
        if (!dao && !(narrow && i + 1 == block->trackCount))
            address += 16;
        address = RoundUp(address, 16);
    }
    // The address is summed in 64 bits, so an overflow shows here. By then the tracks have already
    // been changed, so their values mean nothing after this failure.
    if (address > 0xFFFFFFFFu)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = static_cast<uint32_t>(address - firstStart);
    *sessionEnd = address;
    return DEV_OK;
}

void VirtLayout::SetDvdLeadInOut(SessionBlock* block, uint64_t sessionEnd, bool dao, bool narrow) const {
    const bool hasTrack = disc_.conf.lastTrack != 0;
    const bool firstSession = disc_.conf.lastSession <= 1 && !hasTrack;
    const bool closesDisc = block->closing == SESSION_CLOSE_DISC || block->closing == SESSION_CLOSE_DISC_VARIANT;
    if (narrow) {
        block->leadIn = firstSession ? 53120 : 1024;
        block->leadOut = closesDisc ? 5120 : 1024;
        return;
    }
    if (dao) {
        block->leadIn = 53344;
        // The lead-out fills the session up to block 534016 and then adds a fixed part: an end of
        // 500000 gives 34016 + 151552 = 185568. Past 534016 only the fixed part remains.
        const int64_t rest = 534016 - static_cast<int64_t>(sessionEnd);
        block->leadOut = static_cast<uint32_t>((rest > 0 ? rest : 0) + (sessionEnd >= 1267456 ? 0x2E000 : 0x25000));
        return;
    }
    // While the disc has no track, 592 blocks come off the free count, matching what EndAddress
    // takes off for media 11 and 12 once a track exists. The guard keeps a small count from
    // wrapping.
    if (!hasTrack)
        block->freeBlocks = block->freeBlocks >= 592 ? block->freeBlocks - 592 : 0;
    block->leadIn = firstSession ? 53344 : 96;
    uint32_t leadOut;
    if (firstSession)
        leadOut = sessionEnd < 534016 ? 28672 : sessionEnd < 1267456 ? 37888 : 47104;
    else
        leadOut = sessionEnd < 534016 ? 6144 : sessionEnd < 1267456 ? 7680 : 9728;
    if (!closesDisc)
        leadOut -= 96;
    else
        leadOut *= firstSession ? 4 : 20;
    // A short session is padded up to block 65280. The padding comes after the scaling so that it
    // is not multiplied: a first session ending at 50000 gets 28672 - 96 + 15280 = 43856 when the
    // disc stays open, and 28672 * 4 + 15280 = 129968 when it is closed.
    if (sessionEnd < 65280)
        leadOut += static_cast<uint32_t>(65280 - sessionEnd);
    block->leadOut = leadOut;
}

DevStatus VirtLayout::LayoutDvd(SessionBlock* block) const {
    const DriveMediumType medium = disc_.conf.mediumType;
    const bool narrow = medium == 14 || medium == 17;
    // The flag is cleared in the block before it is read into dao, so placement and lead-in both
    // treat these media as not disc-at-once and the caller sees the change.
    if (narrow)
        block->discAtOnce = 0;
    const bool dao = block->discAtOnce != 0;
    uint64_t sessionEnd = 0;
    const DevStatus status = PlaceDvdTracks(block, dao, narrow, &sessionEnd);
    if (status != DEV_OK)
        return status;
    // The count must be set before SetDvdLeadInOut, which may take 592 off it; setting it
    // afterwards would undo that.
    block->freeBlocks = disc_.conf.freeBlocks;
    SetDvdLeadInOut(block, sessionEnd, dao, narrow);
    return DEV_OK;
}

DevStatus VirtLayout::LayoutBd(SessionBlock* block) const {
    block->discAtOnce = 0;
    // With this medium bit set, every kind of closing becomes closing the disc; only leaving the
    // session open is kept.
    if ((disc_.conf.mediumBits & 16) != 0 && block->closing != SESSION_LEAVE_OPEN)
        block->closing = SESSION_CLOSE_DISC;
    block->leadIn = 0;
    block->leadOut = 0;
    block->freeBlocks = disc_.conf.freeBlocks;
    // A block without tracks is accepted: it gets a session length of 0 and its tracks are not
    // looked at.
    if (block->trackCount == 0) {
        block->sessionLength = 0;
        return DEV_OK;
    }
    const bool continuation = Continues(block);
    uint64_t address = nextWritable_ != kNoAddress ? nextWritable_ : 0;
    uint64_t firstStart = address;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        ClearCdGaps(track);
        if (continuation) {
            track.start = disc_.toc.entries[block->firstTrack].start;
            firstStart = track.start;
            address = uint64_t{track.start} + track.length;
            continue;
        }
        TakeAtLeastOneBlock(track);
        // The whole rounding goes into the length, unlike the DVD placement, so a new track is
        // always a multiple of 32 long: 100 blocks become 128.
        track.postGap = static_cast<uint32_t>(RoundUp(uint64_t{track.length} + track.postGap, 32) - track.length);
        track.length += track.postGap;
        track.postGap = 0;
        track.start = static_cast<uint32_t>(address);
        if (i == 0)
            firstStart = address;
        // The start may not be a multiple of 32 when the next writable address is not, so the end
        // is rounded too: start 10 and length 32 put the next track at 64, not 42.
        address = RoundUp(uint64_t{track.start} + track.length, 32);
    }
    if (address > 0xFFFFFFFFu)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = static_cast<uint32_t>(address - firstStart);
    return DEV_OK;
}

// ---- the CD layout ---------------------------------------------------------------------------

// Track-at-once: audio tracks take their pause into the pre-gap and two
// post-gap blocks into the count; data tracks get their 150.
void VirtLayout::TrackAtOnceGaps(SessionBlock* block, uint8_t discClass) const {
    uint8_t previous = discClass;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        const uint8_t cls = ClassOf(track.BlockMode());
        if (cls == 0) {
            // The pause must be added before it is zeroed. PostGapCounts and PreGapRules then see
            // the full gap in the pre-gap alone.
            track.preGap += track.pause;
            track.pause = 0;
            CountTwoPostGapBlocks(track);
        } else {
            if (track.preGap != 150) {
                track.preGap = 150;
                track.adjustment |= 4;
            }
            // Only a data track that changes class loses its pause here. One of the same class
            // keeps it for PreGapRules, which folds it into the pre-gap.
            if (cls != previous && track.pause != 0) {
                track.pause = 0;
                track.adjustment |= 2;
            }
        }
        previous = cls;
    }
}

// Pre-gaps written with the data where the device allows it, and the post-gap count.
void VirtLayout::PostGapCounts(SessionBlock* block, bool dao) const {
    const uint32_t caps = disc_.conf.capabilities;
    const uint32_t features = disc_.conf.features;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        if (!dao) {
            if ((features & 0x20) == 0)
                track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
            // Without this capability the pre-gap is fixed at 150, even for an audio track that
            // has just taken in its pause: 150 + 75 goes back to 150. LayoutCd skips PreGapRules
            // in that case, so the value stays.
            if ((caps & 0x20) == 0 && track.preGap != 150) {
                track.preGap = 150;
                track.adjustment |= 4;
            }
            CountTwoPostGapBlocks(track);
            continue;
        }
        if ((features & 0x10) == 0)
            track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
        // Disc-at-once keeps no separate count. Its blocks go to the post-gap if there is one,
        // otherwise to the length, so the track's total stays the same: count 2 with post-gap 150
        // gives 152.
        const uint32_t extra = PostGapCount(track);
        if (extra != 0) {
            if (track.postGap != 0)
                track.postGap += extra;
            else
                track.length += extra;
            track.adjustment |= 8;
            SetPostGapCount(track, 0);
        }
    }
}

// A track that exists on the disc keeps its room: its extent less the gaps of
// the next track of its session.
void VirtLayout::KeepContinuedRoom(const SessionBlock* block, SessionTrack& track) const {
    const uint32_t number = block->firstTrack;
    // An extent of 1000 followed by a track with a pre-gap of 150 leaves 850 blocks; with a count
    // of 2 and no post-gap the length becomes 848. The length asked for is replaced, and
    // adjustment bit 1 tells the caller so.
    int64_t room = disc_.toc.entries[number].length;
    if (number < disc_.conf.lastTrack && disc_.toc.entries[number + 1].session == disc_.toc.entries[number].session)
        room -= int64_t{disc_.tracks[number + 1].pause} + disc_.tracks[number + 1].preGap;
    if (room < 0)
        room = 0;
    const uint32_t extra = PostGapCount(track);
    // When the post-gap does not fit, it is cut before the length is worked out: a room of 100
    // with count 2 and post-gap 150 leaves a post-gap of 98 and a length of 0.
    if (int64_t{track.postGap} + extra > room) {
        track.postGap = static_cast<uint32_t>(room > extra ? room - extra : 0);
        track.adjustment |= 16;
    }
    const int64_t length = room - track.postGap - extra;
    const uint32_t newLength = static_cast<uint32_t>(length > 0 ? length : 0);
    if (newLength != track.length)
        track.adjustment |= 1;
    track.length = newLength;
}

// Post-gaps into the length where the device keeps none apart, and for
// reserved tracks; a new track is at least 300 blocks long.
void VirtLayout::FoldPostGaps(SessionBlock* block, bool continuation) const {
    const uint32_t caps = disc_.conf.capabilities;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        // Folding comes first, so that KeepContinuedRoom and the minimum below work on the final
        // split between length and post-gap.
        if ((caps & 0x2000) == 0 || (track.modeWord & TRACK_RESERVED_OPEN) != 0) {
            track.length += track.postGap;
            track.postGap = 0;
        }
        if (continuation) {
            KeepContinuedRoom(block, track);
        } else if (uint64_t{track.length} + track.postGap < 300) {
            // The post-gap counts towards the 300 but the count field does not: length 100 and
            // post-gap 150 become length 150 and post-gap 150.
            track.length = 300 > track.postGap ? 300 - track.postGap : 0;
            track.adjustment |= 1;
        }
    }
}

// The pre-gaps and pauses between tracks of different classes and modes.
void VirtLayout::PreGapRules(SessionBlock* block, bool dao, bool lastInSession, uint8_t discClass) const {
    const uint8_t last = disc_.conf.lastTrack;
    uint8_t previous = discClass;
    // The 0 is never compared for a first track: the mode is looked at only when the previous
    // track has class 0, and then it comes from the disc or from the track before.
    uint32_t previousMode = lastInSession ? disc_.toc.entries[last].blockMode : 0;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        const uint32_t mode = track.BlockMode();
        const uint8_t cls = ClassOf(mode);
        const bool first = previous == kModeClassNone;
        if (cls == 0) {
            if (previous != 0)
                AudioPreGap(track, first);
            else if (previousMode != mode)
                KeepPauseBetween(track);
        } else if (first) {
            FirstDataPreGap(track);
        } else if (previous != cls) {
            // Outside disc-at-once nothing is needed, because TrackAtOnceGaps has already dropped
            // the pause and set the pre-gap to 150.
            if (dao)
                ClassChangePreGap(track);
        } else if (track.pause != 0) {
            track.preGap += track.pause;
            track.pause = 0;
            track.adjustment |= 2;
        }
        // Both values move on after every track, so each one is judged against its direct
        // neighbour. Audio tracks of the same mode pass through with their gaps untouched.
        previous = cls;
        previousMode = mode;
    }
}

// Where the device keeps post-gaps apart, each lies between 150 and 225 blocks.
void VirtLayout::BoundPostGaps(SessionBlock* block) const {
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        const uint32_t extra = PostGapCount(track);
        const uint64_t gap = uint64_t{track.postGap} + extra;
        if (gap == 0)
            continue;
        // Too short a post-gap becomes data, but the count stays: post-gap 100 with count 2 makes
        // 102, so the length grows by 100 and the post-gap becomes 0.
        if (gap < 150) {
            track.length += track.postGap;
            track.postGap = 0;
            track.adjustment |= 16;
        } else if (gap > 225) {
            // The excess moves into the length and the total is kept: post-gap 298 with count 2
            // makes 300, so the length grows by 75 and the post-gap becomes 223.
            track.length += static_cast<uint32_t>(gap - 225);
            track.postGap = 225 > extra ? 225 - extra : 0;
            track.adjustment |= 16;
        }
    }
}

// The format decided by the disc's tracks of the last session from `from` on,
// -1 when they leave it open.
int VirtLayout::ScanDiscTracks(uint32_t from, uint8_t firstClass, uint8_t decided2) const {
    for (uint32_t n = from; n <= disc_.conf.lastTrack; ++n) {
        const uint32_t mode = disc_.toc.entries[n].blockMode;
        if (DecidesMode2(mode))
            return decided2;
        if (DecidesMode1(mode))
            return 1;
        // After a first track of class 2, a class 1 track ends the scan undecided, and
        // ResolveSessionFormat goes on to the tracks of the new block.
        if (firstClass == 2 && ClassOf(mode) == 1)
            return -1;
    }
    return -1;
}

// Session format 240 resolved from the mode classes of the session's tracks.
void VirtLayout::ResolveSessionFormat(SessionBlock* block, bool lastInSession) const {
    if (block->format != kSessionFormatAuto)
        return;
    uint32_t firstMode;
    uint32_t discFrom = 0;
    if (lastInSession) {
        // Walks back from the last track to the first one of its session: with tracks 4 and 5 in
        // session 2, f stops at 4. The first track on the disc bounds the walk.
        uint32_t f = disc_.conf.lastTrack;
        while (f > disc_.conf.firstTrack && disc_.toc.entries[f - 1].session == disc_.conf.lastSession)
            --f;
        firstMode = disc_.toc.entries[f].blockMode;
        discFrom = f;
    } else {
        firstMode = block->trackCount != 0 ? block->tracks[0].BlockMode() : 1;
    }
    const uint8_t firstClass = ClassOf(firstMode);
    // Class 1 leads to format 2. Otherwise the disc state decides: state 4, which
    // ExamineDescriptor sets on finding a CD-I descriptor, gives 4, and any other state gives 3.
    const uint8_t decided2 = firstClass == 1 ? 2 : disc_.conf.discState == 4 ? 4 : 3;
    int format = -1;
    if (firstClass == 0)
        format = 0;
    else if (lastInSession)
        format = ScanDiscTracks(firstClass == 1 ? discFrom + 1 : discFrom, firstClass, decided2);
    // Tracks on the disc take precedence; the block's own tracks are asked only when those leave
    // the format open. If they do not settle it either, format 1 stands.
    if (format < 0) {
        format = 1;
        for (uint32_t i = 0; i < block->trackCount; ++i) {
            const uint32_t mode = block->tracks[i].BlockMode();
            if (DecidesMode2(mode)) {
                format = decided2;
                break;
            }
            if (DecidesMode1(mode) || (firstClass == 2 && ClassOf(mode) == 1))
                break;
        }
    }
    block->format = static_cast<uint8_t>(format);
}

// Start addresses from the next writable address; the session length, the
// closing and the next session's start.
DevStatus VirtLayout::PlaceCdTracks(SessionBlock* block, bool continuation) const {
    // The cast to a signed 32-bit number restores -150 for a blank disc, so a first track with a
    // pre-gap of 150 starts at 0.
    const int64_t from = nextWritable_ != kNoAddress ? static_cast<int32_t>(nextWritable_) : 0;
    int64_t address = from;
    int64_t firstStart = from;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        if (continuation) {
            const uint8_t number = block->firstTrack;
            track.start = disc_.toc.entries[number].start;
            // The session is measured from before the gaps recorded for the track, so its length
            // covers them just as it does for a new session.
            firstStart = int64_t{track.start} - disc_.tracks[number].pause - disc_.tracks[number].preGap;
            address = int64_t{track.start} + track.length + track.postGap + PostGapCount(track);
            continue;
        }
        address += int64_t{track.pause} + track.preGap;
        // A first track on a blank disc with less than 150 blocks of gap would start below 0 and
        // is refused here; the tracks placed before a refusal keep their new starts.
        if (address < 0 || address > 0xFFFFFFFFll)
            return DEV_DOES_NOT_FIT;
        track.start = static_cast<uint32_t>(address);
        address += int64_t{track.length} + track.postGap + PostGapCount(track);
    }
    if (address > 0xFFFFFFFFll)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = Clamp32(address - firstStart);
    block->freeBlocks = disc_.conf.freeBlocks;
    // A session is closed for another one only if more than 7202 blocks would be left after it: a
    // length of 1152 needs over 8354 free blocks, otherwise the whole disc is closed.
    if (block->closing == SESSION_CLOSE_SESSION && uint64_t{block->sessionLength} + 7202 >= block->freeBlocks)
        block->closing = SESSION_CLOSE_DISC;
    // This looks at the closing as possibly changed just above. The lead-out is used as the block
    // brought it, since no step of the CD layout sets it: address 1002 with a lead-out of 6750
    // gives 12252.
    if (block->closing == SESSION_CLOSE_SESSION)
        block->nextSession = Clamp32(address + block->leadOut + 4500);
    else
        block->nextSession = 0xFFFFFFFFu;
    return DEV_OK;
}

DevStatus VirtLayout::LayoutCd(SessionBlock* block) const {
    const bool dao = block->discAtOnce != 0;
    const uint8_t last = disc_.conf.lastTrack;
    const bool continuation = Continues(block);
    // The class of the track before the session: the disc's last track when it
    // belongs to the last session.
    const bool lastInSession = last != 0 && disc_.toc.entries[last].session == disc_.conf.lastSession;
    const uint8_t discClass = lastInSession ? ClassOf(disc_.toc.entries[last].blockMode) : kModeClassNone;
    // The gaps of an existing track are already on the disc, so a continuation goes only through
    // FoldPostGaps and PlaceCdTracks. For a new session TrackAtOnceGaps must come before
    // PostGapCounts, which checks the pre-gap with the pause already in it.
    if (!continuation) {
        if (!dao)
            TrackAtOnceGaps(block, discClass);
        PostGapCounts(block, dao);
    }
    FoldPostGaps(block, continuation);
    if (!continuation) {
        if (dao || (disc_.conf.capabilities & 0x20) != 0)
            PreGapRules(block, dao, lastInSession, discClass);
        // Without this capability FoldPostGaps has already moved the post-gaps into the lengths,
        // so there is nothing left to bound.
        if ((disc_.conf.capabilities & 0x2000) != 0)
            BoundPostGaps(block);
        // Bit 26 only for the mode-2 family.
        for (uint32_t i = 0; i < block->trackCount; ++i) {
            if (ClassOf(block->tracks[i].BlockMode()) != 2)
                block->tracks[i].modeWord &= ~uint32_t{TRACK_FORM2_FAMILY};
        }
        ResolveSessionFormat(block, lastInSession);
    }
    return PlaceCdTracks(block, continuation);
}

// ---- content recognition -----------------------------------------------------------------------

namespace {

bool JolietEscape(const uint8_t* sector) {
    return sector[88] == 0x25 && sector[89] == 0x2F && (sector[90] == 0x40 || sector[90] == 0x43 || sector[90] == 0x45);
}

// Copying the bytes allows any alignment; the value is read in the machine's own byte order.
uint32_t Get32(const uint8_t* p) {
    uint32_t value = 0;
    memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

// One volume descriptor at `address`: true when the search ends there.
bool VirtLayout::ExamineDescriptor(const uint8_t* sector, uint32_t address, bool* udf) {
    DriveConfig& conf = disc_.conf;
    const uint8_t type = sector[0];
    if (memcmp(sector + 1, "CD001", 5) == 0) {
        if (type == 1) {
            conf.contentBits |= 2;
            // The tests are ordered and the first match wins: a sector with the "MTR " mark gets
            // state 5 without being checked for CD-XA.
            if (memcmp(sector + 446, "MTR ", 4) == 0)
                conf.discState = 5;
            else if (memcmp(sector + 1024, "CD-XA001", 8) == 0)
                conf.discState = memcmp(sector + 8, "CD-RTOS CD-BRIDGE", 17) == 0 ? 3 : 6;
            else if (conf.mediumType == 0 && conf.firstSession == 2 && conf.firstTrack == conf.lastTrack &&
                     memcmp(sector + 40, "AUDIO           ", 16) == 0 && Get32(sector + 80) == 409600)
                conf.mediumBits |= 8;
        } else if (type == 2 && JolietEscape(sector)) {
            // State 6 comes from an earlier type 1 descriptor, so this change depends on the
            // descriptors being examined in disc order.
            conf.contentBits |= 4;
            if (conf.discState == 6)
                conf.discState = 3;
        }
        return type == 255;
    }
    if (memcmp(sector + 1, "CD-I ", 5) == 0) {
        conf.contentBits |= 2;
        conf.discState = 4;
        return false;
    }
    // This layout has its own block address in the first four bytes, so the caller must pass the
    // absolute address; a mismatch falls through and ends the search.
    if (memcmp(sector + 9, "CDROM", 5) == 0 && Get32(sector) == address) {
        if (sector[8] == 1)
            conf.contentBits |= 1;
        return sector[8] == 255;
    }
    // Any sector of another kind ends the search. This one only leaves a note for
    // RecogniseFirstTrack, which then skips the UDF tag read.
    if (memcmp(sector + 1, "BEA01", 5) == 0)
        *udf = true;
    return true;
}

// A UDF descriptor tag of identifier 2 with its checksum at block 256 (or 512).
bool VirtLayout::FindUdfTag(const VirtBlockReader& reader, uint32_t payload) {
    uint8_t block[4 * 2448];
    uint32_t done = 0;
    DevStatus status = reader.read(reader.context, 256, 1, block, &done);
    // The second byte of the status tells why the read failed. Only keys 8 and 5 lead to the
    // second try at block 512; any other failure means no tag.
    const uint32_t key = (status >> 8) & 0xFF;
    if (status != DEV_OK && (key == 8 || key == 5))
        status = reader.read(reader.context, 512, 1, block, &done);
    if (status != DEV_OK)
        return false;
    const uint8_t* tag = block + payload;
    const uint16_t identifier = static_cast<uint16_t>(tag[0] | (tag[1] << 8));
    uint8_t sum = 0;
    // Byte 4 holds the checksum itself and is left out; the sum of the other 15 bytes wraps at
    // 256.
    for (int i = 0; i < 16; ++i) {
        if (i != 4)
            sum = static_cast<uint8_t>(sum + tag[i]);
    }
    return (identifier == 2 || identifier == 0xFF02) && sum == tag[4];
}

void VirtLayout::RecogniseFirstTrack(const VirtBlockReader& reader) {
    const uint8_t first = disc_.conf.firstTrack;
    const DevTrackEntry& entry = disc_.toc.entries[first];
    const VirtTrack& record = disc_.tracks[first];
    const BlockModeInfo mode = BlockModeOf(entry.blockMode);
    const uint32_t size = mode.size;
    // A mode without a block size has nothing to read, and the divisions below need a size above
    // 0.
    if (size == 0)
        return;
    // The logical sectors of 2,048 bytes sit at an offset inside larger blocks.
    uint32_t payload = 0;
    if (size == 2336 || size == 2332)
        payload = 8;
    else if (size == 2352 || size == 2448)
        payload = mode.modeClass == 2 ? 24 : 16;
    const uint32_t logical = size > 2048 ? 2048 : size;
    // The descriptors begin 32768 bytes into the track and are 2048 bytes apart: blocks of 2048 or
    // more give d = 16 and p = 1, blocks of 512 give d = 64 and p = 4.
    const uint32_t d = (32768 + logical - 1) / logical;
    const uint32_t p = (2048 + logical - 1) / logical;
    const bool written = entry.state != 0 && entry.state != 0xFF;
    const uint64_t end = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
    uint8_t block[4 * 2448];
    bool udf = false;
    // The first descriptor must lie within the written part, and one descriptor's blocks must fit
    // the buffer. Otherwise the loop is skipped, but the UDF tag below is still looked for.
    if (written && uint64_t{d} + p <= end && p * size <= sizeof block) {
        bool stop = false;
        for (uint32_t at = d; at <= 255 && !stop; at += p) {
            uint32_t done = 0;
            if (reader.read(reader.context, entry.start + at, p, block, &done) != DEV_OK)
                break;
            stop = ExamineDescriptor(block + payload, entry.start + at, &udf);
        }
    }
    if (udf || FindUdfTag(reader, payload))
        disc_.conf.contentBits |= 8;
}

void VirtLayout::DetectContent(const VirtBlockReader& reader) {
    DriveConfig& conf = disc_.conf;
    conf.volumeSelect[0] = conf.volumeSelect[1] = 0;
    conf.volumeSelectWord = 0;
    conf.contentBits = 0;
    // ExamineDescriptor only ever sets this bit and the content bits, so they have to be cleared
    // before each recognition. The disc state is not reset and keeps its value unless a descriptor
    // changes it.
    conf.mediumBits &= ~uint8_t{8};
    if (disc_.HasTrack() && conf.firstTrack < kImageTrackNumbers)
        RecogniseFirstTrack(reader);
    // The fallback applies only after recognition found nothing, so it never mixes with a detected
    // file system.
    if (conf.contentBits == 0 && MediumIn(conf.mediumType, {30, 31, 32, 33, 34, 35, 36, 37, 42, 43}))
        conf.contentBits = 0x8000;
}
