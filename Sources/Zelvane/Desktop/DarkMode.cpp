/*
 * Queues each question until the driver's one look-up has answered, then uses its direct function
 * or, where that is empty, the driver's own method.
 */
#include "DarkMode.hpp"

#include <utility>

namespace zelvane {

void DarkMode::withFunctions(Use use) {
    if (lookup_->functions) return use(*lookup_->functions);
    // Queued before the driver is asked, since it may answer within the call.
    lookup_->waiting.push_back(std::move(use));
    if (lookup_->waiting.size() > 1) return; // asked already
    // The driver may answer after this object has gone: the answer holds the look-up weakly.
    driver_.lookUpFunctions(
        [weak = std::weak_ptr<Lookup>(lookup_)](AppearanceDriver::Functions found) {
            auto lookup = weak.lock();
            if (!lookup) return;
            // Stored, and the queue emptied, before the uses run: one that asks again is served
            // directly.
            lookup->functions = found;
            for (Use& waiting : std::exchange(lookup->waiting, {}))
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
        // Chosen apart from isDark: PortalAppearance supplies only that one, so switching goes to
        // runFallback.
        if (functions.setDark) return functions.setDark(dark, done);
        driver.runFallback(dark, done);
    });
}

} // namespace zelvane
