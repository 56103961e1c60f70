// Replays the level-file fuzz target on the game's own level and archetype files: whole, cut at many
// lengths and with bytes overwritten, and on what the fuzzer found. A cut file is never loaded; whatever
// the factory loads it destroys again; nothing reads out of bounds or runs without end.
#include "engine_fixture.h"
#include "fuzz/level_fuzz.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "TorvikPaths.h"

namespace {

struct GameFile {
    std::string name;
    std::string text;
    bool isLevel; // else an archetype
};

std::vector<GameFile> GameFiles() {
    std::vector<GameFile> files;
    for (const char* kind : {"Levels", "Archetypes"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(TORVIK_LEVEL_SOURCES) / kind)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files.push_back(
                {entry.path().filename().string(),
                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                 std::string(kind) == "Levels"});
        }
    }
    return files;
}

class LevelFuzzReplayTest : public EngineTestBase {
protected:
    enginefuzz::LevelReads Read(const std::string& text) {
        const auto reads = enginefuzz::ReadLevelEveryWay(reinterpret_cast<const uint8_t*>(text.data()),
                                                         text.size(), mScratch);
        EXPECT_TRUE(Engine::mFactory->GetObjects().empty());
        Log();
        return reads;
    }
};

TEST_F(LevelFuzzReplayTest, TheGameFilesLoadWhole) {
    const auto files = GameFiles();
    ASSERT_GE(files.size(), 10u);
    for (const GameFile& file : files) {
        const auto reads = Read(file.text);
        EXPECT_TRUE(file.isLevel ? reads.level : reads.archetype) << file.name;
    }
}

// Short of its closing brace a file is not JSON: neither way loads, and no object stays.
TEST_F(LevelFuzzReplayTest, CutFilesLoadNothing) {
    for (const GameFile& file : GameFiles()) {
        const size_t end = file.text.rfind('}');
        ASSERT_NE(end, std::string::npos) << file.name;
        for (size_t length = 0; length <= end; length += 1 + length / 8) {
            const auto reads = Read(file.text.substr(0, length));
            EXPECT_FALSE(reads.level || reads.archetype) << file.name << " cut at " << length;
            EXPECT_EQ(reads.objects, 0u) << file.name << " cut at " << length;
        }
    }
}

// Any byte may change what loads, never whether the factory stays whole.
TEST_F(LevelFuzzReplayTest, OverwrittenBytes) {
    for (const GameFile& file : GameFiles()) {
        for (size_t at = 0; at < file.text.size(); at += 1 + at / 8) {
            for (char value : {'9', '"', '{', '\xFF'}) {
                std::string changed = file.text;
                changed[at] = value;
                Read(changed);
            }
        }
    }
}

// What the fuzzer found: a count is set, not counted up one by one, so the largest an int holds loads
// at once; a negative count is refused with a line.
TEST_F(LevelFuzzReplayTest, PlayerCountsAsLargeAsAnIntLoadAtOnce) {
    std::string level = R"({"objects": [)";
    for (int i = 0; i < 64; ++i)
        level += std::string(i ? "," : "") + R"({"name": "P)" + std::to_string(i) +
                 R"(", "components": {"PlayerStats": {"keyCards": 2147483647, "powerCells": 2147483647}}})";
    level += "]}";
    WriteLevel("Crowd", level);
    ASSERT_TRUE(Engine::mFactory->LoadLevel("Crowd"));
    auto player = Engine::mFactory->GetObjectByName("P63").lock();
    ASSERT_TRUE(player);
    auto stats =
        std::static_pointer_cast<PlayerStats>(player->GetComponent(ComponentType::PlayerStats).lock());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->GetKeyCards(), std::numeric_limits<int>::max());
    EXPECT_EQ(stats->GetPowerCells(), std::numeric_limits<int>::max());
    // A pickup on top of the most an int holds keeps the most.
    stats->AddKeyCard();
    stats->AddPowerCell();
    EXPECT_EQ(stats->GetKeyCards(), std::numeric_limits<int>::max());
    EXPECT_EQ(stats->GetPowerCells(), std::numeric_limits<int>::max());
    Log();

    for (const char* field : {"keyCards", "powerCells"}) {
        WriteLevel("Negative", std::string(R"({"objects": [{"name": "N", "components": {"PlayerStats": {")") +
                                   field + R"(": -3}}}]})");
        ASSERT_TRUE(Engine::mFactory->LoadLevel("Negative"));
        EXPECT_TRUE(AnyLineHas(Log(), {"PlayerStats", field, "must be an integer from 0"})) << field;
        auto n = Engine::mFactory->GetObjectByName("N").lock();
        ASSERT_TRUE(n);
        auto counts =
            std::static_pointer_cast<PlayerStats>(n->GetComponent(ComponentType::PlayerStats).lock());
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->GetKeyCards() + counts->GetPowerCells(), 0);
        Engine::mFactory->DestroyAllObjects();
    }
}

} // namespace
