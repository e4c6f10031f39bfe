// The order HD DVD players expect: HVDVD_TS first in the root and ADV_OBJ
// behind it, the manager and title-set files of HVDVD_TS in a fixed order
// with their File Entries together, then the other files of HVDVD_TS by name
// pattern, each group with its data priority and its first file aligned.
#include <cstdio>

#include "base/charset.h"
#include "dvd/raw_dvd_volume.h"
#include "fs/udf/udf_directory.h"
#include "volume/vol_dir_entry.h"

namespace {

// Shared by the File Entries and directory data that are to lie together.
enum : uint32_t { kEntryPriority = 141 };

// A missing entry, or one without an ICB, has nothing to prioritise and counts as success.
ResultCode EntryToFront(UdfDirEntry* entry) {
    return entry != nullptr && entry->icb != nullptr ? entry->icb->SetDataPriority(kEntryPriority) : kSuccess;
}

// Covers both the directory's File Entry and its list of entries.
ResultCode DirectoryToFront(UdfDirectory* directory) {
    ResultCode result = directory->ownIcb.SetDataPriority(kEntryPriority);
    if (result == kSuccess)
        result = directory->part.SetDataPriority(kEntryPriority);
    return result;
}

// The File Entries of the whole tree behind the directory's own.
ResultCode RegisterTree(UdfDirectory* directory) {
    // A subdirectory is given its priority before its children, and the first failure ends the
    // whole walk.
    for (UdfDirEntry* child = directory->FirstChild(); child != nullptr; child = directory->NextChild(child)) {
        ResultCode result = kSuccess;
        if (child->IsDirectory()) {
            auto* sub = static_cast<UdfDirectory*>(child);
            result = DirectoryToFront(sub);
            if (result == kSuccess)
                result = RegisterTree(sub);
        } else {
            result = EntryToFront(child);
        }
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// Builds the arranged run at the head of one directory. The last member is the tail of that run;
// while it is null, the next entry goes to the very front.
struct Arranger {
    UdfDirectory* directory;
    UdfDirEntry* last = nullptr;

    // Moves the named entry behind the last arranged one; a missing name is skipped.
    ResultCode Place(const char* name, UdfDirEntry** found = nullptr) {
        // The generated names have 12 characters, such as HV001T01.EVO, and fit with their
        // terminator.
        char16_t wide[32];
        WidenBytes(name, wide, 32);
        UdfDirEntry* entry = nullptr;
        ResultCode result = directory->FindEntryByName(wide, &entry);
        if (result == kNotFound || entry == nullptr)
            return kSuccess;
        if (result != kSuccess)
            return result;
        result = Take(entry);
        if (found != nullptr)
            *found = entry;
        return result;
    }

    ResultCode Take(UdfDirEntry* entry) {
        ResultCode result = EntryToFront(entry);
        // An entry that already is the tail stays where it is, as it can't be moved behind itself.
        if (result == kSuccess && entry != last)
            result = directory->MoveEntry(entry, last);
        if (result == kSuccess)
            last = entry;
        return result;
    }
};

}  // namespace

ResultCode RawAvDvdVolume::ArrangeHdDvdFiles() {
    VolDirEntry* top = RootEntry();
    UdfDirectory* root = top != nullptr ? top->UdfDir() : nullptr;
    if (root == nullptr)
        return kSuccess;
    UdfDirectory* hv = videoTs_ != nullptr ? videoTs_->UdfDir() : nullptr;
    UdfDirectory* adv = advObj_ != nullptr ? advObj_->UdfDir() : nullptr;
    ResultCode result = kSuccess;
    // HVDVD_TS goes to the front and ADV_OBJ behind it. Without HVDVD_TS, hv is null and ADV_OBJ
    // itself goes to the front.
    if (hv != nullptr)
        result = root->MoveEntry(hv, nullptr);
    if (result == kSuccess && adv != nullptr)
        result = root->MoveEntry(adv, hv);
    if (result != kSuccess)
        return result;
    if (hv != nullptr) {
        result = DirectoryToFront(hv);
        Arranger arrange{hv};
        char name[24];
        if (result == kSuccess)
            result = arrange.Place("HV000I01.IFO");
        if (result == kSuccess)
            result = arrange.Place("HV000M01.EVO");
        // All part numbers are tried, since Place skips missing names; a gap in the numbering
        // doesn't end the run.
        for (uint32_t part = 2; part <= 99 && result == kSuccess; ++part) {
            snprintf(name, sizeof name, "HV000M%2.2u.EVO", part);
            result = arrange.Place(name);
        }
        if (result == kSuccess)
            result = arrange.Place("HV000I01.BUP");
        const uint32_t sets = GetNumberOfTitleSets();
        // For n = 1 the order is HV001I01.IFO, HV001M01.EVO to HV001M99.EVO, HV001T01.EVO to
        // HV001T99.EVO, then HV001I01.BUP. The information file and its backup thus have the VOB
        // files between them.
        for (uint32_t n = 1; n <= sets && result == kSuccess; ++n) {
            snprintf(name, sizeof name, "HV%3.3uI01.IFO", n);
            result = arrange.Place(name);
            for (uint32_t part = 1; part <= 99 && result == kSuccess; ++part) {
                snprintf(name, sizeof name, "HV%3.3uM%2.2u.EVO", n, part);
                result = arrange.Place(name);
            }
            for (uint32_t part = 1; part <= 99 && result == kSuccess; ++part) {
                snprintf(name, sizeof name, "HV%3.3uT%2.2u.EVO", n, part);
                result = arrange.Place(name);
            }
            if (result == kSuccess) {
                snprintf(name, sizeof name, "HV%3.3uI01.BUP", n);
                result = arrange.Place(name);
            }
        }
        // The other files behind them, group by group.
        struct Pass {
            const char16_t* pattern;
            uint32_t priority;
            bool alwaysAligned;
        };
        static const Pass kPasses[] = {
            {u"HVA00001.VTI", 5000, false}, {u"*.MAP", 5001, false}, {u"*.EVO", 5002, false},
            {u"HVA00001.BUP", 5003, true},  {u"*.BUP", 5004, true},
        };
        // The order of the passes matters: HVA00001.BUP is taken before *.BUP, and gets its own
        // priority and alignment that way.
        for (const Pass& pass : kPasses) {
            if (result != kSuccess)
                break;
            bool first = true;
            // Starting behind the last arranged entry keeps files placed by name or by an earlier
            // pass from matching again, so *.EVO can't pick up the title set files.
            UdfDirEntry* entry = arrange.last != nullptr ? hv->NextChild(arrange.last) : hv->FirstChild();
            while (entry != nullptr && result == kSuccess) {
                // Fetched before Take moves the entry; afterwards its neighbour would be one from
                // its new place, and skipped entries would be visited again.
                UdfDirEntry* next = hv->NextChild(entry);
                char16_t entryName[256];
                result = entry->GetName(entryName, 256);
                if (result != kSuccess)
                    break;
                // The patterns are in upper case, so the copy of the name is raised to match them
                // whatever its case on the volume.
                CsStrUpperW(entryName);
                if (!entry->IsDirectory() && MatchWildcardW(entryName, pass.pattern)) {
                    result = arrange.Take(entry);
                    FsVolumeZoneData* data = entry->icb != nullptr ? entry->icb->data : nullptr;
                    // Files without a zone or already recorded still move in the directory, but
                    // their data keeps its flags and priority. They don't use up the group's first
                    // place either.
                    if (result == kSuccess && data != nullptr && data->Zone() != nullptr &&
                        (data->Flags() & ZD_RECORDED) == 0) {
                        // At most one file in a group gets the alignment, and the flag is cleared
                        // on the others. The two BUP groups get it regardless of words_[0].
                        if (first && (pass.alwaysAligned || words_[0] == 0))
                            data->SetFlags(ZD_MEDIUM_ALIGNED);
                        else
                            data->ClearFlags(ZD_MEDIUM_ALIGNED);
                        first = false;
                        result = data->SetDataPriority(pass.priority);
                    }
                }
                entry = next;
            }
        }
    }
    // The File Entries of the whole ADV_OBJ tree are handled before its file data is given
    // priority 5010.
    if (result == kSuccess && adv != nullptr) {
        result = DirectoryToFront(adv);
        if (result == kSuccess)
            result = RegisterTree(adv);
        if (result == kSuccess)
            result = adv->SetPriorityByPattern(true, u"*", 0, 5010);
    }
    return result;
}
