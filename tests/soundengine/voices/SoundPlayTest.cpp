// A sound read from a bankgen record, played through the parameter node's play entry: the
// instance manager makes its instance with the media of the bank manager's table, the voice
// commands render it frame by frame into a fake bus, and the instance ends with the media.
#include "EdgeRise.h"
#include "LowerEnginePoolTest.h"
#include "TestPlugins.h"
#include "banks/AuBankMgr.h"
#include "core/AuObjectIndex.h"
#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuBus.h"
#include "hierarchy/AuPlaybackLimiter.h"
#include "hierarchy/AuSound.h"
#include "parameters/AuFastMath.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuDelayEffect.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuResampler.h"
#include "voices/AuVoiceCommands.h"
#include "voices/AuVoiceContext.h"

#include <AU/AuEffectPlugins.h>
#include <bankgen/Effects.h>
#include <bankgen/Media.h>
#include <bankgen/Records.h>

#include <gtest/gtest.h>
#include <win32_testing.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr u32 kSoundID = 0x5001;
constexpr u32 kMediaID = 0x6001;

// Fake bus the voice commands render into. MixVoice appends the first uValidFrames floats of each
// buffer to `mixed`, which for the mono media here is one value per frame. After a run, `mixed`
// therefore holds every rendered frame in order, and its size counts the frames a voice produced.
// The connect and disconnect tallies show a voice attaching and leaving.
class MixingBus final : public IAuVoiceBusses {
public:
    // Accepts every voice and only counts it. A test that sees connected == 1 knows the voice
    // reached the bus once.
    AURESULT ConnectVoice(CAuVoiceContext&, CAuPlaybackInstance&) noexcept override {
        ++connected;
        return AuResultSuccess;
    }
    void MixVoice(CAuVoiceContext&, AuPipelineBuffer& buffer) noexcept override {
        mixed.insert(mixed.end(), buffer.pData, buffer.pData + buffer.uValidFrames);
    }
    void DisconnectVoice(CAuVoiceContext&) noexcept override { ++disconnected; }

    // Grows across frames and is never trimmed by the bus itself. Tests that play more than once
    // clear it before the frame whose output they check.
    std::vector<f32> mixed;
    int connected = 0;
    int disconnected = 0;
};

// Fixture for the whole play path. SetUp wires the object index, bank manager, instance manager
// and voice command queue into their globals and registers the mono PCM media under kMediaID.
// TearDown undoes this in reverse and checks that nothing leaked.
class SoundPlayTest : public voicetest::LowerEnginePoolTest {
protected:
    // Passes 4u << 20, that is 4 MiB, to the pool fixture the lower engine allocates from.
    SoundPlayTest() : LowerEnginePoolTest(4u << 20) {}
    // Each global is set only after its object's Init succeeds. The media goes in last, so every
    // sound record built later can name kMediaID and find it in the bank manager's table.
    void SetUp() override {
        LowerEnginePoolTest::SetUp();
        CAuResampler::InitKernels();
        // Null platform settings, so the lower engine runs without platform-specific init settings
        // for these tests.
        CAuLowerEngine::SetPlatformInitSettings(nullptr);
        g_pIndex = &m_index;
        m_index.Init();
        ASSERT_EQ(m_bank.Init(), AuResultSuccess);
        g_pBankMgr = &m_bank;
        ASSERT_EQ(m_instances.InitEvents(), AuResultSuccess);
        g_pNodeInstances = &m_instances;
        ASSERT_EQ(m_commands.Init(AU_VOICE_COMMAND_POOL_ENTRIES), AuResultSuccess);
        // Every voice the commands start is connected to, and mixed into, m_bus.
        m_commands.SetBusses(&m_bus);
        g_pVoiceCommandQueue = &m_commands;

        // 2500 samples is less than three renders of 1024, so a voice needs three frames: 1024,
        // 1024 and then 452. For example, i = 1 gives 71 − 15000 = −14929, and i = 300 gives 21300
        // − 15000 = 6300. Values therefore stay in −15000..14999.
        m_samples.resize(2500);
        for (size_t i = 0; i < m_samples.size(); ++i)
            m_samples[i] = static_cast<i16>((i * 71) % 30000 - 15000);
        // One channel at 48000 Hz, so each sample is one frame and 48000 frames are one second.
        m_media = bankgen::MakePcmWave(m_samples, 1, 48000);
        // The table keeps the pointer into m_media, as the first test checks with pData. So
        // m_media must not be reallocated while registered. The effect test unsets the media
        // before it replaces the vector.
        const AuSourceSettings media{kMediaID, m_media.data(), static_cast<u32>(m_media.size())};
        ASSERT_EQ(m_bank.SetMedia(&media, 1), AuResultSuccess);
    }
    // Teardown order matters. The queue global is cleared before the commands terminate. Instances
    // end before the sound is released, and media are unset with the same settings they were set
    // with, before the bank manager terminates.
    void TearDown() override {
        g_pVoiceCommandQueue = nullptr;
        m_commands.Term();
        g_pNodeInstances = nullptr;
        m_instances.Term(false);
        // Tests that release their own sound in a loop null m_sound, so the sound is not released
        // twice here.
        if (m_sound) m_sound->Release();
        const AuSourceSettings media{kMediaID, m_media.data(), static_cast<u32>(m_media.size())};
        EXPECT_EQ(m_bank.UnsetMedia(&media, 1), AuResultSuccess);
        g_pBankMgr = nullptr;
        m_bank.Term();
        // An empty node table proves every sound, bus, leaf and attenuation a test created was
        // released.
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u);
        m_index.Term();
        g_pIndex = nullptr;
        // Pool usage back at its starting value means instances, voices, lists and activity blocks
        // were all given back.
        EXPECT_EQ(Used(), m_usedAtStart);
        LowerEnginePoolTest::TearDown();
    }
    // The audio thread's part of a frame that concerns voices.
    void Frame() {
        // Pending voices start first. Then the queued commands run, and waiting voices advance by
        // one buffer. Only then are the voices rendered, 1024 frames each, into m_bus. A voice
        // whose media ends mid-buffer delivers fewer valid frames and then disconnects.
        if (m_commands.HasVoicesToStart()) m_commands.StartPendingVoices();
        m_commands.ExecuteVoiceCommands();
        m_commands.AdvanceWaitingVoices(1024);
        m_commands.RenderVoices(true, 1024);
    }
    // Keeps the sound in m_sound so TearDown releases it. A test that reads a second sound into
    // the fixture must release and null the first.
    CAuSound* ReadSound(const bankgen::NodeCommon& node = {}) {
        m_sound = MakeSound(kSoundID, node);
        return m_sound;
    }
    // A sound of the test's media; the caller releases it.
    CAuSound* MakeSound(u32 id, const bankgen::NodeCommon& node) {
        bankgen::SoundRecord record;
        record.id = id;
        record.node = node;
        record.source.plugin = bankgen::kCodecPcm;
        record.source.sourceId = kMediaID;
        record.source.fileId = 0x47FD79D2;
        record.source.fileOffset = 0x80;
        record.source.inMemorySize = static_cast<u32>(m_media.size());
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(record, ctx);
        // An encoding error would hand SetInitialValues a payload that does not match the record.
        EXPECT_TRUE(ctx.errors.empty());
        CAuSound* sound = CAuSound::Create(id);
        EXPECT_EQ(sound->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
                  AuResultSuccess);
        return sound;
    }

    // Fixture members. The index, bank, instances and commands are each set up in SetUp and torn
    // down in TearDown. m_sound is the one node TearDown releases.
    CAuObjectIndex m_index;
    CAuBankMgr m_bank;
    CAuInstanceMgr m_instances;
    CAuVoiceCommands m_commands;
    MixingBus m_bus;
    std::vector<i16> m_samples;
    bankgen::Bytes m_media;
    CAuSound* m_sound = nullptr;
};

TEST_F(SoundPlayTest, APlayedPcmSoundRendersSampleForSampleAndItsInstanceEndsWithTheMedia) {
    CAuSound* sound = ReadSound();
    AuNodePlayParams params;
    params.playingID = 7;
    // ExecutePlay makes the instance synchronously, without a frame. The instance takes the media
    // pointer from the bank manager's table entry and adds the node's activity count.
    ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    ASSERT_EQ(m_instances.NumInstances(), 1u);
    CAuPlaybackInstance* instance = m_instances.FirstInstance();
    EXPECT_EQ(sound->FirstInstance(), instance);
    EXPECT_EQ(instance->GetSourceMedia().StorageKind(), AuSourceMedia::kStorageInMemory);
    EXPECT_EQ(instance->GetSourceMedia().uPluginID, bankgen::kCodecPcm);
    EXPECT_EQ(instance->GetSourceMedia().pData, m_media.data()) << "the bank manager's media";
    ASSERT_NE(sound->Activity(), nullptr);
    EXPECT_EQ(sound->Activity()->playing, 1u);

    // The voice needs three frames for its 2500 samples (1024 + 1024 + 452). The extra frames let
    // it stop and disconnect, which is why `mixed` ends exactly at 2500 values.
    for (int frame = 0; frame < 5; ++frame)
        Frame();
    EXPECT_EQ(m_bus.connected, 1);
    EXPECT_EQ(m_bus.disconnected, 1);
    ASSERT_EQ(m_bus.mixed.size(), m_samples.size());
    for (size_t i = 0; i < m_samples.size(); ++i)
        ASSERT_NEAR(m_bus.mixed[i], f32(m_samples[i]) / 32768.0f * voicetest::EdgeRise(i), 1e-6f) << i;
    // Stopped by the media's end, but the instance stays in the manager until its end event is
    // processed.
    EXPECT_TRUE(instance->IsStopped());

    // Its end event gives back the media, the node's count and the node's reference.
    m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
    m_instances.ProcessInstanceEvents();
    EXPECT_EQ(m_instances.NumInstances(), 0u);
    EXPECT_EQ(sound->FirstInstance(), nullptr);
    EXPECT_EQ(sound->Activity(), nullptr);
}

TEST_F(SoundPlayTest, NodeCallsReachOnlyTheMatchingInstances) {
    CAuSound* sound = ReadSound();
    // These pointer values serve only as distinct game-object keys for matching. The tests pass
    // them through but never dereference them.
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    // Plays a with ID 7, b with ID 8, then a again with ID 7. So two instances share playing ID 7
    // and differ only from b's instance by object.
    for (CAuRegisteredObj* object : {a, b, a}) {
        AuNodePlayParams params;
        params.playingID = object == a ? 7 : 8;
        params.pGameObj = object;
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    }
    ASSERT_EQ(m_instances.NumInstances(), 3u);
    EXPECT_EQ(sound->Activity()->playing, 3u);
    // Pause with object a matches both of a's instances, whatever their playing ID.
    EXPECT_EQ(sound->Pause(a, 0, 0, AuCurveInterpolation_Linear), AuResultSuccess);
    u32 paused = 0;
    for (CAuPlaybackInstance* i = sound->FirstInstance(); i; i = i->NextOfNode()) {
        EXPECT_EQ(i->IsPaused(), i->Key().pGameObj == a);
        paused += i->IsPaused();
    }
    EXPECT_EQ(paused, 2u);
    // A null object matches every object, and playing ID 8 narrows the stop to b's single
    // instance. No Frame has run, so no voice exists and the stop takes effect immediately.
    EXPECT_EQ(sound->Stop(nullptr, 8, 0, AuCurveInterpolation_Linear), AuResultSuccess);
    for (CAuPlaybackInstance* i = sound->FirstInstance(); i; i = i->NextOfNode())
        EXPECT_EQ(i->IsStopped(), i->Key().playingID == 8) << "without a voice yet a stop is at once";

    AuNodePlayParams noID;
    EXPECT_EQ(sound->ExecutePlay(noID), AuResultFail) << "an instance needs a playing ID";
    // The refused play leaves the instance count and the activity count unchanged.
    EXPECT_EQ(m_instances.NumInstances(), 3u);
}

// A new instance starts from the values of its sound and the nodes above it, with the ranged
// offsets drawn once; a later change of the sound adds its difference once.
TEST_F(SoundPlayTest, AnInstanceStartsWithItsNodesValuesAndALaterChangeAddsItsDifferenceOnce) {
    // rand() / 32767 of the script: 8192 draws a quarter of the range, 16384 about half of it.
    const f32 quarter = 8192.0f / 32767.0f, half = 16384.0f / 32767.0f;
    // Per case: the sound's and the parent's properties, the sound's ranges, the scripted rand()
    // values, and the expected instance values. The filters are kept as {bank sum, ranged offset}
    // pairs so the later checks can add to their total.
    struct Case {
        const char* name;
        std::vector<bankgen::Prop> props, parentProps;
        std::vector<bankgen::RangedValue> ranges;
        std::vector<int> script;
        f32 volume, pitch, filter1[2], filter2[2];
    };
    // Worked cases, with property IDs as the expectations use them (0 volume, 2 pitch, 3 and 4 the
    // two filters). The ranged volume is −2 + (−8 + 0.250008 × 12) ≈ −6.9999 dB. Pitch is 1200 −
    // 100 = 1100. The first filter is 10 + 5 from the parent, plus about half of the range 0..40.
    // The second filter is 20, plus −4 from a range of one value that draws nothing.
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, 0.0f, 0.0f, {0, 0}, {0, 0}},
        {"the sound at -6 dB", {bankgen::PropF(0, -6.0f)}, {}, {}, {}, -6.0f, 0.0f, {0, 0}, {0, 0}},
        {"and its parent at -3 dB",
         {bankgen::PropF(0, -6.0f)},
         {bankgen::PropF(0, -3.0f)},
         {},
         {},
         -9.0f,
         0.0f,
         {0, 0},
         {0, 0}},
        {"a ranged volume",
         {bankgen::PropF(0, -2.0f)},
         {},
         {bankgen::RangeF(0, -8.0f, 4.0f)},
         {8192},
         -2.0f - 8.0f + quarter * 12.0f,
         0.0f,
         {0, 0},
         {0, 0}},
        {"an octave up",
         {bankgen::PropF(2, 1200.0f)},
         {bankgen::PropF(2, -100.0f)},
         {},
         {},
         0.0f,
         1100.0f,
         {0, 0},
         {0, 0}},
        {"ranged filters, drawn in order",
         {bankgen::PropF(3, 10.0f), bankgen::PropF(4, 20.0f)},
         {bankgen::PropF(3, 5.0f)},
         {bankgen::RangeF(3, 0.0f, 40.0f), bankgen::RangeF(4, -4.0f, -4.0f)},
         {16384},
         0.0f,
         0.0f,
         {15.0f, half * 40.0f},
         {20.0f, -4.0f}},
    };
    // Each case builds a fresh parent and a fresh sound and tears both down at the end. The
    // instance values then come from that case's properties alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bankgen::NodeCommon parentNode;
        parentNode.props = c.parentProps;
        CAuSound* parent = MakeSound(kSoundID + 1, parentNode);
        bankgen::NodeCommon node;
        node.props = c.props;
        node.ranges = c.ranges;
        CAuSound* sound = ReadSound(node);
        // Linking the parent is what makes the parent's properties add to the sound's at play
        // time, as in −6 + −3 = −9.
        sound->SetParent(parent);
        win32test::ResetRandScript();
        // The script feeds rand() in order. In the filter case, one scripted value serves property
        // 3's range, and the single-value range of property 4 consumes none.
        win32test::ScriptRand(c.script.data(), c.script.size());
        AuNodePlayParams params;
        params.playingID = 7;
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        EXPECT_EQ(win32test::RandCallCount(), c.script.size()) << "a range of one value draws nothing";
        win32test::ResetRandScript();
        CAuPlaybackInstance* instance = sound->FirstInstance();
        ASSERT_NE(instance, nullptr);
        EXPECT_FLOAT_EQ(instance->VolumeOffsetDb(), c.volume);
        EXPECT_FLOAT_EQ(instance->VolumeDb(), c.volume);
        EXPECT_FLOAT_EQ(instance->Pitch(), c.pitch);
        EXPECT_FLOAT_EQ(instance->Filter1(), c.filter1[0] + c.filter1[1]);
        EXPECT_FLOAT_EQ(instance->Filter2(), c.filter2[0] + c.filter2[1]);

        // Set on the sound by an action: the difference to what the sound had, once; setting
        // the same value again changes nothing.
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(sound->SetValueFromAction(0, -4.0f, nullptr, 0, AuCurveInterpolation_Linear, 0),
                      AuResultSuccess);
        // Filter 1 gets +2 on top of the bank and ranged values, which shows an action change adds
        // to the drawn offset instead of replacing it.
        ASSERT_EQ(sound->SetValueFromAction(3, 2.0f, nullptr, 0, AuCurveInterpolation_Linear, 0),
                  AuResultSuccess);
        EXPECT_FLOAT_EQ(instance->VolumeDb(), c.volume - 4.0f);
        EXPECT_FLOAT_EQ(instance->Filter1(), c.filter1[0] + c.filter1[1] + 2.0f);

        // A second play takes the run-time value with the bank's.
        params.playingID = 8;
        // The same script is replayed, so the ranged case draws the same offset for the second
        // instance and the −4 comparison holds.
        win32test::ScriptRand(c.script.data(), c.script.size());
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        win32test::ResetRandScript();
        // The node's instance list puts the newest first, so FirstInstance is now the play with ID
        // 8.
        ASSERT_EQ(sound->FirstInstance()->Key().playingID, 8u);
        EXPECT_FLOAT_EQ(sound->FirstInstance()->VolumeDb(), c.volume - 4.0f);

        // Ends every instance of the manager, including both plays of this case, before the nodes
        // go. The parent link is cut before the parent's release.
        for (CAuPlaybackInstance* i = m_instances.FirstInstance(); i; i = i->NextInstance())
            m_instances.QueueInstanceEvent(i, AuInstanceEvent::kEnd, 0, 0.0f);
        m_instances.ProcessInstanceEvents();
        sound->SetParent(nullptr);
        parent->Release();
        // Releases the case's sound through m_sound, whose pointer is nulled so TearDown does not
        // release it again.
        m_sound->Release();
        m_sound = nullptr;
    }
}

// The sound's sends and its source level reach the instance with its volume; the envelope
// threshold is the root's (property 32, 12 by default).
TEST_F(SoundPlayTest, TheSoundsSendsAndSourceLevelReachItsInstance) {
    bankgen::NodeCommon node;
    node.auxBits = 0x0F; // own and use game-defined sends, own user sends with their busses
    // Two user-send busses and two empty slots. Only the non-zero busses become sends, which is
    // why GetAuxSends reports 2.
    node.userAux = {0x90, 0x91, 0, 0};
    // Properties 18 and 19 are the levels of the two user sends, 22 the game-defined send volume
    // and 33 the source offset, as the checks below read them.
    node.props = {bankgen::PropF(18, -3.0f), bankgen::PropF(19, -6.0f), bankgen::PropF(22, -2.0f),
                  bankgen::PropF(33, -1.5f)};
    CAuSound* sound = ReadSound(node);
    AuNodePlayParams params;
    params.playingID = 7;
    ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    CAuPlaybackInstance* instance = sound->FirstInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_FLOAT_EQ(instance->GameSendVolumeDb(), -2.0f);
    EXPECT_FLOAT_EQ(instance->SourceOffset(), -1.5f);
    EXPECT_FLOAT_EQ(instance->EnvelopeThreshold(), 12.0f);
    AuAuxSend sends[CAuPlaybackInstance::kMaxAuxSends];
    ASSERT_EQ(instance->GetAuxSends(sends), 2u);
    EXPECT_EQ(sends[0].busID, 0x90u);
    // Send levels reach the instance as linear gains converted from the dB properties. The
    // game-send volume and source offset stay in dB.
    EXPECT_FLOAT_EQ(sends[0].fLevel, AuDbToLinear(-3.0f));
    EXPECT_EQ(sends[1].busID, 0x91u);
    EXPECT_FLOAT_EQ(sends[1].fLevel, AuDbToLinear(-6.0f));
    m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
    m_instances.ProcessInstanceEvents();
}

// The sound's two audio-output settings turn envelope tracking (bit 3) and the media's
// normalisation gain (bit 2) on for its instances; its instances see it as a sound (kind 4).
TEST_F(SoundPlayTest, TheSoundsAudioOutputSettingsAndKindReachItsInstances) {
    const struct {
        u8 flags;
        bool track, normalise;
    } cases[] = {{0x00, false, false}, {0x08, true, false}, {0x04, false, true}, {0x0F, true, true}};
    for (const auto& c : cases) {
        bankgen::NodeCommon node;
        node.outputFlags = c.flags;
        CAuSound* sound = ReadSound(node);
        AuNodePlayParams params;
        params.playingID = 7;
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        CAuPlaybackInstance* instance = sound->FirstInstance();
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->TracksEnvelope(), c.track) << int(c.flags);
        EXPECT_EQ(instance->Normalises(), c.normalise) << int(c.flags);
        // Checked through the instance's node, so every instance of a sound reports the same kind.
        EXPECT_EQ(instance->Node()->ClassKind(), 4u);
        m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
        m_instances.ProcessInstanceEvents();
        m_sound->Release();
        m_sound = nullptr;
    }
}

// Instance limits: which play gives way when one more would exceed a node's or a bus's limit.
class PlayLimitTest : public SoundPlayTest {
protected:
    // Each call takes the next playing ID. A test that reads a second sound and expects the IDs to
    // start over resets m_playingID.
    AURESULT PlayFor(CAuRegisteredObj* gameObj) {
        AuNodePlayParams params;
        params.playingID = ++m_playingID;
        params.pGameObj = gameObj;
        return m_sound->ExecutePlay(params);
    }
    // Walks the instance manager's list, in which the oldest instance comes first. The tests take
    // front() and all[0] as the oldest play.
    std::vector<CAuPlaybackInstance*> Instances() const {
        std::vector<CAuPlaybackInstance*> all;
        for (CAuPlaybackInstance* i = m_instances.FirstInstance(); i; i = i->NextInstance())
            all.push_back(i);
        return all;
    }
    static bool StoppedByLimit(const CAuPlaybackInstance* instance) {
        return instance->Flags() & CAuPlaybackInstance::kFlagStopByLimit;
    }
    // Queues an end for every instance, then processes them all at once. When the last end is
    // processed, the node's lists and activity block go.
    void EndAll() {
        for (CAuPlaybackInstance* instance : Instances())
            m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
        m_instances.ProcessInstanceEvents();
    }
    // Builds a bus from an encoded BusRecord through a record cursor. Here flags2 = 4 gives the
    // bus its own limit and maxInstances its size; 0 means none yet.
    static CAuBus* MakeBus(u32 id, u8 flags2, u16 maxInstances) {
        CAuBus* bus = CAuBus::Create(id);
        bankgen::BusRecord record;
        record.id = id;
        record.flags2 = flags2;
        record.maxInstances = maxInstances;
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
        AuRecordCursor cursor(payload.data(), static_cast<u32>(payload.size()));
        EXPECT_EQ(bus->SetInitialValues(cursor), AuResultSuccess);
        return bus;
    }
    // A curve that hands the game parameter's value to the target unchanged.
    static bankgen::RtpcCurve Identity(u32 gameParameter, u32 target) {
        // Two points, (0, 0) and (100, 100), so a game parameter value passes to the target
        // unchanged within that range.
        bankgen::RtpcCurve curve;
        curve.gameParameter = gameParameter;
        curve.target = target;
        curve.curveId = 1;
        curve.points = {{0, 0, 4}, {100, 100, 4}};
        return curve;
    }
    u32 m_playingID = 0;
};

// Stands in for the instance manager's choice: names the victim it is given and stops nothing.
class ChosenVictim final : public IAuPlaybackLimits {
public:
    // Records which list was consulted and at what priority, then names the preset victim without
    // stopping it. Tests install it in g_pPlaybackLimits around a single call and restore the
    // instance manager right after.
    AURESULT ApplyPlaybackLimit(const CAuPlaybackLimiter& list, u16, f32 priority, CAuRegisteredObj*, bool,
                                bool, CAuPlaybackInstance*& out) noexcept override {
        lists.push_back(&list);
        priorities.push_back(priority);
        out = victim;
        return AuResultSuccess;
    }
    CAuPlaybackInstance* victim = nullptr;
    std::vector<const CAuPlaybackLimiter*> lists;
    std::vector<f32> priorities;
};

// The node has a limit of two. Per object, a and b get separate lists (two lists of kind 1). With
// one limit for all objects, there is a single list of two that b's play must also get into.
TEST_F(PlayLimitTest, ANodeLimitStopsTheOldestOrRefusesTheNewPlayByItsOrderFlagAndScope) {
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    struct Case {
        const char* what;
        u8 advancedFlags;
        AURESULT third;    // a third play for `a`
        AURESULT otherObj; // then a play for `b`
        u32 lists;         // registered lists of kind 1 after the plays
    };
    // Flags: bit 0 order flag (ties lose), bit 2 one limit for all objects, bit 3 own limit.
    const Case cases[] = {
        {"per object, ties win", 8, AuResultSuccess, AuResultSuccess, 2},
        {"per object, ties lose", 8 | 1, AuResultFail, AuResultSuccess, 2},
        {"all objects, ties win", 8 | 4, AuResultSuccess, AuResultSuccess, 1},
        {"all objects, ties lose", 8 | 4 | 1, AuResultFail, AuResultFail, 1},
    };
    for (const Case& c : cases) {
        bankgen::NodeCommon node;
        node.advancedFlags = c.advancedFlags;
        node.maxInstances = 2;
        ReadSound(node);
        ASSERT_EQ(PlayFor(a), AuResultSuccess) << c.what;
        ASSERT_EQ(PlayFor(a), AuResultSuccess) << c.what;
        // Taken before the third play, so it is the first instance of a and the one a winning tie
        // pushes out.
        const CAuPlaybackInstance* oldest = Instances().front();
        EXPECT_EQ(PlayFor(a), c.third) << c.what;
        // Ties win: the oldest of the equal priorities is last in the list and gives way.
        EXPECT_EQ(StoppedByLimit(oldest), c.third == AuResultSuccess) << c.what;
        EXPECT_EQ(PlayFor(b), c.otherObj) << c.what;
        EXPECT_EQ(m_instances.NumRegisteredLimiters(AU_LIMITER_KIND_1), c.lists) << c.what;
        // For example, "per object, ties lose": the third play for a is refused and b's play
        // succeeds, so 2 + 0 + 1 = 3 instances. "All objects, ties lose" leaves just the first
        // two.
        const u32 started = 2 + (c.third == AuResultSuccess) + (c.otherObj == AuResultSuccess);
        EXPECT_EQ(m_instances.NumInstances(), started) << c.what << ": a refused start leaves nothing";
        EXPECT_EQ(m_sound->Activity()->playing, started) << c.what;
        EXPECT_EQ(m_sound->Activity()->limited, started) << c.what;
        EndAll();
        // Both checks hold only if the lists and per-object entries are freed with the last
        // instance's end, not with the node's release.
        EXPECT_EQ(m_sound->Activity(), nullptr) << c.what << ": lists and entries go with the last end";
        EXPECT_EQ(m_instances.NumRegisteredLimiters(AU_LIMITER_KIND_1), 0u) << c.what;
        m_sound->Release();
        m_sound = nullptr;
    }
}

TEST_F(PlayLimitTest, OverALimitThatUsesVirtualTheNodesBelowThresholdBehaviourDecides) {
    struct Case {
        u8 belowThreshold;
        AURESULT second;
        bool virtualStart;
    };
    // Own limit of one with the order flag (ties lose) and use-virtual.
    const Case cases[] = {{2, AuResultSuccess, true}, {1, AuResultLimiterRefusedUseVirtual, false}};
    for (const Case& c : cases) {
        bankgen::NodeCommon node;
        // Own limit, use-virtual and the order flag. With a limit of one and ties losing, the
        // second play cannot take the first play's place.
        node.advancedFlags = 8 | 2 | 1;
        node.maxInstances = 1;
        node.belowThreshold = c.belowThreshold;
        ReadSound(node);
        ASSERT_EQ(PlayFor(nullptr), AuResultSuccess);
        // With below-threshold behaviour 2, the second play starts and is forced virtual. With 1,
        // it is refused with the use-virtual result and creates no instance.
        EXPECT_EQ(PlayFor(nullptr), c.second) << int(c.belowThreshold);
        ASSERT_EQ(m_instances.NumInstances(), c.virtualStart ? 2u : 1u);
        EXPECT_FALSE(Instances()[0]->ForcedVirtual());
        if (c.virtualStart) {
            EXPECT_TRUE(Instances()[1]->ForcedVirtual());
        }
        // A forced-virtual start still counts as playing on the node.
        EXPECT_EQ(m_sound->Activity()->playing, m_instances.NumInstances());
        EndAll();
        EXPECT_EQ(m_sound->Activity(), nullptr);
        m_sound->Release();
        m_sound = nullptr;
    }
}

TEST_F(PlayLimitTest, ChangingTheOrderFlagReSortsTheGlobalListAndEveryPerObjectListAtOnce) {
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    // Reads a list's playing IDs in list order. The last position is the next to give way among
    // equal priorities.
    const auto keys = [](const CAuPlaybackLimiter* list) {
        std::vector<u32> out;
        for (u32 i = 0; i < list->Count(); ++i)
            out.push_back((*list)[i]->Key().playingID);
        return out;
    };
    {
        // One list for all objects: the node's global list.
        bankgen::NodeCommon global;
        global.advancedFlags = 8 | 4;
        ReadSound(global);
        // Plays with IDs 1, 2 and 3. With ties winning, the list puts the newest first, so ID 1,
        // the oldest, sits last.
        for (CAuRegisteredObj* object : {a, b, a})
            ASSERT_EQ(PlayFor(object), AuResultSuccess);
        const CAuPlaybackLimiter* list = m_sound->Activity()->pGlobalLimiter;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(keys(list), (std::vector<u32>{3, 2, 1}));
        // Setting the order flag re-sorts the existing list immediately, with no new play needed.
        // The oldest now comes first, so equal newcomers lose.
        m_sound->SetLimitFlags(true, false);
        EXPECT_EQ(keys(list), (std::vector<u32>{1, 2, 3}));
        EndAll();
        m_sound->Release();
        m_sound = nullptr;
        // Resets the IDs so the per-object part below again starts at 1.
        m_playingID = 0;
    }
    bankgen::NodeCommon node;
    node.advancedFlags = 8;
    ReadSound(node);
    // a gets IDs 1, 3 and 5, and b gets 2 and 4. perObject[0] is a's entry because a played first.
    for (CAuRegisteredObj* object : {a, b, a, b, a})
        ASSERT_EQ(PlayFor(object), AuResultSuccess);
    const AuActivityBlock* block = m_sound->Activity();
    ASSERT_EQ(block->perObject.Count(), 2u);
    const CAuPlaybackLimiter* listA = block->perObject[0].pLimiter;
    const CAuPlaybackLimiter* listB = block->perObject[1].pLimiter;
    EXPECT_EQ(keys(listA), (std::vector<u32>{5, 3, 1}));
    EXPECT_EQ(keys(listB), (std::vector<u32>{4, 2}));
    // One flag change re-sorts both per-object lists, each in its own right.
    m_sound->SetLimitFlags(true, false);
    EXPECT_EQ(keys(listA), (std::vector<u32>{1, 3, 5}));
    EXPECT_EQ(keys(listB), (std::vector<u32>{2, 4}));
    EndAll();
}

TEST_F(PlayLimitTest, APriorityChangeMovesTheInstanceInItsBussListAndTheFrameDropsWhatExceedsTheMaximum) {
    CAuBus* bus = CAuBus::Create(0x900);
    bankgen::BusRecord record;
    record.id = 0x900;
    // The bus gets its own limiter when the first instance under it plays. Limit 0 means no
    // maximum, so three plays all start.
    record.flags2 = 4; // own limit, none yet
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    AuRecordCursor cursor(payload.data(), static_cast<u32>(payload.size()));
    ASSERT_EQ(bus->SetInitialValues(cursor), AuResultSuccess);
    bankgen::NodeCommon node;
    node.outputBus = 0x900;
    ReadSound(node);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PlayFor(nullptr), AuResultSuccess);
    const std::vector<CAuPlaybackInstance*> all = Instances();
    const CAuPlaybackLimiter* list = bus->Limiter();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Kind(), AU_LIMITER_KIND_2);
    ASSERT_EQ(list->Count(), 3u);
    // With equal priorities, the bus list keeps the newest first, and the first play is last.
    EXPECT_EQ((*list)[2], all[0]) << "equal priorities: the oldest last";
    EXPECT_EQ(m_instances.NumRegisteredLimiters(AU_LIMITER_KIND_2), 1u);

    // The oldest gains 20 points of priority through its own notification.
    all[0]->HandleParamNotification(AuParamNotification{8, nullptr, AuRTPCKey{}, false, 20.0f});
    EXPECT_EQ(all[0]->Priority().fPriority, 70.0f);
    EXPECT_EQ((*list)[0], all[0]);
    EXPECT_EQ(m_sound->Activity()->pGlobalLimiter, nullptr) << "the sound counts per object";
    EXPECT_EQ((*m_sound->Activity()->perObject[0].pLimiter)[0], all[0]) << "and in its own list";

    // Lowering the maximum alone stops nothing. UpdateLimiters applies it on the frame, keeps the
    // front of the list (priority 70) and stops the two at 50.
    bus->SetMaxNumInstances(1, nullptr, nullptr, false);
    m_instances.UpdateLimiters();
    EXPECT_FALSE(StoppedByLimit(all[0]));
    EXPECT_TRUE(StoppedByLimit(all[1]));
    EXPECT_TRUE(StoppedByLimit(all[2]));
    EndAll();
    // The bus's limiter goes with its last instance and is unregistered from the manager.
    EXPECT_EQ(bus->Limiter(), nullptr);
    EXPECT_EQ(m_instances.NumRegisteredLimiters(AU_LIMITER_KIND_2), 0u);
    m_sound->Release();
    m_sound = nullptr;
    bus->Release();
}

TEST_F(PlayLimitTest, AnInstanceThatGaveWayUnderAnotherBusLeavesRoomOnlyUnderItsOwn) {
    struct Case {
        const char* what;
        bool victimUnderSameBus;
        size_t limitsApplied; // the node's, then the bus's when the victim left it no room
    };
    const Case cases[] = {{"same bus", true, 1}, {"other bus", false, 2}};
    for (const Case& c : cases) {
        // The limited bus allows one instance under it. The other bus has no limit and holds
        // otherSound's single play (ID 99).
        CAuBus* limited = MakeBus(0x900, 4, 1); // its own limit of one
        CAuBus* other = MakeBus(0x901, 0, 0);
        bankgen::NodeCommon node;
        node.outputBus = 0x900;
        node.advancedFlags = 8; // its own limit of one, per game object
        node.maxInstances = 1;
        ReadSound(node);
        bankgen::NodeCommon elsewhere;
        elsewhere.outputBus = 0x901;
        CAuSound* otherSound = MakeSound(0x5002, elsewhere);
        AuNodePlayParams params;
        params.playingID = 99;
        ASSERT_EQ(otherSound->ExecutePlay(params), AuResultSuccess);
        // This play fills both the node's per-object limit and the limited bus's limit.
        ASSERT_EQ(PlayFor(nullptr), AuResultSuccess);
        ChosenVictim chooser;
        chooser.victim = c.victimUnderSameBus ? m_sound->FirstInstance() : otherSound->FirstInstance();
        g_pPlaybackLimits = &chooser;
        EXPECT_EQ(PlayFor(nullptr), AuResultSuccess) << c.what;
        g_pPlaybackLimits = &m_instances;
        ASSERT_EQ(chooser.lists.size(), c.limitsApplied) << c.what;
        // The node's per-object list is always consulted first, before the bus's list.
        EXPECT_EQ(chooser.lists[0], m_sound->Activity()->perObject[0].pLimiter) << c.what;
        if (c.limitsApplied == 2) {
            EXPECT_EQ(chooser.lists[1], limited->Limiter()) << c.what;
        }
        EndAll();
        otherSound->Release();
        m_sound->Release();
        m_sound = nullptr;
        limited->Release();
        other->Release();
    }
}

TEST_F(PlayLimitTest, ACountGoingDownOverALoweredLimitAppliesItAgainSoThatAnyInstanceGivesWay) {
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    struct Case {
        const char* what;
        bool virtualBack; // else one play fewer
        bool check;
        bool stops;
    };
    const Case cases[] = {
        {"back from virtual, asked", true, true, true},
        {"back from virtual, not asked", true, false, false},
        {"one fewer, asked", false, true, true},
        {"one fewer, not asked", false, false, false},
    };
    for (const Case& c : cases) {
        bankgen::NodeCommon node;
        node.advancedFlags = 8; // own limit, per game object, ties win
        ReadSound(node);
        // Three instances of a, at the default priority, each counted once on a's list.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(PlayFor(a), AuResultSuccess) << c.what;
        // A fourth count: one virtual, or one counted that has no instance.
        AuPlayCountRecord extra;
        extra.pGameObj = a;
        if (c.virtualBack)
            m_sound->IncrementVirtualCount(&extra);
        else
            ASSERT_EQ(m_sound->IncrementPlayCount(&extra), AuResultSuccess);
        // The limit is set under the counts without stopping anything. With virtual, four counts
        // remain over a limit of 2; with one fewer, four remain over a limit of 1. Either way the
        // decrement below leaves the count still over the limit.
        m_sound->SetMaxNumInstances(c.virtualBack ? 2 : 1, nullptr, nullptr, false);
        const std::vector<CAuPlaybackInstance*> all = Instances();
        for (CAuPlaybackInstance* i : all)
            ASSERT_FALSE(StoppedByLimit(i)) << c.what;
        ChosenVictim chooser;
        chooser.victim = all[1];
        g_pPlaybackLimits = &chooser;
        AuPlayCountRecord down;
        down.pGameObj = a;
        down.bCheckLimit = c.check;
        // Each decrement reapplies the limit only when bCheckLimit is set. It then calls the
        // installed limits once, at priority 101 on a's list, and reports one removed.
        if (c.virtualBack)
            m_sound->DecrementVirtualCount(&down);
        else
            m_sound->DecrementPlayCount(&down);
        g_pPlaybackLimits = &m_instances;
        ASSERT_EQ(chooser.priorities.size(), c.stops ? 1u : 0u) << c.what;
        if (c.stops) {
            EXPECT_EQ(chooser.priorities[0], 101.0f) << c.what;
            EXPECT_EQ(chooser.lists[0], m_sound->Activity()->perObject[0].pLimiter) << c.what;
            EXPECT_EQ(down.removed, 1u) << c.what;
        }
        // The real choice at 101: the oldest of equal priorities gives way.
        if (c.stops) {
            CAuPlaybackInstance* victim = nullptr;
            const CAuPlaybackLimiter& list = *m_sound->Activity()->perObject[0].pLimiter;
            // The instance manager's own choice at that priority takes the oldest instance of a
            // and marks it stopped by the list.
            EXPECT_EQ(m_instances.ApplyPlaybackLimit(list, list.Maximum(), 101.0f, a, false, false, victim),
                      AuResultSuccess);
            EXPECT_EQ(victim, all.front()) << c.what;
            EXPECT_EQ(all.front()->StopReason(), AU_LIMITER_REASON_LIST) << c.what;
        }
        // The extra count is gone: the instances' ends take back the rest.
        EndAll();
        EXPECT_EQ(m_sound->Activity(), nullptr) << c.what;
        m_sound->Release();
        m_sound = nullptr;
    }
}

TEST_F(PlayLimitTest, AnInstanceLimitFromAGameParameterSparesTheObjectsThatKeepTheirOwnValue) {
    CAuRTPCMgr rtpcs;
    ASSERT_EQ(rtpcs.Init(), AuResultSuccess);
    g_pRTPCMgr = &rtpcs;
    // The game parameter drives the instance limit through the identity curve, with a global value
    // of 8 and a value of 4 held for b alone.
    constexpr u32 kLimitParam = 0x1B17;
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    ASSERT_EQ(rtpcs.SetRTPCImmediate(kLimitParam, 8.0f, AuRTPCKey{}), AuResultSuccess);
    ASSERT_EQ(rtpcs.SetRTPCImmediate(kLimitParam, 4.0f, AuRTPCKey(b)), AuResultSuccess);
    bankgen::NodeCommon node;
    node.advancedFlags = 8; // own limit, per game object
    node.maxInstances = 5;
    node.rtpcs = {Identity(kLimitParam, AuTarget_InstanceLimit)};
    ReadSound(node);
    ASSERT_EQ(PlayFor(a), AuResultSuccess);
    ASSERT_EQ(PlayFor(b), AuResultSuccess);
    const AuActivityBlock* block = m_sound->Activity();
    ASSERT_EQ(block->perObject.Count(), 2u);
    const CAuPlaybackLimiter* listA = block->perObject[0].pLimiter;
    const CAuPlaybackLimiter* listB = block->perObject[1].pLimiter;
    // Each per-object list takes the curve's value for its own object: a gets the global 8, and b
    // gets its own 4. The stored limit of 5 applies to neither.
    EXPECT_EQ(listA->Maximum(), 8u);
    EXPECT_EQ(listB->Maximum(), 4u);

    // b holds a value of its own: the change for every object passes it by.
    ASSERT_EQ(rtpcs.SetRTPCImmediate(kLimitParam, 2.0f, AuRTPCKey{}), AuResultSuccess);
    EXPECT_EQ(listA->Maximum(), 2u);
    EXPECT_EQ(listB->Maximum(), 4u);
    // A change for b alone reaches only b's list.
    ASSERT_EQ(rtpcs.SetRTPCImmediate(kLimitParam, 3.0f, AuRTPCKey(b)), AuResultSuccess);
    EXPECT_EQ(listA->Maximum(), 2u);
    EXPECT_EQ(listB->Maximum(), 3u);
    EXPECT_EQ(m_sound->LimitWord() & 0x3FF, 5u) << "a game parameter leaves the stored limit";
    // Set from outside a curve, the limit reaches every list and is stored.
    m_sound->SetMaxNumInstances(6, nullptr, nullptr, false);
    EXPECT_EQ(listA->Maximum(), 6u);
    EXPECT_EQ(listB->Maximum(), 6u);
    EXPECT_EQ(m_sound->LimitWord() & 0x3FF, 6u);

    // Tears down in the reverse order of setup. The instances end before the sound and the RTPC
    // manager it registered with go.
    EndAll();
    m_sound->Release();
    m_sound = nullptr;
    g_pRTPCMgr = nullptr;
    rtpcs.Term();
}

// A playing instance's priority follows the curve's value for its own key, from one change to
// the next, over the distance offset it was given.
TEST_F(PlayLimitTest, APriorityFromAGameParameterFollowsTheCurveForEachPlayingInstancesOwnKey) {
    constexpr u32 kPriorityParam = 0x8A17;
    constexpr u32 kAttenuationID = 0x7A01;
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    // A value for one object, or for all when the object is null. `expected` holds each instance's
    // rounded priority in the order of the case's plays.
    struct Set {
        CAuRegisteredObj* object; // null: every object's value
        f32 value;
        std::vector<f32> expected; // per play, in order
    };
    struct Case {
        const char* name;
        bool distance; // halfway to the attenuation's maximum distance, with an offset of -20
        std::vector<Set> before;
        std::vector<CAuRegisteredObj*> plays;
        std::vector<f32> started;
        std::vector<Set> changes;
    };
    // Worked distance case: halfway (50 of 100), the −20 offset contributes −10. A curve value of
    // 30 starts at 20, then 40 gives 30 and 45 gives 35. The instance keeps its −10 across
    // changes.
    const Case cases[] = {
        {"two changes in a row",
         false,
         {{nullptr, 30, {}}},
         {a},
         {30},
         {{nullptr, 40, {40}}, {nullptr, 45, {45}}}},
        {"an object that holds its own value",
         false,
         {{nullptr, 30, {}}, {b, 60, {}}},
         {a, b},
         {30, 60},
         {{nullptr, 40, {40, 60}}, {b, 65, {40, 65}}, {nullptr, 20, {20, 65}}}},
        {"the distance offset kept",
         true,
         {{nullptr, 30, {}}},
         {a},
         {20},
         {{nullptr, 40, {30}}, {nullptr, 45, {35}}}},
    };
    for (const Case& c : cases) {
        CAuRTPCMgr rtpcs;
        ASSERT_EQ(rtpcs.Init(), AuResultSuccess);
        g_pRTPCMgr = &rtpcs;
        // Values set before the sound exists must still reach the instances that start later.
        for (const Set& set : c.before)
            ASSERT_EQ(rtpcs.SetRTPCImmediate(kPriorityParam, set.value, AuRTPCKey(set.object)),
                      AuResultSuccess);
        CAuAttenuation* attenuation = nullptr;
        bankgen::NodeCommon node;
        if (c.distance) {
            // The encoded attenuation record is the default one, whose distance curve ends at 100.
            // That end is what makes a distance of 50 halfway.
            bankgen::AttenuationRecord record; // its distance curve ends at 100
            record.id = kAttenuationID;
            bankgen::EncodeContext ctx;
            const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
            attenuation = CAuAttenuation::Create(kAttenuationID);
            ASSERT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
                      AuResultSuccess);
            node.bitVector = 0x2; // the distance offset applies
            node.props = {bankgen::PropF(7, -20.0f)};
            node.positioning.bits = 0x1 | 0x8;
            node.positioning.type3d = 1;
            node.positioning.attenuation = kAttenuationID;
        }
        // The identity curve maps the parameter straight to priority, so a value of 30 is a
        // priority of 30 before any distance offset.
        node.rtpcs = {Identity(kPriorityParam, AuTarget_Priority)};
        ReadSound(node);
        for (CAuRegisteredObj* object : c.plays)
            ASSERT_EQ(PlayFor(object), AuResultSuccess) << c.name;
        const std::vector<CAuPlaybackInstance*> all = Instances();
        ASSERT_EQ(all.size(), c.plays.size()) << c.name;
        // The curve's conversion is not exact to the last bit; the cases use whole points.
        const auto priorities = [&] {
            std::vector<f32> out;
            for (CAuRegisteredObj* object : c.plays)
                for (CAuPlaybackInstance* instance : all)
                    if (instance->GameObj() == object)
                        out.push_back(std::round(instance->Priority().fPriority));
            return out;
        };
        // Distance is applied once, after the start, and is not repeated after each change. The
        // later expectations prove the offset is kept.
        if (c.distance)
            for (CAuPlaybackInstance* instance : all)
                instance->UpdatePriorityWithDistance(50.0f);
        EXPECT_EQ(priorities(), c.started) << c.name;
        for (const Set& set : c.changes) {
            ASSERT_EQ(rtpcs.SetRTPCImmediate(kPriorityParam, set.value, AuRTPCKey(set.object)),
                      AuResultSuccess);
            EXPECT_EQ(priorities(), set.expected) << c.name << ", set to " << set.value;
        }
        EndAll();
        m_sound->Release();
        m_sound = nullptr;
        if (attenuation) attenuation->Release();
        g_pRTPCMgr = nullptr;
        rtpcs.Term();
    }
}

TEST_F(SoundPlayTest, ALevelOffsetChangeReachesTheMotionInstancesOfThatSourceOnly) {
    bankgen::MotionLeafRecord record;
    record.id = 0x1701;
    // Two motion sources with the same level offset, −3. Only kMediaID is in the bank manager's
    // table; kMediaID + 1 is not.
    for (u32 media : {kMediaID, kMediaID + 1}) {
        bankgen::MotionSource source;
        source.device1 = 1;
        source.levelOffset = -3.0f;
        source.source.sourceId = media;
        source.source.inMemorySize = static_cast<u32>(m_media.size());
        record.sources.push_back(source);
    }
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    CAuLeafType17* leaf = CAuLeafType17::Create(record.id);
    ASSERT_EQ(leaf->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultSuccess);
    // Motion devices are reported present only for the play, which is enough for the leaf to start
    // its motion instance.
    g_bMotionDevicesPresent = true;
    AuNodePlayParams params;
    params.playingID = 9;
    EXPECT_EQ(leaf->ExecutePlay(params), AuResultSuccess);
    g_bMotionDevicesPresent = false;
    // The second source's media is not in the table: only the first starts.
    ASSERT_EQ(m_instances.NumInstances(), 1u);
    CAuPlaybackInstance* instance = leaf->FirstInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetSourceMedia().uSourceID, kMediaID);
    const f32 before = instance->VolumeOffsetDb();
    // A change to the other source leaves this instance alone, even though that source has no
    // instance at all.
    leaf->SetLevelOffset(*leaf->FindSource(kMediaID + 1), 6.0f);
    EXPECT_EQ(instance->VolumeOffsetDb(), before) << "another source's instances";
    // Going from −3 to 2 adds the difference of +5 to the instance's volume offset, and the source
    // keeps the new value 2.
    leaf->SetLevelOffset(*leaf->FindSource(kMediaID), 2.0f);
    EXPECT_FLOAT_EQ(instance->VolumeOffsetDb(), before + 5.0f);
    EXPECT_EQ(leaf->GetLinkedFloat(leaf->FindSource(kMediaID)->info), 2.0f);
    m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
    m_instances.ProcessInstanceEvents();
    leaf->Release();
}

TEST_F(SoundPlayTest, TheSoundsEffectSlotFromItsRecordRunsTheBanksSettingsAndItsBypassBitPlaysItDry) {
    ASSERT_EQ(
        CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106, CreateFx106Params),
        AuResultSuccess);
    // A click in 0.1 s of media, once the voice's start has risen.
    constexpr size_t kClick = voicetest::kEdgeRise;
    // 4800 samples of silence, 0.1 s at 48 kHz, with a single click of 16384, that is 0.5 after
    // scaling, at kEdgeRise.
    m_samples.assign(4800, 0);
    m_samples[kClick] = 16384;
    // The old media is unset while m_media still holds it. Only then is the vector replaced and
    // the new block set under the same ID, so the table never points at freed memory.
    const AuSourceSettings old{kMediaID, m_media.data(), static_cast<u32>(m_media.size())};
    ASSERT_EQ(m_bank.UnsetMedia(&old, 1), AuResultSuccess);
    m_media = bankgen::MakePcmWave(m_samples, 1, 48000);
    const AuSourceSettings click{kMediaID, m_media.data(), static_cast<u32>(m_media.size())};
    ASSERT_EQ(m_bank.SetMedia(&click, 1), AuResultSuccess);
    // The 0.5 s, 50 % wet delay as the sound's own settings (type 19), read from the bank's record.
    AuDelayBlock block;
    block.fDelayTime = 0.5f;
    block.fWetDryMix = 50.0f;
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::EffectSettings(0x106, block), ctx);
    // The type 19 settings object holds one reference after Create, which the checks below count
    // from.
    CAuPluginSettings* settings = CAuPluginSettingsType19::Create(0x106);
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->LoadPluginSettings(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);

    struct Case {
        u8 bypassBits;
        f32 atClick;
        size_t frames; // rendered: the media, and the delay line's tail unless bypassed
    } cases[] = {{0, 0.25f, (4800 + 24000 + 1023) / 1024 * 1024}, {1, 0.5f, 4800}};
    for (const Case& c : cases) {
        bankgen::NodeCommon node;
        node.overrideParentEffects = 1;
        // One effect slot, index 0, naming the 0x106 settings. Overriding the parent's effects
        // means this slot is the whole effect chain.
        node.effects = {{0, 0x106, 0, 0}};
        node.bypassBits = c.bypassBits;
        CAuSound* sound = ReadSound(node);
        AuNodePlayParams params;
        params.playingID = 7;
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        CAuPlaybackInstance* instance = m_instances.FirstInstance();
        m_bus.mixed.clear();
        Frame();
        // Two references: the settings' own and the one the voice's effect took when its voice
        // started.
        EXPECT_EQ(settings->m_lRef, 2u) << "the voice's effect holds the settings";
        // Capped at 40 frames; the unbypassed case needs 29.
        for (int frame = 1; frame < 40 && !instance->IsStopped(); ++frame)
            Frame();
        EXPECT_TRUE(instance->IsStopped());
        ASSERT_EQ(m_bus.mixed.size(), c.frames) << int(c.bypassBits);
        // Half dry at once and half wet 24000 frames on, at the engine's gain of 0 dB (within
        // 0.1 % of 1); the bypassed slot passes the click alone.
        EXPECT_NEAR(m_bus.mixed[kClick], c.atClick, 1e-3f) << int(c.bypassBits);
        // 50 % wet halves the 0.5 click to 0.25 dry, and again to 0.25 wet. 0.5 s at 48 kHz puts
        // the echo 24000 frames later.
        if (c.bypassBits == 0) {
            EXPECT_NEAR(m_bus.mixed[kClick + 24000], c.atClick, 1e-3f);
        }
        f32 elsewhere = 0.0f;
        for (size_t i = 0; i < m_bus.mixed.size(); ++i)
            if (i != kClick && i != kClick + 24000) elsewhere = std::max(elsewhere, std::abs(m_bus.mixed[i]));
        EXPECT_LT(elsewhere, 1e-6f) << int(c.bypassBits);
        m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
        m_instances.ProcessInstanceEvents();
        EXPECT_EQ(m_instances.NumInstances(), 0u);
        m_sound->Release();
        m_sound = nullptr;
    }
    // Back to one reference once every voice has ended, so the voice's effect gave back its
    // reference.
    EXPECT_EQ(settings->m_lRef, 1u) << "every voice let go";
    settings->Release();
    CAuLowerEngine::FreeRegistries();
}

TEST_F(SoundPlayTest, ABankBusHandsTheMixingSideItsMixerSettingsFromTheTableItsShareSetNames) {
    constexpr u32 kMixer = 0x3A1;
    // Both settings share the mixer ID. The share-set flag alone decides which table, shared (type
    // 18) or the bus's own (type 19), the bus looks in.
    CAuPluginSettings* shared = CAuPluginSettingsType18::Create(kMixer);
    CAuPluginSettings* own = CAuPluginSettingsType19::Create(kMixer);
    ASSERT_TRUE(shared && own);
    struct Case {
        const char* name;
        u32 mixer;
        u8 shareSet;
        CAuPluginSettings* expected;
    } cases[] = {
        {"shared", kMixer, 1, shared},
        {"the bus's own", kMixer, 0, own},
        {"none", 0, 1, nullptr},
        {"an ID no object has", kMixer + 1, 1, nullptr},
    };
    u32 id = 0x900;
    for (const Case& c : cases) {
        CAuBus* bus = CAuBus::Create(++id);
        ASSERT_NE(bus, nullptr);
        bankgen::BusRecord record;
        record.id = id;
        record.mixer = c.mixer;
        record.mixerShareSet = c.shareSet;
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
        AuRecordCursor cursor(payload.data(), static_cast<u32>(payload.size()));
        ASSERT_EQ(bus->SetInitialValues(cursor), AuResultSuccess) << c.name;
        AuEffectRecord mixer;
        // GetMixerPlugin adds a reference for the caller, which the caller must release. Otherwise
        // shared and own would end above one.
        bus->MixNode().GetMixerPlugin(mixer);
        EXPECT_EQ(mixer.pSettings, c.expected) << c.name;
        if (mixer.pSettings) {
            EXPECT_EQ(mixer.pSettings->m_lRef, 2u) << c.name << ": one reference for the caller";
            mixer.pSettings->Release();
        }
        bus->Release();
    }
    EXPECT_EQ(shared->m_lRef, 1u);
    EXPECT_EQ(own->m_lRef, 1u);
    shared->Release();
    own->Release();
}

} // namespace

// The game's block is withdrawn under a playing voice and freed at once: the voice stops before
// the withdrawal returns and never reads the block again (the address sanitizer would see it),
// and the next play takes the replacement.
TEST_F(SoundPlayTest, MediaWithdrawnUnderAPlayingVoiceStopItBeforeTheGameFreesThem) {
    // With the stopper set, the bank manager can reach the instance manager, so UnsetMedia can cut
    // the voices that read the withdrawn block before it returns.
    m_bank.SetInstanceStopper(&m_instances);
    const u32 size = static_cast<u32>(m_media.size());
    const AuSourceSettings fixture{kMediaID, m_media.data(), size};
    ASSERT_EQ(m_bank.UnsetMedia(&fixture, 1), AuResultSuccess);
    // The fixture's media is swapped for a heap copy. Deleting that copy after the withdrawal
    // makes any later read a use after free, which the sanitizer reports.
    auto* block = new bankgen::Bytes(m_media);
    const AuSourceSettings game{kMediaID, block->data(), size};
    ASSERT_EQ(m_bank.SetMedia(&game, 1), AuResultSuccess);

    CAuSound* sound = ReadSound();
    AuNodePlayParams params;
    params.playingID = 7;
    ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    CAuPlaybackInstance* instance = m_instances.FirstInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->GetSourceMedia().pData, block->data());
    // One frame renders the first 1024 samples from the heap block.
    Frame();
    ASSERT_EQ(m_bus.mixed.size(), 1024u);

    // Replaced: the new block is set before the old one goes. The set alone leaves the playing
    // voice on the block it reads, which stays the game's until withdrawn.
    ASSERT_EQ(m_bank.SetMedia(&fixture, 1), AuResultSuccess);
    EXPECT_FALSE(instance->IsCut());
    EXPECT_EQ(instance->GetSourceMedia().pData, block->data());
    // The cut happens inside this call, before the block is deleted on the next line.
    ASSERT_EQ(m_bank.UnsetMedia(&game, 1), AuResultSuccess);
    EXPECT_TRUE(instance->IsCut());
    delete block;
    for (int frame = 0; frame < 3; ++frame)
        Frame();
    // No frame after the cut adds samples, and the voice disconnects once.
    EXPECT_EQ(m_bus.mixed.size(), 1024u) << "nothing is read after the withdrawal";
    EXPECT_EQ(m_bus.disconnected, 1);
    EXPECT_TRUE(instance->IsStopped());
    m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
    m_instances.ProcessInstanceEvents();
    EXPECT_EQ(m_instances.NumInstances(), 0u);

    // The only block left under the ID is the fixture's, so the new instance takes it and renders
    // its 2500 samples over the next frames (1024 + 1024 + 452).
    ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    instance = m_instances.FirstInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetSourceMedia().pData, m_media.data()) << "the replacement";
    for (int frame = 0; frame < 4; ++frame)
        Frame();
    EXPECT_EQ(m_bus.mixed.size(), 1024u + m_samples.size());
    m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
    m_instances.ProcessInstanceEvents();
    m_bank.SetInstanceStopper(nullptr);
}

// An effect that reads its media at index 0 in every buffer, as an impulse response would be;
// when told, it takes them where they are now when they move.
class MediaReadingEffect final : public voicetest::PassThroughEffect {
public:
    // Allocates through the plug-in allocator it is given, as registered effects do.
    static AU::IAuPlugin* Create(AU::IAuPluginMemAlloc* allocator) {
        return AuPluginNew<MediaReadingEffect>(allocator);
    }
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuEffectPluginContext* context, AU::IAuPluginParam*,
                  AuPluginFormat&) noexcept override {
        // Takes the pointer and size of media index 0 once at init. The effect then keeps reading
        // through that pointer until RefreshMedia moves it.
        return context->GetPluginMedia(0, m_pData, m_uSize);
    }
    // Sums the media's bytes on every buffer and leaves the audio untouched. s_uLastSum shows
    // which block was read last: 64 bytes of 3 give 192, and 64 of 5 give 320.
    void Execute(AuPipelineBuffer& buffer) noexcept override {
        u32 sum = 0;
        for (u32 i = 0; i < m_uSize; ++i)
            sum += m_pData[i];
        s_uLastSum = sum;
        (void)buffer;
    }
    // Takes the new block only for index 0 and only when the test allows it. A failure here leaves
    // the voice to be cut.
    AURESULT RefreshMedia(u32 index, const u8* data, u32 size) noexcept override {
        if (!s_bTakesNewMedia || index != 0) return AuResultFail;
        m_pData = data;
        m_uSize = size;
        return AuResultSuccess;
    }
    // Statics shared by every instance of the effect. The test resets both per case and at the
    // end.
    static inline u32 s_uLastSum = 0;
    static inline bool s_bTakesNewMedia = false;

private:
    const u8* m_pData = nullptr;
    u32 m_uSize = 0;
};

// The game withdraws and frees the block a voice's effect was served. An effect that takes the
// same media from where the game set them as well plays on with them; otherwise the voice stops
// before the withdrawal returns, and its effect never reads the block again.
TEST_F(SoundPlayTest, MediaWithdrawnUnderAPlayingVoicesEffectMoveItToTheirCopyOrStopTheVoice) {
    // The effect is registered under kEffect. Its settings, kSettingsID, name kImpulseID as media
    // index 0.
    constexpr u32 kEffect = 0x1F7, kSettingsID = 0x1F70, kImpulseID = 0x6101;
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, kEffect, MediaReadingEffect::Create,
                                             voicetest::CreateNoParams),
              AuResultSuccess);
    m_bank.SetInstanceStopper(&m_instances);
    CAuPluginSettings* settings = CAuPluginSettingsType19::Create(kSettingsID);
    ASSERT_NE(settings, nullptr);
    bankgen::PluginSettingsRecord record;
    record.id = kSettingsID;
    record.plugin = bankgen::EffectPluginId(kEffect);
    // Media slot 0 of the settings refers to kImpulseID. That entry is what the effect's context
    // serves at init.
    record.media = {{0, kImpulseID}};
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    ASSERT_EQ(settings->LoadPluginSettings(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    bankgen::NodeCommon node;
    node.overrideParentEffects = 1;
    node.effects = {{0, kSettingsID, 0, 0}};

    const struct {
        const char* name;
        bool copy, takes, playsOn;
    } cases[] = {
        {"no copy", false, true, false},
        {"a copy the effect cannot take", true, false, false},
        {"a copy the effect takes", true, true, true},
    };
    for (const auto& c : cases) {
        MediaReadingEffect::s_bTakesNewMedia = c.takes;
        // The game's block lives on the heap so its deletion is visible to the sanitizer. The copy
        // is a local that stays set until the case unsets it.
        auto* impulse = new std::vector<u8>(64, 3);
        std::vector<u8> copy(64, 5);
        const AuSourceSettings game{kImpulseID, impulse->data(), 64};
        const AuSourceSettings other{kImpulseID, copy.data(), 64};
        ASSERT_EQ(m_bank.SetMedia(&game, 1), AuResultSuccess) << c.name;
        if (c.copy) {
            ASSERT_EQ(m_bank.SetMedia(&other, 1), AuResultSuccess) << c.name;
        }
        CAuSound* sound = ReadSound(node);
        AuNodePlayParams params;
        params.playingID = 7;
        ASSERT_EQ(sound->ExecutePlay(params), AuResultSuccess) << c.name;
        CAuPlaybackInstance* instance = m_instances.FirstInstance();
        ASSERT_NE(instance, nullptr) << c.name;
        m_bus.mixed.clear();
        MediaReadingEffect::s_uLastSum = 0;
        Frame();
        ASSERT_EQ(m_bus.mixed.size(), 1024u) << c.name;
        // The first frame shows the effect reads the game's block: 64 × 3 = 192.
        EXPECT_EQ(MediaReadingEffect::s_uLastSum, 64u * 3u)
            << c.name << ": the effect reads the game's block";

        // Only the "a copy the effect takes" case moves the effect to the copy, which leaves the
        // instance uncut. The other two cases are cut before this call returns.
        ASSERT_EQ(m_bank.UnsetMedia(&game, 1), AuResultSuccess) << c.name;
        EXPECT_EQ(instance->IsCut(), !c.playsOn) << c.name;
        delete impulse;
        for (int frame = 0; frame < 3; ++frame)
            Frame();
        // Playing on, the voice finishes its 2500 samples (1024 + 1024 + 452) in the three frames.
        // A cut voice adds nothing after its first 1024.
        EXPECT_EQ(m_bus.mixed.size(), c.playsOn ? m_samples.size() : 1024u) << c.name;
        if (c.playsOn) {
            EXPECT_EQ(MediaReadingEffect::s_uLastSum, 64u * 5u) << c.name << ": and then the copy";
        }
        // Stopped in every case: by the cut, or by the media's end.
        EXPECT_TRUE(instance->IsStopped()) << c.name;
        m_instances.QueueInstanceEvent(instance, AuInstanceEvent::kEnd, 0, 0.0f);
        m_instances.ProcessInstanceEvents();
        EXPECT_EQ(m_instances.NumInstances(), 0u) << c.name;
        if (c.copy) {
            ASSERT_EQ(m_bank.UnsetMedia(&other, 1), AuResultSuccess) << c.name;
        }
        // One entry is left, the sound media from SetUp. The impulse's entries are gone, including
        // the reference the effect's voice held.
        EXPECT_EQ(m_bank.MediaEntryCount(), 1u)
            << c.name << ": the effect's reference went back with its voice";
        m_sound->Release();
        m_sound = nullptr;
    }
    // Resets the static flag so a later test starts with an effect that refuses moved media.
    MediaReadingEffect::s_bTakesNewMedia = false;
    settings->Release();
    CAuLowerEngine::FreeRegistries();
    m_bank.SetInstanceStopper(nullptr);
}
