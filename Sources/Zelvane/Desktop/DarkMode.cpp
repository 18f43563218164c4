#include "DarkMode.hpp"

#include <utility>

namespace zelvane {

void DarkMode::withFunctions(Use use) {
    if (functions_) return use(*functions_);
    waiting_.push_back(std::move(use));
    if (waiting_.size() > 1) return; // asked already
    driver_.lookUpFunctions(
        [this, alive = std::weak_ptr<bool>(alive_)](AppearanceDriver::Functions found) {
            if (!alive.lock()) return;
            functions_ = found;
            for (Use& waiting : std::exchange(waiting_, {}))
                waiting(found);
        });
}

void DarkMode::isOn(Answer done) {
    withFunctions([&driver = driver_, done = std::move(done)](const auto& functions) {
        if (functions.isDark) return functions.isDark(done);
        driver.preferenceSaysDark(done);
    });
}

void DarkMode::set(bool dark, Answer done) {
    withFunctions([&driver = driver_, dark, done = std::move(done)](const auto& functions) {
        if (functions.setDark) return functions.setDark(dark, done);
        driver.runFallback(dark, done);
    });
}

} // namespace zelvane
