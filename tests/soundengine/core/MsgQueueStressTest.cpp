// Game threads post through a small ring while an audio thread runs the passes and two more
// threads close frames. Runs under ThreadSanitizer too.
#include "core/AuAudioMgr.h"
#include "core/AuThreads.h"

#include <AuDefaultPoolTest.h>
#include <Watchdog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// kData records carry a DataMsg and its payload, run by RunData or released by DropData; kSelfPost
// records carry nothing and make the audio thread post data records of its own.
constexpr u16 kData = AuQueuedMsgType_SetRTPC;
constexpr u16 kSelfPost = AuQueuedMsgType_SetSwitch;
constexpr u32 kProducers = 4;
// The audio thread posts as one more producer: index kProducers in m_next and m_doing, after the
// game threads' indices 0 to kProducers - 1.
constexpr u32 kAudioProducer = kProducers; // the audio thread's own posts
// Withdrawn records are stamped with this producer, which is above kAudioProducer, so RunData
// counts an error if a withdrawn record is ever run.
constexpr u32 kPoison = 0xDEADu;
constexpr u32 kSelfPosts = 3;

// The payload bytes follow this record in the ring. The checksum covers the producer, seq and
// those bytes, so a torn, overwritten or misplaced record fails the check.
struct DataMsg {
    u32 producer;
    u32 seq;
    std::atomic<int>* reference; // a counted reference the handler releases, or null
    u32 length;                  // bytes after this record
    u32 checksum;
};

// The seed mixes producer and seq, and each byte is folded in after it. With length 0 the result
// is just the seed, so even the smallest record is tied to its producer and sequence.
u32 Checksum(const u8* bytes, u32 length, u32 producer, u32 seq) {
    u32 sum = producer * 0x9E3779B9u ^ seq;
    for (u32 i = 0; i < length; ++i)
        sum = sum * 31 + bytes[i];
    return sum;
}

struct StressParams {
    u32 ringSize;
    u32 perProducer;
};

class MsgQueueStress : public AuDefaultPoolTest, public testing::WithParamInterface<StressParams> {
public:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        // Init must succeed before any handler is registered. kSelfPost gets no drop function
        // because its records hold no reference.
        ASSERT_EQ(m_mgr.Init(GetParam().ringSize), AuResultSuccess);
        m_mgr.SetMsgHandler(kData, {RunData, DropData, this});
        m_mgr.SetMsgHandler(kSelfPost, {RunSelfPost, nullptr, this});
    }
    void TearDown() override {
        // Term drops whatever is still queued and gives back the ring, so pool usage must return
        // to its starting level.
        m_mgr.Term();
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }

    // A record of one of a few sizes, so that wraps land everywhere.
    u32 SizeFor(u32 seq) const {
        // seq % 12 cycles the record through twelve sizes in steps of 8 bytes, so seq 5 adds 40
        // bytes to the base. The cap keeps every size within MaxMsgSize, so small rings never
        // refuse a record for its size.
        const u32 size = AuQueuedMsgSize<DataMsg>() + (seq % 12) * 8;
        return std::min(size, m_mgr.MaxMsgSize());
    }

    bool Post(u32 producer, u32 seq, bool withReference, bool withdraw) {
        std::atomic<const char*>& doing = m_doing[producer];
        // While ReserveQueue blocks, the watchdog shows that this thread is waiting for room. The
        // previous label is put back afterwards.
        const char* before = doing.exchange("reserving: waits for room in the ring or runs a pass");
        AuQueuedMsg* msg = m_mgr.ReserveQueue(kData, SizeFor(seq));
        doing.store(before);
        // False only when the manager refuses the reservation. Nothing has been taken at that
        // point, so there is nothing to release.
        if (!msg) return false;
        DataMsg& data = msg->As<DataMsg>();
        data.length = msg->size - AuQueuedMsgSize<DataMsg>();
        auto* bytes = reinterpret_cast<u8*>(&data + 1);
        for (u32 i = 0; i < data.length; ++i)
            bytes[i] = static_cast<u8>(producer * 7 + seq + i);
        data.producer = withdraw ? kPoison : producer;
        data.seq = seq;
        data.reference = nullptr;
        if (withReference) {
            // The reference is counted before the record can run. RunData, DropData or the
            // withdraw branch gives it back, so m_live reaches 0 only if each record is handled
            // once.
            m_live.fetch_add(1);
            data.reference = &m_live;
        }
        // For a withdrawn record the checksum uses kPoison, which matches the stamped producer.
        data.checksum = Checksum(bytes, data.length, data.producer, seq);
        if (withdraw) {
            // A poster that fails after reserving releases what it took and withdraws the record.
            if (data.reference) m_live.fetch_sub(1);
            m_mgr.WithdrawMsg(msg);
        } else {
            m_mgr.PublishMsg(msg);
        }
        return true;
    }

    // Runs under g_csMain, on the audio thread or, after that thread ends, on the test thread. On
    // any failed check it returns early without releasing the reference, so m_live also stays
    // above 0.
    static void RunData(void* context, const AuQueuedMsg& msg) {
        auto* self = static_cast<MsgQueueStress*>(context);
        const DataMsg& data = msg.As<DataMsg>();
        const u32 executedFrames = self->m_mgr.ExecutedFrames();
        // Executed frames ahead of posted frames would mean a pass ran past a frame end that
        // RenderAudio never wrote.
        if (executedFrames > self->m_mgr.PostedFrames()) self->m_errors.fetch_add(1);
        if (data.producer > kAudioProducer ||
            data.checksum !=
                Checksum(reinterpret_cast<const u8*>(&data + 1), data.length, data.producer, data.seq) ||
            data.seq != self->m_next[data.producer]) {
            self->m_errors.fetch_add(1);
            return;
        }
        // A withdrawn record shares its seq with the real post that follows it, so a withdrawn
        // record that ran would also break this per-producer order.
        ++self->m_next[data.producer];
        self->m_ran.fetch_add(1, std::memory_order_relaxed);
        if (data.reference) data.reference->fetch_sub(1);
    }
    static void DropData(void*, const AuQueuedMsg& msg) {
        if (std::atomic<int>* reference = msg.As<DataMsg>().reference) reference->fetch_sub(1);
    }
    // Posting from inside a handler can find the ring full and nest a pass. m_audioSeq advances
    // even when a Post fails, so a refusal also shows up as a gap in the sequence. Only the first
    // of each three posts carries a reference.
    static void RunSelfPost(void* context, const AuQueuedMsg&) {
        auto* self = static_cast<MsgQueueStress*>(context);
        ++self->m_selfPostsRun;
        for (u32 i = 0; i < kSelfPosts; ++i) {
            if (!self->Post(kAudioProducer, self->m_audioSeq, i == 0, false)) self->m_errors.fetch_add(1);
            ++self->m_audioSeq;
        }
    }

    static DWORD AudioThread(void* argument) {
        auto* self = static_cast<MsgQueueStress*>(argument);
        std::atomic<const char*>& doing = self->m_doing[kAudioProducer];
        // While its id is registered, writers that find the ring full wait for this thread.
        // Clearing it at exit leaves any later writer to run passes itself.
        self->m_mgr.SetAudioThreadId(GetCurrentThreadId());
        for (;;) {
            {
                doing.store("waits for g_csMain");
                CAuMainLock lock;
                doing.store("runs a pass");
                self->m_mgr.ProcessMsgQueue();
            }
            // The stop flag is checked only after a pass, so the SetEvent sent with the stop still
            // gets one last pass.
            if (self->m_stopAudio.load()) break;
            doing.store("waits for its wake event");
            WaitForSingleObject(self->m_wake, INFINITE);
        }
        doing.store("ended");
        self->m_mgr.SetAudioThreadId(0);
        return 0;
    }

    CAuAudioMgr m_mgr;
    HANDLE m_wake = nullptr;
    std::atomic<bool> m_stopAudio{false};
    std::atomic<int> m_live{0};
    std::atomic<u32> m_errors{0};
    // Relaxed ordering is enough because only the count itself is watched.
    std::atomic<u64> m_ran{0}; // messages run so far: the watchdog's measure of progress
    // What each thread is doing, for the watchdog's diagnosis: producers, then the audio thread,
    // then the two frame closers.
    std::atomic<const char*> m_doing[kProducers + 3] = {};
    void Describe() const {
        for (u32 i = 0; i < kProducers + 3; ++i) {
            const char* doing = m_doing[i].load();
            fprintf(stderr, "  %s %u: %s\n",
                    i < kProducers    ? "producer"
                    : i == kProducers ? "audio thread"
                                      : "frame closer",
                    i < kProducers    ? i
                    : i == kProducers ? 0
                                      : i - kProducers - 1,
                    doing ? doing : "not started");
        }
        fprintf(stderr, "  ring: read %u, write %u, pending %u of %u; frames posted %u, executed %u\n",
                m_mgr.ReadOffset(), m_mgr.WriteOffset(), m_mgr.PendingBytes(), m_mgr.Capacity(),
                m_mgr.PostedFrames(), m_mgr.ExecutedFrames());
    }
    // Audio thread only (under g_csMain); read by the test once that thread has ended.
    u32 m_next[kProducers + 1] = {};
    // Like m_next, these are touched only by message handlers under g_csMain.
    u32 m_audioSeq = 0;
    u32 m_selfPostsRun = 0;
};

TEST_P(MsgQueueStress, EveryMessageRunsOnceInOrderWithItsPayload) {
    const u32 perProducer = GetParam().perProducer;
    Watchdog watchdog(
        std::chrono::seconds(60), [this] { return m_ran.load(); }, [this] { Describe(); });

    // An auto-reset event that AudioThread waits on between passes; it is handed to the manager
    // through SetWakeEvent.
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(m_wake, nullptr);
    m_mgr.SetWakeEvent(m_wake);
    HANDLE audio = nullptr;
    CreateNamedThread(AudioThread, this, AuThreadProperties{0, 0, 32768}, &audio, "AU::EventManager");
    ASSERT_NE(audio, nullptr);

    // Frame closers keep closing frames until this reaches 0, which happens once every producer
    // has finished.
    std::atomic<u32> producing{kProducers};
    std::vector<std::thread> threads;
    for (u32 producer = 0; producer < kProducers; ++producer) {
        threads.emplace_back([this, producer, perProducer, &producing] {
            m_doing[producer].store("posting");
            u32 attempt = 0;
            for (u32 seq = 0; seq < perProducer; ++seq) {
                // Every seventh attempt first reserves and withdraws a record with the same seq.
                // The pass must skip it whole, and the real post that follows keeps the order.
                if (++attempt % 7 == 0 && !Post(producer, seq, true, true)) // withdrawn
                    m_errors.fetch_add(1);
                if (!Post(producer, seq, seq % 3 == 0, false)) m_errors.fetch_add(1);
                // Self-posts go out at seq 0, 100, 200 and so on, which is (perProducer + 99) /
                // 100 of them. For 20000 that is 200, matching the check further down.
                if (producer == 0 && seq % 100 == 0) {
                    AuQueuedMsg* msg = m_mgr.ReserveQueue(kSelfPost, sizeof(AuQueuedMsg));
                    if (msg)
                        m_mgr.PublishMsg(msg);
                    else
                        m_errors.fetch_add(1);
                }
            }
            m_doing[producer].store("done");
            producing.fetch_sub(1);
        });
    }
    // Two threads close frames, so the render lock has work too.
    for (u32 i = 0; i < 2; ++i) {
        threads.emplace_back([this, i, &producing] {
            std::atomic<const char*>& doing = m_doing[kProducers + 1 + i];
            while (producing.load() != 0) {
                doing.store("in RenderAudio");
                m_mgr.RenderAudio();
                doing.store("between frames");
                std::this_thread::yield();
            }
            doing.store("done");
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Closes the frame holding the producers' last posts, so the audio thread's final pass can run
    // them.
    m_mgr.RenderAudio();
    m_stopAudio.store(true);
    SetEvent(m_wake);
    WaitForSingleObject(audio, INFINITE);
    CloseHandle(audio);
    // The wake event is unregistered before its handle is closed, so the manager never signals a
    // closed handle.
    m_mgr.SetWakeEvent(nullptr);
    CloseHandle(m_wake);

    // What the audio thread left: the last frame's messages, and what its own posts added.
    for (int pass = 0; pass < 100 && !m_mgr.IsEmpty(); ++pass) {
        m_mgr.RenderAudio();
        CAuMainLock lock;
        m_mgr.ProcessMsgQueue();
    }

    EXPECT_EQ(m_errors.load(), 0u);
    for (u32 producer = 0; producer < kProducers; ++producer)
        EXPECT_EQ(m_next[producer], perProducer) << "producer " << producer;
    EXPECT_EQ(m_selfPostsRun, (perProducer + 99) / 100);
    // Each self-post that runs adds kSelfPosts records from the audio producer.
    EXPECT_EQ(m_next[kAudioProducer], kSelfPosts * m_selfPostsRun);
    EXPECT_TRUE(m_mgr.IsEmpty());
    EXPECT_EQ(m_mgr.ExecutedFrames(), m_mgr.PostedFrames());
    // This balance holds only if every referenced record was run, dropped or withdrawn exactly
    // once.
    EXPECT_EQ(m_live.load(), 0);
}

// Messages still queued at termination give back their references.
TEST_P(MsgQueueStress, TermReleasesWhatQueuedMessagesHold) {
    // Fills the ring to just under half capacity with referenced records, with no pass and no
    // closed frame, so each record is still queued when Term runs.
    for (u32 seq = 0; m_mgr.PendingBytes() + SizeFor(seq) < m_mgr.Capacity() / 2; ++seq)
        ASSERT_TRUE(Post(0, seq, true, false));
    EXPECT_GT(m_live.load(), 0);
    m_mgr.Term();
    EXPECT_EQ(m_live.load(), 0);
    // Re-initialises the manager so TearDown's Term and its pool check run on a working manager.
    ASSERT_EQ(m_mgr.Init(GetParam().ringSize), AuResultSuccess);
}

INSTANTIATE_TEST_SUITE_P(Rings, MsgQueueStress,
                         testing::Values(StressParams{65536, 250000}, StressParams{4096, 250000},
                                         StressParams{1024, 20000}, StressParams{256, 20000}),
                         [](const testing::TestParamInfo<StressParams>& info) {
                             return "Ring" + std::to_string(info.param.ringSize);
                         });

} // namespace
