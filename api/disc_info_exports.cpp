// The exports that describe the disc in a drive or image device: the disc as a
// whole, one track, the disc-structure records the drive reports, and the
// file-system volume recorded on it.
#include <cstring>

#include "api/dev_frame.h"
#include "api/disc_info.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "fs/iso/iso_import.h"
#include "fs/udf/udf_import.h"
#include "fs/udf/udf_primitives.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// Answers queries about the medium in a device by refreshing the drive's configuration and
// translating it into fixed-size records. The exports run inside the frame of OnDevHandle and
// check the caller's record and its StructLength before use. Disc, track and volume queries fill a
// local record and copy it out on success; special information goes straight into the caller's
// cleared buffer, steered by a table that maps a type to a drive request and a result size. Volume
// queries first locate the last session, then read its UDF or ISO descriptor, and the ANSI export
// narrows the wide result.
constexpr uint32_t kDiscInfoSizes[] = {48, 52, 60};
// Length of the older track record, four bytes short of the current 40 because one field is absent
// from its middle.
constexpr uint32_t kTrackInfoOld = 36;
// Media whose capability bits fall in this mask (DVD and random-access media)
// report copy protection through request 257.
constexpr uint32_t kProtectionMedia = 0xEFEF0;
// GetDmdi request whose first answer byte tells FillDiscInfo whether the disc is protected.
constexpr uint32_t DMDI_COPYRIGHT = 257;

// Sorts a track's block mode into the kinds the API reports: 16 to 23 give 1 before the switch is
// reached, 8 gives 3, and a mode without a case, such as 14, gives 0.
uint32_t TrackKind(uint8_t mode) {
    if (mode >= 16 && mode <= 23)
        return 1;
    switch (mode) {
    case 1: case 4: case 7: case 11:
        return 2;
    case 2: case 3: case 5: case 6: case 8: case 9: case 10: case 12: case 13:
        return 3;
    case 34:
        return 4;
    default:
        return 0;
    }
}

// Two markers stand for a disc without tracks: a last track of 0 or a first track of 255. Code
// that indexes the track table tests this first.
bool HasTrack(const DriveConfig& config) {
    return config.lastTrack != 0 && config.firstTrack != 255;
}

// Copies `length` bytes of text, its trailing blanks and zeros cut off.
void TrimmedText(uint8_t* target, const uint8_t* source, uint32_t length) {
    // No terminator is written and the cut bytes are left alone, so the target must be zeroed
    // beforehand. "AB" followed by four blanks copies 2 bytes; a field of blanks alone copies
    // none.
    while (length > 0 && (source[length - 1] == ' ' || source[length - 1] == 0))
        --length;
    memcpy(target, source, length);
}

// Joins two bytes with the high one first: 0x01 0x2C gives 300.
uint32_t Be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}

uint32_t Le32(const uint8_t* p) {
    // Copied rather than read through a cast pointer, because a field inside an answer need not be
    // aligned for a 32-bit load.
    uint32_t value = 0;
    memcpy(&value, p, sizeof value);
    return value;
}

// ---- special information ----------------------------------------------------------------------

struct SpecialType {
    uint32_t type;
    // Size of the caller's result record including its leading 4-byte length; FillSpecial writes
    // between offset 4 and this size.
    uint32_t resultSize;
    uint32_t request;
    // Bytes asked of the drive. They must fit the 2048-byte answer buffer of MxDevGetSpecialInfo
    // and cover the offsets FillSpecial reads for the type.
    uint32_t answerSize;
};

// Types 300 and 500 send the same request and share one result layout. A new row also needs a case
// in FillSpecial, or its record comes back cleared but without data.
constexpr SpecialType kSpecialTypes[] = {
    {1, 36, 102, 28},  {2, 20, DMDI_CATALOGUE, 14}, {3, 20, DMDI_ISRC, 13}, {50, 20, DMDI_LAYER_BOUNDARY, 16},
    {100, 24, 270, 64}, {200, 20, 273, 256},         {300, 72, 256, 2048},  {500, 72, 256, 2048},
    {600, 20, 768, 112},
};

// The result record of a type from the drive's answer (the record is cleared
// after its length).
void FillSpecial(uint32_t type, const uint8_t* answer, uint8_t* out) {
    switch (type) {
    case 1: {
        const uint32_t length = Be16(answer);
        // The length in the answer does not count its own two bytes, so they are added: 26 becomes
        // 28, the whole answer. A length of 0 stays 0 and does not turn into 2.
        const uint32_t value = length == 0 ? 0 : length + 2;
        memcpy(out + 4, &value, 4);
        memcpy(out + 8, answer, 28);
        break;
    }
    case 2:
        memcpy(out + 4, answer, 14);
        break;
    case 3:
        memcpy(out + 4, answer, 13);
        break;
    case 50: {
        const uint32_t layers = Le32(answer);
        memcpy(out + 4, &layers, 4);
        // With a single layer the word at offset 8 keeps its cleared 0; with more, it is 1 when
        // the answer's second word is zero and 2 otherwise.
        if (layers > 1) {
            const uint32_t kind = Le32(answer + 4) == 0 ? 1 : 2;
            memcpy(out + 8, &kind, 4);
        }
        memcpy(out + 12, answer + 8, 8);
        break;
    }
    case 100:
        // Three 6-byte texts land at offsets 4, 10 and 16. A text that fills its 6 bytes has no
        // zero behind it before the next one begins.
        for (uint32_t i = 0; i < 3; ++i)
            TrimmedText(out + 4 + 6 * i, answer + 6 * i, 6);
        break;
    case 200:
        // The pieces are not contiguous in the result: offset 12 and offsets 16 to 19 are skipped
        // and keep the zeros from clearing.
        memcpy(out + 4, answer + 7, 4);
        memcpy(out + 8, answer + 11, 4);
        memcpy(out + 13, answer + 15, 2);
        out[15] = answer[17];
        break;
    case 300:
    case 500:
        // The texts take offsets 4 to 51 and 52 to 67 of the 72 bytes, so the second is followed
        // by zeros, while a full 48-byte first one runs directly into it.
        TrimmedText(out + 4, answer + 549, 48);
        TrimmedText(out + 52, answer + 645, 16);
        break;
    case 600: {
        TrimmedText(out + 4, answer, 6);
        TrimmedText(out + 11, answer + 6, 3);
        // A 12-bit number spans byte 9 and the upper half of byte 10; the lower half is a separate
        // value. Bytes 0x12 0x34 give 0x123 here and 4 at offset 18.
        const uint16_t value = static_cast<uint16_t>((answer[9] << 4) | (answer[10] >> 4));
        memcpy(out + 16, &value, 2);
        out[18] = answer[10] & 0xF;
        out[19] = answer[11];
        break;
    }
    default:
        break;
    }
}

// ---- volume information ----------------------------------------------------------------------

// The first sector of the last session: where its volume begins.
uint32_t LastSessionStart(const DevBase& device) {
    const DriveConfig& config = *device.config;
    uint32_t start = 0;
    if (device.trackTable == nullptr || !HasTrack(config))
        return 0;
    // Walks back from the last track while the session matches and keeps the lowest start seen:
    // with tracks 1 to 3 in sessions 1, 2, 2 it ends on track 2. The test n > 0 keeps the unsigned
    // counter from wrapping if the first track is 0, and the upper bound keeps the index inside
    // the table.
    for (uint32_t n = config.lastTrack; n >= config.firstTrack && n > 0 && n < kTrackTableEntries; --n) {
        const DevTrackEntry& entry = device.trackTable->entries[n];
        if (entry.session != config.lastSession)
            break;
        start = entry.start;
    }
    return start;
}

// A d-string into `size` units.
void DStringInto(const uint8_t* field, uint32_t length, MXWCHAR* target, uint32_t size) {
    // Holds more units than the 128-byte and 32-byte fields passed here can decode to.
    char16_t text[257] = {};
    const uint32_t count = DStringToWide(field, length, text);
    // At most size - 1 units are stored, 32 for a size of 33. The terminator is not written; it
    // comes from the record having been zeroed by the caller.
    for (uint32_t i = 0; i < count && i + 1 < size; ++i)
        target[i] = static_cast<MXWCHAR>(text[i]);
}

// Opens the volume at `start` and takes names and set numbers from its primary volume descriptor.
// `info` must arrive zeroed, since DStringInto adds no terminators.
[[nodiscard]] ResultCode ReadUdfVolume(void* task, DevBase* device, uint32_t start, mxVolumeInfoW* info) {
    UdfVolumeImportMedium importer(task, device, start);
    ResultCode rc = importer.Create(task);
    if (rc != kSuccess)
        return rc;
    const uint8_t* pvd = importer.Pvd();
    if (pvd == nullptr)
        return kBadStructure;
    // UDF stores the sequence number ahead of the maximum, the reverse of the ISO descriptor,
    // where the set size comes first.
    uint16_t sequence = 0;
    uint16_t maximum = 0;
    memcpy(&sequence, pvd + 56, 2);
    memcpy(&maximum, pvd + 58, 2);
    info->VolumeSetSize = maximum;
    info->VolumeSetSequence = sequence;
    DStringInto(pvd + 72, 128, info->VolumeSetId, 129);
    DStringInto(pvd + 24, 32, info->VolumeId, 33);
    return kSuccess;
}

// Reads the ISO descriptor of the volume at `start`, preferring Joliet when asked. `info` must
// arrive zeroed, as the loops below store characters only.
[[nodiscard]] ResultCode ReadIsoVolume(void* task, DevBase* device, uint32_t start, bool joliet, mxVolumeInfoW* info) {
    IsoVolumeImportMedium importer(task, device, start);
    ResultCode rc = importer.Create(task, joliet ? ISO_FS_JOLIET : ISO_FS_PRIMARY);
    // A Joliet descriptor that can't be opened is no failure yet: the importer is reset and the
    // primary descriptor tried, and only that second result reaches the caller.
    if (rc != kSuccess && joliet) {
        importer.Reset();
        rc = importer.Create(task, ISO_FS_PRIMARY);
    }
    if (rc != kSuccess)
        return rc;
    const uint8_t* descriptor = importer.Descriptor();
    uint16_t setSize = 0;
    uint16_t sequence = 0;
    // ISO 9660 records these numbers in both byte orders, little-endian first; the two bytes taken
    // are the little-endian half.
    memcpy(&setSize, descriptor + 120, 2);
    memcpy(&sequence, descriptor + 124, 2);
    info->VolumeSetSize = setSize;
    info->VolumeSetSequence = sequence;
    char16_t text[129] = {};
    uint32_t count = importer.DecodeIdentifier(descriptor + 190, 128, text, 129, true);
    // Stops at 128 so that the 129th unit keeps its zero as terminator.
    for (uint32_t i = 0; i < count && i < 128; ++i)
        info->VolumeSetId[i] = static_cast<MXWCHAR>(text[i]);
    memset(text, 0, sizeof text);
    count = importer.DecodeIdentifier(descriptor + 40, 32, text, 33, true);
    for (uint32_t i = 0; i < count && i < 32; ++i)
        info->VolumeId[i] = static_cast<MXWCHAR>(text[i]);
    return kSuccess;
}

// Picks the reader by the content bits found at the refresh. On a disc with both UDF and ISO,
// FileSystems lists both but the names and set numbers come from UDF. The caller zeroes `info`
// first; on failure it may be partly filled, so both exports pass a local record.
[[nodiscard]] ResultCode FillVolumeInfo(void* task, DevBase* device, mxVolumeInfoW* info) {
    DevStatus status = 0;
    const DriveConfig* config = DevRefresh(device, task, &status);
    if (config == nullptr)
        return DevMapped(status);
    // 0xFFFF is treated as no content information rather than as every bit set, which leads to
    // kWrongMedium below.
    const uint32_t content = config->contentBits == 0xFFFF ? 0 : config->contentBits;
    info->FileSystems = content & (MXFS_ISO9660 | MXFS_JOLIET | MXFS_UDF);
    const uint32_t start = LastSessionStart(*device);
    if ((content & MXFS_UDF) != 0)
        return ReadUdfVolume(task, device, start, info);
    if ((content & (MXFS_ISO9660 | MXFS_JOLIET)) != 0)
        return ReadIsoVolume(task, device, start, (content & MXFS_JOLIET) != 0, info);
    return kWrongMedium;
}

}  // namespace

ResultCode FillDiscInfo(void* task, DevBase* device, mxDiscInfo* info, bool askProtection) {
    // Cleared before the refresh, so a failing call still leaves a defined record with only its
    // length set.
    memset(info, 0, sizeof *info);
    info->StructLength = sizeof *info;
    DevStatus status = 0;
    const DriveConfig* config = DevRefresh(device, task, &status);
    if (config == nullptr)
        return DevMapped(status);
    const DriveMediumType medium = config->mediumType;
    info->MediumType = DriveMediumToApiMedium(medium);
    const bool blank = config->discState == 0;
    // An appendable disc's last session is the empty one to come: the sessions
    // recorded are those up to the last track's.
    uint32_t recorded = config->lastSession;
    // The table bound is tested before the last track serves as index; without tracks or a table,
    // the configuration's last session number stands.
    if (HasTrack(*config) && device->trackTable != nullptr && config->lastTrack < kTrackTableEntries)
        recorded = device->trackTable->entries[config->lastTrack].session;
    // 0 for a blank disc, 1 for one recorded session, 2 for more. If the last track lies in
    // session 1 while the configuration's last session is 2, the result is 1.
    info->DiscState = blank ? 0 : recorded >= 2 ? 2 : 1;
    info->FirstTrack = config->firstTrack;
    info->LastTrack = config->lastTrack;
    info->LastSession = config->lastSession;
    // The conditional applies to the whole `||` expression, so a blank disc counts as appendable
    // whatever the configuration field holds.
    info->Appendable = blank || config->blankOrAppendable != 0 ? 1 : 0;
    info->FreeBlocks = config->freeBlocks;
    info->EndAddress = config->endAddress;
    if (blank) {
        const uint32_t next = device->GetNextWritableAddress(task);
        if (next != kNoAddress) {
            info->EndAddress = next;
            if (info->FreeBlocks > next)
                info->FreeBlocks = next;
        }
    }
    info->SpeedMask = config->word100;
    info->TopSpeed = config->topSpeed / 75;
    info->Simulation = config->simulation;
    // An unknown content, 0xFFFF, leaves Content at 0 instead of reporting all three file systems.
    if (config->contentBits != 0xFFFF)
        info->Content = config->contentBits & (MXFS_ISO9660 | MXFS_JOLIET | MXFS_UDF);
    bool protectedDisc = (config->mediumBits & 8) != 0;
    // The drive is asked only if the medium bits have not settled the matter and the medium is in
    // the mask. A failed request is no error for the call: the disc is then reported as
    // unprotected.
    if (!protectedDisc && askProtection && (MediumTypeToBit(medium) & kProtectionMedia) != 0) {
        uint8_t answer[8] = {};
        if (device->GetDmdi(task, DMDI_COPYRIGHT, answer, sizeof answer, 0, 0, nullptr))
            protectedDisc = answer[0] != 0;
    }
    info->CopyProtected = protectedDisc ? 1 : 0;
    info->ClosingState = config->discState == 3 || config->discState == 6 ? 1 : config->discState == 4 ? 2 : 0;
    return kSuccess;
}

ResultCode FillTrackInfo(void* task, DevBase* device, uint32_t number, mxTrackInfo* info) {
    memset(info, 0, sizeof *info);
    info->StructLength = sizeof *info;
    DevStatus status = 0;
    const DriveConfig* config = DevRefresh(device, task, &status);
    if (config == nullptr || device->trackTable == nullptr)
        return DevMapped(status);
    // Zero, numbers outside the disc's range and numbers beyond the table are refused before the
    // table is indexed.
    if (number == 0 || !HasTrack(*config) || number < config->firstTrack || number > config->lastTrack ||
        number >= kTrackTableEntries)
        return DevBadValue("TrackNo");
    const DevTrackEntry& entry = device->trackTable->entries[number];
    info->Kind = TrackKind(entry.blockMode);
    // States are shifted up by one so that 0 can mean a state outside the known range.
    info->State = entry.state <= TRACK_INVISIBLE ? entry.state + 1u : 0u;
    info->Control = entry.control & 0xFu;
    info->Session = entry.session;
    if (IsCdMedium(config->mediumType)) {
        // CD addresses in minutes, seconds and frames count 75 frames a second and begin 150
        // frames, or two seconds, before block 0. Start 0 gives 0:02:00, and start 4350 gives 4500
        // frames, or 1:00:00. Other media keep zeros here.
        const uint32_t frames = entry.start + 150;
        info->Minutes = frames / (75 * 60);
        info->Seconds = frames / 75 % 60;
        info->Frames = frames % 75;
    }
    info->StartAddress = entry.start;
    info->Length = entry.length;
    return kSuccess;
}

extern "C" {

// A null pInfo is allowed: the device is still refreshed, so the result tells whether the drive's
// configuration could be read.
MXEXPORT MXBOOL MXAPI MxDevGetDiscInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxDiscInfo* pInfo) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevGetDiscInfo), [&](void* task, MxDevHandle* record) {
        uint32_t length = 0;
        if (pInfo != nullptr) {
            // The first 4 bytes are probed alone because the length must be read and accepted
            // before the size of the full probe is known.
            if (ResIsBadWritePtr(pInfo, 4, 0) != 0)
                return ResultCode{kBadPointer};
            memcpy(&length, pInfo, sizeof length);
            bool known = false;
            for (uint32_t size : kDiscInfoSizes)
                known = known || size == length;
            if (!known)
                return DevBadValue("mxDiscInfo::StructLength");
            if (ResIsBadWritePtr(pInfo, length, 0) != 0)
                return ResultCode{kBadPointer};
        }
        mxDiscInfo info;
        // Only the 60-byte form triggers the protection request; callers with the 48-byte or
        // 52-byte form, or without a record, do not cause it.
        const ResultCode rc = FillDiscInfo(task, record->device(), &info, length == sizeof info);
        // The caller's bytes behind its form stay untouched.
        if (rc == kSuccess && pInfo != nullptr)
            memcpy(reinterpret_cast<uint8_t*>(pInfo) + 4, reinterpret_cast<const uint8_t*>(&info) + 4, length - 4);
        return rc;
    });
}

// Accepts the 40-byte and 36-byte forms. With a null pInfo the track number is still validated
// against the disc.
MXEXPORT MXBOOL MXAPI MxDevGetTrackInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, uint32_t TrackNo,
                                        mxTrackInfo* pInfo) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevGetTrackInfo), [&](void* task, MxDevHandle* record) {
        uint32_t length = 0;
        if (pInfo != nullptr) {
            if (ResIsBadWritePtr(pInfo, 4, 0) != 0)
                return ResultCode{kBadPointer};
            memcpy(&length, pInfo, sizeof length);
            if (length != sizeof(mxTrackInfo) && length != kTrackInfoOld)
                return DevBadValue("mxTrackInfo::StructLength");
            if (ResIsBadWritePtr(pInfo, length, 0) != 0)
                return ResultCode{kBadPointer};
        }
        // Filled locally, so a failure leaves the caller's record as it was.
        mxTrackInfo info;
        const ResultCode rc = FillTrackInfo(task, record->device(), TrackNo, &info);
        if (rc != kSuccess || pInfo == nullptr)
            return rc;
        auto* out = reinterpret_cast<uint8_t*>(pInfo);
        const auto* in = reinterpret_cast<const uint8_t*>(&info);
        if (length == sizeof info) {
            memcpy(out + 4, in + 4, sizeof info - 4);
        } else {
            // The older form has no track state.
            memcpy(out + 4, in + 4, 4);
            // Skips the state at offset 8 of the full record: its bytes 12 to 39 move to offsets 8
            // to 35, filling the 36-byte form exactly.
            memcpy(out + 8, in + 12, kTrackInfoOld - 8);
        }
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetSpecialInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxSpecialInfo* pInfo) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevGetSpecialInfo), [&](void* task, MxDevHandle* record) {
        ResultCode rc = DevCheckRecord(pInfo, false, sizeof *pInfo, "mxSpecialInfo::StructLength");
        if (rc != kSuccess)
            return rc;
        // Works on a copy, so clearing the result record can't alter the type or parameters even
        // if the two records overlap.
        const mxSpecialInfo request = *pInfo;
        const SpecialType* type = nullptr;
        for (const SpecialType& row : kSpecialTypes) {
            if (row.type == request.Type)
                type = &row;
        }
        if (type == nullptr)
            return DevBadValue("mxSpecialInfo::Type");
        // The result record is probed for its whole length before anything is written.
        rc = DevCheckRecord(request.pInfo, true, type->resultSize, "mxSpecialInfo::pInfo->StructLength");
        if (rc != kSuccess)
            return rc;
        auto* out = static_cast<uint8_t*>(request.pInfo);
        // Clearing comes before the parameter checks, so a refused parameter or a failed request
        // leaves a cleared result, not old data.
        DevClearRecord(out, type->resultSize);
        // Only type 3 takes a parameter, the track number; the other types require 0.
        if (request.Type != 3 && request.Param0 != 0)
            return DevBadValue("mxSpecialInfo::Param0");
        if (request.Param1 != 0)
            return DevBadValue("mxSpecialInfo::Param1");
        DevBase* device = record->device();
        uint32_t address = 0;
        // Types 2 and 3 need a disc with tracks, so the configuration is refreshed for them before
        // the drive is asked. The remaining types go to the drive without this step.
        if (request.Type == 2 || request.Type == 3) {
            DevStatus status = 0;
            const DriveConfig* config = DevRefresh(device, task, &status);
            if (config == nullptr)
                return DevMapped(status);
            if (!HasTrack(*config))
                return ResultCode{kNoTrack};
            if (request.Type == 3) {
                if (request.Param0 < config->firstTrack || request.Param0 > config->lastTrack)
                    return DevBadValue("mxSpecialInfo::Param0");
                // The track number travels in the address argument of GetDmdi; the other types
                // send 0.
                address = request.Param0;
            }
        }
        uint8_t answer[2048] = {};
        DevStatus status = 0;
        if (!device->GetDmdi(task, type->request, answer, type->answerSize, address, 0, &status))
            return DevMapped(status);
        FillSpecial(request.Type, answer, out);
        return ResultCode{kSuccess};
    });
}

// Unlike the disc and track exports, this one returns success for a null record without touching
// the device.
MXEXPORT MXBOOL MXAPI MxDevGetVolumeInfoW(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxVolumeInfoW* pInfo) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiNameW(API_MxDevGetVolumeInfo), [&](void* task, MxDevHandle* record) {
        if (pInfo == nullptr)
            return ResultCode{kSuccess};
        ResultCode rc = DevCheckRecord(pInfo, true, sizeof *pInfo, "mxVolumeInfoW::StructLength");
        if (rc != kSuccess)
            return rc;
        mxVolumeInfoW info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        rc = FillVolumeInfo(task, record->device(), &info);
        // The local record carries its own StructLength because the assignment overwrites the
        // caller's length too.
        if (rc == kSuccess)
            *pInfo = info;
        return rc;
    });
}

// Runs the wide query and converts its result. The caller's record is written only after both
// names have been narrowed.
MXEXPORT MXBOOL MXAPI MxDevGetVolumeInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxVolumeInfo* pInfo) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevGetVolumeInfo), [&](void* task, MxDevHandle* record) {
        if (pInfo == nullptr)
            return ResultCode{kSuccess};
        ResultCode rc = DevCheckRecord(pInfo, true, sizeof *pInfo, "mxVolumeInfo::StructLength");
        if (rc != kSuccess)
            return rc;
        mxVolumeInfoW wide;
        memset(&wide, 0, sizeof wide);
        rc = FillVolumeInfo(task, record->device(), &wide);
        if (rc != kSuccess)
            return rc;
        mxVolumeInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        info.VolumeSetSize = wide.VolumeSetSize;
        info.VolumeSetSequence = wide.VolumeSetSequence;
        info.FileSystems = wide.FileSystems;
        char16_t text[129] = {};
        // Copied unit by unit, as MXWCHAR and char16_t need not be the same type; all 129 units
        // are taken, the terminating zero included.
        for (size_t i = 0; i < 129; ++i)
            text[i] = static_cast<char16_t>(wide.VolumeSetId[i]);
        rc = mx_wctmb(text, info.VolumeSetId, sizeof info.VolumeSetId);
        if (rc == kSuccess) {
            // Cleared so that nothing of the longer set name is left behind the 33 units of the
            // volume name.
            memset(text, 0, sizeof text);
            for (size_t i = 0; i < 33; ++i)
                text[i] = static_cast<char16_t>(wide.VolumeId[i]);
            rc = mx_wctmb(text, info.VolumeId, sizeof info.VolumeId);
        }
        if (rc == kSuccess)
            *pInfo = info;
        return rc;
    });
}

}  // extern "C"
