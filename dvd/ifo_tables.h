// The tables of the DVD-Video information files (VIDEO_TS.IFO and the title
// set IFOs) built from records: program chains and their tables, cell address
// tables, VOBU address maps, the title tables and the information management
// tables. Each is a pure function from records to bytes, big-endian.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "dvd/vob_data.h"

enum : uint32_t { kMaxPgcCells = 255, kMaxPrograms = 99, kDvdSector = 2048 };

struct DvdPgcCell {
    uint16_t vobId;
    uint8_t cellIndex;       // 0-based within its VOB
    uint8_t still;           // seconds, 255 infinite
};

struct DvdPgc {
    DvdPgcCell cells[kMaxPgcCells];
    uint16_t cellCount;
    uint8_t programs[kMaxPrograms];   // entry cell (1-based) of each program
    uint16_t programCount;
    uint16_t next, previous, goUp;
    uint8_t menuType;        // 2 title, 3 root, 7 chapter menu
    uint32_t userOps;
    uint64_t post;           // post command, 0 none
};

// Menu types of the PGC unit tables.
enum : uint8_t { kMenuTitle = 2, kMenuRoot = 3, kMenuChapter = 7 };

struct DvdVobEntry {
    const VobData* vob;
    uint16_t id;             // 1-based
    uint32_t start;          // first sector within the VOB set
};

struct DvdVobSetView {
    const DvdVobEntry* vobs;
    uint32_t count;
    const DvdVobEntry* Find(uint16_t id) const;
};

// Attribute words of the information files.
uint16_t DvdVideoAttributes(const VobData& vob);
uint16_t DvdAudioAttributes(const VobAudioStream& stream);
// The same attributes: VOBs of one title set must agree in them.
bool SameStreamAttributes(const VobData& a, const VobData& b);

uint32_t PgcSize(const DvdPgc& pgc);
// Stores the PGC in `out` (PgcSize bytes, zeroed here first). A cell that is
// not in the set gives kInternalError; the PGC is still written.
[[nodiscard]] ResultCode StorePgc(const DvdPgc& pgc, const DvdVobSetView& set, uint8_t* out);

uint32_t PgcitSize(const DvdPgc& title);
[[nodiscard]] ResultCode StorePgcit(const DvdPgc& title, const DvdVobSetView& set, uint8_t* out);
uint32_t PgciUtSize(const DvdPgc* const* pgcs, uint32_t count);
[[nodiscard]] ResultCode StorePgciUt(const DvdPgc* const* pgcs, uint32_t count, const DvdVobSetView& set,
                                     uint8_t* out);
uint32_t CellAddressTableSize(const DvdVobSetView& set);
void StoreCellAddressTable(const DvdVobSetView& set, uint8_t* out);
uint32_t VobuAdmapSize(const DvdVobSetView& set);
void StoreVobuAdmap(const DvdVobSetView& set, uint8_t* out);
uint32_t PttSrptSize(uint32_t programs);
void StorePttSrpt(uint32_t programs, uint8_t* out);
enum : uint32_t { kTmaptSize = 16 };
void StoreTmapt(uint8_t* out);

// ---- title set information file ------------------------------------------------------------

struct VtsIfoInput {
    DvdVobSetView titleVobs;
    DvdVobSetView menuVobs;            // empty when the title set has no menu VOB
    const DvdPgc* titlePgc;
    const DvdPgc* const* menuPgcs;     // the menu language unit's PGCs
    uint32_t menuPgcCount;
    // Sectors on the medium (any common origin) of the files of the set, and the BUP's size.
    uint32_t ifoFirst, menuVobFirst, titleVobFirst, bupFirst, bupSectors;
};

struct IfoLayout {
    // Byte offsets of the tables within the file, 0 for a table left out.
    uint32_t offsets[8];
    uint32_t size;                     // bytes, whole sectors
};

enum VtsTable : uint32_t { kVtsiMat, kVtsPttSrpt, kVtsPgcit, kVtsmPgciUt, kVtsTmapt, kVtsmCadt, kVtsmVobuAdmap,
                           kVtsCadtTable };
// The title VOBU address map follows the title cell address table (offsets[kVtsCadtTable] + its sectors).

[[nodiscard]] ResultCode PlaceVtsIfo(const VtsIfoInput& in, IfoLayout* layout, uint32_t* titleAdmapOffset);
// Writes the whole file (layout.size bytes).
[[nodiscard]] ResultCode WriteVtsIfo(const VtsIfoInput& in, const IfoLayout& layout, uint32_t titleAdmapOffset,
                                     uint8_t* out);
// VTSI_MAT alone (one sector), as the manager's attribute table copies it.
void StoreVtsiMat(const VtsIfoInput& in, const IfoLayout& layout, uint32_t titleAdmapOffset, uint8_t* out);

// ---- video manager information file --------------------------------------------------------

struct VmgTitle {
    uint16_t chapters;                 // programs of the title PGC
    bool titleSetHasMenus;
    uint32_t titleSetStart;            // first sector of its IFO, less that of VIDEO_TS.IFO
    const uint8_t* vtsiMat;            // the title set's VTSI_MAT
};

struct VmgIfoInput {
    uint16_t volumes, volumeNumber;
    const VmgTitle* titles;
    uint16_t titleCount;
    DvdVobSetView menuVobs;
    const DvdPgc* const* menuPgcs;     // empty when the manager has no menus
    uint32_t menuPgcCount;
    uint32_t ifoFirst, menuVobFirst, bupFirst, bupSectors;
};

enum VmgTable : uint32_t { kVmgiMat, kTtSrpt, kVmgmPgciUt, kVmgVtsAtrt, kVmgmCadt, kVmgmVobuAdmap };

// The first-play PGC: the manager's title menu when there is one, else title 1.
void MakeFirstPlayPgc(bool managerHasMenus, DvdPgc* pgc);
// The manager's menu PGCs when it has none of its own: a title menu without
// cells that goes on to title 1, which players look for.
void MakeFallbackTitleMenu(DvdPgc* pgc);

[[nodiscard]] ResultCode PlaceVmgIfo(const VmgIfoInput& in, IfoLayout* layout);
[[nodiscard]] ResultCode WriteVmgIfo(const VmgIfoInput& in, const IfoLayout& layout, uint8_t* out);
