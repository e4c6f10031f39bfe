// The checks and corrections of prepared information files. The bytes come
// from outside: every offset and count they hold is bounded by the file and
// by the table it belongs to before anything is read or changed through it.
#include <cstdio>
#include <cstring>

#include "dvd/raw_dvd_file_set.h"

namespace {

struct IfoLayout {
    const char* identifier;   // 12 bytes
    uint32_t minimum;         // bytes a correctable piece holds at least
    uint32_t entrySize;       // title search entries (0: none)
    uint32_t setNumberAt;     // where an entry names its title set
    bool setNumberHalf;       // a 16-bit number (else one byte)
    uint32_t sectorAt;        // where an entry holds the title set's sector
    uint32_t ownLastSector;   // where the file names its own last sector (0: not given)
    uint32_t tablesFrom;      // the sector fields of the tables it holds
    uint32_t tablesTo;
};

const IfoLayout& LayoutOf(IfoKind kind) {
    static const IfoLayout kLayouts[] = {
        {"DVDVIDEO-VMG", 1025, 12, 6, false, 8, 28, 196, 224},
        {"DVDVIDEO-VTS", 1025, 0, 0, false, 0, 28, 200, 232},
        {"HVDVD-VMG100", 1159, 16, 8, true, 12, 0, 196, 200},
        {"STANDARD-VTS", 1151, 0, 0, false, 0, 0, 0, 0},
    };
    return kLayouts[static_cast<int>(kind)];
}

bool Fail(char* why, size_t size, const char* format, uint64_t a = 0, uint64_t b = 0) {
    if (why != nullptr && size != 0)
        snprintf(why, size, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return false;
}

}  // namespace

bool CheckIfo(IfoKind kind, const uint8_t* head, uint32_t length, uint64_t fileSize, uint32_t maxTitleSets, char* why,
              size_t size) {
    const IfoLayout& layout = LayoutOf(kind);
    if (why != nullptr && size != 0)
        why[0] = 0;
    // Files of another kind are recorded as they are.
    if (length < 12 || memcmp(head, layout.identifier, 12) != 0)
        return true;
    if (fileSize < layout.minimum || length < layout.minimum)
        return Fail(why, size, "the file of %llu bytes is shorter than its header of %llu bytes", fileSize,
                    layout.minimum);
    if (layout.ownLastSector != 0) {
        const uint64_t claimed = (uint64_t{IfoWord(head + layout.ownLastSector)} + 1) * kRawSectorSize;
        if (claimed > fileSize)
            return Fail(why, size, "it is truncated: it claims %llu bytes, the file holds %llu", claimed, fileSize);
    }
    for (uint32_t at = layout.tablesFrom; at < layout.tablesTo; at += 4) {
        const uint64_t sector = IfoWord(head + at);
        if (sector != 0 && sector * kRawSectorSize >= fileSize)
            return Fail(why, size, "the table named at byte %llu lies at sector %llu, past the end of the file", at,
                        sector);
    }
    if (layout.entrySize == 0)
        return true;
    const uint64_t sector = IfoWord(head + 196);
    if (sector == 0)
        return true;
    const uint64_t table = sector * kRawSectorSize;
    if (table + 8 > fileSize)
        return Fail(why, size, "the title search table at sector %llu lies past the end of the file", sector);
    // Only the first piece is corrected; a table behind it is not read.
    if (table + 8 > length)
        return true;
    const uint32_t count = IfoHalf(head + table);
    const uint64_t end = table + uint64_t{IfoWord(head + table + 4)} + 1;
    if (end > fileSize)
        return Fail(why, size, "the title search table ends at byte %llu, past the end of the file", end);
    if (8 + uint64_t{count} * layout.entrySize > end - table)
        return Fail(why, size, "the title search table claims %llu entries in %llu bytes", count, end - table);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = table + 8 + uint64_t{i} * layout.entrySize;
        if (entry + layout.entrySize > length)
            break;
        const uint32_t number =
            layout.setNumberHalf ? IfoHalf(head + entry + layout.setNumberAt) : head[entry + layout.setNumberAt];
        if (number < 1 || number > maxTitleSets)
            return Fail(why, size, "title %llu names title set %llu, which cannot exist", i + 1, number);
    }
    return true;
}

void PatchIfo(IfoKind kind, uint8_t* piece, uint32_t length, const IfoPlaces& places) {
    const IfoLayout& layout = LayoutOf(kind);
    if (length < layout.minimum || memcmp(piece, layout.identifier, 12) != 0 || places.ifo == kRawNoSector)
        return;
    if (places.bupLast != kRawNoSector)
        PutIfoWord(piece + 12, places.bupLast - places.ifo);
    switch (kind) {
    case IfoKind::VideoVmg:
        PutIfoWord(piece + 192, places.menus);
        break;
    case IfoKind::HdVmg:
        PutIfoWord(piece + 188, places.firstMenu);
        PutIfoWord(piece + 192, places.menus);
        break;
    case IfoKind::VideoVts:
    case IfoKind::HdVts:
        PutIfoWord(piece + 192, places.menus);
        PutIfoWord(piece + 196, places.titles);
        return;
    }
    const uint64_t sector = IfoWord(piece + 196);
    const uint64_t table = sector * kRawSectorSize;
    if (sector == 0 || table + 8 > length || places.titleSetIfo == nullptr)
        return;
    const uint32_t count = IfoHalf(piece + table);
    const uint64_t end = table + uint64_t{IfoWord(piece + table + 4)} + 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = table + 8 + uint64_t{i} * layout.entrySize;
        if (entry + layout.entrySize > length || entry + layout.entrySize > end)
            break;
        const uint32_t number =
            layout.setNumberHalf ? IfoHalf(piece + entry + layout.setNumberAt) : piece[entry + layout.setNumberAt];
        // Number 0 names no title set: counting from 1 it would be index -1.
        if (number == 0)
            continue;
        const uint32_t at = places.titleSetIfo(places.context, number);
        if (at != kRawNoSector && at >= places.ifo)
            PutIfoWord(piece + entry + layout.sectorAt, at - places.ifo);
    }
}
