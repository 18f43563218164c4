#include "DesktopWatch.hpp"

#include "Log.hpp"
#include "SharedLibrary.hpp"

#include <string>
#include <systemd/sd-bus.h>

namespace zelvane {

namespace {

// The few functions of libsystemd's sd-bus the watch needs, opened on first use (the resident
// program has it loaded for the journal already): a desktop without a night light then costs
// no GLib, and the watch needs no toolkit's loop.
struct SdBus {
    decltype(&::sd_bus_open_user) openUser;
    decltype(&::sd_bus_add_match) addMatch;
    decltype(&::sd_bus_get_fd) fd;
    decltype(&::sd_bus_process) process;
    decltype(&::sd_bus_flush_close_unref) close;
};

const SdBus* sdBus() {
    static const SdBus* api = []() -> const SdBus* {
        static SdBus functions;
        SharedLibrary library("libsystemd.so.0");
        library.bind(functions.openUser, "sd_bus_open_user")
            .bind(functions.addMatch, "sd_bus_add_match")
            .bind(functions.fd, "sd_bus_get_fd")
            .bind(functions.process, "sd_bus_process")
            .bind(functions.close, "sd_bus_flush_close_unref");
        return library.complete() ? &functions : nullptr;
    }();
    return api;
}

constexpr const char* names[] = {"org.gnome.SettingsDaemon.Color", "org.kde.KWin"};
constexpr const char* paths[] = {"/org/gnome/SettingsDaemon/Color", "/org/kde/KWin/NightLight",
                                 "/ColorCorrect"};

} // namespace

struct DesktopWatch::State {
    std::function<void()> namesChanged, propertiesChanged;
    sd_bus* bus = nullptr;
    int fd = -1;
    Handle watch, first;
};

namespace {

int nameOwnerChanged(sd_bus_message*, void* data, sd_bus_error*) {
    auto* state = static_cast<DesktopWatch::State*>(data);
    Log::debug("desktop night light: a name's owner changed");
    if (state->namesChanged) state->namesChanged();
    return 0;
}

int propertiesChanged(sd_bus_message*, void* data, sd_bus_error*) {
    auto* state = static_cast<DesktopWatch::State*>(data);
    Log::debug("desktop night light: its properties changed");
    if (state->propertiesChanged) state->propertiesChanged();
    return 0;
}

} // namespace

DesktopWatch::DesktopWatch(RunLoop& runLoop, std::function<void()> namesChanged,
                           std::function<void()> properties)
    : state_(std::make_unique<State>()) {
    state_->namesChanged = std::move(namesChanged);
    state_->propertiesChanged = std::move(properties);
    const SdBus* api = sdBus();
    if (!api || api->openUser(&state_->bus) < 0) {
        state_->bus = nullptr;
        return;
    }
    bool matched = true;
    auto match = [&](const std::string& rule, sd_bus_message_handler_t handler) {
        matched = api->addMatch(state_->bus, nullptr, ("type='signal'," + rule).c_str(), handler,
                                state_.get()) >= 0 &&
                  matched;
    };
    for (const char* name : names)
        match("sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
              "NameOwnerChanged',path='/org/freedesktop/DBus',arg0='" +
                  std::string(name) + "'",
              nameOwnerChanged);
    // From any sender: it only asks for a fresh read from the name's owner.
    for (const char* path : paths)
        match("interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
                  std::string(path) + "'",
              propertiesChanged);
    if (!matched) Log::debug("desktop night light: the session bus refused a match");
    state_->fd = api->fd(state_->bus);
    if (state_->fd < 0) return;
    state_->watch = runLoop.watch(state_->fd, [this] { dispatch(); });
    // What arrived with the replies to the matches waits in the connection, not on its socket.
    state_->first = runLoop.post([this] { dispatch(); });
}

DesktopWatch::~DesktopWatch() {
    state_->watch.reset();
    state_->first.reset();
    if (state_->bus) sdBus()->close(state_->bus); // its matches go with it
}

bool DesktopWatch::watching() const {
    return state_->fd >= 0;
}

int DesktopWatch::descriptor() const {
    return state_->fd;
}

void DesktopWatch::dispatch() {
    if (!state_->bus) return;
    while (sdBus()->process(state_->bus, nullptr) > 0) {
    }
}

} // namespace zelvane
