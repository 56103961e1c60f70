/*
 * Tests CAuPlayingMgr, which keeps a record per playing ID from AddPlayingID until both its
 * instance count and its pending-action count reach zero. At that point it reports the end to the
 * callback if one was asked for, and frees the record or keeps it for reuse. The tests drive it
 * through AddInstance/RemoveInstance and AddPendingAction/RemovePendingAction, and read its state
 * through IsLive, GetGameObjFromPlayingID and NumRecords. Callbacks land in the shared g_heard
 * vector. The fixture compares pool use after Term with the starting figure, so each test also
 * checks that no record leaked. Later tests cover the bus callback table, record reuse across
 * bursts, and posting and ending on separate threads.
 */
#include "AuDefaultPoolTest.h"
#include "core/AuPlayingMgr.h"
#include "core/AuPositionRepository.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A copy of one callback's event info, so the tests can check it after the callback returns;
// duration is set only for AU_Duration callbacks and stays 0 otherwise.
struct Heard {
    AuCallbackType type;
    AuEventCallbackInfo info;
    f32 duration;
};

// Shared by every test through Record; SetUp clears it so one test's callbacks never reach the
// next.
std::vector<Heard> g_heard;

// Reads every info as event info and, for AU_Duration, also as duration info, then appends the
// copy.
void Record(AuCallbackType type, AuCallbackInfo* info) {
    Heard heard{type, *static_cast<AuEventCallbackInfo*>(info), 0.0f};
    if (type == AU_Duration) heard.duration = static_cast<AuDurationCallbackInfo*>(info)->fDuration;
    g_heard.push_back(heard);
}

// Only its address matters: it is the cookie handed to posts and to CancelEventCallbackCookie.
int g_cookie;

class PlayingMgrTest : public AuDefaultPoolTest {
protected:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        ASSERT_EQ(m_mgr.Init(), AuResultSuccess);
        g_heard.clear();
    }
    // Term runs before the usage check so records still held, such as those kept for reuse, are
    // returned first; equal usage then means the test leaked nothing.
    void TearDown() override {
        m_mgr.Term();
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }
    CAuPlayingMgr m_mgr;
};

// Empty callbacks whose addresses are all that matter; two different volume callbacks let a test
// replace one with another.
void VolumeCallback(AuSpeakerVolumeMatrixCallbackInfo*) {}
void OtherVolumeCallback(AuSpeakerVolumeMatrixCallbackInfo*) {}
void MeteringCallback(AU::IAuMetering*, AuChannelConfig, AuMeteringFlags) {}

} // namespace

TEST_F(PlayingMgrTest, APlayingIdEndsWhenItsLastInstanceAndPendingActionAreGone) {
    // ID 7 on game object 10 for event 1234; the post itself counts as one pending action, so the
    // ID starts with one pending action and no instances.
    ASSERT_EQ(m_mgr.AddPlayingID(7, 10, 1234, Record, &g_cookie, AU_EndOfEvent, nullptr), AuResultSuccess);
    u32 flags = 0;
    // AddInstance hands back the options the ID was posted with, here just AU_EndOfEvent.
    EXPECT_EQ(m_mgr.AddInstance(7, flags), AuResultSuccess);
    EXPECT_EQ(flags, u32{AU_EndOfEvent});
    m_mgr.AddPendingAction(7);    // a delayed action
    m_mgr.RemovePendingAction(7); // the post itself is done
    // Trace of the counts: the post gives one pending action, the delayed action makes two, the
    // post's removal leaves one, and with the instance gone that one still keeps the ID live.
    m_mgr.RemoveInstance(7);
    EXPECT_TRUE(m_mgr.IsLive(7)) << "the delayed action keeps it alive";
    EXPECT_TRUE(g_heard.empty());
    // With the last pending action gone both counts are zero, so the end is reported once,
    // carrying the cookie, game object, playing ID and event ID given to AddPlayingID.
    m_mgr.RemovePendingAction(7);
    EXPECT_FALSE(m_mgr.IsLive(7));
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].type, AU_EndOfEvent);
    EXPECT_EQ(g_heard[0].info.pCookie, &g_cookie);
    EXPECT_EQ(g_heard[0].info.gameObjID, 10u);
    EXPECT_EQ(g_heard[0].info.playingID, 7u);
    EXPECT_EQ(g_heard[0].info.eventID, 1234u);
    // Further removals of an ended ID do nothing, and it has no game object any more.
    m_mgr.RemoveInstance(7);
    m_mgr.RemovePendingAction(7);
    EXPECT_EQ(g_heard.size(), 1u);
    // An ID with no record answers 0xFFFFFFFF, and the ended record is no longer counted.
    EXPECT_EQ(m_mgr.GetGameObjFromPlayingID(7), 0xFFFFFFFFu);
    EXPECT_EQ(m_mgr.NumRecords(), 0u);
}

TEST_F(PlayingMgrTest, IdsInOneBucketLiveApart) {
    // IDs 31 apart, each on the game object numbered one above it.
    for (const AuPlayingID id : {3u, 34u, 65u})
        ASSERT_EQ(m_mgr.AddPlayingID(id, id + 1, 0, Record, nullptr, AU_EndOfEvent, nullptr),
                  AuResultSuccess);
    EXPECT_EQ(m_mgr.NumRecords(), 3u);
    // Ending the middle ID must leave the other two findable with their own game objects.
    m_mgr.RemovePendingAction(34);
    EXPECT_EQ(m_mgr.GetGameObjFromPlayingID(3), 4u);
    EXPECT_EQ(m_mgr.GetGameObjFromPlayingID(34), 0xFFFFFFFFu);
    EXPECT_EQ(m_mgr.GetGameObjFromPlayingID(65), 66u);
    // A pending action for ID 0, never posted, must not add a heard end or disturb the others; the
    // three callbacks counted are the ends of 3, 34 and 65.
    m_mgr.AddPendingAction(0);
    m_mgr.RemovePendingAction(3);
    m_mgr.RemovePendingAction(65);
    EXPECT_EQ(g_heard.size(), 3u);
}

TEST_F(PlayingMgrTest, WithoutACallbackOnlyTheOptionsAndTwoTypesStay) {
    // No callback, with every option bit asked for.
    ASSERT_EQ(m_mgr.AddPlayingID(5, 1, 0, nullptr, nullptr, 0xFFFFFFFF, nullptr), AuResultSuccess);
    u32 flags = 0;
    m_mgr.AddInstance(5, flags);
    // An all-ones request shows in one check that each bit outside the mask is kept and each bit
    // inside it is dropped when there is no callback.
    EXPECT_EQ(flags, 0xFFFFFFFFu & ~0xFDFFBu);
    m_mgr.RemoveInstance(5);
    m_mgr.RemovePendingAction(5);
    EXPECT_TRUE(g_heard.empty());
}

TEST_F(PlayingMgrTest, NotificationsReachOnlyTheTypesAskedFor) {
    ASSERT_EQ(m_mgr.AddPlayingID(9, 2, 77, Record, nullptr, AU_Duration, nullptr), AuResultSuccess);
    // Starvation was not asked for, so it is not heard; the duration is, with the first duration
    // value passed; a call for unknown ID 10 is ignored.
    m_mgr.NotifyStarvation(9);
    m_mgr.NotifyDuration(9, 1500.0f, 750.0f, 3, 4);
    m_mgr.NotifyDuration(10, 1.0f, 1.0f, 3, 4);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].type, AU_Duration);
    EXPECT_EQ(g_heard[0].duration, 1500.0f);
    // After the cancel, neither a later duration nor the end through the last pending action
    // reaches the callback.
    m_mgr.CancelEventCallback(9);
    m_mgr.NotifyDuration(9, 1.0f, 1.0f, 3, 4);
    m_mgr.RemovePendingAction(9);
    EXPECT_EQ(g_heard.size(), 1u) << "a cancelled ID is silent, its end too";
}

TEST_F(PlayingMgrTest, CancellingACookieSilencesEveryIdOfIt) {
    int other;
    ASSERT_EQ(m_mgr.AddPlayingID(1, 1, 0, Record, &g_cookie, AU_EndOfEvent, nullptr), AuResultSuccess);
    ASSERT_EQ(m_mgr.AddPlayingID(2, 1, 0, Record, &other, AU_EndOfEvent, nullptr), AuResultSuccess);
    ASSERT_EQ(m_mgr.AddPlayingID(33, 1, 0, Record, &g_cookie, AU_EndOfEvent, nullptr), AuResultSuccess);
    // Silences IDs 1 and 33, which share the cookie, and leaves ID 2, posted with another cookie.
    m_mgr.CancelEventCallbackCookie(&g_cookie);
    for (const AuPlayingID id : {1u, 2u, 33u})
        m_mgr.RemovePendingAction(id);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].info.playingID, 2u);
}

TEST_F(PlayingMgrTest, TheEndDropsTheTrackedPlayPositions) {
    CAuPositionRepository repository;
    ASSERT_EQ(repository.Init(), AuResultSuccess);
    // The manager reaches the repository through this global; it is cleared before the local
    // repository goes out of scope so it never points at a destroyed object.
    g_pPositionRepository = &repository;
    ASSERT_EQ(m_mgr.AddPlayingID(4, 1, 0, nullptr, nullptr, AU_EnableGetSourcePlayPosition, nullptr),
              AuResultSuccess);
    repository.AddSource(4, 1);
    // ID 4's one source gets a play position, so a lookup succeeds while the ID is live.
    repository.UpdatePlayPosition(4, 1, 480, 48000, 48000);
    u32 ms = 0;
    EXPECT_EQ(repository.GetSourcePlayPosition(4, ms, false), AuResultSuccess);
    // Ending the ID, which asked for play positions, removes its entries from the repository.
    m_mgr.RemovePendingAction(4);
    EXPECT_NE(repository.GetSourcePlayPosition(4, ms, false), AuResultSuccess);
    g_pPositionRepository = nullptr;
    repository.Term();
}

TEST_F(PlayingMgrTest, BusCallbacksAreSetReplacedAndRemoved) {
    CAuBusCallbackMgr& bus = m_mgr.BusCallbacks();
    EXPECT_FALSE(bus.HasVolumeCallback(5));
    EXPECT_FALSE(bus.DoVolumeCallback(5, nullptr));
    // A second set on the same bus replaces the first without an error.
    EXPECT_EQ(bus.SetVolumeCallback(5, VolumeCallback), AuResultSuccess);
    EXPECT_EQ(bus.SetVolumeCallback(5, OtherVolumeCallback), AuResultSuccess);
    EXPECT_TRUE(bus.HasVolumeCallback(5));
    EXPECT_TRUE(bus.DoVolumeCallback(5, nullptr));
    // A null callback removes the entry; doing so where none is set also succeeds.
    EXPECT_EQ(bus.SetVolumeCallback(5, nullptr), AuResultSuccess);
    EXPECT_FALSE(bus.HasVolumeCallback(5));
    EXPECT_EQ(bus.SetVolumeCallback(6, nullptr), AuResultSuccess) << "removing an absent one is fine";

    EXPECT_EQ(bus.SetMeteringCallback(5, MeteringCallback, AU_EnableBusMeter_Peak), AuResultSuccess);
    // The second set replaces callback and flags together, so only RMS remains.
    EXPECT_EQ(bus.SetMeteringCallback(5, MeteringCallback, AU_EnableBusMeter_RMS), AuResultSuccess);
    EXPECT_EQ(bus.GetMeteringFlags(5), AU_EnableBusMeter_RMS);
    EXPECT_TRUE(bus.DoMeteringCallback(5, nullptr, AuChannelConfig()));
    // A null callback removes the entry whatever flags come with it, leaving AU_NoMetering.
    EXPECT_EQ(bus.SetMeteringCallback(5, nullptr, AU_EnableBusMeter_Peak), AuResultSuccess);
    EXPECT_EQ(bus.GetMeteringFlags(5), AU_NoMetering);
    EXPECT_FALSE(bus.DoMeteringCallback(5, nullptr, AuChannelConfig()));
}

TEST_F(PlayingMgrTest, EndedRecordsServeLaterPosts) {
    // Each ID ends before the next is posted, so a record ended by one post can serve the next.
    for (AuPlayingID id = 1; id <= 1000; ++id) {
        ASSERT_EQ(m_mgr.AddPlayingID(id, 1, 0, Record, nullptr, AU_EndOfEvent, nullptr), AuResultSuccess);
        m_mgr.RemovePendingAction(id);
    }
    EXPECT_EQ(g_heard.size(), 1000u);
    // Records aligned to their cache lines take up to twice their size.
    EXPECT_LE(Used() - m_usedAtStart, 64 * 2 * sizeof(AuPlayingRecord))
        << "a few dozen records, not one per post";
}

// A frame of a burst of posts far past what is kept, then frames of a few: once the burst's records
// have ended, on the thread that ends them, their memory is back in the pool but for the records
// kept for later posts, which serve the frames after it.
TEST_F(PlayingMgrTest, ABurstsRecordsGoBackToThePoolButForThoseKept) {
    // A burst three times the spare limit must give back its surplus, while a frame of a third of
    // the limit fits within the spares.
    constexpr u32 kBurst = 3 * CAuPlayingMgr::kMaxSpares;
    constexpr u32 kFew = CAuPlayingMgr::kMaxSpares / 3;
    AuPlayingID next = 1;
    // The posts of one frame on this thread, then their ends on another, as the audio thread would.
    const auto frame = [&](u32 posts) {
        const AuPlayingID first = next;
        u32 refused = 0;
        for (u32 n = 0; n < posts; ++n)
            refused += m_mgr.AddPlayingID(next++, 1, 0, nullptr, nullptr, 0, nullptr) != AuResultSuccess;
        const u32 live = Used() - m_usedAtStart;
        std::thread ender([&] {
            for (AuPlayingID id = first; id < next; ++id)
                m_mgr.RemovePendingAction(id);
        });
        ender.join();
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(m_mgr.NumRecords(), 0u);
        return live;
    };
    // Bytes per record as the pool saw them, measured over the whole burst and rounded down by the
    // integer division.
    const u32 record = frame(kBurst) / kBurst;
    ASSERT_GE(record, sizeof(AuPlayingRecord));
    const u32 kept = CAuPlayingMgr::kMaxSpares * record;
    EXPECT_LE(Used() - m_usedAtStart, kept) << "the burst's records beyond those kept went back";
    for (int n = 0; n < 10; ++n) {
        const u32 before = Used() - m_usedAtStart;
        // With kFew posts below kMaxSpares, the kept records suffice and the frame takes no new
        // memory.
        EXPECT_LE(frame(kFew), before) << "the kept records serve the posts of frame " << n;
        EXPECT_LE(Used() - m_usedAtStart, kept) << n;
    }
}

namespace {

// heard counts the ends reported per playing ID; wrong counts callbacks whose type or info does
// not match the post.
struct Ends {
    std::vector<u32> heard; // by playing ID
    u32 wrong = 0;
};

// Runs on the thread that ends the records, the only one that touches `Ends` until the posters
// and it have been joined.
void CountEnd(AuCallbackType type, AuCallbackInfo* info) {
    const auto& event = *static_cast<AuEventCallbackInfo*>(info);
    auto& ends = *static_cast<Ends*>(event.pCookie);
    // The bound check comes before indexing heard; the game object and event IDs must be the
    // playing ID times 3 and plus 7, as each post gave them.
    if (type != AU_EndOfEvent || event.playingID >= ends.heard.size() ||
        event.gameObjID != event.playingID * 3 || event.eventID != event.playingID + 7)
        ++ends.wrong;
    else
        ++ends.heard[event.playingID];
}

} // namespace

// Game threads post while another thread ends each record as soon as it finds it, with nothing
// between them but the manager: every end is heard once with what its post gave, a cancel made
// right after a post keeps it from being heard more than once, and the ended records go back to
// the posters (Term gives back all of them).
TEST_F(PlayingMgrTest, RecordsPostedOnSeveralThreadsEndOnceWhileAnotherThreadEndsThem) {
    constexpr u32 kThreads = 4;
    constexpr u32 kPosts = 2000;
    // IDs 1 to 8000, unique per thread and post: thread 2, post 5 gives 2 * 2000 + 5 + 1 = 4006.
    const auto idOf = [](u32 thread, u32 post) { return thread * kPosts + post + 1; };
    Ends ends;
    // One slot more than the posts so ID 8000 is in range; slot 0 stays unused.
    ends.heard.assign(kThreads * kPosts + 1, 0);
    std::atomic<u32> refused{0};
    std::vector<std::thread> posters;
    for (u32 t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (u32 n = 0; n < kPosts; ++n) {
                const AuPlayingID id = idOf(t, n);
                if (m_mgr.AddPlayingID(id, id * 3, id + 7, CountEnd, &ends, AU_EndOfEvent, nullptr) !=
                    AuResultSuccess)
                    refused.fetch_add(1);
                // Every tenth post is cancelled right after it, racing the ender, which may
                // already have ended it; such an ID is heard at most once.
                if (n % 10 == 9) m_mgr.CancelEventCallback(id);
            }
        });
    // Ends each thread's IDs in that thread's post order, ending the next only once IsLive shows
    // it was posted, and yields when no thread has a new one.
    std::thread ender([&] {
        std::vector<u32> ended(kThreads, 0);
        for (u32 left = kThreads * kPosts; left;) {
            bool found = false;
            for (u32 t = 0; t < kThreads; ++t) {
                // ended[t] is the index of thread t's next post to end, kPosts once all of them
                // are ended.
                if (ended[t] == kPosts || !m_mgr.IsLive(idOf(t, ended[t]))) continue;
                m_mgr.RemovePendingAction(idOf(t, ended[t]++));
                --left;
                found = true;
            }
            if (!found) std::this_thread::yield();
        }
    });
    // Posters first: the ender cannot finish until all 8000 posts are made.
    for (std::thread& poster : posters)
        poster.join();
    ender.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(ends.wrong, 0u);
    for (u32 t = 0; t < kThreads; ++t)
        for (u32 n = 0; n < kPosts; ++n) {
            const u32 heard = ends.heard[idOf(t, n)];
            if (n % 10 == 9)
                EXPECT_LE(heard, 1u) << idOf(t, n);
            else
                EXPECT_EQ(heard, 1u) << idOf(t, n);
        }
    EXPECT_EQ(m_mgr.NumRecords(), 0u);
}
