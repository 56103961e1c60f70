// A continuous sequence container as the game hears it: one post walks three 0.2 s tones (440,
// 550 and 660 Hz), each transition mode placing the next tone where it says, with loops, a stop
// and a pause. The test pulls the output frame by frame and reads where each tone sounds.
#include "BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuOutputTiming.h"
#include "core/AuThreads.h"
#include "hierarchy/AuContinuation.h"

#include <HannToneLevel.h>
#include <KnownToneGain.h>

#include <AU/AuCallback.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E3;
constexpr u32 kMaster = 0x100;
constexpr u32 kContainer = 0x210;
constexpr u32 kPlay = 0x300, kStop = 0x301, kPause = 0x302, kResume = 0x303;
constexpr u32 kPlayEvent = 0x400, kStopEvent = 0x401, kPauseEvent = 0x402, kResumeEvent = 0x403;
// The same resume for every node of the object, and for every node but an unrelated one.
constexpr u32 kResumeAll = 0x304, kResumeExcept = 0x305;
constexpr u32 kResumeAllEvent = 0x404, kResumeExceptEvent = 0x405;
constexpr u32 kObject = 10;
constexpr u32 kRate = 48000;
constexpr size_t kTone = kRate / 5; // 0.2 s
constexpr f64 kFrequencies[] = {440.0, 550.0, 660.0};
constexpr size_t kWindow = kRate / 100; // 10 ms
constexpr f32 kSilence = 1e-4f;

struct Walk {
    u8 mode = 0;
    f32 transitionMs = 0.0f;
    u16 loops = 1;
    f64 toneSeconds = 0.2;
    i32 pauseFadeMs = 0;
    i32 playFadeMs = 0;
    i32 stopFadeMs = 0;
    i32 resumeFadeMs = 0;
    f64 secondToneSeconds = 0.0; // 0: as long as the others
};

class ContinuousHeardTest : public RunningEngineTest {
protected:
    ContinuousHeardTest() : RunningEngineTest("torvik_continuous_heard") {}

    static Bytes ToneBank(const Walk& walk) {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        bankgen::RandomSequenceRecord container;
        container.id = kContainer;
        container.node.outputBus = kMaster;
        container.playlistMode = 1;
        container.flags = 0x08; // continuous
        container.transitionMode = walk.mode;
        container.transitionMs = walk.transitionMs;
        container.loopCount = walk.loops;
        for (u32 i = 0; i < std::size(kFrequencies); ++i) {
            const u32 sound = 0x200 + i, media = 0x500 + i;
            const f64 seconds =
                i == 1 && walk.secondToneSeconds > 0.0 ? walk.secondToneSeconds : walk.toneSeconds;
            builder.AddMedia(
                media,
                bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(kFrequencies[i], seconds, kRate, 0.5)}),
                                     1, kRate));
            builder.Add(BankSound(sound, media, 0));
            container.children.push_back(sound);
            container.playlist.push_back({sound, 50000});
        }
        builder.Add(container);
        const auto faded = [](bankgen::ActionRecord action, i32 ms) {
            if (ms) action.props = {bankgen::PropI(AuPropID_TransitionTime, ms)};
            return action;
        };
        builder.Add(faded(PlayAction(kPlay, kContainer, kBank), walk.playFadeMs));
        builder.Add(faded(ActionOn(kStop, 0x0103, kContainer), walk.stopFadeMs));
        builder.Add(faded(ActionOn(kPause, 0x0203, kContainer), walk.pauseFadeMs));
        builder.Add(faded(ActionOn(kResume, 0x0303, kContainer), walk.resumeFadeMs));
        builder.Add(faded(ActionOn(kResumeAll, 0x0305, 0), walk.resumeFadeMs));
        bankgen::ActionRecord except = faded(ActionOn(kResumeExcept, 0x0309, 0), walk.resumeFadeMs);
        except.exceptions = {{0x999, 0}};
        builder.Add(except);
        builder.Add(bankgen::EventRecord{kPlayEvent, {kPlay}});
        builder.Add(bankgen::EventRecord{kStopEvent, {kStop}});
        builder.Add(bankgen::EventRecord{kPauseEvent, {kPause}});
        builder.Add(bankgen::EventRecord{kResumeEvent, {kResume}});
        builder.Add(bankgen::EventRecord{kResumeAllEvent, {kResumeAll}});
        builder.Add(bankgen::EventRecord{kResumeExceptEvent, {kResumeExcept}});
        return Built(builder);
    }

    // The first two tones walked by an inner container, which an outer one walks before the third
    // tone; both wait 100 ms between tones, so each tone knows its next one from its start. The
    // pause stops the outer walk; the resumes name the first tone, the inner and the outer walk.
    static Bytes NestedBank() {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        auto container = [](u32 id, std::vector<u32> children) {
            bankgen::RandomSequenceRecord record;
            record.id = id;
            record.playlistMode = 1;
            record.flags = 0x08;
            record.transitionMode = 3;
            record.transitionMs = 100.0f;
            record.children = children;
            for (u32 child : children)
                record.playlist.push_back({child, 50000});
            return record;
        };
        for (u32 i = 0; i < std::size(kFrequencies); ++i) {
            builder.AddMedia(
                0x500 + i,
                bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(kFrequencies[i], 0.2, kRate, 0.5)}), 1,
                                     kRate));
            builder.Add(BankSound(0x200 + i, 0x500 + i, 0));
        }
        builder.Add(container(kInner, {0x200, 0x201}));
        bankgen::RandomSequenceRecord outer = container(kContainer, {kInner, 0x202});
        outer.node.outputBus = kMaster;
        builder.Add(outer);
        builder.Add(PlayAction(kPlay, kContainer, kBank));
        builder.Add(ActionOn(kPause, 0x0203, kContainer));
        builder.Add(bankgen::EventRecord{kPlayEvent, {kPlay}});
        builder.Add(bankgen::EventRecord{kPauseEvent, {kPause}});
        for (u32 i = 0; i < std::size(kResumeTargets); ++i) {
            builder.Add(ActionOn(kResume + 0x10 + i, 0x0303, kResumeTargets[i]));
            builder.Add(bankgen::EventRecord{kResumeEvent + 0x10 + i, {kResume + 0x10 + i}});
        }
        return Built(builder);
    }
    // A nested container that plays nothing in a walk of the first two tones cut to 0.1 s, 50 ms
    // apart: empty
    // or naming sounds that are not in the bank, stepping or continuous, between the tones or
    // before them.
    struct Skipped {
        const char* what;
        bool continuous;
        bool missingChildren;
        bool first;
    };
    static constexpr Skipped kSkipped[] = {
        {"an empty step container between the tones", false, false, false},
        {"an empty continuous container between the tones", true, false, false},
        {"a step container whose children are missing", false, true, false},
        {"a continuous container whose children are missing", true, true, false},
        {"an empty continuous container before the tones", true, false, true},
    };
    // Case i walks 0x600 + i over its own sounds 0x800 + 2i and 0x801 + 2i and its container
    // 0x700 + i, played by event 0x400 + i. Event 0x4F0 walks an empty container for ever; 0x4F1
    // stops that walk.
    static Bytes SkippedBank() {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        for (u32 t = 0; t < 2; ++t)
            builder.AddMedia(
                0x500 + t,
                bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(kFrequencies[t], 0.1, kRate, 0.5)}), 1,
                                     kRate));
        auto container = [](u32 id, bool continuous, std::vector<u32> children) {
            bankgen::RandomSequenceRecord record;
            record.id = id;
            record.flags = continuous ? 0x08 : 0x00;
            record.transitionMode = 3;
            record.transitionMs = 50.0f;
            record.children = children;
            for (u32 child : children)
                record.playlist.push_back({child, 50000});
            return record;
        };
        for (u32 i = 0; i < std::size(kSkipped); ++i) {
            const u32 first = 0x800 + 2 * i, second = first + 1, skipped = 0x700 + i;
            builder.Add(BankSound(first, 0x500, 0));
            builder.Add(BankSound(second, 0x501, 0));
            bankgen::RandomSequenceRecord nested = container(skipped, kSkipped[i].continuous, {});
            if (kSkipped[i].missingChildren)
                nested.playlist = {{0x900 + 2 * i, 50000}, {0x901 + 2 * i, 50000}};
            builder.Add(nested);
            bankgen::RandomSequenceRecord walk =
                container(0x600 + i, true,
                          kSkipped[i].first ? std::vector<u32>{skipped, first, second}
                                            : std::vector<u32>{first, skipped, second});
            walk.node.outputBus = kMaster;
            builder.Add(walk);
            builder.Add(PlayAction(0x300 + i, 0x600 + i, kBank));
            builder.Add(bankgen::EventRecord{0x400 + i, {0x300 + i}});
        }
        builder.Add(container(0x7F0, true, {}));
        bankgen::RandomSequenceRecord endless = container(0x6F0, true, {0x7F0});
        endless.node.outputBus = kMaster;
        endless.loopCount = 0;
        builder.Add(endless);
        builder.Add(PlayAction(0x3F0, 0x6F0, kBank));
        builder.Add(ActionOn(0x3F1, 0x0103, 0x6F0));
        builder.Add(bankgen::EventRecord{0x4F0, {0x3F0}});
        builder.Add(bankgen::EventRecord{0x4F1, {0x3F1}});
        return Built(builder);
    }

    static constexpr u32 kInner = 0x220;
    static constexpr u32 kResumeTargets[] = {0x200, kInner, kContainer};

    void Start(const Walk& walk) {
        ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
        ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank(walk)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }
    // The unload waits for the voices of the bank to let go, frames away.
    void Unload() {
        AURESULT result = AuResultFail;
        AuFrameDriver::WhileOutputPlays([&] { result = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
        ASSERT_EQ(result, AuResultSuccess);
    }
    AuPlayingID Post(u32 event) {
        return AU::SoundEngine::PostEvent(event, kObject, AU_EndOfEvent, &OnEnd, &m_ends);
    }
    // A stop, pause or resume: its own end is not counted.
    static AuPlayingID Control(u32 event) { return AU::SoundEngine::PostEvent(event, kObject); }
    static void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
        if (type == AU_EndOfEvent) static_cast<std::atomic<u32>*>(info->pCookie)->fetch_add(1);
    }
    // `frames` frames of channel 0 appended to m_played.
    void Render(u32 frames) {
        for (u32 i = 0; i < frames; ++i)
            ASSERT_TRUE(RenderFrame(&m_played));
    }
    // Until the event ended, then as far as the device plays behind the engine's frames; false
    // when it never ends.
    bool RenderUntilEnd() {
        for (u32 i = 0; i < kHeardFrames && m_ends.load() == 0; ++i)
            if (!RenderFrame(&m_played)) return false;
        for (u32 i = 0; i < kOutputLag; ++i)
            if (!RenderFrame(&m_played)) return false;
        return m_ends.load() == 1;
    }
    // More frames than the device's ring holds ahead of what it played.
    static constexpr u32 kOutputLag = 16;
    static u32 EngineFrame() {
        CAuMainLock lock;
        return g_pAudioMgr->FrameCounter();
    }
    static u32 LiveLists() {
        CAuMainLock lock;
        return CAuContinuationList::LiveCount();
    }

    // First and last sounding sample.
    size_t FirstSound() const {
        for (size_t n = 0; n < m_played.size(); ++n)
            if (std::fabs(m_played[n]) > kSilence) return n;
        return m_played.size();
    }
    size_t LastSound() const {
        for (size_t n = m_played.size(); n-- > 0;)
            if (std::fabs(m_played[n]) > kSilence) return n;
        return 0;
    }
    // The longest run of silence between the first and the last sounding sample.
    size_t LongestInnerSilence() const {
        size_t longest = 0, run = 0;
        const size_t last = LastSound();
        for (size_t n = FirstSound(); n <= last && n < m_played.size(); ++n) {
            run = std::fabs(m_played[n]) > kSilence ? 0 : run + 1;
            longest = std::max(longest, run);
        }
        return longest;
    }
    static f64 Power(const f32* x, size_t count, f64 frequency) {
        const f64 w = 2.0 * M_PI * frequency / kRate;
        f64 re = 0.0, im = 0.0;
        for (size_t n = 0; n < count; ++n) {
            re += x[n] * std::cos(w * f64(n));
            im -= x[n] * std::sin(w * f64(n));
        }
        return (re * re + im * im) / f64(count * count);
    }
    // The tone of each 10 ms window that one tone dominates, repeats merged: the order in which
    // the tones were heard. Windows across two tones are passed over.
    std::vector<int> ToneOrder(size_t from = 0) const {
        std::vector<int> order;
        ForEachToneWindow(from, [&](size_t, int tone) {
            if (order.empty() || order.back() != tone) order.push_back(tone);
        });
        return order;
    }
    // The loudest sample of the windows that `tone` dominates, from `from` to `to`.
    f32 PeakOfTone(int tone, size_t from, size_t to) const {
        f32 peak = 0.0f;
        ForEachToneWindow(from, [&](size_t at, int heard) {
            if (heard != tone || at + kWindow > to) return;
            for (size_t n = at; n < at + kWindow; ++n)
                peak = std::max(peak, std::fabs(m_played[n]));
        });
        return peak;
    }
    // The windows that `tone` dominates, from `from` on.
    size_t WindowsOfTone(int tone, size_t from) const {
        size_t count = 0;
        ForEachToneWindow(from, [&](size_t, int heard) { count += heard == tone; });
        return count;
    }
    // The loudest level of `tone` in the 10 ms windows in [from, to) where it stands ten times
    // above the others, however quiet.
    f64 LevelOfTone(int tone, size_t from, size_t to) const {
        f64 level = 0.0;
        for (size_t at = from; at + kWindow <= std::min(to, m_played.size()); at += kWindow) {
            f64 powers[3];
            for (int t = 0; t < 3; ++t)
                powers[t] = Power(&m_played[at], kWindow, kFrequencies[t]);
            bool alone = powers[tone] > 1e-8;
            for (int t = 0; t < 3; ++t)
                alone = alone && (t == tone || powers[t] * 10.0 < powers[tone]);
            if (alone) level = std::max(level, 2.0 * std::sqrt(powers[tone]));
        }
        return level;
    }
    // The level of `tone` in each 10 ms window where it stands ten times above the others, in
    // order: how it faded.
    std::vector<f64> LevelsOfTone(int tone) const {
        std::vector<f64> levels;
        for (size_t at = 0; at + kWindow <= m_played.size(); at += kWindow)
            if (const f64 level = LevelOfTone(tone, at, at + kWindow); level > 0.0) levels.push_back(level);
        return levels;
    }
    // As ToneOrder, but hearing a tone at any level above 0.01 where it stands alone: a faded one.
    std::vector<int> FadedToneOrder() const {
        std::vector<int> order;
        for (size_t at = 0; at + kWindow <= m_played.size(); at += kWindow)
            for (int t = 0; t < 3; ++t)
                if (LevelOfTone(t, at, at + kWindow) > 0.01 && (order.empty() || order.back() != t))
                    order.push_back(t);
        return order;
    }
    // Renders until the engine has rendered `samples` since `posted`.
    void RenderPast(u32 posted, size_t samples) {
        const u32 frames = static_cast<u32>(samples / g_uNumSamplesPerFrame) + 1;
        while (EngineFrame() - posted < frames)
            ASSERT_NO_FATAL_FAILURE(Render(1));
    }
    // Each 10 ms window from `from` on that one tone dominates, with that tone.
    template <class Visit> void ForEachToneWindow(size_t from, Visit visit) const {
        for (size_t at = from; at + kWindow <= m_played.size(); at += kWindow) {
            f64 powers[3];
            int best = 0;
            for (int t = 0; t < 3; ++t) {
                powers[t] = Power(&m_played[at], kWindow, kFrequencies[t]);
                if (powers[t] > powers[best]) best = t;
            }
            // A whole tone of 0.5 x 0.7071 gives about 0.03.
            if (powers[best] < 1e-2) continue;
            bool dominant = true;
            for (int t = 0; t < 3; ++t)
                dominant = dominant && (t == best || powers[t] * 10.0 < powers[best]);
            if (!dominant) continue;
            visit(at, best);
        }
    }
    // Where `tone` is first heard at half its full level (0.5 x 0.7071) through a 20 ms Hann
    // window, for 30 ms on end, in 1 ms steps: some 10 ms before its first sample, alike for every
    // tone, so that two tones' distance is that of their starts.
    size_t FirstHeard(int tone) const {
        constexpr size_t kHann = kRate / 50, kStep = kRate / 1000, kSustained = 30;
        size_t heard = 0;
        for (size_t at = 0; at + kHann <= m_played.size(); at += kStep) {
            heard = HannToneLevel(m_played, at, kFrequencies[tone], kHann, kRate) >= 0.5 * 0.5 * M_SQRT1_2
                        ? heard + 1
                        : 0;
            if (heard == kSustained) return at - (kSustained - 1) * kStep;
        }
        return std::string::npos;
    }
    // 40 ms tones in a cross-fade mode of 50 ms: less than 50 ms is left when the first report
    // comes, so no fade is drawn and each tone follows the one before it.
    void ShortTonesFollowEachOther(u8 mode) {
        constexpr f64 kShort = 0.04;
        const size_t tone = static_cast<size_t>(kShort * kRate);
        ASSERT_NO_FATAL_FAILURE(Start({mode, 50.0f, 1, kShort}));
        ASSERT_NE(Post(kPlayEvent), 0u);
        ASSERT_TRUE(RenderUntilEnd());
        EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
        const size_t frame = g_uNumSamplesPerFrame;
        const size_t span = LastSound() - FirstSound() + 1;
        EXPECT_GE(span, 3 * tone);
        EXPECT_LE(span, 3 * tone + 2 * frame);
        EXPECT_LE(LongestInnerSilence(), frame);
        EXPECT_EQ(LiveLists(), 0u);
    }

    // Lets the engine render `samples` of the walk (the device plays them later), then seeks the
    // walk's playing sound to three quarters of its tone; the walk then plays to its end.
    void SeekAfter(size_t samples) {
        const u32 posted = EngineFrame();
        ASSERT_NE(Post(kPlayEvent), 0u);
        const u32 frames = static_cast<u32>(samples / g_uNumSamplesPerFrame) + 1;
        while (EngineFrame() - posted < frames)
            ASSERT_NO_FATAL_FAILURE(Render(1));
        ASSERT_EQ(AU::SoundEngine::SeekOnEvent(kPlayEvent, kObject, 0.75f), AuResultSuccess);
        ASSERT_TRUE(RenderUntilEnd());
        EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(LiveLists(), 0u);
    }
    size_t Span() const { return LastSound() - FirstSound() + 1; }
    // Pauses the walk with a 160 ms fade about 50 ms before its first tone ends, resumes it
    // 40 frames later and checks what was heard around the pause.
    void ToneStartsWithinThePausesFade(const Walk& base) {
        Walk walk = base;
        walk.pauseFadeMs = 160;
        ASSERT_NO_FATAL_FAILURE(Start(walk));
        const u32 posted = EngineFrame();
        ASSERT_NE(Post(kPlayEvent), 0u);
        // About 50 ms before the first tone ends.
        const size_t frame = g_uNumSamplesPerFrame;
        const size_t tone = static_cast<size_t>(walk.toneSeconds * kRate);
        const u32 beforeEnd = static_cast<u32>((tone - kRate / 20) / frame) + 1;
        while (EngineFrame() - posted < beforeEnd)
            ASSERT_NO_FATAL_FAILURE(Render(1));
        const size_t pausedAt = m_played.size();
        ASSERT_NE(Control(kPauseEvent), 0u);
        constexpr u32 kPausedFrames = 40;
        ASSERT_NO_FATAL_FAILURE(Render(kPausedFrames));
        const size_t resumedAt = m_played.size();
        ASSERT_NE(Control(kResumeEvent), 0u);
        ASSERT_TRUE(RenderUntilEnd());

        // Before the resume: the first tone, then the second below the fade's level, then silence.
        const f64 full = LevelOfTone(0, 0, pausedAt);
        ASSERT_GT(full, 0.2);
        ASSERT_FALSE(ToneOrder().empty());
        EXPECT_EQ(ToneOrder().front(), 0);
        const f64 second = LevelOfTone(1, 0, resumedAt);
        EXPECT_GT(second, 0.02 * full) << "the second tone started within the fade";
        EXPECT_LT(second, 0.8 * full) << "it started at the fade's level";
        size_t last = 0;
        for (size_t n = 0; n < resumedAt; ++n)
            if (std::fabs(m_played[n]) > kSilence) last = n;
        // The fade's last buffer, the pause's frame and the device's lag.
        EXPECT_LT(last, pausedAt + (kRate * 160 / 1000) + 6 * frame) << "silent once the fade is over";
        // After it: the rest of the second tone, then the third.
        EXPECT_EQ(ToneOrder(resumedAt), (std::vector<int>{1, 2}));
        const size_t rest = WindowsOfTone(1, resumedAt);
        EXPECT_GE(rest, 3u);
        EXPECT_LE(rest, tone / kWindow - 4) << "the part played within the fade is not played again";
        EXPECT_EQ(LiveLists(), 0u);
    }

    std::atomic<u32> m_ends{0};
    std::vector<f32> m_played;
};

TEST_F(ContinuousHeardTest, ModeZeroPlaysTheTonesOneAfterAnotherWithAtMostAFrameBetweenThem) {
    ASSERT_NO_FATAL_FAILURE(Start({0, 0.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    const size_t frame = g_uNumSamplesPerFrame;
    EXPECT_LE(LongestInnerSilence(), frame);
    const size_t span = LastSound() - FirstSound() + 1;
    EXPECT_GE(span, 3 * kTone);
    EXPECT_LE(span, 3 * kTone + 2 * frame);
    EXPECT_EQ(LiveLists(), 0u);
}

TEST_F(ContinuousHeardTest, ModeFourStartsEachToneOnTheSampleThePreviousEnds) {
    ASSERT_NO_FATAL_FAILURE(Start({4, 0.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    EXPECT_LE(LongestInnerSilence(), 2u);
    const size_t span = LastSound() - FirstSound() + 1;
    EXPECT_NEAR(f64(span), f64(3 * kTone), 2.0);
    EXPECT_EQ(LiveLists(), 0u);
}

TEST_F(ContinuousHeardTest, ACrossFadeOfFiftyMillisecondsOverlapsTheTonesByFiftyMilliseconds) {
    ASSERT_NO_FATAL_FAILURE(Start({1, 50.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t overlap = kRate / 20;
    // Each tone starts 50 ms before the one before it ends: the walk is two overlaps shorter.
    const size_t span = LastSound() - FirstSound() + 1;
    EXPECT_NEAR(f64(span), f64(3 * kTone - 2 * overlap), f64(frame));
    EXPECT_LE(LongestInnerSilence(), 2u);
    EXPECT_EQ(LiveLists(), 0u);
}

// The next tone of a cross-fade is started a frame ahead of its first sample: it fades in from
// the frame of that sample, and the tone before it fades out from there, both over the overlap.
TEST_F(ContinuousHeardTest, ACrossFadeFadesTheNextToneInFromItsFirstSampleOverTheOverlap) {
    ASSERT_NO_FATAL_FAILURE(Start({1, 50.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    ASSERT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t overlap = kRate / 20;
    const size_t start = LastSound() + 1 - kTone; // the last tone ends at full level
    constexpr size_t kBlock = 96;                 // 2 ms
    const auto gain = [&](size_t at, f64* before = nullptr) {
        return KnownToneGain(m_played, start, kFrequencies[2], kFrequencies[1], at, kBlock, kRate, before);
    };
    const f64 full = gain(start + kTone / 2);
    f64 fullBefore = 0.0;
    gain(start - overlap - 2 * frame, &fullBefore);
    ASSERT_GT(full, 0.2);
    ASSERT_GT(fullBefore, 0.2);
    // In its first 2 ms, no more of the fade-in than the frames from the one that holds its first
    // sample give.
    const size_t intoFrame = start % frame;
    const size_t fadeFrames = (overlap + frame - 1) / frame;
    EXPECT_LT(gain(start) / full, f64(intoFrame + kBlock) / f64(fadeFrames * frame) + 0.05)
        << intoFrame << " samples into its frame";
    EXPECT_LT(gain(start + overlap - frame - kBlock) / full, 0.95) << "still coming in";
    EXPECT_GT(gain(start + overlap + frame) / full, 0.95);
    f64 before = 0.0;
    gain(start - intoFrame - kBlock, &before);
    EXPECT_GT(before / fullBefore, 0.95) << "not fading out before the next tone's frame";
    gain(start + overlap + frame, &before);
    EXPECT_LT(before / fullBefore, 0.05) << "faded out with the overlap";
}

TEST_F(ContinuousHeardTest, TonesTooShortForACrossFadeFollowEachOtherInModeOne) {
    ShortTonesFollowEachOther(1);
}

TEST_F(ContinuousHeardTest, TonesTooShortForACrossFadeFollowEachOtherInModeTwo) {
    ShortTonesFollowEachOther(2);
}

// A seek moves a tone's end, so only a walk whose next start follows that end lets it through.
TEST_F(ContinuousHeardTest, ASeekShortensTheToneOfAWalkThatFollowsEachEnd) {
    ASSERT_NO_FATAL_FAILURE(Start({0, 0.0f, 1}));
    ASSERT_NO_FATAL_FAILURE(SeekAfter(1));
    // The first tone lost most of its last three quarters.
    EXPECT_LT(Span(), 3 * kTone - kTone / 2);
    EXPECT_GT(Span(), 2 * kTone + kTone / 4);
}

TEST_F(ContinuousHeardTest, ACrossFadingWalkIgnoresASeek) {
    ASSERT_NO_FATAL_FAILURE(Start({1, 50.0f, 1}));
    ASSERT_NO_FATAL_FAILURE(SeekAfter(1));
    EXPECT_NEAR(f64(Span()), f64(3 * kTone - 2 * (kRate / 20)), f64(g_uNumSamplesPerFrame));
}

TEST_F(ContinuousHeardTest, ASampleAccurateWalkIgnoresASeekOnItsFirstToneOnly) {
    ASSERT_NO_FATAL_FAILURE(Start({4, 0.0f, 1}));
    ASSERT_NO_FATAL_FAILURE(SeekAfter(1));
    EXPECT_NEAR(f64(Span()), f64(3 * kTone), 2.0);
}

TEST_F(ContinuousHeardTest, ASampleAccurateWalkSeeksATonePlayedByItsContinuation) {
    ASSERT_NO_FATAL_FAILURE(Start({4, 0.0f, 1}));
    // Well into the second tone.
    ASSERT_NO_FATAL_FAILURE(SeekAfter(kTone + kTone / 10));
    EXPECT_LT(Span(), 3 * kTone - kTone / 2);
    EXPECT_GT(Span(), 2 * kTone + kTone / 4);
    EXPECT_LE(LongestInnerSilence(), 2u);
}

TEST_F(ContinuousHeardTest, APowerCrossFadeAlsoOverlapsTheTonesByItsTime) {
    ASSERT_NO_FATAL_FAILURE(Start({2, 50.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    EXPECT_NEAR(f64(Span()), f64(3 * kTone - 2 * (kRate / 20)), f64(g_uNumSamplesPerFrame));
    EXPECT_LE(LongestInnerSilence(), 2u);
    EXPECT_EQ(LiveLists(), 0u);
}

TEST_F(ContinuousHeardTest, ModeFiveWithoutATimeStartsEachToneWithinAFrameOfTheEnd) {
    ASSERT_NO_FATAL_FAILURE(Start({5, 0.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    const size_t frame = g_uNumSamplesPerFrame;
    EXPECT_GE(Span() + 2 * frame, 3 * kTone);
    EXPECT_LE(Span(), 3 * kTone + 2 * frame);
    EXPECT_LE(LongestInnerSilence(), frame);
    EXPECT_EQ(LiveLists(), 0u);
}

// A trigger rate starts each tone its time after the one before it started, however long that
// one is: over it, or after a silence. A rate shorter than a frame starts each at the end of the
// one before it.
TEST_F(ContinuousHeardTest, ModeFiveStartsEachToneItsTimeAfterTheOneBeforeItStarted) {
    struct Case {
        f32 rateMs;
        size_t apart[2]; // between the starts of the first and second tone, second and third
    };
    constexpr f64 kShort = 0.25, kLong = 0.5;
    const size_t shortTone = static_cast<size_t>(kShort * kRate),
                 longTone = static_cast<size_t>(kLong * kRate);
    const Case cases[] = {
        {150.0f, {kRate * 15 / 100, kRate * 15 / 100}},
        {350.0f, {kRate * 35 / 100, kRate * 35 / 100}},
        {5.0f, {shortTone, longTone}},
    };
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    ASSERT_GT(g_uNumSamplesPerFrame, kRate * 5 / 1000) << "the last rate is shorter than a frame";
    u32 object = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rateMs << " ms");
        ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank({5, c.rateMs, 1, kShort, 0, 0, 0, 0, kLong})));
        ++object;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u);
        ASSERT_TRUE(RenderUntilEnd());
        const size_t starts[] = {FirstHeard(0), FirstHeard(1), FirstHeard(2)};
        for (size_t start : starts)
            ASSERT_NE(start, std::string::npos);
        for (u32 i = 0; i < 2; ++i)
            EXPECT_NEAR(f64(starts[i + 1]) - f64(starts[i]), f64(c.apart[i]), f64(kRate / 500))
                << "tone " << i + 1;
        EXPECT_EQ(LiveLists(), 0u);
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(object), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(Unload());
    }
}

TEST_F(ContinuousHeardTest, ModeThreeWaitsTheTransitionTimeBetweenTones) {
    ASSERT_NO_FATAL_FAILURE(Start({3, 100.0f, 1}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t wait = kRate / 10;
    EXPECT_GE(LongestInnerSilence(), wait);
    EXPECT_LE(LongestInnerSilence(), wait + frame);
    const size_t span = LastSound() - FirstSound() + 1;
    EXPECT_GE(span, 3 * kTone + 2 * wait);
    EXPECT_LE(span, 3 * kTone + 2 * (wait + frame));
}

TEST_F(ContinuousHeardTest, ALoopCountOfTwoWalksTheSequenceTwiceAndEndsTheEvent) {
    ASSERT_NO_FATAL_FAILURE(Start({4, 0.0f, 2}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_NEAR(f64(LastSound() - FirstSound() + 1), f64(6 * kTone), 6.0);
    // Nothing plays after the walk.
    const size_t ended = LastSound() + 1;
    ASSERT_NO_FATAL_FAILURE(Render(30));
    EXPECT_LT(LastSound(), ended);
    EXPECT_EQ(LiveLists(), 0u);
}

TEST_F(ContinuousHeardTest, AStopEndsAnEndlessWalkAndLetsItsListGo) {
    ASSERT_NO_FATAL_FAILURE(Start({0, 0.0f, 0}));
    ASSERT_NE(Post(kPlayEvent), 0u);
    // Past two whole passes: the walk goes round.
    ASSERT_NO_FATAL_FAILURE(Render(70));
    const std::vector<int> heard = ToneOrder();
    ASSERT_GE(heard.size(), 6u);
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], int(i % 3)) << i;
    EXPECT_EQ(m_ends.load(), 0u);
    ASSERT_NE(Control(kStopEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    const size_t stopped = LastSound() + 1;
    ASSERT_NO_FATAL_FAILURE(Render(40));
    EXPECT_LT(LastSound(), stopped);
    EXPECT_EQ(LiveLists(), 0u);
}

TEST_F(ContinuousHeardTest, APausedWalkWaitsAndTheResumeGoesOnWithTheNextTone) {
    ASSERT_NO_FATAL_FAILURE(Start({3, 100.0f, 1}));
    const u32 posted = EngineFrame();
    ASSERT_NE(Post(kPlayEvent), 0u);
    // Into the engine's wait after the first tone, while the second is pending.
    const size_t frame = g_uNumSamplesPerFrame;
    const u32 intoWait = static_cast<u32>((kTone + kRate / 20) / frame) + 1;
    while (EngineFrame() - posted < intoWait)
        ASSERT_NO_FATAL_FAILURE(Render(1));
    ASSERT_NE(Control(kPauseEvent), 0u);
    constexpr u32 kPausedFrames = 40;
    ASSERT_NO_FATAL_FAILURE(Render(kPausedFrames));
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0}));
    ASSERT_NE(Control(kResumeEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2}));
    // The wait before the second tone grew by the pause; the one before the third did not.
    const size_t wait = kRate / 10;
    EXPECT_GE(LongestInnerSilence(), wait + (kPausedFrames - 2) * frame);
    EXPECT_LE(LongestInnerSilence(), wait + (kPausedFrames + 2) * frame);
    EXPECT_EQ(LiveLists(), 0u);
}

// A pause with a fade that the first tone does not outlast: the second tone starts within the
// fade (at once, or from its pending action while the fade still runs), fades out with it into
// the pause, and after the resume plays on from where it paused.
TEST_F(ContinuousHeardTest, AToneThatStartsWithinThePausesFadeFadesIntoThePauseAndResumesWhereItPaused) {
    ASSERT_NO_FATAL_FAILURE(ToneStartsWithinThePausesFade({0, 0.0f, 1}));
}

TEST_F(ContinuousHeardTest, APendingToneDueWithinThePausesFadeFadesIntoThePauseAndResumesWhereItPaused) {
    // Tones long enough that the resume comes before the second one knows the third: the walk
    // then goes on whatever node the resume names.
    ASSERT_NO_FATAL_FAILURE(ToneStartsWithinThePausesFade({3, 50.0f, 1, 0.4}));
}

// A walk posted with a fade-in longer than its tones fades in as one sound: each tone comes in at
// the level the fade has reached and rises with it, whichever way the mode places it.
TEST_F(ContinuousHeardTest, TheNextToneGoesOnWithTheFadeInOfTheToneBeforeIt) {
    struct Case {
        const char* what;
        Walk walk;
    };
    const Case cases[] = {
        {"mode 0: from the end", {0, 0.0f, 1, 0.2, 0, 600}},
        {"mode 3: after a wait, while the fade runs on", {3, 100.0f, 1, 0.2, 0, 600}},
        {"mode 4: queued before the end", {4, 0.0f, 1, 0.2, 0, 600}},
        {"mode 5: queued from the report", {5, 0.0f, 1, 0.2, 0, 600}},
    };
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    u32 object = 30;
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank(c.walk)));
        ++object;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u);
        ASSERT_TRUE(RenderUntilEnd()) << c.what;
        EXPECT_EQ(FadedToneOrder(), (std::vector<int>{0, 1, 2})) << c.what;
        const std::vector<f64> first = LevelsOfTone(0), second = LevelsOfTone(1), third = LevelsOfTone(2);
        ASSERT_GE(first.size(), 4u) << c.what;
        ASSERT_GE(second.size(), 4u) << c.what;
        ASSERT_FALSE(third.empty()) << c.what;
        const f64 full = *std::max_element(third.begin(), third.end());
        ASSERT_GT(full, 0.2) << c.what;
        // Its second window: the first may hold the start of the tone only.
        EXPECT_LT(second[1], 0.75 * full) << c.what << ": the second tone came in within the fade";
        EXPECT_GT(second[1], 0.9 * first[first.size() - 2]) << c.what << ": where the fade had come to";
        EXPECT_GT(second[second.size() - 2], 1.2 * second[1]) << c.what << ": and rose with it";
        EXPECT_EQ(LiveLists(), 0u) << c.what;
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(object), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(Unload());
    }
}

// A stop with a fade that the playing tone does not outlast: the tone that follows comes in
// within the fade, at its level, and ends with it; a tone due after the fade's end is dropped.
// A cross-fade's next tone, queued before the stop, goes with the stop's pending records.
TEST_F(ContinuousHeardTest, AStopFadeThatOutlastsTheToneCarriesTheNextToneAndEndsWithIt) {
    struct Case {
        const char* what;
        Walk walk;
        size_t stopBeforeEndMs;
        std::vector<int> heard;
    };
    // Mode 4 queues its next tone some 43 ms before the end, mode 1 some 143 ms (twice its time
    // and two frames): the stops come before, and the fades outlast the first tone.
    const Case cases[] = {
        {"mode 0: the second tone fades out", {0, 0.0f, 1, 0.2, 0, 0, 160}, 80, {0, 1}},
        {"mode 4: the same", {4, 0.0f, 1, 0.2, 0, 0, 160}, 80, {0, 1}},
        {"mode 0: the fade carries the second tone whole, then the third",
         {0, 0.0f, 1, 0.2, 0, 0, 400},
         80,
         {0, 1, 2}},
        {"mode 3: due within the fade", {3, 100.0f, 1, 0.2, 0, 0, 300}, 60, {0, 1}},
        {"mode 3: due after the fade", {3, 100.0f, 1, 0.2, 0, 0, 100}, 60, {0}},
        {"mode 1: the queued cross-fade goes", {1, 50.0f, 1, 0.2, 0, 0, 160}, 120, {0}},
    };
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    const size_t frame = g_uNumSamplesPerFrame;
    u32 object = 40;
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank(c.walk)));
        ++object;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        const u32 posted = EngineFrame();
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u);
        ASSERT_NO_FATAL_FAILURE(RenderPast(posted, kTone - kRate * c.stopBeforeEndMs / 1000));
        const size_t stoppedAt = m_played.size();
        ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, object), 0u);
        ASSERT_TRUE(RenderUntilEnd()) << c.what;
        EXPECT_EQ(FadedToneOrder(), c.heard) << c.what;
        const f64 full = LevelOfTone(0, 0, m_played.size());
        ASSERT_GT(full, 0.2) << c.what;
        // Each tone the fade carries is quieter than the one before it.
        f64 before = full;
        for (size_t i = 1; i < c.heard.size(); ++i) {
            const f64 level = LevelOfTone(c.heard[i], 0, m_played.size());
            EXPECT_LT(level, 0.8 * before) << c.what << ": tone " << i << " came in at the fade's level";
            before = level;
        }
        // The fade's last buffer, the stop's frame and the device's lag.
        EXPECT_LT(LastSound(), stoppedAt + kRate * size_t(c.walk.stopFadeMs) / 1000 + 6 * frame)
            << c.what << ": silent once the fade is over";
        EXPECT_EQ(LiveLists(), 0u) << c.what;
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(object), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(Unload());
    }
}

// A stop with a fade that comes while the next tone waits its turn drops that tone: the walk ends
// with the tone that played.
TEST_F(ContinuousHeardTest, AStopFadeDuringTheWaitDropsTheNextTone) {
    ASSERT_NO_FATAL_FAILURE(Start({3, 100.0f, 1, 0.2, 0, 0, 300}));
    const u32 posted = EngineFrame();
    ASSERT_NE(Post(kPlayEvent), 0u);
    ASSERT_NO_FATAL_FAILURE(RenderPast(posted, kTone + kRate / 50));
    ASSERT_NE(Control(kStopEvent), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(ToneOrder(), (std::vector<int>{0}));
    const size_t ended = LastSound() + 1;
    ASSERT_NO_FATAL_FAILURE(Render(30));
    EXPECT_LT(LastSound(), ended);
    EXPECT_EQ(LiveLists(), 0u);
}

// The walk is paused between tones, its next tone waiting; a resume with a fade brings it back in
// within that fade, whichever scope the resume has, and the tones after it go on with the fade.
TEST_F(ContinuousHeardTest, AResumeFadeBringsInTheToneThatWaitedPaused) {
    struct Case {
        const char* what;
        u32 resume;
    };
    const Case cases[] = {
        {"the container", kResumeEvent},
        {"every node of the object", kResumeAllEvent},
        {"every node but another", kResumeExceptEvent},
        {"the play event's own resume, given the same fade", 0},
    };
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank({3, 100.0f, 1, 0.2, 0, 0, 0, 400})));
    u32 object = 50;
    for (const Case& c : cases) {
        ++object;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        const u32 posted = EngineFrame();
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u);
        // Into the wait after the first tone.
        ASSERT_NO_FATAL_FAILURE(RenderPast(posted, kTone + kRate / 20));
        ASSERT_NE(AU::SoundEngine::PostEvent(kPauseEvent, object), 0u);
        ASSERT_NO_FATAL_FAILURE(Render(20));
        EXPECT_EQ(ToneOrder(), (std::vector<int>{0})) << c.what;
        if (c.resume)
            ASSERT_NE(AU::SoundEngine::PostEvent(c.resume, object), 0u);
        else
            ASSERT_EQ(
                AU::SoundEngine::ExecuteActionOnEvent(kPlayEvent, AuActionOnEventType_Resume, object, 400),
                AuResultSuccess);
        ASSERT_TRUE(RenderUntilEnd()) << c.what;
        EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1, 2})) << c.what;
        const std::vector<f64> first = LevelsOfTone(0), second = LevelsOfTone(1);
        ASSERT_FALSE(first.empty()) << c.what;
        ASSERT_GE(second.size(), 4u) << c.what;
        const f64 full = *std::max_element(first.begin(), first.end());
        EXPECT_LT(second[1], 0.5 * full) << c.what << ": the second tone came in within the fade";
        EXPECT_GT(second[second.size() - 2], 1.5 * second[1]) << c.what << ": and rose with it";
        EXPECT_GT(LevelOfTone(2, 0, m_played.size()), 0.8 * full)
            << c.what << ": the fade ended at full level";
        EXPECT_EQ(LiveLists(), 0u) << c.what;
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(object), AuResultSuccess);
    }
}

// A resume cuts a walk back when the tone that is to follow lies under the node it names: every
// container under that node ends its walk, and the first one above goes on.
TEST_F(ContinuousHeardTest, AResumeAboveTheNextToneEndsTheWalksOfTheContainersUnderIt) {
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    ASSERT_NO_FATAL_FAILURE(LoadImage(NestedBank()));
    struct Case {
        const char* what;
        u32 resumed;
        std::vector<int> heard;
    };
    const Case cases[] = {
        {"the first tone: not above the second", 0x200, {0, 1, 2}},
        {"the inner walk: the outer one goes on with the third tone", kInner, {0, 2}},
        {"the outer walk: nothing follows", kContainer, {0}},
    };
    u32 object = 20;
    for (const Case& c : cases) {
        // An object of its own: each starts the sequences from the beginning.
        ++object;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        const u32 posted = EngineFrame();
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u);
        while (EngineFrame() - posted < 4)
            ASSERT_NO_FATAL_FAILURE(Render(1));
        ASSERT_NE(AU::SoundEngine::PostEvent(kPauseEvent, object), 0u);
        ASSERT_NO_FATAL_FAILURE(Render(20));
        ASSERT_NE(AU::SoundEngine::PostEvent(kResumeEvent + 0x10 + u32(&c - cases), object), 0u);
        ASSERT_TRUE(RenderUntilEnd()) << c.what;
        EXPECT_EQ(ToneOrder(), c.heard) << c.what;
        EXPECT_EQ(LiveLists(), 0u) << c.what;
    }
}

// A container that plays nothing in the walk gives way to the walk's next item at once: the
// tones follow each other with the walk's 50 ms between them, as if it were not there.
TEST_F(ContinuousHeardTest, AContainerThatPlaysNothingInTheWalkLetsTheWalkGoOnWithItsTransition) {
    ASSERT_EQ(g_OutputTiming.uSampleRate, kRate);
    ASSERT_NO_FATAL_FAILURE(LoadImage(SkippedBank()));
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t tone = kRate / 10, wait = kRate / 20;
    for (u32 i = 0; i < std::size(kSkipped); ++i) {
        const char* what = kSkipped[i].what;
        const u32 object = 40 + i;
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        m_played.clear();
        m_ends = 0;
        ASSERT_NE(AU::SoundEngine::PostEvent(0x400 + i, object, AU_EndOfEvent, &OnEnd, &m_ends), 0u) << what;
        ASSERT_TRUE(RenderUntilEnd()) << what;
        EXPECT_EQ(ToneOrder(), (std::vector<int>{0, 1})) << what;
        EXPECT_GE(LongestInnerSilence(), wait) << what;
        EXPECT_LE(LongestInnerSilence(), wait + frame) << what;
        EXPECT_GE(Span(), 2 * tone + wait) << what;
        EXPECT_LE(Span(), 2 * tone + wait + frame) << what;
        EXPECT_EQ(LiveLists(), 0u) << what;
    }

    // A walk of nothing that loops for ever stays silent, and ends with its stop.
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    m_played.clear();
    m_ends = 0;
    ASSERT_NE(Post(0x4F0), 0u);
    // Past the frames after which a walk that went round without playing is taken up again.
    ASSERT_NO_FATAL_FAILURE(Render(15));
    EXPECT_EQ(m_ends.load(), 0u);
    ASSERT_NE(Control(0x4F1), 0u);
    ASSERT_TRUE(RenderUntilEnd());
    EXPECT_EQ(FirstSound(), m_played.size());
    EXPECT_EQ(LiveLists(), 0u);
}

} // namespace
} // namespace banktest
