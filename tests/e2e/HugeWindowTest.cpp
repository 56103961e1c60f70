// The game's window dragged wider than the largest picture the device can make, step by step as a
// window manager sends the sizes, then down towards a pixel and back: the round goes on drawing every view,
// stretched over the window, the pause menu comes up over it, and the console says so once. Slivers of
// a window under the menu leave it whole once the window grows back.
#include "GameDriver.h"
#include "Pictures.h"

#include <TextLines.h>

#include <Engine.h>
#include <GameState.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

// Every player's view holds a scene: a spread of colours, not black. The four views share the 16:9
// box in the middle of the window.
std::string ViewsDrawn(const e2e::Picture& picture) {
    std::string views;
    const int boxW = std::min(picture.width, picture.height * 16 / 9);
    const int boxH = std::min(picture.height, picture.width * 9 / 16);
    const int left = (picture.width - boxW) / 2, top = (picture.height - boxH) / 2;
    const auto quadrants = e2e::PlayerQuadrants(boxW, boxH);
    for (std::size_t n = 0; n < quadrants.size(); ++n) {
        e2e::Rect view = quadrants[n];
        view.x += left;
        view.y += top;
        const auto stats = e2e::Stats(picture, view);
        if (stats.colours > 8 && stats.black < stats.pixels / 2) views += " " + std::to_string(n + 1);
    }
    return views;
}

[[noreturn]] void PlayInAHugeWindow(const fs::path& run) {
    e2e::StartGameInChild(run);
    const fs::path console = run / "console.txt";
    std::fflush(stdout);
    if (!std::freopen(console.c_str(), "w", stdout)) std::_Exit(2);
    e2e::SkipSplashInChild();
    Engine::RunFrames(5, e2e::kFrameTime);
    // Windowed first: a full-screen window covers the display and keeps its size.
    SDL_SetWindowFullscreen(e2e::GameWindow(), 0);
    for (const int width : {12000, 16000, 17000, 20000, 24000}) {
        SDL_SetWindowSize(e2e::GameWindow(), width, 900);
        Engine::RunFrames(1, e2e::kFrameTime);
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(e2e::GameWindow(), &w, &h);
    Engine::RunFrames(3, e2e::kFrameTime);
    const bool playing = GameState::GetState() == GameState::PLAYING;
    const std::string views = ViewsDrawn(e2e::FromSurface(SDL_GetWindowSurface(e2e::GameWindow())));
    // Then down towards a pixel, which the window does not go below its least size, and back.
    int least = w, leastH = h;
    for (const int side : {400, 40, 4, 2, 1}) {
        SDL_SetWindowSize(e2e::GameWindow(), side, side);
        Engine::RunFrames(1, e2e::kFrameTime);
        int sw = 0, sh = 0;
        SDL_GetWindowSize(e2e::GameWindow(), &sw, &sh);
        least = std::min(least, sw);
        leastH = std::min(leastH, sh);
    }
    SDL_SetWindowSize(e2e::GameWindow(), 1600, 900);
    Engine::RunFrames(3, e2e::kFrameTime);
    const std::string back = ViewsDrawn(e2e::FromSurface(SDL_GetWindowSurface(e2e::GameWindow())));
    // The pause menu, over the stretched views.
    e2e::PushKey(SDL_SCANCODE_ESCAPE, true);
    Engine::RunFrames(1, e2e::kFrameTime);
    e2e::PushKey(SDL_SCANCODE_ESCAPE, false);
    Engine::RunFrames(4, e2e::kFrameTime);
    const e2e::Picture paused = e2e::FromSurface(SDL_GetWindowSurface(e2e::GameWindow()));
    const int buttons = e2e::Count(paused, e2e::Rect{0, 0, paused.width, paused.height}, e2e::IsButtonBlue);
    std::fflush(stdout);
    std::ifstream in(console);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string out = text.str();
    // A window system that ignores the least size gives the window slivers while the menu is up; the
    // menu is whole again within a few frames of the window growing back.
    SDL_SetWindowMinimumSize(e2e::GameWindow(), 1, 1);
    for (const auto& [sw, sh] :
         {std::pair{600, 20}, std::pair{20, 600}, std::pair{1920, 17}, std::pair{1, 1}}) {
        SDL_SetWindowSize(e2e::GameWindow(), sw, sh);
        Engine::RunFrames(2, e2e::kFrameTime);
    }
    SDL_SetWindowSize(e2e::GameWindow(), 1600, 900);
    Engine::RunFrames(6, e2e::kFrameTime);
    const e2e::Picture regrown = e2e::FromSurface(SDL_GetWindowSurface(e2e::GameWindow()));
    const int buttonsBack =
        e2e::Count(regrown, e2e::Rect{0, 0, regrown.width, regrown.height}, e2e::IsButtonBlue);
    std::fprintf(
        stderr,
        "window %d x %d, %s; said %d, refused %d, failures %d; views drawn:%s; at least %d x %d; back "
        "at 1600 x 900:%s; menu %s, after slivers %s\n",
        w, h, playing ? "round" : "no round", CountLines(out, "larger than the largest picture"),
        CountLines(out, "parameter is incorrect"), CountLines(out, "FAILURE"), views.c_str(), least, leastH,
        back.c_str(), buttons > 1000 ? "shown" : "missing", buttonsBack == buttons ? "whole" : "changed");
    std::_Exit(Engine::Release());
}

TEST(HugeWindow, TheRoundAndItsMenusAreDrawnStretchedAndTheConsoleSaysSoOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path root = fs::path(TORVIK_E2E_ROOT) / "huge-window";
    const fs::path run = e2e::CopyRunTimeTree(root);
    fs::remove_all(root / "Resources" / "imgui.ini");
    EXPECT_EXIT(
        PlayInAHugeWindow(run), ::testing::ExitedWithCode(0),
        "window 24000 x 900, round; said 1, refused 0, failures 0; views drawn: 1 2 3 4; at least 960 x "
        "540; back at 1600 x 900: 1 2 3 4; menu shown, after slivers whole\n");
    fs::remove_all(root);
}

} // namespace
