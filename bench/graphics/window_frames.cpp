// Frames counted where players see them: preloaded into the real game (LD_PRELOAD), this wraps
// SDL_UpdateWindowSurface, the call that puts a presented frame into the window, and prints once a
// second on standard error the frames that reached the window and the CPU time they cost, of the
// whole process and of the thread that presents (the game's own). window_frames.sh runs the game
// under Xvfb with it and sums the seconds of a round.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>

namespace {

double CpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Only the presenting thread touches these.
struct Second {
    std::chrono::steady_clock::time_point start;
    double process = 0, game = 0;
    int frames = 0;
    bool started = false;
};
Second g_second;

void Count(SDL_Window* window) {
    const auto now = std::chrono::steady_clock::now();
    const double process = CpuMs(CLOCK_PROCESS_CPUTIME_ID), game = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    Second& s = g_second;
    if (!s.started) {
        s = {now, process, game, 0, true};
        return;
    }
    ++s.frames;
    const double seconds = std::chrono::duration<double>(now - s.start).count();
    if (seconds < 1.0) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    std::fprintf(stderr, "window %dx%d: %d frames in %.3f s, %.2f CPU-ms (game thread %.2f)\n", w, h,
                 s.frames, seconds, process - s.process, game - s.game);
    s = {now, process, game, 0, true};
}

} // namespace

extern "C" int SDL_UpdateWindowSurface(SDL_Window* window) {
    using Update = int (*)(SDL_Window*);
    static const auto next = reinterpret_cast<Update>(dlsym(RTLD_NEXT, "SDL_UpdateWindowSurface"));
    if (!next) return -1;
    const int result = next(window);
    if (result == 0) Count(window);
    return result;
}
