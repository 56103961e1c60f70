// The music switch container without the audio thread: its decision tree at read, the group
// followers of its context, the wait for an ancestor's transition, the 65th hop's fixed rule, the
// seeks it refuses, game-sync preparation, the game-sync path query, and the real follower of a
// switch track. The switch and state managers are the engine's own.
#include "AuEndlessSegment.h"
#include "MusicManagersFixture.h"

#include "core/AuEngineManagers.h"
#include "core/AuRegistryMgr.h"
#include "core/AuSoundEngineInternal.h"
#include "hierarchy/AuSourceInfo.h"
#include "hierarchy/AuSwitchContainer.h"
#include "music/AuMusicChainBase.h"
#include "music/AuMusicChainCtx.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSwitchCtx.h"
#include "music/AuSwitchTrackInfo.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

#include <AuLogCapture.h>
#include <bankgen/Bank.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

constexpr u32 kSwitchGroup = 0x70;
constexpr u32 kStateGroup = 0x71;
constexpr u32 kA = 0xA1, kB = 0xB1, kC = 0xC1; // values
constexpr u32 kW = 0x300, kV = 0x310;
constexpr u32 kSegA = 0x401, kSegB = 0x402, kSegC = 0x403;

// A segment whose preparations the test counts (and can make fail).
class CountingSegment final : public CAuSegmentNode {
public:
    explicit CountingSegment(u32 id) : CAuSegmentNode(id) {}
    AURESULT PrepareData() override {
        if (fail) return AuResultIDNotFound;
        ++prepared;
        return AuResultSuccess;
    }
    void UnPrepareData() override { ++unprepared; }
    int prepared = 0, unprepared = 0;
    bool fail = false;
};

// Game-sync preparation as the engine's start set it, for one scope.
class GameSyncPreparation {
public:
    explicit GameSyncPreparation(bool on)
        : m_settings(const_cast<AuInitSettings&>(AuSoundEngineInternal::InitSettings())),
          m_bWas(m_settings.gameSyncPreparation) {
        m_settings.gameSyncPreparation = on;
    }
    ~GameSyncPreparation() { m_settings.gameSyncPreparation = m_bWas; }

private:
    AuInitSettings& m_settings;
    bool m_bWas;
};

bankgen::MusicSegmentRecord SegmentRecord(u32 id) {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = id;
    segment.durationMs = 4200.0;
    segment.markers = {{1, 100.0, ""}, {2, 4100.0, ""}};
    return segment;
}

class MusicSwitchTest : public au_test::MusicManagersFixture {
protected:
    MusicSwitchTest() : MusicManagersFixture(true) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MusicManagersFixture::SetUp());
        g_pRegistryMgr = &m_registry;
        ASSERT_EQ(m_registry.Init(), AuResultSuccess);
        g_pSwitchMgr = &m_switches;
        ASSERT_EQ(m_switches.Init(), AuResultSuccess);
        g_pStateMgr = &m_states;
        ASSERT_EQ(m_states.Init(), AuResultSuccess);
        ASSERT_EQ(m_states.AddStateGroup(kStateGroup), AuResultSuccess);
        for (u32 id : {kSegA, kSegB, kSegC}) {
            auto* node =
                new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CountingSegment))) CountingSegment(id);
            node->AddToIndex();
            const bankgen::Bytes payload = Encode(SegmentRecord(id));
            ASSERT_EQ(node->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
                      AuResultSuccess);
            m_segments.push_back(node);
        }
        m_object =
            new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(10);
        m_other = new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(11);
    }
    void BeforeMusicEnds() override {
        for (CAuSwitchCtx* context : m_contexts) {
            if (!context->IsStopped()) context->SetStopped();
            context->Release();
        }
        m_contexts.clear();
    }
    void AfterMusicEnds() override {
        AuReleaseBankObjects(m_bank.objects);
        m_bank.objects.Term();
        for (CountingSegment* node : m_segments)
            node->Release();
        m_segments.clear();
        m_object->Release();
        m_other->Release();
        m_states.Term();
        g_pStateMgr = nullptr;
        m_switches.Term();
        g_pSwitchMgr = nullptr;
        m_registry.Term();
        g_pRegistryMgr = nullptr;
    }

    static bankgen::Bytes Encode(const bankgen::Record& object) {
        bankgen::EncodeContext ctx;
        bankgen::Bytes payload = bankgen::EncodePayload(object, ctx);
        EXPECT_TRUE(ctx.errors.empty());
        return payload;
    }
    // Through the music engine's bank reader, as a bank holds it.
    AURESULT Load(const bankgen::Record& object) {
        const bankgen::Bytes payload = Encode(object);
        bankgen::Bytes record{bankgen::TypeOf(object)};
        for (u32 i = 0; i < 4; ++i)
            record.push_back(static_cast<u8>(payload.size() >> (8 * i)));
        record.insert(record.end(), payload.begin(), payload.end());
        if (m_bank.objects.Count() == m_bank.objects.Capacity()) {
            EXPECT_TRUE(m_bank.objects.Grow(8));
        }
        return MusicBankObjectLoader(record.data(), &m_bank, m_bank.bankID);
    }
    template <class T> T* Node(u32 id) {
        CAuIndexable* found = m_index.GetNodePtrAndAddRef(id, false);
        if (found) found->Release();
        return dynamic_cast<T*>(found);
    }
    CountingSegment& Segment(u32 i) { return *m_segments[i]; }
    // Switch `id` on one group: 0 plays A, value a plays A... as `leaves` says; immediate rule 0.
    static bankgen::MusicSwitchRecord SwitchRecord(u32 id, u32 group, u8 type,
                                                   std::vector<std::pair<u32, u32>> leaves) {
        bankgen::MusicSwitchRecord record;
        record.music.id = id;
        record.continuePlayback = 1;
        record.groups = {group};
        record.groupTypes = {type};
        record.tree.push_back(bankgen::InnerTreeNode(0, 1, static_cast<u16>(leaves.size())));
        for (auto [key, node] : leaves)
            record.tree.push_back(bankgen::LeafTreeNode(key, node));
        return record;
    }
    // A context the test holds.
    CAuSwitchCtx* Context(u32 id, CAuMusicCtx* parent = nullptr, CAuRegisteredObj* object = nullptr) {
        AuRTPCKey key(object ? object : m_object);
        CAuSwitchCtx* context = CAuSwitchCtx::Create(parent, *Node<CAuSwitchMusicNode>(id), key);
        if (context) m_contexts.push_back(context);
        return context;
    }

    CAuRegistryMgr m_registry;
    CAuSwitchMgr m_switches;
    CAuStateMgr m_states;
    CAuLoadedBank m_bank;
    std::vector<CountingSegment*> m_segments;
    std::vector<CAuSwitchCtx*> m_contexts;
    CAuRegisteredObj* m_object = nullptr;
    CAuRegisteredObj* m_other = nullptr;
};

// Trees that do not hold together fail the record with 7 and leave no node and no memory behind.
TEST_F(MusicSwitchTest, ATreeThatSetTreeRefusesFailsTheRecord) {
    struct Case {
        const char* what;
        std::vector<bankgen::TreeNode> tree;
    };
    const std::vector<Case> cases = {
        {"children beyond the array", {bankgen::InnerTreeNode(0, 1, 3), bankgen::LeafTreeNode(kA, kSegA)}},
        {"a child before its parent", {bankgen::InnerTreeNode(0, 0, 1)}},
    };
    ASSERT_TRUE(m_bank.objects.Grow(8)); // before the pool is measured
    const u32 nodesBefore = m_index.Table(AuIndexNodes).Count();
    const u32 usedBefore = Used();
    AuLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bankgen::MusicSwitchRecord record = SwitchRecord(kW, kSwitchGroup, 0, {});
        record.tree = c.tree;
        EXPECT_EQ(Load(record), AuResultBadHeader);
        EXPECT_EQ(Node<CAuSwitchMusicNode>(kW), nullptr);
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), nodesBefore);
        EXPECT_EQ(Used(), usedBefore);
    }
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kSegA}})), AuResultSuccess);
    EXPECT_EQ(Node<CAuSwitchMusicNode>(kW)->Tree().Depth(), 1u);
}

// What a follower's change does: the records a change adds and the value the follower keeps.
TEST_F(MusicSwitchTest, TheFollowersReactToTheirObjectTheGlobalScopeAndStates) {
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kSegA}, {kB, kSegB}})), AuResultSuccess);
    ASSERT_EQ(Load(SwitchRecord(kV, kStateGroup, 1, {{kA, kSegA}, {kB, kSegB}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    CAuSwitchCtx* w = Context(kW);
    CAuSwitchCtx* v = Context(kV);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(w->Follower(0).uValue, kA);
    EXPECT_EQ(v->Follower(0).uValue, AU_SWITCH_VALUE_NONE) << "a state never set is none";
    ASSERT_NE(w->PendingRecord(), nullptr);
    EXPECT_EQ(w->PendingRecord()->nodeID, kSegA) << "a root moves at once from silence to the choice";
    EXPECT_EQ(v->PendingRecord(), nullptr) << "none selects nothing: the silence it plays stays";
    EXPECT_EQ(v->CurrentRecord()->nodeID, 0u);
    const auto last = [](const CAuSwitchCtx* context) {
        const AuSwitchRecord* record = context->FirstRecord();
        while (record && record->pNext)
            record = record->pNext;
        return record;
    };
    struct Case {
        const char* what;
        u32 value;
        CAuRegisteredObj* object; // null: the global scope
        u32 expectedValue;
        bool moves;
        AuUniqueID expectedNode;
    };
    const Case cases[] = {
        {"the same value does nothing", kA, m_object, kA, false, 0},
        {"another object's switch is ignored", kB, m_other, kA, false, 0},
        {"the object's own change moves", kB, m_object, kB, true, kSegB},
        {"0 is none", 0, m_object, AU_SWITCH_VALUE_NONE, true, 0},
        {"a global change without a filter applies", kA, nullptr, kA, true, kSegA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AuSwitchRecord* before = last(w);
        ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, c.value, c.object), AuResultSuccess);
        EXPECT_EQ(w->Follower(0).uValue, c.expectedValue);
        if (!c.moves) {
            EXPECT_EQ(last(w), before);
            continue;
        }
        ASSERT_NE(last(w), before);
        EXPECT_EQ(last(w)->nodeID, c.expectedNode);
    }
    // A state reaches every object's context.
    m_states.SetState(kStateGroup, kB, true, false);
    EXPECT_EQ(v->Follower(0).uValue, kB);
    EXPECT_EQ(last(v)->nodeID, kSegB);
}

// A playlist child with nothing it can play (its one item names no segment) leaves silence in its
// place, and says why.
TEST_F(MusicSwitchTest, APlaylistChildThatCannotPlayLeavesSilence) {
    constexpr u32 kPlaylist = 0x600, kNoSegment = 0x4FF;
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylist;
    bankgen::MusicPlaylistItem root;
    root.childCount = 1;
    bankgen::MusicPlaylistItem leaf;
    leaf.segment = kNoSegment;
    playlist.items = {root, leaf};
    ASSERT_EQ(Load(playlist), AuResultSuccess);
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kPlaylist}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    AuLogCapture log;
    CAuSwitchCtx* w = Context(kW);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->PendingRecord(), nullptr);
    EXPECT_EQ(w->PendingRecord()->nodeID, kPlaylist);
    EXPECT_NE(dynamic_cast<const CAuSilentCtx*>(w->PendingRecord()->pChild), nullptr);
    EXPECT_NE(log.Text().find("1536: its first segment 1279 cannot play"), std::string::npos) << log.Text();
}

// A context whose followers cannot subscribe is not made, and leaves nothing behind.
TEST_F(MusicSwitchTest, AContextThatCannotFollowItsGroupsIsNotMade) {
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kSegA}})), AuResultSuccess);
    const u32 used = Used();
    AuLogCapture log;
    g_pSwitchMgr = nullptr;
    EXPECT_EQ(Context(kW), nullptr);
    g_pSwitchMgr = &m_switches;
    EXPECT_EQ(Used(), used);
    EXPECT_EQ(m_switches.SubscriptionCount(), 0u);
}

// A tree that chooses the switch itself nests its contexts until the cursor's depth, where the
// music is silence: no endless descent.
TEST_F(MusicSwitchTest, ASwitchThatChoosesItselfNestsOnlyToTheCursorsDepth) {
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kW}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    AuLogCapture log;
    CAuSwitchCtx* w = Context(kW);
    ASSERT_NE(w, nullptr);
    u32 depth = 0;
    const CAuMusicChainCtx* below = w->PendingRecord()->pChild;
    while (const auto* nested = dynamic_cast<const CAuSwitchCtx*>(below)) {
        ++depth;
        below = nested->CurrentRecord()->pChild;
    }
    EXPECT_NE(dynamic_cast<const CAuSilentCtx*>(below), nullptr) << "silence at the bottom";
    EXPECT_LT(depth, AuMusicCursor::kMaxDepth);
    EXPECT_GT(depth, AuMusicCursor::kMaxDepth - 4);
}

// A child switch whose group changes while its parent is in transition waits for the parent's
// ready call, then switches.
TEST_F(MusicSwitchTest, AChildSwitchWaitsForItsParentsTransition) {
    bankgen::MusicSwitchRecord child = SwitchRecord(kV, kStateGroup, 1, {{kA, kSegA}, {kB, kSegB}});
    ASSERT_EQ(Load(child), AuResultSuccess);
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kV}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    m_states.SetState(kStateGroup, kA, true, false);
    CAuSwitchCtx* w = Context(kW);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->InTransition());
    auto* v = dynamic_cast<CAuSwitchCtx*>(w->PendingRecord()->pChild);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->CurrentRecord()->nodeID, kSegA) << "a child context starts on its choice";
    m_states.SetState(kStateGroup, kB, true, false);
    EXPECT_TRUE(v->WaitsForAncestors());
    EXPECT_EQ(v->CurrentRecord()->pNext, nullptr) << "nothing scheduled yet";
    // W's window reaches V's entry: V becomes current and W tells it that it is ready.
    w->ProcessWindow(0, 1024);
    EXPECT_FALSE(w->InTransition());
    EXPECT_FALSE(v->WaitsForAncestors());
    ASSERT_NE(v->PendingRecord(), nullptr);
    EXPECT_EQ(v->PendingRecord()->nodeID, kSegB);
}

// Seeks are refused on a child switch and on a stopped one.
TEST_F(MusicSwitchTest, SeeksAreRefusedOnAChildAndOnAStoppedContext) {
    ASSERT_EQ(Load(SwitchRecord(kV, kStateGroup, 1, {{kA, kSegA}})), AuResultSuccess);
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kV}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    CAuSwitchCtx* w = Context(kW);
    auto* v = dynamic_cast<CAuSwitchCtx*>(w->PendingRecord()->pChild);
    ASSERT_NE(v, nullptr);
    i32 ms = 1000;
    f32 fraction = 0.5f;
    EXPECT_FALSE(v->SeekTime(ms, false));
    EXPECT_FALSE(v->SeekPercent(fraction, false));
    w->SetStopped();
    EXPECT_FALSE(w->SeekTime(ms, false));
    EXPECT_FALSE(w->SeekPercent(fraction, false));
}

// The 65th hop: a rule on the next user marker while a chain without user markers plays on and
// on takes the fixed rule: out at the exit cue of the segment reached, in at the entry cue.
TEST_F(MusicSwitchTest, SixtyFourFailedHopsLeadToTheFixedRule) {
    constexpr u32 kEndless = 0x4FF;
    auto* endless =
        new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuEndlessSegment))) AuEndlessSegment(kEndless);
    endless->AddToIndex();
    const bankgen::Bytes payload = Encode(SegmentRecord(kEndless));
    ASSERT_EQ(endless->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultSuccess);
    bankgen::MusicSwitchRecord record = SwitchRecord(kW, kSwitchGroup, 0, {{kA, kEndless}, {kB, kSegB}});
    bankgen::TransitionRule userMarker;
    userMarker.sources = {kEndless};
    userMarker.destinations = {kSegB};
    userMarker.syncType = AuMusicSync_NextUserMarker;
    record.rules.push_back(userMarker);
    ASSERT_EQ(Load(record), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    CAuSwitchCtx* w = Context(kW);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->PendingRecord()->nodeID, kEndless);
    w->ProcessWindow(0, 1024);
    ASSERT_EQ(w->CurrentRecord()->nodeID, kEndless);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kB, m_object), AuResultSuccess);
    ASSERT_NE(w->PendingRecord(), nullptr);
    EXPECT_EQ(w->PendingRecord()->nodeID, kSegB);
    // 64 hops stepped 64 items further: the 65th segment's exit cue, where B's entry cue lands.
    const i64 active = endless->ActiveDuration();
    EXPECT_EQ(w->PendingRecord()->lChildStart, 65 * active);
    EXPECT_EQ(endless->made->extended, 64u);
    w->SetStopped();
    endless->Release();
}

// Game-sync preparation on a tree of one group: the node's children of value 0 and of the
// prepared values, the prepared values that come and go, a failure undone, later preparations
// only counted; with the setting off, every child.
TEST_F(MusicSwitchTest, GameSyncPreparationPreparesTheChildrenOfThePreparedValues) {
    bankgen::MusicSwitchRecord record =
        SwitchRecord(kW, kSwitchGroup, 0, {{0, kSegA}, {kB, kSegB}, {kC, kSegC}});
    record.music.children = {kSegA, kSegB, kSegC};
    ASSERT_EQ(Load(record), AuResultSuccess);
    auto* node = Node<CAuSwitchMusicNode>(kW);
    const auto prepared = [&] {
        return std::vector<int>{Segment(0).prepared, Segment(1).prepared, Segment(2).prepared};
    };
    const auto unprepared = [&] {
        return std::vector<int>{Segment(0).unprepared, Segment(1).unprepared, Segment(2).unprepared};
    };
    {
        GameSyncPreparation off(false);
        ASSERT_EQ(node->PrepareData(), AuResultSuccess);
        EXPECT_EQ(prepared(), (std::vector<int>{1, 1, 1})) << "off: every child";
        node->UnPrepareData();
        EXPECT_EQ(unprepared(), (std::vector<int>{1, 1, 1}));
    }
    GameSyncPreparation on(true);
    ASSERT_EQ(m_states.PrepareGameSync(0, kSwitchGroup, kB, true), AuResultSuccess);
    ASSERT_EQ(node->PrepareData(), AuResultSuccess);
    EXPECT_EQ(prepared(), (std::vector<int>{2, 2, 1})) << "value 0 and the prepared value";
    ASSERT_EQ(node->PrepareData(), AuResultSuccess);
    EXPECT_EQ(node->PrepareCount(), 2u);
    EXPECT_EQ(prepared(), (std::vector<int>{2, 2, 1})) << "a second preparation only counts";
    ASSERT_EQ(m_states.PrepareGameSync(0, kSwitchGroup, kC, true), AuResultSuccess);
    EXPECT_EQ(prepared(), (std::vector<int>{2, 2, 2}));
    ASSERT_EQ(m_states.PrepareGameSync(0, kSwitchGroup, kC, false), AuResultSuccess);
    EXPECT_EQ(unprepared(), (std::vector<int>{1, 1, 2}));
    node->UnPrepareData();
    EXPECT_EQ(unprepared(), (std::vector<int>{1, 1, 2})) << "not yet the last";
    node->UnPrepareData();
    EXPECT_EQ(unprepared(), (std::vector<int>{2, 2, 2}));
    ASSERT_EQ(m_states.PrepareGameSync(0, kSwitchGroup, kC, true), AuResultSuccess);
    EXPECT_EQ(prepared(), (std::vector<int>{2, 2, 2})) << "no longer prepared: no longer subscribed";

    // C fails: A and B go back, and the node hears no more prepared values.
    Segment(2).fail = true;
    EXPECT_EQ(node->PrepareData(), AuResultIDNotFound);
    EXPECT_EQ(node->PrepareCount(), 0u);
    EXPECT_EQ(prepared(), (std::vector<int>{3, 3, 2}));
    EXPECT_EQ(unprepared(), (std::vector<int>{3, 3, 2}));
    Segment(2).fail = false;
    ASSERT_EQ(m_states.PrepareGameSync(0, kSwitchGroup, kC, false), AuResultSuccess);
    EXPECT_EQ(unprepared(), (std::vector<int>{3, 3, 2}));
}

// The path query: one pair per group, the override for its group, the managers' values otherwise,
// the chosen child asked in turn; a tree that chooses nothing ends the walk.
TEST_F(MusicSwitchTest, ThePathQueryFollowsTheChosenChildren) {
    ASSERT_EQ(Load(SwitchRecord(kV, kStateGroup, 1, {{kA, kSegA}})), AuResultSuccess);
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, kV}, {kB, kSegB}})), AuResultSuccess);
    auto* w = Node<CAuSwitchMusicNode>(kW);
    struct Case {
        const char* what;
        u32 objectValue; // the switch group's value for the object, 0: none set
        AuUniqueID overrideGroup;
        u32 overrideValue;
        std::vector<u32> groups;
    };
    const Case cases[] = {
        {"the object's value leads to V", kA, 0, 0, {kSwitchGroup, kStateGroup}},
        {"the object's value leads to a segment", kB, 0, 0, {kSwitchGroup}},
        {"nothing chosen", 0, 0, 0, {kSwitchGroup}},
        {"the override leads to V", kB, kSwitchGroup, kA, {kSwitchGroup, kStateGroup}},
        {"an override of V's group", kA, kStateGroup, kC, {kSwitchGroup, kStateGroup}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CAuRegisteredObj* object =
            new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(20);
        if (c.objectValue) {
            ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, c.objectValue, object), AuResultSuccess);
        }
        AuArray<AuGameSyncRef> path;
        w->QueryGameSyncPath(object, path, c.overrideGroup, c.overrideValue);
        std::vector<u32> groups;
        for (u32 i = 0; i < path.Count(); ++i) {
            groups.push_back(path[i].groupID);
            EXPECT_EQ(path[i].groupType, path[i].groupID == kStateGroup ? 1u : 0u);
        }
        EXPECT_EQ(groups, c.groups);
        path.Term();
        m_switches.UnregisterGameObject(object);
        object->Release();
    }
}

// The walk over what an event would play, which the stream pins ask: with a list of groups the
// switch adds its groups and goes on into the child it chooses only (the changed group's value
// standing for the group's), whose tracks give their streamed sources; without a list, every
// child is walked.
TEST_F(MusicSwitchTest, ThePinWalkGathersTheStreamedSourcesOfTheChosenChild) {
    constexpr u32 kFileX = 0xF1, kFileY = 0xF2, kFileZ = 0xF3;
    constexpr u32 kFileZ2 = 0xF4;
    // A switch track plays each source on a sub-track of its own.
    const auto track = [this](u32 id, std::vector<std::pair<u8, u32>> sources, bool switchTrack = false) {
        bankgen::MusicTrackRecord record;
        record.id = id;
        for (auto [streamType, file] : sources) {
            bankgen::SourceRecord source;
            source.sourceId = file + 0x100;
            source.streamType = streamType;
            source.fileId = file;
            source.inMemorySize = 4096;
            record.sources.push_back(source);
            const u32 subTrack = switchTrack ? static_cast<u32>(record.clips.size()) : 0;
            record.clips.push_back({subTrack, source.sourceId, 0.0, 0.0, 0.0, 1000.0});
        }
        if (switchTrack) {
            record.subTrackCount = static_cast<u32>(record.clips.size());
            record.trackType = 3;
            record.switchTrack = {1, kStateGroup, kA, {kA, kB}, 0, 4, 0, AuMusicSync_NextBar, 0, 0, 4, 0};
        }
        return Load(record);
    };
    // Segment X streams file F1 beside a source in memory; segment Y streams F2, and its switch
    // track F3 for state A and F3' for B: a pin keeps both, whatever the state.
    ASSERT_EQ(track(0x601, {{1, kFileX}, {0, 0xE1}}), AuResultSuccess);
    ASSERT_EQ(track(0x621, {{2, kFileY}}), AuResultSuccess);
    ASSERT_EQ(track(0x622, {{1, kFileZ}, {1, kFileZ2}}, true), AuResultSuccess);
    bankgen::MusicSegmentRecord x = SegmentRecord(0x600);
    x.music.children = {0x601};
    ASSERT_EQ(Load(x), AuResultSuccess);
    bankgen::MusicSegmentRecord y = SegmentRecord(0x620);
    y.music.children = {0x621, 0x622};
    ASSERT_EQ(Load(y), AuResultSuccess);
    // W chooses X for value A and the state switch V for B; V chooses Y for state A.
    bankgen::MusicSwitchRecord v = SwitchRecord(kV, kStateGroup, 1, {{kA, 0x620}});
    v.music.children = {0x620};
    ASSERT_EQ(Load(v), AuResultSuccess);
    bankgen::MusicSwitchRecord record = SwitchRecord(kW, kSwitchGroup, 0, {{kA, 0x600}, {kB, kV}});
    record.music.children = {0x600, kV};
    ASSERT_EQ(Load(record), AuResultSuccess);
    auto* w = Node<CAuSwitchMusicNode>(kW);
    ASSERT_NE(w, nullptr);
    constexpr u32 kWalker = 20;
    ASSERT_NE(m_registry.RegisterObject(kWalker, 1), nullptr);
    m_states.SetState(kStateGroup, kA, true, false);

    struct Case {
        const char* what;
        u32 objectValue; // the switch group's value for the object
        u32 object;
        AuUniqueID changedGroup;
        u32 changedValue;
        bool collectGroups;
        std::vector<u32> files;
        std::vector<u32> groups;
    };
    const Case cases[] = {
        {"value A plays X", kA, kWalker, 0, 0, true, {kFileX}, {kSwitchGroup}},
        {"value B plays Y through V",
         kB,
         kWalker,
         0,
         0,
         true,
         {kFileY, kFileZ, kFileZ2},
         {kSwitchGroup, kStateGroup}},
        {"a change to A stands for the object's B",
         kB,
         kWalker,
         kSwitchGroup,
         kA,
         true,
         {kFileX},
         {kSwitchGroup}},
        {"a change of V's group to C chooses nothing",
         kB,
         kWalker,
         kStateGroup,
         kC,
         true,
         {},
         {kSwitchGroup, kStateGroup}},
        {"no object and no global value", kA, 0xFFFFFFFFu, 0, 0, true, {}, {kSwitchGroup}},
        {"without a list of groups, every child",
         kA,
         kWalker,
         0,
         0,
         false,
         {kFileX, kFileY, kFileZ, kFileZ2},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CAuRegisteredObj* object = m_registry.GetObjAndAddref(kWalker);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, c.objectValue, object), AuResultSuccess);
        object->Release();
        AuArray<const AuSourceInfo*> sources;
        AuArray<AuGameSyncRef> pairs;
        EXPECT_TRUE(w->NotifyChildren(&sources, c.collectGroups ? &pairs : nullptr, c.object, c.changedGroup,
                                      c.changedValue));
        std::vector<u32> files, groups;
        for (const AuSourceInfo* source : sources)
            files.push_back(source->fileID);
        std::sort(files.begin(), files.end());
        for (const AuGameSyncRef& pair : pairs) {
            groups.push_back(pair.groupID);
            EXPECT_EQ(pair.groupType, pair.groupID == kStateGroup ? 1u : 0u);
        }
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(groups, c.groups);
        sources.Term();
        pairs.Term();
    }
    // A tree that chooses its own switch ends the walk at the contexts' depth.
    ASSERT_EQ(Load(SwitchRecord(0x330, kStateGroup, 1, {{kA, 0x330}})), AuResultSuccess);
    AuArray<const AuSourceInfo*> sources;
    AuArray<AuGameSyncRef> pairs;
    EXPECT_TRUE(Node<CAuSwitchMusicNode>(0x330)->NotifyChildren(&sources, &pairs, kWalker, 0, 0));
    EXPECT_EQ(pairs.Count(), AuMusicCursor::kMaxDepth);
    sources.Term();
    pairs.Term();
    CAuRegisteredObj* object = m_registry.GetObjAndAddref(kWalker);
    m_switches.UnregisterGameObject(object);
    object->Release();
    m_registry.UnregisterObject(kWalker);
}

// The real follower of a switch track: the default value when the group has none, the sub-tracks
// of a value in index order, values listed beyond the track's sub-tracks left out, a change that
// rebuilds the list, and sync type 8, which never switches.
TEST_F(MusicSwitchTest, ASwitchTracksFollowerSelectsTheSubTracksOfTheValue) {
    const auto track = [](u32 id, u32 syncType) {
        bankgen::MusicTrackRecord record;
        record.id = id;
        bankgen::SourceRecord source;
        source.sourceId = 0x101;
        source.fileId = 0xB1;
        source.inMemorySize = 4000;
        record.sources = {source};
        for (u32 k = 0; k < 3; ++k)
            record.clips.push_back({k, 0x101, 0.0, 0.0, 0.0, 4000.0});
        record.subTrackCount = 3;
        record.trackType = 3;
        // Five values for three sub-tracks: the last two play no part.
        record.switchTrack = {1, kStateGroup, kA, {kA, kB, kA, kB, kC}, 0, 4, 0, syncType, 0, 0, 4, 0};
        return record;
    };
    ASSERT_EQ(Load(track(0x501, AuMusicSync_NextBar)), AuResultSuccess);
    ASSERT_EQ(Load(track(0x502, 8)), AuResultSuccess);
    bankgen::MusicSegmentRecord segment = SegmentRecord(0x500);
    segment.music.children = {0x501, 0x502};
    ASSERT_EQ(Load(segment), AuResultSuccess);
    AuSetSwitchFollowerMaker(CAuSwitchTrackInfo::Make);
    auto* node = Node<CAuSegmentNode>(0x500);
    ASSERT_EQ(Load(SwitchRecord(kW, kSwitchGroup, 0, {{kA, 0x500}})), AuResultSuccess);
    ASSERT_EQ(m_switches.SetSwitch(kSwitchGroup, kA, m_object), AuResultSuccess);
    CAuSwitchCtx* w = Context(kW);
    ASSERT_NE(w, nullptr);
    auto* chain = dynamic_cast<CAuSegmentChainCtx*>(w->PendingRecord()->pChild);
    ASSERT_NE(chain, nullptr);
    CAuSegmentCtx* segmentCtx = chain->Segment();
    ASSERT_NE(segmentCtx, nullptr);
    EXPECT_EQ(&segmentCtx->Node(), node);
    auto* next = dynamic_cast<CAuSwitchTrackInfo*>(segmentCtx->FirstFollower());
    ASSERT_NE(next, nullptr);
    auto* idle = dynamic_cast<CAuSwitchTrackInfo*>(next->pNextFollower);
    ASSERT_NE(idle, nullptr);
    const auto selected = [](const CAuSwitchTrackInfo& info) {
        std::vector<u32> list;
        for (u32 i = 0; i < info.NumSelected(); ++i)
            list.push_back(info.Selected(i));
        return list;
    };
    EXPECT_EQ(next->CurrentValue(), kA) << "no state: the track's default";
    EXPECT_EQ(selected(*next), (std::vector<u32>{0, 2}));
    w->ProcessWindow(0, 1024);
    m_states.SetState(kStateGroup, kB, true, false);
    EXPECT_EQ(next->CurrentValue(), kB);
    EXPECT_EQ(selected(*next), (std::vector<u32>{1}));
    m_states.SetState(kStateGroup, kC, true, false);
    EXPECT_EQ(selected(*next), (std::vector<u32>{})) << "a value listed beyond the sub-tracks selects none";
    // The segment context queued the change for the track that has a sync point, not for type 8.
    u32 refreshes[2] = {};
    for (const AuMusicSegmentAction* action = segmentCtx->FirstAction(); action; action = action->pNext)
        if (action->uKind == AuMusicSegmentAction::kRefresh) ++refreshes[action->pFollower == idle ? 1 : 0];
    EXPECT_GT(refreshes[0], 0u);
    EXPECT_EQ(refreshes[1], 0u) << "sync type 8 never switches";
    w->SetStopped();
    AuSetSwitchFollowerMaker(nullptr);
}

} // namespace
