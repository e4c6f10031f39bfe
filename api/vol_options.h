// The creation options of a volume: the ANSI record mxVolOptions turned into
// the wide record mxVolOptionsW from which every volume is created, with the
// checks made on the ANSI record's volume-set fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "qnapi32.h"

constexpr uint32_t kVolOptionsSize = MXVOLOPTIONS_SIZE;     // 200
constexpr uint32_t kVolOptionsWSize = MXVOLOPTIONSW_SIZE;   // 364
constexpr uint32_t kMaxVolumeType = 22;

static_assert(sizeof(mxVolOptions) == kVolOptionsSize, "mxVolOptions is 200 bytes");
static_assert(sizeof(mxVolOptionsW) == kVolOptionsWSize, "mxVolOptionsW is 364 bytes");

// The groups of volume types that share a layout after Format.
enum VolOptionsGroup : uint32_t {
    VOLOPT_PLAIN,       // 0
    VOLOPT_VCD,         // 1, 2, 3, 7, 8, 10, 11
    VOLOPT_DVD,         // 4, 5, 6, 9, 16
    VOLOPT_DATA,        // 12, 14, 21, 22
    VOLOPT_TRACKS,      // 13, 15
    VOLOPT_SESSION,     // 17, 18
    VOLOPT_HDDVD,       // 19, 20
    VOLOPT_NONE,        // above 22
};

VolOptionsGroup GetVolOptionsGroup(uint32_t format);

bool IsAcceptedVolOptionsLength(uint32_t length);    // 200, 196, 192, 188
bool IsAcceptedVolOptionsWLength(uint32_t length);   // 364, 360

// Fills a zeroed wide record from an ANSI record of `length` bytes (one of the
// accepted lengths; the caller has checked that they are readable). Only the
// bytes the record holds are read: a field that runs past a shorter record
// reads as zeros. 0, or 4 with the message of the failed check.
[[nodiscard]] ResultCode VolOptionsToWide(const mxVolOptions* ansi, uint32_t length, mxVolOptionsW* wide);

// The checks of the volume-set fields of an ANSI record, in their order; every
// failure prints its text and gives 4. The identifiers may lie in fields that
// are not terminated: at most capacity + 1 bytes of each are read, and the
// catalogue number is read up to catalogueSize bytes (a missing one is null).
[[nodiscard]] ResultCode CheckVolumeSetFields(uint32_t setSize, uint32_t setIdCapacity, uint32_t sequence, const char* setId,
                                const char* volumeId, uint32_t volumeIdCapacity, const char* catalogue,
                                size_t catalogueSize);

// Step 4 of the checks alone: a catalogue number is empty or exactly 13 digits.
[[nodiscard]] ResultCode CheckCatalogueNumber(const char* catalogue, size_t catalogueSize);
