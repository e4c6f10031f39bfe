// Rules for the fault seam that tests set on the image recorder's file access.
#pragma once

#include <cstdint>

#include "platform/fault.h"

// A rule that sees only device points, as operation, offset and byte count,
// and answers the error to inject (0: none). Null removes it.
using DeviceFaultRule = uint32_t (*)(const char* operation, uint64_t offset, uint32_t count);
void SetDeviceFaultRule(DeviceFaultRule rule);
