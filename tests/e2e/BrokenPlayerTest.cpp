// The game on a run-time tree whose Player1 archetype lacks one component, as a packager's slip leaves
// it. Each run skips the splash into the round and plays on: all four views must be drawn every frame,
// and the console must say what is wrong once, not every frame.
#include "GameDriver.h"
#include "Pictures.h"

#include <TextLines.h>

#include <Engine.h>
#include <GameState.h>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

struct Part {
    const char* name;
    const char* json;
};
// The game's Player1, component by component.
const Part kPlayerParts[] = {
    {"Transform", R"("Transform": {})"},
    {"RigidBody", R"("RigidBody": {"mass": 1, "damping": 1, "useGravity": true})"},
    {"Collider", R"("Collider": {"shape": "SPHERE", "radius": 0.5})"},
    {"Renderable",
     R"("Renderable": {"model": "Player", "shader": "animationshader", "textures": ["Player1.png"]})"},
    {"Camera", R"("Camera": {"fov": 60, "near": 0.1, "far": 200})"},
    {"Controller", R"("Controller": {})"},
    {"PlayerStats", R"("PlayerStats": {"flareRechargeTime": 5})"},
};

// The child of the death test: the game as main runs it, with Enter to skip the splash, its console
// kept in a file. What it saw goes to standard error as one summary line.
[[noreturn]] void PlayWithout(const fs::path& run, const std::string& component) {
    e2e::StartGameInChild(run);
    const fs::path console = run / "console.txt";
    std::fflush(stdout);
    if (!std::freopen(console.c_str(), "w", stdout)) std::_Exit(2);
    e2e::SkipSplashInChild();
    const int frames = Engine::RunFrames(15, e2e::kFrameTime);
    const bool playing = GameState::GetState() == GameState::PLAYING;
    auto* window = e2e::GameWindow();
    const e2e::Picture picture = e2e::FromSurface(SDL_GetWindowSurface(window));
    std::string views;
    const auto quadrants = e2e::PlayerQuadrants(picture.width, picture.height);
    for (std::size_t n = 0; n < quadrants.size(); ++n) {
        const auto stats = e2e::Stats(picture, quadrants[n]);
        if (stats.colours > 8 && stats.black < stats.pixels / 2) views += " " + std::to_string(n + 1);
    }
    std::fflush(stdout);
    std::ifstream in(console);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string out = text.str();
    std::fprintf(stderr, "%s after %d frames; told %d; failures %d; views drawn:%s\n",
                 playing ? "round" : "no round", frames, CountLines(out, component),
                 CountLines(out, "FAILURE"), views.c_str());
    std::_Exit(Engine::Release());
}

class BrokenPlayer : public ::testing::TestWithParam<const char*> {};

TEST_P(BrokenPlayer, EveryViewIsDrawnAndThePlayerIsToldOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string component = GetParam();
    const fs::path root = fs::path(TORVIK_E2E_ROOT) / "broken-player" / component;
    const fs::path run = e2e::CopyRunTimeTree(root);
    fs::remove_all(root / "Resources" / "imgui.ini");
    std::string components;
    for (const Part& part : kPlayerParts)
        if (component != part.name) components += (components.empty() ? "" : ", ") + std::string(part.json);
    std::ofstream(root / "Resources" / "Archetypes" / "Player1.json", std::ios::trunc)
        << "{\"components\": {" << components << "}}";
    // A player without a model plays on unseen: there is nothing to tell.
    const std::string told = component == "Renderable" ? "0" : "1";
    EXPECT_EXIT(PlayWithout(run, component), ::testing::ExitedWithCode(0),
                "round after 15 frames; told " + told + "; failures 0; views drawn: 1 2 3 4\n");
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Without, BrokenPlayer,
                         ::testing::Values("Transform", "RigidBody", "Collider", "Renderable", "Camera",
                                           "Controller", "PlayerStats"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param; });

} // namespace

namespace {

[[noreturn]] void PlayWithoutPlayers(const fs::path& run) {
    e2e::StartGameInChild(run);
    e2e::SkipSplashInChild();
    Engine::RunFrames(6, e2e::kFrameTime);
    auto* window = e2e::GameWindow();
    const e2e::Picture picture = e2e::FromSurface(SDL_GetWindowSurface(window));
    const int buttons =
        e2e::Count(picture, e2e::Rect{0, 0, picture.width, picture.height}, e2e::IsButtonBlue);
    std::fprintf(stderr, "state %d, results %s\n", GameState::GetState(),
                 buttons > 1000 ? "shown" : "missing");
    std::_Exit(Engine::Release());
}

// No player archetype at all in the tree: the round ends at once and its results screen (with its
// "Quit Game") comes up, instead of an empty round that never ends.
TEST(BrokenPlayers, WithoutAnyPlayerTheResultsComeAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path root = fs::path(TORVIK_E2E_ROOT) / "broken-player" / "none";
    const fs::path run = e2e::CopyRunTimeTree(root);
    fs::remove_all(root / "Resources" / "imgui.ini");
    for (int n = 1; n <= 4; ++n)
        fs::remove(root / "Resources" / "Archetypes" / ("Player" + std::to_string(n) + ".json"));
    EXPECT_EXIT(PlayWithoutPlayers(run), ::testing::ExitedWithCode(0),
                "no player could be made from the player archetypes; the round ends\n.*state " +
                    std::to_string(GameState::PAUSED) + ", results shown\n");
    fs::remove_all(root);
}

} // namespace
