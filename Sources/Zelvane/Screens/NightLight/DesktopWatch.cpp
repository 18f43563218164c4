#include "DesktopWatch.hpp"

#include "Gio.hpp"
#include "Log.hpp"

#include <vector>

namespace zelvane {

struct DesktopWatch::State {
    std::function<void()> namesChanged, propertiesChanged;
    GMainContext* context = nullptr;
    std::vector<guint> subscriptions;
    int fd = -1;
    Handle watch;
};

namespace {

void nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer data) {
    auto* state = static_cast<DesktopWatch::State*>(data);
    Log::debug("desktop night light: a name's owner changed");
    if (state->namesChanged) state->namesChanged();
}

void propertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
    auto* state = static_cast<DesktopWatch::State*>(data);
    Log::debug("desktop night light: its properties changed");
    if (state->propertiesChanged) state->propertiesChanged();
}

} // namespace

DesktopWatch::DesktopWatch(RunLoop& runLoop, std::function<void()> names,
                           std::function<void()> properties)
    : state_(std::make_unique<State>()) {
    state_->namesChanged = std::move(names);
    state_->propertiesChanged = std::move(properties);
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    const GioApi& g = *gio();
    state_->context = g.g_main_context_new();
    // Held by this thread for good, so that GDBus's own thread wakes it for each signal.
    g.g_main_context_acquire(state_->context);
    g.g_main_context_push_thread_default(state_->context);
    for (const char* name : {"org.gnome.SettingsDaemon.Color", "org.kde.KWin"})
        state_->subscriptions.push_back(g.g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE, nameOwnerChanged, state_.get(),
            nullptr));
    // From any sender: it only asks for a fresh read from the name's owner.
    for (const char* path :
         {"/org/gnome/SettingsDaemon/Color", "/org/kde/KWin/NightLight", "/ColorCorrect"})
        state_->subscriptions.push_back(g.g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, propertiesChanged, state_.get(), nullptr));
    g.g_main_context_pop_thread_default(state_->context);
    // A context without sources polls only its wake-up descriptor.
    gint priority = 0, timeout = 0;
    GPollFD fds[4];
    g.g_main_context_prepare(state_->context, &priority);
    if (g.g_main_context_query(state_->context, priority, &timeout, fds, 4) >= 1)
        state_->fd = fds[0].fd;
    if (state_->fd >= 0) state_->watch = runLoop.watch(state_->fd, [this] { dispatch(); });
}

DesktopWatch::~DesktopWatch() {
    state_->watch.reset();
    state_->namesChanged = state_->propertiesChanged = nullptr;
    if (!state_->context) return;
    const GioApi& g = *gio();
    for (guint id : state_->subscriptions)
        g.g_dbus_connection_signal_unsubscribe(sessionBus(), id);
    while (g.g_main_context_iteration(state_->context, FALSE)) {
    }
    g.g_main_context_release(state_->context);
    g.g_main_context_unref(state_->context);
}

bool DesktopWatch::watching() const {
    return state_->fd >= 0;
}

int DesktopWatch::descriptor() const {
    return state_->fd;
}

void DesktopWatch::dispatch() {
    if (!state_->context) return;
    while (gio()->g_main_context_iteration(state_->context, FALSE)) {
    }
}

} // namespace zelvane
