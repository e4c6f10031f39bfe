// The UDF importer: the input's bytes as a disc from sector 0 (a last partial
// sector reads as zeros, sectors behind it fail to read). The volume is
// created and every directory reached is read with its File Entries.
#include <cstdlib>
#include <cstring>

#include "fs/udf/udf_import.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kBlock = 2048;

class InputImport : public UdfVolumeImport {
public:
    InputImport(const uint8_t* data, size_t size) : data_(data), size_(size) {
        blockSize_ = kBlock;
        discSectors_ = static_cast<uint32_t>((size + kBlock - 1) / kBlock);
    }
    ResultCode ReadSectors(void*, uint32_t sector, void* buffer) override {
        const uint64_t offset = uint64_t{sector} * kBlock;
        if (offset >= size_)
            return kReadError;
        const size_t count = size_ - offset < kBlock ? static_cast<size_t>(size_ - offset) : kBlock;
        memset(buffer, 0, kBlock);
        memcpy(buffer, data_ + offset, count);
        return kSuccess;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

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
    InputImport importer(data, size);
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
