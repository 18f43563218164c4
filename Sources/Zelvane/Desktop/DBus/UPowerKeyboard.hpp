#pragma once

#include "DBus.hpp"
#include "KeyboardClient.hpp"

namespace zelvane {

// UPower's keyboard backlight on the system bus, brightness as a fraction of its maximum.
class UPowerKeyboard : public KeyboardClient {
  public:
    explicit UPowerKeyboard(DBus::Connection& system);
    ~UPowerKeyboard() override;

    std::optional<std::vector<std::uint64_t>> keyboardIDs() override;
    std::optional<float> brightness(std::uint64_t keyboard) override;
    std::optional<bool> setBrightness(float level, std::uint64_t keyboard) override;

  private:
    DBus::Message kbdBacklight(const char* member) const;

    DBus::Connection& bus_;
    int maximum_ = 0;
    int current_ = 0;
    Handle changed_;
};

} // namespace zelvane
