/*
 * Turns session bus signals into two callbacks: one when a desktop's service appears or goes away,
 * the other when night-light properties change. The callbacks carry no data from the signal, so
 * the receiver has to read the state again.
 */
#include "DesktopWatch.hpp"

#include "Log.hpp"

#include <string>

namespace zelvane {

namespace {

// One subscription is made for each name and each path, covering GNOME and both Plasma versions,
// since the desktop may change while this object lives.
constexpr const char* names[] = {"org.gnome.SettingsDaemon.Color", "org.kde.KWin"};
constexpr const char* paths[] = {"/org/gnome/SettingsDaemon/Color", "/org/kde/KWin/NightLight",
                                 "/ColorCorrect"};

} // namespace

// The handlers capture this, so the object must stay at its address while the subscriptions live.
// Either callback may be empty.
DesktopWatch::DesktopWatch(DBus::Connection& session, std::function<void()> namesChanged,
                           std::function<void()> propertiesChanged)
    : namesChanged_(std::move(namesChanged)), propertiesChanged_(std::move(propertiesChanged)),
      watching_(session.connected()) {
    for (const char* name : names)
        subscriptions_.push_back(
            session.subscribe({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", name},
                              [this](DBus::Message&) {
                                  Log::debug("desktop night light: a name's owner changed");
                                  if (namesChanged_) namesChanged_();
                              }));
    // From any sender: it only asks for a fresh read from the name's owner.
    for (const char* path : paths)
        subscriptions_.push_back(session.subscribe(
            {"", path, "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
            [this](DBus::Message&) {
                Log::debug("desktop night light: its properties changed");
                if (propertiesChanged_) propertiesChanged_();
            }));
}

} // namespace zelvane
