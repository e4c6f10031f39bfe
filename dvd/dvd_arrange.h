// What the DVD volumes of UDF and ISO 9660 share: the copy-management record
// handed to both builders.
#pragma once

#include <cstdint>

#include "base/result.h"

class DataVolume;

// The copy-management record of a DVD volume type: kind 1 for DVD-Video
// (4, 6, 9), 2 for DVD-Audio (16), 3 for HD DVD (19, 20), to the UDF builder
// and, where the volume has one, the ISO 9660 builder.
void HandDvdCopyInfo(void* ctx, DataVolume* volume, uint32_t type);
