// One music segment with a pre-entry, a user marker and a post-exit, played by a posted event on
// the running engine: every clip is heard at its own sample in the capture, counted from the first
// sample of the frame in which the post is processed (the capture and the post start together under
// the main lock), and the play ends with the segment.
#include "../banks/BankTestSupport.h"
#include "../voices/EdgeRise.h"

#include "core/AuEngineManagers.h"
#include "core/AuThreads.h"
#include "music/AuMusicCtx.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSwitchTrack.h"
#include "parameters/AuStateMgr.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuStreamedSourceBase.h"
#include "voices/AuVoiceContext.h"
#include "voices/AuVoiceEdge.h"

#include <AuCaptureFile.h>

#include <AU/AuCallback.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>
#include <bankgen/Recipe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr u32 kEvent = 0x400;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
constexpr f64 kPi = 3.14159265358979323846;
// Every voice rises from silence over its first samples: the impulses lie past that in their media.
constexpr size_t kRise = 48000 * AU_VOICE_EDGE_RISE_MS / 1000;
constexpr size_t kSpike = 128;

// Segment 10 at 120 beats per minute in 4/4: entry cue at 100 ms, user marker "mid" at 1100 ms,
// exit cue at 2100 ms, 2200 ms long; trigger 5 plays segment 20 (an impulse at its entry cue, 50 ms
// in) as a stinger on the next beat, not again within a second; a change of state group 40 waits for
// the next bar. Track 11 holds impulses at 0, 1300 and 2150
// ms, track 12 a quiet 1 kHz tone from the entry cue to the exit cue; both on the music bus 257. The
// impulses' media holds its spike at sample kSpike.
// Track 13 streams media 8 with a look-ahead of 100 ms and plays it at 500 ms: stream type 2 streams
// all of it, type 1 starts from the media's first bytes in the bank. Switch track 14 plays the tone
// a quiet 1010 Hz tone on sub-track 0 (switch value 1) and a 750 Hz tone twice as loud on sub-track 1
// (value 2, media 10 with `switchStreamType`, 100 ms ahead), both from the entry cue to the exit
// cue; a change waits for the next beat, stops the old sub-track 10 ms after it and starts the new
// one 20 ms after it. (At 1010 Hz the stop does not fall on a zero of the tone.)
// The segment plays the tracks in `children`.
std::string Recipe(const std::string& toneAutomation, const std::string& streamedAutomation,
                   const std::string& children, int streamType, int switchStreamType) {
    return R"({
      "bank": "MusicSegmentHeard.bnk",
      "media": [
        {"id": 8, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 1.0}]},
        {"id": 9, "channels": [{"kind": "sine", "frequency": 1000, "seconds": 2.0, "amplitude": 0.1}]},
        {"id": 10, "channels": [{"kind": "sine", "frequency": 750, "seconds": 2.0, "amplitude": 0.2}]},
        {"id": 11, "channels": [{"kind": "sine", "frequency": 1010, "seconds": 2.0, "amplitude": 0.1}]}],
      "objects": [
        {"type": "bus", "id": 256},
        {"type": "bus", "id": 257, "parent": 256},
        {"type": "musicTrack", "id": 11, "parent": 10, "bus": 257, "sources": [{"media": 8}],
         "clips": [{"source": 8, "playAtMs": 0, "sourceDurationMs": 10},
                   {"source": 8, "playAtMs": 1300, "sourceDurationMs": 10},
                   {"source": 8, "playAtMs": 2150, "sourceDurationMs": 10}]},
        {"type": "musicTrack", "id": 12, "parent": 10, "bus": 257, "sources": [{"media": 9}],
         "clips": [{"source": 9, "playAtMs": 100, "sourceDurationMs": 2000}])" +
           toneAutomation + R"(},
        {"type": "musicTrack", "id": 13, "parent": 10, "bus": 257, "lookAheadMs": 100,
         "sources": [{"media": 8, "streamType": )" +
           std::to_string(streamType) + R"(}],
         "clips": [{"source": 8, "playAtMs": 500, "sourceDurationMs": 10}])" +
           streamedAutomation + R"(},
        {"type": "musicTrack", "id": 14, "parent": 10, "bus": 257, "lookAheadMs": 100, "subTrackCount": 2,
         "sources": [{"media": 11}, {"media": 10, "streamType": )" +
           std::to_string(switchStreamType) + R"(}],
         "clips": [{"subTrack": 0, "source": 11, "playAtMs": 100, "sourceDurationMs": 2000},
                   {"subTrack": 1, "source": 10, "playAtMs": 100, "sourceDurationMs": 2000}],
         "switchTrack": {"group": 50, "defaultValue": 1, "values": [1, 2], "syncType": 3,
                         "fadeOutOffsetMs": 10, "fadeInOffsetMs": 20}},
        {"type": "musicSegment", "id": 10, "children": )" +
           children + R"(, "durationMs": 2200, "tempo": 120,
         "entryCueMs": 100, "exitCueMs": 2100, "markers": [{"id": 3, "ms": 1100, "name": "mid"}],
         "stingers": [{"trigger": 5, "segment": 20, "syncType": 3, "dontRepeatMs": 1000}],
         "stateSyncs": [{"group": 40, "syncType": 2}]},
        {"type": "musicTrack", "id": 21, "parent": 20, "bus": 257, "sources": [{"media": 8}],
         "clips": [{"source": 8, "playAtMs": 50, "sourceDurationMs": 10}]},
        {"type": "musicSegment", "id": 20, "children": [21], "durationMs": 200, "tempo": 120,
         "entryCueMs": 50, "exitCueMs": 150},
        {"type": "action", "id": 768, "action": "0x0403", "target": 10},
        {"type": "event", "id": 1024, "actions": [768]}
      ]})";
}

class MusicSegmentHeardTest : public banktest::RunningEngineTest {
protected:
    MusicSegmentHeardTest() : RunningEngineTest("torvik_music_segment_heard") {}
    void SetUp() override {
        RunningEngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        std::vector<std::string> errors;
        std::optional<bankgen::BankBuilder> builder = bankgen::BuilderFromRecipe(
            Recipe(m_toneAutomation, m_streamedAutomation, m_streamed ? "[11, 12, 13]" : m_children,
                   m_streamType, m_switchStreamType),
            errors);
        ASSERT_TRUE(builder) << errors.front();
        {
            // The group the segment waits for, as an Init bank would declare it.
            CAuMainLock lock;
            ASSERT_EQ(g_pStateMgr->AddStateGroup(40), AuResultSuccess);
        }
        if (m_streamed || m_switchStreamType) {
            // A streamed source reads its media from the bank's own file ID in the folder.
            const bankgen::Bytes wave =
                bankgen::MakePcmWave(bankgen::ToPcm16({m_streamed ? bankgen::Impulse(480, kSpike, 1.0)
                                                                  : bankgen::Sine(750, 2.0, 48000, 0.2)}),
                                     1, 48000);
            std::ofstream out(m_folder / (std::to_string(builder->BankId()) + ".aum"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(wave.data()), static_cast<std::streamsize>(wave.size()));
            ASSERT_TRUE(out.good());
        }
        ASSERT_NO_FATAL_FAILURE(LoadImage(banktest::Built(*builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }
    void TearDown() override {
        AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
    }

    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MusicSegmentHeardTest*>(info->pCookie);
        if (type == AU_EndOfEvent) self->m_ends.fetch_add(1);
        std::lock_guard guard(self->m_lock);
        self->m_calls.push_back({type, self->m_frame.load()});
    }
    struct Call {
        AuCallbackType type;
        u32 frame; // the capture's frame being rendered when it came
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> Calls(u32 mask) {
        std::lock_guard guard(m_lock);
        std::vector<Call> calls;
        for (const Call& call : m_calls)
            if (call.type & mask) calls.push_back(call);
        return calls;
    }
    // The I/O thread reads at its own pace, not the frames': before a frame, every streamed voice
    // has what it waits for (its whole file or its nominal buffering), so that no frame outruns a
    // read and what is heard does not hang on the machine's speed.
    static bool StreamsBuffered() {
        CAuMainLock lock;
        for (CAuPlaybackInstance* i = g_pInstanceMgr ? g_pInstanceMgr->FirstInstance() : nullptr; i;
             i = i->NextInstance()) {
            const auto* voice = static_cast<const CAuVoiceContext*>(i->Voice());
            const auto* source =
                voice ? dynamic_cast<const CAuStreamedSourceBase*>(voice->Source()) : nullptr;
            AU::IAuAutoStream* stream = source ? source->Stream() : nullptr;
            if (!stream) continue;
            u32 held = 0;
            const AURESULT status = stream->QueryBufferingStatus(held);
            if (status == AuResultNoDataReady ||
                (status == AuResultDataReady && held < stream->GetNominalBuffering()))
                return false;
        }
        return true;
    }
    // One frame of the capture; the callbacks it raises are counted to it.
    bool Frame() {
        while (!StreamsBuffered())
            std::this_thread::yield();
        const bool rendered = RenderFrame();
        ++m_frame;
        return rendered;
    }
    bool Frames(u32 count) {
        for (u32 i = 0; i < count; ++i)
            if (!Frame()) return false;
        return true;
    }
    // Renders until the play has ended and four frames more.
    AuCaptureFile ToTheEnd() {
        for (u32 i = 0; i < kHeardFrames && m_ends.load() == 0; ++i)
            EXPECT_TRUE(Frame());
        EXPECT_EQ(m_ends.load(), 1u) << "the play never ended";
        EXPECT_TRUE(Frames(4));
        return StopCapture("segment.wav");
    }
    // Renders until the play has ended; how many frames that took.
    u32 FramesUntilTheEnd() {
        u32 frames = 0;
        EXPECT_TRUE(RenderUntil([&] { return m_ends.load() != 0 || (++frames, false); }))
            << "the segment's play never ended";
        return frames;
    }

    // The capture and the post in one hold of the main lock: the capture's sample 0 is F.
    AuPlayingID PostWithCapture(u32 flags = 0) {
        CAuMainLock lock;
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"segment.wav"), AuResultSuccess);
        return AU::SoundEngine::PostEvent(kEvent, kObject, AU_EndOfEvent | flags, OnCallback, this);
    }

    // Added to the tone's and the streamed track before SetUp reads the recipe.
    std::string m_toneAutomation;
    std::string m_streamedAutomation;
    bool m_streamed = false;
    int m_streamType = 2; // of the streamed track's source: 1 with its start prefetched in the bank
    std::string m_children = "[11, 12]";
    int m_switchStreamType = 0;
    std::atomic<u32> m_ends{0};
    std::atomic<u32> m_frame{0};
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Samples louder than the tone can be: the impulses.
std::vector<size_t> Impulses(const AuCaptureFile& c) {
    std::vector<size_t> at;
    for (size_t n = 0; n < c.Frames(); ++n)
        if (std::abs(i32{c.At(n, 0)}) > 8000) at.push_back(n);
    return at;
}

TEST_F(MusicSegmentHeardTest, EveryClipIsHeardAtItsSampleAndThePlayEndsWithTheSegment) {
    ASSERT_NE(PostWithCapture(), 0u);
    const u32 frames = FramesUntilTheEnd();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile c = StopCapture("segment.wav");
    EXPECT_EQ(m_ends.load(), 1u);
    ASSERT_GE(c.Frames(), 105600u);

    // The pre-entry's impulse at F, the others at 1300 and 2150 ms.
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 62400 + kSpike, 103200 + kSpike}));
    // The tone from the entry cue (its sample 0 is 0) to the exit cue: past the voice's rise, each
    // sample as far from the sine as the mix's rounding allows, so no sample is lost or repeated.
    const f64 peak = c.At(4800 + 12 + 480, 0);
    ASSERT_GT(peak, 1000.0);
    for (size_t n = 0; n < 4800; ++n)
        ASSERT_EQ(n == kSpike ? 0 : c.At(n, 0), 0) << "music before the entry cue at " << n;
    for (size_t n = 4800; n < 100800; ++n) {
        const f64 expected = peak * std::sin(2.0 * kPi * static_cast<f64>(n - 4800) / 48.0);
        if (n < 4800 + kRise) {
            ASSERT_LE(std::abs(c.At(n, 0)), std::abs(expected) + 2.0) << n;
        } else if (n != 62400 + kSpike) {
            ASSERT_NEAR(c.At(n, 0), expected, 2.0) << n;
        }
    }
    // Nothing but the last impulse after the exit cue, and no music from the segment's end on.
    for (size_t n = 100800; n < c.Frames(); ++n)
        ASSERT_EQ(n == 103200 + kSpike ? 0 : c.At(n, 0), 0) << n;
    // The end of the event came after the frame that holds the segment's end had been rendered.
    EXPECT_GT(frames * kFrame, 105600u);
}

// The segment's information after m frames, and the music-sync callbacks in the frames whose
// windows hold the entry cue (entry, then bar), the user marker and the exit cue.
TEST_F(MusicSegmentHeardTest, SegmentInformationAndSyncCallbacksFollowTheMusicClock) {
    constexpr u32 kSync = AU_MusicSyncBar | AU_MusicSyncEntry | AU_MusicSyncExit | AU_MusicSyncUserCue;
    const AuPlayingID playing = PostWithCapture(kSync | 0x200000);
    ASSERT_NE(playing, 0u);
    for (u32 m = 1; m <= 40; ++m) {
        ASSERT_TRUE(Frame());
        AuSegmentInfo info{};
        ASSERT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(playing, info, false), AuResultSuccess) << m;
        EXPECT_EQ(info.iPreEntryDuration, 100);
        EXPECT_EQ(info.iActiveDuration, 2000);
        EXPECT_EQ(info.iPostExitDuration, 100);
        EXPECT_EQ(info.iCurrentPosition, std::lround((static_cast<f64>(m - 1) * 1024 - 4800) / 48)) << m;
    }
    ToTheEnd();
    using C = Call;
    EXPECT_EQ(Calls(kSync), (std::vector<C>{{AU_MusicSyncEntry, 4},
                                            {AU_MusicSyncBar, 4},
                                            {AU_MusicSyncUserCue, 52800 / 1024},
                                            {AU_MusicSyncExit, 100800 / 1024}}));
}

// A seek processed in the frame that starts at G plays on from where it lands: the 1300 ms impulse
// 200 ms after G, the tone with the phase it has there, and the music starts again.
TEST_F(MusicSegmentHeardTest, ASeekIsHeardFromTheFrameThatProcessesIt) {
    struct Case {
        const char* what;
        f32 fraction;
        bool snap;
    };
    for (const Case& c : {Case{"half", 0.5f, false}, Case{"0.45 snapped onto mid", 0.45f, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(PostWithCapture(AU_MusicPlayStarted), 0u);
        ASSERT_TRUE(Frames(20));
        const size_t g = 20 * kFrame;
        ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kEvent, kObject, c.fraction, c.snap), AuResultSuccess);
        const AuCaptureFile capture = ToTheEnd();
        EXPECT_EQ(Impulses(capture),
                  (std::vector<size_t>{kSpike, g + 9600 + kSpike, g + 9600 + 40800 + kSpike}));
        // The tone at 1000 ms into its source: a whole number of periods, so in phase with G once
        // the tone left behind has faded out over the seek's frame.
        const f64 peak = capture.At(4800 + 12 + 480, 0);
        for (size_t n = g + kFrame; n < g + 9600; ++n)
            ASSERT_NEAR(capture.At(n, 0), peak * std::sin(2.0 * kPi * static_cast<f64>(n - g) / 48.0), 2.0)
                << n;
        EXPECT_EQ(Calls(AU_MusicPlayStarted).size(), 2u);
        TearDown();
        SetUp();
        m_frame = 0;
        m_ends = 0;
        m_calls.clear();
    }
}

// A seek to the segment's end stops the music at once; the play ends.
TEST_F(MusicSegmentHeardTest, ASeekToTheEndStopsTheMusic) {
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(20));
    ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kEvent, kObject, 2200), AuResultSuccess);
    ASSERT_TRUE(Frames(3));
    EXPECT_EQ(m_ends.load(), 1u);
    const AuCaptureFile c = ToTheEnd();
    for (size_t n = 21 * kFrame; n < c.Frames(); ++n)
        ASSERT_EQ(c.At(n, 0), 0) << n;
}

// A stop with a 200 ms fade fades the music out over 10 frames, then the play ends; a stop without
// fade processed before the last clip's start leaves it silent.
TEST_F(MusicSegmentHeardTest, StopsFadeOutOrCutTheMusic) {
    const AuPlayingID playing = PostWithCapture();
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(Frames(20));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Stop, kObject, 200),
              AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    // Frame 20 starts the fade: each later frame is quieter, and from frame 30 on nothing sounds.
    const auto peak = [&](size_t frame) {
        i32 loudest = 0;
        for (size_t n = frame * kFrame; n < (frame + 1) * kFrame; ++n)
            loudest = std::max(loudest, std::abs(i32{c.At(n, 0)}));
        return loudest;
    };
    for (size_t frame = 21; frame < 30; ++frame)
        EXPECT_LT(peak(frame), peak(frame - 1)) << frame;
    EXPECT_GT(peak(29), 0);
    for (size_t n = 30 * kFrame; n < c.Frames(); ++n)
        ASSERT_EQ(c.At(n, 0), 0) << n;
}

// A stop of the play's playing ID stops the music itself: the play ends and nothing sounds after
// the frame that processed the stop.
TEST_F(MusicSegmentHeardTest, AStopOfThePlayingIDStopsTheMusic) {
    const AuPlayingID playing = PostWithCapture();
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(Frames(20));
    AU::SoundEngine::StopPlayingID(playing, 0, AuCurveInterpolation_Linear);
    const AuCaptureFile c = ToTheEnd();
    for (size_t n = 21 * kFrame; n < c.Frames(); ++n)
        ASSERT_EQ(c.At(n, 0), 0) << n;
    EXPECT_LT(m_frame.load(), 30u) << "the play ended with the stop";
}

TEST_F(MusicSegmentHeardTest, AStopBeforeAClipsStartLeavesItSilent) {
    const AuPlayingID playing = PostWithCapture();
    ASSERT_NE(playing, 0u);
    // The frame before the one that holds 2150 ms.
    ASSERT_TRUE(Frames(103200 / kFrame - 1));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Stop, kObject),
              AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 62400 + kSpike}));
}

// Paused through an event action for a number of frames: the last impulse comes that many frames
// later, to the sample.
TEST_F(MusicSegmentHeardTest, APauseDelaysTheMusicByTheFramesItLasted) {
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(70));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Pause, kObject),
              AuResultSuccess);
    ASSERT_TRUE(Frames(5));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Resume, kObject),
              AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    const std::vector<size_t> impulses = Impulses(c);
    ASSERT_EQ(impulses.size(), 3u);
    const size_t late = impulses[2] - (103200 + kSpike);
    EXPECT_EQ(late % kFrame, 0u) << late;
    EXPECT_GE(late, 4 * kFrame);
    EXPECT_LE(late, 6 * kFrame);
}

// A change of group 40 waits for the next bar and a stinger for the next beat when the music pauses
// before either: the change is posted by the pause's frame (not again at the bar), and the stinger
// is heard after the resume, as late as the rest of the music, whether the pause came before its
// segment started or while that segment played its pre-entry (from F + 26400).
TEST_F(MusicSegmentHeardTest, APauseAppliesAPendingStateChangeAndKeepsTheStinger) {
    for (const u32 pauseAfter : {15u, 26u}) {
        SCOPED_TRACE(pauseAfter);
        ASSERT_NE(PostWithCapture(), 0u);
        ASSERT_TRUE(Frames(10));
        {
            CAuMainLock lock;
            ASSERT_TRUE(MusicStateChangeHandler(40, 7));
        }
        ASSERT_EQ(AU::SoundEngine::PostTrigger(5, kObject), AuResultSuccess);
        ASSERT_TRUE(Frames(pauseAfter - 10));
        {
            CAuMainLock lock;
            EXPECT_EQ(g_pMusicEngine.load()->pendingStates.Count(), 1u) << "the change waits for the bar";
            EXPECT_NE(g_pStateMgr->GetState(40), 7u);
        }
        ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Pause, kObject),
                  AuResultSuccess);
        ASSERT_TRUE(Frame());
        {
            CAuMainLock lock;
            EXPECT_EQ(g_pMusicEngine.load()->pendingStates.Count(), 0u) << "posted when the music paused";
        }
        // The state manager has it from the next frame on; a change asked while the music is
        // paused has no sync point to wait for.
        ASSERT_TRUE(Frame());
        {
            CAuMainLock lock;
            EXPECT_EQ(g_pStateMgr->GetState(40), 7u);
            EXPECT_FALSE(MusicStateChangeHandler(40, 9));
        }
        ASSERT_TRUE(Frames(4));
        ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, AuActionOnEventType_Resume, kObject),
                  AuResultSuccess);
        const AuCaptureFile c = ToTheEnd();
        const std::vector<size_t> impulses = Impulses(c);
        ASSERT_EQ(impulses.size(), 4u);
        const size_t late = impulses[3] - (103200 + kSpike);
        EXPECT_EQ(late % kFrame, 0u) << late;
        EXPECT_GE(late, 5 * kFrame);
        EXPECT_EQ(impulses, (std::vector<size_t>{kSpike, 28800 + kSpike + late, 62400 + kSpike + late,
                                                 103200 + kSpike + late}));
        TearDown();
        SetUp();
        m_frame = 0;
        m_ends = 0;
        m_calls.clear();
    }
}

// Automation on the tone, from -1 to 0 over 1 s: the tone is heard at the curve's value + 1 as it
// stands at the end of each frame's window, frame by frame, and at full level once it reaches 0.
class MusicAutomationHeardTest : public MusicSegmentHeardTest {
protected:
    MusicAutomationHeardTest() {
        m_toneAutomation = R"(, "automations": [{"clip": 0, "type": 0, "points": [[0, -1], [1, 0]]}])";
    }
};

TEST_F(MusicAutomationHeardTest, AFadeCurveOnAClipRaisesItsLevelAtEachWindowsEnd) {
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = ToTheEnd();
    // Full level once the curve has reached 0 (at 1.1 s in the segment, 52800 samples).
    const f64 peak = c.At(52800 + 1200 + 12, 0);
    ASSERT_GT(peak, 1000.0);
    // The last crest of each frame's tone, where the sine is at +-1.
    for (size_t frame = 5; frame < 52800 / kFrame; ++frame) {
        const size_t end = (frame + 1) * kFrame;
        size_t crest = end - 1;
        while ((crest - 4800) % 24 != 12)
            --crest;
        const f64 sine = std::sin(2.0 * kPi * static_cast<f64>(crest - 4800) / 48.0);
        const f64 heard = c.At(crest, 0) / (peak * sine);
        const f64 curve = static_cast<f64>(end - 4800) / 48000.0; // the value + 1 at the window's end
        EXPECT_NEAR(heard, curve, 0.005) << frame;
    }
}

// The tone with a fade-in automation (type 3) that stays at 1.0: no level changes, but the clip
// enters with a frame. Due at 4800, 704 samples into the frame of 4096 and with nothing streamed
// ahead, it moves on to the next frame's first sample, 5120, and its source starts there.
class MusicFadeInHeardTest : public MusicSegmentHeardTest {
protected:
    MusicFadeInHeardTest() {
        m_toneAutomation = R"(, "automations": [{"clip": 0, "type": 3, "points": [[0, 1], [1, 1]]}])";
    }
};

TEST_F(MusicFadeInHeardTest, AFadeInAutomationMovesItsClipsStartToTheNextFrame) {
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 62400 + kSpike, 103200 + kSpike}));
    const f64 peak = c.At(5120 + 12 + 480, 0);
    ASSERT_GT(peak, 1000.0);
    for (size_t n = 0; n < 5120; ++n)
        ASSERT_EQ(n == kSpike ? 0 : c.At(n, 0), 0) << "the tone before its frame at " << n;
    // Its level is that of the tone without automation, its phase counted from 5120.
    for (size_t n = 5120 + kRise; n < 52800; ++n)
        ASSERT_NEAR(c.At(n, 0), peak * std::sin(2.0 * kPi * static_cast<f64>(n - 5120) / 48.0), 2.0) << n;
}

// A streamed clip whose track streams 100 ms ahead: its stream starts that much before the clip,
// and its first sample is heard at its play-at.
class MusicStreamedHeardTest : public MusicSegmentHeardTest {
protected:
    MusicStreamedHeardTest() { m_streamed = true; }
};

// Whether the stream's first buffer is there when the voice is made (the I/O thread is quick) or
// comes later, the voice is heard at its play-at.
TEST_F(MusicStreamedHeardTest, AStreamedClipIsHeardAtItsPlayAt) {
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 24000 + kSpike, 62400 + kSpike, 103200 + kSpike}));
}

// A fade-in automation (type 3) that stays at 1.0 changes no level, but its clip enters with a
// frame. The streamed clip's source starts its 100 ms look-ahead early, at 19200 in the frame of
// 18432, so its play-at lies 448 samples into a frame: within the first half and the look-ahead,
// it moves back to that frame's start, 23552.
class MusicStreamedFadeInHeardTest : public MusicSegmentHeardTest {
protected:
    MusicStreamedFadeInHeardTest() {
        m_streamed = true;
        m_streamedAutomation = R"(, "automations": [{"clip": 0, "type": 3, "points": [[0, 1], [1, 1]]}])";
    }
};

TEST_F(MusicStreamedFadeInHeardTest, AStreamedClipWithAFadeInEntersAtTheStartOfItsFrame) {
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 23552 + kSpike, 62400 + kSpike, 103200 + kSpike}));
}

// The same clip with its start prefetched in the bank: it needs no look-ahead and is heard at its
// play-at from the prefetch while its stream fills.
class MusicPrefetchedHeardTest : public MusicSegmentHeardTest {
protected:
    MusicPrefetchedHeardTest() {
        m_streamed = true;
        m_streamType = 1;
    }
};

TEST_F(MusicPrefetchedHeardTest, APrefetchedClipIsHeardAtItsPlayAt) {
    ASSERT_NE(PostWithCapture(), 0u);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 24000 + kSpike, 62400 + kSpike, 103200 + kSpike}));
}

// The switch track's follower as its switch group would drive it: the test sets the value and the
// selection and tells the segment, as a switch notification would. Made and destroyed on the audio
// thread; the test touches it under the main lock only.
class TestFollower final : public IAuSwitchTrackFollower {
public:
    TestFollower(CAuSegmentCtx& segment, CAuTrackNode& track) : segment(segment), m_track(track) {}
    CAuTrackNode& Track() noexcept override { return m_track; }
    u32 CurrentValue() const noexcept override { return value; }
    u32 NumSelected() const noexcept override { return static_cast<u32>(selected.size()); }
    u32 Selected(u32 i) const noexcept override { return selected[i]; }
    void Destroy() noexcept override { destroyed = true; }

    CAuSegmentCtx& segment;
    u32 value = 1;
    std::vector<u32> selected{0};
    bool destroyed = false;

private:
    CAuTrackNode& m_track;
};

// Segment 10 with the impulses of track 11 and switch track 14, its follower made by the test.
class MusicSwitchTrackHeardTest : public MusicSegmentHeardTest {
protected:
    MusicSwitchTrackHeardTest() { m_children = "[11, 14]"; }
    void SetUp() override {
        MusicSegmentHeardTest::SetUp();
        m_previousMaker = AuGetSwitchFollowerMaker();
        s_followers = &m_followers;
        AuSetSwitchFollowerMaker(&MakeFollower);
    }
    void TearDown() override {
        MusicSegmentHeardTest::TearDown();
        AuSetSwitchFollowerMaker(m_previousMaker);
        s_followers = nullptr;
        for (const auto& follower : m_followers)
            EXPECT_TRUE(follower->destroyed) << "the segment context let its follower go";
    }
    // [audio thread, under the main lock]
    static IAuSwitchTrackFollower* MakeFollower(CAuSegmentCtx& segment, CAuTrackNode& track) {
        s_followers->push_back(std::make_unique<TestFollower>(segment, track));
        return s_followers->back().get();
    }

    // Plays the segment and, once 10 frames were rendered, switches to sub-track 1: the change
    // waits for the next beat, 24000 after the entry cue (F + 28800).
    AuCaptureFile SwitchAfterTenFrames() {
        EXPECT_NE(PostWithCapture(), 0u);
        EXPECT_TRUE(Frames(10));
        {
            CAuMainLock lock;
            EXPECT_EQ(m_followers.size(), 1u);
            if (m_followers.size() == 1 && !m_followers[0]->destroyed) {
                TestFollower& follower = *m_followers[0];
                follower.value = 2;
                follower.selected = {1};
                follower.segment.SwitchChange(follower);
            }
        }
        return ToTheEnd();
    }
    // The old tone until the beat + 10 ms, nothing until the beat + 20 ms, then the new tone as an
    // unswitched render of its clip has it there, rising from the new voice's first sample.
    static f64 Sine(f64 hz, size_t n) {
        return std::sin(2.0 * kPi * hz * static_cast<f64>(n - 4800) / 48000.0);
    }
    // The level of a tone of `hz` that starts at the entry cue, fitted over [from, to).
    static f64 Level(const AuCaptureFile& c, f64 hz, size_t from, size_t to) {
        f64 heard = 0.0;
        f64 power = 0.0;
        for (size_t n = from; n < to; ++n) {
            heard += c.At(n, 0) * Sine(hz, n);
            power += Sine(hz, n) * Sine(hz, n);
        }
        return heard / power;
    }
    static void ExpectTheSwitchHeard(const AuCaptureFile& c) {
        constexpr size_t kStop = 28800 + 480;
        constexpr size_t kStart = 28800 + 960;
        ASSERT_GE(c.Frames(), kStart + 9600);
        const f64 oldLevel = Level(c, 1010.0, 4800 + kRise, kStop);
        ASSERT_GT(oldLevel, 1000.0);
        for (size_t n = 4800; n < kStop; ++n)
            ASSERT_NEAR(c.At(n, 0), oldLevel * voicetest::EdgeRise(n - 4800) * Sine(1010.0, n), 2.0) << n;
        for (size_t n = kStop; n < kStart; ++n)
            ASSERT_EQ(c.At(n, 0), 0) << n;
        const f64 newLevel = Level(c, 750.0, kStart + kRise, kStart + 9600);
        EXPECT_NEAR(newLevel / oldLevel, 2.0, 0.01);
        for (size_t n = kStart; n < kStart + 9600; ++n)
            ASSERT_NEAR(c.At(n, 0), newLevel * voicetest::EdgeRise(n - kStart) * Sine(750.0, n), 2.0) << n;
    }

    static std::vector<std::unique_ptr<TestFollower>>* s_followers;
    std::vector<std::unique_ptr<TestFollower>> m_followers;
    AuSwitchFollowerMaker m_previousMaker = nullptr;
};

std::vector<std::unique_ptr<TestFollower>>* MusicSwitchTrackHeardTest::s_followers = nullptr;

TEST_F(MusicSwitchTrackHeardTest, ASwitchChangeIsHeardAroundTheNextBeatToTheSample) {
    const AuCaptureFile c = SwitchAfterTenFrames();
    ExpectTheSwitchHeard(c);
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 62400 + kSpike, 103200 + kSpike}));
}

// The new sub-track streams with a look-ahead of 100 ms: its voice is made that much before it is
// heard, and it is still heard at the beat + 20 ms.
class MusicStreamedSwitchTrackHeardTest : public MusicSwitchTrackHeardTest {
protected:
    MusicStreamedSwitchTrackHeardTest() { m_switchStreamType = 2; }
};

TEST_F(MusicStreamedSwitchTrackHeardTest, AStreamedSubTrackIsHeardAtTheBeatPlusItsFadeInOffset) {
    ExpectTheSwitchHeard(SwitchAfterTenFrames());
}

// A change of group 40 asked at clock 10240 (after 10 frames) waits for the next bar, 96000 after
// the entry cue: the music posts it in the frame whose window holds F + 100800, and the state
// manager has it from the next frame on.
TEST_F(MusicSegmentHeardTest, AStateChangeWaitsForTheNextBarOfTheSegment) {
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    {
        CAuMainLock lock;
        EXPECT_FALSE(MusicStateChangeHandler(41, 2)) << "a group the segment does not declare";
        EXPECT_TRUE(MusicStateChangeHandler(40, 7));
    }
    u32 posted = 0;
    u32 applied = 0;
    for (u32 frame = 10; frame < 110 && !applied; ++frame) {
        ASSERT_TRUE(Frame());
        CAuMainLock lock;
        if (!posted && g_pMusicEngine.load()->pendingStates.Count() == 0) posted = frame;
        if (g_pStateMgr->GetState(40) == 7) applied = frame;
    }
    EXPECT_EQ(posted, 100800 / kFrame);
    EXPECT_EQ(applied, posted + 1);
    ToTheEnd();
}

// A stinger on the next beat, triggered in the frame at clock 10240: its segment's entry cue lands
// on the beat at 28800; a second trigger within its don't-repeat time adds nothing.
TEST_F(MusicSegmentHeardTest, AStingerEntersOnTheNextBeatAndDoesNotRepeatAtOnce) {
    ASSERT_NE(PostWithCapture(), 0u);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::PostTrigger(5, kObject), AuResultSuccess);
    ASSERT_TRUE(Frames(2));
    ASSERT_EQ(AU::SoundEngine::PostTrigger(5, kObject), AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Impulses(c), (std::vector<size_t>{kSpike, 28800 + kSpike, 62400 + kSpike, 103200 + kSpike}));
}

} // namespace
