#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelvane {

// Stored files are small: anything larger is damaged, not read.
inline constexpr std::size_t largestStoredFile = std::size_t(4) << 20;

// The whole file, or absent when it cannot be read, is not a regular file (a FIFO, a device,
// a directory) or holds more than `limit` bytes. Opening never blocks.
std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::size_t limit = largestStoredFile);
// The same for a record that only grows: the whole file when it holds at most `limit` bytes,
// else its last `limit` bytes from the first whole line in them.
std::optional<std::string> readLastLines(const std::filesystem::path& path, std::size_t limit);

// A descriptor for appending to the file, created when missing; -1 when it cannot be opened or
// is not a regular file. Opening never blocks (a FIFO in its place would block for good).
int openForAppend(const std::filesystem::path& path);

// Whether anything at all (a file, a directory, a link, a FIFO) has this name.
bool somethingAt(const std::filesystem::path& path);

// Replaces the file in one step: a temporary file in the same directory, flushed to disk,
// then renamed over the target. A reader never sees a half-written file. `error` says why a
// write failed.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::error_code& error);
// The same without the flush to disk, for a file that matters only while the machine stays up.
bool replaceFileQuickly(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files (".NAME.XXXXXX") that writers killed during a write left in
// `directory`. Every writer above holds a lock on its temporary file until it is renamed, so
// a write in progress, in this process or another, keeps its own.
void removeAbandonedTemporaries(const std::filesystem::path& directory);

// Moves whatever has this name aside to NAME.damaged, replacing an older such copy.
bool keepAsDamaged(const std::filesystem::path& path, std::error_code& error);

// A plain write that creates the file only when it does not exist yet.
bool writeNewFile(const std::filesystem::path& path, std::string_view bytes);

// The lines of a text as std::getline reads them: split at each '\n' (which no line keeps), a
// last line without one included, no empty line after a final '\n'. Without C++ streams,
// whose locale set-up would weigh on every program that reads a line.
std::vector<std::string> textLines(std::string_view text);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

// The user's home: $HOME, else the password database's entry; absent without either.
std::optional<std::filesystem::path> homeDirectory();
// An XDG base directory: the variable when it holds an absolute path (relative ones are
// ignored, as freedesktop.org's base-directory rules ask), else `fallback` under the home, such as
// ("XDG_CONFIG_HOME", ".config"); absent without a home.
std::optional<std::filesystem::path> xdgDirectory(const char* variable, const char* fallback);
inline std::optional<std::filesystem::path> xdgConfigHome() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}
inline std::optional<std::filesystem::path> xdgDataHome() {
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

} // namespace zelvane
