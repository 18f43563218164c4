#include "NightLightOutput.hpp"

#include "Log.hpp"

namespace zelvane {

NightLightOutput::NightLightOutput(std::filesystem::path saved, std::vector<std::string> keys,
                                   std::vector<std::string> extra, char separator,
                                   std::string owner)
    : saved_(std::move(saved), keys, std::move(extra), separator), keys_(std::move(keys)),
      owner_(std::move(owner)) {}

bool NightLightOutput::shows(const Values& values) {
    for (auto& [key, value] : values)
        if (current(key) != value) return false;
    return true;
}

bool NightLightOutput::showsUser(const Values& values) {
    for (const std::string& key : keys_) {
        auto value = values.find(key);
        if (!showsUserValue(key, value == values.end() ? std::nullopt : value->second))
            return false;
    }
    return true;
}

void NightLightOutput::takeOver() {
    if (takenOver_ || !reachable() || !readCurrent()) return;
    takenOver_ = true;
    SavedUserValues::LeftOver left = saved_.leftOver();
    if (left.found == SavedUserValues::Found::nothing) return;
    // Without a record of the last write (an older run), what is there is taken for ours.
    bool ours = !left.written || shows(*left.written);
    if (left.found == SavedUserValues::Found::damaged) {
        std::filesystem::path copy = saved_.keepDamaged();
        if (ours) {
            Values defaults;
            for (const std::string& key : keys_)
                defaults[key] = std::nullopt;
            apply(defaults, {}, true);
        }
        left_ = !ours;
        Log::say(owner_ + " night light settings kept by an earlier run were damaged (kept as " +
                 copy.string() + "); " +
                 (ours ? "the night light is back at the desktop's defaults"
                       : "leaving it to the desktop as it is set now"));
        return;
    }
    if (ours) {
        apply(left.values, {}, true);
    } else if (!showsUser(left.values)) {
        left_ = true;
        userValues_ = left.values;
        Log::say(owner_ + " night light was changed while Zelvane was not running; leaving it "
                          "to the desktop");
    }
    saved_.forget();
}

void NightLightOutput::write(const Look& look, const std::function<double(DisplayID)>&) {
    if (!takenOver_ || !reachable() || leftToDesktop()) return;
    if (!kept_) { // never write what cannot be given back
        auto values = userValues();
        if (!values) return;
        if (!saved_.keep(*values)) {
            Log::say("cannot keep " + owner_ + " night light settings in " +
                     saved_.file().string() + "; leaving them alone");
            return;
        }
        kept_ = std::move(values);
    }
    // Remembered before it is written, so that a kill between the two still finds it ours.
    Values before = written_;
    Values wanted = lookValues(look);
    for (auto& [key, value] : wanted)
        written_[key] = value;
    saved_.remember(written_);
    if (!apply(wanted, {}, false)) {
        written_ = std::move(before);
        saved_.remember(written_);
        return;
    }
    wrote_ = true;
}

bool NightLightOutput::leftToDesktop() {
    if (!takenOver_ || !readCurrent()) return left_;
    if (left_) {
        if (!userValues_ || !showsUser(*userValues_)) return true;
        // The user's own values are back: the night light is ours to drive again.
        Log::debug(owner_ + " night light shows the user's own values again");
        left_ = false;
        userValues_.reset();
        return false;
    }
    std::set<std::string> changed;
    for (auto& [key, value] : written_)
        if (current(key) != value) changed.insert(key);
    if (changed.empty()) return false;
    Log::say(owner_ + " night light was changed in its settings; leaving it to the desktop");
    leave(changed);
    return true;
}

void NightLightOutput::leave(const std::set<std::string>& changed) {
    if (kept_) apply(*kept_, changed, false);
    userValues_ = kept_;
    kept_.reset();
    written_.clear();
    saved_.forget();
    left_ = true;
}

void NightLightOutput::takeBack() {
    if (!takenOver_ || !left_) return;
    Log::debug(owner_ + " night light taken back at the user's word");
    left_ = false;
    userValues_.reset();
}

void NightLightOutput::restore() {
    endPreview();
    if (!takenOver_) return;
    // A key the user changed at the last moment is theirs, and the rest is given back then.
    bool announced = false;
    if (kept_ && !leftToDesktop()) {
        announced = apply(*kept_, {}, true);
        saved_.forget();
    }
    // Whatever happened while running (an edit made without a word), the desktop is told.
    if (wrote_ && !announced) apply({}, {}, true);
    kept_.reset();
    written_.clear();
    wrote_ = false;
}

} // namespace zelvane
