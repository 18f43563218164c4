#pragma once

// Every word the program knows, in one table: the usage of --help, the refusal of an unknown
// option and the choice of the module that runs a word all read it. No C++ streams: the entry
// point includes it.

namespace zelvane::CommandLine {

// How many of the words after a word are its own (its argument, never a word of the program).
enum class Takes {
    nothing,
    next, // the next word, whatever it starts with, when there is one
    rest, // every word after it
};

// One row of the table of words (CommandLine.cpp).
struct Word {
    const char* name;                // "--print-schedule"
    const char* shortName = nullptr; // "-h"
    const char* argument = nullptr;  // the argument as the usage shows it ("[yyyy-MM-dd]")
    Takes takes = Takes::nothing;
    // The module that runs the word and its entry point; none for the words decided here
    // (--help, --version) and for those that only change how another runs (--verbose).
    const char* module = nullptr;
    const char* entry = nullptr;
    const char* summary = nullptr; // its line in the usage; none: the program's own word
};

struct Choice {
    enum class Kind { help, version, unknown, module } kind;
    const char* word = nullptr;   // unknown: the first word that is none of the known ones
    const char* module = nullptr; // module: which one and its entry point
    const char* entry = nullptr;
};

// What a command line asks for. Words that do not start with "-" start the tray application.
Choice choose(int argc, char** argv);

// The usage of --help: one line per listed word.
void printUsage();

} // namespace zelvane::CommandLine
