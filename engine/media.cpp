/*
 * Lets a volume be recorded through a private copy of a device object. Mount makes the copy and
 * runs Check, which caches the configuration, table of contents, medium type, capacity and
 * alignment; Unmount closes and deletes the copy and resets that cache. Most other operations only
 * forward to the copy, after a test that one is mounted. GetEndAddress does the real work: it
 * picks a rule by the cached medium type, so it needs a successful Check before it.
 */
#include "engine/media.h"

#include "base/report.h"

namespace {

// Each byte is widened before its shift, so the result is the same on any byte order: 03 40 00
// gives 0x034000.
uint32_t BigEndian24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// The end of the last track of a table of contents, 0 without tracks.
uint32_t LastTrackEnd(const DriveConfig* config, const DevTrackTable* toc) {
    if (config == nullptr || toc == nullptr)
        return 0;
    // Entry 0 holds the number of the last track, which then serves as an index; the range test
    // keeps a bad number from reading outside the table.
    const uint32_t last = toc->entries[0].track;
    if (last == 0 || last >= kTrackTableEntries)
        return 0;
    const DevTrackEntry& entry = toc->entries[last];
    // Added in 64 bits, because start 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32; such a
    // sum is cut to 0xFFFFFFFF instead.
    const uint64_t end = uint64_t{entry.start} + entry.length;
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

}  // namespace

// A code not listed, such as 30 or 34, gets 1, so rounding to the unit leaves its addresses
// unchanged.
uint32_t MediumAlignmentUnit(DriveMediumType medium) {
    switch (medium) {
    case 10: case 11: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
        return 16;
    case 32: case 33: case 40: case 41: case 42: case 43: case 50: case 51: case 54:
        return 32;
    default:
        return 1;
    }
}

// fetch_sub gives the count before the subtraction, so exactly one holder sees 1 and deletes, even
// when two let go at the same moment. The caller must not touch the medium afterwards.
void FsVolumeMedia::Release(FsVolumeMedia* medium) {
    if (medium != nullptr && medium->holds_.fetch_sub(1) == 1)
        delete medium;
}

// Unmounting has to happen here: once the base destructor runs, this class's Unmount can no longer
// be reached through a virtual call.
FsVolumeDevice::~FsVolumeDevice() {
    if (device != nullptr)
        (void)Unmount(nullptr);
}

// Leaves device and kind alone; Unmount handles those itself. 0xFFFFFFFF in endAddress marks it as
// not worked out yet.
void FsVolumeDevice::ResetFields() {
    config = nullptr;
    toc = nullptr;
    mountType = MEDIUM_NONE;
    currentType = MEDIUM_NONE;
    capacity = 0xFFFFFFFFu;
    endAddress = 0xFFFFFFFFu;
    alignment = 1;
}

bool FsVolumeDevice::HasDevice(DevStatus* status) const {
    if (device != nullptr)
        return true;
    DevBase::SetStatus(status, DEV_UNKNOWN_DRIVE);
    return false;
}

ResultCode FsVolumeDevice::Mount(void* ctx, DevBase* source) {
    // A second mount would overwrite the pointer to the first copy, which nothing else owns.
    if (device != nullptr) {
        ReportBadRequest("Medium has already been mounted");
        return kAlreadyMounted;
    }
    if (source == nullptr || source->descriptor == nullptr) {
        ReportText(LEVEL_ERROR, "The device is not operable");
        return kNotAllowed;
    }
    DevStatus status = 0;
    DevBase* copy = source->MakeCopyOfObject(ctx, &status);
    if (copy == nullptr) {
        const ResultCode result = FsMapError(status);
        // The mapping can yield kSuccess for some status words; the fixed code keeps a failed copy
        // from being reported as a success. Check and ReadMediumSectors do the same with 8.
        return result != kSuccess ? result : 6;
    }
    // Stored before the remaining tests, so that Unmount can close and delete the copy on each
    // failure path below.
    device = copy;
    if (copy->descriptor == nullptr) {
        ReportText(LEVEL_ERROR, "This drive is not supported");
        (void)Unmount(ctx);
        return kDriveError;
    }
    const ResultCode result = Check(ctx);
    if (result != kSuccess) {
        (void)Unmount(ctx);
        return result;
    }
    mountType = currentType;
    // Set only after the check has passed; a failed mount leaves kind at MEDIA_KIND_NONE.
    kind = copy->deviceKind == DEV_KIND_DRIVE ? MEDIA_KIND_DRIVE : MEDIA_KIND_IMAGE_DEVICE;
    return kSuccess;
}

ResultCode FsVolumeDevice::Check(void* ctx) {
    if (device == nullptr)
        return kNotMounted;
    // Cleared before the device is opened, so a failed check leaves no records or cached end
    // address from an earlier disc.
    endAddress = 0xFFFFFFFFu;
    alignment = 1;
    config = nullptr;
    toc = nullptr;
    currentType = MEDIUM_NONE;
    device->stale = 1;

    DevStatus status = 0;
    if (!device->Open(ctx, &status)) {
        const ResultCode result = FsMapError(status);
        return result != kSuccess ? result : 8;
    }
    DriveConfig* checkedConfig = device->config;
    if (!device->Open(ctx, &status)) {
        const ResultCode result = FsMapError(status);
        return result != kSuccess ? result : 8;
    }
    DevTrackTable* checkedToc = device->trackTable;
    if (checkedConfig == nullptr || checkedToc == nullptr) {
        // An open that succeeded without its records must not pass as checked.
        ReportInternalError("Inconsistency detected in FsVolumeDevice::Check()");
        return kInternalError;
    }
    // Reached only with both records present, so config and toc are either both set or both null.
    config = checkedConfig;
    toc = checkedToc;
    currentType = config->mediumType;
    capacity = config->endAddress;
    alignment = MediumAlignmentUnit(currentType);
    return kSuccess;
}

// Can be called repeatedly: without a device it only resets the fields and still succeeds.
ResultCode FsVolumeDevice::Unmount(void* ctx) {
    if (device != nullptr) {
        device->Close(ctx, nullptr);
        delete device;
        device = nullptr;
    }
    ResetFields();
    kind = MEDIA_KIND_NONE;
    return kSuccess;
}

// The result is kept until the next Check or Unmount, so SetFormatDisc must come before the first
// call to influence it. Without a device the answer is 0 and isn't cached.
uint32_t FsVolumeDevice::GetEndAddress(void* ctx) {
    if (endAddress != 0xFFFFFFFFu)
        return endAddress;
    if (device == nullptr)
        return 0;
    uint32_t end = 0;
    switch (currentType) {
    case 12:
        end = GetFormatDisc() != 0 ? 0xFEF0 : 0;
        break;
    case 13: {
        end = LastTrackEnd(config, toc);
        // With the format flag set, the end of the last track stands; the disc's own format record
        // is consulted only without it.
        if (GetFormatDisc() == 0) {
            uint8_t format[17] = {};
            if (device->GetDmdi(ctx, DMDI_PHYSICAL_FORMAT, format, sizeof format, 0, 0, nullptr) &&
                (format[2] & 0x60) == 0 && BigEndian24(format + 9) != 0) {
                // Bytes 5 to 7 hold the first sector and 9 to 11 the last, inclusive. Adding 16
                // and cutting to a multiple of 16 rounds the count up: 0x30000 to 0x33FFF gives
                // 0x400F, then 0x4000. The signed 64-bit type lets a last sector before the first
                // come out as 0 instead of a huge number.
                const int64_t span = int64_t{BigEndian24(format + 9)} - BigEndian24(format + 5) + 16;
                uint64_t dataEnd = span > 0 ? static_cast<uint64_t>(span) / 16 * 16 : 0;
                const uint32_t writable = GetWritableCapacity(ctx);
                if (dataEnd > writable)
                    dataEnd = writable;
                end = static_cast<uint32_t>(dataEnd);
            }
        }
        // Whatever led to 0, the layout gets a minimum end of 221184 sectors.
        if (end == 0)
            end = 0x36000;
        break;
    }
    case 15: {
        end = LastTrackEnd(config, toc);
        if (device->IncOpenTrack(ctx, 1, nullptr)) {
            const DevIncParams* params = device->IncGetParam(ctx, nullptr);
            if (params != nullptr) {
                // The smaller value wins, so the end can't pass the track: start 0, length 0x20000
                // and word48 0x12000 give 0x12000.
                const uint32_t used = params->word48 < params->trackLength ? params->word48 : params->trackLength;
                const uint64_t trackEnd = uint64_t{params->trackStart} + used;
                end = trackEnd > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(trackEnd);
            }
            // Closes the track opened above, whether or not its parameters could be read.
            device->IncCloseTrack(ctx, nullptr);
        }
        // A lower bound, not only a default: an end of 0x500 is raised to 0xFEF0 (65264) too.
        if (end < 0xFEF0)
            end = 0xFEF0;
        break;
    }
    case 20: case 21: case 43: case 54:
    case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
        end = GetWritableCapacity(ctx);
        break;
    default:
        end = 0;
        break;
    }
    endAddress = end;
    return end;
}

uint32_t FsVolumeDevice::GetWritableCapacity(void* ctx) {
    // Without a device this gives 0xFFFFFFFF, whereas GetEndAddress gives 0.
    return device != nullptr ? device->GetNextWritableAddress(ctx) : 0xFFFFFFFFu;
}

DevSpeedList* FsVolumeDevice::GetSpeedList(void* ctx, DevStatus* status) {
    // The device is opened before its list is taken; null means that no device is mounted or the
    // open failed, with the reason in status.
    if (!HasDevice(status) || !device->Open(ctx, status))
        return nullptr;
    return device->speedList;
}

int32_t FsVolumeDevice::GetRmdDiscStatus(void* ctx, DevStatus* status) {
    if (!HasDevice(status))
        return -1;
    return static_cast<int32_t>(device->GetRmdDiscStatus(ctx, status));
}

void FsVolumeDevice::SetFormatDisc(uint32_t flag) {
    // Without a device the flag is dropped silently and isn't remembered for a later Mount.
    if (device != nullptr)
        device->SetFormatDisc(flag);
}

bool FsVolumeDevice::LockForRecording(void* ctx, DevStatus* status) {
    return HasDevice(status) && device->LockForRecording(ctx, status);
}

bool FsVolumeDevice::UnlockFromRecording(void* ctx, DevStatus* status) {
    return HasDevice(status) && device->UnlockFromRecording(ctx, status);
}

bool FsVolumeDevice::IncOpenTrack(void* ctx, uint8_t track, DevStatus* status) {
    return HasDevice(status) && device->IncOpenTrack(ctx, track, status);
}

DevIncParams* FsVolumeDevice::IncGetParam(void* ctx, DevStatus* status) {
    return HasDevice(status) ? device->IncGetParam(ctx, status) : nullptr;
}

bool FsVolumeDevice::IncFormatTrack(void* ctx, uint32_t writeParams, DevStatus* status) {
    return HasDevice(status) && device->IncFormatTrack(ctx, writeParams, status);
}

bool FsVolumeDevice::IncSetCallback(void* ctx, const DevIncCallback* record, DevStatus* status) {
    return HasDevice(status) && device->IncSetCallback(ctx, record, status);
}

bool FsVolumeDevice::IncFormat(void* ctx, const DevIncFormatRequest* request, DevStatus* status) {
    return HasDevice(status) && device->IncFormat(ctx, request, status);
}

uint32_t FsVolumeDevice::IncWrite(void* ctx, uint32_t* address, const void* buffer, uint32_t length,
                                  DevStatus* status) {
    return HasDevice(status) ? device->IncWrite(ctx, address, buffer, length, status) : 0xFFFFFFFFu;
}

bool FsVolumeDevice::IncFlush(void* ctx, uint32_t mode, DevStatus* status) {
    return HasDevice(status) && device->IncFlush(ctx, mode, status);
}

bool FsVolumeDevice::IncCloseTrack(void* ctx, DevStatus* status) {
    return HasDevice(status) && device->IncCloseTrack(ctx, status);
}

bool FsVolumeDevice::Erase(void* ctx, uint32_t mode, uint32_t flag, DevStatus* status) {
    return HasDevice(status) && device->Erase(ctx, mode, flag, status);
}

bool FsVolumeDevice::FinaliseSession(void* ctx, uint8_t sessionFormat, uint8_t closeMode, const uint8_t* record,
                                     DevStatus* status) {
    if (!HasDevice(status))
        return false;
    // The catalogue field holds at most 15 characters and a zero.
    char text[16] = {};
    // Stays null when no record is given, so the device can tell a missing number from an empty
    // one.
    const char* given = nullptr;
    if (record != nullptr) {
        // Reads 15 bytes even past an early zero, so the record must be at least that long.
        // text[15] is never written and ends the string.
        for (int i = 0; i < 15; ++i)
            text[i] = static_cast<char>(record[i]);
        given = text;
    }
    return device->FinaliseSession(ctx, sessionFormat, closeMode, given, status);
}

bool FsVolumeDevice::WrSetSession(void* ctx, SessionBlock* block, DevStatus* status) {
    return HasDevice(status) && device->WrSetSession(ctx, block, status);
}

bool FsVolumeDevice::WrGetSession(void* ctx, SessionBlock* block, DevStatus* status) {
    return HasDevice(status) && device->WrGetSession(ctx, block, status);
}

uint32_t FsVolumeDevice::WrData(void* ctx, const void* buffer, uint32_t length, DevStatus* status) {
    return HasDevice(status) ? device->WrData(ctx, buffer, length, status) : 0xFFFFFFFFu;
}

bool FsVolumeDevice::WrEnd(void* ctx, DevStatus* status) {
    return HasDevice(status) && device->WrEnd(ctx, status);
}

bool FsVolumeDevice::WrCloseTrack(void* ctx, DevStatus* status) {
    return HasDevice(status) && device->WrCloseTrack(ctx, status);
}

bool FsVolumeDevice::GetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t address,
                             uint32_t second, DevStatus* status) {
    return HasDevice(status) && device->GetDmdi(ctx, request, buffer, length, address, second, status);
}

bool FsVolumeDevice::SetDmdi(void* ctx, uint32_t request, void* buffer, uint32_t length, uint32_t parameter,
                             uint32_t second, DevStatus* status) {
    return HasDevice(status) && device->SetDmdi(ctx, request, buffer, length, parameter, second, status);
}

ResultCode FsVolumeDevice::CpyOpen(void* ctx, uint32_t /*flag*/) {
    if (device == nullptr)
        return MapCopyError(19);
    return MapCopyError(device->CopyOpen(ctx, nullptr));
}

ResultCode FsVolumeDevice::CpyVerifyTracks(void* ctx, void* parameters, void* callbackData) {
    if (device == nullptr)
        return MapCopyError(19);
    return MapCopyError(device->VerifyTracks(ctx, parameters, callbackData));
}

ResultCode FsVolumeDevice::CpyClose(void* ctx) {
    // Closing with nothing mounted counts as success, unlike opening or verifying.
    if (device == nullptr)
        return kSuccess;
    return MapCopyError(device->CopyClose(ctx));
}

ResultCode ReadMediumSectors(void* ctx, FsVolumeMedia* medium, DevReadRequest* request, uint32_t flag) {
    if (medium == nullptr)
        return kNotMounted;
    // Reads through the device field directly, not through a virtual operation, so a medium
    // without a device object gets an error here.
    if (medium->device == nullptr)
        return FsMapError(DEV_NO_DEVICE);
    uint32_t count = 0;
    DevStatus status = 0;
    if (!medium->device->Read(ctx, request, &count, &status, flag != 0)) {
        const ResultCode result = FsMapError(status);
        return result != kSuccess ? result : 8;
    }
    return kSuccess;
}
