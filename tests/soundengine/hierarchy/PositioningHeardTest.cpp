// A positioned sound heard in the capture: a looping 1 kHz tone whose node is 3D with an
// attenuation of 0 dB at 0 m and -20 dB at 100 m, the listener at the origin facing +z, the game
// object moved between frames.
#include "BankTestSupport.h"

#include "core/AuEngineManagers.h"
#include "parameters/AuFastMath.h"

#include <AuCaptureFile.h>

#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E7;
constexpr u32 kMaster = 0x100;
constexpr u32 kSound = 0x200, kMedia = 0x201, kPlay = 0x300, kEvent = 0x400;
constexpr u32 kAttenuation = 0x500;
// A second sound that flies from (-10, 0, 10) to (10, 0, 10) over one second.
constexpr u32 kPathSound = 0x210, kPathPlay = 0x310, kPathEvent = 0x410;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;

// The root mean square of one channel over whole frames [from, to).
f64 Rms(const AuCaptureFile& c, u32 channel, size_t from, size_t to) {
    f64 sum = 0.0;
    size_t n = 0;
    for (size_t i = from * kFrame; i < to * kFrame && i < c.Frames(); ++i, ++n)
        sum += f64(c.At(i, channel)) * c.At(i, channel);
    return n ? std::sqrt(sum / f64(n)) : 0.0;
}

class PositioningHeardTest : public RunningEngineTest {
protected:
    PositioningHeardTest() : RunningEngineTest("torvik_positioning") {}
    void SetUp() override {
        RunningEngineTest::SetUp();
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        bankgen::BankBuilder builder(kBank);
        builder.AddMedia(kMedia, bankgen::MakePcmWave(
                                     bankgen::ToPcm16({bankgen::Sine(1000.0, 1.0, 48000, 0.25)}), 1, 48000));
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        bankgen::AttenuationRecord attenuation;
        attenuation.id = kAttenuation;
        attenuation.curves = {{0, {{0, 0, 4}, {100, -20, 4}}}};
        builder.Add(attenuation);
        bankgen::SoundRecord sound = BankSound(kSound, kMedia, kMaster);
        sound.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
        // Own positioning, 3D, spatialised, at the game object's positions.
        sound.node.positioning.bits = 0x1 | 0x8 | 0x10;
        sound.node.positioning.type3d = 1;
        sound.node.positioning.attenuation = kAttenuation;
        builder.Add(sound);
        builder.Add(PlayAction(kPlay, kSound, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        bankgen::SoundRecord path = BankSound(kPathSound, kMedia, kMaster);
        path.node.props.push_back(bankgen::PropI(58, 0));
        path.node.positioning.bits = 0x1 | 0x8 | 0x10;
        path.node.positioning.type3d = 2;
        path.node.positioning.attenuation = kAttenuation;
        path.node.positioning.pathMode = 0; // one path per play, in sequence
        path.node.positioning.vertices = {{-10, 0, 10, 1000}, {10, 0, 10, 0}};
        path.node.positioning.items = {{0, 2, 0, 0, 0}};
        builder.Add(path);
        builder.Add(PlayAction(kPathPlay, kPathSound, kBank));
        builder.Add(bankgen::EventRecord{kPathEvent, {kPathPlay}});
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    }
    static void MoveTo(f32 x, f32 y, f32 z) {
        const AuSoundPosition position{{x, y, z}, {0.0f, 0.0f, -1.0f}};
        ASSERT_EQ(AU::SoundEngine::SetPosition(kObject, position), AuResultSuccess);
    }
    static void Render(u32 frames) {
        for (u32 i = 0; i < frames; ++i)
            ASSERT_TRUE(RenderFrame());
    }
};

} // namespace

TEST_F(PositioningHeardTest, ASoundToTheRightIsHeardOnTheRightAndAFarOneQuieterByTheCurve) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(10, 0, 0));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"positioned.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(20));
    ASSERT_NO_FATAL_FAILURE(MoveTo(0, 0, 100));
    ASSERT_NO_FATAL_FAILURE(Render(20));
    ASSERT_NO_FATAL_FAILURE(MoveTo(0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(Render(20));
    const AuCaptureFile capture = StopCapture("positioned.wav");
    ASSERT_GE(capture.channels, 2);

    // To the right of stereo speakers at 30 degrees: the right speaker alone.
    const f64 rightLeft = Rms(capture, 0, 8, 16), rightRight = Rms(capture, 1, 8, 16);
    EXPECT_GT(rightRight, 1000.0);
    EXPECT_LT(rightLeft, rightRight * 0.01);
    // Ahead at 100 m and at 0 m: centred, the far one at the curve's -20 dB.
    const f64 farLeft = Rms(capture, 0, 28, 36), farRight = Rms(capture, 1, 28, 36);
    const f64 nearLeft = Rms(capture, 0, 48, 56), nearRight = Rms(capture, 1, 48, 56);
    EXPECT_NEAR(farLeft, farRight, farRight * 0.01);
    EXPECT_NEAR(nearLeft, nearRight, nearRight * 0.01);
    const f64 expectedDb = 20.0 * std::log10(f64(AuDbToLinear(-20.0f)) / f64(AuDbToLinear(0.0f)));
    EXPECT_NEAR(20.0 * std::log10(farLeft / nearLeft), expectedDb, 0.1);
    // The right speaker alone carries the power both share ahead, 10 m away: the curve's -2 dB.
    const f64 tenMetres = f64(AuDbToLinear(-2.0f)) / f64(AuDbToLinear(0.0f));
    EXPECT_NEAR(rightRight, nearLeft * std::sqrt(2.0) * tenMetres, nearLeft * 0.02);
}

TEST_F(PositioningHeardTest, MovingTheObjectEachFrameMovesTheBalance) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(-10, 0, 10));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"moving.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(4));
    constexpr u32 kSteps = 40;
    for (u32 i = 0; i <= kSteps; ++i) {
        ASSERT_NO_FATAL_FAILURE(MoveTo(-10.0f + 20.0f * f32(i) / kSteps, 0, 10));
        ASSERT_NO_FATAL_FAILURE(Render(1));
    }
    ASSERT_NO_FATAL_FAILURE(Render(4));
    const AuCaptureFile capture = StopCapture("moving.wav");
    ASSERT_GE(capture.channels, 2);
    // Per frame, the share of the right channel: it rises from the left to the right.
    std::vector<f64> balance;
    for (size_t f = 0; f + 1 < capture.Frames() / kFrame; ++f) {
        const f64 left = Rms(capture, 0, f, f + 1), right = Rms(capture, 1, f, f + 1);
        if (left + right > 100.0) balance.push_back(right / (left + right));
    }
    ASSERT_GT(balance.size(), size_t{kSteps});
    EXPECT_LT(balance.front(), 0.1);
    EXPECT_GT(balance.back(), 0.9);
    for (size_t i = 1; i < balance.size(); ++i)
        EXPECT_GE(balance[i], balance[i - 1] - 1e-3) << "frame " << i;
}

TEST_F(PositioningHeardTest, APathCarriesTheSoundFromLeftToRightCrossingTheMiddleHalfWay) {
    // The object sits to the right: a path ignores it.
    ASSERT_NO_FATAL_FAILURE(MoveTo(10, 0, 0));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"path.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPathEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(70));
    const AuCaptureFile capture = StopCapture("path.wav");
    ASSERT_GE(capture.channels, 2);
    std::vector<f64> balance;
    size_t first = 0;
    for (size_t f = 0; f + 1 < capture.Frames() / kFrame; ++f) {
        const f64 left = Rms(capture, 0, f, f + 1), right = Rms(capture, 1, f, f + 1);
        if (left + right <= 100.0) continue;
        if (balance.empty()) first = f;
        balance.push_back(right / (left + right));
    }
    // 1000 ms are 48 buffers of 21 ms: the middle after 24 frames, the right end after 48.
    ASSERT_GT(balance.size(), size_t{60});
    EXPECT_LT(balance.front(), 0.1) << "starts on the left";
    for (size_t i = 1; i < balance.size(); ++i)
        EXPECT_GE(balance[i], balance[i - 1] - 1e-3) << "frame " << first + i;
    size_t crossing = 0;
    while (crossing < balance.size() && balance[crossing] < 0.5)
        ++crossing;
    EXPECT_GE(crossing, 23u);
    EXPECT_LE(crossing, 26u);
    EXPECT_GT(balance[50], 0.9) << "at the right end";
    EXPECT_NEAR(balance.back(), balance[50], 1e-3) << "and stays there";
    std::printf("path: first heard at frame %zu, crossing the middle %zu frames later\n", first, crossing);

    // The instance keeps its record while it plays; its end gives it back.
    ASSERT_NE(g_pPathMgr, nullptr);
    EXPECT_EQ(g_pPathMgr->Count(), 1u);
    AU::SoundEngine::StopAll();
    EXPECT_TRUE(RenderUntil([] { return g_pPathMgr->Count() == 0; }));
}

} // namespace banktest
