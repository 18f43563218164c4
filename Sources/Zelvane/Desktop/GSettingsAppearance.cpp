/*
 * Reads and switches the colour scheme by running gsettings on a worker. Each command has a slot
 * in running_ that holds its handle until the answer is delivered; a list keeps the other slots'
 * iterators valid when one is erased.
 */
#include "GSettingsAppearance.hpp"

#include "Process.hpp"

namespace zelvane {

void GSettingsAppearance::preferenceSaysDark(Answer done) {
    if (!desktopPresent_) return done(false);
    run(
        {"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"},
        [](const std::string* output) {
            // Searched for, not compared, because gsettings prints the value in quotes with a
            // newline.
            return output && output->find("prefer-dark") != std::string::npos;
        },
        std::move(done));
}

void GSettingsAppearance::runFallback(bool dark, Answer done) {
    if (!desktopPresent_) return done(false);
    run(
        {"gsettings", "set", "org.gnome.desktop.interface", "color-scheme",
         dark ? "prefer-dark" : "default"},
        [](const std::string* output) { return output != nullptr; }, std::move(done));
}

void GSettingsAppearance::run(std::vector<std::string> arguments,
                              bool (*meaning)(const std::string* output), Answer done) {
    // A child takes tens of milliseconds, more on a loaded machine: never on the main thread.
    auto slot = running_.emplace(running_.end());
    *slot = runLoop_.background([this, slot, arguments = std::move(arguments), meaning,
                                 done = std::move(done)]() mutable -> std::function<void()> {
        auto result = runProcess(arguments);
        // A command that could not run or did not succeed gives null, which both callers' meanings
        // turn into false.
        bool answer = meaning(result && result->succeeded ? &result->output : nullptr);
        return [this, slot, answer, done = std::move(done)] {
            // Moved out so that erasing the slot does not release the handle before done has run.
            Handle finished = std::move(*slot);
            running_.erase(slot);
            done(answer);
        };
    });
}

} // namespace zelvane
