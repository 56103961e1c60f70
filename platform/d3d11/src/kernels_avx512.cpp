// The scene program sixteen pixels at a time on AVX-512: the eight-pixel kernel (kernels_avx2.cpp)
// with twice the lanes and the same arithmetic, operation for operation and lane for lane, so the
// pictures are the same bit for bit. Three things keep them so: no fused multiply-add (the target
// implies "fma", so the file is built with -ffp-contract=off), the reciprocal square root's estimate
// taken from the eight-lane instruction on each half (AVX-512's own estimate is another number), and
// only exact operations elsewhere. Which lanes travel together changes which loads fetch the texels
// and which lights a batch skips, never a lane's value: a skipped light adds 0 to a lane that would
// have masked its term to 0.
#include "kernels.h"

#if !defined(__clang__)
// GCC 12's AVX-512 header leaves some intrinsics' unused lanes undefined on purpose (`__Y = __Y`).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <cmath>
#include <immintrin.h>
#include <memory>

namespace d3d11sw {

D3D11SW_TARGET_BEGIN(D3D11SW_SIXTEEN_PIXEL_TARGET)

namespace {

using V = __m512;
using I = __m512i;
using M = __mmask16;

// Every one of the sixteen lanes set. A mask equal to this means the whole chunk or batch
// qualifies.
constexpr M kAll = 0xFFFF;

inline V Set(float f) {
    return _mm512_set1_ps(f);
}
inline I Int(int i) {
    return _mm512_set1_epi32(i);
}
inline V Add(V a, V b) {
    return _mm512_add_ps(a, b);
}
inline V Sub(V a, V b) {
    return _mm512_sub_ps(a, b);
}
inline V Mul(V a, V b) {
    return _mm512_mul_ps(a, b);
}
inline V Div(V a, V b) {
    return _mm512_div_ps(a, b);
}
// These four comparisons are ordered, so a lane holding NaN gives false in each of them.
inline M Lt(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ);
}
inline M Le(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ);
}
inline M Gt(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ);
}
inline M Ge(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ);
}
// Not less than or equal, NaN counting: the eight-pixel kernel's _CMP_NLE_UQ.
inline M Nle(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_NLE_UQ);
}
// mask ? a : b, per lane.
inline V Select(M mask, V a, V b) {
    // The blend takes its second operand where the mask bit is set, so a goes second to get mask ?
    // a : b.
    return _mm512_mask_blend_ps(mask, b, a);
}
// a in the lanes of the mask, +0 in the others (the eight-pixel kernel's And with a mask).
inline V Keep(M mask, V a) {
    return _mm512_maskz_mov_ps(mask, a);
}
// a outside the lanes of the mask, +0 in them (its AndNot).
inline V Drop(M mask, V a) {
    return _mm512_maskz_mov_ps(M(~mask), a);
}
inline V Floor(V a) {
    // Rounds toward negative infinity without raising exceptions, so -0.25 becomes -1 and 2.75
    // becomes 2.
    return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
inline V Dot3(const V* a, const V* b) {
    return Add(Add(Mul(a[0], b[0]), Mul(a[1], b[1])), Mul(a[2], b[2]));
}
inline I Lanes() {
    // Lane indices 0 to 15. They serve as per-lane pixel offsets, as multipliers for edge steps,
    // and as the base of the batch rotation.
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
inline int First(I v) {
    // The 32-bit integer in lane 0.
    return _mm_cvtsi128_si32(_mm512_castsi512_si128(v));
}
inline I Load16(const uint32_t* p) {
    return _mm512_loadu_si512(p);
}

// The eight-pixel kernel's estimate, from its own instruction on each half.
inline V RsqrtEstimate(V x) {
    const __m256 lo = _mm256_rsqrt_ps(_mm512_castps512_ps256(x));
    const __m256 hi = _mm256_rsqrt_ps(_mm512_extractf32x8_ps(x, 1));
    // The low half's estimate goes back into lanes 0 to 7 and the high half's into lanes 8 to 15.
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}
// As the eight-pixel kernel's: the estimate and one Newton step.
inline V RsqrtFinite(V x) {
    const V r = RsqrtEstimate(x);
    // Computes r(1.5 - 0.5·x·r²) with separate multiplies and subtractions, grouped as written, so
    // the rounding matches the eight-pixel kernel. For x = 4 with r = 0.5: 0.5·(1.5 - 2·0.25) =
    // 0.5.
    return Mul(r, Sub(Set(1.5f), Mul(Mul(Set(0.5f), x), Mul(r, r))));
}
inline V Rsqrt(V x) {
    // At x = +inf the estimate is 0 and the Newton step gives 0·inf = NaN. Drop puts +0 in those
    // lanes instead.
    return Drop(_mm512_cmp_ps_mask(x, Set(INFINITY), _CMP_EQ_OQ), RsqrtFinite(x));
}

inline void Normalise(V* v) {
    const V len2 = Dot3(v, v);
    // A squared length at or below 1e-20 leaves the vector as it is (multiplier 1). NaN counts as
    // not less or equal, so a NaN lane takes the Rsqrt path.
    const V inv = Select(Nle(len2, Set(1e-20f)), Rsqrt(len2), Set(1.0f));
    for (int i = 0; i < 3; ++i)
        v[i] = Mul(v[i], inv);
}

// The eight-pixel kernel's x^y, step for step.
inline V Pow(V x, V y) {
    const I bits = _mm512_castps_si512(x);
    // For positive normal x, bits >> 23 is the biased exponent. x = 6 gives e = 2 and mantissa m =
    // 1.5. Because 1.5 > 1.414, the next lines halve m to 0.75 and raise e to 3.
    I e = _mm512_sub_epi32(_mm512_srli_epi32(bits, 23), Int(127));
    V m = _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, Int(0x007FFFFF)), Int(0x3F800000)));
    const M big = Gt(m, Set(1.41421356f));
    m = Select(big, Mul(m, Set(0.5f)), m);
    e = _mm512_mask_add_epi32(e, big, e, Int(1));
    // m now lies in about [0.707, 1.414], so |t| stays below about 0.172. ln m = 2(t + t³/3 + t⁵/5
    // + …), and s is that bracket divided by t, evaluated in t².
    const V t = Div(Sub(m, Set(1.0f)), Add(m, Set(1.0f)));
    const V t2 = Mul(t, t);
    V s = Set(1.0f / 9.0f);
    s = Add(Mul(s, t2), Set(1.0f / 7.0f));
    s = Add(Mul(s, t2), Set(1.0f / 5.0f));
    s = Add(Mul(s, t2), Set(1.0f / 3.0f));
    s = Add(Mul(s, t2), Set(1.0f));
    // log2 x = e + 2·t·s / ln 2. The integer exponent is converted exactly.
    const V log2x = Add(_mm512_cvtepi32_ps(e), Mul(Mul(t, s), Set(2.0f / 0.69314718f)));

    // x^y is computed as 2^(y·log2 x). The result is split into an integer power n and a fraction
    // handled by a series.
    V z = Mul(y, log2x);
    const M under = Lt(z, Set(-126.0f));
    // The clamp keeps n + 127 between 1 and 254, a normal exponent field. Lanes that were below
    // -126 are zeroed at the end.
    z = _mm512_min_ps(_mm512_max_ps(z, Set(-126.0f)), Set(127.0f));
    // f = (z - n)·ln 2 stays within about ±0.35, where the series p for e^f is accurate. Example:
    // y = 2 and x = 6 give z ≈ 5.17, n = 5, f ≈ 0.118, p ≈ 1.125, and the result is about 36.
    const V n = _mm512_roundscale_ps(z, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const V f = Mul(Sub(z, n), Set(0.69314718f));
    V p = Set(1.0f / 5040.0f);
    p = Add(Mul(p, f), Set(1.0f / 720.0f));
    p = Add(Mul(p, f), Set(1.0f / 120.0f));
    p = Add(Mul(p, f), Set(1.0f / 24.0f));
    p = Add(Mul(p, f), Set(1.0f / 6.0f));
    p = Add(Mul(p, f), Set(0.5f));
    p = Add(Mul(p, f), Set(1.0f));
    p = Add(Mul(p, f), Set(1.0f));
    // n is already a whole number, so the conversion is exact. (n + 127) << 23 forms the float 2^n
    // directly, for example n = 5 gives 32.
    const V scale =
        _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), Int(127)), 23));
    return Drop(under, Mul(p, scale));
}

inline V PowWhole(V x, unsigned n) {
    // Exponent 0 gives 1 in every lane, whatever x holds.
    if (n == 0) return Set(1.0f);
    // Trailing zero bits of n become plain squarings. For n = 12 this makes two squarings (x⁴) and
    // leaves n = 3. The loop below then squares to x⁸ and multiplies, giving x⁴·x⁸.
    for (; !(n & 1); n >>= 1)
        x = Mul(x, x);
    V result = x;
    while (n >>= 1) {
        x = Mul(x, x);
        if (n & 1) result = Mul(result, x);
    }
    return result;
}

// The squarings in a row, without a loop's tests.
inline V PowTwoToThe(V x, int k) {
    // k squarings give x^(2^k), so k = 3 gives x⁸. Any k outside 1 to 6, including 0, returns x
    // unchanged.
    switch (k) {
    case 6:
        x = Mul(x, x);
        [[fallthrough]];
    case 5:
        x = Mul(x, x);
        [[fallthrough]];
    case 4:
        x = Mul(x, x);
        [[fallthrough]];
    case 3:
        x = Mul(x, x);
        [[fallthrough]];
    case 2:
        x = Mul(x, x);
        [[fallthrough]];
    case 1:
        x = Mul(x, x);
        [[fallthrough]];
    default:
        return x;
    }
}

inline V PowBy(V x, float y, int whole, int squarings) {
    // The squaring form wins whenever squarings is non-negative. Otherwise a non-negative whole
    // exponent uses PowWhole, and only the remaining cases use the general Pow with y.
    if (squarings >= 0) return PowTwoToThe(x, squarings);
    return whole >= 0 ? PowWhole(x, unsigned(whole)) : Pow(x, Set(y));
}

// A 16-bit value in both halves of each lane.
inline I Both(I w) {
    // w must fit in 16 bits, as the weights (at most 256) do. For example 0x0040 becomes
    // 0x00400040, so one 16-bit multiply weights both channels packed in a lane.
    return _mm512_or_si512(w, _mm512_slli_epi32(w, 16));
}

// The eight-pixel kernel's linear sampling with wrap or clamp addressing, sixteen lanes at a time.
struct Sampler {
    // With no pixels, SampleInline returns zeros in every channel.
    const uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    bool wrapU = false, wrapV = false;

    // Per-axis constants broadcast once, so Axis does not rebuild them for every call.
    struct AxisLanes {
        V size;
        I count, last;
        bool wrap;
        AxisLanes(int n, bool wrapped)
            : size(Set(float(n))), count(Int(n)), last(Int(n - 1)), wrap(wrapped) {}
    };
    AxisLanes axisU, axisV;
    I widthLanes;
    // Both axes wrap and both sizes are powers of two. In that case wrapping reduces to an AND
    // with size - 1, which is the MaskedSums path.
    bool maskedWrap;
    // Size times 256, taken in one multiply. Scaling by 256 is exact, so c·(n·256) rounds the same
    // as (c·n)·256 on the general path.
    V scaleU, scaleV;
    // Size minus one, the AND mask for power-of-two wrapping.
    I maskU, maskV;

    explicit Sampler(const TextureRef& t)
        : pixels(t.pixels), width(t.width), height(t.height), wrapU(t.addressU == D3D11_TEXTURE_ADDRESS_WRAP),
          wrapV(t.addressV == D3D11_TEXTURE_ADDRESS_WRAP), axisU(width, wrapU), axisV(height, wrapV),
          widthLanes(Int(width)), maskedWrap(wrapU && wrapV && width > 0 && height > 0 &&
                                             (width & (width - 1)) == 0 && (height & (height - 1)) == 0),
          scaleU(Set(float(width) * 256.0f)), scaleV(Set(float(height) * 256.0f)), maskU(Int(width - 1)),
          maskV(Int(height - 1)) {}

    // c is a texel coordinate in fixed point with 8 fractional bits. The arithmetic shift floors
    // toward negative infinity. For example -100 gives i0 = -1 and weight = 156, since -256 + 156
    // = -100.
    static void Axis(V c, const AxisLanes& n, I& i0, I& i1, I& weight, M* outside) {
        const I fixed = _mm512_cvttps_epi32(Floor(c));
        i0 = _mm512_srai_epi32(fixed, 8);
        weight = _mm512_and_si512(fixed, Int(255));
        i1 = _mm512_add_epi32(i0, Int(1));
        const I last = n.last;
        // below marks i0 < 0 and above marks i1 > last. The same lanes are reported in *outside,
        // which tells the caller whether any lane left the row.
        const M below = _mm512_cmpgt_epi32_mask(Int(0), i0), above = _mm512_cmpgt_epi32_mask(i1, last);
        if (outside) *outside = M(below | above);
        // AxisOf first reduces a wrapped coordinate to [0, 1), which puts i0 in [-1, n-1] and i1
        // in [0, n]. A single add or subtract of n therefore brings both indices back into range.
        if (n.wrap) {
            i0 = _mm512_mask_add_epi32(i0, below, i0, n.count);
            i1 = _mm512_mask_sub_epi32(i1, above, i1, n.count);
        } else {
            // Clamp addressing pins both neighbours to [0, last], so at an edge they name the same
            // texel.
            i0 = _mm512_min_epi32(_mm512_max_epi32(i0, Int(0)), last);
            i1 = _mm512_min_epi32(_mm512_max_epi32(i1, Int(0)), last);
        }
    }

    // |c| < inf: false for ±inf and, because the comparison is ordered, for NaN.
    static M Finite(V c) {
        return Lt(_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(c), Int(0x7FFFFFFF))),
                  Set(INFINITY));
    }

    static void AxisOf(V c, const AxisLanes& n, I& i0, I& i1, I& weight, M* outside) {
        // The outer clamp bounds the coordinate before the fractional part is taken. In clamp mode
        // the coordinate is further limited to [-2, 3], enough to reach both clamped edges.
        c = _mm512_min_ps(_mm512_max_ps(c, Set(-4096.0f)), Set(4096.0f));
        if (n.wrap)
            c = Sub(c, Floor(c));
        else
            c = _mm512_min_ps(_mm512_max_ps(c, Set(-2.0f)), Set(3.0f));
        const V t = Mul(c, n.size);
        // The 127.5 offset puts weight 0 at texel centres. With c·n = i + 0.5, the value is 256i +
        // 128 - 127.5 = 256i + 0.5, which floors to i0 = i and weight 0.
        Axis(Sub(Mul(t, Set(256.0f)), Set(127.5f)), n, i0, i1, weight, outside);
    }

    // Texels at `index` and index + 1 for each lane, as two vectors: one 64-bit gather per half.
    void Pairs(I index, I& first, I& second) const {
        // Each 64-bit element read at texel index holds that texel in its low dword and texel
        // index + 1 in its high dword. Lanes 0 to 7 come from lo and lanes 8 to 15 from hi.
        const I lo = _mm512_i32gather_epi64(_mm512_castsi512_si256(index), pixels, 4);
        const I hi = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(index, 1), pixels, 4);
        const I even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        // Even dword indices 0 to 30 across lo:hi take the low dwords (first texels). The odd
        // indices in the next line take the high dwords (the right neighbours).
        first = _mm512_permutex2var_epi32(lo, even, hi);
        second = _mm512_permutex2var_epi32(lo, _mm512_add_epi32(even, Int(1)), hi);
    }

    // Out-of-line copy of FilterInline for Sums. MaskedSums inlines the same body, so both paths
    // compute identical results.
    __attribute__((noinline)) void Filter(I x0, I x1, I wx, bool insideX, I y0, I y1, I wy, I& rb,
                                          I& ga) const {
        FilterInline(x0, x1, wx, insideX, y0, y1, wy, rb, ga);
    }
    __attribute__((always_inline)) void FilterInline(I x0, I x1, I wx, bool insideX, I y0, I y1, I wy, I& rb,
                                                     I& ga) const {
        // madd_epi16 multiplies the 16-bit halves and adds the pairs. With y and width below
        // 32768, the high halves are zero and each lane gets y·width.
        const I row0 = _mm512_madd_epi16(y0, widthLanes), row1 = _mm512_madd_epi16(y1, widthLanes);
        // When wy is 0 in every lane, the weights w01 and w11 are 0. The second row then adds
        // nothing, and c and d stay zero without being loaded.
        const bool secondRow = _mm512_test_epi32_mask(wy, wy) != 0;
        I a, b, c = _mm512_setzero_si512(), d = _mm512_setzero_si512();
        if (insideX) {
            // The sixteen lanes within sixteen texels of the first lane's, on one pair of texel rows.
            const int start = First(x0);
            // Each lane's column relative to lane 0's. For a run of sixteen consecutive columns
            // this is 0 to 15, an identity permutation.
            const I offset = _mm512_sub_epi32(x0, Int(start));
            const M sameRows = _mm512_cmpeq_epi32_mask(row0, _mm512_set1_epi32(First(row0))) &
                               _mm512_cmpeq_epi32_mask(row1, _mm512_set1_epi32(First(row1)));
            // The fast path needs three things. start + 17 <= width keeps the load at top + 1
            // inside the row. Every offset must lie in 0 to 15, which also rejects negatives.
            // Every lane must share lane 0's two rows.
            if (start + 17 <= width && _mm512_test_epi32_mask(offset, Int(~15)) == 0 && sameRows == kAll) {
                const int top = First(row0) + start;
                a = _mm512_permutexvar_epi32(offset, Load16(pixels + top));
                b = _mm512_permutexvar_epi32(offset, Load16(pixels + top + 1));
                if (secondRow) {
                    const int bottom = First(row1) + start;
                    c = _mm512_permutexvar_epi32(offset, Load16(pixels + bottom));
                    d = _mm512_permutexvar_epi32(offset, Load16(pixels + bottom + 1));
                }
                Mix(a, b, c, d, wx, wy, rb, ga);
                return;
            }
            // insideX means x1 = x0 + 1 in every lane, so one 64-bit gather per half fetches both
            // neighbours.
            Pairs(_mm512_add_epi32(row0, x0), a, b);
            if (secondRow) Pairs(_mm512_add_epi32(row1, x0), c, d);
        } else {
            // A wrapped or clamped lane can have x1 apart from x0 + 1, so each neighbour gets its
            // own 32-bit gather.
            a = _mm512_i32gather_epi32(_mm512_add_epi32(row0, x0), pixels, 4);
            b = _mm512_i32gather_epi32(_mm512_add_epi32(row0, x1), pixels, 4);
            if (secondRow) {
                c = _mm512_i32gather_epi32(_mm512_add_epi32(row1, x0), pixels, 4);
                d = _mm512_i32gather_epi32(_mm512_add_epi32(row1, x1), pixels, 4);
            }
        }
        Mix(a, b, c, d, wx, wy, rb, ga);
    }

    static void Mix(I a, I b, I c, I d, I wx, I wy, I& rb, I& ga) {
        // The weights, out of 256, add up to exactly 256. For example wx = 64 and wy = 128 give
        // w11 = 32, w10 = 32, w01 = 96, w00 = 96.
        const I w11 = _mm512_srli_epi32(_mm512_madd_epi16(wx, wy), 8);
        const I w10 = _mm512_sub_epi32(wx, w11), w01 = _mm512_sub_epi32(wy, w11);
        const I w00 = _mm512_add_epi32(_mm512_sub_epi32(_mm512_sub_epi32(Int(256), wx), wy), w11);
        const I v00 = Both(w00), v10 = Both(w10), v01 = Both(w01), v11 = Both(w11);
        const I low = Int(0x00FF00FF);
        auto mix = [&](I pa, I pb, I pc, I pd) {
            // The 0x00FF00FF mask splits the channel at bits 0 to 7 and the channel at bits 16 to
            // 23 into separate 16-bit halves. Each weighted sum is at most 255·256 = 65280, so it
            // fits in a half without carrying into the neighbour.
            I r = _mm512_mullo_epi16(_mm512_and_si512(pa, low), v00);
            r = _mm512_add_epi16(r, _mm512_mullo_epi16(_mm512_and_si512(pb, low), v10));
            r = _mm512_add_epi16(r, _mm512_mullo_epi16(_mm512_and_si512(pc, low), v01));
            return _mm512_add_epi16(r, _mm512_mullo_epi16(_mm512_and_si512(pd, low), v11));
        };
        rb = mix(a, b, c, d);
        ga = mix(_mm512_srli_epi32(a, 8), _mm512_srli_epi32(b, 8), _mm512_srli_epi32(c, 8),
                 _mm512_srli_epi32(d, 8));
    }

    // The same fixed-point arithmetic as AxisOf, but wrapping is an AND with size - 1. With size
    // 8, first = -1 gives i0 = 7 and i1 = 0.
    static void MaskedAxis(V c, V scale, I mask, I& i0, I& i1, I& weight) {
        c = Sub(c, Floor(c));
        const I fixed = _mm512_cvttps_epi32(Floor(Sub(Mul(c, scale), Set(127.5f))));
        weight = _mm512_and_si512(fixed, Int(255));
        const I first = _mm512_srai_epi32(fixed, 8);
        i0 = _mm512_and_si512(first, mask);
        i1 = _mm512_and_si512(_mm512_add_epi32(first, Int(1)), mask);
    }

    __attribute__((always_inline)) bool MaskedSums(V u, V v, I& rb, I& ga) const {
        const I magnitude = Int(0x7FFFFFFF);
        const V au = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(u), magnitude));
        const V av = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), magnitude));
        // Any lane beyond ±4096, or NaN (the comparison is ordered), sends the whole chunk to the
        // general path. This keeps the outer clamp of AxisOf a no-op here, so both paths agree
        // lane for lane.
        if (M(Le(au, Set(4096.0f)) & Le(av, Set(4096.0f))) != kAll) return false;
        I x0, x1, wx, y0, y1, wy;
        MaskedAxis(u, scaleU, maskU, x0, x1, wx);
        MaskedAxis(v, scaleV, maskV, y0, y1, wy);
        // When no lane sits in the last column, (x0 + 1) & mask equals x0 + 1, which is what the
        // contiguous loads in FilterInline assume.
        const bool insideX = _mm512_cmpeq_epi32_mask(x0, maskU) == 0;
        FilterInline(x0, x1, wx, insideX, y0, y1, wy, rb, ga);
        return true;
    }

    void Sums(V u, V v, I& rb, I& ga, M& finite) const {
        if (maskedWrap && MaskedSums(u, v, rb, ga)) {
            finite = kAll;
            return;
        }
        // Non-finite lanes are sampled at coordinate 0 so that their indices stay in range.
        // SampleInline then zeroes their outputs using this mask.
        finite = M(Finite(u) & Finite(v));
        I x0, x1, wx, y0, y1, wy;
        M outsideX;
        // Only u's outside mask is needed, because it alone decides whether the x neighbours are
        // adjacent.
        AxisOf(Keep(finite, u), axisU, x0, x1, wx, &outsideX);
        AxisOf(Keep(finite, v), axisV, y0, y1, wy, nullptr);
        Filter(x0, x1, wx, outsideX == 0, y0, y1, wy, rb, ga);
    }

    __attribute__((always_inline)) void SampleInline(V u, V v, V out[4]) const {
        if (!pixels) {
            out[0] = out[1] = out[2] = out[3] = _mm512_setzero_ps();
            return;
        }
        I rb, ga;
        // Each sum is a channel byte times at most 256. Multiplying by 1/(255·256) maps 255·256 to
        // 1, so every output lies in [0, 1].
        const V k = Set(1.0f / (255.0f * 256.0f));
        const I half = Int(0xFFFF);
        M finite = kAll;
        if (!(maskedWrap && MaskedSums(u, v, rb, ga))) Sums(u, v, rb, ga, finite);
        out[0] = Keep(finite, Mul(_mm512_cvtepi32_ps(_mm512_and_si512(rb, half)), k));
        out[1] = Keep(finite, Mul(_mm512_cvtepi32_ps(_mm512_and_si512(ga, half)), k));
        out[2] = Keep(finite, Mul(_mm512_cvtepi32_ps(_mm512_srli_epi32(rb, 16)), k));
        out[3] = Keep(finite, Mul(_mm512_cvtepi32_ps(_mm512_srli_epi32(ga, 16)), k));
    }
};

// The eight-pixel kernel's packing, trunc(min(1, v) x 255 + 0.5) with anything below 0 (NaN's most
// negative integer among it) saturated to 0; nothing comes out above 255.
inline I Pack(const V c[4]) {
    // Example: 0.5 gives 0.5·255 + 0.5 = 128.0, which is stored as 128. c[0] lands in bits 0 to 7
    // and c[3] in bits 24 to 31.
    I u[4];
    for (int i = 0; i < 4; ++i)
        u[i] = _mm512_max_epi32(
            _mm512_cvttps_epi32(Add(Mul(_mm512_min_ps(Set(1.0f), c[i]), Set(255.0f)), Set(0.5f))),
            _mm512_setzero_si512());
    return _mm512_or_si512(_mm512_or_si512(u[0], _mm512_slli_epi32(u[1], 8)),
                           _mm512_or_si512(_mm512_slli_epi32(u[2], 16), _mm512_slli_epi32(u[3], 24)));
}

// The depth test and write of sixteen pixels of a row; returns the lanes that pass. As the eight-pixel
// kernel: plain loads and stores for chunks inside the row.
inline M DepthTest(const RasterJob& job, size_t index, int x, M active, V z) {
    // z is clamped to [0, 1] before comparing. A lane passes only when it is active and strictly
    // nearer than the stored depth, so equal depths fail.
    z = _mm512_min_ps(Set(1.0f), _mm512_max_ps(_mm512_setzero_ps(), z));
    float* d = job.depth + index;
    // For a whole chunk, non-passing lanes write their old depth back unchanged.
    if (x + 16 <= job.width) {
        const V old = _mm512_loadu_ps(d);
        const M pass = _mm512_mask_cmp_ps_mask(active, z, old, _CMP_LT_OQ);
        _mm512_storeu_ps(d, _mm512_mask_blend_ps(pass, old, z));
        return pass;
    }
    // At the row's end, only active lanes are loaded and only passing lanes are stored, so no
    // memory past the chunk's active pixels is accessed.
    const M pass = _mm512_mask_cmp_ps_mask(active, z, _mm512_maskz_loadu_ps(active, d), _CMP_LT_OQ);
    _mm512_mask_storeu_ps(d, pass, z);
    return pass;
}

static_assert(SmallExtentFits(16));

// The eight-pixel kernel's Batched, sixteen pixels to a batch.
template <class Shade>
void Batched(const RasterJob& job, const Setup& s, int bandY0, int bandY1, const Shade& shade) {
    // Pixels from several chunks, even several rows, collect here until sixteen are ready. count
    // is the number of lanes filled. batchRow is the shared row, or -1 for a mixed batch.
    I batchX = _mm512_setzero_si512(), batchY = _mm512_setzero_si512();
    int count = 0;
    int batchRow = -1;
    const V refX = Set(s.refX), refY = Set(s.refY);
    // Direct output applies only with no blending and all four channels enabled. It writes packed
    // colours straight to memory, skipping WritePixel.
    const bool direct = !job.blend && job.writeMask == 0x0F;
    const I lanes = Lanes();
    auto flush = [&](int n, int row) {
        // Offsets of the pixel centres from the setup's reference point.
        const V dx = Sub(Add(_mm512_cvtepi32_ps(batchX), Set(0.5f)), refX);
        const V dy = Sub(Add(_mm512_cvtepi32_ps(batchY), Set(0.5f)), refY);
        // w = 1/(iw + iwdy·dy + iwdx·dx). The additions run in this fixed order, so every lane
        // rounds as in the eight-pixel kernel.
        const V w = Div(Set(1.0f), Add(Add(Set(s.iw), Mul(Set(s.iwdy), dy)), Mul(Set(s.iwdx), dx)));
        V c[4];
        shade(dx, dy, w, c, row);
        const I index = _mm512_add_epi32(_mm512_mullo_epi32(batchY, Int(job.pitch)), batchX);
        if (direct) {
            const I packed = Pack(c);
            if (n == 16) {
                const int start = First(index);
                // If the sixteen indices run start, start+1, …, start+15, one plain store writes
                // the whole batch.
                if (_mm512_cmpeq_epi32_mask(index, _mm512_add_epi32(Int(start), lanes)) == kAll) {
                    _mm512_storeu_si512(job.colour + start, packed);
                    return;
                }
            }
            // (1u << n) - 1 selects the first n lanes. For n = 16 this is 0xFFFF.
            _mm512_mask_i32scatter_epi32(job.colour, M((1u << n) - 1), index, packed, 4);
            return;
        }
        // With blending or a partial write mask, each of the first n pixels goes through
        // WritePixel one at a time.
        alignas(64) int at[16];
        _mm512_store_si512(at, index);
        alignas(64) float lanesOut[4][16];
        for (int i = 0; i < 4; ++i)
            _mm512_store_ps(lanesOut[i], c[i]);
        for (int l = 0; l < n; ++l) {
            float colour[4] = {lanesOut[0][l], lanesOut[1][l], lanesOut[2][l], lanesOut[3][l]};
            WritePixel(job, job.colour + at[l], colour);
        }
    };
    const V zdx = Set(s.zdx);
    auto chunk = [&](int x, int y, size_t rowIndex, V zRow, M active) {
        const I xl = _mm512_add_epi32(Int(x), lanes);
        M pass = active;
        if (job.depth) {
            const V dx = Sub(Add(_mm512_cvtepi32_ps(xl), Set(0.5f)), refX);
            // Each lane's depth is zRow + zdx·dx, taken at its own pixel centre.
            pass = DepthTest(job, rowIndex + size_t(x), x, active, Add(zRow, Mul(zdx, dx)));
        }
        if (!job.colour || pass == 0) return;
        // A full chunk with an empty batch is shaded at once, skipping the compress-and-rotate
        // step.
        if (pass == kAll && count == 0) {
            batchX = xl;
            batchY = Int(y);
            flush(16, y);
            return;
        }
        // The passing lanes to the front, then rotated to start at lane `count`.
        const I rotate = _mm512_and_si512(_mm512_sub_epi32(lanes, Int(count)), Int(15));
        // Lane L takes compressed element (L - count) mod 16. Example: count = 14 with five
        // passing pixels e0 to e4. Lanes 14 and 15 get e0 and e1, lanes 0 to 2 get e2 to e4, and
        // the blend keeps the old lanes 0 to 13.
        const I newX = _mm512_permutexvar_epi32(rotate, _mm512_maskz_compress_epi32(pass, xl));
        const M fill = M((1u << count) - 1); // lanes already taken
        batchX = _mm512_mask_blend_epi32(fill, newX, batchX);
        batchY = _mm512_mask_blend_epi32(fill, Int(y), batchY);
        // The batch stays single-row only while every pixel added has come from row y.
        batchRow = count == 0 || batchRow == y ? y : -1;
        count += __builtin_popcount(pass);
        // The full batch is flushed. Any overflow, such as e2 to e4 in the example, already sits
        // in lanes 0 to count-1 of newX and starts the next batch from row y.
        if (count >= 16) {
            flush(16, batchRow);
            count -= 16;
            batchX = newX;
            batchY = Int(y);
            batchRow = y;
        }
    };
    // Rows are clipped to the band [bandY0, bandY1).
    const int y0 = std::max(s.minY, bandY0), y1 = std::min(s.maxY, bandY1 - 1);
    // When MakeSmallEdges succeeds, the triangle is walked with integer edge values. Otherwise
    // each row's span comes from RowSpan.
    if (SmallEdges edges; MakeSmallEdges(s, y0, edges)) {
        int32_t* const edge = edges.edge;
        const int32_t* const stepX = edges.stepX;
        const int32_t* const stepY = edges.stepY;
        I laneStep[3];
        for (int e = 0; e < 3; ++e)
            laneStep[e] = _mm512_mullo_epi32(lanes, Int(edges.stepX[e]));
        for (int y = y0; y <= y1; ++y) {
            const float dyRow = float(y) + 0.5f - s.refY;
            const V zRow = Set(s.z + s.zdy * dyRow);
            const size_t rowIndex = size_t(y) * size_t(job.pitch);
            I e0 = _mm512_add_epi32(Int(edge[0]), laneStep[0]);
            I e1 = _mm512_add_epi32(Int(edge[1]), laneStep[1]);
            I e2 = _mm512_add_epi32(Int(edge[2]), laneStep[2]);
            for (int x = s.minX; x <= s.maxX; x += 16) {
                // Inside all three edges: no sign bit in any of them.
                const M inside =
                    _mm512_cmpgt_epi32_mask(_mm512_or_si512(_mm512_or_si512(e0, e1), e2), Int(-1));
                // A lane is active only if it is inside and L < maxX - x + 1. For x = maxX - 3,
                // only lanes 0 to 3 can be active.
                const M active = _mm512_mask_cmpgt_epi32_mask(inside, Int(s.maxX - x + 1), lanes);
                if (active) chunk(x, y, rowIndex, zRow, active);
                e0 = _mm512_add_epi32(e0, Int(16 * stepX[0]));
                e1 = _mm512_add_epi32(e1, Int(16 * stepX[1]));
                e2 = _mm512_add_epi32(e2, Int(16 * stepX[2]));
            }
            // edge belongs to the local edges copy, so stepping it by rows leaves the setup
            // unchanged.
            for (int e = 0; e < 3; ++e)
                edge[e] += stepY[e];
        }
    } else {
        for (int y = y0; y <= y1; ++y) {
            int xs, xe;
            if (!RowSpan(s, y, xs, xe)) continue;
            const float dyRow = float(y) + 0.5f - s.refY;
            const V zRow = Set(s.z + s.zdy * dyRow);
            const size_t rowIndex = size_t(y) * size_t(job.pitch);
            // Each chunk masks off lanes beyond xe, so the last chunk of a span can be partial.
            for (int x = xs; x <= xe; x += 16)
                chunk(x, y, rowIndex, zRow, _mm512_cmpgt_epi32_mask(Int(xe - x + 1), lanes));
        }
    }
    // The remaining partial batch is shaded at the end, with its row or -1.
    if (count > 0) flush(count, batchRow);
}

// One light's terms broadcast to sixteen lanes, so the shading loop reads them without rebuilding
// them per batch.
struct LightLanes {
    V toLight[3], position[3], direction[3];
    V range2, invRange, cosOuter, cosInner, coneWidth;
    V diffuse[3], specular[3];
    // Type 0 uses the fixed toLight vector. Every other type computes the vector from position
    // with range attenuation, and type 2 adds the cone.
    int type;
    float falloff;
    int wholeFalloff, falloffSquarings;
    bool hasSpecular;

    explicit LightLanes(const LightTerms& t)
        : range2(Set(t.range2)), invRange(Set(t.invRange)), cosOuter(Set(t.cosOuter)),
          cosInner(Set(t.cosInner)), coneWidth(Set(t.coneWidth)), type(t.type), falloff(t.falloff),
          wholeFalloff(t.wholeFalloff), falloffSquarings(Squarings(t.wholeFalloff)),
          hasSpecular(t.hasSpecular) {
        for (int k = 0; k < 3; ++k) {
            toLight[k] = Set(t.toLight[k]), position[k] = Set(t.position[k]),
            direction[k] = Set(t.direction[k]);
            diffuse[k] = Set(t.diffuse[k]), specular[k] = Set(t.specular[k]);
        }
    }
};
// BandLights lays them out at 64 bytes.
static_assert(alignof(LightLanes) <= 64);

} // namespace

// Shades one band of rows for every setup. Lights and the sampler are prepared once for the band,
// and the material and varying planes once per setup. Each setup then feeds Batched with a lambda
// that lights sixteen pixels at a time.
void SceneBandSixteen(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1) {
    const PsUniforms& u = *job.ps;
    const Sampler sampler(u.texture);
    const bool vertexColour = job.vertexColour;
    const V zero = _mm512_setzero_ps();
    BandLights<LightLanes> bandLights(u);
    const LightLanes* const* const reach = bandLights.Reach();
    for (size_t si = 0; si < setups.size(); ++si) {
        const Setup& s = setups[si];
        const int m = MaterialIndex(s.flat);
        const float* A = u.material[m];
        const float shininess = A[11];
        const int wholeShininess = WholeExponent(shininess), shininessSquarings = Squarings(wholeShininess);
        bool anySpecular = false;
        // reaching is the number of leading entries in reach to use for this setup. anySpecular
        // reports whether any of them has a specular term.
        const size_t reaching = bandLights.Reaching(s, m, bandY0, bandY1, anySpecular);
        const float ambient[3] = {u.ambient[0] * A[0], u.ambient[1] * A[1], u.ambient[2] * A[2]};
        V plane[kMaxVaryings - 1], planeDx[kMaxVaryings - 1], planeDy[kMaxVaryings - 1];
        for (int i = 0; i < kMaxVaryings - 1; ++i)
            plane[i] = Set(s.v[i]), planeDx[i] = Set(s.vdx[i]), planeDy[i] = Set(s.vdy[i]);
        V rowPlane[kMaxVaryings - 1];
        // The row the cached rowPlane belongs to. -1 forces the first batch to compute it.
        int planeRow = -1;
        Batched(
            job, s, bandY0, bandY1, [&](V dx, V dy, V w, V out[4], int row) __attribute__((always_inline)) {
                // A mixed batch (row -1) has a different dy per lane, so rowPlane is recomputed. A
                // batch from the cached row reuses it, and the values are the same bits either
                // way.
                if (row < 0 || row != planeRow) {
                    // Slots 8 to 11 are read only when vertexColour is set, so they are skipped
                    // otherwise.
                    for (int i = 0; i < kMaxVaryings - 1; ++i)
                        if (vertexColour || i < 8 || i >= 12)
                            rowPlane[i] = Add(plane[i], Mul(planeDy[i], dy));
                    planeRow = row;
                }
                // Perspective-correct varying: (rowPlane + planeDx·dx)·w.
                auto at = [&](int i) { return Mul(Add(rowPlane[i], Mul(planeDx[i], dx)), w); };
                V base[4];
                if (u.textured)
                    sampler.SampleInline(at(6), at(7), base);
                else
                    base[0] = base[1] = base[2] = base[3] = Set(1.0f);
                for (int i = 0; i < 4; ++i)
                    base[i] = Mul(base[i], vertexColour ? Mul(Set(u.objectColour[i]), at(8 + i))
                                                        : Set(u.objectColour[i]));
                const V n[3] = {at(3), at(4), at(5)};
                const V len2n = Dot3(n, n);
                // Lanes with a near-zero normal stay unlit and output base unchanged. NaN lengths
                // count as lit.
                const M lit = Nle(len2n, Set(1e-20f));
                // n is not normalised. The dot products are multiplied by invN instead.
                const V invN = Rsqrt(len2n);
                const V pos[3] = {at(0), at(1), at(2)};
                V toEye[3] = {at(12), at(13), at(14)};
                // toEye matters only for the half vector, so it is normalised only when some
                // reaching light has specular.
                if (anySpecular) Normalise(toEye);
                V sum[3] = {Set(ambient[0]), Set(ambient[1]), Set(ambient[2])};
                for (size_t r = 0; r < reaching; ++r) {
                    const LightLanes& t = *reach[r];
                    V L[3];
                    V att = Set(1.0f);
                    M skip = 0;
                    // The light vector is the same for every lane, with no attenuation and no
                    // range skip.
                    if (t.type == 0) {
                        L[0] = t.toLight[0], L[1] = t.toLight[1], L[2] = t.toLight[2];
                    } else {
                        for (int k = 0; k < 3; ++k)
                            L[k] = Sub(t.position[k], pos[k]);
                        const V len2 = Dot3(L, L);
                        // Lanes at or beyond the range, or almost at the light, add nothing. When
                        // every lane is skipped, the light is passed over entirely.
                        skip = M(Ge(len2, t.range2) | Le(len2, Set(1e-12f)));
                        if (skip == kAll) continue;
                        const V inv = Rsqrt(len2);
                        for (int k = 0; k < 3; ++k)
                            L[k] = Mul(L[k], inv);
                        // len2·inv is the distance, so att = 1 - distance/range. Distance 2 with
                        // invRange 0.25 gives 0.5.
                        att = Sub(Set(1.0f), Mul(Mul(len2, inv), t.invRange));
                        if (t.falloff != 1.0f)
                            att = PowBy(att, t.falloff, t.wholeFalloff, t.falloffSquarings);
                        if (t.type == 2) {
                            // Flipping the sign bit gives the cosine between the spot direction
                            // and the direction from the light to the surface.
                            const V c = _mm512_xor_ps(Dot3(L, t.direction), Set(-0.0f));
                            skip = M(skip | Le(c, t.cosOuter));
                            // Between the outer and inner cosines, att is scaled by (c -
                            // cosOuter)/coneWidth. With cosOuter 0.8, coneWidth 0.1 and c 0.85,
                            // the factor is 0.5.
                            att = Select(Lt(c, t.cosInner), Mul(att, Div(Sub(c, t.cosOuter), t.coneWidth)),
                                         att);
                        }
                    }
                    // ndl is the cosine between the normal and the light. Lanes at or below 0 face
                    // away and are skipped.
                    V ndl = Mul(Dot3(n, L), invN);
                    skip = M(skip | Le(ndl, zero));
                    if (skip == kAll) continue;
                    if (t.type != 0) ndl = Mul(ndl, att);
                    if (t.hasSpecular) {
                        const V h[3] = {Add(L[0], toEye[0]), Add(L[1], toEye[1]), Add(L[2], toEye[2])};
                        const V len2h = Dot3(h, h);
                        const M ok = Nle(len2h, Set(1e-20f));
                        // ndh = n·h/(|n|·|h|), the cosine between the normal and the half vector.
                        const V ndh = Mul(Mul(Dot3(n, h), invN), RsqrtFinite(len2h));
                        // A degenerate half vector or ndh ≤ 0 gives 0, whatever the power returned
                        // for that lane.
                        V spec = Keep(M(ok & Gt(ndh, zero)),
                                      PowBy(ndh, shininess, wholeShininess, shininessSquarings));
                        if (t.type != 0) spec = Mul(spec, att);
                        for (int c = 0; c < 3; ++c) {
                            const V term = Add(Mul(t.diffuse[c], ndl), Mul(t.specular[c], spec));
                            // Skipped lanes add +0, so the light's term leaves their sums as they
                            // were.
                            sum[c] = Add(sum[c], Drop(skip, term));
                        }
                    } else {
                        for (int c = 0; c < 3; ++c)
                            sum[c] = Add(sum[c], Drop(skip, Mul(t.diffuse[c], ndl)));
                    }
                }
                for (int i = 0; i < 3; ++i)
                    out[i] = Select(lit, Mul(base[i], sum[i]), base[i]);
                // Alpha is the base alpha, unaffected by lighting.
                out[3] = base[3];
            });
    }
}

D3D11SW_TARGET_END

} // namespace d3d11sw
