/*
 * Writes, reads and removes the desktop entry that opens the program at login. The file itself is
 * the only record of the on/off state: enabling replaces it whole, disabling deletes it, and the
 * query parses it afresh each time. The escaping helpers come in pairs, so a path written by
 * enabling reads back unchanged when the query checks that the program can still be started.
 */
#include "XdgAutostart.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace zelvane {

namespace fs = std::filesystem;

namespace {

// A value of the string type, whose backslashes are escaped.
std::string escaped(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\\') result += '\\';
        result += c;
    }
    return result;
}

std::string unescaped(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // An unknown escape yields its second character alone, which also turns a doubled
        // backslash into one; a lone backslash at the end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            result += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Exec's program as one quoted argument; the quoting comes before the string's escapes.
std::string execValue(const std::string& path) {
    // For /opt/a$b the quoting gives "/opt/a\$b", and the string escapes then make it
    // "/opt/a\\$b"; execProgram undoes the two layers in reverse order.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return escaped(quoted + "\"");
}

// The program that Exec starts: its first argument, quoted or not.
std::string execProgram(const std::string& value) {
    std::string text = unescaped(value), program;
    if (text.empty() || text[0] != '"') return text.substr(0, text.find(' '));
    for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
        // Stepping over the backslash keeps an escaped quote from ending the argument.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        program += text[i];
    }
    return program;
}

// As a desktop starts it: a path as it is, a bare name through PATH.
bool runnable(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound includes size() itself; after the last directory, start becomes size() + 1 and the
    // loop ends. Empty PATH elements are skipped.
    for (size_t start = 0; start <= directories.size();) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        if (!directory.empty() && ::access((directory + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

XdgAutostart::XdgAutostart(std::optional<fs::path> executable)
    : executable_(std::move(executable)) {}

fs::path XdgAutostart::entryPath() {
    return xdgConfigHome().value_or("/") / "autostart" / "zelvane.desktop";
}

bool XdgAutostart::enabled() {
    auto entry = readFile(entryPath());
    if (!entry) return false;
    std::vector<std::string> programs;
    bool inEntry = false;
    for (const std::string& line : textLines(*entry)) {
        // Each group header switches reading on or off, so keys of other groups, such as desktop
        // actions, are ignored.
        if (line.starts_with("[")) inEntry = line == "[Desktop Entry]";
        if (!inEntry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        if (line.starts_with("TryExec=")) programs.push_back(unescaped(line.substr(8)));
        if (line.starts_with("Exec=")) programs.push_back(execProgram(line.substr(5)));
    }
    // Both TryExec and Exec must be runnable where present. The empty check is needed because
    // all_of is true for an empty list.
    return !programs.empty() && std::all_of(programs.begin(), programs.end(), runnable);
}

std::optional<std::string> XdgAutostart::enable() {
    if (!executable_) return "opening at login needs an installed copy";
    // TryExec: a desktop skips the entry once the program is gone.
    std::string entry = "[Desktop Entry]\nType=Application\nName=Zelvane\n"
                        "Comment=Warms and dims the screens in the evening\n"
                        "TryExec=" +
                        escaped(executable_->string()) +
                        "\nExec=" + execValue(executable_->string()) +
                        "\nIcon=org.zelvane.Zelvane\nTerminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    std::error_code error;
    // A directory that already exists is no error here.
    fs::create_directories(entryPath().parent_path(), error);
    if (error) return error.message();
    if (!writeFileAtomically(entryPath(), entry)) return "cannot write " + entryPath().string();
    return std::nullopt;
}

std::optional<std::string> XdgAutostart::disable() {
    std::error_code error;
    // Removing a missing file sets no error, so disabling twice succeeds.
    fs::remove(entryPath(), error);
    if (error) return error.message();
    return std::nullopt;
}

} // namespace zelvane
