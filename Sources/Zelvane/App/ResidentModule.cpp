// The resident module's exported entry points (the application and the menu dump, on sd-event
// and sd-bus); everything else in it stays hidden.
#include "AppDelegate.hpp"

#define ZELVANE_EXPORT __attribute__((visibility("default")))

extern "C" ZELVANE_EXPORT int zelvaneApplication(int argc, char** argv) {
    return zelvane::zelvaneApplicationMain(argc, argv);
}

extern "C" ZELVANE_EXPORT int zelvaneDumpMenu(int argc, char** argv) {
    return zelvane::zelvaneDumpMenuMain(argc, argv);
}
