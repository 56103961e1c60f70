/*
 * Copies a decision tree out of packed little-endian 12-byte nodes, checks that it forms a tree of
 * the given depth, and resolves argument paths to audio node IDs. SetTree decodes every node, then
 * gives each node reached from the root a level one above its parent, and keeps the copy only once
 * every check passes. ResolvePath picks a leaf through the shared depth-first Walk: either the
 * first leaf in walk order (exact mode) or a weighted draw among all leaves the values reach. It
 * then passes that leaf through a probability draw. The one-level lookups scan the root's children
 * directly.
 */
#include "hierarchy/AuDecisionTree.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

namespace {

// The level of a node that no parent has claimed yet during validation.
constexpr u32 kUnreached = UINT32_MAX;
// Walks deeper than this keep their frames in the default pool rather than on the stack.
constexpr u32 kInlineFrames = 16;
constexpr u32 kCandidatesAtFirst = 8;

// Byte order is fixed whatever the host's: bytes 01 00 00 00 load as 1.
u32 LoadU32(const u8* at) {
    return u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24;
}

u16 LoadU16(const u8* at) {
    return static_cast<u16>(at[0] | at[1] << 8);
}

// The frames of one walk, one per level: the node and how far its children were tried.
template <class Frame> class WalkFrames {
public:
    // Up to kInlineFrames levels use the inline array; deeper walks take a pool block, and a
    // failed allocation reaches Walk as a null Get().
    explicit WalkFrames(u32 levels) {
        if (levels > kInlineFrames)
            m_pFrames = static_cast<Frame*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, levels * sizeof(Frame)));
    }
    // Only a pool block is freed, never the inline array.
    ~WalkFrames() {
        if (m_pFrames != m_inline) AU::MemoryMgr::Free(g_DefaultPoolId, m_pFrames);
    }
    WalkFrames(const WalkFrames&) = delete;
    WalkFrames& operator=(const WalkFrames&) = delete;
    Frame* Get() { return m_pFrames; }

private:
    Frame m_inline[kInlineFrames];
    Frame* m_pFrames = m_inline;
};

} // namespace

CAuDecisionTree::~CAuDecisionTree() {
    Free();
}

void CAuDecisionTree::Free() {
    if (m_pNodes) AU::MemoryMgr::Free(g_DefaultPoolId, m_pNodes);
    m_pNodes = nullptr;
    m_uNodes = 0;
}

AURESULT CAuDecisionTree::SetTree(const u8* data, u32 size, u32 depth) {
    // Free and the zero depth come first, so any refusal below leaves no nodes and depth 0.
    Free();
    m_uDepth = 0;
    // A depth with no nodes: ResolvePath then always returns 0, since it needs m_pNodes.
    if (size == 0) {
        m_uDepth = depth;
        return AuResultSuccess;
    }
    if (!data || size % kNodeBytes != 0) return AuResultBadHeader;
    const u32 count = size / kNodeBytes;
    auto* nodes = static_cast<Node*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * u32{sizeof(Node)}));
    if (!nodes) return AuResultNoMemory;
    for (u32 i = 0; i < count; ++i) {
        const u8* at = data + i * kNodeBytes;
        // Data layout per node: key at byte 0, childOrAudioNode at 4, weight at 8, probability at
        // 10.
        nodes[i] = Node{LoadU32(at), LoadU32(at + 4), LoadU16(at + 8), LoadU16(at + 10)};
    }
    // Each node reached from the root gets its level; children come after their parent, so one
    // forward pass reaches them all, and a node reached twice would be shared by two parents.
    AuArray<u32> levels;
    AURESULT result = levels.Grow(count) ? AuResultSuccess : AuResultNoMemory;
    for (u32 i = 0; result == AuResultSuccess && i < count; ++i)
        levels.AddLast(i == 0 ? 0 : kUnreached);
    for (u32 i = 0; result == AuResultSuccess && i < count; ++i) {
        // Nodes at level `depth` are leaves, so their childOrAudioNode is an audio node ID and is
        // not read as a child range; with depth 2, the root's grandchildren are leaves.
        if (levels[i] == kUnreached || levels[i] >= depth) continue; // unreached, or a leaf
        const u32 first = nodes[i].FirstChild();
        const u32 children = nodes[i].ChildCount();
        if (children == 0) continue;
        // Children must lie after their parent, which rules out cycles and lets one forward pass
        // level them all; node 3 claiming first 5 and count 2 among 6 nodes fails, since 5 + 2 >
        // 6.
        if (first <= i || first + children > count) {
            result = AuResultBadHeader;
            break;
        }
        for (u32 child = first; child < first + children; ++child) {
            // A child already levelled has a second parent.
            if (levels[child] != kUnreached) {
                result = AuResultBadHeader;
                break;
            }
            levels[child] = levels[i] + 1;
        }
    }
    if (result != AuResultSuccess) {
        AU::MemoryMgr::Free(g_DefaultPoolId, nodes);
        return result;
    }
    m_pNodes = nodes;
    m_uNodes = count;
    m_uDepth = depth;
    return AuResultSuccess;
}

// Assumes siblings are sorted by ascending key. With keys 0, 4, 9 and value 9, the middle key 4 is
// too small, so the search moves right and finds 9 next.
const CAuDecisionTree::Node* CAuDecisionTree::FindChild(const Node& parent, u32 value) const {
    u32 low = parent.FirstChild();
    u32 high = low + parent.ChildCount();
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u32 key = m_pNodes[middle].key;
        if (key == value) return &m_pNodes[middle];
        if (key < value)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

// Requires m_uDepth >= 1 and `values` holding m_uDepth entries; depth 0 is handled by ResolvePath.
// It returns true both when every path is tried and when onLeaf stops it.
template <class OnLeaf> bool CAuDecisionTree::Walk(const u32* values, OnLeaf onLeaf) const {
    WalkFrames<Frame> storage(m_uDepth);
    Frame* frames = storage.Get();
    if (!frames) return false;
    const u32 last = m_uDepth - 1;
    u32 level = 0;
    frames[0] = {m_pNodes, 0};
    for (;;) {
        Frame& frame = frames[level];
        const Node& node = *frame.node;
        const u32 value = values[level];
        const Node* next = nullptr;
        if (frame.stage == 0) {
            frame.stage = 1;
            next = FindChild(node, value);
        } else if (frame.stage == 1) {
            frame.stage = 2;
            // The default child answers any value but 0, after the exact child's path.
            const bool hasDefault = node.ChildCount() > 0 && m_pNodes[node.FirstChild()].key == 0;
            // Value 0 skips the default, because the exact search already found that key-0 child.
            if (hasDefault && value != 0) next = &m_pNodes[node.FirstChild()];
        } else {
            if (level == 0) return true;
            --level;
            continue;
        }
        // Nothing at this stage: the same frame is visited again with its stage advanced.
        if (!next) continue;
        // Last-level children are reported as leaves without pushing a frame.
        if (level < last)
            frames[++level] = {next, 0};
        else if (!onLeaf(*next))
            return true;
    }
}

const CAuDecisionTree::Node* CAuDecisionTree::ResolveExact(const u32* values) const {
    const Node* chosen = nullptr;
    // The first leaf in walk order prefers exact children at the upper levels over a default above
    // them.
    Walk(values, [&](const Node& leaf) {
        chosen = &leaf;
        return false;
    });
    return chosen;
}

const CAuDecisionTree::Node* CAuDecisionTree::ResolveWeighted(const u32* values) const {
    AuArray<const Node*> candidates;
    // A value and the default at each level: most walks reach a few leaves.
    if (!candidates.Grow(kCandidatesAtFirst)) return nullptr;
    u32 preferred = 0;
    u32 unweighted = 0;
    u64 weights = 0;
    bool complete = true;
    const bool walked = Walk(values, [&](const Node& leaf) {
        if (!candidates.AddLast(&leaf)) return complete = false;
        if (leaf.weight == kPreferredWeight) ++preferred;
        if (leaf.weight == 0) ++unweighted;
        weights += leaf.weight;
        return true;
    });
    const u32 count = candidates.Count();
    if (!walked || !complete || count == 0) return nullptr;
    // Leaves of weight 100 win outright, uniformly among themselves: with three such leaves,
    // rand() % 3 == 1 returns the second.
    if (preferred > 0) {
        u32 pick = static_cast<u32>(rand()) % preferred;
        for (const Node* candidate : candidates)
            if (candidate->weight == kPreferredWeight && pick-- == 0) return candidate;
    }
    // All weights are zero, so `weights` is 0 and the modulo below cannot be used; the pick is
    // uniform instead.
    if (unweighted == count) return candidates[static_cast<u32>(rand()) % count];
    // With weights 30, 0, 70, a remainder of 45 passes 30 (leaving 15), passes 0, and returns the
    // third leaf; zero-weight leaves are never drawn here.
    u64 remaining = static_cast<u64>(rand()) % weights;
    for (const Node* candidate : candidates) {
        if (candidate->weight > remaining) return candidate;
        remaining -= candidate->weight;
    }
    return nullptr;
}

u32 CAuDecisionTree::DrawProbability(const Node& chosen) const {
    // At 100 percent or more on both sides, no draw is made.
    if (m_uProbability >= 100 && chosen.probability >= 100) return chosen.childOrAudioNode;
    // Percent times percent against a draw in ten thousandths, each cut to 16 bits; a product past
    // 16 bits wraps (probabilities above 100 are not meaningful).
    const u16 product = static_cast<u16>(u32{m_uProbability} * chosen.probability);
    // Example: tree 50 and leaf 80 give 4000, so the node is returned only when the scaled draw is
    // below 4000.
    const u16 draw =
        static_cast<u16>(static_cast<i32>(static_cast<f32>(rand()) * (1.0f / 32767.0f) * 10000.0f));
    return product > draw ? chosen.childOrAudioNode : 0;
}

u32 CAuDecisionTree::ResolvePath(u32, const u32* values, u32 count, u32) const {
    if (count != m_uDepth || !m_pNodes) return 0;
    // `values` may be null only when count is 0.
    if (count > 0 && !values) return 0;
    const Node* chosen = nullptr;
    // At depth 0 the root itself is the leaf.
    if (m_uDepth == 0)
        chosen = m_pNodes;
    else if (m_uMode == kModeExact)
        chosen = ResolveExact(values);
    else
        chosen = ResolveWeighted(values);
    return chosen ? DrawProbability(*chosen) : 0;
}

u32 CAuDecisionTree::GetNodeForKey(u32 key) const {
    if (m_uDepth != 1 || !m_pNodes) return 0;
    const Node& root = m_pNodes[0];
    // A linear scan that returns the first child with a matching key.
    for (u32 i = root.FirstChild(); i < u32{root.FirstChild()} + root.ChildCount(); ++i)
        if (m_pNodes[i].key == key) return m_pNodes[i].childOrAudioNode;
    return 0;
}

bool CAuDecisionTree::CollectKeyNodePairs(AuArray<AuKeyNodePair>& pairs) const {
    if (m_uDepth != 1) return false;
    // Depth 1 without nodes adds nothing but succeeds.
    if (!m_pNodes) return true;
    const Node& root = m_pNodes[0];
    for (u32 i = root.FirstChild(); i < u32{root.FirstChild()} + root.ChildCount(); ++i) {
        const Node& child = m_pNodes[i];
        const u32 at = pairs.IndexOf([&](const AuKeyNodePair& pair) { return pair.key == child.key; });
        // An index at or past Count means the key is not yet in `pairs`.
        if (at < pairs.Count()) {
            pairs[at].audioNodeID = child.childOrAudioNode;
        } else if (!pairs.AddLast(AuKeyNodePair{child.key, child.childOrAudioNode})) {
            return false;
        }
    }
    return true;
}
