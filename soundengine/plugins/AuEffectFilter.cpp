#include "plugins/AuEffectFilter.h"

#include "parameters/AuFastMath.h"
#include "plugins/AuEffectCommon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// The single-precision constants the design has always used, widened.
constexpr f64 kPi = f64(3.1415927f);
constexpr f64 kTwoPi = f64(6.2831855f);
constexpr f64 kSqrt2 = f64(1.4142135f);

} // namespace

void DesignEffectFilter(AuEffectFilter& filter, u32 type, f32 sampleRate, f32 frequency, f32 gainDb,
                        f32 q) noexcept {
    if (type >= AuEffectFilterNumTypes || !(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        BiquadIdentity(filter.coefficients);
        return;
    }
    const f64 rate = sampleRate;
    const f64 f = std::clamp(std::isnan(frequency) ? AU_EFFECT_FILTER_MIN_FREQUENCY : frequency,
                             AU_EFFECT_FILTER_MIN_FREQUENCY, sampleRate * 0.5f * 0.9f);
    const f64 Q = std::isnan(q) ? 1.0 : std::max<f64>(q, AU_EFFECT_FILTER_MIN_Q);
    // The engine's one decibel conversion, so that equal gains sound alike everywhere. A boost beyond
    // the loudest level would put gains near the float range into the section.
    const f64 A = AuFastPow10(std::min(gainDb, AU_EFFECT_LOUDEST_LEVEL_DB) * 0.025f);
    const f64 w0 = kTwoPi * f / rate;
    const f64 c = std::cos(w0);
    const f64 sqrtA = std::sqrt(A);
    const f64 shelfAlpha = std::sin(w0) / 2.0 * kSqrt2;
    const f64 alpha = std::sin(w0) / (2.0 * Q);
    f64 b0, b1, b2, a0 = 1.0, a1, a2;
    switch (type) {
    case AuEffectFilterLowShelf:
        b0 = A * ((A + 1) - (A - 1) * c + 2 * sqrtA * shelfAlpha);
        b1 = 2 * A * ((A - 1) - (A + 1) * c);
        b2 = A * ((A + 1) - (A - 1) * c - 2 * sqrtA * shelfAlpha);
        a0 = (A + 1) + (A - 1) * c + 2 * sqrtA * shelfAlpha;
        a1 = -2 * ((A - 1) + (A + 1) * c);
        a2 = (A + 1) + (A - 1) * c - 2 * sqrtA * shelfAlpha;
        break;
    case AuEffectFilterPeaking:
        b0 = 1 + alpha * A;
        b1 = -2 * c;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * c;
        a2 = 1 - alpha / A;
        break;
    case AuEffectFilterHighShelf:
        b0 = A * ((A + 1) + (A - 1) * c + 2 * sqrtA * shelfAlpha);
        b1 = -2 * A * ((A - 1) + (A + 1) * c);
        b2 = A * ((A + 1) + (A - 1) * c - 2 * sqrtA * shelfAlpha);
        a0 = (A + 1) - (A - 1) * c + 2 * sqrtA * shelfAlpha;
        a1 = 2 * ((A - 1) - (A + 1) * c);
        a2 = (A + 1) - (A - 1) * c - 2 * sqrtA * shelfAlpha;
        break;
    case AuEffectFilterLowPass: {
        const f64 C = 1.0 / std::tan(kPi * f / rate);
        b0 = 1.0 / (1.0 + kSqrt2 * C + C * C);
        b1 = 2 * b0;
        b2 = b0;
        a1 = 2 * (1 - C * C) * b0;
        a2 = (1 - kSqrt2 * C + C * C) * b0;
        break;
    }
    case AuEffectFilterHighPass: {
        const f64 K = std::tan(kPi * f / rate);
        b0 = 1.0 / (1.0 + kSqrt2 * K + K * K);
        b1 = -2 * b0;
        b2 = b0;
        a1 = 2 * (K * K - 1) * b0;
        a2 = (1 - kSqrt2 * K + K * K) * b0;
        break;
    }
    case AuEffectFilterBandPass:
        b0 = alpha;
        b1 = 0;
        b2 = -alpha;
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
        break;
    default: // notch
        b0 = 1;
        b1 = -2 * c;
        b2 = 1;
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
        break;
    }
    const f32 n[5] = {f32(b0 / a0), f32(b1 / a0), f32(b2 / a0), f32(a1 / a0), f32(a2 / a0)};
    // A gain of -inf dB (A = 0) leaves the peaking section's a0 at infinity.
    if (!std::all_of(n, n + 5, [](f32 v) { return std::isfinite(v); })) {
        BiquadIdentity(filter.coefficients);
        return;
    }
    BiquadCoefficients(filter.coefficients, n[0], n[1], n[2], n[3], n[4]);
}

f32 EffectFilterPeakGain(const AuEffectFilter& filter) noexcept {
    // |H|^2 at frequency w is N(p) / D(p) with p = sin^2(w / 2): the power of c0 + c1 z^-1 + c2 z^-2
    // on the unit circle is (c0 + c1 + c2)^2 - 4 (c0 c1 + 4 c0 c2 + c1 c2) p + 16 c0 c2 p^2, a form that
    // keeps its precision where poles sit close to z = 1 (low corner frequencies). The ratio of two
    // quadratics is loudest at p = 0, p = 1 or where its derivative's numerator, itself a quadratic,
    // is 0. Floats multiply and add exactly in double.
    const AuBiquadBlock& k = filter.coefficients;
    const auto power = [](f64 c0, f64 c1, f64 c2) {
        const f64 sum = c0 + c1 + c2;
        return std::array<f64, 3>{sum * sum, -4 * (c0 * c1 + 4 * c0 * c2 + c1 * c2), 16 * c0 * c2};
    };
    const std::array<f64, 3> n = power(k.fB0, k.fB1, k.fB2);
    const std::array<f64, 3> d = power(1.0, -f64(k.fC), -f64(k.fD));
    f64 loudest = 0;
    bool pole = false;
    const auto at = [&](f64 x) {
        const f64 den = d[0] + (d[1] + d[2] * x) * x;
        const f64 num = n[0] + (n[1] + n[2] * x) * x;
        if (!(den > 0)) {
            // A zero on the pole cancels it, as a high pass's at 0 Hz does when its corner is so low
            // that both round onto z = 1.
            pole = pole || num > 0;
            return;
        }
        loudest = std::max(loudest, num / den);
    };
    at(0.0);
    at(1.0);
    const f64 q0 = n[1] * d[0] - n[0] * d[1], q1 = 2 * (n[2] * d[0] - n[0] * d[2]),
              q2 = n[2] * d[1] - n[1] * d[2];
    const f64 scale = std::max({std::fabs(q0), std::fabs(q1), std::fabs(q2)});
    if (std::fabs(q2) > scale * 1e-12) {
        const f64 disc = q1 * q1 - 4 * q2 * q0;
        if (disc >= 0) {
            // The root of the larger magnitude first, the other from the product, so neither cancels.
            const f64 big = -0.5 * (q1 + std::copysign(std::sqrt(disc), q1));
            const f64 roots[2] = {big / q2, big != 0 ? q0 / big : 0.0};
            for (f64 x : roots)
                if (x > 0.0 && x < 1.0) at(x);
        }
    } else if (std::fabs(q1) > scale * 1e-12) {
        const f64 x = -q0 / q1;
        if (x > 0.0 && x < 1.0) at(x);
    }
    if (pole || !std::isfinite(loudest)) return std::numeric_limits<f32>::infinity();
    return f32(std::sqrt(loudest));
}
