/*
 * Drives a recording device for copying, speed choice, next-writable lookup, disc status and
 * erasing. Copy calls need an open copy session and go to copyAccess when one is set, otherwise to
 * the drive library by drive number. The configuration, speed list and copy session are shared
 * state that Reset drops, while the next writable address is worked out once and kept until Reset
 * or a changed format option clears it. Erasing runs as one incremental track: open, format if
 * needed, seek across the area in steps, flush, close.
 */
#include "device/dev_base.h"

#include <cstdio>
#include <cstring>

#include "base/object_memory.h"
#include "platform/drivelib.h"
#include "platform/msglib.h"

namespace {

// Room for the 4-byte list header and 16 descriptors of 8 bytes: 4 + 16 * 8 = 132.
constexpr uint32_t kFormatCapacityBytes = 132;
// 4 + 2 * 2048 bytes; GetRmdDiscStatus reads its format word at 2052, which is 4 + 2048.
constexpr uint32_t kRmdBufferBytes = 4100;
constexpr uint32_t kEraseBarKind = 9;

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t BigEndian24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

bool TakesUnderrunProtection(DriveMediumType code) {
    switch (code) {
    case 1: case 2: case 11: case 12: case 18: case 19:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Reset tests copyOpen before setting it, so that member must already hold a value when this body
// runs.
DevBase::DevBase() {
    Reset();
}

// Reset closes a copy session still open but leaves the lead-in packs alone, so they are freed
// separately.
DevBase::~DevBase() {
    Reset();
    ClearLeadInText();
}

// Keeps its own copy of the packs. The old text goes first, so a refused or failed call leaves no
// text at all; a count of 0 is the way to clear it and succeeds even with a null pointer.
bool DevBase::SetLeadInText(const void* packs, uint32_t count) {
    ClearLeadInText();
    if (count == 0)
        return true;
    if (packs == nullptr || count > kCdTextMaxPacks)
        return false;
    leadInPacks_ = static_cast<uint8_t*>(ObjectAlloc(count * kCdTextPackSize));
    if (leadInPacks_ == nullptr)
        return false;
    memcpy(leadInPacks_, packs, count * kCdTextPackSize);
    leadInCount_ = count;
    return true;
}

void DevBase::ClearLeadInText() {
    ObjectFree(leadInPacks_);
    leadInPacks_ = nullptr;
    leadInCount_ = 0;
}

// Forgets what was learnt about the device. The table pointers are dropped, not freed. The lead-in
// text, the wanted write speed and the two format options survive.
void DevBase::Reset() {
    stale = 1;
    config = nullptr;
    confCache = nullptr;
    trackTable = nullptr;
    speedList = nullptr;
    nextWritable = kNoAddress;
    lockedForRecording = 0;
    sequentialWriting = 0;
    incTrackOpen = 0;
    sessionContinued = 0;
    incDataWritten = 0;
    underrunMedium = 0;
    underrunUsable = 0;
    session.SetDefaults();
    // The copy session is closed here and only here; a close that fails still
    // leaves nothing open behind.
    if (copyOpen != 0)
        CopyClose(nullptr);
    // CopyClose leaves the flag set when it fails, so it is cleared here by force.
    copyOpen = 0;
    memset(copyParams, 0, sizeof copyParams);
    // These defaults serve a CopyOpen without parameters; word 0 also feeds InitCopyParams.
    copyParams[0] = copyParams[2] = copyParams[4] = copyParams[5] = copyParams[6] = 1;
}

namespace {

// The code of a failed copy call; a failure without a code must not read as success.
uint32_t CopyFailure(uint32_t code) {
    return code != COPY_OK ? code : 7;
}

}  // namespace

// Puts the track number and kind in place of a short extension: "a.b/disc.iso", track 3, data of
// 2048 bytes gives "a.b/disc.03.iso". An extension of more than three characters counts as part of
// the name, so "disc.flac" gives "disc.flac.03.iso".
bool MakeTrackFileName(const char* fileName, uint32_t track, bool audio, uint32_t blockSize, char* out,
                       size_t size) {
    size_t length = strlen(fileName);
    size_t name = 0;
    for (size_t i = 0; i < length; ++i) {
        if (fileName[i] == '/' || fileName[i] == '\\')
            name = i + 1;
    }
    // Searches back to the last dot but not past the last separator, so a dot in a folder name is
    // never taken for an extension.
    for (size_t i = length; i > name; --i) {
        if (fileName[i - 1] == '.') {
            if (length - i <= 3)
                length = i - 1;
            break;
        }
    }
    const char* kind = audio ? "pcm" : blockSize == 2048 ? "iso" : "raw";
    const int written = snprintf(out, size, "%.*s.%02u.%s", static_cast<int>(length), fileName, track, kind);
    // snprintf returns the length the full name needs; a value equal to size already means the
    // last character was lost to the terminator.
    return written > 0 && static_cast<size_t>(written) < size;
}

// On false the offset is left unwritten, so callers must test the answer first. Type 16 falls
// between the accepted ranges and is refused.
bool ErrorScanAddressOffset(DriveMediumType medium, uint32_t* offset) {
    if (medium <= 2)
        *offset = 24576;
    else if ((medium >= 10 && medium <= 15) || medium == 17 || medium == 18)
        *offset = 0x30000;
    else if (medium == 20 || medium == 21)
        *offset = 0x31000;
    else
        return false;
    return true;
}

// Opening twice is harmless, but the second call ignores its parameters. The parameters are stored
// before the attempt, so they stay even if it fails and a later call with null reuses them.
uint32_t DevBase::CopyOpen(void* task, const uint32_t* parameters) {
    if (copyOpen != 0)
        return COPY_OK;
    if (copyAccess == nullptr && copyDriveNumber == kNoAddress)
        return COPY_NO_DEVICE;
    if (parameters != nullptr)
        memcpy(copyParams, parameters, sizeof copyParams);
    uint32_t code = COPY_OK;
    if (copyAccess != nullptr)
        code = copyAccess->Open(task, copyParams);
    else if (!Drives().CopyOpenDevExt(task, &code, copyDriveNumber, copyParams))
        code = CopyFailure(code);
    if (code != COPY_OK)
        return code;
    copyOpen = 1;
    return COPY_OK;
}

// A failed close keeps the session marked open, so the caller can try again.
uint32_t DevBase::CopyClose(void* task) {
    if (copyOpen == 0)
        return COPY_OK;
    uint32_t code = COPY_OK;
    if (copyAccess != nullptr)
        code = copyAccess->Close(task);
    else if (!Drives().CopyCloseDev(task, &code, copyDriveNumber))
        code = CopyFailure(code);
    if (code != COPY_OK)
        return code;
    copyOpen = 0;
    return COPY_OK;
}

// The four query calls share this order: a closed session is an error even with a null buffer, and
// a null buffer in an open session succeeds without asking the device.
uint32_t DevBase::CopyGetDiscInfo(void* task, void* buffer) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (buffer == nullptr)
        return COPY_OK;
    if (copyAccess != nullptr)
        return copyAccess->GetDiscInfo(task, buffer);
    uint32_t code = COPY_OK;
    return Drives().CopyGetDiscInfo(task, &code, copyDriveNumber, buffer) ? COPY_OK : CopyFailure(code);
}

uint32_t DevBase::CopyGetTrackInfo(void* task, uint32_t track, void* buffer) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (buffer == nullptr)
        return COPY_OK;
    if (copyAccess != nullptr)
        return copyAccess->GetTrackInfo(task, track, buffer);
    uint32_t code = COPY_OK;
    return Drives().CopyGetTrackInfo(task, &code, copyDriveNumber, track, buffer) ? COPY_OK : CopyFailure(code);
}

uint32_t DevBase::CopyGetPacketInfo(void* task, uint32_t track, void* buffer) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (buffer == nullptr)
        return COPY_OK;
    if (copyAccess != nullptr)
        return copyAccess->GetPacketInfo(task, track, buffer);
    uint32_t code = COPY_OK;
    return Drives().CopyGetPacketInfo(task, &code, copyDriveNumber, track, buffer) ? COPY_OK : CopyFailure(code);
}

uint32_t DevBase::CopyGetCdText(void* task, void* buffer) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (buffer == nullptr)
        return COPY_OK;
    if (copyAccess != nullptr)
        return copyAccess->GetCdText(task, buffer);
    uint32_t code = COPY_OK;
    return Drives().CopyGetCdText(task, &code, copyDriveNumber, buffer) ? COPY_OK : CopyFailure(code);
}

// The block must hold at least 460 bytes, as the last word starts at 456. Values go in through
// memcpy because a byte pointer promises no alignment.
void DevBase::InitCopyParams(uint8_t* block) const {
    memset(block, 0, kCopyParamsSize);
    auto put = [block](uint32_t offset, uint32_t value) { memcpy(block + offset, &value, sizeof value); };
    put(0, 1);
    // Word 0 of the current session parameters goes to two places, so a block filled before
    // CopyOpen or Reset changes that word carries the older value.
    put(412, copyParams[0]);
    put(440, copyParams[0]);
    put(420, 1);
    put(452, 1);
    put(456, 1);
}

// Unlike the query calls, this one hands a null parameter block on to the reader unchecked.
uint32_t DevBase::ReadTracks(void* task, void* parameters) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (copyAccess != nullptr)
        return copyAccess->Tracks(task, parameters, false);
    uint32_t code = COPY_OK;
    return Drives().CopyTracks(task, &code, copyDriveNumber, parameters) ? COPY_OK : CopyFailure(code);
}

// Same path as ReadTracks, but copyAccess is told the variant by the last argument and the drive
// library by a separate entry.
uint32_t DevBase::ReadTracksW(void* task, void* parameters) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (copyAccess != nullptr)
        return copyAccess->Tracks(task, parameters, true);
    uint32_t code = COPY_OK;
    return Drives().CopyTracksW(task, &code, copyDriveNumber, parameters) ? COPY_OK : CopyFailure(code);
}

uint32_t DevBase::VerifyTracks(void* task, void* parameters, void* callback) {
    if (copyOpen == 0)
        return COPY_NO_DEVICE;
    if (copyAccess != nullptr)
        return copyAccess->Verify(task, parameters, callback);
    uint32_t code = COPY_OK;
    return Drives().VerifyTracks(task, &code, copyDriveNumber, parameters, callback) ? COPY_OK : CopyFailure(code);
}

// GetNextWritableAddress depends on this option, so a change drops the kept address.
void DevBase::SetFormatDisc(uint32_t flag) {
    if (flag != formatDisc_)
        nextWritable = kNoAddress;
    formatDisc_ = flag;
}

// The spare-area option affects the address only while formatting is on, so otherwise the kept
// address stays valid; switching formatting on later drops it anyway.
void DevBase::SetAddrOption(uint32_t flag) {
    if (flag != spareArea_ && formatDisc_ != 0)
        nextWritable = kNoAddress;
    spareArea_ = flag;
}

// underrunUsable is 0 only when the medium takes the protection and the drive lacks it or is
// unknown. Type 2 without a configuration gives 1 and 0; type 41 gives 0 and 1.
void DevBase::UpdateUnderrunFlags() {
    underrunMedium = TakesUnderrunProtection(MediumType()) ? 1 : 0;
    const bool featureMissing = config == nullptr || (config->features & FEATURE_UNDERRUN_PROTECTION) == 0;
    underrunUsable = underrunMedium != 0 && featureMissing ? 0 : 1;
}

// True also means there was nothing to do: not locked, no speed list, or the speed already set.
// With stale information it answers false and leaves status unwritten.
bool DevBase::ApplyWriteSpeed(void* task, DevStatus* status) {
    if (stale != 0)
        return false;
    if (lockedForRecording == 0 || speedList == nullptr)
        return true;
    // The reported count is capped at the array size so that the search stays inside entries.
    const uint32_t count = speedList->count < kSpeedListEntries ? speedList->count : kSpeedListEntries;
    if (count == 0)
        return true;
    if (count < 2 && (config == nullptr || (config->capabilities & CAPABILITY_SPEED) == 0))
        return true;

    uint32_t chosen = count;   // past the end
    if (writeSpeed != kNoAddress) {
        for (uint32_t i = 0; i < count; ++i) {
            // Takes the first entry not above the wanted speed, which is the fastest such entry
            // only if the list runs from fast to slow. With 8000, 4000, 2000 and a wish for 5000
            // it picks index 1; for 1000 none fits and the last entry is used.
            if (speedList->entries[i].speed <= writeSpeed) {
                chosen = i;
                break;
            }
        }
    } else {
        // Without a wish the drive's current speed is adopted and remembered as the wish for later
        // calls.
        chosen = speedList->current < count ? speedList->current : 0;
        writeSpeed = speedList->entries[chosen].speed;
    }
    if (chosen >= count)
        chosen = count - 1;
    if (speedList->current == chosen)
        return true;
    // The second word is the drive's simulation switch: a speed change must not
    // turn a test write into a real one.
    const uint32_t simulation = config != nullptr && config->simulation != 0 ? 1 : 0;
    return SetSpeedEx(task, &speedList->entries[chosen], simulation, status);
}

uint32_t DevBase::GetNextWritableAddress(void* task) {
    if (!Open(task, nullptr) || config == nullptr)
        return kNoAddress;
    if (nextWritable != kNoAddress)
        return nextWritable;

    // Stays at kNoAddress through the special cases below, so a failed read or a missing
    // descriptor falls back to the configuration's end address.
    uint32_t address = kNoAddress;
    const DriveMediumType medium = config->mediumType;
    const bool spareFormatted = (config->mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
    if (medium == 12 && formatDisc_ != 0) {
        // Formatting takes 608 blocks off the end: 10000 becomes 9392, and anything below 608
        // becomes 0 rather than wrapping.
        address = config->endAddress >= 608 ? config->endAddress - 608 : 0;
    } else if (medium == 41 && config->discState == 0 && formatDisc_ != 0 && spareArea_ != 0 && !spareFormatted) {
        uint8_t list[kFormatCapacityBytes];
        if (ReadFormatCapacities(task, list, sizeof list)) {
            const uint8_t* descriptor = FindFormatDescriptor(list, 0x32);
            if (descriptor != nullptr)
                address = FormatDescriptorBlocks(descriptor);
        }
    } else if (medium == 43 &&
               (config->discState == 0 || (formatDisc_ != 0 && (spareArea_ == 0 || !spareFormatted)))) {
        uint8_t list[kFormatCapacityBytes];
        if (ReadFormatCapacities(task, list, sizeof list)) {
            // 0x31 is asked for only when formatting without spare areas; a blank disc with
            // formatting off uses 0x30.
            const uint32_t type = formatDisc_ == 0 || spareArea_ != 0 ? 0x30 : 0x31;
            const uint8_t* descriptor = FindFormatDescriptor(list, type);
            if (descriptor != nullptr)
                address = FormatDescriptorBlocks(descriptor);
        }
    }
    if (address == kNoAddress)
        address = config->endAddress;
    nextWritable = address;
    return address;
}

bool DevBase::ReadFormatCapacities(void* task, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < 4)
        return false;
    if (!GetDmdi(task, DMDI_FORMAT_CAPACITIES, buffer, length, 0, 0, nullptr)) {
        // A zeroed list has length 0, so a search in it finds nothing.
        memset(buffer, 0, length);
        return false;
    }
    // Cuts the drive's list length to what the buffer holds, or FindFormatDescriptor would read
    // past its end; 132 bytes allow 128.
    if (buffer[3] > length - 4)
        buffer[3] = static_cast<uint8_t>(length - 4 > 255 ? 255 : length - 4);
    return true;
}

const uint8_t* DevBase::FindFormatDescriptor(const uint8_t* list, uint32_t type) {
    if (list == nullptr)
        return nullptr;
    // Byte 3 is the list length in bytes; the division drops an incomplete last descriptor.
    const uint32_t count = list[3] / 8u;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* descriptor = list + 4 + 8 * i;
        // The type sits in the upper six bits of byte 4, so type 0x30 is stored as 0xC0 plus two
        // low bits.
        if (static_cast<uint32_t>(descriptor[4] >> 2) == type)
            return descriptor;
    }
    return nullptr;
}

uint32_t DevBase::FormatDescriptorBlocks(const uint8_t* descriptor) {
    return BigEndian32(descriptor);
}

// Returns the disc status byte of a record in format 1 or 3. For a supported medium status is set
// to 0 even when no such record is found, so kNoAddress is the only sign of that.
uint32_t DevBase::GetRmdDiscStatus(void* task, DevStatus* status) {
    const DriveMediumType medium = MediumType();
    if (medium != 12 && medium != 15) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return kNoAddress;
    }
    uint8_t buffer[kRmdBufferBytes] = {};
    // Reads whatever the latest GetDmdi left in the buffer, so it must be called anew after each
    // read.
    auto format = [&]() { return (uint32_t{buffer[2052]} << 8) | buffer[2053]; };

    bool finalFound = false;
    uint32_t taken = kNoAddress;
    uint32_t step = 0;
    for (step = 0; step < 64; step += 16) {
        DevStatus readStatus = 0;
        if (!GetDmdi(task, DMDI_RMD, buffer, kRmdBufferBytes, step, 0, &readStatus)) {
            // Sense key 5, illegal request, means that further addresses are pointless; after
            // other failures the next one is tried.
            if (DevSenseKey(readStatus) == 5)
                break;
            continue;
        }
        const uint32_t word = format();
        const uint8_t discStatus = buffer[2054];
        const uint32_t lastRecorded = BigEndian32(buffer);
        if (word == 1 || word == 3) {
            finalFound = true;
            break;
        }
        if (word == 2 && (discStatus & 0x70) == 0) {
            // Steps back from the last sector of a 16-sector block to its first: 0x3001F gives
            // 0x30010.
            taken = lastRecorded >= 15 ? lastRecorded - 15 : 0;
            break;
        }
        if (word == 2 && (discStatus & 0x70) == 0x10) {
            taken = lastRecorded;
            break;
        }
    }

    bool readTaken = false;
    // Follows the pointer only when it leads beyond the block just read; if that read fails, the
    // block 16 sectors earlier gets one try.
    if (!finalFound && taken != kNoAddress && uint64_t{taken} >= uint64_t{step} + 16) {
        readTaken = GetDmdi(task, DMDI_RMD, buffer, kRmdBufferBytes, taken, 0, nullptr);
        if (!readTaken && taken >= 16)
            readTaken = GetDmdi(task, DMDI_RMD, buffer, kRmdBufferBytes, taken - 16, 0, nullptr);
    }

    uint32_t result = kNoAddress;
    if ((finalFound || readTaken) && (format() == 1 || format() == 3))
        result = buffer[2054];
    SetStatus(status, 0);
    return result;
}

// Type 0 clears the whole area and type 1 only its start; the upper bits of type are ignored. Once
// the track is open, every way out must close it.
bool DevBase::EraseByOverwriting(void* task, uint32_t type, uint32_t /*parameter*/, DevStatus* status) {
    if (config == nullptr || descriptor == nullptr) {
        SetStatus(status, DEV_NO_DEVICE);
        return false;
    }
    const DriveMediumType medium = config->mediumType;
    uint64_t area = config->endAddress;
    if (medium == 13 && config->lastTrack != 0) {
        uint8_t format[17] = {};
        if (GetDmdi(task, DMDI_PHYSICAL_FORMAT, format, sizeof format, 0, 0, nullptr) && (format[2] & 0x60) == 0) {
            const int64_t end = BigEndian24(format + 9);
            const int64_t start = BigEndian24(format + 5);
            // Signed, so an end below the start cannot wrap. Adding 16 rounds the inclusive range
            // up to whole blocks of 16: 0x30000 to 0x3001F gives 47, cut to 32.
            const int64_t span = end - start + 16;
            area = span > 0 ? static_cast<uint64_t>(span) / 16 * 16 : 0;
            if (area > config->endAddress)
                area = config->endAddress;
        }
    }
    // Nothing to erase is a success, decided before the type and the write lock are checked.
    if (area == 0) {
        SetStatus(status, 0);
        return true;
    }
    const uint32_t eraseType = type & 0xFF;
    if (eraseType > 1) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    if ((descriptor->writeMask & MediumTypeToBit(medium)) == 0) {
        SetStatus(status, DEV_NOT_LOCKED);
        return false;
    }

    if (!IncOpenTrack(task, 1, status))
        return false;
    DevIncParams* params = IncGetParam(task, status);
    bool ok = params != nullptr;
    if (ok && medium == 43 && formatDisc_ != 0) {
        const bool spareBit = (params->writeParams & 8) != 0;
        // Formats again only when the medium's spare-area bit differs from the option.
        if ((spareArea_ != 0 && !spareBit) || (spareArea_ == 0 && spareBit)) {
            DevIncFormatRequest request = {};
            request.length = sizeof request;
            request.type = spareArea_ != 0 ? 0x14 : 0x16;
            request.blockMode = params->blockMode;
            request.blockCount = 0xFFFFFFFFu;
            request.packetSize = 0xFFFFFFFFu;
            ok = IncFormat(task, &request, status);
            if (ok) {
                // Formatting can change the track's parameters, so they are fetched again before
                // further use.
                params = IncGetParam(task, status);
                ok = params != nullptr;
            }
        }
    }
    // A disc in state 0 is opened and formatted, but no blocks are overwritten.
    if (ok && config->discState == 0)
        area = 0;
    if (ok)
        ok = IncFormatTrack(task, params->writeParams | 0xC000u, status);
    if (ok) {
        params = IncGetParam(task, status);
        ok = params != nullptr;
    }
    if (!ok) {
        // Passes no status, so the code of the step that failed is kept.
        IncCloseTrack(task, nullptr);
        return false;
    }
    if (area > params->trackLength)
        area = params->trackLength;

    uint64_t blocks = area;
    if (eraseType == 1) {
        // A quick erase clears 513 blocks rounded up to whole packets: a granularity of 32 gives
        // 544.
        uint64_t first = 513;
        if (params->packetGranularity > 1)
            first = (first + params->packetGranularity - 1) / params->packetGranularity * params->packetGranularity;
        if (first < blocks)
            blocks = first;
    }

    MsgBar* bar = MsgBarCreateEx(task, kEraseBarKind);
    if (bar != nullptr) {
        MsgBarSetText1(bar, "Erasing disc");
        MsgBarEnableCancelling(bar, 1);
        MsgBarSetRange(bar, static_cast<uint32_t>(blocks));
    }
    // One step is the interval between progress updates and cancel checks, at least 512 blocks.
    const uint64_t step = config->topSpeed > 512 ? config->topSpeed : 512;
    const uint64_t blockSize = params->blockSize != 0 ? params->blockSize : config->blockSize;
    const uint64_t base = params->trackStart;
    DevStatus failure = 0;
    for (uint64_t cleared = 0; ok && cleared < blocks;) {
        const uint64_t count = blocks - cleared < step ? blocks - cleared : step;
        // Target is an absolute byte position, in 64 bits because large media exceed 4 GiB. No
        // data buffer is passed; the step counts as done only if IncSeek reports exactly this
        // position.
        const uint64_t target = (base + cleared + count) * blockSize;
        DevStatus seekStatus = 0;
        const uint64_t reached = IncSeek(task, nullptr, target, &seekStatus);
        if (reached != target) {
            failure = seekStatus != 0 ? seekStatus : DEV_FAILURE;
            IncFlush(task, 2, nullptr);
            ok = false;
            break;
        }
        cleared += count;
        if (bar != nullptr) {
            MsgBarAddPos(bar, static_cast<uint32_t>(count));
            MsgBarPeekAndDispatch(bar);
            if (MsgBarHasBeenCancelled(bar) != 0) {
                failure = DEV_CANCELLED;
                IncFlush(task, 2, nullptr);
                ok = false;
            }
        }
    }
    if (ok)
        ok = IncFlush(task, 2, &failure);
    // Closes in every case, and before the && below, which would skip it after a failure. An
    // earlier failure code is protected by passing null.
    const bool closed = IncCloseTrack(task, ok ? &failure : nullptr);
    ok = ok && closed;
    if (ok && medium == 13)
        ok = FinaliseSession(task, 240, 0, nullptr, &failure);
    if (bar != nullptr) {
        MsgBarSetPos(bar, 0xFFFFFFFFu);
        MsgBarDestroy(bar);
    }
    SetStatus(status, ok ? 0 : failure);
    return ok;
}
