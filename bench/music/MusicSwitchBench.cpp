// Music switch containers: one audio frame (MusicFrameCallback) with 8 playing switch containers
// of 4 records each (three children fading out over a minute, one playing), beside the same frame
// with as many plain segment roots per record in the same run; and a switch change whose rule
// looks for a user marker in music that has none, so that it takes all 64 hops and then the fixed
// rule, beside the same change with a rule that is met at the first hop.
#include "AuEndlessSegment.h"
#include "banks/AuBankMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuTransitionMgr.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicChainCtx.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSwitchCtx.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

#include <AU/MemoryMgr.h>
#include <bankgen/Records.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <new>
#include <vector>

namespace {

constexpr u32 kGroup = 0x40;
constexpr u32 kSegment = 0x100; // children 0x100 to 0x103
constexpr u32 kEndless = 0x1FF;
constexpr u32 kSwitch = 0x300;

// The engine's managers that a switch needs, for one benchmark.
struct SwitchWorld {
    SwitchWorld() {
        const AuMemoryMgrSettings settings{4};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 32u << 20, 64, AuPoolAttrMalloc, 0);
        g_uNumSamplesPerFrame = 1024;
        SetOutputSampleRate(48000);
        index.Init();
        g_pIndex = &index;
        rtpc.Init();
        g_pRTPCMgr = &rtpc;
        switches.Init();
        g_pSwitchMgr = &switches;
        states.Init();
        g_pStateMgr = &states;
        states.AddStateGroup(kGroup);
        transitions.Init(256);
        transitions.SetOutputTiming(21, 1024);
        g_pTransitionMgr = &transitions;
        playing.Init();
        g_pPlayingMgr = &playing;
        AuInstallCoreHierarchyLoaders();
        MusicEngineCreate(nullptr);
    }
    ~SwitchWorld() {
        MusicFrameCallback(true);
        AuReleaseBankObjects(bank.objects);
        bank.objects.Term();
        g_pPlayingMgr = nullptr;
        playing.Term();
        g_pTransitionMgr = nullptr;
        transitions.Term();
        g_pStateMgr = nullptr;
        states.Term();
        g_pSwitchMgr = nullptr;
        switches.Term();
        g_pRTPCMgr = nullptr;
        rtpc.Term();
        g_pIndex = nullptr;
        index.Term();
        AU::MemoryMgr::Term();
        g_DefaultPoolId = AU_INVALID_POOL_ID;
    }
    bool Load(const bankgen::Record& record) {
        if (bank.objects.Count() == bank.objects.Capacity()) bank.objects.Grow(8);
        bankgen::EncodeContext ctx;
        const bankgen::Bytes bytes = bankgen::EncodeRecord(record, ctx);
        return MusicBankObjectLoader(bytes.data(), &bank, 1) == AuResultSuccess;
    }
    static bankgen::MusicSegmentRecord Segment(u32 id) {
        bankgen::MusicSegmentRecord segment;
        segment.music.id = id;
        segment.durationMs = 60000.0;
        segment.markers = {{1, 0.0, ""}, {2, 60000.0, ""}};
        return segment;
    }

    CAuObjectIndex index;
    CAuRTPCMgr rtpc;
    CAuSwitchMgr switches;
    CAuStateMgr states;
    CAuTransitionMgr transitions;
    CAuPlayingMgr playing;
    CAuLoadedBank bank;
};

template <class F> double Seconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 8 switches on one state group, each moved twice at once with a minute's fade-out: four
// records each, three fading (the transitions are not advanced, so the fades stay where they
// are) and one playing. The peer: 32 plain segment roots in the same run.
void MusicSwitchFrame(benchmark::State& state) {
    SwitchWorld world;
    for (u32 i = 0; i < 4; ++i)
        world.Load(SwitchWorld::Segment(kSegment + i));
    bankgen::MusicSwitchRecord record;
    record.music.id = kSwitch;
    record.groups = {kGroup};
    record.groupTypes = {1};
    record.tree.push_back(bankgen::InnerTreeNode(0, 1, 4));
    for (u32 i = 0; i < 4; ++i)
        record.tree.push_back(bankgen::LeafTreeNode(i + 1, kSegment + i));
    // The fade-out begins at the sync point, so that the child before fades under the new one.
    record.rules[0].sourceFadeMs = 60000;
    record.rules[0].sourceOffsetMs = 60000;
    if (!world.Load(record)) {
        state.SkipWithError("the switch did not load");
        return;
    }
    auto* node = static_cast<CAuSwitchMusicNode*>(world.bank.objects[world.bank.objects.Count() - 1]);
    world.states.SetState(kGroup, 1, true, false);
    constexpr u32 kRoots = 8;
    for (u32 i = 0; i < kRoots; ++i) {
        CAuSwitchCtx* context = CAuSwitchCtx::Create(nullptr, *node, AuRTPCKey{});
        AuMusicPlayParams params;
        params.playingID = 100 + i;
        world.playing.AddPlayingID(params.playingID, 1, 1, nullptr, nullptr, 0, nullptr);
        context->Play(params);
        context->Release();
    }
    MusicFrameCallback(false);
    // Silence (the root's first child) and the first child fade; two changes make four records.
    for (u32 value = 2; value <= 3; ++value) {
        world.states.SetState(kGroup, value, true, false);
        MusicFrameCallback(false);
    }
    u32 records = 0;
    for (CAuMusicTopCtx* top = g_pMusicEngine.load()->pFirstTop; top; top = top->pNextTop)
        for (const AuSwitchRecord* r = static_cast<CAuSwitchCtx*>(top)->FirstRecord(); r; r = r->pNext)
            ++records;
    double seconds = 0;
    for (auto _ : state)
        seconds += Seconds([] { MusicFrameCallback(false); });
    const double frames = static_cast<double>(state.iterations());
    state.counters["records"] = records;
    MusicFrameCallback(true);
    // The peer: one plain segment root per record, over as many frames.
    MusicEngineCreate(nullptr);
    for (u32 i = 0; i < kRoots * 4; ++i) {
        auto* segment = static_cast<CAuSegmentNode*>(world.bank.objects[i % 4]);
        auto* chain = AuMusicNew<CAuSegmentChainCtx>(nullptr, *segment);
        chain->AddRef();
        chain->Start(0);
        AuMusicPlayParams params;
        params.playingID = 200 + i;
        world.playing.AddPlayingID(params.playingID, 1, 1, nullptr, nullptr, 0, nullptr);
        chain->Play(params);
        chain->Release();
    }
    double peerSeconds = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
        peerSeconds += Seconds([] { MusicFrameCallback(false); });
    state.counters["us_per_frame"] = seconds * 1e6 / frames;
    state.counters["segment_roots_us_per_frame"] = peerSeconds * 1e6 / frames;
    state.counters["switches_over_segment_roots"] = seconds / peerSeconds;
}
BENCHMARK(MusicSwitchFrame)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A change from the endless chain to segment 0x100 under a rule on the next user marker, which
// the chain never has: 64 hops, then the fixed rule. Each change is undone by a change back (the
// continue-playing flag keeps the chain), which is not timed. The peer: the same change met at
// once by an immediate rule, in the same run.
void MusicSwitchChange(benchmark::State& state) {
    SwitchWorld world;
    world.Load(SwitchWorld::Segment(kSegment));
    world.Load(SwitchWorld::Segment(kSegment + 1));
    auto* endless =
        new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuEndlessSegment))) AuEndlessSegment(kEndless);
    endless->AddToIndex();
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(SwitchWorld::Segment(kEndless), ctx);
    endless->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false);
    bankgen::MusicSwitchRecord record;
    record.music.id = kSwitch;
    record.continuePlayback = 1;
    record.groups = {kGroup};
    record.groupTypes = {1};
    record.tree = {bankgen::InnerTreeNode(0, 1, 3), bankgen::LeafTreeNode(1, kEndless),
                   bankgen::LeafTreeNode(2, kSegment), bankgen::LeafTreeNode(3, kSegment + 1)};
    bankgen::TransitionRule userMarker;
    userMarker.sources = {kEndless};
    userMarker.destinations = {kSegment};
    userMarker.syncType = AuMusicSync_NextUserMarker;
    record.rules.push_back(userMarker);
    if (!world.Load(record)) {
        state.SkipWithError("the switch did not load");
        return;
    }
    auto* node = static_cast<CAuSwitchMusicNode*>(world.bank.objects[world.bank.objects.Count() - 1]);
    world.states.SetState(kGroup, 1, true, false);
    CAuSwitchCtx* context = CAuSwitchCtx::Create(nullptr, *node, AuRTPCKey{});
    AuMusicPlayParams params;
    params.playingID = 100;
    world.playing.AddPlayingID(params.playingID, 1, 1, nullptr, nullptr, 0, nullptr);
    context->Play(params);
    MusicFrameCallback(false);
    const auto measure = [&](u32 value) {
        const double seconds = Seconds([&] { world.states.SetState(kGroup, value, true, false); });
        world.states.SetState(kGroup, 1, true, false);
        return seconds;
    };
    double seconds = 0;
    for (auto _ : state)
        seconds += measure(2);
    double peerSeconds = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
        peerSeconds += measure(3);
    const double changes = static_cast<double>(state.iterations());
    state.counters["us_per_64_hop_change"] = seconds * 1e6 / changes;
    state.counters["us_per_1_hop_change"] = peerSeconds * 1e6 / changes;
    state.counters["64_hops_over_1_hop"] = seconds / peerSeconds;
    context->Release();
    MusicFrameCallback(true);
    endless->Release();
}
BENCHMARK(MusicSwitchChange)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
