/*
 * Answers commands by name and reports the engine's state as named properties. A call is matched
 * by name and argument types, its values are checked, and only then is the engine asked to change;
 * a refusal comes back as a BusError. In the other direction, a notice from the engine posts one
 * publish to the run loop, which takes a fresh state, compares it with the last one published and
 * passes on the differences. One table of names and members serves both writing and reading
 * properties, so the two cannot drift apart.
 */
#include "RemoteControl.hpp"

#include "Engine.hpp"
#include "MenuController.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace zelvane {

namespace {

std::string bedtimeSourceText(const BedtimeSource& source) {
    switch (source.kind) {
    case BedtimeSource::learned:
        return "learned";
    case BedtimeSource::manual:
        return "fixed";
    case BedtimeSource::standard:
        break;
    }
    return "default";
}

// Pads both parts to two digits, so 30 gives "00:30" and 1410 gives "23:30"; setBedtime compares a
// caller's text with exactly this form.
std::string clockText(int minutes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

// A property's member of the state, by name.
template <class Visit> void eachProperty(ControlState& state, Visit visit) {
    // This order is the order busProperties lists. Each member's type must be one of BusValue's
    // alternatives, because applyBusProperties accepts a value only when it holds that exact type.
    visit("Level", state.level);
    visit("Temperature", state.temperature);
    visit("Brightness", state.brightness);
    visit("Phase", state.phase);
    visit("Paused", state.paused);
    visit("PausedUntil", state.pausedUntil);
    visit("Sunset", state.sunset);
    visit("Bedtime", state.bedtime);
    visit("Sunrise", state.sunrise);
    visit("BedtimeSource", state.bedtimeSource);
    visit("Backend", state.backend);
}

// A decimal number as people write one: digits, a point and digits, a sign in front.
std::optional<double> decimal(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // from_chars accepts a leading minus but no plus, so the plus has to go before parsing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    size_t point = digits.find('.');
    auto allDigits = [](std::string_view part) {
        for (char c : part)
            if (c < '0' || c > '9') return false;
        return true;
    };
    std::string_view whole = digits.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : digits.substr(point + 1);
    // from_chars alone would also take "1e5", "inf", ".5" and "5."; these checks demand digits
    // before the point and, if there is a point, after it.
    if (whole.empty() || !allDigits(whole) || !allDigits(fraction) ||
        (point != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large for a double, which from_chars reports as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

BusError invalid(std::string message) {
    return {invalidArgs, std::move(message)};
}

} // namespace

BusProperties busProperties(const ControlState& state) {
    BusProperties properties;
    // eachProperty needs a state it may write to, so the const one is copied first.
    ControlState copy = state;
    eachProperty(copy, [&](const char* name, auto& member) {
        properties.emplace_back(name, BusValue(member));
    });
    return properties;
}

void applyBusProperties(ControlState& state, const BusProperties& properties) {
    for (const auto& [name, value] : properties) {
        eachProperty(state, [&](const char* known, auto& member) {
            using Member = std::decay_t<decltype(member)>;
            // Asking for the type first keeps std::get from throwing; on a mismatch the member
            // keeps the value it had.
            if (name == known && std::holds_alternative<Member>(value))
                member = std::get<Member>(value);
        });
    }
}

std::string statusLine(const ControlState& state, const Calendar& calendar) {
    std::string text;
    if (state.paused) {
        text = "Off until " +
               MenuController::clock(instantFromSeconds(double(state.pausedUntil)), calendar);
    } else {
        text = state.phase;
        if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
        // Rounds to the nearest hundred kelvin: 1949 / 100.0 is 19.49, rounds to 19 and prints
        // "1900K". Dividing by an integer 100 would cut 1960 down to 1900 instead of giving 2000.
        text += " - " + std::to_string(std::lround(state.temperature / 100.0) * 100) + "K";
        // From 0.995 up the percentage would round to 100, so full brightness goes unmentioned;
        // 0.75 prints "75% brightness".
        if (state.brightness < 0.995)
            text += ", " + std::to_string(std::lround(state.brightness * 100)) + "% brightness";
    }
    return text + "; bedtime " + state.bedtime + " (" + state.bedtimeSource + ")";
}

std::optional<std::string> ControlArguments::checkPause(std::uint32_t minutes) {
    if (minutes >= 1 && minutes <= RemoteControl::longestPause) return std::nullopt;
    return "a pause lasts 1 to " + std::to_string(RemoteControl::longestPause) +
           " minutes (a week), not " + std::to_string(minutes);
}

std::optional<Coordinates> ControlArguments::parsePlace(std::string_view text) {
    // Splits at the first comma; a second one stays in the longitude, where decimal refuses it, so
    // "52,5,13,4" is no place.
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto latitude = decimal(text.substr(0, comma));
    auto longitude = decimal(text.substr(comma + 1));
    if (!latitude || !longitude || !onTheEarth(*latitude, *longitude)) return std::nullopt;
    return Coordinates{*latitude, *longitude};
}

// Meant for text parsePlace has refused: it repeats the parsing only to tell which step failed.
// Two good numbers, as in "95,10", mean the range was at fault; otherwise the form was.
std::string ControlArguments::placeRefused(std::string_view text) {
    size_t comma = text.find(',');
    if (comma != std::string_view::npos && decimal(text.substr(0, comma)) &&
        decimal(text.substr(comma + 1)))
        return "'" + std::string(text) +
               "' is not on the Earth: the latitude lies within -90 and 90 degrees, the "
               "longitude within -180 and 180";
    return "'" + std::string(text) +
           "' is not a place: give LAT,LON in decimal degrees (north and east positive, such "
           "as 52.52,13.405), or auto";
}

RemoteControl::RemoteControl(std::shared_ptr<Engine> engine, RunLoop& runLoop,
                             std::function<std::string()> backend)
    : engine_(std::move(engine)), runLoop_(runLoop), backend_(std::move(backend)) {
    // The baseline is taken before observing starts, so the first publish reports only what
    // changed since construction. This already calls backend, which must therefore work by now.
    published_ = state();
    observing_ = engine_->observe([this] { engineChanged(); });
}

RemoteControl::~RemoteControl() = default;

ControlState RemoteControl::state() const {
    Engine& engine = *engine_;
    const Snapshot& snapshot = *engine.snapshot();
    Calendar calendar = engine.calendar();
    // What the screens are given: a pause shows the day.
    Look look = snapshot.pausedUntil ? Look::day : snapshot.look;
    NightPlan plan = engine.upcomingPlan();
    ControlState state;
    state.level = snapshot.level;
    state.temperature = std::uint32_t(std::lround(look.kelvin));
    state.brightness = look.brightness;
    state.phase = phaseName(snapshot.phase);
    // phaseName gives the menu's capitalised form; the property is lower case ("before bed"), and
    // statusLine restores the first capital.
    for (char& c : state.phase)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    state.paused = snapshot.pausedUntil.has_value();
    // Without a pause the field keeps its default of 0; fractions of a second are dropped
    // downwards.
    if (snapshot.pausedUntil)
        state.pausedUntil = std::int64_t(std::floor(secondsSince1970(*snapshot.pausedUntil)));
    state.sunset = MenuController::clock(plan.sunset, calendar);
    state.bedtime = MenuController::clock(plan.bedtime, calendar);
    state.sunrise = MenuController::clock(plan.sunrise, calendar);
    state.bedtimeSource = bedtimeSourceText(snapshot.bedtimeSource);
    // Calling an empty std::function would throw, so without a backend the property stays an empty
    // string.
    if (backend_) state.backend = backend_();
    return state;
}

BusResult RemoteControl::pause(std::uint32_t minutes) {
    if (auto refused = ControlArguments::checkPause(minutes)) return invalid(*refused);
    // The engine takes an end instant, not a length: 90 minutes become 5400 seconds added to its
    // own clock.
    engine_->pause(engine_->now() + 60.0 * minutes);
    return std::nullopt;
}

void RemoteControl::pauseUntilMorning() {
    engine_->pauseUntilMorning();
}

void RemoteControl::resume() {
    engine_->resume();
}

void RemoteControl::toggle() {
    if (engine_->snapshot()->pausedUntil)
        engine_->resume();
    else
        engine_->pauseUntilMorning();
}

void RemoteControl::preview() {
    engine_->preview();
}

BusResult RemoteControl::setWarmth(const std::string& warmth) {
    auto chosen = Warmth::fromText(warmth);
    if (!chosen) return invalid("warmth is gentle, medium or strong, not '" + warmth + "'");
    engine_->setWarmth(*chosen);
    return std::nullopt;
}

BusResult RemoteControl::setBedtime(const std::string& bedtime) {
    if (bedtime == "auto") {
        // An absent value clears the fixed bedtime rather than setting one.
        engine_->setBedtime(std::nullopt);
        return std::nullopt;
    }
    std::string choices;
    for (int minutes : MenuController::bedtimeChoices) {
        // The text must match a choice exactly: "00:30" sets 30, while "0:30" and "21:15" are
        // refused.
        if (clockText(minutes) == bedtime) {
            engine_->setBedtime(minutes);
            return std::nullopt;
        }
        // Collected for the error message; the list is complete when it is used, as the loop only
        // runs out when nothing matched.
        choices += (choices.empty() ? "" : ", ") + clockText(minutes);
    }
    return invalid("bedtime is auto or one of the menu's times (" + choices + "), not '" + bedtime +
                   "'");
}

BusResult RemoteControl::setBrightness(const std::string& display, double value) {
    // Checked before the displays, so this error comes back whatever name or value was given.
    if (LookOutput* desktop = engine_->desktopOutput(); desktop && !desktop->takesBrightness())
        return BusError{"org.freedesktop.DBus.Error.NotSupported",
                        "brightness is not available with " + desktop->desktop() +
                            "'s night light"};
    DisplayDriver& displays = engine_->displays();
    std::string names;
    for (DisplayID id : Gamma::onlineDisplays(displays)) {
        std::string name = Gamma::name(displays, id);
        // The first online display with the name decides the result; the names passed over are
        // kept for the message below.
        if (name != display) {
            names += (names.empty() ? "" : ", ") + name;
            continue;
        }
        // The menu's slider runs from 30 % to full.
        if (!(value >= 0.3 && value <= 1.0))
            return invalid("brightness lies within 0.3 and 1, not " + std::to_string(value));
        engine_->setBrightness(value, id);
        return std::nullopt;
    }
    return invalid("no display is named '" + display + "' (" +
                   (names.empty() ? "no display is online" : "online: " + names) + ")");
}

BusResult RemoteControl::setLocation(const std::string& place) {
    if (place == "auto") {
        engine_->setLocation(std::nullopt);
        return std::nullopt;
    }
    auto parsed = ControlArguments::parsePlace(place);
    if (!parsed) return invalid(ControlArguments::placeRefused(place));
    engine_->setLocation(*parsed);
    return std::nullopt;
}

BusResult RemoteControl::call(std::string_view method, const std::vector<BusValue>& arguments) {
    // Each method with its signature, as the interface declares it.
    auto takes = [&](auto... types) {
        // The sample values passed in only carry their types. Comparing the count first keeps the
        // indexing below within the vector; with no types the fold is true, so takes() means "no
        // arguments".
        if (arguments.size() != sizeof...(types)) return false;
        size_t i = 0;
        return (std::holds_alternative<decltype(types)>(arguments[i++]) && ...);
    };
    // std::get throws on another type, so this may be used only after takes has confirmed a string
    // at that position.
    auto text = [&](size_t i) { return std::get<std::string>(arguments[i]); };
    std::string name(method);
    if (name == "Pause" && takes(std::uint32_t{}))
        return pause(std::get<std::uint32_t>(arguments[0]));
    for (auto [known, command] : {std::pair{"PauseUntilMorning", &RemoteControl::pauseUntilMorning},
                                  {"Resume", &RemoteControl::resume},
                                  {"Toggle", &RemoteControl::toggle},
                                  {"Preview", &RemoteControl::preview}}) {
        // A known name with arguments is passed over here too and reaches the list below, which
        // answers with a type error.
        if (name != known || !takes()) continue;
        (this->*command)();
        return std::nullopt;
    }
    if (name == "SetWarmth" && takes(std::string{})) return setWarmth(text(0));
    if (name == "SetBedtime" && takes(std::string{})) return setBedtime(text(0));
    if (name == "SetBrightness" && takes(std::string{}, double{}))
        return setBrightness(text(0), std::get<double>(arguments[1]));
    if (name == "SetLocation" && takes(std::string{})) return setLocation(text(0));
    // Reaching this with a known name means its arguments did not fit. A newly added method has to
    // be listed here as well, or a call with wrong arguments would be answered as an unknown
    // method.
    for (const char* known : {"Pause", "PauseUntilMorning", "Resume", "Toggle", "Preview",
                              "SetWarmth", "SetBedtime", "SetBrightness", "SetLocation"})
        if (name == known) return invalid(name + " was called with arguments of other types");
    return BusError{"org.freedesktop.DBus.Error.UnknownMethod",
                    "no method " + name + " in " + interfaceName};
}

void RemoteControl::engineChanged() {
    // Told once for whatever changed in this turn of the loop.
    if (!publishing_) publishing_ = runLoop_.post([this] { publish(); });
}

void RemoteControl::publish() {
    Handle done = std::move(publishing_); // a change from here on posts again
    ControlState now = state();
    BusProperties changed, before = busProperties(published_);
    // Compares name and value together. Both lists hold the same names, so a pair missing from the
    // old one is a changed value: going from 6500 to 1900 kelvin reports Temperature with 1900.
    for (auto& property : busProperties(now))
        if (std::find(before.begin(), before.end(), property) == before.end())
            changed.push_back(property);
    // Stored before the callback runs, so a publish caused by it compares with what is being
    // reported now. It is stored even when no callback is set.
    published_ = now;
    if (!changed.empty() && onPropertiesChanged) onPropertiesChanged(changed);
}

} // namespace zelvane
