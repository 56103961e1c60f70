// The default level as a level designer or packager might change it, in odd but valid ways, played
// with everyone standing still: the rooms flood one every 30 s and every round must come to its end
// with everyone where the rules put them.
#include "GameLogic.h"

#include "ComponentAccessors.h"
#include "GameRulesFixture.h"
#include "RoomHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "TorvikPaths.h"

namespace {

using namespace gamelogic_test;
namespace fs = std::filesystem;

struct Edit {
    const char* line; // a piece of the object's line in the level file
    const char* from; // replaced in that line; null drops the line
    const char* to;
};

struct OddLevel {
    const char* name;
    std::vector<Edit> edits;
};

void PrintTo(const OddLevel& c, std::ostream* out) {
    *out << c.name;
}

const OddLevel kLevels[] = {
    {"NoKeyCards",
     {{"\"KeyCard1\"", nullptr, nullptr},
      {"\"KeyCard2\"", nullptr, nullptr},
      {"\"KeyCard3\"", nullptr, nullptr},
      {"\"KeyCard4\"", nullptr, nullptr}}},
    {"NoEscapePods", {{"\"EscapePod1\"", nullptr, nullptr}, {"\"EscapePod2\"", nullptr, nullptr}}},
    // High above the hall: nobody reaches them.
    {"PodsOutOfReach",
     {{"\"EscapePod1\"", "[-10, 1, -18]", "[-10, 40, -18]"},
      {"\"EscapePod2\"", "[0, 1, 18]", "[0, 40, 18]"}}},
    // Player 1's spawner inside the west wall, player 2's inside the floor.
    {"SpawnedInsideWalls",
     {{"\"P1Spawn\"", "[-10, 1, -10]", "[-20.5, 1, -10]"},
      {"\"P2Spawn\"", "[10, 1, -10]", "[10, -0.5, -10]"}}},
    // Players 1 and 2 spawned on one spot (players pass through each other): both stand in room 4.
    {"TwoPlayersOnOneSpot", {{"\"P2Spawn\"", "[10, 1, -10]", "[-10, 1, -10]"}}},
};

class OddLevelTest : public GameRulesTest, public ::testing::WithParamInterface<OddLevel> {
protected:
    void SetUp() override {
        GameRulesTest::SetUp();
        for (const char* folder : {"Levels", "Archetypes"})
            fs::copy(fs::path(TORVIK_RESOURCES_DIR) / folder, mScratch / folder, fs::copy_options::recursive);
        const fs::path file = mScratch / "Levels" / "Full_Level_Test.json";
        std::ifstream in(file);
        std::string text;
        for (std::string line; std::getline(in, line);) {
            bool keep = true;
            for (const Edit& edit : GetParam().edits) {
                if (line.find(edit.line) == std::string::npos) continue;
                if (!edit.from) {
                    keep = false;
                    continue;
                }
                const std::size_t at = line.find(edit.from);
                ASSERT_NE(at, std::string::npos) << line;
                line.replace(at, std::string(edit.from).size(), edit.to);
            }
            if (keep) text += line + "\n";
        }
        in.close();
        std::ofstream(file, std::ios::trunc) << text;
    }
    GameObjectManager& Objects() { return logic->GetLevel()->GetObjectManager(); }
    std::shared_ptr<Transform> Place(int n) {
        return GetComponentOfType<Transform>(Objects().FindObject("Player" + std::to_string(n)).lock())
            .lock();
    }
};

TEST_P(OddLevelTest, TheRoundEndsWhenTheLastRoomFloodsWithEveryoneInTheHall) {
    Start();
    logic->GetLevel()->SetSkip();
    Engine::RunFrames(2, 0.25f);
    ASSERT_EQ(GameState::GetState(), GameState::PLAYING);
    EXPECT_TRUE(Log().empty()) << "the level loads without a complaint";
    for (int n = 1; n <= 4; ++n)
        ASSERT_TRUE(Place(n)) << n;
    int frames = 0;
    testing::internal::CaptureStdout();
    // Before the first flood everyone stands in the hall, on its floor.
    Engine::RunFrames(100, 0.25f);
    frames += 100;
    testing::internal::GetCapturedStdout();
    for (int n = 1; n <= 4; ++n) {
        const auto at = Place(n)->GetPosition();
        SCOPED_TRACE("player " + std::to_string(n) + " at " + std::to_string(at.getX()) + ", " +
                     std::to_string(at.getY()) + ", " + std::to_string(at.getZ()));
        EXPECT_LT(std::fabs(at.getX()), 20.0f) << "inside the hall";
        EXPECT_LT(std::fabs(at.getZ()), 20.0f) << "inside the hall";
        EXPECT_NEAR(at.getY(), 0.5f, 0.1f) << "standing on the floor";
    }
    testing::internal::CaptureStdout();
    while (!logic->GetLevel()->IsRoundOver() && frames < 600) {
        Engine::RunFrames(1, 0.25f);
        ++frames;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logic->GetLevel()->IsRoundOver());
    EXPECT_NEAR(frames * 0.25f, 120.0f, 1.0f) << "player 1's room floods last, at 120 s of play";
    EXPECT_EQ(logic->GetLevel()->GetDeadCount(), 4);
    EXPECT_EQ(logic->GetLevel()->GetEscapedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, OddLevelTest, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<OddLevel>& info) { return info.param.name; });

// A level without rooms never floods. The rules end a round only when every player has escaped or
// drowned, so this round runs on for as long as anyone stays: kept as the rules have it. Ten minutes of
// play drown nobody and move nobody, and the round is still on.
class EndlessLevelTest : public OddLevelTest {};

const OddLevel kEndlessLevels[] = {
    {"NoRooms",
     {{"\"Room1\"", nullptr, nullptr},
      {"\"Room2\"", nullptr, nullptr},
      {"\"Room3\"", nullptr, nullptr},
      {"\"Room4\"", nullptr, nullptr}}},
};

TEST_P(EndlessLevelTest, WithoutRoomsTheRoundRunsOnWhileAnyoneStays) {
    Start();
    logic->GetLevel()->SetSkip();
    Engine::RunFrames(2, 0.25f);
    ASSERT_EQ(GameState::GetState(), GameState::PLAYING);
    EXPECT_TRUE(Log().empty()) << "the level loads without a complaint";
    EXPECT_EQ(RoomHandler::HowManyRooms(), 0);
    testing::internal::CaptureStdout();
    Engine::RunFrames(4 * 600, 0.25f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GameState::GetState(), GameState::PLAYING);
    EXPECT_FALSE(logic->GetLevel()->IsRoundOver());
    EXPECT_EQ(logic->GetLevel()->GetDeadCount(), 0);
    for (int n = 1; n <= 4; ++n) {
        const auto at = Place(n)->GetPosition();
        SCOPED_TRACE("player " + std::to_string(n));
        EXPECT_LT(std::fabs(at.getX()), 20.0f) << "inside the hall";
        EXPECT_LT(std::fabs(at.getZ()), 20.0f) << "inside the hall";
        EXPECT_NEAR(at.getY(), 0.5f, 0.1f) << "standing on the floor";
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EndlessLevelTest, ::testing::ValuesIn(kEndlessLevels),
                         [](const ::testing::TestParamInfo<OddLevel>& info) { return info.param.name; });

} // namespace
