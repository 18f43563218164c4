#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The two small files that a desktop night light's output keeps in the storage directory while
// it drives the night light: NAME.saved, the user's own values of the keys it manages until they
// are given back, and NAME.written, the values it wrote last. A run that ended without giving
// the values back left both; the next start gives them back only where the desktop still shows
// what was written last, so a change the user made meanwhile is never undone.
class SavedUserValues {
  public:
    // Key to a value in the desktop's own text form; absent: the key holds no value (the user
    // never set it).
    using Values = std::map<std::string, std::optional<std::string>>;

    // One line per key in each file: the key, then `separator` and the value when there is
    // one. `keys`: every key a whole saved copy holds; `extra`: what it may hold besides
    // (a copy from before they were kept lacks them).
    SavedUserValues(std::filesystem::path file, std::vector<std::string> keys,
                    std::vector<std::string> extra, char separator);

    enum class Found { nothing, values, damaged };
    struct LeftOver {
        Found found = Found::nothing;
        Values values;                 // the user's, when found whole
        std::optional<Values> written; // what the run wrote last, when known
    };
    // What a run that ended without giving the values back left.
    LeftOver leftOver() const;

    // Keeps the user's values before the first write; false when the file cannot be written:
    // then nothing may be written to the desktop.
    bool keep(const Values& values);
    // Remembers what was written last (before it is written).
    void remember(const Values& written);
    // Removes both files.
    void forget();
    // Moves a damaged saved copy aside to NAME.damaged; its path.
    std::filesystem::path keepDamaged();

    const std::filesystem::path& file() const { return file_; }

  private:
    std::string text(const Values& values) const;
    std::optional<Values> parse(const std::string& text, bool complete) const;

    std::filesystem::path file_, written_;
    std::vector<std::string> keys_, extra_;
    char separator_;
    std::string lastWritten_; // the written file's content, so that it is replaced only on a change
};

} // namespace zelvane
