// Writing a zone of host files into an ISO image must run at the speed of the
// disk: its time is measured against copying the same bytes into one file and
// syncing it, both in the same run, and printed as a ratio (target: at most 1.05).
//
// The files go to $QN_BENCH_DIR (default: the system's temporary folder):
// 4 sources of 512 MiB, the image and the copy, 6 GiB in all.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cs.h"
#include "base/object_memory.h"
#include "engine/file_sender.h"
#include "engine/iso_image.h"
#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{512} << 20;
constexpr int kFiles = 4;

class BenchVolume : public FsVolume {
public:
    [[nodiscard]] ResultCode ReadMedium(void*, DevReadRequest*, uint32_t) override { return kNotAllowed; }
};

class HostFile : public FsVolumeZoneData {
public:
    HostFile(std::string path, uint64_t size) : FsVolumeZoneData(false), path_(std::move(path)) { SetSize(size); }
    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override {
        if (op == ZONE_DATA_WRITE)
            return SendRecDataFromFile(this, ctx, path_.c_str(), false, true, 0);
        return op <= ZONE_DATA_PLACE ? 0 : 8;
    }

private:
    std::string path_;
};

std::string Folder() {
    const char* dir = getenv("QN_BENCH_DIR");
    if (dir == nullptr || dir[0] == 0)
        dir = getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != 0 ? dir : "/tmp");
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool MakeSource(const std::string& path, uint32_t seed) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    std::vector<uint32_t> piece((1u << 20) / 4);
    uint32_t state = seed * 2654435761u + 1;
    bool ok = true;
    for (uint64_t done = 0; done < kFileSize && ok; done += piece.size() * 4) {
        for (uint32_t& word : piece) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            word = state;
        }
        ok = fwrite(piece.data(), 4, piece.size(), file) == piece.size();
    }
    return fclose(file) == 0 && ok;
}

// The reference: the sources end to end into one file, synced.
double CopyAndSync(const std::vector<std::string>& sources, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(1u << 20);
    for (const std::string& source : sources) {
        const int in = open(source.c_str(), O_RDONLY);
        ssize_t got;
        while ((got = read(in, buffer.data(), buffer.size())) > 0) {
            if (write(out, buffer.data(), static_cast<size_t>(got)) != got)
                abort();
        }
        close(in);
    }
    fsync(out);
    close(out);
    return Seconds(start);
}

double RecordImage(const std::vector<std::string>& sources, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    BenchVolume volume;
    FsVolumeZone* zone = new FsVolumeZone(1, 2048, 2048, 2048, true);
    (void)volume.AttachZone(zone, nullptr);
    std::vector<HostFile*> files;
    for (const std::string& source : sources) {
        files.push_back(new HostFile(source, kFileSize));
        (void)zone->AddData(files.back());
    }
    FsVolumeIsoImage image;
    const FsImageOptions options{5, 0xFFFFFFFFu, 0xFFFFFFFFu};   // DVD-R
    ResultCode result = image.Mount(nullptr, target.c_str(), options);
    SessionBlock session;
    session.SetDefaults();
    session.closing = SESSION_CLOSE_DISC;
    session.tracks[0].modeWord = 1;
    if (result == kSuccess)
        result = volume.Update(nullptr, &image, &session, true, nullptr);
    if (result == kSuccess)
        result = volume.Write(nullptr, &image, nullptr);
    if (result == kSuccess)
        result = image.Unmount(nullptr);
    const double seconds = Seconds(start);
    for (HostFile* file : files)
        delete file;
    if (result != kSuccess) {
        fprintf(stderr, "recording failed with %u\n", result);
        abort();
    }
    return seconds;
}

void BM_IsoImageAgainstCopy(benchmark::State& state) {
    CsInit();
    ObjectMemory::CreatePools();
    const std::string folder = Folder();
    std::vector<std::string> sources;
    for (int i = 0; i < kFiles; ++i) {
        sources.push_back(folder + "/qn-bench-source" + std::to_string(i));
        if (!MakeSource(sources.back(), static_cast<uint32_t>(i + 1))) {
            state.SkipWithError("cannot make the source files");
            return;
        }
    }
    // The sources reach the disk first, so that their write-back does not
    // compete with what is measured.
    sync();
    const std::string image = folder + "/qn-bench.iso";
    const std::string copy = folder + "/qn-bench.copy";
    double ratio = 0;
    for (auto _ : state) {
        // Each measured four times; the best of each counts.
        double copySeconds = 1e30, imageSeconds = 1e30;
        for (int round = 0; round < 4; ++round) {
            // The order alternates too: the second writer of a round may find the
            // disk still busy with the first.
            double c, i;
            if (round % 2 == 0) {
                c = CopyAndSync(sources, copy);
                i = RecordImage(sources, image);
            } else {
                i = RecordImage(sources, image);
                c = CopyAndSync(sources, copy);
            }
            unlink(copy.c_str());
            unlink(image.c_str());
            sync();
            if (getenv("QN_BENCH_VERBOSE") != nullptr)
                printf("round %d: copy %.3f s, image %.3f s\n", round, c, i);
            copySeconds = c < copySeconds ? c : copySeconds;
            imageSeconds = i < imageSeconds ? i : imageSeconds;
        }
        ratio = imageSeconds / copySeconds;
        state.SetIterationTime(imageSeconds);
        state.counters["copy_s"] = copySeconds;
        state.counters["image_s"] = imageSeconds;
        state.counters["ratio"] = ratio;
    }
    printf("ISO image of %d x 512 MiB against copy and sync: ratio %.3f (target at most 1.05)\n", kFiles, ratio);
    for (const std::string& source : sources)
        unlink(source.c_str());
    unlink(image.c_str());
    unlink(copy.c_str());
}

BENCHMARK(BM_IsoImageAgainstCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
