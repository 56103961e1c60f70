// The motion feed's levels and per-player gains, and the motion output's sink: one channel of the
// motion frame count, handed to its device each frame, silent when nothing was mixed.
#include "parameters/AuFastMath.h"
#include "voices/AuMotionFeed.h"
#include "voices/AuMotionSink.h"

#include "../../support/AuDefaultPoolTest.h"

#include <vector>

namespace {

class MotionFeedTest : public AuDefaultPoolTest {
protected:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        g_LEngineDefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 20, 64, AuPoolAttrMalloc, 16);
        ASSERT_NE(g_LEngineDefaultPoolId, -1);
    }
    void TearDown() override {
        g_LEngineDefaultPoolId = -1;
        AuDefaultPoolTest::TearDown();
    }
};

// Takes what the sink hands on.
class OutputDevice final : public AU::IAuMotionDevice {
public:
    AURESULT Init(AU::IAuPluginMemAlloc*, u32, u32, void*) override { return AuResultSuccess; }
    AURESULT Term(AU::IAuPluginMemAlloc*) override { return AuResultSuccess; }
    void WriteOutput(const f32* samples, u16 frames) noexcept override {
        buffers.emplace_back(samples, samples + frames);
    }
    std::vector<std::vector<f32>> buffers;
};

} // namespace

TEST_F(MotionFeedTest, TheLevelDifferenceAndThePlayersGainScaleTheLevel) {
    AuMotionFeed* feed = AuMotionFeed::Create(5, 4, true, true);
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->uFlags, 5u | AuMotionFeed::kFlagMade);
    for (f32 gain : feed->fGains)
        EXPECT_EQ(gain, 1.0f);
    struct Case {
        f32 raise, lower, level;
        u32 player;
        f32 expected;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.5f, 0, 0.5f * AuDbToLinear(0.0f)},
        {6.0f, 0.0f, 1.0f, 1, 1.0f / AuDbToLinear(-6.0f)}, // a boost
        {0.0f, 6.0f, 1.0f, 2, AuDbToLinear(-6.0f)},
        {0.0f, 800.0f, 1.0f, 3, 0.0f},
        {800.0f, 0.0f, 1.0f, 3, 65535.0f},
        {0.0f, 0.0f, 1.0f, 4, 0.0f}, // no such player
    };
    for (const Case& c : cases) {
        feed->fLevels[0] = c.raise;
        feed->fLevels[1] = c.lower;
        EXPECT_FLOAT_EQ(feed->GetChannelGain(c.level, c.player), c.expected) << c.raise << " " << c.lower;
    }
    feed->fLevels[0] = feed->fLevels[1] = 0.0f;
    // Each player keeps the loudest gain its listener hears the voice with.
    feed->ResetChannelGains();
    feed->UpdateChannelGains(0b0011, 0.25f);
    feed->UpdateChannelGains(0b0110, 0.5f);
    feed->UpdateChannelGains(0b0001, 0.125f);
    feed->UpdateChannelGains(0xF0, 9.0f); // no such players
    const f32 unit = AuDbToLinear(0.0f);
    EXPECT_FLOAT_EQ(feed->GetChannelGain(1.0f, 0), 0.25f * unit);
    EXPECT_FLOAT_EQ(feed->GetChannelGain(1.0f, 1), 0.5f * unit);
    EXPECT_FLOAT_EQ(feed->GetChannelGain(1.0f, 2), 0.5f * unit);
    EXPECT_FLOAT_EQ(feed->GetChannelGain(1.0f, 3), 0.0f);
    AuMotionFeed::Destroy(feed);

    // The layout is the node's only when the node and the instance both ask for it.
    for (auto [node, instance] : {std::pair{true, false}, std::pair{false, true}}) {
        feed = AuMotionFeed::Create(6, 4, node, instance);
        ASSERT_NE(feed, nullptr);
        EXPECT_EQ(feed->uFlags, 1u | AuMotionFeed::kFlagMade);
        AuMotionFeed::Destroy(feed);
    }
    EXPECT_EQ(Used(), m_usedAtStart);
}

TEST_F(MotionFeedTest, TheSinkHandsItsDeviceOneMonoBufferAFrame) {
    CAuMotionSink* sink = AuCreateMotionSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->ChannelConfig().NumChannels(), 1u);
    OutputDevice device;
    ASSERT_EQ(sink->OnFrameEnd(), AuResultSuccess); // nobody attached: nothing handed on
    sink->Attach(&device);

    // A stereo mix longer than the sink's buffer: its first channel, no further than the buffer.
    AuPipelineBuffer mix;
    ASSERT_EQ(mix.AllocAudioBuffer(32, AuChannelConfig(0x3102)), AuResultSuccess);
    for (u32 i = 0; i < 64; ++i)
        mix.pData[i] = i < 32 ? 1.0f : 7.0f;
    mix.uValidFrames = 32;
    sink->PassData(mix, 0.5f, 0.5f);
    sink->PassData(mix, 0.25f, 0.25f);
    ASSERT_EQ(sink->OnFrameEnd(), AuResultSuccess);
    ASSERT_EQ(sink->OnFrameEnd(), AuResultSuccess);
    ASSERT_EQ(device.buffers.size(), 2u);
    EXPECT_EQ(device.buffers[0], std::vector<f32>(AU_MOTION_VOICE_FRAMES, 0.75f));
    EXPECT_EQ(device.buffers[1], std::vector<f32>(AU_MOTION_VOICE_FRAMES, 0.0f)) << "silence";
    mix.FreeAudioBuffer();
    sink->Term(nullptr);
}
