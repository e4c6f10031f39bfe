// Recording a 2 GiB data volume onto a DVD-R image through the image recorder
// must cost about what writing the same volume as an ISO image costs: the
// recorder's table of contents is brought up to date per track, not per piece
// of data. Target: the recorder's time at most 1.1 times the ISO image's.
//
// Both runs author the same tree (four files of 512 MiB with UDF, Joliet and
// ISO 9660) through the public interface; the ratio is printed after them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/api_frame.h"
#include "base/library.h"
#include "qnapi32.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 4;
constexpr uint64_t kFileBytes = 512ull << 20;
constexpr uint32_t kDvdR = 5;

struct Library {
    Library() {
        FrameSetApiMutexNameForTesting(("QNAPI.OPEN.bench." + std::to_string(getpid())).c_str());
        started = LibStartup();
    }
    bool started;
};

const Library& TheLibrary() {
    static const Library library;
    return library;
}

// The source tree and the outputs, in a folder of their own.
struct Work {
    Work() {
        char pattern[] = "/tmp/qn-recorder-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        root = made != nullptr ? made : "";
        source = root + "/source";
        fs::create_directories(source);
        std::vector<char> piece(1 << 20);
        uint32_t x = 12345;
        for (char& c : piece) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        for (int f = 0; f < kFiles; ++f) {
            FILE* file = fopen((source + "/part" + std::to_string(f) + ".bin").c_str(), "wb");
            if (file == nullptr)
                continue;
            for (uint64_t done = 0; done < kFileBytes; done += piece.size()) {
                piece[0] = static_cast<char>(done >> 20);   // no two pieces alike
                fwrite(piece.data(), 1, piece.size(), file);
            }
            fclose(file);
        }
    }
    ~Work() {
        if (!root.empty())
            fs::remove_all(root);
    }
    std::string root;
    std::string source;
};

Work& TheWork() {
    static Work work;
    return work;
}

MXVOLHANDLE MakeVolume() {
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_DATA;
    options.Group.Data.FileSystems = MXFS_ALL;
    options.Group.Data.VolumeSetSize = 1;
    options.Group.Data.VolumeSetSequence = 1;
    strcpy(options.Group.Data.VolumeId, "BENCH");
    uint32_t status = 0;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    if (volume == nullptr)
        return nullptr;
    mxAddObject add;
    memset(&add, 0, sizeof add);
    add.StructLength = sizeof add;
    add.Source = TheWork().source.c_str();
    if (!MxVolAddDirContentsSub(nullptr, &status, volume, &add)) {
        MxVolDestroy(nullptr, &status, volume);
        return nullptr;
    }
    return volume;
}

double g_isoSeconds = 0;
double g_recorderSeconds = 0;

template <typename Body>
void Timed(benchmark::State& state, double* seconds, Body body) {
    if (!TheLibrary().started) {
        state.SkipWithError("the library did not start");
        return;
    }
    TheWork();
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const std::string failure = body();
        const auto end = std::chrono::steady_clock::now();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        *seconds = std::chrono::duration<double>(end - begin).count();
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(kFiles * kFileBytes));
}

void BM_VolumeAsIsoImage(benchmark::State& state) {
    Timed(state, &g_isoSeconds, []() -> std::string {
        const std::string path = TheWork().root + "/volume.iso";
        fs::remove(path);
        MXVOLHANDLE volume = MakeVolume();
        if (volume == nullptr)
            return "volume";
        const mxImageOptions image = {sizeof(mxImageOptions), 0, kDvdR, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 0;
        const bool written = MxVolWriteToImage(nullptr, &status, volume, path.c_str(), &image);
        MxVolDestroy(nullptr, &status, volume);
        fs::remove(path);
        return written ? "" : "MxVolWriteToImage " + std::to_string(status);
    });
}

void BM_VolumeOnImageRecorder(benchmark::State& state) {
    Timed(state, &g_recorderSeconds, []() -> std::string {
        const std::string path = TheWork().root + "/recorder.img";
        fs::remove(path);
        MXVOLHANDLE volume = MakeVolume();
        if (volume == nullptr)
            return "volume";
        const mxImageOptions image = {sizeof(mxImageOptions), 0, kDvdR, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 0;
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, path.c_str(), &image);
        std::string failure;
        if (device == nullptr)
            failure = "MxDevCreateImage " + std::to_string(status);
        else if (!MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (!MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr)
            MxDevClose(nullptr, &status, device);
        fs::remove(path);
        return failure;
    });
}

void BM_RecorderToIsoRatio(benchmark::State& state) {
    for (auto _ : state) {
    }
    if (g_isoSeconds <= 0 || g_recorderSeconds <= 0) {
        state.SkipWithError("both recordings must run first");
        return;
    }
    const double ratio = g_recorderSeconds / g_isoSeconds;
    state.counters["ratio"] = ratio;
    state.counters["target"] = 1.1;
    printf("image recorder %.2f s, ISO image %.2f s: ratio %.3f (target at most 1.1)\n", g_recorderSeconds,
           g_isoSeconds, ratio);
}

}  // namespace

BENCHMARK(BM_VolumeAsIsoImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VolumeOnImageRecorder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RecorderToIsoRatio)->Iterations(1);
