/*
 * Passes copy information on to a disc's ISO and UDF volumes, and puts the VIDEO_TS and AUDIO_TS
 * content into a fixed order. The ordering works on two things at once: the sequence of entries in
 * the UDF directories, and the sequence of objects of equal priority in their zones. Since
 * re-adding an object puts it behind its peers, the order of the calls is itself the layout. The
 * first failure ends the work and is returned, with the moves already made left in place.
 */
#include "dvd/dvd_arrange.h"

#include <cstdio>

#include "base/charset.h"
#include "engine/copy_info.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_volume.h"
#include "volume/vol_dir_entry.h"

// Type 16 selects 2, types 19 and 20 select 3, and any other type selects 1. Both volumes receive
// a pointer to the same local object, which is valid only until this function returns.
void HandDvdCopyInfo(void* ctx, DataVolume* volume, uint32_t type) {
    FsCopyInfo copy;
    copy.Init(type == 16 ? 2 : type == 19 || type == 20 ? 3 : 1);
    if (volume->isoVolume != nullptr)
        volume->isoVolume->SetCopyInfo(ctx, &copy);
    if (volume->udfVolume != nullptr)
        volume->udfVolume->SetCopyInfo(ctx, &copy);
}

namespace {

enum : uint32_t {
    kIsoDirectoryPriority = 102,
    kEntryPriority = 141,
};

// Takes the object out of its zone and adds it again behind the objects of
// the same priority, so that the order of the calls is the order on disc.
ResultCode ReAdd(FsVolumeZoneData* data, uint32_t priority) {
    // An object with another priority, or in no zone yet, goes through SetDataPriority instead,
    // because there is no zone position to renew.
    if (data->Priority() != priority || data->Zone() == nullptr)
        return data->SetDataPriority(priority);
    return data->Zone()->AddData(data);
}

ResultCode IsoDirectoryToFront(VolDirEntry* entry) {
    IsoDirectory* directory = entry != nullptr ? entry->IsoDir() : nullptr;
    return directory != nullptr ? ReAdd(directory->Records(), kIsoDirectoryPriority) : kSuccess;
}

// Puts the UDF entries of a directory into a given order, their File Entries
// together in front of the others.
struct EntryOrder {
    UdfDirectory* directory;
    // Null until a first entry has been placed; afterwards the predecessor for the next move.
    UdfDirEntry* last = nullptr;

    ResultCode Front() {
        ResultCode result = ReAdd(&directory->ownIcb, kEntryPriority);
        if (result == kSuccess)
            result = ReAdd(&directory->part, kEntryPriority);
        return result;
    }

    // The named entry behind the last placed one; a missing name is skipped.
    ResultCode Place(const char* name) {
        char16_t wide[16];
        WidenBytes(name, wide, 16);
        UdfDirEntry* entry = nullptr;
        ResultCode result = directory->FindEntryByName(wide, &entry);
        // Leaves last unchanged, so the next name found follows the last entry that did exist.
        if (result == kNotFound || entry == nullptr)
            return kSuccess;
        if (result == kSuccess && entry->icb != nullptr)
            result = ReAdd(entry->icb, kEntryPriority);
        // Without the second test, placing the same entry twice in a row would ask it to follow
        // itself.
        if (result == kSuccess && entry != last)
            result = directory->MoveEntry(entry, last);
        if (result == kSuccess)
            last = entry;
        return result;
    }

    // A set's IFO, its object files 0 to 9 and its BUP.
    ResultCode PlaceSet(const char* prefix, uint32_t n, const char* objects) {
        char name[16];
        // Prefix VTS with n = 1 gives VTS_01_0.IFO, which takes 13 of the 16 bytes with its
        // terminator.
        snprintf(name, sizeof name, "%s_%2.2u_0.IFO", prefix, n);
        ResultCode result = Place(name);
        for (uint32_t part = 0; part <= 9 && result == kSuccess; ++part) {
            snprintf(name, sizeof name, "%s_%2.2u_%1.1u.%s", prefix, n, part, objects);
            result = Place(name);
        }
        snprintf(name, sizeof name, "%s_%2.2u_0.BUP", prefix, n);
        return result == kSuccess ? Place(name) : result;
    }
};

}  // namespace

ResultCode ArrangeDvdVideoFiles(DataVolume* volume, VolDirEntry* videoTs, VolDirEntry* audioTs, uint32_t titleSets,
                                uint32_t audioTitleSets) {
    VolDirEntry* top = volume->RootEntry();
    UdfDirectory* root = top != nullptr ? top->UdfDir() : nullptr;
    UdfDirectory* video = videoTs != nullptr ? videoTs->UdfDir() : nullptr;
    UdfDirectory* audio = audioTs != nullptr ? audioTs->UdfDir() : nullptr;
    ResultCode result = kSuccess;
    // Video has to move first, since audio is then placed behind it.
    if (root != nullptr && video != nullptr)
        result = root->MoveEntry(video, nullptr);
    if (result == kSuccess && root != nullptr && audio != nullptr)
        result = root->MoveEntry(audio, video);
    // Audio is re-added before video, so its ISO records come first among objects of that
    // priority, the reverse of the UDF entry order.
    if (result == kSuccess)
        result = IsoDirectoryToFront(audioTs);
    if (result == kSuccess)
        result = IsoDirectoryToFront(videoTs);
    if (result == kSuccess && video != nullptr) {
        EntryOrder order{video};
        // Must precede every Place call, as the directory's own objects share the priority of the
        // file entries.
        result = order.Front();
        for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP"}) {
            if (result == kSuccess)
                result = order.Place(name);
        }
        for (uint32_t n = 1; n <= titleSets && result == kSuccess; ++n)
            result = order.PlaceSet("VTS", n, "VOB");
    }
    if (result == kSuccess && audio != nullptr) {
        EntryOrder order{audio};
        result = order.Front();
        for (const char* name : {"AUDIO_PP.IFO", "AUDIO_TS.IFO", "AUDIO_TS.VOB", "AUDIO_TS.BUP", "AUDIO_SV.IFO",
                                 "AUDIO_SV.VOB", "AUDIO_SV.BUP"}) {
            if (result == kSuccess)
                result = order.Place(name);
        }
        // Sets count from 1, so a count of zero places none.
        for (uint32_t n = 1; n <= audioTitleSets && result == kSuccess; ++n)
            result = order.PlaceSet("ATS", n, "AOB");
    }
    return result;
}
