// The copy library's service for the image recorder: disc, track and packet
// information, CD-Text and the track verification read the image through the
// device itself, so that verification and the disc-reading requests work on an
// image as on a drive.
#include <cstring>

#include "base/object_memory.h"
#include "device/copy_verify.h"
#include "device/virt_dev.h"
#include "platform/charlib.h"
#include "platform/filelib.h"

namespace {

// Copy-library codes.
enum : uint32_t {
    // The device's own status does not reach the caller: a failed Open or Refresh becomes
    // CODE_MEDIUM and a failed read in Tracks becomes CODE_READ_ERROR, whatever the DevStatus was.
    CODE_OK = 0,
    CODE_BAD_VALUE = 3,
    CODE_NOT_ALLOWED = 4,
    CODE_NO_MEMORY = 5,
    CODE_CANCELLED = 6,
    CODE_FAILED = 7,
    CODE_NOT_OPEN = 8,
    CODE_READ_ERROR = 10,
    CODE_MEDIUM = 19,
};

// Both transfer buffers have this size, and a piece is as many whole delivered sectors as fit in
// it: 262,144 / 2,336 gives 112 sectors for modes 2 and 3.
constexpr uint32_t kPieceBytes = 0x40000;
// The copy codes of a track file that cannot be made or written.
constexpr uint32_t kCopyFileNotMade = 12;
constexpr uint32_t kCopyFileNotWritten = 15;

// The listed modes have types of their own. Any other mode goes by its class: class 0 gives type
// 0, every other class type 2.
uint8_t TrackTypeOf(uint32_t mode) {
    switch (mode) {
    case 1: return 1;
    case 34: return 5;
    case 32: return 3;
    case 33: return 4;
    case 35: return 6;
    case 36: return 7;
    default: return BlockModeOf(mode).modeClass == 0 ? 0 : 2;
    }
}

// The sectors as the copy library delivers them for a block mode: form-1 data
// of the mode-2 family with its subheader and error codes around it (zeros
// here), the shorter form-2 blocks filled up to 2,336 bytes; every other mode
// as it is stored.
struct Delivery {
    uint32_t size;
    uint32_t before;
};

// For a mode without a block size the result has size 0, so callers must test it before they
// divide by it. With mode 2, sector 3 of a piece begins at 3 x 2,336 = 7,008 and its stored bytes
// at 7,016.
Delivery DeliveryOf(uint32_t mode) {
    const uint32_t stored = BlockModeOf(mode).size;
    if (mode == 2)
        return {2336, 8};
    if (mode == 3)
        return {2336, 0};
    return {stored, 0};
}

}  // namespace

uint32_t VirtCopyAccess::Open(void* task, const uint32_t* parameters) {
    (void)parameters;
    DevStatus status = 0;
    return dev_->Open(task, &status) ? CODE_OK : CODE_MEDIUM;
}

// Open keeps nothing of its own, so there is nothing to undo. The image stays open in the device
// until the device itself is closed.
uint32_t VirtCopyAccess::Close(void* task) {
    (void)task;
    return CODE_OK;
}

uint32_t VirtCopyAccess::GetDiscInfo(void* task, void* buffer) {
    // The lock is held until the record is copied out, so that no other call on the device can
    // change the configuration between two of its fields.
    VirtDevLock lock(dev_);
    if (lock.status() != 0 || !dev_->Refresh(task, nullptr))
        return CODE_MEDIUM;
    const DriveConfig& conf = dev_->disc_.conf;
    DevCopyDiscInfo info = {};
    info.length = sizeof info;
    info.medium = conf.mediumType;
    info.firstTrack = conf.firstTrack;
    info.lastTrack = conf.lastTrack;
    info.lastSession = conf.lastSession;
    info.discState = conf.discState;
    info.appendable = dev_->disc_.appendable ? 1 : 0;
    info.endAddress = conf.endAddress;
    info.freeBlocks = conf.freeBlocks;
    // The caller passes no length: its buffer must hold a whole DevCopyDiscInfo. It is touched
    // only here, so a failed request leaves it as it was.
    memcpy(buffer, &info, sizeof info);
    return CODE_OK;
}

uint32_t VirtCopyAccess::GetTrackInfo(void* task, uint32_t track, void* buffer) {
    VirtDevLock lock(dev_);
    if (lock.status() != 0 || !dev_->Refresh(task, nullptr))
        return CODE_MEDIUM;
    const DriveConfig& conf = dev_->disc_.conf;
    // A last track of 0 means that the disc has no tracks; it is tested first because the track
    // number indexes both tables below.
    if (conf.lastTrack == 0 || track < conf.firstTrack || track > conf.lastTrack)
        return CODE_BAD_VALUE;
    const DevTrackEntry& entry = dev_->disc_.toc.entries[track];
    const VirtTrack& record = dev_->disc_.tracks[track];
    DevCopyTrackInfo info = {};
    info.length = sizeof info;
    info.track = static_cast<uint8_t>(track);
    info.session = entry.session;
    info.type = TrackTypeOf(entry.blockMode);
    info.control = entry.control;
    info.state = entry.state;
    info.blockMode = entry.blockMode;
    info.start = entry.start;
    info.blocks = record.length;
    info.preGap = record.preGap;
    // The blocks the table counts for the track beyond its own data: 1,150 in the table and 1,000
    // in the record give 150. A shorter table entry gives 0 instead of wrapping round.
    info.trailing = entry.length > record.length ? entry.length - record.length : 0;
    // kWrittenComplete is a mark and not a block count, so it is replaced by the track's length
    // before any arithmetic. A track of 1,000 blocks written up to 300 then reports 300 written
    // and 700 left.
    const uint32_t written = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
    info.counts[0] = written;
    info.counts[1] = record.length > written ? record.length - written : 0;
    memcpy(info.isrc, record.isrc, sizeof info.isrc);
    memcpy(buffer, &info, sizeof info);
    return CODE_OK;
}

uint32_t VirtCopyAccess::GetPacketInfo(void* task, uint32_t track, void* buffer) {
    VirtDevLock lock(dev_);
    if (lock.status() != 0 || !dev_->Refresh(task, nullptr))
        return CODE_MEDIUM;
    const DriveConfig& conf = dev_->disc_.conf;
    if (conf.lastTrack == 0 || track < conf.firstTrack || track > conf.lastTrack)
        return CODE_BAD_VALUE;
    const DevTrackEntry& entry = dev_->disc_.toc.entries[track];
    const VirtTrack& record = dev_->disc_.tracks[track];
    DevCopyPacketInfo info = {};
    info.length = sizeof info;
    info.packetSize = record.packetSize;
    const bool complete = record.writtenEnd == kWrittenComplete;
    info.writtenBlocks = complete ? record.length : record.writtenEnd;
    // A complete track has no next writable address and gets kNoAddress; one that starts at 5,000
    // with 300 blocks written gives 5,300.
    info.nextWritable = complete ? kNoAddress : entry.start + record.writtenEnd;
    memcpy(buffer, &info, sizeof info);
    return CODE_OK;
}

uint32_t VirtCopyAccess::GetCdText(void* task, void* buffer) {
    VirtDevLock lock(dev_);
    if (lock.status() != 0 || !dev_->Refresh(task, nullptr))
        return CODE_MEDIUM;
    // The answer is a 32-bit pack count followed by the packs from byte 4. A disc without usable
    // CD-Text still succeeds, with a count of 0 and the rest of the buffer untouched.
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t count = 0;
    const ImageCdExt* cdExt = dev_->disc_.cdExt;
    // Only the 18-byte packs are CD-Text as the copy library reports it.
    if (cdExt != nullptr && cdExt->longPacks == 0) {
        count = cdExt->packCount;
        // Cut to whole packs, so that the copy never passes kCopyCdTextBytes nor ends inside a
        // pack.
        if (count > kCopyCdTextBytes / 18)
            count = kCopyCdTextBytes / 18;
        memcpy(out + 4, cdExt->packs, size_t{count} * 18);
    }
    memcpy(out, &count, sizeof count);
    return CODE_OK;
}

namespace {

// A UTF-8 name with its mark is opened in its wide form, any other as ANSI.
uint32_t CreateTrackFile(DosFile** file, const char* name) {
    if (IsUtf8BOM(name) == 0)
        return DosCreateFile(file, name, DOS_MODE_WRITE);
    char16_t wide[1100] = {};
    if (ConvertUtf8ToUtf16(name, -1, wide, 1100) <= 0)
        return 123;   // a name that is not one
    return DosCreateFileExW(file, wide, DOS_MODE_WRITE, DOS_ATTR_NORMAL);
}

}  // namespace

uint32_t VirtCopyAccess::Tracks(void* task, void* parameters, bool /*wide*/) {
    // The wide form comes with its name already in UTF-8 (with the mark).
    const auto* request = static_cast<const CopyReadParams*>(parameters);
    if (request == nullptr || request->fileName == nullptr)
        return CODE_BAD_VALUE;
    CopyVerifyParams params;
    // The parameters are copied out of the request, so the selection cannot change while the
    // tracks are being written.
    memcpy(&params, request->block, sizeof params);
    DevStatus status = 0;
    if (!dev_->Open(task, &status))
        return CODE_MEDIUM;
    uint8_t first = 0;
    uint8_t last = 0;
    {
        // The lock is held only for short looks at the tables. ReadQuiet takes it again for each
        // piece, so the device is not blocked while a track file is written.
        VirtDevLock lock(dev_);
        first = dev_->disc_.conf.firstTrack;
        last = dev_->disc_.conf.lastTrack;
    }
    auto* stored = static_cast<uint8_t*>(ObjectAlloc(kPieceBytes));
    auto* delivered = static_cast<uint8_t*>(ObjectAlloc(kPieceBytes));
    if (stored == nullptr || delivered == nullptr) {
        ObjectFree(stored);
        ObjectFree(delivered);
        return CODE_NO_MEMORY;
    }
    uint32_t result = CODE_OK;
    // With no tracks the first number is 0 and the loop does not start. The limit of 100 keeps the
    // index inside the selection words, whose word 0 selects all tracks.
    for (uint32_t n = first; n != 0 && n <= last && n < 100 && result == CODE_OK; ++n) {
        if (params.words[0] == 0 && params.words[n] == 0)
            continue;
        uint32_t start = 0;
        uint32_t length = 0;
        uint32_t mode = 0;
        {
            VirtDevLock lock(dev_);
            start = dev_->disc_.toc.entries[n].start;
            mode = dev_->disc_.toc.entries[n].blockMode;
            const VirtTrack& record = dev_->disc_.tracks[n];
            // Only the written part of a track is copied. A track with nothing written still gets
            // its file, which stays empty.
            length = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
        }
        const uint32_t storedSize = BlockModeOf(mode).size;
        const Delivery delivery = DeliveryOf(mode);
        if (storedSize == 0 || delivery.size == 0) {
            result = CODE_BAD_VALUE;
            break;
        }
        char name[1100];
        if (!MakeTrackFileName(request->fileName, n, TrackTypeOf(mode) == 0, delivery.size, name, sizeof name)) {
            result = CODE_BAD_VALUE;
            break;
        }
        DosFile* file = nullptr;
        if (CreateTrackFile(&file, name) != 0) {
            result = kCopyFileNotMade;
            break;
        }
        // Pieces are counted in delivered sectors, the larger form, so the same count also fits
        // the buffer that takes the stored sectors.
        const uint32_t perPiece = kPieceBytes / delivery.size;
        for (uint32_t done = 0; done < length && result == CODE_OK;) {
            const uint32_t count = length - done < perPiece ? length - done : perPiece;
            DevReadRequest read = {};
            read.length = sizeof read;
            read.address = start + done;
            read.count = count;
            read.buffer = stored;
            uint32_t got = 0;
            DevStatus readStatus = 0;
            if (!dev_->ReadQuiet(task, &read, &got, &readStatus)) {
                result = CODE_READ_ERROR;
                break;
            }
            const uint8_t* out = stored;
            // The sectors are spread out only when their delivered form differs. Clearing the
            // buffer first makes everything around the stored bytes zero; otherwise bytes of the
            // previous piece would show there.
            if (delivery.size != storedSize || delivery.before != 0) {
                memset(delivered, 0, size_t{count} * delivery.size);
                for (uint32_t i = 0; i < count; ++i)
                    memcpy(delivered + size_t{i} * delivery.size + delivery.before, stored + size_t{i} * storedSize,
                           storedSize);
                out = delivered;
            }
            uint32_t written = 0;
            const uint32_t bytes = count * delivery.size;
            // A short write counts as a failure even when the call itself reports none, as on a
            // full disk.
            if (DosWriteFile(file, out, bytes, &written) != 0 || written != bytes)
                result = kCopyFileNotWritten;
            done += count;
        }
        // The file is closed after a failure too. A failed close counts only when nothing failed
        // before it, so the first failure is the one returned.
        if (DosCloseFile(file) != 0 && result == CODE_OK)
            result = kCopyFileNotWritten;
    }
    ObjectFree(stored);
    ObjectFree(delivered);
    return result;
}

uint32_t VirtCopyAccess::Verify(void* task, void* parameters, void* callback) {
    auto* record = static_cast<CopyVerifyBlock*>(callback);
    // The block must have exactly this length because it is copied whole for each call of the
    // function.
    if (parameters == nullptr || record == nullptr || record->length != sizeof(CopyVerifyBlock) ||
        record->function == nullptr)
        return CODE_BAD_VALUE;
    CopyVerifyParams params;
    memcpy(&params, parameters, sizeof params);
    const bool scan = params.words[COPY_VERIFY_SCAN] != 0;
    DevStatus status = 0;
    if (!dev_->Open(task, &status))
        return CODE_MEDIUM;
    uint8_t first = 0;
    uint8_t last = 0;
    {
        VirtDevLock lock(dev_);
        first = dev_->disc_.conf.firstTrack;
        last = dev_->disc_.conf.lastTrack;
    }
    if (last == 0)
        return CODE_OK;
    auto* stored = static_cast<uint8_t*>(ObjectAlloc(kPieceBytes));
    auto* delivered = static_cast<uint8_t*>(ObjectAlloc(kPieceBytes));
    if (stored == nullptr || delivered == nullptr) {
        ObjectFree(stored);
        ObjectFree(delivered);
        return CODE_NO_MEMORY;
    }
    // Word 0 selects all tracks. Otherwise the words 1 to 99 are indexed by track number; the
    // limit keeps higher numbers away from words with other meanings.
    auto selected = [&](uint32_t n) { return params.words[0] != 0 || (n < 100 && params.words[n] != 0); };
    // The last selected track is found beforehand, because the piece that ends it must carry the
    // end mark.
    uint32_t lastSelected = 0;
    for (uint32_t n = first; n <= last; ++n) {
        if (selected(n))
            lastSelected = n;
    }
    uint32_t result = CODE_OK;
    bool stop = false;
    for (uint32_t n = first; n <= last && !stop; ++n) {
        if (!selected(n))
            continue;
        uint32_t start = 0;
        uint32_t length = 0;
        uint32_t mode = 0;
        {
            VirtDevLock lock(dev_);
            start = dev_->disc_.toc.entries[n].start;
            mode = dev_->disc_.toc.entries[n].blockMode;
            // The full length is verified, where Tracks stops at the written end, so unwritten
            // blocks can come up as read failures here.
            length = dev_->disc_.tracks[n].length;
        }
        const uint32_t storedSize = BlockModeOf(mode).size;
        const Delivery delivery = DeliveryOf(mode);
        if (storedSize == 0 || delivery.size == 0)
            continue;
        const uint32_t perPiece = kPieceBytes / delivery.size;
        for (uint32_t done = 0; done < length && !stop;) {
            const uint32_t count = length - done < perPiece ? length - done : perPiece;
            DevReadRequest request = {};
            request.length = sizeof request;
            request.address = start + done;
            request.count = count;
            request.buffer = stored;
            uint32_t read = 0;
            DevStatus readStatus = 0;
            const bool ok = dev_->ReadQuiet(task, &request, &read, &readStatus);
            // ReadQuiet counts the blocks before the one that failed. Example: 100 asked and 10
            // read make good 10. A scan then advances by 11 and continues behind the bad block;
            // without a scan the advance is the whole 100, as verification ends there anyway.
            const uint32_t good = ok ? count : read < count ? read : count;
            // A scan hands the unreadable block over alone and reads on behind it.
            const uint32_t advance = ok || !scan ? count : good + 1 < count ? good + 1 : count;
            const bool lastPiece = done + advance >= length && n == lastSelected;
            // The readable sectors first, then (after a failure) the one that failed.
            for (int part = 0; part < 2 && !stop; ++part) {
                // Each call gets a fresh copy of the caller's block, so what the function changes
                // in it does not carry over to the next call.
                CopyVerifyBlock copy = *record;
                copy.track = static_cast<uint16_t>(n);
                uint32_t endMark = 0;
                if (part == 0) {
                    if (good == 0)
                        continue;
                    // Sectors delivered as they are stored go out from the read buffer.
                    uint8_t* out = stored;
                    if (delivery.size != storedSize || delivery.before != 0) {
                        out = delivered;
                        memset(delivered, 0, size_t{good} * delivery.size);
                        for (uint32_t i = 0; i < good; ++i)
                            memcpy(delivered + size_t{i} * delivery.size + delivery.before,
                                   stored + size_t{i} * storedSize, storedSize);
                    }
                    copy.address = start + done;
                    copy.buffer = out;
                    copy.sectors = good;
                    copy.bytes = good * delivery.size;
                    copy.status = 0;
                    endMark = ok && lastPiece ? 1 : 0;
                } else {
                    if (ok)
                        break;
                    copy.address = start + done + good;
                    copy.buffer = nullptr;
                    // In a scan this is the single bad block (11 - 10 = 1 in the example);
                    // otherwise it is all that is left of the piece (90).
                    copy.sectors = scan ? advance - good : count - good;
                    copy.bytes = 0;
                    copy.status = scan ? COPY_BLOCK_UNREADABLE : CODE_READ_ERROR;
                    endMark = scan ? (lastPiece ? 1 : 0) : 1;
                }
                // The function may set the end mark itself to finish early: it is read again after
                // the call, and a nonzero mark stops without an error. Answer 3 means cancelled,
                // any other nonzero answer failed.
                const uint32_t answer = copy.function(&copy, &endMark);
                if (answer != 0) {
                    result = answer == 3 ? CODE_CANCELLED : CODE_FAILED;
                    stop = true;
                } else if (part == 1 && !scan) {
                    result = CODE_READ_ERROR;
                    stop = true;
                } else if (endMark != 0) {
                    stop = true;
                }
            }
            done += advance;
        }
    }
    ObjectFree(stored);
    ObjectFree(delivered);
    return result;
}
