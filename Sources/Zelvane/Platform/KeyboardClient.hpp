#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zelvane {

// The keyboard backlight service. Every method may be missing on a platform: a missing one
// answers absent (or false for the switch) and does nothing.
class KeyboardClient {
  public:
    virtual ~KeyboardClient() = default;

    virtual std::optional<std::vector<std::uint64_t>> keyboardIDs() = 0;
    virtual std::optional<float> brightness(std::uint64_t keyboard) = 0; // 0 to 1
    virtual std::optional<bool> setBrightness(float level, std::uint64_t keyboard) = 0;
    virtual std::optional<bool> isAutoBrightnessEnabled(std::uint64_t keyboard) = 0;
    // False when the method is missing.
    virtual bool enableAutoBrightness(bool enabled, std::uint64_t keyboard) = 0;
};

} // namespace zelvane
