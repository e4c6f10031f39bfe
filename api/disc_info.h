// The descriptions of the disc in a drive that the information exports give
// and the copy descriptor gathers: the disc as a whole and one track.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "device/dev_base.h"
#include "qnapi32.h"

// Refreshes the device and fills all 60 bytes of the record (disc-structure
// request 257 only with `askProtection`).
[[nodiscard]] ResultCode FillDiscInfo(void* task, DevBase* device, mxDiscInfo* info, bool askProtection);
// Refreshes the device and fills the 40-byte record of track `number`; 4
// ("TrackNo") when the disc has no such track.
[[nodiscard]] ResultCode FillTrackInfo(void* task, DevBase* device, uint32_t number, mxTrackInfo* info);
// The disc in the drive as a kept copy descriptor (zeroed first); a disc
// without tracks gives kBlankMedium.
[[nodiscard]] ResultCode GatherDiscDescription(void* task, DevBase* device, uint8_t* descriptor);
