// Stream pinning in the running engine: message 32 pins an event's streamed files for a game
// object through a stream manager that records the calls (table cases), then, with the counting
// hook as the streaming device, a pinned file fills the cache and its sound starts from it. The
// last case posts pins while the I/O thread serves caching streams and the game changes switches.
#include "BankTestSupport.h"

#include "../streaming/StreamTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuRegistryMgr.h"
#include "core/AuStreamPinning.h"
#include "core/AuThreads.h"
#include "hierarchy/AuEvent.h"

#include <AU/IAuStreamMgr.h>
#include <AU/SoundEngine.h>
#include <AuRecordingStreamMgr.h>
#include <StoppableThread.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E9;
constexpr u32 kMaster = 0x100;
// Streamed sounds A and B (pinned sizes 3 and 2 blocks), their twins under the state switch, an
// in-memory sound M.
constexpr u32 kA = 0x201, kB = 0x202, kM = 0x203, kMMedia = 0x213, kStateA = 0x204, kStateB = 0x205;
constexpr u32 kFileA = 0xA1, kFileB = 0xB1;
// Each pin is a whole number of 16384-byte blocks. The device below transfers in 16384-byte steps,
// so A's pin covers positions 0, 16384 and 32768, and its first read past the pin is at 3 * 16384.
constexpr u32 kPinA = 3 * 16384, kPinB = 2 * 16384;
constexpr u32 kSurface = 0x230, kStates = 0x231;
constexpr u32 kEvent = 0x400, kStateEvent = 0x401, kMemEvent = 0x402, kEmptyEvent = 0x403;
constexpr u32 kPlay = 0x300, kStatePlay = 0x301, kMemPlay = 0x302;
constexpr u32 kStateGroup = 0x500, kCalm = 0x501, kStorm = 0x502;
constexpr u32 kObject = 10, kOther = 11, kThird = 12;
// Object() maps this ID to nullptr, so pins with it make entries for no game object; AGlobalChange
// shows that such an entry still follows a state change.
constexpr u32 kNoObject = 0xFFFFFFFFu;

using RecordingStreamMgr = au_test::RecordingStreamMgr;
using Call = RecordingStreamMgr::Call;

// The sound's own ID doubles as its source ID. The pinned size becomes the last field of the 'P'
// call the table sends the stream manager (kPinA or kPinB in the expectations).
bankgen::SoundRecord StreamedSound(u32 id, u32 file, u32 pinBytes) {
    bankgen::SoundRecord sound;
    sound.id = id;
    sound.source.streamType = 1;
    sound.source.sourceId = id;
    sound.source.fileId = file;
    sound.source.inMemorySize = pinBytes;
    return sound;
}

// A second of a 16-bit tone, as the streamed files hold it.
std::vector<u8> StreamedWave(f64 hz) {
    // The bank media and both streamed files share one shape and differ only in frequency (1000 Hz
    // for A, 700 Hz for B, 500 Hz for M).
    return bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(hz, 1.0, 48000, 0.25)}), 1, 48000);
}

class StreamPinningTest : public RunningEngineTest {
protected:
    StreamPinningTest() : RunningEngineTest("torvik_pinning") {}
    // Base SetUp runs first so that the engine's stream manager exists before it is wrapped. If it
    // failed, m_pReal stays null, and TearDown then leaves the global pointer untouched.
    void SetUp() override {
        RunningEngineTest::SetUp();
        if (HasFatalFailure()) return;
        m_pReal = AU::IAuStreamMgr::m_pStreamMgr;
        // The recorder wraps the real manager, so every call the pin table makes lands in Calls()
        // in order.
        m_pRecorder = new RecordingStreamMgr(m_pReal);
        AU::IAuStreamMgr::m_pStreamMgr = m_pRecorder;
        for (u32 object : {kObject, kOther, kThird})
            ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        // All three objects are registered before the bank is loaded, so every pin posted later
        // finds them.
        ASSERT_NO_FATAL_FAILURE(LoadImage(BuildBank()));
    }
    void TearDown() override {
        // The engine's Term lets the table go through the manager it started with.
        if (m_pReal) AU::IAuStreamMgr::m_pStreamMgr = m_pReal;
        RunningEngineTest::TearDown();
        // The recorder is freed only after the engine's end has run through the restored manager.
        // If SetUp stopped early it is null, and deleting null does nothing.
        delete m_pRecorder;
    }

    static Bytes BuildBank() {
        bankgen::BankBuilder builder(kBank);
        bankgen::Settings settings;
        // This state group is what the kStates switch follows; it is declared with no listed
        // transitions.
        settings.stateGroups.push_back({kStateGroup, 0, {}});
        builder.SetSettings(settings);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        builder.Add(StreamedSound(kA, kFileA, kPinA));
        builder.Add(StreamedSound(kB, kFileB, kPinB));
        builder.Add(StreamedSound(kStateA, kFileA, kPinA));
        builder.Add(StreamedSound(kStateB, kFileB, kPinB));
        builder.AddMedia(kMMedia, StreamedWave(500.0));
        bankgen::SoundRecord memory = BankSound(kM, kMMedia, kMaster);
        builder.Add(memory);
        bankgen::SwitchRecord surface;
        surface.id = kSurface;
        surface.node.outputBus = kMaster;
        surface.group = AU::SoundEngine::GetIDFromString("Surface");
        surface.defaultValue = AU::SoundEngine::GetIDFromString("Metal");
        surface.children = {kA, kB};
        // Metal, the default, picks A on file A and Wood picks B on file B, so a fresh object pins
        // kFileA through kEvent.
        surface.packages = {{surface.defaultValue, {kA}}, {AU::SoundEngine::GetIDFromString("Wood"), {kB}}};
        builder.Add(surface);
        bankgen::SwitchRecord states;
        states.id = kStates;
        states.node.outputBus = kMaster;
        // This makes the container choose by the state that SetState sets for kStateGroup, not by
        // a per-object switch. Calm picks StateA (file A) and Storm picks StateB (file B), the
        // same files as the Surface pair.
        states.groupType = 1;
        states.group = kStateGroup;
        states.defaultValue = kCalm;
        states.children = {kStateA, kStateB};
        states.packages = {{kCalm, {kStateA}}, {kStorm, {kStateB}}};
        builder.Add(states);
        builder.Add(PlayAction(kPlay, kSurface, kBank));
        builder.Add(PlayAction(kStatePlay, kStates, kBank));
        builder.Add(PlayAction(kMemPlay, kM, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        builder.Add(bankgen::EventRecord{kStateEvent, {kStatePlay}});
        builder.Add(bankgen::EventRecord{kMemEvent, {kMemPlay}});
        // An event with no actions, used to show that a pin of it makes an entry holding no files.
        builder.Add(bankgen::EventRecord{kEmptyEvent, {}});
        return Built(builder);
    }

    // Message 32, as its poster would write it: the event travels with a reference.
    static void PostPin(u32 eventID, u32 object, u8 priority, bool pin) {
        // The reference taken here is not released in this function; the message carries the
        // event. An ASSERT failure returns only from this helper, which is why every caller wraps
        // it in ASSERT_NO_FATAL_FAILURE.
        CAuIndexable* event = g_pIndex->GetPtrAndAddRef(AuIndexEvents, eventID);
        ASSERT_NE(event, nullptr) << eventID;
        AuQueuedMsg* msg =
            g_pAudioMgr->ReserveQueue(AuQueuedMsgType_StreamPinning, AuQueuedMsgSize<AuMsgStreamPinning>());
        ASSERT_NE(msg, nullptr);
        // The pin flag travels as 1 or 0 and the priority as a u8.
        msg->As<AuMsgStreamPinning>() = AuMsgStreamPinning{event, object, priority, u8(pin ? 1 : 0)};
        // Publishing only queues the message. Nothing reaches the pin table or the recorder until
        // Pass() renders a frame, which is why every expectation follows a Pass.
        g_pAudioMgr->PublishMsg(msg);
    }
    static void Pass() { ASSERT_TRUE(RenderFrame()); }
    static CAuEvent* Event(u32 id) {
        // The reference is dropped at once, so the pointer does not own the event and stays valid
        // only while the bank is loaded.
        CAuIndexable* event = g_pIndex->GetPtrAndAddRef(AuIndexEvents, id);
        if (event) event->Release(); // the bank keeps it
        return static_cast<CAuEvent*>(event);
    }
    static CAuRegisteredObj* Object(u32 id) {
        if (id == kNoObject) return nullptr;
        CAuRegisteredObj* object = g_pRegistryMgr->GetObjAndAddref(id);
        if (object) object->Release(); // registered, so it stays
        return object;
    }
    // The lookup runs under the main lock. 0xDEAD marks a pair with no entry at all, so it stays
    // distinct from an empty list, which is an entry that pins no files.
    static std::vector<u32> Files(u32 eventID, u32 objectID) {
        CAuMainLock lock;
        AuArray<u32> files;
        std::vector<u32> out;
        if (StreamCachePinTable::Files(Event(eventID), Object(objectID), files))
            out.assign(files.begin(), files.end());
        else
            out.push_back(0xDEAD);
        return out;
    }

    AU::IAuStreamMgr* m_pReal = nullptr;
    RecordingStreamMgr* m_pRecorder = nullptr;
};

} // namespace

TEST_F(StreamPinningTest, ASecondPinOfThePairOnlyMovesThePriority) {
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 10, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 20, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 20, true)); // the same again: nothing
    ASSERT_NO_FATAL_FAILURE(Pass());
    // The second pin of the pair becomes one 'C' call whose fourth field keeps the priority it
    // replaces (10). The repeat at 20 makes no call.
    EXPECT_EQ(m_pRecorder->Calls(),
              (std::vector<Call>{{'P', kFileA, 10, 0, kPinA}, {'C', kFileA, 20, 10, 0}}));
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 1u);
    EXPECT_EQ(Files(kEvent, kObject), std::vector<u32>{kFileA});
    m_pRecorder->Clear();
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 0, false));
    ASSERT_NO_FATAL_FAILURE(Pass());
    // The unpin carries the entry's current priority, 20, not the 0 it was posted with.
    EXPECT_EQ(m_pRecorder->Calls(), (std::vector<Call>{{'U', kFileA, 20, 0, 0}}));
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 0u);
    // Once the last entry leaves, the table drops its storage and its group subscription.
    EXPECT_FALSE(StreamCachePinTable::HasStorage());
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 0u);
}

TEST_F(StreamPinningTest, MediaInMemoryAndEventsWithoutPlaysPinNothing) {
    ASSERT_NO_FATAL_FAILURE(PostPin(kMemEvent, kObject, 50, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEmptyEvent, kNoObject, 50, true));
    // An object nobody registered pins nothing; an unpin of what was never pinned does nothing.
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, 77, 50, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kOther, 50, false));
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_TRUE(m_pRecorder->Calls().empty());
    // The two entries are kMemEvent with kObject and kEmptyEvent with no object. The pin for
    // object 77 and the unpin for kOther leave no entry.
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 2u);
    EXPECT_EQ(Files(kMemEvent, kObject), std::vector<u32>{});
    EXPECT_EQ(Files(kEmptyEvent, kNoObject), std::vector<u32>{});
    // A change of a group no entry follows reaches nobody.
    {
        CAuMainLock lock;
        // Group 0x9999 is one that no entry follows; the call takes the main lock as the engine's
        // own callers would.
        StreamCachePinTable::OnGroupChanged(0x9999, 1, AuRTPCKey{}, nullptr);
    }
    EXPECT_TRUE(m_pRecorder->Calls().empty());
}

TEST_F(StreamPinningTest, ASwitchChangePinsTheNewFileBeforeItUnpinsTheOld) {
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 30, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kOther, 40, true));
    ASSERT_NO_FATAL_FAILURE(Pass());
    // Two entries follow the Surface group, yet the table holds a single subscription for that
    // group.
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 1u) << "one follower for the group";
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(m_pRecorder->Calls(),
              (std::vector<Call>{{'P', kFileB, 30, 0, kPinB}, {'U', kFileA, 30, 0, 0}}));
    EXPECT_EQ(Files(kEvent, kObject), std::vector<u32>{kFileB});
    EXPECT_EQ(Files(kEvent, kOther), std::vector<u32>{kFileA});
    // The same value again pins and unpins the one file, in that order: it never leaves.
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kObject), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    // Pinning first means file B's pin never drops to zero between the two calls.
    EXPECT_EQ(m_pRecorder->Calls(),
              (std::vector<Call>{{'P', kFileB, 30, 0, kPinB}, {'U', kFileB, 30, 0, 0}}));
    // An object without entries changes nothing.
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Surface", "Wood", kThird), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_TRUE(m_pRecorder->Calls().empty());
}

TEST_F(StreamPinningTest, AGlobalChangeCollectsEveryObjectAgain) {
    for (u32 object : {kObject, kOther, kThird, kNoObject})
        ASSERT_NO_FATAL_FAILURE(PostPin(kStateEvent, object, 60, true));
    ASSERT_NO_FATAL_FAILURE(Pass());
    for (u32 object : {kObject, kOther, kThird, kNoObject})
        EXPECT_EQ(Files(kStateEvent, object), std::vector<u32>{kFileA}) << object;
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetState(kStateGroup, kStorm), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Pass());
    for (u32 object : {kObject, kOther, kThird, kNoObject})
        EXPECT_EQ(Files(kStateEvent, object), std::vector<u32>{kFileB}) << object;
    const std::vector<Call> calls = m_pRecorder->Calls();
    // Four entries times one pin and one unpin each. Only the order within each pair is fixed, so
    // the check goes pair by pair.
    ASSERT_EQ(calls.size(), 8u);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i], (Call{'P', kFileB, 60, 0, kPinB})) << i;
        EXPECT_EQ(calls[i + 1], (Call{'U', kFileA, 60, 0, 0})) << i;
    }
}

TEST_F(StreamPinningTest, DestroyingTheEventUnpinsItForEveryObject) {
    for (u32 object : {kObject, kOther, kNoObject})
        ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, object, 70, true));
    ASSERT_NO_FATAL_FAILURE(PostPin(kStateEvent, kObject, 5, true));
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 4u);
    // One subscription is for the Surface group (kEvent) and one for the state group
    // (kStateEvent).
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 2u);
    m_pRecorder->Clear();
    // The unload is checked with no Pass in between, so its unpins have already reached the
    // recorder when UnloadBank returns.
    ASSERT_EQ(AU::SoundEngine::UnloadBank(m_bankID, nullptr), AuResultSuccess);
    std::vector<Call> calls = m_pRecorder->Calls();
    // The order of unpins across entries is not fixed, so the calls are sorted by priority before
    // they are compared.
    std::sort(calls.begin(), calls.end(),
              [](const Call& x, const Call& y) { return x.priority < y.priority; });
    EXPECT_EQ(calls, (std::vector<Call>{{'U', kFileA, 5, 0, 0},
                                        {'U', kFileA, 70, 0, 0},
                                        {'U', kFileA, 70, 0, 0},
                                        {'U', kFileA, 70, 0, 0}}));
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 0u);
    EXPECT_FALSE(StreamCachePinTable::HasStorage());
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 0u);
}

// The counting hook as the streaming device: what is pinned is read once.
class PinnedStreamTest : public StreamPinningTest {
protected:
    void SetUp() override {
        StreamPinningTest::SetUp();
        if (HasFatalFailure()) return;
        AuDeviceSettings settings = streamtest::DeviceSettings(16 * 16384, 16384);
        settings.fCacheRatio = 2.0f;
        settings.fTargetBufferLength = 380.0f;
        // m_io serves as both the device and the file-location resolver, so files are found by ID
        // alone.
        m_io.deviceID = AU::StreamMgr::CreateDevice(settings, &m_io);
        ASSERT_NE(m_io.deviceID, AU_INVALID_DEVICE_ID);
        AU::StreamMgr::SetFileLocationResolver(&m_io);
        m_io.AddFile(kFileA, StreamedWave(1000.0));
        m_io.AddFile(kFileB, StreamedWave(700.0));
        // From here on the recorder passes each call on to the real manager. Without that, a pin
        // would never fill a cache and Percent() would keep returning -1.
        m_pRecorder->forward = true;
    }
    void TearDown() override {
        StreamPinningTest::TearDown();
        m_io.onTransfer = nullptr;
    }
    u32 ReadsAt(u32 file, u64 position) {
        u32 count = 0;
        for (const streamtest::FakeIO::Call& call : m_io.Transfers())
            count += call.fileID == file && call.position == position;
        return count;
    }
    // Returns -1 whenever the real manager does not report the file as pinned. The race test
    // relies on that to show that every pin was given back.
    f32 Percent(u32 file) {
        f32 percent = -1.0f;
        bool full = true;
        if (m_pReal->GetBufferStatusForPinnedFile(file, percent, full) != AuResultSuccess) return -1.0f;
        EXPECT_FALSE(full);
        return percent;
    }

    streamtest::FakeIO m_io;
};

TEST_F(PinnedStreamTest, APinnedFileFillsTheCacheAndItsSoundStartsFromIt) {
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 50, true));
    ASSERT_NO_FATAL_FAILURE(Pass());
    ASSERT_EQ(Files(kEvent, kObject), std::vector<u32>{kFileA});
    // The I/O thread fills the pinned bytes: a condition, not a time.
    while (Percent(kFileA) != 100.0f)
        std::this_thread::yield();
    // Each of A's three pinned blocks was read exactly once.
    for (u64 position : {0u, 16384u, 32768u})
        EXPECT_EQ(ReadsAt(kFileA, position), 1u) << position;

    // The hook serves files by ID alone: what reached the device is the oracle here.
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    std::vector<f32> played;
    // 30 frames of 1024 samples run past A's 3-block pin, so playback has to read on through the
    // hook.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(RenderFrame(&played));
    f32 peak = 0.0f;
    for (f32 sample : played)
        peak = std::max(peak, std::fabs(sample));
    EXPECT_GT(peak, 0.1f) << "the sound played";
    // The pinned start came from the cache; what lies past it came through the hook.
    for (u64 position : {0u, 16384u, 32768u})
        EXPECT_EQ(ReadsAt(kFileA, position), 1u) << position;
    // The first block past the pin has to come from the device, so at least one read at 3 * 16384
    // is expected.
    EXPECT_GE(ReadsAt(kFileA, 3 * 16384), 1u);
}

// TSan: the audio thread pins and unpins while the I/O thread fills caching streams and the game
// thread changes switches.
TEST_F(PinnedStreamTest, PinsUnpinsAndSwitchChangesRaceNothing) {
    // On each turn kObject and kOther get opposite Surface values, so their pin entries keep
    // changing files while pins are posted.
    StoppableThread game([&](const std::atomic<bool>& done) {
        const char* values[2] = {"Metal", "Wood"};
        for (u32 i = 0; !done.load(); ++i) {
            AU::SoundEngine::SetSwitch("Surface", values[i % 2], kObject);
            AU::SoundEngine::SetSwitch("Surface", values[(i + 1) % 2], kOther);
            std::this_thread::yield();
        }
    });
    // kObject's priority cycles from 10 to 16, giving 'C' calls. kOther is unpinned on every third
    // round, and the state pin for no object toggles on even rounds. Every fifth round sets the
    // state: Calm at 0, 10, 20 and 30, Storm at 5, 15, 25 and 35.
    for (u32 round = 0; round < 40; ++round) {
        ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, u8(10 + round % 7), true));
        ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kOther, 40, round % 3 != 0));
        ASSERT_NO_FATAL_FAILURE(PostPin(kStateEvent, kNoObject, 20, round % 2 == 0));
        if (round % 5 == 0) {
            ASSERT_EQ(AU::SoundEngine::SetState(kStateGroup, round % 10 ? kStorm : kCalm), AuResultSuccess);
        }
        ASSERT_NO_FATAL_FAILURE(Pass());
        (void)Percent(kFileA);
    }
    // The game thread is stopped before the final unpins, so no switch change can follow them.
    game.Stop();
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kObject, 0, false));
    ASSERT_NO_FATAL_FAILURE(PostPin(kEvent, kOther, 0, false));
    ASSERT_NO_FATAL_FAILURE(PostPin(kStateEvent, kNoObject, 0, false));
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(StreamCachePinTable::NumEntries(), 0u);
    // Every pin was given back: nothing stays pinned in the stream manager.
    EXPECT_EQ(Percent(kFileA), -1.0f);
    EXPECT_EQ(Percent(kFileB), -1.0f);
}

} // namespace banktest
