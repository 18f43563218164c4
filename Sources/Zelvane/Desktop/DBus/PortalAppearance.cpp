#include "PortalAppearance.hpp"

#include "Bus.hpp"

#include <QDBusVariant>

namespace zelvane {

namespace {

constexpr int probeTimeoutMs = 500;

} // namespace

void PortalAppearance::readPortal(std::function<void(std::optional<bool>)> done) {
    if (!session_.isConnected()) return done(std::nullopt);
    Bus::callAsync(
        session_,
        Bus::method("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Settings", "Read",
                    {QString("org.freedesktop.appearance"), QString("color-scheme")}),
        &replies_,
        [done](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return done(std::nullopt);
            // The value comes wrapped in one or two variants.
            QVariant value = reply.arguments().first();
            while (value.canConvert<QDBusVariant>() &&
                   value.userType() == qMetaTypeId<QDBusVariant>())
                value = value.value<QDBusVariant>().variant();
            done(value.toUInt() == 1);
        },
        probeTimeoutMs);
}

void PortalAppearance::lookUpFunctions(std::function<void(Functions)> done) {
    if (!desktopPresent_) return done({});
    // The replies' context dies with this driver, so `this` is there whenever one arrives.
    readPortal([this, done](std::optional<bool> answered) {
        if (!answered) return done({});
        done({[this](Answer isDark) {
                  readPortal([isDark](std::optional<bool> dark) { isDark(dark.value_or(false)); });
              },
              nullptr});
    });
}

} // namespace zelvane
