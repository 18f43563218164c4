#include "PortalAppearance.hpp"

namespace zelvane {

namespace {

constexpr double probeTimeout = 0.5; // seconds

} // namespace

void PortalAppearance::readPortal(std::function<void(std::optional<bool>)> done) {
    if (!session_.connected()) return done(std::nullopt);
    int number = ++lastReply_;
    replies_[number] = session_.call(
        session_
            .method("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Settings", "Read")
            .append(std::string("org.freedesktop.appearance"), std::string("color-scheme")),
        [this, done, number](DBus::Message& reply) {
            replies_.erase(number); // the callback itself is kept until it returns
            DBus::Variant value;    // wrapped in one or two variants: read as the inner one
            if (reply.error() || !reply.read(value)) return done(std::nullopt);
            done(DBus::number(value) == 1.0);
        },
        probeTimeout);
}

void PortalAppearance::lookUpFunctions(std::function<void(Functions)> done) {
    if (!desktopPresent_) return done({});
    // The replies die with this driver, so `this` is there whenever one arrives.
    readPortal([this, done](std::optional<bool> answered) {
        if (!answered) return done({});
        done({[this](Answer isDark) {
                  readPortal([isDark](std::optional<bool> dark) { isDark(dark.value_or(false)); });
              },
              nullptr});
    });
}

} // namespace zelvane
