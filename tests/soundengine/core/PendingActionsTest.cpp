// The audio manager's pending actions, frame by frame on the test's thread: scheduling by delay,
// launch order, pause and resume levels, the filters of the removal families, and the balance of
// every playing ID's pending count.
#include "../hierarchy/TestNodes.h"

#include "core/AuAudioMgr.h"
#include "core/AuExternalSources.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "core/AuTransitionMgr.h"
#include "hierarchy/AuAction.h"
#include "parameters/AuRTPCMgr.h"
#include "voices/AuVoiceCommands.h"

#include <AuDefaultPoolTest.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

// Writes the manager's frame counter directly, so the test decides which frame is current instead
// of a running audio thread. SetUp and Step keep it equal to g_frame.
class CAuAudioMgrTestAccess {
public:
    static void SetFrame(CAuAudioMgr& mgr, u32 frame) { mgr.m_uFrameCounter = frame; }
};

namespace {

using nodetest::TestNode;

// The action types given to the stop and resume actions in
// RecordsOfResumeActionsArePausedOnlyWhenAsked. That test tells the two records apart by whether a
// pause with its include flag unset leaves them pending.
constexpr u16 kStopType = 0x0102;
constexpr u16 kResumeType = 0x0302;

// What the recording actions saw, in order.
struct Heard {
    std::string what; // "run", "notify"
    // The key the action was made with, as MakeAction's id. Runs and Count select entries by it.
    u32 actionID;
    // g_frame when the entry was heard. Because Step advances g_frame before processing, the
    // difference from the frame of scheduling is the number of Steps the record waited.
    u32 frame;
    // The record's sample offset for a run. Notifications store 0.
    u32 sampleOffset;
};
// Cleared by SetUp and by any test case that needs a fresh log. Runs, Count and the tests read it
// in order.
std::vector<Heard> g_heard;
// SetUp starts it at 100. Only Step advances it, and always before the manager processes the list.
u32 g_frame = 0;

// Every action kind the tests schedule: runs and notifications are recorded; `result` is what
// Execute answers (15 stands for a target that has gone).
template <class Base> class Recording : public Base {
public:
    using Base::Base;
    // Logs the run with the offset the manager put on the record, then answers `result`. For a
    // record run at once, Schedule passes that answer back, as the missing-target test shows with
    // AuResultIDNotFound.
    AURESULT Execute(CAuPendingAction& record) override {
        g_heard.push_back({"run", this->key, g_frame, record.uSampleOffset});
        return result;
    }
    AURESULT result = AuResultSuccess;
};

// Adds a "notify" entry each time the manager reports a change in the play's pending state. The
// tests count these to check that a queued record is reported once on queueing and once on
// removal.
class RecordingPlay : public Recording<CAuActionPlay> {
public:
    using Recording::Recording;
    void NotifyPendingState() noexcept override { g_heard.push_back({"notify", key, g_frame, 0}); }
};

class RecordingNext : public Recording<CAuActionPlayAndContinue> {
public:
    using Recording::Recording;
    void NotifyPendingState() noexcept override { g_heard.push_back({"notify", key, g_frame, 0}); }
    // The continuous playback's answer, scripted.
    bool ContinueToNextItem(CAuNodeBase* node, CAuRegisteredObj*, CAuPendingAction&) override {
        asked.push_back(node);
        return done;
    }
    bool done = true;
    std::vector<CAuNodeBase*> asked;
};

using RecordingAction = Recording<CAuAction>;

// Builds the action in the default pool with placement new, sets its type and target (node or
// bus), and enters it in the index. The caller owns the reference that results and must Release
// it. TearDown compares pool usage with its starting value, so a forgotten Release fails the test.
template <class T> T* MakeAction(u32 id, u16 type, u32 target, bool isBus = false) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    T* action = new (memory) T(id);
    action->SetActionType(type);
    action->SetElementID(target, isBus);
    action->AddToIndex();
    return action;
}

// A registered game object in the default pool. The caller's reference is released explicitly;
// records scheduled with it take their own, as the external-sources test shows with a count of 2.
CAuRegisteredObj* MakeObject(u32 id) {
    return new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(id);
}

// Only its address matters. It is passed as the callback cookie and compared with pCookie in the
// end-of-event info.
int g_cookie;
std::vector<AuEventCallbackInfo> g_ended;
// Keeps a copy of each end-of-event callback and ignores every other callback type. The tests use
// the size and order of g_ended to check that each playing ID ended once, and in which order.
void EndOfEvent(AuCallbackType type, AuCallbackInfo* info) {
    if (type == AU_EndOfEvent) g_ended.push_back(*static_cast<AuEventCallbackInfo*>(info));
}

// Points the global index, RTPC manager, playing manager and audio manager at its own members for
// each test. TearDown then checks that nothing outlived the test: no playing record, no live test
// node, no pool bytes.
class PendingActionsTest : public AuDefaultPoolTest {
protected:
    // 4 MiB by default. PendingActionsSmallPoolTest passes 512 KiB so that its pool can be run
    // dry.
    explicit PendingActionsTest(u32 poolBytes = 4u << 20) : AuDefaultPoolTest(poolBytes) {}

    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        nodetest::g_live = 0;
        g_heard.clear();
        g_ended.clear();
        g_frame = 100;
        // 1024 samples per frame, so every delay in these tests reads directly as frames: 3 * 1024
        // is three frames, and 5000 is four frames plus 904 samples.
        SetOutputTiming(1024);
        g_pIndex = &m_index;
        m_index.Init();
        g_pRTPCMgr = &m_rtpc;
        ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
        // The playing manager is published only after its Init succeeds, and the audio manager is
        // initialised after it.
        ASSERT_EQ(m_playing.Init(), AuResultSuccess);
        g_pPlayingMgr = &m_playing;
        ASSERT_EQ(m_mgr.Init(4096), AuResultSuccess);
        g_pAudioMgr = &m_mgr;
        // Puts the manager's counter on the same frame as g_frame, so the frame differences the
        // tests compute from g_frame match what the manager scheduled.
        CAuAudioMgrTestAccess::SetFrame(m_mgr, g_frame);
    }
    void TearDown() override {
        // Terminating the manager first removes the records still pending or paused, which also
        // settles their playing IDs (see the termination test). Only after that can the playing
        // manager be expected to hold no record.
        m_mgr.Term();
        g_pAudioMgr = nullptr;
        EXPECT_EQ(m_playing.NumRecords(), 0u) << "a pending count was left unbalanced";
        m_playing.Term();
        g_pPlayingMgr = nullptr;
        EXPECT_EQ(nodetest::g_live.load(), 0);
        m_rtpc.Term();
        g_pRTPCMgr = nullptr;
        EXPECT_EQ(Used(), m_usedAtStart) << "something was left behind";
        m_index.Term();
        g_pIndex = nullptr;
        // Clears any rand script a test left, so the next test does not draw scripted values.
        win32test::ResetRandScript();
        // Restores the default frame size that SetUp replaced with 1024.
        SetOutputTiming(AU_DEFAULT_SAMPLES_PER_FRAME);
        AuDefaultPoolTest::TearDown();
    }

    // A record for the action, handed to the manager (which takes its own reference).
    AURESULT Schedule(CAuAction* action, AuPlayingID playingID = 0, CAuRegisteredObj* gameObj = nullptr,
                      AuExternalSourceArray* sources = nullptr) {
        AuCustomPlayParams params;
        params.playingID = playingID;
        params.pExternalSources = sources;
        // The record carries the action, the game object and the params. For a null action, Create
        // returns null, as the small-pool test checks.
        CAuPendingAction* record = CAuPendingAction::Create(action, gameObj, params, 0);
        EXPECT_NE(record, nullptr);
        // Returns Execute's answer when the record runs at once, success when it is queued, and
        // AuResultNoMemory when the queue has no room for it.
        return m_mgr.EnqueueOrExecute(record);
    }
    // One pass: the counter moves on, then the due records run.
    void Step(u32 frames = 1) {
        // The counter moves before the pass, so a record due k frames after scheduling runs during
        // the k-th Step, never during an earlier one.
        for (u32 i = 0; i < frames; ++i) {
            CAuAudioMgrTestAccess::SetFrame(m_mgr, ++g_frame);
            m_mgr.ProcessPendingList();
        }
    }
    // The action IDs of the run entries in the order they ran, with notifications skipped.
    static std::vector<u32> Runs() {
        std::vector<u32> ids;
        for (const Heard& heard : g_heard)
            if (heard.what == "run") ids.push_back(heard.actionID);
        return ids;
    }
    static int Count(const std::string& what, u32 actionID) {
        int n = 0;
        for (const Heard& heard : g_heard)
            n += heard.what == what && heard.actionID == actionID;
        return n;
    }
    // A live playing ID whose post has been processed, as message 1 leaves it: once its pending
    // actions are gone it ends and tells EndOfEvent.
    void Post(AuPlayingID playingID, const std::vector<CAuAction*>& actions,
              CAuRegisteredObj* gameObj = nullptr) {
        // Registers the playing ID with EndOfEvent and g_cookie so that its end is logged in
        // g_ended.
        ASSERT_EQ(m_playing.AddPlayingID(playingID, 10, 1234, EndOfEvent, &g_cookie, AU_EndOfEvent, nullptr),
                  AuResultSuccess);
        for (CAuAction* action : actions)
            Schedule(action, playingID, gameObj);
        // Drops the count the post itself holds. From here on, only the scheduled records keep the
        // ID live, and the ID ends when the last of them runs or is removed.
        m_playing.RemovePendingAction(playingID);
    }

    CAuObjectIndex m_index;
    CAuRTPCMgr m_rtpc;
    CAuPlayingMgr m_playing;
    CAuAudioMgr m_mgr;
};

TEST_F(PendingActionsTest, ADelayBecomesFramesAndASampleOffset) {
    struct Case {
        const char* name;
        u16 type;
        i32 delay;
        i32 min, max; // the delay's range; rand is scripted to 0 (the minimum)
        bool runsAtOnce;
        u32 framesLater;
        u32 offset;
    };
    // With 1024-sample frames, 5000 splits into 4 frames and 904 samples, and 1023 is below a
    // frame so it runs at once with offset 1023. The play-and-continue cases (0x0503) are expected
    // one frame sooner: 2048 runs after one frame with offset 1024, and 1024 runs at once with
    // offset 1024. Every negative delay, including a range's negative draw, runs at once with
    // offset 0.
    const Case cases[] = {
        {"no delay", 0x0403, 0, 0, 0, true, 0, 0},
        {"under a frame", 0x0403, 1023, 0, 0, true, 0, 1023},
        {"one frame", 0x0403, 1024, 0, 0, false, 1, 0},
        {"5000", 0x0403, 5000, 0, 0, false, 4, 904},
        {"play and continue, look-ahead 1", 0x0503, 2048, 0, 0, false, 1, 1024},
        {"play and continue within the look-ahead", 0x0503, 1024, 0, 0, true, 0, 1024},
        {"play and continue under a frame", 0x0503, 700, 0, 0, true, 0, 700},
        {"negative", 0x0403, -100, 0, 0, true, 0, 0},
        {"negative draw of a [-5, 5] ms range", 0x0403, 0, -240, 240, true, 0, 0},
        {"play and continue, negative", 0x0503, -2048, 0, 0, true, 0, 0},
    };
    u32 id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        const int zero = 0;
        // Scripted again for each case, so a case with a range draws its minimum. For the [-240,
        // 240] case that gives a delay of -240.
        win32test::ScriptRand(&zero, 1);
        // Type 0x0503 is built as a RecordingNext, every other type as a RecordingPlay.
        CAuActionPlay* action = c.type == 0x0503
                                    ? static_cast<CAuActionPlay*>(MakeAction<RecordingNext>(id, c.type, 50))
                                    : MakeAction<RecordingPlay>(id, c.type, 50);
        ASSERT_EQ(action->SetPropValue(AuPropID_Delay, c.delay, c.min, c.max), AuResultSuccess);
        // Taken before scheduling. A record that runs at once is heard on this same frame, so its
        // difference is 0.
        const u32 scheduledAt = g_frame;
        EXPECT_EQ(Schedule(action), AuResultSuccess);
        if (c.runsAtOnce) {
            ASSERT_EQ(Runs().size(), 1u);
            EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
        } else {
            EXPECT_TRUE(Runs().empty());
            EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
            // For one frame later this is Step(0), which does nothing. Otherwise it stops one
            // frame short, to catch a run that comes early.
            Step(c.framesLater - 1);
            EXPECT_TRUE(Runs().empty()) << "ran a frame early";
            Step();
            ASSERT_EQ(Runs().size(), 1u);
        }
        const Heard& run = g_heard.back();
        EXPECT_EQ(run.frame - scheduledAt, c.framesLater);
        EXPECT_EQ(run.sampleOffset, c.offset);
        // After the run, the record's reference is gone and only MakeAction's remains.
        EXPECT_EQ(action->m_lRef, 1u) << "the manager's reference is gone";
        action->Release();
        // A new ID for each case keeps the actions distinct in the index.
        ++id;
    }
}

// Each action run closes a group of voice commands, so that the plays of two actions start apart.
TEST_F(PendingActionsTest, EveryActionRunMovesTheChangeCounterOnce) {
    CAuActionPlay* now = MakeAction<RecordingPlay>(1, 0x0403, 50);
    CAuActionPlay* later = MakeAction<RecordingPlay>(2, 0x0403, 50);
    ASSERT_EQ(later->SetPropValue(AuPropID_Delay, 1024, 0, 0), AuResultSuccess);
    // A snapshot of the change counter. The immediate run should add one, the queued record
    // nothing, and its run in Step one more.
    const u32 before = AuChangeCounter();
    EXPECT_EQ(Schedule(now), AuResultSuccess);
    EXPECT_EQ(AuChangeCounter(), before + 1) << "run at once";
    EXPECT_EQ(Schedule(later), AuResultSuccess);
    EXPECT_EQ(AuChangeCounter(), before + 1) << "queued: not run yet";
    Step();
    EXPECT_EQ(Runs().size(), 2u);
    EXPECT_EQ(AuChangeCounter(), before + 2);
    now->Release();
    later->Release();
}

TEST_F(PendingActionsTest, EqualLaunchFramesRunInSchedulingOrderAndLinksBeyondTheBlockGoBack) {
    // Launch frames 3, 1, 3, 2, 3 frames ahead: 1 first, then 2, then the three 3s in order.
    const i32 delays[] = {3 * 1024, 1024, 3 * 1024 + 500, 2 * 1024, 3 * 1024 + 1};
    std::vector<CAuAction*> actions;
    for (u32 i = 0; i < 5; ++i) {
        actions.push_back(MakeAction<RecordingPlay>(i + 1, AU_ACTION_PLAY, 50));
        actions.back()->SetPropValue(AuPropID_Delay, delays[i], 0, 0);
        Schedule(actions.back());
    }
    // Three frames reach the furthest launch frame.
    Step(3);
    EXPECT_EQ(Runs(), (std::vector<u32>{2, 4, 1, 3, 5}));

    // 40 records, more than the 32 links of the block, all at one frame.
    const u32 before = Used();
    g_heard.clear();
    // Each of the five actions is scheduled 8 times with its own delay, so every record falls
    // within the four Steps that follow.
    for (u32 i = 0; i < 40; ++i)
        Schedule(actions[i % 5]);
    EXPECT_EQ(m_mgr.NumPendingItems(), 40u);
    Step(4);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    EXPECT_EQ(Runs().size(), 40u);
    EXPECT_EQ(Used(), before) << "the links beyond the block went back to the pool";
    for (CAuAction* action : actions)
        action->Release();
}

TEST_F(PendingActionsTest, APauseLevelNeedsItsOwnResumeUnlessAllAreAsked) {
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 3 * 1024, 0, 0);
    // The same scheduled play is paused twice, and then resumed either one level at a time or all
    // at once.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "resume all" : "resume one level");
        g_heard.clear();
        // Scheduled again each round, since the previous round's record ran and is gone.
        Schedule(play); // due 3 frames from now
        Step();
        // Each pause, with the include flag set, adds a level. After two, the record sits only in
        // the paused list at level 2.
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
        EXPECT_EQ(m_mgr.NumPausedItems(), 1u);
        // Frames spent paused do not count. The record was due three frames after scheduling and
        // one of them had passed, so two remain after the resume, whatever the wait.
        Step(5);
        // With all unset, one level comes off, so the record at level 2 stays paused until a
        // second resume. With all set, both levels go at once.
        m_mgr.ResumePausedPendingItems(nullptr, nullptr, all, 0);
        if (!all) {
            EXPECT_EQ(m_mgr.NumPausedItems(), 1u) << "paused twice";
            Step(2);
            m_mgr.ResumePausedPendingItems(nullptr, nullptr, false, 0);
        }
        EXPECT_EQ(m_mgr.NumPausedItems(), 0u);
        EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
        // Two of its three frames were left: it runs two frames after the resume.
        const u32 resumedAt = g_frame;
        Step();
        EXPECT_TRUE(Runs().empty());
        Step();
        ASSERT_EQ(Runs().size(), 1u);
        EXPECT_EQ(g_heard.back().frame, resumedAt + 2);
    }
    play->Release();
}

TEST_F(PendingActionsTest, BusDelayedActionsSurviveStopClearAndPause) {
    RecordingAction* recovery = MakeAction<RecordingAction>(0, AU_ACTION_BUS_DELAYED, 7, true);
    RecordingPlay* play = MakeAction<RecordingPlay>(2, AU_ACTION_PLAY, 50);
    recovery->SetPropValue(AuPropID_Delay, 2048, 0, 0);
    play->SetPropValue(AuPropID_Delay, 2048, 0, 0);
    // Names node 99, which no record targets, so the except variants spare nothing by it.
    const AuActionException none{99, 0};
    struct Request {
        const char* name;
        void (*run)(CAuAudioMgr&, const AuActionException*);
    };
    const Request requests[] = {
        {"clear", [](CAuAudioMgr& m, const AuActionException*) { m.ClearPendingItems(nullptr, nullptr, 0); }},
        {"clear except",
         [](CAuAudioMgr& m, const AuActionException* e) { m.ClearPendingItemsExcept(nullptr, e, 1, 0); }},
        {"clear of node",
         [](CAuAudioMgr& m, const AuActionException*) { m.ClearPendingItemsOfNode(nullptr); }},
        {"pause",
         [](CAuAudioMgr& m, const AuActionException*) { m.PausePendingItems(nullptr, nullptr, true, 0); }},
        {"pause except",
         [](CAuAudioMgr& m, const AuActionException* e) {
             m.PausePendingItemsExcept(nullptr, true, e, 1, 0);
         }},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        Schedule(recovery);
        Schedule(play);
        request.run(m_mgr, &none);
        // Each request removes or pauses the play's record but leaves the bus-delayed record
        // pending.
        EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
        // Drops the play's record where the request paused it, so the next round starts with only
        // fresh records.
        m_mgr.ClearPausedList();
        // Both records were due two frames on, so two Steps are enough for the bus record to run.
        Step(2);
        EXPECT_EQ(Count("run", 0), 1) << "the bus's recovery still ran";
        EXPECT_EQ(Count("run", 2), 0);
        // Cleared so that each round's Count sees only its own runs.
        g_heard.clear();
    }
    recovery->Release();
    play->Release();
}

// parent 10 > child 11 > grandchild 12 (output bus: bus 20, whose parent bus is 21); node 13
// elsewhere. Busses and nodes are different entries even with one ID: bus 13 exists too.
class PendingFilterTest : public PendingActionsTest {
protected:
    // Builds the hierarchy described above. Links 12 under both 11 and bus 20, puts bus 20 under
    // bus 21, and gives one 1024-sample delayed play to each of the six targets.
    void SetUp() override {
        PendingActionsTest::SetUp();
        m_parent = TestNode::Make(10);
        m_child = TestNode::Make(11);
        m_grandchild = TestNode::Make(12, AuNodeCategory_Sound);
        m_other = TestNode::Make(13, AuNodeCategory_Sound);
        m_bus = TestNode::Make(20, AuNodeCategory_Bus);
        m_topBus = TestNode::Make(21, AuNodeCategory_Bus);
        // Shares ID 13 with m_other, so the filters must tell node 13 from bus 13 by the bus flag.
        m_twinBus = TestNode::Make(13, AuNodeCategory_Bus);
        Link(m_parent, m_child);
        Link(m_child, m_grandchild);
        Link(m_bus, m_grandchild);
        Link(m_topBus, m_bus);
        m_objA = MakeObject(1);
        m_objB = MakeObject(2);
        // One delayed play per target: 10, 11, 12, 13, bus 20, bus 13.
        const struct {
            u32 target;
            bool isBus;
        } targets[] = {{10, false}, {11, false}, {12, false}, {13, false}, {20, true}, {13, true}};
        // IDs start at 100, which lets Left map a run's action ID back to m_actions[id - 100].
        u32 id = 100;
        for (const auto& t : targets) {
            m_actions.push_back(MakeAction<RecordingPlay>(id++, AU_ACTION_PLAY, t.target, t.isBus));
            m_actions.back()->SetPropValue(AuPropID_Delay, 1024, 0, 0);
        }
    }
    void TearDown() override {
        // Records hold references to their actions and game objects, so both lists are emptied
        // before those are released.
        m_mgr.ClearPendingList();
        m_mgr.ClearPausedList();
        for (CAuAction* action : m_actions)
            action->Release();
        m_objA->Release();
        m_objB->Release();
        // The fixture's own references are dropped, children before their parents and buses.
        for (TestNode* node : {m_grandchild, m_other, m_twinBus, m_child, m_parent, m_bus, m_topBus})
            node->Release();
        PendingActionsTest::TearDown();
    }
    static void Link(TestNode* above, TestNode* below) {
        // A reference is taken for the link before AddChild. The fixture still releases its own in
        // TearDown.
        below->AddRef();
        ASSERT_EQ(above->AddChild(below), AuResultSuccess);
    }
    // Every action scheduled once, for this object and playing ID.
    void ScheduleAll(CAuRegisteredObj* gameObj = nullptr, AuPlayingID playingID = 0) {
        for (CAuAction* action : m_actions)
            Schedule(action, playingID, gameObj);
    }
    // The targets of the records still pending, as "10", "b20"... A pause and a resume of all
    // of them on one frame leaves them in the paused list's order: by target ID.
    std::vector<std::string> Left() {
        // A pause and a resume on the same frame leave each record's one remaining frame intact.
        // The single Step that follows runs them all and empties both lists, so each case starts
        // from nothing.
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        std::vector<std::string> left;
        g_heard.clear();
        m_mgr.ResumePausedPendingItems(nullptr, nullptr, true, 0);
        Step();
        for (u32 id : Runs()) {
            const CAuAction* action = m_actions[id - 100];
            // A "b" prefix marks a bus target, so node 13 and bus 13 read differently.
            left.push_back(((action->Flags() & AU_ACTION_TARGET_IS_BUS) ? "b" : "") +
                           std::to_string(action->TargetID()));
        }
        return left;
    }

    TestNode *m_parent, *m_child, *m_grandchild, *m_other, *m_bus, *m_topBus, *m_twinBus;
    CAuRegisteredObj *m_objA, *m_objB;
    std::vector<CAuAction*> m_actions;
};

TEST_F(PendingFilterTest, ANodeMatchesItsOwnTargetAndEveryTargetBelowIt) {
    using List = std::vector<std::string>;
    const struct {
        TestNode** node;
        List left;
    } cases[] = {
        {&m_parent, {"13", "b13", "b20"}},
        {&m_child, {"10", "13", "b13", "b20"}},
        {&m_grandchild, {"10", "11", "13", "b13", "b20"}},
        {&m_bus, {"10", "11", "13", "b13"}},    // the grandchild goes through its bus
        {&m_topBus, {"10", "11", "13", "b13"}}, // and through the bus's parent bus
        {&m_other, {"10", "11", "12", "b13", "b20"}},
        {&m_twinBus, {"10", "11", "12", "13", "b20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((*c.node)->key);
        // Each case schedules all six again, since the previous case's Left ran or removed
        // everything.
        ScheduleAll();
        m_mgr.ClearPendingItems(*c.node, nullptr, 0);
        EXPECT_EQ(Left(), c.left);
    }
}

TEST_F(PendingFilterTest, AnExceptionListSparesExactlyItsEntriesAndWhatLiesBelowThem) {
    using List = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<AuActionException> exceptions;
        List left;
    } cases[] = {
        {"none", {}, {}},
        {"node 13", {{13, 0}}, {"13"}},
        {"bus 13", {{13, 1}}, {"b13"}},
        {"node 20 is not bus 20", {{20, 0}}, {}},
        {"bus 20 spares what it mixes", {{20, 1}}, {"12", "b20"}},
        {"parent 10", {{10, 0}}, {"10", "11", "12"}},
        {"duplicates", {{11, 0}, {11, 0}, {13, 1}, {13, 1}}, {"11", "12", "b13"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleAll();
        m_mgr.ClearPendingItemsExcept(nullptr, c.exceptions.data(), static_cast<u32>(c.exceptions.size()), 0);
        EXPECT_EQ(Left(), c.left);
    }
}

TEST_F(PendingFilterTest, GameObjectAndPlayingIdFiltersTakeNullAndZeroAsAny) {
    // Records for object A with playing ID 0, and for no object with playing ID 0; the rest have
    // object B with playing ID 7.
    const struct {
        const char* name;
        CAuRegisteredObj** gameObj;
        AuPlayingID playingID;
        size_t left; // of 3 x 6 records
    } cases[] = {
        {"any object, any play", nullptr, 0, 0},
        {"object A", &m_objA, 0, 12},
        {"object B", &m_objB, 0, 12},
        {"playing ID 7", nullptr, 7, 12},
        {"object A and playing ID 7", &m_objA, 7, 18},
        {"playing ID 8", nullptr, 8, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Added again in each case, because the previous case's Left ran or cleared every record
        // of ID 7, and that ended it.
        ASSERT_EQ(m_playing.AddPlayingID(7, 2, 1, nullptr, nullptr, 0, nullptr), AuResultSuccess);
        ScheduleAll(m_objA, 0);
        ScheduleAll(nullptr, 0);
        ScheduleAll(m_objB, 7);
        // Drops the post's own count, so only the six B records keep ID 7 live.
        m_playing.RemovePendingAction(7);
        m_mgr.ClearPendingItems(m_parent, c.gameObj ? *c.gameObj : nullptr, c.playingID);
        m_mgr.ClearPendingItems(nullptr, c.gameObj ? *c.gameObj : nullptr, c.playingID);
        EXPECT_EQ(Left().size(), c.left);
        EXPECT_FALSE(m_playing.IsLive(7)) << "every record of the play ran or went";
    }
    // Every record has run or gone and released its object, leaving only MakeObject's reference.
    EXPECT_EQ(m_objA->RefCount(), 1u);
    EXPECT_EQ(m_objB->RefCount(), 1u);
}

TEST_F(PendingFilterTest, RecordsOfResumeActionsArePausedOnlyWhenAsked) {
    RecordingAction* resume = MakeAction<RecordingAction>(200, kResumeType, 11);
    RecordingAction* stop = MakeAction<RecordingAction>(201, kStopType, 11);
    for (CAuAction* action : {static_cast<CAuAction*>(resume), static_cast<CAuAction*>(stop)})
        action->SetPropValue(AuPropID_Delay, 1024, 0, 0);
    for (const bool include : {false, true}) {
        SCOPED_TRACE(include);
        Schedule(resume);
        Schedule(stop);
        // Pausing at parent 10 reaches both records on 11. With include false, the stop record is
        // paused and the resume record stays pending and runs on the next Step. With include true,
        // both are paused and nothing runs.
        m_mgr.PausePendingItems(m_parent, nullptr, include, 0);
        EXPECT_EQ(m_mgr.NumPausedItems(), include ? 2u : 1u);
        g_heard.clear();
        Step();
        EXPECT_EQ(Runs(), include ? std::vector<u32>{} : std::vector<u32>{200});
        m_mgr.ClearPendingItems(nullptr, nullptr, 0);
    }
    resume->Release();
    stop->Release();
}

TEST_F(PendingFilterTest, ActionAndPlayingIdFamiliesSelectByActionIdAndPlay) {
    ASSERT_EQ(m_playing.AddPlayingID(7, 2, 1, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    ASSERT_EQ(m_playing.AddPlayingID(8, 2, 1, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    CAuAction* a = m_actions[0]; // ID 100
    CAuAction* b = m_actions[1]; // ID 101
    // Three records: a with ID 7, a with ID 8, and b with ID 7.
    Schedule(a, 7);
    Schedule(a, 8);
    Schedule(b, 7);
    m_playing.RemovePendingAction(7);
    m_playing.RemovePendingAction(8);

    m_mgr.PausePendingItemsOfActionAndPlayingID(100, 8);
    EXPECT_EQ(m_mgr.NumPausedItems(), 1u);
    m_mgr.PausePendingItemsOfAction(a); // the paused one gains a level, the other is paused
    EXPECT_EQ(m_mgr.NumPausedItems(), 2u);
    // Playing ID 0 matches a's records of every play. The one at level 2 drops to 1, and the one
    // at level 1 goes back to pending, leaving one paused.
    m_mgr.ResumePausedItemsOfActionAndPlayingID(100, 0);
    EXPECT_EQ(m_mgr.NumPausedItems(), 1u) << "the twice-paused record needs a second resume";
    m_mgr.ResumePausedItemsOfAction(a);
    EXPECT_EQ(m_mgr.NumPausedItems(), 0u);

    // Zero names no play for the playing-ID family.
    m_mgr.PausePendingItemsOfPlayingID(0);
    m_mgr.RemovePendingItemsOfPlayingID(0);
    EXPECT_EQ(m_mgr.NumPendingItems(), 3u);
    // Both of 7's records, a's and b's, are paused twice, so one resume of 7 leaves both still
    // paused.
    m_mgr.PausePendingItemsOfPlayingID(7);
    m_mgr.PausePendingItemsOfPlayingID(7);
    EXPECT_EQ(m_mgr.NumPausedItems(), 2u);
    m_mgr.ResumePausedItemsOfPlayingID(7);
    EXPECT_EQ(m_mgr.NumPausedItems(), 2u);
    // Removes a/7 from the paused list and a/8 from the pending list. ID 8 had only that record,
    // so it ends.
    m_mgr.StopPendingItemsOfActionAndPlayingID(100, 0); // a's records, paused or not
    EXPECT_EQ(m_mgr.NumPausedItems(), 1u);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    EXPECT_FALSE(m_playing.IsLive(8));
    // Removes b/7, the last record of ID 7, so 7 ends too. Nothing ever ran.
    m_mgr.RemovePendingItemsOfPlayingID(7);
    EXPECT_EQ(m_mgr.NumPausedItems(), 0u);
    EXPECT_FALSE(m_playing.IsLive(7));
    EXPECT_EQ(Count("run", 100) + Count("run", 101), 0);
}

TEST_F(PendingActionsTest, ADelayedPlayRemovedBeforeItFiresEndsItsPlayingIdOnce) {
    TestNode* sound = TestNode::Make(50, AuNodeCategory_Sound);
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 500 * 48, 0, 0); // 500 ms at 48 kHz
    Post(21, {play});
    EXPECT_TRUE(m_playing.IsLive(21));
    EXPECT_EQ(Count("notify", 1), 1) << "a queued play hears of it";
    // The queued record holds the second reference.
    EXPECT_EQ(play->m_lRef, 2u);
    // 24000 samples is about 23.4 frames at 1024 per frame, so the record is still pending after
    // ten Steps.
    Step(10);

    // Message 31 with kind 0 on the play's target.
    EXPECT_EQ(ExecuteActionOnNode(sound, nullptr, 0, 0, AuCurveInterpolation_Linear, 21), AuResultSuccess);
    // The call removed the queued record. That was the last count on ID 21, so the ID ended right
    // there and reported once.
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    EXPECT_EQ(Count("notify", 1), 2) << "and of its removal";
    EXPECT_EQ(Count("run", 1), 0);
    EXPECT_EQ(play->m_lRef, 1u);
    EXPECT_FALSE(m_playing.IsLive(21));
    ASSERT_EQ(g_ended.size(), 1u);
    EXPECT_EQ(g_ended[0].playingID, 21u);
    EXPECT_EQ(g_ended[0].pCookie, &g_cookie);
    // Thirty more frames pass the frame the record was due (about 23). Neither a run nor a second
    // end follows.
    Step(30);
    EXPECT_EQ(g_ended.size(), 1u);
    EXPECT_EQ(Count("run", 1), 0);
    play->Release();
    sound->Release();
}

TEST_F(PendingActionsTest, ARecordHoldsItsGameObjectAndExternalSourcesUntilItGoes) {
    CAuRegisteredObj* object = MakeObject(3);
    // Zero-initialised. Only the array's lifetime is under test, not its contents.
    const AuExternalSourceInfo info{};
    AuExternalSourceArray* sources = AuExternalSourceArray::Create(1, &info);
    ASSERT_NE(sources, nullptr);
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 1024, 0, 0);
    Schedule(play, 0, object, sources);
    // The record's reference comes on top of MakeObject's.
    EXPECT_EQ(object->RefCount(), 2u);
    sources->Release(); // the record's reference keeps it
    object->Release();
    // After the caller's release, only the record keeps the object, and likewise the array. When
    // the record runs and goes, both are freed, which TearDown's pool check confirms.
    EXPECT_EQ(object->RefCount(), 1u);
    Step();
    EXPECT_EQ(Count("run", 1), 1);
    play->Release(); // TearDown finds the object and the array freed
}

// The targets go through the node's own action execution after the pending records.
TEST_F(PendingActionsTest, ExecuteActionOnNodeActsOnPendingRecordsThenOnTheNode) {
    TestNode* sound = TestNode::Make(50, AuNodeCategory_Sound);
    CAuRegisteredObj* object = MakeObject(4);
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 1024, 0, 0);
    const struct {
        u32 kind;
        u32 request;
        u32 pending, paused; // left after the call, from one pending and one paused record
    } cases[] = {{0, AuActionExec_Stop, 0, 0},
                 {1, AuActionExec_Pause, 0, 2},
                 {2, AuActionExec_Resume, 2, 0},
                 {3, AuActionExec_Break, 0, 1}, // paused plays are left
                 {4, AuActionExec_ReleaseModulators, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The first record is paused before the second is scheduled, giving one of each.
        Schedule(play, 0, object);
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        Schedule(play, 0, object);
        sound->executed.clear();
        // Playing ID 9 matches no record, yet the node still receives the request; executed[0]
        // shows it with ID 9.
        EXPECT_EQ(ExecuteActionOnNode(sound, object, c.kind, 300, AuCurveInterpolation_SmoothS, 9),
                  AuResultSuccess);
        // Playing ID 9 matches no record: a second call with any play does.
        EXPECT_EQ(m_mgr.NumPendingItems() + m_mgr.NumPausedItems(), 2u);
        EXPECT_EQ(ExecuteActionOnNode(sound, object, c.kind, 300, AuCurveInterpolation_SmoothS, 0),
                  AuResultSuccess);
        EXPECT_EQ(m_mgr.NumPendingItems(), c.pending);
        EXPECT_EQ(m_mgr.NumPausedItems(), c.paused);
        // One entry per call. The second, made with playing ID 0, is the one checked field by
        // field.
        ASSERT_EQ(sound->executed.size(), 2u);
        const AuActionExec& exec = sound->executed[1];
        EXPECT_EQ(exec.kind, c.request);
        EXPECT_EQ(exec.pGameObj, object);
        EXPECT_EQ(exec.playingID, 0u);
        EXPECT_EQ(exec.transitionTimeMs, 300);
        EXPECT_EQ(exec.eCurve, AuCurveInterpolation_SmoothS);
        EXPECT_EQ(sound->executed[0].playingID, 9u);
        m_mgr.ClearPendingList();
        m_mgr.ClearPausedList();
    }
    // Kind 5 lies past the five handled kinds, so the call is refused.
    EXPECT_EQ(ExecuteActionOnNode(sound, object, 5, 0, AuCurveInterpolation_Linear, 0),
              AuResultInvalidParameter);
    EXPECT_EQ(ExecuteActionOnNode(nullptr, object, 0, 0, AuCurveInterpolation_Linear, 0), AuResultIDNotFound);
    play->Release();
    object->Release();
    sound->Release();
}

TEST_F(PendingActionsTest, AnActionWhoseTargetHasGoneRunsWithItsOwnResultAndFreesEverything) {
    ASSERT_EQ(m_playing.AddPlayingID(5, 10, 1, EndOfEvent, &g_cookie, AU_EndOfEvent, nullptr),
              AuResultSuccess);
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 404);
    play->result = AuResultIDNotFound;
    // No delay yet, so the record runs at once and Execute's answer comes back through Schedule.
    EXPECT_EQ(Schedule(play, 5), AuResultIDNotFound);
    play->SetPropValue(AuPropID_Delay, 1024, 0, 0);
    // Now delayed, so queued, and Schedule answers success.
    EXPECT_EQ(Schedule(play, 5), AuResultSuccess);
    m_playing.RemovePendingAction(5);
    // The post's own count is gone, but the queued record keeps ID 5 live until its run on the
    // next Step.
    EXPECT_TRUE(m_playing.IsLive(5));
    Step();
    // Both the immediate run and the queued one executed, even though each answered IDNotFound.
    EXPECT_EQ(Count("run", 1), 2);
    EXPECT_FALSE(m_playing.IsLive(5));
    EXPECT_EQ(g_ended.size(), 1u);
    // A missing target is under no node, and an exception list judges it by the ID it names.
    RecordingPlay* lost = MakeAction<RecordingPlay>(2, AU_ACTION_PLAY, 404, true);
    lost->SetPropValue(AuPropID_Delay, 1024, 0, 0);
    TestNode* node = TestNode::Make(404, AuNodeCategory_Sound); // a node, not the bus it names
    Schedule(lost);
    // Node 404 shares the ID but is not the bus the record names, so nothing is cleared.
    m_mgr.ClearPendingItems(node, nullptr, 0);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    node->Release();
    const AuActionException asBus{404, 1};
    const AuActionException asNode{404, 0};
    // The exception matching the record's bus flag spares it. The node form does not, so the
    // second call clears it.
    m_mgr.ClearPendingItemsExcept(nullptr, &asBus, 1, 0);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    m_mgr.ClearPendingItemsExcept(nullptr, &asNode, 1, 0);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    lost->Release();
    play->Release();
}

TEST_F(PendingActionsTest, PlayAndContinueHearsOfQueueAndLaunchOnlyWithItsStateButAlwaysOfRemoval) {
    RecordingNext* next = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    // At a delay of three frames, play-and-continue runs two frames on, so Step(2) reaches the
    // run.
    next->SetPropValue(AuPropID_Delay, 3 * 1024, 0, 0); // two frames after the look-ahead
    for (const u8 state : {0, 1}) {
        SCOPED_TRACE(state);
        g_heard.clear();
        next->SetState(state);
        Schedule(next);
        Step(2);
        const std::vector<std::string> expected =
            state ? std::vector<std::string>{"notify", "notify", "run"} : std::vector<std::string>{"run"};
        std::vector<std::string> heard;
        for (const Heard& h : g_heard)
            heard.push_back(h.what);
        EXPECT_EQ(heard, expected);
    }
    next->SetState(0);
    g_heard.clear();
    Schedule(next);
    // Even with state 0, clearing the record reports the removal once.
    m_mgr.ClearPendingItems(nullptr, nullptr, 0);
    EXPECT_EQ(Count("notify", 1), 1);
    next->Release();
}

TEST_F(PendingActionsTest, PendingPlayRemovalAsksPlayAndContinueWhetherItIsDone) {
    TestNode* sound = TestNode::Make(50, AuNodeCategory_Sound);
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    RecordingNext* next = MakeAction<RecordingNext>(2, AU_ACTION_PLAY_AND_CONTINUE, 50);
    play->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    next->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    for (const bool done : {false, true}) {
        SCOPED_TRACE(done);
        next->done = done;
        next->asked.clear();
        // The first pair is paused, with the include flag set, before the second pair is
        // scheduled. That gives a pending and a paused record of each action.
        Schedule(play);
        Schedule(next);
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        Schedule(play);
        Schedule(next);
        m_mgr.RemovePendingPlayActions(sound, nullptr, 0);
        // The pending play always goes; the play-and-continue records, pending and paused, when
        // done; the paused play stays.
        EXPECT_EQ(m_mgr.NumPendingItems(), done ? 0u : 1u);
        EXPECT_EQ(m_mgr.NumPausedItems(), done ? 1u : 2u);
        // Each play-and-continue record, paused and pending, is asked once with the sound node,
        // whatever the answer.
        EXPECT_EQ(next->asked, (std::vector<CAuNodeBase*>{sound, sound}));
        m_mgr.ClearPendingList();
        m_mgr.ClearPausedList();
    }
    play->Release();
    next->Release();
    sound->Release();
}

TEST_F(PendingActionsTest, StoppingTheItemsOfAnActionFollowsItsMode) {
    RecordingNext* next = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    RecordingNext* other = MakeAction<RecordingNext>(2, AU_ACTION_PLAY_AND_CONTINUE, 50);
    next->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    other->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    const struct {
        u32 mode;
        bool done;
        u32 pending, paused; // of one each, plus the other action's record pending
    } cases[] = {{1, true, 2, 1}, {4, true, 2, 1},  {2, false, 2, 1},
                 {2, true, 1, 0}, {3, false, 1, 1}, {3, true, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " done " << c.done);
        next->done = c.done;
        // The first record of next is paused before its second record and other's record are
        // scheduled.
        Schedule(next);
        m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
        Schedule(next);
        Schedule(other);
        m_mgr.StopPendingItemsOfAction(next, nullptr, c.mode);
        EXPECT_EQ(m_mgr.NumPendingItems(), c.pending);
        EXPECT_EQ(m_mgr.NumPausedItems(), c.paused);
        m_mgr.ClearPendingList();
        m_mgr.ClearPausedList();
    }
    next->Release();
    other->Release();
}

TEST_F(PendingActionsTest, PausingOneRecordTakesThePlayAndContinuePauseCount) {
    RecordingNext* next = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    RecordingPlay* play = MakeAction<RecordingPlay>(2, AU_ACTION_PLAY, 50);
    next->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    play->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    AuCustomPlayParams params;
    CAuPendingAction* nextRecord = CAuPendingAction::Create(next, nullptr, params, 0);
    CAuPendingAction* playRecord = CAuPendingAction::Create(play, nullptr, params, 0);
    m_mgr.EnqueueOrExecute(nextRecord);
    m_mgr.EnqueueOrExecute(playRecord);

    // On a pending record, a pause count of 3 gives level 2, and the action's count is taken back
    // to 0.
    next->SetPauseCount(3);
    m_mgr.PausePendingItem(nextRecord);
    EXPECT_EQ(nextRecord->uPauseLevel, 2u);
    EXPECT_EQ(next->PauseCount(), 0u);
    next->SetPauseCount(2);
    // Level 2 plus the count of 2 gives 4.
    m_mgr.PausePendingItem(nextRecord); // already paused: gains the count
    EXPECT_EQ(nextRecord->uPauseLevel, 4u);
    m_mgr.PausePendingItem(playRecord);
    // A second pause leaves a plain play record at level 1. Only the play-and-continue count adds
    // levels here.
    m_mgr.PausePendingItem(playRecord);
    EXPECT_EQ(playRecord->uPauseLevel, 1u);
    for (u32 i = 0; i < 4; ++i)
        m_mgr.ResumePausedPendingItems(nullptr, nullptr, false, 0);
    EXPECT_EQ(m_mgr.NumPausedItems(), 1u) << "the fifth resume frees the play-and-continue record";
    m_mgr.ResumePausedPendingItems(nullptr, nullptr, false, 0);
    EXPECT_EQ(m_mgr.NumPendingItems(), 2u);

    // Removing one record by itself.
    m_mgr.RemovePendingItem(playRecord);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    EXPECT_EQ(Count("notify", 2), 2);
    m_mgr.ClearPendingList();
    next->Release();
    play->Release();
}

TEST_F(PendingActionsTest, PlayAndContinueFadesActOnTheirRecordOnceDone) {
    RecordingNext* next = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    RecordingAction* stop = MakeAction<RecordingAction>(2, kStopType, 50);
    next->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    stop->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    // Never dereferenced by the test. They are only compared with what the action's two slots hold
    // afterwards, and ForgetTransition drops them before Release.
    auto* first = reinterpret_cast<CAuTransition*>(0x10);
    auto* second = reinterpret_cast<CAuTransition*>(0x20);
    const struct {
        u32 key;
        bool done;
        bool firstKept, secondKept;
        u32 pending, paused;
    } cases[] = {
        {AU_TRANSITION_KEY_FADE_STOP, false, true, true, 1, 0},
        {AU_TRANSITION_KEY_FADE_PLAY, true, false, true, 1, 0},
        {AU_TRANSITION_KEY_FADE_STOP, true, false, true, 0, 0},
        {AU_TRANSITION_KEY_FADE_RESUME, true, true, false, 1, 0},
        {AU_TRANSITION_KEY_FADE_PAUSE, true, true, false, 0, 1},
        {AU_TRANSITION_KEY_RTPC, true, true, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key << " done " << c.done);
        next->SetTransition(0, first, nullptr);
        next->SetTransition(1, second, nullptr);
        // Set again each round; the pause and resume cases expect it back at 0.
        next->SetPauseCount(1);
        AuCustomPlayParams params;
        CAuPendingAction* record = CAuPendingAction::Create(next, nullptr, params, 0);
        m_mgr.EnqueueOrExecute(record);
        m_mgr.OnPlayAndContinueTransition(*record, c.key, 0.0f, c.done);
        EXPECT_EQ(next->Transition(0) == first, c.firstKept);
        EXPECT_EQ(next->Transition(1) == second, c.secondKept);
        EXPECT_EQ(m_mgr.NumPendingItems(), c.pending);
        EXPECT_EQ(m_mgr.NumPausedItems(), c.paused);
        if (c.key == AU_TRANSITION_KEY_FADE_PAUSE || c.key == AU_TRANSITION_KEY_FADE_RESUME) {
            EXPECT_EQ(next->PauseCount(), 0u);
        }
        m_mgr.ClearPendingList();
        m_mgr.ClearPausedList();
    }
    next->ForgetTransition(0);
    next->ForgetTransition(1);
    // Any other action's record is left alone.
    AuCustomPlayParams params;
    CAuPendingAction* record = CAuPendingAction::Create(stop, nullptr, params, 0);
    m_mgr.EnqueueOrExecute(record);
    // The stop action is no play-and-continue, so its record stays pending even for a finished
    // stop fade.
    m_mgr.OnPlayAndContinueTransition(*record, AU_TRANSITION_KEY_FADE_STOP, 0.0f, true);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    m_mgr.ClearPendingList();
    next->Release();
    stop->Release();
}

TEST_F(PendingActionsTest, ARecordFollowsItsActionsFadesThroughTheTransitionManager) {
    CAuTransitionMgr transitions;
    ASSERT_EQ(transitions.Init(8), AuResultSuccess);
    g_pTransitionMgr = &transitions;
    transitions.ProcessTransitionsList(g_frame); // fades start now
    RecordingNext* next = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    next->SetPropValue(AuPropID_Delay, 8 * 1024, 0, 0);
    AuCustomPlayParams params;
    CAuPendingAction* record = CAuPendingAction::Create(next, nullptr, params, 0);
    m_mgr.EnqueueOrExecute(record);

    // A stop fade of two buffers: the record goes when it is done.
    AuTransitionParams fade;
    fade.pTarget = record;
    fade.uTargetKey = AU_TRANSITION_KEY_FADE_STOP;
    fade.fStartValue = 1.0f;
    fade.lDurationMs = 42;
    // The record is the fade's target, and slot 0 ties the fade to the action and this record.
    CAuTransition* stopFade = transitions.AddTransition(fade, true);
    ASSERT_NE(stopFade, nullptr);
    next->SetTransition(0, stopFade, record);
    // After one buffer the fade is still running and the record stays pending. After the second it
    // is done, so the record goes and slot 0 is cleared.
    transitions.ProcessTransitionsList(g_frame + 1);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    transitions.ProcessTransitionsList(g_frame + 2);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    EXPECT_EQ(next->Transition(0), nullptr);

    // Ending the fades of an action's pending records detaches them.
    record = CAuPendingAction::Create(next, nullptr, params, 0);
    m_mgr.EnqueueOrExecute(record);
    fade.pTarget = record;
    fade.lDurationMs = 1000;
    CAuTransition* longFade = transitions.AddTransition(fade, true);
    next->SetTransition(0, longFade, record);
    m_mgr.StopPlayAndContinueTransitionsOf(nullptr, nullptr, 99); // another play: kept
    // Still used by the record, since playing ID 99 is not this record's.
    EXPECT_EQ(longFade->UserCount(), 1u);
    m_mgr.StopPlayAndContinueTransitions(next);
    // The fade is detached and slot 0 cleared, but the record itself stays pending, even after the
    // next transition pass.
    EXPECT_EQ(longFade->UserCount(), 0u);
    EXPECT_EQ(next->Transition(0), nullptr);
    transitions.ProcessTransitionsList(g_frame + 3);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);

    longFade = transitions.AddTransition(fade, true);
    next->SetTransition(1, longFade, record);
    const AuActionException spare{50, 0};
    m_mgr.ResumePausedPendingItemsExcept(nullptr, true, &spare, 1, 0); // its target is spared
    EXPECT_EQ(longFade->UserCount(), 1u);
    // With no exception list, the record is not spared, and its slot-1 fade is detached as well.
    m_mgr.ResumePausedPendingItemsExcept(nullptr, true, nullptr, 0, 0);
    EXPECT_EQ(longFade->UserCount(), 0u);
    m_mgr.ClearPendingList();
    next->Release();
    transitions.Term();
    g_pTransitionMgr = nullptr;
}

TEST_F(PendingActionsTest, AnInstanceThatGoesIsForgottenByThePlayAndContinueRecordsThatFollowIt) {
    RecordingNext* a = MakeAction<RecordingNext>(1, AU_ACTION_PLAY_AND_CONTINUE, 50);
    RecordingNext* b = MakeAction<RecordingNext>(2, AU_ACTION_PLAY_AND_CONTINUE, 50);
    RecordingNext* c = MakeAction<RecordingNext>(3, AU_ACTION_PLAY_AND_CONTINUE, 50);
    // Never dereferenced by the test. Only their identity in the actions' previous-instance field
    // is checked.
    auto* gone = reinterpret_cast<CAuPlaybackInstance*>(0x100);
    auto* still = reinterpret_cast<CAuPlaybackInstance*>(0x200);
    for (RecordingNext* next : {a, b, c})
        next->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    a->SetPreviousInstance(gone);
    b->SetPreviousInstance(gone);
    c->SetPreviousInstance(still);
    Schedule(a);
    m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
    Schedule(b);
    Schedule(c);
    // Both lists are searched: a's record is paused while b's and c's are pending. Only actions
    // that followed `gone` are reset.
    m_mgr.ClearPlayAndContinueRef(gone);
    EXPECT_EQ(a->PreviousInstance(), nullptr) << "paused";
    EXPECT_EQ(b->PreviousInstance(), nullptr) << "pending";
    EXPECT_EQ(c->PreviousInstance(), still);
    m_mgr.ClearPendingList();
    m_mgr.ClearPausedList();
    for (RecordingNext* next : {a, b, c})
        next->Release();
}

TEST_F(PendingActionsTest, TerminationRemovesThePausedThenThePendingRecords) {
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    // Two records on ID 40 are paused. Then one record on 41 is queued.
    Post(40, {play, play});
    m_mgr.PausePendingItemsOfPlayingID(40);
    Post(41, {play});
    EXPECT_EQ(m_mgr.NumPausedItems(), 2u);
    EXPECT_EQ(m_mgr.NumPendingItems(), 1u);
    m_mgr.Term();
    // Three records, each reported on queueing and on removal.
    EXPECT_EQ(Count("notify", 1), 6);
    ASSERT_EQ(g_ended.size(), 2u);
    // ID 40 ends first, showing the paused list was emptied before the pending list.
    EXPECT_EQ(g_ended[0].playingID, 40u);
    EXPECT_EQ(g_ended[1].playingID, 41u);
    EXPECT_EQ(play->m_lRef, 1u);
    play->Release();
}

// A pool small enough to run dry on purpose.
class PendingActionsSmallPoolTest : public PendingActionsTest {
protected:
    PendingActionsSmallPoolTest() : PendingActionsTest(512u << 10) {}
    // Takes blocks from the pool, largest size first, until it refuses each size down to 16 bytes.
    // Any further link the manager needs then fails to allocate.
    void Exhaust() {
        for (const u32 size : {16384u, 1024u, 64u, 16u})
            while (void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, size))
                m_blocks.push_back(block);
    }
    void Refill() {
        for (void* block : m_blocks)
            AU::MemoryMgr::Free(g_DefaultPoolId, block);
        m_blocks.clear();
    }
    std::vector<void*> m_blocks;
};

TEST_F(PendingActionsSmallPoolTest, ARefusedInsertionRemovesTheRecordAndBalancesTheCount) {
    RecordingPlay* play = MakeAction<RecordingPlay>(1, AU_ACTION_PLAY, 50);
    RecordingPlay* filler = MakeAction<RecordingPlay>(2, AU_ACTION_PLAY, 50);
    play->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    filler->SetPropValue(AuPropID_Delay, 4096, 0, 0);
    // Thirty-two records use every link of the block, so the next record would need a link from
    // the exhausted pool.
    for (u32 i = 0; i < 32; ++i)
        Schedule(filler); // every link of the block
    ASSERT_EQ(m_playing.AddPlayingID(30, 10, 1, EndOfEvent, &g_cookie, AU_EndOfEvent, nullptr),
              AuResultSuccess);
    AuCustomPlayParams params;
    params.playingID = 30;
    CAuPendingAction* record = CAuPendingAction::Create(play, nullptr, params, 0);
    ASSERT_NE(record, nullptr);
    Exhaust();
    // The refused record is removed without any notification, and its reference on play is
    // released, leaving play at 1.
    EXPECT_EQ(m_mgr.EnqueueOrExecute(record), AuResultNoMemory);
    EXPECT_EQ(m_mgr.NumPendingItems(), 32u);
    EXPECT_EQ(Count("notify", 1), 0) << "never queued, so never told";
    EXPECT_EQ(play->m_lRef, 1u);
    // No record holds ID 30, so dropping the post's own count ends it.
    m_playing.RemovePendingAction(30); // the post itself
    EXPECT_FALSE(m_playing.IsLive(30));
    EXPECT_EQ(g_ended.size(), 1u);
    Refill();

    // A pause that finds no link for the 33rd record removes it.
    Post(31, {play});
    Exhaust();
    // The 32 fillers fit the paused list's links. The 33rd record, the play, finds none and is
    // removed, which ends ID 31.
    m_mgr.PausePendingItems(nullptr, nullptr, true, 0);
    EXPECT_EQ(m_mgr.NumPausedItems(), 32u);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    EXPECT_EQ(Count("notify", 1), 2) << "queued, then removed";
    EXPECT_FALSE(m_playing.IsLive(31));
    EXPECT_EQ(g_ended.size(), 2u);
    Refill();

    // So does a resume that finds no link for the 33rd record going back.
    Post(32, {play});
    // The fillers are still paused from before. Adding 32's record gives 33.
    m_mgr.PausePendingItemsOfPlayingID(32);
    EXPECT_EQ(m_mgr.NumPausedItems(), 33u);
    Exhaust();
    // The fillers go back to the pending list. The play's record finds no link, is removed, and ID
    // 32 ends: two more notifications, four in all.
    m_mgr.ResumePausedPendingItems(nullptr, nullptr, false, 0);
    EXPECT_EQ(m_mgr.NumPausedItems(), 0u);
    EXPECT_EQ(m_mgr.NumPendingItems(), 32u);
    EXPECT_EQ(Count("notify", 1), 4);
    EXPECT_FALSE(m_playing.IsLive(32));
    EXPECT_EQ(g_ended.size(), 3u);
    Refill();
    // Four Steps cover the fillers' 4096-sample delay, and all 32 run.
    Step(4);
    EXPECT_EQ(Count("run", 2), 32);
    EXPECT_EQ(m_mgr.NumPendingItems(), 0u);
    // A null record is refused outright.
    EXPECT_EQ(m_mgr.EnqueueOrExecute(nullptr), AuResultInvalidParameter);
    EXPECT_EQ(CAuPendingAction::Create(nullptr, nullptr, AuCustomPlayParams{}, 0), nullptr);
    play->Release();
    filler->Release();
}

} // namespace
