// The obstruction and occlusion curves of a bank's "ENVS" chunk in a running engine: a curve the
// curve table cannot keep fails the load, as a settings record does; a volume curve is heard held
// within the volumes' range.
#include "BankTestSupport.h"

#include "core/AuCurveTable.h"
#include "core/AuEngineManagers.h"
#include "core/AuThreads.h"
#include "hierarchy/AuNodeProps.h"
#include "memory/AuMemoryTesting.h"

#include <AuLogCapture.h>
#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kCurves = CAuCurveTable::kCurves;

// A curve as the voices find it in the table.
struct HeldCurve {
    bool kept; // enabled with points
    f32 value; // at 50 %
};
using HeldTable = std::array<HeldCurve, kCurves>;

HeldTable Held() {
    CAuMainLock lock;
    HeldTable table;
    for (u32 c = 0; c < kCurves; ++c) {
        const u32 group = c / AU_BANK_ENVIRONMENT_OUTPUTS, output = c % AU_BANK_ENVIRONMENT_OUTPUTS;
        table[c] = {g_pCurveTable->IsEnabled(group, output) && !g_pCurveTable->Curve(group, output).IsEmpty(),
                    g_pCurveTable->Value(group, output, 50.0f)};
    }
    return table;
}

// The six flat curves of load `k` (below 100), at values no other load shares: obstruction's
// volume in decibels, occlusion's in offsets from 1.0, the filters as they are.
struct LoadCurves {
    explicit LoadCurves(u32 k) : k(k) {}
    f32 BankValue(u32 c) const {
        if (c == 0) return -1.0f - 0.25f * static_cast<f32>(k);
        if (c == AU_BANK_ENVIRONMENT_OUTPUTS) return -0.01f * static_cast<f32>(k);
        return static_cast<f32>(10 * c) + 0.5f * static_cast<f32>(k);
    }
    // What the table gives for curve `c`: the volumes as linear factors.
    f32 TableValue(u32 c) const {
        if (c == 0) return std::pow(10.0f, BankValue(c) / 20.0f);
        if (c == AU_BANK_ENVIRONMENT_OUTPUTS) return 1.0f + BankValue(c);
        return BankValue(c);
    }
    bool Holds(const HeldCurve& held, u32 c) const {
        return held.kept && std::fabs(held.value - TableValue(c)) <= 0.005f * TableValue(c);
    }
    bankgen::Environment Environment() const {
        bankgen::Environment environment;
        for (u32 c = 0; c < kCurves; ++c) {
            const f32 y = BankValue(c);
            environment.curves[c] = {
                1, static_cast<u8>(c == AU_BANK_ENVIRONMENT_OUTPUTS ? 2 : 0), {{0.0f, y, 4}, {100.0f, y, 4}}};
        }
        return environment;
    }
    u32 k;
};

class EnvironmentCurveLoadTest : public RunningEngineTest {
protected:
    EnvironmentCurveLoadTest() : RunningEngineTest("environment_curves") {}
};

// The k-th default-pool allocation of a load fails, for k = 1, 2, ... until a load makes fewer.
// A load either keeps every curve it brings or fails for want of memory; then the curves before
// the one it could not keep hold its values, that one is left out and named in the log, and the
// later ones are as they were.
TEST_F(EnvironmentCurveLoadTest, ACurveThatCannotBeKeptFailsTheLoadAndTheCurvesBeforeItStay) {
    u32 dropped = 0;
    for (u32 k = 1; k < 100; ++k) {
        SCOPED_TRACE(k);
        const LoadCurves curves(k);
        bankgen::BankBuilder builder(0x6E00 + k);
        builder.SetEnvironment(curves.Environment());
        const Bytes image = Built(builder);
        const HeldTable before = Held();
        const auto [result, id, failed, text] = LoadBankFailingAllocation(image, k);
        const HeldTable after = Held();
        if (result == AuResultSuccess) {
            for (u32 c = 0; c < kCurves; ++c)
                EXPECT_TRUE(curves.Holds(after[c], c))
                    << "curve " << c << " at " << after[c].value << " where the bank says "
                    << curves.TableValue(c) << (after[c].kept ? "" : ", not kept") << "\n"
                    << text;
            EXPECT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
        } else {
            EXPECT_EQ(result, AuResultNoMemory) << text;
        }
        if (!failed) {
            EXPECT_EQ(result, AuResultSuccess) << text;
            EXPECT_GT(dropped, 0u) << "no load lost a curve in the table";
            return;
        }
        if (result == AuResultSuccess) continue;
        u32 taken = 0;
        while (taken < kCurves && curves.Holds(after[taken], taken))
            ++taken;
        u32 unchanged = taken;
        if (text.find("not kept") != std::string::npos) {
            ++dropped;
            ASSERT_LT(taken, kCurves) << text;
            const std::string named = "(group " + std::to_string(taken / AU_BANK_ENVIRONMENT_OUTPUTS) +
                                      ", output " + std::to_string(taken % AU_BANK_ENVIRONMENT_OUTPUTS) + ")";
            EXPECT_NE(text.find(named), std::string::npos) << "the log names curve " << taken << ": " << text;
            EXPECT_FALSE(after[taken].kept);
            EXPECT_EQ(after[taken].value, 1.0f) << "left out, it leaves the voices as they are";
            ++unchanged;
        }
        for (u32 c = unchanged; c < kCurves; ++c) {
            EXPECT_EQ(after[c].kept, before[c].kept) << c;
            EXPECT_EQ(after[c].value, before[c].value) << c;
        }
    }
    ADD_FAILURE() << "a load made 100 allocations or more";
}

// Two looping tones of amplitude 0.25 on the master bus: the obstructed one (500 Hz), a 3D sound
// with its node at -20 dB, is heard through the obstruction volume curve of the case, flat at the
// case's value; the other (1500 Hz) plays plainly. A curve held at +12 dB is heard at -8 dB against
// the other; the voice's total bound alone would let +30 dB be heard at +10 dB.
struct ObstructionCase {
    const char* name;
    u8 scaling; // 0 decibels, 2 offsets from 1.0
    f32 y;
    f64 heardDb; // the obstructed tone against the other; -infinity: silent
};

void PrintTo(const ObstructionCase& c, std::ostream* out) {
    *out << c.name;
}

class ObstructionVolumeHeardTest : public RunningEngineTest,
                                   public testing::WithParamInterface<ObstructionCase> {
protected:
    ObstructionVolumeHeardTest() : RunningEngineTest("obstruction_volume") {}
};

constexpr u32 kHeardBank = 0x4F8;
constexpr u32 kMaster = 0x100;
constexpr u32 kObstructedMedia = 0x110, kOtherMedia = 0x111;
constexpr f64 kObstructedHz = 500.0, kOtherHz = 1500.0;
constexpr u32 kObstructed = 0x200, kOther = 0x201;
constexpr u32 kAttenuation = 0x500;
constexpr u32 kObject = 10, kOtherObject = 11;
constexpr f32 kNodeDb = -20.0f;
constexpr f64 kSilent = -std::numeric_limits<f64>::infinity();

TEST_P(ObstructionVolumeHeardTest, TheVolumeIsHeldWithinTheVolumesRange) {
    const ObstructionCase& c = GetParam();
    bankgen::BankBuilder builder(kHeardBank);
    bankgen::Environment environment;
    environment.curves[0] = {1, c.scaling, {{0.0f, c.y, 4}, {100.0f, c.y, 4}}};
    builder.SetEnvironment(environment);
    AddTonesAndMaster(builder, kMaster, {{kObstructedMedia, kObstructedHz}, {kOtherMedia, kOtherHz}});
    // Own positioning, 3D, spatialised, heard from the game object's position at 0 dB.
    bankgen::AttenuationRecord attenuation;
    attenuation.id = kAttenuation;
    attenuation.curves = {{0, {{0, 0.0f, 4}, {100, 0.0f, 4}}}};
    builder.Add(attenuation);
    bankgen::SoundRecord obstructed = BankSound(kObstructed, kObstructedMedia, kMaster);
    obstructed.node.props = {bankgen::PropI(58, 0), bankgen::PropF(0, kNodeDb)};
    obstructed.node.positioning.bits = 0x1 | 0x8 | 0x10;
    obstructed.node.positioning.type3d = 1;
    obstructed.node.positioning.attenuation = kAttenuation;
    builder.Add(obstructed);
    bankgen::SoundRecord plain = BankSound(kOther, kOtherMedia, kMaster);
    plain.node.props = {bankgen::PropI(58, 0)};
    builder.Add(plain);
    for (const u32 target : {kObstructed, kOther}) {
        builder.Add(PlayAction(target + 0x100, target, kHeardBank));
        builder.Add(bankgen::EventRecord{target + 0x200, {target + 0x100}});
    }
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOtherObject), AuResultSuccess);
    ASSERT_EQ(
        AU::SoundEngine::SetPosition(kObject, AuSoundPosition{{0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, -1.0f}}),
        AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetObjectObstructionAndOcclusion(kObject, 0, 0.5f, 0.0f), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kObstructed + 0x200, kObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kOther + 0x200, kOtherObject), 0u);
    std::vector<f32> played;
    for (int frame = 0; frame < 20; ++frame) {
        played.clear();
        ASSERT_TRUE(RenderFrame(&played));
    }
    const f64 other = HannToneLevel(played, 0, kOtherHz, played.size(), 48000.0);
    const f64 heard = HannToneLevel(played, 0, kObstructedHz, played.size(), 48000.0);
    ASSERT_GT(other, 0.15) << "the other tone is heard at its own level";
    ASSERT_LT(other, 0.2) << "the other tone is heard at its own level";
    if (c.heardDb == kSilent)
        EXPECT_LT(heard, other * 1e-4) << "silent, not " << 20.0 * std::log10(heard / other) << " dB";
    else
        EXPECT_NEAR(20.0 * std::log10(heard / other), c.heardDb, 0.2);
}

constexpr f64 kHeld = AU_PROP_GAIN_MAX_DB + kNodeDb;
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Curves, ObstructionVolumeHeardTest,
                         testing::Values(ObstructionCase{"Minus6Db", 0, -6.0f, kNodeDb - 6.0},
                                         ObstructionCase{"Plus6Db", 0, 6.0f, kNodeDb + 6.0},
                                         ObstructionCase{"Plus30Db", 0, 30.0f, kHeld},
                                         ObstructionCase{"Minus5000Db", 0, -5000.0f, kSilent},
                                         ObstructionCase{"NaNDb", 0, kNaN, kSilent},
                                         ObstructionCase{"HalfAsOffset", 2, -0.5f, kNodeDb - 6.0206},
                                         ObstructionCase{"TenfoldAsOffset", 2, 9.0f, kHeld},
                                         ObstructionCase{"BelowSilenceAsOffset", 2, -3.0f, kSilent},
                                         ObstructionCase{"NaNAsOffset", 2, kNaN, kSilent}),
                         [](const testing::TestParamInfo<ObstructionCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace banktest
