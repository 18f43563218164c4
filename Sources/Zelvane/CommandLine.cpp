#include "CommandLine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelvane::CommandLine {

namespace {

const char* const tools = "libZelvaneTools.so";
const char* const resident = "libZelvaneResident.so";
const char* const window = "libZelvaneWindow.so";

// Every word the program knows. Those that name a module are tried in this order: the first
// found on the command line runs.
const Word words[] = {
    {.name = "--print-schedule",
     .argument = "[yyyy-MM-dd]",
     .takes = Takes::next,
     .module = tools,
     .entry = "zelvaneTools",
     .summary = "tonight's schedule, or that date's"},
    {.name = "--dump-menu",
     .module = resident,
     .entry = "zelvaneDumpMenu",
     .summary = "the tray menu as text"},
    // The running copy's menu in a window, started by the running copy itself with words of
    // the window's own after it.
    {.name = "--menu-window", .takes = Takes::rest, .module = window, .entry = "zelvaneMenuWindow"},
    {.name = "--gamma",
     .module = tools,
     .entry = "zelvaneTools",
     .summary = "the screen backend and each display's ramps"},
    {.name = "--reset",
     .module = tools,
     .entry = "zelvaneTools",
     .summary = "gives every display its remembered ramps back"},
    // Words that talk to the running copy, never starting one.
    {.name = "--pause",
     .argument = "[MINUTES|morning]",
     .takes = Takes::next,
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "the running copy pauses: an hour, the minutes given, or until morning"},
    {.name = "--resume",
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "the running copy tints again"},
    {.name = "--toggle",
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "paused: back on; otherwise off until morning"},
    {.name = "--preview",
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "the running copy previews tonight"},
    {.name = "--status",
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "one line of what the menu shows"},
    {.name = "--json", .summary = "with --status: a JSON object per line"},
    {.name = "--follow", .summary = "with --status: a new line at every change"},
    {.name = "--location",
     .argument = "LAT,LON|auto",
     .takes = Takes::next,
     .module = tools,
     .entry = "zelvaneControl",
     .summary = "uses that place instead of the location service's, or the service again"},
    {.name = "--verbose", .summary = "traces what it does on standard error"},
    {.name = "--help", .shortName = "-h", .summary = "prints this help"},
    {.name = "--version", .shortName = "-V", .summary = "prints the version"},
};

bool is(const char* text, const char* word) {
    return word && std::strcmp(text, word) == 0;
}

bool names(const char* text, const Word& word) {
    return is(text, word.name) || is(text, word.shortName);
}

const Word* find(const char* text) {
    for (const Word& word : words)
        if (names(text, word)) return &word;
    return nullptr;
}

// Anywhere on the command line, the program's path too: the words have always been found so.
bool has(int argc, char** argv, const Word& word) {
    return std::any_of(argv, argv + argc, [&](const char* text) { return names(text, word); });
}

// The trace's switch may stand anywhere and is never another word's argument.
bool isTraceSwitch(const char* text) {
    return std::strcmp(text, "--verbose") == 0;
}

} // namespace

Choice choose(int argc, char** argv) {
    // The first of --help, --version and an unknown option decides, as getopt's users do.
    for (int i = 1; i < argc; ++i) {
        const char* text = argv[i];
        const Word* word = find(text);
        if (!word) {
            if (text[0] == '-') return {Choice::Kind::unknown, text};
            continue;
        }
        if (is(word->name, "--help")) return {Choice::Kind::help};
        if (is(word->name, "--version")) return {Choice::Kind::version};
        if (word->takes == Takes::rest) break;
        if (word->takes == Takes::next) {
            while (i + 1 < argc && isTraceSwitch(argv[i + 1]))
                ++i;
            ++i;
        }
    }
    for (const Word& word : words)
        if (word.module && has(argc, argv, word))
            return {Choice::Kind::module, nullptr, word.module, word.entry};
    return {Choice::Kind::module, nullptr, resident, "zelvaneApplication"};
}

void printUsage() {
    auto names = [](const Word& word, char* out, std::size_t size) {
        std::snprintf(out, size, "%s%s%s%s%s", word.shortName ? word.shortName : "",
                      word.shortName ? ", " : "", word.name, word.argument ? " " : "",
                      word.argument ? word.argument : "");
    };
    int width = 0;
    char text[128];
    for (const Word& word : words) {
        if (!word.summary) continue;
        names(word, text, sizeof text);
        if (int length = int(std::strlen(text)); length > width) width = length;
    }
    std::fputs("Usage: zelvane [OPTION]...\n"
               "Warms and dims the screens in the evening.\n"
               "With no option it starts in the system tray.\n\n",
               stdout);
    for (const Word& word : words) {
        if (!word.summary) continue;
        names(word, text, sizeof text);
        std::printf("  %-*s  %s\n", width, text, word.summary);
    }
}

} // namespace zelvane::CommandLine
