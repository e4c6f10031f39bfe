// The UDF importer: the input's bytes as a disc from sector 0 (a last partial
// sector reads as zeros, sectors behind it fail to read). The volume is
// created and every directory reached is read with its File Entries.
#include <cstdlib>

#include "fs/udf/udf_import.h"
#include "fuzz_support.h"
#include "input_import.h"

namespace {

// Depth first; the importer refuses a directory reached twice, which bounds the walk.
void Walk(UdfVolumeImport* importer, const mxObjectInfo& dir, UdfExtentList* extents, uint32_t depth) {
    UdfDirImport* reader = nullptr;
    if (depth > 300 || importer->OpenDirectory(nullptr, &dir, extents, &reader) != kSuccess)
        return;
    UdfObjectId id;
    mxObjectInfo info;
    UdfExtentList found;
    while (reader->ReadNext(nullptr, &id, &info, &found) == kSuccess) {
        if (info.StructLength != sizeof info)
            abort();
        if ((info.Attributes & MXOBJ_DIRECTORY) != 0)
            Walk(importer, info, &found, depth + 1);
    }
    delete reader;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    FuzzQuietThread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputImport<UdfVolumeImport> importer(data, size);
    if (importer.Create(nullptr) != kSuccess)
        return 0;
    uint32_t revision = 0, mode = 0, flags = 0, third = 0;
    importer.CheckRevision(&revision, &mode, &flags, &third);
    mxObjectInfo root;
    UdfExtentList extents;
    if (importer.GetRootInfo(&root, &extents) != kSuccess)
        return 0;
    Walk(&importer, root, &extents, 0);
    return 0;
}
