// Music on its timeline as a composer hears it, played by posted events on the running engine and
// timed to the sample in the capture (F, its sample 0, is the first sample of the frame that
// processes the post): a pause holds the clips that sound and the music goes on from where it was,
// every segment of a playlist reports its own sync points, and a stinger may wait for the next
// segment's entry cue.
#include "../banks/BankTestSupport.h"
#include "../voices/EdgeRise.h"

#include "core/AuThreads.h"

#include <AuCaptureFile.h>

#include <AU/AuCallback.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>

#include <bankgen/Recipe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
constexpr size_t kSpike = 128;
constexpr size_t kBeat = 24000; // 120 beats per minute
constexpr f64 kPi = 3.14159265358979323846;

constexpr u32 kPauseEvent = 0x400;    // segment 10
constexpr u32 kPlaylistEvent = 0x401; // playlist 100: A (20) then B (21)
constexpr u32 kStingerEvent = 0x402;  // playlist 101: X (30) then X2 (31)

// Every segment at 120 beats per minute, its entry cue at 0 and its exit cue at its end. Segment 10
// (2000 ms) plays a 2 s tone of 500 Hz from 0 (track 11) and a click every 500 ms (track 12).
// Playlist 100 plays A (20, `aMs` long) and B (21, 1000 ms), B entered at A's sync point of type
// `aToB` (exit cue unless told); neither has a track. Playlist 101 plays X (30, 1000 ms) and X2 (31, 500 ms),
// silent, and on trigger 5 the stinger 32, a click at its entry cue, at the entry cue of the next segment.
std::string Recipe(u32 aMs, u32 aToB) {
    std::string clicks;
    for (u32 ms = 0; ms < 2000; ms += 500)
        clicks += std::string(clicks.empty() ? "" : ", ") + R"({"source": 1, "playAtMs": )" +
                  std::to_string(ms) + R"(, "sourceDurationMs": 10})";
    const auto segment = [](u32 id, u32 ms, const std::string& children) {
        return R"({"type": "musicSegment", "id": )" + std::to_string(id) + R"(, "children": )" + children +
               R"(, "durationMs": )" + std::to_string(ms) +
               R"(, "tempo": 120, "entryCueMs": 0, "exitCueMs": )" + std::to_string(ms) + "},";
    };
    return R"({
      "bank": "MusicTimelineHeard.bnk",
      "media": [
        {"id": 1, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 1.0}]},
        {"id": 2, "channels": [{"kind": "sine", "frequency": 500, "seconds": 2.0, "amplitude": 0.1}]}],
      "objects": [
        {"type": "bus", "id": 256},
        {"type": "bus", "id": 257, "parent": 256},
        {"type": "musicTrack", "id": 11, "parent": 10, "bus": 257, "sources": [{"media": 2}],
         "clips": [{"source": 2, "playAtMs": 0, "sourceDurationMs": 2000}]},
        {"type": "musicTrack", "id": 12, "parent": 10, "bus": 257, "sources": [{"media": 1}],
         "clips": [)" +
           clicks + R"(]},)" + segment(10, 2000, "[11, 12]") + segment(20, aMs, "[]") +
           segment(21, 1000, "[]") + segment(30, 1000, "[]") + segment(31, 500, "[]") + R"(
        {"type": "musicTrack", "id": 33, "parent": 32, "bus": 257, "sources": [{"media": 1}],
         "clips": [{"source": 1, "playAtMs": 0, "sourceDurationMs": 10}]},)" +
           segment(32, 200, "[33]") + R"(
        {"type": "musicPlaylist", "id": 100, "children": [20, 21], "rules": [{"syncType": 7, "playPostExit": 0},
         {"sources": [20], "destinations": [21], "syncType": )" +
           std::to_string(aToB) + R"(, "playPostExit": 0}],
         "items": [{"itemId": 10, "childCount": 2, "loopCount": 1},
                   {"segment": 20, "itemId": 11}, {"segment": 21, "itemId": 12}]},
        {"type": "musicPlaylist", "id": 101, "children": [30, 31], "rules": [{"syncType": 7, "playPostExit": 0}],
         "items": [{"itemId": 10, "childCount": 2, "loopCount": 1},
                   {"segment": 30, "itemId": 11}, {"segment": 31, "itemId": 12}],
         "stingers": [{"trigger": 5, "segment": 32, "syncType": 6, "lookAhead": 1}]},
        {"type": "action", "id": 768, "action": "0x0403", "target": 10},
        {"type": "action", "id": 769, "action": "0x0403", "target": 100},
        {"type": "action", "id": 770, "action": "0x0403", "target": 101},
        {"type": "event", "id": 1024, "actions": [768]},
        {"type": "event", "id": 1025, "actions": [769]},
        {"type": "event", "id": 1026, "actions": [770]}
      ]})";
}

struct Call {
    AuCallbackType type;
    u32 frame; // the capture's frame being rendered when it came
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << "{0x" << std::hex << call.type << std::dec << " @" << call.frame << "}";
}

class MusicTimelineHeardTest : public banktest::RunningEngineTest {
protected:
    MusicTimelineHeardTest() : RunningEngineTest("torvik_music_timeline_heard") {}
    void TearDown() override {
        if (m_started) AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
    }
    void Load(u32 aMs = 510, u32 aToB = 7) {
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        m_started = true;
        std::vector<std::string> errors;
        std::optional<bankgen::BankBuilder> builder = bankgen::BuilderFromRecipe(Recipe(aMs, aToB), errors);
        ASSERT_TRUE(builder) << errors.front();
        ASSERT_NO_FATAL_FAILURE(LoadImage(banktest::Built(*builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }

    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MusicTimelineHeardTest*>(info->pCookie);
        if (type == AU_EndOfEvent) self->m_ends.fetch_add(1);
        std::lock_guard guard(self->m_lock);
        self->m_calls.push_back({type, self->m_frame.load()});
    }
    // The capture and the post in one hold of the main lock: the capture's sample 0 is F.
    void PostWithCapture(u32 event, u32 flags = 0) {
        CAuMainLock lock;
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"timeline.wav"), AuResultSuccess);
        EXPECT_NE(AU::SoundEngine::PostEvent(event, kObject, AU_EndOfEvent | flags, OnCallback, this), 0u);
    }
    bool Frames(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (!RenderFrame()) return false;
            ++m_frame;
        }
        return true;
    }
    // Renders until the play has ended and four frames more.
    AuCaptureFile ToTheEnd() {
        for (u32 i = 0; i < 2 * kHeardFrames && m_ends.load() == 0; ++i)
            EXPECT_TRUE(Frames(1));
        EXPECT_EQ(m_ends.load(), 1u) << "the play never ended";
        EXPECT_TRUE(Frames(4));
        return StopCapture("timeline.wav");
    }
    void Restart(u32 aMs = 510, u32 aToB = 7) {
        TearDown();
        SetUp();
        Load(aMs, aToB);
        m_frame = 0;
        m_ends = 0;
        m_calls.clear();
    }

    bool m_started = false;
    std::atomic<u32> m_ends{0};
    std::atomic<u32> m_frame{0};
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Samples louder than the tone can be: the clicks, their spike's own offset taken off.
std::vector<size_t> Clicks(const AuCaptureFile& c) {
    std::vector<size_t> at;
    for (size_t n = 0; n < c.Frames(); ++n)
        if (std::abs(i32{c.At(n, 0)}) > 8000) at.push_back(n - kSpike);
    return at;
}

// Paused through the event in the frame P (rendered whole: the music's clock runs through it) and
// resumed in the frame R: from R on, everything is heard R - P - 1 frames later than it would have
// been, the click of the pause's own frame where it was, and the tone that sounded at the pause
// goes on in step with the clicks from where it was held, to the end of its 2 s.
TEST_F(MusicTimelineHeardTest, APausedClipHoldsItsPlaceAndResumesInStepWithTheMusic) {
    ASSERT_NO_FATAL_FAILURE(Load());
    constexpr size_t kTone = 2 * 48000;
    struct Case {
        u32 pause, resume;
    };
    // The click at 24000 lies in frame 23.
    for (const Case& k : {Case{50, 80}, Case{23, 43}}) {
        SCOPED_TRACE(testing::Message() << "paused in " << k.pause << ", resumed in " << k.resume);
        PostWithCapture(kPauseEvent);
        ASSERT_TRUE(Frames(k.pause));
        ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kPauseEvent, AuActionOnEventType_Pause, kObject),
                  AuResultSuccess);
        ASSERT_TRUE(Frames(k.resume - k.pause));
        ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kPauseEvent, AuActionOnEventType_Resume, kObject),
                  AuResultSuccess);
        const AuCaptureFile c = ToTheEnd();
        const size_t held = (k.pause + 1) * kFrame;
        const size_t resumed = k.resume * kFrame;
        const size_t shift = resumed - held;
        std::vector<size_t> expected;
        for (size_t at = 0; at < kTone; at += kBeat)
            expected.push_back(at + kSpike < held ? at : at + shift);
        EXPECT_EQ(Clicks(c), expected);

        // The tone where it would be unpaused, shifted from the resume on; it rises from the
        // play's and the resume's first samples and falls over as many at the pause's frame end.
        ASSERT_GE(c.Frames(), kTone + shift + kFrame);
        const f64 peak = c.At(24 + 96 * 10, 0);
        ASSERT_GT(peak, 1000.0);
        const auto isClick = [&](size_t n) {
            return std::find(expected.begin(), expected.end(), n - kSpike) != expected.end();
        };
        for (size_t n = 0; n < c.Frames(); ++n) {
            if (isClick(n)) continue;
            const bool before = n < held;
            const bool after = n >= resumed && n < kTone + shift;
            const f64 rise = voicetest::EdgeRise(before ? n : n - resumed) *
                             (before && n + voicetest::kEdgeRise >= held
                                  ? static_cast<f64>(held - 1 - n) / voicetest::kEdgeRise
                                  : 1.0);
            const f64 tone =
                before || after
                    ? rise * peak * std::sin(2.0 * kPi * static_cast<f64>(before ? n : n - shift) / 96.0)
                    : 0.0;
            ASSERT_NEAR(c.At(n, 0), tone, 2.0) << n;
        }
        Restart();
    }
}

// A pause without a fade leaves the music's level as it was, but a resume with a fade (200 ms, ten
// frames) still brings the paused music in from silence.
TEST_F(MusicTimelineHeardTest, AFadedResumeAfterAnUnfadedPauseRisesFromSilence) {
    ASSERT_NO_FATAL_FAILURE(Load());
    PostWithCapture(kPauseEvent);
    ASSERT_TRUE(Frames(30));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kPauseEvent, AuActionOnEventType_Pause, kObject),
              AuResultSuccess);
    ASSERT_TRUE(Frames(10));
    ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kPauseEvent, AuActionOnEventType_Resume, kObject, 200),
              AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    const auto peak = [&](size_t frame) { return banktest::Peak(c, frame * kFrame, (frame + 1) * kFrame); };
    const i32 full = peak(20);
    ASSERT_GT(full, 1000);
    EXPECT_LT(peak(41), full / 4);
    for (size_t frame = 42; frame < 50; ++frame)
        EXPECT_GT(peak(frame), peak(frame - 1)) << frame;
    EXPECT_GE(peak(52), full - 2);
}

// Every segment of a playlist posts its entry, bars, beats and exit in the frame that holds them, up
// to where the next takes over: A's exit in the frame of B's entry, with A's last beat in that frame
// (510 ms); an exit on a frame's boundary with the frame that ends there (512 ms); B entered at A's
// second beat, in the frame of A's exit: A posts neither (505 ms).
TEST_F(MusicTimelineHeardTest, EverySegmentOfAPlaylistPostsItsSyncPointsInTheirFrames) {
    constexpr u32 kSync = AU_MusicSyncEntry | AU_MusicSyncBar | AU_MusicSyncBeat | AU_MusicSyncExit;
    struct Case {
        u32 aMs, aToB;
        size_t aHeard; // A's active part up to B's entry
    };
    for (const Case& k : {Case{510, 7, 510 * 48}, Case{512, 7, 512 * 48}, Case{505, 3, kBeat}}) {
        SCOPED_TRACE(k.aMs);
        Restart(k.aMs, k.aToB);
        PostWithCapture(kPlaylistEvent, kSync);
        ToTheEnd();
        // Segment by segment, the order each frame posts them in: entry, bars, beats, exit.
        std::vector<Call> expected;
        size_t entry = 0;
        for (const size_t active : {k.aHeard, size_t{1000 * 48}}) {
            std::vector<Call> calls{{AU_MusicSyncEntry, static_cast<u32>(entry / kFrame)}};
            for (const auto& [type, period] :
                 {std::pair{AU_MusicSyncBar, 4 * kBeat}, {AU_MusicSyncBeat, kBeat}})
                for (size_t at = 0; at < active; at += period)
                    calls.push_back({type, static_cast<u32>((entry + at) / kFrame)});
            // The exit belongs to the frame that plays the active part's last sample.
            if (entry > 0 || k.aHeard == k.aMs * 48u)
                calls.push_back({AU_MusicSyncExit, static_cast<u32>((entry + active - 1) / kFrame)});
            std::stable_sort(calls.begin(), calls.end(),
                             [](const Call& a, const Call& b) { return a.frame < b.frame; });
            expected.insert(expected.end(), calls.begin(), calls.end());
            entry += active;
        }
        std::lock_guard guard(m_lock);
        std::vector<Call> heard;
        for (const Call& call : m_calls)
            if (call.type & kSync) heard.push_back(call);
        EXPECT_EQ(heard, expected);
    }
}

// A stinger on the entry cue that may look one segment ahead, triggered while X plays past its
// entry cue: it enters at X2's entry cue.
TEST_F(MusicTimelineHeardTest, AStingerOnTheEntryCueEntersWithTheNextSegment) {
    ASSERT_NO_FATAL_FAILURE(Load());
    PostWithCapture(kStingerEvent);
    ASSERT_TRUE(Frames(30));
    ASSERT_EQ(AU::SoundEngine::PostTrigger(5, kObject), AuResultSuccess);
    const AuCaptureFile c = ToTheEnd();
    EXPECT_EQ(Clicks(c), (std::vector<size_t>{48000}));
}

} // namespace
