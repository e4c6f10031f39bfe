/*
 * Translates foreign error numbers into ResultCode by switches and tables. FsMapError splits a
 * status word into bytes and tries its forms in a fixed order: driver code, carried ResultCode,
 * ASC, then sense key, each step running only if the earlier ones gave no answer. MapDosError and
 * MapCopyError are single lookups that print nothing. Numbers without an entry end as
 * kInternalError, or as kDriveError when the sense key decides.
 */
#include "base/result.h"

#include "base/report.h"

namespace {

// Both markers stay inside FsMapError: this one sends the status on to the later steps, the other
// becomes kInternalError with a report.
constexpr uint32_t kContinueWithCarriedForm = 0xFFFFFFFFu;  // driver code 5
constexpr uint32_t kUnknownDriverCode = 0xFFFFFFFEu;

// Driver code (0..39) to result; the two markers above need further steps.
constexpr uint32_t kDriverCodeResults[40] = {
    /* 0 */ 0, 108, 400, kUnknownDriverCode, 7, kContinueWithCarriedForm, 5, kUnknownDriverCode,
    /* 8 */ kUnknownDriverCode, 2, kUnknownDriverCode, 1, 6, 5, 3, kUnknownDriverCode,
    /* 16 */ 1, kUnknownDriverCode, kUnknownDriverCode, 107, kUnknownDriverCode, kUnknownDriverCode,
    /* 22 */ 4, kUnknownDriverCode, 1, kUnknownDriverCode, kUnknownDriverCode, kUnknownDriverCode,
    /* 28 */ 203, kUnknownDriverCode, 202, kUnknownDriverCode, kUnknownDriverCode, kUnknownDriverCode,
    /* 34 */ kUnknownDriverCode, kUnknownDriverCode, kUnknownDriverCode, kUnknownDriverCode,
    /* 38 */ kUnknownDriverCode, 106,
};

constexpr uint32_t kDriverCodeBadParameter = 22;

[[nodiscard]] ResultCode ResultOfAsc(uint32_t asc) {
    switch (asc) {
    case 0x06: case 0x27: case 0x32: case 0x5D: case 0x73:
        return kMediumProtected;
    case 0x08: case 0x1B: case 0x3E: case 0x53: case 0x65:
        return kDriveHardware;
    case 0x0C: case 0x50: case 0x51: case 0x72:
        return kWriteError;
    case 0x21: case 0x2E: case 0x63:
        return kReadError;
    case 0x30: case 0x31: case 0x57:
        return kWrongMedium;
    case 0x3A: case 0x5A:
        return kMediumNotPresent;
    default:
        // 0 means that the ASC decides nothing, and the caller then asks the sense key.
        return asc >= 0x40 && asc <= 0x4C ? 104 : 0;
    }
}

[[nodiscard]] ResultCode ResultOfSenseKey(uint32_t key) {
    switch (key) {
    case 2: case 11: return kDriveNotReady;
    case 3: case 4: return kReadError;
    case 7: return kMediumProtected;
    case 8: return kBlankMedium;
    default: return kDriveError;
    }
}

void ReportUnknownErrorNumber() {
    ReportInternalError("Unknown error number detected in FsMapError()");
}

}  // namespace

ResultCode FsMapError(DevStatus status) {
    if (status == 0)
        return kSuccess;
    const uint32_t byte0 = status & 0xFFu;
    const uint32_t byte1 = (status >> 8) & 0xFFu;
    const uint32_t byte2 = (status >> 16) & 0xFFu;

    if (byte1 == 0x0F) {
        // Tested before the range check, so that 255 gives the internal error without the panic
        // message that 40 to 254 print.
        if (byte0 == 255)
            return kInternalError;
        if (byte0 >= 40) {
            ReportUnknownErrorNumber();
            return kInternalError;
        }
        const uint32_t mapped = kDriverCodeResults[byte0];
        if (mapped == kUnknownDriverCode) {
            ReportUnknownErrorNumber();
            return kInternalError;
        }
        // Code 22 has the ordinary table result 4, but is also reported as a bad request.
        if (byte0 == kDriverCodeBadParameter) {
            ReportBadRequest("Bad driver parameter");
            return mapped;
        }
        // For status 0x0F05 the code goes on: byte 0 is 5, below the ASC range, and key 15 is not
        // listed, so the result is kDriveError.
        if (mapped != kContinueWithCarriedForm)
            return mapped;
        // Driver code 5 goes on as a status of another form; byte 1 is 0x0F,
        // which is neither the carried form nor a listed ASC, so the sense key decides.
    }
    // Undoes DevStatusFromResult: 0x00CBFF00 has byte 0 = 0 and byte 2 = 0xCB, which gives 203. It
    // must come before the ASC step, which would take byte 0 for an ASC.
    if (byte1 == 0xFF)
        return (byte0 << 8) | byte2;
    // The bounds are 0x06 and 0x73, the lowest and highest ASC listed in ResultOfAsc; widen them
    // when adding one outside. Status 0x033A gives kMediumNotPresent by its ASC, while 0x0301
    // falls through to key 3, kReadError.
    if (byte0 >= 6 && byte0 <= 115) {
        const ResultCode fromAsc = ResultOfAsc(byte0);
        if (fromAsc != kSuccess)
            return fromAsc;
    }
    return ResultOfSenseKey(byte1);
}

ResultCode MapDosError(uint32_t error) {
    switch (error) {
    case 0: return kSuccess;
    case 1: case 6: case 13: case 19: case 30: return kAccessDenied;
    case 2: case 20: case 34: return kFileNotFound;
    case 4: return kCancelled;
    case 5: return kIoError;
    case 9: return kBadHandle;
    case 11: case 16: return kBusy;
    case 12: return kOutOfMemory;
    case 14: return kBadPointer;
    case 22: return kBadParameter;
    case 24: return kTooManyFiles;
    case 28: return kDiskFull;
    // Several numbers share a result, so the map cannot be reversed; an unlisted one, such as 3,
    // ends here.
    default: return kInternalError;
    }
}

ResultCode MapCopyError(uint32_t code) {
    // Indexed by the copy code: 11 gives 409, and 10 and 20 both give 205. The order of the
    // entries is the mapping.
    static constexpr uint32_t kResults[] = {
        0, 1, 3, 4, 5, 6, 7, 8, 101, 210, 205, 409, 401, 406, 405, 407, 408, 8, 104, 207, 205,
    };
    // The limit follows the table's size; with 21 entries, code 21 is the first one refused.
    if (code >= sizeof(kResults) / sizeof(kResults[0]))
        return kInternalError;
    return kResults[code];
}
