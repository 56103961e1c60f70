// bankdump, the bank tool, run from the tests.
#pragma once

#include "TorvikPaths.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace bankgen::test {

struct DumpRun {
    int status = -1;
    std::vector<std::string> lines;
};

// bankdump run as a person runs it: its exit status and its lines.
inline DumpRun BankDump(const std::string& arguments) {
    const std::string command = std::string(TORVIK_BANKDUMP) + " " + arguments + " 2>&1";
    DumpRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    return run;
}

} // namespace bankgen::test
