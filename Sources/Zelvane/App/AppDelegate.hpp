#pragma once

#include <memory>

namespace zelvane {

class Guardian;
class SingleInstance;

// The application mode: wires the store, the extension copy, the engine, the menu, the
// server, the first-launch login item and the termination signals together, and on quit
// gives every display its tables back.
class AppDelegate {
  public:
    // Without a session bus the engine and the server run without a tray icon. Without a
    // graphical session the desktop's appearance is left alone (no display: no desktop).
    // `guardian`, when given, is armed while the screens are ours and released at the end.
    // Only a copy that holds the single-instance lock takes the desktop's night light over;
    // later copies asking at the instance's socket are answered while it runs.
    explicit AppDelegate(SingleInstance& instance, Guardian* guardian = nullptr);
    ~AppDelegate();

    // Builds and starts everything, the opening look first.
    void start();
    // Runs the event loop until a quit (the menu's, or a terminating signal); its status.
    int run();
    // Gives the screens their own colours back.
    void stop();

  private:
    struct Parts;
    static void finishLaunching(Parts& parts);
    std::unique_ptr<Parts> parts_;
};

// Entry points of the UI module, opened by the executable at run time.
extern "C" int zelvaneApplicationMain(int argc, char** argv);
extern "C" int zelvaneDumpMenuMain(int argc, char** argv);

} // namespace zelvane
