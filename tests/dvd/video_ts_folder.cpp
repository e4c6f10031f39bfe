/*
 * Turns a DvdAuthoring object into the files of a VIDEO_TS folder in two passes. The first adds up
 * sector counts to place the files one behind the other; the second writes them. The order matters
 * because WriteIfo is handed the complete table of positions. A failure ends the work at once,
 * with a reason in `why`, and leaves the files written so far in place.
 */
#include "dvd/video_ts_folder.h"

#include <cstdio>
#include <vector>

#include "support/scratch.h"

namespace {

// Callback for the VOB writers: `context` is the std::string that collects one file. The count is
// widened before the multiplication so that large runs do not overflow 32 bits.
ResultCode AppendPacks(void* context, const uint8_t* data, uint32_t packs) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size_t{packs} * 2048);
    return kSuccess;
}

std::string Name(const char* pattern, uint32_t set, uint32_t part) {
    char name[32];
    snprintf(name, sizeof name, pattern, set, part);
    return name;
}

}  // namespace

bool WriteVideoTsFolder(DvdAuthoring* authoring, const std::string& root, std::string* why) {
    if (authoring->Prepare() != kSuccess) {
        *why = "prepare";
        return false;
    }
    DvdFilePositions at = {};
    uint32_t sector = 0;
    uint32_t vmgSectors = 0;
    if (authoring->IfoSectors(0, &vmgSectors) != kSuccess) {
        *why = "manager layout";
        return false;
    }
    // With a manager IFO of 2 sectors and no menus, the IFO is at 0, the menus and the BUP are
    // both at 2, and the first title set starts at 4.
    at.vmgIfo = sector;
    sector += vmgSectors;
    at.vmgMenu = sector;
    sector += static_cast<uint32_t>(authoring->ManagerMenus().Sectors());
    at.vmgBup = sector;
    sector += vmgSectors;
    // Indexed by title set number from 1, so entry 0 stays unused, while the position arrays start
    // at 0 for set 1.
    std::vector<uint32_t> ifoSectors(authoring->TitleSets() + 1);
    for (uint32_t n = 1; n <= authoring->TitleSets(); ++n) {
        const DvdTitleSet* set = authoring->TitleSet(n);
        if (authoring->IfoSectors(n, &ifoSectors[n]) != kSuccess) {
            *why = "title set layout";
            return false;
        }
        at.vtsIfo[n - 1] = sector;
        sector += ifoSectors[n];
        at.vtsMenu[n - 1] = sector;
        sector += static_cast<uint32_t>(set->menus.Sectors());
        at.vtsTitle[n - 1] = sector;
        sector += static_cast<uint32_t>(set->titles.Sectors());
        at.vtsBup[n - 1] = sector;
        sector += ifoSectors[n];
    }
    const std::string folder = root + "/VIDEO_TS";
    MakeFolder(folder);
    // Owner 0 is the manager, others are title set numbers. IFO and BUP get the same bytes, which
    // is why the layout gives both the same sector count.
    auto writeIfo = [&](uint32_t owner, uint32_t sectors, const std::string& ifo, const std::string& bup) {
        std::string bytes(size_t{sectors} * 2048, '\0');
        if (authoring->WriteIfo(owner, at, reinterpret_cast<uint8_t*>(&bytes[0])) != kSuccess)
            return false;
        return WriteWholeFile(folder + "/" + ifo, bytes) && WriteWholeFile(folder + "/" + bup, bytes);
    };
    if (!writeIfo(0, vmgSectors, "VIDEO_TS.IFO", "VIDEO_TS.BUP")) {
        *why = "VIDEO_TS.IFO";
        return false;
    }
    if (authoring->ManagerMenus().Count() != 0) {
        std::string bytes;
        if (authoring->WriteMenuVobs(0, AppendPacks, &bytes) != kSuccess || !WriteWholeFile(folder + "/VIDEO_TS.VOB", bytes)) {
            *why = "VIDEO_TS.VOB";
            return false;
        }
    }
    for (uint32_t n = 1; n <= authoring->TitleSets(); ++n) {
        const DvdTitleSet* set = authoring->TitleSet(n);
        if (!writeIfo(n, ifoSectors[n], Name("VTS_%02u_%u.IFO", n, 0), Name("VTS_%02u_%u.BUP", n, 0))) {
            *why = "title set IFO";
            return false;
        }
        if (set->menus.Count() != 0) {
            std::string bytes;
            if (authoring->WriteMenuVobs(n, AppendPacks, &bytes) != kSuccess ||
                !WriteWholeFile(folder + "/" + Name("VTS_%02u_%u.VOB", n, 0), bytes)) {
                *why = "menu VOB";
                return false;
            }
        }
        // Part 0 in a file name belongs to the menus, so title part 0 goes to VTS_01_1.VOB in the
        // first set.
        for (uint32_t part = 0; part < set->titles.PartsWithData(); ++part) {
            std::string bytes;
            if (authoring->WriteTitleVobs(n, part, AppendPacks, &bytes) != kSuccess ||
                !WriteWholeFile(folder + "/" + Name("VTS_%02u_%u.VOB", n, part + 1), bytes)) {
                *why = "title VOB";
                return false;
            }
        }
    }
    return true;
}
