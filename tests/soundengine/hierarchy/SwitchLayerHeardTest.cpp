// A switch container and a layer container heard in the capture, frame by frame: a change of
// "Surface" for one game object moves its footsteps from the 1 kHz "Metal" tone to the 500 Hz
// "Wood" tone while another object keeps its own; "Speed" crossfades two layered tones.
#include "BankTestSupport.h"

#include <AuCaptureFile.h>
#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E7;
constexpr u32 kMaster = 0x100;
constexpr u32 kHigh = 0x201, kLow = 0x202, kHighMedia = 0x211, kLowMedia = 0x212;
constexpr u32 kContainer = 0x220, kPlay = 0x300, kEvent = 0x400;
constexpr u32 kObject = 10, kOther = 11;
constexpr size_t kBlock = 1024;
constexpr u32 kFadeMs = 100;
constexpr u32 kMid = 0x203, kMidMedia = 0x213;
constexpr u32 kLfo = 0x240;
// Pause and resume of everything of the game object, as events.
constexpr u32 kPauseObject = 0x310, kResumeObject = 0x311, kPauseObjectEvent = 0x410,
              kResumeObjectEvent = 0x411;

class SwitchLayerHeardTest : public RunningEngineTest {
protected:
    SwitchLayerHeardTest() : RunningEngineTest("torvik_switch_layer") {}

    // Two looping tones under `container` on the master bus, with the play event.
    // `lowDelay`: the low tone's initial delay in seconds.
    static void AddTones(bankgen::BankBuilder& builder, f32 lowDelay = 0.0f) {
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        for (auto [sound, media, hz] :
             {std::tuple{kHigh, kHighMedia, 1000.0}, std::tuple{kLow, kLowMedia, 500.0}}) {
            builder.AddMedia(media, bankgen::MakePcmWave(
                                        bankgen::ToPcm16({bankgen::Sine(hz, 1.0, 48000, 0.25)}), 1, 48000));
            bankgen::SoundRecord tone = BankSound(sound, media, 0);
            tone.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
            if (sound == kLow && lowDelay > 0.0f) tone.node.props.push_back(bankgen::PropF(59, lowDelay));
            builder.Add(tone);
        }
        builder.Add(PlayAction(kPlay, kContainer, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
    }
    static Bytes SwitchBank(f32 woodDelay = 0.0f) {
        bankgen::BankBuilder builder(kBank);
        AddTones(builder, woodDelay);
        bankgen::SwitchRecord surfaces;
        surfaces.id = kContainer;
        surfaces.node.outputBus = kMaster;
        surfaces.group = AU::SoundEngine::GetIDFromString("Surface");
        surfaces.defaultValue = AU::SoundEngine::GetIDFromString("Metal");
        surfaces.followChanges = 1;
        surfaces.children = {kHigh, kLow};
        surfaces.packages = {{surfaces.defaultValue, {kHigh}},
                             {AU::SoundEngine::GetIDFromString("Wood"), {kLow}}};
        surfaces.settings = {{kHigh, 0, 1, kFadeMs, kFadeMs}, {kLow, 0, 1, kFadeMs, kFadeMs}};
        builder.Add(surfaces);
        builder.Add(ActionOn(kPauseObject, 0x0209, 0));
        builder.Add(ActionOn(kResumeObject, 0x0309, 0));
        builder.Add(bankgen::EventRecord{kPauseObjectEvent, {kPauseObject}});
        builder.Add(bankgen::EventRecord{kResumeObjectEvent, {kResumeObject}});
        return Built(builder);
    }
    // A switch on "Surface" following changes: Metal {1 kHz, played to its end; 750 Hz}, Wood
    // {500 Hz, faded in; 750 Hz}, the 750 Hz tone carried across. Tones of `seconds`, looping
    // for ever when `loop`.
    static Bytes FollowingBank(f64 seconds, bool loop) {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        for (auto [sound, media, hz] :
             {std::tuple{kHigh, kHighMedia, 1000.0}, std::tuple{kLow, kLowMedia, 500.0},
              std::tuple{kMid, kMidMedia, 750.0}}) {
            builder.AddMedia(
                media,
                bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(hz, seconds, 48000, 0.25)}), 1, 48000));
            bankgen::SoundRecord tone = BankSound(sound, media, 0);
            if (loop) tone.node.props.push_back(bankgen::PropI(58, 0));
            builder.Add(tone);
        }
        builder.Add(PlayAction(kPlay, kContainer, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        bankgen::SwitchRecord surfaces;
        surfaces.id = kContainer;
        surfaces.node.outputBus = kMaster;
        surfaces.group = AU::SoundEngine::GetIDFromString("Surface");
        surfaces.defaultValue = AU::SoundEngine::GetIDFromString("Metal");
        surfaces.followChanges = 1;
        surfaces.children = {kHigh, kLow, kMid};
        surfaces.packages = {{surfaces.defaultValue, {kHigh, kMid}},
                             {AU::SoundEngine::GetIDFromString("Wood"), {kLow, kMid}}};
        surfaces.settings = {
            {kHigh, 0, 0, kFadeMs, kFadeMs}, {kLow, 0, 1, kFadeMs, kFadeMs}, {kMid, 2, 1, kFadeMs, kFadeMs}};
        builder.Add(surfaces);
        return Built(builder);
    }
    static void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
        if (type == AU_EndOfEvent) static_cast<std::atomic<u32>*>(info->pCookie)->fetch_add(1);
    }
    // High from 1 to 0 and low from 0 to 1 as "Speed" goes from 0 to 100; a second layer lowers
    // the high tone by 6 dB as "Boost" goes to 100.
    static Bytes LayerBank() {
        bankgen::BankBuilder builder(kBank);
        AddTones(builder);
        bankgen::LayerContainerRecord layers;
        layers.id = kContainer;
        layers.node.outputBus = kMaster;
        layers.children = {kHigh, kLow};
        bankgen::Layer speed;
        speed.id = 0x230;
        speed.crossfadeParameter = AU::SoundEngine::GetIDFromString("Speed");
        speed.associations = {{kHigh, {{0.0f, 1.0f, 4}, {100.0f, 0.0f, 4}}},
                              {kLow, {{0.0f, 0.0f, 4}, {100.0f, 1.0f, 4}}}};
        layers.layers.push_back(speed);
        bankgen::Layer boost;
        boost.id = 0x231;
        bankgen::RtpcCurve volume;
        volume.gameParameter = AU::SoundEngine::GetIDFromString("Boost");
        volume.target = 0;
        volume.curveId = 1;
        volume.points = {{0.0f, 0.0f, 4}, {100.0f, -6.0206f, 4}};
        boost.rtpcs.push_back(volume);
        boost.associations = {{kHigh, {}}};
        layers.layers.push_back(boost);
        builder.Add(layers);
        return Built(builder);
    }
    // Both tones under a layer container whose one layer, associated with the high tone only,
    // has its volume driven by a 2 Hz sine LFO kept per voice (-96 dB at 0, 0 dB at 1).
    static Bytes LayerModulatorBank() {
        bankgen::BankBuilder builder(kBank);
        // Modulators come before the nodes whose curves name them.
        builder.Add(bankgen::ModulatorRecord{bankgen::HierarchyType::Lfo,
                                             kLfo,
                                             {bankgen::PropI(0, 0), bankgen::PropF(2, 100.0f),
                                              bankgen::PropF(3, 0.0f), bankgen::PropF(4, 2.0f)},
                                             {},
                                             {}});
        AddTones(builder);
        bankgen::LayerContainerRecord layers;
        layers.id = kContainer;
        layers.node.outputBus = kMaster;
        layers.children = {kHigh, kLow};
        bankgen::Layer tremolo;
        tremolo.id = 0x232;
        bankgen::RtpcCurve volume;
        volume.gameParameter = kLfo;
        volume.drivingType = 2;
        volume.target = 0;
        volume.curveId = 1;
        volume.points = {{0.0f, -96.0f, 4}, {1.0f, 0.0f, 4}};
        tremolo.rtpcs.push_back(volume);
        tremolo.associations = {{kHigh, {}}};
        layers.layers.push_back(tremolo);
        builder.Add(layers);
        return Built(builder);
    }
    // The level of each block of the left channel captured so far at `hz`.
    std::vector<f64> Levels(f64 hz) const {
        const AuCaptureFile capture = AuCaptureFile::Read(m_folder / "heard.wav");
        std::vector<f64> left(capture.Frames());
        for (size_t f = 0; f < left.size(); ++f)
            left[f] = capture.At(f, 0);
        std::vector<f64> levels;
        for (size_t b = 0; (b + 1) * kBlock <= left.size(); ++b)
            levels.push_back(HannToneLevel(left, b * kBlock, hz, kBlock, 48000.0));
        return levels;
    }
    // Renders until the capture holds `blocks` blocks.
    bool RenderToBlocks(size_t blocks) const {
        return RenderUntil(
            [&] { return AuCaptureFile::Read(m_folder / "heard.wav").Frames() >= blocks * kBlock; });
    }
    // The first block of the capture with sound in it.
    size_t FirstSound() const {
        const AuCaptureFile capture = AuCaptureFile::Read(m_folder / "heard.wav");
        for (size_t f = 0; f < capture.Frames(); ++f)
            if (std::abs(i32{capture.At(f, 0)}) > 100) return f / kBlock + 1;
        return ~size_t{0};
    }
};

TEST_F(SwitchLayerHeardTest, ASurfaceChangeMovesOneObjectToWoodWithinTheFadesWhileTheOtherKeepsMetal) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(SwitchBank()));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u) << "no value set yet: the default, Metal";
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kOther), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    ASSERT_TRUE(RenderToBlocks(start + 6));
    const f64 both = Levels(1000.0)[start + 4];
    EXPECT_LT(Levels(500.0)[start + 4], 0.001 * both) << "no wood before the change";

    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    // 100 ms is 4.7 blocks; the change lands within two frames of the call.
    const size_t changed = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(changed + 20));
    const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
    for (size_t b = changed + 8; b < changed + 20; ++b) {
        EXPECT_NEAR(high[b] / both, 0.5, 0.01) << "object 11 keeps metal alone, block " << b - changed;
        EXPECT_NEAR(low[b] / both, 0.5, 0.02) << "object 10 walks on wood, block " << b - changed;
    }
    // The fades: the wood tone rises over several blocks rather than at once.
    size_t rising = 0;
    for (size_t b = changed; b < changed + 8; ++b)
        if (low[b] > 0.05 * both && low[b] < 0.45 * both) ++rising;
    EXPECT_GE(rising, 2u) << "the new child fades in";

    // The value it has already: nothing restarts.
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    const size_t again = Levels(500.0).size();
    ASSERT_TRUE(RenderToBlocks(again + 10));
    const std::vector<f64> after = Levels(500.0);
    for (size_t b = again; b < again + 10; ++b)
        EXPECT_NEAR(after[b] / both, 0.5, 0.02) << "block " << b - again;
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

TEST_F(SwitchLayerHeardTest, APlayToEndChildFinishesItsLoopWhileTheCarriedChildNeverDips) {
    // One-second loops: the 1 kHz tone, told to play to its end, finishes the loop it is in.
    ASSERT_NO_FATAL_FAILURE(LoadImage(FollowingBank(1.0, true)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    // Into the second loop, so that the change lands inside one.
    ASSERT_TRUE(RenderToBlocks(start + 60));
    const f64 high0 = Levels(1000.0)[start + 55], mid0 = Levels(750.0)[start + 55];
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    const size_t changed = Levels(1000.0).size();
    // A loop is 46.9 blocks: the high tone is gone within one loop and a few frames.
    ASSERT_TRUE(RenderToBlocks(changed + 60));
    const std::vector<f64> high = Levels(1000.0), mid = Levels(750.0), low = Levels(500.0);
    size_t end = changed;
    while (end < high.size() && high[end] > 0.5 * high0)
        ++end;
    EXPECT_GT(end, changed + 3) << "played on at full level, not faded out";
    EXPECT_LT(end, changed + 50) << "it ends with its loop";
    for (size_t b = changed; b + 2 < end; ++b)
        EXPECT_NEAR(high[b] / high0, 1.0, 0.02) << "no fade on a play to the end, block " << b - changed;
    for (size_t b = end + 2; b < changed + 60; ++b)
        EXPECT_LT(high[b], 0.01 * high0) << "block " << b - changed;
    for (size_t b = changed - 4; b < changed + 60; ++b)
        EXPECT_NEAR(mid[b] / mid0, 1.0, 0.01)
            << "the carried child keeps its instance, block " << b - changed;
    EXPECT_NEAR(low[changed + 20] / mid0, 1.0, 0.02) << "wood plays";
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

// A follow-changes play outlives its children: a later change starts them again for it, and its
// end-of-event comes only with its stop.
TEST_F(SwitchLayerHeardTest, AFollowingPlayEndsOnlyWithItsStopEvenAfterItsChildrenEnded) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(FollowingBank(0.2, false)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    std::atomic<u32> ends{0};
    const AuPlayingID playing = AU::SoundEngine::PostEvent(kEvent, kObject, AU_EndOfEvent, OnEnd, &ends);
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    // 0.2 s is 9.4 blocks: well past the end of both tones.
    ASSERT_TRUE(RenderToBlocks(start + 30));
    const f64 high0 = Levels(1000.0)[start + 4];
    EXPECT_LT(Levels(1000.0)[start + 20], 0.001 * high0) << "the children ended";
    EXPECT_EQ(ends.load(), 0u) << "the play is still on";

    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    const size_t changed = Levels(500.0).size();
    ASSERT_TRUE(RenderToBlocks(changed + 30));
    const std::vector<f64> low = Levels(500.0), mid = Levels(750.0);
    f64 lowPeak = 0.0, midAfter = 0.0;
    for (size_t b = changed; b < changed + 30; ++b) {
        lowPeak = std::max(lowPeak, low[b]);
        midAfter = std::max(midAfter, mid[b]);
    }
    EXPECT_GT(lowPeak, 0.5 * high0) << "the change started wood's child for the play";
    // Carried children are never started by a change, even once they ended (what is heard of
    // 750 Hz is the wood tone's fade-in spilling over).
    EXPECT_LT(midAfter, 0.1 * high0) << "the carried child is not started again";
    EXPECT_EQ(ends.load(), 0u);

    AU::SoundEngine::StopPlayingID(playing);
    EXPECT_TRUE(RenderUntil([&] { return ends.load() == 1u; }, 20)) << "the stop ends the play";
    ASSERT_TRUE(StopCapture("heard.wav").closed);
    EXPECT_EQ(ends.load(), 1u);
}

// A paused follow-changes play stays silent through a change of its value: metal's child, paused,
// is stopped and wood's child starts paused; the resume brings in wood alone, and the next change is
// heard at once. Another object's play, not paused, moves to wood at once. With an initial delay of
// 0.1 s on wood's child (4.7 blocks) its play waits paused through the pause and runs its whole
// delay after the resume.
// The pause and the resume come as the event's actions on the play, or as actions on everything of
// the game object.
struct PausedChange {
    f32 woodDelay;
    bool everythingOfTheObject;
};

class SwitchPausedChangeTest : public SwitchLayerHeardTest, public testing::WithParamInterface<PausedChange> {
protected:
    static void PauseOrResume(bool pause, bool everything) {
        if (everything) {
            ASSERT_NE(AU::SoundEngine::PostEvent(pause ? kPauseObjectEvent : kResumeObjectEvent, kObject),
                      0u);
            return;
        }
        ASSERT_EQ(AU::SoundEngine::ExecuteActionOnEvent(
                      kEvent, pause ? AuActionOnEventType_Pause : AuActionOnEventType_Resume, kObject),
                  AuResultSuccess);
    }
};

TEST_P(SwitchPausedChangeTest, APausedPlayChangesItsChildrenSilentlyAndItsResumeBringsInTheNewOnes) {
    const f32 woodDelay = GetParam().woodDelay;
    const bool everything = GetParam().everythingOfTheObject;
    // Wood is in full after its delay and its fade-in.
    const size_t settled = woodDelay > 0.0f ? 12 : 8;
    ASSERT_NO_FATAL_FAILURE(LoadImage(SwitchBank(woodDelay)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kOther), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    ASSERT_TRUE(RenderToBlocks(start + 6));
    // One object's tone: both sound alike and in phase.
    const f64 one = Levels(1000.0)[start + 4] / 2.0;
    ASSERT_GT(one, 0.0);

    ASSERT_NO_FATAL_FAILURE(PauseOrResume(true, everything));
    const size_t paused = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(paused + 6));
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kOther), AuResultSuccess);
    const size_t changed = Levels(500.0).size();
    ASSERT_TRUE(RenderToBlocks(changed + 20));
    {
        const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
        for (size_t b = paused + 3; b < changed; ++b)
            EXPECT_NEAR(high[b] / one, 1.0, 0.02) << "only object 11 sounds, block " << b - paused;
        for (size_t b = changed + settled; b < changed + 20; ++b) {
            EXPECT_LT(high[b], 0.002 * one) << "block " << b - changed;
            EXPECT_NEAR(low[b] / one, 1.0, 0.02)
                << "object 11's wood alone: 10's change is not heard while paused, block " << b - changed;
        }
    }
    // Object 11 goes, so that object 10 is heard alone (their wood tones need not be in phase).
    AU::SoundEngine::StopAll(kOther);
    ASSERT_NO_FATAL_FAILURE(PauseOrResume(false, everything));
    const size_t resumed = Levels(500.0).size();
    ASSERT_TRUE(RenderToBlocks(resumed + 20));
    const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
    if (woodDelay > 0.0f) {
        EXPECT_LT(low[resumed + 3], 0.002 * one) << "the delay is still to run after the resume";
    }
    for (size_t b = resumed + settled; b < resumed + 20; ++b) {
        EXPECT_LT(high[b], 0.002 * one) << "object 10's metal was stopped, block " << b - resumed;
        EXPECT_NEAR(low[b] / one, 1.0, 0.02) << "object 10 on wood, block " << b - resumed;
    }
    // Resumed, the play hears its next change at once.
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Metal", kObject), AuResultSuccess);
    const size_t back = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(back + 20));
    const std::vector<f64> high2 = Levels(1000.0), low2 = Levels(500.0);
    for (size_t b = back + 8; b < back + 20; ++b) {
        EXPECT_NEAR(high2[b] / one, 1.0, 0.02) << "metal again, block " << b - back;
        EXPECT_LT(low2[b], 0.002 * one) << "block " << b - back;
    }
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchPausedChangeTest,
                         testing::Values(PausedChange{0.0f, false}, PausedChange{0.1f, false},
                                         PausedChange{0.0f, true}));

TEST_F(SwitchLayerHeardTest, SpeedCrossfadesTheLayeredTonesFrameByFrame) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(LayerBank()));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    ASSERT_TRUE(RenderToBlocks(start + 4));
    // Speed 0 (its default, never set): the high tone whole, the low one silent.
    const f64 high0 = Levels(1000.0)[start + 2];
    EXPECT_LT(Levels(500.0)[start + 2], 0.001 * high0);

    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("Speed", 100.0f, kObject), AuResultSuccess);
    size_t at = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(at + 4));
    const f64 low0 = Levels(500.0)[at + 2];
    EXPECT_LT(Levels(1000.0)[at + 2], 0.001 * high0);
    EXPECT_NEAR(low0 / high0, 1.0, 0.01) << "the same amplitude, each alone";

    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("Speed", 25.0f, kObject), AuResultSuccess);
    at = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(at + 4));
    EXPECT_NEAR(Levels(1000.0)[at + 2] / high0, 0.75, 0.005);
    EXPECT_NEAR(Levels(500.0)[at + 2] / low0, 0.25, 0.005);

    // A 500 ms fade to 75: 23.4 blocks, the levels move 1/23.4 of half their range each block.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("Speed", 75.0f, kObject, 500), AuResultSuccess);
    at = Levels(1000.0).size();
    ASSERT_TRUE(RenderToBlocks(at + 30));
    const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
    const f64 step = 0.5 / 23.4375;
    size_t moving = 0;
    for (size_t b = at + 2; b < at + 22; ++b) {
        EXPECT_NEAR((high[b - 1] - high[b]) / high0, step, 0.3 * step) << "block " << b - at;
        EXPECT_NEAR((low[b] - low[b - 1]) / low0, step, 0.3 * step) << "block " << b - at;
        ++moving;
    }
    EXPECT_EQ(moving, 20u);
    EXPECT_NEAR(high[at + 29] / high0, 0.25, 0.005) << "at 75 once the fade is over";
    EXPECT_NEAR(low[at + 29] / low0, 0.75, 0.005);
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

TEST_F(SwitchLayerHeardTest, ALayersVolumeCurveReachesOnlyItsChildAlsoWhenSetBeforeThePlay) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(LayerBank()));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    // Both tones half in; the high one 6 dB down from the start.
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("Speed", 50.0f, kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue("Boost", 100.0f), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    ASSERT_TRUE(RenderToBlocks(start + 6));
    const f64 high = Levels(1000.0)[start + 4], low = Levels(500.0)[start + 4];
    EXPECT_NEAR(high / low, 0.5, 0.005) << "the boost layer's curve on the high tone only";
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

} // namespace
} // namespace banktest

namespace banktest {
namespace {

TEST_F(SwitchLayerHeardTest, ALayersModulatorMovesTheVolumeOfItsChildOnly) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(LayerModulatorBank()));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    size_t onset = (start - 1) * kBlock;
    {
        const AuCaptureFile capture = AuCaptureFile::Read(m_folder / "heard.wav");
        while (capture.At(onset, 0) == 0)
            ++onset;
    }
    // One second: two periods of the LFO, 46.9 blocks.
    ASSERT_TRUE(RenderToBlocks(start + 48));
    const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
    f64 full = 0.0;
    for (size_t b = start; b < start + 47; ++b)
        full = std::max(full, high[b]);
    const f64 steady = low[start + 1];
    ASSERT_GT(steady, 0.0);
    EXPECT_NEAR(full / steady, 1.0, 0.05) << "the LFO's top is the tone's full level";
    u32 peaks = 0, troughs = 0;
    for (size_t b = start; b < start + 47; ++b) {
        // The LFO starts at its middle with the tone and rises: (1 + sin(2 pi 2 t)) / 2 at the
        // block's middle.
        const f64 t = (f64(b * kBlock + kBlock / 2) - f64(onset)) / 48000.0;
        EXPECT_NEAR(high[b] / full, (1.0 + std::sin(2.0 * std::numbers::pi * 2.0 * t)) * 0.5, 0.1)
            << "block " << b - start;
        EXPECT_NEAR(low[b] / steady, 1.0, 0.01) << "not associated: untouched, block " << b - start;
        if (b > start && b + 1 < start + 47) {
            peaks += high[b] > high[b - 1] && high[b] >= high[b + 1] && high[b] > 0.9 * full;
            troughs += high[b] < high[b - 1] && high[b] <= high[b + 1] && high[b] < 0.1 * full;
        }
    }
    EXPECT_EQ(peaks, 2u);
    EXPECT_EQ(troughs, 2u);
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

// Both tones under a layer container whose one layer, associated with both, has its volume
// driven by an envelope kept per play that ends its sounds (attack 10 ms, held at full until
// released, release 0.2 s); a second event releases it.
constexpr u32 kEnvelope = 0x241, kRelease = 0x301, kReleaseEvent = 0x401;

TEST_F(SwitchLayerHeardTest, AnEnvelopeKeptPerPlayOnALayerEndsTheLayeredChildrenAndTheirEvent) {
    bankgen::BankBuilder builder(kBank);
    builder.Add(bankgen::ModulatorRecord{bankgen::HierarchyType::Envelope,
                                         kEnvelope,
                                         {bankgen::PropI(0, 1), bankgen::PropI(1, 1),
                                          bankgen::PropF(9, 0.01f), bankgen::PropF(10, 50.0f),
                                          bankgen::PropF(11, 0.0f), bankgen::PropF(12, 100.0f),
                                          bankgen::PropF(13, -1.0f), bankgen::PropF(14, 0.2f)},
                                         {},
                                         {}});
    AddTones(builder);
    bankgen::LayerContainerRecord layers;
    layers.id = kContainer;
    layers.node.outputBus = kMaster;
    layers.children = {kHigh, kLow};
    bankgen::Layer shaped;
    shaped.id = 0x233;
    bankgen::RtpcCurve volume;
    volume.gameParameter = kEnvelope;
    volume.drivingType = 2;
    volume.target = 0;
    volume.curveId = 1;
    volume.points = {{0.0f, -96.0f, 4}, {1.0f, 0.0f, 4}};
    shaped.rtpcs.push_back(volume);
    shaped.associations = {{kHigh, {}}, {kLow, {}}};
    layers.layers.push_back(shaped);
    builder.Add(layers);
    builder.Add(ActionOn(kRelease, 0x1F02, kContainer));
    builder.Add(bankgen::EventRecord{kReleaseEvent, {kRelease}});
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"heard.wav"), AuResultSuccess);
    // The tones loop for ever: only the envelope's end can end the event.
    std::atomic<u32> ended{0};
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject, AU_EndOfEvent, OnEnd, &ended), 0u);
    ASSERT_TRUE(RenderUntil([&] { return FirstSound() != ~size_t{0}; }, 40));
    const size_t start = FirstSound();
    ASSERT_TRUE(RenderToBlocks(start + 10));
    {
        const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
        ASSERT_GT(high[start + 8], 0.0);
        EXPECT_NEAR(high[start + 8] / low[start + 8], 1.0, 0.05) << "both held at full";
    }
    EXPECT_EQ(ended.load(), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kReleaseEvent, kObject), 0u);
    EXPECT_TRUE(RenderUntil([&] { return ended.load() == 1; })) << "the envelope's end stops both children";
    const size_t released = AuCaptureFile::Read(m_folder / "heard.wav").Frames() / kBlock;
    ASSERT_TRUE(RenderToBlocks(released + 10));
    const std::vector<f64> high = Levels(1000.0), low = Levels(500.0);
    for (size_t b = released + 1; b < released + 10; ++b) {
        EXPECT_LT(high[b], 1e-3 * high[start + 8]) << b;
        EXPECT_LT(low[b], 1e-3 * low[start + 8]) << b;
    }
    ASSERT_TRUE(StopCapture("heard.wav").closed);
}

} // namespace
} // namespace banktest
