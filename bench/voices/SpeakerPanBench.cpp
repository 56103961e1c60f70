// The angular panner's cost per voice update (GetSpeakerVolumes3D of a mono and a stereo source
// at spread 0, 50 and 100 on stereo and 5.1 outputs, focus 0), the time to rebuild an output
// device's pan tables after its angles change, and one 2D matrix of a stereo source on 5.1.
// The whole 3D matrix step of a mono voice (one ray, four listeners, eight positions) runs beside
// the 2D matrix step of the same voice on the same output, and the ratio is printed at the end.
// Times are per call, in microseconds.
#include "core/AuListener.h"
#include "core/AuObjectIndex.h"
#include "hierarchy/AuAttenuation.h"
#include "voices/AuMixKernels.h"
#include "voices/AuOutputDevice.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuVoiceContext.h"

#include <AU/MemoryMgr.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The memory manager with the two pools the device needs, for the whole program.
struct Pools {
    Pools() {
        const AuMemoryMgrSettings settings{8};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 4u << 20, 64, AuPoolAttrMalloc, 0);
        g_LEngineDefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 20, 64, AuPoolAttrMalloc, 16);
        CAuSpeakerPan::Init();
    }
};

// A device with the default angles of its layout.
struct Device {
    explicit Device(AuChannelConfig layout) {
        static Pools pools;
        f32 degrees[AU_NUM_SPEAKER_ANGLES];
        f32 height = 0;
        CAuSpeakerPan::GetDefaultSpeakerAngles(layout, degrees, height);
        if (device.SetSpeakerAngles(degrees, AU_NUM_SPEAKER_ANGLES, height) != AuResultSuccess)
            std::fprintf(stderr, "speaker angles refused\n");
        CAuSpeakerPan::PreparePanTables(device, layout);
    }
    ~Device() { device.Destroy(); }
    CAuOutputDevice device;
};

AuChannelConfig Output(i64 which) {
    return AuChannelConfig::Standard(which == 0 ? AU_SPEAKER_SETUP_STEREO : AU_SPEAKER_SETUP_5POINT1);
}

// Args: output (0 stereo, 1 5.1), spread percent, input channels.
void BM_GetSpeakerVolumes3D(benchmark::State& state) {
    const AuChannelConfig output = Output(state.range(0));
    Device device(output);
    const f32 spread = static_cast<f32>(state.range(1));
    const u32 inputs = static_cast<u32>(state.range(2));
    std::vector<f32> matrix(inputs * AuMatrixRowStride(output.NumChannels()));
    f32 azimuth = 0.0f;
    for (auto _ : state) {
        CAuSpeakerPan::GetSpeakerVolumes3D(azimuth, 0.0f, spread, 0.0f, matrix.data(), inputs, output,
                                           device.device);
        benchmark::DoNotOptimize(matrix.data());
        // A moving source: a new direction every update.
        azimuth += 0.01f;
        if (azimuth > 3.1f) azimuth = -3.1f;
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "stereo out" : "5.1 out") + ", spread " +
                   std::to_string(state.range(1)) + ", " + std::to_string(inputs) + " in");
}
BENCHMARK(BM_GetSpeakerVolumes3D)->ArgsProduct({{0, 1}, {0, 50, 100}, {1, 2}})->Unit(benchmark::kMicrosecond);

// The tables of a 5.1 device (with and without its centre) rebuilt by a change of angles.
void BM_RebuildPanTables(benchmark::State& state) {
    Device device(Output(1));
    const f32 angles[2][AU_NUM_SPEAKER_ANGLES] = {{30, 110, 142.5f}, {25, 105, 140}};
    u32 which = 0;
    for (auto _ : state) {
        device.device.SetSpeakerAngles(angles[which], AU_NUM_SPEAKER_ANGLES, 0.0f);
        which ^= 1;
        benchmark::DoNotOptimize(device.device.panTables.Count());
    }
    state.SetLabel(std::to_string(device.device.panTables.Count()) + " tables");
}
BENCHMARK(BM_RebuildPanTables)->Unit(benchmark::kMicrosecond);

void BM_ComputeMixingMatrixStereoOn51(benchmark::State& state) {
    const AuChannelConfig input = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
    const AuChannelConfig output = Output(1);
    f32 matrix[2 * 8];
    f32 x = 0.0f;
    for (auto _ : state) {
        CAuSpeakerPan::ComputeMixingMatrix(x, 0.7f, 0.3f, true, input, output, matrix);
        benchmark::DoNotOptimize(matrix);
        x = x > 1.0f ? 0.0f : x + 0.01f;
    }
}
BENCHMARK(BM_ComputeMixingMatrixStereoOn51)->Unit(benchmark::kMicrosecond);

// An attenuation over 100 m (0 to -20 dB) with a constant spread, in an index of its own.
struct SpreadAttenuation {
    explicit SpreadAttenuation(f32 spread) {
        g_pIndex = &index;
        index.Init();
        std::vector<u8> payload;
        auto put = [&](const void* bytes, size_t n) {
            payload.insert(payload.end(), static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + n);
        };
        auto u8s = [&](std::initializer_list<u8> bytes) {
            for (u8 b : bytes)
                payload.push_back(b);
        };
        auto curve = [&](f32 y0, f32 y1) {
            const u16 count = 2;
            const u32 linear = 4;
            u8s({0});
            put(&count, 2);
            const f32 xs[2] = {0.0f, 100.0f}, ys[2] = {y0, y1};
            for (u32 i = 0; i < 2; ++i) {
                put(&xs[i], 4);
                put(&ys[i], 4);
                put(&linear, 4);
            }
        };
        const u32 id = 0xA77;
        put(&id, 4);
        u8s({0, 0, 255, 255, 255, 255, 1, 255, 2}); // no cone; dry in slot 0, spread in slot 1
        curve(0.0f, -20.0f);
        curve(spread, spread);
        u8s({0, 0}); // no game-parameter entries
        attenuation = CAuAttenuation::Create(id);
        if (!attenuation || attenuation->SetAttenuationParams(
                                payload.data(), static_cast<u32>(payload.size())) != AuResultSuccess)
            std::fprintf(stderr, "attenuation refused\n");
    }
    ~SpreadAttenuation() {
        if (attenuation) attenuation->Release();
        index.Term();
        g_pIndex = nullptr;
    }
    CAuObjectIndex index;
    CAuAttenuation* attenuation = nullptr;
};

constexpr const char* kShapes[] = {"one ray", "four listeners", "eight positions"};

// Args: output (0 stereo, 1 5.1), spread percent, shape (0 one ray, 1 four listeners one ray each,
// 2 eight positions heard by one listener). A mono voice whose rays turn a little every update.
void BM_Compute3DSpeakerMatrix(benchmark::State& state) {
    const AuChannelConfig output = Output(state.range(0));
    Device device(output);
    SpreadAttenuation attenuation(static_cast<f32>(state.range(1)));
    CAuListener::Instance().Init();
    const u32 shape = static_cast<u32>(state.range(2));
    const u32 count = shape == 0 ? 1 : shape == 1 ? 4 : 8;
    AuVoiceRay rays[8];
    for (u32 r = 0; r < count; ++r) {
        rays[r] = AuVoiceRay{};
        rays[r].fDistance = 10.0f + 5.0f * f32(r);
        rays[r].fAzimuth = -1.5f + 0.4f * f32(r);
        rays[r].listenerMask = static_cast<u8>(shape == 1 ? 1u << r : 1u);
    }
    AuSpatialVoice voice;
    voice.pAttenuation = attenuation.attenuation;
    voice.pRays = rays;
    voice.uNumRays = count;
    const AuChannelConfig input = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO);
    std::vector<f32> matrix(AuMatrixRowStride(output.NumChannels()));
    AuSpatialResult result;
    for (auto _ : state) {
        CAuSpeakerPan::ComputeRayVolumes(voice, 1.0f, 1.0f);
        CAuSpeakerPan::Compute3DSpeakerMatrix(voice, input, output, 0, 0xFF, 1.0f, device.device,
                                              matrix.data(), result);
        benchmark::DoNotOptimize(matrix.data());
        for (u32 r = 0; r < count; ++r) {
            rays[r].fAzimuth += 0.01f;
            if (rays[r].fAzimuth > 3.1f) rays[r].fAzimuth = -3.1f;
        }
    }
    CAuListener::Instance().Term();
    state.SetLabel(std::string(state.range(0) == 0 ? "stereo out" : "5.1 out") + ", spread " +
                   std::to_string(state.range(1)) + ", " + kShapes[shape]);
}
BENCHMARK(BM_Compute3DSpeakerMatrix)
    ->ArgsProduct({{0, 1}, {0, 50, 100}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The peer: the 2D step of the same mono voice on the same output, a new pan position each update.
void BM_Compute2DSpeakerMatrix(benchmark::State& state) {
    const AuChannelConfig output = Output(state.range(0));
    const AuChannelConfig input = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO);
    std::vector<f32> matrix(AuMatrixRowStride(output.NumChannels()));
    f32 x = 0.0f;
    for (auto _ : state) {
        CAuSpeakerPan::ComputeMixingMatrix(x, 0.7f, 0.3f, true, input, output, matrix.data());
        benchmark::DoNotOptimize(matrix.data());
        x = x > 1.0f ? 0.0f : x + 0.01f;
    }
    state.SetLabel(state.range(0) == 0 ? "stereo out" : "5.1 out");
}
BENCHMARK(BM_Compute2DSpeakerMatrix)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                microseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    double Get(const std::string& name) const {
        const auto found = microseconds.find(name);
        return found == microseconds.end() ? 0.0 : found->second;
    }
    std::map<std::string, double> microseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int out = 0; out < 2; ++out) {
        const double flat = reporter.Get("BM_Compute2DSpeakerMatrix/" + std::to_string(out));
        for (int spread : {0, 50, 100})
            for (int shape = 0; shape < 3; ++shape) {
                const double spatial = reporter.Get("BM_Compute3DSpeakerMatrix/" + std::to_string(out) + "/" +
                                                    std::to_string(spread) + "/" + std::to_string(shape));
                if (flat == 0.0 || spatial == 0.0) continue;
                std::printf(
                    "3D step %-10s spread %3d %-16s %8.3f us per voice update, 2D step %6.3f us, x%.1f\n",
                    out == 0 ? "stereo out" : "5.1 out", spread, kShapes[shape], spatial, flat,
                    spatial / flat);
            }
    }
    benchmark::Shutdown();
    return 0;
}
