// What the eight- and sixteen-pixel scene kernels work out per band and per triangle, in scalar code
// shared by both, so that they light the same pixels with the same terms.
#include "kernels.h"

#include <cmath>

namespace d3d11sw {

void MakeLightTerms(const PsUniforms& u, std::vector<LightTerms>& terms) {
    const size_t lights = u.lights.size();
    terms.resize(lights * 4);
    for (int m = 0; m < 4; ++m)
        for (size_t i = 0; i < lights; ++i) {
            const Light& l = u.lights[i];
            const float* B = u.material[m] + 4;
            const float* C = u.material[m] + 8;
            LightTerms& t = terms[size_t(m) * lights + i];
            t.type = l.type;
            for (int k = 0; k < 3; ++k) {
                t.toLight[k] = -l.direction[k];
                t.position[k] = l.position[k];
                t.direction[k] = l.direction[k];
                t.diffuse[k] = B[k] * l.diffuse[k] * l.intensity;
                t.specular[k] = C[k] * l.specular[k] * l.intensity;
            }
            // A range of 0 or below lights nothing; a NaN range stays NaN, as in the plain path.
            t.range2 = !(l.range <= 0.0f) ? l.range * l.range : -INFINITY;
            t.invRange = 1.0f / l.range;
            t.falloff = l.falloff, t.cosOuter = l.cosOuter, t.cosInner = l.cosInner;
            t.wholeFalloff = WholeExponent(l.falloff);
            t.coneWidth = l.cosInner - l.cosOuter;
            t.hasSpecular =
                (C[0] * l.specular[0] != 0) | (C[1] * l.specular[1] != 0) | (C[2] * l.specular[2] != 0);
        }
}

namespace {

// The world-position box of the pixels a setup shades in rows [y0, y1], widened by what rounding can
// add to each pixel's value; false when it cannot be bounded (1/w not positive, values not finite).
// The value is the quotient of two planes, whose extremes over a rectangle lie at its corners.
bool PositionBounds(const Setup& s, int y0, int y1, double lo[3], double hi[3]) {
    const double dxs[2] = {double(s.minX) + 0.5 - s.refX, double(s.maxX) + 0.5 - s.refX};
    const double dys[2] = {double(y0) + 0.5 - s.refY, double(y1) + 0.5 - s.refY};
    const double mdx = std::max(std::fabs(dxs[0]), std::fabs(dxs[1]));
    const double mdy = std::max(std::fabs(dys[0]), std::fabs(dys[1]));
    double minDen = INFINITY;
    for (double dy : dys)
        for (double dx : dxs)
            minDen = std::min(minDen, s.iw + s.iwdy * dy + s.iwdx * dx);
    const double denAbs = std::fabs(s.iw) + std::fabs(s.iwdy) * mdy + std::fabs(s.iwdx) * mdx;
    // Near a pole the rounded 1/w is no longer close to the true one.
    if (!(minDen > 1e-4 * denAbs) || !std::isfinite(denAbs)) return false;
    const double wMax = 1.0 / minDen;
    for (int i = 0; i < 3; ++i) {
        lo[i] = INFINITY, hi[i] = -INFINITY;
        for (double dy : dys)
            for (double dx : dxs) {
                const double p =
                    (s.v[i] + s.vdy[i] * dy + s.vdx[i] * dx) / (s.iw + s.iwdy * dy + s.iwdx * dx);
                lo[i] = std::min(lo[i], p), hi[i] = std::max(hi[i], p);
            }
        const double numAbs = std::fabs(s.v[i]) + std::fabs(s.vdy[i]) * mdy + std::fabs(s.vdx[i]) * mdx;
        const double most = std::max(std::fabs(lo[i]), std::fabs(hi[i]));
        // Each pixel's value takes a handful of single-precision roundings: far inside this.
        const double slack = 1e-5 * (numAbs * wMax + most * denAbs * wMax);
        lo[i] -= slack, hi[i] += slack;
        if (!std::isfinite(lo[i]) || !std::isfinite(hi[i])) return false;
    }
    return true;
}

} // namespace

size_t ReachingLights(const Setup& s, int bandY0, int bandY1, const LightTerms* lt, size_t lights,
                      uint32_t* which) {
    double lo[3], hi[3];
    const bool bounded = PositionBounds(s, std::max(s.minY, bandY0), std::min(s.maxY, bandY1 - 1), lo, hi);
    size_t reaching = 0;
    for (size_t i = 0; i < lights; ++i) {
        const LightTerms& t = lt[i];
        if (bounded && t.type != 0 && t.range2 > 0.0f && std::isfinite(t.range2)) {
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double p = t.position[k];
                const double d = p < lo[k] ? lo[k] - p : p > hi[k] ? p - hi[k] : 0.0;
                d2 += d * d;
            }
            // A pixel is skipped when its squared distance, rounded, is at least range2.
            if (d2 * (1.0 - 1e-5) > double(t.range2)) continue;
        }
        which[reaching++] = uint32_t(i);
    }
    return reaching;
}

} // namespace d3d11sw
