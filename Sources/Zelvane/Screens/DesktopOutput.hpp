#pragma once

#include "LookOutput.hpp"

namespace zelvane {

// The output that drives a desktop's own night light. Made, it only reads the desktop: only
// the copy of the program that holds the single-instance lock takes it over and writes.
class DesktopOutput : public LookOutput {
  public:
    // Gives back what a run that ended without doing so left, where the desktop still shows
    // what that run wrote (a change the user made meanwhile stays and leaves the night light
    // to the desktop), then writes the looks from now on.
    virtual void takeOver() = 0;
    // Reads again what the desktop says of its night light: its pause, whether it can tint.
    virtual void refresh() {}
};

} // namespace zelvane
