/*
 * Checks the options record for a new image and hands back a copy, which stays all zero unless the
 * length, the medium and the second word have passed.
 */
#include <cstring>

#include "api/vol_api.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "platform/msglib.h"

namespace {

// The media the library can make images of (the drive numbering).
[[nodiscard]] ResultCode CheckImageMedium(DriveMediumType medium) {
    switch (medium) {
    case MEDIUM_NONE:
        return kDriveNotReady;
    case 0: case 1: case 2: case 10: case 11: case 12: case 13: case 14: case 15: case 17: case 18:
    case 19: case 20: case 21: case 40: case 41: case 42: case 43: case 50: case 51: case 54:
        return kSuccess;
    default:
        return kWrongMedium;
    }
}

}  // namespace

ResultCode CheckImageOptions(const void* record, void* copy) {
    memset(copy, 0, kImageOptionsSize);
    // The length word must be readable before it can be compared; the full record is probed only
    // once that length is right.
    if (record == nullptr || ResIsBadReadPtr(record, 4) != 0)
        return kBadPointer;
    uint32_t words[5];
    memcpy(words, record, 4);
    if (words[0] != kImageOptionsSize) {
        ReportBadValue("mxImageOptions::StructLength");
        return kBadParameter;
    }
    if (ResIsBadReadPtr(record, kImageOptionsSize) != 0)
        return kBadPointer;
    memcpy(words, record, sizeof words);
    const ResultCode rc = CheckImageMedium(ApiMediumToDriveMedium(words[2]));
    if (rc != kSuccess)
        return rc;
    if (words[1] > 1)
        return kNotAllowed;
    // The copy is made from the same local words that were checked, not from the caller's memory
    // again.
    memcpy(copy, words, sizeof words);
    return kSuccess;
}
