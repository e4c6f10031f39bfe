// The navigation data written afresh into every navigation pack of a video
// object: presentation control information (PCI, with the buttons of a menu
// page) and data search information (DSI, with the search table of the VOBU).
#pragma once

#include <cstdint>

#include "dvd/vob_data.h"

enum : uint32_t { kPciDataSize = 979, kDsiDataSize = 1017, kPciDataOffset = 45, kDsiDataOffset = 1031 };

struct NavContext {
    uint32_t vobStart;         // first sector of the VOB within its VOB set
    uint16_t vobId;
    uint16_t buttonKind;       // command kind of a menu page's buttons (kButtonJump...)
    // For kButtonKindOpen: whether the title set of title index i has menus;
    // each button then leads to that menu where there is one, else to the title.
    const bool* titleSetHasMenus;
    uint32_t titleSets;
};

void FillPci(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* pci);
void FillDsi(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* dsi);
// Writes both packets, headers and data, behind the pack and system headers of `pack`.
void WriteNavData(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* pack);
