#include "UPowerKeyboard.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

constexpr int probeTimeoutMs = 500;

QDBusMessage kbdBacklight(const QString& name, const QVariantList& arguments = {}) {
    return Bus::method("org.freedesktop.UPower", "/org/freedesktop/UPower/KbdBacklight",
                       "org.freedesktop.UPower.KbdBacklight", name, arguments);
}

} // namespace

UPowerKeyboard::UPowerKeyboard(QDBusConnection system) : bus_(std::move(system)) {
    if (!bus_.isConnected()) return;
    // One short probe when the adapter is made; later reads come from the change signal.
    auto ask = [this](const char* name) {
        QDBusMessage reply = bus_.call(kbdBacklight(name), QDBus::Block, probeTimeoutMs);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? reply.arguments().first().toInt()
                   : 0;
    };
    maximum_ = ask("GetMaxBrightness");
    if (maximum_ <= 0) return;
    current_ = ask("GetBrightness");
    changed_ = Bus::subscribe(
        bus_, "org.freedesktop.UPower", "/org/freedesktop/UPower/KbdBacklight",
        "org.freedesktop.UPower.KbdBacklight", "BrightnessChanged", [this](const QDBusMessage& m) {
            if (!m.arguments().isEmpty()) current_ = m.arguments().first().toInt();
        });
}

UPowerKeyboard::~UPowerKeyboard() = default;

std::optional<std::vector<std::uint64_t>> UPowerKeyboard::keyboardIDs() {
    if (maximum_ <= 0) return std::vector<std::uint64_t>{};
    return std::vector<std::uint64_t>{0}; // UPower exposes one backlight
}

std::optional<float> UPowerKeyboard::brightness(std::uint64_t) {
    if (maximum_ <= 0) return std::nullopt;
    return float(current_) / float(maximum_);
}

std::optional<bool> UPowerKeyboard::setBrightness(float level, std::uint64_t) {
    if (maximum_ <= 0) return std::nullopt;
    int steps = int(std::lround(std::clamp(double(level), 0.0, 1.0) * maximum_));
    // Waited for, briefly like the probes, so that the answer is the service's own; the cap
    // changes a few times a night at most.
    QDBusMessage reply =
        bus_.call(kbdBacklight("SetBrightness", {steps}), QDBus::Block, probeTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    current_ = steps;
    return true;
}

} // namespace zelvane
