// The analysis of MPEG program streams and still pictures into video objects,
// on the input's bytes; an accepted stream then has its navigation data and
// its information-file tables built.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvd/ifo_tables.h"
#include "dvd/nav_pack.h"
#include "dvd/still_mux.h"
#include "dvd/vob_analyzer.h"
#include "dvd/vob_data.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

// The analyzer fills the vob that every later step reads, so the tables are built only from a
// stream it has accepted. A refused input is a normal result and returns 0; only a contradiction
// in an accepted one aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VobData vob;
    VobAnalyzer analyzer(&vob);
    // 00 00 01 B3 is the MPEG sequence header start code; such input goes to the analyzer whole,
    // all other input pack by pack.
    const bool elementary = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xB3;
    ResultCode status = kSuccess;
    if (elementary) {
        status = analyzer.ProcessElementary(data, static_cast<uint32_t>(size));
    } else {
        bool ended = false;
        // The last piece may be short: an input of two and a half packs gives two full pieces and
        // a half one. Nothing behind the pack that sets ended is passed on.
        for (size_t at = 0; at < size && !ended && status == kSuccess; at += kDvdPackSize) {
            const uint32_t piece = static_cast<uint32_t>(size - at < kDvdPackSize ? size - at : kDvdPackSize);
            status = analyzer.ProcessPack(data + at, piece, &ended);
        }
    }
    if (status == kSuccess)
        status = analyzer.Finish(size);
    if (status != kSuccess)
        return 0;
    // What an accepted stream gives must describe it.
    if (vob.vobuCount == 0 || vob.cellCount == 0 || vob.cellCount > kMaxVobCells)
        abort();
    uint64_t packs = 0;
    // Summed in 64 bits, so that 32-bit lengths cannot wrap to a total that happens to match.
    for (uint32_t i = 0; i < vob.vobuCount; ++i)
        packs += vob.vobus[i].length;
    if (packs != vob.sizePacks)
        abort();
    std::vector<uint8_t> pack(kDvdPackSize);
    for (uint32_t i = 0; i < vob.vobuCount; ++i)
        WriteNavData(vob, i, NavContext{0, 1, kButtonJumpTitle, nullptr, 0}, pack.data());
    const uint32_t entries[3] = {0, 45000, 90000};
    if (DefineVobCells(&vob, entries, 3) != kSuccess)
        abort();
    const DvdVobEntry entry = {&vob, 1, 0};
    const DvdVobSetView set = {&entry, 1};
    DvdPgc pgc = {};
    // Cell c, counted from 0, starts program c + 1 in the 1-based cell numbers. Past kMaxPrograms
    // no program is added, which keeps the index inside the array.
    for (uint32_t c = 0; c < vob.cellCount; ++c) {
        pgc.cells[c] = {1, static_cast<uint8_t>(c), 0};
        if (c < kMaxPrograms)
            pgc.programs[pgc.programCount++] = static_cast<uint8_t>(c + 1);
    }
    pgc.cellCount = static_cast<uint16_t>(vob.cellCount);
    // The three tables are written one over the other from the start, so the sum of their sizes
    // has room for each.
    std::vector<uint8_t> out(PgcitSize(pgc) + CellAddressTableSize(set) + VobuAdmapSize(set));
    if (StorePgcit(pgc, set, out.data()) != kSuccess)
        abort();
    StoreCellAddressTable(set, out.data());
    StoreVobuAdmap(set, out.data());
    return 0;
}
