/*
 * Maps a night level to a display look, and a look to red, green and blue factors. Warmth::look
 * picks two neighbouring stages of the chosen strength and blends them with Look::interpolate;
 * Look::channels then converts the temperature through ColorTemperature::rgb and scales by
 * brightness. The stage tables are constant and shared by reference.
 */
#include "Look.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

double clamp01(double value) {
    return value <= 0 ? 0 : std::min(value, 1.0);
}
double clamp255(double value) {
    return value <= 0 ? 0 : std::min(value, 255.0);
}

// Raw green and blue at 6500 K: dividing by them makes 6500 K exactly neutral.
constexpr double greenAt6500 = 254.11008387561782;
constexpr double blueAt6500 = 250.0419083427406;

// The index is the night level, 0 to 3. Each table starts at 6500 K and full brightness, so level
// 0 is neutral at any strength.
const std::array<Look, 4> gentleStages{{{6500, 1.0}, {4000, 1.0}, {3400, 0.95}, {2700, 0.85}}};
const std::array<Look, 4> mediumStages{{{6500, 1.0}, {3400, 1.0}, {2700, 0.9}, {1900, 0.75}}};
const std::array<Look, 4> strongStages{{{6500, 1.0}, {3000, 1.0}, {2300, 0.85}, {1500, 0.65}}};

} // namespace

RGB ColorTemperature::raw(double kelvin) {
    // Hundreds of kelvin, held within 10 to 400, which keeps the first logarithm's argument
    // positive.
    double t = kelvin <= 1000 ? 10 : kelvin > 40000 ? 400 : kelvin / 100;
    double red, green, blue;
    if (t <= 66) {
        red = 255;
        green = 99.4708025861 * std::log(t) - 161.1195681661;
    } else {
        red = 329.698727446 * std::pow(t - 60, -0.1332047592);
        green = 288.1221695283 * std::pow(t - 60, -0.0755148492);
    }
    if (t >= 66)
        blue = 255;
    else if (t <= 19)
        blue = 0;
    else
        blue = 138.5177312231 * std::log(t - 10) - 305.0447927307;
    return {clamp255(red), clamp255(green), clamp255(blue)};
}

RGB ColorTemperature::rgb(double kelvin) {
    RGB raw = ColorTemperature::raw(kelvin);
    // Above 6500 K a quotient can pass 1: at 6600 K blue is 255 / 250.04, so it is capped.
    return {std::min(raw.r / 255, 1.0), std::min(raw.g / greenAt6500, 1.0),
            std::min(raw.b / blueAt6500, 1.0)};
}

RGB Look::channels() const {
    RGB factors = ColorTemperature::rgb(kelvin);
    return {factors.r * brightness, factors.g * brightness, factors.b * brightness};
}

Look Look::interpolate(const Look& from, const Look& to, double fraction) {
    double t = clamp01(fraction);
    // Halfway from 6500 K to 4000 K is about 201.9 mired, or 4952 K, not 5250 K.
    double mired = from.mired() + (to.mired() - from.mired()) * t;
    return {1'000'000.0 / mired, from.brightness + (to.brightness - from.brightness) * t};
}

std::optional<Warmth> Warmth::fromText(std::string_view text) {
    for (Warmth warmth : allCases)
        if (warmth.text() == text) return warmth;
    return std::nullopt;
}

std::string_view Warmth::text() const {
    switch (value_) {
    case gentle:
        return "gentle";
    case medium:
        return "medium";
    case strong:
        return "strong";
    }
    return "medium";
}

const std::array<Look, 4>& Warmth::stages() const {
    switch (value_) {
    case gentle:
        return gentleStages;
    case strong:
        return strongStages;
    case medium:
        break;
    }
    return mediumStages;
}

Look Warmth::look(double at) const {
    double x = at <= 0 ? 0 : std::min(at, 3.0);
    // A NaN passes through the clamp above, and converting it to int would be undefined, so it
    // becomes level 0 first.
    if (std::isnan(at)) x = 0;
    // Capped at 2 so that i + 1 stays in the table: level 3 gives i = 2 and t = 1, the last stage
    // exactly.
    int i = std::min(int(x), 2);
    double t = clamp01(x - i);
    return Look::interpolate(stages()[i], stages()[i + 1], t);
}

} // namespace zelvane
