// The analysis of a Video CD title reads its MPEG program stream once, at the
// speed of reading the file: the walk over a 200 MB stream against a plain
// read of the same file through the same buffered reader (target: at least
// 0.8 of the read's bytes per second), from the page cache (argument 0) and
// from the disk (argument 1). The stream is made once, in a folder of its own
// under /tmp (QN_VCD_BENCH_MB sets its size).
//
//   qnbench --benchmark_filter=VideoCd
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/filelib.h"
#include "vcd/av_stream.h"
#include "vcd/mpeg_source.h"

namespace {

void PutStamp(uint8_t* p, uint32_t prefix, uint64_t v) {
    p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// A Video CD stream: 2324-byte packs, a GOP of 12 pictures every 15 packs, one
// audio pack in 8; video bytes with zero bytes as random data has them, but
// without start codes of their own.
struct BenchStream {
    std::string dir;
    std::string path;
    uint64_t size = 0;

    BenchStream() {
        char name[] = "/tmp/qn-vcd-bench-XXXXXX";
        if (mkdtemp(name) == nullptr)
            abort();
        dir = name;
        path = dir + "/title.mpg";
        const char* mb = getenv("QN_VCD_BENCH_MB");
        const uint64_t target = static_cast<uint64_t>(mb != nullptr ? atoi(mb) : 200) << 20;
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr)
            abort();
        uint32_t random = 12345;
        uint8_t pack[2324];
        uint64_t scr = 0, pts = 9000;
        for (uint64_t n = 0; size < target; ++n) {
            memset(pack, 0, sizeof pack);
            pack[2] = 1;
            pack[3] = 0xBA;
            PutStamp(pack + 4, 2, scr);
            pack[9] = 0x80;
            pack[10] = 0x1B;
            pack[11] = 0x91;
            uint8_t* p = pack + 12;
            const bool audio = n % 8 == 7;
            const uint32_t length = 2324 - 12 - 6;
            p[2] = 1;
            p[3] = audio ? 0xC0 : 0xE0;
            p[4] = static_cast<uint8_t>(length >> 8);
            p[5] = static_cast<uint8_t>(length);
            p[6] = 0x60;
            p[7] = 0x2E;
            PutStamp(p + 8, 2, pts);
            uint8_t* payload = p + 13;
            const uint32_t payloadSize = length - 7;
            for (uint32_t i = 0; i < payloadSize; ++i) {
                random = random * 1103515245u + 12345u;
                const uint8_t b = static_cast<uint8_t>(random >> 16);
                // Zero bytes as often as random data has them, never two in a row.
                payload[i] = b == 0 && i != 0 && payload[i - 1] == 0 ? 0x80 : b;
            }
            if (audio) {
                const uint8_t frame[4] = {0xFF, 0xFD, 0xB0, 0x00};
                memcpy(payload, frame, 4);
            } else if (n % 15 == 0) {
                const uint8_t head[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x04, 0x4D, 0x20, 0x40,
                                        0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40,
                                        0, 0, 1, 0x00, 0x00, 0x08, 0xFF, 0xF8, 0, 0, 1, 0x01};
                memcpy(payload, head, sizeof head);
            } else {
                const uint8_t picture[] = {0, 0, 1, 0x00, 0x00, 0x10, 0xFF, 0xF8, 0, 0, 1, 0x01};
                memcpy(payload, picture, sizeof picture);
            }
            if (fwrite(pack, 1, sizeof pack, f) != sizeof pack)
                abort();
            size += sizeof pack;
            scr += 1200;
            pts += audio ? 0 : 3600;
        }
        fflush(f);
        fsync(fileno(f));
        fclose(f);
    }
    // Puts the stream out of the page cache, so that the next read comes from the disk.
    void Drop() const {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            abort();
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    ~BenchStream() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

BenchStream& Stream() {
    static BenchStream stream;
    return stream;
}

// state.range(0): 1 reads from the disk (the stream put out of the page cache first).
void BM_VideoCdReadFile(benchmark::State& state) {
    BenchStream& s = Stream();
    std::vector<uint8_t> buffer(kVcdSectorSize);
    for (auto _ : state) {
        if (state.range(0) != 0) {
            state.PauseTiming();
            s.Drop();
            state.ResumeTiming();
        }
        MpegFileSource source(s.path.c_str());
        if (source.Open() != kSuccess)
            abort();
        uint64_t total = 0;
        uint32_t count = 0;
        do {
            if (source.Read(buffer.data(), kVcdSectorSize, &count) != kSuccess)
                abort();
            total += count;
        } while (count != 0);
        source.Close();
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void BM_VideoCdAnalyse(benchmark::State& state) {
    BenchStream& s = Stream();
    for (auto _ : state) {
        if (state.range(0) != 0) {
            state.PauseTiming();
            s.Drop();
            state.ResumeTiming();
        }
        VideoCdAvStream stream;
        MpegFileSource source(s.path.c_str());
        if (stream.Analyse(nullptr, source, 7) != kSuccess)
            abort();
        benchmark::DoNotOptimize(stream.AccessUnitCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

}  // namespace

BENCHMARK(BM_VideoCdReadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VideoCdAnalyse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
