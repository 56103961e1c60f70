// One music segment with a pre-entry, a user marker and a post-exit, played by a posted event on
// the running engine: every clip is heard at its own sample in the capture, counted from the first
// sample of the frame in which the post is processed (the capture and the post start together under
// the main lock), and the play ends with the segment.
#include "../banks/BankTestSupport.h"

#include "core/AuThreads.h"
#include "music/AuMusicEngine.h"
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
#include <string>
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
// exit cue at 2100 ms, 2200 ms long. Track 11 holds impulses at 0, 1300 and 2150 ms, track 12 a
// quiet 1 kHz tone from the entry cue to the exit cue; both on the music bus 257. The impulses' media
// holds its spike at sample kSpike.
std::string Recipe() {
    return R"({
      "bank": "MusicSegmentHeard.bnk",
      "media": [
        {"id": 8, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 1.0}]},
        {"id": 9, "channels": [{"kind": "sine", "frequency": 1000, "seconds": 2.0, "amplitude": 0.1}]}],
      "objects": [
        {"type": "bus", "id": 256},
        {"type": "bus", "id": 257, "parent": 256},
        {"type": "musicTrack", "id": 11, "parent": 10, "bus": 257, "sources": [{"media": 8}],
         "clips": [{"source": 8, "playAtMs": 0, "sourceDurationMs": 10},
                   {"source": 8, "playAtMs": 1300, "sourceDurationMs": 10},
                   {"source": 8, "playAtMs": 2150, "sourceDurationMs": 10}]},
        {"type": "musicTrack", "id": 12, "parent": 10, "bus": 257, "sources": [{"media": 9}],
         "clips": [{"source": 9, "playAtMs": 100, "sourceDurationMs": 2000}]},
        {"type": "musicSegment", "id": 10, "children": [11, 12], "durationMs": 2200, "tempo": 120,
         "entryCueMs": 100, "exitCueMs": 2100, "markers": [{"id": 3, "ms": 1100, "name": "mid"}]},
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
        std::optional<bankgen::BankBuilder> builder = bankgen::BuilderFromRecipe(Recipe(), errors);
        ASSERT_TRUE(builder) << errors.front();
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

    std::atomic<u32> m_ends{0};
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

} // namespace
