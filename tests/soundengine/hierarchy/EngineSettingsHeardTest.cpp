// The engine-wide settings the game sets, heard on the device: the volume threshold under which a
// voice goes virtual, the voice limit and the memory thresholds of the init settings. Looping
// tones of 500 Hz and 1 kHz on one bus, each measured in the last frame rendered.
#include "BankTestSupport.h"

#include <HannToneLevel.h>

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4F2;
constexpr u32 kMaster = 0x100, kBus = 0x101;
constexpr u32 kLowMedia = 0x110, kHighMedia = 0x111;
constexpr u32 kLow = 0x130, kHigh = 0x131, kQuietHigh = 0x132;
constexpr u32 kPlayLow = 0x140, kPlayHigh = 0x141, kPlayQuietHigh = 0x142;
constexpr u32 kObject = 10;
constexpr f32 kQuietDb = -50.0f;

class EngineSettingsHeardTest : public RunningEngineTest {
protected:
    EngineSettingsHeardTest() : RunningEngineTest("torvik_engine_settings") {}

    void SetUp() override {
        RunningEngineTest::SetUp();
        bankgen::BankBuilder builder(kBank);
        builder.AddMedia(
            kLowMedia,
            bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(500.0, 1.0, 48000, 0.25)}), 1, 48000));
        builder.AddMedia(
            kHighMedia,
            bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(1000.0, 1.0, 48000, 0.25)}), 1, 48000));
        AddMasterAndBus(builder, kMaster, kBus);
        // Each goes virtual when it is not heard: below the threshold or past the voice limit.
        const auto tone = [&](u32 id, u32 media, f32 volumeDb) {
            bankgen::SoundRecord sound = BankSound(id, media, kBus);
            sound.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
            if (volumeDb != 0.0f) sound.node.props.push_back(bankgen::PropF(0, volumeDb));
            sound.node.props.push_back(bankgen::PropF(6, id == kHigh ? HighPriority() : LowPriority()));
            sound.node.belowThreshold = 2;
            builder.Add(sound);
        };
        tone(kLow, kLowMedia, 0.0f);
        tone(kHigh, kHighMedia, 0.0f);
        tone(kQuietHigh, kHighMedia, kQuietDb);
        const u32 plays[3][2] = {{kPlayLow, kLow}, {kPlayHigh, kHigh}, {kPlayQuietHigh, kQuietHigh}};
        u32 action = 0x150;
        for (const auto& play : plays) {
            builder.Add(PlayAction(action, play[1], kBank));
            builder.Add(bankgen::EventRecord{play[0], {action++}});
        }
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }

    // The tone's amplitude in the last frame rendered.
    f64 Level(f64 hz) const { return HannToneLevel(m_played, 0, hz, m_played.size(), 48000.0); }
    bool Render() {
        m_played.clear();
        return RenderFrame(&m_played);
    }
    // Starts the 500 Hz tone and takes its level on the device, once steady, as the full level.
    void StartLow() {
        ASSERT_NE(AU::SoundEngine::PostEvent(kPlayLow, kObject), 0u);
        f64 last = 0.0;
        ASSERT_TRUE(RenderUntil([&] {
            const f64 before = last;
            if (!Render()) return false;
            last = Level(500.0);
            return last > 0.01 && std::abs(last - before) < 0.001 * last;
        }));
        m_full = last;
    }
    // Renders until the tones are at these shares of the full level, each within a tenth of its
    // share or of the quiet tone's; false when they never are.
    bool RenderUntilLevels(f64 low, f64 high) {
        const auto near = [&](f64 hz, f64 share) {
            return std::abs(Level(hz) - share * m_full) < 0.1 * m_full * std::max(share, Gain(kQuietDb));
        };
        return RenderUntil([&] { return Render() && near(500.0, low) && near(1000.0, high); });
    }
    static f64 Gain(f32 dB) { return std::pow(10.0, dB / 20.0); }
    // The priorities of the 1 kHz tone at full volume and of the other tones.
    virtual f32 HighPriority() const { return 50.0f; }
    virtual f32 LowPriority() const { return 50.0f; }

    f64 m_full = 0.0;
    std::vector<f32> m_played;
};

TEST_F(EngineSettingsHeardTest, AVoiceUnderTheGamesVolumeThresholdGoesVirtualAndComesBackAboveIt) {
    ASSERT_NO_FATAL_FAILURE(StartLow());
    const f64 quiet = Gain(kQuietDb);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayQuietHigh, kObject), 0u);
    EXPECT_TRUE(RenderUntilLevels(1.0, quiet)) << Level(500.0) << " " << Level(1000.0);

    ASSERT_EQ(AU::SoundEngine::SetVolumeThreshold(-40.0f), AuResultSuccess);
    EXPECT_TRUE(RenderUntilLevels(1.0, 0.0)) << "the -50 dB tone under a -40 dB threshold: " << Level(1000.0);

    ASSERT_EQ(AU::SoundEngine::SetVolumeThreshold(-60.0f), AuResultSuccess);
    EXPECT_TRUE(RenderUntilLevels(1.0, quiet)) << "back above a -60 dB threshold: " << Level(1000.0);
}

TEST_F(EngineSettingsHeardTest, PastTheGamesVoiceLimitANewVoiceIsNotHeard) {
    ASSERT_EQ(AU::SoundEngine::SetMaxNumVoicesLimit(1), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(StartLow());
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayHigh, kObject), 0u);
    // Equal priorities: the later start gives way.
    for (int frame = 0; frame < 20; ++frame)
        ASSERT_TRUE(Render());
    EXPECT_NEAR(Level(500.0), m_full, 0.1 * m_full);
    EXPECT_LT(Level(1000.0), 0.01 * m_full) << "a second voice past a limit of one";

    // The voice kept out stays out; a new play finds room under a limit of two.
    ASSERT_EQ(AU::SoundEngine::SetMaxNumVoicesLimit(2), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayHigh, kObject), 0u);
    EXPECT_TRUE(RenderUntilLevels(1.0, 1.0)) << "a limit of two: " << Level(1000.0);
}

// An engine started with one pool's threshold ratio at a half: past it, a start makes room by
// stopping the lowest-priority instance, or is refused when none is lower than it.
class MemoryThresholdHeardTest : public EngineSettingsHeardTest, public testing::WithParamInterface<bool> {
protected:
    // The lower-engine pool's ratio when the parameter is set, else the default pool's.
    bool LowerEngine() const { return GetParam(); }
    AuMemPoolId Pool() const { return LowerEngine() ? g_LEngineDefaultPoolId : g_DefaultPoolId; }
    void Configure(AuInitSettings& settings, AuPlatformInitSettings& platform) override {
        (LowerEngine() ? platform.lowerEnginePoolRatio : settings.memoryThresholdRatio) = 0.5f;
    }
    f32 LowPriority() const override { return 20.0f; }
    f32 HighPriority() const override { return 80.0f; }
    // Takes the pool's memory up to 60 % of it.
    void Fill() {
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(Pool(), info);
        ASSERT_LT(info.uUsed, info.uReserved / 2) << "the engine alone stays under the threshold";
        m_pFill = AU::MemoryMgr::Malloc(Pool(), info.uReserved / 10 * 6 - info.uUsed);
        ASSERT_NE(m_pFill, nullptr);
    }
    void TearDown() override {
        AU::MemoryMgr::Free(Pool(), m_pFill);
        EngineSettingsHeardTest::TearDown();
    }
    void* m_pFill = nullptr;
};

TEST_P(MemoryThresholdHeardTest, PastTheThresholdAHigherPriorityStartStopsTheLowestAndALowerOneIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartLow());
    ASSERT_NO_FATAL_FAILURE(Fill());
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayHigh, kObject), 0u);
    EXPECT_TRUE(RenderUntilLevels(0.0, 1.0))
        << "the low tone gave way: " << Level(500.0) << " " << Level(1000.0);
    // Nothing of a lower priority is left to stop.
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayLow, kObject), 0u);
    for (int frame = 0; frame < 10; ++frame)
        ASSERT_TRUE(Render());
    EXPECT_LT(Level(500.0), 0.01 * m_full) << "a low start past the threshold";

    AU::MemoryMgr::Free(Pool(), m_pFill);
    m_pFill = nullptr;
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayLow, kObject), 0u);
    EXPECT_TRUE(RenderUntilLevels(1.0, 1.0)) << "under the threshold again: " << Level(500.0);
}

INSTANTIATE_TEST_SUITE_P(Pools, MemoryThresholdHeardTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "LowerEnginePool" : "DefaultPool";
                         });

} // namespace
} // namespace banktest
