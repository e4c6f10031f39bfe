// Result codes and the three maps from foreign numberings into them: device
// status words (FsMapError), file-library error numbers (MapDosError) and
// copy-library codes (MapCopyError).
#pragma once

#include <cstdint>

#include "platform/dev_status.h"
#include "qnapi32.h"

using ResultCode = uint32_t;

// The result codes by name; the numbers are the header's.
enum : ResultCode {
    // FsMapError compares the 0 of an unlisted ASC with this name, so it has to be zero for the
    // sense key to get its turn.
    kSuccess = MXRC_SUCCESS,
    kBusy = MXRC_BUSY,
    kBadHandle = MXRC_BAD_HANDLE,
    kBadPointer = MXRC_BAD_POINTER,
    kBadParameter = MXRC_BAD_VALUE,
    kNotAllowed = MXRC_NOT_ALLOWED,
    kOutOfMemory = MXRC_OUT_OF_MEMORY,
    kCancelled = MXRC_CANCELLED,
    // Also the answer of the maps for numbers they do not know, so it may stand for an unlisted
    // foreign code.
    kInternalError = MXRC_INTERNAL,
    // FsMapError gives this for a sense key without an entry of its own.
    kDriveError = MXRC_DRIVE_ERROR,
    kDriveNotReady = MXRC_DRIVE_NOT_READY,
    kMediumNotPresent = MXRC_MEDIUM_NOT_PRESENT,
    kCannotWriteMedium = MXRC_CANNOT_WRITE_MEDIUM,
    kDriveHardware = MXRC_DRIVE_HARDWARE,
    kDriverFailure39 = MXRC_DRIVER_FAILURE_39,
    kUnknownDrive = MXRC_UNKNOWN_DRIVE,
    kDriverFailure = MXRC_DRIVER_FAILURE,
    kAlreadyMounted = MXRC_ALREADY_MOUNTED,
    kNotMounted = MXRC_NOT_MOUNTED,
    // Reached from a status word in two ways, by certain ASCs or by sense key 7.
    kMediumProtected = MXRC_MEDIUM_PROTECTED,
    kDoesNotFit = MXRC_DOES_NOT_FIT,
    kWrongMedium = MXRC_WRONG_MEDIUM,
    kReadError = MXRC_READ_ERROR,
    kWriteError = MXRC_WRITE_ERROR,
    kMediumFailure = MXRC_MEDIUM_FAILURE,
    kMediumUnusable = MXRC_MEDIUM_UNUSABLE,
    kMediumOrImageUnusable = MXRC_MEDIUM_OR_IMAGE_UNUSABLE,
    kBlankMedium = MXRC_BLANK_MEDIUM,
    kNoTrack = MXRC_NO_TRACK,
    kFileNotFound = MXRC_FILE_NOT_FOUND,
    kAccessDenied = MXRC_ACCESS_DENIED,
    kTooManyFiles = MXRC_TOO_MANY_FILES,
    kBadProjectFile = MXRC_BAD_PROJECT_FILE,
    kFileTooShort = MXRC_FILE_TOO_SHORT,
    kCopyFileFailure = MXRC_COPY_FILE_FAILURE,
    kIoError = MXRC_IO_ERROR,
    kDiskFull = MXRC_DISK_FULL,
    kBadFileName = MXRC_BAD_FILE_NAME,
    kNameTaken = MXRC_NAME_TAKEN,
    kNotFound = MXRC_NOT_FOUND,
    kBadIdentifier = MXRC_BAD_IDENTIFIER,
    kPathTooLong = MXRC_PATH_TOO_LONG,
    kTooDeep = MXRC_TOO_DEEP,
    kNoVolumeObject = MXRC_NO_VOLUME_OBJECT,
    kBadStructure = MXRC_BAD_STRUCTURE,
    kVerifyMismatch = MXRC_VERIFY_MISMATCH,
    kImageNotMade = MXRC_IMAGE_NOT_MADE,
    kImageNotFound = MXRC_IMAGE_NOT_FOUND,
    kImageBadName = MXRC_IMAGE_BAD_NAME,
    kImageAccessDenied = MXRC_IMAGE_ACCESS_DENIED,
    kImageNotOurs = MXRC_IMAGE_NOT_OURS,
    kImageBadVersion = MXRC_IMAGE_BAD_VERSION,
    kImageTooManyFiles = MXRC_IMAGE_TOO_MANY_FILES,
    kImageDiskFull = MXRC_IMAGE_DISK_FULL,
    kImageOther = MXRC_IMAGE_OTHER,
};

// A status word carrying a ResultCode.
constexpr DevStatus DevStatusFromResult(ResultCode code) {
    // Byte 1 = 0xFF marks the form, byte 0 takes the high byte of the code and byte 2 the low one:
    // 409 is 0x199 and becomes 0x0099FF01. Only the low 16 bits survive, so a code must stay below
    // 65536 to come back whole from FsMapError.
    return ((code >> 8) & 0xFFu) | 0xFF00u | ((code & 0xFFu) << 16);
}

// Can print as well as map: a bad driver parameter or an unknown driver code is reported on the
// way.
[[nodiscard]] ResultCode FsMapError(DevStatus status);
[[nodiscard]] ResultCode MapDosError(uint32_t error);
[[nodiscard]] ResultCode MapCopyError(uint32_t code);
// Returns its argument unchanged, for a value that is already a ResultCode.
[[nodiscard]] inline ResultCode MapResult(ResultCode code) { return code; }
