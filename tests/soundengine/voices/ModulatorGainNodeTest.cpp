/*
 * Tests the modulator gain node and the free gain-ramp function. Each node test builds a playback
 * instance, hands it a FakeModulators list, initialises the node with that instance and runs
 * Execute on a TestBuffer whose channels were filled with known constants. The expected samples
 * then show how frame-rate and sample-rate targets are applied, how a gain cap bounds their
 * product, and how a motion instance reads a single current gain instead of targets. The last two
 * tests call AuApplyGainRamp directly to pin down LFE handling and the step used for frames left
 * over past whole blocks of four.
 */
#include "voices/AuModulatorGainNode.h"
#include "voices/AuPlaybackInstance.h"

#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using voicetest::TestBuffer;

// Targets handed out as the test set them.
class FakeModulators final : public IAuModulatorList {
public:
    // The node learns the target counts only from the sizes of the two vectors, and the mask is
    // kept so a test can check which properties were requested.
    void CountTargets(u64 mask, u32& sampleRate, u32& frameRate) noexcept override {
        lastMask = mask;
        sampleRate = static_cast<u32>(sample.size());
        frameRate = static_cast<u32>(frame.size());
    }
    f32 CurrentGain(u64) noexcept override { return current; }
    // Writes as many entries as CountTargets reported, so the caller must size both arrays from
    // those counts.
    void FillTargets(u64, AuModulatorSampleTarget* s, AuModulatorFrameTarget* f) noexcept override {
        for (size_t i = 0; i < sample.size(); ++i)
            s[i] = sample[i];
        for (size_t i = 0; i < frame.size(); ++i)
            f[i] = frame[i];
    }

    std::vector<AuModulatorSampleTarget> sample;
    std::vector<AuModulatorFrameTarget> frame;
    f32 current = 1.0f;
    u64 lastMask = 0;
};

class ModulatorGainNodeTest : public testing::Test {
protected:
    // bMotion picks the path under test: a motion instance reads CurrentGain instead of filling
    // targets.
    std::unique_ptr<CAuPlaybackInstance> MakeInstance(bool motion) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        params.bMotion = motion;
        return std::make_unique<CAuPlaybackInstance>(params);
    }
};

constexpr AuChannelConfig k51() {
    return AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
}

TEST_F(ModulatorGainNodeTest, WithoutModulatorsTheBufferIsUnchanged) {
    auto instance = MakeInstance(false);
    CAuModulatorGainNode node;
    ASSERT_EQ(node.Init(instance.get()), AuResultSuccess);
    TestBuffer buffer(k51(), 64);
    for (u32 c = 0; c < 6; ++c)
        buffer.Fill(c, 0.25f * f32(c + 1));
    node.Execute(buffer.buffer); // no list at all
    FakeModulators empty;
    instance->SetModulatorList(&empty);
    node.Execute(buffer.buffer); // a list without targets of the volume properties
    // Even with nothing to apply, the node still asks the list for the volume properties' targets.
    EXPECT_EQ(empty.lastMask, AU_MODULATOR_GAIN_PROPERTIES);
    for (u32 c = 0; c < 6; ++c)
        for (u32 i = 0; i < 64; ++i)
            ASSERT_EQ(buffer.buffer.GetChannel(c)[i], 0.25f * f32(c + 1));
}

TEST_F(ModulatorGainNodeTest, FrameRateTargetRampsEveryChannelIncludingTheLFE) {
    auto instance = MakeInstance(false);
    FakeModulators list;
    list.frame.push_back({1.0f, 0.5f});
    instance->SetModulatorList(&list);
    CAuModulatorGainNode node;
    node.Init(instance.get());
    TestBuffer buffer(k51(), 1024);
    for (u32 c = 0; c < 6; ++c)
        buffer.Fill(c, 1.0f);
    node.Execute(buffer.buffer);
    // A frame target {1.0, 0.5} ramps from 1 down to 0.5 over 1024 frames, a step of about
    // 0.000488. The last sample lands within one step above 0.5, and every sample is strictly
    // below the one before it.
    const f32 step = 0.5f / 1024.0f;
    for (u32 c = 0; c < 6; ++c) {
        const f32* s = buffer.buffer.GetChannel(c);
        EXPECT_EQ(s[0], 1.0f) << c;
        EXPECT_NEAR(s[1023], 0.5f, step * 1.01f) << c;
        EXPECT_GT(s[1023], 0.5f) << c;
        for (u32 i = 1; i < 1024; ++i)
            ASSERT_LT(s[i], s[i - 1]) << c << " " << i;
    }
}

TEST_F(ModulatorGainNodeTest, SampleRateTargetsMultiplyEverySampleOverWholeBlocksOfFour) {
    auto instance = MakeInstance(false);
    std::vector<f32> values(16);
    for (u32 i = 0; i < 16; ++i)
        values[i] = f32(i);
    FakeModulators list;
    list.sample.push_back({values.data(), 0.5f, 0.25f}); // gain = i / 4 + 0.5
    instance->SetModulatorList(&list);
    CAuModulatorGainNode node;
    node.Init(instance.get());
    TestBuffer buffer(AuChannelConfig::Anonymous(2), 14); // 12 frames in whole blocks of four
    buffer.Fill(0, 2.0f);
    buffer.Fill(1, -1.0f);
    node.Execute(buffer.buffer);
    for (u32 i = 0; i < 14; ++i) {
        // Frames 12 and 13 lie past the last whole block of four and keep gain 1. For example,
        // frame 11 of channel 0 is 2 × (11 × 0.25 + 0.5) = 6.5, while frame 13 stays 2.0.
        const f32 gain = i < 12 ? f32(i) * 0.25f + 0.5f : 1.0f;
        EXPECT_FLOAT_EQ(buffer.buffer.GetChannel(0)[i], 2.0f * gain) << i;
        EXPECT_FLOAT_EQ(buffer.buffer.GetChannel(1)[i], -gain) << i;
    }
}

// The mixer leaves the modulators what the rest of the voice's road leaves of the total bound:
// where their product could pass it, each sample's product is held to it; the samples below it
// keep theirs. A motion voice's one gain is held alike.
TEST_F(ModulatorGainNodeTest, TheTargetsProductIsHeldToTheCapSampleBySample) {
    auto instance = MakeInstance(false);
    FakeModulators list;
    std::vector<f32> values(1024);
    for (u32 n = 0; n < 1024; ++n)
        values[n] = f32(n) / 1024.0f;
    // The sample target gives 1 + 3v and the frame target a flat 2, so the product runs from 2 to
    // 8 against a cap of 4. At n = 340 it is 2 × 1.996 ≈ 3.99 and passes unchanged; at n = 342 it
    // is 2 × 2.002 ≈ 4.004 and is held to 4, giving 0.5 × 4 = 2.0.
    list.sample.push_back({values.data(), 1.0f, 3.0f}); // 1 to 4
    list.frame.push_back({2.0f, 2.0f});
    instance->SetModulatorList(&list);
    CAuModulatorGainNode node;
    node.Init(instance.get());
    node.SetGainCap(4.0f);
    TestBuffer buffer(k51(), 1024);
    for (u32 c = 0; c < 6; ++c)
        buffer.Fill(c, 0.5f);
    node.Execute(buffer.buffer);
    for (u32 c = 0; c < 6; ++c)
        for (const u32 n : {0u, 100u, 340u, 342u, 700u, 1023u}) {
            const f32 product = 2.0f * (1.0f + 3.0f * values[n]);
            ASSERT_FLOAT_EQ(buffer.buffer.GetChannel(c)[n], 0.5f * std::fmin(product, 4.0f)) << c << " " << n;
        }

    auto motion = MakeInstance(true);
    FakeModulators one;
    // The motion voice's current gain of 8 is held to the cap of 2, so 0.25 × 2 = 0.5.
    one.current = 8.0f;
    one.frame.push_back({8.0f, 8.0f});
    motion->SetModulatorList(&one);
    CAuModulatorGainNode motionNode;
    motionNode.Init(motion.get());
    motionNode.SetGainCap(2.0f);
    TestBuffer mono(AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 8);
    mono.Fill(0, 0.25f);
    motionNode.Execute(mono.buffer);
    EXPECT_EQ(mono.buffer.GetChannel(0)[3], 0.5f);
}

TEST_F(ModulatorGainNodeTest, MotionFeedTakesOneGainPerBuffer) {
    auto instance = MakeInstance(true);
    FakeModulators list;
    list.frame.push_back({1.0f, 0.0f}); // not used on this path
    list.current = 0.5f;
    instance->SetModulatorList(&list);
    CAuModulatorGainNode node;
    node.Init(instance.get());
    TestBuffer buffer(AuChannelConfig::Anonymous(1), 8);
    buffer.Fill(0, 1.0f);
    node.Execute(buffer.buffer);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(buffer.buffer.GetChannel(0)[i], 0.5f);
}

TEST_F(ModulatorGainNodeTest, GainRampLeavesTheLFEOutUnlessAsked) {
    struct Case {
        bool includeLFE;
        f32 from, to;
        f32 lfeFirst, lfeLast;
    };
    // With a flat 0.5 gain, the LFE keeps 1.0 unless it is included. In a 1-to-0 ramp over 16
    // frames, the LFE's first frame is 1 in both cases; when included, its last frame is 1 − 15/16
    // = 1/16.
    for (const Case& c : {Case{false, 0.5f, 0.5f, 1.0f, 1.0f}, Case{true, 0.5f, 0.5f, 0.5f, 0.5f},
                          Case{false, 1.0f, 0.0f, 1.0f, 1.0f}, Case{true, 1.0f, 0.0f, 1.0f, 1.0f / 16}}) {
        TestBuffer buffer(k51(), 16);
        for (u32 ch = 0; ch < 6; ++ch)
            buffer.Fill(ch, 1.0f);
        AuApplyGainRamp(buffer.buffer, c.from, c.to, c.includeLFE);
        EXPECT_FLOAT_EQ(buffer.buffer.GetLFE()[0], c.lfeFirst);
        EXPECT_FLOAT_EQ(buffer.buffer.GetLFE()[15], c.lfeLast);
        // A front channel is always ramped: a flat gain leaves every sample at from, and the
        // 1-to-0 ramp ends at 1/16.
        EXPECT_FLOAT_EQ(buffer.buffer.GetChannel(0)[15], c.from == c.to ? c.from : 1.0f / 16);
    }
}

TEST_F(ModulatorGainNodeTest, GainRampLeftoverFramesContinueWithTheWholeCountsStep) {
    TestBuffer buffer(AuChannelConfig::Anonymous(1), 6);
    buffer.Fill(0, 1.0f);
    AuApplyGainRamp(buffer.buffer, 0.0f, 1.0f, false);
    const f32* s = buffer.buffer.GetChannel(0);
    // Four frames step by 1/4, the two left over by 1/6 from where the blocks ended.
    const f32 expected[6] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f + 1.0f / 6};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(s[i], expected[i]) << i;
}

} // namespace
