// The content of an authored DVD-Video disc: the video manager with its menus
// and up to 98 title sets, each one title made of VOBs, with its chapters and
// menus. It takes the application's requests (titles, entries, menus,
// attributes), lays out the VOB sets and builds every information file; the
// volume places the files and sends their bytes.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "dvd/dvd_vob.h"
#include "dvd/ifo_tables.h"

enum : uint32_t {
    kMaxTitleSets = 98,
    kVobFileSectors = 0x7FFFF,   // the largest VOB file
    kTitleVobFiles = 9,
};

// The VOBs of one menu VOB file or of the title VOB files of a title set.
class DvdVobSet {
 public:
    explicit DvdVobSet(uint32_t parts) : parts_(parts) {}
    ~DvdVobSet();
    DvdVobSet(const DvdVobSet&) = delete;
    DvdVobSet& operator=(const DvdVobSet&) = delete;

    // Appends the VOB and lays the set out again; a VOB that does not fit is
    // taken out again and the set keeps its earlier VOBs.
    [[nodiscard]] ResultCode AddVob(DvdVob* vob);
    uint32_t Count() const { return count_; }
    DvdVob* First() const { return ListFirst<DvdVob>(vobs_); }
    uint64_t Sectors() const { return sectors_; }
    uint32_t Parts() const { return parts_; }
    // Sectors of VOB file part k (0-based), and the parts holding data.
    uint32_t PartSectors(uint32_t part) const;
    uint32_t PartsWithData() const;
    // The records the table builders read; valid until the set changes.
    DvdVobSetView View() const { return DvdVobSetView{entries_, count_}; }
    const ListHead& Vobs() const { return vobs_; }

    // Sends the sectors of part k through the sink, each VOB's navigation
    // packs rewritten with its place in the set.
    [[nodiscard]] ResultCode WritePart(uint32_t part, const NavContext& buttons, VobPackSink sink, void* sinkContext) const;

 private:
    ResultCode Layout();

    ListHead vobs_;
    uint32_t parts_;
    uint32_t count_ = 0;
    uint64_t sectors_ = 0;
    DvdVobEntry* entries_ = nullptr;
    uint32_t capacity_ = 0;
};

struct DvdTitleSet {
    DvdTitleSet() : menus(1), titles(kTitleVobFiles) {}
    uint32_t number = 0;
    DvdVobSet menus;
    DvdVobSet titles;
    DvdPgc titlePgc = {};
    DvdPgc menuPgcs[2] = {};         // root menu, chapter menu (from the first menu VOB on)
    uint32_t menuPgcCount = 0;
    int32_t stillTime = 0;           // -1 infinite, 0..254 seconds, -2 for any other value
    bool loop = false;
    uint32_t buttonsPerMenu = 0;
    bool HasMenus() const { return menuPgcCount != 0 || menus.Count() != 0; }
};

// Where the files of the disc begin, in sectors from any common origin.
struct DvdFilePositions {
    uint32_t vmgIfo, vmgMenu, vmgBup;
    uint32_t vtsIfo[kMaxTitleSets], vtsMenu[kMaxTitleSets], vtsTitle[kMaxTitleSets], vtsBup[kMaxTitleSets];
};

class DvdAuthoring {
 public:
    DvdAuthoring();
    ~DvdAuthoring();
    DvdAuthoring(const DvdAuthoring&) = delete;
    DvdAuthoring& operator=(const DvdAuthoring&) = delete;

    // Requests of the application (title set numbers 1-based, 0 the manager).
    [[nodiscard]] ResultCode TitleAddFile(uint32_t titleSet, const char* fileName);
    [[nodiscard]] ResultCode TitleDefineEntries(uint32_t titleSet, const uint32_t* entries, uint32_t count);
    [[nodiscard]] ResultCode MenuAddFile(uint32_t titleSet, const char* fileName);
    [[nodiscard]] ResultCode SetStillTime(uint32_t title, uint32_t value);
    [[nodiscard]] ResultCode SetLoop(uint32_t title, bool loop);
    [[nodiscard]] ResultCode SetButtonsPerMenu(uint32_t title, uint32_t buttons);

    uint32_t TitleSets() const { return titleSetCount_; }
    const DvdTitleSet* TitleSet(uint32_t number) const {
        return number >= 1 && number <= titleSetCount_ ? titleSets_[number - 1] : nullptr;
    }
    const DvdVobSet& ManagerMenus() const { return managerMenus_; }
    bool ManagerHasMenus() const { return managerMenuPgc_ || managerMenus_.Count() != 0; }
    bool TitleSetHasMenus(uint32_t titleIndex) const;

    // Before every layout: title PGCs completed, buttons dealt again; a disc
    // without titles is refused for recording (`recording`), not for a layout.
    [[nodiscard]] ResultCode Prepare(bool recording = true);
    // Sizes of the information files in sectors (0: the manager, n: title set n).
    [[nodiscard]] ResultCode IfoSectors(uint32_t owner, uint32_t* sectors) const;
    // The whole information file (its sectors, zeroed first); the BUP is the same bytes.
    [[nodiscard]] ResultCode WriteIfo(uint32_t owner, const DvdFilePositions& at, uint8_t* out) const;
    // Sends VOB file part `part` of a title set's titles, or a menu VOB (titleSet 0: VIDEO_TS.VOB).
    [[nodiscard]] ResultCode WriteTitleVobs(uint32_t titleSet, uint32_t part, VobPackSink sink, void* context) const;
    [[nodiscard]] ResultCode WriteMenuVobs(uint32_t titleSet, VobPackSink sink, void* context) const;

 private:
    void DealManagerButtons();
    void DealTitleSetButtons(DvdTitleSet* set);
    void CompleteTitlePgc(DvdTitleSet* set);
    ResultCode VtsInput(uint32_t number, const DvdFilePositions* at, VtsIfoInput* in, const DvdPgc** menuList) const;

    DvdTitleSet* titleSets_[kMaxTitleSets] = {};
    uint32_t titleSetCount_ = 0;
    DvdVobSet managerMenus_;
    DvdPgc managerMenuPgcStore_ = {};
    bool managerMenuPgc_ = false;
    uint32_t managerButtons_ = 0;
};
