#include "UPowerKeyboard.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

constexpr double probeTimeout = 0.5; // seconds
const std::string upower = "org.freedesktop.UPower";
const std::string kbdBacklightPath = "/org/freedesktop/UPower/KbdBacklight";
const std::string kbdBacklightInterface = "org.freedesktop.UPower.KbdBacklight";

} // namespace

DBus::Message UPowerKeyboard::kbdBacklight(const char* member) const {
    return bus_.method(upower, kbdBacklightPath, kbdBacklightInterface, member);
}

UPowerKeyboard::UPowerKeyboard(DBus::Connection& system) : bus_(system) {
    if (!bus_.connected()) return;
    // One short probe when the adapter is made; later reads come from the change signal.
    auto ask = [this](const char* name) {
        DBus::Message reply = bus_.callAndWait(kbdBacklight(name), probeTimeout);
        std::int32_t value = 0;
        return !reply.error() && reply.read(value) ? int(value) : 0;
    };
    maximum_ = ask("GetMaxBrightness");
    if (maximum_ <= 0) return;
    current_ = ask("GetBrightness");
    changed_ = bus_.subscribeOwner(
        {upower, kbdBacklightPath, kbdBacklightInterface, "BrightnessChanged", ""},
        [this](DBus::Message& m) {
            std::int32_t value = 0;
            if (m.read(value)) current_ = value;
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
    DBus::Message reply =
        bus_.callAndWait(kbdBacklight("SetBrightness").append(std::int32_t(steps)), probeTimeout);
    if (reply.error()) return false;
    current_ = steps;
    return true;
}

} // namespace zelvane
