// The roads a bank has to a voice's gain besides the nodes' volumes and their curves, each held as
// a volume is where it is read: a medium's own gain and its normalisation gain, a 3D sound's level
// curve over distance, the game-parameter curve on that level and its cone's level outside, within
// -4096..+12 dB; a bus's
// maximum duck volume and a duck's level, at 0 dB at most, since a duck never raises its bus.
//
// Two looping tones of amplitude 0.25 on the master bus: the loud one (500 Hz) takes the case's
// road with its node at -20 dB, so that a road held at +12 dB is heard at -8 dB against the other
// (1500 Hz), which plays plainly. Were the road held by the voice's total bound alone, it would be
// heard at +12 dB.
#include "BankTestSupport.h"

#include "hierarchy/AuNodeProps.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4F7;
constexpr u32 kMaster = 0x100, kDuckingBus = 0x101, kLoudBus = 0x102;
constexpr u32 kLoudMedia = 0x110, kOtherMedia = 0x111, kSilentMedia = 0x112;
constexpr f64 kLoudHz = 500.0, kOtherHz = 1500.0;
constexpr u32 kAttenuation = 0x500;
constexpr u32 kLevelParam = 0x600;
constexpr u32 kObject = 10, kOtherObject = 11;
constexpr f32 kNodeDb = -20.0f;

enum Road : u32 {
    kMediaGain,
    kNormalisationGain,
    kDistanceCurve,
    kLevelCurve,
    kConeOutside,
    kMaxDuckVolume,
    kDuckLevel,
};

struct RoadCase {
    const char* name;
    Road road;
    f32 dB;      // what the bank says on the road
    f64 heardDb; // the loud tone against the other
};

void PrintTo(const RoadCase& c, std::ostream* out) {
    *out << c.name;
}

class GainBoundRoadsTest : public RunningEngineTest, public testing::WithParamInterface<RoadCase> {
protected:
    GainBoundRoadsTest() : RunningEngineTest("torvik_gain_roads") {}

    // The loud tone's media, with the case's gains in their "aud " chunk on the media roads.
    static void AddLoudMedia(bankgen::BankBuilder& builder, const RoadCase& c) {
        bankgen::WaveOptions options;
        options.hasEnvelope = c.road == kMediaGain || c.road == kNormalisationGain;
        if (c.road == kMediaGain) options.gainDb = c.dB;
        if (c.road == kNormalisationGain) options.normalisationGainDb = c.dB;
        builder.AddMedia(kLoudMedia,
                         bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(kLoudHz, 1.0, 48000, 0.25)}), 1,
                                              48000, options));
    }
    // Own positioning, 3D, spatialised, heard from the game object's position.
    static void Position(bankgen::BankBuilder& builder, bankgen::SoundRecord& loud, const RoadCase& c) {
        bankgen::AttenuationRecord attenuation;
        attenuation.id = kAttenuation;
        const f32 curveDb = c.road == kDistanceCurve ? c.dB : 0.0f;
        attenuation.curves = {{0, {{0, curveDb, 4}, {100, curveDb, 4}}}};
        if (c.road == kLevelCurve) {
            bankgen::RtpcCurve level;
            level.gameParameter = kLevelParam;
            level.target = 0; // the dry level
            level.curveId = 1;
            level.points = {{0, c.dB, 4}, {100, c.dB, 4}};
            attenuation.rtpcs = {level};
        }
        if (c.road == kConeOutside) attenuation.cone = bankgen::Cone{0.0f, 90.0f, {c.dB, 0.0f, 0.0f}};
        builder.Add(attenuation);
        loud.node.positioning.bits = 0x1 | 0x8 | 0x10;
        loud.node.positioning.type3d = 1;
        loud.node.positioning.attenuation = kAttenuation;
    }
    // The loud tone's bus, under the master, and a bus that ducks it while it plays its silence.
    static void AddDuck(bankgen::BankBuilder& builder, const RoadCase& c) {
        bankgen::BusRecord ducking;
        ducking.id = kDuckingBus;
        ducking.parent = kMaster;
        if (c.road == kDuckLevel) ducking.ducks = {{kLoudBus, c.dB, 0, 0, 4, 5}};
        builder.Add(ducking);
        bankgen::BusRecord loudBus;
        loudBus.id = kLoudBus;
        loudBus.parent = kMaster;
        if (c.road == kMaxDuckVolume) loudBus.maxDuckVolume = c.dB;
        builder.Add(loudBus);
        builder.AddMedia(kSilentMedia,
                         bankgen::MakePcmWave(bankgen::ToPcm16({std::vector<float>(48000, 0.0f)}), 1, 48000));
        builder.Add(LoopingBankSound(0x202, kSilentMedia, kDuckingBus));
        AddPlayEvent(builder, kBank, 0x402, 0x202);
    }

    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    f64 Peak() const { return PeakMagnitude(m_played); }

    std::vector<f32> m_played;
};

TEST_P(GainBoundRoadsTest, EachRoadIsHeldAsAVolumeIsAndADuckNeverRaisesItsBus) {
    const RoadCase& c = GetParam();
    const bool ducks = c.road == kMaxDuckVolume || c.road == kDuckLevel;
    bankgen::BankBuilder builder(kBank);
    AddLoudMedia(builder, c);
    AddTonesAndMaster(builder, kMaster, {{kOtherMedia, kOtherHz}});
    if (ducks) AddDuck(builder, c);
    bankgen::SoundRecord loud = LoopingBankSound(0x200, kLoudMedia, ducks ? kLoudBus : kMaster);
    loud.node.props.push_back(bankgen::PropF(0, kNodeDb));
    if (c.road == kNormalisationGain) loud.node.outputFlags = 2 | 4; // plays at the normalisation gain
    if (c.road == kDistanceCurve || c.road == kLevelCurve || c.road == kConeOutside)
        Position(builder, loud, c);
    builder.Add(loud);
    builder.Add(LoopingBankSound(0x201, kOtherMedia, kMaster));
    AddPlayEvent(builder, kBank, 0x400, 0x200);
    AddPlayEvent(builder, kBank, 0x401, 0x201);
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOtherObject), AuResultSuccess);
    // In front of the listener, facing it, or away from it for the cone's level outside.
    const AuSoundPosition front{{0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, c.road == kConeOutside ? 1.0f : -1.0f}};
    ASSERT_EQ(AU::SoundEngine::SetPosition(kObject, front), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLevelParam, 50.0f, kObject), AuResultSuccess);
    if (ducks) ASSERT_NE(AU::SoundEngine::PostEvent(0x402, kOtherObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x400, kObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x401, kOtherObject), 0u);
    f64 peak = 0.0;
    for (int frame = 0; frame < 20; ++frame) {
        m_played.clear();
        ASSERT_TRUE(RenderFrame(&m_played));
        peak = std::max(peak, Peak());
    }
    const f64 other = Level(kOtherHz);
    ASSERT_GT(other, 0.15) << "the other tone is heard at its own level";
    ASSERT_LT(other, 0.2) << "the other tone is heard at its own level";
    EXPECT_NEAR(20.0 * std::log10(Level(kLoudHz) / other), c.heardDb, 0.2);
    EXPECT_LE(peak, other * (1.0 + std::pow(10.0, c.heardDb / 20.0)) * 1.01)
        << "no sample beyond both tones at their levels";
}

constexpr f64 kHeld = AU_PROP_GAIN_MAX_DB + kNodeDb;

INSTANTIATE_TEST_SUITE_P(
    Roads, GainBoundRoadsTest,
    testing::Values(RoadCase{"MediaGain6Db", kMediaGain, 6.0f, kNodeDb + 6.0},
                    RoadCase{"MediaGain60Db", kMediaGain, 60.0f, kHeld},
                    RoadCase{"MediaGain700Db", kMediaGain, 700.0f, kHeld},
                    RoadCase{"NormalisationGain6Db", kNormalisationGain, 6.0f, kNodeDb + 6.0},
                    RoadCase{"NormalisationGain60Db", kNormalisationGain, 60.0f, kHeld},
                    RoadCase{"DistanceCurveAt0Db", kDistanceCurve, 0.0f, kNodeDb},
                    RoadCase{"DistanceCurveAt40Db", kDistanceCurve, 40.0f, kHeld},
                    RoadCase{"LevelCurveAt6Db", kLevelCurve, 6.0f, kNodeDb + 6.0},
                    RoadCase{"LevelCurveAt40Db", kLevelCurve, 40.0f, kHeld},
                    RoadCase{"LevelCurveAt4096Db", kLevelCurve, 4096.0f, kHeld},
                    RoadCase{"ConeOutsideMinus6Db", kConeOutside, -6.0f, kNodeDb - 6.0},
                    RoadCase{"ConeOutsideAt40Db", kConeOutside, 40.0f, kHeld},
                    RoadCase{"MaxDuckVolumeMinus96Db", kMaxDuckVolume, -96.3f, kNodeDb},
                    RoadCase{"MaxDuckVolumeAt40Db", kMaxDuckVolume, 40.0f, kNodeDb},
                    RoadCase{"DuckLevelMinus6Db", kDuckLevel, -6.0f, kNodeDb - 6.0},
                    RoadCase{"DuckLevelAt40Db", kDuckLevel, 40.0f, kNodeDb}),
    [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace banktest
