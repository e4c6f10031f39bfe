/*
 * Corrects the big-endian sector fields of copied DVD-Audio IFOs to where their files lie on the
 * new disc. LoadAudioSearchTables reads the manager's two search tables into AudioSearchTables,
 * which UpdateAtsIfo and RebuildSappt consult beside an AudioDiscLayout; UpdateAmgIfo instead
 * finds the tables inside the piece it patches. A layout must start from ClearAudioDiscLayout, so
 * that files not entered afterwards count as absent. Title set numbers taken from a table are
 * checked before they serve as array indexes. CheckAmgIfo runs the same loader over a head held in
 * memory.
 */
#include "dvd/dvd_audio_ifo.h"

#include <cstdio>
#include <cstring>

#include "base/report.h"

namespace {

enum : uint32_t { kSector = 2048 };

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void Put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A field relative to the IFO's own first sector; 0 where the file does not exist.
uint32_t Relative(uint32_t sector, uint32_t ifo) {
    return sector == kNoSector || ifo == kNoSector ? 0 : sector - ifo;
}

// The size test comes first, so a match also guarantees that the fixed fields patched below, up to
// byte 203, lie inside the piece.
bool Carries(const uint8_t* piece, uint32_t size, const char* identifier) {
    return size >= kAudioIfoMinimum && memcmp(piece, identifier, 12) == 0;
}

ResultCode BadTitleSet(const char* where, uint32_t number) {
    char text[120];
    snprintf(text, sizeof text, "Illegal title set number %u in a search table of the %s", number, where);
    ReportText(LEVEL_ERROR, text);
    return kBadProjectFile;
}

bool ValidTitleSet(uint32_t number) {
    return number >= 1 && number <= kAudioTitleSets;
}

// A search table as it lies inside a piece of the manager's IFO.
struct PieceTable {
    uint8_t* start = nullptr;
    uint32_t entries = 0;
};

// Follows the sector pointer at `field`. A pointer of 0 or one past the piece gives a table
// without entries, so the callers' loops do nothing; a table cut off by the end of the piece keeps
// its complete entries.
PieceTable TableInPiece(uint8_t* piece, uint32_t size, uint32_t field) {
    PieceTable table;
    // The product needs 64 bits: sector 0x200000 times 2048 would wrap to 0 in 32 bits and pass
    // for an absent table.
    const uint64_t offset = uint64_t{Get32(piece + field)} * kSector;
    if (offset == 0 || offset + 4 > size)
        return table;
    table.start = piece + offset;
    const uint32_t count = uint32_t{table.start[0]} << 8 | table.start[1];
    uint32_t end = uint32_t{table.start[2]} << 8 | table.start[3];
    if (end >= kAudioSrptSize)
        end = kAudioSrptSize - 1;
    // Entries lie within the count, the end address and the piece.
    uint64_t room = offset + end + 1 <= size ? end + 1 : size - offset;
    // The four header bytes come off before the division: an end address of 31 means 32 bytes, 28
    // of them entries, hence 2 entries.
    room = room < 4 ? 0 : (room - 4) / kAudioSrptEntry;
    table.entries = count < room ? count : static_cast<uint32_t>(room);
    return table;
}

}  // namespace

// The clamp keeps Entry() inside `bytes` whatever end address is stored. A full table of 1390
// bytes has room for (1390 - 4) / 14 = 99 entries.
uint32_t AudioSearchTable::UsableEntries() const {
    const uint32_t end = End() < kAudioSrptSize ? End() : kAudioSrptSize - 1u;
    const uint32_t room = end + 1 < 4 ? 0 : (end + 1 - 4) / kAudioSrptEntry;
    return Count() < room ? Count() : room;
}

ResultCode LoadAudioSearchTables(IfoReader read, void* context, uint64_t fileSize, AudioSearchTables* tables) {
    // Tables that are skipped or read short depend on this: their unread bytes stay 0, which gives
    // a count of 0 or zeroed tail bytes.
    memset(tables, 0, sizeof *tables);
    uint8_t head[kAudioAmgHead] = {};
    ResultCode status = kSuccess;
    if (fileSize < kAudioAmgHead) {
        ReportText(LEVEL_ERROR, "Information file of the DVD Audio Manager is too short");
        return kFileTooShort;
    }
    status = read(context, 0, head, kAudioAmgHead);
    if (status != kSuccess)
        return status;
    if (memcmp(head, "DVDAUDIO-AMG", 12) != 0)
        return kSuccess;
    for (uint32_t i = 0; i < 2 && status == kSuccess; ++i) {
        const uint64_t offset = uint64_t{Get32(head + 196 + 4 * i)} * kSector;
        if (offset == 0)
            continue;
        AudioSearchTable& table = tables->table[i];
        if (offset + 4 > fileSize) {
            ReportText(LEVEL_ERROR, "Search table lies outside the information file of the DVD Audio Manager");
            status = kBadProjectFile;
            break;
        }
        const uint64_t left = fileSize - offset;
        // A table near the end of the file may have fewer than 1390 bytes left; only those are
        // requested, because the reader treats a short read as a failure.
        const uint32_t size = left < kAudioSrptSize ? static_cast<uint32_t>(left) : uint32_t{kAudioSrptSize};
        status = read(context, offset, table.bytes, size);
        if (status != kSuccess)
            break;
        // An end address beyond the buffer is lowered to 1389 in this copy. The next test then
        // holds it against the bytes really read, so with 1000 bytes left the table is still
        // refused.
        if (table.End() >= kAudioSrptSize) {
            table.bytes[2] = (kAudioSrptSize - 1) >> 8;
            table.bytes[3] = (kAudioSrptSize - 1) & 0xFF;
        }
        if (uint32_t{table.End()} + 1 > size) {
            ReportText(LEVEL_ERROR, "Search table lies outside the information file of the DVD Audio Manager");
            status = kBadProjectFile;
        }
        for (uint32_t e = 0; e < table.UsableEntries() && status == kSuccess; ++e) {
            if (!ValidTitleSet(table.Entry(e)[8]))
                status = BadTitleSet("DVD Audio Manager", table.Entry(e)[8]);
        }
    }
    if (status != kSuccess)
        memset(tables, 0, sizeof *tables);
    return status;
}

void ClearAudioDiscLayout(AudioDiscLayout* at) {
    // Bytes of 0xFF make each 32-bit field 0xFFFFFFFF, which is kNoSector.
    memset(at, 0xFF, sizeof *at);
}

ResultCode UpdateAmgIfo(uint8_t* piece, uint32_t size, const AudioDiscLayout& at) {
    if (!Carries(piece, size, "DVDAUDIO-AMG"))
        return kSuccess;
    // A table found here starts at a non-zero multiple of 2048, so the header fields written below
    // cannot overlap its entries.
    const PieceTable tables[2] = {TableInPiece(piece, size, 196), TableInPiece(piece, size, 200)};
    // Every entry is checked before the first byte changes.
    for (const PieceTable& table : tables) {
        for (uint32_t i = 0; i < table.entries; ++i) {
            const uint32_t number = table.start[4 + i * kAudioSrptEntry + 8];
            if (!ValidTitleSet(number))
                return BadTitleSet("DVD Audio Manager", number);
        }
    }
    Put32(piece + 12, Relative(at.amgBupLast, at.amgIfo));
    Put32(piece + 48, Relative(at.asvsIfo, at.amgIfo));
    Put32(piece + 192, Relative(at.amgMenu, at.amgIfo));
    for (const PieceTable& table : tables) {
        for (uint32_t i = 0; i < table.entries; ++i) {
            uint8_t* entry = table.start + 4 + i * kAudioSrptEntry;
            const uint32_t index = entry[8] - 1u;
            // The top bit of byte 0 marks an audio entry and decides whether byte 8 indexes the
            // audio or the video title sets.
            const uint32_t ifo = (entry[0] & 0x80) != 0 ? at.atsIfo[index] : at.vtsIfo[index];
            // An entry whose file is absent keeps its old sector, unlike the header fields above,
            // which Relative sets to 0.
            if (ifo != kNoSector && at.amgIfo != kNoSector)
                Put32(entry + 10, ifo - at.amgIfo);
        }
    }
    return kSuccess;
}

ResultCode UpdateAsvsIfo(uint8_t* piece, uint32_t size, const AudioDiscLayout& at) {
    if (Carries(piece, size, "DVDAUDIOASVS"))
        Put32(piece + 16, Relative(at.asvsObjects, at.asvsIfo));
    return kSuccess;
}

ResultCode UpdateAtsIfo(uint8_t* piece, uint32_t size, uint32_t number, const AudioDiscLayout& at,
                        const AudioSearchTables& tables) {
    if (!Carries(piece, size, "DVDAUDIO-ATS"))
        return kSuccess;
    if (!ValidTitleSet(number)) {
        ReportInternalError("Illegal title set in UpdateAtsIfo()");
        return kInternalError;
    }
    const uint32_t ifo = at.atsIfo[number - 1];
    // A set with its own audio objects needs no search tables: byte 192 is cleared and byte 196
    // gets the distance from its IFO to the objects.
    if (at.atsObjects[number - 1] != kNoSector) {
        Put32(piece + 12, Relative(at.atsBupLast[number - 1], ifo));
        Put32(piece + 192, 0);
        Put32(piece + 196, Relative(at.atsObjects[number - 1], ifo));
        return kSuccess;
    }
    // Without audio objects the set plays the objects of a video title set,
    // which the manager pairs with it through entries of the same index.
    const AudioSearchTable& second = tables.table[1];
    const AudioSearchTable& first = tables.table[0];
    // The entry count serves as the mark for "not found". The loop runs only while `found` still
    // holds it, so the first matching entry wins.
    uint32_t found = second.UsableEntries();
    for (uint32_t i = 0; i < second.UsableEntries() && found == second.UsableEntries(); ++i) {
        const uint8_t* entry = second.Entry(i);
        if ((entry[0] & 0x80) != 0 && entry[8] == number)
            found = i;
    }
    uint32_t vtsIfoField = 0, vtsObjectsField = 0;
    // The index comes from the second table but is used in the first, which may be shorter, so it
    // is checked against both.
    const bool paired = found < second.UsableEntries() && found < first.UsableEntries();
    if (paired) {
        const uint32_t video = first.Entry(found)[8];
        if (!ValidTitleSet(video))
            return BadTitleSet("DVD Audio Manager", video);
        const uint32_t vtsIfo = at.vtsIfo[video - 1];
        const uint32_t vtsObjects = at.vtsObjects[video - 1];
        if (vtsIfo != kNoSector && vtsObjects != kNoSector && at.amgIfo != kNoSector) {
            // The two fields have different bases. With the manager's IFO at 300, the video set's
            // IFO at 5000 and its objects at 5016, they become 4700 and 16.
            vtsIfoField = vtsIfo - at.amgIfo;
            vtsObjectsField = vtsObjects - vtsIfo;
        }
    }
    Put32(piece + 12, Relative(at.atsBupLast[number - 1], ifo));
    // Without a pair, bytes 192 to 199 keep the values of the source; with a pair whose files are
    // absent, they become 0.
    if (paired) {
        Put32(piece + 192, vtsIfoField);
        Put32(piece + 196, vtsObjectsField);
    }
    return kSuccess;
}

void RebuildSappt(uint8_t* block, const AudioDiscLayout& at, const AudioSearchTables& tables) {
    if (memcmp(block, "DVDAUDIOSAPP", 12) != 0)
        return;
    memset(block + 12, 0, kSamgBlock - 12);
    const AudioSearchTable& first = tables.table[0];
    uint32_t items = 0;
    for (uint32_t n = 1; n <= kAudioTitleSets; ++n) {
        if (at.atsIfo[n - 1] == kNoSector || at.atsObjects[n - 1] == kNoSector)
            continue;
        uint32_t titles = 0;
        for (uint32_t i = 0; i < first.UsableEntries(); ++i) {
            const uint8_t* entry = first.Entry(i);
            if ((entry[0] & 0x80) != 0 && entry[8] == n)
                ++titles;
        }
        // Items are packed without gaps for skipped sets. Even 99 of them end at byte 1600, well
        // inside the block.
        uint8_t* item = block + kSamgItemsAt + items * kSamgItem;
        item[0] = static_cast<uint8_t>(n);
        item[1] = static_cast<uint8_t>(titles < 255 ? titles : 255);
        // These are sectors on the medium itself, not distances from an IFO as in the other
        // updates.
        Put32(item + 4, at.atsIfo[n - 1]);
        Put32(item + 8, at.atsObjects[n - 1]);
        Put32(item + 12, at.atsObjectsLast[n - 1]);
        ++items;
    }
    block[12] = static_cast<uint8_t>(items >> 8);
    block[13] = static_cast<uint8_t>(items);
}

ResultCode FillSamgTransfer(uint8_t* transfer, uint32_t size) {
    if (size != kSamgFileSize) {
        ReportInternalError("Illegal transfer parameters in RawAudioDvdSimpleMgr::UpdateIfoFile()");
        return kInternalError;
    }
    // The first block is the source and stays untouched; the copies start at 16384 and the last
    // one at 114688.
    for (uint32_t at = kSamgBlock; at < size; at += kSamgBlock)
        memcpy(transfer + at, transfer, kSamgBlock);
    return kSuccess;
}

namespace {

struct HeadSource {
    const uint8_t* head;
    uint32_t length;
};

// Bytes of the file beyond the head read as zeros: an empty table, checked
// again when the tables are loaded for recording.
ResultCode ReadHead(void* context, uint64_t offset, uint8_t* out, uint32_t size) {
    const auto* source = static_cast<const HeadSource*>(context);
    memset(out, 0, size);
    // Comparing before subtracting keeps the unsigned difference from wrapping when the offset
    // lies past the head.
    if (offset < source->length) {
        const uint64_t left = source->length - offset;
        memcpy(out, source->head + offset, left < size ? static_cast<size_t>(left) : size);
    }
    return kSuccess;
}

}  // namespace

ResultCode CheckAmgIfo(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    if (length < 12 || memcmp(head, "DVDAUDIO-AMG", 12) != 0)
        return kSuccess;
    HeadSource source = {head, length};
    AudioSearchTables tables;
    // The real file size is passed, not `length`, so a table beyond the head but inside the file
    // is not refused.
    return LoadAudioSearchTables(ReadHead, &source, fileSize, &tables);
}
