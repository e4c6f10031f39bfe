// The image recorder's recording operations: sequential writing of a session's
// tracks, incremental writing in packets, the write buffer that carries the data
// into the image, formatting, erasing and finalising.
//
// The table of contents is brought up to date when a track ends (and at every
// format, erase and finalise), not after every piece of data: a writer that
// stops in the middle of a track loses that track, never an earlier one.
#include <cstring>

#include "base/report.h"
#include "device/virt_dev.h"

namespace {

// Operation codes that the public methods hand to Fail together with the status, so that a failure
// carries the operation it belongs to. IncSeek, for example, fails with kOpIncSeek once the seek
// itself has been tried.
constexpr uint32_t kOpWrite = 1347;
constexpr uint32_t kOpSeek = 1348;
constexpr uint32_t kOpCloseTrack = 1349;
constexpr uint32_t kOpFinalise = 1350;
constexpr uint32_t kOpErase = 1363;
constexpr uint32_t kOpIncOpen = 1365;
constexpr uint32_t kOpIncFormat = 1366;
constexpr uint32_t kOpIncWrite = 1368;
constexpr uint32_t kOpIncSeek = 1369;
constexpr uint32_t kOpIncFlush = 1370;
constexpr uint32_t kOpIncClose = 1371;
// Goes with failures of the lock, which happen before the requested operation has begun.
constexpr uint32_t kNoOperation = 0;

// One GiB, the largest stretch of zeros that SeekForward hands to WrDataBody at a time.
constexpr uint64_t kSeekStep = 0x40000000;
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// What the incremental callback is told. Each buffered block gives EVENT_BEFORE ahead of the file
// write, then EVENT_WRITTEN or EVENT_FAILED once the outcome of the whole buffer is known.
// EVENT_BUFFER_FULL follows a successful flush of a full buffer and carries neither data nor a
// real address.
enum : uint32_t {
    EVENT_BEFORE = 0x2000000,
    EVENT_WRITTEN = 0x1000000,
    EVENT_FAILED = 0x1000001,
    EVENT_BUFFER_FULL = 0x4000000,
};

}  // namespace

// ---- the write buffer --------------------------------------------------------------------

void VirtDev::CallBack(uint32_t event, uint32_t address, const void* data) {
    const DevIncCallback& callback = inc_.Callback();
    if (callback.function == nullptr)
        return;
    DevIncCallback record = callback;
    record.event = event;
    record.address = address;
    record.address2 = address;
    record.data = data;
    record.blockSize = static_cast<uint16_t>(bufferBlockSize_);
    callback.function(&record);
}

// Writes the waiting blocks to the image in one piece. An empty buffer is a success, so callers
// may flush whenever order matters without checking first.
DevStatus VirtDev::WrFlushFileBuf() {
    if (bufferBlocks_ == 0)
        return DEV_OK;
    const uint8_t number = bufferTrack_;
    VirtTrack& record = disc_.tracks[number];
    const uint32_t size = bufferBlockSize_;
    const uint32_t blocks = bufferBlocks_;
    const uint32_t first = bufferFirst_;
    // Emptied before the write is tried, so a failed buffer is not sent a second time by a later
    // flush, such as the one in EndTrack. The count lives on in `blocks`.
    bufferBlocks_ = 0;
    // The end of the run is worked out in 64 bits and must stay inside the track's data length in
    // bytes, otherwise the write would run into whatever follows this track in the image file.
    if (size == 0 || uint64_t{first + uint64_t{blocks}} * size > record.dataLength) {
        ReportInternalError("Illegal parameters in VirtDev::WrFlushFileBuf()");
        return DEV_BAD_TRACK_MODE;
    }
    // Callbacks speak of disc addresses, whereas bufferFirst_ counts blocks from the start of the
    // track's data. With data starting at 1000 and a first block of 64, the first event names
    // address 1064.
    const uint32_t base = disc_.DataStart(number) + first;
    for (uint32_t i = 0; i < blocks; ++i)
        CallBack(EVENT_BEFORE, base + i, writeBuffer_ + uint64_t{i} * size);
    const uint64_t offset = record.dataOffset + uint64_t{first} * size;
    const uint32_t bytes = blocks * size;
    DevStatus status = image_.Write(offset, writeBuffer_, bytes, false);
    // Bit 0x200 of the write parameters asks for a read-back. The data come back into the image's
    // own buffer, since writeBuffer_ must stay intact for the comparison and for the callbacks
    // below. A mismatch counts as a failed write.
    if (status == 0 && (inc_.WriteParams() & 0x200) != 0) {
        status = image_.Read(offset, image_.Buffer(), bytes, false);
        if (status == 0 && memcmp(image_.Buffer(), writeBuffer_, bytes) != 0) {
            ReportText(LEVEL_ERROR, "Comparison of source data and data in image file failed");
            status = IMG_OTHER;
        }
    }
    for (uint32_t i = 0; i < blocks; ++i)
        CallBack(status == 0 ? EVENT_WRITTEN : EVENT_FAILED, base + i, writeBuffer_ + uint64_t{i} * size);
    // PutBlocks raises writtenEnd while blocks are still waiting in the buffer, so a failed flush
    // has to take that back. If writtenEnd was 96 and the buffer began at block 64, it returns to
    // 64, but never below firstWritten.
    if (status != 0) {
        // The record keeps only the blocks that reached the image.
        if (record.writtenEnd == kWrittenComplete || record.writtenEnd > first)
            record.writtenEnd = first > record.firstWritten ? first : record.firstWritten;
        return status;
    }
    // Only a buffer that was filled to capacity raises this event; a flush of fewer blocks, as at
    // the end of a track, does not.
    if (blocks == bufferCapacity_)
        CallBack(EVENT_BUFFER_FULL, 0xFFFFFFFFu, nullptr);
    return DEV_OK;
}

// Whole blocks from the caller's memory straight into the file, while no
// blocks wait in the write buffer. Advances `data` and `left`.
DevStatus VirtDev::PutDirect(const uint8_t** data, uint32_t* left) {
    VirtTrack& record = disc_.tracks[writeTrack_];
    const uint32_t size = writeBlockSize_;
    // Earlier blocks still in the buffer go out first when the new run is large enough to go
    // directly. With a shorter run the buffer is left alone, the loop below does not start, and
    // the blocks are appended to it by PutBuffered.
    if (bufferBlocks_ != 0 && *left >= bufferCapacity_) {
        const DevStatus status = WrFlushFileBuf();
        if (status != DEV_OK)
            return status;
    }
    while (bufferBlocks_ == 0 && *left >= kVirtBufferSize / size) {
        uint32_t n = *left;
        // Caps one transfer at 1 GiB, rounded down to whole blocks, so that n * size fits in 32
        // bits. With blocks of 2352 bytes the cap is 456522 blocks.
        if (uint64_t{n} * size > 0x40000000u)
            n = 0x40000000u / size;
        const DevStatus status = image_.Write(record.dataOffset + uint64_t{writeBlock_} * size, *data, n * size, false);
        if (status != DEV_OK) {
            // The record keeps only the blocks that reached the image.
            if (record.writtenEnd == kWrittenComplete || record.writtenEnd > writeBlock_)
                record.writtenEnd = writeBlock_ > record.firstWritten ? writeBlock_ : record.firstWritten;
            return status;
        }
        writeBlock_ += n;
        *data += uint64_t{n} * size;
        *left -= n;
    }
    return DEV_OK;
}

// Whole blocks collected in the write buffer, which goes out when it is full
// or when the blocks no longer continue it.
DevStatus VirtDev::PutBuffered(const uint8_t* data, uint32_t left) {
    const uint8_t number = writeTrack_;
    const uint32_t size = writeBlockSize_;
    while (left > 0) {
        // The buffer holds one unbroken run of one track in one block size. If it starts at block
        // 10 and holds 6 blocks, only a write at block 16 continues it; a write at block 32 sends
        // it out and starts a new run.
        if (bufferBlocks_ != 0 &&
            (bufferTrack_ != number || bufferBlockSize_ != size || bufferFirst_ + bufferBlocks_ != writeBlock_)) {
            const DevStatus status = WrFlushFileBuf();
            if (status != DEV_OK)
                return status;
        }
        if (bufferBlocks_ == 0) {
            bufferTrack_ = number;
            bufferBlockSize_ = size;
            bufferFirst_ = writeBlock_;
            // Rounded down, so the buffer holds whole blocks only. The capacity belongs to the
            // current run and is worked out again whenever an empty buffer takes its first block.
            bufferCapacity_ = kVirtBufferSize / size;
        }
        // There is always room here, because a full buffer is flushed below before the loop comes
        // round again. Each pass therefore moves at least one block.
        uint32_t n = bufferCapacity_ - bufferBlocks_;
        if (n > left)
            n = left;
        memcpy(writeBuffer_ + uint64_t{bufferBlocks_} * size, data, uint64_t{n} * size);
        bufferBlocks_ += n;
        writeBlock_ += n;
        data += uint64_t{n} * size;
        left -= n;
        if (bufferBlocks_ == bufferCapacity_) {
            const DevStatus status = WrFlushFileBuf();
            if (status != DEV_OK)
                return status;
        }
    }
    return DEV_OK;
}

// Writes whole blocks at writeBlock_ and moves it on; a null `data` stands for zeros. It chooses
// between the zero, direct and buffered ways and then brings the written end of the track up to
// date.
DevStatus VirtDev::PutBlocks(const uint8_t* data, uint32_t blocks) {
    if (blocks == 0)
        return DEV_OK;
    const uint8_t number = writeTrack_;
    VirtTrack& record = disc_.tracks[number];
    const uint32_t size = writeBlockSize_;
    const uint64_t dataBlocks = disc_.DataBlocks(number);
    // The sum is formed in 64 bits so that it cannot wrap. A run that would pass the end of the
    // track is refused whole, before anything is written.
    if (uint64_t{writeBlock_} + blocks > dataBlocks) {
        ReportInternalError("Illegal parameters in VirtDev::WrFlushFileBuf()");
        return DEV_BAD_TRACK_MODE;
    }
    DevStatus status = DEV_OK;
    // The waiting blocks are flushed first, so that the file is written in the order of the calls.
    // Zeros do not pass through the write buffer, so they raise no callbacks of their own.
    if (data == nullptr) {
        // Zeros: what reads back as zeros already stays a hole.
        status = WrFlushFileBuf();
        if (status == DEV_OK)
            status = image_.ZeroRange(record.dataOffset + uint64_t{writeBlock_} * size, uint64_t{blocks} * size);
        if (status == DEV_OK)
            writeBlock_ += blocks;
    } else {
        // Large runs go out from the caller's buffer itself: copying them through
        // the write buffer would only cost time. Unbuffered transfers keep to
        // page-aligned memory; callbacks and read-back comparison take the buffer.
        const bool direct = inc_.Callback().function == nullptr && (inc_.WriteParams() & 0x200) == 0 &&
                            (!image_.Unbuffered() || reinterpret_cast<uintptr_t>(data) % 4096 == 0);
        uint32_t left = blocks;
        if (direct)
            status = PutDirect(&data, &left);
        if (status == DEV_OK)
            status = PutBuffered(data, left);
    }
    if (status != DEV_OK)
        return status;
    // The written end only grows here, and a complete track stays complete. In a track of 100
    // blocks, reaching block 100 makes it complete if firstWritten is 0. If firstWritten is 20 the
    // end stays at 100, and FinaliseBody will refuse the track as incomplete.
    if (record.writtenEnd != kWrittenComplete) {
        if (record.writtenEnd < writeBlock_)
            record.writtenEnd = writeBlock_;
        if (record.writtenEnd >= dataBlocks && record.firstWritten == 0)
            record.writtenEnd = kWrittenComplete;
    }
    return DEV_OK;
}

// Cuts a byte stream of any length into blocks: it tops up the partial block, passes on whole
// blocks, and keeps the tail for the next call. With blocks of 2048 bytes, 500 bytes waiting and
// 5000 coming in, 1548 complete the first block, 2048 go out as the second and 1404 wait.
DevStatus VirtDev::WrDataBody(const void* data, uint64_t count, uint64_t* written) {
    *written = 0;
    // A track must have been begun by WrBegin, which sets the block size, and one block must fit
    // into partial_, since the tail of the data is collected there.
    if (writeTrack_ == kNoTrackIndex || writeBlockSize_ == 0 || writeBlockSize_ > kVirtPartialSize) {
        ReportInternalError("Inconsistency detected in VirtDev::WrData()");
        return DEV_NOT_SUPPORTED;
    }
    const uint32_t size = writeBlockSize_;
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t left = count;
    if (partialFill_ != 0) {
        const uint64_t take = size - partialFill_ < left ? size - partialFill_ : left;
        if (p != nullptr)
            memcpy(partial_ + partialFill_, p, static_cast<size_t>(take));
        else
            memset(partial_ + partialFill_, 0, static_cast<size_t>(take));
        partialFill_ += static_cast<uint32_t>(take);
        left -= take;
        if (p != nullptr)
            p += take;
        if (partialFill_ == size) {
            const DevStatus status = PutBlocks(partial_, 1);
            if (status != 0)
                return status;
            partialFill_ = 0;
        }
    }
    while (left >= size) {
        // The limit keeps the count within the 32 bits PutBlocks takes; longer data go round the
        // loop again.
        uint64_t blocks = left / size;
        if (blocks > 0x7FFFFFFF)
            blocks = 0x7FFFFFFF;
        const DevStatus status = PutBlocks(p, static_cast<uint32_t>(blocks));
        if (status != 0) {
            *written = count - left;
            return status;
        }
        left -= blocks * size;
        if (p != nullptr)
            p += blocks * size;
    }
    // What is left is smaller than a block. It reaches the image when later data complete the
    // block or when EndTrack pads it.
    if (left != 0) {
        if (p != nullptr)
            memcpy(partial_, p, static_cast<size_t>(left));
        else
            memset(partial_, 0, static_cast<size_t>(left));
        partialFill_ = static_cast<uint32_t>(left);
    }
    // Counts the bytes accepted from the caller, including those still in partial_ or in the write
    // buffer. SeekForward measures its way by this count.
    writtenBytes_ += count;
    *written = count;
    return DEV_OK;
}

// ---- tracks ---------------------------------------------------------------------------------

// A new track of the session enters the table and the track records.
DevStatus VirtDev::EnterNewTrack(uint8_t track, uint32_t address) {
    const SessionTrack* description =
        sessionTrack_ != kNoTrackIndex && sessionTrack_ < next_.trackCount ? &next_.tracks[sessionTrack_] : nullptr;
    if (description == nullptr || description->trackNumber != track) {
        ReportInternalError("Illegal track number in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    const uint32_t word = description->modeWord;
    const bool preGapInData = (word & TRACK_PREGAP_IN_DATA) != 0;
    // With the pre-gap in the data, recording starts that much earlier. A track at 150 with a
    // pre-gap of 150 must begin at address 0, though its entry in the table still says 150.
    const uint32_t dataStart = preGapInData ? description->start - description->preGap : description->start;
    if (address != dataStart) {
        ReportInternalError("Illegal address for track in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    const uint32_t indexCount = (word >> TRACK_INDEX_COUNT_SHIFT) & 0xFF;
    // Index points have no place to go without the CD extension, so a track that has them is
    // refused instead of losing them.
    if (indexCount != 0 && disc_.cdExt == nullptr) {
        ReportInternalError("Inconsistency detected in VirtDev::WrBegin()");
        return DEV_INTERNAL;
    }
    const BlockModeInfo mode = BlockModeOf(word & TRACK_MODE_MASK);
    // Unbuffered files take only whole sectors, hence the test for a power of two: 2048 passes and
    // 2352 does not. ResumeTrack keeps to the same rule.
    if (mode.size == 0 || (image_.Unbuffered() && (mode.size & (mode.size - 1)) != 0))
        return DEV_BAD_TRACK_MODE;
    DevTrackEntry& entry = disc_.toc.entries[track];
    VirtTrack& record = disc_.tracks[track];
    memset(&entry, 0, sizeof entry);
    memset(&record, 0, sizeof record);
    // On a disc without a session the track belongs to session 1; the session numbers of the disc
    // are set to match further down.
    entry.session = disc_.conf.lastSession != 0 ? disc_.conf.lastSession : 1;
    entry.track = track;
    entry.control = TrackControlOf(word);
    entry.state = (word & TRACK_RESERVED_OPEN) != 0 ? TRACK_PACKET_FORMATTED : TRACK_BEING_WRITTEN;
    entry.blockMode = static_cast<uint8_t>(word & TRACK_MODE_MASK);
    entry.start = description->start;
    if ((word & TRACK_FORM2_FAMILY) != 0)
        record.flags |= VTRACK_FORM2;
    if (preGapInData)
        record.flags |= VTRACK_PREGAP_IN_DATA;
    if ((word & TRACK_BIT17) != 0)
        record.flags |= VTRACK_BIT17;
    if (layout_.RunOut() != 0 && next_.discAtOnce == 0)
        record.flags |= VTRACK_RUNOUT;
    record.pause = description->pause;
    record.preGap = description->preGap;
    // All ones marks a packet track without a fixed packet size. ResumeTrack treats it like 0, so
    // such a track goes on at its written end and not at packet boundaries.
    record.packetSize = (word & TRACK_RESERVED_OPEN) != 0 ? 0xFFFFFFFFu : 0;
    // The post-gap counts as part of the recorded length, and BeginSessionTrack includes it in the
    // bytes it expects.
    record.length = description->length + description->postGap;
    memcpy(record.isrc, description->isrc, sizeof description->isrc);
    if (disc_.conf.firstTrack == 0)
        disc_.conf.firstTrack = track;
    disc_.conf.lastTrack = track;
    if (disc_.conf.lastSession == 0)
        disc_.conf.lastSession = disc_.conf.firstSession = 1;
    if (disc_.cdExt != nullptr) {
        memset(disc_.cdExt->indexPoints[track], 0, sizeof disc_.cdExt->indexPoints[track]);
        // Bounded twice: the count comes from eight bits of the mode word and could exceed the
        // room for index points.
        for (uint32_t i = 0; i < indexCount && i < kCdExtIndexPoints; ++i)
            disc_.cdExt->indexPoints[track][i] = description->indexPoints[i];
        if (indexCount != 0)
            image_.MarkCdExtChanged();
    }
    image_.MarkDirty();
    // The record was cleared above and has no data offset or length yet. The layout derives them
    // from the table, so it must run after lastTrack is raised and before the first block is
    // written.
    LayoutDisc();
    writeBlock_ = 0;
    return DEV_OK;
}

// An existing track goes on at a packet boundary, or at its written end.
DevStatus VirtDev::ResumeTrack(uint8_t track, uint32_t address) {
    const DevTrackEntry& entry = disc_.toc.entries[track];
    const VirtTrack& record = disc_.tracks[track];
    const uint32_t dataStart = disc_.DataStart(track);
    const uint64_t dataBlocks = disc_.DataBlocks(track);
    // The first test protects the subtraction in the second, which would wrap for an address below
    // the data start.
    if (address < dataStart || address - dataStart >= dataBlocks)
        return DEV_ADDRESS_OUTSIDE;
    const uint32_t relative = address - dataStart;
    const bool fixed = record.packetSize != 0 && record.packetSize != 0xFFFFFFFFu;
    const uint32_t writtenEnd = record.writtenEnd;
    // With fixed packets of 32 blocks, relative block 64 is accepted and 70 is refused. Otherwise
    // only the written end will do: a track written up to 500 goes on at 500. A complete track
    // without fixed packets may be written again from any block inside it.
    if (fixed ? relative % record.packetSize != 0 : (writtenEnd != kWrittenComplete && relative != writtenEnd))
        return DEV_ADDRESS_OUTSIDE;
    const BlockModeInfo mode = BlockModeOf(entry.blockMode);
    if (mode.size == 0 || (image_.Unbuffered() && (mode.size & (mode.size - 1)) != 0))
        return DEV_BAD_TRACK_MODE;
    writeBlock_ = relative;
    return DEV_OK;
}

// Sets up the state that PutBlocks and WrDataBody work on. A number already in the table is
// resumed, the next free one is entered as new. Calling it again for the track in progress is
// allowed; changing to another track needs EndTrack first.
DevStatus VirtDev::WrBegin(uint8_t track, uint32_t address) {
    const uint8_t last = disc_.conf.lastTrack;
    if (writeTrack_ != kNoTrackIndex && writeTrack_ != track) {
        ReportInternalError("Illegal track change in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    const bool existing = last != 0 && track >= disc_.conf.firstTrack && track <= last;
    // New tracks follow the last one without a gap, so after track 5 only 6 is taken. A disc
    // without tracks may start at any number from 1 to kImageMaxTrack.
    if (!existing && (track == 0 || track > kImageMaxTrack || (last != 0 && track != last + 1))) {
        ReportInternalError("Illegal track number in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    const DevStatus status = existing ? ResumeTrack(track, address) : EnterNewTrack(track, address);
    if (status != DEV_OK)
        return status;
    writeTrack_ = track;
    // Read after the track has been entered or resumed, because only then does the table hold its
    // block mode.
    writeBlockSize_ = BlockModeOf(disc_.toc.entries[track].blockMode).size;
    trackBegun_ = true;
    return DEV_OK;
}

// Brings the data of the track into the image first and writes the table of contents after it.
// Without a track in progress it does nothing and succeeds, so callers may use it after a failed
// WrBegin.
DevStatus VirtDev::EndTrack(bool keepSession) {
    (void)keepSession;
    if (writeTrack_ == kNoTrackIndex)
        return DEV_OK;
    const uint8_t number = writeTrack_;
    DevStatus status = 0;
    if (partialFill_ != 0) {
        // A last piece smaller than a block is padded to the block.
        memset(partial_ + partialFill_, 0, writeBlockSize_ - partialFill_);
        status = PutBlocks(partial_, 1);
        partialFill_ = 0;
    }
    // Runs even if the padded block failed, so that the earlier blocks still get their chance. The
    // first error is the one returned, and the table is written in either case.
    const DevStatus flushed = WrFlushFileBuf();
    if (status == 0)
        status = flushed;
    DevTrackEntry& entry = disc_.toc.entries[number];
    // Only a track being written becomes closed. Packet-formatted and reserved tracks keep their
    // state here, which is why WrTrack closes a reserved track itself.
    if (entry.state == TRACK_BEING_WRITTEN)
        entry.state = TRACK_CLOSED;
    writeTrack_ = kNoTrackIndex;
    trackBegun_ = false;
    writeBlock_ = 0;
    bufferBlocks_ = 0;
    LayoutDisc();
    MarkChanged();
    const DevStatus written = WriteTocToFile(nullptr);
    return status != 0 ? status : written;
}

// ---- sequential writing ---------------------------------------------------------------------

DevStatus VirtDev::BeginSessionTrack() {
    const SessionTrack& track = next_.tracks[sessionTrack_];
    if ((track.modeWord & TRACK_PACKETS) != 0)
        return DEV_NOT_SUPPORTED;
    const bool preGapInData = (track.modeWord & TRACK_PREGAP_IN_DATA) != 0;
    const uint32_t address = preGapInData ? track.start - track.preGap : track.start;
    const DevStatus status = WrBegin(static_cast<uint8_t>(next_.firstTrack + sessionTrack_), address);
    if (status != 0)
        return status;
    const uint32_t size = BlockModeOf(track.BlockMode()).size;
    writtenBytes_ = 0;
    // What the track takes in all, in bytes. A length of 1000, a post-gap of 150 and a pre-gap of
    // 150 kept in the data give 1300 blocks, or 2662400 bytes at 2048 each. SeekForward stops at
    // this figure.
    totalBytes_ = (uint64_t{track.length} + track.postGap + (preGapInData ? track.preGap : 0)) * size;
    return DEV_OK;
}

// Needs a valid prepared session, no open incremental track, a writable image locked for
// recording, and enough free blocks for the whole session. The room is checked before the first
// track, not track by track.
DevStatus VirtDev::StartSequentialSession() {
    if (!sessionValid_)
        return DEV_NOT_LOCKED;
    if (incTrackOpen != 0)
        return DEV_BUSY;
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc())
        return DEV_NOT_LOCKED;
    if (next_.sessionLength > disc_.conf.freeBlocks)
        return DEV_DOES_NOT_FIT;
    sessionTrack_ = 0;
    sequentialSession_ = true;
    // Noted before the first track raises lastTrack, so that AbandonWriting knows what was there
    // before. On a disc without tracks it is 0 and all tracks would go.
    rollbackAfter_ = disc_.conf.lastTrack;
    const DevStatus status = BeginSessionTrack();
    // A refused first track has not touched the table, so resetting the marks is enough. The
    // prepared session stays valid and can be tried again.
    if (status != 0) {
        sequentialSession_ = false;
        sessionTrack_ = kNoTrackIndex;
        rollbackAfter_ = kNoTrackIndex;
    }
    return status;
}

// Clears the entries and records above `keep` and makes it the last track. It neither lays out the
// disc nor writes the table; AbandonWriting does both afterwards.
void VirtDev::DropTracksAfter(uint8_t keep) {
    for (uint32_t n = keep + 1u; n <= disc_.conf.lastTrack && n < kImageTrackNumbers; ++n) {
        memset(&disc_.toc.entries[n], 0, sizeof disc_.toc.entries[n]);
        memset(&disc_.tracks[n], 0, sizeof disc_.tracks[n]);
        if (disc_.cdExt != nullptr)
            memset(disc_.cdExt->indexPoints[n], 0, sizeof disc_.cdExt->indexPoints[n]);
    }
    disc_.conf.lastTrack = keep;
    if (keep == 0) {
        disc_.conf.firstTrack = 0;
        disc_.conf.discState = 0;
    }
}

// Gives up the write state and takes the session's tracks out of the table, including those that
// had already ended. If track 3 was the last before the session and 4 and 5 were entered, both go
// and 3 remains. Data waiting in the buffers are dropped, not flushed.
DevStatus VirtDev::AbandonWriting() {
    partialFill_ = 0;
    bufferBlocks_ = 0;
    writeTrack_ = kNoTrackIndex;
    trackBegun_ = false;
    writeBlock_ = 0;
    sequentialSession_ = false;
    sessionTrack_ = kNoTrackIndex;
    sessionValid_ = false;
    if (rollbackAfter_ != kNoTrackIndex && disc_.conf.lastTrack > rollbackAfter_)
        DropTracksAfter(rollbackAfter_);
    rollbackAfter_ = kNoTrackIndex;
    // The layout must follow the removal, so that the table written below already shows the space
    // as free again.
    LayoutDisc();
    MarkChanged(true);
    const DevStatus status = WriteTocToFile(nullptr);
    ResetNextSession(nullptr);
    return status;
}

// Decides what becomes of a track after a failure: one entered since the rollback point is taken
// back with all that came after that point, any other is ended with what it holds.
DevStatus VirtDev::BreakOffTrack() {
    const uint8_t number = writeTrack_ != kNoTrackIndex ? writeTrack_ : inc_.Track();
    if (rollbackAfter_ != kNoTrackIndex && number != kNoTrackIndex && number > rollbackAfter_)
        return AbandonWriting();
    return EndTrack(false);
}

DevStatus VirtDev::CloseSession(uint8_t closing) {
    if (closing == SESSION_LEAVE_OPEN)
        return DEV_OK;
    return FinaliseBody(next_.format, closing == SESSION_CLOSE_SESSION ? 1 : 0,
                        next_.catalogue[0] != 0 ? next_.catalogue : nullptr);
}

// Ends the current track and moves to the next one, which begins with the next write. After the
// last track the session is closed as it was prepared. A track that fails to end takes the whole
// session with it, and its own status is returned, not that of the rollback.
DevStatus VirtDev::EndSessionTrack() {
    DevStatus status = EndTrack(true);
    if (status != 0) {
        AbandonWriting();
        return status;
    }
    ++sessionTrack_;
    if (sessionTrack_ < next_.trackCount)
        return DEV_OK;
    const uint8_t closing = next_.closing;
    // Cleared before CloseSession, because FinaliseBody answers DEV_BUSY while a sequential
    // session is running. The rollback point goes as well, since the tracks are now all recorded.
    sequentialSession_ = false;
    sessionTrack_ = kNoTrackIndex;
    rollbackAfter_ = kNoTrackIndex;
    status = CloseSession(closing);
    sessionValid_ = false;
    ResetNextSession(nullptr);
    return status;
}

// Moves on by writing zeros. A target past the end of the track is taken as its end. WrDataBody
// raises writtenBytes_, which is what brings the loop to its end: 2.5 GiB take steps of 1, 1 and
// 0.5 GiB.
DevStatus VirtDev::SeekForward(uint64_t target) {
    if (target > totalBytes_)
        target = totalBytes_;
    if (target < writtenBytes_)
        return DEV_NOT_SUPPORTED;
    while (writtenBytes_ < target) {
        const uint64_t step = target - writtenBytes_ < kSeekStep ? target - writtenBytes_ : kSeekStep;
        uint64_t written = 0;
        const DevStatus status = WrDataBody(nullptr, step, &written);
        if (status != 0)
            return status;
    }
    return DEV_OK;
}

// The common entry check of sequential writing. The right to record is tested only before a
// session has started; a running one passes straight to Refresh.
bool VirtDev::WrPrepare(void* task, DevStatus* status) {
    // Callers such as WrData already hold this lock, so it has to allow being taken again by its
    // holder.
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!sequentialSession_ && (!image_.Writable() || lockedForRecording == 0)) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }
    return Refresh(task, status);
}

uint32_t VirtDev::WrData(void* task, const void* data, uint32_t count, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        Fail(status, lock.status(), kNoOperation);
        return 0xFFFFFFFFu;
    }
    if (!WrPrepare(task, status))
        return 0xFFFFFFFFu;
    // The first call starts the session, the first call after a finished track begins the next
    // one, and any other goes on with the track in progress. WrSeek and WrSeekEnd start in the
    // same way.
    DevStatus failure = !sequentialSession_ ? StartSequentialSession() : !trackBegun_ ? BeginSessionTrack() : 0;
    uint64_t written = 0;
    if (failure == 0)
        failure = WrDataBody(data, count, &written);
    if (failure != 0) {
        // A session that cannot be written whole is not written at all: the
        // image takes it again.
        if (sequentialSession_)
            AbandonWriting();
        Fail(status, failure, kOpWrite);
        return 0xFFFFFFFFu;
    }
    sequentialWriting = 1;
    SetStatus(status, 0);
    return count;
}

// Positions count bytes from the start of the current track's data. The return value is the
// position reached, which is the end of the track if `position` lay beyond it.
uint64_t VirtDev::WrSeek(void* task, uint64_t position, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        Fail(status, lock.status(), kNoOperation);
        return kAllOnes64;
    }
    if (!WrPrepare(task, status))
        return kAllOnes64;
    DevStatus failure = !sequentialSession_ ? StartSequentialSession() : !trackBegun_ ? BeginSessionTrack() : 0;
    // Moving backwards is refused and changes nothing.
    const bool backwards = failure == 0 && position < writtenBytes_;
    if (failure == 0)
        failure = backwards ? DevStatus{DEV_NOT_SUPPORTED} : SeekForward(position);
    if (failure != 0) {
        // A backward seek has written nothing, so the session goes on; any other failure has left
        // the track unfinished and gives up the session.
        if (!backwards && sequentialSession_)
            AbandonWriting();
        Fail(status, failure, kOpSeek);
        return kAllOnes64;
    }
    sequentialWriting = 1;
    SetStatus(status, 0);
    return writtenBytes_;
}

// Fills the rest of the current track with zeros. It does not end the track; that takes WrEnd.
bool VirtDev::WrSeekEnd(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!WrPrepare(task, status))
        return false;
    DevStatus failure = !sequentialSession_ ? StartSequentialSession() : !trackBegun_ ? BeginSessionTrack() : 0;
    if (failure == 0)
        failure = SeekForward(totalBytes_);
    if (failure != 0) {
        if (sequentialSession_)
            AbandonWriting();
        return Fail(status, failure, kOpSeek);
    }
    sequentialWriting = 1;
    SetStatus(status, 0);
    return true;
}

// Ends the current track of the session in the regular way, and the session with its last track.
// Without a running session there is nothing to end, and the call succeeds.
bool VirtDev::WrEnd(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!WrPrepare(task, status))
        return false;
    if (!sequentialSession_) {
        SetStatus(status, 0);
        return true;
    }
    if (!trackBegun_) {
        // A track without data still begins, so that it ends as the session says.
        const DevStatus begun = BeginSessionTrack();
        if (begun != 0) {
            AbandonWriting();
            return Fail(status, begun, kOpCloseTrack);
        }
    }
    const DevStatus failure = EndSessionTrack();
    if (failure != 0)
        return Fail(status, failure, kOpCloseTrack);
    SetStatus(status, 0);
    return true;
}

// Breaks off where WrEnd completes: a running session is abandoned even if some of its tracks have
// already ended, while a track written outside a session is ended with the data it has.
bool VirtDev::WrCloseTrack(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!WrPrepare(task, status))
        return false;
    if (!sequentialSession_ && writeTrack_ == kNoTrackIndex) {
        SetStatus(status, 0);
        return true;
    }
    // A session broken off before its last track ended leaves nothing behind.
    DevStatus failure = 0;
    if (sequentialSession_) {
        failure = AbandonWriting();
    } else {
        failure = EndTrack(false);
        sessionTrack_ = kNoTrackIndex;
        sessionValid_ = false;
        ResetNextSession(nullptr);
    }
    if (failure != 0)
        return Fail(status, failure, kOpCloseTrack);
    SetStatus(status, 0);
    return true;
}

// Writes a reserved track in a single call: begin, data, end and close. It does not mix with a
// running session or an open incremental track. The data may be shorter than the track.
bool VirtDev::WrTrack(void* task, uint8_t track, const void* data, uint32_t count, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (incTrackOpen != 0 || sequentialSession_)
        return Fail(status, DEV_BUSY, kOpWrite);
    const uint8_t last = disc_.conf.lastTrack;
    const bool inRange = last != 0 && track >= disc_.conf.firstTrack && track <= last;
    const uint8_t mode = inRange ? disc_.toc.entries[track].blockMode : 0;
    const bool form = mode == 1 || mode == 4 || mode == 7 || mode == 11 || mode == 2 || mode == 3 || mode == 5 ||
                      mode == 6 || mode == 8 || mode == 12 || (mode >= 32 && mode <= 36);
    if (!inRange || disc_.toc.entries[track].state != TRACK_RESERVED || data == nullptr || count == 0 || !form ||
        !MediumIn(disc_.conf.mediumType, {1, 2, 11, 12, 14, 17, 18, 19, 41}))
        return Fail(status, DEV_NOT_SUPPORTED, kOpWrite);
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc())
        return Fail(status, DEV_NOT_LOCKED, kOpWrite);
    const VirtTrackRequest request = {track, mode, disc_.tracks[track].length, disc_.tracks[track].preGap};
    DevStatus failure = ResetNextSession(&request);
    if (failure == 0) {
        sessionTrack_ = 0;
        failure = WrBegin(track, disc_.DataStart(track));
    }
    uint64_t written = 0;
    if (failure == 0)
        failure = WrDataBody(data, count, &written);
    // Also reached when the track did not begin, in which case it does nothing. After a failed
    // write it still releases the track, so that the next operation finds no write in progress.
    const DevStatus ended = EndTrack(false);
    if (failure == 0)
        failure = ended;
    // Only a track written without error is closed; after a failure it stays reserved. EndTrack
    // wrote the table before this change, so it is written once more below.
    if (failure == 0 && disc_.toc.entries[track].state == TRACK_RESERVED)
        disc_.toc.entries[track].state = TRACK_CLOSED;
    sessionTrack_ = kNoTrackIndex;
    sessionValid_ = false;
    ResetNextSession(nullptr);
    if (failure == 0) {
        MarkChanged();
        failure = WriteTocToFile(task);
    }
    if (failure != 0)
        return Fail(status, failure, kOpWrite);
    SetStatus(status, 0);
    return true;
}

// ---- incremental writing (the bodies: VirtIncWriter) ---------------------------------------------

bool VirtDev::IncOpenTrack(void* task, uint8_t track, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    const DevStatus failure = inc_.Open(track);
    if (failure != DEV_OK)
        return Fail(status, failure, kOpIncOpen);
    SetStatus(status, DEV_OK);
    return true;
}

DevIncParams* VirtDev::IncGetParam(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK) {
        SetStatus(status, lock.status());
        return nullptr;
    }
    if (!Refresh(task, status))
        return nullptr;
    // Parameters exist only for an open track with a session description behind it. No open track
    // gives DEV_NOT_SUPPORTED, an open one without a description gives DEV_BUSY.
    if (incTrackOpen == 0 || sessionTrack_ == kNoTrackIndex) {
        SetStatus(status, incTrackOpen == 0 ? DEV_NOT_SUPPORTED : DEV_BUSY);
        return nullptr;
    }
    inc_.BuildParams();
    SetStatus(status, DEV_OK);
    return inc_.Params();
}

// Formats the open track as it stands, by turning its current parameters into a request for
// IncFormat. The length field must be set, as IncFormat takes a request only in its exact size.
bool VirtDev::IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    const DevIncParams* params = IncGetParam(task, status);
    if (params == nullptr)
        return false;
    DevIncFormatRequest request = {};
    request.length = sizeof request;
    request.type = 0xFF;
    request.blockMode = params->blockMode;
    request.blockCount = params->trackLength;
    request.packetSize = params->packetSize;
    request.writeParams = writeParams;
    return IncFormat(task, &request, status);
}

bool VirtDev::IncSetCallback(void* task, const DevIncCallback* record, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    const DevStatus failure = inc_.SetCallback(record);
    SetStatus(status, failure);
    return failure == DEV_OK;
}

bool VirtDev::IncWrBegin(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    // The check is made only while incDataWritten is 0. IncFlush in mode 2 sets it back to 0, so
    // the next write after such a flush is checked again.
    if (incDataWritten == 0) {
        const DevStatus failure = inc_.CheckWrite();
        if (failure != DEV_OK)
            return Fail(status, failure, kOpIncWrite);
    }
    SetStatus(status, DEV_OK);
    return true;
}

uint32_t VirtDev::IncWrite(void* task, uint32_t* address, const void* data, uint32_t count, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK) {
        Fail(status, lock.status(), kNoOperation);
        return 0xFFFFFFFFu;
    }
    if (!IncWrBegin(task, status))
        return 0xFFFFFFFFu;
    const DevStatus failure = inc_.Write(address, data, count);
    if (failure != DEV_OK) {
        Fail(status, failure, kOpIncWrite);
        return 0xFFFFFFFFu;
    }
    SetStatus(status, DEV_OK);
    return count;
}

uint64_t VirtDev::IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK) {
        Fail(status, lock.status(), kNoOperation);
        return kAllOnes64;
    }
    if (!IncWrBegin(task, status))
        return kAllOnes64;
    uint64_t reached = 0;
    const DevStatus failure = inc_.Seek(address, position, &reached);
    if (failure != DEV_OK) {
        Fail(status, failure, kOpIncSeek);
        return kAllOnes64;
    }
    SetStatus(status, DEV_OK);
    return reached;
}

bool VirtDev::IncSeekEnd(void* task, uint32_t* address, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!IncWrBegin(task, status))
        return false;
    inc_.BuildParams();
    const DevIncParams* params = inc_.Params();
    // The position counts from address 0 of the disc, not from the start of the track. A start of
    // 1000 and a length of 500 with 2048-byte blocks give 3072000. The widening to 64 bits comes
    // before the sum and the product, which could both exceed 32 bits.
    const uint64_t end = (uint64_t{params->trackStart} + params->trackLength) * params->blockSize;
    DevStatus seekStatus = DEV_OK;
    if (IncSeek(task, address, end, &seekStatus) == kAllOnes64) {
        // IncSeek has already dealt with the failure under its own operation code, so only the
        // status is passed on.
        SetStatus(status, seekStatus);
        return false;
    }
    SetStatus(status, DEV_OK);
    return true;
}

bool VirtDev::IncFlush(void* task, uint32_t mode, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (incTrackOpen == 0 || mode > 2) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    // Mode 0 always runs first, and modes 1 and 2 follow only if it succeeded. A failure in either
    // step breaks off the track, so the caller cannot go on writing to it.
    DevStatus failure = inc_.Flush(0);
    if (failure == DEV_OK && mode != 0)
        failure = inc_.Flush(mode);
    if (failure != DEV_OK) {
        BreakOffTrack();
        return Fail(status, failure, kOpIncFlush);
    }
    if (mode == 2)
        incDataWritten = 0;
    SetStatus(status, DEV_OK);
    return true;
}

bool VirtDev::IncCloseTrack(void* /*task*/, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    // Closing without an open track succeeds, so a caller may close more than once.
    if (incTrackOpen == 0) {
        SetStatus(status, DEV_OK);
        return true;
    }
    const DevStatus failure = inc_.Close();
    if (failure != DEV_OK)
        return Fail(status, failure, kOpIncClose);
    SetStatus(status, DEV_OK);
    return true;
}

bool VirtDev::IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != DEV_OK)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    // The request is taken only in its own size, as the read request is.
    if (request == nullptr || request->length != sizeof(DevIncFormatRequest))
        return Fail(status, DEV_NOT_SUPPORTED, kOpIncFormat);
    DevIncFormatRequest copy = {};
    memcpy(&copy, request, sizeof copy);
    const DevStatus failure = inc_.Format(copy);
    if (failure != DEV_OK) {
        // The table goes back to the state in the file only if no incremental data are recorded
        // and no track is being written, as it would otherwise change underneath the write in
        // progress.
        if (incDataWritten == 0 && writeTrack_ == kNoTrackIndex)
            RevertToFile(task);
        return Fail(status, failure, kOpIncFormat);
    }
    SetStatus(status, DEV_OK);
    return true;
}

// ---- erasing ------------------------------------------------------------------------------------

DevStatus VirtDev::DropTrackData() {
    DevStatus status = image_.SetSize(disc_.DataOffset());
    const uint64_t size = disc_.FileSize();
    if (status == 0 && size > disc_.DataOffset())
        status = image_.SetSize(size);
    return status;
}

// Of the seven types only 0 and 1 get past the switch and change the disc. The others are answered
// there: 2 and 4 are refused, and 3, 5 and 6 merely report whether the disc meets their condition.
DevStatus VirtDev::EraseBody(void* task, uint32_t type, uint32_t parameter) {
    (void)parameter;
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc() || !Erasable())
        return DEV_NOT_LOCKED;
    if (sequentialSession_ || incTrackOpen != 0)
        return DEV_BUSY;
    const uint32_t kind = type & 0xFF;
    if (kind > 6)
        return DEV_NOT_SUPPORTED;
    const uint8_t last = disc_.conf.lastTrack;
    const bool hasTrack = last != 0;
    const bool lastInLastSession = hasTrack && disc_.toc.entries[last].session == disc_.conf.lastSession;
    switch (kind) {
    case 2: case 4:
        return DEV_NOT_SUPPORTED;
    case 3:
        if (!disc_.appendable)
            return DEV_NOT_SUPPORTED;
        return !hasTrack || (lastInLastSession && disc_.toc.entries[last].state == TRACK_INVISIBLE) ? DevStatus{0} : DevStatus{DEV_NOT_SUPPORTED};
    case 5:
        return !hasTrack || (disc_.appendable && lastInLastSession) ? DevStatus{0} : DevStatus{DEV_NOT_SUPPORTED};
    case 6:
        return !hasTrack ? DevStatus{0} : DevStatus{DEV_NOT_SUPPORTED};
    default:
        break;
    }
    DriveMediumType medium = disc_.conf.mediumType;
    if (medium == 15)
        medium = 12;
    // From here on the table in memory describes a blank disc. If a later step fails, Erase goes
    // back to the state in the file.
    InitBlankMedium(medium, disc_.conf.blockSize, disc_.capacity);
    if (MediumIn(medium, {13, 20, 33, 43, 54})) {
        image_.MarkDirty();
        DevStatus status = 0;
        PointRecords();
        // A failure that comes without a status is given DEV_INTERNAL, since a returned 0 would
        // make Erase report success.
        if (!EraseByOverwriting(task, kind, parameter, &status))
            return status != 0 ? status : DEV_INTERNAL;
        MarkChanged(true);
        return WriteTocToFile(task);
    }
    // If the blank medium comes with exactly one track, nothing in it counts as written, and the
    // layout has to be derived again from that.
    if (disc_.conf.firstTrack != 0 && disc_.conf.firstTrack == disc_.conf.lastTrack) {
        disc_.tracks[disc_.conf.firstTrack].writtenEnd = 0;
        LayoutDisc();
    }
    MarkChanged(true);
    // The new table goes first; the data go behind it (type 1 keeps them).
    DevStatus status = WriteTocToFile(task);
    if (status == 0 && kind == 0)
        status = DropTrackData();
    return status;
}

bool VirtDev::Erase(void* task, uint32_t type, uint32_t parameter, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    const DevStatus failure = EraseBody(task, type, parameter);
    stale = 0;
    if (failure != 0) {
        RevertToFile(task);
        return Fail(status, failure, kOpErase);
    }
    SetStatus(status, 0);
    return true;
}

// ---- finalising ---------------------------------------------------------------------------------

DevStatus VirtDev::FinaliseBody(uint8_t type, uint8_t secondType, const char* text) {
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc())
        return DEV_NOT_LOCKED;
    if (sequentialSession_ || incTrackOpen != 0)
        return DEV_BUSY;
    if (type > 4 && type != kSessionFormatAuto)
        return DEV_NOT_SUPPORTED;
    const DriveMediumType medium = disc_.conf.mediumType;
    if (!MediumIn(medium, {1, 2, 11, 12, 13, 14, 15, 17, 18, 19, 41}))
        return DEV_NOT_SUPPORTED;
    const bool cd = medium == 1 || medium == 2;
    if (secondType == 1) {
        const bool takes = MediumIn(medium, {11, 12, 14, 15, 17, 18, 19, 41}) || (cd && disc_.conf.freeBlocks >= 7202);
        // Without room for another session, or with the session or track numbers used up at 99,
        // the request is lowered to closing the disc and not refused.
        if (!takes || disc_.conf.lastSession >= 99 || disc_.conf.lastTrack >= 99)
            secondType = 0;
    }
    // A copy of its own, filled up with zeros. CloseSession passes text that lies inside next_, so
    // it has to be taken before ResetNextSession runs below.
    char catalogue[14] = {};
    if (cd && text != nullptr && text[0] != 0) {
        size_t length = 0;
        // Stops at 16 characters, enough to tell that the text is too long without reading all of
        // it. Up to 13 digits are accepted.
        while (length < 16 && text[length] != 0)
            ++length;
        if (length > 13)
            return DEV_NOT_SUPPORTED;
        for (size_t i = 0; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return DEV_NOT_SUPPORTED;
        }
        memcpy(catalogue, text, length);
    }
    if (secondType == 2)
        return DEV_OK;
    const uint8_t last = disc_.conf.lastTrack;
    // Nothing to close is a success: no tracks, a disc already ended, or a last session that holds
    // no track yet. The last case arises when a session was opened by the previous finalising and
    // finalising is asked for again.
    if (last == 0 || !disc_.appendable || disc_.toc.entries[last].session < disc_.conf.lastSession)
        return DEV_OK;
    uint32_t first = last;
    // Walks back to the first track of the last session. With tracks 1 to 3 in session 1 and 4 and
    // 5 in session 2, it stops at 4, and only those two are checked.
    while (first > disc_.conf.firstTrack && disc_.toc.entries[first - 1].session == disc_.conf.lastSession)
        --first;
    for (uint32_t n = first; n <= last; ++n) {
        const DevTrackEntry& entry = disc_.toc.entries[n];
        const VirtTrack& record = disc_.tracks[n];
        if (entry.state == TRACK_RESERVED)
            return DEV_TRACK_RESERVED;
        if (record.firstWritten != 0 || record.writtenEnd != kWrittenComplete || entry.state == TRACK_INVISIBLE)
            return DEV_TRACK_INCOMPLETE;
    }
    // The first catalogue number stays: one already on the disc is not replaced by a later
    // session. It is set only now, after all tracks have passed, so a refusal leaves the disc
    // unchanged.
    if (cd && disc_.conf.catalogue[0] == 0 && catalogue[0] != 0)
        memcpy(disc_.conf.catalogue, catalogue, 13);
    if (secondType == 1) {
        // The new session exists only as a number until EnterNewTrack gives its next track that
        // number.
        ++disc_.conf.lastSession;
    } else {
        disc_.appendable = false;
    }
    LayoutDisc();
    sessionValid_ = false;
    ResetNextSession(nullptr);
    MarkChanged();
    return WriteTocToFile(nullptr);
}

bool VirtDev::FinaliseSession(void* task, uint8_t type, uint8_t secondType, const char* text, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    const DevStatus failure = FinaliseBody(type, secondType, text);
    if (failure != 0) {
        // Finalising may have changed the table in memory before writing it failed, so the state
        // in the file is taken again.
        RevertToFile(task);
        return Fail(status, failure, kOpFinalise);
    }
    SetStatus(status, 0);
    return true;
}
