/*
 * Tests for CAuInstanceMgr, the manager that limits, virtualises, stops and ends playback
 * instances. The fixture builds playback instances as the nodes would and hands each one to one
 * manager. All of them point at the shared m_node, whose action field decides what an instance
 * does when a limit picks it: 1 stops it, 2 sends it virtual, and 0 lets it play on. Each test
 * then drives CheckResourceLimits, UpdateLimiters, the event queue or the external-source lookup,
 * and reads back which instances stopped, went virtual or were freed. SetUp must call InitEvents
 * before any instance is added, and TearDown resets the engine settings before Term so that a
 * voice limit changed by one test never reaches the next.
 */
#include "VoiceTestSupport.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuLowerEngine.h"

#include "core/AuEngineSettings.h"
#include "core/AuExternalSources.h"
#include "hierarchy/AuSourceInfo.h"

#include "LowerEnginePoolTest.h"

#include <AU/SoundEngine.h>

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace {

class InstanceMgrTest : public voicetest::LowerEnginePoolTest {
protected:
    // The base fixture receives 2u << 20, which is 2,097,152.
    InstanceMgrTest() : LowerEnginePoolTest(2u << 20) {}
    void SetUp() override {
        LowerEnginePoolTest::SetUp();
        m_node.action = 1; // below the threshold the voice stops, unless a test says otherwise
        ASSERT_EQ(m_mgr.InitEvents(), AuResultSuccess);
    }
    void TearDown() override {
        // This restores the default voice limit (256, as BelowTheLimitEveryStartGoesOn shows)
        // after any SetVoiceLimit call.
        AuEngineSettings::Reset();
        m_mgr.Term(false);
        LowerEnginePoolTest::TearDown();
    }
    // As the game sets it; TearDown puts the engine's settings back.
    static void SetVoiceLimit(u16 limit) {
        // An ASSERT can only sit in a function returning void, which is why this helper returns
        // nothing.
        ASSERT_EQ(AU::SoundEngine::SetMaxNumVoicesLimitInternal(limit, AU_SETTING_PRIORITY_GAME),
                  AuResultSuccess);
    }
    // As the nodes make them: from the default pool, in the engine-wide limiter, added to the
    // manager.
    CAuPlaybackInstance* Add(f32 priority, const u8* data = nullptr) {
        // playingID 1 and pNode pointing at the fixture's node are all the limiter paths read
        // here, so m_node.action governs every instance this helper makes.
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        params.pNode = &m_node;
        params.priority.fPriority = priority;
        // The instance is built in the default pool because the manager frees it there when an end
        // event is processed, which makes it visible in Used().
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPlaybackInstance));
        auto* instance = new (block) CAuPlaybackInstance(params);
        AuSourceMedia media;
        media.pData = data;
        instance->SetSourceMedia(media);
        // EXPECT is used rather than ASSERT because this helper returns a pointer.
        EXPECT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        m_mgr.AddInstance(instance);
        return instance;
    }
    // The returned vector is in start order, so front() is the oldest instance, the one a tie
    // gives up first.
    std::vector<CAuPlaybackInstance*> Fill(u32 count, f32 priority) {
        std::vector<CAuPlaybackInstance*> added;
        for (u32 i = 0; i < count; ++i)
            added.push_back(Add(priority));
        return added;
    }

    voicetest::PlayedNode m_node;
    CAuInstanceMgr m_mgr;
};

// 256 instances at priority 50 fill the default limit. A start at 50 only ties the lowest, so it
// is refused with a virtual fallback and nothing stops. A start at 51 beats them and stops exactly
// one.
TEST_F(InstanceMgrTest, AtTheVoiceLimitTiesLoseAndAHigherPriorityStopsOne) {
    const auto added = Fill(256, 50.0f);
    u32 reason = 0;
    EXPECT_EQ(m_mgr.CheckResourceLimits(50.0f, reason), AuResultLimiterRefusedUseVirtual);
    EXPECT_EQ(reason, CAuInstanceMgr::kRefusedVoiceLimit);
    for (CAuPlaybackInstance* i : added)
        ASSERT_FALSE(i->IsStopped());
    EXPECT_EQ(m_mgr.CheckResourceLimits(51.0f, reason), AuResultSuccess);
    // Equal priorities put the oldest last in the engine-wide list: it gives way.
    EXPECT_TRUE(added.front()->IsStopped());
    EXPECT_EQ(added.front()->StopReason(), CAuInstanceMgr::kStopForVoiceLimit);
    for (size_t i = 1; i < added.size(); ++i)
        ASSERT_FALSE(added[i]->IsStopped()) << i;
}

TEST_F(InstanceMgrTest, AtTheVoiceLimitAVirtualisingInstanceGoesVirtualInsteadOfStopping) {
    // From here on, a chosen victim goes virtual instead of stopping.
    m_node.action = 2;
    const auto added = Fill(256, 50.0f);
    u32 reason = 0;
    EXPECT_EQ(m_mgr.CheckResourceLimits(51.0f, reason), AuResultSuccess);
    EXPECT_FALSE(added.front()->IsStopped());
    EXPECT_TRUE(added.front()->ForcedVirtual());
    // The virtual one no longer counts: the start took its place.
    Add(51.0f);
    // Instances that keep playing below the threshold can be neither stopped nor sent away.
    m_node.action = 0;
    // After Add(51) the 256 playing slots are full again, and with action 0 no instance can give
    // way. Even priority 60 is refused.
    EXPECT_EQ(m_mgr.CheckResourceLimits(60.0f, reason), AuResultLimiterRefusedUseVirtual);
}

// Each row is checked with a limit of 3. Row {30,50,10} started at 10 ties the lowest and is
// refused, while started at 11 it makes index 2 (priority 10) give way. Row {60,70,80} started at
// 50 is below all three and is refused.
TEST_F(InstanceMgrTest, AtTheVoiceLimitTheVictimIsTheLowestPriorityWhateverTheStartOrder) {
    struct Case {
        f32 priorities[3]; // in start order
        f32 start;
        int victim; // -1: refused
    };
    // Ties lose at the voice limit; the lowest that counts gives way, not the last started.
    const Case cases[] = {
        {{10, 30, 50}, 40, 0}, {{50, 10, 30}, 40, 1},  {{30, 50, 10}, 10, -1},
        {{30, 50, 10}, 11, 2}, {{60, 70, 80}, 50, -1},
    };
    for (const Case& c : cases) {
        // Ending and re-initialising the manager for each case clears the previous case's
        // instances out of the limiters.
        m_mgr.Term(false);
        ASSERT_EQ(m_mgr.InitEvents(), AuResultSuccess);
        // TearDown only resets the settings once, so the limit is set again inside the loop for
        // each case.
        SetVoiceLimit(3);
        std::vector<CAuPlaybackInstance*> added;
        for (f32 priority : c.priorities)
            added.push_back(Add(priority));
        u32 reason = 0;
        EXPECT_EQ(m_mgr.CheckResourceLimits(c.start, reason),
                  c.victim < 0 ? AuResultLimiterRefusedUseVirtual : AuResultSuccess)
            << c.start;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(added[i]->IsStopped(), i == c.victim) << c.start << " " << i;
            if (i == c.victim) {
                EXPECT_EQ(added[i]->StopReason(), AU_LIMITER_REASON_ENGINE);
            }
        }
    }
}

TEST_F(InstanceMgrTest, BelowTheLimitEveryStartGoesOn) {
    // 255 instances against 256 leave one free slot, so even priority 0 starts.
    Fill(255, 50.0f);
    u32 reason = 0;
    EXPECT_EQ(m_mgr.CheckResourceLimits(0.0f, reason), AuResultSuccess);
    SetVoiceLimit(2);
    // With 254 of the 255 virtual, 255 - 254 = 1 instance plays a voice, which is under the limit
    // of 2.
    m_mgr.SetVirtualCount(254); // only one plays a voice
    EXPECT_EQ(m_mgr.CheckResourceLimits(0.0f, reason), AuResultSuccess);
}

TEST_F(InstanceMgrTest, MemoryThresholds) {
    CAuPlaybackInstance* low = Add(10.0f);
    u32 reason = 0;
    m_mgr.SetMemoryThresholds(1.0f, 1.0f); // never, however full
    EXPECT_TRUE(m_mgr.CheckMemoryThreshold(0.0f));
    m_mgr.SetMemoryThresholds(0.0f, 1.0f); // any use of the default pool is too much
    // The start's priority 10 equals low's 10. As with the voice limit, a tie refuses the start,
    // but here the result is a plain failure with no virtual fallback.
    EXPECT_EQ(m_mgr.CheckResourceLimits(10.0f, reason), AuResultFail); // equal priority: refused
    EXPECT_EQ(reason, CAuInstanceMgr::kRefusedMemory);
    EXPECT_FALSE(low->IsStopped());
    // A higher priority makes the lowest-priority instance give way so that memory can be freed.
    EXPECT_EQ(m_mgr.CheckResourceLimits(20.0f, reason), AuResultSuccess);
    EXPECT_TRUE(low->IsStopped());
    EXPECT_EQ(low->StopReason(), CAuInstanceMgr::kStopForMemory);
    EXPECT_FALSE(m_mgr.CheckMemoryThreshold(90.0f)); // nothing left to stop
}

// The priority is base + offset × min(nearest distance / (max distance × scaling), 1), clamped to
// 0..100. For example, 50 + (-20) × (10 / 100) = 48. Scaling 2 on a maximum of 50 gives the same
// 100, so the result is again 48. A distance of 500 or the 1e10 used when there is no listener
// takes the full offset, giving 30. 90 + 40 is clamped to 100, and 10 - 40 is clamped to 0.
TEST_F(InstanceMgrTest, PriorityFromDistance) {
    const f32 near[] = {30.0f, 10.0f};
    const f32 far[] = {500.0f};
    struct Case {
        AuPriorityInputs in;
        f32 expected;
    };
    auto make = [](f32 base, f32 offset, bool hasMax, f32 max, f32 scaling, const f32* d, u32 n) {
        AuPriorityInputs in;
        in.fBase = base;
        in.fDistanceOffset = offset;
        in.bHasMaxDistance = hasMax;
        in.fMaxDistance = max;
        in.fScaling = scaling;
        in.pDistances = d;
        in.uNumDistances = n;
        return in;
    };
    const Case cases[] = {
        {make(50, -20, false, 100, 1, near, 2), 50},   // not positioned
        {make(50, 0, true, 100, 1, near, 2), 50},      // no offset
        {make(50, -20, true, 100, 1, near, 2), 48},    // the nearest of the positions
        {make(50, -20, true, 50, 2, near, 2), 48},     // the maximum scaled by the object
        {make(50, -20, true, 100, 1, far, 1), 30},     // past the maximum
        {make(50, -20, true, 100, 1, nullptr, 0), 30}, // no listener: 1e10
        {make(90, 40, true, 100, 1, far, 1), 100},     // clamped
        {make(10, -40, true, 100, 1, far, 1), 0},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(CAuInstanceMgr::ComputePriority(c.in), c.expected)
            << c.in.fBase << " " << c.in.fDistanceOffset;
}

TEST_F(InstanceMgrTest, ExternalSourcesResolveByNameThenMemoryThenFileID) {
    AuSourceInfo source;
    // The source's plug-in ID carries the external codec in its upper 16 bits, and 77 is the
    // cookie the entries must match.
    source.SetFields((CAuInstanceMgr::kExternalSourceCodec << 16) | 1, 5, 77, 0, 0,
                     AuSourceStorage_InMemory << AU_SOURCE_STORAGE_SHIFT);
    EXPECT_TRUE(CAuInstanceMgr::IsExternalSource(source));
    AuSourceInfo plain;
    plain.SetFields(0x00010001, 5, 77, 0, 0, 0);
    EXPECT_FALSE(CAuInstanceMgr::IsExternalSource(plain));
    // A zero plug-in ID is never external, whatever its other fields.
    EXPECT_FALSE(CAuInstanceMgr::IsExternalSource(AuSourceInfo{})) << "a cleared plug-in ID";

    static const u8 memory[16] = {};
    const wchar_t* name = L"voice/line_01.aum";
    constexpr u32 kNone = 0xFFFFFFFF;
    struct Case {
        const char* what;
        AuExternalSourceInfo entry;
        AURESULT result;
        u32 storage;
        u32 fileID;
        bool byName;
        bool byMemory;
    };
    // Lookup order within the matching entry: a file name makes the source streamed, otherwise a
    // non-zero memory size makes it in-memory, otherwise the file ID streams it. An entry with
    // none of these, or an entry with another cookie, fails.
    const Case cases[] = {
        {"name first",
         {77, 4, name, memory, 16, 9},
         AuResultSuccess,
         AuSourceStorage_Streamed,
         kNone,
         true,
         false},
        {"then memory",
         {77, 2, nullptr, memory, 16, 9},
         AuResultSuccess,
         AuSourceStorage_InMemory,
         kNone,
         false,
         true},
        {"then the file ID",
         {77, 1, nullptr, memory, 0, 9},
         AuResultSuccess,
         AuSourceStorage_Streamed,
         9,
         false,
         false},
        {"nothing named", {77, 1, nullptr, nullptr, 0, kNone}, AuResultFail, 0, 0, false, false},
        {"another cookie", {78, 1, name, nullptr, 0, 9}, AuResultFail, 0, 0, false, false},
    };
    // Failures included, every resolved description must go back to the pool, so Used() ends where
    // it started.
    const u32 before = Used();
    for (const Case& c : cases) {
        // Another cookie's entry ahead of the one looked for.
        const AuExternalSourceInfo entries[] = {{12, 1, L"other.aum", nullptr, 0, 3}, c.entry};
        AuExternalSourceArray* list = AuExternalSourceArray::Create(2, entries);
        ASSERT_NE(list, nullptr);
        AuSourceInfo* resolved = nullptr;
        ASSERT_EQ(CAuInstanceMgr::ResolveExternalSource(source, list, resolved), c.result) << c.what;
        if (c.result != AuResultSuccess) {
            EXPECT_EQ(resolved, nullptr) << c.what;
            list->Release();
            continue;
        }
        ASSERT_NE(resolved, nullptr) << c.what;
        EXPECT_EQ(resolved->sourceID, 5u) << c.what;
        // The codec comes from the entry, not from the source, and sits in the upper 16 bits of
        // the plug-in ID.
        EXPECT_EQ(resolved->pluginID, (c.entry.idCodec << 16) | 1) << c.what;
        EXPECT_EQ(resolved->StorageKind(), c.storage) << c.what;
        EXPECT_EQ(resolved->fileID, c.fileID) << c.what;
        EXPECT_TRUE(resolved->flags & AU_SOURCE_EXTERNAL) << c.what;
        if (c.byName) {
            ASSERT_NE(resolved->pData, nullptr);
            EXPECT_NE(resolved->pData, list->operator[](1).szFile) << "the name is the description's own";
            EXPECT_STREQ(static_cast<const wchar_t*>(resolved->pData), name);
        } else if (c.byMemory) {
            EXPECT_EQ(resolved->pData, memory) << c.what;
            EXPECT_EQ(resolved->inMemorySize, 16u) << c.what;
        } else {
            EXPECT_EQ(resolved->pData, nullptr) << c.what;
        }
        // The description outlives the post's list.
        list->Release();
        if (c.byName) {
            EXPECT_STREQ(static_cast<const wchar_t*>(resolved->pData), name);
        }
        // The resolved description belongs to the caller, who must destroy it.
        AuSourceInfo::Destroy(resolved);
    }
    AuSourceInfo* resolved = nullptr;
    // A null list fails and leaves the out-parameter null.
    EXPECT_EQ(CAuInstanceMgr::ResolveExternalSource(source, nullptr, resolved), AuResultFail) << "no list";
    EXPECT_EQ(resolved, nullptr);
    EXPECT_EQ(Used(), before);
}

TEST_F(InstanceMgrTest, AnEndEventDestroysItsInstanceAndEventsBeyondTheBlockGoBackToThePool) {
    CAuPlaybackInstance* first = Add(50.0f);
    CAuPlaybackInstance* second = Add(50.0f);
    const u32 before = Used();
    // The first kPreallocatedEvents events take no memory from the pool.
    for (u32 i = 0; i < CAuInstanceMgr::kPreallocatedEvents; ++i)
        m_mgr.QueueInstanceEvent(second, 1, i, 0.0f);
    EXPECT_EQ(Used(), before);
    m_mgr.QueueInstanceEvent(first, AuInstanceEvent::kEnd, 0, 0.0f); // the 65th
    EXPECT_GT(Used(), before);
    // Processing the end event destroys first and unlinks it from the list, leaving second as the
    // only instance.
    m_mgr.ProcessInstanceEvents();
    EXPECT_EQ(m_mgr.NumInstances(), 1u);
    EXPECT_EQ(m_mgr.FirstInstance(), second);
    EXPECT_LT(Used(), before); // the event record and the instance are freed
}

TEST_F(InstanceMgrTest, AVirtualInstanceComingBackOverTheLimitStopsAnyOther) {
    // 257 instances at 100 with 2 of them virtual leaves 255 playing.
    const auto added = Fill(257, 100.0f);
    m_mgr.SetVirtualCount(2);
    // Lowering the virtual count to 1 brings 256 voices to the limit but not past it, so nothing
    // stops.
    m_mgr.OnVirtualCountLowered(false);
    EXPECT_EQ(m_mgr.NumVirtual(), 1u);
    for (CAuPlaybackInstance* i : added)
        ASSERT_FALSE(i->IsStopped());
    // Now 257 voices play against 256, and the oldest of the equal priorities gives way.
    m_mgr.OnVirtualCountLowered(true); // 257 play against 256: even priority 100 gives way
    EXPECT_EQ(m_mgr.NumVirtual(), 0u);
    EXPECT_TRUE(added.front()->IsStopped());
}

TEST_F(InstanceMgrTest, StopInstancesUsingDataStopsThoseOfTheUnloadingBank) {
    // Two banks side by side: media anywhere inside bank A's block is A's, its end is B's start.
    const u8 banks[16] = {};
    // A bank's range is [start, start + size). An instance whose media sits at bankA + 8, which is
    // bankB, falls outside bankA's range, and null media never matches.
    const u8* bankA = banks;
    const u8* bankB = banks + 8;
    CAuPlaybackInstance* atStart = Add(50.0f, bankA);
    CAuPlaybackInstance* inside = Add(50.0f, bankA + 7);
    CAuPlaybackInstance* other = Add(50.0f, bankB);
    CAuPlaybackInstance* none = Add(50.0f, nullptr);
    voicetest::RecordingVoiceGraph graph;
    CAuLowerEngine::SetVoiceGraph(&graph);
    voicetest::Trace().clear();
    // The voice graph is asked to release its effects for the same 8 bytes.
    m_mgr.StopInstancesUsingData(bankA, 8);
    CAuLowerEngine::SetVoiceGraph(nullptr);
    EXPECT_EQ(voicetest::Trace(), std::vector<std::string>{"voices.releasefx 8"}) << "then the bus effects";
    EXPECT_EQ(m_node.pendingCleared, 2) << "once for each instance stopped";
    EXPECT_TRUE(atStart->IsStopped());
    EXPECT_TRUE(inside->IsStopped());
    EXPECT_FALSE(other->IsStopped());
    EXPECT_FALSE(none->IsStopped());
}

TEST_F(InstanceMgrTest, AnInstanceEndsOnceAndOnlyWhenTheManagerOwnsIt) {
    CAuPlaybackInstance* listed = Add(50.0f);
    AuPlaybackInstanceParams params;
    params.key.playingID = 1;
    // stranger lives on the stack and was never added to the manager, so EndInstance may only mark
    // it stopped, never free it.
    CAuPlaybackInstance stranger(params);
    m_mgr.EndInstance(listed);
    // The second EndInstance on the same instance must not queue a second end event.
    m_mgr.EndInstance(listed);
    m_mgr.EndInstance(&stranger);
    EXPECT_TRUE(listed->IsStopped());
    EXPECT_TRUE(stranger.IsStopped());
    m_mgr.ProcessInstanceEvents(); // a second end would free the instance twice
    EXPECT_EQ(m_mgr.NumInstances(), 0u);
}

} // namespace

TEST_F(InstanceMgrTest, UpdateLimitersMakesThoseBeyondEachMaximumGiveWay) {
    // Joined as the nodes' starts do: every instance enters the engine-wide limiter.
    std::vector<CAuPlaybackInstance*> started;
    // Every Add joins the engine-wide limiter, so 3 entries are counted before any update.
    for (f32 priority : {30.0f, 10.0f, 20.0f})
        started.push_back(Add(priority));
    EXPECT_EQ(g_pGlobalVoiceLimiter != nullptr, true);
    EXPECT_EQ(m_mgr.GlobalLimiter().Count(), 3u);
    m_mgr.UpdateLimiters();
    for (CAuPlaybackInstance* i : started)
        ASSERT_FALSE(i->IsStopped());
    // With a limit of 2, the 10 priority instance (index 1) is stopped for the engine-wide limit.
    SetVoiceLimit(2);
    m_mgr.UpdateLimiters();
    EXPECT_FALSE(started[0]->IsStopped());
    EXPECT_TRUE(started[1]->IsStopped()); // the lowest priority
    EXPECT_EQ(started[1]->StopReason(), AU_LIMITER_REASON_ENGINE);
    EXPECT_FALSE(started[2]->IsStopped());

    // A node's list registers with its first instance and is updated with the frame.
    CAuPlaybackLimiter nodeList(AU_LIMITER_KIND_2, 1, false, false);
    // The list registers with the manager on its first instance only. The second AddInstance
    // leaves the count at 1, and removing its last instance unregisters it.
    ASSERT_EQ(nodeList.AddInstance(started[0], AU_LIMITER_KIND_2), AuResultSuccess);
    EXPECT_EQ(m_mgr.NumRegisteredLimiters(AU_LIMITER_KIND_2), 1u);
    EXPECT_EQ(m_mgr.NumRegisteredLimiters(AU_LIMITER_KIND_1), 0u);
    ASSERT_EQ(nodeList.AddInstance(started[2], AU_LIMITER_KIND_2), AuResultSuccess);
    EXPECT_EQ(m_mgr.NumRegisteredLimiters(AU_LIMITER_KIND_2), 1u);
    // With 30 and 20 in the list, the 20 priority instance gives way and reports the list as its
    // stop reason.
    m_mgr.UpdateLimiters();
    EXPECT_FALSE(started[0]->IsStopped());
    EXPECT_TRUE(started[2]->IsStopped());
    EXPECT_EQ(started[2]->StopReason(), AU_LIMITER_REASON_LIST);
    nodeList.RemoveInstance(started[0], AU_LIMITER_KIND_2);
    nodeList.RemoveInstance(started[2], AU_LIMITER_KIND_2);
    EXPECT_EQ(m_mgr.NumRegisteredLimiters(AU_LIMITER_KIND_2), 0u);
    nodeList.Term();

    // Term clears the global limiter. InitEvents then rebuilds the manager so that TearDown's Term
    // has something to end.
    m_mgr.Term(false);
    EXPECT_EQ(g_pGlobalVoiceLimiter, nullptr);
    ASSERT_EQ(m_mgr.InitEvents(), AuResultSuccess);
}

TEST_F(InstanceMgrTest, AnInstanceThatWentVirtualStillCountsInTheNextFramesLimitUpdateOnly) {
    m_node.action = 1; // instances past the limit stop
    // a (30) and b (20) fill the limit of 2.
    SetVoiceLimit(2);
    auto start = [this](f32 priority) { return Add(priority); };
    CAuPlaybackInstance* a = start(30.0f);
    CAuPlaybackInstance* b = start(20.0f);
    m_mgr.UpdateLimiters();
    // b's voice goes below the threshold in this frame, and a new start takes its place.
    b->SetVirtual(true);
    EXPECT_TRUE(b->MadeVirtualThisFrame());
    EXPECT_FALSE(b->MadeVirtualLastFrame());
    CAuPlaybackInstance* c = start(10.0f);
    // b's mark moves from this frame to last frame. b still counts, so a, b and c make three
    // against two, and c, the lowest priority, stops.
    m_mgr.UpdateLimiters();
    EXPECT_FALSE(b->MadeVirtualThisFrame());
    EXPECT_TRUE(b->MadeVirtualLastFrame());
    EXPECT_FALSE(a->IsStopped());
    EXPECT_TRUE(c->IsStopped()) << "b still counted: c was past the limit";
    EXPECT_EQ(c->StopReason(), AU_LIMITER_REASON_ENGINE);
    // One frame later b no longer counts: the next start stays.
    CAuPlaybackInstance* d = start(5.0f);
    // Once b's mark has aged out, only a and d play, which is within the limit, so d stays.
    m_mgr.UpdateLimiters();
    EXPECT_FALSE(b->MadeVirtualLastFrame());
    EXPECT_FALSE(d->IsStopped());
    EXPECT_FALSE(a->IsStopped());
    // Going virtual again marks the frame again; staying virtual does not.
    b->SetVirtual(false);
    b->SetVirtual(true);
    EXPECT_TRUE(b->MadeVirtualThisFrame());
    m_mgr.UpdateLimiters();
    // SetVirtual(true) on an instance that is already virtual does not mark the frame again.
    b->SetVirtual(true);
    EXPECT_FALSE(b->MadeVirtualThisFrame());
    // A limit that sends an instance to virtual marks its frame too.
    m_node.action = 2;
    // With action 2, a limit stop sends the instance virtual and marks the frame just as
    // SetVirtual does.
    a->TryStopForLimit(AU_LIMITER_REASON_LIST);
    EXPECT_TRUE(a->ForcedVirtual());
    EXPECT_TRUE(a->MadeVirtualThisFrame());
}
