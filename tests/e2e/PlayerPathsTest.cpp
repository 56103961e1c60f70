// The round as players leave it and come back: the pause menu's screens left by their own buttons or with
// Escape or a pad's Start, which resumes the round from any of them, and the window losing its focus.
// Each way must leave the round running with no screen left over, no sound of a screen playing on and
// no control held that was let go.
#include "GameDriver.h"

#include <AddSystems.h>
#include <Components.h>
#include <Engine.h>
#include <GameState.h>
#include <MessageRecorder.h>
#include <Messages.h>
#include <ObjectFactory.h>
#include <Xinput.h>
#include <ui/MenuScreens.h>
#include <xinput_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kResumeSound = 0xDB54B788;

std::vector<std::string> DrawnLabels() {
    std::vector<std::string> labels;
    for (const auto& [label, rect] : MenuWidgetRects())
        labels.push_back(label);
    return labels;
}

const std::vector<std::string> kPauseMenu = {"Credits", "How To Play", "Options", "Quit Game", "Resume Game"};

class PlayerPaths : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path run = e2e::CopyRunTimeTree(fs::path(TORVIK_E2E_ROOT) / "playerpaths");
        mCwd = std::make_unique<ScopedCwd>(run);
        xinputtest::UseFakePads();
        for (DWORD slot = 0; slot < XUSER_MAX_COUNT; ++slot)
            xinputtest::SetPad(slot, XINPUT_GAMEPAD{});
        AddSystems();
        mSounds = std::make_unique<MessageRecorder>(std::vector<MessageType>{MessageType::PostSoundEvent});
        Engine::Initialize();
        game.Frames(3);
        game.Tap(SDL_SCANCODE_RETURN);
        game.Frames(2);
        ASSERT_EQ(GameState::GetState(), GameState::PLAYING) << "Enter did not skip the splash";
        // The mouse rests in a corner, on no button.
        game.MouseMove(2, 2);
    }
    void TearDown() override {
        mSounds.reset();
        Engine::Release();
        xinputtest::UseRealPads();
        mCwd.reset();
    }
    std::vector<std::uint32_t> TakeSounds() {
        std::vector<std::uint32_t> ids;
        for (const auto& post : mSounds->TakeOf<PostSoundEventMessage>(MessageType::PostSoundEvent))
            ids.push_back(post->GetEventID());
        return ids;
    }
    void PressStart(DWORD slot) {
        XINPUT_GAMEPAD start{};
        start.wButtons = XINPUT_GAMEPAD_START;
        xinputtest::SetPad(slot, start);
        game.Frames(1);
        xinputtest::SetPad(slot, XINPUT_GAMEPAD{});
        game.Frames(3);
    }

    e2e::GameDriver game;
    std::unique_ptr<ScopedCwd> mCwd;
    std::unique_ptr<MessageRecorder> mSounds;
};

// From each screen the pause menu opens, Escape resumes the round with nothing drawn over it, and the
// next pause shows the pause menu alone. The credits' music stops with them as their "Back" stops it.
TEST_F(PlayerPaths, EscapeFromEveryScreenOfThePauseMenuResumesWithNothingLeftOver) {
    for (const char* screen : {"Credits", "Options", "How To Play", "Quit Game"}) {
        SCOPED_TRACE(screen);
        game.Tap(SDL_SCANCODE_ESCAPE);
        game.Frames(3);
        ASSERT_EQ(GameState::GetState(), GameState::PAUSED);
        ASSERT_EQ(DrawnLabels(), kPauseMenu);
        game.Click(screen);
        ASSERT_EQ(std::count(kPauseMenu.begin(), kPauseMenu.end(), DrawnLabels().front()), 0)
            << "the screen is in front of the pause menu";
        TakeSounds();
        game.Tap(SDL_SCANCODE_ESCAPE);
        game.Frames(3);
        EXPECT_EQ(GameState::GetState(), GameState::PLAYING);
        EXPECT_TRUE(DrawnLabels().empty());
        const auto sounds = TakeSounds();
        ASSERT_NE(std::find(sounds.begin(), sounds.end(), kResumeSound), sounds.end());
        const bool creditsStopped =
            std::find(sounds.begin(), sounds.end(), kCreditsBackSound) != sounds.end();
        EXPECT_EQ(creditsStopped, std::string(screen) == "Credits");
    }
    game.Tap(SDL_SCANCODE_ESCAPE);
    game.Frames(3);
    EXPECT_EQ(DrawnLabels(), kPauseMenu);
}

// Any player's Start pauses and any other's resumes, also from the credits, whose music stops; a pad
// unplugged while the game is paused and plugged in again pauses and resumes as before.
TEST_F(PlayerPaths, StartOnAnyPadPausesAndResumesFromAnyScreen) {
    PressStart(2);
    ASSERT_EQ(GameState::GetState(), GameState::PAUSED);
    EXPECT_EQ(DrawnLabels(), kPauseMenu);
    game.Click("Credits");
    TakeSounds();
    xinputtest::DisconnectPad(1);
    game.Frames(20);
    xinputtest::SetPad(1, XINPUT_GAMEPAD{});
    game.Frames(20);
    EXPECT_EQ(GameState::GetState(), GameState::PAUSED) << "an unplugged pad neither pauses nor resumes";
    PressStart(1);
    EXPECT_EQ(GameState::GetState(), GameState::PLAYING);
    EXPECT_TRUE(DrawnLabels().empty());
    const auto sounds = TakeSounds();
    EXPECT_NE(std::find(sounds.begin(), sounds.end(), kCreditsBackSound), sounds.end())
        << "the credits' music plays on over the round";
    PressStart(3);
    EXPECT_EQ(GameState::GetState(), GameState::PAUSED);
    EXPECT_EQ(DrawnLabels(), kPauseMenu);
    game.Click("Resume Game");
    EXPECT_EQ(GameState::GetState(), GameState::PLAYING);
}

// A window event as the window system sends it.
void PushWindowEvent(SDL_WindowEventID id) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = SDL_GetWindowID(e2e::GameWindow());
    event.window.event = id;
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

Vectormath::Aos::Vector3 PlaceOf(int n) {
    auto player = Engine::mFactory->GetObjectByName("Player" + std::to_string(n)).lock();
    auto transform =
        player ? std::static_pointer_cast<Transform>(player->GetComponent(ComponentType::Transform).lock())
               : nullptr;
    return transform ? transform->GetPosition() : Vectormath::Aos::Vector3(NAN);
}

float Walked(const Vectormath::Aos::Vector3& from, const Vectormath::Aos::Vector3& to) {
    return std::hypot(to.getX() - from.getX(), to.getZ() - from.getZ());
}

// Player 1 walks on W and player 2 on its stick when the window loses its focus (the desktop lets go of
// the keys as the focus goes); both let go while it is away. The round goes on while the window is
// away, but nobody walks on, and when the focus is back the controls answer again.
TEST_F(PlayerPaths, AwayFromTheWindowNobodyWalksOnWithAControlLetGo) {
    XINPUT_GAMEPAD forward{};
    forward.sThumbLY = 32767;
    xinputtest::SetPad(1, forward);
    game.Key(SDL_SCANCODE_W, true);
    game.Frames(3);
    const auto walking1 = PlaceOf(1), walking2 = PlaceOf(2);
    game.Frames(2);
    ASSERT_GT(Walked(walking1, PlaceOf(1)), 0.5f) << "player 1 walks on W";
    ASSERT_GT(Walked(walking2, PlaceOf(2)), 0.5f) << "player 2 walks on its stick";

    game.Key(SDL_SCANCODE_W, false);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    game.Frames(1);
    xinputtest::SetPad(1, XINPUT_GAMEPAD{});
    game.Frames(1);
    const auto away1 = PlaceOf(1), away2 = PlaceOf(2);
    game.Frames(20);
    EXPECT_EQ(GameState::GetState(), GameState::PLAYING) << "the round goes on";
    EXPECT_LT(Walked(away1, PlaceOf(1)), 0.1f) << "player 1 walks on with W let go";
    EXPECT_LT(Walked(away2, PlaceOf(2)), 0.1f) << "player 2 walks on with its stick let go";

    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
    game.Frames(2);
    const auto back2 = PlaceOf(2);
    EXPECT_LT(Walked(away2, back2), 0.1f);
    XINPUT_GAMEPAD back{};
    back.sThumbLY = -32767;
    xinputtest::SetPad(1, back);
    game.Frames(5);
    xinputtest::SetPad(1, XINPUT_GAMEPAD{});
    EXPECT_GT(Walked(back2, PlaceOf(2)), 0.5f) << "player 2's stick answers again";
    const auto back1 = PlaceOf(1);
    game.Key(SDL_SCANCODE_W, true);
    game.Frames(5);
    game.Key(SDL_SCANCODE_W, false);
    EXPECT_GT(Walked(back1, PlaceOf(1)), 0.5f) << "player 1's keys answer again";
}

} // namespace
