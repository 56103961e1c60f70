// A music switch container played by a posted event on the running engine, its state group set
// through the exported interface: each child's entry is heard at the sample that its transition
// rule names, counted from F, the capture's first sample (the frame in which the post is
// processed). Each segment holds a constant level of its own from its start and an impulse at its
// entry cue, so that the capture tells who plays at every sample.
#include "../banks/BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuThreads.h"
#include "music/AuMusicEngine.h"
#include "parameters/AuStateMgr.h"
#include "voices/AuVoiceEdge.h"

#include <AuCaptureFile.h>

#include <AU/AuCallback.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>

#include <bankgen/Recipe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr u32 kSwitchEvent = 4000;
constexpr u32 kTrackEvent = 4001;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
constexpr size_t kBar = 96000;
constexpr size_t kRise = 48000 * AU_VOICE_EDGE_RISE_MS / 1000;
constexpr size_t kSpike = 128;
constexpr u32 kGroup = 0x40;
constexpr u32 kCalm = 0x11, kCombat = 0x12, kChase = 0x13, kStealth = 0x14, kAmbush = 0x15, kRally = 0x16,
              kTrack = 0x17;
constexpr u32 kHeldGroup = 0x41;
constexpr u32 kInnerGroup = 0x42, kInnerQ = 0x61, kInnerY3 = 0x62;
constexpr u32 kTrackGroup = 0x43, kTrackLoud = 0x72;
constexpr u32 kSwitchGroup = 0x50;
constexpr u32 kQuiet = 0x51, kLoud = 0x52;

// One segment at 120 beats per minute in 4/4 (a bar is 96000 samples): entry cue at 100 ms, then
// `bars` of active music and 100 ms of post-exit; a level `dc` over all of it and an impulse at its
// entry cue. Its tracks are id + 1 and id + 2.
std::string Segment(u32 id, u32 dcMedia, u32 bars, const std::string& more = "") {
    const u32 active = bars * 2000;
    const std::string s = std::to_string(id);
    return R"({"type": "musicTrack", "id": )" + std::to_string(id + 1) + R"(, "parent": )" + s +
           R"(, "bus": 5001, "sources": [{"media": 8}], "clips": [{"source": 8, "playAtMs": 100, "sourceDurationMs": 10})" +
           (id == 0x200 ? R"(, {"source": 8, "playAtMs": 1300, "sourceDurationMs": 10})" : "") + R"(]},
        {"type": "musicTrack", "id": )" +
           std::to_string(id + 2) + R"(, "parent": )" + s + R"(, "bus": 5001, "sources": [{"media": )" +
           std::to_string(dcMedia) + R"(}], "clips": [{"source": )" + std::to_string(dcMedia) +
           R"(, "playAtMs": 0, "sourceDurationMs": )" + std::to_string(active + 200) + R"(}]},
        {"type": "musicSegment", "id": )" +
           s + R"(, "children": [)" + std::to_string(id + 1) + ", " + std::to_string(id + 2) +
           R"(], "durationMs": )" + std::to_string(active + 200) +
           R"(, "tempo": 120, "entryCueMs": 100, "exitCueMs": )" + std::to_string(active + 100) + more + "},";
}

// Switch W (2048) on state group 0x40: calm plays X (0x200, level 0.05), combat Y (0x300, 0.1),
// chase Z (0x400, 0.15), nothing for "none". Rule 0 (any to any): immediate, no fades, no pre-entry;
// X -> Y at the next bar with a 500 ms fade-out; Y -> X immediate; X -> Z at the next bar through T
// (0x500, one bar, 0.2). X holds a second impulse at 1300 ms, declares group 0x41 with the next bar
// and plays stinger segment Z on trigger 5 at the next beat. Segment S (0x600) plays by itself: its
// switch track follows switch group 0x50 (0x51 plays sub-track 0 at 0.05, 0x52 sub-track 1 at 0.1,
// 0x51 by default) at the next bar, the new sub-track entering 10 ms after it. Stealth plays
// playlist P (0xC00): its item 0x21 plays segment P1 (0xA00, one bar, 0.1), then item 0x22 plays
// P2 (0xB00, one bar, 0.15), each at its predecessor's exit cue; X -> P at the next bar jumps to
// item 0x22. Ambush plays switch V (0xD00), which on state group 0x42 at 0x61 plays playlist Q (0xE00): its
// item 0x31 plays Q1 (0xF00, one bar, 0.1), then item 0x32 plays Q2 (0x1100, one bar, 0.15); X -> Q
// at the next bar jumps to item 0x32. At 0x62 V plays switch V2 (0x1400), which on the same group at
// 0x62 plays Y3 (0x1500, two bars, 0.2): Q -> V2 at Q's exit cue, X -> V2 at the next bar. X declares
// groups 0x42 and 0x43 with its exit cue, so the music engine holds a change of them until then.
// Track plays segment S2 (0x1600), whose switch track follows state group 0x43 (0x71, its default,
// plays sub-track 0 at 0.05, 0x72 sub-track 1 at 0.1); X -> S2 is rule 0's. Rally plays switch R (0x1200),
// which follows W's own group 0x40: rally plays Y2 (0x1300, like Y), anything else nothing; X -> Y2 is X ->
// Y's rule.
std::string Recipe() {
    return R"({
      "bank": "MusicSwitchHeard.bnk",
      "media": [
        {"id": 8, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.9}]},
        {"id": 91, "channels": [{"kind": "dc", "seconds": 5, "amplitude": 0.05}]},
        {"id": 92, "channels": [{"kind": "dc", "seconds": 5, "amplitude": 0.1}]},
        {"id": 93, "channels": [{"kind": "dc", "seconds": 5, "amplitude": 0.15}]},
        {"id": 94, "channels": [{"kind": "dc", "seconds": 5, "amplitude": 0.2}]}],
      "objects": [
        {"type": "bus", "id": 5000},
        {"type": "bus", "id": 5001, "parent": 5000},
        )" +
           Segment(
               0x200, 91, 2,
               R"(, "stateSyncs": [{"group": 65, "syncType": 2}, {"group": 66, "syncType": 7}, {"group": 67, "syncType": 7}], "stingers": [{"trigger": 5, "segment": 1024, "syncType": 3}])") +
           Segment(0x300, 92, 2) + Segment(0x400, 93, 2) + Segment(0x500, 94, 1) + Segment(0xA00, 92, 1) +
           Segment(0xB00, 93, 1) + Segment(0xF00, 92, 1) + Segment(0x1100, 93, 1) + Segment(0x1300, 92, 2) +
           Segment(0x1500, 94, 2) +
           R"(
        {"type": "musicPlaylist", "id": 3072, "children": [2560, 2816],
         "rules": [{"syncType": 7, "playPostExit": 0}],
         "items": [{"itemId": 32, "childCount": 2}, {"segment": 2560, "itemId": 33},
                   {"segment": 2816, "itemId": 34}]},
        {"type": "musicPlaylist", "id": 3584, "children": [3840, 4352],
         "rules": [{"syncType": 7, "playPostExit": 0}],
         "items": [{"itemId": 48, "childCount": 2}, {"segment": 3840, "itemId": 49},
                   {"segment": 4352, "itemId": 50}]},
        {"type": "musicSwitch", "id": 5120, "children": [5376], "groups": [66], "groupTypes": [1],
         "tree": [{"key": 0, "firstChild": 1, "count": 1}, {"key": 98, "node": 5376}],
         "rules": [{"syncType": 0, "playPostExit": 0}]},
        {"type": "musicSwitch", "id": 3328, "children": [3584, 5120], "groups": [66], "groupTypes": [1],
         "tree": [{"key": 0, "firstChild": 1, "count": 2}, {"key": 97, "node": 3584}, {"key": 98, "node": 5120}],
         "rules": [{"syncType": 0, "playPostExit": 0},
                   {"sources": [3584], "destinations": [5120], "syncType": 7, "playPostExit": 0}]},
        {"type": "musicSwitch", "id": 4608, "children": [4864], "groups": [64], "groupTypes": [1],
         "tree": [{"key": 0, "firstChild": 1, "count": 1}, {"key": 22, "node": 4864}],
         "rules": [{"syncType": 0, "playPostExit": 0}]},
        {"type": "musicTrack", "id": 5633, "parent": 5632, "bus": 5001, "subTrackCount": 2,
         "sources": [{"media": 91}, {"media": 92}],
         "clips": [{"subTrack": 0, "source": 91, "playAtMs": 0, "sourceDurationMs": 4200},
                   {"subTrack": 1, "source": 92, "playAtMs": 0, "sourceDurationMs": 4200}],
         "switchTrack": {"group": 67, "groupType": 1, "defaultValue": 113, "values": [113, 114],
                         "syncType": 2}},
        {"type": "musicSegment", "id": 5632, "children": [5633], "durationMs": 4200, "tempo": 120,
         "entryCueMs": 100, "exitCueMs": 4100},
        {"type": "musicSwitch", "id": 2048, "bus": 5001, "children": [512, 768, 1024, 3072, 3328, 4608, 5632],
         "continuePlayback": 1, "groups": [64], "groupTypes": [1],
         "tree": [{"key": 0, "firstChild": 1, "count": 7}, {"key": 17, "node": 512},
                  {"key": 18, "node": 768}, {"key": 19, "node": 1024}, {"key": 20, "node": 3072},
                  {"key": 21, "node": 3328}, {"key": 22, "node": 4608}, {"key": 23, "node": 5632}],
         "rules": [{"syncType": 0, "playPostExit": 0},
                   {"sources": [512], "destinations": [768], "syncType": 2, "fadeOutMs": 500},
                   {"sources": [768], "destinations": [512], "syncType": 0},
                   {"sources": [512], "destinations": [1024], "syncType": 2,
                    "transitionSegment": {"segment": 1280}},
                   {"sources": [512], "destinations": [3072], "syncType": 2, "playPostExit": 0,
                    "jumpTo": 34},
                   {"sources": [512], "destinations": [3584], "syncType": 2, "playPostExit": 0,
                    "jumpTo": 50},
                   {"sources": [512], "destinations": [4864], "syncType": 2, "fadeOutMs": 500},
                   {"sources": [512], "destinations": [5120], "syncType": 2, "playPostExit": 0}]},
        {"type": "musicTrack", "id": 1537, "parent": 1536, "bus": 5001, "subTrackCount": 2,
         "sources": [{"media": 91}, {"media": 92}],
         "clips": [{"subTrack": 0, "source": 91, "playAtMs": 0, "sourceDurationMs": 4200},
                   {"subTrack": 1, "source": 92, "playAtMs": 0, "sourceDurationMs": 4200}],
         "switchTrack": {"group": 80, "defaultValue": 81, "values": [81, 82], "syncType": 2,
                         "fadeInOffsetMs": 10}},
        {"type": "musicSegment", "id": 1536, "children": [1537], "durationMs": 4200, "tempo": 120,
         "entryCueMs": 100, "exitCueMs": 4100},
        {"type": "action", "id": 3000, "action": "0x0403", "target": 2048},
        {"type": "event", "id": 4000, "actions": [3000]},
        {"type": "action", "id": 3001, "action": "0x0403", "target": 1536},
        {"type": "event", "id": 4001, "actions": [3001]}
      ]})";
}

// Levels in the capture as the recipe's constant levels come out of the mix: a mono source's share
// in the left channel of the stereo capture, as measured.
constexpr f64 kMix = 0.70446;
constexpr f64 kLevelX = 0.05 * 32767 * kMix, kLevelY = 0.1 * 32767 * kMix, kLevelZ = 0.15 * 32767 * kMix,
              kLevelT = 0.2 * 32767 * kMix;

class MusicSwitchHeardTest : public banktest::RunningEngineTest {
protected:
    MusicSwitchHeardTest() : RunningEngineTest("torvik_music_switch_heard") {}
    void SetUp() override {
        RunningEngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        std::vector<std::string> errors;
        std::optional<bankgen::BankBuilder> builder = bankgen::BuilderFromRecipe(Recipe(), errors);
        ASSERT_TRUE(builder) << errors.front();
        {
            // The groups, as an Init bank would declare them.
            CAuMainLock lock;
            ASSERT_EQ(g_pStateMgr->AddStateGroup(kGroup), AuResultSuccess);
            ASSERT_EQ(g_pStateMgr->AddStateGroup(kHeldGroup), AuResultSuccess);
            ASSERT_EQ(g_pStateMgr->AddStateGroup(kInnerGroup), AuResultSuccess);
            ASSERT_EQ(g_pStateMgr->AddStateGroup(kTrackGroup), AuResultSuccess);
        }
        ASSERT_NO_FATAL_FAILURE(LoadImage(banktest::Built(*builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject + 1), AuResultSuccess);
    }
    void TearDown() override {
        AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
    }

    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MusicSwitchHeardTest*>(info->pCookie);
        std::lock_guard guard(self->m_lock);
        self->m_calls.push_back({type, self->m_frames});
    }
    // The state as the game sets it; the frame after it takes it.
    static void SetState(u32 state) { ASSERT_EQ(AU::SoundEngine::SetState(kGroup, state), AuResultSuccess); }
    // The state manager's value of group 0x42.
    static u32 InnerState() {
        CAuMainLock lock;
        return g_pStateMgr->GetState(kInnerGroup);
    }
    // The capture and the post in one hold of the main lock: the capture's sample 0 is F.
    AuPlayingID PostWithCapture(u32 event = kSwitchEvent, u32 flags = 0) {
        CAuMainLock lock;
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"switch.wav"), AuResultSuccess);
        m_firstFrame = g_pAudioMgr->FrameCounter();
        return AU::SoundEngine::PostEvent(event, kObject, flags, OnCallback, this);
    }
    bool Frames(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (!RenderFrame()) return false;
            std::lock_guard guard(m_lock);
            ++m_frames;
        }
        return true;
    }
    // The capture's first sample of the frame about to be rendered.
    size_t Next() const { return m_frames * kFrame; }
    AuCaptureFile Capture(u32 framesMore) {
        EXPECT_TRUE(Frames(framesMore));
        return StopCapture("switch.wav");
    }

    std::mutex m_lock;
    u32 m_frames = 0;
    u32 m_firstFrame = 0; // the audio thread's count of frames at F
    struct Call {
        AuCallbackType type;
        u32 frame;
    };
    std::vector<Call> m_calls;
};

// Samples louder than any level: the impulses.
std::vector<size_t> Impulses(const AuCaptureFile& c, size_t from = 0) {
    std::vector<size_t> at;
    for (size_t n = from; n < c.Frames(); ++n)
        if (std::abs(i32{c.At(n, 0)}) > 20000) at.push_back(n);
    return at;
}

// The level at n, the impulses left out by the caller.
f64 Level(const AuCaptureFile& c, size_t n) {
    return c.At(n, 0);
}

// Every sample of [from, to) at `level` (within the mix's rounding), impulses excepted.
void ExpectLevel(const AuCaptureFile& c, size_t from, size_t to, f64 level, const char* what) {
    for (size_t n = from; n < to && n < c.Frames(); ++n) {
        if (std::abs(i32{c.At(n, 0)}) > 20000) continue;
        ASSERT_NEAR(Level(c, n), level, 3.0) << what << " at " << n;
    }
}

TEST_F(MusicSwitchHeardTest, PlayedOnCalmXEntersAtOnceThroughRuleZero) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = Capture(30);
    // X's entry cue at F: its impulse there, its level from F on (after the voice's rise), and
    // nothing of its pre-entry before it.
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike}));
    ExpectLevel(c, kRise, 30 * kFrame, kLevelX, "X");
}

TEST_F(MusicSwitchHeardTest, OnNoneNothingIsHeardUntilCalmBringsXIn) {
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(20));
    SetState(kCalm);
    const size_t k = Next();
    const AuCaptureFile c = Capture(20);
    ExpectLevel(c, 0, k, 0.0, "silence");
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{k + kSpike}));
    ExpectLevel(c, k + kRise, k + 20 * kFrame, kLevelX, "X");
}

// Y -> X immediate without fades, processed in the frame that starts at K: Y to K - 1, X from K.
TEST_F(MusicSwitchHeardTest, AnImmediateChangeWithoutFadesLeavesNoGapAndNoOverlap) {
    SetState(kCombat);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(20));
    SetState(kCalm);
    const size_t k = Next();
    const AuCaptureFile c = Capture(20);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, k + kSpike}));
    // Y at its full level to its last sample before K.
    ExpectLevel(c, kRise, k, kLevelY, "Y");
    // From K, X alone: Y's voices stop at K's first sample and play nothing of that frame.
    ExpectLevel(c, k + kRise, k + 20 * kFrame, kLevelX, "X alone");
}

// X -> Y at the next bar with a 500 ms fade-out, set at clock 10240: X at full level until the
// frame that holds F + 72000, then fading over 500 ms; Y's entry cue at F + 96000.
TEST_F(MusicSwitchHeardTest, ANextBarChangeFadesXOutBeforeTheBarAndYEntersOnIt) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kCombat);
    const AuCaptureFile c = Capture(110);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike}));
    const size_t fadeFrame = 72000 / kFrame;
    ExpectLevel(c, kRise, fadeFrame * kFrame, kLevelX, "X before its fade");
    // Falling frame by frame, and gone by the bar.
    for (size_t frame = fadeFrame + 2; frame < (kBar - 1) / kFrame; ++frame)
        EXPECT_LT(c.At((frame + 1) * kFrame - 1, 0), c.At(frame * kFrame - 1, 0)) << frame;
    EXPECT_LT(c.At(kBar - 1, 0), kLevelX / 4);
    ExpectLevel(c, kBar + kRise, 110 * kFrame, kLevelY, "Y");
}

// A change back to X while its exit waits: the pending stop is cancelled; during the fade-out, the
// fade turns back over the time it has taken. Y is never heard.
TEST_F(MusicSwitchHeardTest, AChangeBackToThePlayingChildKeepsItPlaying) {
    for (u32 backAt : {20u, 80u}) {
        SCOPED_TRACE(backAt);
        SetState(kCalm);
        ASSERT_TRUE(RenderFrame());
        ASSERT_NE(PostWithCapture(), 0u);
        ASSERT_TRUE(Frames(10));
        SetState(kCombat);
        ASSERT_TRUE(Frames(backAt - 10));
        SetState(kCalm);
        const AuCaptureFile c = Capture(150 - backAt);
        EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike})) << "Y never enters";
        if (backAt == 20) {
            ExpectLevel(c, kRise, 150 * kFrame, kLevelX, "X");
        } else {
            // Back at full level some 200 ms after the turn, and kept there past the bar.
            EXPECT_LT(c.At(backAt * kFrame, 0), kLevelX - 100);
            ExpectLevel(c, (backAt + 12) * kFrame, 150 * kFrame, kLevelX, "X back");
        }
        TearDown();
        SetUp();
        m_frames = 0;
    }
}

// X -> Z through T: T's entry cue on the next bar, Z's entry cue at T's exit cue one bar later.
TEST_F(MusicSwitchHeardTest, ATransitionSegmentLeadsFromXToZ) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kChase);
    const AuCaptureFile c = Capture(210);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike, 2 * kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelX, "X");
    ExpectLevel(c, kBar + kRise, 2 * kBar, kLevelT, "T");
    ExpectLevel(c, 2 * kBar + kRise, 210 * kFrame, kLevelZ, "Z");
}

// Played on stealth, W's playlist child plays P1 with its entry cue at F, then P2 with its entry
// cue at P1's exit cue one bar later; the playlist ends at P2's exit cue, and W with it.
TEST_F(MusicSwitchHeardTest, APlaylistChildPlaysItsSegmentsInOrder) {
    SetState(kStealth);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = Capture(200);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelY, "P1");
    ExpectLevel(c, kBar + kRise, 2 * kBar, kLevelZ, "P2");
    ExpectLevel(c, 2 * kBar + kFrame, 200 * kFrame, 0.0, "after the playlist");
}

// X -> P at the next bar, set at clock 10240, by a rule that jumps to P's second item: P2's entry
// cue on the bar, and P1 never heard.
TEST_F(MusicSwitchHeardTest, AChangeToAPlaylistEntersTheItemItsRuleJumpsTo) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kStealth);
    const AuCaptureFile c = Capture(200);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelX, "X");
    ExpectLevel(c, kBar + kRise, 2 * kBar, kLevelZ, "P2");
    ExpectLevel(c, 2 * kBar + kFrame, 200 * kFrame, 0.0, "after the playlist");
}

// The same change to a playlist that a nested switch plays: V passes the jump on to Q, so Q2's entry
// cue is on the bar and Q1 is never heard.
TEST_F(MusicSwitchHeardTest, AChangeToANestedSwitchEntersThePlaylistItemItsRuleJumpsTo) {
    ASSERT_EQ(AU::SoundEngine::SetState(kInnerGroup, kInnerQ), AuResultSuccess);
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kAmbush);
    const AuCaptureFile c = Capture(200);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelX, "X");
    ExpectLevel(c, kBar + kRise, 2 * kBar, kLevelZ, "Q2");
    ExpectLevel(c, 2 * kBar + kFrame, 200 * kFrame, 0.0, "after the playlist");
}

// A nested switch that follows W's own group, entered because that group changed, chooses by the
// new value although the state manager stores it only after telling its followers: Y is W's
// destination, so X -> Y2's next-bar rule applies and Y2's entry cue is on the bar, with no silence
// and no immediate change before it.
TEST_F(MusicSwitchHeardTest, ANestedSwitchOnTheSameGroupEntersByTheNewValue) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kRally);
    const AuCaptureFile c = Capture(110);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike}));
    ExpectLevel(c, kRise, 72000 / kFrame * kFrame, kLevelX, "X before its fade");
    EXPECT_LT(c.At(kBar - 1, 0), kLevelX / 4);
    ExpectLevel(c, kBar + kRise, 110 * kFrame, kLevelY, "Y2");
}

// V is W's pending child (X -> Q at the next bar, entering Q2) when group 0x42 moves to 0x62 at
// clock 20480: V heard it at once but waits for W's transition, while the music engine holds the
// change until X's exit cue. On the bar W is ready and V moves by what it heard: V2, made while the
// change is still held, takes 0x62 from the engine and chooses Y3, which enters at Q2's exit cue.
// The state manager has 0x62 only after the frame in which V moved.
TEST_F(MusicSwitchHeardTest, ANestedSwitchThatWaitedForItsParentMovesByTheHeldChange) {
    ASSERT_EQ(AU::SoundEngine::SetState(kInnerGroup, kInnerQ), AuResultSuccess);
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kAmbush);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::SetState(kInnerGroup, kInnerY3), AuResultSuccess);
    u32 stored = 0;
    while (!stored && m_frames < 200) {
        ASSERT_TRUE(Frames(1));
        if (InnerState() == kInnerY3) stored = m_frames - 1;
    }
    EXPECT_GT(stored, kBar / kFrame) << "the change is held past the bar's frame";
    const AuCaptureFile c = Capture(300 - m_frames);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike, 2 * kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelX, "X");
    ExpectLevel(c, kBar + kRise, 2 * kBar, kLevelZ, "Q2");
    ExpectLevel(c, 2 * kBar + kRise, 300 * kFrame, kLevelT, "Y3");
}

// Group 0x42 moves to 0x62 at clock 5120, while no switch follows it and X holds the change until
// its exit cue. W's change to ambush at clock 10240 makes V, which takes the held value: V2's Y3
// enters on the bar by X -> V2's rule and Q is never heard, though the state manager still has 0x61
// until X has gone. The held change is not lost: the state manager has it afterwards.
TEST_F(MusicSwitchHeardTest, ANestedSwitchMadeWhileAChangeOfItsGroupIsHeldFollowsIt) {
    ASSERT_EQ(AU::SoundEngine::SetState(kInnerGroup, kInnerQ), AuResultSuccess);
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(5));
    ASSERT_EQ(AU::SoundEngine::SetState(kInnerGroup, kInnerY3), AuResultSuccess);
    ASSERT_TRUE(Frames(5));
    SetState(kAmbush);
    while (m_frames <= kBar / kFrame) {
        ASSERT_TRUE(Frames(1));
        ASSERT_EQ(InnerState(), kInnerQ) << "held, in frame " << m_frames - 1;
    }
    const AuCaptureFile c = Capture(200 - m_frames);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 57600 + kSpike, kBar + kSpike}));
    ExpectLevel(c, kRise, kBar, kLevelX, "X");
    ExpectLevel(c, kBar + kRise, 200 * kFrame, kLevelT, "Y3");
    EXPECT_EQ(InnerState(), kInnerY3);
}

// Group 0x43 moves to 0x72 at clock 5120 while X plays, which holds the change until its exit cue;
// "track" at clock 10240 then brings S2 in at once, and its switch track starts on the held value:
// sub-track 1, not sub-track 0 of the state manager's value (none yet: the track's default). X's
// leaving lets the held change go (S2 does not hold it); the track is not told again.
TEST_F(MusicSwitchHeardTest, ASwitchTrackStartedWhileAChangeOfItsGroupIsHeldPlaysTheHeldValue) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(5));
    ASSERT_EQ(AU::SoundEngine::SetState(kTrackGroup, kTrackLoud), AuResultSuccess);
    ASSERT_TRUE(Frames(5));
    {
        CAuMainLock lock;
        ASSERT_EQ(g_pStateMgr->GetState(kTrackGroup), 0u) << "held";
    }
    SetState(kTrack);
    const size_t k = Next();
    const AuCaptureFile c = Capture(30);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike}));
    ExpectLevel(c, kRise, k, kLevelX, "X");
    ExpectLevel(c, k + kRise, k + 30 * kFrame, kLevelY, "S2's sub-track 1");
}

// The bank goes while X plays and W waits for the bar to enter Y: the instances of the bank's media
// stop, so nothing is heard from the unload on, and nothing reads its memory after it (freed at
// once; ASan). W goes on without the bank: its transition to Y is carried out in silence, and
// "chase" then chooses Z, whose node went with the bank: silence. With the bank loaded again,
// "calm" brings X back through rule 0 at once. A stop of the playing ID ends the play once, and
// with the bank unloaded again no node is left.
TEST_F(MusicSwitchHeardTest, ABankUnloadedAndLoadedAgainUnderAPlayingSwitch) {
    const bankgen::Bytes again = m_image;
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    const AuPlayingID playing = PostWithCapture(kSwitchEvent, AU_EndOfEvent);
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kCombat);
    ASSERT_TRUE(Frames(10));
    AURESULT unloaded = AuResultFail;
    AuFrameDriver::WhileOutputPlays([&] { unloaded = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
    ASSERT_EQ(unloaded, AuResultSuccess);
    bankgen::Bytes().swap(m_image);
    {
        // The frames the unload played, counted by the audio thread.
        CAuMainLock lock;
        std::lock_guard guard(m_lock);
        m_frames = g_pAudioMgr->FrameCounter() - m_firstFrame;
    }
    // The output played on while the unload waited for its turn: silence is due from its return.
    const size_t unloadAt = Next();
    ASSERT_TRUE(Frames(m_frames < 120 ? 120 - m_frames : 1));
    SetState(kChase);
    ASSERT_TRUE(Frames(20));
    ASSERT_NO_FATAL_FAILURE(LoadImage(again));
    SetState(kCalm);
    const size_t k = Next();
    ASSERT_TRUE(Frames(20));
    AU::SoundEngine::StopPlayingID(playing);
    ASSERT_TRUE(Frames(4));
    const AuCaptureFile c = StopCapture("switch.wav");
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, k + kSpike}));
    ExpectLevel(c, unloadAt + kFrame, k, 0.0, "while the bank is away");
    ExpectLevel(c, k + kRise, k + 20 * kFrame, kLevelX, "X again");
    {
        std::lock_guard guard(m_lock);
        u32 ends = 0;
        for (const Call& call : m_calls)
            if (call.type == AU_EndOfEvent) ++ends;
        EXPECT_EQ(ends, 1u);
    }
    AURESULT unloadedAgain = AuResultFail;
    AuFrameDriver::WhileOutputPlays([&] { unloadedAgain = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
    ASSERT_EQ(unloadedAgain, AuResultSuccess);
    CAuMainLock lock;
    EXPECT_EQ(g_pIndex->Table(AuIndexNodes).Count(), 0u);
}

// A seek of 1000 ms on W processed at G enters X again 48000 samples past its entry cue: its 1300 ms
// impulse 9600 samples after G.
TEST_F(MusicSwitchHeardTest, ASeekEntersTheChosenChildAtThePosition) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(kSwitchEvent, AU_MusicPlayStarted), 0u);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kSwitchEvent, kObject, 1000), AuResultSuccess);
    const size_t g = Next();
    const AuCaptureFile c = Capture(20);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, g + 9600 + kSpike}));
    // The X left behind falls to silence over the seek's frame.
    ExpectLevel(c, g + kFrame, g + 20 * kFrame, kLevelX, "X after the seek");
    std::lock_guard guard(m_lock);
    u32 started = 0;
    for (const Call& call : m_calls)
        if (call.type == AU_MusicPlayStarted) ++started;
    EXPECT_EQ(started, 2u) << "the seek raises play-started again";
}

// A play that asked for switch notifications hears one in the frame where the new child becomes
// current: at the start, and in the frame that holds the next bar.
TEST_F(MusicSwitchHeardTest, ASwitchNotificationComesInTheFrameOfTheNewChild) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(kSwitchEvent, AU_MusicSyncSwitch), 0u);
    ASSERT_TRUE(Frames(10));
    SetState(kCombat);
    ASSERT_TRUE(Frames(100));
    StopCapture("switch.wav");
    std::lock_guard guard(m_lock);
    std::vector<u32> frames;
    for (const Call& call : m_calls)
        if (call.type == AU_MusicSyncSwitch) frames.push_back(call.frame);
    EXPECT_EQ(frames, (std::vector<u32>{0, kBar / kFrame}));
}

// Through the real managers: a change of group 0x41, which X declares with the next bar, is held
// and applied in the frame after the one that holds the bar; trigger 5 on object 10 fires X's
// stinger (segment Z) on the next beat.
TEST_F(MusicSwitchHeardTest, HeldStatesAndStingersReachThePlayingSegment) {
    SetState(kCalm);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::SetState(kHeldGroup, 7), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(5, kObject), AuResultSuccess);
    u32 applied = 0;
    for (u32 frame = 10; frame < 100 && !applied; ++frame) {
        ASSERT_TRUE(Frames(1));
        CAuMainLock lock;
        if (g_pStateMgr->GetState(kHeldGroup) == 7) applied = frame;
    }
    EXPECT_EQ(applied, kBar / kFrame + 1);
    const AuCaptureFile c = Capture(10);
    // The stinger's entry cue on the beat after clock 10240.
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 24000 + kSpike, 57600 + kSpike}));
}

// The switch track of S on group 0x50: its default value plays sub-track 0; 0x52 set at clock 10240
// stops it at the bar (F + 100800, with no lead) and starts sub-track 1 10 ms after the bar.
TEST_F(MusicSwitchHeardTest, ASwitchTrackMovesToTheNewSubTrackAtTheNextBar) {
    ASSERT_NE(PostWithCapture(kTrackEvent), 0u);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::SetSwitch(kSwitchGroup, kLoud, kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetSwitch(kSwitchGroup, kQuiet, kObject + 1), AuResultSuccess)
        << "another object's value changes nothing";
    const AuCaptureFile c = Capture(120);
    const size_t bar = 4800 + kBar;
    ExpectLevel(c, kRise, bar, kLevelX, "sub-track 0 (the default value)");
    ExpectLevel(c, bar, bar + 480, 0.0, "between the sub-tracks");
    ExpectLevel(c, bar + 480 + kRise, 120 * kFrame, kLevelY, "sub-track 1");
}

} // namespace
