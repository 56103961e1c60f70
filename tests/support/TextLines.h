// Counting what a test read from a console or a log.
#pragma once

#include <sstream>
#include <string>

// How many lines of `text` hold `part`.
inline int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) ++count;
    return count;
}
