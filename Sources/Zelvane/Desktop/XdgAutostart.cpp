#include "XdgAutostart.hpp"

#include "Files.hpp"

namespace zelvane {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path executable) : executable_(std::move(executable)) {}

fs::path XdgAutostart::entryPath() {
    return xdgConfigHome().value_or("/") / "autostart" / "zelvane.desktop";
}

bool XdgAutostart::enabled() {
    auto entry = readFile(entryPath());
    if (!entry) return false;
    for (const std::string& line : textLines(*entry))
        if (line == "Hidden=true") return false;
    return true;
}

std::optional<std::string> XdgAutostart::enable() {
    // Exec quotes the path as the desktop entry format asks.
    std::string path;
    for (char c : executable_.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') path += '\\';
        path += c;
    }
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

std::optional<std::string> XdgAutostart::disable() {
    std::error_code error;
    fs::remove(entryPath(), error);
    if (error) return error.message();
    return std::nullopt;
}

} // namespace zelvane
