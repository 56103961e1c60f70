/*
 * Applies the volume modulators of a voice's playback instance to its samples, in place. Execute
 * counts the gain targets and takes one of three paths. It uses a single constant from the list's
 * current gain, or a per-sample product clamped to the node's cap when the targets' bound could
 * pass it, or each target on its own, with frame targets applied as ramps. Records and gains live
 * on the stack.
 */
#include "voices/AuModulatorGainNode.h"

#include "voices/AuPlaybackInstance.h"

#include <alloca.h>
#include <cmath>
#include <new>

void AuApplyGainRamp(AuPipelineBuffer& buffer, f32 from, f32 to, bool includeLFE) noexcept {
    u32 channels = buffer.NumChannels();
    // The LFE is taken as the last channel, so leaving it out means processing one channel fewer.
    if (buffer.channelConfig.HasLFE() && !includeLFE && channels > 0) --channels;
    const u32 frames = buffer.uValidFrames;
    if (from == to) {
        if (from == 1.0f) return;
        for (u32 c = 0; c < channels; ++c) {
            f32* samples = buffer.GetChannel(c);
            for (u32 i = 0; i < frames; ++i)
                samples[i] *= from;
        }
        return;
    }
    // Frames rounded down to a multiple of four, e.g. 10 gives 8; the remainder goes through the
    // tail loop.
    const u32 blocked = frames & ~3u;
    const f32 step = blocked ? (to - from) / static_cast<f32>(blocked) : 0.0f;
    const f32 tailStep = frames ? (to - from) / static_cast<f32>(frames) : 0.0f;
    for (u32 c = 0; c < channels; ++c) {
        f32* samples = buffer.GetChannel(c);
        // Lane k starts k steps in and every lane jumps four steps per block, so sample i gets
        // from + i x step; with from 0, to 1 and 8 frames the samples get 0, 0.125 ... 0.875.
        f32 gain[4] = {from, from + step, from + 2.0f * step, from + 3.0f * step};
        u32 i = 0;
        for (; i < blocked; i += 4) {
            for (u32 k = 0; k < 4; ++k) {
                samples[i + k] *= gain[k];
                gain[k] += 4.0f * step;
            }
        }
        f32 g = gain[0];
        for (; i < frames; ++i) {
            samples[i] *= g;
            g += tailStep;
        }
    }
}

namespace {

// The most the targets' product can reach in the frame: a modulator's values run from 0 to 1.
f32 HighestGain(const AuModulatorSampleTarget* sampleTargets, u32 sampleCount,
                const AuModulatorFrameTarget* frameTargets, u32 frameCount) {
    // A sample target's value x scale + offset is linear in the value, so its largest magnitude
    // over 0 to 1 lies at an end, offset or offset + scale; two targets of scale 2 and offset 0
    // bound the product at 4.
    f32 highest = 1.0f;
    for (u32 t = 0; t < sampleCount; ++t)
        highest *= std::fmax(std::fabs(sampleTargets[t].fOffset),
                             std::fabs(sampleTargets[t].fOffset + sampleTargets[t].fScale));
    for (u32 t = 0; t < frameCount; ++t)
        highest *= std::fmax(std::fabs(frameTargets[t].fStart), std::fabs(frameTargets[t].fEnd));
    return highest;
}

// The targets' product per sample, held within the cap, applied to every channel.
void ApplyHeldGain(AuPipelineBuffer& buffer, const AuModulatorSampleTarget* sampleTargets, u32 sampleCount,
                   const AuModulatorFrameTarget* frameTargets, u32 frameCount, f32 cap) {
    const u32 frames = buffer.uValidFrames;
    // One gain per valid frame, the product of every target, formed before the clamp.
    auto* gain = static_cast<f32*>(alloca(sizeof(f32) * frames));
    for (u32 n = 0; n < frames; ++n)
        gain[n] = 1.0f;
    for (u32 t = 0; t < sampleCount; ++t) {
        const AuModulatorSampleTarget& target = sampleTargets[t];
        if (!target.pValues) continue;
        for (u32 n = 0; n < frames; ++n)
            gain[n] *= target.pValues[n] * target.fScale + target.fOffset;
    }
    for (u32 t = 0; t < frameCount; ++t) {
        const f32 step = (frameTargets[t].fEnd - frameTargets[t].fStart) / static_cast<f32>(frames);
        for (u32 n = 0; n < frames; ++n)
            gain[n] *= frameTargets[t].fStart + step * static_cast<f32>(n);
    }
    for (u32 n = 0; n < frames; ++n)
        gain[n] = std::fmin(std::fmax(gain[n], -cap), cap);
    for (u32 c = 0; c < buffer.NumChannels(); ++c) {
        f32* samples = buffer.GetChannel(c);
        for (u32 n = 0; n < frames; ++n)
            samples[n] *= gain[n];
    }
}

} // namespace

void CAuModulatorGainNode::Execute(AuPipelineBuffer& buffer) noexcept {
    if (!buffer.pData || !buffer.uValidFrames || !m_pInstance) return;
    IAuModulatorList* list = m_pInstance->ModulatorList();
    if (!list) return;
    u32 sampleCount = 0;
    u32 frameCount = 0;
    list->CountTargets(AU_MODULATOR_GAIN_PROPERTIES, sampleCount, frameCount);
    if (sampleCount + frameCount == 0) return;
    // Single-modulator instances skip the records: the current gain, capped only from above,
    // scales every channel including the LFE.
    if (m_pInstance->UsesSingleModulatorGain()) {
        const f32 gain = std::fmin(list->CurrentGain(AU_MODULATOR_GAIN_PROPERTIES), m_fGainCap);
        AuApplyGainRamp(buffer, gain, gain, true);
        return;
    }
    // Stack records for this call only: the audio thread takes nothing from the allocator here.
    auto* sampleTargets =
        static_cast<AuModulatorSampleTarget*>(alloca(sizeof(AuModulatorSampleTarget) * (sampleCount + 1)));
    auto* frameTargets =
        static_cast<AuModulatorFrameTarget*>(alloca(sizeof(AuModulatorFrameTarget) * (frameCount + 1)));
    // Default records (scale 1, offset 0; start and end 1) before FillTargets writes as many as
    // were counted.
    for (u32 i = 0; i < sampleCount; ++i)
        new (&sampleTargets[i]) AuModulatorSampleTarget();
    for (u32 i = 0; i < frameCount; ++i)
        new (&frameTargets[i]) AuModulatorFrameTarget();
    list->FillTargets(AU_MODULATOR_GAIN_PROPERTIES, sampleTargets, frameTargets);
    // Only when the bound passes the cap must the product be formed and clamped per sample;
    // otherwise each target is applied separately.
    if (HighestGain(sampleTargets, sampleCount, frameTargets, frameCount) > m_fGainCap) {
        ApplyHeldGain(buffer, sampleTargets, sampleCount, frameTargets, frameCount, m_fGainCap);
        return;
    }
    // Sample targets run over the maximum frames rounded down to four, which their value arrays
    // cover.
    const u32 frames = buffer.uMaxFrames & ~3u;
    const u32 channels = buffer.NumChannels();
    for (u32 t = 0; t < sampleCount; ++t) {
        const AuModulatorSampleTarget& target = sampleTargets[t];
        if (!target.pValues) continue;
        for (u32 c = 0; c < channels; ++c) {
            f32* samples = buffer.GetChannel(c);
            for (u32 n = 0; n < frames; ++n)
                samples[n] *= target.pValues[n] * target.fScale + target.fOffset;
        }
    }
    for (u32 t = 0; t < frameCount; ++t)
        AuApplyGainRamp(buffer, frameTargets[t].fStart, frameTargets[t].fEnd, true);
}
