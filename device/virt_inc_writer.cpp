// The image recorder's incremental writer: opening a track, writing, seeking,
// flushing and closing it, the emulated parameter record, and the format
// requests step by step.
#include "device/virt_inc_writer.h"

#include <cstring>

#include "device/virt_dev.h"

namespace {

// Takes one incremental track of the emulated recorder from opening to closing. The disc, the
// session block and the write position live in the device, and just the state of the open track is
// kept here. The parameter record is recomputed from both before steps that need current
// addresses. Opening comes first, then an optional callback and format request, which are refused
// once data has been written, then writing, seeking and flushing; closing also advances or ends
// the session. A format request runs through a job record that successive checks complete before
// one operation per type changes the disc.
constexpr uint64_t kSeekStep = 0x40000000;

// With unit 16 a value of 33 becomes 48 and 48 stays 48. Units 0 and 1 leave the value alone, so a
// missing packet size causes no division by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

// The lower bound also keeps 0 from becoming the divisor in later packet arithmetic.
bool PacketInRange(uint32_t packet) {
    return packet >= 1 && packet <= 999999;
}

}  // namespace

// The kept-end pair is not reset here, because Open sets both of its fields for the track it
// opens.
void VirtIncWriter::Clear() {
    memset(&params_, 0, sizeof params_);
    memset(static_cast<void*>(&callback_), 0, sizeof callback_);
    // The record carries its own size, so an empty one is zero except for the length.
    callback_.length = sizeof callback_;
    appendOnly_ = false;
    packetAdopted_ = false;
    writeParams_ = 0;
    track_ = kNoTrackIndex;
    fromSetSession_ = false;
}

// ---- opening -----------------------------------------------------------------------------------

// The track that opening `track` opens (0: the last open track or a new one).
uint8_t VirtIncWriter::OpenedNumber(uint8_t track, DevStatus* status) const {
    const VirtDisc& disc = dev_.disc_;
    const uint8_t last = disc.conf.lastTrack;
    *status = DEV_OK;
    // On medium 13 with disc state 0, asking for track 1 means the same as asking for the next
    // track.
    if (track == 0 || (track == 1 && disc.conf.mediumType == 13 && disc.conf.discState == 0)) {
        // An invisible last track is still being written, so it is resumed instead of a new number
        // being started.
        if (last != 0 && disc.toc.entries[last].state == TRACK_INVISIBLE)
            return last;
        if (!disc.appendable)
            *status = DEV_NOT_LOCKED;
        else if (last >= kImageMaxTrack || disc.conf.freeBlocks == 0)
            *status = DEV_DOES_NOT_FIT;
        // The number is returned even when the status reports a failure, so the caller has to test
        // the status before using it.
        return static_cast<uint8_t>(last + 1);
    }
    const uint8_t state = disc.toc.entries[track].state;
    if (!disc.Holds(track) || (state != TRACK_PACKET_FORMATTED && state != TRACK_INVISIBLE))
        *status = DEV_NOT_SUPPORTED;
    return track;
}

DevStatus VirtIncWriter::Open(uint8_t track) {
    VirtDisc& disc = dev_.disc_;
    // A sequential session and an incremental track share the device's write position and session
    // block, so one shuts out the other.
    if (dev_.sequentialSession_ || dev_.incTrackOpen != 0)
        return DEV_BUSY;
    if ((disc.conf.features & 0x60000) == 0)
        return DEV_NOT_SUPPORTED;
    DevStatus failure = DEV_OK;
    const uint8_t number = OpenedNumber(track, &failure);
    if (failure != DEV_OK)
        return failure;
    const DriveMediumType medium = disc.conf.mediumType;
    const bool existing = disc.Holds(number);
    const SessionBlock& next = dev_.next_;
    // With a first track of 3 and a count of 2, numbers 3 and 4 belong to the set session, and
    // number 4 selects session track index 1.
    if (dev_.sessionValid_ && dev_.sessionSet_ && next.trackCount != 0 && number >= next.firstTrack &&
        number < next.firstTrack + next.trackCount) {
        // The tracks of a session set by SetSession.
        fromSetSession_ = true;
        dev_.sessionTrack_ = static_cast<uint8_t>(number - next.firstTrack);
    } else {
        // Outside a set session a session of one track is formed around the number. A track of the
        // table passes on its mode, length and pre-gap; a new one starts with mode 1 on a CD, or
        // with the mode of the medium's block size, such as 34 for 2048 bytes.
        VirtTrackRequest request = {};
        request.track = existing ? number : 0;
        if (existing) {
            request.blockMode = disc.toc.entries[number].blockMode;
            request.length = disc.tracks[number].length;
            request.preGap = disc.tracks[number].preGap;
        } else {
            request.blockMode = static_cast<uint8_t>(IsCdMedium(medium) ? 1 : ModeOfBlockSize(disc.conf.blockSize));
        }
        failure = dev_.ResetNextSession(&request);
        fromSetSession_ = false;
        dev_.sessionTrack_ = 0;
    }
    // Nothing has been marked open up to here, so a failed request leaves the writer without an
    // open track.
    if (failure != DEV_OK)
        return failure;
    const bool spare = (disc.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
    // 33805 is 0x840D and 33796 is 0x8404: the listed media, and 41 to 43 with spare areas,
    // additionally get bits 8 and 1.
    writeParams_ = MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37}) || (medium >= 41 && medium <= 43 && spare)
                       ? 33805
                       : 33796;
    appendOnly_ = false;
    packetAdopted_ = false;
    track_ = number;
    // A resumed track counts what its record already shows as kept. A new or complete track starts
    // from 0.
    keptEnd_ = existing && disc.tracks[number].writtenEnd != kWrittenComplete ? disc.tracks[number].writtenEnd : 0;
    keptOnce_ = false;
    // Remembers the last track in the table before this writer adds one. Close sets the mark back
    // to none.
    dev_.rollbackAfter_ = disc.conf.lastTrack;
    dev_.incTrackOpen = 1;
    // Cleared before the record is built, because with data written the next writable address
    // would come from the device's live position.
    dev_.incDataWritten = 0;
    BuildParams();
    return DEV_OK;
}

DevStatus VirtIncWriter::SetCallback(const DevIncCallback* record) {
    if (dev_.incTrackOpen == 0)
        return DEV_NOT_SUPPORTED;
    // The callback may be exchanged just between opening and the first data. A null record is
    // valid and restores the empty one.
    if (dev_.incDataWritten != 0)
        return DEV_BUSY;
    if (record != nullptr) {
        memcpy(static_cast<void*>(&callback_), record, sizeof callback_);
    } else {
        memset(static_cast<void*>(&callback_), 0, sizeof callback_);
        callback_.length = sizeof callback_;
    }
    return DEV_OK;
}

// ---- the parameter record ----------------------------------------------------------------------

void VirtIncWriter::BuildParams() {
    const VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    memset(&params_, 0, sizeof params_);
    params_.length = sizeof params_;
    const uint8_t number = track_;
    params_.track = number;
    const SessionBlock& next = dev_.next_;
    const uint8_t index = dev_.sessionTrack_;
    // The index is checked against the session's track count, since it can be the none marker or
    // lie past the last track after a close.
    const SessionTrack* sessionTrack = index != kNoTrackIndex && index < next.trackCount ? &next.tracks[index] : nullptr;
    if (number != kNoTrackIndex && number < kImageTrackNumbers && disc.Holds(number)) {
        const DevTrackEntry& entry = disc.toc.entries[number];
        const VirtTrack& record = disc.tracks[number];
        params_.blockMode = entry.blockMode;
        params_.trackLength = record.length;
        params_.packetSize = record.packetSize;
        params_.trackStart = entry.start;
        const bool complete = record.writtenEnd == kWrittenComplete;
        const uint32_t written = complete ? record.length : record.writtenEnd;
        // While data is being written the device's position decides, since the record in the table
        // may lag behind it.
        if (dev_.incDataWritten != 0 && dev_.writeTrack_ == number)
            params_.nextWritable = entry.start + dev_.writeBlock_;
        else if (complete && !disc.Erasable() && appendOnly_)
            params_.nextWritable = kNoAddress;
        else if (complete || written >= record.length)
            params_.nextWritable = disc.Erasable() || !appendOnly_ ? entry.start : kNoAddress;
        else
            params_.nextWritable = entry.start + written;
        // A track starting at 1000 with 320 of 500 blocks written gives next writable 1320 and 180
        // free blocks. A complete one has none free.
        params_.freeBlocks = complete ? 0 : record.length - written;
    } else if (sessionTrack != nullptr) {
        params_.blockMode = sessionTrack->BlockMode();
        params_.trackLength = sessionTrack->length + sessionTrack->postGap;
        // A session track has no packet size of its own yet, so an open reserved one is reported
        // as having variable packets.
        params_.packetSize = (sessionTrack->modeWord & TRACK_RESERVED_OPEN) != 0 ? 0xFFFFFFFFu : 0;
        params_.trackStart = sessionTrack->start;
        params_.nextWritable = sessionTrack->start;
        params_.freeBlocks = disc.conf.freeBlocks;
    }
    // Modes 3 and 6 are reported as mode 2. This has to precede the size lookup, so that the
    // record says 2048 bytes and not 2332 or 2336.
    if (params_.blockMode == 3 || params_.blockMode == 6)
        params_.blockMode = 2;
    params_.blockSize = BlockModeOf(params_.blockMode).size;
    if (IsCdMedium(medium)) {
        params_.packetGranularity = 1;
        params_.startOffset = 150;
    } else if (MediumIn(medium, {10, 11, 12, 13, 15, 18, 19, 20, 21})) {
        params_.packetGranularity = 16;
    } else if (medium == 14 || medium == 17) {
        params_.packetGranularity = 16;
        params_.startOffset = 16;
    } else if (medium == 32 || medium == 33) {
        // Packets of 64 KiB: 32 blocks of 2048 bytes or 16 of 4096. An unset block size falls back
        // to 1.
        params_.packetGranularity = disc.conf.blockSize != 0 ? 0x10000 / disc.conf.blockSize : 1;
    } else if (medium >= 40 && medium <= 43) {
        params_.packetGranularity = 32;
    } else {
        params_.packetGranularity = 1;
    }
    // Comes after the choice by medium because it overrides it: once a packet size is adopted, the
    // track's own fixed size is the granularity.
    if (packetAdopted_ && params_.packetSize != 0 && params_.packetSize != 0xFFFFFFFFu)
        params_.packetGranularity = params_.packetSize;
    params_.linkBlocks = dev_.layout_.LinkGap();
    params_.writeParams = writeParams_;
}

// ---- writing -----------------------------------------------------------------------------------

DevStatus VirtIncWriter::CheckWrite() {
    const VirtDisc& disc = dev_.disc_;
    if (dev_.incTrackOpen == 0)
        return DEV_NOT_SUPPORTED;
    if (dev_.sessionTrack_ == kNoTrackIndex)
        return DEV_BUSY;
    if (!dev_.image_.Writable() || dev_.lockedForRecording == 0 || disc.Closed())
        return DEV_NOT_LOCKED;
    // A disc that is neither appendable nor erasable takes data just on the listed media.
    if (!disc.appendable && !disc.Erasable() && !MediumIn(disc.conf.mediumType, {21, 30, 32, 34, 36, 42}))
        return DEV_NOT_LOCKED;
    // Rebuilt so that the test for a missing address sees the current state and not that of the
    // last call.
    BuildParams();
    if (params_.nextWritable == kNoAddress)
        return DEV_DOES_NOT_FIT;
    return DEV_OK;
}

DevStatus VirtIncWriter::Write(uint32_t* address, const void* data, uint32_t count) {
    BuildParams();
    const uint32_t nextWritable = params_.nextWritable;
    uint32_t target = address != nullptr ? *address : kNoAddress;
    // Only a given address must start a packet: a write that continues goes on
    // where the last one ended.
    const bool given = target != kNoAddress;
    // Without an address, or with the no-address marker, the write goes to the next writable
    // block.
    if (!given)
        target = nextWritable;
    const uint32_t start = params_.trackStart;
    const uint32_t packet = params_.packetSize;
    const bool fixed = packet != 0 && packet != 0xFFFFFFFFu;
    // Append-only tracks accept exactly the next writable address. Others accept an address inside
    // the track, and with fixed packets a given one must start a packet: for start 0 and packet
    // 32, address 64 passes and 70 is refused. The subtraction is made only after the lower bound
    // holds.
    if (appendOnly_ ? target != nextWritable
                    : (target < start || uint64_t{target} - start >= params_.trackLength ||
                       (given && fixed && (target - start) % packet != 0)))
        return DEV_NOT_SUPPORTED;
    VirtDev& dev = dev_;
    DevStatus failure = DEV_OK;
    // The write continues without a new begin only if the device stands on this track, exactly at
    // the target and with no half-filled block.
    const bool continues = dev.writeTrack_ == track_ && dev.trackBegun_ &&
                           dev.disc_.DataStart(track_) + dev.writeBlock_ == target && dev.partialFill_ == 0;
    if (!continues) {
        // A half-filled block must go out before the position moves, or its bytes would be mixed
        // with data for another place. It is padded with zeros because blocks are stored whole.
        if (dev.writeTrack_ != kNoTrackIndex && dev.partialFill_ != 0) {
            memset(dev.partial_ + dev.partialFill_, 0, dev.writeBlockSize_ - dev.partialFill_);
            failure = dev.PutBlocks(dev.partial_, 1);
            dev.partialFill_ = 0;
        }
        // Buffered data belongs to the old position, so it is flushed before the new one is begun.
        if (failure == DEV_OK)
            failure = dev.WrFlushFileBuf();
        if (failure == DEV_OK)
            failure = dev.WrBegin(track_, target);
    }
    uint64_t written = 0;
    if (failure == DEV_OK)
        failure = dev.WrDataBody(data, count, &written);
    if (failure != DEV_OK) {
        // A failure in any of the steps above breaks the track off, so later writes do not build
        // on a position that was only partly reached.
        dev.BreakOffTrack();
        return failure;
    }
    // From here on the callback and the format are fixed, and the parameter record follows the
    // live position.
    dev.incDataWritten = 1;
    failure = KeepWrittenEnd();
    if (failure != DEV_OK)
        return failure;
    // This is the same sum that the continuation test compares, so the address handed back names
    // the device's current position.
    if (address != nullptr)
        *address = dev.disc_.DataStart(track_) + dev.writeBlock_;
    return DEV_OK;
}

// A drive's open track keeps its next writable address when the writer dies;
// the image's table follows the track's written end every so many blocks,
// so that a writer that dies loses no more than those.
DevStatus VirtIncWriter::KeepWrittenEnd() {
    VirtDisc& disc = dev_.disc_;
    // Only a track that is in the table and still invisible needs this. For others the table is
    // not rewritten while data flows.
    if (track_ == kNoTrackIndex || !disc.Holds(track_) || disc.toc.entries[track_].state != TRACK_INVISIBLE)
        return DEV_OK;
    // If 16 blocks are the first written to a new track, the table is stored at 16, and next when
    // the end reaches 16 plus the interval.
    const uint32_t written = disc.tracks[track_].writtenEnd;
    // The first blocks written after the track was opened are kept at once:
    // they begin what the writer adds.
    if (written == kWrittenComplete || written <= keptEnd_ || (keptOnce_ && written < keptEnd_ + kKeepEvery))
        return DEV_OK;
    dev_.MarkChanged();
    const DevStatus status = dev_.WriteTocToFile(nullptr);
    // The mark moves only when the table was stored, so after a failure the next write tries
    // again.
    if (status == DEV_OK) {
        keptEnd_ = written;
        keptOnce_ = true;
    }
    return status;
}

// Moves forward only, by writing filler up to the byte position, because an incremental track
// cannot have holes. The outputs are set on success alone.
DevStatus VirtIncWriter::Seek(uint32_t* address, uint64_t position, uint64_t* reached) {
    VirtDev& dev = dev_;
    BuildParams();
    const uint64_t size = params_.blockSize;
    DevStatus failure = DEV_OK;
    // If the device is not yet on this track, it is begun at the next writable block, which then
    // becomes the point the seek starts from.
    if (dev.writeTrack_ != track_ || !dev.trackBegun_) {
        failure = dev.WrFlushFileBuf();
        if (failure == DEV_OK)
            failure = dev.WrBegin(track_, params_.nextWritable);
    }
    uint64_t current = 0;
    if (failure == DEV_OK) {
        // The position is counted in bytes and includes the half-filled block: at block 10 of 2048
        // bytes with 100 bytes pending it is 20580.
        current = (uint64_t{dev.disc_.DataStart(track_)} + dev.writeBlock_) * size + dev.partialFill_;
        const uint64_t base = uint64_t{params_.trackStart} * size;
        // A position before the track or behind the writer is refused, since blocks already passed
        // cannot be reached again by filling.
        if (position < base || position < current)
            failure = DEV_NOT_SUPPORTED;
    }
    if (failure == DEV_OK) {
        const uint64_t end = (uint64_t{params_.trackStart} + params_.trackLength) * size;
        // A position behind the track is cut to the track's end, so the caller learns the true
        // place from the value reached.
        const uint64_t target = position < end ? position : end;
        while (current < target && failure == DEV_OK) {
            // The fill is split into steps of at most 1 GiB; a distance of 2.5 GiB takes three. A
            // null data pointer asks for filler.
            const uint64_t step = target - current < kSeekStep ? target - current : kSeekStep;
            uint64_t written = 0;
            failure = dev.WrDataBody(nullptr, step, &written);
            current += written;
        }
    }
    if (failure != DEV_OK)
        return failure;
    dev.incDataWritten = 1;
    if (address != nullptr)
        *address = dev.disc_.DataStart(track_) + dev.writeBlock_;
    *reached = current;
    return DEV_OK;
}

// Mode 0 only empties the file buffer. Other modes also fill up the current packet and skip the
// link blocks, and mode 2 ends the track as well.
DevStatus VirtIncWriter::Flush(uint32_t mode) {
    DevStatus status = dev_.WrFlushFileBuf();
    if (status != 0 || mode == 0 || dev_.writeTrack_ == kNoTrackIndex)
        return status;
    const uint8_t number = dev_.writeTrack_;
    const VirtTrack& record = dev_.disc_.tracks[number];
    const uint64_t dataBlocks = dev_.disc_.DataBlocks(number);
    const bool fixed = record.packetSize != 0 && record.packetSize != 0xFFFFFFFFu;
    // Fixed packets are filled to their own size, variable ones to the granularity of the medium.
    const uint32_t unit = fixed ? record.packetSize : params_.packetGranularity;
    // A half-filled block counts as a whole one: block 40 with bytes pending gives 41, which a
    // unit of 16 rounds up to 48.
    uint64_t position = dev_.writeBlock_ + (dev_.partialFill_ != 0 ? 1 : 0);
    uint64_t target = RoundUp(position, unit);
    // If no more than a link gap would remain behind the packet, no further data could follow it,
    // so the fill runs to the end. With a gap of 7, target 96 of 100 becomes 100.
    if (!fixed && dataBlocks > target && dataBlocks - target <= dev_.layout_.LinkGap())
        target = dataBlocks;
    // Rounding may pass the end of a track whose length is no multiple of the unit, so the target
    // is held to the data area.
    if (target > dataBlocks)
        target = dataBlocks;
    if (dev_.partialFill_ != 0) {
        memset(dev_.partial_ + dev_.partialFill_, 0, dev_.writeBlockSize_ - dev_.partialFill_);
        status = dev_.PutBlocks(dev_.partial_, 1);
        dev_.partialFill_ = 0;
        if (status != 0)
            return status;
    }
    if (target > dev_.writeBlock_) {
        status = dev_.PutBlocks(nullptr, static_cast<uint32_t>(target - dev_.writeBlock_));
        if (status != 0)
            return status;
    }
    // The gap is skipped only if it fits in the track. Fixed packets leave the position alone
    // here.
    if (!fixed && dev_.layout_.LinkGap() != 0 && dev_.writeBlock_ + uint64_t{dev_.layout_.LinkGap()} <= dataBlocks) {
        dev_.writeBlock_ += dev_.layout_.LinkGap();
        // The link blocks are spent: the track's next writable address lies
        // behind them also once its data has ended.
        VirtTrack& spent = dev_.disc_.tracks[number];
        if (spent.writtenEnd != kWrittenComplete && spent.writtenEnd < dev_.writeBlock_)
            spent.writtenEnd = dev_.writeBlock_;
    }
    // A full fixed-packet track on an erasable medium can be overwritten, so the position returns
    // to its start. Append-only tracks stay at the end.
    if (fixed && dev_.Erasable() && !appendOnly_ && dev_.writeBlock_ >= dataBlocks)
        dev_.writeBlock_ = 0;
    if (mode == 2)
        status = dev_.EndTrack(true);
    return status;
}

// Ends the track, resets the writer and then settles the session. The reset happens even if ending
// the track failed, so the device is free for another Open.
DevStatus VirtIncWriter::Close() {
    DevStatus status = dev_.EndTrack(true);
    // Saved first, because the flag is cleared before the session is settled below.
    const bool fromSetSession = fromSetSession_;
    dev_.incTrackOpen = 0;
    dev_.incDataWritten = 0;
    track_ = kNoTrackIndex;
    fromSetSession_ = false;
    appendOnly_ = false;
    packetAdopted_ = false;
    dev_.rollbackAfter_ = kNoTrackIndex;
    memset(static_cast<void*>(&callback_), 0, sizeof callback_);
    callback_.length = sizeof callback_;
    if (dev_.sessionTrack_ == kNoTrackIndex)
        return status;
    uint8_t closing = SESSION_LEAVE_OPEN;
    bool sessionEnds = true;
    // In a set session of two tracks, closing the first moves the index from 0 to 1 and the
    // session goes on. Closing the second makes it 2, which ends the session.
    if (fromSetSession) {
        ++dev_.sessionTrack_;
        sessionEnds = dev_.sessionTrack_ >= dev_.next_.trackCount;
    }
    if (!sessionEnds)
        return status;
    // Read before the session block is reset, since the reset replaces the block that holds it.
    closing = dev_.next_.closing;
    dev_.sessionTrack_ = kNoTrackIndex;
    // The session is closed on the disc only if the track ended well, the block asks for it and
    // the disc is still appendable.
    if (status == 0 && closing != SESSION_LEAVE_OPEN && dev_.disc_.appendable)
        status = dev_.CloseSession(closing);
    // The session block is used up whether or not closing succeeded, and the status returned
    // remains that of the closing.
    dev_.sessionValid_ = false;
    dev_.ResetNextSession(nullptr);
    return status;
}

// ---- formatting: the request --------------------------------------------------------------------

// An open track, no data written, a session track current; apart from type
// 255 the image writable and locked.
DevStatus VirtIncWriter::CheckFormatState(const FormatJob& job) const {
    if (dev_.incTrackOpen == 0)
        return DEV_NOT_SUPPORTED;
    if (dev_.incDataWritten != 0 || dev_.sessionTrack_ == kNoTrackIndex)
        return DEV_BUSY;
    if (job.type != 255 && (!dev_.image_.Writable() || dev_.lockedForRecording == 0))
        return DEV_NOT_LOCKED;
    return DEV_OK;
}

// Outside a session set by SetSession the type must fit the track opened.
bool VirtIncWriter::TypeFits(const FormatJob& job) const {
    const VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    const uint8_t last = disc.conf.lastTrack;
    const bool hasTrack = last != 0;
    // If the last track belongs to session 1 while the last session is 2, session 2 has no tracks
    // yet. A disc without tracks counts as empty too, which also avoids reading entry 0.
    const bool lastSessionEmpty = !hasTrack || disc.toc.entries[last].session < disc.conf.lastSession;
    switch (job.type) {
    case 0: case 1: case 2:
        return !job.existing;
    case 3: case 255:
        return job.existing;
    case 4: case 5:
        return !job.existing && disc.Erasable() && lastSessionEmpty;
    case 6:
        // The track must be the last, packet formatted and on an erasable medium. It must not lie
        // in a session that is still open, and it must be the only track of its session.
        return job.existing && track_ == last && disc.toc.entries[last].state == TRACK_PACKET_FORMATTED &&
               disc.Erasable() && !(disc.appendable && disc.toc.entries[last].session == disc.conf.lastSession) &&
               !(last > disc.conf.firstTrack && disc.toc.entries[last - 1].session == disc.toc.entries[last].session);
    case 7:
        return medium == 2 || medium == 12 || medium == 15;
    case 8: case 9: case 10:
        return medium == 41 && !hasTrack;
    case 20: case 21:
        return MediumIn(medium, {13, 20, 31, 33, 35, 37, 43});
    case 22:
        return medium == 43;
    default:
        return false;
    }
}

// The packet size and block count that the type takes.
DevStatus VirtIncWriter::TakePacketAndCount(FormatJob* job) const {
    const VirtDisc& disc = dev_.disc_;
    const uint32_t blockBytes = BlockModeOf(job->blockMode).size;
    switch (job->type) {
    case 0:
        job->packet = kNotGiven;
        break;
    case 1: case 2:
        if (job->packet != kNotGiven && (!PacketInRange(job->packet) || blockBytes == 0 || job->packet % blockBytes != 0))
            return DEV_NOT_SUPPORTED;
        // The count of a type 2 request is dropped, so its area is computed from the free space
        // later.
        if (job->type == 2)
            job->blocks = kNotGiven;
        break;
    case 3:
        job->packet = job->trackPacket;
        break;
    case 4: case 5: case 6: case 7:
        // Type 6 works on a track that exists, so that track's packet size replaces the requested
        // one before the check.
        if (job->type == 6)
            job->packet = job->trackPacket;
        // With a granularity of 16 a packet of 32 passes and one of 24 is refused. A missing size
        // is refused as well, because these types cannot work without one.
        if (job->packet == kNotGiven || !PacketInRange(job->packet) || job->packet % job->granularity != 0)
            return DEV_NOT_SUPPORTED;
        break;
    case 8: case 9:
        job->packet = kNotGiven;
        // The requested count is ignored: an unformatted 12219392 gives 11826176, and a capacity
        // of no pair is taken as it is.
        job->blocks = FormattedCapacity(disc.capacity);
        break;
    case 10:
        if (job->packet != kNotGiven && job->packet != job->granularity)
            return DEV_NOT_SUPPORTED;
        job->blocks = disc.conf.endAddress;
        break;
    case 20: case 21:
        job->packet = job->trackPacket;
        // Only medium 43 has its capacity converted here; the others keep their nominal one.
        job->blocks = disc.conf.mediumType == 43 ? FormattedCapacity(disc.capacity) : disc.capacity;
        break;
    case 22:
        job->packet = job->trackPacket;
        // The opposite way to type 20: a formatted 23652352 becomes 24438784 again.
        job->blocks = UnformattedCapacity(disc.capacity);
        break;
    default:
        break;
    }
    return DEV_OK;
}

// The block mode must be a data mode the device writes, and suit the track.
DevStatus VirtIncWriter::CheckBlockMode(const FormatJob& job) const {
    const uint8_t blockMode = job.blockMode;
    const BlockModeInfo info = BlockModeOf(blockMode);
    const bool allowed = blockMode == 1 || blockMode == 2 || blockMode == 4 || blockMode == 5 || blockMode == 6 ||
                         blockMode == 9 || (blockMode >= 32 && blockMode <= 36);
    // The device must offer every bit of the mask. Mode 2 needs 0x22, so a device that offers 0x20
    // alone can write mode 6 but not mode 2.
    if (!allowed || info.maskBit == 0 || (dev_.disc_.conf.trackModes & info.maskBit) != info.maskBit)
        return DEV_NOT_SUPPORTED;
    // The remaining types do not depend on the mode of a track that is already there, so what the
    // device can write is enough.
    if (!MediumIn(static_cast<DriveMediumType>(job.type), {3, 6, 8, 9, 10, 20, 21, 22}) && job.type != 255)
        return DEV_OK;
    // A track in the table is authoritative; for a new one the mode comes from the session block.
    const uint32_t trackMode = job.existing ? dev_.disc_.toc.entries[track_].blockMode
                                            : dev_.next_.tracks[dev_.sessionTrack_].BlockMode();
    bool suits;
    // Tracks of modes 1 and 4 take any mode of class 1 that passed above, including 32 to 36. Mode
    // 9 suits only itself.
    if (trackMode == 1 || trackMode == 4)
        suits = info.modeClass == 1;
    else if (trackMode == 2 || trackMode == 5 || trackMode == 6)
        suits = blockMode == 2 || blockMode == 5 || blockMode == 6;
    else if (trackMode == 9)
        suits = blockMode == 9;
    else
        suits = blockMode == trackMode;
    return suits ? DevStatus{DEV_OK} : DevStatus{DEV_NOT_SUPPORTED};
}

// A given area consists of whole packets (with their link gaps on a CD).
DevStatus VirtIncWriter::CheckGivenArea(FormatJob* job) const {
    // Without a count the area is computed later, and without a packet size there is no unit to
    // divide it by.
    if (job->blocks == kNotGiven || !job->packetGiven)
        return DEV_OK;
    const VirtLayout& layout = dev_.layout_;
    const DriveMediumType medium = dev_.disc_.conf.mediumType;
    // Outside the CD media no link gaps are counted, so the count itself must be a multiple of the
    // packet.
    if (medium != 1 && medium != 2)
        return job->blocks % job->packet != 0 ? DevStatus{DEV_NOT_SUPPORTED} : DevStatus{DEV_OK};
    const uint64_t runs = uint64_t{layout.RunIn()} + layout.RunOut();
    // With packets of 32, a link gap of 7 and runs of 7 together, 320 blocks hold 10 packets and
    // take 390, which is 10 units of 39. Taking off the runs leaves 383. In a set session the
    // count is 383 to begin with, and the runs are added before the test.
    const uint64_t total = job->inSetSession ? runs + job->blocks
                                             : uint64_t{job->blocks} + uint64_t{layout.LinkGap()} * (job->blocks / job->packet);
    if (total % job->unitBlocks != 0)
        return DEV_NOT_SUPPORTED;
    job->blocks = static_cast<uint32_t>(total > runs ? total - runs : 0);
    return DEV_OK;
}

// An area not given: what the disc has room for, in whole packets.
void VirtIncWriter::ComputeArea(FormatJob* job) const {
    const VirtDisc& disc = dev_.disc_;
    const VirtLayout& layout = dev_.layout_;
    const DriveMediumType medium = disc.conf.mediumType;
    const bool cd = medium == 1 || medium == 2;
    const int64_t runIn = layout.RunIn();
    const int64_t runOut = layout.RunOut();
    if (job->type <= 5) {
        const SessionTrack& track = dev_.next_.tracks[dev_.sessionTrack_];
        // Signed 64-bit arithmetic, so that gaps larger than the free space give a negative value
        // that can be set to 0 instead of wrapping.
        int64_t free = int64_t{disc.conf.freeBlocks} - track.pause - track.preGap - track.postGap - runOut;
        if (free < 0)
            free = 0;
        if (job->packetGiven && cd) {
            // The runs count as part of the packets: 1000 free blocks with runs of 7 and a unit of
            // 39 give 25 units, 975 blocks, and 968 after the runs are taken off.
            free = (free + runIn + runOut) / job->unitBlocks * job->unitBlocks - runIn - runOut;
            if (free < 0)
                free = 0;
        } else if (job->packetGiven) {
            // Without link gaps the rest is simply cut off: 1000 blocks with packets of 16 give
            // 992.
            free -= free % job->packet;
        }
        job->blocks = static_cast<uint32_t>(free);
        return;
    }
    const bool hasTrack = disc.conf.lastTrack != 0;
    // Types 6 and 7 remake space that is already in use, so they reckon from the end address and
    // not from the free blocks.
    int64_t value = disc.conf.endAddress;
    if (job->type == 6 && hasTrack)
        value -= disc.toc.entries[disc.conf.lastTrack].start;
    if (medium == 12 && !hasTrack) {
        // On a medium 12 without tracks 608 blocks are held back, and CheckAreaFits adds the same
        // number. An end address of 10001 gives 9393, or 9392 in packets of 16.
        value = value >= 608 ? value - 608 : 0;
        if (job->packetGiven)
            value -= value % job->packet;
    } else if (job->unitBlocks != 0) {
        // The run-in is counted into the first unit for the rounding and then taken off again.
        value = (value + runIn) / job->unitBlocks * job->unitBlocks - runIn;
    }
    job->blocks = static_cast<uint32_t>(value < 0 ? 0 : value);
}

// The area must fit the disc: types 6 and 7 its end address, the others its free blocks.
DevStatus VirtIncWriter::CheckAreaFits(const FormatJob& job) const {
    const VirtDisc& disc = dev_.disc_;
    const bool hasTrack = disc.conf.lastTrack != 0;
    if (job.type == 6 || job.type == 7) {
        // Held in 64 bits so that a huge count plus the start address cannot wrap and seem to fit.
        uint64_t needed = job.blocks;
        if (disc.conf.mediumType == 12 && !hasTrack)
            needed += 608;
        if (job.type == 6 && hasTrack)
            needed += disc.toc.entries[disc.conf.lastTrack].start;
        return needed > disc.conf.endAddress ? DevStatus{DEV_DOES_NOT_FIT} : DevStatus{DEV_OK};
    }
    // This reads the length of the session block, so for a new track the block must have been
    // formed with the final count before.
    return dev_.next_.sessionLength > disc.conf.freeBlocks ? DevStatus{DEV_DOES_NOT_FIT} : DevStatus{DEV_OK};
}

// Types that make a new area: the area given or computed, the session block
// formed for it outside a set session, checked against the disc.
DevStatus VirtIncWriter::FormArea(FormatJob* job) {
    const uint32_t type = job->type;
    // The other types take their extent from the track or the capacity, so there is no area to
    // check.
    if (!(type <= 2 || type == 4 || type == 5 || type == 6 || type == 7))
        return DEV_OK;
    // Runs before the computation, because a given count may be corrected here while a computed
    // one is already whole.
    DevStatus status = CheckGivenArea(job);
    if (status != DEV_OK)
        return status;
    if (job->blocks == kNotGiven)
        ComputeArea(job);
    // The session is formed again with the final mode and count so that its length includes the
    // gaps. It then has one track, hence index 0. A set session keeps its block as the caller made
    // it.
    if (!job->inSetSession && type <= 2) {
        const VirtTrackRequest formed = {0, job->blockMode, job->blocks, dev_.next_.tracks[dev_.sessionTrack_].preGap};
        status = dev_.ResetNextSession(&formed);
        if (status != DEV_OK)
            return status;
        dev_.sessionTrack_ = 0;
    }
    return CheckAreaFits(*job);
}

// Type 6 on a track that already has the size is nothing but type 255.
DevStatus VirtIncWriter::ResolveType6(FormatJob* job) const {
    if (job->type != 6)
        return DEV_OK;
    const VirtDisc& disc = dev_.disc_;
    const VirtTrack& record = disc.tracks[disc.conf.lastTrack];
    // The run-out blocks occupy the track's area without being part of its length, so they are
    // added before comparing.
    uint64_t length = uint64_t{record.length} + ((record.flags & VTRACK_RUNOUT) != 0 ? dev_.layout_.RunOut() : 0);
    // On a CD only whole packets with their link gaps count, as in the requested area.
    if ((disc.conf.mediumType == 1 || disc.conf.mediumType == 2) && job->unitBlocks != 0)
        length = length / job->unitBlocks * job->unitBlocks;
    // A track can keep its size or ask for more, but it is not made smaller.
    if (length > job->blocks)
        return DEV_NOT_SUPPORTED;
    if (length == job->blocks)
        job->type = 255;
    return DEV_OK;
}

// A write-parameter word with bit 0x8000 becomes the track's.
void VirtIncWriter::AdoptWriteParams(uint32_t requested) {
    if ((requested & 0x8000) == 0)
        return;
    const VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    // The bits 0x404 are set first, so bit 4 is exchanged for 0x200 in each case. A request of
    // 0x8000 becomes 0x8404 and then 0x8600, or 0x8400 if the image is buffered.
    uint32_t words = requested | 0x404;
    if ((words & 4) != 0)
        words = (words & ~4u) | 0x200;
    words &= ~0x101u;
    const bool spare = (disc.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
    const bool keepBit8 = MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37}) ||
                          (MediumIn(medium, {13, 15, 41, 42, 43}) && spare);
    // Bit 8 survives only on the listed media, and on some of them only with spare areas.
    if (!keepBit8)
        words &= ~8u;
    if (!dev_.image_.Unbuffered())
        words &= ~0x200u;
    words &= ~0x4000u;
    writeParams_ = words;
}

// ---- formatting: what the type does ---------------------------------------------------------------

// Types 0, 1 and 2: the session track enters the table as a new track.
DevStatus VirtIncWriter::MakeNewTrack(const FormatJob& job) {
    VirtDisc& disc = dev_.disc_;
    SessionTrack& track = dev_.next_.tracks[dev_.sessionTrack_];
    track.length = job.blocks;
    track.SetBlockMode(job.blockMode);
    // Must precede the control bits, which are derived from this word: the open reserved flag adds
    // bit 1.
    if (job.type != 0)
        track.modeWord |= TRACK_RESERVED_OPEN;
    // A first track of 3 and session index 1 give number 4. The range is checked before the number
    // is used as an index.
    const uint8_t number = static_cast<uint8_t>(dev_.next_.firstTrack + dev_.sessionTrack_);
    if (number == 0 || number > kImageMaxTrack)
        return DEV_DOES_NOT_FIT;
    DevTrackEntry& entry = disc.toc.entries[number];
    VirtTrack& record = disc.tracks[number];
    // Both records are zeroed, so nothing of an earlier track with this number remains and the
    // written end starts at 0.
    memset(&entry, 0, sizeof entry);
    memset(&record, 0, sizeof record);
    entry.session = disc.conf.lastSession != 0 ? disc.conf.lastSession : 1;
    entry.track = number;
    entry.control = TrackControlOf(track.modeWord);
    // Type 2 leaves the track invisible, which makes it the one that opening track 0 resumes and
    // whose written end is kept while writing.
    entry.state = job.type == 1 ? TRACK_PACKET_FORMATTED : job.type == 2 ? TRACK_INVISIBLE : TRACK_RESERVED;
    entry.blockMode = job.blockMode;
    entry.start = track.start;
    if (dev_.layout_.RunOut() != 0)
        record.flags |= VTRACK_RUNOUT;
    record.pause = track.pause;
    record.preGap = track.preGap;
    // Type 0 records no packets, a given size makes them fixed, and otherwise the marker for
    // variable packets is stored.
    record.packetSize = job.type == 0 ? 0 : job.packetGiven ? job.packet : 0xFFFFFFFFu;
    // The post-gap is part of the stored length, while the pre-gap is recorded apart.
    record.length = track.length + track.postGap;
    if (disc.conf.firstTrack == 0)
        disc.conf.firstTrack = number;
    disc.conf.lastTrack = number;
    if (disc.conf.lastSession == 0)
        disc.conf.firstSession = disc.conf.lastSession = 1;
    track_ = number;
    // The layout is brought up to date before the table is stored, so that the file does not
    // receive values of the old track list.
    dev_.LayoutDisc();
    dev_.MarkChanged();
    return dev_.WriteTocToFile(nullptr);
}

// Type 3: the open track is closed, its length cut to what was written.
DevStatus VirtIncWriter::CloseOpenTrack(const FormatJob& job) {
    VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    if (medium == 13 || medium == 15)
        return DEV_NOT_SUPPORTED;
    if ((MediumIn(medium, {20, 31, 33, 35, 37, 43}) && !appendOnly_) || !job.existing)
        return DEV_NOT_SUPPORTED;
    DevTrackEntry& entry = disc.toc.entries[track_];
    VirtTrack& record = disc.tracks[track_];
    // A track that is complete and not invisible is closed already, so the request succeeds
    // without touching the file.
    if (record.writtenEnd == kWrittenComplete && entry.state != TRACK_INVISIBLE)
        return DEV_OK;
    const bool dvd = MediumIn(medium, {11, 12, 14, 17, 18, 19});
    if (entry.state == TRACK_INVISIBLE) {
        const bool variable = record.packetSize == 0xFFFFFFFFu || record.packetSize == 0;
        uint64_t unit = 1;
        if (variable)
            unit = dvd ? 16 : medium == 41 ? 32 : 1;
        else if (record.packetSize >= 2)
            unit = record.packetSize;
        const uint64_t written = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
        // On medium 11 with variable packets, 100 written blocks round up to 112, and the link gap
        // behind the last packet is taken off. The signed type lets an empty track go below 0 and
        // be caught.
        int64_t length = static_cast<int64_t>(RoundUp(written, unit)) - dev_.layout_.LinkGap();
        if (length < 0)
            length = 0;
        // A CD track is at least 300 blocks long, which is 4 seconds at 75 blocks per second.
        // Other media take one packet or nothing.
        const int64_t minimum = medium == 1 || medium == 2 ? 300 : dvd ? 16 : medium == 41 ? 32 : 0;
        if (length < minimum)
            length = minimum;
        entry.state = TRACK_PACKET_FORMATTED;
        record.length = static_cast<uint32_t>(length);
    } else if (entry.state == TRACK_RESERVED) {
        entry.state = TRACK_CLOSED;
    }
    record.firstWritten = 0;
    // The whole length counts as written from now on, including what the rounding or the minimum
    // added.
    record.writtenEnd = kWrittenComplete;
    dev_.LayoutDisc();
    dev_.MarkChanged();
    return dev_.WriteTocToFile(nullptr);
}

// Type 7: the medium made blank again; medium 12 becomes 15 with one track of
// the block count, completely written.
DevStatus VirtIncWriter::FormatAnew(const FormatJob& job) {
    VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    if (medium == 1 || medium == 2)
        return DEV_NOT_SUPPORTED;
    dev_.InitBlankMedium(medium, disc.conf.blockSize, disc.capacity);
    // The local copy of the medium type is tested, since the configuration has been initialised
    // again in between.
    if (medium == 12) {
        // The type is changed before the configuration is built, so that it is built for medium
        // 15.
        disc.conf.mediumType = 15;
        dev_.BuildEmulatedConfig();
        disc.appendable = false;
        disc.conf.firstTrack = disc.conf.lastTrack = 1;
        DevTrackEntry& entry = disc.toc.entries[1];
        entry.session = 1;
        entry.track = 1;
        // The value TrackControlOf gives for a data mode with copying allowed and the reservation
        // open: 4, 2 and 1.
        entry.control = 7;
        entry.state = TRACK_PACKET_FORMATTED;
        entry.blockMode = 34;
        entry.start = 0;
        VirtTrack& record = disc.tracks[1];
        memset(&record, 0, sizeof record);
        record.length = job.blocks;
        record.packetSize = 16;
        record.writtenEnd = kWrittenComplete;
    }
    track_ = 1;
    // The medium is made anew: its track stands whatever the writing does.
    dev_.rollbackAfter_ = disc.conf.lastTrack;
    dev_.LayoutDisc();
    SessionBlock& next = dev_.next_;
    // The session block is filled in by hand to match the single track, so that writing can go on
    // without opening again.
    next.firstTrack = 1;
    next.trackCount = 1;
    SessionTrack& track = next.tracks[0];
    track.SetBlockMode(job.blockMode);
    track.modeWord |= TRACK_RESERVED_OPEN;
    track.length = job.blocks;
    track.trackNumber = 1;
    dev_.sessionTrack_ = 0;
    dev_.MarkChanged();
    return dev_.WriteTocToFile(nullptr);
}

// Types 8, 20, 21 and 22: the medium initialised again with the block count
// as its capacity; type 21 drops the data.
DevStatus VirtIncWriter::InitialiseAgain(const FormatJob& job) {
    VirtDisc& disc = dev_.disc_;
    dev_.InitBlankMedium(disc.conf.mediumType, disc.conf.blockSize, job.blocks);
    // Taken from the disc as it is after initialising, because the track opened before may no
    // longer be in its table. Without tracks the number is 1.
    track_ = disc.conf.lastTrack != 0 ? disc.conf.lastTrack : static_cast<uint8_t>(1);
    dev_.rollbackAfter_ = disc.conf.lastTrack;
    if (!job.inSetSession) {
        // A track that initialising left in the table lends the new session its length and
        // pre-gap; 0 stands for a new track.
        const uint8_t open = disc.conf.lastTrack != 0 ? disc.conf.lastTrack : 0;
        const VirtTrackRequest formed = {open, job.blockMode, open != 0 ? disc.tracks[open].length : 0,
                                         open != 0 ? disc.tracks[open].preGap : 0};
        const DevStatus status = dev_.ResetNextSession(&formed);
        if (status != DEV_OK)
            return status;
        dev_.sessionTrack_ = 0;
    }
    BuildParams();
    dev_.MarkChanged(true);
    DevStatus status = dev_.WriteTocToFile(nullptr);
    // The data go only after the new table is in place.
    if (status == DEV_OK && job.type == 21)
        status = dev_.DropTrackData();
    return status;
}

// Type 255: the session track takes the block mode; a track of the last
// session may become append-only and adopt its packet size.
DevStatus VirtIncWriter::AdoptTrack(const FormatJob& job) {
    const VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    // The mode is taken over in every case, while the flags below concern only a track of the last
    // session.
    dev_.next_.tracks[dev_.sessionTrack_].SetBlockMode(job.blockMode);
    if (job.existing && disc.toc.entries[track_].session == disc.conf.lastSession) {
        const bool fixedPackets = job.trackPacket != 0 && job.trackPacket != 0xFFFFFFFFu;
        // A fixed-packet track adopted without naming a packet size may only be continued at its
        // end. Write then insists on the next writable address.
        if (fixedPackets && !job.packetGiven)
            appendOnly_ = true;
        // Naming the medium's own granularity makes BuildParams report the track's fixed packet
        // size as the granularity.
        if (job.packetGiven && job.packet == job.granularity)
            packetAdopted_ = true;
        if ((job.writeParams & 0x8000) != 0) {
            const bool spare = (disc.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
            // AdoptWriteParams has run already and may have cleared bit 8, so it is set again
            // here. The append-only flag has to be decided before this test.
            if (MediumIn(medium, {21, 30, 32, 34, 36, 42}) || (MediumIn(medium, {31, 35, 37}) && appendOnly_) ||
                (medium == 41 && spare))
                writeParams_ |= 8;
        }
    }
    // Both flags enter the record, so it is rebuilt before the caller reads it.
    BuildParams();
    return DEV_OK;
}

// A type 6 that still arrives as 6 asks for a larger area, because an equal one has become 255.
DevStatus VirtIncWriter::CarryOut(const FormatJob& job) {
    switch (job.type) {
    case 0: case 1: case 2:
        return MakeNewTrack(job);
    case 3:
        return CloseOpenTrack(job);
    case 7:
        return FormatAnew(job);
    case 8: case 20: case 21: case 22:
        return InitialiseAgain(job);
    case 255:
        return AdoptTrack(job);
    default:
        // Types 4, 5, 6, 9 and 10 are not carried out on an image.
        return DEV_NOT_SUPPORTED;
    }
}

DevStatus VirtIncWriter::Format(const DevIncFormatRequest& request) {
    const VirtDisc& disc = dev_.disc_;
    const DriveMediumType medium = disc.conf.mediumType;
    FormatJob job = {};
    job.type = request.type;
    job.blocks = request.blockCount;
    job.packet = request.packetSize;
    job.blockMode = request.blockMode;
    job.writeParams = request.writeParams;
    // Checked before anything indexes the session block, since the session track can be the none
    // marker.
    DevStatus status = CheckFormatState(job);
    if (status != DEV_OK)
        return status;
    job.existing = disc.Holds(track_);
    job.inSetSession = fromSetSession_;
    if (job.inSetSession) {
        // A session set by SetSession takes its track's count and mode.
        if (job.type > 3)
            return DEV_NOT_SUPPORTED;
        const SessionTrack& track = dev_.next_.tracks[dev_.sessionTrack_];
        job.blocks = track.length;
        job.blockMode = track.BlockMode();
    } else if (!TypeFits(job)) {
        return DEV_NOT_SUPPORTED;
    }
    // A closed disc takes none but type 255.
    if (job.type != 255 && (disc.Closed() || (!disc.appendable && !disc.Erasable() &&
                                              !MediumIn(medium, {21, 30, 32, 34, 36, 42}))))
        return DEV_NOT_LOCKED;
    // Reserved tracks without packets exist only on media 1 and 2. Elsewhere the request becomes
    // type 1 before packet size and state are chosen by type.
    if (job.type == 0 && medium != 1 && medium != 2)
        job.type = 1;
    BuildParams();
    // At least 1, because packet sizes are divided by it.
    job.granularity = params_.packetGranularity != 0 ? params_.packetGranularity : 1;
    job.trackPacket = job.existing ? disc.tracks[track_].packetSize : params_.packetSize;
    status = TakePacketAndCount(&job);
    if (status == DEV_OK)
        status = CheckBlockMode(job);
    // Determined after TakePacketAndCount, which may replace the requested size by the track's or
    // drop it.
    job.packetGiven = job.packet != kNotGiven && job.packet != 0;
    // A packet of 32 with a link gap of 7 makes a unit of 39. Without packets the unit is 0, and
    // code that divides by it has to test for that.
    job.unitBlocks = job.packetGiven ? job.packet + dev_.layout_.LinkGap() : 0;
    if (status == DEV_OK)
        status = FormArea(&job);
    if (status == DEV_OK)
        status = ResolveType6(&job);
    if (status != DEV_OK)
        return status;
    // The write parameters change only after the checks have passed, so a refused request leaves
    // them alone. They come before the operation, because adopting a track may add a bit to them.
    AdoptWriteParams(request.writeParams);
    return CarryOut(job);
}
