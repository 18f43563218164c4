#pragma once

// Looks read back from the gamma ramps a display server was sent.
#include "Look.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace zelvane::testing {

// The last entry of each of the three ramps (red, green, then blue), as factors of full scale.
inline RGB top(const std::vector<std::uint16_t>& ramps) {
    size_t size = ramps.size() / 3;
    return {ramps[size - 1] / 65535.0, ramps[2 * size - 1] / 65535.0,
            ramps[3 * size - 1] / 65535.0};
}

// Every channel within `tolerance` of the other look's.
inline bool near(RGB a, RGB b, double tolerance = 0.002) {
    return std::fabs(a.r - b.r) < tolerance && std::fabs(a.g - b.g) < tolerance &&
           std::fabs(a.b - b.b) < tolerance;
}

} // namespace zelvane::testing
