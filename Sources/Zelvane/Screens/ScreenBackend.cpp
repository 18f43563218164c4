/*
 * Finds out what the session offers and picks one way to tint its screens. The Screens constructor
 * fills facts_ by probing the Wayland compositor, the session bus and the X server in turn,
 * skipping a probe that an earlier answer made needless; chooseBackend then maps the facts to a
 * row, or to a reason why nothing can be tinted. Drivers that were not chosen are dropped, so
 * displays() and watch() serve whichever remains. The free functions at the end open X connections
 * of their own and need no Screens object.
 */
#include "ScreenBackend.hpp"

#include "DesktopNightLight.hpp"
#include "Gamma.hpp"
#include "Log.hpp"
#include "WaylandGamma.hpp"
#include "X11Displays.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zelvane {

const std::vector<BackendRow>& backendRows() {
    static const std::vector<BackendRow> rows{
        // Its compositor takes tables from us; GNOME's and KDE's night lights belong to
        // compositors of their own, which offer no such control, so one on the bus here
        // cannot be what tints these screens.
        {ScreenBackend::wlrootsGamma, "Screens: wlroots gamma control on Wayland",
         [](const SessionFacts& f) { return f.waylandAnswers && f.waylandGammaControl; }},
        {ScreenBackend::gnomeNightLight, "Screens: GNOME night light",
         [](const SessionFacts& f) { return f.desktopNightLight == DesktopNightLight::gnome; }},
        {ScreenBackend::kdeNightLight, "Screens: KDE Plasma night light",
         [](const SessionFacts& f) {
             // Both Plasma generations share this backend; desktopOutput passes on the fact
             // itself, which still tells them apart.
             return f.desktopNightLight == DesktopNightLight::plasma6 ||
                    f.desktopNightLight == DesktopNightLight::plasma5;
         }},
        // An X display inside a Wayland session is Xwayland, whose ramps never reach a screen.
        {ScreenBackend::x11RandR, "Screens: X11 RandR gamma",
         [](const SessionFacts& f) { return f.xAnswers && !f.waylandSession; }},
    };
    return rows;
}

// The refusal has to come before the rows, since the GNOME and KDE rows look only at the kind of
// night light and would also fit one that cannot tint.
BackendChoice chooseBackend(const SessionFacts& facts) {
    bool wlroots = facts.waylandAnswers && facts.waylandGammaControl;
    // Its compositor owns the screens' ramps: nothing else can tint them either.
    if (facts.desktopNightLight != DesktopNightLight::none && facts.desktopCannotTint && !wlroots)
        return {ScreenBackend::none, "No screen can be tinted: the " +
                                         desktopNightLightName(facts.desktopNightLight) +
                                         " cannot tint these screens"};
    for (const BackendRow& row : backendRows())
        if (row.fits(facts)) return {row.backend, row.title};
    // Reached only when no row fits, so the reasons hold by elimination: a compositor that answers
    // here lacks gamma control, or the first row would have fit, and a DISPLAY set outside a
    // Wayland session did not answer.
    std::string why;
    if (facts.waylandSession && facts.waylandAnswers)
        why = "this Wayland compositor does not offer gamma control";
    else if (facts.waylandSession)
        why = "the Wayland compositor cannot be reached";
    else if (facts.xDisplaySet)
        why = "the X display does not accept a connection";
    else
        why = "there is no graphical session";
    return {ScreenBackend::none, "No screen can be tinted: " + why};
}

Screens::Environment Screens::processEnvironment() {
    // These pointers lead into the process environment, so changing or unsetting such a variable
    // later may leave them dangling.
    Environment environment{std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"),
                            std::getenv("XDG_SESSION_TYPE")};
    environment.sessionBusAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    environment.runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    return environment;
}

namespace {

// A variable that is set but empty counts as unset.
bool set(const char* value) {
    return value && *value;
}

bool waylandSession(const Screens::Environment& environment) {
    // XDG_SESSION_TYPE alone is enough: without WAYLAND_DISPLAY no compositor is contacted, yet
    // the X11 backend stays ruled out.
    return set(environment.waylandDisplay) ||
           (set(environment.sessionType) && std::strcmp(environment.sessionType, "wayland") == 0);
}

} // namespace

bool aKillMayLeaveTheScreensTinted(const Screens::Environment& environment) {
    // This case answers without connecting anywhere. With XDG_SESSION_TYPE=wayland and DISPLAY set
    // it does not apply, and the checks below decide.
    if (!waylandSession(environment) && set(environment.xDisplay)) return true; // X11 ramps
    if (set(environment.waylandDisplay) &&
        WaylandGamma::compositorOffersGammaControl(environment.waylandDisplay))
        return false;
    // As GLib finds the session bus: its address, else the socket in the runtime directory.
    return set(environment.sessionBusAddress) ||
           (set(environment.runtimeDirectory) &&
            ::access((std::string(environment.runtimeDirectory) + "/bus").c_str(), F_OK) == 0);
}

Screens::Screens(const Environment& environment) {
    facts_.waylandSession = waylandSession(environment);
    facts_.xDisplaySet = set(environment.xDisplay);
    if (set(environment.waylandDisplay)) {
        wayland_ = std::make_unique<WaylandGamma>(environment.waylandDisplay);
        facts_.waylandAnswers = wayland_->connected();
        facts_.waylandGammaControl = wayland_->offersGammaControl();
    }
    // A compositor that takes our tables leaves no desktop night light to look for.
    bool wlroots = facts_.waylandAnswers && facts_.waylandGammaControl;
    if (environment.askSessionBus && !wlroots)
        facts_.desktopNightLight = probeDesktopNightLight(environment.nameHasOwner);
    if (facts_.desktopNightLight != DesktopNightLight::none)
        facts_.desktopCannotTint = !desktopNightLightCanTint(facts_.desktopNightLight);
    // The desktop's night light needs no X connection.
    bool desktop = facts_.desktopNightLight != DesktopNightLight::none;
    // In a Wayland session the X display is never used, so it is not even opened.
    if (!desktop && !facts_.waylandSession && facts_.xDisplaySet) {
        x11_ = std::make_unique<X11Displays>(environment.xDisplay);
        facts_.xAnswers = x11_->connected();
    }
    choice_ = chooseBackend(facts_);
    if (Log::debugging())
        Log::debug("screens: " + choice_.title + " (Wayland session " +
                   std::to_string(facts_.waylandSession) + ", compositor answers " +
                   std::to_string(facts_.waylandAnswers) + ", gamma control " +
                   std::to_string(facts_.waylandGammaControl) + ", X answers " +
                   std::to_string(facts_.xAnswers) + ", desktop night light " +
                   std::to_string(int(facts_.desktopNightLight)) + ")");
    // displays() prefers wayland_, so in a GNOME session whose compositor answered without gamma
    // control, a WaylandGamma left here would be handed out in place of none_.
    if (choice_.backend != ScreenBackend::wlrootsGamma) wayland_.reset();
    if (choice_.backend != ScreenBackend::x11RandR) x11_.reset();
}

// Defined here because the header only forward-declares WaylandGamma and X11Displays, and
// destroying the unique_ptrs needs the complete types.
Screens::~Screens() = default;

// At most one driver is left after the constructor; with a desktop night light or no backend,
// none_ stands in, so callers need no null check.
DisplayDriver& Screens::displays() {
    if (wayland_) return *wayland_;
    if (x11_) return *x11_;
    return none_;
}

std::string Screens::gammaTitle() const {
    if (facts_.desktopNightLight != DesktopNightLight::none && !facts_.desktopCannotTint &&
        (choice_.backend == ScreenBackend::gnomeNightLight ||
         choice_.backend == ScreenBackend::kdeNightLight))
        return desktopNightLightLine(facts_.desktopNightLight);
    return choice_.title;
}

void Screens::watch(RunLoop& runLoop) {
    if (wayland_) wayland_->watch(runLoop);
    if (x11_) x11_->watch(runLoop);
}

// Uses the same threshold as displaysNotTinted, so the two agree: a display with a capacity of 1
// counts as not tinted in both. With no display online this is false and that list is empty, so an
// empty list alone does not mean that a screen is tinted.
bool someDisplayTakesTables(DisplayDriver& displays) {
    for (DisplayID display : displays.onlineDisplays())
        if (displays.gammaCapacity(display) >= 2) return true;
    return false;
}

std::vector<std::string> displaysNotTinted(DisplayDriver& displays) {
    std::vector<std::string> names;
    for (DisplayID display : displays.onlineDisplays())
        if (displays.gammaCapacity(display) < 2) names.push_back(Gamma::name(displays, display));
    return names;
}

std::unique_ptr<DesktopOutput> Screens::desktopOutput(const std::filesystem::path& storage) const {
    if (facts_.desktopCannotTint) return nullptr;
    return makeDesktopOutput(facts_.desktopNightLight, storage);
}

// Probes anew and, being static, leaves facts_ and choice_ as the start set them.
DesktopNightLight Screens::probeDesktop() {
    return probeDesktopNightLight();
}

// Takes the kind from the caller and, unlike the member above, does not consult desktopCannotTint.
std::unique_ptr<DesktopOutput> Screens::desktopOutput(DesktopNightLight desktop,
                                                      const std::filesystem::path& storage) {
    return makeDesktopOutput(desktop, storage);
}

bool xDisplayAnswers() {
    return X11Displays().connected();
}

void giveX11RampsBack(const std::filesystem::path& storage, std::string_view kept) {
    X11Displays displays;
    if (!displays.connected()) return;
    // What the running copy read this time, whatever the disk could keep of it.
    Gamma::Bases bases = RampMemory::decodeBases(kept);
    // merge adds only the displays that `kept` lacks: with A in `kept` and both A and B in
    // storage, A keeps its base from `kept` and B comes from storage. If `kept` does not decode,
    // storage serves alone.
    bases.merge(RampMemory(storage).bases);
    Gamma::reset(displays, bases, false);
}

} // namespace zelvane
