// The ISO 9660 builder must stay near O(n log n) in the size of its trees:
// adding entries (identifiers made unique), sorting them and ordering the path
// tables. Three trees, each in an ISO 9660 and a Joliet file set:
//   - 100,000 files in 2,000 directories (50 each);
//   - 100,000 files in one directory whose names collide in 8.3 form, so that
//     nearly every one takes the decimal suffix search;
//   - 2,000 directories in 40 levels of 50.
// Each benchmark reports the time to add the entries and the time of the
// layout (zone.Update: sorting, path tables, directory sizes) separately.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/api_frame.h"
#include "base/library.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "fs/iso/iso_volume.h"

namespace {

bool StartLibrary() {
    static const bool started = [] {
        FrameSetApiMutexNameForTesting(("QNAPI.OPEN.bench." + std::to_string(getpid())).c_str());
        return LibStartup();
    }();
    return started;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The zone needs no volume for its layout; the files have no data objects (the
// benchmark is about the trees, not about file data).
struct Tree {
    FsVolumeZone zone{1, 2048, 2048, 2048, false};
    IsoVolume iso;
    bool ok = true;

    Tree() {
        ok = iso.Create(nullptr, &zone, nullptr) == kSuccess && iso.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr) == kSuccess;
        iso.Primary()->rules.maxDepth = kIsoNoLimit;
        iso.Primary()->rules.maxPath = kIsoNoLimit;
        iso.Joliet()->rules.maxPath = kIsoNoLimit;
    }
    ~Tree() { iso.Destroy(); }

    IsoDirectory* Add(IsoFileSet* /*fileSet*/, IsoDirectory* parent, const std::u16string& name, uint8_t kind) {
        IsoObjectId id;
        IsoDirEntry* entry = nullptr;
        if (parent->MakeUniqueEntryId(kind, name.c_str(), &id, true, false) != kSuccess ||
            parent->CreateEntry(kind, id, &entry, true) != kSuccess) {
            ok = false;
            return nullptr;
        }
        return kind == ISO_ENTRY_DIRECTORY ? static_cast<IsoDirectory*>(entry) : nullptr;
    }

    // A file in both file sets.
    void AddFile(IsoDirectory* isoParent, IsoDirectory* jolietParent, const std::string& name) {
        Add(iso.Primary(), isoParent, Wide(name), ISO_ENTRY_FILE);
        Add(iso.Joliet(), jolietParent, Wide(name), ISO_ENTRY_FILE);
    }
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `build` then the layout, reporting both times as counters.
template <class Build>
void Measure(benchmark::State& state, Build build) {
    if (!StartLibrary()) {
        state.SkipWithError("library start-up failed");
        return;
    }
    double addSeconds = 0;
    double layoutSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<Tree>();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        build(*tree);
        addSeconds += Seconds(start);
        const auto layout = std::chrono::steady_clock::now();
        if (!tree->ok || tree->zone.Update(nullptr) != kSuccess) {
            state.SkipWithError("building or laying out the tree failed");
            break;
        }
        layoutSeconds += Seconds(layout);
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["add_s"] = addSeconds / runs;
    state.counters["layout_s"] = layoutSeconds / runs;
}

void BM_IsoTreeFilesInDirectories(benchmark::State& state) {
    const int directories = static_cast<int>(state.range(0));
    const int perDirectory = static_cast<int>(state.range(1));
    Measure(state, [&](Tree& tree) {
        char name[32];
        for (int d = 0; d < directories && tree.ok; ++d) {
            snprintf(name, sizeof name, "folder %04d", d);
            IsoDirectory* isoDir =
                tree.Add(tree.iso.Primary(), tree.iso.Primary()->Root(), Wide(name), ISO_ENTRY_DIRECTORY);
            IsoDirectory* jolietDir =
                tree.Add(tree.iso.Joliet(), tree.iso.Joliet()->Root(), Wide(name), ISO_ENTRY_DIRECTORY);
            for (int f = 0; f < perDirectory && tree.ok; ++f) {
                snprintf(name, sizeof name, "file%02d.txt", f);
                tree.AddFile(isoDir, jolietDir, name);
            }
        }
    });
    state.counters["files"] = static_cast<double>(directories) * perDirectory;
}

void BM_IsoTreeFilesInOneDirectory(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Measure(state, [&](Tree& tree) {
        char name[40];
        for (int f = 0; f < files && tree.ok; ++f) {
            snprintf(name, sizeof name, "document number %06d.text", (f * 7919) % files);
            tree.AddFile(tree.iso.Primary()->Root(), tree.iso.Joliet()->Root(), name);
        }
    });
    state.counters["files"] = files;
}

void BM_IsoTreeDeepDirectories(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const int perLevel = static_cast<int>(state.range(1));
    Measure(state, [&](Tree& tree) {
        IsoDirectory* isoParent = tree.iso.Primary()->Root();
        IsoDirectory* jolietParent = tree.iso.Joliet()->Root();
        char name[32];
        for (int level = 0; level < levels && tree.ok; ++level) {
            IsoDirectory* nextIso = nullptr;
            IsoDirectory* nextJoliet = nullptr;
            for (int d = 0; d < perLevel && tree.ok; ++d) {
                snprintf(name, sizeof name, "d%02d_%02d", level, (d * 17) % perLevel);
                IsoDirectory* iso = tree.Add(tree.iso.Primary(), isoParent, Wide(name), ISO_ENTRY_DIRECTORY);
                IsoDirectory* joliet =
                    tree.Add(tree.iso.Joliet(), jolietParent, Wide(name), ISO_ENTRY_DIRECTORY);
                if (d == 0) {
                    nextIso = iso;
                    nextJoliet = joliet;
                }
            }
            isoParent = nextIso;
            jolietParent = nextJoliet;
        }
    });
    state.counters["directories"] = static_cast<double>(levels) * perLevel;
}

}  // namespace

BENCHMARK(BM_IsoTreeFilesInDirectories)->Args({2000, 50})->Args({500, 50})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IsoTreeFilesInOneDirectory)->Arg(100000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IsoTreeDeepDirectories)->Args({40, 50})->Unit(benchmark::kMillisecond)->Iterations(1);
