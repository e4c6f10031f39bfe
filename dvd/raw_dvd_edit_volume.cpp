// The edit form of the raw DVD volumes: the recorded disc's file systems are
// taken over when it is mounted, its manager and title sets remembered as
// recorded sets that stay where they are unless they are replaced or deleted.
#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "dvd/raw_dvd_volume.h"
#include "engine/media.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_container.h"
#include "volume/dr_info.h"
#include "volume/vol_dir_entry.h"

namespace {

ResultCode Refuse(const char* text, ResultCode code = kNotAllowed) {
    ReportErrorText(text, 0);
    return code;
}

// Title 0 and kRawManagerTitle both name the manager; callers turn either into number 0, its index
// in recorded_.
bool IsManagerTitle(uint32_t title) {
    return title == 0 || title == kRawManagerTitle;
}

}  // namespace

ResultCode RawAvDvdEditVolume::Create(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 9 && type != 20)
        return kBadParameter;
    const ResultCode result = CreateDvd(ctx, options, type);
    if (result == kSuccess)
        ResetEditState();
    return result;
}

// recorded_ is indexed by set number: 0 is the manager and n is title set n, while titleSets_
// holds set 1 at index 0. MountDev calls this as well as Create, so marks from an earlier disc do
// not outlive a mount.
void RawAvDvdEditVolume::ResetEditState() {
    memset(recorded_, 0, sizeof recorded_);
    editingSet_ = true;
    editingValue_ = 1;
}

// A file counts here when its data already lie on the disc. One that has been added but not yet
// recorded lacks ZD_RECORDED and gives kRawNoSector, the same as a missing file or a directory.
uint32_t RawAvDvdEditVolume::RecordedSector(const char* name) {
    char path[64];
    snprintf(path, sizeof path, "\\%s\\%s", hd_ ? "HVDVD_TS" : "VIDEO_TS", name);
    char16_t wide[64];
    WidenBytes(path, wide, 64);
    VolDirEntry* found = nullptr;
    if (VolFsFindPath(nullptr, wide, fsMask, &found) != kSuccess || found == nullptr || found->IsDirectory() ||
        found->container == nullptr)
        return kRawNoSector;
    const DataContainer* container = found->container;
    if (!container->HasFlags(ZD_RECORDED))
        return kRawNoSector;
    return container->GetSectorAddress();
}

// Marks a set as recorded when its IFO is found. Object files and the backup may be missing
// without effect on the mark, so their results are dropped. The marks later steer deletion,
// replacement and the sector queries.
ResultCode RawAvDvdEditVolume::TakeOverRecordedSets(void* ctx) {
    char name[24];
    // The recorded files keep the data priorities of their place on the disc.
    auto keep = [&](const char* fileName, uint32_t priority) {
        char path[64];
        snprintf(path, sizeof path, "\\%s\\%s", hd_ ? "HVDVD_TS" : "VIDEO_TS", fileName);
        char16_t wide[64];
        WidenBytes(path, wide, 64);
        VolDirEntry* found = nullptr;
        if (VolFsFindPath(ctx, wide, fsMask, &found) != kSuccess || found == nullptr || found->container == nullptr)
            return false;
        (void)found->container->SetDataPriority(priority);
        return true;
    };
    if (hd_) {
        recorded_[0] = keep("HV000I01.IFO", 2000);
        (void)keep("HV000M01.EVO", 2001);
        (void)keep("HV000I01.BUP", 2003);
    } else {
        recorded_[0] = keep("VIDEO_TS.IFO", 2000);
        (void)keep("VIDEO_TS.VOB", 2002);
        (void)keep("VIDEO_TS.BUP", 2003);
    }
    // Each set has four priorities. For set 1 the IFO gets 2010, the menu objects 2011, the title
    // objects 2012 and the BUP 2013; set 2 starts at 2014. VdrGetInfo uses the same 2008 + 4 * n,
    // so a change here has to be made there too.
    for (uint32_t n = 1; n <= slots_; ++n) {
        if (hd_)
            snprintf(name, sizeof name, "HV%3.3uI01.IFO", n);
        else
            snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.IFO", n, 0u);
        recorded_[n] = keep(name, 2006 + 4 * n);
        if (!recorded_[n])
            continue;
        if (!hd_) {
            for (uint32_t part = 0; part <= 9; ++part) {
                snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.VOB", n, part);
                (void)keep(name, part == 0 ? 2007 + 4 * n : 2008 + 4 * n);
            }
            snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.BUP", n, 0u);
        } else {
            for (uint32_t part = 1; part <= 99; ++part) {
                snprintf(name, sizeof name, "HV%3.3uM%2.2u.EVO", n, part);
                (void)keep(name, 2007 + 4 * n);
                snprintf(name, sizeof name, "HV%3.3uT%2.2u.EVO", n, part);
                (void)keep(name, 2008 + 4 * n);
            }
            snprintf(name, sizeof name, "HV%3.3uI01.BUP", n);
        }
        (void)keep(name, 2009 + 4 * n);
    }
    // New data go behind the recorded manager.
    const uint32_t manager = RecordedSector(hd_ ? "HV000I01.IFO" : "VIDEO_TS.IFO");
    // The bound is a byte offset from the start of the zone: a manager at sector 300 in a zone
    // starting at 100 gives 200 * kRawSectorSize. The comparison with Start() keeps the
    // subtraction from wrapping, and the cast keeps the product from being cut to 32 bits.
    if (manager != kRawNoSector && dataZone != nullptr && manager >= dataZone->Start())
        separators_[0].SetBounds(uint64_t{manager - dataZone->Start()} * kRawSectorSize, ~uint64_t{0});
    return kSuccess;
}

// Checks the medium, throws away the sets and file systems built so far, imports those of the
// disc, then finds the video directory and marks the recorded sets in it. Once MountDevCheck has
// succeeded, every error path unmounts the medium again.
ResultCode RawAvDvdEditVolume::MountDev(void* ctx, DevBase* device, DevMounts* mounts) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = MountDevCheck(ctx, device, mounts);
    if (result != kSuccess)
        return result;
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    // 255 stands for a missing config. It is not among the accepted types, so config can be used
    // without a null test after this check.
    const uint32_t medium = config != nullptr ? config->mediumType : 255;
    if (medium != 13 && medium != 15 && medium != 20 && medium != 43 && medium != 54) {
        (void)UnmountMedium(ctx);
        return kMediumOrImageUnusable;
    }
    if (config->lastTrack == 0 || toc == nullptr) {
        (void)UnmountMedium(ctx);
        return Refuse("Required file structure for a DVD Video volume not present", kWrongMedium);
    }
    hasRecordedFile = VdrImportFile(ctx) == kSuccess;
    // The sets added so far belong to trees that the import replaces.
    for (RawDvdFileSet*& set : titleSets_) {
        // The sets are deleted without RemoveFiles, because DestroyFileSystems below takes away
        // the trees with their entries. videoTs_ and advObj_ point into those trees and are
        // cleared for the same reason.
        delete set;
        set = nullptr;
    }
    delete manager_;
    manager_ = nullptr;
    ResetEditState();
    videoTs_ = nullptr;
    advObj_ = nullptr;
    DestroyFileSystems();
    const FsMask mask = hd_ ? FS_UDF : FS_UDF | FS_ISO9660 | (words_[2] != 0 ? FS_JOLIET : 0u);
    result = CreateFileSystems(ctx, mask);
    // The revision is set before the import: UDF 1.02 for DVD-Video, UDF 2.50 when hd_ is set,
    // unless words_[6] is other than 0.
    if (result == kSuccess && udfVolume != nullptr) {
        if (!hd_)
            result = udfVolume->SetRevision(0x0102);
        else if (words_[6] == 0)
            result = udfVolume->SetRevisionAndOptions(ctx, 0x0250, 0, 16, 0);
    }
    if (result == kSuccess) {
        if (IsOverwritableMedium(config->mediumType)) {
            const uint32_t first = config->firstTrack != 0 && config->firstTrack < kTrackTableEntries ? config->firstTrack : 1;
            dataZone->SetStart(toc->entries[first].start);
            dataZone->SetLength(toc->entries[first].length);
            // The one track covers the disc: objects recorded directly are
            // found in the zone by their addresses.
            dataZone->SetFlags(ZONE_PLACED);
            placedZone_ = true;
            result = ImportFromZone(ctx, dataZone, mask);
        } else {
            result = TakeOverTracks();
            if (result == kSuccess)
                result = ImportSession(ctx, 0, mask);
        }
        if (result != kSuccess && result != kOutOfMemory)
            result = Refuse("Required file structure for a DVD Video volume not present", kWrongMedium);
    }
    if (result == kSuccess) {
        result = ResolveDestination(ctx, hd_ ? u"\\HVDVD_TS" : u"\\VIDEO_TS", &videoTs_);
        if (result != kSuccess) {
            videoTs_ = nullptr;
            result = Refuse("Required video directory not found in volume", kBadStructure);
        }
    }
    // Unlike the video directory this one is optional: without it advObj_ is null and the mount
    // goes on.
    if (result == kSuccess && hd_ && words_[5] != 0 && ResolveDestination(ctx, u"\\ADV_OBJ", &advObj_) != kSuccess)
        advObj_ = nullptr;
    if (result == kSuccess)
        result = TakeOverRecordedSets(ctx);
    if (result == kSuccess)
        result = ChooseZoneMode();
    if (result != kSuccess) {
        // Zones taken over from the disc are removed before the medium is let go. The sets deleted
        // above do not come back after a failed mount.
        RemoveTakenOverZones();
        (void)UnmountMedium(ctx);
    }
    return result;
}

ResultCode RawAvDvdEditVolume::UnmountDev(void* ctx) {
    const ResultCode result = RawAvDvdVolume::UnmountDev(ctx);
    // The flag is cleared only after the base class has let go of the medium; if that fails, the
    // zone is still placed and placedZone_ stays true for a later call.
    if (result == kSuccess && placedZone_ && dataZone != nullptr) {
        dataZone->ClearFlags(ZONE_PLACED);
        placedZone_ = false;
    }
    return result;
}

// Works by name: the names a set can have are tried in turn and the result of DeleteFile is
// ignored, since a set need not have all its parts. Clearing the mark at the end frees the title
// for CheckTitleSlot and stops the sector queries from looking for the files.
void RawAvDvdEditVolume::RemoveRecordedFiles(void* ctx, uint32_t number) {
    char name[24];
    auto drop = [&](const char* fileName) {
        char path[64];
        snprintf(path, sizeof path, "\\%s\\%s", hd_ ? "HVDVD_TS" : "VIDEO_TS", fileName);
        char16_t wide[64];
        WidenBytes(path, wide, 64);
        (void)DeleteFile(ctx, wide, OBJECT_KIND_FILE);
    };
    if (number == 0) {
        if (hd_) {
            drop("HV000I01.IFO");
            for (uint32_t part = 1; part <= 99; ++part) {
                snprintf(name, sizeof name, "HV000M%2.2u.EVO", part);
                drop(name);
            }
            drop("HV000I01.BUP");
        } else {
            drop("VIDEO_TS.IFO");
            drop("VIDEO_TS.VOB");
            drop("VIDEO_TS.BUP");
        }
    } else if (hd_) {
        snprintf(name, sizeof name, "HV%3.3uI01.IFO", number);
        drop(name);
        for (uint32_t part = 1; part <= 99; ++part) {
            snprintf(name, sizeof name, "HV%3.3uM%2.2u.EVO", number, part);
            drop(name);
            snprintf(name, sizeof name, "HV%3.3uT%2.2u.EVO", number, part);
            drop(name);
        }
        snprintf(name, sizeof name, "HV%3.3uI01.BUP", number);
        drop(name);
    } else {
        snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.IFO", number, 0u);
        drop(name);
        for (uint32_t part = 0; part <= 9; ++part) {
            snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.VOB", number, part);
            drop(name);
        }
        snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.BUP", number, 0u);
        drop(name);
    }
    recorded_[number] = false;
}

// A title can have a set added since the mount, a recorded one, or neither; the base class answers
// for the first and the last. Recorded files are removed only when no error came before, so a
// failed call leaves them in place.
ResultCode RawAvDvdEditVolume::TitleDeleteFileSet(void* ctx, uint32_t title) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    const uint32_t number = IsManagerTitle(title) ? 0 : title;
    if (number > slots_)
        return Refuse("Illegal title number");
    RawDvdFileSet* set = number == 0 ? manager_ : titleSets_[number - 1];
    if (set == nullptr && !recorded_[number])
        return RawAvDvdVolume::TitleDeleteFileSet(ctx, title);
    if (set != nullptr)
        result = RawAvDvdVolume::TitleDeleteFileSet(ctx, title);
    if (result == kSuccess && recorded_[number])
        RemoveRecordedFiles(ctx, number);
    return result;
}

// Deletion comes first because it clears the recorded mark, and CheckTitleSlot refuses a title
// while that mark is set. A title with nothing in it is simply added.
ResultCode RawAvDvdEditVolume::TitleReplaceFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    const uint32_t number = IsManagerTitle(title) ? 0 : title;
    if (number > slots_)
        return Refuse("Illegal title number");
    const bool present = recorded_[number] || (number == 0 ? manager_ != nullptr : titleSets_[number - 1] != nullptr);
    if (present) {
        const ResultCode result = TitleDeleteFileSet(ctx, title);
        if (result != kSuccess)
            return result;
    }
    return TitleAddFileSet(ctx, title, count, files);
}

// Adds the recorded sets to the base class's check. That check runs first, and recorded_ is read
// once the title has passed it.
ResultCode RawAvDvdEditVolume::CheckTitleSlot(void* ctx, uint32_t title, bool quiet) {
    const ResultCode result = RawAvDvdVolume::CheckTitleSlot(ctx, title, quiet);
    if (result != kSuccess)
        return result;
    const uint32_t number = IsManagerTitle(title) ? 0 : title;
    if (recorded_[number])
        return Refuse("Addressed title set already exists in volume");
    return kSuccess;
}

// index counts from 0 and recorded_ from 1, so index 2 asks for recorded_[3] and the file
// VTS_03_0.IFO. A sector known to the base class takes precedence over the file found on the disc.
uint32_t RawAvDvdEditVolume::GetIfoStartSector(uint32_t index) {
    const uint32_t own = RawAvDvdVolume::GetIfoStartSector(index);
    if (own != kRawNoSector || index >= slots_ || !recorded_[index + 1])
        return own;
    char name[24];
    if (hd_)
        snprintf(name, sizeof name, "HV%3.3uI01.IFO", index + 1);
    else
        snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.IFO", index + 1, 0u);
    return RecordedSector(name);
}

// Same rule as for the IFO, but the file asked for is title part 1: index 0 gives VTS_01_1.VOB or
// HV001T01.EVO, not the menu objects.
uint32_t RawAvDvdEditVolume::GetVobStartSector(uint32_t index) {
    const uint32_t own = RawAvDvdVolume::GetVobStartSector(index);
    if (own != kRawNoSector || index >= slots_ || !recorded_[index + 1])
        return own;
    char name[24];
    if (hd_)
        snprintf(name, sizeof name, "HV%3.3uT%2.2u.EVO", index + 1, 1u);
    else
        snprintf(name, sizeof name, "VTS_%2.2u_%1.1u.VOB", index + 1, 1u);
    return RecordedSector(name);
}

// The search stops at the base class's answer, as recorded sets below it cannot raise the result.
// With 2 from the base and set 5 recorded the answer is 5; with 6 from the base it is 6.
uint32_t RawAvDvdEditVolume::GetNumberOfTitleSets() {
    uint32_t highest = RawAvDvdVolume::GetNumberOfTitleSets();
    for (uint32_t n = slots_; n > highest; --n) {
        if (recorded_[n])
            return n;
    }
    return highest;
}

// ---- direct access and direct a/v recording ------------------------------------------------

ResultCode RawAvDvdEditVolume::BeginDirectAccess(void* ctx, void* accessInfo) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return BeginDirectAccessBody(ctx, static_cast<DirectAccessInfo*>(accessInfo));
}

ResultCode RawAvDvdEditVolume::DirectAccessRead(void* ctx, uint32_t start, void* buffer, uint32_t count) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return DirectAccessReadBody(ctx, start, buffer, count);
}

ResultCode RawAvDvdEditVolume::DirectAccessWrite(void* ctx, uint32_t start, const void* data, uint32_t count) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return DirectAccessWriteBody(ctx, start, data, count);
}

ResultCode RawAvDvdEditVolume::DirectAccessFlush(void* ctx) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return DirectAccessFlushBody(ctx);
}

ResultCode RawAvDvdEditVolume::EndDirectAccess(void* ctx) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return EndDirectAccessBody(ctx);
}

ResultCode RawAvDvdEditVolume::VdrGetInfo(void* ctx, uint32_t title, const void* request, void* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (title == 0 || title > slots_)
        return Refuse("Illegal title number for direct a/v recording");
    if (IsOverwritableMedium(GetMediumType()) && !Editing())
        return Refuse("Volume is not prepared for editing");
    // The type is the word at byte offset 4, the field replaced in the copy below. That copy reads
    // 24 bytes from request, so a null request, seen as type 0, has to end at this test.
    const uint32_t type = request != nullptr ? RecordWord(request, 4) : 0;
    if (type != kRawVtsTitle && !(hd_ && type == kRawHdVtsTitle))
        return Refuse("File type not supported for direct a/v recording");
    // The place is found as for a data file; the file then belongs to the title set.
    uint8_t asData[24] = {};
    memcpy(asData, request, sizeof asData);
    const uint32_t data = kDrFileTypeData;
    memcpy(asData + 4, &data, 4);
    const ResultCode result = DataVolume::VdrGetInfo(ctx, 0, asData, info);
    if (result == kDoesNotFit)
        return Refuse("Illegal volume structure for direct a/v recording", kBadStructure);
    if (result != kSuccess)
        return result;
    // The base class was asked about a plain data file under title 0. The real title and type are
    // put back, and the priority places the file among the title objects of its set: 2012 for
    // title 1, as in TakeOverRecordedSets.
    auto* place = static_cast<DrInfo*>(info);
    place->title = title;
    place->fileType = type;
    place->dataPriority = 2008 + 4 * title;
    return kSuccess;
}

ResultCode RawAvDvdEditVolume::DirectRecCheck(void* ctx, uint32_t title, const void* request, void* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return VdrCheck(ctx, title, request, static_cast<uint8_t*>(info));
}

ResultCode RawAvDvdEditVolume::DirectRecBegin(void* ctx, uint32_t title, const void* request, void* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    return DirectRecBeginBody(ctx, title, request, static_cast<uint8_t*>(info));
}
