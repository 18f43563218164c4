// The entry point. The diagnostic words run without Qt; the tray application and the menu
// dump open the UI module at run time, so the report and the table listing start fast.
#include "Hardware.hpp"
#include "Platform/Linux/SystemJournal.hpp"
#include "ScheduleReport.hpp"
#include "ScreenBackend.hpp"
#include "Settings.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace zelvane;

namespace {

// A tint of a remembered base on some display that is not the tables Zelvane wrote last.
bool anotherWriterTints(DisplayDriver& displays) {
    RampMemory memory(SettingsStore::defaultDirectory());
    for (DisplayID display : Gamma::onlineDisplays(displays)) {
        std::string key = Gamma::memoryKey(displays, display);
        auto base = memory.bases.find(key);
        std::uint32_t capacity = displays.gammaCapacity(display);
        auto tables = capacity && base != memory.bases.end()
                          ? displays.readTables(display, capacity)
                          : std::nullopt;
        if (!tables) continue;
        auto written = memory.written.find(key);
        if (Gamma::classify(*tables, base->second,
                            written == memory.written.end()
                                ? std::nullopt
                                : std::optional(written->second)) == Gamma::Found::anotherWriter)
            return true;
    }
    return false;
}

// The backend in use first (or why no screen can be tinted), then one line per display.
void printGammaTables() {
    Screens screens;
    std::cout << screens.gammaTitle() << "\n";
    DisplayDriver& displays = screens.displays();
    for (DisplayID display : Gamma::onlineDisplays(displays)) {
        std::string line = Gamma::name(displays, display) + " ";
        if (auto top = Gamma::currentTop(displays, display)) {
            char values[64];
            std::snprintf(values, sizeof values, "r %.3f g %.3f b %.3f", top->r, top->g, top->b);
            line += values;
        } else {
            line += "no gamma table";
        }
        std::cout << line << "\n";
    }
    if (screens.backend() == ScreenBackend::x11RandR && anotherWriterTints(displays))
        std::cout << "Another program is also tinting the screens\n";
}

// A module beside the executable in the build tree, in <prefix>/lib/zelvane installed: the
// resident one (libZelvaneUI) or the windows' one (libZelvaneWindow).
int runUIModule(const char* entry, int argc, char** argv, const char* file = "libZelvaneUI.so") {
    std::filesystem::path bin = executablePath().parent_path();
    for (auto candidate : {bin / file, bin.parent_path() / "lib/zelvane" / file}) {
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto function = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, entry));
        if (function) return function(argc, argv);
    }
    std::cerr << "Zelvane: cannot open the user interface module: " << ::dlerror() << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto find = [&](const std::string& word) -> std::optional<size_t> {
        for (size_t i = 0; i < arguments.size(); ++i)
            if (arguments[i] == word) return i;
        return std::nullopt;
    };
    if (auto at = find("--print-schedule")) {
        std::optional<std::string> date;
        if (*at + 1 < arguments.size()) date = arguments[*at + 1];
        ScheduleReport::Options options;
        options.journal = std::make_shared<SystemJournal>();
        ScheduleReport::run(date, std::cout, options);
        return 0;
    }
    if (find("--dump-menu")) return runUIModule("zelvaneDumpMenu", argc, argv);
    // The running copy's menu in a window (started by the running copy itself).
    if (find("--menu-window"))
        return runUIModule("zelvaneMenuWindow", argc, argv, "libZelvaneWindow.so");
    if (find("--gamma")) {
        printGammaTables();
        return 0;
    }
    if (find("--reset")) {
        // For screens left warm by anything: every display's remembered base, else linear. A
        // compositor gives its own ramps back by itself; only X11 keeps what was written.
        Screens screens;
        if (screens.backend() == ScreenBackend::x11RandR)
            Gamma::reset(screens.displays(), SettingsStore::defaultDirectory());
        return 0;
    }
    return runUIModule("zelvaneApplication", argc, argv);
}
