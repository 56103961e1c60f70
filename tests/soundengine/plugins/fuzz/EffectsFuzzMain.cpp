// The effects' fuzz entry point, apart from the target so that the plug-in tests, which replay the
// Vorbis target too, can link the target's code.
#include "EffectsFuzz.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const effecttest::EffectRun run = effecttest::RunEffect(data, size);
    // A leak would show at exit only; a block kept is a fault now. A sample that is not finite
    // would stay in every filter of the bus it is mixed into.
    if (!run.allFreed || !run.finite) std::abort();
    return 0;
}
