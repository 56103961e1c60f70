// One audio frame of the path manager with its table full (255 records), each record playing a
// looping four-vertex path with random offsets for one user, beside the frame of the transition
// manager with 255 records of one user each, its peer in the same frame step. main()
// (MsgQueueBench.cpp) prints both and their ratio at the end.
#include "core/AuPathMgr.h"
#include "core/AuTransitionMgr.h"

#include <AU/MemoryMgr.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr u32 kRecords = 255;

struct Pools {
    Pools() {
        const AuMemoryMgrSettings settings{4};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 8u << 20, 64, AuPoolAttrMalloc, 0);
    }
    ~Pools() {
        AU::MemoryMgr::Term();
        g_DefaultPoolId = -1;
    }
};

class PathSink final : public IAuPathUser {
public:
    void SetPathPosition(const AuVector& position) noexcept override { sum += position.X; }
    f32 sum = 0.0f;
};

void BM_ProcessPathsList(benchmark::State& state) {
    Pools pools;
    {
        CAuPathMgr mgr;
        if (mgr.Init(kRecords) != AuResultSuccess) state.SkipWithError("no path table");
        mgr.SetBufferMs(21);
        // A square of 20 m, 500 ms a side, up to 2 m off per axis; one path per record, looping.
        AuPathVertex vertices[4] = {
            {-10, 0, 10, 500}, {10, 0, 10, 500}, {10, 0, -10, 500}, {-10, 0, -10, 500}};
        AuPathItem item{vertices, 4, {2.0f, 0.5f, 2.0f}};
        std::vector<PathSink> users(kRecords);
        for (u32 i = 0; i < kRecords; ++i) {
            CAuPathRecord* record = mgr.AddPathToList();
            if (!record || mgr.AddPotentialUser(record, &users[i]) != AuResultSuccess ||
                mgr.SetPathsList(record, &item, 1, AU_PATH_MODE_CONTINUOUS, true, nullptr) !=
                    AuResultSuccess ||
                mgr.Start(record, nullptr) != AuResultSuccess) {
                state.SkipWithError("record refused");
                break;
            }
        }
        u32 frame = 0;
        for (auto _ : state)
            mgr.ProcessPathsList(++frame);
        f32 sum = 0.0f;
        for (const PathSink& user : users)
            sum += user.sum;
        benchmark::DoNotOptimize(sum);
        state.counters["records"] = f64(mgr.Count());
        // One item per frame: main() turns the rate back into microseconds per frame.
        state.SetItemsProcessed(state.iterations());
        mgr.Term();
    }
}
BENCHMARK(BM_ProcessPathsList)->Unit(benchmark::kMicrosecond);

class TransitionSink : public IAuTransitionTarget {
public:
    void TransUpdateValue(u32, f32 value, bool) noexcept override { sum += value; }
    f32 sum = 0;
};

// The peer: 255 linear transitions of one user each, long enough never to end.
void BM_ProcessTransitionsList255(benchmark::State& state) {
    Pools pools;
    {
        CAuTransitionMgr mgr;
        mgr.Init(0);
        mgr.SetOutputTiming(21, 1024);
        TransitionSink user;
        for (u32 n = 0; n < kRecords && mgr.Count(0) < mgr.Capacity(); ++n) {
            AuTransitionParams params{&user, n,    0.0f, 1.0f, 1000000000, AuCurveInterpolation_Linear,
                                      false, true, false};
            mgr.AddTransition(params, true, 0);
        }
        u32 frame = 0;
        for (auto _ : state)
            mgr.ProcessTransitionsList(++frame);
        benchmark::DoNotOptimize(user.sum);
        state.counters["records"] = f64(mgr.Count(0));
        state.SetItemsProcessed(state.iterations());
        mgr.Term();
    }
}
BENCHMARK(BM_ProcessTransitionsList255)->Unit(benchmark::kMicrosecond);

} // namespace
