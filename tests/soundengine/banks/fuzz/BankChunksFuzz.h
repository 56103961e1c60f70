// The chunk loop's fuzz target, callable from the replaying tests.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace banktest {

// Reads the input as a bank every way the fuzz target does (from memory in each load mode, in
// place and copied, and through a stream) and returns each read's result.
std::vector<AURESULT> ReadBankEveryWay(const uint8_t* data, size_t size);

// The hierarchy chunk read into objects by the core's readers and the music engine's, as the fuzz
// target does last; every object is released again.
AURESULT ReadHierarchyWithMusicReaders(const uint8_t* data, size_t size);

} // namespace banktest
