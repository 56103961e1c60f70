// A positioned sound heard in the capture: a looping 1 kHz tone whose node is 3D with an
// attenuation of 0 dB at 0 m and -20 dB at 100 m, the listener at the origin facing +z, the game
// object moved between frames.
#include "BankTestSupport.h"

#include "core/AuEngineManagers.h"
#include "hierarchy/AuNodeProps.h"
#include "parameters/AuFastMath.h"

#include <AuCaptureFile.h>

#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E7;
constexpr u32 kMaster = 0x100;
constexpr u32 kSound = 0x200, kMedia = 0x201, kPlay = 0x300, kEvent = 0x400;
constexpr u32 kAttenuation = 0x500;
// A second sound that flies from (-10, 0, 10) to (10, 0, 10) over one second.
constexpr u32 kPathSound = 0x210, kPathPlay = 0x310, kPathEvent = 0x410;
// A third sound whose attenuation lowers its dry level by a game parameter: 0 dB at 0, -12 dB
// at 100.
constexpr u32 kDriven = 0x220, kDrivenPlay = 0x320, kDrivenEvent = 0x420, kDrivenAttenuation = 0x520;
constexpr u32 kLevelParam = 0x600;
// A fourth sound whose playlist holds two still paths, on the left and on the right, one per play.
constexpr u32 kStepSound = 0x230, kStepPlay = 0x330, kStepEvent = 0x430;
// A continuous sequence of two half-second tones, whose own continuous path flies from
// (-10, 0, 10) to (10, 0, 10) over one second: the walk's second item goes on along it.
constexpr u32 kWalk = 0x240, kWalkFirst = 0x241, kWalkSecond = 0x242, kHalfMedia = 0x202;
constexpr u32 kWalkPlay = 0x340, kWalkEvent = 0x440;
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

// What the speaker-matrix callback saw last, whether it halves the matrix in place and whether it
// raises the volume or the matrix a hundredfold.
struct MatrixSeen {
    std::atomic<bool> halve{false};
    std::atomic<bool> boost{false};
    std::atomic<bool> boostMatrix{false};
    std::atomic<u32> calls{0};
    std::atomic<u32> playingID{0}, eventID{0}, gameObj{0}, inputs{0}, outputs{0};
    std::atomic<f32> left{0.0f}, right{0.0f}, volume{0.0f};
    std::atomic<bool> context{false};
    std::atomic<const void*> voiceOutput{nullptr};
} g_matrix;

void OnMatrix(AuCallbackType type, AuCallbackInfo* base) {
    if (type != AU_SpeakerVolumeMatrix) return;
    auto* info = static_cast<AuSpeakerVolumeMatrixCallbackInfo*>(base);
    ++g_matrix.calls;
    g_matrix.playingID = info->playingID;
    g_matrix.eventID = info->eventID;
    g_matrix.gameObj = info->gameObjID;
    g_matrix.inputs = info->inputConfig.NumChannels();
    g_matrix.outputs = info->outputConfig.NumChannels();
    g_matrix.left = info->pVolumes[0];
    g_matrix.right = info->pVolumes[1];
    g_matrix.volume = *info->pfBaseVolume;
    g_matrix.context = info->pMixerContext != nullptr;
    g_matrix.voiceOutput = info->pVoiceOutput;
    if (g_matrix.boost) *info->pfBaseVolume *= 100.0f;
    if (!g_matrix.halve && !g_matrix.boostMatrix) return;
    const f32 factor = g_matrix.halve ? 0.5f : 100.0f;
    const u32 floats = info->inputConfig.NumChannels() * ((info->outputConfig.NumChannels() + 3) & ~3u);
    for (u32 i = 0; i < floats; ++i)
        info->pVolumes[i] *= factor;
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
        bankgen::AttenuationRecord driven = attenuation;
        driven.id = kDrivenAttenuation;
        bankgen::RtpcCurve level;
        level.gameParameter = kLevelParam;
        level.target = 0; // the dry level
        level.curveId = 1;
        level.points = {{0, 0, 4}, {100, -12, 4}};
        driven.rtpcs = {level};
        builder.Add(driven);
        bankgen::SoundRecord drivenSound = BankSound(kDriven, kMedia, kMaster);
        drivenSound.node.props.push_back(bankgen::PropI(58, 0));
        drivenSound.node.positioning = sound.node.positioning;
        drivenSound.node.positioning.attenuation = kDrivenAttenuation;
        builder.Add(drivenSound);
        builder.Add(PlayAction(kDrivenPlay, kDriven, kBank));
        builder.Add(bankgen::EventRecord{kDrivenEvent, {kDrivenPlay}});
        bankgen::SoundRecord step = BankSound(kStepSound, kMedia, kMaster);
        step.node.props.push_back(bankgen::PropI(58, 0));
        step.node.positioning = path.node.positioning;
        step.node.positioning.vertices = {{-10, 0, 10, 0}, {10, 0, 10, 0}};
        step.node.positioning.items = {{0, 1, 0, 0, 0}, {1, 1, 0, 0, 0}};
        builder.Add(step);
        builder.Add(PlayAction(kStepPlay, kStepSound, kBank));
        builder.Add(bankgen::EventRecord{kStepEvent, {kStepPlay}});
        builder.AddMedia(
            kHalfMedia,
            bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(1000.0, 0.5, 48000, 0.25)}), 1, 48000));
        for (u32 item : {kWalkFirst, kWalkSecond})
            builder.Add(BankSound(item, kHalfMedia, 0));
        bankgen::RandomSequenceRecord walk;
        walk.id = kWalk;
        walk.node.outputBus = kMaster;
        walk.node.positioning = path.node.positioning;
        walk.node.positioning.pathMode = 2; // one path along the whole walk
        walk.flags = 0x08;                  // continuous
        walk.children = {kWalkFirst, kWalkSecond};
        walk.playlist = {{kWalkFirst, bankgen::kUnweighted}, {kWalkSecond, bankgen::kUnweighted}};
        builder.Add(walk);
        builder.Add(PlayAction(kWalkPlay, kWalk, kBank));
        builder.Add(bankgen::EventRecord{kWalkEvent, {kWalkPlay}});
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
    // The share of the right channel in one play of the step sound for `gameObj`, over the frames
    // that sound.
    f64 StepBalance(AuGameObjectID gameObj, const char* file) const {
        const std::string name(file);
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(std::wstring(name.begin(), name.end()).c_str()),
                  AuResultSuccess);
        EXPECT_NE(AU::SoundEngine::PostEvent(kStepEvent, gameObj), 0u);
        for (u32 i = 0; i < 10; ++i)
            EXPECT_TRUE(RenderFrame());
        AU::SoundEngine::StopAll();
        EXPECT_TRUE(RenderUntil([] { return g_pPathMgr->Count() == 0; }));
        const AuCaptureFile capture = StopCapture(file);
        f64 left = 0.0, right = 0.0;
        for (size_t f = 2; f + 1 < capture.Frames() / kFrame; ++f) {
            left += Rms(capture, 0, f, f + 1);
            right += Rms(capture, 1, f, f + 1);
        }
        EXPECT_GT(left + right, 1000.0) << file;
        return right / (left + right);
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

TEST_F(PositioningHeardTest, AGameParameterOnTheDryCurveMovesAPlayingVoicesLevel) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(0, 0, 10));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"driven.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kDrivenEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(12));
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLevelParam, 100.0f, kObject), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Render(12));
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kLevelParam, 50.0f, kObject), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Render(12));
    const AuCaptureFile capture = StopCapture("driven.wav");
    ASSERT_GE(capture.channels, 2);
    const f64 before = Rms(capture, 0, 4, 10), lowered = Rms(capture, 0, 16, 22),
              half = Rms(capture, 0, 28, 34);
    ASSERT_GT(before, 1000.0);
    auto dB = [](f64 a, f64 b) { return 20.0 * std::log10(a / b); };
    auto expected = [](f32 offset) { return 20.0 * std::log10(f64(AuDbToLinear(offset))); };
    EXPECT_NEAR(dB(lowered, before), expected(-12.0f), 0.1);
    EXPECT_NEAR(dB(half, before), expected(-6.0f), 0.1);
    EXPECT_NEAR(Rms(capture, 1, 16, 22), lowered, lowered * 0.01) << "still centred";
}

TEST_F(PositioningHeardTest, ASpeakerMatrixCallbackReceivesTheMatrixAndHalvingItHalvesTheLevel) {
    g_matrix.halve = false;
    g_matrix.calls = 0;
    ASSERT_NO_FATAL_FAILURE(MoveTo(3, 0, 10));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"matrix.wav"), AuResultSuccess);
    const AuPlayingID playing = AU::SoundEngine::PostEvent(kEvent, kObject, AU_SpeakerVolumeMatrix, OnMatrix);
    ASSERT_NE(playing, 0u);
    ASSERT_NO_FATAL_FAILURE(Render(12));
    const u32 unhalved = g_matrix.calls;
    EXPECT_GE(unhalved, 8u) << "one call per frame the voice is heard";
    EXPECT_EQ(g_matrix.playingID.load(), playing);
    EXPECT_EQ(g_matrix.eventID.load(), kEvent);
    EXPECT_EQ(g_matrix.gameObj.load(), kObject);
    EXPECT_EQ(g_matrix.inputs.load(), 1u);
    EXPECT_EQ(g_matrix.outputs.load(), 2u);
    EXPECT_TRUE(g_matrix.context.load());
    EXPECT_NE(g_matrix.voiceOutput.load(), nullptr) << "the voice output the matrix belongs to";
    EXPECT_GT(g_matrix.volume.load(), 0.0f);
    // Ahead, a little to the right: between the speakers, the right one louder, the power of both
    // the source level's (0 dB through the engine's conversion).
    EXPECT_GT(g_matrix.left.load(), 0.1f);
    EXPECT_GT(g_matrix.right.load(), g_matrix.left.load());
    const f32 source = AuDbToLinear(0.0f);
    EXPECT_NEAR(g_matrix.left * g_matrix.left + g_matrix.right * g_matrix.right, source * source, 1e-3f);
    g_matrix.halve = true;
    ASSERT_NO_FATAL_FAILURE(Render(12));
    g_matrix.halve = false;
    const AuCaptureFile capture = StopCapture("matrix.wav");
    ASSERT_GE(capture.channels, 2);
    for (u32 channel = 0; channel < 2; ++channel) {
        const f64 before = Rms(capture, channel, 4, 10), after = Rms(capture, channel, 16, 22);
        ASSERT_GT(before, 100.0) << channel;
        EXPECT_NEAR(after / before, 0.5, 0.005) << channel;
    }
}

// The volume and the matrix a callback gives back are held as the voice's own gain is: either
// raised a hundredfold is heard at the voice's total bound, the right speaker louder as before.
class SpeakerMatrixRaisedTest : public PositioningHeardTest, public testing::WithParamInterface<bool> {};

TEST_P(SpeakerMatrixRaisedTest, IsHeldToTheTotalBound) {
    const bool matrix = GetParam();
    g_matrix.halve = false;
    g_matrix.boost = false;
    g_matrix.boostMatrix = false;
    ASSERT_NO_FATAL_FAILURE(MoveTo(3, 0, 10));
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"boost.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject, AU_SpeakerVolumeMatrix, OnMatrix), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(12));
    const f32 volume = g_matrix.volume, right = g_matrix.right;
    (matrix ? g_matrix.boostMatrix : g_matrix.boost) = true;
    ASSERT_NO_FATAL_FAILURE(Render(12));
    g_matrix.boost = false;
    g_matrix.boostMatrix = false;
    const AuCaptureFile capture = StopCapture("boost.wav");
    ASSERT_GE(capture.channels, 2);
    // Raised, the right speaker's coefficient (the largest) reaches the bound.
    const f64 expected = AuTotalGainMax() / ((matrix ? right : AuDbToLinear(0.0f)) * volume);
    for (u32 channel = 0; channel < 2; ++channel) {
        const f64 before = Rms(capture, channel, 4, 10), after = Rms(capture, channel, 16, 22);
        ASSERT_GT(before, 100.0) << channel;
        EXPECT_NEAR(after / before, expected, expected * 0.01) << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Raised, SpeakerMatrixRaisedTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Matrix" : "Volume");
                         });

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

TEST_F(PositioningHeardTest, AOnePathPerPlayPlaylistKeepsItsPlaceForEachObjectBetweenPlays) {
    constexpr AuGameObjectID kOther = 11;
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), AuResultSuccess);
    EXPECT_LT(StepBalance(kObject, "step1.wav"), 0.1) << "the first path, on the left";
    EXPECT_GT(StepBalance(kObject, "step2.wav"), 0.9) << "the next play, the next path";
    EXPECT_LT(StepBalance(kOther, "step3.wav"), 0.1) << "another object starts at the first";
    EXPECT_LT(StepBalance(kObject, "step4.wav"), 0.1) << "round again";
    // An object that goes takes its place along.
    ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(kOther), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), AuResultSuccess);
    EXPECT_LT(StepBalance(kOther, "step5.wav"), 0.1) << "registered anew: the first path";
}

TEST_F(PositioningHeardTest, AWalksNextItemGoesOnAlongThePathTheItemBeforeItMovedAlong) {
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"walk.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kWalkEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(60));
    const AuCaptureFile capture = StopCapture("walk.wav");
    ASSERT_GE(capture.channels, 2);
    std::vector<f64> balance;
    for (size_t f = 0; f + 1 < capture.Frames() / kFrame; ++f) {
        const f64 left = Rms(capture, 0, f, f + 1), right = Rms(capture, 1, f, f + 1);
        if (left + right > 100.0) balance.push_back(right / (left + right));
    }
    // Two items of 24 frames: one flight from left to right, not two.
    ASSERT_GT(balance.size(), size_t{44});
    EXPECT_LT(balance.front(), 0.1) << "starts on the left";
    for (size_t i = 1; i < balance.size(); ++i)
        EXPECT_GE(balance[i], balance[i - 1] - 0.02) << "frame " << i << ": never back to the left";
    size_t crossing = 0;
    while (crossing < balance.size() && balance[crossing] < 0.5)
        ++crossing;
    EXPECT_GE(crossing, 22u);
    EXPECT_LE(crossing, 27u);
    EXPECT_GT(balance[44], 0.9) << "the second item ends on the right";
    AU::SoundEngine::StopAll();
    EXPECT_TRUE(RenderUntil([] { return g_pPathMgr->Count() == 0; })) << "no hold left behind";
}

TEST_F(PositioningHeardTest, APathStaysWhereItWasAuthoredWhenTheListenerTurnsAfterItStarted) {
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"turned.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPathEvent, kObject), 0u);
    ASSERT_NO_FATAL_FAILURE(Render(2));
    // Turned to face +x: the path, ahead of the listener as it faced at the start, is now on its
    // left, and its end (10, 0, 10) ahead-left of it.
    ASSERT_EQ(AU::SoundEngine::SetListenerPosition(AuListenerPosition{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}),
              AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Render(60));
    const AuCaptureFile capture = StopCapture("turned.wav");
    ASSERT_GE(capture.channels, 2);
    // From the 4th frame on, every frame is on the left.
    for (size_t f = 4; f + 1 < capture.Frames() / kFrame; ++f) {
        const f64 left = Rms(capture, 0, f, f + 1), right = Rms(capture, 1, f, f + 1);
        ASSERT_GT(left + right, 100.0) << "frame " << f;
        EXPECT_LT(right / (left + right), 0.1) << "frame " << f;
    }
}

} // namespace banktest
