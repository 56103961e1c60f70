// Dynamic sequences as the game hears them through the output capture: lines queued in a
// playlist play one after another on one playing ID, the game adds lines while the sequence
// waits, stops, pauses and the actions on everything reach it, and the callbacks tell each
// item's end with its custom info.
#include "BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuDynamicSequence.h"
#include "core/AuObjectIndex.h"
#include "core/AuThreads.h"

#include <AuCaptureFile.h>
#include <KnownToneGain.h>

#include <AU/AuCallback.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace banktest {
namespace {

namespace Sequence = AU::SoundEngine::DynamicSequence;

constexpr u32 kBank = 0x4E7;
constexpr u32 kMaster = 0x100;
constexpr u32 kObject = 12;
constexpr u32 kRate = 48000;
constexpr f64 kLineSeconds = 0.3;
constexpr size_t kLine = static_cast<size_t>(kLineSeconds * kRate);
// Lines 0x201 to 0x204 at these frequencies; 0x205 is a long 300 Hz line.
constexpr f64 kFrequencies[] = {300.0, 400.0, 500.0, 600.0};
constexpr u32 kLong = 0x205;
// A continuous sequence container that walks lines 0x201 and 0x202, each after the other.
constexpr u32 kWalk = 0x210;
// The same walk with a transition of kTransitionMs: amplitude and power cross-fades, a delay, and
// a trigger rate of twice that.
constexpr u32 kCrossFadeWalk = 0x211, kPowerFadeWalk = 0x212, kDelayWalk = 0x213, kTriggerWalk = 0x214;
constexpr f32 kTransitionMs = 100.0f;
constexpr u32 kPauseAll = 0x400, kResumeAll = 0x401;
constexpr size_t kWindow = kRate / 100; // 10 ms
constexpr f32 kSilence = 1e-4f;

u32 Line(u32 index) {
    return 0x201 + index;
}

struct Heard {
    AuCallbackType type;
    AuUniqueID audioNodeID;
    void* customInfo;
};

class DynamicSequenceHeardTest : public RunningEngineTest {
protected:
    DynamicSequenceHeardTest() : RunningEngineTest("torvik_dynamic_sequence_heard") {}

    static Bytes LineBank() {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        for (u32 i = 0; i <= std::size(kFrequencies); ++i) {
            const bool isLong = i == std::size(kFrequencies);
            const u32 media = 0x500 + i;
            const f64 seconds = isLong ? 2.0 : kLineSeconds;
            builder.AddMedia(
                media, bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(isLong ? 300.0 : kFrequencies[i],
                                                                            seconds, kRate, 0.5)}),
                                            1, kRate));
            builder.Add(BankSound(Line(i), media, kMaster));
        }
        bankgen::RandomSequenceRecord walk;
        walk.id = kWalk;
        walk.node.outputBus = kMaster;
        walk.playlistMode = 1;
        walk.flags = 0x08; // continuous
        for (u32 line : {Line(0), Line(1)}) {
            walk.children.push_back(line);
            walk.playlist.push_back({line, 50000});
        }
        builder.Add(walk);
        const std::pair<u32, u8> timed[] = {
            {kCrossFadeWalk, 1}, {kPowerFadeWalk, 2}, {kDelayWalk, 3}, {kTriggerWalk, 5}};
        for (const auto& [id, mode] : timed) {
            bankgen::RandomSequenceRecord record = walk;
            record.id = id;
            record.transitionMode = mode;
            // Each of three lines the trigger rate overlaps is then heard alone for a while.
            record.transitionMs = mode == 5 ? 2 * kTransitionMs : kTransitionMs;
            // Each walks sounds of its own, of the first two lines' media.
            record.children.clear();
            record.playlist.clear();
            for (u32 i = 0; i < 2; ++i) {
                const u32 sound = id + 0x1000 * (i + 1);
                builder.Add(BankSound(sound, 0x500 + i, 0));
                record.children.push_back(sound);
                record.playlist.push_back({sound, 50000});
            }
            builder.Add(record);
        }
        builder.Add(ActionOn(0x300, 0x0204, 0));
        builder.Add(ActionOn(0x301, 0x0304, 0));
        builder.Add(bankgen::EventRecord{kPauseAll, {0x300}});
        builder.Add(bankgen::EventRecord{kResumeAll, {0x301}});
        return Built(builder);
    }

    void SetUp() override {
        RunningEngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(LoadImage(LineBank()));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"sequence.wav"), AuResultSuccess);
    }

    AuPlayingID Open(Sequence::DynamicSequenceType type = Sequence::DynamicSequenceType_NormalTransition) {
        return Sequence::Open(kObject, AU_EndOfEvent | AU_EndOfDynamicSequenceItem, &OnCallback, this, type);
    }
    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<DynamicSequenceHeardTest*>(info->pCookie);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        if (type == AU_EndOfDynamicSequenceItem) {
            const auto* item = static_cast<AuDynamicSequenceItemCallbackInfo*>(info);
            self->m_heard.push_back({type, item->audioNodeID, item->pCustomInfo});
        } else {
            self->m_heard.push_back({type, 0, nullptr});
        }
    }
    std::vector<Heard> HeardSoFar() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_heard;
    }
    size_t Count(AuCallbackType type) {
        size_t n = 0;
        for (const Heard& h : HeardSoFar())
            n += h.type == type;
        return n;
    }
    // Adds items under the lock; the unlock's result.
    static AURESULT Add(AuPlayingID id, std::initializer_list<Sequence::PlaylistItem> items) {
        Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
        EXPECT_NE(playlist, nullptr);
        if (!playlist) return AuResultFail;
        for (const Sequence::PlaylistItem& item : items)
            EXPECT_TRUE(playlist->Append(item.audioNodeID, item.msDelay, item.pCustomInfo));
        return Sequence::UnlockPlaylist(id);
    }
    // What the audio thread knows of the sequence, under the global lock.
    template <class Read> static auto Inspect(AuPlayingID id, Read read) {
        CAuMainLock lock;
        auto* sequence =
            static_cast<CAuDynamicSequence*>(g_pIndex->GetPtrAndAddRef(AuIndexDynamicSequences, id));
        EXPECT_NE(sequence, nullptr);
        const auto value = read(*sequence);
        sequence->Release();
        return value;
    }
    static u32 Sequences() { return g_pIndex->Table(AuIndexDynamicSequences).Count(); }

    AuCaptureFile Capture() const { return AuCaptureFile::Read(m_folder / "sequence.wav"); }
    // Channel 0 of the capture so far, as floats.
    std::vector<f32> Channel0() const {
        const AuCaptureFile capture = Capture();
        std::vector<f32> out(capture.Frames());
        for (size_t n = 0; n < out.size(); ++n)
            out[n] = capture.samples[n * capture.channels] / 32768.0f;
        return out;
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
    // The line that dominates each 10 ms window, repeats merged: the order the lines were heard.
    static std::vector<int> LineOrder(const std::vector<f32>& played) {
        std::vector<int> order;
        for (size_t at = 0; at + kWindow <= played.size(); at += kWindow) {
            f64 powers[std::size(kFrequencies)];
            int best = 0;
            for (int t = 0; t < int(std::size(kFrequencies)); ++t) {
                powers[t] = Power(&played[at], kWindow, kFrequencies[t]);
                if (powers[t] > powers[best]) best = t;
            }
            if (powers[best] < 1e-2) continue;
            bool dominant = true;
            for (int t = 0; t < int(std::size(kFrequencies)); ++t)
                dominant = dominant && (t == best || powers[t] * 10.0 < powers[best]);
            if (dominant && (order.empty() || order.back() != best)) order.push_back(best);
        }
        return order;
    }
    // The runs of sound, [first, last] sample, split by silences longer than `gap`.
    static std::vector<std::pair<size_t, size_t>> Runs(const std::vector<f32>& played, size_t gap) {
        std::vector<std::pair<size_t, size_t>> runs;
        size_t quiet = gap + 1;
        for (size_t n = 0; n < played.size(); ++n) {
            if (std::fabs(played[n]) <= kSilence) {
                ++quiet;
                continue;
            }
            if (quiet > gap || runs.empty())
                runs.push_back({n, n});
            else
                runs.back().second = n;
            quiet = 0;
        }
        return runs;
    }
    static size_t LongestInnerSilence(const std::vector<f32>& played, size_t from, size_t to) {
        size_t longest = 0, run = 0;
        for (size_t n = from; n <= to; ++n) {
            run = std::fabs(played[n]) > kSilence ? 0 : run + 1;
            longest = std::max(longest, run);
        }
        return longest;
    }
    // The level of `frequency` in the 20 ms at `at`, seen through a Hann window, which keeps the
    // lines 100 Hz apart from leaking into each other where one starts or ends.
    static constexpr size_t kHann = kRate / 50;
    static f64 LevelAt(const std::vector<f32>& played, size_t at, f64 frequency) {
        if (at + kHann > played.size()) return 0.0;
        const f64 w = 2.0 * M_PI * frequency / kRate;
        f64 re = 0.0, im = 0.0, sum = 0.0;
        for (size_t n = 0; n < kHann; ++n) {
            const f64 hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * f64(n) / f64(kHann));
            re += hann * played[at + n] * std::cos(w * f64(n));
            im -= hann * played[at + n] * std::sin(w * f64(n));
            sum += hann;
        }
        return 2.0 * std::sqrt(re * re + im * im) / sum;
    }
    // Where `frequency` is first heard at 0.05 or more (a whole line is about 0.35) for 30 ms on
    // end (what another line's hard start spreads to it lasts less), in 1 ms steps: later than
    // the line's first sample by about as much for every line that starts alike, so that two
    // such lines' distance is that of their starts.
    static size_t FirstHeard(const std::vector<f32>& played, f64 frequency) {
        constexpr size_t kStep = kRate / 1000, kSustained = 30;
        size_t heard = 0;
        for (size_t at = 0; at + kHann <= played.size(); at += kStep) {
            heard = LevelAt(played, at, frequency) >= 0.05 ? heard + 1 : 0;
            if (heard == kSustained) return at - (kSustained - 1) * kStep;
        }
        return std::string::npos;
    }
    static std::vector<f32> From(const std::vector<f32>& played, size_t from) {
        return std::vector<f32>(played.begin() + static_cast<std::ptrdiff_t>(std::min(from, played.size())),
                                played.end());
    }
    // Plays the items in a new sequence of `type`, closes it and renders until its end is told
    // and the device has played it; what was heard from the start.
    std::vector<f32> PlayClosed(Sequence::DynamicSequenceType type,
                                std::initializer_list<Sequence::PlaylistItem> items) {
        const size_t from = Channel0().size();
        const size_t ends = Count(AU_EndOfEvent);
        const AuPlayingID id = Open(type);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(Add(id, items), AuResultSuccess);
        EXPECT_EQ(Sequence::Play(id), AuResultSuccess);
        EXPECT_EQ(Sequence::Close(id), AuResultSuccess);
        EXPECT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == ends + 1; }));
        Render(10);
        return From(Channel0(), from);
    }
    bool Sounding() const {
        const std::vector<f32> played = Channel0();
        const size_t frame = g_uNumSamplesPerFrame;
        if (played.size() < frame) return false;
        for (size_t n = played.size() - frame; n < played.size(); ++n)
            if (std::fabs(played[n]) > kSilence) return true;
        return false;
    }
    // Renders `frames` frames.
    static void Render(u32 frames) {
        for (u32 i = 0; i < frames; ++i)
            ASSERT_TRUE(RenderFrame());
    }

    // Where the sound heard from `from` on starts: a line's first sample is 0, so one before the
    // first that sounds.
    size_t StartOfSound(size_t from) const {
        const std::vector<f32> played = Channel0();
        for (size_t n = from; n < played.size(); ++n)
            if (std::fabs(played[n]) > kSilence) return n - 1;
        return std::string::npos;
    }
    // The frame the engine renders next (the capture hears it later).
    static u32 EngineFrame() {
        CAuMainLock lock;
        return g_pAudioMgr->FrameCounter();
    }
    // Plays lines 0 and 1 in `id` and renders until the engine's next frame is `framesBefore`
    // frames before the frame that holds line 1's first sample (line 0 starts at the start of the
    // frame in which its play is taken).
    void PlayUpToTheEndOfTheFirstLine(AuPlayingID id, u32 framesBefore) {
        ASSERT_EQ(Add(id, {{Line(0), 0, &m_info[0], nullptr}, {Line(1), 0, &m_info[1], nullptr}}),
                  AuResultSuccess);
        const u32 played = EngineFrame();
        ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
        const u32 next = played + static_cast<u32>(kLine / g_uNumSamplesPerFrame);
        ASSERT_GT(kLine % g_uNumSamplesPerFrame, 0u) << "line 1 starts inside a frame";
        while (EngineFrame() + framesBefore < next)
            ASSERT_TRUE(RenderFrame());
        ASSERT_EQ(EngineFrame() + framesBefore, next);
    }

    std::mutex m_mutex;
    std::vector<Heard> m_heard;
    int m_info[8] = {};
};

TEST_F(DynamicSequenceHeardTest,
       LinesQueuedInANormalSequencePlayOneAfterAnotherAndALineAddedWhileItWaitsFollows) {
    const AuPlayingID id = Open();
    ASSERT_NE(id, 0u);
    // An empty playlist: the sequence waits.
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(
        RenderUntil([&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }) == 2; }));
    ASSERT_EQ(Add(id, {{Line(0), 0, &m_info[0], nullptr},
                       {Line(1), 0, &m_info[1], nullptr},
                       {Line(2), 0, &m_info[2], nullptr}}),
              AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfDynamicSequenceItem) == 3; }));
    ASSERT_TRUE(
        RenderUntil([&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }) == 2; }));
    ASSERT_NO_FATAL_FAILURE(Render(20));
    ASSERT_EQ(Add(id, {{Line(3), 0, &m_info[3], nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == 1; }));
    ASSERT_NO_FATAL_FAILURE(Render(10));
    EXPECT_EQ(Count(AU_EndOfEvent), 1u);
    const std::vector<Heard> heard = HeardSoFar();
    ASSERT_EQ(heard.size(), 5u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(heard[i].type, AU_EndOfDynamicSequenceItem) << i;
        EXPECT_EQ(heard[i].audioNodeID, Line(i)) << i;
        EXPECT_EQ(heard[i].customInfo, &m_info[i]) << i;
    }
    EXPECT_EQ(heard[4].type, AU_EndOfEvent);
    EXPECT_EQ(Sequences(), 0u) << "closed and done: the sequence is gone";
    for (AURESULT result :
         {Sequence::Play(id), Sequence::Stop(id), Sequence::Close(id), Sequence::UnlockPlaylist(id)})
        EXPECT_EQ(result, AuResultFail);
    EXPECT_EQ(Sequence::LockPlaylist(id), nullptr);

    const std::vector<f32> played = Channel0();
    EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1, 2, 3}));
    const size_t frame = g_uNumSamplesPerFrame;
    // Three lines back to back, each from the sample the one before it ends (a line's first
    // sample is 0), then the fourth after the sequence waited.
    const auto runs = Runs(played, 4 * frame);
    ASSERT_EQ(runs.size(), 2u);
    const size_t threeLines = runs[0].second - runs[0].first + 1;
    EXPECT_NEAR(f64(threeLines), f64(3 * kLine), 2.0);
    EXPECT_LE(LongestInnerSilence(played, runs[0].first, runs[0].second), 2u);
    EXPECT_NEAR(f64(runs[1].second - runs[1].first + 1), f64(kLine), f64(frame));
    EXPECT_GE(runs[1].first - runs[0].second, 20 * frame);
}

// Two lines queued back to back: the second starts on the sample the first ends, after its own
// delay, in either kind of sequence.
TEST_F(DynamicSequenceHeardTest, TheNextLineStartsOnTheSampleTheLineBeforeEndsAfterItsDelay) {
    struct Row {
        Sequence::DynamicSequenceType type;
        u32 delayMs;
    };
    const Row rows[] = {{Sequence::DynamicSequenceType_NormalTransition, 0},
                        {Sequence::DynamicSequenceType_NormalTransition, 30},
                        {Sequence::DynamicSequenceType_SampleAccurate, 0},
                        {Sequence::DynamicSequenceType_SampleAccurate, 30}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << ", delay " << row.delayMs << " ms");
        const std::vector<f32> played =
            PlayClosed(row.type, {{Line(0), 0, nullptr, nullptr}, {Line(1), row.delayMs, nullptr, nullptr}});
        EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1}));
        // A line's first sample is 0: a run of sound starts one sample late.
        const auto runs = Runs(played, 2);
        const size_t delay = row.delayMs * kRate / 1000;
        if (delay == 0) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_NEAR(f64(runs[0].second - runs[0].first + 1), f64(2 * kLine), 2.0);
            continue;
        }
        ASSERT_EQ(runs.size(), 2u);
        for (const auto& run : runs)
            EXPECT_NEAR(f64(run.second - run.first + 1), f64(kLine), 2.0);
        EXPECT_NEAR(f64(runs[1].first - runs[0].second - 1), f64(delay), 2.0);
    }
}

// A line that walks a continuous container, then a plain line. In a normal sequence the plain
// line follows the walk's last line as the container's next line would: the cross-fades overlap
// it by their time, fading the one out and the other in; the trigger rate starts it as far
// before the end as it started the walk's second line; the delay waits its time; without a
// transition it starts on the sample the walk ends. A sample-accurate sequence always starts it
// on that sample.
TEST_F(DynamicSequenceHeardTest, ALineAfterAContinuousContainerFollowsByTheContainersTransition) {
    constexpr auto kNormal = Sequence::DynamicSequenceType_NormalTransition;
    constexpr auto kSampleAccurate = Sequence::DynamicSequenceType_SampleAccurate;
    struct Row {
        u32 walk;
        Sequence::DynamicSequenceType type;
        size_t gap;      // samples between the walk's end and the next line: no overlap
        bool overlapped; // the next line comes in as the walk's second line came in
        bool faded;
    };
    const size_t transition = static_cast<size_t>(kTransitionMs) * kRate / 1000;
    const Row rows[] = {{kWalk, kNormal, 0, false, false},
                        {kDelayWalk, kNormal, transition, false, false},
                        {kCrossFadeWalk, kNormal, 0, true, true},
                        {kPowerFadeWalk, kNormal, 0, true, true},
                        {kTriggerWalk, kNormal, 0, true, false},
                        {kDelayWalk, kSampleAccurate, 0, false, false},
                        {kCrossFadeWalk, kSampleAccurate, 0, false, false},
                        {kTriggerWalk, kSampleAccurate, 0, false, false}};
    const f64 frame = g_uNumSamplesPerFrame;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "walk " << std::hex << row.walk << ", type " << row.type);
        const size_t told = HeardSoFar().size();
        const std::vector<f32> played =
            PlayClosed(row.type, {{row.walk, 0, &m_info[0], nullptr}, {Line(2), 0, &m_info[1], nullptr}});
        EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1, 2}));
        const std::vector<Heard> heard = HeardSoFar();
        ASSERT_EQ(heard.size(), told + 3);
        EXPECT_EQ(heard[told].audioNodeID, row.walk);
        EXPECT_EQ(heard[told + 1].audioNodeID, Line(2));
        EXPECT_EQ(heard[told + 2].type, AU_EndOfEvent);
        size_t lastSound = 0;
        for (size_t n = 0; n < played.size(); ++n)
            if (std::fabs(played[n]) > kSilence) lastSound = n;
        ASSERT_GT(lastSound, kLine);
        if (!row.overlapped) {
            // The last line is the last kLine samples of sound; before it, the walk's end.
            const size_t start = lastSound + 1 - kLine;
            size_t walkEnd = start - 1;
            while (walkEnd > 0 && std::fabs(played[walkEnd]) <= kSilence)
                --walkEnd;
            EXPECT_NEAR(f64(start - walkEnd - 1), f64(row.gap), 2.0);
            EXPECT_LT(LevelAt(played, start + kRate / 100, kFrequencies[1]), 0.01) << "the walk is over";
            continue;
        }
        // Each line is kLine long, so the overlaps follow from where the lines start: the first
        // line's start from the silence before it, the last's from the silence after it, and the
        // distance between the last two from where they are first heard. A fade-in runs along the
        // frames from the one that holds the line's first sample: where a faded line is first
        // heard tells its start within a frame (the fades themselves are checked sample by
        // sample below and by the test after this one).
        size_t firstSound = 0;
        while (firstSound < played.size() && std::fabs(played[firstSound]) <= kSilence)
            ++firstSound;
        const size_t second = FirstHeard(played, kFrequencies[1]),
                     third = FirstHeard(played, kFrequencies[2]);
        ASSERT_NE(second, std::string::npos);
        ASSERT_NE(third, std::string::npos);
        // The first line's first sample is 0: the span of sound is one sample short.
        const f64 span = f64(lastSound - firstSound + 2);
        const f64 overlap = f64(kLine) - (f64(third) - f64(second));
        const f64 walkOverlap = 3.0 * kLine - span - overlap;
        EXPECT_GT(walkOverlap, frame) << "the walk's own lines overlap";
        EXPECT_NEAR(overlap, walkOverlap, frame + kRate / 250);
        if (!row.faded) continue;
        // By the cross-fade's time, the next line coming in over it and the walk's last line going
        // out over it.
        EXPECT_NEAR(overlap, f64(transition), frame + 2.0 * kRate / 1000);
        const f64 full = LevelAt(played, third + kLine / 2, kFrequencies[2]);
        ASSERT_GT(full, 0.3);
        // From the last line's first sample: 10 ms in, it is still coming in; half way through,
        // the line before it is going out.
        const size_t start = lastSound + 1 - kLine;
        EXPECT_LT(LevelAt(played, start + kRate / 100 - kHann / 2, kFrequencies[2]), 0.85 * full)
            << "coming in";
        const size_t middle = start + transition / 2 - kHann / 2;
        EXPECT_LT(LevelAt(played, middle, kFrequencies[1]), 0.6 * full) << "going out";
        EXPECT_GT(LevelAt(played, middle, kFrequencies[1]), 0.05 * full) << "still heard";
    }
}

// The game edits the playlist before the engine renders the frame before the one in which the
// line that plays ends, its next line's start already queued: the item at the head of the
// playlist then is the one that follows the line, on the sample the line ends.
TEST_F(DynamicSequenceHeardTest, AnEditOfThePlaylistJustBeforeALineEndsDecidesTheLineAfterIt) {
    enum Edit { kInsertAtHead, kRemoveHead, kClear };
    struct Row {
        Sequence::DynamicSequenceType type;
        Edit edit;
        std::vector<int> order;
    };
    const Row rows[] = {{Sequence::DynamicSequenceType_NormalTransition, kInsertAtHead, {0, 3, 1}},
                        {Sequence::DynamicSequenceType_SampleAccurate, kInsertAtHead, {0, 3, 1}},
                        {Sequence::DynamicSequenceType_NormalTransition, kRemoveHead, {0}},
                        {Sequence::DynamicSequenceType_NormalTransition, kClear, {0}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << ", edit " << row.edit);
        const size_t from = Channel0().size();
        const size_t told = HeardSoFar().size();
        const size_t ends = Count(AU_EndOfEvent);
        const AuPlayingID id = Open(row.type);
        ASSERT_NO_FATAL_FAILURE(PlayUpToTheEndOfTheFirstLine(id, 1));
        ASSERT_TRUE(Inspect(id, [](CAuDynamicSequence& s) { return s.HandOverQueued(); }));
        Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
        ASSERT_NE(playlist, nullptr);
        ASSERT_EQ(playlist->Count(), 1u) << "line 1 is still in the playlist";
        switch (row.edit) {
        case kInsertAtHead:
            EXPECT_TRUE(playlist->Insert(0, {Line(3), 0, &m_info[3], nullptr}));
            break;
        case kRemoveHead:
            EXPECT_TRUE(playlist->RemoveAt(0));
            break;
        case kClear:
            playlist->Clear();
            break;
        }
        ASSERT_EQ(Sequence::UnlockPlaylist(id), AuResultSuccess);
        ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
        ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == ends + 1; }));
        ASSERT_NO_FATAL_FAILURE(Render(10));
        const std::vector<f32> played = From(Channel0(), from);
        EXPECT_EQ(LineOrder(played), row.order);
        const auto runs = Runs(played, 2);
        ASSERT_EQ(runs.size(), 1u) << "each line from the sample the one before it ends";
        EXPECT_NEAR(f64(runs[0].second - runs[0].first + 1), f64(row.order.size() * kLine), 2.0);
        const std::vector<Heard> heard = HeardSoFar();
        ASSERT_EQ(heard.size(), told + row.order.size() + 1);
        for (size_t i = 0; i < row.order.size(); ++i) {
            EXPECT_EQ(heard[told + i].audioNodeID, Line(u32(row.order[i]))) << i;
            EXPECT_EQ(heard[told + i].customInfo, &m_info[row.order[i]]) << i;
        }
    }
}

// A pause taken just before the engine renders one of the last frames of a line (in the last, its
// next line has started already, due later in that frame): after the resume the line plays out
// and the next line starts on the sample it ends.
TEST_F(DynamicSequenceHeardTest, APauseInTheLastFramesOfALineLetsTheNextComeInOnTimeAfterTheResume) {
    constexpr u32 kPausedFrames = 8;
    const size_t frame = g_uNumSamplesPerFrame;
    for (u32 framesBefore : {0u, 1u, 2u}) {
        for (const auto type :
             {Sequence::DynamicSequenceType_NormalTransition, Sequence::DynamicSequenceType_SampleAccurate}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", paused " << framesBefore
                                            << " frames before the frame of the next line");
            const size_t from = Channel0().size();
            const size_t ends = Count(AU_EndOfEvent);
            const AuPlayingID id = Open(type);
            ASSERT_NO_FATAL_FAILURE(PlayUpToTheEndOfTheFirstLine(id, framesBefore));
            ASSERT_EQ(Sequence::Pause(id), AuResultSuccess);
            ASSERT_NO_FATAL_FAILURE(Render(kPausedFrames));
            ASSERT_EQ(Sequence::Resume(id), AuResultSuccess);
            ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
            ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == ends + 1; }));
            ASSERT_NO_FATAL_FAILURE(Render(10));
            const std::vector<f32> played = From(Channel0(), from);
            EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1}));
            // The pause's silence, and none beside it.
            const auto runs = Runs(played, 2);
            ASSERT_EQ(runs.size(), 2u);
            size_t sounded = 0;
            for (const auto& run : runs)
                sounded += run.second - run.first + 1;
            EXPECT_NEAR(f64(sounded), f64(2 * kLine), 16.0);
            EXPECT_GE(runs[1].first - runs[0].second - 1, (kPausedFrames - 1) * frame);
        }
    }
}

// A pause with a fade while the hand-over after a walk is queued, resumed before the fade is
// over: the walk's last line never fell silent, so the next line still waits the walk's delay
// after it. Without a fade the line waits through the pause, and the next line after it.
TEST_F(DynamicSequenceHeardTest, APauseFadeResumedBeforeItsEndKeepsTheNextLineAfterTheWalksDelay) {
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t delay = static_cast<size_t>(kTransitionMs) * kRate / 1000;
    for (i32 fadeMs : {0, 500, 1000}) {
        SCOPED_TRACE(testing::Message() << "a pause fade of " << fadeMs << " ms");
        const size_t from = Channel0().size();
        const size_t ends = Count(AU_EndOfEvent);
        const AuPlayingID id = Open();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(Add(id, {{kDelayWalk, 0, &m_info[0], nullptr}, {Line(2), 0, &m_info[1], nullptr}}),
                  AuResultSuccess);
        ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
        ASSERT_TRUE(RenderUntil(
            [&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.HandOverQueued(); }); }));
        ASSERT_NO_FATAL_FAILURE(Render(2));
        ASSERT_EQ(Sequence::Pause(id, fadeMs), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(Render(3));
        ASSERT_EQ(Sequence::Resume(id), AuResultSuccess);
        ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
        ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == ends + 1; }));
        ASSERT_NO_FATAL_FAILURE(Render(10));
        const std::vector<f32> played = From(Channel0(), from);
        EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1, 2}));
        // The next line is the last run of sound; the silence before it, the walk's delay.
        const auto runs = Runs(played, kRate / 100);
        ASSERT_GE(runs.size(), 2u) << "the next line came in over the walk";
        const auto& last = runs.back();
        EXPECT_NEAR(f64(last.second - last.first + 1), f64(kLine), 2.0) << "the next line alone";
        EXPECT_NEAR(f64(last.first - runs[runs.size() - 2].second - 1), f64(delay), f64(frame));
    }
}

// A cross-fade from a walk's last line into the next line of a normal sequence: the next line
// fades in from the frame of its first sample and is at full level when the line before it has
// faded out, at the end of the overlap.
TEST_F(DynamicSequenceHeardTest, ACrossFadeIntoTheNextLineFadesItInFromItsFirstSampleOverItsOverlap) {
    const std::vector<f32> played =
        PlayClosed(Sequence::DynamicSequenceType_NormalTransition,
                   {{kCrossFadeWalk, 0, nullptr, nullptr}, {Line(2), 0, nullptr, nullptr}});
    ASSERT_EQ(LineOrder(played), (std::vector<int>{0, 1, 2}));
    size_t lastSound = 0;
    for (size_t n = 0; n < played.size(); ++n)
        if (std::fabs(played[n]) > kSilence) lastSound = n;
    const size_t start = lastSound + 1 - kLine; // the last line ends at full level
    const size_t frame = g_uNumSamplesPerFrame;
    const size_t overlap = static_cast<size_t>(kTransitionMs) * kRate / 1000;
    constexpr size_t kBlock = 96; // 2 ms
    const auto gain = [&](size_t at, f64* before = nullptr) {
        return KnownToneGain(played, start, kFrequencies[2], kFrequencies[1], at, kBlock, kRate, before);
    };
    const f64 full = gain(start + kLine / 2);
    f64 fullBefore = 0.0;
    gain(start - 3 * frame, &fullBefore);
    ASSERT_GT(full, 0.2);
    ASSERT_GT(fullBefore, 0.2);
    // The fade-in runs along the frames from the start of the frame of the line's first sample:
    // in the line's first 2 ms, no more than a frame's worth of it.
    const size_t intoFrame = start % frame;
    const size_t fadeFrames = (overlap + frame - 1) / frame + 1;
    const f64 firstStep = f64(intoFrame + kBlock) / f64(fadeFrames * frame);
    EXPECT_LT(gain(start) / full, firstStep + 0.05)
        << "fading in from its first sample, " << intoFrame << " samples into its frame";
    // Still coming in until the end of the overlap, at full level a frame after it.
    EXPECT_LT(gain(start + overlap - frame - kBlock) / full, 0.95);
    EXPECT_GT(gain(start + overlap + frame) / full, 0.95);
    // The line before it at full level until that frame, faded out with the overlap.
    f64 before = 0.0;
    gain(start - intoFrame - kBlock, &before);
    EXPECT_GT(before / fullBefore, 0.95) << "not fading out before the next line's frame";
    gain(start + overlap / 2, &before);
    EXPECT_LT(before / fullBefore, 0.75);
    EXPECT_GT(before / fullBefore, 0.25);
}

// The next line started ahead of the end of the line that plays, then a break or a stop (at
// once or with a fade): the line before it is the last heard, and the next goes back to the head
// of the playlist untold, to play when the sequence plays again.
TEST_F(DynamicSequenceHeardTest, ABreakOrStopBeforeTheNextLineIsHeardKeepsItInThePlaylist) {
    const AuPlayingID id = Open();
    struct Row {
        bool breaks;
        i32 fadeMs;
    };
    for (const Row row : {Row{true, 0}, Row{false, 0}, Row{false, 100}}) {
        SCOPED_TRACE(testing::Message()
                     << (row.breaks ? "break" : "stop") << ", fade " << row.fadeMs << " ms");
        const size_t from = Channel0().size();
        const size_t told = HeardSoFar().size();
        ASSERT_EQ(Add(id, {{Line(0), 0, &m_info[0], nullptr},
                           {Line(1), 0, &m_info[1], nullptr},
                           {Line(2), 0, &m_info[2], nullptr}}),
                  AuResultSuccess);
        ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
        ASSERT_TRUE(
            RenderUntil([&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.NextStarted(); }); }));
        ASSERT_EQ(row.breaks ? Sequence::Break(id) : Sequence::Stop(id, row.fadeMs), AuResultSuccess);
        ASSERT_TRUE(RenderUntil([&] { return HeardSoFar().size() == told + 1; }));
        ASSERT_NO_FATAL_FAILURE(Render(20));
        EXPECT_EQ(Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }),
                  CAuDynamicSequence::kStopped);
        EXPECT_FALSE(Sounding());
        EXPECT_EQ(LineOrder(From(Channel0(), from)), (std::vector<int>{0}));
        const std::vector<Heard> heard = HeardSoFar();
        ASSERT_EQ(heard.size(), told + 1);
        EXPECT_EQ(heard[told].audioNodeID, Line(0));
        const auto playlist = Inspect(id, [](CAuDynamicSequence& s) {
            std::vector<u32> nodes;
            for (u32 i = 0; i < s.GetPlaylist().Count(); ++i)
                nodes.push_back(s.GetPlaylist().ItemAt(i).audioNodeID);
            return nodes;
        });
        EXPECT_EQ(playlist, (std::vector<u32>{Line(1), Line(2)}));
        // Played again, it goes on with them.
        const size_t again = Channel0().size();
        ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
        ASSERT_TRUE(RenderUntil([&] { return HeardSoFar().size() == told + 3; }));
        ASSERT_NO_FATAL_FAILURE(Render(10));
        EXPECT_EQ(LineOrder(From(Channel0(), again)), (std::vector<int>{1, 2}));
        const std::vector<Heard> after = HeardSoFar();
        EXPECT_EQ(after[told + 1].customInfo, &m_info[1]);
        EXPECT_EQ(after[told + 2].customInfo, &m_info[2]);
    }
}

// Items that cannot play, met while the line before them still plays: their ends are told after
// that line's, and the line after them still starts on the sample it ends.
TEST_F(DynamicSequenceHeardTest, ItemsSkippedWhileTheLineBeforeThemPlaysAreToldAfterItsEnd) {
    const std::vector<f32> played =
        PlayClosed(Sequence::DynamicSequenceType_NormalTransition, {{Line(0), 0, &m_info[0], nullptr},
                                                                    {0, 0, &m_info[1], nullptr},
                                                                    {0xDEAD, 0, &m_info[2], nullptr},
                                                                    {Line(1), 0, &m_info[3], nullptr}});
    const std::vector<Heard> heard = HeardSoFar();
    ASSERT_EQ(heard.size(), 5u);
    const u32 nodes[] = {Line(0), 0, 0xDEAD, Line(1)};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(heard[i].audioNodeID, nodes[i]) << i;
        EXPECT_EQ(heard[i].customInfo, &m_info[i]) << i;
    }
    EXPECT_EQ(heard[4].type, AU_EndOfEvent);
    EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1}));
    const auto runs = Runs(played, 2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(f64(runs[0].second - runs[0].first + 1), f64(2 * kLine), 2.0);
}

TEST_F(DynamicSequenceHeardTest, ItemsWithoutAPlayableNodeAreSkippedWithTheirEndNotified) {
    const AuPlayingID id = Open();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Add(id, {{0, 0, &m_info[0], nullptr},
                       {0xDEAD, 0, &m_info[1], nullptr},
                       {Line(2), 0, &m_info[2], nullptr}}),
              AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == 1; }));
    const std::vector<Heard> heard = HeardSoFar();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0].audioNodeID, 0u);
    EXPECT_EQ(heard[0].customInfo, &m_info[0]);
    EXPECT_EQ(heard[1].audioNodeID, 0xDEADu);
    EXPECT_EQ(heard[1].customInfo, &m_info[1]);
    EXPECT_EQ(heard[2].audioNodeID, Line(2));
    EXPECT_EQ(heard[3].type, AU_EndOfEvent);
    EXPECT_EQ(LineOrder(Channel0()), (std::vector<int>{2}));
}

TEST_F(DynamicSequenceHeardTest, StopWithAHundredMillisecondFadeFadesTheLineOutOverFiveFrames) {
    const AuPlayingID id = Open();
    ASSERT_EQ(Add(id, {{kLong, 0, &m_info[0], nullptr}, {Line(1), 0, &m_info[1], nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Sounding(); }));
    ASSERT_NO_FATAL_FAILURE(Render(5));
    const size_t before = Channel0().size();
    ASSERT_EQ(Sequence::Stop(id, 100), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfDynamicSequenceItem) == 1; }));
    ASSERT_NO_FATAL_FAILURE(Render(10));
    EXPECT_EQ(Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }), CAuDynamicSequence::kStopped);
    const std::vector<f32> played = Channel0();
    const size_t frame = g_uNumSamplesPerFrame;
    // Per frame peak from the stop on: full, then falling frames, then silence.
    std::vector<f32> peaks;
    for (size_t at = before - before % frame; at + frame <= played.size(); at += frame) {
        f32 peak = 0.0f;
        for (size_t n = at; n < at + frame; ++n)
            peak = std::max(peak, std::fabs(played[n]));
        peaks.push_back(peak);
    }
    size_t falling = 0, silentAfter = 0;
    bool fell = false;
    for (f32 peak : peaks) {
        if (peak > kSilence && peak < 0.45f) {
            ++falling;
            fell = true;
        } else if (fell && peak <= kSilence) {
            ++silentAfter;
        }
    }
    EXPECT_NEAR(f64(falling), 5.0, 1.0) << "100 ms is about five frames of " << frame;
    EXPECT_GE(silentAfter, 5u) << "the next item does not start after a stop";
    EXPECT_EQ(LineOrder(played), (std::vector<int>{0}));
    const std::vector<Heard> heard = HeardSoFar();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].audioNodeID, kLong);
    EXPECT_EQ(heard[0].customInfo, &m_info[0]);
    // Closed while stopped: its playing ID ends at once.
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == 1; }));
    EXPECT_EQ(Sequences(), 0u);
}

// A line that walks a continuous container, stopped with a fade that outlasts the walk's first
// sound: the walk's next sound comes in within the fade and ends with it, and the sequence hears
// of the line's end once, with nothing after it.
TEST_F(DynamicSequenceHeardTest, AStopFadeThatOutlastsAWalksSoundEndsTheLineOnce) {
    const AuPlayingID id = Open();
    ASSERT_EQ(Add(id, {{kWalk, 0, &m_info[0], nullptr}, {Line(2), 0, &m_info[1], nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Sounding(); }));
    // Some 60 ms before the walk's first sound ends.
    const size_t frame = g_uNumSamplesPerFrame;
    ASSERT_NO_FATAL_FAILURE(Render(static_cast<u32>((kLine - kRate * 60 / 1000) / frame)));
    const size_t stoppedAt = Channel0().size();
    ASSERT_EQ(Sequence::Stop(id, 200), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfDynamicSequenceItem) >= 1; }));
    ASSERT_NO_FATAL_FAILURE(Render(20));
    EXPECT_EQ(Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }), CAuDynamicSequence::kStopped);
    const std::vector<f32> played = Channel0();
    // The walk's second sound (400 Hz) alone in a window, at the fade's level.
    f64 second = 0.0;
    for (size_t at = stoppedAt; at + kWindow <= played.size(); at += kWindow) {
        const f64 own = Power(&played[at], kWindow, kFrequencies[1]);
        if (own > 10.0 * Power(&played[at], kWindow, kFrequencies[0]))
            second = std::max(second, 2.0 * std::sqrt(own));
    }
    EXPECT_GT(second, 0.01) << "the walk went on within the fade";
    EXPECT_LT(second, 0.3) << "at the fade's level";
    size_t last = 0;
    for (size_t n = 0; n < played.size(); ++n)
        if (std::fabs(played[n]) > kSilence) last = n;
    EXPECT_LT(last, stoppedAt + kRate / 5 + 2 * frame) << "silent once the fade is over";
    EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1})) << "the sequence's next line (2) does not start";
    const std::vector<Heard> heard = HeardSoFar();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].audioNodeID, kWalk);
    EXPECT_EQ(heard[0].customInfo, &m_info[0]);
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfEvent) == 1; }));
    EXPECT_EQ(Sequences(), 0u);
}

TEST_F(DynamicSequenceHeardTest, PausesNestAndTheActionsOnEverythingReachTheSequence) {
    const AuPlayingID id = Open();
    ASSERT_EQ(Add(id, {{kLong, 0, nullptr, nullptr}, {Line(1), 0, nullptr, nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Sounding(); }));
    auto depth = [&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.PauseDepth(); }); };
    // Paused twice, resumed once: still paused.
    ASSERT_EQ(Sequence::Pause(id), AuResultSuccess);
    ASSERT_EQ(Sequence::Pause(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return depth() == 2 && !Sounding(); }));
    ASSERT_EQ(Sequence::Resume(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return depth() == 1; }));
    ASSERT_NO_FATAL_FAILURE(Render(10));
    EXPECT_FALSE(Sounding());
    ASSERT_EQ(Sequence::Resume(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return depth() == 0 && Sounding(); }));
    // Pause-all and resume-all reach it through the actions on everything.
    ASSERT_NE(AU::SoundEngine::PostEvent(kPauseAll, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return depth() == 1 && !Sounding(); }));
    ASSERT_NE(AU::SoundEngine::PostEvent(kResumeAll, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return depth() == 0 && Sounding(); }));
    // Stop-all of another object leaves it playing; stop-all of everything stops it, and the
    // queued line does not follow.
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject + 1), AuResultSuccess);
    AU::SoundEngine::StopAll(kObject + 1);
    ASSERT_NO_FATAL_FAILURE(Render(10));
    EXPECT_TRUE(Sounding());
    EXPECT_EQ(Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }), CAuDynamicSequence::kPlaying);
    AU::SoundEngine::StopAll();
    ASSERT_TRUE(RenderUntil([&] {
        return Inspect(id, [](CAuDynamicSequence& s) { return s.GetState(); }) ==
                   CAuDynamicSequence::kStopped &&
               !Sounding();
    }));
    ASSERT_NO_FATAL_FAILURE(Render(30));
    EXPECT_FALSE(Sounding());
    EXPECT_EQ(LineOrder(Channel0()), (std::vector<int>{0}));
    EXPECT_EQ(Inspect(id, [](CAuDynamicSequence& s) { return s.GetPlaylist().Count(); }), 1u);
}

TEST_F(DynamicSequenceHeardTest, ASampleAccurateSequenceJoinsItsLinesAndKeepsOneContinuationID) {
    const AuPlayingID id = Open(Sequence::DynamicSequenceType_SampleAccurate);
    ASSERT_EQ(
        Add(id,
            {{Line(0), 0, nullptr, nullptr}, {Line(1), 0, nullptr, nullptr}, {Line(2), 0, nullptr, nullptr}}),
        AuResultSuccess);
    auto continuation = [&] { return Inspect(id, [](CAuDynamicSequence& s) { return s.ContinuationID(); }); };
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return continuation() != 0; }));
    const u32 first = continuation();
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfDynamicSequenceItem) == 1; }));
    EXPECT_EQ(continuation(), first);
    ASSERT_TRUE(RenderUntil([&] { return Count(AU_EndOfDynamicSequenceItem) == 3; }));
    EXPECT_EQ(continuation(), first);
    ASSERT_EQ(Sequence::Stop(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return continuation() == 0; }));
    const std::vector<f32> played = Channel0();
    EXPECT_EQ(LineOrder(played), (std::vector<int>{0, 1, 2}));
    const auto runs = Runs(played, 2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(f64(runs[0].second - runs[0].first + 1), f64(3 * kLine), 2.0);
    // Played again, it draws a new one.
    ASSERT_EQ(Add(id, {{Line(0), 0, nullptr, nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return continuation() != 0; }));
    EXPECT_NE(continuation(), first);
}

// The game holds the playlist while the audio thread stops and closes the sequence and its
// playing ID ends: the sequence, its playlist and its lock stay until the game unlocks.
TEST_F(DynamicSequenceHeardTest, APlaylistHeldByAGameThreadOutlivesTheSequenceStoppedAndClosedUnderIt) {
    const AuPlayingID id = Open();
    ASSERT_EQ(Add(id, {{kLong, 0, nullptr, nullptr}}), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Sounding(); }));
    std::mutex mutex;
    std::condition_variable changed;
    bool locked = false, edit = false;
    AURESULT unlocked = AuResultNotImplemented;
    std::thread game([&] {
        Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
        std::unique_lock<std::mutex> guard(mutex);
        locked = true;
        changed.notify_all();
        changed.wait(guard, [&] { return edit; });
        // The sequence has ended meanwhile; what the game holds is still there.
        for (u32 i = 0; i < 64; ++i)
            EXPECT_TRUE(playlist->Append(Line(i % 4)));
        EXPECT_EQ(playlist->ItemAt(63).audioNodeID, Line(3));
        playlist->Clear();
        unlocked = Sequence::UnlockPlaylist(id);
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return locked; });
    }
    ASSERT_EQ(Sequence::Stop(id, 0), AuResultSuccess);
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    const bool ended = RenderUntil([&] { return Count(AU_EndOfEvent) == 1; });
    EXPECT_TRUE(ended);
    EXPECT_EQ(Sequences(), 1u) << "the game's lock keeps it";
    {
        std::lock_guard<std::mutex> guard(mutex);
        edit = true;
    }
    changed.notify_all();
    game.join();
    EXPECT_EQ(unlocked, AuResultSuccess);
    EXPECT_EQ(Sequences(), 0u) << "the unlock let it go";
    EXPECT_EQ(Sequence::UnlockPlaylist(id), AuResultFail);
}

int s_keptAtTerm = -1;
int s_heldAtTerm = -1;

// Runs at the engine's end after the sequences were released, with the managers still there:
// a sequence still there is one that only the instances of its last items hold, freed with them.
void AtTerm(bool lastCall) {
    if (!lastCall) return;
    s_keptAtTerm = s_heldAtTerm = 0;
    CAuIndexTable& table = g_pIndex->Table(AuIndexDynamicSequences);
    table.Lock();
    table.ForEach([](CAuIndexable* object) {
        ++(static_cast<CAuDynamicSequence*>(object)->Retired() ? s_heldAtTerm : s_keptAtTerm);
    });
    table.Unlock();
}

// The engine's end with sequences in every state: each playing ID ends and each sequence goes.
TEST_F(DynamicSequenceHeardTest, TermEndsThePlayingIDsAndReleasesEverySequence) {
    const AuPlayingID playing = Open();
    const AuPlayingID waiting = Open();
    const AuPlayingID idle = Open();
    const AuPlayingID closing = Open();
    ASSERT_EQ(Add(playing, {{kLong, 0, nullptr, nullptr}, {Line(0), 0, nullptr, nullptr}}), AuResultSuccess);
    ASSERT_EQ(Add(closing, {{kLong, 0, nullptr, nullptr}}), AuResultSuccess);
    for (AuPlayingID id : {playing, waiting, closing})
        ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_EQ(Sequence::Close(closing), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] { return Sounding(); }));
    ASSERT_EQ(Add(idle, {{Line(1), 0, nullptr, nullptr}}), AuResultSuccess);
    EXPECT_EQ(Sequences(), 4u);
    ASSERT_EQ(AU::SoundEngine::AddBehavioralExtension(&AtTerm), AuResultSuccess);
    AU::SoundEngine::Term();
    EXPECT_EQ(s_keptAtTerm, 0) << "every sequence gave up its own reference";
    EXPECT_LE(s_heldAtTerm, 2) << "at most the two that were playing wait for their instances";
}

} // namespace
} // namespace banktest
