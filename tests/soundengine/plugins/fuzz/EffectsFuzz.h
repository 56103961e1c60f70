// The effect parameter blocks' fuzz target, callable from the replaying test.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effecttest {

// The input's head picks the effect, the channels, the rate, the host's mode and after how many
// allocations the allocator fails; what follows is the bank block the parameters are made from,
// and any bytes after it a block that replaces it mid-play. Returns the results of the parameters'
// Init, the effect's Init and the replacing block (what ran), and whether every block allocated
// was given back and every sample played stayed finite.
struct EffectRun {
    std::vector<AURESULT> results;
    bool allFreed = true;
    bool finite = true;
};
EffectRun RunEffect(const uint8_t* data, size_t size);

// The head's size: the block starts here.
constexpr size_t kEffectHeadSize = 5;

} // namespace effecttest
