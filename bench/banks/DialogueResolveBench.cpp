// One ResolveDialogueEvent on the game's thread through a depth-3 tree of 1000 leaves (ten
// values per level, the default first), exact and weighted, beside the same path looked up in
// nested std::map and std::unordered_map.
#include "core/AuObjectIndex.h"
#include "hierarchy/AuDialogueEvent.h"

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <bankgen/Records.h>

#include <benchmark/benchmark.h>

#include <windows.h>

#include <array>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

// Ten keys per level over three levels give 1000 leaves, and 4096 precomputed paths are cycled
// through.
constexpr u32 kEvent = 0xD1A1;
constexpr u32 kFanOut = 10;
constexpr u32 kPaths = 4096;

// Leaf (a, b, c) gets 0x10000 + 100a + 10b + c, which is unique for digits below 10. For example,
// (3, 4, 5) gives 0x10000 + 345.
u32 LeafNode(u32 a, u32 b, u32 c) {
    return 0x10000 + a * 100 + b * 10 + c;
}

// Keys 0 (the default) to 9 at each level, breadth first.
std::vector<bankgen::TreeNode> Tree() {
    // The second argument is the vector index of the node's first child. Level-1 node a starts at
    // 11 + 10a, and level-2 node (a, b) starts at 111 + 10(10a + b); for example, (2, 3) starts at
    // 341. The tree has 1111 nodes in all.
    std::vector<bankgen::TreeNode> nodes{bankgen::InnerTreeNode(0, 1, kFanOut)};
    for (u32 a = 0; a < kFanOut; ++a)
        nodes.push_back(bankgen::InnerTreeNode(a, static_cast<u16>(1 + kFanOut + a * kFanOut), kFanOut));
    for (u32 a = 0; a < kFanOut; ++a)
        for (u32 b = 0; b < kFanOut; ++b)
            nodes.push_back(bankgen::InnerTreeNode(
                b, static_cast<u16>(1 + kFanOut + kFanOut * kFanOut + (a * kFanOut + b) * kFanOut), kFanOut));
    for (u32 a = 0; a < kFanOut; ++a)
        for (u32 b = 0; b < kFanOut; ++b)
            for (u32 c = 0; c < kFanOut; ++c) {
                bankgen::TreeNode leaf = bankgen::LeafTreeNode(c, LeafNode(a, b, c));
                // a + b + c is at most 27, so leaf weights run from 1 to 28.
                leaf.weight = static_cast<u16>(1 + (a + b + c) % 99);
                nodes.push_back(leaf);
            }
    return nodes;
}

// Argument values 1 to 12: mostly exact paths, some (10 to 12) that fall back to the default.
const std::vector<std::array<u32, 3>>& Paths() {
    // The linear congruential step wraps in u32. Each value is 1 + (x >> 16) % 12. Keys 1 to 9
    // exist; 10 to 12 are missing and fall back to key 0.
    static const std::vector<std::array<u32, 3>> paths = [] {
        std::vector<std::array<u32, 3>> out(kPaths);
        u32 x = 12345;
        for (auto& path : out)
            for (u32& value : path) {
                x = x * 1103515245 + 12345;
                value = 1 + (x >> 16) % 12;
            }
        return out;
    }();
    return paths;
}

class Engine {
public:
    explicit Engine(u8 mode) {
        const AuMemoryMgrSettings settings{4};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 4u << 20, 64, AuPoolAttrMalloc, 0);
        m_index.Init();
        g_pIndex = &m_index;
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(
            bankgen::DialogueEventRecord{kEvent, 100, {{}, {}, {}}, mode, Tree()}, ctx);
        m_event = CAuDialogueEvent::Create(kEvent);
        m_event->ReadBankData(payload.data(), static_cast<u32>(payload.size()));
    }
    ~Engine() {
        m_event->Release();
        m_index.Term();
        g_pIndex = nullptr;
        AU::MemoryMgr::Term();
    }

private:
    CAuObjectIndex m_index;
    CAuDialogueEvent* m_event = nullptr;
};

// The event is reached by its ID through the global index set up by Engine.
void BM_ResolveDialogueEvent(benchmark::State& state, u8 mode) {
    srand(1);
    Engine engine(mode);
    const auto& paths = Paths();
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            AU::SoundEngine::DynamicDialogue::ResolveDialogueEvent(kEvent, paths[at].data(), 3));
        at = (at + 1) % paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// The exact path with its default fall-back in nested standard maps.
template <class Map> void BM_StdNested(benchmark::State& state) {
    using Level2 = Map;
    using Level1 = typename std::conditional_t<std::is_same_v<Map, std::map<u32, u32>>, std::map<u32, Level2>,
                                               std::unordered_map<u32, Level2>>;
    using Level0 = typename std::conditional_t<std::is_same_v<Map, std::map<u32, u32>>, std::map<u32, Level1>,
                                               std::unordered_map<u32, Level1>>;
    // Keys 0 to 9 at every level, with the same leaf values as the dialogue tree.
    Level0 tree;
    for (u32 a = 0; a < kFanOut; ++a)
        for (u32 b = 0; b < kFanOut; ++b)
            for (u32 c = 0; c < kFanOut; ++c)
                tree[a][b][c] = LeafNode(a, b, c);
    // Key 0 exists at every level, so a miss always resolves to it. Both a hit and a miss cost two
    // lookups.
    auto find = [](auto& level, u32 key) {
        return level.find(key) != level.end() ? &level.find(key)->second : &level.find(0)->second;
    };
    const auto& paths = Paths();
    size_t at = 0;
    for (auto _ : state) {
        const auto& path = paths[at];
        // For example, path {11, 3, 5} falls back to 0 at the first level and yields 0x10000 + 35.
        benchmark::DoNotOptimize(*find(*find(*find(tree, path[0]), path[1]), path[2]));
        at = (at + 1) % paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Mode 0 is registered as exact and mode 1 as weighted.
BENCHMARK_CAPTURE(BM_ResolveDialogueEvent, exact, u8{0});
BENCHMARK_CAPTURE(BM_ResolveDialogueEvent, weighted, u8{1});
BENCHMARK_TEMPLATE(BM_StdNested, std::map<u32, u32>);
BENCHMARK_TEMPLATE(BM_StdNested, std::unordered_map<u32, u32>);
BENCHMARK_MAIN();
