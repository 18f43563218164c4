/*
 * Binds to the first keyboard the client reports at construction and passes calls on to it.
 */
#include "KeyboardBacklight.hpp"

namespace zelvane {

KeyboardBacklight::KeyboardBacklight(KeyboardClient* client) : client_(client) {
    if (!client_) return;
    auto ids = client_->keyboardIDs();
    if (ids && !ids->empty()) keyboard_ = ids->front(); // further keyboards are ignored
}

std::optional<float> KeyboardBacklight::brightness() const {
    return usable() ? client_->brightness(*keyboard_) : std::nullopt;
}

bool KeyboardBacklight::setBrightness(float level) {
    // An absent answer counts as false, like a backlight that is not usable.
    return usable() && client_->setBrightness(level, *keyboard_).value_or(false);
}

} // namespace zelvane
