// A bus whose mixer plug-in mixes each voice at the gain of that voice's own copy of the mixer's
// parameters: an envelope or a game parameter on the mixer's gain moves each input by itself,
// heard in the capture as the level of that voice's tone only (1 kHz on one voice, 3 kHz on the
// other, told apart per 10 ms window). A child bus mixed into it comes at the gain of the
// parameters linked to its own node, moved by their game parameter or LFO.
#include "BankTestSupport.h"
#include "MixerPluginSupport.h"
#include "core/AuObjectIndex.h"
#include "core/AuRegistryMgr.h"
#include "core/AuThreads.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"

#include <AuCaptureFile.h>

#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include "TorvikPaths.h"

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E4;
constexpr u32 kLowMedia = 0x210, kHighMedia = 0x211;
constexpr u32 kEnvelope = 0x800, kLinkedLfo = 0x801;
constexpr u32 kGainParam = 0x900, kLinkedParam = 0x901;
// Busses with the test mixer: its gain follows the envelope, or the game parameter (0 to 100).
constexpr u32 kEnvelopeMixer = 0x106, kParamMixer = 0x107;
constexpr u32 kEnvelopeBus = 0x150, kParamBus = 0x151;
// Mono children of the parameter bus, each with the test mixer's parameters linked to it: their
// gain follows a game parameter's global value (0 to 100), or a 2 Hz LFO kept for all.
constexpr u32 kParamLinked = 0x108, kLfoLinked = 0x109;
constexpr u32 kParamChild = 0x152, kLfoChild = 0x153;
constexpr u32 kLowOnEnvelope = 0x200, kHighOnEnvelope = 0x201, kLowOnParam = 0x202, kHighOnParam = 0x203;
constexpr u32 kHighOnParamChild = 0x204, kHighOnLfoChild = 0x205;
constexpr u32 kPlayLowOnEnvelope = 0x400, kPlayHighOnEnvelope = 0x401, kPlayLowOnParam = 0x402,
              kPlayHighOnParam = 0x403, kStopHighOnParam = 0x404, kPlayHighOnParamChild = 0x405,
              kPlayHighOnLfoChild = 0x406;
constexpr u32 kObjectA = 10, kObjectB = 11;
// 10 ms at 48 kHz: 10 periods of 1 kHz and 30 of 3 kHz, so the two tones do not leak into each
// other's measure.
constexpr size_t kWindow = 480;
constexpr f64 kLow = 1000.0, kHigh = 3000.0;
// The envelope's attack: 0.5 s, linear.
constexpr size_t kAttack = 24000;
constexpr size_t kNever = ~size_t{0};
// Frames to wait for what comes within a few: a voice's start, an output's end.
constexpr u32 kPatience = 50;

// The amplitude of the tone at `hz` over the window at `from` (channel 0).
f64 Level(const AuCaptureFile& c, size_t from, f64 hz) {
    f64 re = 0.0, im = 0.0;
    for (size_t n = 0; n < kWindow; ++n) {
        const f64 phase = 2.0 * std::numbers::pi * hz * f64(n) / 48000.0;
        re += c.At(from + n, 0) * std::cos(phase);
        im += c.At(from + n, 0) * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / kWindow;
}

bankgen::Bytes GainBlock(f32 gain) {
    bankgen::Bytes block(sizeof gain);
    std::memcpy(block.data(), &gain, sizeof gain);
    return block;
}

class MixerInputHeardTest : public RunningEngineTest {
protected:
    MixerInputHeardTest() : RunningEngineTest("torvik_mixer_inputs") {}

    Bytes Build() const {
        const u32 music = AU::SoundEngine::GetIDFromString("Music_Bus");
        bankgen::BankBuilder builder(kBank);
        for (const auto& [id, hz] : {std::pair{kLowMedia, kLow}, std::pair{kHighMedia, kHigh}})
            builder.AddMedia(
                id, bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(hz, 1.0, 48000, 0.25)}), 1, 48000));
        // Kept per voice: attack 0.5 s to full, held there.
        builder.Add(bankgen::ModulatorRecord{bankgen::HierarchyType::Envelope,
                                             kEnvelope,
                                             {bankgen::PropI(0, 0), bankgen::PropF(9, 0.5f),
                                              bankgen::PropF(10, 50.0f), bankgen::PropF(11, 0.0f),
                                              bankgen::PropF(12, 100.0f), bankgen::PropF(13, -1.0f),
                                              bankgen::PropF(14, 0.2f)},
                                             {},
                                             {}});
        builder.Add(bankgen::ModulatorRecord{bankgen::HierarchyType::Lfo,
                                             kLinkedLfo,
                                             {bankgen::PropI(0, 3), bankgen::PropF(2, 100.0f),
                                              bankgen::PropF(3, 0.0f), bankgen::PropF(4, 2.0f)},
                                             {},
                                             {}});
        // The mixers' own gain is 1; the curves set it from 0 to 1.
        for (const auto& [id, driver, type, top] : {std::tuple{kEnvelopeMixer, kEnvelope, u8{2}, 1.0f},
                                                    std::tuple{kParamMixer, kGainParam, u8{0}, 100.0f},
                                                    std::tuple{kParamLinked, kLinkedParam, u8{0}, 100.0f},
                                                    std::tuple{kLfoLinked, kLinkedLfo, u8{2}, 1.0f}}) {
            bankgen::PluginSettingsRecord mixer;
            mixer.id = id;
            mixer.plugin = voicetest::TestMixerKey();
            mixer.block = GainBlock(1.0f);
            bankgen::RtpcCurve gain;
            gain.gameParameter = driver;
            gain.drivingType = type;
            gain.target = voicetest::kTestMixerGain;
            gain.curveId = 1;
            gain.points = {bankgen::CurvePoint{0.0f, 0.0f, 4}, bankgen::CurvePoint{top, 1.0f, 4}};
            mixer.rtpcs = {gain};
            builder.Add(mixer);
        }
        for (const auto& [id, mixer] :
             {std::pair{kEnvelopeBus, kEnvelopeMixer}, std::pair{kParamBus, kParamMixer}}) {
            bankgen::BusRecord bus;
            bus.id = id;
            bus.parent = music;
            bus.mixer = mixer;
            builder.Add(bus);
        }
        for (const auto& [id, linked] :
             {std::pair{kParamChild, kParamLinked}, std::pair{kLfoChild, kLfoLinked}}) {
            bankgen::BusRecord child;
            child.id = id;
            child.parent = kParamBus;
            // A layout of its own: the child mixes its voices itself and reaches the mixer as one input.
            child.channelConfig = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO).uWord;
            child.props = {bankgen::PropI(57, static_cast<std::int32_t>(linked))};
            builder.Add(child);
        }
        const u32 sounds[6][3] = {
            {kLowOnEnvelope, kLowMedia, kEnvelopeBus},    {kHighOnEnvelope, kHighMedia, kEnvelopeBus},
            {kLowOnParam, kLowMedia, kParamBus},          {kHighOnParam, kHighMedia, kParamBus},
            {kHighOnParamChild, kHighMedia, kParamChild}, {kHighOnLfoChild, kHighMedia, kLfoChild}};
        const u32 events[6] = {kPlayLowOnEnvelope, kPlayHighOnEnvelope,   kPlayLowOnParam,
                               kPlayHighOnParam,   kPlayHighOnParamChild, kPlayHighOnLfoChild};
        for (u32 i = 0; i < 6; ++i) {
            bankgen::SoundRecord sound = BankSound(sounds[i][0], sounds[i][1], sounds[i][2]);
            sound.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
            builder.Add(sound);
            builder.Add(PlayAction(0x300 + i, sounds[i][0], kBank));
            builder.Add(bankgen::EventRecord{events[i], {0x300 + i}});
        }
        builder.Add(ActionOn(0x310, 0x0102, kHighOnParam));
        builder.Add(bankgen::EventRecord{kStopHighOnParam, {0x310}});
        return Built(builder);
    }
    void Load() {
        voicetest::g_mixer = voicetest::TestMixerControl{};
        voicetest::g_mixer.bPerInput = true;
        ASSERT_EQ(AU::SoundEngine::RegisterPlugin(AuPluginTypeMixer, 0, voicetest::kTestMixerID,
                                                  voicetest::CreateTestMixer,
                                                  voicetest::CreateTestMixerParams),
                  AuResultSuccess);
        std::filesystem::copy_file(std::filesystem::path(TORVIK_SOUNDBANKS_DIR) / "Init.bnk",
                                   m_folder / "Init.bnk", std::filesystem::copy_options::overwrite_existing);
        AuBankID id = 0;
        ASSERT_EQ(AU::SoundEngine::LoadBank("Init.bnk", AU_INVALID_POOL_ID, id), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(LoadImage(Build()));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectA), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectB), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"inputs.wav"), AuResultSuccess);
    }
    AuCaptureFile Capture() const { return AuCaptureFile::Read(m_folder / "inputs.wav"); }
    static void Post(u32 event, u32 object) {
        ASSERT_NE(AU::SoundEngine::PostEvent(event, object), 0u);
        AU::SoundEngine::RenderAudio();
    }
    // Renders until the capture holds `samples` from `from` on.
    void RenderPast(size_t from, size_t samples) const {
        EXPECT_TRUE(RenderUntil([&] { return Capture().Frames() >= from + samples; }));
    }
    // The first window from `from` on where the tone at `hz` is heard at all.
    size_t Onset(size_t from, f64 hz) const {
        size_t onset = kNever;
        size_t n = from;
        RenderUntil(
            [&] {
                const AuCaptureFile c = Capture();
                for (; onset == kNever && n + kWindow <= c.Frames(); n += kWindow)
                    if (Level(c, n, hz) > 20.0) onset = n;
                return onset != kNever;
            },
            kPatience);
        return onset;
    }
    // The references on the mixer settings, read between two passes.
    static u32 SettingsRefs(u32 id) {
        CAuMainLock lock;
        CAuIndexable* settings = g_pIndex->GetPtrAndAddRef(AuIndexPluginSettings19, id);
        if (!settings) return 0;
        const u32 refs = settings->m_lRef - 1;
        settings->Release();
        return refs;
    }
};

// The envelope starts with each voice's first mix: the second tone rises over its own attack from
// silence while the first, long risen, stays at full level.
TEST_F(MixerInputHeardTest, AnEnvelopeOnTheMixersGainRisesWithEachVoiceOnItsOwn) {
    ASSERT_NO_FATAL_FAILURE(Load());
    Post(kPlayLowOnEnvelope, kObjectA);
    const size_t lowOnset = Onset(0, kLow);
    ASSERT_NE(lowOnset, kNever);
    RenderPast(lowOnset, kAttack + 12000);
    const size_t posted = Capture().Frames();
    Post(kPlayHighOnEnvelope, kObjectB);
    RenderPast(posted, kAttack + 12000);
    const AuCaptureFile c = Capture();
    const f64 full = Level(c, posted - kWindow, kLow);
    ASSERT_GT(full, 4000.0);
    // The first tone rose over its own attack: through half its level half-way.
    EXPECT_NEAR(Level(c, lowOnset + kAttack / 2, kLow) / full, 0.5, 0.1);
    // From the second tone's post on, the first stays where it was.
    for (size_t n = posted; n + kWindow <= posted + kAttack + 12000; n += kWindow)
        ASSERT_NEAR(Level(c, n, kLow) / full, 1.0, 0.03) << n - posted;
    // The second starts silent and rises to full over 0.5 s from its first mixed frame.
    size_t start = kNever, half = kNever, top = kNever;
    for (size_t n = posted; n + kWindow <= posted + kAttack + 12000; n += kWindow) {
        const f64 level = Level(c, n, kHigh) / full;
        if (start == kNever && level > 0.005) start = n;
        if (half == kNever && level >= 0.5) half = n;
        if (top == kNever && level >= 0.97) top = n;
    }
    ASSERT_NE(start, kNever);
    ASSERT_NE(top, kNever);
    EXPECT_LE(start - posted, 3 * 1024u) << "the voice starts with the next frames";
    // Each mixed frame holds the value the envelope had at its start: a frame of 1024 samples late.
    EXPECT_NEAR(f64(half - start), kAttack / 2.0, 1024 + kWindow);
    EXPECT_NEAR(f64(top - start), kAttack, 2048 + kWindow);
    EXPECT_NEAR(Level(c, posted + kAttack + 6000, kHigh) / full, 1.0, 0.03);
}

// Each input reads the game parameter of its own game object; a change on one object moves only
// its voice. Each voice holds one copy of the mixer's parameters, the same every frame, given back
// when its output goes.
TEST_F(MixerInputHeardTest, AGameParameterOnTheMixersGainMovesEachVoiceByItsGameObject) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const u32 refsBefore = SettingsRefs(kParamMixer);
    ASSERT_GT(refsBefore, 0u);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectA), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 25.0f, kObjectB), AuResultSuccess);
    Post(kPlayLowOnParam, kObjectA);
    Post(kPlayHighOnParam, kObjectB);
    const size_t onset = Onset(0, kLow);
    ASSERT_NE(onset, kNever);
    RenderPast(onset, 12000);
    {
        const AuCaptureFile c = Capture();
        for (size_t n = onset + 2048; n + kWindow <= onset + 12000; n += kWindow) {
            const f64 low = Level(c, n, kLow);
            ASSERT_GT(low, 4000.0) << n - onset;
            ASSERT_NEAR(Level(c, n, kHigh) / low, 0.25, 0.02) << n - onset;
        }
    }
    u32 refsPlaying = 0;
    {
        CAuMainLock lock;
        std::map<AU::IAuMixerInputContext*, std::set<AU::IAuPluginParam*>> seen;
        for (const auto& input : voicetest::g_mixer.inputs)
            seen[input.pVoice].insert(input.pParams);
        ASSERT_EQ(seen.size(), 2u);
        std::set<AU::IAuPluginParam*> distinct;
        for (const auto& [voice, params] : seen) {
            ASSERT_EQ(params.size(), 1u) << "made once, on the first ask";
            EXPECT_NE(*params.begin(), nullptr);
            distinct.insert(*params.begin());
        }
        EXPECT_EQ(distinct.size(), 2u) << "one copy per input";
        EXPECT_EQ(seen.count(nullptr), 0u);
    }
    refsPlaying = SettingsRefs(kParamMixer);

    // Object B's value rises to the top: only the 3 kHz tone follows.
    size_t changed = Capture().Frames();
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectB), AuResultSuccess);
    AU::SoundEngine::RenderAudio();
    RenderPast(changed, 12000);
    {
        const AuCaptureFile c = Capture();
        const size_t from = changed + 4096;
        for (size_t n = from; n + kWindow <= changed + 12000; n += kWindow) {
            const f64 low = Level(c, n, kLow);
            ASSERT_GT(low, 4000.0) << n - from;
            ASSERT_NEAR(Level(c, n, kHigh) / low, 1.0, 0.03) << n - from;
        }
    }

    // The high voice stops: its output gives back its copy while the bus still mixes the other.
    changed = Capture().Frames();
    Post(kStopHighOnParam, kObjectB);
    EXPECT_TRUE(RenderUntil(
        [&] {
            const AuCaptureFile c = Capture();
            return c.Frames() >= changed + 4096 + kWindow && Level(c, c.Frames() - kWindow, kHigh) < 2.0 &&
                   Level(c, c.Frames() - kWindow, kLow) > 4000.0 &&
                   SettingsRefs(kParamMixer) == refsPlaying - 1;
        },
        kPatience));
}

// The curve leaves the mixer's settings while both voices play: every copy of the parameters,
// the mixer's own and each input's, stops following the game parameter, and a later change of
// object B's value no longer moves its tone.
TEST_F(MixerInputHeardTest, RemovingTheMixersCurveUnsubscribesEveryInputsCopy) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectA), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 25.0f, kObjectB), AuResultSuccess);
    Post(kPlayLowOnParam, kObjectA);
    Post(kPlayHighOnParam, kObjectB);
    const size_t onset = Onset(0, kLow);
    ASSERT_NE(onset, kNever);
    RenderPast(onset, 4096);
    {
        CAuMainLock lock;
        CAuPluginSettings* mixer = CAuPluginSettings::Find(kParamMixer, false);
        ASSERT_NE(mixer, nullptr);
        std::vector<CAuPluginParamHolder*> copies;
        CAuLowerEngine::ForEachPluginInstance(
            *mixer,
            [](CAuPluginParamHolder& holder, void* list) {
                static_cast<std::vector<CAuPluginParamHolder*>*>(list)->push_back(&holder);
            },
            &copies);
        ASSERT_EQ(copies.size(), 3u) << "the mixer's and one per input";
        std::set<u32> objects;
        for (CAuPluginParamHolder* holder : copies) {
            ASSERT_NE(g_pRTPCMgr->FindSubscription(holder, voicetest::kTestMixerGain), nullptr);
            if (holder->Key().pGameObj) objects.insert(holder->Key().pGameObj->ID());
        }
        EXPECT_EQ(objects, (std::set<u32>{kObjectA, kObjectB}));
        mixer->RemoveRTPCEntry(voicetest::kTestMixerGain, 1);
        for (CAuPluginParamHolder* holder : copies)
            EXPECT_EQ(g_pRTPCMgr->FindSubscription(holder, voicetest::kTestMixerGain), nullptr);
        mixer->Release();
    }
    const size_t changed = Capture().Frames();
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectB), AuResultSuccess);
    AU::SoundEngine::RenderAudio();
    RenderPast(changed, 12000);
    const AuCaptureFile c = Capture();
    for (size_t n = changed; n + kWindow <= changed + 12000; n += kWindow) {
        const f64 low = Level(c, n, kLow);
        ASSERT_GT(low, 4000.0) << n - changed;
        ASSERT_NEAR(Level(c, n, kHigh) / low, 0.25, 0.02) << n - changed;
    }
}

// The child bus's tone comes at the gain of the parameters linked to its node: their game
// parameter's global value moves it, a value set on the game object of the child's voice does not
// (the bus mixes every object), and the voice on the parent keeps its own gain throughout.
TEST_F(MixerInputHeardTest, AChildBusComesToTheMixerAtTheGameParameterOfItsLinkedParameters) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectA), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLinkedParam, 50.0f), AuResultSuccess);
    Post(kPlayLowOnParam, kObjectA);
    Post(kPlayHighOnParamChild, kObjectB);
    const size_t onset = Onset(0, kLow);
    ASSERT_NE(onset, kNever);
    const auto expectRatio = [&](f64 ratio, const char* phase) {
        const size_t from = Capture().Frames() + 4096;
        RenderPast(from, 9600);
        const AuCaptureFile c = Capture();
        for (size_t n = from; n + kWindow <= from + 9600; n += kWindow) {
            const f64 low = Level(c, n, kLow);
            ASSERT_GT(low, 4000.0) << phase << " " << n - from;
            ASSERT_NEAR(Level(c, n, kHigh) / low, ratio, 0.02) << phase << " " << n - from;
        }
    };
    // A mono voice in a mono child, mixed straight across: the gain alone sets the ratio.
    expectRatio(0.5, "global 50");
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLinkedParam, 100.0f, kObjectB), AuResultSuccess);
    expectRatio(0.5, "100 on the child's voice's object");
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLinkedParam, 100.0f), AuResultSuccess);
    expectRatio(1.0, "global 100");
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLinkedParam, 25.0f), AuResultSuccess);
    expectRatio(0.25, "global 25");
    {
        CAuMainLock lock;
        // One copy, made on the mixer's first ask, and the voice's own beside it.
        std::map<AU::IAuMixerInputContext*, std::set<AU::IAuPluginParam*>> seen;
        for (const auto& input : voicetest::g_mixer.inputs)
            seen[input.pVoice].insert(input.pParams);
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& [input, params] : seen) {
            EXPECT_EQ(params.size(), 1u);
            EXPECT_NE(*params.begin(), nullptr);
        }
    }
    EXPECT_EQ(SettingsRefs(kParamLinked), 2u) << "the bank's and the child's copy";
}

// A 2 Hz LFO kept for all drives the gain of the child's linked parameters: the child's tone
// rises and falls twice a second against the steady tone on the parent, from silence to full.
TEST_F(MixerInputHeardTest, AnLfoOnAChildBussLinkedParametersMovesItsToneTwiceASecond) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kGainParam, 100.0f, kObjectA), AuResultSuccess);
    Post(kPlayLowOnParam, kObjectA);
    Post(kPlayHighOnLfoChild, kObjectB);
    const size_t onset = Onset(0, kLow);
    ASSERT_NE(onset, kNever);
    const size_t from = onset + 4096;
    RenderPast(from, 48000);
    const AuCaptureFile c = Capture();
    constexpr size_t kWindows = 48000 / kWindow;
    std::vector<f64> ratio;
    for (size_t w = 0; w < kWindows; ++w) {
        const f64 low = Level(c, from + w * kWindow, kLow);
        ASSERT_GT(low, 4000.0) << w;
        ratio.push_back(Level(c, from + w * kWindow, kHigh) / low);
    }
    u32 peaks = 0, troughs = 0;
    for (size_t w = 1; w + 1 < kWindows; ++w) {
        peaks += ratio[w] > ratio[w - 1] && ratio[w] >= ratio[w + 1] && ratio[w] > 0.9;
        troughs += ratio[w] < ratio[w - 1] && ratio[w] <= ratio[w + 1] && ratio[w] < 0.1;
    }
    EXPECT_EQ(peaks, 2u);
    EXPECT_EQ(troughs, 2u);
    EXPECT_LE(*std::max_element(ratio.begin(), ratio.end()), 1.03);
}

} // namespace
} // namespace banktest
