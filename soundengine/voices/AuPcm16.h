// Float samples to 16 bits one at a time, shared by the capture conversion's plain loop and the
// DirectSound conversion's last samples, so that both treat NaN and infinities as their vector
// loops do.
#pragma once

#include <AU/AuTypes.h>

#include <algorithm>
#include <cmath>

// [audio thread] One sample already scaled to 16-bit full scale: limited to the 16-bit range and
// rounded to nearest, as the vector conversions do. A NaN passes every limit, so it is caught
// first: it is silence.
inline i16 AuToPcm16(f32 scaled) noexcept {
    if (std::isnan(scaled)) return 0;
    return static_cast<i16>(std::lrintf(std::clamp(scaled, -32768.0f, 32767.0f)));
}
