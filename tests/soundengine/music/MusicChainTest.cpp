// The chain context base on small derived chains of a bank's segment: cancels at a position, the
// scheduled entries taken out, cleared and applied on a pause, stops before an item's start, cut
// windows, the entry computation, and the cursor with its sync search and its depth bound.
#include "MusicFakes.h"
#include "MusicManagersFixture.h"
#include "banks/AuBankMgr.h"
#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicChainBase.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"
#include "music/AuMusicSwitchTrack.h"
#include "music/AuMusicTimedList.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuStateMgr.h"

#include <AU/MusicEngine.h>
#include <AuDefaultPoolTest.h>
#include <AuLogCapture.h>
#include <bankgen/Bank.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr u32 kSegment = 0x21;
constexpr i64 kEntry = 4800;    // 100 ms
constexpr i64 kActive = 144000; // 3 s: a bar and a half at 120 beats per minute, 4/4
constexpr i64 kBar = 96000;

// A chain of the test's own: items are laid out by the test.
class TestChain final : public CAuMusicChainCtx {
public:
    using CAuMusicChainCtx::CAuMusicChainCtx;
    AURESULT GetSegmentInfo(AuSegmentInfo&) noexcept override { return AuResultFail; }
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    bool TakeSegmentChanged() noexcept override { return false; }
    CAuMusicChainCtx* ItemChain(AuMusicChainItem&) noexcept override { return below; }
    bool ExtendChain() noexcept override {
        ++extensions;
        return false;
    }
    // An item that plays the segment, its entry cue at `time`.
    AuMusicChainItem* AddSegment(i64 time, CAuSegmentNode& node) {
        auto* segment = AuMusicNew<CAuSegmentCtx>(this, node, Starter());
        segment->AddRef();
        AuMusicChainItem* item = AppendItem(time, segment);
        segment->Release();
        return item;
    }

    CAuMusicChainCtx* below = nullptr;
    u32 extensions = 0;
};

AuMusicScheduledEntry* NewEntry(u64 time, u32 kind, void* cookie) {
    auto* entry = static_cast<AuMusicScheduledEntry*>(
        AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMusicScheduledEntry)));
    *entry = AuMusicScheduledEntry{time, kind, cookie, nullptr};
    return entry;
}

// Appends in the order given.
void AddEntries(AuMusicChainItem& item, std::vector<AuMusicScheduledEntry*> entries) {
    AuMusicScheduledEntry** link = &item.pFirstEntry;
    while (*link)
        link = &(*link)->pNext;
    for (AuMusicScheduledEntry* entry : entries) {
        *link = entry;
        link = &entry->pNext;
    }
}

std::vector<u64> Times(const AuMusicScheduledEntry* entry) {
    std::vector<u64> times;
    for (; entry; entry = entry->pNext)
        times.push_back(entry->uTime);
    return times;
}

class MusicChainTest : public au_test::MusicManagersFixture {
protected:
    MusicChainTest() : MusicManagersFixture(true) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MusicManagersFixture::SetUp());
        // Segment S: entry cue at 100 ms, "mid" at 1100 ms, exit cue at 3100 ms, 4 s long; no tracks.
        bankgen::MusicSegmentRecord segment;
        segment.music.id = kSegment;
        segment.durationMs = 4000.0;
        segment.markers = {{1, 100.0, ""}, {2, 1100.0, "mid"}, {3, 3100.0, ""}};
        ASSERT_NO_FATAL_FAILURE(Load(segment));
        m_node = Node<CAuSegmentNode>(kSegment);
        ASSERT_NE(m_node, nullptr);
        ASSERT_EQ(m_node->EntryCue(), kEntry);
        ASSERT_EQ(m_node->ActiveDuration(), kActive);
    }
    void BeforeMusicEnds() override {
        for (TestChain* chain : m_held) {
            if (!chain->IsStopped()) chain->SetStopped();
            chain->Release();
        }
    }
    void AfterMusicEnds() override { AuReleaseBankObjects(m_bank.objects); }

    void Load(const bankgen::Record& object) {
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(object, ctx);
        ASSERT_TRUE(ctx.errors.empty());
        bankgen::Bytes record{bankgen::TypeOf(object)};
        for (u32 i = 0; i < 4; ++i)
            record.push_back(static_cast<u8>(payload.size() >> (8 * i)));
        record.insert(record.end(), payload.begin(), payload.end());
        if (m_bank.objects.Count() == m_bank.objects.Capacity()) {
            ASSERT_TRUE(m_bank.objects.Grow(8));
        }
        ASSERT_EQ(MusicBankObjectLoader(record.data(), &m_bank, m_bank.bankID), AuResultSuccess);
    }
    template <class T> T* Node(u32 id) {
        CAuIndexable* found = m_index.GetNodePtrAndAddRef(id, false);
        if (found) found->Release(); // the bank's list holds it
        return dynamic_cast<T*>(found);
    }
    // A chain the test holds (never played); let go of at the end.
    TestChain* Held() {
        auto* chain = AuMusicNew<TestChain>(nullptr, static_cast<IAuMusicNode*>(m_node));
        chain->AddRef();
        m_held.push_back(chain);
        return chain;
    }
    // A chain played as a root: the play holds it.
    TestChain* Played(AuPlayingID playingID, CAuSegmentNode* node = nullptr) {
        auto* chain = AuMusicNew<TestChain>(nullptr, static_cast<IAuMusicNode*>(node ? node : m_node));
        chain->AddRef();
        EXPECT_EQ(m_playing.AddPlayingID(playingID, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
        AuMusicPlayParams params;
        params.gameObjID = 9;
        params.playingID = playingID;
        EXPECT_EQ(chain->Play(params), AuResultSuccess);
        m_playing.RemovePendingAction(playingID);
        chain->Release();
        return chain;
    }
    AuPendingStateChange* Pending(AuUniqueID group, AuUniqueID state, u32 flags) {
        return m_engine->pendingStates.AddFirst(AuPendingStateChange{group, state, flags});
    }

    CAuLoadedBank m_bank;
    CAuSegmentNode* m_node = nullptr;
    std::vector<TestChain*> m_held;
};

// Without a rule the chain is entered at max(p, 0) with the segment from p; with a rule, at the
// entry type's position (or the seek's), the pre-entry and the fade-in offset moving the start.
TEST_F(MusicChainTest, TheEntryComputationPlacesTheFirstItemsStart) {
    TestChain* chain = Held();
    AuMusicChainItem* item = chain->AddSegment(0, *m_node);
    ASSERT_NE(chain->AppendItem(kActive, nullptr), nullptr);
    AuMusicTransitionRule rule{};
    struct Case {
        const char* name;
        bool withRule;
        u8 entryType;
        bool preEntry;
        u32 fadeMs;
        i32 fadeOffset;
        const AuMusicSeekRequest* seek;
        i64 position;
        i64 entry;       // the chain's time offset
        i64 startOffset; // the segment's
        i64 needed;
    };
    const AuMusicSeekRequest half{0.5, true};
    const AuMusicSeekRequest ms{24000.0, false};
    const Case cases[] = {
        {"negative position, no rule", false, 0, false, 0, 0, nullptr, -kEntry, 0, -kEntry, kEntry},
        {"halfway into the pre-entry", false, 0, false, 0, 0, nullptr, -2400, 0, -2400, 2400},
        {"past the entry cue", false, 0, false, 0, 0, nullptr, 48000, 48000, 48000, 0},
        {"entry cue with its pre-entry", true, 0, true, 0, 0, nullptr, 0, 0, -kEntry, kEntry},
        {"entry cue without", true, 0, false, 0, 0, nullptr, 0, 0, 0, 0},
        {"same time keeps no pre-entry", true, 1, true, 0, 0, nullptr, 0, 0, 0, 0},
        {"a fade-in offset before the entry", true, 0, false, 100, -2400, nullptr, 0, 0, 0, 0},
        {"and with the pre-entry", true, 0, true, 100, -2400, nullptr, 0, 0, -2400, 2400},
        {"a seek by percentage", true, 1, false, 0, 0, &half, 0, 72000, 72000, 0},
        {"a seek in samples", true, 1, false, 0, 0, &ms, 0, 24000, 24000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rule.uDestEntryType = c.entryType;
        rule.bPlayPreEntry = c.preEntry;
        rule.uDestFadeMs = c.fadeMs;
        rule.uDestFadeOffset = static_cast<u32>(c.fadeOffset);
        u32 marker = 0;
        const i64 needed = chain->ComputeEntry(c.withRule ? &rule : nullptr, c.position, c.seek, 0, marker);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(chain->TimeOffset(), c.entry);
        EXPECT_EQ(item->Segment()->StartOffset(), c.startOffset);
        EXPECT_EQ(item->lStartPosition, c.startOffset) << "no look-ahead without streamed clips";
        EXPECT_TRUE(item->uFlags & AuMusicChainItem::kStartPending);
        EXPECT_EQ(item->startFade.lTimeMs, 0);
    }
}

// A stop asked before the item's start moves to the start, its fade shorter by the difference.
TEST_F(MusicChainTest, AStopBeforeTheStartMovesToItAndShortensItsFade) {
    TestChain* chain = Held();
    AuMusicChainItem* item = chain->AppendItem(0, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ScheduleStart(4800, 0), 0) << "an item without a segment needs no time";
    EXPECT_EQ(item->lStartPosition, 4800);
    struct Case {
        i64 stop;
        i32 fadeMs;
        i64 stopAt;
        i32 fadeLeft;
    };
    const Case cases[] = {
        {2400, 200, 4800, 150}, {0, 50, 4800, 0},   {4800, 200, 4800, 200},
        {9600, 200, 9600, 200}, {4799, 0, 4800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop at " << c.stop << " over " << c.fadeMs << " ms");
        item->uFlags = 0;
        item->SetStop(c.stop, {c.fadeMs, AuCurveInterpolation_Linear, 0});
        EXPECT_EQ(item->lStopPosition, c.stopAt);
        EXPECT_EQ(item->stopFade.lTimeMs, c.fadeLeft);
        EXPECT_EQ(item->uFlags, AuMusicChainItem::kStopPending);
    }
}

// Entries after T, and stingers exactly at T, come out reversed, the later item's in front; state
// changes at T and everything before stay.
TEST_F(MusicChainTest, TakenOutEntriesComeOutReversedAndStateChangesAtTStay) {
    constexpr u64 T = 50000;
    constexpr u32 kStinger = AuMusicScheduledEntry::kStinger;
    constexpr u32 kState = AuMusicScheduledEntry::kStateChange;
    TestChain* chain = Held();
    AuMusicChainItem* first = chain->AppendItem(0, nullptr);
    AuMusicChainItem* second = chain->AppendItem(kActive, nullptr);
    int cookie = 0;
    AddEntries(*first, {NewEntry(T - 1, kStinger, &cookie), NewEntry(T, kStinger, &cookie),
                        NewEntry(T, kState, &cookie), NewEntry(T + 5, kState, &cookie),
                        NewEntry(T + 9, kStinger, &cookie)});
    AddEntries(*second, {NewEntry(T, kState, &cookie), NewEntry(T + 20, kStinger, &cookie)});
    AuMusicScheduledEntry* taken = chain->TakeOutEntries(T);
    EXPECT_EQ(Times(taken), (std::vector<u64>{T + 20, T + 9, T + 5, T}));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->pNext->pNext->pNext->uKind, kStinger);
    EXPECT_EQ(Times(first->pFirstEntry), (std::vector<u64>{T - 1, T}));
    EXPECT_EQ(first->pFirstEntry->pNext->uKind, kState);
    EXPECT_EQ(Times(second->pFirstEntry), (std::vector<u64>{T}));
    while (AuMusicScheduledEntry* entry = taken) {
        taken = entry->pNext;
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
    }
}

// A stopped chain clears its items: a held state change goes to the state manager unless it was
// cancelled, a stinger's entry is dropped, the segment ends and is let go of.
TEST_F(MusicChainTest, ClearAppliesHeldStateChangesUnlessCancelled) {
    TestChain* chain = Played(5);
    AuMusicChainItem* item = chain->AddSegment(0, *m_node);
    u32 marker = 0;
    chain->SetOrigin(chain->ComputeEntry(nullptr, 0, nullptr, 0, marker));
    Frame();
    CAuSegmentCtx* segment = item->Segment();
    ASSERT_TRUE(segment->IsPlaying());
    segment->AddRef();
    int stinger = 0;
    AddEntries(*item, {NewEntry(90000, AuMusicScheduledEntry::kStateChange,
                                Pending(40, 2, AuPendingState_Scheduled)),
                       NewEntry(90000, AuMusicScheduledEntry::kStinger, &stinger),
                       NewEntry(91000, AuMusicScheduledEntry::kStateChange,
                                Pending(41, 3, AuPendingState_Scheduled | AuPendingState_Cancelled))});
    chain->StopWithFade({}, 0);
    EXPECT_TRUE(chain->IsStopped());
    EXPECT_EQ(chain->FirstItem(), nullptr);
    EXPECT_TRUE(segment->IsStopped());
    const std::vector<AuMsgSetState> posted = StateMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].groupID, 40u);
    EXPECT_EQ(posted[0].stateID, 2u);
    EXPECT_EQ(m_engine->pendingStates.Count(), 0u);
    segment->Release();
    Frame();
    EXPECT_EQ(m_engine->pFirstTop, nullptr) << "the play ended";
}

// Music hears a state group's value before the state manager stores it: the newest change held,
// then one applied and posted until the state manager has taken it. A switch group is the
// managers' alone. A change that the state manager takes at once (no music to wait for)
// supersedes what is held, which then never overwrites it.
TEST_F(MusicChainTest, MusicHearsHeldAndPostedStateChangesUntilTheStateManagerHasThem) {
    CAuStateMgr states;
    ASSERT_EQ(states.Init(), AuResultSuccess);
    ASSERT_EQ(states.AddStateGroup(40), AuResultSuccess);
    g_pStateMgr = &states;
    states.SetState(40, 1, true, true);
    const auto heard = [] { return MusicEngineGroupValue(nullptr, 40, AU_GROUP_TYPE_STATE); };
    EXPECT_EQ(heard(), 1u);
    AuPendingStateChange* older = Pending(40, 2, AuPendingState_Scheduled);
    Pending(41, 9, AuPendingState_Scheduled);
    EXPECT_EQ(heard(), 2u);
    AuPendingStateChange* newer = Pending(40, 3, AuPendingState_Scheduled);
    EXPECT_EQ(heard(), 3u) << "the newest held change";
    EXPECT_EQ(MusicEngineGroupValue(nullptr, 40, 0), 0u) << "a switch group of the same ID";
    newer->uFlags |= AuPendingState_Cancelled;
    EXPECT_EQ(heard(), 2u);
    MusicEngineOnStateSyncReached(older);
    ASSERT_EQ(StateMessages().size(), 1u);
    Frame();
    EXPECT_EQ(heard(), 2u) << "posted, not stored yet";
    EXPECT_EQ(states.GetState(40), 1u);
    states.SetState(40, 2, true, true); // the message's pass
    Frame();
    EXPECT_TRUE(m_engine->postedStates.IsEmpty());
    EXPECT_EQ(heard(), 2u);

    AuPendingStateChange* held = Pending(40, 5, AuPendingState_Scheduled);
    EXPECT_FALSE(MusicStateChangeHandler(40, 6)) << "nothing plays: the state manager takes it";
    states.SetState(40, 6, true, true);
    EXPECT_EQ(heard(), 6u);
    MusicEngineOnStateSyncReached(held);
    EXPECT_EQ(StateMessages().size(), 1u) << "the superseded change is never posted";
    EXPECT_EQ(heard(), 6u);
    // Group 41's record stays held for its own sync point.
    EXPECT_EQ(MusicEngineGroupValue(nullptr, 41, AU_GROUP_TYPE_STATE), 9u);
    m_engine->pendingStates.RemoveAll();
    g_pStateMgr = nullptr;
    states.Term();
}

// A pause applies the held state changes of the items at once; stingers keep their place.
TEST_F(MusicChainTest, APauseAppliesHeldStateChangesAndKeepsStingers) {
    TestChain* chain = Played(6);
    AuMusicChainItem* item = chain->AddSegment(0, *m_node);
    u32 marker = 0;
    chain->SetOrigin(chain->ComputeEntry(nullptr, 0, nullptr, 0, marker));
    Frame();
    int stinger = 0;
    AddEntries(*item, {NewEntry(90000, AuMusicScheduledEntry::kStinger, &stinger),
                       NewEntry(90000, AuMusicScheduledEntry::kStateChange,
                                Pending(40, 7, AuPendingState_Scheduled))});
    chain->PauseWithFade({});
    Frame();
    ASSERT_TRUE(chain->IsPaused());
    ASSERT_EQ(StateMessages().size(), 1u);
    EXPECT_EQ(StateMessages()[0].stateID, 7u);
    ASSERT_NE(item->pFirstEntry, nullptr);
    EXPECT_EQ(item->pFirstEntry->uKind, AuMusicScheduledEntry::kStinger);
    EXPECT_EQ(item->pFirstEntry->pNext, nullptr);
    EXPECT_EQ(m_engine->pendingStates.Count(), 0u);
}

// A cancel at a position: an idle chain stops at once; a playing one fades each playing segment out
// over what it has played and clears the items that play nothing yet; a stopping one is left.
TEST_F(MusicChainTest, ACancelAtAPositionFollowsTheChainsState) {
    {
        SCOPED_TRACE("idle");
        TestChain* chain = Held();
        chain->AddSegment(0, *m_node);
        chain->CancelAtPosition(1000);
        EXPECT_TRUE(chain->IsStopped());
        EXPECT_EQ(chain->FirstItem(), nullptr);
    }
    {
        SCOPED_TRACE("stopping");
        TestChain* chain = Played(7);
        AuMusicChainItem* item = chain->AddSegment(0, *m_node);
        u32 marker = 0;
        chain->SetOrigin(chain->ComputeEntry(nullptr, 0, nullptr, 0, marker));
        Frame();
        chain->StopWithFade({}, 500);
        ASSERT_TRUE(chain->IsStopping());
        chain->CancelAtPosition(1024);
        EXPECT_FALSE(item->uFlags & AuMusicChainItem::kCancelled);
        EXPECT_NE(item->Segment(), nullptr);
        EXPECT_FALSE(item->Segment()->HasPlayStopFade());
        Frame();
        EXPECT_EQ(m_engine->pFirstTop, nullptr);
    }
    SCOPED_TRACE("playing");
    TestChain* chain = Played(8);
    AuMusicChainItem* first = chain->AddSegment(0, *m_node);
    AuMusicChainItem* next = chain->AddSegment(kActive, *m_node);
    AuMusicChainItem* end = chain->AppendItem(2 * kActive, nullptr);
    u32 marker = 0;
    // From the pre-entry: the entry cue lands 4800 samples after the first window's start.
    const i64 needed = chain->ComputeEntry(nullptr, -kEntry, nullptr, 0, marker);
    chain->SetOrigin(needed);
    next->ScheduleStart(0, 0);
    for (int i = 0; i < 10; ++i)
        Frame();
    ASSERT_TRUE(first->Segment()->IsPlaying());
    ASSERT_TRUE(next->Segment()->IsIdle());
    // 10240 samples played from the segment's start (its pre-entry): a fade of 213 ms.
    chain->CancelAtPosition(10240);
    EXPECT_TRUE(first->uFlags & AuMusicChainItem::kCancelled);
    EXPECT_TRUE(first->Segment()->HasPlayStopFade());
    EXPECT_EQ(next->Segment(), nullptr) << "not started yet: cleared";
    EXPECT_EQ(next->uFlags, 0);
    EXPECT_EQ(end->uFlags, 0);
    // 213 ms are 10 frames of 1024 samples: the segment stops at the end of the fade, the play
    // with it.
    u32 frames = 0;
    while (m_engine->pFirstTop && frames < 100) {
        Frame();
        ++frames;
    }
    EXPECT_GE(frames, 10u);
    EXPECT_LE(frames, 12u);
}

// A cutting window cancels the items at or after the cut: a start due there is suppressed, a
// playing segment fades out from the window's start.
TEST_F(MusicChainTest, ACuttingWindowCancelsTheItemsFromTheCutOn) {
    TestChain* chain = Played(9);
    AuMusicChainItem* first = chain->AddSegment(0, *m_node);
    AuMusicChainItem* next = chain->AddSegment(kBar, *m_node);
    u32 marker = 0;
    chain->SetOrigin(chain->ComputeEntry(nullptr, 0, nullptr, 0, marker));
    next->ScheduleStart(0, 0);
    Frame();
    ASSERT_TRUE(first->Segment()->IsPlaying());
    chain->ProcessChainWindow(kBar - 500, 1024, AuMusicCut{kBar, true});
    EXPECT_FALSE(first->uFlags & AuMusicChainItem::kCancelled) << "before the cut";
    EXPECT_TRUE(first->Segment()->IsPlaying());
    EXPECT_EQ(next->uFlags & (AuMusicChainItem::kCancelled | AuMusicChainItem::kStartPending),
              AuMusicChainItem::kCancelled);
    EXPECT_TRUE(next->Segment()->IsStopped()) << "never heard";
    chain->ProcessChainWindow(kBar + 524, 1024, AuMusicCut{0, true});
    EXPECT_TRUE(first->uFlags & AuMusicChainItem::kCancelled);
    EXPECT_TRUE(first->Segment()->HasPlayStopFade());
}

// The cursor walks the items of a chain (asking for an extension past the last) and finds sync
// points in the current one: 3 beyond an item that another follows, only immediate sync on a
// silent item unless the caller allows any type.
TEST_F(MusicChainTest, TheCursorsSyncSearchStaysWithinItsItem) {
    TestChain* chain = Held();
    chain->AddSegment(0, *m_node);
    chain->AddSegment(kBar, *m_node);
    chain->AppendItem(kBar + kActive, nullptr);
    chain->SetOrigin(1000);
    AuMusicCursor cursor;
    ASSERT_TRUE(cursor.Start(*chain));
    EXPECT_EQ(cursor.Depth(), 1u);
    EXPECT_EQ(cursor.SegmentID(), kSegment);
    EXPECT_EQ(cursor.ItemStart(), 1000);
    EXPECT_FALSE(cursor.IsLast());
    EXPECT_FALSE(cursor.IsSilent());
    u64 found = 0;
    EXPECT_EQ(cursor.FindSync(51000, AuMusicSync_NextBar, 0, false, found), AuResultSuccess);
    EXPECT_EQ(found, 1000u + kBar) << "the bar where the next item enters is still this one's";
    EXPECT_EQ(cursor.FindSync(51000, AuMusicSync_ExitCue, 0, false, found), AuResultTypeNotHandled);
    EXPECT_EQ(cursor.FindSync(51000, AuMusicSync_NextUserMarker, 0, false, found), AuResultFail);
    EXPECT_EQ(cursor.FindSync(101000, AuMusicSync_Immediate, 0, false, found), AuResultTypeNotHandled)
        << "the next item has entered by then";

    ASSERT_TRUE(cursor.Next());
    EXPECT_EQ(cursor.ItemStart(), 1000 + kBar);
    EXPECT_EQ(cursor.FindSync(1000 + kBar, AuMusicSync_ExitCue, 0, false, found), AuResultSuccess);
    EXPECT_EQ(found, u64{1000 + kBar + kActive});

    ASSERT_TRUE(cursor.Next());
    EXPECT_TRUE(cursor.IsSilent());
    EXPECT_TRUE(cursor.IsLast());
    EXPECT_EQ(cursor.SegmentNode(), nullptr);
    EXPECT_EQ(cursor.FindSync(500000, AuMusicSync_Immediate, 0, false, found), AuResultSuccess);
    EXPECT_EQ(found, 500000u);
    EXPECT_EQ(cursor.FindSync(500000, AuMusicSync_NextBar, 0, false, found), AuResultFail);
    found = 0;
    EXPECT_EQ(cursor.FindSync(500000, AuMusicSync_NextBar, 0, true, found), AuResultSuccess);
    EXPECT_EQ(found, 500000u);

    EXPECT_FALSE(cursor.Next());
    EXPECT_EQ(chain->extensions, 1u);
}

// Nested chains: the cursor descends through each item's chain to 32 levels; below that it plays
// silence, with one log line.
TEST_F(MusicChainTest, ACursorDescendsAtMost32ChainsDeep) {
    for (u32 depth : {32u, 33u}) {
        SCOPED_TRACE(depth);
        std::vector<TestChain*> chains;
        for (u32 i = 0; i < depth; ++i) {
            chains.push_back(Held());
            chains.back()->AppendItem(0, nullptr);
            if (i) chains[i - 1]->below = chains[i];
            chains[i]->SetOrigin(i);
        }
        AuLogCapture log;
        AuMusicCursor cursor;
        ASSERT_TRUE(cursor.Start(*chains[0]));
        EXPECT_EQ(cursor.Depth(), 32u);
        EXPECT_EQ(cursor.Owner(), chains[31]);
        EXPECT_TRUE(cursor.IsSilent());
        EXPECT_EQ(cursor.ItemStart(), 31 * 32 / 2) << "the origins along the path";
        EXPECT_EQ(log.Lines().size(), depth > 32 ? 1u : 0u);
    }
}

// The silent context: one end marker at 0, started at once, and it does not end by itself.
TEST_F(MusicChainTest, ASilentContextPlaysNothingAndDoesNotEnd) {
    auto* silent = AuMusicNew<CAuSilentCtx>(nullptr, static_cast<IAuMusicNode*>(m_node));
    silent->AddRef();
    ASSERT_EQ(silent->Init(), AuResultSuccess);
    EXPECT_TRUE(silent->IsInitialised());
    ASSERT_NE(silent->FirstItem(), nullptr);
    EXPECT_EQ(silent->FirstItem(), silent->LastItem());
    EXPECT_EQ(silent->FirstItem()->uFlags, 0);
    EXPECT_EQ(m_playing.AddPlayingID(10, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    AuMusicPlayParams params;
    params.playingID = 10;
    ASSERT_EQ(silent->Play(params), AuResultSuccess);
    m_playing.RemovePendingAction(10);
    silent->Release();
    for (int i = 0; i < 20; ++i)
        Frame();
    EXPECT_TRUE(silent->IsPlaying());
    AuMusicCursor cursor;
    ASSERT_TRUE(cursor.Start(*silent));
    EXPECT_TRUE(cursor.IsSilent());
    silent->StopWithFade({}, 0);
    Frame();
    EXPECT_EQ(m_engine->pFirstTop, nullptr);
}

// Switch container P (0x60) holds playlist Q (0x61), which holds S, and segment S2 (0x62). Its rules, in
// bank order: 0 {0x70} -> {0x71}; 1 {S} -> {S2}; 2 {S, S2} -> {Q}; 3 {} -> any; 4 {Q} -> {S2}.
// Playlist R (0x63) has a rule whose source list is out of order and, last, any -> any; playlist
// E (0x64) has no rule.
TEST_F(MusicChainTest, TransitionRulesAreLookedUpFromTheLastAndThroughAncestors) {
    constexpr u32 P = 0x60, Q = 0x61, S2 = 0x62, R = 0x63, E = 0x64, S = kSegment, kAny = 0xFFFFFFFF;
    bankgen::MusicSegmentRecord other;
    other.music.id = S2;
    other.durationMs = 1000.0;
    other.markers = {{1, 0.0, ""}, {2, 1000.0, ""}};
    ASSERT_NO_FATAL_FAILURE(Load(other));
    const auto playlist = [](u32 id, std::vector<u32> children) {
        bankgen::MusicPlaylistRecord record;
        record.music.id = id;
        record.music.children = children;
        record.rules.clear();
        record.items = {{0, 100, 0, 0}};
        return record;
    };
    const auto rule = [](std::vector<u32> sources, std::vector<u32> destinations, u32 syncType) {
        bankgen::TransitionRule r;
        r.sources = std::move(sources);
        r.destinations = std::move(destinations);
        r.syncType = syncType;
        return r;
    };
    bankgen::MusicPlaylistRecord q = playlist(Q, {S});
    ASSERT_NO_FATAL_FAILURE(Load(q));
    bankgen::MusicSwitchRecord p;
    p.music.id = P;
    p.music.children = {Q, S2};
    p.rules = {rule({0x70}, {0x71}, 0), rule({S}, {S2}, 1), rule({S, S2}, {Q}, 2), rule({}, {kAny}, 3),
               rule({Q}, {S2}, 4)};
    ASSERT_NO_FATAL_FAILURE(Load(p));
    bankgen::MusicPlaylistRecord r = playlist(R, {});
    r.rules = {rule({S2, S}, {S}, 1), rule({kAny}, {kAny}, 2)};
    ASSERT_NO_FATAL_FAILURE(Load(r));
    bankgen::MusicPlaylistRecord e = playlist(E, {});
    e.rules.clear();
    ASSERT_NO_FATAL_FAILURE(Load(e));
    auto* nodeP = Node<CAuSwitchMusicNode>(P);
    ASSERT_NE(nodeP, nullptr);
    ASSERT_EQ(nodeP->NumRules(), 5u);
    const auto index = [&](const AuMusicTransitionRule* found) {
        for (u32 i = 0; i < nodeP->NumRules(); ++i)
            if (found == &nodeP->Rule(i)) return static_cast<int>(i);
        return -1;
    };
    struct Plain {
        u32 source, destination;
        int rule;
    };
    for (const Plain& c : {Plain{S, S2, 1}, Plain{S, Q, 2}, Plain{S2, Q, 2}, Plain{0x70, 0x71, 0},
                           Plain{0x99, 0x98, 0} /* no match: rule 0 */, Plain{S, S, 0}, Plain{Q, S2, 4}}) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
        EXPECT_EQ(index(nodeP->GetTransitionRule(c.source, c.destination)), c.rule);
    }
    struct Scoped {
        const char* what;
        u32 source, destination;
        int rule;
        bool throughPlaylist;
    };
    for (const Scoped& c :
         {Scoped{"the source through Q", S, S2, 4, false},
          Scoped{"the destination through playlist Q", S, S, 2, true},
          Scoped{"both by their own IDs", S2, Q, 2, false}, Scoped{"no match", S2, S2, 0, false}}) {
        SCOPED_TRACE(c.what);
        bool throughPlaylist = !c.throughPlaylist;
        const AuMusicTransitionRule* found =
            nodeP->GetTransitionRule(c.source, Node<CAuNodeBase>(c.source), c.destination,
                                     Node<CAuNodeBase>(c.destination), throughPlaylist);
        EXPECT_EQ(index(found), c.rule);
        EXPECT_EQ(throughPlaylist, c.throughPlaylist);
    }
    // A last rule of any to any answers everything; a list out of order is read within its bounds.
    auto* nodeR = Node<CAuPlaylistMusicNode>(R);
    for (u32 source : {S, S2, 0x99u})
        EXPECT_EQ(nodeR->GetTransitionRule(source, S), &nodeR->Rule(1));
    // Without rules: the shared default rule, one for every node, freed with the engine (the
    // fixture's pool check).
    auto* nodeE = Node<CAuPlaylistMusicNode>(E);
    const AuMusicTransitionRule* fallback = nodeE->GetTransitionRule(S, S2);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback, MusicEngineDefaultRule());
    ASSERT_EQ(fallback->uNumSources, 1u);
    ASSERT_EQ(fallback->uNumDestinations, 1u);
    EXPECT_EQ(fallback->pSources[0], kAny);
    EXPECT_EQ(fallback->pDestinations[0], kAny);
    EXPECT_EQ(fallback->uSyncType, u32{AuMusicSync_ExitCue});
    EXPECT_TRUE(fallback->bPlayPostExit);
    EXPECT_EQ(fallback->uSourceFadeMs + fallback->uDestFadeMs + fallback->uSourceFadeOffset +
                  fallback->uDestFadeOffset + fallback->uSourceFadeCurve + fallback->uDestFadeCurve,
              0u);
    EXPECT_EQ(fallback->uDestEntryType, 0);
    EXPECT_FALSE(fallback->bPlayPreEntry);
    EXPECT_FALSE(fallback->bMatchSourceCueName);
    EXPECT_EQ(fallback->pTransitionSegment, nullptr);
    EXPECT_EQ(fallback->uJumpToID, 0u);
}

struct TimedItem {
    TimedItem* pNext;
    i64 lTime;
    u8 uKind;
    const void* key;
    int tag;
    const void* Key() const { return key; }
};

// Insertion after equal times, the window's take (45, or 17 with nothing), removal by kind and key,
// and clearing, with every item back in the pool (the fixture's check).
TEST_F(MusicChainTest, TheTimedListKeepsTimeOrderAndTakesOnlyWhatTheWindowHolds) {
    CAuTimedList<TimedItem> list;
    int keyA = 0;
    int keyB = 0;
    const auto add = [&](i64 time, u8 kind, const void* key, int tag) {
        TimedItem* item = CAuTimedList<TimedItem>::New();
        ASSERT_NE(item, nullptr);
        item->lTime = time;
        item->uKind = kind;
        item->key = key;
        item->tag = tag;
        list.Insert(item);
    };
    add(100, 0, &keyA, 1);
    add(50, 1, &keyA, 2);
    add(100, 1, &keyB, 3); // after the equal time
    add(20, 0, &keyB, 4);
    add(300, 0, &keyA, 5);
    add(100, 0, &keyA, 6);
    std::vector<int> order;
    for (const TimedItem* item = list.First(); item; item = item->pNext)
        order.push_back(item->tag);
    EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 3, 6, 5}));
    list.Remove(0, &keyA, [](const TimedItem& item) { return item.lTime >= 100; });
    add(250, 1, &keyB, 11); // goes after the last item left, not the removed tail
    TimedItem* taken = nullptr;
    EXPECT_EQ(list.TakeFirst(0, 20, taken), AuResultNoMoreData) << "20 lies at the window's end";
    EXPECT_EQ(taken, nullptr);
    std::vector<int> tags;
    while (list.TakeFirst(0, 101, taken) == AuResultDataReady) {
        tags.push_back(taken->tag);
        CAuTimedList<TimedItem>::Free(taken);
    }
    EXPECT_EQ(tags, (std::vector<int>{4, 2, 3}));
    ASSERT_NE(list.First(), nullptr);
    EXPECT_EQ(list.First()->tag, 11);
    EXPECT_EQ(list.First()->pNext, nullptr);
    EXPECT_EQ(list.TakeFirst(200, 51, taken), AuResultDataReady);
    CAuTimedList<TimedItem>::Free(taken);
    add(10, 0, &keyA, 7);
    add(5, 0, &keyA, 8);
    add(400, 1, &keyB, 9);
    EXPECT_EQ(list.First()->tag, 8);
    list.Clear();
    EXPECT_EQ(list.First(), nullptr);
    add(1, 0, &keyA, 10); // left to the destructor
}

// A switch track's follower as the tests drive it: the selection is set by the test.
class FakeFollower final : public IAuSwitchTrackFollower {
public:
    FakeFollower(CAuTrackNode& track, u32 value, std::vector<u32> selected)
        : m_track(track), value(value), selected(std::move(selected)) {}
    CAuTrackNode& Track() noexcept override { return m_track; }
    u32 CurrentValue() const noexcept override { return value; }
    u32 NumSelected() const noexcept override { return static_cast<u32>(selected.size()); }
    u32 Selected(u32 i) const noexcept override { return selected[i]; }
    void Destroy() noexcept override { ++destroyed; }

    CAuTrackNode& m_track;
    u32 value;
    std::vector<u32> selected;
    u32 destroyed = 0;
};

std::vector<FakeFollower*> g_followers;

IAuSwitchTrackFollower* MakeFollower(CAuSegmentCtx&, CAuTrackNode& track) {
    for (FakeFollower* follower : g_followers)
        if (&follower->Track() == &track) return follower;
    return nullptr;
}

// Records where each clip's source starts and stops, on the music clock.
class ClockStarter final : public IAuMusicClipStarter {
public:
    struct Source final : CAuMusicChild {
        void OnLastFrame() noexcept override {}
        void OnStopped(u32 offset) noexcept override {
            if (stoppedAt < 0) stoppedAt = static_cast<i64>(*clock) + offset;
        }
        void OnPaused() noexcept override {}
        void OnResumed() noexcept override {}
        void SetFadeLevel(const void*, f32) noexcept override {}
        void SetParamValue(u32, f32) noexcept override {}
        void Notify(u32) noexcept override {}
        void AddRef() noexcept override {}
        void Release() noexcept override {}
        u32 subTrack = 0;
        i64 startedAt = 0;
        i64 stoppedAt = -1;
        const u64* clock = nullptr;
    };
    CAuMusicChild* StartClip(IAuMusicTrackCtx& track, CAuTrackNode&, const AuMusicTrackClip& clip, u32,
                             i32 frameOffset) noexcept override {
        sources.push_back(std::make_unique<Source>());
        Source& source = *sources.back();
        source.subTrack = clip.uSubTrack;
        source.clock = &clock;
        source.startedAt = static_cast<i64>(clock) + frameOffset;
        track.TrackContext().AddChild(&source);
        return &source;
    }
    const Source* Of(u32 subTrack) const {
        for (const auto& source : sources)
            if (source->subTrack == subTrack) return source.get();
        return nullptr;
    }
    u64 clock = 0; // the window's start
    std::vector<std::unique_ptr<Source>> sources;
};

constexpr u32 kSwitchSegment = 0x50;
constexpr u32 kNormalA = 0x51;
constexpr u32 kNormalB = 0x52;
constexpr u32 kSwitchTrack = 0x53;
constexpr u32 kUnreadSyncSegment = 0x54;
constexpr u32 kUnreadSyncTrack = 0x55;

class MusicSwitchTrackTest : public MusicChainTest {
protected:
    void SetUp() override {
        MusicChainTest::SetUp();
        if (HasFatalFailure()) return;
        AuSetSwitchFollowerMaker(MakeFollower);
        // Two normal tracks and a switch track whose value 0x99 selects sub-tracks 1 and 2; each
        // sub-track's clip lasts the whole segment. The switch waits for the next bar, stops the
        // old sub-tracks 10 ms after it and starts the new ones 20 ms after it, without fades.
        const auto track = [](u32 id, u32 subTracks) {
            bankgen::MusicTrackRecord record;
            record.id = id;
            bankgen::SourceRecord source;
            source.sourceId = 0x101;
            source.fileId = 0xB1;
            source.inMemorySize = 4000;
            record.sources = {source};
            for (u32 k = 0; k < subTracks; ++k)
                record.clips.push_back({k, 0x101, 0.0, 0.0, 0.0, 4000.0});
            record.subTrackCount = subTracks;
            return record;
        };
        ASSERT_NO_FATAL_FAILURE(Load(track(kNormalA, 1)));
        ASSERT_NO_FATAL_FAILURE(Load(track(kNormalB, 1)));
        bankgen::MusicTrackRecord switched = track(kSwitchTrack, 3);
        switched.trackType = 3;
        switched.switchTrack = {0, 0x77, 0x88, {0x88, 0x99, 0x99}, 0, 4, 10, 2, 0, 0, 4, 20};
        ASSERT_NO_FATAL_FAILURE(Load(switched));
        bankgen::MusicTrackRecord unread = track(kUnreadSyncTrack, 2);
        unread.trackType = 3;
        unread.switchTrack = {0, 0x77, 0x88, {0x88, 0x99}, 0, 4, 0, 8, 0, 0, 4, 0};
        ASSERT_NO_FATAL_FAILURE(Load(unread));
        for (auto [id, children] :
             {std::pair{kSwitchSegment, std::vector<u32>{kNormalA, kNormalB, kSwitchTrack}},
              std::pair{kUnreadSyncSegment, std::vector<u32>{kUnreadSyncTrack}}}) {
            bankgen::MusicSegmentRecord segment;
            segment.music.id = id;
            segment.music.children = children;
            segment.durationMs = 4000.0;
            segment.markers = {{1, 100.0, ""}, {3, 3100.0, ""}};
            ASSERT_NO_FATAL_FAILURE(Load(segment));
        }
        m_follower =
            std::make_unique<FakeFollower>(*Node<CAuTrackNode>(kSwitchTrack), 0x99, std::vector<u32>{1, 2});
        m_unread =
            std::make_unique<FakeFollower>(*Node<CAuTrackNode>(kUnreadSyncTrack), 0x88, std::vector<u32>{0});
        g_followers = {m_follower.get(), m_unread.get()};
    }
    void TearDown() override {
        MusicChainTest::TearDown();
        AuSetSwitchFollowerMaker(nullptr);
        g_followers.clear();
        EXPECT_EQ(m_follower->destroyed, m_made);
    }
    // The segment plays from its pre-entry on a played chain; its entry cue is at clock 4800.
    CAuSegmentCtx* PlaySwitchSegment(u32 id) {
        auto* node = Node<CAuSegmentNode>(id);
        m_chain = Played(11, node);
        auto* segment = AuMusicNew<CAuSegmentCtx>(m_chain, *node, m_starter);
        segment->AddRef();
        m_chain->AppendItem(0, segment);
        segment->Release();
        u32 marker = 0;
        m_chain->SetOrigin(m_chain->ComputeEntry(nullptr, -kEntry, nullptr, 0, marker));
        if (id == kSwitchSegment) ++m_made;
        return segment;
    }
    void Frames(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            m_starter.clock = m_chain->Sequencer()->Clock();
            Frame();
        }
    }
    struct Action {
        u8 kind;
        i64 time;
        const void* key;
        u32 subTrack;
        bool operator==(const Action&) const = default;
    };
    static std::vector<Action> Queue(const CAuSegmentCtx& segment) {
        std::vector<Action> actions;
        for (const AuMusicSegmentAction* action = segment.FirstAction(); action; action = action->pNext)
            actions.push_back(
                {action->uKind, action->lTime, action->Key(),
                 action->uKind == AuMusicSegmentAction::kStartSubTrack ? action->uSubTrack : 0});
        return actions;
    }

    ClockStarter m_starter;
    std::unique_ptr<FakeFollower> m_follower;
    std::unique_ptr<FakeFollower> m_unread;
    TestChain* m_chain = nullptr;
    u32 m_made = 0;
};

// Each normal track starts the sub-track it chooses, the switch track each selected one, then the
// follower's refresh, all at the segment's start.
TEST_F(MusicSwitchTrackTest, ASegmentStartsEveryTrackAndTheSwitchTracksSelection) {
    CAuSegmentCtx* segment = PlaySwitchSegment(kSwitchSegment);
    EXPECT_EQ(segment->FirstFollower(), m_follower.get());
    auto* a = Node<CAuTrackNode>(kNormalA);
    auto* b = Node<CAuTrackNode>(kNormalB);
    auto* s = Node<CAuTrackNode>(kSwitchTrack);
    Frames(1);
    // Already run in the first window: the clips' sources show what was started.
    EXPECT_EQ(segment->FirstAction(), nullptr);
    ASSERT_EQ(m_starter.sources.size(), 4u);
    u32 switchStarts = 0;
    for (const auto& source : m_starter.sources) {
        EXPECT_EQ(source->startedAt, 0) << "the pre-entry plays from the first window";
        if (source->subTrack) ++switchStarts;
    }
    EXPECT_EQ(switchStarts, 2u);
    // The same schedule, before it runs.
    auto* node = Node<CAuSegmentNode>(kSwitchSegment);
    auto* later = AuMusicNew<CAuSegmentCtx>(m_chain, *node, m_starter);
    later->AddRef();
    later->ScheduleStart(-kEntry);
    later->PlayWithFade({});
    ++m_made;
    const std::vector<Action> expected = {
        {AuMusicSegmentAction::kStartSubTrack, -kEntry, a, 0},
        {AuMusicSegmentAction::kStartSubTrack, -kEntry, b, 0},
        {AuMusicSegmentAction::kStartSubTrack, -kEntry, s, 1},
        {AuMusicSegmentAction::kStartSubTrack, -kEntry, s, 2},
        {AuMusicSegmentAction::kRefresh, -kEntry, m_follower.get(), 0},
    };
    EXPECT_TRUE(Queue(*later) == expected);
    later->OnStopped(0);
    EXPECT_EQ(later->FirstAction(), nullptr) << "a stopped segment drops its queue";
    later->Release();
}

// A change for the next bar (96000 after the entry cue, clock 100800): the old sub-tracks stop at
// the bar + 10 ms, the new one starts at the bar + 20 ms, to the sample.
TEST_F(MusicSwitchTrackTest, ASwitchChangeStopsAndStartsSubTracksAroundTheNextBar) {
    CAuSegmentCtx* segment = PlaySwitchSegment(kSwitchSegment);
    Frames(10);
    m_follower->value = 0x88;
    m_follower->selected = {0};
    segment->SwitchChange(*m_follower);
    auto* s = Node<CAuTrackNode>(kSwitchTrack);
    const std::vector<Action> queued = Queue(*segment);
    // In time order: the refresh at the bar, the two stops, the start.
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_TRUE(queued[0] == (Action{AuMusicSegmentAction::kRefresh, kBar, m_follower.get(), 0}));
    for (u32 i : {1u, 2u}) {
        EXPECT_EQ(queued[i].kind, AuMusicSegmentAction::kStopTrack);
        EXPECT_EQ(queued[i].time, kBar + 480);
    }
    EXPECT_NE(queued[1].key, queued[2].key) << "one stop per track context";
    EXPECT_TRUE(queued[3] == (Action{AuMusicSegmentAction::kStartSubTrack, kBar + 960, s, 0}));
    // A second change to the same selection replaces the first one's actions.
    segment->SwitchChange(*m_follower);
    EXPECT_EQ(Queue(*segment).size(), 4u);
    Frames(100);
    const ClockStarter::Source* added = m_starter.Of(0);
    ASSERT_EQ(m_starter.sources.size(), 5u);
    u32 stopped = 0;
    for (const auto& source : m_starter.sources) {
        if (source->subTrack == 1 || source->subTrack == 2) {
            EXPECT_EQ(source->stoppedAt, kEntry + kBar + 480);
            ++stopped;
        }
    }
    EXPECT_EQ(stopped, 2u);
    ASSERT_NE(added, nullptr);
    // Sub-track 0 of the switch track: the normal tracks' sources are sub-track 0 too.
    const ClockStarter::Source* fresh = m_starter.sources.back().get();
    EXPECT_EQ(fresh->subTrack, 0u);
    EXPECT_EQ(fresh->startedAt, kEntry + kBar + 960);
    EXPECT_EQ(fresh->stoppedAt, -1);
}

// Sync type 8 (never read from the bank) ignores a change; a change after the segment's last bar
// leaves the segment as it is.
TEST_F(MusicSwitchTrackTest, AChangeWithoutASyncPointChangesNothing) {
    {
        SCOPED_TRACE("sync type 8");
        CAuSegmentCtx* segment = PlaySwitchSegment(kUnreadSyncSegment);
        Frames(2);
        m_unread->selected = {1};
        segment->SwitchChange(*m_unread);
        EXPECT_EQ(segment->FirstAction(), nullptr);
        m_chain->StopWithFade({}, 0);
        Frames(1);
    }
    SCOPED_TRACE("after the last bar");
    CAuSegmentCtx* segment = PlaySwitchSegment(kSwitchSegment);
    Frames(100); // past the bar at clock 100800; the exit cue is at 148800
    m_follower->selected = {0};
    segment->SwitchChange(*m_follower);
    EXPECT_EQ(segment->FirstAction(), nullptr);
    Frames(60);
    EXPECT_EQ(m_starter.sources.size(), 5u) << "four from the start, one of the first segment";
}

} // namespace
