// Voices through the bus graph into the output devices, read back from the capture files.
#include "MixerPluginSupport.h"
#include "MixingTestSupport.h"
#include "VoiceTestSupport.h"
#include "core/AuListener.h"
#include "core/AuRegistryMgr.h"
#include "core/AuTransitionMgr.h"
#include "hierarchy/AuAttenuation.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuDelayEffect.h"
#include "plugins/AuRoomReverbEffect.h"
#include "voices/AuMixer.h"
#include "voices/AuResampler.h"
#include "voices/AuSpeakerPan.h"

#include "parameters/AuFastMath.h"

#include <AU/AuEffectBlocks.h>
#include <AU/AuEffectPlugins.h>
#include <bankgen/Effects.h>
#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using voicetest::CaptureFile;
using voicetest::FakeBusNode;

// Samples per buffer. Captures are interleaved stereo i16, so captured frame f starts at index
// 2·kFrame·f, and one frame takes kFrame·4 bytes of the data chunk.
constexpr u32 kFrame = AU_DEFAULT_SAMPLES_PER_FRAME;
// A 1 kHz sine at half full scale; kToneLevel also scales ExpectFrame's tolerance, so the
// tolerance follows the tone's peak.
constexpr f64 kToneHz = 1000.0;
constexpr f64 kToneLevel = 0.5;

// The aux-send busses the voices find by ID: the aux bus, and a bus that passes through to it.
constexpr u32 kAuxPassThrough = 0x2002;
// The folded gain LookupAux reports for kAuxPassThrough. The pass-through send test expects the
// send-to-dry ratio to fall by 10^(-6/20) ≈ 0.501 against a direct send.
constexpr f32 kAuxPassThroughDb = -6.0f;
// LookupAux is a plain function pointer, so it reaches the fixture's aux node through this global;
// SetUp points it at m_aux and TearDown clears it.
FakeBusNode* g_auxNode = nullptr;
// Answers the mixer's bus lookup. m_aux's own ID gives m_aux at 0 dB, and kAuxPassThrough gives
// m_aux at -6 dB. Any other ID, or no fixture, gives null and leaves foldedDb untouched. Each hit
// adds a reference to m_aux before returning it, so lookups show up in m_aux.refs.
IAuMixBusNode* LookupAux(u32 id, f32& foldedDb) {
    if (!g_auxNode || (id != g_auxNode->id && id != kAuxPassThrough)) return nullptr;
    foldedDb = id == kAuxPassThrough ? kAuxPassThroughDb : 0.0f;
    g_auxNode->AddRef();
    return g_auxNode;
}

// The key of an effect plug-in with 0 as the second argument. The tests register the reverb and
// delay plug-ins with AuPluginTypeEffect and 0 too, so settings made with this key find them.
u32 EffectKey(u32 id) {
    return CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, id);
}

// Mean square of one captured frame's left channel, in full-scale units.
f64 FrameEnergy(const CaptureFile& file, u32 frame) {
    f64 sum = 0.0;
    for (u32 i = 0; i < kFrame; ++i) {
        // Left channel only: the even index of each interleaved pair. Dividing by 32768 maps an
        // i16 into [-1, 1); for frame 2, sample 5, the index is 2·(2·kFrame + 5).
        const f64 sample = file.samples[2 * (size_t{kFrame} * frame + i)] / 32768.0;
        sum += sample * sample;
    }
    // Mean square over the buffer: a silent frame gives exactly 0.0, which the reverb test
    // compares with EXPECT_EQ, and a tone at level 0.5 gives about 0.125 before any gain.
    return sum / kFrame;
}

// Runs a real CAuMixer as the lower engine's voice graph over fake bus nodes. m_c sits under m_b,
// m_a and m_master, and m_aux and m_reverb sit under m_master. Each test plays instances, steps
// Frame() as the audio thread would, and reads the capture files back.
class MixingTest : public voicetest::VoicesTest {
protected:
    // Order matters here. The mixer becomes the voice graph before InitLowerEngine, and the global
    // command queue points at the mixer's queue so instance commands reach it. The lookup and
    // g_auxNode are set before any voice is created, and a default 1 s tone is ready for Play.
    void SetUp() override {
        VoicesTest::SetUp();
        CAuLowerEngine::SetVoiceGraph(&m_mixer);
        InitLowerEngine();
        g_pVoiceCommandQueue = &m_mixer.Commands();
        m_mixer.SetBusNodeLookup(LookupAux);
        g_auxNode = &m_aux;
        SetTone(1.0);
        m_settings.Init();
    }
    // TermVoices runs first, ending voices while their instances and plug-in settings still exist;
    // only then are instances destroyed and settings terminated. The reference checks come last:
    // every bus and instance must have let go of these nodes.
    void TearDown() override {
        CAuLowerEngine::TermVoices();
        m_instances.clear();
        m_settings.Term();
        g_pVoiceCommandQueue = nullptr;
        g_auxNode = nullptr;
        m_instances.clear();
        VoicesTest::TearDown();
        EXPECT_EQ(m_c.refs, 0);
        EXPECT_EQ(m_passThrough.refs, 0);
        EXPECT_EQ(m_master.refs, 0);
    }

    // Builds the 16-bit mono PCM of a kToneHz sine at 48 kHz for `seconds` (0.05 s gives 2400
    // samples) and wraps it as a wave with `options`. m_pcm is kept for Expected. Play reads
    // m_media at the time it is called, so SetTone must come first.
    void SetTone(f64 seconds, const bankgen::WaveOptions& options = {}) {
        m_pcm = bankgen::ToPcm16({bankgen::Sine(kToneHz, seconds, 48000, kToneLevel)});
        m_media = bankgen::MakePcmWave(m_pcm, 1, 48000, options);
    }
    // The voice that plays `instance`; null when none does.
    CAuVoiceContext* VoiceOf(const CAuPlaybackInstance& instance) {
        // A linear walk over the command queue's voice list, comparing each voice's instance
        // pointer.
        for (CAuVoiceContext* voice = m_mixer.Commands().FirstVoice(); voice; voice = voice->NextVoice())
            if (voice->Instance() == &instance) return voice;
        return nullptr;
    }

    // Each instance gets playingID 11, which later tests check through outputs and plug-in keys.
    // The vector holds unique_ptrs, so the returned reference stays valid as more instances are
    // added. A null bus sends the voice to the device's master bus.
    CAuPlaybackInstance& Play(IAuMixBusNode* bus, CAuRegisteredObj* gameObj = nullptr,
                              IAuInstanceNode* node = nullptr) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 11;
        params.pGameObj = gameObj;
        params.pNode = node;
        m_instances.push_back(std::make_unique<CAuPlaybackInstance>(params));
        CAuPlaybackInstance& instance = *m_instances.back();
        instance.SetSourceMedia(voicetest::InMemoryMedia(m_media.data(), m_media.size()));
        instance.SetOutputBusNode(bus);
        instance.Play({}, false, false);
        return instance;
    }

    // The audio thread's pass for one buffer.
    void Frame() {
        // The audio thread's order: pending voices start, then queued commands run, then the
        // engine renders with a rising frame index. A command queued between two Frame() calls
        // therefore takes effect in the next one.
        CAuVoiceCommands& commands = m_mixer.Commands();
        if (commands.HasVoicesToStart()) commands.StartPendingVoices();
        commands.ExecuteVoiceCommands();
        CAuLowerEngine::Perform(m_frame++);
    }

    CaptureFile StopAndRead(const char* name) {
        // Capture is stopped before the read so the file is complete on disk; the file is read
        // from the fixture's folder.
        CAuLowerEngine::StopOutputCapture();
        return CaptureFile::Read(m_folder / name);
    }

    // What unity gains through the chain make of the tone's sample n on one output channel.
    f64 Expected(u64 n, f64 gain) const { return f64(m_pcm[n]) / 32768.0 * gain * 32767.0; }

    // The gains of a voice through four hierarchy busses into the device's master bus: the
    // voice's volume, its ray and its source level, and each bus's volume, each 0 dB through the
    // engine's conversion; the mono sound panned to the stereo centre.
    static f64 UnityGain() {
        // Three factors of AuDbToLinear(0) for the voice and four for the busses, times
        // AU_MINUS_3DB for the centre pan. The result is computed through the engine's own
        // conversion rather than assuming unity is exactly 1.0.
        const f64 unity = AuDbToLinear(0.0f);
        return AU_MINUS_3DB * std::pow(unity, 3) * std::pow(unity, 4);
    }

    // Every sample pair of one captured frame against the tone's frames from `toneStart`, each
    // scaled by gain(i); both channels alike.
    void ExpectFrame(const CaptureFile& file, u32 frame, u64 toneStart, const std::function<f64(u32)>& gain,
                     const char* what) {
        // The capture must hold at least frame+1 stereo buffers before any sample is indexed.
        ASSERT_GE(file.samples.size(), size_t{2} * kFrame * (frame + 1)) << what;
        int bad = 0;
        for (u32 i = 0; i < kFrame; ++i) {
            // Past the end of the tone the expected output is silence, so short tones can be
            // checked in their last frame too.
            const f64 want = toneStart + i < m_pcm.size() ? Expected(toneStart + i, gain(i)) : 0.0;
            for (u32 c = 0; c < 2; ++c) {
                // Interleaved index: c = 0 is left and c = 1 is right; both channels are held to
                // the same expected value.
                const f64 got = file.samples[2 * (size_t{kFrame} * frame + i) + c];
                // The tolerance is 0.5 % of the tone's peak through a unity chain plus one LSB for
                // rounding. bad++ runs only on a mismatch, so at most five failures are reported
                // per call, yet every sample is still compared.
                if (std::fabs(got - want) > 0.005 * kToneLevel * 32767.0 * UnityGain() + 1.0 && bad++ < 5)
                    ADD_FAILURE() << what << ": frame " << frame << " sample " << i << " channel " << c
                                  << " got " << got << " want " << want;
            }
        }
    }

    // Owns the bus graph and the voice command queue that Frame() drives.
    CAuMixer m_mixer;
    FakeBusNode m_master{0xE2B7BC37};
    // The hierarchy: m_c goes through m_b and m_a to m_master, three busses below the master.
    FakeBusNode m_a{0x1001, &m_master};
    FakeBusNode m_b{0x1002, &m_a};
    FakeBusNode m_c{0x1003, &m_b};
    // The aux bus: LookupAux returns it for this ID and for kAuxPassThrough.
    FakeBusNode m_aux{0x2001, &m_master};
    // A bus the mixing side never sees: it passes through to m_c.
    FakeBusNode m_passThrough{0x1004, &m_c};
    // The bus the insert-effect and mixer-plug-in tests configure; it sits directly under
    // m_master.
    FakeBusNode m_reverb{0x3001, &m_master};
    // Bus nodes of a test's own; they outlive the busses, which TearDown ends.
    std::deque<FakeBusNode> m_nodes;
    // The instance node, used where a test needs a node key, kind or effect records on the voice.
    voicetest::PlayedNode m_sound{0x5001};
    voicetest::InsertSettings m_settings;
    std::vector<i16> m_pcm;
    bankgen::Bytes m_media;
    // Keeps every played instance alive until TearDown, after TermVoices has ended their voices.
    std::vector<std::unique_ptr<CAuPlaybackInstance>> m_instances;
    // The frame index passed to Perform; some tests also bound their loops with it.
    u32 m_frame = 0;
};

TEST_F(MixingTest, AToneThreeBussesBelowTheMasterIsCapturedOnBothChannelsFromItsFirstFrame) {
    // Capture starts before Play, so the voice's first buffer is in the file.
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    Play(&m_c);
    for (int i = 0; i < 3; ++i)
        Frame();
    const CaptureFile file = StopAndRead("out.wav");
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.channels, 2);
    // Three buffers × kFrame samples × 2 channels × 2 bytes.
    EXPECT_EQ(file.dataSize, 3 * kFrame * 4);
    // Frame f must match tone samples from f·kFrame; only frame 0 is shaped by the voice's start
    // rise.
    for (u32 frame = 0; frame < 3; ++frame)
        ExpectFrame(
            file, frame, u64{frame} * kFrame,
            [frame](u32 i) { return UnityGain() * (frame == 0 ? voicetest::EdgeRise(i) : 1.0); }, "unity");
    // A cross-check independent of ExpectFrame: the left channel's peak in the first buffer
    // against the tone's own peak over the same samples, scaled to output units.
    i16 peak = 0;
    for (u32 i = 0; i < kFrame; ++i)
        peak = std::max<i16>(peak, file.samples[2 * i]);
    i16 tonePeak = 0;
    for (u32 i = 0; i < kFrame; ++i)
        tonePeak = std::max(tonePeak, m_pcm[i]);
    // The peak ratio must equal UnityGain to within 0.5 %.
    EXPECT_NEAR(f64(peak) / (f64(tonePeak) / 32768.0 * 32767.0), UnityGain(), 0.005 * UnityGain());
}

TEST_F(MixingTest, BussesAreMadeOnFirstPlayReusedByTheNextAndRemovedOnceIdle) {
    SetTone(0.05); // 2400 samples: three frames
    Play(&m_c);
    // One frame is enough for the voice to build its whole bus chain.
    Frame();
    // The device's master bus, the hierarchy's master and the three below it.
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 5u);
    EXPECT_EQ(m_mixer.Graph().Bus(0)->BusID(), CAuBusGraph::kMasterBusID);
    // Two references on m_c: one from its bus, one from the instance that names it as its output.
    EXPECT_EQ(m_c.refs, 2); // the bus and the instance
    // A second voice on the same bus reuses the chain, so the count stays at 5.
    Play(&m_c);
    Frame();
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 5u);
    EXPECT_EQ(m_mixer.Commands().NumVoices(), 2u);
    // Runs frames until both short voices have ended.
    while (m_mixer.Commands().NumVoices() > 0)
        Frame();
    // The frame the last voice ended in still mixed: the busses go at the end of the next.
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 5u);
    Frame();
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 0u);

    // A bus made in a frame without any voice lives through the end of the next frame.
    ASSERT_NE(m_mixer.Graph().GetOrCreateBus(&m_b, AuAudioOutputType_Main, 0), nullptr);
    Frame();
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 4u);
    Frame();
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 0u);
}

// Bus volumes are changed through the bus-ops seam between frames.
TEST_F(MixingTest, BusVolumesRampSilenceAndJump) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    Play(&m_c);
    Frame(); // 0: unity
    ASSERT_NE(AuBusOpsSeam::Get(), nullptr);
    // A set volume ramps over the next buffer and then holds.
    AuBusOpsSeam::Get()->SetBusVolume(m_b.id, -6.0f);
    Frame(); // 1: ramp to -6 dB
    Frame(); // 2: -6 dB
    // An offset adds to the -6 dB already set, giving -12 dB, and lands at once without a ramp.
    AuBusOpsSeam::Get()->OffsetBusVolume(m_b.id, -6.0f);
    Frame(); // 3: -12 dB at once
    // -800 dB stands for silence and ramps down like any set volume.
    AuBusOpsSeam::Get()->SetBusVolume(m_b.id, -800.0f);
    Frame(); // 4: ramp to silence
    Frame(); // 5: silence
    const CaptureFile file = StopAndRead("out.wav");
    ASSERT_TRUE(file.valid);
    const f64 unity = AuDbToLinear(0.0f);
    // Ratios to the engine's unity, so `half` is the engine's -6 dB (about 0.501), not exactly
    // 0.5.
    const f64 half = AuDbToLinear(-6.0f) / unity;
    const f64 quarter = AuDbToLinear(-12.0f) / unity;
    const f64 g = UnityGain();
    ExpectFrame(
        file, 1, kFrame, [&](u32 i) { return g * (1.0 + (half - 1.0) * i / kFrame); }, "ramp to -6 dB");
    ExpectFrame(
        file, 2, 2 * kFrame, [&](u32) { return g * half; }, "-6 dB");
    ExpectFrame(
        file, 3, 3 * kFrame, [&](u32) { return g * quarter; }, "offset -6 dB");
    // The bus ramps to silence, and the voice, now under the threshold through it, with it.
    ExpectFrame(
        file, 4, 4 * kFrame, [&](u32 i) { return g * quarter * std::pow(1.0 - f64(i) / kFrame, 2); },
        "to -800 dB");
    ExpectFrame(
        file, 5, 5 * kFrame, [](u32) { return 0.0; }, "silence");
}

TEST_F(MixingTest, AVoiceUnderTheThresholdRendersOneMoreFrameThenStopsAndFadesInWhenItComesBack) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    CAuPlaybackInstance& instance = Play(&m_c);
    Frame(); // 0
    int owner = 0;
    // The owner's address identifies this mute source; level 0.0 mutes it, and the later 1.0 from
    // the same owner lifts it again.
    instance.SetMuteLevel(&owner, 0.0f, false);
    Frame(); // 1: the ramp down
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // In the ramp-down frame the voice is still rendered (bAudible) though every level is already
    // under the threshold.
    EXPECT_TRUE(voice->MixState().levels.bAudible);
    EXPECT_TRUE(voice->MixState().levels.bAllBelowThreshold);
    Frame(); // 2: not heard
    // One frame later it is no longer rendered.
    EXPECT_FALSE(voice->MixState().levels.bAudible);
    instance.SetMuteLevel(&owner, 1.0f, false);
    Frame(); // 3: fades in
    EXPECT_TRUE(voice->MixState().levels.bAudible);
    Frame(); // 4
    const CaptureFile file = StopAndRead("out.wav");
    const f64 g = UnityGain();
    ExpectFrame(
        file, 1, kFrame, [&](u32 i) { return g * (1.0 - f64(i) / kFrame); }, "ramp down");
    ExpectFrame(
        file, 2, 2 * kFrame, [](u32) { return 0.0; }, "below");
    ExpectFrame(
        file, 3, 3 * kFrame, [&](u32 i) { return g * f64(i) / kFrame; }, "fade in");
    ExpectFrame(
        file, 4, 4 * kFrame, [&](u32) { return g; }, "back");
}

// A voice under a dynamic-range bus reports its loudest level to it; with envelope tracking it
// reports that level plus its media's analysed envelope, and nothing once the envelope lies at or
// beyond its threshold below the peak. Its own level and volume stay what its outputs give.
TEST_F(MixingTest, AVoiceReportsItsLevelWithItsMediasEnvelopeOnlyWithinItsEnvelopeThreshold) {
    // A dynamic-range bus with an envelope window under the master, owned by m_nodes so it
    // outlives the busses.
    FakeBusNode& window = m_nodes.emplace_back(0x1005, &m_master);
    window.dynamicRange = true;
    window.hasWindow = true;
    // Each case sets whether the voice tracks its envelope, the envelope's attenuation and offset,
    // and the voice's threshold. Envelope depth is attenuation + offset, and a report is expected
    // only when that depth is under the threshold. For example, 6 + 4 = 10 < 12 reports, while 8 +
    // 4 = 12 does not.
    const struct {
        const char* name;
        bool track;
        u16 attenuation;
        f32 offset, threshold;
        bool reports;
    } cases[] = {
        {"not tracked", false, 20, 0.0f, 12.0f, true},
        {"within", true, 6, 0.0f, 12.0f, true},
        {"within, with the offset", true, 6, 4.0f, 12.0f, true},
        {"beyond", true, 20, 0.0f, 12.0f, false},
        {"at the threshold", true, 8, 4.0f, 12.0f, false},
        {"a wider threshold", true, 20, 0.0f, 24.0f, true},
    };
    // Filled from the first case; every later case must give the same loudest level and volume,
    // because the envelope changes only what is reported to the bus.
    f32 loudest = 0.0f, volume = 0.0f;
    for (const auto& c : cases) {
        bankgen::WaveOptions options;
        options.hasEnvelope = true;
        // The same attenuation at sample 0 and at sample 48000, so the envelope is flat over the
        // whole 1 s tone.
        options.envelope = {{0, c.attenuation}, {48000, c.attenuation}};
        options.envelopeOffset = c.offset;
        SetTone(1.0, options);
        CAuPlaybackInstance& instance = Play(&window);
        AuInstanceStartValues values;
        values.bTrackEnvelope = c.track;
        values.fEnvelopeThreshold = c.threshold;
        instance.SetStartValues(values);
        Frame();
        CAuVoiceContext* voice = VoiceOf(instance);
        ASSERT_NE(voice, nullptr) << c.name;
        CAuOutputBus* bus = m_mixer.Graph().FindBus(window.id, AuAudioOutputType_Main, 0);
        ASSERT_NE(bus, nullptr) << c.name;
        // This voice's report alone: the frame's reports were taken by the bus's gain computer.
        ASSERT_EQ(bus->PeakDb(), AU_MIX_SILENT_DB) << c.name;
        m_mixer.ComputeVolumes(*voice);
        const AuVoiceMixState& state = voice->MixState();
        // The tracked envelope in dB: for "within, with the offset", -6 - 4 = -10; an untracked
        // voice adds nothing.
        const f32 envelope = c.track ? -f32(c.attenuation) - c.offset : 0.0f;
        // As it reaches the bus's output: the bus's own volume on it.
        const f32 own = AuFastLinearToDb(bus->Gain());
        if (c.reports)
            EXPECT_FLOAT_EQ(bus->PeakDb(), state.fLoudestDb + envelope + own) << c.name;
        else
            EXPECT_EQ(bus->PeakDb(), AU_MIX_SILENT_DB) << c.name;
        // True only for the first case, by address.
        if (&c == cases) {
            loudest = state.fLoudestDb;
            volume = state.fVoiceVolume;
            EXPECT_GT(volume, 0.0f);
        }
        EXPECT_FLOAT_EQ(state.fLoudestDb, loudest) << c.name;
        EXPECT_FLOAT_EQ(state.fVoiceVolume, volume) << c.name;
        EXPECT_TRUE(state.levels.bAudible) << c.name;
        // After Stop and one more frame the voice must be gone, so the next case starts with a
        // single voice on the bus.
        instance.Stop({}, true);
        Frame();
        EXPECT_EQ(VoiceOf(instance), nullptr) << c.name;
    }
}

// The source plays at the gain its media ask for: their own, and their normalisation gain as well
// when the instance normalises; media without analysis data at unity.
TEST_F(MixingTest, AVoicePlaysAtItsMediasGainAndANormalisedOneAtItsNormalisationGainToo) {
    // Media without analysis play at 0 dB whatever the instance asks. With analysis the media's -6
    // dB applies, and normalising adds the +4 dB normalisation gain, giving -2 dB.
    const struct {
        const char* name;
        bool analysis, normalise;
        f32 expectedDb;
    } cases[] = {
        {"no analysis", false, false, 0.0f},
        {"no analysis, normalised", false, true, 0.0f},
        {"own gain", true, false, -6.0f},
        {"normalised", true, true, -6.0f + 4.0f},
    };
    for (const auto& c : cases) {
        bankgen::WaveOptions options;
        options.hasEnvelope = c.analysis;
        options.gainDb = -6.0f;
        options.normalisationGainDb = 4.0f;
        SetTone(1.0, options);
        // A fresh capture for each case; each case writes over the same file name.
        CAuLowerEngine::StartOutputCapture(L"gain.wav");
        CAuPlaybackInstance& instance = Play(&m_c);
        AuInstanceStartValues values;
        values.bNormalise = c.normalise;
        instance.SetStartValues(values);
        Frame();
        // Frame 1 is checked rather than frame 0, which carries the voice's start rise.
        Frame();
        const CaptureFile file = StopAndRead("gain.wav");
        ASSERT_TRUE(file.valid) << c.name;
        // The expected gain relative to the engine's unity, so only the media's decibels are under
        // test.
        const f64 gain = UnityGain() * AuDbToLinear(c.expectedDb) / AuDbToLinear(0.0f);
        ExpectFrame(
            file, 1, kFrame, [gain](u32) { return gain; }, c.name);
        instance.Stop({}, true);
        Frame();
        EXPECT_EQ(VoiceOf(instance), nullptr) << c.name;
    }
}

TEST_F(MixingTest, AnAuxOutputGoesInTheFrameItsSendGoes) {
    CAuPlaybackInstance& instance = Play(&m_c);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // At first only the dry output to m_c.
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 1u);
    // A user send to m_aux; the aux output and its bus appear in the next frame.
    instance.SetUserSend(0, m_aux.id, 0.0f);
    Frame();
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 2u);
    EXPECT_NE(m_mixer.Graph().FindBus(m_aux.id, AuAudioOutputType_Main, 0), nullptr);
    instance.SetUserSend(0, 0, 0.0f);
    // Clearing the send takes effect in PreFrame alone, without a full frame.
    m_mixer.PreFrame();
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 1u);
    // The aux bus still holds its node through its lookup reference until the idle pass removes
    // the bus.
    EXPECT_EQ(m_aux.refs, 1); // its bus, until the idle pass
}

// The send stays on the aux bus frame after frame, at the pass-through bus's volume. Against the
// dry path, which the voice's fade-in moves alike; the engine's decibels are good to 0.1 %.
TEST_F(MixingTest, ASendToAPassThroughBusGoesToItsMixingBusWithItsBusVolume) {
    CAuPlaybackInstance& instance = Play(&m_c);
    instance.SetUserSend(0, m_aux.id, 0.0f);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // Takes the gain of the dry output and of any other output, starting from -1 so a missing
    // output shows as a wrong ratio.
    const auto sendToDry = [&] {
        f32 send = -1.0f, dry = -1.0f;
        for (CAuVoiceOutput* output = voice->MixState().pOutputs; output; output = output->pNext)
            (output->eKind == CAuVoiceOutput::kDry ? dry : send) = output->fGain;
        return send / dry;
    };
    const f32 direct = sendToDry();
    // A direct send at 0 dB matches the dry gain.
    EXPECT_NEAR(direct, 1.0f, 1e-3f);
    instance.SetUserSend(0, kAuxPassThrough, 0.0f);
    for (int i = 0; i < 3; ++i) {
        Frame();
        ASSERT_EQ(CAuMixer::NumOutputs(*voice), 2u) << "frame " << i;
        // Over three frames the output count stays at 2, and the ratio holds at the folded -6 dB,
        // about 0.501, relative to the direct send.
        EXPECT_NEAR(sendToDry() / direct, std::pow(10.0f, kAuxPassThroughDb / 20.0f), 1e-3f) << "frame " << i;
    }
}

TEST_F(MixingTest, APausedVoiceKeepsItsIdleBussesAndMixesAgainWhenResumed) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    CAuPlaybackInstance& instance = Play(&m_c);
    Frame();
    // Pause through the command queue, as the instance would send it; Frame() runs it in the next
    // pass.
    m_mixer.Commands().QueueCommand(&instance, AuVoiceCommand_Pause);
    for (int i = 0; i < 4; ++i)
        Frame(); // 1: falls to silence; 2-4: paused
    // The paused voice keeps its five busses even though m_c's bus goes idle.
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 5u);
    EXPECT_EQ(m_mixer.Graph().FindBus(m_c.id, AuAudioOutputType_Main, 0)->Activity(), CAuMixBus::kIdle);
    m_mixer.Commands().QueueCommand(&instance, AuVoiceCommand_Resume);
    Frame(); // 5: where its fall ended, rising
    const CaptureFile file = StopAndRead("out.wav");
    ExpectFrame(
        file, 1, kFrame, [](u32 i) { return UnityGain() * (1.0 - f64(i + 1) / kFrame); }, "falling");
    ExpectFrame(
        file, 3, 0, [](u32) { return 0.0; }, "paused");
    ExpectFrame(
        file, 5, 2 * kFrame, [](u32 i) { return UnityGain() * voicetest::EdgeRise(i); }, "resumed");
}

TEST_F(MixingTest, AVoiceNoListenerHearsIsMixedOnceIntoItsDryBusInSilence) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    // Object ID 5; its active listeners start as listener 0, which the main output hears.
    CAuRegisteredObj object(5); // listener 0, of the main output
    Play(&m_c, &object);
    Frame(); // 0: heard
    // The listeners change before the outputs follow: the voice keeps an output nobody hears.
    object.SetActiveListeners(0);
    for (int i = 0; i < 3; ++i) {
        Frame(); // 1: fades out over the buffer; 2, 3: silent but mixed
        CAuOutputBus* bus = m_mixer.Graph().FindBus(m_c.id, AuAudioOutputType_Main, 0);
        ASSERT_NE(bus, nullptr);
        // m_c's bus stays active on each of the three frames because the voice is still mixed into
        // it, at zero gain.
        EXPECT_EQ(bus->Activity(), CAuMixBus::kActive) << i;
    }
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // The voice knows nobody hears it, yet it keeps its single dry output.
    EXPECT_TRUE(voice->MixState().bHeardByNone);
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 1u);
    const CaptureFile file = StopAndRead("out.wav");
    // Frame 0 is the normal start rise; frames 2 and 3 must be exact silence.
    ExpectFrame(
        file, 0, 0, [](u32 i) { return UnityGain() * voicetest::EdgeRise(i); }, "heard");
    for (u32 frame : {2u, 3u})
        ExpectFrame(
            file, frame, frame * kFrame, [](u32) { return 0.0; }, "heard by none");
}

TEST_F(MixingTest, ASecondaryOutputAddedDuringPlayCapturesTheSameSignal) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    Play(&m_c);
    Frame(); // 0
    AuOutputSettings settings{};
    // A secondary device of type SecondaryB is added while the voice plays; its capture goes to
    // out1.wav.
    ASSERT_EQ(CAuLowerEngine::AddSecondaryOutput(settings, AuAudioOutputType_SecondaryB, 0, 0x2, 0),
              AuResultSuccess);
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // The sounding voice gains an output to the new device at once.
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 2u);
    for (int i = 0; i < 3; ++i)
        Frame(); // 1-3
    const CaptureFile main = StopAndRead("out.wav");
    const CaptureFile second = CaptureFile::Read(m_folder / "out1.wav");
    ASSERT_TRUE(second.valid);
    // The secondary capture holds only frames 1 to 3, so its frame 0 lines up with tone samples
    // from kFrame.
    EXPECT_EQ(second.dataSize, 3 * kFrame * 4);
    // A new output of a sounding voice fades in over its first buffer, then follows the main one.
    const f64 g = UnityGain();
    ExpectFrame(
        second, 0, kFrame, [&](u32 i) { return g * f64(i) / kFrame; }, "secondary fade in");
    for (u32 frame = 1; frame < 3; ++frame)
        ExpectFrame(
            second, frame, u64{frame + 1} * kFrame, [&](u32) { return g; }, "secondary");
    ExpectFrame(
        main, 3, 3 * kFrame, [&](u32) { return g; }, "main");
    // The device goes: the voice keeps only its main output.
    ASSERT_EQ(CAuLowerEngine::RemoveSecondaryOutput(AuAudioOutputType_SecondaryB, 0), AuResultSuccess);
    // Removing the device drops the voice's output to it at once, before any frame.
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 1u);
    Frame();
}

TEST_F(MixingTest, AGameObjectsVoicesFollowItsListenersAcrossDevices) {
    AuOutputSettings settings{};
    // The secondary device is added before the voice exists, so the voice's outputs follow only
    // the object's listeners.
    ASSERT_EQ(CAuLowerEngine::AddSecondaryOutput(settings, AuAudioOutputType_SecondaryB, 0, 0x2, 0),
              AuResultSuccess);
    CAuRegisteredObj object(5); // heard by listener 0, of the main output
    Play(&m_c, &object);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    // The OR of the device types over all of the voice's outputs.
    auto devices = [&] {
        u32 types = 0;
        for (CAuVoiceOutput* output = voice->MixState().pOutputs; output; output = output->pNext)
            types |= output->uDeviceType;
        return types;
    };
    // Listener 0 alone, so only the main output.
    EXPECT_EQ(devices(), u32{AuAudioOutputType_Main});
    // Each step's listener mask and the device types that must result: 0x3 gives both, 0x2 only
    // the secondary, 0 none, and 0x1 the main output again.
    struct Step {
        u8 mask;
        u32 devices;
    } steps[] = {{0x3, AuAudioOutputType_Main | AuAudioOutputType_SecondaryB},
                 {0x2, AuAudioOutputType_SecondaryB},
                 {0x0, 0},
                 {0x1, AuAudioOutputType_Main}};
    u8 old = object.ActiveListeners();
    for (const Step& step : steps) {
        object.SetActiveListeners(step.mask);
        // The mixer is told the old and new masks, and the outputs change before any frame runs.
        m_mixer.UpdateActiveListeners(&object, old, step.mask);
        old = step.mask;
        EXPECT_EQ(devices(), step.devices) << int(step.mask);
        Frame();
    }
    // The object is a local that dies at the end of the test, before TearDown, so its voices are
    // ended and its instances freed while it still exists.
    CAuLowerEngine::TermVoices();
    m_instances.clear();
}

TEST_F(MixingTest, AnOutputAnswersForTheListenersOfItsDevice) {
    CAuPlaybackInstance& instance = Play(&m_c);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    CAuVoiceOutput* output = voice->MixState().pOutputs;
    ASSERT_NE(output, nullptr);
    // An output to a device that has gone: no listeners.
    CAuVoiceOutput* orphan = CAuVoiceOutput::Create(voice, output->pBus, AuAudioOutputType_SecondaryA, 9,
                                                    CAuVoiceOutput::kDry, false, false);
    ASSERT_NE(orphan, nullptr);
    struct Case {
        const char* name;
        f32 mode, panner, panLR, panFR, centre;
        bool positioned;
        f32 pan[2];
        u32 rays, orphanRays;
    } cases[] = {
        {"2D", 0, 0, 40, 10, 100, false, {0, 0}, 0, 0},
        {"2D panner", 0, 1, 150, -30, 50, true, {1.0f, -0.3f}, 0, 0},
        {"2D panner to the left", 0, 1, -250, 300, 0, true, {-1.0f, 1.0f}, 0, 0},
        {"3D", 1, 1, 40, 10, 100, true, {0, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        instance.SetPositioningProp(10, c.mode);
        instance.SetPositioningProp(64, c.panner);
        instance.SetPositioningProp(20, c.panLR);
        instance.SetPositioningProp(21, c.panFR);
        instance.SetPositioningProp(11, c.centre);
        EXPECT_EQ(output->IsPositioned(), c.positioned) << c.name;
        EXPECT_EQ(output->PositioningMode(), u8(c.mode)) << c.name;
        // The centre factor is the prop scaled by 0.01, so 50 gives 0.5.
        EXPECT_FLOAT_EQ(output->CentreFactor(), c.centre * 0.01f) << c.name;
        // Filled with 9 so the test can see that Get2DPanning writes all three values, the third
        // always 0.
        f32 pan[3] = {9, 9, 9};
        output->Get2DPanning(pan);
        EXPECT_FLOAT_EQ(pan[0], c.pan[0]) << c.name;
        EXPECT_FLOAT_EQ(pan[1], c.pan[1]) << c.name;
        EXPECT_EQ(pan[2], 0.0f) << c.name;
        EXPECT_EQ(output->NumRays(), c.rays) << c.name;
        // The orphan has no rays in any mode, having no device to listen through.
        EXPECT_EQ(orphan->NumRays(), c.orphanRays) << c.name;
    }
    AuVoiceRay ray;
    EXPECT_EQ(output->GetRay(0, ray), AuResultSuccess);
    // With no game object the single ray answers for every listener bit.
    EXPECT_EQ(ray.listenerMask, 0xFFu);
    EXPECT_EQ(output->GetRay(1, ray), AuResultFail);
    EXPECT_EQ(orphan->GetRay(0, ray), AuResultFail);
    EXPECT_EQ(output->ListenerMask(), 0xFFu);
    EXPECT_EQ(orphan->ListenerMask(), 0u);
    EXPECT_EQ(output->PlayingID(), 11u);
    // No game object was given to Play, so the ID is 0.
    EXPECT_EQ(output->GameObjectID(), 0u);
    f32 previous[8], current[8];
    // Both matrices are copied out of the output's own arrays.
    output->GetMatrices(previous, current);
    EXPECT_EQ(previous[0], output->pPrevMatrix[0]);
    EXPECT_EQ(current[1], output->pMatrix[1]);
    // The right channel's gain is positive for the centred stereo voice.
    EXPECT_GT(current[1], 0.0f);
    orphan->GetMatrices(previous, current);
    // The orphan reports zero gains.
    EXPECT_EQ(current[0], 0.0f);
    EXPECT_EQ(current[1], 0.0f);
    CAuVoiceOutput::Destroy(orphan);
}

// A bus's mixer plug-in asks each voice it mixes, through the voice's output to the bus, what it
// plays and where it sounds from as the device's listeners hear it: the game object's listeners
// 0 and 1, of which the main output hears listener 0.
TEST_F(MixingTest, ABussMixerAsksEachVoiceItMixesWhereItSoundsFromForTheDevicesListeners) {
    using voicetest::g_mixer;
    // Registers the test mixer plug-in; its hook, g_mixer.onInput, is called for each input it
    // mixes.
    voicetest::RegisterTestMixer();
    CAuPluginSettings* settings = m_settings.Make(0x3A1, voicetest::TestMixerKey());
    ASSERT_NE(settings, nullptr);
    FakeBusNode& node = m_nodes.emplace_back(0x1006, &m_master);
    node.mixerSettings = settings;
    // Spread falls from 100 at the emitter to 0 at 100; focus rises from 0 to 50.
    bankgen::AttenuationRecord record;
    record.id = 0x7001;
    // The second and third curves map distance 0 to 100 linearly to spread 100 to 0 and to focus 0
    // to 50, as the comment above says.
    record.curveUse = {0, 255, 255, 255, 255, 1, 2};
    record.curves = {
        {0, {{0, 0, 4}, {100, 0, 4}}}, {0, {{0, 100, 4}, {100, 0, 4}}}, {0, {{0, 0, 4}, {100, 50, 4}}}};
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
    CAuAttenuation* attenuation = CAuAttenuation::Create(record.id);
    ASSERT_NE(attenuation, nullptr);
    ASSERT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);

    CAuListener::Instance().Init();
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(AuAudioOutputType_Main, 0);
    ASSERT_NE(device, nullptr);
    const u32 mask = device->uListenerMask;
    // The main device is limited to listener 0; the old mask is restored at the end.
    device->uListenerMask = 0x1;
    CAuRegisteredObj object(5);
    // The object is heard by listeners 0 and 1 and its distances are divided by 2, so positions at
    // 20 and 60 give 10 and 30. The second position's 30 and 30·√3 give √(900 + 2700) = 60.
    object.SetActiveListeners(0x3);
    object.SetScalingFactor(2.0f);
    // 20 ahead in the listeners' plane, and 60 ahead and up at 30 degrees: 10 and 30 away at the
    // scaling.
    const AuSoundPosition positions[] = {{{0.0f, 0.0f, 20.0f}, {0.0f, 0.0f, -1.0f}},
                                         {{0.0f, 30.0f, 30.0f * std::sqrt(3.0f)}, {0.0f, 0.0f, -1.0f}}};
    // Two positions; the 1 is the multi-position type the mixer reads back below.
    ASSERT_EQ(object.SetPosition(positions, 2, 1), AuResultSuccess);
    m_sound.kind = 4;
    CAuPlaybackInstance& instance = Play(&node, &object, &m_sound);
    instance.SetPositioning3D(record.id, 1, true);
    // Default start values; the voice starts in the next Frame().
    instance.SetStartValues({});

    struct Answers {
        uintptr_t word;
        u32 node, kind, source, pairs, positions, multiType;
        f32 scaling, spread[3], focus[3];
        AuEmitterListenerPair pair[3];
        AURESULT pairResult[3];
        AuSoundPosition position[3];
        AURESULT positionResult[3];
        AURESULT listener[5];
        f32 listenerScaling;
        std::vector<f32> previous, current;
    };
    std::vector<Answers> heard;
    // Called on each mixer input. It records every answer and bumps the input's user word, so the
    // second frame must see the first frame's value plus 1.
    g_mixer.onInput = [&](AU::IAuMixerInputContext& input) {
        Answers a{};
        // The mixer's own word, kept from one frame to the next.
        a.word = input.UserWord();
        input.SetUserWord(a.word + 1);
        a.node = input.NodeID();
        a.kind = input.NodeKind();
        a.source = input.PositionSource();
        a.pairs = input.NumEmitterListenerPairs();
        a.positions = input.NumPositions();
        a.multiType = input.MultiPositionType();
        a.scaling = input.AttenuationScaling();
        for (u32 i = 0; i < 3; ++i) {
            a.spread[i] = input.Spread(i);
            a.focus[i] = input.Focus(i);
            a.pairResult[i] = input.GetEmitterListenerPair(i, a.pair[i]);
            a.positionResult[i] = input.GetPosition(i, a.position[i]);
        }
        // Listener queries: one heard listener, one unheard, both (one heard), none, and all.
        const u32 masks[5] = {0x1, 0x2, 0x3, 0x0, 0xFF};
        AuListenerData data{};
        for (u32 i = 0; i < 5; ++i)
            a.listener[i] = input.GetListenerData(masks[i], data);
        // Listener 0's own data; its scaling factor is 1, not the object's 2.
        input.GetListenerData(0x1, data);
        a.listenerScaling = data.fScalingFactor;
        a.previous.assign(8, -1.0f);
        a.current.assign(8, -1.0f);
        input.GetMatrices(a.previous.data(), a.current.data());
        heard.push_back(a);
    };
    Frame();
    Frame();
    // One voice over two frames gives exactly two calls.
    ASSERT_EQ(heard.size(), 2u) << "one input a frame";
    CAuVoiceContext* voice = VoiceOf(instance);
    ASSERT_NE(voice, nullptr);
    const CAuVoiceOutput* output = voice->MixState().pOutputs;
    ASSERT_TRUE(output && output->HasMatrices());
    const Answers& a = heard.back();
    // The in-plane distance of each ray: 10, and 30·cos 30° ≈ 25.98. The expected spread is then
    // 100 - 25.98 ≈ 74.02 and the focus half of the distance, ≈ 12.99.
    const f64 horizontal[2] = {10.0, 30.0 * std::cos(std::numbers::pi / 6)};
    const struct {
        const char* what;
        f64 got, want;
    } rows[] = {
        {"the mixer's word at first", f64(heard[0].word), 0},
        {"the mixer's word a frame later", f64(a.word), 1},
        {"node ID", f64(a.node), f64(m_sound.key)},
        {"node kind", f64(a.kind), 4},
        {"position source", f64(a.source), 1},
        {"pairs the device hears", f64(a.pairs), 2},
        {"all of the object's pairs", f64(object.NumPairs()), 4},
        {"first pair", f64(a.pairResult[0]), AuResultSuccess},
        {"first pair's distance", a.pair[0].fDistance, 10},
        {"first pair's listener", f64(a.pair[0].listenerBit), 1},
        {"second pair's distance", a.pair[1].fDistance, 30},
        {"second pair's listener", f64(a.pair[1].listenerBit), 1},
        {"no third pair", f64(a.pairResult[2]), AuResultFail},
        {"positions", f64(a.positions), 2},
        {"second position", a.position[1].Position.Y, 30},
        {"no third position", f64(a.positionResult[2]), AuResultFail},
        {"multi-position type", f64(a.multiType), 1},
        {"attenuation scaling", a.scaling, 2},
        {"spread at the first ray", a.spread[0], 100 - horizontal[0]},
        {"spread at the second ray", a.spread[1], 100 - horizontal[1]},
        {"no spread past the rays", a.spread[2], 0},
        {"focus at the first ray", a.focus[0], horizontal[0] * 0.5},
        {"focus at the second ray", a.focus[1], horizontal[1] * 0.5},
        {"no focus past the rays", a.focus[2], 0},
        {"the listener the device hears", f64(a.listener[0]), AuResultSuccess},
        {"its data", a.listenerScaling, 1},
        {"a listener the device does not hear", f64(a.listener[1]), AuResultFail},
        {"two listeners of which it hears one", f64(a.listener[2]), AuResultSuccess},
        {"no listener", f64(a.listener[3]), AuResultFail},
        {"every listener", f64(a.listener[4]), AuResultSuccess},
        {"previous matrix", a.previous[1], output->pPrevMatrix[1]},
        {"current matrix", a.current[0], output->pMatrix[0]},
        {"current matrix, right", a.current[1], output->pMatrix[1]},
    };
    for (const auto& row : rows)
        EXPECT_NEAR(row.got, row.want, 1e-4) << row.what;
    EXPECT_GT(a.current[0] + a.current[1], 0.0f);

    // A device that hears both listeners cannot say whose data to give.
    device->uListenerMask = 0x3;
    AuListenerData data{};
    EXPECT_EQ(output->GetListenerData(0x3, data), AuResultFail);
    EXPECT_EQ(output->GetListenerData(0x2, data), AuResultSuccess);
    EXPECT_EQ(output->NumEmitterListenerPairs(), 4u);
    // A 2D sound has no position source.
    instance.SetPositioningProp(10, 0.0f);
    EXPECT_EQ(output->PositionSource(), 0u);
    EXPECT_EQ(output->Spread(0), 0.0f);

    // The hook is cleared first, then voices end while the local object and attenuation still
    // exist, and finally the device mask and listener are restored.
    g_mixer.onInput = nullptr;
    CAuLowerEngine::TermVoices();
    m_instances.clear();
    attenuation->Release();
    device->uListenerMask = mask;
    CAuListener::Instance().Term();
}

TEST_F(MixingTest, NonFiniteVolumesAreSilenceAndNeverReachTheOutputAsUndefinedValues) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    CAuPlaybackInstance& instance = Play(&m_c);
    // Each bad value goes both to the instance's owner-volume offset and to m_c's bus volume, one
    // frame each; a fourth frame tries an infinite set volume on m_a.
    const f32 bad[] = {NAN, INFINITY, -INFINITY};
    for (f32 value : bad) {
        instance.SetOwnerVolumeOffset(value);
        m_c.outputBusVolumeDb = value;
        Frame();
    }
    AuBusOpsSeam::Get()->SetBusVolume(m_a.id, INFINITY);
    Frame();
    const CaptureFile file = StopAndRead("out.wav");
    ASSERT_TRUE(file.valid);
    // Four frames are captured, every sample exactly silent; toneStart 0 plays no part since the
    // expected gain is 0.
    EXPECT_EQ(file.dataSize, 4 * kFrame * 4);
    for (u32 frame = 0; frame < 4; ++frame)
        ExpectFrame(
            file, frame, 0, [](u32) { return 0.0; }, "non-finite");
}

TEST_F(MixingTest, AVoiceWithoutABusNodeGoesToTheDevicesMasterBus) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    Play(nullptr);
    Frame();
    // With no bus node only the device's master bus is made.
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 1u);
    const CaptureFile file = StopAndRead("out.wav");
    const f64 unity = AuDbToLinear(0.0f);
    // Only the voice's three factors and the centre pan apply, with none of the hierarchy busses'
    // volumes.
    ExpectFrame(
        file, 0, 0, [&](u32 i) { return AU_MINUS_3DB * std::pow(unity, 3) * voicetest::EdgeRise(i); },
        "master only");
}

TEST_F(MixingTest, AVoiceOnAPassThroughBusMixesIntoTheBusBelowWithThePassThroughBussVolume) {
    CAuLowerEngine::StartOutputCapture(L"out.wav");
    m_c.outputBusVolumeDb = -12.0f;
    m_passThrough.outputBusVolumeDb = -6.0f;
    CAuPlaybackInstance& instance = Play(&m_c);
    // The output names m_c as the mixing bus and m_passThrough as the bus the instance is routed
    // through; the instance then takes the pass-through bus's volume.
    instance.SetOutputBusNode(&m_c, &m_passThrough);
    EXPECT_EQ(instance.GetOutputBusVolume(), -6.0f);
    Frame();
    // The device's master bus, the hierarchy's master and the three below it; none for the bus
    // that passes through.
    EXPECT_EQ(m_mixer.Graph().NumBusses(), 5u);
    const CaptureFile file = StopAndRead("out.wav");
    // The pass-through bus's -6 dB in place of the voice volume's unity, not m_c's -12 dB.
    const f64 gain = UnityGain() / AuDbToLinear(0.0f) * AuDbToLinear(-6.0f);
    ExpectFrame(
        file, 0, 0, [&](u32 i) { return gain * voicetest::EdgeRise(i); }, "pass-through");
}

TEST_F(MixingTest, AReverbInsertRingsOnAfterItsBussesVoiceEndsAndTheBusThenGoesIdle) {
    // Registers the room reverb so settings made with its key can create it.
    ASSERT_EQ(CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_ROOM_REVERB_ID, CreateFx118,
                                             CreateFx118Params),
              AuResultSuccess);
    CAuPluginSettings* settings = m_settings.Make(0x118, EffectKey(AU_FX_ROOM_REVERB_ID));
    ASSERT_TRUE(settings && settings->ParamObject());
    const f32 decay = 0.5f;
    const f32 preDelay = 20.0f;
    ASSERT_EQ(settings->ParamObject()->SetParam(CAuRoomReverbEffectParams::DecayTime, &decay, 4),
              AuResultSuccess);
    ASSERT_EQ(settings->ParamObject()->SetParam(CAuRoomReverbEffectParams::PreDelay, &preDelay, 4),
              AuResultSuccess);
    // The tail: (pre-delay + decay) x rate = 24960 frames, a little over 24 buffers.
    constexpr u32 kTailBuffers = (24960 + kFrame - 1) / kFrame;
    // The reverb goes into m_reverb's insert slot 0, using the settings above.
    m_reverb.effectSlot = 0;
    m_reverb.effectSettings = settings;
    SetTone(0.05);
    struct Case {
        bool bypassAll;
        const wchar_t* file;
        const char* name;
        // Ringing must outlive the voice by about the tail's length in buffers; bypassed, by 0 to
        // 2 frames.
        u32 minLinger, maxLinger; // frames the bus outlives its last voice
    } cases[] = {
        {false, L"ringing.wav", "ringing.wav", kTailBuffers - 1, kTailBuffers + 2},
        {true, L"bypassed.wav", "bypassed.wav", 0, 2},
    };
    for (const Case& c : cases) {
        m_reverb.bypassAll = c.bypassAll;
        CAuLowerEngine::StartOutputCapture(c.file);
        Play(&m_reverb);
        u32 frames = 0;
        // At least one frame, and at most 20, until the short tone's voice ends.
        while ((frames == 0 || m_mixer.Commands().NumVoices() > 0) && frames < 20) {
            Frame();
            ++frames;
        }
        const u32 voiceEnd = frames;
        ASSERT_NE(m_mixer.Graph().FindBus(m_reverb.id, AuAudioOutputType_Main, 0), nullptr) << c.name;
        // Two references while the insert lives: the test's settings and the bus's insert.
        EXPECT_EQ(settings->m_lRef, 2u) << c.name << ": the test's and the insert's";
        // Runs frames until the bus is gone, with a bound of 100 so a bus that never goes cannot
        // hang the test.
        while (m_mixer.Graph().FindBus(m_reverb.id, AuAudioOutputType_Main, 0) && frames < 100) {
            Frame();
            ++frames;
        }
        const u32 busGone = frames;
        EXPECT_GE(busGone - voiceEnd, c.minLinger) << c.name;
        EXPECT_LE(busGone - voiceEnd, c.maxLinger) << c.name;
        EXPECT_EQ(settings->m_lRef, 1u) << c.name << ": the insert let go with its bus";
        // Two more frames, so the capture holds busGone + 2 buffers and the silence after the bus
        // can be checked.
        Frame();
        Frame();
        const CaptureFile file = StopAndRead(c.name);
        ASSERT_TRUE(file.valid) << c.name;
        ASSERT_EQ(file.samples.size(), size_t{2} * kFrame * (busGone + 2)) << c.name;
        EXPECT_GT(FrameEnergy(file, 0), 1e-3) << c.name << ": the tone";
        if (!c.bypassAll) {
            // Heard after the voice, fading, then silent once the bus is gone.
            const f64 early = FrameEnergy(file, voiceEnd + 1);
            const f64 late = FrameEnergy(file, busGone - 2);
            EXPECT_GT(early, 1e-7) << "the tail after the voice";
            EXPECT_GT(late, 0.0) << "still ringing two buffers before the end";
            EXPECT_LT(late, early / 10.0) << "the tail decays";
        }
        // After the bus goes the output is silent: from busGone + 1 when ringing, from busGone
        // when bypassed.
        for (u32 frame = busGone + (c.bypassAll ? 0 : 1); frame < busGone + 2; ++frame)
            EXPECT_EQ(FrameEnergy(file, frame), 0.0) << c.name << " frame " << frame;
        // Bypassed, everything after the voice's last buffer is silent as well.
        for (u32 frame = voiceEnd + 1; c.bypassAll && frame < busGone + 2; ++frame)
            EXPECT_EQ(FrameEnergy(file, frame), 0.0) << c.name << " frame " << frame;
    }
}

TEST_F(MixingTest, ABusWithAMixerPluginIsHeardAsItsMixerMixesTheVoice) {
    voicetest::RegisterTestMixer();
    const f32 gain = 0.5f;
    // The test mixer's parameter is its gain, 0.5.
    CAuPluginSettings* settings = m_settings.Make(0x3A1, voicetest::TestMixerKey(), &gain, sizeof gain);
    ASSERT_TRUE(settings && settings->ParamObject());
    SetTone(0.05);
    struct Case {
        bool mixer;
        const wchar_t* file;
        const char* name;
    } cases[] = {{false, L"matrix.wav", "matrix.wav"}, {true, L"mixer.wav", "mixer.wav"}};
    f64 peaks[2][2] = {};
    for (const Case& c : cases) {
        // One run mixes through the normal matrix, the other through the mixer plug-in on
        // m_reverb.
        m_reverb.mixerSettings = c.mixer ? settings : nullptr;
        CAuLowerEngine::StartOutputCapture(c.file);
        Play(&m_reverb);
        do
            Frame();
        while (m_mixer.Graph().FindBus(m_reverb.id, AuAudioOutputType_Main, 0) && m_frame < 100);
        // The plug-in's live count returns to 0 once its bus is removed.
        EXPECT_EQ(voicetest::g_mixer.live, 0) << c.name << ": the mixer ended with its bus";
        const CaptureFile file = StopAndRead(c.name);
        ASSERT_TRUE(file.valid) << c.name;
        ASSERT_GE(file.samples.size(), size_t{2} * kFrame) << c.name;
        // Per-channel peaks of the first buffer, indexed [mixer run][channel].
        for (u32 i = 0; i < kFrame; ++i)
            for (u32 ch = 0; ch < 2; ++ch)
                peaks[c.mixer][ch] = std::max(peaks[c.mixer][ch], std::fabs(f64(file.samples[2 * i + ch])));
    }
    // The mixer takes the voice at its own gain, without the voice's volumes or the pan matrix;
    // the busses above apply their volumes alike in both runs.
    const f64 voiceGain = AU_MINUS_3DB * std::pow(f64(AuDbToLinear(0.0f)), 3);
    for (u32 ch = 0; ch < 2; ++ch) {
        ASSERT_GT(peaks[0][ch], 1000.0) << ch;
        EXPECT_NEAR(peaks[1][ch] / peaks[0][ch], gain / voiceGain, 0.005 * gain / voiceGain) << ch;
    }
    // Only the test's own reference is left.
    EXPECT_EQ(settings->m_lRef, 1u);
}

TEST_F(MixingTest, TheWalkOverPluginInstancesFindsBusInsertsAndVoiceEffectsMadeFromTheSettings) {
    ASSERT_EQ(
        CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106, CreateFx106Params),
        AuResultSuccess);
    AuDelayBlock block;
    block.fDelayTime = 0.1f;
    block.fWetDryMix = 50.0f;
    // The delay's parameters are serialised, and the same bytes go to both settings objects.
    u8 bytes[AuDelayBlock::kSize];
    AuWriteBlock(block, bytes);
    CAuPluginSettings* echo = m_settings.Make(0x106, EffectKey(AU_FX_DELAY_ID), bytes, sizeof bytes);
    CAuPluginSettings* other = m_settings.Make(0x107, EffectKey(AU_FX_DELAY_ID), bytes, sizeof bytes);
    ASSERT_TRUE(echo && echo->ParamObject() && other && other->ParamObject());
    m_reverb.effectSlot = 1;
    m_reverb.effectSettings = echo;
    // Voice effects at slots 2 and 3 of the sound: the echo settings again, and the other
    // settings.
    m_sound.records[2] = {echo, false};
    m_sound.records[3] = {other, false};
    SetTone(0.05);
    Play(&m_reverb, nullptr, &m_sound);
    Frame();

    struct Visit {
        CAuPluginParamHolder* holder;
        AuRTPCKey key;
    };
    // Static so the captureless lambda, which must convert to AuPluginInstanceVisit, can reach it.
    static std::vector<Visit> s_visits;
    s_visits.clear();
    const AuPluginInstanceVisit note = [](CAuPluginParamHolder& holder, void*) {
        s_visits.push_back({&holder, holder.Key()});
    };
    CAuLowerEngine::ForEachPluginInstance(*echo, note, nullptr);
    const CAuOutputBus* bus = m_mixer.Graph().FindBus(m_reverb.id, AuAudioOutputType_Main, 0);
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(s_visits.size(), 2u);
    // The bus's insert is visited before the voice's effect, with a global key.
    EXPECT_EQ(s_visits[0].holder, bus->InsertHolder(1)) << "the busses first";
    EXPECT_TRUE(s_visits[0].key.IsGlobal());
    const CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(s_visits[1].holder, voice->Effect(2)->Holder());
    // The voice effect's key carries the instance's playing ID, 11.
    EXPECT_EQ(s_visits[1].key.playingID, 11u) << "the voice's own key";

    s_visits.clear();
    CAuLowerEngine::ForEachPluginInstance(*other, note, nullptr);
    ASSERT_EQ(s_visits.size(), 1u);
    EXPECT_EQ(s_visits[0].holder, voice->Effect(3)->Holder());

    // Every instance holds its settings until it ends with its voice or bus.
    EXPECT_EQ(echo->m_lRef, 3u);
    // Runs frames until the voice and every bus have ended, within 100 frames.
    while (m_mixer.Graph().NumBusses() > 0 && m_frame < 100)
        Frame();
    s_visits.clear();
    CAuLowerEngine::ForEachPluginInstance(*echo, note, nullptr);
    // Once the voice and bus are gone no instance of the settings is left to visit, and every
    // reference is released.
    EXPECT_TRUE(s_visits.empty());
    EXPECT_EQ(echo->m_lRef, 1u);
    EXPECT_EQ(other->m_lRef, 1u);
}

TEST_F(MixingTest, OutputsAddedToAVoiceGoFirstAndARemovedOneLeavesTheOthersLinked) {
    Play(&m_c);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    ASSERT_EQ(CAuMixer::NumOutputs(*voice), 1u);
    CAuVoiceOutput* dry = voice->MixState().pOutputs;
    CAuOutputBus* aux = m_mixer.Graph().GetOrCreateBus(&m_aux, AuAudioOutputType_Main, 0);
    CAuOutputBus* b = m_mixer.Graph().GetOrCreateBus(&m_b, AuAudioOutputType_Main, 0);
    ASSERT_TRUE(aux && b);
    // Outputs can be added directly, outside the mixer's own frame pass.
    CAuVoiceOutput* send = voice->AddOutput(aux, AuAudioOutputType_Main, 0, CAuVoiceOutput::kUserSend);
    CAuVoiceOutput* second = voice->AddOutput(b, AuAudioOutputType_Main, 0, CAuVoiceOutput::kGameSend);
    ASSERT_TRUE(send && second);
    EXPECT_TRUE(voice->Flags() & CAuVoiceContext::kFlagOutputsChanged);
    // Each new output is put at the head of the list: second, then send, then the original dry
    // output.
    EXPECT_EQ(voice->MixState().pOutputs, second);
    EXPECT_EQ(second->pNext, send);
    EXPECT_EQ(send->pNext, dry);
    EXPECT_EQ(send->eKind, CAuVoiceOutput::kUserSend);
    EXPECT_EQ(aux->NumInputs(), 1u);
    // Removing a middle output relinks its neighbours and takes the voice off that bus's inputs.
    voice->RemoveOutput(send);
    EXPECT_EQ(second->pNext, dry);
    EXPECT_EQ(aux->NumInputs(), 0u) << "the bus no longer counts the voice";
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), 2u);
    voice->RemoveOutput(second);
    EXPECT_EQ(voice->MixState().pOutputs, dry);
    Frame();
}

TEST_F(MixingTest, AnOutputRegistersItsBussLayoutWithTheDeviceOrIsNotMade) {
    Play(&m_c);
    Frame();
    CAuVoiceContext* voice = m_mixer.Commands().FirstVoice();
    ASSERT_NE(voice, nullptr);
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(AuAudioOutputType_Main, 0);
    ASSERT_NE(device, nullptr);
    // For each layout, the pan-table masks the device must gain when an output to a bus of that
    // layout is first added.
    struct Case {
        AuChannelConfig layout;
        std::vector<u32> tables; // the masks the device has tables for afterwards
    };
    const Case cases[] = {
        // 5.1 without its LFE, and the same without the centre.
        {AuChannelConfig::Standard(0x60F), {0x607, 0x603}},
        // 7.1 is limited to the masks the panner knows.
        {AuChannelConfig::Standard(0x63F), {0x637, 0x633}},
        {AuChannelConfig::Standard(0x33), {0x33}},
        // Another kind of layout is taken as it is.
        {AuChannelConfig::Anonymous(4), {}},
    };
    // The busses hold their nodes until the voices end below.
    std::deque<FakeBusNode> nodes;
    u32 id = 0x4001;
    for (const Case& c : cases) {
        FakeBusNode& node = nodes.emplace_back(id++, &m_master);
        node.config = c.layout;
        CAuOutputBus* bus = m_mixer.Graph().GetOrCreateBus(&node, AuAudioOutputType_Main, 0);
        ASSERT_NE(bus, nullptr);
        for (u32 mask : c.tables)
            ASSERT_EQ(CAuSpeakerPan::GetPanTable(*device, mask), nullptr) << std::hex << mask;
        const u32 tablesBefore = device->panTables.Count();
        CAuVoiceOutput* output = voice->AddOutput(bus, AuAudioOutputType_Main, 0, CAuVoiceOutput::kUserSend);
        ASSERT_NE(output, nullptr) << std::hex << c.layout.uWord;
        // The count rises by exactly the case's tables; the anonymous layout adds none.
        EXPECT_EQ(device->panTables.Count(), tablesBefore + c.tables.size()) << std::hex << c.layout.uWord;
        for (u32 mask : c.tables)
            EXPECT_NE(CAuSpeakerPan::GetPanTable(*device, mask), nullptr) << std::hex << mask;
        // A second output to a layout the device knows adds nothing.
        CAuVoiceOutput* again = voice->AddOutput(bus, AuAudioOutputType_Main, 0, CAuVoiceOutput::kGameSend);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(device->panTables.Count(), tablesBefore + c.tables.size());
        voice->RemoveOutput(again);
        voice->RemoveOutput(output);
        // Both outputs are removed, so the next case starts from the single dry output.
        EXPECT_EQ(bus->NumInputs(), 0u);
    }

    // No device of that identity takes the layout: the output is not made, the bus keeps no input.
    FakeBusNode& stereo = nodes.emplace_back(0x4101, &m_master);
    stereo.config = AuChannelConfig::Standard(0x3);
    CAuOutputBus* bus = m_mixer.Graph().GetOrCreateBus(&stereo, AuAudioOutputType_Main, 0);
    ASSERT_NE(bus, nullptr);
    const u32 outputs = CAuMixer::NumOutputs(*voice);
    // Device index 7 of the main type does not exist, so AddOutput returns null.
    EXPECT_EQ(voice->AddOutput(bus, AuAudioOutputType_Main, 7, CAuVoiceOutput::kUserSend), nullptr);
    EXPECT_EQ(CAuMixer::NumOutputs(*voice), outputs);
    EXPECT_EQ(bus->NumInputs(), 0u);
    Frame();
    // Voices end inside the test because the nodes deque is local; afterwards every node's
    // reference count must be 0.
    CAuLowerEngine::TermVoices();
    for (const FakeBusNode& node : nodes)
        EXPECT_EQ(node.refs, 0) << std::hex << node.id;
}

TEST_F(MixingTest, AGameParameterCurveOnABusInsertMovesTheRunningEchosLevel) {
    ASSERT_EQ(
        CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106, CreateFx106Params),
        AuResultSuccess);
    // Transition and RTPC managers local to the test, reached through the globals below; both are
    // cleared and terminated at the end.
    CAuTransitionMgr transitions;
    ASSERT_EQ(transitions.Init(0), AuResultSuccess);
    g_pTransitionMgr = &transitions;
    CAuRTPCMgr rtpcs;
    ASSERT_EQ(rtpcs.Init(), AuResultSuccess);
    g_pRTPCMgr = &rtpcs;
    // The 0.1 s delay whose wet level follows a game parameter from 0 to 100 %.
    constexpr u32 kVolume = 0x51DE;
    AuDelayBlock block;
    block.fDelayTime = 0.1f;
    block.fWetDryMix = 50.0f;
    bankgen::PluginSettingsRecord record =
        bankgen::EffectSettings(0x106, block, bankgen::HierarchyType::SharedPluginSettings);
    bankgen::RtpcCurve curve;
    curve.gameParameter = kVolume;
    curve.target = CAuDelayEffectParams::WetDryMix;
    curve.curveId = 1;
    // A straight line from 0 to 100, so the wet-dry mix equals the game parameter's value.
    curve.points = {{0, 0, 4}, {100, 100, 4}};
    record.rtpcs = {curve};
    CAuPluginSettings* settings = m_settings.Load(record);
    ASSERT_TRUE(settings && settings->ParamObject());
    m_reverb.effectSlot = 0;
    m_reverb.effectSettings = settings;
    // The click once the voice's start has risen.
    m_pcm.assign(4800, 0);
    m_pcm[voicetest::kEdgeRise] = 16384;
    m_media = bankgen::MakePcmWave(m_pcm, 1, 48000);

    struct Case {
        f32 moveTo;       // the game parameter after the first buffer
        f64 echoPerClick; // the echo's level against the click's, which was half wet
        const wchar_t* file;
        const char* name;
    } cases[] = {
        {50.0f, 1.0, L"kept.wav", "kept.wav"},
        {0.0f, 0.0, L"dry.wav", "dry.wav"},
        {100.0f, 2.0, L"wet.wav", "wet.wav"},
    };
    for (const Case& c : cases) {
        // Each case starts at 50 %, so the click is mixed half wet.
        ASSERT_EQ(rtpcs.SetRTPCImmediate(kVolume, 50.0f, AuRTPCKey{}), AuResultSuccess);
        CAuLowerEngine::StartOutputCapture(c.file);
        Play(&m_reverb);
        Frame();
        // The move lands after the first buffer, once the click has gone in and before its echo
        // comes out 4800 samples (0.1 s at 48 kHz) later.
        ASSERT_EQ(rtpcs.SetRTPCImmediate(kVolume, c.moveTo, AuRTPCKey{}), AuResultSuccess);
        while (m_mixer.Graph().FindBus(m_reverb.id, AuAudioOutputType_Main, 0) && m_frame < 200)
            Frame();
        const CaptureFile file = StopAndRead(c.name);
        ASSERT_TRUE(file.valid) << c.name;
        const size_t frames = file.samples.size() / 2;
        size_t click = 0;
        // The first non-zero left sample is the click.
        while (click < frames && file.samples[2 * click] == 0)
            ++click;
        ASSERT_LT(click + 4800, frames) << c.name;
        const f64 clickLevel = file.samples[2 * click];
        EXPECT_GT(clickLevel, 1000.0) << c.name;
        // The echo 4800 samples later relative to the click: equal at 50 %, none at 0 % and twice
        // at 100 %, to within 0.01.
        EXPECT_NEAR(file.samples[2 * (click + 4800)] / clickLevel, c.echoPerClick, 0.01) << c.name;
    }
    // Terminating the settings here, while the RTPC manager still exists, lets the count show that
    // no insert subscription remains.
    m_settings.Term();
    EXPECT_EQ(rtpcs.SubscriptionCount(), 0u) << "every insert left with its bus";
    g_pRTPCMgr = nullptr;
    rtpcs.Term();
    g_pTransitionMgr = nullptr;
    transitions.Term();
}

} // namespace
