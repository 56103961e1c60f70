/*
 * Tests of the node base class, run through TestNode instances that record their virtual calls in
 * member vectors and in the shared g_trace. The tests cover property bundles and their defaults,
 * reference counts and the index tables, parent and bus links, activity counting, lookups that
 * walk up the tree, RTPC dispatch by target, effect slots, the reading of bank records, faded
 * values and state-group links. Each fixture publishes a fresh object index and RTPC manager
 * through g_pIndex and g_pRTPCMgr before any node exists. TearDown then requires that no TestNode
 * is alive, that no subscription is left and that pool use is back where it started, so every test
 * must release all it makes. Derived fixtures add further globals and withdraw them before the
 * base TearDown runs.
 */
#include "TestNodes.h"

#include "core/AuObjectIndex.h"
#include "hierarchy/AuNodeBase.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPluginSettings.h"

#include <AuDefaultPoolTest.h>
#include <bankgen/Records.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using nodetest::g_live;
using nodetest::g_trace;
using nodetest::TestNode;

class NodeBaseTest : public AuDefaultPoolTest {
protected:
    // g_live and g_trace are globals shared by every test. They are reset here because a count
    // left over from an earlier test would fail this test's TearDown.
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        g_live = 0;
        g_trace.clear();
        g_pIndex = &m_index;
        m_index.Init();
        g_pRTPCMgr = &m_rtpc;
        ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
    }
    // The leak checks run while both managers are still up, so a leaked node or subscription is
    // still reported. The pool comparison comes after the RTPC manager's Term, so memory that Term
    // gives back counts as returned. It comes before the index's Term.
    void TearDown() override {
        EXPECT_EQ(g_live.load(), 0);
        EXPECT_EQ(m_rtpc.SubscriptionCount(), 0u);
        m_rtpc.Term();
        g_pRTPCMgr = nullptr;
        EXPECT_EQ(Used(), m_usedAtStart);
        m_index.Term();
        g_pIndex = nullptr;
        AuDefaultPoolTest::TearDown();
    }
    CAuObjectIndex m_index;
    CAuRTPCMgr m_rtpc;
};

// memcpy reads the four value bytes at any offset. Bundle offsets such as 4 + 4 * i need not be
// aligned for an f32 pointer cast.
f32 ValueAt(const u8* block, u32 offset) {
    f32 value;
    memcpy(&value, block + offset, 4);
    return value;
}

// The block layout is one count byte, then one ID byte per value, then zero padding up to a
// multiple of four, then the 4-byte values. For example, 3 values take 1 + 3 = 4 bytes before the
// values, so the values start at 4. 4 values take 5 bytes, which round up to 8. 8 values take 9
// bytes, which round up to 12.
TEST_F(NodeBaseTest, BundleValuesStartAtTheFirstMultipleOfFourAfterTheIds) {
    struct Case {
        u32 count;
        u32 valueOffset;
    };
    for (const Case c : {Case{1, 4}, Case{3, 4}, Case{4, 8}, Case{7, 8}, Case{8, 12}}) {
        AuPropBundle bundle;
        for (u32 i = 0; i < c.count; ++i) {
            AuPropValue value;
            value.f = 10.0f + f32(i);
            ASSERT_EQ(bundle.SetValue(static_cast<u8>(20 + i), value), AuResultSuccess);
        }
        const u8* block = bundle.Block();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block[0], c.count);
        for (u32 i = 0; i < c.count; ++i) {
            EXPECT_EQ(block[1 + i], 20 + i);
            EXPECT_EQ(ValueAt(block, c.valueOffset + 4 * i), 10.0f + f32(i)) << c.count;
        }
        // Only the gap between the last ID byte and the first value is checked. For counts 3 and 7
        // there is no gap, so this loop runs zero times.
        for (u32 pad = 1 + c.count; pad < c.valueOffset; ++pad)
            EXPECT_EQ(block[pad], 0) << "padding";
    }
}

// The trailing 0xAA byte shows that a zero count consumes exactly the count byte and reads nothing
// past it. Pool use is compared so that an empty allocation would also fail the test.
TEST_F(NodeBaseTest, ABankBundleOfCountZeroTakesOneByteAndAllocatesNothing) {
    TestNode* node = TestNode::Make(1);
    const u32 used = Used();
    const u8 bytes[] = {0, 0xAA};
    const u8* cursor = bytes;
    EXPECT_EQ(node->Props().SetFromBank(cursor, bytes + sizeof(bytes)), AuResultSuccess);
    EXPECT_EQ(cursor, bytes + 1);
    EXPECT_EQ(node->Props().Block(), nullptr);
    EXPECT_EQ(Used(), used);
    node->Release();
}

// With an empty bundle, every read falls back to the property table's default. Word properties
// such as the attached plug-in default to all ones, and the table has no entry for ID 60.
TEST_F(NodeBaseTest, PropertiesReadTheirTableDefaults) {
    TestNode* node = TestNode::Make(1);
    EXPECT_EQ(node->GetPropFloat(AuPropID_Priority), 50.0f);
    EXPECT_EQ(node->GetPropFloat(AuPropID_PriorityDistanceOffset), -10.0f);
    EXPECT_EQ(node->GetPropFloat(AuPropID_Level), 1.0f);
    EXPECT_EQ(node->GetPropWord(AuPropID_AttachedPlugin), 0xFFFFFFFFu);
    EXPECT_TRUE(AuGetPropInfo(AuPropID_AttachedPlugin)->isInteger);
    EXPECT_EQ(node->GetPropWord(AuPropID_LoopCount), 1u);
    EXPECT_EQ(node->GetPropFloat(AuPropID_MidiRootNote), 60.0f);
    EXPECT_EQ(AuGetPropInfo(60), nullptr) << "60 and above are opaque words";
    node->Release();
}

// A set that equals the value already read, here a table default, neither grows the bundle nor
// allocates nor triggers a recalc. The first real change stores one entry and records one recalc
// with argument 0. Repeating the same 70 adds nothing further.
TEST_F(NodeBaseTest, SettingWhatThePropertyAlreadyReadsStoresNothingAndRefreshesNothing) {
    TestNode* node = TestNode::Make(1);
    const u32 used = Used();
    EXPECT_EQ(node->SetAuProp(AuPropID_Priority, 50.0f, 0, 0), AuResultSuccess);
    EXPECT_EQ(node->SetAuProp(AuPropID_LoopCount, i32{1}, 0, 0), AuResultSuccess);
    EXPECT_EQ(node->Props().Count(), 0u);
    EXPECT_EQ(Used(), used);
    EXPECT_TRUE(node->recalcs.empty());

    EXPECT_EQ(node->SetAuProp(AuPropID_Priority, 70.0f, 0, 0), AuResultSuccess);
    EXPECT_EQ(node->SetAuProp(AuPropID_Priority, 70.0f, 0, 0), AuResultSuccess);
    EXPECT_EQ(node->Props().Count(), 1u);
    EXPECT_EQ(node->recalcs, std::vector<u32>{0});
    EXPECT_EQ(node->GetPropFloat(AuPropID_Priority), 70.0f);
    node->Release();
}

// The pair reads FlagsA as the low byte and FlagsB as the high byte, so 0x0120 means FlagsA is
// 0x20 and FlagsB is 0x01. ID 1 can exist twice because busses go to their own table. Each lookup
// adds a reference, so each node needs two releases before both tables are empty.
TEST_F(NodeBaseTest, ConstructionSetsTheFlagPairAndClearsFlagsC) {
    TestNode* node = TestNode::Make(1);
    EXPECT_EQ(node->FlagsA() | node->FlagsB() << 8, 0x0120);
    EXPECT_EQ(node->FlagsC() & 0x1F, 0);
    TestNode* bus = TestNode::Make(1, AuNodeCategory_Bus);
    EXPECT_EQ(m_index.GetNodePtrAndAddRef(1, true), bus) << "busses live in the bus table";
    EXPECT_EQ(m_index.GetNodePtrAndAddRef(1, false), node);
    for (CAuNodeBase* n : {static_cast<CAuNodeBase*>(node), static_cast<CAuNodeBase*>(bus)})
        n->Release(), n->Release();
    EXPECT_EQ(m_index.Table(AuIndexNodes).Count() + m_index.Table(AuIndexBusses).Count(), 0u);
}

// Each AddChild consumes the AddRef made just before it, while the child takes a reference on the
// parent and on the bus, which brings both to 2. The trace fixes the order on the last release:
// slot 5, then removal from the parent, then removal from the bus, and only then the destructor.
TEST_F(NodeBaseTest, TheLastReleaseLeavesParentAndBusBeforeTheDestructorRuns) {
    TestNode* parent = TestNode::Make(10);
    TestNode* bus = TestNode::Make(20, AuNodeCategory_Bus);
    TestNode* child = TestNode::Make(30, AuNodeCategory_Sound);
    child->AddRef();
    ASSERT_EQ(parent->AddChild(child), AuResultSuccess);
    child->AddRef();
    ASSERT_EQ(bus->AddChild(child), AuResultSuccess);
    EXPECT_EQ(child->m_lRef, 1u) << "AddChild drops the caller's reference";
    EXPECT_EQ(parent->m_lRef, 2u);
    EXPECT_EQ(bus->m_lRef, 2u);
    EXPECT_EQ(child->Parent(), parent);
    EXPECT_EQ(child->Bus(), bus);

    g_trace.clear();
    EXPECT_EQ(child->Release(), 0u);
    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"slot5 30", "remove 30 from 10", "remove 30 from 20", "destroy 30"}));
    EXPECT_EQ(m_index.GetNodePtrAndAddRef(30, false), nullptr);
    EXPECT_EQ(parent->m_lRef, 1u);
    EXPECT_EQ(bus->m_lRef, 1u);
    parent->Release();
    bus->Release();
}

// ID 0 gives a different result from an unknown ID. The lookup's reference is handed to AddChild,
// so after linking the child is back at its single creation reference.
TEST_F(NodeBaseTest, AddChildByIdRefusesZeroAndUnknownIdsAndALeafTakesNoChild) {
    TestNode* parent = TestNode::Make(10);
    TestNode* child = TestNode::Make(11, AuNodeCategory_Sound);
    EXPECT_EQ(parent->AddChildByID(0), AuResultInvalidPool);
    EXPECT_EQ(parent->AddChildByID(99), AuResultIDNotFound);
    EXPECT_EQ(parent->AddChildByID(11), AuResultSuccess);
    EXPECT_EQ(child->Parent(), parent);
    EXPECT_EQ(child->m_lRef, 1u);

    // The base slot 9 of a leaf refuses, and still drops the reference it was given.
    struct Leaf : TestNode {
        using TestNode::TestNode;
        // The override skips TestNode's AddChild and calls the base version directly, which is
        // what a leaf node uses.
        AURESULT AddChild(CAuNodeBase* c) override { return CAuNodeBase::AddChild(c); }
    };
    Leaf* leaf = TestNode::Make<Leaf>(12, AuNodeCategory_Sound);
    EXPECT_EQ(leaf->AddChildByID(11), AuResultNotImplemented);
    EXPECT_EQ(child->m_lRef, 1u);
    leaf->Release();
    child->Release();
    parent->Release();
}

// A second thread keeps looking up IDs 1 to 4 while this thread creates and releases nodes under
// those IDs. The lookup must never return a node whose FlagsB already carries the destroying bit.
TEST_F(NodeBaseTest, ReleasesRacingLookupsNeverHandOutADyingNode) {
    constexpr u32 kRounds = 2000;
    std::atomic<bool> done = false;
    std::thread looker([&] {
        while (!done.load()) {
            for (u32 id = 1; id <= 4; ++id) {
                auto* node = static_cast<CAuNodeBase*>(m_index.GetNodePtrAndAddRef(id, false));
                if (!node) continue;
                EXPECT_EQ(node->FlagsB() & AU_NODE_B_DESTROYING, 0);
                node->Release();
            }
        }
    });
    // round % 4 cycles the IDs, so each ID is reused 500 times over the 2000 rounds.
    for (u32 round = 0; round < kRounds; ++round) {
        TestNode* node = TestNode::Make(1 + round % 4, AuNodeCategory_Sound);
        node->Release();
    }
    done = true;
    looker.join();
    // The trace is cleared only after the join, once no thread can append to it any more.
    EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u);
    g_trace.clear();
}

// The fixture puts leaf 4 under three nodes: parent 1, bus 2 and default-bus owner 3. Each
// AddChild consumes the AddRef made for it, and the owner becomes the leaf's extra owner. TearDown
// releases the leaf first so it can leave its three owners while they still exist.
class ActivityTest : public NodeBaseTest {
protected:
    void SetUp() override {
        NodeBaseTest::SetUp();
        parent = TestNode::Make(1);
        bus = TestNode::Make(2, AuNodeCategory_Bus);
        owner = TestNode::Make(3, AuNodeCategory_DefaultBus);
        leaf = TestNode::Make(4, AuNodeCategory_Sound);
        for (TestNode* above : {parent, bus, owner}) {
            leaf->AddRef();
            ASSERT_EQ(above->AddChild(leaf), AuResultSuccess);
        }
        ASSERT_EQ(leaf->GetExtraOwner(), owner);
    }
    void TearDown() override {
        for (TestNode* node : {leaf, parent, bus, owner})
            node->Release();
        NodeBaseTest::TearDown();
    }
    // The check returns false when the node has no activity block at all. Otherwise it searches
    // activeChildren linearly for the exact pointer.
    static bool Lists(TestNode* node, CAuNodeBase* child) {
        if (!node->Activity()) return false;
        for (CAuNodeBase* c : node->Activity()->activeChildren)
            if (c == child) return true;
        return false;
    }
    TestNode* parent = nullptr;
    TestNode* bus = nullptr;
    TestNode* owner = nullptr;
    TestNode* leaf = nullptr;
};

// One increment toward both sides creates an activity block with count 1 on the leaf and on all
// three nodes above it, and lists the leaf in each of them. A second increment does not list it
// twice. Counting back down to zero frees every block, and pool use returns to its earlier value.
TEST_F(ActivityTest, CountingUpMakesTheBlocksAboveAndCountingDownFreesThem) {
    const u32 used = Used();
    EXPECT_TRUE(leaf->IncrementActivityCount(AU_ACTIVITY_TO_BOTH));
    for (TestNode* node : {leaf, bus, owner, parent}) {
        ASSERT_NE(node->Activity(), nullptr) << node->key;
        EXPECT_EQ(node->Activity()->activity, 1u) << node->key;
    }
    EXPECT_TRUE(Lists(bus, leaf));
    EXPECT_TRUE(Lists(owner, leaf));
    EXPECT_TRUE(Lists(parent, leaf));

    EXPECT_TRUE(leaf->IncrementActivityCount(AU_ACTIVITY_TO_BOTH));
    EXPECT_EQ(bus->Activity()->activeChildren.Count(), 1u) << "listed once";
    leaf->DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
    EXPECT_EQ(leaf->Activity()->activity, 1u);
    leaf->DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
    for (TestNode* node : {leaf, bus, owner, parent})
        EXPECT_EQ(node->Activity(), nullptr) << node->key;
    EXPECT_EQ(Used(), used);
}

// The loop allocates 64-byte blocks until Malloc fails, which leaves no memory for an activity
// block. The failed increment must leave no partial block on any node. The held blocks are freed
// afterwards so that TearDown's pool check holds.
TEST_F(ActivityTest, WithoutMemoryForTheBlockNothingIsCounted) {
    std::vector<void*> held;
    while (void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, 64))
        held.push_back(block);
    EXPECT_FALSE(leaf->IncrementActivityCount(AU_ACTIVITY_TO_BOTH));
    for (TestNode* node : {leaf, bus, owner, parent})
        EXPECT_EQ(node->Activity(), nullptr) << node->key;
    for (void* block : held)
        AU::MemoryMgr::Free(g_DefaultPoolId, block);
}

// The owner still lists the leaf only once, so asking for the default bus adds no second link.
TEST_F(ActivityTest, TheExtraOwnerIsTheMotionBusOfAnOrphan) {
    EXPECT_EQ(leaf->GetDefaultBusIfOrphan(), owner);
    EXPECT_EQ(owner->m_children.size(), 1u);
}

// The source adds a reference to the bus it returns, or returns null. Two calls with a bus set
// still give the default bus one child and a count of 2, its own plus the link. The orphan's own
// count stays at 1. The source is unset before the local goes out of scope.
TEST_F(NodeBaseTest, AnOrphanJoinsTheDefaultBusOnce) {
    struct Source : IAuDefaultBusSource {
        CAuNodeBase* bus = nullptr;
        CAuNodeBase* GetDefaultBusAddRef() override {
            if (bus) bus->AddRef();
            return bus;
        }
    } source;
    TestNode* node = TestNode::Make(1, AuNodeCategory_Sound);
    AuSetDefaultBusSource(&source);
    EXPECT_EQ(node->GetDefaultBusIfOrphan(), nullptr) << "no default bus";
    TestNode* motion = TestNode::Make(2, AuNodeCategory_DefaultBus);
    source.bus = motion;
    EXPECT_EQ(node->GetDefaultBusIfOrphan(), motion);
    EXPECT_EQ(node->GetDefaultBusIfOrphan(), motion);
    EXPECT_EQ(motion->m_children.size(), 1u);
    EXPECT_EQ(motion->m_lRef, 2u);
    EXPECT_EQ(node->m_lRef, 1u);
    AuSetDefaultBusSource(nullptr);
    node->Release();
    EXPECT_EQ(motion->m_lRef, 1u);
    motion->Release();
}

// This linear curve maps 0 to 0 and 100 to 100, so a subscribed game parameter comes through
// unchanged. A default of 33 reads as 33.
const std::vector<AuCurvePoint> kIdentity = {{0, 0, AuCurveInterpolation_Linear},
                                             {100, 100, AuCurveInterpolation_Linear}};

// Priority is read from the nearest node that has the override flag, or from the root when none
// does. A node with the distance-offset flag also supplies its offset.
TEST_F(NodeBaseTest, PriorityComesFromTheNearestNodeThatSetsIt) {
    TestNode* root = TestNode::Make(1);
    TestNode* middle = TestNode::Make(2);
    TestNode* leaf = TestNode::Make(3, AuNodeCategory_Sound);
    middle->AddRef();
    root->AddChild(middle);
    leaf->AddRef();
    middle->AddChild(leaf);

    f32 priority = 0, offset = 0;
    leaf->GetPriority(nullptr, priority, offset);
    EXPECT_EQ(priority, 50.0f) << "a missing property 6 reads 50";
    EXPECT_EQ(offset, 0.0f);

    root->SetAuProp(AuPropID_Priority, 80.0f, 0, 0);
    leaf->SetAuProp(AuPropID_Priority, 10.0f, 0, 0);
    leaf->GetPriority(nullptr, priority, offset);
    EXPECT_EQ(priority, 80.0f) << "without the override bit the root's";

    // The middle node has the override flag but no property of its own, so the table defaults 50
    // and -10 are read.
    middle->SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY | AU_NODE_A_DISTANCE_OFFSET, true);
    leaf->GetPriority(nullptr, priority, offset);
    EXPECT_EQ(priority, 50.0f) << "the nearest override, with its own default";
    EXPECT_EQ(offset, -10.0f);

    // The leaf is now the nearest override, and it lacks the distance-offset flag, so its offset
    // reads 0.
    leaf->SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY, true);
    leaf->GetPriority(nullptr, priority, offset);
    EXPECT_EQ(priority, 10.0f);
    EXPECT_EQ(offset, 0.0f) << "the offset only with flags A bit 6";

    // A curve on the priority target replaces the stored 10. Parameter default 33, passed through
    // kIdentity, gives 33.
    ASSERT_EQ(m_rtpc.SetDefaultParamValue(0x77, 33.0f), AuResultSuccess);
    ASSERT_EQ(leaf->SubscribeCurve(0x77, AuTarget_Priority, kIdentity), AuResultSuccess);
    leaf->GetPriority(nullptr, priority, offset);
    EXPECT_EQ(priority, 33.0f) << "a curve on target 8 replaces the property";

    leaf->Release();
    middle->Release();
    root->Release();
}

// The plug-in settings linked to a node are those its property 57 names on the first node up from
// it that overrides its parent's, has its own bus, or has no parent; the caller's previous object
// is let go either way.
TEST_F(NodeBaseTest, TheLinkedPluginSettingsComeFromTheFirstNodeUpThatOverridesHasItsOwnBusOrIsTheTop) {
    // Both of these objects are type-19 settings. The 0x53 object below is type-18, so linking
    // that ID must find nothing.
    CAuPluginSettings* a = CAuPluginSettingsType19::Create(0x51);
    CAuPluginSettings* b = CAuPluginSettingsType19::Create(0x52);
    // Settings of the other table under the same ID are not the linked ones.
    CAuPluginSettings* shared = CAuPluginSettingsType18::Create(0x53);
    ASSERT_TRUE(a && b && shared);
    TestNode* root = TestNode::Make(1);
    TestNode* middle = TestNode::Make(2);
    TestNode* leaf = TestNode::Make(3, AuNodeCategory_Sound);
    TestNode* bus = TestNode::Make(4, AuNodeCategory_Bus);
    middle->AddRef();
    root->AddChild(middle);
    leaf->AddRef();
    middle->AddChild(leaf);
    // Hands over the caller's reference on `previous`.
    const auto linked = [](CAuNodeBase* node, CAuIndexable* previous) {
        CAuIndexable* io = previous;
        node->GetLinkedPluginSettings(io);
        return io;
    };
    const auto link = [](CAuNodeBase* node, u32 id) {
        ASSERT_EQ(node->SetAuProp(AuPropID_AttachedPlugin, static_cast<i32>(id), 0, 0), AuResultSuccess);
    };

    EXPECT_EQ(linked(leaf, nullptr), nullptr) << "no node names any";
    link(root, 0x51);
    CAuIndexable* found = linked(leaf, nullptr);
    EXPECT_EQ(found, a) << "the top's, through a node that does not override";
    EXPECT_EQ(a->m_lRef, 2u) << "with a reference for the caller";
    // Passing the found object back in releases one reference and adds one, so the count of a
    // stays at 2.
    found = linked(leaf, found);
    EXPECT_EQ(found, a);
    EXPECT_EQ(a->m_lRef, 2u) << "the previous one let go";

    // The middle node now overrides but names no settings, so the walk stops there with null and
    // releases a down to 1.
    middle->SetFlagsA(AU_NODE_A_OVERRIDE_PLUGIN, true);
    EXPECT_EQ(linked(leaf, found), nullptr) << "the overriding node names none";
    EXPECT_EQ(a->m_lRef, 1u) << "the previous one let go";
    link(middle, 0x52);
    found = linked(leaf, nullptr);
    EXPECT_EQ(found, b);
    found->Release();
    link(middle, 0x53);
    EXPECT_EQ(linked(leaf, nullptr), nullptr) << "an ID of another table";
    link(middle, 0x99);
    EXPECT_EQ(linked(leaf, nullptr), nullptr) << "an ID not loaded";
    middle->SetFlagsA(AU_NODE_A_OVERRIDE_PLUGIN, false);

    // Giving the leaf its own bus makes it the stopping node, so only its own property counts from
    // here on.
    leaf->AddRef();
    bus->AddChild(leaf);
    EXPECT_EQ(linked(leaf, nullptr), nullptr) << "a node with its own bus stops at itself";
    link(leaf, 0x52);
    found = linked(leaf, nullptr);
    EXPECT_EQ(found, b);
    found->Release();
    link(bus, 0x51);
    found = linked(bus, nullptr);
    EXPECT_EQ(found, a) << "a bus without a parent bus reads its own";
    found->Release();
    EXPECT_EQ(a->m_lRef, 1u);
    EXPECT_EQ(b->m_lRef, 1u);

    leaf->Release();
    middle->Release();
    root->Release();
    bus->Release();
    a->Release();
    b->Release();
    shared->Release();
}

// A limit word of 0 means no limit even while a curve is subscribed. The bits set in 0xFC05 from
// 10 upward are ignored, which leaves 5. While the curve exists, its value 12 wins over 5.
// Unsetting the target drops the subscription and clears the mask, which TearDown's subscription
// check also needs.
TEST_F(NodeBaseTest, ALimitWordOfZeroMeansNoLimitEvenWithACurve) {
    TestNode* node = TestNode::Make(1, AuNodeCategory_Sound);
    ASSERT_EQ(m_rtpc.SetDefaultParamValue(0x88, 12.0f), AuResultSuccess);
    EXPECT_EQ(node->GetMaxNumInstances(nullptr), 0u);
    ASSERT_EQ(node->SubscribeCurve(0x88, AuTarget_InstanceLimit, kIdentity), AuResultSuccess);
    EXPECT_EQ(node->GetMaxNumInstances(nullptr), 0u);
    node->SetLimitWord(0xFC00 | 5); // bits 10-15 belong to the derived classes
    EXPECT_EQ(node->GetMaxNumInstances(nullptr), 12u);
    node->UnsetRTPC(AuTarget_InstanceLimit);
    EXPECT_EQ(node->GetMaxNumInstances(nullptr), 5u);
    EXPECT_EQ(node->RTPCMask(), 0u);
    node->Release();
}

// Each target row names the one recorder that a notification for it must reach. Nothing means
// success with no record, and Refused means AuResultFail. The node has no parent, so targets 8 and
// 9 are handled on the node itself here.
TEST_F(NodeBaseTest, GameParameterChangesAreDispatchedByTarget) {
    enum Where { Slot23, Slot21, Slot57, Slot75, Slot29, Slot27, Nothing, Refused };
    struct Row {
        std::vector<u32> targets;
        Where where;
    };
    const Row rows[] = {
        {{0, 2, 3, 4, 5, 19, 29, 30, 32, 33, 34, 35, 36, 56, 57, 58, 59, 60, 61, 62}, Slot23},
        {{8}, Slot21},
        {{9}, Slot57},
        {{10, 11, 12, 13, 14, 15, 20, 21, 37, 38, 65, 66, 67, 68}, Slot75},
        {{24, 25, 26, 27, 28}, Slot29},
        {{41}, Slot27},
        {{6, 39, 40}, Nothing},
        {{1, 7, 16, 17, 18, 22, 23, 31, 42, 55, 63, 64, 69, 200}, Refused},
    };
    TestNode* node = TestNode::Make(1, AuNodeCategory_Sound);
    node->SetFlagsB(AU_NODE_B_OWN_POSITIONING, true);
    AuRTPCSubscription subscription{};
    subscription.pSubscriber = node;
    for (const Row& row : rows) {
        for (u32 target : row.targets) {
            TestNode* n = node;
            n->changes.clear(), n->limits.clear(), n->forwarded.clear(), n->bypasses.clear(),
                n->applied.clear();
            subscription.propertyID = target;
            const AURESULT result =
                n->RecalcNotificationWithID(subscription, target, 0x99, 3.0f, AuRTPCKey{}, false);
            // Every recorder is checked on every target, so a target that reaches two recorders
            // also fails.
            EXPECT_EQ(result, row.where == Refused ? AuResultFail : AuResultSuccess) << target;
            EXPECT_EQ(n->changes.size(), row.where == Slot23 || row.where == Slot21 ? 1u : 0u) << target;
            EXPECT_EQ(n->limits.size(), row.where == Slot57 ? 1u : 0u) << target;
            EXPECT_EQ(n->forwarded.size(), row.where == Slot75 ? 1u : 0u) << target;
            EXPECT_EQ(n->bypasses.size(), row.where == Slot29 ? 1u : 0u) << target;
            EXPECT_EQ(n->applied.size(), row.where == Slot27 ? 1u : 0u) << target;
            if (row.where == Slot23 || row.where == Slot21) {
                EXPECT_TRUE(n->changes[0].bDelta) << target;
                EXPECT_EQ(n->changes[0].value, 3.0f) << "the difference from the curve sum (no curve: 0)";
            }
            // Targets 24 to 28 become one bypass bit used as both mask and value. For example,
            // target 26 gives 1 << 2 = 0x4, so the pair is 0x4, 0x4.
            if (row.where == Slot29) {
                const u32 bit = 1u << (target - 24);
                EXPECT_EQ(n->bypasses[0], (std::pair<u32, u32>{bit, bit}));
            }
            // The limit handler receives the value 3.0 as the u16 3, together with true.
            if (row.where == Slot57) {
                EXPECT_EQ(n->limits[0], (std::pair<u16, bool>{3, true}));
            }
        }
    }
    // A child without the override or own-limit bits leaves targets 8 and 9 to its ancestors.
    TestNode* parent = TestNode::Make(2);
    node->AddRef();
    parent->AddChild(node);
    node->changes.clear(), node->limits.clear();
    EXPECT_EQ(node->RecalcNotificationWithID(subscription, 8, 0x99, 3.0f, AuRTPCKey{}, false),
              AuResultSuccess);
    EXPECT_EQ(node->RecalcNotificationWithID(subscription, 9, 0x99, 3.0f, AuRTPCKey{}, false),
              AuResultSuccess);
    // Linked to a parent and without the override or own-limit flags, targets 8 and 9 still report
    // success but reach no recorder.
    EXPECT_TRUE(node->changes.empty());
    EXPECT_TRUE(node->limits.empty());
    node->SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY | AU_NODE_A_OWN_LIMIT, true);
    node->RecalcNotificationWithID(subscription, 8, 0x99, 3.0f, AuRTPCKey{}, false);
    node->RecalcNotificationWithID(subscription, 9, 0x99, 3.0f, AuRTPCKey{}, false);
    EXPECT_EQ(node->changes.size(), 1u);
    EXPECT_EQ(node->limits.size(), 1u);
    node->Release();
    parent->Release();
}

// Slot 4 is refused before any effect block is made. An accepted set records the slot change and
// one recalc.
TEST_F(NodeBaseTest, EffectSlotsHonourTheSlotRangeAndTheWriterStamp) {
    TestNode* node = TestNode::Make(1, AuNodeCategory_Bus);
    EXPECT_EQ(node->SetEffect(4, 0x55, true, AU_EFFECT_STAMP_API), AuResultInvalidParameter);
    EXPECT_EQ(node->Effects(), nullptr);

    EXPECT_EQ(node->SetEffect(1, 0x55, true, AU_EFFECT_STAMP_API), AuResultSuccess);
    EXPECT_EQ(node->effectChanges, std::vector<u32>{1});
    EXPECT_EQ(node->recalcs, std::vector<u32>{0});
    // The bank's stamp ranks below the API's, so this write is dropped and slot 1 keeps 0x55.
    EXPECT_EQ(node->SetEffect(1, 0x66, false, AU_EFFECT_STAMP_BANK), AuResultSuccess);
    EXPECT_EQ(node->Effects()->slots[1].pluginID, 0x55u) << "a lower stamp is ignored";
    EXPECT_EQ(node->SetEffect(1, 0x55, true, AU_EFFECT_STAMP_API), AuResultSuccess);
    EXPECT_EQ(node->effectChanges.size(), 1u) << "an unchanged slot is not refreshed";

    // SetBypass takes a mask and the bits under it: with mask 0x12 and bits 0x10 only 0x10 is set,
    // and the pair reaches the bypass recorder.
    EXPECT_EQ(node->SetBypass(0x12, 0x10), AuResultSuccess);
    EXPECT_EQ(node->Effects()->bypassBits, 0x10);
    EXPECT_EQ(node->bypasses.back(), (std::pair<u32, u32>{0x12, 0x10}));
    node->Release();

    // Clearing bits on a node without an effect block neither makes a block nor notifies.
    TestNode* plain = TestNode::Make(2, AuNodeCategory_Sound);
    EXPECT_EQ(plain->SetBypass(0, 0x1F), AuResultSuccess);
    EXPECT_EQ(plain->Effects(), nullptr) << "clearing bits makes no block";
    EXPECT_TRUE(plain->bypasses.empty());
    plain->Release();
}

// A successful prepare keeps the reference taken by its lookup, raising the count from 1 to 2. A
// failing prepare keeps none. The one unprepare releases both its own lookup and the kept
// reference, so the count goes from 2 to 1.
TEST_F(NodeBaseTest, PrepareKeepsTheLookupReferenceAndUnprepareDropsBoth) {
    TestNode* node = TestNode::Make(5, AuNodeCategory_Sound);
    EXPECT_EQ(CAuNodeBase::PrepareNodeByID(6), AuResultIDNotFound);
    EXPECT_EQ(CAuNodeBase::PrepareNodeByID(5), AuResultSuccess);
    EXPECT_EQ(node->m_lRef, 2u);
    node->prepareResult = AuResultFail;
    EXPECT_EQ(CAuNodeBase::PrepareNodeByID(5), AuResultFail);
    EXPECT_EQ(node->m_lRef, 2u);
    CAuNodeBase::UnprepareNodeByID(5);
    EXPECT_EQ(node->m_lRef, 1u);
    EXPECT_EQ(node->unprepared, 1);
    // Stop is checked only through the action the node records: its kind and playing ID 7.
    EXPECT_EQ(node->Stop(nullptr, 7, 100, AuCurveInterpolation_Linear), AuResultSuccess);
    ASSERT_EQ(node->executed.size(), 1u);
    EXPECT_EQ(node->executed[0].kind, AuActionExec_Stop);
    EXPECT_EQ(node->executed[0].playingID, 7u);
    node->Release();
}

// Descent follows bus links, and a node counts as its own descendant. The mixing bus is the
// nearest bus above the leaf, here child rather than master.
TEST_F(NodeBaseTest, DescendantsFollowTheOwnBusLinks) {
    TestNode* master = TestNode::Make(1, AuNodeCategory_Bus);
    TestNode* child = TestNode::Make(2, AuNodeCategory_Bus);
    TestNode* leaf = TestNode::Make(3, AuNodeCategory_Sound);
    TestNode* other = TestNode::Make(4, AuNodeCategory_Bus);
    child->AddRef();
    master->AddChild(child);
    leaf->AddRef();
    child->AddChild(leaf);
    EXPECT_TRUE(leaf->IsDescendantOf(master));
    EXPECT_TRUE(leaf->IsDescendantOf(leaf));
    EXPECT_FALSE(leaf->IsDescendantOf(other));
    EXPECT_EQ(leaf->GetMixingBus(), child);
    for (TestNode* node : {leaf, child, master, other})
        node->Release();
}

// The common record as the bank writer encodes it: a grouping record's payload after its ID.
bankgen::Bytes GroupingPayload(const bankgen::NodeCommon& common, bool extraOwner = false) {
    // Only the node part of the record matters. Callers skip the first four bytes, which hold this
    // ID, before reading.
    bankgen::GroupingRecord record;
    record.id = 1;
    record.node = common;
    bankgen::EncodeContext ctx;
    ctx.extraOwner = extraOwner;
    bankgen::Bytes bytes = bankgen::EncodePayload(record, ctx);
    // An encoder error would make every byte-level expectation below meaningless, so it fails here
    // first.
    EXPECT_TRUE(ctx.errors.empty());
    return bytes;
}

// Reading the common record links the node to bus 0x100 and parent 0x200. It takes flag bits from
// the bit vector and subscribes one curve per RTPC entry. The two curves are on targets 5 and 63,
// which set bits 5 and 63 of the 64-bit mask. The targets are reported to the node in record
// order.
TEST_F(NodeBaseTest, TheCommonRecordLinksTheNodeAndTakesItsFlagsAndCurves) {
    TestNode* bus = TestNode::Make(0x100, AuNodeCategory_Bus);
    TestNode* parent = TestNode::Make(0x200);
    bankgen::NodeCommon common;
    common.outputBus = 0x100;
    common.parent = 0x200;
    common.bitVector = 0x3F;
    common.overrideAttachedPlugin = 1;
    common.rtpcs.push_back(bankgen::RtpcCurve{0x500, 0, 0, 5, 7, 0, {{0, 0, 4}, {1, 1, 4}}});
    common.rtpcs.push_back(bankgen::RtpcCurve{0x501, 0, 0, 63, 8, 0, {{0, 0, 4}}});
    const bankgen::Bytes payload = GroupingPayload(common);

    TestNode* node = TestNode::Make(1, AuNodeCategory_Grouping);
    AuRecordCursor cursor(payload.data() + 4, static_cast<u32>(payload.size() - 4));
    EXPECT_EQ(node->SetNodeBaseParams(cursor, false), AuResultSuccess);
    // The last four bytes, the children count, belong to the grouping record and are left for it
    // to read.
    EXPECT_EQ(cursor.Left(), 4u) << "the children count is the grouping record's own";
    EXPECT_EQ(node->Bus(), bus);
    EXPECT_EQ(node->Parent(), parent);
    // The links take references on the bus and the parent, not on the node itself. Releasing the
    // node returns both to 1.
    EXPECT_EQ(node->m_lRef, 1u);
    EXPECT_EQ(node->FlagsA() & 0xD0, 0xD0);
    EXPECT_EQ(node->FlagsC() & 0x1F, 0x0F);
    EXPECT_EQ(node->RTPCMask(), (u64{1} << 5) | (u64{1} << 63));
    const AuRTPCSubscription* subscription = m_rtpc.FindSubscription(node, 5);
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(subscription->kind, u32{AuRTPCSubscriberKind_Node});
    EXPECT_EQ(node->targetChanges, (std::vector<u32>{5, 63}));

    node->Release();
    EXPECT_EQ(bus->m_lRef, 1u);
    EXPECT_EQ(parent->m_lRef, 1u);
    bus->Release();
    parent->Release();
}

// A parent that is not loaded is skipped, but an output bus that is not loaded fails the whole
// record.
TEST_F(NodeBaseTest, AMissingBusFailsTheRecordAndAMissingParentIsSkipped) {
    bankgen::NodeCommon common;
    common.parent = 0x200;
    const bankgen::Bytes skipped = GroupingPayload(common);
    TestNode* node = TestNode::Make(1);
    AuRecordCursor cursor(skipped.data() + 4, static_cast<u32>(skipped.size() - 4));
    EXPECT_EQ(node->SetNodeBaseParams(cursor, false), AuResultSuccess);
    EXPECT_EQ(node->Parent(), nullptr);
    node->Release();

    common.outputBus = 0x100;
    const bankgen::Bytes failing = GroupingPayload(common);
    node = TestNode::Make(1);
    AuRecordCursor second(failing.data() + 4, static_cast<u32>(failing.size() - 4));
    EXPECT_EQ(node->SetNodeBaseParams(second, false), AuResultFail);
    node->Release();
}

// whole excludes the four ID bytes and the four trailing children-count bytes. Every shorter cut,
// from 0 bytes up, must end in AuResultBadHeader: either SetNodeBaseParams fails, or it succeeds
// and ReadExtraOwner then runs out. Each node is released, so TearDown catches any reference left
// behind by a failed read.
TEST_F(NodeBaseTest, EveryCutOfTheRecordGivesSevenAndLeaksNothing) {
    TestNode* bus = TestNode::Make(0x100, AuNodeCategory_Bus);
    TestNode* owner = TestNode::Make(0x300, AuNodeCategory_DefaultBus);
    bankgen::NodeCommon common;
    common.outputBus = 0x100;
    common.rtpcs.push_back(bankgen::RtpcCurve{0x500, 0, 0, 5, 7, 0, {{0, 0, 4}, {1, 1, 4}}});
    common.extraOwnerBus = 0x300;
    const bankgen::Bytes payload = GroupingPayload(common, true);
    // The record's own part: everything after the ID up to the children count.
    const u32 whole = static_cast<u32>(payload.size() - 8);
    for (u32 cut = 0; cut < whole; ++cut) {
        TestNode* node = TestNode::Make(1);
        AuRecordCursor cursor(payload.data() + 4, cut);
        AURESULT result = node->SetNodeBaseParams(cursor, false);
        if (result == AuResultSuccess) result = node->ReadExtraOwner(cursor);
        EXPECT_EQ(result, AuResultBadHeader) << cut;
        node->Release();
    }
    TestNode* node = TestNode::Make(1);
    AuRecordCursor cursor(payload.data() + 4, whole);
    ASSERT_EQ(node->SetNodeBaseParams(cursor, false), AuResultSuccess);
    // With all of whole given, the four bytes left are the extra owner's ID. SetNodeBaseParams
    // does not read them, and ReadExtraOwner does.
    EXPECT_EQ(cursor.Left(), 4u) << "the extra owner is read only with the bank header's flag";
    EXPECT_EQ(node->ReadExtraOwner(cursor), AuResultSuccess);
    EXPECT_EQ(node->GetExtraOwner(), owner);
    node->Release();
    EXPECT_EQ(bus->m_lRef, 1u);
    EXPECT_EQ(owner->m_lRef, 1u);
    bus->Release();
    owner->Release();
}

// The transition manager is published before the node exists. The stored pitch of 20 makes values
// relative to the stored property visible. GetModifiedValues creates the values block here, and a
// test that releases the node itself sets it to null so TearDown skips the release.
class ModifiedValuesTest : public NodeBaseTest {
protected:
    void SetUp() override {
        NodeBaseTest::SetUp();
        ASSERT_EQ(m_transitions.Init(0), AuResultSuccess);
        g_pTransitionMgr = &m_transitions;
        node = TestNode::Make(1, AuNodeCategory_Sound);
        AuPropValue pitch;
        pitch.f = 20.0f;
        ASSERT_EQ(node->Props().SetValue(AuPropID_Pitch, pitch), AuResultSuccess);
        values = node->GetModifiedValues(nullptr);
        ASSERT_NE(values, nullptr);
    }
    void TearDown() override {
        if (node) node->Release();
        m_transitions.Term();
        g_pTransitionMgr = nullptr;
        NodeBaseTest::TearDown();
    }
    // Frame numbers start at 1 and only grow across calls, as the transition list expects.
    void RunFrames(u32 count) {
        for (u32 i = 0; i < count; ++i)
            m_transitions.ProcessTransitionsList(++m_frame);
    }
    // Only delta changes are summed, so the sum tracks the total change pushed to the node for
    // that target.
    f32 SumOfChanges(u32 target) const {
        f32 sum = 0;
        for (const AuParamChange& change : node->changes)
            if (change.target == target && change.bDelta) sum += change.value;
        return sum;
    }
    CAuTransitionMgr m_transitions;
    u32 m_frame = 0;
    TestNode* node = nullptr;
    CAuModifiedValues* values = nullptr;
};

// The second set moves -6 to -4, so the node hears only the +2 difference, and the deltas sum to
// -4.
TEST_F(ModifiedValuesTest, AValueWithoutFadeIsSetAtOnceAndTheNodeHearsTheDifference) {
    EXPECT_EQ(values->GetValue(AuPropID_Level), 1.0f);
    EXPECT_EQ(values->SetValueWithFade(AuPropID_Volume, -6.0f, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    EXPECT_EQ(values->SetValueWithFade(AuPropID_Volume, -4.0f, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    ASSERT_EQ(node->changes.size(), 2u);
    EXPECT_EQ(node->changes[1].value, 2.0f);
    EXPECT_EQ(SumOfChanges(AuTarget_Volume), -4.0f);
    // Relative to the stored property: pitch 50 over a stored 20 is a run-time 30.
    EXPECT_EQ(values->SetValueWithFade(AuPropID_Pitch, 50.0f, 0, AuCurveInterpolation_Linear, 1),
              AuResultSuccess);
    EXPECT_EQ(values->GetValue(AuPropID_Pitch), 30.0f);
    // The level goes to slot 25 for all game objects.
    EXPECT_EQ(values->SetValueWithFade(AuPropID_Level, 0.0f, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    EXPECT_EQ(node->levels, std::vector<f32>{0.0f});
}

// A 100 ms fade is partway after two frames. Setting a new target during the fade reuses the
// running transition. Once it ends the value drops its pointer, holds 50, and the deltas it sent
// add up to exactly 50.
TEST_F(ModifiedValuesTest, AFadeRunsThroughATransitionThatARetargetKeeps) {
    ASSERT_EQ(values->SetValueWithFade(AuPropID_Pitch, 100.0f, 100, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    CAuTransition* transition = values->Transition(AuPropID_Pitch);
    ASSERT_NE(transition, nullptr);
    RunFrames(2);
    const f32 midway = values->GetValue(AuPropID_Pitch);
    EXPECT_GT(midway, 0.0f);
    EXPECT_LT(midway, 100.0f);
    ASSERT_EQ(values->SetValueWithFade(AuPropID_Pitch, 50.0f, 100, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    EXPECT_EQ(values->Transition(AuPropID_Pitch), transition) << "retargeted, not a second one";
    RunFrames(20);
    EXPECT_EQ(values->Transition(AuPropID_Pitch), nullptr) << "the value forgets its finished transition";
    EXPECT_EQ(values->GetValue(AuPropID_Pitch), 50.0f);
    EXPECT_FLOAT_EQ(SumOfChanges(2), 50.0f); // property 2 drives target 2
}

// Destroying the node detaches it from its transition, leaving zero users. The next frames then
// retire the transition from list 0.
TEST_F(ModifiedValuesTest, ANodeDestroyedMidFadeLeavesTheTransitionWithoutUsers) {
    ASSERT_EQ(values->SetValueWithFade(AuPropID_Pitch, 100.0f, 500, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    CAuTransition* transition = values->Transition(AuPropID_Pitch);
    ASSERT_NE(transition, nullptr);
    node->Release();
    node = nullptr;
    EXPECT_EQ(transition->UserCount(), 0u);
    RunFrames(2);
    EXPECT_EQ(m_transitions.Count(0), 0u);
}

// The state manager's side, recorded.
class Membership : public IAuStateMembership {
public:
    // When refuse is set the join fails and nothing is recorded, so a refused group can be told
    // apart from a removed one.
    AURESULT AddStateGroupMember(u32 groupID, CAuStateGroupRecord* member) override {
        if (refuse) return AuResultFail;
        added.push_back({groupID, member});
        return AuResultSuccess;
    }
    void RemoveStateGroupMember(u32 groupID, CAuStateGroupRecord* member) override {
        removed.push_back({groupID, member});
    }
    // Every group reads the same current state, which a test changes before calling
    // UpdateStateValues.
    u32 GetState(u32) override { return current; }
    void RemoveAllStateGroups(bool) override {}
    bool refuse = false;
    u32 current = 0;
    std::vector<std::pair<u32, CAuStateGroupRecord*>> added, removed;
};

// The membership is published before any node reads a state chunk and withdrawn before the base
// TearDown.
class StateLinkTest : public NodeBaseTest {
protected:
    void SetUp() override {
        NodeBaseTest::SetUp();
        AuSetStateMembership(&membership);
    }
    void TearDown() override {
        AuSetStateMembership(nullptr);
        NodeBaseTest::TearDown();
    }
    // A state object read from the bank writer's type-1 record.
    static CAuState* MakeState(u32 id, std::vector<bankgen::Prop> props) {
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload =
            bankgen::EncodePayload(bankgen::StateRecord{id, std::move(props)}, ctx);
        CAuState* state = CAuState::Create(id);
        AuRecordCursor cursor(payload.data() + 4, static_cast<u32>(payload.size() - 4));
        EXPECT_EQ(state->SetInitialValues(cursor), AuResultSuccess);
        EXPECT_EQ(cursor.Left(), 0u);
        return state;
    }
    // The record carries nothing but the given state groups, so only the state chunk changes the
    // node.
    static AURESULT Read(TestNode* node, const std::vector<bankgen::StateGroupLink>& groups) {
        bankgen::NodeCommon common;
        common.stateGroups = groups;
        const bankgen::Bytes payload = GroupingPayload(common);
        AuRecordCursor cursor(payload.data() + 4, static_cast<u32>(payload.size() - 4));
        return node->SetNodeBaseParams(cursor, false);
    }
    Membership membership;
};

// Group 0x10 with bank byte 5 maps state 1 to quiet and state 2 to loud. The current state at read
// time, 2, is kept as stateAtCreation. Each link takes a reference on the state object and makes
// the node its parent.
TEST_F(StateLinkTest, TheStateChunkLinksTheStateObjectsAndTheValuesFollowTheCurrentState) {
    CAuState* quiet = MakeState(0x200, {bankgen::PropF(0, -6.0f), bankgen::PropF(2, 100.0f)});
    CAuState* loud = MakeState(0x300, {bankgen::PropF(0, 3.0f)});
    TestNode* node = TestNode::Make(1);
    membership.current = 2;
    ASSERT_EQ(Read(node, {{0x10, 5, {{1, 0x200}, {2, 0x300}}}}), AuResultSuccess);

    CAuStateGroupRecord* record = node->FindStateGroup(0x10);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(membership.added.size(), 1u);
    EXPECT_EQ(record->stateAtCreation, 2u);
    EXPECT_EQ(record->bankByte, 5);
    EXPECT_EQ(record->FindState(1), quiet);
    EXPECT_EQ(record->FindState(2), loud);
    EXPECT_EQ(quiet->m_lRef, 2u);
    EXPECT_EQ(quiet->Parent(), node);

    // With state 2 current, loud supplies 3 for property 0, and property 2, which loud lacks,
    // reads 0.
    node->UpdateStateValues();
    EXPECT_EQ(record->Value(0), 3.0f);
    EXPECT_EQ(record->Value(2), 0.0f) << "what the state lacks reads 0";
    membership.current = 1;
    node->UpdateStateValues();
    AuAccumulatedValues values;
    values.mask = 0x1F;
    node->AddStateValues(values);
    EXPECT_EQ(values.values[0], -6.0f);
    EXPECT_EQ(values.values[2], 100.0f);

    // Read again (a sound read by a second bank): the same record, the same links.
    ASSERT_EQ(Read(node, {{0x10, 5, {{1, 0x200}}}}), AuResultSuccess);
    EXPECT_EQ(membership.added.size(), 1u);
    EXPECT_EQ(quiet->m_lRef, 2u);
    // A state linked anew to another object lets go of the old one.
    ASSERT_EQ(Read(node, {{0x10, 5, {{1, 0x300}}}}), AuResultSuccess);
    EXPECT_EQ(quiet->m_lRef, 1u);
    EXPECT_EQ(quiet->Parent(), nullptr);
    // loud now holds its own reference plus one for each of states 1 and 2, which makes 3.
    EXPECT_EQ(loud->m_lRef, 3u);

    // Releasing the node leaves the group once and drops both of loud's links, bringing it back to
    // 1.
    node->Release();
    EXPECT_EQ(membership.removed.size(), 1u);
    EXPECT_EQ(loud->m_lRef, 1u);
    quiet->Release();
    loud->Release();
    EXPECT_EQ(m_index.Table(AuIndexStates).Count(), 0u);
}

// The group joined before the unknown state object failed the read, so the release still removes
// it once. A refused join returns AuResultFail, leaves no group list, and has nothing to remove.
TEST_F(StateLinkTest, AnUnknownStateObjectGivesSixteenAndARefusedGroupTwo) {
    TestNode* node = TestNode::Make(1);
    EXPECT_EQ(Read(node, {{0x10, 0, {{1, 0x999}}}}), AuResultUnknownObject);
    node->Release();
    EXPECT_EQ(membership.removed.size(), 1u);

    membership.removed.clear();
    membership.refuse = true;
    node = TestNode::Make(1);
    EXPECT_EQ(Read(node, {{0x10, 0, {}}}), AuResultFail);
    EXPECT_EQ(node->StateGroups(), nullptr);
    node->Release();
    EXPECT_TRUE(membership.removed.empty()) << "never registered, never unregistered";
}

TEST_F(StateLinkTest, AGroupCountPastTheRecordIsRefusedBeforeAnythingIsMade) {
    // The first four bytes give a group count far larger than the three bytes that follow. The
    // read must fail before any group joins the membership.
    const u8 bytes[] = {0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3};
    TestNode* node = TestNode::Make(1);
    AuRecordCursor cursor(bytes, sizeof(bytes));
    EXPECT_EQ(node->ReadStateChunk(cursor), AuResultBadHeader);
    EXPECT_TRUE(membership.added.empty());
    node->Release();
}

TEST_F(StateLinkTest, LinkedIdsComeFromTheNodeItsParentsAndTheirBusses) {
    TestNode* bus = TestNode::Make(1, AuNodeCategory_Bus);
    TestNode* parent = TestNode::Make(2);
    TestNode* leaf = TestNode::Make(3, AuNodeCategory_Sound);
    bus->AddRef(), parent->AddRef();
    leaf->AddRef();
    parent->AddChild(leaf);
    parent->AddRef();
    bus->AddChild(parent);
    bus->Release(), parent->Release();
    // The three nodes follow group 0x10 with bytes 4, 6 and 0.
    ASSERT_EQ(Read(leaf, {{0x10, 4, {}}}), AuResultSuccess);
    ASSERT_EQ(Read(parent, {{0x10, 6, {}}}), AuResultSuccess);
    ASSERT_EQ(Read(bus, {{0x10, 0, {}}}), AuResultSuccess);

    AuArray<u32> out;
    // CollectLinkedIDs returns false for the node's own byte, and a second call does not add the
    // same value again.
    EXPECT_FALSE(leaf->CollectLinkedIDs(0x10, out));
    EXPECT_FALSE(leaf->CollectLinkedIDs(0x10, out));
    EXPECT_EQ(out.Count(), 1u) << "a value is listed once";
    EXPECT_FALSE(leaf->CollectLinkedIDs(0x11, out)) << "a group the node does not follow";
    // Walking up through the parent to the bus reaches byte 0, which returns true and leaves the
    // list as the single value 0.
    EXPECT_TRUE(leaf->CollectLinkedIDsFromParents(0x10, out));
    ASSERT_EQ(out.Count(), 1u);
    EXPECT_EQ(out[0], 0u) << "the bus's byte 0 stands for every value";
    leaf->Release();
    parent->Release();
    bus->Release();
}

} // namespace
