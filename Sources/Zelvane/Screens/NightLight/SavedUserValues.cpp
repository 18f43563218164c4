#include "SavedUserValues.hpp"

#include "Files.hpp"
#include "Log.hpp"

#include <algorithm>

namespace zelvane {

SavedUserValues::SavedUserValues(std::filesystem::path file, std::vector<std::string> keys,
                                 char separator, std::string desktop)
    : file_(std::move(file)), keys_(std::move(keys)), separator_(separator),
      desktop_(std::move(desktop)) {}

std::optional<SavedUserValues::Values> SavedUserValues::leftOver() const {
    auto text = readFile(file_);
    if (!text) return std::nullopt;
    Values values;
    for (const std::string& line : textLines(*text)) {
        if (line.empty()) continue;
        size_t at = line.find(separator_);
        std::string key = line.substr(0, at);
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end())
            return std::nullopt; // not a file of ours
        values[key] = at == std::string::npos ? std::nullopt : std::optional(line.substr(at + 1));
    }
    return values;
}

void SavedUserValues::forget() {
    std::error_code error;
    std::filesystem::remove(file_, error);
}

bool SavedUserValues::keep(Values values) {
    std::string text;
    for (auto& [key, value] : values)
        text += key + (value ? separator_ + *value : "") + "\n";
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (!writeFileAtomically(file_, text)) {
        Log::say("cannot keep " + desktop_ + " night light settings in " + file_.string() +
                 "; leaving them alone");
        return false;
    }
    kept_ = std::move(values);
    return true;
}

bool SavedUserValues::leftToDesktop(const Current& current) {
    bool before = !changedByUser_.empty();
    for (auto& [key, value] : written_)
        if (current(key) != value) changedByUser_.insert(key);
    if (!before && !changedByUser_.empty())
        Log::say(desktop_ + " night light was changed in its settings; leaving it to the desktop");
    return !changedByUser_.empty();
}

void SavedUserValues::givenBack() {
    forget();
    kept_.reset();
    written_.clear();
}

} // namespace zelvane
