/*
 * Tests the host that runs a source plug-in as a voice's sound: a ramp generator records in the
 * global g_gen what the host offered and asked of it, and obeys what the tests set there. The
 * fixture registers that generator and an effect, builds plug-in settings and a playback instance
 * whose source media name those settings, then creates the host from the instance. Tests drive the
 * host directly (StartStream, GetBuffer, Seek, destroy), through a voice context, or through the
 * voice command queue. They check the offered format and voice info, seek positions, the envelope
 * in decibels, which states are accepted, and bank media reference counts. SetUp resets g_gen, and
 * TearDown expects every generator created to have been terminated.
 */
#include "banks/AuBankMgr.h"
#include "core/AuListener.h"
#include "core/AuObjectIndex.h"
#include "core/AuRegistryMgr.h"
#include "plugins/AuEffectCommon.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuResampler.h"
#include "voices/AuSourcePluginHost.h"
#include "voices/AuVoiceCommands.h"
#include "voices/AuVoiceContext.h"

#include "LowerEnginePoolTest.h"
#include "TestPlugins.h"
#include "VoiceTestSupport.h"

#include <bankgen/Bank.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Plug-in ids handed to RegisterPlugin in SetUp and to PluginKey when settings are built;
// kEffectId registers an effect so a test can point the settings at the wrong kind of plug-in.
constexpr u32 kGeneratorId = 0x7A;
constexpr u32 kEffectId = 0x7B;
// Shared by the settings object and the instance's source media, so the host created from the
// instance finds these settings.
constexpr u32 kSettingsID = 0x5E7;

// What the tests ask of the generator and what it saw.
struct GeneratorControl {
    // A nonzero word replaces the channel configuration offered at Init, which is how the format
    // tests make the generator leave a layout.
    u32 formatWord = 0; // 0: keep the offered format
    f32 durationMs = 2000.0f;
    f32 envelope = 1.0f;
    // Stays at this starting value until the host calls Seek, which records the sample position it
    // was given.
    u32 seekedTo = 0xFFFFFFFF;
    u32 offeredRate = 0;
    AuChannelConfig offered;
    // The constructor adds one and the destructor removes one; TearDown expects zero, so every
    // host must have terminated its plug-in.
    int live = 0;
    // Counted in Reset; StartStream is expected to reset once, and a return from virtual mode once
    // more.
    int resets = 0;
    u16 loopsSeen = 0;
    // What the voice answered the generator at its Init.
    u32 objectSeen = 0;
    AuPlayingID playingIDSeen = 0;
    // Asks for its media at index 0 at Init.
    bool asksMedia = false;
    const u8* mediaSeen = nullptr;
    // Takes its media where they are now when they move (else refuses them).
    bool takesNewMedia = false;
    // The state Execute leaves in place of its own, when set.
    bool leavesState = false;
    // Read only when leavesState is set.
    AURESULT stateLeft = AuResultFail;
};
// Reset to its defaults at each SetUp, after registration, so no test sees counts left by another.
GeneratorControl g_gen;

// Writes sample n of its output as n / 4096 on every channel, 4096 samples in all.
class RampGenerator final : public AU::IAuSourcePlugin {
public:
    RampGenerator() { ++g_gen.live; }
    ~RampGenerator() override { --g_gen.live; }
    // Destroys itself through the allocator it was created with, so the destructor's decrement of
    // live happens here.
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        AuPluginDelete(this, allocator);
        return AuResultSuccess;
    }
    AURESULT Reset() noexcept override {
        ++g_gen.resets;
        m_next = 0;
        return AuResultSuccess;
    }
    AURESULT GetPluginInfo(AuPluginInfo& info) noexcept override {
        info.eType = AuPluginTypeSource;
        return AuResultSuccess;
    }
    using AU::IAuSourcePlugin::Init;
    // Records the rate, layout, loop count, game object and playing ID the host offers, fetches
    // media index 0 when asked, and may overwrite the layout; the host must then accept or refuse
    // what is left in format.
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuSourcePluginContext* context, AU::IAuPluginParam*,
                  AuPluginFormat& format) noexcept override {
        g_gen.offeredRate = format.uSampleRate;
        g_gen.offered = format.channelConfig;
        g_gen.loopsSeen = context->GetNumLoops();
        g_gen.objectSeen = context->GetVoiceInfo()->GetGameObjectID();
        g_gen.playingIDSeen = context->GetVoiceInfo()->GetPlayingID();
        u32 size = 0;
        if (g_gen.asksMedia) context->GetPluginMedia(0, g_gen.mediaSeen, size);
        if (g_gen.formatWord) format.channelConfig = AuChannelConfig(g_gen.formatWord);
        return AuResultSuccess;
    }
    void Execute(AuPipelineBuffer& buffer) noexcept override {
        // Writes at most the remaining samples: with 4000 written and 1024 asked, only 96 go out
        // and the state becomes NoMoreData.
        const u32 frames = std::min<u32>(buffer.uMaxFrames, kLength - m_next);
        for (u32 c = 0; c < buffer.NumChannels(); ++c)
            for (u32 i = 0; i < frames; ++i)
                buffer.GetChannel(c)[i] = f32(m_next + i) / 4096.0f;
        m_next += frames;
        buffer.uValidFrames = static_cast<u16>(frames);
        buffer.eState = m_next == kLength ? AuResultNoMoreData : AuResultDataReady;
        // Overrides the state after the samples are written, so the host sees real data with
        // whatever state a test chose.
        if (g_gen.leavesState) buffer.eState = g_gen.stateLeft;
    }
    AURESULT TimeSkip(u32) noexcept override { return AuResultSuccess; }
    f32 GetDuration() const noexcept override { return g_gen.durationMs; }
    void StopLooping() noexcept override {}
    // Past-the-end positions clamp to the length: a seek to 48000 leaves m_next at 4096, so the
    // next Execute writes nothing and reports NoMoreData.
    AURESULT Seek(u32 position) noexcept override {
        g_gen.seekedTo = position;
        m_next = position < kLength ? position : kLength;
        return AuResultSuccess;
    }
    f32 GetEnvelope() const noexcept override { return g_gen.envelope; }
    // Refuses unless the test allows moving and the index is 0; on success the generator reads
    // from the new address, which the refresh test checks through mediaSeen.
    AURESULT RefreshMedia(u32 index, const u8* data, u32) noexcept override {
        if (!g_gen.takesNewMedia || index != 0) return AuResultFail;
        g_gen.mediaSeen = data;
        return AuResultSuccess;
    }

private:
    static constexpr u32 kLength = 4096;
    u32 m_next = 0;
};

// Factory given to RegisterPlugin; the object comes from the plug-in allocator and is freed in
// Term.
AU::IAuPlugin* CreateGenerator(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<RampGenerator>(allocator);
}
// An effect registered where a generator is expected.
AU::IAuPlugin* CreateNotAGenerator(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<voicetest::PassThroughEffect>(allocator);
}

// Each test builds settings with MakeSettings, an instance with MakeInstance, then a host or a
// voice; TearDown releases them voice first, then instance, then the settings reference.
class SourcePluginHostTest : public voicetest::LowerEnginePoolTest {
protected:
    SourcePluginHostTest() : LowerEnginePoolTest(4u << 20) {}
    void SetUp() override {
        LowerEnginePoolTest::SetUp();
        CAuResampler::InitKernels();
        CAuLowerEngine::SetPlatformInitSettings(nullptr);
        m_index.Init();
        // g_pIndex points at this fixture's index until TearDown clears it.
        g_pIndex = &m_index;
        // Both registrations must succeed or the test stops here; the effect is registered as an
        // effect even though a test later names it where a source is expected.
        ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeSource, 0, kGeneratorId, CreateGenerator,
                                                 voicetest::CreateNoParams),
                  AuResultSuccess);
        ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, kEffectId, CreateNotAGenerator,
                                                 voicetest::CreateNoParams),
                  AuResultSuccess);
        g_gen = {};
    }
    void TearDown() override {
        // The voice holds a source created from the instance, so it goes first; the settings
        // reference taken by MakeSettings is dropped after both.
        m_voice.reset();
        m_instance.reset();
        if (m_settings) m_settings->Release();
        CAuLowerEngine::FreeRegistries();
        m_index.Term();
        g_pIndex = nullptr;
        // Every generator created during the test must have been terminated by now.
        EXPECT_EQ(g_gen.live, 0);
        LowerEnginePoolTest::TearDown();
    }

    // The sound's generator settings, running the plug-in registered under `pluginId`.
    void MakeSettings(u32 type, u32 pluginId) {
        // TearDown releases this reference; tests expect m_lRef to be 1 whenever no host holds the
        // settings.
        m_settings = CAuPluginSettingsType19::Create(kSettingsID);
        ASSERT_NE(m_settings, nullptr);
        // Keys the settings to a plug-in by type and id; with AuPluginTypeEffect the host finds an
        // effect and StartStream fails.
        m_settings->SetParamObject(CAuLowerEngine::PluginKey(type, 0, pluginId),
                                   voicetest::CreateNoParams(&CAuLowerEngine::PluginAllocator()));
    }
    CAuPlaybackInstance& MakeInstance(u16 loops = 1, CAuRegisteredObj* gameObj = nullptr,
                                      bool motion = false) {
        AuPlaybackInstanceParams params;
        params.pGameObj = gameObj;
        params.bMotion = motion;
        // Playing ID 9 and priority 61.6 are what the voice-info test reads back, the latter as
        // 62.
        params.key.playingID = 9;
        params.priority.fPriority = 61.6f;
        m_instance = std::make_unique<CAuPlaybackInstance>(params);
        AuSourceMedia media;
        // Marks the media as plug-in storage so AuCreateSource builds a plug-in host, and names
        // kSettingsID as the source so the host finds MakeSettings' object.
        media.uFlags = AuSourceMedia::kStoragePlugin << AuSourceMedia::kStorageShift;
        media.uSourceID = kSettingsID;
        m_instance->SetSourceMedia(media);
        // The loop count the generator reads at Init through GetNumLoops.
        m_instance->SetLoopCount(loops);
        return *m_instance;
    }
    CAuSourcePluginHost* MakeHost() {
        CAuSourceBase* source = AuCreateSource(m_instance.get());
        // Fails the test if the instance's media did not produce a plug-in host.
        EXPECT_NE(dynamic_cast<CAuSourcePluginHost*>(source), nullptr);
        return static_cast<CAuSourcePluginHost*>(source);
    }

    CAuObjectIndex m_index;
    CAuPluginSettings* m_settings = nullptr;
    std::unique_ptr<CAuPlaybackInstance> m_instance;
    std::unique_ptr<CAuVoiceContext> m_voice;
};

TEST_F(SourcePluginHostTest, AGeneratorStartsWithAMonoFormatAt48kHzAndFillsPlanarFloatBuffers) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance(3);
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_NE(host, nullptr);
    // StartStream creates and initialises the generator, so everything it recorded in g_gen is
    // checked after this call.
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    EXPECT_EQ(g_gen.offeredRate, 48000u);
    EXPECT_EQ(g_gen.offered, AuChannelConfig::Standard(AU_SPEAKER_FRONT_CENTER));
    EXPECT_EQ(g_gen.loopsSeen, 3);
    EXPECT_EQ(g_gen.resets, 1);
    const auto& format = m_instance->GetMediaFormat();
    EXPECT_EQ(format.uSampleRate, 48000u);
    EXPECT_EQ(format.config, AuChannelConfig::Standard(AU_SPEAKER_FRONT_CENTER));
    // The mask keeps the low six bits of uBits, where the sample size is expected to be 32.
    EXPECT_EQ(format.uBits & 63, 32u);
    EXPECT_EQ(m_settings->m_lRef, 2u); // the clone's holder keeps one
    AuPipelineBuffer buffer;
    buffer.uMaxFrames = 1024;
    // One request of 1024 frames: the ramp fills the channel with n / 4096, so the last sample is
    // 1023 / 4096.
    host->GetBuffer(buffer);
    ASSERT_EQ(buffer.eState, AuResultDataReady);
    ASSERT_EQ(buffer.uValidFrames, 1024);
    EXPECT_EQ(buffer.pData[0], 0.0f);
    EXPECT_EQ(buffer.pData[1023], 1023.0f / 4096.0f);
    buffer.uMaxFrames = 0;
    // The ramp alone, with 1024 of 4096 samples written, would answer DataReady to a zero-frame
    // request; the test expects the host to report NoMoreData instead.
    host->GetBuffer(buffer);
    EXPECT_EQ(buffer.eState, AuResultNoMoreData);
    EXPECT_EQ(host->GetDuration(), 2000.0f);
    // Destroying the host terminates the generator and drops the settings reference it held, back
    // to 1.
    AuDestroySource(host);
    EXPECT_EQ(m_settings->m_lRef, 1u);
}

TEST_F(SourcePluginHostTest, AGeneratorAsksItsVoiceWhereItSoundsFrom) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    {
        // Without a game object: no pairs, the default position, no listener.
        MakeInstance();
        CAuSourcePluginHost* host = MakeHost();
        ASSERT_EQ(host->StartStream(), AuResultSuccess);
        // With no game object the generator is expected to see this object ID, and playing ID 9
        // from MakeInstance.
        EXPECT_EQ(g_gen.objectSeen, 0xFFFFFFFFu);
        EXPECT_EQ(g_gen.playingIDSeen, 9u);
        const AU::IAuSourceVoiceInfo& info = *host->GetVoiceInfo();
        AuEmitterListenerPair pair{};
        AuSoundPosition position{};
        EXPECT_EQ(info.GetNumEmitterListenerPairs(), 0u);
        EXPECT_EQ(info.GetEmitterListenerPair(0, pair), AuResultFail);
        EXPECT_EQ(info.GetNumPositions(), 1u);
        ASSERT_EQ(info.GetPosition(0, position), AuResultSuccess);
        EXPECT_EQ(position.Position.Z, AU_DEFAULT_SOUND_POSITION.Position.Z);
        EXPECT_EQ(info.GetMultiPositionType(), 0u);
        EXPECT_EQ(info.GetAttenuationScaling(), 1.0f);
        EXPECT_EQ(info.GetListenerMask(), 0);
        EXPECT_EQ(info.GetListenerData(0), nullptr);
        // 61.6 from MakeInstance comes back rounded to 62.
        EXPECT_EQ(info.GetPriority(), 62u);
        AuDestroySource(host);
    }
    CAuRegisteredObj object(42);
    // The counts below show two listeners and two positions for object 42.
    ASSERT_NO_FATAL_FAILURE(voicetest::PlaceForTwoListeners(object));
    MakeInstance(1, &object);
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    EXPECT_EQ(g_gen.objectSeen, 42u);
    const AU::IAuSourceVoiceInfo& info = *host->GetVoiceInfo();
    EXPECT_EQ(info.GetNumEmitterListenerPairs(), 4u); // two listeners, two positions
    // Pairs of every listener, in the game object's order: listener 2 holds the last two.
    const struct {
        u32 index;
        AURESULT result;
        u8 listenerBit;
    } pairs[] = {{0, AuResultSuccess, 0x1},
                 {2, AuResultSuccess, 0x4},
                 {3, AuResultSuccess, 0x4},
                 {4, AuResultFail, 0}};
    for (const auto& c : pairs) {
        AuEmitterListenerPair pair{};
        EXPECT_EQ(info.GetEmitterListenerPair(c.index, pair), c.result) << c.index;
        EXPECT_EQ(pair.listenerBit, c.listenerBit) << c.index;
    }
    EXPECT_EQ(info.GetNumPositions(), 2u);
    AuSoundPosition position{};
    ASSERT_EQ(info.GetPosition(1, position), AuResultSuccess);
    EXPECT_EQ(position.Position.Y, 2.0f);
    EXPECT_EQ(info.GetPosition(2, position), AuResultFail);
    EXPECT_EQ(info.GetMultiPositionType(), 1u);
    EXPECT_EQ(info.GetAttenuationScaling(), 2.0f);
    // Mask 0x5 sets bits 0 and 2, so the voice's listener 0 is listener 0 and its listener 1 is
    // listener 2; a third index gives nullptr.
    EXPECT_EQ(info.GetListenerMask(), 0x5);
    EXPECT_EQ(info.GetListenerData(0), &CAuListener::Data(0));
    EXPECT_EQ(info.GetListenerData(1), &CAuListener::Data(2));
    EXPECT_EQ(info.GetListenerData(2), nullptr);
    EXPECT_EQ(info.GetPlayingID(), 9u);
    AuDestroySource(host);
    m_instance.reset(); // before the game object
}

TEST_F(SourcePluginHostTest, TheFormatAGeneratorLeavesMustBeOneTheVoicesPlay) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    struct Case {
        u32 word;
        AURESULT result;
    };
    // Four layouts the voices play and three they refuse; each word is what the generator leaves
    // at Init, and the result is what StartStream must return.
    const Case cases[] = {
        {AuChannelConfig::Standard(0x60F).uWord, AuResultSuccess},
        {AuChannelConfig::Standard(0x3).uWord, AuResultSuccess},
        {AuChannelConfig::Standard(0x63F).uWord, AuResultSuccess},
        {AuChannelConfig::Anonymous(3).uWord, AuResultSuccess},
        {AuChannelConfig::Standard(0x2).uWord, AuResultFail},
        {AuChannelConfig::Standard(0x30).uWord, AuResultFail},
        {AuChannelConfig::Anonymous(0).uWord | 0x0200, AuResultFail}, // neither anonymous nor standard
    };
    for (const Case& c : cases) {
        g_gen.formatWord = c.word;
        MakeInstance();
        CAuSourcePluginHost* host = MakeHost();
        EXPECT_EQ(host->StartStream(), c.result) << std::hex << c.word;
        // A refused format leaves the host without a plug-in, and destroying the host must
        // terminate the generator either way.
        EXPECT_EQ(host->Plugin() != nullptr, c.result == AuResultSuccess);
        AuDestroySource(host);
        EXPECT_EQ(g_gen.live, 0);
    }
}

// Started through the voice commands as the engine starts a play: a generator that leaves a layout
// the voices cannot mix gets no voice, keeps nothing, and its instance learns that its voice failed.
TEST_F(SourcePluginHostTest, AVoiceWhoseGeneratorLeavesARefusedFormatIsNotStartedAndItsInstanceEnds) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    CAuVoiceCommands commands;
    ASSERT_EQ(commands.Init(AU_VOICE_COMMAND_POOL_ENTRIES), AuResultSuccess);
    // The instance queues its play on this global queue, so it points here while the test runs and
    // is cleared after Term.
    g_pVoiceCommandQueue = &commands;
    const struct {
        u32 word;
        bool plays;
    } cases[] = {
        {AuChannelConfig::Standard(0x2).uWord, false},
        {AuChannelConfig::Standard(0x60F).uWord, true}, // the same path with a layout it mixes
    };
    for (const auto& c : cases) {
        g_gen.formatWord = c.word;
        CAuPlaybackInstance& instance = MakeInstance();
        // Play only queues the start, as HasVoicesToStart confirms; the two calls that follow
        // start the pending voice and run the commands queued for it.
        instance.Play({}, false, false);
        ASSERT_TRUE(commands.HasVoicesToStart());
        commands.StartPendingVoices();
        commands.ExecuteVoiceCommands();
        EXPECT_EQ(instance.Voice() != nullptr, c.plays) << std::hex << c.word;
        EXPECT_EQ(commands.NumVoices(), c.plays ? 1u : 0u) << std::hex << c.word;
        // A refused voice stops its instance, destroys its generator and releases the settings
        // reference, so the counts fall back to 0 and 1.
        EXPECT_EQ(instance.IsStopped(), !c.plays) << std::hex << c.word;
        EXPECT_EQ(g_gen.live, c.plays ? 1 : 0) << std::hex << c.word;
        EXPECT_EQ(m_settings->m_lRef, c.plays ? 2u : 1u) << std::hex << c.word;
        if (!c.plays) {
            EXPECT_EQ(commands.NumQueued(), 0u) << "the refused play's command was dropped";
        }
    }
    // Term must end the voice left playing by the last case, bringing live back to 0.
    commands.Term();
    g_pVoiceCommandQueue = nullptr;
    EXPECT_EQ(g_gen.live, 0);
}

TEST_F(SourcePluginHostTest, MissingSettingsOrAPluginOfAnotherKindDoNotStart) {
    MakeInstance();
    CAuSourcePluginHost* host = MakeHost();
    EXPECT_EQ(host->StartStream(), AuResultFail); // no settings loaded
    AuPipelineBuffer buffer;
    buffer.uMaxFrames = 64;
    // A host that never started still answers GetBuffer with AuResultFail, and its envelope with
    // 0.
    host->GetBuffer(buffer);
    EXPECT_EQ(buffer.eState, AuResultFail);
    EXPECT_EQ(host->GetAnalyzedEnvelope(0), 0.0f);
    AuDestroySource(host);
    // Settings that name an effect: StartStream refuses a plug-in of the wrong kind.
    MakeSettings(AuPluginTypeEffect, kEffectId);
    host = MakeHost();
    EXPECT_EQ(host->StartStream(), AuResultFail);
    EXPECT_EQ(m_settings->m_lRef, 1u); // nothing kept
    AuDestroySource(host);
}

TEST_F(SourcePluginHostTest, SeeksAndEnvelope) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance();
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    // SeekPercent only records a pending seek; host->Seek turns it into samples and clears it.
    m_instance->SeekPercent(0.5f, false);
    EXPECT_EQ(host->Seek(), AuResultSuccess);
    EXPECT_EQ(g_gen.seekedTo, 48000u); // half of 2000 ms at 48 kHz
    EXPECT_FALSE(m_instance->SeekPending());
    m_instance->SeekTime(10, false);
    EXPECT_EQ(host->Seek(), AuResultSuccess);
    // 10 ms at 48 kHz is 480 samples.
    EXPECT_EQ(g_gen.seekedTo, 480u);
    for (f32 level : {1.0f, 0.5f, 0.1f}) {
        g_gen.envelope = level;
        // The host reports the envelope in decibels: 0.5 gives about -6.02 and 0.1 gives -20.
        EXPECT_NEAR(host->GetAnalyzedEnvelope(0), 20.0f * std::log10(level), 0.01f) << level;
    }
    g_gen.envelope = 0.0f;
    // Zero has no logarithm; it must come out below -700 dB.
    EXPECT_LT(host->GetAnalyzedEnvelope(0), -700.0f);
    // Coming back from virtual mode from the beginning starts the generator again.
    const int resets = g_gen.resets;
    // Two calls with different arguments are expected to produce a single Reset.
    host->VirtualOn(0);
    host->VirtualOn(2);
    EXPECT_EQ(g_gen.resets, resets + 1);
    AuDestroySource(host);
}

TEST_F(SourcePluginHostTest, AVoiceRendersTheGeneratorSampleForSample) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance();
    m_voice = std::make_unique<CAuVoiceContext>();
    // Resetting m_voice in TearDown must end this generator, as the live check there requires.
    ASSERT_EQ(m_voice->AttachSource(AuCreateSource(m_instance.get()), true, true), AuResultSuccess);
    m_voice->Start();
    std::vector<f32> rendered;
    // At most six 1024-frame passes, enough for the 4096-sample ramp; the loop stops early once
    // the voice stops playing, VoiceUpdate refuses the frame, or Pull reports NoMoreData.
    for (int frame = 0; frame < 6 && m_voice->State() == CAuVoiceContext::kPlaying; ++frame) {
        AuVoiceFrame record;
        record.uFrames = 1024;
        m_voice->ApplyFrameBudget(record);
        if (!m_voice->VoiceUpdate(record, AuVoiceLevels{})) break;
        AuPipelineBuffer out;
        out.PrepareForVoicePass(1024);
        const AURESULT state = m_voice->Pull(out, 1024);
        // A pass may leave no data, so only filled buffers are appended.
        if (out.pData) rendered.insert(rendered.end(), out.pData, out.pData + out.uValidFrames);
        m_voice->ReleaseBuffer();
        if (state == AuResultNoMoreData) break;
    }
    ASSERT_GE(rendered.size(), 4096u);
    // Samples are compared with the ramp times EdgeRise at the same index, on both sides of the
    // 1024-frame pass boundaries.
    for (u32 i : {0u, 1u, 1023u, 1024u, 3000u, 4095u})
        EXPECT_NEAR(rendered[i], f32(i) / 4096.0f * voicetest::EdgeRise(i), 1e-6f) << i;
}

TEST_F(SourcePluginHostTest, TheEnvelopeIsInDecibelsWithinTwoHundredthsOverSixDecades) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance();
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    f64 worst = 0.0;
    for (int step = 0; step <= 600; ++step) {
        // 601 levels from 1e-6 to 1, a hundred per decade, so neighbouring levels are 0.2 dB
        // apart.
        const f32 level = static_cast<f32>(std::pow(10.0, -6.0 + step / 100.0));
        g_gen.envelope = level;
        const f64 error = std::fabs(host->GetAnalyzedEnvelope(0) - 20.0 * std::log10(f64{level}));
        worst = std::max(worst, error);
        ASSERT_LT(error, 0.02) << level;
    }
    EXPECT_GT(worst, 0.0) << "the fast logarithm, not the library's";
    AuDestroySource(host);
}

TEST_F(SourcePluginHostTest, AMotionFeedVoiceIsOfferedItsBufferRate) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance(1, nullptr, true);
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    // 48000 / 1024 frames x 8.
    EXPECT_EQ(g_gen.offeredRate, 375u);
    // The instance records the same rate in its media format.
    EXPECT_EQ(m_instance->GetMediaFormat().uSampleRate, 375u);
    AuDestroySource(host);
}

TEST_F(SourcePluginHostTest, APercentageSeekOfAGeneratorWithoutDurationGoesToTheStart) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance();
    // Set before the host starts; the duration is what turns a percentage into a position, so 75%
    // of 0 ms is sample 0.
    g_gen.durationMs = 0.0f;
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    m_instance->SeekPercent(0.75f, false);
    EXPECT_EQ(host->Seek(), AuResultSuccess);
    EXPECT_EQ(g_gen.seekedTo, 0u);
    AuDestroySource(host);
}

TEST_F(SourcePluginHostTest, AStateAGeneratorMayNotLeaveIsAFailure) {
    MakeSettings(AuPluginTypeSource, kGeneratorId);
    MakeInstance();
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    // States a generator may leave pass through unchanged; any other, including success and values
    // outside the enum, becomes AuResultFail.
    const struct {
        AURESULT left;
        AURESULT seen;
    } cases[] = {
        {AuResultDataNeeded, AuResultDataNeeded},
        {AuResultDataReady, AuResultDataReady},
        {AuResultNoDataReady, AuResultNoDataReady},
        {AuResultNoMoreData, AuResultNoMoreData},
        {AuResultSuccess, AuResultFail},
        {AuResultFail, AuResultFail},
        {AuResultNoMemory, AuResultFail},
        {static_cast<AURESULT>(99), AuResultFail},
    };
    for (const auto& c : cases) {
        g_gen.leavesState = true;
        g_gen.stateLeft = c.left;
        AuPipelineBuffer buffer;
        buffer.uMaxFrames = 64;
        host->GetBuffer(buffer);
        EXPECT_EQ(buffer.eState, c.seen) << c.left;
        // The buffer goes back before the next GetBuffer of the loop.
        host->ReleaseBuffer();
        host->Seek();
    }
    AuDestroySource(host);
}

// A generator's media come from the bank once, however often it asks, and go back when its stream
// stops; an index its settings do not list gives nothing.
TEST_F(SourcePluginHostTest, AGeneratorsMediaAreFetchedOnceAndGoBackAtStopStream) {
    CAuBankMgr bank;
    ASSERT_EQ(bank.Init(), AuResultSuccess);
    g_pBankMgr = &bank;
    constexpr u32 kMediaID = 0x6202;
    std::vector<u8> block(48, 3);
    const AuSourceSettings game{kMediaID, block.data(), static_cast<u32>(block.size())};
    // The game sets a 48-byte block under kMediaID, which the settings record then names as media
    // index 0.
    ASSERT_EQ(bank.SetMedia(&game, 1), AuResultSuccess);
    m_settings = CAuPluginSettingsType19::Create(kSettingsID);
    ASSERT_NE(m_settings, nullptr);
    bankgen::PluginSettingsRecord record;
    record.id = kSettingsID;
    record.plugin = CAuLowerEngine::PluginKey(AuPluginTypeSource, 0, kGeneratorId);
    record.media = {{0, kMediaID}};
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    ASSERT_EQ(m_settings->LoadPluginSettings(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    // Counts are compared with this starting value, so only the host's own reference is measured.
    const i32 before = bank.MediaRefCount(kMediaID);
    g_gen.asksMedia = true;
    MakeInstance();
    CAuSourcePluginHost* host = MakeHost();
    ASSERT_EQ(host->StartStream(), AuResultSuccess);
    ASSERT_EQ(g_gen.mediaSeen, block.data());
    EXPECT_EQ(bank.MediaRefCount(kMediaID), before + 1);
    // Three more asks hand back the same pointer and size without fetching again.
    for (int ask = 0; ask < 3; ++ask) {
        const u8* data = nullptr;
        u32 size = 0;
        EXPECT_EQ(host->GetPluginMedia(0, data, size), AuResultSuccess);
        EXPECT_EQ(data, block.data());
        EXPECT_EQ(size, block.size());
    }
    EXPECT_EQ(bank.MediaRefCount(kMediaID), before + 1) << "asked again, fetched once";
    // The outputs are preset so the test can see that an unlisted index clears both.
    const u8* unlisted = block.data();
    u32 unlistedSize = 7;
    EXPECT_EQ(host->GetPluginMedia(1, unlisted, unlistedSize), AuResultFail);
    EXPECT_EQ(unlisted, nullptr);
    EXPECT_EQ(unlistedSize, 0u);

    // StopStream both returns the reference and ends the generator, before the host itself is
    // destroyed.
    host->StopStream();
    EXPECT_EQ(bank.MediaRefCount(kMediaID), before) << "given back when the stream stops";
    EXPECT_EQ(g_gen.live, 0);
    AuDestroySource(host);
    EXPECT_EQ(bank.MediaRefCount(kMediaID), before);
    // Once the host has given the reference back, the game's withdrawal succeeds.
    EXPECT_EQ(bank.UnsetMedia(&game, 1), AuResultSuccess);
    g_pBankMgr = nullptr;
    bank.Term();
}

// What stops a voice when the game withdraws media: the voice answers for those its generator
// was served, until its generator takes them from where else they are.
TEST_F(SourcePluginHostTest, AVoiceAnswersForTheMediaItsGeneratorWasServed) {
    CAuBankMgr bank;
    ASSERT_EQ(bank.Init(), AuResultSuccess);
    g_pBankMgr = &bank;
    constexpr u32 kMediaID = 0x6201;
    std::vector<u8> block(32, 5);
    const AuSourceSettings game{kMediaID, block.data(), static_cast<u32>(block.size())};
    ASSERT_EQ(bank.SetMedia(&game, 1), AuResultSuccess);
    m_settings = CAuPluginSettingsType19::Create(kSettingsID);
    ASSERT_NE(m_settings, nullptr);
    bankgen::PluginSettingsRecord record;
    record.id = kSettingsID;
    record.plugin = CAuLowerEngine::PluginKey(AuPluginTypeSource, 0, kGeneratorId);
    record.media = {{0, kMediaID}};
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    ASSERT_EQ(m_settings->LoadPluginSettings(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    g_gen.asksMedia = true;
    MakeInstance();
    m_voice = std::make_unique<CAuVoiceContext>();
    ASSERT_EQ(m_voice->AttachSource(AuCreateSource(m_instance.get()), true, true), AuResultSuccess);
    m_voice->Start();
    AuVoiceFrame frame;
    frame.uFrames = 1024;
    m_voice->ApplyFrameBudget(frame);
    // One update and pull make the voice start its generator, which fetches the block through its
    // settings at Init.
    ASSERT_TRUE(m_voice->VoiceUpdate(frame, AuVoiceLevels{}));
    AuPipelineBuffer out;
    out.PrepareForVoicePass(1024);
    m_voice->Pull(out, 1024);
    m_voice->ReleaseBuffer();
    ASSERT_EQ(g_gen.mediaSeen, block.data());

    // The cases, as offsets from the block, count a range as used when it covers the block's first
    // byte: [-4,+4) does, [+1,+32) starts past it, [-4,0) ends just before it.
    const struct {
        const u8* data;
        u32 size;
        bool uses;
    } cases[] = {{block.data(), 32, true},
                 {block.data() - 4, 8, true},
                 {block.data() + 1, 31, false},
                 {block.data() - 4, 4, false}};
    for (const auto& c : cases)
        EXPECT_EQ(m_voice->PluginsUseData(c.data, c.size), c.uses) << c.data - block.data() << "+" << c.size;

    // The game sets the media elsewhere and withdraws the block: a generator that cannot move
    // keeps reading it (its voice is then stopped), one that can takes the other copy.
    std::vector<u8> copy(32, 6);
    const AuSourceSettings other{kMediaID, copy.data(), static_cast<u32>(copy.size())};
    ASSERT_EQ(bank.SetMedia(&other, 1), AuResultSuccess);
    // Setting the copy before withdrawing the block keeps kMediaID present, so a refresh can find
    // the copy.
    ASSERT_EQ(bank.UnsetMedia(&game, 1), AuResultSuccess);
    const i32 references = bank.MediaRefCount(kMediaID);
    // The generator refuses to move, so the voice keeps answering for the old block, and the
    // reference taken on the copy for the attempt goes back.
    m_voice->RefreshPluginMedia(block.data(), 32);
    EXPECT_TRUE(m_voice->PluginsUseData(block.data(), 32));
    EXPECT_EQ(g_gen.mediaSeen, block.data());
    EXPECT_EQ(bank.MediaRefCount(kMediaID), references) << "the copy's reference went back";
    // Now RefreshMedia accepts index 0, so the same call moves the generator onto the copy and the
    // voice's single reference with it.
    g_gen.takesNewMedia = true;
    m_voice->RefreshPluginMedia(block.data(), 32);
    EXPECT_FALSE(m_voice->PluginsUseData(block.data(), 32));
    EXPECT_EQ(g_gen.mediaSeen, copy.data());
    EXPECT_TRUE(m_voice->PluginsUseData(copy.data(), 32));
    EXPECT_EQ(bank.MediaRefCount(kMediaID), references) << "one reference, now on the copy";
    // Destroying the voice returns the generator's reference; with the copy withdrawn too, the
    // bank holds no entries.
    m_voice.reset();
    EXPECT_EQ(bank.UnsetMedia(&other, 1), AuResultSuccess);
    EXPECT_EQ(bank.MediaEntryCount(), 0u) << "the generator's reference went back with its voice";
    g_pBankMgr = nullptr;
    bank.Term();
}

} // namespace
