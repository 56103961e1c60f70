// A voice whose pieces add up past the total bound (+12 dB) is heard at the bound, and everything
// that reads its level reads it there: the level window of a dynamic-range bus, which otherwise
// lowers the voice's neighbours by the whole excess and, once the sum passes some 740 dB, silences
// the whole bus; and a product of pieces that overflows, which must saturate rather than read as
// silence, through one ray or several. A speaker-matrix callback within the bound is heard as the
// game gave it, and so is a bus volume callback's raise.
//
// Looping tones of amplitude 0.25. The loud one (500 Hz) carries a number of volume curves, each
// flat at +12 dB, besides its own volume; the other (1500 Hz) plays at 0 dB. Levels are read in the
// last of 20 frames.
#include "BankTestSupport.h"

#include "hierarchy/AuNodeProps.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4FB;
constexpr u32 kMaster = 0x100, kPlainBus = 0x101, kWindowBus = 0x102;
constexpr u32 kLoudMedia = 0x110, kOtherMedia = 0x111, kReferenceMedia = 0x112;
constexpr f64 kLoudHz = 500.0, kOtherHz = 1500.0, kReferenceHz = 1000.0;
constexpr u32 kLoudAttenuation = 0x500, kOtherAttenuation = 0x501;
constexpr u32 kLoudParameter = 0x700;
constexpr u32 kObject = 10;
constexpr u32 kLoud = 0x200, kOther = 0x201, kReference = 0x202;
constexpr u32 kPlayLoud = 0x400, kPlayOther = 0x401, kPlayReference = 0x402;

// Where the object stands: 10 m in front of each listener of its mask, at one position or at two of
// a multi-position type (both at that spot).
struct Placing {
    u32 listeners = 1;
    u16 positions = 1;
    AuMultiPositionType type = AuMultiPositionType_MultiDirections;
};

class GainPastTheBoundTest : public RunningEngineTest {
protected:
    GainPastTheBoundTest() : RunningEngineTest("gain_past_the_bound") {}

    // The loud sound: its own volume and `curves` volume curves at the top of their range.
    static bankgen::SoundRecord Loud(u32 bus, f32 volumeDb, u32 curves) {
        bankgen::SoundRecord sound = LoopingBankSound(kLoud, kLoudMedia, bus);
        if (volumeDb != 0.0f) sound.node.props.push_back(bankgen::PropF(0, volumeDb));
        for (u32 i = 0; i < curves; ++i) {
            bankgen::RtpcCurve curve;
            curve.gameParameter = kLoudParameter;
            curve.target = 0;
            curve.curveId = i + 1;
            curve.points = {{0.0f, AU_PROP_GAIN_MAX_DB, 4}, {100.0f, AU_PROP_GAIN_MAX_DB, 4}};
            sound.node.rtpcs.push_back(curve);
        }
        return sound;
    }
    static void Place(u32 object, const Placing& placing) {
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object, placing.listeners), AuResultSuccess);
        const AuListenerPosition listener{{0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
        for (u32 l = 0; l < 2; ++l)
            ASSERT_EQ(AU::SoundEngine::SetListenerPosition(listener, l), AuResultSuccess);
        const AuSoundPosition front{{0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, -1.0f}};
        const AuSoundPosition both[2] = {front, front};
        if (placing.positions == 1)
            ASSERT_EQ(AU::SoundEngine::SetPosition(object, front), AuResultSuccess);
        else
            ASSERT_EQ(AU::SoundEngine::SetMultiplePositions(object, both, placing.positions, placing.type),
                      AuResultSuccess);
    }
    // Plays the events on one object so placed and renders 20 frames; the loud one's play may ask
    // for the speaker-matrix callback.
    void Play(bankgen::BankBuilder& builder, std::initializer_list<u32> events, const Placing& placing = {},
              AuCallbackFunc loudCallback = nullptr) {
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_NO_FATAL_FAILURE(Place(kObject, placing));
        for (u32 event : events)
            ASSERT_NE(event == kPlayLoud && loudCallback
                          ? AU::SoundEngine::PostEvent(event, kObject, AU_SpeakerVolumeMatrix, loudCallback)
                          : AU::SoundEngine::PostEvent(event, kObject),
                      0u);
        m_peak = 0.0;
        for (int frame = 0; frame < 20; ++frame) {
            m_played.clear();
            ASSERT_TRUE(RenderFrame(&m_played));
            m_peak = std::max(m_peak, PeakMagnitude(m_played));
        }
    }
    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    f64 Db(f64 hz, f64 against) const { return 20.0 * std::log10(Level(hz) / Level(against)); }

    std::vector<f32> m_played;
    f64 m_peak = 0.0;
};

struct WindowCase {
    const char* name;
    f32 volumeDb;
    u32 curves;
    f32 makeUpDb = 0.0f; // the loud source's make-up level: below some -740 dB it reads as silence
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

class LevelWindowPastTheBoundTest : public GainPastTheBoundTest,
                                    public testing::WithParamInterface<WindowCase> {};

// A dynamic-range bus (threshold -20 dB, ratio 100, no release) carries the loud tone and the
// other; a reference tone at 0 dB plays on a plain bus beside it. The window lowers the bus by what
// a voice at the bound makes it, and the loud voice is heard at the bound, windowed, or not at all
// where its source reads as silence.
TEST_P(LevelWindowPastTheBoundTest, AVoicePastTheBoundHoldsItsBusDownAsOneAtTheBound) {
    const WindowCase& c = GetParam();
    constexpr f32 kThresholdDb = -20.0f, kRatio = 100.0f;
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster,
                      {{kLoudMedia, kLoudHz}, {kOtherMedia, kOtherHz}, {kReferenceMedia, kReferenceHz}});
    bankgen::BusRecord plain;
    plain.id = kPlainBus;
    plain.parent = kMaster;
    builder.Add(plain);
    bankgen::BusRecord window;
    window.id = kWindowBus;
    window.parent = kMaster;
    window.flags3 = 2; // dynamic range
    window.props = {bankgen::PropF(26, kThresholdDb), bankgen::PropF(27, kRatio), bankgen::PropF(28, 0.0f)};
    builder.Add(window);
    bankgen::SoundRecord loud = Loud(kWindowBus, c.volumeDb, c.curves);
    if (c.makeUpDb != 0.0f) loud.node.props.push_back(bankgen::PropF(33, c.makeUpDb));
    builder.Add(loud);
    builder.Add(LoopingBankSound(kOther, kOtherMedia, kWindowBus));
    builder.Add(LoopingBankSound(kReference, kReferenceMedia, kPlainBus));
    AddPlayEvent(builder, kBank, kPlayLoud, kLoud);
    AddPlayEvent(builder, kBank, kPlayOther, kOther);
    AddPlayEvent(builder, kBank, kPlayReference, kReference);
    ASSERT_NO_FATAL_FAILURE(Play(builder, {kPlayLoud, kPlayOther, kPlayReference}));
    ASSERT_GT(Level(kReferenceHz), 0.15) << "the reference tone is heard at its level";
    // The window's level for the bound alone on the bus: the threshold and what the ratio keeps of
    // the excess.
    const f64 windowDb = kThresholdDb + (1.0 - 1.0 / kRatio) * (AU_TOTAL_GAIN_MAX_DB - kThresholdDb);
    EXPECT_NEAR(Db(kOtherHz, kReferenceHz), -windowDb, 0.15) << "the other voice, held down";
    if (c.makeUpDb == 0.0f)
        EXPECT_NEAR(Db(kLoudHz, kReferenceHz), AU_TOTAL_GAIN_MAX_DB - windowDb, 0.5) << "the loud voice";
    else
        EXPECT_LT(Db(kLoudHz, kReferenceHz), -60.0) << "the loud voice's source is silent";
}

INSTANTIATE_TEST_SUITE_P(Sums, LevelWindowPastTheBoundTest,
                         testing::Values(WindowCase{"AtTheBound", 0.0f, 1}, WindowCase{"At40Db", -20.0f, 5},
                                         WindowCase{"At760Db", -20.0f, 65},
                                         WindowCase{"AtTheBoundSilentSource", 0.0f, 1, -800.0f},
                                         WindowCase{"At40DbSilentSource", -20.0f, 5, -800.0f},
                                         WindowCase{"At760DbSilentSource", -20.0f, 65, -800.0f}),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                             return std::string(info.param.name);
                         });

// What a speaker-matrix callback does to the loud voice's matrix: nothing, or +inf into its first
// coefficient.
void LeaveTheMatrix(AuCallbackType, AuCallbackInfo*) {}
void InfiniteFirstCoefficient(AuCallbackType, AuCallbackInfo* info) {
    static_cast<AuSpeakerVolumeMatrixCallbackInfo*>(info)->pVolumes[0] = std::numeric_limits<f32>::infinity();
}

constexpr u32 kVoiceVolume = 0, kDryOutputVolume = 60; // the curves' targets

struct DryCase {
    const char* name;
    f32 dryDb;       // the loud sound's attenuation curve, flat
    u32 curves = 65; // volume curves at +12 dB on the loud sound
    u32 target = kVoiceVolume;
    Placing placing = {};
    AuCallbackFunc callback = nullptr;
};

void PrintTo(const DryCase& c, std::ostream* out) {
    *out << c.name;
}

class OverflowPastTheBoundTest : public GainPastTheBoundTest, public testing::WithParamInterface<DryCase> {};

// Both tones are 3D at the object. The loud one's 65 curves take its volume (or the volume of its
// dry output, which scales its rays) to the conversion's ceiling (some 10^38); a dry curve past
// about +10.6 dB then makes the product overflow. Heard through one ray or several (two positions
// of either type, or one heard by two listeners as in split screen), the loud tone stands at the
// bound over the other, which is heard: no NaN from the loud voice's matrix reaches the bus they
// share. A speaker-matrix callback that changes nothing changes nothing, and a coefficient it
// raises to infinity is held, not the voice silenced.
TEST_P(OverflowPastTheBoundTest, AProductThatOverflowsIsHeardAtTheBound) {
    const DryCase& c = GetParam();
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster, {{kLoudMedia, kLoudHz}, {kOtherMedia, kOtherHz}});
    const auto position = [&](bankgen::SoundRecord& sound, u32 id, f32 dryDb) {
        bankgen::AttenuationRecord attenuation;
        attenuation.id = id;
        attenuation.curves = {{0, {{0, dryDb, 4}, {100, dryDb, 4}}}};
        builder.Add(attenuation);
        sound.node.positioning.bits = 0x1 | 0x8 | 0x10;
        sound.node.positioning.type3d = 1;
        sound.node.positioning.attenuation = id;
        builder.Add(sound);
    };
    bankgen::SoundRecord loud = Loud(kMaster, 0.0f, c.curves);
    for (bankgen::RtpcCurve& curve : loud.node.rtpcs)
        curve.target = c.target;
    position(loud, kLoudAttenuation, c.dryDb);
    bankgen::SoundRecord other = LoopingBankSound(kOther, kOtherMedia, kMaster);
    position(other, kOtherAttenuation, 0.0f);
    AddPlayEvent(builder, kBank, kPlayLoud, kLoud);
    AddPlayEvent(builder, kBank, kPlayOther, kOther);
    ASSERT_NO_FATAL_FAILURE(Play(builder, {kPlayLoud, kPlayOther}, c.placing, c.callback));
    ASSERT_GT(Level(kOtherHz), 0.1) << "the other tone is heard";
    EXPECT_TRUE(std::isfinite(m_peak)) << m_peak;
    if (c.callback == InfiniteFirstCoefficient)
        EXPECT_GE(Db(kLoudHz, kOtherHz), 6.0) << "the raised coefficient is heard, held at the bound";
    else
        EXPECT_NEAR(Db(kLoudHz, kOtherHz), AU_TOTAL_GAIN_MAX_DB, 0.2);
}

constexpr Placing kTwoDirections{1, 2, AuMultiPositionType_MultiDirections};
constexpr Placing kTwoSources{1, 2, AuMultiPositionType_MultiSources};
constexpr Placing kTwoListeners{3, 1, AuMultiPositionType_MultiDirections};
constexpr Placing kTwoSourcesTwoListeners{3, 2, AuMultiPositionType_MultiSources};

INSTANTIATE_TEST_SUITE_P(
    DryCurves, OverflowPastTheBoundTest,
    testing::Values(
        DryCase{"At0Db", 0.0f}, DryCase{"At10Db", 10.0f}, DryCase{"At11Db", 11.0f}, DryCase{"At12Db", 12.0f},
        DryCase{"TwoDirectionsWithin", 12.0f, 0, kVoiceVolume, kTwoDirections},
        DryCase{"TwoDirectionsAt12Db", 12.0f, 65, kVoiceVolume, kTwoDirections},
        DryCase{"TwoSourcesWithin", 12.0f, 0, kVoiceVolume, kTwoSources},
        DryCase{"TwoSourcesAt12Db", 12.0f, 65, kVoiceVolume, kTwoSources},
        DryCase{"DryOutputOneRay", 12.0f, 65, kDryOutputVolume},
        DryCase{"DryOutputTwoDirectionsAt0Db", 0.0f, 65, kDryOutputVolume, kTwoDirections},
        DryCase{"DryOutputTwoDirectionsAt12Db", 12.0f, 65, kDryOutputVolume, kTwoDirections},
        DryCase{"DryOutputTwoSourcesAt0Db", 0.0f, 65, kDryOutputVolume, kTwoSources},
        DryCase{"DryOutputTwoSourcesAt12Db", 12.0f, 65, kDryOutputVolume, kTwoSources},
        DryCase{"DryOutputTwoListenersAt0Db", 0.0f, 65, kDryOutputVolume, kTwoListeners},
        DryCase{"DryOutputTwoListenersAt12Db", 12.0f, 65, kDryOutputVolume, kTwoListeners},
        DryCase{"DryOutputTwoSourcesTwoListenersAt12Db", 12.0f, 65, kDryOutputVolume,
                kTwoSourcesTwoListeners},
        DryCase{"CallbackChangesNothingOneRay", 12.0f, 0, kVoiceVolume, {}, LeaveTheMatrix},
        DryCase{"CallbackChangesNothingTwoSources", 12.0f, 0, kVoiceVolume, kTwoSources, LeaveTheMatrix},
        DryCase{"CallbackInfiniteCoefficient", 0.0f, 0, kVoiceVolume, {}, InfiniteFirstCoefficient}),
    [](const testing::TestParamInfo<DryCase>& info) { return std::string(info.param.name); });

// What a speaker-matrix callback does to the voice's matrix: each coefficient times this.
f32 g_matrixFactor = 1.0f;
void ScaleTheMatrix(AuCallbackType, AuCallbackInfo* info) {
    if (g_matrixFactor == 1.0f) return;
    auto& matrix = *static_cast<AuSpeakerVolumeMatrixCallbackInfo*>(info);
    const u32 stride = AuMatrixRowStride(matrix.outputConfig.NumChannels());
    for (u32 row = 0; row < matrix.inputConfig.NumChannels(); ++row)
        for (u32 column = 0; column < matrix.outputConfig.NumChannels(); ++column)
            matrix.pVolumes[row * stride + column] *= g_matrixFactor;
}

struct CallbackCase {
    const char* name;
    f32 volumeDb; // the sound's own volume
    f32 factor;
    Placing placing = {};
    f32 listenerGainDb = 0.0f; // listener 0's speaker gains
};

void PrintTo(const CallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class SpeakerMatrixCallbackTest : public GainPastTheBoundTest,
                                  public testing::WithParamInterface<CallbackCase> {};

// A speaker-matrix callback within the bound is heard exactly as the game gave it: one that changes
// nothing as no callback, one that doubles the matrix of a voice that leaves room for it twice as
// loud, to the last bit; whether the panner's own matrix passes the source level (positions that
// add, two listeners, a listener's speaker gains above 0 dB) or not. The 3D tone plays without the
// callback, then with it on another object placed alike; channel 0 of 20 frames of each.
TEST_P(SpeakerMatrixCallbackTest, WithinTheBoundIsHeardAsTheGameGaveIt) {
    const CallbackCase& c = GetParam();
    g_matrixFactor = c.factor;
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster, {{kLoudMedia, kLoudHz}});
    bankgen::AttenuationRecord attenuation;
    attenuation.id = kLoudAttenuation;
    attenuation.curves = {{0, {{0, 0.0f, 4}, {100, 0.0f, 4}}}};
    builder.Add(attenuation);
    bankgen::SoundRecord sound = Loud(kMaster, c.volumeDb, 0);
    sound.node.positioning.bits = 0x1 | 0x8 | 0x10;
    sound.node.positioning.type3d = 1;
    sound.node.positioning.attenuation = kLoudAttenuation;
    builder.Add(sound);
    AddPlayEvent(builder, kBank, kPlayLoud, kLoud);
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    if (c.listenerGainDb != 0.0f) {
        const f32 gains[2] = {c.listenerGainDb, c.listenerGainDb};
        ASSERT_EQ(AU::SoundEngine::SetListenerSpatialization(
                      0, true, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), gains),
                  AuResultSuccess);
    }
    const auto render = [&](u32 object, AuCallbackFunc callback, std::vector<f32>& played) {
        ASSERT_NO_FATAL_FAILURE(Place(object, c.placing));
        ASSERT_NE(
            AU::SoundEngine::PostEvent(kPlayLoud, object, callback ? AU_SpeakerVolumeMatrix : 0, callback),
            0u);
        for (int frame = 0; frame < 20; ++frame)
            ASSERT_TRUE(RenderFrame(&played));
        AU::SoundEngine::StopAll(object);
        for (int frame = 0; frame < 5; ++frame)
            ASSERT_TRUE(RenderFrame());
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(object), AuResultSuccess);
    };
    std::vector<f32> reference, heard;
    ASSERT_NO_FATAL_FAILURE(render(kObject, nullptr, reference));
    ASSERT_NO_FATAL_FAILURE(render(kObject + 1, ScaleTheMatrix, heard));
    ASSERT_GT(PeakMagnitude(reference), 0.1) << "the tone is heard";
    ASSERT_EQ(heard.size(), reference.size());
    size_t differing = 0;
    for (size_t i = 0; i < heard.size(); ++i)
        if (heard[i] != c.factor * reference[i] && differing++ == 0)
            ADD_FAILURE() << "first at sample " << i << ": " << heard[i] << " where "
                          << c.factor * reference[i];
    EXPECT_EQ(differing, 0u) << "samples not heard as the game gave them";
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SpeakerMatrixCallbackTest,
    testing::Values(CallbackCase{"ChangesNothingAtTheBound", 12.0f, 1.0f},
                    CallbackCase{"ChangesNothingTwoSourcesAtTheBound", 12.0f, 1.0f, kTwoSources},
                    CallbackCase{"ChangesNothingTwoListenersAtTheBound", 12.0f, 1.0f, kTwoListeners},
                    CallbackCase{"ChangesNothingTwoSourcesTwoListenersAtTheBound", 12.0f, 1.0f,
                                 kTwoSourcesTwoListeners},
                    CallbackCase{"ChangesNothingListenerGainsAtTheBound", 12.0f, 1.0f, {}, 6.0f},
                    CallbackCase{"Doubles", 0.0f, 2.0f}, CallbackCase{"DoublesAt6Db", 6.0f, 2.0f},
                    CallbackCase{"DoublesTwoSources", 0.0f, 2.0f, kTwoSources},
                    CallbackCase{"DoublesTwoListeners", 0.0f, 2.0f, kTwoListeners},
                    CallbackCase{"DoublesTwoSourcesTwoListeners", 0.0f, 2.0f, kTwoSourcesTwoListeners},
                    CallbackCase{"DoublesListenerGains", 0.0f, 2.0f, {}, 6.0f}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

// A bus volume callback that multiplies every coefficient of its bus's matrix by this.
f32 g_busFactor = 1.0f;
void ScaleTheBusMatrix(AuSpeakerVolumeMatrixCallbackInfo* info) {
    const u32 stride = AuMatrixRowStride(info->outputConfig.NumChannels());
    for (u32 row = 0; row < info->inputConfig.NumChannels(); ++row)
        for (u32 column = 0; column < info->outputConfig.NumChannels(); ++column)
            info->pVolumes[row * stride + column] *= g_busFactor;
}

struct BusRaiseCase {
    const char* name;
    f32 factor;
    f32 volumeDb = 0.0f; // the loud sound's own volume
};

void PrintTo(const BusRaiseCase& c, std::ostream* out) {
    *out << c.name;
}

class BusCallbackRaiseTest : public GainPastTheBoundTest, public testing::WithParamInterface<BusRaiseCase> {};

// The loud tone plays on a bus that mixes on its own and whose volume callback multiplies its
// matrix; the other tone on the master bus. The raise is heard as given up to the bound and held
// there past it, however huge: the voices' threshold reads the bus's own volume, not the gain the
// hold leaves it, so the bus's voices are never dropped for it. Once the game takes the callback
// away, the bus is heard at its own volume again.
TEST_P(BusCallbackRaiseTest, IsHeardUpToTheBoundAndGoesWithTheCallback) {
    const BusRaiseCase& c = GetParam();
    g_busFactor = c.factor;
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster, {{kLoudMedia, kLoudHz}, {kOtherMedia, kOtherHz}});
    bankgen::BusRecord bus;
    bus.id = kPlainBus;
    bus.parent = kMaster;
    bus.flags3 = 1; // mixes on its own
    builder.Add(bus);
    builder.Add(Loud(kPlainBus, c.volumeDb, 0));
    builder.Add(LoopingBankSound(kOther, kOtherMedia, kMaster));
    AddPlayEvent(builder, kBank, kPlayLoud, kLoud);
    AddPlayEvent(builder, kBank, kPlayOther, kOther);
    ASSERT_EQ(AU::SoundEngine::RegisterBusVolumeCallback(kPlainBus, ScaleTheBusMatrix), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Play(builder, {kPlayLoud, kPlayOther}));
    const f64 raise = 20.0 * std::log10(f64(c.factor));
    if (std::isnan(c.factor))
        EXPECT_LT(Level(kLoudHz), 1e-4) << "a coefficient that is not a number is 0";
    else
        EXPECT_NEAR(Db(kLoudHz, kOtherHz), c.volumeDb + std::min(raise, f64(AU_TOTAL_GAIN_MAX_DB)), 0.2);
    ASSERT_EQ(AU::SoundEngine::RegisterBusVolumeCallback(kPlainBus, nullptr), AuResultSuccess);
    for (int frame = 0; frame < 20; ++frame) {
        m_played.clear();
        ASSERT_TRUE(RenderFrame(&m_played));
    }
    EXPECT_NEAR(Db(kLoudHz, kOtherHz), c.volumeDb, 0.2) << "the callback taken away";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, BusCallbackRaiseTest,
                         testing::Values(BusRaiseCase{"ChangesNothing", 1.0f}, BusRaiseCase{"Doubles", 2.0f},
                                         BusRaiseCase{"Times100", 100.0f}, BusRaiseCase{"Times1e5", 1e5f},
                                         BusRaiseCase{"Times1e6", 1e6f}, BusRaiseCase{"Times1e30", 1e30f},
                                         BusRaiseCase{"Times1e5VoiceAtMinus12Db", 1e5f, -12.0f},
                                         BusRaiseCase{"Times1e6VoiceAtMinus12Db", 1e6f, -12.0f},
                                         BusRaiseCase{"Infinite", std::numeric_limits<f32>::infinity()},
                                         BusRaiseCase{"NotANumber", std::numeric_limits<f32>::quiet_NaN()}),
                         [](const testing::TestParamInfo<BusRaiseCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace banktest
