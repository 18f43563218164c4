/*
 * Turns opening at login on or off through the given Autostart and logs the failure text if one
 * comes back.
 */
#include "LoginItem.hpp"

#include "Log.hpp"

namespace zelvane {

void LoginItem::set(Autostart& autostart, bool enabled) {
    if (auto failure = enabled ? autostart.enable() : autostart.disable())
        Log::say("login item: " + *failure);
}

void LoginItem::setUpOnFirstLaunch(Autostart& autostart, SettingsStore& store, bool installed) {
    // A copy that is not installed leaves the flag unset, so a later installed launch still
    // registers.
    if (store.settings().loginItemSetUp || !installed) return;
    set(autostart, true);
    store.update([](Settings& settings) { settings.loginItemSetUp = true; });
}

} // namespace zelvane
