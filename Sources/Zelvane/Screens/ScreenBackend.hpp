#pragma once

#include "DesktopOutput.hpp"
#include "DisplayDriver.hpp"
#include "Inert.hpp"
#include "RunLoop.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

class WaylandGamma;
class X11Displays;

// The desktop night lights that a program can drive; on these desktops only the compositor
// writes gamma, in a Wayland session and in an X11 one alike.
enum class DesktopNightLight { none, gnome, plasma6, plasma5 };

// How the looks reach the screens on this desktop; one is chosen at start.
// On GNOME and KDE Plasma only the compositor writes gamma, so their own night light is driven.
enum class ScreenBackend { gnomeNightLight, kdeNightLight, wlrootsGamma, x11RandR, none };

// What the start found out about the session, in the order the rows below ask.
struct SessionFacts {
    bool waylandSession = false;      // XDG_SESSION_TYPE is wayland, or WAYLAND_DISPLAY is set
    bool waylandAnswers = false;      // a compositor accepted our connection
    bool waylandGammaControl = false; // and offers zwlr_gamma_control_manager_v1
    bool xDisplaySet = false;         // DISPLAY names an X display
    bool xAnswers = false; // which accepted our connection (Xwayland in a Wayland session)
    // The desktop night light on the session bus, in either session type.
    DesktopNightLight desktopNightLight = DesktopNightLight::none;
    bool desktopCannotTint = false; // it says it cannot tint these screens
};

// One way to reach the screens. The rows are tried in order; the first that fits is used.
struct BackendRow {
    ScreenBackend backend;
    const char* title; // the first line of `--gamma`
    bool (*fits)(const SessionFacts&);
};
const std::vector<BackendRow>& backendRows();

struct BackendChoice {
    ScreenBackend backend = ScreenBackend::none;
    std::string title; // the row's title, or why no screen can be tinted
    bool operator==(const BackendChoice&) const = default;
};
BackendChoice chooseBackend(const SessionFacts& facts);

// The backend chosen for this process and its driver, which lives as long as this object.
class Screens {
  public:
    struct Environment {
        const char* waylandDisplay; // as WAYLAND_DISPLAY
        const char* xDisplay;       // as DISPLAY
        const char* sessionType;    // as XDG_SESSION_TYPE
        bool askSessionBus = true;  // whether to look for a desktop night light
        // Whether a name has an owner on the session bus, asked by a caller that holds a bus
        // connection already; empty: GLib's D-Bus asks (and stays loaded).
        std::function<bool(const char* name)> nameHasOwner = nullptr;
        const char* sessionBusAddress = nullptr; // as DBUS_SESSION_BUS_ADDRESS
        const char* runtimeDirectory = nullptr;  // as XDG_RUNTIME_DIR, where the bus may listen
    };
    static Environment processEnvironment();

    // Probes the session as far as the choice needs: connects to the compositor or the X
    // server that may serve.
    explicit Screens(const Environment& environment = processEnvironment());
    ~Screens();
    Screens(const Screens&) = delete;
    Screens& operator=(const Screens&) = delete;

    const SessionFacts& facts() const { return facts_; }
    const BackendChoice& choice() const { return choice_; }
    ScreenBackend backend() const { return choice_.backend; }
    DisplayDriver& displays();
    // Starts reading the chosen connection's events.
    void watch(RunLoop& runLoop);
    // The first line of `--gamma`: the chosen row's title, for a desktop night light with the
    // temperature it shows.
    std::string gammaTitle() const;
    // The output that drives the desktop's night light, if the start chose one, keeping the
    // user's own values in `storage` until they are given back; null otherwise. It only reads
    // until it is taken over.
    std::unique_ptr<DesktopOutput> desktopOutput(const std::filesystem::path& storage) const;
    // The desktop night light on the session bus now, for one that came later, and its output.
    static DesktopNightLight probeDesktop();
    static std::unique_ptr<DesktopOutput> desktopOutput(DesktopNightLight desktop,
                                                        const std::filesystem::path& storage);

  private:
    SessionFacts facts_;
    BackendChoice choice_;
    std::unique_ptr<WaylandGamma> wayland_;
    std::unique_ptr<X11Displays> x11_;
    InertDisplays none_;
};

// True when at least one online display takes tables: what the menu's status line claims.
bool someDisplayTakesTables(DisplayDriver& displays);
// The names of the online displays that take no tables (refused, or without ramps).
std::vector<std::string> displaysNotTinted(DisplayDriver& displays);

// Whether a run that ends without a word (a SIGKILL, a crash) may leave the screens tinted for a
// guardian to give back: X11 ramps stay as written, and so do a desktop night light's settings,
// which may become the way to the screens in any session with a session bus (later, too). Not
// in a session of a compositor that offers wlroots gamma control: it takes our ramps back when
// our connection closes, and its screens are no desktop night light's. Asks that compositor
// only, never the session bus, so that it can be called before any thread starts.
bool aKillMayLeaveTheScreensTinted(const Screens::Environment& environment);

// Whether the X display (DISPLAY) accepts a connection.
bool xDisplayAnswers();
// Writes the remembered X11 ramps back where the screens still show a look of ours, for a
// run that ended without doing so (the guardian after a crash): the bases it was given
// (`kept`, as RampMemory encodes them), else those remembered in `storage`.
void giveX11RampsBack(const std::filesystem::path& storage, std::string_view kept = {});
// Gives back what a run that ended without doing so left to each desktop's night light, where
// it still shows that run's last write (the guardian after a kill, `--reset`).
void giveDesktopValuesBack(const std::filesystem::path& storage);

} // namespace zelvane
