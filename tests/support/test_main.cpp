// Every test runs headless: no window appears and no sound reaches a device unless a test asks
// for a driver of its own before it starts SDL.
#include <gtest/gtest.h>

#include <cstdlib>

// What the model library allocates and loses when it refuses a damaged file (its parse errors and
// failed checks unwind past its own raw allocations) is its leak, not ours: the leak checker of
// the sanitizer builds skips blocks allocated inside it. Our own leaks still show.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libassimp.so\n";
}

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
