// libFuzzer target of the decision trees: any bytes as a tree of any depth, then every lookup.
// A tree that is not refused must never be read outside its bytes.
#include "DecisionTreeFuzz.h"

#include "hierarchy/AuDecisionTree.h"

#include <AU/MemoryMgr.h>

#include <cstring>
#include <initializer_list>

namespace {

// The fuzzer runs without the engine's initialisation; a replaying test brings its own.
void EnsureMemory() {
    if (AU::MemoryMgr::IsInitialized()) return;
    const AuMemoryMgrSettings settings{4};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 64u << 20, 64, AuPoolAttrMalloc, 0);
}

} // namespace

AURESULT treetest::ResolveTreeEveryWay(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 4;
    if (size < kHead || size > (1u << 20)) return AuResultFail;
    EnsureMemory();
    const u32 depth = data[0] % 8;
    const u8 mode = data[1];
    const u16 probability = static_cast<u16>(data[2] | data[3] << 8);
    size_t at = kHead;
    u32 values[8] = {};
    for (u32 i = 0; i < depth && at + 4 <= size; ++i, at += 4)
        memcpy(&values[i], data + at, 4);
    CAuDecisionTree tree;
    tree.SetProbability(probability);
    const AURESULT result = tree.SetTree(data + at, static_cast<u32>(size - at), depth);
    volatile u32 sink = 0;
    for (u8 m : {u8{0}, mode == 0 ? u8{1} : mode}) {
        tree.SetMode(m);
        sink = sink + tree.ResolvePath(0, values, depth, 0);
        sink = sink + tree.ResolvePath(0, values, depth + 1, 0);
        if (depth > 0) sink = sink + tree.ResolvePath(0, values, depth - 1, 0);
    }
    sink = sink + tree.GetNodeForKey(values[0]);
    AuArray<AuKeyNodePair> pairs;
    tree.CollectKeyNodePairs(pairs);
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    treetest::ResolveTreeEveryWay(data, size);
    return 0;
}
