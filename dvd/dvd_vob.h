// One MPEG file added to a DVD-Video volume as a video object: analysed once
// when it is added, read again when it is recorded, its navigation packs
// written afresh (a still picture's packs made here). Recording refuses a
// source that is no longer the file that was analysed.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"
#include "dvd/nav_pack.h"
#include "dvd/vob_data.h"
#include "engine/file_sender.h"

// Where the packs of a recording go: `packs` whole packs of 2048 bytes.
using VobPackSink = ResultCode (*)(void* context, const uint8_t* data, uint32_t packs);

// Each VOB belongs to the VOB list of at most one VOB set.
class DvdVob : public ListItem {
 public:
    DvdVob() = default;
    ~DvdVob() override;

    // Analyses the file (8-bit name, UTF-8 when marked). Any failure leaves the object empty.
    [[nodiscard]] ResultCode Create(const char* fileName);
    // Sends packs [first, first + count) through the sink, navigation packs rewritten.
    [[nodiscard]] ResultCode Write(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                                   void* sinkContext);

    VobData data;
    uint16_t id = 0;          // given by its VOB set, 1-based
    uint64_t start = 0;       // its first sector within the VOB set
    const char* FileName() const { return name_; }

 private:
    ResultCode Analyse();
    ResultCode WriteProgram(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                            void* sinkContext);
    ResultCode WriteStill(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                          void* sinkContext);
    ResultCode OpenSource(DosFile** file, bool check);
    void Reset();

    char* name_ = nullptr;
    uint64_t sourceSize_ = 0;
    SourceIdentity identity_;
};

enum : uint32_t { kVobReadBlock = 0x40000 };
