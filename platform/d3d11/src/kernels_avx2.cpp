// Eight pixels at a time on AVX2, for the scene, composition and user-interface programs with linear
// wrap/clamp sampling. Coverage, depth, 1/w, texture filtering and the composition repeat the plain
// path's arithmetic operation for operation (same order, true divisions, no fused multiply-add: "fma"
// is deliberately not in the target), so depth, composed and user-interface pictures are the same. The scene
// lighting is cheaper but not identical: reciprocal square roots from the estimate and one Newton step, the
// normal's length divided out of the dot products, light terms folded per material, pow by squaring
// for whole exponents (else by a series). That moves a colour by one 8-bit step at most, and rarely.
// The output merger of whole rows blends in floats exactly as the plain path does.
// Set-up, clipping, lines and the other states stay on the plain path. kernels_avx512.cpp repeats the
// scene program's road with sixteen lanes: a change to its arithmetic here is one there too (the tests
// compare their pictures bit for bit).
#include "kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <string_view>
#include <utility>

namespace d3d11sw {

namespace {
// Written by tests and benchmarks between frames; read as draws are submitted.
std::atomic<int> kernelLanes{16};

// Whether `fn` holds for every name of the comma-separated `names`.
template <class Fn> bool EveryName(std::string_view names, Fn fn) {
    while (!names.empty()) {
        const size_t comma = names.find(',');
        if (!fn(names.substr(0, comma))) return false;
        names.remove_prefix(comma == names.npos ? names.size() : comma + 1);
    }
    return true;
}

// Whether the processor has the extension, or `extensions` lists it when not null. The builtin takes
// literals only: an extension a file's list gains needs its line here, else it reads as absent and
// that file's kernels are never chosen.
bool Has(std::string_view name, const char* extensions) {
    const std::pair<std::string_view, bool> known[] = {
        {"avx2", __builtin_cpu_supports("avx2")},
        {"popcnt", __builtin_cpu_supports("popcnt")},
        {"bmi", __builtin_cpu_supports("bmi")},
        {"bmi2", __builtin_cpu_supports("bmi2")},
        {"avx512f", __builtin_cpu_supports("avx512f")},
        {"avx512bw", __builtin_cpu_supports("avx512bw")},
        {"avx512dq", __builtin_cpu_supports("avx512dq")},
        {"avx512vl", __builtin_cpu_supports("avx512vl")},
        {"avx512vbmi", __builtin_cpu_supports("avx512vbmi")},
    };
    for (const auto& [extension, present] : known)
        if (extension == name)
            return extensions
                       ? !EveryName(extensions, [&](std::string_view listed) { return listed != name; })
                       : present;
    return false;
}

// The vector files whose lists are present in full, a bit each.
enum : unsigned { kEightPixelFile = 1, kSixteenPixelFile = 2, kBytePermuteFile = 4 };
unsigned FilesPresent(const char* extensions) {
    const auto all = [&](std::string_view list) {
        return EveryName(list, [&](std::string_view name) { return Has(name, extensions); });
    };
    return (all(D3D11SW_EIGHT_PIXEL_TARGET) ? kEightPixelFile : 0u) |
           (all(D3D11SW_SIXTEEN_PIXEL_TARGET) ? kSixteenPixelFile : 0u) |
           (all(D3D11SW_BYTE_PERMUTE_TARGET) ? kBytePermuteFile : 0u);
}
// Worked out once; written again only by the test controls, between frames.
std::atomic<unsigned>& Files() {
    static std::atomic<unsigned> files{FilesPresent(nullptr)};
    return files;
}
} // namespace

void SetKernelLanes(int most) {
    kernelLanes = most;
}
void SetProcessorExtensions(const char* extensions) {
    Files() = FilesPresent(extensions);
}
bool VectorKernelsAvailable() {
    return Files().load(std::memory_order_relaxed) & kEightPixelFile;
}
bool SixteenPixelKernelsAvailable() {
    return Files().load(std::memory_order_relaxed) & kSixteenPixelFile;
}
bool BlendRowSixteenAvailable() {
    return Files().load(std::memory_order_relaxed) & kBytePermuteFile;
}

D3D11SW_TARGET_BEGIN(D3D11SW_EIGHT_PIXEL_TARGET)

namespace {

using V = __m256;
using I = __m256i;

inline V Set(float f) {
    return _mm256_set1_ps(f);
}
inline V Add(V a, V b) {
    return _mm256_add_ps(a, b);
}
inline V Sub(V a, V b) {
    return _mm256_sub_ps(a, b);
}
inline V Mul(V a, V b) {
    return _mm256_mul_ps(a, b);
}
inline V Div(V a, V b) {
    return _mm256_div_ps(a, b);
}
inline V Lt(V a, V b) {
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
inline V Le(V a, V b) {
    return _mm256_cmp_ps(a, b, _CMP_LE_OQ);
}
inline V Gt(V a, V b) {
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
inline V Ge(V a, V b) {
    return _mm256_cmp_ps(a, b, _CMP_GE_OQ);
}
inline V And(V a, V b) {
    return _mm256_and_ps(a, b);
}
inline V Or(V a, V b) {
    return _mm256_or_ps(a, b);
}
// b without the lanes of a.
inline V AndNot(V a, V b) {
    return _mm256_andnot_ps(a, b);
}
// mask ? a : b, per lane.
inline V Select(V mask, V a, V b) {
    return _mm256_blendv_ps(b, a, mask);
}
inline V Dot3(const V* a, const V* b) {
    return Add(Add(Mul(a[0], b[0]), Mul(a[1], b[1])), Mul(a[2], b[2]));
}
inline I Int(int i) {
    return _mm256_set1_epi32(i);
}

// 1/sqrt(x) from the estimate and one Newton step: within a few units in the last place of the true
// quotient, at a fraction of the cost of a square root and a division. 0 for infinite x, as 1/sqrt.
// For x that cannot be infinite: NaN there.
inline V RsqrtFinite(V x) {
    const V r = _mm256_rsqrt_ps(x);
    return Mul(r, Sub(Set(1.5f), Mul(Mul(Set(0.5f), x), Mul(r, r))));
}
inline V Rsqrt(V x) {
    return AndNot(_mm256_cmp_ps(x, Set(INFINITY), _CMP_EQ_OQ), RsqrtFinite(x));
}

// As the plain path's Normalise: vectors of length below 1e-10 are left alone.
inline void Normalise(V* v) {
    const V len2 = Dot3(v, v);
    const V ok = _mm256_cmp_ps(len2, Set(1e-20f), _CMP_NLE_UQ);
    const V inv = Select(ok, Rsqrt(len2), Set(1.0f));
    for (int i = 0; i < 3; ++i)
        v[i] = Mul(v[i], inv);
}

// x^y for x > 0 as 2^(y log2 x): log2 from the exponent and an odd series in (m-1)/(m+1) with m in
// [0.707, 1.414), 2^f by its Taylor series for |f| <= 0.5. Relative error about 1e-7 per factor; the
// result is flushed to 0 below 2^-126 and held at 2^127 above, where 8-bit output cannot tell.
inline V Pow(V x, V y) {
    const I bits = _mm256_castps_si256(x);
    I e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), Int(127));
    V m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, Int(0x007FFFFF)), Int(0x3F800000)));
    const V big = Gt(m, Set(1.41421356f));
    m = Select(big, Mul(m, Set(0.5f)), m);
    e = _mm256_add_epi32(e, _mm256_and_si256(_mm256_castps_si256(big), Int(1)));
    const V t = Div(Sub(m, Set(1.0f)), Add(m, Set(1.0f)));
    const V t2 = Mul(t, t);
    V s = Set(1.0f / 9.0f);
    s = Add(Mul(s, t2), Set(1.0f / 7.0f));
    s = Add(Mul(s, t2), Set(1.0f / 5.0f));
    s = Add(Mul(s, t2), Set(1.0f / 3.0f));
    s = Add(Mul(s, t2), Set(1.0f));
    const V log2x = Add(_mm256_cvtepi32_ps(e), Mul(Mul(t, s), Set(2.0f / 0.69314718f)));

    V z = Mul(y, log2x);
    const V under = Lt(z, Set(-126.0f));
    z = _mm256_min_ps(_mm256_max_ps(z, Set(-126.0f)), Set(127.0f));
    const V n = _mm256_round_ps(z, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const V f = Mul(Sub(z, n), Set(0.69314718f));
    V p = Set(1.0f / 5040.0f);
    p = Add(Mul(p, f), Set(1.0f / 720.0f));
    p = Add(Mul(p, f), Set(1.0f / 120.0f));
    p = Add(Mul(p, f), Set(1.0f / 24.0f));
    p = Add(Mul(p, f), Set(1.0f / 6.0f));
    p = Add(Mul(p, f), Set(0.5f));
    p = Add(Mul(p, f), Set(1.0f));
    p = Add(Mul(p, f), Set(1.0f));
    const V scale =
        _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), Int(127)), 23));
    return AndNot(under, Mul(p, scale));
}

// x^n for a whole exponent, by squaring: the usual material shininess (32) and light falloff (1, 2)
// cost a handful of multiplies instead of a logarithm and an exponential.
inline V PowWhole(V x, unsigned n) {
    if (n == 0) return Set(1.0f);
    for (; !(n & 1); n >>= 1)
        x = Mul(x, x);
    V result = x;
    while (n >>= 1) {
        x = Mul(x, x);
        if (n & 1) result = Mul(result, x);
    }
    return result;
}

// x^(2^k) for k up to 6 (shininess 32 and falloffs 1, 2, 4 are the common exponents): PowWhole's
// squarings, without its loop's tests.
inline V PowTwoToThe(V x, int k) {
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

// x^y for the exponent's WholeExponent and Squarings, worked out once per light or material.
inline V PowBy(V x, float y, int whole, int squarings) {
    if (squarings >= 0) return PowTwoToThe(x, squarings);
    return whole >= 0 ? PowWhole(x, unsigned(whole)) : Pow(x, Set(y));
}

inline I Load8(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const I*>(p));
}

// A 16-bit value in both halves of each lane.
inline I Both(I w) {
    return _mm256_or_si256(w, _mm256_slli_epi32(w, 16));
}

// Linear sampling with wrap or clamp addressing, as Sample does it: 8-bit weights, packed blending.
struct Sampler {
    const uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    bool wrapU = false, wrapV = false;

    // One axis's texel count, as the lanes use it: broadcast once per sampler, not once per sample.
    struct AxisLanes {
        V size;
        I count, last;
        bool wrap;
        AxisLanes(int n, bool wrapped)
            : size(Set(float(n))), count(Int(n)), last(Int(n - 1)), wrap(wrapped) {}
    };
    AxisLanes axisU, axisV;
    I widthLanes;
    // Both axes wrap over a power-of-two count of texels (the usual tiled material): the texel pair is
    // masked into place instead of clamped and compared.
    bool maskedWrap;
    V scaleU, scaleV; // texels x 256 along each axis
    I maskU, maskV;

    explicit Sampler(const TextureRef& t)
        : pixels(t.pixels), width(t.width), height(t.height), wrapU(t.addressU == D3D11_TEXTURE_ADDRESS_WRAP),
          wrapV(t.addressV == D3D11_TEXTURE_ADDRESS_WRAP), axisU(width, wrapU), axisV(height, wrapV),
          widthLanes(Int(width)), maskedWrap(wrapU && wrapV && width > 0 && height > 0 &&
                                             (width & (width - 1)) == 0 && (height & (height - 1)) == 0),
          scaleU(Set(float(width) * 256.0f)), scaleV(Set(float(height) * 256.0f)), maskU(Int(width - 1)),
          maskV(Int(height - 1)) {}

    // Texel index pair along one axis from `c`, the coordinate in texture units less one half, times 256,
    // plus one half (Sample's rounding); `outside` (if asked for) marks the lanes whose pair does not lie
    // inside the texture without addressing.
    static void Axis(V c, const AxisLanes& n, I& i0, I& i1, I& weight, I* outside) {
        const I fixed = _mm256_cvttps_epi32(_mm256_floor_ps(c));
        i0 = _mm256_srai_epi32(fixed, 8);
        weight = _mm256_and_si256(fixed, Int(255));
        i1 = _mm256_add_epi32(i0, Int(1));
        const I last = n.last;
        if (outside) *outside = _mm256_or_si256(_mm256_cmpgt_epi32(Int(0), i0), _mm256_cmpgt_epi32(i1, last));
        if (n.wrap) {
            // Wrapped coordinates lie in [0, 1], so the pair lies in [-1, n].
            i0 = _mm256_add_epi32(i0, _mm256_and_si256(_mm256_cmpgt_epi32(Int(0), i0), n.count));
            i1 = _mm256_sub_epi32(i1, _mm256_and_si256(_mm256_cmpgt_epi32(i1, last), n.count));
        } else {
            i0 = _mm256_min_epi32(_mm256_max_epi32(i0, Int(0)), last);
            i1 = _mm256_min_epi32(_mm256_max_epi32(i1, Int(0)), last);
        }
    }

    // Texels at `index` and index + 1 for each lane, as two vectors.
    void Pairs(I index, I& first, I& second) const {
        // Plain 64-bit loads, with the indices taken from registers: hardware gathers, and reloading
        // the indices from a vector store, are both slower than this on some cores.
        const __m128i i03 = _mm256_castsi256_si128(index), i47 = _mm256_extracti128_si256(index, 1);
        const auto two = [&](int first, int second) {
            const __m128d low =
                _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + first)));
            return _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(pixels + second)));
        };
        const I lo = _mm256_set_m128i(two(_mm_extract_epi32(i03, 2), _mm_extract_epi32(i03, 3)),
                                      two(_mm_cvtsi128_si32(i03), _mm_extract_epi32(i03, 1)));
        const I hi = _mm256_set_m128i(two(_mm_extract_epi32(i47, 2), _mm_extract_epi32(i47, 3)),
                                      two(_mm_cvtsi128_si32(i47), _mm_extract_epi32(i47, 1)));
        const I split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const I l = _mm256_permutevar8x32_epi32(lo, split), h = _mm256_permutevar8x32_epi32(hi, split);
        first = _mm256_permute2x128_si256(l, h, 0x20);
        second = _mm256_permute2x128_si256(l, h, 0x31);
    }

    static V Finite(V c) { return Lt(And(c, _mm256_castsi256_ps(Int(0x7FFFFFFF))), Set(INFINITY)); }

    // One axis of finite coordinates `c` over `n` texels: the texel pair and the weight of the second.
    static void AxisOf(V c, const AxisLanes& n, I& i0, I& i1, I& weight, I* outside) {
        c = _mm256_min_ps(_mm256_max_ps(c, Set(-4096.0f)), Set(4096.0f));
        // Clamped addressing gives the same texels for every coordinate beyond [-2, 3].
        if (n.wrap)
            c = Sub(c, _mm256_floor_ps(c));
        else
            c = _mm256_min_ps(_mm256_max_ps(c, Set(-2.0f)), Set(3.0f));
        const V t = Mul(c, n.size);
        Axis(Sub(Mul(t, Set(256.0f)), Set(127.5f)), n, i0, i1, weight, outside);
    }

    // The filtered texels from the pairs of both axes (see Sums).
    __attribute__((noinline)) void Filter(I x0, I x1, I wx, bool insideX, I y0, I y1, I wy, I& rb,
                                          I& ga) const {
        FilterInline(x0, x1, wx, insideX, y0, y1, wy, rb, ga);
    }
    // Filter in the caller's body: the scene program's shading keeps its registers across it.
    __attribute__((always_inline)) void FilterInline(I x0, I x1, I wx, bool insideX, I y0, I y1, I wy, I& rb,
                                                     I& ga) const {
        // Rows and widths below 2^15: one 16-bit multiply-add gives the exact product.
        const I row0 = _mm256_madd_epi16(y0, widthLanes), row1 = _mm256_madd_epi16(y1, widthLanes);
        const int* base = reinterpret_cast<const int*>(pixels);
        // The second row has weight 0 in every lane when the coordinates sit on texel rows (as when a
        // target is composed at its own size): it adds nothing, so it is not fetched.
        const bool secondRow = !_mm256_testz_si256(wy, wy);
        I a, b, c = _mm256_setzero_si256(), d = _mm256_setzero_si256();
        if (insideX) {
            // A magnified texture: the eight lanes read one pair of texel rows, within eight texels of
            // the first lane's. Two plain loads per row and a lane shuffle fetch them. Clamped lanes either
            // side of an edge row's centre share their first row but not their second.
            const int start = _mm256_cvtsi256_si32(x0);
            const I offset = _mm256_sub_epi32(x0, Int(start));
            const I firstRow = _mm256_permutevar8x32_epi32(row0, _mm256_setzero_si256());
            const I firstSecondRow = _mm256_permutevar8x32_epi32(row1, _mm256_setzero_si256());
            const I sameRows = _mm256_and_si256(_mm256_cmpeq_epi32(row0, firstRow),
                                                _mm256_cmpeq_epi32(row1, firstSecondRow));
            if (start + 9 <= width && _mm256_testz_si256(offset, Int(~7)) &&
                _mm256_testc_si256(sameRows, Int(-1))) {
                const int top = _mm256_cvtsi256_si32(row0) + start;
                a = _mm256_permutevar8x32_epi32(Load8(pixels + top), offset);
                b = _mm256_permutevar8x32_epi32(Load8(pixels + top + 1), offset);
                if (secondRow) {
                    const int bottom = _mm256_cvtsi256_si32(row1) + start;
                    c = _mm256_permutevar8x32_epi32(Load8(pixels + bottom), offset);
                    d = _mm256_permutevar8x32_epi32(Load8(pixels + bottom + 1), offset);
                }
                Mix(a, b, c, d, wx, wy, rb, ga);
                return;
            }
            // Both texels of a row are neighbours in memory: fetch them as one 64-bit pair.
            Pairs(_mm256_add_epi32(row0, x0), a, b);
            if (secondRow) Pairs(_mm256_add_epi32(row1, x0), c, d);
        } else {
            a = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, x0), 4);
            b = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, x1), 4);
            if (secondRow) {
                c = _mm256_i32gather_epi32(base, _mm256_add_epi32(row1, x0), 4);
                d = _mm256_i32gather_epi32(base, _mm256_add_epi32(row1, x1), 4);
            }
        }
        Mix(a, b, c, d, wx, wy, rb, ga);
    }

    // Texels a, b (first row) and c, d (second row) weighted by wx across and wy down.
    static void Mix(I a, I b, I c, I d, I wx, I wy, I& rb, I& ga) {
        const I w11 = _mm256_srli_epi32(_mm256_madd_epi16(wx, wy), 8);
        const I w10 = _mm256_sub_epi32(wx, w11), w01 = _mm256_sub_epi32(wy, w11);
        const I w00 = _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(Int(256), wx), wy), w11);
        MixWeighted(a, b, c, d, Both(w00), Both(w10), Both(w01), Both(w11), rb, ga);
    }

    // Mix with the four weights given in both halves of each lane.
    static void MixWeighted(I a, I b, I c, I d, I v00, I v10, I v01, I v11, I& rb, I& ga) {
        const I low = Int(0x00FF00FF);
        // Two channels per 32-bit lane, multiplied as 16-bit halves: every product and the sum of the
        // four stay within 255 x 256, so nothing carries into the other half.
        auto mix = [&](I pa, I pb, I pc, I pd) {
            I r = _mm256_mullo_epi16(_mm256_and_si256(pa, low), v00);
            r = _mm256_add_epi16(r, _mm256_mullo_epi16(_mm256_and_si256(pb, low), v10));
            r = _mm256_add_epi16(r, _mm256_mullo_epi16(_mm256_and_si256(pc, low), v01));
            return _mm256_add_epi16(r, _mm256_mullo_epi16(_mm256_and_si256(pd, low), v11));
        };
        rb = mix(a, b, c, d);
        ga = mix(_mm256_srli_epi32(a, 8), _mm256_srli_epi32(b, 8), _mm256_srli_epi32(c, 8),
                 _mm256_srli_epi32(d, 8));
    }

    // Filtered texels times 255 x 256, two channels per lane (red and blue, green and alpha), and the
    // lanes whose coordinates are finite (the others read as 0). Needs a texture.
    // One masked-wrap axis, for |c| <= 4096: AxisOf's arithmetic without its clamps.
    static void MaskedAxis(V c, V scale, I mask, I& i0, I& i1, I& weight) {
        // c - floor(c) is exact, and so is scaling it by a power of two at once instead of in two steps.
        c = Sub(c, _mm256_floor_ps(c));
        const I fixed = _mm256_cvttps_epi32(_mm256_floor_ps(Sub(Mul(c, scale), Set(127.5f))));
        weight = _mm256_and_si256(fixed, Int(255));
        // The pair lies in [-1, n]: the mask takes -1 to n - 1 and n to 0, as wrapping does.
        const I first = _mm256_srai_epi32(fixed, 8);
        i0 = _mm256_and_si256(first, mask);
        i1 = _mm256_and_si256(_mm256_add_epi32(first, Int(1)), mask);
    }

    // Sums for coordinates inside [-4096, 4096] on a masked-wrap texture; false (nothing done) when a
    // lane lies outside or is not finite.
    __attribute__((always_inline)) bool MaskedSums(V u, V v, I& rb, I& ga) const {
        const V magnitude = _mm256_castsi256_ps(Int(0x7FFFFFFF));
        const V inside = And(Le(And(u, magnitude), Set(4096.0f)), Le(And(v, magnitude), Set(4096.0f)));
        if (_mm256_movemask_ps(inside) != 0xFF) return false;
        I x0, x1, wx, y0, y1, wy;
        MaskedAxis(u, scaleU, maskU, x0, x1, wx);
        MaskedAxis(v, scaleV, maskV, y0, y1, wy);
        // Only the last column's pair wraps to column 0.
        const bool insideX = _mm256_testz_si256(_mm256_cmpeq_epi32(x0, maskU), Int(-1)) != 0;
        FilterInline(x0, x1, wx, insideX, y0, y1, wy, rb, ga);
        return true;
    }

    void Sums(V u, V v, I& rb, I& ga, V& finite) const {
        if (maskedWrap && MaskedSums(u, v, rb, ga)) {
            finite = _mm256_castsi256_ps(Int(-1));
            return;
        }
        finite = And(Finite(u), Finite(v));
        I x0, x1, wx, y0, y1, wy, outsideX;
        AxisOf(And(finite, u), axisU, x0, x1, wx, &outsideX);
        AxisOf(And(finite, v), axisV, y0, y1, wy, nullptr);
        Filter(x0, x1, wx, _mm256_testz_si256(outsideX, outsideX) != 0, y0, y1, wy, rb, ga);
    }

    __attribute__((noinline)) void Sample(V u, V v, V out[4]) const { SampleInline(u, v, out); }
    // Sample in the caller's body.
    __attribute__((always_inline)) void SampleInline(V u, V v, V out[4]) const {
        if (!pixels) {
            out[0] = out[1] = out[2] = out[3] = _mm256_setzero_ps();
            return;
        }
        I rb, ga;
        const V k = Set(1.0f / (255.0f * 256.0f));
        const I half = Int(0xFFFF);
        if (maskedWrap && MaskedSums(u, v, rb, ga)) {
            out[0] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(rb, half)), k);
            out[1] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(ga, half)), k);
            out[2] = Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(rb, 16)), k);
            out[3] = Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(ga, 16)), k);
            return;
        }
        V finite;
        Sums(u, v, rb, ga, finite);
        out[0] = And(finite, Mul(_mm256_cvtepi32_ps(_mm256_and_si256(rb, half)), k));
        out[1] = And(finite, Mul(_mm256_cvtepi32_ps(_mm256_and_si256(ga, half)), k));
        out[2] = And(finite, Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(rb, 16)), k));
        out[3] = And(finite, Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(ga, 16)), k));
    }
};

// Sample followed by 8-bit packing, without the detour through floats: for every sum s of Sums the
// plain path's trunc(min(float(s) * k, 1) * 255 + 0.5), k = 1 / 65280 in single precision, is
// (s + 128) >> 8.
constexpr bool PackingMatchesFloats() {
    constexpr float k = 1.0f / (255.0f * 256.0f);
    for (uint32_t sum = 0; sum <= 255 * 256; ++sum) {
        float v = float(sum) * k;
        v = v < 1.0f ? v : 1.0f;
        if (uint32_t(v * 255.0f + 0.5f) != (sum + 128) >> 8) return false;
    }
    return true;
}
static_assert(PackingMatchesFloats());

inline I SampleBytes(const Sampler& sampler, V u, V v) {
    if (!sampler.pixels) return _mm256_setzero_si256();
    I rb, ga;
    V finite;
    sampler.Sums(u, v, rb, ga, finite);
    const I half = Int(0x00800080);
    rb = _mm256_srli_epi16(_mm256_add_epi16(rb, half), 8);
    ga = _mm256_srli_epi16(_mm256_add_epi16(ga, half), 8);
    return _mm256_and_si256(_mm256_castps_si256(finite), _mm256_or_si256(rb, _mm256_slli_epi32(ga, 8)));
}

// The depth test and write of eight pixels of a row; returns the lanes that pass. Whole chunks inside
// the row use plain loads and stores (masked stores are slow on some cores); the pixels they rewrite
// unchanged lie in the same row, which only this thread touches.
inline V DepthTest(const RasterJob& job, size_t index, int x, I active, V z) {
    // Clamped to [0, 1] with NaN kept: max and min return their second operand when either is NaN.
    z = _mm256_min_ps(Set(1.0f), _mm256_max_ps(_mm256_setzero_ps(), z));
    float* d = job.depth + index;
    if (x + 8 <= job.width) {
        const V old = _mm256_loadu_ps(d);
        const V pass = And(_mm256_castsi256_ps(active), Lt(z, old));
        _mm256_storeu_ps(d, Select(pass, z, old));
        return pass;
    }
    const V pass = And(_mm256_castsi256_ps(active), Lt(z, _mm256_maskload_ps(d, active)));
    _mm256_maskstore_ps(d, _mm256_castps_si256(pass), z);
    return pass;
}

// The plain path's blend factor and operation (raster.cpp), eight lanes at a time; std::min and
// std::max keep their operand order so that NaNs come out as they do there.
inline V BlendFactor(D3D11_BLEND f, const V* src, const V* dst, const V* constant, int channel) {
    switch (f) {
    case D3D11_BLEND_ZERO:
        return _mm256_setzero_ps();
    case D3D11_BLEND_ONE:
        return Set(1.0f);
    case D3D11_BLEND_SRC_COLOR:
        return src[channel];
    case D3D11_BLEND_INV_SRC_COLOR:
        return Sub(Set(1.0f), src[channel]);
    case D3D11_BLEND_SRC_ALPHA:
        return src[3];
    case D3D11_BLEND_INV_SRC_ALPHA:
        return Sub(Set(1.0f), src[3]);
    case D3D11_BLEND_DEST_ALPHA:
        return dst[3];
    case D3D11_BLEND_INV_DEST_ALPHA:
        return Sub(Set(1.0f), dst[3]);
    case D3D11_BLEND_DEST_COLOR:
        return dst[channel];
    case D3D11_BLEND_INV_DEST_COLOR:
        return Sub(Set(1.0f), dst[channel]);
    case D3D11_BLEND_SRC_ALPHA_SAT: {
        if (channel == 3) return Set(1.0f);
        const V a = src[3], b = Sub(Set(1.0f), dst[3]);
        return Select(Lt(b, a), b, a);
    }
    case D3D11_BLEND_BLEND_FACTOR:
        return constant[channel];
    case D3D11_BLEND_INV_BLEND_FACTOR:
        return Sub(Set(1.0f), constant[channel]);
    }
    return _mm256_setzero_ps();
}

inline V BlendCombine(D3D11_BLEND_OP op, V s, V d, V sf, V df) {
    switch (op) {
    case D3D11_BLEND_OP_ADD:
        return Add(Mul(s, sf), Mul(d, df));
    case D3D11_BLEND_OP_SUBTRACT:
        return Sub(Mul(s, sf), Mul(d, df));
    case D3D11_BLEND_OP_REV_SUBTRACT:
        return Sub(Mul(d, df), Mul(s, sf));
    case D3D11_BLEND_OP_MIN:
        return Select(Lt(d, s), d, s);
    case D3D11_BLEND_OP_MAX:
        return Select(Lt(s, d), d, s);
    }
    return s;
}

// The plain path's 8-bit packing, trunc(clamp(v, 0, 1) x 255 + 0.5) (NaN as 0), of four channels: the
// packing instructions' saturation stands for the clamp at 0, as anything below 0.5 / 255 truncates
// towards 0 or saturates there; min(1, v) keeps a NaN, which converts to the most negative integer.
inline I Pack(const V c[4]) {
    I u[4];
    for (int i = 0; i < 4; ++i)
        u[i] = _mm256_cvttps_epi32(Add(Mul(_mm256_min_ps(Set(1.0f), c[i]), Set(255.0f)), Set(0.5f)));
    // Per 128-bit half: red, green, blue and alpha of its four pixels, as bytes in that order.
    const I bytes = _mm256_packus_epi16(_mm256_packus_epi32(u[0], u[1]), _mm256_packus_epi32(u[2], u[3]));
    const I order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                     9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(bytes, order);
}

// The output merger of eight neighbouring pixels from `out` (WritePixel's arithmetic, operation for
// operation): blend, write mask, 8-bit packing; only the `pass` lanes are written. `whole`: all eight
// lie in the row, so plain loads and stores do (the others rewrite their own values).
// Inlined: as a call it spills the colour and reloads it.
__attribute__((always_inline)) inline I Merged(const RasterJob& job, I old, const V c[4]) {
    I packed;
    if (job.blend) {
        constexpr float k = 1.0f / 255.0f;
        const I low = Int(0xFF);
        const V dst[4] = {Mul(_mm256_cvtepi32_ps(_mm256_and_si256(old, low)), Set(k)),
                          Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(old, 8), low)), Set(k)),
                          Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(old, 16), low)), Set(k)),
                          Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(old, 24)), Set(k))};
        // std::clamp: a NaN stays NaN.
        V src[4];
        for (int i = 0; i < 4; ++i)
            src[i] = Select(Lt(c[i], _mm256_setzero_ps()), _mm256_setzero_ps(),
                            Select(Lt(Set(1.0f), c[i]), Set(1.0f), c[i]));
        const V constant[4] = {Set(job.blendFactor[0]), Set(job.blendFactor[1]), Set(job.blendFactor[2]),
                               Set(job.blendFactor[3])};
        const auto& b = job.blendDesc;
        V blended[4];
        if (b.BlendOp == D3D11_BLEND_OP_ADD && b.SrcBlend == D3D11_BLEND_SRC_ALPHA &&
            b.DestBlend == D3D11_BLEND_INV_SRC_ALPHA) {
            // The usual "over" blend of user interfaces, without a dispatch per factor.
            const V inverse = Sub(Set(1.0f), src[3]);
            for (int i = 0; i < 3; ++i)
                blended[i] = Add(Mul(src[i], src[3]), Mul(dst[i], inverse));
        } else {
            for (int i = 0; i < 3; ++i)
                blended[i] =
                    BlendCombine(b.BlendOp, src[i], dst[i], BlendFactor(b.SrcBlend, src, dst, constant, i),
                                 BlendFactor(b.DestBlend, src, dst, constant, i));
        }
        blended[3] =
            BlendCombine(b.BlendOpAlpha, src[3], dst[3], BlendFactor(b.SrcBlendAlpha, src, dst, constant, 3),
                         BlendFactor(b.DestBlendAlpha, src, dst, constant, 3));
        packed = Pack(blended);
    } else {
        packed = Pack(c);
    }
    if (job.writeMask != 0x0F) {
        uint32_t keep = 0;
        for (int i = 0; i < 4; ++i)
            if (!(job.writeMask & (1 << i))) keep |= 0xFFu << (8 * i);
        packed = _mm256_or_si256(_mm256_and_si256(old, Int(int(keep))),
                                 _mm256_andnot_si256(Int(int(keep)), packed));
    }
    return packed;
}

__attribute__((always_inline)) inline void Merge(const RasterJob& job, uint32_t* out, V pass, const V c[4],
                                                 bool whole) {
    const I write = _mm256_castps_si256(pass);
    const bool needOld = job.blend || job.writeMask != 0x0F;
    I old = _mm256_setzero_si256();
    if (needOld) old = whole ? Load8(out) : _mm256_maskload_epi32(reinterpret_cast<const int*>(out), write);
    const I packed = Merged(job, old, c);
    if (whole) {
        I* o = reinterpret_cast<I*>(out);
        _mm256_storeu_si256(o, _mm256_blendv_epi8(needOld ? old : _mm256_loadu_si256(o), packed, write));
    } else {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(out), write, packed);
    }
}

// One colour blended over whatever lies under it (the solid panels and backgrounds of menus and HUDs),
// as four tables of 256 entries, one per channel, made by the output merger itself: where each channel
// of the result depends on the same channel under it alone, looking the old bytes up gives what the
// merger gives, at a fraction of its work.
struct BlendTable {
    alignas(32) int32_t entry[4][256]; // the result's byte in its place in the pixel
    alignas(64) uint8_t bytes[4][256]; // the result's byte alone, for BlendRowSixteen

    // False where a colour channel's blend reads the alpha under it.
    static bool Applies(const RasterJob& job) {
        if (!job.blend) return false;
        const auto readsDestAlpha = [](D3D11_BLEND f) {
            return f == D3D11_BLEND_DEST_ALPHA || f == D3D11_BLEND_INV_DEST_ALPHA ||
                   f == D3D11_BLEND_SRC_ALPHA_SAT;
        };
        return !readsDestAlpha(job.blendDesc.SrcBlend) && !readsDestAlpha(job.blendDesc.DestBlend);
    }

    void Build(const RasterJob& job, const V colour[4]) {
        const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        for (int d = 0; d < 256; d += 8) {
            // Every channel of the pixels under them at d + lane.
            const I old = _mm256_mullo_epi32(_mm256_add_epi32(Int(d), lanes), Int(0x01010101));
            const I packed = Merged(job, old, colour);
            for (int c = 0; c < 4; ++c)
                _mm256_store_si256(reinterpret_cast<I*>(&entry[c][d]),
                                   _mm256_and_si256(packed, Int(int(0xFFu << (8 * c)))));
        }
        for (int c = 0; c < 4; ++c)
            for (int d = 0; d < 256; ++d)
                bytes[c][d] = uint8_t(uint32_t(entry[c][d]) >> (8 * c));
    }

    I Apply(I old) const {
        const I low = Int(0xFF);
        I r = _mm256_i32gather_epi32(entry[0], _mm256_and_si256(old, low), 4);
        r = _mm256_or_si256(
            r, _mm256_i32gather_epi32(entry[1], _mm256_and_si256(_mm256_srli_epi32(old, 8), low), 4));
        r = _mm256_or_si256(
            r, _mm256_i32gather_epi32(entry[2], _mm256_and_si256(_mm256_srli_epi32(old, 16), low), 4));
        return _mm256_or_si256(r, _mm256_i32gather_epi32(entry[3], _mm256_srli_epi32(old, 24), 4));
    }
};

// The pixels of one row that survive the depth test and take a colour, eight at a time: `shade` gets
// the lanes' x offsets from the setup's reference point and 1/w, and returns RGBA; `shadeBytes` also
// gets the first lane's column and returns packed colours.
template <class Shade, class ShadeBytes>
inline void Row(const RasterJob& job, const Setup& s, int y, int xs, int xe, const Shade& shade,
                const ShadeBytes& shadeBytes) {
    const float dy = float(y) + 0.5f - s.refY;
    const V zRow = Set(s.z + s.zdy * dy), iwRow = Set(s.iw + s.iwdy * dy);
    const V zdx = Set(s.zdx), iwdx = Set(s.iwdx), refX = Set(s.refX);
    const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const size_t rowIndex = size_t(y) * size_t(job.pitch);
    const bool direct = !job.blend && job.writeMask == 0x0F;
    for (int x = xs; x <= xe; x += 8) {
        const I active = _mm256_cmpgt_epi32(Int(xe - x + 1), lanes);
        const V dx = Sub(Add(_mm256_cvtepi32_ps(_mm256_add_epi32(Int(x), lanes)), Set(0.5f)), refX);
        V pass = _mm256_castsi256_ps(active);
        if (job.depth) pass = DepthTest(job, rowIndex + size_t(x), x, active, Add(zRow, Mul(zdx, dx)));
        if (!job.colour) continue;
        const int live = _mm256_movemask_ps(pass);
        if (live == 0) continue;
        const V w = Div(Set(1.0f), Add(iwRow, Mul(iwdx, dx)));
        uint32_t* out = job.colour + rowIndex + size_t(x);
        if (direct) {
            const I packed = shadeBytes(x, dx, w);
            if (x + 8 <= job.width) {
                I* o = reinterpret_cast<I*>(out);
                _mm256_storeu_si256(
                    o, _mm256_blendv_epi8(_mm256_loadu_si256(o), packed, _mm256_castps_si256(pass)));
            } else {
                _mm256_maskstore_epi32(reinterpret_cast<int*>(out), _mm256_castps_si256(pass), packed);
            }
            continue;
        }
        V c[4];
        shade(dx, w, c);
        Merge(job, out, pass, c, x + 8 <= job.width);
    }
}

template <class Shade> inline void Rows(const Setup& s, int bandY0, int bandY1, const Shade& shade) {
    const int y0 = std::max(s.minY, bandY0), y1 = std::min(s.maxY, bandY1 - 1);
    for (int y = y0; y <= y1; ++y) {
        int xs, xe;
        if (RowSpan(s, y, xs, xe)) shade(y, xs, xe);
    }
}

static_assert(SmallExtentFits(8));

// Lane orders that move the set lanes of an 8-bit mask to the front, four bits per lane.
struct PackTable {
    uint32_t order[256];
    constexpr PackTable() : order() {
        for (int m = 0; m < 256; ++m) {
            uint32_t o = 0;
            int n = 0;
            for (int l = 0; l < 8; ++l)
                if (m & (1 << l)) o |= uint32_t(l) << (4 * n++);
            order[m] = o;
        }
    }
};
constexpr PackTable kPack;

// The pixels of one triangle in the band that pass the depth test, gathered eight at a time across
// its rows: small triangles fill few lanes of a row, and shading dominates. `shade` gets the lanes'
// offsets from the setup's reference point and 1/w, and the row all lanes lie on (-1 when they lie on
// several), and returns RGBA; colours are written in the order the pixels were found, before the next
// triangle starts.
template <class Shade>
void Batched(const RasterJob& job, const Setup& s, int bandY0, int bandY1, const Shade& shade) {
    // The batch lives in registers: lanes below `count` hold pixels waiting to be shaded.
    I batchX = _mm256_setzero_si256(), batchY = _mm256_setzero_si256();
    int count = 0;
    int batchRow = -1; // the row of every pixel in the batch, or -1
    const V refX = Set(s.refX), refY = Set(s.refY);
    const bool direct = !job.blend && job.writeMask == 0x0F;
    auto flush = [&](int n, int row) {
        const V dx = Sub(Add(_mm256_cvtepi32_ps(batchX), Set(0.5f)), refX);
        const V dy = Sub(Add(_mm256_cvtepi32_ps(batchY), Set(0.5f)), refY);
        const V w = Div(Set(1.0f), Add(Add(Set(s.iw), Mul(Set(s.iwdy), dy)), Mul(Set(s.iwdx), dx)));
        V c[4];
        shade(dx, dy, w, c, row);
        const I index = _mm256_add_epi32(_mm256_mullo_epi32(batchY, Int(job.pitch)), batchX);
        if (direct && n == 8) {
            const I packed = Pack(c);
            uint32_t* colour = job.colour;
            const __m128i i03 = _mm256_castsi256_si128(index), i47 = _mm256_extracti128_si256(index, 1);
            // Eight neighbours of a row (the usual batch of a large triangle): one store.
            const int start = _mm_cvtsi128_si32(i03);
            const I run = _mm256_cmpeq_epi32(
                index, _mm256_add_epi32(Int(start), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
            if (_mm256_movemask_ps(_mm256_castsi256_ps(run)) == 0xFF) {
                _mm256_storeu_si256(reinterpret_cast<I*>(colour + start), packed);
                return;
            }
            // Else lane by lane from registers (no scatter in AVX2; reloading a vector store stalls).
            const __m128i p03 = _mm256_castsi256_si128(packed), p47 = _mm256_extracti128_si256(packed, 1);
            colour[_mm_cvtsi128_si32(i03)] = uint32_t(_mm_cvtsi128_si32(p03));
            colour[_mm_extract_epi32(i03, 1)] = uint32_t(_mm_extract_epi32(p03, 1));
            colour[_mm_extract_epi32(i03, 2)] = uint32_t(_mm_extract_epi32(p03, 2));
            colour[_mm_extract_epi32(i03, 3)] = uint32_t(_mm_extract_epi32(p03, 3));
            colour[_mm_cvtsi128_si32(i47)] = uint32_t(_mm_cvtsi128_si32(p47));
            colour[_mm_extract_epi32(i47, 1)] = uint32_t(_mm_extract_epi32(p47, 1));
            colour[_mm_extract_epi32(i47, 2)] = uint32_t(_mm_extract_epi32(p47, 2));
            colour[_mm_extract_epi32(i47, 3)] = uint32_t(_mm_extract_epi32(p47, 3));
            return;
        }
        alignas(32) int at[8];
        _mm256_store_si256(reinterpret_cast<I*>(at), index);
        if (direct) {
            const I packed = Pack(c);
            alignas(32) uint32_t out[8];
            _mm256_store_si256(reinterpret_cast<I*>(out), packed);
            for (int l = 0; l < n; ++l)
                job.colour[at[l]] = out[l];
            return;
        }
        alignas(32) float lanesOut[4][8];
        for (int i = 0; i < 4; ++i)
            _mm256_store_ps(lanesOut[i], c[i]);
        for (int l = 0; l < n; ++l) {
            float colour[4] = {lanesOut[0][l], lanesOut[1][l], lanesOut[2][l], lanesOut[3][l]};
            WritePixel(job, job.colour + at[l], colour);
        }
    };
    const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const I nibbles = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const V zdx = Set(s.zdx);
    // Depth test of the covered lanes of eight pixels from x, and their place in the batch.
    auto chunk = [&](int x, int y, size_t rowIndex, V zRow, I active) {
        const I xl = _mm256_add_epi32(Int(x), lanes);
        V pass = _mm256_castsi256_ps(active);
        if (job.depth) {
            const V dx = Sub(Add(_mm256_cvtepi32_ps(xl), Set(0.5f)), refX);
            pass = DepthTest(job, rowIndex + size_t(x), x, active, Add(zRow, Mul(zdx, dx)));
        }
        if (!job.colour) return;
        const int mask = _mm256_movemask_ps(pass);
        if (mask == 0) return;
        if (mask == 0xFF && count == 0) {
            // A whole chunk into an empty batch (the usual case inside a large triangle) is the batch.
            batchX = xl;
            batchY = Int(y);
            flush(8, y);
            return;
        }
        // Move the passing lanes to the front, then rotate them to start at lane `count`.
        const I order = _mm256_and_si256(_mm256_srlv_epi32(Int(int(kPack.order[mask])), nibbles), Int(15));
        const I rotate = _mm256_and_si256(_mm256_sub_epi32(lanes, Int(count)), Int(7));
        const I newX = _mm256_permutevar8x32_epi32(_mm256_permutevar8x32_epi32(xl, order), rotate);
        const I fill = _mm256_cmpgt_epi32(Int(count), lanes); // lanes already taken
        batchX = _mm256_blendv_epi8(newX, batchX, fill);
        batchY = _mm256_blendv_epi8(Int(y), batchY, fill);
        batchRow = count == 0 || batchRow == y ? y : -1;
        count += __builtin_popcount(unsigned(mask));
        if (count >= 8) {
            flush(8, batchRow);
            // What did not fit sits in the low lanes of the rotated vector.
            count -= 8;
            batchX = newX;
            batchY = Int(y);
            batchRow = y;
        }
    };
    const int y0 = std::max(s.minY, bandY0), y1 = std::min(s.maxY, bandY1 - 1);
    if (SmallEdges edges; MakeSmallEdges(s, y0, edges)) {
        // Small triangles: step the three edge functions over the bounding box eight pixels at a time
        // instead of solving each row's span. Relative to a pixel inside the box they fit 32 bits.
        int32_t* const edge = edges.edge;
        const int32_t* const stepX = edges.stepX;
        const int32_t* const stepY = edges.stepY;
        I laneStep[3];
        for (int e = 0; e < 3; ++e)
            laneStep[e] = _mm256_mullo_epi32(lanes, Int(edges.stepX[e]));
        for (int y = y0; y <= y1; ++y) {
            const float dyRow = float(y) + 0.5f - s.refY;
            const V zRow = Set(s.z + s.zdy * dyRow);
            const size_t rowIndex = size_t(y) * size_t(job.pitch);
            I e0 = _mm256_add_epi32(Int(edge[0]), laneStep[0]);
            I e1 = _mm256_add_epi32(Int(edge[1]), laneStep[1]);
            I e2 = _mm256_add_epi32(Int(edge[2]), laneStep[2]);
            for (int x = s.minX; x <= s.maxX; x += 8) {
                // Inside all three edges: no sign bit in any of them.
                const I inside = _mm256_cmpgt_epi32(_mm256_or_si256(_mm256_or_si256(e0, e1), e2), Int(-1));
                const I active = _mm256_and_si256(inside, _mm256_cmpgt_epi32(Int(s.maxX - x + 1), lanes));
                if (!_mm256_testz_si256(active, active)) chunk(x, y, rowIndex, zRow, active);
                e0 = _mm256_add_epi32(e0, Int(8 * stepX[0]));
                e1 = _mm256_add_epi32(e1, Int(8 * stepX[1]));
                e2 = _mm256_add_epi32(e2, Int(8 * stepX[2]));
            }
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
            for (int x = xs; x <= xe; x += 8)
                chunk(x, y, rowIndex, zRow, _mm256_cmpgt_epi32(Int(xe - x + 1), lanes));
        }
    }
    if (count > 0) flush(count, batchRow);
}

// Value of varying i at the lanes: the plane at the row, stepped by dx, times w.
struct Varyings {
    const Setup& s;
    float row[kMaxVaryings];
    Varyings(const Setup& setup, int y, int count) : s(setup) {
        const float dy = float(y) + 0.5f - s.refY;
        for (int i = 0; i < count; ++i)
            row[i] = s.v[i] + s.vdy[i] * dy;
    }
    V At(int i, V dx, V w) const { return Mul(Add(Set(row[i]), Mul(Set(s.vdx[i]), dx)), w); }
};

// The composition quad is axis-aligned in the target with a constant 1/w, so u depends on the column
// alone and v on the row alone: the horizontal texel pairs and weights are worked out once per column
// and the vertical ones once per row, with the same arithmetic as the per-pixel path.
bool Separable(const RasterJob& job, const Setup& s, const Sampler& sampler) {
    return sampler.pixels && !job.blend && job.writeMask == 0x0F && s.iwdx == 0 && s.iwdy == 0 &&
           s.vdy[0] == 0 && s.vdx[1] == 0 && std::isfinite(s.iw) && std::isfinite(s.v[0]) &&
           std::isfinite(s.vdx[0]) && std::isfinite(s.v[1]) && std::isfinite(s.vdy[1]);
}

// Per column of a separable setup: texel pair, weight, whether the pair lies inside the texture, and
// whether u is finite, from the setup's first column to seven past its last (a row's last chunk of
// eight may start at the last column).
struct Columns {
    int first = 0;
    // `weights`: the weight in both 16-bit halves of the lane, as Mix uses it.
    std::vector<int32_t> x0, x1, weight, weights, inside, finite;
    V w;
    // Every column of the setup on the centre of the texel after the previous one's: the target drawn
    // at its own size.
    bool exact = false;

    void Build(const Setup& s, const Sampler& sampler, int y) {
        first = s.minX;
        const size_t count = size_t((s.maxX - s.minX + 1 + 7 + 7) / 8 * 8);
        for (auto* v : {&x0, &x1, &weight, &weights, &inside, &finite})
            v->resize(count);
        const float dy = float(y) + 0.5f - s.refY;
        const V iwRow = Set(s.iw + s.iwdy * dy), iwdx = Set(s.iwdx), refX = Set(s.refX);
        const Varyings var(s, y, 1);
        const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const int columns = s.maxX - s.minX + 1;
        // Lanes of the setup's columns that are not exact, found eight at a time: a loop over the columns
        // cost more than the table itself, once per band.
        I inexact = _mm256_setzero_si256();
        int firstTexel = 0;
        for (size_t k = 0; k < count; k += 8) {
            const V dx =
                Sub(Add(_mm256_cvtepi32_ps(_mm256_add_epi32(Int(first + int(k)), lanes)), Set(0.5f)), refX);
            w = Div(Set(1.0f), Add(iwRow, Mul(iwdx, dx)));
            const V u = var.At(0, dx, w);
            const V ok = Sampler::Finite(u);
            I i0, i1, wx, out;
            Sampler::AxisOf(And(ok, u), sampler.axisU, i0, i1, wx, &out);
            auto store = [&](std::vector<int32_t>& v, I x) {
                _mm256_storeu_si256(reinterpret_cast<I*>(v.data() + k), x);
            };
            store(x0, i0), store(x1, i1), store(weight, wx), store(weights, Both(wx));
            store(inside, _mm256_xor_si256(out, Int(-1)));
            store(finite, _mm256_castps_si256(ok));
            if (k == 0) firstTexel = _mm256_cvtsi256_si32(i0);
            const I onCentre = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi32(wx, _mm256_setzero_si256()), _mm256_castps_si256(ok)),
                _mm256_cmpeq_epi32(i0, _mm256_add_epi32(Int(firstTexel + int(k)), lanes)));
            const I counted = _mm256_cmpgt_epi32(Int(columns - int(k)), lanes);
            inexact = _mm256_or_si256(inexact, _mm256_andnot_si256(onCentre, counted));
        }
        exact = _mm256_testz_si256(inexact, inexact) != 0;
    }

    // What a row shares: its texel rows and their weights, worked out once.
    struct TexelRows {
        I y0, y1, wy, wyBoth;
        const uint32_t* row0;
        const uint32_t* row1;
        bool second; // the second row has a weight somewhere
        TexelRows(const Sampler& sampler, I top, I bottom, I weight)
            : y0(top), y1(bottom), wy(weight), wyBoth(Both(weight)),
              row0(sampler.pixels + size_t(_mm256_cvtsi256_si32(top)) * size_t(sampler.width)),
              row1(sampler.pixels + size_t(_mm256_cvtsi256_si32(bottom)) * size_t(sampler.width)),
              second(!_mm256_testz_si256(weight, weight)) {}
    };

    // Packed filtered colours of eight pixels from column x on a row.
    I Bytes(const Sampler& sampler, int x, const TexelRows& r) const {
        const size_t at = size_t(x - first);
        auto load = [&](const std::vector<int32_t>& v) {
            return _mm256_loadu_si256(reinterpret_cast<const I*>(v.data() + at));
        };
        const I in = load(inside), first0 = load(x0), wx = load(weight);
        I rb, ga;
        // At the target's own size the eight pairs are neighbours: two plain loads per texel row.
        const int start = _mm256_cvtsi256_si32(first0);
        const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const I run = _mm256_cmpeq_epi32(first0, _mm256_add_epi32(Int(start), lanes));
        if (_mm256_testc_si256(_mm256_and_si256(in, run), Int(-1))) {
            // Right on the texel centres the filter returns the texels themselves.
            if (!r.second && _mm256_testz_si256(wx, wx))
                return _mm256_and_si256(load(finite), Load8(r.row0 + start));
            I c = _mm256_setzero_si256(), d = _mm256_setzero_si256();
            if (r.second) c = Load8(r.row1 + start), d = Load8(r.row1 + start + 1);
            // Mix's weights from the halves kept per column and per row: every 16-bit difference and sum
            // below is that of the 32-bit values, none of which leaves [0, 256].
            const I v11 = Both(_mm256_srli_epi32(_mm256_madd_epi16(wx, r.wy), 8));
            const I vx = load(weights);
            const I v10 = _mm256_sub_epi16(vx, v11), v01 = _mm256_sub_epi16(r.wyBoth, v11);
            const I v00 =
                _mm256_add_epi16(_mm256_sub_epi16(_mm256_sub_epi16(Int(0x01000100), vx), r.wyBoth), v11);
            Sampler::MixWeighted(Load8(r.row0 + start), Load8(r.row0 + start + 1), c, d, v00, v10, v01, v11,
                                 rb, ga);
        } else {
            sampler.Filter(first0, load(x1), wx, _mm256_testc_si256(in, Int(-1)) != 0, r.y0, r.y1, r.wy, rb,
                           ga);
        }
        const I half = Int(0x00800080);
        rb = _mm256_srli_epi16(_mm256_add_epi16(rb, half), 8);
        ga = _mm256_srli_epi16(_mm256_add_epi16(ga, half), 8);
        return _mm256_and_si256(load(finite), _mm256_or_si256(rb, _mm256_slli_epi32(ga, 8)));
    }
};

void CameraBand(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1) {
    const Sampler sampler(job.ps->texture);
    Columns columns;
    for (size_t i = 0; i < setups.size(); ++i) {
        const Setup& s = setups[i];
        const bool separable = Separable(job, s, sampler);
        if (separable) columns.Build(s, sampler, std::max(s.minY, bandY0));
        Rows(s, bandY0, bandY1, [&](int y, int xs, int xe) {
            const Varyings var(s, y, 2);
            const auto shade = [&](V dx, V w, V c[4]) {
                sampler.Sample(var.At(0, dx, w), var.At(1, dx, w), c);
            };
            if (separable) {
                const V v = var.At(1, _mm256_setzero_ps(), columns.w);
                if (_mm256_movemask_ps(Sampler::Finite(v)) == 0xFF) {
                    I y0, y1, wy;
                    Sampler::AxisOf(v, sampler.axisV, y0, y1, wy, nullptr);
                    const Columns::TexelRows rows(sampler, y0, y1, wy);
                    if (columns.exact && !rows.second && !job.depth && job.colour) {
                        // Each pixel is its texel (the filter's weights are 0): the span is a run of texels.
                        std::memcpy(job.colour + size_t(y) * size_t(job.pitch) + size_t(xs),
                                    rows.row0 + columns.x0[size_t(xs - columns.first)],
                                    size_t(xe - xs + 1) * 4);
                        return;
                    }
                    Row(job, s, y, xs, xe, shade,
                        [&](int x, V, V) { return columns.Bytes(sampler, x, rows); });
                    return;
                }
            }
            Row(job, s, y, xs, xe, shade,
                [&](int, V dx, V w) { return SampleBytes(sampler, var.At(0, dx, w), var.At(1, dx, w)); });
        });
    }
}

// The user-interface program: the vertex colour times the texture. Most of its triangles are solid
// rectangles whose three vertices point at one texel of the font atlas under a flat 1/w; their texture
// colour is the same at every pixel (the varyings' steps are 0), so it is sampled once per triangle, and
// so is the vertex colour where its steps are 0 too.
template <bool kSixteenTable>
void GuiBand(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1) {
    const Sampler sampler(job.ps->texture);
    std::unique_ptr<BlendTable> table(BlendTable::Applies(job) ? new BlendTable : nullptr);
    // The colour the table was made for: the two triangles of a panel share it.
    V tableColour[4];
    bool tableMade = false;
    for (size_t i = 0; i < setups.size(); ++i) {
        const Setup& s = setups[i];
        const bool flatW = s.iwdx == 0 && s.iwdy == 0 && std::isfinite(s.iw);
        auto flat = [&s](int k) { return s.vdx[k] == 0 && s.vdy[k] == 0 && std::isfinite(s.v[k]); };
        const bool flatTexel = flatW && flat(4) && flat(5);
        // Rectangles and glyphs of one colour: the vertex colour is the same at every pixel too.
        const bool flatColour = flatW && flat(0) && flat(1) && flat(2) && flat(3);
        // What every pixel computes: (v + 0 x dy + 0 x dx) x (1 / (iw + 0 x dy + 0 x dx)).
        const V flatWLanes = Div(Set(1.0f), Set(s.iw));
        V texel[4], colour[4];
        if (flatTexel) sampler.Sample(Mul(Set(s.v[4]), flatWLanes), Mul(Set(s.v[5]), flatWLanes), texel);
        if (flatColour)
            for (int k = 0; k < 4; ++k)
                colour[k] = Mul(Set(s.v[k]), flatWLanes);
        V flatShade[4];
        if (flatTexel && flatColour)
            for (int k = 0; k < 4; ++k)
                flatShade[k] = Mul(colour[k], texel[k]);
        // A table costs about as much as blending 256 pixels: made for large solid triangles only.
        const int bandRows = std::min(s.maxY, bandY1 - 1) - std::max(s.minY, bandY0) + 1;
        const bool tabled = flatTexel && flatColour && job.colour && !job.depth && table &&
                            int64_t(bandRows) * (s.maxX - s.minX + 1) >= 512;
        if (tabled) {
            bool same = tableMade;
            for (int k = 0; k < 4 && same; ++k)
                same = _mm256_testc_si256(_mm256_cmpeq_epi32(_mm256_castps_si256(flatShade[k]),
                                                             _mm256_castps_si256(tableColour[k])),
                                          Int(-1));
            if (!same) {
                table->Build(job, flatShade);
                std::memcpy(tableColour, flatShade, sizeof tableColour);
                tableMade = true;
            }
        }
        Rows(s, bandY0, bandY1, [&](int y, int xs, int xe) {
            if (tabled) {
                uint32_t* row = job.colour + size_t(y) * size_t(job.pitch);
                if (kSixteenTable)
                    xs += BlendRowSixteen(table->bytes, row + xs, std::min(xe + 1, job.width) - xs);
                for (; xs + 8 <= xe + 1 && xs + 8 <= job.width; xs += 8) {
                    I* at = reinterpret_cast<I*>(row + xs);
                    _mm256_storeu_si256(at, table->Apply(_mm256_loadu_si256(at)));
                }
                if (xs > xe) return;
            }
            const Varyings var(s, y, 6);
            const auto shade = [&](V dx, V w, V c[4]) {
                if (flatTexel && flatColour) {
                    c[0] = flatShade[0], c[1] = flatShade[1], c[2] = flatShade[2], c[3] = flatShade[3];
                    return;
                }
                V t[4];
                if (flatTexel)
                    t[0] = texel[0], t[1] = texel[1], t[2] = texel[2], t[3] = texel[3];
                else
                    sampler.Sample(var.At(4, dx, w), var.At(5, dx, w), t);
                for (int k = 0; k < 4; ++k)
                    c[k] = Mul(flatColour ? colour[k] : var.At(k, dx, w), t[k]);
            };
            Row(job, s, y, xs, xe, shade, [&](int, V dx, V w) {
                V c[4];
                shade(dx, w, c);
                return Pack(c);
            });
        });
    }
}

// The terms a batch reads, broadcast once: the arithmetic takes them as operands.
struct LightLanes {
    V toLight[3], position[3], direction[3];
    V range2, invRange, cosOuter, cosInner, coneWidth;
    V diffuse[3], specular[3];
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

void SceneBand(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1) {
    const PsUniforms& u = *job.ps;
    const Sampler sampler(u.texture);
    const bool vertexColour = job.vertexColour;
    const V zero = _mm256_setzero_ps();
    // Only the lights that can reach some pixel of a setup in this band: the others are out of range at
    // every pixel, where the loop below would skip them one batch at a time.
    BandLights<LightLanes> bandLights(u);
    const LightLanes* const* const reach = bandLights.Reach();
    for (size_t si = 0; si < setups.size(); ++si) {
        const Setup& s = setups[si];
        const int m = MaterialIndex(s.flat);
        const float* A = u.material[m];
        const float shininess = A[11];
        const int wholeShininess = WholeExponent(shininess), shininessSquarings = Squarings(wholeShininess);
        bool anySpecular = false;
        const size_t reaching = bandLights.Reaching(s, m, bandY0, bandY1, anySpecular);
        const float ambient[3] = {u.ambient[0] * A[0], u.ambient[1] * A[1], u.ambient[2] * A[2]};
        // The planes broadcast once per triangle: the batches read them as operands, without a broadcast
        // each.
        V plane[kMaxVaryings - 1], planeDx[kMaxVaryings - 1], planeDy[kMaxVaryings - 1];
        for (int i = 0; i < kMaxVaryings - 1; ++i)
            plane[i] = Set(s.v[i]), planeDx[i] = Set(s.vdx[i]), planeDy[i] = Set(s.vdy[i]);
        // The planes at the row of the last batch that lay on one row: the batches of a large triangle's
        // row share them.
        V rowPlane[kMaxVaryings - 1];
        int planeRow = -1;
        // Inlined into the batch's flush: the call would spill the batch's registers.
        Batched(
            job, s, bandY0, bandY1, [&](V dx, V dy, V w, V out[4], int row) __attribute__((always_inline)) {
                if (row < 0 || row != planeRow) {
                    for (int i = 0; i < kMaxVaryings - 1; ++i)
                        if (vertexColour || i < 8 || i >= 12)
                            rowPlane[i] = Add(plane[i], Mul(planeDy[i], dy));
                    planeRow = row;
                }
                // As the plain path: the plane at the row, stepped along it, times w.
                auto at = [&](int i) { return Mul(Add(rowPlane[i], Mul(planeDx[i], dx)), w); };
                V base[4];
                if (u.textured)
                    sampler.SampleInline(at(6), at(7), base);
                else
                    base[0] = base[1] = base[2] = base[3] = Set(1.0f);
                for (int i = 0; i < 4; ++i)
                    base[i] = Mul(base[i], vertexColour ? Mul(Set(u.objectColour[i]), at(8 + i))
                                                        : Set(u.objectColour[i]));
                // The normal is not scaled: its length is divided out of the dot products instead.
                const V n[3] = {at(3), at(4), at(5)};
                const V len2n = Dot3(n, n);
                // Geometry without normals is shown unlit (those lanes' sums are not used).
                const V lit = _mm256_cmp_ps(len2n, Set(1e-20f), _CMP_NLE_UQ);
                const V invN = Rsqrt(len2n);
                const V pos[3] = {at(0), at(1), at(2)};
                V toEye[3] = {at(12), at(13), at(14)};
                if (anySpecular) Normalise(toEye);
                V sum[3] = {Set(ambient[0]), Set(ambient[1]), Set(ambient[2])};
                for (size_t r = 0; r < reaching; ++r) {
                    const LightLanes& t = *reach[r];
                    V L[3];
                    V att = Set(1.0f);
                    V skip = zero;
                    if (t.type == 0) {
                        L[0] = t.toLight[0], L[1] = t.toLight[1], L[2] = t.toLight[2];
                    } else {
                        for (int k = 0; k < 3; ++k)
                            L[k] = Sub(t.position[k], pos[k]);
                        // Out of range or on the light, compared squared: no square root.
                        const V len2 = Dot3(L, L);
                        skip = Or(Ge(len2, t.range2), Le(len2, Set(1e-12f)));
                        // Most lights of a level are out of reach of most pixels: those add nothing.
                        if (_mm256_movemask_ps(skip) == 0xFF) continue;
                        const V inv = Rsqrt(len2);
                        for (int k = 0; k < 3; ++k)
                            L[k] = Mul(L[k], inv);
                        att = Sub(Set(1.0f), Mul(Mul(len2, inv), t.invRange));
                        if (t.falloff != 1.0f)
                            att = PowBy(att, t.falloff, t.wholeFalloff, t.falloffSquarings);
                        if (t.type == 2) {
                            const V c = _mm256_xor_ps(Dot3(L, t.direction), Set(-0.0f));
                            skip = Or(skip, Le(c, t.cosOuter));
                            att = Select(Lt(c, t.cosInner), Mul(att, Div(Sub(c, t.cosOuter), t.coneWidth)),
                                         att);
                        }
                    }
                    V ndl = Mul(Dot3(n, L), invN);
                    skip = Or(skip, Le(ndl, zero));
                    if (_mm256_movemask_ps(skip) == 0xFF) continue;
                    if (t.type != 0) ndl = Mul(ndl, att);
                    if (t.hasSpecular) {
                        const V h[3] = {Add(L[0], toEye[0]), Add(L[1], toEye[1]), Add(L[2], toEye[2])};
                        const V len2h = Dot3(h, h);
                        const V ok = _mm256_cmp_ps(len2h, Set(1e-20f), _CMP_NLE_UQ);
                        // L is a unit vector where the light counts, and toEye one or shorter: no
                        // infinity here.
                        const V ndh = Mul(Mul(Dot3(n, h), invN), RsqrtFinite(len2h));
                        V spec = And(And(ok, Gt(ndh, zero)),
                                     PowBy(ndh, shininess, wholeShininess, shininessSquarings));
                        if (t.type != 0) spec = Mul(spec, att);
                        for (int c = 0; c < 3; ++c) {
                            const V term = Add(Mul(t.diffuse[c], ndl), Mul(t.specular[c], spec));
                            sum[c] = Add(sum[c], AndNot(skip, term));
                        }
                    } else {
                        for (int c = 0; c < 3; ++c)
                            sum[c] = Add(sum[c], AndNot(skip, Mul(t.diffuse[c], ndl)));
                    }
                }
                for (int i = 0; i < 3; ++i)
                    out[i] = Select(lit, Mul(base[i], sum[i]), base[i]);
                out[3] = base[3];
            });
    }
}

void SwapRedBlueAvx2(const uint32_t* in, uint32_t* out, int count, uint32_t alpha) {
    // Bytes 2, 1, 0 of each pixel, then a zero byte (index with the top bit set) for the alpha mask.
    const I order = _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128, 2, 1, 0,
                                     -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
    const I a = Int(int(alpha));
    int x = 0;
    for (; x + 8 <= count; x += 8)
        _mm256_storeu_si256(reinterpret_cast<I*>(out + x),
                            _mm256_or_si256(_mm256_shuffle_epi8(Load8(in + x), order), a));
    for (; x < count; ++x) {
        const uint32_t p = in[x];
        out[x] = (p & 0xFF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu) | alpha;
    }
}

bool LinearWrapOrClamp(const TextureRef& t) {
    auto ok = [](D3D11_TEXTURE_ADDRESS_MODE m) {
        return m == D3D11_TEXTURE_ADDRESS_WRAP || m == D3D11_TEXTURE_ADDRESS_CLAMP;
    };
    // Texel rows are addressed with 16-bit multiplies.
    return t.linear && ok(t.addressU) && ok(t.addressV) && t.width < 32768 && t.height < 32768;
}

} // namespace

BandKernel PickBandKernel(const RasterJob& job) {
    const int lanes = kernelLanes;
    if (!VectorKernelsAvailable() || lanes < 8 || !job.ps) return nullptr;
    const PsUniforms& u = *job.ps;
    switch (job.program) {
    case PsProgram::Scene:
    case PsProgram::Textured:
        if (job.varyings != kMaxVaryings || !job.lastFlat) return nullptr;
        if (u.textured && !LinearWrapOrClamp(u.texture)) return nullptr;
        return lanes >= 16 && SixteenPixelKernelsAvailable() ? SceneBandSixteen : SceneBand;
    case PsProgram::Camera:
        if (job.varyings < 2 || !LinearWrapOrClamp(u.texture)) return nullptr;
        return CameraBand;
    case PsProgram::Gui:
        if (job.varyings < 6 || !LinearWrapOrClamp(u.texture)) return nullptr;
        return lanes >= 16 && BlendRowSixteenAvailable() ? GuiBand<true> : GuiBand<false>;
    }
    return nullptr;
}

D3D11SW_TARGET_END

void SwapRedBlue(const uint32_t* in, uint32_t* out, int count, uint32_t alpha) {
    if (VectorKernelsAvailable()) {
        SwapRedBlueAvx2(in, out, count, alpha);
        return;
    }
    const __m128i green = _mm_set1_epi32(0xFF00), low = _mm_set1_epi32(0xFF), a = _mm_set1_epi32(int(alpha));
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        __m128i q = _mm_or_si128(_mm_and_si128(p, green), a);
        q = _mm_or_si128(q, _mm_slli_epi32(_mm_and_si128(p, low), 16));
        q = _mm_or_si128(q, _mm_and_si128(_mm_srli_epi32(p, 16), low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), q);
    }
    for (; x < count; ++x) {
        const uint32_t p = in[x];
        out[x] = (p & 0xFF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu) | alpha;
    }
}

} // namespace d3d11sw
