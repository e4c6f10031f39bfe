// Recording a 2 GiB data volume onto a DVD-R image through the image recorder
// must cost about what writing the same volume as an ISO image costs: the
// recorder's table of contents is brought up to date per track, not per piece
// of data. Target: the recorder's time at most 1.1 times the ISO image's.
//
// Both runs author the same tree (four files of 512 MiB with UDF, Joliet and
// ISO 9660) through the public interface and write into the same folder, so
// onto the same file system. Every run starts from the same state of the page
// cache: the source is read once before any run is timed, and the dirty pages
// of what came before are written out (outside the timed part) before each
// run; the output is removed outside the timed part too. The ratio comes from
// several rounds of both runs after a warm-up run of each, the order
// alternating from round to round, and is the median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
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
constexpr int kRounds = 7;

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
        // The source on the disk and in the page cache before any run.
        sync();
        for (int f = 0; f < kFiles; ++f) {
            FILE* file = fopen((source + "/part" + std::to_string(f) + ".bin").c_str(), "rb");
            if (file == nullptr)
                continue;
            while (fread(piece.data(), 1, piece.size(), file) == piece.size()) {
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

// One recording; the output's path is given to `body` and removed outside the
// timed part. Seconds, or a negative value with `failure` set.
template <typename Body>
double TimedRun(const std::string& path, std::string* failure, Body body) {
    fs::remove(path);
    // Nothing written earlier is still on its way to the disk during the run.
    sync();
    const auto begin = std::chrono::steady_clock::now();
    *failure = body(path);
    const auto end = std::chrono::steady_clock::now();
    fs::remove(path);
    return failure->empty() ? std::chrono::duration<double>(end - begin).count() : -1;
}

std::string WriteIsoImage(const std::string& path) {
    MXVOLHANDLE volume = MakeVolume();
    if (volume == nullptr)
        return "volume";
    const mxImageOptions image = {sizeof(mxImageOptions), 0, kDvdR, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t status = 0;
    const bool written = MxVolWriteToImage(nullptr, &status, volume, path.c_str(), &image);
    MxVolDestroy(nullptr, &status, volume);
    return written ? "" : "MxVolWriteToImage " + std::to_string(status);
}

std::string RecordOnImageRecorder(const std::string& path) {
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
    return failure;
}

double IsoRun(std::string* failure) {
    return TimedRun(TheWork().root + "/volume.iso", failure, WriteIsoImage);
}

double RecorderRun(std::string* failure) {
    return TimedRun(TheWork().root + "/recorder.img", failure, RecordOnImageRecorder);
}

bool Ready(benchmark::State& state) {
    if (!TheLibrary().started) {
        state.SkipWithError("the library did not start");
        return false;
    }
    TheWork();
    return true;
}

// A single run of one side.
void Single(benchmark::State& state, double (*run)(std::string*)) {
    if (!Ready(state))
        return;
    for (auto _ : state) {
        std::string failure;
        const double seconds = run(&failure);
        if (seconds < 0) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(kFiles * kFileBytes));
}

void BM_VolumeAsIsoImage(benchmark::State& state) {
    Single(state, IsoRun);
}

void BM_VolumeOnImageRecorder(benchmark::State& state) {
    Single(state, RecorderRun);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_RecorderToIsoRatio(benchmark::State& state) {
    if (!Ready(state))
        return;
    std::vector<double> iso;
    std::vector<double> recorder;
    std::vector<double> ratios;
    for (auto _ : state) {
        // The warm-up: one run of each, not counted.
        std::string warmUp;
        if (IsoRun(&warmUp) < 0 || RecorderRun(&warmUp) < 0) {
            state.SkipWithError(warmUp.c_str());
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            std::string failure;
            double seconds[2] = {0, 0};   // ISO image, image recorder
            // Each side goes first in every other round.
            for (int i = 0; i < 2; ++i) {
                const bool isoNow = (i == 0) == (round % 2 == 0);
                const double took = isoNow ? IsoRun(&failure) : RecorderRun(&failure);
                if (took < 0) {
                    state.SkipWithError(failure.c_str());
                    return;
                }
                seconds[isoNow ? 0 : 1] = took;
            }
            iso.push_back(seconds[0]);
            recorder.push_back(seconds[1]);
            ratios.push_back(seconds[1] / seconds[0]);
        }
    }
    const double ratio = Median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["target"] = 1.1;
    state.counters["iso_s"] = Median(iso);
    state.counters["recorder_s"] = Median(recorder);
    printf("%d rounds, medians: image recorder %.3f s, ISO image %.3f s; ratio %.3f (rounds:", kRounds,
           Median(recorder), Median(iso), ratio);
    for (double r : ratios)
        printf(" %.3f", r);
    printf(") target at most 1.1\n");
}

}  // namespace

BENCHMARK(BM_VolumeAsIsoImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VolumeOnImageRecorder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RecorderToIsoRatio)->Iterations(1)->Unit(benchmark::kSecond);
