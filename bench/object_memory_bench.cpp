// Pooled allocation must cost far less than a heap allocation per small object.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/cs.h"
#include "base/object_memory.h"

namespace {

struct Pools {
    Pools() {
        CsInit();
        ObjectMemory::CreatePools();
    }
};
// A namespace-scope object, so its constructor creates the pools during static initialisation,
// before a benchmark can call ObjectAlloc.
const Pools g_pools;

// The whole batch is allocated before the first free, so `count` objects are live at once; they
// are freed in the order they were allocated.
void AllocateAndFree(benchmark::State& state, size_t size, bool heap) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<void*> objects(count);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i)
            objects[i] = heap ? malloc(size) : ObjectAlloc(size);
        benchmark::DoNotOptimize(objects.data());
        for (size_t i = 0; i < count; ++i) {
            if (heap)
                free(objects[i]);
            else
                ObjectFree(objects[i]);
        }
    }
    // One item is an allocation together with its free.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_PooledObjects48(benchmark::State& state) { AllocateAndFree(state, 48, false); }
void BM_HeapObjects48(benchmark::State& state) { AllocateAndFree(state, 48, true); }
// `heap` is false here, so these objects go through ObjectAlloc and ObjectFree like the 48-byte
// pooled ones; just the size differs.
void BM_GuardedHeapObjects100(benchmark::State& state) { AllocateAndFree(state, 100, false); }

BENCHMARK(BM_PooledObjects48)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HeapObjects48)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GuardedHeapObjects100)->Arg(1000)->Arg(100000);

}  // namespace
