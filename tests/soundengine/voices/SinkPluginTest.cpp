// Output devices whose settings name a sink plug-in of the game's own: what the plug-in is offered
// and asked, the mix it is handed, and the fall-backs when it cannot play.
#include "TestPlugins.h"
#include "VoiceTestSupport.h"
#include "voices/AuOutputSide.h"
#include "voices/AuPluginSink.h"

#include <AU/IAuStreamMgr.h>

#include <cmath>

using namespace voicetest;

namespace {

constexpr u32 kType = 4;
constexpr u32 kId = 7;
constexpr AuChannelConfig kStereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);

AU::IAuPlugin* CreateNothing(AU::IAuPluginMemAlloc*) {
    return nullptr;
}

class SinkPluginTest : public VoicesTest {
protected:
    void SetUp() override {
        VoicesTest::SetUp();
        g_sink = {};
        CAuLowerEngine::SetVoiceGraph(&m_graph);
    }
    void TearDown() override {
        VoicesTest::TearDown();
        EXPECT_EQ(g_sink.live, 0) << "a sink plug-in outlived its device";
    }
    static AuOutputSettings WithSink(AuChannelConfig layout,
                                     AuCreatePluginCallback creator = CreateKeepingSink) {
        AuOutputSettings settings{};
        settings.channelConfig = layout;
        settings.pfnSinkPluginCreator = creator;
        return settings;
    }
    // One frame of the lower engine with a stereo bus of `left` and `right` mixed into (type, id).
    static void MixFrame(u32 type, u32 id, f32 left, f32 right, u32 frame) {
        TestBuffer bus(kStereo, AU_DEFAULT_SAMPLES_PER_FRAME);
        bus.Fill(0, left);
        bus.Fill(1, right);
        CAuLowerEngine::MixBusIntoDevice(type, id, bus.buffer);
        CAuLowerEngine::Perform(frame);
    }
};

TEST_F(SinkPluginTest, ASecondaryOutputsSinkPluginIsOfferedTheEngineFormatAndKeepsTheMix) {
    InitLowerEngine();
    ASSERT_EQ(CAuLowerEngine::AddSecondaryOutput(WithSink(kStereo), kType, kId, 0, 0), AuResultSuccess);
    EXPECT_EQ(g_sink.live, 1);
    EXPECT_EQ(g_sink.offered.uSampleRate, 48000u);
    EXPECT_EQ(g_sink.offered.channelConfig, kStereo);
    EXPECT_EQ(g_sink.offered.uSampleFormat, AU_PLUGIN_SAMPLES_FLOAT32);
    ASSERT_NE(g_sink.context, nullptr);
    EXPECT_FALSE(g_sink.context->IsPrimary());
    EXPECT_EQ(g_sink.context->GetMaxBufferLength(), AU_DEFAULT_SAMPLES_PER_FRAME);
    EXPECT_EQ(g_sink.context->GetStreamMgr(), AU::IAuStreamMgr::m_pStreamMgr);
    EXPECT_NE(g_sink.context->GetStreamMgr(), nullptr);
    void* data = &data;
    u32 size = 9;
    g_sink.context->GetPluginCustomGameData(data, size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // Only the main output's sink paces the audio thread.
    EXPECT_EQ(g_sink.context->SignalAudioThread(), AuResultFail);

    // Its mix, interleaved, every frame of it; a frame without a mix is handed silence.
    MixFrame(kType, kId, 0.25f, -0.5f, 1);
    CAuLowerEngine::Perform(2);
    ASSERT_EQ(g_sink.buffers, 2);
    ASSERT_EQ(g_sink.kept.size(), 4u * AU_DEFAULT_SAMPLES_PER_FRAME);
    for (const size_t frame : {size_t{0}, size_t{511}, size_t{1023}}) {
        EXPECT_EQ(g_sink.kept[2 * frame], 0.25f) << frame;
        EXPECT_EQ(g_sink.kept[2 * frame + 1], -0.5f) << frame;
        EXPECT_EQ(g_sink.kept[2 * (AU_DEFAULT_SAMPLES_PER_FRAME + frame)], 0.0f) << frame;
    }
    // The main output's mix does not reach it.
    MixFrame(AuAudioOutputType_Main, 0, 1.0f, 1.0f, 3);
    EXPECT_EQ(g_sink.kept[2 * 2 * AU_DEFAULT_SAMPLES_PER_FRAME], 0.0f);

    ASSERT_EQ(CAuLowerEngine::RemoveSecondaryOutput(kType, kId), AuResultSuccess);
    EXPECT_EQ(g_sink.live, 0);
}

TEST_F(SinkPluginTest, TheLayoutTheSinkSettlesOnIsTheDevicesEvenABackPair) {
    InitLowerEngine();
    // It asks for nothing; the sink chooses 5.1 with the back pair, which the device keeps as is.
    g_sink.layoutWord = AuChannelConfig::Standard(0x3F).uWord;
    ASSERT_EQ(CAuLowerEngine::AddSecondaryOutput(WithSink(AuChannelConfig()), kType, kId, 0, 0),
              AuResultSuccess);
    EXPECT_EQ(g_sink.offered.channelConfig.NumChannels(), 0u);
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(kType, kId);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->channelConfig, AuChannelConfig::Standard(0x3F));
    MixFrame(kType, kId, 0.5f, 0.5f, 1);
    EXPECT_EQ(g_sink.kept.size(), 6u * AU_DEFAULT_SAMPLES_PER_FRAME);
}

TEST_F(SinkPluginTest, TheMainOutputsSinkPluginPacesTheEngineAndMayWakeIt) {
    ASSERT_EQ(CAuLowerEngine::Init(WithSink(kStereo), 3), AuResultSuccess);
    ASSERT_EQ(g_sink.live, 1);
    EXPECT_TRUE(g_sink.context->IsPrimary());
    EXPECT_EQ(static_cast<CAuBufferedSink*>(CAuLowerEngine::MainSink())->Kind(), AuSinkKind_Plugin);
    g_sink.buffersNeeded = 3;
    EXPECT_EQ(CAuLowerEngine::GetNumBuffersToRender(), 3u);
    g_sink.starved = true;
    EXPECT_TRUE(CAuLowerEngine::MainSink()->IsStarved());
    CAuLowerEngine::MainSink()->ResetStarved();
    EXPECT_FALSE(g_sink.starved);
    EXPECT_EQ(CAuLowerEngine::GetWaitTimeout(), 5u);
    // No output event without the output side: waking is still granted to the main output.
    EXPECT_EQ(g_sink.context->SignalAudioThread(), AuResultSuccess);
}

TEST_F(SinkPluginTest, ASinkThatCannotPlayIsEndedAndTheBuiltInSinkServes) {
    struct Case {
        const char* what;
        AuCreatePluginCallback creator;
        AURESULT initResult;
        AuPluginType type;
        u32 layoutWord;
    } cases[] = {
        {"a failing Init", CreateKeepingSink, AuResultFail, AuPluginTypeSink, 0},
        {"no plug-in", CreateNothing, AuResultSuccess, AuPluginTypeSink, 0},
        {"a plug-in of another type", CreateKeepingSink, AuResultSuccess, AuPluginTypeEffect, 0},
        {"a layout of no channels", CreateKeepingSink, AuResultSuccess, AuPluginTypeSink, 0x100},
        {"a layout of nine channels", CreateKeepingSink, AuResultSuccess, AuPluginTypeSink, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sink = {};
        g_sink.initResult = c.initResult;
        g_sink.type = c.type;
        g_sink.layoutWord = c.layoutWord;
        // The main output runs silent, as without any device.
        ASSERT_EQ(CAuLowerEngine::Init(WithSink(kStereo, c.creator), 3), AuResultSuccess);
        EXPECT_EQ(g_sink.live, 0);
        EXPECT_EQ(static_cast<CAuBufferedSink*>(CAuLowerEngine::MainSink())->Kind(), AuSinkKind_Dummy);
        // A secondary output is refused.
        EXPECT_EQ(CAuLowerEngine::AddSecondaryOutput(WithSink(kStereo, c.creator), kType, kId, 0, 0),
                  AuResultNoMemory);
        EXPECT_EQ(CAuLowerEngine::FindDevice(kType, kId), nullptr);
        EXPECT_EQ(g_sink.live, 0);
        CAuLowerEngine::Term();
    }
}

} // namespace
