#include "MixerPluginSupport.h"
#include "MixingTestSupport.h"
#include "VoiceTestSupport.h"
#include "banks/AuBankMgr.h"
#include "core/AuCpuInfo.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuNodeProps.h"
#include "voices/AuBusGraph.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuVoiceOutput.h"

#include "parameters/AuFastMath.h"

#include <AuLogCapture.h>

#include <AU/IAuStreamMgr.h>
#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using voicetest::FakeBusNode;
using voicetest::TestBuffer;

constexpr u16 kFrames = 1024;
const AuChannelConfig kStereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
const AuChannelConfig kMono = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO);

// An effect that counts what the bus asks of it.
struct FxCounts {
    int executes = 0;
    int resets = 0;
    int terms = 0;
    const u8* media = nullptr; // what its media index 0 gave at Init, or took since
    bool takesNewMedia = false;
};
FxCounts g_fx;

class CountingParams final : public AU::IAuPluginParam {
public:
    AURESULT SetParam(u16, const void*, u32) noexcept override { return AuResultSuccess; }
    IAuPluginParam* Clone(AU::IAuPluginMemAlloc* allocator) noexcept override {
        return new (allocator->Malloc(sizeof(CountingParams))) CountingParams();
    }
    AURESULT Init(AU::IAuPluginMemAlloc*, const void*, u32) noexcept override { return AuResultSuccess; }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        this->~CountingParams();
        allocator->Free(this);
        return AuResultSuccess;
    }
    AURESULT SetParamsBlock(const void*, u32) noexcept override { return AuResultSuccess; }
};

class CountingEffect final : public AU::IAuPlugin {
public:
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        ++g_fx.terms;
        this->~CountingEffect();
        allocator->Free(this);
        return AuResultSuccess;
    }
    AURESULT Reset() noexcept override {
        ++g_fx.resets;
        return AuResultSuccess;
    }
    AURESULT GetPluginInfo(AuPluginInfo& info) noexcept override {
        info.eType = AuPluginTypeEffect;
        return AuResultSuccess;
    }
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuEffectPluginContext* context, AU::IAuPluginParam*,
                  AuPluginFormat&) noexcept override {
        u32 size = 0;
        context->GetPluginMedia(0, g_fx.media, size);
        return AuResultSuccess;
    }
    void Execute(AuPipelineBuffer&) noexcept override { ++g_fx.executes; }
    AURESULT TimeSkip(u32) noexcept override { return AuResultSuccess; }
    AURESULT RefreshMedia(u32 index, const u8* data, u32) noexcept override {
        if (!g_fx.takesNewMedia || index != 0) return AuResultFail;
        g_fx.media = data;
        return AuResultSuccess;
    }
};

AU::IAuPlugin* CreateCountingEffect(AU::IAuPluginMemAlloc* allocator) {
    return new (allocator->Malloc(sizeof(CountingEffect))) CountingEffect();
}
AU::IAuPluginParam* CreateCountingParams(AU::IAuPluginMemAlloc* allocator) {
    return new (allocator->Malloc(sizeof(CountingParams))) CountingParams();
}

class MixBusTest : public voicetest::VoicesTest {
protected:
    void SetUp() override {
        VoicesTest::SetUp();
        InitLowerEngine();
        g_fx = {};
        m_settings.Init();
    }
    void TearDown() override {
        m_graph.Term();
        m_settings.Term();
        VoicesTest::TearDown();
    }

    // A bus of the graph on the main output.
    CAuOutputBus* Bus(FakeBusNode& node) { return m_graph.GetOrCreateBus(&node, AuAudioOutputType_Main, 0); }

    // A voice buffer of `config` holding `value`, mixed through an identity-like matrix.
    static void MixConstant(CAuMixBus& bus, f32 value, AuGainPair gains,
                            AU::IAuMixerInputContext* input = nullptr) {
        TestBuffer voice(bus.Config(), kFrames);
        for (u32 c = 0; c < bus.Config().NumChannels(); ++c)
            voice.Fill(c, value);
        f32 matrix[64] = {};
        CAuSpeakerPan::ComputeIdentityMatrix(AuChannelConfig::Anonymous(bus.Config().NumChannels()),
                                             AuChannelConfig::Anonymous(bus.Config().NumChannels()), matrix);
        bus.Connect();
        bus.MixBuffer(voice.buffer, matrix, matrix, gains, input);
    }

    // Nodes outlive the busses, which the fixture's TearDown destroys.
    FakeBusNode& Node(u32 id, FakeBusNode* parent = nullptr) { return m_nodes.emplace_back(id, parent); }

    CAuBusGraph m_graph;
    std::deque<FakeBusNode> m_nodes;
    voicetest::InsertSettings m_settings;
};

// With the playing manager that holds the busses' callbacks; the busses go before it.
class BusCallbackTest : public MixBusTest {
protected:
    void SetUp() override {
        MixBusTest::SetUp();
        ASSERT_EQ(m_playing.Init(), AuResultSuccess);
        g_pPlayingMgr = &m_playing;
    }
    void TearDown() override {
        m_graph.DestroyAllBusses();
        g_pPlayingMgr = nullptr;
        m_playing.Term();
        MixBusTest::TearDown();
    }

    // One buffer of the child, 0.25 on every channel, into its parent: each channel of the parent.
    static std::vector<std::vector<f32>> MixChild(CAuOutputBus& parent, CAuOutputBus& child) {
        AuPipelineBuffer out;
        MixConstant(child, 0.25f, {1.0f, 1.0f});
        child.GetResultingBuffer(out);
        parent.Connect();
        parent.MixBus(out, child);
        std::vector<std::vector<f32>> heard;
        for (u32 channel = 0; channel < parent.Config().NumChannels(); ++channel)
            heard.emplace_back(parent.Buffer().GetChannel(channel),
                               parent.Buffer().GetChannel(channel) + kFrames);
        parent.GetResultingBuffer(out);
        parent.ClearBuffer();
        child.ClearBuffer();
        return heard;
    }

    CAuPlayingMgr m_playing;
};

TEST_F(MixBusTest, AChildOfTheSameLayoutIsMixedPerChannelWithItsGainRamp) {
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& childNode = Node(2, &parentNode);
    CAuOutputBus* parent = Bus(parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(parent && child);
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->SetVolume(-6.0f);
    AuPipelineBuffer out;
    child->GetResultingBuffer(out);
    EXPECT_FLOAT_EQ(out.fPrevGain, AuDbToLinear(0.0f));
    EXPECT_FLOAT_EQ(out.fGain, AuDbToLinear(-6.0f));
    parent->MixBus(out, *child);
    const f32 start = out.fPrevGain;
    const f32 step = (out.fGain - out.fPrevGain) / kFrames;
    for (u32 c = 0; c < 2; ++c)
        for (u32 i : {0u, 1u, 511u, 1023u})
            EXPECT_NEAR(parent->Buffer().GetChannel(c)[i], 0.5f * (start + step * f32(i)), 1e-5)
                << c << " " << i;
    // The gain settled: the next buffer is handed out flat.
    child->ClearBuffer();
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    EXPECT_EQ(out.fPrevGain, out.fGain);
}

TEST_F(MixBusTest, AChildOfAnotherLayoutGoesThroughItsMatrix) {
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& childNode = Node(2, &parentNode);
    childNode.config = kMono;
    CAuOutputBus* parent = Bus(parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(child->Config(), kMono);
    EXPECT_EQ(parent->Config(), kStereo);
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    AuPipelineBuffer out;
    child->GetResultingBuffer(out);
    parent->MixBus(out, *child);
    const f32 gain = AuDbToLinear(0.0f);
    for (u32 c = 0; c < 2; ++c)
        EXPECT_NEAR(parent->Buffer().GetChannel(c)[700], 0.5f * AU_MINUS_3DB * gain, 1e-5);
}

TEST_F(MixBusTest, TheMatrixIsComputedAgainOnlyWhenAPanValueChanges) {
    FakeBusNode& node = Node(1);
    node.positioning = true;
    node.props = {{AuBusProperty_Centre, 100.0f}, {AuBusProperty_PositioningEnabled, 1.0f}};
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    const u32 built = bus->MatrixBuilds();
    AuPipelineBuffer out;
    struct Step {
        u32 property;
        f32 value;
        u32 builds;
    } steps[] = {
        {AuBusProperty_PanFR, 0.0f, 0},
        {AuBusProperty_PanLR, 30.0f, 1},
        {AuBusProperty_PanLR, 30.0f, 1},
        {AuBusProperty_PanFR, -20.0f, 2},
        {AuBusProperty_Centre, 50.0f, 3},
        {1, 99.0f, 3},
        {AuBusProperty_PositioningEnabled, 0.0f, 4},
    };
    for (const Step& step : steps) {
        bus->SetParam(step.property, step.value);
        bus->GetResultingBuffer(out);
        bus->ClearBuffer();
        EXPECT_EQ(bus->MatrixBuilds() - built, step.builds) << step.property << " " << step.value;
    }
}

TEST_F(MixBusTest, ABusThatReceivedNothingBecomesIdleAtTheNextClear) {
    FakeBusNode& node = Node(1);
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->Activity(), CAuMixBus::kIdle);
    MixConstant(*bus, 0.25f, {1.0f, 1.0f});
    EXPECT_EQ(bus->Activity(), CAuMixBus::kActive);
    EXPECT_EQ(bus->NumConnections(), 1u);
    bus->ClearBuffer();
    EXPECT_EQ(bus->Activity(), CAuMixBus::kActive); // it mixed in the frame that ended
    EXPECT_EQ(bus->Buffer().GetChannel(0)[5], 0.0f);
    bus->ClearBuffer();
    EXPECT_EQ(bus->Activity(), CAuMixBus::kIdle);
    EXPECT_EQ(bus->NumConnections(), 0u);
}

TEST_F(MixBusTest, VolumesByBusIdReachEveryBusOfTheNode) {
    FakeBusNode& node = Node(7);
    node.props[AuBusProperty_BusVolume] = 0.0f;
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    MixConstant(*bus, 0.1f, {1.0f, 1.0f}); // active: the node's volume is read once
    struct Case {
        const char* op;
        f32 dB;
        f32 previous;
        f32 current;
    } cases[] = {
        {"set", -800.0f, AuDbToLinear(0.0f), 0.0f},
        {"set", -6.0f, 0.0f, AuDbToLinear(-6.0f)},
        {"offset", -6.0f, AuDbToLinear(-12.0f), AuDbToLinear(-12.0f)},
        {"set", NAN, AuDbToLinear(-12.0f), 0.0f},
    };
    for (const Case& c : cases) {
        if (c.op[0] == 's')
            m_graph.SetBusVolume(7, c.dB);
        else
            m_graph.OffsetBusVolume(7, c.dB);
        AuPipelineBuffer out;
        bus->GetResultingBuffer(out);
        EXPECT_FLOAT_EQ(out.fPrevGain, c.previous) << c.op << " " << c.dB;
        EXPECT_FLOAT_EQ(out.fGain, c.current) << c.op << " " << c.dB;
    }
    m_graph.SetBusVolume(8, -3.0f); // another node's busses only
    EXPECT_EQ(bus->Gain(), 0.0f);
    m_graph.EnableBusVolumeCallback(7, true);
    EXPECT_TRUE(bus->HasVolumeCallback());
    m_graph.EnableBusVolumeCallback(7, false);
    EXPECT_FALSE(bus->HasVolumeCallback());
}

TEST_F(MixBusTest, ABypassedEffectIsResetOnceAndNotExecuted) {
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, 900, CreateCountingEffect,
                                             CreateCountingParams),
              AuResultSuccess);
    CAuPluginSettings* settings =
        m_settings.Make(0x900, CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, 900));
    CAuPluginSettings* other = m_settings.Make(0x901, CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, 900));
    ASSERT_TRUE(settings && other);
    FakeBusNode& node = Node(1);
    node.effectSlot = 2;
    node.effectSettings = settings;
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    AuPipelineBuffer out;
    auto frame = [&] {
        MixConstant(*bus, 0.1f, {1.0f, 1.0f});
        bus->GetResultingBuffer(out);
        bus->ClearBuffer();
    };
    frame();
    ASSERT_NE(bus->InsertEffect(2), nullptr);
    EXPECT_EQ(g_fx.resets, 1); // after its Init
    EXPECT_EQ(g_fx.executes, 1);
    m_graph.BypassBusEffects(1, 1u << 2, 1u << 2);
    frame();
    frame();
    EXPECT_EQ(g_fx.resets, 2);
    EXPECT_EQ(g_fx.executes, 1);
    m_graph.BypassBusEffects(1, 0, 1u << 2);
    frame();
    EXPECT_EQ(g_fx.executes, 2);
    m_graph.BypassBusEffects(1, 1u << 4, 1u << 4); // bypass all
    frame();
    EXPECT_EQ(g_fx.resets, 3);
    EXPECT_EQ(g_fx.executes, 2);
    // Changed settings reach every effect made from them, as for any object.
    static int s_calls;
    s_calls = 0;
    auto count = +[](CAuPluginParamHolder& holder, void* context) {
        EXPECT_EQ(&holder, context);
        EXPECT_NE(holder.Params(), nullptr);
        EXPECT_TRUE(holder.Key().IsGlobal());
        ++s_calls;
    };
    m_graph.ForEachPluginInstance(*settings, count, bus->InsertHolder(2));
    EXPECT_EQ(s_calls, 1);
    m_graph.ForEachPluginInstance(*other, count, nullptr);
    EXPECT_EQ(s_calls, 1);
    // The slot made again from the node: the old effect goes.
    node.effectSlot = 99;
    m_graph.UpdateBusEffect(1, 2);
    EXPECT_EQ(bus->InsertEffect(2), nullptr);
    EXPECT_EQ(g_fx.terms, 1);
}

TEST_F(MixBusTest, MeteringFollowsTheFlagsOfEveryBusOfTheNode) {
    FakeBusNode& node = Node(3);
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->Meter(), nullptr);
    m_graph.SetBusMeteringFlags(3, AU_EnableBusMeter_Peak);
    ASSERT_NE(bus->Meter(), nullptr);
    MixConstant(*bus, 0.25f, {1.0f, 1.0f});
    AuPipelineBuffer out;
    bus->GetResultingBuffer(out);
    EXPECT_NEAR(bus->Meter()->pPeak[0], 0.25f * AuDbToLinear(0.0f) * 1.0009619f, 1e-5);
    m_graph.SetBusMeteringFlags(3, AU_EnableBusMeter_RMS);
    ASSERT_NE(bus->Meter(), nullptr);
    EXPECT_EQ(bus->Meter()->pPeak, nullptr);
    m_graph.SetBusMeteringFlags(3, 0);
    EXPECT_EQ(bus->Meter(), nullptr);
}

struct MeterCall {
    int calls = 0;
    f32 peak = 0.0f;
    f32 rms = 0.0f;
    u32 channels = 0;
    AuMeteringFlags flags = AU_NoMetering;
};
MeterCall g_meterCall;
void RecordMeter(AU::IAuMetering* metering, AuChannelConfig config, AuMeteringFlags flags) {
    ++g_meterCall.calls;
    g_meterCall.peak = metering->GetPeak() ? metering->GetPeak()[1] : -1.0f;
    g_meterCall.rms = metering->GetRMS() ? metering->GetRMS()[1] : -1.0f;
    g_meterCall.channels = config.NumChannels();
    g_meterCall.flags = flags;
}

TEST_F(BusCallbackTest, TheRegisteredMeteringCallbackReceivesTheMeterAfterEachFrame) {
    g_meterCall = {};
    // Registered before the bus exists: the bus reads the wanted measures when it is made.
    ASSERT_EQ(m_playing.BusCallbacks().SetMeteringCallback(4, RecordMeter, AU_EnableBusMeter_Peak),
              AuResultSuccess);
    CAuOutputBus* bus = Bus(Node(4));
    CAuOutputBus* other = Bus(Node(5));
    ASSERT_TRUE(bus && other);
    EXPECT_EQ(bus->CallbackMetering(), AU_EnableBusMeter_Peak);
    ASSERT_NE(bus->Meter(), nullptr);
    EXPECT_EQ(other->Meter(), nullptr);
    MixConstant(*bus, 0.5f, {1.0f, 1.0f});
    AuPipelineBuffer out;
    bus->GetResultingBuffer(out);
    EXPECT_EQ(g_meterCall.calls, 1);
    EXPECT_NEAR(g_meterCall.peak, 0.5f * AuDbToLinear(0.0f) * 1.0009619f, 1e-5);
    EXPECT_EQ(g_meterCall.rms, -1.0f);
    EXPECT_EQ(g_meterCall.channels, 2u);
    EXPECT_EQ(g_meterCall.flags, AU_EnableBusMeter_Peak);
    // Plug-ins' measures join the callback's; the callback's going leaves the plug-ins' meter.
    bus->EnableMetering(AU_EnableBusMeter_RMS);
    bus->ClearBuffer();
    MixConstant(*bus, 0.5f, {1.0f, 1.0f});
    bus->GetResultingBuffer(out);
    EXPECT_EQ(g_meterCall.calls, 2);
    EXPECT_NEAR(g_meterCall.rms, 0.5f * AuDbToLinear(0.0f) * 1.0009619f, 1e-5);
    ASSERT_EQ(m_playing.BusCallbacks().SetMeteringCallback(4, nullptr, AU_NoMetering), AuResultSuccess);
    m_graph.SetBusMeteringFlags(4, 0);
    ASSERT_NE(bus->Meter(), nullptr);
    EXPECT_EQ(bus->Meter()->uFlags, u32{AU_EnableBusMeter_RMS});
    bus->GetResultingBuffer(out);
    EXPECT_EQ(g_meterCall.calls, 2);
    bus->EnableMetering(0);
    EXPECT_EQ(bus->Meter(), nullptr);
    // A volume callback registered for the node is seen by the busses made afterwards.
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(6, [](AuSpeakerVolumeMatrixCallbackInfo*) {}),
              AuResultSuccess);
    CAuOutputBus* watched = Bus(Node(6));
    ASSERT_TRUE(watched);
    EXPECT_TRUE(watched->HasVolumeCallback());
    EXPECT_FALSE(bus->HasVolumeCallback());
    m_graph.EnableBusVolumeCallback(6, false);
    EXPECT_FALSE(watched->HasVolumeCallback());
}

// Dynamic range, one frame per row: the peak routed to the bus, then the envelope, the gain
// handed to the node and the keep bit.
TEST_F(MixBusTest, DynamicRangeGainComputer) {
    struct Row {
        const char* name;
        f32 threshold, ratio, release;
        bool releaseInDb;
        f32 peaks[3];
        f32 envelopes[3];
        bool keeps[3];
    };
    const f32 c = std::exp(-1024.0f / (0.1f * 48000.0f));
    const Row rows[] = {
        {"below threshold",
         -20.0f,
         4.0f,
         0.1f,
         true,
         {-30.0f, -30.0f, -30.0f},
         {-20.0f, -20.0f, -20.0f},
         {false, false, false}},
        {"attack at once, release in dB",
         -20.0f,
         4.0f,
         0.1f,
         true,
         {-8.0f, -30.0f, -30.0f},
         {-11.0f, (1 - c) * -20.0f + c * -11.0f, (1 - c) * -20.0f + c * ((1 - c) * -20.0f + c * -11.0f)},
         {false, true, true}},
        {"ratio 0 acts as 1",
         -20.0f,
         0.0f,
         0.1f,
         true,
         {-8.0f, -8.0f, -8.0f},
         {-20.0f, -20.0f, -20.0f},
         {false, false, false}},
        {"NaN ratio acts as 1",
         -20.0f,
         NAN,
         0.1f,
         true,
         {0.0f, 0.0f, 0.0f},
         {-20.0f, -20.0f, -20.0f},
         {false, false, false}},
        {"release 0 falls at once",
         -20.0f,
         2.0f,
         0.0f,
         true,
         {0.0f, -40.0f, -40.0f},
         {-10.0f, -20.0f, -20.0f},
         {false, false, false}},
        {"negative release falls at once",
         -20.0f,
         2.0f,
         -5.0f,
         false,
         {0.0f, -40.0f, -40.0f},
         {-10.0f, -20.0f, -20.0f},
         {false, false, false}},
    };
    for (const Row& row : rows) {
        FakeBusNode& node = Node(40);
        node.dynamicRange = true;
        node.releaseInDb = row.releaseInDb;
        node.props = {{AuBusProperty_DynamicThreshold, row.threshold},
                      {AuBusProperty_DynamicRatio, row.ratio},
                      {AuBusProperty_DynamicRelease, row.release},
                      {AuBusProperty_BusVolume, 0.0f}};
        CAuOutputBus* bus = Bus(node);
        ASSERT_TRUE(bus);
        ASSERT_TRUE(bus->Flags() & CAuOutputBus::kFlagDynamicRange);
        bus->SetVolume(0.0f);
        const f32 own = 20.0f * std::log10(bus->Gain());
        bus->RegisterInput(); // held by a voice, so the idle pass leaves it
        for (int frame = 0; frame < 3; ++frame) {
            m_graph.RemoveIdleBusses(); // clears the keep bit
            ASSERT_EQ(Bus(node), bus);
            bus->ReportPeak(row.peaks[frame] + own);
            m_graph.UpdateDynamicRanges();
            // The linear release goes through the fast conversion both ways (0.02 dB).
            EXPECT_NEAR(bus->EnvelopeDb(), row.envelopes[frame], 0.03) << row.name << " " << frame;
            EXPECT_NEAR(node.dynamicGainDb, row.envelopes[frame] + own, 0.03) << row.name << " " << frame;
            EXPECT_EQ(bus->Keeps(), row.keeps[frame]) << row.name << " " << frame;
            EXPECT_TRUE(std::isfinite(bus->RatioTerm())) << row.name;
        }
        bus->UnregisterInput();
        m_graph.DestroyAllBusses();
    }
}

TEST_F(MixBusTest, GraphFindsAndLinksBussesPerDeviceAndRemovesOnlyIdleOnes) {
    FakeBusNode& a = Node(1);
    FakeBusNode& b = Node(2, &a);
    FakeBusNode& c = Node(3, &b);
    CAuOutputBus* busC = Bus(c);
    ASSERT_TRUE(busC);
    EXPECT_EQ(m_graph.NumBusses(), 4u); // the device's master, then a, b and c
    EXPECT_EQ(m_graph.Bus(0)->BusID(), CAuBusGraph::kMasterBusID);
    EXPECT_EQ(busC->Parent()->BusID(), 2u);
    EXPECT_EQ(busC->Parent()->Parent()->Parent(), m_graph.Bus(0));
    EXPECT_EQ(Bus(c), busC);
    EXPECT_EQ(m_graph.FindBus(3, AuAudioOutputType_SecondaryB, 0), nullptr);
    EXPECT_EQ(m_graph.GetOrCreateBus(&c, AuAudioOutputType_SecondaryB, 0), nullptr); // no such device
    EXPECT_EQ(c.refs, 1);
    // Created in a frame without voices: kept through this idle pass, gone at the next.
    busC->RegisterInput();
    m_graph.RemoveIdleBusses();
    m_graph.RemoveIdleBusses();
    EXPECT_EQ(m_graph.NumBusses(), 4u); // c has an input; its parents have children
    busC->UnregisterInput();
    m_graph.RemoveIdleBusses();
    EXPECT_EQ(m_graph.NumBusses(), 0u);
    EXPECT_EQ(c.refs, 0);
    EXPECT_EQ(a.refs, 0);
}

TEST_F(MixBusTest, AMotionNodesBusIsMono16FramesAndNeverReachesTheDevice) {
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& motionNode = Node(2, &parentNode);
    motionNode.motion = true;
    motionNode.config = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
    CAuOutputBus* motion = Bus(motionNode);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->Config(), kMono);
    EXPECT_EQ(motion->Buffer().uMaxFrames, CAuOutputBus::kMotionFrames);
    EXPECT_TRUE(motion->Flags() & CAuOutputBus::kFlagMotion);
    CAuOutputBus* parent = motion->Parent();
    ASSERT_NE(parent, nullptr);
    EXPECT_FALSE(parent->Flags() & CAuOutputBus::kFlagMotion);
    TestBuffer voice(kMono, CAuOutputBus::kMotionFrames);
    voice.Fill(0, 0.5f);
    const f32 unity[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    motion->Connect();
    motion->MixBuffer(voice.buffer, unity, unity, {1.0f, 1.0f});
    EXPECT_EQ(motion->Buffer().uValidFrames, CAuOutputBus::kMotionFrames);
    m_graph.MixBusses();
    // Mixed, but not into its parent.
    EXPECT_EQ(motion->Activity(), CAuMixBus::kActive);
    EXPECT_EQ(parent->Activity(), CAuMixBus::kIdle);
}

TEST_F(MixBusTest, ACycleInTheBusTreeMakesNoBus) {
    FakeBusNode& a = Node(1);
    FakeBusNode& b = Node(2, &a);
    a.parent = &b;
    EXPECT_EQ(Bus(b), nullptr);
}

TEST_F(MixBusTest, AMixerPluginTakesEveryInputInsteadOfTheMatricesAndHearsOfEachStepOfTheFrame) {
    using voicetest::g_mixer;
    voicetest::RegisterTestMixer();
    const f32 gain = 0.25f;
    CAuPluginSettings* settings = m_settings.Make(0x3A1, voicetest::TestMixerKey(), &gain, sizeof gain);
    ASSERT_TRUE(settings && settings->ParamObject());
    FakeBusNode& parentNode = Node(1);
    parentNode.mixerSettings = settings;
    FakeBusNode& childNode = Node(2, &parentNode);
    childNode.config = kMono;
    CAuOutputBus* parent = Bus(parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(parent && child);
    EXPECT_TRUE(parent->HasMixerRecord());
    EXPECT_FALSE(child->HasMixerRecord());
    EXPECT_EQ(parent->MixerPlugin(), nullptr) << "made when the first input connects";

    MixConstant(*parent, 0.5f, {1.0f, 1.0f});
    ASSERT_NE(parent->MixerPlugin(), nullptr);
    EXPECT_EQ(g_mixer.pContext, static_cast<AU::IAuMixerPluginContext*>(parent));
    EXPECT_EQ(g_mixer.format.uSampleRate, 48000u);
    EXPECT_EQ(g_mixer.format.channelConfig, kStereo);
    MixConstant(*child, 0.4f, {1.0f, 1.0f});
    AuPipelineBuffer childOut;
    child->GetResultingBuffer(childOut);
    parent->Connect();
    parent->MixBus(childOut, *child);
    AuPipelineBuffer out;
    parent->GetResultingBuffer(out);
    // The mixer's own mix: both inputs straight across at its gain, the mono child on both sides.
    for (u32 c = 0; c < 2; ++c)
        for (u32 i : {0u, 512u, 1023u})
            EXPECT_FLOAT_EQ(out.GetChannel(c)[i], (0.5f + 0.4f) * gain) << c << " " << i;
    parent->ClearBuffer();
    EXPECT_EQ(g_mixer.calls,
              (std::vector<std::string>{"init", "reset", "connect", "consume 2", "connect", "consume 1",
                                        "mixdone", "effectsdone", "disconnect", "disconnect"}));
    EXPECT_EQ(parent->NumConnections(), 0u);

    // Changed settings reach the mixer as they reach the inserts.
    static std::vector<CAuPluginParamHolder*> s_seen;
    s_seen.clear();
    m_graph.ForEachPluginInstance(
        *settings,
        [](CAuPluginParamHolder& holder, void*) {
            EXPECT_TRUE(holder.Key().IsGlobal());
            s_seen.push_back(&holder);
        },
        nullptr);
    EXPECT_EQ(s_seen, std::vector<CAuPluginParamHolder*>{parent->MixerHolder()});
    EXPECT_EQ(settings->m_lRef, 2u) << "the test's and the mixer's";
    m_graph.DestroyAllBusses();
    EXPECT_EQ(g_mixer.calls.back(), "term");
    EXPECT_EQ(g_mixer.live, 0);
    EXPECT_EQ(settings->m_lRef, 1u);
}

// Each voice output hands the mixer a copy of its parameters of its own, made from the mixer's
// settings once the mixer runs and kept until the output goes; a mixer made again from other
// settings gets a copy of those.
TEST_F(MixBusTest, EachVoiceOutputGivesTheMixerACopyOfTheMixersParametersOfItsOwn) {
    using voicetest::g_mixer;
    voicetest::RegisterTestMixer();
    const f32 gain = 0.25f, otherGain = 0.75f;
    CAuPluginSettings* settings = m_settings.Make(0x3A1, voicetest::TestMixerKey(), &gain, sizeof gain);
    CAuPluginSettings* other =
        m_settings.Make(0x3A2, voicetest::TestMixerKey(), &otherGain, sizeof otherGain);
    ASSERT_TRUE(settings && other);
    FakeBusNode& node = Node(1);
    node.mixerSettings = settings;
    CAuOutputBus* bus = Bus(node);
    CAuOutputBus* plain = Bus(Node(2));
    ASSERT_TRUE(bus && plain);
    const auto output = [](CAuOutputBus* to) {
        return CAuVoiceOutput::Create(nullptr, to, AuAudioOutputType_Main, 0, CAuVoiceOutput::kDry, false,
                                      false);
    };
    CAuVoiceOutput* a = output(bus);
    CAuVoiceOutput* b = output(bus);
    CAuVoiceOutput* elsewhere = output(plain);
    ASSERT_TRUE(a && b && elsewhere);
    EXPECT_EQ(a->GetInputParam(), nullptr) << "the mixer is made with the bus's first input";

    MixConstant(*bus, 0.5f, {1.0f, 1.0f}, a);
    ASSERT_NE(bus->MixerPlugin(), nullptr);
    EXPECT_EQ(g_mixer.voices, std::vector<AU::IAuMixerInputContext*>{a});
    AU::IAuPluginParam* own = a->GetInputParam();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, bus->MixerHolder()->Params());
    EXPECT_EQ(static_cast<voicetest::TestMixerParams*>(own)->fGain, 0.25f);
    EXPECT_EQ(a->GetInputParam(), own) << "made once";
    AU::IAuPluginParam* others = b->GetInputParam();
    ASSERT_NE(others, nullptr);
    EXPECT_NE(others, own);
    EXPECT_EQ(elsewhere->GetInputParam(), nullptr) << "a bus without a mixer";
    EXPECT_EQ(settings->m_lRef, 4u) << "the test's, the mixer's and one per copy";
    CAuVoiceOutput::Destroy(b);
    EXPECT_EQ(settings->m_lRef, 3u);

    node.mixerSettings = other;
    bus->TearDownEffects();
    bus->Connect();
    ASSERT_NE(bus->MixerPlugin(), nullptr);
    own = a->GetInputParam();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(static_cast<voicetest::TestMixerParams*>(own)->fGain, 0.75f);
    EXPECT_EQ(settings->m_lRef, 1u);
    EXPECT_EQ(other->m_lRef, 3u);
    CAuVoiceOutput::Destroy(a);
    CAuVoiceOutput::Destroy(elsewhere);
    EXPECT_EQ(other->m_lRef, 2u);
}

// A child bus brings its parent's mixer the parameters of the settings linked to its node: a copy
// looked for once, on the mixer's first ask, and kept while the child lives. A child without linked
// settings, with settings that have no parameters, or with those of another plug-in (which the
// mixer would read as its own) brings none and is mixed at the mixer's own parameters.
TEST_F(MixBusTest, AChildBusGivesItsParentsMixerTheParametersLinkedToItsNode) {
    using voicetest::g_mixer;
    voicetest::RegisterTestMixer();
    g_mixer.bPerInput = true;
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, 900, CreateCountingEffect,
                                             CreateCountingParams),
              AuResultSuccess);
    CAuPluginSettings* foreign =
        m_settings.Make(0x3A4, CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, 900));
    const f32 mixerGain = 0.25f, linkedGain = 0.5f;
    CAuPluginSettings* mixer =
        m_settings.Make(0x3A1, voicetest::TestMixerKey(), &mixerGain, sizeof mixerGain);
    CAuPluginSettings* linked =
        m_settings.Make(0x3A2, voicetest::TestMixerKey(), &linkedGain, sizeof linkedGain);
    // Settings whose plug-in no one registered: no parameter object.
    bankgen::PluginSettingsRecord unknown;
    unknown.type = bankgen::HierarchyType::SharedPluginSettings;
    unknown.id = 0x3A3;
    unknown.plugin = CAuLowerEngine::PluginKey(AuPluginTypeMixer, 0, 0x3A3);
    CAuPluginSettings* empty = m_settings.Load(unknown);
    ASSERT_TRUE(mixer && linked && empty && !empty->ParamObject() && foreign && foreign->ParamObject());
    AuLogCapture log;
    FakeBusNode& parentNode = Node(1);
    parentNode.mixerSettings = mixer;
    struct Case {
        const char* name;
        CAuPluginSettings* settings;
        f32 gain; // what the mixer mixes the child at
        bool params;
    } cases[] = {
        {"linked settings", linked, linkedGain, true},
        {"no linked settings", nullptr, mixerGain, false},
        {"linked settings without parameters", empty, mixerGain, false},
        {"linked settings of another plug-in", foreign, mixerGain, false},
    };
    u32 id = 10;
    std::vector<FakeBusNode*> childNodes;
    std::vector<CAuOutputBus*> children;
    for (const Case& c : cases) {
        FakeBusNode& node = Node(++id, &parentNode);
        node.config = kMono;
        node.linkedSettings = c.settings;
        childNodes.push_back(&node);
        children.push_back(Bus(node));
        ASSERT_NE(children.back(), nullptr) << c.name;
    }
    CAuOutputBus* parent = Bus(parentNode);
    ASSERT_NE(parent, nullptr);
    AU::IAuPluginParam* given = nullptr;
    for (u32 frame = 0; frame < 3; ++frame) {
        for (u32 i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            g_mixer.inputs.clear();
            MixConstant(*children[i], 0.4f, {1.0f, 1.0f});
            AuPipelineBuffer childOut;
            children[i]->GetResultingBuffer(childOut);
            parent->Connect();
            parent->MixBus(childOut, *children[i]);
            ASSERT_NE(parent->MixerPlugin(), nullptr) << c.name;
            ASSERT_EQ(g_mixer.inputs.size(), 1u) << c.name;
            EXPECT_EQ(g_mixer.inputs[0].pVoice, &children[i]->InputContext()) << c.name;
            AU::IAuPluginParam* own = g_mixer.inputs[0].pParams;
            EXPECT_EQ(own != nullptr, c.params) << c.name;
            if (own) {
                EXPECT_NE(own, parent->MixerHolder()->Params()) << c.name;
                EXPECT_NE(own, c.settings->ParamObject()) << c.name << ": a copy";
                EXPECT_EQ(static_cast<voicetest::TestMixerParams*>(own)->fGain, linkedGain) << c.name;
                if (frame == 0) given = own;
                EXPECT_EQ(own, given) << c.name << ": the same copy every frame";
                EXPECT_TRUE(children[i]->LinkedHolder()->Key().IsGlobal()) << c.name;
            }
            EXPECT_EQ(childNodes[i]->linkedAsks, 1) << c.name << ": looked for once";
            AuPipelineBuffer out;
            parent->GetResultingBuffer(out);
            for (u32 ch = 0; ch < 2; ++ch)
                EXPECT_FLOAT_EQ(out.GetChannel(ch)[500], 0.4f * c.gain) << c.name << " " << frame;
            parent->ClearBuffer();
            children[i]->ClearBuffer();
        }
    }
    EXPECT_EQ(linked->m_lRef, 2u) << "the test's and the child's copy";
    EXPECT_EQ(empty->m_lRef, 1u);
    EXPECT_EQ(foreign->m_lRef, 2u) << "kept, but not handed to a mixer of another plug-in";
    const std::string told = "bus 14 brings no parameters to its parent's mixer";
    size_t times = 0;
    for (const auto& [level, line] : log.Lines())
        times += line.rfind(told, 0) == 0;
    EXPECT_EQ(times, 1u) << log.Text();
    EXPECT_EQ(mixer->m_lRef, 2u) << "the test's and the mixer's";
    // Changed linked settings reach the child's copy as they reach the mixers and inserts.
    static std::vector<CAuPluginParamHolder*> s_seen;
    s_seen.clear();
    m_graph.ForEachPluginInstance(
        *linked, [](CAuPluginParamHolder& holder, void*) { s_seen.push_back(&holder); }, nullptr);
    EXPECT_EQ(s_seen, std::vector<CAuPluginParamHolder*>{children[0]->LinkedHolder()});
    // The parent's mixer made anew leaves the child's own parameters as they were.
    parent->TearDownEffects();
    parent->Connect();
    ASSERT_NE(parent->MixerPlugin(), nullptr);
    EXPECT_EQ(children[0]->InputContext().GetInputParam(), given);
    EXPECT_EQ(childNodes[0]->linkedAsks, 1);
    parent->ClearBuffer();
    m_graph.DestroyAllBusses();
    EXPECT_EQ(linked->m_lRef, 1u) << "the copy goes with its bus";
    EXPECT_EQ(foreign->m_lRef, 1u);
    EXPECT_EQ(mixer->m_lRef, 1u);
}

// What a mixer may ask of a child bus besides its parameters: the bus's own pan as its node has
// it, and nothing of a voice's.
TEST_F(MixBusTest, AChildBusTellsItsParentsMixerItsPanAndNoVoiceOfItsOwn) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* name;
        bool positioning;
        f32 enabled, panLR, panFR, centre;
        bool positioned;
        f32 x, y, centreFactor;
    } cases[] = {
        {"no positioning of its own", false, 1.0f, 50.0f, -20.0f, 40.0f, false, 0.0f, 0.0f, 1.0f},
        {"its own pan", true, 1.0f, 50.0f, -20.0f, 40.0f, true, 0.5f, -0.2f, 0.4f},
        {"its own pan switched off", true, 0.0f, 50.0f, -20.0f, 40.0f, false, 0.5f, -0.2f, 0.4f},
        {"pan beyond the edges", true, 1.0f, 250.0f, -101.0f, 100.0f, true, 1.0f, -1.0f, 1.0f},
        {"pan not a number", true, 1.0f, nan, 30.0f, 0.0f, true, 0.0f, 0.3f, 0.0f},
    };
    FakeBusNode& parentNode = Node(1);
    u32 id = 10;
    for (const Case& c : cases) {
        FakeBusNode& node = Node(++id, &parentNode);
        node.positioning = c.positioning;
        node.props = {{AuBusProperty_PositioningEnabled, c.enabled},
                      {AuBusProperty_PanLR, c.panLR},
                      {AuBusProperty_PanFR, c.panFR},
                      {AuBusProperty_Centre, c.centre}};
        CAuOutputBus* bus = Bus(node);
        ASSERT_NE(bus, nullptr) << c.name;
        AU::IAuMixerInputContext& input = bus->InputContext();
        EXPECT_EQ(input.IsPositioned(), c.positioned) << c.name;
        f32 pan[3] = {9.0f, 9.0f, 9.0f};
        input.Get2DPanning(pan);
        EXPECT_FLOAT_EQ(pan[0], c.x) << c.name;
        EXPECT_FLOAT_EQ(pan[1], c.y) << c.name;
        EXPECT_EQ(pan[2], 0.0f) << c.name;
        EXPECT_FLOAT_EQ(input.CentreFactor(), c.centreFactor) << c.name;
        EXPECT_EQ(input.PositioningMode(), 0u) << c.name;
        EXPECT_EQ(input.GameObjectID(), AU_INVALID_GAME_OBJECT) << c.name;
        EXPECT_EQ(input.PlayingID(), 0u) << c.name;
        EXPECT_EQ(input.ListenerMask(), 0u) << c.name;
        EXPECT_EQ(input.Priority(), 0.0f) << c.name;
        EXPECT_EQ(input.NumRays(), 0u) << c.name;
        AuVoiceRay ray;
        EXPECT_EQ(input.GetRay(0, ray), AuResultFail) << c.name;
        EXPECT_EQ(input.GetInputParam(), nullptr) << c.name << ": no linked settings";
        // The mixer's word, its node and its matrices toward the parent; no emitter, listener or
        // attenuation.
        EXPECT_EQ(input.UserWord(), 0u) << c.name;
        input.SetUserWord(id);
        EXPECT_EQ(input.UserWord(), id) << c.name;
        EXPECT_EQ(input.NodeID(), node.id) << c.name;
        EXPECT_EQ(input.NodeKind(), 0u) << c.name;
        EXPECT_EQ(input.PositionSource(), 0u) << c.name;
        EXPECT_EQ(input.Spread(0), 0.0f) << c.name;
        EXPECT_EQ(input.Focus(0), 0.0f) << c.name;
        const u32 floats = bus->Config().NumChannels() * AuMatrixRowStride(bus->ParentConfig().NumChannels());
        std::vector<f32> previous(floats, -1.0f), current(floats, -1.0f);
        input.GetMatrices(previous.data(), current.data());
        ASSERT_TRUE(floats && bus->PreviousMatrix() && bus->CurrentMatrix()) << c.name;
        EXPECT_EQ(previous, std::vector<f32>(bus->PreviousMatrix(), bus->PreviousMatrix() + floats))
            << c.name;
        EXPECT_EQ(current, std::vector<f32>(bus->CurrentMatrix(), bus->CurrentMatrix() + floats)) << c.name;
        EXPECT_EQ(input.NumEmitterListenerPairs(), 0u) << c.name;
        AuEmitterListenerPair pair;
        EXPECT_EQ(input.GetEmitterListenerPair(0, pair), AuResultFail) << c.name;
        EXPECT_EQ(input.NumPositions(), 0u) << c.name;
        AuSoundPosition position;
        EXPECT_EQ(input.GetPosition(0, position), AuResultFail) << c.name;
        EXPECT_EQ(input.MultiPositionType(), 0u) << c.name;
        EXPECT_EQ(input.AttenuationScaling(), 1.0f) << c.name;
        AuListenerData listener;
        EXPECT_EQ(input.GetListenerData(1, listener), AuResultFail) << c.name;
    }
}

// A mixer keeps a word with each input, a voice's output or a child bus, for as long as the input
// feeds the bus. A mixer made again, however its predecessor ended (torn down between frames or in
// the middle of one, or replaced in place), finds 0 for every input until it sets a word itself,
// and hears of no input leaving that it did not hear come.
TEST_F(MixBusTest, AMixerMadeAgainFindsNoWordItsPredecessorSet) {
    using voicetest::g_mixer;
    voicetest::RegisterTestMixer();
    CAuPluginSettings* settings = m_settings.Make(0x3A1, voicetest::TestMixerKey());
    ASSERT_NE(settings, nullptr);
    enum Road { kKept, kTornDown, kTornDownMidFrame, kMadeAgainInPlace };
    // Each mixer sets, for an input it finds without a word, its own number (1 for the first made
    // for the bus) x 16 + the input (1 the voice, 2 the child bus).
    constexpr uintptr_t kVoiceOfFirst = 17, kChildOfFirst = 18, kVoiceOfSecond = 33, kChildOfSecond = 34;
    struct Case {
        const char* name;
        Road road;
        // The words the mixer finds on {voice, child} in the frame of the road and in the next.
        std::vector<uintptr_t> during, after;
    } cases[] = {
        {"kept", kKept, {kVoiceOfFirst, kChildOfFirst}, {kVoiceOfFirst, kChildOfFirst}},
        {"torn down between frames", kTornDown, {0, 0}, {kVoiceOfSecond, kChildOfSecond}},
        {"torn down between its inputs", kTornDownMidFrame, {kVoiceOfFirst, 0}, {0, kChildOfSecond}},
        {"made again in place", kMadeAgainInPlace, {0, 0}, {kVoiceOfSecond, kChildOfSecond}},
    };
    u32 id = 10;
    for (const Case& c : cases) {
        FakeBusNode& parentNode = Node(++id);
        parentNode.mixerSettings = settings;
        FakeBusNode& childNode = Node(++id, &parentNode);
        CAuOutputBus* parent = Bus(parentNode);
        CAuOutputBus* child = Bus(childNode);
        ASSERT_TRUE(parent && child) << c.name;
        CAuVoiceOutput* voice = CAuVoiceOutput::Create(nullptr, parent, AuAudioOutputType_Main, 0,
                                                       CAuVoiceOutput::kDry, false, false);
        ASSERT_NE(voice, nullptr) << c.name;
        g_mixer.calls.clear();
        std::vector<uintptr_t> found;
        g_mixer.onInput = [&](AU::IAuMixerInputContext& input) {
            const uintptr_t word = input.UserWord();
            found.push_back(word);
            if (word) return;
            const auto made = std::count(g_mixer.calls.begin(), g_mixer.calls.end(), "init");
            input.SetUserWord(static_cast<uintptr_t>(made) * 16 + (&input == voice ? 1 : 2));
        };
        // One frame: the voice, then the child, with the road taken between them when asked.
        const auto frame = [&](bool tearDownBetween) {
            found.clear();
            MixConstant(*parent, 0.5f, {1.0f, 1.0f}, voice);
            if (tearDownBetween) parent->TearDownEffects();
            MixConstant(*child, 0.4f, {1.0f, 1.0f});
            AuPipelineBuffer out;
            child->GetResultingBuffer(out);
            parent->Connect();
            parent->MixBus(out, *child);
            parent->GetResultingBuffer(out);
            parent->ClearBuffer();
            child->ClearBuffer();
            return found;
        };
        EXPECT_EQ(frame(false), (std::vector<uintptr_t>{0, 0})) << c.name << ": new inputs";
        if (c.road == kTornDown) parent->TearDownEffects();
        if (c.road == kMadeAgainInPlace) parent->SetMixerPlugin();
        EXPECT_EQ(frame(c.road == kTornDownMidFrame), c.during) << c.name;
        EXPECT_EQ(frame(false), c.after) << c.name;
        // Each instance hears an input leave only after hearing it come, and by the end of the
        // frame the one running has heard every input it was told of leave.
        int connected = 0;
        for (const std::string& call : g_mixer.calls) {
            if (call == "init") connected = 0;
            if (call == "connect") ++connected;
            if (call == "disconnect") EXPECT_GE(--connected, 0) << c.name;
        }
        EXPECT_EQ(connected, 0) << c.name;
        CAuVoiceOutput::Destroy(voice);
        m_graph.DestroyAllBusses();
    }
    g_mixer.onInput = nullptr;
}

TEST_F(MixBusTest, AMixerThatCannotRunLeavesTheBusMixingThroughItsMatrices) {
    using voicetest::g_mixer;
    voicetest::RegisterTestMixer();
    CAuPluginSettings* mixer = m_settings.Make(0x3A1, voicetest::TestMixerKey());
    // Settings whose plug-in no one registered: no parameter object.
    bankgen::PluginSettingsRecord unknown;
    unknown.type = bankgen::HierarchyType::SharedPluginSettings;
    unknown.id = 0x3A2;
    unknown.plugin = CAuLowerEngine::PluginKey(AuPluginTypeMixer, 0, 0x3A2);
    CAuPluginSettings* unregistered = m_settings.Load(unknown);
    ASSERT_TRUE(mixer && unregistered && !unregistered->ParamObject());
    struct Case {
        const char* name;
        CAuPluginSettings* settings;
        AuPluginType answers;
        AURESULT init, reset;
        int made; // plug-ins made and ended again
    } cases[] = {
        {"an effect, not a mixer", mixer, AuPluginTypeEffect, AuResultSuccess, AuResultSuccess, 1},
        {"its Init fails", mixer, AuPluginTypeMixer, AuResultFail, AuResultSuccess, 1},
        {"its Reset fails", mixer, AuPluginTypeMixer, AuResultSuccess, AuResultNoMemory, 1},
        {"no parameter object", unregistered, AuPluginTypeMixer, AuResultSuccess, AuResultSuccess, 0},
    };
    u32 id = 10;
    for (const Case& c : cases) {
        g_mixer.eType = c.answers;
        g_mixer.eInit = c.init;
        g_mixer.eReset = c.reset;
        g_mixer.calls.clear();
        FakeBusNode& node = Node(++id);
        node.mixerSettings = c.settings;
        CAuOutputBus* bus = Bus(node);
        ASSERT_NE(bus, nullptr) << c.name;
        MixConstant(*bus, 0.5f, {1.0f, 1.0f});
        EXPECT_EQ(bus->MixerPlugin(), nullptr) << c.name;
        EXPECT_EQ(g_mixer.live, 0) << c.name;
        EXPECT_EQ(std::count(g_mixer.calls.begin(), g_mixer.calls.end(), "term"), c.made) << c.name;
        EXPECT_EQ(c.settings->m_lRef, 1u) << c.name << ": nothing holds the settings";
        AuPipelineBuffer out;
        bus->GetResultingBuffer(out);
        EXPECT_FLOAT_EQ(out.GetChannel(1)[100], 0.5f) << c.name << ": through the identity matrix";
        bus->ClearBuffer();
        MixConstant(*bus, 0.5f, {1.0f, 1.0f});
        EXPECT_EQ(std::count(g_mixer.calls.begin(), g_mixer.calls.end(), "term"), c.made)
            << c.name << ": not made again at the next input";
        bus->ClearBuffer();
    }
}

TEST_F(MixBusTest, TheMixerServicesAnswerForTheBusItsDeviceAndTheEnginesPanning) {
    FakeBusNode& top = Node(1);
    FakeBusNode& below = Node(2, &top);
    FakeBusNode& motion = Node(3, &top);
    motion.motion = true;
    FakeBusNode& motionTop = Node(4);
    motionTop.motion = true;
    struct TypeCase {
        FakeBusNode* node;
        u32 type;
    } types[] = {{&top, 1}, {&below, 0}, {&motion, 2}, {&motionTop, 3}};
    for (const TypeCase& t : types) {
        CAuOutputBus* bus = Bus(*t.node);
        ASSERT_NE(bus, nullptr) << t.node->id;
        EXPECT_EQ(bus->GetBusType(), t.type) << t.node->id;
        EXPECT_EQ(bus->GetBusID(), t.node->id);
    }
    CAuOutputBus* master = m_graph.GetMasterBus(AuAudioOutputType_Main, 0);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->GetBusType(), 1u) << "the device's master bus";

    AU::IAuMixerPluginContext& services = *Bus(below);
    EXPECT_EQ(services.GetMaxBufferLength(), kFrames);
    EXPECT_EQ(services.GetCpuInfo(), CAuCpuInfo::Get());
    EXPECT_EQ(services.GetStreamMgr(), AU::IAuStreamMgr::m_pStreamMgr);
    f32 degrees[8] = {}, expected[8] = {};
    u32 count = 8, expectedCount = 8;
    f32 height = 0.0f, expectedHeight = 0.0f;
    ASSERT_EQ(services.GetSpeakerAngles(degrees, count, height), AuResultSuccess);
    ASSERT_EQ(CAuLowerEngine::FindDevice(AuAudioOutputType_Main, 0)
                  ->GetSpeakerAngles(expected, expectedCount, expectedHeight),
              AuResultSuccess);
    EXPECT_EQ(count, expectedCount);
    EXPECT_EQ(degrees[0], expected[0]);
    EXPECT_EQ(height, expectedHeight);

    // A layout with only the back pair pans as the same layout with the side pair.
    const AuChannelConfig backs = AuChannelConfig::Standard(0x33);
    const AuChannelConfig sides = AuChannelConfig::Standard(0x603);
    const AuChannelConfig both = AuChannelConfig::Standard(AU_SPEAKER_SETUP_7POINT1);
    struct LayoutCase {
        AuChannelConfig in, out;
    } layouts[] = {{backs, sides},
                   {sides, sides},
                   {both, both},
                   {kStereo, kStereo},
                   {AuChannelConfig::Anonymous(4), AuChannelConfig::Anonymous(4)}};
    for (const LayoutCase& l : layouts)
        EXPECT_EQ(CAuMixBus::PanningLayout(l.in), l.out) << std::hex << l.in.uWord;
    f32 got[64], want[64];
    ASSERT_EQ(services.ComputeSpeakerVolumesDirect(backs, both, 0.0f, got), AuResultSuccess);
    CAuSpeakerPan::ComputeMatrixNoPan(sides, both, want);
    for (u32 i = 0; i < 4 * AuMatrixRowStride(8); ++i)
        EXPECT_EQ(got[i], want[i]) << i;

    // Positions clamp to -1 .. 1, then map onto 0 .. 1.
    struct PanCase {
        f32 x, y, unitX, unitY;
    } pans[] = {{-1.0f, 1.0f, 0.0f, 1.0f}, {5.0f, -7.0f, 1.0f, 0.0f}, {0.5f, 0.0f, 0.75f, 0.5f}};
    for (const PanCase& p : pans) {
        ASSERT_EQ(services.ComputeSpeakerVolumes2DPanner(p.x, p.y, 0.5f, kMono, both, got), AuResultSuccess);
        CAuSpeakerPan::ComputeMixingMatrix(p.unitX, p.unitY, 0.5f, true, kMono, both, want);
        for (u32 i = 0; i < AuMatrixRowStride(8); ++i)
            EXPECT_EQ(got[i], want[i]) << p.x << " " << p.y << " " << i;
    }

    // 3D panning on the bus's device; the positioning service adds the LFE's own path.
    const AuChannelConfig surround = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(AuAudioOutputType_Main, 0);
    ASSERT_EQ(services.ComputeSpeakerVolumes3D(0.7f, 0.5f, 40.0f, 20.0f, kStereo, surround, got),
              AuResultSuccess);
    ASSERT_EQ(CAuSpeakerPan::GetSpeakerVolumes3D(0.7f, 0.5f, 40.0f, 20.0f, want, 2, surround, *device),
              AuResultSuccess);
    for (u32 i = 0; i < 2 * AuMatrixRowStride(6); ++i)
        EXPECT_EQ(got[i], want[i]) << "3D " << i;
    std::fill(got, got + 64, 7.0f);
    std::fill(want, want + 64, 0.0f);
    ASSERT_EQ(services.ComputePositioning(0.7f, 0.0f, 40.0f, surround, surround, 20.0f, got),
              AuResultSuccess);
    ASSERT_EQ(CAuSpeakerPan::GetSpeakerVolumes3D(0.7f, 1.0f, 40.0f, 20.0f, want, 5, surround, *device),
              AuResultSuccess);
    const u32 lfe = 5 * AuMatrixRowStride(6) + 5;
    want[lfe] = 1.0f;
    for (u32 i = 0; i < 6 * AuMatrixRowStride(6); ++i)
        EXPECT_EQ(got[i], want[i]) << "positioning " << i;
    EXPECT_GT(got[0] + got[1] + got[2], 0.0f) << "the direction reaches the speakers";

    // Vector-base panning over four speakers in the horizontal plane: between two, on one, and
    // straight behind across the seam of the azimuths.
    constexpr f32 kQuarter = 0.785398163f;
    constexpr f32 kHalf = 0.70710678f;
    const f32 positions[8] = {-kQuarter, 0.0f, kQuarter, 0.0f, 3 * kQuarter, 0.0f, -3 * kQuarter, 0.0f};
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    void* handle = nullptr;
    ASSERT_EQ(services.InitSphericalVBAP(allocator, positions, 4, handle), AuResultSuccess);
    struct VbapCase {
        f32 azimuth;
        f32 gains[4];
    } directions[] = {
        {0.0f, {kHalf, kHalf, 0.0f, 0.0f}},
        {kQuarter, {0.0f, 1.0f, 0.0f, 0.0f}},
        {4 * kQuarter, {0.0f, 0.0f, kHalf, kHalf}},
        {-2 * kQuarter, {kHalf, 0.0f, 0.0f, kHalf}},
    };
    for (const VbapCase& d : directions) {
        f32 gains[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        ASSERT_EQ(services.ComputeSpeakerVolumesVBAP(handle, d.azimuth, 0.0f, 4, gains), AuResultSuccess);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_NEAR(gains[i], d.gains[i], 1e-4f) << d.azimuth << " speaker " << i;
    }
    EXPECT_EQ(services.TermSphericalVBAP(allocator, handle), AuResultSuccess);
    handle = allocator;
    EXPECT_EQ(services.InitSphericalVBAP(allocator, positions, 1, handle), AuResultFail);
    EXPECT_EQ(handle, nullptr);

    // The kernels add into their output over the bus's frames.
    TestBuffer in(kStereo, kFrames);
    in.Fill(0, 1.0f);
    in.Fill(1, 0.5f);
    TestBuffer mixed(kStereo, kFrames);
    mixed.Fill(0, 0.25f);
    mixed.Fill(1, 0.25f);
    f32 identity[8] = {};
    CAuSpeakerPan::ComputeIdentityMatrix(AuChannelConfig::Anonymous(2), AuChannelConfig::Anonymous(2),
                                         identity);
    services.MixNChannels(in.buffer, mixed.buffer, identity, identity);
    EXPECT_FLOAT_EQ(mixed.buffer.GetChannel(0)[700], 1.25f);
    EXPECT_FLOAT_EQ(mixed.buffer.GetChannel(1)[700], 0.75f);
    services.MixChannel(in.buffer.GetChannel(0), mixed.buffer, {0.0f, 1.0f}, identity + 4, identity + 4);
    EXPECT_FLOAT_EQ(mixed.buffer.GetChannel(0)[512], 1.25f);
    EXPECT_NEAR(mixed.buffer.GetChannel(1)[512], 0.75f + 0.5f, 1e-6f);
    f32 ramp[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    f32 ramped[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    services.ApplyGainRamp(ramp, ramped, 0.0f, 1.0f, 4);
    EXPECT_EQ(std::vector<f32>(ramped, ramped + 4), (std::vector<f32>{0.5f, 0.75f, 1.0f, 1.25f}));
    services.ApplyGainRamp(in.buffer.GetChannel(0), mixed.buffer.GetChannel(0), 1.0f, 0.0f, kFrames);
    EXPECT_FLOAT_EQ(mixed.buffer.GetChannel(0)[0], 2.25f);
    EXPECT_FLOAT_EQ(mixed.buffer.GetChannel(0)[768], 1.5f);
}

// What a mixer plug-in may ask of the bus beyond panning: no monitoring connection to post to, and
// the gain of the bus's own volume that goes with each frame's mix.
TEST_F(MixBusTest, TheMixerServicesOfferNoMonitoringAndTellTheBussGainOfTheFrame) {
    FakeBusNode& node = Node(1);
    node.props[AuBusProperty_BusVolume] = -6.0f;
    CAuOutputBus* bus = Bus(node);
    ASSERT_NE(bus, nullptr);
    AU::IAuMixerPluginContext& services = *bus;
    const u8 data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(services.CanPostMonitorData());
    EXPECT_EQ(services.PostMonitorData(data, sizeof(data)), AuResultFail);
    EXPECT_EQ(services.PostMonitorData(nullptr, 0), AuResultFail);

    EXPECT_EQ(services.GetBusGain(), 1.0f) << "before the bus first mixes";
    MixConstant(*bus, 1.0f, {1.0f, 1.0f});
    const f32 volume = AuDbToLinear(-6.0f);
    EXPECT_FLOAT_EQ(services.GetBusGain(), volume) << "the node's volume, read as the bus connects";
    AuPipelineBuffer out;
    bus->GetResultingBuffer(out);
    EXPECT_EQ(out.fGain, services.GetBusGain()) << "the gain the mix goes to the parent with";
    bus->ClearBuffer();
    bus->SetVolume(-12.0f);
    EXPECT_FLOAT_EQ(services.GetBusGain(), AuDbToLinear(-12.0f));
    bus->SetVolume(-1000.0f);
    EXPECT_EQ(services.GetBusGain(), 0.0f);
}

// Direct panning puts each input channel on its own speakers; spread moves that share of the
// channel's power evenly onto every speaker around it, leaving the LFE alone.
TEST_F(MixBusTest, DirectPanningSpreadsThatShareOfEachChannelsPowerOverEverySpeaker) {
    AU::IAuMixerPluginContext& services = *Bus(Node(1));
    // 5.1 with the back pair pans on the side pair; the LFE is the last column and row.
    const AuChannelConfig surround = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
    const u32 stride = AuMatrixRowStride(6);
    constexpr u32 kSpeakers = 5, kLfe = 5;
    f32 direct[6 * 8] = {};
    CAuSpeakerPan::ComputeMatrixNoPan(kStereo, CAuMixBus::PanningLayout(surround), direct);
    struct Case {
        f32 spread, share;
    } cases[] = {{0.0f, 0.0f},   {50.0f, 0.5f},  {100.0f, 1.0f},
                 {250.0f, 1.0f}, {-20.0f, 0.0f}, {std::numeric_limits<f32>::quiet_NaN(), 0.0f}};
    for (const Case& c : cases) {
        f32 got[6 * 8];
        std::fill(got, got + 6 * 8, 9.0f);
        ASSERT_EQ(services.ComputeSpeakerVolumesDirect(kStereo, surround, c.spread, got), AuResultSuccess);
        for (u32 r = 0; r < 2; ++r) {
            f32 power = 0.0f, directPower = 0.0f, quietest = 1.0f, loudest = 0.0f;
            for (u32 o = 0; o < kSpeakers; ++o) {
                const f32 g = got[r * stride + o], d = direct[r * stride + o];
                ASSERT_TRUE(std::isfinite(g)) << c.spread;
                power += g * g;
                directPower += d * d;
                quietest = std::min(quietest, g);
                loudest = std::max(loudest, g);
            }
            EXPECT_NEAR(power, directPower, 1e-5f) << c.spread << " row " << r << ": the channel's power";
            EXPECT_EQ(got[r * stride + kLfe], 0.0f) << c.spread << ": nothing into the LFE";
            if (c.share == 0.0f) {
                for (u32 o = 0; o < stride; ++o)
                    EXPECT_EQ(got[r * stride + o], direct[r * stride + o])
                        << c.spread << " " << r << " " << o;
            } else if (c.share == 1.0f) {
                EXPECT_NEAR(quietest, loudest, 1e-6f) << c.spread << ": the same from every speaker";
            } else {
                // Half on the opposite front speaker it had nothing of: half the power over five.
                EXPECT_NEAR(got[r * stride + (1 - r)], std::sqrt(0.5f * directPower / kSpeakers), 1e-5f);
            }
        }
    }
    // The LFE row goes to the LFE alone, however wide the rest.
    f32 wide[6 * 8];
    ASSERT_EQ(services.ComputeSpeakerVolumesDirect(surround, surround, 100.0f, wide), AuResultSuccess);
    for (u32 o = 0; o < 6; ++o)
        EXPECT_EQ(wide[kLfe * stride + o], o == kLfe ? 1.0f : 0.0f) << o;
    for (u32 r = 0; r < kLfe; ++r)
        EXPECT_EQ(wide[r * stride + kLfe], 0.0f) << r;
}

// The speakers stand in the horizontal plane: a direction lifted out of it is widened by its share
// out of the plane, until straight above or below it comes from every speaker alike whatever its
// azimuth.
TEST_F(MixBusTest, PositioningLiftedOutOfTheSpeakersPlaneWidensUntilOverheadItIsEverywhere) {
    AU::IAuMixerPluginContext& services = *Bus(Node(1));
    const AuChannelConfig quad = AuChannelConfig::Standard(0x603); // front and side pairs
    const u32 stride = AuMatrixRowStride(4);
    constexpr f32 kRight = 0.7f, kQuarterTurn = 1.57079633f;
    auto position = [&](f32 azimuth, f32 elevation, f32* matrix) {
        std::fill(matrix, matrix + 8, 9.0f);
        ASSERT_EQ(services.ComputePositioning(azimuth, elevation, 0.0f, kMono, quad, 100.0f, matrix),
                  AuResultSuccess);
    };
    auto power = [](const f32* row) {
        return row[0] * row[0] + row[1] * row[1] + row[2] * row[2] + row[3] * row[3];
    };
    f32 level[8];
    position(kRight, 0.0f, level);
    ASSERT_GT(level[1], 2.0f * level[0]) << "in the plane: to the right";
    f32 previousBalance = level[1] / std::max(level[0], 1e-6f);
    for (f32 elevation : {0.4f, 0.8f, 1.2f, 1.5f}) {
        for (f32 sign : {1.0f, -1.0f}) {
            f32 got[8];
            position(kRight, sign * elevation, got);
            EXPECT_NEAR(power(got), power(level), 2e-3f) << elevation << ": the same power";
            const f32 balance = got[1] / std::max(got[0], 1e-6f);
            EXPECT_LT(balance, previousBalance) << sign * elevation << ": wider than lower down";
            if (sign < 0.0f) previousBalance = balance;
        }
    }
    f32 above[8], aboveBehind[8], below[8];
    position(kRight, kQuarterTurn, above);
    position(-2.5f, kQuarterTurn, aboveBehind);
    position(kRight, -kQuarterTurn, below);
    for (u32 o = 0; o < 4; ++o) {
        EXPECT_NEAR(above[o], 0.5f, 0.05f) << o << ": every speaker alike";
        EXPECT_NEAR(above[o], aboveBehind[o], 0.025f) << o << ": whatever the azimuth";
        EXPECT_NEAR(above[o], below[o], 1e-6f) << o;
    }
    // An elevation that is not a number is in the plane.
    f32 nan[8];
    position(kRight, std::numeric_limits<f32>::quiet_NaN(), nan);
    for (u32 o = 0; o < stride; ++o)
        EXPECT_EQ(nan[o], level[o]) << o;
}

// The game's volume callback: it mutes the right side of whatever matrix it is given and halves the
// volume.
struct VolumeCall {
    int calls = 0;
    AuChannelConfig input, output;
    AU::IAuMixerPluginContext* context = nullptr;
    void* cookie = &calls;
    u32 gameObj = 0, playingID = 1, eventID = 1;
    CAuVoiceOutput* voiceOutput = reinterpret_cast<CAuVoiceOutput*>(&calls);
} g_volumeCall;
void MuteRightHalveVolume(AuSpeakerVolumeMatrixCallbackInfo* info) {
    ++g_volumeCall.calls;
    g_volumeCall.input = info->inputConfig;
    g_volumeCall.output = info->outputConfig;
    g_volumeCall.context = info->pMixerContext;
    g_volumeCall.cookie = info->pCookie;
    g_volumeCall.gameObj = info->gameObjID;
    g_volumeCall.playingID = info->playingID;
    g_volumeCall.eventID = info->eventID;
    g_volumeCall.voiceOutput = info->pVoiceOutput;
    const u32 stride = AuMatrixRowStride(info->outputConfig.NumChannels());
    for (u32 row = 0; row < info->inputConfig.NumChannels(); ++row)
        info->pVolumes[row * stride + 1] = 0.0f;
    *info->pfBaseVolume *= 0.5f;
}

TEST_F(BusCallbackTest, AVolumeCallbackChangesTheMatrixAndVolumeEachTimeTheMatrixIsComputed) {
    g_volumeCall = {};
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, MuteRightHalveVolume), AuResultSuccess);
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(3, MuteRightHalveVolume), AuResultSuccess);
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& childNode = Node(2, &parentNode);
    FakeBusNode& anonymousNode = Node(3, &parentNode);
    anonymousNode.config = AuChannelConfig::Anonymous(2);
    CAuOutputBus* parent = Bus(parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(parent && child && Bus(anonymousNode));
    EXPECT_EQ(g_volumeCall.calls, 1) << "the standard child's first matrix only";
    EXPECT_EQ(g_volumeCall.input, kStereo);
    EXPECT_EQ(g_volumeCall.output, kStereo);
    EXPECT_EQ(g_volumeCall.context, static_cast<AU::IAuMixerPluginContext*>(child));
    // A bus's matrix belongs to no event, object or voice.
    EXPECT_EQ(g_volumeCall.cookie, nullptr);
    EXPECT_EQ(g_volumeCall.gameObj, AU_INVALID_GAME_OBJECT);
    EXPECT_EQ(g_volumeCall.playingID, 0u);
    EXPECT_EQ(g_volumeCall.eventID, 0u);
    EXPECT_EQ(g_volumeCall.voiceOutput, nullptr);

    // Though the layouts match, the child goes through the matrix its callback changed.
    const f32 unity = AuDbToLinear(0.0f);
    AuPipelineBuffer out;
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    parent->Connect();
    parent->MixBus(out, *child);
    EXPECT_EQ(g_volumeCall.calls, 1) << "the matrix was not computed again";
    EXPECT_NEAR(parent->Buffer().GetChannel(0)[600], 0.5f * unity, 1e-6f);
    EXPECT_EQ(parent->Buffer().GetChannel(1)[600], 0.0f);
    parent->GetResultingBuffer(out);
    parent->ClearBuffer();
    child->ClearBuffer();

    // A pan change computes the matrix again: the callback runs and halves the next buffer's gain.
    child->SetParam(AuBusProperty_PanLR, 30.0f);
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    EXPECT_EQ(g_volumeCall.calls, 2);
    child->ClearBuffer();
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    EXPECT_FLOAT_EQ(out.fPrevGain, unity);
    EXPECT_FLOAT_EQ(out.fGain, 0.5f * unity);
    parent->Connect();
    parent->MixBus(out, *child);
    EXPECT_NEAR(parent->Buffer().GetChannel(0)[0], 0.5f * unity, 1e-6f);
    EXPECT_NEAR(parent->Buffer().GetChannel(0)[1023], 0.5f * (0.5f * unity + 0.5f * unity / kFrames), 1e-5f);
    EXPECT_EQ(parent->Buffer().GetChannel(1)[1023], 0.0f);
}

void BoostVolume(AuSpeakerVolumeMatrixCallbackInfo* info) {
    *info->pfBaseVolume = 100.0f;
}

// A bus's gain into its parent is held to the total bound, whether its volume or the game's volume
// callback asks for more; the decibels it was given stay, so that an offset comes back from them.
TEST_F(BusCallbackTest, ABussGainIsHeldToTheTotalBoundWhateverItsVolumeOrItsCallbackSays) {
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& childNode = Node(2, &parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(Bus(parentNode) && child);
    child->SetVolume(40.0f);
    EXPECT_EQ(child->Gain(), AuTotalGainMax());
    child->OffsetVolume(-34.0f);
    EXPECT_EQ(child->Gain(), AuDbToLinear(6.0f));

    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, BoostVolume), AuResultSuccess);
    child->EnableVolumeCallback(true);
    child->SetParam(AuBusProperty_PanLR, 30.0f);
    AuPipelineBuffer out;
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    child->ClearBuffer();
    MixConstant(*child, 0.5f, {1.0f, 1.0f});
    child->GetResultingBuffer(out);
    EXPECT_EQ(out.fGain, AuTotalGainMax());
}

// What a bus's volume callback does to its matrix, each coefficient times this; 1 leaves the matrix.
f32 g_coefficientFactor = 1.0f;
void ScaleEveryCoefficient(AuSpeakerVolumeMatrixCallbackInfo* info) {
    if (g_coefficientFactor == 1.0f) return;
    const u32 stride = AuMatrixRowStride(info->outputConfig.NumChannels());
    for (u32 row = 0; row < info->inputConfig.NumChannels(); ++row)
        for (u32 column = 0; column < info->outputConfig.NumChannels(); ++column)
            info->pVolumes[row * stride + column] *= g_coefficientFactor;
}

struct BusMatrixCase {
    const char* name;
    bool callback;
    f32 factor;
};

void PrintTo(const BusMatrixCase& c, std::ostream* out) {
    *out << c.name;
}

class BusCallbackMatrixTest : public BusCallbackTest, public testing::WithParamInterface<BusMatrixCase> {};

// The matrix a bus's volume callback gives is heard as given for as long as it stands, whatever the
// bus's own volume does afterwards (the bus becoming active, SetVolume, OffsetVolume, a pan change
// that asks the callback again): a callback that changes nothing is heard as none, a raise within
// the total bound is heard whole, and only a coefficient whose product with the bus's gain passes
// the bound is held there. A coefficient that is not a number is 0 rather than a NaN in the
// parent's mix, and an infinite one is held, not the matrix silenced. The child, stereo into a
// stereo parent, mixes 0.25 on each channel; each step's buffer is read once its ramp settled.
TEST_P(BusCallbackMatrixTest, IsHeardAsGivenForAsLongAsItStandsAndHeldOnlyPastTheBound) {
    const BusMatrixCase& c = GetParam();
    g_coefficientFactor = c.factor;
    if (c.callback)
        ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, ScaleEveryCoefficient), AuResultSuccess);
    FakeBusNode& parentNode = Node(1);
    FakeBusNode& childNode = Node(2, &parentNode);
    CAuOutputBus* parent = Bus(parentNode);
    CAuOutputBus* child = Bus(childNode);
    ASSERT_TRUE(parent && child);
    // The parent's first and last samples of each channel.
    const auto mix = [&] {
        std::vector<f32> heard;
        for (const std::vector<f32>& channel : MixChild(*parent, *child))
            for (u32 frame : {0u, kFrames - 1u})
                heard.push_back(channel[frame]);
        return heard;
    };
    const f32 top = AuTotalGainMax();
    const auto expectHeard = [&](const std::vector<f32>& heard, f32 gain, const char* step) {
        SCOPED_TRACE(step);
        for (f32 sample : heard) {
            if (std::isnan(c.factor))
                EXPECT_EQ(sample, 0.0f);
            else if (!(c.factor * gain <= top))
                EXPECT_NEAR(sample, 0.25f * top, 1e-5f) << "held at the bound";
            else
                EXPECT_EQ(sample, 0.25f * (c.factor * gain)) << "heard as given, to the last bit";
        }
    };
    expectHeard(mix(), AuDbToLinear(0.0f), "the bus becomes active at 0 dB");
    expectHeard(mix(), AuDbToLinear(0.0f), "the next buffer");
    child->SetVolume(-6.0f);
    mix();
    expectHeard(mix(), AuDbToLinear(-6.0f), "its volume set to -6 dB");
    child->OffsetVolume(3.0f);
    expectHeard(mix(), AuDbToLinear(-3.0f), "offset by +3 dB");
    // The bus does not pan itself: its matrix comes back the same, and the callback's with it.
    child->SetParam(AuBusProperty_PanLR, 30.0f);
    mix();
    expectHeard(mix(), AuDbToLinear(-3.0f), "its matrix computed again");
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, BusCallbackMatrixTest,
    testing::Values(BusMatrixCase{"NoCallback", false, 1.0f}, BusMatrixCase{"ChangesNothing", true, 1.0f},
                    BusMatrixCase{"Halves", true, 0.5f}, BusMatrixCase{"DoublesWithinTheBound", true, 2.0f},
                    BusMatrixCase{"RaisedPastTheBound", true, 100.0f},
                    BusMatrixCase{"Infinite", true, std::numeric_limits<f32>::infinity()},
                    BusMatrixCase{"NotANumber", true, std::numeric_limits<f32>::quiet_NaN()}),
    [](const testing::TestParamInfo<BusMatrixCase>& info) { return std::string(info.param.name); });

struct TakenAwayCase {
    const char* name;
    f32 factor;                         // the callback's raise of every coefficient
    AuChannelConfig layout;             // the child's, into a stereo parent
    f32 beforeDb = 0.0f;                // the child's volume while the callback stands
    f32 afterDb = AU_TOTAL_GAIN_MAX_DB; // set once it is taken away
};

void PrintTo(const TakenAwayCase& c, std::ostream* out) {
    *out << c.name;
}

class BusCallbackTakenAwayTest : public BusCallbackTest, public testing::WithParamInterface<TakenAwayCase> {};

// A bus whose volume callback raised its matrix, beside a twin bus that never had a callback, each
// mixed into a parent of its own. While the callback stands, everything that reads the bus's level
// (its gain, the mixer services, the cumulative volume the voices' threshold reads, the level
// window, the meter) reads its own volume as the twin's does: only the gain its mix goes to the
// parent with is held. Once the callback is taken away (as RegisterBusVolumeCallback(bus, nullptr)
// does), the bus is heard as the twin, sample for sample, at its volume then and at any it is set to.
TEST_P(BusCallbackTakenAwayTest, LeavesTheBusAsIfItHadNeverBeenRegistered) {
    const TakenAwayCase& c = GetParam();
    g_coefficientFactor = c.factor;
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, ScaleEveryCoefficient), AuResultSuccess);
    FakeBusNode* nodes[2][2] = {{&Node(1), nullptr}, {&Node(3), nullptr}};
    nodes[0][1] = &Node(2, nodes[0][0]);
    nodes[1][1] = &Node(4, nodes[1][0]);
    CAuOutputBus* parents[2];
    CAuOutputBus* children[2];
    for (u32 i = 0; i < 2; ++i) {
        nodes[i][1]->config = c.layout;
        nodes[i][1]->dynamicRange = true;
        parents[i] = Bus(*nodes[i][0]);
        children[i] = Bus(*nodes[i][1]);
        ASSERT_TRUE(parents[i] && children[i]);
        m_graph.SetBusMeteringFlags(nodes[i][1]->id, AU_EnableBusMeter_Peak);
    }
    CAuOutputBus& child = *children[0];
    CAuOutputBus& twin = *children[1];
    ASSERT_TRUE(child.HasVolumeCallback());
    ASSERT_FALSE(twin.HasVolumeCallback());
    // One buffer of each child into its parent: both channels of each parent at the last sample.
    const auto mix = [&] {
        std::vector<f32> heard[2];
        for (u32 i = 0; i < 2; ++i)
            for (const std::vector<f32>& channel : MixChild(*parents[i], *children[i]))
                heard[i].push_back(channel.back());
        m_graph.UpdateVolumes();
        m_graph.UpdateDynamicRanges();
        EXPECT_EQ(child.Gain(), twin.Gain());
        EXPECT_EQ(static_cast<AU::IAuMixerPluginContext&>(child).GetBusGain(),
                  static_cast<AU::IAuMixerPluginContext&>(twin).GetBusGain());
        EXPECT_EQ(child.CumulativeVolume(), twin.CumulativeVolume()) << "what the voices' threshold reads";
        EXPECT_EQ(child.ResultingGainDb(), twin.ResultingGainDb()) << "the level window";
        EXPECT_EQ(child.Meter()->pPeak[0], twin.Meter()->pPeak[0]) << "the meter";
        return std::pair{heard[0], heard[1]};
    };
    const auto setVolume = [&](f32 dB) {
        child.SetVolume(dB);
        twin.SetVolume(dB);
    };
    {
        SCOPED_TRACE("while the callback stands");
        mix();
        setVolume(c.beforeDb);
        mix();
        mix();
    }
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, nullptr), AuResultSuccess);
    m_graph.EnableBusVolumeCallback(2, false);
    const auto expectAsTheTwin = [&](const char* step) {
        SCOPED_TRACE(step);
        mix(); // the ramp from what was heard
        const auto [heard, expected] = mix();
        EXPECT_EQ(heard, expected);
        if (c.layout == kStereo) EXPECT_FLOAT_EQ(heard[0], 0.25f * child.Gain()) << "at its own volume";
    };
    expectAsTheTwin("taken away");
    setVolume(c.afterDb);
    expectAsTheTwin("its volume set again");
    child.OffsetVolume(0.0f);
    twin.OffsetVolume(0.0f);
    expectAsTheTwin("its volume offset");
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, BusCallbackTakenAwayTest,
    testing::Values(TakenAwayCase{"ChangesNothing", 1.0f, kStereo},
                    TakenAwayCase{"DoublesThenAtTheBound", 2.0f, kStereo},
                    TakenAwayCase{"DoublesThenAt9Db", 2.0f, kStereo, 0.0f, 9.0f},
                    TakenAwayCase{"PastTheBound", 8.0f, kStereo, 0.0f, 0.0f},
                    TakenAwayCase{"PastTheBoundAt6Db", 100.0f, kStereo, 6.0f, 6.0f},
                    TakenAwayCase{"Huge", 1e30f, kStereo},
                    TakenAwayCase{"Infinite", std::numeric_limits<f32>::infinity(), kStereo},
                    TakenAwayCase{"NotANumber", std::numeric_limits<f32>::quiet_NaN(), kStereo},
                    TakenAwayCase{"MonoChildHalves", 0.5f, kMono},
                    TakenAwayCase{"MonoChildDoubles", 2.0f, kMono},
                    TakenAwayCase{"MonoChildPastTheBound", 100.0f, kMono}),
    [](const testing::TestParamInfo<TakenAwayCase>& info) { return std::string(info.param.name); });

// A volume callback's raise that comes or goes with a new matrix (here at a pan change) is held
// from the first sample of the parent's ramp: every sample of that buffer and of the next lies
// between the level before and the level after, never past the bound nor dipping below both. The
// child, stereo into a stereo parent at 0 dB, mixes 0.25 on each channel.
TEST_F(BusCallbackTest, ARaiseThatComesOrGoesWithTheMatrixIsHeldFromItsFirstSample) {
    struct Change {
        f32 from, to;
    };
    const Change changes[] = {{1.0f, 100.0f},
                              {100.0f, 1.0f},
                              {2.0f, 100.0f},
                              {100.0f, 2.0f},
                              {1.0f, std::numeric_limits<f32>::infinity()},
                              {std::numeric_limits<f32>::infinity(), 0.5f}};
    ASSERT_EQ(m_playing.BusCallbacks().SetVolumeCallback(2, ScaleEveryCoefficient), AuResultSuccess);
    const f32 top = AuTotalGainMax();
    const f32 unity = AuDbToLinear(0.0f);
    const auto level = [&](f32 factor) { return 0.25f * std::fmin(factor * unity, top); };
    u32 id = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(testing::Message() << "x" << change.from << " then x" << change.to);
        g_coefficientFactor = change.from;
        FakeBusNode& parentNode = Node(id);
        FakeBusNode& childNode = Node(2, &parentNode);
        id += 2;
        CAuOutputBus* parent = Bus(parentNode);
        CAuOutputBus* child = Bus(childNode);
        ASSERT_TRUE(parent && child);
        // The parent's channel 0.
        const auto mix = [&] { return MixChild(*parent, *child)[0]; };
        mix();
        EXPECT_NEAR(mix().back(), level(change.from), 1e-5f) << "settled";
        g_coefficientFactor = change.to;
        child->SetParam(AuBusProperty_PanLR, 30.0f);
        const f32 low = std::fmin(level(change.from), level(change.to)) * (1.0f - 1e-5f);
        const f32 high = std::fmax(level(change.from), level(change.to)) * (1.0f + 1e-5f);
        for (const char* buffer : {"the ramp", "the next buffer"}) {
            const std::vector<f32> heard = mix();
            const auto [least, most] = std::minmax_element(heard.begin(), heard.end());
            EXPECT_GE(*least, low) << buffer;
            EXPECT_LE(*most, high) << buffer;
        }
        EXPECT_NEAR(mix().back(), level(change.to), 1e-5f) << "settled";
        m_graph.DestroyAllBusses();
    }
}

TEST_F(MixBusTest, EffectsHoldingMediaThatLeaveAreTornDownAndMadeAgainWhenTheBusNextMixes) {
    using voicetest::g_mixer;
    CAuBankMgr bank;
    ASSERT_EQ(bank.Init(), AuResultSuccess);
    g_pBankMgr = &bank;
    std::vector<u8> impulse(64, 0x21), table(48, 0x42), elsewhere(16, 0);
    const AuSourceSettings media[2] = {{0x700, impulse.data(), static_cast<u32>(impulse.size())},
                                       {0x701, table.data(), static_cast<u32>(table.size())}};
    ASSERT_EQ(bank.SetMedia(media, 2), AuResultSuccess);
    voicetest::RegisterTestMixer();
    g_mixer.uMediaIndex = 0;
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, 900, CreateCountingEffect,
                                             CreateCountingParams),
              AuResultSuccess);
    // The mixer's media index 0 names the impulse, the insert's the table.
    bankgen::PluginSettingsRecord mixerRecord;
    mixerRecord.type = bankgen::HierarchyType::SharedPluginSettings;
    mixerRecord.id = 0x3A1;
    mixerRecord.plugin = voicetest::TestMixerKey();
    mixerRecord.media = {{0, 0x700}};
    bankgen::PluginSettingsRecord insertRecord = mixerRecord;
    insertRecord.id = 0x900;
    insertRecord.plugin = CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, 900);
    insertRecord.media = {{0, 0x701}};
    CAuPluginSettings* mixer = m_settings.Load(mixerRecord);
    CAuPluginSettings* insert = m_settings.Load(insertRecord);
    ASSERT_TRUE(mixer && insert);
    FakeBusNode& node = Node(1);
    node.mixerSettings = mixer;
    node.effectSlot = 0;
    node.effectSettings = insert;
    CAuOutputBus* bus = Bus(node);
    ASSERT_NE(bus, nullptr);
    auto frame = [&] {
        MixConstant(*bus, 0.1f, {1.0f, 1.0f});
        AuPipelineBuffer out;
        bus->GetResultingBuffer(out);
        bus->ClearBuffer();
    };
    frame();
    EXPECT_EQ(g_mixer.pMedia, impulse.data());
    EXPECT_EQ(g_fx.media, table.data());

    struct Case {
        const char* name;
        const u8* data;
        u32 size;
        bool tornDown;
    } cases[] = {
        {"other bytes", elsewhere.data(), 16, false},
        {"the bytes just before", impulse.data() - 8, 8, false},
        {"the mixer's media", impulse.data(), 64, true},
        {"a range holding the insert's", table.data() - 4, 8, true},
    };
    for (const Case& c : cases) {
        const int terms = g_fx.terms;
        m_graph.ReleaseEffectsUsingData(c.data, c.size);
        EXPECT_EQ(bus->MixerPlugin() == nullptr, c.tornDown) << c.name;
        EXPECT_EQ(bus->InsertEffect(0) == nullptr, c.tornDown) << c.name;
        EXPECT_EQ(g_fx.terms - terms, c.tornDown ? 1 : 0) << c.name;
        EXPECT_EQ(g_mixer.live, c.tornDown ? 0 : 1) << c.name;
        EXPECT_EQ(mixer->m_lRef, c.tornDown ? 1u : 2u) << c.name;
        frame();
        EXPECT_NE(bus->MixerPlugin(), nullptr) << c.name << ": made again";
        EXPECT_NE(bus->InsertEffect(0), nullptr) << c.name << ": made again";
    }
    m_graph.DestroyAllBusses();
    // Every media reference went back with its plug-in: the bank can let go of both.
    EXPECT_EQ(bank.UnsetMedia(media, 2), AuResultSuccess);
    g_pBankMgr = nullptr;
    bank.Term();
}

// The game withdraws the block a bus's mixer and insert were served, having set the same media
// elsewhere: plug-ins that can take them from there play on with them, and the old references go
// back; a bus where one cannot, or where the media are nowhere else, tears its plug-ins down.
TEST_F(MixBusTest, EffectsHoldingMediaThatLeaveTakeTheirOtherCopyWhenTheyCan) {
    using voicetest::g_mixer;
    CAuBankMgr bank;
    ASSERT_EQ(bank.Init(), AuResultSuccess);
    g_pBankMgr = &bank;
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, 900, CreateCountingEffect,
                                             CreateCountingParams),
              AuResultSuccess);
    // One block holds the mixer's impulse and the insert's table; their copies lie elsewhere.
    voicetest::RegisterTestMixer();
    std::vector<u8> block(112, 0x21), impulse(64, 0x31), table(48, 0x32);
    const AuSourceSettings first[2] = {{0x700, block.data(), 64}, {0x701, block.data() + 64, 48}};
    const AuSourceSettings copies[2] = {{0x700, impulse.data(), 64}, {0x701, table.data(), 48}};
    struct Case {
        const char* name;
        bool copies, mixerTakes, insertTakes;
    } cases[] = {
        {"both take the copies", true, true, true},
        {"the mixer cannot", true, false, true},
        {"the insert cannot", true, true, false},
        {"no copies", false, true, true},
    };
    u32 id = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(bank.SetMedia(first, 2), AuResultSuccess) << c.name;
        if (c.copies) {
            ASSERT_EQ(bank.SetMedia(copies, 2), AuResultSuccess) << c.name;
        }
        g_mixer = voicetest::TestMixerControl{};
        g_mixer.uMediaIndex = 0;
        g_mixer.bTakesNewMedia = c.mixerTakes;
        g_fx = {};
        g_fx.takesNewMedia = c.insertTakes;
        bankgen::PluginSettingsRecord mixerRecord;
        mixerRecord.type = bankgen::HierarchyType::SharedPluginSettings;
        mixerRecord.id = 0x3A1 + ++id;
        mixerRecord.plugin = voicetest::TestMixerKey();
        mixerRecord.media = {{0, 0x700}};
        bankgen::PluginSettingsRecord insertRecord = mixerRecord;
        insertRecord.id = 0x900 + id;
        insertRecord.plugin = CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, 900);
        insertRecord.media = {{0, 0x701}};
        CAuPluginSettings* mixer = m_settings.Load(mixerRecord);
        CAuPluginSettings* insert = m_settings.Load(insertRecord);
        ASSERT_TRUE(mixer && insert) << c.name;
        FakeBusNode& node = Node(id);
        node.mixerSettings = mixer;
        node.effectSlot = 0;
        node.effectSettings = insert;
        CAuOutputBus* bus = Bus(node);
        ASSERT_NE(bus, nullptr) << c.name;
        MixConstant(*bus, 0.1f, {1.0f, 1.0f});
        ASSERT_EQ(g_mixer.pMedia, block.data()) << c.name;
        ASSERT_EQ(g_fx.media, block.data() + 64) << c.name;
        EXPECT_EQ(bank.MediaRefCount(0x700), c.copies ? 3 : 2) << c.name;

        // Withdrawn as UnsetMedia does it: out of the table first, then from the plug-ins.
        ASSERT_EQ(bank.UnsetMedia(first, 2), AuResultSuccess) << c.name;
        m_graph.ReleaseEffectsUsingData(block.data(), static_cast<u32>(block.size()));
        const bool kept = c.copies && c.mixerTakes && c.insertTakes;
        EXPECT_EQ(bus->MixerPlugin() != nullptr, kept) << c.name;
        EXPECT_EQ(bus->InsertEffect(0) != nullptr, kept) << c.name;
        EXPECT_FALSE(bus->UsesData(block.data(), static_cast<u32>(block.size()))) << c.name;
        if (kept) {
            EXPECT_EQ(g_mixer.pMedia, impulse.data()) << c.name;
            EXPECT_EQ(g_fx.media, table.data()) << c.name;
        }
        // The copies' own reference, and one per plug-in that holds them.
        EXPECT_EQ(bank.MediaRefCount(0x700), c.copies ? 1 + (kept ? 1 : 0) : 0) << c.name;
        EXPECT_EQ(bank.MediaRefCount(0x701), c.copies ? 1 + (kept ? 1 : 0) : 0) << c.name;
        bus->ClearBuffer();
        m_graph.DestroyAllBusses();
        if (c.copies) {
            ASSERT_EQ(bank.UnsetMedia(copies, 2), AuResultSuccess) << c.name;
        }
        EXPECT_EQ(bank.MediaEntryCount(), 0u) << c.name;
    }
    g_pBankMgr = nullptr;
    bank.Term();
}

// The level window: a voice's excess over the floor lifts its level by the ratio, the top of the
// loudest voice holds the quieter ones down, the floor holds the level up.
TEST(LevelWindowTest, WindowTopRatioAndFloor) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Row {
        f32 loudest, top, ratio, floor, expectedLevel;
    } rows[] = {
        {-20.0f, -10.0f, 0.5f, -60.0f, -10.0f},
        {0.0f, -10.0f, 0.5f, -60.0f, -10.0f},
        {0.0f, -10.0f, 1.0f, -60.0f, 0.0f},
        {0.0f, -10.0f, 0.0f, -60.0f, -10.0f},
        {-20.0f, -30.0f, 0.0f, -12.0f, -12.0f},
        {-4096.0f, -10.0f, 0.5f, -60.0f, -10.0f},
        {0.0f, 800.0f, 0.0f, -60.0f, 800.0f},
        {0.0f, -40.0f, 0.5f, -60.0f, -30.0f},
        // A voice 14 dB over a -20 dB floor at 4:1, before its bus computed (the top silent) and
        // once the top holds its own compressed level: the same level, not lowered twice.
        {-6.0f, AU_MIX_SILENT_DB, 0.75f, -20.0f, -9.5f},
        {-6.0f, -9.5f, 0.75f, -20.0f, -9.5f},
        {nan, -10.0f, 0.5f, -60.0f, -10.0f},
    };
    for (const Row& row : rows) {
        AuLevelWindow window{row.top, row.ratio, row.floor, 0.5f};
        const f32 expected =
            -row.expectedLevel * 0.05f < -37.0f ? 0.0f : AuDbToLinear(-row.expectedLevel) * 0.5f;
        EXPECT_FLOAT_EQ(AuLevelWindowGain(row.loudest, window), expected) << row.loudest << " " << row.top;
    }
}

TEST(AuxSendsTest, AtMostEightSendsAndNoneAfterAnEmptyOne) {
    AuAuxSend given[10];
    for (u32 i = 0; i < 10; ++i)
        given[i] = {100 + i, 0.1f * f32(i + 1)};
    AuAuxSend list[CAuPlaybackInstance::kMaxAuxSends] = {};
    EXPECT_EQ(AuTakeAuxSends(given, 9, list), 8u);
    EXPECT_EQ(list[7].busID, 107u);
    given[3].busID = 0;
    EXPECT_EQ(AuTakeAuxSends(given, 9, list), 3u);
    EXPECT_EQ(AuTakeAuxSends(given, 0, list), 0u);
}

TEST_F(MixBusTest, AChannelCountChangeRebuildsTheMatricesWithoutARamp) {
    FakeBusNode& node = Node(1);
    CAuOutputBus* bus = Bus(node);
    ASSERT_TRUE(bus);
    CAuVoiceOutput* output =
        CAuVoiceOutput::Create(nullptr, bus, AuAudioOutputType_Main, 0, CAuVoiceOutput::kDry, false, false);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(bus->NumInputs(), 1u);
    output->fGain = 0.5f;
    output->UpdateMatrices(kMono, 0.5f, 1.0f, 1.0f, false, 1.0f, true);
    output->fGain = 0.8f;
    output->UpdateMatrices(kMono, 0.5f, 1.0f, 1.0f, false, 1.0f, false);
    EXPECT_EQ(output->fPrevVolume, 0.5f); // the same layout ramps
    EXPECT_EQ(output->fVolume, 0.8f);
    output->fGain = 0.6f;
    output->UpdateMatrices(kStereo, 0.5f, 1.0f, 1.0f, false, 1.0f, false);
    EXPECT_EQ(output->MatrixRebuilds(), 2u);
    EXPECT_EQ(output->MatrixInputs(), 2u);
    EXPECT_EQ(output->fPrevVolume, 0.6f);
    EXPECT_EQ(output->fVolume, 0.6f);
    for (u32 i = 0; i < 2 * AuMatrixRowStride(2); ++i)
        EXPECT_EQ(output->pPrevMatrix[i], output->pMatrix[i]) << i;
    EXPECT_EQ(output->pMatrix[0], 1.0f);
    CAuVoiceOutput::Destroy(output);
    EXPECT_EQ(bus->NumInputs(), 0u);
}

} // namespace
