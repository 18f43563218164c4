/*
 * Carries out the command-line words that steer or show the running copy over the session bus.
 * ControlClient::run picks one word and returns the exit code: 0 when done, 1 when the call or the
 * output failed, 2 for words it does not accept. Where no copy runs, the status is worked out here
 * from the stored settings and a location is written straight into them, while the other commands
 * fail. For the status, bus properties are folded into a ControlState, which personLine or
 * jsonLine turns into one line; Follower keeps such a state up to date from signals.
 */
#include "ControlClient.hpp"

#include "Gio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace zelvane {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int callTimeout = 10000; // milliseconds: the running copy answers from its loop

void say(const std::string& message) {
    // Goes to stderr, so that stdout carries nothing but status lines for whoever reads them.
    std::fprintf(stderr, "zelvane: %s\n", message.c_str());
}

// No copy owns the name, or there is no session bus to ask.
bool notRunning(const BusFailure& failure) {
    // Any other failure, a timeout for instance, may come from a copy that is running. Callers
    // then report it and do not act in the copy's place.
    for (const char* name :
         {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
          "org.freedesktop.DBus.Error.NoServer"})
        if (failure.name == name) return true;
    return false;
}

std::optional<Variant> callRunningCopy(const char* interface, const char* method,
                                       const std::string& arguments, BusFailure& failure) {
    // `arguments` is a tuple in GVariant's text form, such as "(uint32 90,)". On failure the
    // result is absent and `failure` says why.
    return callSession(RemoteControl::busName, RemoteControl::objectPath, interface, method,
                       arguments, callTimeout, &failure);
}

// A property's value as the control knows it; absent for a type the interface never uses.
std::optional<BusValue> plain(GVariant* value) {
    // Called only with a GVariant in hand, so the library is loaded and gio() is not null.
    const GioApi& g = *gio();
    if (g.g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return bool(g.g_variant_get_boolean(value));
    if (g.g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return std::uint32_t(g.g_variant_get_uint32(value));
    if (g.g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
        return std::int64_t(g.g_variant_get_int64(value));
    if (g.g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g.g_variant_get_double(value);
    if (g.g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return std::string(g.g_variant_get_string(value, nullptr));
    return std::nullopt;
}

// The properties in an a{sv}, as GetAll and PropertiesChanged carry them.
BusProperties properties(GVariant* dictionary) {
    const GioApi& g = *gio();
    BusProperties result;
    // Anything but an a{sv} gives no properties, and applying none leaves the state as it was.
    if (!g.g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return result;
    for (gsize i = 0, n = g.g_variant_n_children(dictionary); i < n; ++i) {
        Variant entry(g.g_variant_get_child_value(dictionary, i));
        Variant key(g.g_variant_get_child_value(entry.get(), 0));
        // The dictionary's values are boxed as type v, so the value has to be unwrapped before its
        // own type can be tested.
        Variant boxed(g.g_variant_get_child_value(entry.get(), 1));
        Variant value(g.g_variant_get_variant(boxed.get()));
        if (auto known = plain(value.get()))
            result.emplace_back(g.g_variant_get_string(key.get(), nullptr), std::move(*known));
    }
    return result;
}

// What the running copy shows; absent when it does not answer, with the failure said.
std::optional<ControlState> runningState(BusFailure& failure) {
    // The comma before the closing bracket matters: in GVariant text a tuple of one needs it.
    auto reply = callRunningCopy(propertiesInterface, "GetAll",
                                 "(" + variantText(RemoteControl::interfaceName) + ",)", failure);
    if (!reply) return std::nullopt;
    // The reply is a tuple as well, with the dictionary as its only member.
    Variant all(gio()->g_variant_get_child_value(reply->get(), 0));
    ControlState state;
    applyBusProperties(state, properties(all.get()));
    return state;
}

// What a copy would show now, from the stored settings and nights; nothing tints meanwhile.
ControlState localState(const ScheduleReport::Options& options) {
    ScheduleReport::OfflineNight night(options);
    return RemoteControl(night.engine, night.runLoop, nullptr).state();
}

std::string timesLine(const ControlState& state) {
    return "Sunset " + state.sunset + ", bedtime " + state.bedtime + ", sunrise " + state.sunrise;
}

// `--status --follow`: a line whenever what the running copy shows changes, and when it starts
// or quits; without one, the local line again every minute.
class Follower {
  public:
    Follower(bool json, const ScheduleReport::Options& options) : json_(json), options_(options) {}

    int run() {
        const GioApi& g = *gio();
        // The callbacks below get `this` and run from this loop, on this thread, so the fields
        // need no lock.
        loop_ = g.g_main_loop_new(nullptr, FALSE);
        GDBusConnection* bus = sessionBus();
        guint watch = 0, subscription = 0;
        if (bus) {
            // Only the signals of the name's owner count: any client may send one.
            subscription = g.g_dbus_connection_signal_subscribe(
                bus, nullptr, propertiesInterface, "PropertiesChanged", RemoteControl::objectPath,
                RemoteControl::interfaceName, G_DBUS_SIGNAL_FLAGS_NONE, &Follower::changedSignal,
                this, nullptr);
            g.g_signal_connect_data(bus, "closed", G_CALLBACK(&Follower::busClosed), this, nullptr,
                                    GConnectFlags(0));
            // Comes after the subscription, so that no change is missed between the first reading
            // of the state and the first signal.
            watch = g.g_bus_watch_name_on_connection(
                bus, RemoteControl::busName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Follower::appeared,
                &Follower::vanished, this, nullptr);
        } else {
            // Needed only without a bus: with one, the watch first reports appeared or vanished,
            // and that prints the first line.
            showLocal();
        }
        g.g_timeout_add_seconds(60, &Follower::minute, this);
        // A reader that has gone (the bar quit) ends the follower at once, not at its next line.
        g.g_unix_fd_add(STDOUT_FILENO, G_IO_ERR, &Follower::readerGone, this);
        // A quit before the loop runs has no effect. If the first line above could not be written,
        // only this check keeps the loop from running on.
        if (!failed_ && !ended_) g.g_main_loop_run(loop_);
        // GLib hands out no id of 0, so 0 means that there was no bus to register with.
        if (watch) g.g_bus_unwatch_name(watch);
        if (subscription) g.g_dbus_connection_signal_unsubscribe(bus, subscription);
        g.g_main_loop_unref(loop_);
        // Only a failed write gives 1; a reader seen to be gone or a closed bus is an ordinary
        // end.
        return failed_ ? 1 : 0;
    }

  private:
    void show(bool running) {
        std::string line = json_ ? ControlClient::jsonLine(state_, running, calendar_)
                                 : ControlClient::personLine(state_, running, calendar_);
        // Timer and signals often lead to the same text, and a repeated line would tell the reader
        // nothing.
        if (line == last_) return;
        last_ = line;
        // Added after last_ is stored, so that the comparison stays between bare lines. The flush
        // below is needed because stdout to a pipe is buffered in blocks, and the reader would
        // otherwise wait for many lines to gather.
        line += "\n";
        // A reader that has gone (the bar quit) ends the follower.
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            failed_ = true;
            gio()->g_main_loop_quit(loop_);
        }
    }
    void showLocal() {
        state_ = localState(options_);
        show(false);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto& self = *static_cast<Follower*>(data);
        // Set before the state is read: a change signalled during that call is delivered by the
        // loop afterwards and must pass the check in changedSignal.
        self.owner_ = owner;
        BusFailure failure;
        if (auto state = runningState(failure)) {
            self.state_ = *state;
            self.show(true);
        }
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto& self = *static_cast<Follower*>(data);
        // With the owner empty, changedSignal drops late signals and the minute timer takes over
        // the local line.
        self.owner_.clear();
        self.showLocal();
    }
    // The session's bus has gone: the session is over, and nothing comes back on it.
    static void busClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
        static_cast<Follower*>(data)->end();
    }
    static gboolean readerGone(gint, GIOCondition, gpointer data) {
        static_cast<Follower*>(data)->end();
        // The error condition on stdout lasts, so a source left in place would fire again and
        // again.
        return G_SOURCE_REMOVE;
    }
    void end() {
        ended_ = true;
        gio()->g_main_loop_quit(loop_);
    }
    static void changedSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
        auto& self = *static_cast<Follower*>(data);
        // The bus itself fills in the sender, a unique name such as ":1.42", so it can be compared
        // with the owner's.
        if (self.owner_.empty() || !sender || self.owner_ != sender) return;
        // PropertiesChanged carries the interface, the changed values and the names of invalidated
        // properties. Only the values, at index 1, are used, laid over the state held so far.
        Variant changed(gio()->g_variant_get_child_value(parameters, 1));
        applyBusProperties(self.state_, properties(changed.get()));
        self.show(true);
    }
    static gboolean minute(gpointer data) {
        auto& self = *static_cast<Follower*>(data);
        // While a copy runs, its signals bring the changes and the timer has nothing to do.
        if (self.owner_.empty()) self.showLocal(); // the evening goes on without a copy too
        return G_SOURCE_CONTINUE;
    }

    bool json_;
    // A reference, so the options must outlive the Follower; status creates it and runs it within
    // one statement.
    const ScheduleReport::Options& options_;
    Calendar calendar_ = Calendar::current();
    GMainLoop* loop_ = nullptr;
    std::string owner_; // the running copy's unique name; empty while none runs
    ControlState state_;
    std::string last_;
    bool failed_ = false;
    bool ended_ = false;
};

int status(bool json, bool follow, const ScheduleReport::Options& options) {
    // Without GLib there is no loop to follow with, so --follow then prints one line like a plain
    // --status.
    if (follow && gio()) return Follower(json, options).run();
    BusFailure failure;
    auto state = runningState(failure);
    // A copy that fails to answer is an error: a line worked out here could contradict what it
    // really shows.
    if (!state && !notRunning(failure)) {
        say(failure.message);
        return 1;
    }
    Calendar calendar = Calendar::current();
    ControlState shown = state ? *state : localState(options);
    std::string line = json ? ControlClient::jsonLine(shown, state.has_value(), calendar)
                            : ControlClient::personLine(shown, state.has_value(), calendar);
    std::fputs((line + "\n").c_str(), stdout);
    return 0;
}

// A method of the running copy's; exit 1 when none runs or it refused.
int command(const char* method, const std::string& arguments = "()") {
    BusFailure failure;
    if (callRunningCopy(RemoteControl::interfaceName, method, arguments, failure)) return 0;
    say(notRunning(failure) ? "not running" : failure.message);
    return 1;
}

int pause(const std::optional<std::string>& value) {
    if (value == "morning") return command("PauseUntilMorning");
    std::uint32_t minutes = 60; // the menu's hour
    if (value) {
        // At most nine digits: the largest, 999999999, fits into 32 bits, so neither stoul nor the
        // cast can overflow. Signs, blanks and an empty word are refused here too.
        bool digits =
            !value->empty() && value->size() <= 9 &&
            std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            say("--pause takes minutes or morning, not '" + *value + "'");
            return 2;
        }
        minutes = std::uint32_t(std::stoul(*value));
    }
    // Checked before the call, so that a refused length exits with 2 and does so even when no copy
    // runs.
    if (auto refused = ControlArguments::checkPause(minutes)) {
        say(*refused);
        return 2;
    }
    // The type is spelled out because a bare number in GVariant text is read as int32, which is
    // not what the method would be sent here.
    return command("Pause", "(uint32 " + std::to_string(minutes) + ",)");
}

int location(const std::optional<std::string>& value, const ScheduleReport::Options& options) {
    std::string text = value.value_or("");
    auto place = ControlArguments::parsePlace(text);
    // Past this check an absent place can only mean "auto".
    if (text != "auto" && !place) {
        say(ControlArguments::placeRefused(text));
        return 2;
    }
    // The running copy stores it and uses it at once; else the settings are written here.
    BusFailure failure;
    if (callRunningCopy(RemoteControl::interfaceName, "SetLocation", "(" + variantText(text) + ",)",
                        failure))
        return 0;
    if (!notRunning(failure)) {
        say(failure.message);
        return 1;
    }
    // Reached only when no copy owns the name, so a running copy's settings are not changed behind
    // its back.
    SettingsStore store(options.storeDirectory);
    // For "auto" the place is absent, which clears a stored override.
    store.update([&](Settings& settings) { settings.locationOverride = place; });
    return 0;
}

} // namespace

std::string ControlClient::personLine(const ControlState& state, bool running,
                                      const Calendar& calendar) {
    return statusLine(state, calendar) + (running ? "" : " (not running)");
}

std::string ControlClient::jsonLine(const ControlState& state, bool running,
                                    const Calendar& calendar) {
    // Keeps the numbers short: 0.66666 becomes 667 / 1000, so 0.667.
    auto thousandths = [](double value) { return std::round(value * 1000) / 1000; };
    std::string phase = state.phase; // a CSS class: "before-bed"
    std::replace(phase.begin(), phase.end(), ' ', '-');
    // The braces make this an array of one, which the states below are added to.
    nlohmann::ordered_json classes = {phase};
    if (state.paused) classes.push_back("paused");
    if (!running) classes.push_back("not-running");
    bool tinting = running && !state.paused;
    nlohmann::ordered_json line;
    // Rounded to the nearest hundred, so that the text does not change with every small step: 2740
    // gives 27.4, then 27, then "2700K". The exact value stays in "temperature", also when the
    // text is "off".
    line["text"] =
        tinting ? std::to_string(std::lround(state.temperature / 100.0) * 100) + "K" : "off";
    line["alt"] = state.paused ? "paused" : phase;
    line["tooltip"] = personLine(state, running, calendar) + "\n" + timesLine(state);
    line["class"] = classes;
    // A level of 3 counts as 100 percent, so 1.5 gives 50.
    line["percentage"] = std::lround(state.level * 100 / 3);
    line["level"] = thousandths(state.level);
    line["temperature"] = state.temperature;
    line["brightness"] = thousandths(state.brightness);
    line["phase"] = state.phase;
    line["paused"] = state.paused;
    line["pausedUntil"] = state.pausedUntil;
    line["sunset"] = state.sunset;
    line["bedtime"] = state.bedtime;
    line["sunrise"] = state.sunrise;
    line["bedtimeSource"] = state.bedtimeSource;
    line["backend"] = state.backend;
    line["running"] = running;
    // No indent keeps the object on one line, and the tooltip's line break is escaped within it,
    // so each line read is a whole object. Bytes that are not UTF-8 are replaced; by default dump
    // would throw.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ControlClient::run(const std::vector<std::string>& arguments,
                       const ScheduleReport::Options& options) {
    auto at = [&](const char* word) { return std::find(arguments.begin(), arguments.end(), word); };
    auto has = [&](const char* word) { return at(word) != arguments.end(); };
    // The word after, unless it is another word.
    auto value = [&](const char* word) -> std::optional<std::string> {
        // Ask only for a word that `has` found: for an absent one `at` gives the end, which must
        // not be stepped past.
        auto next = at(word) + 1;
        // Only a double dash marks another word, so a value with a single minus sign is still
        // taken. In "--pause --json" the pause has no value and falls back to 60 minutes.
        if (next >= arguments.end() || next->rfind("--", 0) == 0) return std::nullopt;
        return *next;
    };
    // The order decides when several words are given: "--status --pause" only shows the status.
    if (has("--status")) return status(has("--json"), has("--follow"), options);
    if (has("--location")) return location(value("--location"), options);
    if (has("--pause")) return pause(value("--pause"));
    if (has("--resume")) return command("Resume");
    if (has("--toggle")) return command("Toggle");
    if (has("--preview")) return command("Preview");
    return 2;
}

} // namespace zelvane
