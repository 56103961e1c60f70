// The 3D panner: attenuation and cone gains of each ray, obstruction and occlusion, and the
// matrix that spreads the rays a device's listeners hear over its speakers.
#include "voices/AuSpeakerPan.h"

#include "core/AuCurveTable.h"
#include "core/AuListener.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuNodeProps.h"
#include "parameters/AuFastMath.h"
#include "voices/AuMixKernels.h"
#include "voices/AuOutputDevice.h"
#include "voices/AuVoiceContext.h"
#include "voices/AuVoiceOutput.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The most channels a voice or a bus has (7.1.4 and the LFE): the work matrices live on the stack.
constexpr u32 kMaxChannels = 16;
constexpr u32 kMaxMatrix = kMaxChannels * kMaxChannels;
constexpr f32 kObstructionScale = 100.0f / 255.0f;
// A listener's speaker gain is read as this at most (+192 dB): the mix multiplies the coefficients
// it makes by gains and samples, and an infinity there would put NaN into the bus.
constexpr f32 kListenerGainMost = 0x1p32f;
// The matrix of several rays takes no coefficient beyond this, for the same reason: it divides by
// the loudest volume of the output's kind, which for a send may be far below the dry gains.
constexpr f32 kRaysCoefficientMost = 0x1p48f;
// Several rays whose loudest gain passes kRaysShiftAbove enter kRaysShift times as loud. A power of
// two scales exactly, so the matrix comes out as unscaled, while saturated gains can neither add up
// to infinity nor leave an inverse below the smallest normal float (flushed to 0 on the audio
// thread).
constexpr f32 kRaysShiftAbove = 0x1p64f;
constexpr f32 kRaysShift = 0x1p-64f;

f32 Finite(f32 value, f32 otherwise) {
    return std::isfinite(value) ? value : otherwise;
}

// A filter, spread or focus use at `x`, moved by its game-parameter offset and kept within 0..100.
f32 CurveAt(const CAuAttenuation* attenuation, const f32* offsets, u32 use, f32 x) {
    const CAuParamCurve* curve = attenuation ? attenuation->CurveFor(use) : nullptr;
    f32 value = curve ? Finite(curve->Convert(x), 0.0f) : 0.0f;
    const f32 offset = offsets && attenuation ? Finite(offsets[use], 0.0f) : 0.0f;
    if (offset != 0.0f) {
        value += offset;
        value = value < 0.0f ? 0.0f : value > 100.0f ? 100.0f : value;
    }
    return value;
}

// A level offset in decibels as a gain; silence below the fast conversion's range.
f32 OffsetGain(const f32* offsets, u32 use) {
    const f32 dB = offsets ? Finite(offsets[use], 0.0f) : 0.0f;
    return dB == 0.0f ? 1.0f : AuDbToLinear(dB);
}

// A curve of the table at a percentage, `otherwise` when the table or the curve is not there.
f32 TableAt(const CAuCurveTable* table, u32 group, u32 output, f32 percent, f32 otherwise) {
    if (!table || !table->IsEnabled(group, output) || table->Curve(group, output).IsEmpty()) return otherwise;
    return Finite(table->Value(group, output, percent), otherwise);
}

// The channel of a speaker bit in a standard layout: the other speakers in bit order, the LFE last.
u32 ChannelOf(u32 mask, u32 bit) {
    const u32 others = mask & ~AU_SPEAKER_LOW_FREQUENCY;
    if (bit == AU_SPEAKER_LOW_FREQUENCY) return static_cast<u32>(std::popcount(others));
    return static_cast<u32>(std::popcount(others & (bit - 1)));
}

u32 ListenerIndex(u8 mask) {
    return static_cast<u32>(std::countr_zero(static_cast<u32>(mask) | 0x100u));
}

f32 RayVolume(const AuVoiceRay& ray, u32 kind) {
    return ray.fGains[kind <= 2 ? kind : 2];
}

// The cone's filter value at a fraction: from 0 inside to the cone's value beyond the outer angle.
f32 ConeFilter(f32 value, f32 fraction) {
    return value > 0.0f ? AuMath::InterpolateClamped(0.0f, 0.0f, 1.0f, value, fraction) : 0.0f;
}

} // namespace

f32 CAuSpeakerPan::ComputeConeAttenuation(f32 inner, f32 outer, f32 outsideDb, f32 angle,
                                          f32& fraction) noexcept {
    fraction = AuMath::InterpolateClamped(inner, 0.0f, outer, 1.0f, angle);
    if (!(fraction >= 0.0f)) fraction = 0.0f; // NaN angle: inside
    if (fraction > 1.0f) fraction = 1.0f;
    const f32 dB = fraction * Finite(outsideDb, 0.0f);
    if (dB * 0.05f < AU_FAST_POW10_MIN_EXPONENT) return 0.0f;
    return AuDbToLinear(dB);
}

void CAuSpeakerPan::EvaluateAttenuation(const CAuAttenuation* attenuation, AuVoiceRay& ray,
                                        const f32* offsets) noexcept {
    ray.fGains[0] = ray.fGains[1] = ray.fGains[2] = 1.0f;
    ray.fConeFraction = 1.0f;
    if (!attenuation) return;
    const f32 distance = ray.fDistance;
    // The level curves are held within their range when read.
    const CAuParamCurve* dry = attenuation->CurveFor(CAuAttenuation::kUseDryVolume);
    ray.fGains[0] = dry ? dry->Convert(distance) : 1.0f;
    for (u32 use = CAuAttenuation::kUseGameAuxVolume; use <= CAuAttenuation::kUseUserAuxVolume; ++use) {
        const CAuParamCurve* curve = attenuation->CurveFor(use);
        ray.fGains[use] = !curve ? 1.0f : curve == dry ? ray.fGains[0] : curve->Convert(distance);
    }
    for (u32 use = CAuAttenuation::kUseDryVolume; use <= CAuAttenuation::kUseUserAuxVolume; ++use)
        ray.fGains[use] *= OffsetGain(offsets, use);
    if (attenuation->ConeEnabled()) {
        f32 fraction = 0.0f;
        ray.fGains[0] *= ComputeConeAttenuation(attenuation->ConeInnerAngle(), attenuation->ConeOuterAngle(),
                                                attenuation->ConeOutsideVolumeDb(), ray.fConeAngle, fraction);
        ray.fConeFraction = fraction;
    }
}

void CAuSpeakerPan::ComputeRayVolumes(const AuSpatialVoice& voice, f32 dryFactor, f32 volume) noexcept {
    for (u32 r = 0; r < voice.uNumRays; ++r) {
        AuVoiceRay& ray = voice.pRays[r];
        EvaluateAttenuation(voice.pAttenuation, ray, voice.pUseOffsets);
        f32 occlusion = 1.0f, obstruction = 1.0f;
        const u32 listener = ListenerIndex(ray.listenerMask);
        if (voice.bGameDriven && listener < AU_NUM_LISTENERS) {
            const f32 occluded = voice.pOcclusion ? voice.pOcclusion[listener] * kObstructionScale : 0.0f;
            const f32 obstructed =
                voice.pObstruction ? voice.pObstruction[listener] * kObstructionScale : 0.0f;
            occlusion = TableAt(voice.pCurves, AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_Volume,
                                occluded, 1.0f);
            obstruction = TableAt(voice.pCurves, AuEnvironmentGroup_Obstruction, AuEnvironmentOutput_Volume,
                                  obstructed, 1.0f);
        }
        ray.fGains[0] *= occlusion * obstruction * dryFactor * volume;
        ray.fGains[1] *= occlusion;
        ray.fGains[2] *= occlusion;
    }
}

void CAuSpeakerPan::Compute3DSpeakerMatrix(const AuSpatialVoice& voice, AuChannelConfig input,
                                           AuChannelConfig output, u32 kind, u32 deviceListeners, f32 scale,
                                           CAuOutputDevice& device, f32* matrix,
                                           AuSpatialResult& result) noexcept {
    const u32 rows = input.NumChannels();
    const u32 stride = AuMatrixRowStride(output.NumChannels());
    const u32 floats = rows * stride;
    result = AuSpatialResult{};
    if (floats) memset(matrix, 0, floats * sizeof(f32));
    if (!rows || rows > kMaxChannels || stride > kMaxChannels || !output.IsStandard()) return;

    const u32 inputMask = input.IsStandard() ? input.ChannelMask() : 0;
    const u32 panned = input.IsStandard() ? static_cast<u32>(std::popcount(inputMask & 0x637u)) : rows;
    const bool inputLfe = input.IsStandard() && (inputMask & AU_SPEAKER_LOW_FREQUENCY);
    const bool outputLfe = output.ChannelMask() & AU_SPEAKER_LOW_FREQUENCY;
    const u32 lfeColumn = output.NumChannels() - 1;
    const CAuAttenuation* attenuation = voice.pAttenuation;

    // Per ray: its matrix and its filter values; rays the output's listeners do not hear are out.
    f32 work[kMaxMatrix];
    struct RayFilters {
        f32 lowPass, highPass, obstruction, occlusion;
    };
    u32 contributing = 0, only = 0;
    const u32 heard = voice.uListenerMask & deviceListeners & CAuListener::AudioMask();
    auto contributes = [&](const AuVoiceRay& ray) { return panned > 0 && (ray.listenerMask & heard) != 0; };
    for (u32 r = 0; r < voice.uNumRays; ++r)
        if (contributes(voice.pRays[r])) {
            ++contributing;
            only = r;
        }
    if (!contributing) return;

    // One ray's matrix into `out` and its filter values.
    auto rayMatrix = [&](const AuVoiceRay& ray, f32* out, RayFilters& filters) {
        memset(out, 0, floats * sizeof(f32));
        const u32 listener = ListenerIndex(ray.listenerMask);
        const AuListenerData& data = CAuListener::Data(listener < AU_NUM_LISTENERS ? listener : 0);
        if (!data.bSpatialized) {
            const f32 gain = 1.0f / std::sqrt(static_cast<f32>(panned));
            for (u32 i = 0; i < panned; ++i)
                for (u32 o = 0; o < output.NumChannels(); ++o)
                    if (!outputLfe || o != lfeColumn) out[i * stride + o] = gain;
        } else if (!voice.bPositioning3D || !voice.bSpatialized) {
            ComputeMixingMatrix(0.5f, 0.5f, voice.fCentre, true, input, output, out);
        } else {
            const f32 along = ray.fDistance * HorizontalShare(ray.fElevation);
            const f32 spread = CurveAt(attenuation, voice.pUseOffsets, CAuAttenuation::kUseSpread, along);
            const f32 focus = CurveAt(attenuation, voice.pUseOffsets, CAuAttenuation::kUseFocus, along);
            GetSpeakerVolumes3D(ray.fAzimuth, voice.fCentre, spread, focus, out, panned, output, device);
        }
        filters.lowPass = CurveAt(attenuation, voice.pUseOffsets, CAuAttenuation::kUseLowPass, ray.fDistance);
        filters.highPass =
            CurveAt(attenuation, voice.pUseOffsets, CAuAttenuation::kUseHighPass, ray.fDistance);
        const bool known = voice.bGameDriven && listener < AU_NUM_LISTENERS;
        filters.obstruction = known && voice.pObstruction ? voice.pObstruction[listener] / 255.0f : 0.0f;
        filters.occlusion = known && voice.pOcclusion ? voice.pOcclusion[listener] / 255.0f : 0.0f;
        if (inputLfe && outputLfe) out[(rows - 1) * stride + lfeColumn] = 1.0f;
        if (data.pVolumesLinear && data.volumeConfig.IsStandard()) {
            // The listener's own gain per speaker, matched by speaker bit.
            const u32 listenerMask = data.volumeConfig.ChannelMask();
            const u32 shared = listenerMask & output.ChannelMask();
            for (u32 bit = 1; bit && bit <= shared; bit <<= 1) {
                if (!(shared & bit)) continue;
                const f32 gain =
                    std::fmin(data.pVolumesLinear[ChannelOf(listenerMask, bit)], kListenerGainMost);
                const u32 column = ChannelOf(output.ChannelMask(), bit);
                for (u32 i = 0; i < rows; ++i)
                    out[i * stride + column] *= gain;
            }
        }
    };
    auto occlusionLowPass = [&](f32 occlusion) {
        return TableAt(voice.pCurves, AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_LowPass,
                       occlusion * 100.0f, 0.0f);
    };
    auto occlusionHighPass = [&](f32 occlusion) {
        return TableAt(voice.pCurves, AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_HighPass,
                       occlusion * 100.0f, 0.0f);
    };
    auto setObstruction = [&](f32 obstruction) {
        result.fObstructionLowPass = TableAt(voice.pCurves, AuEnvironmentGroup_Obstruction,
                                             AuEnvironmentOutput_LowPass, obstruction * 100.0f, 0.0f);
        result.fObstructionHighPass = TableAt(voice.pCurves, AuEnvironmentGroup_Obstruction,
                                              AuEnvironmentOutput_HighPass, obstruction * 100.0f, 0.0f);
    };
    const f32 coneLowPass = attenuation && attenuation->ConeEnabled() ? attenuation->ConeLowPass() : 0.0f;
    const f32 coneHighPass = attenuation && attenuation->ConeEnabled() ? attenuation->ConeHighPass() : 0.0f;

    if (contributing == 1) {
        const AuVoiceRay& ray = voice.pRays[only];
        RayFilters filters;
        rayMatrix(ray, matrix, filters);
        result.fVolume = RayVolume(ray, kind) * scale;
        f32 lowPass = std::fmax(voice.fNodeLowPass, filters.lowPass);
        f32 highPass = std::fmax(voice.fNodeHighPass, filters.highPass);
        lowPass = std::fmax(lowPass, ConeFilter(coneLowPass, ray.fConeFraction));
        highPass = std::fmax(highPass, ConeFilter(coneHighPass, ray.fConeFraction));
        if (voice.bGameDriven) {
            lowPass = std::fmax(lowPass, occlusionLowPass(filters.occlusion));
            highPass = std::fmax(highPass, occlusionHighPass(filters.occlusion));
            setObstruction(filters.obstruction);
        }
        result.fLowPass = lowPass;
        result.fHighPass = highPass;
        return;
    }

    // Several rays: per listener the smallest filter values and the loudest group.
    f32 loudestGain = 0.0f;
    for (u32 r = 0; r < voice.uNumRays; ++r)
        if (contributes(voice.pRays[r]))
            loudestGain =
                std::fmax(loudestGain, std::fmax(voice.pRays[r].fGains[0], RayVolume(voice.pRays[r], kind)));
    const f32 shift = loudestGain > kRaysShiftAbove ? kRaysShift : 1.0f;
    struct PerListener {
        f32 lowPass = 100.0f, highPass = 100.0f, cone = 1.0f, occlusion = 1.0f, obstruction = 1.0f;
        f32 volume = 0.0f;
        bool present = false;
    } listeners[AU_NUM_LISTENERS];
    const bool addGroups = voice.uMultiPositionType == 1 && voice.bPositioning3D && voice.bGameDriven;
    f32 group[kMaxMatrix];
    f32 groupVolume = 0.0f;
    u32 groupListener = AU_NUM_LISTENERS;
    auto mergeMax = [&](const f32* from) {
        for (u32 i = 0; i < floats; ++i)
            matrix[i] = std::fmax(matrix[i], from[i]);
    };
    auto endGroup = [&] {
        if (groupListener >= AU_NUM_LISTENERS) return;
        if (addGroups) mergeMax(group);
        PerListener& entry = listeners[groupListener];
        entry.volume = std::fmax(entry.volume, groupVolume);
        groupListener = AU_NUM_LISTENERS;
    };
    for (u32 r = 0; r < voice.uNumRays; ++r) {
        const AuVoiceRay& ray = voice.pRays[r];
        if (!contributes(ray)) continue;
        const u32 listener = ListenerIndex(ray.listenerMask);
        if (listener != groupListener) {
            endGroup();
            groupListener = listener;
            groupVolume = 0.0f;
            if (addGroups) memset(group, 0, floats * sizeof(f32));
        }
        RayFilters filters;
        rayMatrix(ray, work, filters);
        const f32 dry = ray.fGains[0] * shift;
        for (u32 i = 0; i < floats; ++i)
            work[i] *= dry;
        if (addGroups) {
            for (u32 i = 0; i < floats; ++i)
                group[i] += work[i];
        } else {
            mergeMax(work);
        }
        PerListener& entry = listeners[listener];
        entry.present = true;
        entry.lowPass = std::fmin(entry.lowPass, filters.lowPass);
        entry.highPass = std::fmin(entry.highPass, filters.highPass);
        entry.cone = std::fmin(entry.cone, ray.fConeFraction);
        entry.occlusion = std::fmin(entry.occlusion, filters.occlusion);
        entry.obstruction = std::fmin(entry.obstruction, filters.obstruction);
        groupVolume = std::fmax(groupVolume, RayVolume(ray, kind));
    }
    endGroup();

    f32 lowPass = 100.0f, highPass = 100.0f, volume = 0.0f;
    for (u32 l = 0; l < AU_NUM_LISTENERS; ++l) {
        const PerListener& entry = listeners[l];
        if (!entry.present || !(heard & (1u << l))) continue;
        f32 lp = entry.lowPass, hp = entry.highPass;
        if (coneLowPass > 0.0f) lp = std::fmax(lp, ConeFilter(coneLowPass, entry.cone));
        if (coneHighPass > 0.0f) hp = std::fmax(hp, ConeFilter(coneHighPass, entry.cone));
        if (voice.bGameDriven) {
            lp = std::fmax(lp, occlusionLowPass(entry.occlusion));
            hp = std::fmax(hp, occlusionHighPass(entry.occlusion));
            setObstruction(entry.obstruction);
        }
        lowPass = std::fmin(lowPass, lp);
        highPass = std::fmin(highPass, hp);
        volume = std::fmax(volume, entry.volume);
    }
    result.fVolume = volume * scale;
    if (volume > 0.0f) {
        constexpr f32 kMax = std::numeric_limits<f32>::max();
        const f32 shifted = volume * shift;
        const f32 inverse = shifted > 0.0f ? std::fmin(1.0f / shifted, kMax) : kMax;
        for (u32 i = 0; i < floats; ++i)
            matrix[i] = std::fmin(matrix[i] * inverse, kRaysCoefficientMost);
    }
    result.fLowPass = std::fmax(lowPass, voice.fNodeLowPass);
    result.fHighPass = std::fmax(highPass, voice.fNodeHighPass);
}

f32 CAuSpeakerPan::HorizontalShare(f32 elevation) noexcept {
    return std::isfinite(elevation) ? std::fabs(std::cos(elevation)) : 1.0f;
}

void CAuSpeakerPan::NotifySpeakerMatrix(AuPlayingID playingID, AuChannelConfig input, f32 sourceLevel,
                                        CAuVoiceOutput& output) noexcept {
    if (!g_pPlayingMgr || !output.pMatrix || !output.pBus) return;
    AuSpeakerVolumeMatrixCallbackInfo info{};
    info.pVolumes = output.pMatrix;
    info.inputConfig = input;
    info.outputConfig = output.pBus->Config();
    info.pfBaseVolume = &output.fVolume;
    info.pVoiceOutput = &output;
    info.pMixerContext = output.pBus;
    const u32 floats = input.NumChannels() * AuMatrixRowStride(info.outputConfig.NumChannels());
    // The panner's own matrix may pass the source level (positions that add, a listener's speaker
    // gains above 0 dB): a raise is measured from what it gave.
    f32 panned = 0.0f;
    for (u32 i = 0; i < floats; ++i)
        panned = std::fmax(panned, std::fabs(output.pMatrix[i]));
    g_pPlayingMgr->NotifySpeakerVolumeMatrix(playingID, info);
    f32& volume = output.fVolume;
    if (!(std::isfinite(volume) && volume > 0.0f)) volume = 0.0f;
    const f32 top = AuTotalGainMax();
    if (volume * sourceLevel > top) volume = top / sourceLevel;
    const f32 largest = std::fmax(panned, sourceLevel);
    const f32 peak = ScrubGivenMatrix(output.pMatrix, floats);
    if (peak <= largest) return;
    // A raise that keeps the loudest coefficient within where the panner's loudest would be at the
    // bound is heard as given. In double: the product of a huge coefficient and the volume is not.
    if (sourceLevel > 0.0f && f64(volume) * peak <= f64(top) / sourceLevel * largest) return;
    HoldGivenMatrix(output.pMatrix, floats, largest, volume);
    if (volume * sourceLevel > top) volume = top / sourceLevel;
}

f32 CAuSpeakerPan::ScrubGivenMatrix(f32* matrix, u32 floats) noexcept {
    constexpr f32 kMax = std::numeric_limits<f32>::max();
    f32 peak = 0.0f;
    for (u32 i = 0; i < floats; ++i) {
        // Whatever the game wrote, the mixer never meets a value that is not a finite number.
        f32& value = matrix[i];
        value = std::isnan(value) ? 0.0f : std::fmax(std::fmin(value, kMax), -kMax);
        peak = std::fmax(peak, std::fabs(value));
    }
    return peak;
}

void CAuSpeakerPan::ScaleMatrixPeak(f32* matrix, u32 floats, f32 peak, f32 largest) noexcept {
    for (u32 i = 0; i < floats; ++i)
        matrix[i] = matrix[i] / peak * largest;
}

void CAuSpeakerPan::HoldGivenMatrix(f32* matrix, u32 floats, f32 largest, f32& volume) noexcept {
    const f32 peak = ScrubGivenMatrix(matrix, floats);
    if (peak <= largest) return;
    ScaleMatrixPeak(matrix, floats, peak, largest);
    // The ratio may pass the largest float where `largest` is tiny; a silent volume stays silent.
    if (largest > 0.0f && volume > 0.0f)
        volume = std::fmin(volume * (peak / largest), std::numeric_limits<f32>::max());
}
