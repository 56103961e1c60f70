// The engine with too little memory: for each scenario, the k-th pool allocation from the
// scenario's start fails, for k = 1, 2, ... until the scenario runs without one failing. For each
// k: what was reported is true (a call that gave success did its work, a failed load left nothing
// loaded), every posted playing ID still ends, the same scenario then works with memory back, and
// Term gives every pool byte back. The sanitizers watch every run. Long scenarios take every k
// up to kEveryKUpTo, then a stride; TORVIK_SWEEP_EVERY_K=1 takes every k.
#include "memory/AuMemoryTesting.h"

#include <AuEngineStarter.h>
#include <AuFrameDriver.h>

#include <AU/AuCallback.h>
#include <AU/AuEffectPlugins.h>
#include <AU/MemoryMgr.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>

#include <bankgen/Bank.h>
#include <bankgen/Media.h>
#include <bankgen/Recipe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;
namespace Sequence = AU::SoundEngine::DynamicSequence;

constexpr u32 kObject = 10;
constexpr u32 kOtherObject = 11;
// Every k up to this one; past it, as many more runs as this at an even stride.
constexpr u32 kEveryKUpTo = 6;
constexpr u32 kStrideRuns = 6;
// Frames a scenario renders at most while it waits for its events to end: some 4 s of output,
// several times the longest event's length.
constexpr u32 kMaxFrames = 200;
// A sample louder than this is heard (the tones play at -12 dB and more).
constexpr f32 kHeard = 0.01f;

// The bank of the scenarios, written at the test's start: busses, a bus with a delay on it, plain
// and streamed sounds, a random and a switch and a layer container, music and a MIDI clip. Each
// event plays one of them for a fraction of a second.
constexpr u32 kMaster = 256;
constexpr u32 kSound = 30, kSecondSound = 31;
constexpr u32 kSwitchContainer = 50, kLayerContainer = 51;
constexpr u32 kSetMediaSound = 37, kGameMedia = 9;
constexpr u32 kEventSound = 1024, kEventRandom = 1025, kEventStreamed = 1026, kEventBusEffect = 1027,
              kEventSegment = 1028, kEventPlaylist = 1029, kEventMusicSwitch = 1030, kEventMidi = 1031,
              kEventSwitch = 1032, kEventLayer = 1033, kEventSetMedia = 1034;
// Bank kPreparedBank holds the sound that event kEventPrepared of bank kPreparingBank plays: only
// preparing the event loads it.
constexpr u32 kPreparingBank = 0x5EEA, kPreparedBank = 0x5EEB;
constexpr u32 kPreparedSound = 60, kEventPrepared = 1040;
constexpr u32 kRtpc = 0x7E57;

const char* const kRecipe = R"({
  "bank": "Sweep",
  "media": [
    {"id": 1, "rate": 48000, "channels": [{"kind": "sine", "frequency": 1000, "seconds": 0.1}]},
    {"id": 2, "rate": 48000, "channels": [{"kind": "sine", "frequency": 500, "seconds": 0.1}]},
    {"id": 3, "rate": 48000, "streamed": true, "channels": [{"kind": "sine", "frequency": 750, "seconds": 0.3}]},
    {"id": 4, "rate": 48000, "channels": [{"kind": "sine", "frequency": 1000, "seconds": 1.0}]},
    {"id": 5, "rate": 48000, "channels": [{"kind": "sine", "frequency": 600, "seconds": 0.25}]},
    {"id": 8, "midi": {"ticksPerQuarter": 120, "tempo": 93.75, "events": ["10 90 3C 64", "40 80 3C 00", "14 meta 2F"]}}
  ],
  "objects": [
    {"type": "bus", "id": 256},
    {"type": "delay", "id": 80, "shared": 1, "delayTime": 0.05, "wetDryMix": 50},
    {"type": "bus", "id": 257, "parent": 256, "effects": [{"slot": 0, "id": 80, "shared": 1}]},
    {"type": "sound", "id": 30, "media": 1, "bus": 256},
    {"type": "sound", "id": 31, "media": 2, "bus": 256},
    {"type": "sound", "id": 32, "media": 1, "parent": 40},
    {"type": "sound", "id": 33, "media": 2, "parent": 40},
    {"type": "randomSequence", "id": 40, "bus": 256, "children": [32, 33]},
    {"type": "sound", "id": 34, "media": 3, "bus": 256},
    {"type": "sound", "id": 35, "media": 1, "bus": 257},
    {"type": "sound", "id": 36, "media": 4, "bus": 256},
    {"type": "musicTrack", "id": 13, "parent": 12, "sources": [{"media": 5}],
     "clips": [{"source": 5, "sourceDurationMs": 250}]},
    {"type": "musicSegment", "id": 12, "bus": 256, "children": [13], "durationMs": 250},
    {"type": "musicTrack", "id": 15, "parent": 14, "sources": [{"media": 5}],
     "clips": [{"source": 5, "sourceDurationMs": 250}]},
    {"type": "musicSegment", "id": 14, "parent": 16, "children": [15], "durationMs": 250},
    {"type": "musicTrack", "id": 20, "parent": 19, "sources": [{"media": 1}],
     "clips": [{"source": 1, "sourceDurationMs": 100}]},
    {"type": "musicSegment", "id": 19, "parent": 16, "children": [20], "durationMs": 100},
    {"type": "musicPlaylist", "id": 16, "bus": 256, "children": [14, 19],
     "items": [{"childCount": 2, "itemId": 100, "levelMode": 0, "loopCount": 1},
               {"segment": 14, "itemId": 101}, {"segment": 19, "itemId": 102}]},
    {"type": "musicTrack", "id": 22, "parent": 21, "sources": [{"media": 5}],
     "clips": [{"source": 5, "sourceDurationMs": 250}]},
    {"type": "musicSegment", "id": 21, "parent": 17, "children": [22], "durationMs": 250},
    {"type": "musicSwitch", "id": 17, "bus": 256, "children": [21], "groups": ["Mood"], "groupTypes": [0],
     "decisionMode": 0, "tree": [{"key": 0, "firstChild": 1, "count": 1}, {"key": 0, "node": 21}]},
    {"type": "musicTrack", "id": 11, "parent": 10, "flags": 4, "sources": [{"media": 8, "plugin": 16}],
     "props": [{"id": 56, "int": 36}], "clips": [{"source": 8, "playAtMs": 0, "sourceDurationMs": 500}]},
    {"type": "musicSegment", "id": 10, "bus": 256, "children": [11], "durationMs": 500, "tempo": 93.75},
    {"type": "action", "id": 768, "action": "0x0403", "target": 30},
    {"type": "action", "id": 769, "action": "0x0403", "target": 40},
    {"type": "action", "id": 770, "action": "0x0403", "target": 34},
    {"type": "action", "id": 771, "action": "0x0403", "target": 35},
    {"type": "action", "id": 772, "action": "0x0403", "target": 12},
    {"type": "action", "id": 773, "action": "0x0403", "target": 16},
    {"type": "action", "id": 774, "action": "0x0403", "target": 17},
    {"type": "action", "id": 775, "action": "0x0403", "target": 10},
    {"type": "action", "id": 776, "action": "0x0403", "target": 50},
    {"type": "action", "id": 777, "action": "0x0403", "target": 51},
    {"type": "action", "id": 778, "action": "0x0403", "target": 37},
    {"type": "event", "id": 1024, "actions": [768]},
    {"type": "event", "id": 1025, "actions": [769]},
    {"type": "event", "id": 1026, "actions": [770]},
    {"type": "event", "id": 1027, "actions": [771]},
    {"type": "event", "id": 1028, "actions": [772]},
    {"type": "event", "id": 1029, "actions": [773]},
    {"type": "event", "id": 1030, "actions": [774]},
    {"type": "event", "id": 1031, "actions": [775]},
    {"type": "event", "id": 1032, "actions": [776]},
    {"type": "event", "id": 1033, "actions": [777]},
    {"type": "event", "id": 1034, "actions": [778]}
  ]
})";

bankgen::Bytes Built(const bankgen::BankBuilder& builder) {
    bankgen::Bytes out;
    std::vector<std::string> errors;
    EXPECT_TRUE(builder.Build(out, errors)) << (errors.empty() ? "" : errors.front());
    return out;
}

void Write(const fs::path& path, const bankgen::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

bankgen::SoundRecord Tone(u32 id, u32 media, u32 parent) {
    bankgen::SoundRecord sound;
    sound.id = id;
    sound.source.sourceId = media;
    sound.source.fromBank = true;
    sound.node.parent = parent;
    return sound;
}

bankgen::ActionRecord Play(u32 id, u32 target, u32 bank) {
    bankgen::ActionRecord play;
    play.id = id;
    play.type = 0x0403;
    play.target = target;
    play.bankId = bank;
    return play;
}

// The media the game gives with SetMedia.
const bankgen::Bytes& GameMedia() {
    static const bankgen::Bytes media =
        bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(900, 0.1, 48000, 0.5)}), 1, 48000);
    return media;
}

// Writes the scenarios' banks, the streamed media and the game's banks into `folder`.
void WriteBanks(const fs::path& folder) {
    std::vector<std::string> errors;
    std::optional<bankgen::BankBuilder> sweep = bankgen::BuilderFromRecipe(kRecipe, errors);
    ASSERT_TRUE(sweep) << errors.front();
    // A switch on "Surface" whose default plays sound 52, and a layer container of 54 and 55.
    sweep->Add(Tone(52, 1, kSwitchContainer));
    sweep->Add(Tone(53, 2, kSwitchContainer));
    bankgen::SwitchRecord surfaces;
    surfaces.id = kSwitchContainer;
    surfaces.node.outputBus = kMaster;
    surfaces.group = AU::SoundEngine::GetIDFromString("Surface");
    surfaces.defaultValue = AU::SoundEngine::GetIDFromString("Metal");
    surfaces.children = {52, 53};
    surfaces.packages = {{surfaces.defaultValue, {52}}, {AU::SoundEngine::GetIDFromString("Wood"), {53}}};
    surfaces.settings = {{52, 0, 0, 0, 0}, {53, 0, 0, 0, 0}};
    sweep->Add(surfaces);
    sweep->Add(Tone(54, 1, kLayerContainer));
    sweep->Add(Tone(55, 2, kLayerContainer));
    bankgen::LayerContainerRecord layers;
    layers.id = kLayerContainer;
    layers.node.outputBus = kMaster;
    layers.children = {54, 55};
    bankgen::Layer speed;
    speed.id = 0x230;
    speed.crossfadeParameter = AU::SoundEngine::GetIDFromString("Speed");
    speed.associations = {{54, {{0.0f, 1.0f, 4}, {100.0f, 0.0f, 4}}},
                          {55, {{0.0f, 0.0f, 4}, {100.0f, 1.0f, 4}}}};
    layers.layers.push_back(speed);
    sweep->Add(layers);
    // Sound 37 plays media the game gives with SetMedia.
    bankgen::SoundRecord given = Tone(kSetMediaSound, kGameMedia, 0);
    given.source.fromBank = false;
    given.source.fileId = kGameMedia;
    given.source.inMemorySize = static_cast<u32>(GameMedia().size());
    given.node.outputBus = kMaster;
    sweep->Add(given);
    ASSERT_EQ(sweep->BankId(), bankgen::BankIdOfName("Sweep"));
    ASSERT_NO_FATAL_FAILURE(Write(folder / "Sweep.bnk", Built(*sweep)));
    ASSERT_TRUE(bankgen::WriteStreamedMedia(*sweep, folder.string(), errors)) << errors.front();

    bankgen::BankBuilder preparing(kPreparingBank);
    preparing.Add(Play(0x700, kPreparedSound, kPreparedBank));
    preparing.Add(bankgen::EventRecord{kEventPrepared, {0x700}});
    ASSERT_NO_FATAL_FAILURE(Write(folder / (std::to_string(kPreparingBank) + ".bnk"), Built(preparing)));
    bankgen::BankBuilder prepared(kPreparedBank);
    prepared.AddMedia(
        0x701, bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(800, 0.1, 48000, 0.5)}), 1, 48000));
    bankgen::BusRecord master;
    master.id = kMaster;
    prepared.Add(master);
    bankgen::SoundRecord sound = Tone(kPreparedSound, 0x701, 0);
    sound.node.outputBus = kMaster;
    prepared.Add(sound);
    ASSERT_NO_FATAL_FAILURE(Write(folder / (std::to_string(kPreparedBank) + ".bnk"), Built(prepared)));

    for (const char* game : {"Init.bnk", "Torvik.bnk"})
        fs::copy_file(fs::path(TORVIK_SOUNDBANKS_DIR) / game, folder / game,
                      fs::copy_options::overwrite_existing);
}

// What one engine went through, and the calls the scenarios make on it.
class Engine {
public:
    ~Engine() { Stop(); }

    // The memory manager, the stream manager over the banks' folder and the pulled output; the
    // sound engine is the scenario's to start.
    void Boot(const fs::path& folder) {
        AuTakePoolBytesLeftAtDestroy();
        AuFrameDriver::Attach();
        m_attached = true;
        m_booted = true;
        ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
        ASSERT_NO_FATAL_FAILURE(m_starter.OpenFolder(folder));
        // The game's pool for the media that preparing events loads.
        m_mediaPool = AU::MemoryMgr::CreatePool(nullptr, 1u << 20, 64, AuPoolAttrMalloc, 16);
        ASSERT_NE(m_mediaPool, AU_INVALID_POOL_ID);
    }
    // The sound and music engines; false when either refused. Either may have started already
    // (a scenario's act run again).
    bool Init() {
        AuInitSettings settings = AuFrameDriver::Settings();
        settings.preparedMediaPoolId = m_mediaPool;
        if (!AU::SoundEngine::IsInitialized() && AU::SoundEngine::Init(&settings, nullptr) != AuResultSuccess)
            return false;
        if (!m_plugins) {
            if (AU::SoundEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106,
                                                CreateFx106Params) != AuResultSuccess)
                return false;
            m_plugins = true;
        }
        if (!m_music && AU::MusicEngine::Init(nullptr) != AuResultSuccess) return false;
        m_music = true;
        return true;
    }
    // Whether the main output is the device the test pulls (the engine falls back to its silent
    // output, which renders by the clock, when the device cannot be opened).
    static bool Pulled() { return CAuXAudio2Sink::FindLive(CAuLowerEngine::MainSink()) != nullptr; }
    // The music and sound engines end; Boot's part stays.
    void TermEngines() {
        if (m_music) AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        m_music = false;
        m_plugins = false;
        if (AU::SoundEngine::IsInitialized()) AU::SoundEngine::Term();
        std::lock_guard guard(m_lock);
        m_open.clear();
    }
    // Everything Boot and Init started, newest first; the bytes pools still held at their end.
    u64 Stop() {
        TermEngines();
        if (m_booted) m_starter.Stop();
        m_booted = false;
        if (m_attached) AuFrameDriver::Detach();
        m_attached = false;
        return AuTakePoolBytesLeftAtDestroy();
    }

    // One frame; what it played goes to the loudest sample heard so far.
    bool Frame() {
        AU::SoundEngine::RenderAudio();
        std::vector<f32> played;
        if (!AuFrameDriver::Frame(&played)) return false;
        for (f32 s : played)
            m_loudest = std::max(m_loudest, std::fabs(s));
        return true;
    }
    bool Heard() const { return m_loudest > kHeard; }
    void ListenAgain() { m_loudest = 0.0f; }

    // Posts with an end-of-event callback; the ID is remembered until its end comes.
    AuPlayingID Post(AuUniqueID event, u32 object = kObject) {
        const AuPlayingID id = AU::SoundEngine::PostEvent(event, object, AU_EndOfEvent, &OnEnd, this);
        if (id) Posted(id);
        return id;
    }
    void Posted(AuPlayingID id) {
        std::lock_guard guard(m_lock);
        m_open.push_back(id);
    }
    // Frames until every posted ID has ended; false when one is still open after kMaxFrames.
    bool UntilEnded() {
        for (u32 i = 0; i < kMaxFrames && OpenIDs(); ++i)
            if (!Frame()) return false;
        return OpenIDs() == 0;
    }
    size_t OpenIDs() {
        std::lock_guard guard(m_lock);
        return m_open.size();
    }
    static void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
        if (type != AU_EndOfEvent) return;
        auto* self = static_cast<Engine*>(info->pCookie);
        const AuPlayingID id = static_cast<AuEventCallbackInfo*>(info)->playingID;
        std::lock_guard guard(self->m_lock);
        self->m_open.erase(std::remove(self->m_open.begin(), self->m_open.end(), id), self->m_open.end());
    }

    AURESULT LoadByName(const char* name) {
        AuBankID id = 0;
        return AU::SoundEngine::LoadBank(name, AU_INVALID_POOL_ID, id);
    }
    // An asynchronous load, waited for: the bank thread's callback ends the wait (the bank
    // thread does not wait for frames).
    AURESULT LoadAsync(const char* name) {
        struct Done {
            std::mutex lock;
            std::condition_variable called;
            bool done = false;
            AURESULT result = AuResultFail;
        } done;
        AuBankID id = 0;
        const AURESULT posted = AU::SoundEngine::LoadBank(
            name,
            [](u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
                auto* d = static_cast<Done*>(cookie);
                std::lock_guard guard(d->lock);
                d->result = result;
                d->done = true;
                d->called.notify_all();
            },
            &done, AU_INVALID_POOL_ID, id);
        if (posted != AuResultSuccess) return posted;
        std::unique_lock guard(done.lock);
        done.called.wait(guard, [&] { return done.done; });
        return done.result;
    }

private:
    AuEngineStarter m_starter;
    bool m_attached = false;
    bool m_booted = false;
    bool m_music = false;
    bool m_plugins = false;
    AuMemPoolId m_mediaPool = AU_INVALID_POOL_ID;
    f32 m_loudest = 0.0f;
    std::mutex m_lock;
    std::vector<AuPlayingID> m_open;
};

// A scenario: `prepare` runs with memory, `act` under the failure and once more with memory
// back; `probe` then (always with memory) says whether the scenario's result is there.
struct Scenario {
    const char* name;
    std::function<bool(Engine&)> prepare;
    // Whether every call reported success.
    std::function<bool(Engine&)> act;
    // Whether the result is heard; also renders until every posted ID has ended.
    std::function<bool(Engine&)> probe;
    // A call that reported failure left nothing behind: the probe hears nothing then.
    bool failureIsSilent = false;
    // The calls' success says the probe hears (false where the failure may fall on a voice).
    bool successIsHeard = true;
    // A start may fall back to the silent output, as it does without a device: the test then
    // cannot pull frames, and starts the engine again.
    bool mayFallBackToSilence = false;
    // A child that cannot be made is replaced by silence, which lasts until the play is stopped
    // (a music switch's): its play is stopped before the ends are awaited.
    bool mayPlaySilence = false;
};

// The registration is queued: a frame runs it, so that it is made before the act.
bool Started(Engine& e) {
    return e.Init() && AU::SoundEngine::RegisterGameObj(kObject) == AuResultSuccess && e.Frame();
}
bool WithSweepBank(Engine& e) {
    return Started(e) && e.LoadByName("Sweep.bnk") == AuResultSuccess;
}
bool WithGameBanks(Engine& e) {
    return Started(e) && e.LoadByName("Init.bnk") == AuResultSuccess &&
           e.LoadByName("Torvik.bnk") == AuResultSuccess;
}

// Posts `event` and renders until it ends: its result is a playing ID.
std::function<bool(Engine&)> Posting(AuUniqueID event) {
    return [event](Engine& e) { return e.Post(event) != 0 && e.UntilEnded(); };
}
// Renders until every posted ID ended, then posts `event` and listens to it.
std::function<bool(Engine&)> PostAndListen(AuUniqueID event) {
    return [event](Engine& e) {
        if (!e.UntilEnded()) return false;
        e.ListenAgain();
        const AuPlayingID id = e.Post(event);
        return e.UntilEnded() && id != 0 && e.Heard();
    };
}
// Renders until every posted ID ended, then posts `event`: it is known, and it ends.
std::function<bool(Engine&)> PostAndEnd(AuUniqueID event) {
    return [event](Engine& e) { return e.UntilEnded() && e.Post(event) != 0 && e.UntilEnded(); };
}
// What the act posted: every ID ends and it was heard.
bool EndedAndHeard(Engine& e) {
    return e.UntilEnded() && e.Heard();
}

constexpr AuUniqueID kClick = 0xFF0B3D05; // the game's menu click

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> s;
    Scenario init{"InitAndTerm", [](Engine&) { return true; }, [](Engine& e) { return e.Init(); },
                  [](Engine& e) {
                      // The object's registration is queued: it is made with memory, after the start.
                      const AURESULT loaded = e.LoadByName("Sweep.bnk");
                      return AU::SoundEngine::IsInitialized() &&
                             (loaded == AuResultSuccess || loaded == AuResultBankAlreadyLoaded) &&
                             Started(e) && PostAndListen(kEventSound)(e);
                  }};
    init.mayFallBackToSilence = true;
    s.push_back(init);
    // The game's banks: the click is known once both are in.
    for (bool async : {false, true}) {
        s.push_back({async ? "LoadGameBanksAsync" : "LoadGameBanks", Started,
                     [async](Engine& e) {
                         const auto load = [&](const char* name) {
                             const AURESULT r = async ? e.LoadAsync(name) : e.LoadByName(name);
                             return r == AuResultSuccess || r == AuResultBankAlreadyLoaded;
                         };
                         return load("Init.bnk") && load("Torvik.bnk");
                     },
                     PostAndEnd(kClick), /*failureIsSilent=*/false});
        s.push_back({async ? "LoadSweepBankAsync" : "LoadSweepBank", Started,
                     [async](Engine& e) {
                         const AURESULT r = async ? e.LoadAsync("Sweep.bnk") : e.LoadByName("Sweep.bnk");
                         return r == AuResultSuccess || r == AuResultBankAlreadyLoaded;
                     },
                     PostAndListen(kEventSound), /*failureIsSilent=*/true});
    }
    const struct {
        const char* name;
        AuUniqueID event;
    } posts[] = {{"PostSound", kEventSound},
                 {"PostRandomContainer", kEventRandom},
                 {"PostSwitchContainer", kEventSwitch},
                 {"PostLayerContainer", kEventLayer},
                 {"PostStreamedSound", kEventStreamed},
                 {"PostSoundOnBusWithEffect", kEventBusEffect},
                 {"PostMusicSegment", kEventSegment},
                 {"PostMusicPlaylist", kEventPlaylist},
                 {"PostMusicSwitch", kEventMusicSwitch},
                 {"PostMidiClip", kEventMidi}};
    for (const auto& p : posts) {
        Scenario post{p.name, WithSweepBank, Posting(p.event), EndedAndHeard};
        post.successIsHeard = false;
        post.mayPlaySilence = p.event == kEventMusicSwitch;
        s.push_back(post);
    }
    s.push_back({"PostGameClick", WithGameBanks, Posting(kClick), [](Engine& e) { return e.UntilEnded(); },
                 false, false});
    s.push_back({"DynamicSequence", WithSweepBank,
                 [](Engine& e) {
                     const AuPlayingID id = Sequence::Open(kObject, AU_EndOfEvent, &Engine::OnEnd, &e);
                     if (!id) return false;
                     e.Posted(id);
                     Sequence::Playlist* playlist = Sequence::LockPlaylist(id);
                     if (!playlist) return false;
                     const bool added = playlist->Append(kSound) && playlist->Append(kSecondSound);
                     const bool unlocked = Sequence::UnlockPlaylist(id) == AuResultSuccess;
                     const bool played = Sequence::Play(id) == AuResultSuccess;
                     const bool closed = Sequence::Close(id) == AuResultSuccess;
                     return added && unlocked && played && closed && e.UntilEnded();
                 },
                 EndedAndHeard, false, false});
    s.push_back(
        {"SetMedia", WithSweepBank,
         [](Engine& e) {
             const bankgen::Bytes& media = GameMedia();
             const AuSourceSettings settings{kGameMedia, media.data(), static_cast<u32>(media.size())};
             (void)e;
             return AU::SoundEngine::SetMedia(&settings, 1) == AuResultSuccess;
         },
         PostAndListen(kEventSetMedia), /*failureIsSilent=*/true});
    s.push_back(
        {"RegisterGameObj",
         [](Engine& e) { return e.Init() && e.LoadByName("Sweep.bnk") == AuResultSuccess; },
         // The registration is queued: its result cannot tell a failure on the audio thread.
         [](Engine& e) { return AU::SoundEngine::RegisterGameObj(kObject) == AuResultSuccess && e.Frame(); },
         PostAndListen(kEventSound), /*failureIsSilent=*/true, /*successIsHeard=*/false});
    s.push_back({"SetRTPCValueInterpolated", WithSweepBank,
                 [](Engine& e) {
                     const bool set =
                         AU::SoundEngine::SetRTPCValue(kRtpc, 50.0f, kObject, 100) == AuResultSuccess &&
                         AU::SoundEngine::SetRTPCValue(kRtpc, 10.0f, kOtherObject, 100) == AuResultSuccess &&
                         AU::SoundEngine::SetRTPCValue(kRtpc, 80.0f, AU_INVALID_GAME_OBJECT, 100) ==
                             AuResultSuccess;
                     for (int i = 0; i < 10; ++i)
                         if (!e.Frame()) return false;
                     return set;
                 },
                 PostAndListen(kEventSound), false, true});
    s.push_back({"PrepareEvent",
                 [](Engine& e) {
                     return Started(e) &&
                            AU::SoundEngine::LoadBank(kPreparingBank, AU_INVALID_POOL_ID) == AuResultSuccess;
                 },
                 [](Engine& e) {
                     (void)e;
                     const AuUniqueID event = kEventPrepared;
                     return AU::SoundEngine::PrepareEvent(AuPreparation_Load, &event, 1) == AuResultSuccess;
                 },
                 PostAndListen(kEventPrepared), /*failureIsSilent=*/true});
    return s;
}

void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

class AllocationSweepTest : public testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite() {
        s_folder = fs::path(testing::TempDir()) / "torvik_allocation_sweep" / std::to_string(getpid());
        fs::remove_all(s_folder);
        fs::create_directories(s_folder);
        WriteBanks(s_folder);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(s_folder, ignored);
    }

    struct Run {
        bool failed = false;   // the armed allocation failed
        bool reported = false; // every call of the act gave success
        bool probed = false;   // the probe's result
        u32 allocations = 0;   // made by the act, when armed with a count past them
        u64 bytesLeft = 0;     // what the pools held at their end
    };
    // One engine, the act under the k-th allocation's failure (0: none), then the probe and the
    // act again with memory back; every check names k.
    Run RunOnce(const Scenario& s, u32 k) {
        constexpr u32 kCounting = 1u << 30;
        Run run;
        Engine e;
        e.Boot(s_folder);
        EXPECT_TRUE(s.prepare(e)) << s.name << " could not be set up";
        const u32 armed = k ? k : kCounting;
        AuFailPoolAllocation(armed);
        run.reported = s.act(e);
        run.failed = AuPoolAllocationFailed();
        run.allocations = armed - AuPoolAllocationsBeforeFailure();
        AuFailPoolAllocation(0);
        run.probed = s.probe(e);
        if (run.failed && AU::SoundEngine::IsInitialized() && !Engine::Pulled()) {
            EXPECT_TRUE(s.mayFallBackToSilence) << s.name << ", k " << k << ": the pulled output was lost";
            e.TermEngines();
        } else if (run.failed) {
            if (run.reported && s.successIsHeard && !run.probed)
                ADD_FAILURE() << s.name << ", k " << k << ": success was reported, and nothing is heard";
            if (!run.reported && s.failureIsSilent && run.probed)
                ADD_FAILURE() << s.name << ", k " << k << ": failure was reported, and the result is there";
            if (s.mayPlaySilence && !e.UntilEnded()) AU::SoundEngine::StopAll();
            EXPECT_TRUE(e.UntilEnded()) << s.name << ", k " << k << ": a posted playing ID never ended";
        }
        if (run.failed) {
            // Memory back: the same scenario works on the same engine.
            e.ListenAgain();
            const bool again = s.act(e);
            EXPECT_TRUE(again && s.probe(e)) << s.name << ", k " << k << ": does not work with memory back";
        }
        run.bytesLeft = e.Stop();
        EXPECT_EQ(run.bytesLeft, 0u) << s.name << ", k " << k << ": pool bytes left at Term";
        EXPECT_EQ(AU::MemoryMgr::IsInitialized(), false);
        return run;
    }

    static fs::path s_folder;
};

fs::path AllocationSweepTest::s_folder;

TEST_P(AllocationSweepTest, EveryFailedAllocationIsReportedOrHarmlessAndTheEngineWorksWithMemoryBack) {
    const Scenario& s = GetParam();
    const Run baseline = RunOnce(s, 0);
    ASSERT_FALSE(baseline.failed);
    ASSERT_TRUE(baseline.reported && baseline.probed)
        << s.name << " does not work with enough memory: reported " << baseline.reported << ", probed "
        << baseline.probed;
    const bool everyK = std::getenv("TORVIK_SWEEP_EVERY_K") != nullptr;
    const u32 stride =
        everyK
            ? 1
            : std::max<u32>(1, (baseline.allocations > kEveryKUpTo ? baseline.allocations - kEveryKUpTo : 0) /
                                   kStrideRuns);
    u32 runs = 0;
    u32 k = 1;
    // TORVIK_SWEEP_K=n runs k = n alone, to look at one failure.
    if (const char* only = std::getenv("TORVIK_SWEEP_K")) {
        RunOnce(s, static_cast<u32>(std::strtoul(only, nullptr, 10)));
        return;
    }
    for (;; ++runs) {
        const Run run = RunOnce(s, k);
        if (HasFailure()) break;
        if (!run.failed) {
            EXPECT_TRUE(run.reported && run.probed) << s.name << ", k " << k;
            break;
        }
        k += k < kEveryKUpTo ? 1 : stride;
    }
    RecordProperty("allocations", static_cast<int>(baseline.allocations));
    RecordProperty("runs", static_cast<int>(runs));
    std::printf("%s: %u allocations, %u runs, last k %u\n", s.name, baseline.allocations, runs + 1, k);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweepTest, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
