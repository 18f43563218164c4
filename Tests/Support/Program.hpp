#pragma once

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace zelvane::testing {

struct ProgramResult {
    std::string output;
    int status = -1;
};

// Runs a shell command line and collects its standard output.
inline ProgramResult runProgram(const std::string& commandLine) {
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    ProgramResult result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

} // namespace zelvane::testing
