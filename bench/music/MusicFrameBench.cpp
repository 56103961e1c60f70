// One audio frame of the music engine (MusicFrameCallback) with 8 and 64 playing roots, each
// asking for segment information and holding four state changes for sync points far ahead; the
// same frame with 8 and 64 chains each playing a segment of 4 tracks x 8 clips with every
// music-sync callback on, and 8 playlists looping over three 2 s segments of 2 clips each (a
// segment laid out with its transition rule every 2 s), beside the bare roots of the first case in
// the same run. Then
// the next-marker sync point and the closest marker on a segment of 1000 markers, each beside a
// binary search over the same positions in the same run.
#include "banks/AuBankMgr.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicChainBase.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"

#include <AU/MemoryMgr.h>
#include <bankgen/Records.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

void CountCallback(AuCallbackType, AuCallbackInfo* info) {
    ++*static_cast<u64*>(info->pCookie);
}

class BenchNode : public IAuMusicNode {
public:
    AuUniqueID NodeID() const noexcept override { return 1; }
    bool IncrementActivity(u32) noexcept override { return true; }
    void DecrementActivity(u32) noexcept override {}
    f32 PlaybackSpeed() noexcept override { return 1.0f; }
};

// A root playing one endless segment whose every state group syncs on a point far ahead.
class BenchCtx : public CAuMusicTopCtx {
public:
    using CAuMusicTopCtx::CAuMusicTopCtx;
    ~BenchCtx() override {
        while (AuMusicScheduledEntry* entry = item.pFirstEntry) {
            item.pFirstEntry = entry->pNext;
            AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        }
    }
    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override {
        info = AuSegmentInfo{static_cast<i32>(Sequencer()->Clock() / 48), 100, 2000, 300, 0};
        return AuResultSuccess;
    }
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    void ProcessWindow(u64 start, u32 length) noexcept override {
        Sequencer()->RunDueEntries(item, start, length);
    }
    CAuMusicChainItem* PlayingItem() noexcept override { return &item; }
    CAuMusicChainItem* NextItem(CAuMusicChainItem*) noexcept override { return nullptr; }
    bool HoldsItem(CAuMusicChainItem* held) noexcept override { return held == &item; }
    IAuMusicNode* ItemNode(CAuMusicChainItem*) noexcept override { return Node(); }
    // Each root declares its own groups: group % roots.
    u32 StateSyncTypes(CAuMusicChainItem*, AuUniqueID group, u32* types, u32 max) noexcept override {
        if (max == 0 || group % roots != index) return 0;
        types[0] = 1;
        return 1;
    }
    bool NextSyncPosition(CAuMusicChainItem*, u32, u32, u64 from, u64& position) noexcept override {
        position = from + (u64{1} << 40);
        return true;
    }
    bool TakeSegmentChanged() noexcept override { return false; }
    // The segment carries no stingers.
    bool FindStinger(CAuMusicChainItem*, AuUniqueID, AuMusicStinger&) noexcept override { return false; }
    CAuMusicCtx* CreateStingerContext(AuUniqueID, u32&) noexcept override { return nullptr; }
    void ProcessStinger(CAuMusicCtx&, i64, u32) noexcept override {}
    void CancelStinger(CAuMusicCtx&, i64) noexcept override {}
    bool ItemSegment(CAuMusicChainItem*, AuMusicSegmentTimes& segment) noexcept override {
        segment = AuMusicSegmentTimes{0, 0xFFFFFFFF, 0, {120.0f, 24000, 96000, 12000, 0}, nullptr, 0};
        return true;
    }

    CAuMusicChainItem item;
    u32 index = 0;
    u32 roots = 1;
};

void MusicFrame(benchmark::State& state) {
    const AuMemoryMgrSettings settings{4};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 4u << 20, 64, AuPoolAttrMalloc, 0);
    g_uNumSamplesPerFrame = 1024;
    MusicEngineCreate(nullptr);
    CAuPlayingMgr playing;
    playing.Init();
    g_pPlayingMgr = &playing;
    u64 notified = 0;
    BenchNode node;
    const u32 roots = static_cast<u32>(state.range(0));
    for (u32 i = 0; i < roots; ++i) {
        auto* ctx = AuMusicNew<BenchCtx>(nullptr, &node);
        ctx->AddRef();
        ctx->index = i;
        ctx->roots = roots;
        AuMusicPlayParams params;
        params.playingID = 100 + i;
        // Segment information and every music-sync notification.
        playing.AddPlayingID(params.playingID, 1, 1, CountCallback, &notified,
                             CAuMusicTopCtx::kFlagSegmentInfo | 0x3F00, nullptr);
        ctx->Play(params);
        ctx->Release();
    }
    for (u32 group = 0; group < 4 * roots; ++group)
        MusicStateChangeHandler(group, 1);
    state.counters["held"] = static_cast<f64>(g_pMusicEngine.load()->pendingStates.Count());
    for (auto _ : state)
        MusicFrameCallback(false);
    state.SetItemsProcessed(state.iterations());
    state.counters["notified"] =
        benchmark::Counter(static_cast<f64>(notified), benchmark::Counter::kAvgIterations);
    MusicFrameCallback(true);
    g_pPlayingMgr = nullptr;
    playing.Term();
    AU::MemoryMgr::Term();
    g_DefaultPoolId = AU_INVALID_POOL_ID;
}
BENCHMARK(MusicFrame)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// Every clip's source starts and stops, as a voice's music context would; nothing is mixed.
class NullSource final : public CAuMusicChild {
public:
    void OnLastFrame() noexcept override {}
    void OnStopped(u32) noexcept override {}
    void OnPaused() noexcept override {}
    void OnResumed() noexcept override {}
    void SetFadeLevel(const void*, f32) noexcept override {}
    void SetParamValue(u32, f32) noexcept override {}
    void Notify(u32) noexcept override {}
    void AddRef() noexcept override {}
    void Release() noexcept override {}
};

class NullStarter final : public IAuMusicClipStarter {
public:
    CAuMusicChild* StartClip(IAuMusicTrackCtx&, CAuTrackNode&, const AuMusicTrackClip&, u32,
                             i32) noexcept override {
        ++started;
        return &source;
    }
    NullSource source;
    u64 started = 0;
};

// A chain playing one segment through the null starter.
class BenchChain final : public CAuMusicChainCtx {
public:
    using CAuMusicChainCtx::CAuMusicChainCtx;
    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override {
        info = AuSegmentInfo{};
        return AuResultSuccess;
    }
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    bool TakeSegmentChanged() noexcept override { return false; }
};

// 8 and 64 chains, each playing a 60 s segment (a user cue every 2 s, a 250 ms grid) of 4 tracks
// whose 8 clips of 5 s follow one another every 7 s, with segment information and every
// music-sync callback asked for, and the 8 playlists. 2000 frames (43 s): the segments play
// throughout. The counters give the same frame with as many bare roots (the first case) and the
// ratio.
void MusicSegmentsFrame(benchmark::State& state) {
    constexpr u32 kPlaylists = 8;
    const AuMemoryMgrSettings settings{4};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 16u << 20, 64, AuPoolAttrMalloc, 0);
    g_uNumSamplesPerFrame = 1024;
    SetOutputSampleRate(48000);
    CAuObjectIndex index;
    index.Init();
    g_pIndex = &index;
    AuInstallCoreHierarchyLoaders();
    MusicEngineCreate(nullptr);
    CAuPlayingMgr playing;
    playing.Init();
    g_pPlayingMgr = &playing;
    CAuLoadedBank bank;
    std::vector<bankgen::Record> records;
    bankgen::MusicSegmentRecord segment;
    segment.music.id = 0x100;
    segment.music.gridPeriodMs = 250.0;
    segment.durationMs = 60000.0;
    segment.markers.push_back({1, 0.0, ""});
    for (u32 i = 1; i < 30; ++i)
        segment.markers.push_back({i + 1, 2000.0 * i, "cue"});
    segment.markers.push_back({99, 60000.0, ""});
    for (u32 t = 0; t < 4; ++t) {
        bankgen::MusicTrackRecord track;
        track.id = 0x200 + t;
        bankgen::SourceRecord source;
        source.sourceId = 0x300;
        source.fileId = 0x300;
        source.inMemorySize = 4000;
        track.sources = {source};
        for (u32 c = 0; c < 8; ++c)
            track.clips.push_back({0, 0x300, 7000.0 * c + 100.0 * t, 0.0, 0.0, 5000.0});
        segment.music.children.push_back(track.id);
        records.push_back(track);
    }
    records.push_back(segment);
    // The playlists' segments, then the playlist (the segment node above stays the last record).
    constexpr u32 kPlaylistID = 0x120;
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylistID;
    bankgen::TransitionRule atExit;
    atExit.syncType = 7;
    playlist.rules = {atExit};
    playlist.items.push_back({0, 10, 3, 0, 0, 0, 0, bankgen::kUnweighted, 0, 0, 0});
    for (u32 s = 0; s < 3; ++s) {
        bankgen::MusicTrackRecord track;
        track.id = 0x210 + s;
        bankgen::SourceRecord source;
        source.sourceId = 0x300;
        source.fileId = 0x300;
        source.inMemorySize = 4000;
        track.sources = {source};
        track.clips = {{0, 0x300, 0.0, 0.0, 0.0, 900.0}, {0, 0x300, 1000.0, 0.0, 0.0, 900.0}};
        bankgen::MusicSegmentRecord short_;
        short_.music.id = 0x110 + s;
        short_.music.children = {track.id};
        short_.durationMs = 2000.0;
        short_.markers = {{1, 0.0, ""}, {2, 2000.0, ""}};
        records.push_back(track);
        records.push_back(short_);
        playlist.items.push_back({0x110 + s, 11 + s, 0, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0});
    }
    records.push_back(playlist);
    records.push_back(segment);
    bank.objects.Grow(static_cast<u32>(records.size()));
    for (const bankgen::Record& record : records) {
        bankgen::EncodeContext ctx;
        const bankgen::Bytes bytes = bankgen::EncodeRecord(record, ctx);
        if (MusicBankObjectLoader(bytes.data(), &bank, 1) != AuResultSuccess) {
            state.SkipWithError("the segment did not load");
            return;
        }
    }
    auto* node = dynamic_cast<CAuSegmentNode*>(bank.objects[bank.objects.Count() - 1]);
    NullStarter starter;
    u64 notified = 0;
    const u32 roots = static_cast<u32>(state.range(0));
    for (u32 i = 0; i < roots; ++i) {
        auto* chain = AuMusicNew<BenchChain>(nullptr, static_cast<IAuMusicNode*>(node));
        chain->AddRef();
        auto* segmentCtx = AuMusicNew<CAuSegmentCtx>(chain, *node, starter);
        segmentCtx->AddRef();
        chain->AppendItem(0, segmentCtx);
        segmentCtx->Release();
        AuMusicPlayParams params;
        params.playingID = 100 + i;
        playing.AddPlayingID(params.playingID, 1, 1, CountCallback, &notified,
                             CAuMusicTopCtx::kFlagSegmentInfo | 0x3F00, nullptr);
        chain->Play(params);
        u32 marker = 0;
        chain->SetOrigin(chain->ComputeEntry(nullptr, 0, nullptr, 0, marker));
        chain->Release();
    }
    auto* playlistNode = static_cast<CAuPlaylistMusicNode*>(index.GetNodePtrAndAddRef(kPlaylistID, false));
    for (u32 i = 0; i < kPlaylists; ++i) {
        AuNodePlayParams params;
        params.playingID = 500 + i;
        playing.AddPlayingID(params.playingID, 1, 1, CountCallback, &notified, 0, nullptr);
        if (!playlistNode || playlistNode->Play(params) != AuResultSuccess) {
            state.SkipWithError("a playlist did not play");
            return;
        }
    }
    if (playlistNode) playlistNode->Release();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        MusicFrameCallback(false);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double frames = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["clips_started"] = static_cast<double>(starter.started);
    state.counters["notified"] =
        benchmark::Counter(static_cast<f64>(notified), benchmark::Counter::kAvgIterations);
    MusicFrameCallback(true);
    AuReleaseBankObjects(bank.objects);
    // The peer: as many bare roots over as many frames, in this run.
    MusicEngineCreate(nullptr);
    BenchNode bare;
    for (u32 i = 0; i < roots + kPlaylists; ++i) {
        auto* ctx = AuMusicNew<BenchCtx>(nullptr, &bare);
        ctx->AddRef();
        ctx->index = i;
        ctx->roots = roots + kPlaylists;
        AuMusicPlayParams params;
        params.playingID = 1000 + i;
        playing.AddPlayingID(params.playingID, 1, 1, CountCallback, &notified,
                             CAuMusicTopCtx::kFlagSegmentInfo | 0x3F00, nullptr);
        ctx->Play(params);
        ctx->Release();
    }
    double bareSeconds = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        MusicFrameCallback(false);
        bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    MusicFrameCallback(true);
    state.counters["us_per_frame"] = seconds * 1e6 / frames;
    state.counters["bare_roots_us_per_frame"] = bareSeconds * 1e6 / frames;
    state.counters["segments_over_bare"] = seconds / bareSeconds;
    g_pPlayingMgr = nullptr;
    playing.Term();
    index.Term();
    g_pIndex = nullptr;
    AU::MemoryMgr::Term();
    g_DefaultPoolId = AU_INVALID_POOL_ID;
}
BENCHMARK(MusicSegmentsFrame)->Arg(8)->Arg(64)->Iterations(2000)->Unit(benchmark::kMicrosecond);

constexpr u32 kMarkers = 1000;
constexpr u32 kQueries = 1000; // per timed batch

// A segment of 1000 markers read from its bank record, one every 100 ms.
class MarkedSegment {
public:
    MarkedSegment() {
        const AuMemoryMgrSettings settings{4};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 16u << 20, 64, AuPoolAttrMalloc, 0);
        m_index.Init();
        g_pIndex = &m_index;
        AuInstallCoreHierarchyLoaders();
        MusicEngineCreate(nullptr);
        bankgen::MusicSegmentRecord record;
        record.music.id = 0x21;
        record.durationMs = 100.0 * kMarkers;
        for (u32 i = 0; i < kMarkers; ++i)
            record.markers.push_back({i + 1, 100.0 * i, ""});
        bankgen::EncodeContext ctx;
        const bankgen::Bytes bytes = bankgen::EncodeRecord(record, ctx);
        m_bank.objects.Grow(1);
        if (MusicBankObjectLoader(bytes.data(), &m_bank, 1) == AuResultSuccess)
            segment = static_cast<CAuSegmentNode*>(m_bank.objects[0]);
        if (segment)
            for (u32 i = 0; i < segment->NumMarkers(); ++i)
                positions.push_back(segment->Marker(i).lPosition);
        // Positions spread over the segment in an order no predictor follows.
        std::srand(7);
        for (u32 i = 0; i < kQueries; ++i)
            queries.push_back(static_cast<i64>(std::rand() % (segment ? segment->ActiveDuration() : 1)));
    }
    ~MarkedSegment() {
        AuReleaseBankObjects(m_bank.objects);
        MusicFrameCallback(true);
        m_index.Term();
        g_pIndex = nullptr;
        AU::MemoryMgr::Term();
        g_DefaultPoolId = AU_INVALID_POOL_ID;
    }

    CAuSegmentNode* segment = nullptr;
    std::vector<i32> positions;
    std::vector<i64> queries;

private:
    CAuObjectIndex m_index;
    CAuLoadedBank m_bank;
};

template <class F> double Seconds(F&& batch) {
    const auto start = std::chrono::steady_clock::now();
    batch();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reported time is the engine's batch; the counters give ns per query for it and for the
// peer, a binary search for the same answer over the positions, and their ratio.
template <class Engine, class Peer> void MarkerQueries(benchmark::State& state, Engine engine, Peer peer) {
    MarkedSegment s;
    if (!s.segment) {
        state.SkipWithError("the segment did not load");
        return;
    }
    double engineSeconds = 0, peerSeconds = 0;
    i64 sink = 0;
    for (auto _ : state) {
        const double e = Seconds([&] {
            for (i64 p : s.queries)
                sink += engine(s, p);
        });
        peerSeconds += Seconds([&] {
            for (i64 p : s.queries)
                sink += peer(s, p);
        });
        engineSeconds += e;
        state.SetIterationTime(e);
    }
    benchmark::DoNotOptimize(sink);
    const double queries = static_cast<double>(state.iterations()) * kQueries;
    state.SetItemsProcessed(static_cast<int64_t>(queries));
    state.counters["ns_per_query"] = engineSeconds * 1e9 / queries;
    state.counters["peer_ns_per_query"] = peerSeconds * 1e9 / queries;
    state.counters["engine_over_peer"] = engineSeconds / peerSeconds;
}

// The next marker at or after p.
void BM_NextMarkerSyncPosition(benchmark::State& state) {
    MarkerQueries(
        state,
        [](MarkedSegment& s, i64 p) {
            i64 position = 0;
            s.segment->GetSyncPosition(p, AuMusicSync_NextMarker, 0, false, position);
            return position;
        },
        [](MarkedSegment& s, i64 p) {
            const i64 entry = s.positions.front();
            auto it = std::lower_bound(s.positions.begin(), s.positions.end(), entry + p);
            return i64{it == s.positions.end() ? s.positions.back() : *it} - entry;
        });
}
BENCHMARK(BM_NextMarkerSyncPosition)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The marker other than the exit cue nearest p.
void BM_ClosestMarker(benchmark::State& state) {
    MarkerQueries(
        state, [](MarkedSegment& s, i64 p) { return s.segment->ClosestMarker(p); },
        [](MarkedSegment& s, i64 p) {
            const i64 entry = s.positions.front(), at = entry + p;
            const auto last = s.positions.end() - 1; // the exit cue is no candidate
            auto it = std::lower_bound(s.positions.begin(), last, at);
            i64 best = it == last ? *(it - 1) : *it;
            if (it != s.positions.begin() && at - *(it - 1) <= best - at) best = *(it - 1);
            return best - entry;
        });
}
BENCHMARK(BM_ClosestMarker)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
