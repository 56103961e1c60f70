// The 3D panner: ray geometry, attenuation and cone gains, occlusion through the curve table, and
// the matrix of one or several rays, over an output device without a sink.
#include "core/AuCurveTable.h"
#include "core/AuListener.h"
#include "core/AuObjectIndex.h"
#include "hierarchy/AuAttenuation.h"
#include "parameters/AuFastMath.h"
#include "voices/AuMixKernels.h"
#include "voices/AuOutputDevice.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuVoiceContext.h"

#include "../../support/AuDefaultPoolTest.h"

#include <bankgen/Records.h>

#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

constexpr f32 kPi = std::numbers::pi_v<f32>;
constexpr u32 kStereo = 0x3, k51 = 0x3F;

AuChannelConfig Std(u32 mask) {
    return AuChannelConfig::Standard(mask);
}

class Spatial3DTest : public AuDefaultPoolTest {
protected:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        g_LEngineDefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 20, 64, AuPoolAttrMalloc, 16);
        ASSERT_NE(g_LEngineDefaultPoolId, -1);
        g_pIndex = &m_index;
        m_index.Init();
        CAuSpeakerPan::Init();
        CAuListener::Instance().Init();
        const f32 degrees[3] = {30.0f, 110.0f, 142.5f};
        ASSERT_EQ(m_device.SetSpeakerAngles(degrees, 3, 0.0f), AuResultSuccess);
    }
    void TearDown() override {
        for (CAuAttenuation* attenuation : m_attenuations)
            attenuation->Release();
        CAuListener::Instance().Term();
        m_device.Destroy();
        m_index.Term();
        g_pIndex = nullptr;
        g_LEngineDefaultPoolId = -1;
        AuDefaultPoolTest::TearDown();
    }
    CAuAttenuation* Read(const bankgen::AttenuationRecord& record, AURESULT expected = AuResultSuccess) {
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(bankgen::Record{record}, ctx);
        CAuAttenuation* attenuation = CAuAttenuation::Create(record.id);
        m_attenuations.push_back(attenuation);
        EXPECT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
                  expected);
        return attenuation;
    }
    // The matrix of `rays` on an output of `outputMask`, heard by listener 0 unless told.
    std::vector<f32> Matrix(const AuSpatialVoice& voice, u32 inputMask, u32 outputMask,
                            AuSpatialResult& result, u32 deviceListeners = 1) {
        const AuChannelConfig input = Std(inputMask), output = Std(outputMask);
        std::vector<f32> matrix(input.NumChannels() * AuMatrixRowStride(output.NumChannels()), -1.0f);
        CAuSpeakerPan::Compute3DSpeakerMatrix(voice, input, output, 0, deviceListeners, 1.0f, m_device,
                                              matrix.data(), result);
        return matrix;
    }

    CAuObjectIndex m_index;
    CAuOutputDevice m_device;
    std::vector<CAuAttenuation*> m_attenuations;
};

AuVoiceRay Ray(f32 azimuth, f32 distance = 1.0f, u8 listenerMask = 1) {
    AuVoiceRay ray;
    ray.fAzimuth = azimuth;
    ray.fDistance = distance;
    ray.listenerMask = listenerMask;
    return ray;
}

} // namespace

TEST_F(Spatial3DTest, RayGeometryOfEmittersAroundTheListener) {
    // The default listener: at the origin, facing +z, top +y; its side row points to +x.
    const AuListenerData& listener = CAuListener::Data(0);
    const f32 nan = std::nanf("");
    struct Case {
        const char* what;
        AuVector at;
        AuVector front;
        f32 distance, azimuth, elevation, cone;
    };
    const Case cases[] = {
        {"at the listener", {0, 0, 0}, {0, 0, 1}, 0, 0, 0, 0},
        {"straight above", {0, 5, 0}, {0, -1, 0}, 5, 0, kPi / 2, 0},
        {"to the right", {10, 0, 0}, {-1, 0, 0}, 10, kPi / 2, 0, 0},
        {"to the left, facing away", {-3, 0, 0}, {-1, 0, 0}, 3, -kPi / 2, 0, kPi},
        {"behind", {0, 0, -4}, {1, 0, 0}, 4, kPi, 0, kPi / 2},
        {"zero-length front", {0, 0, 2}, {0, 0, 0}, 2, 0, 0, kPi / 2},
    };
    for (const Case& c : cases) {
        AuEmitterListenerPair pair{};
        const AuSoundPosition position{c.at, c.front};
        EXPECT_NEAR(CAuSpeakerPan::ComputeScaledDistance(listener, position, 1.0f, pair), c.distance, 1e-5f)
            << c.what;
        EXPECT_NEAR(std::fabs(pair.fAngles[0]), std::fabs(c.azimuth), 1e-5f) << c.what;
        if (c.azimuth != kPi) {
            EXPECT_NEAR(pair.fAngles[0], c.azimuth, 1e-5f) << c.what;
        }
        EXPECT_NEAR(pair.fAngles[1], c.elevation, 1e-5f) << c.what;
        EXPECT_NEAR(pair.fAngles[2], c.cone, 1e-5f) << c.what;
    }
    // A NaN position gives NaN angles; the panner takes a NaN azimuth as straight ahead and the
    // matrix stays finite.
    AuEmitterListenerPair pair{};
    CAuSpeakerPan::ComputeScaledDistance(listener, AuSoundPosition{{nan, 0, 1}, {0, 0, 1}}, 1.0f, pair);
    AuVoiceRay ray = Ray(pair.fAngles[0], pair.fDistance);
    ray.fElevation = pair.fAngles[1];
    AuSpatialVoice voice;
    voice.pRays = &ray;
    voice.uNumRays = 1;
    AuSpatialResult result;
    for (f32 value : Matrix(voice, 0x4, kStereo, result))
        EXPECT_TRUE(std::isfinite(value));
}

TEST_F(Spatial3DTest, AttenuationAndConeGains) {
    bankgen::AttenuationRecord record;
    record.id = 0xA1;
    // Inner 90 and outer 180 degrees: half-angles of 45 and 90 degrees.
    record.cone = bankgen::Cone{90.0f, 180.0f, {-12.0f, 40.0f, 10.0f}};
    record.curveUse = {0, 0, 1, 255, 255, 255, 255};
    record.curves = {{0, {{0, 0, 4}, {100, -20, 4}}}, {0, {{0, -6, 4}, {100, -6, 4}}}};
    const CAuAttenuation* attenuation = Read(record);
    EXPECT_TRUE(attenuation->ConeEnabled());
    EXPECT_FLOAT_EQ(attenuation->ConeInnerAngle(), kPi / 4);
    EXPECT_FLOAT_EQ(attenuation->ConeOuterAngle(), kPi / 2);
    EXPECT_EQ(attenuation->ConeOutsideVolumeDb(), -12.0f);
    EXPECT_EQ(attenuation->ConeLowPass(), 40.0f);
    EXPECT_EQ(attenuation->ConeHighPass(), 10.0f);

    struct Case {
        const char* what;
        f32 distance, coneAngle;
        f32 curveDb, coneDb, fraction;
    };
    // The level curves run through the engine's own conversion, as does the cone's gain.
    const Case cases[] = {
        {"near, inside the inner cone", 0, 0, 0, 0, 0},
        {"far, on the inner edge", 100, kPi / 4, -20, 0, 0},
        {"half-way between the cones", 0, 3 * kPi / 8, 0, -6, 0.5f},
        {"behind, beyond the outer cone", 0, kPi, 0, -12, 1},
        {"past the curve's last point", 1000, 0, -20, 0, 0},
    };
    const f32 aux = attenuation->CurveFor(2)->Convert(0);
    const f32 cone = AuDbToLinear(-12.0f);
    for (const Case& c : cases) {
        AuVoiceRay ray = Ray(0, c.distance);
        ray.fConeAngle = c.coneAngle;
        CAuSpeakerPan::EvaluateAttenuation(attenuation, ray);
        const f32 level = attenuation->CurveFor(0)->Convert(c.distance);
        EXPECT_NEAR(level, AuDbToLinear(c.curveDb), 2e-3f * AuDbToLinear(c.curveDb)) << c.what;
        EXPECT_NEAR(ray.fGains[0], level * AuDbToLinear(c.coneDb), 1e-6f) << c.what;
        EXPECT_EQ(ray.fGains[1], level) << c.what << ": shares the dry curve, not the cone";
        EXPECT_NEAR(ray.fGains[2], aux, 1e-6f) << c.what;
        EXPECT_NEAR(ray.fConeFraction, c.fraction, 1e-6f) << c.what;
    }
    EXPECT_NEAR(cone, 0.2512f, 5e-4f);

    // Without an attenuation every gain is 1.0 and there is no cone.
    AuVoiceRay plain = Ray(0, 1e6f);
    plain.fConeAngle = kPi;
    CAuSpeakerPan::EvaluateAttenuation(nullptr, plain);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(plain.fGains[i], 1.0f);
    EXPECT_EQ(plain.fConeFraction, 1.0f);

    // Cone angles in any order, equal, or NaN never divide and stay within 0..1.
    struct Bad {
        f32 inner, outer, angle;
    };
    for (const Bad& bad : {Bad{1, 1, 1}, Bad{2, 1, 1.5f}, Bad{0, 1, std::nanf("")}, Bad{0, 0, -1}}) {
        f32 fraction = -1.0f;
        const f32 gain =
            CAuSpeakerPan::ComputeConeAttenuation(bad.inner, bad.outer, -12.0f, bad.angle, fraction);
        EXPECT_TRUE(fraction >= 0.0f && fraction <= 1.0f) << bad.inner << " " << bad.outer;
        EXPECT_TRUE(gain >= cone - 1e-6f && gain <= 1.0f) << bad.inner << " " << bad.outer;
    }
    f32 fraction = 0.0f;
    EXPECT_EQ(CAuSpeakerPan::ComputeConeAttenuation(0, 1, -800.0f, 1, fraction), 0.0f) << "below -740 dB";
}

TEST_F(Spatial3DTest, GameParameterOffsetsMoveEachUseOfTheAttenuation) {
    bankgen::AttenuationRecord record;
    record.id = 0xA4;
    record.curveUse = {0, 0, 255, 1, 255, 255, 255};
    record.curves = {{0, {{0, 0, 4}, {100, -20, 4}}}, {0, {{0, 10, 4}, {100, 60, 4}}}};
    const CAuAttenuation* attenuation = Read(record);
    struct Case {
        const char* what;
        f32 dryDb, gameAuxDb, userAuxDb, lowPass;
        f32 expectedLowPass;
    };
    // At 50 m: the dry curve -10 dB, the low-pass curve 35.
    const Case cases[] = {
        {"no offsets", 0, 0, 0, 0, 35},
        {"the dry level lowered, the aux sharing its curve not", -6, 0, 0, 0, 35},
        {"each level its own offset", 3, -3, -12, 0, 35},
        {"the low-pass raised", 0, 0, 0, 20, 55},
        {"kept within 0..100", 0, 0, 0, 200, 100},
        {"and not below 0", 0, 0, 0, -90, 0},
        {"far below the conversion's range", -1000, 0, 0, 0, 35},
    };
    const f32 level = attenuation->CurveFor(0)->Convert(50);
    for (const Case& c : cases) {
        const f32 offsets[CAuAttenuation::kCurves] = {c.dryDb, c.gameAuxDb, c.userAuxDb, c.lowPass, 0, 0, 0};
        AuVoiceRay ray = Ray(0, 50);
        CAuSpeakerPan::EvaluateAttenuation(attenuation, ray, offsets);
        const auto gain = [](f32 dB) { return dB == 0.0f ? 1.0f : AuDbToLinear(dB); };
        EXPECT_NEAR(ray.fGains[0], level * gain(c.dryDb), 1e-6f) << c.what;
        EXPECT_NEAR(ray.fGains[1], level * gain(c.gameAuxDb), 1e-6f) << c.what;
        EXPECT_NEAR(ray.fGains[2], gain(c.userAuxDb), 1e-6f) << c.what << ": no curve, still moved";

        AuSpatialVoice voice;
        voice.pAttenuation = attenuation;
        voice.pRays = &ray;
        voice.uNumRays = 1;
        voice.pUseOffsets = offsets;
        AuSpatialResult result;
        Matrix(voice, 0x4, kStereo, result);
        EXPECT_FLOAT_EQ(result.fLowPass, c.expectedLowPass) << c.what;
    }
}

TEST_F(Spatial3DTest, MoreCurvesThanSlotsAreRefusedAndAUseOutsideTheSlotsHasNoCurve) {
    bankgen::AttenuationRecord eight;
    eight.id = 0xA2;
    eight.curves.assign(8, bankgen::ScaledCurve{0, {{0, 0, 4}, {10, -10, 4}}});
    Read(eight, AuResultFail);

    bankgen::AttenuationRecord outside;
    outside.id = 0xA3;
    outside.curveUse = {9, 200, 254, 7, 1, 255, 255};
    outside.curves = {{0, {{0, 0, 4}, {10, -10, 4}}}};
    const CAuAttenuation* attenuation = Read(outside);
    for (u32 use = 0; use < CAuAttenuation::kCurves; ++use)
        EXPECT_EQ(attenuation->CurveFor(use), nullptr) << use;
    AuVoiceRay ray = Ray(0, 5);
    CAuSpeakerPan::EvaluateAttenuation(attenuation, ray);
    EXPECT_EQ(ray.fGains[0], 1.0f);
}

TEST_F(Spatial3DTest, OcclusionAndObstructionThroughTheCurveTable) {
    CAuCurveTable table;
    ASSERT_EQ(table.Init(), AuResultSuccess);
    // Occlusion: -12 dB and a low-pass of 50 at 100 %; obstruction: a low-pass of 80 at 100 %.
    const AuBankCurvePoint occlusionVolume[] = {{0, 0, 4}, {100, -12, 4}};
    const AuBankCurvePoint occlusionLowPass[] = {{0, 0, 4}, {100, 50, 4}};
    const AuBankCurvePoint obstructionLowPass[] = {{0, 0, 4}, {100, 80, 4}};
    table.SetCurve(AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_Volume, true, 0, occlusionVolume, 2);
    table.SetCurve(AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_LowPass, true, 0, occlusionLowPass, 2);
    table.SetCurve(AuEnvironmentGroup_Obstruction, AuEnvironmentOutput_LowPass, true, 0, obstructionLowPass,
                   2);

    u8 obstruction[AU_NUM_LISTENERS] = {};
    u8 occlusion[AU_NUM_LISTENERS] = {};
    occlusion[0] = 128; // about 50 %
    obstruction[0] = 255;
    AuVoiceRay ray = Ray(0, 1);
    AuSpatialVoice voice;
    voice.pRays = &ray;
    voice.uNumRays = 1;
    voice.pObstruction = obstruction;
    voice.pOcclusion = occlusion;
    voice.pCurves = &table;
    voice.fNodeLowPass = 10.0f;
    CAuSpeakerPan::ComputeRayVolumes(voice, 0.5f, 0.8f);
    const f32 half = 128.0f * 100.0f / 255.0f;
    EXPECT_NEAR(ray.fGains[0], table.Value(1, 0, half) * 0.5f * 0.8f, 1e-6f);
    EXPECT_NEAR(table.Value(1, 0, half), AuDbToLinear(-12.0f * half / 100.0f), 1e-3f);
    EXPECT_NEAR(ray.fGains[1], table.Value(1, 0, half), 1e-6f) << "aux gains take occlusion only";
    AuSpatialResult result;
    Matrix(voice, 0x4, kStereo, result);
    EXPECT_NEAR(result.fLowPass, 50.0f * half / 100.0f, 1e-3f) << "occlusion's low-pass above the node's";
    EXPECT_NEAR(result.fObstructionLowPass, 80.0f, 1e-4f);

    // Positions that do not come from the game take neither; an absent table leaves 1.0.
    AuVoiceRay path = Ray(0, 1);
    voice.pRays = &path;
    voice.bGameDriven = false;
    CAuSpeakerPan::ComputeRayVolumes(voice, 1.0f, 1.0f);
    EXPECT_EQ(path.fGains[0], 1.0f);
    voice.bGameDriven = true;
    voice.pCurves = nullptr;
    CAuSpeakerPan::ComputeRayVolumes(voice, 1.0f, 1.0f);
    EXPECT_EQ(path.fGains[0], 1.0f);
    table.Term();
}

TEST_F(Spatial3DTest, OneRayPansByItsAzimuthAndAnUnspatialisedListenerHearsEverywhere) {
    AuVoiceRay ray = Ray(kPi / 2);
    AuSpatialVoice voice;
    voice.pRays = &ray;
    voice.uNumRays = 1;
    ray.fGains[0] = 0.5f;
    AuSpatialResult result;
    std::vector<f32> right = Matrix(voice, 0x4, kStereo, result);
    EXPECT_NEAR(right[0], 0.0f, 1e-5f);
    EXPECT_NEAR(right[1], 1.0f, 1e-5f);
    EXPECT_EQ(result.fVolume, 0.5f);
    ray.fAzimuth = -kPi / 2;
    std::vector<f32> left = Matrix(voice, 0x4, kStereo, result);
    EXPECT_NEAR(left[0], 1.0f, 1e-5f);
    EXPECT_NEAR(left[1], 0.0f, 1e-5f);

    // Not heard by the device's listeners: nothing.
    std::vector<f32> none = Matrix(voice, 0x4, kStereo, result, 2);
    for (f32 value : none)
        EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(result.fVolume, 0.0f);

    // Unspatialised on 5.1: every main speaker, the LFE left out.
    ASSERT_EQ(CAuListener::SetSpatialization(0, false, AuChannelConfig(), nullptr), AuResultSuccess);
    struct Case {
        u32 inputMask;
        f32 gain;
    };
    for (const Case& c : {Case{0x4, 1.0f}, Case{kStereo, 0.70710678f}}) {
        const std::vector<f32> matrix = Matrix(voice, c.inputMask, k51, result);
        const u32 stride = AuMatrixRowStride(6);
        for (u32 row = 0; row < Std(c.inputMask).NumChannels(); ++row)
            for (u32 column = 0; column < 6; ++column)
                EXPECT_NEAR(matrix[row * stride + column], column == 5 ? 0.0f : c.gain, 1e-6f)
                    << c.inputMask << " row " << row << " column " << column;
    }
    // The listener's own speaker gains scale their columns: -6 dB on the right.
    const f32 volumes[2] = {0.0f, -6.0f};
    ASSERT_EQ(CAuListener::SetSpatialization(0, true, Std(kStereo), volumes), AuResultSuccess);
    ray.fAzimuth = 0;
    const std::vector<f32> ahead = Matrix(voice, 0x4, kStereo, result);
    EXPECT_NEAR(ahead[1] / ahead[0], AuDbToLinear(-6.0f) / AuDbToLinear(0.0f), 1e-5f);
}

TEST_F(Spatial3DTest, SeveralPositionsAddOrTakeTheLargestAndAreDividedByTheLoudest) {
    // Two positions heard by listener 0: hard left at 0.5 and ahead at 0.25.
    AuVoiceRay rays[2] = {Ray(-kPi / 2), Ray(0)};
    rays[0].fGains[0] = 0.5f;
    rays[1].fGains[0] = 0.25f;
    AuSpatialVoice voice;
    voice.pRays = rays;
    voice.uNumRays = 2;
    AuSpatialResult result;
    const std::vector<f32> single = [&] {
        AuSpatialVoice one = voice;
        one.uNumRays = 1;
        one.pRays = &rays[1];
        AuSpatialResult ignored;
        return Matrix(one, 0x4, kStereo, ignored);
    }();
    const f32 ahead = single[0]; // each side of a centred source
    struct Case {
        u32 type;
        f32 left, right;
    };
    const Case cases[] = {
        {1, (0.5f + 0.25f * ahead) / 0.5f, 0.25f * ahead / 0.5f},
        {0, std::fmax(0.5f, 0.25f * ahead) / 0.5f, 0.25f * ahead / 0.5f},
        {2, std::fmax(0.5f, 0.25f * ahead) / 0.5f, 0.25f * ahead / 0.5f},
    };
    for (const Case& c : cases) {
        voice.uMultiPositionType = c.type;
        const std::vector<f32> matrix = Matrix(voice, 0x4, kStereo, result);
        EXPECT_NEAR(matrix[0], c.left, 1e-5f) << "type " << c.type;
        EXPECT_NEAR(matrix[1], c.right, 1e-5f) << "type " << c.type;
        EXPECT_EQ(result.fVolume, 0.5f) << "type " << c.type;
        EXPECT_EQ(result.fLowPass, 0.0f) << "no filter curve: the smallest is 0";
    }
}

namespace {
// The audio thread flushes results below the smallest normal float to 0 while it mixes.
class FlushToZero {
public:
    FlushToZero() : m_csr(_mm_getcsr()) { _mm_setcsr(m_csr | 0x8000u); }
    ~FlushToZero() { _mm_setcsr(m_csr); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    u32 m_csr;
};
} // namespace

// Rays whose gains saturated (a product of many pieces in range) come out as the same rays at unit
// gains: no sum of them overflows and no inverse of the loudest is flushed to 0, whether positions
// add (type 1), take the largest, or are heard by two listeners (split screen). A send whose volume
// lies far below the dry gains its matrix is scaled by still gets finite coefficients.
TEST_F(Spatial3DTest, SeveralRaysAtTheLargestGainsComeOutAsAtUnitGains) {
    struct Case {
        const char* what;
        u32 type;
        u8 secondListener;
        u32 deviceListeners;
    };
    const Case cases[] = {{"positions that add", 1, 1, 1},
                          {"the larger position", 0, 1, 1},
                          {"two listeners", 0, 2, 3},
                          {"two listeners, positions that add", 1, 2, 3}};
    constexpr f32 kMax = std::numeric_limits<f32>::max();
    const FlushToZero flush;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuVoiceRay rays[2] = {Ray(-kPi / 4), Ray(kPi / 8, 1.0f, c.secondListener)};
        AuSpatialVoice voice;
        voice.pRays = rays;
        voice.uNumRays = 2;
        voice.uMultiPositionType = c.type;
        AuSpatialResult result;
        const auto at = [&](f32 first, f32 second) {
            rays[0].fGains[0] = rays[0].fGains[1] = first;
            rays[1].fGains[0] = rays[1].fGains[1] = second;
            return Matrix(voice, 0x4, kStereo, result, c.deviceListeners);
        };
        const std::vector<f32> unit = at(1.0f, 0.5f);
        ASSERT_GT(unit[0] + unit[1], 0.5f);
        for (f32 loudest : {0x1p64f, 0x1p100f, kMax}) {
            const std::vector<f32> matrix = at(loudest, loudest * 0.5f);
            for (size_t i = 0; i < matrix.size(); ++i)
                EXPECT_NEAR(matrix[i], unit[i], 1e-6f) << "coefficient " << i << " at " << loudest;
            EXPECT_EQ(result.fVolume, loudest);
        }
        // A game-defined send at a volume far below the dry gains that scale its matrix.
        rays[0].fGains[0] = rays[1].fGains[0] = kMax;
        rays[0].fGains[1] = rays[1].fGains[1] = 1e-30f;
        std::vector<f32> send(AuMatrixRowStride(2), -1.0f);
        CAuSpeakerPan::Compute3DSpeakerMatrix(voice, Std(0x4), Std(kStereo), 1, c.deviceListeners, 1.0f,
                                              m_device, send.data(), result);
        for (f32 value : send)
            EXPECT_TRUE(std::isfinite(value) && value >= 0.0f) << value;
    }
}

// What a game's callback writes into a matrix is held, never silenced: a coefficient of 10^38 or an
// infinite one comes back to the largest the panner gives, its excess moved into the volume, with
// the audio thread's flushing on. Not a number is 0.
TEST_F(Spatial3DTest, AHugeCoefficientAGameGivesIsHeldNotSilenced) {
    constexpr f32 kInf = std::numeric_limits<f32>::infinity();
    for (const f32 big : {1e30f, 1e38f, std::numeric_limits<f32>::max(), kInf}) {
        SCOPED_TRACE(big);
        f32 matrix[4] = {0.5f, big, std::numeric_limits<f32>::quiet_NaN(), -big};
        f32 volume = 1.0f;
        {
            const FlushToZero flush;
            CAuSpeakerPan::HoldGivenMatrix(matrix, 4, 1.0f, volume);
        }
        EXPECT_EQ(matrix[1], 1.0f);
        EXPECT_EQ(matrix[2], 0.0f);
        EXPECT_EQ(matrix[3], -1.0f);
        EXPECT_GE(volume, std::fmin(big, 1e30f)) << "the excess is in the volume, which the caller holds";
        EXPECT_TRUE(std::isfinite(volume));
    }
    // A silent volume stays silent, however far the matrix is brought back.
    f32 matrix[4] = {1e38f, 0.0f, 0.0f, 0.0f};
    f32 silent = 0.0f;
    CAuSpeakerPan::HoldGivenMatrix(matrix, 4, 1e-30f, silent);
    EXPECT_EQ(silent, 0.0f);
    EXPECT_EQ(matrix[0], 1e-30f);
}

// A listener's speaker gain is read as +192 dB at most: the mix multiplies the coefficients by gains
// and samples, and one at +760 dB (the conversion's ceiling) would reach infinity there.
TEST_F(Spatial3DTest, AListenersSpeakerGainIsReadAsAt192DbAtMost) {
    AuVoiceRay ray = Ray(0);
    ray.fGains[0] = 1.0f;
    AuSpatialVoice voice;
    voice.pRays = &ray;
    voice.uNumRays = 1;
    AuSpatialResult result;
    for (const f32 dB : {190.0f, 760.0f}) {
        SCOPED_TRACE(dB);
        const f32 volumes[2] = {dB, 0.0f};
        ASSERT_EQ(CAuListener::SetSpatialization(0, true, Std(kStereo), volumes), AuResultSuccess);
        const std::vector<f32> matrix = Matrix(voice, 0x4, kStereo, result);
        EXPECT_NEAR(matrix[0] / matrix[1], std::fmin(AuDbToLinear(dB), 0x1p32f) / AuDbToLinear(0.0f),
                    matrix[0] / matrix[1] * 1e-6f);
    }
}
