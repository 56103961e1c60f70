/*
 * Adds planar float audio into destination buffers with a linear gain ramp across each buffer,
 * using SSE for the common layouts and plain loops elsewhere. GainVector supplies the per-lane
 * gains of four frames at a time, and ChannelQuad loads four planar channels and transposes them
 * into one row per frame. MixChannelsByMask picks the stereo, 5.1 or 7.1 interleaver from the
 * source's channel mask, mixes each channel with MixChannelRamp for the mono mask, and sends any
 * other layout through InterleaveGeneric and the AuBuildChannelOrder map. MixNChannels runs one
 * MixChannelRamp per source and destination channel pair through the gain matrices, and
 * ConvertTo16Bit has a stereo vector path with a scalar fallback.
 */
#include "voices/AuMixKernels.h"
#include "voices/AuPcm16.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// Upper bound on the entries of a channel order map: AuBuildChannelOrder clamps its count to this,
// so callers size their offset arrays with it.
constexpr u32 kMaxOrderChannels = 32;

// The four-lane gains of frames k .. k+3 and their advance per group of four.
struct GainVector {
    __m128 gains;
    __m128 advance;

    // Lane i starts at start + i x step, and each group advances by 4 x step. For example start 1
    // and step 0.25 give 1, 1.25, 1.5, 1.75, then 2, 2.25, 2.5, 2.75.
    GainVector(f32 start, f32 step)
        : gains(
              _mm_add_ps(_mm_set1_ps(start), _mm_mul_ps(_mm_set1_ps(step), _mm_setr_ps(0.f, 1.f, 2.f, 3.f)))),
          advance(_mm_set1_ps(4.0f * step)) {}
    // Returns the gains of the current four frames and moves on to the next four, so it must be
    // called exactly once per group of four frames.
    __m128 Next() {
        const __m128 current = gains;
        gains = _mm_add_ps(gains, advance);
        return current;
    }
};

// Both the load and the store are aligned, so out must be 16-byte aligned.
inline void AddTo(f32* out, __m128 value) {
    _mm_store_ps(out, _mm_add_ps(_mm_load_ps(out), value));
}

// Four planar channels read four frames at a time: transposed, each row is one frame's four samples.
struct ChannelQuad {
    const f32* channels[4];

    ChannelQuad(const AuPipelineBuffer& planar, u32 c0, u32 c1, u32 c2, u32 c3)
        : channels{planar.GetChannel(c0), planar.GetChannel(c1), planar.GetChannel(c2),
                   planar.GetChannel(c3)} {}
    // After the transpose, r0 holds frame k's samples of channels[0..3], r1 holds frame k+1's, and
    // so on. k must be a multiple of 4 and the channel pointers 16-byte aligned.
    void Frames(u32 k, __m128 g, __m128& r0, __m128& r1, __m128& r2, __m128& r3) const {
        r0 = _mm_mul_ps(_mm_load_ps(channels[0] + k), g);
        r1 = _mm_mul_ps(_mm_load_ps(channels[1] + k), g);
        r2 = _mm_mul_ps(_mm_load_ps(channels[2] + k), g);
        r3 = _mm_mul_ps(_mm_load_ps(channels[3] + k), g);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    }
};

inline i16 Saturate16(i32 value) {
    return static_cast<i16>(std::clamp(value, -32768, 32767));
}

inline __m128 NanToZero(__m128 v) {
    // An ordered compare of a lane with itself is all ones unless the lane is NaN, so the AND
    // zeroes only the NaN lanes.
    return _mm_and_ps(v, _mm_cmpord_ps(v, v));
}

// Any layout by the channel order map: g ramps per frame in double precision.
void InterleaveGeneric(const AuPipelineBuffer& src, u32 frames, f32* out, f32 start, f32 end) {
    u32 offsets[kMaxOrderChannels];
    const u32 channels = AuBuildChannelOrder(src.channelConfig, src.uMaxFrames, offsets);
    // The ramp is accumulated in double and reaches start + (frames - 1) x step on the last frame.
    // For example start 0, end 1 and 4 frames give gains 0, 0.25, 0.5 and 0.75. Zero frames give
    // step 0, and the loop does not run.
    const f64 step = frames ? (static_cast<f64>(end) - start) / frames : 0.0;
    f64 gain = start;
    for (u32 frame = 0; frame < frames; ++frame) {
        const f32 g = static_cast<f32>(gain);
        // Interleaved frames are `channels` floats apart.
        f32* outFrame = out + static_cast<size_t>(frame) * channels;
        for (u32 c = 0; c < channels; ++c)
            outFrame[c] += src.pData[offsets[c] + frame] * g;
        gain += step;
    }
}

} // namespace

// Without an LFE the map is the identity. With one, the fronts come first, then the last planar
// slot (the LFE), then the rest. For example 5.1 with a centre gives planar channels 0, 1, 2, 5,
// 3, 4, each scaled by stride.
u32 AuBuildChannelOrder(AuChannelConfig config, u32 stride, u32* offsets) {
    const u32 channels = std::min(config.NumChannels(), kMaxOrderChannels);
    if (!config.HasLFE()) {
        for (u32 c = 0; c < channels; ++c)
            offsets[c] = c * stride;
        return channels;
    }
    // One slot is kept back for the LFE, so a layout of only two channels with an LFE gets one
    // front, then the LFE.
    const u32 fronts = std::min(config.HasCenter() ? 3u : 2u, channels - 1);
    u32 out = 0;
    for (u32 c = 0; c < fronts; ++c)
        offsets[out++] = c * stride;
    offsets[out++] = (channels - 1) * stride;
    for (u32 c = fronts; c + 1 < channels; ++c)
        offsets[out++] = c * stride;
    return channels;
}

f32* MixChannelRamp(const f32* src, f32* dst, f32 start, f32 step, u32 frames) noexcept {
    // Constant gain path. A zero gain returns without touching dst. Both paths step eight frames
    // per pass, which is why frames must be a multiple of 8.
    if (step == 0.0f) {
        if (start == 0.0f) return dst;
        const __m128 gain = _mm_set1_ps(start);
        for (u32 i = 0; i < frames; i += 8) {
            AddTo(dst + i, _mm_mul_ps(_mm_load_ps(src + i), gain));
            AddTo(dst + i + 4, _mm_mul_ps(_mm_load_ps(src + i + 4), gain));
        }
        return dst;
    }
    // low covers frames i..i+3 and high covers i+4..i+7, and both advance by 8 x step. For example
    // start 0 and step 0.1 give low 0, 0.1, 0.2, 0.3 and high 0.4 to 0.7, and low then continues
    // at 0.8.
    __m128 low =
        _mm_add_ps(_mm_set1_ps(start), _mm_mul_ps(_mm_set1_ps(step), _mm_setr_ps(0.f, 1.f, 2.f, 3.f)));
    __m128 high = _mm_add_ps(low, _mm_set1_ps(4.0f * step));
    const __m128 advance = _mm_set1_ps(8.0f * step);
    for (u32 i = 0; i < frames; i += 8) {
        AddTo(dst + i, _mm_mul_ps(_mm_load_ps(src + i), low));
        AddTo(dst + i + 4, _mm_mul_ps(_mm_load_ps(src + i + 4), high));
        low = _mm_add_ps(low, advance);
        high = _mm_add_ps(high, advance);
    }
    return dst;
}

void InterleaveStereoRamp(const AuRamp& ramp, const AuPipelineBuffer& planar, f32* out, f32 start,
                          f32 step) noexcept {
    const f32* left = planar.GetChannel(0);
    const f32* right = planar.GetChannel(1);
    GainVector gain(start, step);
    // Four stereo frames fill eight interleaved floats.
    for (u32 k = 0; k < ramp.uFrames; k += 4, out += 8) {
        const __m128 g = gain.Next();
        const __m128 l = _mm_mul_ps(_mm_load_ps(left + k), g);
        const __m128 r = _mm_mul_ps(_mm_load_ps(right + k), g);
        // The low unpack gives L0 R0 L1 R1 and the high unpack gives L2 R2 L3 R3.
        AddTo(out, _mm_unpacklo_ps(l, r));
        AddTo(out + 4, _mm_unpackhi_ps(l, r));
    }
}

void Interleave51Ramp(const AuRamp& ramp, const AuPipelineBuffer& planar, f32* out, f32 start,
                      f32 step) noexcept {
    // Planar channel 5 is the LFE, so each transposed row reads FL FR FC LFE.
    const ChannelQuad fronts(planar, 0, 1, 2, 5);
    const f32* sl = planar.GetChannel(3);
    const f32* sr = planar.GetChannel(4);
    GainVector gain(start, step);
    // Four frames are 24 floats: rows FL FR FC LFE transposed give each frame's first four, the
    // side pairs fill the gaps between them.
    for (u32 k = 0; k < ramp.uFrames; k += 4, out += 24) {
        const __m128 g = gain.Next();
        __m128 t0, t1, t2, t3;
        fronts.Frames(k, g, t0, t1, t2, t3);
        const __m128 l = _mm_mul_ps(_mm_load_ps(sl + k), g);
        const __m128 r = _mm_mul_ps(_mm_load_ps(sr + k), g);
        const __m128 sides01 = _mm_unpacklo_ps(l, r);
        const __m128 sides23 = _mm_unpackhi_ps(l, r);
        AddTo(out, t0);
        // movelh gives SL0 SR0 FL1 FR1, and the movehl at out + 8 gives FC1 LFE1 SL1 SR1. Each
        // frame thus comes out as FL FR FC LFE SL SR.
        AddTo(out + 4, _mm_movelh_ps(sides01, t1));
        AddTo(out + 8, _mm_movehl_ps(sides01, t1));
        AddTo(out + 12, t2);
        AddTo(out + 16, _mm_movelh_ps(sides23, t3));
        AddTo(out + 20, _mm_movehl_ps(sides23, t3));
    }
}

void Interleave71Ramp(const AuRamp& ramp, const AuPipelineBuffer& planar, f32* out, f32 start,
                      f32 step) noexcept {
    // The fronts take the LFE from planar channel 7, and the backs are planar 3 to 6. Each frame
    // comes out as the front row followed by the back row, eight floats in the order
    // AuBuildChannelOrder gives.
    const ChannelQuad fronts(planar, 0, 1, 2, 7);
    const ChannelQuad backs(planar, 3, 4, 5, 6);
    GainVector gain(start, step);
    for (u32 k = 0; k < ramp.uFrames; k += 4, out += 32) {
        const __m128 g = gain.Next();
        __m128 a0, a1, a2, a3, b0, b1, b2, b3;
        fronts.Frames(k, g, a0, a1, a2, a3);
        backs.Frames(k, g, b0, b1, b2, b3);
        AddTo(out, a0);
        AddTo(out + 4, b0);
        AddTo(out + 8, a1);
        AddTo(out + 12, b1);
        AddTo(out + 16, a2);
        AddTo(out + 20, b2);
        AddTo(out + 24, a3);
        AddTo(out + 28, b3);
    }
}

void MixChannelsByMask(const AuRamp& ramp, const AuPipelineBuffer& src, AuPipelineBuffer& dst, f32 start,
                       f32 end) noexcept {
    // Per-frame step from the ramp's precomputed inverse. A ramp of zero frames has inverse 0 and
    // so step 0.
    const f32 step = (end - start) * ramp.fInvFrames;
    switch (src.channelConfig.ChannelMask()) {
    case AU_SPEAKER_SETUP_STEREO:
        InterleaveStereoRamp(ramp, src, dst.pData, start, step);
        break;
    case AU_SPEAKER_SETUP_5POINT1:
        Interleave51Ramp(ramp, src, dst.pData, start, step);
        break;
    case AU_SPEAKER_SETUP_7POINT1:
        Interleave71Ramp(ramp, src, dst.pData, start, step);
        break;
    case AU_SPEAKER_SETUP_MONO:
        // One channel: planar and interleaved are the same layout.
        for (u32 c = 0; c < src.NumChannels(); ++c)
            MixChannelRamp(src.GetChannel(c), dst.pData + static_cast<size_t>(c) * ramp.uFrames, start, step,
                           ramp.uFrames);
        break;
    default:
        // The generic path takes the end gain and derives its own step in double.
        InterleaveGeneric(src, ramp.uFrames, dst.pData, start, end);
        break;
    }
}

void ConvertTo16Bit(const f32* src, u32 stride, i16* dst, u32 frames, AuChannelConfig config, f32 start,
                    f32 end) noexcept {
    const f64 step = frames ? (static_cast<f64>(end) - start) / frames : 0.0;
    // The vector path needs exactly two stereo channels, whole groups of four frames and a 16-byte
    // aligned dst for the aligned 16-bit load and store. The source is read with unaligned loads.
    if (config.ChannelMask() == AU_SPEAKER_SETUP_STEREO && config.NumChannels() == 2 && frames % 4 == 0 &&
        reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
        // Four frames per step: scale, limit, round and pack both channels, then add with saturation.
        const f32* left = src;
        const f32* right = src + stride;
        const __m128 scale = _mm_set1_ps(32767.0f);
        const __m128 low = _mm_set1_ps(-32768.0f);
        const __m128 high = _mm_set1_ps(32767.0f);
        f64 gain = start;
        for (u32 k = 0; k < frames; k += 4) {
            // Each lane's gain comes from the double accumulator and is premultiplied by the 32767
            // scale.
            const __m128 g = _mm_mul_ps(
                scale, _mm_setr_ps(static_cast<f32>(gain), static_cast<f32>(gain + step),
                                   static_cast<f32>(gain + 2 * step), static_cast<f32>(gain + 3 * step)));
            gain += 4 * step;
            // NaN lanes are zeroed before the clamp to [-32768, 32767], so the conversion never
            // sees a NaN.
            const __m128 l =
                _mm_min_ps(_mm_max_ps(NanToZero(_mm_mul_ps(_mm_loadu_ps(left + k), g)), low), high);
            const __m128 r =
                _mm_min_ps(_mm_max_ps(NanToZero(_mm_mul_ps(_mm_loadu_ps(right + k), g)), low), high);
            // The conversion rounds under the current SSE rounding mode, which is round to nearest
            // by default.
            const __m128i li = _mm_cvtps_epi32(l);
            const __m128i ri = _mm_cvtps_epi32(r);
            // The unpacks order the 32-bit values L0 R0 L1 R1 and L2 R2 L3 R3, and the saturating
            // pack turns them into eight interleaved 16-bit samples.
            const __m128i interleaved =
                _mm_packs_epi32(_mm_unpacklo_epi32(li, ri), _mm_unpackhi_epi32(li, ri));
            // Each frame takes two 16-bit samples, so frame k starts at dst + 2k.
            __m128i* out = reinterpret_cast<__m128i*>(dst + 2 * k);
            // The add saturates, so mixing into existing samples clamps at the 16-bit limits
            // rather than wrapping.
            _mm_store_si128(out, _mm_adds_epi16(_mm_load_si128(out), interleaved));
        }
        return;
    }
    AuMixReference::ConvertTo16Bit(src, stride, dst, frames, config, start, end);
}

void AuHoldToFullScale(f32* samples, u32 count) noexcept {
    for (u32 i = 0; i < count; ++i) {
        const f32 s = samples[i];
        // NaN fails both comparisons and reaches the isnan test, which gives 0. Infinities clamp
        // to ±1.
        samples[i] = s > 1.0f ? 1.0f : s < -1.0f ? -1.0f : std::isnan(s) ? 0.0f : s;
    }
}

void MixOneChannel(const f32* src, AuPipelineBuffer& dst, u32 dstChannels, const f32* previousRow,
                   const f32* currentRow, AuGainPair gains, f32 rampStep, u32 frames) noexcept {
    for (u32 o = 0; o < dstChannels; ++o) {
        // Each destination channel ramps from its previous matrix entry times the previous gain to
        // its current entry times the current gain. rampStep is the per-frame fraction of that
        // difference, such as 1 / frames.
        const f32 start = previousRow[o] * gains.fPrevious;
        const f32 end = currentRow[o] * gains.fCurrent;
        MixChannelRamp(src, dst.GetChannel(o), start, (end - start) * rampStep, frames);
    }
}

void MixNChannels(const AuPipelineBuffer& src, AuPipelineBuffer& dst, AuGainPair gains,
                  const f32* previousMatrix, const f32* currentMatrix, f32 rampStep, u32 frames) noexcept {
    // The LFEs are left out of these counts and handled after the loop. Source channel i reads
    // matrix row i.
    const u32 srcChannels = src.channelConfig.WithoutLFE().NumChannels();
    const u32 dstChannels = dst.channelConfig.WithoutLFE().NumChannels();
    // Rows are padded to four floats: six destination channels give a stride of 8.
    const u32 rowStride = AuMatrixRowStride(dst.NumChannels());
    for (u32 i = 0; i < srcChannels; ++i)
        MixOneChannel(src.GetChannel(i), dst, dstChannels, previousMatrix + i * rowStride,
                      currentMatrix + i * rowStride, gains, rampStep, frames);
    if (src.channelConfig.HasLFE() && dst.channelConfig.HasLFE()) {
        // The last row and last column hold the LFE-to-LFE gain. For example 6 source and 6
        // destination channels give 5 x 8 + 5 = 45.
        const u32 entry = (src.NumChannels() - 1) * rowStride + dst.NumChannels() - 1;
        const f32 start = previousMatrix[entry] * gains.fPrevious;
        const f32 end = currentMatrix[entry] * gains.fCurrent;
        MixChannelRamp(src.GetLFE(), dst.GetLFE(), start, (end - start) * rampStep, frames);
    }
    // Narrowed to the field's 16 bits.
    dst.uValidFrames = static_cast<u16>(frames);
}

namespace AuMixReference {

void MixChannelRamp(const f32* src, f32* dst, f32 start, f32 step, u32 frames) {
    // The gain is computed from the frame index here, not accumulated.
    for (u32 i = 0; i < frames; ++i)
        dst[i] += src[i] * (start + static_cast<f32>(i) * step);
}

void InterleaveRamp(const AuPipelineBuffer& planar, u32 frames, f32* out, f32 start, f32 step) {
    u32 offsets[kMaxOrderChannels];
    // A planar channel's stride is the buffer's maximum frame count.
    const u32 channels = AuBuildChannelOrder(planar.channelConfig, planar.uMaxFrames, offsets);
    for (u32 frame = 0; frame < frames; ++frame) {
        const f32 gain = start + static_cast<f32>(frame) * step;
        for (u32 c = 0; c < channels; ++c)
            out[frame * channels + c] += planar.pData[offsets[c] + frame] * gain;
    }
}

void ConvertTo16Bit(const f32* src, u32 stride, i16* dst, u32 frames, AuChannelConfig config, f32 start,
                    f32 end) {
    u32 offsets[kMaxOrderChannels];
    const u32 channels = AuBuildChannelOrder(config, stride, offsets);
    const f64 step = frames ? (static_cast<f64>(end) - start) / frames : 0.0;
    f64 gain = start;
    for (u32 frame = 0; frame < frames; ++frame) {
        const f32 g = static_cast<f32>(gain);
        for (u32 c = 0; c < channels; ++c) {
            i16& out = dst[frame * channels + c];
            // The existing sample and the converted value are summed in i32 and then clamped to 16
            // bits.
            out = Saturate16(out + AuToPcm16(src[offsets[c] + frame] * g * 32767.0f));
        }
        gain += step;
    }
}

} // namespace AuMixReference
