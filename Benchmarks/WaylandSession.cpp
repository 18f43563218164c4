// A Wayland session for the idle-cost benchmark: the compositor stand-in with two outputs that
// grant gamma control, as a wlroots compositor does. Prints its socket's path, then for each
// line read on standard input the tables each output has received so far ("HDMI-A-1 3 DP-1 3");
// ends at the end of its input.
// Usage: WaylandSession
#include "WaylandStandIn.hpp"

#include <iostream>
#include <string>

using zelvane::testing::WaylandStandIn;

int main() {
    WaylandStandIn compositor;
    const char* outputs[] = {"HDMI-A-1", "DP-1"};
    for (const char* name : outputs)
        compositor.addOutput(name, 1024);
    std::cout << compositor.socket() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        for (const char* name : outputs)
            std::cout << name << ' ' << compositor.record(name).tables.size() << ' ';
        std::cout << std::endl;
    }
}
