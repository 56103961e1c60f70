// A voice whose pieces add up past the total bound (+12 dB) is heard at the bound, and everything
// that reads its level reads it there: the level window of a dynamic-range bus, which otherwise
// lowers the voice's neighbours by the whole excess and, once the sum passes some 740 dB, silences
// the whole bus; and a product of pieces that overflows, which must saturate rather than read as
// silence.
//
// Looping tones of amplitude 0.25. The loud one (500 Hz) carries a number of volume curves, each
// flat at +12 dB, besides its own volume; the other (1500 Hz) plays at 0 dB. Levels are read in the
// last of 20 frames.
#include "BankTestSupport.h"

#include "hierarchy/AuNodeProps.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <cmath>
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
    // Plays the events on one object in front of the listener and renders 20 frames.
    void Play(bankgen::BankBuilder& builder, std::initializer_list<u32> events) {
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        const AuSoundPosition front{{0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, -1.0f}};
        ASSERT_EQ(AU::SoundEngine::SetPosition(kObject, front), AuResultSuccess);
        for (u32 event : events)
            ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
        for (int frame = 0; frame < 20; ++frame) {
            m_played.clear();
            ASSERT_TRUE(RenderFrame(&m_played));
        }
    }
    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    f64 Db(f64 hz, f64 against) const { return 20.0 * std::log10(Level(hz) / Level(against)); }

    std::vector<f32> m_played;
};

struct WindowCase {
    const char* name;
    f32 volumeDb;
    u32 curves;
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

class LevelWindowPastTheBoundTest : public GainPastTheBoundTest,
                                    public testing::WithParamInterface<WindowCase> {};

// A dynamic-range bus (threshold -20 dB, ratio 100, no release) carries the loud tone and the
// other; a reference tone at 0 dB plays on a plain bus beside it. The window lowers the bus by what
// a voice at the bound makes it, and the loud voice is heard at the bound, windowed.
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
    builder.Add(Loud(kWindowBus, c.volumeDb, c.curves));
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
    EXPECT_NEAR(Db(kLoudHz, kReferenceHz), AU_TOTAL_GAIN_MAX_DB - windowDb, 0.5) << "the loud voice";
}

INSTANTIATE_TEST_SUITE_P(Sums, LevelWindowPastTheBoundTest,
                         testing::Values(WindowCase{"AtTheBound", 0.0f, 1}, WindowCase{"At40Db", -20.0f, 5},
                                         WindowCase{"At760Db", -20.0f, 65}),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                             return std::string(info.param.name);
                         });

struct DryCase {
    const char* name;
    f32 dryDb; // the loud sound's attenuation curve, flat
};

void PrintTo(const DryCase& c, std::ostream* out) {
    *out << c.name;
}

class OverflowPastTheBoundTest : public GainPastTheBoundTest, public testing::WithParamInterface<DryCase> {};

// Both tones are 3D at the object. The loud one's 65 curves take its volume to the conversion's
// ceiling (some 10^38); a dry curve past about +10.6 dB then makes the product overflow.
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
    bankgen::SoundRecord loud = Loud(kMaster, 0.0f, 65);
    position(loud, kLoudAttenuation, c.dryDb);
    bankgen::SoundRecord other = LoopingBankSound(kOther, kOtherMedia, kMaster);
    position(other, kOtherAttenuation, 0.0f);
    AddPlayEvent(builder, kBank, kPlayLoud, kLoud);
    AddPlayEvent(builder, kBank, kPlayOther, kOther);
    ASSERT_NO_FATAL_FAILURE(Play(builder, {kPlayLoud, kPlayOther}));
    ASSERT_GT(Level(kOtherHz), 0.1) << "the other tone is heard";
    EXPECT_NEAR(Db(kLoudHz, kOtherHz), AU_TOTAL_GAIN_MAX_DB, 0.2);
}

INSTANTIATE_TEST_SUITE_P(DryCurves, OverflowPastTheBoundTest,
                         testing::Values(DryCase{"At0Db", 0.0f}, DryCase{"At10Db", 10.0f},
                                         DryCase{"At11Db", 11.0f}, DryCase{"At12Db", 12.0f}),
                         [](const testing::TestParamInfo<DryCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace banktest
