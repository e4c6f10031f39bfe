// One MPEG file added to a DVD-Video volume as a video object: analysed once
// when it is added, read again when it is recorded, its navigation packs
// written afresh (a still picture's packs made here). Recording refuses a
// source that is no longer the file that was analysed.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "dvd/nav_pack.h"
#include "dvd/vob_data.h"
#include "engine/file_sender.h"

// Where the packs of a recording go: `packs` whole packs of 2048 bytes.
using VobPackSink = ResultCode (*)(void* context, const uint8_t* data, uint32_t packs);

class DvdVob {
 public:
    DvdVob() = default;
    DvdVob(const DvdVob&) = delete;
    DvdVob& operator=(const DvdVob&) = delete;
    ~DvdVob();

    // Analyses the file (8-bit name, UTF-8 when marked). Any failure leaves the object empty.
    [[nodiscard]] ResultCode Create(const char* fileName);
    // Sends packs [first, first + count) through the sink, navigation packs rewritten.
    [[nodiscard]] ResultCode Write(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                                   void* sinkContext);

    VobData data;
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
