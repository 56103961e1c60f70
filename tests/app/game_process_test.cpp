// The game as a process: started from its working directory, it runs until its window is closed
// and then exits with 0; started the odd ways players and packagers start it, it still ends as
// expected and says why.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TorvikPaths.h"

namespace {

// SDL turns SIGTERM into its quit event once its event loop is up; until then the default action
// would kill the process. So wait until the process catches the signal.
bool CatchesSigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGTERM - 1)) & 1u;
        }
    }
    return false;
}

// Waits, however long the machine takes, until the game has started its event loop (false) or
// ended (true, with its status). The process's end wakes the wait; nothing announces the signal
// handler, so the mask is looked at again every 10 ms. A game that does neither is ended by the
// test's time-out.
bool EndsBeforeItsEventLoop(pid_t pid, int& status) {
    const int ends = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (CatchesSigterm(pid)) break;
        pollfd end{ends, POLLIN, 0};
        poll(&end, 1, 10);
    }
    if (ends >= 0) close(ends);
    return ended;
}

TEST(GameProcess, ClosingTheWindowEndsTheGameWithZero) {
    const std::filesystem::path game = TORVIK_GAME;
    ASSERT_TRUE(std::filesystem::exists(game)) << game;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(game.parent_path().c_str()) != 0) _exit(101);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        execl(game.c_str(), game.c_str(), static_cast<char*>(nullptr));
        _exit(102);
    }
    int status = 0;
    ASSERT_FALSE(EndsBeforeItsEventLoop(pid, status)) << "the game ended before its event loop: " << status;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// How a player or a packager may start the game: the command line is not read, a missing audio
// device leaves the game silent, and a start that cannot go on says why on the console even where no
// report box can be shown (no display), instead of ending without a word.
struct OddStart {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool workingFolderGone;
    bool runs; // until it is asked to quit; else it ends by itself
    int status;
    const char* output;
};

void PrintTo(const OddStart& start, std::ostream* out) {
    *out << start.name;
}

class GameStart : public ::testing::TestWithParam<OddStart> {};

TEST_P(GameStart, EndsAsExpectedAndSaysWhy) {
    const OddStart& start = GetParam();
    const std::filesystem::path game = TORVIK_GAME;
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() /
        ("torvik-start-" + std::to_string(getpid()) + "-" + start.name + ".txt");
    const std::filesystem::path gone =
        std::filesystem::temp_directory_path() / ("torvik-gone-" + std::to_string(getpid()));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(100);
        dup2(fd, 1);
        dup2(fd, 2);
        if (start.workingFolderGone) {
            std::filesystem::create_directories(gone);
            if (chdir(gone.c_str()) != 0) _exit(101);
            std::filesystem::remove(gone);
        } else if (chdir(game.parent_path().c_str()) != 0) {
            _exit(101);
        }
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        for (const auto& [name, value] : start.env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(game.c_str())};
        for (const std::string& arg : start.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(game.c_str(), argv.data());
        _exit(102);
    }
    int status = 0;
    // A start that must end is waited for to its end: SDL may catch the signal before it fails.
    const bool ended = start.runs ? EndsBeforeItsEventLoop(pid, status) : waitpid(pid, &status, 0) == pid;
    if (!ended) {
        EXPECT_TRUE(start.runs) << "the game did not end";
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    } else {
        EXPECT_FALSE(start.runs) << "the game ended by itself";
    }
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), start.status) << text;
    EXPECT_NE(text.find(start.output), std::string::npos) << "no \"" << start.output << "\" in:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Odd, GameStart,
    ::testing::Values(
        OddStart{"UnknownOptions", {"--frames=abc", "-x", "--", "", "\xff\xfe"}, {}, false, true, 0, ""},
        OddStart{"NoAudioDevice",
                 {},
                 {{"SDL_AUDIODRIVER", "no-such-driver"}},
                 false,
                 true,
                 0,
                 "No audio output could be opened: the sound engine runs silent"},
        OddStart{"NoVideoDriver",
                 {},
                 {{"SDL_VIDEODRIVER", "no-such-driver"}},
                 false,
                 false,
                 -80 & 0xFF,
                 "Fatal Error: SDL could not be properly initialized.\nSDL_Error: "},
        OddStart{"WorkingFolderGone",
                 {},
                 {},
                 true,
                 false,
                 -80 & 0xFF,
                 "Fatal Error: \nSource File: DXShader\nLine Number: "}),
    [](const ::testing::TestParamInfo<OddStart>& info) { return std::string(info.param.name); });

} // namespace
