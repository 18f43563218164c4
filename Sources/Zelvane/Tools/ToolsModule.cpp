// The diagnostic words, a module without Qt that the entry point opens for them: the schedule
// report, the listing of the gamma tables and the reset of the screens; and the words that talk
// to the running copy.
#include "ControlClient.hpp"
#include "Gamma.hpp"
#include "Log.hpp"
#include "ScheduleReport.hpp"
#include "ScreenBackend.hpp"
#include "Settings.hpp"
#include "SystemJournal.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#define ZELVANE_EXPORT __attribute__((visibility("default")))

using namespace zelvane;

namespace {

// A tint of a remembered base on some display that is not the tables Zelvane wrote last.
bool anotherWriterTints(DisplayDriver& displays) {
    RampMemory memory(SettingsStore::defaultDirectory(), RampMemory::runtimeDirectory());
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

} // namespace

extern "C" ZELVANE_EXPORT int zelvaneTools(int argc, char** argv) {
    Log::useArguments(argc, argv);
    std::vector<std::string> arguments(argv, argv + argc);
    std::erase(arguments, "--verbose"); // the trace's switch is no date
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
    if (find("--gamma")) {
        printGammaTables();
        return 0;
    }
    if (find("--reset")) {
        // For screens left warm by anything: every display's remembered base, else linear. A
        // compositor gives its own ramps back by itself; only X11 keeps what was written. The
        // desktops' night lights get the user's values back where they show our last write.
        Screens screens;
        if (screens.backend() == ScreenBackend::x11RandR)
            Gamma::reset(screens.displays(), SettingsStore::defaultDirectory());
        giveDesktopValuesBack(SettingsStore::defaultDirectory());
    }
    return 0;
}

extern "C" ZELVANE_EXPORT int zelvaneControl(int argc, char** argv) {
    Log::useArguments(argc, argv);
    std::vector<std::string> arguments(argv, argv + argc);
    ScheduleReport::Options options;
    options.journal = std::make_shared<SystemJournal>(); // the nights, as the report reads them
    return ControlClient::run(arguments, options);
}
