// The exports against the running engine: their records reach the audio thread in order, from
// any number of threads at once, and the global callbacks frame the engine's life.
#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuListener.h"
#include "core/AuMsgPayloads.h"
#include "core/AuThreads.h"

#include <AU/SoundEngine.h>
#include <AuEngineStarter.h>
#include <StoppableThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace AU::SoundEngine;

// State shared by the two global callbacks on the audio thread and by the test thread; every field
// is read or written only while lock is held.
struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    // Only OnFrameFirst advances this, so RenderAndWait counts passes by the first callback alone.
    u32 count = 0;
    std::vector<int> calls; // +1/-1: first callback, +2/-2: second; negative at Term
};
// The callbacks take nothing but a bool, so they reach the fixture's Frames through this pointer.
// SetUp sets it before the callbacks are registered, and TearDown clears it only after the engine
// has stopped.
Frames* g_frames = nullptr;

// Pushes 1 for each pass and -1 for the last call, then bumps count and wakes any RenderAndWait
// waiting on changed.
void OnFrameFirst(bool last) {
    std::lock_guard guard(g_frames->lock);
    g_frames->calls.push_back(last ? -1 : 1);
    ++g_frames->count;
    g_frames->changed.notify_all();
}

// Records its place next to the first callback but neither counts nor notifies, so no wait ever
// depends on it.
void OnFrameSecond(bool last) {
    std::lock_guard guard(g_frames->lock);
    g_frames->calls.push_back(last ? -2 : 2);
}

class ExportsEngineTest : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Each test gets its own emptied folder named after it, so a capture file left by an
        // earlier run cannot satisfy the file checks. The engine writes capture files here, as the
        // first test reads capture.wav back from this folder.
        m_folder = std::filesystem::path(testing::TempDir()) / "torvik_exports" / info->name();
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        AuDeviceSettings device = AuEngineStarter::DefaultDevice();
        device.uIOMemorySize = 0;
        g_frames = &m_frames;
        ASSERT_NO_FATAL_FAILURE(m_engine.Start(8, m_folder, device));
        // Registered first, then second; the callback test expects the newer one to run first in
        // each pass.
        ASSERT_EQ(RegisterGlobalCallback(OnFrameFirst), AuResultSuccess);
        ASSERT_EQ(RegisterGlobalCallback(OnFrameSecond), AuResultSuccess);
    }
    void TearDown() override {
        // The engine stops before g_frames is cleared, so no late callback can read a null
        // pointer.
        m_engine.Stop();
        g_frames = nullptr;
    }
    // Closes the frame of calls and waits for two callbacks: the second belongs to a pass that
    // began after the frame was closed, so the frame's records have run.
    void RenderAndWait() {
        std::unique_lock guard(m_frames.lock);
        // For example, with count at 5 the wait ends once count reaches 7.
        const u32 target = m_frames.count + 2;
        // The lock is dropped while RenderAudio runs, so the callbacks, which take the same lock,
        // are never held up by this thread.
        guard.unlock();
        ASSERT_EQ(RenderAudio(), AuResultSuccess);
        guard.lock();
        // The predicate also covers callbacks that ran before the wait began, and spurious
        // wakeups.
        m_frames.changed.wait(guard, [&] { return m_frames.count >= target; });
    }

    Frames m_frames;
    std::filesystem::path m_folder;
    AuEngineStarter m_engine;
};

// Posts registration, position, listener and capture commands from the test thread and lets the
// audio thread run them. It then reads the results back under the main lock and from the written
// file.
TEST_F(ExportsEngineTest, CallsActInOrderOnTheAudioThread) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("exports_capture_" + std::to_string(getpid()) + ".wav");
    const AuSoundPosition position{{1, 2, 3}, {0, 0, -1}};
    ASSERT_EQ(RegisterGameObj(10, 3), AuResultSuccess);
    ASSERT_EQ(SetPosition(10, position), AuResultSuccess);
    // Front {0,1,1} with top {0,1,0} is stored as front {0,0,1}: its part along the top is removed
    // and the rest normalized, which the listener checks below expect.
    ASSERT_EQ(SetListenerPosition({{0, 1, 1}, {0, 1, 0}, {0, 0, -2}}, 1), AuResultSuccess);
    ASSERT_EQ(StartOutputCapture(L"capture.wav"), AuResultSuccess);
    ASSERT_EQ(AddOutputCaptureMarker("hit"), AuResultSuccess);
    // The first wait lets the capture start and its marker run. The second makes sure the stop has
    // run, so the file is complete before it is opened.
    RenderAndWait();
    ASSERT_EQ(StopOutputCapture(), AuResultSuccess);
    RenderAndWait();
    {
        // Engine state is read under the same lock that message processing takes, so the audio
        // thread cannot change it during the checks.
        CAuMainLock lock;
        // The lookup adds a reference, which Release gives back below.
        CAuRegisteredObj* object = g_pRegistryMgr->GetObjAndAddref(10);
        ASSERT_NE(object, nullptr);
        // This is the mask 3 passed to RegisterGameObj.
        EXPECT_EQ(object->ActiveListeners(), 3u);
        ASSERT_EQ(object->Positions().uCount, 1u);
        EXPECT_EQ(memcmp(object->Positions().pPositions, &position, sizeof(position)), 0);
        object->Release();
        const AuListenerData& listener = CAuListener::Data(1);
        EXPECT_EQ(listener.position.OrientationFront.Z, 1.0f);
        EXPECT_EQ(listener.position.OrientationFront.Y, 0.0f);
        EXPECT_EQ(listener.position.Position.Z, -2.0f);
    }
    // The capture lands in the per-test folder that was given to Start.
    std::ifstream in(m_folder / "capture.wav", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    // Exactly one cue chunk is expected, for the single marker.
    const size_t cue = bytes.find("cue ");
    ASSERT_NE(cue, std::string::npos);
    EXPECT_EQ(bytes.find("cue ", cue + 4), std::string::npos);
    u32 points = 0;
    // The chunk id and its four-byte size come first, so the point count sits eight bytes past the
    // id. The size check keeps the copy inside the string.
    ASSERT_GE(bytes.size(), cue + 12);
    // memcpy reads the field without assuming that the offset is aligned.
    memcpy(&points, bytes.data() + cue + 8, 4);
    EXPECT_EQ(points, 1u);
}

// One rendered pass calls both callbacks, then Term makes the final calls, which must come with
// last set and in newest-first order.
TEST_F(ExportsEngineTest, GlobalCallbacksRunNewestFirstAndOnceAtTerm) {
    RenderAndWait();
    Term();
    std::lock_guard guard(m_frames.lock);
    const size_t n = m_frames.calls.size();
    // The audio thread may run frames between the two registrations: those call the first only.
    size_t both = 0;
    // Skips the leading entries written by passes that saw only the first callback.
    while (both < n && m_frames.calls[both] == 1)
        ++both;
    // Leaves room for at least one pass with both callbacks (2, 1) and for the two calls made at
    // Term.
    ASSERT_LE(both + 4, n);
    EXPECT_EQ(m_frames.calls[both], 2);
    EXPECT_EQ(m_frames.calls[both + 1], 1);
    EXPECT_EQ(m_frames.calls[n - 2], -2);
    EXPECT_EQ(m_frames.calls[n - 1], -1);
    // Only the last two entries may be negative: no pass before Term calls with last set.
    for (size_t i = 0; i + 2 < n; ++i)
        EXPECT_GT(m_frames.calls[i], 0) << i;
}

// What the audio thread saw of each thread's game-parameter records.
struct Seen {
    // Guards every field; the handler runs on the audio thread and the checks run on the test
    // thread.
    std::mutex lock;
    std::condition_variable changed;
    // One list per posting thread, indexed by param ID, holding the values in the order the audio
    // thread ran them.
    std::vector<std::vector<u32>> sequences;
    // Counts records whose fields do not belong together.
    u32 torn = 0;
    u32 total = 0;
};

// This handler replaces the engine's for SetRTPC records, with the test's Seen as context. Thread
// t posts param t, value seq and object t*1000000+seq, so a record is whole only if its object
// equals paramID*1000000 plus its value. For example, thread 2's post 17 must carry 2000017.
// Values up to 2999 are exact as floats.
void RecordRTPC(void* context, const AuQueuedMsg& msg) {
    auto* seen = static_cast<Seen*>(context);
    const auto& p = msg.As<AuMsgSetRTPC>();
    std::lock_guard guard(seen->lock);
    const u32 seq = static_cast<u32>(p.value);
    // The range check on paramID comes first, so the push below indexes in bounds.
    if (p.paramID >= seen->sequences.size() || p.gameObjID != p.paramID * 1000000 + seq || p.playingID != 0)
        ++seen->torn;
    else
        seen->sequences[p.paramID].push_back(seq);
    // Counted whether torn or not, so the test's wait ends once every record has run.
    ++seen->total;
    seen->changed.notify_all();
}

// Four threads each post 3000 records at once. Every record must arrive whole, and each thread's
// records must arrive in the order that thread posted them.
TEST_F(ExportsEngineTest, FourThreadsPostIntactRecordsInTheirOwnOrder) {
    constexpr u32 kThreads = 4;
    constexpr u32 kPosts = 3000;
    Seen seen;
    seen.sequences.resize(kThreads);
    // Before any record of the type is posted: the ring's publication orders this write before
    // the audio thread's read of the table entry.
    g_pAudioMgr->SetMsgHandler(AuQueuedMsgType_SetRTPC, {RecordRTPC, nullptr, &seen});
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (u32 seq = 0; seq < kPosts; ++seq) {
                SetRTPCValue(t, static_cast<f32>(seq), t * 1000000 + seq);
                // Each thread closes a frame after its posts 99, 199 and so on, so the audio
                // thread runs records while the other threads still post.
                if (seq % 100 == 99) RenderAudio();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Closes the frame that holds the last posts.
    RenderAudio();
    {
        std::unique_lock guard(seen.lock);
        // 4 × 3000 = 12000 records in all.
        seen.changed.wait(guard, [&] { return seen.total == kThreads * kPosts; });
    }
    // The engine ends here, while seen is still in scope; the installed handler points at seen.
    Term();
    EXPECT_EQ(seen.torn, 0u);
    for (u32 t = 0; t < kThreads; ++t) {
        // Each param ID collected all 3000 values, from 0 to 2999, in order.
        ASSERT_EQ(seen.sequences[t].size(), kPosts) << t;
        for (u32 seq = 0; seq < kPosts; ++seq)
            ASSERT_EQ(seen.sequences[t][seq], seq) << t;
    }
}

// Output queries on a game thread while the audio thread adds and removes a secondary output and
// changes the angles of it and of the main output: each answer is one device's whole state, one
// of the layouts set or the one a new device starts with.
TEST_F(ExportsEngineTest, OutputQueriesWhileOutputsComeAndGoSeeWholeDevices) {
    constexpr AuAudioOutputType kSecondary = AuAudioOutputType_SecondaryA;
    // The ID of the secondary output that is added and removed in each round.
    constexpr u32 kOutput = 1;
    struct Layout {
        f32 angles[3];
        f32 height;
    };
    const Layout layouts[] = {{{30, 110, 150}, 10}, {{45, 100, 140}, 20}};
    // The main output's starting state before any angles are set, which a newly added output may
    // also report.
    f32 startAngle = 0, startHeight = 0;
    {
        u32 count = 1;
        // A count of 1 asks only for the first angle, the one compared below.
        ASSERT_EQ(GetSpeakerAngles(&startAngle, count, startHeight), AuResultSuccess);
    }
    // Shared with the query thread. answers counts queries that found an output.
    std::atomic<u32> answers{0}, torn{0};
    StoppableThread query([&](const std::atomic<bool>& done) {
        // The loop keeps going after Stop until there is at least one answer, so the checks below
        // are never vacuous.
        while (!done.load() || answers.load() == 0) {
            for (const auto& [type, id] :
                 {std::pair{AuAudioOutputType_Main, 0u}, std::pair{kSecondary, kOutput}}) {
                f32 angles[3] = {};
                u32 count = 3;
                f32 height = 0;
                AuPanningRule rule;
                const bool exists = GetSpeakerAngles(angles, count, height, type, id) == AuResultSuccess;
                GetPanningRule(rule, type, id);
                const AuChannelConfig config = GetSpeakerConfiguration(type, id);
                // The main output must always exist with a channel layout; a miss counts as torn.
                if (type == AuAudioOutputType_Main && (!exists || config.NumChannels() == 0)) ++torn;
                // The secondary output is absent between its removal and the next add, which is
                // not an error.
                if (!exists) continue;
                ++answers;
                // Whole means the height and the first angle match one state that was set in full:
                // either the starting one or one of the layouts. Angles allow 1 degree of slack;
                // heights must match exactly.
                bool whole = height == startHeight && std::fabs(angles[0] - startAngle) < 1.0f;
                for (const Layout& layout : layouts)
                    whole =
                        whole || (height == layout.height && std::fabs(angles[0] - layout.angles[0]) < 1.0f);
                if (!whole) ++torn;
            }
        }
    });
    // 60 rounds alternate the two layouts. Each round adds the secondary output, sets angles on it
    // and on the main output, renders, removes it and renders again.
    for (u32 round = 0; round < 60; ++round) {
        const Layout& layout = layouts[round % 2];
        ASSERT_EQ(AddSecondaryOutput(kOutput, kSecondary, 0x2), AuResultSuccess);
        ASSERT_EQ(SetSpeakerAngles(layout.angles, 3, layout.height, kSecondary, kOutput), AuResultSuccess);
        ASSERT_EQ(SetSpeakerAngles(layout.angles, 3, layout.height), AuResultSuccess);
        RenderAndWait();
        ASSERT_EQ(RemoveSecondaryOutput(kOutput, kSecondary), AuResultSuccess);
        RenderAndWait();
    }
    // Ends the query loop and waits for it to finish.
    query.Stop();
    EXPECT_GT(answers.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

} // namespace
