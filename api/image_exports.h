// What the image device exports share with their tests: the image recorder's
// drive descriptor, the checks of the image file name, and the body of the
// create and open exports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "device/dev_base.h"
#include "qnapi32.h"

// An image file name as the exports pass it on: at most 1,024 bytes and its zero.
constexpr size_t kImageNameSize = 1025;

// The image recorder's 58-byte drive descriptor, made afresh for every image handle.
void FillImageRecorderEntry(DriveDescriptor* entry);
// The name checks of the 8-bit and wide forms: a readable text of at most 1,024
// units (3), without "*" or "?" (602); the wide name becomes UTF-8 with its mark
// (602 when it does not convert or fit). `path` receives kImageNameSize bytes.
[[nodiscard]] ResultCode CheckImageNameA(const char* name, char* path);
[[nodiscard]] ResultCode CheckImageNameW(const char16_t* name, char* path);
// The body of the four exports: `nameCheck` is the name check's result; create
// takes the options (required), open refuses them.
MXDEVHANDLE OpenImageDevice(MXHWND hWnd, uint32_t* pStatus, const char* apiName, ResultCode nameCheck,
                            const char* path, const void* options, bool create);
