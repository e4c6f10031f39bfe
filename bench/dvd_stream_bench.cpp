// Analysing an MPEG program stream into a video object, and writing it back
// with its navigation packs rewritten, must run at the speed the file is read:
// both are measured against plain reads of the same 1 GiB file in the same
// run and printed in MB/s with their ratios (target: at least 0.8).
//
// The stream goes to $QN_BENCH_DIR (default: the system's temporary folder).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dvd/dvd_vob.h"
#include "dvd/stream_maker.h"

namespace {

std::string BenchPath() {
    const char* folder = getenv("QN_BENCH_DIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/qn-dvd-bench.mpg";
}

// About 1 GiB: one generated stream of 96 MiB written eleven times.
bool MakeStream(const std::string& path, uint64_t* bytes) {
    DvdStreamSpec spec;
    spec.vobus = 400;
    spec.videoPadBytes = 20000;
    DvdAudioSpec audio;
    spec.audio = {audio};
    const std::string stream = MakeProgramStream(spec);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    *bytes = 0;
    for (int i = 0; i < 11; ++i) {
        if (fwrite(stream.data(), 1, stream.size(), file) != stream.size()) {
            fclose(file);
            return false;
        }
        *bytes += stream.size();
    }
    return fclose(file) == 0;
}

double ReadSeconds(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(0x40000);
    while (fd >= 0 && read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0)
        close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ResultCode Discard(void* context, const uint8_t* data, uint32_t packs) {
    *static_cast<uint64_t*>(context) += data[0] + packs;
    return kSuccess;
}

void BM_VobAgainstRead(benchmark::State& state) {
    const std::string path = BenchPath();
    uint64_t bytes = 0;
    if (!MakeStream(path, &bytes)) {
        state.SkipWithError("cannot make the stream");
        return;
    }
    for (auto _ : state) {
        const double readSeconds = ReadSeconds(path);
        auto start = std::chrono::steady_clock::now();
        DvdVob vob;
        if (vob.Create(path.c_str()) != kSuccess) {
            state.SkipWithError("analysis failed");
            break;
        }
        const double analysisSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        uint64_t sink = 0;
        const NavContext context = {0, 1, kButtonJumpTitle, nullptr, 0};
        if (vob.Write(0, vob.data.sizePacks, context, Discard, &sink) != kSuccess) {
            state.SkipWithError("writing failed");
            break;
        }
        const double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double mb = static_cast<double>(bytes) / 1e6;
        state.SetIterationTime(analysisSeconds);
        state.counters["read_MBps"] = mb / readSeconds;
        state.counters["analysis_MBps"] = mb / analysisSeconds;
        state.counters["write_MBps"] = mb / writeSeconds;
        state.counters["analysis_ratio"] = readSeconds / analysisSeconds;
        state.counters["write_ratio"] = readSeconds / writeSeconds;
    }
    remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_VobAgainstRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
