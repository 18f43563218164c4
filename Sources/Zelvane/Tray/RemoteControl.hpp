#pragma once

#include "Calendar.hpp"
#include "RunLoop.hpp"
#include "SunCalc.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvane {

class Engine;

// What scripts, keys and status bars see of the program: the properties of the interface
// org.zelvane.Zelvane1, as the menu shows them.
struct ControlState {
    double level = 0;                 // the night level, 0 to 3 (not reduced for a pause)
    std::uint32_t temperature = 6500; // kelvin of the look the screens get (the day's while paused)
    double brightness = 1;            // factor 0 to 1 of that look
    std::string phase = "day";        // day, evening, before bed, night, morning
    bool paused = false;
    std::int64_t pausedUntil = 0;          // Unix seconds; 0 when not paused
    std::string sunset, bedtime, sunrise;  // "HH:MM" of the night the menu's times line shows
    std::string bedtimeSource = "default"; // learned, fixed, default
    std::string backend;                   // how the looks reach the screens, as `--gamma` says
    bool operator==(const ControlState&) const = default;
};

// A value of a property or an argument as the bus carries it: b, u, x, d or s.
using BusValue = std::variant<bool, std::uint32_t, std::int64_t, double, std::string>;
using BusProperties = std::vector<std::pair<std::string, BusValue>>;

// The properties by name, in the interface's order.
BusProperties busProperties(const ControlState& state);
// Sets the named properties (names it does not know, or of another type, are passed over).
void applyBusProperties(ControlState& state, const BusProperties& properties);

// A D-Bus error: its name and a message for a person.
struct BusError {
    std::string name;
    std::string message;
    bool operator==(const BusError&) const = default;
};
// Absent when the method did what it was asked.
using BusResult = std::optional<BusError>;
constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// The line for a person: "Night - 1900K, 75% brightness; bedtime 23:30 (learned)".
std::string statusLine(const ControlState& state, const Calendar& calendar);

// The checks of the methods' arguments, shared with the command line: the reason a value is
// refused, or absent for a good one.
namespace ControlArguments {
// Minutes of a pause: 1 to a week.
std::optional<std::string> checkPause(std::uint32_t minutes);
// "LAT,LON" in decimal degrees on the Earth.
std::optional<Coordinates> parsePlace(std::string_view text);
std::string placeRefused(std::string_view text);
} // namespace ControlArguments

// The interface org.zelvane.Zelvane1 without any toolkit: its methods do what the menu's
// items do, its properties come from the engine's snapshot and settings. A binding puts it on
// a bus (ControlService); the command line reads the same properties from an engine of its own
// when no copy runs.
class RemoteControl {
  public:
    static constexpr const char* busName = "org.zelvane.Zelvane";
    static constexpr const char* objectPath = "/org/zelvane/Zelvane";
    static constexpr const char* interfaceName = "org.zelvane.Zelvane1";
    static constexpr std::uint32_t longestPause = 7 * 24 * 60; // minutes

    // `backend` names the screens' way when asked.
    RemoteControl(std::shared_ptr<Engine> engine, RunLoop& runLoop,
                  std::function<std::string()> backend);
    ~RemoteControl();
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    ControlState state() const;

    // The methods, each as the menu's item (or the command line's word) does it.
    BusResult pause(std::uint32_t minutes);
    void pauseUntilMorning();
    void resume();
    // Paused: back on; otherwise off until the morning.
    void toggle();
    void preview();
    BusResult setWarmth(const std::string& warmth);
    BusResult setBedtime(const std::string& bedtime); // "auto" or one of the menu's "HH:MM"
    BusResult setBrightness(const std::string& display, double value);
    BusResult setLocation(const std::string& place); // "auto" or "LAT,LON"
    // A method by its name on the bus, its arguments checked against its signature.
    BusResult call(std::string_view method, const std::vector<BusValue>& arguments);

    // Told of the properties that changed since it was last told, soon after a change of the
    // engine's and never more often (a glide's frames change none).
    std::function<void(const BusProperties& changed)> onPropertiesChanged;

  private:
    void engineChanged();
    void publish();

    std::shared_ptr<Engine> engine_;
    RunLoop& runLoop_;
    std::function<std::string()> backend_;
    ControlState published_;
    Handle observing_, publishing_;
};

} // namespace zelvane
