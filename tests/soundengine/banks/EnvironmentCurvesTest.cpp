// The obstruction and occlusion curves of a bank's "ENVS" chunk in a running engine: a curve the
// curve table cannot keep fails the load, as a settings record does.
#include "BankTestSupport.h"

#include "core/AuCurveTable.h"
#include "core/AuEngineManagers.h"
#include "core/AuThreads.h"
#include "memory/AuMemoryTesting.h"

#include <AuLogCapture.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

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
        AuLogCapture log;
        AuBankID id = 0;
        AuFailPoolAllocation(k, g_DefaultPoolId);
        const AURESULT result =
            AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID, id);
        const bool failed = AuPoolAllocationFailed();
        AuFailPoolAllocation(0);
        const HeldTable after = Held();
        const std::string text = log.Text();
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

} // namespace
} // namespace banktest
