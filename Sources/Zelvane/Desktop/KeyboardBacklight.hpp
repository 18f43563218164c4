#pragma once

#include "KeyboardClient.hpp"

#include <cstdint>
#include <optional>

namespace zelvane {

// The keyboard backlight: usable only with a client that reports a keyboard; every operation
// is a silent no-op otherwise, or when its method is missing.
class KeyboardBacklight {
  public:
    explicit KeyboardBacklight(KeyboardClient* client);

    KeyboardClient* client() const { return client_; }
    std::optional<std::uint64_t> keyboard() const { return keyboard_; }
    bool usable() const { return client_ && keyboard_; }

    std::optional<float> brightness() const;
    bool setBrightness(float level);

  private:
    KeyboardClient* client_;
    std::optional<std::uint64_t> keyboard_;
};

} // namespace zelvane
