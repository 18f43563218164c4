#pragma once

#include "AppearanceDriver.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelvane {

// The system appearance: the platform's direct functions when present, else the stored
// preference and the scripted fallback. The functions are looked up once. Answers come on the
// main thread, at once or later, and none after this object has gone.
class DarkMode {
  public:
    using Answer = AppearanceDriver::Answer;

    explicit DarkMode(AppearanceDriver& driver) : driver_(driver) {}

    void isOn(Answer done);
    // Answers true when the switch took.
    void set(bool dark, Answer done);

  private:
    using Use = std::function<void(const AppearanceDriver::Functions&)>;
    void withFunctions(Use use);

    struct Lookup {
        std::optional<AppearanceDriver::Functions> functions;
        std::vector<Use> waiting; // for the look-up under way
    };

    AppearanceDriver& driver_;
    std::shared_ptr<Lookup> lookup_ = std::make_shared<Lookup>();
};

} // namespace zelvane
