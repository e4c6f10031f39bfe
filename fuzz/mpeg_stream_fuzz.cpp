// The Video CD stream walk on arbitrary bytes: the first byte picks the volume
// type, the rest is the stream. What analyses must write exactly the sectors
// the analysis counted, and its access units must lie inside the data.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vcd/av_stream.h"
#include "vcd/mpeg_source.h"
#include "vcd/stream_rules.h"

namespace {

struct CountingSink : VcdSectorSink {
    uint32_t sectors = 0;
    ResultCode SendSector(void*, const uint8_t* sector) override {
        // The last four bytes of a Form 2 sector are never written.
        if (sector[2332] != 0 || sector[2333] != 0 || sector[2334] != 0 || sector[2335] != 0)
            abort();
        ++sectors;
        return kSuccess;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const uint32_t kTypes[5] = {1, 2, 3, 7, 8};
    const uint32_t type = kTypes[data[0] % 5];
    const bool segment = (data[0] & 0x80) != 0;
    MpegMemorySource source(data + 1, size - 1);
    VideoCdAvStream stream;
    stream.SetSegment(segment);
    stream.SetXaFileNumber(1);
    if (stream.Analyse(nullptr, source, type) != kSuccess)
        return 0;
    for (uint32_t i = 0; i < stream.AccessUnitCount(); ++i) {
        if (stream.AccessUnits()[i].sector >= stream.DataSectors() + (stream.Elementary() ? 1 : 0))
            abort();
    }
    const uint32_t offsets[3] = {0, 45000, 0xFFFFFFFFu};
    if (stream.DefineEntries(offsets, 3) != kSuccess || stream.EntryCount() == 0)
        abort();
    if ((segment ? CheckSegmentStream(stream, type) : CheckTitleStream(stream, type)) != kSuccess)
        return 0;
    CountingSink sink;
    uint8_t sector[kVcdSectorSize];
    if (stream.Write(nullptr, source, sink, sector) != kSuccess || sink.sectors != stream.TotalSectors())
        abort();
    return 0;
}
