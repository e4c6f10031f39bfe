// The ISO 9660 and Joliet importer: the input's bytes as a disc from sector 0
// (a last partial sector reads as zeros, sectors behind it fail to read). Both
// descriptor types are looked for and every directory reached is read.
#include <cstdlib>

#include "fs/iso/el_torito.h"
#include "fs/iso/iso_import.h"
#include "fuzz_support.h"
#include "input_import.h"

namespace {

// Depth first; the importer refuses a directory opened twice, which bounds the walk.
void Walk(IsoVolumeImport* importer, const mxObjectInfo& dir, uint32_t depth) {
    IsoDirImport* reader = nullptr;
    if (depth > 300 || importer->OpenDirectory(nullptr, &dir, &reader) != kSuccess)
        return;
    IsoObjectId id;
    mxObjectInfo info;
    while (reader->ReadEntry(nullptr, &id, &info) == kSuccess) {
        if (info.StructLength != sizeof info || id.rawLength > kIsoIdMax)
            abort();
        if ((info.Attributes & MXOBJ_DIRECTORY) != 0)
            Walk(importer, info, depth + 1);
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
    for (uint32_t type : {ISO_FS_PRIMARY, ISO_FS_JOLIET}) {
        InputImport<IsoVolumeImport> importer(data, size);
        if (importer.Create(nullptr, type) != kSuccess)
            continue;
        mxObjectInfo root;
        if (importer.GetRootInfo(&root) != kSuccess)
            abort();
        Walk(&importer, root, 0);
        char16_t text[40];
        (void)importer.DecodeIdentifier(importer.Descriptor() + 40, 32, text, 40, true);
        uint32_t block = 0;
        uint64_t bytes = 0;
        uint8_t param[kEtParamSize];
        if (importer.ReadBootEntry(nullptr, &block, &bytes, param) == kSuccess && bytes == 0)
            abort();
    }
    return 0;
}
