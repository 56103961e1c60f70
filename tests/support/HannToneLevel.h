// The level of one tone in a captured channel, for tests that listen to the engine's output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// The amplitude of the tone at `hz` in `length` samples from `from` (at `rate` samples per
// second), through a Hann window; -1 when the samples end first.
template <class Sample>
double HannToneLevel(const std::vector<Sample>& samples, std::size_t from, double hz, std::size_t length,
                     double rate) {
    if (from + length > samples.size()) return -1;
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (std::size_t n = 0; n < length; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(length - 1));
        re += samples[from + n] * hann * std::cos(w * double(n));
        im -= samples[from + n] * hann * std::sin(w * double(n));
    }
    return 4 * std::hypot(re, im) / double(length);
}

// The level of the band from `lowHz` to `highHz` in `length` samples from `from`: the root sum of
// squares of the tone levels at probes two bins apart (half the Hann window's main lobe, so that no
// part of the band falls between them). A short broadband sound has no line of its own: it is
// measured by what it puts into a band. -1 when the samples end first.
template <class Sample>
double HannBandLevel(const std::vector<Sample>& samples, std::size_t from, double lowHz, double highHz,
                     std::size_t length, double rate) {
    if (from + length > samples.size()) return -1;
    const double step = 2 * rate / double(length);
    double power = 0;
    for (double hz = lowHz; hz <= highHz; hz += step) {
        const double level = HannToneLevel(samples, from, hz, length, rate);
        power += level * level;
    }
    return std::sqrt(power);
}

// The largest magnitude among `samples`; infinite when one is not finite (a blast the output must
// never carry).
template <class Sample> double PeakMagnitude(const std::vector<Sample>& samples) {
    double peak = 0;
    for (const Sample sample : samples) {
        if (!std::isfinite(double(sample))) return std::numeric_limits<double>::infinity();
        peak = std::max(peak, std::abs(double(sample)));
    }
    return peak;
}
