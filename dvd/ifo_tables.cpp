/*
 * Builds the byte images of the title set and manager information files from program chains and
 * VOB set views. Work is done in two steps: PlaceVtsIfo or PlaceVmgIfo measures the tables and
 * gives each a sector-aligned offset, then WriteVtsIfo or WriteVmgIfo fills a buffer of
 * layout.size bytes at those offsets. Both steps must get the same input, because each size
 * function has to agree with its store function. The manager copies attributes out of the title
 * sets' VTSI blocks, so those must be stored first. Numbers are big-endian, and end addresses name
 * the last byte or sector, not the one behind it.
 */
#include "dvd/ifo_tables.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/report.h"
#include "dvd/dvd_time.h"

namespace {

void Put64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Rounds up: 2048 bytes take one sector, 2049 take two, and 0 takes none.
uint32_t Sectors(uint32_t bytes) {
    return (bytes + kDvdSector - 1) / kDvdSector;
}

uint32_t RoundToSector(uint32_t bytes) {
    return Sectors(bytes) * kDvdSector;
}

// Tables must fit the zone's record buffer.
constexpr uint32_t kTableLimit = 0x40000;

// Video, audio and sub-picture attributes of a VOB set's first VOB: the
// menus' block (one audio entry) or the titles' (eight).
void StoreSetAttributes(const DvdVobSetView& set, uint32_t audioEntries, uint8_t* video, uint8_t* subPicture) {
    // An empty set leaves the fields as the caller cleared them.
    if (set.count == 0)
        return;
    const VobData& vob = *set.vobs[0].vob;
    PutBe16(video, DvdVideoAttributes(vob));
    const uint32_t count = vob.audioCount < audioEntries ? vob.audioCount : audioEntries;
    PutBe16(video + 2, count);
    for (uint32_t k = 0; k < count; ++k) {
        // Entries are packed in order of the streams present. If streams 0 and 2 exist, entry 1
        // describes stream 2, which is also how StorePgc numbers them.
        const int stream = PresentAudioStream(vob, k);
        if (stream >= 0)
            PutBe16(video + 4 + 8 * k, DvdAudioAttributes(vob.audio[stream]));
    }
    // Only a VOB made here from a still carries a sub-picture stream.
    PutBe16(subPicture, vob.subPictureStreams != 0 ? 1 : 0);
}

}  // namespace

const DvdVobEntry* DvdVobSetView::Find(uint16_t id) const {
    // Ids start at 1; 0 stands for no VOB and is refused before the search.
    if (id == 0)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (vobs[i].id == id)
            return &vobs[i];
    }
    return nullptr;
}

// The parts are separate bit fields joined by OR. Sequence kind 2, rate code 3, aspect code 3 and
// width 720 give 0x4000 + 0x1000 + 0x0C00 = 0x5C00.
uint16_t DvdVideoAttributes(const VobData& vob) {
    uint16_t word = vob.sequenceKind == 2 ? 0x4000 : 0x0000;
    const uint8_t rate = vob.frameRateCode;
    // The codes outside the 30-frame family are marked as 625-line video, the same split that
    // FramesToDvdTime makes.
    if (!(rate == 4 || rate == 5 || rate == 7 || rate == 8))
        word |= 0x1000;
    // Aspect code 3 is 16:9. Any other code is stored as 4:3, with the two bits that rule out
    // pan-scan and letterbox display.
    word |= vob.aspectCode == 3 ? 0x0C00 : 0x0300;
    // Width 704 and the two 352-wide sizes have their own resolution codes; any other width keeps
    // code 0, full size.
    if (vob.width == 704)
        word |= 1u << 3;
    else if (vob.width == 352 && (vob.height == 480 || vob.height == 576))
        word |= 2u << 3;
    else if (vob.width == 352)
        word |= 3u << 3;
    return word;
}

// The id range selects the coding mode in the top three bits. The low three bits hold channels
// minus one, so id 0x80 with six channels gives 0x00C5.
uint16_t DvdAudioAttributes(const VobAudioStream& stream) {
    if (!stream.present)
        return 0;
    // An unknown channel count is described as stereo.
    const uint32_t channels = stream.channels != 0 ? stream.channels : 2;
    const uint8_t id = stream.id;
    if (id >= 0x80 && id <= 0x87)
        return static_cast<uint16_t>(0x00C0 | (channels - 1));
    if (id >= 0x88 && id <= 0x8F)
        return static_cast<uint16_t>(0xC0C0 | (channels - 1));
    if (id >= 0x90 && id <= 0x97)
        return 0xE0C1;
    // The shift binds before the mask, so this takes the second byte of lpcmTail and clears its
    // bit 3.
    if (id >= 0xA0 && id <= 0xA7)
        return static_cast<uint16_t>(0x8000 | (stream.lpcmTail >> 8 & 0xF7));
    if (id >= 0xD0 && id <= 0xD7)
        return static_cast<uint16_t>(0x6000 | (channels - 1));
    return static_cast<uint16_t>(0x4000 | (channels - 1));
}

// Compares what an information file records for a whole set from its first VOB, so that VOBs can
// be checked for sharing one description.
bool SameStreamAttributes(const VobData& a, const VobData& b) {
    if (DvdVideoAttributes(a) != DvdVideoAttributes(b) || a.audioCount != b.audioCount ||
        a.subPictureStreams != b.subPictureStreams)
        return false;
    for (uint32_t k = 0; k < a.audioCount; ++k) {
        const int sa = PresentAudioStream(a, k);
        const int sb = PresentAudioStream(b, k);
        // The stream numbers must match as well as the attributes: a program chain takes its
        // stream map from its first cell's VOB and uses it for the other cells.
        if (sa != sb || DvdAudioAttributes(a.audio[sa]) != DvdAudioAttributes(b.audio[sb]))
            return false;
    }
    return true;
}

// ---- program chains ------------------------------------------------------------------------

uint32_t PgcSize(const DvdPgc& pgc) {
    // The fixed part is 236 bytes, and a post command adds a 16-byte command table. The program
    // map is padded to an even length, then come 24 and 4 bytes per cell. Three programs with
    // three cells and no command take 236 + 4 + 72 + 12 = 324 bytes.
    uint32_t size = pgc.post != 0 ? 252 : 236;
    if (pgc.programCount != 0)
        size += ((pgc.programCount + 1u) & ~1u) + 24u * pgc.cellCount + 4u * pgc.cellCount;
    return size;
}

ResultCode StorePgc(const DvdPgc& pgc, const DvdVobSetView& set, uint8_t* out) {
    // The buffer must hold PgcSize bytes. Fields not set below, such as the pre-command count,
    // rely on this clearing.
    memset(out, 0, PgcSize(pgc));
    ResultCode status = kSuccess;
    out[2] = static_cast<uint8_t>(pgc.programCount);
    out[3] = static_cast<uint8_t>(pgc.cellCount);
    uint64_t frames = 0;
    const VobData* firstVob = nullptr;
    // Adds up the playing time before the cells are stored. A cell that can't be resolved is left
    // out here and reported by the second cell loop.
    for (uint32_t c = 0; c < pgc.cellCount; ++c) {
        const DvdVobEntry* entry = set.Find(pgc.cells[c].vobId);
        if (entry == nullptr || pgc.cells[c].cellIndex >= entry->vob->cellCount)
            continue;
        // The stream map comes from cell 0 alone; if that cell can't be resolved, the map stays
        // empty.
        if (firstVob == nullptr && c == 0)
            firstVob = entry->vob;
        frames += DvdTimeToFrames(entry->vob->cells[pgc.cells[c].cellIndex].playbackTime);
    }
    // An empty set has no frame rate. Code 255 falls into the 25-frame branch, so the time of a
    // chain without cells becomes 0x00000040.
    const uint8_t rate = set.count != 0 ? set.vobs[0].vob->frameRateCode : 255;
    PutBe32(out + 4, FramesToDvdTime(rate, frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames)));
    PutBe32(out + 8, pgc.userOps);
    if (firstVob != nullptr) {
        // Logical stream k plays the k-th present stream, as the attribute tables count them.
        for (uint32_t k = 0; k < firstVob->audioCount && k < kMaxAudioStreams; ++k) {
            const int stream = PresentAudioStream(*firstVob, k);
            // The top bit marks the logical stream as available: if stream 2 is the second one
            // present, entry 1 becomes 0x82.
            out[12 + 2 * k] = static_cast<uint8_t>(0x80 | stream);
        }
        if (firstVob->subPictureStreams != 0)
            PutBe32(out + 28, 0x80000000);
    }
    PutBe16(out + 156, pgc.next);
    PutBe16(out + 158, pgc.previous);
    PutBe16(out + 160, pgc.goUp);
    const uint32_t mapOffset = pgc.post != 0 ? 252 : 236;
    // The command table follows the fixed part: an 8-byte header with one post command and last
    // byte 15, then the 8-byte command. It moves the program map from 236 to 252.
    if (pgc.post != 0) {
        PutBe16(out + 228, 236);
        uint8_t* table = out + 236;
        PutBe16(table + 2, 1);
        PutBe16(table + 6, 15);
        Put64(table + 8, pgc.post);
    }
    // A chain without programs ends here with its map and cell offsets at zero, matching PgcSize,
    // which adds nothing for them.
    if (pgc.programCount == 0)
        return status;
    for (uint32_t i = 0; i < 16; ++i) {
        // All sixteen palette entries get the same neutral grey.
        const uint8_t colour[4] = {0x00, 0x80, 0x80, 0x80};
        memcpy(out + 164 + 4 * i, colour, 4);
    }
    // These steps must match PgcSize. With three programs, three cells and no command, the map is
    // at 236, playback records at 240 and positions at 312, ending at 324.
    const uint32_t playbackOffset = mapOffset + ((pgc.programCount + 1u) & ~1u);
    const uint32_t positionOffset = playbackOffset + 24u * pgc.cellCount;
    PutBe16(out + 230, mapOffset);
    PutBe16(out + 232, playbackOffset);
    PutBe16(out + 234, positionOffset);
    for (uint32_t p = 0; p < pgc.programCount; ++p)
        out[mapOffset + p] = pgc.programs[p];
    for (uint32_t c = 0; c < pgc.cellCount; ++c) {
        const DvdPgcCell& cell = pgc.cells[c];
        uint8_t* position = out + positionOffset + 4 * c;
        PutBe16(position, cell.vobId);
        // Cells are counted from 0 in memory and from 1 on the disc.
        position[3] = static_cast<uint8_t>(cell.cellIndex + 1);
        const DvdVobEntry* entry = set.Find(cell.vobId);
        // The position record is already written and the playback record stays zero. Storing goes
        // on with the next cell, but the caller gets the error.
        if (entry == nullptr || cell.cellIndex >= entry->vob->cellCount) {
            ReportInternalError("Cell not found in VideoDvdPgci::StoreObject()");
            status = kInternalError;
            continue;
        }
        uint8_t* playback = out + playbackOffset + 24 * c;
        // Bit 0x08 asks for seamless play and 0x02 announces a break in the system clock. The
        // first cell and one behind a still can't join seamlessly; a cell of the same VOB
        // continues both picture and clock, and one of another VOB joins seamlessly with a new
        // clock.
        if (c == 0 || pgc.cells[c - 1].still != 0)
            playback[0] = 0x02;
        else
            playback[0] = pgc.cells[c - 1].vobId == cell.vobId ? 0x08 : 0x0A;
        playback[2] = cell.still;
        const VobData& vob = *entry->vob;
        const VobCell& vc = vob.cells[cell.cellIndex];
        const VobuRecord& first = vob.vobus[vc.firstVobu];
        const VobuRecord& last = vob.vobus[vc.lastVobu];
        PutBe32(playback + 4, vc.playbackTime);
        // Pack numbers count from the start of the VOB, so the VOB's own start is added to give
        // sectors within the set.
        PutBe32(playback + 8, entry->start + first.firstPack);
        PutBe32(playback + 16, entry->start + last.firstPack);
        // The last sector belongs to the cell: a VOB at 1000 whose last VOBU begins at pack 200
        // with 50 packs ends at 1249.
        PutBe32(playback + 20, entry->start + last.firstPack + last.length - 1);
    }
    return status;
}

uint32_t PgcitSize(const DvdPgc& title) {
    // An 8-byte header and one 8-byte search pointer come before the chain.
    return 16 + PgcSize(title);
}

ResultCode StorePgcit(const DvdPgc& title, const DvdVobSetView& set, uint8_t* out) {
    memset(out, 0, 16);
    PutBe16(out, 1);
    // The last byte counted from the table's start: a chain of 324 bytes makes a table of 340 and
    // stores 339.
    PutBe32(out + 4, PgcSize(title) + 15);
    // The high bit marks an entry chain and the low bits name title 1, the one title of the set.
    out[8] = 0x81;
    PutBe32(out + 12, 16);
    return StorePgc(title, set, out + 16);
}

uint32_t PgciUtSize(const DvdPgc* const* pgcs, uint32_t count) {
    // One language unit with an 8-byte header, 8 bytes per menu and the chains; the leading 16
    // bytes are the table header and the pointer to that unit. Two chains of 252 bytes give 16 +
    // 24 + 504 = 544.
    uint32_t unit = 8 + 8 * count;
    for (uint32_t i = 0; i < count; ++i)
        unit += PgcSize(*pgcs[i]);
    return 16 + unit;
}

ResultCode StorePgciUt(const DvdPgc* const* pgcs, uint32_t count, const DvdVobSetView& set, uint8_t* out) {
    const uint32_t unitSize = PgciUtSize(pgcs, count) - 16;
    // Clears the headers and pointers; StorePgc clears the space of each chain itself.
    memset(out, 0, 16 + 8 + 8 * count);
    PutBe16(out, 1);
    PutBe32(out + 4, unitSize + 15);
    PutBe16(out + 8, 0xFFFF);
    uint8_t exists = 0;
    // Collects the menu types present into one byte, with types 2 and 3 sharing the top bit. A
    // root menu (3) and a chapter menu (7) together give 0x88.
    for (uint32_t i = 0; i < count; ++i) {
        switch (pgcs[i]->menuType) {
        case 2: case 3: exists |= 0x80; break;
        case 4: exists |= 0x40; break;
        case 5: exists |= 0x20; break;
        case 6: exists |= 0x10; break;
        case 7: exists |= 0x08; break;
        default: break;
        }
    }
    out[11] = exists;
    PutBe32(out + 12, 16);
    uint8_t* unit = out + 16;
    PutBe16(unit, count);
    PutBe32(unit + 4, unitSize - 1);
    // Chain offsets count from the start of the language unit, not of the table, and the first
    // chain lies behind the pointers.
    uint32_t offset = 8 + 8 * count;
    ResultCode status = kSuccess;
    for (uint32_t i = 0; i < count; ++i) {
        unit[8 + 8 * i] = static_cast<uint8_t>(0x80 | pgcs[i]->menuType);
        PutBe32(unit + 8 + 8 * i + 4, offset);
        const ResultCode stored = StorePgc(*pgcs[i], set, unit + offset);
        // Keeps the first failure while the remaining menus are still stored.
        if (status == kSuccess)
            status = stored;
        offset += PgcSize(*pgcs[i]);
    }
    return status;
}

// ---- address tables ------------------------------------------------------------------------

uint32_t CellAddressTableSize(const DvdVobSetView& set) {
    // Must count the same cells as StoreCellAddressTable writes, 12 bytes for each.
    uint32_t cells = 0;
    for (uint32_t i = 0; i < set.count; ++i)
        cells += set.vobs[i].vob->cellCount;
    return 8 + 12 * cells;
}

void StoreCellAddressTable(const DvdVobSetView& set, uint8_t* out) {
    const uint32_t size = CellAddressTableSize(set);
    memset(out, 0, size);
    PutBe16(out, set.count);
    PutBe32(out + 4, size - 1);
    uint8_t* entry = out + 8;
    for (uint32_t i = 0; i < set.count; ++i) {
        const DvdVobEntry& e = set.vobs[i];
        // Cell numbers start again at 1 in each VOB, so an entry is identified by VOB id and cell
        // number together.
        for (uint32_t c = 0; c < e.vob->cellCount; ++c) {
            const VobCell& cell = e.vob->cells[c];
            const VobuRecord& last = e.vob->vobus[cell.lastVobu];
            PutBe16(entry, e.id);
            entry[2] = static_cast<uint8_t>(c + 1);
            PutBe32(entry + 4, e.start + e.vob->vobus[cell.firstVobu].firstPack);
            // The last sector of the cell's last VOBU, itself included.
            PutBe32(entry + 8, e.start + last.firstPack + last.length - 1);
            entry += 12;
        }
    }
}

uint32_t VobuAdmapSize(const DvdVobSetView& set) {
    uint32_t units = 0;
    for (uint32_t i = 0; i < set.count; ++i)
        units += set.vobs[i].vob->vobuCount;
    return 4 + 4 * units;
}

// No clearing is needed, since the header and the entries cover every byte of the table. The
// entries are start sectors within the set, ascending if the VOBs are in order of their start.
void StoreVobuAdmap(const DvdVobSetView& set, uint8_t* out) {
    const uint32_t size = VobuAdmapSize(set);
    PutBe32(out, size - 1);
    uint8_t* entry = out + 4;
    for (uint32_t i = 0; i < set.count; ++i) {
        for (uint32_t u = 0; u < set.vobs[i].vob->vobuCount; ++u) {
            PutBe32(entry, set.vobs[i].start + set.vobs[i].vob->vobus[u].firstPack);
            entry += 4;
        }
    }
}

uint32_t PttSrptSize(uint32_t programs) {
    return 12 + 4 * programs;
}

// Lists one title whose chapter n is program n of chain 1. The 12 leading bytes are the header and
// the title's offset, so five chapters take 32 bytes and the stored last byte is 31.
void StorePttSrpt(uint32_t programs, uint8_t* out) {
    memset(out, 0, PttSrptSize(programs));
    PutBe16(out, 1);
    PutBe32(out + 4, 4 * programs + 11);
    PutBe32(out + 8, 12);
    for (uint32_t p = 0; p < programs; ++p) {
        PutBe16(out + 12 + 4 * p, 1);
        PutBe16(out + 14 + 4 * p, p + 1);
    }
}

// Stores one time map at offset 12 whose four bytes stay zero, meaning no time unit and no
// entries.
void StoreTmapt(uint8_t* out) {
    memset(out, 0, kTmaptSize);
    PutBe16(out, 1);
    PutBe32(out + 4, 15);
    PutBe32(out + 8, 12);
}

// ---- title set information file ------------------------------------------------------------

namespace {

bool VtsHasMenus(const VtsIfoInput& in) {
    return in.menuPgcCount != 0 || in.menuVobs.count != 0;
}

// Places a table of `bytes` at *offset when it fits the record buffer.
ResultCode PlaceTable(uint32_t bytes, const char* limitText, uint32_t* slot, uint32_t* offset) {
    // A table over 0x40000 bytes leaves both slot and offset as they were, so its place stays 0.
    if (bytes > kTableLimit) {
        ReportInternalError(limitText);
        return kInternalError;
    }
    *slot = *offset;
    *offset += RoundToSector(bytes);
    return kSuccess;
}

}  // namespace

ResultCode PlaceVtsIfo(const VtsIfoInput& in, IfoLayout* layout, uint32_t* titleAdmapOffset) {
    memset(layout, 0, sizeof *layout);
    // The first sector is taken by the block that StoreVtsiMat fills.
    uint32_t offset = kDvdSector;
    ResultCode status = kSuccess;
    // Placement goes on after a refused table, so each oversized one is reported, and the first
    // error is returned.
    auto place = [&](uint32_t bytes, const char* text, uint32_t* slot) {
        const ResultCode placed = PlaceTable(bytes, text, slot, &offset);
        if (status == kSuccess)
            status = placed;
    };
    place(PttSrptSize(in.titlePgc->programCount), "Size of title table exceeds limits of this implementation",
          &layout->offsets[kVtsPttSrpt]);
    place(PgcitSize(*in.titlePgc), "Size of program chain table exceeds limits of this implementation",
          &layout->offsets[kVtsPgcit]);
    // A table left out keeps offset 0 from the clearing above, which WriteVtsIfo takes as absent.
    if (VtsHasMenus(in))
        place(PgciUtSize(in.menuPgcs, in.menuPgcCount),
              "Size of language unit table of menu exceeds limits of this implementation",
              &layout->offsets[kVtsmPgciUt]);
    place(kTmaptSize, "", &layout->offsets[kVtsTmapt]);
    if (in.menuVobs.count != 0) {
        place(CellAddressTableSize(in.menuVobs), "Size of cell address table of menu exceeds limits of this implementation",
              &layout->offsets[kVtsmCadt]);
        place(VobuAdmapSize(in.menuVobs), "Size of VOBU address map of menu exceeds limits of this implementation",
              &layout->offsets[kVtsmVobuAdmap]);
    }
    place(CellAddressTableSize(in.titleVobs), "Size of cell address table exceeds limits of this implementation",
          &layout->offsets[kVtsCadtTable]);
    // The address map of the titles has no slot in the layout, so its offset is returned
    // separately and must be handed on to WriteVtsIfo.
    place(VobuAdmapSize(in.titleVobs), "Size of VOBU address map exceeds limits of this implementation",
          titleAdmapOffset);
    layout->size = offset;
    return status;
}

void StoreVtsiMat(const VtsIfoInput& in, const IfoLayout& layout, uint32_t titleAdmapOffset, uint8_t* out) {
    memset(out, 0, kDvdSector);
    memcpy(out, "DVDVIDEO-VTS", 12);
    // The last sector of the title set, counted from its information file. With the IFO at 1000
    // and a BUP of 10 sectors at 5000, this is 5000 + 10 - 1000 - 1 = 4009.
    PutBe32(out + 12, in.bupFirst + in.bupSectors - in.ifoFirst - 1);
    PutBe32(out + 28, layout.size / kDvdSector - 1);
    PutBe16(out + 32, 0x0011);
    // The last byte of this block, 2047.
    PutBe32(out + 128, 0x07FF);
    // Without menu VOBs these fields stay zero, although menu chains may still exist; their table
    // is entered below on its own.
    if (in.menuVobs.count != 0) {
        PutBe32(out + 192, in.menuVobFirst - in.ifoFirst);
        PutBe32(out + 216, layout.offsets[kVtsmCadt] / kDvdSector);
        PutBe32(out + 220, layout.offsets[kVtsmVobuAdmap] / kDvdSector);
        StoreSetAttributes(in.menuVobs, 1, out + 256, out + 340);
    }
    PutBe32(out + 196, in.titleVobFirst - in.ifoFirst);
    PutBe32(out + 200, layout.offsets[kVtsPttSrpt] / kDvdSector);
    PutBe32(out + 204, layout.offsets[kVtsPgcit] / kDvdSector);
    // Comes out as 0 when no menu table was placed.
    PutBe32(out + 208, layout.offsets[kVtsmPgciUt] / kDvdSector);
    PutBe32(out + 212, layout.offsets[kVtsTmapt] / kDvdSector);
    PutBe32(out + 224, layout.offsets[kVtsCadtTable] / kDvdSector);
    PutBe32(out + 228, titleAdmapOffset / kDvdSector);
    StoreSetAttributes(in.titleVobs, 8, out + 512, out + 596);
}

ResultCode WriteVtsIfo(const VtsIfoInput& in, const IfoLayout& layout, uint32_t titleAdmapOffset, uint8_t* out) {
    // The layout must come from a successful PlaceVtsIfo for the same input. A refused table has
    // offset 0 and would be written over the first sector.
    memset(out, 0, layout.size);
    StoreVtsiMat(in, layout, titleAdmapOffset, out);
    StorePttSrpt(in.titlePgc->programCount, out + layout.offsets[kVtsPttSrpt]);
    ResultCode status = StorePgcit(*in.titlePgc, in.titleVobs, out + layout.offsets[kVtsPgcit]);
    if (layout.offsets[kVtsmPgciUt] != 0) {
        const ResultCode stored = StorePgciUt(in.menuPgcs, in.menuPgcCount, in.menuVobs, out + layout.offsets[kVtsmPgciUt]);
        if (status == kSuccess)
            status = stored;
    }
    StoreTmapt(out + layout.offsets[kVtsTmapt]);
    if (in.menuVobs.count != 0) {
        StoreCellAddressTable(in.menuVobs, out + layout.offsets[kVtsmCadt]);
        StoreVobuAdmap(in.menuVobs, out + layout.offsets[kVtsmVobuAdmap]);
    }
    StoreCellAddressTable(in.titleVobs, out + layout.offsets[kVtsCadtTable]);
    StoreVobuAdmap(in.titleVobs, out + titleAdmapOffset);
    return status;
}

// ---- video manager information file --------------------------------------------------------

void MakeFirstPlayPgc(bool managerHasMenus, DvdPgc* pgc) {
    memset(pgc, 0, sizeof *pgc);
    // The chain has no programs or cells, just this one post command, so its size is 252 bytes
    // whichever command is chosen.
    pgc->post = managerHasMenus ? 0x3006000000420000ull : 0x3002000000010000ull;
}

void MakeFallbackTitleMenu(DvdPgc* pgc) {
    // Stands in for the title menu when the manager has no menu chains. It plays nothing and runs
    // its post command, the same one First Play uses on a disc without manager menus.
    memset(pgc, 0, sizeof *pgc);
    pgc->menuType = kMenuTitle;
    pgc->post = 0x3002000000010000ull;
}

namespace {

uint32_t TtSrptSize(const VmgIfoInput& in) {
    return 8 + 12u * in.titleCount;
}

uint32_t VtsAtrtSize(const VmgIfoInput& in) {
    // Per title a 4-byte offset and a 776-byte record; 98 titles need 76448 bytes, well within the
    // table limit.
    return 8 + 780u * in.titleCount;
}

}  // namespace

ResultCode PlaceVmgIfo(const VmgIfoInput& in, IfoLayout* layout) {
    memset(layout, 0, sizeof *layout);
    DvdPgc firstPlay;
    MakeFirstPlayPgc(in.menuPgcCount != 0, &firstPlay);
    // The First Play chain lies at byte 1024 in the first sector: 1024 + 252 = 1276 bytes round up
    // to 2048, where the tables begin.
    uint32_t offset = RoundToSector(1024 + PgcSize(firstPlay));
    ResultCode status = kSuccess;
    auto place = [&](uint32_t bytes, const char* text, uint32_t* slot) {
        const ResultCode placed = PlaceTable(bytes, text, slot, &offset);
        if (status == kSuccess)
            status = placed;
    };
    place(TtSrptSize(in), "Size of title table exceeds limits of this implementation", &layout->offsets[kTtSrpt]);
    DvdPgc fallback;
    MakeFallbackTitleMenu(&fallback);
    const DvdPgc* fallbackList[1] = {&fallback};
    // The menu table exists in either case. The same choice is made again in WriteVmgIfo, and both
    // must agree for the size to fit.
    const uint32_t menuBytes =
        in.menuPgcCount != 0 ? PgciUtSize(in.menuPgcs, in.menuPgcCount) : PgciUtSize(fallbackList, 1);
    place(menuBytes, "Size of language unit table of menu exceeds limits of this implementation",
          &layout->offsets[kVmgmPgciUt]);
    place(VtsAtrtSize(in), "Size of title set attribute table exceeds limits of this implementation",
          &layout->offsets[kVmgVtsAtrt]);
    if (in.menuVobs.count != 0) {
        place(CellAddressTableSize(in.menuVobs), "Size of cell address table of menu exceeds limits of this implementation",
              &layout->offsets[kVmgmCadt]);
        place(VobuAdmapSize(in.menuVobs), "Size of VOBU address map of menu exceeds limits of this implementation",
              &layout->offsets[kVmgmVobuAdmap]);
    }
    layout->size = offset;
    return status;
}

ResultCode WriteVmgIfo(const VmgIfoInput& in, const IfoLayout& layout, uint8_t* out) {
    memset(out, 0, layout.size);
    DvdPgc firstPlay;
    // Built again from the same condition as in PlaceVmgIfo, as the layout doesn't carry the
    // chain.
    MakeFirstPlayPgc(in.menuPgcCount != 0, &firstPlay);
    memcpy(out, "DVDVIDEO-VMG", 12);
    PutBe32(out + 12, in.bupFirst + in.bupSectors - in.ifoFirst - 1);
    PutBe32(out + 28, layout.size / kDvdSector - 1);
    PutBe16(out + 32, 0x0011);
    PutBe16(out + 38, in.volumes);
    PutBe16(out + 40, in.volumeNumber);
    out[42] = 1;
    PutBe16(out + 62, in.titleCount);
    // The last byte of the information block including the First Play chain: 1023 + 252 = 1275.
    PutBe32(out + 128, 1023 + PgcSize(firstPlay));
    PutBe32(out + 132, 1024);
    if (in.menuVobs.count != 0) {
        PutBe32(out + 192, in.menuVobFirst - in.ifoFirst);
        PutBe32(out + 216, layout.offsets[kVmgmCadt] / kDvdSector);
        PutBe32(out + 220, layout.offsets[kVmgmVobuAdmap] / kDvdSector);
        StoreSetAttributes(in.menuVobs, 1, out + 256, out + 340);
    }
    PutBe32(out + 196, layout.offsets[kTtSrpt] / kDvdSector);
    PutBe32(out + 200, layout.offsets[kVmgmPgciUt] / kDvdSector);
    PutBe32(out + 208, layout.offsets[kVmgVtsAtrt] / kDvdSector);
    // First Play and the fallback menu have no cells, so no VOB is looked up for them.
    const DvdVobSetView none = {nullptr, 0};
    ResultCode status = StorePgc(firstPlay, none, out + 1024);

    uint8_t* tt = out + layout.offsets[kTtSrpt];
    PutBe16(tt, in.titleCount);
    PutBe32(tt + 4, 12u * in.titleCount + 7);
    for (uint32_t i = 0; i < in.titleCount; ++i) {
        uint8_t* e = tt + 8 + 12 * i;
        e[0] = in.titles[i].titleSetHasMenus ? 0x0D : 0x01;
        e[1] = 1;
        PutBe16(e + 2, in.titles[i].chapters);
        // A title set holds one title, so title 3 of the disc is title 1 of title set 3.
        e[6] = static_cast<uint8_t>(i + 1);
        e[7] = 1;
        PutBe32(e + 8, in.titles[i].titleSetStart);
    }

    DvdPgc fallback;
    MakeFallbackTitleMenu(&fallback);
    const DvdPgc* fallbackList[1] = {&fallback};
    const ResultCode menus =
        in.menuPgcCount != 0 ? StorePgciUt(in.menuPgcs, in.menuPgcCount, in.menuVobs, out + layout.offsets[kVmgmPgciUt])
                             : StorePgciUt(fallbackList, 1, none, out + layout.offsets[kVmgmPgciUt]);
    if (status == kSuccess)
        status = menus;

    uint8_t* atrt = out + layout.offsets[kVmgVtsAtrt];
    PutBe16(atrt, in.titleCount);
    PutBe32(atrt + 4, 780u * in.titleCount + 7);
    for (uint32_t i = 0; i < in.titleCount; ++i) {
        // The records follow the complete list of offsets. With three titles, the second record
        // starts at 8 + 12 + 776 = 796.
        const uint32_t recordOffset = 8 + 4u * in.titleCount + 776u * i;
        PutBe32(atrt + 8 + 4 * i, recordOffset);
        uint8_t* record = atrt + recordOffset;
        PutBe32(record, 775);
        // Requires vtsiMat to have been filled by StoreVtsiMat. Four bytes from 34 and the
        // attributes from 256 to 1023 are copied; with the leading length field they make 4 + 4 +
        // 768 = 776 bytes, hence the last byte 775.
        memcpy(record + 4, in.titles[i].vtsiMat + 34, 4);
        memcpy(record + 8, in.titles[i].vtsiMat + 256, 768);
    }
    if (in.menuVobs.count != 0) {
        StoreCellAddressTable(in.menuVobs, out + layout.offsets[kVmgmCadt]);
        StoreVobuAdmap(in.menuVobs, out + layout.offsets[kVmgmVobuAdmap]);
    }
    return status;
}
