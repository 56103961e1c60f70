// The MIDI media reader's fuzz target, callable from the replaying tests.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>
#include <cstdint>

namespace miditest {

// Input: MIDI media as a clip's source holds it. Opens it and reads it every way a clip does: frames
// once and looping, under its own tempo and a replacing one, seeks and the controller chase's walk.
// Open's result.
AURESULT ReadMidiEveryWay(const uint8_t* data, size_t size);

} // namespace miditest
