#pragma once

#include "DisplayDriver.hpp"
#include "RunLoop.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct zwlr_gamma_control_manager_v1;

namespace zelvane {

// The outputs of a wlroots-style Wayland compositor through zwlr_gamma_control_manager_v1, on
// a connection of its own (whatever Qt's platform plugin is). One gamma control per wl_output,
// numbered by the output's global name, which stays the same for the life of the output.
// The protocol has no readback: an output's base is the identity ramp, and restoring means
// destroying the controls, upon which the compositor puts its own ramps back.
class WaylandGamma : public DisplayDriver {
  public:
    // Connects to $WAYLAND_DISPLAY, or to `display` (a name or an absolute socket path), and
    // learns the outputs and their ramp sizes with a few bounded round trips.
    explicit WaylandGamma(const char* display = nullptr);
    ~WaylandGamma() override;
    WaylandGamma(const WaylandGamma&) = delete;
    WaylandGamma& operator=(const WaylandGamma&) = delete;

    // Whether the compositor at `display` offers zwlr_gamma_control_manager_v1: one round trip,
    // nothing bound.
    static bool compositorOffersGammaControl(const char* display);

    bool connected() const { return display_ != nullptr; }
    bool offersGammaControl() const { return manager_ != nullptr; }
    int fileDescriptor() const;
    // Reads the connection whenever it has data; never blocks.
    void watch(RunLoop& runLoop);
    // Reads what has arrived (when `readable`), handles every queued event and flushes.
    void handleEvents(bool readable = true);

    // No frame is waiting for the compositor to see the one before.
    bool idle() const;
    // Outputs whose control is refused (another client holds it, or it has no ramps).
    bool refused(DisplayID display) const;

    std::vector<DisplayID> onlineDisplays() override;
    std::uint32_t gammaCapacity(DisplayID display) override;
    // The tables this connection last sent, else the identity ramp: the compositor's own
    // ramps while no client controls the output.
    std::optional<GammaTables> readTables(DisplayID display, std::uint32_t capacity) override;
    void writeTables(DisplayID display, const GammaTables& tables) override;
    void restoreDefaults() override;
    bool restoresOnRelease() const override { return true; }
    // A control is exclusive: while we hold it no other client writes the output's ramps.
    bool keepsWrittenTables() const override { return true; }
    bool isBuiltin(DisplayID display) override;
    std::optional<std::string> uuid(DisplayID display) override;
    std::optional<std::string> name(DisplayID display) override;
    void onReconfiguration(std::function<void(DisplayID)> changed) override;

    struct Output; // one wl_output and its control; public for the protocol's listeners

    // Called by the listeners.
    void outputAdded(std::uint32_t global, std::uint32_t version);
    void globalRemoved(std::uint32_t global);
    void outputDone(Output& output);
    void controlSized(Output& output, std::uint32_t size);
    void controlFailed(Output& output);
    void frameSeen(Output& output);
    void managerAdded(std::uint32_t global);

  private:
    Output* find(DisplayID display) const;
    std::vector<DisplayID> everyOutput() const; // announced ones, done or not
    void createControl(Output& output);
    void destroyControl(Output& output);
    void send(Output& output, std::vector<std::uint16_t> ramps);
    void retryRefused();
    bool roundtrip(int timeoutMs);
    void flush();
    void lost();
    void report(DisplayID display);

    ::wl_display* display_ = nullptr;
    ::wl_registry* registry_ = nullptr;
    zwlr_gamma_control_manager_v1* manager_ = nullptr;
    std::uint32_t managerGlobal_ = 0;
    std::vector<std::unique_ptr<Output>> outputs_; // in the order the compositor announced them
    std::function<void(DisplayID)> changed_;
    std::unique_ptr<Scheduled> watch_;
    RunLoop* runLoop_ = nullptr;
};

} // namespace zelvane
