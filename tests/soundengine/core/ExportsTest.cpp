// The exported posting layer read back from the ring: every call's checks, the record it posts
// and the payload, withdrawals, the settings applied at once, and the exports driving the real
// audio thread.
#include "FakeObject.h"
#include "core/AuAudioMgr.h"
#include "core/AuDynamicSequence.h"
#include "core/AuEngineManagers.h"
#include "core/AuEngineSettings.h"
#include "core/AuExternalSources.h"
#include "core/AuListener.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuPlayingMgr.h"
#include "core/AuSoundEngineInternal.h"
#include "core/AuThreads.h"
#include "parameters/AuFastMath.h"

#include <AuDefaultPoolTest.h>

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>
#include <AU/StreamMgr.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using au_test::FakeObject;
using namespace AU::SoundEngine;

// All bits set: the ID that UnregisterAllGameObj and StopAll() post to mean every game object.
// RegisterGameObj refuses it.
constexpr u32 kAll = 0xFFFFFFFF;
// The fake event that SetUp makes is found under this ID; kEventID + 1 names no event.
constexpr u32 kEventID = 0x1234;
// The ID that the name-taking exports post for an empty name, as the SetMixer, PostTrigger and
// SetSwitch rows show.
constexpr u32 kEmptyNameID = 0x811C9DC5;
// The ring capacity given to the manager in SetUp.
constexpr u32 kRing = 8192;

// The records between the read and the write position, in ring order.
std::vector<const AuQueuedMsg*> Inspect(const CAuAudioMgr& mgr) {
    std::vector<const AuQueuedMsg*> records;
    u32 at = mgr.ReadOffset();
    const u32 end = mgr.WriteOffset();
    while (at != end) {
        if (mgr.Capacity() - at < sizeof(AuQueuedMsg)) {
            at = 0;
            continue;
        }
        const auto* msg = reinterpret_cast<const AuQueuedMsg*>(mgr.Ring() + at);
        if (msg->type == AuQueuedMsgType_WrapMarker) {
            at = 0;
            continue;
        }
        records.push_back(msg);
        at += msg->size;
        // A record that ends exactly at the capacity leaves the next one at 0.
        if (at >= mgr.Capacity()) at = 0;
    }
    return records;
}

template <class P> const P& As(const AuQueuedMsg& msg) {
    return msg.As<P>();
}

// Compares exactly, since every expected vector here is exactly representable.
bool Same(const AuVector& a, const AuVector& b) {
    return a.X == b.X && a.Y == b.Y && a.Z == b.Z;
}

class ExportsTest : public AuDefaultPoolTest {
public:
    ExportsTest() : AuDefaultPoolTest(1u << 20) {}

    // Builds the object index, the playing-ID manager and the audio manager that the exports reach
    // through globals. No audio thread runs, so records stay in the ring until Drain runs them on
    // this thread.
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        // g_live counts live fake objects; TearDown expects it back at 0.
        au_test::g_live = 0;
        // A separate pool into which the exports copy listener volumes, as FreeVolumes and the
        // no-memory test show.
        g_LEngineDefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 16, 64, AuPoolAttrMalloc, 16);
        ASSERT_NE(g_LEngineDefaultPoolId, AU_INVALID_POOL_ID);
        // Taken after the engine pool exists, so TearDown's comparison covers only what the test
        // itself allocated.
        m_usedAtStart = Used();
        g_pIndex = &m_index;
        m_index.Init();
        ASSERT_EQ(m_playing.Init(), AuResultSuccess);
        g_pPlayingMgr = &m_playing;
        ASSERT_EQ(m_mgr.Init(kRing), AuResultSuccess);
        g_pAudioMgr = &m_mgr;
        // What the records own, given back as their handlers will.
        m_mgr.SetMsgHandler(AuQueuedMsgType_Event, {ReleaseEvent});
        m_mgr.SetMsgHandler(AuQueuedMsgType_EventAction, {ReleaseEventOf<AuMsgEventAction>});
        m_mgr.SetMsgHandler(AuQueuedMsgType_Seek, {ReleaseEventOf<AuMsgSeek>});
        m_mgr.SetMsgHandler(AuQueuedMsgType_ListenerSpatialization, {FreeVolumes});
        m_mgr.SetMsgHandler(AuQueuedMsgType_OutputCapture, {FreeCopy<AuMsgOutputCapture>});
        m_mgr.SetMsgHandler(AuQueuedMsgType_OutputCaptureMarker, {FreeCopy<AuMsgOutputCaptureMarker>});
        m_mgr.SetMsgHandler(AuQueuedMsgType_SpeakerAngles, {FreeCopy<AuMsgSpeakerAngles>});
        // The dynamic-sequence records get their real handlers, which the sequence tests need for
        // states and references.
        AuRegisterDynamicSequenceMsgHandlers(m_mgr);
        // PostEvent, ExecuteActionOnEvent and SeekOnEvent find this event under kEventID. The
        // records they post are checked against m_event by pointer.
        m_event = FakeObject::Make(kEventID, AuIndexEvents);
    }
    void TearDown() override {
        // Draining first lets every pending record give back what it owns while the managers still
        // exist.
        Drain();
        // As the engine's end does: every sequence's own reference and its playing ID go.
        m_index.ReleaseDynamicSequences([](CAuIndexable& sequence) {
            return static_cast<CAuDynamicSequence&>(sequence).TakeOwnReferenceForTerm();
        });
        // The test's own reference to the fake event goes after the sequences. The managers then
        // go in reverse order of SetUp, each global cleared before its object ends.
        m_event->Release();
        g_pAudioMgr = nullptr;
        m_mgr.Term();
        g_pPlayingMgr = nullptr;
        m_playing.Term();
        m_index.Term();
        g_pIndex = nullptr;
        // Any leaked fake object or default-pool block fails the test here.
        EXPECT_EQ(au_test::g_live.load(), 0);
        EXPECT_EQ(Used(), m_usedAtStart);
        AU::MemoryMgr::DestroyPool(g_LEngineDefaultPoolId);
        g_LEngineDefaultPoolId = AU_INVALID_POOL_ID;
        AuDefaultPoolTest::TearDown();
    }

    // Gives back what an event record holds: the playing ID's pending action, the copied external
    // sources if there are any, and the event reference taken at post.
    static void ReleaseEvent(void*, const AuQueuedMsg& msg) {
        const auto& p = msg.As<AuMsgEvent>();
        g_pPlayingMgr->RemovePendingAction(p.head.playingID);
        if (p.head.pExternalSources) p.head.pExternalSources->Release();
        p.pEvent->Release();
    }
    // Event-action and seek records also hold a reference to the event.
    template <class P> static void ReleaseEventOf(void*, const AuQueuedMsg& msg) {
        msg.As<P>().pEvent->Release();
    }
    // Volumes are copied only when given, and the copy lives in the engine pool.
    static void FreeVolumes(void*, const AuQueuedMsg& msg) {
        if (f32* volumes = msg.As<AuMsgListenerSpatialization>().pVolumes)
            AU::MemoryMgr::Free(g_LEngineDefaultPoolId, volumes);
    }
    // Picks, at compile time, the one copied pointer that each record type owns. All three copies
    // come from the default pool.
    template <class P> static void FreeCopy(void*, const AuQueuedMsg& msg) {
        const P& p = msg.As<P>();
        const void* copy = nullptr;
        if constexpr (std::is_same_v<P, AuMsgOutputCapture>) copy = p.pFileName;
        if constexpr (std::is_same_v<P, AuMsgOutputCaptureMarker>) copy = p.pText;
        if constexpr (std::is_same_v<P, AuMsgSpeakerAngles>) copy = p.pAngles;
        if (copy) AU::MemoryMgr::Free(g_DefaultPoolId, const_cast<void*>(copy));
    }

    // RenderAudio closes the frame so ProcessMsgQueue can see the queued records and run their
    // handlers under the main lock. The ring must end up empty.
    void Drain() {
        m_mgr.RenderAudio();
        CAuMainLock lock;
        m_mgr.ProcessMsgQueue();
        ASSERT_TRUE(m_mgr.IsEmpty());
    }

    CAuObjectIndex m_index;
    CAuPlayingMgr m_playing;
    CAuAudioMgr m_mgr;
    FakeObject* m_event = nullptr;
};

// One export call, what it should return, and the single record it should post, if any.
struct Row {
    const char* name;
    // Returns i64 so that AURESULT values and playing IDs both fit. Exports that return void are
    // wrapped as (call, 1).
    std::function<i64()> call;
    // The result; nullopt for a new playing ID (not 0).
    std::optional<i64> result;
    int type; // -1: nothing is posted
    // Receives the posted record and the call's return value, which for PostEvent and
    // PlaySourcePlugin is the new playing ID.
    std::function<void(const AuQueuedMsg&, i64 result)> check;
};

TEST_F(ExportsTest, EveryExportChecksAndPostsItsPayload) {
    const AuSoundPosition p{{1, 2, 3}, {0, 0, -1}};
    const AuSoundPosition three[3] = {{{1, 0, 0}, {0, 0, 1}}, {{2, 0, 0}, {0, 0, 1}}, {{3, 0, 0}, {0, 0, 1}}};
    const AuAuxSendValue sends[5] = {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {4, 0.4f}, {5, 0.5f}};
    const f32 volumes[6] = {0, -1, -2, -3, -4, -5};
    const f32 angles[3] = {30, 110, 142.5f};
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const AuExternalSourceInfo external{7, 1, L"x.wav", nullptr, 0, 0};
    int marker = 0;
    void* const initParams = &marker;
    // The ID of the name "none", which SetState posts as state 0.
    const u32 none = GetIDFromString("none");
    const u32 named = GetIDFromString("Named");
    const char* const nullName = nullptr;
    const wchar_t* const nullWide = nullptr;
    const AuPlayingID live = 4242;
    // A live playing ID on game object 9 for the SetRTPCValueByPlayingID row, which takes its game
    // object from here. It is removed at the end of the test.
    ASSERT_EQ(m_playing.AddPlayingID(live, 9, kEventID, nullptr, nullptr, 0, nullptr), AuResultSuccess);

    const std::vector<Row> rows = {
        {"RegisterGameObj 0", [] { return RegisterGameObj(0, 1); }, 31, -1, {}},
        {"RegisterGameObj mask 256", [] { return RegisterGameObj(5, 256); }, 31, -1, {}},
        {"RegisterGameObj all", [] { return RegisterGameObj(kAll, 1); }, 31, -1, {}},
        {"RegisterGameObj", [] { return RegisterGameObj(5, 0x81); }, 1, 11,
         [](const AuQueuedMsg& m, i64) {
             // Object ID 0, a mask of 256 and kAll are refused above with nothing posted. Here the
             // mask is posted as given and the reserved field is zeroed.
             const auto& r = As<AuMsgRegisterGameObj>(m);
             EXPECT_EQ(r.gameObjID, 5u);
             EXPECT_EQ(r.listenerMask, 0x81u);
             EXPECT_EQ(r.reserved, 0u);
         }},
        {"RegisterGameObj named", [] { return RegisterGameObj(6, "BGM", 3); }, 1, 11,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgRegisterGameObj>(m).listenerMask, 3u); }},
        {"UnregisterGameObj 0", [] { return UnregisterGameObj(0); }, 2, -1, {}},
        {"UnregisterGameObj", [] { return UnregisterGameObj(7); }, 1, 12,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgUnregisterGameObj>(m).gameObjID, 7u); }},
        {"UnregisterAllGameObj", [] { return UnregisterAllGameObj(); }, 1, 12,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgUnregisterGameObj>(m).gameObjID, kAll); }},
        {"SetPosition 0", [&] { return SetPosition(0, p); }, 2, -1, {}},
        {"SetPositionInternal 0", [&] { return SetPositionInternal(0, p); }, 1, 13,
         [&](const AuQueuedMsg& m, i64) {
             // The internal variant accepts object 0, which SetPosition refuses, and copies the
             // whole position.
             const auto& r = As<AuMsgGameObjPosition>(m);
             EXPECT_EQ(r.gameObjID, 0u);
             EXPECT_EQ(memcmp(&r.position, &p, sizeof(p)), 0);
         }},
        {"SetPosition", [&] { return SetPosition(9, p); }, 1, 13,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgGameObjPosition>(m).gameObjID, 9u); }},
        {"SetMultiplePositions",
         [&] { return SetMultiplePositions(9, three, 3, AuMultiPositionType_MultiSources); }, 1, 34,
         [&](const AuQueuedMsg& m, i64) {
             // The positions are copied inline after the payload, so the record's size must cover
             // RecordSize(3). An empty list with a null array is accepted. A null array with a
             // count, type 3, or a list the size of the ring is refused.
             const auto& r = As<AuMsgMultiplePositions>(m);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.count, 3u);
             EXPECT_EQ(r.type, 1u);
             EXPECT_EQ(memcmp(r.Positions(), three, sizeof(three)), 0);
             EXPECT_GE(m.size, AuMsgMultiplePositions::RecordSize(3));
         }},
        {"SetMultiplePositions empty",
         [] { return SetMultiplePositions(9, nullptr, 0, AuMultiPositionType_SingleSource); }, 1, 34,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgMultiplePositions>(m).count, 0u); }},
        {"SetMultiplePositions type 3",
         [&] { return SetMultiplePositions(9, three, 3, AuMultiPositionType(3)); },
         31,
         -1,
         {}},
        {"SetMultiplePositions null array", [] { return SetMultiplePositions(9, nullptr, 2); }, 31, -1, {}},
        {"SetMultiplePositions beyond the ring",
         [] {
             // kRing / sizeof(AuSoundPosition) positions alone fill the ring, so the record with
             // its header can never fit.
             std::vector<AuSoundPosition> many(kRing / sizeof(AuSoundPosition));
             return SetMultiplePositions(9, many.data(), static_cast<u16>(many.size()));
         },
         31,
         -1,
         {}},
        {"SetActiveListeners 256", [] { return SetActiveListeners(9, 256); }, 31, -1, {}},
        {"SetActiveListeners", [] { return SetActiveListeners(9, 0x11); }, 1, 14,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgActiveListeners>(m).listenerMask, 0x11u); }},
        {"SetAttenuationScalingFactor 0", [] { return SetAttenuationScalingFactor(9, 0.0f); }, 31, -1, {}},
        {"SetAttenuationScalingFactor NaN", [&] { return SetAttenuationScalingFactor(9, nan); }, 31, -1, {}},
        {"SetAttenuationScalingFactor", [] { return SetAttenuationScalingFactor(9, 2.5f); }, 1, 33,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgAttenuationScaling>(m).factor, 2.5f); }},
        {"SetGameObjectAuxSendValues 5", [&] { return SetGameObjectAuxSendValues(9, sends, 5); }, 31, -1, {}},
        {"SetGameObjectAuxSendValues null",
         [] { return SetGameObjectAuxSendValues(9, nullptr, 2); },
         31,
         -1,
         {}},
        {"SetGameObjectAuxSendValues", [&] { return SetGameObjectAuxSendValues(9, sends + 1, 2); }, 1, 18,
         [](const AuQueuedMsg& m, i64) {
             // The two values, starting at the second send, are copied inline. Five sends, or a
             // null array with a count, are refused; a null array with count 0 posts an empty
             // list.
             const auto& r = As<AuMsgAuxSends>(m);
             EXPECT_EQ(r.count, 2u);
             EXPECT_EQ(r.values[0].auxBusID, 2u);
             EXPECT_EQ(r.values[1].fControlValue, 0.3f);
         }},
        {"SetGameObjectAuxSendValues none", [] { return SetGameObjectAuxSendValues(9, nullptr, 0); }, 1, 18,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgAuxSends>(m).count, 0u); }},
        {"SetGameObjectOutputBusVolume", [] { return SetGameObjectOutputBusVolume(9, 0.5f); }, 1, 19,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgOutputBusVolume>(m).volume, 0.5f); }},
        {"SetObjectObstructionAndOcclusion",
         [&] { return SetObjectObstructionAndOcclusion(9, 8, 0.5f, nan); }, 1, 20,
         [](const AuQueuedMsg& m, i64) {
             // A NaN occlusion is posted unchanged, though SetAttenuationScalingFactor refuses
             // both NaN and 0.
             const auto& r = As<AuMsgObstructionOcclusion>(m);
             EXPECT_EQ(r.listener, 8u);
             EXPECT_EQ(r.obstruction, 0.5f);
             EXPECT_TRUE(std::isnan(r.occlusion));
         }},
        {"SetListenerPosition",
         [] {
             return SetListenerPosition({{0, 1, 1}, {0, 1, 0}, {4, 5, 6}}, 2);
         },
         1, 16,
         [](const AuQueuedMsg& m, i64) {
             // Front {0,1,1} loses its part along top {0,1,0}: {0,1,1} − {0,1,0} = {0,0,1}, which
             // already has length 1.
             const auto& r = As<AuMsgListenerPosition>(m);
             EXPECT_EQ(r.listener, 2u);
             EXPECT_TRUE(Same(r.position.OrientationFront, {0, 0, 1}));
             EXPECT_TRUE(Same(r.position.OrientationTop, {0, 1, 0}));
             EXPECT_TRUE(Same(r.position.Position, {4, 5, 6}));
         }},
        {"SetListenerPosition long top",
         [] {
             return SetListenerPosition({{0, 1, 1}, {0, 2, 0}, {0, 0, 0}}, 0);
         },
         1, 16,
         [](const AuQueuedMsg& m, i64) {
             // A top of length 2 is scaled to length 1, and the front is still {0,0,1}.
             const auto& r = As<AuMsgListenerPosition>(m);
             EXPECT_TRUE(Same(r.position.OrientationFront, {0, 0, 1}));
             EXPECT_TRUE(Same(r.position.OrientationTop, {0, 1, 0}));
         }},
        {"SetListenerPosition zero",
         [] {
             return SetListenerPosition({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 9);
         },
         1, 16,
         [](const AuQueuedMsg& m, i64) {
             // All-zero vectors are posted as zero rather than refused.
             const auto& r = As<AuMsgListenerPosition>(m);
             EXPECT_EQ(r.listener, 9u);
             EXPECT_TRUE(Same(r.position.OrientationFront, {0, 0, 0}));
         }},
        {"SetListenerScalingFactor 0", [] { return SetListenerScalingFactor(1, 0.0f); }, 31, -1, {}},
        {"SetListenerScalingFactor", [] { return SetListenerScalingFactor(1, 2.0f); }, 1, 35,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgListenerScaling>(m).factor, 2.0f); }},
        {"SetListenerSpatialization",
         [&] { return SetListenerSpatialization(2, true, AuChannelConfig::Anonymous(6), volumes); }, 1, 17,
         [&](const AuQueuedMsg& m, i64) {
             // The volumes are copied to a separate 16-byte-aligned buffer that the record owns,
             // six of them for the six-channel configuration.
             const auto& r = As<AuMsgListenerSpatialization>(m);
             EXPECT_EQ(r.listener, 2u);
             ASSERT_NE(r.pVolumes, nullptr);
             EXPECT_NE(r.pVolumes, volumes);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(r.pVolumes) % 16, 0u);
             EXPECT_EQ(memcmp(r.pVolumes, volumes, sizeof(volumes)), 0);
             EXPECT_EQ(r.channelConfig.uWord, 6u);
             EXPECT_TRUE(r.spatialized);
             EXPECT_TRUE(r.volumesGiven);
         }},
        {"SetListenerSpatialization no volumes", [] { return SetListenerSpatialization(2, false); }, 1, 17,
         [](const AuQueuedMsg& m, i64) {
             // Without volumes, no buffer is allocated and both flags are off.
             const auto& r = As<AuMsgListenerSpatialization>(m);
             EXPECT_EQ(r.pVolumes, nullptr);
             EXPECT_FALSE(r.spatialized);
             EXPECT_FALSE(r.volumesGiven);
         }},
        {"SetListenerPipeline", [] { return SetListenerPipeline(3, true, false); }, 1, 26,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgListenerPipeline>(m);
             EXPECT_EQ(r.listener, 3u);
             EXPECT_TRUE(r.audio);
             EXPECT_FALSE(r.motion);
         }},
        {"AddSecondaryOutput type 2",
         [] { return AddSecondaryOutput(1, AuAudioOutputType(2), 1); },
         0,
         -1,
         {}},
        {"AddSecondaryOutput main",
         [] { return AddSecondaryOutput(1, AuAudioOutputType_Main, 1); },
         31,
         -1,
         {}},
        {"AddSecondaryOutput mask 256",
         [] { return AddSecondaryOutput(1, AuAudioOutputType_SecondaryA, 256); },
         31,
         -1,
         {}},
        {"AddSecondaryOutput", [] { return AddSecondaryOutput(1, AuAudioOutputType_SecondaryA, 3); }, 1, 27,
         [](const AuQueuedMsg& m, i64) {
             // AddSecondaryOutput refuses the main output and a mask of 256, and posts nothing for
             // type 2. A posted add carries no init params. SecondaryA appears as 4, the same
             // value that SetSecondaryOutputVolume and SetPanningRule post as deviceType.
             const auto& r = As<AuMsgAddRemoveOutput>(m);
             EXPECT_EQ(r.listenerMask, 3u);
             EXPECT_EQ(r.pInitParams, nullptr);
             EXPECT_EQ(r.typeOrDevice, 4u);
             EXPECT_EQ(r.idOrPlayer, 1u);
             EXPECT_TRUE(r.add);
         }},
        {"RemoveSecondaryOutput main",
         [] { return RemoveSecondaryOutput(0, AuAudioOutputType_Main); },
         2,
         -1,
         {}},
        {"RemoveSecondaryOutput", [] { return RemoveSecondaryOutput(1, AuAudioOutputType_SecondaryB); }, 1,
         27,
         [](const AuQueuedMsg& m, i64) {
             // Removal posts the same record type as an add, told apart by add; SecondaryB appears
             // as 8. The main output cannot be removed.
             const auto& r = As<AuMsgAddRemoveOutput>(m);
             EXPECT_EQ(r.typeOrDevice, 8u);
             EXPECT_FALSE(r.add);
         }},
        {"SetSecondaryOutputVolume main",
         [] { return SetSecondaryOutputVolume(0, AuAudioOutputType_Main, 1); },
         2,
         -1,
         {}},
        {"SetSecondaryOutputVolume",
         [] { return SetSecondaryOutputVolume(1, AuAudioOutputType_SecondaryA, 0.5f); }, 1, 21,
         [](const AuQueuedMsg& m, i64) {
             // The main output's volume cannot be set through this export.
             const auto& r = As<AuMsgSecondaryOutputVolume>(m);
             EXPECT_EQ(r.deviceType, 4u);
             EXPECT_EQ(r.outputID, 1u);
             EXPECT_EQ(r.volume, 0.5f);
         }},
        {"SetPanningRule",
         [] { return SetPanningRule(AuPanningRule_Headphones, AuAudioOutputType_SecondaryA, 2); }, 1, 42,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgPanningRule>(m);
             EXPECT_EQ(r.outputID, 2u);
             EXPECT_EQ(r.deviceType, 4u);
             EXPECT_EQ(r.rule, AuPanningRule_Headphones);
         }},
        {"SetSpeakerAngles 2", [&] { return SetSpeakerAngles(angles, 2, 30); }, 31, -1, {}},
        {"SetSpeakerAngles null", [] { return SetSpeakerAngles(nullptr, 3, 30); }, 31, -1, {}},
        {"SetSpeakerAngles", [&] { return SetSpeakerAngles(angles, 3, 40); }, 1, 43,
         [&](const AuQueuedMsg& m, i64) {
             // The angles are copied out of the caller's array. With no output given, the record
             // names deviceType 16 and output 0. Two angles, or a null array, are refused.
             const auto& r = As<AuMsgSpeakerAngles>(m);
             ASSERT_NE(r.pAngles, angles);
             EXPECT_EQ(memcmp(r.pAngles, angles, sizeof(angles)), 0);
             EXPECT_EQ(r.count, 3u);
             EXPECT_EQ(r.heightAngle, 40.0f);
             EXPECT_EQ(r.deviceType, 16u);
             EXPECT_EQ(r.outputID, 0u);
         }},
        {"StartOutputCapture null", [] { return StartOutputCapture(nullptr); }, 31, -1, {}},
        {"StartOutputCapture", [] { return StartOutputCapture(L"capture.wav"); }, 1, 38,
         [](const AuQueuedMsg& m, i64) {
             // Start copies the file name into a string the record owns. Stop posts the same
             // record type with a null name.
             EXPECT_EQ(std::wstring(As<AuMsgOutputCapture>(m).pFileName), L"capture.wav");
         }},
        {"StopOutputCapture", [] { return StopOutputCapture(); }, 1, 38,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgOutputCapture>(m).pFileName, nullptr); }},
        {"AddOutputCaptureMarker empty", [] { return AddOutputCaptureMarker(""); }, 31, -1, {}},
        {"AddOutputCaptureMarker null", [] { return AddOutputCaptureMarker(nullptr); }, 31, -1, {}},
        {"AddOutputCaptureMarker", [] { return AddOutputCaptureMarker("door"); }, 1, 39,
         [](const AuQueuedMsg& m, i64) { EXPECT_STREQ(As<AuMsgOutputCaptureMarker>(m).pText, "door"); }},
        {"SetBusEffect", [] { return SetBusEffect(7u, 1, 99); }, 1, 40,
         [](const AuQueuedMsg& m, i64) {
             // Setting by ID marks the node as a bus. A wide name becomes the same ID as the
             // narrow one, SetActorMixerEffect posts the same record with isBus 0, and a null name
             // is refused.
             const auto& r = As<AuMsgSetEffect>(m);
             EXPECT_EQ(r.nodeID, 7u);
             EXPECT_EQ(r.slot, 1u);
             EXPECT_EQ(r.effectID, 99u);
             EXPECT_EQ(r.isBus, 1u);
         }},
        {"SetBusEffect null name", [&] { return SetBusEffect(nullName, 1, 99); }, 15, -1, {}},
        {"SetBusEffect wide name", [] { return SetBusEffect(L"Named", 2, 3); }, 1, 40,
         [&](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgSetEffect>(m).nodeID, named); }},
        {"SetActorMixerEffect", [] { return SetActorMixerEffect(8, 0, 5); }, 1, 40,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgSetEffect>(m).isBus, 0u); }},
        {"SetMixer", [] { return SetMixer(7u, 99); }, 1, 41,
         [](const AuQueuedMsg& m, i64) {
             // An empty name is posted as kEmptyNameID rather than refused; a null wide name is
             // refused.
             const auto& r = As<AuMsgSetMixer>(m);
             EXPECT_EQ(r.nodeID, 7u);
             EXPECT_EQ(r.mixerID, 99u);
             EXPECT_EQ(r.isBus, 1u);
         }},
        {"SetMixer empty name", [] { return SetMixer("", 1); }, 1, 41,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgSetMixer>(m).nodeID, kEmptyNameID); }},
        {"SetMixer null name", [&] { return SetMixer(nullWide, 1); }, 15, -1, {}},
        {"SetRandomSeed", [] { return (SetRandomSeed(42), 1); }, 1, 46,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgRandomSeed>(m).seed, 42u); }},
        {"PostTrigger", [] { return PostTrigger(5u, 9); }, 1, 10,
         [](const AuQueuedMsg& m, i64) {
             // An empty trigger name is posted as kEmptyNameID; a null one is refused.
             EXPECT_EQ(As<AuMsgTrigger>(m).gameObjID, 9u);
             EXPECT_EQ(As<AuMsgTrigger>(m).triggerID, 5u);
         }},
        {"PostTrigger empty name", [] { return PostTrigger("", 9); }, 1, 10,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgTrigger>(m).triggerID, kEmptyNameID); }},
        {"PostTrigger null name", [&] { return PostTrigger(nullName, 9); }, 15, -1, {}},
        {"StopAll", [] { return (StopAll(), 1); }, 1, 25,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgStopAll>(m).gameObjID, kAll); }},
        {"StopAll one", [] { return (StopAll(9), 1); }, 1, 25,
         [](const AuQueuedMsg& m, i64) { EXPECT_EQ(As<AuMsgStopAll>(m).gameObjID, 9u); }},
        {"StopPlayingID 0", [] { return (StopPlayingID(0, 100), 1); }, 1, -1, {}},
        {"StopPlayingID", [] { return (StopPlayingID(77, -5, AuCurveInterpolation_EaseInQuad), 1); }, 1, 30,
         [](const AuQueuedMsg& m, i64) {
             // StopPlayingID with ID 0 posts nothing. A negative transition is posted unchanged.
             const auto& r = As<AuMsgStopPlayingID>(m);
             EXPECT_EQ(r.playingID, 77u);
             EXPECT_EQ(r.transitionMs, -5);
             EXPECT_EQ(r.curve, AuCurveInterpolation_EaseInQuad);
         }},
        {"PostEvent unknown", [] { return PostEvent(kEventID + 1, 9); }, 0, -1, {}},
        {"PostEvent null name", [&] { return PostEvent(nullName, 9); }, 0, -1, {}},
        {"PostEvent sources without array",
         [] { return PostEvent(kEventID, 9, 0, nullptr, nullptr, 1, nullptr); },
         0,
         -1,
         {}},
        {"PostEvent", [&] { return PostEvent(kEventID, 9, 0, nullptr, nullptr, 1, &external, 55); },
         std::nullopt, 1,
         [&](const AuQueuedMsg& m, i64 id) {
             // Unknown events, null names, and a source count without an array all return 0 and
             // post nothing. A posted event carries a new playing ID that is already live, the
             // custom parameter, and a copy of the external sources whose file name is a separate
             // string.
             const auto& r = As<AuMsgEvent>(m);
             EXPECT_EQ(r.head.gameObjID, 9u);
             EXPECT_EQ(r.head.playingID, static_cast<u32>(id));
             EXPECT_EQ(r.head.customParam, 55u);
             EXPECT_EQ(r.pEvent, m_event);
             ASSERT_NE(r.head.pExternalSources, nullptr);
             ASSERT_EQ(r.head.pExternalSources->Count(), 1u);
             const AuExternalSourceInfo& copy = (*r.head.pExternalSources)[0];
             EXPECT_EQ(copy.iExternalSrcCookie, 7u);
             EXPECT_NE(copy.szFile, external.szFile);
             EXPECT_EQ(std::wstring(copy.szFile), L"x.wav");
             EXPECT_TRUE(m_playing.IsLive(static_cast<u32>(id)));
         }},
        {"ExecuteActionOnEvent unknown",
         [] { return ExecuteActionOnEvent(kEventID + 1, AuActionOnEventType_Stop); },
         2,
         -1,
         {}},
        {"ExecuteActionOnEvent",
         [] {
             return ExecuteActionOnEvent(kEventID, AuActionOnEventType_Pause, 9, 100,
                                         AuCurveInterpolation_SmoothS, 77);
         },
         1, 31,
         [&](const AuQueuedMsg& m, i64) {
             // An unknown event is refused; Pause arrives as action kind 1.
             const auto& r = As<AuMsgEventAction>(m);
             EXPECT_EQ(r.pEvent, m_event);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.actionKind, 1u);
             EXPECT_EQ(r.transitionMs, 100);
             EXPECT_EQ(r.curve, AuCurveInterpolation_SmoothS);
             EXPECT_EQ(r.playingID, 77u);
         }},
        {"SeekOnEvent unknown", [] { return SeekOnEvent(kEventID + 1, 9, 10); }, 2, -1, {}},
        {"SeekOnEvent ms", [] { return SeekOnEvent(kEventID, 9, 1500, true, 3); }, 1, 36,
         [](const AuQueuedMsg& m, i64) {
             // The integer overload fills the millisecond member and the float overload fills the
             // fraction member; isFraction tells them apart.
             const auto& r = As<AuMsgSeek>(m);
             EXPECT_EQ(r.position.ms, 1500);
             EXPECT_FALSE(r.isFraction);
             EXPECT_TRUE(r.snapToMarker);
             EXPECT_EQ(r.playingID, 3u);
         }},
        {"SeekOnEvent fraction", [] { return SeekOnEvent(kEventID, 9, 0.25f); }, 1, 36,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgSeek>(m);
             EXPECT_EQ(r.position.fraction, 0.25f);
             EXPECT_TRUE(r.isFraction);
             EXPECT_FALSE(r.snapToMarker);
         }},
        {"PlaySourcePlugin", [] { return PlaySourcePlugin(100, 64, 9); }, std::nullopt, 37,
         [](const AuQueuedMsg& m, i64 id) {
             // Starting a plug-in takes a new playing ID and carries no external sources.
             // StopSourcePlugin posts the same record type with stop set, every game object, and
             // the given playing ID.
             const auto& r = As<AuMsgSourcePlugin>(m);
             EXPECT_EQ(r.head.gameObjID, 9u);
             EXPECT_EQ(r.head.playingID, static_cast<u32>(id));
             EXPECT_EQ(r.head.pExternalSources, nullptr);
             EXPECT_EQ(r.pluginID, 100u);
             EXPECT_EQ(r.companyID, 64u);
             EXPECT_EQ(r.stop, 0u);
         }},
        {"StopSourcePlugin", [] { return StopSourcePlugin(100, 64, 55); }, 1, 37,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgSourcePlugin>(m);
             EXPECT_EQ(r.head.gameObjID, kAll);
             EXPECT_EQ(r.head.playingID, 55u);
             EXPECT_EQ(r.stop, 1u);
         }},
        {"SetState none", [&] { return SetState(1u, none); }, 1, 7,
         [](const AuQueuedMsg& m, i64) {
             // The ID of "none" is posted as state 0. Public SetState clears both flags;
             // SetStateInternal passes them through.
             const auto& r = As<AuMsgSetState>(m);
             EXPECT_EQ(r.groupID, 1u);
             EXPECT_EQ(r.stateID, 0u);
             EXPECT_FALSE(r.flagA);
             EXPECT_FALSE(r.flagB);
         }},
        {"SetState names", [] { return SetState("Named", "none"); }, 1, 7,
         [&](const AuQueuedMsg& m, i64) {
             EXPECT_EQ(As<AuMsgSetState>(m).groupID, named);
             EXPECT_EQ(As<AuMsgSetState>(m).stateID, 0u);
         }},
        {"SetState null name", [&] { return SetState(nullName, "x"); }, 15, -1, {}},
        {"SetStateInternal", [] { return SetStateInternal(1, 2, true, false); }, 1, 7,
         [](const AuQueuedMsg& m, i64) {
             EXPECT_TRUE(As<AuMsgSetState>(m).flagA);
             EXPECT_FALSE(As<AuMsgSetState>(m).flagB);
         }},
        {"SetSwitch", [] { return SetSwitch(3u, 4u, 9); }, 1, 8,
         [](const AuQueuedMsg& m, i64) {
             // An empty group name becomes kEmptyNameID; a null state name is refused.
             const auto& r = As<AuMsgSetSwitch>(m);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.groupID, 3u);
             EXPECT_EQ(r.stateID, 4u);
         }},
        {"SetSwitch empty group", [] { return SetSwitch("", "Named", 9); }, 1, 8,
         [&](const AuQueuedMsg& m, i64) {
             EXPECT_EQ(As<AuMsgSetSwitch>(m).groupID, kEmptyNameID);
             EXPECT_EQ(As<AuMsgSetSwitch>(m).stateID, named);
         }},
        {"SetSwitch null state", [&] { return SetSwitch(L"g", nullWide, 9); }, 15, -1, {}},
        {"SetRTPCValue", [] { return SetRTPCValue(5u, 0.5f, 9, 0, AuCurveInterpolation_EaseOutSine, false); },
         1, 2,
         [](const AuQueuedMsg& m, i64) {
             // With no transition and no bypass, the plain record is posted. Bypass, or any
             // non-zero transition such as -20, switches to the record with a transition, and a
             // NaN value passes through.
             const auto& r = As<AuMsgSetRTPC>(m);
             EXPECT_EQ(r.paramID, 5u);
             EXPECT_EQ(r.value, 0.5f);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.playingID, 0u);
         }},
        {"SetRTPCValue bypass",
         [] { return SetRTPCValue(5u, 0.5f, 9, 0, AuCurveInterpolation_EaseOutSine, true); }, 1, 3,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgSetRTPCWithTransition>(m);
             EXPECT_EQ(r.transitionMs, 0);
             EXPECT_EQ(r.curve, AuCurveInterpolation_EaseOutSine);
             EXPECT_TRUE(r.bypass);
         }},
        {"SetRTPCValue timed NaN", [&] { return SetRTPCValue(5u, nan, kAll, -20); }, 1, 3,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgSetRTPCWithTransition>(m);
             EXPECT_TRUE(std::isnan(r.value));
             EXPECT_EQ(r.gameObjID, kAll);
             EXPECT_EQ(r.transitionMs, -20);
             EXPECT_FALSE(r.bypass);
         }},
        {"SetRTPCValue null name", [&] { return SetRTPCValue(nullName, 1.0f); }, 15, -1, {}},
        {"SetRTPCValueByPlayingID ended",
         [] { return SetRTPCValueByPlayingID(5u, 1.0f, 999999); },
         31,
         -1,
         {}},
        {"SetRTPCValueByPlayingID", [&] { return SetRTPCValueByPlayingID(L"Named", 1.0f, live); }, 1, 2,
         [&](const AuQueuedMsg& m, i64) {
             // An ended playing ID is refused. A live one posts the plain record with the game
             // object that the playing-ID manager holds for it, 9 here.
             const auto& r = As<AuMsgSetRTPC>(m);
             EXPECT_EQ(r.paramID, named);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.playingID, live);
         }},
        {"ResetRTPCValue", [] { return ResetRTPCValue(5u, 9); }, 1, 5,
         [](const AuQueuedMsg& m, i64) {
             // Resets follow the same split: a plain reset without transition or bypass, and the
             // record with a transition otherwise.
             const auto& r = As<AuMsgResetRTPC>(m);
             EXPECT_EQ(r.paramID, 5u);
             EXPECT_EQ(r.gameObjID, 9u);
             EXPECT_EQ(r.playingID, 0u);
         }},
        {"ResetRTPCValue timed", [] { return ResetRTPCValue(5u, 9, 30, AuCurveInterpolation_EaseInCubic); },
         1, 6,
         [](const AuQueuedMsg& m, i64) {
             const auto& r = As<AuMsgResetRTPCWithTransition>(m);
             EXPECT_EQ(r.transitionMs, 30);
             EXPECT_EQ(r.curve, AuCurveInterpolation_EaseInCubic);
         }},
        {"ResetRTPCValue bypass",
         [] { return ResetRTPCValue("Named", 9, 0, AuCurveInterpolation_Linear, true); }, 1, 6,
         [](const AuQueuedMsg& m, i64) { EXPECT_TRUE(As<AuMsgResetRTPCWithTransition>(m).bypass); }},
        {"AddPlayerMotionDevice player 4",
         [] { return AU::MotionEngine::AddPlayerMotionDevice(4, 0, 406); },
         2,
         -1,
         {}},
        {"AddPlayerMotionDevice",
         [&] { return AU::MotionEngine::AddPlayerMotionDevice(1, 0, 0x10196, initParams); }, 1, 27,
         [&](const AuQueuedMsg& m, i64) {
             // Player 4 is refused. The init-params pointer is posted as is, in the same record
             // type that secondary outputs use.
             const auto& r = As<AuMsgAddRemoveOutput>(m);
             EXPECT_EQ(r.pInitParams, initParams);
             EXPECT_EQ(r.typeOrDevice, 406u);
             EXPECT_EQ(r.idOrPlayer, 1u);
             EXPECT_TRUE(r.add);
         }},
        {"RemovePlayerMotionDevice player 4",
         [] { return (AU::MotionEngine::RemovePlayerMotionDevice(4, 0, 406), 1); },
         1,
         -1,
         {}},
        {"RemovePlayerMotionDevice",
         [] { return (AU::MotionEngine::RemovePlayerMotionDevice(3, 0, 406), 1); }, 1, 27,
         [](const AuQueuedMsg& m, i64) {
             // Removal for player 4 posts nothing and has no result to report it.
             EXPECT_EQ(As<AuMsgAddRemoveOutput>(m).idOrPlayer, 3u);
             EXPECT_FALSE(As<AuMsgAddRemoveOutput>(m).add);
         }},
        {"SetPlayerListener player 4",
         [] { return (AU::MotionEngine::SetPlayerListener(4, 0), 1); },
         1,
         -1,
         {}},
        {"SetPlayerListener listener 8",
         [] { return (AU::MotionEngine::SetPlayerListener(0, 8), 1); },
         1,
         -1,
         {}},
        {"SetPlayerListener", [] { return (AU::MotionEngine::SetPlayerListener(3, 7), 1); }, 1, 28,
         [](const AuQueuedMsg& m, i64) {
             // SetPlayerListener posts nothing for player 4 or listener 8, without reporting it.
             EXPECT_EQ(As<AuMsgMotionPlayerListener>(m).player, 3u);
             EXPECT_EQ(As<AuMsgMotionPlayerListener>(m).listener, 7u);
         }},
        {"SetPlayerVolume player 4", [] { return (AU::MotionEngine::SetPlayerVolume(4, -3), 1); }, 1, -1, {}},
        {"SetPlayerVolume", [] { return (AU::MotionEngine::SetPlayerVolume(2, -3), 1); }, 1, 29,
         [](const AuQueuedMsg& m, i64) {
             // Player 4 posts nothing; here the integer volume arrives as a float.
             EXPECT_EQ(As<AuMsgMotionPlayerVolume>(m).volume, -3.0f);
             EXPECT_EQ(As<AuMsgMotionPlayerVolume>(m).player, 2u);
         }},
    };

    // Each row runs alone: make the call, compare the result, list the ring and check its one
    // record. The ring is then drained, so the next row starts empty and nothing stays owned.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const i64 result = row.call();
        // For nullopt rows, a new playing ID only has to be non-zero.
        if (row.result)
            EXPECT_EQ(result, *row.result);
        else
            EXPECT_NE(result, 0);
        const std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
        if (row.type < 0) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0]->type, row.type);
            // Every record's size is a multiple of 8 and holds at least four bytes of payload
            // after the header.
            EXPECT_EQ(records[0]->size % 8, 0u);
            EXPECT_GE(records[0]->size, sizeof(AuQueuedMsg) + 4);
            if (row.check) row.check(*records[0], result);
        }
        Drain();
    }
    // Gives back the pending action that the live ID holds, so TearDown finds no playing records.
    m_playing.RemovePendingAction(live);
}

TEST_F(ExportsTest, PlayingIDsIncreaseStrictly) {
    const AuPlayingID first = PostEvent(kEventID, 9);
    const AuPlayingID second = PostEvent(kEventID, 9);
    EXPECT_NE(first, 0u);
    // Consecutive posts take increasing IDs.
    EXPECT_GT(second, first);
}

TEST_F(ExportsTest, PlayingIDsSkipZeroWhenTheyWrap) {
    const AuPlayingID before = g_PlayingID.load();
    // With the counter at its maximum, the next ID wraps past 0 to 1. The counter is put back
    // afterwards.
    g_PlayingID.store(0xFFFFFFFF);
    EXPECT_EQ(PlaySourcePlugin(1, 2, 9), 1u);
    g_PlayingID.store(before);
}

// Takes every block of the pool but the given sizes, which stay free for the allocations the
// test wants to succeed; everything is given back at the end.
class PoolFiller {
public:
    // Each kept block is allocated first, with a 16-byte spacer after it. The rest of the pool is
    // taken next, and the kept blocks are freed last, which leaves holes of just those sizes.
    PoolFiller(AuMemPoolId pool, std::vector<u32> keepFree) : m_pool(pool) {
        std::vector<void*> kept;
        for (u32 size : keepFree) {
            kept.push_back(AU::MemoryMgr::Malloc(pool, size));
            // A spacer keeps the kept blocks from merging.
            m_blocks.push_back(AU::MemoryMgr::Malloc(pool, 16));
        }
        // Goes from the largest size down, so big regions are taken in large blocks and what
        // remains is taken 16 bytes at a time until even that fails.
        for (u32 size : {4096u, 256u, 16u})
            while (void* block = AU::MemoryMgr::Malloc(pool, size))
                m_blocks.push_back(block);
        for (void* block : kept)
            AU::MemoryMgr::Free(pool, block);
    }
    // The kept blocks were freed in the constructor, so only m_blocks holds what is left to give
    // back.
    ~PoolFiller() {
        for (void* block : m_blocks)
            AU::MemoryMgr::Free(m_pool, block);
    }

private:
    AuMemPoolId m_pool;
    std::vector<void*> m_blocks;
};

// PostEvent copies the one external source and its name into the two holes, but the playing-ID
// record cannot be allocated. The call returns 0 and leaves the reserved record as Cancelled.
TEST_F(ExportsTest, AnEventThePlayingIDManagerRefusesIsWithdrawnAndReleased) {
    const AuExternalSourceInfo external{7, 1, L"x.wav", nullptr, 0, 0};
    const u32 released = au_test::g_released.load();
    {
        // Room for the source array and its copied name, none for the playing-ID record.
        PoolFiller filler(g_DefaultPoolId, {8 + sizeof(AuExternalSourceInfo), 6 * sizeof(wchar_t)});
        // "x.wav" is five wide characters plus the terminator, hence the second hole of 6 wide
        // characters.
        EXPECT_EQ(PostEvent(kEventID, 9, 0, nullptr, nullptr, 1, &external), 0u);
        const std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->type, AuQueuedMsgType_Cancelled);
    }
    // The one reference the post took on the fake event has been released, and no playing-ID
    // record remains.
    EXPECT_EQ(au_test::g_released.load(), released + 1);
    EXPECT_EQ(m_playing.NumRecords(), 0u);
    // Drain runs only after the filler has given the pool back.
    Drain();
}

// Each export reserves its record before copying. Filling the engine pool fails the volume copy,
// filling the default pool fails the angle copy, and both records are left Cancelled in posting
// order.
TEST_F(ExportsTest, CopiesThatCannotBeMadeAfterReservingWithdrawTheRecord) {
    const f32 volumes[2] = {-3, -6};
    const f32 angles[4] = {30, 60, 110, 150};
    {
        PoolFiller filler(g_LEngineDefaultPoolId, {});
        EXPECT_EQ(SetListenerSpatialization(1, true, AuChannelConfig::Anonymous(2), volumes),
                  AuResultNoMemory);
    }
    {
        PoolFiller filler(g_DefaultPoolId, {});
        EXPECT_EQ(SetSpeakerAngles(angles, 4, 0), AuResultNoMemory);
    }
    const std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->type, AuQueuedMsgType_Cancelled);
    EXPECT_EQ(records[1]->type, AuQueuedMsgType_Cancelled);
    const u64 executed = m_mgr.ExecutedMsgCount();
    Drain();
    EXPECT_EQ(m_mgr.ExecutedMsgCount(), executed + 3); // two skipped, one end of frame
}

TEST_F(ExportsTest, VolumeThresholdAndVoiceLimitPriorities) {
    AuEngineSettings::Reset();
    // After Reset, the threshold is -96.3 dB and its linear value is exactly 1/65536.
    EXPECT_EQ(AuEngineSettings::VolumeThresholdDb(), -96.3f);
    EXPECT_EQ(AuEngineSettings::VolumeThresholdLinear(), 1.0f / 65536.0f);

    struct Case {
        const char* name;
        std::function<AURESULT()> call;
        AURESULT result;
        f32 db;
    };
    // Refused values leave the setting unchanged. A bank value holds against a later value at
    // priority 3. A game value replaces a bank value, and a later bank value does not replace it.
    const Case cases[] = {
        {"below the range", [] { return SetVolumeThreshold(-100.0f); }, AuResultInvalidParameter, -96.3f},
        {"above 0", [] { return SetVolumeThreshold(0.5f); }, AuResultInvalidParameter, -96.3f},
        {"NaN", [] { return SetVolumeThreshold(std::nanf("")); }, AuResultInvalidParameter, -96.3f},
        {"bank at 2", [] { return SetVolumeThresholdInternal(-50.0f, AU_SETTING_PRIORITY_BANK); },
         AuResultSuccess, -50.0f},
        {"initial 3 after the bank", [] { return SetVolumeThresholdInternal(-40.0f, 3); }, AuResultSuccess,
         -50.0f},
        {"game after the bank", [] { return SetVolumeThreshold(-60.0f); }, AuResultSuccess, -60.0f},
        {"bank after the game", [] { return SetVolumeThresholdInternal(-30.0f, AU_SETTING_PRIORITY_BANK); },
         AuResultSuccess, -60.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(AuEngineSettings::VolumeThresholdDb(), c.db) << c.name;
    }
    ASSERT_EQ(SetVolumeThreshold(-96.3f), AuResultSuccess);
    // Set explicitly, -96.3 dB gives 10^(-96.3/20) ≈ 1.531e-5, kept no smaller than AuDbToLinear's
    // value. This is no longer the 1/65536 ≈ 1.526e-5 that Reset gives.
    const f32 exact = static_cast<f32>(std::pow(10.0, -96.3f / 20.0));
    EXPECT_EQ(AuEngineSettings::VolumeThresholdLinear(), std::max(exact, AuDbToLinear(-96.3f)));
    EXPECT_NEAR(AuEngineSettings::VolumeThresholdLinear(), 1.531e-5f, 0.001e-5f);
    EXPECT_NE(AuEngineSettings::VolumeThresholdLinear(), 1.0f / 65536.0f);

    // The voice limit follows the same rules: 0 is refused, bank 40 is taken, game 20 replaces it,
    // and a later bank 30 does not.
    EXPECT_EQ(SetMaxNumVoicesLimit(0), AuResultInvalidParameter);
    EXPECT_EQ(AuEngineSettings::MaxNumVoices(), AU_DEFAULT_MAX_NUM_VOICES);
    EXPECT_EQ(SetMaxNumVoicesLimitInternal(40, AU_SETTING_PRIORITY_BANK), AuResultSuccess);
    EXPECT_EQ(AuEngineSettings::MaxNumVoices(), 40u);
    EXPECT_EQ(SetMaxNumVoicesLimit(20), AuResultSuccess);
    EXPECT_EQ(SetMaxNumVoicesLimitInternal(30, AU_SETTING_PRIORITY_BANK), AuResultSuccess);
    EXPECT_EQ(AuEngineSettings::MaxNumVoices(), 20u);
    // Resets again so the settings, which are global, do not carry into other tests.
    AuEngineSettings::Reset();
}

// Where First and Second write. Each test points it at its own vector and clears it at the end.
std::vector<int>* g_calls = nullptr;
void First(bool last) {
    g_calls->push_back(last ? -1 : 1);
}
void Second(bool last) {
    g_calls->push_back(last ? -2 : 2);
}

// Behavioral extensions and global callbacks share one list: UnregisterGlobalCallback removes what
// AddBehavioralExtension added, and the walk calls the newest first.
TEST_F(ExportsTest, BehavioralExtensionsRunNewestFirst) {
    std::vector<int> calls;
    g_calls = &calls;
    // Removing an extension that was never added fails.
    EXPECT_EQ(RemoveBehavioralExtension(First), AuResultFail);
    ASSERT_EQ(AddBehavioralExtension(First), AuResultSuccess);
    ASSERT_EQ(AddBehavioralExtension(Second), AuResultSuccess);
    AuSoundEngineInternal::CallGlobalCallbacks(false);
    EXPECT_EQ(calls, (std::vector<int>{2, 1}));
    EXPECT_EQ(RemoveBehavioralExtension(Second), AuResultSuccess);
    // A second removal of the same extension fails.
    EXPECT_EQ(RemoveBehavioralExtension(Second), AuResultFail);
    EXPECT_EQ(UnregisterGlobalCallback(First), AuResultSuccess);
    calls.clear();
    AuSoundEngineInternal::CallGlobalCallbacks(false);
    EXPECT_TRUE(calls.empty());
    g_calls = nullptr;
}

// A callback that removes extensions from inside the walk: what it removes below itself is not
// called, what stays is called once, and nothing past the array's end is read.
struct RemovalCase {
    const char* name;
    std::vector<int> removedByThird; // 1, 2 or 3: which of the three the newest removes
    std::vector<int> calls;
};
// The case from which RemovalThird reads its removals.
const RemovalCase* g_removal = nullptr;
void RemovalFirst(bool) {
    g_calls->push_back(1);
}
void RemovalSecond(bool) {
    g_calls->push_back(2);
}
// Runs first, being the newest, and removes the listed extensions in order. Each removal must
// succeed, so a case names each extension at most once.
void RemovalThird(bool) {
    g_calls->push_back(3);
    static const AuGlobalCallbackFunc kAll[3] = {RemovalFirst, RemovalSecond, RemovalThird};
    for (int which : g_removal->removedByThird)
        EXPECT_EQ(RemoveBehavioralExtension(kAll[which - 1]), AuResultSuccess);
}

// For example, in "the one below it" Third runs, removes Second, and the walk goes on to First,
// giving {3, 1}. When Third removes itself, the others are still called: {3, 2, 1}.
TEST_F(ExportsTest, AnExtensionThatRemovesExtensionsDuringTheWalkLeavesEachOthersCallOnce) {
    const RemovalCase cases[] = {
        {"itself", {3}, {3, 2, 1}},
        {"the one below it", {2}, {3, 1}},
        {"the oldest", {1}, {3, 2}},
        {"both below it", {2, 1}, {3}},
        {"the oldest, then itself", {1, 3}, {3, 2}},
        {"every one", {1, 2, 3}, {3}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> calls;
        g_calls = &calls;
        g_removal = &c;
        ASSERT_EQ(AddBehavioralExtension(RemovalFirst), AuResultSuccess);
        ASSERT_EQ(AddBehavioralExtension(RemovalSecond), AuResultSuccess);
        ASSERT_EQ(AddBehavioralExtension(RemovalThird), AuResultSuccess);
        AuSoundEngineInternal::CallGlobalCallbacks(false);
        EXPECT_EQ(calls, c.calls);
        // Results are ignored because the case has already removed some of these.
        RemoveBehavioralExtension(RemovalFirst);
        RemoveBehavioralExtension(RemovalSecond);
        RemoveBehavioralExtension(RemovalThird);
    }
    g_removal = nullptr;
    g_calls = nullptr;
}

} // namespace

namespace {

namespace Sequence = AU::SoundEngine::DynamicSequence;

// Looks the sequence up and drops the lookup's reference at once, so m_lRef read through the
// pointer counts only the other references. Returns null once the index no longer has the
// sequence.
CAuDynamicSequence* SequenceIn(CAuObjectIndex& index, AuPlayingID id) {
    auto* sequence = static_cast<CAuDynamicSequence*>(index.GetPtrAndAddRef(AuIndexDynamicSequences, id));
    if (sequence) sequence->Release();
    return sequence;
}

TEST_F(ExportsTest, DynamicSequenceExportsPostTheirCommandsUntilTheSequenceIsClosed) {
    const AuPlayingID id = Sequence::Open(9, AU_EndOfDynamicSequenceItem, nullptr, nullptr,
                                          Sequence::DynamicSequenceType_SampleAccurate);
    ASSERT_NE(id, 0u);
    // Both opens post a record, hence two below. The second sequence stays open until TearDown
    // releases it.
    EXPECT_EQ(Sequence::Open(9), id + 1) << "each open takes a new playing ID";
    std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0]->type, AuQueuedMsgType_OpenDynamicSequence);
    const auto& open = As<AuMsgOpenDynamicSequence>(*records[0]);
    EXPECT_EQ(open.head.gameObjID, 9u);
    EXPECT_EQ(open.head.playingID, id);
    EXPECT_EQ(open.head.pExternalSources, nullptr);
    EXPECT_EQ(open.pSequence, SequenceIn(m_index, id));
    EXPECT_EQ(open.pSequence->m_lRef, 2u) << "its own and the message's";
    EXPECT_TRUE(m_playing.IsLive(id));
    // The new playing ID is bound to game object 9.
    EXPECT_EQ(m_playing.GetGameObjFromPlayingID(id), 9u);
    Drain();

    struct Command {
        const char* name;
        std::function<AURESULT()> call;
        u32 command;
        i32 transitionMs;
        AuCurveInterpolation curve;
    };
    // Each command posts one command record with its code, transition and curve; break and close
    // carry 0 ms and Linear.
    const Command commands[] = {
        {"play", [&] { return Sequence::Play(id, 10, AuCurveInterpolation_EaseOutCubic); }, 0, 10,
         AuCurveInterpolation_EaseOutCubic},
        {"pause", [&] { return Sequence::Pause(id, 20, AuCurveInterpolation_EaseInQuad); }, 1, 20,
         AuCurveInterpolation_EaseInQuad},
        {"resume", [&] { return Sequence::Resume(id, 30, AuCurveInterpolation_EaseOutSine); }, 2, 30,
         AuCurveInterpolation_EaseOutSine},
        {"stop", [&] { return Sequence::Stop(id, 40, AuCurveInterpolation_SmoothS); }, 4, 40,
         AuCurveInterpolation_SmoothS},
        {"break", [&] { return Sequence::Break(id); }, 5, 0, AuCurveInterpolation_Linear},
        {"close", [&] { return Sequence::Close(id); }, 3, 0, AuCurveInterpolation_Linear},
    };
    for (const Command& c : commands) {
        ASSERT_EQ(c.call(), AuResultSuccess) << c.name;
        records = Inspect(m_mgr);
        ASSERT_EQ(records.size(), 1u) << c.name;
        ASSERT_EQ(records[0]->type, AuQueuedMsgType_DynamicSequenceCmd) << c.name;
        const auto& p = As<AuMsgDynamicSequenceCmd>(*records[0]);
        EXPECT_EQ(p.pSequence, SequenceIn(m_index, id)) << c.name;
        EXPECT_EQ(p.command, c.command) << c.name;
        EXPECT_EQ(p.transitionMs, c.transitionMs) << c.name;
        EXPECT_EQ(p.curve, c.curve) << c.name;
        // Draining after each command keeps exactly one record in the ring for the next check.
        Drain();
    }
    // Closed: every command is refused and nothing is posted; a stopped sequence that is closed
    // lets its playing ID go.
    for (const Command& c : commands)
        EXPECT_EQ(c.call(), AuResultFail) << c.name;
    EXPECT_TRUE(Inspect(m_mgr).empty());
    // The sequence was stopped before it was closed, so its playing ID and its index entry are
    // both gone.
    EXPECT_FALSE(m_playing.IsLive(id));
    EXPECT_EQ(SequenceIn(m_index, id), nullptr);
    // An unknown playing ID.
    for (const Command& c : commands)
        EXPECT_EQ(c.call(), AuResultFail) << c.name;
    // Locking or unlocking an unknown ID, or ID 0, fails without posting anything.
    EXPECT_EQ(Sequence::LockPlaylist(id), nullptr);
    EXPECT_EQ(Sequence::UnlockPlaylist(id), AuResultFail);
    EXPECT_EQ(Sequence::LockPlaylist(0), nullptr);
    EXPECT_TRUE(Inspect(m_mgr).empty());
}

TEST_F(ExportsTest, UnlockingAPlaylistRestartsOnlyAWaitingSequence) {
    const AuPlayingID id = Sequence::Open(9);
    ASSERT_NE(id, 0u);
    Drain();
    EXPECT_EQ(Sequence::UnlockPlaylist(id), AuResultFail) << "not locked";
    Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(SequenceIn(m_index, id)->m_lRef, 2u) << "the lock keeps a reference";
    ASSERT_TRUE(playlist->Append(0x200));
    // Unlocking drops the lock's reference.
    EXPECT_EQ(Sequence::UnlockPlaylist(id), AuResultSuccess);
    EXPECT_EQ(SequenceIn(m_index, id)->m_lRef, 1u);
    EXPECT_TRUE(Inspect(m_mgr).empty()) << "a stopped sequence is not restarted";
    // Played without a registered game object, it waits for items it cannot play.
    ASSERT_EQ(Sequence::Play(id), AuResultSuccess);
    Drain();
    EXPECT_EQ(SequenceIn(m_index, id)->GetState(), CAuDynamicSequence::kWaiting);
    playlist = Sequence::LockPlaylist(id);
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(Sequence::UnlockPlaylist(id), AuResultSuccess);
    // Unlocking a waiting sequence posts command 6 to it, with the message's own reference.
    const std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0]->type, AuQueuedMsgType_DynamicSequenceCmd);
    EXPECT_EQ(As<AuMsgDynamicSequenceCmd>(*records[0]).command, 6u);
    EXPECT_EQ(As<AuMsgDynamicSequenceCmd>(*records[0]).pSequence->m_lRef, 2u) << "the message holds its own";
    Drain();
}

TEST_F(ExportsTest, ADynamicSequenceThePlayingIDManagerRefusesIsWithdrawnAndReleased) {
    {
        // Room for the sequence, none for the playing-ID record. A request is first rounded to
        // its size class (eight per doubling above 128 bytes), and the pool's good-fit search
        // asks for up to 1/32 more than that: a free block of just the size may not do.
        constexpr u32 kSize = sizeof(CAuDynamicSequence);
        // For a sequence of 200 bytes, bit_floor gives 128, so the step is 16. The size rounds to
        // 208, and the hole is 208 + 208/32 = 214.
        constexpr u32 kStep = kSize > 128 ? std::bit_floor(kSize) / 8 : 8;
        constexpr u32 kSequence = (kSize + kStep - 1) / kStep * kStep;
        PoolFiller filler(g_DefaultPoolId, {kSequence + kSequence / 32});
        // The sequence fits but its playing-ID record does not, so Open returns 0 and its record
        // is withdrawn.
        EXPECT_EQ(Sequence::Open(9), 0u);
        const std::vector<const AuQueuedMsg*> records = Inspect(m_mgr);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->type, AuQueuedMsgType_Cancelled);
    }
    // The sequence is gone from the index, and no playing-ID record is left.
    EXPECT_EQ(m_index.Table(AuIndexDynamicSequences).Count(), 0u);
    EXPECT_EQ(m_playing.NumRecords(), 0u);
    Drain();
}

TEST_F(ExportsTest, PlaylistsGrowAndEditInOrder) {
    Sequence::Playlist playlist;
    int info[3] = {};
    ASSERT_TRUE(playlist.Append(1, 10, &info[0]));
    ASSERT_TRUE(playlist.Append(3, 30, &info[2]));
    ASSERT_TRUE(playlist.Insert(1, {2, 20, &info[1], nullptr}));
    // With three items, index 4 is past the end.
    EXPECT_FALSE(playlist.Insert(4, {9, 0, nullptr, nullptr})) << "past the end";
    ASSERT_EQ(playlist.Count(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(playlist.ItemAt(i).audioNodeID, i + 1);
        EXPECT_EQ(playlist.ItemAt(i).msDelay, 10 * (i + 1));
        EXPECT_EQ(playlist.ItemAt(i).pCustomInfo, &info[i]);
    }
    // 100 more appends take the count to 103 while keeping the order.
    for (u32 i = 0; i < 100; ++i)
        ASSERT_TRUE(playlist.Append(100 + i));
    EXPECT_EQ(playlist.Count(), 103u);
    EXPECT_TRUE(playlist.RemoveAt(0));
    // After one removal, 102 items remain, so index 102 is out of range.
    EXPECT_FALSE(playlist.RemoveAt(102));
    EXPECT_EQ(playlist.ItemAt(0).audioNodeID, 2u);
    // Item 101 is the last one appended, 100 + 99.
    EXPECT_EQ(playlist.ItemAt(101).audioNodeID, 199u);
    Sequence::PlaylistItem first{};
    // TakeFirst hands over the first item and removes it.
    ASSERT_TRUE(playlist.TakeFirst(first));
    EXPECT_EQ(first.audioNodeID, 2u);
    playlist.Clear();
    EXPECT_EQ(playlist.Count(), 0u);
    EXPECT_FALSE(playlist.TakeFirst(first));
    // The items live in the default pool. The playlist goes out of scope before TearDown compares
    // the pool's use.
    EXPECT_GT(Used(), m_usedAtStart) << "from the default pool";
}

} // namespace
