// TLSF pool allocation (through the memory manager) against the C heap, jemalloc and mimalloc on
// the same workload: a set of live blocks per thread, each step frees one at random and allocates
// a new one of 8 to 4096 bytes. Prints, after the table, each peer's time ratio and the worst
// single step of each allocator. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true for ratios of the min and median of N alternating
// rounds.
#include <AU/MemoryMgr.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kLive = 256;
constexpr size_t kSteps = 1 << 16;

AuMemPoolId g_benchPool = -1;

struct Heap {
    const char* name;
    void* (*allocate)(size_t);
    void (*release)(void*);
};

void* PoolAllocate(size_t size) {
    return AU::MemoryMgr::Malloc(g_benchPool, static_cast<u32>(size));
}
void PoolRelease(void* block) {
    AU::MemoryMgr::Free(g_benchPool, block);
}

std::vector<Heap> g_heaps;

// A peer opened with its symbols local to it; false when the library or a symbol is missing.
bool OpenPeer(const char* name, const char* path, const char* allocate, const char* release) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("%s not benchmarked: %s\n", name, dlerror());
        return false;
    }
    auto* a = reinterpret_cast<void* (*)(size_t)>(dlsym(library, allocate));
    auto* r = reinterpret_cast<void (*)(void*)>(dlsym(library, release));
    if (!a || !r) {
        printf("%s not benchmarked: %s or %s missing\n", name, allocate, release);
        return false;
    }
    g_heaps.push_back(Heap{name, a, r});
    return true;
}

struct Workload {
    std::vector<u32> sizes;
    std::vector<u32> slots;
};

// The same sequence for every allocator; each thread draws its own.
Workload MakeWorkload(int thread) {
    std::mt19937 random(1234 + thread);
    std::uniform_int_distribution<u32> size(8, 4096);
    std::uniform_int_distribution<u32> slot(0, kLive - 1);
    Workload work;
    for (size_t i = 0; i < kSteps; ++i) {
        work.sizes.push_back(size(random));
        work.slots.push_back(slot(random));
    }
    return work;
}

void BM_Churn(benchmark::State& state, const Heap* heap) {
    const Workload work = MakeWorkload(state.thread_index());
    std::vector<void*> live(kLive, nullptr);
    size_t step = 0;
    for (auto _ : state) {
        const u32 slot = work.slots[step];
        heap->release(live[slot]);
        live[slot] = heap->allocate(work.sizes[step]);
        benchmark::DoNotOptimize(live[slot]);
        step = (step + 1) % kSteps;
    }
    for (void* block : live)
        heap->release(block);
    state.SetItemsProcessed(state.iterations());
}

// The worst single step (free and allocate) over the workload. Each step is timed in several
// passes and keeps its fastest: a preemption or an interrupt rarely hits the same step twice,
// while a step that is slow by the allocator's own work is slow in every pass.
double WorstStepNs(const Heap& heap) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPasses = 7;
    const Workload work = MakeWorkload(0);
    std::vector<void*> live(kLive, nullptr);
    std::vector<Clock::duration> fastest(kSteps, Clock::duration::max());
    for (int pass = 0; pass <= kPasses; ++pass) { // the first pass only warms up
        for (size_t step = 0; step < kSteps; ++step) {
            const u32 slot = work.slots[step];
            const auto start = Clock::now();
            heap.release(live[slot]);
            live[slot] = heap.allocate(work.sizes[step]);
            const auto took = Clock::now() - start;
            if (pass > 0) fastest[step] = std::min(fastest[step], took);
        }
    }
    for (void* block : live)
        heap.release(block);
    const auto worst = *std::max_element(fastest.begin(), fastest.end());
    return std::chrono::duration<double, std::nano>(worst).count();
}

// Keeps each repetition's time per step so the pairs can be compared after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nsPerStep[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    std::map<std::string, std::vector<double>> nsPerStep;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
double Min(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
#ifdef AU_BENCH_JEMALLOC
    // jemalloc keeps its thread state in static TLS, which a library opened after start-up finds
    // only in the loader's reserve; the reserve is set before start-up, so the run starts again
    // once with a larger one.
    if (!getenv("AU_BENCH_TLS_RESERVED")) {
        setenv("AU_BENCH_TLS_RESERVED", "1", 1);
        setenv("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=16384", 1);
        execv("/proc/self/exe", argv);
        printf("jemalloc: could not restart with a larger TLS reserve\n");
    }
#endif
    const AuMemoryMgrSettings settings{4};
    if (AU::MemoryMgr::Init(&settings) != AuResultSuccess) return 1;
    g_benchPool = AU::MemoryMgr::CreatePool(nullptr, 64u << 20, 64, AuPoolAttrMalloc, 0);
    if (g_benchPool == -1) return 1;

    g_heaps.push_back(Heap{"TlsfPool", PoolAllocate, PoolRelease});
    g_heaps.push_back(Heap{"Malloc", malloc, free});
#ifdef AU_BENCH_JEMALLOC
    OpenPeer("Jemalloc", AU_BENCH_JEMALLOC, "malloc", "free");
#else
    printf("Jemalloc not benchmarked: not found at configure time\n");
#endif
#ifdef AU_BENCH_MIMALLOC
    OpenPeer("Mimalloc", AU_BENCH_MIMALLOC, "mi_malloc", "mi_free");
#else
    printf("Mimalloc not benchmarked: not found at configure time\n");
#endif
    for (const Heap& heap : g_heaps)
        benchmark::RegisterBenchmark(("BM_" + std::string(heap.name)).c_str(), BM_Churn, &heap)
            ->Threads(1)
            ->Threads(4)
            ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* threads : {"threads:1", "threads:4"}) {
        const std::string suffix = std::string("/real_time/") + threads;
        const auto tlsf = reporter.nsPerStep.find("BM_TlsfPool" + suffix);
        if (tlsf == reporter.nsPerStep.end()) continue;
        for (const Heap& heap : g_heaps) {
            const auto peer = reporter.nsPerStep.find("BM_" + std::string(heap.name) + suffix);
            if (peer == reporter.nsPerStep.end() || peer == tlsf) continue;
            printf("TLSF pool / %s time per step, %s: min %.2f (%.1f ns vs %.1f ns), median %.2f (%.1f ns vs "
                   "%.1f ns) of %zu runs\n",
                   heap.name, threads, Min(tlsf->second) / Min(peer->second), Min(tlsf->second),
                   Min(peer->second), Median(tlsf->second) / Median(peer->second), Median(tlsf->second),
                   Median(peer->second), tlsf->second.size());
        }
    }
    for (const Heap& heap : g_heaps)
        printf("worst single step (free + allocate, clock reads included), %s: %.0f ns\n", heap.name,
               WorstStepNs(heap));
    benchmark::Shutdown();
    AU::MemoryMgr::Term();
    return 0;
}
