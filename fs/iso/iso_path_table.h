// The L and M path tables of an ISO 9660 or Joliet file set: a zone data
// object that takes its size from the file set's path-table order
// (IsoFileSet::BuildPathTable) and writes the records in little- or
// big-endian form.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "engine/zone.h"

class IsoFileSet;

class IsoPathTable : public FsVolumeZoneData {
public:
    IsoPathTable(IsoFileSet* fileSet, bool msbFirst)
        : FsVolumeZoneData(false), fileSet_(fileSet), msbFirst_(msbFirst) {}
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    bool MsbFirst() const { return msbFirst_; }

private:
    [[nodiscard]] ResultCode Write(void* ctx);

    IsoFileSet* fileSet_;
    bool msbFirst_;
};
