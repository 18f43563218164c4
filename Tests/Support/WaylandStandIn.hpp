#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_global;
struct wl_resource;
struct wl_event_source;

namespace zelvane::testing {

// A compositor stand-in on libwayland-server, run on a thread of its own: wl_output globals
// that tests add and remove, and zwlr_gamma_control_manager_v1 handing out one control per
// output at a time (a second one fails, as in wlroots). It records every table it receives.
class WaylandStandIn {
  public:
    struct Options {
        bool gammaControl = true; // offer the manager global
    };
    struct OutputSpec {
        std::string name; // the connector, such as "HDMI-A-1"
        std::uint32_t gammaSize = 256;
        std::string make = "Zelvane", model = "Stand-in", description;
        std::uint32_t version = 4; // the highest wl_output version offered
    };
    // What one output has seen, for the test to read.
    struct Record {
        std::vector<std::vector<std::uint16_t>> tables; // red, then green, then blue
        int controlsGranted = 0;
        int controlsRefused = 0;
        int destroyRequests = 0; // controls destroyed by their client's request
        int controlsGone = 0;    // controls gone for any reason (request or disconnect)
        bool controlled = false; // a control is live now
    };

    WaylandStandIn() : WaylandStandIn(Options{}) {}
    explicit WaylandStandIn(Options options);
    ~WaylandStandIn();
    WaylandStandIn(const WaylandStandIn&) = delete;
    WaylandStandIn& operator=(const WaylandStandIn&) = delete;

    // An absolute socket path, for WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }

    void addOutput(OutputSpec spec);
    void addOutput(const std::string& name, std::uint32_t gammaSize = 256) {
        OutputSpec spec;
        spec.name = name, spec.gammaSize = gammaSize;
        addOutput(spec);
    }
    void removeOutput(const std::string& name);
    // Withdraws the gamma manager global, and offers it again.
    void withdrawGammaControl();
    void offerGammaControl();
    // Announces a new mode of the output to every client (its description ends in `done`).
    void changeMode(const std::string& name);
    // Sends `failed` to the output's live control, and to every control asked for until
    // `allowControls` (an output without ramps, or one held elsewhere).
    void refuseControls(const std::string& name);
    void allowControls(const std::string& name);
    // Stops handling requests until `release`: the client's frames queue up in the socket.
    void hold();
    void release();

    Record record(const std::string& name);
    int clients();

    // Polls `condition` every few milliseconds until it holds or the time is up.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000);

    struct Output;
    struct Control;

  private:
    void run(std::function<void()> command); // on the server thread, waiting for it
    void serve();

    std::filesystem::path directory_;
    std::string socket_;
    ::wl_display* display_ = nullptr;
    int wakeFd_ = -1;
    ::wl_event_source* wake_ = nullptr;
    ::wl_global* manager_ = nullptr;
    std::thread thread_;
    bool stopping_ = false;

    std::mutex mutex_; // guards what follows, shared with the server thread
    std::condition_variable changed_;
    std::vector<std::function<void()>> commands_;
    bool held_ = false, holding_ = false;
    std::vector<std::unique_ptr<Output>> outputs_;
    int clients_ = 0;
    struct ClientWatch;
    std::unique_ptr<ClientWatch> clientWatch_;

    friend struct StandInAccess;
};

} // namespace zelvane::testing
