// The level files' fuzz target, callable from the replaying test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace enginefuzz {

struct LevelReads {
    bool level = false;      // the factory took the input as a level
    bool archetype = false;  // ... and as an archetype
    std::size_t objects = 0; // objects both made, before they were destroyed again
};

// Writes the input as the level "Fuzz" and the archetype "Fuzz" under `root` (the engine's resource
// root from then on), loads both through the object factory, delivers what they relay and destroys
// every object again.
LevelReads ReadLevelEveryWay(const uint8_t* data, std::size_t size, const std::filesystem::path& root);

} // namespace enginefuzz
