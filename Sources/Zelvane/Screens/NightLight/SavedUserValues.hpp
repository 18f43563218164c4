#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvane {

// What a desktop night light's output keeps of the user's own settings while it drives them:
// the user's values of the keys it manages, in a file of the storage directory until they are
// given back (so that a run that ended without doing so is undone by the next start), what
// it wrote itself, and which keys the user changed since (those are the user's again).
class SavedUserValues {
  public:
    // Key to the user's value in the desktop's own text form; absent: the user never set it.
    using Values = std::map<std::string, std::optional<std::string>>;
    using Current = std::function<std::optional<std::string>(const std::string& key)>;

    // One line per key in `file`: the key, then `separator` and the value when there is one.
    // `desktop` names the settings in messages ("GNOME's", "KDE's").
    SavedUserValues(std::filesystem::path file, std::vector<std::string> keys, char separator,
                    std::string desktop);

    // What a run that ended without giving them back left in the file; absent when there is
    // no such file or it is not one of ours.
    std::optional<Values> leftOver() const;
    // Removes the file.
    void forget();

    // Keeps the user's values before the first write; false (and said) when the file cannot
    // be written: then nothing may be written to the desktop.
    bool keep(Values values);
    const std::optional<Values>& kept() const { return kept_; }

    // A value written to the desktop.
    void wrote(const std::string& key, const std::string& value) { written_[key] = value; }
    bool wroteAny() const { return !written_.empty(); }
    // Compares what was written with what the desktop shows now: a key that differs was
    // changed by the user, who then wants the desktop's own night light (said once).
    bool leftToDesktop(const Current& current);
    const std::set<std::string>& changedByUser() const { return changedByUser_; }

    // The values have been given back: nothing is kept or written any more.
    void givenBack();

  private:
    std::filesystem::path file_;
    std::vector<std::string> keys_;
    char separator_;
    std::string desktop_;
    std::optional<Values> kept_;
    std::map<std::string, std::string> written_;
    std::set<std::string> changedByUser_;
};

} // namespace zelvane
