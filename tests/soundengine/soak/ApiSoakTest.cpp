// The engine started as the game starts it, then thousands of exported calls chosen by a seeded
// generator: the odd but legal orders a game falls into (unloading what plays, posting to objects
// that went, cancelling callbacks while they run) and some plainly wrong arguments. After each run
// every call has answered with a result its declaration names, every callback came as promised,
// StopAll leaves nothing playing, and the pools that outlive Term hold what they held before Init.
// The run is the same for a seed but for the order in which the game threads' calls interleave.
//
// TORVIK_SOAK_SEEDS="first-last" (or one seed) and TORVIK_SOAK_STEPS run other seeds by hand;
// TORVIK_SOAK_RESULTS=1 prints how often each call gave each result.
#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuPlayingMgr.h"
#include "core/AuThreads.h"
#include "voices/AuInstanceMgr.h"

#include <AU/AuEffectPlugins.h>
#include <AU/MemoryMgr.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>
#include <AU/VorbisCodec.h>
#include <AuEngineStarter.h>
#include <AuFrameDriver.h>
#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TorvikPaths.h"

namespace {

using namespace AU::SoundEngine;

// Returned by Rng::Value as one of the arguments no caller should pass, alongside the infinities
// below.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// A small generator of our own, so that a seed gives the same run on every library.
class Rng {
public:
    // The seed is multiplied by an odd constant and 1 added, so seed 0 still starts from a nonzero
    // state.
    explicit Rng(u64 seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Each draw steps the state by a fixed odd increment, then mixes it with xor-shifts and two
    // multiplications; only integer arithmetic is used, so a seed gives one sequence everywhere.
    u64 Next() {
        u64 z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Below(0) answers 0 instead of taking a remainder by zero; otherwise the draw modulo n, from
    // 0 to n - 1.
    u32 Below(u32 n) { return n ? static_cast<u32>(Next() % n) : 0; }
    // True about once in n draws; OneIn(1) is always true and OneIn(0) always true as well, since
    // Below(0) is 0.
    bool OneIn(u32 n) { return Below(n) == 0; }
    // A uniform pick from a fixed-size array, whose length the template deduces.
    template <class T, size_t N> const T& Pick(const T (&table)[N]) { return table[Below(N)]; }
    // Mostly ordinary values, now and then what no caller should pass.
    f32 Value(f32 low, f32 high) {
        // Four of the 24 cases give an edge value: NaN, an infinity, a finite value near the float
        // limit, or zero. The other 20 give one of 10001 evenly spaced points from low to high
        // inclusive; for Value(-1, 1) a draw of 5000 gives -1 + 2 * 0.5 = 0.
        switch (Below(24)) {
        case 0:
            return kNaN;
        case 1:
            return Below(2) ? kInf : -kInf;
        case 2:
            return Below(2) ? 3.0e38f : -3.0e38f;
        case 3:
            return 0.0f;
        default:
            return low + (high - low) * static_cast<f32>(Below(10001)) / 10000.0f;
        }
    }

private:
    u64 m_state;
};

// Turned into IDs by GetIDFromString; Post faults when a post of the last one yields a playing ID.
const char* const kEvents[] = {
    "Soak_Short",
    "Soak_Loop",
    "Soak_Sequence",
    "Soak_Streamed",
    "Soak_Playlist",
    "Soak_MusicSwitch",
    "Soak_Segment",
    "Soak_StopLoop",
    "Soak_StopAll",
    "Soak_PauseLoop",
    "Soak_ResumeLoop",
    "Soak_PauseAll",
    "Soak_ResumeAll",
    "Soak_Mute",
    "Soak_Volume",
    "Soak_Seek",
    "Soak_Break",
    "Soak_SetState",
    "Soak_SetSwitch",
    "Soak_Bypass",
    "Soak_StopMusicBus",
    "Soak_PlayAndStop",
    // In no bank.
    "Soak_Nothing",
};
// The game's own events (Torvik.bnk).
const AuUniqueID kGameEvents[] = {0xFF0B3D05, 0xF9BB515D, 0x2C928473, 0xF64FB20D, 0x2F6C248F,
                                  0x63E09726, 0xE6517101, 0xDB54B788, 0x9A5F2038, 0xF5D36B26};
// Picked at random for every RTPC call; each call must still answer one of the results its Check
// lists, whichever name it gets.
const char* const kParams[] = {"Music_Ambience_Bus_Volume", "SFX_VO_Bus_Volume", "Soak_Unknown_Param"};
// Any of the three may be loaded or unloaded; synchronous loads accept FileNotFound, while
// asynchronous requests must return success and report through OnBank.
const char* const kBanks[] = {"Soak.bnk", "Torvik.bnk", "Missing.bnk"};
constexpr u32 kNumObjects = 8;      // 1 to 8 are registered and unregistered at will
constexpr u32 kNeverRegistered = 9; // never registered
// Passed wherever a call takes one object: RegisterGameObj must refuse it, and StopAll takes it to
// mean every object.
constexpr u32 kAllObjects = AU_INVALID_GAME_OBJECT;

// What one run saw go wrong, each line with its step.
struct Faults {
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(std::string line) {
        std::lock_guard guard(lock);
        if (lines.size() < 40) lines.push_back(std::move(line));
    }
};

// Every post with a callback, and what came of it. The audio thread and the bank thread write here.
struct Ledger {
    // One playing ID as the test sees it: flags and cookie from the post (flags ~0u while only the
    // callback has seen it), EndOfEvent callbacks counted in ends, whether a cancel covering it
    // has returned, and whether any callback came after an end.
    struct Post {
        u32 flags = 0;
        u32 cookie = 0;
        u32 ends = 0;
        bool cancelled = false;
        bool afterEnd = false;
    };
    // One request made with OnBank: how often OnBank ran for it, whether its cookie was cancelled,
    // and whether the request call itself returned success.
    struct BankRequest {
        u32 calls = 0;
        bool cancelled = false;
        bool returnedSuccess = false;
    };
    std::mutex lock;
    std::map<AuPlayingID, Post> posts;
    // Each request's address is the cookie given to the engine; appending to a deque leaves
    // earlier elements where they are, so those addresses stay valid.
    std::deque<BankRequest> banks;
    Faults* faults = nullptr;
};

// Set at the end of Start and cleared at the end of Finish; OnEvent and OnBank use it unchecked,
// the global callbacks only when it is set.
Ledger* g_ledger = nullptr;
// Three cookies, so that a cancel by cookie leaves the others' callbacks.
int g_cookies[3];

void OnEvent(AuCallbackType type, AuCallbackInfo* info) {
    auto* event = static_cast<AuEventCallbackInfo*>(info);
    // The cookie index is the pointer's distance from g_cookies, 0 to 2 for any cookie this test
    // passes.
    const u32 cookie = static_cast<u32>(static_cast<int*>(info->pCookie) - g_cookies);
    std::unique_lock guard(g_ledger->lock);
    auto found = g_ledger->posts.find(event->playingID);
    if (found == g_ledger->posts.end()) {
        // The audio thread may run a post before PostEvent has returned its ID to the test.
        found = g_ledger->posts.emplace(event->playingID, Ledger::Post{}).first;
        // ~0u marks a placeholder: no flag check applies to it, and the poster fills in the real
        // flags when it records the post.
        found->second.flags = ~0u;
        found->second.cookie = cookie;
    }
    Ledger::Post& post = found->second;
    // `cancelled` is set only after the cancel call returned, so a callback seen now came after
    // its cancel.
    if (post.cancelled)
        g_ledger->faults->Add("callback " + std::to_string(type) + " for playing ID " +
                              std::to_string(event->playingID) + " after its cancel returned");
    // Tested before this callback's own end is counted, so a second end, or any callback after the
    // first, sets afterEnd.
    if (post.ends) post.afterEnd = true;
    if (post.cookie != cookie) g_ledger->faults->Add("callback with another post's cookie");
    if (post.flags != ~0u && !(post.flags & type))
        g_ledger->faults->Add("callback " + std::to_string(type) + " the post did not ask for");
    if (type == AU_EndOfEvent) ++post.ends;
    // Now and then the game reacts on the audio thread: it posts again, or cancels its own
    // callbacks from inside one.
    const AuPlayingID id = event->playingID;
    // For ends of IDs divisible by 5, such as 10 or 15; both calls run with the ledger lock
    // released, since a post made from a callback may run the queue and call back into OnEvent,
    // which takes the same lock.
    if (type == AU_EndOfEvent && id % 5 == 0) {
        guard.unlock();
        AU::SoundEngine::PostEvent("Soak_Short", info->gameObjID);
        AU::SoundEngine::SetRTPCValue("SFX_VO_Bus_Volume", static_cast<f32>(id % 100));
    } else if (type != AU_EndOfEvent && id % 7 == 0) {
        guard.unlock();
        AU::SoundEngine::CancelEventCallback(id);
        guard.lock();
        g_ledger->posts[id].cancelled = true;
    }
}

// The cookie is always a Ledger::BankRequest of this test; a result AuResultName has no name for,
// or a call after the cookie was cancelled, is a fault.
void OnBank(u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
    std::lock_guard guard(g_ledger->lock);
    auto* request = static_cast<Ledger::BankRequest*>(cookie);
    ++request->calls;
    if (request->cancelled) g_ledger->faults->Add("bank callback after its cookie was cancelled");
    if (!AuResultName(result)) g_ledger->faults->Add("bank callback with result " + std::to_string(result));
}

// Per-frame callbacks of the game that register and unregister callbacks from inside one: each
// is registered at most once, so it must run at most once a frame. The audio thread runs them
// and the test changes them only under the main lock.
struct GlobalCallbacks {
    // ~0u means not run yet; GlobalRan compares these with the audio manager's frame counter.
    u32 lastFrame[2] = {~0u, ~0u};
    bool registered[2] = {false, false};
    // The reaction each callback performs from inside itself, 0 to 4; 0 does nothing, and GlobalA
    // and GlobalB give the others.
    u32 mode = 0;
};
GlobalCallbacks g_global;
void GlobalA(bool lastCall);
void GlobalB(bool lastCall);
// Index 0 is A and 1 is B, the values Register, Unregister and GlobalRan take.
AuGlobalCallbackFunc const kGlobal[2] = {GlobalA, GlobalB};
// Returns at once when the flag says registered, so this test never registers a callback twice; a
// refusal is a fault only while a ledger exists.
void Register(int which) {
    if (g_global.registered[which]) return;
    const AURESULT result = AU::SoundEngine::RegisterGlobalCallback(kGlobal[which]);
    if (result == AuResultSuccess)
        g_global.registered[which] = true;
    else if (g_ledger)
        g_ledger->faults->Add("RegisterGlobalCallback returned " + std::to_string(result));
}
// A registered callback must unregister with Success and an unregistered one with Fail; the flag
// is cleared either way.
void Unregister(int which) {
    const AURESULT result = AU::SoundEngine::UnregisterGlobalCallback(kGlobal[which]);
    if (result != (g_global.registered[which] ? AuResultSuccess : AuResultFail) && g_ledger)
        g_ledger->faults->Add("UnregisterGlobalCallback returned " + std::to_string(result));
    g_global.registered[which] = false;
}
// Faults when the callback runs while the test holds it unregistered, or runs twice in one frame;
// each message takes its letter by indexing "AB".
void GlobalRan(int which) {
    const u32 frame = g_pAudioMgr->FrameCounter();
    if (!g_global.registered[which] && g_ledger)
        g_ledger->faults->Add(std::string("global callback ") + "AB"[which] + " ran unregistered");
    if (g_global.lastFrame[which] == frame && g_ledger)
        g_ledger->faults->Add(std::string("global callback ") + "AB"[which] + " ran twice in frame " +
                              std::to_string(frame));
    g_global.lastFrame[which] = frame;
}
// The last call is ignored; in mode 1, A unregisters itself from inside its own call.
void GlobalA(bool lastCall) {
    if (lastCall) return;
    GlobalRan(0);
    if (g_global.mode == 1) Unregister(0);
}
// Mode 3 removes A from inside B, and mode 4 adds A from inside B, which must still leave A
// running at most once this frame.
void GlobalB(bool lastCall) {
    if (lastCall) return;
    GlobalRan(1);
    switch (g_global.mode) {
    case 2:
        // The older one first, then itself: the array may end empty while it is walked.
        Unregister(0);
        Unregister(1);
        break;
    case 3:
        Unregister(0);
        break;
    case 4:
        Register(0);
        break;
    default:
        break;
    }
}

// A bus's own matrix, handed to the game each frame while registered: it writes into it as a game
// that ducks a bus would. The audio thread calls it.
void OnBusVolume(AuSpeakerVolumeMatrixCallbackInfo* info) {
    if (info->pfBaseVolume) *info->pfBaseVolume *= 0.5f;
}
// Does nothing with the meter; only registering and unregistering it are exercised.
void OnBusMeter(AU::IAuMetering*, AuChannelConfig, AuMeteringFlags) {}

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PoolUse {
    std::map<AuMemPoolId, u32> used;
};
// Used bytes of every pool ID below GetMaxPools that CheckPoolId accepts; Start records this
// before the engine starts and Finish after Term, and the two maps are compared entry by entry.
PoolUse PoolsInUse() {
    PoolUse use;
    for (AuMemPoolId id = 0; id < AU::MemoryMgr::GetMaxPools(); ++id) {
        if (AU::MemoryMgr::CheckPoolId(id) != AuResultSuccess) continue;
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(id, info);
        use.used[id] = info.uUsed;
    }
    return use;
}

// One seeded run: Start, then the steps, then Finish. The test thread alone draws from m_rng; game
// threads in Burst use their own generators seeded from it, so the main sequence of choices does
// not depend on thread timing.
class Soak {
public:
    Soak(u64 seed, u32 steps) : m_rng(seed), m_seed(seed), m_steps(steps) {}

    void Run() {
        Start();
        // ASSERTs in Start only leave Start, so this check is what keeps a run whose engine never
        // started from taking steps.
        if (::testing::Test::HasFatalFailure()) return;
        for (m_step = 0; m_step < m_steps; ++m_step) {
            Step();
            // Besides the frames some steps pull, each step is followed by a frame once in three;
            // a suspended engine gets none.
            if (!m_suspended && m_rng.OneIn(3)) Frame();
        }
        Finish();
    }
    Faults& Seen() { return m_faults; }

private:
    // The engine as the game starts it: memory, streams and their device, the engine, music,
    // the codec and the effects, then the banks Init and Torvik.
    void Start() {
        AuFrameDriver::Attach();
        ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(20));
        ASSERT_NO_FATAL_FAILURE(m_starter.OpenFolder(TORVIK_SOAK_BANKS_DIR));
        AuInitSettings settings = AuFrameDriver::Settings();
        // The game gives no pool for prepared media (preparing them is refused with 52); every
        // other run gives one, so that prepared media are read, shared and released too.
        if (m_seed % 2) {
            m_preparedPool = AU::MemoryMgr::CreatePool(nullptr, 4u << 20, 64, AuPoolAttrMalloc, 16);
            ASSERT_NE(m_preparedPool, AU_INVALID_POOL_ID);
            settings.preparedMediaPoolId = m_preparedPool;
        }
        // Every third run has the smallest ring, so that posters find it full and wait, and
        // callbacks that post run the queue themselves.
        if (m_seed % 3 == 0) settings.commandQueueSize = 1;
        // Taken after the prepared pool exists and before the engine starts, so Finish compares
        // the prepared pool too and faults every pool the engine leaves behind.
        m_poolsBefore = PoolsInUse();
        ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartEngine(&settings));
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        ASSERT_EQ(RegisterCodec(0, 4, CreateVorbisFileSource, CreateVorbisBankSource), AuResultSuccess);
        ASSERT_EQ(RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106, CreateFx106Params),
                  AuResultSuccess);
        ASSERT_EQ(RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_ROOM_REVERB_ID, CreateFx118, CreateFx118Params),
                  AuResultSuccess);
        ASSERT_EQ(
            RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_STEREO_DELAY_ID, CreateFx135, CreateFx135Params),
            AuResultSuccess);
        AuBankID id = 0;
        // Init, the game's bank and the soak bank load synchronously, and any failure ends the run
        // before its first step.
        ASSERT_EQ(LoadBank("Init.bnk", AU_INVALID_POOL_ID, id), AuResultSuccess);
        ASSERT_EQ(LoadBank("Torvik.bnk", AU_INVALID_POOL_ID, id), AuResultSuccess);
        ASSERT_EQ(LoadBank("Soak.bnk", AU_INVALID_POOL_ID, id), AuResultSuccess);
        // Only object 1 exists at the start; the steps register and unregister 1 to 8 from then
        // on.
        ASSERT_EQ(RegisterGameObj(1, "Hero"), AuResultSuccess);

        // A bank image used in place, and media the game hands in: a good wave and a broken one.
        const std::vector<u8> image = ReadFile(std::filesystem::path(TORVIK_SOAK_BANKS_DIR) / "Torvik.bnk");
        // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded
        // up: a 1000-byte image gets 1008 bytes; m_image's deleter hands it back to std::free.
        m_image.reset(static_cast<u8*>(std::aligned_alloc(16, (image.size() + 15) / 16 * 16)));
        std::memcpy(m_image.get(), image.data(), image.size());
        m_imageSize = static_cast<u32>(image.size());
        // Both are built in memory by bankgen; MediaCall picks the broken one once in four calls.
        m_goodMedia = bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(500.0, 0.1, 8000, 0.5)}), 1, 8000);
        m_badMedia = bankgen::MakeMalformed(static_cast<bankgen::Malformed>(0));

        // Published last, once everything the callbacks write to exists.
        m_ledger.faults = &m_faults;
        g_ledger = &m_ledger;
    }

    // Every fault carries the seed and step, enough to replay the run with TORVIK_SOAK_SEEDS.
    void Fault(const std::string& what) {
        m_faults.Add("seed " + std::to_string(m_seed) + " step " + std::to_string(m_step) + ": " + what);
    }
    // `result` must be one of `allowed`.
    void Check(const char* call, i64 result, std::initializer_list<i64> allowed) {
        {
            std::lock_guard guard(m_resultsLock);
            // Counted before the check and under its own lock, since game threads call Check
            // during a Burst.
            ++m_results[call][result];
        }
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end())
            Fault(std::string(call) + " returned " + std::to_string(result));
    }

    void Frame() {
        RenderAudio();
        // A false answer means the frame was not pulled from the output the driver expects, which
        // the test counts as a fault.
        if (!AuFrameDriver::Frame()) Fault("the main output is not the pulled device");
        ++m_frames;
        CAuMainLock lock;
        // The instance count is read under the main lock; the run's peak is printed and must be
        // above zero in long runs.
        m_mostInstances = std::max(m_mostInstances, g_pInstanceMgr->NumInstances());
    }
    // Calls that wait for the audio thread run while another thread pulls the output.
    template <class Call> void Waiting(Call call) {
        // While suspended no output is pulled, so the call runs directly on this thread.
        if (m_suspended) {
            call();
            return;
        }
        AuFrameDriver::WhileOutputPlays(call);
    }

    // Each of the three bad objects comes once in 16 draws; the other 13 in 16 give an object from
    // 1 to 8.
    u32 AnyObject() {
        switch (m_rng.Below(16)) {
        case 0:
            return kNeverRegistered;
        case 1:
            return 0;
        case 2:
            return kAllObjects;
        default:
            return 1 + m_rng.Below(kNumObjects);
        }
    }
    // Eight flag sets, from none to Starvation alone; Post records the one it used, and OnEvent
    // faults any callback outside it.
    u32 AnyFlags() {
        static const u32 kFlags[] = {0,
                                     AU_EndOfEvent,
                                     AU_EndOfEvent | AU_Marker | AU_Duration,
                                     AU_EndOfEvent | AU_MusicSyncBeat | AU_MusicSyncBar | AU_MusicPlayStarted,
                                     AU_EndOfEvent | AU_EnableGetSourcePlayPosition,
                                     AU_SpeakerVolumeMatrix | AU_EndOfEvent,
                                     AU_EndOfEvent | AU_MusicPlaylistSelect | AU_MusicSyncUserCue,
                                     AU_Starvation};
        return m_rng.Pick(kFlags);
    }
    // With nothing played yet, or once in eight, the answer is 0 or a fixed large ID; otherwise
    // one of the last 64 IDs recorded.
    AuPlayingID AnyPlayingID() {
        if (m_playing.empty() || m_rng.OneIn(8)) return m_rng.OneIn(2) ? 0 : 0x7FFFFFF0u;
        return m_playing[m_rng.Below(static_cast<u32>(m_playing.size()))];
    }
    // A game event once in four, otherwise a soak event, Soak_Nothing included.
    AuUniqueID AnyEventID() {
        if (m_rng.OneIn(4)) return m_rng.Pick(kGameEvents);
        return GetIDFromString(m_rng.Pick(kEvents));
    }
    // Every component comes from Value, so NaN and infinities reach the position calls too; once
    // in three the orientation is replaced by (0, 0, 1).
    AuSoundPosition AnyPosition() {
        AuSoundPosition p{};
        p.Position = {m_rng.Value(-100, 100), m_rng.Value(-100, 100), m_rng.Value(-100, 100)};
        p.Orientation = {m_rng.Value(-1, 1), m_rng.Value(-1, 1), m_rng.Value(-1, 1)};
        if (m_rng.OneIn(3)) p.Orientation = {0, 0, 1};
        return p;
    }
    // Zero once in three, otherwise from -50 to 549, so some transitions are negative.
    i32 AnyTransition() { return m_rng.OneIn(3) ? 0 : static_cast<i32>(m_rng.Below(600)) - 50; }
    AuCurveInterpolation AnyCurve() { return static_cast<AuCurveInterpolation>(m_rng.Below(11)); }

    // Posts by ID, by name, or with external sources, with a callback three times in four and a
    // cookie from 0 to 2, then records the playing ID for later calls.
    void Post() {
        const bool withCallback = m_rng.Below(4) != 0;
        const u32 flags = AnyFlags();
        const u32 cookie = m_rng.Below(3);
        const u32 object = AnyObject();
        const char* name = m_rng.Pick(kEvents);
        const AuUniqueID event = m_rng.OneIn(4) ? m_rng.Pick(kGameEvents) : GetIDFromString(name);
        // Only a post whose event is Soak_Nothing's ID is treated as unknown; a game event posted
        // by name in case 1 is not.
        const bool unknown = event == GetIDFromString("Soak_Nothing");
        // The ledger knows the post before the audio thread can call back for it.
        std::unique_lock guard(m_ledger.lock, std::defer_lock);
        AuPlayingID id = 0;
        switch (m_rng.Below(3)) {
        case 0:
            // The last argument narrows the event's actions to an earlier play.
            id = PostEvent(event, object, flags, withCallback ? OnEvent : nullptr, &g_cookies[cookie], 0,
                           nullptr, m_rng.OneIn(3) ? AnyPlayingID() : 0);
            break;
        case 1:
            id = PostEvent(unknown ? "Soak_Nothing" : name, object, flags, withCallback ? OnEvent : nullptr,
                           &g_cookies[cookie]);
            break;
        default: {
            // An external source the event's sounds do not use, with a file, and a bad count.
            const AuExternalSourceInfo external{1, 1, L"none.wav", nullptr, 0, 0};
            // A count of 2 comes with a null array, and half of those posts pass 0 instead, so
            // both bad counts occur.
            const u32 count = m_rng.OneIn(4) ? 2 : 1;
            id = PostEvent(event, object, flags, withCallback ? OnEvent : nullptr, &g_cookies[cookie],
                           count == 2 && m_rng.OneIn(2) ? 0 : count, count == 2 ? nullptr : &external);
        }
        }
        if (unknown && id != 0) Fault("a post of an unknown event gave a playing ID");
        if (!id) return;
        m_playing.push_back(id);
        // Only the last 64 playing IDs are kept for AnyPlayingID.
        if (m_playing.size() > 64) m_playing.erase(m_playing.begin());
        if (!withCallback) return;
        // The lock is taken only after PostEvent returned, so OnEvent may already have left a
        // placeholder; its flags and cookie are then replaced, while an entry with real flags is
        // left as it is.
        guard.lock();
        auto [it, added] = m_ledger.posts.emplace(id, Ledger::Post{});
        if (added || it->second.flags == ~0u) {
            it->second.flags = flags;
            it->second.cookie = cookie;
        }
    }

    // What a preparation of media answers without a pool for them: 52; with one it is not allowed.
    i64 NoPreparedPool() const {
        return m_preparedPool == AU_INVALID_POOL_ID ? AuResultNoMemory : AuResultSuccess;
    }

    void BankCall() {
        const char* bank = m_rng.Pick(kBanks);
        const bool async = m_rng.OneIn(2);
        // Appends the request under the lock and returns its address, which then serves as the
        // engine's cookie.
        auto request = [&]() -> Ledger::BankRequest* {
            std::lock_guard guard(m_ledger.lock);
            m_ledger.banks.emplace_back();
            return &m_ledger.banks.back();
        };
        // Recorded for Finish, which expects exactly one callback after a success and none after a
        // refusal.
        auto returned = [&](Ledger::BankRequest* r, AURESULT result) {
            std::lock_guard guard(m_ledger.lock);
            r->returnedSuccess = result == AuResultSuccess;
        };
        AuBankID id = 0;
        switch (m_rng.Below(9)) {
        case 0:
        case 1: {
            // An asynchronous request must be accepted; whether OnBank then came exactly once is
            // checked in Finish.
            if (async) {
                Ledger::BankRequest* r = request();
                const AURESULT result = LoadBank(bank, OnBank, r, AU_INVALID_POOL_ID, id);
                returned(r, result);
                Check("LoadBank async", result, {AuResultSuccess});
            } else {
                AURESULT result = AuResultSuccess;
                Waiting([&] { result = LoadBank(bank, AU_INVALID_POOL_ID, id); });
                // A synchronous load waits for the bank thread, so it runs while another thread
                // pulls the output.
                Check("LoadBank", result, {AuResultSuccess, AuResultBankAlreadyLoaded, AuResultFileNotFound});
            }
            break;
        }
        case 2:
        case 3: {
            if (async) {
                Ledger::BankRequest* r = request();
                const AURESULT result = UnloadBank(bank, nullptr, OnBank, r);
                returned(r, result);
                Check("UnloadBank async", result, {AuResultSuccess});
            } else {
                AURESULT result = AuResultSuccess;
                Waiting([&] { result = UnloadBank(bank, nullptr); });
                Check("UnloadBank", result, {AuResultSuccess, AuResultBankNotLoaded, AuResultFail});
            }
            break;
        }
        case 4: {
            // The image in place: loaded, and unloaded with its memory.
            // The image in place, or copied into a pool of its own; unloaded with or without the
            // memory it was loaded from.
            AURESULT result = AuResultSuccess;
            // Draws 0 and 1 load the image in place or copied; 2 and 3 unload it, so unloads come
            // as often as loads.
            switch (m_rng.Below(4)) {
            case 0:
                Waiting([&] { result = LoadBank(m_image.get(), m_imageSize, id); });
                Check("LoadBank in place", result, {AuResultSuccess, AuResultBankAlreadyLoaded});
                break;
            case 1:
                Waiting([&] { result = LoadBank(m_image.get(), m_imageSize, AU_INVALID_POOL_ID, id); });
                Check("LoadBank copied", result, {AuResultSuccess, AuResultBankAlreadyLoaded});
                break;
            default: {
                // Half the unloads name the image's memory and half pass null; both must answer
                // one of the three listed results.
                const void* memory = m_rng.OneIn(2) ? m_image.get() : nullptr;
                Waiting([&] { result = UnloadBank(GetIDFromString("Torvik"), memory); });
                Check("UnloadBank of the image", result,
                      {AuResultSuccess, AuResultBankNotLoaded, AuResultFail});
            }
            }
            break;
        }
        case 5: {
            const AuPreparationType type = m_rng.OneIn(2) ? AuPreparation_Load : AuPreparation_Unload;
            const char* names[2] = {m_rng.Pick(kEvents), m_rng.Pick(kEvents)};
            // No names once in eight, which must be refused with InvalidParameter whether
            // synchronous or not; otherwise one or two names.
            const u32 count = m_rng.OneIn(8) ? 0 : 1 + m_rng.Below(2);
            if (async) {
                Ledger::BankRequest* r = request();
                const AURESULT result = PrepareEvent(type, names, count, OnBank, r);
                returned(r, result);
                Check("PrepareEvent async", result,
                      count ? std::initializer_list<i64>{AuResultSuccess}
                            : std::initializer_list<i64>{AuResultInvalidParameter});
            } else {
                AURESULT result = AuResultSuccess;
                Waiting([&] { result = PrepareEvent(type, names, count); });
                if (!count)
                    Check("PrepareEvent of none", result, {AuResultInvalidParameter});
                else
                    Check("PrepareEvent", result,
                          {AuResultSuccess, AuResultIDNotFound, AuResultFail, AuResultFileNotFound,
                           NoPreparedPool()});
            }
            break;
        }
        case 6: {
            const AuPreparationType type = m_rng.OneIn(2) ? AuPreparation_Load : AuPreparation_Unload;
            const AuBankContent content = m_rng.OneIn(2) ? AuBankContent_All : AuBankContent_StructureOnly;
            AURESULT result = AuResultSuccess;
            // Bank names include Missing.bnk, so FileNotFound is allowed along with the load-state
            // answers.
            Waiting([&] { result = PrepareBank(type, bank, content); });
            Check("PrepareBank", result,
                  {AuResultSuccess, AuResultFileNotFound, AuResultFail, AuResultBankAlreadyLoaded,
                   AuResultBankNotLoaded, NoPreparedPool()});
            break;
        }
        case 7: {
            const AuPreparationType type = m_rng.OneIn(2) ? AuPreparation_Load : AuPreparation_Unload;
            const char* values[2] = {"Tense", "Calm"};
            AURESULT result = AuResultSuccess;
            // Prepares both values of Soak_Mood; the answer depends on whether a prepared pool
            // exists.
            Waiting([&] { result = PrepareGameSyncs(type, 0, "Soak_Mood", values, 2); });
            Check("PrepareGameSyncs", result, {AuResultSuccess, AuResultFail, NoPreparedPool()});
            break;
        }
        default: {
            AURESULT result = AuResultSuccess;
            // Must succeed whatever was prepared before, even nothing.
            Waiting([&] { result = ClearPreparedEvents(); });
            Check("ClearPreparedEvents", result, {AuResultSuccess});
            break;
        }
        }
    }

    void MediaCall() {
        // Both media IDs are set or unset together when count is 2; the second always carries the
        // good wave.
        const std::vector<u8>& bytes = m_rng.OneIn(4) ? m_badMedia : m_goodMedia;
        const AuSourceSettings settings[2] = {
            {0x5A01, bytes.data(), static_cast<u32>(bytes.size())},
            {0x5AFF, m_goodMedia.data(), static_cast<u32>(m_goodMedia.size())}};
        const u32 count = 1 + m_rng.Below(2);
        AURESULT result = AuResultSuccess;
        if (m_rng.OneIn(2)) {
            // SetMedia must accept even the broken wave; any trouble shows later, if at all, when
            // it plays.
            result = SetMedia(settings, count);
            Check("SetMedia", result, {AuResultSuccess});
        } else {
            Waiting([&] { result = UnsetMedia(settings, count); });
            Check("UnsetMedia", result, {AuResultSuccess, AuResultFail});
        }
    }

    // One call of a game thread that runs beside the test's own: posts with callbacks, game
    // objects, game syncs, bank requests answered by callback, and frames.
    void ThreadCall(Rng& rng) {
        // Objects here are always 1 to 8, so every call on them must answer Success whatever the
        // other threads did to the same object.
        const u32 object = 1 + rng.Below(kNumObjects);
        switch (rng.Below(9)) {
        case 0: {
            // The ledger learns of the post once it returned (its callbacks may come first).
            const u32 cookie = rng.Below(3);
            // Always asks for EndOfEvent, so Finish expects each recorded post to end once unless
            // cancelled.
            const AuPlayingID id =
                PostEvent(rng.Pick(kEvents), object, AU_EndOfEvent, OnEvent, &g_cookies[cookie]);
            if (!id) break;
            std::lock_guard guard(m_ledger.lock);
            // Same placeholder rule as in Post: a callback that came before the return left flags
            // ~0u.
            auto [it, added] = m_ledger.posts.emplace(id, Ledger::Post{});
            if (added || it->second.flags == ~0u) {
                it->second.flags = AU_EndOfEvent;
                it->second.cookie = cookie;
            }
            break;
        }
        case 1:
            Check("SetRTPCValue (thread)", SetRTPCValue(rng.Pick(kParams), rng.Value(0, 100), object),
                  {AuResultSuccess});
            break;
        case 2:
            Check("SetPosition (thread)",
                  SetPosition(object, AuSoundPosition{{rng.Value(-9, 9), 0, 0}, {0, 0, 1}}),
                  {AuResultSuccess});
            break;
        case 3:
            Check("SetSwitch (thread)", SetSwitch("Soak_Mood", rng.OneIn(2) ? "Calm" : "Tense", object),
                  {AuResultSuccess});
            break;
        case 4:
            Check("RegisterGameObj (thread)", RegisterGameObj(object), {AuResultSuccess});
            break;
        case 5:
            Check("UnregisterGameObj (thread)", UnregisterGameObj(object), {AuResultSuccess});
            break;
        case 6: {
            Ledger::BankRequest* r = nullptr;
            {
                std::lock_guard guard(m_ledger.lock);
                m_ledger.banks.emplace_back();
                r = &m_ledger.banks.back();
            }
            AuBankID id = 0;
            const char* bank = rng.Pick(kBanks);
            // The request is entered in the ledger before the call, so OnBank on the bank thread
            // already finds a live cookie.
            const AURESULT result = rng.OneIn(2) ? LoadBank(bank, OnBank, r, AU_INVALID_POOL_ID, id)
                                                 : UnloadBank(bank, nullptr, OnBank, r);
            {
                std::lock_guard guard(m_ledger.lock);
                r->returnedSuccess = result == AuResultSuccess;
            }
            Check("bank request (thread)", result, {AuResultSuccess});
            break;
        }
        default:
            // Game threads render too, concurrently with the output thread and each other.
            Check("RenderAudio (thread)", RenderAudio(), {AuResultSuccess});
        }
    }

    // 1 to 3 game threads post and render at once, each its own run of calls.
    void Burst() {
        // The seeds are drawn before any thread starts, so each thread's calls follow from the
        // run's seed; only their interleaving varies.
        const u32 threads = 1 + m_rng.Below(3);
        std::vector<u64> seeds;
        for (u32 t = 0; t < threads; ++t)
            seeds.push_back(m_rng.Next());
        // All threads are joined inside Waiting, so their calls that wait for the audio thread see
        // the output pulled.
        Waiting([&] {
            std::vector<std::thread> running;
            for (u32 t = 0; t < threads; ++t) {
                // Forty calls per thread, each with its own generator.
                running.emplace_back([this, seed = seeds[t]] {
                    Rng rng(seed);
                    for (int n = 0; n < 40; ++n)
                        ThreadCall(rng);
                });
            }
            for (std::thread& t : running)
                t.join();
        });
    }

    // Dynamic sequences: opened, fed, played, paused, stopped and closed in any order.
    void SequenceCall() {
        using namespace AU::SoundEngine::DynamicSequence;
        // Opens a sequence when none is open and once in six otherwise, with a callback half the
        // time and type 0 or 1.
        if (m_sequences.empty() || m_rng.OneIn(6)) {
            const u32 cookie = m_rng.Below(3);
            const bool withCallback = m_rng.OneIn(2);
            std::unique_lock guard(m_ledger.lock, std::defer_lock);
            const AuPlayingID id =
                Open(AnyObject(), withCallback ? AU_EndOfEvent | AU_EndOfDynamicSequenceItem : 0,
                     withCallback ? OnEvent : nullptr, &g_cookies[cookie],
                     static_cast<DynamicSequenceType>(m_rng.Below(2)));
            if (!id) return;
            m_sequences.push_back(id);
            // Added to m_playing as well, so other steps may stop it, seek it or query it by this
            // ID.
            m_playing.push_back(id);
            if (!withCallback) return;
            guard.lock();
            auto [it, added] = m_ledger.posts.emplace(id, Ledger::Post{});
            if (added || it->second.flags == ~0u) {
                it->second.flags = AU_EndOfEvent | AU_EndOfDynamicSequenceItem;
                it->second.cookie = cookie;
            }
            return;
        }
        const u32 index = m_rng.Below(static_cast<u32>(m_sequences.size()));
        // Once in ten a fixed ID replaces the chosen one, so every call below must also answer an
        // ID that names no open sequence.
        const AuPlayingID id = m_rng.OneIn(10) ? 0x7FFFFFF1u : m_sequences[index];
        switch (m_rng.Below(8)) {
        case 0: {
            static const AuUniqueID kNodes[] = {0x5B01, 0x5B02, 0x5C01, 0x5B05, 0, 0x123456, 0x1001, 0x7A01};
            // A null playlist means the lock failed, and then no unlock is made.
            if (Playlist* list = LockPlaylist(id)) {
                const u32 count = m_rng.Below(4);
                for (u32 n = 0; n < count; ++n)
                    list->Append(m_rng.Pick(kNodes), m_rng.OneIn(3) ? m_rng.Below(200) : 0);
                // Removes one item at random once in four when any exist, and clears all once in
                // eight.
                if (list->Count() && m_rng.OneIn(4)) list->RemoveAt(m_rng.Below(list->Count()));
                if (m_rng.OneIn(8)) list->Clear();
                Check("UnlockPlaylist", UnlockPlaylist(id), {AuResultSuccess});
            }
            break;
        }
        case 1:
            // Each control call may answer Fail, since the sequence may be closed, empty or
            // already in that state.
            Check("DynamicSequence::Play", Play(id, AnyTransition(), AnyCurve()),
                  {AuResultSuccess, AuResultFail});
            break;
        case 2:
            Check("DynamicSequence::Pause", Pause(id, AnyTransition(), AnyCurve()),
                  {AuResultSuccess, AuResultFail});
            break;
        case 3:
            Check("DynamicSequence::Resume", Resume(id, AnyTransition(), AnyCurve()),
                  {AuResultSuccess, AuResultFail});
            break;
        case 4:
            Check("DynamicSequence::Stop", Stop(id, AnyTransition(), AnyCurve()),
                  {AuResultSuccess, AuResultFail});
            break;
        case 5:
            Check("DynamicSequence::Break", Break(id), {AuResultSuccess, AuResultFail});
            break;
        default:
            Check("DynamicSequence::Close", Close(id), {AuResultSuccess, AuResultFail});
            // Only a real sequence ID leaves the list, and it leaves whatever Close answered.
            if (id == m_sequences[index]) m_sequences.erase(m_sequences.begin() + index);
            break;
        }
    }

    // The rest of the interface a game reaches now and then: capture, bus callbacks, speakers and
    // panning, motion, source plug-ins and dialogue events.
    void MiscCall(u32 object) {
        // Eight cases; the results of the motion calls and of ResolveDialogueEvent are not
        // checked, only that they return.
        switch (m_rng.Below(8)) {
        case 0: {
            if (m_rng.OneIn(2)) {
                const std::wstring name =
                    (std::filesystem::path(testing::TempDir()) / "soak_capture.wav").wstring();
                Check("StartOutputCapture", StartOutputCapture(name.c_str()), {AuResultSuccess});
            } else {
                Check("StopOutputCapture", StopOutputCapture(), {AuResultSuccess});
            }
            // An empty marker text, once in four, may be refused with InvalidParameter.
            Check("AddOutputCaptureMarker", AddOutputCaptureMarker(m_rng.OneIn(4) ? "" : "mark"),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        }
        case 1: {
            static const char* const kBusses[] = {"SFX_Bus", "Music_Bus", "Master Audio Bus", "No_Bus"};
            const AuUniqueID bus = GetIDFromString(m_rng.Pick(kBusses));
            // The callback is null once in three; registration must succeed for every bus name,
            // including one no bank defines.
            Check("RegisterBusVolumeCallback",
                  RegisterBusVolumeCallback(bus, m_rng.OneIn(3) ? nullptr : OnBusVolume), {AuResultSuccess});
            Check("RegisterBusMeteringCallback",
                  RegisterBusMeteringCallback(bus, m_rng.OneIn(3) ? nullptr : OnBusMeter,
                                              static_cast<AuMeteringFlags>(m_rng.Below(32))),
                  {AuResultSuccess});
            break;
        }
        case 2: {
            const f32 angles[4] = {m_rng.Value(0, 180), m_rng.Value(0, 180), m_rng.Value(0, 180),
                                   m_rng.Value(0, 180)};
            const u32 count = m_rng.Below(5);
            Check("SetSpeakerAngles", SetSpeakerAngles(angles, count, m_rng.Value(-90, 90)),
                  {count < 3 ? AuResultInvalidParameter : AuResultSuccess});
            Check("SetPanningRule", SetPanningRule(static_cast<AuPanningRule>(m_rng.Below(3))),
                  {AuResultSuccess});
            f32 out[8];
            // The room size given to GetSpeakerAngles ranges from 0 to 8, and the output array is
            // null once in four.
            u32 room = m_rng.Below(9);
            f32 height = 0;
            Check("GetSpeakerAngles", GetSpeakerAngles(m_rng.OneIn(4) ? nullptr : out, room, height),
                  {AuResultSuccess, AuResultFail});
            AuPanningRule rule;
            Check("GetPanningRule", GetPanningRule(rule), {AuResultSuccess});
            break;
        }
        case 3: {
            const u8 player = static_cast<u8>(m_rng.Below(6));
            Check("AddPlayerMotionDevice", AU::MotionEngine::AddPlayerMotionDevice(player, 0, 0x1234),
                  {player > 3 ? AuResultFail : AuResultSuccess});
            AU::MotionEngine::SetPlayerListener(player, static_cast<u8>(m_rng.Below(10)));
            AU::MotionEngine::SetPlayerVolume(player, m_rng.Value(-96, 6));
            if (m_rng.OneIn(2)) AU::MotionEngine::RemovePlayerMotionDevice(player, 0, 0x1234);
            break;
        }
        case 4: {
            // Plug-in index 0 to 2 on this step's object; a playing ID returned is stopped half
            // the time.
            const AuPlayingID id = PlaySourcePlugin(m_rng.Below(3), 0, object);
            if (id && m_rng.OneIn(2))
                Check("StopSourcePlugin", StopSourcePlugin(0, 0, id), {AuResultSuccess});
            break;
        }
        case 5: {
            // Values include null and empty strings, and the counts go past the array's three
            // entries to zero.
            const char* values[3] = {"Calm", nullptr, ""};
            AU::SoundEngine::DynamicDialogue::ResolveDialogueEvent(m_rng.Pick(kEvents), values,
                                                                   m_rng.Below(4));
            AU::SoundEngine::DynamicDialogue::ResolveDialogueEvent(AnyEventID(), nullptr, m_rng.Below(3));
            break;
        }
        case 6:
            // The engine's own random choices are seeded from this run's generator, so they repeat
            // for the same seed.
            SetRandomSeed(static_cast<u32>(m_rng.Next()));
            Check("SetBankLoadIOSettings",
                  SetBankLoadIOSettings(m_rng.Value(-10, 1000), static_cast<u8>(m_rng.Below(120))),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        default: {
            Check("SetRTPCValue global", SetRTPCValue(m_rng.Pick(kParams), m_rng.Value(0, 100)),
                  {AuResultSuccess});
            Check("SetPositionInternal", SetPositionInternal(0, AnyPosition()), {AuResultSuccess});
            // A null output must be refused with InvalidParameter for any playing ID.
            Check("GetSourcePlayPosition null", GetSourcePlayPosition(AnyPlayingID(), nullptr),
                  {AuResultInvalidParameter});
            break;
        }
        }
    }

    void Step() {
        const u32 object = AnyObject();
        // Frames get the four draws 42 to 45, posts six of the 46, bank calls three; every other
        // case is one or two.
        switch (m_rng.Below(46)) {
        case 0:
        case 1: {
            // Once in eight the mask is 0x100, just above the largest accepted value 0xFF.
            const u32 mask = m_rng.OneIn(8) ? 0x100 : m_rng.Below(0x100);
            const AURESULT result =
                m_rng.OneIn(2) ? RegisterGameObj(object, mask) : RegisterGameObj(object, "Obj", mask);
            // Only a zero object, the all-objects value or a mask above 0xFF may be refused.
            const bool bad = object == 0 || object == kAllObjects || mask > 0xFF;
            Check("RegisterGameObj", result, {bad ? AuResultInvalidParameter : AuResultSuccess});
            break;
        }
        case 2:
            // Object 0 must fail or be refused; any other may be refused but must not fail.
            Check("UnregisterGameObj", UnregisterGameObj(object),
                  {object == 0 ? AuResultFail : AuResultSuccess, AuResultInvalidParameter});
            break;
        case 3:
            // Only once in ten of this case, so objects are not wiped out too often.
            if (m_rng.OneIn(10)) Check("UnregisterAllGameObj", UnregisterAllGameObj(), {AuResultSuccess});
            break;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            Post();
            break;
        case 10:
        case 11: {
            // Action 7 once in 16, otherwise 0 to 3.
            const u32 action = m_rng.OneIn(16) ? 7 : m_rng.Below(4);
            const AuUniqueID event = AnyEventID();
            const AURESULT result =
                ExecuteActionOnEvent(event, static_cast<AuActionOnEventType>(action), object, AnyTransition(),
                                     AnyCurve(), m_rng.OneIn(2) ? AnyPlayingID() : 0);
            Check("ExecuteActionOnEvent", result, {AuResultSuccess, AuResultFail, AuResultInvalidParameter});
            break;
        }
        case 12: {
            const AuUniqueID event = AnyEventID();
            // Half the seeks are by milliseconds from -200 to 1799, half by a fraction from -0.5
            // to 1.5, so both overruns occur.
            const AURESULT result =
                m_rng.OneIn(2)
                    ? SeekOnEvent(event, object, static_cast<i32>(m_rng.Below(2000)) - 200, m_rng.OneIn(2),
                                  AnyPlayingID())
                    : SeekOnEvent(event, object, m_rng.Value(-0.5f, 1.5f), m_rng.OneIn(2), AnyPlayingID());
            Check("SeekOnEvent", result, {AuResultSuccess, AuResultFail, AuResultInvalidParameter});
            break;
        }
        case 13:
            // Its result is not checked; any playing ID must be accepted.
            StopPlayingID(AnyPlayingID(), AnyTransition(), AnyCurve());
            break;
        case 14:
        case 15: {
            const AURESULT result = SetRTPCValue(m_rng.Pick(kParams), m_rng.Value(0, 100), object,
                                                 AnyTransition(), AnyCurve(), m_rng.OneIn(4));
            Check("SetRTPCValue", result, {AuResultSuccess, AuResultInvalidParameter});
            break;
        }
        case 16: {
            const AURESULT result = SetRTPCValueByPlayingID(m_rng.Pick(kParams), m_rng.Value(0, 100),
                                                            AnyPlayingID(), AnyTransition(), AnyCurve());
            Check("SetRTPCValueByPlayingID", result, {AuResultSuccess, AuResultInvalidParameter});
            break;
        }
        case 17:
            Check("ResetRTPCValue", ResetRTPCValue(m_rng.Pick(kParams), object, AnyTransition(), AnyCurve()),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        case 18: {
            static const char* const kStates[] = {"On", "Off", "None"};
            // Must succeed for every value named, so an unknown state value is accepted too.
            Check("SetState", SetState("Soak_State", m_rng.Pick(kStates)), {AuResultSuccess});
            static const char* const kMoods[] = {"Calm", "Tense", "Angry"};
            Check("SetSwitch", SetSwitch("Soak_Mood", m_rng.Pick(kMoods), object),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        }
        case 19:
            Check("PostTrigger", PostTrigger("Soak_Hit", object),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        case 20: {
            if (m_rng.OneIn(2)) {
                // Object 0 must fail; every other object must succeed, even with a NaN or infinite
                // position.
                Check("SetPosition", SetPosition(object, AnyPosition()),
                      {object == 0 ? AuResultFail : AuResultSuccess});
            } else {
                AuSoundPosition positions[4];
                for (auto& p : positions)
                    p = AnyPosition();
                // From 0 to 4 positions; type 3 is the only one that must be refused.
                const u16 count = static_cast<u16>(m_rng.Below(5));
                const u32 type = m_rng.Below(4);
                Check("SetMultiplePositions",
                      SetMultiplePositions(object, positions, count, static_cast<AuMultiPositionType>(type)),
                      {type > 2 ? AuResultInvalidParameter : AuResultSuccess});
            }
            break;
        }
        case 21: {
            // Listeners 0 to 8, so the highest index goes past the range the 8-bit masks cover.
            const u32 listener = m_rng.Below(9);
            AuListenerPosition position{{m_rng.Value(-1, 1), 0, 1},
                                        {0, 1, m_rng.Value(-1, 1)},
                                        {m_rng.Value(-50, 50), 0, m_rng.Value(-50, 50)}};
            Check("SetListenerPosition", SetListenerPosition(position, listener), {AuResultSuccess});
            // Once in eight the mask is 0x1FF, which must be refused.
            const u32 mask = m_rng.OneIn(8) ? 0x1FF : m_rng.Below(0x100);
            Check("SetActiveListeners", SetActiveListeners(object, mask),
                  {mask > 0xFF ? AuResultInvalidParameter : AuResultSuccess});
            break;
        }
        case 22: {
            const u32 listener = m_rng.Below(9);
            const f32 volumes[8] = {0, -3, m_rng.Value(-96, 6), 0, 0, 0, 0, 0};
            Check("SetListenerSpatialization",
                  SetListenerSpatialization(listener, m_rng.OneIn(2),
                                            AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO),
                                            m_rng.OneIn(2) ? volumes : nullptr),
                  {AuResultSuccess});
            Check("SetListenerPipeline", SetListenerPipeline(listener, m_rng.OneIn(2), m_rng.OneIn(2)),
                  {AuResultSuccess});
            const f32 factor = m_rng.Value(0, 4);
            // A NaN factor fails `factor > 0`, so InvalidParameter is expected, while positive
            // infinity passes and must be accepted.
            Check("SetListenerScalingFactor", SetListenerScalingFactor(listener, factor),
                  {factor > 0 ? AuResultSuccess : AuResultInvalidParameter});
            const f32 attenuation = m_rng.Value(0, 4);
            Check("SetAttenuationScalingFactor", SetAttenuationScalingFactor(object, attenuation),
                  {attenuation > 0 ? AuResultSuccess : AuResultInvalidParameter});
            break;
        }
        case 23: {
            // Two real buses, an unknown ID, the master bus and ID 0; count 0 to 5 takes any
            // prefix.
            const AuAuxSendValue sends[5] = {{GetIDFromString("SFX_Bus"), m_rng.Value(0, 1)},
                                             {GetIDFromString("Music_Bus"), m_rng.Value(0, 1)},
                                             {0x12345, 1.0f},
                                             {GetIDFromString("Master Audio Bus"), 0.5f},
                                             {0, 0.5f}};
            const u32 count = m_rng.Below(6);
            Check("SetGameObjectAuxSendValues", SetGameObjectAuxSendValues(object, sends, count),
                  {AuResultSuccess, AuResultInvalidParameter});
            Check("SetGameObjectOutputBusVolume", SetGameObjectOutputBusVolume(object, m_rng.Value(0, 1)),
                  {AuResultSuccess, AuResultInvalidParameter});
            Check("SetObjectObstructionAndOcclusion",
                  SetObjectObstructionAndOcclusion(object, m_rng.Below(9), m_rng.Value(0, 1),
                                                   m_rng.Value(0, 1)),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        }
        case 24:
        case 25:
        case 26:
            BankCall();
            break;
        case 27:
            MediaCall();
            break;
        case 28:
            // Half the time every object, otherwise this step's object; no result is checked.
            StopAll(m_rng.OneIn(2) ? kAllObjects : object);
            break;
        case 29:
            // Suspends only once in three of this case when awake, so most of the run renders
            // normally.
            if (m_suspended) {
                Check("WakeupFromSuspend", WakeupFromSuspend(), {AuResultSuccess});
                m_suspended = false;
            } else if (m_rng.OneIn(3)) {
                // Silent until woken: each pass the calls wake renders one silent buffer of its
                // own, so the test pulls no frame meanwhile. Rendering on at the output's pace
                // would tie the run to the clock.
                Check("Suspend", Suspend(false), {AuResultSuccess});
                m_suspended = true;
            }
            break;
        case 30:
            Burst();
            break;
        case 31: {
            if (m_rng.OneIn(2)) {
                const AuPlayingID id = AnyPlayingID();
                // The post is marked only once the cancel returned and only if the ledger knows
                // it; OnEvent faults any later callback.
                CancelEventCallback(id);
                std::lock_guard guard(m_ledger.lock);
                auto found = m_ledger.posts.find(id);
                if (found != m_ledger.posts.end()) found->second.cancelled = true;
            } else {
                const u32 cookie = m_rng.Below(3);
                // Marks every recorded post that used this cookie, the whole third of the ledger
                // sharing it.
                CancelEventCallbackCookie(&g_cookies[cookie]);
                std::lock_guard guard(m_ledger.lock);
                for (auto& [id, post] : m_ledger.posts)
                    if (post.cookie == cookie) post.cancelled = true;
            }
            break;
        }
        case 32: {
            if (m_rng.OneIn(3)) {
                // A bank request still queued, or already answered, loses its callback.
                std::unique_lock guard(m_ledger.lock);
                // Returning from the case releases the lock through the guard's destructor.
                if (m_ledger.banks.empty()) break;
                Ledger::BankRequest* r =
                    &m_ledger.banks[m_rng.Below(static_cast<u32>(m_ledger.banks.size()))];
                // Released across the cancel because OnBank takes the same lock on the bank
                // thread; the request's address stays valid in the deque meanwhile.
                guard.unlock();
                CancelBankCallbackCookie(r);
                guard.lock();
                r->cancelled = true;
                break;
            }
            i32 ms = 0;
            // Any playing ID, real or not, may succeed or fail; the flag passed alternates at
            // random.
            Check("GetSourcePlayPosition", GetSourcePlayPosition(AnyPlayingID(), &ms, m_rng.OneIn(2)),
                  {AuResultSuccess, AuResultFail});
            bool buffering = false;
            Check("GetSourceStreamBuffering", GetSourceStreamBuffering(AnyPlayingID(), ms, buffering),
                  {AuResultSuccess, AuResultFail});
            break;
        }
        case 33: {
            // Secondary output IDs 1 and 2 of either type, added, removed or changed in any order.
            const u32 id = 1 + m_rng.Below(2);
            const auto type = m_rng.OneIn(2) ? AuAudioOutputType_SecondaryA : AuAudioOutputType_SecondaryB;
            switch (m_rng.Below(3)) {
            case 0:
                Check("AddSecondaryOutput", AddSecondaryOutput(id, type, m_rng.Below(0x100)),
                      {AuResultSuccess, AuResultFail});
                break;
            case 1:
                Check("RemoveSecondaryOutput", RemoveSecondaryOutput(id, type),
                      {AuResultSuccess, AuResultFail});
                break;
            default:
                Check("SetSecondaryOutputVolume", SetSecondaryOutputVolume(id, type, m_rng.Value(0, 1)),
                      {AuResultSuccess, AuResultFail, AuResultInvalidParameter});
            }
            break;
        }
        case 34:
            Check("SetVolumeThreshold", SetVolumeThreshold(m_rng.Value(-96, 0)),
                  {AuResultSuccess, AuResultInvalidParameter});
            Check("SetMaxNumVoicesLimit", SetMaxNumVoicesLimit(static_cast<u16>(m_rng.Below(80))),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        case 35:
            // Effect index 0 to 4 on the bus, with ID 0 or a fixed ID no effect was registered
            // under.
            Check("SetBusEffect", SetBusEffect("SFX_Bus", m_rng.Below(5), m_rng.OneIn(2) ? 0 : 0x777),
                  {AuResultSuccess, AuResultInvalidParameter});
            Check("SetMixer", SetMixer("Music_Bus", m_rng.OneIn(2) ? 0 : 0x778), {AuResultSuccess});
            Check("SetActorMixerEffect", SetActorMixerEffect(0x5B02, m_rng.Below(5), 0),
                  {AuResultSuccess, AuResultInvalidParameter});
            break;
        case 37:
        case 38:
            SequenceCall();
            break;
        case 40:
        case 41:
            MiscCall(object);
            break;
        case 39: {
            // Held because the audio thread runs the global callbacks, which read and change
            // g_global.
            CAuMainLock lock;
            g_global.mode = m_rng.Below(5);
            const int which = static_cast<int>(m_rng.Below(2));
            if (m_rng.OneIn(2))
                Register(which);
            else
                Unregister(which);
            break;
        }
        case 36:
            // Once in six of this case; Init must then load again, as everything else depends on
            // it.
            if (m_rng.OneIn(6)) {
                AURESULT result = AuResultSuccess;
                Waiting([&] { result = ClearBanks(); });
                Check("ClearBanks", result, {AuResultSuccess});
                AuBankID id = 0;
                Waiting([&] { result = LoadBank("Init.bnk", AU_INVALID_POOL_ID, id); });
                Check("LoadBank Init after ClearBanks", result, {AuResultSuccess});
            }
            break;
        default:
            // The frame draws; a suspended engine pulls no frames.
            if (!m_suspended) Frame();
            break;
        }
    }

    // Everything stopped, rendered out, ended; then every promise is checked and the engine ends.
    void Finish() {
        // Wakes first so the frames below render.
        if (m_suspended) {
            Check("WakeupFromSuspend", WakeupFromSuspend(), {AuResultSuccess});
            m_suspended = false;
        }
        // An open sequence keeps its playing ID until it is closed.
        for (AuPlayingID id : m_sequences)
            AU::SoundEngine::DynamicSequence::Close(id);
        m_sequences.clear();
        // Stops everything at once; the frames that follow must let every playing ID and instance
        // end.
        StopAll();
        u32 records = 0, instances = 0;
        // Up to 400 frames, stopping early once no playing ID and no instance remains.
        for (u32 frame = 0; frame < 400; ++frame) {
            Frame();
            CAuMainLock lock;
            records = g_pPlayingMgr->NumRecords();
            instances = g_pInstanceMgr->NumInstances();
            if (records == 0 && instances == 0) break;
        }
        if (records) Fault("StopAll and 400 frames leave " + std::to_string(records) + " playing IDs");
        if (instances) Fault("StopAll and 400 frames leave " + std::to_string(instances) + " instances");

        // Async bank requests come back on the bank thread: wait for its queue to drain.
        {
            AURESULT result = AuResultSuccess;
            AuBankID id = 0;
            // Its result is ignored; it only waits.
            Waiting([&] { result = LoadBank("Init.bnk", AU_INVALID_POOL_ID, id); });
        }
        {
            std::lock_guard guard(m_ledger.lock);
            u32 ended = 0, bankCalls = 0;
            // Totals for the summary line; ends are also how the run proves it played something.
            for (const auto& [id, post] : m_ledger.posts)
                ended += post.ends;
            for (const auto& request : m_ledger.banks)
                bankCalls += request.calls;
            std::printf(
                "seed %llu: %u steps, %u frames, %zu posts with a callback, %u ended, %zu bank requests, "
                "%u called back, at most %u instances at once\n",
                static_cast<unsigned long long>(m_seed), m_steps, m_frames, m_ledger.posts.size(), ended,
                m_ledger.banks.size(), bankCalls, m_mostInstances);
            if (std::getenv("TORVIK_SOAK_RESULTS")) {
                std::lock_guard results(m_resultsLock);
                for (const auto& [call, counts] : m_results) {
                    std::printf("  %s:", call.c_str());
                    for (const auto& [result, count] : counts)
                        std::printf(" %lld x%u", static_cast<long long>(result), count);
                    std::printf("\n");
                }
            }
            // A run that played nothing proves nothing.
            if (m_steps >= 500 && (ended == 0 || m_mostInstances == 0)) Fault("the run played nothing");
            for (const auto& [id, post] : m_ledger.posts) {
                const std::string which = "playing ID " + std::to_string(id);
                if (post.ends > 1) Fault(which + " ended " + std::to_string(post.ends) + " times");
                if (post.afterEnd) Fault(which + " called back after its end");
                // A post whose flags the test recorded with EndOfEvent must end exactly once,
                // unless its callbacks were cancelled; placeholders promise nothing.
                const bool promised = post.flags != ~0u && (post.flags & AU_EndOfEvent);
                if (promised && !post.cancelled && post.ends != 1) Fault(which + " never ended");
            }
            u32 index = 0;
            for (const auto& request : m_ledger.banks) {
                // A request called back twice is a fault; one accepted and not cancelled must have
                // been called back once; one refused must never be.
                if (request.calls > 1) Fault("bank request " + std::to_string(index) + " called back twice");
                if (request.returnedSuccess && !request.cancelled && request.calls != 1)
                    Fault("bank request " + std::to_string(index) + " never called back");
                if (!request.returnedSuccess && request.calls)
                    Fault("bank request " + std::to_string(index) + " refused, yet called back");
                ++index;
            }
        }

        // Every other run ends the way a game that quits does: with sounds, music, sequences and
        // bank requests still going.
        if (m_seed % 2 == 0) {
            // Even seeds take 200 more steps after the checks, so Term meets whatever those steps
            // left going.
            const u32 end = m_step + 200;
            for (; m_step < end; ++m_step) {
                Step();
                if (!m_suspended && m_rng.OneIn(3)) Frame();
            }
        } else {
            // Odd seeds tear down in order: objects unregistered and banks cleared while the
            // output plays.
            UnregisterAllGameObj();
            AuFrameDriver::WhileOutputPlays([] { ClearBanks(); });
        }
        // Music ends before the engine, whose Term follows.
        AU::MusicEngine::Term();
        Term();
        // Reset so the next seed starts with no callback held as registered.
        g_global = GlobalCallbacks{};
        const PoolUse after = PoolsInUse();
        // A pool missing from the baseline is faulted as outliving Term; one in the baseline must
        // use the same bytes it used before Init.
        for (const auto& [id, used] : after.used) {
            const auto before = m_poolsBefore.used.find(id);
            if (before == m_poolsBefore.used.end())
                Fault("pool " + std::to_string(id) + " outlives Term with " + std::to_string(used) +
                      " bytes used");
            else if (before->second != used)
                Fault("pool " + std::to_string(id) + " uses " + std::to_string(used) + " bytes after Term, " +
                      std::to_string(before->second) + " before Init");
        }
        // Destroyed only after the comparison, which includes it.
        if (m_preparedPool != AU_INVALID_POOL_ID) AU::MemoryMgr::DestroyPool(m_preparedPool);
        m_starter.Stop();
        // Cleared once Term has returned, after which no callback uses it.
        g_ledger = nullptr;
        AuFrameDriver::Detach();
    }

private:
    Rng m_rng;
    u64 m_seed;
    u32 m_steps;
    u32 m_step = 0;
    u32 m_frames = 0;
    u32 m_mostInstances = 0;
    // Set by Suspend and cleared by WakeupFromSuspend; Run, Step, Waiting and Finish check it
    // before pulling frames.
    bool m_suspended = false;
    AuMemPoolId m_preparedPool = AU_INVALID_POOL_ID;
    AuEngineStarter m_starter;
    PoolUse m_poolsBefore;
    Ledger m_ledger;
    Faults m_faults;
    // The IDs AnyPlayingID draws from; Post keeps only the last 64, while sequences are added
    // without that limit.
    std::vector<AuPlayingID> m_playing;
    // Sequences still open; Finish closes each before StopAll.
    std::vector<AuPlayingID> m_sequences;
    // How often each call gave each result (TORVIK_SOAK_RESULTS=1 prints them).
    std::mutex m_resultsLock;
    std::map<std::string, std::map<i64, u32>> m_results;
    struct Freer {
        void operator()(u8* p) const { std::free(p); }
    };
    // The bank image loaded in place, owned for the whole run and freed with std::free.
    std::unique_ptr<u8, Freer> m_image;
    u32 m_imageSize = 0;
    std::vector<u8> m_goodMedia;
    std::vector<u8> m_badMedia;
};

struct SeedRange {
    u64 first;
    u64 last;
};

// "5-7" gives seeds 5 to 7, "9" only seed 9, and "9-4" also only 9, since last is raised to first;
// without the variable, seeds 1 to 3.
SeedRange SeedsToRun() {
    if (const char* text = std::getenv("TORVIK_SOAK_SEEDS")) {
        char* end = nullptr;
        const u64 first = std::strtoull(text, &end, 10);
        const u64 last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : first;
        return {first, std::max(first, last)};
    }
    return {1, 3};
}

// Text that does not parse gives 0 steps, and a run under 500 steps skips the played-nothing
// check.
u32 StepsPerRun() {
    if (const char* text = std::getenv("TORVIK_SOAK_STEPS"))
        return static_cast<u32>(std::strtoul(text, nullptr, 10));
    return 1500;
}

// Each seed gets its own Soak; the first seed with faults reports them all as failures and ends
// the test.
TEST(ApiSoakTest, SeededRunsOfExportedCallsKeepEveryPromise) {
    const SeedRange seeds = SeedsToRun();
    for (u64 seed = seeds.first; seed <= seeds.last; ++seed) {
        // The trace names the variable setting that replays just this seed.
        SCOPED_TRACE("seed " + std::to_string(seed) + " (TORVIK_SOAK_SEEDS=" + std::to_string(seed) + ")");
        Soak soak(seed, StepsPerRun());
        soak.Run();
        ASSERT_FALSE(HasFatalFailure());
        std::lock_guard guard(soak.Seen().lock);
        for (const std::string& line : soak.Seen().lines)
            ADD_FAILURE() << line;
        // Later seeds are skipped once one has failed, so the failures shown all belong to one
        // run.
        if (!soak.Seen().lines.empty()) return;
    }
}

} // namespace
