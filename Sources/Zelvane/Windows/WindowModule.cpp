// The window module's exported entry point: the windows that the running copy opens as
// processes of their own, with Qt's widgets; everything else in it stays hidden.
#include "Log.hpp"
#include "MenuWindow.hpp"

#define ZELVANE_EXPORT __attribute__((visibility("default")))

extern "C" ZELVANE_EXPORT int zelvaneMenuWindow(int argc, char** argv) {
    zelvane::Log::useArguments(argc, argv);
    return zelvane::runMenuWindow(argc, argv);
}
