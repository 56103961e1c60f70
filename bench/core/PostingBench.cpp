// The exported posting layer from the game's threads. Calls per second of PostEvent and
// SetRTPCValue from 1 and 4 threads with an audio thread draining the ring, and of PostEvent with
// the poster and the audio thread pinned to one CPU or to two of those the process may use (run
// it under taskset with two CPUs, as the game runs on two cores); then the game's
// regime side by side with a mutex-and-deque queue: each producer posts a burst of 1,000
// messages per frame and closes the frame, the audio thread runs one pass per frame and the
// ring never fills. main() prints the cost of one post and the ratio.
#include "GameRegime.h"
#include "core/AuAudioMgr.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuPlayingMgr.h"
#include "core/AuThreads.h"

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <vector>

namespace {

constexpr u32 kEventID = 77;
constexpr u32 kBurst = kGameFrameBurst;

// An event that lives as long as the benchmark.
class BenchEvent final : public CAuIndexable {
public:
    BenchEvent() : CAuIndexable(kEventID) {}
    u32 AddRef() override { return AddRefIn(g_pIndex->Table(AuIndexEvents)); }
    u32 Release() override { return ReleaseIn(g_pIndex->Table(AuIndexEvents)); }
};

// What the event path will do with a posted event, as far as the records go: the playing ID
// ends and the event's reference is given back.
void EndEvent(void*, const AuQueuedMsg& msg) {
    const auto& p = msg.As<AuMsgEvent>();
    g_pPlayingMgr->RemovePendingAction(p.head.playingID);
    p.pEvent->Release();
}

void CountRTPC(void* context, const AuQueuedMsg& msg) {
    *static_cast<u64*>(context) += msg.As<AuMsgSetRTPC>().paramID;
}

DWORD AudioThread(void* argument);

// The engine's pieces the exports need, and an audio thread that runs a pass at every wake.
struct Engine {
    CAuObjectIndex index;
    CAuPlayingMgr playing;
    CAuAudioMgr mgr;
    BenchEvent* event = nullptr;
    HANDLE wake = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
    u64 sum = 0;

    // The audio thread runs on the CPUs of the mask; 0 lets the system choose.
    explicit Engine(u32 audioCpus = 0) {
        index.Init();
        g_pIndex = &index;
        playing.Init();
        g_pPlayingMgr = &playing;
        mgr.Init(0x40000);
        g_pAudioMgr = &mgr;
        mgr.SetMsgHandler(AuQueuedMsgType_Event, {EndEvent});
        mgr.SetMsgHandler(AuQueuedMsgType_SetRTPC, {CountRTPC, nullptr, &sum});
        event = new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(BenchEvent))) BenchEvent();
        index.Table(AuIndexEvents).Add(event);
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        mgr.SetWakeEvent(wake);
        CreateNamedThread(AudioThread, this, AuThreadProperties{0, audioCpus, 65536}, &thread,
                          "AU::EventManager");
    }
    ~Engine() {
        stop.store(true);
        SetEvent(wake);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        while (!mgr.IsEmpty()) {
            mgr.RenderAudio();
            CAuMainLock lock;
            mgr.ProcessMsgQueue();
        }
        mgr.SetWakeEvent(nullptr);
        CloseHandle(wake);
        event->Release();
        g_pAudioMgr = nullptr;
        mgr.Term();
        g_pPlayingMgr = nullptr;
        playing.Term();
        g_pIndex = nullptr;
        index.Term();
    }
};

DWORD AudioThread(void* argument) {
    auto* engine = static_cast<Engine*>(argument);
    engine->mgr.SetAudioThreadId(GetCurrentThreadId());
    while (!engine->stop.load()) {
        {
            CAuMainLock lock;
            engine->mgr.ProcessMsgQueue();
        }
        WaitForSingleObject(engine->wake, INFINITE);
    }
    engine->mgr.SetAudioThreadId(0);
    return 0;
}

Engine* g_engine = nullptr;

// Thread 0 makes the engine before the threads start their loops and ends it after they have
// all left them (the benchmark's barriers); the end drains what is left in the ring.
template <class Post> void RunExport(benchmark::State& state, Post post) {
    if (state.thread_index() == 0) g_engine = new Engine();
    u32 seq = 0;
    for (auto _ : state) {
        post(seq);
        if (++seq % 64 == 0) AU::SoundEngine::RenderAudio();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_engine;
        g_engine = nullptr;
    }
}

void BM_PostEvent(benchmark::State& state) {
    RunExport(state, [](u32) { benchmark::DoNotOptimize(AU::SoundEngine::PostEvent(kEventID, 10)); });
}

// The CPUs the process may use, as taskset gave them, read before any row pinned its thread.
const cpu_set_t& AllowedCpus() {
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    return allowed;
}

// PostEvent from one thread on the first allowed CPU, the audio thread draining on the same CPU
// (argument 1) or on the second (argument 2), as the game's thread and the engine's on two cores.
void BM_PostEventOnCores(benchmark::State& state) {
    const auto cores = static_cast<u32>(state.range(0));
    const cpu_set_t& allowed = AllowedCpus();
    u32 cpus[2] = {};
    u32 found = 0;
    for (u32 cpu = 0; cpu < 32 && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
    if (found < cores) {
        state.SkipWithError("needs two CPUs below 32 (taskset -c 6,7)");
        return;
    }
    g_engine = new Engine(1u << cpus[cores - 1]);
    cpu_set_t poster;
    CPU_ZERO(&poster);
    CPU_SET(cpus[0], &poster);
    pthread_setaffinity_np(pthread_self(), sizeof poster, &poster);
    u32 seq = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AU::SoundEngine::PostEvent(kEventID, 10));
        if (++seq % 64 == 0) AU::SoundEngine::RenderAudio();
    }
    state.SetItemsProcessed(state.iterations());
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
    delete g_engine;
    g_engine = nullptr;
}

void BM_SetRTPCValue(benchmark::State& state) {
    RunExport(state, [](u32 seq) { AU::SoundEngine::SetRTPCValue(3, static_cast<f32>(seq), 10); });
}

// The game's regime: one iteration is one frame of one producer. The frame waits (untimed) until
// the audio thread has run the previous one, as a game frame is long beside an audio pass, so
// the ring never fills; the time is the burst and the frame's close.
void RunGameFrames(benchmark::State& state, u32 burst) {
    if (state.thread_index() == 0) g_engine = new Engine();
    for (auto _ : state) {
        while (g_pAudioMgr->ExecutedFrames() != g_pAudioMgr->PostedFrames())
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        for (u32 i = 0; i < burst; ++i)
            AU::SoundEngine::SetRTPCValue(3, static_cast<f32>(i), 10);
        AU::SoundEngine::RenderAudio();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * burst);
    if (state.thread_index() == 0) {
        delete g_engine;
        g_engine = nullptr;
    }
}

void BM_GameFrameRing(benchmark::State& state) {
    RunGameFrames(state, kBurst);
}

// A frame of one post: what closing a frame and the audio thread's pass cost whatever the burst.
// On one core the wake switches to the audio thread and back inside the timed frame, for the
// mutex-and-deque queue too; no ring's frame can take less.
void BM_GameFrameRingOnePost(benchmark::State& state) {
    RunGameFrames(state, 1);
}

struct DequeMsg {
    u32 paramID;
    f32 value;
    u32 gameObj;
    u32 playingID;
};

// The mutex-and-deque queue in the same regime: its consumer swaps the queue out once a frame.
struct DequeQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<DequeMsg> queue;
    bool stop = false;
    u64 sum = 0;
    std::thread consumer;

    DequeQueue() {
        consumer = std::thread([this] {
            std::deque<DequeMsg> batch;
            std::unique_lock guard(lock);
            for (;;) {
                wake.wait(guard, [&] { return stop || !queue.empty(); });
                if (queue.empty() && stop) break;
                batch.swap(queue);
                guard.unlock();
                for (const DequeMsg& msg : batch)
                    sum += msg.paramID;
                batch.clear();
                guard.lock();
            }
        });
    }
    ~DequeQueue() {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        wake.notify_one();
        consumer.join();
    }
};

DequeQueue* g_deque = nullptr;

void RunDequeFrames(benchmark::State& state, u32 burst) {
    if (state.thread_index() == 0) g_deque = new DequeQueue();
    for (auto _ : state) {
        for (;;) {
            std::lock_guard guard(g_deque->lock);
            if (g_deque->queue.empty()) break;
        }
        const auto start = std::chrono::steady_clock::now();
        for (u32 i = 0; i < burst; ++i) {
            std::lock_guard guard(g_deque->lock);
            g_deque->queue.push_back({3, static_cast<f32>(i), 10, 0});
        }
        g_deque->wake.notify_one();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * burst);
    if (state.thread_index() == 0) {
        delete g_deque;
        g_deque = nullptr;
    }
}

void BM_GameFrameMutexDeque(benchmark::State& state) {
    RunDequeFrames(state, kBurst);
}

// Its frame of one post: the consumer's wake, as the ring's frame of one post.
void BM_GameFrameMutexDequeOnePost(benchmark::State& state) {
    RunDequeFrames(state, 1);
}

// Less than any queue can do with a frame's records: written to the thread's own memory and run
// through a handler, on one thread, with no queue between. Beside the frame of one post it bounds
// what a ring can reach on one core, where the frame's close and the audio thread's pass are both
// timed.
void BM_GameFrameBareRecords(benchmark::State& state) {
    std::vector<DequeMsg> records(kBurst);
    u64 sum = 0;
    void (*volatile run)(u64&, const DequeMsg&) = [](u64& total, const DequeMsg& msg) {
        total += msg.paramID;
    };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (u32 i = 0; i < kBurst; ++i)
            records[i] = {3, static_cast<f32>(i), 10, 0};
        benchmark::ClobberMemory();
        for (const DequeMsg& msg : records)
            run(sum, msg);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// What no queue that keeps the posts of several threads in one order can beat: a post that follows
// another thread's takes a locked instruction on one shared word (the ring's write position moves
// by compare-exchange). The game's frames with nothing but that instruction and the record's
// stores to the thread's own memory; the threads post at once, as in the frames above.
alignas(64) std::atomic<u64> g_sharedWord{0};

template <bool kExchange> void BM_GameFrameOrderFloor(benchmark::State& state) {
    std::vector<DequeMsg> records(kBurst);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (u32 i = 0; i < kBurst; ++i) {
            u64 at;
            if constexpr (kExchange) {
                at = g_sharedWord.load(std::memory_order_relaxed);
                while (!g_sharedWord.compare_exchange_weak(at, at + sizeof(DequeMsg))) {
                }
            } else {
                at = g_sharedWord.fetch_add(sizeof(DequeMsg));
            }
            records[i] = {3, static_cast<f32>(i), 10, static_cast<u32>(at)};
        }
        benchmark::DoNotOptimize(records.data());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_GameFrameOrderFloorExchange(benchmark::State& state) {
    BM_GameFrameOrderFloor<true>(state);
}
void BM_GameFrameOrderFloorAdd(benchmark::State& state) {
    BM_GameFrameOrderFloor<false>(state);
}

BENCHMARK(BM_PostEvent)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostEventOnCores)->ArgName("cores")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_SetRTPCValue)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GameFrameRing)->Threads(1)->Threads(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameMutexDeque)->Threads(1)->Threads(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameRingOnePost)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameMutexDequeOnePost)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameBareRecords)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameOrderFloorExchange)->Threads(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GameFrameOrderFloorAdd)->Threads(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
