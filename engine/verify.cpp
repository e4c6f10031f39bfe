// Verification after recording: the reader thread, the hand-over of blocks
// between the reader and the calling thread, and the comparison.
//
// The two threads share a channel: the events, the stop flag, the error, a
// ring of blocks and what the reader works on. The reader fills the blocks
// of the ring in turn and the caller gives each back once it is done with it;
// so the reader reads ahead while the caller compares, and neither touches a
// block the other holds. The channel is counted: a reader that does not end is
// given up, never killed, and keeps the channel (with the buffers it reads
// into) alive until it ends.
#include "engine/verify.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "engine/media.h"
#include "engine/zone.h"
#include "platform/msglib.h"

namespace {

constexpr uint32_t kRandomBufferSize = 0x10000;   // bytes per random-mode read
constexpr uint32_t kSlots = FsVolumeVerify::kReadAheadBlocks;   // the ring's blocks, at most
constexpr uint32_t kSlotSize = 0x40000;           // first size of a block buffer in copy mode
constexpr uint32_t kConsumeSectors = 16;          // sectors per piece consumed without comparing
constexpr uint32_t kWaitStepMs = 10;              // the caller's wait keeps its window's messages flowing
constexpr uint32_t kReaderPriority = 75;          // above normal
constexpr uint32_t kNormalPriority = 50;
constexpr uint32_t kNoMediumResult = 101;
constexpr ResultCode kWrongData = kVerifyMismatch;
// How long a hand-over wait spins before it sleeps on its event: about the time
// the other side takes for one block from the page cache.
constexpr auto kSpinTime = std::chrono::microseconds(100);

std::atomic<uint32_t> g_terminateWaitMs{30000};

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Messages raised on the reader thread (by the copy library or the device) go nowhere.
int DiscardMessage(const mxMessage*) {
    return 1;
}

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Waits until `ready` holds. The event only wakes a waiter that has stopped
// spinning: whoever makes `ready` true sets it afterwards, and a waiter that
// finds it set while `ready` is false resets it and looks again, so that no
// wake-up is lost. With a quick other side a hand-over costs no sleep.
template <typename Ready>
CsResult AwaitEvent(CsEvent* event, void* window, uint32_t stepMs, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (uint32_t round = 0; !ready(); ++round) {
        CpuRelax();
        if (round % 64 == 63 && std::chrono::steady_clock::now() >= until)
            break;
    }
    for (;;) {
        if (ready())
            return CS_OK;
        const CsResult waited = CsEventWait(event, window, stepMs);
        if (waited != CS_OK && waited != CS_TIMEOUT)
            return waited;
        if (waited == CS_OK && !ready() && CsEventReset(event) != CS_OK)
            return CS_WAITFAIL;
    }
}

bool IsAllZero(const uint8_t* data, size_t length) {
    static const uint8_t kZeros[4096] = {};
    while (length != 0) {
        const size_t piece = length < sizeof kZeros ? length : sizeof kZeros;
        if (memcmp(data, kZeros, piece) != 0)
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

// The first differing byte of two runs (b null: zeros), or `length`.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != (b != nullptr ? b[i] : 0))
            return i;
    }
    return length;
}

}  // namespace

struct FsVolumeVerify::Channel : MemObject {
    // One block of the ring.
    struct Slot {
        uint8_t* data = nullptr;
        uint32_t capacity = 0;
        uint32_t bytes = 0;
        uint32_t sectors = 0;
        uint32_t address = kNoAddress;
        uint32_t status = 0;   // nonzero: the sectors could not be read
    };

    std::atomic<int> references{1};
    bool eventsCreated = false;
    CsEvent dataReady;      // a block was filled, or the reader has ended
    CsEvent dataConsumed;   // a block was given back, or the reader is to stop

    std::atomic<uint32_t> stop{0};
    std::atomic<uint32_t> error{0};
    std::atomic<uint32_t> errorAddress{kNoAddress};
    std::atomic<uint32_t> requested{kNoAddress};   // random mode: the next read starts here
    std::atomic<uint32_t> ended{0};
    std::atomic<uint32_t> readFailed{0};           // the reader stopped at a block it could not read

    // Blocks filled and given back so far; the reader fills slot filled % depth
    // while fewer than `depth` are out, the caller holds slot released % depth.
    std::atomic<uint32_t> filled{0};
    std::atomic<uint32_t> released{0};
    Slot slots[kSlots];
    uint32_t depth = FsVolumeVerify::kRandomReadAheadBlocks;   // the blocks of the ring in use

    // What the reader works on, fixed before it starts.
    FsVolumeMedia* medium = nullptr;
    CopyVerifyParams params = {};
    bool random = false;
    uint32_t randomSectors = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t sectorSize = 0;

    ~Channel() {
        if (eventsCreated) {
            CsEventClose(&dataReady);
            CsEventClose(&dataConsumed);
        }
        for (Slot& slot : slots) {
            if (slot.data != nullptr)
                FreeDioBuffer(slot.data);
        }
    }

    void Release() {
        if (references.fetch_sub(1) == 1)
            delete this;
    }

    void RecordError(ResultCode code) {
        uint32_t none = 0;
        error.compare_exchange_strong(none, code);
    }

    // The first `count` block buffers hold at least `capacity` bytes each.
    bool Reserve(uint32_t capacity, uint32_t count) {
        for (uint32_t i = 0; i < count && i < kSlots; ++i) {
            if (!Grow(&slots[i], capacity))
                return false;
        }
        return true;
    }

    static bool Grow(Slot* slot, uint32_t capacity) {
        if (slot->capacity >= capacity)
            return true;
        auto* data = static_cast<uint8_t*>(AllocDioBuffer(capacity));
        if (data == nullptr)
            return false;
        if (slot->data != nullptr)
            FreeDioBuffer(slot->data);
        slot->data = data;
        slot->capacity = capacity;
        return true;
    }

    void Reset() {
        stop.store(0);
        error.store(0);
        errorAddress.store(kNoAddress);
        requested.store(kNoAddress);
        ended.store(0);
        readFailed.store(0);
        filled.store(0);
        released.store(0);
    }

    // Reader side: waits for a free block (false when told to stop); the
    // block is then Filling(), published with Publish.
    bool AwaitFreeSlot() {
        const CsResult waited = AwaitEvent(&dataConsumed, nullptr, CS_INFINITE, [this] {
            return stop.load() != 0 || filled.load() - released.load() < depth;
        });
        if (waited != CS_OK) {
            RecordError(kInternalError);
            stop.store(1);
        }
        return stop.load() == 0;
    }
    Slot& Filling() { return slots[filled.load() % depth]; }
    const Slot& Held() const { return slots[released.load() % depth]; }
    void Publish() {
        filled.fetch_add(1);
        CsEventSet(&dataReady);
    }

    static uint32_t HandOver(CopyVerifyBlock* record, uint32_t* endMark);
    [[nodiscard]] ResultCode ReadRandom();
    static uint32_t ReaderMain(void* argument);
};

// The copy library's call-back: the block goes into the ring, and the library
// reads on while the caller works through the ring.
uint32_t FsVolumeVerify::Channel::HandOver(CopyVerifyBlock* record, uint32_t* endMark) {
    if (record == nullptr || record->context == nullptr || endMark == nullptr)
        return 8;
    auto* ch = static_cast<Channel*>(record->context);
    if (ch->readFailed.load() != 0) {
        *endMark = 1;
        return COPY_VERIFY_WRONG_DATA;
    }
    if (!ch->AwaitFreeSlot()) {
        *endMark = 1;
        return ch->error.load() != 0 ? COPY_VERIFY_WRONG_DATA : COPY_VERIFY_GO_ON;
    }
    Slot& slot = ch->Filling();
    const bool failed = record->status != 0;
    if (!failed && record->bytes != 0) {
        if (record->buffer == nullptr || !Grow(&slot, record->bytes)) {
            ch->RecordError(record->buffer == nullptr ? 8 : 6);
            ch->stop.store(1);
            CsEventSet(&ch->dataReady);
            *endMark = 1;
            return COPY_VERIFY_WRONG_DATA;
        }
        memcpy(slot.data, record->buffer, record->bytes);
    }
    slot.bytes = failed ? 0 : record->bytes;
    slot.sectors = record->sectors;
    slot.address = record->address;
    slot.status = record->status;
    if (failed)
        ch->readFailed.store(1);
    ch->Publish();
    // Nothing behind a block that could not be read is of use.
    if (failed) {
        *endMark = 1;
        return COPY_VERIFY_WRONG_DATA;
    }
    if (ch->stop.load() != 0)
        *endMark = 1;
    return COPY_VERIFY_GO_ON;
}

ResultCode FsVolumeVerify::Channel::ReadRandom() {
    DevBase* device = medium != nullptr ? medium->device : nullptr;
    const uint64_t end = uint64_t{start} + length;
    uint64_t address = start;
    for (;;) {
        if (!AwaitFreeSlot())
            break;
        const uint32_t next = requested.exchange(kNoAddress);
        if (next != kNoAddress)
            address = next;
        if (address >= end)
            break;
        Slot& slot = Filling();
        uint32_t count = static_cast<uint32_t>(end - address < randomSectors ? end - address : randomSectors);
        DevReadRequest request = {};
        request.length = sizeof request;
        request.address = static_cast<uint32_t>(address);
        request.count = count;
        request.buffer = slot.data;
        DevStatus status = DEV_NO_DEVICE;
        uint32_t blocksRead = 0;
        bool ok = false;
        if (device != nullptr) {
            status = 0;
            ok = device->ReadQuiet(nullptr, &request, &blocksRead, &status);
            if (ok && blocksRead < count) {
                // A short read hands over what arrived; nothing at all is a failure.
                if (blocksRead == 0) {
                    ok = false;
                    status = DEV_READ_BEYOND;
                } else {
                    count = blocksRead;
                }
            }
            if (!ok && status == 0)
                status = DEV_FAILURE;
        }
        // A block that fails is only an error where the caller needs it: the
        // reader goes on, as the caller may pass over these sectors.
        slot.bytes = ok ? count * sectorSize : 0;
        slot.sectors = count;
        slot.address = static_cast<uint32_t>(address);
        slot.status = ok ? 0 : status;
        Publish();
        address += count;
    }
    return kSuccess;
}

uint32_t FsVolumeVerify::Channel::ReaderMain(void* argument) {
    auto* ch = static_cast<Channel*>(argument);
    // Held for the reader by VerifyZone; let go once nothing of it is used.
    FsVolumeMedia* const medium = ch->medium;
    CsThreadSetPriority(nullptr, kReaderPriority);
    MsgRegisterThreadCbFunc(DiscardMessage, "Tarvo Quillon");
    ResultCode result = kSuccess;
    if (ch->random) {
        result = ch->ReadRandom();
    } else if (ch->medium == nullptr) {
        result = kNoMediumResult;
    } else {
        CopyVerifyBlock record = {};
        record.length = sizeof record;
        record.context = ch;
        record.function = HandOver;
        result = ch->medium->CpyVerifyTracks(nullptr, &ch->params, &record);
    }
    MsgRegisterThreadCbFunc(nullptr, nullptr);
    CsThreadSetPriority(nullptr, kNormalPriority);
    // The result is in place before the caller can see the end; after a block
    // that could not be read, that block is the answer.
    if (result != kSuccess && ch->readFailed.load() == 0)
        ch->RecordError(result);
    FsVolumeMedia::Release(medium);
    ch->ended.store(1);
    CsEventSet(&ch->dataReady);
    ch->Release();
    return result;
}

// ---- the verifier ----------------------------------------------------------------

FsVolumeVerify::FsVolumeVerify(FsVolume* volume) : volume_(volume) {}

FsVolumeVerify::~FsVolumeVerify() {
    (void)TerminateThread(nullptr);
    DropChannel();
}

void FsVolumeVerify::SetTerminateWaitForTesting(uint32_t milliseconds) {
    g_terminateWaitMs.store(milliseconds);
}

void FsVolumeVerify::DropChannel() {
    if (channel_ != nullptr)
        channel_->Release();
    channel_ = nullptr;
}

ResultCode FsVolumeVerify::VerifySetRandomMode() {
    if (channel_ == nullptr)
        channel_ = new Channel;
    if (channel_ == nullptr || !channel_->Reserve(kRandomBufferSize, kRandomReadAheadBlocks)) {
        ReportOutOfMemory("FsVolumeVerify::VerifySetRandomMode()");
        return kOutOfMemory;
    }
    random_ = true;
    return kSuccess;
}

ResultCode FsVolumeVerify::EventsCreate() {
    if (channel_ == nullptr) {
        channel_ = new Channel;
        if (channel_ == nullptr) {
            ReportInternalError("Failed to create events in FsVolumeVerify::EventsCreate()");
            return kOutOfMemory;
        }
    }
    Channel* ch = channel_;
    if (!ch->eventsCreated) {
        if (CsEventCreate(&ch->dataReady, true, false) != CS_OK) {
            ReportInternalError("Failed to create events in FsVolumeVerify::EventsCreate()");
            return kOutOfMemory;
        }
        if (CsEventCreate(&ch->dataConsumed, true, false) != CS_OK) {
            CsEventClose(&ch->dataReady);
            ReportInternalError("Failed to create events in FsVolumeVerify::EventsCreate()");
            return kOutOfMemory;
        }
        ch->eventsCreated = true;
    } else if (CsEventReset(&ch->dataReady) != CS_OK || CsEventReset(&ch->dataConsumed) != CS_OK) {
        ReportInternalError("Failed to reset events in FsVolumeVerify::EventsCreate()");
        return kInternalError;
    }
    ch->Reset();
    return kSuccess;
}

bool FsVolumeVerify::TakeLayout(uint8_t mode) {
    form2Rule_ = false;
    if (random_) {
        // The device reads the zone's own sectors.
        before_ = 0;
        payload_ = sectorSize_;
        after_ = 0;
        return sectorSize_ != 0 && sectorSize_ <= kRandomBufferSize;
    }
    switch (mode) {
    case 1: case 34:
        before_ = 0, payload_ = 2048, after_ = 0;
        break;
    case 2:
        before_ = 8, payload_ = 2048, after_ = 280;
        break;
    case 3: case 5: case 6:
        before_ = 0, payload_ = 2056, after_ = 280;
        form2Rule_ = true;
        break;
    case 4:
        before_ = 0, payload_ = 2048, after_ = 288;
        break;
    case 7: case 8: case 10:
    case 16: case 17: case 18: case 19:
        before_ = 0, payload_ = 2352, after_ = 0;
        break;
    case 9:
        before_ = 0, payload_ = 2336, after_ = 0;
        break;
    case 32: case 33: case 35: case 36:
        before_ = 0, payload_ = 512u << (mode == 32 ? 0 : mode == 33 ? 1 : mode == 35 ? 3 : 4), after_ = 0;
        break;
    default:
        return false;
    }
    // The zone's bytes of a sector are its payload and, when longer, what is
    // not compared behind it.
    return payload_ <= sectorSize_;
}

ResultCode FsVolumeVerify::VerifyZone(void* ctx, FsVolumeZone* zone) {
    if (zone == nullptr)
        return kNotAllowed;
    track_ = zone->TrackNumber();
    mode_ = zone->Mode();
    audio_ = mode_ >= 16 && mode_ <= 19;
    start_ = zone->Start();
    length_ = zone->Length();
    sectorSize_ = zone->SectorSize();
    sectorsDone_ = 0;
    inSector_ = false;
    sectorOffset_ = 0;
    sectorPayload_ = 0;
    compareFailed_ = false;
    holding_ = false;
    blockData_ = nullptr;
    blockBytes_ = 0;
    blockSectors_ = 0;
    active_ = true;
    const ResultCode result = Verify(ctx, zone);
    active_ = false;
    return result;
}

ResultCode FsVolumeVerify::Verify(void* ctx, FsVolumeZone* zone) {
    const FsRecOptions& options = volume_->recOptions;
    if (options.mode == 0 || (audio_ && options.words[0] != 0) || length_ == 0)
        return kSuccess;
    if (!TakeLayout(mode_))
        return Internal("Illegal mode in FsVolumeVerify::VerifyZone()");
    if (!random_ && (track_ == 0 || track_ >= COPY_VERIFY_TRACK_WORDS))
        return Internal("Illegal track in FsVolumeVerify::VerifyZone()");

    ResultCode result = EventsCreate();
    if (result != kSuccess)
        return result;
    Channel* ch = channel_;
    ch->depth = random_ ? kRandomReadAheadBlocks : kReadAheadBlocks;
    if (!ch->Reserve(random_ ? kRandomBufferSize : kSlotSize, ch->depth)) {
        ReportOutOfMemory(random_ ? "FsVolumeVerify::VerifySetRandomMode()" : "FsVolumeVerify::VerifyZone()");
        return kOutOfMemory;
    }
    ch->medium = volume_->medium;
    ch->random = random_;
    ch->start = start_;
    ch->length = length_;
    ch->sectorSize = sectorSize_;
    if (random_) {
        uint32_t sectors = kRandomBufferSize / sectorSize_;
        const uint32_t unit = ch->medium != nullptr ? ch->medium->Alignment() : 1;
        if (unit >= 2 && sectors > unit)
            sectors = unit;
        ch->randomSectors = sectors != 0 ? sectors : 1;
    } else {
        CopyVerifyParams& p = ch->params;
        memset(&p, 0, sizeof p);
        p.words[track_] = 1;
        p.words[COPY_VERIFY_WORD_412] = 1;
        p.words[COPY_VERIFY_WORD_420] = 1;
        p.words[COPY_VERIFY_WORD_440] = 1;
        p.words[COPY_VERIFY_WORD_448] = 1;
        p.words[COPY_VERIFY_OPTIONS] = uint32_t{options.bytes[0]} | uint32_t{options.bytes[1]} << 8;
        if (mode_ == 4 || mode_ == 5 || mode_ == 9)
            p.words[COPY_VERIFY_RAW_FORM2] = 1;
        if (mode_ == 7 || mode_ == 8 || mode_ == 10)
            p.words[COPY_VERIFY_RAW_FLAGS] |= 1;
    }

    ch->references.fetch_add(1);
    // The reader holds the medium: a reader given up may still be inside it
    // when the volume lets go of it.
    if (ch->medium != nullptr)
        ch->medium->Retain();
    if (CsThreadCreate(&thread_, false, Channel::ReaderMain, ch) != CS_OK) {
        FsVolumeMedia::Release(ch->medium);
        ch->references.fetch_sub(1);
        ReportInternalError("Failed to create thread in FsVolumeVerify::VerifyZone()");
        return kOutOfMemory;
    }
    threadRunning_ = true;

    if (options.mode == 2 && !audio_) {
        result = zone->Write(ctx);
        // A zone's write may leave its last sectors out (waiting zeros); they
        // must still have been read back.
        if (result == kSuccess && sectorsDone_ < length_)
            result = ConsumeTo(ctx, uint64_t{length_} * sectorSize_, false);
    } else {
        result = ConsumeTo(ctx, uint64_t{length_} * sectorSize_, true);
    }

    ch->stop.store(1);
    if (CsEventSet(&ch->dataConsumed) != CS_OK && result == kSuccess)
        result = kInternalError;
    // Held across the end of the reader: a reader given up keeps only its own reference.
    ch->references.fetch_add(1);
    const ResultCode ended = TerminateThread(ctx);

    // A sector that could not be read (or is missing at the end) is named,
    // unless the comparison has already reported this zone.
    const uint32_t error = ch->error.load();
    const uint32_t address = ch->errorAddress.load();
    if (!compareFailed_ && error != 0 && (result == kSuccess || result == kWrongData)) {
        if (address != kNoAddress) {
            PrintTrackMessage(MSG_VERIFY_FAILED, address);
            result = kWrongData;
        } else if (result == kSuccess) {
            result = error;
        }
    }
    if (result == kSuccess && sectorsDone_ < length_) {
        PrintTrackMessage(MSG_VERIFY_FAILED, start_ + sectorsDone_);
        result = kWrongData;
    }
    ch->Release();
    return result != kSuccess ? result : ended;
}

ResultCode FsVolumeVerify::TerminateThread(void* ctx) {
    if (!threadRunning_)
        return kSuccess;
    threadRunning_ = false;
    holding_ = false;
    Channel* ch = channel_;
    ch->stop.store(1);
    CsEventSet(&ch->dataConsumed);
    if (CsThreadWait(&thread_, ctx, g_terminateWaitMs.load(), nullptr) == CS_OK)
        return kSuccess;
    ReportInternalError("Failed to terminate thread in FsVolumeVerify::TerminateThread()");
    if (CsThreadTerminate(&thread_) != CS_OK) {
        // Given up: the reader keeps the channel and the buffers it reads into.
        DropChannel();
    }
    return kInternalError;
}

// ---- the calling thread's side ------------------------------------------------------

uint64_t FsVolumeVerify::Position() const {
    return uint64_t{sectorsDone_} * sectorSize_ + (inSector_ ? sectorOffset_ : 0);
}

ResultCode FsVolumeVerify::Acquire(void* ctx) {
    Channel* ch = channel_;
    while (!holding_) {
        const CsResult waited = AwaitEvent(&ch->dataReady, ctx, kWaitStepMs, [ch] {
            return ch->filled.load() != ch->released.load() || ch->ended.load() != 0;
        });
        if (waited != CS_OK)
            return kInternalError;
        if (ch->filled.load() == ch->released.load())
            return kSuccess;   // the reader has ended
        const Channel::Slot& slot = ch->Held();
        holding_ = true;
        blockData_ = slot.data;
        blockBytes_ = slot.bytes;
        blockSectors_ = slot.sectors;
        blockAddress_ = slot.address;
        blockStatus_ = slot.status;
        if (!random_)
            break;
        // Random mode: after a position was passed over, blocks read before
        // the reader moved lie (partly) behind what is needed now.
        const uint64_t wanted = uint64_t{start_} + sectorsDone_;
        if (uint64_t{blockAddress_} + blockSectors_ <= wanted) {
            const ResultCode result = ReleaseBlock();
            if (result != kSuccess)
                return result;
            continue;
        }
        if (blockAddress_ > wanted)
            return Internal("Inconsistency detected in FsVolumeVerify::VerifyData()");
        const uint32_t skip = static_cast<uint32_t>(wanted - blockAddress_);
        if (skip != 0 && blockStatus_ == 0) {
            blockData_ += size_t{skip} * sectorSize_;
            blockBytes_ -= skip * sectorSize_;
        }
        blockSectors_ -= skip;
        blockAddress_ += skip;
    }
    return kSuccess;
}

ResultCode FsVolumeVerify::ReleaseBlock() {
    Channel* ch = channel_;
    holding_ = false;
    blockData_ = nullptr;
    ch->released.fetch_add(1);
    if (CsEventSet(&ch->dataConsumed) != CS_OK) {
        ch->RecordError(kInternalError);
        return kInternalError;
    }
    return kSuccess;
}

ResultCode FsVolumeVerify::Unreadable(uint32_t address) {
    Channel* ch = channel_;
    if (ch->error.load() == 0) {
        ch->errorAddress.store(address);
        ch->RecordError(kWrongData);
    }
    ch->stop.store(1);
    CsEventSet(&ch->dataConsumed);
    return kWrongData;
}

ResultCode FsVolumeVerify::VerifyData(void* ctx, const void* buffer, uint32_t length) {
    if (!active_ || channel_ == nullptr || !threadRunning_)
        return Internal("Illegal call to FsVolumeVerify::VerifyData()");
    return Walk(ctx, static_cast<const uint8_t*>(buffer), length, true);
}

ResultCode FsVolumeVerify::VerifyDataNoCompare(void* ctx, uint32_t length) {
    if (!active_ || channel_ == nullptr || !threadRunning_)
        return Internal("Illegal call to FsVolumeVerify::VerifyData()");
    return Walk(ctx, nullptr, length, false);
}

ResultCode FsVolumeVerify::Walk(void* ctx, const uint8_t* buffer, uint64_t length, bool compare) {
    const uint32_t readSector = before_ + payload_ + after_;
    const bool plain = before_ == 0 && after_ == 0 && !form2Rule_ && payload_ == sectorSize_;
    while (length != 0 && sectorsDone_ < length_) {
        if (!holding_) {
            const ResultCode result = Acquire(ctx);
            if (result != kSuccess)
                return result;
            if (!holding_) {
                // The reader has ended before the zone: its failure, or sectors missing.
                const uint32_t error = channel_->error.load();
                return error != 0 ? error : Unreadable(start_ + sectorsDone_);
            }
        }
        if (!inSector_) {
            if (blockStatus_ != 0)
                return Unreadable(blockAddress_);
            if (blockSectors_ == 0) {
                const ResultCode result = ReleaseBlock();
                if (result != kSuccess)
                    return result;
                continue;
            }
            if (blockData_ == nullptr || blockBytes_ < readSector)
                return Internal("Illegal number of bytes in FsVolumeVerify::VerifyData()");

            if (plain && length >= sectorSize_) {
                // Whole sectors of a contiguous layout at once.
                uint64_t count = length / sectorSize_;
                count = count < blockSectors_ ? count : blockSectors_;
                count = count < uint64_t{blockBytes_} / readSector ? count : blockBytes_ / readSector;
                count = count < uint64_t{length_ - sectorsDone_} ? count : length_ - sectorsDone_;
                const size_t bytes = static_cast<size_t>(count * sectorSize_);
                if (compare) {
                    const bool same = buffer != nullptr ? memcmp(buffer, blockData_, bytes) == 0
                                                        : IsAllZero(blockData_, bytes);
                    if (!same) {
                        sectorsDone_ += static_cast<uint32_t>(FirstDifference(blockData_, buffer, bytes) / sectorSize_);
                        return WrongData();
                    }
                }
                if (buffer != nullptr)
                    buffer += bytes;
                length -= bytes;
                sectorsDone_ += static_cast<uint32_t>(count);
                blockData_ += bytes;
                blockBytes_ -= static_cast<uint32_t>(bytes);
                blockSectors_ -= static_cast<uint32_t>(count);
                blockAddress_ += static_cast<uint32_t>(count);
                if (blockSectors_ == 0) {
                    const ResultCode result = ReleaseBlock();
                    if (result != kSuccess)
                        return result;
                }
                continue;
            }

            sectorPayload_ = payload_;
            if (form2Rule_ && (blockData_[2] & 0x20) != 0)
                sectorPayload_ = volume_->recOptions.words[1] != 0 ? 0 : 2332;
            sectorOffset_ = 0;
            inSector_ = true;
        }

        const uint32_t room = sectorSize_ - sectorOffset_;
        const uint32_t take = length < room ? static_cast<uint32_t>(length) : room;
        if (compare && sectorOffset_ < sectorPayload_) {
            const uint32_t end = sectorOffset_ + take < sectorPayload_ ? sectorOffset_ + take : sectorPayload_;
            const uint8_t* read = blockData_ + before_ + sectorOffset_;
            const size_t count = end - sectorOffset_;
            const bool same = buffer != nullptr ? memcmp(buffer, read, count) == 0 : IsAllZero(read, count);
            if (!same)
                return WrongData();
        }
        if (buffer != nullptr)
            buffer += take;
        length -= take;
        sectorOffset_ += take;
        if (sectorOffset_ == sectorSize_) {
            inSector_ = false;
            sectorOffset_ = 0;
            ++sectorsDone_;
            blockData_ += readSector;
            blockBytes_ -= readSector;
            --blockSectors_;
            ++blockAddress_;
            if (blockSectors_ == 0) {
                const ResultCode result = ReleaseBlock();
                if (result != kSuccess)
                    return result;
            }
        }
    }
    return kSuccess;
}

ResultCode FsVolumeVerify::WrongData() {
    PrintTrackMessage(MSG_VERIFY_WRONG_DATA, sectorsDone_);
    compareFailed_ = true;
    channel_->stop.store(1);
    CsEventSet(&channel_->dataConsumed);
    return kWrongData;
}

void FsVolumeVerify::PrintTrackMessage(uint32_t id, uint32_t sector) const {
    char text[32];
    snprintf(text, sizeof text, "track %u", static_cast<unsigned>(track_));
    MsgPrint(LEVEL_ERROR, id, 1, text, static_cast<unsigned>(sector));
}

ResultCode FsVolumeVerify::ConsumeTo(void* ctx, uint64_t offset, bool stepProgress) {
    uint64_t position = Position();
    if (position > offset)
        return Internal("Illegal alignement in FsVolumeVerify::VerifySkipToOffset()");
    const uint64_t piece = uint64_t{kConsumeSectors} * sectorSize_;
    while (position < offset && sectorsDone_ < length_) {
        const uint64_t count = offset - position < piece ? offset - position : piece;
        ResultCode result = Walk(ctx, nullptr, count, false);
        if (result == kSuccess && stepProgress)
            result = volume_->StepProgress(ctx, sectorSize_, count);
        if (result != kSuccess)
            return result;
        position = Position();
    }
    return kSuccess;
}

ResultCode FsVolumeVerify::SkipRandom(void* ctx, uint64_t offset) {
    const uint64_t position = Position();
    if (position > offset)
        return Internal("Illegal alignement in FsVolumeVerify::VerifySkipToOffset()");
    if (position == offset || sectorsDone_ >= length_)
        return kSuccess;
    const ResultCode result = Acquire(ctx);
    if (result != kSuccess)
        return result;
    uint64_t target = offset / sectorSize_;
    if (target > length_)
        target = length_;
    // Beyond the block at hand the reader is sent to the new position; what it
    // has read ahead before is dropped as it comes.
    if (holding_ && target >= uint64_t{sectorsDone_} + blockSectors_) {
        inSector_ = false;
        sectorOffset_ = 0;
        sectorsDone_ = static_cast<uint32_t>(target);
        channel_->requested.store(static_cast<uint32_t>(start_ + target));
        const ResultCode released = ReleaseBlock();
        if (released != kSuccess)
            return released;
        if (Position() == offset || sectorsDone_ >= length_)
            return kSuccess;
    }
    return ConsumeTo(ctx, offset, false);
}

ResultCode FsVolumeVerify::VerifySkipToOffset(void* ctx, uint64_t offset) {
    if (!active_ || channel_ == nullptr || !threadRunning_)
        return Internal("Illegal call to FsVolumeVerify::VerifySkipToOffset()");
    if (random_)
        return SkipRandom(ctx, offset);
    return ConsumeTo(ctx, offset, false);
}
