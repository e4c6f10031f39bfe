/*
 * Builds the title sets and menus of a DVD-Video volume from added files, then writes their IFOs
 * and VOB data. Requests such as TitleAddFile and MenuAddFile put each file as a VOB into a
 * DvdVobSet and its cells into a PGC. Prepare must run after the last request, since it settles
 * the menu buttons, still time and post commands that the writers read. IfoSectors gives the sizes
 * needed to place the files, and WriteIfo takes the resulting positions. WriteTitleVobs and
 * WriteMenuVobs stream the packs through DvdVobSet::WritePart.
 */
#include "dvd/dvd_authoring.h"

#include <cstdio>
#include <cstring>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"

namespace {

ResultCode BadRequest(const char* text) {
    ReportBadRequest(text);
    return kNotAllowed;
}

ResultCode ErrorText(const char* text, ResultCode code) {
    ReportErrorText(text, 0);
    return code;
}

// Post commands of the PGCs: CompleteTitlePgc picks among the first three for a title, and
// MenuAddFile gives the last one to the root menu.
constexpr uint64_t kPostLoop = 0x2006000000000001ull;
constexpr uint64_t kPostManagerMenu = 0x3008000001420000ull;
constexpr uint64_t kPostTitleSetMenu = 0x3008000001870000ull;
constexpr uint64_t kPostRootToChapters = 0x2004000000000002ull;
constexpr uint32_t kMenuUserOps = 0x00080300;

// Appends the cells of `vob` to `pgc`, and a program at its first cell when asked.
void AppendCells(DvdPgc* pgc, const DvdVob& vob, uint8_t still, bool program) {
    if (program && pgc->programCount < kMaxPrograms)
        pgc->programs[pgc->programCount++] = static_cast<uint8_t>(pgc->cellCount + 1);
    for (uint32_t c = 0; c < vob.data.cellCount && pgc->cellCount < kMaxPgcCells; ++c)
        pgc->cells[pgc->cellCount++] = {vob.id, static_cast<uint8_t>(c), still};
}

}  // namespace

// ---- VOB sets -------------------------------------------------------------------------------

DvdVobSet::~DvdVobSet() {
    // The loop ends only because deleting a VOB also takes it off the list.
    while (DvdVob* vob = First())
        delete vob;
    if (entries_ != nullptr)
        FreeMem(entries_);
}

// The set owns the VOB only when this succeeds. On failure it is unlinked again and stays with the
// caller, which is why callers release their pointer afterwards.
ResultCode DvdVobSet::AddVob(DvdVob* vob) {
    vobs_.PushBack(vob);
    ++count_;
    const ResultCode status = Layout();
    if (status != kSuccess) {
        // The second Layout gives the remaining VOBs their ids, starts and total back. It needs no
        // allocation, because the shorter list fitted the array before.
        vob->node.Unlink();
        --count_;
        (void)Layout();
    }
    return status;
}

// Renumbers the VOBs from 1 and places them back to back: sizes of 100 and 50 packs give starts of
// 0 and 100 and a total of 150. Must run after each change to the list, since ids, starts and
// `entries_` are derived here.
ResultCode DvdVobSet::Layout() {
    if (count_ > 65535)
        return ErrorText("Number of video objects in video object set exceeds 65535", kNotAllowed);
    if (count_ > capacity_) {
        const uint32_t capacity = count_ < 16 ? 16 : count_ * 2;
        auto* grown = static_cast<DvdVobEntry*>(AllocMem(sizeof(DvdVobEntry) * capacity));
        if (grown == nullptr)
            return QN_OUT_OF_MEMORY();
        // Nothing is copied from the old array, because the loop below refills every entry.
        // Allocating first leaves the old array valid if memory runs out.
        if (entries_ != nullptr)
            FreeMem(entries_);
        entries_ = grown;
        capacity_ = capacity;
    }
    uint64_t sum = 0;
    uint32_t index = 0;
    for (DvdVob* vob : ListItems<DvdVob>(vobs_)) {
        vob->id = static_cast<uint16_t>(index + 1);
        vob->start = sum;
        entries_[index] = {&vob->data, vob->id, static_cast<uint32_t>(sum)};
        sum += vob->data.sizePacks;
        ++index;
    }
    sectors_ = sum;
    // The total is already stored when the limit is tested; AddVob undoes this by laying out the
    // set again without the new VOB.
    if (sum > uint64_t{parts_} * kVobFileSectors) {
        char text[96];
        snprintf(text, sizeof text, "Size of video object set exceeds limit of %u KB", parts_ * 1048574u);
        return ErrorText(text, kNotAllowed);
    }
    return kSuccess;
}

// The set is cut into files of kVobFileSectors, the last one shorter. A part past the limit or
// past the data has 0 sectors.
uint32_t DvdVobSet::PartSectors(uint32_t part) const {
    const uint64_t first = uint64_t{part} * kVobFileSectors;
    if (part >= parts_ || sectors_ <= first)
        return 0;
    const uint64_t left = sectors_ - first;
    return left < kVobFileSectors ? static_cast<uint32_t>(left) : uint32_t{kVobFileSectors};
}

uint32_t DvdVobSet::PartsWithData() const {
    uint32_t parts = 0;
    // Parts fill up in order, so the first empty one ends the count.
    while (parts < parts_ && PartSectors(parts) != 0)
        ++parts;
    return parts;
}

// Writes the stretch of the set that falls into one file. A VOB may straddle the border between
// two files, so each VOB is cut to its overlap with the part.
ResultCode DvdVobSet::WritePart(uint32_t part, const NavContext& buttons, VobPackSink sink, void* sinkContext) const {
    const uint32_t count = PartSectors(part);
    if (count == 0)
        return kSuccess;
    const uint64_t first = uint64_t{part} * kVobFileSectors;
    const uint64_t end = first + count;
    uint64_t written = 0;
    for (DvdVob* vob : ListItems<DvdVob>(vobs_)) {
        const uint64_t vobEnd = vob->start + vob->data.sizePacks;
        // Both ends are exclusive: a VOB that stops exactly where the part begins adds nothing.
        if (vobEnd <= first || vob->start >= end)
            continue;
        // Both bounds are relative to the VOB. If the part covers sectors 1000 to 1999 and the VOB
        // starts at 900 with 300 packs, packs 100 to 299 are written.
        const uint64_t from = (first > vob->start ? first : vob->start) - vob->start;
        const uint64_t to = (end < vobEnd ? end : vobEnd) - vob->start;
        // A fresh copy per VOB keeps one VOB's button kind from carrying over to the next.
        NavContext context = buttons;
        context.vobStart = static_cast<uint32_t>(vob->start);
        context.vobId = vob->id;
        // A kind dealt to the VOB by DealButtons overrides the caller's; kButtonKindOpen leaves
        // the caller's choice in force.
        if (vob->data.menu.commandKind != kButtonKindOpen)
            context.buttonKind = vob->data.menu.commandKind;
        const ResultCode status =
            vob->Write(static_cast<uint32_t>(from), static_cast<uint32_t>(to - from), context, sink, sinkContext);
        if (status != kSuccess)
            return status;
        written += to - from;
    }
    // The VOBs lie without gaps, so their overlaps must add up to the whole part; anything else
    // means the layout is out of step with the list.
    if (written != count) {
        ReportInternalError("Inconsistency detected in VideoDvdVobs::Command()");
        return kInternalError;
    }
    return kSuccess;
}

// ---- requests -------------------------------------------------------------------------------

DvdAuthoring::DvdAuthoring() : managerMenus_(1) {}

DvdAuthoring::~DvdAuthoring() {
    for (uint32_t i = 0; i < titleSetCount_; ++i)
        delete titleSets_[i];
}

bool DvdAuthoring::TitleSetHasMenus(uint32_t titleIndex) const {
    const DvdTitleSet* set = TitleSet(titleIndex + 1);
    // The index counts from 0 while TitleSet takes the 1-based number, hence the added 1 above.
    return set != nullptr && set->HasMenus();
}

// Adds a VOB to an existing title set or opens the next one. Everything that can fail comes before
// the cells are appended and the set is registered, so a refusal leaves the authoring as it was.
ResultCode DvdAuthoring::TitleAddFile(uint32_t titleSet, const char* fileName) {
    if (titleSet < 1 || titleSet > titleSetCount_ + 1)
        return BadRequest("Title sets must be added in ascending order");
    if (titleSet + 1 > 99)
        return BadRequest("Too many title sets");
    DvdTitleSet* set = titleSet <= titleSetCount_ ? titleSets_[titleSet - 1] : nullptr;
    // A new set stays owned here until its first VOB is accepted; on any earlier return it is
    // deleted and the number of sets does not change.
    Owned<DvdTitleSet> fresh;
    if (set == nullptr) {
        fresh.Reset(New<DvdTitleSet>());
        if (!fresh)
            return QN_OUT_OF_MEMORY();
        fresh->number = titleSet;
        set = fresh.get();
    }
    Owned<DvdVob> vob(New<DvdVob>());
    if (!vob)
        return QN_OUT_OF_MEMORY();
    ResultCode status = vob->Create(fileName);
    if (status != kSuccess)
        return status;
    // The new VOB is compared with the first one only; as each was checked on entry, that covers
    // the whole set.
    if (set->titles.Count() != 0 && !SameStreamAttributes(set->titles.First()->data, vob->data))
        return ErrorText("Video objects of a title set differ in their stream attributes", kBadProjectFile);
    if (set->titlePgc.cellCount + vob->data.cellCount > kMaxPgcCells)
        return ErrorText("Total number of cells in VOBs exceeds 255", kNotAllowed);
    status = set->titles.AddVob(vob.get());
    if (status != kSuccess)
        return status;
    DvdVob* added = vob.Release();
    // Only the first VOB opens a program, so a set of several files still has one program until
    // entries are defined.
    AppendCells(&set->titlePgc, *added, 0, set->titlePgc.programCount == 0);
    if (fresh) {
        titleSets_[titleSetCount_++] = fresh.Release();
    }
    // The manager's menu offers one button per title set, so a new set changes how the buttons
    // fall on the pages.
    DealManagerButtons();
    return kSuccess;
}

ResultCode DvdAuthoring::TitleDefineEntries(uint32_t titleSet, const uint32_t* entries, uint32_t count) {
    DvdTitleSet* set = titleSet >= 1 && titleSet <= titleSetCount_ ? titleSets_[titleSet - 1] : nullptr;
    if (set == nullptr)
        return BadRequest("Addressed title set does not exist");
    if (set->titles.Count() != 1)
        return BadRequest("Definition of entries not allowed for VOBS with multiple VOBs");
    // A first entry other than 0 implies one more at the start of the title: entries 5 and 10
    // count as three programs.
    if (count > 0 && count + (entries[0] != 0 ? 1u : 0u) > kMaxPrograms)
        return BadRequest("Illegal number of entries");
    DvdVob* vob = set->titles.First();
    const ResultCode status = DefineVobCells(&vob->data, entries, count);
    if (status != kSuccess)
        return status;
    DvdPgc& pgc = set->titlePgc;
    // The cells were cut anew, so the PGC is rebuilt from nothing, with one program for each cell.
    // This happens only after DefineVobCells has succeeded.
    pgc.cellCount = 0;
    pgc.programCount = 0;
    for (uint32_t c = 0; c < vob->data.cellCount; ++c) {
        pgc.cells[pgc.cellCount++] = {vob->id, static_cast<uint8_t>(c), 0};
        if (pgc.programCount < kMaxPrograms)
            pgc.programs[pgc.programCount++] = static_cast<uint8_t>(c + 1);
    }
    // The chapter menu offers one button per program, and that number has just changed.
    DealTitleSetButtons(set);
    return kSuccess;
}

// Title set 0 means the manager's own menu; any other number must name an existing set, so titles
// have to be added before their menus.
ResultCode DvdAuthoring::MenuAddFile(uint32_t titleSet, const char* fileName) {
    if (titleSet > titleSetCount_)
        return BadRequest("Addressed title set does not exist");
    DvdTitleSet* set = titleSet == 0 ? nullptr : titleSets_[titleSet - 1];
    DvdVobSet& menus = set == nullptr ? managerMenus_ : set->menus;
    Owned<DvdVob> vob(New<DvdVob>());
    if (!vob)
        return QN_OUT_OF_MEMORY();
    ResultCode status = vob->Create(fileName);
    if (status != kSuccess)
        return status;
    if (vob->data.audioCount >= 2)
        return ErrorText("Illegal number of audio streams in video object for menu", kBadProjectFile);
    if (menus.Count() != 0 && !SameStreamAttributes(menus.First()->data, vob->data))
        return ErrorText("Video objects of a menu differ in their stream attributes", kBadProjectFile);
    // The cell limit is checked before the VOB joins the set, so a refusal leaves the set as it was.
    const DvdPgc* menuPgc = set == nullptr ? &managerMenuPgcStore_ : &set->menuPgcs[1];
    if (menuPgc->cellCount + vob->data.cellCount > kMaxPrograms)
        return ErrorText("Total number of cells in VOBs of menu exceeds 99", kNotAllowed);
    status = menus.AddVob(vob.get());
    if (status != kSuccess)
        return status;
    DvdVob* added = vob.Release();
    if (set == nullptr) {
        // The PGC is set up with the first accepted VOB, so a volume without menus never reports
        // one.
        if (!managerMenuPgc_) {
            managerMenuPgcStore_ = DvdPgc{};
            managerMenuPgcStore_.menuType = kMenuTitle;
            managerMenuPgcStore_.userOps = kMenuUserOps;
            managerMenuPgc_ = true;
        }
        // Each menu VOB becomes one program, and its cells get a still of 255, which in DVD-Video
        // holds the picture until the viewer acts.
        AppendCells(&managerMenuPgcStore_, *added, 255, true);
        DealManagerButtons();
    } else {
        // A title set gets two menu PGCs at once: a root menu without cells, which only carries a
        // post command, and the chapter menu, which takes the cells.
        if (set->menuPgcCount == 0) {
            set->menuPgcs[0] = DvdPgc{};
            set->menuPgcs[0].menuType = kMenuRoot;
            set->menuPgcs[0].post = kPostRootToChapters;
            set->menuPgcs[1] = DvdPgc{};
            set->menuPgcs[1].menuType = kMenuChapter;
            set->menuPgcs[1].userOps = kMenuUserOps;
            set->menuPgcCount = 2;
        }
        AppendCells(&set->menuPgcs[1], *added, 255, true);
        DealTitleSetButtons(set);
    }
    return kSuccess;
}

ResultCode DvdAuthoring::SetStillTime(uint32_t title, uint32_t value) {
    if (title > titleSetCount_)
        return BadRequest("Addressed title does not exist");
    if (title == 0)
        return BadRequest("This attribute is not supported on volume level");
    // The stored value is cut to a byte in CompleteTitlePgc: 0xFFFFFFFF becomes -1 and then 255,
    // 10 stays 10, and 255 or 300 becomes -2 and then 254.
    titleSets_[title - 1]->stillTime = value == 0xFFFFFFFFu ? -1 : value < 255 ? static_cast<int32_t>(value) : -2;
    return kSuccess;
}

ResultCode DvdAuthoring::SetLoop(uint32_t title, bool loop) {
    if (title > titleSetCount_)
        return BadRequest("Addressed title does not exist");
    if (title == 0)
        return BadRequest("This attribute is not supported on volume level");
    titleSets_[title - 1]->loop = loop;
    return kSuccess;
}

ResultCode DvdAuthoring::SetButtonsPerMenu(uint32_t title, uint32_t buttons) {
    if (title > titleSetCount_)
        return BadRequest("Addressed title does not exist");
    if (buttons < 1 || buttons > 36) {
        ReportBadRequest("Number of buttons is illegal");
        return kBadParameter;
    }
    if (title == 0) {
        managerButtons_ = buttons;
        // Dealing again at once applies the new page size to menus already added; for menus added
        // later, MenuAddFile deals.
        DealManagerButtons();
    } else {
        titleSets_[title - 1]->buttonsPerMenu = buttons;
        DealTitleSetButtons(titleSets_[title - 1]);
    }
    return kSuccess;
}

// ---- layout ---------------------------------------------------------------------------------

namespace {

// Spreads `items` buttons over the menu pages in list order. With 14 items and 6 per page, the
// pages get 6, 6 and 2 buttons, starting at items 0, 6 and 12; a fourth page gets none.
void DealButtons(const DvdVobSet& menus, uint32_t perPage, uint32_t items, uint16_t kind) {
    uint32_t first = 0;
    for (DvdVob* vob : ListItems<DvdVob>(menus.Vobs())) {
        const uint32_t buttons = first < items ? (items - first < perPage ? items - first : perPage) : 0;
        // The first item is stored in one byte, so it is held at 255.
        vob->data.menu = {static_cast<uint8_t>(first < 255 ? first : 255), static_cast<uint8_t>(buttons), kind};
        first += perPage;
    }
}

}  // namespace

void DvdAuthoring::DealManagerButtons() {
    // Without a requested number of buttons, the menu data of the VOBs is left untouched.
    if (managerButtons_ != 0)
        DealButtons(managerMenus_, managerButtons_, titleSetCount_, kButtonKindOpen);
}

void DvdAuthoring::DealTitleSetButtons(DvdTitleSet* set) {
    // Chapter buttons are dealt only for a set with a single title VOB, the same condition under
    // which TitleDefineEntries accepts chapters.
    if (set->buttonsPerMenu != 0 && set->titles.Count() == 1)
        DealButtons(set->menus, set->buttonsPerMenu, set->titlePgc.programCount, kButtonJumpChapter);
}

// Settled late, because the post command depends on whether the manager has menus, and these may
// be added after the title.
void DvdAuthoring::CompleteTitlePgc(DvdTitleSet* set) {
    DvdPgc& pgc = set->titlePgc;
    pgc.userOps = 0x00020000;
    // The still time goes to the last cell alone, so playback pauses at the end of the title and
    // not between its cells.
    if (pgc.cellCount != 0)
        pgc.cells[pgc.cellCount - 1].still = static_cast<uint8_t>(set->stillTime & 0xFF);
    // The order sets the priority: looping beats any menu, and the manager's menu beats the set's
    // own.
    if (set->loop)
        pgc.post = kPostLoop;
    else if (ManagerHasMenus())
        pgc.post = kPostManagerMenu;
    else if (set->HasMenus())
        pgc.post = kPostTitleSetMenu;
    else
        pgc.post = 0;
}

// May be called repeatedly, since everything it sets is computed again from the requests. A volume
// without titles is refused only when it is to be recorded.
ResultCode DvdAuthoring::Prepare(bool recording) {
    if (titleSetCount_ == 0 && recording)
        return BadRequest("DVD Video volume must contain at least one video title");
    DealManagerButtons();
    for (uint32_t i = 0; i < titleSetCount_; ++i) {
        DealTitleSetButtons(titleSets_[i]);
        CompleteTitlePgc(titleSets_[i]);
    }
    return kSuccess;
}

// Fills the input for one title set's IFO. `menuList` needs room for two pointers and must live as
// long as `in`, which points to it. With a null `at` the positions keep their defaults, which is
// enough for measuring.
ResultCode DvdAuthoring::VtsInput(uint32_t number, const DvdFilePositions* at, VtsIfoInput* in,
                                  const DvdPgc** menuList) const {
    const DvdTitleSet* set = TitleSet(number);
    if (set == nullptr) {
        ReportInternalError("Illegal title number in VideoDvdVts::StoreTitleSearchPointer()");
        return kInternalError;
    }
    *in = VtsIfoInput{};
    in->titleVobs = set->titles.View();
    in->menuVobs = set->menus.View();
    in->titlePgc = &set->titlePgc;
    menuList[0] = &set->menuPgcs[0];
    menuList[1] = &set->menuPgcs[1];
    in->menuPgcs = menuList;
    in->menuPgcCount = set->menuPgcCount;
    if (at != nullptr) {
        in->ifoFirst = at->vtsIfo[number - 1];
        in->menuVobFirst = at->vtsMenu[number - 1];
        in->titleVobFirst = at->vtsTitle[number - 1];
        in->bupFirst = at->vtsBup[number - 1];
    }
    return kSuccess;
}

// Measures an IFO before any position is known, as its size is needed to place the files. Owner 0
// is the manager; on failure the size is 0.
ResultCode DvdAuthoring::IfoSectors(uint32_t owner, uint32_t* sectors) const {
    IfoLayout layout;
    ResultCode status;
    if (owner == 0) {
        VmgIfoInput in = {};
        in.titleCount = static_cast<uint16_t>(titleSetCount_);
        in.menuVobs = managerMenus_.View();
        const DvdPgc* menu[1] = {&managerMenuPgcStore_};
        in.menuPgcs = menu;
        in.menuPgcCount = managerMenuPgc_ ? 1 : 0;
        status = PlaceVmgIfo(in, &layout);
    } else {
        VtsIfoInput in;
        const DvdPgc* menus[2];
        status = VtsInput(owner, nullptr, &in, menus);
        uint32_t admap = 0;
        if (status == kSuccess)
            status = PlaceVtsIfo(in, &layout, &admap);
    }
    *sectors = status == kSuccess ? layout.size / kDvdSector : 0;
    return status;
}

// Lays the IFO out again with the same Place functions as IfoSectors, so no request may come
// between measuring and writing, or the sizes would no longer match the positions.
ResultCode DvdAuthoring::WriteIfo(uint32_t owner, const DvdFilePositions& at, uint8_t* out) const {
    IfoLayout layout;
    if (owner != 0) {
        VtsIfoInput in;
        const DvdPgc* menus[2];
        ResultCode status = VtsInput(owner, &at, &in, menus);
        uint32_t admap = 0;
        if (status == kSuccess)
            status = PlaceVtsIfo(in, &layout, &admap);
        if (status != kSuccess)
            return status;
        // The backup has the same size as the IFO, which is known only once the layout is done.
        in.bupSectors = layout.size / kDvdSector;
        return WriteVtsIfo(in, layout, admap, out);
    }
    // The manager's attribute table copies each title set's VTSI_MAT as laid out on the disc.
    Owned<uint8_t, ReleaseHeap> mats(static_cast<uint8_t*>(AllocMem(size_t{kDvdSector} * (titleSetCount_ + 1))));
    if (!mats)
        return QN_OUT_OF_MEMORY();
    VmgTitle titles[kMaxTitleSets];
    for (uint32_t i = 0; i < titleSetCount_; ++i) {
        VtsIfoInput in;
        const DvdPgc* menus[2];
        IfoLayout vtsLayout;
        uint32_t admap = 0;
        ResultCode status = VtsInput(i + 1, &at, &in, menus);
        if (status == kSuccess)
            status = PlaceVtsIfo(in, &vtsLayout, &admap);
        if (status != kSuccess)
            return status;
        in.bupSectors = vtsLayout.size / kDvdSector;
        uint8_t* mat = mats.get() + size_t{kDvdSector} * i;
        StoreVtsiMat(in, vtsLayout, admap, mat);
        // The set's IFO is given relative to the manager's: with the manager at 300 and the set at
        // 5000, the entry holds 4700.
        titles[i] = {titleSets_[i]->titlePgc.programCount, titleSets_[i]->HasMenus(), at.vtsIfo[i] - at.vmgIfo, mat};
    }
    VmgIfoInput in = {};
    in.volumes = 1;
    in.volumeNumber = 1;
    in.titles = titles;
    in.titleCount = static_cast<uint16_t>(titleSetCount_);
    in.menuVobs = managerMenus_.View();
    const DvdPgc* menu[1] = {&managerMenuPgcStore_};
    in.menuPgcs = menu;
    in.menuPgcCount = managerMenuPgc_ ? 1 : 0;
    in.ifoFirst = at.vmgIfo;
    in.menuVobFirst = at.vmgMenu;
    in.bupFirst = at.vmgBup;
    ResultCode status = PlaceVmgIfo(in, &layout);
    if (status != kSuccess)
        return status;
    in.bupSectors = layout.size / kDvdSector;
    return WriteVmgIfo(in, layout, out);
}

ResultCode DvdAuthoring::WriteTitleVobs(uint32_t titleSet, uint32_t part, VobPackSink sink, void* context) const {
    const DvdTitleSet* set = TitleSet(titleSet);
    if (set == nullptr) {
        ReportInternalError("Inconsistency detected in VideoDvdVobs::Command()");
        return kInternalError;
    }
    const NavContext buttons = {0, 0, kButtonJumpTitle, nullptr, 0};
    return set->titles.WritePart(part, buttons, sink, context);
}

ResultCode DvdAuthoring::WriteMenuVobs(uint32_t titleSet, VobPackSink sink, void* context) const {
    const DvdTitleSet* set = TitleSet(titleSet);
    if (titleSet != 0 && set == nullptr) {
        ReportInternalError("Inconsistency detected in VideoDvdVobs::Command()");
        return kInternalError;
    }
    // The context only points to this array, which is valid because WritePart finishes before the
    // method returns.
    bool menus[kMaxTitleSets] = {};
    for (uint32_t i = 0; i < titleSetCount_; ++i)
        menus[i] = titleSets_[i]->HasMenus();
    const NavContext buttons = {0, 0, titleSet == 0 ? uint16_t{kButtonKindOpen} : uint16_t{kButtonJumpChapter}, menus,
                                titleSetCount_};
    // Menus have a single file, hence part 0.
    return (set == nullptr ? managerMenus_ : set->menus).WritePart(0, buttons, sink, context);
}
