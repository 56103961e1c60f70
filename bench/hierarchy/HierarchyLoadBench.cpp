// Loading the hierarchy of a bank of 100 000 small records (play actions and the events that
// list them) and 1000 delay settings from memory: records per second through the chunk loop and
// the real readers, the delay's parameter object included. Then 10 000 music records read by the
// music engine's readers, beside as many actions and events loaded in the same run.
#include "banks/AuBankChunks.h"
#include "banks/AuBankFileNames.h"
#include "banks/AuBankMgr.h"
#include "banks/AuBankReader.h"
#include "core/AuObjectIndex.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicEngine.h"
#include "plugins/AuDelayEffect.h"
#include "voices/AuLowerEngine.h"

#include <AU/AuEffectPlugins.h>
#include <AU/MemoryMgr.h>
#include <bankgen/Bank.h>
#include <bankgen/Effects.h>
#include <bankgen/Records.h>

#include "../banks/IgnoringSinks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

// The 50 000 pairs plus 1000 settings records give 101 000 records per load, which is the item
// count used at the end.
constexpr u32 kPairs = 50000; // one action and one event each
constexpr u32 kSettings = 1000;

// The bank is built on the first call and held in a function-local static, so every iteration and
// any later call reads the same bytes.
const bankgen::Bytes& BankImage() {
    static const bankgen::Bytes image = [] {
        bankgen::BankBuilder builder(0xBE4C0001);
        for (u32 i = 0; i < kPairs; ++i) {
            bankgen::ActionRecord play;
            // Action ids run from 0x10000 to 0x1C34F and settings ids from 0x20000 to 0x203E7,
            // while event ids start at 0x90000, so no two records share an id.
            play.id = 0x10000 + i;
            play.type = 0x0403;
            play.target = 0x500;
            play.bankId = 0xBE4C0001;
            builder.Add(play);
            builder.Add(bankgen::EventRecord{0x90000 + i, {play.id}});
        }
        // Shared delays whose wet level follows a game parameter.
        AuDelayBlock delay;
        delay.fDelayTime = 0.25f;
        delay.fWetDryMix = 50.0f;
        // The wet level's curve maps the game parameter linearly, from point 0 to 0 and from 100
        // to 100, onto the delay's WetDryMix parameter.
        bankgen::RtpcCurve wet;
        wet.gameParameter = 0x7B5FA2EB;
        wet.target = CAuDelayEffectParams::WetDryMix;
        wet.curveId = 1;
        wet.points = {{0, 0, 4}, {100, 100, 4}};
        for (u32 i = 0; i < kSettings; ++i) {
            bankgen::PluginSettingsRecord settings =
                bankgen::EffectSettings(0x20000 + i, delay, bankgen::HierarchyType::SharedPluginSettings);
            // Every settings record carries the same curve.
            settings.rtpcs = {wet};
            builder.Add(settings);
        }
        bankgen::Bytes out;
        std::vector<std::string> errors;
        builder.Build(out, errors);
        return out;
    }();
    return image;
}

void BM_LoadHierarchyFromMemory(benchmark::State& state) {
    const bankgen::Bytes& image = BankImage();
    // The memory manager comes first, because the index, the loaders and the plugins allocate from
    // the 256 MiB default pool (256 << 20 bytes).
    const AuMemoryMgrSettings settings{8};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 256u << 20, 64, AuPoolAttrMalloc, 0);
    CAuObjectIndex index;
    index.Init();
    // The global index points at this local object, so it is cleared before the index is
    // terminated and goes out of scope.
    g_pIndex = &index;
    // Installs the readers the hierarchy loader uses for actions and events.
    AuInstallCoreHierarchyLoaders();
    g_LEngineDefaultPoolId = g_DefaultPoolId;
    // Registers the delay plugin's creation functions, so the settings records can build their
    // parameter objects while loading.
    CAuLowerEngine::RegisterPlugin(AuPluginTypeEffect, 0, AU_FX_DELAY_ID, CreateFx106, CreateFx106Params);
    // Takes the chunk kinds other than the hierarchy and file names and does nothing with them.
    IgnoringSinks others;
    for (auto _ : state) {
        // The reader, loader, object list and name table are created fresh on each iteration, so
        // every load starts from an empty bank.
        CAuBankReader reader;
        reader.Init();
        reader.SetMemory(image.data(), static_cast<u32>(image.size()));
        CAuHierarchyLoader loader;
        AuBankObjectList list;
        // Loaded objects go into the list, with no bank attached.
        loader.BeginBank(&list, nullptr, 0);
        CAuBankFileNames names;
        AuBankHeader header{};
        const AURESULT result =
            AuReadBank(reader, AuBankLoadModeLoad, false,
                       AuBankChunkSinks{&others, &others, &others, &loader, &names}, header);
        // The library ends the loop at its next check once an error is set.
        if (result != AuResultSuccess) state.SkipWithError("the bank did not load");
        // Releasing the loaded objects and the names is left out of the measured time.
        state.PauseTiming();
        AuReleaseBankObjects(list);
        names.Term();
        state.ResumeTiming();
    }
    // For example, 20 iterations report 20 × 101 000 = 2 020 000 records.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (2 * kPairs + kSettings));
    CAuLowerEngine::FreeRegistries();
    g_LEngineDefaultPoolId = -1;
    index.Term();
    g_pIndex = nullptr;
    AU::MemoryMgr::Term();
}
BENCHMARK(BM_LoadHierarchyFromMemory)->Unit(benchmark::kMillisecond);

// 2500 groups of four records give 10 000 music records.
constexpr u32 kMusicGroups = 2500; // a track, its segment, a playlist over it and a switch over that
constexpr u32 kMusicRecords = 4 * kMusicGroups;

bankgen::Bytes Built(bankgen::BankBuilder& builder) {
    bankgen::Bytes out;
    std::vector<std::string> errors;
    builder.Build(out, errors);
    return out;
}

// Each group forms a chain: a switch over a playlist, the playlist over a segment, and the segment
// over a track.
const bankgen::Bytes& MusicImage() {
    static const bankgen::Bytes image = [] {
        bankgen::BankBuilder builder(0xBE4C0002);
        for (u32 i = 0; i < kMusicGroups; ++i) {
            // The id ranges are 0x100000 apart, so the 2500 ids in each range never overlap.
            const u32 track = 0x100000 + i, segment = 0x200000 + i, playlist = 0x300000 + i,
                      node = 0x400000 + i;
            bankgen::MusicTrackRecord t;
            t.id = track;
            bankgen::SourceRecord source;
            source.sourceId = 0x500000 + i;
            source.fileId = 0xBE4C0002;
            source.inMemorySize = 4096;
            t.sources = {source};
            t.clips = {{0, source.sourceId, 0.0, 0.0, 0.0, 2000.0}};
            t.automations = {{0, 0, {{0.0f, 0.0f, 4}, {0.5f, 1.0f, 4}}}};
            t.lookAheadMs = 20;
            builder.Add(t);
            bankgen::MusicSegmentRecord s;
            s.music.id = segment;
            s.music.children = {track};
            s.music.timeOverride = 1;
            s.durationMs = 2000.0;
            // The three markers sit at 0, 1000 and 2000 ms of the 2000 ms segment.
            s.markers = {{1, 0.0, ""}, {3, 1000.0, "Verse"}, {2, 2000.0, ""}};
            builder.Add(s);
            bankgen::MusicPlaylistRecord p;
            p.music.id = playlist;
            p.music.children = {segment};
            bankgen::TransitionRule rule;
            // A transition rule from the segment back to itself.
            rule.sources = {segment};
            rule.destinations = {segment};
            rule.syncType = 2;
            p.rules.push_back(rule);
            p.items = {{0, 1, 1, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0},
                       {segment, 2, 0, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0}};
            builder.Add(p);
            bankgen::MusicSwitchRecord w;
            w.music.id = node;
            w.music.children = {playlist};
            w.groups = {0x77};
            w.groupTypes = {0};
            // One inner node over one leaf that leads to the playlist.
            w.tree = {bankgen::InnerTreeNode(0, 1, 1), bankgen::LeafTreeNode(0x78, playlist)};
            builder.Add(w);
        }
        return Built(builder);
    }();
    return image;
}

// The peer: as many core records, play actions and their events.
const bankgen::Bytes& CoreImage() {
    static const bankgen::Bytes image = [] {
        bankgen::BankBuilder builder(0xBE4C0003);
        // 5000 action and event pairs make 10 000 records, the same count as the music bank, so
        // the two rates compare like for like.
        for (u32 i = 0; i < kMusicRecords / 2; ++i) {
            bankgen::ActionRecord play;
            play.id = 0x10000 + i;
            play.target = 0x500;
            play.bankId = 0xBE4C0003;
            builder.Add(play);
            builder.Add(bankgen::EventRecord{0x90000 + i, {play.id}});
        }
        return Built(builder);
    }();
    return image;
}

// One load of the image's hierarchy into a bank of its own; the seconds it took, the release of
// its objects left out. Negative when the load fails.
double TimedLoad(const bankgen::Bytes& image) {
    IgnoringSinks others;
    CAuBankReader reader;
    reader.Init();
    reader.SetMemory(image.data(), static_cast<u32>(image.size()));
    CAuHierarchyLoader loader;
    CAuLoadedBank bank;
    bank.bankID = 1;
    // The loader writes into this bank's object list under bank id 1.
    loader.BeginBank(&bank.objects, &bank, bank.bankID);
    CAuBankFileNames names;
    AuBankHeader header{};
    // Only AuReadBank falls inside the timed span.
    const auto start = std::chrono::steady_clock::now();
    const AURESULT result = AuReadBank(reader, AuBankLoadModeLoad, false,
                                       AuBankChunkSinks{&others, &others, &others, &loader, &names}, header);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The loader is detached from the bank before its objects are released.
    loader.BeginBank(nullptr, nullptr, 0);
    AuReleaseBankObjects(bank.objects);
    names.Term();
    return result == AuResultSuccess ? took.count() : -1.0;
}

// The reported time is the music bank's; the counters give both rates and music over core.
void BM_LoadMusicRecordsBesideCoreRecords(benchmark::State& state) {
    // Both images are built before the loop, so building them does not land in the first timed
    // load.
    MusicImage();
    CoreImage();
    const AuMemoryMgrSettings settings{8};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 256u << 20, 64, AuPoolAttrMalloc, 0);
    CAuObjectIndex index;
    index.Init();
    g_pIndex = &index;
    AuInstallCoreHierarchyLoaders();
    // The music engine and its bank-extension reader have to be installed before loading, so that
    // music chunks reach the music readers; both are removed again at the end.
    const AuMusicSettings music{1.0f};
    MusicEngineCreate(&music);
    AU::SoundEngine::SetBankExtensionReader(MusicBankObjectLoader);
    double musicSeconds = 0, coreSeconds = 0;
    for (auto _ : state) {
        const double m = TimedLoad(MusicImage());
        const double c = TimedLoad(CoreImage());
        // The loop stops at the first failed load, leaving the sums over the completed iterations
        // only.
        if (m < 0 || c < 0) {
            state.SkipWithError("a bank did not load");
            break;
        }
        musicSeconds += m;
        coreSeconds += c;
        // With UseManualTime, the reported time is the music load alone, and the core load is only
        // summed.
        state.SetIterationTime(m);
    }
    const double loads = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMusicRecords);
    // Skips the counters when no time was summed, so there is no division by zero.
    if (musicSeconds > 0 && coreSeconds > 0) {
        // For example, 50 loads of 10 000 records in 0.25 s give 2 000 000 records per second.
        state.counters["music_records_per_s"] = loads * kMusicRecords / musicSeconds;
        state.counters["core_records_per_s"] = loads * kMusicRecords / coreSeconds;
        state.counters["music_over_core_time"] = musicSeconds / coreSeconds;
    }
    AU::SoundEngine::SetBankExtensionReader(nullptr);
    MusicFrameCallback(true);
    index.Term();
    g_pIndex = nullptr;
    AU::MemoryMgr::Term();
}
BENCHMARK(BM_LoadMusicRecordsBesideCoreRecords)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
