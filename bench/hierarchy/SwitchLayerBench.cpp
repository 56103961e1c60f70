// One global change of a followed switch group, with 100 game objects whose plays each start two
// new children, beside the same 200 child plays made directly (the container's bookkeeping is the
// difference); and the values of a child with four associated layers, each crossfading it over a
// game parameter set for the object, beside the same child without layers.
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuLayer.h"
#include "hierarchy/AuSound.h"
#include "hierarchy/AuSwitchContainer.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuSwitchMgr.h"

#include <AU/MemoryMgr.h>
#include <bankgen/Records.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// The switch group and the two values it takes; the container maps Metal and Wood to two sounds
// each.
constexpr u32 kGroup = 0x700, kMetal = 0x701, kWood = 0x702;
constexpr u32 kObjects = 100;

// Starts nothing: the plays end at the instance manager's door.
class NoInstances final : public IAuNodeInstances {
public:
    // Counts each start and reports success, so the play path runs in full but nothing is
    // instantiated.
    AURESULT StartNode(CAuLeafNode&, const AuSourceInfo&, AuNodePlayParams&) override {
        ++starts;
        return AuResultSuccess;
    }
    void StopInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                             AuPlayingID) override {}
    void PauseInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                              AuPlayingID) override {}
    void ResumeInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation, AuPlayingID, bool,
                               const CAuNodeBase*) override {}
    void ReleaseModulatorsOfNode(CAuLeafNode&, CAuRegisteredObj*, AuPlayingID) override {}
    u64 starts = 0;
};

// Any set-up failure stops the process at once with a message on standard error.
void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "switch/layer bench: %s\n", what);
    std::abort();
}

// The engine's pools, index and game-parameter, registry and switch managers for one run, the
// sounds and game objects it makes.
class World {
public:
    // The globals are pointed at the members before each Init, and the memory pool exists before
    // anything allocates.
    World() {
        const AuMemoryMgrSettings settings{8};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 8u << 20, 64, AuPoolAttrMalloc, 0);
        g_pIndex = &m_index;
        m_index.Init();
        g_pRTPCMgr = &m_rtpc;
        Check(m_rtpc.Init() == AuResultSuccess, "RTPC manager");
        g_pRegistryMgr = &m_registry;
        Check(m_registry.Init() == AuResultSuccess, "registry");
        g_pSwitchMgr = &m_switches;
        Check(m_switches.Init() == AuResultSuccess, "switch manager");
        // Every play made during the run reaches the counting stub above.
        g_pNodeInstances = &instances;
        SetOutputTiming(1024);
        SetOutputSampleRate(48000);
    }
    // Nodes are released in reverse order of creation, so containers, which are loaded after their
    // children, go first; then the game objects, then the managers in reverse order of set-up,
    // with memory last.
    ~World() {
        for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it)
            (*it)->Release();
        for (CAuRegisteredObj* object : objects)
            object->Release();
        g_pNodeInstances = nullptr;
        m_switches.Term();
        g_pSwitchMgr = nullptr;
        m_registry.Term();
        g_pRegistryMgr = nullptr;
        m_rtpc.Term();
        g_pRTPCMgr = nullptr;
        m_index.Term();
        g_pIndex = nullptr;
        AU::MemoryMgr::Term();
    }

    // Aborts if encoding reported any error.
    static bankgen::Bytes Encode(const bankgen::Record& record) {
        bankgen::EncodeContext ctx;
        bankgen::Bytes out = bankgen::EncodePayload(record, ctx);
        Check(ctx.errors.empty(), "record");
        return out;
    }
    CAuSound* Sound(u32 id) {
        bankgen::SoundRecord record;
        record.id = id;
        record.source.sourceId = id + 1;
        record.source.inMemorySize = 64;
        const bankgen::Bytes payload = Encode(record);
        CAuSound* sound = CAuSound::Create(id);
        // Each sound is kept in the node list so the destructor releases it.
        Check(sound->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false) ==
                  AuResultSuccess,
              "sound");
        m_nodes.push_back(sound);
        return sound;
    }
    template <class T> T* Load(const bankgen::Record& record, const AuHierarchyLoaderEntry& entry) {
        const bankgen::Bytes payload = Encode(record);
        // Reads the record id from the payload's first four bytes, low byte first, so bytes 00 09
        // 00 00 give 0x900; the top byte is cast to u32 first, because shifting a promoted int
        // byte of 0x80 or more by 24 would overflow.
        const u32 id = payload[0] | payload[1] << 8 | payload[2] << 16 | u32(payload[3]) << 24;
        // The loader entry creates the object first, then reads the same payload into it.
        CAuIndexable* object = entry.create(id, payload.data(), static_cast<u32>(payload.size()));
        Check(entry.read(*object, payload.data(), static_cast<u32>(payload.size()), false) == AuResultSuccess,
              "container");
        m_nodes.push_back(object);
        return static_cast<T*>(object);
    }
    CAuRegisteredObj* GameObject(u32 id) {
        // Placement new puts the object in pool memory; the destructor releases it through
        // Release().
        auto* object =
            new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(id);
        objects.push_back(object);
        return object;
    }

    NoInstances instances;
    std::vector<CAuRegisteredObj*> objects;
    CAuRTPCMgr m_rtpc;

private:
    CAuObjectIndex m_index;
    CAuRegistryMgr m_registry;
    CAuSwitchMgr m_switches;
    std::vector<CAuIndexable*> m_nodes;
};

// {Metal: 0x11, 0x12; Wood: 0x21, 0x22}, following changes, played once for each of 100 objects.
CAuSwitchContainer* Surfaces(World& world) {
    // The four children exist before the container that lists them is loaded.
    for (u32 id : {0x11u, 0x12u, 0x21u, 0x22u})
        world.Sound(id);
    bankgen::SwitchRecord record;
    record.id = 0x900;
    record.group = kGroup;
    record.defaultValue = kMetal;
    // With followChanges set, a change of the group's value restarts the matching children on
    // every object that is playing the container.
    record.followChanges = 1;
    record.children = {0x11, 0x12, 0x21, 0x22};
    record.packages = {{kMetal, {0x11, 0x12}}, {kWood, {0x21, 0x22}}};
    auto* node = world.Load<CAuSwitchContainer>(record, AuSwitchLoaderEntry());
    // Object ids run from 100 to 199 and playing ids from 1 to 100.
    for (u32 n = 0; n < kObjects; ++n) {
        AuNodePlayParams params;
        params.pGameObj = world.GameObject(100 + n);
        params.playingID = n + 1;
        Check(node->ExecutePlay(params) == AuResultSuccess, "play");
    }
    return node;
}

// Mean time of `run` over `rounds` rounds, in nanoseconds: the peer's figure, taken in the same
// process right after the benchmark's own loop.
template <class Run> double PeerNs(u32 rounds, Run run) {
    const auto start = std::chrono::steady_clock::now();
    for (u32 n = 0; n < rounds; ++n)
        run(n);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           rounds;
}

void BM_GlobalSwitchChange(benchmark::State& state) {
    World world;
    CAuSwitchContainer* node = Surfaces(world);
    bool wood = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Alternates between Wood and Metal, so every call really changes the value; nullptr makes
        // the change global.
        wood = !wood;
        g_pSwitchMgr->SetSwitch(kGroup, wood ? kWood : kMetal, nullptr);
    }
    // The container's own time comes from a clock around the whole loop, so it is on the same
    // footing as the peer.
    const double ownNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    // For example, 1000 iterations must give at least 1000 × 100 × 2 = 200 000 starts.
    Check(world.instances.starts >= 2 * kObjects * static_cast<u64>(state.iterations()),
          "every object restarts two children");
    // The peer: the same 200 child plays, made directly.
    CAuParameterNode* children[2][2];
    // children[0] holds Metal's 0x11 and 0x12, and children[1] holds Wood's 0x21 and 0x22.
    for (u32 i = 0; i < 2; ++i)
        for (u32 j = 0; j < 2; ++j)
            children[i][j] = static_cast<CAuParameterNode*>(node->FindChild(i ? 0x21 + j : 0x11 + j));
    // Each round makes 100 objects × 2 plays = 200 plays, alternating between Metal and Wood like
    // the switch changes.
    const double peerNs = PeerNs(200, [&](u32 round) {
        for (CAuRegisteredObj* object : world.objects)
            for (CAuParameterNode* child : children[round & 1]) {
                AuNodePlayParams params;
                params.pGameObj = object;
                child->ExecutePlay(params);
            }
    });
    // Stops the container's plays before World is destroyed.
    node->ExecuteAction(MakeActionExec(AuActionExec_Stop, nullptr, 0, 0, AuCurveInterpolation_Linear));
    state.counters["objects"] = kObjects;
    state.counters["peer_direct_plays_us"] = peerNs / 1000.0;
    state.counters["ratio"] = ownNs / peerNs;
}
BENCHMARK(BM_GlobalSwitchChange)->Unit(benchmark::kMicrosecond);

// A child crossfaded by `layers` layers, each over its own game parameter set for the object
// half-way along the curve.
CAuSound* LayeredChild(World& world, u32 id, u32 layers) {
    CAuSound* child = world.Sound(id);
    bankgen::LayerContainerRecord record;
    record.id = id + 0x100;
    record.children = {id};
    for (u32 n = 0; n < layers; ++n) {
        bankgen::Layer layer;
        layer.id = id + 0x200 + n;
        layer.crossfadeParameter = 0x800 + n;
        // The crossfade curve runs from 1 at 0 down to 0 at 100, so the value 50 set below falls
        // half-way along it.
        layer.associations = {{id, {{0.0f, 1.0f, 4}, {100.0f, 0.0f, 4}}}};
        record.layers.push_back(layer);
    }
    world.Load<CAuLayerContainer>(record, AuLayerContainerLoaderEntry());
    // Aborts unless the child reports exactly as many associated layers as were built.
    Check(child->NumAssociatedLayers() == layers, "associations");
    return child;
}

// Folds the first value and the level count into one number, so the call's result is used.
f32 Values(CAuSound& child, CAuRegisteredObj* object) {
    AuAccumulatedValues values;
    values.mask = 0xF;
    values.key = AuRTPCKey(object);
    child.GetAudioParameters(values);
    return values.values[0] + static_cast<f32>(values.levelCount);
}

void BM_ChildValuesWithFourLayers(benchmark::State& state) {
    World world;
    CAuSound* layered = LayeredChild(world, 0x31, 4);
    // The peer: a child of its own container without a layer.
    CAuSound* plain = LayeredChild(world, 0x41, 0);
    CAuRegisteredObj* object = world.GameObject(10);
    // Sets parameters 0x800 to 0x803 to 50 for this object only, through its key.
    for (u32 n = 0; n < 4; ++n)
        Check(world.m_rtpc.SetRTPCImmediate(0x800 + n, 50.0f, AuRTPCKey(object)) == AuResultSuccess, "value");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(Values(*layered, object));
    const double ownNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    f32 sink = 0.0f;
    // The peer runs 100 000 rounds; the sum and DoNotOptimize keep the calls from being optimised
    // away.
    const double peerNs = PeerNs(100000, [&](u32) { sink += Values(*plain, object); });
    benchmark::DoNotOptimize(sink);
    state.counters["peer_no_layer_ns"] = peerNs;
    state.counters["ratio"] = ownNs / peerNs;
}
BENCHMARK(BM_ChildValuesWithFourLayers);

} // namespace
