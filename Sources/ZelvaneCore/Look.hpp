#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zelvane {

// Red, green and blue factors, each 0 to 1 (or 0 to 255 for raw colours).
struct RGB {
    double r = 0, g = 0, b = 0;
    bool operator==(const RGB&) const = default;
};

// A display look: a colour temperature with a brightness factor.
struct Look {
    double kelvin = 6500;  // kelvin
    double brightness = 1; // factor 0 to 1

    static const Look day;

    double mired() const { return 1'000'000.0 / kelvin; }

    // Red, green and blue factors of the temperature, scaled by the brightness.
    RGB channels() const;

    // Linear in mired (equal steps look like equal steps of warmth), linear in brightness.
    static Look interpolate(const Look& from, const Look& to, double fraction);

    bool operator==(const Look&) const = default;
};

inline const Look Look::day{6500, 1.0};

namespace ColorTemperature {
// A fitted black-body colour on the 0 to 255 scale.
RGB raw(double kelvin);
// Channel factors at full brightness; 6500 K is exactly (1, 1, 1).
RGB rgb(double kelvin);
} // namespace ColorTemperature

// The user's chosen strength of the night look.
class Warmth {
  public:
    enum Value { gentle, medium, strong };

    constexpr Warmth(Value value) : value_(value) {}
    static std::optional<Warmth> fromText(std::string_view text);
    static const std::array<Warmth, 3> allCases;

    constexpr Value value() const { return value_; }
    std::string_view text() const;
    // The four looks for the levels 0 to 3.
    const std::array<Look, 4>& stages() const;
    int nightKelvin() const { return int(stages()[3].kelvin); }
    // The look at a night level, interpolated between the stages.
    Look look(double at) const;

    constexpr bool operator==(const Warmth&) const = default;

  private:
    Value value_;
};

inline const std::array<Warmth, 3> Warmth::allCases{Warmth::gentle, Warmth::medium, Warmth::strong};

} // namespace zelvane
