// The pieces of a road each stay within their range, but they add up: a sound's three volume curves
// at the top, the whole road of a sound (its volume, make-up, curves, two containers and two
// busses), a bus whose volume and curve are each at the top. A voice's total and a mixing bus's
// total are held to the bound, and what leaves the device to full scale. The bank
// (GainTotals.json, written after the game's Init.bnk) sends each loud tone (500 Hz) and the other
// (1500 Hz) through a bus of -20 dB that mixes on its own, so that not even a road past the bound
// reaches full scale; tones of amplitude 0.25, levels in the last frame rendered.
#include "BankTestSupport.h"

#include "hierarchy/AuNodeProps.h"

#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "TorvikPaths.h"

namespace banktest {
namespace {

constexpr u32 kObject = 10;
constexpr f64 kLoudHz = 500.0, kOtherHz = 1500.0;

class GainTotalHeardTest : public RunningEngineTest {
protected:
    GainTotalHeardTest() : RunningEngineTest("torvik_gain_totals") {}

    void Load() {
        const std::pair<const char*, const char*> banks[] = {{TORVIK_SOUNDBANKS_DIR, "Init.bnk"},
                                                             {TORVIK_GAIN_BANKS_DIR, "GainTotals.bnk"}};
        for (const auto& [folder, bank] : banks) {
            std::filesystem::copy_file(std::filesystem::path(folder) / bank, m_folder / bank,
                                       std::filesystem::copy_options::overwrite_existing);
            AuBankID id = 0;
            ASSERT_EQ(AU::SoundEngine::LoadBank(bank, AU_INVALID_POOL_ID, id), AuResultSuccess) << bank;
        }
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }
    static void Post(const char* event) {
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u) << event;
    }
    // Renders `frames` frames; the played samples of the last one are kept, the peak of them all
    // returned (infinite for a sample that is not finite).
    f64 Render(int frames) {
        f64 peak = 0.0;
        for (int frame = 0; frame < frames; ++frame) {
            m_played.clear();
            EXPECT_TRUE(RenderFrame(&m_played));
            peak = std::max(peak, PeakMagnitude(m_played));
        }
        return peak;
    }
    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }

    std::vector<f32> m_played;
};

struct TotalCase {
    const char* event;
    f64 heardDb; // the loud tone against the other
};

void PrintTo(const TotalCase& c, std::ostream* out) {
    *out << c.event;
}

class GainTotalCaseTest : public GainTotalHeardTest, public testing::WithParamInterface<TotalCase> {};

TEST_P(GainTotalCaseTest, TheRoadIsHeardAtItsSumHeldToTheBound) {
    const TotalCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Post("Play_Other");
    Post(c.event);
    const f64 peak = Render(20);
    const f64 other = Level(kOtherHz);
    ASSERT_GT(other, 0.015) << "the other tone is heard at -20 dB";
    ASSERT_LT(other, 0.02) << "the other tone is heard at -20 dB";
    EXPECT_NEAR(20.0 * std::log10(Level(kLoudHz) / other), c.heardDb, 0.2);
    EXPECT_LE(peak, other * (1.0 + std::pow(10.0, c.heardDb / 20.0)) * 1.01)
        << "no sample beyond both tones at their levels";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, GainTotalCaseTest,
    testing::Values(TotalCase{"Play_Curves", AU_TOTAL_GAIN_MAX_DB},  // 3 x 12 dB
                    TotalCase{"Play_CurvesWithin", 12.0},            // 3 x 4 dB
                    TotalCase{"Play_CurvesBelow", -12.0},            // 3 x -4 dB
                    TotalCase{"Play_Stack", AU_TOTAL_GAIN_MAX_DB},   // 10 pieces of 12 dB
                    TotalCase{"Play_LoudBus", AU_TOTAL_GAIN_MAX_DB}, // a bus of 2 x 12 dB
                    TotalCase{"Play_WithinBus", 6.0},                // a bus of 6 dB
                    TotalCase{"Play_MakeUpWithin", 4.0}),            // -20 dB and 2 x 12 dB of make-up
    [](const testing::TestParamInfo<TotalCase>& info) { return std::string(info.param.event); });

// Two voices at the bound on the master bus, in phase: their sum, twice full scale, is held to it.
TEST_F(GainTotalHeardTest, VoicesThatAddUpPastFullScaleLeaveTheDeviceHeldToIt) {
    ASSERT_NO_FATAL_FAILURE(Load());
    Post("Play_Clip");
    Post("Play_Clip");
    const f64 peak = Render(20);
    EXPECT_LE(peak, 1.0);
    EXPECT_GT(peak, 0.99) << "the sum reaches full scale";
}

} // namespace
} // namespace banktest
