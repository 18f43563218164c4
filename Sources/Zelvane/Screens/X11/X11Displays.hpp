#pragma once

#include "DisplayDriver.hpp"
#include "RunLoop.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace zelvane {

// The displays of an X server through RandR 1.2 CRTC gamma: one display per connected output
// that drives an active CRTC, numbered by the output's XID. Without an X server there are no
// displays. One connection for the life of the process; errors from the server (a CRTC that
// went away) become failed reads and ignored writes.
class X11Displays : public DisplayDriver {
  public:
    // Connects to $DISPLAY, or to `display` when given. When the server goes away there are
    // no displays; once watched, the driver tries again every `reconnectDelay` seconds and
    // reports every display of the server that answers.
    explicit X11Displays(const char* display = nullptr);
    static constexpr double reconnectDelay = 2.0;
    ~X11Displays() override;

    bool connected() const { return display_ != nullptr; }
    // Reads RandR notifications from the connection whenever it has data.
    void watch(RunLoop& runLoop);
    // Handles every queued event; reports displays after a configuration change.
    void handleEvents();

    std::vector<DisplayID> onlineDisplays() override;
    std::uint32_t gammaCapacity(DisplayID display) override;
    std::optional<GammaTables> readTables(DisplayID display, std::uint32_t capacity) override;
    void writeTables(DisplayID display, const GammaTables& tables) override;
    void restoreDefaults() override;
    bool isBuiltin(DisplayID display) override;
    std::optional<std::string> uuid(DisplayID display) override;
    std::optional<std::string> name(DisplayID display) override;
    void onReconfiguration(std::function<void(DisplayID)> changed) override;

  private:
    void open();
    void close();
    bool noteLoss();
    bool dropIfLost();
    void retryLater();

    struct Output {
        DisplayID id;           // the output's XID
        unsigned long crtc;     // the CRTC it drives
        std::string outputName; // such as eDP-1 or DUMMY0
        std::optional<std::string> uuid, monitorName;
    };

    void reload(bool probe);
    void deferQueuedEvents();
    const Output* find(DisplayID display) const;

    std::string name_;
    xcb_connection_t* display_ = nullptr;
    bool lost_ = false;
    std::uint32_t root_ = 0;
    std::vector<void*> queued_; // events read by a round trip, not handled yet (XCB's, for free())
    int eventBase_ = 0;
    std::vector<Output> outputs_; // in the server's order, refreshed on every change
    std::function<void(DisplayID)> changed_;
    Handle watch_, retry_, deferred_;
    RunLoop* runLoop_ = nullptr;
};

} // namespace zelvane
