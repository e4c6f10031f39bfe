// Adding a host tree of many files to a data volume must cost time and memory
// in proportion to the number of files: 25,000, 50,000 and 100,000 files in
// 500, 1,000 and 2,000 folders (50 files each), into a volume with UDF,
// Joliet and ISO 9660, and with each family alone. Each run reports the
// memory the volume added, per file, and the temporary store it wrote.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/api_frame.h"
#include "base/library.h"
#include "base/object_memory.h"
#include "volume/mx_volume.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFilesPerFolder = 50;

struct Library {
    Library() {
        FrameSetApiMutexNameForTesting(("QNAPI.OPEN.bench." + std::to_string(getpid())).c_str());
        started = LibStartup();
    }
    bool started;
};

// The host trees, made once: root/N/dXXXX/fYY.txt with a few bytes each.
struct Trees {
    Trees() {
        char pattern[] = "/tmp/qn-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        root = made != nullptr ? made : "";
    }
    ~Trees() {
        if (!root.empty())
            fs::remove_all(root);
    }
    std::string Tree(int folders) {
        const std::string path = root + "/" + std::to_string(folders);
        if (fs::exists(path))
            return path;
        for (int d = 0; d < folders; ++d) {
            const std::string folder = path + "/d" + std::to_string(d);
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                FILE* file = fopen((folder + "/file-" + std::to_string(f) + ".txt").c_str(), "wb");
                if (file != nullptr) {
                    fputs("data", file);
                    fclose(file);
                }
            }
        }
        return path;
    }
    std::string Temporary() {
        const std::string path = root + "/tmp";
        fs::create_directories(path);
        return path;
    }
    std::string root;
};

Library& TheLibrary() {
    static Library library;
    return library;
}

Trees& TheTrees() {
    static Trees trees;
    return trees;
}

// Memory the process holds for objects: the heap in use and the pages of the
// object pools (each near 64 KiB). Freed memory does not count, so runs do not
// hide in each other's leftovers as they would in the resident size.
size_t LiveBytes() {
    const struct mallinfo2 heap = mallinfo2();
    size_t bytes = heap.uordblks + heap.hblkhd;
    for (uint32_t pool = 0; pool < objmem::kPoolCount; ++pool)
        bytes += static_cast<size_t>(ObjectMemory::PageCount(pool)) * 65536u;
    return bytes;
}

std::vector<uint8_t> Options(uint32_t mask) {
    std::vector<uint8_t> record(VOLOPT_SIZE, 0);
    const uint32_t words[] = {VOLOPT_SIZE, 14, mask, 1, 1};
    memcpy(record.data(), words, sizeof words);
    return record;
}

void BM_AddHostTree(benchmark::State& state) {
    if (!TheLibrary().started) {
        state.SkipWithError("library start-up failed");
        return;
    }
    const int folders = static_cast<int>(state.range(0));
    const uint32_t mask = static_cast<uint32_t>(state.range(1));
    const std::string tree = TheTrees().Tree(folders);
    const std::string temporary = TheTrees().Temporary();
    const std::vector<uint8_t> options = Options(mask);
    double memory = 0;
    double store = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = LiveBytes();
        MxVolume* volume = nullptr;
        if (MxVolume::CreateVolume(nullptr, &volume, options.data(), temporary.c_str()) != kSuccess) {
            state.SkipWithError("volume creation failed");
            return;
        }
        state.ResumeTiming();
        const ResultCode result = volume->AddDirSub(nullptr, tree.c_str(), u"\\", nullptr, 1, 0, 0);
        state.PauseTiming();
        if (result != kSuccess) {
            state.SkipWithError("adding the tree failed");
            delete volume;
            return;
        }
        memory = static_cast<double>(LiveBytes() - before);
        store = static_cast<double>(volume->SourceStore().UsedSize());
        delete volume;
        state.ResumeTiming();
    }
    const double files = static_cast<double>(folders) * kFilesPerFolder;
    state.counters["files"] = files;
    state.counters["folders"] = folders;
    state.counters["memory_bytes"] = memory;
    state.counters["memory_per_file"] = memory / files;
    state.counters["store_bytes"] = store;
    state.counters["us_per_file"] =
        benchmark::Counter(files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Second argument: the file systems (14 all three, 6 ISO 9660 and Joliet, 8 UDF).
BENCHMARK(BM_AddHostTree)
    ->ArgsProduct({{500, 1000, 2000}, {FS_ALL, FS_ISO9660 | FS_JOLIET, FS_UDF}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
