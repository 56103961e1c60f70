// The model road as the game takes it, for the libFuzzer target and its replay in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace restest {

// Writes `data` as "..\..\Resources\Models\fuzz.fbx" (relative to the working directory, which
// the caller has made) and loads it through a resource hub without a device: the model manager,
// the loader and the FBX stand-in. Whether a model came out.
bool LoadModelBytes(const std::uint8_t* data, std::size_t size);

} // namespace restest
