// Loading banks of about 1 MB whose settings chunk is all one kind of record, as many as fit, into
// the running engine: however many records a shape holds, its load must take well under 100 ms.
// Each load starts from a fresh engine, as the managers keep what a settings chunk declared.
#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>
#include <AU/StreamMgr.h>
#include <AuFrameDriver.h>
#include <bankgen/Bank.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr u32 kBudget = 1000000; // bytes of settings records

enum Shape : int {
    kStateGroups,      // 12 bytes each
    kTransitions,      // of one group, 12 bytes each
    kSwitchGroups,     // of one point each, all on one game parameter: 25 bytes each
    kSwitchPoints,     // of one switch group, 12 bytes each
    kSwitchRebindings, // one switch group bound again and again: 25 bytes each
    kGameParameters,   // each bound to the listener's distance: 21 bytes each
    kOwnParameters,    // switch groups of one point, each on a game parameter of its own
    kBoundTwice,       // half as many switch groups on one game parameter, each bound twice
    kMoved,            // the same, bound to a second game parameter the second time
    kFlood,            // state groups whose IDs share a slot in an index without a seed (below)
    kUnbound,          // switch groups each on a game parameter of its own, then each unbound
};

// The inverse of the 32-bit mix the managers' indexes once used without a seed: Unmix(i << 14)
// mixes to i << 14, so in a table of 2^18 slots every such ID lands on one of 16 slots.
u32 Unmix(u32 x) {
    x ^= x >> 16;
    x *= 0x43021123u;
    x ^= x >> 15 ^ x >> 30;
    x *= 0x1D69E2A5u;
    x ^= x >> 16;
    return x;
}

bankgen::Bytes SettingsBank(Shape shape, u32& records) {
    bankgen::Settings settings;
    const auto count = [&](u32 bytes) { return records = kBudget / bytes; };
    switch (shape) {
    case kStateGroups:
        for (u32 i = 0; i < count(12); ++i)
            settings.stateGroups.push_back({0x10000 + i, 0, {}});
        break;
    case kTransitions:
        settings.stateGroups.push_back({0x10000, 0, {}});
        for (u32 i = 0; i < count(12); ++i)
            settings.stateGroups[0].transitions.push_back({0x20000 + i, 0x30000 + i, 100});
        break;
    case kSwitchGroups:
    case kSwitchRebindings:
        for (u32 i = 0; i < count(25); ++i)
            settings.switchBindings.push_back(
                {shape == kSwitchGroups ? 0x10000 + i : 0x10000, 0x777, 0, {{0.0f, 0x40000 + i, 9}}});
        break;
    case kSwitchPoints:
        settings.switchBindings.push_back({0x10000, 0x777, 0, {}});
        for (u32 i = 0; i < count(12); ++i)
            settings.switchBindings[0].points.push_back({f32(i), 0x40000 + i, 9});
        break;
    case kOwnParameters:
        for (u32 i = 0; i < count(25); ++i)
            settings.switchBindings.push_back({0x10000 + i, 0x100000 + i, 0, {{0.0f, 0x40000 + i, 9}}});
        break;
    case kBoundTwice:
    case kMoved:
        for (u32 i = 0; i < count(25); ++i)
            settings.switchBindings.push_back({0x10000 + i % (records / 2),
                                               shape == kMoved && i >= records / 2 ? 0x778u : 0x777u,
                                               0,
                                               {{0.0f, 0x40000 + i, 9}}});
        break;
    case kFlood:
        for (u32 i = 0; i < count(12); ++i)
            settings.stateGroups.push_back({Unmix(i << 14), 0, {}});
        break;
    case kUnbound:
        for (u32 i = 0; i < count(25 + 13); ++i)
            settings.switchBindings.push_back({0x10000 + i, 0x100000 + i, 0, {{0.0f, 0x40000 + i, 9}}});
        for (u32 i = 0; i < records; ++i)
            settings.switchBindings.push_back({0x10000 + i, 0x100000 + i, 0, {}});
        break;
    case kGameParameters:
        for (u32 i = 0; i < count(21); ++i)
            settings.gameParameters.push_back({0x10000 + i, 0.0f, 0, 0.0f, 0.0f, 1});
        break;
    }
    bankgen::BankBuilder builder(0x5E7);
    builder.SetSettings(settings);
    bankgen::Bytes image;
    std::vector<std::string> errors;
    if (!builder.Build(image, errors)) image.clear();
    return image;
}

// The engine as the game starts it, its output pulled by nobody: the bank thread loads alone.
class Engine {
public:
    Engine() {
        const AuMemoryMgrSettings memory{16};
        if (AU::MemoryMgr::Init(&memory) != AuResultSuccess) return;
        AuStreamMgrSettings streaming;
        AU::StreamMgr::GetDefaultSettings(streaming);
        if (!AU::StreamMgr::Create(streaming)) return;
        AuFrameDriver::Attach();
        AuInitSettings settings = AuFrameDriver::Settings();
        settings.defaultPoolSize = 256u << 20;
        m_ok = AU::SoundEngine::Init(&settings, nullptr) == AuResultSuccess;
    }
    ~Engine() {
        if (AU::SoundEngine::IsInitialized()) AU::SoundEngine::Term();
        AuFrameDriver::Detach();
        if (AU::IAuStreamMgr::m_pStreamMgr) AU::IAuStreamMgr::m_pStreamMgr->Destroy();
        AU::MemoryMgr::Term();
    }
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
};

void BM_LoadSettings(benchmark::State& state) {
    u32 records = 0;
    u32 kept = 0;
    const bankgen::Bytes image = SettingsBank(static_cast<Shape>(state.range(0)), records);
    for (auto _ : state) {
        Engine engine;
        if (image.empty() || !engine.Ok()) {
            state.SkipWithError("set-up failed");
            break;
        }
        AuBankID id = 0;
        AU::MemoryMgr::PoolMemInfo before{};
        AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, before);
        const auto start = std::chrono::steady_clock::now();
        const AURESULT loaded =
            AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID, id);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (loaded != AuResultSuccess) {
            state.SkipWithError("load failed");
            break;
        }
        AU::MemoryMgr::PoolMemInfo after{};
        AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, after);
        kept = after.uUsed - before.uUsed;
    }
    state.counters["records"] = records;
    // What the engine keeps of each record: on a fresh pool, every page of it is touched first here.
    state.counters["bytes/record"] = records ? f64(kept) / records : 0.0;
}
BENCHMARK(BM_LoadSettings)
    ->ArgName("shape")
    ->DenseRange(kStateGroups, kUnbound)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The program pulls no output: no sound reaches a device.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
