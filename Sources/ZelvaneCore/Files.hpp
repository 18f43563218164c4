#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// The whole file, or absent when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Replaces the file in one step: a temporary file in the same directory, flushed to disk,
// then renamed over the target. A reader never sees a half-written file.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// A plain write that creates the file only when it does not exist yet.
bool writeNewFile(const std::filesystem::path& path, std::string_view bytes);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

} // namespace zelvane
