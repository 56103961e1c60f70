// The engine started and stopped for real: its audio thread, the order of its start and stop,
// what a failed start leaves behind, the suspended pacing thread and callbacks on the audio thread.
#include "BankTestSupport.h"
#include "core/AuAudioMgr.h"
#include "core/AuCpuInfo.h"
#include "core/AuEngineManagers.h"
#include "core/AuEngineTrace.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuSoundEngineInternal.h"
#include "core/AuStreamPinning.h"
#include "core/AuThreads.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuOutputSide.h"
#include "voices/AuSink.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>
#include <AuCaptureFile.h>
#include <AuEngineStarter.h>

#include <audio_test_control.h>
#include <gtest/gtest.h>
#include <win32_testing.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Lines traced on the test's own thread, and a count of the audio thread's passes.
struct TraceLog {
    // Guards lines and passes. changed is signalled after every traced step so that waiters can
    // recheck.
    std::mutex lock;
    std::condition_variable changed;
    // Set to the thread that builds the fixture, so only that thread's steps are kept as lines.
    std::thread::id owner = std::this_thread::get_id();
    std::vector<std::string> lines;
    // Counted from any thread, the audio thread included.
    u32 passes = 0;
};

// A plain pointer is needed because the trace sink takes a free function. It is set in SetUp and
// cleared in TearDown.
TraceLog* g_log = nullptr;

// Runs on whatever thread traces, and dereferences g_log every time. Lines are kept only from the
// owner thread, while "pass" is counted from every thread.
void Collect(const char* step, void*) {
    std::lock_guard guard(g_log->lock);
    if (std::this_thread::get_id() == g_log->owner) g_log->lines.push_back(step);
    if (std::string(step) == "pass") ++g_log->passes;
    g_log->changed.notify_all();
}

// Each thread's comm file holds its name, which Linux cuts to 15 characters. Returns false when no
// thread matches.
bool ThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return true;
    }
    return false;
}

class SoundEngineTest : public testing::Test {
protected:
    void SetUp() override {
        // Memory and the streams come up before each test. SoundEngineExitTest overrides SetUp so
        // that its child starts them itself.
        ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(8));
        g_log = &m_log;
        AuSetTraceSink(Collect, nullptr);
        // These snapshots are what ExpectNothingLeft compares against.
        m_handlesBefore = win32test::OpenHandleCount();
        m_poolsBefore = AU::MemoryMgr::GetNumPools();
    }
    void TearDown() override {
        // Stopped before the sink is removed and g_log nulled, because Collect dereferences g_log
        // for any step traced while stopping.
        m_engine.Stop();
        AuSetTraceSink(nullptr, nullptr);
        g_log = nullptr;
    }

    void ExpectNothingLeft() {
        EXPECT_FALSE(AU::SoundEngine::IsInitialized());
        // -1 means no pool is open.
        EXPECT_EQ(g_DefaultPoolId, -1);
        EXPECT_EQ(g_LEngineDefaultPoolId, -1);
        EXPECT_EQ(AU::MemoryMgr::GetNumPools(), m_poolsBefore);
        EXPECT_EQ(win32test::OpenHandleCount(), m_handlesBefore);
        EXPECT_EQ(g_pAudioMgr, nullptr);
        EXPECT_EQ(g_pIndex, nullptr);
        EXPECT_EQ(g_pPlayingMgr, nullptr);
        EXPECT_EQ(g_pStateMgr, nullptr);
        EXPECT_FALSE(ThreadNamed("AU::EventManage"));
    }

    void WaitForPasses(u32 count) {
        std::unique_lock guard(m_log.lock);
        // The target counts only passes after this call; the predicate protects against spurious
        // wake-ups.
        const u32 target = m_log.passes + count;
        m_log.changed.wait(guard, [&] { return m_log.passes >= target; });
    }

    AuEngineStarter m_engine;
    TraceLog m_log;
    size_t m_handlesBefore = 0;
    i32 m_poolsBefore = 0;
};

} // namespace

TEST_F(SoundEngineTest, InitStartsTheAudioThreadThatRunsPassesOnTheOutputsTimeOut) {
    ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
    EXPECT_TRUE(AU::SoundEngine::IsInitialized());
    EXPECT_TRUE(ThreadNamed("AU::EventManage")) << "the name cut to 15 characters";
    // A nonzero ID shows the audio thread started.
    EXPECT_NE(g_pAudioMgr->AudioThreadId(), 0u);
    // No RenderAudio: the output's time-out alone keeps the passes coming.
    WaitForPasses(3);
    EXPECT_EQ(AU::SoundEngine::RenderAudio(), AuResultSuccess);
    WaitForPasses(1);
    EXPECT_EQ(g_OutputTiming.uBufferMs, 21u);
    EXPECT_EQ(g_OutputTiming.uBufferQuarterMs, 5u);
    EXPECT_EQ(g_OutputTiming.uRateFactor, 128u);
    // Term leaves no pool, handle, manager or thread behind.
    AU::SoundEngine::Term();
    ExpectNothingLeft();
}

// The game starts the engine and registers an exit handler that ends it: at the exit the statics
// made since are destroyed before the handler runs, and Term must need none of them (the stream
// pins' lock, first taken after the handler's registration, is the engine's from Init to Term).
TEST_F(SoundEngineTest, TermRunFromAnExitHandlerEndsTheEngine) {
    // The threadsafe style runs the child through a fresh start of the test binary, so the child
    // has no inherited threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if Init succeeds, the pin table is empty right after Init, and
    // the Term registered with atexit completes. Codes 2 and 3 come from _Exit, which skips the
    // exit handlers.
    EXPECT_EXIT(
        {
            if (AU::SoundEngine::Init(nullptr, nullptr) != AuResultSuccess) std::_Exit(2);
            std::atexit([] { AU::SoundEngine::Term(); });
            if (StreamCachePinTable::NumEntries() != 0) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Where the game registers the exit handler that shuts the sound down.
enum class ExitHandlerAt { BeforeTheMemoryManager, BeforeInit, AfterInit };

// The game's whole sound shutdown (the engine, its I/O, the stream and memory managers) run by an
// exit handler while a streamed sound plays and the output is captured: Term closes both files on
// the I/O thread and the output under the device's running callback. The handler runs once every
// static made since its registration is gone: registered after Init, those of the first file
// opened; before Init, also those of the engine's start (its device's); before the memory
// manager, also the memory's own. The test starts every stage itself.
class SoundEngineExitTest : public SoundEngineTest {
protected:
    // Deliberately starts nothing, so the child can place its exit handler before any stage.
    void SetUp() override {
        g_log = &m_log;
        AuSetTraceSink(Collect, nullptr);
    }

    // The child of a death test: the engine plays a looping streamed sound into a capture until
    // both files were read from and written to, and the process exits with them open.
    void PlayStreamedAndExit(ExitHandlerAt at) {
        constexpr u32 kBank = 0xE71, kMaster = 0x100, kSound = 0x200, kMedia = 0x300, kPlay = 0x400,
                      kEvent = 0x500, kObject = 10;
        // The folder is per process, so a child's files never mix with its parent's.
        const std::filesystem::path folder = Folder();
        std::filesystem::create_directories(folder);
        bankgen::BankBuilder builder(kBank);
        builder.AddStreamedMedia(
            kMedia, bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Noise(5, 48000, 0.5)}), 1, 48000));
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        bankgen::SoundRecord sound = banktest::BankSound(kSound, kMedia, kMaster);
        sound.node.props.push_back(bankgen::PropI(58, 0)); // loops until stopped
        builder.Add(sound);
        builder.Add(banktest::PlayAction(kPlay, kSound, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        std::vector<std::string> errors;
        // Writes the streamed media into the folder that OpenFolder will serve.
        ASSERT_TRUE(bankgen::WriteStreamedMedia(builder, folder.string(), errors)) << errors.front();
        const banktest::Bytes image = banktest::Built(builder);

        // Set before any atexit registration, because ShutDown reads it when it runs.
        s_pShutDown = &m_engine;
        // Exit handlers and static destructors unwind in reverse order of registration and
        // completion. Where the handler is registered decides which statics are already gone when
        // it runs.
        if (at == ExitHandlerAt::BeforeTheMemoryManager) std::atexit(ShutDown);
        ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(8));
        ASSERT_NO_FATAL_FAILURE(m_engine.OpenFolder(folder));
        if (at == ExitHandlerAt::BeforeInit) std::atexit(ShutDown);
        ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
        if (at == ExitHandlerAt::AfterInit) std::atexit(ShutDown);
        AuBankID bank = 0;
        ASSERT_EQ(
            AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID, bank),
            AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"exit.wav"), AuResultSuccess);
        // A nonzero playing ID means the event was posted.
        ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
        ASSERT_EQ(AU::SoundEngine::RenderAudio(), AuResultSuccess);
        // The sound heard in the capture: its stream was read and the capture written.
        const auto heard = [&] {
            const AuCaptureFile capture = AuCaptureFile::Read(folder / "exit.wav");
            // The sound counts as heard once any captured frame is louder than 0.
            return capture.FirstLouderThan(0) < capture.Frames();
        };
        // At most 500 passes are waited for; the loop stops at the first one that hears the sound.
        for (u32 pass = 0; pass < 500 && !heard(); ++pass) // some 10 s of output at most
            WaitForPasses(1);
        ASSERT_TRUE(heard());
        // std::exit runs the exit handlers, and the parent then checks the exit code and stderr.
        std::exit(0);
    }

    // Each process's own folder, so that a death test's child writes apart from its parent.
    static std::filesystem::path Folder() {
        // Combines the test's temporary folder with the process ID.
        return std::filesystem::path(testing::TempDir()) / "torvik_exit_term" / std::to_string(getpid());
    }

    // The game's exit handler; the test's folder goes once the engine let go of its files.
    static void ShutDown() {
        // The folder is removed only after Stop has let the engine's files go. The error code
        // keeps remove_all from throwing.
        s_pShutDown->Stop();
        std::error_code ignored;
        std::filesystem::remove_all(Folder(), ignored);
        // The message is printed only when the engine is down and no pool is left; the parent's
        // EXPECT_EXIT requires it.
        if (!AU::SoundEngine::IsInitialized() && AU::MemoryMgr::GetNumPools() == 0)
            std::fputs("the sound was shut down\n", stderr);
    }

    // The child's stages, which its exit leaves in place for the handler.
    static inline AuEngineStarter* s_pShutDown = nullptr;
};

TEST_F(SoundEngineExitTest, TheSoundShutsDownFromAnExitHandlerWithAStreamAndACaptureOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        ExitHandlerAt at;
    } cases[] = {{"registered before the memory manager", ExitHandlerAt::BeforeTheMemoryManager},
                 {"registered before Init", ExitHandlerAt::BeforeInit},
                 {"registered after Init", ExitHandlerAt::AfterInit}};
    // Each case forks its own child, with a trace naming where its handler was registered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(PlayStreamedAndExit(c.at), testing::ExitedWithCode(0), "the sound was shut down");
    }
}

TEST_F(SoundEngineTest, InitAndTermRunTheirStepsInOrder) {
    ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
    {
        std::lock_guard guard(m_log.lock);
        // Init traces its steps on the calling thread, so all of them reach the log in order.
        EXPECT_EQ(m_log.lines, (std::vector<std::string>{
                                   "init", "default pool", "object index", "rtpc manager", "curve table",
                                   "bank manager", "playing manager", "position repository",
                                   "registry manager", "modulator manager", "transition manager",
                                   "path manager", "switch manager", "state manager", "bank chunk readers",
                                   "voice side", "instance manager", "audio manager", "audio thread"}));
        // Cleared under the lock so that only Term's steps are compared next.
        m_log.lines.clear();
    }
    AU::SoundEngine::Term();
    std::lock_guard guard(m_log.lock);
    // The audio and bank threads stop before any manager is terminated, and the default pool goes
    // last.
    EXPECT_EQ(m_log.lines, (std::vector<std::string>{"term",
                                                     "motion devices",
                                                     "stop audio thread",
                                                     "stop bank thread",
                                                     "bank chunk readers",
                                                     "terminate modulators",
                                                     "terminate voices",
                                                     "bank manager",
                                                     "release run-time objects",
                                                     "global callbacks",
                                                     "instance manager",
                                                     "audio manager",
                                                     "path manager",
                                                     "transition manager",
                                                     "registry manager",
                                                     "playing manager",
                                                     "position repository",
                                                     "curve table",
                                                     "switch manager",
                                                     "state manager",
                                                     "rtpc manager",
                                                     "modulator manager",
                                                     "object index",
                                                     "default pool"}));
}

TEST_F(SoundEngineTest, SettingsComeBackAsTheEngineTookThem) {
    AuInitSettings settings;
    AU::SoundEngine::GetDefaultInitSettings(settings);
    EXPECT_EQ(settings.samplesPerFrame, 1024u);
    EXPECT_EQ(settings.commandQueueSize, 0x40000u);
    EXPECT_EQ(settings.mainOutputType, 3u);
    EXPECT_EQ(settings.deviceTimeoutMs, 1000u);
    EXPECT_TRUE(settings.useBankManagerThread);
    settings.samplesPerFrame = 256;
    settings.defaultPoolSize = 64;
    AuPlatformInitSettings platform;
    AU::SoundEngine::GetDefaultPlatformInitSettings(platform);
    platform.outputRefillBuffers = 1;
    platform.sampleRateMode = 1;
    ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), AuResultSuccess);
    // A single refill buffer is replaced by 4 and written back to the caller's record.
    EXPECT_EQ(platform.outputRefillBuffers, 4);
    EXPECT_EQ(AuSoundEngineInternal::InitSettings().mainOutputSettings.channelConfig.uWord, 0x3102u)
        << "the engine's copy holds the main output's layout";
    // Sample-rate mode 1 runs the output at 24000 Hz.
    EXPECT_EQ(g_OutputTiming.uSampleRate, 24000u);
    // 256 samples at 24000 Hz last about 10.7 ms, which is stored as 10.
    EXPECT_EQ(g_OutputTiming.uBufferMs, 10u);
    EXPECT_EQ(g_OutputTiming.uBufferQuarterMs, 2u);
    EXPECT_EQ(g_OutputTiming.uRateFactor, 64u);
    AU::MemoryMgr::PoolMemInfo info{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, info);
    // A 64-byte request was replaced by 16 MiB. The check allows 8 KiB less than that.
    EXPECT_GT(info.uReserved + info.uUsed, 0x1000000u - 8192) << "64 bytes means the default 16 MiB";
}

// Every field the engine replaced comes back in the caller's records, the rest as given, also from
// a start that fails.
TEST_F(SoundEngineTest, InitGivesBackEveryFieldItAdjusted) {
    using Edit = void (*)(AuInitSettings&, AuPlatformInitSettings&);
    // stereo is written into every case as the default device's layout; surround is what an
    // eight-channel device gives.
    constexpr u32 stereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO).uWord;
    constexpr u32 surround = AuChannelConfig::Standard(AU_SPEAKER_SETUP_7POINT1).uWord;
    const struct {
        const char* name;
        Edit given;
        // Runs before Init, for example to change the simulated device's channels or to inject a
        // failure.
        void (*before)(); // what the test does to the platform first, or null
        AURESULT result;
        Edit expected; // the given records as they come back
    } cases[] = {
        {"an empty ring takes the smallest", [](auto& s, auto&) { s.commandQueueSize = 0; }, nullptr,
         AuResultSuccess, [](auto& s, auto&) { s.commandQueueSize = CAuAudioMgr::kMinQueueSize; }},
        {"the ring rounds down to 8 bytes", [](auto& s, auto&) { s.commandQueueSize = 1001; }, nullptr,
         AuResultSuccess, [](auto& s, auto&) { s.commandQueueSize = 1000; }},
        {"a ring of the right size stays", [](auto& s, auto&) { s.commandQueueSize = 4096; }, nullptr,
         AuResultSuccess, [](auto&, auto&) {}},
        {"no transitions means the default", [](auto& s, auto&) { s.maxTransitions = 0; }, nullptr,
         AuResultSuccess, [](auto& s, auto&) { s.maxTransitions = 255; }},
        {"a tiny default pool means 16 MiB", [](auto& s, auto&) { s.defaultPoolSize = 64; }, nullptr,
         AuResultSuccess, [](auto& s, auto&) { s.defaultPoolSize = 0x1000000; }},
        {"no default pool size means 16 MiB", [](auto& s, auto&) { s.defaultPoolSize = 0; }, nullptr,
         AuResultSuccess, [](auto& s, auto&) { s.defaultPoolSize = 0x1000000; }},
        {"a tiny lower-engine pool means 16 MiB", [](auto&, auto& p) { p.lowerEnginePoolSize = 1; }, nullptr,
         AuResultSuccess, [](auto&, auto& p) { p.lowerEnginePoolSize = 0x1000000; }},
        {"one refill buffer means 4", [](auto&, auto& p) { p.outputRefillBuffers = 1; }, nullptr,
         AuResultSuccess, [](auto&, auto& p) { p.outputRefillBuffers = 4; }},
        {"the sink's layout replaces none",
         [](auto& s, auto&) { s.mainOutputSettings.channelConfig = AuChannelConfig(); },
         [] { audiotest::SetDeviceChannels(8); }, AuResultSuccess,
         [](auto& s, auto&) { s.mainOutputSettings.channelConfig.uWord = surround; }},
        {"a main output that cannot open falls back to silence", [](auto&, auto&) {},
         [] { audiotest::FailNextCreation(CLSID_XAudio2, REGDB_E_CLASSNOTREG); }, AuResultSuccess,
         [](auto& s, auto&) { s.mainOutputType = AU_SINK_OPTION_DUMMY; }},
        {"a failed start gives back what it took",
         [](auto& s, auto& p) {
             // 1000 samples per frame makes Init fail. The pool sizes and the refill buffers still
             // come back adjusted, while the ring size and transition count come back as given.
             s.samplesPerFrame = 1000;
             s.commandQueueSize = 0;
             s.maxTransitions = 0;
             s.defaultPoolSize = 0;
             p.outputRefillBuffers = 0;
             p.lowerEnginePoolSize = 0;
         },
         nullptr, AuResultInvalidParameter,
         [](auto& s, auto& p) {
             s.defaultPoolSize = 0x1000000;
             p.outputRefillBuffers = 4;
             p.lowerEnginePoolSize = 0x1000000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuInitSettings settings;
        AU::SoundEngine::GetDefaultInitSettings(settings);
        // Without this, "the sink's layout replaces none" could not tell the device's layout from
        // the default.
        settings.mainOutputSettings.channelConfig.uWord = stereo; // what the default device gives
        AuPlatformInitSettings platform;
        AU::SoundEngine::GetDefaultPlatformInitSettings(platform);
        c.given(settings, platform);
        // The expected records start as copies of the given ones, and the case edits only the
        // fields it expects the engine to change.
        AuInitSettings expected = settings;
        AuPlatformInitSettings expectedPlatform = platform;
        c.expected(expected, expectedPlatform);
        if (c.before) c.before();
        ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), c.result);
        // Clears any failure Init did not consume, so that it cannot affect the next case.
        audiotest::ClearInjectedFailures();
        if (c.result == AuResultSuccess) {
            // The ring the engine runs has the size written back to the caller.
            EXPECT_EQ(g_pAudioMgr->Capacity(), settings.commandQueueSize) << "what the engine runs";
            AU::SoundEngine::Term();
        }
        EXPECT_EQ(settings.assertHook, expected.assertHook);
        EXPECT_EQ(settings.maxPathRecords, expected.maxPathRecords);
        EXPECT_EQ(settings.maxTransitions, expected.maxTransitions);
        EXPECT_EQ(settings.defaultPoolSize, expected.defaultPoolSize);
        EXPECT_EQ(settings.memoryThresholdRatio, expected.memoryThresholdRatio);
        EXPECT_EQ(settings.commandQueueSize, expected.commandQueueSize);
        EXPECT_EQ(settings.preparedMediaPoolId, expected.preparedMediaPoolId);
        EXPECT_EQ(settings.gameSyncPreparation, expected.gameSyncPreparation);
        EXPECT_EQ(settings.playAndContinueLookAhead, expected.playAndContinueLookAhead);
        EXPECT_EQ(settings.samplesPerFrame, expected.samplesPerFrame);
        EXPECT_EQ(settings.reservedSizeA, expected.reservedSizeA);
        EXPECT_EQ(settings.reservedSizeB, expected.reservedSizeB);
        EXPECT_EQ(settings.mainOutputType, expected.mainOutputType);
        EXPECT_EQ(settings.mainOutputSettings.ePanningRule, expected.mainOutputSettings.ePanningRule);
        EXPECT_EQ(settings.mainOutputSettings.channelConfig.uWord,
                  expected.mainOutputSettings.channelConfig.uWord);
        EXPECT_EQ(settings.mainOutputSettings.pfnSinkPluginCreator,
                  expected.mainOutputSettings.pfnSinkPluginCreator);
        EXPECT_EQ(settings.deviceTimeoutMs, expected.deviceTimeoutMs);
        EXPECT_EQ(settings.useBankManagerThread, expected.useBankManagerThread);
        EXPECT_EQ(platform.window, expectedPlatform.window);
        EXPECT_EQ(platform.lowerEnginePoolSize, expectedPlatform.lowerEnginePoolSize);
        EXPECT_EQ(platform.lowerEnginePoolRatio, expectedPlatform.lowerEnginePoolRatio);
        EXPECT_EQ(platform.outputRefillBuffers, expectedPlatform.outputRefillBuffers);
        EXPECT_EQ(platform.sampleRateMode, expectedPlatform.sampleRateMode);
        EXPECT_EQ(platform.outputFlag, expectedPlatform.outputFlag);
        EXPECT_EQ(platform.reservedWord, expectedPlatform.reservedWord);
        EXPECT_EQ(platform.audioThread.uStackSize, expectedPlatform.audioThread.uStackSize);
        EXPECT_EQ(platform.bankManagerThread.uStackSize, expectedPlatform.bankManagerThread.uStackSize);
        // Each case, success or failure, leaves nothing running.
        ExpectNothingLeft();
    }
}

TEST_F(SoundEngineTest, ASecondInitLeavesTheRunningEngineAlone) {
    ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
    const size_t handles = win32test::OpenHandleCount();
    const AuMemPoolId pool = g_DefaultPoolId;
    AuInitSettings settings;
    AU::SoundEngine::GetDefaultInitSettings(settings);
    settings.samplesPerFrame = 512;
    AuPlatformInitSettings platform;
    AU::SoundEngine::GetDefaultPlatformInitSettings(platform);
    platform.outputRefillBuffers = 0;
    platform.sampleRateMode = 1;
    // A second Init fails and keeps none of the new settings.
    EXPECT_EQ(AU::SoundEngine::Init(&settings, &platform), AuResultFail);
    // Even a failed Init writes back the adjusted platform field, 0 becoming 4.
    EXPECT_EQ(platform.outputRefillBuffers, 4) << "the caller learns what its platform record means";
    EXPECT_EQ(settings.samplesPerFrame, 512u);
    EXPECT_TRUE(AU::SoundEngine::IsInitialized());
    // The running engine keeps 1024 samples per frame and sample-rate mode 0.
    EXPECT_EQ(g_uNumSamplesPerFrame, 1024);
    EXPECT_EQ(CAuLowerEngine::PlatformSettings().sampleRateMode, 0u);
    EXPECT_EQ(g_DefaultPoolId, pool);
    EXPECT_EQ(win32test::OpenHandleCount(), handles);
    // The audio thread keeps running passes.
    WaitForPasses(2);
}

TEST_F(SoundEngineTest, AFailedStartLeavesNoThreadNoPoolAndNoManager) {
    // The injected CPU info makes Init fail for lack of SSE; SetForTest(nullptr) restores the real
    // one.
    CAuCpuInfo noSse(0, 1024, 64);
    CAuCpuInfo::SetForTest(&noSse);
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultNoSSE);
    CAuCpuInfo::SetForTest(nullptr);
    ExpectNothingLeft();

    AU::IAuStreamMgr* const streamMgr = AU::IAuStreamMgr::m_pStreamMgr;
    // With no stream manager, Init fails before starting anything; the pointer is put back right
    // after.
    AU::IAuStreamMgr::m_pStreamMgr = nullptr;
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultStreamMgrMissing);
    AU::IAuStreamMgr::m_pStreamMgr = streamMgr;
    ExpectNothingLeft();

    const struct {
        u32 samplesPerFrame;
        u32 defaultPoolSize;
        AURESULT expected;
    } cases[] = {{1000, 0, AuResultInvalidParameter},
                 {0, 0, AuResultInvalidParameter},
                 {1024, 65, AuResultNoMemory},
                 {1024, 4096, AuResultNoMemory}};
    for (const auto& c : cases) {
        AuInitSettings settings;
        AU::SoundEngine::GetDefaultInitSettings(settings);
        settings.samplesPerFrame = c.samplesPerFrame;
        settings.defaultPoolSize = c.defaultPoolSize;
        EXPECT_EQ(AU::SoundEngine::Init(&settings, nullptr), c.expected)
            << c.samplesPerFrame << " " << c.defaultPoolSize;
        // The caller's samples per frame come back unchanged on failure.
        EXPECT_EQ(settings.samplesPerFrame, c.samplesPerFrame);
        ExpectNothingLeft();
    }

    // Without the memory manager, Init reports it is not ready. Restarting memory and the streams
    // lets the next Init succeed.
    AuEngineStarter::StopMemoryAndStreams();
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultMemoryMgrNotReady);
    ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(8));
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
}

TEST_F(SoundEngineTest, ThePacingThreadOfASuspensionIsJoinedOnWakeUpAndOnTerm) {
    ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
    const size_t handles = win32test::OpenHandleCount();
    // Suspend(true) starts a pacing thread, which shows up as "AU Suspended".
    EXPECT_EQ(AU::SoundEngine::Suspend(true), AuResultSuccess);
    EXPECT_TRUE(g_pAudioMgr->IsPacingWhileSuspended());
    EXPECT_TRUE(ThreadNamed("AU Suspended"));
    // A second suspension is refused.
    EXPECT_EQ(AU::SoundEngine::Suspend(true), AuResultTypeNotHandled);
    // The pacing thread keeps passes coming while suspended.
    WaitForPasses(2);
    EXPECT_EQ(AU::SoundEngine::WakeupFromSuspend(), AuResultSuccess);
    EXPECT_FALSE(g_pAudioMgr->IsPacingWhileSuspended());
    // Waking up joins the pacing thread, which returns the handle count to where it was.
    EXPECT_EQ(win32test::OpenHandleCount(), handles);
    EXPECT_EQ(AU::SoundEngine::WakeupFromSuspend(), AuResultTypeNotHandled);

    // Suspend(false) suspends without a pacing thread.
    EXPECT_EQ(AU::SoundEngine::Suspend(false), AuResultSuccess);
    EXPECT_FALSE(g_pAudioMgr->IsPacingWhileSuspended());
    EXPECT_EQ(AU::SoundEngine::WakeupFromSuspend(), AuResultSuccess);

    EXPECT_EQ(AU::SoundEngine::Suspend(true), AuResultSuccess);
    // Term joins the pacing thread of a suspension that is still active.
    AU::SoundEngine::Term();
    ExpectNothingLeft();
}

namespace {

// What the callbacks of one test saw, and a latch that holds a callback until the test lets go.
struct CallbackLog {
    // Guards every field. changed is signalled whenever a field the test waits on moves.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<AuEventCallbackInfo> ends;
    std::vector<DWORD> threads;
    // While hold is set, the callback for playing ID 100 waits, with holding true, until the test
    // clears hold.
    bool hold = false;
    bool holding = false;
    // An ID for the callback to end from inside itself. The callback takes it by swap, so it is
    // used only once.
    AuPlayingID nested = 0;
    // A playing ID whose own callback cancels itself.
    AuPlayingID cancelInside = 0;
    u32 framesAfter = 0;
};

CallbackLog* g_callbacks = nullptr;
// Written by the test, taken by the audio thread's frame callback.
std::atomic<AuPlayingID> g_toEnd{0};

// RemovePendingAction ends the playing ID, which triggers its end-of-event callback on the audio
// thread.
void OnFrame(bool lastCall) {
    if (lastCall) return;
    if (const AuPlayingID id = g_toEnd.exchange(0)) g_pPlayingMgr->RemovePendingAction(id);
    std::lock_guard guard(g_callbacks->lock);
    ++g_callbacks->framesAfter;
    g_callbacks->changed.notify_all();
}

void OnEvent(AuCallbackType type, AuCallbackInfo* info) {
    ASSERT_EQ(type, AU_EndOfEvent);
    // Copied because the info is only read here; the copy is what the test inspects.
    const auto event = *static_cast<AuEventCallbackInfo*>(info);
    AuPlayingID nested = 0;
    {
        std::lock_guard guard(g_callbacks->lock);
        g_callbacks->ends.push_back(event);
        g_callbacks->threads.push_back(GetCurrentThreadId());
        g_callbacks->changed.notify_all();
        std::swap(nested, g_callbacks->nested);
    }
    // A callback may end another playing ID, whose callback then runs inside this one.
    if (nested) g_pPlayingMgr->RemovePendingAction(nested);
    // Cancels from the audio thread inside its own callback. ACancelInsideACallbackReturnsAtOnce
    // expects this to return at once.
    if (g_callbacks->cancelInside == event.playingID) AU::SoundEngine::CancelEventCallback(event.playingID);
    std::unique_lock guard(g_callbacks->lock);
    if (!g_callbacks->hold || event.playingID != 100) return;
    g_callbacks->holding = true;
    g_callbacks->changed.notify_all();
    // Waiting releases the lock, which lets Release clear hold and wake this callback.
    g_callbacks->changed.wait(guard, [] { return !g_callbacks->hold; });
    g_callbacks->holding = false;
}

class CallbackTest : public SoundEngineTest {
protected:
    void SetUp() override {
        SoundEngineTest::SetUp();
        g_callbacks = &m_callbacks;
        g_toEnd = 0;
        // The engine starts in SetUp and the frame callback is registered, so every test begins on
        // a running audio thread.
        ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGlobalCallback(OnFrame), AuResultSuccess);
    }
    // g_callbacks is cleared only after the base TearDown, because the callbacks dereference it.
    void TearDown() override {
        SoundEngineTest::TearDown();
        g_callbacks = nullptr;
    }

    // Game object 10 and event 5000 + id; TheEndOfAnEventIsToldOnceOnTheAudioThread reads both
    // back.
    void Post(AuPlayingID id, u32 flags = AU_EndOfEvent) {
        ASSERT_EQ(g_pPlayingMgr->AddPlayingID(id, 10, 5000 + id, OnEvent, &m_callbacks, flags, nullptr),
                  AuResultSuccess);
    }
    template <class Ready> void WaitUntil(Ready ready) {
        std::unique_lock guard(m_callbacks.lock);
        m_callbacks.changed.wait(guard, ready);
    }
    void WaitFrames(u32 frames) {
        std::unique_lock guard(m_callbacks.lock);
        const u32 target = m_callbacks.framesAfter + frames;
        m_callbacks.changed.wait(guard, [&] { return m_callbacks.framesAfter >= target; });
    }
    void Release() {
        std::lock_guard guard(m_callbacks.lock);
        m_callbacks.hold = false;
        m_callbacks.changed.notify_all();
    }
    // Cancels on a thread of its own; true once that thread is blocked waiting, false when the
    // cancel returned without waiting.
    bool CancelBlocks(std::thread& canceller, std::atomic<bool>& returned, AuPlayingID id) {
        // Blocked waiters are counted before the thread starts, so any rise in the count is the
        // canceller waiting.
        const size_t waiting = win32test::BlockedWaiterCount();
        canceller = std::thread([&returned, id] {
            AU::SoundEngine::CancelEventCallback(id);
            returned = true;
        });
        // Spins until the cancel either returns or adds a blocked waiter. The caller must join the
        // thread, which captures returned by reference.
        while (!returned && win32test::BlockedWaiterCount() <= waiting)
            std::this_thread::yield();
        return !returned;
    }

    CallbackLog m_callbacks;
};

} // namespace

TEST_F(CallbackTest, TheEndOfAnEventIsToldOnceOnTheAudioThread) {
    Post(100);
    // The post itself keeps the playing ID live until the frame callback ends it.
    EXPECT_TRUE(g_pPlayingMgr->IsLive(100)) << "the post itself holds it";
    g_toEnd = 100;
    WaitUntil([&] { return !m_callbacks.ends.empty(); });
    // Three more frames give a second end-of-event the chance to show up if one were sent.
    WaitFrames(3);
    std::lock_guard guard(m_callbacks.lock);
    ASSERT_EQ(m_callbacks.ends.size(), 1u);
    EXPECT_EQ(m_callbacks.ends[0].pCookie, &m_callbacks);
    EXPECT_EQ(m_callbacks.ends[0].gameObjID, 10u);
    EXPECT_EQ(m_callbacks.ends[0].playingID, 100u);
    EXPECT_EQ(m_callbacks.ends[0].eventID, 5100u);
    EXPECT_EQ(m_callbacks.threads[0], g_pAudioMgr->AudioThreadId());
    // Once the playing ID is gone, the lookup returns 0xFFFFFFFF.
    EXPECT_EQ(g_pPlayingMgr->GetGameObjFromPlayingID(100), 0xFFFFFFFFu);
}

TEST_F(CallbackTest, ACancelFromTheGameWaitsForTheRunningCallback) {
    m_callbacks.hold = true;
    Post(100);
    g_toEnd = 100;
    WaitUntil([&] { return m_callbacks.holding; });
    std::thread canceller;
    std::atomic<bool> returned{false};
    // While the callback for ID 100 is held, the game's cancel blocks.
    EXPECT_TRUE(CancelBlocks(canceller, returned, 100));
    // Releasing the callback lets it return, and the blocked cancel returns after it.
    Release();
    canceller.join();
    EXPECT_TRUE(returned);
}

TEST_F(CallbackTest, ACancelInsideACallbackReturnsAtOnce) {
    // If the cancel inside the callback waited for that callback, the audio thread would wait on
    // itself and 101 would never end.
    m_callbacks.cancelInside = 100;
    Post(100);
    Post(101);
    g_toEnd = 100;
    WaitUntil([&] { return m_callbacks.ends.size() == 1; });
    // The audio thread went on: the next playing ID's end is heard.
    g_toEnd = 101;
    WaitUntil([&] { return m_callbacks.ends.size() == 2; });
}

TEST_F(CallbackTest, ANestedCallbackDoesNotLetACancelThroughEarly) {
    m_callbacks.hold = true;
    m_callbacks.nested = 101;
    Post(100);
    Post(101);
    g_toEnd = 100;
    // The outer callback ends 101 (its callback runs and returns), then holds.
    WaitUntil([&] { return m_callbacks.holding; });
    {
        std::lock_guard guard(m_callbacks.lock);
        ASSERT_EQ(m_callbacks.ends.size(), 2u);
        EXPECT_EQ(m_callbacks.ends[1].playingID, 101u);
    }
    std::thread canceller;
    std::atomic<bool> returned{false};
    // Playing ID 102 was never posted, yet its cancel still blocks while the outer callback is
    // held, even though the nested callback has already returned.
    EXPECT_TRUE(CancelBlocks(canceller, returned, 102));
    Release();
    canceller.join();
}

TEST_F(CallbackTest, BusCallbacksNeedARunningEngine) {
    EXPECT_EQ(AU::SoundEngine::RegisterBusVolumeCallback(3, [](AuSpeakerVolumeMatrixCallbackInfo*) {}),
              AuResultSuccess);
    EXPECT_TRUE(g_pPlayingMgr->BusCallbacks().HasVolumeCallback(3));
    EXPECT_EQ(AU::SoundEngine::RegisterBusMeteringCallback(
                  3, [](AU::IAuMetering*, AuChannelConfig, AuMeteringFlags) {}, AU_EnableBusMeter_Peak),
              AuResultSuccess);
    EXPECT_EQ(g_pPlayingMgr->BusCallbacks().GetMeteringFlags(3), AU_EnableBusMeter_Peak);
    // After Term, registering any bus or global callback fails.
    AU::SoundEngine::Term();
    EXPECT_EQ(AU::SoundEngine::RegisterBusVolumeCallback(3, nullptr), AuResultFail);
    EXPECT_EQ(AU::SoundEngine::RegisterBusMeteringCallback(3, nullptr, AU_NoMetering), AuResultFail);
    EXPECT_EQ(AU::SoundEngine::RegisterGlobalCallback(OnFrame), AuResultFail);
}

namespace {

// Read under the main lock, with the main sink taken as a CAuBufferedSink.
AuSinkKind MainSinkKind() {
    CAuMainLock lock;
    return static_cast<CAuBufferedSink*>(CAuLowerEngine::MainSink())->Kind();
}

} // namespace

TEST_F(SoundEngineTest, TheAudioThreadPlaysThroughXAudio2AndRidesOutADefaultDeviceChange) {
    ASSERT_EQ(AU::SoundEngine::Init(nullptr, nullptr), AuResultSuccess);
    ASSERT_EQ(MainSinkKind(), AuSinkKind_XAudio2);
    EXPECT_NE(AU::GetEngineXAudio2Interface(), nullptr);
    // Device changes are watched through the enumerator.
    EXPECT_EQ(AuCurrentDeviceWatch(), AuDeviceWatch::Enumerator);
    WaitForPasses(3);

    // The first try to bring XAudio2 back fails, so the silent sink is seen for 32 frames at least.
    audiotest::FailNextCreation(CLSID_XAudio2, E_OUTOFMEMORY);
    // The notification arrives on a thread of its own, as a system notification would, and is
    // joined before the test watches for it.
    std::thread system(
        [] { audiotest::SimulateDefaultDeviceChanged(eRender, eMultimedia, L"usb-speakers"); });
    system.join();
    bool silenced = false;
    bool restored = false;
    // Up to 5000 passes: the silent sink has to be seen first, and XAudio2 after it.
    for (int pass = 0; pass < 5000 && !restored; ++pass) {
        WaitForPasses(1);
        const AuSinkKind kind = MainSinkKind();
        silenced = silenced || kind == AuSinkKind_Dummy;
        restored = silenced && kind == AuSinkKind_XAudio2;
    }
    EXPECT_TRUE(restored);
    EXPECT_FALSE(CAuLowerEngine::IsDeviceChangePending());
    AU::SoundEngine::Term();
    // Term released the output event, every simulated audio object and the notification client.
    EXPECT_EQ(AuOutputEvent(), nullptr);
    EXPECT_EQ(audiotest::LiveObjectCount(), 0u);
    EXPECT_EQ(audiotest::NotificationClientCount(), 0u);
    ExpectNothingLeft();
}
