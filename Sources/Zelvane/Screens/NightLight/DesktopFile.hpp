#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// A file of the user's desktop (kwinrc), which belongs to the user and to the desktop: it is
// read whole, whatever its size, and replaced keeping its mode, its owner and a link that
// points to it (a dotfile manager's), so that only the bytes we mean to change change.
struct DesktopFile {
    enum class State { missing, read, unreadable };
    State state = State::missing;
    std::string text; // the whole file when read

    static DesktopFile read(const std::filesystem::path& path);
    // Replaces the file (through a link: the file it points to, in that file's own folder)
    // atomically; a new file is the user's alone (0600). False when it could not be written
    // as it was (its owner cannot be kept), and then nothing changed.
    static bool replace(const std::filesystem::path& path, std::string_view bytes);
    // Removes the file (through a link: the file it points to, and the link).
    static bool remove(const std::filesystem::path& path);
};

} // namespace zelvane
