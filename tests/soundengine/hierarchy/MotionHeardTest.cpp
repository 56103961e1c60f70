// Motion devices in the running engine, through the test motion device: the manager's player
// slots and listener masks, volumes, outputs, capture names, polling and Term, then a type-17 leaf
// whose voice reaches its player's device in motion-sized buffers while the audio stays silent.
#include "BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuListener.h"
#include "core/AuMotionDeviceMgr.h"
#include "core/AuMsgPayloads.h"
#include "core/AuThreads.h"
#include "hierarchy/AuNodePlayParams.h"
#include "parameters/AuFastMath.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPlaybackInstance.h"

#include <AuCaptureFile.h>
#include <AuTestMotionDevice.h>

#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <vector>

namespace banktest {
namespace {

// Bank ID under which LoadLeafBank's generated bank is built; the leaf, its media, play action and
// event all live in it.
constexpr u32 kBank = 0x4E8;
constexpr u32 kMaster = 0x100;
constexpr u32 kLeaf = 0x170, kMedia = 0x171, kPlay = 0x300, kEvent = 0x400;
// In the leaf test kObject is registered with listener mask 0x1 (listener 0) and kElsewhere with
// 0x2 (listener 1), so the same event can be posted once where player 0 hears it and once where it
// does not.
constexpr u32 kObject = 10, kElsewhere = 11;
// Set on the leaf as property 0 and reused to compute the level the device must receive:
// AuDbToLinear(-6) is about 0.501.
constexpr f32 kLeafDb = -6.0f;

using Device = AuTestMotionDevice;

// Each test starts a fresh engine with the test motion device's creator registered, and leaves
// checking that every device the engine made was destroyed.
class MotionHeardTest : public RunningEngineTest {
protected:
    MotionHeardTest() : RunningEngineTest("torvik_motion") {}
    void SetUp() override {
        // The device log is cleared before the engine starts, so calls and counts left by an
        // earlier test cannot leak into this one.
        Device::Reset();
        RunningEngineTest::SetUp();
        // The device's creator is registered only once the base fixture has the engine running.
        Device::Register();
    }
    void TearDown() override {
        RunningEngineTest::TearDown();
        // Checked after the base teardown, so any device the engine failed to take down still
        // counts as live.
        EXPECT_EQ(Device::TheLog().live, 0u) << "a device outlived the engine";
        // Cleared again so the next test's live count starts at zero.
        Device::Reset();
    }
    // Runs what the game posted.
    static void Pass() { ASSERT_TRUE(RenderFrame()); }
    // Callers hold CAuMainLock around every use of the returned manager.
    static CAuMotionDeviceMgr& Manager() {
        CAuMotionDeviceMgr* manager = CAuMotionDeviceMgr::Get();
        EXPECT_NE(manager, nullptr);
        return *manager;
    }
    // Each accessor copies the log under its lock and returns a snapshot, so the test can inspect
    // it while the device may still be appending.
    static std::vector<std::string> Calls() {
        std::lock_guard guard(Device::TheLog().lock);
        return Device::TheLog().calls;
    }
    static std::vector<Device::Mix> Mixes() {
        std::lock_guard guard(Device::TheLog().lock);
        return Device::TheLog().mixes;
    }
    static std::vector<std::pair<u32, f32>> Volumes() {
        std::lock_guard guard(Device::TheLog().lock);
        return Device::TheLog().volumes;
    }
    // A bank whose type-17 leaf plays a constant 0.5 for ever at -6 dB.
    void LoadLeafBank() {
        // The master bus is the leaf's output bus; the media is one second of constant 0.5 at 48
        // kHz, mono.
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        builder.AddMedia(kMedia,
                         bankgen::MakePcmWave(bankgen::ToPcm16({std::vector<f32>(48000, 0.5f)}), 1, 48000));
        bankgen::MotionLeafRecord leaf;
        leaf.id = kLeaf;
        bankgen::MotionSource source;
        source.source.sourceId = kMedia;
        // The source is looked up in this bank's own media rather than streamed.
        source.source.fromBank = true;
        leaf.sources.push_back(source);
        leaf.node.outputBus = kMaster;
        leaf.node.props.push_back(bankgen::PropF(0, kLeafDb));
        leaf.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
        builder.Add(leaf);
        builder.Add(PlayAction(kPlay, kLeaf, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        // Built(builder) is loaded through LoadImage; a fatal failure there aborts the calling
        // test via ASSERT_NO_FATAL_FAILURE.
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
    }
};

} // namespace

// Players 0 and 2 get devices and player 1 moves to listener 3; all four players otherwise stay on
// listener 0.
TEST_F(MotionHeardTest, PlayersSlotsListenersAndVolumes) {
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(0, 0, Device::kDevice), AuResultSuccess);
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(2, 0, Device::kDevice), AuResultSuccess);
    AU::MotionEngine::SetPlayerListener(1, 3);
    // The exports only queue messages; nothing reaches the manager until a frame runs them.
    ASSERT_NO_FATAL_FAILURE(Pass());
    {
        CAuMainLock lock;
        CAuMotionDeviceMgr& manager = Manager();
        // Slots reach up to the highest player with a device: players 0 and 2 need three.
        EXPECT_EQ(manager.SlotCount(), 3u);
        EXPECT_EQ(manager.DeviceMask(), 0b101u);
        EXPECT_TRUE(g_bMotionDevicesPresent);
        // Listener 0 keeps players 0, 2 and 3 (bits 0, 2, 3 give 0x0D); player 1 left for listener
        // 3, which now holds 0x02.
        EXPECT_EQ(manager.PlayersOfListener(0), 0x0Du);
        EXPECT_EQ(manager.PlayersOfListener(3), 0x02u);
        EXPECT_EQ(manager.ListenerOf(1), 3u);
        EXPECT_TRUE(CAuListener::MotionMask() & (1u << 3));
    }
    // One init per added device, in the order they were added.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0", "init 2"}));

    // Both ways through the fast power of ten; a player without a device hears nothing.
    struct Case {
        u8 player;
        f32 dB;
        f32 gain;
    };
    // 6 dB gives 10^(6/20) ≈ 1.9953; -800 dB rounds down to 0 and +800 dB stops at 65535. A gain
    // of -1 marks player 1, which has no device, so no volume record may name it.
    const Case cases[] = {{0, 6.0f, 1.9953f}, {0, -800.0f, 0.0f},  {2, 800.0f, 65535.0f},
                          {2, 0.0f, 1.0f},    {0, -6.0f, 0.5012f}, {1, 6.0f, -1.0f}};
    for (const Case& c : cases) {
        AU::MotionEngine::SetPlayerVolume(c.player, c.dB);
        ASSERT_NO_FATAL_FAILURE(Pass());
        const auto volumes = Volumes();
        if (c.gain < 0.0f) {
            EXPECT_TRUE(volumes.empty() || volumes.back().first != c.player) << c.dB;
            continue;
        }
        ASSERT_FALSE(volumes.empty());
        EXPECT_EQ(volumes.back().first, c.player) << c.dB;
        // The tolerance is 0.3 % of the expected gain plus a tiny floor, so the 0 dB case still
        // allows rounding.
        EXPECT_NEAR(volumes.back().second, c.gain, c.gain * 0.003f + 1e-6f) << c.dB;
        // Clearing the log after each checked case means the next case's back() can only be its
        // own record.
        Device::Reset();
    }
}

TEST_F(MotionHeardTest, BadPlayersListenersAndDevicesChangeNothing) {
    // The only device goes to player 1, giving mask 0b10; every bad record below must leave that
    // and listener 0's four players unchanged.
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(1, 0, Device::kDevice), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    // The exports refuse what the handlers index by; records written past them are ignored.
    for (const AuMsgMotionPlayerListener bad :
         {AuMsgMotionPlayerListener{4, 0}, AuMsgMotionPlayerListener{0, 8},
          AuMsgMotionPlayerListener{255, 255}}) {
        // The records are written straight into the queue, skipping the exports' range checks, so
        // only the handlers stand between them and out-of-range indexing.
        AuQueuedMsg* msg = g_pAudioMgr->ReserveQueue(AuQueuedMsgType_MotionPlayerListener,
                                                     AuQueuedMsgSize<AuMsgMotionPlayerListener>());
        ASSERT_NE(msg, nullptr);
        msg->As<AuMsgMotionPlayerListener>() = bad;
        g_pAudioMgr->PublishMsg(msg);
    }
    AuQueuedMsg* msg = g_pAudioMgr->ReserveQueue(AuQueuedMsgType_MotionPlayerVolume,
                                                 AuQueuedMsgSize<AuMsgMotionPlayerVolume>());
    ASSERT_NE(msg, nullptr);
    // Player 9 is outside the four players, so no volume may reach a device.
    msg->As<AuMsgMotionPlayerVolume>() = AuMsgMotionPlayerVolume{6.0f, 9};
    g_pAudioMgr->PublishMsg(msg);
    msg = g_pAudioMgr->ReserveQueue(AuQueuedMsgType_AddRemoveOutput, AuQueuedMsgSize<AuMsgAddRemoveOutput>());
    ASSERT_NE(msg, nullptr);
    // An output add for player 4, again outside the four players.
    msg->As<AuMsgAddRemoveOutput>() = AuMsgAddRemoveOutput{0, nullptr, Device::kDevice, 4, true};
    g_pAudioMgr->PublishMsg(msg);
    ASSERT_NO_FATAL_FAILURE(Pass());
    {
        CAuMainLock lock;
        CAuMotionDeviceMgr& manager = Manager();
        EXPECT_EQ(manager.DeviceMask(), 0b10u);
        // Listener 0 still holds all four players (0x0F) and no other listener gained any.
        EXPECT_EQ(manager.PlayersOfListener(0), 0x0Fu);
        for (u32 listener = 1; listener < AU_NUM_LISTENERS; ++listener)
            EXPECT_EQ(manager.PlayersOfListener(listener), 0u) << listener;
        EXPECT_EQ(manager.PlayersOfListener(8), 0u);

        // No creator for the key: 2, the slot stays empty.
        EXPECT_EQ(manager.AddPlayerDevice(3, 0, 999, nullptr), AuResultFail);
        EXPECT_EQ(manager.Device(3), nullptr);
        // A device whose start fails is taken down again.
        Device::TheLog().initResult = AuResultFail;
        EXPECT_EQ(manager.AddPlayerDevice(3, 0, Device::kDevice, nullptr), AuResultFail);
        EXPECT_EQ(manager.Device(3), nullptr);
        Device::TheLog().initResult = AuResultSuccess;
        // When creation itself fails there is no device to init or term, so the log gains no call.
        Device::TheLog().failCreate = true;
        EXPECT_EQ(manager.AddPlayerDevice(3, 0, Device::kDevice, nullptr), AuResultFail);
        Device::TheLog().failCreate = false;
        EXPECT_EQ(manager.DeviceMask(), 0b10u);
    }
    EXPECT_TRUE(Volumes().empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 1", "init 3", "term 3"}));
    // Only player 1's device remains alive after the failed attempts.
    EXPECT_EQ(Device::TheLog().live, 1u);

    // A second registration of the key keeps the first creator.
    AU::MotionEngine::RegisterMotionDevice(
        0, Device::kDevice, [](AU::IAuPluginMemAlloc*) -> AU::IAuMotionDevice* { return nullptr; });
    int params = 0;
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(3, 0, Device::kDevice, &params), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    CAuMainLock lock;
    EXPECT_NE(Manager().Device(3), nullptr);
    // The pointer passed to AddPlayerMotionDevice is what reached the device's init.
    EXPECT_EQ(Device::TheLog().lastInitParams, &params);
}

TEST_F(MotionHeardTest, RemovingADeviceRemovesItsMotionOutput) {
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(0, 0, Device::kDevice), AuResultSuccess);
    AU::MotionEngine::SetPlayerListener(0, 2);
    ASSERT_NO_FATAL_FAILURE(Pass());
    {
        CAuMainLock lock;
        // Player 0 follows listener 2, so asking for listener 2's outputs makes one mono motion
        // output whose listener mask is 1 << 2.
        Manager().CreateOutputs(1u << 2);
        const CAuOutputDevice* output = CAuLowerEngine::FindDevice(AuAudioOutputType_Motion, 0);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->uListenerMask, 1u << 2);
        EXPECT_EQ(output->channelConfig.NumChannels(), 1u);
        // Listeners the player does not hear make no output.
        Manager().CreateOutputs(1u << 0);
        EXPECT_EQ(CAuLowerEngine::NumDevices(), 2u);
    }
    const auto outputs = [] {
        std::lock_guard guard(Device::TheLog().lock);
        return Device::TheLog().outputs;
    };
    const u32 before = outputs();
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(Pass());
    // At least one output is recorded per rendered frame.
    EXPECT_GE(outputs(), before + 3) << "the output's sink hands each frame on";

    // Removing the last device tears down its motion output and clears the presence flag, with
    // stop before term.
    AU::MotionEngine::RemovePlayerMotionDevice(0, 0, Device::kDevice);
    ASSERT_NO_FATAL_FAILURE(Pass());
    CAuMainLock lock;
    EXPECT_EQ(CAuLowerEngine::FindDevice(AuAudioOutputType_Motion, 0), nullptr);
    EXPECT_EQ(Manager().DeviceMask(), 0u);
    EXPECT_FALSE(g_bMotionDevicesPresent);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0", "stop 0", "term 0"}));
}

TEST_F(MotionHeardTest, EachDeviceCapturesUnderANameOfItsOwn) {
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(0, 0, Device::kDevice), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    // Starting a capture also starts one per existing device, named from the given file.
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"out.wav"), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    // A device that arrives while the capture runs starts its own at once.
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(2, 0, Device::kDevice), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    {
        std::lock_guard guard(Device::TheLog().lock);
        EXPECT_EQ(Device::TheLog().captures,
                  (std::vector<std::pair<u32, std::wstring>>{{0, L"outm0.wav"}, {2, L"outm2.wav"}}));
    }
    // Stopping the capture stops each device's own capture exactly once.
    StopCapture("out.wav");
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop capture 0"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop capture 2"), 1);

    wchar_t name[20];
    struct Case {
        const wchar_t* given;
        u32 player;
        const wchar_t* expected;
    };
    // Where the secondary outputs put their digit, as the lower engine names them.
    for (const Case& c : {Case{L"a/b.c/take.wav", 3, L"a/b.c/takem3.wav"}, Case{L"noext", 1, L"m1noext"},
                          Case{L"x.y.wav", 0, L"x.ym0.wav"}}) {
        ASSERT_TRUE(CAuMotionDeviceMgr::CaptureName(c.given, c.player, name, 20));
        EXPECT_STREQ(name, c.expected);
    }
    // 19 characters plus "m0" and the terminator need 22 wide characters, more than the 20 given.
    EXPECT_FALSE(CAuMotionDeviceMgr::CaptureName(L"eighteen.characters", 0, name, 20)) << "no room";
    EXPECT_FALSE(CAuMotionDeviceMgr::CaptureName(L"", 0, name, 20));
    // Player 4 is outside the four players, so no name is made.
    EXPECT_FALSE(CAuMotionDeviceMgr::CaptureName(L"a.wav", 4, name, 20));
}

TEST_F(MotionHeardTest, AnActiveDeviceIsStampedAtMostOnceEveryNineFrames) {
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(1, 0, Device::kDevice), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    CAuMainLock lock;
    CAuMotionDeviceMgr& manager = Manager();
    // While no device reports itself active, polling leaves no stamp.
    manager.PollDevices(100);
    EXPECT_FALSE(manager.HasStamp()) << "nothing active";
    Device::TheLog().active = true;
    // Frame polled, then the stamp it leaves.
    const std::pair<u32, u32> frames[] = {{200, 200}, {201, 200}, {208, 200}, {209, 209},
                                          {210, 209}, {217, 209}, {218, 218}, {400, 400}};
    for (auto [frame, stamp] : frames) {
        manager.PollDevices(frame);
        EXPECT_EQ(manager.FrameStamp(), stamp) << frame;
    }
    Device::TheLog().active = false;
    // Once inactive, polling leaves the last stamp (400) untouched.
    manager.PollDevices(500);
    EXPECT_EQ(manager.FrameStamp(), 400u);
}

TEST_F(MotionHeardTest, TermStopsTheDevicesBeforeAnythingElseGoes) {
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(0, 0, Device::kDevice), AuResultSuccess);
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(3, 0, Device::kDevice), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    bool audioRunningAtStop = false, poolAtTerm = false;
    // The hook records engine state at the moment each stop and term call reaches a device.
    Device::TheLog().onCall = [&](const char* what) {
        if (std::string(what) == "stop")
            audioRunningAtStop = g_pAudioMgr && g_pAudioMgr->AudioThreadId() != 0;
        if (std::string(what) == "term") poolAtTerm = g_LEngineDefaultPoolId != AU_INVALID_POOL_ID;
    };
    AU::SoundEngine::Term();
    Device::TheLog().onCall = nullptr;
    EXPECT_TRUE(audioRunningAtStop);
    EXPECT_TRUE(poolAtTerm);
    // Every device is stopped before any is termed, each pass in player order.
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"init 0", "init 3", "stop 0", "stop 3", "term 0", "term 3"}));
    EXPECT_EQ(CAuMotionDeviceMgr::Get(), nullptr);
    EXPECT_FALSE(g_bMotionDevicesPresent);
}

TEST_F(MotionHeardTest, ALeafReachesItsPlayersDeviceInMotionBuffersAndNoSpeaker) {
    ASSERT_NO_FATAL_FAILURE(LoadLeafBank());
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject, 0x1), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kElsewhere, 0x2), AuResultSuccess);
    ASSERT_EQ(AU::MotionEngine::AddPlayerMotionDevice(0, 0, Device::kDevice), AuResultSuccess);
    // Player 0 follows listener 0, which only kObject's mask includes.
    AU::MotionEngine::SetPlayerListener(0, 0);
    ASSERT_NO_FATAL_FAILURE(Pass());
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"motion.wav"), AuResultSuccess);

    // Heard only by listener 1, which no player follows: nothing reaches the device.
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kElsewhere), 0u);
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_TRUE(Mixes().empty());
    // The kElsewhere voice is stopped so only kObject's instance is found in the walk below.
    AU::SoundEngine::StopAll(kElsewhere);

    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    constexpr u32 kFrames = 20;
    for (u32 i = 0; i < kFrames; ++i)
        ASSERT_NO_FATAL_FAILURE(Pass());
    const AuCaptureFile capture = StopCapture("motion.wav");

    const std::vector<Device::Mix> mixes = Mixes();
    // The bounds allow the voice to start a few frames late and a couple of extra buffers, while
    // still requiring about one per frame.
    ASSERT_GE(mixes.size(), size_t{kFrames - 4});
    EXPECT_LE(mixes.size(), size_t{kFrames + 2}) << "one buffer a frame";
    // The leaf's volume, its one ray's dry gain at 0 dB for the player and the feed's level
    // difference of 0 dB, each through the engine's fast conversion.
    const f32 expected = AuDbToLinear(kLeafDb) * AuDbToLinear(0.0f) * AuDbToLinear(0.0f);
    for (const Device::Mix& mix : mixes) {
        EXPECT_EQ(mix.player, 0u);
        EXPECT_EQ(mix.channels, 1u);
        EXPECT_EQ(mix.frames, AU_MOTION_VOICE_FRAMES);
        EXPECT_NEAR(mix.level, expected, 1e-4f);
    }
    // The last buffer's peak matches the media's constant 0.5 sample value.
    EXPECT_NEAR(mixes.back().peak, 0.5f, 0.01f);
    {
        // The level is the manager's own for the playing instance.
        CAuMainLock lock;
        u32 seen = 0;
        // Exactly one motion instance belongs to kObject, and the manager's level for it on player
        // 0 equals what the device received.
        for (CAuPlaybackInstance* i = g_pInstanceMgr->FirstInstance(); i; i = i->NextInstance())
            if (i->IsMotion() && i->GameObj() && i->GameObj()->ID() == kObject) {
                EXPECT_FLOAT_EQ(CAuMotionDeviceMgr::ComputeVoiceLevel(*i, 0), mixes.back().level);
                EXPECT_NE(i->MotionFeed(), nullptr);
                ++seen;
            }
        EXPECT_EQ(seen, 1u);
    }
    // The speakers heard nothing of it.
    ASSERT_GT(capture.Frames(), size_t{kFrames} * 1024 / 2);
    EXPECT_EQ(Peak(capture, 0, capture.Frames()), 0);
}

} // namespace banktest
