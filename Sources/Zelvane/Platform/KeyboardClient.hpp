#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zelvane {

// The keyboard backlight service. A method the service lacks answers absent and does
// nothing.
class KeyboardClient {
  public:
    virtual ~KeyboardClient() = default;

    virtual std::optional<std::vector<std::uint64_t>> keyboardIDs() = 0;
    virtual std::optional<float> brightness(std::uint64_t keyboard) = 0; // 0 to 1
    virtual std::optional<bool> setBrightness(float level, std::uint64_t keyboard) = 0;
};

} // namespace zelvane
