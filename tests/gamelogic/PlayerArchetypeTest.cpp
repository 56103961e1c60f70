// A packager's mistakes in a player's archetype file: Player1 missing one component each time, on the
// game's own levels and other archetypes. Whatever is missing, the round must be playable to its end,
// and the player hears of the mistake once.
#include "GameLogic.h"

#include "ComponentAccessors.h"
#include "GameRulesFixture.h"

#include <TextLines.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "TorvikPaths.h"

namespace {

using namespace gamelogic_test;
namespace fs = std::filesystem;

// The components of the game's Player1, as its file gives them.
struct Part {
    const char* name;
    ComponentType type;
    const char* json;
};
const Part kPlayerParts[] = {
    {"Transform", ComponentType::Transform, R"("Transform": {})"},
    {"RigidBody", ComponentType::RigidBody, R"("RigidBody": {"mass": 1, "damping": 1, "useGravity": true})"},
    {"Collider", ComponentType::Collider, R"("Collider": {"shape": "SPHERE", "radius": 0.5})"},
    {"Renderable", ComponentType::Renderable,
     R"("Renderable": {"model": "Player", "shader": "animationshader", "textures": ["Player1.png"]})"},
    {"Camera", ComponentType::Camera, R"("Camera": {"fov": 60, "near": 0.1, "far": 200})"},
    {"Controller", ComponentType::Controller, R"("Controller": {})"},
    {"PlayerStats", ComponentType::PlayerStats, R"("PlayerStats": {"flareRechargeTime": 5})"},
};

struct Missing {
    const char* component;
    // Whether the player is told: a player without a model still plays and is seen by nobody.
    bool told;
};

void PrintTo(const Missing& c, std::ostream* out) {
    *out << c.component;
}

// The console from construction until Take, released however the test leaves.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!mTaken) testing::internal::GetCapturedStdout();
    }
    std::string Take() {
        mTaken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool mTaken = false;
};

class PlayerArchetypeTest : public GameRulesTest, public ::testing::WithParamInterface<Missing> {
protected:
    void SetUp() override {
        GameRulesTest::SetUp();
        for (const char* folder : {"Levels", "Archetypes"})
            fs::copy(fs::path(TORVIK_RESOURCES_DIR) / folder, mScratch / folder, fs::copy_options::recursive);
        std::string components;
        for (const Part& part : kPlayerParts) {
            if (std::string(part.name) == GetParam().component) continue;
            components += (components.empty() ? "" : ", ") + std::string(part.json);
        }
        WriteArchetype("Player1", "{\"components\": {" + components + "}}");
    }
    GameObjectManager& Objects() { return logic->GetLevel()->GetObjectManager(); }
};

// Everyone stands still: the rooms flood one every 30 s, player 1's last at 120 s, and the round
// ends when the last player drowns.
TEST_P(PlayerArchetypeTest, TheRoundIsPlayedToItsEndAndThePlayerIsToldOnce) {
    const Missing& c = GetParam();
    Start({MessageType::RegisterCamera});
    StdoutCapture capture;
    logic->GetLevel()->SetSkip();
    Engine::RunFrames(2, 0.25f);
    ASSERT_EQ(GameState::GetState(), GameState::PLAYING);
    EXPECT_EQ(Describe(recorder->Take()), (std::vector<std::string>{"36:1", "36:2", "36:3", "36:4"}))
        << "each player's view is registered";
    for (int n = 1; n <= 4; ++n) {
        const auto player = Objects().FindObject("Player" + std::to_string(n)).lock();
        ASSERT_TRUE(player) << n;
        EXPECT_EQ(player->GetName(), "Player" + std::to_string(n)) << "players keep their numbers";
        for (const Part& part : kPlayerParts) {
            if (std::string(part.name) == "Renderable") continue;
            EXPECT_FALSE(player->GetComponent(part.type).expired())
                << "player " << n << " plays without a " << part.name;
        }
    }
    int frames = 0;
    while (!logic->GetLevel()->IsRoundOver() && frames < 600) {
        Engine::RunFrames(1, 0.25f);
        ++frames;
    }
    std::string console = capture.Take();
    for (const std::string& line : Log())
        console += line + "\n";
    EXPECT_TRUE(logic->GetLevel()->IsRoundOver()) << "after " << frames / 4 << " s of play\n" << console;
    EXPECT_EQ(logic->GetLevel()->GetDeadCount(), 4);
    EXPECT_EQ(CountLines(console, "\"Player1\""), c.told ? 1 : 0) << console;
    if (c.told) {
        EXPECT_EQ(CountLines(console, c.component), 1) << console;
    }
    EXPECT_EQ(CountLines(console, "NULL"), 0) << console;
}

INSTANTIATE_TEST_SUITE_P(Without, PlayerArchetypeTest,
                         ::testing::Values(Missing{"Transform", true}, Missing{"RigidBody", true},
                                           Missing{"Collider", true}, Missing{"Camera", true},
                                           Missing{"Controller", true}, Missing{"PlayerStats", true},
                                           Missing{"Renderable", false}),
                         [](const ::testing::TestParamInfo<Missing>& info) { return info.param.component; });

} // namespace

namespace {

class RefusedPlayerTest : public GameRulesTest {
protected:
    GameObjectManager& Objects() { return logic->GetLevel()->GetObjectManager(); }
};

// An archetype the factory refuses (here Player1's, cut short) leaves three players: they play as
// players 1 to 3, each named as its number so that its view, its HUD and its controls agree, and
// the round ends when those three are done.
TEST_F(RefusedPlayerTest, ThreePlayersPlayARoundThatEnds) {
    for (const char* folder : {"Levels", "Archetypes"})
        fs::copy(fs::path(TORVIK_RESOURCES_DIR) / folder, mScratch / folder, fs::copy_options::recursive);
    WriteArchetype("Player1", R"({"components": {"Transform": {}, "Controller")");
    Start({MessageType::RegisterCamera, MessageType::ChangePlayerMode});
    logic->GetLevel()->SetSkip();
    Engine::RunFrames(2, 0.25f);
    ASSERT_EQ(GameState::GetState(), GameState::PLAYING);
    std::vector<std::string> cameras, modes;
    for (const auto& message : recorder->Take())
        (message->GetMessageType() == MessageType::RegisterCamera ? cameras : modes)
            .push_back(Describe(*message));
    EXPECT_EQ(cameras, (std::vector<std::string>{"36:1", "36:2", "36:3"}));
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back(), "37:3");
    EXPECT_EQ(logic->GetLevel()->GetPlayersInPlay(), 3);
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "Player" + std::to_string(n);
        const auto player = Objects().FindObject(name).lock();
        ASSERT_TRUE(player) << name;
        EXPECT_EQ(player->GetName(), name) << "the factory's name is the number the player plays as";
        EXPECT_EQ(Engine::mFactory->GetObjectByName(name).lock().get(), player.get()) << name;
    }
    int frames = 0;
    StdoutCapture capture;
    while (!logic->GetLevel()->IsRoundOver() && frames < 600) {
        Engine::RunFrames(1, 0.25f);
        ++frames;
    }
    capture.Take();
    EXPECT_TRUE(logic->GetLevel()->IsRoundOver()) << "after " << frames / 4 << " s of play";
    EXPECT_EQ(logic->GetLevel()->GetDeadCount(), 3);
    const auto lines = Log();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("\"Player1\"") != std::string::npos; }),
        1)
        << "the factory says it once";
}

} // namespace

namespace {

// Every player archetype refused: a round without players could never end. It ends at once, to the
// results screen, and the console says why besides the factory's line for each file.
TEST_F(RefusedPlayerTest, WithNoPlayerTheRoundEndsAtOnce) {
    for (const char* folder : {"Levels", "Archetypes"})
        fs::copy(fs::path(TORVIK_RESOURCES_DIR) / folder, mScratch / folder, fs::copy_options::recursive);
    for (int n = 1; n <= 4; ++n)
        WriteArchetype("Player" + std::to_string(n), "{\"components\": ");
    Start({MessageType::ShowMenu});
    logic->GetLevel()->SetSkip();
    std::string console;
    {
        StdoutCapture capture;
        Engine::RunFrames(3, 0.25f);
        console = capture.Take();
    }
    EXPECT_TRUE(logic->GetLevel()->IsRoundOver());
    EXPECT_EQ(GameState::GetState(), GameState::PAUSED);
    bool results = false;
    for (const auto& message : recorder->Take()) {
        const auto& menu = static_cast<const ShowMenuMessage&>(*message);
        results = results || (menu.GetType() == MENU_RESULTS && menu.IsVisible());
    }
    EXPECT_TRUE(results) << "the results screen is shown";
    EXPECT_EQ(CountLines(console, "no player"), 1) << console;
}

} // namespace
