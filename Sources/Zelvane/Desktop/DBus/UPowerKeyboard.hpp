#pragma once

#include "Bus.hpp"
#include "KeyboardClient.hpp"

#include <QDBusConnection>
#include <memory>

namespace zelvane {

// UPower's keyboard backlight on the system bus, brightness as a fraction of its maximum.
class UPowerKeyboard : public KeyboardClient {
  public:
    explicit UPowerKeyboard(QDBusConnection system);
    ~UPowerKeyboard() override;

    std::optional<std::vector<std::uint64_t>> keyboardIDs() override;
    std::optional<float> brightness(std::uint64_t keyboard) override;
    std::optional<bool> setBrightness(float level, std::uint64_t keyboard) override;

  private:
    QDBusConnection bus_;
    int maximum_ = 0;
    int current_ = 0;
    std::unique_ptr<Bus::SignalRelay> changed_;
};

} // namespace zelvane
