// The game started where "..\..\Resources" does not exist: its first shader cannot be read, which is
// fatal, so the report ends the process with -14 (seen as 242) instead of a game without pictures
// or a hang.
#include "GameDriver.h"

#include <Engine.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

TEST(EndToEnd, WithoutResourcesTheShaderReportEndsTheGame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path run = fs::path(TORVIK_E2E_ROOT) / "noresources" / "Bin" / "Release";
    fs::remove_all(run.parent_path().parent_path());
    fs::create_directories(run);
    ASSERT_FALSE(fs::exists(run / ".." / ".." / "Resources"));
    EXPECT_EXIT(
        {
            // The report box records and returns as shown: the fatal report itself ends the game.
            e2e::StartGameInChild(run);
            Engine::RunFrames(10, 0.1f);
            std::_Exit(Engine::Release());
        },
        testing::ExitedWithCode(242),
        "FAILED TO LOAD SHADER: \\.\\..\\.\\..Resources.Shaders.defaultshader\\.fx.*box \"Fatal Error\"");
}

} // namespace
