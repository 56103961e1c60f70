/*
 * Tests the stereo delay effect through a fixture that builds the effect and its parameter object.
 * Each case sets parameters with SetF32 or SetU32, then calls Start with a channel layout
 * (optionally as a send), then Run or Execute to feed buffers and collect each channel's output.
 * Parameters are set before Start, and most cases call Start again after a change; the tail test
 * shows that a change made after Start takes effect at the next Execute. The expected line lengths
 * imply 48000 frames per second: 0.1 s gives 4800 frames and 0.05 s gives 2400.
 */
#include "plugins/AuStereoDelayEffect.h"

#include "EffectTestSupport.h"

#include <AU/AuEffectPlugins.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Frames per second of the fixture; tail lengths divided by it give seconds.
constexpr u32 kRate = kEffectTestRate;
// Frames per buffer; a line asked to be shorter than this is raised to it.
constexpr u16 kMax = kEffectTestFrames;
using Params = CAuStereoDelayEffectParams;
const AuChannelConfig kStereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
const AuChannelConfig k51 = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
const AuChannelConfig k71 = AuChannelConfig::Standard(AU_SPEAKER_SETUP_7POINT1);

// The fixture owns m_params, m_effect and m_alloc, the allocator whose FailAfter makes allocations
// fail.
class StereoDelayEffectTest
    : public EffectFixture<CAuStereoDelayEffect, Params, CreateFx135, CreateFx135Params> {
protected:
    // Returns the index of the first nonzero sample at or after from, or the vector's size when
    // there is none, so comparing with the size means the rest is silent.
    static u32 FirstNonZeroAfter(const std::vector<f32>& samples, u32 from) {
        for (u32 i = from; i < samples.size(); ++i)
            if (samples[i] != 0.0f) return i;
        return u32(samples.size());
    }
};

// A click on the left reaches the right only through cross-feedback: it leaves the left line after
// Ll frames, then passes through the right line for Lr more frames.
TEST_F(StereoDelayEffectTest, LeftEchoCrossesToTheRightWithCrossFeedback) {
    SetF32(m_params, Params::LeftDelayTime, 0.1f);
    SetF32(m_params, Params::RightDelayTime, 0.15f);
    SetF32(m_params, Params::CrossFeedbackEnabled, 1.0f);
    SetF32(m_params, Params::LeftToRight, -6.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // 0.1 s and 0.15 s at 48000 frames per second.
    const u32 Ll = 4800, Lr = 7200;
    EXPECT_EQ(m_effect->Unit(0).left.uLength, Ll);
    EXPECT_EQ(m_effect->Unit(0).right.uLength, Lr);
    const auto out =
        Run(kStereo, Ll + Lr + kMax, [](u32 c, u32 i) { return c == 0 && i == 0 ? 1.0f : 0.0f; });
    const f32 wet = m_params->m_values.fWetLevel, dry = m_params->m_values.fDryLevel;
    // Frame 0 holds only the click times the dry gain, because nothing has left a line yet.
    EXPECT_FLOAT_EQ(out[0][0], dry);
    EXPECT_EQ(FirstNonZeroAfter(out[0], 1), Ll);
    EXPECT_FLOAT_EQ(out[0][Ll], wet);
    EXPECT_EQ(FirstNonZeroAfter(out[1], 0), Ll + Lr);
    // m_values holds linear gains, so the -6 dB cross-feedback is about 0.5 here.
    EXPECT_NEAR(out[1][Ll + Lr], wet * m_params->m_values.fLeftToRight, 1e-6f);

    // Without cross-feedback nothing reaches the right.
    SetF32(m_params, Params::CrossFeedbackEnabled, 0.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    const auto alone =
        Run(kStereo, Ll + Lr + kMax, [](u32 c, u32 i) { return c == 0 && i == 0 ? 1.0f : 0.0f; });
    // The right channel never holds a nonzero sample.
    EXPECT_EQ(FirstNonZeroAfter(alone[1], 0), alone[1].size());
}

// One channel of one layout, clicked alone, and where its echo must appear.
struct RoutingCase {
    const char* name;
    AuChannelConfig config;
    u32 channel;
    // The channel the echo reaches, or -1 when the channel gets only the dry gain.
    int echoOn;
};

class StereoDelayRouting : public StereoDelayEffectTest, public testing::WithParamInterface<RoutingCase> {};

TEST_P(StereoDelayRouting, WhichUnitDelaysEachChannel) {
    // Both lines are 0.05 s long, so any echo lands at frame 2400; a lower dry gain keeps the dry
    // click apart from the wet level.
    const RoutingCase& rc = GetParam();
    SetF32(m_params, Params::LeftDelayTime, 0.05f);
    SetF32(m_params, Params::RightDelayTime, 0.05f);
    SetF32(m_params, Params::DryLevel, -6.0f);
    ASSERT_EQ(Start(rc.config), AuResultSuccess);
    const auto out =
        Run(rc.config, 3 * kMax, [&](u32 c, u32 i) { return c == rc.channel && i == 0 ? 1.0f : 0.0f; });
    const f32 dry = m_params->m_values.fDryLevel;
    EXPECT_FLOAT_EQ(out[rc.channel][0], dry) << "the dry gain";
    for (u32 c = 0; c < rc.config.NumChannels(); ++c) {
        // Only a first nonzero sample at exactly frame 2400 counts as an echo; a silent channel
        // returns its size and fails the comparison.
        const bool echoes = FirstNonZeroAfter(out[c], 1) == 2400;
        EXPECT_EQ(echoes, int(c) == rc.echoOn) << "channel " << c;
    }
}

// Front and surround channels echo on themselves; centre and LFE carry only the dry gain.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StereoDelayRouting,
    testing::Values(RoutingCase{"FiveOneFrontLeft", k51, 0, 0}, RoutingCase{"FiveOneFrontRight", k51, 1, 1},
                    RoutingCase{"FiveOneCentre", k51, 2, -1}, RoutingCase{"FiveOneSideLeft", k51, 3, 3},
                    RoutingCase{"FiveOneSideRight", k51, 4, 4}, RoutingCase{"FiveOneLFE", k51, 5, -1},
                    RoutingCase{"SevenOneCentre", k71, 2, -1}, RoutingCase{"SevenOneBackLeft", k71, 3, 3},
                    RoutingCase{"SevenOneBackRight", k71, 4, 4}, RoutingCase{"SevenOneSideLeft", k71, 5, 5},
                    RoutingCase{"SevenOneSideRight", k71, 6, 6}, RoutingCase{"SevenOneLFE", k71, 7, -1}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

// In mono the only channel feeds both lines and hears both back: the 0.05 s line at frame 2400 and
// the 0.1 s line at frame 4800, each at the wet level.
TEST_F(StereoDelayEffectTest, CentreOnlyFeedsBothLinesAndTakesBothBack) {
    const AuChannelConfig mono = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO);
    SetF32(m_params, Params::LeftDelayTime, 0.05f);
    SetF32(m_params, Params::RightDelayTime, 0.1f);
    ASSERT_EQ(Start(mono), AuResultSuccess);
    const auto out = Run(mono, 6 * kMax, [](u32, u32 i) { return i == 0 ? 1.0f : 0.0f; });
    const f32 wet = m_params->m_values.fWetLevel;
    EXPECT_FLOAT_EQ(out[0][2400], wet);
    EXPECT_FLOAT_EQ(out[0][4800], wet);
}

// Balance splits the left echo between front-left (channel 0) and the surround-left channel
// (channel 3); at 0 each gets 0.70710677, the square root of one half, so their powers add to 1.
TEST_F(StereoDelayEffectTest, BalanceGains) {
    const struct {
        f32 balance, front, rear;
    } cases[] = {{-100.0f, 1.0f, 0.0f}, {0.0f, 0.70710677f, 0.70710677f}, {100.0f, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        SetF32(m_params, Params::Balance, c.balance);
        SetF32(m_params, Params::LeftDelayTime, 0.05f);
        ASSERT_EQ(Start(k51), AuResultSuccess);
        const auto out =
            Run(k51, 3 * kMax, [](u32 ch, u32 i) { return (ch == 0 || ch == 3) && i == 0 ? 1.0f : 0.0f; });
        const f32 wet = m_params->m_values.fWetLevel;
        EXPECT_NEAR(out[0][2400], wet * c.front, 1e-6f) << c.balance;
        EXPECT_NEAR(out[3][2400], wet * c.rear, 1e-6f) << c.balance;
    }
}

// Zero and negative delay times both give lines of one buffer, so the click's echo appears at
// frame kMax on both channels.
TEST_F(StereoDelayEffectTest, DelayOfZeroIsRaisedToOneBuffer) {
    SetF32(m_params, Params::LeftDelayTime, 0.0f);
    SetF32(m_params, Params::RightDelayTime, -4.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    EXPECT_EQ(m_effect->Unit(0).left.uLength, kMax);
    EXPECT_EQ(m_effect->Unit(0).right.uLength, kMax);
    const auto out = Run(kStereo, 3 * kMax, [](u32, u32 i) { return i == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(FirstNonZeroAfter(out[0], 1), kMax);
    EXPECT_EQ(FirstNonZeroAfter(out[1], 1), kMax);
}

// The sum of squared differences of neighbouring samples weighs the high band; with the dry level
// at -200 dB the output is almost all echo.
TEST_F(StereoDelayEffectTest, LowPassFeedLowersTheEchoHighBand) {
    SetF32(m_params, Params::LeftDelayTime, 0.05f);
    SetF32(m_params, Params::DryLevel, -200.0f);
    const auto echoHighBand = [&](f32 filterType) {
        SetF32(m_params, Params::FilterType, filterType);
        SetF32(m_params, Params::FilterFrequency, 1000.0f);
        EXPECT_EQ(Start(kStereo), AuResultSuccess);
        // The generator is reseeded on each call, so every filter type hears the same noise.
        u32 noise = 12345;
        const auto out = Run(kStereo, 4 * kMax, [&](u32 c, u32) {
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^24 lie in [0, 1); minus 0.5 gives noise in [-0.5, 0.5).
            return c == 0 ? f32(noise >> 8) / f32(1 << 24) - 0.5f : 0.0f;
        });
        f64 energy = 0;
        // Starts just after frame 2400, where the first echo of the 0.05 s line arrives.
        for (u32 i = 2401; i < 4 * kMax; ++i)
            energy += std::pow(out[0][i] - out[0][i - 1], 2.0);
        return energy;
    };
    const f64 plain = echoHighBand(0.0f);
    const f64 lowPassed = echoHighBand(4.0f); // the equaliser's low pass
    EXPECT_GT(plain, 0.0);
    // The low pass must remove at least 95 percent of that high-band energy.
    EXPECT_LT(lowPassed, plain * 0.05);
    // A type past the table designs a pass-through.
    EXPECT_NEAR(echoHighBand(8.0f), plain, plain * 1e-4);
}

// TailLength is in frames. At -12.04 dB a pass, fading by 60 dB takes 60 / 12.04 ≈ 4.98 passes of
// the 0.5 s line, about 2.49 s.
TEST_F(StereoDelayEffectTest, TailLengths) {
    SetF32(m_params, Params::FeedbackEnabled, 1.0f);
    SetF32(m_params, Params::LeftFeedback, -12.04f);
    SetF32(m_params, Params::RightFeedback, -12.04f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    EXPECT_NEAR(m_effect->TailLength() / f64(kRate), 0.5 * 60.0 / 12.04, 0.003);

    SetF32(m_params, Params::FeedbackEnabled, 0.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // With no feedback the tail is the longer line alone: 0.5 s, or 24000 frames.
    EXPECT_EQ(m_effect->TailLength(), 24000u) << "the longer delay";

    SetF32(m_params, Params::FeedbackEnabled, 1.0f);
    SetF32(m_params, Params::LeftFeedback, 0.0f);
    SetF32(m_params, Params::CrossFeedbackEnabled, 1.0f);
    SetF32(m_params, Params::LeftToRight, 0.0f);
    SetF32(m_params, Params::RightToLeft, 0.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // Gains of 0 dB never fade, so the tail is held at 60 s.
    EXPECT_EQ(m_effect->TailLength(), 60u * kRate) << "limited to 60 s";

    SetF32(m_params, Params::LeftFeedback, -200.0f);
    SetF32(m_params, Params::RightFeedback, -200.0f);
    SetF32(m_params, Params::CrossFeedbackEnabled, 0.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // Even a loop that fades within one pass keeps a tail as long as the longer line.
    EXPECT_EQ(m_effect->TailLength(), 24000u) << "the first echo is always heard out";

    // A loop brought down from growing to holding rings as long as a tail may, whatever its gains
    // say one by one.
    SetF32(m_params, Params::LeftFeedback, -1.0f);
    SetF32(m_params, Params::RightFeedback, -1.0f);
    // Type 2 is a peak; -1 dB feedback through +12 dB would grow, so the loop is brought down to
    // holding and reaches the 60 s cap.
    SetF32(m_params, Params::FilterType, 2.0f);
    SetF32(m_params, Params::FilterGain, 12.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    EXPECT_EQ(m_effect->TailLength(), 60u * kRate) << "held at the edge";
    SetF32(m_params, Params::FilterGain, 0.5f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // Expected 0.5 s × 60 / 1.0 = 30 s, within half a second.
    EXPECT_NEAR(m_effect->TailLength() / f64(kRate), 0.5 * 60.0 / 1.0, 0.5)
        << "dies away through a small boost";
}

// Delay times changed after Start are taken up at Execute: the tail grows from 1200 to 2400 frames
// and so does the right line.
TEST_F(StereoDelayEffectTest, TailChangeAtExecuteAndRingOut) {
    SetF32(m_params, Params::LeftDelayTime, 0.025f);
    SetF32(m_params, Params::RightDelayTime, 0.025f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    EXPECT_EQ(m_effect->TailLength(), 1200u);
    SetF32(m_params, Params::RightDelayTime, 0.05f);
    TestBuffer t(kStereo, kMax);
    // The input is marked as ended, so the effect keeps returning data only while its echoes ring
    // out.
    t.Fill([](u32, u32 i) { return i == 0 ? 1.0f : 0.0f; }, AuResultNoMoreData);
    m_effect->Execute(t.buffer);
    EXPECT_EQ(m_effect->TailLength(), 2400u);
    EXPECT_EQ(m_effect->Unit(0).right.uLength, 2400u);
    u32 calls = 0;
    // The limit of 10 calls makes a tail that never ends fail the test instead of hanging it.
    while (t.buffer.eState == AuResultDataReady && calls < 10) {
        t.Ended();
        m_effect->Execute(t.buffer);
        ++calls;
    }
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(t.buffer.eState, AuResultNoMoreData);
}

// Feedback and cross-feedback gains in dB, and the equaliser in the feed.
struct LoopCase {
    const char* name;
    f32 leftFeedback, rightFeedback, leftToRight, rightToLeft;
    // The filter type is passed as a float that selects the equaliser section; its gain is in dB.
    f32 filterType, filterGain;
    // Delay times are in seconds; a delay of 0 is raised to one buffer.
    f32 leftDelay, rightDelay;
};

// Turns on both feedback paths and sets every loop gain; the filter frequency and Q stay fixed at
// 1000 Hz and 1.
void SetLoop(Params* params, const LoopCase& c) {
    SetF32(params, Params::FeedbackEnabled, 1.0f);
    SetF32(params, Params::CrossFeedbackEnabled, 1.0f);
    SetF32(params, Params::LeftFeedback, c.leftFeedback);
    SetF32(params, Params::RightFeedback, c.rightFeedback);
    SetF32(params, Params::LeftToRight, c.leftToRight);
    SetF32(params, Params::RightToLeft, c.rightToLeft);
    SetF32(params, Params::FilterType, c.filterType);
    SetF32(params, Params::FilterGain, c.filterGain);
    SetF32(params, Params::FilterFrequency, 1000.0f);
    SetF32(params, Params::FilterQ, 1.0f);
    SetF32(params, Params::LeftDelayTime, c.leftDelay);
    SetF32(params, Params::RightDelayTime, c.rightDelay);
}

// Loops whose echoes would each be louder than the one before: half a second of loud noise on
// every channel, then a minute of silence. The echoes stay finite and do not outgrow what they
// were when the input ended, on the front and the rear units alike.
TEST_F(StereoDelayEffectTest, EveryLoopStaysBoundedOverAMinute) {
    const LoopCase cases[] = {
        {"feedback and cross-feedback at 0 dB", 0, 0, 0, 0, 0, 0, 0.05f, 0.05f},
        {"the same on the shortest lines", 0, 0, 0, 0, 0, 0, 0.0f, 0.0f},
        {"the same on lines of unlike lengths", 0, 0, 0, 0, 0, 0, 0.05f, 0.13f},
        {"-6 dB each, a hair past the edge", -6.0f, -6.0f, -6.0f, -6.0f, 0, 0, 0.05f, 0.07f},
        {"loud cross-feedback, quiet feedback", -20.0f, -20.0f, 0, 0, 0, 0, 0.05f, 0.05f},
        {"one way across at 0 dB", 0, -1.0f, 0, -40.0f, 0, 0, 0.04f, 0.06f},
        {"-1 dB through a +12 dB peak", -1.0f, -1.0f, -96.0f, -96.0f, 2, 12.0f, 0.05f, 0.05f},
        {"-3 dB through a +6 dB low shelf", -3.0f, -3.0f, -30.0f, -30.0f, 1, 6.0f, 0.03f, 0.05f},
        {"-12 dB through a +96 dB high shelf", -12.0f, -12.0f, -12.0f, -12.0f, 3, 96.0f, 0.05f, 0.02f},
    };
    // Integer division, so half a second is rounded down to whole buffers.
    constexpr u32 kBurstBuffers = kRate / 2 / kMax;
    constexpr u32 kSecondOfBuffers = kRate / kMax;
    // Half a second of noise, then silence; the last of these 61 seconds is compared with the
    // first silent one.
    constexpr u32 kBuffers = 61 * kSecondOfBuffers;
    for (const AuChannelConfig config : {kStereo, k51}) {
        const u32 channels = config.NumChannels();
        for (const LoopCase& c : cases) {
            SetLoop(m_params, c);
            ASSERT_EQ(Start(config), AuResultSuccess) << c.name;
            TestBuffer t(config, kMax);
            u32 noise = 777;
            // Per channel, the energy of the second after the input and of the last second.
            std::vector<f64> afterInput(channels), last(channels);
            bool finite = true;
            for (u32 n = 0; n < kBuffers; ++n) {
                t.Fill([&](u32, u32) {
                    noise = noise * 1664525u + 1013904223u;
                    // The top 24 bits divided by 2^23 lie in [0, 2); minus 1 gives full-scale
                    // noise in [-1, 1).
                    return n < kBurstBuffers ? f32(noise >> 8) / f32(1 << 23) - 1.0f : 0.0f;
                });
                m_effect->Execute(t.buffer);
                for (u32 ch = 0; ch < channels; ++ch) {
                    for (u32 i = 0; i < kMax; ++i) {
                        const f64 v = t.Channel(ch)[i];
                        finite = finite && std::isfinite(v);
                        // The second that starts right after the burst ends.
                        if (n >= kBurstBuffers && n < kBurstBuffers + kSecondOfBuffers)
                            afterInput[ch] += v * v;
                        if (n >= kBuffers - kSecondOfBuffers) last[ch] += v * v;
                    }
                }
            }
            EXPECT_TRUE(finite) << c.name;
            for (u32 ch = 0; ch < channels; ++ch)
                EXPECT_LE(last[ch], 4.0 * afterInput[ch] + 1e-9) << c.name << ", channel " << ch;
        }
    }
}

// The first echoes of a click on the left. A loop that dies away or holds sounds as it always did;
// one that would grow keeps the proportions of its four gains, brought down as a whole to the edge.
TEST_F(StereoDelayEffectTest, FirstEchoLevels) {
    // Each case is a loop and the factor its four linear gains should show in the output.
    const struct {
        LoopCase loop;
        // What the four gains are multiplied by.
        f64 scale;
    } cases[] = {
        // Dies away, although the left line's own gains add up to more than 1.
        {{"uneven", -1.0f, -20.0f, -20.0f, -6.0f, 0, 0, 0.1f, 0.15f}, 1.0},
        {{"at the edge through a low pass", -6.03f, -6.03f, -6.03f, -6.03f, 4, 0, 0.1f, 0.15f}, 1.0},
        {{"0 dB everywhere", 0, 0, 0, 0, 0, 0, 0.1f, 0.15f}, 0.5},
        // 0.5 + 0.25 through a peak of twice: 1.5.
        {{"through a boost", -6.0206f, -6.0206f, -12.0412f, -12.0412f, 2, 6.0206f, 0.1f, 0.15f}, 1 / 1.5},
    };
    // The same 0.1 s and 0.15 s lines as the cross-feedback test.
    const u32 Ll = 4800, Lr = 7200;
    for (const auto& c : cases) {
        SetLoop(m_params, c.loop);
        ASSERT_EQ(Start(kStereo), AuResultSuccess) << c.loop.name;
        const auto out =
            Run(kStereo, 12 * kRate / 10, [](u32 ch, u32 i) { return ch == 0 && i == 0 ? 1.0f : 0.0f; });
        const AuStereoDelayValues& v = m_params->m_values;
        const f64 fl = v.fLeftFeedback * c.scale, fr = v.fRightFeedback * c.scale;
        const f64 lr = v.fLeftToRight * c.scale, rl = v.fRightToLeft * c.scale;
        // Every path from the left input through the lines, and where it ends.
        const struct {
            u32 channel, frame;
            f64 level;
        } echoes[] = {
            {0, Ll, 1.0},
            {0, 2 * Ll, fl},
            {1, Ll + Lr, lr},
            {0, 3 * Ll, fl * fl},
            {0, 2 * Ll + Lr, lr * rl},
            {1, 2 * Ll + Lr, fl * lr},
            {1, Ll + 2 * Lr, lr * fr},
        };
        for (const auto& e : echoes) {
            // The equaliser spreads an echo over the frames after it; what it passes of a click is
            // the sum, its gain at 0 Hz (1 for these sections) times the echo's level.
            f64 level = 0;
            // Summing 2000 frames gathers what the filter spread out after the echo.
            for (u32 i = e.frame; i < e.frame + 2000; ++i)
                level += out[e.channel][i];
            const f64 wanted = v.fWetLevel * e.level;
            // Unscaled loops must match to 1e-5; scaled ones to within 1.2 percent of the wanted
            // level.
            EXPECT_NEAR(level, wanted, c.scale == 1.0 ? 1e-5 : 0.012 * wanted)
                << c.loop.name << ", channel " << e.channel << " at " << e.frame;
        }
    }
}

// The left input mode picks what feeds the left line from front-left 1.0 and centre 0.5: mode 0
// takes the left, mode 1 the centre, mode 2 their sum 1.5 times 0.707, while mode 3 and the
// out-of-range 9 feed nothing.
TEST_F(StereoDelayEffectTest, InputModes) {
    const struct {
        u32 mode;
        f32 expected; // the left echo, fed by 1.0 on front-left and 0.5 on the centre
    } cases[] = {{0, 1.0f}, {1, 0.5f}, {2, 1.5f * 0.707f}, {3, 0.0f}, {9, 0.0f}};
    // Channel mask 0x7 gives three channels; the input treats channel 2 as the centre.
    const AuChannelConfig three = AuChannelConfig::Standard(0x7);
    for (const auto& c : cases) {
        SetU32(m_params, Params::LeftInput, c.mode);
        SetF32(m_params, Params::LeftDelayTime, 0.05f);
        ASSERT_EQ(Start(three), AuResultSuccess);
        const auto out = Run(three, 3 * kMax, [](u32 ch, u32 i) {
            return i == 0 ? (ch == 0 ? 1.0f : ch == 2 ? 0.5f : 0.0f) : 0.0f;
        });
        EXPECT_NEAR(out[0][2400], c.expected * m_params->m_values.fWetLevel, 1e-6f) << "mode " << c.mode;
    }
}

TEST_F(StereoDelayEffectTest, SendModeSilencesDryAndLFE) {
    SetF32(m_params, Params::LeftDelayTime, 0.05f);
    // The second argument starts the effect as a send, so frame 0 of every channel, LFE included,
    // must be silent while the echo still comes at frame 2400.
    ASSERT_EQ(Start(k51, true), AuResultSuccess);
    const auto out = Run(k51, 3 * kMax, [](u32, u32 i) { return i == 0 ? 1.0f : 0.0f; });
    for (u32 c = 0; c < 6; ++c)
        EXPECT_EQ(out[c][0], 0.0f) << c;
    EXPECT_NE(out[0][2400], 0.0f);
}

// The 62-byte layout: left input, left delay, feedback, cross-feedback, the same four for the
// right, filter type, gain, frequency and Q, dry and wet levels in dB, balance, then one byte each
// for the two feedback switches.
TEST_F(StereoDelayEffectTest, BlockOf62BytesAndAShortBlock) {
    BlockBytes b(62);
    b.U32(0, 2);
    b.F32(4, 0.3f);
    b.F32(8, -6.0f);
    b.F32(12, -20.0f);
    b.U32(16, 1);
    b.F32(20, 0.4f);
    b.F32(24, -3.0f);
    b.F32(28, -40.0f);
    b.U32(32, 4);
    b.F32(36, 3.0f);
    b.F32(40, 2500.0f);
    b.F32(44, 0.7f);
    b.F32(48, -1.0f);
    b.F32(52, -2.0f);
    b.F32(56, 25.0f);
    b.U8(60, 1);
    b.U8(61, 1);
    // Clears every changed bit, so the checks below show that Init raised each one.
    m_params->LowerAll();
    ASSERT_EQ(m_params->Init(&m_alloc, b.bytes.data(), 62), AuResultSuccess);
    const AuStereoDelayValues& v = m_params->m_values;
    EXPECT_EQ(v.uLeftInput, 2u);
    EXPECT_FLOAT_EQ(v.fLeftDelayTime, 0.3f);
    // dB values become linear gains: -6 dB ≈ 0.501, -20 dB = 0.1, -3 dB ≈ 0.708, -40 dB = 0.01, -1
    // dB ≈ 0.891, -2 dB ≈ 0.794.
    EXPECT_NEAR(v.fLeftFeedback, 0.501f, 0.002f);
    EXPECT_NEAR(v.fLeftToRight, 0.1f, 0.0005f);
    EXPECT_EQ(v.uRightInput, 1u);
    EXPECT_FLOAT_EQ(v.fRightDelayTime, 0.4f);
    EXPECT_NEAR(v.fRightFeedback, 0.708f, 0.002f);
    EXPECT_NEAR(v.fRightToLeft, 0.01f, 0.0001f);
    EXPECT_EQ(v.iFilterType, 4);
    EXPECT_FLOAT_EQ(v.fFilterGain, 3.0f);
    EXPECT_FLOAT_EQ(v.fFilterFrequency, 2500.0f);
    EXPECT_FLOAT_EQ(v.fFilterQ, 0.7f);
    EXPECT_NEAR(v.fDryLevel, 0.891f, 0.002f);
    EXPECT_NEAR(v.fWetLevel, 0.794f, 0.003f);
    EXPECT_FLOAT_EQ(v.fBalance, 25.0f);
    EXPECT_TRUE(v.bFeedbackEnabled && v.bCrossFeedbackEnabled);
    for (u32 id = 0; id < Params::NumParams; ++id)
        EXPECT_TRUE(m_params->Changed(id)) << id;

    // A block one byte short is refused, whatever it holds, and the values already set stay as
    // they were.
    EXPECT_EQ(m_params->SetParamsBlock(b.bytes.data(), 61), AuResultFail);
    BlockBytes other(62);
    EXPECT_EQ(m_params->SetParamsBlock(other.bytes.data(), 61), AuResultFail);
    EXPECT_FLOAT_EQ(m_params->m_values.fLeftDelayTime, 0.3f);
}

TEST_F(StereoDelayEffectTest, BadParameterValues) {
    // Null data, an unknown id, NaN and infinity are refused with InvalidParameter.
    EXPECT_EQ(m_params->SetParam(Params::LeftDelayTime, nullptr, 4), AuResultInvalidParameter);
    SetF32(m_params, 17, 1.0f, AuResultInvalidParameter);
    SetF32(m_params, Params::LeftFeedback, std::nanf(""), AuResultInvalidParameter);
    SetF32(m_params, Params::Balance, std::numeric_limits<f32>::infinity(), AuResultInvalidParameter);
    // A filter type far out of range is accepted and held at 8, the type that designs a
    // pass-through.
    SetF32(m_params, Params::FilterType, 3e9f);
    EXPECT_EQ(m_params->m_values.iFilterType, 8);
    SetF32(m_params, Params::LeftDelayTime, 1e12f);
    SetF32(m_params, Params::Balance, 500.0f);
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    // 1e12 s is held to 10 s, 480000 frames.
    EXPECT_EQ(m_effect->Unit(0).left.uLength, 480000u) << "10 s at most";
    // Played on mask 0x33, four channels, after starting in stereo; every sample must still be
    // finite.
    const auto out =
        Run(AuChannelConfig::Standard(0x33), 2 * kMax, [](u32, u32 i) { return i == 0 ? 1.0f : 0.0f; });
    for (const auto& channel : out)
        for (f32 s : channel)
            ASSERT_TRUE(std::isfinite(s));
}

// A clone has every changed bit raised, so starting from it applies every value.
TEST_F(StereoDelayEffectTest, CloneRaisesEveryBitAndFailuresAreReported) {
    m_params->LowerAll();
    auto* copy = static_cast<Params*>(m_params->Clone(&m_alloc));
    ASSERT_NE(copy, nullptr);
    for (u32 id = 0; id < Params::NumParams; ++id)
        EXPECT_TRUE(copy->Changed(id));
    copy->Term(&m_alloc);

    // Start fails with NoMemory whenever an allocation fails after 1 to 6 have been granted;
    // FailAfter(-1) lifts the limit again.
    for (int granted = 1; granted < 7; ++granted) {
        m_alloc.FailAfter(granted);
        EXPECT_EQ(Start(kStereo), AuResultNoMemory) << granted;
        m_alloc.FailAfter(-1);
    }
    ASSERT_EQ(Start(kStereo), AuResultSuccess);
    TestBuffer t(kStereo, kMax);
    t.Fill([](u32, u32) { return 0.25f; });
    // With no allocation granted during Execute, the buffer comes back as it went in: 0.25 stays
    // 0.25.
    m_alloc.FailAfter(0);
    m_effect->Execute(t.buffer);
    m_alloc.FailAfter(-1);
    EXPECT_EQ(t.Channel(1)[100], 0.25f) << "no work block: the buffer passes unprocessed";
}

} // namespace
