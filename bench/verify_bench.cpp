// Verification (mode 2) of a 2 GiB data volume (ISO 9660, Joliet and UDF over
// four files of 512 MiB) must cost at most 1.2 times the work it cannot avoid:
// reading the recorded image once and reading the sources again. Measured on
// an ISO image and on a DVD-R image of the image recorder, recorded through the
// public API; the verification's own time is taken around each zone's
// verification inside the record sequence. "cached" verifies right after the
// recording, "not cached" puts the image and the sources out of the page cache
// first (see DropFiles); the reference reads are done the same way. Each run
// prints its figures; the figures given at the end are the medians of the runs.
//
//   qnbench --benchmark_filter=Verify
//
// QN_VERIFY_BENCH_DIR chooses the work folder (default: a new one under /tmp,
// removed afterwards); QN_VERIFY_BENCH_MIB the volume's size (default 2048).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/library.h"
#include "engine/verify.h"
#include "engine/volume.h"
#include "qnapi32.h"

namespace {

constexpr uint32_t kFiles = 4;
constexpr uint32_t kMediumDvdR = 5;   // public medium number of DVD-R

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DropFromCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

uint64_t ReadOnce(const std::string& path) {
    static std::vector<uint8_t> buffer(1u << 20);
    uint64_t bytes = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count <= 0)
            break;
        bytes += static_cast<uint64_t>(count);
    }
    close(fd);
    return bytes;
}

// Puts the files out of the page cache the same way before either side is
// timed. Dropping alone leaves each side to start from what ran before it (the
// recording's writes before the verification, the verification's reads before
// the reference), and on a machine whose memory or disk is shared that history
// costs the first reads more than the reading itself. So the files are read
// once, untimed, and dropped again: both sides then find the same state.
void DropFiles(const std::vector<std::string>& files) {
    for (const std::string& file : files)
        DropFromCache(file);
    for (const std::string& file : files)
        ReadOnce(file);
    for (const std::string& file : files)
        DropFromCache(file);
}

// What the timed verifier needs to know: the files to drop before it starts.
struct Timing {
    std::vector<std::string> files;
    bool drop = false;
    double seconds = 0;
    uint32_t zones = 0;
};
Timing g_timing;

// The volume verifier with a clock around each zone's verification.
class TimedVerifier final : public FsZoneVerifier {
public:
    explicit TimedVerifier(FsVolume* volume) : inner_(volume) {}
    bool IsActive() const override { return inner_.IsActive(); }
    [[nodiscard]] ResultCode VerifyData(void* ctx, const void* buffer, uint32_t length) override {
        return inner_.VerifyData(ctx, buffer, length);
    }
    [[nodiscard]] ResultCode VerifySkipToOffset(void* ctx, uint64_t offset) override {
        return inner_.VerifySkipToOffset(ctx, offset);
    }
    [[nodiscard]] ResultCode VerifySetRandomMode() override { return inner_.VerifySetRandomMode(); }
    bool IsRandomMode() const override { return inner_.IsRandomMode(); }
    [[nodiscard]] ResultCode VerifyZone(void* ctx, FsVolumeZone* zone) override {
        if (g_timing.drop && g_timing.zones == 0)
            DropFiles(g_timing.files);
        const double start = Now();
        const ResultCode result = inner_.VerifyZone(ctx, zone);
        g_timing.seconds += Now() - start;
        ++g_timing.zones;
        return result;
    }

private:
    FsVolumeVerify inner_;
};

FsZoneVerifier* MakeTimedVerifier(FsVolume* volume) {
    return new TimedVerifier(volume);
}

std::string HostName(const std::string& path) {
    return "\xEF\xBB\xBF" + path;   // UTF-8
}

struct Work {
    Work() {
        LibStartup();
        const char* dir = getenv("QN_VERIFY_BENCH_DIR");
        if (dir != nullptr) {
            folder = dir;
        } else {
            char pattern[] = "/tmp/qn-verify-bench.XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                error = "cannot make a work folder";
                return;
            }
            folder = pattern;
            removeFolder = true;
        }
        const char* mib = getenv("QN_VERIFY_BENCH_MIB");
        fileSize = ((mib != nullptr ? strtoull(mib, nullptr, 10) : 2048) << 20) / kFiles / 2048 * 2048;
        for (uint32_t i = 0; i < kFiles && error == nullptr; ++i) {
            sources.push_back(folder + "/source" + std::to_string(i) + ".bin");
            if (!MakeSource(sources.back(), i))
                error = "cannot write the sources";
        }
    }
    ~Work() {
        if (removeFolder) {
            for (const std::string& source : sources)
                unlink(source.c_str());
            rmdir(folder.c_str());
        }
    }

    bool MakeSource(const std::string& path, uint32_t seed) const {
        FILE* probe = fopen(path.c_str(), "rb");
        if (probe != nullptr) {
            fseek(probe, 0, SEEK_END);
            const long size = ftell(probe);
            fclose(probe);
            if (size >= 0 && static_cast<uint64_t>(size) == fileSize)
                return true;
        }
        FILE* file = fopen(path.c_str(), "wb");
        if (file == nullptr)
            return false;
        std::vector<uint64_t> chunk((4u << 20) / sizeof(uint64_t));
        uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
        for (uint64_t done = 0; done < fileSize; done += chunk.size() * sizeof(uint64_t)) {
            for (uint64_t& word : chunk) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                word = state;
            }
            const size_t bytes = static_cast<size_t>(std::min<uint64_t>(chunk.size() * sizeof(uint64_t), fileSize - done));
            if (fwrite(chunk.data(), 1, bytes, file) != bytes) {
                fclose(file);
                return false;
            }
        }
        return fclose(file) == 0;
    }

    // A data volume of the four sources with verification mode 2; null on failure.
    MXVOLHANDLE MakeVolume(uint32_t* status) const {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_JOLIET | MXFS_UDF;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        strncpy(options.Group.Data.VolumeId, "VERIFYBENCH", sizeof options.Group.Data.VolumeId - 1);
        MXVOLHANDLE volume = MxVolCreate(nullptr, status, &options);
        if (volume == nullptr)
            return nullptr;
        for (const std::string& source : sources) {
            const std::string host = HostName(source);
            mxAddObject object;
            memset(&object, 0, sizeof object);
            object.StructLength = sizeof object;
            object.Source = host.c_str();
            object.Action = MXADD_FAIL;
            if (!MxVolAddFileSub(nullptr, status, volume, &object)) {
                MxVolDestroy(nullptr, nullptr, volume);
                return nullptr;
            }
        }
        mxRecOptions rec;
        memset(&rec, 0, sizeof rec);
        rec.StructLength = sizeof rec;
        rec.Mode = MXREC_VERIFY;
        rec.SkipAudioVerify = 1;
        rec.SkipForm2Compare = 1;
        rec.SourceOpenMode = 1;
        if (!MxVolSetRecOptions(nullptr, status, volume, &rec)) {
            MxVolDestroy(nullptr, nullptr, volume);
            return nullptr;
        }
        return volume;
    }

    std::string folder;
    bool removeFolder = false;
    const char* error = nullptr;
    uint64_t fileSize = 0;
    std::vector<std::string> sources;
};

Work& TheWork() {
    static Work work;
    return work;
}

// Records the volume into the image file `image`; false with the result in status.
using Recorder = bool (*)(Work& work, MXVOLHANDLE volume, const std::string& image, uint32_t* status);

void Measure(benchmark::State& state, Recorder record, const std::string& imageName, const char* what) {
    Work& work = TheWork();
    if (work.error != nullptr) {
        state.SkipWithError(work.error);
        return;
    }
    const bool drop = state.range(0) != 0;
    const std::string image = work.folder + "/" + imageName;
    std::vector<double> verifies, reads, ratios;
    for (auto _ : state) {
        unlink(image.c_str());   // an image left behind by a run that was stopped
        uint32_t status = 0;
        MXVOLHANDLE volume = work.MakeVolume(&status);
        if (volume == nullptr) {
            state.SkipWithError(("making the volume answered " + std::to_string(status)).c_str());
            return;
        }
        g_timing = Timing{};
        g_timing.files = work.sources;
        g_timing.files.push_back(image);
        g_timing.drop = drop;
        FsVolume::SetVerifierFactoryForTesting(MakeTimedVerifier);
        const bool ok = record(work, volume, image, &status);
        FsVolume::SetVerifierFactoryForTesting(nullptr);
        MxVolDestroy(nullptr, nullptr, volume);
        if (!ok || g_timing.zones == 0) {
            state.SkipWithError(("recording answered " + std::to_string(status)).c_str());
            return;
        }
        const double verify = g_timing.seconds;

        if (drop)
            DropFiles(g_timing.files);
        const double start = Now();
        uint64_t bytes = ReadOnce(image);
        for (const std::string& source : work.sources)
            bytes += ReadOnce(source);
        const double read = Now() - start;
        benchmark::DoNotOptimize(bytes);

        state.SetIterationTime(verify);
        verifies.push_back(verify);
        reads.push_back(read);
        ratios.push_back(verify / read);
        printf("  %s (%s), run %zu: verification %.3f s, reading %.3f s, ratio %.3f\n", what,
               drop ? "not cached" : "cached", ratios.size(), verify, read, verify / read);
        unlink(image.c_str());
    }
    // The medians: a single run on a shared disk says little.
    const double ratio = Median(ratios);
    const double verify = Median(verifies);
    const double read = Median(reads);
    state.counters["verify_s"] = verify;
    state.counters["read_s"] = read;
    state.counters["ratio"] = ratio;
    printf("verification of %llu MiB on %s (%s): %.3f s; reading the image and the sources: %.3f s; "
           "ratio %.3f (target <= 1.2; medians of %zu runs)\n",
           static_cast<unsigned long long>(work.fileSize * kFiles >> 20), what, drop ? "not cached" : "cached",
           verify, read, ratio, ratios.size());
    fflush(stdout);
}

bool RecordIsoImage(Work&, MXVOLHANDLE volume, const std::string& image, uint32_t* status) {
    mxImageOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = sizeof options;
    options.MediumType = kMediumDvdR;
    options.BlockSize = 0xFFFFFFFFu;
    options.Capacity = 0xFFFFFFFFu;
    const std::string host = HostName(image);
    return MxVolWriteToImage(nullptr, status, volume, host.c_str(), &options) != 0;
}

bool RecordDvdRImage(Work&, MXVOLHANDLE volume, const std::string& image, uint32_t* status) {
    mxImageOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = sizeof options;
    options.MediumType = kMediumDvdR;
    options.BlockSize = 0xFFFFFFFFu;
    options.Capacity = 0xFFFFFFFFu;
    const std::string host = HostName(image);
    MXDEVHANDLE device = MxDevCreateImage(nullptr, status, host.c_str(), &options);
    if (device == nullptr)
        return false;
    bool ok = MxVolMountDev(nullptr, status, volume, device) != 0;
    if (ok)
        ok = MxVolWriteToDisc(nullptr, status, volume, 0) != 0;
    MxVolUnmountDev(nullptr, nullptr, volume);
    MxDevClose(nullptr, nullptr, device);
    return ok;
}

void BM_VerifyIsoImage(benchmark::State& state) {
    Measure(state, RecordIsoImage, "volume.iso", "an ISO image");
}

void BM_VerifyDvdRImage(benchmark::State& state) {
    Measure(state, RecordDvdRImage, "volume.img", "a DVD-R image of the image recorder");
}

BENCHMARK(BM_VerifyIsoImage)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyDvdRImage)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
