#pragma once

#include "DesktopOutput.hpp"
#include "SavedUserValues.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvane {

// What GNOME's and KDE's night lights share: the user's own values of the keys we manage,
// kept before the first write and given back at the end; what was written last, remembered
// so that a start after a crash gives back only where the desktop still shows it; and the
// user's word: a key that no longer shows what we wrote was changed by the user, who then
// has the desktop's night light back at once (every other key given back), until the user's
// values come back or the user asks Zelvane to tint again.
class NightLightOutput : public DesktopOutput {
  public:
    using Values = SavedUserValues::Values;

    void takeOver() override;
    void write(const Look& look, const std::function<double(DisplayID)>& factor) override;
    void restore() override;
    bool glides() const override { return true; }
    bool takesBrightness() const override { return false; }
    bool leftToDesktop() override;
    void takeBack() override;

    bool takenOver() const { return takenOver_; }

  protected:
    // `keys`: the desktop's keys we write; `extra`: what else the saved copy holds. `owner`
    // names the settings in messages ("GNOME's").
    NightLightOutput(std::filesystem::path saved, std::vector<std::string> keys,
                     std::vector<std::string> extra, char separator, std::string owner);

    // Whether the desktop's settings can be reached at all.
    virtual bool reachable() const = 0;
    // Reads the desktop's settings afresh; false when they cannot be read now.
    virtual bool readCurrent() { return true; }
    // What to keep before the first write; absent (and said) when it cannot be read.
    virtual std::optional<Values> userValues() = 0;
    // A key's value as the desktop shows it now.
    virtual std::optional<std::string> current(const std::string& key) = 0;
    // Whether the desktop shows a value the user had (absent: its default).
    virtual bool showsUserValue(const std::string& key, const std::optional<std::string>& value) {
        return current(key) == value;
    }
    // The values that show a look, in the form `current` gives them.
    virtual Values lookValues(const Look& look) = 0;
    // Writes the values (absent: back to the desktop's default), all but `except`; with
    // `announceAll` the desktop is told of every key we manage, changed now or not. False
    // (and said) when the settings could not be written.
    virtual bool apply(const Values& values, const std::set<std::string>& except,
                       bool announceAll) = 0;

    const std::vector<std::string>& managedKeys() const { return keys_; }
    const std::string& owner() const { return owner_; }

  private:
    bool shows(const Values& values);
    bool showsUser(const Values& values);
    // The user took the night light: every other key back, nothing kept any more.
    void leave(const std::set<std::string>& changed);

    SavedUserValues saved_;
    std::vector<std::string> keys_;
    std::string owner_;
    bool takenOver_ = false;
    bool wrote_ = false;
    bool left_ = false;
    std::optional<Values> kept_;       // the user's values while we write
    Values written_;                   // what we wrote last, key by key
    std::optional<Values> userValues_; // while left to the desktop: the values that end it
};

} // namespace zelvane
