/*
 * Sets up a fresh run-time tree, starts the game inside a death test's child, and drives the
 * engine one fixed frame at a time while pushing key and mouse events into SDL's queue. Each
 * driver routes report boxes into test failures for as long as it lives. Clicks by label look up
 * the rectangles the menus drew, click the centre of the one found, and then run frames so the
 * click's effects land.
 */
#include "GameDriver.h"

#include <AddSystems.h>
#include <Engine.h>
#include <WindowSystem.h>
#include <ui/MenuScreens.h>
#include <winuser.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "TorvikPaths.h"

namespace fs = std::filesystem;

namespace e2e {

// The old tree is removed first so the copies below start from nothing, since a leftover file
// would make copy_file throw.
fs::path CopyRunTimeTree(const fs::path& root) {
    fs::remove_all(root);
    const fs::path run = root / "Bin" / "Release";
    fs::create_directories(run);
    fs::copy(TORVIK_RESOURCES_DIR, root / "Resources", fs::copy_options::recursive);
    fs::copy_file(fs::path(TORVIK_BIN_DIR) / "imguishader.fx", run / "imguishader.fx");
    fs::copy(fs::path(TORVIK_BIN_DIR) / "Binaries", run / "Binaries", fs::copy_options::recursive);
    return run;
}

void StartGameInChild(const fs::path& run) {
    WindowSystem::SetMessageBoxFunction([](Uint32, const char* title, const char* text, SDL_Window*) {
        std::fprintf(stderr, "box \"%s\": %s\n", title, text);
        return 0;
    });
    // Standard output goes to the same unbuffered stream as the boxes, so the death test reads
    // console lines and reports in the order they were written.
    dup2(2, 1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A failed chdir exits with code 1, which fails any death test that expects 0.
    if (chdir(run.c_str()) != 0) std::_Exit(1);
    AddSystems();
    Engine::Initialize();
}

GameDriver::GameDriver() {
    // The hook captures this, so the destructor clears it before the driver goes away.
    WindowSystem::SetMessageBoxFunction([this](Uint32, const char* title, const char* text, SDL_Window*) {
        boxes.push_back(std::string(title) + ": " + text);
        ADD_FAILURE() << "a report was shown during the run: " << title << ": " << text;
        return 0;
    });
}

GameDriver::~GameDriver() {
    WindowSystem::SetMessageBoxFunction({});
}

bool GameDriver::Frame() {
    // RunFrames gives the number of frames it ran; anything but 1 means the game has quit, and
    // frames counts only frames that ran.
    if (Engine::RunFrames(1, kFrameTime) != 1) return false;
    ++frames;
    return true;
}

void GameDriver::Frames(int count) {
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(Frame()) << "the game quit at frame " << frames;
}

SDL_Window* GameWindow() {
    return static_cast<SDL_Window*>(FindWindowA(nullptr, "Torvik"));
}

bool PushKey(SDL_Scancode code, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = SDL_GetWindowID(GameWindow());
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = code;
    // The key code is derived from the scancode through the current keyboard layout.
    event.key.keysym.sym = SDL_GetKeyFromScancode(code);
    return SDL_PushEvent(&event) == 1;
}

void SkipSplashInChild() {
    // Three frames let the splash come up before Enter; the release is queued for whatever frame
    // runs next.
    Engine::RunFrames(3, kFrameTime);
    PushKey(SDL_SCANCODE_RETURN, true);
    Engine::RunFrames(1, kFrameTime);
    PushKey(SDL_SCANCODE_RETURN, false);
}

SDL_Window* GameDriver::Window() const {
    return GameWindow();
}

void GameDriver::Key(SDL_Scancode code, bool down) {
    ASSERT_TRUE(PushKey(code, down)) << SDL_GetError();
}

void GameDriver::Tap(SDL_Scancode code) {
    Key(code, true);
    Frames(1);
    Key(code, false);
    Frames(1);
}

void GameDriver::MouseMove(int x, int y) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = SDL_GetWindowID(Window());
    event.motion.x = x;
    event.motion.y = y;
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void GameDriver::MouseButton(int x, int y, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = SDL_GetWindowID(Window());
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    event.button.x = x;
    event.button.y = y;
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void GameDriver::ClickAt(int x, int y) {
    MouseMove(x, y);
    Frames(1);
    MouseButton(x, y, true);
    Frames(1);
    MouseButton(x, y, false);
    Frames(1);
}

void GameDriver::Click(const std::string& label) {
    const auto& rects = MenuWidgetRects();
    const auto found = rects.find(label);
    ASSERT_NE(found, rects.end()) << "no \"" << label << "\" was drawn in frame " << frames;
    // The centre of the rectangle, e.g. min (100, 40) and max (300, 80) give (200, 60), truncated
    // to int below.
    const float x = (found->second.min.x + found->second.max.x) / 2;
    const float y = (found->second.min.y + found->second.max.y) / 2;
    ClickAt(int(x), int(y));
    // The GUI sees the release in the next frame, whose drain delivers the click's actions; a screen
    // they show is laid out in the frame after it and centred in the one after that.
    Frames(3);
}

bool GameDriver::RunUntil(const std::function<bool()>& condition, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (condition()) return true;
        if (!Frame()) return false;
    }
    // Checked once more after the last frame, so a condition that first holds after frame `limit`
    // still counts; a limit of 0 only checks once.
    return condition();
}

} // namespace e2e
