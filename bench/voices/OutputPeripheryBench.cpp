// The output periphery's hot paths beside their references: the DirectSound sink's float to
// 16-bit conversion beside SDL's own conversion of the same stereo buffer (SDL converts in place,
// so its run includes copying the input into its buffer; a plain copy is measured too), and one
// buffer of the source plug-in host around the tone generator beside calling the generator's
// Execute directly. Prints ns per sample and µs per buffer and their ratios at the end.
#include "TestPlugins.h"

#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuDirectSoundSink.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuSourceBase.h"

#include <AU/MemoryMgr.h>

#include <SDL.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// One buffer is 1024 frames, so a stereo buffer holds kSamples = 2 × 1024 = 2048 interleaved
// samples.
constexpr u32 kFrames = 1024;
constexpr u32 kSamples = 2 * kFrames;
// The generator is registered under kToneID in main, and the settings use the same ID in their
// key. kSettingsID is both the settings object's ID and the media's uSourceID, which links the
// playback instance to those settings.
constexpr u32 kToneID = 0x7C;
constexpr u32 kSettingsID = 0x70E;

// The fixed seed 7 gives every conversion benchmark the same buffer. The range ±1.2 puts about one
// sample in six (0.4 of 2.4) outside [-1, 1].
std::vector<f32> Mix() {
    std::vector<f32> mix(kSamples);
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> sample(-1.2f, 1.2f);
    for (f32& s : mix)
        s = sample(random);
    return mix;
}

void PerSample(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
    // A rate counter divides the value by elapsed seconds, and kInvert flips that result. Here the
    // value is iterations × 2048 × 1e-9, so the counter reads ns per sample. For example, 1000
    // iterations in 2.048 ms give 1.
    state.counters["ns/sample"] = benchmark::Counter(
        f64(state.iterations()) * kSamples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DirectSoundConvert(benchmark::State& state) {
    const std::vector<f32> mix = Mix();
    std::vector<i16> out(kSamples);
    for (auto _ : state) {
        AuConvertFloatTo16(mix.data(), out.data(), kSamples);
        // The output is never read, so these two calls keep the conversion's stores from being
        // optimised away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    PerSample(state);
}
BENCHMARK(BM_DirectSoundConvert);

void BM_SdlConvert(benchmark::State& state) {
    const std::vector<f32> mix = Mix();
    SDL_AudioCVT cvt;
    // Only the sample format differs; channels and rate match. SDL returns 1 only when a
    // conversion is needed, so 0 or -1 skips this benchmark.
    if (SDL_BuildAudioCVT(&cvt, AUDIO_F32SYS, 2, 48000, AUDIO_S16SYS, 2, 48000) != 1) {
        state.SkipWithError("SDL builds no conversion");
        return;
    }
    // cvt.len is the input size in bytes (2048 × 4 = 8192). The buffer must be len × len_mult
    // bytes because SDL converts in place.
    cvt.len = kSamples * sizeof(f32);
    std::vector<Uint8> buffer(static_cast<size_t>(cvt.len) * cvt.len_mult);
    cvt.buf = buffer.data();
    for (auto _ : state) {
        // The previous iteration overwrote the floats with 16-bit data, so the input is copied
        // back each time.
        memcpy(cvt.buf, mix.data(), kSamples * sizeof(f32));
        SDL_ConvertAudio(&cvt);
        Uint8* converted = cvt.buf;
        benchmark::DoNotOptimize(converted);
        benchmark::ClobberMemory();
    }
    PerSample(state);
}
BENCHMARK(BM_SdlConvert);

// This copy alone gives the share of SDL's time that is only its input copy.
void BM_CopyInput(benchmark::State& state) {
    const std::vector<f32> mix = Mix();
    std::vector<f32> out(kSamples);
    for (auto _ : state) {
        memcpy(out.data(), mix.data(), kSamples * sizeof(f32));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    PerSample(state);
}
BENCHMARK(BM_CopyInput);

// With the value iterations × 1e-6, the inverted rate reads µs per iteration.
void PerBuffer(benchmark::State& state) {
    state.counters["us/buffer"] = benchmark::Counter(
        f64(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The generator's settings as a bank leaves them, in an index of their own.
class ToneSettings {
public:
    // The index is initialised and published through g_pIndex before the settings are created. The
    // destructor releases the settings before the index is terminated.
    ToneSettings() {
        m_index.Init();
        g_pIndex = &m_index;
        m_pSettings = CAuPluginSettingsType19::Create(kSettingsID);
        // If Create fails, m_pSettings stays null. The destructor then skips Release, and the host
        // benchmark is skipped when its stream fails to start.
        if (m_pSettings)
            m_pSettings->SetParamObject(CAuLowerEngine::PluginKey(AuPluginTypeSource, 0, kToneID),
                                        voicetest::CreateNoParams(&CAuLowerEngine::PluginAllocator()));
    }
    ~ToneSettings() {
        if (m_pSettings) m_pSettings->Release();
        m_index.Term();
        g_pIndex = nullptr;
    }

private:
    CAuObjectIndex m_index;
    CAuPluginSettings* m_pSettings = nullptr;
};

void BM_HostBuffer(benchmark::State& state) {
    ToneSettings settings;
    AuPlaybackInstanceParams params;
    params.key.playingID = 1;
    CAuPlaybackInstance instance(params);
    AuSourceMedia media;
    // The storage field marks the source as a plug-in, and uSourceID picks the settings built
    // above.
    media.uFlags = AuSourceMedia::kStoragePlugin << AuSourceMedia::kStorageShift;
    media.uSourceID = kSettingsID;
    instance.SetSourceMedia(media);
    CAuSourceBase* source = AuCreateSource(&instance);
    // This tears the source down by hand, in order: stop the stream, run the destructor, then
    // return the memory to the engine's default pool. It does nothing for a null source.
    const auto destroy = [&] {
        if (!source) return;
        source->StopStream();
        source->~CAuSourceBase();
        AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, source);
    };
    // Short-circuit evaluation keeps StartStream from being called on a null source.
    if (!source || source->StartStream() != AuResultSuccess) {
        state.SkipWithError("the host did not start");
        destroy();
        return;
    }
    for (auto _ : state) {
        // Each iteration asks for at most kFrames frames and pairs GetBuffer with ReleaseBuffer.
        AuPipelineBuffer buffer;
        buffer.uMaxFrames = kFrames;
        source->GetBuffer(buffer);
        benchmark::DoNotOptimize(buffer.pData);
        source->ReleaseBuffer();
    }
    PerBuffer(state);
    destroy();
}
BENCHMARK(BM_HostBuffer);

void BM_DirectExecute(benchmark::State& state) {
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    auto* tone = static_cast<voicetest::ToneGenerator*>(voicetest::CreateToneGenerator(allocator));
    std::vector<f32> samples(kFrames + 4);
    AuPipelineBuffer buffer;
    buffer.pData = samples.data();
    // The buffer has one front-centre channel, so kFrames samples fill it.
    buffer.channelConfig = AuChannelConfig::Standard(AU_SPEAKER_FRONT_CENTER);
    buffer.uMaxFrames = kFrames;
    for (auto _ : state) {
        // Resetting the valid count gives each Execute an empty buffer.
        buffer.uValidFrames = 0;
        tone->Execute(buffer);
        benchmark::DoNotOptimize(buffer.pData);
        benchmark::ClobberMemory();
    }
    PerBuffer(state);
    tone->Term(allocator);
}
BENCHMARK(BM_DirectExecute);

// This reporter still prints to the console. For iteration runs only, it also records the adjusted
// real time per benchmark name, in nanoseconds by default. A later run with the same name
// overwrites an earlier one.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    double Get(const std::string& name) const {
        const auto found = seconds.find(name);
        // A benchmark that is missing, filtered out or skipped reads 0, and main prints no line
        // for it.
        return found == seconds.end() ? 0.0 : found->second;
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    const AuMemoryMgrSettings settings{8};
    AU::MemoryMgr::Init(&settings);
    // One 4 MiB pool (1 << 22 bytes) serves as both the default pool and the engine's pool. It
    // must exist before any benchmark allocates.
    g_DefaultPoolId = g_LEngineDefaultPoolId =
        AU::MemoryMgr::CreatePool(nullptr, 1u << 22, 64, AuPoolAttrMalloc, 16);
    // The tone generator is registered before the run, so the host finds it by its key.
    CAuLowerEngine::RegisterPlugin(AuPluginTypeSource, 0, kToneID, voicetest::CreateToneGenerator,
                                   voicetest::CreateNoParams);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double convert = reporter.Get("BM_DirectSoundConvert");
    const double sdl = reporter.Get("BM_SdlConvert");
    const double copy = reporter.Get("BM_CopyInput");
    // Times are ns per buffer, and dividing by 2048 gives ns per sample. For example, 2048 ns
    // against SDL's 4096 ns prints x0.50.
    if (convert > 0 && sdl > 0)
        printf("WriteMix conversion %.3f ns/sample, SDL %.3f ns/sample (copy %.3f): x%.2f SDL's time\n",
               convert / kSamples, sdl / kSamples, copy / kSamples, convert / sdl);
    const double host = reporter.Get("BM_HostBuffer");
    const double direct = reporter.Get("BM_DirectExecute");
    if (host > 0 && direct > 0)
        printf("source plug-in host %.2f us/buffer, Execute alone %.2f us/buffer: x%.2f\n", host / 1000,
               direct / 1000, host / direct);
    benchmark::Shutdown();
    return 0;
}
