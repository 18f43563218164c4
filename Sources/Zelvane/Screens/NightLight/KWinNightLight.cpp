/*
 * Turns a look into entries of kwinrc and tells KWin to reload them. The base class decides when:
 * it checks the file through readCurrent and current, keeps what userValues returns before the
 * first write, then passes the result of lookValues, or later the kept values, to apply. That
 * edits a fresh copy of the file through KConfigText, replaces the file if the text differs, and
 * has announce broadcast the changed keys. Previews bypass the file and go to KWin over the
 * session bus, as do the state queries in shown.
 */
#include "KWinNightLight.hpp"

#include "DesktopFile.hpp"
#include "Files.hpp"
#include "Gio.hpp"
#include "Log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zelvane {

namespace {

constexpr std::string_view group = "NightColor";
constexpr const char* keys[] = {"Active", "Mode", "NightTemperature"};
// Beside the user's values: "new" when there was no kwinrc, and for a group we had to add,
// the newlines put before it.
constexpr const char* fileEntry = "kwinrc";
constexpr const char* groupEntry = "[NightColor]";

} // namespace

const char* KWinNightLight::path(Interface interface) {
    return interface == Interface::plasma6 ? "/org/kde/KWin/NightLight" : "/ColorCorrect";
}

const char* KWinNightLight::name(Interface interface) {
    return interface == Interface::plasma6 ? "org.kde.KWin.NightLight"
                                           : "org.kde.kwin.ColorCorrect";
}

std::filesystem::path KWinNightLight::defaultConfig() {
    return xdgConfigHome().value_or("/") / "kwinrc";
}

// The refresh at the end makes desktopPause and canTint answer from KWin's real state from the
// start; afterwards both give the copies taken by the latest refresh.
KWinNightLight::KWinNightLight(Interface interface, std::filesystem::path config,
                               std::filesystem::path saved)
    : NightLightOutput(std::move(saved), {std::begin(keys), std::end(keys)},
                       {fileEntry, groupEntry}, '=', "KDE's"),
      interface_(interface), config_(std::move(config)) {
    refresh();
}

void KWinNightLight::refresh() {
    Shown now = shown(interface_);
    inhibited_ = now.inhibited;
    available_ = now.available;
}

std::optional<std::string> KWinNightLight::desktopPause() const {
    if (!inhibited_) return std::nullopt;
    return "until resumed";
}

bool KWinNightLight::readCurrent() {
    DesktopFile file = DesktopFile::read(config_);
    // Only an unreadable file fails; a missing one passes. On failure read_ keeps the text of the
    // last good read.
    if (file.state == DesktopFile::State::unreadable) {
        Log::say("cannot read " + config_.string() + "; leaving KDE's night light alone");
        return false;
    }
    read_.emplace(std::move(file.text));
    return true;
}

std::optional<std::string> KWinNightLight::current(const std::string& key) {
    return read_ ? read_->value(group, key) : std::nullopt;
}

// Reads the file itself instead of using read_, because the kept values must also record whether
// the file existed. An entry that is not there is kept as absent, which makes apply remove it when
// the values are given back.
std::optional<NightLightOutput::Values> KWinNightLight::userValues() {
    DesktopFile file = DesktopFile::read(config_);
    if (file.state == DesktopFile::State::unreadable) {
        Log::say("cannot read " + config_.string() + "; leaving KDE's night light alone");
        return std::nullopt;
    }
    KConfigText text(file.text);
    Values values;
    for (const char* key : keys)
        values[key] = text.value(group, key);
    values[fileEntry] = file.state == DesktopFile::State::missing
                            ? std::optional<std::string>("new")
                            : std::nullopt;
    // Absent when the group exists already. Otherwise the count as text, for example "1" for a
    // file that ends with a newline, so that apply can remove exactly the newlines added before
    // the header.
    values[groupEntry] =
        text.hasGroup(group)
            ? std::nullopt
            : std::optional(std::to_string(KConfigText::newGroupPrefix(file.text)));
    return values;
}

NightLightOutput::Values KWinNightLight::lookValues(const Look& look) {
    // By day only Active is named. Mode and NightTemperature are not in the map, so apply leaves
    // them as they are in the file.
    if (look.kelvin >= Look::day.kelvin) return {{"Active", "false"}};
    // Rounded and then limited: 3400.4 gives "3400", and 900 gives "1000". The base class compares
    // these texts with what the file shows, so they must be written in the very form they are read
    // back.
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    return {{"Active", "true"}, {"Mode", "Constant"}, {"NightTemperature", std::to_string(kelvin)}};
}

bool KWinNightLight::apply(const Values& values, const std::set<std::string>& except,
                           bool announceAll) {
    // Read again right before the edit, so that changes other programs made to kwinrc since the
    // last read are carried over.
    DesktopFile file = DesktopFile::read(config_);
    if (file.state == DesktopFile::State::unreadable) {
        Log::say("cannot read " + config_.string() + "; leaving KDE's night light alone");
        return false;
    }
    KConfigText text(file.text);
    std::vector<std::string> changed;
    for (const char* key : keys) {
        auto entry = values.find(key);
        // A key missing from the map is left alone, while a key mapped to an absent value is
        // removed from the file. An entry that already has the wanted value is not counted as
        // changed.
        if (entry == values.end() || except.count(key) || text.value(group, key) == entry->second)
            continue;
        text.set(group, key, entry->second);
        Log::debug("kwinrc [NightColor] " + std::string(key) +
                   (entry->second ? "=" + *entry->second : " removed"));
        changed.push_back(key);
    }
    // What we had to add goes with the last entry we wrote.
    if (auto made = values.find(groupEntry); made != values.end() && made->second) {
        size_t prefix = 0;
        auto [end, error] = std::from_chars(made->second->data(),
                                            made->second->data() + made->second->size(), prefix);
        // The number can come from a copy kept on disk by an earlier run, so it is used only if it
        // parses and is at most 2, the largest that newGroupPrefix gives. Entries still in the
        // group prevent its removal.
        if (error == std::errc() && prefix <= 2) text.removeEmptyGroup(group, prefix);
    }
    bool newFile = values.count(fileEntry) && values.at(fileEntry) == "new";
    if (text.text() != file.text) {
        // A file that did not exist before is deleted only if nothing is left in it; if something
        // else has been written there meanwhile, it stays.
        bool done = newFile && text.text().empty() ? DesktopFile::remove(config_)
                                                   : DesktopFile::replace(config_, text.text());
        if (!done) {
            Log::say("cannot write " + config_.string() + "; leaving KDE's night light alone");
            return false;
        }
    }
    // This holds even when nothing was edited: restore calls apply with an empty map just to have
    // all three keys announced.
    if (announceAll) changed.assign(std::begin(keys), std::end(keys));
    if (!changed.empty()) announce(changed);
    return true;
}

// What KConfig sends for a notifying write: KWin's config watcher reloads the group.
void KWinNightLight::announce(const std::vector<std::string>& changed) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    std::string names;
    for (const std::string& key : changed) {
        // The names as plain bytes: GVariant's b'…' form would add a terminating zero.
        std::string bytes;
        for (unsigned char c : key)
            bytes += (bytes.empty() ? "" : ", ") + std::to_string(c);
        // Each name becomes a typed byte array: "Mode" gives @ay [77, 111, 100, 101].
        names += std::string(names.empty() ? "" : ", ") + "@ay [" + bytes + "]";
    }
    // The signal takes one dictionary from group to key names. The comma before the closing
    // parenthesis makes this a tuple of one element.
    Variant arguments = parseVariant(nullptr, "({'" + std::string(group) + "': [" + names + "]},)");
    if (!arguments) return;
    GError* failure = nullptr;
    gio()->g_dbus_connection_emit_signal(bus, nullptr, "/kwinrc", "org.kde.kconfig.notify",
                                         "ConfigChanged", arguments.get(), &failure);
    // A failed signal is only dropped, since the file has already been written by then.
    if (failure) gio()->g_error_free(failure);
    // Emitting only queues the signal; the flush waits until it has been sent, which matters when
    // the program ends right after restore.
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void KWinNightLight::preview(const Look& look, const std::function<double(DisplayID)>&) {
    GDBusConnection* bus = sessionBus();
    if (!bus || !takenOver()) return;
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    Variant arguments = parseVariant(nullptr, "(uint32 " + std::to_string(kelvin) + ",)");
    if (!arguments) return;
    previewing_ = true;
    // No reply is awaited: the preview is a hint to KWin, not a setting.
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "preview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                  nullptr, nullptr, nullptr);
}

void KWinNightLight::endPreview() {
    GDBusConnection* bus = sessionBus();
    // restore calls this whether or not a preview was shown, so the flag keeps stopPreview from
    // being sent without one.
    if (!bus || !previewing_) return;
    previewing_ = false;
    Variant arguments = parseVariant(nullptr, "()");
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "stopPreview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  -1, nullptr, nullptr, nullptr);
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

KWinNightLight::Shown KWinNightLight::shown(Interface interface) {
    Shown now;
    const char* at = path(interface);
    const char* on = name(interface);
    now.kelvin = kelvinProperty("org.kde.KWin", at, on, "currentTemperature");
    // KWin keeps a target while its night light is off; the screens are not going there.
    if (booleanProperty("org.kde.KWin", at, on, "running").value_or(true))
        now.target = kelvinProperty("org.kde.KWin", at, on, "targetTemperature");
    // A property that gives no value counts as not inhibited and available, so a missing answer
    // neither reports a pause nor rules out tinting.
    now.inhibited = booleanProperty("org.kde.KWin", at, on, "inhibited").value_or(false);
    now.available = booleanProperty("org.kde.KWin", at, on, "available").value_or(true);
    return now;
}

} // namespace zelvane
