// A decision tree: a path of argument values (state or switch value IDs, one per level) leads
// to an audio node. Dialogue events resolve lines through one; the music engine's switches use
// its one-level lookups. The tree is replaced only under g_csMain; resolving reads it on the
// caller's thread.
#pragma once

#include "memory/AuArray.h"

#include <AU/AuTypes.h>

struct AuKeyNodePair {
    u32 key;
    u32 audioNodeID;
};

class CAuDecisionTree {
public:
    // Mode 0 follows the exact path (the default child as fall-back); other modes draw among
    // every reachable leaf by weight.
    static constexpr u8 kModeExact = 0;
    static constexpr u32 kNodeBytes = 12;

    CAuDecisionTree() = default;
    CAuDecisionTree(const CAuDecisionTree&) = delete;
    CAuDecisionTree& operator=(const CAuDecisionTree&) = delete;
    ~CAuDecisionTree();

    // Replaces the tree by a copy of `size` bytes of 12-byte nodes, root first, for `depth`
    // arguments. 1 (size 0 leaves no tree); 52 without memory; 7 for bytes that do not make a
    // tree of that depth: a size not a multiple of 12, a child range outside the array or not
    // after its parent, or a node with two parents. A refused tree leaves none.
    AURESULT SetTree(const u8* data, u32 size, u32 depth);
    void SetProbability(u16 percent) { m_uProbability = percent; }
    void SetMode(u8 mode) { m_uMode = mode; }

    // The audio node the values lead to, 0 when none: a count other than the depth, no tree, no
    // path, or a lost probability draw. The event and sequence IDs do not influence the choice.
    u32 ResolvePath(u32 eventID, const u32* values, u32 count, u32 sequenceID) const;
    // Depth 1 only: the audio node of the root's child with `key`; 0 otherwise.
    u32 GetNodeForKey(u32 key) const;
    // Depth 1 only: every {key, audio node} of the root's children joins `pairs`, replacing the
    // node of a key already there. False for another depth or without memory.
    bool CollectKeyNodePairs(AuArray<AuKeyNodePair>& pairs) const;

    u32 Depth() const { return m_uDepth; }
    u16 Probability() const { return m_uProbability; }
    u8 Mode() const { return m_uMode; }

private:
    struct Node {
        u32 key;
        u32 childOrAudioNode; // inner: first child | count << 16; leaf: the audio node ID
        u16 weight;
        u16 probability;
        u16 FirstChild() const { return static_cast<u16>(childOrAudioNode); }
        u16 ChildCount() const { return static_cast<u16>(childOrAudioNode >> 16); }
    };
    // One level of a walk: its node and how far its children were tried (0: the exact child is
    // next; 1: the default child; 2: none left).
    struct Frame {
        const Node* node;
        u8 stage;
    };
    // A node of weight 100 is always preferred to the others.
    static constexpr u16 kPreferredWeight = 100;

    void Free();
    // The child of `parent` whose key is `value` (binary search), or null.
    const Node* FindChild(const Node& parent, u32 value) const;
    // Depth-first over the paths the values allow, the exact child before the default one, calling
    // onLeaf(node) for each leaf reached until it returns false. False without memory.
    template <class OnLeaf> bool Walk(const u32* values, OnLeaf onLeaf) const;
    const Node* ResolveExact(const u32* values) const;
    const Node* ResolveWeighted(const u32* values) const;
    u32 DrawProbability(const Node& chosen) const;

    u32 m_uDepth = 0;
    Node* m_pNodes = nullptr;
    u32 m_uNodes = 0;
    u16 m_uProbability = 100;
    u8 m_uMode = kModeExact;
};
