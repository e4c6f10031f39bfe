/*
 * Fills in an ImportSource, the bounds an importer reads within, from a zone of a volume or from a
 * device it opens, and reads single sectors of a device. A null zone or device, or a device that
 * does not open, gives back the default source, whose block size of 0 says that nothing can be
 * read.
 */
#include "engine/import_source.h"

#include <cstdio>

#include "base/report.h"
#include "device/dev_base.h"
#include "engine/zone.h"

namespace {

void ReportIllegal(const char* what, const char* owner) {
    char text[160];
    snprintf(text, sizeof text, "Illegal %s given in %s", what, owner);
    ReportInternalError(text);
}

}  // namespace

ImportSource ImportSourceOfZone(FsVolumeZone* zone, const char* owner) {
    ImportSource source;
    if (zone == nullptr || zone->Volume() == nullptr) {
        ReportIllegal("zone", owner);
        return source;
    }
    source.start = zone->Start();
    source.blockSize = zone->UserDataSize();
    // Added in 64 bits, so that start 0xFFFFFFF0 with length 0x20 is seen to pass 32 bits and
    // discSectors stays 0, not known.
    if (zone->Length() != 0 && uint64_t{zone->Start()} + zone->Length() <= 0xFFFFFFFFull)
        source.discSectors = zone->Start() + zone->Length();
    return source;
}

ImportSource ImportSourceOfDevice(void* ctx, DevBase* device, uint32_t start, const char* owner) {
    ImportSource source;
    if (device == nullptr) {
        ReportIllegal("device", owner);
        return source;
    }
    DevStatus status = 0;
    if (!device->Open(ctx, &status) || device->config == nullptr)
        return source;
    source.start = start;
    source.blockSize = device->config->blockSize;
    source.discSectors = device->config->endAddress;
    return source;
}

ResultCode ReadDeviceSector(void* ctx, DevBase* device, uint32_t sector, void* buffer) {
    DevReadRequest request = {};
    request.length = sizeof request;
    request.address = sector;
    request.count = 1;
    request.buffer = buffer;
    request.flags = DEV_READ_PASS;
    uint32_t blocks = 0;
    DevStatus status = 0;
    if (!device->Read(ctx, &request, &blocks, &status, true))
        return FsMapError(status);
    return kSuccess;
}
