// What the plain per-pixel path (raster.cpp) and the eight- and sixteen-pixel vector kernels
// (kernels_avx2.cpp, kernels_avx512.cpp, kernels_avx512vbmi.cpp) share: row spans, the material rule,
// the output merger, the lights' terms; and the choice between the paths.
#pragma once

#include "raster.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

// The instruction-set extensions each vector file is compiled for, as the compiler's targets name
// them, each list in full. The compiler may use any of them anywhere in its file, so the file opens
// with D3D11SW_TARGET_BEGIN of its list and its kernels are chosen where every extension of the same
// list is present (VectorKernelsAvailable and the like). Macros, as pragmas take literals only.
#define D3D11SW_EIGHT_PIXEL_TARGET "avx2,popcnt,bmi,bmi2"
#define D3D11SW_SIXTEEN_PIXEL_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx2,popcnt,bmi,bmi2"
#define D3D11SW_BYTE_PERMUTE_TARGET "avx512f,avx512bw,avx512vbmi"

// Compiles the functions from here to D3D11SW_TARGET_END for the extensions of `list`.
#define D3D11SW_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
// Clang takes the target as an attribute of every function that follows (the fuzz builds use it).
#define D3D11SW_TARGET_BEGIN(list)                                                                           \
    D3D11SW_PRAGMA(clang attribute push(__attribute__((target(list))), apply_to = function))
#define D3D11SW_TARGET_END D3D11SW_PRAGMA(clang attribute pop)
#else
#define D3D11SW_TARGET_BEGIN(list) D3D11SW_PRAGMA(GCC push_options) D3D11SW_PRAGMA(GCC target(list))
#define D3D11SW_TARGET_END D3D11SW_PRAGMA(GCC pop_options)
#endif

namespace d3d11sw {

// The pixels of row `y` that all three edge functions accept, as [xs, xe]; false when there are none.
inline bool RowSpan(const Setup& s, int y, int& xs, int& xe) {
    const int64_t py = int64_t(y) * kOne + kOne / 2;
    const int64_t px0 = int64_t(s.minX) * kOne + kOne / 2;
    xs = s.minX, xe = s.maxX;
    for (int e = 0; e < 3 && xs <= xe; ++e) {
        const int a = e, b = (e + 1) % 3;
        const int64_t ex = s.X[b] - s.X[a], ey = s.Y[b] - s.Y[a];
        const int64_t e0 = ex * (py - s.Y[a]) - ey * (px0 - s.X[a]) + s.bias[e];
        const int64_t step = -ey * kOne;
        if (step == 0) {
            if (e0 < 0) xs = xe + 1;
        } else if (step > 0) {
            // e0 + k*step >= 0  <=>  k >= ceil(-e0 / step)
            if (e0 >= 0) continue;
            const int64_t k = (-e0 + step - 1) / step;
            xs = int(std::max<int64_t>(xs, s.minX + k));
        } else if (e0 < 0) {
            xs = xe + 1;
        } else {
            const int64_t k = e0 / -step;
            xe = int(std::min<int64_t>(xe, s.minX + k));
        }
    }
    return xs <= xe;
}

// Triangles whose vertices span at most this many sub-pixel steps either way have edge functions that
// fit 32 bits anywhere in their bounding box widened by a kernel's chunk of `lanes` pixels.
constexpr int64_t kSmallExtent = 96 * kOne;
constexpr bool SmallExtentFits(int lanes) {
    return 2 * kSmallExtent * (kSmallExtent + (lanes + 1) * kOne) < (int64_t(1) << 31);
}

// The three edge functions of a small setup at the centre of pixel (minX, y0), and their steps by one
// pixel across and one row down: the vector kernels step them over the bounding box a chunk at a time
// instead of solving each row's span. False for a setup too large for 32 bits (see kSmallExtent).
struct SmallEdges {
    int32_t edge[3], stepX[3], stepY[3];
};
inline bool MakeSmallEdges(const Setup& s, int y0, SmallEdges& out) {
    const int64_t extentX = std::max({s.X[0], s.X[1], s.X[2]}) - std::min({s.X[0], s.X[1], s.X[2]});
    const int64_t extentY = std::max({s.Y[0], s.Y[1], s.Y[2]}) - std::min({s.Y[0], s.Y[1], s.Y[2]});
    if (extentX > kSmallExtent || extentY > kSmallExtent) return false;
    const int64_t ox = int64_t(s.minX) * kOne + kOne / 2, oy = int64_t(y0) * kOne + kOne / 2;
    for (int e = 0; e < 3; ++e) {
        const int a = e, b = (e + 1) % 3;
        const int64_t ex = s.X[b] - s.X[a], ey = s.Y[b] - s.Y[a];
        out.edge[e] = int32_t(ex * (oy - s.Y[a]) - ey * (ox - s.X[a]) + s.bias[e]);
        out.stepX[e] = int32_t(-ey * kOne);
        out.stepY[e] = int32_t(ex * kOne);
    }
    return true;
}

// The material entry a scene pixel uses, from its flat texture index.
inline int MaterialIndex(float textureIndex) {
    return textureIndex >= 3.0f ? 3 : textureIndex > 0.0f ? int(textureIndex + 0.5f) : 0;
}

// The output merger of the plain path: blend, write mask, 8-bit packing.
void WritePixel(const RasterJob& job, uint32_t* pixel, float c[4]);

// The exponent as a whole number below 1024, or -1.
inline int WholeExponent(float y) {
    return y >= 0.0f && y < 1024.0f && y == std::floor(y) ? int(y) : -1;
}

// The squarings that raise to a whole exponent of 2^k for k up to 6, or -1.
inline int Squarings(int whole) {
    return whole > 0 && whole <= 64 && (whole & (whole - 1)) == 0 ? __builtin_ctz(unsigned(whole)) : -1;
}

// The terms of every light for each of the four materials: material m's light i at m x lights + i.
void MakeLightTerms(const PsUniforms& u, std::vector<LightTerms>& terms);
// The lights among a material's `lights` terms `lt` that can reach some pixel of the setup in the band
// [bandY0, bandY1), as their indices into `which`; returns their count. The others are out of range at
// every pixel, where the kernels would skip them one batch at a time.
size_t ReachingLights(const Setup& s, int bandY0, int bandY1, const LightTerms* lt, size_t lights,
                      uint32_t* which);

// What a scene kernel keeps from band to band on each thread (a band would otherwise allocate it for
// each draw): each material's light terms as the kernel's `Lanes` (its vectors, broadcast once), made
// when a triangle of the band first uses the material, and the lights that reach a setup.
template <class Lanes> class BandLights {
public:
    BandLights(const PsUniforms& u) : u_(u), lights_(u.lights.size()), store_(Store()) {
        store_.which.resize(lights_), store_.reach.resize(lights_);
    }

    // The lights of material `m` that can reach some pixel of `s` in [bandY0, bandY1), in
    // Reach()[0 .. count); `anySpecular` tells whether one of them has a highlight.
    size_t Reaching(const Setup& s, int m, int bandY0, int bandY1, bool& anySpecular) {
        const LightTerms* lt = u_.lightTerms.data() + size_t(m) * lights_;
        if (!lanes_[m] && lights_ > 0) {
            std::vector<unsigned char>& bytes = store_.bytes[m];
            bytes.resize(lights_ * sizeof(Lanes) + kAlign);
            void* at = bytes.data();
            size_t room = bytes.size();
            lanes_[m] = static_cast<Lanes*>(std::align(kAlign, lights_ * sizeof(Lanes), at, room));
            for (size_t i = 0; i < lights_; ++i)
                new (lanes_[m] + i) Lanes(lt[i]);
        }
        const size_t reaching = ReachingLights(s, bandY0, bandY1, lt, lights_, store_.which.data());
        anySpecular = false;
        for (size_t r = 0; r < reaching; ++r) {
            store_.reach[r] = lanes_[m] + store_.which[r];
            anySpecular |= store_.reach[r]->hasSpecular;
        }
        return reaching;
    }
    const Lanes* const* Reach() const { return store_.reach.data(); }

private:
    // The widest vector's alignment: taken as a number, since outside the kernels' files the compiler
    // may see their vector types aligned for the instructions it targets there, not theirs.
    static constexpr size_t kAlign = 64;
    struct Storage {
        std::vector<unsigned char> bytes[4];
        std::vector<uint32_t> which;
        std::vector<const Lanes*> reach;
    };
    static Storage& Store() {
        thread_local Storage storage;
        return storage;
    }
    const PsUniforms& u_;
    const size_t lights_;
    Storage& store_;
    Lanes* lanes_[4] = {};
};

// Rasterises the listed setups' rows in [bandY0, bandY1) with a vector kernel, in list order.
using BandKernel = void (*)(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1);
// The vector kernel for the job's program and states, or null where only the plain path applies (no
// AVX2, point or border/mirror sampling, or the plain path asked for). The scene, and the user
// interface's table blends, take sixteen pixels at a time where the processor has AVX-512, unless
// fewer are asked for.
BandKernel PickBandKernel(const RasterJob& job);

// Presentation: RGBA8 (red in the low byte) to a window's 32-bit BGR layout, red and blue swapped,
// the fourth byte replaced by `alpha`.
void SwapRedBlue(const uint32_t* in, uint32_t* out, int count, uint32_t alpha);

// Whether the processor has every extension of the eight-pixel file's list (AVX2), and of the
// sixteen-pixel scene file's (AVX-512), as far as the test controls let it (SetProcessorExtensions).
bool VectorKernelsAvailable();
bool SixteenPixelKernelsAvailable();
// The extensions (comma-separated) the choices above take the processor to have, instead of those it
// has; null: its own again.
void SetProcessorExtensions(const char* extensions);
// The most pixels a kernel may take at a time: 16 (the default), 8, or 1 for the plain path only
// (tests and benchmarks compare them).
void SetKernelLanes(int most);

// The scene program sixteen pixels at a time (kernels_avx512.cpp), with the eight-pixel kernel's
// arithmetic lane for lane: the same pictures.
void SceneBandSixteen(const RasterJob& job, const SetupList& setups, int bandY0, int bandY1);
// One colour blended over a row of `count` pixels through a table per channel (the result's byte for
// each byte under it), sixteen pixels at a time with byte permutes (kernels_avx512vbmi.cpp); returns
// how many it did, a multiple of 16. Needs BlendRowSixteenAvailable: every extension of the byte
// permute file's list (AVX-512 with VBMI).
int BlendRowSixteen(const uint8_t table[4][256], uint32_t* row, int count);
bool BlendRowSixteenAvailable();

} // namespace d3d11sw
