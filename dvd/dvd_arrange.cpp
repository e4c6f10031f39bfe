#include "dvd/dvd_arrange.h"

#include "engine/copy_info.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_volume.h"

void HandDvdCopyInfo(void* ctx, DataVolume* volume, uint32_t type) {
    FsCopyInfo copy;
    copy.Init(type == 16 ? 2 : type == 19 || type == 20 ? 3 : 1);
    if (volume->isoVolume != nullptr)
        volume->isoVolume->SetCopyInfo(ctx, &copy);
    if (volume->udfVolume != nullptr)
        volume->udfVolume->SetCopyInfo(ctx, &copy);
}
