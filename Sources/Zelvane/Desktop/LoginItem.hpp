#pragma once

#include "Autostart.hpp"
#include "Settings.hpp"

namespace zelvane {

// Opening the program at login; failures are said, not returned.
namespace LoginItem {
void set(Autostart& autostart, bool enabled);
// The one-time registration: only an installed copy registers, and then the flag is set
// whatever the registration reported.
void setUpOnFirstLaunch(Autostart& autostart, SettingsStore& store, bool installed);
} // namespace LoginItem

} // namespace zelvane
