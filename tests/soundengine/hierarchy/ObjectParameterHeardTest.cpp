// Game parameters set on one game object, heard on the device: object 12 plays a 500 Hz tone and
// object 17 a 1500 Hz one, each through the same volume curve, and each tone must follow the
// value that applies to its own object while the other object's value and the global value move.
// Each feature has its pair of sounds: a plain volume curve, the bank's slew ramp, the built-in
// distance and a layer's volume curve. Levels are taken in the last frame rendered, in dB of the
// same tone played without a curve.
#include "BankTestSupport.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4F5;
constexpr u32 kMaster = 0x100;
constexpr u32 kLowMedia = 0x110, kHighMedia = 0x111;
constexpr u32 kObjectA = 12, kObjectB = 17, kReferenceObject = 30;
constexpr f64 kLowHz = 500.0, kHighHz = 1500.0;
// -24 dB at 0, -6 at 50 (the default), 0 at 100.
constexpr f32 kLoudDefault = 50.0f;
// Rises 100 units a second, falls 200 a second; -20 dB at 0, 0 dB at 100.
constexpr f32 kSlewUp = 100.0f, kSlewDown = 200.0f;
// Bound to the distance to the listener; 0 dB at 0 m, -30 dB at 100 m.
constexpr u8 kBuiltInDistance = 1;

// kChild: a sound on its own bus under a grouping node that has the plain curve.
enum Feature : u32 { kReference, kPlain, kSlew, kDistance, kLayer, kChild, kFeatures };

// Event of (feature, tone): 0x400 + 2 x feature + tone (0 the low tone, 1 the high one).
constexpr u32 EventOf(Feature feature, u32 tone) {
    return 0x400 + 2 * feature + tone;
}

f64 Db(f64 gain) {
    return 20.0 * std::log10(gain);
}

f64 Interpolate(f64 x, std::initializer_list<std::pair<f64, f64>> points) {
    auto previous = *points.begin();
    if (x <= previous.first) return previous.second;
    for (const auto& point : points) {
        if (x <= point.first)
            return previous.second +
                   (x - previous.first) / (point.first - previous.first) * (point.second - previous.second);
        previous = point;
    }
    return previous.second;
}
f64 LoudDb(f64 value) {
    return Interpolate(value, {{0.0, -24.0}, {50.0, -6.0}, {100.0, 0.0}});
}
f64 SlewDb(f64 value) {
    return Interpolate(value, {{0.0, -20.0}, {100.0, 0.0}});
}
f64 DistanceDb(f64 metres) {
    return Interpolate(metres, {{0.0, 0.0}, {100.0, -30.0}});
}

class ObjectParameterHeardTest : public RunningEngineTest {
protected:
    ObjectParameterHeardTest() : RunningEngineTest("torvik_object_parameter") {}

    void SetUp() override {
        RunningEngineTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        bankgen::BankBuilder builder(kBank);
        bankgen::Settings settings;
        settings.gameParameters.push_back({Id("hloud"), kLoudDefault, 0, 0.0f, 0.0f, 0});
        settings.gameParameters.push_back({Id("hslew"), 0.0f, 1, kSlewUp, kSlewDown, 0});
        settings.gameParameters.push_back({Id("hdist"), 0.0f, 0, 0.0f, 0.0f, kBuiltInDistance});
        builder.SetSettings(settings);
        AddTonesAndMaster(builder, kMaster, {{kLowMedia, kLowHz}, {kHighMedia, kHighHz}});
        const auto curve = [](const char* parameter, std::vector<bankgen::CurvePoint> points) {
            bankgen::RtpcCurve volume;
            volume.gameParameter = Id(parameter);
            volume.target = 0;
            volume.curveId = 1;
            volume.points = std::move(points);
            return volume;
        };
        const bankgen::RtpcCurve loud = curve("hloud", {{0, -24, 4}, {50, -6, 4}, {100, 0, 4}});
        u32 next = 0x200;
        for (u32 f = kReference; f < kFeatures; ++f) {
            for (u32 tone = 0; tone < 2; ++tone) {
                const u32 sound = next++;
                bankgen::SoundRecord record = BankSound(sound, tone ? kHighMedia : kLowMedia, kMaster);
                record.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
                if (f == kPlain) record.node.rtpcs.push_back(loud);
                if (f == kSlew) record.node.rtpcs.push_back(curve("hslew", {{0, -20, 4}, {100, 0, 4}}));
                if (f == kDistance) record.node.rtpcs.push_back(curve("hdist", {{0, 0, 4}, {100, -30, 4}}));
                u32 played = sound;
                if (f == kLayer) {
                    record.node.outputBus = 0;
                    bankgen::LayerContainerRecord layers;
                    layers.id = played = next++;
                    layers.node.outputBus = kMaster;
                    layers.children = {sound};
                    bankgen::Layer layer;
                    layer.id = next++;
                    layer.rtpcs.push_back(loud);
                    layer.associations = {{sound, {}}};
                    layers.layers.push_back(layer);
                    builder.Add(record);
                    builder.Add(layers);
                } else if (f == kChild) {
                    builder.Add(record);
                    bankgen::GroupingRecord group;
                    group.id = next++;
                    group.node.outputBus = kMaster;
                    group.node.rtpcs.push_back(loud);
                    group.children = {sound};
                    builder.Add(group);
                } else {
                    builder.Add(record);
                }
                const u32 action = next++;
                builder.Add(PlayAction(action, played, kBank));
                builder.Add(bankgen::EventRecord{EventOf(Feature(f), tone), {action}});
            }
        }
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        for (u32 object : {kObjectA, kObjectB, kReferenceObject})
            ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        // The full level of each tone, played alone without a curve.
        for (u32 tone = 0; tone < 2; ++tone) {
            const AuPlayingID playing =
                AU::SoundEngine::PostEvent(EventOf(kReference, tone), kReferenceObject);
            ASSERT_NE(playing, 0u);
            f64 last = 0.0;
            ASSERT_TRUE(RenderUntil([&] {
                const f64 before = last;
                if (!Render()) return false;
                last = Level(tone ? kHighHz : kLowHz);
                return last > 0.01 && std::abs(last - before) < 1e-4 * last;
            }));
            m_full[tone] = last;
            AU::SoundEngine::StopPlayingID(playing);
            ASSERT_TRUE(RenderUntil([&] { return Render() && Level(tone ? kHighHz : kLowHz) < 1e-6; }));
        }
    }
    static u32 Id(const char* name) { return AU::SoundEngine::GetIDFromString(name); }

    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    // The low and the high tone in dB of their full level, in the last frame rendered.
    f64 LowDb() const { return Db(Level(kLowHz) / m_full[0]); }
    f64 HighDb() const { return Db(Level(kHighHz) / m_full[1]); }
    bool Render() {
        m_played.clear();
        return RenderFrame(&m_played);
    }
    // The feature's low tone on object 12 and its high tone on object 17.
    void Play(Feature feature) {
        m_playingA = AU::SoundEngine::PostEvent(EventOf(feature, 0), kObjectA);
        ASSERT_NE(m_playingA, 0u);
        ASSERT_NE(AU::SoundEngine::PostEvent(EventOf(feature, 1), kObjectB), 0u);
    }
    // Renders until object 12's tone is at `low` dB and object 17's at `high` dB (within 0.2 dB),
    // then checks that both stay there for another 10 frames: a level that drifts, or never gets
    // there, fails with `what`.
    void ExpectLevels(f64 low, f64 high, const char* what) {
        const auto at = [&] { return std::abs(LowDb() - low) < 0.2 && std::abs(HighDb() - high) < 0.2; };
        ASSERT_TRUE(RenderUntil([&] { return Render() && at(); }))
            << what << ": object 12 at " << LowDb() << " dB for " << low << ", object 17 at " << HighDb()
            << " dB for " << high;
        for (int frame = 0; frame < 10; ++frame) {
            ASSERT_TRUE(Render());
            ASSERT_TRUE(at()) << what << ", " << frame << " frames on: object 12 at " << LowDb()
                              << " dB, object 17 at " << HighDb() << " dB";
        }
    }
    static void MoveTo(u32 object, f32 z) {
        const AuSoundPosition position{{0.0f, 0.0f, z}, {0.0f, 0.0f, -1.0f}};
        ASSERT_EQ(AU::SoundEngine::SetPosition(object, position), AuResultSuccess);
    }

    // The script of a set, the global value and a reset, for the plain and the layer's curves.
    void SetMoveGlobalAndReset(Feature feature) {
        ASSERT_NO_FATAL_FAILURE(Play(feature));
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(50), LoudDb(50), "the default"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 0.0f, kObjectA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(0), LoudDb(50), "object 12 at 0"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 75.0f, kObjectA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(75), LoudDb(50), "object 12 at 75"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 100.0f), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(75), LoudDb(100), "the global value at 100"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 25.0f, kObjectA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(25), LoudDb(100), "object 12 at 25"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 90.0f, kObjectB), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(25), LoudDb(90), "object 17 at 90"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 0.0f), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(25), LoudDb(90), "the global value at 0"));
        ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hloud", kObjectA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(0), LoudDb(90), "object 12 reset to the global 0"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 60.0f), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(60), LoudDb(90), "the global value at 60"));
        ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hloud", kObjectB, 300), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(60), LoudDb(60), "object 17 reset over 300 ms"));
        // Set to the value it already hears, object 12 holds it as its own.
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 60.0f, kObjectA), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hloud"), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(60), LoudDb(50), "the global value reset"));
        ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hloud", kObjectA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(50), LoudDb(50), "object 12 reset to the default"));
        // A value of object 12's play is narrower than the object's own.
        ASSERT_EQ(AU::SoundEngine::SetRTPCValueByPlayingID("hloud", 100.0f, m_playingA), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(100), LoudDb(50), "object 12's play at 100"));
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 0.0f, kObjectA), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 20.0f), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(
            ExpectLevels(LoudDb(100), LoudDb(20), "object 12 at 0, the global value at 20"));
    }

    AuPlayingID m_playingA = 0;
    f64 m_full[2] = {};
    std::vector<f32> m_played;
};

TEST_F(ObjectParameterHeardTest, AnObjectsValueMovesItsOwnSoundsAndAGlobalValueOnlyTheOthers) {
    SetMoveGlobalAndReset(kPlain);
}

TEST_F(ObjectParameterHeardTest, ALayersVolumeCurveFollowsTheObjectsValueToo) {
    SetMoveGlobalAndReset(kLayer);
}

TEST_F(ObjectParameterHeardTest, AParentsCurveReachesAChildOnItsOwnBusAlike) {
    SetMoveGlobalAndReset(kChild);
}

TEST_F(ObjectParameterHeardTest, ATransitionOnAnObjectEndsAtItsTargetWhileTheGlobalValueMoves) {
    ASSERT_NO_FATAL_FAILURE(Play(kPlain));
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 80.0f), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(80), LoudDb(80), "the global value at 80"));
    // From the 80 it hears, not from the default, down to 0 over 500 ms (23 frames).
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 0.0f, kObjectA, 500), AuResultSuccess);
    f64 loudest = -1000.0, previous = LowDb();
    for (int frame = 0; frame < 6; ++frame) {
        ASSERT_TRUE(Render());
        loudest = std::max(loudest, LowDb());
        EXPECT_LE(LowDb(), previous + 0.2) << "the ramp down never rises, frame " << frame;
        EXPECT_GE(LowDb(), previous - 2.0) << "nor jumps, frame " << frame;
        previous = LowDb();
    }
    EXPECT_LE(loudest, LoudDb(80) + 0.2) << "never louder than where it started";
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 20.0f), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(0), LoudDb(20), "the ramp's end, the global value at 20"));
    // Up again over 300 ms, and the global value moved while it rises.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 100.0f, kObjectA, 300), AuResultSuccess);
    ASSERT_TRUE(Render());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 40.0f), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(100), LoudDb(40), "the second ramp's end"));
    // A reset with a time, during which the global value moves: it ends where the global value is.
    ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hloud", kObjectA, 300), AuResultSuccess);
    ASSERT_TRUE(Render());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hloud", 70.0f), AuResultSuccess);
    // Past the ramp, which heads for the 40 it started from and may pass 70's level on its way.
    for (int frame = 0; frame < 20; ++frame)
        ASSERT_TRUE(Render());
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(LoudDb(70), LoudDb(70), "the reset's end"));
}

TEST_F(ObjectParameterHeardTest, TheBanksSlewRampOnAnObjectReachesItsTargetAndStays) {
    ASSERT_NO_FATAL_FAILURE(Play(kSlew));
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(SlewDb(0), SlewDb(0), "the default"));
    // Up 100 units at 100 a second: one second, 47 frames.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hslew", 100.0f, kObjectB), AuResultSuccess);
    f64 loudest = -1000.0;
    for (int frame = 0; frame < 20; ++frame) {
        ASSERT_TRUE(Render());
        loudest = std::max(loudest, HighDb());
    }
    EXPECT_LT(loudest, SlewDb(100) + 0.2) << "rising at its rate, never past its target";
    EXPECT_LT(HighDb(), SlewDb(100) - 3.0) << "still rising after 20 frames";
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hslew", 50.0f), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(
        ExpectLevels(SlewDb(50), SlewDb(100), "object 17 at its target, the global at 50"));
    // Down 60 at 200 a second.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hslew", 40.0f, kObjectB), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(SlewDb(50), SlewDb(40), "object 17 down at its rate"));
    ASSERT_EQ(AU::SoundEngine::ResetRTPCValue("hslew", kObjectB), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(SlewDb(50), SlewDb(50), "object 17 reset to the global 50"));
}

TEST_F(ObjectParameterHeardTest, ADistanceBindingFollowsEachObjectsOwnDistance) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(kObjectA, 40.0f));
    ASSERT_NO_FATAL_FAILURE(MoveTo(kObjectB, 10.0f));
    ASSERT_NO_FATAL_FAILURE(Play(kDistance));
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(DistanceDb(40), DistanceDb(10), "at 40 m and 10 m"));
    // A global value does not move objects that have their own distance.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("hdist", 100.0f), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(DistanceDb(40), DistanceDb(10), "the global value at 100"));
    // Moved every frame, each object keeps to its own distance.
    for (int step = 1; step <= 20; ++step) {
        ASSERT_NO_FATAL_FAILURE(MoveTo(kObjectA, 40.0f + 1.5f * f32(step)));
        ASSERT_NO_FATAL_FAILURE(MoveTo(kObjectB, 10.0f + 0.5f * f32(step)));
        ASSERT_TRUE(Render());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectLevels(DistanceDb(70), DistanceDb(20), "moved to 70 m and 20 m"));
}

} // namespace
} // namespace banktest
