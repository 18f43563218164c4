// The entry point: it only chooses a module and opens it. The diagnostic words (report, table
// listing, reset) and the words that talk to the running copy are in a module without Qt, so
// they start fast; the tray application and the
// menu dump in one with Qt's Core and DBus; the windows in one with Qt's widgets. The resident
// program so maps none of the diagnostic words' code, and this file pulls in no C++ streams.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

// The directory of this executable, from the kernel's link ("" when it cannot be read).
std::string executableDirectory() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string text(path, std::size_t(length));
    auto slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// A module beside the executable in the build tree, in <prefix>/lib/zelvane installed.
int runModule(const char* file, const char* entry, int argc, char** argv) {
    std::string bin = executableDirectory();
    std::string prefix = bin.substr(0, bin.rfind('/'));
    for (const std::string& candidate : {bin + "/" + file, prefix + "/lib/zelvane/" + file}) {
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto function = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, entry));
        if (function) return function(argc, argv);
    }
    const char* why = ::dlerror();
    std::fprintf(stderr, "Zelvane: cannot open the user interface module: %s\n", why ? why : file);
    return 1;
}

bool has(int argc, char** argv, const char* word) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], word) == 0) return true;
    return false;
}

constexpr const char* tools = "libZelvaneTools.so";
constexpr const char* resident = "libZelvaneResident.so";
constexpr const char* window = "libZelvaneWindow.so";

// The words the program knows, in the order they are tried: the module and the entry that run
// each, and what the word after it is when it takes one. A word without a module only says how
// another runs.
struct Word {
    const char* word;
    const char* module;
    const char* entry;
    const char* value;
};
constexpr Word words[] = {
    {"--print-schedule", tools, "zelvaneTools", "[yyyy-MM-dd]"},
    {"--dump-menu", resident, "zelvaneDumpMenu", nullptr},
    // The running copy's menu in a window (started by the running copy itself).
    {"--menu-window", window, "zelvaneMenuWindow", nullptr},
    {"--gamma", tools, "zelvaneTools", nullptr},
    {"--reset", tools, "zelvaneTools", nullptr},
    // Words that talk to the running copy, never starting one.
    {"--pause", tools, "zelvaneControl", "[MINUTES|morning]"},
    {"--resume", tools, "zelvaneControl", nullptr},
    {"--toggle", tools, "zelvaneControl", nullptr},
    {"--preview", tools, "zelvaneControl", nullptr},
    {"--status", tools, "zelvaneControl", nullptr},
    {"--json", nullptr, nullptr, nullptr},   // with --status: JSON lines
    {"--follow", nullptr, nullptr, nullptr}, // with --status: a line at every change
    {"--location", tools, "zelvaneControl", "LAT,LON|auto"},
};

} // namespace

int main(int argc, char** argv) {
    for (const Word& known : words)
        if (known.module && has(argc, argv, known.word))
            return runModule(known.module, known.entry, argc, argv);
    return runModule(resident, "zelvaneApplication", argc, argv);
}
