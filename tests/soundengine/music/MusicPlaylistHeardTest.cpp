// A music playlist of three segments played by a posted event on the running engine: each segment
// enters at its sample in the capture, as the playlist's walk and its transition rules place it,
// counted from F, the first sample of the frame in which the post is processed (the capture and the
// post start together under the main lock).
//
// Segments A (1), B (2) and C (3): 100 ms of pre-entry, one bar at 120 beats per minute (96000
// samples) and 100 ms of post-exit; each has an impulse at its start (0.25), an impulse of its own
// scale at its entry cue (A 0.95, B 0.8, C 0.65) and one in its post-exit at 2150 ms (0.45), and a
// quiet 1 kHz tone over its active part. T (4) is a transition segment with one 1000 ms bar between
// its cues and an impulse of 0.55 at its entry cue. The impulses' media hold their spike at kSpike.
#include "../banks/BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuObjectIndex.h"
#include "core/AuThreads.h"
#include "music/AuMusicEngine.h"

#include <AuCaptureFile.h>
#include <Watchdog.h>

#include <AU/AuCallback.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>

#include <bankgen/Recipe.h>

#include <optional>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr u32 kEvent = 0x400;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
constexpr size_t kSpike = 128;
constexpr size_t kBar = 96000;

// What each impulse is, by its scale.
enum Kind : char { A = 'A', B = 'B', C = 'C', T = 'T', Start = 's', PostExit = 'p' };

struct Heard {
    size_t at; // from F, the spike's own offset taken off
    char kind;
    bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Heard& heard) {
    return out << "{" << heard.at << ", " << heard.kind << "}";
}

std::string Segment(u32 id, u32 entryMedia, const std::string& extraTracks = "") {
    const std::string track = std::to_string(id * 16);
    const std::string tone = std::to_string(id * 16 + 1);
    return R"(
        {"type": "musicTrack", "id": )" +
           track + R"(, "parent": )" + std::to_string(id) +
           R"(, "bus": 257, "sources": [{"media": 20}, {"media": )" + std::to_string(entryMedia) +
           R"(}, {"media": 22}],
         "clips": [{"source": 20, "playAtMs": 0, "sourceDurationMs": 10},
                   {"source": )" +
           std::to_string(entryMedia) + R"(, "playAtMs": 100, "sourceDurationMs": 10},
                   {"source": 22, "playAtMs": 2150, "sourceDurationMs": 10}]},
        {"type": "musicTrack", "id": )" +
           tone + R"(, "parent": )" + std::to_string(id) +
           R"(, "bus": 257, "sources": [{"media": 30}],
         "clips": [{"source": 30, "playAtMs": 100, "sourceDurationMs": 2000}]},
        {"type": "musicSegment", "id": )" +
           std::to_string(id) + R"(, "children": [)" + track + ", " + tone + extraTracks +
           R"(], "durationMs": 2200, "tempo": 120, "entryCueMs": 100, "exitCueMs": 2100},)";
}

// The playlist 100 with `items` (its root first) and `rules`, its segments, and event 0x400 playing
// it.
std::string Recipe(const std::string& items, const std::string& rules,
                   const std::string& bank = "MusicPlaylistHeard.bnk") {
    return R"({
      "bank": ")" +
           bank + R"(",
      "media": [
        {"id": 20, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.25}]},
        {"id": 21, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.95}]},
        {"id": 22, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.45}]},
        {"id": 23, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.8}]},
        {"id": 24, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.65}]},
        {"id": 25, "channels": [{"kind": "impulse", "frames": 480, "at": 128, "amplitude": 0.55}]},
        {"id": 30, "channels": [{"kind": "sine", "frequency": 1000, "seconds": 2.0, "amplitude": 0.05}]}],
      "objects": [
        {"type": "bus", "id": 256},
        {"type": "bus", "id": 257, "parent": 256},)" +
           Segment(1, 21) + Segment(2, 23) + Segment(3, 24) + R"(
        {"type": "musicTrack", "id": 64, "parent": 4, "bus": 257, "sources": [{"media": 25}],
         "clips": [{"source": 25, "playAtMs": 100, "sourceDurationMs": 10}]},
        {"type": "musicSegment", "id": 4, "children": [64], "durationMs": 1200, "tempo": 240,
         "entryCueMs": 100, "exitCueMs": 1100},
        {"type": "musicSegment", "id": 5, "children": [], "durationMs": 200, "tempo": 120,
         "entryCueMs": 100, "exitCueMs": 100},
        {"type": "musicPlaylist", "id": 100, "children": [1, 2, 3, 4, 5], "rules": )" +
           rules + R"(, "items": )" + items + R"(},
        {"type": "action", "id": 768, "action": "0x0403", "target": 100},
        {"type": "event", "id": 1024, "actions": [768]}
      ]})";
}

// Rule 0: at the exit cue, no fades, no pre-entry, no post-exit.
const std::string kPlainRule = R"([{"syncType": 7, "playPostExit": 0}])";

// The root (sequence continuous, `loops`) over A, B and C.
std::string ThreeItems(u32 loops, u32 mode = 0) {
    return R"([{"itemId": 10, "childCount": 3, "levelMode": )" + std::to_string(mode) + R"(, "loopCount": )" +
           std::to_string(loops) + R"(},
        {"segment": 1, "itemId": 11}, {"segment": 2, "itemId": 12}, {"segment": 3, "itemId": 13}])";
}

class MusicPlaylistHeardTest : public banktest::RunningEngineTest {
protected:
    MusicPlaylistHeardTest() : RunningEngineTest("torvik_music_playlist_heard") {}

    void TearDown() override {
        if (m_bStarted) AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
    }

    void Load(const std::string& items, const std::string& rules = kPlainRule) {
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        m_bStarted = true;
        std::vector<std::string> errors;
        std::optional<bankgen::BankBuilder> builder =
            bankgen::BuilderFromRecipe(Recipe(items, rules), errors);
        ASSERT_TRUE(builder) << errors.front();
        ASSERT_NO_FATAL_FAILURE(LoadImage(banktest::Built(*builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }

    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MusicPlaylistHeardTest*>(info->pCookie);
        if (type == AU_EndOfEvent) self->m_ends.fetch_add(1);
    }
    AuPlayingID PostWithCapture(u32 flags = 0) {
        CAuMainLock lock;
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"playlist.wav"), AuResultSuccess);
        return AU::SoundEngine::PostEvent(kEvent, kObject, AU_EndOfEvent | flags, OnCallback, this);
    }
    // Renders until the play has ended (at most `frames`), then a few frames more; how many frames
    // the end took.
    u32 UntilTheEnd(u32 frames) {
        u32 rendered = 0;
        while (rendered < frames && m_ends.load() == 0) {
            EXPECT_TRUE(RenderFrame());
            ++rendered;
        }
        EXPECT_EQ(m_ends.load(), 1u) << "the play never ended";
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(RenderFrame());
        return rendered;
    }

    // The impulses of the capture, each named by its scale (the tone, at most 0.05, rides on them).
    static std::vector<Heard> Impulses(const AuCaptureFile& c) {
        std::vector<Heard> heard;
        for (size_t n = 0; n < c.Frames(); ++n) {
            const f64 scale = std::abs(static_cast<f64>(c.At(n, 0))) / 32767.0 / kGain;
            if (scale < 0.15) continue;
            char kind = '?';
            for (const auto& [level, name] :
                 {std::pair{0.25, Start}, {0.45, PostExit}, {0.55, T}, {0.65, C}, {0.8, B}, {0.95, A}})
                if (std::abs(scale - level) < 0.07) kind = name;
            heard.push_back({n - kSpike, kind});
        }
        return heard;
    }

    // The mix's gain from a medium's amplitude to the capture (the busses' and the voices' own).
    static constexpr f64 kGain = 0.70710678;
    // The peak of channel 0 over [from, to).
    static i32 Peak(const AuCaptureFile& c, size_t from, size_t to) { return banktest::Peak(c, from, to); }

    bool m_bStarted = false;
    std::atomic<u32> m_ends{0};
};

// Loop count 1: A, B and C each enter one bar after the one before, none plays its pre-entry or its
// post-exit, and the play ends once, at C's exit cue.
TEST_F(MusicPlaylistHeardTest, ASequenceEntersEachSegmentAtTheExitCueOfTheOneBefore) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1)));
    ASSERT_NE(PostWithCapture(), 0u);
    const u32 frames = UntilTheEnd(400);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(Impulses(c), (std::vector<Heard>{{0, A}, {kBar, B}, {2 * kBar, C}}));
    // Nothing after C's exit cue, and the end came with the frame that holds it.
    for (size_t n = 3 * kBar; n < c.Frames(); ++n)
        ASSERT_EQ(c.At(n, 0), 0) << n;
    EXPECT_EQ(frames, 3 * kBar / kFrame + 1);
    EXPECT_EQ(m_ends.load(), 1u);
}

// A root that loops twice plays A B C A B C and ends at the sixth exit cue.
TEST_F(MusicPlaylistHeardTest, ARootThatLoopsTwicePlaysItsChildrenTwice) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(2)));
    ASSERT_NE(PostWithCapture(), 0u);
    UntilTheEnd(700);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(
        Impulses(c),
        (std::vector<Heard>{{0, A}, {kBar, B}, {2 * kBar, C}, {3 * kBar, A}, {4 * kBar, B}, {5 * kBar, C}}));
    EXPECT_EQ(Peak(c, 6 * kBar, c.Frames()), 0);
}

// The rules between the segments, each case with rule 0 (as above) for the other transitions.
TEST_F(MusicPlaylistHeardTest, TheRuleBetweenTwoSegmentsPlacesTheNext) {
    struct Case {
        const char* what;
        std::string rule; // from A to B
        std::vector<Heard> heard;
    };
    const Case cases[] = {
        // B's pre-entry starts 100 ms before A's exit cue, and A's post-exit plays on under B.
        {"pre-entry and post-exit",
         R"("playPostExit": 1, "playPreEntry": 1)",
         {{0, A}, {kBar - 4800, Start}, {kBar, B}, {kBar + 2400, PostExit}, {2 * kBar, C}}},
        // T enters at A's exit cue and B at T's exit cue, one 1000 ms bar later.
        {"transition segment",
         R"("playPostExit": 0, "transitionSegment": {"segment": 4})",
         {{0, A}, {kBar, T}, {kBar + 48000, B}, {2 * kBar + 48000, C}}},
        // The rule sends B's place to item 13: C follows A, and the playlist ends after it.
        {"jump to an item", R"("playPostExit": 0, "jumpTo": 13)", {{0, A}, {kBar, C}}},
        // At A's next beat (24000 samples in): B enters there and A stops.
        {"next beat", R"("syncType": 3, "playPostExit": 0)", {{0, A}, {24000, B}, {24000 + kBar, C}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Load(
            ThreeItems(1), R"([{"syncType": 7, "playPostExit": 0}, {"sources": [1], "destinations": [2], )" +
                               c.rule + "}]"));
        ASSERT_NE(PostWithCapture(), 0u);
        UntilTheEnd(500);
        const AuCaptureFile capture = StopCapture("playlist.wav");
        EXPECT_EQ(Impulses(capture), c.heard);
        EXPECT_EQ(Peak(capture, c.heard.back().at + kBar, capture.Frames()), 0) << "music after the end";
        TearDown();
        SetUp();
        m_ends = 0;
    }
}

// A fade-out of 3 s from A's exit cue would start before A's entry: it starts at the entry and
// lasts the 2 s up to the exit cue, A's tone falling from its full level (B's, unfaded) to nothing.
TEST_F(MusicPlaylistHeardTest, AFadeOutLongerThanTheSegmentStartsAtItsEntry) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1), R"([{"syncType": 7, "playPostExit": 0},
        {"sources": [1], "destinations": [2], "syncType": 7, "playPostExit": 0, "fadeOutMs": 3000}])"));
    ASSERT_NE(PostWithCapture(), 0u);
    UntilTheEnd(400);
    const AuCaptureFile c = StopCapture("playlist.wav");
    const f64 full = Peak(c, kBar + 4800, kBar + 9600);
    ASSERT_GT(full, 500.0);
    for (const f64 at : {0.25, 0.5, 0.75}) {
        const size_t n = static_cast<size_t>(at * kBar);
        EXPECT_NEAR(Peak(c, n, n + 1024) / full, 1.0 - at, 0.05) << at;
    }
    EXPECT_LT(Peak(c, kBar - 1024, kBar), 0.04 * full);
    EXPECT_EQ(Impulses(c).size(), 3u);
}

// A segment ID that names no node ends the playlist after the segment before it.
TEST_F(MusicPlaylistHeardTest, ANextSegmentThatNamesNoNodeEndsThePlaylist) {
    ASSERT_NO_FATAL_FAILURE(Load(R"([{"itemId": 10, "childCount": 3},
        {"segment": 1, "itemId": 11}, {"segment": 99, "itemId": 12}, {"segment": 3, "itemId": 13}])"));
    ASSERT_NE(PostWithCapture(), 0u);
    const u32 frames = UntilTheEnd(400);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(Impulses(c), (std::vector<Heard>{{0, A}}));
    EXPECT_EQ(frames, kBar / kFrame + 1);
}

// Plays that cannot be laid out end through the playlist's error operation, with one end of
// event and no music: a rule that jumps to an item the playlist lacks, and segments that take no
// time in a playlist that loops for ever (a walk without end would stall the frames).
TEST_F(MusicPlaylistHeardTest, PlaysThatCannotBeLaidOutEndAtOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {ThreeItems(1), R"([{"syncType": 7, "playPostExit": 0},
            {"sources": [1], "destinations": [2], "syncType": 7, "playPostExit": 0, "jumpTo": 99}])"},
        {R"([{"itemId": 10, "childCount": 2, "loopCount": 0},
            {"segment": 5, "itemId": 11}, {"segment": 5, "itemId": 12}])",
         kPlainRule},
    };
    for (const auto& [items, rules] : cases) {
        SCOPED_TRACE(items);
        std::atomic<u64> frames{0};
        Watchdog watchdog(
            std::chrono::seconds(60), [&] { return frames.load(); }, [] {});
        ASSERT_NO_FATAL_FAILURE(Load(items, rules));
        ASSERT_NE(PostWithCapture(), 0u);
        for (u32 i = 0; i < 20 && m_ends.load() == 0; ++i) {
            ASSERT_TRUE(RenderFrame());
            ++frames;
        }
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(RenderFrame());
        EXPECT_EQ(m_ends.load(), 1u);
        const AuCaptureFile c = StopCapture("playlist.wav");
        EXPECT_EQ(Peak(c, 0, c.Frames()), 0);
        TearDown();
        SetUp();
        m_ends = 0;
    }
}

// Playlists do not seek: a seek on the playing playlist leaves it as it was.
TEST_F(MusicPlaylistHeardTest, ASeekLeavesAPlayingPlaylistAsItWas) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1)));
    ASSERT_NE(PostWithCapture(), 0u);
    for (u32 i = 0; i < 20; ++i)
        ASSERT_TRUE(RenderFrame());
    ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kEvent, kObject, 0.5f), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kEvent, kObject, 1500), AuResultSuccess);
    UntilTheEnd(400);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(Impulses(c), (std::vector<Heard>{{0, A}, {kBar, B}, {2 * kBar, C}}));
}

// The segment information follows the segment that plays: after m frames, B (from frame 94 on)
// has played ((m - 1) x 1024 - 96000) samples since its entry cue: the information is read
// before the next frame plays.
TEST_F(MusicPlaylistHeardTest, SegmentInformationFollowsThePlayingSegment) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1)));
    const AuPlayingID playing = PostWithCapture(0x200000);
    ASSERT_NE(playing, 0u);
    for (u32 m = 1; m <= 120; ++m) {
        ASSERT_TRUE(RenderFrame());
        AuSegmentInfo info{};
        ASSERT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(playing, info, false), AuResultSuccess) << m;
        EXPECT_EQ(info.iPreEntryDuration, 100);
        EXPECT_EQ(info.iActiveDuration, 2000);
        EXPECT_EQ(info.iPostExitDuration, 100);
        if (m >= 100) {
            EXPECT_EQ(info.iCurrentPosition, std::lround((static_cast<f64>(m - 1) * 1024 - 96000) / 48)) << m;
        }
    }
    UntilTheEnd(400);
    StopCapture("playlist.wav");
}

// A step that fails while the playlist plays (a rule from C to A jumps to an item the playlist
// lacks; it is laid out once B plays) stops the music at the next frame, and the play ends once.
TEST_F(MusicPlaylistHeardTest, AStepThatFailsDuringThePlayStopsTheMusic) {
    ASSERT_NO_FATAL_FAILURE(Load(R"([{"itemId": 10, "childCount": 5},
        {"segment": 1, "itemId": 11}, {"segment": 2, "itemId": 12}, {"segment": 2, "itemId": 13},
        {"segment": 3, "itemId": 14}, {"segment": 1, "itemId": 15}])",
                                 R"([{"syncType": 7, "playPostExit": 0},
        {"sources": [3], "destinations": [1], "syncType": 7, "playPostExit": 0, "jumpTo": 99}])"));
    ASSERT_NE(PostWithCapture(), 0u);
    const u32 frames = UntilTheEnd(400);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(Impulses(c), (std::vector<Heard>{{0, A}, {kBar, B}}));
    EXPECT_GT(Peak(c, kBar + 200, kBar + 1024), 0) << "B plays";
    EXPECT_EQ(Peak(c, kBar + 2 * kFrame, c.Frames()), 0);
    EXPECT_LE(frames, kBar / kFrame + 3);
}

// A step group keeps its position in its item, one for every play of the playlist whichever game
// object plays it (the playlist keeps nothing per object): plays on objects 10, 11 and 10 hear A, B
// and C, one segment each.
TEST_F(MusicPlaylistHeardTest, AStepGroupsPositionIsSharedByTheGameObjectsPlayingIt) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1, 1)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject + 1), AuResultSuccess);
    std::vector<char> heard;
    for (const u32 object : {kObject, kObject + 1, kObject}) {
        SCOPED_TRACE(object);
        m_ends = 0;
        {
            CAuMainLock lock;
            ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"playlist.wav"), AuResultSuccess);
            ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, object, AU_EndOfEvent, OnCallback, this), 0u);
        }
        UntilTheEnd(200);
        const AuCaptureFile c = StopCapture("playlist.wav");
        for (const Heard& h : Impulses(c))
            heard.push_back(h.kind);
    }
    EXPECT_EQ(heard, (std::vector<char>{A, B, C}));
}

// The bank goes while B plays a playlist that loops for ever. Its sounds' instances stop, and the
// music's with them: nothing is heard from the unload on, and nothing reads the bank's memory after
// it (freed at once; ASan). The play goes on without the bank, its contexts holding their nodes, so
// that the bank loaded again is heard on the playlist's own timeline: each segment's entry cue on a
// bar, in the order A B C. A stop of the playing ID ends the play once, and with the bank unloaded
// again no node is left.
TEST_F(MusicPlaylistHeardTest, ABankUnloadedAndLoadedAgainUnderAPlayingPlaylist) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(0)));
    const bankgen::Bytes again = m_image;
    const auto frameNow = [] {
        CAuMainLock lock;
        return g_pAudioMgr->FrameCounter();
    };
    const auto nodes = [] {
        CAuMainLock lock;
        return g_pIndex->Table(AuIndexNodes).Count();
    };
    const AuPlayingID playing = PostWithCapture();
    ASSERT_NE(playing, 0u);
    const u32 first = frameNow();
    for (u32 i = 0; i < 150; ++i)
        ASSERT_TRUE(RenderFrame());
    AURESULT unloaded = AuResultFail;
    AuFrameDriver::WhileOutputPlays([&] { unloaded = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
    ASSERT_EQ(unloaded, AuResultSuccess);
    // The output plays on while the unload waits for its turn: silence is due from its return.
    const size_t unloadAt = (frameNow() - first) * kFrame;
    bankgen::Bytes().swap(m_image);
    for (u32 i = 0; i < 200; ++i)
        ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(m_ends.load(), 0u) << "the playlist goes on";
    EXPECT_GT(nodes(), 0u) << "its contexts hold the nodes they play";
    const size_t reloadAt = (frameNow() - first) * kFrame;
    ASSERT_NO_FATAL_FAILURE(LoadImage(again));
    for (u32 i = 0; i < 400; ++i)
        ASSERT_TRUE(RenderFrame());
    AU::SoundEngine::StopPlayingID(playing);
    for (u32 i = 0; i < 20 && m_ends.load() == 0; ++i)
        ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(m_ends.load(), 1u);
    const AuCaptureFile c = StopCapture("playlist.wav");
    EXPECT_EQ(Peak(c, unloadAt + kFrame, reloadAt), 0) << "silence while the bank is away";
    const std::vector<Heard> heard = Impulses(c);
    ASSERT_GE(heard.size(), 5u);
    EXPECT_EQ(heard[0], (Heard{0, A}));
    EXPECT_EQ(heard[1], (Heard{kBar, B}));
    EXPECT_GT(heard[2].at, reloadAt);
    EXPECT_LT(heard[2].at, reloadAt + 2 * kBar) << "heard again at the next bar that starts a segment";
    for (const Heard& h : heard) {
        EXPECT_EQ(h.at % kBar, 0u) << h;
        EXPECT_EQ(h.kind, "ABC"[h.at / kBar % 3]) << h;
    }
    AURESULT unloadedAgain = AuResultFail;
    AuFrameDriver::WhileOutputPlays([&] { unloadedAgain = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
    ASSERT_EQ(unloadedAgain, AuResultSuccess);
    EXPECT_EQ(nodes(), 0u);
}

// Two banks hold playlist 100, the second with a tree that loops twice: the first bank's tree is
// kept whole. Its bank goes and the playlist plays A B C once from the second; the first bank
// loaded again finds it there, the second goes, and it plays the same.
TEST_F(MusicPlaylistHeardTest, APlaylistInTwoBanksKeepsTheFirstBanksTreeWhole) {
    ASSERT_NO_FATAL_FAILURE(Load(ThreeItems(1)));
    std::vector<std::string> errors;
    std::optional<bankgen::BankBuilder> builder =
        bankgen::BuilderFromRecipe(Recipe(ThreeItems(2), kPlainRule, "MusicPlaylistHeard2.bnk"), errors);
    ASSERT_TRUE(builder) << errors.front();
    const bankgen::Bytes second = banktest::Built(*builder);
    AuBankID secondID = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(second.data(), static_cast<u32>(second.size()), AU_INVALID_POOL_ID,
                                        secondID),
              AuResultSuccess);
    ASSERT_NE(secondID, m_bankID);
    const std::vector<Heard> once{{0, A}, {kBar, B}, {2 * kBar, C}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const AuBankID going = round == 0 ? m_bankID : secondID;
        ASSERT_EQ(AU::SoundEngine::UnloadBank(going, nullptr), AuResultSuccess);
        ASSERT_NE(PostWithCapture(), 0u);
        UntilTheEnd(700);
        const AuCaptureFile c = StopCapture("playlist.wav");
        EXPECT_EQ(Impulses(c), once);
        EXPECT_EQ(Peak(c, 3 * kBar, c.Frames()), 0);
        m_ends = 0;
        if (round == 0) {
            ASSERT_EQ(AU::SoundEngine::LoadBank(m_image.data(), static_cast<u32>(m_image.size()),
                                                AU_INVALID_POOL_ID, m_bankID),
                      AuResultSuccess);
        }
    }
}

} // namespace
