/*
 * Drives KWin's night light by editing one group of kwinrc as text and telling KWin which entries
 * changed. KConfigText finds and edits single entries and leaves the surrounding text as it was.
 * apply() is the one way into the config: write() uses it for our values, restore() and the
 * constructor for the user's. The user's values are saved before the first write, and written_
 * remembers ours so that leftToDesktop() can spot an edit by someone else. Previews go straight to
 * KWin over the bus and touch no file.
 */
#include "KWinNightLight.hpp"

#include "Files.hpp"
#include "Platform/Linux/Gio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelvane {

namespace {

constexpr std::string_view group = "NightColor";
// These are the entries that are saved and that a saved file may name. write() must set no others,
// or they would not be given back.
constexpr const char* keys[] = {"Active", "Mode", "NightTemperature"};

// Returns a view into the argument, which must outlive it. Carriage returns count as blanks, so
// lines ending in CRLF still match.
std::string_view trimmed(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isHeader(std::string_view line) {
    // A nested header such as `[A][B]` begins with a bracket too and so ends the group before it.
    return trimmed(line).starts_with('[');
}

// The key of an entry line, or empty for a comment or a blank line.
std::string_view keyOf(std::string_view line) {
    // `Mode = Constant` gives `Mode`. A line without an equals sign gives an empty view, which
    // matches none of our keys.
    std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == '[') return {};
    size_t equals = text.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimmed(text.substr(0, equals));
}

// One line per key: `Key=value`, or the key alone when the user's file had no such entry.
using Values = std::map<std::string, std::optional<std::string>>;

// `Mode=` and `Mode` mean different things: the first is an entry with an empty value, the second
// no entry at all, to be removed when given back.
std::string format(const Values& values) {
    std::string text;
    for (auto& [key, value] : values)
        text += key + (value ? "=" + *value : "") + "\n";
    return text;
}

// The reverse of format(). Only the first equals sign splits, so a value may contain more. An
// unknown key rejects the whole text, so that nothing from a foreign file reaches kwinrc.
std::optional<Values> parse(const std::string& text) {
    Values values;
    for (const std::string& line : textLines(text)) {
        if (line.empty()) continue;
        size_t equals = line.find('=');
        std::string key = line.substr(0, equals);
        if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) return std::nullopt;
        values[key] =
            equals == std::string::npos ? std::nullopt : std::optional(line.substr(equals + 1));
    }
    return values;
}

} // namespace

KConfigText::KConfigText(std::string text) : text_(std::move(text)) {}

// Offsets into text_, with `end` just before the newline: "a\nb" gives {0,1} and {2,3}. A final
// newline adds no empty line. Any edit of text_ makes the offsets stale, so set() edits once per
// call.
std::vector<KConfigText::Line> KConfigText::lines() const {
    std::vector<Line> result;
    size_t start = 0;
    while (start < text_.size()) {
        size_t end = text_.find('\n', start);
        if (end == std::string::npos) end = text_.size();
        result.push_back({start, end});
        start = end + 1;
    }
    return result;
}

std::optional<std::pair<size_t, size_t>> KConfigText::groupLines(const std::vector<Line>& lines,
                                                                 std::string_view name) const {
    std::string header = "[" + std::string(name) + "]";
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line(text_.data() + lines[i].start, lines[i].end - lines[i].start);
        if (trimmed(line) != header) continue;
        size_t end = i + 1;
        while (end < lines.size() &&
               !isHeader({text_.data() + lines[end].start, lines[end].end - lines[end].start}))
            ++end;
        return std::pair(i + 1, end);
    }
    return std::nullopt;
}

std::optional<size_t> KConfigText::entryLine(const std::vector<Line>& lines, std::string_view name,
                                             std::string_view key) const {
    auto range = groupLines(lines, name);
    if (!range) return std::nullopt;
    std::optional<size_t> found; // a repeated entry: the last one counts, as in KConfig
    for (size_t i = range->first; i < range->second; ++i)
        if (keyOf({text_.data() + lines[i].start, lines[i].end - lines[i].start}) == key) found = i;
    return found;
}

std::optional<std::string> KConfigText::value(std::string_view name, std::string_view key) const {
    auto all = lines();
    auto at = entryLine(all, name, key);
    if (!at) return std::nullopt;
    std::string_view line(text_.data() + all[*at].start, all[*at].end - all[*at].start);
    // entryLine() matches only lines with an equals sign, so find() cannot fail here.
    return std::string(trimmed(line.substr(line.find('=') + 1)));
}

// Replaces the entry's line, removes it when `value` is absent, or adds it to the group, which is
// created at the end of the text if needed.
void KConfigText::set(std::string_view name, std::string_view key,
                      const std::optional<std::string>& value) {
    auto all = lines();
    std::string entry = std::string(key) + "=" + value.value_or("");
    if (auto at = entryLine(all, name, key)) {
        const Line& line = all[*at];
        if (value) {
            text_.replace(line.start, line.end - line.start, entry);
        } else {
            // Takes the newline along so that no blank line stays behind; a last line without one
            // has nothing more to take.
            size_t end = line.end < text_.size() ? line.end + 1 : line.end;
            text_.erase(line.start, end - line.start);
        }
        return;
    }
    // Removing an entry that is not there must not create the group.
    if (!value) return;
    if (auto range = groupLines(all, name)) {
        // After the group's last entry, so blank lines before the next group stay there.
        size_t last = range->first - 1; // the header
        for (size_t i = range->first; i < range->second; ++i)
            if (!trimmed({text_.data() + all[i].start, all[i].end - all[i].start}).empty())
                last = i;
        size_t at = all[last].end;
        // The last line has no newline of its own here, so one goes in first. Otherwise `at` is
        // the newline and the entry goes right behind it.
        if (at == text_.size()) {
            text_ += "\n" + entry + "\n";
        } else {
            text_.insert(at + 1, entry + "\n");
        }
        return;
    }
    // Ends an unfinished last line, then leaves one blank line before the new group. An empty text
    // starts with the header itself.
    if (!text_.empty() && text_.back() != '\n') text_ += "\n";
    if (!text_.empty()) text_ += "\n";
    text_ += "[" + std::string(name) + "]\n" + entry + "\n";
}

const char* KWinNightLight::path(Interface interface) {
    return interface == Interface::plasma6 ? "/org/kde/KWin/NightLight" : "/ColorCorrect";
}

const char* KWinNightLight::name(Interface interface) {
    return interface == Interface::plasma6 ? "org.kde.KWin.NightLight"
                                           : "org.kde.kwin.ColorCorrect";
}

std::filesystem::path KWinNightLight::defaultConfig() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules allow only absolute paths here; a relative one is ignored and HOME is used.
    if (config && *config == '/') return std::filesystem::path(config) / "kwinrc";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config/kwinrc";
}

KWinNightLight::KWinNightLight(Interface interface, std::filesystem::path config,
                               std::filesystem::path saved)
    : interface_(interface), config_(std::move(config)), saved_(std::move(saved)) {
    // A run that ended without giving the user's values back left them here.
    if (auto text = readFile(saved_)) {
        // Runs before any write(), so that saveUserValues() later reads the user's entries and not
        // those of the earlier run. Nothing is excepted, because what that run wrote is not known.
        if (auto values = parse(*text)) apply(*values, {});
        std::error_code error;
        std::filesystem::remove(saved_, error);
    }
}

bool KWinNightLight::saveUserValues() {
    // A config that cannot be read counts as empty: the entries are then saved as absent, and
    // giving them back removes them.
    KConfigText file(readFile(config_).value_or(""));
    Values values;
    for (const char* key : keys)
        values[key] = file.value(group, key);
    std::error_code error;
    std::filesystem::create_directories(saved_.parent_path(), error);
    // On failure userValues_ stays unset and write() stops before it touches kwinrc.
    if (!writeFileAtomically(saved_, format(values))) {
        std::fprintf(stderr,
                     "Zelvane: cannot keep KDE's night light settings in %s; leaving them "
                     "alone\n",
                     saved_.c_str());
        return false;
    }
    userValues_ = std::move(values);
    return true;
}

// Compares, edits the text, writes the file and then notifies, in that order. Keys in `except`
// stay as they are in the file.
void KWinNightLight::apply(const Values& values, const std::set<std::string>& except) {
    std::optional<std::string> before = readFile(config_);
    KConfigText file(before.value_or(""));
    std::string changed;
    for (auto& [key, value] : values) {
        // The comparison covers absence too: an entry missing on both sides is equal and needs no
        // edit.
        if (except.count(key) || file.value(group, key) == value) continue;
        file.set(group, key, value);
        // The names as plain bytes: GVariant's b'…' form would add a terminating zero.
        std::string bytes;
        // `Mode` becomes `@ay [77, 111, 100, 101]`. The unsigned type keeps bytes above 127 from
        // turning into negative numbers.
        for (unsigned char c : key)
            bytes += (bytes.empty() ? "" : ", ") + std::to_string(c);
        changed += std::string(changed.empty() ? "" : ", ") + "@ay [" + bytes + "]";
    }
    if (changed.empty()) return; // setters compare, then write
    std::error_code error;
    std::filesystem::create_directories(config_.parent_path(), error);
    // KWin reads the entries from disk when told, so the signal must not go out before the file is
    // in place.
    if (!writeFileAtomically(config_, file.text())) return;
    // What KConfig sends for a notifying write: KWin's config watcher reloads the group.
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    // With only Mode changed this reads `({'NightColor': [@ay [77, 111, 100, 101]]},)`: a map from
    // the group to the names of its changed entries, as byte strings.
    Variant arguments =
        parseVariant(nullptr, "({'" + std::string(group) + "': [" + changed + "]},)");
    if (!arguments) return;
    GError* failure = nullptr;
    gio()->g_dbus_connection_emit_signal(bus, nullptr, "/kwinrc", "org.kde.kconfig.notify",
                                         "ConfigChanged", arguments.get(), &failure);
    if (failure) gio()->g_error_free(failure);
    // Emitting only queues the signal; without the flush a process that exits right after
    // restore() could lose it.
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void KWinNightLight::write(const Look& look, const std::function<double(DisplayID)>&) {
    if (leftToDesktop()) return;
    if (!userValues_ && !saveUserValues()) return; // never write what cannot be given back
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    Values values{
        {"Active", "true"}, {"Mode", "Constant"}, {"NightTemperature", std::to_string(kelvin)}};
    // What leftToDesktop() later expects to find in the file.
    for (auto& [key, value] : values)
        written_[key] = *value;
    apply(values, {});
}

void KWinNightLight::preview(const Look& look, const std::function<double(DisplayID)>&) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    // The annotation is needed: a bare number would parse as int32 and not match a uint32
    // parameter.
    Variant arguments = parseVariant(nullptr, "(uint32 " + std::to_string(kelvin) + ",)");
    if (!arguments) return;
    // Set so that endPreview() sends a stop only after a preview was sent.
    previewing_ = true;
    // No reply is awaited: the preview is a hint to KWin, not a setting.
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "preview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                  nullptr, nullptr, nullptr);
}

void KWinNightLight::endPreview() {
    GDBusConnection* bus = sessionBus();
    if (!bus || !previewing_) return;
    previewing_ = false;
    Variant arguments = parseVariant(nullptr, "()");
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "stopPreview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  -1, nullptr, nullptr, nullptr);
    // This can be the last thing before exit, and the call above is only queued.
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

bool KWinNightLight::leftToDesktop() {
    // Nothing of ours is in the file, so there is nothing to compare and the earlier verdict
    // stands.
    if (written_.empty()) return !changedByUser_.empty();
    bool before = !changedByUser_.empty();
    KConfigText file(readFile(config_).value_or(""));
    // An entry that was deleted reads as absent, which also differs from the written value and
    // counts as the user's change.
    for (auto& [key, value] : written_)
        if (file.value(group, key) != value) changedByUser_.insert(key);
    if (!before && !changedByUser_.empty())
        std::fputs("Zelvane: KDE's night light was changed in its settings; leaving it to the "
                   "desktop\n",
                   stderr);
    return !changedByUser_.empty();
}

void KWinNightLight::restore() {
    // Comes before the early return, since a preview can run without any write() and so without
    // saved values.
    endPreview();
    if (!userValues_) return;
    // Has to look at the file before apply() puts the user's values there.
    leftToDesktop(); // an entry the user changed since is theirs now
    apply(*userValues_, changedByUser_);
    std::error_code error;
    std::filesystem::remove(saved_, error);
    userValues_.reset();
    // Otherwise the next check would take the values just given back for edits by the user.
    written_.clear();
}

std::optional<unsigned> KWinNightLight::currentTemperature(Interface interface) {
    auto reply =
        callSession("org.kde.KWin", path(interface), "org.freedesktop.DBus.Properties", "Get",
                    "('" + std::string(name(interface)) + "', 'currentTemperature')");
    if (!reply) return std::nullopt;
    // The same double wrapping as in any Properties.Get reply: the tuple's child is a box with the
    // number inside. The type is checked before it is read.
    Variant boxed(gio()->g_variant_get_child_value(reply->get(), 0));
    Variant value(gio()->g_variant_get_variant(boxed.get()));
    if (!gio()->g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return gio()->g_variant_get_uint32(value.get());
}

} // namespace zelvane
