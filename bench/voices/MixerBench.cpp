// The whole audio frame: N looping PCM voices (44.1 kHz media, mono or stereo, at pitch 0 or
// +-300 cents) through a three-level bus tree into the silent main output, 1024 frames at 48 kHz.
// Beside it, in the same run: a plain reference mixer (scalar linear resampling, a gain ramp and
// accumulation of the same voices into one stereo buffer) and OpenAL's loopback device rendering
// the same voices. Each prints the voices one core mixes in real time (21.33 ms per frame); the
// engine also its ratio to the reference. Then two rows of the engine alone: the game's load of
// 500 Vorbis voices, and voices under bus chains of growing depth. main() prints the engine beside
// OpenAL Soft with their ratio, and the two rows; run with --benchmark_repetitions to take each
// configuration's best under a loaded machine.
#include "core/AuListener.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuBus.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuMixer.h"
#include "voices/AuResampler.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/StreamMgr.h>
#include <AU/VorbisCodec.h>
#include <bankgen/Media.h>
#include <vorbispack/Pack.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u32 kMediaRate = 44100;
constexpr u32 kOutputRate = 48000;
constexpr f64 kFrameSeconds = 1024.0 / kOutputRate;

// A bus of the tree with its parent; unity volume, the device's layout.
class BenchBus final : public IAuMixBusNode {
public:
    BenchBus(u32 id, BenchBus* parent) : m_id(id), m_parent(parent) {}
    void AddRef() noexcept override {}
    void Release() noexcept override {}
    u32 BusNodeID() noexcept override { return m_id; }
    IAuMixBusNode* ParentBusNode() noexcept override { return m_parent; }
    AuChannelConfig ChannelConfig() noexcept override { return AuChannelConfig(); }
    f32 GetProperty(u32) noexcept override { return 0.0f; }
    bool HasPositioning() noexcept override { return false; }
    bool IsMotionBus() noexcept override { return false; }
    bool HasDynamicRange() noexcept override { return false; }
    bool ReleaseInDecibels() noexcept override { return true; }
    bool TakeDynamicRangeChanged() noexcept override { return false; }
    void SetDynamicRangeGain(f32, f32) noexcept override {}
    f32 OutputBusVolumeDb() noexcept override { return 0.0f; }
    bool GetLevelWindow(AuLevelWindow&) noexcept override { return false; }
    void GetInsertEffect(u32, AuEffectRecord& record) noexcept override { record = AuEffectRecord{}; }
    bool BypassAllEffects() noexcept override { return false; }
    void GetMixerPlugin(AuEffectRecord& record) noexcept override { record = AuEffectRecord{}; }
    CAuPluginSettings* GetLinkedPluginSettings() noexcept override { return nullptr; }

private:
    u32 m_id;
    BenchBus* m_parent;
};

struct Media {
    std::vector<i16> samples; // interleaved
    bankgen::Bytes wave;
    u16 channels;
};

const Media& GetMedia(u16 channels) {
    static std::map<u16, Media> media;
    Media& m = media[channels];
    if (m.wave.empty()) {
        std::vector<std::vector<float>> signal;
        for (u16 c = 0; c < channels; ++c)
            signal.push_back(bankgen::Sine(220.0 * (c + 1), 1.0, kMediaRate, 0.25));
        m.samples = bankgen::ToPcm16(signal);
        m.wave = bankgen::MakePcmWave(m.samples, channels, kMediaRate);
        m.channels = channels;
    }
    return m;
}

// The cents of voice v: 0, or alternately +300 and -300.
f32 CentsOf(u32 v, bool pitched) {
    return pitched ? (v % 2 ? -300.0f : 300.0f) : 0.0f;
}

void Report(benchmark::State& state, u32 voices) {
    const f64 seconds = state.iterations() ? f64(state.iterations()) : 1.0;
    state.counters["frame_ms"] =
        benchmark::Counter(seconds * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices_per_core"] =
        benchmark::Counter(f64(voices) * kFrameSeconds * seconds, benchmark::Counter::kIsRate);
}

// The reference: per voice, linear interpolation at the voice's step, a ramped gain and the
// mono centre or the stereo pair added into one stereo buffer.
class ReferenceMixer {
public:
    ReferenceMixer(u32 voices, const Media& media, bool pitched)
        : m_channels(media.channels), m_length(media.samples.size() / media.channels),
          m_source(media.samples.size()), m_positions(voices, 0.0), m_steps(voices), m_out(2 * 1024) {
        for (size_t i = 0; i < m_source.size(); ++i)
            m_source[i] = media.samples[i] / 32768.0f;
        for (u32 v = 0; v < voices; ++v)
            m_steps[v] = f64(kMediaRate) / kOutputRate * std::exp2(CentsOf(v, pitched) / 1200.0);
    }

    void Frame() {
        std::fill(m_out.begin(), m_out.end(), 0.0f);
        for (size_t v = 0; v < m_positions.size(); ++v) {
            f64 position = m_positions[v];
            const f32 start = 0.7f;
            const f32 step = (0.75f - start) / 1024.0f;
            for (u32 i = 0; i < 1024; ++i) {
                const size_t at = size_t(position);
                const f32 t = f32(position - f64(at));
                const size_t next = at + 1 < m_length ? at + 1 : 0;
                const f32 gain = start + step * f32(i);
                for (u32 c = 0; c < 2; ++c) {
                    const u32 sc = m_channels == 1 ? 0 : c;
                    const f32 a = m_source[at * m_channels + sc];
                    const f32 b = m_source[next * m_channels + sc];
                    m_out[2 * i + c] += (a + (b - a) * t) * gain;
                }
                position += m_steps[v];
                if (position >= f64(m_length)) position -= f64(m_length);
            }
            m_positions[v] = position;
        }
        benchmark::DoNotOptimize(m_out.data());
    }

    // Seconds per frame over a short run, for the engine's ratio.
    f64 Measure() {
        constexpr int kFrames = 30;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i)
            Frame();
        return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count() / kFrames;
    }

private:
    u32 m_channels;
    size_t m_length;
    std::vector<f32> m_source;
    std::vector<f64> m_positions;
    std::vector<f64> m_steps;
    std::vector<f32> m_out;
};

// The engine's side of a run: the lower engine with the voice graph and a silent main output,
// and `voices` looping voices playing into `bus` (their volumes read from `volumeBus`).
class EngineVoices {
public:
    // By default the voices play `media` from memory as PCM; `sourceMedia` replaces it, `gameObj`
    // is every voice's game object and `more` sets each instance up further before it plays.
    EngineVoices(u32 voices, const Media& media, bool pitched, IAuMixBusNode* bus,
                 IAuMixBusNode* volumeBus = nullptr, const AuSourceMedia* sourceMedia = nullptr,
                 CAuRegisteredObj* gameObj = nullptr,
                 const std::function<void(CAuPlaybackInstance&)>& more = {}) {
        // Room for 500 Vorbis decoders, past the default pool's 16 MB.
        AuPlatformInitSettings settings;
        CAuLowerEngine::GetDefaultPlatformInitSettings(settings);
        settings.lowerEnginePoolSize = 64u << 20;
        CAuLowerEngine::SetPlatformInitSettings(&settings);
        CAuLowerEngine::SetVoiceGraph(&m_mixer);
        AuOutputSettings output{};
        output.channelConfig = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
        if (CAuLowerEngine::Init(output, AU_SINK_OPTION_DUMMY) != AuResultSuccess) {
            m_error = "no lower engine";
            return;
        }
        g_pVoiceCommandQueue = &m_mixer.Commands();
        CAuLowerEngine::RegisterCodec(0, 4, CreateVorbisFileSource, CreateVorbisBankSource);
        for (u32 v = 0; v < voices; ++v) {
            AuPlaybackInstanceParams params;
            params.key.playingID = 1 + v;
            params.pGameObj = gameObj;
            m_instances.push_back(std::make_unique<CAuPlaybackInstance>(params));
            CAuPlaybackInstance& instance = *m_instances.back();
            instance.SetLoopCount(0);
            AuSourceMedia source;
            source.uFlags = AuSourceMedia::kStorageInMemory << AuSourceMedia::kStorageShift;
            source.uPluginID = 1u << 16;
            source.pData = media.wave.data();
            source.uSize = static_cast<u32>(media.wave.size());
            instance.SetSourceMedia(sourceMedia ? *sourceMedia : source);
            instance.SetOutputBusNode(bus, volumeBus);
            instance.HandleParamNotification({2, nullptr, AuRTPCKey{}, false, CentsOf(v, pitched)});
            if (more) more(instance);
            instance.Play({}, false, false);
        }
        m_mixer.Commands().StartPendingVoices();
        m_mixer.Commands().ExecuteVoiceCommands();
        Frame();
        if (m_mixer.Commands().NumVoices() != voices) {
            fprintf(stderr, "%u of %u voices\n", m_mixer.Commands().NumVoices(), voices);
            m_error = "voices did not start";
        }
    }
    ~EngineVoices() {
        CAuLowerEngine::TermVoices();
        g_pVoiceCommandQueue = nullptr;
        m_instances.clear();
        CAuLowerEngine::Term();
        CAuLowerEngine::SetVoiceGraph(nullptr);
        CAuLowerEngine::SetPlatformInitSettings(nullptr);
    }
    const char* Error() const { return m_error; }
    CAuVoiceContext* FirstVoice() { return m_mixer.Commands().FirstVoice(); }
    void Frame() { CAuLowerEngine::Perform(m_frame++); }

private:
    CAuMixer m_mixer;
    std::vector<std::unique_ptr<CAuPlaybackInstance>> m_instances;
    u32 m_frame = 0;
    const char* m_error = nullptr;
};

void BM_EngineFrame(benchmark::State& state) {
    const u32 voices = u32(state.range(0));
    const Media& media = GetMedia(u16(state.range(1)));
    const bool pitched = state.range(2) != 0;
    BenchBus master(1, nullptr), music(2, &master), group(3, &music), leaf(4, &group);
    EngineVoices engine(voices, media, pitched, &leaf);
    if (engine.Error()) {
        state.SkipWithError(engine.Error());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        engine.Frame();
    const f64 engineSeconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count() /
                              f64(state.iterations() ? state.iterations() : 1);
    Report(state, voices);
    // How many times the plain reference's time the engine takes for the same voices.
    state.counters["x_reference"] = engineSeconds / ReferenceMixer(voices, media, pitched).Measure();
}

// 256 mono voices on the deepest of a chain of `depth` real busses, every bus with a volume and a
// bus volume of its own: the top one mixes, the others pass through, so each voice's volume is
// the sum along the whole chain. The busses work their sums out once a frame, so the time stays
// flat in depth instead of growing with voices x depth.
void BM_BusChainFrame(benchmark::State& state) {
    constexpr u32 kVoices = 256;
    const u32 depth = u32(state.range(0));
    CAuObjectIndex index;
    index.Init();
    g_pIndex = &index;
    std::vector<CAuBus*> chain;
    for (u32 level = 0; level < depth; ++level) {
        CAuBus* bus = CAuBus::Create(100 + level);
        if (!bus) break;
        for (const auto& [id, dB] :
             {std::pair{u8{AuPropID_Volume}, -0.5f}, std::pair{u8{AuPropID_BusVolume}, -0.25f}}) {
            AuPropValue value;
            value.f = dB;
            bus->Props().SetValue(id, value);
        }
        if (!chain.empty()) {
            bus->AddRef(); // the parent's, which AddChild takes over
            chain.back()->AddChild(bus);
        }
        chain.push_back(bus);
    }
    if (chain.size() == depth) {
        CAuBus* leaf = chain.back();
        EngineVoices engine(kVoices, GetMedia(1), false, &CAuBus::MixingBusOf(leaf)->MixNode(),
                            &leaf->MixNode());
        if (engine.Error())
            state.SkipWithError(engine.Error());
        else
            for (auto _ : state)
                engine.Frame();
        Report(state, kVoices);
    } else {
        state.SkipWithError("no bus");
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it + 1 != chain.rend()) (*(it + 1))->RemoveChild(*it);
        (*it)->Release();
    }
    g_pIndex = nullptr;
    index.Term();
}

// Stereo Vorbis media at 44.1 kHz, about two seconds, looped whole.
const vorbispack::Bytes& VorbisMedia() {
    static vorbispack::Bytes packed;
    if (packed.empty()) {
        vorbispack::EncodedStream stream;
        std::string error;
        const std::vector<std::vector<float>> signal = {bankgen::Sine(220.0, 2.0, kMediaRate, 0.25),
                                                        bankgen::Sine(330.0, 2.0, kMediaRate, 0.25)};
        if (!vorbispack::Encode(signal, kMediaRate, 0.4f, stream, error) ||
            !vorbispack::Pack(stream, {}, packed, error))
            fprintf(stderr, "MixerBench: %s\n", error.c_str());
    }
    return packed;
}

// The game's load: 500 stereo Vorbis voices decoded from memory at 44.1 kHz into the 48 kHz
// device at +-300 cents, each low-pass filtered and panned in 3D from a game object in front of
// the listener, through three bus levels. Real time on one core while voices_per_core stays
// above the voices.
void BM_VorbisGameFrame(benchmark::State& state) {
    const u32 voices = u32(state.range(0));
    const vorbispack::Bytes& packed = VorbisMedia();
    if (packed.empty()) {
        state.SkipWithError("no Vorbis media");
        return;
    }
    CAuListener::Instance().Init();
    CAuRegisteredObj object(5);
    const AuSoundPosition position{{2.0f, 0.0f, 3.0f}, {0.0f, 0.0f, -1.0f}};
    object.SetPosition(&position, 1, 0);
    AuSourceMedia source;
    source.uFlags = AuSourceMedia::kStorageInMemory << AuSourceMedia::kStorageShift;
    source.uPluginID = 0x00040001; // Vorbis
    source.pData = packed.data();
    source.uSize = static_cast<u32>(packed.size());
    BenchBus master(1, nullptr), music(2, &master), leaf(3, &music);
    {
        EngineVoices engine(voices, GetMedia(2), true, &leaf, nullptr, &source, &object,
                            [](CAuPlaybackInstance& instance) {
                                instance.HandleParamNotification({3, nullptr, AuRTPCKey{}, false, 40.0f});
                                instance.SetPositioning3D(0, 1, true);
                            });
        CAuVoiceContext* first = engine.FirstVoice();
        if (engine.Error()) {
            state.SkipWithError(engine.Error());
        } else if (!first || first->MixState().uNumRays == 0 || first->Instance()->Filter1() <= 0.0f) {
            state.SkipWithError("the voices are not panned in 3D and filtered");
        } else {
            for (auto _ : state)
                engine.Frame();
        }
        Report(state, voices);
    }
    CAuListener::Instance().Term();
}
BENCHMARK(BM_VorbisGameFrame)->ArgName("voices")->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ReferenceFrame(benchmark::State& state) {
    const u32 voices = u32(state.range(0));
    ReferenceMixer mixer(voices, GetMedia(u16(state.range(1))), state.range(2) != 0);
    for (auto _ : state)
        mixer.Frame();
    Report(state, voices);
}

// OpenAL's loopback device rendering the same voices into float stereo.
void BM_OpenALFrame(benchmark::State& state) {
    const u32 voices = u32(state.range(0));
    const Media& media = GetMedia(u16(state.range(1)));
    const bool pitched = state.range(2) != 0;
    auto openLoopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
        alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render =
        reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ALCdevice* device = openLoopback ? openLoopback(nullptr) : nullptr;
    if (!device || !render) {
        state.SkipWithError("no OpenAL loopback device");
        return;
    }
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,
                                 ALC_FREQUENCY,
                                 ALCint(kOutputRate),
                                 ALC_MONO_SOURCES,
                                 256,
                                 ALC_STEREO_SOURCES,
                                 256,
                                 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    alcMakeContextCurrent(context);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, media.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, media.samples.data(),
                 ALsizei(media.samples.size() * sizeof(i16)), ALsizei(kMediaRate));
    std::vector<ALuint> sources(voices);
    alGenSources(ALsizei(voices), sources.data());
    for (u32 v = 0; v < voices; ++v) {
        alSourcei(sources[v], AL_BUFFER, ALint(buffer));
        alSourcei(sources[v], AL_LOOPING, AL_TRUE);
        alSourcef(sources[v], AL_PITCH, f32(std::exp2(CentsOf(v, pitched) / 1200.0)));
        alSourcePlay(sources[v]);
    }
    std::vector<f32> out(2 * 1024);
    if (alGetError() != AL_NO_ERROR) state.SkipWithError("OpenAL could not play every voice");
    for (auto _ : state) {
        render(device, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, voices);
    alDeleteSources(ALsizei(voices), sources.data());
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}

void Arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"voices", "channels", "pitched"});
    for (i64 voices : {16, 64, 256})
        for (i64 channels : {1, 2})
            for (i64 pitched : {0, 1})
                b->Args({voices, channels, pitched});
}
BENCHMARK(BM_EngineFrame)->Apply(Arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceFrame)->Apply(Arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenALFrame)->Apply(Arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusChainFrame)->ArgName("depth")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// Keeps each configuration's voices per core for the summary: the best of its repetitions
// (--benchmark_repetitions), the one least disturbed by other work on the machine.
class VoicesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto voices = run.counters.find("voices_per_core");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && voices != run.counters.end())
                perCore[run.benchmark_name()] =
                    std::max(perCore[run.benchmark_name()], double(voices->second));
        }
    }
    std::map<std::string, double> perCore;
};

void PrintSummary(const std::map<std::string, double>& perCore) {
    for (i64 voices : {16, 64, 256})
        for (i64 channels : {1, 2})
            for (i64 pitched : {0, 1}) {
                const std::string args = "/voices:" + std::to_string(voices) +
                                         "/channels:" + std::to_string(channels) +
                                         "/pitched:" + std::to_string(pitched);
                const auto engine = perCore.find("BM_EngineFrame" + args);
                const auto peer = perCore.find("BM_OpenALFrame" + args);
                if (engine != perCore.end() && peer != perCore.end())
                    printf("voices per core, %3d %s voices, pitch %s: engine %.0f, OpenAL Soft %.0f, ratio "
                           "%.2f\n",
                           int(voices), channels == 1 ? "mono" : "stereo", pitched ? "+-300 cents" : "0",
                           engine->second, peer->second, engine->second / peer->second);
            }
    if (const auto vorbis = perCore.find("BM_VorbisGameFrame/voices:500"); vorbis != perCore.end())
        printf("500 stereo Vorbis voices (44.1 kHz to 48 kHz, +-300 cents, low-pass, 3D, 3 bus levels): %.0f "
               "voices "
               "per core, %.0f%% of one core, %s\n",
               vorbis->second, 100.0 * 500.0 / vorbis->second,
               vorbis->second >= 500.0 ? "real time" : "NOT real time");
    const auto shallow = perCore.find("BM_BusChainFrame/depth:1");
    if (shallow != perCore.end())
        for (int depth : {2, 4, 8})
            if (const auto deep = perCore.find("BM_BusChainFrame/depth:" + std::to_string(depth));
                deep != perCore.end())
                printf("bus chain depth %d: %.0f voices per core, %.2f of depth 1's time\n", depth,
                       deep->second, shallow->second / deep->second);
}

} // namespace

int main(int argc, char** argv) {
    const AuMemoryMgrSettings settings{8};
    AU::MemoryMgr::Init(&settings);
    g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 24, 64, AuPoolAttrMalloc, 16);
    AuStreamMgrSettings streams;
    AU::StreamMgr::GetDefaultSettings(streams);
    AU::StreamMgr::Create(streams);
    SetOutputSampleRate(kOutputRate);
    SetOutputTiming(AU_DEFAULT_SAMPLES_PER_FRAME);
    CAuResampler::InitKernels();
    benchmark::Initialize(&argc, argv);
    VoicesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter.perCore);
    if (AU::IAuStreamMgr::m_pStreamMgr) AU::IAuStreamMgr::m_pStreamMgr->Destroy();
    return 0;
}
