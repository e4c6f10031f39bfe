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
constexpr uint32_t kNoOperation = 0;

constexpr uint64_t kSeekStep = 0x40000000;
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

enum : uint32_t {
    EVENT_BEFORE = 0x2000000,
    EVENT_WRITTEN = 0x1000000,
    EVENT_FAILED = 0x1000001,
    EVENT_BUFFER_FULL = 0x4000000,
};

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

}  // namespace

// ---- the write buffer --------------------------------------------------------------------

void VirtDev::CallBack(uint32_t event, uint32_t address, const void* data) {
    if (incCallback_.function == nullptr)
        return;
    DevIncCallback record = incCallback_;
    record.event = event;
    record.address = address;
    record.address2 = address;
    record.data = data;
    record.blockSize = static_cast<uint16_t>(bufferBlockSize_);
    incCallback_.function(&record);
}

DevStatus VirtDev::WrFlushFileBuf() {
    if (bufferBlocks_ == 0)
        return DEV_OK;
    const uint8_t number = bufferTrack_;
    VirtTrack& record = disc_.tracks[number];
    const uint32_t size = bufferBlockSize_;
    const uint32_t blocks = bufferBlocks_;
    const uint32_t first = bufferFirst_;
    bufferBlocks_ = 0;
    if (size == 0 || uint64_t{first + uint64_t{blocks}} * size > record.dataLength) {
        ReportInternalError("Illegal parameters in VirtDev::WrFlushFileBuf()");
        return DEV_BAD_TRACK_MODE;
    }
    const uint32_t base = disc_.DataStart(number) + first;
    for (uint32_t i = 0; i < blocks; ++i)
        CallBack(EVENT_BEFORE, base + i, writeBuffer_ + uint64_t{i} * size);
    const uint64_t offset = record.dataOffset + uint64_t{first} * size;
    const uint32_t bytes = blocks * size;
    DevStatus status = image_.Write(offset, writeBuffer_, bytes, false);
    if (status == 0 && (writeParams_ & 0x200) != 0) {
        status = image_.Read(offset, image_.Buffer(), bytes, false);
        if (status == 0 && memcmp(image_.Buffer(), writeBuffer_, bytes) != 0) {
            ReportText(LEVEL_ERROR, "Comparison of source data and data in image file failed");
            status = IMG_OTHER;
        }
    }
    for (uint32_t i = 0; i < blocks; ++i)
        CallBack(status == 0 ? EVENT_WRITTEN : EVENT_FAILED, base + i, writeBuffer_ + uint64_t{i} * size);
    if (status != 0) {
        // The record keeps only the blocks that reached the image.
        if (record.writtenEnd == kWrittenComplete || record.writtenEnd > first)
            record.writtenEnd = first > record.firstWritten ? first : record.firstWritten;
        return status;
    }
    if (blocks == bufferCapacity_)
        CallBack(EVENT_BUFFER_FULL, 0xFFFFFFFFu, nullptr);
    return DEV_OK;
}

DevStatus VirtDev::PutBlocks(const uint8_t* data, uint32_t blocks) {
    if (blocks == 0)
        return DEV_OK;
    const uint8_t number = writeTrack_;
    VirtTrack& record = disc_.tracks[number];
    const uint32_t size = writeBlockSize_;
    const uint64_t dataBlocks = disc_.DataBlocks(number);
    if (uint64_t{writeBlock_} + blocks > dataBlocks) {
        ReportInternalError("Illegal parameters in VirtDev::WrFlushFileBuf()");
        return DEV_BAD_TRACK_MODE;
    }
    const uint32_t from = writeBlock_;
    DevStatus status = 0;
    if (data == nullptr) {
        // Zeros: what reads back as zeros already stays a hole.
        status = WrFlushFileBuf();
        if (status == 0)
            status = image_.ZeroRange(record.dataOffset + uint64_t{from} * size, uint64_t{blocks} * size);
        if (status != 0)
            return status;
        writeBlock_ += blocks;
    } else {
        uint32_t left = blocks;
        const uint8_t* p = data;
        // Large runs go out from the caller's buffer itself: copying them through
        // the write buffer would only cost time. Unbuffered transfers keep to
        // page-aligned memory; callbacks and read-back comparison take the buffer.
        const bool direct = incCallback_.function == nullptr && (writeParams_ & 0x200) == 0 &&
                            (!image_.Unbuffered() || reinterpret_cast<uintptr_t>(p) % 4096 == 0);
        if (direct && bufferBlocks_ != 0 && left >= bufferCapacity_) {
            status = WrFlushFileBuf();
            if (status != 0)
                return status;
        }
        while (direct && bufferBlocks_ == 0 && left >= kVirtBufferSize / size) {
            uint32_t n = left;
            if (uint64_t{n} * size > 0x40000000u)
                n = 0x40000000u / size;
            status = image_.Write(record.dataOffset + uint64_t{writeBlock_} * size, p, n * size, false);
            if (status != 0) {
                if (record.writtenEnd == kWrittenComplete || record.writtenEnd > writeBlock_)
                    record.writtenEnd = writeBlock_ > record.firstWritten ? writeBlock_ : record.firstWritten;
                return status;
            }
            writeBlock_ += n;
            p += uint64_t{n} * size;
            left -= n;
        }
        while (left > 0) {
            if (bufferBlocks_ != 0 && (bufferTrack_ != number || bufferBlockSize_ != size ||
                                       bufferFirst_ + bufferBlocks_ != writeBlock_)) {
                status = WrFlushFileBuf();
                if (status != 0)
                    return status;
            }
            if (bufferBlocks_ == 0) {
                bufferTrack_ = number;
                bufferBlockSize_ = size;
                bufferFirst_ = writeBlock_;
                bufferCapacity_ = kVirtBufferSize / size;
            }
            uint32_t n = bufferCapacity_ - bufferBlocks_;
            if (n > left)
                n = left;
            memcpy(writeBuffer_ + uint64_t{bufferBlocks_} * size, p, uint64_t{n} * size);
            bufferBlocks_ += n;
            writeBlock_ += n;
            p += uint64_t{n} * size;
            left -= n;
            if (bufferBlocks_ == bufferCapacity_) {
                status = WrFlushFileBuf();
                if (status != 0)
                    return status;
            }
        }
    }
    if (record.writtenEnd != kWrittenComplete) {
        if (record.writtenEnd < writeBlock_)
            record.writtenEnd = writeBlock_;
        if (record.writtenEnd >= dataBlocks && record.firstWritten == 0)
            record.writtenEnd = kWrittenComplete;
    }
    return DEV_OK;
}

DevStatus VirtDev::WrDataBody(const void* data, uint64_t count, uint64_t* written) {
    *written = 0;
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
    if (left != 0) {
        if (p != nullptr)
            memcpy(partial_, p, static_cast<size_t>(left));
        else
            memset(partial_, 0, static_cast<size_t>(left));
        partialFill_ = static_cast<uint32_t>(left);
    }
    writtenBytes_ += count;
    *written = count;
    return DEV_OK;
}

// ---- tracks ---------------------------------------------------------------------------------

DevStatus VirtDev::WrBegin(uint8_t track, uint32_t address) {
    const uint8_t last = disc_.conf.lastTrack;
    if (writeTrack_ != kNoTrackIndex && writeTrack_ != track) {
        ReportInternalError("Illegal track change in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    const bool existing = last != 0 && track >= disc_.conf.firstTrack && track <= last;
    if (!existing && (track == 0 || track > kImageMaxTrack || (last != 0 && track != last + 1))) {
        ReportInternalError("Illegal track number in VirtDev::WrBegin()");
        return DEV_NOT_SUPPORTED;
    }
    if (!existing) {
        const SessionTrack* description =
            sessionTrack_ != kNoTrackIndex && sessionTrack_ < next_.trackCount ? &next_.tracks[sessionTrack_] : nullptr;
        if (description == nullptr || description->trackNumber != track) {
            ReportInternalError("Illegal track number in VirtDev::WrBegin()");
            return DEV_NOT_SUPPORTED;
        }
        const uint32_t word = description->modeWord;
        const bool preGapInData = (word & TRACK_PREGAP_IN_DATA) != 0;
        const uint32_t dataStart = preGapInData ? description->start - description->preGap : description->start;
        if (address != dataStart) {
            ReportInternalError("Illegal address for track in VirtDev::WrBegin()");
            return DEV_NOT_SUPPORTED;
        }
        const uint32_t indexCount = (word >> TRACK_INDEX_COUNT_SHIFT) & 0xFF;
        if (indexCount != 0 && disc_.cdExt == nullptr) {
            ReportInternalError("Inconsistency detected in VirtDev::WrBegin()");
            return DEV_INTERNAL;
        }
        const BlockModeInfo mode = BlockModeOf(word & TRACK_MODE_MASK);
        if (mode.size == 0 || (image_.Unbuffered() && (mode.size & (mode.size - 1)) != 0))
            return DEV_BAD_TRACK_MODE;
        DevTrackEntry& entry = disc_.toc.entries[track];
        VirtTrack& record = disc_.tracks[track];
        memset(&entry, 0, sizeof entry);
        memset(&record, 0, sizeof record);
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
        record.packetSize = (word & TRACK_RESERVED_OPEN) != 0 ? 0xFFFFFFFFu : 0;
        record.length = description->length + description->postGap;
        memcpy(record.isrc, description->isrc, sizeof description->isrc);
        if (disc_.conf.firstTrack == 0)
            disc_.conf.firstTrack = track;
        disc_.conf.lastTrack = track;
        if (disc_.conf.lastSession == 0)
            disc_.conf.lastSession = disc_.conf.firstSession = 1;
        if (disc_.cdExt != nullptr) {
            memset(disc_.cdExt->indexPoints[track], 0, sizeof disc_.cdExt->indexPoints[track]);
            for (uint32_t i = 0; i < indexCount && i < kCdExtIndexPoints; ++i)
                disc_.cdExt->indexPoints[track][i] = description->indexPoints[i];
            if (indexCount != 0)
                image_.MarkCdExtChanged();
        }
        image_.MarkDirty();
        LayoutDisc();
        writeBlock_ = 0;
    } else {
        const DevTrackEntry& entry = disc_.toc.entries[track];
        const VirtTrack& record = disc_.tracks[track];
        const uint32_t dataStart = disc_.DataStart(track);
        const uint64_t dataBlocks = disc_.DataBlocks(track);
        if (address < dataStart || address - dataStart >= dataBlocks)
            return DEV_ADDRESS_OUTSIDE;
        const uint32_t relative = address - dataStart;
        const bool fixed = record.packetSize != 0 && record.packetSize != 0xFFFFFFFFu;
        const uint32_t writtenEnd = record.writtenEnd;
        if (fixed ? relative % record.packetSize != 0 : (writtenEnd != kWrittenComplete && relative != writtenEnd))
            return DEV_ADDRESS_OUTSIDE;
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        if (mode.size == 0 || (image_.Unbuffered() && (mode.size & (mode.size - 1)) != 0))
            return DEV_BAD_TRACK_MODE;
        writeBlock_ = relative;
    }
    writeTrack_ = track;
    writeBlockSize_ = BlockModeOf(disc_.toc.entries[track].blockMode).size;
    trackBegun_ = true;
    return DEV_OK;
}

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
    const DevStatus flushed = WrFlushFileBuf();
    if (status == 0)
        status = flushed;
    DevTrackEntry& entry = disc_.toc.entries[number];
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
    totalBytes_ = (uint64_t{track.length} + track.postGap + (preGapInData ? track.preGap : 0)) * size;
    return DEV_OK;
}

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
    rollbackAfter_ = disc_.conf.lastTrack;
    const DevStatus status = BeginSessionTrack();
    if (status != 0) {
        sequentialSession_ = false;
        sessionTrack_ = kNoTrackIndex;
        rollbackAfter_ = kNoTrackIndex;
    }
    return status;
}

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
    LayoutDisc();
    MarkChanged(true);
    const DevStatus status = WriteTocToFile(nullptr);
    ResetNextSession(nullptr);
    return status;
}

DevStatus VirtDev::BreakOffTrack() {
    const uint8_t number = writeTrack_ != kNoTrackIndex ? writeTrack_ : incTrack_;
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
    sequentialSession_ = false;
    sessionTrack_ = kNoTrackIndex;
    rollbackAfter_ = kNoTrackIndex;
    status = CloseSession(closing);
    sessionValid_ = false;
    ResetNextSession(nullptr);
    return status;
}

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

bool VirtDev::WrPrepare(void* task, DevStatus* status) {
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
        if (!backwards && sequentialSession_)
            AbandonWriting();
        Fail(status, failure, kOpSeek);
        return kAllOnes64;
    }
    sequentialWriting = 1;
    SetStatus(status, 0);
    return writtenBytes_;
}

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
    const DevStatus ended = EndTrack(false);
    if (failure == 0)
        failure = ended;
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

// ---- incremental writing ------------------------------------------------------------------------

bool VirtDev::IncOpenTrack(void* task, uint8_t track, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (sequentialSession_ || incTrackOpen != 0)
        return Fail(status, DEV_BUSY, kOpIncOpen);
    if ((disc_.conf.features & 0x60000) == 0)
        return Fail(status, DEV_NOT_SUPPORTED, kOpIncOpen);
    const uint8_t last = disc_.conf.lastTrack;
    uint8_t number = track;
    const DriveMediumType medium = disc_.conf.mediumType;
    if (track == 0 || (track == 1 && medium == 13 && disc_.conf.discState == 0)) {
        if (last != 0 && disc_.toc.entries[last].state == TRACK_INVISIBLE) {
            number = last;
        } else {
            if (!disc_.appendable)
                return Fail(status, DEV_NOT_LOCKED, kOpIncOpen);
            if (last >= kImageMaxTrack || disc_.conf.freeBlocks == 0)
                return Fail(status, DEV_DOES_NOT_FIT, kOpIncOpen);
            number = static_cast<uint8_t>(last + 1);
        }
    } else if (last == 0 || track < disc_.conf.firstTrack || track > last ||
               (disc_.toc.entries[track].state != TRACK_PACKET_FORMATTED && disc_.toc.entries[track].state != TRACK_INVISIBLE)) {
        return Fail(status, DEV_NOT_SUPPORTED, kOpIncOpen);
    }
    const bool existing = last != 0 && number <= last && number >= disc_.conf.firstTrack;
    DevStatus failure = 0;
    if (sessionValid_ && sessionSet_ && next_.trackCount != 0 && number >= next_.firstTrack &&
        number < next_.firstTrack + next_.trackCount) {
        // The tracks of a session set by SetSession.
        incFromSetSession_ = true;
        sessionTrack_ = static_cast<uint8_t>(number - next_.firstTrack);
    } else {
        VirtTrackRequest request = {};
        request.track = existing ? number : 0;
        if (existing) {
            request.blockMode = disc_.toc.entries[number].blockMode;
            request.length = disc_.tracks[number].length;
            request.preGap = disc_.tracks[number].preGap;
        } else {
            request.blockMode = static_cast<uint8_t>(IsCdMedium(medium) ? 1 : ModeOfBlockSize(disc_.conf.blockSize));
        }
        failure = ResetNextSession(&request);
        incFromSetSession_ = false;
        sessionTrack_ = 0;
    }
    if (failure != 0)
        return Fail(status, failure, kOpIncOpen);
    const bool spare = (disc_.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
    writeParams_ = MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37}) || (medium >= 41 && medium <= 43 && spare)
                       ? 33805
                       : 33796;
    appendOnly_ = false;
    packetAdopted_ = false;
    incTrack_ = number;
    rollbackAfter_ = last;
    incTrackOpen = 1;
    incDataWritten = 0;
    BuildIncParams();
    SetStatus(status, 0);
    return true;
}

DevIncParams* VirtDev::IncGetParam(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        SetStatus(status, lock.status());
        return nullptr;
    }
    if (!Refresh(task, status))
        return nullptr;
    if (incTrackOpen == 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return nullptr;
    }
    if (sessionTrack_ == kNoTrackIndex) {
        SetStatus(status, DEV_BUSY);
        return nullptr;
    }
    BuildIncParams();
    SetStatus(status, 0);
    return &incParams_;
}

bool VirtDev::IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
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
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (incTrackOpen == 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if (incDataWritten != 0) {
        SetStatus(status, DEV_BUSY);
        return false;
    }
    if (record != nullptr) {
        memcpy(static_cast<void*>(&incCallback_), record, sizeof incCallback_);
    } else {
        memset(static_cast<void*>(&incCallback_), 0, sizeof incCallback_);
        incCallback_.length = sizeof incCallback_;
    }
    SetStatus(status, 0);
    return true;
}

DevStatus VirtDev::IncCheckWrite() {
    if (incTrackOpen == 0)
        return DEV_NOT_SUPPORTED;
    if (sessionTrack_ == kNoTrackIndex)
        return DEV_BUSY;
    if (!image_.Writable() || lockedForRecording == 0 || ClosedDisc())
        return DEV_NOT_LOCKED;
    if (!disc_.appendable && !Erasable() && !MediumIn(disc_.conf.mediumType, {21, 30, 32, 34, 36, 42}))
        return DEV_NOT_LOCKED;
    BuildIncParams();
    if (incParams_.nextWritable == kNoAddress)
        return DEV_DOES_NOT_FIT;
    return DEV_OK;
}

bool VirtDev::IncWrBegin(void* task, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (incDataWritten == 0) {
        const DevStatus failure = IncCheckWrite();
        if (failure != 0)
            return Fail(status, failure, kOpIncWrite);
    }
    SetStatus(status, 0);
    return true;
}

uint32_t VirtDev::IncWrite(void* task, uint32_t* address, const void* data, uint32_t count, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        Fail(status, lock.status(), kNoOperation);
        return 0xFFFFFFFFu;
    }
    if (!IncWrBegin(task, status))
        return 0xFFFFFFFFu;
    BuildIncParams();
    const uint32_t nextWritable = incParams_.nextWritable;
    uint32_t target = address != nullptr ? *address : kNoAddress;
    // Only a given address must start a packet: a write that continues goes on
    // where the last one ended.
    const bool given = target != kNoAddress;
    if (!given)
        target = nextWritable;
    const uint32_t start = incParams_.trackStart;
    const uint32_t packet = incParams_.packetSize;
    const bool fixed = packet != 0 && packet != 0xFFFFFFFFu;
    if (appendOnly_ ? target != nextWritable
                    : (target < start || uint64_t{target} - start >= incParams_.trackLength ||
                       (given && fixed && (target - start) % packet != 0))) {
        Fail(status, DEV_NOT_SUPPORTED, kOpIncWrite);
        return 0xFFFFFFFFu;
    }
    DevStatus failure = 0;
    const bool continues = writeTrack_ == incTrack_ && trackBegun_ &&
                           disc_.DataStart(incTrack_) + writeBlock_ == target &&
                           partialFill_ == 0;
    if (!continues) {
        if (writeTrack_ != kNoTrackIndex && partialFill_ != 0) {
            memset(partial_ + partialFill_, 0, writeBlockSize_ - partialFill_);
            failure = PutBlocks(partial_, 1);
            partialFill_ = 0;
        }
        if (failure == 0)
            failure = WrFlushFileBuf();
        if (failure == 0)
            failure = WrBegin(incTrack_, target);
    }
    uint64_t written = 0;
    if (failure == 0)
        failure = WrDataBody(data, count, &written);
    if (failure != 0) {
        BreakOffTrack();
        Fail(status, failure, kOpIncWrite);
        return 0xFFFFFFFFu;
    }
    incDataWritten = 1;
    if (address != nullptr)
        *address = disc_.DataStart(incTrack_) + writeBlock_;
    SetStatus(status, 0);
    return count;
}

uint64_t VirtDev::IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0) {
        Fail(status, lock.status(), kNoOperation);
        return kAllOnes64;
    }
    if (!IncWrBegin(task, status))
        return kAllOnes64;
    BuildIncParams();
    const uint64_t size = incParams_.blockSize;
    DevStatus failure = 0;
    if (writeTrack_ != incTrack_ || !trackBegun_) {
        failure = WrFlushFileBuf();
        if (failure == 0)
            failure = WrBegin(incTrack_, incParams_.nextWritable);
    }
    uint64_t current = 0;
    if (failure == 0) {
        current = (uint64_t{disc_.DataStart(incTrack_)} + writeBlock_) * size +
                  partialFill_;
        const uint64_t base = uint64_t{incParams_.trackStart} * size;
        if (position < base || position < current)
            failure = DEV_NOT_SUPPORTED;
    }
    if (failure == 0) {
        const uint64_t end = (uint64_t{incParams_.trackStart} + incParams_.trackLength) * size;
        uint64_t target = position < end ? position : end;
        while (current < target && failure == 0) {
            const uint64_t step = target - current < kSeekStep ? target - current : kSeekStep;
            uint64_t written = 0;
            failure = WrDataBody(nullptr, step, &written);
            current += written;
        }
    }
    if (failure != 0) {
        Fail(status, failure, kOpIncSeek);
        return kAllOnes64;
    }
    incDataWritten = 1;
    if (address != nullptr)
        *address = disc_.DataStart(incTrack_) + writeBlock_;
    SetStatus(status, 0);
    return current;
}

bool VirtDev::IncSeekEnd(void* task, uint32_t* address, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!IncWrBegin(task, status))
        return false;
    BuildIncParams();
    const uint64_t end = (uint64_t{incParams_.trackStart} + incParams_.trackLength) * incParams_.blockSize;
    DevStatus seekStatus = 0;
    const uint64_t reached = IncSeek(task, address, end, &seekStatus);
    if (reached == kAllOnes64) {
        SetStatus(status, seekStatus);
        return false;
    }
    SetStatus(status, 0);
    return true;
}

DevStatus VirtDev::IncFlushBody(uint32_t mode) {
    DevStatus status = WrFlushFileBuf();
    if (status != 0 || mode == 0 || writeTrack_ == kNoTrackIndex)
        return status;
    const uint8_t number = writeTrack_;
    const VirtTrack& record = disc_.tracks[number];
    const uint64_t dataBlocks = disc_.DataBlocks(number);
    const bool fixed = record.packetSize != 0 && record.packetSize != 0xFFFFFFFFu;
    const uint32_t unit = fixed ? record.packetSize : incParams_.packetGranularity;
    uint64_t position = writeBlock_ + (partialFill_ != 0 ? 1 : 0);
    uint64_t target = RoundUp(position, unit);
    if (!fixed && dataBlocks > target && dataBlocks - target <= layout_.LinkGap())
        target = dataBlocks;
    if (target > dataBlocks)
        target = dataBlocks;
    if (partialFill_ != 0) {
        memset(partial_ + partialFill_, 0, writeBlockSize_ - partialFill_);
        status = PutBlocks(partial_, 1);
        partialFill_ = 0;
        if (status != 0)
            return status;
    }
    if (target > writeBlock_) {
        status = PutBlocks(nullptr, static_cast<uint32_t>(target - writeBlock_));
        if (status != 0)
            return status;
    }
    if (!fixed && layout_.LinkGap() != 0 && writeBlock_ + uint64_t{layout_.LinkGap()} <= dataBlocks)
        writeBlock_ += layout_.LinkGap();
    if (fixed && Erasable() && !appendOnly_ && writeBlock_ >= dataBlocks)
        writeBlock_ = 0;
    if (mode == 2)
        status = EndTrack(true);
    return status;
}

bool VirtDev::IncFlush(void* task, uint32_t mode, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (incTrackOpen == 0 || mode > 2) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    DevStatus failure = IncFlushBody(0);
    if (failure == 0 && mode != 0)
        failure = IncFlushBody(mode);
    if (failure != 0) {
        BreakOffTrack();
        return Fail(status, failure, kOpIncFlush);
    }
    if (mode == 2)
        incDataWritten = 0;
    SetStatus(status, 0);
    return true;
}

DevStatus VirtDev::IncCloseBody() {
    DevStatus status = EndTrack(true);
    const bool fromSetSession = incFromSetSession_;
    incTrackOpen = 0;
    incDataWritten = 0;
    incTrack_ = kNoTrackIndex;
    incFromSetSession_ = false;
    appendOnly_ = false;
    packetAdopted_ = false;
    rollbackAfter_ = kNoTrackIndex;
    memset(static_cast<void*>(&incCallback_), 0, sizeof incCallback_);
    incCallback_.length = sizeof incCallback_;
    if (sessionTrack_ == kNoTrackIndex)
        return status;
    uint8_t closing = SESSION_LEAVE_OPEN;
    bool sessionEnds = true;
    if (fromSetSession) {
        ++sessionTrack_;
        sessionEnds = sessionTrack_ >= next_.trackCount;
    }
    if (!sessionEnds)
        return status;
    closing = next_.closing;
    sessionTrack_ = kNoTrackIndex;
    if (status == 0 && closing != SESSION_LEAVE_OPEN && disc_.appendable)
        status = CloseSession(closing);
    sessionValid_ = false;
    ResetNextSession(nullptr);
    return status;
}

bool VirtDev::IncCloseTrack(void* /*task*/, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (incTrackOpen == 0) {
        SetStatus(status, 0);
        return true;
    }
    const DevStatus failure = IncCloseBody();
    if (failure != 0)
        return Fail(status, failure, kOpIncClose);
    SetStatus(status, 0);
    return true;
}

// ---- the incremental record --------------------------------------------------------------------

void VirtDev::BuildIncParams() {
    const DriveMediumType medium = disc_.conf.mediumType;
    memset(&incParams_, 0, sizeof incParams_);
    incParams_.length = sizeof incParams_;
    const uint8_t number = incTrack_;
    incParams_.track = number;
    const bool inTable = number != kNoTrackIndex && number >= disc_.conf.firstTrack && number <= disc_.conf.lastTrack &&
                         disc_.conf.lastTrack != 0 && number < kImageTrackNumbers;
    const SessionTrack* sessionTrack =
        sessionTrack_ != kNoTrackIndex && sessionTrack_ < next_.trackCount ? &next_.tracks[sessionTrack_] : nullptr;
    if (inTable) {
        const DevTrackEntry& entry = disc_.toc.entries[number];
        const VirtTrack& record = disc_.tracks[number];
        incParams_.blockMode = entry.blockMode;
        incParams_.trackLength = record.length;
        incParams_.packetSize = record.packetSize;
        incParams_.trackStart = entry.start;
        const bool complete = record.writtenEnd == kWrittenComplete;
        const uint32_t written = complete ? record.length : record.writtenEnd;
        if (incDataWritten != 0 && writeTrack_ == number)
            incParams_.nextWritable = entry.start + writeBlock_;
        else if (complete && !Erasable() && appendOnly_)
            incParams_.nextWritable = kNoAddress;
        else if (complete || written >= record.length)
            incParams_.nextWritable = Erasable() || !appendOnly_ ? entry.start : kNoAddress;
        else
            incParams_.nextWritable = entry.start + written;
        incParams_.freeBlocks = complete ? 0 : record.length - written;
    } else if (sessionTrack != nullptr) {
        incParams_.blockMode = sessionTrack->BlockMode();
        incParams_.trackLength = sessionTrack->length + sessionTrack->postGap;
        incParams_.packetSize = (sessionTrack->modeWord & TRACK_RESERVED_OPEN) != 0 ? 0xFFFFFFFFu : 0;
        incParams_.trackStart = sessionTrack->start;
        incParams_.nextWritable = sessionTrack->start;
        incParams_.freeBlocks = disc_.conf.freeBlocks;
    }
    if (incParams_.blockMode == 3 || incParams_.blockMode == 6)
        incParams_.blockMode = 2;
    incParams_.blockSize = BlockModeOf(incParams_.blockMode).size;
    if (IsCdMedium(medium)) {
        incParams_.packetGranularity = 1;
        incParams_.startOffset = 150;
    } else if (MediumIn(medium, {10, 11, 12, 13, 15, 18, 19, 20, 21})) {
        incParams_.packetGranularity = 16;
    } else if (medium == 14 || medium == 17) {
        incParams_.packetGranularity = 16;
        incParams_.startOffset = 16;
    } else if (medium == 32 || medium == 33) {
        incParams_.packetGranularity = disc_.conf.blockSize != 0 ? 0x10000 / disc_.conf.blockSize : 1;
    } else if (medium >= 40 && medium <= 43) {
        incParams_.packetGranularity = 32;
    } else {
        incParams_.packetGranularity = 1;
    }
    if (packetAdopted_ && incParams_.packetSize != 0 && incParams_.packetSize != 0xFFFFFFFFu)
        incParams_.packetGranularity = incParams_.packetSize;
    incParams_.linkBlocks = layout_.LinkGap();
    incParams_.writeParams = writeParams_;
}

// ---- formatting --------------------------------------------------------------------------------

bool VirtDev::IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) {
    VirtDevLock lock(this);
    if (lock.status() != 0)
        return Fail(status, lock.status(), kNoOperation);
    if (!Refresh(task, status))
        return false;
    if (request == nullptr)
        return Fail(status, DEV_NOT_SUPPORTED, kOpIncFormat);
    // The request is taken only in its own size, as the read request is.
    if (request->length != sizeof(DevIncFormatRequest))
        return Fail(status, DEV_NOT_SUPPORTED, kOpIncFormat);
    DevIncFormatRequest copy = {};
    memcpy(&copy, request, sizeof copy);
    const DevStatus failure = IncFormatBody(copy);
    if (failure != 0) {
        if (incDataWritten == 0 && writeTrack_ == kNoTrackIndex)
            RevertToFile(task);
        return Fail(status, failure, kOpIncFormat);
    }
    SetStatus(status, 0);
    return true;
}

DevStatus VirtDev::IncFormatBody(const DevIncFormatRequest& request) {
    const DriveMediumType medium = disc_.conf.mediumType;
    // 1. The state.
    if (incTrackOpen == 0)
        return DEV_NOT_SUPPORTED;
    if (incDataWritten != 0 || sessionTrack_ == kNoTrackIndex)
        return DEV_BUSY;
    uint32_t type = request.type;
    if (type != 255 && (!image_.Writable() || lockedForRecording == 0))
        return DEV_NOT_LOCKED;
    const uint8_t last = disc_.conf.lastTrack;
    const uint8_t number = incTrack_;
    const bool existing = last != 0 && number >= disc_.conf.firstTrack && number <= last;
    const bool hasTrack = last != 0;
    SessionTrack& sessionTrack = next_.tracks[sessionTrack_];
    const uint32_t notGiven = 0xFFFFFFFFu;
    uint32_t blocks = request.blockCount;
    uint32_t packet = request.packetSize;
    uint8_t blockMode = request.blockMode;
    const bool inSetSession = incFromSetSession_;
    const bool lastSessionEmpty = !hasTrack || disc_.toc.entries[last].session < disc_.conf.lastSession;
    // 2. The type must fit the open track.
    if (inSetSession) {
        if (type > 3)
            return DEV_NOT_SUPPORTED;
        blocks = sessionTrack.length;
        blockMode = sessionTrack.BlockMode();
    } else {
        bool fits = false;
        switch (type) {
        case 0: case 1: case 2: fits = !existing; break;
        case 3: case 255: fits = existing; break;
        case 4: case 5: fits = !existing && Erasable() && lastSessionEmpty; break;
        case 6:
            fits = existing && number == last && disc_.toc.entries[last].state == TRACK_PACKET_FORMATTED && Erasable() &&
                   !(disc_.appendable && disc_.toc.entries[last].session == disc_.conf.lastSession) &&
                   !(last > disc_.conf.firstTrack && disc_.toc.entries[last - 1].session == disc_.toc.entries[last].session);
            break;
        case 7: fits = medium == 2 || medium == 12 || medium == 15; break;
        case 8: case 9: case 10: fits = medium == 41 && !hasTrack; break;
        case 20: case 21: fits = MediumIn(medium, {13, 20, 31, 33, 35, 37, 43}); break;
        case 22: fits = medium == 43; break;
        default: fits = false; break;
        }
        if (!fits)
            return DEV_NOT_SUPPORTED;
    }
    // 3. A closed disc takes none but type 255.
    if (type != 255) {
        if (ClosedDisc())
            return DEV_NOT_LOCKED;
        if (!disc_.appendable && !Erasable() && !MediumIn(medium, {21, 30, 32, 34, 36, 42}))
            return DEV_NOT_LOCKED;
    }
    // 4.
    if (type == 0 && medium != 1 && medium != 2)
        type = 1;
    // 5. Packet size and block count.
    BuildIncParams();
    const uint32_t granularity = incParams_.packetGranularity != 0 ? incParams_.packetGranularity : 1;
    const uint32_t trackPacket = existing ? disc_.tracks[number].packetSize : incParams_.packetSize;
    const uint32_t blockBytes = BlockModeOf(blockMode).size;
    auto packetInRange = [](uint32_t p) { return p >= 1 && p <= 999999; };
    switch (type) {
    case 0:
        packet = notGiven;
        break;
    case 1:
    case 2:
        if (packet != notGiven && (!packetInRange(packet) || blockBytes == 0 || packet % blockBytes != 0))
            return DEV_NOT_SUPPORTED;
        if (type == 2)
            blocks = notGiven;
        break;
    case 3:
        packet = trackPacket;
        break;
    case 4: case 5: case 7:
        if (packet == notGiven || !packetInRange(packet) || packet % granularity != 0)
            return DEV_NOT_SUPPORTED;
        break;
    case 6:
        packet = trackPacket;
        if (packet == notGiven || !packetInRange(packet) || packet % granularity != 0)
            return DEV_NOT_SUPPORTED;
        break;
    case 8: case 9:
        packet = notGiven;
        blocks = FormattedCapacity(disc_.capacity);
        break;
    case 10:
        if (packet != notGiven && packet != granularity)
            return DEV_NOT_SUPPORTED;
        blocks = disc_.conf.endAddress;
        break;
    case 20: case 21:
        packet = trackPacket;
        blocks = medium == 43 ? FormattedCapacity(disc_.capacity) : disc_.capacity;
        break;
    case 22:
        packet = trackPacket;
        blocks = UnformattedCapacity(disc_.capacity);
        break;
    default:
        break;
    }
    // 6. The block mode.
    const BlockModeInfo modeInfo = BlockModeOf(blockMode);
    const bool allowed = blockMode == 1 || blockMode == 2 || blockMode == 4 || blockMode == 5 || blockMode == 6 ||
                         blockMode == 9 || (blockMode >= 32 && blockMode <= 36);
    if (!allowed || modeInfo.maskBit == 0 || (disc_.conf.trackModes & modeInfo.maskBit) != modeInfo.maskBit)
        return DEV_NOT_SUPPORTED;
    if (MediumIn(static_cast<DriveMediumType>(type), {3, 6, 8, 9, 10, 20, 21, 22}) || type == 255) {
        const uint32_t trackMode = existing ? disc_.toc.entries[number].blockMode : sessionTrack.BlockMode();
        bool suits;
        if (trackMode == 1 || trackMode == 4)
            suits = modeInfo.modeClass == 1;
        else if (trackMode == 2 || trackMode == 5 || trackMode == 6)
            suits = blockMode == 2 || blockMode == 5 || blockMode == 6;
        else if (trackMode == 9)
            suits = blockMode == 9;
        else
            suits = blockMode == trackMode;
        if (!suits)
            return DEV_NOT_SUPPORTED;
    }
    // 7. and 8. The area of the new track.
    const bool packetGiven = packet != notGiven && packet != 0;
    const bool cd = medium == 1 || medium == 2;
    const uint32_t unitBlocks = packetGiven ? packet + layout_.LinkGap() : 0;
    const bool newArea = type <= 2 || type == 4 || type == 5 || type == 6 || type == 7;
    if (newArea && blocks != notGiven && packetGiven) {
        if (cd) {
            const uint64_t total = inSetSession ? uint64_t{layout_.RunIn()} + blocks + layout_.RunOut()
                                                : uint64_t{blocks} + uint64_t{layout_.LinkGap()} * (blocks / packet);
            if (total % unitBlocks != 0)
                return DEV_NOT_SUPPORTED;
            const uint64_t net = total > uint64_t{layout_.RunIn()} + layout_.RunOut() ? total - layout_.RunIn() - layout_.RunOut() : 0;
            blocks = static_cast<uint32_t>(net);
        } else if (blocks % packet != 0) {
            return DEV_NOT_SUPPORTED;
        }
    }
    if (newArea && blocks == notGiven) {
        if (type <= 5) {
            int64_t free = int64_t{disc_.conf.freeBlocks} - sessionTrack.pause - sessionTrack.preGap - sessionTrack.postGap -
                           layout_.RunOut();
            if (free < 0)
                free = 0;
            if (packetGiven) {
                if (cd) {
                    const int64_t whole = (free + layout_.RunIn() + layout_.RunOut()) / unitBlocks * unitBlocks;
                    free = whole - layout_.RunIn() - layout_.RunOut();
                    if (free < 0)
                        free = 0;
                } else {
                    free -= free % packet;
                }
            }
            blocks = static_cast<uint32_t>(free);
        } else {
            int64_t value = disc_.conf.endAddress;
            if (type == 6 && hasTrack)
                value -= disc_.toc.entries[last].start;
            if (medium == 12 && !hasTrack) {
                value = value >= 608 ? value - 608 : 0;
                if (packetGiven)
                    value -= value % packet;
            } else if (unitBlocks != 0) {
                value = (value + layout_.RunIn()) / unitBlocks * unitBlocks - layout_.RunIn();
                if (value < 0)
                    value = 0;
            }
            blocks = static_cast<uint32_t>(value < 0 ? 0 : value);
        }
    }
    if (newArea && !inSetSession && type <= 2) {
        VirtTrackRequest formed = {0, blockMode, blocks, sessionTrack.preGap};
        const DevStatus status = ResetNextSession(&formed);
        if (status != 0)
            return status;
        sessionTrack_ = 0;
    }
    if (newArea) {
        if (type == 6 || type == 7) {
            uint64_t needed = blocks;
            if (medium == 12 && !hasTrack)
                needed += 608;
            if (type == 6 && hasTrack)
                needed += disc_.toc.entries[last].start;
            if (needed > disc_.conf.endAddress)
                return DEV_DOES_NOT_FIT;
        } else if (next_.sessionLength > disc_.conf.freeBlocks) {
            return DEV_DOES_NOT_FIT;
        }
    }
    // 9. Type 6 on a track that already has the size: nothing but type 255.
    if (type == 6) {
        uint64_t length = uint64_t{disc_.tracks[last].length} + ((disc_.tracks[last].flags & VTRACK_RUNOUT) != 0 ? layout_.RunOut() : 0);
        if (cd && unitBlocks != 0)
            length = length / unitBlocks * unitBlocks;
        if (length > blocks)
            return DEV_NOT_SUPPORTED;
        if (length == blocks)
            type = 255;
    }
    // 10. The track's write parameters.
    if ((request.writeParams & 0x8000) != 0) {
        uint32_t words = request.writeParams | 0x404;
        if ((words & 4) != 0)
            words = (words & ~4u) | 0x200;
        words &= ~0x101u;
        const bool spare = (disc_.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
        const bool keepBit8 = MediumIn(medium, {20, 21, 30, 31, 32, 33, 34, 35, 36, 37}) ||
                              (MediumIn(medium, {13, 15, 41, 42, 43}) && spare);
        if (!keepBit8)
            words &= ~8u;
        if (!image_.Unbuffered())
            words &= ~0x200u;
        words &= ~0x4000u;
        writeParams_ = words;
    }
    // 11. What the type does.
    switch (type) {
    case 0: case 1: case 2: {
        SessionTrack& track = next_.tracks[sessionTrack_];
        track.length = blocks;
        track.SetBlockMode(blockMode);
        if (type != 0)
            track.modeWord |= TRACK_RESERVED_OPEN;
        const uint8_t trackNumber = static_cast<uint8_t>(next_.firstTrack + sessionTrack_);
        if (trackNumber == 0 || trackNumber > kImageMaxTrack)
            return DEV_DOES_NOT_FIT;
        DevTrackEntry& entry = disc_.toc.entries[trackNumber];
        VirtTrack& record = disc_.tracks[trackNumber];
        memset(&entry, 0, sizeof entry);
        memset(&record, 0, sizeof record);
        entry.session = disc_.conf.lastSession != 0 ? disc_.conf.lastSession : 1;
        entry.track = trackNumber;
        entry.control = TrackControlOf(track.modeWord);
        entry.state = type == 1 ? TRACK_PACKET_FORMATTED : type == 2 ? TRACK_INVISIBLE : TRACK_RESERVED;
        entry.blockMode = blockMode;
        entry.start = track.start;
        if (layout_.RunOut() != 0)
            record.flags |= VTRACK_RUNOUT;
        record.pause = track.pause;
        record.preGap = track.preGap;
        record.packetSize = type == 0 ? 0 : packetGiven ? packet : 0xFFFFFFFFu;
        record.length = track.length + track.postGap;
        if (disc_.conf.firstTrack == 0)
            disc_.conf.firstTrack = trackNumber;
        disc_.conf.lastTrack = trackNumber;
        if (disc_.conf.lastSession == 0)
            disc_.conf.firstSession = disc_.conf.lastSession = 1;
        incTrack_ = trackNumber;
        LayoutDisc();
        MarkChanged();
        return WriteTocToFile(nullptr);
    }
    case 3: {
        if (medium == 13 || medium == 15)
            return DEV_NOT_SUPPORTED;
        if (MediumIn(medium, {20, 31, 33, 35, 37, 43}) && !appendOnly_)
            return DEV_NOT_SUPPORTED;
        if (!existing)
            return DEV_NOT_SUPPORTED;
        DevTrackEntry& entry = disc_.toc.entries[number];
        VirtTrack& record = disc_.tracks[number];
        if (record.writtenEnd == kWrittenComplete && entry.state != TRACK_INVISIBLE)
            return DEV_OK;
        if (entry.state == TRACK_INVISIBLE) {
            const bool variable = record.packetSize == 0xFFFFFFFFu || record.packetSize == 0;
            uint64_t unit = 1;
            if (variable)
                unit = MediumIn(medium, {11, 12, 14, 17, 18, 19}) ? 16 : medium == 41 ? 32 : 1;
            else if (record.packetSize >= 2)
                unit = record.packetSize;
            const uint64_t written = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
            int64_t length = static_cast<int64_t>(RoundUp(written, unit)) - layout_.LinkGap();
            if (length < 0)
                length = 0;
            const int64_t minimum = cd ? 300 : MediumIn(medium, {11, 12, 14, 17, 18, 19}) ? 16 : medium == 41 ? 32 : 0;
            if (length < minimum)
                length = minimum;
            entry.state = TRACK_PACKET_FORMATTED;
            record.length = static_cast<uint32_t>(length);
        } else if (entry.state == TRACK_RESERVED) {
            entry.state = TRACK_CLOSED;
        }
        record.firstWritten = 0;
        record.writtenEnd = kWrittenComplete;
        LayoutDisc();
        MarkChanged();
        return WriteTocToFile(nullptr);
    }
    case 4: case 5: case 6: case 9: case 10:
        return DEV_NOT_SUPPORTED;
    case 7: {
        if (cd)
            return DEV_NOT_SUPPORTED;
        const uint32_t size = disc_.conf.blockSize;
        InitBlankMedium(medium, size, disc_.capacity);
        if (medium == 12) {
            disc_.conf.mediumType = 15;
            BuildEmulatedConfig();
            disc_.appendable = false;
            disc_.conf.firstTrack = disc_.conf.lastTrack = 1;
            DevTrackEntry& entry = disc_.toc.entries[1];
            entry.session = 1;
            entry.track = 1;
            entry.control = 7;
            entry.state = TRACK_PACKET_FORMATTED;
            entry.blockMode = 34;
            entry.start = 0;
            VirtTrack& record = disc_.tracks[1];
            memset(&record, 0, sizeof record);
            record.length = blocks;
            record.packetSize = 16;
            record.writtenEnd = kWrittenComplete;
        }
        incTrack_ = 1;
        // The medium is made anew: its track stands whatever the writing does.
        rollbackAfter_ = disc_.conf.lastTrack;
        LayoutDisc();
        next_.firstTrack = 1;
        next_.trackCount = 1;
        SessionTrack& track = next_.tracks[0];
        track.SetBlockMode(blockMode);
        track.modeWord |= TRACK_RESERVED_OPEN;
        track.length = blocks;
        track.trackNumber = 1;
        sessionTrack_ = 0;
        MarkChanged();
        return WriteTocToFile(nullptr);
    }
    case 8: case 20: case 21: case 22: {
        const uint32_t size = disc_.conf.blockSize;
        InitBlankMedium(medium, size, blocks);
        incTrack_ = disc_.conf.lastTrack != 0 ? disc_.conf.lastTrack : static_cast<uint8_t>(1);
        rollbackAfter_ = disc_.conf.lastTrack;
        if (!inSetSession) {
            const uint8_t open = disc_.conf.lastTrack != 0 ? disc_.conf.lastTrack : 0;
            VirtTrackRequest formed = {open, blockMode, open != 0 ? disc_.tracks[open].length : 0,
                                       open != 0 ? disc_.tracks[open].preGap : 0};
            const DevStatus status = ResetNextSession(&formed);
            if (status != 0)
                return status;
            sessionTrack_ = 0;
        }
        BuildIncParams();
        MarkChanged(true);
        DevStatus status = WriteTocToFile(nullptr);
        // The data go only after the new table is in place.
        if (status == 0 && type == 21)
            status = DropTrackData();
        return status;
    }
    case 255: {
        next_.tracks[sessionTrack_].SetBlockMode(blockMode);
        if (existing && disc_.toc.entries[number].session == disc_.conf.lastSession) {
            const bool fixedPackets = trackPacket != 0 && trackPacket != 0xFFFFFFFFu;
            if (fixedPackets && !packetGiven)
                appendOnly_ = true;
            if (packetGiven && packet == granularity)
                packetAdopted_ = true;
            if ((request.writeParams & 0x8000) != 0) {
                const bool spare = (disc_.conf.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
                if (MediumIn(medium, {21, 30, 32, 34, 36, 42}) || (MediumIn(medium, {31, 35, 37}) && appendOnly_) ||
                    (medium == 41 && spare))
                    writeParams_ |= 8;
            }
        }
        BuildIncParams();
        return DEV_OK;
    }
    default:
        return DEV_NOT_SUPPORTED;
    }
}

// ---- erasing ------------------------------------------------------------------------------------

DevStatus VirtDev::DropTrackData() {
    DevStatus status = image_.SetSize(disc_.DataOffset());
    const uint64_t size = disc_.FileSize();
    if (status == 0 && size > disc_.DataOffset())
        status = image_.SetSize(size);
    return status;
}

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
    InitBlankMedium(medium, disc_.conf.blockSize, disc_.capacity);
    if (MediumIn(medium, {13, 20, 33, 43, 54})) {
        image_.MarkDirty();
        DevStatus status = 0;
        PointRecords();
        if (!EraseByOverwriting(task, kind, parameter, &status))
            return status != 0 ? status : DEV_INTERNAL;
        MarkChanged(true);
        return WriteTocToFile(task);
    }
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
        if (!takes || disc_.conf.lastSession >= 99 || disc_.conf.lastTrack >= 99)
            secondType = 0;
    }
    char catalogue[14] = {};
    if (cd && text != nullptr && text[0] != 0) {
        size_t length = 0;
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
    if (last == 0 || !disc_.appendable || disc_.toc.entries[last].session < disc_.conf.lastSession)
        return DEV_OK;
    uint32_t first = last;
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
    if (cd && disc_.conf.catalogue[0] == 0 && catalogue[0] != 0)
        memcpy(disc_.conf.catalogue, catalogue, 13);
    if (secondType == 1) {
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
        RevertToFile(task);
        return Fail(status, failure, kOpFinalise);
    }
    SetStatus(status, 0);
    return true;
}
