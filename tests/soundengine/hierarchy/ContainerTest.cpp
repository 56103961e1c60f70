// The grouping node and the random/sequence container over real sounds read from bankgen records:
// the parent node's children, checks, preparation, actions and notifications; the container's
// record, its picks (seeded generator) and the states it keeps per game object. Plays reach a
// recording instance manager.
#include "HierarchyFixture.h"
#include "TestNodes.h"

#include "core/AuAudioMgr.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuContainer.h"
#include "hierarchy/AuContinuation.h"
#include "hierarchy/AuGroupingNode.h"
#include "hierarchy/AuSound.h"
#include "memory/AuMemoryTesting.h"
#include "parameters/AuRTPCMgr.h"

#include <AuDefaultPoolTest.h>
#include <bankgen/Records.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <vector>

namespace {

using bankgen::Bytes;
using nodetest::TestNode;

constexpr u32 kSeed = 20261211;

// Records instead of playing: StartNode logs each started leaf's key and its play path at the same
// position, and StopInstancesOfNode logs stopped keys. Pause, resume and modulator release do
// nothing. Tests read the vectors directly and clear them themselves.
class RecordingStarts final : public IAuNodeInstances {
public:
    // Always succeeds, so any failed play in these tests comes from the node being played and not
    // from here. started[i] and paths[i] describe the same start.
    AURESULT StartNode(CAuLeafNode& node, const AuSourceInfo&, AuNodePlayParams& params) override {
        started.push_back(node.key);
        paths.push_back(params.path);
        return AuResultSuccess;
    }
    void StopInstancesOfNode(CAuLeafNode& node, CAuRegisteredObj*, i32, AuCurveInterpolation,
                             AuPlayingID) override {
        // Only stops are kept, which lets the playlist-setting test see which playing child a
        // settings change stopped.
        stopped.push_back(node.key);
    }
    void PauseInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                              AuPlayingID) override {}
    void ResumeInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation, AuPlayingID, bool,
                               const CAuNodeBase*) override {}
    void ReleaseModulatorsOfNode(CAuLeafNode&, CAuRegisteredObj*, AuPlayingID) override {}
    std::vector<u32> started;
    std::vector<AuPlayPath> paths;
    std::vector<u32> stopped;
};

// Routes every play of the hierarchy fixture's nodes into m_instances through the Instances
// override, and reseeds the C generator before each test.
class ContainerTest : public hierarchytest::HierarchyFixture {
protected:
    IAuNodeInstances& Instances() override { return m_instances; }
    void SetUp() override {
        HierarchyFixture::SetUp();
        // Reseeded after the base SetUp, so each test draws from the same sequence on every run
        // whatever the earlier tests consumed.
        srand(kSeed);
    }

    // Read as the loader reads them: a refused record leaves no object behind.
    CAuGroupingNode* Grouping(const bankgen::GroupingRecord& record, AURESULT* result = nullptr) {
        // Load gives nullptr when the record is refused and writes the refusing code to result
        // when one is passed.
        return Load<CAuGroupingNode>(record, AuGroupingLoaderEntry(), result);
    }
    CAuRandomSequenceContainer* Container(const bankgen::RandomSequenceRecord& record,
                                          AURESULT* result = nullptr) {
        return Load<CAuRandomSequenceContainer>(record, AuRandomSequenceLoaderEntry(), result);
    }
    // A random/sequence record over `children`, each in the playlist with its weight.
    static bankgen::RandomSequenceRecord Record(u32 id, u8 playlistMode, std::vector<u32> children,
                                                std::vector<u32> weights = {}) {
        // Playlist entries follow the children in the same order. A weights list shorter than
        // children leaves the rest AU_PLAYLIST_UNWEIGHTED. For example, children {0x10, 0x20} with
        // weights {1, 3} give (0x10, 1), (0x20, 3), and with no weights both entries are
        // unweighted.
        bankgen::RandomSequenceRecord record;
        record.id = id;
        record.playlistMode = playlistMode;
        record.children = children;
        for (size_t i = 0; i < children.size(); ++i)
            record.playlist.push_back(
                {children[i], i < weights.size() ? weights[i] : AU_PLAYLIST_UNWEIGHTED});
        return record;
    }
    // The sounds that `count` plays of the node start, in order.
    std::vector<u32> Plays(CAuParameterNode& node, u32 count, CAuRegisteredObj* gameObj = nullptr) {
        // Both logs are cleared first so the result holds only these plays' starts, and paths
        // stays index-aligned with it.
        m_instances.started.clear();
        m_instances.paths.clear();
        for (u32 n = 0; n < count; ++n) {
            // Fresh params on every play, so no path or continuation carries from one play into
            // the next. A null gameObj plays against the container's global position.
            AuNodePlayParams params;
            params.pGameObj = gameObj;
            EXPECT_EQ(node.ExecutePlay(params), AuResultSuccess);
        }
        return m_instances.started;
    }

    // Read by the tests after Plays and Walk return, and cleared only by those helpers or by a
    // test directly.
    RecordingStarts m_instances;
};

// ---- Parent and grouping node ----

TEST_F(ContainerTest, ChildrenKeepIdOrderAndTheChecksRefuseWithTheirCodesLeavingBothNodesAsTheyWere) {
    Sounds({0x30, 0x10, 0x20});
    // The bank lists 0x30, 0x10, 0x20. The loop below expects 0x10, 0x20, 0x30, that is 0x10 * (i
    // + 1) for i = 0..2, with each child linked back to the group.
    CAuGroupingNode* group = Grouping({0x900, {}, {0x30, 0x10, 0x20}});
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->GetChildCount(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(group->Child(i)->key, 0x10u * (i + 1)) << "children in ID order, not the bank's";
        EXPECT_EQ(group->Child(i)->Parent(), group);
    }
    CAuGroupingNode* other = Grouping({0x901, {}, {}});
    ASSERT_NE(other, nullptr);
    CAuNodeBase* child = group->Child(0);

    // An extra reference is taken before each attempt to add the child. The child already belongs
    // to group, so other refuses it and neither node's child list or parent link changes.
    child->AddRef();
    EXPECT_EQ(other->AddChild(child), AuResultChildHasParent);
    EXPECT_EQ(other->GetChildCount(), 0u);
    EXPECT_EQ(child->Parent(), group);

    // Listed although its parent link is gone: 5.
    child->SetParent(nullptr);
    // With the parent link cleared, the group still finds the child in its own list and refuses
    // it. The link is restored right after so child and group agree again.
    child->AddRef();
    EXPECT_EQ(group->AddChild(child), AuResultAlreadyAChild);
    child->SetParent(group);
    EXPECT_EQ(group->GetChildCount(), 3u);

    // A node offered to itself is refused, and its own parent stays null.
    group->AddRef();
    EXPECT_EQ(group->AddChild(group), AuResultCannotBeOwnChild);
    EXPECT_EQ(group->Parent(), nullptr);

    AuNodePlayParams params;
    // A grouping node has no play of its own: the call reports NotImplemented and reaches no
    // child.
    EXPECT_EQ(group->ExecutePlay(params), AuResultNotImplemented) << "nothing plays through the node itself";
    EXPECT_TRUE(m_instances.started.empty());
}

// Children that trace what reaches them, in the order it reaches them.
class TracingChild final : public TestNode {
public:
    using TestNode::TestNode;
    // Traces, then returns prepareResult, which a test sets to make one child's preparation fail.
    AURESULT PrepareData() override {
        nodetest::Trace("prepare " + std::to_string(key));
        return prepareResult;
    }
    void UnPrepareData() override { nodetest::Trace("unprepare " + std::to_string(key)); }
    // Traces, then lets TestNode handle the action, so the trace shows the order in which the
    // group reached its children.
    AURESULT ExecuteAction(const AuActionExec& exec) override {
        nodetest::Trace("execute " + std::to_string(key));
        return TestNode::ExecuteAction(exec);
    }
};

// Builds group 0x900 with TracingChild nodes 1, 2 and 3 added in that order, each also kept in the
// fixture's m_objects. The trace is cleared after setup so tests see only their own steps.
class GroupingChildrenTest : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        m_group = Grouping({0x900, {}, {}});
        ASSERT_NE(m_group, nullptr);
        for (u32 id : {1u, 2u, 3u}) {
            m_children.push_back(TestNode::Make<TracingChild>(id, AuNodeCategory_Sound));
            m_objects.push_back(m_children.back());
            m_children.back()->AddRef();
            ASSERT_EQ(m_group->AddChild(m_children.back()), AuResultSuccess);
        }
        nodetest::g_trace.clear();
    }
    // The child counts one playing instance and is listed among the group's active children.
    void Activate(TracingChild& child) {
        // Activity slot 0 must be counted, and playing = 1 gives it one playing instance. The
        // notification test shows that a child counted with playing 0 is skipped.
        ASSERT_TRUE(child.IncrementActivityCount(0));
        child.Activity()->playing = 1;
    }
    // Undoes Activate in order for each child: the playing count is zeroed first, activity is
    // decremented only if still counted, then the child leaves the group before the base teardown.
    void TearDown() override {
        for (TracingChild* child : m_children) {
            if (child->Activity()) child->Activity()->playing = 0;
            if (child->Activity() && child->Activity()->activity) child->DecrementActivityCount(0);
            m_group->RemoveChild(child);
        }
        ContainerTest::TearDown();
    }
    CAuGroupingNode* m_group = nullptr;
    std::vector<TracingChild*> m_children;
};

TEST_F(GroupingChildrenTest, AFailedThirdPrepareUnpreparesTheFirstTwoInOrder) {
    // Only the third child fails. The group returns that child's code and unprepares the two that
    // succeeded, in the order they were prepared, and never unprepares the one that failed.
    m_children[2]->prepareResult = AuResultNoMemory;
    EXPECT_EQ(m_group->PrepareData(), AuResultNoMemory);
    EXPECT_EQ(nodetest::g_trace, (std::vector<std::string>{"prepare 1", "prepare 2", "prepare 3",
                                                           "unprepare 1", "unprepare 2"}));
}

TEST_F(GroupingChildrenTest, ActionsReachChildrenOnlyWhileSomethingCountsBelowTheNodeLastChildFirst) {
    const AuActionExec stop = MakeActionExec(AuActionExec_Stop, nullptr, 0, 0, AuCurveInterpolation_Linear);
    // No child is active yet, so the stop reaches no child and still reports success.
    EXPECT_EQ(m_group->ExecuteAction(stop), AuResultSuccess);
    EXPECT_TRUE(nodetest::g_trace.empty()) << "no activity: nothing is done";

    // One active child is enough: the stop then reaches all three children, last added first (3,
    // 2, 1), not only the active one.
    Activate(*m_children[0]);
    EXPECT_EQ(m_group->ExecuteAction(stop), AuResultSuccess);
    EXPECT_EQ(nodetest::g_trace, (std::vector<std::string>{"execute 3", "execute 2", "execute 1"}));

    // Come down from a bus, the record skips a child that is reached through its own bus.
    TestNode* bus = TestNode::Make(0x800, AuNodeCategory_Bus);
    m_objects.push_back(bus);
    // Child 2 is given its own bus. With AU_EXEC_TRANSITIONS_HANDLED set, the group skips that
    // child and the trace shows 3, 1. The bus is removed afterwards so teardown sees the child as
    // it was set up.
    m_children[1]->SetBus(bus);
    nodetest::g_trace.clear();
    AuActionExec fromBus = stop;
    fromBus.flags |= AU_EXEC_TRANSITIONS_HANDLED;
    EXPECT_EQ(m_group->ExecuteAction(fromBus), AuResultSuccess);
    EXPECT_EQ(nodetest::g_trace, (std::vector<std::string>{"execute 3", "execute 1"}));
    m_children[1]->SetBus(nullptr);
}

TEST_F(GroupingChildrenTest, NotificationsReachOnlyPlayingActiveChildrenThroughTheirFilters) {
    Activate(*m_children[0]);
    Activate(*m_children[1]);
    // Active with no playing instance.
    ASSERT_TRUE(m_children[2]->IncrementActivityCount(0));

    // The value 7 is forwarded unchanged to children 1 and 2, the two with a playing count.
    m_group->RecalcProps(7);
    EXPECT_EQ(m_children[0]->recalcs, std::vector<u32>{7});
    EXPECT_EQ(m_children[1]->recalcs, std::vector<u32>{7});
    EXPECT_TRUE(m_children[2]->recalcs.empty()) << "a playing count of 0 is skipped";

    struct Case {
        const char* name;
        std::function<void(TracingChild&)> mark;
        std::function<void()> notify;
        std::function<size_t(TracingChild&)> reached;
    };
    TestNode* bus = TestNode::Make(0x800, AuNodeCategory_Bus);
    m_objects.push_back(bus);
    // Each case marks child 2 with one override, sends one notification through the group, and
    // counts what each child received in the vector that notification fills. The expected result
    // is that child 1 gets it once, child 2 is filtered out by its mark, and child 3 is skipped
    // for not playing.
    const Case cases[] = {
        {"own positioning skips positioning values",
         [](TracingChild& c) { c.SetFlagsB(AU_NODE_B_OWN_POSITIONING, true); },
         [&] { m_group->SetBusValue(1.0f, 20, nullptr, false); },
         [](TracingChild& c) { return c.forwarded.size(); }},
        {"own effects skip a bypass", [](TracingChild& c) { c.SetFlagsB(AU_NODE_B_OVERRIDE_EFFECTS, true); },
         [&] { m_group->BypassNotification(1, 1, nullptr, false); },
         [](TracingChild& c) { return c.bypasses.size(); }},
        {"own bus skips a parameter change that asks", [&](TracingChild& c) { c.SetBus(bus); },
         [&] {
             // The fourth field differs from the call at the end of the test, where a child with
             // its own bus does receive the change.
             m_group->ParamNotification(AuParamChange{0, 1.0f, AuRTPCKey{}, true, false});
         },
         [](TracingChild& c) { return c.changes.size(); }},
        {"own priority skips the group's priority curve",
         [](TracingChild& c) { c.SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY, true); },
         [&] {
             // The subscription names the group itself as subscriber for the priority target, as a
             // curve on the group would.
             AuRTPCSubscription subscription{};
             subscription.pSubscriber = m_group;
             subscription.propertyID = AuTarget_Priority;
             m_group->RecalcNotificationWithID(subscription, AuTarget_Priority, 0x99, 1.0f, AuRTPCKey{},
                                               false);
         },
         [](TracingChild& c) { return c.changes.size(); }},
    };
    // After each case every mark on child 2 is undone and every changes vector is cleared. Both
    // the bus case and the priority case count changes, so without the clear child 1 would show 2
    // in the last case. The forwarded and bypasses vectors are not cleared, because each is
    // checked by one case only.
    for (const Case& c : cases) {
        c.mark(*m_children[1]);
        c.notify();
        EXPECT_EQ(c.reached(*m_children[0]), 1u) << c.name;
        EXPECT_EQ(c.reached(*m_children[1]), 0u) << c.name;
        EXPECT_EQ(c.reached(*m_children[2]), 0u) << c.name;
        m_children[1]->SetFlagsB(AU_NODE_B_OWN_POSITIONING | AU_NODE_B_OVERRIDE_EFFECTS, false);
        m_children[1]->SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY, false);
        m_children[1]->SetBus(nullptr);
        for (TracingChild* child : m_children)
            child->changes.clear();
    }
    // Without the ask, a child with its own bus hears the change.
    m_children[1]->SetBus(bus);
    // Same change with the fourth field false: child 2, with its own bus, now receives it.
    m_group->ParamNotification(AuParamChange{0, 1.0f, AuRTPCKey{}, false, false});
    EXPECT_EQ(m_children[1]->changes.size(), 1u);
    m_children[1]->SetBus(nullptr);
}

// ---- The container's record ----

TEST_F(ContainerTest, TheRecordSetsEveryFieldAndAnInfiniteLoopStoresNoOffsets) {
    Sounds({0x10, 0x20});
    // Weights 1 and 3 give a playlist total weight of 4.
    bankgen::RandomSequenceRecord record = Record(0x900, 0, {0x10, 0x20}, {1, 3});
    record.loopCount = 3;
    record.loopMin = -2;
    record.loopMax = 4;
    record.avoidRepeat = 1;
    // The expected transition mode is 0x15 & 0xF = 5.
    record.transitionMode = 0x15; // only the low 4 bits count
    record.randomMode = 1;
    // The test expects this flags byte to come out as exactly the five packed bits compared below
    // under mask 0xF8. The low three bits of PackedB are not compared.
    record.flags = 0x1E;
    CAuRandomSequenceContainer* container = Container(record);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->Category(), AuNodeCategory_RandomSequence);
    EXPECT_EQ(container->PlaylistMode(), AuPlaylistMode_Random);
    EXPECT_EQ(container->RandomMode(), AuRandomMode_Shuffle);
    EXPECT_EQ(container->TransitionMode(), 5);
    EXPECT_EQ(container->AvoidRepeatCount(), 1);
    EXPECT_EQ(container->LoopCount(), 3);
    EXPECT_EQ(container->LoopMinOffset(), -2);
    EXPECT_EQ(container->LoopMaxOffset(), 4);
    EXPECT_EQ(container->PackedB() & 0xF8, AU_RANSEQ_WEIGHTED | AU_RANSEQ_PRIVATE_POSITION |
                                               AU_RANSEQ_REVERSE_AT_END | AU_RANSEQ_CONTINUOUS |
                                               AU_RANSEQ_GLOBAL_SCOPE);
    ASSERT_EQ(container->Playlist()->Count(), 2u);
    EXPECT_EQ(container->Playlist()->TotalWeight(), 4u);
    EXPECT_EQ(container->GetChildCount(), 2u);

    // The second container has an empty playlist and no children. With loopCount 0, the record's
    // offsets 5 and 9 are not stored and both read back as 0.
    record = Record(0x901, 1, {});
    record.loopCount = 0;
    record.loopMin = 5;
    record.loopMax = 9;
    record.flags = 0;
    CAuRandomSequenceContainer* infinite = Container(record);
    ASSERT_NE(infinite, nullptr);
    EXPECT_EQ(infinite->LoopCount(), 0);
    EXPECT_EQ(infinite->LoopMinOffset(), 0);
    EXPECT_EQ(infinite->LoopMaxOffset(), 0);
    EXPECT_EQ(infinite->PlaylistMode(), AuPlaylistMode_Sequence);
    EXPECT_EQ(infinite->PackedB() & 0xF8, 0) << "the flags byte clears the creation defaults";
}

TEST_F(ContainerTest, BadRecordsAreRefusedWithTheirCodesAndLeaveNoNodeBehind) {
    Sounds({0x10, 0x20});
    struct Case {
        const char* name;
        std::function<void(bankgen::RandomSequenceRecord&)> spoil;
        AURESULT expected;
    };
    // Each case starts from a valid random record over 0x10 and 0x20 and spoils one thing. The
    // grouping node 0x901 built below is the real target of the grouping-child case.
    const Case cases[] = {
        {"a repeated child in a random playlist",
         [](auto& r) {
             // Mode 0 is random, and 0x10 is already in the playlist from Record, so this entry
             // repeats it.
             r.playlist.push_back({0x10, AU_PLAYLIST_UNWEIGHTED});
         },
         AuResultRepeatedPlaylistChild},
        {"a grouping node as a child", [](auto& r) { r.children.push_back(0x901); },
         AuResultChildTypeRefused},
        {"an unknown child", [](auto& r) { r.children.push_back(0x777); }, AuResultIDNotFound},
        {"itself as a child", [](auto& r) { r.children.push_back(0x900); }, AuResultCannotBeOwnChild},
    };
    CAuGroupingNode* group = Grouping({0x901, {}, {}});
    ASSERT_NE(group, nullptr);
    for (const Case& c : cases) {
        bankgen::RandomSequenceRecord record = Record(0x900, 0, {0x10, 0x20});
        c.spoil(record);
        AURESULT result = AuResultSuccess;
        EXPECT_EQ(Container(record, &result), nullptr) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
        // After a refusal, 0x900 is absent from the index and no sound kept a parent link to the
        // refused node. The group is excluded from the check because it is not a sound.
        EXPECT_EQ(m_index.GetPtrAndAddRef(AuIndexNodes, 0x900), nullptr) << c.name;
        for (CAuIndexable* object : m_objects)
            if (object != group) {
                EXPECT_EQ(static_cast<CAuNodeBase*>(object)->Parent(), nullptr) << c.name;
            }
    }
    // A playlist or child count past the end of the record.
    const Bytes whole = Encode(Record(0x900, 0, {0x10, 0x20}));
    for (size_t cut : {size_t{1}, size_t{9}, size_t{17}, size_t{25}}) {
        const Bytes payload(whole.begin(), whole.end() - cut);
        const AuHierarchyLoaderEntry entry = AuRandomSequenceLoaderEntry();
        // Here create and read are called directly rather than through Load, so the test releases
        // the created object itself. 0x900 must still be absent from the index afterwards.
        CAuIndexable* object = entry.create(0x900, payload.data(), static_cast<u32>(payload.size()));
        EXPECT_EQ(entry.read(*object, payload.data(), static_cast<u32>(payload.size()), false),
                  AuResultBadHeader)
            << cut;
        object->Release();
        EXPECT_EQ(m_index.GetPtrAndAddRef(AuIndexNodes, 0x900), nullptr) << cut;
    }
}

TEST_F(ContainerTest, AContainerRefusesChildrenPastItsCapAndOfOtherCategories) {
    Sounds({0x10});
    CAuRandomSequenceContainer* container = Container(Record(0x900, 0, {}));
    ASSERT_NE(container, nullptr);
    struct Case {
        AuNodeCategory category;
        AURESULT expected;
    };
    const Case cases[] = {
        {AuNodeCategory_Sound, AuResultSuccess},
        {AuNodeCategory_LeafType17, AuResultSuccess},
        {AuNodeCategory_RandomSequence, AuResultSuccess},
        {AuNodeCategory_Switch, AuResultSuccess},
        {AuNodeCategory_LayerContainer, AuResultSuccess},
        {AuNodeCategory_Grouping, AuResultChildTypeRefused},
        {AuNodeCategory_MusicSegment, AuResultChildTypeRefused},
        {AuNodeCategory_Bus, AuResultChildTypeRefused},
    };
    // Each case node gets a fresh ID from 0x101 upward, so no ID is reused between cases.
    u32 id = 0x100;
    for (const Case& c : cases) {
        TestNode* node = TestNode::Make(++id, c.category);
        m_objects.push_back(node);
        // Sound, LeafType17, random/sequence, switch and layer containers are accepted. Grouping
        // nodes, music segments and buses are refused with AuResultChildTypeRefused.
        EXPECT_EQ(container->CanAddChild(node), c.expected) << c.category;
    }
}

// ---- Picks ----

TEST_F(ContainerTest, AvoidRepeatOneNeverRepeatsAndShuffleWithoutItPlaysEachChildOncePerCycle) {
    Sounds({0x10, 0x20, 0x30});
    bankgen::RandomSequenceRecord standard = Record(0x900, 0, {0x10, 0x20, 0x30});
    standard.avoidRepeat = 1;
    CAuRandomSequenceContainer* avoiding = Container(standard);
    ASSERT_NE(avoiding, nullptr);
    // Over 10,000 plays with avoidRepeat 1, no play may equal the one before it. Each of the three
    // children must appear more than 3,000 times, against an even share of about 3,333.
    const std::vector<u32> played = Plays(*avoiding, 10000);
    ASSERT_EQ(played.size(), 10000u);
    std::map<u32, u32> counts;
    for (size_t i = 0; i < played.size(); ++i) {
        ++counts[played[i]];
        if (i > 0) {
            ASSERT_NE(played[i], played[i - 1]) << "play " << i;
        }
    }
    EXPECT_EQ(counts.size(), 3u);
    for (const auto& [child, count] : counts)
        EXPECT_GT(count, 3000u) << child;

    // Frees the three sounds so the shuffle container can take them as its children.
    avoiding->RemoveAllChildren();
    bankgen::RandomSequenceRecord shuffle = Record(0x901, 0, {0x10, 0x20, 0x30});
    shuffle.randomMode = 1;
    CAuRandomSequenceContainer* shuffled = Container(shuffle);
    ASSERT_NE(shuffled, nullptr);
    // 9,999 plays are 3,333 whole cycles of three. Each block of three must be a permutation of
    // the children, and the first of a cycle must differ from the last of the previous cycle.
    const std::vector<u32> cycles = Plays(*shuffled, 9999);
    ASSERT_EQ(cycles.size(), 9999u);
    bool repeatedAcrossCycles = false;
    for (size_t cycle = 0; cycle < cycles.size(); cycle += 3) {
        std::vector<u32> one(cycles.begin() + cycle, cycles.begin() + cycle + 3);
        std::sort(one.begin(), one.end());
        ASSERT_EQ(one, (std::vector<u32>{0x10, 0x20, 0x30})) << "cycle " << cycle / 3;
        repeatedAcrossCycles |= cycle > 0 && cycles[cycle] == cycles[cycle - 1];
    }
    EXPECT_FALSE(repeatedAcrossCycles) << "the last of a cycle is held back from the next one's start";
}

TEST_F(ContainerTest, WeightsSetTheOddsAndWeightsThatAddUpToNothingPickUniformly) {
    Sounds({0x10, 0x20, 0x30});
    struct Case {
        const char* name;
        std::vector<u32> weights;
        std::vector<double> shares;
    };
    const Case cases[] = {
        {"one to three", {1, 3, 0}, {0.25, 0.75, 0.0}},
        {"all zero", {0, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {"unweighted",
         {AU_PLAYLIST_UNWEIGHTED, AU_PLAYLIST_UNWEIGHTED, AU_PLAYLIST_UNWEIGHTED},
         {1.0 / 3, 1.0 / 3, 1.0 / 3}},
    };
    u32 id = 0x900;
    for (const Case& c : cases) {
        // Each case gets a new ID (0x901, 0x902, 0x903) and an empty record, and its weights are
        // set through AddPlaylistItem instead.
        CAuRandomSequenceContainer* container = Container(Record(++id, 0, {}, {}));
        ASSERT_NE(container, nullptr);
        for (u32 i = 0; i < 3; ++i)
            ASSERT_EQ(container->AddPlaylistItem(0x10 * (i + 1), c.weights[i]), AuResultSuccess);
        AURESULT result = AuResultSuccess;
        // Mode 0 makes this the random playlist state. A null object asks for the state kept
        // without a game object.
        auto* state = static_cast<CAuRandomPlaylistState*>(container->GetState(nullptr, result));
        ASSERT_NE(state, nullptr);
        constexpr u32 kPicks = 100000;
        u32 counts[3] = {};
        for (u32 n = 0; n < kPicks; ++n) {
            u16 index = 0;
            // PickRandom writes a playlist index in 0..2, which is used directly as the counts
            // slot.
            ASSERT_TRUE(container->PickRandom(*state, index)) << c.name;
            ++counts[index];
        }
        for (u32 i = 0; i < 3; ++i)
            EXPECT_NEAR(counts[i] / double(kPicks), c.shares[i], 0.01) << c.name << " item " << i;
        // Only the first case has weight 1 first. Its counts must keep the 1:3 odds, 3.0 within
        // 0.09, and the zero-weight third item must get about none of the 100,000 picks.
        if (c.weights[0] == 1) {
            EXPECT_NEAR(double(counts[1]) / counts[0], 3.0, 0.09) << c.name;
        }
    }
}

TEST_F(ContainerTest, SequencesStepForwardAndTurnBackWhenAsked) {
    Sounds({0x10, 0x20, 0x30, 0x40});
    struct Case {
        u8 flags;
        std::vector<u32> expected;
    };
    // With flags 0x04 the expected list turns back at 0x40 without playing it twice, then turns
    // again at 0x10. With 0x00 it wraps to the start after 0x40.
    const Case cases[] = {
        {0x04, {0x10, 0x20, 0x30, 0x40, 0x30, 0x20, 0x10, 0x20}},
        {0x00, {0x10, 0x20, 0x30, 0x40, 0x10, 0x20}},
    };
    u32 id = 0x900;
    for (const Case& c : cases) {
        bankgen::RandomSequenceRecord record = Record(++id, 1, {});
        record.playlist = {{0x10, AU_PLAYLIST_UNWEIGHTED},
                           {0x20, AU_PLAYLIST_UNWEIGHTED},
                           {0x30, AU_PLAYLIST_UNWEIGHTED},
                           {0x40, AU_PLAYLIST_UNWEIGHTED}};
        record.flags = c.flags;
        CAuRandomSequenceContainer* container = Container(record);
        ASSERT_NE(container, nullptr);
        // One play per expected entry: 8 plays in the first case, 6 in the second.
        EXPECT_EQ(Plays(*container, static_cast<u32>(c.expected.size())), c.expected) << int(c.flags);
    }
}

TEST_F(ContainerTest, APickIsRecordedInThePathAndAMissingChildGivesWayToTheNextOne) {
    Sounds({0x10, 0x30});
    CAuRandomSequenceContainer* container = Container(Record(0x900, 1, {}));
    ASSERT_NE(container, nullptr);
    for (u32 child : {0x10u, 0x20u, 0x30u})
        ASSERT_EQ(container->AddPlaylistItem(child, AU_PLAYLIST_UNWEIGHTED), AuResultSuccess);
    // 0x20 is in no table: the sequence moves on to 0x30 within the same play.
    EXPECT_EQ(Plays(*container, 3), (std::vector<u32>{0x10, 0x30, 0x10}));
    ASSERT_EQ(m_instances.paths.size(), 3u);
    // The path records one level holding playlist index 2, the item that actually started, and no
    // continuous bit for this non-walking container.
    EXPECT_EQ(m_instances.paths[1].depth, 1u);
    EXPECT_EQ(m_instances.paths[1].index[0], 2u);
    EXPECT_EQ(m_instances.paths[1].continuousMask, 0u);

    // A standard random container takes the next item along: 0x20 is drawn, 0x30 plays.
    CAuRandomSequenceContainer* random = Container(Record(0x901, 0, {}));
    ASSERT_NE(random, nullptr);
    for (u32 child : {0x10u, 0x20u, 0x30u})
        ASSERT_EQ(random->AddPlaylistItem(child, AU_PLAYLIST_UNWEIGHTED), AuResultSuccess);
    // Fixes the single draw of this play, in place of the seeded generator, so the drawn item is
    // known.
    const int script[] = {1};
    win32test::ScriptRand(script, 1);
    EXPECT_EQ(Plays(*random, 1), std::vector<u32>{0x30});

    // Nothing playable at all: the play fails.
    CAuRandomSequenceContainer* empty = Container(Record(0x902, 0, {}));
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->AddPlaylistItem(0x77, AU_PLAYLIST_UNWEIGHTED), AuResultSuccess);
    ASSERT_EQ(empty->AddPlaylistItem(0x78, AU_PLAYLIST_UNWEIGHTED), AuResultSuccess);
    AuNodePlayParams params;
    // Both items name IDs with no node, so no item can replace the other and the play returns
    // Fail.
    EXPECT_EQ(empty->ExecutePlay(params), AuResultFail);
}

// ---- States ----

TEST_F(ContainerTest, EachGameObjectHasItsOwnPositionWhichGoesWithTheObject) {
    Sounds({0x10, 0x20, 0x30});
    CAuRandomSequenceContainer* container = Container(Record(0x900, 1, {0x10, 0x20, 0x30}));
    ASSERT_NE(container, nullptr);
    CAuRegisteredObj* a = GameObject(7);
    CAuRegisteredObj* b = GameObject(3);

    // Global scope: one position for every object.
    container->SetPackedFlag(AU_RANSEQ_GLOBAL_SCOPE, true);
    EXPECT_EQ(Plays(*container, 1, a), std::vector<u32>{0x10});
    EXPECT_EQ(Plays(*container, 1, b), std::vector<u32>{0x20});
    EXPECT_EQ(container->NumObjectStates(), 0u);

    container->SetPackedFlag(AU_RANSEQ_GLOBAL_SCOPE, false);
    EXPECT_EQ(container->GlobalState(), nullptr) << "a scope change forgets every position";
    // a starts its own position at 0x10, 0x20, and b starts separately at 0x10. A null object uses
    // a fresh global position (0x10). a then continues at 0x30. Only a and b count as object
    // states.
    EXPECT_EQ(Plays(*container, 2, a), (std::vector<u32>{0x10, 0x20}));
    EXPECT_EQ(Plays(*container, 1, b), std::vector<u32>{0x10});
    EXPECT_EQ(Plays(*container, 1, nullptr), std::vector<u32>{0x10}) << "no object: the global position";
    EXPECT_EQ(Plays(*container, 1, a), std::vector<u32>{0x30});
    EXPECT_EQ(container->NumObjectStates(), 2u);

    // The object names the container among the nodes that keep values for it; its end reaches
    // the container as the registry's links do.
    std::vector<u32> modified;
    a->ForEachModifiedNode([&](const AuModifiedNode& node) { modified.push_back(node.nodeID); });
    EXPECT_EQ(modified, std::vector<u32>{0x900});
    // Forgetting object 7 drops only its state. a then starts again at 0x10, while b keeps its
    // place and goes on to 0x20.
    container->ForgetObject(a);
    EXPECT_EQ(container->FindObjectState(7), nullptr);
    EXPECT_NE(container->FindObjectState(3), nullptr);
    EXPECT_EQ(Plays(*container, 1, a), std::vector<u32>{0x10}) << "a new position from the start";
    EXPECT_EQ(Plays(*container, 1, b), std::vector<u32>{0x20});
}

TEST_F(ContainerTest, ChangingAPlaylistSettingAfterAPlayStopsTheContainerAndForgetsPositions) {
    Sounds({0x10, 0x20, 0x30});
    bankgen::RandomSequenceRecord record = Record(0x900, 1, {0x10, 0x20, 0x30});
    CAuRandomSequenceContainer* container = Container(record);
    ASSERT_NE(container, nullptr);
    // No play has happened yet, so a changed value stops nothing.
    container->SetAvoidRepeatCount(2);
    EXPECT_TRUE(m_instances.stopped.empty()) << "never played: nothing to stop";

    // Something plays below the container, as the instance manager would count it.
    EXPECT_EQ(Plays(*container, 2), (std::vector<u32>{0x10, 0x20}));
    CAuNodeBase* child = container->Child(1);
    // Child 1, sound 0x20, is marked as playing one instance. It is the only child a stop can
    // reach.
    ASSERT_TRUE(child->IncrementActivityCount(0));
    child->Activity()->playing = 1;

    container->SetAvoidRepeatCount(2);
    EXPECT_TRUE(m_instances.stopped.empty()) << "an unchanged value changes nothing";
    EXPECT_NE(container->GlobalState(), nullptr);

    // A real change stops the playing child 0x20 and drops the global position, so the next play
    // is 0x10 again.
    container->SetAvoidRepeatCount(1);
    EXPECT_EQ(m_instances.stopped, std::vector<u32>{0x20});
    EXPECT_EQ(container->GlobalState(), nullptr);
    EXPECT_EQ(Plays(*container, 1), std::vector<u32>{0x10}) << "the sequence starts again";

    // Undoes the activity taken above, playing count first.
    child->Activity()->playing = 0;
    child->DecrementActivityCount(0);
}

// ---- Continuous walk ----

// A walk driven as the walk's instances and play-and-continue actions drive it: each next child
// is picked from the list along the path of the last start and played with the walk.
class ContinuousWalkTest : public ContainerTest {
protected:
    // The record's flags byte is replaced with 0x08, so cases add their own bits with |= after
    // this call.
    bankgen::RandomSequenceRecord Continuous(u32 id, u8 playlistMode, std::vector<u32> children, u16 loops) {
        // Only the playlist: a sound can be the child of one container, and a walk plays by ID.
        bankgen::RandomSequenceRecord record = Record(id, playlistMode, {});
        for (u32 child : children)
            record.playlist.push_back({child, AU_PLAYLIST_UNWEIGHTED});
        record.flags = 0x08;
        record.loopCount = loops;
        return record;
    }
    // The sounds of one walk of `node`, up to `limit` starts; `over` tells whether it ended.
    std::vector<u32> Walk(CAuParameterNode& node, u32 limit, bool* over = nullptr,
                          CAuRegisteredObj* gameObj = nullptr) {
        m_instances.started.clear();
        m_instances.paths.clear();
        // The live count is taken before the list is made, so the final check proves the walk
        // released every list it created.
        const u32 live = CAuContinuationList::LiveCount();
        CAuContinuationList* list = CAuContinuationList::Create();
        EXPECT_NE(list, nullptr);
        AuNodePlayParams params;
        params.pGameObj = gameObj;
        // Context 1 goes with the list on the first play and on every later one.
        params.pContinuation = list;
        params.uContinuationContext = 1;
        EXPECT_EQ(node.ExecutePlay(params), AuResultSuccess);
        bool ended = false;
        while (m_instances.started.size() < limit && !ended) {
            // The next child is chosen along the path of the most recent start, just as the next
            // item's play would see it.
            AuPlayPath path = m_instances.paths.back();
            u32 childID = 0;
            CAuRandomSequenceContainer* container = nullptr;
            // A false return means the walk has no item left. It is the only way ended becomes
            // true, and limit stops walks that never end.
            if (!AuPickNextContinuationChild(list, path, gameObj, childID, container)) {
                ended = true;
                break;
            }
            // The walk hands back an ID, so the node is looked up in the index and its reference
            // is released after the play.
            CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, childID);
            EXPECT_NE(found, nullptr);
            if (!found) break;
            AuNodePlayParams next;
            next.pGameObj = gameObj;
            next.path = path;
            next.pContinuation = list;
            next.uContinuationContext = 1;
            EXPECT_EQ(static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found))->ExecutePlay(next),
                      AuResultSuccess);
            found->Release();
        }
        if (ended) {
            EXPECT_EQ(list->Count(), 0u) << "a walk that is over has no item left";
        }
        list->Release();
        EXPECT_EQ(CAuContinuationList::LiveCount(), live);
        if (over) *over = ended;
        return m_instances.started;
    }
};

TEST_F(ContinuousWalkTest, AWalkPlaysWhatItsPlaylistAndLoopsAllowThenEnds) {
    Sounds({0x10, 0x20, 0x30});
    struct Case {
        const char* what;
        u8 playlistMode;
        std::vector<u32> children;
        u16 loops;
        i16 loopMin;
        u8 flags;
        std::vector<u32> expected;
    };
    // For "reverse at the end, loop 2", the pass 0x10, 0x20, 0x30, 0x20, 0x10 counts once and the
    // second pass plays 0x20, 0x30, 0x20, 0x10, giving nine starts. For the last case, a loop
    // count of 2 with both offsets at -3 yields a single pass.
    const Case cases[] = {
        {"sequence of three, loop 2", 1, {0x10, 0x20, 0x30}, 2, 0, 0, {0x10, 0x20, 0x30, 0x10, 0x20, 0x30}},
        {"random of one, loop 3", 0, {0x20}, 3, 0, 0, {0x20, 0x20, 0x20}},
        {"sequence of one, loop 3", 1, {0x30}, 3, 0, 0, {0x30, 0x30, 0x30}},
        {"sequence of one, no loop", 1, {0x30}, 1, 0, 0, {0x30}},
        // Turning back costs no loop; coming back to the start does.
        {"reverse at the end, loop 2",
         1,
         {0x10, 0x20, 0x30},
         2,
         0,
         0x04,
         {0x10, 0x20, 0x30, 0x20, 0x10, 0x20, 0x30, 0x20, 0x10}},
        {"loop 2 less 3 counts as one pass", 1, {0x10, 0x20}, 2, -3, 0, {0x10, 0x20}},
    };
    u32 id = 0x900;
    for (const Case& c : cases) {
        bankgen::RandomSequenceRecord record = Continuous(++id, c.playlistMode, c.children, c.loops);
        record.flags |= c.flags;
        // Equal offsets leave no range between them, so each case's loop count is fixed.
        record.loopMin = record.loopMax = c.loopMin;
        CAuRandomSequenceContainer* container = Container(record);
        ASSERT_NE(container, nullptr) << c.what;
        bool over = false;
        EXPECT_EQ(Walk(*container, 20, &over), c.expected) << c.what;
        EXPECT_TRUE(over) << c.what;
    }

    // Loop 0 walks until stopped; a random pass of three plays each child once.
    CAuRandomSequenceContainer* endless = Container(Continuous(0x990, 0, {0x10, 0x20, 0x30}, 0));
    ASSERT_NE(endless, nullptr);
    endless->SetRandomMode(AuRandomMode_Shuffle);
    bool over = true;
    const std::vector<u32> walked = Walk(*endless, 30, &over);
    EXPECT_FALSE(over);
    ASSERT_EQ(walked.size(), 30u);
    for (size_t pass = 0; pass < 30; pass += 3) {
        std::vector<u32> one(walked.begin() + pass, walked.begin() + pass + 3);
        std::sort(one.begin(), one.end());
        EXPECT_EQ(one, (std::vector<u32>{0x10, 0x20, 0x30})) << pass;
    }
}

TEST_F(ContinuousWalkTest, ANestedWalkFinishesItsInnerPlaylistBeforeTheOuterMovesOn) {
    Sounds({0x10, 0x20, 0x30});
    // The outer playlist holds the inner container and 0x30, each walked twice.
    CAuRandomSequenceContainer* inner = Container(Continuous(0x900, 1, {0x10, 0x20}, 2));
    ASSERT_NE(inner, nullptr);
    CAuRandomSequenceContainer* outer = Container(Continuous(0x901, 1, {0x900, 0x30}, 2));
    ASSERT_NE(outer, nullptr);
    bool over = false;
    // Two inner passes (0x10, 0x20, 0x10, 0x20) finish before the outer moves to 0x30, and the
    // whole outer pass repeats once.
    EXPECT_EQ(Walk(*outer, 20, &over),
              (std::vector<u32>{0x10, 0x20, 0x10, 0x20, 0x30, 0x10, 0x20, 0x10, 0x20, 0x30}));
    EXPECT_TRUE(over);
    // Every start of the inner walk stands two levels down, both walking.
    for (const AuPlayPath& path : m_instances.paths) {
        // Inner starts have depth 2 with both levels' bits set (mask 3). Starts of 0x30 have depth
        // 1 and only bit 1.
        EXPECT_EQ(path.continuousMask, path.depth == 2 ? 3u : 1u);
    }
    // The second start, 0x20, was reached as outer item 0 and inner item 1. The fifth start, 0x30,
    // is outer item 1.
    EXPECT_EQ(m_instances.paths[1].depth, 2u);
    EXPECT_EQ(m_instances.paths[1].index[0], 0u);
    EXPECT_EQ(m_instances.paths[1].index[1], 1u);
    EXPECT_EQ(m_instances.paths[4].depth, 1u);
    EXPECT_EQ(m_instances.paths[4].index[0], 1u);
}

TEST_F(ContinuousWalkTest, AWalkDeeperThanThePathStoresKeepsCountingItsLevels) {
    Sounds({0x10, 0x20});
    // 34 containers of one child each over one of two sounds: 35 levels.
    constexpr u32 kLevels = 35;
    u32 below = 0x800;
    // The bottom container walks 0x10 and 0x20 once. Each container added above gets the next ID
    // and lists the one below as its only item.
    CAuRandomSequenceContainer* container = Container(Continuous(below, 1, {0x10, 0x20}, 1));
    ASSERT_NE(container, nullptr);
    for (u32 level = 1; level < kLevels; ++level) {
        container = Container(Continuous(below + 1, 1, {below}, 1));
        ASSERT_NE(container, nullptr);
        ++below;
    }
    bool over = false;
    EXPECT_EQ(Walk(*container, 10, &over), (std::vector<u32>{0x10, 0x20}));
    EXPECT_TRUE(over);
    ASSERT_EQ(m_instances.paths.size(), 2u);
    // Both starts report all 35 levels, and every walking bit of the mask is set. Every level
    // above the bottom has one item, so each stored index is 0.
    for (const AuPlayPath& path : m_instances.paths) {
        EXPECT_EQ(path.depth, kLevels);
        EXPECT_EQ(path.continuousMask, ~0u);
        for (u32 level = 0; level < AuPlayPath::kMaxLevels; ++level)
            EXPECT_EQ(path.index[level], 0u) << level;
    }
}

TEST_F(ContinuousWalkTest, AWalkThatCannotGrowFailsCleanly) {
    Sounds({0x10, 0x20});
    CAuRandomSequenceContainer* inner = Container(Continuous(0x900, 1, {0x10}, 1));
    ASSERT_NE(inner, nullptr);
    CAuRandomSequenceContainer* middle = Container(Continuous(0x901, 1, {0x900, 0x20}, 1));
    ASSERT_NE(middle, nullptr);
    CAuRandomSequenceContainer* outer = Container(Continuous(0x902, 1, {0x901}, 1));
    ASSERT_NE(outer, nullptr);
    // Everything the pool has left goes to fillers.
    std::vector<void*> fillers;
    // Allocates blocks from 1 MiB down to 8 bytes, halving each time, until each size fails, so
    // the pool has no room left for anything of 8 bytes or more. drain returns every block.
    auto fill = [&] {
        for (u32 size = 1u << 20; size >= 8; size /= 2)
            while (void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, size))
                fillers.push_back(block);
    };
    auto drain = [&] {
        for (void* block : fillers)
            AU::MemoryMgr::Free(g_DefaultPoolId, block);
        fillers.clear();
    };

    // No room for the list: the play of the first continuous level fails.
    fill();
    AuNodePlayParams params;
    // With no list handed in, the outer walk must create one. That fails with NoMemory, nothing
    // starts, and no list is left alive.
    EXPECT_EQ(outer->ExecutePlay(params), AuResultNoMemory);
    drain();
    EXPECT_TRUE(m_instances.started.empty());
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u);

    // A walk handed in with no level above (a dynamic sequence's item) that cannot take the
    // container's: the play fails too, and the list stays empty.
    CAuContinuationList* list = CAuContinuationList::Create();
    ASSERT_NE(list, nullptr);
    AuNodePlayParams walk;
    walk.pContinuation = list;
    walk.uContinuationContext = 1;
    // Fails the next allocation from the default pool. AuPoolAllocationFailed confirms the failure
    // was actually reached during the play.
    AuFailPoolAllocation(1, g_DefaultPoolId);
    EXPECT_EQ(inner->ExecutePlay(walk), AuResultNoMemory);
    EXPECT_TRUE(AuPoolAllocationFailed());
    AuFailPoolAllocation(0);
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_TRUE(m_instances.started.empty());

    // Two levels walking, the middle one having picked the inner container, and no room for a
    // third: the inner container plays nothing and the middle level goes on with its next child.
    ASSERT_TRUE(list->Append(*outer, AuLoopRecord{}, 0));
    ASSERT_TRUE(list->Append(*middle, AuLoopRecord{}, 1));
    list->At(0).bPicked = true;
    auto* position = CAuSequencePlaylistState::Create();
    ASSERT_NE(position, nullptr);
    position->current = 0;
    list->At(1).pState = position;
    list->At(1).bPicked = true;
    walk.path.Push(0, true);
    walk.path.Push(0, true);
    // The inner container cannot join as a third level, so the middle level goes on to its item 1,
    // 0x20. That start has depth 2 with index 1, and the list keeps exactly two levels.
    AuFailPoolAllocation(1, g_DefaultPoolId);
    EXPECT_EQ(inner->ExecutePlay(walk), AuResultSuccess);
    EXPECT_TRUE(AuPoolAllocationFailed());
    AuFailPoolAllocation(0);
    EXPECT_EQ(m_instances.started, std::vector<u32>{0x20});
    ASSERT_EQ(m_instances.paths.size(), 1u);
    EXPECT_EQ(m_instances.paths[0].depth, 2u);
    EXPECT_EQ(m_instances.paths[0].index[1], 1u);
    EXPECT_EQ(list->Count(), 2u);
    // Releasing the test's reference frees the list together with the state placed in it above,
    // leaving no live list.
    list->Release();
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u);
}

// A random or sequence container playing step by step keeps its place per game object. When that
// place cannot be made, the container plays nothing, as an empty one does: nested in a walk, the
// level above goes on at once with its next item; with no level above (played directly, a dynamic
// sequence's item) the play fails. Each allocation of the container's play fails in turn, on an
// object the container has no place for yet.
TEST_F(ContinuousWalkTest, AStepContainerWithoutRoomForItsPlaceGivesWayInTheWalk) {
    struct Case {
        const char* what;
        u8 playlistMode;
        std::vector<u32> children;
    };
    const Case cases[] = {{"random", 0, {0x10, 0x20}}, {"sequence", 1, {0x40, 0x50}}};
    enum Road { kInTheWalk, kDirectly, kAsAnItem };
    const char* const roads[] = {"in the walk", "directly", "as a dynamic sequence's item"};
    Sounds({0x10, 0x20, 0x40, 0x50, 0x30});
    u32 gameObjID = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The step container's ID is 0x900 for random and 0x901 for sequence, and the walking one
        // is 0x910 or 0x911, so the two cases never share IDs.
        const u32 stepID = 0x900 + c.playlistMode;
        CAuRandomSequenceContainer* step = Container(Record(stepID, c.playlistMode, c.children));
        ASSERT_NE(step, nullptr);
        CAuRandomSequenceContainer* walking =
            Container(Continuous(0x910 + c.playlistMode, 1, {stepID, 0x30}, 1));
        ASSERT_NE(walking, nullptr);
        for (const Road road : {kInTheWalk, kDirectly, kAsAnItem}) {
            SCOPED_TRACE(roads[road]);
            u32 placeless = 0;
            // k picks which allocation fails, counting from 1. The loop ends once a play runs with
            // no failed allocation, and the bound of 64 keeps a play that never gets there from
            // looping forever.
            for (u32 k = 1;; ++k) {
                SCOPED_TRACE(k);
                ASSERT_LT(k, 64u) << "the play did not end within 63 allocations";
                // A dynamic sequence's item plays with a walk of no level yet; in the walk, the
                // walk stands as once it picked the step container, its first item.
                AuNodePlayParams params;
                CAuContinuationList* list = road == kInTheWalk  ? WalkAtItsFirstItem(*walking, params)
                                            : road == kAsAnItem ? CAuContinuationList::Create()
                                                                : nullptr;
                ASSERT_EQ(list != nullptr, road != kDirectly);
                // A fresh object for every attempt, so the container never has a place for it yet.
                CAuRegisteredObj* gameObj = GameObject(++gameObjID);
                params.pGameObj = gameObj;
                params.pContinuation = list;
                // Context 1 is set only when a list is passed.
                params.uContinuationContext = list ? 1 : 0;
                m_instances.started.clear();
                m_instances.paths.clear();
                AuFailPoolAllocation(k, g_DefaultPoolId);
                const AURESULT result = step->ExecutePlay(params);
                const bool failed = AuPoolAllocationFailed();
                AuFailPoolAllocation(0);
                // The level count is read before the test drops its reference to the list.
                const u32 levels = list ? list->Count() : 0;
                if (list) list->Release();
                if (!failed) {
                    // Every allocation passed: one of the container's own children plays.
                    EXPECT_EQ(result, AuResultSuccess);
                    ASSERT_EQ(m_instances.started.size(), 1u);
                    EXPECT_NE(std::find(c.children.begin(), c.children.end(), m_instances.started[0]),
                              c.children.end());
                    break;
                }
                // The failed allocation was not the one for the object's place, so this attempt
                // says nothing about a missing place.
                if (step->FindObjectState(gameObj->ID())) continue;
                ++placeless;
                if (road == kInTheWalk) {
                    // In the walk, the container gives way: the play succeeds and the walk's own
                    // level starts its next item, 0x30, at depth 1 and index 1, with a single
                    // level in the list.
                    EXPECT_EQ(result, AuResultSuccess) << "the container plays nothing and the walk goes on";
                    EXPECT_EQ(m_instances.started, std::vector<u32>{0x30}) << "with the walk's next item";
                    for (const AuPlayPath& path : m_instances.paths) {
                        EXPECT_EQ(path.depth, 1u);
                        EXPECT_EQ(path.index[0], 1u) << "picked by the walk's level";
                    }
                    EXPECT_EQ(levels, 1u);
                } else {
                    EXPECT_NE(result, AuResultSuccess) << "nothing above takes the play on";
                    EXPECT_TRUE(m_instances.started.empty());
                    EXPECT_EQ(levels, 0u);
                }
            }
            // At least one k must have hit the allocation of the object's place, or the checks
            // above never ran.
            EXPECT_GT(placeless, 0u) << "no allocation left the container without a place";
        }
    }
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u);
}

TEST_F(ContinuousWalkTest, AnItemsActionTakesTheWalksNextChildUntilTheWalkIsOver) {
    Sounds({0x10, 0x20, 0x30});
    CAuRandomSequenceContainer* container = Container(Continuous(0x900, 1, {0x10, 0x20, 0x30}, 1));
    ASSERT_NE(container, nullptr);
    CAuContinuationList* list = CAuContinuationList::Create();
    ASSERT_NE(list, nullptr);
    AuNodePlayParams params;
    params.pContinuation = list;
    params.uContinuationContext = 1;
    // A walk over 0x10, 0x20, 0x30 played once through the container starts only the first item.
    ASSERT_EQ(container->ExecutePlay(params), AuResultSuccess);
    ASSERT_EQ(m_instances.started, std::vector<u32>{0x10});
    // The first item's instance prepared the second and made its action.
    AuPlayPath path = m_instances.paths.back();
    u32 next = 0;
    CAuRandomSequenceContainer* from = nullptr;
    // The next child is taken from the container walking this list, and it is 0x20.
    ASSERT_TRUE(AuPickNextContinuationChild(list, path, nullptr, next, from));
    ASSERT_EQ(next, 0x20u);
    EXPECT_EQ(from, container);
    // The action is built with the test's list. Once the test releases its own reference, a count
    // of 1 means the action holds the list.
    CAuActionPlayAndContinue* action = CAuActionPlayAndContinue::CreateContinuation(next, list, path, 0);
    ASSERT_NE(action, nullptr);
    list->Release();
    EXPECT_EQ(list->RefCount(), 1) << "the action holds the walk";
    CAuPendingAction* record = CAuPendingAction::Create(action, nullptr, AuCustomPlayParams{}, 0);
    ASSERT_NE(record, nullptr);
    // A break on the item before it played: the action takes the one after it.
    EXPECT_FALSE(action->ContinueToNextItem(container, nullptr, *record));
    EXPECT_EQ(action->TargetID(), 0x30u);
    EXPECT_EQ(action->History().depth, 1u);
    EXPECT_EQ(action->History().index[0], 2u);
    EXPECT_EQ(action->Continuation(), list);
    // Past the last: the action is done and the walk's list goes.
    EXPECT_TRUE(action->ContinueToNextItem(container, nullptr, *record));
    EXPECT_EQ(action->Continuation(), nullptr);
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u);
    EXPECT_TRUE(action->ContinueToNextItem(container, nullptr, *record)) << "and stays done";
    CAuPendingAction::Destroy(record);
    action->Release();
}

TEST_F(ContinuousWalkTest, AContainerRegistersAWalkOnceAndCountsItsRegistrations) {
    Sounds({0x10});
    CAuRandomSequenceContainer* container = Container(Continuous(0x900, 1, {0x10}, 1));
    ASSERT_NE(container, nullptr);
    CAuContinuationList* a = CAuContinuationList::Create();
    CAuContinuationList* b = CAuContinuationList::Create();
    ASSERT_TRUE(a && b);
    // A null list is refused. a is registered twice and b once, and the container counts
    // registrations per list.
    EXPECT_EQ(container->RegisterContinuation(nullptr), AuResultInvalidParameter);
    EXPECT_EQ(container->RegisterContinuation(a), AuResultSuccess);
    EXPECT_EQ(container->RegisterContinuation(b), AuResultSuccess);
    EXPECT_EQ(container->RegisterContinuation(a), AuResultSuccess);
    EXPECT_EQ(container->ContinuationCount(a), 2u);
    EXPECT_EQ(container->ContinuationCount(b), 1u);
    EXPECT_EQ(a->RefCount(), 2) << "one reference however often it is registered";
    // Each unregister lowers a's count, and only the one that reaches 0 drops the container's
    // reference. A list with no registration left is ignored.
    container->UnregisterContinuation(a);
    EXPECT_EQ(container->ContinuationCount(a), 1u);
    EXPECT_EQ(a->RefCount(), 2);
    container->UnregisterContinuation(a);
    EXPECT_EQ(container->ContinuationCount(a), 0u);
    EXPECT_EQ(a->RefCount(), 1);
    container->UnregisterContinuation(a);
    EXPECT_EQ(a->RefCount(), 1) << "an unknown list changes nothing";
    a->Release();
    b->Release();
    // After the test's own references are released, only the container's reference keeps b alive.
    EXPECT_EQ(CAuContinuationList::LiveCount(), 1u) << "the container still holds b";
    // The container's end lets go of what is still registered.
    m_objects.erase(std::find(m_objects.begin(), m_objects.end(), container));
    container->Release();
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u);
}

} // namespace
