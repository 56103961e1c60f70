// The ring's blocks: each writer fills a stretch of ring of its own without a locked instruction,
// yet records still run in happens-before order across threads and frames end where they must.
#include "core/AuAudioMgr.h"
#include "core/AuThreads.h"

#include <AuDefaultPoolTest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr u16 kLogged = AuQueuedMsgType_SetRTPC;
constexpr u16 kSelfPost = AuQueuedMsgType_SetSwitch;
constexpr u32 kRing = 65536; // large enough for blocks (a sixty-fourth each)
constexpr u32 kRecord = 24;

class MsgBlockTest : public AuDefaultPoolTest {
public:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        ASSERT_EQ(m_mgr.Init(kRing), AuResultSuccess);
        m_mgr.SetMsgHandler(kLogged, {Log, nullptr, this});
    }
    void TearDown() override {
        m_mgr.Term();
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }
    static void Log(void* context, const AuQueuedMsg& msg) {
        auto* self = static_cast<MsgBlockTest*>(context);
        u32 seq = 0, check = 0;
        memcpy(&seq, &msg.As<u32>(), 4);
        memcpy(&check, reinterpret_cast<const u8*>(&msg.As<u32>()) + 4, 4);
        EXPECT_EQ(check, ~seq) << "torn record " << seq;
        self->m_log.push_back(seq);
    }
    bool Post(u32 seq, u16 type = kLogged, u32 size = kRecord) {
        AuQueuedMsg* msg = m_mgr.ReserveQueue(type, size);
        if (!msg) return false;
        const u32 check = ~seq;
        memcpy(&msg->As<u32>(), &seq, 4);
        memcpy(reinterpret_cast<u8*>(&msg->As<u32>()) + 4, &check, 4);
        m_mgr.PublishMsg(msg);
        return true;
    }
    void Pass() {
        CAuMainLock lock;
        m_mgr.ProcessMsgQueue();
    }
    // Runs every frame posted so far; with the owners of open blocks idle, nothing may remain.
    void Drain() {
        for (int i = 0; i < 100 && !m_mgr.IsEmpty(); ++i) {
            m_mgr.RenderAudio();
            Pass();
        }
    }

    CAuAudioMgr m_mgr;
    std::vector<u32> m_log;
};

// A thread that posts on request and keeps its block open in between.
class Poster {
public:
    explicit Poster(MsgBlockTest& test)
        : m_thread([this, &test] {
              for (;;) {
                  u32 seq;
                  {
                      std::unique_lock lock(m_mutex);
                      m_wake.wait(lock, [this] { return m_asked != m_done || m_stop; });
                      if (m_asked == m_done) return;
                      seq = m_seq;
                  }
                  EXPECT_TRUE(test.Post(seq));
                  {
                      std::lock_guard lock(m_mutex);
                      ++m_done;
                  }
                  m_wake.notify_all();
              }
          }) {}
    ~Poster() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Returns once the record is published: the post happens before whatever the caller does next.
    void PostAndWait(u32 seq) {
        std::unique_lock lock(m_mutex);
        m_seq = seq;
        ++m_asked;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_done == m_asked; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    u32 m_seq = 0;
    u32 m_asked = 0;
    u32 m_done = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// Two threads hand a token back and forth and post between; each keeps its block open unless
// another reservation followed it. The audio side must see the posts in token order.
TEST_F(MsgBlockTest, PostsOrderedByAHandOverBetweenThreadsRunInThatOrder) {
    constexpr u32 kRounds = 3000;
    std::atomic<u32> token{0};
    std::atomic<bool> posting{true};
    auto player = [&](u32 parity) {
        for (u32 seq = parity; seq < 2 * kRounds; seq += 2) {
            while (token.load(std::memory_order_acquire) != seq)
                std::this_thread::yield();
            EXPECT_TRUE(Post(seq));
            token.store(seq + 1, std::memory_order_release);
        }
    };
    std::thread a(player, 0);
    std::thread b(player, 1);
    std::thread audio([&] {
        while (posting.load()) {
            m_mgr.RenderAudio();
            Pass();
            std::this_thread::yield();
        }
    });
    a.join();
    b.join();
    posting.store(false);
    audio.join();
    Drain();
    EXPECT_TRUE(m_mgr.IsEmpty());
    ASSERT_EQ(m_log.size(), 2 * kRounds);
    for (u32 i = 0; i < 2 * kRounds; ++i)
        ASSERT_EQ(m_log[i], i) << "out of order at " << i;
}

// Deterministic form of the above: without the hand-over check, the third record would go into
// the first thread's block, before the second thread's.
TEST_F(MsgBlockTest, ARecordAfterAnotherThreadsPostGoesAfterIt) {
    Poster a(*this);
    Poster b(*this);
    a.PostAndWait(0);
    b.PostAndWait(1);
    a.PostAndWait(2);
    b.PostAndWait(3);
    a.PostAndWait(4);
    m_mgr.RenderAudio();
    Pass();
    EXPECT_EQ(m_log, (std::vector<u32>{0, 1, 2, 3, 4}));
}

// Threads posting in turns close their blocks at nearly every post: the ring must not lose a
// whole block a record to them, or it fills after a few dozen posts. A thread alone again gets
// its large blocks back.
TEST_F(MsgBlockTest, ThreadsPostingInTurnsSpendLittleRingARecord) {
    Poster a(*this);
    Poster b(*this);
    constexpr u32 kTurns = 40;
    for (u32 seq = 0; seq < 2 * kTurns; seq += 2) {
        a.PostAndWait(seq);
        b.PostAndWait(seq + 1);
    }
    EXPECT_LE(m_mgr.PendingBytes(), 2 * kTurns * 256) << "a block of at most 256 bytes a record";
    const u32 before = m_mgr.PendingBytes();
    for (u32 seq = 2 * kTurns; seq < 2 * kTurns + 200; ++seq)
        a.PostAndWait(seq);
    EXPECT_LE(m_mgr.PendingBytes() - before, 2 * 200 * kRecord) << "not a small block a record";
    Drain();
    ASSERT_EQ(m_log.size(), 2 * kTurns + 200);
    for (u32 i = 0; i < m_log.size(); ++i)
        ASSERT_EQ(m_log[i], i);
}

// The owner of a block is idle, or gone: a frame closed after its posts still runs them and ends.
TEST_F(MsgBlockTest, ABlockWhoseOwnerIsIdleOrGoneIsPassedAtTheFrameEnd) {
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "owner exited" : "owner idle");
        m_log.clear();
        auto owner = std::make_unique<Poster>(*this);
        for (u32 seq = 0; seq < 3; ++seq)
            owner->PostAndWait(seq);
        if (exits) owner.reset();
        const u32 framesBefore = m_mgr.ExecutedFrames();
        ASSERT_EQ(m_mgr.RenderAudio(), AuResultSuccess);
        Pass();
        EXPECT_EQ(m_log, (std::vector<u32>{0, 1, 2}));
        EXPECT_EQ(m_mgr.ExecutedFrames(), framesBefore + 1);
        EXPECT_TRUE(m_mgr.IsEmpty());
        if (owner) {
            // Its block was closed under it: the next post takes a new one, in the next frame.
            owner->PostAndWait(3);
            Pass();
            EXPECT_EQ(m_log.size(), 3u);
            m_mgr.RenderAudio();
            Pass();
            EXPECT_EQ(m_log, (std::vector<u32>{0, 1, 2, 3}));
        }
    }
}

// A post that follows another thread's RenderAudio belongs to the next frame, even though its
// thread's block was opened before that frame's end.
TEST_F(MsgBlockTest, APostAfterAFramesEndRunsInTheNextFrame) {
    Poster owner(*this);
    owner.PostAndWait(0);
    m_mgr.RenderAudio();
    owner.PostAndWait(1);
    Pass();
    EXPECT_EQ(m_log, std::vector<u32>{0});
    EXPECT_EQ(m_mgr.ExecutedFrames(), 1u);
    m_mgr.RenderAudio();
    Pass();
    EXPECT_EQ(m_log, (std::vector<u32>{0, 1}));
    EXPECT_EQ(m_mgr.ExecutedFrames(), 2u);
}

// Another thread's block sits open, barely used, while this thread fills the ring several times
// over: the passes that make room must close that block, or the ring stays full for ever.
TEST_F(MsgBlockTest, AFullRingWithAnIdleThreadsBlockOpenLosesNothing) {
    Poster idle(*this);
    idle.PostAndWait(0);
    constexpr u32 kPosts = 3 * kRing / kRecord;
    for (u32 seq = 1; seq <= kPosts; ++seq)
        ASSERT_TRUE(Post(seq)) << seq;
    Drain();
    EXPECT_TRUE(m_mgr.IsEmpty());
    ASSERT_EQ(m_log.size(), kPosts + 1);
    for (u32 i = 0; i <= kPosts; ++i)
        ASSERT_EQ(m_log[i], i);
}

// The thread running the pass reads its own open block: a handler there that posts again must not
// add to it, or the pass would run the new record too, and so on to the block's end.
TEST_F(MsgBlockTest, AHandlerPostingFromThePassGoesToTheNextFrame) {
    static u32 s_reposts = 0;
    s_reposts = 0;
    m_mgr.SetMsgHandler(kSelfPost, {[](void* context, const AuQueuedMsg& msg) {
                                        auto* self = static_cast<MsgBlockTest*>(context);
                                        Log(context, msg);
                                        if (++s_reposts < 20) {
                                            EXPECT_TRUE(self->Post(self->m_log.back() + 1, kSelfPost));
                                        }
                                    },
                                    nullptr, this});
    ASSERT_TRUE(Post(0, kSelfPost));
    // Another thread ends the frame, so this thread's block is still open when the pass reads it.
    std::thread([this] { m_mgr.RenderAudio(); }).join();
    for (u32 pass = 1; pass <= 20; ++pass) {
        Pass();
        ASSERT_EQ(m_log.size(), pass) << "one record a frame";
        std::thread([this] { m_mgr.RenderAudio(); }).join();
    }
    Pass();
    EXPECT_EQ(m_log.size(), 20u);
    EXPECT_TRUE(m_mgr.IsEmpty());
}

// A record of the lap before leaves its bytes (and a block's records are never cleared): a record
// reserved over them and not yet filled must stop the pass, whatever those bytes were.
TEST_F(MsgBlockTest, ARecordStillBeingFilledIsNeverTakenForOneOfTheLapBefore) {
    struct LapCase {
        const char* name;
        u32 lapBefore; // record size of the lap before: alone in the ring, or in blocks
        u32 unfilled;  // larger than a block: each goes alone
    };
    const LapCase cases[] = {{"records alone at the same places", 2048, 2048},
                             {"over the records of blocks", kRecord, 1120}};
    for (const LapCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_mgr.Term();
        ASSERT_EQ(m_mgr.Init(kRing), AuResultSuccess);
        m_mgr.SetMsgHandler(kLogged, {Log, nullptr, this});
        m_log.clear();
        u32 seq = 0;
        // Every byte of these records but the first payload words reads as set.
        const auto post = [&](u32 size) {
            AuQueuedMsg* msg = m_mgr.ReserveQueue(kLogged, size);
            if (!msg) return static_cast<AuQueuedMsg*>(nullptr);
            memset(&msg->As<u8>(), 0xFF, size - sizeof(AuQueuedMsg));
            const u32 check = ~seq;
            memcpy(&msg->As<u32>(), &seq, 4);
            memcpy(reinterpret_cast<u8*>(&msg->As<u32>()) + 4, &check, 4);
            ++seq;
            return msg;
        };
        for (u32 posted = 0; posted < kRing; posted += c.lapBefore) {
            AuQueuedMsg* msg = post(c.lapBefore);
            ASSERT_NE(msg, nullptr);
            m_mgr.PublishMsg(msg);
            if (seq % 16 == 0) Drain();
        }
        // On to where the next record wraps to the ring's start, where the lap before began.
        while (m_mgr.WriteOffset() + c.unfilled + 4 < kRing) {
            AuQueuedMsg* msg = post(c.unfilled);
            ASSERT_NE(msg, nullptr);
            m_mgr.PublishMsg(msg);
            Drain();
        }
        for (u32 at = 0; at < 12; ++at) {
            const size_t ran = m_log.size();
            AuQueuedMsg* unfilled = post(c.unfilled);
            ASSERT_NE(unfilled, nullptr);
            const u32 offset = static_cast<u32>(reinterpret_cast<u8*>(unfilled) - m_mgr.Ring());
            if (at == 0) {
                EXPECT_EQ(offset, 0u);
            }
            m_mgr.RenderAudio();
            Pass();
            ASSERT_EQ(m_log.size(), ran) << "ran before it was published, at " << offset;
            EXPECT_EQ(m_mgr.ReadOffset(), offset);
            m_mgr.PublishMsg(unfilled);
            Pass();
            ASSERT_EQ(m_log.size(), ran + 1);
        }
    }
}

// A thread reserves again before publishing its record in its block (a poster that posts while
// it fills): the second goes alone, and the block's first waits for its own publication.
TEST_F(MsgBlockTest, ARecordReservedWhileTheThreadsLastIsUnpublishedGoesAlone) {
    ASSERT_TRUE(Post(0));
    AuQueuedMsg* first = m_mgr.ReserveQueue(kLogged, kRecord);
    ASSERT_NE(first, nullptr);
    AuQueuedMsg* second = m_mgr.ReserveQueue(kLogged, kRecord);
    ASSERT_NE(second, nullptr);
    const auto fill = [](AuQueuedMsg* msg, u32 seq) {
        const u32 check = ~seq;
        memcpy(&msg->As<u32>(), &seq, 4);
        memcpy(reinterpret_cast<u8*>(&msg->As<u32>()) + 4, &check, 4);
    };
    fill(second, 2);
    m_mgr.PublishMsg(second);
    m_mgr.RenderAudio();
    Pass();
    EXPECT_EQ(m_log, std::vector<u32>{0}) << "stops at the record still being filled";
    fill(first, 1);
    m_mgr.PublishMsg(first);
    Pass();
    EXPECT_EQ(m_log, (std::vector<u32>{0, 1, 2}));
    ASSERT_TRUE(Post(3)); // blocks again once nothing is pending
    Drain();
    EXPECT_EQ(m_log, (std::vector<u32>{0, 1, 2, 3}));
}

// Term drops the references of records in blocks whether or not the blocks were closed.
// Records alone of every size put each frame's first block off a cache line by a different
// amount: thousands of such frames in a ring of the engine's size must leave each block's size
// where it began.
TEST_F(MsgBlockTest, ThousandsOfShortFramesKeepTheirRecordsWhole) {
    m_mgr.Term();
    ASSERT_EQ(m_mgr.Init(0x40000), AuResultSuccess);
    m_mgr.SetMsgHandler(kLogged, {Log, nullptr, this});
    constexpr u32 kTooLargeForABlock = 8192;
    u32 seq = 0;
    for (u32 frame = 0; frame < 5000; ++frame) {
        ASSERT_TRUE(Post(seq++, kLogged, kTooLargeForABlock + 8 * (frame % 8))) << frame;
        for (u32 i = 0; i < 1 + frame % 3; ++i)
            ASSERT_TRUE(Post(seq++)) << frame;
        m_mgr.RenderAudio();
        Pass();
        ASSERT_TRUE(m_mgr.IsEmpty()) << frame;
    }
    ASSERT_EQ(m_log.size(), seq);
    for (u32 i = 0; i < seq; ++i)
        ASSERT_EQ(m_log[i], i);
}

TEST_F(MsgBlockTest, TermDropsTheRecordsOfOpenAndClosedBlocks) {
    static u32 s_dropped = 0;
    s_dropped = 0;
    m_mgr.SetMsgHandler(kLogged, {Log, [](void*, const AuQueuedMsg&) { ++s_dropped; }, this});
    {
        Poster other(*this);
        other.PostAndWait(0);
        other.PostAndWait(1);
    }
    ASSERT_TRUE(Post(2));
    m_mgr.RenderAudio(); // closes this thread's block
    ASSERT_TRUE(Post(3));
    m_mgr.Term();
    EXPECT_EQ(s_dropped, 4u);
    EXPECT_TRUE(m_log.empty());
}

} // namespace
