#include "SavedUserValues.hpp"

#include "Files.hpp"

#include <algorithm>

namespace zelvane {

SavedUserValues::SavedUserValues(std::filesystem::path file, std::vector<std::string> keys,
                                 std::vector<std::string> extra, char separator)
    : file_(std::move(file)), written_(std::filesystem::path(file_).replace_extension(".written")),
      keys_(std::move(keys)), extra_(std::move(extra)), separator_(separator) {}

std::string SavedUserValues::text(const Values& values) const {
    std::string text;
    for (auto& [key, value] : values)
        text += key + (value ? separator_ + *value : "") + "\n";
    return text;
}

// Every line ends with a newline, and names a key of ours once; a complete copy names every key.
// A copy from before the extra entries were kept lacks them.
std::optional<SavedUserValues::Values> SavedUserValues::parse(const std::string& text,
                                                              bool complete) const {
    if (text.empty() || text.back() != '\n') return std::nullopt; // cut short
    Values values;
    for (const std::string& line : textLines(text)) {
        size_t at = line.find(separator_);
        std::string key = line.substr(0, at);
        bool ours = std::find(keys_.begin(), keys_.end(), key) != keys_.end() ||
                    std::find(extra_.begin(), extra_.end(), key) != extra_.end();
        if (!ours || values.count(key)) return std::nullopt;
        values[key] = at == std::string::npos ? std::nullopt : std::optional(line.substr(at + 1));
    }
    if (complete)
        for (const std::string& key : keys_)
            if (!values.count(key)) return std::nullopt;
    return values;
}

SavedUserValues::LeftOver SavedUserValues::leftOver() const {
    LeftOver left;
    if (!somethingAt(file_)) return left;
    auto text = readFile(file_);
    auto values = text ? parse(*text, true) : std::nullopt;
    left.found = values ? Found::values : Found::damaged;
    if (values) left.values = std::move(*values);
    if (auto written = readFile(written_)) left.written = parse(*written, false);
    return left;
}

bool SavedUserValues::keep(const Values& values) {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    return writeFileAtomically(file_, text(values));
}

void SavedUserValues::remember(const Values& written) {
    std::string content = text(written);
    if (content == lastWritten_) return;
    // Without it a later start cannot tell our values from the user's: it then takes what it
    // finds for ours, as before there was this file.
    if (writeFileAtomically(written_, content)) lastWritten_ = std::move(content);
}

void SavedUserValues::forget() {
    std::error_code error;
    std::filesystem::remove(file_, error);
    std::filesystem::remove(written_, error);
    lastWritten_.clear();
}

std::filesystem::path SavedUserValues::keepDamaged() {
    std::error_code error;
    keepAsDamaged(file_, error);
    std::filesystem::remove(written_, error);
    std::filesystem::path copy = file_;
    return copy += ".damaged";
}

} // namespace zelvane
