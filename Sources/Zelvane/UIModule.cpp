// The UI module's exported entry points; everything else in it stays hidden.
#include "AppDelegate.hpp"

#define ZELVANE_EXPORT __attribute__((visibility("default")))

extern "C" ZELVANE_EXPORT int zelvaneApplication(int argc, char** argv) {
    return zelvane::zelvaneApplicationMain(argc, argv);
}

extern "C" ZELVANE_EXPORT int zelvaneDumpMenu(int argc, char** argv) {
    return zelvane::zelvaneDumpMenuMain(argc, argv);
}

extern "C" ZELVANE_EXPORT int zelvaneMenuWindow(int argc, char** argv) {
    return zelvane::zelvaneMenuWindowMain(argc, argv);
}
