// Decision trees alone: the exact path with its default fall-back, the weighted draw, the
// probability draw, the one-level lookups, and trees that must be refused.
#include "hierarchy/AuDecisionTree.h"

#include "AuDefaultPoolTest.h"
#include "fuzz/DecisionTreeFuzz.h"

#include <bankgen/Records.h>

#include <win32_testing.h>

#include <cstdlib>
#include <vector>

namespace {

using bankgen::InnerTreeNode;
using bankgen::LeafTreeNode;
using bankgen::TreeNode;

// The tree's bytes as a bank carries them, by bankgen's own encoder.
std::vector<u8> TreeBytes(const std::vector<TreeNode>& nodes) {
    // Encodes a dialogue event record with no arguments around the nodes, then keeps only the node
    // array that follows the record's head, as SetTree expects to receive it.
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload =
        bankgen::EncodePayload(bankgen::DialogueEventRecord{1, 100, {}, 0, nodes}, ctx);
    // ID, probability, argument count 0, tree size, mode.
    constexpr size_t kHead = 4 + 1 + 4 + 4 + 1;
    // The head is 4 + 1 + 4 + 4 + 1 = 14 bytes. If the record's layout changes, kHead must change
    // with it, or every node would be read shifted.
    return std::vector<u8>(payload.begin() + kHead, payload.end());
}

// Returns a copy of the node with its weight and probability set. A probability of 100 is the
// default here, and it keeps the node out of the probability draw.
TreeNode Weighted(TreeNode node, u16 weight, u16 probability = 100) {
    node.weight = weight;
    node.probability = probability;
    return node;
}

// Each test runs against the default pool, so AuDefaultPoolTest's Used() and m_usedAtStart can
// show that a tree or a walk keeps no memory.
class DecisionTreeTest : public AuDefaultPoolTest {
protected:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        // Resetting the rand script and seeding srand with a fixed value makes every draw repeat
        // from run to run. It also lets RandCallCount start from zero, which the exact-path test
        // relies on.
        win32test::ResetRandScript();
        srand(20261212);
    }

    // Returns SetTree's own result, so tests can expect AuResultSuccess or AuResultBadHeader from
    // it.
    AURESULT Set(CAuDecisionTree& tree, const std::vector<TreeNode>& nodes, u32 depth) {
        const std::vector<u8> bytes = TreeBytes(nodes);
        return tree.SetTree(bytes.data(), static_cast<u32>(bytes.size()), depth);
    }

    // The depth-2 tree with a default and a 7 at the first level.
    static std::vector<TreeNode> TwoLevels() {
        // Inner nodes take a key, the index of their first child and a child count. The root's
        // children are nodes 1 and 2, the default's are nodes 3 and 4, and seven's only child is
        // node 5.
        return {
            InnerTreeNode(1, 1, 2), // 0 root
            InnerTreeNode(0, 3, 2), // 1 default
            InnerTreeNode(7, 5, 1), // 2 seven
            LeafTreeNode(0, 0x100), // 3 default, default
            LeafTreeNode(5, 0x101), // 4 default, five
            LeafTreeNode(5, 0x200), // 5 seven, five
        };
    }
};

TEST_F(DecisionTreeTest, ExactPathFallsBackToTheDefaultOnlyWhenTheExactPathFindsNothing) {
    CAuDecisionTree tree;
    ASSERT_EQ(Set(tree, TwoLevels(), 2), AuResultSuccess);
    struct Case {
        u32 values[2];
        u32 node;
    };
    const Case cases[] = {
        {{7, 5}, 0x200}, // the exact path wins over the default's five
        {{7, 9}, 0x100}, // seven has no nine and no default: back to the first level's default
        {{7, 0}, 0x100}, // a 0 value matches the default's key 0 exactly
        {{3, 5}, 0x101}, // no three: the default
        {{0, 5}, 0x101}, // 0 finds the default by its key
        {{3, 9}, 0x100},
    };
    // Traced for (7, 9): seven matches but has only key 5, so the walk goes back to the default at
    // the first level, then to its key 0 at the second, and gives 0x100.
    for (const Case& c : cases)
        EXPECT_EQ(tree.ResolvePath(0, c.values, 2, 0), c.node) << c.values[0] << ", " << c.values[1];
    // Without a default at the level a missing value finds nothing.
    CAuDecisionTree noDefault;
    // A single level holding only key 7 gives value 0 no default to match, so both 3 and 0 find
    // nothing.
    ASSERT_EQ(Set(noDefault, {InnerTreeNode(1, 1, 1), LeafTreeNode(7, 0x200)}, 1), AuResultSuccess);
    const u32 three = 3, seven = 7, zero = 0;
    EXPECT_EQ(noDefault.ResolvePath(0, &seven, 1, 0), 0x200u);
    EXPECT_EQ(noDefault.ResolvePath(0, &three, 1, 0), 0u);
    EXPECT_EQ(noDefault.ResolvePath(0, &zero, 1, 0), 0u);
    // All node and tree probabilities are left at 100, so an exact walk must call rand zero times.
    EXPECT_EQ(win32test::RandCallCount(), 0u) << "full probabilities draw nothing";
}

TEST_F(DecisionTreeTest, ResolutionRefusesWhatDoesNotFitTheTree) {
    CAuDecisionTree tree;
    const u32 values[3] = {7, 5, 1};
    EXPECT_EQ(tree.ResolvePath(0, values, 0, 0), 0u) << "no tree";
    ASSERT_EQ(Set(tree, TwoLevels(), 2), AuResultSuccess);
    // The count of values must equal the depth given to SetTree: 1 and 3 are both refused for a
    // depth-2 tree.
    EXPECT_EQ(tree.ResolvePath(0, values, 1, 0), 0u) << "fewer values than arguments";
    EXPECT_EQ(tree.ResolvePath(0, values, 3, 0), 0u) << "more values than arguments";
    EXPECT_EQ(tree.ResolvePath(0, nullptr, 2, 0), 0u) << "no values";
    EXPECT_EQ(tree.ResolvePath(0x1234, values, 2, 0x5678), 0x200u) << "event and sequence IDs change nothing";
    // Depth 0: the root is the answer.
    CAuDecisionTree root;
    // At depth 0 the root itself is the answer, and no values are needed.
    ASSERT_EQ(Set(root, {LeafTreeNode(0, 0x300)}, 0), AuResultSuccess);
    EXPECT_EQ(root.ResolvePath(0, nullptr, 0, 0), 0x300u);
    // Size 0 leaves no tree.
    ASSERT_EQ(tree.SetTree(nullptr, 0, 2), AuResultSuccess);
    EXPECT_EQ(tree.ResolvePath(0, values, 2, 0), 0u);
}

TEST_F(DecisionTreeTest, WeightedDrawFollowsTheWeights) {
    // Values (7, 5) reach seven/five, seven/default and default/five, collected in that order.
    auto tree3 = [](u16 a, u16 b, u16 c) {
        // Node 1 (key 0) has node 3 (key 5) as its one child. Node 2 (key 7) has nodes 4 (key 0)
        // and 5 (key 5) as children. So a is the weight of seven/five (0xA), b of seven/default
        // (0xB) and c of default/five (0xC).
        return std::vector<TreeNode>{
            InnerTreeNode(1, 1, 2),
            InnerTreeNode(0, 3, 1),
            InnerTreeNode(7, 4, 2),
            Weighted(LeafTreeNode(5, 0xC), c),
            Weighted(LeafTreeNode(0, 0xB), b),
            Weighted(LeafTreeNode(5, 0xA), a),
        };
    };
    const u32 values[2] = {7, 5};
    constexpr int kDraws = 10000;
    {
        CAuDecisionTree tree;
        ASSERT_EQ(Set(tree, tree3(0, 30, 70), 2), AuResultSuccess);
        // Mode 1 collects every matching path and draws among them by weight. Mode 0, the exact
        // path, is left as set at the end of this test.
        tree.SetMode(1);
        int picks[3] = {};
        for (int i = 0; i < kDraws; ++i) {
            const u32 node = tree.ResolvePath(0, values, 2, 0);
            ASSERT_TRUE(node >= 0xA && node <= 0xC) << node;
            // picks[0] counts 0xA, picks[1] counts 0xB and picks[2] counts 0xC.
            ++picks[node - 0xA];
        }
        EXPECT_EQ(picks[0], 0) << "weight 0 beside weighted candidates is never picked";
        // Weights 30 and 70 give 0xB 30 % of draws, about 3000 of 10000, allowed to be 200 either
        // way.
        EXPECT_NEAR(picks[1], kDraws * 0.3, kDraws * 0.02);
        EXPECT_EQ(picks[1] + picks[2], kDraws);
    }
    {
        CAuDecisionTree tree;
        ASSERT_EQ(Set(tree, tree3(50, 100, 50), 2), AuResultSuccess);
        tree.SetMode(1);
        // A weight of 100 wins outright. A plain proportional draw over 50, 100 and 50 would give
        // 0xB only half the time.
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(tree.ResolvePath(0, values, 2, 0), 0xBu) << "weight 100 is always preferred";
    }
    {
        // Every candidate of weight 0: uniform among them.
        CAuDecisionTree tree;
        ASSERT_EQ(Set(tree, tree3(0, 0, 0), 2), AuResultSuccess);
        tree.SetMode(1);
        int picks[3] = {};
        // With all weights at 0, each of the three nodes is expected in about 1000 of 3000 draws.
        for (int i = 0; i < 3000; ++i)
            ++picks[tree.ResolvePath(0, values, 2, 0) - 0xA];
        for (int p : picks)
            EXPECT_NEAR(p, 1000, 150);
    }
    {
        // The exact mode takes the first path only, whatever the weights.
        CAuDecisionTree tree;
        ASSERT_EQ(Set(tree, tree3(0, 100, 100), 2), AuResultSuccess);
        EXPECT_EQ(tree.ResolvePath(0, values, 2, 0), 0xAu);
    }
}

TEST_F(DecisionTreeTest, ProbabilityDrawReturnsTheNodeInProportion) {
    struct Case {
        const char* name;
        u16 treePercent;
        u16 nodePercent;
        // For p = 0.5, the binomial standard deviation over 10^4 draws is 50, so the bound is 200.
        // For a quarter it is about 43.3, so the bound is about 175.
        int expected; // of 10^4, with 4 standard deviations of a binomial count
        int bound;
    };
    const Case cases[] = {
        {"tree 50 %", 50, 100, 5000, 200},
        {"node 50 %", 100, 50, 5000, 200},
        {"both 50 %: a quarter", 50, 50, 2500, 175},
        {"both 0 %", 0, 0, 0, 0},
        // 700 x 99 = 69300, cut to 16 bits: 3764 ten-thousandths.
        {"a product past 16 bits wraps", 700, 99, 3764, 194},
    };
    const u32 value = 7;
    for (const Case& c : cases) {
        CAuDecisionTree tree;
        ASSERT_EQ(Set(tree, {InnerTreeNode(1, 1, 1), Weighted(LeafTreeNode(7, 0x77), 50, c.nodePercent)}, 1),
                  AuResultSuccess);
        // The tree's percent and the node's percent multiply, so 50 and 50 return the node about a
        // quarter of the time.
        tree.SetProbability(c.treePercent);
        int returned = 0;
        for (int i = 0; i < 10000; ++i) {
            const u32 node = tree.ResolvePath(0, &value, 1, 0);
            ASSERT_TRUE(node == 0 || node == 0x77);
            // Adds one for each draw that returned the node rather than 0.
            returned += node != 0;
        }
        EXPECT_NEAR(returned, c.expected, c.bound) << c.name;
    }
    // Both at 100 or above: no draw at all.
    CAuDecisionTree tree;
    // A node probability of 250 with a tree probability of 100 must still skip the draw entirely,
    // which is checked through RandCallCount.
    ASSERT_EQ(Set(tree, {InnerTreeNode(1, 1, 1), Weighted(LeafTreeNode(7, 0x77), 50, 250)}, 1),
              AuResultSuccess);
    tree.SetProbability(100);
    const size_t draws = win32test::RandCallCount();
    EXPECT_EQ(tree.ResolvePath(0, &value, 1, 0), 0x77u);
    EXPECT_EQ(win32test::RandCallCount(), draws);
}

TEST_F(DecisionTreeTest, OneLevelLookupsAnswerOnlyForDepthOne) {
    CAuDecisionTree flat;
    ASSERT_EQ(
        Set(flat,
            {InnerTreeNode(1, 1, 3), LeafTreeNode(0, 0x10), LeafTreeNode(4, 0x14), LeafTreeNode(9, 0x19)}, 1),
        AuResultSuccess);
    // GetNodeForKey matches keys exactly: key 5 gives 0 even though a key-0 leaf exists.
    EXPECT_EQ(flat.GetNodeForKey(4), 0x14u);
    EXPECT_EQ(flat.GetNodeForKey(0), 0x10u);
    EXPECT_EQ(flat.GetNodeForKey(5), 0u);
    AuArray<AuKeyNodePair> pairs;
    // Pairs are filled before collecting, to show that CollectKeyNodePairs merges into what is
    // there rather than replacing it.
    ASSERT_NE(pairs.AddLast(AuKeyNodePair{9, 0x99}), nullptr);
    ASSERT_NE(pairs.AddLast(AuKeyNodePair{3, 0x33}), nullptr);
    ASSERT_TRUE(flat.CollectKeyNodePairs(pairs));
    // Keys 9 and 3 were present; 0 and 4 are added and 9 is overwritten, giving 4 entries.
    ASSERT_EQ(pairs.Count(), 4u);
    auto nodeOf = [&](u32 key) {
        // IndexOf returns an index at or past Count when nothing matches, and 0xDEAD then marks
        // the key as absent.
        const u32 at = pairs.IndexOf([&](const AuKeyNodePair& p) { return p.key == key; });
        return at < pairs.Count() ? pairs[at].audioNodeID : 0xDEAD;
    };
    EXPECT_EQ(nodeOf(9), 0x19u) << "a key already present takes the tree's node";
    EXPECT_EQ(nodeOf(3), 0x33u);
    EXPECT_EQ(nodeOf(0), 0x10u);
    EXPECT_EQ(nodeOf(4), 0x14u);

    CAuDecisionTree deep;
    ASSERT_EQ(Set(deep, TwoLevels(), 2), AuResultSuccess);
    // Key 7 exists at the first level, but a depth-2 tree answers no one-level lookup. A refused
    // collect leaves the 4 pairs untouched.
    EXPECT_EQ(deep.GetNodeForKey(7), 0u);
    EXPECT_FALSE(deep.CollectKeyNodePairs(pairs));
    EXPECT_EQ(pairs.Count(), 4u);
}

TEST_F(DecisionTreeTest, MalformedTreesAreRefusedAndLeaveNoTree) {
    struct Case {
        const char* name;
        std::vector<TreeNode> nodes;
        u32 depth;
        // Each node is 12 bytes, so taking 5 off TwoLevels' 72 bytes leaves 67, which is not a
        // whole node count.
        size_t cut; // bytes taken off the end
    };
    const Case cases[] = {
        {"size not a multiple of 12", TwoLevels(), 2, 5},
        {"children past the end",
         {InnerTreeNode(1, 1, 3), LeafTreeNode(1, 0x10), LeafTreeNode(2, 0x20)},
         1,
         0},
        {"first child far outside", {InnerTreeNode(1, 0xFFFF, 1), LeafTreeNode(1, 0x10)}, 1, 0},
        {"child is its own parent", {InnerTreeNode(1, 0, 1)}, 1, 0},
        {"child before its parent",
         {InnerTreeNode(1, 1, 1), InnerTreeNode(2, 0, 1), LeafTreeNode(3, 0x30)},
         2,
         0},
        {"a node with two parents",
         {InnerTreeNode(1, 1, 2), InnerTreeNode(0, 3, 1), InnerTreeNode(7, 3, 1), LeafTreeNode(5, 0x50)},
         2,
         0},
        {"an inner range at the second level outside the array",
         {InnerTreeNode(1, 1, 1), InnerTreeNode(7, 2, 4), LeafTreeNode(5, 0x50)},
         2,
         0},
    };
    const u32 values[2] = {7, 5};
    for (const Case& c : cases) {
        CAuDecisionTree tree;
        // A valid tree is loaded first, so a refused SetTree is also seen to drop the tree it
        // replaced.
        ASSERT_EQ(Set(tree, TwoLevels(), 2), AuResultSuccess);
        std::vector<u8> bytes = TreeBytes(c.nodes);
        bytes.resize(bytes.size() - c.cut);
        EXPECT_EQ(tree.SetTree(bytes.data(), static_cast<u32>(bytes.size()), c.depth), AuResultBadHeader)
            << c.name;
        EXPECT_EQ(tree.ResolvePath(0, values, c.depth, 0), 0u) << c.name;
        EXPECT_EQ(tree.ResolvePath(0, values, 2, 0), 0u) << c.name << ": the old tree is gone too";
    }
    // Checked once after every case, so no refused tree and no dropped tree may hold pool memory.
    EXPECT_EQ(Used(), m_usedAtStart) << "a refused tree keeps no memory";
    // Leaves at the last level are not read as ranges, whatever their bytes; unreached nodes are
    // never read.
    CAuDecisionTree tree;
    // The leaf's node ID fills the bytes an inner node would use for its children. Node 2 is never
    // reached, because the root has only one child.
    ASSERT_EQ(Set(tree, {InnerTreeNode(1, 1, 1), LeafTreeNode(7, 0xFFFF0000), InnerTreeNode(9, 0, 9)}, 1),
              AuResultSuccess);
    EXPECT_EQ(tree.ResolvePath(0, values, 1, 0), 0xFFFF0000u);
}

TEST_F(DecisionTreeTest, DeepTreesResolveWithoutLimit) {
    // A chain 40 levels deep, past what a walk keeps on the stack.
    constexpr u32 kDepth = 40;
    std::vector<TreeNode> nodes;
    for (u32 level = 0; level < kDepth; ++level)
        nodes.push_back(InnerTreeNode(level, static_cast<u16>(level + 1), 1));
    nodes.push_back(LeafTreeNode(kDepth, 0xDEE9));
    CAuDecisionTree tree;
    ASSERT_EQ(Set(tree, nodes, kDepth), AuResultSuccess);
    // Taken after SetTree, so the check below measures only what the walks hold.
    const u32 withTree = Used();
    std::vector<u32> values(kDepth);
    for (u32 i = 0; i < kDepth; ++i)
        values[i] = i + 1;
    EXPECT_EQ(tree.ResolvePath(0, values.data(), kDepth, 0), 0xDEE9u);
    // The last value becomes 3, which does not match key 40, and that level has no key 0 to fall
    // back to.
    values[kDepth - 1] = 3;
    EXPECT_EQ(tree.ResolvePath(0, values.data(), kDepth, 0), 0u);
    EXPECT_EQ(Used(), withTree) << "the walk gives its frames back";
}

// The fuzz target on its seeds: whole trees are taken, and every cut or flipped byte either is
// refused or resolves within the tree; no walk keeps memory.
TEST_F(DecisionTreeTest, FuzzTargetReplaysItsSeedsAndDamagedCopies) {
    // Each input has four leading bytes with depth and mode first, then each value as a
    // little-endian u32, then the tree's node bytes.
    auto input = [](u8 depth, u8 mode, std::vector<u32> values, const std::vector<TreeNode>& nodes) {
        std::vector<u8> bytes{depth, mode, 100, 0};
        for (u32 v : values)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<u8>(v >> (8 * i)));
        const std::vector<u8> tree = TreeBytes(nodes);
        bytes.insert(bytes.end(), tree.begin(), tree.end());
        return bytes;
    };
    const std::vector<std::vector<u8>> seeds{
        input(2, 0, {7, 5}, TwoLevels()),
        input(2, 1, {7, 9}, TwoLevels()),
        input(1, 1, {4},
              {InnerTreeNode(1, 1, 3), LeafTreeNode(0, 0x10), LeafTreeNode(4, 0x14), LeafTreeNode(9, 0x19)}),
        input(0, 0, {}, {LeafTreeNode(0, 0x300)}),
    };
    for (const std::vector<u8>& seed : seeds) {
        // Each whole seed must succeed; the truncated and flipped runs below are not checked for
        // their result.
        EXPECT_EQ(treetest::ResolveTreeEveryWay(seed.data(), seed.size()), AuResultSuccess);
        // Every length shorter than the seed, down to zero, is fed in, reaching each truncation
        // point.
        for (size_t length = 0; length < seed.size(); ++length)
            treetest::ResolveTreeEveryWay(seed.data(), length);
        // Flips start at byte 4, so the depth and mode of the seed stay as they were.
        for (size_t at = 4; at < seed.size(); ++at) {
            for (u8 flip : {u8{0x01}, u8{0x80}, u8{0xFF}}) {
                std::vector<u8> damaged = seed;
                damaged[at] ^= flip;
                treetest::ResolveTreeEveryWay(damaged.data(), damaged.size());
            }
        }
    }
    // After every damaged run, the pool must be back at its starting use.
    EXPECT_EQ(Used(), m_usedAtStart);
}

} // namespace
