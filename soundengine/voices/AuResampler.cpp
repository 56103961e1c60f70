/*
 * Converts 16-bit interleaved or 32-bit planar input to planar float output at another rate. It
 * moves a 16.16 position through the input and interpolates linearly between neighbouring frames.
 * CAuResampler keeps the position, the current and target steps, the ramp counter and the last
 * consumed frame from one call to the next. Execute picks a kernel from g_pfResamplers by state
 * (copy, fixed step, ramp) and channel column, and repeats until the output is full or the input
 * runs out. SetPitch turns cents into a step, either jumping to it or ramping toward it.
 * InitKernels swaps in SSE2 kernels for 16-bit mono and stereo.
 */
#include "voices/AuResampler.h"

#include "core/AuCpuInfo.h"

#include <AU/MemoryMgr.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Scales a 16-bit sample to about ±1, so -32768 maps to exactly -1.0.
constexpr f32 kInv32768 = 3.0517578e-5f;
// A 16.16 interpolation of 16-bit samples has 2^31 as full scale, so this brings it to the same ±1
// range as kInv32768.
constexpr f32 kInv2Pow31 = 4.656613e-10f;
constexpr f32 kInv65536 = 1.5258789e-5f;
// One octave is 1200 cents. Exp2 of cents times this is the pitch's rate factor, e.g. 1200 cents
// gives 2.0.
constexpr f32 kCentsToOctaves = 0.00083333335f;
// Matches the u8 channel count and sizes the stack arrays of output pointers and saved frames.
constexpr u32 kMaxChannels = 255;
// The ramp lasts 1024 frames at this rate; lower rates step the counter faster.
constexpr u32 kRampRate = 48000;
// One call takes at most this many input frames, so that the position (below frames x 1.0 plus one
// step) stays inside 32 bits; the rest waits for the next call.
constexpr u32 kMaxInputFrames = (0xFFFFFFFFu - AU_RESAMPLER_MAX_STEP) / AU_RESAMPLER_UNITY;
// The copies convert this many samples at a time through the stack before reordering them.
constexpr u32 kCopyScratch = 1024;

// 16-bit samples, interleaved; the output of a*(1-f) + b*f in 16.16 is at most 2^31 in magnitude
// for any samples and fraction, so it never leaves 32 bits.
struct Pcm16 {
    using Sample = i16;
    // Points at the first unconsumed frame; frame f of channel c is at f × channels + c.
    const i16* pSrc;
    u32 uChannels;
    Pcm16(const AuPipelineBuffer& in, u32 offset, u32 channels)
        : pSrc(reinterpret_cast<const i16*>(in.pData) + static_cast<size_t>(offset) * channels),
          uChannels(channels) {}
    i16 At(u32 channel, u32 frame) const { return pSrc[static_cast<size_t>(frame) * uChannels + channel]; }
    // Example: a = 0, b = 32767, fraction 32768 (one half) gives 32767 × 32768 × 2^-31, about
    // 0.49998.
    static f32 Lerp(i16 a, i16 b, u32 fraction) {
        return static_cast<f32>(i32{a} * static_cast<i32>(AU_RESAMPLER_UNITY - fraction) +
                                i32{b} * static_cast<i32>(fraction)) *
               kInv2Pow31;
    }
};

// 32-bit floats, planar with the buffer's stride.
struct Float32 {
    using Sample = f32;
    const f32* pSrc;
    u32 uStride;
    // Planar: each channel is a run of uMaxFrames floats, and the offset skips consumed frames
    // within every run.
    Float32(const AuPipelineBuffer& in, u32 offset, u32) : pSrc(in.pData + offset), uStride(in.uMaxFrames) {}
    f32 At(u32 channel, u32 frame) const { return pSrc[static_cast<size_t>(channel) * uStride + frame]; }
    static f32 Lerp(f32 a, f32 b, u32 fraction) {
        return a + (b - a) * (static_cast<f32>(fraction) * kInv65536);
    }
};

inline i16 ToPcm16(f32 value) {
    // Scales by 32767, not 32768, so ±1.0 maps inside the 16-bit range and the clamp only catches
    // values past full scale.
    return static_cast<i16>(std::clamp(value * 32767.0f, -32768.0f, 32767.0f));
}

inline void ConvertScalar(const i16* src, f32* dst, u32 count) {
    for (u32 i = 0; i < count; ++i)
        dst[i] = static_cast<f32>(src[i]) * kInv32768;
}

// Eight samples per step: two four-lane conversions of one 128-bit load.
inline void ConvertSimd(const i16* src, f32* dst, u32 count) {
    const __m128 scale = _mm_set1_ps(kInv32768);
    u32 i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i pcm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Unpacking a register with itself puts each sample in both halves of a 32-bit lane, and
        // the arithmetic shift by 16 leaves it sign-extended.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(pcm, pcm), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(pcm, pcm), 16);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
    // The tail of fewer than eight samples goes through the scalar loop.
    ConvertScalar(src + i, dst + i, count - i);
}

// Four 16-bit interpolations a * (1 - f) + b * f in 16.16, exactly as Pcm16::Lerp: `pairs` holds
// a in the low and b in the high half of each lane, a * 65536 + (b - a) * f is the same sum, and
// wraps in 32 bits to the same exact result. SSE2 has no 32-bit multiply, so lanes 0 and 2 and
// lanes 1 and 3 take one unsigned 64-bit multiply each: the low halves are the same.
inline __m128 LerpPcm16x4(__m128i pairs, __m128i fractions) {
    // Shifting left then arithmetically right sign-extends the low half, a; d is b - a.
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
    const __m128i d = _mm_sub_epi32(_mm_srai_epi32(pairs, 16), a);
    const __m128i even = _mm_mul_epu32(d, fractions);
    // The byte shift moves lanes 1 and 3 into the even slots that _mm_mul_epu32 reads.
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(d, 4), _mm_srli_si128(fractions, 4));
    // Each shuffle takes the low 32 bits of both 64-bit products, and the unpack interleaves them
    // back into lane order 0, 1, 2, 3.
    const __m128i products = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                                _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    // Shifting pairs left by 16 keeps only a, times 65536, so adding d × f gives a × (65536 - f) +
    // b × f.
    const __m128i sums = _mm_add_epi32(_mm_slli_epi32(pairs, 16), products);
    return _mm_mul_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(kInv2Pow31));
}

// The frames i and i + 1 of a mono 16-bit input as one 32-bit word, i in the low half.
inline u32 Pcm16Pair(const i16* src, u32 i) {
    u32 pair;
    // Reading through memcpy allows an unaligned 32-bit load without breaking aliasing rules. The
    // low half is frame i on a little-endian target.
    memcpy(&pair, src + i, sizeof(pair));
    return pair;
}

} // namespace

u32 AuPlanarChannel(AuChannelConfig config, u32 interleaved) {
    if (!config.HasLFE()) return interleaved;
    // The LFE's interleaved index is the number of set bits among the mask's lowest three. Planar
    // layout moves the LFE to the last channel and shifts the channels after it down by one.
    // Example: six channels with all three low bits set gives lfe = 3, so interleaved 3 goes to
    // planar 5, 4 goes to 3 and 5 goes to 4.
    const u32 lfe = static_cast<u32>(__builtin_popcount(config.ChannelMask() & 0x7));
    if (interleaved < lfe) return interleaved;
    if (interleaved == lfe) return config.NumChannels() - 1;
    return interleaved - 1;
}

struct AuResamplerKernels {
    // One call's view of the input and the output: the input frames after the consumed ones, the
    // last frame of the previous buffer and the output channels after the frames already produced
    // (16-bit channels reordered). kChannels 0 takes the resampler's count.
    template <class Src, u32 kChannels> struct Pass {
        const u32 channels;
        const Src src;
        const typename Src::Sample* const prev;
        const u32 wanted;
        const u32 frames;
        f32* dst[kMaxChannels];

        // wanted is the output space left this call (0 when the output already holds uMaxFrames).
        // frames is the unconsumed input, capped by kMaxInputFrames.
        Pass(const CAuResampler& r, const AuPipelineBuffer& in, const AuPipelineBuffer& out)
            : channels(kChannels ? kChannels : r.m_uChannels), src(in, r.m_uInputOffset, channels),
              prev(static_cast<const typename Src::Sample*>(r.m_pStore)),
              wanted(out.uMaxFrames - std::min<u32>(r.m_uOutputFrames, out.uMaxFrames)),
              frames(std::min<u32>(in.uValidFrames, kMaxInputFrames)) {
            for (u32 c = 0; c < Channels(); ++c) {
                // Only 16-bit input is reordered; float input is already planar in the output's
                // channel order.
                const u32 planar = r.m_bFloat ? c : AuPlanarChannel(r.m_config, c);
                // Writing starts after the frames earlier calls produced, so a buffer can be
                // filled over several input buffers.
                dst[c] = out.pData + static_cast<size_t>(planar) * out.uMaxFrames + r.m_uOutputFrames;
            }
        }
        u32 Channels() const { return kChannels ? kChannels : channels; }

        // Output frame k at a position between the previous buffer's last frame and this one's first.
        void FromPrevious(u32 k, u32 position) {
            // Positions below 1.0 lie between the previous buffer's last frame, kept in m_pStore,
            // and this buffer's frame 0.
            const u32 fraction = position & 0xFFFF;
            for (u32 c = 0; c < Channels(); ++c)
                dst[c][k] = Src::Lerp(prev[c], src.At(c, 0), fraction);
        }
        // Output frame k at a position between two frames of this buffer.
        void FromInput(u32 k, u32 position) {
            // A position of n.x lies between input frames n - 1 and n. For example, 2.25 reads
            // frames 1 and 2 with fraction 0x4000.
            const u32 i = (position >> 16) - 1;
            const u32 fraction = position & 0xFFFF;
            for (u32 c = 0; c < Channels(); ++c)
                dst[c][k] = Src::Lerp(src.At(c, i), src.At(c, i + 1), fraction);
        }

        // A fixed step: writes the first output frames, those before this buffer's first frame, moving
        // `position` past them; returns how many, and in `within` how many of the rest fall between
        // two frames of this buffer.
        u32 FixedLeadIn(u32 step, u32& position, u32& within) {
            u32 before = 0;
            if (position < AU_RESAMPLER_UNITY)
                before = std::min(wanted, (AU_RESAMPLER_UNITY - position + step - 1) / step);
            for (u32 k = 0; k < before; ++k, position += step)
                FromPrevious(k, position);
            const u64 end = u64{frames} << 16;
            within = 0;
            // Counts the positions strictly below frames × 1.0, because frame i + 1 must exist.
            // Example: frames 4, position 1.0, step 1.5 gives (196607 + 98304) / 98304 = 3,
            // covering 1.0, 2.5 and 4.0.
            if (position < end)
                within = static_cast<u32>(std::min<u64>(wanted - before, (end - position - 1 + step) / step));
            return before;
        }

        // Keeps the last consumed frame, takes the consumed frames off the input and says whether
        // the output is full.
        AURESULT Finish(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out, u32 position,
                        u32 produced) const {
            // Every frame wholly behind the position is consumed. A position of 4.0 with 4 frames
            // consumes all 4, stores frame 3 and restarts at 0.0, which reproduces frame 3 on the
            // next call.
            const u32 consumed = std::min(position >> 16, frames);
            if (consumed) {
                auto* last = static_cast<typename Src::Sample*>(r.m_pStore);
                for (u32 c = 0; c < Channels(); ++c)
                    last[c] = src.At(c, consumed - 1);
                position -= consumed << 16;
                in.uValidFrames = static_cast<u16>(in.uValidFrames - consumed);
                // Once the input is emptied, the offset goes back to 0 for the next buffer.
                r.m_uInputOffset = in.uValidFrames ? r.m_uInputOffset + consumed : 0;
            }
            r.m_uPosition = position;
            const u32 total = r.m_uOutputFrames + produced;
            out.uValidFrames = static_cast<u16>(total);
            // A full output resets the produced count, so the next call starts a new output buffer
            // at frame 0.
            if (total >= out.uMaxFrames) {
                r.m_uOutputFrames = 0;
                return AuResultDataReady;
            }
            r.m_uOutputFrames = total;
            return AuResultDataNeeded;
        }
    };

    template <class Src, u32 kChannels>
    static AURESULT Fixed(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        Pass<Src, kChannels> pass(r, in, out);
        const u32 step = r.m_uCurrentStep;
        u32 position = r.m_uPosition;
        u32 b;
        // a frames lie before this buffer; b more lie between its frames; the rest of the output
        // waits for more input.
        const u32 a = pass.FixedLeadIn(step, position, b);
        // Each output frame adds the step to the position, so only its 32-bit range limits the
        // number of steps (see kMaxInputFrames).
        for (u32 k = a; k < a + b; ++k, position += step)
            pass.FromInput(k, position);
        return pass.Finish(r, in, out, position, a + b);
    }

    // Fixed for 16-bit mono and stereo, four output frames at a time between input frames; the
    // same sums as the scalar kernel, so the same output to the bit.
    template <u32 kChannels>
    static AURESULT FixedPcm16Simd(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        static_assert(kChannels == 1 || kChannels == 2);
        Pass<Pcm16, kChannels> pass(r, in, out);
        const u32 step = r.m_uCurrentStep;
        u32 position = r.m_uPosition;
        u32 b;
        const u32 a = pass.FixedLeadIn(step, position, b);
        // The source pointer already skips consumed frames, so positions index it as in the scalar
        // kernel.
        const i16* src = pass.src.pSrc;
        const __m128i low = _mm_set1_epi32(0xFFFF);
        u32 k = a;
        if (kChannels == 1) {
            // Lane j holds the position of output frame k + j; adding 4 × step per vector keeps
            // every lane in step with the scalar position, wrapping the same way.
            const __m128i offsets = _mm_setr_epi32(0, static_cast<int>(step), static_cast<int>(2 * step),
                                                   static_cast<int>(3 * step));
            // Each lane loads frames i and i + 1 as one word, which is the a/b pair LerpPcm16x4
            // expects.
            const auto pairsAt = [src, step](u32 p) {
                return _mm_setr_epi32(static_cast<int>(Pcm16Pair(src, (p >> 16) - 1)),
                                      static_cast<int>(Pcm16Pair(src, ((p + step) >> 16) - 1)),
                                      static_cast<int>(Pcm16Pair(src, ((p + 2 * step) >> 16) - 1)),
                                      static_cast<int>(Pcm16Pair(src, ((p + 3 * step) >> 16) - 1)));
            };
            const __m128i step4 = _mm_set1_epi32(static_cast<int>(4 * step));
            __m128i positions = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(position)), offsets);
            // Eight at a time: two independent chains of loads and multiplies.
            for (; k + 8 <= a + b; k += 8, position += 8 * step) {
                const __m128i pairs0 = pairsAt(position);
                const __m128i pairs1 = pairsAt(position + 4 * step);
                // The fraction is the low 16 bits of each lane's position.
                const __m128i fractions0 = _mm_and_si128(positions, low);
                positions = _mm_add_epi32(positions, step4);
                const __m128i fractions1 = _mm_and_si128(positions, low);
                positions = _mm_add_epi32(positions, step4);
                _mm_storeu_ps(pass.dst[0] + k, LerpPcm16x4(pairs0, fractions0));
                _mm_storeu_ps(pass.dst[0] + k + 4, LerpPcm16x4(pairs1, fractions1));
            }
            // Leftovers of four to seven frames take one more vector; fewer than four fall to the
            // scalar loop after the branch.
            for (; k + 4 <= a + b; k += 4, position += 4 * step) {
                _mm_storeu_ps(pass.dst[0] + k, LerpPcm16x4(pairsAt(position), _mm_and_si128(positions, low)));
                positions = _mm_add_epi32(positions, step4);
            }
        } else {
            // Two output frames per vector: each input pair of frames (L R L R) is reordered into
            // the lanes (L L') (R R'), so the lanes come out as left, right, left, right.
            const auto frames = [src](u32 p, u32 q) {
                __m128i both = _mm_unpacklo_epi64(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2 * ((p >> 16) - 1))),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2 * ((q >> 16) - 1))));
                // The shuffles turn L, R, L', R' within each half into L, L', R, R', so lane 0
                // pairs the left frames and lane 1 the right ones.
                both = _mm_shufflelo_epi16(both, _MM_SHUFFLE(3, 1, 2, 0));
                return _mm_shufflehi_epi16(both, _MM_SHUFFLE(3, 1, 2, 0));
            };
            const auto fractionsOf = [low](u32 p, u32 q) {
                // Both channels of an output frame share its fraction, so each position fills two
                // lanes.
                return _mm_and_si128(_mm_setr_epi32(static_cast<int>(p), static_cast<int>(p),
                                                    static_cast<int>(q), static_cast<int>(q)),
                                     low);
            };
            for (; k + 4 <= a + b; k += 4, position += 4 * step) {
                const u32 p1 = position + step, p2 = position + 2 * step, p3 = position + 3 * step;
                const __m128 first = LerpPcm16x4(frames(position, p1), fractionsOf(position, p1));
                const __m128 second = LerpPcm16x4(frames(p2, p3), fractionsOf(p2, p3));
                // Lanes 0 and 2 of each result are left samples, and lanes 1 and 3 are right
                // samples, for four consecutive output frames.
                _mm_storeu_ps(pass.dst[0] + k, _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(pass.dst[1] + k, _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
        // The scalar tail finishes whatever is left, so results match Fixed even for counts that
        // are not multiples of four.
        for (; k < a + b; ++k, position += step)
            pass.FromInput(k, position);
        return pass.Finish(r, in, out, position, a + b);
    }

    // As Fixed, with the step moving from current to target by a running sum over the ramp.
    template <class Src, u32 kChannels>
    static AURESULT Ramp(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        Pass<Src, kChannels> pass(r, in, out);
        const u32 increment = r.m_uRampIncrement;
        // Execute ends the ramp once the counter reaches AU_RESAMPLER_RAMP; the clamp keeps a
        // counter that overshot from extrapolating.
        u32 counter = std::min(r.m_uRampCounter, AU_RESAMPLER_RAMP);
        // Rounded up, so that an increment that does not divide the ramp still ends it.
        const u32 limit = std::min(pass.wanted, (AU_RESAMPLER_RAMP - counter + increment - 1) / increment);
        const i64 delta = i64{r.m_uTargetStep} - i64{r.m_uCurrentStep};
        // sum is the step times AU_RESAMPLER_RAMP, so sum >> 10 is current + delta × counter /
        // RAMP. Example: current 65536, target 131072, counter 1, increment 1 gives an advance of
        // 65600.
        i64 sum = i64{r.m_uCurrentStep} * AU_RESAMPLER_RAMP + delta * counter;
        u32 position = r.m_uPosition;
        u32 k = 0;
        // The counter moves before the position, so the step taken after frame k is the one at the
        // next counter value.
        auto advance = [&] {
            counter += increment;
            sum += delta * increment;
            position += static_cast<u32>(sum >> 10);
        };
        // Frames before this buffer come first, then frames between input frames. The loops stop
        // once the input would run out, and k counts what was written.
        for (; k < limit && position < AU_RESAMPLER_UNITY; ++k, advance())
            pass.FromPrevious(k, position);
        const u64 end = u64{pass.frames} << 16;
        for (; k < limit && position < end; ++k, advance())
            pass.FromInput(k, position);
        // Saved even when the ramp is unfinished, so the next call resumes partway along it.
        r.m_uRampCounter = counter;
        return pass.Finish(r, in, out, position, k);
    }

    // Step 1.0 on a whole position: frame i of the input is output frame i. The previous frame is
    // due first when the position stands on it.
    template <class Src, class Copy>
    static AURESULT CopyFrames(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out,
                               Copy copy) noexcept {
        Pass<Src, 0> pass(r, in, out);
        const u32 wanted = pass.wanted;
        const u32 frames = pass.frames;
        u32 position = r.m_uPosition;
        u32 k = 0;
        // A position of 0.0 stands on the previous buffer's last frame. Lerp with both ends equal
        // and fraction 0 just converts that stored sample to float.
        if (position < AU_RESAMPLER_UNITY && wanted) {
            for (u32 c = 0; c < pass.channels; ++c)
                pass.dst[c][0] = Src::Lerp(pass.prev[c], pass.prev[c], 0);
            position += AU_RESAMPLER_UNITY;
            k = 1;
        }
        const u32 first = (position >> 16) - 1;
        // Example: position 1.0, 256 frames and 200 wanted copies frames 0 to 199 and leaves
        // position at 201.0. Finish then consumes 201 frames, stores frame 200 and sets position
        // to 0.0, so the next call outputs frame 200 from the store first.
        const u32 n = first < frames ? std::min(wanted - k, frames - first) : 0;
        if (n) copy(pass.src, first, n, pass.dst, k);
        position += n << 16;
        return pass.Finish(r, in, out, position, k + n);
    }

    template <bool kSimd>
    static AURESULT Copy16(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        return CopyFrames<Pcm16>(r, in, out, [](const Pcm16& src, u32 first, u32 n, f32** dst, u32 at) {
            // src.pSrc already points past consumed frames, and first skips the frames the
            // position has passed.
            const u32 channels = src.uChannels;
            const i16* from = src.pSrc + static_cast<size_t>(first) * channels;
            if (channels == 1) {
                kSimd ? ConvertSimd(from, dst[0] + at, n) : ConvertScalar(from, dst[0] + at, n);
                return;
            }
            // Interleaved floats first, then each channel to its planar place (the LFE last).
            f32 scratch[kCopyScratch];
            // Example: 6 channels convert 170 frames (1020 samples) per pass. The max keeps at
            // least one frame for any channel count.
            const u32 chunk = std::max<u32>(kCopyScratch / channels, 1);
            for (u32 done = 0; done < n;) {
                const u32 count = std::min(chunk, n - done);
                const i16* run = from + static_cast<size_t>(done) * channels;
                kSimd ? ConvertSimd(run, scratch, count * channels)
                      : ConvertScalar(run, scratch, count * channels);
                for (u32 c = 0; c < channels; ++c) {
                    f32* to = dst[c] + at + done;
                    for (u32 i = 0; i < count; ++i)
                        to[i] = scratch[i * channels + c];
                }
                done += count;
            }
        });
    }

    template <bool kSimd>
    static AURESULT Copy16Stereo(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        return CopyFrames<Pcm16>(r, in, out, [](const Pcm16& src, u32 first, u32 n, f32** dst, u32 at) {
            const i16* from = src.pSrc + static_cast<size_t>(first) * 2;
            f32* left = dst[0] + at;
            f32* right = dst[1] + at;
            u32 i = 0;
            if (kSimd) {
                const __m128 scale = _mm_set1_ps(kInv32768);
                for (; i + 4 <= n; i += 4) {
                    const __m128i pcm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * i));
                    // lo holds L0 R0 L1 R1 and hi holds L2 R2 L3 R3; the shuffles below gather the
                    // even and odd lanes into left and right.
                    const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(pcm, pcm), 16));
                    const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(pcm, pcm), 16));
                    _mm_storeu_ps(left + i,
                                  _mm_mul_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), scale));
                    _mm_storeu_ps(right + i,
                                  _mm_mul_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), scale));
                }
            }
            for (; i < n; ++i) {
                left[i] = static_cast<f32>(from[2 * i]) * kInv32768;
                right[i] = static_cast<f32>(from[2 * i + 1]) * kInv32768;
            }
        });
    }

    static AURESULT CopyFloat(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
        return CopyFrames<Float32>(r, in, out, [&r](const Float32& src, u32 first, u32 n, f32** dst, u32 at) {
            // Float channels are already planar in output order, so each channel's run is one
            // block copy.
            for (u32 c = 0; c < r.m_uChannels; ++c)
                memcpy(dst[c] + at, src.pSrc + static_cast<size_t>(c) * src.uStride + first, n * sizeof(f32));
        });
    }
};

namespace AuResampleCopies {
AURESULT Copy16(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Copy16<false>(r, in, out);
}
AURESULT Copy16Simd(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Copy16<true>(r, in, out);
}
AURESULT Copy16Stereo(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Copy16Stereo<false>(r, in, out);
}
AURESULT Copy16StereoSimd(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Copy16Stereo<true>(r, in, out);
}
AURESULT Fixed16(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Fixed<Pcm16, 1>(r, in, out);
}
AURESULT Fixed16Simd(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::FixedPcm16Simd<1>(r, in, out);
}
AURESULT Fixed16Stereo(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::Fixed<Pcm16, 2>(r, in, out);
}
AURESULT Fixed16StereoSimd(CAuResampler& r, AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    return AuResamplerKernels::FixedPcm16Simd<2>(r, in, out);
}
} // namespace AuResampleCopies

using K = AuResamplerKernels;

// Rows of eight, indexed by m_eState × 8 + m_uColumn. Columns 0 to 3 are 16-bit with 1, 2, 3–4 and
// more channels, and columns 4 to 7 are float with the same counts. Channel count 0 makes a kernel
// take the count at run time. Until InitKernels runs, the 16-bit copy and fixed entries are the
// scalar versions.
AuResampleKernel g_pfResamplers[24] = {
    // step 1.0
    &AuResampleCopies::Copy16, &AuResampleCopies::Copy16Stereo, &AuResampleCopies::Copy16,
    &AuResampleCopies::Copy16, &K::CopyFloat, &K::CopyFloat, &K::CopyFloat, &K::CopyFloat,
    // fixed step
    &AuResampleCopies::Fixed16, &AuResampleCopies::Fixed16Stereo, &K::Fixed<Pcm16, 0>, &K::Fixed<Pcm16, 0>,
    &K::Fixed<Float32, 1>, &K::Fixed<Float32, 2>, &K::Fixed<Float32, 0>, &K::Fixed<Float32, 0>,
    // ramping
    &K::Ramp<Pcm16, 1>, &K::Ramp<Pcm16, 2>, &K::Ramp<Pcm16, 0>, &K::Ramp<Pcm16, 0>, &K::Ramp<Float32, 1>,
    &K::Ramp<Float32, 2>, &K::Ramp<Float32, 0>, &K::Ramp<Float32, 0>};

void CAuResampler::InitKernels() {
    // Only the 16-bit mono and stereo copy and fixed-step slots have SSE2 versions; ramp and float
    // kernels are always scalar.
    const bool simd = CAuCpuInfo::Get()->HasFeature(AuCpuFeatureSSE2);
    const AuResampleKernel copy = simd ? &AuResampleCopies::Copy16Simd : &AuResampleCopies::Copy16;
    g_pfResamplers[0] = g_pfResamplers[2] = g_pfResamplers[3] = copy;
    g_pfResamplers[1] = simd ? &AuResampleCopies::Copy16StereoSimd : &AuResampleCopies::Copy16Stereo;
    g_pfResamplers[8] = simd ? &AuResampleCopies::Fixed16Simd : &AuResampleCopies::Fixed16;
    g_pfResamplers[9] = simd ? &AuResampleCopies::Fixed16StereoSimd : &AuResampleCopies::Fixed16Stereo;
}

AURESULT CAuResampler::Init(const AuResamplerFormat& format, u32 outputRate) {
    Term();
    m_uInputOffset = m_uOutputFrames = 0;
    // 1.0 stands exactly on input frame 0, so the first output is the first input frame.
    m_uPosition = AU_RESAMPLER_UNITY;
    m_uCurrentStep = m_uTargetStep = 0;
    m_uRampCounter = AU_RESAMPLER_RAMP;
    m_fPitch = 0.0f;
    // A step of 0 and a first-pitch flag make the first SetPitch set the step outright, with no
    // ramp from 0.
    m_bFirstPitch = 1;
    m_eState = AuResamplerState_Copy;
    const AURESULT result = SetFormat(format, outputRate);
    // A zeroed previous frame makes any interpolation before the first real frame start from
    // silence.
    if (result == AuResultSuccess) memset(m_pStore, 0, m_uChannels * (m_bFloat ? sizeof(f32) : sizeof(i16)));
    return result;
}

AURESULT CAuResampler::SetFormat(const AuResamplerFormat& format, u32 outputRate) noexcept {
    const u32 channels = format.config.NumChannels();
    const u32 bits = format.uBitsPerSample;
    if ((bits != 16 && bits != 32) || channels == 0 || outputRate == 0) return AuResultFail;
    const bool isFloat = bits == 32;
    const u32 sampleBytes = isFloat ? sizeof(f32) : sizeof(i16);
    if (channels > AU_RESAMPLER_INLINE_CHANNELS) {
        // Allocates the new store before freeing the old one, so a failed allocation leaves the
        // previous store in place.
        void* store = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, channels * sampleBytes, 16);
        if (!store) return AuResultFail;
        FreeStore();
        m_pStore = store;
        m_bOwnsStore = 1;
    } else {
        FreeStore();
    }
    m_bFloat = isFloat;
    m_uChannels = static_cast<u8>(channels);
    m_config = format.config;
    m_uBlockAlign = static_cast<u16>(channels * sampleBytes);
    // Example: 6-channel float gives column 4 + 3 = 7; 16-bit stereo gives column 1.
    m_uColumn = static_cast<u8>((isFloat ? 4 : 0) + (channels == 1   ? 0
                                                     : channels == 2 ? 1
                                                     : channels <= 4 ? 2
                                                                     : 3));
    // Example: output at 24000 steps the counter by 2, ending the ramp in 512 frames; rates above
    // 48000 still step by 1.
    m_uRampIncrement = std::max<u32>(kRampRate / outputRate, 1);
    // The step at zero cents, e.g. 44100 / 48000 = 0.91875 input frames per output frame.
    m_fBaseRatio = static_cast<f32>(format.uSampleRate) / static_cast<f32>(outputRate);
    return AuResultSuccess;
}

void CAuResampler::FreeStore() noexcept {
    if (m_bOwnsStore) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, m_pStore);
    m_pStore = m_inlineStore;
    m_bOwnsStore = 0;
}

void CAuResampler::Term() {
    FreeStore();
}

u32 CAuResampler::ComputeStep(f32 cents) const noexcept {
    // A NaN pitch is treated as no shift.
    if (std::isnan(cents)) cents = 0.0f;
    // Adding 0.5 rounds to the nearest 16.16 step. Example: 1200 cents at ratio 1.0 gives
    // 131072.5, which becomes 131072.
    f32 step = std::exp2(cents * kCentsToOctaves) * m_fBaseRatio * 65536.0f + 0.5f;
    // Clamped as a float: an extreme pitch or rate would otherwise give 0 or more than 32 bits.
    if (!(step >= static_cast<f32>(AU_RESAMPLER_MIN_STEP))) step = static_cast<f32>(AU_RESAMPLER_MIN_STEP);
    step = std::min(step, static_cast<f32>(AU_RESAMPLER_MAX_STEP));
    return static_cast<u32>(step);
}

void CAuResampler::UpdateState() noexcept {
    if (m_uCurrentStep != m_uTargetStep)
        m_eState = AuResamplerState_Ramp;
    else if (m_uCurrentStep == AU_RESAMPLER_UNITY && (m_uPosition & 0xFFFF) == 0)
        m_eState = AuResamplerState_Copy;
    else
        // A step of 1.0 reached with a fraction left keeps interpolating: a copy would drop it.
        m_eState = AuResamplerState_Fixed;
}

void CAuResampler::SetPitch(f32 cents, bool interpolate) noexcept {
    // The first pitch after Init, or after a rate change, sets both steps at once with no ramp.
    if (m_bFirstPitch) {
        m_uCurrentStep = m_uTargetStep = ComputeStep(cents);
        m_uRampCounter = AU_RESAMPLER_RAMP;
        m_bFirstPitch = 0;
        m_fPitch = cents;
        UpdateState();
        return;
    }
    if (cents == m_fPitch) return;
    if (m_eState == AuResamplerState_Ramp) {
        const i64 delta = i64{m_uTargetStep} - i64{m_uCurrentStep};
        const i64 counter = std::min(m_uRampCounter, AU_RESAMPLER_RAMP);
        // Freezes the step where the running ramp had reached, so the new ramp starts from there
        // without a jump. Example: 65536 toward 131072 at counter 512 of 1024 gives 98304.
        m_uCurrentStep = static_cast<u32>(i64{m_uCurrentStep} + delta * counter / i64{AU_RESAMPLER_RAMP});
    }
    m_uRampCounter = 0;
    m_uTargetStep = ComputeStep(cents);
    m_fPitch = cents;
    if (!interpolate) {
        m_uCurrentStep = m_uTargetStep;
        m_uRampCounter = AU_RESAMPLER_RAMP;
    }
    UpdateState();
}

AURESULT CAuResampler::Execute(AuPipelineBuffer& in, AuPipelineBuffer& out) noexcept {
    if (!in.uValidFrames) return AuResultNoMoreData;
    if (!in.pData || !out.pData || m_uChannels == 0) return AuResultFail;
    for (;;) {
        // Each pass consumes input, fills output or both. A ramp that completed in this pass is
        // settled into a fixed step before the next pass.
        const AURESULT result = g_pfResamplers[m_eState * 8 + m_uColumn](*this, in, out);
        if (m_eState == AuResamplerState_Ramp && m_uRampCounter >= AU_RESAMPLER_RAMP) {
            m_uCurrentStep = m_uTargetStep;
            m_eState = AuResamplerState_Fixed;
        }
        if (result == AuResultDataReady) return result;
        // Input used up before the output filled: the produced frames stay counted for the next
        // call.
        if (!in.uValidFrames) return AuResultDataNeeded;
    }
}

u32 CAuResampler::SkipInput(AuPipelineBuffer& in, u32 frames) noexcept {
    // Drops up to `frames` input frames without producing output. The last dropped frame becomes
    // the previous frame, and the position is left as it is.
    const u32 n = std::min<u32>(frames, in.uValidFrames);
    if (!n || !in.pData) return 0;
    for (u32 c = 0; c < m_uChannels; ++c) {
        if (m_bFloat)
            static_cast<f32*>(m_pStore)[c] =
                in.pData[static_cast<size_t>(c) * in.uMaxFrames + m_uInputOffset + n - 1];
        else
            static_cast<i16*>(m_pStore)[c] = reinterpret_cast<const i16*>(
                in.pData)[static_cast<size_t>(m_uInputOffset + n - 1) * m_uChannels + c];
    }
    in.uValidFrames = static_cast<u16>(in.uValidFrames - n);
    m_uInputOffset = in.uValidFrames ? m_uInputOffset + n : 0;
    return n;
}

void CAuResampler::GetLastFrame(f32* frame) const noexcept {
    for (u32 c = 0; c < m_uChannels; ++c)
        frame[c] = m_bFloat ? static_cast<const f32*>(m_pStore)[c]
                            : static_cast<f32>(static_cast<const i16*>(m_pStore)[c]) * kInv32768;
}

void CAuResampler::SetLastFrame(const f32* frame) noexcept {
    for (u32 c = 0; c < m_uChannels; ++c) {
        if (m_bFloat)
            static_cast<f32*>(m_pStore)[c] = frame[c];
        else
            static_cast<i16*>(m_pStore)[c] = ToPcm16(frame[c]);
    }
}

f32 CAuResampler::GetSpeed() const noexcept {
    if (m_fBaseRatio == 0.0f) return 0.0f;
    return static_cast<f32>(m_uCurrentStep) / 65536.0f / m_fBaseRatio;
}

AURESULT CAuResampler::ChangeFormat(const AuResamplerFormat& format, f32 cents, u32 outputRate) noexcept {
    // Zeroed first, so channels beyond the old count come back as silence in the new format.
    f32 last[kMaxChannels] = {};
    GetLastFrame(last);
    const f32 previousRatio = m_fBaseRatio;
    const AURESULT result = SetFormat(format, outputRate);
    if (result != AuResultSuccess) return result;
    SetLastFrame(last);
    // Only a changed rate ratio recomputes the step, and it does so at once rather than ramping,
    // because the old step no longer matches the rates.
    if (m_fBaseRatio != previousRatio) {
        m_bFirstPitch = 1;
        SetPitch(cents, false);
    }
    return AuResultSuccess;
}
