/*
 * Formats an instant as wall-clock text for the menu lines, using only the calendar passed in.
 */
#include "MenuController.hpp"

#include <cstdio>

namespace zelvane {

std::string MenuController::clock(Instant instant, const Calendar& calendar) {
    WallClock wall = calendar.wallClock(instant);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", wall.hour, wall.minute);
    return text;
}

} // namespace zelvane
