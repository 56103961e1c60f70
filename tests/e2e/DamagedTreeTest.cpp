// The game started on a copy of its run-time tree with one file damaged, as a failed copy, a full
// disk or a careless packager leaves it. Each run skips the splash into the round and plays on: it
// must end the way the game's own texts say (the round goes on without that content, with its
// console line, or a fatal report ends the game with -14), never with a crash or a hang.
#include "GameDriver.h"

#include <Engine.h>
#include <GameState.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

void Missing(const fs::path& file) {
    fs::remove_all(file);
}

void Empty(const fs::path& file) {
    fs::resize_file(file, 0);
}

void HalfCut(const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
}

// The same bytes every run, none of them a valid header.
void Garbage(const fs::path& file) {
    const auto size = fs::file_size(file);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::uint32_t state = 0x2545F491u;
    for (std::uintmax_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out.put(static_cast<char>(state >> 24));
    }
}

// Gigabytes of zeros after the file's own bytes, as a broken copy or disk can leave it (sparse: no
// disk is taken).
void Huge(const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::app).flush();
    fs::resize_file(file, std::uintmax_t(3) << 30);
}

void Folder(const fs::path& file) {
    fs::remove_all(file);
    fs::create_directory(file);
}

struct DamagedFile {
    const char* name;
    const char* file; // under the copy's root
    void (*damage)(const fs::path&);
    const char* console; // what the run writes, as a death-test pattern
    int status;
};

void PrintTo(const DamagedFile& c, std::ostream* out) {
    *out << c.name;
}

constexpr int kAfterFatalReport = -14 & 0xFF;

// Where the round is reached, the run says so last.
const DamagedFile kCases[] = {
    {"InitBankGarbage", "Resources/SoundBanks/Init.bnk", Garbage,
     "Could not load SoundBank \"Init\\.bnk\"!.*round after", 0},
    {"TorvikBankHalfCut", "Resources/SoundBanks/Torvik.bnk", HalfCut,
     "Could not load SoundBank \"Torvik\\.bnk\"!.*round after", 0},
    {"LevelGarbage", "Resources/Levels/Full_Level_Test.json", Garbage,
     "level \"Full_Level_Test\" is not valid JSON.*round after", 0},
    {"ArchetypeHalfCut", "Resources/Archetypes/Player1.json", HalfCut,
     "archetype \"Player1\" is not valid JSON.*round after", 0},
    {"ModelGarbage", "Resources/Models/Player.fbx", Garbage,
     "FAILED TO LOAD MODEL: [^\n]*Player\\.fbx.*round after", 0},
    {"ModelEmpty", "Resources/Models/EscapePod.fbx", Empty,
     "FAILED TO LOAD MODEL: [^\n]*EscapePod\\.fbx.*round after", 0},
    {"TextureGarbage", "Resources/Textures/floor.png", Garbage,
     "FAILED TO LOAD TEXTURE: [^\n]*floor\\.png.*round after", 0},
    {"IconMissing", "Resources/Textures/TorvikIcon.bmp", Missing, "round after", 0},
    {"GuiShaderMissing", "Bin/Release/imguishader.fx", Missing, "round after", 0},
    {"GuiSettingsAFolder", "Resources/imgui.ini", Folder, "round after", 0},
    {"LevelHuge", "Resources/Levels/Full_Level_Test.json", Huge,
     "level \"Full_Level_Test\" is larger than 64 MiB.*round after", 0},
    {"ModelHuge", "Resources/Models/Player.fbx", Huge,
     "Model too large: the file holds more than 256 MiB.*round after", 0},
    {"GuiSettingsHuge", "Resources/imgui.ini", Huge, "round after", 0},
    {"SceneShaderHuge", "Resources/Shaders/animationshader.fx", Huge,
     "box \"Fatal Error\": [^\n]*animationshader\\.fx: error X1000: the source file is larger than 16 MiB",
     kAfterFatalReport},
    {"SceneShaderHalfCut", "Resources/Shaders/textureshader.fx", HalfCut,
     "box \"Fatal Error\": [^\n]*textureshader\\.fx[^\n]*entrypoint not found", kAfterFatalReport},
};

// The child of the death test: the game as main runs it, with Enter to skip the splash.
[[noreturn]] void PlayDamaged(const fs::path& run) {
    e2e::StartGameInChild(run);
    e2e::SkipSplashInChild();
    const int frames = Engine::RunFrames(15, e2e::kFrameTime);
    if (GameState::GetState() == GameState::PLAYING) std::printf("round after %d frames\n", frames);
    std::_Exit(Engine::Release());
}

class DamagedTree : public ::testing::TestWithParam<DamagedFile> {};

TEST_P(DamagedTree, EndsAsTheGameSays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DamagedFile& c = GetParam();
    const fs::path root = fs::path(TORVIK_E2E_ROOT) / "damaged" / c.name;
    const fs::path run = e2e::CopyRunTimeTree(root);
    // The settings file is the game's to write: a copy starts without it unless the case makes one.
    fs::remove_all(root / "Resources" / "imgui.ini");
    const fs::path file = root / c.file;
    if (c.damage != Folder && c.damage != Huge) {
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
    }
    c.damage(file);
    EXPECT_EXIT(PlayDamaged(run), ::testing::ExitedWithCode(c.status), c.console);
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedTree, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamagedFile>& info) { return info.param.name; });

} // namespace
