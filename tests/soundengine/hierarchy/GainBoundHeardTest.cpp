// No gain without bound, heard on the device: whatever a bank, a curve, a ramp or a modulator
// says, a voice is never louder than its properties' ranges and its authored curves allow, and
// every sample that reaches the mix is finite. Tones of amplitude 0.25; levels in the last frame
// rendered.
#include "BankTestSupport.h"

#include "hierarchy/AuNodeProps.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4F6;
constexpr u32 kMaster = 0x100;
constexpr u32 kLowMedia = 0x110, kHighMedia = 0x111;
constexpr f64 kLowHz = 500.0, kHighHz = 1500.0;
constexpr u32 kObject = 10;
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

f64 Gain(f64 dB) {
    return std::pow(10.0, dB / 20.0);
}
// A volume as the engine holds it: within its range, the default (0 dB) for NaN.
f64 HeldDb(f64 dB) {
    if (std::isnan(dB)) return 0.0;
    return std::clamp(dB, f64(AU_PROP_GAIN_MIN_DB), f64(AU_PROP_GAIN_MAX_DB));
}
// A curve's output in dB for one point's y, held within the volume's range.
f64 CurveDb(f64 y, u8 scaling) {
    if (scaling != 2) return HeldDb(y);
    if (y >= 1.0) return HeldDb(4096.0);
    if (y <= -1.0) return HeldDb(-4096.0);
    return HeldDb(y < 0.0 ? 20.0 * std::log10(1.0 + y) : -20.0 * std::log10(1.0 - y));
}

class GainBoundHeardTest : public RunningEngineTest {
protected:
    GainBoundHeardTest() : RunningEngineTest("torvik_gain_bound") {}

    static u32 Id(const char* name) { return AU::SoundEngine::GetIDFromString(name); }
    static void AddMedia(bankgen::BankBuilder& builder) {
        AddTonesAndMaster(builder, kMaster, {{kLowMedia, kLowHz}, {kHighMedia, kHighHz}});
    }
    // The loud sound 0x200 and the other 0x201, each played by an event of its own on one object.
    void LoadAndPlayBoth(bankgen::BankBuilder& builder) {
        AddPlayEvent(builder, kBank, 0x400, 0x200);
        AddPlayEvent(builder, kBank, 0x401, 0x201);
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_NE(AU::SoundEngine::PostEvent(0x400, kObject), 0u);
        ASSERT_NE(AU::SoundEngine::PostEvent(0x401, kObject), 0u);
    }
    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    bool Render() {
        m_played.clear();
        return RenderFrame(&m_played);
    }
    // The largest magnitude in the last frame; infinite when a sample is not finite.
    f64 Peak() const { return PeakMagnitude(m_played); }

    std::vector<f32> m_played;
};

// What a bank says about the loud sound, and the level it is heard at in dB (NaN: silent).
struct ExtremeCase {
    const char* name;
    f32 volumeDb; // property 0; 0 leaves it out
    bool curve;   // a curve on "Loud" whose two points are at `curveY`, with `scaling`
    f32 curveY;
    u8 scaling;
    f32 rangeDb; // a random range {r, r} on property 0; 0 for none
    f64 heardDb;
};

void PrintTo(const ExtremeCase& c, std::ostream* out) {
    *out << c.name;
}

class ExtremeBankHeardTest : public GainBoundHeardTest, public testing::WithParamInterface<ExtremeCase> {};

TEST_P(ExtremeBankHeardTest, TheLoudSoundStaysWithinItsRangeAndTheOtherIsHeardBesideIt) {
    const ExtremeCase& c = GetParam();
    bankgen::BankBuilder builder(kBank);
    AddMedia(builder);
    bankgen::SoundRecord loud = LoopingBankSound(0x200, kLowMedia, kMaster);
    if (c.volumeDb != 0.0f) loud.node.props.push_back(bankgen::PropF(0, c.volumeDb));
    if (c.rangeDb != 0.0f) loud.node.ranges.push_back(bankgen::RangeF(0, c.rangeDb, c.rangeDb));
    if (c.curve) {
        bankgen::RtpcCurve curve;
        curve.gameParameter = Id("Loud");
        curve.target = 0;
        curve.curveId = 1;
        curve.scaling = c.scaling;
        curve.points = {{0.0f, c.curveY, 4}, {100.0f, c.curveY, 4}};
        loud.node.rtpcs.push_back(curve);
    }
    builder.Add(loud);
    builder.Add(LoopingBankSound(0x201, kHighMedia, kMaster));
    ASSERT_NO_FATAL_FAILURE(LoadAndPlayBoth(builder));
    f64 other = 0.0, peak = 0.0;
    for (int frame = 0; frame < 20; ++frame) {
        ASSERT_TRUE(Render());
        peak = std::max(peak, Peak());
        other = Level(kHighHz);
    }
    ASSERT_GT(other, 0.1) << "the other sound is heard";
    // Both tones have one amplitude: the other one's level is the loud one's at 0 dB.
    const f64 loudLevel = Level(kLowHz);
    if (std::isnan(c.heardDb)) {
        EXPECT_LT(loudLevel, 1e-4 * other) << "silent";
    } else {
        EXPECT_NEAR(20.0 * std::log10(loudLevel / other), c.heardDb, 0.2);
    }
    const f64 bound = other * (1.0 + Gain(std::isnan(c.heardDb) ? -200.0 : c.heardDb));
    EXPECT_LE(peak, bound * 1.01) << "no sample beyond both tones at their levels";
}

INSTANTIATE_TEST_SUITE_P(
    Banks, ExtremeBankHeardTest,
    testing::Values(ExtremeCase{"Volume4096", 4096.0f, false, 0.0f, 0, 0.0f, AU_PROP_GAIN_MAX_DB},
                    ExtremeCase{"VolumeInfinite", kInf, false, 0.0f, 0, 0.0f, AU_PROP_GAIN_MAX_DB},
                    ExtremeCase{"VolumeNaN", kNaN, false, 0.0f, 0, 0.0f, 0.0},
                    ExtremeCase{"VolumeMinus4096", -4096.0f, false, 0.0f, 0, 0.0f, kNaN},
                    ExtremeCase{"ScaledCurveAtItsTop", 0.0f, true, 1.0f, 2, 0.0f, AU_PROP_GAIN_MAX_DB},
                    ExtremeCase{"CurveAt40Db", 0.0f, true, 40.0f, 0, 0.0f, AU_PROP_GAIN_MAX_DB},
                    ExtremeCase{"CurveAtNaN", 0.0f, true, kNaN, 0, 0.0f, kNaN},
                    ExtremeCase{"RandomRangeOf1000Db", -6.0f, false, 0.0f, 0, 1000.0f, AU_PROP_GAIN_MAX_DB}),
    [](const testing::TestParamInfo<ExtremeCase>& info) { return std::string(info.param.name); });

// A set-volume action that adds +6 dB each time it runs: after ten runs the sound at -6 dB in
// its bank is held at the top of the range, and an absolute +4096 dB keeps it there.
TEST_F(GainBoundHeardTest, RepeatedOffsetsOfAVolumeActionStopAtTheTopOfTheRange) {
    bankgen::BankBuilder builder(kBank);
    AddMedia(builder);
    bankgen::SoundRecord loud = LoopingBankSound(0x200, kLowMedia, kMaster);
    loud.node.props.push_back(bankgen::PropF(0, -6.0f));
    builder.Add(loud);
    builder.Add(LoopingBankSound(0x201, kHighMedia, kMaster));
    AddPlayEvent(builder, kBank, 0x400, 0x200);
    AddPlayEvent(builder, kBank, 0x401, 0x201);
    bankgen::ActionRecord offset = ActionOn(0x210, 0x0A02, 0x200);
    offset.valueMeaning = 2;
    offset.base = 6.0f;
    bankgen::ActionRecord absolute = ActionOn(0x211, 0x0A02, 0x200);
    absolute.valueMeaning = 1;
    absolute.base = 4096.0f;
    builder.Add(offset);
    builder.Add(absolute);
    builder.Add(bankgen::EventRecord{0x410, {0x210}});
    builder.Add(bankgen::EventRecord{0x411, {0x211}});
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x400, kObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x401, kObject), 0u);
    const auto heardDb = [&](u32 frames) {
        f64 peak = 0.0;
        for (u32 frame = 0; frame < frames; ++frame) {
            EXPECT_TRUE(Render());
            peak = std::max(peak, Peak());
        }
        EXPECT_LE(peak, Level(kHighHz) * (1.0 + Gain(AU_PROP_GAIN_MAX_DB)) * 1.01);
        return 20.0 * std::log10(Level(kLowHz) / Level(kHighHz));
    };
    EXPECT_NEAR(heardDb(12), -6.0, 0.2) << "the bank's volume";
    ASSERT_NE(AU::SoundEngine::PostEvent(0x410, kObject), 0u);
    EXPECT_NEAR(heardDb(8), 0.0, 0.2) << "one offset";
    for (int run = 0; run < 9; ++run) {
        ASSERT_NE(AU::SoundEngine::PostEvent(0x410, kObject), 0u);
        ASSERT_TRUE(Render());
    }
    EXPECT_NEAR(heardDb(8), AU_PROP_GAIN_MAX_DB, 0.2) << "ten offsets";
    ASSERT_NE(AU::SoundEngine::PostEvent(0x411, kObject), 0u);
    EXPECT_NEAR(heardDb(8), AU_PROP_GAIN_MAX_DB, 0.2) << "an absolute +4096 dB";
}

// A sound at the top of the volume's range, with an LFO whose curve lifts its volume by up to 12 dB
// more: the modulators get what the rest of the voice's road leaves of the total bound, so the
// sound stays at the bound as the LFO rises. Both tones go through a bus of -20 dB that mixes on its
// own, so that the LFO's top would not reach full scale either.
TEST_F(GainBoundHeardTest, AModulatorOnAVoiceAtTheBoundLiftsItNoFurther) {
    constexpr u32 kQuiet = 0x101, kLfo = 0x300;
    bankgen::BankBuilder builder(kBank);
    builder.Add(bankgen::ModulatorRecord{
        bankgen::HierarchyType::Lfo,
        kLfo,
        {bankgen::PropI(0, 0), bankgen::PropF(2, 100.0f), bankgen::PropF(3, 0.0f), bankgen::PropF(4, 7.0f)},
        {},
        {}});
    AddMedia(builder);
    bankgen::BusRecord quiet;
    quiet.id = kQuiet;
    quiet.props.push_back(bankgen::PropF(5, -20.0f));
    builder.Add(quiet);
    bankgen::SoundRecord loud = LoopingBankSound(0x200, kLowMedia, kQuiet);
    loud.node.props.push_back(bankgen::PropF(0, AU_PROP_GAIN_MAX_DB));
    bankgen::RtpcCurve lift;
    lift.gameParameter = kLfo;
    lift.drivingType = 2;
    lift.target = 0;
    lift.curveId = 1;
    lift.points = {{0.0f, 0.0f, 4}, {1.0f, 12.0f, 4}};
    loud.node.rtpcs.push_back(lift);
    builder.Add(loud);
    builder.Add(LoopingBankSound(0x201, kHighMedia, kQuiet));
    ASSERT_NO_FATAL_FAILURE(LoadAndPlayBoth(builder));
    f64 lowest = HUGE_VAL, highest = -HUGE_VAL;
    for (int frame = 0; frame < 40; ++frame) {
        ASSERT_TRUE(Render());
        if (frame < 4) continue;
        const f64 heard = 20.0 * std::log10(Level(kLowHz) / Level(kHighHz));
        lowest = std::min(lowest, heard);
        highest = std::max(highest, heard);
    }
    EXPECT_LE(highest, AU_TOTAL_GAIN_MAX_DB + 0.2);
    EXPECT_GE(lowest, AU_TOTAL_GAIN_MAX_DB - 0.2);
}

// Random banks and game-parameter sequences: each variant is a sound under a grouping node on a
// bus of its own, each with a volume (the bus also a bus volume) and a volume curve (the sound's also one
// driven by an LFO), drawn from far outside the volume's range now and then; while it plays, its three
// parameters are set and reset on its object and globally, at once and with ramps, to values anywhere. Every
// frame's peak stays within the authored maximum: the sum of the volumes and of the curves'
// highest outputs, each held within the range.
TEST_F(GainBoundHeardTest, RandomCurvesRampsAndPropertiesNeverPassTheAuthoredMaximum) {
    std::mt19937 random(20261213);
    const auto uniform = [&](f64 low, f64 high) {
        return std::uniform_real_distribution<f64>(low, high)(random);
    };
    const auto volume = [&] {
        const f32 extremes[] = {4096.0f, -4096.0f, kInf, kNaN, 60.0f};
        return uniform(0, 1) < 0.25 ? extremes[random() % 5] : f32(uniform(-20.0, 12.0));
    };
    constexpr u32 kVariants = 6;
    const u32 params[3] = {Id("gSound"), Id("gGroup"), Id("gBus")};
    bankgen::BankBuilder builder(kBank);
    bankgen::Settings settings;
    for (u32 param : params)
        settings.gameParameters.push_back({param, f32(uniform(0, 100)), 0, 0.0f, 0.0f, 0});
    builder.SetSettings(settings);
    constexpr u32 kLfo = 0x300;
    builder.Add(bankgen::ModulatorRecord{
        bankgen::HierarchyType::Lfo,
        kLfo,
        {bankgen::PropI(0, 0), bankgen::PropF(2, 100.0f), bankgen::PropF(3, 0.0f), bankgen::PropF(4, 7.0f)},
        {},
        {}});
    AddMedia(builder);
    // A curve on target 0 and its highest output.
    const auto curve = [&](u32 driver, u8 drivingType, f64& highest) {
        bankgen::RtpcCurve c;
        c.gameParameter = driver;
        c.drivingType = drivingType;
        c.target = 0;
        c.curveId = 1;
        c.scaling = random() % 3 == 0 ? 2 : 0;
        const u32 count = 2 + random() % 3;
        const f64 span = drivingType == 2 ? 1.0 : 100.0;
        highest = -1e9;
        for (u32 p = 0; p < count; ++p) {
            const f32 y = c.scaling == 2 ? f32(uniform(-1.5, 1.5))
                                         : (p + 1 == count ? volume() : f32(uniform(-20, 12)));
            c.points.push_back({f32(span * p / (count - 1)), y, 4});
            highest = std::max(highest, CurveDb(y, c.scaling));
        }
        return c;
    };
    f64 maximum[kVariants];
    for (u32 v = 0; v < kVariants; ++v) {
        const u32 bus = 0x120 + v, group = 0x140 + v, sound = 0x160 + v;
        f64 highest = 0.0;
        bankgen::BusRecord busRecord;
        busRecord.id = bus;
        busRecord.parent = kMaster;
        const f32 busDb = volume();
        const f32 busVolumeDb = volume();
        busRecord.props.push_back(bankgen::PropF(0, busDb));
        busRecord.props.push_back(bankgen::PropF(5, busVolumeDb));
        busRecord.rtpcs.push_back(curve(params[2], 0, highest));
        builder.Add(busRecord);
        maximum[v] = HeldDb(busDb) + HeldDb(busVolumeDb) + highest;
        bankgen::GroupingRecord groupRecord;
        groupRecord.id = group;
        groupRecord.node.outputBus = bus;
        groupRecord.children = {sound};
        const f32 groupDb = volume();
        groupRecord.node.props.push_back(bankgen::PropF(0, groupDb));
        groupRecord.node.rtpcs.push_back(curve(params[1], 0, highest));
        maximum[v] += HeldDb(groupDb) + highest;
        bankgen::SoundRecord soundRecord = LoopingBankSound(sound, kLowMedia, 0);
        const f32 soundDb = volume();
        soundRecord.node.props.push_back(bankgen::PropF(0, soundDb));
        f64 soundMax = HeldDb(soundDb);
        if (v % 2 == 1 && !std::isnan(soundDb)) {
            const f32 offset = f32(uniform(-20, 30));
            soundRecord.node.ranges.push_back(bankgen::RangeF(0, -offset, offset));
            soundMax = HeldDb(HeldDb(soundDb) + std::abs(offset));
        }
        soundRecord.node.rtpcs.push_back(curve(params[0], 0, highest));
        maximum[v] += soundMax + highest;
        bankgen::RtpcCurve lfo = curve(kLfo, 2, highest);
        lfo.curveId = 2;
        soundRecord.node.rtpcs.push_back(lfo);
        maximum[v] += highest;
        builder.Add(soundRecord);
        builder.Add(groupRecord);
        AddPlayEvent(builder, kBank, 0x400 + v, sound);
    }
    // The reference: the other tone alone at 0 dB.
    builder.Add(LoopingBankSound(0x1A0, kLowMedia, kMaster));
    AddPlayEvent(builder, kBank, 0x4A0, 0x1A0);
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    const AuPlayingID reference = AU::SoundEngine::PostEvent(0x4A0, kObject);
    ASSERT_NE(reference, 0u);
    f64 full = 0.0;
    for (int frame = 0; frame < 12; ++frame) {
        ASSERT_TRUE(Render());
        full = std::max(full, Peak());
    }
    ASSERT_GT(full, 0.1);
    AU::SoundEngine::StopPlayingID(reference);
    ASSERT_TRUE(RenderUntil([&] { return Render() && Peak() == 0.0; }));

    const f32 values[] = {-1e30f, -kInf, kInf, kNaN, 1e30f};
    u32 audible = 0;
    const i32 times[] = {0, 0, 50, 300, 2000};
    for (u32 v = 0; v < kVariants; ++v) {
        const AuPlayingID playing = AU::SoundEngine::PostEvent(0x400 + v, kObject);
        ASSERT_NE(playing, 0u);
        const f64 bound = full * Gain(maximum[v]) * 1.03 + 1e-6;
        for (u32 step = 0; step < 10; ++step) {
            const u32 param = params[random() % 3];
            const u32 object = random() % 2 ? kObject : AU_INVALID_GAME_OBJECT;
            const i32 ms = times[random() % 5];
            if (random() % 4 == 0) {
                AU::SoundEngine::ResetRTPCValue(param, object, ms);
            } else {
                const f32 value = random() % 5 == 0 ? values[random() % 5] : f32(uniform(-50, 150));
                AU::SoundEngine::SetRTPCValue(param, value, object, ms);
            }
            for (int frame = 0; frame < 4; ++frame) {
                ASSERT_TRUE(Render());
                if (Peak() > 1e-4 * full) audible |= 1u << v;
                ASSERT_LE(Peak(), bound) << "variant " << v << ", step " << step
                                         << ": the authored maximum is " << maximum[v] << " dB";
            }
        }
        AU::SoundEngine::StopPlayingID(playing);
        for (u32 param : params) {
            AU::SoundEngine::ResetRTPCValue(param, kObject);
            AU::SoundEngine::ResetRTPCValue(param);
        }
        ASSERT_TRUE(RenderUntil([&] { return Render() && Peak() == 0.0; }));
    }
    EXPECT_GE(std::popcount(audible), 3) << "most variants are heard at some point";
}

} // namespace
} // namespace banktest
