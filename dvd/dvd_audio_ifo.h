// The information files of a DVD-Audio disc as they are copied from prepared
// sources: the audio manager's two search tables, the sector fields of the
// audio manager, still video set and audio title set IFOs corrected to where
// the files lie, and the simple audio manager's play-item table rebuilt from
// the audio title sets. Pure functions on bytes, big-endian.
#pragma once

#include <cstdint>

#include "base/result.h"

enum : uint32_t {
    kAudioTitleSets = 99,
    kAudioVideoTitleSets = 99,      // DVD-Video title sets a DVD-Audio disc may carry
    kAudioSrptSize = 1390,          // bytes of a search table as it is read
    kAudioSrptEntry = 14,
    kAudioAmgHead = 358,            // bytes of the manager's head read before its tables
    kAudioIfoMinimum = 1025,        // a shorter piece is recorded unchanged
    kSamgBlock = 16384,             // the simple audio manager, repeated
    kSamgFileSize = 0x20000,        // eight copies of it
    kNoSector = 0xFFFFFFFFu,
};

// One search table of the audio manager: a u16 entry count, a u16 end
// address (its last byte, relative to its start) and 14-byte entries from byte 4.
struct AudioSearchTable {
    uint8_t bytes[kAudioSrptSize];
    uint16_t Count() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
    uint16_t End() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
    // The entries that lie within both the count and the end address.
    uint32_t UsableEntries() const;
    const uint8_t* Entry(uint32_t index) const { return bytes + 4 + index * kAudioSrptEntry; }
};

struct AudioSearchTables {
    AudioSearchTable table[2];
};

// Reads `size` bytes at `offset` of an IFO source; anything short is a failure.
using IfoReader = ResultCode (*)(void* context, uint64_t offset, uint8_t* out, uint32_t size);

// Reads both search tables of the audio manager's IFO source of `fileSize`
// bytes. A head without the manager's identifier reads as zeros (no tables).
// A table whose head lies outside the file, or whose end address reaches past
// it, or an entry naming a title set outside 1 to 99 is refused (kBadProjectFile
// with a message); any failure clears both tables.
[[nodiscard]] ResultCode LoadAudioSearchTables(IfoReader read, void* context, uint64_t fileSize,
                                               AudioSearchTables* tables);

// Where the files of the disc lie: sectors on the medium, kNoSector for a file
// that does not exist. Title sets by index (set n at n - 1).
struct AudioDiscLayout {
    uint32_t amgIfo, amgMenu, amgBupLast;
    uint32_t asvsIfo, asvsObjects, asvsBupLast;
    uint32_t atsIfo[kAudioTitleSets], atsObjects[kAudioTitleSets], atsObjectsLast[kAudioTitleSets],
        atsBupLast[kAudioTitleSets];
    uint32_t vtsIfo[kAudioVideoTitleSets], vtsObjects[kAudioVideoTitleSets];
};
// A layout in which no file exists.
void ClearAudioDiscLayout(AudioDiscLayout* at);

// The corrections of the first piece of an IFO source. A piece shorter than
// kAudioIfoMinimum or with another identifier is left as it is. A search table
// entry naming a title set outside 1 to 99 refuses the piece (kBadProjectFile,
// with a message) before anything is changed.
[[nodiscard]] ResultCode UpdateAmgIfo(uint8_t* piece, uint32_t size, const AudioDiscLayout& at);
[[nodiscard]] ResultCode UpdateAsvsIfo(uint8_t* piece, uint32_t size, const AudioDiscLayout& at);
// Audio title set `number` (1-based); its tables come from LoadAudioSearchTables.
[[nodiscard]] ResultCode UpdateAtsIfo(uint8_t* piece, uint32_t size, uint32_t number, const AudioDiscLayout& at,
                                      const AudioSearchTables& tables);

// The simple audio manager's play items, rebuilt in its first kSamgBlock
// bytes when they begin with its identifier (else they stay as they are):
//   bytes 12-13   number of play items
//   bytes 14-15   0
//   from byte 16  16-byte items, one per audio title set with object files, by set number:
//     0       the audio title set's number
//     1       how many audio entries of the manager's first search table name that set
//     2-3     0
//     4-7     first sector of the set's IFO on the medium
//     8-11    first sector of its first AOB file
//     12-15   last sector of its last AOB file
// The rest of the block is zeroed.
enum : uint32_t { kSamgItemsAt = 16, kSamgItem = 16 };
void RebuildSappt(uint8_t* block, const AudioDiscLayout& at, const AudioSearchTables& tables);

// Fills a transfer of exactly kSamgFileSize bytes, whose first block holds the
// simple audio manager, with seven more copies of it.
[[nodiscard]] ResultCode FillSamgTransfer(uint8_t* transfer, uint32_t size);

// Checks the search tables of an audio manager's IFO head (`length` bytes read
// of a file of `fileSize`): each must lie within the file and name only title
// sets 1 to 99. Tables beyond the head are checked when they are loaded. A
// head without the identifier passes: it is recorded as it is.
[[nodiscard]] ResultCode CheckAmgIfo(const uint8_t* head, uint32_t length, uint64_t fileSize);
