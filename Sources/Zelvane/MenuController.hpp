#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"

#include <memory>
#include <string>

namespace zelvane {

class Engine;

// The tray icon and its menu, rebuilt from the engine every time it opens. The Qt parts live
// in the UI module behind this header, so the report can use `clock` without Qt.
class MenuController {
  public:
    // Local "HH:MM" (24-hour, seconds dropped) of an instant.
    static std::string clock(Instant instant, const Calendar& calendar);
};

} // namespace zelvane
