/*
 * Keeps one desktop entry in the user's autostart directory and treats that file as the login
 * setting. Nothing is cached: each call works out entryPath() from the environment again and goes
 * to the disk, so an entry changed by another program shows in the next status().
 */
#include "XdgAutostart.hpp"

#include "Files.hpp"

#include <cstdlib>

namespace zelvane {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path executable) : executable_(std::move(executable)) {}

fs::path XdgAutostart::entryPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    fs::path base = configHome && configHome[0] == '/'
                        ? fs::path(configHome)
                        : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
    return base / "autostart" / "zelvane.desktop";
}

LoginStatus XdgAutostart::status() {
    auto entry = readFile(entryPath());
    if (!entry) return LoginStatus::notRegistered;
    // An entry can be switched off by marking it hidden instead of deleting it, so the file's
    // existence alone does not mean enabled.
    for (const std::string& line : textLines(*entry))
        if (line == "Hidden=true") return LoginStatus::notRegistered;
    return LoginStatus::enabled;
}

std::optional<std::string> XdgAutostart::registerItem() {
    // Exec quotes the path as the desktop entry format asks.
    std::string path;
    for (char c : executable_.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') path += '\\';
        path += c;
    }
    // The entry is written whole, so registering also drops a Hidden=true line left in the old
    // one.
    std::string entry = "[Desktop Entry]\nType=Application\nName=Zelvane\n"
                        "Comment=Warms and dims the screens in the evening\n"
                        "Exec=\"" +
                        path +
                        "\"\nIcon=zelvane\nTerminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    std::error_code error;
    fs::create_directories(entryPath().parent_path(), error);
    if (error) return error.message();
    if (!writeFileAtomically(entryPath(), entry)) return "cannot write " + entryPath().string();
    return std::nullopt;
}

std::optional<std::string> XdgAutostart::unregisterItem() {
    std::error_code error;
    // remove() reports no error for a file that is already gone, so unregistering twice succeeds.
    fs::remove(entryPath(), error);
    if (error) return error.message();
    return std::nullopt;
}

} // namespace zelvane
