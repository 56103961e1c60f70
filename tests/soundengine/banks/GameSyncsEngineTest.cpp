// States, switches and triggers in the running engine: the init bank's groups, the game's
// messages handled on the audio thread, bank actions, the game objects' links, and game syncs
// prepared on the bank thread.
#include "BankTestSupport.h"

#include "core/AuEngineManagers.h"
#include "core/AuRegistryMgr.h"
#include "core/AuThreads.h"
#include "hierarchy/AuParameterNode.h"
#include "memory/AuMemoryTesting.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuStateMgr.h"

#include <AuLogCapture.h>

#include <AU/SoundEngineBanks.h>

#include <bankgen/Media.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace banktest {
namespace {

using namespace AU::SoundEngine;

// These IDs are used both to build the bank in Build and in the engine calls of the tests, so
// changing one means changing it in both places.
constexpr u32 kBank = 0x5A1;
constexpr u32 kStateGroup = 0x100, kQuietGroup = 0x101, kSwitchGroup = 0x200;
constexpr u32 kUnderwater = 0x110, kSurfaced = 0x111;
constexpr u32 kSound = 0x300, kMedia = 0x310;
constexpr u32 kSetStateEvent = 0x400, kSetVolumeEvent = 0x401, kPlayEvent = 0x402;
constexpr u32 kLoopingSound = 0x301, kPlayLooping = 0x413, kPlayLoopingEvent = 0x403;
// kObject is registered in SetUp and kUnknownObject never is, so a message aimed at kUnknownObject
// finds no registered object.
constexpr u32 kObject = 10, kUnknownObject = 99;
// The same type value has to be passed to SubscribePrepare and to PrepareGameSyncs, or the
// preparation would not reach the subscriber of kSwitchGroup.
constexpr u32 kSwitchGroupType = 0;

// Written on the audio thread under g_csMain, read by the test under it.
class Follower final : public CAuSwitchAware {
public:
    // Records the switch value with the ID of the key's object, or 0 when the key has none, and
    // marks whether this call ran on the thread that built the follower.
    void SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter*) noexcept override {
        heard.push_back({switchID, key.pGameObj ? key.pGameObj->ID() : 0});
        onTestThread |= std::this_thread::get_id() == testThread;
    }
    std::vector<std::pair<u32, u32>> heard;
    // Captured when the follower is constructed; the tests construct it in the test body, so this
    // is the test thread.
    std::thread::id testThread = std::this_thread::get_id();
    bool onTestThread = false;
};

class Handler final : public IAuTriggerHandler {
public:
    // Records each trigger ID in arrival order, and flags any call made on the test thread, the
    // same way Follower does.
    void Trigger(AuUniqueID triggerID) noexcept override {
        heard.push_back(triggerID);
        onTestThread |= std::this_thread::get_id() == testThread;
    }
    std::vector<u32> heard;
    std::thread::id testThread = std::this_thread::get_id();
    bool onTestThread = false;
};

class GameSyncsEngineTest : public RunningEngineTest {
protected:
    GameSyncsEngineTest() : RunningEngineTest("torvik_gamesyncs") {}

    // Two state groups (one with a transition), a parameter-driven switch group, a sound, and the
    // events of a set-state, an object's set-volume and a play action.
    static Bytes Build() {
        bankgen::BankBuilder builder(kBank);
        bankgen::Settings settings;
        // The first group carries one transition record and the second carries none, so the first
        // test expects GroupCount to read 2.
        settings.stateGroups.push_back({kStateGroup, 250, {{kSurfaced, kUnderwater, 0}}});
        settings.stateGroups.push_back({kQuietGroup, 0, {}});
        settings.switchBindings.push_back({0x201, 0x500, 0, {{0.0f, 7, 9}, {50.0f, 8, 9}}});
        builder.SetSettings(settings);
        builder.AddMedia(kMedia, bankgen::MakePcmWave(
                                     bankgen::ToPcm16({bankgen::Sine(500.0, 0.1, 48000, 0.25)}), 1, 48000));
        builder.Add(BankSound(kSound, kMedia, 0));
        // The action is built with target 0; the group and value set below decide what it sets,
        // and the first test expects kSurfaced after posting kSetStateEvent.
        bankgen::ActionRecord setState = ActionOn(0x410, 0x1204, 0);
        setState.groupId = kStateGroup;
        setState.valueId = kSurfaced;
        builder.Add(setState);
        builder.Add(bankgen::EventRecord{kSetStateEvent, {setState.id}});
        // The set-volume action targets kSound, so posting its event on kObject gives the sound
        // node one object holder, which the second test waits for.
        bankgen::ActionRecord setVolume = ActionOn(0x411, 0x0A03, kSound);
        setVolume.base = -6.0f;
        setVolume.valueMeaning = 0;
        builder.Add(setVolume);
        builder.Add(bankgen::EventRecord{kSetVolumeEvent, {setVolume.id}});
        bankgen::SoundRecord looping = BankSound(kLoopingSound, kMedia, 0);
        looping.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
        builder.Add(looping);
        builder.Add(PlayAction(kPlayLooping, kLoopingSound, kBank));
        builder.Add(bankgen::EventRecord{kPlayLoopingEvent, {kPlayLooping}});
        builder.Add(PlayAction(0x412, kSound, kBank));
        builder.Add(bankgen::EventRecord{kPlayEvent, {0x412}});
        return Built(builder);
    }
    void SetUp() override {
        RunningEngineTest::SetUp();
        // The capture is opened before LoadImage, so every message written during the load is
        // seen; a "not kept" message would mean a settings record was dropped.
        AuLogCapture log;
        ASSERT_NO_FATAL_FAILURE(LoadImage(Build()));
        EXPECT_EQ(log.Text().find("not kept"), std::string::npos) << log.Text();
        ASSERT_EQ(RegisterGameObj(kObject), AuResultSuccess);
    }
    // Runs the callable while a CAuMainLock is held and returns its result, so the callable must
    // return something; the callers that only check or mutate state return 0.
    template <class Read> static auto Locked(Read read) {
        CAuMainLock lock;
        return read();
    }
    // Reads the group's current state under the lock, because the audio thread writes it.
    static u32 State(u32 group) {
        return Locked([group] { return g_pStateMgr->GetState(group); });
    }
};

TEST_F(GameSyncsEngineTest, TheGamesSetsAndTriggersActOnTheAudioThread) {
    Follower follower;
    Handler handler;
    // The handler is registered with a null object, which makes it global: only triggers posted
    // without a game object should reach it.
    Locked([&] {
        EXPECT_EQ(g_pStateMgr->GroupCount(), 2u);
        EXPECT_EQ(g_pSwitchMgr->SubscribeSwitch(&follower, kSwitchGroup), AuResultSuccess);
        return g_pStateMgr->RegisterTrigger(&handler, nullptr);
    });
    ASSERT_EQ(SetState(kStateGroup, kUnderwater), AuResultSuccess);
    ASSERT_EQ(SetSwitch(kSwitchGroup, 5, kObject), AuResultSuccess);
    ASSERT_EQ(SetSwitch(kSwitchGroup, 6, kUnknownObject), AuResultSuccess);
    ASSERT_EQ(PostTrigger(7, AU_INVALID_GAME_OBJECT), AuResultSuccess);
    ASSERT_EQ(PostTrigger(8, kUnknownObject), AuResultSuccess);
    ASSERT_EQ(PostTrigger(9, kObject), AuResultSuccess);
    // The handler has no object: only the global trigger reaches it; the messages run in order.
    EXPECT_TRUE(RenderUntil([&] { return Locked([&] { return handler.heard.size() == 1; }); }));
    // Messages are handled in order, so once the quiet group reads 3 every earlier set and trigger
    // has been handled, and the checks below see their final effect.
    ASSERT_EQ(SetState(kQuietGroup, 3), AuResultSuccess);
    EXPECT_TRUE(RenderUntil([&] { return State(kQuietGroup) == 3; }));
    Locked([&] {
        EXPECT_EQ(g_pStateMgr->GetState(kStateGroup), kUnderwater);
        EXPECT_EQ(handler.heard, std::vector<u32>{7});
        EXPECT_EQ(follower.heard, (std::vector<std::pair<u32, u32>>{{5, kObject}}))
            << "an unknown object skips it";
        EXPECT_FALSE(follower.onTestThread);
        EXPECT_FALSE(handler.onTestThread);
        // The follower and handler live on this stack frame, so they leave the managers before the
        // test returns.
        g_pSwitchMgr->UnsubscribeSwitch(&follower);
        g_pStateMgr->UnregisterTrigger(&handler, nullptr);
        return 0;
    });
    // A set-state action of the bank.
    ASSERT_NE(PostEvent(kSetStateEvent, kObject), 0u);
    // The set-state action runs on the audio thread, so the test renders until the group reads
    // kSurfaced.
    EXPECT_TRUE(RenderUntil([] { return State(kStateGroup) == kSurfaced; }));
}

TEST_F(GameSyncsEngineTest, AnUnregisteredObjectLeavesTheNodesAndTheSwitchGroups) {
    auto* sound =
        static_cast<CAuParameterNode*>(Locked([] { return g_pIndex->GetNodePtrAndAddRef(kSound, false); }));
    ASSERT_NE(sound, nullptr);
    const auto holders = [sound] { return Locked([sound] { return sound->NumObjectHolders(); }); };
    const auto switchValuesEmpty = [] {
        return Locked([] { return g_pSwitchMgr->GetSwitchEntry(kSwitchGroup)->values.IsEmpty(); });
    };
    ASSERT_NE(PostEvent(kSetVolumeEvent, kObject), 0u);
    ASSERT_EQ(SetSwitch(kSwitchGroup, 5, kObject), AuResultSuccess);
    // Both messages must have been handled before the unregistration, or an unchanged count could
    // pass by accident.
    EXPECT_TRUE(RenderUntil([&] { return holders() == 1 && !switchValuesEmpty(); }));
    ASSERT_EQ(UnregisterGameObj(kObject), AuResultSuccess);
    EXPECT_TRUE(RenderUntil([&] { return holders() == 0 && switchValuesEmpty(); }))
        << "the node forgot the object's values and the switch group its value";
    // Balances the reference taken by GetNodePtrAndAddRef.
    Locked([sound] { return sound->Release(); });
}

// The largest sample of the capture from `from` on, and whether at least `frames` of them follow.
struct Tail {
    i32 peak = 0;
    bool longEnough = false;
};
// Reads the capture again on each call. The peak is 0 when from is at or past the end. longEnough
// needs from + frames frames in all: with from 2000 and frames 8192, a file of 10240 frames passes
// and one of 10000 does not.
Tail TailOf(const std::filesystem::path& path, size_t from, size_t frames) {
    const AuCaptureFile capture = AuCaptureFile::Read(path);
    return {from < capture.Frames() ? Peak(capture, from, capture.Frames()) : 0,
            capture.Frames() >= from + frames};
}

TEST_F(GameSyncsEngineTest, AListenerMaskChangeConnectsThePlayingVoicesToTheOutputAndTakesThemOff) {
    const auto path = m_folder / "listeners.wav";
    // Until the output stays silent for as long as anyone listens.
    const auto renderSilence = [&] {
        // The silence window starts at the current end of the capture.
        size_t silentFrom = AuCaptureFile::Read(path).Frames();
        constexpr size_t kSilence = 8 * 1024;
        return RenderUntil([&] {
            const Tail tail = TailOf(path, silentFrom, kSilence);
            // Any nonzero sample moves the window start to the current end, so success needs 8192
            // silent frames in a row.
            if (tail.peak != 0) silentFrom = AuCaptureFile::Read(path).Frames();
            return tail.peak == 0 && tail.longEnough;
        });
    };
    const auto renderHeard = [&] {
        const size_t from = AuCaptureFile::Read(path).Frames();
        // Only frames written after this call count; frames is 0 because only the peak matters
        // here.
        return RenderUntil([&] { return TailOf(path, from, 0).peak > 1000; });
    };
    ASSERT_EQ(StartOutputCapture(L"listeners.wav"), AuResultSuccess);
    // Started without a listener, the voice has no output to mix into.
    ASSERT_EQ(SetActiveListeners(kObject, 0), AuResultSuccess);
    ASSERT_NE(PostEvent(kPlayLoopingEvent, kObject), 0u);
    EXPECT_TRUE(renderSilence());
    ASSERT_EQ(SetActiveListeners(kObject, 1), AuResultSuccess);
    EXPECT_TRUE(renderHeard()) << "the object's voice joined the output of its new listener";
    ASSERT_EQ(SetActiveListeners(kObject, 0), AuResultSuccess);
    EXPECT_TRUE(renderSilence()) << "and left it with the listener";
    // Stops the looping voice so it does not outlive the test.
    StopAll(kObject);
}

// The voices read the object's listeners and sends on every frame: the object the game unregisters
// while its sound plays lives on until that sound ends (a pool-poisoning build reports the read
// of a freed object otherwise).
TEST_F(GameSyncsEngineTest, AnObjectUnregisteredWhileItsSoundPlaysLastsUntilTheSoundEnds) {
    const auto live = [] { return Locked([] { return CAuRegisteredObj::LiveCount(); }); };
    // Registration is handled on the audio thread, so the test renders until the registry returns
    // the object. The reference the lookup adds is dropped again at once.
    ASSERT_TRUE(RenderUntil([] {
        return Locked([] {
            CAuRegisteredObj* object = g_pRegistryMgr->GetObjAndAddref(kObject);
            if (object) object->Release();
            return object != nullptr;
        });
    }));
    // The live count with the object registered; the last check expects exactly one fewer.
    const u32 withObject = live();
    std::atomic<int> ends{0};
    // The lambda captures nothing, so it converts to the callback pointer; the counter arrives
    // through pCookie.
    const auto onEnd = [](AuCallbackType type, AuCallbackInfo* info) {
        if (type == AU_EndOfEvent) ++*static_cast<std::atomic<int>*>(info->pCookie);
    };
    ASSERT_NE(PostEvent(kPlayEvent, kObject, AU_EndOfEvent, onEnd, &ends), 0u);
    // The object is unregistered right after the post, while the 0.1 s sound still plays.
    ASSERT_EQ(UnregisterGameObj(kObject), AuResultSuccess);
    EXPECT_TRUE(RenderUntil([&] { return ends.load() == 1; })) << "the 0.1 s sound plays to its end";
    EXPECT_TRUE(RenderUntil([&] { return live() == withObject - 1; })) << "and its object goes with it";
}

class RecordingPreparation final : public CAuPreparationAware {
public:
    // Logs "+id" for a prepare and "-id" for an unprepare, so the order of calls can be compared
    // as strings.
    AURESULT ModifyActiveState(u32 valueID, bool prepare) noexcept override {
        calls.push_back((prepare ? "+" : "-") + std::to_string(valueID));
        return AuResultSuccess;
    }
    std::vector<std::string> calls;
};

TEST_F(GameSyncsEngineTest, GameSyncsPreparedThroughTheBankThreadReachTheStateManager) {
    RecordingPreparation subscriber;
    ASSERT_EQ(Locked([&] { return subscriber.SubscribePrepare(kSwitchGroup, kSwitchGroupType); }),
              AuResultSuccess);
    AuLogCapture log;
    const AuUniqueID values[] = {5, 6};
    // The calls are checked right after this returns, without rendering, so this call form
    // completes its work before returning.
    ASSERT_EQ(PrepareGameSyncs(AuPreparation_Load, kSwitchGroupType, kSwitchGroup, values, 2),
              AuResultSuccess);
    EXPECT_EQ(log.Text().find("no state manager"), std::string::npos) << log.Text();
    Locked([&] {
        EXPECT_EQ(subscriber.calls, (std::vector<std::string>{"+5", "+6"}));
        const AuArray<u32>* prepared = g_pStateMgr->GetPreparedGameSyncValues(kSwitchGroup, kSwitchGroupType);
        EXPECT_TRUE(prepared && prepared->Count() == 2);
        subscriber.UnsubscribePrepare(kSwitchGroup, kSwitchGroupType);
        return 0;
    });
}

// A settings record the managers cannot keep for want of memory fails the load, whose log names
// it; what they took before it stays. The k-th pool allocation of a load fails, for k = 1, 2, ...
// until a load makes fewer.
TEST_F(GameSyncsEngineTest, ASettingsRecordThatCannotBeKeptFailsTheLoad) {
    const auto groups = [] { return Locked([] { return g_pStateMgr->GroupCount(); }); };
    bool transitionRefused = false;
    // Each pass fails a later allocation than the pass before it, until a load finishes without
    // reaching its k-th allocation.
    for (u32 k = 1;; ++k) {
        SCOPED_TRACE(k);
        // IDs of this load's own: an earlier load's records are not found again.
        const u32 first = k << 8 | 1, second = k << 8 | 2, parameter = k << 8 | 3;
        bankgen::BankBuilder builder(0x5E00 + k);
        bankgen::Settings settings;
        settings.stateGroups.push_back({first, 100, {{1, 2, 50}, {2, 3, 60}, {3, 1, 70}}});
        settings.stateGroups.push_back({second, 0, {{1, 2, 80}, {2, 1, 90}}});
        settings.switchBindings.push_back({k << 8 | 4, parameter, 0, {{0.0f, 7, 9}, {50.0f, 8, 9}}});
        settings.gameParameters.push_back({parameter, 5.0f, 1, 2.0f, 3.0f, 1});
        builder.SetSettings(settings);
        const Bytes image = Built(builder);
        const u32 before = groups();
        // The tuple holds the load result, the bank ID, whether the k-th allocation was reached
        // and failed, and the captured log.
        const auto [result, id, failed, text] = LoadBankFailingAllocation(image, k);
        if (text.find("not kept") != std::string::npos) {
            EXPECT_NE(result, AuResultSuccess) << text;
        }
        char inSecond[64];
        // For k = 2 the message searched for is "of state group 00000202 not kept".
        snprintf(inSecond, sizeof inSecond, "of state group %08X not kept", second);
        if (text.find(inSecond) != std::string::npos) {
            transitionRefused = true;
            EXPECT_EQ(groups() - before, 2u) << "both groups stay";
        }
        // A successful load is unloaded again, so the next pass starts from the same group count.
        if (result == AuResultSuccess) {
            bool found = false;
            Locked([&] { return g_pRTPCMgr->GetDefaultValue(parameter, &found); });
            EXPECT_TRUE(found);
            EXPECT_EQ(groups() - before, 2u);
            EXPECT_EQ(UnloadBank(id, nullptr), AuResultSuccess);
        }
        // When no allocation failed, the load made fewer than k allocations, so it must succeed
        // and the loop ends.
        if (!failed) {
            EXPECT_EQ(result, AuResultSuccess) << text;
            break;
        }
    }
    EXPECT_TRUE(transitionRefused) << "no load lost a transition";
}

// The audio thread keeps unsubscribing and subscribing again (as nodes end and load) while the
// bank thread prepares and unprepares the group's values.
std::vector<RecordingPreparation>* g_churned = nullptr;
std::atomic<u32> g_passes = 0;
// Each pass rotates through the subscribers, for example pass 5 of 4 picks index 1. It
// unsubscribes that subscriber, clears its log and subscribes it again.
void Churn(bool) {
    // Returns when g_churned is null, which is how the test stops the churn before tearing down.
    if (!g_churned) return;
    const u32 pass = g_passes.fetch_add(1);
    RecordingPreparation& subscriber = (*g_churned)[pass % g_churned->size()];
    subscriber.UnsubscribePrepare(kSwitchGroup, kSwitchGroupType);
    subscriber.calls.clear();
    subscriber.SubscribePrepare(kSwitchGroup, kSwitchGroupType);
}

struct Done {
    std::atomic<u32> count = 0;
    std::atomic<u32> failed = 0;
};
// The failure is counted before the completion, so once count reaches the total every failure is
// already in failed.
void OnPrepared(u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
    auto* done = static_cast<Done*>(cookie);
    if (result != AuResultSuccess) done->failed.fetch_add(1);
    done->count.fetch_add(1);
}

TEST_F(GameSyncsEngineTest, PreparingOnTheBankThreadWhileTheAudioThreadDropsSubscribers) {
    std::vector<RecordingPreparation> subscribers(4);
    // Every subscriber is subscribed before g_churned is published under the same lock, so Churn
    // only ever unsubscribes a subscribed entry.
    Locked([&] {
        for (RecordingPreparation& s : subscribers)
            s.SubscribePrepare(kSwitchGroup, kSwitchGroupType);
        g_churned = &subscribers;
        return 0;
    });
    // Resets the counter because it is a global, shared across test runs in the same process.
    g_passes = 0;
    ASSERT_EQ(RegisterGlobalCallback(Churn), AuResultSuccess);
    constexpr u32 kRequests = 600;
    Done done;
    for (u32 i = 0; i < kRequests; ++i) {
        // The value cycles through 1, 2 and 3 while loads alternate with unloads: load 1, unload
        // 2, load 3, unload 1, and so on.
        const AuUniqueID value = 1 + i % 3;
        ASSERT_EQ(PrepareGameSyncs(i % 2 ? AuPreparation_Unload : AuPreparation_Load, kSwitchGroupType,
                                   kSwitchGroup, &value, 1, OnPrepared, &done),
                  AuResultSuccess);
    }
    // Requiring more than 30 churn passes makes the subscription changes overlap with the
    // preparation requests.
    EXPECT_TRUE(RenderUntil([&] { return done.count == kRequests && g_passes > 30; }, kUntilDone));
    EXPECT_EQ(done.failed.load(), 0u);
    Locked([&] {
        // Cleared under the lock before the subscribers leave and the local vector is destroyed,
        // so Churn stops touching it.
        g_churned = nullptr;
        for (RecordingPreparation& s : subscribers)
            s.UnsubscribePrepare(kSwitchGroup, kSwitchGroupType);
        return 0;
    });
    EXPECT_EQ(UnregisterGlobalCallback(Churn), AuResultSuccess);
}

} // namespace
} // namespace banktest
