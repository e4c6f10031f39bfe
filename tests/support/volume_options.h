// The options the tests author most data volumes with: every file system, the
// only disc of its set, under the given volume identifier.
#pragma once

#include <cstdio>
#include <cstring>

#include "qnapi32.h"

inline mxVolOptions DataVolumeOptions(const char* volumeId) {
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_DATA;
    options.Group.Data.FileSystems = MXFS_ALL;
    options.Group.Data.VolumeSetSize = 1;
    options.Group.Data.VolumeSetSequence = 1;
    snprintf(options.Group.Data.VolumeId, sizeof options.Group.Data.VolumeId, "%s", volumeId);
    return options;
}
