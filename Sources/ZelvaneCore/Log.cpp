#include "Log.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace zelvane::Log {

namespace {

// What was said last about each topic; workers and the main thread may both speak.
struct Said {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> last;
    bool debugging = [] {
        const char* value = std::getenv("ZELVANE_DEBUG");
        return value && *value && std::string_view(value) != "0";
    }();
};

Said& said() {
    static Said* state = new Said; // never destroyed: a worker may speak during exit
    return *state;
}

// One write per line, so that lines of several threads or processes never interleave.
void write(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void say(std::string_view message, std::string_view topic) {
    if (topic.empty()) topic = message;
    {
        Said& state = said();
        std::lock_guard lock(state.mutex);
        auto found = state.last.find(topic);
        if (found != state.last.end() && found->second == message) return;
        state.last[std::string(topic)] = std::string(message);
    }
    write("Zelvane: ", message);
}

void settled(std::string_view topic) {
    Said& state = said();
    std::lock_guard lock(state.mutex);
    if (auto found = state.last.find(topic); found != state.last.end()) state.last.erase(found);
}

bool debugging() {
    Said& state = said();
    std::lock_guard lock(state.mutex);
    return state.debugging;
}

void setDebugging(bool on) {
    Said& state = said();
    std::lock_guard lock(state.mutex);
    state.debugging = on;
}

void debug(std::string_view message) {
    if (debugging()) write("Zelvane: debug: ", message);
}

void useArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--verbose") setDebugging(true);
}

} // namespace zelvane::Log
