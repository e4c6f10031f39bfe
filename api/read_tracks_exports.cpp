// Reading a disc's tracks into files through the copy library, and describing
// the disc at the same time in a packed copy descriptor that the track-copy
// exports take back.
#include <cstring>

#include "api/copy_desc.h"
#include "api/dev_frame.h"
#include "api/disc_info.h"
#include "base/api_names.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/charlib.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// Has the device read tracks of a disc into a file and, when the caller passes a descriptor
// record, packs a description of the disc into that record. Both exports end in ReadTracksBody,
// the wide one after turning its path into UTF-8, so the body handles one kind of text. The
// description is gathered before the read and exported after it, so a failed read hands back no
// packed descriptor. The handle's record supplies the read options and a nesting count that must
// not be zero.
constexpr uint32_t kNameLimit = 1024;

void PutWord(uint8_t* descriptor, uint32_t offset, uint32_t value) {
    memcpy(descriptor + offset, &value, sizeof value);
}

uint32_t GetWord(const uint8_t* descriptor, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, descriptor + offset, sizeof value);
    return value;
}

// Folder (up to and with the last separator) and base name (without an
// extension of at most three characters) of an 8-bit file name; 409 when the
// name is empty or they do not fit the record.
[[nodiscard]] ResultCode SplitPathName(const char* path, char* folder, char* base) {
    const size_t length = strlen(path);
    size_t name = 0;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '/' || path[i] == '\\')
            name = i + 1;
    }
    size_t end = length;
    // Looks for the last dot in the name itself, so a dot in a folder is not taken for an
    // extension. In /rip/disc.iso the name starts at 5, the dot is at 9 and three characters
    // follow, so end becomes 9 and the base is "disc"; disc.flac has four and stays whole.
    for (size_t i = length; i > name; --i) {
        if (path[i - 1] == '.') {
            if (length - i <= 3)
                end = i - 1;
            break;
        }
    }
    // The first sum is just end, so folder and base may take 1016 bytes together, and the base
    // alone 249. That also keeps both copies and their terminators inside the caller's buffers of
    // 1025 and 257 bytes. A name such as .iso has nothing before its dot and is refused.
    if (end == name || name + (end - name) + 8 > kNameLimit || (end - name) + 7 > 256)
        return kBadFileName;
    memcpy(folder, path, name);
    folder[name] = 0;
    memcpy(base, path + name, end - name);
    base[end - name] = 0;
    return kSuccess;
}

// Shared body of both exports. The flag wide must agree with Desc, because it picks the record
// type for the texts and the device call. With a null desc nothing is gathered and the name is not
// split.
template <typename Desc>
[[nodiscard]] ResultCode ReadTracksBody(void* task, MxDevHandle* record, const char* name, const mxCopyParam* param,
                                        Desc* desc, uint32_t word1, uint32_t word2, bool wide, const char* descField) {
    ResultCode rc = DevCheckRecord(param, false, sizeof *param, "mxCopyParam::StructLength");
    if (rc != kSuccess)
        return rc;
    if (desc != nullptr) {
        rc = DevCheckRecord(desc, true, sizeof *desc, descField);
        if (rc != kSuccess)
            return rc;
        // Cleared before the nesting and disc checks, so a call refused there leaves no values of
        // an earlier call behind.
        DevClearRecord(desc, sizeof *desc);
    }
    if (record->readNesting == 0)
        return kNotAllowed;
    DevBase* device = record->device();
    rc = MapCopyError(device->CopyOpen(task, nullptr));
    DevCopyDiscInfo disc = {};
    if (rc == kSuccess)
        rc = MapCopyError(device->CopyGetDiscInfo(task, &disc));
    if (rc != kSuccess)
        return rc;
    if (disc.medium == 16 || disc.medium == 19 || disc.medium == 254 || disc.medium == 255)
        return kWrongMedium;

    uint8_t* descriptor = nullptr;
    if (desc != nullptr) {
        // Once this has succeeded, failures are carried in rc instead of returned, so that control
        // reaches the ObjectFree at the end.
        descriptor = static_cast<uint8_t*>(ObjectAlloc(kCopyDescriptorSize));
        if (descriptor == nullptr)
            return QN_OUT_OF_MEMORY();
        rc = GatherDiscDescription(task, device, descriptor);
        char folder[kNameLimit + 1];
        char base[257];
        if (rc == kSuccess)
            rc = SplitPathName(name, folder, base);
        if (rc == kSuccess) {
            if (wide) {
                // The record's texts are UTF-16: the name's UTF-8 back again.
                auto* wideDesc = reinterpret_cast<mxCopyDescW*>(desc);
                // The zeroed text is copied out in full, which pads the field with zeros. A folder
                // of at most 1015 bytes gives at most 1015 units, so a terminator remains.
                char16_t text[kNameLimit + 1] = {};
                if (ConvertUtf8ToUtf16(folder, -1, text, kNameLimit) < 0)
                    rc = kBadFileName;
                for (size_t i = 0; i < kNameLimit; ++i)
                    wideDesc->Folder[i] = static_cast<MXWCHAR>(text[i]);
                // Without this, the tail of a folder longer than the base would end up in
                // BaseName.
                memset(text, 0, sizeof text);
                if (ConvertUtf8ToUtf16(base, -1, text, 256) < 0)
                    rc = kBadFileName;
                for (size_t i = 0; i < 256; ++i)
                    wideDesc->BaseName[i] = static_cast<MXWCHAR>(text[i]);
            } else {
                auto* narrowDesc = reinterpret_cast<mxCopyDesc*>(desc);
                memcpy(narrowDesc->Folder, folder, strlen(folder) + 1);
                memcpy(narrowDesc->BaseName, base, strlen(base) + 1);
            }
        }
    }

    CopyReadParams read;
    memset(&read, 0, sizeof read);
    read.fileName = name;
    bool nothing = false;
    if (rc == kSuccess) {
        device->InitCopyParams(read.block);
        auto put = [&read](uint32_t offset, uint32_t value) { memcpy(read.block + offset, &value, 4); };
        put(412, record->readOptions.firstFlag);
        put(440, record->readOptions.secondFlag);
        // The block must be initialised before this point, because the upper half of the word at
        // 444 is kept. With 0x00050000 in place, options 1 and 2 give 0x00050201.
        uint32_t word444 = 0;
        memcpy(&word444, read.block + 444, 4);
        put(444, (word444 & 0xFFFF0000u) | record->readOptions.options[0] |
                     (uint32_t{record->readOptions.options[1]} << 8));
        put(404, param->CopyOption);
        put(428, word1);
        put(432, word2);
        // The track table counts when there is neither a descriptor record nor a UseDescriptor
        // flag; otherwise Tracks is not looked at.
        if (desc == nullptr && param->UseDescriptor == 0) {
            put(0, 0);   // the table alone selects
            bool any = false;
            for (uint32_t i = 0; i < 99; ++i) {
                // The table starts one word in: Tracks[0] goes to offset 4 and Tracks[98] to 396,
                // below the option word at 404.
                put(4 * (i + 1), param->Tracks[i]);
                any = any || param->Tracks[i] != 0;
            }
            nothing = !any;
        } else {
            put(0, 1);
        }
    }
    // With an all-zero table the call succeeds without asking the device to read.
    if (rc == kSuccess && !nothing)
        rc = MapCopyError(wide ? device->ReadTracksW(task, &read) : device->ReadTracks(task, &read));
    if (rc == kSuccess && desc != nullptr) {
        // If the export fails, the call fails too, although the tracks have been read by then.
        if (!mx_cpy_export_desc(descriptor, desc->Descriptor, sizeof desc->Descriptor)) {
            rc = kInternalError;
        } else {
            desc->MediumType = GetWord(descriptor, COPYDESC_MEDIUM);
            desc->EndAddress = GetWord(descriptor, COPYDESC_END);
            desc->TrackCount = GetWord(descriptor, COPYDESC_TRACKS);
            desc->LastSession = GetWord(descriptor, COPYDESC_LAST_SESSION);
        }
    }
    ObjectFree(descriptor);
    return rc;
}

}  // namespace

// Fills a descriptor of kCopyDescriptorSize bytes. A failed disc or track query can leave it
// partly filled, so its contents count only on kSuccess; a missing catalogue number or CD-Text is
// no error.
ResultCode GatherDiscDescription(void* task, DevBase* device, uint8_t* descriptor) {
    memset(descriptor, 0, kCopyDescriptorSize);
    mxDiscInfo disc;
    ResultCode rc = FillDiscInfo(task, device, &disc, false);
    if (rc != kSuccess)
        return rc;
    // This also keeps the track count below from wrapping: tracks 3 to 7 give 7 - 3 + 1 = 5.
    if (disc.LastTrack == 0 || disc.FirstTrack == 0 || disc.FirstTrack > disc.LastTrack)
        return kBlankMedium;
    PutWord(descriptor, COPYDESC_MEDIUM, disc.MediumType);
    PutWord(descriptor, COPYDESC_STATE, disc.ClosingState);
    PutWord(descriptor, COPYDESC_TRACKS, disc.LastTrack - disc.FirstTrack + 1);
    PutWord(descriptor, COPYDESC_LAST_SESSION, disc.LastSession);
    PutWord(descriptor, COPYDESC_APPENDABLE, disc.Appendable);
    PutWord(descriptor, COPYDESC_END, disc.EndAddress);
    if (disc.MediumType >= 1 && disc.MediumType <= 3) {
        uint8_t catalogue[14] = {};
        if (device->GetDmdi(task, DMDI_CATALOGUE, catalogue, sizeof catalogue, 0, 0, nullptr))
            memcpy(descriptor + COPYDESC_CATALOGUE, catalogue, 13);
    }
    for (uint32_t n = disc.FirstTrack; n <= disc.LastTrack && n < 100; ++n) {
        mxTrackInfo track;
        rc = FillTrackInfo(task, device, n, &track);
        if (rc != kSuccess)
            return rc;
        // Entries are indexed by track number, not by position: on a disc starting at track 3,
        // entry 3 is the first one written and entries 0 to 2 stay zero.
        const uint32_t at = COPYDESC_ENTRIES + n * kCopyDescEntrySize;
        PutWord(descriptor, at, track.Kind);
        PutWord(descriptor, at + 4, track.State);
        PutWord(descriptor, at + 8, track.Session);
        PutWord(descriptor, at + 12, n);
        PutWord(descriptor, at + 16, track.StartAddress);
        PutWord(descriptor, at + 20, track.Length);
    }
    // CD-Text is an addition: a disc without it is described all the same.
    (void)device->CopyGetCdText(task, descriptor + COPYDESC_PACK_COUNT);
    // A count above the limit becomes 0, so the descriptor then says it has no packs.
    if (GetWord(descriptor, COPYDESC_PACK_COUNT) > kCopyDescMaxPacks)
        PutWord(descriptor, COPYDESC_PACK_COUNT, 0);
    return kSuccess;
}


extern "C" {

MXEXPORT MXBOOL MXAPI MxDevReadTracks(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, const char* ImagePath,
                                      const mxCopyParam* pCopyParam, mxCopyDesc* pCopyDesc, uint32_t Param1,
                                      uint32_t Param2) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevReadTracks), [&](void* task, MxDevHandle* record) {
        if (ResIsBadStringPtrOrLen(ImagePath, kNameLimit) != 0)
            return ResultCode{kBadPointer};
        return ReadTracksBody(task, record, ImagePath, pCopyParam, pCopyDesc, Param1, Param2, false,
                              "mxCopyDesc::StructLength");
    });
}

MXEXPORT MXBOOL MXAPI MxDevReadTracksW(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, const MXWCHAR* ImagePath,
                                       const mxCopyParam* pCopyParam, mxCopyDescW* pCopyDesc, uint32_t Param1,
                                       uint32_t Param2) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiNameW(API_MxDevReadTracks), [&](void* task, MxDevHandle* record) {
        const auto* path = reinterpret_cast<const char16_t*>(ImagePath);
        if (ResIsBadStringPtrOrLenW(path, kNameLimit) != 0)
            return ResultCode{kBadPointer};
        // A UTF-16 unit needs at most 3 bytes in UTF-8, so 1024 units take 3072 and leave 4 to
        // spare. A path accepted here can still fail in SplitPathName: 400 characters of 3 bytes
        // are 1200, over its 1016.
        char name[3 * kNameLimit + 4];
        if (ConvertUtf16ToUtf8(path, -1, name, sizeof name, 1) <= 0)
            return ResultCode{kBadFileName};
        return ReadTracksBody(task, record, name, pCopyParam, pCopyDesc, Param1, Param2, true,
                              "mxCopyDescW::StructLength");
    });
}

}  // extern "C"
