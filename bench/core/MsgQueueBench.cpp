// Messages per second from N game threads to one audio thread: the engine's lock-free ring
// against a std::mutex + std::deque queue on the same workload. Each producer posts a 24-byte
// payload and closes a frame every 64 posts; the consumer runs every message. Prints the
// throughput ratio of each pair at the end.
#include "GameRegime.h"
#include "core/AuAudioMgr.h"
#include "core/AuThreads.h"

#include <AU/MemoryMgr.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each producer posts kMessages / producers messages, so for 1, 2, 4 and 8 producers all 2^18 are
// posted (65536 each with 4 producers).
constexpr u32 kMessages = 1u << 18; // per iteration, shared among the producers
// A producer closes a frame with RenderAudio after posts 63, 127, ... (seq % 64 == 63); one
// producer closes 4096 frames per iteration this way.
constexpr u32 kFrame = 64;
constexpr u32 kRingSize = 262144; // the engine's default

// Four 4-byte fields at offsets 0 to 12, then the u64 at 16, give 24 bytes with no padding, the
// payload both queues carry.
struct Payload {
    u32 producer;
    u32 seq;
    f32 value;
    u32 object;
    u64 extra;
};

// Both queues feed the same sink: count lets the bench check that no message was lost, and sum is
// kept alive with DoNotOptimize so the work is not dropped.
struct Sink {
    u64 sum = 0;
    u64 count = 0;
    void Run(const Payload& payload) {
        sum += payload.seq ^ payload.object;
        ++count;
    }
};

// Handler for the ring: the context is the Sink registered with SetMsgHandler, and the message
// body is read back as the Payload the producers wrote.
void RunRing(void* context, const AuQueuedMsg& msg) {
    static_cast<Sink*>(context)->Run(msg.As<Payload>());
}

// Shared by BM_Ring and its audio thread; stop is atomic because the bench thread sets it while
// the audio thread reads it.
struct RingConsumer {
    CAuAudioMgr* mgr;
    HANDLE wake;
    std::atomic<bool> stop{false};
};

// Drains first and checks stop afterwards, so the wake sent after stop is set still gets one last
// drain before the thread exits.
DWORD RingAudioThread(void* argument) {
    auto* consumer = static_cast<RingConsumer*>(argument);
    consumer->mgr->SetAudioThreadId(GetCurrentThreadId());
    for (;;) {
        {
            CAuMainLock lock;
            consumer->mgr->ProcessMsgQueue();
        }
        if (consumer->stop.load()) break;
        // The event is auto-reset, so a SetEvent that lands between the drain and this wait stays
        // signaled and is not lost.
        WaitForSingleObject(consumer->wake, INFINITE);
    }
    consumer->mgr->SetAudioThreadId(0);
    return 0;
}

// A fresh manager, audio thread and event are made in each iteration, and nothing is paused, so
// their set-up and tear-down count in the timed real time.
void BM_Ring(benchmark::State& state) {
    const u32 producers = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        CAuAudioMgr mgr;
        if (mgr.Init(kRingSize) != AuResultSuccess) {
            state.SkipWithError("no ring");
            return;
        }
        Sink sink;
        // The producers reserve every message as SetRTPC, so this handler runs them all.
        mgr.SetMsgHandler(AuQueuedMsgType_SetRTPC, {RunRing, nullptr, &sink});
        RingConsumer consumer{&mgr, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
        mgr.SetWakeEvent(consumer.wake);
        HANDLE audio = nullptr;
        CreateNamedThread(RingAudioThread, &consumer, AuThreadProperties{0, 0, 65536}, &audio,
                          "AU::EventManager");
        std::vector<std::thread> threads;
        for (u32 p = 0; p < producers; ++p) {
            // p is captured by value because the loop variable changes; mgr is shared by reference
            // by all producers.
            threads.emplace_back([&mgr, p, producers] {
                for (u32 seq = 0; seq < kMessages / producers; ++seq) {
                    // Reserve, fill, then publish: only a published message is handed to the
                    // consumer.
                    AuQueuedMsg* msg = mgr.ReserveQueue(AuQueuedMsgType_SetRTPC, AuQueuedMsgSize<Payload>());
                    msg->As<Payload>() = {p, seq, 1.0f, 10, 0};
                    mgr.PublishMsg(msg);
                    if (seq % kFrame == kFrame - 1) mgr.RenderAudio();
                }
                // Closes the last frame; with 1 to 8 producers each count is a multiple of 64, so
                // this close follows straight after the loop's own last close.
                mgr.RenderAudio();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // stop is set only after every producer has joined, so no post can come after it; SetEvent
        // then wakes the thread for its final drain.
        consumer.stop.store(true);
        SetEvent(consumer.wake);
        WaitForSingleObject(audio, INFINITE);
        CloseHandle(audio);
        CloseHandle(consumer.wake);
        // With the audio thread gone, this thread closes frames and drains under the main lock
        // until the ring is empty, so the count check sees every message.
        while (!mgr.IsEmpty()) {
            mgr.RenderAudio();
            CAuMainLock lock;
            mgr.ProcessMsgQueue();
        }
        benchmark::DoNotOptimize(sink.sum);
        // kMessages / producers * producers is what was actually posted; for producer counts that
        // do not divide 2^18 it would drop the remainder.
        if (sink.count != kMessages / producers * producers) state.SkipWithError("messages lost");
        mgr.Term();
    }
    state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

// The plain alternative: one lock around a deque, a condition variable to wake the consumer.
void BM_MutexDeque(benchmark::State& state) {
    const u32 producers = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Payload> queue;
        bool stop = false;
        Sink sink;
        // The consumer holds the lock except while it runs a batch; swap takes the whole queue in
        // O(1), so producers wait only for the swap.
        std::thread consumer([&] {
            std::deque<Payload> batch;
            std::unique_lock guard(lock);
            for (;;) {
                wake.wait(guard, [&] { return stop || !queue.empty(); });
                // It leaves only when stop is set and the queue is empty, so messages pushed
                // before stop are still run.
                if (queue.empty() && stop) break;
                batch.swap(queue);
                guard.unlock();
                for (const Payload& payload : batch)
                    sink.Run(payload);
                batch.clear();
                guard.lock();
            }
        });
        std::vector<std::thread> threads;
        for (u32 p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (u32 seq = 0; seq < kMessages / producers; ++seq) {
                    {
                        std::lock_guard guard(lock);
                        queue.push_back({p, seq, 1.0f, 10, 0});
                    }
                    // A notify every 64 pushes plays the part of the ring's frame close; the
                    // predicate wait makes a notify that comes with no waiter harmless.
                    if (seq % kFrame == kFrame - 1) wake.notify_one();
                }
                wake.notify_one();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        {
            // stop is written under the lock so the consumer cannot check the predicate and then
            // miss the notify.
            std::lock_guard guard(lock);
            stop = true;
        }
        wake.notify_one();
        consumer.join();
        benchmark::DoNotOptimize(sink.sum);
        if (sink.count != kMessages / producers * producers) state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

// Real time, because the work runs on threads the benchmark does not time itself; the rows are
// named like "BM_Ring/4/real_time", as main() looks them up.
BENCHMARK(BM_Ring)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps every repetition's items per second of each row; the report reads their median, so that
// one disturbed run of a shared machine does not decide it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only per-repetition rows (not the aggregates) that reported items_per_second and had no
    // error are kept, keyed by the row's full name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && items != run.counters.end())
                samples[run.benchmark_name()].push_back(items->second);
        }
    }
    // The median of each row's repetitions (of an even count, the mean of the middle two).
    std::map<std::string, double> Medians() {
        // Sorts each row's samples in place: {1,2,3,5} gives half = 2 and (2 + 3) / 2 = 2.5, and
        // {1,2,3} gives values[1] = 2; a row exists only once it has a sample, so half - 1 is
        // never negative.
        std::map<std::string, double> medians;
        for (auto& [name, values] : samples) {
            std::sort(values.begin(), values.end());
            const size_t half = values.size() / 2;
            medians[name] = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
        }
        return medians;
    }

private:
    std::map<std::string, std::vector<double>> samples;
};

} // namespace

// The default pool is made before any benchmark runs because the managers here and in the other
// benches allocate from g_DefaultPoolId.
int main(int argc, char** argv) {
    const AuMemoryMgrSettings settings{4};
    if (AU::MemoryMgr::Init(&settings) != AuResultSuccess) return 1;
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 16u << 20, 64, AuPoolAttrMalloc, 0);
    if (g_DefaultPoolId == -1) return 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each line reads the median of its rows' repetitions.
    const std::map<std::string, double> perSecond = reporter.Medians();
    // A missing row rates 0, so each line below that checks for rates above 0 is skipped when its
    // rows were filtered out or failed.
    const auto rate = [&](const std::string& name) {
        const auto found = perSecond.find(name);
        return found == perSecond.end() ? 0.0 : found->second;
    };
    for (const char* producers : {"1", "2", "4", "8"}) {
        const std::string suffix = std::string("/") + producers + "/real_time";
        const auto ring = perSecond.find("BM_Ring" + suffix);
        const auto deque = perSecond.find("BM_MutexDeque" + suffix);
        if (ring != perSecond.end() && deque != perSecond.end())
            printf("ring / mutex+deque messages per second, %s producer(s): %.2f (%.2f M/s vs %.2f M/s)\n",
                   producers, ring->second / deque->second, ring->second / 1e6, deque->second / 1e6);
    }
    // The exports (PostingBench.cpp): calls per second, and one post's cost in the game's regime
    // (each producer's own rate there, as each times its own bursts).
    for (const char* threads : {"1", "4"}) {
        // Threaded real-time rows are named like "BM_PostEvent/real_time/threads:4"; name + 3 in
        // the printf skips the "BM_" prefix.
        const std::string suffix = std::string("/real_time/threads:") + threads;
        for (const char* name : {"BM_PostEvent", "BM_SetRTPCValue"}) {
            const auto calls = perSecond.find(name + suffix);
            if (calls != perSecond.end())
                printf("%s calls per second, %s thread(s): %.2f M/s\n", name + 3, threads,
                       calls->second / 1e6);
        }
        const std::string manual = std::string("/manual_time/threads:") + threads;
        const auto ring = perSecond.find("BM_GameFrameRing" + manual);
        const auto deque = perSecond.find("BM_GameFrameMutexDeque" + manual);
        if (ring != perSecond.end() && deque != perSecond.end()) {
            // One item per post, so 1e9 / rate is nanoseconds per post: 20 M/s gives 50 ns.
            printf("game regime, bursts of 1000, %s producer(s): one post %.1f ns (ring) vs %.1f ns "
                   "(mutex+deque), ring / mutex+deque rate %.2f\n",
                   threads, 1e9 / ring->second, 1e9 / deque->second, ring->second / deque->second);
        }
    }
    // The game posts from its thread while the audio thread drains on the other core.
    const double oneCore = rate("BM_PostEventOnCores/cores:1/real_time");
    const double twoCores = rate("BM_PostEventOnCores/cores:2/real_time");
    // The last ratio is the rate over the 2 M/s goal: 1.5 M/s gives 0.75.
    if (oneCore > 0)
        printf("PostEvent calls per second, poster and audio thread pinned to one CPU: %.2f M/s\n",
               oneCore / 1e6);
    if (twoCores > 0)
        printf("PostEvent calls per second, poster and audio thread pinned to two CPUs: %.2f M/s vs goal "
               "2.00 M/s, ratio %.2f\n",
               twoCores / 1e6, twoCores / 2e6);
    // What bounds any ring's rate there: on one core the frame's close and wake, which the deque's
    // frame pays too; with several producers the one locked instruction on a shared word that
    // keeps their posts in one order.
    const double dequeOne = rate("BM_GameFrameMutexDeque/manual_time/threads:1");
    const double onePost = rate("BM_GameFrameRingOnePost/manual_time/threads:1");
    const double bare = rate("BM_GameFrameBareRecords/manual_time/threads:1");
    if (dequeOne > 0 && onePost > 0 && bare > 0) {
        // Microseconds per deque frame of 1000 posts: 50 M/s gives 1e6 * 1000 / 5e7 = 20 us.
        const double dequeFrame = 1e6 * kGameFrameBurst / dequeOne;
        // The one-post frame (one item per frame, so 1e6 / rate is its microseconds) plus the bare
        // burst: 5 us + 2 us = 7 us, and with the deque's 20 us the bound printed is 20 / 7 =
        // 2.86.
        const double least = 1e6 / onePost + 1e6 * kGameFrameBurst / bare;
        printf("game regime, 1 producer: a ring's frame of one post %.2f us (closing it, the audio thread's "
               "wake and pass; the mutex+deque's %.2f us) + the burst's records written and run with no "
               "queue %.2f us vs the mutex+deque's frame %.2f us: on one core no ring's rate above %.2f\n",
               1e6 / onePost, 1e6 / rate("BM_GameFrameMutexDequeOnePost/manual_time/threads:1"),
               1e6 * kGameFrameBurst / bare, dequeFrame, dequeFrame / least);
    }
    const double dequeFour = rate("BM_GameFrameMutexDeque/manual_time/threads:4");
    const double exchange = rate("BM_GameFrameOrderFloorExchange/manual_time/threads:4");
    const double add = rate("BM_GameFrameOrderFloorAdd/manual_time/threads:4");
    // Rates in items per second, so add / dequeFour is how many times faster than the deque the
    // ordering instruction alone can post.
    if (dequeFour > 0 && exchange > 0 && add > 0)
        printf("game regime, 4 producers, one order: a post's compare-exchange on a shared word %.1f ns, "
               "locked add %.1f ns, vs mutex+deque %.1f ns: no ring's rate above %.2f (%.2f moving its "
               "write position by compare-exchange)\n",
               1e9 / exchange, 1e9 / add, 1e9 / dequeFour, add / dequeFour, exchange / dequeFour);
    // The frame's path step (PathBench.cpp) beside the transition step, 255 records each.
    const auto paths = perSecond.find("BM_ProcessPathsList");
    const auto transitions = perSecond.find("BM_ProcessTransitionsList255");
    if (paths != perSecond.end() && transitions != perSecond.end())
        printf("ProcessPathsList, 255 records: %.2f us per frame; ProcessTransitionsList, 255 records: %.2f "
               "us; paths / transitions %.2f\n",
               1e6 / paths->second, 1e6 / transitions->second, transitions->second / paths->second);
    // The memory manager is torn down only after Shutdown, once every benchmark has freed what it
    // took from the pool.
    benchmark::Shutdown();
    AU::MemoryMgr::Term();
    g_DefaultPoolId = -1;
    return 0;
}
