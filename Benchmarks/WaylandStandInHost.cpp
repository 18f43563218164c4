// The Wayland compositor stand-in for the benchmark scripts, with two outputs that take gamma
// tables (a second client's control fails, as in wlroots): prints its socket's path, then
// serves until its standard input closes.
#include "WaylandStandIn.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
    zelvane::testing::WaylandStandIn compositor;
    compositor.addOutput("HDMI-A-1", 256);
    compositor.addOutput("DP-1", 1024);
    std::printf("%s\n", compositor.socket().c_str());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
