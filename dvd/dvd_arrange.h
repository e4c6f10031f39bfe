// What the DVD volumes of UDF and ISO 9660 share: the copy-management record
// handed to both builders, and the order of VIDEO_TS and AUDIO_TS and of
// their files that players expect.
#pragma once

#include <cstdint>

#include "base/result.h"

class DataVolume;
class VolDirEntry;

// The copy-management record of a DVD volume type: kind 1 for DVD-Video
// (4, 6, 9), 2 for DVD-Audio (16), 3 for HD DVD (19, 20), to the UDF builder
// and, where the volume has one, the ISO 9660 builder.
void HandDvdCopyInfo(void* ctx, DataVolume* volume, uint32_t type);

// VIDEO_TS first in the UDF root and AUDIO_TS behind it; their ISO 9660
// directories early in the zone; the File Entries of each directory and of
// its manager and set files together, in the order of the sets, with the
// directory entries in that order. Either directory may be null.
[[nodiscard]] ResultCode ArrangeDvdVideoFiles(DataVolume* volume, VolDirEntry* videoTs, VolDirEntry* audioTs,
                                              uint32_t titleSets, uint32_t audioTitleSets);
