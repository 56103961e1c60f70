// The context tree and the sequencer driven frame by frame as the audio pass drives them (the
// transitions, then the music frame callback), with no audio thread: fades, pauses, stops, the
// clock and its speed, the end of a play, and state changes held for a sync point, read back from
// the message ring.
#include "MusicFakes.h"
#include "MusicManagersFixture.h"
#include "core/AuAudioMgr.h"
#include "core/AuMsgPayloads.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"

#include <AuDefaultPoolTest.h>

#include <cmath>
#include <string>

namespace {

using au_test::kBar;
using au_test::kSyncNextBar;
using au_test::RecordingChild;
using au_test::RecordingNode;
using au_test::TimelineCtx;

// Every callback type RecordCallback receives, in the order it arrives. It is global because
// RecordCallback is registered with a null cookie and so has no fixture to write to. SetUp clears
// it, and several tests clear it again just before the window they check.
std::vector<AuCallbackType> g_callbacks;
// The user cue name of each AU_MusicSyncUserCue callback, in arrival order, so tests can tell
// which markers were posted as well as how many.
std::vector<std::string> g_cues;

// The callback that Start registers for every playing ID it adds. The cue name is copied into a
// std::string, so the recorded value does not depend on the callback's pointer staying valid after
// it returns.
void RecordCallback(AuCallbackType type, AuCallbackInfo* info) {
    g_callbacks.push_back(type);
    if (type == AU_MusicSyncUserCue)
        g_cues.push_back(static_cast<AuMusicSyncCallbackInfo*>(info)->pszUserCueName);
}

class MusicTreeTest : public au_test::MusicManagersFixture {
protected:
    MusicTreeTest() : MusicManagersFixture(false) {}

    // The globals are cleared before the base SetUp runs, so nothing recorded by an earlier test
    // can leak into this one's expectations.
    void SetUp() override {
        g_callbacks.clear();
        g_cues.clear();
        MusicManagersFixture::SetUp();
    }
    // Runs once the fixture's music has ended and checks that every TimelineCtx a test made has
    // been destroyed, including those released only through the play.
    void AfterMusicEnds() override { EXPECT_EQ(TimelineCtx::s_live, 0u); }

    // A root started with its creator's reference already given back: the play holds it.
    TimelineCtx* Start(AuPlayingID playingID, AuMusicFade fade = {}, u32 flags = 0) {
        // Playing ID 0 is never registered. The refusal test expects Start(0) to return null
        // without the node counting anything.
        if (playingID) {
            EXPECT_EQ(m_playing.AddPlayingID(playingID, 9, 77, RecordCallback, nullptr, flags, nullptr),
                      AuResultSuccess);
        }
        // A null parent makes the context a root. A context made with a root as its parent shares
        // that root's sequencer instead.
        auto* ctx = AuMusicNew<TimelineCtx>(nullptr, &m_node);
        // Reference order: the creator holds a reference across Play and gives it back afterwards.
        // On success the play's own reference keeps the root alive. On refusal this Release
        // destroys it, so the function returns null rather than a dangling pointer.
        ctx->AddRef();
        AuMusicPlayParams params;
        params.gameObjID = 9;
        params.playingID = playingID;
        params.fade = fade;
        const AURESULT result = ctx->Play(params);
        // Called whether Play succeeded or not. Once the root is released, the playing ID then
        // depends only on the play, and IsLive turns false.
        if (playingID) m_playing.RemovePendingAction(playingID);
        ctx->Release();
        return result == AuResultSuccess ? ctx : nullptr;
    }

    // Every context these tests make plays this node. Its recorded calls show as {3, -3} pairs
    // once a play has been counted and given back. Its speed and refuse fields let tests steer it.
    RecordingNode m_node;
};

// Both roots get the same windows of {clock, length}, 1024 samples each from clock 0. A speed
// change to 0.5 leaves the fourth window at 1024 until MusicEngineRequestSpeedRefresh is called.
// After that, windows five and six are 512 long: 4096 and 4608.
TEST_F(MusicTreeTest, EveryFrameHandsEachRootTheNextWindowAtItsSpeed) {
    TimelineCtx* a = Start(1);
    TimelineCtx* b = Start(2);
    for (int i = 0; i < 3; ++i)
        Frame();
    using W = std::vector<std::pair<u64, u32>>;
    EXPECT_EQ(a->windows, (W{{0, 1024}, {1024, 1024}, {2048, 1024}}));
    EXPECT_EQ(b->windows, a->windows);
    // The speed is read again only on request.
    m_node.speed = 0.5f;
    RecordingChild voice;
    b->AddChild(&voice);
    Frame();
    EXPECT_EQ(b->windows.back(), (std::pair<u64, u32>{3072, 1024}));
    MusicEngineRequestSpeedRefresh(1);
    Frame();
    Frame();
    // The next frame after the request, for every play.
    for (TimelineCtx* root : {a, b}) {
        EXPECT_EQ(root->windows[4], (std::pair<u64, u32>{4096, 512}));
        EXPECT_EQ(root->windows[5], (std::pair<u64, u32>{4608, 512}));
    }
    ASSERT_FALSE(voice.params.empty());
    EXPECT_EQ(voice.params.back(), (std::pair<u32, f32>{54, 0.5f}));
    // The engine's MIDI handler counts one step per frame, six in all, whatever the speed.
    EXPECT_EQ(m_engine->pMidiHandler->FramesAdvanced(), 6u);
    // Each play's MIDI router follows its clock.
    EXPECT_EQ(b->Sequencer()->MidiRouter().FramesAdvanced(), 6u);
    // The router counts samples at the play's speed: four full frames plus two halved ones, 4 ×
    // 1024 + 2 × 512 = 5120.
    EXPECT_EQ(b->Sequencer()->MidiRouter().SamplesAdvanced(), 4 * 1024u + 2 * 512u);
    EXPECT_EQ(b->Sequencer()->MidiRouter().Speed(), 0.5f);
    b->RemoveChild(&voice);
}

// UsableSpeed maps zero, negative, NaN and infinite speeds to 1 and keeps a usable one such as
// 0.25. FrameStep multiplies and rounds half away from zero: 3 × 0.5 = 1.5 gives 2, and 5 × 0.1 =
// 0.5 gives 1. The product 1024 × 1e30 saturates at the largest u32.
TEST_F(MusicTreeTest, UnusableSpeedsPlayAtOneAndTheStepRoundsHalfAwayFromZero) {
    for (f32 speed : {0.0f, -2.0f, std::nanf(""), INFINITY})
        EXPECT_EQ(CAuMusicSequencer::UsableSpeed(speed), 1.0f) << speed;
    EXPECT_EQ(CAuMusicSequencer::UsableSpeed(0.25f), 0.25f);
    const struct {
        u32 frame;
        f32 speed;
        u32 step;
    } cases[] = {{1024, 1.0f, 1024}, {1024, 0.5f, 512},  {1024, 1.5f, 1536},
                 {3, 0.5f, 2},       {1024, 1e30f, ~0u}, {5, 0.1f, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CAuMusicSequencer::FrameStep(c.frame, c.speed), c.step) << c.frame << " x " << c.speed;
}

// The middle root ends at clock 1500, inside the second frame [1024, 2048). The roots before and
// after it still get their windows in that frame and the next, so removing a root during the walk
// skips nothing.
TEST_F(MusicTreeTest, ARootThatEndsInItsOwnFrameLeavesTheWalkIntact) {
    TimelineCtx* first = Start(1);
    TimelineCtx* middle = Start(2);
    TimelineCtx* last = Start(3);
    middle->endAt = 1500;
    Frame();
    Frame();
    EXPECT_EQ(TimelineCtx::s_live, 2u);
    Frame();
    EXPECT_EQ(first->windows.size(), 3u);
    EXPECT_EQ(last->windows.size(), 3u);
    EXPECT_FALSE(m_playing.IsLive(2));
    EXPECT_TRUE(m_playing.IsLive(1));
    // The newest root is first in the list of tops and the oldest is last, with the ended one
    // unlinked from between them.
    EXPECT_EQ(m_engine->pFirstTop, last);
    EXPECT_EQ(m_engine->pLastTop, first);
}

TEST_F(MusicTreeTest, TheLastReleaseOfTheRootEndsThePlayOnce) {
    // With AU_MusicPlayStarted among the flags, the started callback is already delivered by the
    // time Start returns.
    TimelineCtx* root = Start(7, {}, CAuMusicTopCtx::kFlagSegmentInfo | AU_MusicPlayStarted);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(g_callbacks, std::vector<AuCallbackType>{AU_MusicPlayStarted});
    // A child context adds its reference to the root, so ending the play has to wait for the
    // child's release as well as the stop.
    auto* child = AuMusicNew<TimelineCtx>(root, &m_node);
    child->AddRef();
    child->SetPlaying();
    EXPECT_EQ(root->RefCount(), 2u) << "the play's and the child's";
    Frame();
    Frame();
    AuSegmentInfo info{};
    EXPECT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(7, info, false), AuResultSuccess);
    EXPECT_EQ(info.iActiveDuration, 2000);
    EXPECT_EQ(info.iCurrentPosition, 1) << "the answer of the latest frame, asked before its window";
    root->StopWithFade({}, AuMusicNoStopOffset);
    EXPECT_TRUE(child->IsStopping()) << "a stop at no particular offset waits for the frame's end";
    Frame();
    EXPECT_TRUE(m_playing.IsLive(7)) << "the child still holds the root";
    // The node's count of 3 stays while the child holds the root. The matching -3 comes only from
    // the last release, and only once.
    EXPECT_EQ(m_node.calls, std::vector<i32>{3});
    child->Release();
    EXPECT_EQ(TimelineCtx::s_live, 0u);
    EXPECT_FALSE(m_playing.IsLive(7));
    EXPECT_EQ(m_node.calls, (std::vector<i32>{3, -3}));
    EXPECT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(7, info, false), AuResultFail);
    EXPECT_EQ(m_engine->pFirstTop, nullptr);
    // A zero timeout only polls: the terminate event is already signalled once the last top-level
    // play is gone.
    EXPECT_EQ(WaitForSingleObject(m_engine->hTermEvent, 0), WAIT_OBJECT_0);
}

TEST_F(MusicTreeTest, APlayIsRefusedWithoutAPlayingIDOrWhenTheNodeRefuses) {
    // Refused before the node is touched, so no count is left that would have to be undone.
    EXPECT_EQ(Start(0), nullptr);
    EXPECT_TRUE(m_node.calls.empty()) << "nothing counted that could never be given back";
    m_node.refuse = true;
    // A node that refuses still sees its count given back: {3, -3} with no root listed and no
    // context left alive.
    EXPECT_EQ(Start(4), nullptr);
    EXPECT_EQ(m_node.calls, (std::vector<i32>{3, -3}));
    EXPECT_EQ(m_engine->pFirstTop, nullptr);
    EXPECT_EQ(TimelineCtx::s_live, 0u);
}

// levels[i] is the level after frame i + 1. With a 100 ms fade (4800 samples, about 4.7 frames of
// 1024), the level is still below 1 after the fifth frame from firstFrame's start and reaches 1
// only after that. An offset of 2048 samples delays the start by two frames. A negative offset
// starts it at once, like 0.
TEST_F(MusicTreeTest, APlayFadeRisesOverItsFramesAndReachesTheChildren) {
    const struct {
        const char* name;
        AuMusicFade fade;
        u32 firstFrame; // the first frame that moves the level
    } cases[] = {{"at once", {100, AuCurveInterpolation_Linear, 0}, 1},
                 {"2048 samples later", {100, AuCurveInterpolation_Linear, 2048}, 3},
                 {"an offset before now", {100, AuCurveInterpolation_Linear, -4096}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineCtx* root = Start(11, c.fade);
        RecordingChild voice;
        root->AddChild(&voice);
        std::vector<f32> levels;
        std::vector<f32> handed; // the child's level after each frame
        for (u32 i = 0; i < 8; ++i) {
            Frame();
            levels.push_back(root->PlayStopLevel());
            handed.push_back(voice.levels.empty() ? 0.0f : voice.levels.back().second);
        }
        EXPECT_EQ(handed, levels) << "every new level reaches the child in its frame";
        for (u32 i = 0; i + 1 < c.firstFrame; ++i)
            EXPECT_EQ(levels[i], 0.0f) << i;
        // 100 ms in 21 ms buffers: five frames.
        EXPECT_LT(levels[c.firstFrame + 2], 1.0f);
        EXPECT_EQ(levels[c.firstFrame + 3], 1.0f);
        ASSERT_FALSE(voice.levels.empty());
        EXPECT_EQ(voice.levels.back().second, 1.0f);
        EXPECT_FALSE(root->HasPlayStopFade());
        root->RemoveChild(&voice);
        // The stop and the frame after it end this root before the next case starts its own play
        // with the same playing ID 11.
        root->StopWithFade({}, 0);
        Frame();
    }
}

TEST_F(MusicTreeTest, AFadeThatCannotBeMadeSetsTheLevelAtOnce) {
    // With no transition manager, no fade can be made, so both the play and the stop levels jump
    // at once. The pointer is restored before the frame so the fixture can clean up as usual.
    g_pTransitionMgr = nullptr;
    TimelineCtx* root = Start(12, {100});
    EXPECT_EQ(root->PlayStopLevel(), 1.0f);
    root->StopWithFade({100}, 300);
    EXPECT_EQ(root->PlayStopLevel(), 0.0f);
    EXPECT_TRUE(root->IsStopping()) << "the stop fade's end stops it, at no particular offset";
    // The requested offset of 300 is dropped, because the stop comes from a fade's end, just as it
    // would from a finished fade.
    EXPECT_EQ(root->StopOffset(), AuMusicNoStopOffset);
    g_pTransitionMgr = &m_transitions;
    Frame();
    EXPECT_EQ(TimelineCtx::s_live, 0u);
}

TEST_F(MusicTreeTest, AFinishedStopFadeStopsWithNoOffset) {
    TimelineCtx* root = Start(13);
    // The extra reference keeps the root alive after it has stopped, so its level and state can
    // still be read; the Release at the end destroys it.
    root->AddRef();
    RecordingChild voice;
    root->AddChild(&voice);
    // 50 ms is 2400 samples, which takes three 1024-sample frames. The child is told to stop only
    // in the third frame, with no offset rather than the requested 300.
    root->StopWithFade({50}, 300);
    // 50 ms in 21 ms buffers: three frames.
    Frame();
    Frame();
    EXPECT_TRUE(voice.stops.empty());
    EXPECT_GT(root->PlayStopLevel(), 0.0f);
    Frame();
    EXPECT_EQ(voice.stops, std::vector<u32>{AuMusicNoStopOffset});
    EXPECT_EQ(root->PlayStopLevel(), 0.0f);
    EXPECT_TRUE(root->IsStopped());
    root->RemoveChild(&voice);
    root->Release();
    EXPECT_EQ(TimelineCtx::s_live, 0u);
}

TEST_F(MusicTreeTest, PausesCountAndAStopWhilePausedIsImmediate) {
    TimelineCtx* root = Start(14);
    // Pauses are counted: two pauses need two resumes, and the root is paused only after the next
    // frame.
    root->PauseWithFade({});
    root->PauseWithFade({});
    Frame();
    EXPECT_TRUE(root->IsPaused());
    const size_t windows = root->windows.size();
    Frame();
    EXPECT_EQ(root->windows.size(), windows) << "a paused root's clock stands";
    root->ResumeWithFade({}, false);
    EXPECT_TRUE(root->IsPaused());
    EXPECT_EQ(root->PauseCount(), 1u);
    root->ResumeWithFade({}, false);
    EXPECT_FALSE(root->IsPaused());
    EXPECT_EQ(root->PauseLevel(), 1.0f);
    root->PauseWithFade({});
    Frame();
    ASSERT_TRUE(root->IsPaused());
    // A stop while paused ends the root at once, ignoring the 500 ms fade, without waiting for a
    // frame.
    root->StopWithFade({500}, 0);
    EXPECT_TRUE(root->IsStopped());
}

TEST_F(MusicTreeTest, AStopAtAnOffsetMakesAPlayingContextStopping) {
    TimelineCtx* root = Start(15);
    auto* child = AuMusicNew<TimelineCtx>(root, &m_node);
    child->AddRef();
    child->SetPlaying();
    // A stop at an offset turns a playing root into a stopping one and hands the same offset of
    // 300 down to its child. OnLastFrame then moves both to stopped.
    root->OnStopped(300);
    EXPECT_TRUE(root->IsStopping());
    EXPECT_EQ(root->StopOffset(), 300u);
    EXPECT_EQ(child->StopOffset(), 300u);
    root->OnLastFrame();
    EXPECT_TRUE(root->IsStopped());
    EXPECT_TRUE(child->IsStopped());
    child->Release();
    // After the child is released, this frame lets the stopped root go before the fixture checks
    // the live count.
    Frame();
}

// Term stops all the sound engine plays and asks for a frame; with no audio thread to release the
// roots, it lets go of them itself.
TEST_F(MusicTreeTest, TermPostsAStopOfEverythingAndAFrame) {
    // The root is left playing on purpose, so Term itself must stop and release it.
    Start(16);
    AU::MusicEngine::Term();
    EXPECT_EQ(g_pMusicEngine.load(), nullptr);
    EXPECT_EQ(TimelineCtx::s_live, 0u);
    EXPECT_FALSE(m_playing.IsLive(16));
    EXPECT_EQ(m_node.calls, (std::vector<i32>{3, -3}));
    const std::vector<const AuQueuedMsg*> posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0]->type, AuQueuedMsgType_StopAll);
    // AU_INVALID_GAME_OBJECT in the StopAll message makes it cover every game object. The
    // EndOfFrame that follows asks for the frame that would carry the stop out.
    EXPECT_EQ(posted[0]->As<AuMsgStopAll>().gameObjID, AU_INVALID_GAME_OBJECT);
    EXPECT_EQ(posted[1]->type, AuQueuedMsgType_EndOfFrame);
}

TEST_F(MusicTreeTest, TheActionEntryPointsFindTheirRoots) {
    TimelineCtx* a = Start(21);
    TimelineCtx* b = Start(22);
    const struct {
        AuUniqueID node;
        u32 gameObj;
        AuPlayingID playingID;
        bool a, b;
    } cases[] = {{500, 0, 0, true, true},   {500, 9, 0, true, true},   {500, 8, 0, false, false},
                 {500, 0, 22, false, true}, {501, 0, 0, false, false}, {500, 9, 21, true, false}};
    for (const auto& c : cases) {
        a->seeks.clear();
        b->seeks.clear();
        i32 ms = 1500;
        MusicEngineSeekContextsByTime(c.node, c.gameObj, c.playingID, ms, false);
        EXPECT_EQ(a->seeks.size(), c.a ? 1u : 0u);
        EXPECT_EQ(b->seeks.size(), c.b ? 1u : 0u);
        // A pause reaches its root only through the following frame, which is why IsPaused is
        // checked after Frame. Resume clears it without one.
        MusicEnginePauseContexts(c.node, c.gameObj, {}, c.playingID);
        Frame();
        EXPECT_EQ(a->IsPaused(), c.a);
        EXPECT_EQ(b->IsPaused(), c.b);
        MusicEngineResumeContexts(c.node, c.gameObj, {}, c.playingID);
        EXPECT_FALSE(a->IsPaused());
    }
    f32 fraction = 0.5f;
    MusicEngineSeekContextsByPercent(500, 0, 21, fraction, true);
    EXPECT_EQ(a->seeks.back(), 50);
    // Only b, the root with playing ID 22, is stopping. The frame after the stop ends it, leaving
    // one live context.
    MusicEngineStopContexts(500, 0, {}, 22);
    EXPECT_TRUE(b->IsStopping());
    EXPECT_FALSE(a->IsStopped());
    Frame();
    EXPECT_EQ(TimelineCtx::s_live, 1u);
}

TEST_F(MusicTreeTest, AnAcceptedSeekRaisesMusicPlayStartedAgain) {
    TimelineCtx* a = Start(31, {}, AU_MusicPlayStarted);
    EXPECT_EQ(g_callbacks.size(), 1u);
    i32 ms = 10;
    // Each accepted seek raises AU_MusicPlayStarted again. Once acceptSeek is false, a percent
    // seek raises nothing.
    MusicEngineSeekContextsByTime(500, 0, 31, ms, false);
    EXPECT_EQ(g_callbacks.size(), 2u);
    a->acceptSeek = false;
    f32 fraction = 0.1f;
    MusicEngineSeekContextsByPercent(500, 0, 31, fraction, false);
    EXPECT_EQ(g_callbacks.size(), 2u);
}

// State changes: 1024-sample frames; frame k (from 1) plays [1024 (k - 1), 1024 k).
TEST_F(MusicTreeTest, AStateChangeWaitsOnlyForADeclaredSyncPointBeyondThisFrame) {
    // No root is playing, so there is no sync point to wait for and the handler declines.
    EXPECT_FALSE(MusicStateChangeHandler(40, 41)) << "no music plays";
    TimelineCtx* root = Start(51);
    root->syncTypes[0][40] = kSyncNextBar;
    EXPECT_FALSE(MusicStateChangeHandler(41, 1)) << "a group no segment declares";
    // The root is paused, so the probe alone answers: its clock stands `left` samples before the
    // bar (less than one frame, then exactly one).
    root->PauseWithFade({});
    Frame();
    ASSERT_TRUE(root->IsPaused());
    for (u64 left : {u64{1000}, u64{1024}}) {
        // The probe is a second root with playing ID 52, which is never registered with the
        // playing manager. Its clock is moved straight to kBar − left, so the bar lies less than
        // one frame away, or exactly one.
        auto* probe = AuMusicNew<TimelineCtx>(nullptr, &m_node);
        probe->AddRef();
        probe->syncTypes[0][40] = kSyncNextBar;
        AuMusicPlayParams params;
        params.playingID = 52;
        ASSERT_EQ(probe->Play(params), AuResultSuccess);
        probe->Sequencer()->NextFrame(static_cast<u32>(kBar - left));
        EXPECT_FALSE(MusicStateChangeHandler(40, 2)) << left;
        probe->StopWithFade({}, 0);
        probe->Release();
        Frame();
    }
    // The handler declined every time, so the music engine has posted no state change of its own.
    EXPECT_TRUE(StateMessages().empty());
}

TEST_F(MusicTreeTest, AHeldStateChangeIsPostedInTheFrameThatHoldsItsBar) {
    TimelineCtx* root = Start(61);
    root->syncTypes[0][40] = kSyncNextBar;
    for (int i = 0; i < 10; ++i)
        Frame();
    // Ten frames of 1024 put the clock at 10240, so the next bar, at 96000, is still many frames
    // away.
    ASSERT_EQ(root->Sequencer()->Clock(), 10240u);
    EXPECT_TRUE(MusicStateChangeHandler(40, 2));
    // The newer state, 3, replaces 2 for the same bar: only one message comes out, and it carries
    // state 3.
    EXPECT_TRUE(MusicStateChangeHandler(40, 3)) << "a newer change of the group for the same bar";
    u32 frame = 10;
    // The count starts at the ten frames already rendered. The loop stops in the frame whose
    // window first posts a state message; the bound of 200 only keeps a failing run finite.
    while (StateMessages().empty() && frame < 200) {
        Frame();
        ++frame;
    }
    // Frame 94 of the play covers [95232, 96256), which holds sample 96000.
    EXPECT_EQ(frame, 94u);
    const std::vector<AuMsgSetState> posted = StateMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].groupID, 40u);
    EXPECT_EQ(posted[0].stateID, 3u);
    EXPECT_FALSE(posted[0].flagA);
    EXPECT_TRUE(posted[0].flagB) << "the state manager must not ask the handler again";
    for (int i = 0; i < 400; ++i)
        Frame();
    // Four hundred more frames pass several more bars, but the change is posted once and no held
    // record remains.
    EXPECT_EQ(StateMessages().size(), 1u);
    EXPECT_EQ(m_engine->pendingStates.Count(), 0u);
}

TEST_F(MusicTreeTest, WithoutARecordTheChangeGoesAtOnceAndTheGroupsHeldChangesAreCancelled) {
    TimelineCtx* root = Start(71);
    root->syncTypes[0][40] = kSyncNextBar;
    Frame();
    ASSERT_TRUE(MusicStateChangeHandler(40, 2));
    {
        // Every block of the pool is taken: no record for the next change.
        std::vector<void*> blocks;
        // Allocations run from the largest size to the smallest until each one fails, which leaves
        // no block of any size for the next change's record.
        for (u32 size : {4096u, 256u, 16u, 1u})
            while (void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, size))
                blocks.push_back(block);
        EXPECT_FALSE(MusicStateChangeHandler(40, 3));
        for (void* block : blocks)
            AU::MemoryMgr::Free(g_DefaultPoolId, block);
    }
    // One hundred frames reach clock 102400, past the bar at 96000 where change 2 would have been
    // posted.
    for (int i = 0; i < 100; ++i)
        Frame();
    EXPECT_TRUE(StateMessages().empty()) << "the held change was cancelled";
    EXPECT_EQ(m_engine->pendingStates.Count(), 0u);
}

TEST_F(MusicTreeTest, ChangedFollowingSegmentsRecheckTheHeldChanges) {
    TimelineCtx* root = Start(81);
    root->syncTypes[0][40] = kSyncNextBar;
    root->syncTypes[1][40] = kSyncNextBar;
    Frame();
    ASSERT_TRUE(MusicStateChangeHandler(40, 2));
    // The held change is an entry on the playing segment's item, timed at the next bar.
    ASSERT_NE(root->items[0].pFirstEntry, nullptr);
    EXPECT_EQ(root->items[0].pFirstEntry->uTime, kBar);
    // The next segment now starts before that bar: the change moves to the next segment's start.
    root->ChangeFollowingSegments(kBar / 2);
    EXPECT_EQ(root->items[0].pFirstEntry, nullptr);
    ASSERT_NE(root->items[1].pFirstEntry, nullptr);
    EXPECT_EQ(root->items[1].pFirstEntry->uTime, kBar / 2);
    EXPECT_TRUE(StateMessages().empty());
    EXPECT_EQ(m_engine->pendingStates.Count(), 1u);
    // Taken out again with its sync point now less than a frame away: applied at once.
    AuMusicScheduledEntry* taken = root->items[1].pFirstEntry;
    root->items[1].pFirstEntry = nullptr;
    root->nextStart = root->Sequencer()->Clock() + 500;
    // The entry is unlinked first, so that Reevaluate places it anew. With the sync point 500
    // samples off, less than a frame, the change is posted at once and nothing is held.
    root->Sequencer()->Reevaluate(taken);
    ASSERT_EQ(StateMessages().size(), 1u);
    EXPECT_EQ(StateMessages()[0].stateID, 2u);
    EXPECT_EQ(m_engine->pendingStates.Count(), 0u);
}

// Every sync notification kind the sequencer can post, for tests that need to see all of them.
constexpr u32 kAllSyncBits = AU_MusicSyncBeat | AU_MusicSyncBar | AU_MusicSyncEntry | AU_MusicSyncExit |
                             AU_MusicSyncGrid | AU_MusicSyncUserCue;

TEST_F(MusicTreeTest, AWindowFromTheEntryCueOfABarAndAHalfNotifiesInOrder) {
    TimelineCtx* root = Start(91, {}, kAllSyncBits);
    // The marker at 0 is not posted as a cue, and the one at 200000 lies beyond the window [0,
    // 144000). Only "a" and "b" come out as user cues.
    root->markers = {{0, "at the entry"}, {12000, "a"}, {120000, "b"}, {200000, "later"}};
    root->time.uGridPeriod = 48000;
    g_callbacks.clear();
    root->Sequencer()->NextFrame(static_cast<u32>(kBar * 3 / 2));
    using C = std::vector<AuCallbackType>;
    // Notifications come grouped by kind rather than by time. In 144000 samples there are bars at
    // 0 and 96000, six beats every 24000 from 0 to 120000, and grid points every 48000 at 0, 48000
    // and 96000.
    C expected{AU_MusicSyncUserCue, AU_MusicSyncUserCue, AU_MusicSyncEntry, AU_MusicSyncBar, AU_MusicSyncBar};
    expected.insert(expected.end(), 6, AU_MusicSyncBeat);
    expected.insert(expected.end(), 3, AU_MusicSyncGrid);
    EXPECT_EQ(g_callbacks, expected);
    EXPECT_EQ(g_cues, (std::vector<std::string>{"a", "b"}));
}

TEST_F(MusicTreeTest, AWindowPastTheExitIsExaminedInTheNextSegmentToo) {
    TimelineCtx* root = Start(92, {}, AU_MusicSyncEntry | AU_MusicSyncExit | AU_MusicSyncBar);
    // The first segment's active part is one bar long and the next segment starts right there. A
    // window of a bar plus 1000 samples therefore crosses the exit.
    root->active[0] = static_cast<u32>(kBar);
    root->nextStart = kBar;
    g_callbacks.clear();
    root->Sequencer()->NextFrame(static_cast<u32>(kBar + 1000));
    // The first segment posts its entry, its bar at 0 and its exit. The second posts its own entry
    // and its bar at its start, kBar.
    EXPECT_EQ(g_callbacks, (std::vector<AuCallbackType>{AU_MusicSyncEntry, AU_MusicSyncBar, AU_MusicSyncExit,
                                                        AU_MusicSyncEntry, AU_MusicSyncBar}));
    // The next window lies within the second segment: the first has nothing more to say.
    g_callbacks.clear();
    root->Sequencer()->NextFrame(static_cast<u32>(kBar));
    EXPECT_EQ(g_callbacks, (std::vector<AuCallbackType>{AU_MusicSyncBar}));
}

TEST_F(MusicTreeTest, OnlyTheAskedNotificationsArePosted) {
    TimelineCtx* root = Start(93, {}, AU_MusicSyncBeat);
    root->markers = {{12000, "a"}};
    g_callbacks.clear();
    root->Sequencer()->NextFrame(static_cast<u32>(kBar));
    // Only beats were asked for: four in one bar. The marker at 12000 is not posted.
    EXPECT_EQ(g_callbacks, std::vector<AuCallbackType>(4, AU_MusicSyncBeat));
    TimelineCtx* silent = Start(94);
    silent->markers = {{12000, "a"}};
    g_callbacks.clear();
    silent->Sequencer()->NextFrame(static_cast<u32>(kBar));
    // A play registered with no flags posts nothing, although it has a marker inside the window.
    EXPECT_TRUE(g_callbacks.empty());
}

// A top-level context under another shares its sequencer and posts nothing of its own.
TEST_F(MusicTreeTest, OnlyTheRootPostsMusicSyncNotifications) {
    TimelineCtx* root = Start(95, {}, AU_MusicSyncEntry | AU_MusicSyncUserCue);
    root->markers = {{12000, "root"}};
    auto* inner = AuMusicNew<TimelineCtx>(root, &m_node);
    inner->AddRef();
    AuMusicPlayParams params;
    params.playingID = 95;
    ASSERT_EQ(inner->Play(params), AuResultSuccess);
    // Play under a root does not create a new sequencer; it reuses the root's.
    EXPECT_EQ(inner->Sequencer(), root->Sequencer());
    // Even with the root's flags, the inner context's marker is not posted: only the root's marker
    // and entry come out.
    inner->SetPlayFlags(root->PlayFlags());
    inner->markers = {{12000, "inner"}};
    g_callbacks.clear();
    root->Sequencer()->NextFrame(static_cast<u32>(kBar));
    EXPECT_EQ(g_callbacks, (std::vector<AuCallbackType>{AU_MusicSyncUserCue, AU_MusicSyncEntry}));
    EXPECT_EQ(g_cues, std::vector<std::string>{"root"});
    inner->StopWithFade({}, 0);
    inner->Release();
}

// Stingers over the test timeline: a bar every 96000 samples, a beat every 24000, the next segment
// from bar 4. Frames are 1024 samples at speed 1.
constexpr AuUniqueID kTrigger = 7;
// A short alias, used in the stinger tables below alongside kSyncNextBar.
constexpr u32 kSyncNextBeat = au_test::kSyncNextBeat;

// Walks the sequencer's list of stinger records through pNext, including records that have been
// cancelled but not yet let go.
u32 StingerCount(const CAuMusicSequencer& sequencer) {
    u32 count = 0;
    for (const AuMusicStingerRecord* record = sequencer.FirstStinger(); record; record = record->pNext)
        ++count;
    return count;
}

// The times of one kind of scheduled entry on an item, in list order. The tests use it to see
// where stingers were placed.
std::vector<u64> EntryTimes(const CAuMusicChainItem& item, u32 kind) {
    std::vector<u64> times;
    for (const AuMusicScheduledEntry* entry = item.pFirstEntry; entry; entry = entry->pNext)
        if (entry->uKind == kind) times.push_back(entry->uTime);
    return times;
}

TEST_F(MusicTreeTest, EachPlayHandlesTheTriggersOfItsGameObjectWhileItLives) {
    // Starting a play registers its sequencer as the trigger handler, and stopping it unregisters
    // that handler in the next frame.
    TimelineCtx* root = Start(101);
    ASSERT_EQ(m_triggers.registered.size(), 1u);
    IAuTriggerHandler* handler = m_triggers.registered[0].first;
    EXPECT_EQ(handler, root->Sequencer());
    root->StopWithFade({}, 0);
    Frame();
    ASSERT_EQ(m_triggers.unregistered.size(), 1u);
    EXPECT_EQ(m_triggers.unregistered[0].first, handler);
    // A registry that refuses is not asked to forget the handler.
    m_triggers.refuse = true;
    // A refused registration leaves the handler off the unregister list when its play ends.
    Start(102)->StopWithFade({}, 0);
    Frame();
    EXPECT_EQ(m_triggers.registered.size(), 2u);
    EXPECT_EQ(m_triggers.unregistered.size(), 1u);
}

TEST_F(MusicTreeTest, ATriggerPlacesItsStingerAtTheNextSyncPointOfItsType) {
    TimelineCtx* root = Start(103);
    // Each stinger lists trigger, segment, sync type, a value that ends up in cueFilters, the
    // don't-repeat window in ms, and the look-ahead.
    root->stingers = {{3, 30, kSyncNextBeat, 0, 0, 0},
                      {kTrigger, 70, kSyncNextBar, 5, 0, 0},
                      {kTrigger, 71, kSyncNextBeat, 0, 0, 0}};
    for (int i = 0; i < 10; ++i)
        Frame();
    root->cueFilters.clear();
    root->Sequencer()->Trigger(99);
    EXPECT_EQ(root->Sequencer()->FirstStinger(), nullptr) << "no stinger has that trigger";
    // Triggered through the registered handler, as a game would do it. After ten frames the clock
    // is 10240, so the next bar is kBar, 96000.
    m_triggers.registered[0].first->Trigger(kTrigger);
    const AuMusicStingerRecord* record = root->Sequencer()->FirstStinger();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(root->stingerSegments, std::vector<AuUniqueID>{70}) << "the first stinger of the trigger";
    EXPECT_EQ(root->cueFilters, std::vector<u32>{5});
    EXPECT_EQ(record->uTime, kBar);
    EXPECT_EQ(EntryTimes(root->items[0], AuMusicScheduledEntry::kStinger), std::vector<u64>{kBar});
    EXPECT_EQ(root->RefCount(), 2u) << "the play's and the stinger segment's, its child";
    // Its segment plays every window from now on, counted from its place on the clock.
    Frame();
    ASSERT_EQ(root->stingerWindows.size(), 1u);
    EXPECT_EQ(root->stingerWindows[0].context, record->pContext);
    // The stinger's segment sees the window [10240, 11264) measured from its own place at kBar.
    // That start is negative, because the stinger has not begun yet.
    EXPECT_EQ(root->stingerWindows[0].position, 10 * 1024 - static_cast<i64>(kBar));
    EXPECT_EQ(root->stingerWindows[0].length, 1024u);
}

TEST_F(MusicTreeTest, ARepeatInsideTheDontRepeatWindowDoesNothing) {
    // Placed at the beat of 24000 with a window of 1000 ms: 48000 samples, until clock 72000.
    const struct {
        AuUniqueID segment;
        int framesBeforeRepeat;
        u64 newest; // the place of the newest stinger
    } cases[] = {{70, 69, 24000}, {70, 70, 4 * 24000}, {0, 69, 24000}, {0, 70, 4 * 24000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "segment " << c.segment << ", repeat after " << c.framesBeforeRepeat);
        TimelineCtx* root = Start(104);
        root->stingers = {{kTrigger, c.segment, kSyncNextBeat, 0, 1000, 0}};
        Frame();
        // After one frame the clock is 1024, so the next beat, and the stinger's place, is 24000.
        root->Sequencer()->Trigger(kTrigger);
        ASSERT_EQ(StingerCount(*root->Sequencer()), 1u);
        EXPECT_EQ(root->Sequencer()->FirstStinger()->uDontRepeat, 48000u);
        EXPECT_EQ(root->Sequencer()->FirstStinger()->pContext != nullptr, c.segment != 0);
        for (int i = 0; i < c.framesBeforeRepeat; ++i)
            Frame();
        // Clock 70 x 1024 = 71680 is inside the window; 71 x 1024 = 72704 is past it.
        root->Sequencer()->Trigger(kTrigger);
        ASSERT_NE(root->Sequencer()->FirstStinger(), nullptr);
        // FirstStinger is the newest record. A repeat past the window is placed at the next beat
        // after 72704, which is 96000.
        EXPECT_EQ(root->Sequencer()->FirstStinger()->uTime, c.newest);
        root->StopWithFade({}, 0);
        Frame();
    }
}

TEST_F(MusicTreeTest, OnlyALookAheadOfOneLooksIntoTheNextSegment) {
    const struct {
        u32 lookAhead;
        bool placed;
    } cases[] = {{0, false}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "look-ahead " << c.lookAhead);
        TimelineCtx* root = Start(105);
        // The next bar of the playing segment is where the next segment starts.
        root->nextStart = kBar;
        root->stingers = {{kTrigger, 70, kSyncNextBar, 0, 0, c.lookAhead}};
        Frame();
        root->Sequencer()->Trigger(kTrigger);
        EXPECT_EQ(StingerCount(*root->Sequencer()), c.placed ? 1u : 0u);
        // A placed stinger goes on the next segment's item, never the current one's. Look-aheads
        // of 0 and 2 place it nowhere.
        EXPECT_TRUE(EntryTimes(root->items[0], AuMusicScheduledEntry::kStinger).empty());
        EXPECT_EQ(EntryTimes(root->items[1], AuMusicScheduledEntry::kStinger),
                  c.placed ? std::vector<u64>{kBar} : std::vector<u64>{});
        if (c.placed) {
            EXPECT_FALSE(root->Sequencer()->FirstStinger()->bRetrigger) << "it looked ahead already";
        }
        EXPECT_EQ(root->RefCount(), 1u + (c.placed ? 1u : 0u)) << "a dropped stinger's segment is let go";
        root->StopWithFade({}, 0);
        Frame();
    }
}

TEST_F(MusicTreeTest, AStingerWhoseSegmentCannotBeMadeIsNotPlaced) {
    TimelineCtx* root = Start(106);
    root->stingers = {{kTrigger, 70, kSyncNextBar, 0, 1000, 0}};
    root->refuseStingerContext = true;
    // When the segment cannot be made, no record and no entry are left behind. The next trigger
    // therefore meets no don't-repeat window and is placed.
    root->Sequencer()->Trigger(kTrigger);
    EXPECT_EQ(root->Sequencer()->FirstStinger(), nullptr);
    EXPECT_EQ(root->items[0].pFirstEntry, nullptr);
    root->refuseStingerContext = false;
    root->Sequencer()->Trigger(kTrigger);
    EXPECT_NE(root->Sequencer()->FirstStinger(), nullptr) << "nothing blocked the trigger";
}

// When the segments after the current one change, the stinger entries taken out are cancelled and
// stop blocking their trigger; one placed in the current segment that could have looked further
// is looked for again, in the next segment only.
TEST_F(MusicTreeTest, ATakenOutStingerIsCancelledAndMayTriggerAgainInTheNextSegment) {
    const struct {
        u32 lookAhead;
        bool again;
    } cases[] = {{0, false}, {1, true}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "look-ahead " << c.lookAhead);
        TimelineCtx* root = Start(107);
        // The window of 60000 ms outlasts the whole test, so a second trigger is always blocked
        // while the first record stands.
        root->stingers = {{kTrigger, 70, kSyncNextBar, 0, 60000, c.lookAhead}};
        Frame();
        root->Sequencer()->Trigger(kTrigger);
        ASSERT_EQ(StingerCount(*root->Sequencer()), 1u);
        CAuMusicCtx* first = root->Sequencer()->FirstStinger()->pContext;
        EXPECT_EQ(root->Sequencer()->FirstStinger()->bRetrigger, c.lookAhead != 0);
        root->Sequencer()->Trigger(kTrigger);
        ASSERT_EQ(StingerCount(*root->Sequencer()), 1u) << "a minute of don't-repeat";

        // The next segment now starts at 2 × kBar. The stinger placed at kBar is taken out: its
        // segment is stopped and reported at position 1024 − kBar, the clock as measured from its
        // place.
        root->ChangeFollowingSegments(2 * kBar);
        ASSERT_EQ(root->cancelledStingers.size(), 1u);
        EXPECT_EQ(root->cancelledStingers[0].context, first);
        EXPECT_EQ(root->cancelledStingers[0].position, 1024 - static_cast<i64>(kBar));
        EXPECT_TRUE(first->IsStopped());
        EXPECT_EQ(EntryTimes(root->items[1], AuMusicScheduledEntry::kStinger),
                  c.again ? std::vector<u64>{2 * kBar} : std::vector<u64>{});
        // The cancelled record stays counted. A look-ahead of 1 or 3 adds a second record in the
        // next segment. A look-ahead of 0 adds nothing, although a new trigger is then no longer
        // blocked.
        EXPECT_EQ(StingerCount(*root->Sequencer()), c.again ? 2u : 1u);
        if (c.again) {
            EXPECT_FALSE(root->Sequencer()->FirstStinger()->bRetrigger) << "a re-trigger looks no further";
        } else {
            root->Sequencer()->Trigger(kTrigger);
            EXPECT_EQ(StingerCount(*root->Sequencer()), 2u) << "the cancelled stinger blocks no repeat";
        }
        root->StopWithFade({}, 0);
        Frame();
    }
}

TEST_F(MusicTreeTest, StingerRecordsGoOnceTheirWindowAndSegmentArePastOrWhenThePlayStops) {
    TimelineCtx* root = Start(108);
    // Placed at 24000; a window of 10 ms (480 samples) and a segment of 3000 samples.
    root->stingers = {{kTrigger, 70, kSyncNextBeat, 0, 10, 0}};
    // The record is kept until the later of the window's end (24000 + 480) and the segment's end
    // (24000 + 3000 = 27000).
    root->stingerLength = 3000;
    Frame();
    root->Sequencer()->Trigger(kTrigger);
    ASSERT_EQ(root->RefCount(), 2u);
    // The window that holds 27000 is frame 26, [26624, 27648).
    for (int i = 1; i < 26; ++i)
        Frame();
    // One frame before the trigger and 25 after put the clock at 26624, short of 27000. The next
    // frame, [26624, 27648), passes it and the record goes.
    EXPECT_EQ(StingerCount(*root->Sequencer()), 1u);
    Frame();
    EXPECT_EQ(StingerCount(*root->Sequencer()), 0u);
    EXPECT_EQ(root->RefCount(), 1u) << "its segment let go";

    root->Sequencer()->Trigger(kTrigger);
    ASSERT_EQ(StingerCount(*root->Sequencer()), 1u);
    root->StopWithFade({}, 0);
    // The stop releases the record and its segment at once, without waiting for a frame.
    EXPECT_EQ(root->Sequencer()->FirstStinger(), nullptr) << "a stopped root lets go of its stingers";
    root->Sequencer()->Trigger(kTrigger);
    EXPECT_EQ(root->Sequencer()->FirstStinger(), nullptr) << "and takes no new ones";
    Frame();
}

// Counts the points offset + k × period that lie in [from, to). The range [−500, 10) holds only 0.
// A period of 0 counts nothing. With an offset of 6000, [0, 48000) holds 6000 and 30000, and
// [7000, 30000) holds none because its end is excluded.
TEST(MusicSequencerCounts, PointsOfAGridInAHalfOpenRange) {
    const struct {
        i64 from, to;
        u32 period, offset;
        u64 count;
    } cases[] = {{0, 96000, 24000, 0, 4},    {0, 96001, 24000, 0, 5},      {1, 96000, 24000, 0, 3},
                 {-500, 10, 24000, 0, 1},    {10, 10, 24000, 0, 0},        {0, 100, 0, 0, 0},
                 {0, 48000, 24000, 6000, 2}, {6000, 6001, 24000, 6000, 1}, {7000, 30000, 24000, 6000, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CAuMusicSequencer::CountPoints(c.from, c.to, c.period, c.offset), c.count)
            << c.from << ".." << c.to << " every " << c.period << " from " << c.offset;
}

} // namespace
