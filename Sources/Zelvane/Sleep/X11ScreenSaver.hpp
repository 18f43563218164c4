#pragma once

#include "DisplayActivity.hpp"
#include "RunLoop.hpp"

#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace zelvane {

// The X server's own screen saver (the MIT-SCREEN-SAVER extension's notifications: saver on is
// display-off, saver off is display-on) and the display's DPMS power state, on a connection of
// their own opened on first use. No X server, or no extension: silent.
class X11ScreenSaver : public DisplayActivity {
  public:
    // `display` as given, else $DISPLAY.
    explicit X11ScreenSaver(RunLoop& runLoop, std::string display = {});
    ~X11ScreenSaver() override;
    X11ScreenSaver(const X11ScreenSaver&) = delete;
    X11ScreenSaver& operator=(const X11ScreenSaver&) = delete;

    void observe(std::function<void(DisplaySource source, bool on)> changed) override;
    // DPMS: true when the display is on, false in standby, suspend or off; absent without DPMS
    // or with DPMS switched off (then the display never powers down by itself).
    std::optional<bool> displayPowerOn();

    // The connection's descriptor, -1 when there is none.
    int descriptor() const;
    // Handles every queued event.
    void handleEvents();

  private:
    bool connect();
    void listen();
    void settleQueuedEvents();
    void noteLoss();

    RunLoop& runLoop_;
    std::string name_;
    bool tried_ = false;
    bool lost_ = false; // the server went away: the connection is in error
    xcb_connection_t* display_ = nullptr;
    std::uint32_t root_ = 0;
    int eventBase_ = 0;
    bool saverEvents_ = false;
    std::function<void(DisplaySource, bool)> changed_;
    Handle watch_;
    Handle settle_; // events XCB queued, handled soon
};

} // namespace zelvane
