// The gain a captured channel gives a tone whose first sample is known, sample by sample within a
// short block, for tests that check where a fade begins and ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

// The amplitude of sin(2 pi hz (n - start) / rate) in samples [from, from + length), fitted by
// least squares beside a tone at `otherHz` of any phase (the sound it fades with), whose
// amplitude goes to `other` when given; -1 when the samples end first or the block cannot tell
// the two apart.
template <class Sample>
double KnownToneGain(const std::vector<Sample>& samples, std::size_t start, double hz, double otherHz,
                     std::size_t from, std::size_t length, double rate, double* other = nullptr) {
    if (from + length > samples.size()) return -1;
    const double w = 2 * M_PI * hz / rate, v = 2 * M_PI * otherHz / rate;
    // Normal equations of x = a s + b c1 + d c2.
    double m[3][4] = {};
    for (std::size_t n = from; n < from + length; ++n) {
        const double basis[3] = {std::sin(w * (double(n) - double(start))), std::sin(v * double(n)),
                                 std::cos(v * double(n))};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * double(samples[n]);
        }
    }
    for (int p = 0; p < 3; ++p) {
        int best = p;
        for (int r = p + 1; r < 3; ++r)
            if (std::fabs(m[r][p]) > std::fabs(m[best][p])) best = r;
        if (std::fabs(m[best][p]) < 1e-9) return -1;
        for (int c = 0; c < 4; ++c)
            std::swap(m[p][c], m[best][c]);
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c)
                m[r][c] -= f * m[p][c];
        }
    }
    if (other) *other = std::hypot(m[1][3] / m[1][1], m[2][3] / m[2][2]);
    return m[0][3] / m[0][0];
}
