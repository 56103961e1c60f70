// A continuous walk hands itself on through items that play nothing: each queues the walk's next
// item some frames ahead, and a play-and-continue look-ahead that reaches that far runs it at once,
// inside the call. A walk that loops for ever over such items must go on frames later instead of
// recursing on the audio thread until its stack is gone, whatever the look-ahead, and still play
// what its items come to play. A dynamic sequence asks for its next line as far ahead as the
// look-ahead reaches, one longer than any line included.
#include "BankTestSupport.h"

#include <HannToneLevel.h>

#include <AU/AuCallback.h>
#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4EA;
constexpr u32 kMaster = 0x100;
constexpr u32 kMedia = 0x110;
constexpr u32 kSound = 0x200, kSwitch = 0x900, kEmptySequence = 0x980, kWalk = 0x990;
constexpr u32 kGroup = 0x777, kValue = 0x778, kPlayingValue = 0x779;
constexpr u32 kPlay = 0x400;
constexpr u32 kObject = 10;

struct LookAheadCase {
    const char* name;
    u32 frames;
    bool emptySequence; // the walk's item is an empty sequence container, not the switch
};

void PrintTo(const LookAheadCase& c, std::ostream* out) {
    *out << c.name;
}

class WalkLookAheadTest : public RunningEngineTest, public testing::WithParamInterface<LookAheadCase> {
protected:
    WalkLookAheadTest() : RunningEngineTest("walk_look_ahead") {}
    void Configure(AuInitSettings& settings, AuPlatformInitSettings&) override {
        settings.playAndContinueLookAhead = GetParam().frames;
    }
};

// An endless continuous sequence whose one item plays nothing: a switch that follows changes and
// has a package only for another value than the object's, or an empty sequence container. After
// 200 frames of it, the object's switch moves to the value that plays a tone: the walk, still
// going, plays it.
TEST_P(WalkLookAheadTest, AnEndlessWalkOfItemsThatPlayNothingGoesOnFramesLater) {
    const LookAheadCase& c = GetParam();
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster, {{kMedia, 500.0}});
    bankgen::SoundRecord sound = BankSound(kSound, kMedia, kMaster);
    sound.node.parent = kSwitch;
    builder.Add(sound);
    bankgen::SwitchRecord sw;
    sw.id = kSwitch;
    sw.group = kGroup;
    sw.defaultValue = kValue;
    sw.followChanges = 1;
    sw.children = {kSound};
    sw.packages = {{kPlayingValue, {kSound}}};
    sw.node.parent = kWalk;
    builder.Add(sw);
    const u32 item = c.emptySequence ? kEmptySequence : kSwitch;
    if (c.emptySequence) {
        bankgen::RandomSequenceRecord empty;
        empty.id = kEmptySequence;
        empty.node.parent = kWalk;
        builder.Add(empty);
    }
    bankgen::RandomSequenceRecord walk;
    walk.id = kWalk;
    walk.flags = 0x08;  // continuous
    walk.loopCount = 0; // for ever
    walk.children = {item};
    walk.playlist = {{item, 50000}};
    walk.node.outputBus = kMaster;
    builder.Add(walk);
    AddPlayEvent(builder, kBank, kPlay, kWalk);
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlay, kObject), 0u);
    for (int frame = 0; frame < 200; ++frame)
        ASSERT_TRUE(RenderFrame());
    if (!c.emptySequence) {
        ASSERT_EQ(AU::SoundEngine::SetSwitch(kGroup, kPlayingValue, kObject), AuResultSuccess);
        bool heard = false;
        for (u32 frame = 0; frame < kHeardFrames && !heard; ++frame) {
            std::vector<f32> played;
            ASSERT_TRUE(RenderFrame(&played));
            heard = PeakMagnitude(played) > 0.1;
        }
        EXPECT_TRUE(heard) << "the walk plays the switch's tone";
    }
    AU::SoundEngine::StopAll(kObject);
    for (int frame = 0; frame < 20; ++frame)
        ASSERT_TRUE(RenderFrame());
}

INSTANTIATE_TEST_SUITE_P(LookAheads, WalkLookAheadTest,
                         testing::Values(LookAheadCase{"SwitchOneFrame", 1, false},
                                         LookAheadCase{"SwitchTenFrames", 10, false},
                                         LookAheadCase{"SwitchSixteenFrames", 16, false},
                                         LookAheadCase{"EmptySequenceTenFrames", 10, true},
                                         LookAheadCase{"EmptySequenceSixteenFrames", 16, true}),
                         [](const testing::TestParamInfo<LookAheadCase>& info) {
                             return std::string(info.param.name);
                         });

class DynamicSequenceLookAheadTest : public RunningEngineTest, public testing::WithParamInterface<u32> {
protected:
    DynamicSequenceLookAheadTest() : RunningEngineTest("dynamic_sequence_look_ahead") {}
    void Configure(AuInitSettings& settings, AuPlatformInitSettings&) override {
        settings.playAndContinueLookAhead = GetParam();
    }
    static void CountEnds(AuCallbackType type, AuCallbackInfo* info) {
        if (type == AU_EndOfDynamicSequenceItem) ++*static_cast<std::atomic<u32>*>(info->pCookie);
    }
};

// Three lines of a second each: every one is heard and its end told.
TEST_P(DynamicSequenceLookAheadTest, PlaysEveryLineWhateverTheLookAhead) {
    namespace Sequence = AU::SoundEngine::DynamicSequence;
    bankgen::BankBuilder builder(kBank);
    AddTonesAndMaster(builder, kMaster, {{kMedia, 500.0}});
    builder.Add(BankSound(kSound, kMedia, kMaster));
    ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    std::atomic<u32> ends = 0;
    const AuPlayingID id = Sequence::Open(kObject, AU_EndOfDynamicSequenceItem, CountEnds, &ends);
    ASSERT_NE(id, 0u);
    Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
    ASSERT_NE(playlist, nullptr);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_TRUE(playlist->Append(kSound));
    ASSERT_EQ(Sequence::UnlockPlaylist(id), AuResultSuccess);
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    ASSERT_EQ(Sequence::Close(id), AuResultSuccess);
    f64 peak = 0.0;
    for (u32 frame = 0; frame < kHeardFrames && ends < 3; ++frame) {
        std::vector<f32> played;
        ASSERT_TRUE(RenderFrame(&played));
        peak = std::max(peak, PeakMagnitude(played));
    }
    EXPECT_EQ(ends, 3u) << "lines told";
    EXPECT_GT(peak, 0.1) << "the lines are heard";
}

INSTANTIATE_TEST_SUITE_P(LookAheads, DynamicSequenceLookAheadTest,
                         testing::Values(1u, 10u, 10000000u, 0xFFFFFFFFu),
                         [](const testing::TestParamInfo<u32>& info) {
                             return "Frames" + std::to_string(info.param);
                         });

} // namespace
} // namespace banktest
