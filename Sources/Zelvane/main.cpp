// The entry point: it only chooses a module and opens it. The diagnostic words (report, table
// listing, reset) and the words that talk to the running copy are in a module without Qt, so
// they start fast; the tray application and the
// menu dump in one with Qt's Core and DBus; the windows in one with Qt's widgets. The resident
// program so maps none of the diagnostic words' code, and this file pulls in no C++ streams.
// --help, --version and an unknown option are answered here, before any module and so before
// the single-instance check: they never reach a running copy.
#include "CommandLine.hpp"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#ifndef ZELVANE_VERSION
#define ZELVANE_VERSION "0"
#endif
// Where the modules lie installed, from the executable's own directory.
#ifndef ZELVANE_MODULE_DIRECTORY
#define ZELVANE_MODULE_DIRECTORY "../lib/zelvane"
#endif

namespace {

// Plain buffers, no C++ library: the executable then maps none, and the resident module
// carries its own few parts of it.
constexpr std::size_t pathSize = 4096;

// The directory of this executable, from the kernel's link ("" when it cannot be read).
void executableDirectory(char (&directory)[pathSize]) {
    directory[0] = '\0';
    ssize_t length = ::readlink("/proc/self/exe", directory, pathSize - 1);
    if (length <= 0) return;
    directory[length] = '\0';
    if (char* slash = std::strrchr(directory, '/'))
        *slash = '\0';
    else
        directory[0] = '\0';
}

// A module beside the executable in the build tree, in the library folder installed.
int runModule(const char* file, const char* entry, int argc, char** argv) {
    char bin[pathSize];
    executableDirectory(bin);
    const char* const folders[] = {"/", "/" ZELVANE_MODULE_DIRECTORY "/"};
    for (const char* folder : folders) {
        char candidate[pathSize * 2];
        std::snprintf(candidate, sizeof candidate, "%s%s%s", bin, folder, file);
        void* module = ::dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto function = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, entry));
        if (function) return function(argc, argv);
    }
    const char* why = ::dlerror();
    std::fprintf(stderr, "Zelvane: cannot open the user interface module: %s\n", why ? why : file);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace zelvane::CommandLine;
    Choice choice = choose(argc, argv);
    switch (choice.kind) {
    case Choice::Kind::help:
        printUsage();
        return 0;
    case Choice::Kind::version:
        std::puts("zelvane " ZELVANE_VERSION);
        return 0;
    case Choice::Kind::unknown:
        std::fprintf(stderr, "zelvane: unknown option '%s'\nTry 'zelvane --help'.\n", choice.word);
        return 2;
    case Choice::Kind::module:
        break;
    }
    return runModule(choice.module, choice.entry, argc, argv);
}
