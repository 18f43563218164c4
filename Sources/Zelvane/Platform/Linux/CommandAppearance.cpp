/*
 * Reads and sets the colour scheme by running gsettings; a command that cannot run or fails counts
 * as false.
 */
#include "CommandAppearance.hpp"

#include "Platform/Process.hpp"

namespace zelvane {

bool CommandAppearance::preferenceSaysDark() {
    if (!desktopPresent_) return false;
    auto scheme = runProcess({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
    // Searches the output instead of comparing it, as gsettings prints the value in quotes and
    // with a line end.
    return scheme && scheme->succeeded && scheme->output.find("prefer-dark") != std::string::npos;
}

bool CommandAppearance::runFallback(bool dark) {
    if (!desktopPresent_) return false;
    auto result = runProcess({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme",
                              dark ? "prefer-dark" : "default"});
    return result && result->succeeded;
}

} // namespace zelvane
