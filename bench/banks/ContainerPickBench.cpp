// One pick of a random/sequence container's playlist at 2, 16, 256 and 1000 items: standard
// random with avoid-repeat 1, weighted, shuffle and sequence, beside std::uniform_int_distribution
// and std::discrete_distribution drawing from the same item counts and weights. Before them, the
// program prints how closely a continuous sequence's items follow each other in transition modes
// 0 and 4, heard through the engine's output pulled frame by frame.
#include "core/AuObjectIndex.h"
#include "hierarchy/AuContainer.h"

#include <AU/AuCallback.h>
#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>
#include <AU/StreamMgr.h>
#include <AuFrameDriver.h>
#include <bankgen/Bank.h>
#include <bankgen/Media.h>
#include <bankgen/Records.h>

#include <benchmark/benchmark.h>

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Every kind but Sequence builds a random-mode playlist. Standard adds avoid-repeat 1, Weighted
// passes the Weights() values, and Shuffle switches the random mode to shuffle.
enum class Kind { Standard, Weighted, Shuffle, Sequence };

// Weights 1 to 100, the same for the container and the standard distribution.
std::vector<u32> Weights(u32 items) {
    // Weight i is 1 + (i * 37) % 100. For example, i = 0 gives 1, i = 1 gives 38 and i = 3 gives
    // 13. Since 37 and 100 share no factor, any 100 consecutive items get the 100 distinct weights
    // 1 to 100, and larger lists repeat them.
    std::vector<u32> weights(items);
    for (u32 i = 0; i < items; ++i)
        weights[i] = 1 + (i * 37) % 100;
    return weights;
}

// One container and its playlist state live for a whole benchmark run. The constructor sets up the
// memory manager, then the default pool, then the object index, then the container; the destructor
// undoes these in reverse.
class Playlist {
public:
    Playlist(Kind kind, u32 items) {
        const AuMemoryMgrSettings settings{8};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 8u << 20, 64, AuPoolAttrMalloc, 0);
        // The global index points at this instance before the container is created and is cleared
        // only after Term.
        g_pIndex = &m_index;
        m_index.Init();
        m_container = CAuRandomSequenceContainer::Create(
            0x900, kind == Kind::Sequence ? AuPlaylistMode_Sequence : AuPlaylistMode_Random);
        const std::vector<u32> weights = Weights(items);
        for (u32 i = 0; i < items; ++i)
            m_container->AddPlaylistItem(0x1000 + i,
                                         kind == Kind::Weighted ? weights[i] : AU_PLAYLIST_UNWEIGHTED);
        if (kind == Kind::Standard) m_container->SetAvoidRepeatCount(1);
        if (kind == Kind::Shuffle) m_container->SetRandomMode(AuRandomMode_Shuffle);
        AURESULT result = AuResultSuccess;
        // The one state fetched here is what every Pick hands back to the container, so
        // consecutive picks go on from where the last one left off.
        m_state = m_container->GetState(nullptr, result);
    }
    ~Playlist() {
        m_container->Release();
        m_index.Term();
        g_pIndex = nullptr;
        AU::MemoryMgr::Term();
    }
    u16 Pick() {
        u16 index = 0;
        // The state's own IsSequence flag picks the path, and the state is cast to the concrete
        // type that path takes.
        if (m_state->IsSequence())
            m_container->PickSequence(static_cast<CAuSequencePlaylistState&>(*m_state), index);
        else
            m_container->PickRandom(static_cast<CAuRandomPlaylistState&>(*m_state), index);
        return index;
    }

private:
    CAuObjectIndex m_index;
    CAuRandomSequenceContainer* m_container = nullptr;
    CAuPlaylistState* m_state = nullptr;
};

void BM_ContainerPick(benchmark::State& state, Kind kind) {
    srand(1);
    // The item count comes from the Sizes argument: 2, 16, 256 or 1000.
    Playlist playlist(kind, static_cast<u32>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(playlist.Pick());
    state.SetItemsProcessed(state.iterations());
}

void BM_StdUniform(benchmark::State& state) {
    std::mt19937 engine(1);
    // The bounds are inclusive, so 0 to n - 1 covers the n items. For example, n = 2 draws 0 or 1.
    std::uniform_int_distribution<u32> pick(0, static_cast<u32>(state.range(0)) - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(pick(engine));
    state.SetItemsProcessed(state.iterations());
}

void BM_StdDiscrete(benchmark::State& state) {
    std::mt19937 engine(1);
    const std::vector<u32> weights = Weights(static_cast<u32>(state.range(0)));
    // Item i is drawn with probability weights[i] / sum, with the same weights as the Weighted
    // container.
    std::discrete_distribution<u32> pick(weights.begin(), weights.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(pick(engine));
    state.SetItemsProcessed(state.iterations());
}

// Each benchmark this is applied to gets one row per item count.
void Sizes(benchmark::internal::Benchmark* bench) {
    for (int items : {2, 16, 256, 1000})
        bench->Arg(items);
}

// ---- Item gaps of a continuous walk ----

constexpr u32 kRate = 48000;
// 48000 / 5 gives 9600 samples, which is 0.2 s per tone.
constexpr u32 kToneSamples = kRate / 5;
constexpr u32 kTones = 3;

// A continuous sequence of three 0.2 s tones in `mode`, played by event 0x400.
bankgen::Bytes WalkBank(u8 mode) {
    // Bank 0x4E4 holds a master bus (0x100), which the container outputs to.
    bankgen::BankBuilder builder(0x4E4);
    bankgen::BusRecord master;
    master.id = 0x100;
    builder.Add(master);
    bankgen::RandomSequenceRecord container;
    container.id = 0x210;
    container.node.outputBus = master.id;
    container.playlistMode = 1;
    container.flags = 0x08;
    container.transitionMode = mode;
    for (u32 i = 0; i < kTones; ++i) {
        // Tones i = 0, 1, 2 sound at 440, 550 and 660 Hz.
        const f64 frequency = 440.0 + 110.0 * i;
        // Media 0x500 + i feeds sound 0x200 + i. Each sound goes into children and the playlist in
        // the same order, so the walk plays the tones in rising order.
        builder.AddMedia(
            0x500 + i,
            bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(frequency, 0.2, kRate, 0.5)}), 1, kRate));
        bankgen::SoundRecord sound;
        sound.id = 0x200 + i;
        sound.source.sourceId = 0x500 + i;
        sound.source.fromBank = true;
        builder.Add(sound);
        container.children.push_back(sound.id);
        container.playlist.push_back({sound.id, AU_PLAYLIST_UNWEIGHTED});
    }
    builder.Add(container);
    bankgen::ActionRecord play;
    play.id = 0x300;
    play.type = 0x0403;
    // The action targets the container, and event 0x400 carries that single action.
    play.target = container.id;
    play.bankId = 0x4E4;
    builder.Add(play);
    builder.Add(bankgen::EventRecord{0x400, {play.id}});
    bankgen::Bytes image;
    std::vector<std::string> errors;
    // A failed build returns an empty image, which MeasureItemGap reports as not played.
    if (!builder.Build(image, errors)) image.clear();
    return image;
}

void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
    // The cookie is the counter that MeasureItemGap passed to PostEvent; each end of the event
    // adds one to it.
    if (type == AU_EndOfEvent) static_cast<std::atomic<u32>*>(info->pCookie)->fetch_add(1);
}

// The mean gap in samples between consecutive items of the walk in `mode` (negative: overlap),
// from the first to the last sounding sample of the output; false when the engine cannot play it.
bool MeasureItemGap(u8 mode, f64& gap) {
    // Each stage tears down only what it set up, in reverse order: the engine, then the frame
    // driver and stream manager, then memory.
    const AuMemoryMgrSettings memory{16};
    if (AU::MemoryMgr::Init(&memory) != AuResultSuccess) return false;
    AuStreamMgrSettings streaming;
    AU::StreamMgr::GetDefaultSettings(streaming);
    bool played = false;
    if (AU::StreamMgr::Create(streaming)) {
        AuFrameDriver::Attach();
        AuInitSettings settings = AuFrameDriver::Settings();
        if (AU::SoundEngine::Init(&settings, nullptr) == AuResultSuccess) {
            const bankgen::Bytes image = WalkBank(mode);
            AuBankID bank = 0;
            std::atomic<u32> ends{0};
            std::vector<f32> heard;
            // The output must run at kRate, because the gap formula counts tone lengths in kRate
            // samples.
            if (!image.empty() && g_OutputTiming.uSampleRate == kRate &&
                AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID,
                                          bank) == AuResultSuccess &&
                AU::SoundEngine::RegisterGameObj(10) == AuResultSuccess &&
                AU::SoundEngine::PostEvent(0x400, 10, AU_EndOfEvent, &OnEnd, &ends) != 0) {
                // Until the event ends, then as far as the device plays behind the engine.
                bool frames = true;
                // Rendering stops after 500 frames, once the end callback has fired, or when Frame
                // returns false.
                for (u32 i = 0; i < 500 && ends.load() == 0 && frames; ++i) {
                    AU::SoundEngine::RenderAudio();
                    frames = AuFrameDriver::Frame(&heard);
                }
                // Sixteen more frames collect what the device still plays after the engine has
                // finished.
                for (u32 i = 0; i < 16 && frames; ++i) {
                    AU::SoundEngine::RenderAudio();
                    frames = AuFrameDriver::Frame(&heard);
                }
                // first starts at heard.size(), so an all-silent output leaves it there and the
                // walk counts as not played. Samples at or below 1e-4 in magnitude count as
                // silent.
                size_t first = heard.size(), last = 0;
                for (size_t n = 0; n < heard.size(); ++n) {
                    if (std::fabs(heard[n]) <= 1e-4f) continue;
                    first = std::min(first, n);
                    last = n;
                }
                played = frames && ends.load() == 1 && first < heard.size();
                // The sounding span minus three tones' worth of samples (28800), split over the
                // two joins. For example, a span of 29312 gives a gap of 256, and a span of 28000
                // gives -400, which is an overlap.
                if (played) gap = (f64(last - first + 1) - f64(kTones * kToneSamples)) / (kTones - 1);
            }
            AU::SoundEngine::Term();
        }
        AuFrameDriver::Detach();
        AU::IAuStreamMgr::m_pStreamMgr->Destroy();
    }
    AU::MemoryMgr::Term();
    return played;
}

void PrintItemGaps() {
    for (u8 mode : {u8{0}, u8{4}}) {
        f64 gap = 0.0;
        if (MeasureItemGap(mode, gap))
            std::printf(
                "continuous walk, transition mode %u: %.1f samples between items (%u samples per frame)\n",
                unsigned{mode}, gap, unsigned{g_uNumSamplesPerFrame});
        else
            std::printf("continuous walk, transition mode %u: not measured (the engine did not play it)\n",
                        unsigned{mode});
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_ContainerPick, standard, Kind::Standard)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ContainerPick, weighted, Kind::Weighted)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ContainerPick, shuffle, Kind::Shuffle)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ContainerPick, sequence, Kind::Sequence)->Apply(Sizes);
BENCHMARK(BM_StdUniform)->Apply(Sizes);
BENCHMARK(BM_StdDiscrete)->Apply(Sizes);
int main(int argc, char** argv) {
    // The program pulls the output itself: no sound reaches a device.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    // The gaps are printed before the arguments are parsed, so they appear even when filters or
    // bad arguments stop the benchmarks.
    PrintItemGaps();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
