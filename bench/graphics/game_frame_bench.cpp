// The frame players see: the real game, started as main starts it (its plug-in systems, the level
// "Full_Level_Test" with its models and lights, four players on gamepads, their HUDs and flood
// warnings) in the game's own run-time tree on the offscreen window, frames of 1/60 s one after
// another with Present's wait for the 60 Hz beat taken out. The game opens full screen, which covers
// the display: 1920 x 1080 on the usual desktop (and on the end-to-end tests' X server); the
// windowed 1600 x 900 follows. At each size two screens, the round and the pause menu over it, each
// with 1, 2 and 4 rasterising threads (never more than the CPUs the process may run on: run it under
// `taskset -c 0,1` for the figures of a two-core machine).
//
// Per case: mean and 95th-percentile frame time (wall clock), CPU-ms per frame summed over all the
// process's threads (rasteriser, audio, everything) and those of the game's own thread alone (a
// frame cannot take less, however idle the machine), and the goal of 60 fps beside them with the ratio
// of the mean to it (1 or less meets it). On a machine that others share, the wall-clock figures
// wander; the CPU figures much less. A summary at the end sets the CPU figures beside the budget of
// 60 fps on two cores (two cores' 16.7 ms for the process, one core's for the game's thread, which
// runs the frame from end to end) and the pause menu beside the round.
#include "QuietStdout.h"

#include <AddSystems.h>
#include <Engine.h>
#include <GameState.h>
#include <ObjectFactory.h>
#include <WindowSystem.h>
#include <Xinput.h>
#include <d3d11_test_control.h>
#include <winuser.h>
#include <xinput_testing.h>

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TorvikPaths.h"

namespace {

constexpr float kFrameTime = 1.0f / 60.0f;
constexpr double kGoalMs = 1000.0 / 60.0;
constexpr double kTwoCoresMs = 2 * kGoalMs;
// Frames of each case: with the warm-up, the six round cases play about 25 s, before the first room
// floods at 30 s. "--frames=N" sets fewer (for a run under a profiler).
constexpr int kFrames = 240;
constexpr int kWarmUp = 10;

enum Screen { kRound = 0, kPause = 1 };

struct Size {
    int width, height;
};
// The display the game covers full screen, then its window.
constexpr Size kSizes[] = {{1920, 1080}, {1600, 900}};

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class Game {
public:
    // Empty when the game is in its round; else why it is not.
    std::string error;

    Game() {
        // The run-time tree: "..\..\Resources" from the game's working directory.
        std::filesystem::current_path(TORVIK_BIN_DIR);
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        WindowSystem::SetMessageBoxFunction([this](Uint32, const char* title, const char* text, SDL_Window*) {
            error = std::string("a report was shown: ") + title + ": " + text;
            return 0;
        });
        // Players 2 to 4 hold pads and stand still; player 1 has the keyboard.
        xinputtest::UseFakePads();
        for (DWORD slot = 1; slot <= 3; ++slot)
            xinputtest::SetPad(slot, XINPUT_GAMEPAD{});
        QuietStdout quiet;
        AddSystems();
        Engine::Initialize();
        if (!Window()) {
            error = "no window titled \"Torvik\"";
            return;
        }
        Frames(10);
        // Enter skips the splash screens into the round.
        Tap(SDL_SCANCODE_RETURN);
        if (!Until([] { return GameState::GetState() == GameState::PLAYING; }, 60)) {
            error = "Enter did not start the round";
            return;
        }
        for (int n = 1; n <= 4; ++n)
            if (!Engine::mFactory->GetObjectByName("Player" + std::to_string(n)).lock())
                error = "player " + std::to_string(n) + " is not in the round";
    }

    ~Game() {
        QuietStdout quiet;
        Engine::Release();
        WindowSystem::SetMessageBoxFunction({});
    }

    // Escape pauses and resumes; a screen that appears is laid out in its first frame and centred in
    // the next.
    bool Show(Screen screen) {
        const int want = screen == kPause ? GameState::PAUSED : GameState::PLAYING;
        if (GameState::GetState() != want) {
            Tap(SDL_SCANCODE_ESCAPE);
            if (!Until([want] { return GameState::GetState() == want; }, 10)) return false;
        }
        Frames(2);
        return error.empty();
    }

    // A full-screen window is a borderless one over the display: drawing it is drawing a window of the
    // display's size, which the game learns as any change of size.
    bool Resize(Size size) {
        SDL_SetWindowSize(Window(), size.width, size.height);
        Frames(2);
        int w = 0, h = 0;
        SDL_GetWindowSize(Window(), &w, &h);
        return w == size.width && h == size.height && error.empty();
    }

    bool Frame() { return Engine::RunFrames(1, kFrameTime) == 1; }

private:
    static SDL_Window* Window() { return static_cast<SDL_Window*>(FindWindowA(nullptr, "Torvik")); }

    void Frames(int count) {
        for (int i = 0; i < count; ++i)
            Frame();
    }

    bool Until(const std::function<bool()>& condition, int limit) {
        for (int i = 0; i < limit && !condition(); ++i)
            Frame();
        return condition();
    }

    void Key(SDL_Scancode code, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.windowID = SDL_GetWindowID(Window());
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = code;
        event.key.keysym.sym = SDL_GetKeyFromScancode(code);
        SDL_PushEvent(&event);
    }

    void Tap(SDL_Scancode code) {
        Key(code, true);
        Frame();
        Key(code, false);
        Frame();
    }
};

Game* g_game = nullptr;

struct Figures {
    double meanMs, p95Ms, cpuMs, mainMs;
    unsigned threads;
};
// By size (the larger first: minus width and height), screen and rasterising threads asked for.
std::map<std::tuple<int, int, int, int>, Figures> g_figures;

void GameFrame(benchmark::State& state) {
    const Size size{int(state.range(0)), int(state.range(1))};
    const auto screen = Screen(state.range(2));
    if (!g_game) g_game = new Game;
    if (!g_game->error.empty()) {
        state.SkipWithError(g_game->error.c_str());
        return;
    }
    d3d11test::SetPresentPacing(false);
    d3d11test::SetRasterThreads(unsigned(state.range(3)));
    std::vector<double> ms;
    double cpu = 0, main = 0;
    {
        QuietStdout quiet;
        if (!g_game->Resize(size)) {
            state.SkipWithError("the window did not take the size");
            return;
        }
        if (!g_game->Show(screen)) {
            state.SkipWithError("the screen did not come up");
            return;
        }
        for (int i = 0; i < kWarmUp; ++i)
            g_game->Frame();
        const double cpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double mainStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            if (!g_game->Frame()) {
                state.SkipWithError("the game quit");
                break;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        main = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainStart;
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    Figures f;
    f.meanMs = sum / double(ms.size());
    f.p95Ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    f.cpuMs = cpu * 1000.0 / double(ms.size());
    f.mainMs = main * 1000.0 / double(ms.size());
    f.threads = d3d11test::RasterThreads();
    g_figures[{-size.width, -size.height, int(screen), int(state.range(3))}] = f;
    state.counters["mean_ms"] = f.meanMs;
    state.counters["p95_ms"] = f.p95Ms;
    state.counters["cpu_ms"] = f.cpuMs;
    state.counters["main_cpu_ms"] = f.mainMs;
    state.counters["threads"] = double(f.threads);
    state.counters["goal_ms"] = kGoalMs;
    state.counters["mean/goal"] = f.meanMs / kGoalMs;
    state.counters["cpu/2cores"] = f.cpuMs / kTwoCoresMs;
    d3d11test::SetRasterThreads(0);
    d3d11test::SetPresentPacing(true);
}

void PrintSummary() {
    if (g_figures.empty()) return;
    std::printf(
        "\nThe real frame against 60 fps (%.1f ms a frame; two cores give the process %.1f CPU-ms of it, the "
        "game's thread %.1f):\n",
        kGoalMs, kTwoCoresMs, kGoalMs);
    std::printf("%-11s %7s %7s %7s %8s %8s %8s %10s %8s %10s\n", "size", "threads", "(used)", "screen",
                "mean ms", "p95 ms", "CPU-ms", "CPU/2core", "main-ms", "main/frame");
    for (const auto& [key, f] : g_figures) {
        const auto& [width, height, screen, threads] = key;
        const std::string size = std::to_string(-width) + "x" + std::to_string(-height);
        std::printf("%-11s %7d %7u %7s %8.2f %8.2f %8.2f %10.2f %8.2f %10.2f\n", size.c_str(), threads,
                    f.threads, screen == kPause ? "pause" : "round", f.meanMs, f.p95Ms, f.cpuMs,
                    f.cpuMs / kTwoCoresMs, f.mainMs, f.mainMs / kGoalMs);
    }
    for (const auto& [key, f] : g_figures) {
        const auto& [width, height, screen, threads] = key;
        if (screen != kPause) continue;
        const auto round = g_figures.find({width, height, kRound, threads});
        if (round != g_figures.end())
            std::printf("pause/round at %dx%d with %d threads: %.2f\n", -width, -height, threads,
                        f.meanMs / round->second.meanMs);
    }
}

} // namespace

int main(int argc, char** argv) {
    int frames = kFrames;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) != 0) continue;
        frames = std::atoi(argv[i] + 9);
        if (frames < 1 || frames > kFrames) {
            std::fprintf(stderr, "--frames takes 1 to %d\n", kFrames);
            return 1;
        }
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        break;
    }
    // Window size, screen (0 the round, 1 the pause menu), rasterising threads. The round's cases come
    // first: the pause menu stops the round's clock, so they all fit before the first flood.
    auto* bench = benchmark::RegisterBenchmark("GameFrame", GameFrame)
                      ->ArgNames({"width", "height", "pause", "threads"});
    for (const Screen screen : {kRound, kPause})
        for (const Size size : kSizes)
            for (const int threads : {1, 2, 4})
                bench->Args({size.width, size.height, screen, threads});
    bench->Iterations(frames)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    delete g_game;
    return 0;
}
